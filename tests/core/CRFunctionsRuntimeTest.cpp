// Run-time helpers of CRFunctions: ticks, events, threads, class tests,
// pointers, safe-array codes, the module path, the user name and float bits.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "common/TestTools.h"
#include "core/CRFunctions.Runtime.h"
#include "core/CRFunctions.Text.h"

namespace {

using namespace ax;

// Two unrelated hierarchies that both have a class called "TParent".
namespace one {
// Shares its name with two::TParent, so the tests can tell name-based class checks apart from
// identity-based ones.
class TParent : public TObject {
  AX_CLASS(TParent, TObject)
};
// Bump raises Value so the synchronization test can count calls; Other is a second method that
// SameMethod must tell apart from Bump.
class TChild : public TParent {
  AX_CLASS(TChild, TParent)
 public:
  int Value = 0;
  void Bump() { ++Value; }
  void Other() {}
};
}  // namespace one
namespace two {
class TParent : public TObject {
  AX_CLASS(TParent, TObject)
};
// Same chain of names as one::TChild, but built on distinct classes.
class TChild : public TParent {
  AX_CLASS(TChild, TParent)
};
}  // namespace two

// Reads clock Id and turns seconds and nanoseconds into milliseconds; the division by 1000000
// drops any part below a millisecond.
int64_t ClockMs(clockid_t Id) {
  timespec T;
  clock_gettime(Id, &T);
  return int64_t(T.tv_sec) * 1000 + T.tv_nsec / 1000000;
}

// Output of a shell command without the final line feed; Ok is false when
// it could not run or failed.
std::string RunCommand(const char* Cmd, bool& Ok) {
  testtools::TCommandResult R = testtools::RunCommand(Cmd);
  Ok = R.Ok();
  // The command's final line feed is removed so the text compares directly with a name.
  return testtools::ChompLine(R.Out);
}

// ---------------------------------------------------------------------------
// Clock and ticks

TEST(CRFunctionsRuntime, TickIntervals) {
  // The interval is End minus Start modulo 2^32, so 0xFFFFFFF0 to 0x10 is 0x20 across the wrap,
  // and an End just below Start gives 0xFFFFFFFF instead of a negative value.
  struct {
    uint32_t Start, End, Interval;
  } Cases[] = {
      {0xFFFFFFF0u, 0x10u, 0x20u}, {5, 5, 0},           {5, 9, 4},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0, 1}, {1, 0, 0xFFFFFFFFu},
  };
  for (const auto& C : Cases) EXPECT_EQ(GetTickInterval(C.Start, C.End), C.Interval);
  // The 64-bit form is a signed difference: 10 to 3 is -7.
  EXPECT_EQ(GetTickInterval64(10, 3), -7);
  EXPECT_EQ(GetTickInterval64(3, 10), 7);
  // INT64_MAX minus INT64_MIN does not fit in 64 bits; the expected -1 is the two's complement
  // wrap of that difference.
  EXPECT_EQ(GetTickInterval64(INT64_MIN, INT64_MAX), -1);  // no trap on overflow
}

TEST(CRFunctionsRuntime, TickCountIsMonotonicNotWallClock) {
  // The monotonic clock is read just before the ticks so the two readings lie close together.
  int64_t Mono = ClockMs(CLOCK_MONOTONIC);
  int64_t T1 = GetTickCountMs();
  int64_t T2 = GetTickCountMs();
  // Successive readings never go backwards.
  EXPECT_LE(T1, T2);
  // the monotonic clock, not the time of day (which is decades of milliseconds away)
  EXPECT_LT(std::llabs(T1 - Mono), 1000);
  // The tick count can only be told apart from the time of day when the two clocks differ by more
  // than 10 s; otherwise this check is skipped.
  if (std::llabs(ClockMs(CLOCK_REALTIME) - Mono) > 10000) {
    EXPECT_GT(std::llabs(T1 - ClockMs(CLOCK_REALTIME)), 5000);
  }
}

// ---------------------------------------------------------------------------
// Events, threads and methods

