#!/usr/bin/env bash
# Configures and builds the C++ libraries, the extension module and the C++
# tests into build/ (or $ACCESS_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ACCESS_BUILD_DIR:-build}
PY=${PYTHON:-python3}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ACCESS_BUILD_TYPE:-Release} \
    -DPython_EXECUTABLE="$(command -v "$PY")" "$@"
else
  # Layers appear as folders; configuring again picks up a new one.
  cmake -S . -B "$BUILD" "$@" > /dev/null
fi
cmake --build "$BUILD" -j"$(nproc)"
