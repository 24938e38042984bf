// Cached updates of the in-memory record set: statuses, old values, the
// apply walk with its suspended runs, commit, restore, cancel and revert.
#include <gtest/gtest.h>

#include <functional>

#include "RecordSetTools.h"

using namespace ax;
using ax_test::TTestMemData;

namespace {

// Fixture: records 1 to 5 of ID and S are appended before cached updates are switched on, so the
// tests start from five unmodified records and an empty cache. Each apply event appends the
// current ID to Calls and then lets Handler set the answer; without a Handler the answer stays as
// the walk passed it.
struct TCached : TTestMemData {
  TCached() : TTestMemData({{"ID", tcSInt32}, {"S", tcAnsiStrRef, 10}}) {
    Start();
    for (int32_t I = 1; I <= 5; ++I) Append({Variant(I), Variant("s" + std::to_string(I))});
    SetCachedUpdates(true);
    // The cache fills these with the new and the old image of the entry being applied; handlers
    // read them as NewCacheRecBuf and OldCacheRecBuf.
    NewBuf_ = AllocRecBuf();
    OldBuf_ = AllocRecBuf();
    SetCacheRecBuf(NewBuf_, OldBuf_);
    OnApplyRecord = TOnApplyRecord(
        [this](TUpdateRecKind K, TUpdateRecAction& A, bool Last) {
          Calls.push_back(CurrentId());
          if (Handler) Handler(K, A, Last);
        },
        this);
  }
  // Closes before freeing the buffers handed to SetCacheRecBuf, so they are still valid while the
  // record set closes.
  ~TCached() override {
    Close();
    Marshal::FreeMemory(NewBuf_);
    Marshal::FreeMemory(OldBuf_);
  }
  // Walks the item list rather than navigating, so deleted items that navigation skips are found
  // too. 255 is no status: it means no item has this ID, the mark of an item removed for good.
  TItemStatus StatusOf(int32_t Id) {
    for (PItemHeader I = FirstItem; I; I = I->Next) {
      Variant V;
      ReadFieldAsVariant(*FieldByName("ID"), ItemRecord(I), V);
      if (V.AsInteger() == Id) return I->Status;
    }
    return TItemStatus(255);
  }
  // The same walk for the stored apply result; 255 again means no such item.
  TUpdateRecAction ResultOf(int32_t Id) {
    for (PItemHeader I = FirstItem; I; I = I->Next) {
      Variant V;
      ReadFieldAsVariant(*FieldByName("ID"), ItemRecord(I), V);
      if (V.AsInteger() == Id) return I->UpdateResult;
    }
    return TUpdateRecAction(255);
  }
  // Only records that navigation shows can be reached. On a missing ID the ASSERT returns from
  // this helper alone, not from the calling test.
  void Goto(int32_t Id) {
    SetToBegin();
    for (;;) {
      GetNextRecord(nullptr);
      ASSERT_FALSE(IsEof()) << Id;
      if (CurrentId() == Id) return;
    }
  }
  int32_t CacheLength() {
    int32_t N = 0;
    for (TCacheItem* E = CacheFirst; E; E = E->Next) ++N;
    return N;
  }
  std::vector<int32_t> Calls;
  std::function<void(TUpdateRecKind, TUpdateRecAction&, bool)> Handler;
  void* NewBuf_ = nullptr;
  void* OldBuf_ = nullptr;
};

}  // namespace

// A cached delete keeps the item, marked isDeleted, but hides it from navigation and RecordCount;
// CancelUpdates undoes it and empties the cache.
TEST(CachedUpdates, DeleteHidesAndCancelBringsBack) {
  TCached D;
  D.Goto(3);
  D.DeleteRecord();
  EXPECT_EQ(D.StatusOf(3), isDeleted);
  EXPECT_EQ(D.RecordCount, 4);
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_TRUE(D.NumbersConsistent());
  EXPECT_TRUE(D.HasPendingChanges());
  D.CancelUpdates();
  EXPECT_EQ(D.StatusOf(3), isUnmodified);
  EXPECT_EQ(D.RecordCount, 5);
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(D.CacheFirst, nullptr);
}

