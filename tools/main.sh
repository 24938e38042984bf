#!/usr/bin/env bash
# Sets up the machine, installs the module with pip and shows what it reads
# from a sample Access file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
PY=${PYTHON:-python3}
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
cd /tmp && "$PY" "$OLDPWD/tools/demo.py" "$@"
