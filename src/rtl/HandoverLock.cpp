#include "rtl/HandoverLock.h"

#include <algorithm>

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
  // Free only when nobody waits to be handed it: a release with waiters
  // hands it on instead.
  Released_.wait(L, [&] { return Owner_ == std::thread::id(); });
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
  if (--Depth_ > 0) return;
  if (Waiting_.empty()) {
    Owner_ = std::thread::id();
  } else {
    Owner_ = Waiting_.front();
    Waiting_.pop_front();
    Depth_ = 1;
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
  if (Owner_ == std::thread::id()) {
    Owner_ = Me;
    Depth_ = 1;
    return true;
  }
  Waiting_.push_back(Me);
  for (;;) {
    Released_.wait_for(L, Poll);
    if (Owner_ == Me) return true;
    // Asked outside the lock's state: the answer may take locks of its own.
    L.unlock();
    const bool Quit = GiveUp();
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
