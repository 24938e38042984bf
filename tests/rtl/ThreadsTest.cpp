#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "rtl/Threads.h"

namespace {

using namespace ax;

TEST(TCriticalSection, IsRecursiveAndExcludesOtherThreads) {
  TCriticalSection CS;
  CS.Enter();
  EXPECT_TRUE(CS.TryEnter());  // the owner enters again
  bool OtherGot = true;
  std::thread([&] { OtherGot = CS.TryEnter(); }).join();
  EXPECT_FALSE(OtherGot);
  CS.Leave();
  std::thread([&] { OtherGot = CS.TryEnter(); }).join();
  EXPECT_FALSE(OtherGot);  // still held once
  CS.Leave();
  std::thread([&] {
    OtherGot = CS.TryEnter();
    if (OtherGot) CS.Leave();
  }).join();
  EXPECT_TRUE(OtherGot);
}

// A lock that is gone takes its lock order with it: locks made later at the
// same addresses (objects on the stack one after another), taken in the
// other order, are no inversion. A race detector that still took them for
// the old ones would report a deadlock that cannot happen.
TEST(TCriticalSection, LocksAtTheAddressesOfFreedOnesStartAfresh) {
  alignas(TCriticalSection) unsigned char Store[2][sizeof(TCriticalSection)];
  for (int Round = 0; Round < 2; ++Round) {
    auto* First = new (Store[Round]) TCriticalSection;
    auto* Second = new (Store[1 - Round]) TCriticalSection;
    {
      std::lock_guard<TCriticalSection> A(*First);
      std::lock_guard<TCriticalSection> B(*Second);
      EXPECT_TRUE(Second->TryEnter());
      Second->Leave();
    }
    Second->~TCriticalSection();
    First->~TCriticalSection();
  }
}

TEST(TEvent, ManualAndAutoReset) {
  struct Case {
    bool Manual, Initial;
    TWaitResult First, Second;
  } Cases[] = {
      {true, true, wrSignaled, wrSignaled},
      {false, true, wrSignaled, wrTimeout},
      {true, false, wrTimeout, wrTimeout},
      {false, false, wrTimeout, wrTimeout},
  };
  for (const auto& C : Cases) {
    TEvent E(C.Manual, C.Initial);
    EXPECT_EQ(E.WaitFor(0), C.First);
    EXPECT_EQ(E.WaitFor(1), C.Second);
  }
  TEvent M(true, true);
  M.ResetEvent();
  EXPECT_EQ(M.WaitFor(0), wrTimeout);
}

TEST(TEvent, WakesAWaiterInAnotherThread) {
  TEvent Go(false, false), Back(false, false);
  std::thread T([&] {
    if (Go.WaitFor(INFINITE) == wrSignaled) Back.SetEvent();
  });
  Go.SetEvent();
  EXPECT_EQ(Back.WaitFor(10000), wrSignaled);
  T.join();
  // A manual event releases every waiter.
  TEvent All(true, false);
  std::atomic<int> Woken{0};
  std::vector<std::thread> Ts;
  for (int I = 0; I < 3; ++I) Ts.emplace_back([&] { if (All.WaitFor(10000) == wrSignaled) ++Woken; });
  All.SetEvent();
  for (auto& X : Ts) X.join();
  EXPECT_EQ(Woken.load(), 3);
}

class TCounterThread : public TThread {
  AX_CLASS(TCounterThread, TThread)
 public:
  using TThread::TThread;
  ~TCounterThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> Loops{0};
  TEvent Running{true, false};
  TThreadID SeenId = 0;

