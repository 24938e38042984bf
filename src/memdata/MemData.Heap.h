// The record store's two allocators: the string heap for out-of-line values
// of records (8-bit and UTF-16 strings and byte strings) and the block
// manager for the items of the in-memory record set.
//
// Part of the MemData unit: include "memdata/MemData.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/Object.h"
#include "rtl/Threads.h"

namespace ax {

// ---------------------------------------------------------------------------
// String heap

// Size classes: class n holds buffers of n x 8 bytes (8 to 2000 bytes).
constexpr int32_t SmallSizeClasses = 250;
constexpr int32_t StringHeapPageSize = 16384;
// Usable bytes per page: the page less its 8-byte link to the previous page.
constexpr int32_t StringHeapPageUsable = StringHeapPageSize - 8;
// Bytes before the data of a heap buffer: a 32-bit size and a 16-bit
// reference word.
constexpr int32_t StringHeapBufHeader = 6;
// Reference word of a buffer on a free list; one owner is 101.
constexpr uint16_t RefNull = 100;

// A short value of a blob field of a fetched row sits in a string-heap
// buffer instead of a blob object of its own: the buffer holds a pointer to
// the blob object made for the value on demand (nil until then), the
// value's length in bytes (32 bits), a 16-bit word that is 1 for UTF-16
// text, then the value (an empty value has a shorter form: see
// MemData.Buffer.h). A slot refers to such a buffer with its lowest bit
// set (heap buffers lie at even addresses, objects at aligned ones). The
// longest such value still fills a buffer of the largest size class, carved
// from a page: a longer one takes an allocation of its own either way, and
// gets a blob object.
constexpr int32_t ShortBlobHeader = 14;
constexpr int32_t ShortBlobMaxBytes = SmallSizeClasses * 8 - ShortBlobHeader;

using TSmallTab = void* [SmallSizeClasses];

// Holds small buffers in 250 size classes carved from 16384-byte pages and
// recycled through free lists; larger buffers are separate allocations. Each
// buffer carries a reference word so that records can share it.
class TStringHeap : public TObject {
  AX_CLASS(TStringHeap, TObject)
 public:
  TStringHeap();
  ~TStringHeap() override;
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;

  // A buffer of at least Size bytes with one owner; nullptr for Size <= 0.
  void* AllocBuf(int32_t Size);
  // Drops one owner; the last one returns the buffer. nullptr does nothing.
  void DisposeBuf(void* Buf);
  // Adds an owner. nullptr does nothing.
  void AddRefStr(void* Buf);

  // Copies of 8-bit text with a terminating zero; Len < 0 means the
  // zero-terminated length of S. nullptr for nullptr.
  char* AllocStr(const char* S, int32_t Len = -1);
  // Trailing blanks and zero bytes are dropped; Len becomes the kept length.
  char* AllocTrimmedStr(const char* S, int32_t& Len);
  // UTF-16 twins (Len in units).
  char16_t* AllocWideStr(const char16_t* S, int32_t Len = -1);
  char16_t* AllocTrimmedWideStr(const char16_t* S, int32_t& Len);

  static bool IsSmallSize(int32_t Class) noexcept { return Class <= SmallSizeClasses; }
  // Frees every page and empties the free lists. Large buffers are left to
  // their owners.
  void Clear();
  // As Clear, but the newest page stays (empty) for the values that follow.
  void Reset();
  void SetThreadSafe(bool Value);
  bool GetThreadSafe() const noexcept { return ThreadSafe; }

  // The size field and reference word of a buffer handed out by the heap.
  static int32_t BufSize(const void* Buf) noexcept;
  static uint16_t BufRefCount(const void* Buf) noexcept;

  bool GetEmpty() const noexcept { return Empty; }
  bool GetHasLarge() const noexcept { return HasLarge; }

  TSmallTab SmallTab = {};
  // Whether a free list of SmallTab was given a buffer since the lists were
  // last emptied (a heap whose values leave all at once has none to empty).
  bool HasFreeLists = false;
  int32_t FreeSize = StringHeapPageUsable;
  uint8_t* Page = nullptr;
  bool Empty = true;
  bool HasLarge = false;
  bool ThreadSafe = false;
  std::unique_ptr<TCriticalSection> Lock;

