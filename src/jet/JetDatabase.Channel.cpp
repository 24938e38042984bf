// Page channel and page cache.
#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "jet/JetDatabase.h"
#include "rtl/Threads.h"

namespace ax {

namespace {
// Upper bound of the page slots preallocated by a cache (the cache may still
// grow past it: it is not a limit on the pages held).
constexpr int32_t kMaxPreallocatedSlots = 4096;
}  // namespace

// ---------------------------------------------------------------------------
// TJetSpillFile

TJetSpillFile::~TJetSpillFile() {
  if (Fd_ >= 0) ::close(Fd_);
}

void TJetSpillFile::Open() {
  // It goes away with the process.
  std::string Dir;
  Fd_ = OpenUnnamedTempFile("access-pages-", Dir);
  if (Fd_ < 0)
    throw EJetError("Cannot make a temporary file for the changed pages of an update in \"%s\". %s",
                    {Dir, OsErrorText(errno)});
}

void TJetSpillFile::Put(int32_t Page, const uint8_t* Image) {
  if (Fd_ < 0) Open();
  auto It = Offsets_.find(Page);
  int64_t At;
  if (It != Offsets_.end()) {
    At = It->second;
  } else if (!FreeOffsets_.empty()) {
    At = FreeOffsets_.back();
  } else {
    At = End_;
  }
  size_t Done = 0;
  while (Done < static_cast<size_t>(PageSize_)) {
    const ssize_t N = ::pwrite(Fd_, Image + Done, static_cast<size_t>(PageSize_) - Done,
                               static_cast<off_t>(At) + static_cast<off_t>(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0)
      throw EJetError("Cannot write changed page %d to the temporary file. %s",
                      {Page, OsErrorText(N < 0 ? errno : ENOSPC)});
    Done += static_cast<size_t>(N);
  }
  if (It != Offsets_.end()) return;
  if (!FreeOffsets_.empty() && FreeOffsets_.back() == At)
    FreeOffsets_.pop_back();
  else
    End_ += PageSize_;
  Offsets_.emplace(Page, At);
}

int TJetSpillFile::Read(int32_t Page, uint8_t* Image) const noexcept {
  auto It = Offsets_.find(Page);
  if (It == Offsets_.end()) return ENOENT;
  size_t Done = 0;
  while (Done < static_cast<size_t>(PageSize_)) {
    const ssize_t N = ::pread(Fd_, Image + Done, static_cast<size_t>(PageSize_) - Done,
                              static_cast<off_t>(It->second) + static_cast<off_t>(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return N < 0 ? errno : EIO;
    Done += static_cast<size_t>(N);
  }
  return 0;
}

bool TJetSpillFile::Get(int32_t Page, uint8_t* Image) const {
  const int Err = Read(Page, Image);
  if (Err == ENOENT && !Holds(Page)) return false;
  if (Err) throw EJetError("Cannot read changed page %d back from the temporary file. %s", {Page, OsErrorText(Err)});
  return true;
}

const uint8_t* ImageOf(const TJetJournalPage& P, int32_t PageSize, std::vector<uint8_t>& Scratch) noexcept {
  if (P.Image) return P.Image;
  if (!P.Spill) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    Scratch.resize(static_cast<size_t>(PageSize));
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
  if (const int Err = P.Spill->Read(P.Page, Scratch.data())) {
    errno = Err;
    return nullptr;
  }
  return Scratch.data();
}

void TJetSpillFile::Drop(int32_t Page) {
  auto It = Offsets_.find(Page);
  if (It == Offsets_.end()) return;
  FreeOffsets_.push_back(It->second);
  Offsets_.erase(It);
}

void TJetSpillFile::Clear() {
  Offsets_.clear();
  FreeOffsets_.clear();
  End_ = 0;
  if (Fd_ >= 0 && ::ftruncate(Fd_, 0) != 0) {
    // The space comes back when the process ends; the slots start anew.
  }
}

// ---------------------------------------------------------------------------
// TJetPageSlots

int64_t TJetPageSlots::Capacity() const noexcept {
  return Blocks_.empty() ? 0 : static_cast<int64_t>(Blocks_.size() - 1) * BlockBytes() + LastBlockBytes_;
}

void TJetPageSlots::Fit(int64_t Bytes) {
  const int64_t Whole = BlockBytes();
  const size_t Count = static_cast<size_t>((Bytes + Whole - 1) / Whole);
  const int64_t Last = Count == 0 ? 0 : Bytes - static_cast<int64_t>(Count - 1) * Whole;
  try {
    // Blocks past the count go; every block but the last is whole.
    while (Blocks_.size() > Count) {
      Blocks_.pop_back();
      LastBlockBytes_ = Whole;
    }
    if (Blocks_.empty()) LastBlockBytes_ = 0;
    // The last block held takes the size it needs, whole when more follow,
    // keeping what it holds.
    if (!Blocks_.empty()) {
      const int64_t Need = Blocks_.size() == Count ? Last : Whole;
      if (Need != LastBlockBytes_) {
        std::unique_ptr<uint8_t[]> Block(new uint8_t[static_cast<size_t>(Need)]);
        std::memcpy(Block.get(), Blocks_.back().get(), static_cast<size_t>(std::min(Need, LastBlockBytes_)));
        Blocks_.back() = std::move(Block);
        LastBlockBytes_ = Need;
      }
    }
    while (Blocks_.size() < Count) {
      const int64_t Need = Blocks_.size() + 1 == Count ? Last : Whole;
      Blocks_.emplace_back(new uint8_t[static_cast<size_t>(Need)]);
      LastBlockBytes_ = Need;
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory");
  }
}

void TJetPageSlots::SetSize(int64_t Bytes) {
  if (Bytes < 0) throw EJetError("Invalid page cache size");
  const int64_t Had = Capacity();
  if (Bytes > Had) {
    // A first size is taken as it is (the slots a cache starts with);
    // later growth comes in whole blocks, so that a block is not made anew
    // for each slot.
    const int64_t Whole = BlockBytes();
    Fit(Had == 0 ? Bytes : (Bytes + Whole - 1) / Whole * Whole);
  }
  Size_ = Bytes;
}

void TJetPageSlots::SetCapacity(int64_t Bytes) {
  if (Bytes < 0) Bytes = 0;
  Fit(Bytes);
  Size_ = std::min(Size_, Bytes);
}

// ---------------------------------------------------------------------------
// TJetPageCache

namespace {
// The budget of pages read that the caches of the process keep beyond their
// floors, and the bytes of it they hold. Connections run on threads of their
// own at once (a statement lets the interpreter go): the caches take and give
// back their shares atomically, each only its own.
std::atomic<int64_t> gSharedCleanBudget{32LL << 20};
std::atomic<int64_t> gSharedCleanBytes{0};
// The caches that may draw on the budget (those that keep more than their
// floor): an idle one keeps no more than an equal part of it.
std::atomic<int32_t> gSharingCaches{0};
}  // namespace

int64_t TJetPageCache::GetSharedCleanBudget() noexcept { return gSharedCleanBudget.load(std::memory_order_relaxed); }

void TJetPageCache::SetSharedCleanBudget(int64_t Bytes) noexcept {
  gSharedCleanBudget.store(std::max<int64_t>(Bytes, 0), std::memory_order_relaxed);
}

int64_t TJetPageCache::GetSharedCleanBytes() noexcept { return gSharedCleanBytes.load(std::memory_order_relaxed); }

TJetPageCache::~TJetPageCache() {
  if (Sharing_) gSharingCaches.fetch_sub(1, std::memory_order_relaxed);
  if (SharedPages_ > 0)
    gSharedCleanBytes.fetch_sub(static_cast<int64_t>(SharedPages_) * PageSize_, std::memory_order_relaxed);
}

int32_t TJetPageCache::TakeShare(int32_t Pages) noexcept {
  if (Pages <= 0) return 0;
  int64_t Held = gSharedCleanBytes.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t Free = gSharedCleanBudget.load(std::memory_order_relaxed) - Held;
    const int32_t Got = static_cast<int32_t>(std::min<int64_t>(Pages, Free / PageSize_));
    if (Got <= 0) return 0;
    if (gSharedCleanBytes.compare_exchange_weak(Held, Held + static_cast<int64_t>(Got) * PageSize_,
                                                std::memory_order_relaxed)) {
      SharedPages_ += Got;
      return Got;
    }
  }
}

void TJetPageCache::KeepFairShare() noexcept {
  if (SharedPages_ == 0) return;
  // Alone, a cache keeps the whole budget. Among others, a part is left for
  // one more, so that a connection that begins to read after the others
  // went idle finds room: an idle cache gives back only when it runs again.
  const int32_t Caches = gSharingCaches.load(std::memory_order_relaxed);
  const int32_t Parts = Caches <= 1 ? 1 : Caches + 1;
  const int64_t Fair = GetSharedCleanBudget() / Parts / PageSize_;
  if (SharedPages_ <= Fair) return;
  // Dropping clean pages fails on nothing (each one dropped is found first);
  // a cache left above its part only keeps the other caches from growing.
  try {
    TrimClean(CleanFloor_ + static_cast<int32_t>(Fair));
    // The memory goes back once the free slots take a quarter of it: a few
    // pages dropped at each statement's end move no images.
    if (Images.Capacity() - static_cast<int64_t>(GetCount()) * PageSize_ > Images.Capacity() / 4) ShrinkImages();
  } catch (...) {
  }
}

int32_t TJetPageCache::GetReadRoom() const noexcept {
  const int64_t Free = std::max<int64_t>(0, GetSharedCleanBudget() - GetSharedCleanBytes()) / PageSize_;
  return static_cast<int32_t>(std::min<int64_t>(CleanRoom(), int64_t(CleanFloor_) + SharedPages_ + Free));
}

void TJetPageCache::ReturnShare() noexcept {
  const int32_t Needed = std::max(0, CleanCount_ - CleanFloor_);
  if (SharedPages_ <= Needed) return;
  gSharedCleanBytes.fetch_sub(static_cast<int64_t>(SharedPages_ - Needed) * PageSize_, std::memory_order_relaxed);
  SharedPages_ = Needed;
}

TJetPageCache::TJetPageCache(TJetPageChannel* AChannel)
    : Channel(AChannel), Images(AChannel->Format->PageSize) {
  PageSize_ = Channel->Format->PageSize;
  int32_t Slots = 0;
  if (Channel->Database) Slots = std::clamp(Channel->Database->CacheSize, 0, kMaxPreallocatedSlots);
  // Pages read are kept up to CacheSize of them or the budget's bytes of
  // them, whichever is more, the budget shared with the changed pages in
  // memory down to its floor; a CacheSize of 0 keeps none.
  const TJetDatabase* Db = Channel->Database;
  const int32_t Size = Db ? std::max(Db->CacheSize, 0) : 0;
  const auto Pages = [&](int64_t Bytes) {
    return static_cast<int32_t>(std::clamp<int64_t>(Bytes / PageSize_, 0, INT32_MAX));
  };
  const int32_t Budget = Db ? Pages(Db->CleanPageBudget) : 0;
  const int32_t Floor = Db ? std::min(Budget, Pages(Db->CleanPageFloor)) : 0;
  CleanLimit_ = Size == 0 ? 0 : std::max(Size, Budget);
  CleanFloor_ = Size == 0 ? 0 : std::max(Size, Floor);
  Sharing_ = CleanLimit_ > CleanFloor_;
  if (Sharing_) gSharingCaches.fetch_add(1, std::memory_order_relaxed);
  // Four buckets a page: most pages looked for and not cached (a lookup's
  // row page, read once) then end at an empty bucket instead of crossing a
  // chain of entries, each a miss of the processor's cache; the buckets
  // take 32 bytes a cached page of 2 or 4 KB.
  Entries.max_load_factor(0.25f);
  PreallocatedSlots_ = Slots;
  Images.SetSize(static_cast<int64_t>(PageSize_) * Slots);
  for (int32_t I = 0; I < Slots; ++I) {
    auto P = std::make_unique<TJetPage>();
    P->Offset = static_cast<int64_t>(I) * PageSize_;
    FreeSlots.push_back(std::move(P));
  }
}

bool TJetRecentPages::Reset(int32_t Count) noexcept {
  int32_t Bits = 6;
  while (Bits < 31 && (int64_t{1} << Bits) < Count) ++Bits;
  try {
    Places_.assign(size_t{1} << Bits, -1);
  } catch (const std::bad_alloc&) {
    std::vector<int32_t>().swap(Places_);
    Shift_ = 32;
    return false;
  }
  Shift_ = 32 - Bits;
  return true;
}

void TJetPageIndex::Rehash(int32_t Bits) {
  std::vector<TPlace> Old(size_t{1} << Bits);
  Old.swap(Places_);
  Bits_ = Bits;
  Mask_ = Places_.size() - 1;
  Shift_ = 32 - Bits;
  Count_ = 0;
  for (const TPlace& P : Old)
    if (P.Entry) Add(P.Page, P.Entry);
}

void TJetPageIndex::Reserve() {
  // Grown when it would pass half full, to twice the places.
  if ((Count_ + 1) * 2 > Places_.size()) Rehash(Places_.empty() ? kMinBits : Bits_ + 1);
}

void TJetPageIndex::Add(int32_t Page, TJetPage* Entry) noexcept {
  for (size_t At = Home(Page);; At = (At + 1) & Mask_) {
    TPlace& P = Places_[At];
    if (!P.Entry) {
      P.Page = Page;
      ++Count_;
    }
    else if (P.Page != Page)
      continue;
    P.Entry = Entry;
    return;
  }
}

void TJetPageIndex::Remove(int32_t Page) noexcept {
  if (Count_ == 0) return;
  size_t Hole = Home(Page);
  for (;; Hole = (Hole + 1) & Mask_) {
    if (!Places_[Hole].Entry) return;
    if (Places_[Hole].Page == Page) break;
  }
  // The entries after the hole, up to a free place, that may sit in it (their
  // home is not between the hole and their place) move into it, so that no
  // look stops short of its entry at a free place.
  for (size_t Next = (Hole + 1) & Mask_; Places_[Next].Entry; Next = (Next + 1) & Mask_) {
    const size_t At = Home(Places_[Next].Page);
    if (((Next - At) & Mask_) >= ((Next - Hole) & Mask_)) {
      Places_[Hole] = Places_[Next];
      Hole = Next;
    }
  }
  Places_[Hole] = TPlace();
  --Count_;
  // Shrunk below an eighth full to half the places (a quarter full), so
  // that a cache that held many pages gives the memory back; keeps the
  // larger table when the memory for the smaller one is not there.
  if (Bits_ > kMinBits && Count_ * 8 < Places_.size()) {
    try {
      Rehash(Bits_ - 1);
    } catch (const std::bad_alloc&) {
    }
  }
}

void TJetPageIndex::Clear() noexcept {
  std::vector<TPlace>().swap(Places_);
  Count_ = 0;
  Mask_ = 0;
  Bits_ = 0;
  Shift_ = 32;
}

bool TJetPageCache::IsModified(int32_t Page) const {
  const TJetPage* P = Find(Page);
  if (!P) return Spill_ && Spill_->Holds(Page);
  return P->State == psModified;
}

int32_t TJetPageCache::ReadPage(int32_t Page, TJetByteBuffer& Buffer) {
  const TJetPage* Entry = Find(Page);
  if (!Entry) {
    if (!Spill_ || !Spill_->Holds(Page)) return 0;
    TBytes Image(static_cast<size_t>(PageSize_));
    Spill_->Get(Page, Image.data());
    Buffer.SetPosition(0);
    Buffer.PutRaw(Image.data(), PageSize_);
    return PageSize_;
  }
  Buffer.SetPosition(0);
  Buffer.PutRaw(Images.At(Entry->Offset), PageSize_);
  return PageSize_;
}

void TJetPageCache::AddPage(int32_t Page, TJetByteBuffer& Buffer, bool ReadAgain) {
  if (Find(Page) || (Spill_ && Spill_->Holds(Page))) return;
  const int32_t Room = CleanRoom();
  // Whether the page fits without another kept page leaving: below the
  // room, and within the floor, the share held or one more share.
  const bool Fits = CleanCount_ < Room && (CleanCount_ < CleanFloor_ + SharedPages_ || TakeShare(1) == 1);
  if (!Fits && Room > 0 && !ReadAgain) {
    // The room is full: a page read for the first time is only remembered;
    // read again while remembered, it is kept in place of the oldest. The
    // set remembers as many numbers as there are pages kept, a small part
    // of the memory they take whatever CacheSize says; without the memory
    // for it, no page past the room is kept.
    if (Recent_.Capacity() == 0 || Recent_.Capacity() < static_cast<size_t>(CleanCount_))
      if (!Recent_.Reset(CleanCount_)) return;
    if (!Recent_.Forget(Page)) {
      Recent_.Remember(Page);
      return;
    }
  }
  // The oldest pages make room for the new one, and it takes the share of
  // the process's budget they held.
  TrimClean(Room - 1, /*KeepShare=*/true);
  if (CleanCount_ < Room) {  // else a cache of no clean pages
    // Past the floor the page needs a share; when the other caches hold the
    // rest of the budget, it takes the place of this cache's oldest page.
    if (CleanCount_ >= CleanFloor_ + SharedPages_ && TakeShare(1) == 0)
      TrimClean(CleanCount_ - 1, /*KeepShare=*/true);
    if (CleanCount_ < CleanFloor_ + SharedPages_) {
      StorePage(Page, nullptr, Buffer, psNormal);
      NoteClean(Page);
    }
  }
  ReturnShare();
}

bool TJetPageCache::ReadBefore(int32_t Page) noexcept {
  const int32_t Room = CleanRoom();
  if (Room <= 0) return false;
  // As many numbers as the room has pages: the set AddPage remembers the
  // pages in once the room is full (it is not made smaller, which would
  // forget them).
  if (Recent_.Capacity() < static_cast<size_t>(Room) && !Recent_.Reset(Room)) return false;
  if (Recent_.Forget(Page)) return true;
  Recent_.Remember(Page);
  return false;
}

void TJetPageCache::NoteClean(int32_t Page) {
  ++CleanCount_;
  CleanOrder_.push_back(Page);
  // Skipped (stale) pages pile up when pages leave otherwise; rebuild the
  // order from the entries before it grows far past them.
  if (CleanOrder_.size() > 4 * (Entries.size() + static_cast<size_t>(CleanLimit_)) + 64)
    RebuildOrder(CleanOrder_, psNormal);
}

void TJetPageCache::RebuildOrder(std::deque<int32_t>& Order, TJetPageState State) const {
  std::vector<std::pair<uint32_t, int32_t>> Pages;
  for (const auto& E : Entries)
    if (E.second->State == State) Pages.emplace_back(E.second->TimeStamp, E.first);
  // By age, pages of one age by number.
  std::sort(Pages.begin(), Pages.end());
  Order.clear();
  for (const auto& P : Pages) Order.push_back(P.second);
}

void TJetPageCache::TrimClean(int32_t Limit, bool KeepShare) {
  if (Limit < 0) Limit = 0;
  while (CleanCount_ > Limit && !CleanOrder_.empty()) {
    const int32_t Page = CleanOrder_.front();
    CleanOrder_.pop_front();
    const TJetPage* P = Find(Page);
    if (P && P->State == psNormal) FreeSlot(Page);
  }
  if (!KeepShare) ReturnShare();
}

void TJetPageCache::ShrinkImages() {
  const int32_t Target = std::max(PreallocatedSlots_, GetCount());
  const int64_t Limit = static_cast<int64_t>(Target) * PageSize_;
  if (Images.Size() <= Limit && Images.Capacity() <= Limit) return;
  ++Changes_;
  std::vector<bool> Used(static_cast<size_t>(Target), false);
  for (const auto& E : Entries)
    if (E.second->Offset < Limit) Used[static_cast<size_t>(E.second->Offset / PageSize_)] = true;
  size_t Next = 0;
  auto TakeLowSlot = [&]() -> int64_t {
    while (Next < Used.size() && Used[Next]) ++Next;
    Used[Next] = true;
    return static_cast<int64_t>(Next) * PageSize_;
  };
  // The pages beyond move down by page number.
  std::vector<std::pair<int32_t, TJetPage*>> Beyond;
  for (auto& E : Entries)
    if (E.second->Offset >= Limit) Beyond.emplace_back(E.first, E.second.get());
  std::sort(Beyond.begin(), Beyond.end());
  for (const auto& [Page, P] : Beyond) {
    const int64_t To = TakeLowSlot();
    std::memcpy(Images.At(To), Images.At(P->Offset), static_cast<size_t>(PageSize_));
    P->Offset = To;
  }
  FreeSlots.clear();
  for (size_t I = 0; I < Used.size(); ++I)
    if (!Used[I]) {
      auto P = std::make_unique<TJetPage>();
      P->Offset = static_cast<int64_t>(I) * PageSize_;
      FreeSlots.push_back(std::move(P));
    }
  Images.SetSize(Limit);
  Images.SetCapacity(Limit);
}

int32_t TJetPageCache::WritePage(int32_t Page, TJetByteBuffer& Buffer) {
  return StorePage(Page, Find(Page), Buffer, psModified);
}

int32_t TJetPageCache::WritePageRange(int32_t Page, TJetByteBuffer& Buffer, int32_t Start,
                                      int32_t End) {
  TJetPage* Entry = Find(Page);
  if (!Entry || Entry->State != psModified || Start < 0 || End < Start || End > PageSize_)
    return StorePage(Page, Entry, Buffer, psModified);
  Buffer.CheckRange(0, PageSize_);
  if (!Savepoints_.empty()) KeepForSavepoint(Page, Entry);
  ++Changes_;
  std::memcpy(Images.At(Entry->Offset) + Start, Buffer.Data() + Start,
              static_cast<size_t>(End - Start));
  // As PlaceImage: the changed pages in memory may be past the budget.
  if (SpillBudget_ > 0 && !SpillFailed_ &&
      static_cast<int64_t>(ModifiedCount_) * PageSize_ > SpillBudget_)
    SpillChangedPages();
  return PageSize_;
}

int32_t TJetPageCache::StorePage(int32_t Page, TJetPage* Entry, TJetByteBuffer& Buffer,
                                 TJetPageState State) {
  int64_t SavedPos = Buffer.GetPosition();
  Buffer.CheckRange(0, PageSize_);
  if (State == psModified && !Savepoints_.empty()) KeepForSavepoint(Page, Entry);
  PlaceImage(Page, Entry, Buffer.Data(), State);
  Buffer.SetPosition(SavedPos);
  return PageSize_;
}

void TJetPageCache::KeepReadImage(uint8_t* Slot, const uint8_t* Image) const noexcept {
#if defined(__SSE2__)
  // A page read from the file is kept for a later statement, mostly long
  // after the processor's caches have moved on: its copy goes to memory
  // without first reading the slot into them, and without pushing out what
  // the statement reads next (the index pages of a lookup, the row). The
  // slots lie at whole pages of 16-byte aligned blocks.
  if ((reinterpret_cast<uintptr_t>(Slot) & 15) == 0 && PageSize_ % 64 == 0) {
    auto* Out = reinterpret_cast<__m128i*>(Slot);
    const auto* In = reinterpret_cast<const __m128i*>(Image);
    for (int32_t I = 0; I < PageSize_ / 16; I += 4) {
      const __m128i A = _mm_loadu_si128(In + I), B = _mm_loadu_si128(In + I + 1);
      const __m128i C = _mm_loadu_si128(In + I + 2), D = _mm_loadu_si128(In + I + 3);
      _mm_stream_si128(Out + I, A);
      _mm_stream_si128(Out + I + 1, B);
      _mm_stream_si128(Out + I + 2, C);
      _mm_stream_si128(Out + I + 3, D);
    }
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(Slot, Image, static_cast<size_t>(PageSize_));
}

void TJetPageCache::PlaceImage(int32_t Page, TJetPage* Entry, const uint8_t* Image,
                               TJetPageState State) {
  ++Changes_;
  TJetPage* Rec;
  if (!Entry) {
    std::unique_ptr<TJetPage> P;
    if (!FreeSlots.empty()) {
      // Any free slot serves: the last one leaves without moving the rest.
      P = std::move(FreeSlots.back());
      FreeSlots.pop_back();
    } else {
      P = std::make_unique<TJetPage>();
      P->Offset = Images.Size();
      Images.SetSize(P->Offset + PageSize_);
    }
    P->TimeStamp = GetTickCount();
    P->State = State;
    Rec = P.get();
    // The room for the page in ByPage_ is made before the map takes it: a
    // failure leaves neither holding it.
    ByPage_.Reserve();
    Entries.emplace(Page, std::move(P));
    ByPage_.Add(Page, Rec);
    // A spilled page comes back into memory with its new image.
    if (Spill_) Spill_->Drop(Page);
    if (State == psModified) NoteModified(Page);
  } else {
    Rec = Entry;
    if (Rec->State == psNormal && State == psModified) {
      --CleanCount_;
      ReturnShare();
      NoteModified(Page);
    } else if (Rec->State == psModified && State == psNormal) {
      --ModifiedCount_;
    }
  }
  Rec->State = State;
  if (State == psNormal)
    KeepReadImage(Images.At(Rec->Offset), Image);
  else
    std::memcpy(Images.At(Rec->Offset), Image, static_cast<size_t>(PageSize_));
  // The clean pages give way to the changed ones, down to their floor.
  if (State == psModified && CleanCount_ > CleanFloor_ && CleanCount_ > CleanRoom())
    TrimClean(CleanRoom());
  if (State == psModified && SpillBudget_ > 0 && !SpillFailed_ &&
      static_cast<int64_t>(ModifiedCount_) * PageSize_ > SpillBudget_)
    SpillChangedPages();
}

void TJetPageCache::NoteModified(int32_t Page) {
  ++ModifiedCount_;
  ModifiedOrder_.push_back(Page);
  // Skipped (stale) pages pile up as pages are written again; rebuild the
  // order from the entries before it grows far past them.
  if (ModifiedOrder_.size() > 4 * Entries.size() + 64) RebuildOrder(ModifiedOrder_, psModified);
}

void TJetPageCache::SpillChangedPages() {
  const int64_t Target = SpillBudget_ / 4 * 3;
  while (static_cast<int64_t>(ModifiedCount_) * PageSize_ > Target && !ModifiedOrder_.empty()) {
    const int32_t Page = ModifiedOrder_.front();
    ModifiedOrder_.pop_front();
    const TJetPage* P = Find(Page);
    if (!P || P->State != psModified) continue;
    try {
      if (!Spill_) Spill_ = std::make_unique<TJetSpillFile>(PageSize_);
      Spill_->Put(Page, Images.At(P->Offset));
    } catch (const Exception&) {
      // No room for it there: the changed pages stay in memory, as they did
      // before there was a budget.
      SpillFailed_ = true;
      ModifiedOrder_.push_front(Page);
      return;
    }
    FreeSlot(Page);
  }
}

void TJetPageCache::ForgetPage(int32_t Page) {
  if (Find(Page)) {
    FreeSlot(Page);
    ReturnShare();
  } else if (Spill_) {
    Spill_->Drop(Page);
  }
}

// ---------------------------------------------------------------------------
// TJetPageCache: savepoints

int64_t TJetPageCache::OpenSavepoint(int64_t FileLength) {
  TSavepoint S;
  S.Id = NextSavepointId_++;
  S.FileLength = FileLength;
  Savepoints_.push_back(std::move(S));
  return Savepoints_.back().Id;
}

int32_t TJetPageCache::SavepointIndex(int64_t Id) const {
  for (size_t I = 0; I < Savepoints_.size(); ++I)
    if (Savepoints_[I].Id == Id) return static_cast<int32_t>(I);
  return -1;
}

bool TJetPageCache::HasSavepoint(int64_t Id) const { return SavepointIndex(Id) >= 0; }

bool TJetPageCache::ChangedSinceSavepoint(int64_t Id, int64_t FileLength) const {
  const int32_t K = SavepointIndex(Id);
  if (K < 0) return false;
  if (Savepoints_[static_cast<size_t>(K)].FileLength != FileLength) return true;
  for (size_t I = static_cast<size_t>(K); I < Savepoints_.size(); ++I)
    if (!Savepoints_[I].Before.empty() || Savepoints_[I].FromFileCount > 0) return true;
  return false;
}

void TJetPageCache::KeepForSavepoint(int32_t Page, const TJetPage* Entry) {
  // The newest savepoint is the only one that can lack a page changed since
  // an older one opened: a page changed after an older savepoint and before
  // the newest is kept by the one that was newest then, as it was at the
  // older one's opening too (see RollbackToSavepoint).
  TSavepoint& Top = Savepoints_.back();
  if (static_cast<int64_t>(Page) * PageSize_ >= Top.FileLength) return;
  if (Top.Holds(Page)) return;
  TPageBefore B;
  if (Entry) {
    const TJetPage& P = *Entry;
    if (P.State != psModified) return KeepFromFile(Top, Page);
    B.Changed = true;
    KeepBefore(B, Images.At(P.Offset));
  } else if (!Spill_ || !Spill_->Holds(Page)) {
    return KeepFromFile(Top, Page);
  } else {
    B.Changed = true;
    TBytes Image(static_cast<size_t>(PageSize_));
    Spill_->Get(Page, Image.data());
    KeepBefore(B, Image.data());
  }
  try {
    Top.Before.emplace(Page, std::move(B));
  } catch (...) {
    DropBefore(B);
    throw;
  }
}

void TJetPageCache::KeepFromFile(TSavepoint& S, int32_t Page) {
  if (S.FromFile.Count == 0) {
    const int64_t Pages = (S.FileLength + PageSize_ - 1) / PageSize_;
    S.FromFile.SetSize(static_cast<int32_t>((Pages + 7) / 8 * 8));
  }
  S.FromFile.SetBit(Page, true);
  ++S.FromFileCount;
}

void TJetPageCache::KeepBefore(TPageBefore& B, const uint8_t* Image) {
  if (SpillBudget_ > 0 && !BeforeFailed_ && NextBeforeKey_ < INT32_MAX &&
      BeforeBytes_ + PageSize_ > SpillBudget_ / 4) {
    try {
      if (!Before_) Before_ = std::make_unique<TJetSpillFile>(PageSize_);
      Before_->Put(NextBeforeKey_, Image);
      B.Kept = NextBeforeKey_++;
      return;
    } catch (const Exception&) {
      // No room for it there: the images stay in memory, as they did
      // before there was a budget.
      BeforeFailed_ = true;
    }
  }
  B.Image.assign(Image, Image + PageSize_);
  BeforeBytes_ += PageSize_;
}

const uint8_t* TJetPageCache::BeforeImage(const TPageBefore& B, TBytes& Scratch) const {
  if (B.Kept < 0) return B.Image.data();
  Scratch.resize(static_cast<size_t>(PageSize_));
  if (!Before_ || !Before_->Get(B.Kept, Scratch.data()))
    throw EJetError("Cannot read page %d kept for a savepoint back from the temporary file", {B.Kept});
  return Scratch.data();
}

void TJetPageCache::DropBefore(TPageBefore& B) noexcept {
  if (B.Kept >= 0) {
    if (Before_) Before_->Drop(B.Kept);
    B.Kept = -1;
  } else {
    BeforeBytes_ -= static_cast<int64_t>(B.Image.size());
    TBytes().swap(B.Image);
  }
}

void TJetPageCache::DropSavepoints() noexcept {
  Savepoints_.clear();
  if (Before_) Before_->Clear();
  NextBeforeKey_ = 0;
  BeforeBytes_ = 0;
  BeforeFailed_ = false;
}

void TJetPageCache::ReleaseSavepoint(int64_t Id) {
  const int32_t K = SavepointIndex(Id);
  if (K < 0) return;
  TSavepoint& S = Savepoints_[static_cast<size_t>(K)];
  TSavepoint* Older = K > 0 ? &Savepoints_[static_cast<size_t>(K - 1)] : nullptr;
  // The older savepoint takes the pages it does not hold yet: they are
  // still as they were at its opening, unless they did not exist then.
  const auto Takes = [&](int32_t Page) {
    return Older && static_cast<int64_t>(Page) * PageSize_ < Older->FileLength &&
           !Older->FromFile.GetBit(Page);
  };
  for (auto& E : S.Before) {
    // try_emplace makes no node (and moves nothing) for a page the older
    // one holds already.
    if (Takes(E.first) && Older->Before.try_emplace(E.first, std::move(E.second)).second) continue;
    DropBefore(E.second);
  }
  if (Older)
    for (int32_t Page = S.FromFile.NextSetBit(-1); Page >= 0; Page = S.FromFile.NextSetBit(Page))
      if (Takes(Page) && Older->Before.count(Page) == 0) KeepFromFile(*Older, Page);
  Savepoints_.erase(Savepoints_.begin() + K);
  // The last savepoint gone, the file of kept pages starts anew.
  if (Savepoints_.empty() && NextBeforeKey_ > 0) DropSavepoints();
}

bool TJetPageCache::RollbackToSavepoint(int64_t Id, int64_t& FileLength) {
  const int32_t K = SavepointIndex(Id);
  if (K < 0) return false;
  // From the newest savepoint to this one: a page kept by several is put
  // back last from the oldest, which holds it as it was at this opening.
  TBytes Scratch;
  for (size_t I = Savepoints_.size(); I-- > static_cast<size_t>(K);) {
    const TSavepoint& S = Savepoints_[I];
    for (const auto& E : S.Before) {
      if (E.second.Changed)
        PlaceImage(E.first, Find(E.first), BeforeImage(E.second, Scratch), psModified);
      else
        ForgetPage(E.first);  // the page is read from the file again
    }
    for (int32_t Page = S.FromFile.NextSetBit(-1); Page >= 0; Page = S.FromFile.NextSetBit(Page))
      ForgetPage(Page);
  }
  FileLength = Savepoints_[static_cast<size_t>(K)].FileLength;
  // Pages appended since are gone again, from the last one down.
  std::vector<int32_t> Appended;
  for (const auto& E : Entries)
    if (static_cast<int64_t>(E.first) * PageSize_ >= FileLength) Appended.push_back(E.first);
  std::sort(Appended.begin(), Appended.end(), std::greater<>());
  for (const int32_t Page : Appended) FreeSlot(Page);
  ReturnShare();
  if (Spill_) {
    std::vector<int32_t> Appended;
    for (const auto& E : Spill_->Pages())
      if (static_cast<int64_t>(E.first) * PageSize_ >= FileLength) Appended.push_back(E.first);
    for (int32_t Page : Appended) Spill_->Drop(Page);
  }
  for (size_t I = static_cast<size_t>(K); I < Savepoints_.size(); ++I)
    for (auto& E : Savepoints_[I].Before) DropBefore(E.second);
  Savepoints_.resize(static_cast<size_t>(K) + 1);
  Savepoints_.back().Before.clear();
  Savepoints_.back().FromFile = TJetBitSet();
  Savepoints_.back().FromFileCount = 0;
  return true;
}

void TJetPageCache::FreeSlot(int32_t Page) {
  auto It = Entries.find(Page);
  if (It == Entries.end()) throw EJetError("Invalid page index");
  FreeEntry(It);
}

TJetPageCache::TEntries::iterator TJetPageCache::FreeEntry(TEntries::iterator It) {
  ++Changes_;
  if (It->second->State == psNormal)
    --CleanCount_;
  else
    --ModifiedCount_;
  ByPage_.Remove(It->first);
  FreeSlots.push_back(std::move(It->second));
  return Entries.erase(It);
}

void TJetPageCache::Flush(TStream& Output, int32_t Lifetime) {
  std::vector<uint8_t> Scratch;
  for (const TJetJournalPage& P : ModifiedPages()) {
    int64_t Pos = static_cast<int64_t>(P.Page) * PageSize_;
    if (Output.Size() < Pos + PageSize_) Output.SetSize(Pos + PageSize_);
    Output.SetPosition(Pos);
    const uint8_t* Image = ImageOf(P, PageSize_, Scratch);
    if (!Image)
      throw EJetError("Cannot read changed page %d back from the temporary file. %s", {P.Page, OsErrorText(errno)});
    Output.WriteBuffer(Image, PageSize_);
  }
  Written(Lifetime);
}

std::vector<TJetJournalPage> TJetPageCache::ModifiedPages() const {
  std::vector<TJetJournalPage> Pages;
  // The spilled pages stay in their file: the commit reads each when it
  // writes it.
  const size_t Spilled = Spill_ ? Spill_->Count() : 0;
  Pages.reserve(static_cast<size_t>(ModifiedCount_) + Spilled);
  auto Next = Spill_ ? Spill_->Pages().begin() : std::map<int32_t, int64_t>::const_iterator();
  const auto End = Spill_ ? Spill_->Pages().end() : Next;
  const auto TakeSpilled = [&] {
    Pages.push_back({Next->first, nullptr, Spill_.get()});
    ++Next;
  };
  // By page number, the spilled ones among them.
  std::vector<std::pair<int32_t, const TJetPage*>> Changed;
  Changed.reserve(static_cast<size_t>(ModifiedCount_));
  for (const auto& E : Entries)
    if (E.second->State == psModified) Changed.emplace_back(E.first, E.second.get());
  std::sort(Changed.begin(), Changed.end());
  for (const auto& [Page, P] : Changed) {
    while (Next != End && Next->first < Page) TakeSpilled();
    Pages.push_back({Page, Images.At(P->Offset)});
  }
  while (Next != End) TakeSpilled();
  return Pages;
}

bool TJetPageCache::HasModifiedPages() const { return ModifiedCount_ > 0 || (Spill_ && Spill_->Count() > 0); }

void TJetPageCache::Written(int32_t Lifetime) {
  // What is written is committed: no savepoint can return before it. The
  // spilled pages are in the file now: nothing of them is kept.
  DropSavepoints();
  DropSpill();
  ++Changes_;
  uint32_t Now = Lifetime != 0 ? GetTickCount() : 0;
  bool Exclusive = Channel->Database && Channel->Database->ExclusiveLock;
  // The changed pages are clean now, noted from the last page to the first.
  std::vector<int32_t> Changed;
  Changed.reserve(static_cast<size_t>(ModifiedCount_));
  for (const auto& E : Entries)
    if (E.second->State == psModified) Changed.push_back(E.first);
  std::sort(Changed.begin(), Changed.end(), std::greater<>());
  for (const int32_t Page : Changed) {
    Entries.find(Page)->second->State = psNormal;
    NoteClean(Page);
  }
  for (auto It = Entries.begin(); It != Entries.end();) {
    const int64_t Age = std::llabs(static_cast<int64_t>(Now) - static_cast<int64_t>(It->second->TimeStamp));
    if (!Exclusive || Lifetime == 0 || Age > Lifetime)
      It = FreeEntry(It);
    else
      ++It;
  }
  // The pages written are clean now: the cache's size bounds them, past the
  // floor its share of the process's budget does too (the oldest go), and
  // the slots that held the changes beyond them are given back.
  ModifiedCount_ = 0;
  ModifiedOrder_.clear();
  TrimClean(CleanLimit_, /*KeepShare=*/true);
  TakeShare(CleanCount_ - CleanFloor_ - SharedPages_);
  TrimClean(CleanFloor_ + SharedPages_);
  ShrinkImages();
}

void TJetPageCache::DropSpill() {
  if (Spill_) Spill_->Clear();
  SpillFailed_ = false;
}

void TJetPageCache::Clear() {
  ++Changes_;
  DropSavepoints();
  Entries.clear();
  ByPage_.Clear();
  FreeSlots.clear();
  Images.Clear();
  CleanCount_ = 0;
  CleanOrder_.clear();
  ReturnShare();
  ModifiedCount_ = 0;
  ModifiedOrder_.clear();
  DropSpill();
}

// ---------------------------------------------------------------------------
// TJetPageChannel

TJetPageChannel::TJetPageChannel(TJetDatabase* ADatabase, TJetFileChannel* AStream,
                                 TJetFormat* AFormat)
    : Database(ADatabase), Stream(AStream), Format(AFormat) {
  FileLength = Stream ? Stream->Size() : 0;
  Cache = std::make_unique<TJetPageCache>(this);
}

TJetPageChannel::~TJetPageChannel() = default;

int32_t TJetPageChannel::GetPageCount(int64_t Length) const {
  int64_t N = Length / Format->PageSize;
  return N > INT32_MAX ? INT32_MAX : static_cast<int32_t>(N);
}

void TJetPageChannel::CheckPageNumber(int32_t Page) const {
  // Page < GetPageCount(FileLength), without a division for every page
  // read and written (the count stops at INT32_MAX).
  if (Page < 0 || Page == INT32_MAX ||
      (static_cast<int64_t>(Page) + 1) * Format->PageSize > FileLength)
    throw EJetError("Invalid page number %d", {Page});
}

std::unique_ptr<TJetByteBuffer> TJetPageChannel::NewBuffer(int64_t Size,
                                                           TJetByteOrder Order) const {
  return std::make_unique<TJetByteBuffer>(Size, Order);
}

std::unique_ptr<TJetByteBuffer> TJetPageChannel::NewPageBuffer() const {
  return NewBuffer(Format->PageSize);
}

void TJetPageChannel::ExtendBuffer(std::unique_ptr<TJetByteBuffer>& Buffer) const {
  int64_t OldSize = Buffer->GetBufferSize();
  auto N = NewBuffer(OldSize + Format->PageSize - 8, Buffer->ByteOrder);
  if (OldSize > 0) std::memcpy(N->Data(), Buffer->Data(), static_cast<size_t>(OldSize));
  N->SetPosition(OldSize);
  Buffer = std::move(N);
}

std::unique_ptr<TJetByteBuffer> TJetPageChannel::CopyToBuffer(const TJetByteBuffer& Source,
                                                              int64_t Position, int64_t Limit) {
  int64_t Size = Source.GetBufferSize();
  auto N = std::make_unique<TJetByteBuffer>(Size, Source.ByteOrder);
  if (Size > 0) std::memcpy(N->Data(), Source.Data(), static_cast<size_t>(Size));
  N->SetPos(Position);
  N->Limit = Limit;
  N->Mark();
  return N;
}

void TJetPageChannel::ApplyHeaderMask(TJetByteBuffer& Buffer) const {
  int64_t Start = Format->HeaderMaskStart;
  int64_t Len = static_cast<int64_t>(Format->HeaderMask.size());
  Buffer.CheckRange(Start, Len);
  uint8_t* P = Buffer.Data() + Start;
  for (int64_t I = 0; I < Len; ++I) P[I] ^= Format->HeaderMask[static_cast<size_t>(I)];
}

void TJetPageChannel::ReadFromFile(TJetByteBuffer& Buffer, int32_t Page) {
  int32_t PageSize = Format->PageSize;
  if (Buffer.GetBufferSize() < PageSize) Buffer.SetSize(PageSize);
  Stream->SetPosition(static_cast<int64_t>(Page) * PageSize);
  int32_t Got = 0;
  while (Got < PageSize) {
    int32_t N = Stream->Read(Buffer.Data() + Got, PageSize - Got);
    if (N <= 0) break;
    Got += N;
  }
  Buffer.SetPosition(Got);
  Buffer.Flip();
  if (Got != PageSize)
    throw EJetError("Failed attempting to read %d bytes from page %d, only read %d",
                    {PageSize, Page, Got});
}

void TJetPageChannel::ReadHeaderPage(TJetByteBuffer& Buffer) {
  Buffer.Restart();
  // A header page that was changed and not yet flushed is served from the
  // cache, so that a later read does not lose the change.
  if (Cache->IsModified(0)) {
    Cache->ReadPage(0, Buffer);
    Buffer.SetPosition(Format->PageSize);
    Buffer.Flip();
  } else {
    ReadFromFile(Buffer, 0);
  }
  ApplyHeaderMask(Buffer);
}

void TJetPageChannel::ReadPage(TJetByteBuffer& Buffer, int32_t Page, bool Keep) {
  ReadPageKept(Buffer, Page, Keep ? pkAlways : pkNever);
}

void TJetPageChannel::ReadPageKept(TJetByteBuffer& Buffer, int32_t Page, TJetPageKeep Keep) {
  if (Page == 0) {
    ReadHeaderPage(Buffer);
    return;
  }
  CheckPageNumber(Page);
  Buffer.Restart();
  // A kept page is as the file was when it was read: while another
  // connection may commit (between statements of a shared file), only this
  // connection's own changes come from the cache.
  const bool Steady = !Database || Database->FileIsSteady();
  int32_t Got = Steady || Cache->IsModified(Page) ? Cache->ReadPage(Page, Buffer) : 0;
  if (Got == 0) {
    ReadFromFile(Buffer, Page);
    // A page read while no other connection can commit is kept, between
    // statements too: the next statement drops every kept page when the
    // file changed since (SyncWithFile), and a rollback drops them as well.
    if (Keep == pkNever || !Database || !Database->FileIsSteady()) return;
    // A page its reader keeps decoded is kept here only when read again
    // while remembered (the reader dropped it since): kept on the first
    // read it would be held twice, and take the room of pages read for
    // rows.
    if (Keep == pkAlways)
      Cache->AddPage(Page, Buffer);
    else if (Cache->ReadBefore(Page))
      Cache->AddPage(Page, Buffer, /*ReadAgain=*/true);
    return;
  }
  Buffer.SetPosition(Got);
  Buffer.Flip();
}

const uint8_t* TJetPageChannel::PeekCachedPage(int32_t Page) const {
  // The same choice as ReadPageKept's: the header page is masked on its
  // way out, and a page beyond the file is refused there.
  if (Page <= 0 || Page == INT32_MAX ||
      (static_cast<int64_t>(Page) + 1) * Format->PageSize > FileLength)
    return nullptr;
  const bool Steady = !Database || Database->FileIsSteady();
  if (!Steady && !Cache->IsModified(Page)) return nullptr;
  return Cache->PeekPage(Page);
}

void TJetPageChannel::CheckWritable() const {
  // A read-only database writes nothing, in any sharing mode: no change
  // reaches the cache, so a flush has nothing to write either.
  if (Database && Database->ReadOnly) throw EJetError("Cannot write to a database opened read-only");
  if (Database) Database->CheckFileWritable();
}

void TJetPageChannel::WritePage(TJetByteBuffer& Buffer, int32_t Page, int32_t Offset) {
  CheckWritable();
  CheckPageNumber(Page);
  Buffer.Rewind();
  Buffer.SetPos(Offset);
  int64_t Total = Offset + Buffer.Remaining();
  if (Total > Format->PageSize) throw EJetError("Page buffer is too large, size %d", {Total});
  if (Buffer.GetBufferSize() < Format->PageSize) Buffer.SetSize(Format->PageSize);
  if (Page == 0) {
    ApplyHeaderMask(Buffer);
    try {
      Cache->WritePage(Page, Buffer);
    } catch (...) {
      ApplyHeaderMask(Buffer);
      throw;
    }
    ApplyHeaderMask(Buffer);
  } else {
    Cache->WritePage(Page, Buffer);
  }
  ++WriteCount;
}

void TJetPageChannel::WritePageRange(TJetByteBuffer& Buffer, int32_t Page, int32_t Start,
                                     int32_t End) {
  // Page 0 is masked on its way into the cache: it is stored whole.
  if (Page == 0) return WritePage(Buffer, Page);
  CheckWritable();
  CheckPageNumber(Page);
  Buffer.Rewind();
  if (Buffer.Remaining() > Format->PageSize)
    throw EJetError("Page buffer is too large, size %d", {Buffer.Remaining()});
  if (Buffer.GetBufferSize() < Format->PageSize) Buffer.SetSize(Format->PageSize);
  Cache->WritePageRange(Page, Buffer, Start, End);
  ++WriteCount;
}

int32_t TJetPageChannel::AllocatePage() {
  CheckWritable();
  // A freed page is taken before the file grows: the file keeps the size
  // its live data needs, and a file at its size limit still takes writes.
  const int32_t Free = TakeFreePage();
  if (Free >= 0) return Free;
  if (FileLength >= Format->MaxDatabaseSize)
    throw EJetError("Database is at maximum size %d", {Format->MaxDatabaseSize});
  if (FileLength % Format->PageSize != 0)
    throw EJetError("Database corrupted, file size %d is not multiple of page size %d",
                    {FileLength, Format->PageSize});
  int32_t Page = static_cast<int32_t>(FileLength / Format->PageSize);
  FileLength += Cache->WritePage(Page, ZeroPageImage());
  ++WriteCount;
  if (Database && Database->GlobalUsageMap && Database->GlobalUsageMap->Database)
    Database->GlobalUsageMap->RemovePage(Page, true);
  return Page;
}

TJetByteBuffer& TJetPageChannel::ZeroPageImage() {
  // The cache copies the image and leaves its bytes alone; nothing else
  // sees this buffer, so it stays zero.
  if (!ZeroPage_) ZeroPage_ = NewPageBuffer();
  return *ZeroPage_;
}

int32_t TJetPageChannel::TakeFreePage() {
  TJetUsageMap* Map = Database ? Database->GlobalUsageMap.get() : nullptr;
  if (!Map || !Map->Database) return -1;
  if (FreePagesInUseGeneration_ != Generation) {
    FreePagesInUse_.clear();
    FreePagesInUseGeneration_ = Generation;
  }
  const int32_t Count = GetPageCount(FileLength);
  // The buffer is made for the first candidate: mostly the map lists no
  // free page below the end of the file, and the file grows.
  std::unique_ptr<TJetByteBuffer> Image;
  // The map counts the pages above the end of the file as free as well:
  // those are appended, not taken.
  for (int32_t Page = Map->GetNextPage(-1, true); Page >= 0 && Page < Count;
       Page = Map->GetNextPage(Page, true)) {
    // Pages 0 and 1 hold the header and the map itself.
    if (Page < 2 || FreePagesInUse_.count(Page)) continue;
    if (!Image) Image = NewPageBuffer();
    ReadPage(*Image, Page);
    // A page this engine frees is wiped; one that still holds bytes was
    // left so by another writer, and bytes cannot tell a stale page from
    // one that a damaged map wrongly lists: only an empty page is taken.
    const uint8_t* P = Image->Data();
    if (std::any_of(P, P + Format->PageSize, [](uint8_t B) { return B != 0; })) {
      FreePagesInUse_.insert(Page);
      continue;
    }
    // Out of the map and wiped in the same update, before any use.
    Map->RemovePage(Page, false);
    Image->ZeroFill(0, Format->PageSize);
    Cache->WritePage(Page, *Image);
    ++WriteCount;
    return Page;
  }
  return -1;
}

void TJetPageChannel::FreePage(int32_t Page) {
  CheckWritable();
  CheckPageNumber(Page);
  Cache->WritePage(Page, ZeroPageImage());
  ++WriteCount;
  FreePagesInUse_.erase(Page);
  TJetUsageMap* Map = Database ? Database->GlobalUsageMap.get() : nullptr;
  if (!Map || !Map->Database) return;
  // A map of bitmap pages whose row has no pointer for the page's range
  // (a short row in a large file) cannot list it: the page stays unused.
  if (Map->MapType == 1 && Page >= Map->EndPage) return;
  Map->AddPage(Page);
}

void TJetPageChannel::Flush(int32_t Lifetime) {
  PrepareFlush();
  FinishFlush(Lifetime);
}

int TJetPageChannel::OutputHandle() const { return Writer_ ? Writer_->Handle() : Stream->Handle(); }

void TJetPageChannel::EndFlush(bool Written) noexcept {
  if (Database) Database->EndFileWrite(OutputHandle(), Written);
  Writer_.reset();
}

void TJetPageChannel::PrepareFlush() {
  if (Prepared_) return;
  const std::vector<TJetJournalPage> Pages = Cache->ModifiedPages();
  if (Pages.empty()) return;
  const std::string& Name = Database ? Database->FileName : Stream->FileName();
  // The write handle is only taken when there is something to write, so
  // that closing a database on a read-only file does not fail. It reads
  // too: the journal keeps the pages it overwrites.
  if (!(Database && (Database->ExclusiveLock || Database->FileWritable)))
    Writer_ = std::make_unique<TJetFileChannel>(Name, fmOpenReadWrite | fmShareDenyWrite);
  // The pages go through the journal: a crash leaves the file as before
  // the commit or as after it, a failed write leaves it as before. The
  // cache keeps them modified until they are in the file.
  if (Database) {
    try {
      Database->BeginFileWrite(OutputHandle());
    } catch (...) {
      Writer_.reset();
      throw;
    }
  }
  auto Prepared = std::make_unique<TJetPreparedCommit>();
  try {
    TJetJournal::Commit(OutputHandle(), Name, Format->PageSize, Pages,
                        Database ? Database->JournalPath() : std::string(), Prepared.get());
  } catch (...) {
    EndFlush(false);
    throw;
  }
  Prepared_ = std::move(Prepared);
}

void TJetPageChannel::FinishFlush(int32_t Lifetime) {
  if (Prepared_) {
    try {
      Prepared_->Finish();
    } catch (...) {
      Prepared_.reset();
      EndFlush(false);
      throw;
    }
    Prepared_.reset();
    EndFlush(true);
  }
  Cache->Written(Lifetime);
}

void TJetPageChannel::UndoFlush() {
  if (!Prepared_) return;
  std::unique_ptr<TJetPreparedCommit> Prepared = std::move(Prepared_);
  std::exception_ptr Failed;
  CatchAll([&] { Prepared->Undo(); }, &Failed);
  EndFlush(false);
  if (Failed) std::rethrow_exception(Failed);
}

void TJetPageChannel::DiscardChanges() {
  Cache->Clear();
  ++Generation;
}

int64_t TJetPageChannel::OpenSavepoint() { return Cache->OpenSavepoint(FileLength); }

void TJetPageChannel::ReleaseSavepoint(int64_t Id) { Cache->ReleaseSavepoint(Id); }

bool TJetPageChannel::ChangedSinceSavepoint(int64_t Id) const {
  return Cache->ChangedSinceSavepoint(Id, FileLength);
}

bool TJetPageChannel::RollbackToSavepoint(int64_t Id) {
  int64_t Length = FileLength;
  if (!Cache->RollbackToSavepoint(Id, Length)) return false;
  FileLength = Length;
  ++Generation;
  return true;
}

}  // namespace ax
