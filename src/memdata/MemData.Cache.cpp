// TMemData: the update cache of cached updates, applying, committing,
// restoring, cancelling and reverting changes.
#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// The cache list

TCacheItem* TMemData::FindCacheItem(PItemHeader Item) const {
  // Linear walk from the head; the first entry whose Item matches is returned, and nil comes back
  // when the item has no entry.
  for (TCacheItem* E = CacheFirst; E; E = E->Next)
    if (E->Item == Item) return E;
  return nullptr;
}

// Appends at the tail in constant time through CacheLast. Next is cleared first so the list stays
// terminated even for an entry that was linked before; on an empty list the entry also becomes
// CacheFirst.
void TMemData::AddCacheItem(TCacheItem* Entry) {
  Entry->Next = nullptr;
  if (CacheLast)
    CacheLast->Next = Entry;
  else
    CacheFirst = Entry;
  CacheLast = Entry;
}

// The predecessor is found by walking from the head. An entry that is not in the list leaves the
// list, the tail and the apply cursors untouched.
void TMemData::UnlinkCacheItem(TCacheItem* Entry) {
  TCacheItem* Prev = nullptr;
  TCacheItem* X = CacheFirst;
  while (X && X != Entry) {
    Prev = X;
    X = X->Next;
  }
  if (!X) return;
  if (Prev)
    Prev->Next = Entry->Next;
  else
    CacheFirst = Entry->Next;
  if (CacheLast == Entry) CacheLast = Prev;
  // Keep an apply walk in progress on live entries.
  if (Entry == ApplyCurrent_) {
    // The removal flag tells ApplyCachedUpdates not to record a result or write a record for the
    // entry it just handed to the apply event.
    ApplyCurrent_ = nullptr;
    ApplyCurrentRemoved_ = true;
  }
  // Both cursors step to the removed entry's successor; this reads Entry->Next, so it must come
  // before the link is cleared below.
  if (Entry == ApplyNext_) ApplyNext_ = Entry->Next;
  if (Entry == ApplyRunStart_) ApplyRunStart_ = Entry->Next;
  ApplyCacheChanged_ = true;
  Entry->Next = nullptr;
}

// Frees the entry and its saved rollback copy, releasing that copy's value references first, but
// not its item. It does not unlink, so callers unlink first.
void TMemData::FreeCacheItem(TCacheItem* Entry) {
  if (!Entry) return;
  if (Entry->Saved) {
    ReleaseItemValues(Entry->Saved);
    BlockManager->FreeItem(Entry->Saved);
    Entry->Saved = nullptr;
  }
  delete Entry;
}

void TMemData::RemoveCacheItem(PItemHeader Item) {
  TCacheItem* E = FindCacheItem(Item);
  if (!E) return;
  UnlinkCacheItem(E);
  FreeCacheItem(E);
}

// ---------------------------------------------------------------------------
// State

TItemStatus TMemData::GetUpdateStatus() {
  return CurrentItem ? CurrentItem->Status : isUnmodified;
}

TUpdateRecAction TMemData::GetUpdateResult() {
  return CurrentItem ? CurrentItem->UpdateResult : urNone;
}

// True for any entry whose result is not urApplied, so failed, skipped, suspended and never-tried
// entries all count.
bool TMemData::HasUnappliedUpdates() {
  for (TCacheItem* E = CacheFirst; E; E = E->Next)
    if (E->Item->UpdateResult != urApplied) return true;
  return false;
}

bool TMemData::HasPendingChanges() {
  for (TCacheItem* E = CacheFirst; E; E = E->Next) {
    const TItemStatus S = E->Item->Status;
    if ((S == isUpdated || S == isDeleted) && E->Item->UpdateResult != urApplied) return true;
  }
  return false;
}

// Buffers ApplyCachedUpdates fills before each apply event: the new one gets the item's record and
// is written back afterwards, the old one the rollback for an update that has one, else the item's
// record. Either may be nil to skip it.
void TMemData::SetCacheRecBuf(void* NewBuf, void* OldBuf) {
  NewCacheRecBuf = NewBuf;
  OldCacheRecBuf = OldBuf;
}