// Record 6 is appended with cached updates on, so it counts as unapplied but not as pending.
// Deleting it drops the item itself instead of marking it, and the cache stays empty.
TEST(CachedUpdates, DeletingAnUnappliedInsertRemovesIt) {
  TCached D;
  D.Append({Variant(6), Variant(std::string("new"))});
  EXPECT_EQ(D.StatusOf(6), isAppended);
  EXPECT_FALSE(D.HasPendingChanges());  // appended records do not count
  EXPECT_TRUE(D.HasUnappliedUpdates());
  D.Goto(6);
  D.DeleteRecord();
  EXPECT_EQ(D.StatusOf(6), TItemStatus(255));  // gone
  EXPECT_EQ(D.CacheFirst, nullptr);
  EXPECT_EQ(D.RecordCount, 5);
  EXPECT_TRUE(D.NumbersConsistent());
}

// After two edits the old record still holds s2, the value from before the first edit, while S
// reads the latest; RevertRecord puts s2 back and drops the entry.
TEST(CachedUpdates, UpdateKeepsOldValuesUntilReverted) {
  TCached D;
  D.Goto(2);
  D.Edit("S", Variant(std::string("changed")));
  D.Edit("S", Variant(std::string("again")));
  EXPECT_EQ(D.GetUpdateStatus(), isUpdated);
  EXPECT_EQ(D.CacheLength(), 1);  // one entry per record
  void* Old = D.AllocRecBuf();
  D.GetOldRecord(Old);
  Variant V;
  D.ReadFieldAsVariant(*D.FieldByName("S"), Old, V);
  EXPECT_EQ(V.AsString(), "s2");
  Marshal::FreeMemory(Old);
  EXPECT_EQ(D.Value("S").AsString(), "again");
  D.RevertRecord();
  EXPECT_EQ(D.GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(D.Value("S").AsString(), "s2");
  EXPECT_EQ(D.CacheFirst, nullptr);

  // Deleting an updated record restores its old values first.
  D.Goto(4);
  D.Edit("S", Variant(std::string("x")));
  D.DeleteRecord();
  EXPECT_EQ(D.StatusOf(4), isDeleted);
  D.CancelUpdates();
  D.Goto(4);
  EXPECT_EQ(D.Value("S").AsString(), "s4");
}

// Each case gives the handler's answers in call order, the IDs the apply event must see, and the
// result stored on records 1 to 4 after the walk.
TEST(CachedUpdates, ApplyWalkWithSuspendedRuns) {
  struct {
    std::vector<TUpdateRecAction> Answers;  // in call order
    std::vector<int32_t> Calls;
    std::vector<TUpdateRecAction> Results;  // of records 1 to 4
  } Cases[] = {
      // Three suspended, the fourth applied: the run takes the answer.
      {{urSuspended, urSuspended, urSuspended, urApplied},
       {1, 2, 3, 4},
       {urApplied, urApplied, urApplied, urApplied}},
      // The fourth asks for a retry: all four get it and the walk goes on
      // at the first of the run, the run still open; the next answer is
      // stored for that record alone.
      {{urSuspended, urSuspended, urSuspended, urRetry, urApplied, urFail, urAbort, urApplied},
       {1, 2, 3, 4, 1, 2, 3, 4},
       {urApplied, urFail, urAbort, urApplied}},
      // Failures do not stop the walk.
      {{urFail, urAbort, urSkip, urApplied}, {1, 2, 3, 4}, {urFail, urAbort, urSkip, urApplied}},
  };
  // Records 1 to 4 are edited, so every event is an update and record 5 has no entry.
  for (const auto& C : Cases) {
    TCached D;
    for (int32_t Id = 1; Id <= 4; ++Id) {
      D.Goto(Id);
      D.Edit("S", Variant("u" + std::to_string(Id)));
    }
    // K steps through the answers; a call past the end of the list gets urFail instead of reading
    // beyond it.
    size_t K = 0;
    D.Handler = [&](TUpdateRecKind Kind, TUpdateRecAction& A, bool) {
      EXPECT_EQ(Kind, ukUpdate);
      A = K < C.Answers.size() ? C.Answers[K++] : urFail;
    };
    D.ApplyCachedUpdates(AllUpdateKinds);
    EXPECT_EQ(D.Calls, C.Calls);
    for (int32_t Id = 1; Id <= 4; ++Id) EXPECT_EQ(D.ResultOf(Id), C.Results[size_t(Id - 1)]) << Id;
    EXPECT_FALSE(D.Applying);
  }
}

// One entry of each kind: update 1, delete 2, insert 7, update 3. Each line of Seen holds the kind
// number (0 update, 1 insert, 2 delete), S in the new and in the old buffer, and a ! where Last is
// set.
TEST(CachedUpdates, ApplyKindsLastItemAndBuffers) {
  TCached D;
  D.Goto(1);
  D.Edit("S", Variant(std::string("u1")));
  D.Goto(2);
  D.DeleteRecord();
  D.Append({Variant(7), Variant(std::string("n7"))});
  D.Goto(3);
  D.Edit("S", Variant(std::string("u3")));
  std::vector<std::string> Seen;
  D.Handler = [&](TUpdateRecKind K, TUpdateRecAction& A, bool Last) {
    Variant N, O;
    D.ReadFieldAsVariant(*D.FieldByName("S"), D.NewCacheRecBuf, N);
    D.ReadFieldAsVariant(*D.FieldByName("S"), D.OldCacheRecBuf, O);
    Seen.push_back(std::to_string(int(K)) + ":" + N.AsString() + "/" + O.AsString() +
                   (Last ? "!" : ""));
    A = urApplied;
  };
  // Only updates are asked for: 1 and 3 in list order, each with its edited value as new and its
  // loaded value as old, and Last set on the second.
  D.ApplyCachedUpdates(UpdateKindBit(ukUpdate));
  EXPECT_EQ(Seen, (std::vector<std::string>{"0:u1/s1", "0:u3/s3!"}));
  EXPECT_EQ(D.ResultOf(7), urNone);  // not asked for: not tried
  Seen.clear();
  // The updates applied above are not offered again; the delete and the insert each show the same
  // S in both buffers.
  D.ApplyCachedUpdates(AllUpdateKinds);
  EXPECT_EQ(Seen, (std::vector<std::string>{"2:s2/s2!", "1:n7/n7!"}));
  // Commit removes the deleted item for good and turns the applied entries into unmodified
  // records.
  D.CommitUpdates();
  EXPECT_EQ(D.CacheFirst, nullptr);
  EXPECT_EQ(D.StatusOf(2), TItemStatus(255));  // deleted for good
  EXPECT_EQ(D.StatusOf(1), isUnmodified);
  EXPECT_EQ(D.StatusOf(7), isUnmodified);
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{1, 3, 4, 5, 7}));
}

