// The in-memory record set: every record of a record set kept in a doubly
// linked list of items, with a position, record numbers, bookmarks, sorting
// by index field names, filtering and cached updates.
//
// Part of the MemData unit: include "memdata/MemData.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRTypes.h"

namespace ax {

// One entry of the update cache: a changed item, and the old values as they
// were before an apply overwrote its rollback record.
class TCacheItem : public TObject {
  AX_CLASS(TCacheItem, TObject)
 public:
  PItemHeader Item = nullptr;
  PItemHeader Saved = nullptr;
  TCacheItem* Next = nullptr;
};

using TRecordNoCache = std::vector<PItemHeader>;
enum TReorderOption : uint8_t { roInsert, roDelete, roFull };

constexpr TItemTypes ItemTypeBit(TItemStatus S) noexcept { return TItemTypes(1u << S); }
constexpr TUpdateRecKinds UpdateKindBit(TUpdateRecKind K) noexcept {
  return TUpdateRecKinds(1u << K);
}
constexpr TUpdateRecKinds AllUpdateKinds = 7;

class TMemData : public TData {
  AX_CLASS(TMemData, TData)
 public:
  TMemData();
  ~TMemData() override;

  // -- data structures and life cycle
  void CreateDataStructures() override;
  void FreeDataStructures() override;
  void ResetData() override;
  void ReleaseData() override;
  void InternalInitFields() override;
  void ClearFields() override;
  void Reopen() override;
  void ShareDataWith(TData* Source) override;
  void UnshareData() override;
  void SyncFromSource() override;

  // -- items
  virtual void InitItem(PItemHeader Item);
  virtual void DeleteItem(PItemHeader Item);
  PItemHeader AppendItem();
  PItemHeader InsertItem();
  bool GotoItem(PItemHeader Item);
  // True when Item is an item of this data's block manager that is in use.
  bool IsItemInUse(PItemHeader Item) const noexcept;
  PItemHeader GetFirstItem() const noexcept { return FirstItem; }
  PItemHeader GetLastItem() const noexcept { return LastItem; }
  PItemHeader GetCurrentItem() const noexcept { return CurrentItem; }
  int32_t GetDataVersion() const noexcept { return DataVersion; }
  uint8_t* ItemRecord(PItemHeader Item) const noexcept { return TBlockManager::GetRecordPtr(Item); }

  // -- records
  bool IsEof() const override { return Eof && !CurrentItem; }
  bool IsBof() const override { return Bof && !CurrentItem; }
  void SetToBegin() override;
  void SetToEnd() override;
  void GetRecord(void* Buffer) override;
  void GetNextRecord(void* Buffer) override;
  void GetPriorRecord(void* Buffer) override;
  void PutRecord(void* Buffer) override;
  void PutRecordUnmodified(void* Buffer);
  void InsertRecord(void* Buffer) override;
  void AppendRecord(void* Buffer) override;
  void UpdateRecord(void* Buffer) override;
  void DeleteRecord() override;
  void PostRecord(void* Buffer) override;
  void RemoveRecord();
  void GetOldRecord(void* Buffer) override;
  virtual bool Fetch(bool Backward);

  // -- numbers and bookmarks
  int32_t GetRecNo() const override;
  void SetRecNo(int32_t Value) override;
  void BuildRecNoCache(int32_t& Count);
  void ClearRecNoCache() noexcept {
    if (RecNoCache) RecNoCache->clear();
  }
  void ReorderItems(PItemHeader Item, TReorderOption Option);
  void RenumberFrom(PItemHeader Item, bool Counted, bool Backward);
  void GetBookmark(TRecBookmark* Bookmark) override;
  void SetToBookmark(const TRecBookmark* Bookmark) override;
  bool BookmarkValid(const TRecBookmark* Bookmark) override;
  int CompareBookmarks(const TRecBookmark* B1, const TRecBookmark* B2) override;

