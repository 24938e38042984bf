// The string heap and the block manager.
#include <cstring>
#include <mutex>

#include "core/CRMemory.h"
#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// A buffer's header lies just before its data: 32-bit size, 16-bit word.
inline uint8_t* Header(void* Buf) noexcept {
  // The six header bytes sit directly before the data pointer handed out, so a buffer's size and
  // reference word are found from its data address alone.
  return static_cast<uint8_t*>(Buf) - StringHeapBufHeader;
}
inline const uint8_t* Header(const void* Buf) noexcept {
  return static_cast<const uint8_t*>(Buf) - StringHeapBufHeader;
}
inline int32_t GetSize(const void* Buf) noexcept {
  int32_t S;
  // Read through memcpy because headers need not be aligned: a page's first buffer has its header
  // at page offset 8, but a following 16-byte buffer has its header at offset 30, so its 32-bit
  // size sits at an address that is not a multiple of 4.
  std::memcpy(&S, Header(Buf), 4);
  return S;
}
inline void SetSize(void* Buf, int32_t S) noexcept { std::memcpy(Header(Buf), &S, 4); }
inline uint16_t GetRef(const void* Buf) noexcept {
  uint16_t R;
  std::memcpy(&R, Header(Buf) + 4, 2);
  return R;
}
inline void SetRef(void* Buf, uint16_t R) noexcept { std::memcpy(Header(Buf) + 4, &R, 2); }
// One pointer-sized link serves two uses: the first bytes of a page point at the previous page,
// and the first data bytes of a buffer on a free list point at the next free buffer of its class.
inline void* GetLink(const void* P) noexcept {
  void* L;
  std::memcpy(&L, P, sizeof(void*));
  return L;
}
inline void SetLink(void* P, void* L) noexcept { std::memcpy(P, &L, sizeof(void*)); }

// Refuses a text length whose buffer size would not fit 32 bits.
void CheckStrLen(int64_t Bytes) {
  // Bytes counts the buffer with its terminator, so a text of INT32_MAX characters is already
  // refused.
  if (Bytes > INT32_MAX) throw EOutOfMemory("Out of memory");
}

// Locks the heap's lock while it exists.
class THeapGuard {
 public:
  // A null lock, as on a heap that is not thread-safe, makes the guard do nothing.
  explicit THeapGuard(TCriticalSection* L) : L_(L) {
    if (L_) L_->Enter();
  }
  ~THeapGuard() {
    if (L_) L_->Leave();
  }
  THeapGuard(const THeapGuard&) = delete;
  THeapGuard& operator=(const THeapGuard&) = delete;