// CommitUpdates with nothing applied yet runs the apply walk itself, and the handler fails only
// record 2. The failed entry stays in the cache, still isUpdated with urFail, while 1 and 3 are
// committed.
TEST(CachedUpdates, CommitAfterPartlyFailedApplyKeepsFailures) {
  TCached D;
  for (int32_t Id : {1, 2, 3}) {
    D.Goto(Id);
    D.Edit("S", Variant(std::string("u")));
  }
  D.Handler = [&](TUpdateRecKind, TUpdateRecAction& A, bool) {
    A = D.CurrentId() == 2 ? urFail : urApplied;
  };
  D.CommitUpdates();
  EXPECT_EQ(D.CacheLength(), 1);
  EXPECT_EQ(D.StatusOf(2), isUpdated);
  EXPECT_EQ(D.ResultOf(2), urFail);
  EXPECT_EQ(D.StatusOf(1), isUnmodified);
  // Restoring makes the failed entry pending again.
  D.RestoreUpdates();
  EXPECT_EQ(D.ResultOf(2), urNone);
  EXPECT_TRUE(D.HasPendingChanges());
}

// RestoreUpdates undoes an apply that was not committed: the old record goes back from u5 to s5,
// the result is cleared, and a cancel then gives s5.
TEST(CachedUpdates, RestoreUpdatesBringsBackTheOldValues) {
  TCached D;
  D.Goto(5);
  D.Edit("S", Variant(std::string("u5")));
  D.Handler = [](TUpdateRecKind, TUpdateRecAction& A, bool) { A = urApplied; };
  D.ApplyCachedUpdates(AllUpdateKinds);
  void* Old = D.AllocRecBuf();
  D.Goto(5);
  D.GetOldRecord(Old);  // the rollback record now holds the applied values
  Variant V;
  D.ReadFieldAsVariant(*D.FieldByName("S"), Old, V);
  EXPECT_EQ(V.AsString(), "u5");
  D.RestoreUpdates();  // the apply failed later on: back to pending
  D.GetOldRecord(Old);
  D.ReadFieldAsVariant(*D.FieldByName("S"), Old, V);
  EXPECT_EQ(V.AsString(), "s5");
  Marshal::FreeMemory(Old);
  EXPECT_EQ(D.ResultOf(5), urNone);
  D.CancelUpdates();
  D.Goto(5);
  EXPECT_EQ(D.Value("S").AsString(), "s5");
}

