// Persistent objects, typed owning lists, option collections, stream ranges.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rtl/Streams.h"
#include "security/base/ScCollections.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

// Live TValue count, so the tests can check that lists free their items.
int gAlive = 0;

// Clones to a new TValue with the same Value, and accepts Assign only from another TValue; any
// other source, null included, raises the assign error.
class TValue : public TScPersistent {
  AX_CLASS(TValue, TScPersistent)
 public:
  explicit TValue(int V = 0) : Value(V) { ++gAlive; }
  ~TValue() override { --gAlive; }
  std::unique_ptr<TScPersistent> Clone() const override { return std::make_unique<TValue>(Value); }
  void Assign(const TScPersistent* Source) override {
    const auto* V = dynamic_cast<const TValue*>(Source);
    if (!V) RaiseAssignError(Source);
    Value = V->Value;
  }
  int Value;
};

// Refuses every Assign and serves as the wrong class for lists and Assign.
class TOther : public TScPersistent {
  AX_CLASS(TOther, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override { return std::make_unique<TOther>(); }
  void Assign(const TScPersistent* Source) override { RaiseAssignError(Source); }
};

class TValues : public TScPersistentObjectList {
  AX_CLASS(TValues, TScPersistentObjectList)
 public:
  // Added and replaced items are checked against this class.
  const TClass* GetItemClass() const override { return TValue::StaticClass(); }
  // The cast is unchecked; this holds because the list rejects items of other classes.
  int At(int I) const { return static_cast<TValue*>(GetItem(I))->Value; }
};

TEST(ScCollections, AssignErrorNamesBothClasses) {
  TValue V;
  TOther O;
  try {
    V.Assign(&O);
    FAIL();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seAssignError);
    // The message names the source class first, then the target.
    EXPECT_EQ(E.Message(), "Cannot assign a TOther to a TValue");
  }
  try {
    V.Assign(nullptr);
    FAIL();
  } catch (const EScError& E) {
    // A null source is reported as "nil".
    EXPECT_EQ(E.Message(), "Cannot assign a nil to a TValue");
  }
}

TEST(ScCollections, TypedListChecksTheItemClass) {
  // Counts are taken relative to this baseline, so objects left alive elsewhere do not matter.
  const int Before = gAlive;
  {
    TValues L;
    L.Add(std::make_unique<TValue>(1));
    L.Add(std::make_unique<TValue>(3));
    L.Insert(1, std::make_unique<TValue>(2));
    try {
      L.Add(std::make_unique<TOther>());
      FAIL();
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seInvalidObjectClass);
      EXPECT_EQ(int(E.ErrorCode), 5);
      EXPECT_EQ(E.Message(), "Invalid object class: TValue expected instead of TOther");
    }
    // SetItem and a null Add go through the same check, and the list keeps its three items.
    EXPECT_THROW(L.SetItem(0, std::make_unique<TOther>()), EScError);
    EXPECT_THROW(L.Add(nullptr), EScError);
    ASSERT_EQ(L.Count(), 3);
    EXPECT_EQ(L.At(0), 1);
    EXPECT_EQ(L.At(1), 2);
    EXPECT_EQ(L.At(2), 3);
    EXPECT_EQ(gAlive, Before + 3);

    // Replacing, removing and deleting free the items.
    L.SetItem(0, std::make_unique<TValue>(10));
    EXPECT_EQ(L.At(0), 10);
    // SetItem frees the item it replaces, so the count does not grow.
    EXPECT_EQ(gAlive, Before + 3);
    TScPersistent* Second = L.GetItem(1);
    EXPECT_EQ(L.IndexOf(Second), 1);
    EXPECT_EQ(L.Remove(Second), 1);
    EXPECT_EQ(gAlive, Before + 2);
    TValue Stranger;
    // An object that is not in the list gives -1 and is not freed.
    EXPECT_EQ(L.Remove(&Stranger), -1);
    EXPECT_EQ(L.IndexOf(&Stranger), -1);
    L.Delete(0);
    // Stranger adds one to the count, and Delete frees the 10, so the count falls back from
    // Before+3 to Before+2.
    EXPECT_EQ(gAlive, Before + 2);  // the stranger is still alive
    EXPECT_EQ(L.At(0), 3);
  }
  // Destroying the list frees the remaining item.
  EXPECT_EQ(gAlive, Before);
}