TEST(CRFunctionsRuntime, CreateEventIsManualReset) {
  // The argument sets the starting state: true starts signalled.
  auto On = CreateEvent(true);
  EXPECT_TRUE(On->ManualReset());
  EXPECT_EQ(On->WaitFor(0), wrSignaled);
  // A wait does not clear a manual-reset event, so a second wait still finds it signalled.
  EXPECT_EQ(On->WaitFor(0), wrSignaled);  // stays signalled
  On->ResetEvent();
  // Only ResetEvent clears it; a zero wait then times out at once.
  EXPECT_EQ(On->WaitFor(0), wrTimeout);
  auto Off = CreateEvent(false);
  EXPECT_EQ(Off->WaitFor(0), wrTimeout);
  // Another thread signals the event while this thread waits up to 5000 ms.
  std::thread T([&] { Off->SetEvent(); });
  EXPECT_EQ(Off->WaitFor(5000), wrSignaled);
  T.join();
}

TEST(CRFunctionsRuntime, ThreadIdentity) {
  EXPECT_TRUE(IsMainThread());
  EXPECT_TRUE(IsCurrentThread(GetCurrentThreadId()));
  TThreadID Main = GetCurrentThreadId();
  // Each flag starts at the opposite of its expected value, so a lambda that never ran would fail
  // the checks.
  bool OtherIsMain = true, OtherIsCurrent = true, OtherOwn = false;
  std::thread T([&] {
    OtherIsMain = IsMainThread();
    OtherIsCurrent = IsCurrentThread(Main);
    OtherOwn = IsCurrentThread(GetCurrentThreadId());
  });
  // The flags are written by the other thread and read here only after join.
  T.join();
  EXPECT_FALSE(OtherIsMain);
  EXPECT_FALSE(OtherIsCurrent);
  EXPECT_TRUE(OtherOwn);
}

TEST(CRFunctionsRuntime, SynchronizeRunsOnTheMainThread) {
  one::TChild Obj;
  // Binds Bump to Obj so that SynchronizeMethod can call it on that object.
  TMethod<void()> Bump(&Obj, &one::TChild::Bump);
  // Done is atomic because the main thread polls it while the worker writes it; RanOnMain is read
  // only after join.
  std::atomic<bool> Done{false};
  bool RanOnMain = false;
  std::thread T([&] {
    SynchronizeProc([&] { RanOnMain = IsMainThread(); });
    SynchronizeMethod(Bump);
    Done = true;
  });
  // Queued calls run here on the main thread, at most 500 rounds with a 10 ms wait each, stopping
  // once the worker reports Done.
  for (int I = 0; I < 500 && !Done; ++I) TThread::CheckSynchronize(10);
  T.join();
  EXPECT_TRUE(RanOnMain);
  EXPECT_EQ(Obj.Value, 1);
  // on the main thread itself the call runs directly
  SynchronizeMethod(Bump);
  EXPECT_EQ(Obj.Value, 2);
}

TEST(CRFunctionsRuntime, SameMethod) {
  one::TChild A, B;
  using M = TMethod<void()>;
  // Equal only when both the object and the method match; the next two rows change one of them
  // each.
  EXPECT_TRUE(SameMethod(M(&A, &one::TChild::Bump), M(&A, &one::TChild::Bump)));
  EXPECT_FALSE(SameMethod(M(&A, &one::TChild::Bump), M(&B, &one::TChild::Bump)));
  EXPECT_FALSE(SameMethod(M(&A, &one::TChild::Bump), M(&A, &one::TChild::Other)));
  // Two empty methods compare equal.
  EXPECT_TRUE(SameMethod(M(), M()));
}

// ---------------------------------------------------------------------------
// Class tests

