// TMemData: the item list, navigation, record numbers, bookmarks, sorting,
// filtering and the record operations.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/CRMemory.h"
#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

// The generation counter of record-set data (set by the unit initialisation).
// Statements of several connections fill their record sets at once, each in
// a thread of its own: the counter is shared.
std::atomic<int32_t> DataVersionCounter{1};

namespace {

// Null and empty results fail the filter condition rather than being converted.
bool AsCondition(const Variant& V) {
  if (V.IsNull() || V.IsEmpty()) return false;
  return V.AsBoolean();
}

}  // namespace

// ---------------------------------------------------------------------------
// Data structures and life cycle

TMemData::TMemData() {
  // Structures are created before ResetData, which reads BlockManager and the record-number cache.
  CreateMemDataStructures();
  ResetData();
}

TMemData::~TMemData() {
  // The base destructor can only reach TData's own operations: release the
  // items here while this class is still whole.
  try {
    Close();
  } catch (...) {
  }
  // Shared structures belong to the source instance and are not freed here.
  if (!IsDataShared()) FreeMemDataStructures();
}

void TMemData::CreateMemDataStructures() {
  // The Own* pointers hold ownership; the plain pointers are what the code uses, and they point at
  // another instance's structures while data is shared.
  OwnSortColumns_ = std::make_unique<TCRObjectList>();
  OwnBlockManager_ = std::make_unique<TBlockManager>();
  OwnRecNoCache_ = std::make_unique<TRecordNoCache>();
  SortColumns = OwnSortColumns_.get();
  BlockManager = OwnBlockManager_.get();
  RecNoCache = OwnRecNoCache_.get();
  SortBuf1 = SortBuf2 = nullptr;
}

void TMemData::FreeMemDataStructures() {
  // Sort columns are cleared first, while the pointers are still set, since that frees the sort
  // buffers too.
  ClearSortColumns();
  SortColumns = nullptr;
  BlockManager = nullptr;
  RecNoCache = nullptr;
  OwnSortColumns_.reset();
  OwnBlockManager_.reset();
  OwnRecNoCache_.reset();
}

void TMemData::MoveOwnedStructures(TData& Other) {
  TData::MoveOwnedStructures(Other);
  // Only ownership moves to Other; the plain pointers here still point at the same structures.
  if (!Other.Is<TMemData>()) return;
  auto& O = static_cast<TMemData&>(Other);
  O.OwnSortColumns_ = std::move(OwnSortColumns_);
  O.OwnBlockManager_ = std::move(OwnBlockManager_);
  O.OwnRecNoCache_ = std::move(OwnRecNoCache_);
}

void TMemData::CreateDataStructures() {
  TData::CreateDataStructures();
  CreateMemDataStructures();
}

void TMemData::FreeDataStructures() {
  if (!IsDataShared()) FreeMemDataStructures();
  TData::FreeDataStructures();
}

// Item pointers are forgotten here but not freed; ReleaseData frees the items before calling this.
void TMemData::ResetData() {
  TData::ResetData();
  FirstItem = LastItem = CurrentItem = nullptr;
  CacheFirst = CacheLast = nullptr;
  OriginalOrderSaved = false;
  if (!IsDataShared()) {
    // Free items are only forgotten with their blocks gone.
    if (BlockManager && !BlockManager->FirstBlock) BlockManager->FirstFree = nullptr;
    // DataVersion takes the counter's new value, for example 6 when the counter was 5. Bookmarks
    // made before a reset then no longer match.
    DataVersion = DataVersionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    ClearRecNoCache();
  }
}

void TMemData::ReleaseItemValues(PItemHeader Item) {
  // Complex field values are released only on layouts that have complex fields.
  if (Item && HasComplexFields) FreeComplexFields(ItemRecord(Item), true);
}

void TMemData::ReleaseData() {
  // A sharing instance never releases the source's items; it only resets its own view of them.
  if (!IsDataShared() && BlockManager) {
    // An apply walk in progress must not go on over released entries.
    ApplyCurrent_ = ApplyNext_ = ApplyRunStart_ = nullptr;
    ApplyCurrentRemoved_ = true;
    // Small-heap path: the heap's text buffers are dropped in one Reset, so only the objects the
    // records refer to need a walk, including rollback copies and saved cache copies.
    if (HasComplexFields && StringHeap && !StringHeap->GetHasLarge()) {
      // Small heap buffers go with the heap at once: the records are walked
      // only for the objects they refer to, when a field may hold one. Rows
      // only fetched hold none in their blob fields unless an object was
      // made since the store was last empty.
      const bool BlobObjects = HasBlobFields && (BlockManager->RecordsWritten ||
                                                 ObjectsPlacedCount() != ObjectsPlacedAtEmpty_);
      if (HasObjectFields() || BlobObjects) {
        for (PItemHeader I = FirstItem; I; I = I->Next) {
          ReleaseRecordObjects(ItemRecord(I));
          if (I->Rollback) ReleaseRecordObjects(ItemRecord(I->Rollback));
        }
        for (TCacheItem* E = CacheFirst; E; E = E->Next)
          if (E->Saved) ReleaseRecordObjects(ItemRecord(E->Saved));
      }
      // The heap is reset only after every object reference has been released.
      StringHeap->Reset();
    } else if (HasComplexFields) {
      // Large heap buffers are separate allocations, released one by one.
      for (PItemHeader I = FirstItem; I; I = I->Next) {
        ReleaseItemValues(I);
        if (I->Rollback) ReleaseItemValues(I->Rollback);
      }
      for (TCacheItem* E = CacheFirst; E; E = E->Next)
        if (E->Saved) ReleaseItemValues(E->Saved);
    }
    // Cache entries are owned here, created with new, and are deleted one by one.
    for (TCacheItem* E = CacheFirst; E;) {
      TCacheItem* Next = E->Next;
      delete E;
      E = Next;
    }
    CacheFirst = CacheLast = nullptr;
    if (StringHeap) StringHeap->Reset();
    // Blocks are freed last, after every value the items held has been released.
    BlockManager->FreeAllBlocks();
    FirstItem = LastItem = CurrentItem = nullptr;
    // This count is the baseline the next ReleaseData compares against, to tell whether blob
    // fields may now hold objects.
    ObjectsPlacedAtEmpty_ = ObjectsPlacedCount();
  }
  ResetData();
}

