#!/usr/bin/env bash
# Sets up what building and running the module needs (not the tests), builds
# and installs the module with pip and lists the tables and row counts of an
# Access file (a sample file unless one is given as the argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/python-env.sh
# pip builds the module alone (no tests) in build/wheel, as pyproject.toml
# says, with the scikit-build-core that tools/setup.sh installed.
"$PY" -m pip install "${PIP_FLAGS[@]}" --no-build-isolation .
cd /tmp && "$PY" "$OLDPWD/tools/demo.py" "$@"
