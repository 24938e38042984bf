// One open Access file: the page channel with its write-back page cache and
// the header-page mask, usage maps (the sets of pages a table owns, the free
// pages of the file), the catalog "MSysObjects", the table cache and the
// update bracket.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jet/JetByteBuffer.h"
#include "jet/JetConsts.h"
#include "jet/JetFormat.h"
#include "jet/JetJournal.h"
#include "rtl/Streams.h"

namespace ax {

class TJetDatabase;
class TJetDatabases;
class TJetPageChannel;
class TJetTable;
class TJetIndexData;
class TJetCursor;
class TJetQuery;
class TJetRow;
class TJetColumnSet;
class TJetPropertyMaps;

// Character sets a connection may ask for (Jet3 text follows their code page).
enum TAccessCharSet : uint8_t {
  acDefault, acUNICODE, acASCII, acCP437, acCP737, acCP775, acCP850, acCP852,
  acCP853, acCP855, acCP857, acCP858, acCP860, acCP861, acCP862, acCP863,
  acCP864, acCP865, acCP866, acCP869, acCP874, acCP932, acCP936, acCP1250,
  acCP1251, acCP1252, acCP1253, acCP1254, acCP1255, acCP1256, acCP1257,
  acCP1258, acLATIN1, acLATIN2, acLATIN3, acLATIN4, acLATIN5, acLATIN6,
  acLATINCYRILLIC, acLATINARABIC, acLATINHEBREW, acISO8859_11, kcISO8859_13,
  acISO8859_14, acISO8859_15, acISO8859_16, acKOREAN, acJOHAB, acBIG5,
  acKOI8R, acGREEK, acCHINESE, acJAPANESE, acISO2022JP, acISO2022KR,
  acISO2022CN, acEUCCN, acEUCKR, acEUCTW, acGB18030
};

// The code page a character set stands for (0 for acDefault).
int32_t AccessCharSetCodePage(TAccessCharSet CharSet) noexcept;

enum TAccessPartialIndex : uint8_t { apFirstFound, apSmallest, apNotUsed };

// ---------------------------------------------------------------------------
// Page channel and page cache

// The platform file stream of a database file.
class TJetFileChannel : public TFileStream {
  AX_CLASS(TJetFileChannel, TFileStream)
 public:
  using TFileStream::TFileStream;
};

enum TJetPageState : uint8_t { psNormal, psModified };

// One cached page: its slot in the image stream, its state and when it
// entered the cache.
struct TJetPage {
  int64_t Offset = 0;
  TJetPageState State = psNormal;
  uint32_t TimeStamp = 0;
};

// Changed pages moved out of memory during a long update: an unlinked
// temporary file of this process (nobody else sees it, and it goes away with
// the process) and the place of each page in it. The database file itself
// is written only by a commit.
class TJetSpillFile {
 public:
  explicit TJetSpillFile(int32_t APageSize) : PageSize_(APageSize) {}
  ~TJetSpillFile();
  TJetSpillFile(const TJetSpillFile&) = delete;
  TJetSpillFile& operator=(const TJetSpillFile&) = delete;

  // Stores the image of Page (in its slot, or a new one); raises EJetError
  // when the file cannot be made or written.
  void Put(int32_t Page, const uint8_t* Image);
  // Reads the image of Page into Image; false when the page is not here.
  // Raises EJetError when the file cannot be read.
  bool Get(int32_t Page, uint8_t* Image) const;
  // The same without raising: 0, or the system's error (ENOENT for a page
  // not here).
  int Read(int32_t Page, uint8_t* Image) const noexcept;
  bool Holds(int32_t Page) const { return Offsets_.count(Page) != 0; }
  void Drop(int32_t Page);
  // Forgets every page and gives the file's space back.
  void Clear();
  size_t Count() const noexcept { return Offsets_.size(); }
  // The pages held, by page number.
  const std::map<int32_t, int64_t>& Pages() const noexcept { return Offsets_; }

 private:
  void Open();

  int32_t PageSize_ = 0;
  int Fd_ = -1;
  std::map<int32_t, int64_t> Offsets_;
  std::vector<int64_t> FreeOffsets_;
  int64_t End_ = 0;
};

// The page slots of a cache: byte offsets that are multiples of the page
// size, held in blocks of up to 64 slots, so that the cache grows and
// shrinks a block at a time and never moves the images it holds (one
// memory stream would copy them all, twice its size for a moment, each time
// it grew).
class TJetPageSlots {
 public:
  explicit TJetPageSlots(int32_t APageSize) : PageSize_(APageSize) {}
  uint8_t* At(int64_t Offset) const noexcept {
    return Blocks_[static_cast<size_t>(Offset / BlockBytes())].get() + Offset % BlockBytes();
  }
  int64_t Size() const noexcept { return Size_; }
  // The bytes allocated.
  int64_t Capacity() const noexcept;
  // Grows or shrinks the slots in use; growing allocates what is missing
  // (past a first size, a block at a time).
  void SetSize(int64_t Bytes);
  // Gives back the memory past Bytes (the size shrinks with it).
  void SetCapacity(int64_t Bytes);
  void Clear() { SetCapacity(0); }

 private:
  static constexpr int64_t kSlotsPerBlock = 64;
  int64_t BlockBytes() const noexcept { return kSlotsPerBlock * PageSize_; }
  // Makes the block count and the last block's size fit Bytes.
  void Fit(int64_t Bytes);

  int32_t PageSize_ = 0;
  int64_t Size_ = 0;
  int64_t LastBlockBytes_ = 0;  // the last block's size (the others are whole)
  std::vector<std::unique_ptr<uint8_t[]>> Blocks_;
};

// In-memory bit vector: bit n is bit n mod 8 of byte n div 8.
class TJetBitSet {
 public:
  TJetBitSet() = default;
  void SetSize(int32_t Bits);
  bool GetBit(int32_t Index) const;
  void SetBit(int32_t Index, bool Value);
  // Lowest set index above From (below Count), else -1.
  int32_t NextSetBit(int32_t From) const;
  // Highest set index below From (not below 0), else -1.
  int32_t PrevSetBit(int32_t From) const;
  void Clear();
  std::unique_ptr<TJetBitSet> Copy(int32_t From, int32_t Bits) const;

  TBytes Bytes;
  int32_t Count = 0;
};

// Page numbers read lately, at most a fixed count of them: each number has
// one place, found from the number, and a newer number that falls on it
// takes it. So a look is one step into a small table, and the set forgets
// the older numbers as newer ones come, never growing.
class TJetRecentPages {
 public:
  // Room for Count numbers or more (at least 64, a power of two); forgets
  // all. False, and no room, when the memory is not there.
  bool Reset(int32_t Count) noexcept;
  size_t Capacity() const noexcept { return Places_.size(); }
  // Remembers Page (0 or more), in place of a number that fell on its place.
  void Remember(int32_t Page) noexcept { Places_[Place(Page)] = Page; }
  // Whether Page is remembered; it is forgotten then.
  bool Forget(int32_t Page) noexcept {
    int32_t& P = Places_[Place(Page)];
    if (P != Page) return false;
    P = -1;
    return true;
  }