void TMemData::InternalInitFields() {
  TData::InternalInitFields();
  if (BlockManager && !IsDataShared()) {
    // The item stride, header plus record, depends on RecordSize; changing it while blocks hold
    // records would misplace every item.
    if (BlockManager->FirstBlock && BlockManager->RecordSize != RecordSize)
      throw EMemDataError("The record layout cannot change while records are held");
    BlockManager->RecordSize = RecordSize;
  }
  // The sort columns refer to field descriptors, so they are parsed again once the fields are set
  // up.
  ParseIndexFieldNames();
}

void TMemData::ClearFields() {
  ClearSortColumns();
  TData::ClearFields();
}

void TMemData::Reopen() {
  TData::Reopen();
  ClearRecNoCache();
  // A reopened set is filtered again and then sorted again, so counts and order match the new
  // data.
  if (Filter && !Filter->Text.empty()) FilterUpdated();
  if (GetIndexFieldCount() > 0) SortItems();
}

void TMemData::ShareDataWith(TData* Source) {
  // Sharing copies pointers to the source's items and structures, so both instances see the same
  // records. Only the position is this instance's own, which is why CurrentItem starts null.
  TData::ShareDataWith(Source);
  if (!Source || !Source->Is<TMemData>()) return;
  auto* S = static_cast<TMemData*>(Source);
  BlockManager = S->BlockManager;
  FirstItem = S->FirstItem;
  LastItem = S->LastItem;
  CacheFirst = S->CacheFirst;
  CacheLast = S->CacheLast;
  RecNoCache = S->RecNoCache;
  SortColumns = S->SortColumns;
  IndexFieldNames = S->IndexFieldNames;
  OriginalOrderSaved = S->OriginalOrderSaved;
  DataVersion = S->DataVersion;
  SortBuf1 = S->SortBuf1;
  SortBuf2 = S->SortBuf2;
  CurrentItem = nullptr;
  Active = true;
}

void TMemData::UnshareData() {
  // The items belong to the source, so a formerly sharing instance drops its links to them.
  Active = false;
  const bool WasShared = IsDataShared();
  TData::UnshareData();
  if (WasShared) {
    // The source's items are no longer reachable from here.
    FirstItem = LastItem = CurrentItem = nullptr;
    CacheFirst = CacheLast = nullptr;
  }
}

void TMemData::SyncFromSource() {
  // The item list is refreshed from the source. The current item is kept only if it is still a
  // linked item there.
  if (SourceData && SourceData->Is<TMemData>()) {
    auto* S = static_cast<TMemData*>(SourceData);
    OriginalOrderSaved = S->OriginalOrderSaved;
    FirstItem = S->FirstItem;
    LastItem = S->LastItem;
    CacheFirst = S->CacheFirst;
    CacheLast = S->CacheLast;
    RecNoOffset = S->RecNoOffset;
    if (CurrentItem && !IsItemInUse(CurrentItem)) CurrentItem = nullptr;
  }
  TData::SyncFromSource();
}

// ---------------------------------------------------------------------------
// Items

void TMemData::InitItem(PItemHeader Item) {
  Item->Rollback = nullptr;
  Item->Status = isUnmodified;
  Item->UpdateResult = urNone;
  Item->FilterResult = fsNotChecked;
  // RecNo is set by the caller or by ReorderItems. An OrigRecNo of 0 marks an item added after the
  // original order was saved.
  Item->RecNo = 0;
  Item->OrigRecNo = 0;
}

PItemHeader TMemData::AppendItem() {
  // The number is one past the last item's, without regard to filtering; ReorderItems corrects it
  // later.
  PItemHeader Item = BlockManager->AllocItem();
  InitItem(Item);
  Item->Prev = LastItem;
  Item->Next = nullptr;
  if (LastItem) {
    LastItem->Next = Item;
    Item->RecNo = LastItem->RecNo + 1;
  } else {
    FirstItem = Item;
    Item->RecNo = 1;
  }
  LastItem = Item;
  return Item;
}

PItemHeader TMemData::InsertItem() {
  // The new item goes before the current one, or before the first when nothing is current. At end
  // of data, or with no items, it is appended instead.
  if (IsEof()) return AppendItem();
  PItemHeader Cur = CurrentItem ? CurrentItem : FirstItem;
  if (!Cur) return AppendItem();
  // An item inserted in the middle keeps RecNo 0 until ReorderItems numbers it.
  PItemHeader Item = BlockManager->AllocItem();
  InitItem(Item);
  Item->Next = Cur;
  Item->Prev = Cur->Prev;
  if (Cur->Prev)
    Cur->Prev->Next = Item;
  else
    FirstItem = Item;
  Cur->Prev = Item;
  return Item;
}

namespace {

// First and Last are updated when the item was at an end. The item's own links are cleared, so a
// stale item cannot walk the list.
void Unlink(PItemHeader Item, PItemHeader& First, PItemHeader& Last) noexcept {
  if (Item->Prev)
    Item->Prev->Next = Item->Next;
  else
    First = Item->Next;
  if (Item->Next)
    Item->Next->Prev = Item->Prev;
  else
    Last = Item->Prev;
  Item->Prev = Item->Next = nullptr;
}

void LinkAfter(PItemHeader Item, PItemHeader After, PItemHeader& Last) noexcept {
  // After must already be linked; Last moves when After was the tail.
  Item->Prev = After;
  Item->Next = After->Next;
  if (After->Next)
    After->Next->Prev = Item;
  else
    Last = Item;
  After->Next = Item;
}

void LinkBefore(PItemHeader Item, PItemHeader Before, PItemHeader& First) noexcept {
  // Before must already be linked; First moves when Before was the head.
  Item->Next = Before;
  Item->Prev = Before->Prev;
  if (Before->Prev)
    Before->Prev->Next = Item;
  else
    First = Item;
  Before->Prev = Item;
}

}  // namespace