 private:
  void* DoAllocBuf(int32_t Size);
  void DoDisposeBuf(void* Buf);
  void NewPage();
  // Frees every page but Keep (nullptr: all) and empties the free lists.
  void FreePages(uint8_t* Keep);
};

// ---------------------------------------------------------------------------
// Block manager

// Update status of a record of the in-memory record set.
enum TItemStatus : uint8_t { isUnmodified, isUpdated, isAppended, isDeleted };
// Result of applying a cached change.
enum TUpdateRecAction : uint8_t { urFail, urAbort, urSkip, urRetry, urApplied, urNone, urSuspended };
// Cached filter test result of an item.
enum TItemFilterState : uint8_t { fsNotChecked, fsNotOmitted, fsOmitted };

struct TBlockHeader;

#pragma pack(push, 1)
// Start of every item; the item's record buffer follows directly.
struct TItemHeader {
  TBlockHeader* Block;
  TItemHeader* Prev;
  TItemHeader* Next;
  TItemHeader* Rollback;
  TItemStatus Status;
  TUpdateRecAction UpdateResult;
  int32_t RecNo;
  int32_t OrigRecNo;
  uint8_t Marker;
  TItemFilterState FilterResult;
};

// Start of every block; the items follow directly.
struct TBlockHeader {
  uint16_t ItemCount;
  uint16_t UsedItems;
  TBlockHeader* Prev;
  TBlockHeader* Next;
};
#pragma pack(pop)
using PItemHeader = TItemHeader*;
using PBlockHeader = TBlockHeader*;

constexpr uint8_t ItemMarkerFree = 0xDD;
constexpr uint8_t ItemMarkerUsed = 0xEE;

// Allocates the items of the in-memory record set in blocks of 25 items and
// recycles them through a free list; a block goes back to the system when
// its last item is freed.
class TBlockManager : public TObject {
  AX_CLASS(TBlockManager, TObject)
 public:
  TBlockManager() = default;
  ~TBlockManager() override;
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;

  // A block of Count items (none used). A stand-alone block is linked into
  // nothing; any other goes to the head of the block list.
  void AllocItemBlock(PBlockHeader& Block, int32_t Count, bool StandAlone = false);
  // A fresh block of Count items replaces Block; the items' contents are lost.
  void ReallocItemBlock(PBlockHeader& Block, int32_t Count);
  void FreeBlock(PBlockHeader Block, bool StandAlone = false);
  void FreeAllBlocks();
  void AddFreeBlock();

  void AllocItem(PItemHeader& Item);
  PItemHeader AllocItem() {
    PItemHeader I = nullptr;
    AllocItem(I);
    return I;
  }
  void FreeItem(PItemHeader Item);

  // PutRecord and CopyRecord note that a record was written from elsewhere
  // (RecordsWritten) until FreeAllBlocks.
  void PutRecord(PItemHeader Item, const void* Buf);
  void GetRecord(PItemHeader Item, void* Buf) const;
  void CopyRecord(PItemHeader Source, PItemHeader Dest);
  static uint8_t* GetRecordPtr(PItemHeader Item) noexcept {
    return reinterpret_cast<uint8_t*>(Item) + sizeof(TItemHeader);
  }
  // The item at Index of a block (0-based). Inline: a fetch asks for
  // several items of every row it adds.
  PItemHeader ItemOfBlock(PBlockHeader Block, int32_t Index) const noexcept {
    return reinterpret_cast<PItemHeader>(reinterpret_cast<uint8_t*>(Block) + sizeof(TBlockHeader) +
                                         size_t(Index) * (sizeof(TItemHeader) + size_t(RecordSize)));
  }

  int32_t RecordSize = 0;
  PItemHeader FirstFree = nullptr;
  PBlockHeader FirstBlock = nullptr;
  uint16_t DefaultItemCount = 25;
  bool RecordsWritten = false;
};

}  // namespace ax
