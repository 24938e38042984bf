/*
 * Tests the object model, method pointers, exceptions and unit startup through small local classes
 * and free functions. TBase and TDerived check class names, the ancestry chain and that the second
 * creation phase reaches a derived override; TCounted counts its own destruction so reference
 * counting can be watched. The TMethod tests fix when two bound or free callables compare equal.
 * The startup tests share gLog, which each clears before use, and read the order of init and done
 * calls from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/Startup.h"

namespace {

using namespace ax;

// A base whose constructor would like to call a virtual; the second phase
// reaches the override.
class TBase : public TObject {
  AX_CLASS(TBase, TObject)
 public:
  std::string Seen;
  // Runs only after the most derived constructor has finished, so Kind() dispatches to TDerived
  // and Seen becomes "derived" in the creation test.
  void AfterConstruction() override { Seen = Kind(); }
  virtual std::string Kind() const { return "base"; }
};
class TDerived : public TBase {
  AX_CLASS(TDerived, TBase)
 public:
  std::string Kind() const override { return "derived"; }
};

TEST(ObjectModel, ClassNamesAndChain) {
  TDerived D;
  EXPECT_EQ(D.ClassName(), "TDerived");
  EXPECT_TRUE(D.Is<TBase>());
  EXPECT_TRUE(D.Is<TObject>());
  // Is only looks up the chain from the object's own class, so a plain TBase is not a TDerived.
  EXPECT_FALSE(TBase().Is<TDerived>());
  EXPECT_TRUE(D.ClassType()->IsClassByName("TBase"));
  // Lookup by name is case-sensitive: "tbase" does not match TBase.
  EXPECT_FALSE(D.ClassType()->IsClassByName("tbase"));
}

TEST(ObjectModel, TwoPhaseCreationReachesOverride) {
  auto P = New<TDerived>();
  EXPECT_EQ(P->Seen, "derived");
  // A class reference typed by its base still creates the derived class, and that creation also
  // runs AfterConstruction.
  auto Ref = ClassRefOf<TDerived, TBase>();
  auto Q = Ref.Create();
  EXPECT_EQ(Q->Seen, "derived");
  EXPECT_STREQ(Ref.ClassName(), "TDerived");
}

class TCounted : public TInterfacedObject {
  AX_CLASS(TCounted, TInterfacedObject)
 public:
  explicit TCounted(int* Freed) : Freed_(Freed) {}
  // Counts through the caller's pointer, so the test can see the object go even after every
  // reference to it has been dropped.
  ~TCounted() override { ++*Freed_; }
 private:
  int* Freed_;
};

TEST(ObjectModel, RefCountFreesOnLastRelease) {
  int Freed = 0;
  {
    auto A = MakeRef<TCounted>(&Freed);
    EXPECT_EQ(A->RefCount(), 1);
    Ref<TCounted> B = A;
    EXPECT_EQ(A->RefCount(), 2);
    // Copying into B raised the count to 2; resetting A drops it to 1, so nothing is freed until B
    // leaves the scope.
    A.Reset();
    EXPECT_EQ(Freed, 0);
  }
  EXPECT_EQ(Freed, 1);
}

struct THandler {
  int Calls = 0;
  void OnA(int) { ++Calls; }
  void OnB(int) { ++Calls; }
};

TEST(ObjectModel, MethodIdentity) {
  THandler H1, H2;
  TMethod<void(int)> A1(&H1, &THandler::OnA), A1b(&H1, &THandler::OnA);
  TMethod<void(int)> B1(&H1, &THandler::OnB), A2(&H2, &THandler::OnA);
  // Equal only when both the object and the member function match: the same member on H2 or
  // another member on H1 both differ.
  EXPECT_TRUE(A1 == A1b);
  EXPECT_FALSE(A1 == B1);
  EXPECT_FALSE(A1 == A2);
  A1(3);
  EXPECT_EQ(H1.Calls, 1);
  // A default-made method tests false, as empty.
  EXPECT_FALSE(TMethod<void(int)>());
}

namespace {
int gFreeCalls = 0;
void FreeOne(int) { gFreeCalls += 1; }
void FreeTwo(int) { gFreeCalls += 2; }
}  // namespace

TEST(ObjectModel, FreeCallableIdentityIsProcedureAndData) {
  using M = TMethod<void(int)>;
  int Tag = 0;
  // Free procedures: equal when the procedure and the data are.
  EXPECT_FALSE(M(&FreeOne) == M(&FreeTwo));
  EXPECT_TRUE(M(&FreeOne) == M(&FreeOne));
  // A free procedure with a data pointer is a different method from the same procedure without
  // one.
  EXPECT_FALSE(M(&FreeOne) == M(&FreeOne, &Tag));
  EXPECT_TRUE(M(&FreeOne, &Tag) == M(&FreeOne, &Tag));
  EXPECT_FALSE(M(&FreeOne, &Tag) == M(&FreeTwo, &Tag));
  // Other callables: each one made is a callable of its own; its copies are
  // the same callable.
  int Hits = 0;
  M L1([&Hits](int) { ++Hits; }), L2([&Hits](int) { Hits += 2; });
  // Two lambdas are unequal even with the same signature and captures; a copy compares equal to
  // its source.
  EXPECT_FALSE(L1 == L2);
  const M Copy = L1;
  EXPECT_TRUE(Copy == L1);
  M T1([&Hits](int) { ++Hits; }, &Tag), T2([&Hits](int) { Hits += 2; }, &Tag);
  EXPECT_FALSE(T1 == T2);
  EXPECT_FALSE(L1 == M(&FreeOne));
  // Empty methods are all the same.
  EXPECT_TRUE(M() == M());
  // An empty std::function makes an empty method, equal to a default one.
  EXPECT_TRUE(M() == M(std::function<void(int)>()));
  // Calls still reach the callable.
  const M Two(&FreeTwo);
  Two(0);
  L2(0);
  // Only FreeTwo and L2 were called in this test, giving 2 and 2.
  EXPECT_EQ(gFreeCalls, 2);
  EXPECT_EQ(Hits, 2);
}

TEST(ObjectModel, CallbackListKeepsTwoFreeCallbacks) {
  // A list that skips a callback equal to one it holds (as callback
  // registrations do) keeps two different free procedures.
  std::vector<TMethod<void(int)>> List;
  for (auto F : {&FreeOne, &FreeTwo, &FreeOne}) {
    TMethod<void(int)> M(F);
    // The second FreeOne finds its equal already in the list and is skipped, leaving two entries.
    if (std::find(List.begin(), List.end(), M) == List.end()) List.push_back(M);
  }
  EXPECT_EQ(List.size(), 2u);
}

TEST(Exceptions, ClassNameAndMessage) {
  try {
    throw EVariantTypeCastError("Invalid variant type cast");
  } catch (const Exception& E) {
    EXPECT_EQ(E.ClassName(), "EVariantTypeCastError");
    EXPECT_TRUE(E.Is<EVariantError>());
    EXPECT_EQ(E.Message(), "Invalid variant type cast");
  }
}

TEST(Exceptions, CatchAllRecordsAndRethrows) {
  std::exception_ptr Err;
  std::string Msg;
  // CatchAll returns true when the callable returns and false when it throws, storing the
  // exception and its message.
  EXPECT_TRUE(CatchAll([] {}, &Err, &Msg));
  EXPECT_FALSE(CatchAll([] { throw EConvertError("bad"); }, &Err, &Msg));
  EXPECT_EQ(Msg, "bad");
  EXPECT_THROW(std::rethrow_exception(Err), EConvertError);
  EXPECT_FALSE(CatchAll([] { throw 42; }, &Err, &Msg));
  // A thrown value that is no exception class still gets a message: "Unknown error".
  EXPECT_EQ(Msg, "Unknown error");
}

std::vector<std::string> gLog;
void InitA() { gLog.push_back("+A"); }
void DoneA() { gLog.push_back("-A"); }
void InitB() { gLog.push_back("+B"); }
void DoneB() { gLog.push_back("-B"); }
void InitFail() { throw std::runtime_error("no"); }

TEST(Startup, OrderNestingAndReverseShutdown) {
  static const TUnitInit Units[] = {{"A", InitA, DoneA}, {"B", InitB, DoneB}};
  TUnitGroup G(Units, 2);
  gLog.clear();
  G.Start();
  // Start nests: the second call runs no init again, and the first Stop below only lowers the
  // count.
  G.Start();
  G.Stop();
  EXPECT_EQ(gLog, (std::vector<std::string>{"+A", "+B"}));
  // The last Stop runs the done procedures in reverse order, B before A.
  G.Stop();
  EXPECT_EQ(gLog, (std::vector<std::string>{"+A", "+B", "-B", "-A"}));
}

TEST(Startup, FailedInitUndoesStartedUnits) {
  static const TUnitInit Units[] = {{"A", InitA, DoneA}, {"F", InitFail, nullptr}};
  TUnitGroup G(Units, 2);
  gLog.clear();
  // F's init throws after A has started, so A's done runs before the exception leaves Start and
  // the count goes back to 0.
  EXPECT_THROW(G.Start(), std::runtime_error);
  EXPECT_EQ(gLog, (std::vector<std::string>{"+A", "-A"}));
  EXPECT_EQ(G.StartCount(), 0);
}

}  // namespace