void TMemData::FreeRollback(PItemHeader Item) {
  // The rollback copy's values are released before its slot goes back to the block manager.
  if (!Item || !Item->Rollback) return;
  ReleaseItemValues(Item->Rollback);
  BlockManager->FreeItem(Item->Rollback);
  Item->Rollback = nullptr;
}

void TMemData::DeleteItem(PItemHeader Item) {
  if (!Item) return;
  PItemHeader Next = Item->Next;
  // Whether the item was current is read before unlinking; afterwards the position moves to the
  // next item, or to the last when the deleted item was the tail.
  const bool WasCurrent = CurrentItem == Item;
  Unlink(Item, FirstItem, LastItem);
  if (WasCurrent) CurrentItem = Next ? Next : LastItem;
  if (!FirstItem) {
    CurrentItem = nullptr;
    Bof = Eof = true;
  }
  // Record numbers may still point at the item.
  ClearRecNoCache();
  // The values are released first, then the old values, then the slot itself.
  ReleaseItemValues(Item);
  FreeRollback(Item);
  BlockManager->FreeItem(Item);
}

bool TMemData::IsItemInUse(PItemHeader Item) const noexcept {
  if (!Item || !BlockManager) return false;
  // The pointer is dereferenced only after it is found inside a block at an item boundary, so a
  // stale bookmark never reads memory outside a block.
  const auto Addr = reinterpret_cast<uintptr_t>(Item);
  const size_t Stride = sizeof(TItemHeader) + size_t(BlockManager->RecordSize);
  for (PBlockHeader B = BlockManager->FirstBlock; B; B = B->Next) {
    const auto Base = reinterpret_cast<uintptr_t>(BlockManager->ItemOfBlock(B, 0));
    // Each block holds ItemCount items of Stride bytes. For example, Base + 3 * Stride is item 3
    // of that block, while an address between boundaries is rejected.
    if (Addr < Base || Addr >= Base + Stride * B->ItemCount) continue;
    if ((Addr - Base) % Stride != 0) return false;
    if (Item->Marker != ItemMarkerUsed) return false;
    // Rollback and saved items are in use too, but not in the list.
    return Item->Prev ? Item->Prev->Next == Item : FirstItem == Item;
  }
  return false;
}

bool TMemData::GotoItem(PItemHeader Item) {
  // Only a valid, linked item can become current, and moving to it clears both end flags.
  if (!IsItemInUse(Item)) return false;
  CurrentItem = Item;
  Bof = Eof = false;
  return true;
}

// ---------------------------------------------------------------------------
// Navigation

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  Bof = true;
  // An empty set stays at end of data as well as at the beginning.
  if (FirstItem) Eof = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  Eof = true;
  // An empty set stays at the beginning as well as at end of data.
  if (FirstItem) Bof = false;
}

void TMemData::GetRecord(void* Buffer) {
  if (IsEof() || IsBof()) return;
  // When nothing is current, or the current item is filtered out, the read moves on to the next
  // visible record instead.
  if (!CurrentItem || OmitRecord(CurrentItem)) {
    GetNextRecord(Buffer);
    return;
  }
  if (Buffer) BlockManager->GetRecord(CurrentItem, Buffer);
}

void TMemData::GetNextRecord(void* Buffer) {
  if (IsEof()) return;
  PItemHeader I;
  // From the beginning, the walk starts at the first item and skips every item the filter omits.
  if (IsBof()) {
    Bof = false;
    I = FirstItem;
  } else {
    I = CurrentItem ? CurrentItem->Next : FirstItem;
  }
  while (I && OmitRecord(I)) I = I->Next;
  CurrentItem = I;
  if (!I) {
    Eof = true;
  } else {
    Bof = Eof = false;
    if (Buffer) GetRecord(Buffer);
  }
}

void TMemData::GetPriorRecord(void* Buffer) {
  if (IsBof()) return;
  PItemHeader I;
  // From the end, the walk starts at the last item and moves backward over omitted items.
  if (IsEof()) {
    Eof = false;
    I = LastItem;
  } else {
    I = CurrentItem ? CurrentItem->Prev : LastItem;
  }
  while (I && OmitRecord(I)) I = I->Prev;
  CurrentItem = I;
  if (!I) {
    Bof = true;
  } else {
    Bof = Eof = false;
    if (Buffer) BlockManager->GetRecord(I, Buffer);
  }
}

void TMemData::PutRecord(void* Buffer) {
  if (!CurrentItem) throw EAssertionFailed("PutRecord: no current record");
  // New values may change both the record numbers and the filter result, so both caches are
  // invalidated first.
  ClearRecNoCache();
  CurrentItem->FilterResult = fsNotChecked;
  BlockManager->PutRecord(CurrentItem, Buffer);
}

void TMemData::PutRecordUnmodified(void* Buffer) {
  if (!CurrentItem) throw EAssertionFailed("PutRecordUnmodified: no current record");
  // The item leaves the change cache, and its status is reset before the values are stored.
  RemoveCacheItem(CurrentItem);
  // An unmodified record keeps no old values: a later update saves new ones.
  FreeRollback(CurrentItem);
  CurrentItem->Status = isUnmodified;
  CurrentItem->UpdateResult = urNone;
  PutRecord(Buffer);
}

void TMemData::GetOldRecord(void* Buffer) {
  if (IsEof() || IsBof() || !CurrentItem) return;
  // A filtered-out current record is skipped first, as GetRecord does.
  if (OmitRecord(CurrentItem)) GetNextRecord(Buffer);
  if (!CurrentItem || !Buffer) return;
  // The old values come from the rollback copy when there is one, otherwise from the current
  // values.
  BlockManager->GetRecord(CurrentItem->Rollback ? CurrentItem->Rollback : CurrentItem, Buffer);
}

// The in-memory set has no provider, so this reads no rows and returns false.
bool TMemData::Fetch(bool) { return false; }

// ---------------------------------------------------------------------------
// Record numbers and bookmarks

int32_t TMemData::GetRecNo() const {
  // Item numbers are relative; RecNoOffset shifts them to the numbers the user sees.
  return CurrentItem ? CurrentItem->RecNo + RecNoOffset : 0;
}