 private:
  size_t Place(int32_t Page) const noexcept {
    // Fibonacci hashing: the top bits of the product spread neighbouring
    // pages (a table's run of data pages) over the whole table.
    return static_cast<size_t>((static_cast<uint32_t>(Page) * 0x9E3779B1u) >> Shift_);
  }
  std::vector<int32_t> Places_;
  int32_t Shift_ = 32;
};

// The cache entries by page number, any number: each page has a home place
// in a table, found from its number, and sits there or in the first free
// place after it. The table keeps at least twice as many places as entries,
// so a look crosses one or two lines of the processor's cache, and at most
// eight times as many (above a floor of kMinPlaces), so its memory follows
// the pages held, not how far their numbers reach.
class TJetPageIndex {
 public:
  TJetPage* Find(int32_t Page) const noexcept {
    if (Count_ == 0) return nullptr;
    for (size_t At = Home(Page);; At = (At + 1) & Mask_) {
      const TPlace& P = Places_[At];
      if (!P.Entry) return nullptr;
      if (P.Page == Page) return P.Entry;
    }
  }
  void Prefetch(int32_t Page) const noexcept {
    if (Count_ != 0) __builtin_prefetch(&Places_[Home(Page)]);
  }
  // Makes room for one more entry, so that Add cannot fail; raises
  // std::bad_alloc when the memory is not there.
  void Reserve();
  // Records Entry as Page's (in place of the one it had); Reserve made room.
  void Add(int32_t Page, TJetPage* Entry) noexcept;
  // Forgets Page's entry, if it has one.
  void Remove(int32_t Page) noexcept;
  void Clear() noexcept;
  size_t GetCount() const noexcept { return Count_; }
  size_t GetBytes() const noexcept { return Places_.capacity() * sizeof(TPlace); }

 private:
  struct TPlace {
    int32_t Page = 0;
    TJetPage* Entry = nullptr;  // nullptr: a free place
  };
  static constexpr int32_t kMinBits = 4;
  size_t Home(int32_t Page) const noexcept {
    // Fibonacci hashing: the top bits of the product spread neighbouring
    // pages (a table's run of data pages) over the whole table.
    return static_cast<size_t>((static_cast<uint32_t>(Page) * 0x9E3779B1u) >> Shift_);
  }
  // Moves the entries into a table of 2^Bits places.
  void Rehash(int32_t Bits);
  std::vector<TPlace> Places_;
  size_t Count_ = 0;
  size_t Mask_ = 0;
  int32_t Bits_ = 0;
  int32_t Shift_ = 32;
};

// Write-back cache of page images held in fixed-size slots (TJetPageSlots);
// freed slots are reused. Changed pages beyond the spill budget are
// moved to a spill file (TJetSpillFile) until the update ends: they are read
// from there when asked for and when the commit writes them.
class TJetPageCache : public TObject {
  AX_CLASS(TJetPageCache, TObject)
 public:
  explicit TJetPageCache(TJetPageChannel* AChannel);
  // Gives the cache's share of the process's budget of pages read back.
  ~TJetPageCache() override;

  // Copies the cached image into Buffer from its start; returns the bytes
  // copied, 0 when the page is not cached.
  int32_t ReadPage(int32_t Page, TJetByteBuffer& Buffer);
  // The cached image of Page in place (PageSize bytes), nullptr when the
  // page is not in memory. It stays valid only until the cache next
  // changes: a reader copies what it needs before it reads or writes
  // another page.
  const uint8_t* PeekPage(int32_t Page) const {
    const TJetPage* Entry = Find(Page);
    return Entry ? Images.At(Entry->Offset) : nullptr;
  }
  // Moves on at every change of what the cache holds or where it holds it:
  // an image stored or rewritten, a page entering or leaving, a page made
  // clean by a commit, slots moved or given back. An image PeekPage gave
  // is the page's current one, at the same place, while this stays as it
  // was then (a reader keeps it across rows without looking it up again).
  uint64_t GetChanges() const noexcept { return Changes_; }
  // Keeps a page read from the file as a clean page, within the room the
  // clean pages have (see below). ReadAgain: the page was read before
  // while remembered (ReadBefore), and is kept as one read again.
  void AddPage(int32_t Page, TJetByteBuffer& Buffer, bool ReadAgain = false);
  // Whether the page was read before and is still remembered (it is
  // forgotten then); else it is remembered now, among as many page
  // numbers as the clean pages have room for. False, remembering nothing,
  // for a cache that keeps no clean pages.
  bool ReadBefore(int32_t Page) noexcept;
  int32_t WritePage(int32_t Page, TJetByteBuffer& Buffer);
  // WritePage of an image that differs from the cached one only in bytes
  // [Start, End): a page held as a changed page in memory takes only those
  // bytes (a row rewritten in place copies its bytes, not the page); any
  // other is stored whole. Requires: Buffer holds the page as the cache
  // does outside [Start, End).
  int32_t WritePageRange(int32_t Page, TJetByteBuffer& Buffer, int32_t Start, int32_t End);
  // Entry: the page's cache entry (nullptr: it has none yet).
  int32_t StorePage(int32_t Page, TJetPage* Entry, TJetByteBuffer& Buffer, TJetPageState State);
  // Moves the page's slot to the free slots; raises "Invalid page index"
  // when the page is not cached.
  void FreeSlot(int32_t Page);
  // Writes the modified pages to Output and evicts the pages older than
  // Lifetime milliseconds (all of them for 0 or in shared mode).
  void Flush(TStream& Output, int32_t Lifetime);
  // The modified pages with their images, by page number (a spilled page
  // with its spill file instead: ImageOf reads it).
  std::vector<TJetJournalPage> ModifiedPages() const;
  bool HasModifiedPages() const;
  // After the modified pages reached the file: they are clean now, and
  // the pages older than Lifetime are evicted as by Flush.
  void Written(int32_t Lifetime);
  void Clear();

  // Savepoints: a savepoint keeps the state of the cached pages at the
  // moment it was opened, so that an update can return to it (a failed
  // statement undoes itself, a savepoint of the program is rolled back to)
  // without losing what came before. Each savepoint holds, for every page
  // first changed after it was opened (and before a later savepoint was),
  // the page as it was: its image when it was a changed page of the cache,
  // else nothing (the file holds it). Pages at or past FileLength did not
  // exist then and are not kept. Flush and Clear end every savepoint.
  int64_t OpenSavepoint(int64_t FileLength);
  bool HasSavepoint(int64_t Id) const;
  // Whether a page changed, or the file length (FileLength now) moved,
  // since the savepoint was opened; false for one that does not exist.
  bool ChangedSinceSavepoint(int64_t Id, int64_t FileLength) const;
  // Ends the savepoint, keeping its changes; the savepoint opened before it
  // takes over what it held. Nothing happens when it does not exist.
  void ReleaseSavepoint(int64_t Id);
  // Puts every page changed since the savepoint back as it was then and
  // drops the pages at or past the file length it had (returned in
  // FileLength); the savepoint stays open and the later ones end. False
  // (and nothing changed) when the savepoint does not exist.
  bool RollbackToSavepoint(int64_t Id, int64_t& FileLength);
  int32_t GetSavepointCount() const noexcept { return static_cast<int32_t>(Savepoints_.size()); }

  // Asks the processor to fetch where Find looks for Page first.
  void PrefetchPlace(int32_t Page) const noexcept { ByPage_.Prefetch(Page); }
  // Asks the processor to fetch the cache entry of Page, when it has one.
  void PrefetchEntry(int32_t Page) const noexcept {
    if (const TJetPage* Entry = ByPage_.Find(Page)) __builtin_prefetch(Entry);
  }
  // The cache entry of a page, nullptr when it is not cached.
  TJetPage* Find(int32_t Page) const noexcept { return ByPage_.Find(Page); }
  int32_t GetCount() const { return static_cast<int32_t>(Entries.size()); }
  // Bytes the lookup of entries by page number takes beside the map.
  size_t GetLookupBytes() const noexcept { return ByPage_.GetBytes(); }
  bool IsModified(int32_t Page) const;

