#!/usr/bin/env bash
# Sets up the machine, installs the module with pip, builds the engine and
# lists the tables and row counts of an Access file (a sample file unless one
# is given as the argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/python-env.sh
"$PY" -m pip install "${PIP_FLAGS[@]}" --no-build-isolation .
bash tools/build.sh
cd /tmp && "$PY" "$OLDPWD/tools/demo.py" "$@"