  // -- sorting
  virtual void CheckIndexFieldNames() {}
  virtual void InitSortColumn(TSortColumn& Column);
  virtual bool IsSpecificDataType() const { return false; }
  virtual bool GetSpecificTypeDesc(uint16_t& DataType, std::string& TypeName, int32_t& Length,
                                   int32_t& Scale) const;
  virtual void SetIndexFieldNames(const std::string& Text);
  virtual void SortItems();
  void ParseIndexFieldNames();
  int CompareRecordsBySortColumns(const void* Buffer1, const void* Buffer2);
  TSortColumn* GetSortColumn(int32_t Index) const {
    return static_cast<TSortColumn*>(SortColumns->Get(Index));
  }
  int32_t GetIndexFieldCount() const { return SortColumns ? SortColumns->Count() : 0; }
  const std::string& GetIndexFieldNames() const noexcept { return IndexFieldNames; }
  void ClearSortColumns();
  void MoveToSortedPlace(int Direction);

  // -- filtering
  bool IsFiltered() const;
  bool OmitRecord(PItemHeader Item);
  void ResetFilterResults();
  void FilterUpdated() override;
  void SetFilterItemTypes(TItemTypes Value) override;
  void SetFilterRecBuf(void* Buffer) override;
  void UpdateCachedBuffers(PItemHeader FromItem, PItemHeader ToItem);

  // -- cached updates
  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  bool HasUnappliedUpdates() override;
  bool HasPendingChanges() override;
  void SetCacheRecBuf(void* NewBuf, void* OldBuf) override;
  void ApplyCachedUpdates(TUpdateRecKinds Kinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void RevertItem(PItemHeader Item);
  void RestoreFromRollback(PItemHeader Item);
  void AddCacheItem(TCacheItem* Entry);
  void RemoveCacheItem(PItemHeader Item);
  void FreeCacheItem(TCacheItem* Entry);
  TCacheItem* FindCacheItem(PItemHeader Item) const;

  // -- state
  TCacheItem* CacheFirst = nullptr;
  TCacheItem* CacheLast = nullptr;
  int32_t DataVersion = 0;
  TCRObjectList* SortColumns = nullptr;
  void* SortBuf1 = nullptr;
  void* SortBuf2 = nullptr;
  TRecordNoCache* RecNoCache = nullptr;
  std::string IndexFieldNames;
  bool OriginalOrderSaved = false;
  PItemHeader FirstItem = nullptr;
  PItemHeader LastItem = nullptr;
  PItemHeader CurrentItem = nullptr;
  TBlockManager* BlockManager = nullptr;
  // The structures this record set made; SortColumns, RecNoCache and
  // BlockManager point to them or, while the data is shared, to the
  // source's.
  std::unique_ptr<TCRObjectList> OwnSortColumns_;
  std::unique_ptr<TRecordNoCache> OwnRecNoCache_;
  std::unique_ptr<TBlockManager> OwnBlockManager_;
  void MoveOwnedStructures(TData& Other) override;

 protected:
  PItemHeader InsertItemRecord(void* Buffer);
  void MoveItemToSortedPlace(PItemHeader Item, int Direction);
  // Reverts the current record's cached change without renumbering.
  void RevertCurrent();
  void UnlinkCacheItem(TCacheItem* Entry);
  int CompareItemsBySortColumns(PItemHeader A, PItemHeader B);
  int CompareItemsByOrigRecNo(PItemHeader A, PItemHeader B);
  void ReleaseItemValues(PItemHeader Item);
  void FreeRollback(PItemHeader Item);
  void MakeRollback(PItemHeader Item);
  void* AllocSortBuf();
  // Fills SortBuf with the record and its calculated fields.
  void FillCalcBuffer(void* SortBuf, const void* Record);

 private:
  void CreateMemDataStructures();
  void FreeMemDataStructures();

  // The apply walk's place in the cache, kept right when the apply event
  // removes entries.
  TCacheItem* ApplyCurrent_ = nullptr;
  TCacheItem* ApplyNext_ = nullptr;
  TCacheItem* ApplyRunStart_ = nullptr;
  bool ApplyCurrentRemoved_ = false;
  bool ApplyCacheChanged_ = false;
  // ObjectsPlacedCount() when the store was last empty (see ReleaseData).
  uint64_t ObjectsPlacedAtEmpty_ = ObjectsPlacedCount();
};

}  // namespace ax