  TJetPageChannel* Channel = nullptr;
  TJetPageSlots Images;
  // By page number, in no order: a page read looks for its page in one
  // step, where a search of an ordered map crosses a dozen nodes of a cache
  // of thousands of pages (a miss of the processor's cache each) at every
  // page read. The few walks that need the pages in order sort their numbers.
  using TEntries = std::unordered_map<int32_t, std::unique_ptr<TJetPage>>;
  TEntries Entries;
  std::vector<std::unique_ptr<TJetPage>> FreeSlots;

  // Entries that hold a page as it is in the file. The database's CacheSize
  // and CleanPageBudget bound them. Until they fill that room every page
  // read is kept; past it a page read for the first time is not kept, only
  // its number is remembered among as many page numbers as there are pages
  // kept (a walk over rows by random keys reads most pages once, and
  // keeping each would cost more than reading it), and a page read again
  // while remembered is kept, the oldest kept page dropped to make room
  // for it. Beyond its floor (CleanPageFloor or CacheSize pages) a cache
  // keeps pages read only on a share of one budget that every cache of the
  // process draws from (SharedCleanBudget): each connection opens its own
  // caches, and many connections must not each keep a full cache. When the
  // budget is spent, a cache makes room among its own pages; it gives its
  // share back as it drops pages and when it ends, and what it holds
  // beyond an equal part when its connection goes idle (KeepFairShare).
  // Modified pages stay until they are written: in memory up to the spill
  // budget, in the spill file beyond it.
  int32_t GetCleanCount() const noexcept { return CleanCount_; }
  // The pages read that this cache can hold now: the room the changed
  // pages leave, within its floor, the share of the process's budget it
  // holds and what the other caches left of that budget.
  int32_t GetReadRoom() const noexcept;
  // The clean pages this cache keeps on its share of the process's budget.
  int32_t GetSharedPages() const noexcept { return SharedPages_; }
  // Bytes of pages read that the caches of the process keep beyond their
  // floors, together at most SharedCleanBudget (32 MB unless set); lowering
  // the budget below what is held makes no cache drop pages, they only take
  // no more until they are under it.
  static int64_t GetSharedCleanBudget() noexcept;
  // Drops the oldest clean pages beyond the floor and an equal part of the
  // budget among the caches that draw on it and one more, and gives their
  // memory back: called as the connection goes idle, so that it keeps no
  // more than its part while others, or one yet to come, may need the rest
  // (a cache alone keeps all of it).
  void KeepFairShare() noexcept;
  static void SetSharedCleanBudget(int64_t Bytes) noexcept;
  static int64_t GetSharedCleanBytes() noexcept;
  // Bytes of changed page images kept in memory before the oldest changed
  // pages go to the spill file (0: all of them stay in memory).
  void SetSpillBudget(int64_t Bytes) noexcept { SpillBudget_ = Bytes; }
  int64_t GetSpillBudget() const noexcept { return SpillBudget_; }
  // Changed pages in memory, and in the spill file.
  int32_t GetModifiedInMemory() const noexcept { return ModifiedCount_; }
  int32_t GetSpilledCount() const noexcept { return Spill_ ? static_cast<int32_t>(Spill_->Count()) : 0; }
  // Bytes of the pages the savepoints keep as they were, in memory, and
  // the number of them kept in the spill file.
  int64_t GetKeptInMemory() const noexcept { return BeforeBytes_; }
  int32_t GetKeptSpilled() const noexcept { return Before_ ? static_cast<int32_t>(Before_->Count()) : 0; }

 private:
  // The entries of Entries by page number: a walk over rows by an index
  // asks for a page at every row, and a look at one place of a flat table
  // costs less than a search of the map (a miss of the processor's cache
  // at its bucket and another at its node).
  TJetPageIndex ByPage_;
  uint64_t Changes_ = 0;
  // Records that Page (just stored or just written) is clean.
  void NoteClean(int32_t Page);
  // Moves the oldest changed pages to the spill file until the changed
  // pages in memory fit in three quarters of the budget. A spill file that
  // cannot be written leaves them in memory.
  void SpillChangedPages();
  // Takes a page out of the cache, from memory or from the spill file.
  void ForgetPage(int32_t Page);
  // Records that Page became a changed page in memory.
  void NoteModified(int32_t Page);
  // Order := the entries in State, by the time they entered the cache.
  void RebuildOrder(std::deque<int32_t>& Order, TJetPageState State) const;
  // Forgets the spilled pages (written or dropped) and the read-back copy.
  void DropSpill();
  // Drops the oldest clean entries until at most Limit remain, and gives
  // back the share they held unless KeepShare (a newer page takes it).
  void TrimClean(int32_t Limit, bool KeepShare = false);
  // Takes up to Pages more pages of the process's budget; returns how many
  // it got.
  int32_t TakeShare(int32_t Pages) noexcept;
  // Gives back the share beyond the clean pages kept past the floor.
  void ReturnShare() noexcept;
  // Gives the memory of slots beyond the preallocated ones back, moving the
  // images that live there into free slots below.
  void ShrinkImages();
  // Stores the image as the page's cache entry (Entry, or a new one when nullptr).
  void PlaceImage(int32_t Page, TJetPage* Entry, const uint8_t* Image, TJetPageState State);
  // Copies the image of a page read from the file into its slot.
  void KeepReadImage(uint8_t* Slot, const uint8_t* Image) const noexcept;
  // Keeps the page as it is now in the newest savepoint, unless it holds it
  // already or the page did not exist when it was opened.
  void KeepForSavepoint(int32_t Page, const TJetPage* Entry);
  // Moves the entry's slot to the free slots; returns the entry after it.
  TEntries::iterator FreeEntry(TEntries::iterator It);
  int32_t SavepointIndex(int64_t Id) const;

  struct TPageBefore {
    bool Changed = false;  // a changed page of the cache: Image holds it
    TBytes Image;
    // The image's place in the savepoints' spill file (Image is then
    // empty); -1 when it is in memory.
    int32_t Kept = -1;
  };
  // Keeps Image as B's page before its change: in memory while the images
  // kept in memory stay within a quarter of the spill budget, in the
  // savepoints' spill file beyond it.
  void KeepBefore(TPageBefore& B, const uint8_t* Image);
  // B's image: from memory, or read from the spill file into Scratch.
  const uint8_t* BeforeImage(const TPageBefore& B, TBytes& Scratch) const;
  // Gives back what B's image takes (memory or its place in the file).
  void DropBefore(TPageBefore& B) noexcept;
  void DropSavepoints() noexcept;
  struct TSavepoint {
    int64_t Id = 0;
    int64_t FileLength = 0;
    // The pages that were changed pages of the cache, with their images.
    std::map<int32_t, TPageBefore> Before;
    // The pages the file held as they were: a bit each (sized to the
    // pages at the opening when the first is set), so that a long update
    // keeps no record per page for them.
    TJetBitSet FromFile;
    int32_t FromFileCount = 0;
    bool Holds(int32_t Page) const { return FromFile.GetBit(Page) || Before.count(Page) != 0; }
  };
  // Records that Page was as the file holds it when S was opened.
  void KeepFromFile(TSavepoint& S, int32_t Page);
  std::vector<TSavepoint> Savepoints_;
  int64_t NextSavepointId_ = 1;
  // The pages before their change that the savepoints keep beyond the
  // memory they may take: a long update that changes again pages it
  // changed before a savepoint keeps their former images here.
  std::unique_ptr<TJetSpillFile> Before_;
  int32_t NextBeforeKey_ = 0;
  int64_t BeforeBytes_ = 0;  // images the savepoints keep in memory
  bool BeforeFailed_ = false;

