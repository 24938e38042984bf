#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/keys/ScStorage.h"

using namespace ax;
using testtools::MessageOf;

namespace {

// An item kind of the tests: its data is one text.
class TScWidget : public TScStorageItem {
  AX_CLASS(TScWidget, TScStorageItem)
 public:
  const std::string& Data() {
    CheckReady();
    return FData;
  }
  void SetData(const std::string& Value) {
    FData = Value;
    MarkReady();
    SaveToStorage();
  }
  bool IsEqual(const TScStorageItem* Item) const override {
    auto* W = dynamic_cast<const TScWidget*>(Item);
    return W && W->FData == FData;
  }
  // What a storage reader does.
  void LoadFrom(const std::string& Value) {
    SetLoading(true);
    SetData(Value);
    SetLoading(false);
  }

 protected:
  void AssignData(const TScStorageItem* Source) override {
    CheckAssignSource(Source);
    FData = static_cast<const TScWidget*>(Source)->FData;
    MarkReady();
  }
  void FreeData() override { FData.clear(); }
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override { return New<TScWidget>(); }

 private:
  std::string FData;
};

class TScGadget : public TScWidget {
  AX_CLASS(TScGadget, TScWidget)
};

class TScOther : public TScStorageItem {
  AX_CLASS(TScOther, TScStorageItem)
 protected:
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override { return New<TScOther>(); }
};

class TScWidgetList : public TScTypedStorageList<TScWidget> {
 public:
  using TScTypedStorageList::TScTypedStorageList;
  std::string GetItemKind() const override { return "wdg"; }
};

// A storage that keeps the data by name and records every primitive.
class TRecordingStorage : public TScStorage {
 public:
  std::map<std::string, std::string> Stored;
  std::vector<std::string> Log;

 protected:
  void InternalLoad(TScStorageItem* Item) override {
    Log.push_back("load " + Item->Name());
    auto It = Stored.find(Item->Name());
    if (It == Stored.end()) throw EScError(seObjectNotFound);
    static_cast<TScWidget*>(Item)->LoadFrom(It->second);
  }
  void InternalSave(TScStorageItem* Item) override {
    Log.push_back("save " + Item->Name());
    Stored[Item->Name()] = static_cast<TScWidget*>(Item)->Data();
  }
  void InternalDelete(TScStorageItem* Item) override {
    Log.push_back("delete " + Item->Name());
    Stored.erase(Item->Name());
  }
  void InternalRename(TScStorageItem* Item, const std::string& NewName, bool) override {
    Log.push_back("rename " + Item->Name() + " " + NewName);
    auto It = Stored.find(Item->Name());
    if (It != Stored.end()) {
      Stored[NewName] = It->second;
      Stored.erase(It);
    }
  }
  void InternalGetNames(const TClass*, TStrings* Names) override {
    for (auto& [N, D] : Stored) Names->Add(N);
  }
  void InternalDeleteStorage() override { Stored.clear(); }
};

std::unique_ptr<TScWidget> Widget(const std::string& Name, const std::string& Data) {
  auto W = New<TScWidget>();
  W->SetName(Name);
  W->SetData(Data);
  return W;
}

TEST(StorageList, FreshItemIsListedUnderTheEmptyNameUntilNamed) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  TScStorageItem* Item = L.CreateItem();
  EXPECT_EQ(L.GetCount(), 1);
  EXPECT_EQ(L.IndexOfItem(Item), 0);
  Item->SetName("first");
  EXPECT_EQ(L.FindItem("FIRST"), Item);
  EXPECT_TRUE(S.Log.empty());  // not ready: nothing to store yet
  static_cast<TScWidget*>(Item)->SetData("x");
  EXPECT_EQ(S.Stored["first"], "x");
}

TEST(StorageList, NamesIgnoreLetterCase) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  auto W = Widget("abc", "1");
  TScWidget* P = L.Add(W);
  EXPECT_EQ(L.FindItem("ABC"), P);
  EXPECT_EQ(MessageOf<EScError>([&] { P->SetName("ABC"); }), "Object name is duplicated");
  EXPECT_EQ(P->Name(), "abc");
  auto Dup = Widget("aBc", "2");
  EXPECT_EQ(MessageOf<EScError>([&] { L.Add(Dup); }), "Object name is duplicated");
  ASSERT_TRUE(Dup);  // the caller keeps an item that was not added
  P->SetName("xyz");
  EXPECT_EQ(S.Stored.count("abc"), 0u);
  EXPECT_EQ(S.Stored["xyz"], "1");
}

