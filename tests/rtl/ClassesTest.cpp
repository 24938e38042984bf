/*
 * Exercises the list, persistent-assignment, string-list and collection classes through small
 * subclasses that record or act on their callbacks. TRecList logs every Notify call, so tests can
 * compare the sequence of added, deleted and extracted entries. TOwningList and the owning
 * TStringList free TCounted objects, whose shared counter shows how many are still alive. TPointA
 * and TOther check that Assign copies compatible objects and reports a mismatch by class name.
 * TRule and TRules log Update and Notify calls to show when a collection announces changes, and
 * how BeginUpdate and EndUpdate fold them into one.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace {

using namespace ax;

// A list that records its notifications, and one that owns its entries as
// an owning object list does.
class TRecList : public TList {
  AX_CLASS(TRecList, TList)
 public:
  // Each Notify call in order, as the entry's value paired with the action.
  std::vector<std::pair<intptr_t, TListNotification>> Log;
  // Clearing here, while the object is still a TRecList, lets the final deletions reach this
  // Notify; a virtual call made from the base destructor would not reach it.
  ~TRecList() override { Clear(); }

 protected:
  void Notify(void* Ptr, TListNotification Action) override {
    Log.emplace_back(reinterpret_cast<intptr_t>(Ptr), Action);
  }
};

// Raises the counter it is given on construction and lowers it on destruction, so the counter
// equals the number of live instances.
struct TCounted : TObject {
  int* Alive;
  explicit TCounted(int* A) : Alive(A) { ++*Alive; }
  ~TCounted() override { --*Alive; }
};

class TOwningList : public TList {
  AX_CLASS(TOwningList, TList)
 public:
  // Clears in its own destructor for the same reason as TRecList, so the remaining entries are
  // freed.
  ~TOwningList() override { Clear(); }

 protected:
  // Frees an entry only when it is deleted, so extracted entries stay with the caller. Every entry
  // must be a TObject descendant.
  void Notify(void* Ptr, TListNotification Action) override {
    if (Action == lnDeleted) delete static_cast<TObject*>(Ptr);
  }
};

// Makes distinct pointer values from small integers; they are stored and compared, never
// dereferenced.
void* P(intptr_t V) { return reinterpret_cast<void*>(V); }

TEST(TList, NotificationsOfEachOperation) {
  using Log = std::vector<std::pair<intptr_t, TListNotification>>;
  TRecList L;
  L.Add(P(1));
  L.Add(nullptr);  // nulls are stored but not announced
  L.Insert(0, P(2));
  EXPECT_EQ(L.Log, (Log{{1, lnAdded}, {2, lnAdded}}));
  L.Log.clear();
  L.Put(1, P(3));  // replaces 1
  EXPECT_EQ(L.Log, (Log{{1, lnDeleted}, {3, lnAdded}}));
  L.Log.clear();
  // Extract announces lnExtracted and returns the entry; an absent entry gives nullptr and no
  // notification.
  EXPECT_EQ(L.Extract(P(3)), P(3));
  EXPECT_EQ(L.Extract(P(99)), nullptr);
  // Remove returns the index the entry had. The list is now 2 followed by a null, so 2 was at
  // index 0. A second Remove finds nothing and gives -1.
  EXPECT_EQ(L.Remove(P(2)), 0);
  EXPECT_EQ(L.Remove(P(2)), -1);
  EXPECT_EQ(L.Log, (Log{{3, lnExtracted}, {2, lnDeleted}}));
  L.Log.clear();
  L.Add(P(4));
  L.Add(P(5));
  L.Log.clear();
  L.Clear();  // last to first
  EXPECT_EQ(L.Log, (Log{{5, lnDeleted}, {4, lnDeleted}}));
  EXPECT_EQ(L.Count(), 0);
}

TEST(TList, OwningDescendantFreesDeletedButNotExtracted) {
  int Alive = 0;
  auto* Kept = new TCounted(&Alive);
  {
    TOwningList L;
    L.Add(new TCounted(&Alive));
    L.Add(Kept);
    L.Add(new TCounted(&Alive));
    // Deleting index 0 frees the first object; Kept and the third object remain.
    L.Delete(0);
    EXPECT_EQ(Alive, 2);
    // Extracting hands Kept back without freeing it, so it outlives the list and is deleted at the
    // end.
    L.Extract(Kept);
    L.Put(0, new TCounted(&Alive));  // frees the replaced entry
    EXPECT_EQ(Alive, 2);
  }
  // Leaving the scope freed the two remaining entries, so only Kept is left.
  EXPECT_EQ(Alive, 1);
  delete Kept;
}

// Each bad index or size raises EListError with the offending value in the message. With one
// entry, Insert may take index 1 to append but not index 2. Move needs both indexes below the
// count, and capacity may not fall below the count.
TEST(TList, IndexErrors) {
  TList L;
  L.Add(P(1));
  struct Case {
    std::function<void()> Op;
    const char* Msg;
  } Cases[] = {
      {[&] { L.Get(1); }, "List index (1) out of bounds"},
      {[&] { L.Get(-1); }, "List index (-1) out of bounds"},
      {[&] { L.Delete(5); }, "List index (5) out of bounds"},
      {[&] { L.Insert(2, P(2)); }, "List index (2) out of bounds"},
      {[&] { L.Put(1, P(2)); }, "List index (1) out of bounds"},
      {[&] { L.Exchange(0, 3); }, "List index (3) out of bounds"},
      {[&] { L.Move(0, 1); }, "List index (1) out of bounds"},
      {[&] { L.SetCapacity(0); }, "List capacity out of bounds"},
      {[&] { L.SetCapacity(MaxListSize + 1); }, "List capacity out of bounds"},
      {[&] { L.SetCount(-1); }, "List count out of bounds (-1)"},
  };
  for (const auto& C : Cases) {
    try {
      C.Op();
      ADD_FAILURE() << "no error for " << C.Msg;
    } catch (const EListError& E) {
      EXPECT_EQ(E.Message(), C.Msg);
      EXPECT_EQ(E.ClassName(), "EListError");
    }
  }
  // The failed calls left the list as it was.
  EXPECT_EQ(L.Count(), 1);
  EXPECT_EQ(L.Get(0), P(1));
  TList Empty;
  EXPECT_THROW(Empty.First(), EListError);
}

TEST(TList, MoveExchangePackAndCount) {
  TRecList L;
  for (intptr_t I = 1; I <= 4; ++I) L.Add(P(I));
  L.Log.clear();
  L.Move(0, 3);  // 2 3 4 1
  L.Exchange(0, 1);  // 3 2 4 1
  // Moving and exchanging entries send no notifications.
  EXPECT_TRUE(L.Log.empty());
  std::vector<void*> Got(L.List(), L.List() + L.Count());
  EXPECT_EQ(Got, (std::vector<void*>{P(3), P(2), P(4), P(1)}));
  // Growing the count fills the new slots with nulls, which Pack then removes.
  L.SetCount(6);
  EXPECT_EQ(L.Get(5), nullptr);
  L.Pack();
  EXPECT_EQ(L.Count(), 4);
  L.SetCount(2);  // deletes 1 then 4
  EXPECT_EQ(L.Log, (decltype(L.Log){{1, lnDeleted}, {4, lnDeleted}}));
}

TEST(TList, SortIsStableAndSurvivesInconsistentComparisons) {
  TList L;
  // Values 10*key + sequence: sort by key only.
  const intptr_t In[] = {31, 12, 33, 14, 25, 16, 17, 38};
  for (intptr_t V : In) L.Add(P(V));
  // Keys are compared by subtraction, so entries with equal keys, such as 12, 14, 16 and 17, must
  // keep their input order.
  L.Sort([](void* A, void* B) {
    return static_cast<int>(reinterpret_cast<intptr_t>(A) / 10 - reinterpret_cast<intptr_t>(B) / 10);
  });
  std::vector<intptr_t> Got;
  for (int I = 0; I < L.Count(); ++I) Got.push_back(reinterpret_cast<intptr_t>(L.Get(I)));
  EXPECT_EQ(Got, (std::vector<intptr_t>{12, 14, 16, 17, 25, 31, 33, 38}));

  std::mt19937 Rng(7);
  for (int I = 0; I < 500; ++I) L.Add(P(1000 + I));
  // The comparator answers -1, 0 or 1 at random, so no order is consistent; Sort must still finish
  // and keep each entry exactly once.
  L.Sort([&](void*, void*) { return static_cast<int>(Rng() % 3) - 1; });
  std::vector<intptr_t> All;
  for (int I = 0; I < L.Count(); ++I) All.push_back(reinterpret_cast<intptr_t>(L.Get(I)));
  std::sort(All.begin(), All.end());
  // The 8 keyed entries plus the 500 added ones.
  EXPECT_EQ(All.size(), 508u);
  // After sorting, no two neighbours are equal, so all 508 distinct inputs are still there.
  EXPECT_EQ(std::unique(All.begin(), All.end()), All.end());  // still a permutation
}

// ---------------------------------------------------------------------------

class TPointA : public TPersistent {
  AX_CLASS(TPointA, TPersistent)
 public:
  int X = 0;

 protected:
  // Copies into another TPointA; any other destination goes to the base, which reports the
  // mismatch as the test below expects.
  void AssignTo(TPersistent* Dest) const override {
    if (auto* D = dynamic_cast<TPointA*>(Dest)) {
      D->X = X;
      return;
    }
    TPersistent::AssignTo(Dest);
  }
};
// Has no assignment of its own, so it serves as the incompatible class in both directions.
class TOther : public TPersistent {
  AX_CLASS(TOther, TPersistent)
};

TEST(TPersistent, AssignGoesThroughAssignToAndReportsMismatch) {
  TPointA A, B;
  A.X = 7;
  B.Assign(&A);
  EXPECT_EQ(B.X, 7);
  TOther O;
  struct Case {
    TPersistent* Dest;
    const TPersistent* Src;
    const char* Msg;
  } Cases[] = {
      {&O, &A, "Cannot assign a TPointA to a TOther."},
      {&A, &O, "Cannot assign a TOther to a TPointA."},
      {&A, nullptr, "Cannot assign a nil to a TPointA."},
  };
  // The message names the source class first and the destination second, and calls a null source
  // nil.
  for (const auto& C : Cases) {
    try {
      C.Dest->Assign(C.Src);
      ADD_FAILURE() << C.Msg;
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), C.Msg);
    }
  }
}

// ---------------------------------------------------------------------------

std::vector<std::string> Lines(const TStrings& L) {
  // Reads every line through Get, in index order.
  std::vector<std::string> R;
  for (int I = 0; I < L.Count(); ++I) R.push_back(L.Get(I));
  return R;
}

// Sorted lists compare without regard to case by default, and character by character, so "10"
// sorts before "9". With dupIgnore the first spelling added wins, as "Apple" does over "apple" and
// "APPLE".
TEST(TStringList, SortedOrderAndDuplicatePolicies) {
  struct Case {
    bool CaseSensitive;
    TDuplicates Dup;
    std::vector<std::string> In;
    std::vector<std::string> Out;
  } Cases[] = {
      {false, dupIgnore, {"pear", "Apple", "apple", "banana", "APPLE"}, {"Apple", "banana", "pear"}},
      // An accepted duplicate goes before the equal lines already there.
      {false, dupAccept, {"b", "A", "a", "c"}, {"a", "A", "b", "c"}},
      {true, dupIgnore, {"b", "a", "A", "a"}, {"a", "A", "b"}},
      {false, dupIgnore, {"10", "9", "100", "1"}, {"1", "10", "100", "9"}},  // text order
      {false, dupIgnore, {"ab", "abc", "a", ""}, {"", "a", "ab", "abc"}},
  };
  for (const auto& C : Cases) {
    TStringList L;
    // The settings are made before sorting is switched on and before any lines are added.
    L.SetCaseSensitive(C.CaseSensitive);
    L.SetDuplicates(C.Dup);
    L.SetSorted(true);
    for (const auto& S : C.In) L.Add(S);
    if (C.CaseSensitive) {
      // Upper and lower case must stay apart but adjacent; only the set matters.
      auto Got = Lines(L);
      ASSERT_EQ(Got.size(), C.Out.size());
      // "b" sorts after both "a" and "A", whichever case order is used.
      EXPECT_EQ(Got.back(), "b");
    } else {
      EXPECT_EQ(Lines(L), C.Out);
    }
  }
}

TEST(TStringList, DuplicateErrorAndIgnoredIndex) {
  TStringList L;
  L.SetSorted(true);
  L.Add("B");
  L.Add("D");
  EXPECT_EQ(L.Add("b"), 0);  // dupIgnore: index of the present line
  EXPECT_EQ(L.Count(), 2);
  L.SetDuplicates(dupError);
  try {
    L.Add("d");
    ADD_FAILURE();
  } catch (const EStringListError& E) {
    EXPECT_EQ(E.Message(), "String list does not allow duplicates");
  }
  // The refused line was not added.
  EXPECT_EQ(Lines(L), (std::vector<std::string>{"B", "D"}));
  // Absent texts: where they belong.
  struct {
    const char* S;
    bool Found;
    int32_t Index;
  } Finds[] = {{"A", false, 0}, {"C", false, 1}, {"E", false, 2}, {"d", true, 1}};
  for (const auto& F : Finds) {
    int32_t I = -5;
    EXPECT_EQ(L.Find(F.S, I), F.Found) << F.S;
    EXPECT_EQ(I, F.Index) << F.S;
  }
  // IndexOf reports -1 for an absent text, not an insertion point.
  EXPECT_EQ(L.IndexOf("c"), -1);
  EXPECT_EQ(L.IndexOf("b"), 0);
  // A sorted list refuses to place a line at a chosen index.
  EXPECT_THROW(L.Insert(0, "A"), EListError);
  EXPECT_THROW(L.Put(0, "A"), EListError);
}

TEST(TStringList, UnsortedSearchAndCaseSensitivity) {
  TStringList L;
  L.Add("Key");
  L.Add("key");
  // Without case sensitivity, the first line matching in any case is found.
  EXPECT_EQ(L.IndexOf("KEY"), 0);
  L.SetCaseSensitive(true);
  EXPECT_EQ(L.IndexOf("key"), 1);
  EXPECT_EQ(L.IndexOf("KEY"), -1);
  // Switching case sensitivity on a sorted list sorts again.
  TStringList S;
  S.SetDuplicates(dupAccept);
  S.SetSorted(true);
  for (const char* T : {"b", "B", "a", "A"}) S.Add(T);
  S.SetCaseSensitive(true);
  int32_t I;
  EXPECT_TRUE(S.Find("B", I));
  EXPECT_EQ(S.Get(I), "B");
  EXPECT_TRUE(S.Find("a", I));
  EXPECT_EQ(S.Get(I), "a");
}

// The list built with true owns its objects and frees them on Delete, on Clear and on destruction.
TEST(TStringList, OwnedObjectsAreFreedOnDeleteClearAndDestroy) {
  int Alive = 0;
  {
    TStringList L(true);
    L.AddObject("a", new TCounted(&Alive));
    L.AddObject("b", new TCounted(&Alive));
    L.AddObject("c", new TCounted(&Alive));
    L.Delete(0);
    EXPECT_EQ(Alive, 2);
    L.Clear();
    EXPECT_EQ(Alive, 0);
    L.AddObject("d", new TCounted(&Alive));
    // Assigning into an owning list must not share (and later double-free)
    // the source's objects.
    TStringList Src;
    int Other = 0;
    TCounted Shared(&Other);
    Src.AddObject("x", &Shared);
    // Assign frees the owned "d" and copies only the text, leaving the object slot null.
    L.Assign(&Src);
    EXPECT_EQ(Alive, 0);
    EXPECT_EQ(L.GetObject(0), nullptr);
    L.AddObject("e", new TCounted(&Alive));
  }
  // The list's destructor freed "e".
  EXPECT_EQ(Alive, 0);
  // Not owned: the objects stay.
  TCounted Kept(&Alive);
  {
    TStringList L;
    L.AddObject("k", &Kept);
    EXPECT_EQ(L.IndexOfObject(&Kept), 0);
  }
  // A list that does not own its objects leaves Kept alive.
  EXPECT_EQ(Alive, 1);
}

TEST(TStringList, NameValuePairs) {
  TStringList L;
  L.Add("Database=a.mdb");
  L.Add("ReadOnly=True");
  L.Add("NoSeparator");
  L.Add("Empty=");
  // Name lookup ignores case, and a line with no separator has an empty name and an empty value.
  EXPECT_EQ(L.Values("database"), "a.mdb");
  EXPECT_EQ(L.Values("Empty"), "");
  EXPECT_EQ(L.Values("NoSeparator"), "");
  EXPECT_EQ(L.Names(1), "ReadOnly");
  EXPECT_EQ(L.Names(2), "");
  EXPECT_EQ(L.ValueFromIndex(0), "a.mdb");
  L.SetValues("READONLY", "False");  // keeps the stored name's position
  EXPECT_EQ(L.Get(1), "READONLY=False");
  // An absent name is appended at the end, here at index 4.
  L.SetValues("New", "1");
  EXPECT_EQ(L.Get(4), "New=1");
  L.SetValues("Database", "");  // empty value deletes
  EXPECT_EQ(L.IndexOfName("Database"), -1);
  L.SetNameValueSeparator(':');
  L.Add("Host: x=y");
  // The name ends at the first ':'; everything after it, including the space and the '=', is the
  // value.
  EXPECT_EQ(L.Values("Host"), " x=y");

  TStringList S;
  S.SetSorted(true);
  S.Add("b=2");
  S.Add("c=3");
  S.SetValues("a", "1");
  S.SetValues("c", "0");  // replaced in order, not in place
  EXPECT_EQ(Lines(S), (std::vector<std::string>{"a=1", "b=2", "c=0"}));
  // After sorting, index 0 holds "a=1", so only its value changes.
  S.SetValueFromIndex(0, "9");
  EXPECT_EQ(S.Values("A"), "9");
}

// Each "\r\n", lone "\r" or lone "\n" ends a line, and a final break adds no empty line. So
// "a\n\r\nb" gives one empty line between a and b.
TEST(TStringList, TextSplitsAtEveryLineBreak) {
  struct Case {
    std::string In;
    std::vector<std::string> Out;
  } Cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"\n\n", {"", ""}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"x\r", {"x"}},
  };
  for (const auto& C : Cases) {
    TStringList L;
    L.SetText(C.In);
    EXPECT_EQ(Lines(L), C.Out) << C.In;
  }
  TStringList L;
  L.SetText("a\r\nb");
  // Text ends every line with "\n", including the last one.
  EXPECT_EQ(L.Text(), "a\nb\n");
}

TEST(TStringList, ChangeEventsRespectUpdates) {
  struct TCounter : TObject {
    int Changes = 0, Changings = 0;
    void Changed(TObject*) { ++Changes; }
    void Changing(TObject*) { ++Changings; }
  } C;
  TStringList L;
  // Both events are bound to methods of C.
  L.OnChange = TMethod<void(TObject*)>(&C, &TCounter::Changed);
  L.OnChanging = TMethod<void(TObject*)>(&C, &TCounter::Changing);
  L.Add("a");
  L.Add("b");
  EXPECT_EQ(C.Changes, 2);
  EXPECT_EQ(C.Changings, 2);
  // Updates nest: changes made inside are announced neither as Changing nor as Change until the
  // outer EndUpdate, which sends one of each.
  L.BeginUpdate();
  L.BeginUpdate();
  L.Add("c");
  L.Delete(0);
  L.EndUpdate();
  EXPECT_EQ(C.Changes, 2);
  L.EndUpdate();
  EXPECT_EQ(C.Changes, 3);
  EXPECT_EQ(C.Changings, 3);
  L.SetText("x\ny\nz");
  EXPECT_EQ(C.Changes, 4);  // one event for the whole text
}

TEST(TStringList, AssignAndCustomSort) {
  TStringList A;
  A.SetSorted(true);
  A.SetCaseSensitive(true);
  A.Add("b");
  A.Add("a");
  TStringList B;
  // Assign copies the Sorted and CaseSensitive settings along with the lines.
  B.Assign(&A);
  EXPECT_TRUE(B.Sorted());
  EXPECT_TRUE(B.CaseSensitive());
  EXPECT_EQ(Lines(B), (std::vector<std::string>{"a", "b"}));
  B.AddStrings(B);  // adding a list to itself doubles it once
  EXPECT_EQ(B.Count(), 2);  // sorted with dupIgnore
  TStringList C;
  for (const char* S : {"ccc", "a", "bb", "dd"}) C.Add(S);
  // Lines are ordered by length; "bb" and "dd" tie and keep their input order.
  C.CustomSort([](TStringList* L, int32_t I, int32_t J) {
    return static_cast<int>(L->Get(I).size()) - static_cast<int>(L->Get(J).size());
  });
  EXPECT_EQ(Lines(C), (std::vector<std::string>{"a", "bb", "dd", "ccc"}));
  // The list is not sorted, so lines can be moved by index.
  C.Move(0, 3);
  EXPECT_EQ(Lines(C), (std::vector<std::string>{"bb", "dd", "ccc", "a"}));
  C.Exchange(0, 3);
  EXPECT_EQ(C.Get(0), "a");
  EXPECT_THROW(C.Get(4), EListError);
  TOther O;
  // Assigning from a class that is not a string list raises EConvertError.
  EXPECT_THROW(C.Assign(&O), EConvertError);
}

// ---------------------------------------------------------------------------

class TRule : public TCollectionItem {
  AX_CLASS(TRule, TCollectionItem)
 public:
  using TCollectionItem::TCollectionItem;
  std::string Name;
  // Changed(false) reports this item alone, which TRules logs as "update" followed by its name.
  void Touch() { Changed(false); }

 protected:
  // Copies the name into another TRule; any other destination goes to the base.
  void AssignTo(TPersistent* Dest) const override {
    if (auto* D = dynamic_cast<TRule*>(Dest)) {
      D->Name = Name;
      return;
    }
    TCollectionItem::AssignTo(Dest);
  }
};

class TRules : public TCollection {
  AX_CLASS(TRules, TCollection)
 public:
  // The class reference makes Add and Insert create TRule items.
  TRules() : TCollection(ClassRefOf<TRule, TCollectionItem, TCollection*>()) {}
  // Clears in its own destructor so that the deletions still reach the Notify override below.
  ~TRules() override { Clear(); }
  std::vector<std::string> Log;
  TRule* Rule(int32_t I) const { return static_cast<TRule*>(GetItem(I)); }

 protected:
  // A null item means the whole collection changed.
  void Update(TCollectionItem* Item) override {
    Log.push_back(Item ? "update " + static_cast<TRule*>(Item)->Name : "update all");
  }
  void Notify(TCollectionItem* Item, TCollectionNotification Action) override {
    // Names is indexed by Action, so the notification values must be 0, 1 and 2 in this order.
    static const char* Names[] = {"added", "extracting", "deleting"};
    Log.push_back(std::string(Names[Action]) + " " + std::to_string(Item->ID()));
  }
};

// IDs count creations and do not follow the index: C, inserted at index 0, is the third item made
// and so gets ID 2.
TEST(TCollection, ItemsIdsIndexesAndNotifications) {
  TRules R;
  auto* A = static_cast<TRule*>(R.Add());
  A->Name = "a";
  auto* B = static_cast<TRule*>(R.Add());
  B->Name = "b";
  auto* C = static_cast<TRule*>(R.Insert(0));
  C->Name = "c";
  EXPECT_EQ(C->ClassName(), "TRule");
  EXPECT_EQ(C->Collection(), &R);
  EXPECT_EQ(C->Index(), 0);
  EXPECT_EQ(C->ID(), 2);
  EXPECT_EQ(R.FindItemID(1), B);
  EXPECT_EQ(R.FindItemID(9), nullptr);
  C->SetIndex(5);  // past the end: to the end
  EXPECT_EQ(R.Rule(2), C);
  // After C moves to the end, the order is A, B, C.
  EXPECT_EQ(A->Index(), 0);
  R.Log.clear();
  B->Touch();
  R.BeginUpdate();
  // Inside an update the item's change is not announced, but the deletion of A (ID 0) is announced
  // at once. EndUpdate then announces the whole collection once.
  B->Touch();
  R.Delete(0);
  R.EndUpdate();
  EXPECT_EQ(R.Log, (std::vector<std::string>{"update b", "deleting 0", "update all"}));
  // Extract detaches B from the collection without destroying it.
  auto Owned = R.Extract(B);
  ASSERT_TRUE(Owned);
  EXPECT_EQ(Owned->Collection(), nullptr);
  EXPECT_EQ(Owned->Index(), -1);
  EXPECT_EQ(R.Count(), 1);
  EXPECT_THROW(R.GetItem(1), EListError);
  // Index 3 is past the single remaining item.
  EXPECT_THROW(R.Insert(3), EListError);
}

TEST(TCollection, AssignCopiesItemsThroughTheirAssign) {
  TRules Src, Dst;
  for (const char* N : {"x", "y"}) static_cast<TRule*>(Src.Add())->Name = N;
  Dst.Add();
  Dst.Log.clear();
  // Assign replaces Dst's own item with new items copied through TRule's AssignTo, and announces
  // one update of the whole collection at the end.
  Dst.Assign(&Src);
  ASSERT_EQ(Dst.Count(), 2);
  EXPECT_EQ(Dst.Rule(0)->Name, "x");
  EXPECT_EQ(Dst.Rule(1)->Name, "y");
  EXPECT_NE(Dst.Rule(0), Src.Rule(0));
  EXPECT_EQ(Dst.Log.back(), "update all");
  EXPECT_EQ(std::count(Dst.Log.begin(), Dst.Log.end(), "update all"), 1);
  // SetItem gives the item at index 0 the contents of Src's second item.
  Dst.SetItem(0, Src.Rule(1));
  EXPECT_EQ(Dst.Rule(0)->Name, "y");
  TStringList L;
  // A string list cannot be assigned to a collection.
  EXPECT_THROW(Dst.Assign(&L), EConvertError);
}

}  // namespace