 protected:
  void Execute() override {
    SeenId = GetCurrentThreadId();
    Running.SetEvent();
    while (!Terminated()) {
      ++Loops;
      Sleep(1);
    }
    SetReturnValue(42);
  }
};

TEST(TThread, RunsUntilTerminatedAndReportsItsResult) {
  auto T = New<TCounterThread>();
  EXPECT_FALSE(T->Started());
  T->Start();
  EXPECT_THROW(T->Start(), EThread);
  ASSERT_EQ(T->Running.WaitFor(10000), wrSignaled);
  EXPECT_FALSE(T->Finished());
  T->Terminate();
  EXPECT_EQ(T->WaitFor(), 42);
  EXPECT_TRUE(T->Finished());
  EXPECT_EQ(T->WaitFor(), 42);  // a second wait returns at once
  EXPECT_EQ(T->SeenId, T->ThreadID());
  EXPECT_NE(T->ThreadID(), MainThreadID());
  // Started at creation.
  auto U = New<TCounterThread>(false);
  EXPECT_EQ(U->Running.WaitFor(10000), wrSignaled);
}

class TFailingThread : public TThread {
  AX_CLASS(TFailingThread, TThread)
 protected:
  void Execute() override { throw EAbort("stop"); }
};

TEST(TThread, KeepsTheExceptionOfExecute) {
  auto T = New<TFailingThread>();
  T->Start();
  T->WaitFor();
  ASSERT_TRUE(T->FatalException());
  EXPECT_THROW(std::rethrow_exception(T->FatalException()), EAbort);
}

TEST(TThread, SynchronizeRunsOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> Done{false};
  TThreadID RanOn = 0;
  bool Raised = false;
  std::thread W([&] {
    TThread::Synchronize([&] { RanOn = GetCurrentThreadId(); });
    try {
      TThread::Synchronize([] { throw EAbort("in main"); });
    } catch (const EAbort&) {
      Raised = true;
    }
    Done = true;
  });
  for (int I = 0; I < 1000 && !Done; ++I) TThread::CheckSynchronize(10);
  W.join();
  EXPECT_EQ(RanOn, MainThreadID());
  EXPECT_TRUE(Raised);
  EXPECT_FALSE(TThread::CheckSynchronize(0));
  // On the main thread itself it runs directly.
  bool Direct = false;
  TThread::Synchronize([&] { Direct = true; });
  EXPECT_TRUE(Direct);
}

// A call made with a cancel flag is dropped unrun once its owner cancels
// it, queued or not yet queued; other calls in the queue still run, and
// while the main thread runs a call it knows whose call it runs.
TEST(TThread, SynchronizeCallsCanBeCancelledByTheirOwner) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> Cancel{false};
  std::atomic<int> Queued{0};
  std::atomic<bool> OwnRan{false}, OtherRan{false}, LateRan{false};
  bool OwnResult = true, LateResult = true;
  std::atomic<TThreadID> OwnerId{0}, OtherId{0};
  bool ServingOther = false, ServingOwner = true;
  std::thread Owner([&] {
    OwnerId = GetCurrentThreadId();
    ++Queued;
    OwnResult = TThread::Synchronize([&] { OwnRan = true; }, Cancel);
    LateResult = TThread::Synchronize([&] { LateRan = true; }, Cancel);
  });
  std::thread Other([&] {
    OtherId = GetCurrentThreadId();
    ++Queued;
    TThread::Synchronize([&] {
      OtherRan = true;
      ServingOther = TThread::RunningCallOf(OtherId);
      ServingOwner = TThread::RunningCallOf(OwnerId);
    });
  });
  while (Queued < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both calls are queued
  Cancel = true;
  TThread::CancelSynchronize(Cancel);
  Owner.join();  // released without the main thread running anything
  for (int I = 0; I < 1000 && !OtherRan; ++I) TThread::CheckSynchronize(10);
  Other.join();
  EXPECT_FALSE(OwnRan);
  EXPECT_FALSE(OwnResult);
  EXPECT_FALSE(LateRan);
  EXPECT_FALSE(LateResult);
  EXPECT_TRUE(OtherRan);
  EXPECT_TRUE(ServingOther);
  EXPECT_FALSE(ServingOwner);
  EXPECT_FALSE(TThread::RunningCallOf(OtherId));
}

// The main thread may run only the queued calls of one owner (a call made
// with its flag), in their order, while the calls of others stay queued for
// the next CheckSynchronize; a wait for the owner's first call is bounded.
TEST(TThread, MainThreadRunsTheQueuedCallsOfOneOwner) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> Mine{false}, Theirs{false};
  EXPECT_FALSE(TThread::CheckSynchronizeOf(Mine, 20));  // nothing queued: the wait ends
  std::vector<int> Order;  // on the main thread only
  std::atomic<int> Queued{0};
  std::thread Other([&] {
    ++Queued;
    EXPECT_TRUE(TThread::Synchronize([&] { Order.push_back(0); }, Theirs));
  });
  while (Queued < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other owner's call is queued first
  std::thread Owner([&] {
    EXPECT_TRUE(TThread::Synchronize([&] { Order.push_back(1); }, Mine));
    EXPECT_TRUE(TThread::Synchronize([&] { Order.push_back(2); }, Mine));
  });
  for (int I = 0; I < 200 && Order.size() < 2; ++I) TThread::CheckSynchronizeOf(Mine, 10);
  Owner.join();
  EXPECT_EQ(Order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(TThread::CheckSynchronizeOf(Mine, 0));
  for (int I = 0; I < 200 && Order.size() < 3; ++I) TThread::CheckSynchronize(10);
  Other.join();
  EXPECT_EQ(Order, (std::vector<int>{1, 2, 0}));
  // Off the main thread nothing runs.
  bool OffMain = true;
  std::thread([&] { OffMain = TThread::CheckSynchronizeOf(Mine, 0); }).join();
  EXPECT_FALSE(OffMain);
}

TEST(Ticks, MonotonicCountersAdvanceWithSleep) {
  uint64_t T0 = GetTickCount64();
  Sleep(20);
  uint64_t T1 = GetTickCount64();
  EXPECT_GE(T1 - T0, 20u);
  uint32_t Low = GetTickCount();
  EXPECT_LE(static_cast<uint32_t>(Low - static_cast<uint32_t>(T1)), 1000u);  // the low 32 bits
  EXPECT_NE(MainThreadID(), 0u);
  TThreadID Other = 0;
  std::thread([&] { Other = GetCurrentThreadId(); }).join();
  EXPECT_NE(Other, GetCurrentThreadId());
}

}  // namespace