TEST(CRFunctionsRuntime, ClassTests) {
  one::TChild C1;
  two::TChild C2;
  TObject Plain;
  // A null object never matches a class name.
  EXPECT_FALSE(IsClassByName(nullptr, "TObject"));
  EXPECT_TRUE(IsClassByName(&C1, "TParent"));
  EXPECT_TRUE(IsClassByName(&C1, "TChild"));
  EXPECT_TRUE(IsClassByName(&C1, "TObject"));
  // Names compare with case: "tparent" does not match "TParent".
  EXPECT_FALSE(IsClassByName(&C1, "tparent"));
  // A plain TObject has no TParent on its chain.
  EXPECT_FALSE(IsClassByName(&Plain, "TParent"));

  EXPECT_TRUE(IsClassInherits(&C1, one::TParent::StaticClass()));
  // C2 has a class named TParent on its chain, but it is not the same class as one::TParent, so
  // the identity test fails.
  EXPECT_FALSE(IsClassInherits(&C2, one::TParent::StaticClass()));
  EXPECT_FALSE(IsClassInherits(nullptr, one::TParent::StaticClass()));
  // A null class never matches.
  EXPECT_FALSE(IsClassInherits(&C1, nullptr));

  // by name an object passes when any class on its chain has the name,
  // even one of another hierarchy
  EXPECT_TRUE(IsClassByClassName(&C2, one::TParent::StaticClass()));
  EXPECT_TRUE(IsClassByClassName(&C1, one::TParent::StaticClass()));
  EXPECT_FALSE(IsClassByClassName(&Plain, one::TParent::StaticClass()));
  EXPECT_FALSE(IsClassByClassName(nullptr, one::TParent::StaticClass()));
  EXPECT_FALSE(IsClassByClassName(&C1, nullptr));
}

TEST(CRFunctionsRuntime, ClassTestHook) {
  // the test program links the code in, so the hook compares classes
  ASSERT_NE(IsClass, nullptr);
  EXPECT_FALSE(RunsInSharedLibrary());
  // When the code is linked into the program, the hook is IsClassInherits.
  EXPECT_EQ(IsClass, &IsClassInherits);
  // a hook set before the unit starts is kept
  TIsClassFunction Custom = [](const TObject*, const TClass*) { return true; };
  // DoneCRFunctions clears the hook to null.
  DoneCRFunctions();
  EXPECT_EQ(IsClass, nullptr);
  IsClass = Custom;
  InitCRFunctions();
  // InitCRFunctions keeps a hook that was set before it ran.
  EXPECT_EQ(IsClass, Custom);
  DoneCRFunctions();
  InitCRFunctions();
  // After another Done and Init the default comes back; this also leaves the hook as later tests
  // expect it.
  EXPECT_EQ(IsClass, &IsClassInherits);
}

// ---------------------------------------------------------------------------
// Pointers and integers

TEST(CRFunctionsRuntime, PointerArithmetic) {
  char Buf[64];
  // A negative offset moves the pointer back: 32 - 8 gives Buf + 24.
  EXPECT_EQ(PtrOffset(Buf + 32, -8), static_cast<void*>(Buf + 24));
  EXPECT_EQ(PtrOffset(Buf, 40), static_cast<void*>(Buf + 40));
  const char* CB = Buf;
  // The const overload returns a const pointer with the same arithmetic.
  EXPECT_EQ(PtrOffset(static_cast<const void*>(CB + 10), -10), static_cast<const void*>(CB));
  // PtrDiff is the signed byte distance from the second pointer to the first.
  EXPECT_EQ(PtrDiff(Buf + 10, Buf + 3), 7);
  EXPECT_EQ(PtrDiff(Buf + 3, Buf + 10), -7);
  EXPECT_EQ(PtrCompare(Buf, Buf + 1), -1);
  EXPECT_EQ(PtrCompare(Buf + 1, Buf), 1);
  EXPECT_EQ(PtrCompare(Buf, Buf), 0);
  // The four-argument form compares address plus offset: Buf + 5 and Buf + 4 + 1 are the same, so
  // 0.
  EXPECT_EQ(PtrCompare(Buf, int32_t(5), Buf + 4, int32_t(1)), 0);
  // Buf - 1 is below Buf, so -1.
  EXPECT_EQ(PtrCompare(Buf, int32_t(-1), Buf, int32_t(0)), -1);
  EXPECT_EQ(PtrCompare(Buf, int64_t(9), Buf + 8, int64_t(0)), 1);
  // addresses compare as unsigned: the top bit set is the larger address
  const void* High = reinterpret_cast<const void*>(uintptr_t(1) << 63);
  const void* Low = reinterpret_cast<const void*>(uintptr_t(0x1000));
  EXPECT_EQ(PtrCompare(High, Low), 1);
  EXPECT_EQ(PtrCompare(Low, High), -1);
  EXPECT_EQ(ReverseBytes32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ReverseBytes32(0x000000FFu), 0xFF000000u);
}