  int32_t PageSize_ = 0;
  // The most clean pages kept (CleanPageBudget, or CacheSize), and the
  // least of them the changed pages in memory leave room for
  // (CleanPageFloor, or CacheSize); both 0 when CacheSize is 0 or less.
  int32_t CleanLimit_ = 0;
  int32_t CleanFloor_ = 0;
  // The clean pages kept now: CleanLimit_ less the changed pages in
  // memory, not below CleanFloor_.
  int32_t CleanRoom() const noexcept {
    return std::max(CleanFloor_, CleanLimit_ - ModifiedCount_);
  }
  int32_t PreallocatedSlots_ = 0;
  int32_t CleanCount_ = 0;
  // Pages of the process's budget this cache holds: at the end of every
  // operation the clean pages past CleanFloor_, no more; CleanCount_ never
  // exceeds CleanFloor_ + SharedPages_.
  int32_t SharedPages_ = 0;
  // Whether the cache may keep more than its floor (and draws on the budget).
  bool Sharing_ = false;
  // The pages read and not kept since the clean pages filled their room:
  // made then, for as many numbers as there are pages kept.
  TJetRecentPages Recent_;
  // Clean pages in the order they became clean; entries that were dropped or
  // written since are skipped when met.
  std::deque<int32_t> CleanOrder_;
  // Changed pages in memory, and the order they became changed in (entries
  // that were dropped, written or spilled since are skipped when met).
  int32_t ModifiedCount_ = 0;
  std::deque<int32_t> ModifiedOrder_;
  int64_t SpillBudget_ = kDefaultSpillBudget;
  std::unique_ptr<TJetSpillFile> Spill_;
  bool SpillFailed_ = false;

 public:
  static constexpr int64_t kDefaultSpillBudget = 32LL << 20;
};

// Whether a page read from the file is kept in the page cache: always,
// never, or only when read again while the cache remembers it.
enum TJetPageKeep { pkAlways, pkNever, pkWhenReadAgain };

// All page input and output of one database. Writes land in the cache and
// reach the file on Flush. Page 0 is masked in the file and always seen
// unmasked by the callers.
class TJetPageChannel : public TObject {
  AX_CLASS(TJetPageChannel, TObject)
 public:
  TJetPageChannel(TJetDatabase* ADatabase, TJetFileChannel* AStream, TJetFormat* AFormat);
  ~TJetPageChannel() override;

  int32_t GetPageCount(int64_t Length) const;
  // Raises "Invalid page number %d" unless 0 <= Page < page count.
  void CheckPageNumber(int32_t Page) const;
  // Raises EJetError when the database was opened read-only.
  void CheckWritable() const;
  std::unique_ptr<TJetByteBuffer> NewBuffer(int64_t Size,
                                            TJetByteOrder Order = DefaultByteOrder) const;
  std::unique_ptr<TJetByteBuffer> NewPageBuffer() const;
  // Replaces Buffer by one PageSize - 8 bytes longer holding its bytes,
  // positioned after them.
  void ExtendBuffer(std::unique_ptr<TJetByteBuffer>& Buffer) const;
  // A full copy of Source positioned at Position, with that mark and Limit.
  static std::unique_ptr<TJetByteBuffer> CopyToBuffer(const TJetByteBuffer& Source,
                                                      int64_t Position, int64_t Limit);

  void ReadHeaderPage(TJetByteBuffer& Buffer);
  // The page image, positioned at 0 with Limit = PageSize. A page read
  // from the file is kept in the cache (while the file is steady) unless
  // Keep is false: the caller keeps what it needs of the page itself.
  void ReadPage(TJetByteBuffer& Buffer, int32_t Page, bool Keep = true);
  // ReadPage, with pkWhenReadAgain for a reader that keeps the page in a
  // form of its own (an index's decoded pages): a page read from the file
  // is then only remembered, and kept when read again while remembered.
  void ReadPageKept(TJetByteBuffer& Buffer, int32_t Page, TJetPageKeep Keep);
  // The image ReadPage would give for a data page the cache holds, in place
  // and without a copy (TJetPageCache::PeekPage says how long it stays);
  // nullptr when ReadPage would read the file, and for the header page.
  const uint8_t* PeekCachedPage(int32_t Page) const;
  // Buffer's first PageSize bytes become the page's image in the cache.
  void WritePage(TJetByteBuffer& Buffer, int32_t Page, int32_t Offset = 0);
  // WritePage of an image that differs from the cached one only in bytes
  // [Start, End) (TJetPageCache::WritePageRange; the same requirement).
  void WritePageRange(TJetByteBuffer& Buffer, int32_t Page, int32_t Start, int32_t End);
  // A zero page for a new use: a free page of the global usage map when
  // there is one that holds nothing, else a page appended to the file.
  int32_t AllocatePage();
  // Overwrites the page with zeros and lists it in the global usage map.
  void FreePage(int32_t Page);
  // Writes the changed pages into the file through the journal; the cache
  // keeps them modified until they are in it. Flush does it at once;
  // PrepareFlush stops with the pages in the file and the journal still in
  // place (the file's commit lock held), FinishFlush then removes the
  // journal and UndoFlush puts the file back as it was (TJetPreparedCommit):
  // an update that commits with other files is whole in all or in none.
  void Flush(int32_t Lifetime);
  void PrepareFlush();
  void FinishFlush(int32_t Lifetime);
  void UndoFlush();
  bool FlushPrepared() const noexcept { return Prepared_ != nullptr; }
  void DiscardChanges();
  void ApplyHeaderMask(TJetByteBuffer& Buffer) const;
  // Savepoints of the cache (TJetPageCache) with the file length they
  // return to. A rollback to one makes page images held outside the cache
  // stale (Generation); it answers false when the savepoint is gone.
  int64_t OpenSavepoint();
  void ReleaseSavepoint(int64_t Id);
  bool ChangedSinceSavepoint(int64_t Id) const;
  bool RollbackToSavepoint(int64_t Id);

  TJetDatabase* Database = nullptr;
  TJetFileChannel* Stream = nullptr;
  int64_t FileLength = 0;
  // Grows with every DiscardChanges: page images held outside the cache
  // that were read before it may hold dropped changes.
  int32_t Generation = 0;
  // Grows with every page written or allocated.
  int64_t WriteCount = 0;
  std::unique_ptr<TJetPageCache> Cache;
  TJetFormat* Format = nullptr;

 private:
  void ReadFromFile(TJetByteBuffer& Buffer, int32_t Page);
  // A free page of the global usage map below the end of the file whose
  // image is all zeros, taken out of the map and wiped; -1 when none.
  int32_t TakeFreePage();
  // An all-zero page image for the cache to copy (allocated and freed
  // pages), made once: a new page written does not allocate and clear a
  // buffer of its own.
  TJetByteBuffer& ZeroPageImage();
  std::unique_ptr<TJetByteBuffer> ZeroPage_;