TEST(CachedUpdates, ApplyEventThatRevertsOrClosesOrRaises) {
  {
    TCached D;
    for (int32_t Id : {1, 2, 3}) {
      D.Goto(Id);
      D.DeleteRecord();
    }
    // Reverting the record being applied drops its entry: no result, the
    // walk goes on with the next entry.
    D.Handler = [&](TUpdateRecKind, TUpdateRecAction& A, bool) {
      if (D.CurrentId() == 2) {
        D.RevertRecord();
        A = urFail;
      } else {
        A = urApplied;
      }
    };
    D.ApplyCachedUpdates(AllUpdateKinds);
    EXPECT_EQ(D.Calls, (std::vector<int32_t>{1, 2, 3}));
    // Record 2 is back to unmodified with no entry, so only the entries of 1 and 3 remain, applied
    // but not committed.
    EXPECT_EQ(D.StatusOf(2), isUnmodified);
    EXPECT_EQ(D.ResultOf(1), urApplied);
    EXPECT_EQ(D.ResultOf(3), urApplied);
    EXPECT_EQ(D.CacheLength(), 2);
  }
  {
    TCached D;
    for (int32_t Id : {1, 2, 3}) {
      D.Goto(Id);
      D.Edit("S", Variant(std::string("u")));
    }
    // Cancelling everything from inside the event: the walk stops on
    // released entries.
    D.Handler = [&](TUpdateRecKind, TUpdateRecAction& A, bool) {
      D.CancelUpdates();
      A = urApplied;
    };
    D.ApplyCachedUpdates(AllUpdateKinds);
    EXPECT_EQ(D.Calls.size(), 1u);
    EXPECT_EQ(D.CacheFirst, nullptr);
  }
  {
    TCached D;
    for (int32_t Id : {1, 2}) {
      D.Goto(Id);
      D.Edit("S", Variant(std::string("u")));
    }
    // Closing without setting an answer ends the walk after the first call and leaves Applying
    // cleared.
    D.Handler = [&](TUpdateRecKind, TUpdateRecAction&, bool) { D.Close(); };
    D.ApplyCachedUpdates(AllUpdateKinds);
    EXPECT_EQ(D.Calls.size(), 1u);
    EXPECT_FALSE(D.Active);
    EXPECT_FALSE(D.Applying);
  }
  {
    TCached D;
    for (int32_t Id : {1, 2, 3}) {
      D.Goto(Id);
      D.Edit("S", Variant(std::string("u")));
    }
    D.Handler = [&](TUpdateRecKind, TUpdateRecAction& A, bool) {
      if (D.CurrentId() == 2) throw Exception("provider refused");
      A = urApplied;
    };
    // The walk starts with record 5 current; the exception leaves ApplyCachedUpdates unchanged,
    // with record 2 current, record 1 applied and all three entries still in the cache.
    D.Goto(5);
    EXPECT_THROW(D.ApplyCachedUpdates(AllUpdateKinds), Exception);
    EXPECT_EQ(D.CurrentId(), 2);  // the failing record is current
    EXPECT_FALSE(D.Applying);
    EXPECT_EQ(D.ResultOf(1), urApplied);
    EXPECT_EQ(D.CacheLength(), 3);
  }
}

