#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or $ACCESS_BUILD_DIR) and runs every C++ test there, then the
# Python tests against that build's module. A report of either (an overflow, a
# use after free, a leak, undefined behaviour) stops the process it happens in,
# so the run passes only when none is found.
#
# The interpreter is not built with the sanitizer: its run-time library is
# loaded first (LD_PRELOAD), with the C++ library after it (the interpreter
# does not load that itself, and the sanitizer finds the functions that throw
# exceptions only among the libraries loaded at start), and Python's own
# small-object allocator is off
# (PYTHONMALLOC=malloc) so that the sanitizer sees the memory of every object.
# Leaks are looked for in the C++ tests only: the interpreter keeps memory
# until it exits by design. Reports of the Python run, of child processes
# too, are written to $BUILD/asan-python.* and printed at the end.
# ACCESS_SANITIZE_PYTHON=0 leaves the Python tests out; extra arguments go to
# pytest.
#
# Not part of CI: a build of its own from scratch, and every test executable
# runs several times slower than in the regular build.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export LC_ALL=C.UTF-8
BUILD=${ACCESS_BUILD_DIR:-build-asan}
ACCESS_BUILD_DIR=$BUILD ACCESS_BUILD_TYPE=${ACCESS_BUILD_TYPE:-RelWithDebInfo} \
  bash tools/build.sh -DACCESS_SANITIZE=ON
# Stack traces for undefined behaviour too (the build already stops at the
# first report of either kind).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
STATUS=0
ctest --test-dir "$BUILD" --output-on-failure -j"${ACCESS_TEST_JOBS:-$(nproc)}" || STATUS=$?
if [ "${ACCESS_SANITIZE_PYTHON:-1}" != 0 ]; then
  # The interpreter itself, not a wrapper script that a shell would run.
  INTERPRETER=$("$PY" -c 'import sys; print(sys.executable)')
  LOGS="$(cd "$BUILD" && pwd)/asan-python"
  rm -f "$LOGS".*
  LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:log_path="$LOGS" \
    UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path="$LOGS" \
    PYTHONPATH="$BUILD/src/python" ACCESS_BUILD_DIR="$BUILD" \
    "$INTERPRETER" -m pytest -q -rs -p no:cacheprovider tests/python "$@" || STATUS=1
  for LOG in "$LOGS".*; do
    [ -e "$LOG" ] || continue
    echo "sanitizer report: $LOG"
    cat "$LOG"
    STATUS=1
  done
fi
exit "$STATUS"