void TMemData::SetRecNo(int32_t N) {
  if (!FirstItem || N < 1) return;
  // With a built cache, record N is entry N - 1. A number past the cache leaves no current record.
  if (RecNoCache && !RecNoCache->empty()) {
    if (size_t(N) <= RecNoCache->size()) {
      CurrentItem = (*RecNoCache)[size_t(N - 1)];
      Bof = Eof = false;
    } else {
      CurrentItem = nullptr;
    }
    return;
  }
  // Without a cache, the walk starts from the first item, the current one or the last visible one,
  // whichever is nearest N.
  PItemHeader Start = CurrentItem ? CurrentItem : FirstItem;
  PItemHeader Last = LastItem;
  while (Last && OmitRecord(Last)) Last = Last->Prev;
  if (!Last) return;
  auto Dist = [this, N](PItemHeader X) {
    const int64_t E = int64_t(X->RecNo) + RecNoOffset - N;
    return E < 0 ? -E : E;
  };
  PItemHeader I;
  bool Forward;
  // For example, with N 3, Start at 50 and Last at 100, both are farther than N itself, so the
  // walk starts from the first item. With N 95, Last is 5 away and the walk goes backward from it.
  if (Dist(Last) > N && Dist(Start) > N) {
    I = FirstItem;
    Forward = true;
  } else {
    I = Dist(Last) < Dist(Start) ? Last : Start;
    Forward = int64_t(I->RecNo) + RecNoOffset < N;
  }
  while (I) {
    if (!OmitRecord(I) && int64_t(I->RecNo) + RecNoOffset == N) {
      CurrentItem = I;
      Bof = Eof = false;
      return;
    }
    if (Forward) {
      if (!I->Next) {
        // The provider may read more rows; one that reads none ends the walk.
        if (!Fetch(false) || !I->Next) return;
      }
      I = I->Next;
    } else {
      I = I->Prev;
    }
  }
}

void TMemData::BuildRecNoCache(int32_t& Count) {
  // Building the cache is the only point where an instance without a cache gets one of its own.
  if (!RecNoCache) {
    OwnRecNoCache_ = std::make_unique<TRecordNoCache>();
    RecNoCache = OwnRecNoCache_.get();
  }
  // A non-empty cache is trusted as it is, which is why every change to order or filtering clears
  // it.
  if (!RecNoCache->empty()) {
    Count = int32_t(RecNoCache->size());
    return;
  }
  for (PItemHeader I = FirstItem; I; I = I->Next)
    if (!OmitRecord(I)) RecNoCache->push_back(I);
  Count = int32_t(RecNoCache->size());
}

void TMemData::ReorderItems(PItemHeader Item, TReorderOption Option) {
  // Visible items get consecutive numbers and omitted ones get 0. A partial renumbering walks from
  // Item toward the nearer end of the list.
  ClearRecNoCache();
  PItemHeader Start = Option == roFull ? FirstItem : Item;
  if (!Start) {
    if (Option == roFull) {
      RecordCount = 0;
      RecNoOffset = 0;
    }
    SyncDependents();
    return;
  }
  if (!Start->Prev && !Start->Next) {
    Start->RecNo = OmitRecord(Start) ? 0 : 1;
    RecNoOffset = 0;
    // A full walk counts the records, a list of one included.
    if (Option == roFull) RecordCount = Start->RecNo;
    SyncDependents();
    return;
  }
  bool Forward = true;
  if (Option != roFull) {
    PItemHeader Nb = Start->Next ? Start->Next : Start->Prev;
    // For example, with RecordCount 100 and offset 0, a neighbour numbered 80 is past the middle
    // (49), so the shorter forward walk is used.
    Forward = Nb->RecNo > (RecordCount + RecNoOffset) / 2;
  }
  if (Forward) {
    PItemHeader P = Start->Prev;
    while (P && OmitRecord(P)) P = P->Prev;
    int32_t N;
    if (P) {
      N = P->RecNo + 1;
    } else {
      N = 1;
      RecNoOffset = 0;
    }
    int32_t LastGiven = N - 1;
    for (PItemHeader I = Start; I; I = I->Next) {
      if (OmitRecord(I)) {
        I->RecNo = 0;
      } else {
        I->RecNo = N;
        LastGiven = N++;
      }
    }
    if (Option == roFull) RecordCount = LastGiven;
  } else {
    // The backward walk leaves the items after Start unchanged and shifts RecNoOffset instead. For
    // example, deleting record 10 of 100 makes item 11 current: it and the items before it get 11
    // down to 2, and offset -1 makes them read 10 down to 1.
    PItemHeader Nx = Start->Next;
    while (Nx && OmitRecord(Nx)) Nx = Nx->Next;
    int32_t N;
    if (Nx) {
      N = Nx->RecNo - 1;
      if (Option == roDelete)
        --RecNoOffset;
      else if (Option == roInsert && !OmitRecord(Start))
        ++RecNoOffset;
    } else {
      // When no visible item follows, the numbering ends at RecordCount, and the offset is no
      // longer needed.
      N = RecordCount;
      RecNoOffset = 0;
    }
    for (PItemHeader I = Start; I; I = I->Prev) {
      if (OmitRecord(I))
        I->RecNo = 0;
      else
        I->RecNo = N--;
    }
  }
  SyncDependents();
}

void TMemData::RenumberFrom(PItemHeader Item, bool Counted, bool Backward) {
  if (!Item) return;
  if (!Backward) {
    PItemHeader P = Item->Prev;
    while (P && OmitRecord(P)) P = P->Prev;
    // Numbering continues from the nearest visible item before Item. When Counted is false, each
    // item numbered here is also added to RecordCount.
    int32_t N = P ? P->RecNo + 1 : 1;
    for (PItemHeader I = Item; I; I = I->Next) {
      if (OmitRecord(I)) {
        I->RecNo = 0;
        continue;
      }
      I->RecNo = N++;
      if (!Counted) ++RecordCount;
    }
  } else {
    // A backward renumbering keeps Item's own number and counts down from it.
    int32_t N = Item->RecNo;
    for (PItemHeader I = Item; I; I = I->Prev) {
      if (OmitRecord(I))
        I->RecNo = 0;
      else
        I->RecNo = N--;
    }
  }
}