// Without cached updates each operation calls its event at once: two appends, an edit of record 1
// from ID 1 to 3 and its delete leave ID 2 and no cache.
TEST(CachedUpdates, NotCachedRecordOperationsCallTheEvents) {
  TTestMemData D({{"ID", tcSInt32}});
  D.Start();
  int Inserts = 0, Updates = 0, Deletes = 0;
  D.OnInsertRecord = TOnModifyRecord([&] { ++Inserts; }, &Inserts);
  D.OnUpdateRecord = TOnModifyRecord([&] { ++Updates; }, &Updates);
  D.OnDeleteRecord = TOnModifyRecord([&] { ++Deletes; }, &Deletes);
  D.Append({Variant(1)});
  D.Append({Variant(2)});
  D.SetRecNo(1);
  D.Edit("ID", Variant(3));
  D.DeleteRecord();
  EXPECT_EQ(Inserts, 2);
  EXPECT_EQ(Updates, 1);
  EXPECT_EQ(Deletes, 1);
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{2}));
  EXPECT_EQ(D.CacheFirst, nullptr);
}

TEST(CachedUpdates, BlobOldContentSurvivesAnUpdate) {
  TTestMemData D({{"ID", tcSInt32}, {"L", tcLobAnsi}});
  D.Start();
  D.Append({Variant(1)});
  D.SetRecNo(1);
  // old is written and committed before cached updates are switched on, so it is the loaded
  // content.
  TBlob* First = D.GetBlob(*D.FieldByName("L"), D.ItemRecord(D.GetCurrentItem()));
  First->SetAsString("old");
  First->Commit();
  D.SetCachedUpdates(true);
  // An edit as the layer above makes it: the blob is written through the
  // record (keeping a rollback copy) and the record posted.
  void* B = D.AllocRecBuf();
  D.GetRecord(B);
  // The edit buffer takes its own reference to the blob, which is released after the post.
  D.AddRefComplexFields(B);
  const TFieldDesc& L = *D.FieldByName("L");
  // Three bytes at offset 0 and a truncation to three leave exactly new.
  D.WriteBlobField(L, B, 0, 3, "new", false);
  D.TruncateBlobField(L, B, 3, false);
  TBlob* Shared = D.GetBlob(L, B);
  D.PostRecord(B);
  Shared->Release();  // the edit buffer's own reference
  Marshal::FreeMemory(B);
  EXPECT_EQ(D.GetBlob(L, D.ItemRecord(D.GetCurrentItem()))->GetAsString(), "new");
  void* Old = D.AllocRecBuf();
  D.GetOldRecord(Old);
  EXPECT_EQ(D.GetBlob(L, Old)->GetAsString(), "old");
  Marshal::FreeMemory(Old);
  // Cancelling brings old back into the same blob object the edit wrote to, which the record still
  // holds.
  D.CancelUpdates();
  D.SetRecNo(1);
  EXPECT_EQ(D.GetBlob(L, D.ItemRecord(D.GetCurrentItem()))->GetAsString(), "old");
  EXPECT_EQ(D.GetBlob(L, D.ItemRecord(D.GetCurrentItem())), Shared);  // the same blob object
}
