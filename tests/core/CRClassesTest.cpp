/*
 * Tests of the exception classes, of TScCancellationToken and of MemoryStream. The exception tests
 * check how AggregateException joins inner messages and shares its inner exceptions, which classes
 * CloneException keeps, and where the classes sit in the class tree. The token tests use TProbe
 * callbacks to check registration, callback order, how failures are gathered, Reset, waiting and
 * races between threads. The MemoryStream tests check capacity growth, Seek clamping, reads that
 * stop at the capacity, writes after Close, argument checks, and writes from the stream's own
 * buffer.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/CRClasses.h"
#include "core/CRTypes.h"

namespace {

using namespace ax;

// EMyInvalidOperation is made by the macro from InvalidOperationException. It is used below as a
// class that CloneException does not clone as its own class.
AX_EXCEPTION(EMyInvalidOperation, InvalidOperationException)

// ---------------------------------------------------------------------------
// Exception classes

TEST(AggregateException, MessageJoinsInnerMessagesByLine) {
  struct Case {
    std::vector<std::string> Inner;
    std::string Message;
  };
  // All the cases fit one rule: a CRLF goes before each inner message whenever the text so far is
  // not empty. A leading empty message therefore vanishes, while a later one still adds a line
  // break.
  const Case Cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"x", "y"}, "x\r\ny"},
      {{"", "b"}, "b"},
      {{"a", "", "c"}, "a\r\n\r\nc"},
      {{"a", ""}, "a\r\n"},
  };
  for (const auto& C : Cases) {
    ExceptionArray Inner;
    for (const auto& M : C.Inner) Inner.push_back(std::make_shared<InvalidDataException>(M));
    AggregateException A(std::move(Inner));
    EXPECT_EQ(A.Message(), C.Message) << C.Inner.size();
    ASSERT_EQ(A.InnerExceptions().size(), C.Inner.size());
    for (size_t I = 0; I < C.Inner.size(); ++I)
      EXPECT_EQ(A.InnerExceptions()[I]->Message(), C.Inner[I]);
  }
  // Built from a string, the message is that string and the list of inner exceptions is empty.
  AggregateException W(std::string("many"));
  EXPECT_EQ(W.Message(), "many");
  EXPECT_TRUE(W.InnerExceptions().empty());
}

TEST(AggregateException, ThrownCopiesShareAndFreeTheInnerExceptions) {
  auto Inner = std::make_shared<JSONException>("j");
  // The weak pointer outlives every owner, so its expiry at the end shows that the thrown and
  // caught copies released the inner exception.
  std::weak_ptr<Exception> Watch = Inner;
  {
    ExceptionArray L{std::move(Inner)};
    try {
      throw AggregateException(std::move(L));
    } catch (const Exception& E) {
      ASSERT_TRUE(E.Is<AggregateException>());
      const auto& A = static_cast<const AggregateException&>(E);
      // The caught copy holds the very inner object, not a clone of it.
      EXPECT_EQ(A.InnerExceptions()[0].get(), Watch.lock().get());
    }
  }
  EXPECT_TRUE(Watch.expired());
}

TEST(CloneException, KeepsOnlyTheListedExactClasses) {
  struct Case {
    std::function<std::unique_ptr<Exception>()> Make;
    const char* ClonedClass;
  };
  // Only the five exact classes in the first rows come back as themselves. NotSupportedException,
  // AggregateException, a class made from InvalidOperationException and the others come back as
  // plain Exception, with the message kept.
  const Case Cases[] = {
      {[] { return std::make_unique<ArgumentException>("m"); }, "ArgumentException"},
      {[] { return std::make_unique<InvalidDataException>("m"); }, "InvalidDataException"},
      {[] { return std::make_unique<InvalidOperationException>("m"); }, "InvalidOperationException"},
      {[] { return std::make_unique<JSONException>("m"); }, "JSONException"},
      {[] { return std::make_unique<OperationCanceledException>("m"); },
       "OperationCanceledException"},
      {[] { return std::make_unique<NotSupportedException>("m"); }, "Exception"},
      {[] { return std::make_unique<AggregateException>(std::string("m")); }, "Exception"},
      {[] { return std::make_unique<EMyInvalidOperation>("m"); }, "Exception"},
      {[] { return std::make_unique<ECRError>(42, "m"); }, "Exception"},
      {[] { return std::make_unique<EConvertError>("m"); }, "Exception"},
      {[] { return std::make_unique<Exception>("m"); }, "Exception"},
  };
  for (const auto& C : Cases) {
    auto E = C.Make();
    auto Copy = CloneException(E.get());
    ASSERT_TRUE(Copy);
    EXPECT_NE(Copy.get(), E.get());
    EXPECT_EQ(Copy->ClassName(), C.ClonedClass) << E->ClassName();
    EXPECT_EQ(Copy->Message(), "m");
  }
  EXPECT_EQ(CloneException(nullptr), nullptr);
}

TEST(ExceptionClasses, DefaultsAndBase) {
  EXPECT_EQ(ArgumentException().Message(), "");
  EXPECT_EQ(NotSupportedException().Message(), "");
  EXPECT_EQ(NotSupportedException("n").Message(), "n");
  // Directly below the base class, not below the run time's similar names.
  EXPECT_EQ(ArgumentException::StaticClass()->Parent, Exception::StaticClass());
  EXPECT_FALSE(ArgumentException("a").Is<EArgumentException>());
  EXPECT_EQ(OperationCanceledException::StaticClass()->Parent, Exception::StaticClass());
}

// ---------------------------------------------------------------------------
// TScCancellationToken

// A callback object whose method counts its calls and may raise.
struct TProbe {
  // Calls is atomic because probes are called from canceller and registering threads in the tests
  // below.
  std::atomic<int> Calls{0};
  std::string Raise;
  std::function<void()> Extra;
  // Extra runs before the raise, so a probe that raises still records its side effect.
  void Run() {
    ++Calls;
    if (Extra) Extra();
    if (!Raise.empty()) throw InvalidOperationException(Raise);
  }
  // Two methods made from the same probe compare equal. Registration and UnregisterCallback match
  // on that equality.
  TMethod<void()> M() { return TMethod<void()>(this, &TProbe::Run); }
};

// This passes only on OperationCanceledException with that message. Any other exception leaves the
// helper and fails the test.
void ExpectCanceledError(const std::function<void()>& Fn) {
  try {
    Fn();
    ADD_FAILURE() << "no exception";
  } catch (const OperationCanceledException& E) {
    EXPECT_EQ(E.Message(), "Operation canceled");
  }
}

TEST(TScCancellationToken, CancelRunsEachCallbackOnceInOrder) {
  TScCancellationToken T;
  EXPECT_TRUE(T.IsCancelable());
  EXPECT_FALSE(T.IsCanceled());
  EXPECT_EQ(T.State(), ctsInited);
  // A token that is not cancelled lets CheckCanceled return without raising.
  T.CheckCanceled();
  std::vector<int> Order;
  TProbe A, B;
  A.Extra = [&] { Order.push_back(1); };
  B.Extra = [&] { Order.push_back(2); };
  T.RegisterCallback(A.M());
  T.RegisterCallback(B.M());
  T.RegisterCallback(A.M());  // equal: kept once
  T.RegisterCallback(TMethod<void()>());  // absent: ignored
  EXPECT_EQ(T.Callbacks().size(), 2u);
  T.Cancel();
  EXPECT_EQ(Order, (std::vector<int>{1, 2}));
  EXPECT_EQ(A.Calls, 1);
  EXPECT_TRUE(T.IsCanceled());
  EXPECT_EQ(T.State(), ctsCanceled);
  EXPECT_TRUE(T.Callbacks().empty());
  // WaitFor(0) returns signalled at once, so the event stays set after Cancel.
  EXPECT_EQ(T.Event().WaitFor(0), wrSignaled);
  ExpectCanceledError([&] { T.CheckCanceled(); });
  T.Cancel();  // a second cancellation does nothing
  EXPECT_EQ(A.Calls, 1);
}

TEST(TScCancellationToken, RegisteringOnACanceledTokenRunsAtOnce) {
  TScCancellationToken T;
  T.Cancel();
  TProbe A;
  std::thread::id Ran;
  A.Extra = [&] { Ran = std::this_thread::get_id(); };
  T.RegisterCallback(A.M());
  EXPECT_EQ(A.Calls, 1);
  // On a cancelled token the callback runs inside RegisterCallback, on the caller's thread, and is
  // not stored.
  EXPECT_EQ(Ran, std::this_thread::get_id());
  EXPECT_TRUE(T.Callbacks().empty());
  // its failure reaches the registering caller
  TProbe F;
  F.Raise = "late";
  try {
    T.RegisterCallback(F.M());
    ADD_FAILURE();
  } catch (const InvalidOperationException& E) {
    EXPECT_EQ(E.Message(), "late");
  }
}

TEST(TScCancellationToken, FailingCallbacksAreAggregatedAfterAllRan) {
  TScCancellationToken T;
  TProbe X, Ok, Y;
  X.Raise = "x";
  Y.Raise = "y";
  T.RegisterCallback(X.M());
  T.RegisterCallback(Ok.M());
  T.RegisterCallback(Y.M());
  try {
    // The first callback raises, yet the other two still run before Cancel raises.
    T.Cancel();
    ADD_FAILURE() << "no exception";
  } catch (const AggregateException& E) {
    // The two failures are joined by the same line rule as the AggregateException cases above, and
    // Ok adds nothing.
    EXPECT_EQ(E.Message(), "x\r\ny");
    ASSERT_EQ(E.InnerExceptions().size(), 2u);
    EXPECT_EQ(E.InnerExceptions()[0]->ClassName(), "InvalidOperationException");
  }
  EXPECT_EQ(X.Calls + Ok.Calls + Y.Calls, 3);
  EXPECT_EQ(T.State(), ctsCanceled);
  EXPECT_TRUE(T.IsCanceled());
}

TEST(TScCancellationToken, ForeignExceptionStillLetsTheOthersRun) {
  TScCancellationToken T;
  TProbe A, C;
  C.Raise = "c";
  struct TBad {
    void Run() { throw std::runtime_error("foreign"); }
  } Bad;
  T.RegisterCallback(TMethod<void()>(&Bad, &TBad::Run));
  T.RegisterCallback(A.M());
  T.RegisterCallback(C.M());
  // The std::runtime_error comes out as itself, not inside an AggregateException, even though C
  // raised too. The state still ends cancelled.
  EXPECT_THROW(T.Cancel(), std::runtime_error);
  EXPECT_EQ(A.Calls, 1);
  EXPECT_EQ(C.Calls, 1);
  EXPECT_EQ(T.State(), ctsCanceled);
}

// A thread ended inside a callback (the unwind of pthread_exit, which no
// handler may stop) ends there: no later callback runs, and Cancel neither
// returns nor swallows the unwind.
TEST(TScCancellationToken, AThreadEndedInACallbackEndsThere) {
  TScCancellationToken T;
  TProbe Ending, Later;
  Ending.Extra = [] { pthread_exit(nullptr); };
  T.RegisterCallback(Ending.M());
  T.RegisterCallback(Later.M());
  std::atomic<bool> Returned{false};
  // Cancel runs on its own thread so that pthread_exit ends that thread and not the test's.
  std::thread Canceller([&] {
    T.Cancel();
    Returned = true;
  });
  Canceller.join();
  EXPECT_EQ(Ending.Calls, 1);
  EXPECT_EQ(Later.Calls, 0);
  // Returned staying false shows that the line after Cancel never ran.
  EXPECT_FALSE(Returned);
}

TEST(TScCancellationToken, UnregisterRemovesTheFirstEqual) {
  TScCancellationToken T;
  TProbe A, B, C;
  T.RegisterCallback(A.M());
  T.RegisterCallback(B.M());
  T.RegisterCallback(C.M());
  T.UnregisterCallback(B.M());
  T.UnregisterCallback(B.M());                 // none equal: nothing
  T.UnregisterCallback(TMethod<void()>());     // absent: nothing
  const auto L = T.Callbacks();
  ASSERT_EQ(L.size(), 2u);
  EXPECT_TRUE(L[0] == A.M());
  EXPECT_TRUE(L[1] == C.M());
  // A callback may use the token; one removed during notification still runs.
  A.Extra = [&] {
    EXPECT_TRUE(T.IsCanceled());
    T.UnregisterCallback(C.M());
  };
  T.Cancel();
  // B, removed before Cancel, is never called.
  EXPECT_EQ(B.Calls, 0);
  EXPECT_EQ(C.Calls, 1);
}

TEST(TScCancellationToken, ResetMakesItCancelableAgain) {
  TScCancellationToken T;
  TProbe A, B;
  T.RegisterCallback(A.M());
  T.Cancel();
  T.RegisterCallback(B.M());  // ran at once, not stored
  T.Reset();
  EXPECT_FALSE(T.IsCanceled());
  // Reset clears the event as well as the state.
  EXPECT_EQ(T.Event().WaitFor(0), wrTimeout);
  T.CheckCanceled();
  TProbe C;
  T.RegisterCallback(C.M());
  T.Reset();  // drops C without calling it
  T.Cancel();
  EXPECT_EQ(A.Calls, 1);
  EXPECT_EQ(B.Calls, 1);
  EXPECT_EQ(C.Calls, 0);
  EXPECT_TRUE(T.IsCanceled());
}

TEST(TScCancellationToken, WaitCanceled) {
  TScCancellationToken T;
  const auto T0 = std::chrono::steady_clock::now();
  T.WaitCanceled(30);  // nobody cancels: returns without raising
  // Only a lower bound is checked: the wait took at least 25 of its 30 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(25));
  // Set by something other than cancellation: reset and returned.
  T.Event().SetEvent();
  T.WaitCanceled(5000);
  // WaitCanceled cleared the event that had been set without a cancellation, and returned without
  // raising.
  EXPECT_EQ(T.Event().WaitFor(0), wrTimeout);
  T.Cancel();
  // The token is already cancelled, so even an infinite wait raises at once rather than hanging.
  ExpectCanceledError([&] { T.WaitCanceled(INFINITE); });
}

TEST(TScCancellationToken, CancelReleasesWaitingThreads) {
  TScCancellationToken T;
  std::atomic<int> Released{0};
  std::vector<std::thread> Waiters;
  // Whether a waiter starts before or after Cancel, it raises, as the wait on a cancelled token
  // above does. The count reaches 3 without any other synchronisation.
  for (int I = 0; I < 3; ++I)
    Waiters.emplace_back([&] {
      try {
        T.WaitCanceled(10000);
      } catch (const OperationCanceledException&) {
        ++Released;
      }
    });
  T.Cancel();
  for (auto& W : Waiters) W.join();
  EXPECT_EQ(Released, 3);
}

TEST(TScCancellationToken, EveryCallbackRunsOnceUnderConcurrentRegistration) {
  constexpr int kThreads = 4, kPerThread = 50;
  TScCancellationToken T;
  std::vector<std::unique_ptr<TProbe>> Probes;
  for (int I = 0; I < kThreads * kPerThread; ++I) Probes.push_back(std::make_unique<TProbe>());
  std::atomic<bool> Go{false};
  std::vector<std::thread> Threads;
  for (int K = 0; K < kThreads; ++K)
    Threads.emplace_back([&, K] {
      while (!Go) std::this_thread::yield();
      for (int I = 0; I < kPerThread; ++I) T.RegisterCallback(Probes[K * kPerThread + I]->M());
    });
  Go = true;
  // Registrations race this Cancel. Those stored before it run inside Cancel, and later ones run
  // at once in their own thread. Either way each probe runs exactly once and none is left stored.
  T.Cancel();
  for (auto& Th : Threads) Th.join();
  for (const auto& P : Probes) EXPECT_EQ(P->Calls, 1);
  EXPECT_TRUE(T.Callbacks().empty());
}

TEST(TScCancellationToken, ResetRacingCancelKeepsEventAndStateTogether) {
  TScCancellationToken T;
  // Each round races Cancel on another thread against the second Reset, so the outcome varies;
  // only the agreement between state and event is checked.
  for (int I = 0; I < 300; ++I) {
    T.Reset();
    std::thread C([&] { T.Cancel(); });
    T.Reset();
    C.join();
    // A cancelled token always has its event set, so no waiter can miss it.
    EXPECT_EQ(T.IsCanceled(), T.Event().WaitFor(0) == wrSignaled) << I;
  }
}

TEST(TScCancellationToken, ResetDuringTheCallbacksWins) {
  // A Reset that comes while Cancel runs its callbacks leaves the token not
  // cancelled, with its event clear: Cancel does not overwrite it afterwards.
  TScCancellationToken T;
  TProbe P;
  P.Extra = [&] { T.Reset(); };
  T.RegisterCallback(P.M());
  T.Cancel();
  EXPECT_EQ(P.Calls, 1);
  EXPECT_FALSE(T.IsCanceled());
  EXPECT_EQ(T.State(), ctsInited);
  EXPECT_EQ(T.Event().WaitFor(0), wrTimeout);
  T.CheckCanceled();
  // It can be cancelled again afterwards.
  T.Cancel();
  EXPECT_EQ(T.State(), ctsCanceled);
  EXPECT_EQ(T.Event().WaitFor(0), wrSignaled);

  // The same with the Reset from another thread while a callback waits.
  TScCancellationToken U;
  std::atomic<bool> InCallback{false}, ResetDone{false};
  TProbe Q;
  // The callback holds until the other thread's Reset has finished, so that Reset is sure to land
  // while Cancel is still inside its callbacks.
  Q.Extra = [&] {
    InCallback = true;
    while (!ResetDone) std::this_thread::yield();
  };
  U.RegisterCallback(Q.M());
  std::thread Resetter([&] {
    while (!InCallback) std::this_thread::yield();
    U.Reset();
    ResetDone = true;
  });
  U.Cancel();
  Resetter.join();
  EXPECT_FALSE(U.IsCanceled());
  EXPECT_EQ(U.Event().WaitFor(0), wrTimeout);
}

// ---------------------------------------------------------------------------
// MemoryStream

TEST(MemoryStream, WriteKeepsCapacityAndSize) {
  MemoryStream S(10);
  S.Write(TBytes{1, 2, 3, 4}, 1, 3);
  EXPECT_EQ(S.Size(), 3);
  EXPECT_EQ(S.Position(), 3);
  EXPECT_EQ(S.Capacity(), 10);
  EXPECT_EQ(S.ToArray(), (TBytes{2, 3, 4}));
  // GetBuffer returns the whole capacity of 10, while ToArray gave only the written bytes.
  EXPECT_EQ(S.GetBuffer().size(), 10u);
  S.Write(TBytes{9}, 0, 0);   // nothing for Count <= 0
  S.Write(TBytes{9}, 0, -1);
  EXPECT_EQ(S.Position(), 3);
  // Size only grows
  S.Seek(0, 0);
  S.WriteByte(7);
  EXPECT_EQ(S.Size(), 3);
  // ToArray returns bytes up to Position, here 1, even though Size stays 3. The same holds in the
  // tests below.
  EXPECT_EQ(S.ToArray(), (TBytes{7}));
}

TEST(MemoryStream, GrowthSteps) {
  MemoryStream S(0);
  std::vector<int32_t> Caps;
  for (int I = 0; I < 8; ++I) {
    S.WriteByte(uint8_t(I));
    Caps.push_back(S.Capacity());
  }
  // The steps fit growth to the larger of the length needed and the capacity plus half of it. From
  // 4, the fifth byte gives max(5, 6) = 6; from 6, the seventh gives max(7, 9) = 9. The 20-byte
  // write below needs 28, which beats 13.
  EXPECT_EQ(Caps, (std::vector<int32_t>{1, 2, 3, 4, 6, 6, 9, 9}));
  EXPECT_EQ(S.Size(), 8);
  // a large write grows to exactly what it needs
  S.Write(TBytes(20, 0xAA), 0, 20);
  EXPECT_EQ(S.Capacity(), 28);
  // SetPosition past Size grows too
  MemoryStream P(0);
  // Moving past Size grows the buffer to the new position with zero bytes, and Size follows.
  P.SetPosition(5);
  EXPECT_EQ(P.Capacity(), 5);
  EXPECT_EQ(P.Size(), 5);
  EXPECT_EQ(P.ToArray(), TBytes(5, 0));
}

TEST(MemoryStream, SeekTable) {
  struct Case {
    int32_t Start, Offset;
    uint16_t Origin;
    int32_t Result;
  };
  // capacity 10, Size 4
  const Case Cases[] = {
      {4, 0, 2, 10}, {4, 3, 2, 7},  {4, -5, 0, 0}, {4, 6, 0, 6},  {4, 11, 0, 10},
      {4, 3, 1, 7},  {4, -9, 1, 0}, {4, 9, 1, 10}, {4, 12, 2, 0}, {4, -1, 2, 10},
      {4, 2, 3, 4},  {6, 2, 0xFFFF, 6}, {4, INT32_MAX, 1, 10}, {4, INT32_MIN, 2, 10},
  };
  // Origin 0 is from the start, 1 from the position, and 2 is capacity minus offset. For example,
  // 10 - 3 = 7, and 10 - (-1) = 11 is clamped to 10. Results are clamped to 0..10 without
  // wrapping, even for INT32_MAX and INT32_MIN. Any other origin, such as 3 or 0xFFFF, leaves the
  // position as it was.
  for (const auto& C : Cases) {
    MemoryStream S(10);
    S.Write(TBytes{1, 2, 3, 4}, 0, 4);
    S.SetPosition(C.Start);
    EXPECT_EQ(S.Seek(C.Offset, C.Origin), C.Result) << C.Offset << " " << C.Origin;
    EXPECT_EQ(S.Position(), C.Result);
  }
}

TEST(MemoryStream, ReadStopsAtTheEndOfTheBuffer) {
  MemoryStream S(4);
  S.Write(TBytes{1, 2}, 0, 2);
  S.Seek(0, 0);
  TBytes D(8, 0xEE);
  EXPECT_EQ(S.Read(D, 1, 8), 4);  // reads to the capacity, not to Size
  EXPECT_EQ(D, (TBytes{0xEE, 1, 2, 0, 0, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(S.Read(D, 0, 1), 0);  // at the end
  S.Seek(1, 0);
  EXPECT_EQ(S.ReadByte(), 2);
  uint8_t Raw[3] = {0xEE, 0xEE, 0xEE};
  // At position 2 only two bytes remain before capacity 4, so only Raw[1] and Raw[2] are written
  // though 5 were asked.
  EXPECT_EQ(S.Read(Raw, 1, 5), 2);
  EXPECT_EQ(Raw[0], 0xEE);
  EXPECT_EQ(Raw[1], 0);
  // At the capacity, ReadByte raises EReadError rather than returning a marker.
  EXPECT_THROW(S.ReadByte(), EReadError);
  S.Seek(0, 0);
  EXPECT_EQ(S.Read(D, 0, 0), 0);
  EXPECT_EQ(S.Read(D, 0, -3), 0);
  EXPECT_EQ(S.Position(), 0);
  S.Close();
  // Close frees the buffer, so the capacity becomes 0, while Size and Position are kept.
  EXPECT_EQ(S.Capacity(), 0);
  EXPECT_EQ(S.Read(D, 0, 4), 0);
  EXPECT_THROW(S.ReadByte(), EReadError);
}

TEST(MemoryStream, WritesAfterCloseGrowTheBufferAgain) {
  MemoryStream S(8);
  S.Write(TBytes{1, 2, 3, 4, 5}, 0, 5);
  S.Close();
  EXPECT_EQ(S.Size(), 5);
  EXPECT_EQ(S.Position(), 5);
  EXPECT_TRUE(S.ToArray().empty());  // nothing is held any more
  S.Seek(0, 0);                      // clamped to the empty buffer
  S.SetPosition(2);                  // below Size: no growth by itself
  EXPECT_EQ(S.Capacity(), 0);
  S.Write(TBytes{9}, 0, 1);  // inside Size, beyond the emptied buffer
  // Writing at position 2 needs 3 bytes, so the empty buffer grows to exactly 3, and the bytes
  // before the write are zero.
  EXPECT_EQ(S.Capacity(), 3);
  EXPECT_EQ(S.Size(), 5);
  EXPECT_EQ(S.ToArray(), (TBytes{0, 0, 9}));
  S.Close();
  S.WriteByte(4);  // Position 3
  EXPECT_EQ(S.ToArray(), (TBytes{0, 0, 0, 4}));
}

TEST(MemoryStream, OutOfRangeArgumentsAreRefused) {
  MemoryStream S(4);
  S.Write(TBytes{1, 2, 3, 4}, 0, 4);
  S.Seek(0, 0);
  TBytes Small(2);
  // Offset 1 plus count 2 passes the end of Small's two bytes. The check comes before anything
  // moves, so Position stays 0.
  EXPECT_THROW(S.Read(Small, 1, 2), EArgumentOutOfRangeException);
  EXPECT_THROW(S.Read(Small, -1, 1), EArgumentOutOfRangeException);
  EXPECT_EQ(S.Position(), 0);
  EXPECT_THROW(S.Write(TBytes{1, 2}, 1, 2), EArgumentOutOfRangeException);
  EXPECT_THROW(S.Write(TBytes{1, 2}, -1, 1), EArgumentOutOfRangeException);
  EXPECT_EQ(S.Position(), 0);
  EXPECT_EQ(S.Size(), 4);
  // A negative Position reads and writes nothing.
  S.SetPosition(-3);
  EXPECT_EQ(S.Read(Small, 0, 1), 0);
  S.Write(TBytes{7}, 0, 1);
  S.WriteByte(7);
  EXPECT_THROW(S.ReadByte(), EReadError);
  EXPECT_EQ(S.Position(), -3);
  // The writes at the negative position left the buffer untouched.
  EXPECT_EQ(S.GetBuffer(), (TBytes{1, 2, 3, 4}));
}

TEST(MemoryStream, WriteFromItsOwnBuffer) {
  MemoryStream S(3);
  S.Write(TBytes{1, 2, 3}, 0, 3);
  S.Write(S.GetBuffer(), 0, 3);  // grows while copying from the old buffer
  // The result equals a copy of the original three bytes, so the source was read before growth
  // replaced the buffer.
  EXPECT_EQ(S.ToArray(), (TBytes{1, 2, 3, 1, 2, 3}));
  S.Seek(1, 0);
  S.Write(S.GetBuffer(), 0, 3);  // overlapping, no growth
  // Writing {1, 2, 3} at position 1 gives {1, 1, 2, 3}: the source is read as it stood before the
  // overlapping write. ToArray stops at Position 4 though Size is 6.
  EXPECT_EQ(S.ToArray(), (TBytes{1, 1, 2, 3}));
}

}  // namespace