  // Free pages seen holding bytes (left so by another writer): passed over
  // by TakeFreePage, which cannot tell them from pages in use. Only a hint:
  // forgetting it costs a read of the page again.
  std::set<int32_t> FreePagesInUse_;
  int32_t FreePagesInUseGeneration_ = 0;
  // The handle a flush writes through, when the stream is not open for
  // writing; it stays open while a prepared flush waits (declared first:
  // the prepared flush, undone when it goes, still needs it).
  std::unique_ptr<TJetFileChannel> Writer_;
  std::unique_ptr<TJetPreparedCommit> Prepared_;
  int OutputHandle() const;
  // Ends the flush's hold of the file: Written, when the pages are in it.
  void EndFlush(bool Written) noexcept;
};

// ---------------------------------------------------------------------------
// Usage maps

// A set of page numbers stored in one row of a data page: inline (the row
// holds the bitmap) or by reference (the row points to bitmap pages).
// Changes are written through the page channel at once.
class TJetUsageMap : public TObject {
  AX_CLASS(TJetUsageMap, TObject)
 public:
  explicit TJetUsageMap(bool AAssumeOutOfRangeOn = false);
  ~TJetUsageMap() override;

  void Read(TJetDatabase* ADatabase, int32_t Page, int32_t Row);
  // Reads the 4-byte row pointer at Buffer's position (row number in the low
  // byte, page in the upper three) and the map it points to.
  void ReadFromRowPointer(TJetDatabase* ADatabase, TJetByteBuffer& Buffer);

  bool ContainsPage(int32_t Page) const;
  // Forward: from -1 the lowest page (-1 when empty), else the next higher
  // page or -2. Backward: from -2 the highest page (-1 when empty), else the
  // next lower page or -1.
  int32_t GetNextPage(int32_t Page, bool Forward) const;
  void AddPage(int32_t Page) { UpdatePage(Page, true, false); }
  void RemovePage(int32_t Page, bool Force) { UpdatePage(Page, false, Force); }
  void UpdatePage(int32_t Page, bool Add, bool Force);

  int32_t IndexToPage(int32_t Index, int32_t Default) const {
    return Index >= 0 ? StartPage + Index : Default;
  }
  int32_t PageToIndex(int32_t Page) const { return Page >= 0 ? Page - StartPage : -1; }
  bool IsInRange(int32_t Page) const { return StartPage <= Page && Page < EndPage; }
  int32_t GetPointerOffset(int32_t I) const { return RowStart + 1 + 4 * I; }

  TJetDatabase* Database = nullptr;
  TJetFormat* Format = nullptr;
  uint8_t MapType = 0;
  bool AssumeOutOfRangeOn = false;
  int32_t RowPage = 0;
  int32_t RowNumber = 0;
  int32_t RowStart = 0;
  int32_t RowEnd = 0;
  int32_t BitmapOffset = 0;
  int32_t MapBits = 0;
  int32_t StartPage = 0;
  int32_t EndPage = 0;
  int32_t FirstSet = -1;
  int32_t LastSet = -1;
  int32_t PagesPerMapPage = 0;
  std::unique_ptr<TJetBitSet> Bits;
  std::unique_ptr<TJetByteBuffer> RowBuffer;

 private:
  void ReadBitmap(TJetByteBuffer& Buffer, int32_t FirstIndex, int64_t End);
  void WriteBit(int32_t Page, int32_t BitIndex, TJetByteBuffer& Buffer, int32_t BufferPage,
                bool Add, bool Force);
  void ClearMap();
  // Adds the pages of OldBits below Limit, then ExtraPage (when >= 0).
  void ReAddPages(int32_t OldStart, const TJetBitSet& OldBits, int32_t ExtraPage,
                  int32_t Limit = INT32_MAX);
  // The pages of the file (the page channel's count).
  int32_t FilePageCount() const;
  // Whether the set holds a page below Limit.
  bool ListsPagesBelow(int32_t Limit) const;
  void MoveStart(int32_t NewStart, int32_t ExtraPage);
  void PromoteToReference(int32_t Page);
  void UpdateOutOfRange(int32_t Page, bool Add, bool Force);
  void ShiftGlobalMap(int32_t Page);
  void ReloadRowPage();
  TJetByteBuffer& LoadMapPage(int32_t Page);
  void NoteSet(int32_t Index);
  void NoteCleared();

  // The last bitmap page read (reference maps).
  std::unique_ptr<TJetByteBuffer> MapPage_;
  int32_t MapPageNumber_ = -1;
  int32_t MapGeneration_ = 0;
};

// The row count of a data page image (Format.PageSize bytes at P), 0 for a
// page of any other type; raises EJetError for a count no data page can
// hold (one with its top bit set, or past MaxRowsPerPage).
int32_t GetDataPageRowCount(const uint8_t* P, TJetByteOrder Order, const TJetFormat& Format);
// The same on a page buffer (shorter than a page: no rows).
int32_t GetDataPageRowCount(TJetByteBuffer& Page, const TJetFormat& Format);

// Start and end (exclusive) offsets of row Row of a data page image, from
// its row-offset table; raises EJetError for a row outside the table or
// offsets outside the page. Entry, when given, receives the row's whole
// offset entry (its flags too).
void GetDataPageRowBounds(TJetByteBuffer& Page, const TJetFormat& Format, int32_t Row,
                          int32_t& Start, int32_t& End, uint16_t* Entry = nullptr);
// The same on a whole page image in memory (Format.PageSize bytes at P).
void GetDataPageRowBounds(const uint8_t* P, TJetByteOrder Order, const TJetFormat& Format,
                          int32_t Row, int32_t& Start, int32_t& End, uint16_t* Entry = nullptr);

// ---------------------------------------------------------------------------
// Table cache and catalog finders

// The tables of a database by TDEF page, in insertion order; owns them.
class TJetTableCache : public TObject {
  AX_CLASS(TJetTableCache, TObject)
 public:
  TJetTableCache();
  ~TJetTableCache() override;
  TJetTable* GetTable(int32_t Page) const;
  // Adds Table under Page unless it is present; returns the cached table.
  TJetTable* AddTable(int32_t Page, std::unique_ptr<TJetTable> Table);
  int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  void Clear();

  std::vector<std::pair<int32_t, std::unique_ptr<TJetTable>>> Items;
};

// Catalog lookups over "MSysObjects".
class TJetTableFinder : public TObject {
  AX_CLASS(TJetTableFinder, TObject)
 public:
  TJetTableFinder(TJetDatabase* ADatabase, std::unique_ptr<TJetCursor> ACursor);
  ~TJetTableFinder() override;

  // The cursor, positioned on the object's row, or nullptr.
  TJetCursor* FindObject(int32_t ParentId, const std::string& Name);
  int32_t FindObjectId(int32_t ParentId, const std::string& Name);
  // The catalog row of an object id with the given columns (nullptr: all);
  // nullptr when there is none. The caller owns the row.
  std::unique_ptr<TJetRow> GetObjectRow(int32_t Id, const TJetColumnSet* Columns);
  virtual bool FindRowById(int32_t Id) = 0;

  TJetDatabase* Database = nullptr;
  std::unique_ptr<TJetCursor> Cursor;
};

// Finds catalog rows through the catalog's index cursor.
class TJetDefaultTableFinder : public TJetTableFinder {
  AX_CLASS(TJetDefaultTableFinder, TJetTableFinder)
 public:
  using TJetTableFinder::TJetTableFinder;
  bool FindRowById(int32_t Id) override;
};

// Finds catalog rows by scanning the catalog in storage order.
class TJetFallbackTableFinder : public TJetTableFinder {
  AX_CLASS(TJetFallbackTableFinder, TJetTableFinder)
 public:
  using TJetTableFinder::TJetTableFinder;
  bool FindRowById(int32_t Id) override;
};

// ---------------------------------------------------------------------------
// Database

class TJetDatabase : public TObject {
  AX_CLASS(TJetDatabase, TObject)
 public:
  // Owner is the list of open databases that other files of linked tables
  // are taken from; without one the database keeps a list of its own.
  explicit TJetDatabase(TJetDatabases* AOwner = nullptr);
  static std::unique_ptr<TJetDatabase> CreateWithFile(TJetDatabases* AOwner,
                                                      const std::string& AFileName,
                                                      bool AReadOnly, bool AExclusiveLock,
                                                      int32_t ACacheSize, int32_t ACacheLifetime,
                                                      TAccessPartialIndex APartialIndex);
  ~TJetDatabase() override;