void TMemData::GetBookmark(TRecBookmark* Bookmark) {
  if (!Bookmark) return;
  // RecNo -1 marks a bookmark taken with no current record.
  Bookmark->DataVersion = DataVersion;
  Bookmark->Item = CurrentItem;
  Bookmark->RecNo = CurrentItem ? GetRecNo() : -1;
}

void TMemData::SetToBookmark(const TRecBookmark* Bookmark) {
  // A bookmark from the same data version whose item is still linked is used directly; anything
  // else falls back to TData's handling.
  if (Bookmark && Bookmark->DataVersion == DataVersion && GotoItem(Bookmark->Item)) return;
  TData::SetToBookmark(Bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* Bookmark) {
  if (!Bookmark) return false;
  // An item is only read when it is still an item of this list.
  const bool Current = Bookmark->DataVersion == DataVersion && IsItemInUse(Bookmark->Item);
  // A bookmark is valid while its number is still within the record count, or while its item's own
  // number is.
  bool Valid = Bookmark->RecNo != -1 && Bookmark->RecNo <= RecordCount;
  if (!Valid && Current)
    Valid = Bookmark->Item->RecNo != -1 && Bookmark->Item->RecNo <= RecordCount;
  // A filtered-out item is not a valid bookmark target.
  if (Valid && Current && IsFiltered()) Valid = !OmitRecord(Bookmark->Item);
  return Valid;
}

int TMemData::CompareBookmarks(const TRecBookmark* B1, const TRecBookmark* B2) {
  if (!B1 && !B2) return 0;
  // A null bookmark sorts after any other.
  if (!B2) return -1;
  if (!B1) return 1;
  if (B1->DataVersion == DataVersion && B2->DataVersion == DataVersion) {
    if (B1->Item == B2->Item) return 0;
    if (IsItemInUse(B1->Item) && IsItemInUse(B2->Item))
      return CompareInt(B1->Item->RecNo, B2->Item->RecNo);
  }
  return TData::CompareBookmarks(B1, B2);
}

// ---------------------------------------------------------------------------
// Sorting

void TMemData::InitSortColumn(TSortColumn& Column) {
  Column.Descending = false;
  // Columns default to ascending, case-sensitive order; the options parsed after a name override
  // these.
  Column.SortType = stCaseSensitive;
}

bool TMemData::GetSpecificTypeDesc(uint16_t& DataType, std::string& TypeName, int32_t& Length,
                                   int32_t& Scale) const {
  // The in-memory set reports no specific type, with -1 for length and scale.
  DataType = 0;
  TypeName.clear();
  Length = -1;
  Scale = -1;
  return false;
}

void TMemData::ClearSortColumns() {
  // A sharing instance uses the source's columns and buffers, so it clears nothing.
  if (IsDataShared()) return;
  if (SortBuf1) Marshal::FreeMemory(SortBuf1);
  if (SortBuf2) Marshal::FreeMemory(SortBuf2);
  SortBuf1 = SortBuf2 = nullptr;
  if (SortColumns) SortColumns->Clear();
}

void TMemData::SetIndexFieldNames(const std::string& Text) {
  if (Text == IndexFieldNames) return;
  const std::string Previous = IndexFieldNames;
  IndexFieldNames = Text;
  // While the set is neither active nor prepared, the text is only stored; InternalInitFields
  // parses it later.
  if (!Active && !Prepared) return;
  try {
    ParseIndexFieldNames();
  } catch (...) {
    // A text that does not parse leaves the previous order in force.
    IndexFieldNames = Previous;
    try {
      ParseIndexFieldNames();
    } catch (...) {
    }
    throw;
  }
  if (Active) SortItems();
}

void TMemData::ParseIndexFieldNames() {
  // Accepted entries, separated by ";" or ",": a plain or quoted name, or a bracketed name that
  // keeps its blanks, then at most one of ASC or DESC and one of CIS, CS or BIN. For example,
  // "Name DESC CIS; [Order Date]" gives two columns.
  ClearSortColumns();
  if (!SortColumns) return;
  if (Trim(IndexFieldNames).empty()) return;
  CheckIndexFieldNames();
  auto Invalid = [] { throw Exception("Invalid IndexFieldNames format!"); };
  std::unique_ptr<TBoolParser> P = New<TBoolParser>(IndexFieldNames);
  P->QuotedString = true;
  std::string L;
  auto IsSeparator = [&](int32_t Code) { return Code == lxSymbol && (L == ";" || L == ","); };
  try {
    int32_t Code = P->GetNext(L);
    while (Code != lxEnd) {
      if (IsSeparator(Code)) {
        Code = P->GetNext(L);
        continue;
      }
      std::string Name;
      if (Code == lxIdent || Code == lxNumber || Code == lxString) {
        Name = L;
        Code = P->GetNext(L);
      } else if (Code == lcOpenSquare) {
        // Inside brackets, blanks are kept and quotes are literal. The parser's settings are
        // restored on every path.
        P->OmitBlank = false;
        P->NoStringQuotes = true;
        try {
          Code = P->GetNext(L);
          while (Code != lcCloseSquare && Code != lxEnd) {
            Name += L;
            Code = P->GetNext(L);
          }
        } catch (...) {
          P->OmitBlank = true;
          P->NoStringQuotes = false;
          throw;
        }
        P->OmitBlank = true;
        P->NoStringQuotes = false;
        if (Code != lcCloseSquare) Invalid();
        Code = P->GetNext(L);
      } else {
        Invalid();
      }
      TFieldDesc* F = FieldDescs->FindField(Name);
      // A name not found as written is tried again without its matching outer quotes.
      if (!F && Name.size() > 2 && (Name[0] == '"' || Name[0] == '\'') &&
          Name.back() == Name[0]) {
        Name = Name.substr(1, Name.size() - 2);
        F = FieldDescs->FindField(Name);
      }
      if (!F) throw Exception(Format("Field %s not found", {Name}));
      auto Owned = std::make_unique<TSortColumn>();
      TSortColumn* Column = Owned.get();
      Column->FieldDesc = F;
      SortColumns->Add(Column);  // the list owns it from here
      Owned.release();
      InitSortColumn(*Column);
      bool HaveOrder = false, HaveType = false;
      while (Code == lxIdent) {
        const std::string U = UpperCase(L);
        if (U == "DESC" || U == "ASC") {
          if (HaveOrder) Invalid();
          HaveOrder = true;
          Column->Descending = U == "DESC";
        } else if (U == "CIS" || U == "CS" || U == "BIN") {
          if (HaveType) Invalid();
          HaveType = true;
          Column->SortType = U == "CIS" ? stCaseInsensitive : U == "CS" ? stCaseSensitive : stBinary;
        } else {
          Invalid();
        }
        Code = P->GetNext(L);
      }
      // After a name and its options, only a separator or the end may follow.
      if (Code != lxEnd && !IsSeparator(Code)) Invalid();
    }
  } catch (...) {
    // A parse error leaves no partial set of columns behind.
    ClearSortColumns();
    throw;
  }
}

void* TMemData::AllocSortBuf() {
  // The buffer holds a record plus its calculated part and is zeroed, so it is never empty.
  const size_t Size = size_t(std::max(RecordSize + CalcRecordSize, 1));
  void* B = Marshal::AllocMemory(Size);
  std::memset(B, 0, Size);
  return B;
}

void TMemData::FillCalcBuffer(void* SortBuf, const void* Record) {
  // Calculated values are not kept with the record: the calculated part starts null and is filled
  // only by OnGetCachedBuffer.
  std::memcpy(SortBuf, Record, size_t(RecordSize));
  if (CalcRecordSize > 0) {
    std::memset(static_cast<uint8_t*>(SortBuf) + RecordSize, 0, size_t(CalcRecordSize));
    // Without the event the calculated fields read as null.
    for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
      TFieldDesc* F = FieldDescs->GetItems(I);
      if (F->FieldDescKind == fdkCalculated && !F->IsBlob) SetFieldNull(*F, SortBuf, true);
    }
  }
  if (OnGetCachedBuffer) OnGetCachedBuffer(SortBuf, const_cast<void*>(Record));
}

