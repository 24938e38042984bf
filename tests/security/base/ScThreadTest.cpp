// The asynchronous event queue, event dispatch and the interval timer. The
// test's main thread is the library's main thread: it drains the run
// time's synchronisation queue, through which the worker runs every method.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/TestTools.h"
#include "security/base/ScThread.h"

namespace {

using namespace ax;
using Clock = std::chrono::steady_clock;

using testtools::Watchdog;

// Serves the synchronisation queue until Cond holds or Ms pass.
template <class F>
bool DrainUntil(F Cond, int Ms = 5000) {
  auto End = Clock::now() + std::chrono::milliseconds(Ms);
  while (!Cond()) {
    if (Clock::now() > End) return false;
    TThread::CheckSynchronize(10);
  }
  return true;
}

// Methods with identities of their own that record their runs.
struct Recorder {
  std::mutex M;
  std::vector<int> Runs;
  void Add(int I) {
    std::lock_guard<std::mutex> G(M);
    Runs.push_back(I);
  }
  size_t Size() {
    std::lock_guard<std::mutex> G(M);
    return Runs.size();
  }
};

struct Holder {
  int Id;
  Recorder* R;
  void Run() { R->Add(Id); }
  TScAsyncMethod Method() { return TScAsyncMethod(this, &Holder::Run); }
};

class ScAsyncQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    StartAsyncEventProcessor();
    P = AsyncEventProcessor();
    ASSERT_NE(P, nullptr);
  }
  void TearDown() override { DrainUntil([&] { return P->Count() == 0; }, 2000); TThread::CheckSynchronize(50); }

  // Queues a method that the worker takes at once and that then waits for
  // the main thread; returns when the worker holds it.
  void BlockWorker(Holder& H) {
    P->QueueMethod(H.Method());
    auto End = Clock::now() + std::chrono::seconds(5);
    while (P->Count() != 0 && Clock::now() < End) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(P->Count(), 0);
  }
  TScAsyncEventProcessor* P = nullptr;
};

TEST_F(ScAsyncQueue, DuplicatesGrowthAndOrder) {
  Watchdog W(20);
  Recorder R;
  Holder First{0, &R};
  BlockWorker(First);
  std::vector<Holder> H;
  H.reserve(33);
  for (int I = 1; I <= 33; ++I) H.push_back({I, &R});
  EXPECT_EQ(P->Capacity(), 32);
  for (Holder& X : H) P->QueueMethod(X.Method());
  P->QueueMethod(H[0].Method());  // already queued: once only
  P->QueueMethod(TScAsyncMethod());  // no code: ignored
  EXPECT_EQ(P->Count(), 33);
  EXPECT_EQ(P->Capacity(), 64);
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 34; }));
  std::vector<int> Want;
  for (int I = 0; I <= 33; ++I) Want.push_back(I);
  EXPECT_EQ(R.Runs, Want);
}

// Methods queued while earlier ones are being taken land past the end of
// the storage and continue at its front; removing one there, and one before
// the turn, keeps the order of the rest, and every method runs once.
TEST_F(ScAsyncQueue, OrderHoldsWhereTheQueueWrapsAndLosesMembers) {
  Watchdog W(20);
  Recorder R;
  std::vector<Holder> H;
  H.reserve(41);
  for (int I = 0; I <= 40; ++I) H.push_back({I, &R});
  BlockWorker(H[0]);
  for (int I = 1; I <= 20; ++I) P->QueueMethod(H[size_t(I)].Method());
  ASSERT_TRUE(DrainUntil([&] { return R.Size() >= 11; }));
  for (int I = 21; I <= 40; ++I) P->QueueMethod(H[size_t(I)].Method());
  P->QueueMethod(H[30].Method());  // queued already: once only
  RemoveAsyncMethod(H[38].Method());
  RemoveAsyncMethod(H[19].Method());
  ASSERT_TRUE(DrainUntil([&] { return P->Count() == 0 && R.Size() == 39; }));
  TThread::CheckSynchronize(50);
  std::vector<int> Want;
  for (int I = 0; I <= 40; ++I)
    if (I != 38 && I != 19) Want.push_back(I);
  EXPECT_EQ(R.Runs, Want);
  // Taken and run, a method may be queued again.
  P->QueueMethod(H[5].Method());
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 40; }));
  EXPECT_EQ(R.Runs.back(), 5);
}

