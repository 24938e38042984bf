// A recursive lock whose waiters that may give up are handed it in turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "rtl/Threads.h"  // AX_TSAN

namespace ax {

// A recursive lock that a waiter who may give up is handed at its holder's
// outermost release, ahead of threads that take it anew: a thread taking and
// leaving it back to back cannot keep such a waiter out. Plain takers wait
// as for any lock, and while they wait a release hands it on at most every
// other time; the waiters handed it are served in the order they came.
class THandoverLock {
 public:
  THandoverLock() = default;
  ~THandoverLock();
  THandoverLock(const THandoverLock&) = delete;
  THandoverLock& operator=(const THandoverLock&) = delete;
  void lock();
  // Refused (std::logic_error) from a thread that does not hold the lock.
  void unlock();
  bool try_lock();
  // Waits for the lock, handed over at the holder's next outermost release.
  // Between sleeps of at most Poll, woken by every release, GiveUp is asked
  // (outside the lock's own state, so that it may take locks of its own)
  // whether to wait on; when it answers true the wait ends without the lock
  // (false). When GiveUp throws, the wait ends with its exception, the lock
  // not held.
  bool LockUnless(const std::function<bool()>& GiveUp, std::chrono::milliseconds Poll);

 private:
  // Hands the lock to the first waiter, or frees it; under State_.
  void PassOnLocked();

  std::mutex State_;
  std::condition_variable Released_;
  std::thread::id Owner_;
  int32_t Depth_ = 0;
  // The waiters the lock is handed to, first come first; under State_.
  std::deque<std::thread::id> Waiting_;
  // Plain takers waiting (lock), and whether the last release handed the
  // lock on to a waiter; under State_.
  int32_t PlainWaiting_ = 0;
  bool HandedLast_ = false;
};

}  // namespace ax