TEST(ScCollections, AssignClonesAndIgnoresItself) {
  TValues A, B;
  A.Add(std::make_unique<TValue>(7));
  A.Add(std::make_unique<TValue>(8));
  B.Add(std::make_unique<TValue>(99));
  // Assign drops B's own item and clones A's items, so B holds new objects with equal values.
  B.Assign(&A);
  ASSERT_EQ(B.Count(), 2);
  EXPECT_EQ(B.At(0), 7);
  EXPECT_NE(B.GetItem(0), A.GetItem(0));
  // Assigning a list to itself keeps its items.
  TScPersistent* First = A.GetItem(0);
  // A list assigned to itself keeps the same item objects.
  A.Assign(&A);
  ASSERT_EQ(A.Count(), 2);
  EXPECT_EQ(A.GetItem(0), First);
  EXPECT_EQ(static_cast<TValue*>(First)->Value, 7);
  try {
    // A null source raises seInvalidInputArgs instead of the assign error.
    A.Assign(nullptr);
    FAIL();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seInvalidInputArgs);
  }
}

// Its text is its Name, and the text "bad" throws, which lets a test stop SetAsString partway.
class TNamedItem : public TScCollectionItem {
  AX_CLASS(TNamedItem, TScCollectionItem)
 public:
  using TScCollectionItem::TScCollectionItem;
  std::string GetAsString() const override { return Name; }
  void SetAsString(const std::string& Text) override {
    if (Text == "bad") throw EScError(seInvalidInputArg);
    Name = Text;
  }
  std::string Name;
};

struct TCounter {
  int Calls = 0;
  // Counts the collection's OnChanged notifications.
  void Changed(TObject*) { ++Calls; }
};

TEST(ScCollections, CollectionAsString) {
  TCounter Counter;
  // An unowned collection whose new items are TNamedItem.
  TScCollection C(nullptr, ClassRefOf<TNamedItem, TCollectionItem, TCollection*>());
  C.OnChanged = TMethod<void(TObject*)>(&Counter, &TCounter::Changed);
  EXPECT_EQ(C.GetAsString(), "");
  // Spaces, tabs and line breaks are trimmed and empty entries skipped: five pieces give three
  // items and one notification.
  C.SetAsString(" aes128 , , \tchacha20\r\n,  des ");
  ASSERT_EQ(C.Count(), 3);
  EXPECT_EQ(C.GetAsString(), "aes128,chacha20,des");
  EXPECT_EQ(Counter.Calls, 1);
  // The same text again changes nothing and reports nothing.
  C.SetAsString("aes128,chacha20,des");
  EXPECT_EQ(Counter.Calls, 1);
  // An item that refuses its text leaves the items made so far, and the
  // update still ends.
  EXPECT_THROW(C.SetAsString("one,bad,three"), EScError);
  // "one," shows the first item plus a second one left without a name after it refused "bad"; no
  // item for "three" is made.
  EXPECT_EQ(C.GetAsString(), "one,");
  // An update count of zero shows the update was ended even though an exception was thrown.
  EXPECT_EQ(C.UpdateCount(), 0);
  EXPECT_EQ(Counter.Calls, 2);
}

TEST(ScCollections, StreamInfo) {
  TMemoryStream M;
  // Assign copies the stream pointer, the position and the count.
  TScStreamInfo A(&M, 5, 10);
  TScStreamInfo B(nullptr, 0, 0);
  B.Assign(&A);
  EXPECT_EQ(B.Stream, &M);
  EXPECT_EQ(B.Position, 5);
  EXPECT_EQ(B.Count, 10);
  // AssignRecord takes its values from a plain record, a null stream included.
  B.AssignRecord(TScStreamInfoRec{nullptr, 1, 2});
  EXPECT_EQ(B.Stream, nullptr);
  EXPECT_EQ(B.Count, 2);
  EXPECT_THROW(B.Assign(nullptr), EScError);
}

}  // namespace