int TMemData::CompareRecordsBySortColumns(const void* Buffer1, const void* Buffer2) {
  // The calculated buffers are filled at most once per pair of records, and only when a calculated
  // column is reached.
  bool Filled = false;
  for (int32_t I = 0; I < GetIndexFieldCount(); ++I) {
    TSortColumn* C = GetSortColumn(I);
    const TFieldDesc& F = *C->FieldDesc;
    const void* R1 = Buffer1;
    const void* R2 = Buffer2;
    if (F.FieldDescKind == fdkCalculated) {
      // Calculated fields live after the record: read them from the
      // temporary buffers, never from the records themselves.
      if (!SortBuf1) SortBuf1 = AllocSortBuf();
      if (!SortBuf2) SortBuf2 = AllocSortBuf();
      if (!Filled) {
        FillCalcBuffer(SortBuf1, Buffer1);
        FillCalcBuffer(SortBuf2, Buffer2);
        Filled = true;
      }
      R1 = SortBuf1;
      R2 = SortBuf2;
    }
    int R = CompareFieldValues(R1, R2, F, GetSortCompareOptions(*C), false);
    // The first column that differs decides the order; descending columns invert it, and the
    // result is normalised to -1 or 1.
    if (C->Descending) R = -R;
    if (R != 0) return R < 0 ? -1 : 1;
  }
  return 0;
}

int TMemData::CompareItemsBySortColumns(PItemHeader A, PItemHeader B) {
  return CompareRecordsBySortColumns(ItemRecord(A), ItemRecord(B));
}

int TMemData::CompareItemsByOrigRecNo(PItemHeader A, PItemHeader B) {
  // Items added after the first sort (no saved number) come last.
  const bool NA = A->OrigRecNo > 0, NB = B->OrigRecNo > 0;
  if (NA != NB) return NA ? -1 : 1;
  if (!NA) return 0;
  return CompareInt(A->OrigRecNo, B->OrigRecNo);
}

void TMemData::SortItems() {
  if (!FirstItem) return;
  const bool BySortColumns = GetIndexFieldCount() > 0;
  // With no sort columns and no saved order, there is nothing to sort or restore.
  if (!BySortColumns && !OriginalOrderSaved) return;
  if (BySortColumns && !OriginalOrderSaved) {
    // The order before the first sort, to come back to.
    int32_t K = 0;
    for (PItemHeader I = FirstItem; I; I = I->Next) I->OrigRecNo = ++K;
    OriginalOrderSaved = true;
  }
  std::vector<PItemHeader> Items;
  for (PItemHeader I = FirstItem; I; I = I->Next) Items.push_back(I);
  // A merge sort: no recursion over the list and no quadratic case on
  // presorted data. Records are relinked only when the sort completed.
  auto Compare = BySortColumns ? &TMemData::CompareItemsBySortColumns
                               : &TMemData::CompareItemsByOrigRecNo;
  std::stable_sort(Items.begin(), Items.end(),
                   [this, Compare](PItemHeader A, PItemHeader B) { return (this->*Compare)(A, B) < 0; });
  for (size_t K = 0; K < Items.size(); ++K) {
    Items[K]->Prev = K ? Items[K - 1] : nullptr;
    Items[K]->Next = K + 1 < Items.size() ? Items[K + 1] : nullptr;
  }
  // Items is not empty here, because FirstItem was checked at entry.
  FirstItem = Items.front();
  LastItem = Items.back();
  ReorderItems(nullptr, roFull);
  // Once the original order is restored, the saved numbers are given up; the next sort saves them
  // again.
  if (!BySortColumns) OriginalOrderSaved = false;
}

void TMemData::MoveItemToSortedPlace(PItemHeader Item, int Direction) {
  // Direction gives the side of the list the item belongs on. The item moves past every neighbour
  // that compares strictly beyond it, so equal records stop the move.
  if (!Item || Direction == 0 || GetIndexFieldCount() == 0) return;
  const void* Rec = ItemRecord(Item);
  if (Direction > 0) {
    PItemHeader T = Item;
    while (T->Next && CompareRecordsBySortColumns(Rec, ItemRecord(T->Next)) > 0) T = T->Next;
    if (T == Item) return;
    Unlink(Item, FirstItem, LastItem);
    LinkAfter(Item, T, LastItem);
  } else {
    PItemHeader T = Item;
    while (T->Prev && CompareRecordsBySortColumns(Rec, ItemRecord(T->Prev)) < 0) T = T->Prev;
    if (T == Item) return;
    Unlink(Item, FirstItem, LastItem);
    LinkBefore(Item, T, FirstItem);
  }
  // Moving the item invalidates the cached numbering.
  ClearRecNoCache();
}

