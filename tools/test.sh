#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every C++ and Python test.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Tests pin locale-dependent text rules; run them under one fixed locale.
export LC_ALL=C.UTF-8
bash tools/setup-tests.sh
bash tools/build.sh
BUILD=${ACCESS_BUILD_DIR:-build}
PY=${PYTHON:-python3}

ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"

set +e
PYTHONPATH="$PWD/$BUILD/src/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q tests/python
rc=$?
set -e
if [ $rc -eq 5 ]; then
  echo "test: pytest collected no tests; the Python suite is missing" >&2
  exit 1
fi
exit $rc
