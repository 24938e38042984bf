#!/usr/bin/env bash
# Configures and builds the C++ libraries, the extension module and the C++
# tests into build/ (or $ACCESS_BUILD_DIR), with $ACCESS_BUILD_JOBS jobs (all
# processors unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ACCESS_BUILD_DIR:-build}
PY=${PYTHON:-python3}
# The tests need what tools/setup-tests.sh installs.
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ACCESS_BUILD_TYPE:-Release} \
    -DPython_EXECUTABLE="$(command -v "$PY")" -DACCESS_BUILD_TESTS=ON "$@"
else
  # Layers appear as folders; configuring again picks up a new one.
  cmake -S . -B "$BUILD" -DACCESS_BUILD_TESTS=ON "$@" > /dev/null
fi
cmake --build "$BUILD" -j"${ACCESS_BUILD_JOBS:-$(nproc)}"