// ---------------------------------------------------------------------------
// Applying

namespace {

TUpdateRecKind KindOfStatus(TItemStatus S) {
  switch (S) {
    case isUpdated: return ukUpdate;
    case isAppended: return ukInsert;
    case isDeleted: return ukDelete;
    default: throw EAssertionFailed("Unmodified record in the update cache");
  }
}

}  // namespace

void TMemData::ApplyCachedUpdates(TUpdateRecKinds Kinds) {
  // An apply event that applies again (or commits) does not start a
  // second walk over the same cache.
  if (!CachedUpdates || Applying) return;
  // The position and data version are saved so the position can come back afterwards and a close
  // or reopen by an event can be noticed.
  PItemHeader Remembered = CurrentItem;
  const bool SavedBof = Bof, SavedEof = Eof;
  const int32_t Version = DataVersion;
  Applying = true;
  bool Moved = false;
  ApplyRunStart_ = ApplyCurrent_ = ApplyNext_ = nullptr;

  // The last entry of each status (the apply event's LastItem).
  TCacheItem* LastOf[4] = {};
  // Status & 3 indexes four slots, and later entries overwrite earlier ones, so each slot ends on
  // the last entry of that status: updated, inserted, updated leaves the update slot on the third.
  auto FindLasts = [&] {
    for (auto& L : LastOf) L = nullptr;
    for (TCacheItem* X = CacheFirst; X; X = X->Next) LastOf[X->Item->Status & 3] = X;
    ApplyCacheChanged_ = false;
  };
  FindLasts();

  TCacheItem* E = CacheFirst;
  try {
    while (E) {
      PItemHeader Item = E->Item;
      if (Item->UpdateResult == urApplied) {
        E = E->Next;
        continue;
      }
      const TUpdateRecKind Kind = KindOfStatus(Item->Status);
      if (!(Kinds & UpdateKindBit(Kind))) {
        // Not asked for: nothing tried, no result.
        E = E->Next;
        continue;
      }
      // An event may have unlinked the entry that was last of its status, so the table is rebuilt
      // before Last is read.
      if (ApplyCacheChanged_) FindLasts();
      const bool Last = LastOf[Item->Status & 3] == E;
      ApplyCurrent_ = E;
      ApplyNext_ = E->Next;
      ApplyCurrentRemoved_ = false;
      CurrentItem = Item;
      Bof = Eof = false;
      TUpdateRecAction Action = urFail;
      if (NewCacheRecBuf) BlockManager->GetRecord(Item, NewCacheRecBuf);
      if (OldCacheRecBuf)
        BlockManager->GetRecord(Kind == ukUpdate && Item->Rollback ? Item->Rollback : Item,
                                OldCacheRecBuf);
      DoApplyRecord(Kind, Action, Last);
      // Closed or reopened by the event: everything walked over is gone.
      if (!Active || DataVersion != Version || !BlockManager) break;
      if (!ApplyCurrentRemoved_) {
        if ((Kind == ukUpdate && Action != urSkip) || Kind == ukInsert) {
          if (NewCacheRecBuf) {
            // Compared before the record is overwritten: non-zero means the event changed a sort
            // column, so the item moves now and a full reorder follows the walk.
            const int Cmp = GetIndexFieldCount() > 0
                                ? CompareRecordsBySortColumns(NewCacheRecBuf, ItemRecord(Item))
                                : 0;
            BlockManager->PutRecord(Item, NewCacheRecBuf);
            Item->FilterResult = fsNotChecked;
            ClearRecNoCache();
            if (Cmp != 0) {
              MoveItemToSortedPlace(Item, Cmp);
              Moved = true;
            }
          }
          // The rollback takes the applied values. The first time, the previous rollback is copied
          // into E->Saved with its references added, so RestoreUpdates can give it back.
          if (Kind == ukUpdate && Item->Rollback) {
            if (!E->Saved) {
              PItemHeader S = BlockManager->AllocItem();
              InitItem(S);
              BlockManager->CopyRecord(Item->Rollback, S);
              if (HasComplexFields) AddRefComplexFields(ItemRecord(S));
              E->Saved = S;
            }
            ReleaseItemValues(Item->Rollback);
            BlockManager->CopyRecord(Item, Item->Rollback);
            if (HasComplexFields) AddRefComplexFields(ItemRecord(Item->Rollback));
          }
        }
        // A finished entry also finishes the suspended run before it: the result goes to each
        // entry from the run start through E.
        if (Action != urSuspended) {
          for (TCacheItem* X = ApplyRunStart_ ? ApplyRunStart_ : E; X; X = X->Next) {
            X->Item->UpdateResult = Action;
            if (X == E) break;
          }
        } else {
          Item->UpdateResult = urSuspended;
        }
        // Retry walks again from the run start, or from this entry, instead of ApplyNext_.
        if (Action == urRetry) {
          E = ApplyRunStart_ ? ApplyRunStart_ : E;
          continue;
        }
        if (Action == urSuspended) {
          if (!ApplyRunStart_) ApplyRunStart_ = E;
        } else {
          ApplyRunStart_ = nullptr;
        }
      }
      // ApplyNext_ rather than E->Next: UnlinkCacheItem moves this cursor past entries an event
      // removed.
      E = ApplyNext_;
    }
  } catch (...) {
    // On a throw the position stays on the entry being applied, if it is still cached; the
    // caller's position is not restored.
    if (CacheFirst && ApplyCurrent_ && !ApplyCurrentRemoved_) CurrentItem = ApplyCurrent_->Item;
    ApplyRunStart_ = ApplyCurrent_ = ApplyNext_ = nullptr;
    Applying = false;
    throw;
  }
  ApplyRunStart_ = ApplyCurrent_ = ApplyNext_ = nullptr;
  Applying = false;
  // The saved position comes back only if its item still exists.
  if (!Remembered || IsItemInUse(Remembered)) {
    CurrentItem = Remembered;
    Bof = SavedBof;
    Eof = SavedEof;
  }
  if (Moved && Active) ReorderItems(nullptr, roFull);
  DoUpdatesApplied();
  DoAfterApplyUpdates();
}

