#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtl/HandoverLock.h"

namespace {

using namespace ax;
using namespace std::chrono_literals;

// Whether a thread other than the caller takes and leaves L within a
// bounded time (long enough under load; a lost lock never comes).
bool OthersCanTake(THandoverLock& L) {
  auto Taken = std::async(std::launch::async, [&] {
    L.lock();
    L.unlock();
  });
  const bool InTime = Taken.wait_for(10s) == std::future_status::ready;
  if (!InTime) {
    // The lock went to a thread that no longer waits for it: nothing can
    // end the test's threads, so stop here rather than hang.
    ADD_FAILURE() << "the lock was handed to a waiter that had left";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return InTime;
}

// A waiter whose give-up check throws leaves the queue as the exception
// passes: the next release does not hand the lock to it. Checked both when
// the throw ends the wait with the lock held by another thread and when the
// lock was handed to the waiter at the very moment its check threw (the
// lock is then passed on, never kept by a thread that believes it failed).
TEST(THandoverLock, AWaiterWhoseGiveUpThrowsLeavesTheQueue) {
  for (const bool HandedWhileAsking : {false, true}) {
    SCOPED_TRACE(HandedWhileAsking ? "handed over while asking" : "held elsewhere");
    THandoverLock L;
    L.lock();
    std::promise<void> Asking, Released, Thrown, End;
    std::thread Waiter([&] {
      try {
        L.LockUnless(
            [&]() -> bool {
              if (HandedWhileAsking) {
                Asking.set_value();
                Released.get_future().wait();
              }
              throw std::runtime_error("check failed");
            },
            1ms);
        ADD_FAILURE() << "the throw did not pass";
      } catch (const std::runtime_error&) {
      }
      Thrown.set_value();
      // Alive, so that its id is not taken by the next thread.
      End.get_future().wait();
    });
    if (HandedWhileAsking) {
      Asking.get_future().wait();
      L.unlock();  // hands the lock to the waiter, which is asking
      Released.set_value();
      Thrown.get_future().wait();
    } else {
      Thrown.get_future().wait();
      L.unlock();
    }
    EXPECT_TRUE(OthersCanTake(L));
    End.set_value();
    Waiter.join();
  }
}

// Releases by a thread that does not hold the lock, or more releases than
// takes, are refused: the lock stays its holder's, and its count never
// goes below nothing.
TEST(THandoverLock, ReleasesByOthersOrBeyondTheTakesAreRefused) {
  THandoverLock L;
  EXPECT_THROW(L.unlock(), std::logic_error);  // nobody holds it
  L.lock();
  L.lock();
  std::thread([&] { EXPECT_THROW(L.unlock(), std::logic_error); }).join();
  L.unlock();
  bool OtherGot = true;
  std::thread([&] { OtherGot = L.try_lock(); }).join();
  EXPECT_FALSE(OtherGot);  // still held once
  L.unlock();
  EXPECT_THROW(L.unlock(), std::logic_error);
  EXPECT_TRUE(OthersCanTake(L));
}

}  // namespace

namespace {

// A thread taking the lock plainly while waiters that are handed it keep
// coming back for it: each of them is handed the lock in turn at a release,
// but the plain taker must get it too, within a few turns.
TEST(THandoverLock, PlainTakersGetInBetweenWaitersHandedTheLock) {
  THandoverLock L;
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Savers;
  for (int I = 0; I < 3; ++I)
    Savers.emplace_back([&] {
      while (!Stop) {
        if (L.LockUnless([] { return false; }, 10ms)) {
          std::this_thread::sleep_for(200us);  // the work under the lock
          L.unlock();
        }
      }
    });
  std::this_thread::sleep_for(100ms);
  auto Taken = std::async(std::launch::async, [&] {
    L.lock();
    L.unlock();
  });
  // Bounded so that starvation shows as a failure: the savers stop after
  // 20 s and the plain taker gets in then.
  const bool InTime = Taken.wait_for(20s) == std::future_status::ready;
  Stop = true;
  for (auto& T : Savers) T.join();
  Taken.wait();
  EXPECT_TRUE(InTime) << "the plain taker got in only once the others stopped";
}

}  // namespace

namespace {

// A give-up check may take the very lock it waits for, plainly: it is then
// a plain taker too. When the lock is handed to the waiter while that check
// waits inside lock(), the check must get it (the thread owns it now), not
// wait for a release that only its own thread can make.
TEST(THandoverLock, AGiveUpCheckMayTakeTheLockItWaitsFor) {
  THandoverLock L;
  L.lock();
  std::atomic<bool> Checking{false};
  auto Waiter = std::async(std::launch::async, [&] {
    const bool Got = L.LockUnless(
        [&] {
          Checking = true;
          L.lock();  // blocks until the holder lets go
          L.unlock();
          return false;
        },
        1ms);
    if (Got) L.unlock();
    return Got;
  });
  while (!Checking) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let the check reach its wait
  L.unlock();  // hands the lock to the waiter, inside its check
  if (Waiter.wait_for(10s) != std::future_status::ready) {
    // Nothing can end the waiter: stop here rather than hang.
    ADD_FAILURE() << "the waiter waits for a release only it can make";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_TRUE(Waiter.get());
  EXPECT_TRUE(OthersCanTake(L));
}

// While a plain taker waits, the lock is handed to the waiters at most every
// other release: the waiters that come back at once can take at most one
// turn between two of its grants. Counted as the grants the waiters got
// while one lock() call of the plain taker was under way; a preemption
// between the count's reading and the call may let a few more in, so most
// calls, not all, must see at most two.
TEST(THandoverLock, AWaitingPlainTakerIsServedEveryOtherTurn) {
  THandoverLock L;
  std::atomic<bool> Stop{false};
  std::atomic<int64_t> WaiterGrants{0};
  std::vector<std::thread> Savers;
  for (int I = 0; I < 3; ++I)
    Savers.emplace_back([&] {
      while (!Stop) {
        if (L.LockUnless([] { return false; }, 10ms)) {
          ++WaiterGrants;
          std::this_thread::sleep_for(50us);  // the work under the lock
          L.unlock();
        }
      }
    });
  std::this_thread::sleep_for(50ms);
  constexpr int Calls = 300;
  int Fair = 0;
  for (int I = 0; I < Calls; ++I) {
    const int64_t Before = WaiterGrants;
    L.lock();
    const int64_t During = WaiterGrants - Before;
    L.unlock();
    if (During <= 2) ++Fair;
  }
  Stop = true;
  for (auto& T : Savers) T.join();
  EXPECT_GE(Fair, Calls * 9 / 10) << "the waiters took more than one turn in " << Calls - Fair
                                  << " of " << Calls << " plain takes";
}

}  // namespace