 private:
  TCriticalSection* L_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TStringHeap

TStringHeap::TStringHeap() = default;

TStringHeap::~TStringHeap() {
  // Clear still takes the lock, so the lock is dropped only after it.
  Clear();
  Lock.reset();
}

int32_t TStringHeap::BufSize(const void* Buf) noexcept { return GetSize(Buf); }
uint16_t TStringHeap::BufRefCount(const void* Buf) noexcept { return GetRef(Buf); }

// The new page becomes the head of the page chain, linked to the previous head; whatever room the
// old head still had is no longer carved from.
void TStringHeap::NewPage() {
  auto* P = static_cast<uint8_t*>(Marshal::AllocMemory(StringHeapPageSize));
  SetLink(P, Page);
  Page = P;
  FreeSize = StringHeapPageUsable;
}

void* TStringHeap::AllocBuf(int32_t Size) {
  // Sizes of zero or less return before the lock is taken.
  if (Size <= 0) return nullptr;
  THeapGuard G(Lock.get());
  return DoAllocBuf(Size);
}

void* TStringHeap::DoAllocBuf(int32_t Size) {
  // Any allocation, even one from a free list, gives Reset and Clear work to do again.
  Empty = false;
  // Computed in 64 bits: Size may be close to the 32-bit limit.
  const int64_t Class = (int64_t(Size) + 7) / 8;
  if (Class <= SmallSizeClasses) {
    void*& Head = SmallTab[Class - 1];
    if (Head) {
      // A recycled buffer keeps the size of its class; its reference word goes from RefNull to one
      // owner.
      void* Buf = Head;
      Head = GetLink(Buf);
      SetRef(Buf, uint16_t(GetRef(Buf) + 1));
      return Buf;
    }
    const int32_t Rounded = int32_t(Class * 8);
    if (!Page) {
      NewPage();
    } else if (FreeSize < Rounded + StringHeapBufHeader) {
      // The rest of the page becomes a free buffer of the class it can hold.
      const int32_t RestClass = (FreeSize - StringHeapBufHeader) / 8;
      // For example, FreeSize 30 with a 32-byte request: 30 < 38, so the rest becomes a class-3
      // buffer of 24 bytes and a new page starts.
      if (RestClass > 0) {
        // The next unused position: past the 8-byte page link, the bytes already carved, and the
        // new buffer's header.
        void* Rest = Page + 8 + (StringHeapPageUsable - FreeSize) + StringHeapBufHeader;
        SetSize(Rest, RestClass * 8);
        SetRef(Rest, RefNull);
        SetLink(Rest, SmallTab[RestClass - 1]);
        SmallTab[RestClass - 1] = Rest;
        HasFreeLists = true;
      }
      NewPage();
    }
    void* Buf = Page + 8 + (StringHeapPageUsable - FreeSize) + StringHeapBufHeader;
    int32_t BufSz = Rounded;
    FreeSize -= Rounded + StringHeapBufHeader;
    // 14 is a header plus the smallest class, so less cannot hold another buffer; with FreeSize 13
    // the buffer grows by 8 unless that passes 2000 bytes, and the last bytes stay unused.
    if (FreeSize < 14) {
      // Too little for another buffer: give it to this one when it still
      // fits a class, and start a new page.
      const int32_t Extra = FreeSize / 8 * 8;
      if (BufSz + Extra <= SmallSizeClasses * 8) BufSz += Extra;
      SetSize(Buf, BufSz);
      SetRef(Buf, RefNull + 1);
      NewPage();
      return Buf;
    }
    SetSize(Buf, BufSz);
    SetRef(Buf, RefNull + 1);
    return Buf;
  }
  // A large buffer keeps its exact size, so DoDisposeBuf later computes a class above 250 from it
  // and frees the allocation instead of listing it.
  auto* P = static_cast<uint8_t*>(Marshal::AllocMemory(size_t(Size) + StringHeapBufHeader));
  void* Buf = P + StringHeapBufHeader;
  SetSize(Buf, Size);
  SetRef(Buf, RefNull + 1);
  HasLarge = true;
  return Buf;
}

void TStringHeap::DisposeBuf(void* Buf) {
  // nullptr returns before the lock is taken.
  if (!Buf) return;
  THeapGuard G(Lock.get());
  DoDisposeBuf(Buf);
}

void TStringHeap::DoDisposeBuf(void* Buf) {
  const uint16_t R = GetRef(Buf);
  // A word at or below RefNull means the buffer is already on a free list, so a second release is
  // refused.
  if (R < RefNull + 1) throw EAssertionFailed("DisposeBuf failed");
  if (R > RefNull + 1) {
    SetRef(Buf, uint16_t(R - 1));
    return;
  }
  SetRef(Buf, RefNull);
  // The class comes from the stored size; a stored size of 0 would give class 0 and index before
  // SmallTab.
  const int64_t Class = (int64_t(GetSize(Buf)) + 7) / 8;
  if (Class == 0) throw EAssertionFailed("SmallTab in DisposeBuf failed");
  if (Class <= SmallSizeClasses) {
    // The free-list link overwrites the first data bytes; small buffers go back to the system only
    // when their pages are freed.
    SetLink(Buf, SmallTab[Class - 1]);
    SmallTab[Class - 1] = Buf;
    HasFreeLists = true;
  } else {
    // Header(Buf) is the start of the separate allocation made by DoAllocBuf.
    Marshal::FreeMemory(Header(Buf));
  }
}

void TStringHeap::AddRefStr(void* Buf) {
  if (!Buf) return;
  const uint16_t R = GetRef(Buf);
  // A buffer on a free list gets no owner this way; only AllocBuf takes it back into use.
  if (R <= RefNull) throw EAssertionFailed("AddRefStr failed");
  // The word is 16 bits wide: refuse a count that would wrap rather than
  // let a later release free a buffer that still has owners.
  if (R == 0xFFFF) throw EAssertionFailed("AddRefStr failed");
  SetRef(Buf, uint16_t(R + 1));
}

// Length 0 still yields a class-1 buffer holding the terminator, so a non-null S never gives
// nullptr.
char* TStringHeap::AllocStr(const char* S, int32_t Len) {
  if (!S) return nullptr;
  if (Len < 0) {
    const size_t N = std::strlen(S);
    // Checked before the narrowing cast, so a length past 32 bits is refused rather than wrapped.
    CheckStrLen(int64_t(N) + 1);
    Len = int32_t(N);
  }
  CheckStrLen(int64_t(Len) + 1);
  auto* Buf = static_cast<char*>(AllocBuf(Len + 1));
  std::memcpy(Buf, S, size_t(Len));
  Buf[Len] = 0;
  return Buf;
}

// Len must be given here and trimming runs from its end: "ab  " with Len 4 keeps 2, while an
// all-blank or negative Len keeps 0 and still gets a buffer holding just the terminator.
char* TStringHeap::AllocTrimmedStr(const char* S, int32_t& Len) {
  if (!S) return nullptr;
  while (Len > 0 && (S[Len - 1] == ' ' || S[Len - 1] == 0)) --Len;
  if (Len < 0) Len = 0;
  CheckStrLen(int64_t(Len) + 1);
  auto* Buf = static_cast<char*>(AllocBuf(Len + 1));
  if (Len > 0) std::memcpy(Buf, S, size_t(Len));
  Buf[Len] = 0;
  return Buf;
}

char16_t* TStringHeap::AllocWideStr(const char16_t* S, int32_t Len) {
  if (!S) return nullptr;
  if (Len < 0) {
    Len = 0;
    // The length is checked at each step, so counting stops with an error before the count or the
    // buffer size could pass 32 bits.
    while (S[Len]) {
      CheckStrLen(2 * (int64_t(Len) + 2));
      ++Len;
    }
  }
  // Two bytes per unit plus a 16-bit terminator: Len 5 takes a 12-byte request, which is class 2.
  CheckStrLen(2 * int64_t(Len) + 2);
  auto* Buf = static_cast<char16_t*>(AllocBuf(2 * Len + 2));
  std::memcpy(Buf, S, size_t(Len) * 2);
  Buf[Len] = 0;
  return Buf;
}

char16_t* TStringHeap::AllocTrimmedWideStr(const char16_t* S, int32_t& Len) {
  if (!S) return nullptr;
  while (Len > 0 && (S[Len - 1] == u' ' || S[Len - 1] == 0)) --Len;
  if (Len < 0) Len = 0;
  CheckStrLen(2 * int64_t(Len) + 2);
  auto* Buf = static_cast<char16_t*>(AllocBuf(2 * Len + 2));
  if (Len > 0) std::memcpy(Buf, S, size_t(Len) * 2);
  Buf[Len] = 0;
  return Buf;
}

void TStringHeap::Clear() {
  // An empty heap may still hold the page Reset kept.
  if (Empty && !Page) return;
  THeapGuard G(Lock.get());
  FreePages(nullptr);
}

void TStringHeap::Reset() {
  // Empty means nothing was allocated since the pages were last freed, so there is nothing to
  // reset.
  if (Empty) return;
  THeapGuard G(Lock.get());
  // The newest page stays for the next values: a record set read again and
  // again (a lookup by key) allocates no page each time.
  FreePages(Page);
}

// Pages are walked from the newest through their links. Every buffer carved from a page, the kept
// one included, stops being valid: FreeSize restarts the kept page from its start, and the free
// lists are emptied because their buffers lay in those pages.
void TStringHeap::FreePages(uint8_t* Keep) {
  uint8_t* P = Page;
  while (P) {
    uint8_t* Prev = static_cast<uint8_t*>(GetLink(P));
    if (P != Keep) Marshal::FreeMemory(P);
    P = Prev;
  }
  Page = Keep;
  // The kept page becomes the only page, so its link to the older, freed pages is cut.
  if (Page) SetLink(Page, nullptr);
  FreeSize = StringHeapPageUsable;
  if (HasFreeLists) {
    for (auto& H : SmallTab) H = nullptr;
    HasFreeLists = false;
  }
  Empty = true;
  // HasLarge is cleared even though large buffers stay with their owners.
  HasLarge = false;
}

void TStringHeap::SetThreadSafe(bool Value) {
  if (Value == ThreadSafe) return;
  if (Value) {
    // The lock is made when the heap turns thread-safe and dropped when it turns back; the early
    // return on an unchanged value keeps each from happening twice.
    if (Lock) throw EAssertionFailed("Lock already exists");
    Lock = std::make_unique<TCriticalSection>();
  } else {
    Lock.reset();
  }
  ThreadSafe = Value;
}

// ---------------------------------------------------------------------------
// TBlockManager

namespace {
// The largest block that AllocItemBlock accepts, header included: the 32-bit limit.
constexpr int64_t MaxBlockBytes = 2147483647;
}

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

void TBlockManager::AllocItemBlock(PBlockHeader& Block, int32_t Count, bool StandAlone) {
  // The item count is kept in 16 bits.
  if (Count <= 0 || Count > 0xFFFF || RecordSize < 0)
    throw Exception(Format("Memory can't be allocated for %s rows, size of %s each",
                           {IntToStr(Count), IntToStr(RecordSize)}));
  // Each item is its header followed by its record. The product is computed in 64 bits, so 65,535
  // items of a large record cannot wrap before the check.
  const int64_t Bytes = int64_t(Count) * (int64_t(RecordSize) + int64_t(sizeof(TItemHeader)));
  if (Bytes > MaxBlockBytes - int64_t(sizeof(TBlockHeader)))
    throw Exception(Format("Memory can't be allocated for %s rows, size of %s each",
                           {IntToStr(Count), IntToStr(RecordSize)}));
  // Item headers are left uninitialized here; AddFreeBlock sets them up for the blocks it makes.
  auto* B = static_cast<PBlockHeader>(Marshal::AllocMemory(size_t(Bytes) + sizeof(TBlockHeader)));
  B->ItemCount = uint16_t(Count);
  B->UsedItems = 0;
  B->Prev = nullptr;
  B->Next = nullptr;
  // A stand-alone block is never reached by FreeAllBlocks; its owner has to free it.
  if (!StandAlone) {
    B->Next = FirstBlock;
    if (FirstBlock) FirstBlock->Prev = B;
    FirstBlock = B;
  }
  Block = B;
}

void TBlockManager::ReallocItemBlock(PBlockHeader& Block, int32_t Count) {
  if (!Block) return;
  // The fresh block is made first, so a failed allocation leaves Block and the list as they were.
  PBlockHeader Fresh = nullptr;
  AllocItemBlock(Fresh, Count, true);
  PBlockHeader Old = Block;
  // The fresh block takes the old one's place in the list; a block outside the list has null
  // links. Nothing is copied, and pointers to items of the old block dangle once it is freed.
  Fresh->Prev = Old->Prev;
  Fresh->Next = Old->Next;
  Fresh->ItemCount = uint16_t(Count);
  Fresh->UsedItems = 0;
  if (Fresh->Prev) Fresh->Prev->Next = Fresh;
  if (Fresh->Next) Fresh->Next->Prev = Fresh;
  if (FirstBlock == Old) FirstBlock = Fresh;
  Marshal::FreeMemory(Old);
  Block = Fresh;
}

void TBlockManager::FreeBlock(PBlockHeader Block, bool StandAlone) {
  if (!Block) return;
  if (!StandAlone) {
    if (Block->Prev) Block->Prev->Next = Block->Next;
    if (Block->Next) Block->Next->Prev = Block->Prev;
    if (FirstBlock == Block) FirstBlock = Block->Next;
  }
  Marshal::FreeMemory(Block);
}

void TBlockManager::FreeAllBlocks() {
  while (FirstBlock) FreeBlock(FirstBlock);
  // Every item went away with its block, so the free list is empty.
  FirstFree = nullptr;
  RecordsWritten = false;
}

// Each item is pushed onto the head of the free list, so after the loop the block's last item is
// handed out first, and the next DefaultItemCount AllocItem calls take the items in reverse index
// order.
void TBlockManager::AddFreeBlock() {
  PBlockHeader B = nullptr;
  AllocItemBlock(B, DefaultItemCount);
  for (int32_t I = 0; I < B->ItemCount; ++I) {
    PItemHeader Item = ItemOfBlock(B, I);
    Item->Block = B;
    Item->Marker = ItemMarkerFree;
    Item->Prev = nullptr;
    Item->Next = FirstFree;
    if (FirstFree) FirstFree->Prev = Item;
    FirstFree = Item;
  }
}

void TBlockManager::AllocItem(PItemHeader& Item) {
  // An empty free list grows by a whole block before the pop.
  if (!FirstFree) AddFreeBlock();
  Item = FirstFree;
  // A head that is not marked free means the list or an item header was overwritten.
  if (Item->Marker != ItemMarkerFree) throw EAssertionFailed("Free item is not marked as free");
  Item->Marker = ItemMarkerUsed;
  FirstFree = Item->Next;
  if (FirstFree) FirstFree->Prev = nullptr;
  Item->Prev = nullptr;
  Item->Next = nullptr;
  Item->Block->UsedItems++;
}

void TBlockManager::FreeItem(PItemHeader Item) {
  if (!Item) return;
  // Refuses a second free of the same item, and any item not marked used.
  if (Item->Marker != ItemMarkerUsed) throw EAssertionFailed("Item is not in use");
  Item->Marker = ItemMarkerFree;
  PBlockHeader B = Item->Block;
  // UsedItems == 1 means this is the last used item. In a block of 25, the other 24 are all on the
  // free list and must be unlinked from wherever they sit in it before the block's memory goes.
  if (B->UsedItems == 1) {
    // The last used item: take the others off the free list and free the block.
    for (int32_t I = 0; I < B->ItemCount; ++I) {
      PItemHeader Other = ItemOfBlock(B, I);
      if (Other == Item) continue;
      if (Other->Marker != ItemMarkerFree) throw EAssertionFailed("Free item is not marked as free");
      if (Other->Prev) Other->Prev->Next = Other->Next;
      if (Other->Next) Other->Next->Prev = Other->Prev;
      if (FirstFree == Other) FirstFree = Other->Next;
    }
    FreeBlock(B);
    return;
  }
  // Otherwise the item goes back to the head of the free list and its block stays.
  Item->Prev = nullptr;
  Item->Next = FirstFree;
  if (FirstFree) FirstFree->Prev = Item;
  FirstFree = Item;
  B->UsedItems--;
}

void TBlockManager::PutRecord(PItemHeader Item, const void* Buf) {
  RecordsWritten = true;
  // Copies exactly RecordSize bytes into the record that follows the item header.
  std::memcpy(GetRecordPtr(Item), Buf, size_t(RecordSize));
}

void TBlockManager::GetRecord(PItemHeader Item, void* Buf) const {
  std::memcpy(Buf, GetRecordPtr(Item), size_t(RecordSize));
}

void TBlockManager::CopyRecord(PItemHeader Source, PItemHeader Dest) {
  RecordsWritten = true;
  // memmove keeps a copy of an item onto itself well defined.
  std::memmove(GetRecordPtr(Dest), GetRecordPtr(Source), size_t(RecordSize));
}

}  // namespace ax
