#!/usr/bin/env bash
# Sets up the machine, builds everything once into build/ (or $ACCESS_BUILD_DIR),
# installs the module from that build with pip and lists the tables and row
# counts of an Access file (a sample file unless one is given as the argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/python-env.sh
bash tools/build.sh
# pip builds in the same folder with the same settings, so it finds the module
# built and only installs it.
"$PY" -m pip install "${PIP_FLAGS[@]}" --no-build-isolation \
  --config-settings=build-dir="${ACCESS_BUILD_DIR:-build}" \
  --config-settings=cmake.define.ACCESS_BUILD_TESTS=ON .
cd /tmp && "$PY" "$OLDPWD/tools/demo.py" "$@"