  void Open(const std::string& AFileName, bool AReadOnly = false, bool AExclusiveLock = false,
            int32_t ACacheSize = 50, int32_t ACacheLifetime = 500,
            TAccessPartialIndex APartialIndex = apFirstFound);
  void OpenFile();
  void Close();
  // While the connection waits idle in a pool, its file is held for shared
  // reading only, so that another connection may write it: ReleaseFile
  // writes what is pending and lets go of the write hold; ReclaimFile takes
  // the file again as it was opened, false when that fails or when the file
  // changed in between (what this object knows of it is then stale).
  void ReleaseFile();
  bool ReclaimFile();
  // A statement's reading of the file: other connections' commits wait
  // until it ends, and it starts from the file as their last commit left
  // it (a journal a crash left behind is rolled back first; what this
  // object holds of the file is read again when the file changed).
  void BeginStatement(bool Opening = false);
  void EndStatement() noexcept;
  // Whether no other connection can change the file now: it is this
  // connection's alone (ExclusiveLock), or this one holds a statement's
  // shared lock or the writer lock. Pages read meanwhile may be kept: the
  // next statement drops them when the file's change mark moved.
  bool FileIsSteady() const noexcept {
    if (ExclusiveLock) return true;
    return FileLock && (InStatement_ || FileLock->HoldsWriter());
  }
  // Around the page channel's writing of a commit into the file (open as
  // Handle): the file is this connection's alone meanwhile.
  void BeginFileWrite(int Handle);
  void EndFileWrite(int Handle, bool Written) noexcept;
  // Raises EJetError naming the file when the file cannot be written (no
  // permission, a read-only file system) though the open asked for writing.
  void CheckFileWritable() const;
  // While a journal of the file is kept because it cannot be rolled back
  // (or a link stands where it goes), a connection that may write reads
  // the file as it is, which may hold half a commit: the warning that says
  // so, naming the journal, once for each such journal; else empty. A
  // file that is a copy of a file with an unfinished commit warns every
  // connection, read-only ones too.
  std::string TakeJournalWarning();
  // The database was opened by another process, of which this one is a
  // child (fork): the open file and its locks are that process's, and the
  // database refuses to be used here (statements, updates, commits).
  bool Inherited() const noexcept;
  // Raises EJetError when this process is not the one that opened the
  // database (see Inherited).
  void CheckProcess() const;
  // Where the journal of a commit goes (TJetJournal::PathOf of FileName).
  const std::string& JournalPath() const noexcept { return JournalPath_; }
  void SetCharSet(TAccessCharSet ACharSet);

  // The table of a user table, linked table or definition-only table;
  // raises "Table \"%s\" is not found in the system catalog".
  TJetTable* GetTable(const std::string& Name);
  // The table of a TDEF page (Name may be empty: it is then read from the
  // catalog); nullptr when the catalog has no such object.
  TJetTable* GetTableByPage(const std::string& Name, int32_t Page, int64_t Flags, int32_t Type);
  TJetTable* GetLinkedTable(const std::string& DatabasePath, const std::string& ForeignName,
                            int32_t Id, int64_t Flags);
  std::unique_ptr<TJetTable> LoadTable(const std::string& Name, int32_t Page, int64_t Flags,
                                       int32_t Type);
  void ReadTableProperties(TJetPropertyMaps& Maps, int32_t ObjectId);

  // The names of the user tables of the catalog (not the system tables), in
  // catalog order; with IncludeLinked also the linked tables.
  std::vector<std::string> GetTableNames(bool IncludeLinked = false);

  std::unique_ptr<TJetByteBuffer> AcquireBuffer();
  void ReleaseBuffer(std::unique_ptr<TJetByteBuffer> Buffer);

  void BeginUpdate(bool Explicit);
  // Before a row write that no other row write encloses: when the indexes
  // hold more changed pages than MaxChangedIndexPages and no savepoint
  // relies on their being unwritten, they are written into the page cache
  // (where the spill budget bounds them) instead of growing until the
  // commit.
  // The clean leaves each index keeps loaded are bounded too, by the
  // memory they take: past MaxLoadedIndexBytes of them they go, oldest
  // first. A count would not bound them: a leaf whose entries share a
  // long prefix takes many times a page once the prefix is restored.
  void BoundChangedIndexPages();
  // The changed pages are made ready for writing past MaxChangedIndexPages
  // of them (the moment decides where an index's new pages lie), but their
  // bytes are written only when the pages so left take more than
  // MaxUnwrittenIndexBytes, or at the commit: a page changed again and again
  // is encoded once.
  size_t MaxChangedIndexPages = 4096;
  size_t MaxUnwrittenIndexBytes = 48 << 20;
  size_t MaxLoadedIndexBytes = 48 << 20;
  // Grows with every change of what BoundChangedIndexPages weighs: the
  // clean leaves the indexes' page caches count and their changed pages.
  // While it, the bounds and the savepoints stay as they were after a walk
  // of the caches, another walk would find what that one left.
  uint64_t IndexPageEvents = 0;
  // Raises EJetError, leaving the update open, when a write of the update
  // failed after it changed pages: only a rollback ends such an update.
  // When writing the file fails, the update is rolled back before the error
  // leaves, and a later CommitUpdate without a new BeginUpdate refuses.
  void CommitUpdate();
  // The first step of CommitUpdate: the update's pages go into the file and
  // are synced, its journal left in place (TJetPageChannel::PrepareFlush),
  // so that a commit over several files fails whole before any of them is
  // committed. CommitUpdate then removes the journal; RollbackUpdate puts
  // the file back from it. Raises as CommitUpdate does; called again with
  // nothing written since, it does nothing.
  void PrepareCommit();
  bool CommitPrepared() const noexcept { return PageChannel && PageChannel->FlushPrepared(); }
  // A prepared commit that the engine did not go on with (its transaction
  // stays open: an attached file was locked) goes back out of the file; the
  // update keeps its changes for the next commit. Where the pages cannot be
  // put back, the update is failed (only a rollback ends it) and the error
  // raised.
  void UndoPreparedCommit();
  void RollbackUpdate();
  // Drops every change of the open update and keeps the update open, the
  // file still held for writing: the update is as it began (the engine's
  // transaction returns to the savepoint that began it and goes on). When
  // the tables cannot be read again the update is marked as failed.
  void RestartUpdate();
  // Marks the open update as failed (a write in it failed half-way).
  void FailUpdate() noexcept { UpdateFailed = InUpdate; }
  // Savepoints inside the update. Savepoint writes the index pages changed
  // so far into the page cache and opens a savepoint there; it refuses a
  // failed update. RollbackToSavepoint returns the pages, the free-page map
  // and the tables to their state at the savepoint (which stays open) and
  // answers false when the savepoint is gone (a commit, a rollback or a
  // rollback to an older savepoint ended it). ReleaseSavepoint keeps the
  // changes made since.
  // Without WriteIndexPages the changed index pages stay unwritten (a
  // savepoint around one row write, which takes its own index entries back
  // when it fails): a rollback to it writes them then, and refuses with
  // EJetError when an index changed since or another savepoint wrote them
  // in between.
  int64_t Savepoint(bool WriteIndexPages = true);
  // A savepoint its caller returns to only on the way to rolling the whole
  // update back (the chunks of a statement whose transaction is its own):
  // the index pages changed so far are made ready as Savepoint makes them
  // (their splits decide where the index's new pages lie) but stay
  // unwritten, so that a page changed again after it is encoded once, at
  // the commit. A return to it after anything changed since cannot give
  // that state back: it fails the update instead (only a rollback ends it,
  // and a commit refuses), without an error of its own, so that the
  // failure that caused the return is the one reported.
  int64_t WholeUpdateSavepoint();
  void ReleaseSavepoint(int64_t Id);
  bool RollbackToSavepoint(int64_t Id);
  void ReloadCatalog();