TEST_F(ScAsyncQueue, RemoveQueuedAndUnknownMethods) {
  Watchdog W(20);
  Recorder R;
  Holder First{0, &R}, A{1, &R}, B{2, &R}, Unknown{9, &R};
  BlockWorker(First);
  P->QueueMethod(A.Method());
  P->QueueMethod(B.Method());
  auto T0 = Clock::now();
  RemoveAsyncMethod(A.Method());
  RemoveAsyncMethod(Unknown.Method());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - T0).count(), 1.0);
  EXPECT_EQ(P->Count(), 1);
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 2; }));
  EXPECT_EQ(R.Runs, (std::vector<int>{0, 2}));
}

TEST_F(ScAsyncQueue, MainThreadRemovingAMethodWaitingForItDoesNotDeadlock) {
  Watchdog W(20);
  Recorder R;
  Holder First{0, &R}, After{1, &R};
  BlockWorker(First);  // the worker waits for this thread to run First
  RemoveAsyncMethod(First.Method());  // must not wait for itself
  P->QueueMethod(After.Method());
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 1; }));
  TThread::CheckSynchronize(50);
  EXPECT_EQ(R.Runs, (std::vector<int>{1}));  // First was dropped, not run
}

// A method that runs for a while and queues another method while it runs.
struct SlowMethod {
  std::atomic<bool> Started{false}, Finished{false};
  Recorder* R;
  Holder* Next;
  void Run() {
    Started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The remover on the other thread is waiting now: queueing needs the
    // processor's lock, which it must not hold while it waits.
    QueueAsyncMethod(Next->Method());
    Finished = true;
  }
  TScAsyncMethod Method() { return TScAsyncMethod(this, &SlowMethod::Run); }
};

TEST_F(ScAsyncQueue, RemoveFromAnotherThreadWaitsForTheRunningMethod) {
  Watchdog W(20);
  Recorder R;
  Holder Next{7, &R};
  SlowMethod Slow;
  Slow.R = &R;
  Slow.Next = &Next;
  P->QueueMethod(Slow.Method());
  bool FinishedWhenReturned = false;
  std::thread Remover([&] {
    while (!Slow.Started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RemoveAsyncMethod(Slow.Method());
    FinishedWhenReturned = Slow.Finished;
  });
  ASSERT_TRUE(DrainUntil([&] { return Slow.Finished.load(); }));
  Remover.join();
  EXPECT_TRUE(FinishedWhenReturned);
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 1; }));
}

TEST_F(ScAsyncQueue, AThrowingMethodDoesNotStopTheWorker) {
  Watchdog W(20);
  Recorder R;
  Holder After{5, &R};
  bool Threw = false;
  TScAsyncMethod Bad([&] {
    Threw = true;
    throw EAbort("quiet");
  });
  P->QueueMethod(Bad);
  P->QueueMethod(After.Method());
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 1; }));
  EXPECT_TRUE(Threw);
}

struct CountingEvent : TScAsyncEvent {
  std::atomic<int>* Runs;
  std::atomic<int>* Freed;
  std::thread::id* RanOn = nullptr;
  CountingEvent(std::atomic<int>* R, std::atomic<int>* F) : Runs(R), Freed(F) {}
  ~CountingEvent() override { ++*Freed; }
  void Execute() override {
    ++*Runs;
    if (RanOn) *RanOn = std::this_thread::get_id();
  }
};

