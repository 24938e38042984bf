#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or $ACCESS_BUILD_DIR) and runs every C++ test there. A report of
# either (an overflow, a use after free, a leak, undefined behaviour) stops the
# test it happens in, so the run passes only when none is found. The Python
# tests are not run: the interpreter is not built with the sanitizer.
#
# Not part of CI: a build of its own from scratch, and every test executable
# runs several times slower than in the regular build.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8
BUILD=${ACCESS_BUILD_DIR:-build-asan}
ACCESS_BUILD_DIR=$BUILD ACCESS_BUILD_TYPE=${ACCESS_BUILD_TYPE:-RelWithDebInfo} \
  bash tools/build.sh -DACCESS_SANITIZE=ON
# Stack traces for undefined behaviour too (the build already stops at the
# first report of either kind).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j"${ACCESS_TEST_JOBS:-$(nproc)}"