// ---------------------------------------------------------------------------
// Object assignment, variant arrays, safe-array codes

class TPoint : public TPersistent {
  AX_CLASS(TPoint, TPersistent)
 public:
  int X = 0;
  void Assign(const TPersistent* Source) override {
    // dynamic_cast gives null for any source that is not a TPoint, which sends it to the base
    // Assign below.
    if (auto* P = dynamic_cast<const TPoint*>(Source)) {
      X = P->X;
      return;
    }
    TPersistent::Assign(Source);
  }
};

TEST(CRFunctionsRuntime, AssignPersistent) {
  TPoint A, B;
  A.X = 42;
  // The first argument is the source: A's X goes to B.
  AssignPersistent(&A, &B);
  EXPECT_EQ(B.X, 42);
  TPersistent Plain;
  // A plain TPersistent is not a TPoint, so TPoint::Assign hands it to TPersistent::Assign, which
  // raises EConvertError.
  EXPECT_THROW(AssignPersistent(&Plain, &B), EConvertError);
}

TEST(CRFunctionsRuntime, CreateVariantArray) {
  // Bounds 0 and 3 give four byte elements.
  Variant Bytes = CreateVariantArray({0, 3}, varByte);
  // The type is the array flag combined with the element type.
  EXPECT_EQ(VarType(Bytes), varArray | varByte);
  EXPECT_EQ(VarArrayDimCount(Bytes), 1);
  EXPECT_EQ(VarArrayLowBound(Bytes, 1), 0);
  EXPECT_EQ(VarArrayHighBound(Bytes, 1), 3);
  // Elements of kind varVariant can each hold a value of any kind, here a string.
  Variant Items = CreateVariantArray({0, 1}, varVariant);
  Items.PutElement(1, Variant(std::string("x")));
  EXPECT_EQ(Items.GetElement(1).AsString(), "x");
  // Null is refused as an element type.
  EXPECT_THROW(CreateVariantArray({0, 1}, varNull), EVariantError);
  // One bound alone is refused; a low and a high bound are needed.
  EXPECT_THROW(CreateVariantArray({0}, varByte), EVariantError);
}

TEST(CRFunctionsRuntime, SafeArrayCodes) {
  // Codes of zero or above are returned unchanged.
  for (int32_t Code : {0, 1, 0x7FFFFFFF}) EXPECT_EQ(CheckSafeArrayResult(Code), Code);
  // Each failure code maps to an exception class and message; the last two rows take the generic
  // class with its default message.
  struct {
    uint32_t Code;
    const char* Class;
    std::string Message;
  } Cases[] = {
      {0x8002000Bu, "ESafeArrayBoundsError", "Variant array bounds error"},
      {0x8002000Du, "ESafeArrayLockedError", "Variant array locked"},
      {0x80004005u, "ESafeArrayError", ESafeArrayError::DefaultMessage(int32_t(0x80004005u))},
      {0x80000000u, "ESafeArrayError", ESafeArrayError::DefaultMessage(INT32_MIN)},
  };
  for (const auto& C : Cases) {
    try {
      // The cast to int32_t makes codes with the top bit set negative, the range that raises.
      CheckSafeArrayResult(int32_t(C.Code));
      ADD_FAILURE() << "no error for " << C.Code;
    } catch (const ESafeArrayError& E) {
      // The class name tells the subclasses apart even though all are caught as ESafeArrayError.
      EXPECT_EQ(E.ClassName(), C.Class);
      EXPECT_EQ(E.Message(), C.Message);
      EXPECT_EQ(uint32_t(E.ErrorCode), C.Code);
    }
  }
  // RaiseSafeArrayError throws even for the positive code 5, which CheckSafeArrayResult would let
  // through.
  EXPECT_THROW(RaiseSafeArrayError(5), ESafeArrayError);
}

// ---------------------------------------------------------------------------
// Module and process