TEST_F(ScAsyncQueue, DispatchByCallMode) {
  Watchdog W(20);
  std::atomic<int> Runs{0}, Freed{0};
  std::thread::id On;
  auto Direct = std::make_unique<CountingEvent>(&Runs, &Freed);
  Direct->RanOn = &On;
  DispatchAsyncEvent(std::move(Direct), ecDirectly);
  EXPECT_EQ(Runs, 1);
  EXPECT_EQ(Freed, 1);
  EXPECT_EQ(On, std::this_thread::get_id());

  // Synchronous from another thread: runs here, on the main thread.
  std::thread Other([&] {
    auto E = std::make_unique<CountingEvent>(&Runs, &Freed);
    E->RanOn = &On;
    DispatchAsyncEvent(std::move(E), ecSynchronous);
  });
  ASSERT_TRUE(DrainUntil([&] { return Runs == 2; }));
  Other.join();
  EXPECT_EQ(Freed, 2);
  EXPECT_EQ(On, std::this_thread::get_id());

  // Asynchronous: queued, run by the worker through this thread, freed.
  DispatchAsyncEvent(std::make_unique<CountingEvent>(&Runs, &Freed), ecAsynchronous);
  ASSERT_TRUE(DrainUntil([&] { return Freed == 3; }));
  EXPECT_EQ(Runs, 3);
}

TEST_F(ScAsyncQueue, EventFreedBeforeItsTurnIsNotRun) {
  Watchdog W(20);
  Recorder R;
  Holder First{0, &R};
  BlockWorker(First);
  std::atomic<int> Runs{0}, Freed{0};
  auto E = std::make_unique<CountingEvent>(&Runs, &Freed);
  CountingEvent* Raw = E.get();
  DispatchAsyncEvent(std::move(E), ecAsynchronous);
  EXPECT_EQ(P->Count(), 1);
  std::unique_ptr<CountingEvent> Free(Raw);  // its owner frees it early
  Free.reset();
  EXPECT_EQ(P->Count(), 0);
  ASSERT_TRUE(DrainUntil([&] { return R.Size() == 1; }));
  TThread::CheckSynchronize(50);
  EXPECT_EQ(Runs, 0);
  EXPECT_EQ(Freed, 1);
}

TEST(ScAsyncProcessor, QueueingNeedsAStartedProcessor) {
  StopAsyncEventProcessor();
  EXPECT_EQ(AsyncEventProcessor(), nullptr);
  Recorder R;
  Holder H{1, &R};
  try {
    QueueAsyncMethod(H.Method());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Async event processor must be started");
  }
  RemoveAsyncMethod(H.Method());  // nothing to do, no failure
  StartAsyncEventProcessor();
  EXPECT_NE(AsyncEventProcessor(), nullptr);
}

struct TimerCounter {
  std::atomic<int> Calls{0};
  void OnTimer(TObject*) { ++Calls; }
};

TEST(ScIntervalThread, IntervalZeroEnableAndDisable) {
  Watchdog W(20);
  TimerCounter C;
  TScIntervalProcessor T;
  T.SetInterval(0);
  T.SetOnTimer(TMethod<void(TObject*)>(&C, &TimerCounter::OnTimer));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(C.Calls, 0);  // interval 0: never called

  T.SetInterval(30);
  auto End = Clock::now() + std::chrono::seconds(5);
  while (C.Calls < 3 && Clock::now() < End) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(C.Calls, 3);

  T.SetEnabled(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a pending interval runs out
  int After = C.Calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(C.Calls, After);
  EXPECT_FALSE(T.GetEnabled());
  EXPECT_EQ(T.GetInterval(), 30);
}

TEST(ScIntervalThread, DestroyingWhileWaitingReturnsPromptly) {
  Watchdog W(20);
  TimerCounter C;
  auto T0 = Clock::now();
  {
    TScIntervalProcessor T;
    T.SetInterval(60000);
    T.SetOnTimer(TMethod<void(TObject*)>(&C, &TimerCounter::OnTimer));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - T0).count(), 2.0);
  EXPECT_EQ(C.Calls, 0);
}

}  // namespace