TEST(StorageList, AddRefusals) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  auto Unnamed = New<TScWidget>();
  Unnamed->SetData("x");
  EXPECT_EQ(MessageOf<EScError>([&] { L.Add(Unnamed); }), "Object name missing");
  auto NotReady = New<TScWidget>();
  NotReady->SetName("n");
  EXPECT_EQ(MessageOf<EScError>([&] { L.Add(NotReady); }), "Storage is no set");
  std::unique_ptr<TScStorageItem> Other = New<TScOther>();
  Other->SetName("o");
  EXPECT_EQ(MessageOf<EScError>([&] { L.Add(Other); }),
            "Invalid object class: TScWidget expected instead of TScOther");
  EXPECT_EQ(L.GetCount(), 0);
  EXPECT_TRUE(S.Stored.empty());
  // A derived class is welcome.
  std::unique_ptr<TScWidget> G = New<TScGadget>();
  G->SetName("g");
  G->SetData("gadget");
  L.Add(G);
  EXPECT_EQ(L.GetCount(), 1);
}

TEST(StorageList, ItemByNameNamesTheKind) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  try {
    L.ItemByName("backup");
    FAIL();
  } catch (const EScError& E) {
    EXPECT_STREQ(E.what(), "Widget \"backup\" not found");
    EXPECT_EQ(E.ErrorCode, seObjectNotFound);
  }
}

TEST(StorageList, LoadsOnFirstAccessOnly) {
  TRecordingStorage S;
  S.Stored = {{"a", "alpha"}, {"b", "beta"}};
  TScWidgetList L(&S);
  L.Refresh();
  EXPECT_EQ(L.GetCount(), 2);
  EXPECT_TRUE(S.Log.empty());
  auto* B = static_cast<TScWidget*>(L.ItemByName("B"));
  EXPECT_EQ(B->Data(), "beta");
  EXPECT_EQ(L.GetItem(1), B);
  EXPECT_EQ(S.Log, std::vector<std::string>{"load b"});
  // Dropping the data and asking again reloads it.
  B->SetReady(false);
  EXPECT_EQ(B->Data(), "beta");
  EXPECT_EQ(S.Log.size(), 2u);
}

TEST(StorageList, DetachedItemLeavesItsNameListed) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  auto W = Widget("w", "data");
  TScWidget* P = L.Add(W);
  std::unique_ptr<TScStorageItem> Own = P->SetStorageList(nullptr);
  ASSERT_EQ(Own.get(), P);
  EXPECT_EQ(P->StorageList(), nullptr);
  EXPECT_EQ(L.GetCount(), 1);
  TScStorageItem* Fresh = L.GetItem(0);
  EXPECT_NE(Fresh, P);
  EXPECT_EQ(static_cast<TScWidget*>(Fresh)->Data(), "data");
  // A detached item not ready cannot reload without a list.
  EXPECT_EQ(MessageOf<EScError>([&] {
              Own->SetReady(false);
              Own->CheckReady();
            }),
            "Storage is no set");
}

TEST(StorageList, RemoveHandsBackAndClearFrees) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  auto A = Widget("a", "1");
  auto B = Widget("b", "2");
  TScWidget* PA = L.Add(A);
  L.Add(B);
  std::unique_ptr<TScStorageItem> Back = L.Remove(PA);
  ASSERT_EQ(Back.get(), PA);
  EXPECT_EQ(PA->StorageList(), nullptr);
  EXPECT_EQ(S.Stored.count("a"), 0u);
  EXPECT_EQ(static_cast<TScWidget*>(Back.get())->Data(), "1");
  EXPECT_EQ(L.Remove(PA), nullptr);
  L.Clear();
  EXPECT_EQ(L.GetCount(), 0);
  EXPECT_TRUE(S.Stored.empty());
}

TEST(StorageList, MovingAnItemLeavesACloneBehind) {
  TRecordingStorage S1, S2;
  TScWidgetList L1(&S1), L2(&S2);
  auto W = Widget("w", "moved");
  TScWidget* P = L1.Add(W);
  EXPECT_EQ(P->SetStorageList(&L2), nullptr);
  EXPECT_EQ(P->StorageList(), &L2);
  EXPECT_EQ(L2.FindItem("w"), P);
  EXPECT_EQ(S2.Stored["w"], "moved");
  TScStorageItem* Copy = L1.FindItem("w");
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(Copy, P);
  EXPECT_TRUE(Copy->IsEqual(P));
  EXPECT_EQ(S1.Stored["w"], "moved");  // nothing deleted in the old storage
  EXPECT_TRUE(L1.Contains(P));
}

TEST(StorageList, SetItemAssignsAndSaves) {
  TRecordingStorage S;
  TScWidgetList L(&S);
  auto W = Widget("w", "old");
  L.Add(W);
  auto Src = Widget("src", "new");
  L.SetItem(0, Src.get());
  EXPECT_EQ(S.Stored["w"], "new");
  TScOther Other;
  EXPECT_EQ(MessageOf<EScError>([&] { L.SetItem(0, &Other); }),
            "Invalid object class: TScWidget expected instead of TScOther");
}