TEST(CRFunctionsRuntime, ModulePathIsTheRealPath) {
  // this code is linked into the test program
  char Exe[PATH_MAX];
  // realpath resolves the /proc/self/exe link to the program's real path.
  ASSERT_NE(realpath("/proc/self/exe", Exe), nullptr);
  std::string Path = Exe;
  std::string Dir = ModuleDirectory(), Name = ModuleFileName();
  ASSERT_FALSE(Dir.empty());
  // The directory keeps its trailing '/', so directory and name join by plain concatenation.
  EXPECT_EQ(Dir.back(), '/');
  EXPECT_EQ(Name.find('/'), std::string::npos);
  EXPECT_EQ(Dir + Name, Path);
  // The module is the test program itself.
  EXPECT_EQ(Name, "test_core");
}

TEST(CRFunctionsRuntime, ProcessUserNameMatchesId) {
  std::string Name = GetProcessUserName();
  // Only root has a name the test can know in advance.
  if (getuid() == 0) {
    EXPECT_EQ(Name, "root");
  }
  bool Ok;
  // id -un prints the current user's name; its error output is thrown away.
  std::string Expected = RunCommand("id -un 2>/dev/null", Ok);
  // Skips instead of failing when the command cannot run.
  if (!Ok) GTEST_SKIP() << "id is not available";
  EXPECT_EQ(Name, Expected);
}

// ---------------------------------------------------------------------------
// Float bits

TEST(CRFunctionsRuntime, SingleBits) {
  struct {
    int32_t Bits;
    float Value;
  } Cases[] = {
      {0x3F800000, 1.0f},   {int32_t(0xC0000000), -2.0f}, {0x00000000, 0.0f},
      {0x7F7FFFFF, std::numeric_limits<float>::max()},     {0x00000001, std::numeric_limits<float>::denorm_min()},
      {0x7F800000, std::numeric_limits<float>::infinity()}, {0x3DCCCCCD, 0.1f},
  };
  for (const auto& C : Cases) {
    // Both directions are checked for every row: bits to float and float to bits.
    EXPECT_EQ(CRBitConverter::Int32BitsToSingle(C.Bits), C.Value);
    EXPECT_EQ(CRBitConverter::SingleToInt32Bits(C.Value), C.Bits);
  }
  // Negative zero has only the sign bit set; it is checked as bits because -0.0f == 0.0f.
  EXPECT_EQ(CRBitConverter::SingleToInt32Bits(-0.0f), int32_t(0x80000000));
  // NaN is checked with isnan because NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan(CRBitConverter::Int32BitsToSingle(0x7FC00000)));
}

TEST(CRFunctionsRuntime, ExtendedBytes) {
  // Ten bytes, little-endian: eight bytes of significand with the explicit leading bit (0x80 in
  // byte 7), then the exponent 0x3FFF for 1.0.
  EXPECT_EQ(CRBitConverter::ExtendedToBytes(1.0L),
            (TBytes{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
  // 2.0 raises the exponent to 0x4000, and the sign bit makes the top byte 0xC0.
  EXPECT_EQ(CRBitConverter::ExtendedToBytes(-2.0L),
            (TBytes{0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}));
  // The values cover signed zero, denormals, the largest finite value, values outside double range
  // and infinity.
  for (long double V : {0.0L, -0.0L, 1.0L, -3.25L, 0.1L, 1e4000L, -1e-4940L,
                        std::numeric_limits<long double>::denorm_min(),
                        std::numeric_limits<long double>::max(),
                        std::numeric_limits<long double>::infinity()}) {
    TBytes B = CRBitConverter::ExtendedToBytes(V);
    ASSERT_EQ(B.size(), 10u);
    long double Back = CRBitConverter::BytesToExtended(B);
    // Compared with memcmp over ten bytes so that -0.0 and 0.0 stay distinct; the type may be
    // wider in memory, and those bytes are not compared.
    EXPECT_EQ(std::memcmp(&Back, &V, 10), 0);
  }
  // longer arrays: the first ten bytes count
  TBytes Long = CRBitConverter::ExtendedToBytes(7.5L);
  // An eleventh byte is ignored.
  Long.push_back(0x99);
  EXPECT_EQ(CRBitConverter::BytesToExtended(Long), 7.5L);
  try {
    // Fewer than ten bytes raise EArgumentException.
    CRBitConverter::BytesToExtended(TBytes(9, 0));
    ADD_FAILURE() << "no error for nine bytes";
  } catch (const EArgumentException& E) {
    EXPECT_EQ(E.Message(), "Invalid input arguments");
  }
}

}  // namespace