void TMemData::MoveToSortedPlace(int Direction) { MoveItemToSortedPlace(CurrentItem, Direction); }

// ---------------------------------------------------------------------------
// Filtering

bool TMemData::IsFiltered() const {
  // Cached updates count as filtering, because items are then also selected by their update
  // status.
  return CachedUpdates || bool(FilterFunc) || (Filter && Filter->Root) || bool(FilterFunc2);
}

bool TMemData::OmitRecord(PItemHeader Item) {
  if (!Item) return true;
  // A cached result is reused unless results are configured not to be cached.
  if (Item->FilterResult != fsNotChecked && !FilterResultsNotCached)
    return Item->FilterResult == fsOmitted;
  bool Omit = false;
  // With cached updates, an item whose status type is excluded is omitted without running any
  // filter.
  if (CachedUpdates && !(FilterItemTypes & ItemTypeBit(Item->Status))) {
    Omit = true;
  } else {
    FilterRecBuf = ItemRecord(Item);
    TExpressionNode* Expr = GetFilterExpression();
    // When a filter may read calculated fields, it sees a buffer with those fields filled;
    // FilterRecBuf is the record the filter functions receive.
    if (CalcRecordSize > 0 && (FilterFunc || FilterFunc2 || (Expr && Expr->UsesCalcFields))) {
      if (!SortBuf1) SortBuf1 = AllocSortBuf();
      FillCalcBuffer(SortBuf1, ItemRecord(Item));
      FilterRecBuf = SortBuf1;
    }
    if (FilterFunc && !FilterFunc(FilterRecBuf)) {
      Omit = true;
    } else if (FilterFunc2 && !FilterFunc2(FilterRecBuf)) {
      Omit = true;
    } else if (Expr) {
      bool UsesCalc;
      if (!AsCondition(Evaluate(Expr, UsesCalc))) Omit = true;
    }
    // The third filter function runs only on records every other filter kept.
    if (!Omit && FilterFunc3 && !FilterFunc3(FilterRecBuf)) Omit = true;
  }
  if (!FilterResultsNotCached) Item->FilterResult = Omit ? fsOmitted : fsNotOmitted;
  return Omit;
}

void TMemData::ResetFilterResults() {
  for (PItemHeader I = FirstItem; I; I = I->Next) I->FilterResult = fsNotChecked;
}

void TMemData::FilterUpdated() {
  // All cached results are cleared before the full renumbering, which recounts the records under
  // the new filter.
  ResetFilterResults();
  ReorderItems(nullptr, roFull);
  Eof = RecordCount == 0;
}

void TMemData::SetFilterItemTypes(TItemTypes Value) {
  if (Value == FilterItemTypes) return;
  FilterItemTypes = Value;
  // An inactive set only stores the new item types; FilterUpdated runs only while it is active.
  if (Active) FilterUpdated();
}

void TMemData::SetFilterRecBuf(void* Buffer) {
  // With no buffer given, the filter reads the current item's record, or nothing when there is
  // none.
  FilterRecBuf = Buffer ? Buffer : (CurrentItem ? ItemRecord(CurrentItem) : nullptr);
}

void TMemData::UpdateCachedBuffers(PItemHeader FromItem, PItemHeader ToItem) {
  // The event is run over the item records only when there are no calculated fields. The walk goes
  // from FromItem to ToItem inclusive, with null meaning the list's ends.
  if (!OnGetCachedBuffer || CalcRecordSize >= 1) return;
  PItemHeader Last = ToItem ? ToItem : LastItem;
  for (PItemHeader I = FromItem ? FromItem : FirstItem; I; I = I->Next) {
    OnGetCachedBuffer(ItemRecord(I), nullptr);
    if (I == Last) break;
  }
}

// ---------------------------------------------------------------------------
// Record operations

PItemHeader TMemData::InsertItemRecord(void* Buffer) {
  PItemHeader Item = InsertItem();
  CurrentItem = Item;
  Bof = Eof = false;
  PutRecord(Buffer);
  if (HasBlobFields) {
    for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
      TFieldDesc* F = FieldDescs->GetItems(I);
      if (!F->IsBlob || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
      // Blobs are committed as the inserted record takes them, so their current content becomes
      // the stored content.
      TSharedObject* Obj = GetObjectFromBuf(ItemRecord(Item) + F->DataOffset);
      if (Obj && Obj->Is<TBlob>()) static_cast<TBlob*>(Obj)->Commit();
    }
  }
  return Item;
}

void TMemData::InsertRecord(void* Buffer) {
  // Without cached updates, the database insert runs first; if it throws, no item is added.
  if (!CachedUpdates) DoInsertRecord(Buffer);
  PItemHeader Item = InsertItemRecord(Buffer);
  if (GetIndexFieldCount() > 0) {
    // The item is compared with its next neighbour to find the side it moves to; with no neighbour
    // it looks backward.
    const int Direction =
        Item->Next ? CompareRecordsBySortColumns(ItemRecord(Item), ItemRecord(Item->Next)) : -1;
    MoveItemToSortedPlace(Item, Direction);
  }
  const bool Tracked = CachedUpdates && !DirectChanges;
  if (Tracked) {
    Item->Status = isAppended;
    Item->UpdateResult = urNone;
  }
  // The count is raised before renumbering, since ReorderItems uses RecordCount to choose its walk
  // direction.
  if (!OmitRecord(Item)) ++RecordCount;
  ReorderItems(Item, roInsert);
  if (Tracked) {
    auto* E = new TCacheItem();
    E->Item = Item;
    AddCacheItem(E);
  }
}

void TMemData::AppendRecord(void* Buffer) {
  SetToEnd();
  InsertRecord(Buffer);
}

