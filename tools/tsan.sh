#!/usr/bin/env bash
# Builds the module and the C++ tests of the threaded layers with
# ThreadSanitizer into build-tsan/ (or $ACCESS_BUILD_DIR) and runs the tests
# that use threads: the C++ tests of rtl, core and provider (locks, events,
# the pool's validation thread), the threaded tests of the network layers
# (a TCP transport closed under a waiting read, TLS sessions read by a
# receive thread while the program writes, WebSocket clients closed while
# frames arrive), chain checks that share one trust anchor, key storage
# events set while user checks run, a message operation by certificate name
# while its storage turns read-only or is given another folder, processors
# on several threads taking one storage, a storage freed during a processor's
# operations, a stored user's texts set on several threads, chain checks
# noting the list of a CRL while that list is freed, a storage's CRL list put in place or a user record written while
# the storage is freed, a key or a user's key freed while its pair is made, a pair's save beside a
# thread reading its list back to back or beside a user freed or letting its key go,
# TLS clients connecting by
# certificate names while their storage turns read-only or its certificates
# are replaced (SSLClientTest.Storage*), and the Python
# tests that use threads (tests/python/test_threads.py: statements of several
# connections and threads run at once, without the interpreter lock; threads
# sharing a connection's cursors; the pool; Ctrl-C ending a running statement). The
# first report of a race stops the process it happens in, so the run passes
# only when none is found. Skipped tests are listed with their reason (the
# sample files not found: set ACCESS_SAMPLES).
#
# The interpreter is not built with the sanitizer: the sanitizer's run-time
# library is loaded first (LD_PRELOAD) so that it sees every thread, and it
# reports races between accesses of the module's own code. Races show up in
# some runs only: ACCESS_TSAN_ROUNDS (default 3) runs each test that often.
#
# Not part of CI: a build of its own, and tests several times slower.
# Usage: bash tools/tsan.sh [extra pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8
BUILD=${ACCESS_BUILD_DIR:-build-tsan}
PY=${PYTHON:-python3}
ROUNDS=${ACCESS_TSAN_ROUNDS:-3}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ACCESS_BUILD_TYPE:-RelWithDebInfo} \
    -DPython_EXECUTABLE="$(command -v "$PY")" -DACCESS_BUILD_TESTS=ON -DACCESS_TSAN=ON
fi
cmake --build "$BUILD" -j"${ACCESS_BUILD_JOBS:-$(nproc)}" --target access test_rtl test_core test_provider \
  test_security_base test_security_keys test_security_tls test_security_web
INTERPRETER=$("$PY" -c 'import sys; print(sys.executable)')
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for ((I = 1; I <= ROUNDS; I++)); do
  echo "tsan: round $I of $ROUNDS"
  ctest --test-dir "$BUILD" --output-on-failure -R '^test_(rtl|core|provider)$'
  "$BUILD/tests/security/base/test_security_base" --gtest_filter='ScVioTcp.*'
  "$BUILD/tests/security/keys/test_security_keys" \
    --gtest_filter='ChainCasesTest.ChecksSharingAnAnchorRunAtOnce:UserAccount.EventsSetWhileChecksRun:CMSProcessorTest.StorageTurnedReadOnlyDuringOperations:CMSProcessorTest.ProcessorsOnSeveralThreadsTakeOneStorage:CMSProcessorTest.StorageGivenAnotherFolderDuringOperations:CMSProcessorTest.StorageFreedDuringOperations:ItemThreadsTest.UserTextsSetOnSeveralThreads:CRLLifetimeTest.TwoChecksNoteTheListOfACRLWhileThatListIsFreed:CRLLifetimeTest.StoragesListPutInPlaceWhileTheStorageIsFreed:FileStorageTest.UserRecordWhileItsStorageIsFreedKeepsNoPassword:ItemThreadsTest.KeyRemovedAndFreedWhileAPairIsMade:ItemThreadsTest.UserKeyFreedWhileItsPairIsMade:ItemThreadsTest.PairMadeWhileItsOwnerIsFreedUnderTheListsLock:ItemThreadsTest.PairSavedBesideABackToBackReaderOfItsList:ItemThreadsTest.KeyAssignedBesideItsUsersFreeWhileAThirdThreadHoldsTheList:ItemThreadsTest.PairSavedWhileItsUserDropsTheKeyAndIsFreed'
  "$BUILD/tests/security/tls/test_security_tls" --gtest_filter='SSLClientTest.*:SecureSocketTest.*:ConnectionPool.DisconnectFromAnotherThread*'
  # WsPeer.EndingWhileDataArrives reads an endless stream: under the
  # sanitizer it runs for minutes and holds many gigabytes; the Https test
  # of the same ending covers it.
  "$BUILD/tests/security/web/test_security_web" \
    --gtest_filter='WsPeer.*:WebSocketRaw.*:WebSocketFrames.*:Https.WebSocket*-WsPeer.EndingWhileDataArrives'
  # A process of a non-instrumented interpreter: the sanitizer's library
  # comes first so that it intercepts the thread functions from the start.
  # The interpreter itself, not a wrapper script (a shell under the
  # sanitizer's library crashes); without pytest's capture (-s), which would
  # swallow a report when the sanitizer stops the process.
  LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" PYTHONPATH="$BUILD/src/python" \
    ACCESS_BUILD_DIR="$BUILD" "$INTERPRETER" -m pytest -q -s -rs -p no:cacheprovider \
    tests/python/test_threads.py tests/python/test_pool.py tests/python/test_cursor_interrupt.py \
    tests/python/test_cursor_objects.py::test_lastrowid_of_threads_sharing_a_connection "$@"
done