TEST(StorageList, ReadOnlyStorageIsBrowsedButNotChanged) {
  TRecordingStorage S;
  S.Stored = {{"a", "alpha"}};
  TScWidgetList L(&S);
  L.Refresh();
  S.SetReadOnly(true);
  auto* A = static_cast<TScWidget*>(L.GetItem(0));
  EXPECT_EQ(A->Data(), "alpha");
  auto W = Widget("b", "beta");
  EXPECT_EQ(MessageOf<EScError>([&] { L.Add(W); }), "Cannot change read-only storage");
  EXPECT_EQ(MessageOf<EScError>([&] { A->SetData("changed"); }), "Cannot change read-only storage");
  EXPECT_EQ(MessageOf<EScError>([&] { L.Remove(A); }), "Cannot change read-only storage");
  EXPECT_EQ(S.Stored.size(), 1u);
}

// Lists and their items are locked in one order, the list before its
// items, whatever runs at once on two threads: an item detached from its
// list while another thread assigns to it through the list, and items moved
// between two lists in both directions. None waits on the other for good.
// (The fault was a detach that locked the item before its list, against
// every list operation that locks an item under its list, and a move that
// locked the old list under the new one's, against a move the other way:
// two threads could each hold what the other waits for. Under
// ThreadSanitizer the order is checked whether or not the threads meet.)
TEST(StorageList, AddDetachAndMovesTakeListsBeforeItems) {
  const testtools::Watchdog Guard(120);
  struct TCase {
    const char* Name;
    bool Moves;  // moves both ways, else assignments against detaches
  };
  for (const TCase& C : {TCase{"assign and detach", false}, TCase{"moves both ways", true}}) {
    SCOPED_TRACE(C.Name);
    TRecordingStorage S1, S2;
    TScWidgetList L1(&S1), L2(&S2);
    L1.Add(Widget("a", "1"));
    L2.Add(Widget("b", "2"));
    const auto Src = Widget("src", "new");
    std::atomic<int> Failed{0};
    const auto Run = [&](TScWidgetList& From, TScWidgetList& To) {
      for (int I = 0; I < 300; ++I) {
        try {
          if (C.Moves) {
            To.Add(From.GetItem(0), false);
          } else if (&From == &L1) {
            From.SetItem(0, Src.get());
          } else {
            std::unique_ptr<TScStorageItem> Own = To.GetItem(0)->SetStorageList(nullptr);
          }
        } catch (const Exception&) {
          ++Failed;
        }
      }
    };
    std::thread Other([&] { Run(L2, L1); });
    Run(L1, L2);
    Other.join();
    EXPECT_EQ(Failed, 0);
    if (C.Moves) {
      // Each move leaves a clone behind: every list holds its first item and
      // the 300 moved to it.
      EXPECT_EQ(L1.GetCount(), 301);
      EXPECT_EQ(L2.GetCount(), 301);
    }
  }
}

TEST(StorageItem, WriteLines) {
  TBytes Data(130);
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = uint8_t('A' + i % 26);
  auto Text = [&](int32_t Len, bool Cont, const TBytes& D) {
    TScWidget W;
    TMemoryStream M;
    W.WriteLines(&M, D, Len, Cont);
    return std::string(static_cast<const char*>(M.Memory()), size_t(M.Size()));
  };
  std::string S(Data.begin(), Data.end());
  EXPECT_EQ(Text(64, false, Data), S.substr(0, 64) + "\n" + S.substr(64, 64) + "\n" + S.substr(128) + "\n");
  EXPECT_EQ(Text(64, true, Data),
            S.substr(0, 63) + "\\\n" + S.substr(63, 63) + "\\\n" + S.substr(126) + "\n");
  EXPECT_EQ(Text(64, false, TBytes()), "");
  EXPECT_EQ(Text(65, false, Data), S.substr(0, 65) + "\n" + S.substr(65) + "\n");
  // Data of more than one buffer (65,536 bytes) comes out whole.
  TBytes Big(200000, 'x');
  std::string Out = Text(76, false, Big);
  EXPECT_EQ(Out.size(), Big.size() + (Big.size() + 75) / 76);
  EXPECT_EQ(Out.substr(76, 1), "\n");
  EXPECT_EQ(MessageOf<EScError>([&] { Text(1, true, Data); }), "Invalid input arguments");
  EXPECT_EQ(MessageOf<EScError>([&] { Text(0, false, Data); }), "Invalid input arguments");
}

TEST(StorageItem, ExtractPEMBody) {
  std::string Body;
  int32_t End = -1;
  const std::string Text =
      "junk\n-----BEGIN CERTIFICATE-----\r\n  TUlJ\nQUJD \n-----END CERTIFICATE-----\nrest";
  TScStorageItem::ExtractPEMBody(Body, Text, "CERTIFICATE", End);
  EXPECT_EQ(Body, "TUlJ\nQUJD");
  EXPECT_EQ(Text.substr(size_t(End) - 1), "\nrest");
  TScStorageItem::ExtractPEMBody(Body, Text, "X509 CRL", End);
  EXPECT_EQ(Body, "");
  EXPECT_EQ(End, 0);
  EXPECT_EQ(MessageOf<EScError>([&] {
              TScStorageItem::ExtractPEMBody(Body, "-----BEGIN X-----\nAAAA\n-----END Y-----", "X",
                                             End);
            }),
            "Unexpected end of storage item content");
}

}  // namespace