  // The list other files of linked tables are taken from.
  TJetDatabases* GetDatabases();

  TJetDatabases* Owner = nullptr;
  bool Opened = false;
  std::string FileName;
  bool ReadOnly = false;
  bool ExclusiveLock = false;
  // A shared open that may write the file: flushes write through its
  // stream; shared writers take turns through FileLock.
  bool FileWritable = false;
  // The file is held for shared reading only (ReleaseFile); FileMark tells
  // what it looked like then.
  bool FileReleased = false;
  // A file's identity, size, and times of its last change of content and
  // of status; all zero when it cannot be read.
  struct TFileMark {
    uint64_t Device = 0, Inode = 0;
    int64_t Size = 0, ChangeSeconds = 0, ChangeNanoseconds = 0;
    int64_t StatusSeconds = 0, StatusNanoseconds = 0;
    bool operator==(const TFileMark&) const = default;
  } FileMark;
  static TFileMark MarkOfFile(const std::string& Name);
  static TFileMark MarkOfHandle(int Handle);
  // The locks this connection shares with the others of the file (none
  // with ExclusiveLock: the open keeps everyone else out).
  std::unique_ptr<TJetFileLock> FileLock;
  // Milliseconds a connection waits for another's update or commit before
  // it reports the file as busy.
  int32_t LockTimeout = 5000;
  // The caller's word that no other process opens the file: an
  // ExclusiveLock open for writing goes on where the file system refuses
  // every lock that would keep other processes out.
  bool SoleProcess = false;
  bool UseCatalogScan = false;
  int32_t TablesParentId = 0;
  std::unique_ptr<TJetFormat> Format;
  TJetSortOrder SortOrder;
  // The code page stored in the header page.
  int32_t HeaderCodePage = 0;
  std::unique_ptr<TJetFileChannel> FileStream;
  std::unique_ptr<TJetTableCache> TableCache;
  // Page buffers given back (ReleaseBuffer), taken again before new ones
  // are made: a row write holds several at once.
  std::vector<std::unique_ptr<TJetByteBuffer>> SpareBuffers;
  std::unique_ptr<TJetPageChannel> PageChannel;
  std::unique_ptr<TJetTableFinder> Finder;
  TJetTable* CatalogTable = nullptr;
  TJetTable* QueriesTable = nullptr;
  std::vector<std::unique_ptr<TJetQuery>> Queries;
  std::unique_ptr<TJetUsageMap> GlobalUsageMap;
  int32_t CascadeDepth = 0;
  bool InUpdate = false;
  // How the file is opened: exclusively, shared with other readers while
  // this one may write, or shared for reading.
  uint16_t FileOpenMode() const;
  bool ExplicitUpdate = false;
  bool UpdateFailed = false;
  TAccessCharSet CharSet = acDefault;
  int32_t CodePage = 0;
  int64_t LastAutoNumber = 0;
  // The page slots a cache preallocates; pages read from the file are kept
  // up to this many of them or CleanPageBudget bytes of them, whichever is
  // more (none when CacheSize is 0 or less).
  int32_t CacheSize = 50;
  // Bytes of pages read that a cache keeps at most, whatever CacheSize
  // (above 0), less the changed pages it holds in memory, but never less
  // than CleanPageFloor of them: the rows a statement reads again and again
  // by a key (a join probing a table's key, one row a page) stay in memory
  // between statements for a table of a few hundred thousand rows, while
  // an update that holds many changed pages keeps the memory it took
  // before (its changed pages beyond the spill budget go to a file). Past
  // the floor, the pages come out of the budget all caches of the process
  // share (TJetPageCache::SetSharedCleanBudget, 32 MB): a connection alone
  // keeps all of it, many connections together no more.
  int64_t CleanPageBudget = 32 * 1024 * 1024;
  // Bytes of pages read a cache keeps however many changed pages it holds
  // (at most CleanPageBudget) and whatever the other caches of the process
  // hold: as the embedded SQL engine's page cache keeps about 2 MB of its
  // own file.
  int64_t CleanPageFloor = 2 * 1024 * 1024;
  int32_t CacheLifetime = 500;
  TAccessPartialIndex PartialIndex = apFirstFound;

 private:
  void CheckEncryption();
  // Raises EJetError when the character set cannot apply to the file's
  // format (UTF-16 on a Jet3 file).
  void CheckCharSet(TAccessCharSet ACharSet) const;
  void ReadHeader();
  void OpenCatalog();
  // Refuses ("Database corrupted, ...") a catalog in which a table's parent
  // is no container, or a table's name is empty or holds a NUL.
  void CheckTableRows();
  void LoadGlobalUsageMap();
  void LoadQueries();
  // Writes the changed pages of every index into the page cache (trimming
  // the loaded ones when Trim is set); a failure fails the update. With
  // Defer, only what decides the pages' places is done, their bytes wait
  // (TJetIndexPageCache::Flush).
  void FlushIndexPages(bool Trim = true, bool Defer = false);
  // Writes the definition counts that row writes left due (a failure fails
  // the update); forgetting them follows a return of the pages to an older
  // state, from which the tables are read again.
  void StoreDefinitionCounts();
  void ForgetDefinitionCounts() noexcept;
  bool IndexPagesModified() const;
  // The changed index pages held in memory, over every table.
  size_t ModifiedIndexPageCount() const;
  // Sharing the file with other connections (JetDatabase.Sharing.cpp).
  void OpenSharing();
  // Rolls back or removes a journal left behind, when this connection may
  // write the file; a connection that never writes it refuses a live one.
  // Opening: the file's folder is searched for a journal written for it
  // (see LookForJournal).
  void RecoverJournal(bool Opening = false);
  // A statement's look at the journal under the shared lock (taken, and
  // kept when it returns): a journal found is rolled back, or refused;
  // Now is set to the file's mark as it was looked at.
  void LookAtJournal(TFileMark& Now);
  // The open's removal of a mark a commit that ended left behind.
  void RemoveMarkLeftBehind();
  // Rethrows E, saying which journal this open or statement rolled back
  // into the file before it, if any (then as an EJetError).
  [[noreturn]] void SayWhatWasRolledBack(const EJetError& E);
  // Whether what lies where the journal goes (Path) asks for
  // RecoverJournal; notes what refuses writes.
  bool JournalNeedsRecovery(const TJetJournalLook& Look, const std::string& Path);
  // What lies where the file's journal goes: at its own path, or where the
  // file's mark leads (a commit cut short through another name of the
  // file), or a journal in its folder written for it (TJetJournal::
  // LookElsewhere; the folder is searched with Search, and where the file
  // system keeps no marks); Path is set to where that is. With Now (the
  // file's mark, taken under the statement's lock), the file's mark is
  // read only when the file changed since it was last read and led
  // nowhere.
  TJetJournalLook LookForJournal(std::string& Path, const TFileMark* Now = nullptr,
                                 bool Search = false);
  // The text TakeJournalWarning gives (empty: none), to connections that
  // may write the file or, ToReaders, to every connection; a new one is
  // given again.
  void KeepJournalWarning(const std::string& Text, bool ToReaders = false);
  // An ExclusiveLock open for writing: holds the file against every other
  // process, or refuses the open where nothing can (see SoleProcess).
  void HoldFileAlone();
  bool MayWriteFile() const;
  // Reads the file's state again when another connection committed since
  // this one last looked (Known: the file's mark, just taken).
  void SyncWithFile(const TFileMark* Known = nullptr);
  void ReleaseWriterWhenDone() noexcept;
  // What a rollback and a restart of the update share: the changed pages
  // and definition counts are dropped, the file keeps the length it had
  // when the update began, and the free-page map and the tables are read
  // again. False when it stopped before reading (no file open, or a file
  // this process did not open).
  bool DropUpdateChanges(bool WasInUpdate);