void TMemData::MakeRollback(PItemHeader Item) {
  PItemHeader R = BlockManager->AllocItem();
  InitItem(R);
  // The rollback item starts as a copy of the current values. Its complex fields get references of
  // their own, so the two records release them independently.
  BlockManager->CopyRecord(Item, R);
  // The old values get references of their own.
  if (HasComplexFields) AddRefComplexFields(ItemRecord(R));
  Item->Rollback = R;
  if (!HasBlobFields) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (!F->IsBlob || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    uint8_t* Slot = ItemRecord(R) + F->DataOffset;
    TSharedObject* Obj = GetObjectFromBuf(Slot);
    if (!Obj || !Obj->Is<TBlob>()) continue;
    auto* Blob = static_cast<TBlob*>(Obj);
    // Only a blob with uncommitted changes is split between the two records.
    if (!Blob->HasRollback()) continue;
    // The old content goes to a blob of the rollback record's own; the
    // shared blob keeps only the new content.
    TBlob* Old = Blob->Clone(true);
    Old->EnableCache();
    Blob->Commit();
    SetObjectToBuf(Slot, Old);
    Blob->Release();
  }
}

void TMemData::UpdateRecord(void* Buffer) {
  PItemHeader Item = CurrentItem;
  if (!Item) throw EAssertionFailed("UpdateRecord: no current record");
  if (!CachedUpdates) {
    DoUpdateRecord(Buffer);
  } else if (!DirectChanges) {
    if (Item->Status == isUnmodified) {
      auto* E = new TCacheItem();
      E->Item = Item;
      AddCacheItem(E);
    }
    // An appended record not yet applied stays appended and keeps no old values; any other record
    // becomes updated, and its old values are saved once.
    if (!(Item->Status == isAppended && Item->UpdateResult != urApplied)) {
      Item->Status = isUpdated;
      if (!Item->Rollback) MakeRollback(Item);
    }
    Item->UpdateResult = urNone;
  }
  Posting = false;
  const bool WasOmitted = OmitRecord(Item);
  // The comparison is made before PutRecord, while the item still holds its old values; its sign
  // is the direction the item moves.
  const int Cmp = GetIndexFieldCount() > 0 ? CompareRecordsBySortColumns(Buffer, ItemRecord(Item)) : 0;
  PutRecord(Buffer);
  if (Cmp != 0) {
    MoveItemToSortedPlace(Item, Cmp);
    ReorderItems(nullptr, roFull);
  } else if (!WasOmitted && OmitRecord(Item)) {
    --RecordCount;
    ReorderItems(Item, roDelete);
  }
}

void TMemData::PostRecord(void* Buffer) {
  // The base post runs with FilterFunc switched off, and the function is restored on every path.
  // The current item is then checked again, and one that the filter newly omits is taken out of
  // the count.
  TFilterFunc Saved = FilterFunc;
  FilterFunc = TFilterFunc();
  try {
    TData::PostRecord(Buffer);
  } catch (...) {
    FilterFunc = Saved;
    throw;
  }
  FilterFunc = Saved;
  if (FilterFunc && CurrentItem) {
    const bool WasOmitted = CurrentItem->FilterResult == fsOmitted;
    CurrentItem->FilterResult = fsNotChecked;
    if (!WasOmitted && OmitRecord(CurrentItem)) {
      --RecordCount;
      ReorderItems(CurrentItem, roDelete);
    }
  }
}

void TMemData::DeleteRecord() {
  // On the last item, the provider gets a chance to read more rows before the delete.
  if (CurrentItem && CurrentItem == LastItem) Fetch(false);
  PItemHeader Cur = CurrentItem;
  if (!Cur) throw EAssertionFailed("DeleteRecord: no current record");
  if (!CachedUpdates) {
    // Without cached updates, the database delete runs first and the item is removed only if it
    // succeeds.
    FetchRecordValues(ItemRecord(Cur));
    DoDeleteRecord();
    RemoveRecord();
    return;
  }
  if (DirectChanges) {
    RemoveRecord();
    return;
  }
  switch (Cur->Status) {
    case isDeleted:
      return;
    case isUnmodified: {
      auto* E = new TCacheItem();
      E->Item = Cur;
      AddCacheItem(E);
      Cur->Status = isDeleted;
      Cur->UpdateResult = urNone;
      break;
    }
    case isAppended:
      if (Cur->UpdateResult != urApplied) {
        // An append that was never applied has nothing to undo in the database, so it is dropped
        // entirely.
        RemoveCacheItem(Cur);
        DeleteItem(Cur);
        break;
      }
      [[fallthrough]];
    case isUpdated: {
      PItemHeader FormerNext = Cur->Next, FormerPrev = Cur->Prev;
      // An updated record takes back its old values, and stays in the list marked as deleted. The
      // position moves to the neighbour that now occupies its place.
      if (Cur->Status == isUpdated) RestoreFromRollback(Cur);
      Cur->Status = isDeleted;
      Cur->UpdateResult = urNone;
      Cur->RecNo = 0;
      if (FormerNext)
        CurrentItem = FormerNext->Prev ? FormerNext->Prev : FirstItem;
      else if (FormerPrev)
        CurrentItem = FormerPrev->Next ? FormerPrev->Next : LastItem;
      break;
    }
  }
  if (CurrentItem) CurrentItem->FilterResult = fsNotChecked;
  --RecordCount;
  ReorderItems(CurrentItem, roDelete);
}

void TMemData::RemoveRecord() {
  PItemHeader Cur = CurrentItem;
  if (!Cur) return;
  bool Removed = false;
  if (CachedUpdates) {
    // With cached updates, RevertCurrent handles the record first. An appended record that was in
    // the change cache counts as removed by that step, so it is not deleted a second time.
    Removed = Cur->Status == isAppended && FindCacheItem(Cur) != nullptr;
    RevertCurrent();
  }
  if (!Removed) {
    // Visibility is read before deletion, so that only a counted record lowers RecordCount.
    const bool Visible = !OmitRecord(Cur);
    DeleteItem(Cur);
    if (Visible) --RecordCount;
  }
  ReorderItems(CurrentItem, roDelete);
}

}  // namespace ax