void TMemData::CommitUpdates() {
  // Inside an apply event Applying is already set, so this apply returns at once and only results
  // already applied are committed.
  if (HasUnappliedUpdates()) ApplyCachedUpdates(AllUpdateKinds);
  const bool WasApplying = Applying;
  Applying = true;
  try {
    TCacheItem* E = CacheFirst;
    while (E) {
      TCacheItem* Next = E->Next;
      if (E->Item->UpdateResult == urApplied) {
        UnlinkCacheItem(E);
        PItemHeader Item = E->Item;
        FreeRollback(Item);
        // Only applied entries leave the cache: a deleted item is removed for good, others become
        // unmodified with no result.
        if (Item->Status == isDeleted) {
          DeleteItem(Item);
        } else {
          Item->Status = isUnmodified;
          Item->UpdateResult = urNone;
        }
        FreeCacheItem(E);
      }
      E = Next;
    }
  } catch (...) {
    Applying = WasApplying;
    throw;
  }
  Applying = WasApplying;
}

void TMemData::RestoreUpdates() {
  // Puts each rollback back as it was before the last apply and clears every result, so the next
  // apply tries each entry again; the item records keep their applied values.
  if (!CachedUpdates) return;
  for (TCacheItem* E = CacheFirst; E; E = E->Next) {
    if (E->Saved) {
      PItemHeader R = E->Item->Rollback;
      if (R) {
        // The saved values (with their references) go back to the rollback record.
        ReleaseItemValues(R);
        BlockManager->CopyRecord(E->Saved, R);
      } else {
        ReleaseItemValues(E->Saved);
      }
      BlockManager->FreeItem(E->Saved);
      E->Saved = nullptr;
    }
    E->Item->UpdateResult = urNone;
  }
}