  // What the file looked like when this connection last read or wrote it,
  // and when the commit being written began.
  TFileMark SeenMark_;
  // The journal's path, looked for at the start of every statement.
  std::string JournalPath_;
  // The path of the journal a statement's look found, its room kept from
  // one statement to the next.
  std::string StatementJournal_;
  // The error writes get while something is in the way of the journal (a
  // journal that cannot be rolled back, another file at its name), and
  // what was found there.
  std::string JournalRefusal_;
  TJetJournalLook RefusedJournal_;
  // The journals this connection rolled back since its open or statement
  // began, in that order, each as an error names it (quoted): an error
  // that ends it names them all, as the file was written.
  std::vector<std::string> RolledBack_;
  TFileMark CommitMark_;
  bool InStatement_ = false;
  // The process that opened the database.
  TJetOpenedIn OpenedIn_;
  // The warning of a journal kept unusable, whether read-only connections
  // get it too, and whether it was given.
  std::string KeptJournal_;
  bool JournalWarnsReaders_ = false;
  bool JournalWarned_ = false;
  // Changes outside the module's locks (another program) need not move
  // the file's mark when they land within one step of the clock of the
  // change before; a mark taken that soon proves nothing. The mark this
  // connection's last commit left (its modification time finer than that
  // step: any later change moves it); whether the running statement began
  // within the step; and whether what was read since the file was last
  // read again may be stale (the next statement reads it again).
  TFileMark OwnMark_;
  // The file's mark when the file last carried no mark of a journal
  // elsewhere (taken no sooner than a step of the clock after a change),
  // and the path its journal mark named then, when that is not the file's
  // own journal path: a mark whose journal was gone (moved away, or left
  // behind by a commit that ended). A journal put back there leaves the
  // file as it was, so that path is looked at on every statement, as the
  // file's own journal path is.
  TFileMark MarkLookedAt_;
  std::string MarkedJournal_;
  // Where the file system keeps no marks, the folder of the journal path
  // as it was when that look searched it (no Inode: not searched).
  TFileMark FolderLookedAt_;
  std::string JournalFolder_;
  // Nothing that leads to a journal elsewhere than at the file's own
  // journal path changed since the look that set MarkLookedAt_ (Now: the
  // file's mark now; File: the file as journals are matched against it).
  bool NothingElsewhereSince(const TFileMark& Now, const TJetFileNow& File) const;
  // The path a mark this connection removed at open named, when that is
  // not the file's own journal path: the journal was gone then, but may
  // only have been moved away, and nothing leads to it once it is back.
  std::string UnmarkedJournal_;
  // What lay at MarkedJournal_ and at UnmarkedJournal_ when the last look
  // found there no journal to take (no Inode: nothing remembered).
  TFileMark MarkedLookedAt_, UnmarkedLookedAt_;
  // What lies at Path, a link not followed (There); false when nothing can
  // lie there (the path leads nowhere). There stays empty where it cannot
  // be looked at.
  static bool WhatLiesAt(const std::string& Path, TFileMark& There);
  // Whether something lies at Path that is not what lay there at LookedAt.
  static bool ChangedSince(const std::string& Path, const TFileMark& LookedAt);
  bool StatementRacy_ = false;
  bool Distrusted_ = false;
  bool MarkIsRacy(const TFileMark& M) const;
  // The locks that keep other processes out of an ExclusiveLock open for
  // writing where the file system refuses flock.
  std::unique_ptr<TJetFileLock> AloneLock_;
  // errno of the file's write test at open (0: writable).
  int WriteDenied_ = 0;
  std::unique_ptr<TJetDatabases> OwnDatabases_;
  // Set while OpenFile runs: a linked table met during the open (a catalog
  // that links back to its own file) must not reopen, and so close, the
  // database under the open.
  bool Opening_ = false;
  // The loaded index pages at a savepoint opened without writing them: the
  // change count (TJetIndexPageCache::Changes) of each index that had
  // changed pages (null while another savepoint wrote them since, see
  // Savepoint).
  struct TIndexPagesAtSavepoint {
    bool Usable = true;
    std::vector<std::pair<const TJetIndexData*, uint64_t>> Changed;
  };
  std::map<int64_t, TIndexPagesAtSavepoint> UnwrittenIndexSavepoints_;
  // The WholeUpdateSavepoint ones, with the indexes' change counts at
  // their opening.
  std::map<int64_t, TIndexPagesAtSavepoint> WholeUpdateSavepoints_;
  // What the last walk of BoundChangedIndexPages left.
  struct TIndexPagesBounded {
    bool Valid = false;
    uint64_t Events = 0;
    size_t MaxChanged = 0;
    size_t MaxLoaded = 0;
    bool Savepoints = false;
  } IndexPagesBounded_;
  TIndexPagesAtSavepoint IndexPagesNow() const;
  // The last update's flush failed and the update was rolled back.
  bool CommitFailed_ = false;
  // The page channel's write count when the update's commit was prepared.
  int64_t PreparedAt_ = -1;
  // A step of the commit failed: the update is rolled back at once.
  void FailCommit() noexcept;
  // The file length when the update began; a rollback gives the pages
  // allocated since back.
  int64_t UpdateStartLength_ = -1;
  // TDEF pages of linked tables being opened (guards against link cycles).
  std::set<int32_t> Linking_;
};

// The open databases of one connection: the main file's and those of the
// other files reached through linked tables.
class TJetDatabases : public TObject {
  AX_CLASS(TJetDatabases, TObject)
 public:
  TJetDatabases() = default;
  ~TJetDatabases() override;

  // The database of FileName in the list; when absent, one is made with
  // Main's settings (not opened) and added. A path that does not exist
  // as given (such as a Windows path stored in the catalog) is looked for
  // by its base name, ignoring case, in the folder of Main's file.
  TJetDatabase* GetDatabase(const std::string& AFileName, const TJetDatabase* Main);
  // Adds a database the caller made (the main one); the list owns it.
  TJetDatabase* Add(std::unique_ptr<TJetDatabase> Database);
  void Clear();

  std::vector<std::unique_ptr<TJetDatabase>> Items;
};

// The path a linked table's "Database" value refers to, resolved against
// the folder of the main file: the path itself when it exists, else the
// file of the same base name (any case) in MainFileName's folder, else the
// path unchanged.
std::string ResolveLinkedDatabasePath(const std::string& Path, const std::string& MainFileName);

}  // namespace ax
