#include "rtl/HandoverLock.h"

#include <algorithm>
#include <stdexcept>

namespace ax {

THandoverLock::~THandoverLock() {
#if AX_TSAN
  // As for TCriticalSection: a lock made later at this address must not
  // inherit this one's lock order.
  __tsan_mutex_destroy(&State_, 0);
#endif
}

void THandoverLock::lock() {
  const std::thread::id Me = std::this_thread::get_id();
  std::unique_lock<std::mutex> L(State_);
  if (Owner_ == Me) {
    ++Depth_;
    return;
  }
  // Free only when nobody waits to be handed it, or a release let it free
  // for the plain takers waiting (see PassOnLocked).
  // Handed to this thread meanwhile: a waiter's give-up check that takes
  // the lock plainly is still that waiter, and the handed lock is its own.
  ++PlainWaiting_;
  Released_.wait(L, [&] { return Owner_ == std::thread::id() || Owner_ == Me; });
  --PlainWaiting_;
  if (Owner_ == Me) {
    ++Depth_;
    return;
  }
  Owner_ = Me;
  Depth_ = 1;
}

bool THandoverLock::try_lock() {
  const std::thread::id Me = std::this_thread::get_id();
  std::lock_guard<std::mutex> G(State_);
  if (Owner_ == Me) {
    ++Depth_;
    return true;
  }
  if (Owner_ != std::thread::id()) return false;
  Owner_ = Me;
  Depth_ = 1;
  return true;
}

void THandoverLock::unlock() {
  std::lock_guard<std::mutex> G(State_);
  // A release by a thread that does not hold the lock would take it from
  // its holder, or drive the count below nothing and lose the lock.
  if (Owner_ != std::this_thread::get_id() || Depth_ <= 0)
    throw std::logic_error("THandoverLock released by a thread that does not hold it");
  if (--Depth_ > 0) return;
  PassOnLocked();
}

void THandoverLock::PassOnLocked() {
  // Handed on at most every other release while plain takers wait: waiters
  // that come back for the lock as soon as they let go of it would else
  // keep it from them for good.
  if (Waiting_.empty() || (PlainWaiting_ > 0 && HandedLast_)) {
    Owner_ = std::thread::id();
    Depth_ = 0;
    HandedLast_ = false;
  } else {
    Owner_ = Waiting_.front();
    Waiting_.pop_front();
    Depth_ = 1;
    HandedLast_ = true;
  }
  Released_.notify_all();
}

bool THandoverLock::LockUnless(const std::function<bool()>& GiveUp,
                               std::chrono::milliseconds Poll) {
  const std::thread::id Me = std::this_thread::get_id();
  std::unique_lock<std::mutex> L(State_);
  if (Owner_ == Me) {
    ++Depth_;
    return true;
  }
  // A free lock is taken at once only when nobody waits for it: a release
  // that let it free for the plain takers waiting is theirs, and waiters
  // already queued come first.
  if (Owner_ == std::thread::id() && Waiting_.empty() && PlainWaiting_ == 0) {
    Owner_ = Me;
    Depth_ = 1;
    return true;
  }
  Waiting_.push_back(Me);
  for (;;) {
    Released_.wait_for(L, Poll);
    if (Owner_ == Me) return true;
    // Let free and no plain taker left waiting for it: the first waiter
    // takes it.
    if (Owner_ == std::thread::id() && PlainWaiting_ == 0 && Waiting_.front() == Me) {
      Waiting_.pop_front();
      Owner_ = Me;
      Depth_ = 1;
      return true;
    }
    // Asked outside the lock's state: the answer may take locks of its own.
    L.unlock();
    bool Quit;
    try {
      Quit = GiveUp();
    } catch (...) {
      // The wait ends with the exception: this thread leaves the queue, and
      // a lock handed to it meanwhile goes on to the next waiter (or is
      // free), else the next release would hand it to a thread gone.
      L.lock();
      if (Owner_ == Me)
        PassOnLocked();
      else
        Waiting_.erase(std::find(Waiting_.begin(), Waiting_.end(), Me));
      throw;
    }
    L.lock();
    // Handed over meanwhile: the lock is this thread's, whatever the answer.
    if (Owner_ == Me) return true;
    if (Quit) {
      Waiting_.erase(std::find(Waiting_.begin(), Waiting_.end(), Me));
      return false;
    }
  }
}

}  // namespace ax