// ---------------------------------------------------------------------------
// Reverting

void TMemData::RestoreFromRollback(PItemHeader Item) {
  PItemHeader R = Item ? Item->Rollback : nullptr;
  if (!R) return;
  if (HasBlobFields) {
    for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
      TFieldDesc* F = FieldDescs->GetItems(I);
      // Only blob fields stored in this record; slots sharing one blob object, or lacking one on
      // either side, are skipped.
      if (!F->IsBlob || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
      uint8_t* SlotR = ItemRecord(R) + F->DataOffset;
      TSharedObject* OI = GetObjectFromBuf(ItemRecord(Item) + F->DataOffset);
      TSharedObject* OR = GetObjectFromBuf(SlotR);
      if (!OI || !OR || OI == OR || !OI->Is<TBlob>() || !OR->Is<TBlob>()) continue;
      auto* BI = static_cast<TBlob*>(OI);
      auto* BR = static_cast<TBlob*>(OR);
      // The item's blob object stays (fields may hold it) and takes the old content.
      BI->AddRef();
      // The blob stops reading its own rollback and commits before it takes the rollback record's
      // data.
      BI->SetUseRollback(false);
      BI->Commit();
      BI->SetData(BR->GetData());
      // The rollback slot now holds the item's blob and drops its own, so the copy below puts that
      // same object back into the item's slot.
      SetObjectToBuf(SlotR, BI);
      BR->Release();
    }
  }
  // Compared before the copy: non-zero means a sort column differs between the two versions, so
  // the item moves once it takes the old values.
  const int Cmp =
      GetIndexFieldCount() > 0 ? CompareRecordsBySortColumns(ItemRecord(R), ItemRecord(Item)) : 0;
  ReleaseItemValues(Item);
  BlockManager->CopyRecord(R, Item);
  Item->Rollback = nullptr;
  BlockManager->FreeItem(R);
  Item->FilterResult = fsNotChecked;
  ClearRecNoCache();
  if (Cmp != 0) MoveItemToSortedPlace(Item, Cmp);
}

void TMemData::RevertItem(PItemHeader Item) {
  switch (Item->Status) {
    case isUnmodified:
      Item->UpdateResult = urNone;
      Item->FilterResult = fsNotChecked;
      break;
    case isUpdated:
      RestoreFromRollback(Item);
      Item->Status = isUnmodified;
      Item->UpdateResult = urNone;
      Item->FilterResult = fsNotChecked;
      break;
    case isAppended: {
      // Visibility is read before deletion: an appended record counted in RecordCount only if the
      // filter let it through.
      const bool Visible = !OmitRecord(Item);
      DeleteItem(Item);
      if (Visible) --RecordCount;
      break;
    }
    case isDeleted:
      Item->Status = isUnmodified;
      Item->UpdateResult = urNone;
      Item->FilterResult = fsNotChecked;
      ++RecordCount;
      break;
  }
  DoRevertRecord();
}

void TMemData::RevertCurrent() {
  TCacheItem* E = CurrentItem ? FindCacheItem(CurrentItem) : nullptr;
  if (!E) return;
  // Unlinked before RevertItem, which deletes an appended item, and freed only after.
  UnlinkCacheItem(E);
  RevertItem(E->Item);
  FreeCacheItem(E);
}

void TMemData::RevertRecord() {
  if (!CurrentItem || !FindCacheItem(CurrentItem)) return;
  RevertCurrent();
  // The reverted record counts again (or no longer): number the list anew.
  ReorderItems(nullptr, roFull);
}

void TMemData::CancelUpdates() {
  if (!CacheFirst) return;
  DoBeforeCancelUpdates();
  // Always takes the head, so no successor is held across RevertItem; the list is renumbered once
  // at the end.
  while (CacheFirst) {
    TCacheItem* E = CacheFirst;
    UnlinkCacheItem(E);
    RevertItem(E->Item);
    FreeCacheItem(E);
  }
  ReorderItems(nullptr, roFull);
}

}  // namespace ax
