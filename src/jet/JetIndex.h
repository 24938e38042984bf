// Indexes of a table: the physical index (index data) with its B-tree of
// index pages, the logical indexes that name it, and positions in its leaf
// level. Entries and key encoding are in JetIndex.Keys.h.
//
// Index pages are read on demand into the index's page cache. Every page,
// entry, bitmap and prefix length read from a page is checked against the
// page; tree walks are bounded by depth and sibling chains by the number of
// pages of the file, so a corrupt index raises EJetError instead of looping
// or reading past a page.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jet/JetConsts.h"
#include "jet/JetIndex.Keys.h"
#include "jet/JetPageMap.h"

namespace ax {

class TJetByteBuffer;
class TJetColumn;
class TJetColumns;
class TJetFormat;
class TJetTable;
class TJetUsageMap;
class TJetIndexData;
class TJetIndexPageCache;
class TJetPendingChange;
class TJetColumnSet;

// Loaded pages an index keeps after a flush.
constexpr size_t FlushPageKeep = 25;

// Deepest index tree the engine follows; real trees of Access files are a
// handful of levels deep even for millions of rows.
constexpr int32_t MaxIndexTreeDepth = 32;

// ---------------------------------------------------------------------------
// Index pages

// Where each packed entry of a page ends in the page's bytes. While every
// entry has one length (the keys of a number or date column), only that
// length and the count are kept: entry I then ends at (I + 1) x length, and
// a page of such entries keeps no list, which a search would have to read
// beside the entries and an insert to shift.
class TJetEntryEnds {
 public:
  TJetEntryEnds() = default;
  // The ends of List; of one length when they are.
  explicit TJetEntryEnds(std::vector<uint32_t> List);
  // Count entries of Length bytes each (Length above 0).
  static TJetEntryEnds OfLength(uint32_t Length, size_t Count) noexcept {
    TJetEntryEnds E;
    E.Length_ = Length;
    E.Count_ = Count;
    return E;
  }

  size_t size() const noexcept { return Length_ != 0 ? Count_ : List_.size(); }
  bool empty() const noexcept { return size() == 0; }
  uint32_t operator[](size_t I) const noexcept {
    return Length_ != 0 ? static_cast<uint32_t>((I + 1) * Length_) : List_[I];
  }
  // Where entry I starts: the end of the entry before it.
  uint32_t Start(size_t I) const noexcept { return I == 0 ? 0 : (*this)[I - 1]; }
  // An entry of Length bytes comes in at I; the entries from I on move
  // back by Length.
  void Insert(size_t I, uint32_t Length);
  // Entry I, of Length bytes, goes; the entries after it move forward.
  void Erase(size_t I, uint32_t Length);
  // The first Count entries, ending at Cut, go; the others move forward by
  // Cut. Returns the ends of the entries taken.
  TJetEntryEnds TakeFront(size_t Count, uint32_t Cut);
  void Clear() noexcept;
  // Gives back room the list holds beyond its entries; a list of one
  // length is dropped for the length alone.
  void Compact();
  size_t Capacity() const noexcept { return List_.capacity(); }
  // The length every entry has, or 0 when the ends are listed.
  uint32_t OneLength() const noexcept { return Length_; }

 private:
  // Turns the one length into a list (an entry of another length comes).
  void MakeList();
  uint32_t Length_ = 0;
  size_t Count_ = 0;
  std::vector<uint32_t> List_;
};

// One index page in memory, owned by the page cache of its index.
//
// A page read from the file keeps its entries packed: the full bytes of
// every entry (prefix restored) in one block, searched and compared in
// place, so that a seek that reads a page makes no object per entry. The
// entry objects are built on first use of Entries() (and every change of a
// page goes through them).
class TJetDataPage : public TObject {
  AX_CLASS(TJetDataPage, TObject)
 public:
  TJetDataPage(int32_t APageNumber, TJetIndexPageCache* ACache)
      : Cache(ACache), PageNumber(APageNumber) {}

  // Number of stored entries (the tail entry not counted).
  int32_t StoredCount() const noexcept {
    return static_cast<int32_t>(PackedEnds_.empty() ? Entries_.size() : PackedEnds_.size());
  }
  // Stored entries plus the tail entry when there is one.
  int32_t EntryCount() const noexcept { return StoredCount() + (TailEntry ? 1 : 0); }
  // The stored entries as objects, built from the packed form first.
  TJetEntries& Entries() const;
  // Entry I; position StoredCount() is the tail entry.
  TJetEntry* GetEntry(int32_t I) const;
  TJetEntry* LastEntry() const;
  // A copy of entry I (stored or tail), without building the page's
  // entry objects.
  TJetEntry CopyEntry(int32_t I) const;
  // The same into E, whose key storage is reused.
  void CopyEntryInto(int32_t I, TJetEntry& E) const;
  // The key bytes of stored entry I, read in place (valid until the page
  // changes).
  std::pair<const uint8_t*, size_t> KeyBytesAt(int32_t I) const;
  // The child page of intermediate entry I (stored or tail).
  int32_t ChildPageAt(int32_t I) const;
  // CompareEntries of entry I (stored or tail) with E.
  int32_t CompareAt(int32_t I, const TJetEntry& E) const;
  // CompareEntries of entry I (stored or tail) with entry J of Other, in
  // place where both are packed.
  int32_t CompareAt(int32_t I, const TJetDataPage& Other, int32_t J) const;
  bool HasChildTail() const noexcept { return TailPage != 0; }
  int32_t CompressedSize() const noexcept;
  // The bytes the page takes in memory: its entries (packed, or as objects
  // with their keys), its prefix and its tail entry. Entries are kept with
  // their prefix restored, so a page of the file may take many times its
  // size here.
  size_t Footprint() const noexcept;

  // Binary search by CompareEntries: the position when found, else -1 - p
  // with p the insertion position.
  int32_t FindEntry(const TJetEntry& E) const;
  int32_t FindEntryWithTail(const TJetEntry& E) const;

  void ResolveParent(int32_t Parent, bool IsTail);
  void SetParent(int32_t Parent, bool IsTail);
  // Raise "Parent is not resolved" for the root or an unresolved page.
  TJetDataPage* GetParentPage();
  bool IsTail() const;
  TJetDataPage* GetChildPage(int32_t Number, bool IsTail);
  TJetDataPage* GetChildForEntry(const TJetEntry& E);
  // GetChildPage of the child listed at position P (the tail child at
  // StoredCount()): a walk down the tree finds each child by its number
  // once, and again only after the cache dropped or changed a page.
  TJetDataPage* ChildAtPosition(int32_t P);
  // Loads the child tail page (and so its own tail chain) and keeps a copy
  // of its last entry as this page's tail entry.
  void ResolveTailEntry();

  // Entry changes (the page's entry objects are built first). InsertEntry
  // appends when I is past the stored entries; SetEntry and RemoveEntry at
  // position StoredCount() act on the tail entry. None of them changes
  // DataSize, Prefix or Modified: the page cache does.
  void InsertEntry(int32_t I, std::unique_ptr<TJetEntry> E);
  std::unique_ptr<TJetEntry> SetEntry(int32_t I, std::unique_ptr<TJetEntry> E);
  std::unique_ptr<TJetEntry> RemoveEntry(int32_t I);
  void MoveLastToTail();
  void MoveTailToEntries();
  void SetPrefix(const TBytes& Bytes) { Prefix = Bytes; }

  // Turns the entry objects back into the packed form (after a flush wrote
  // the page, later changes work on the bytes), holding no more memory
  // than the entries take: a written page may stay loaded long after.
  void Pack();
  // Moves the first Count stored entries to the end of To's stored
  // entries, in the packed form when both pages have it (or To has no
  // entries); returns the stored size moved.
  int32_t MoveFrontTo(int32_t Count, TJetDataPage& To);
  // Replaces the entries by packed ones: Bytes holds, past its first Front
  // bytes (room kept for inserts), the full bytes of every entry one after
  // the other, Ends the end of each counted from there.
  void SetPacked(TBytes Bytes, TJetEntryEnds Ends, size_t Front = 0);

  TJetIndexPageCache* Cache = nullptr;
  int32_t PageNumber = 0;
  int32_t ParentPage = -1;
  int32_t DataSize = 0;
  int32_t PrevPage = 0;
  int32_t NextPage = 0;
  int32_t TailPage = 0;
  std::unique_ptr<TJetEntry> TailEntry;
  bool IsLeaf = true;
  bool IsTailOfParent = false;
  TBytes Prefix;
  bool Modified = false;
  // A stamp of the cache's, new with every load and change of the page
  // (TJetIndexPageCache::MarkModified): no two states of a page share one.
  uint64_t Version = 0;
  // The place under its parent at which a write last found the page sound
  // (ChildForWrite): the parent's number, version and entry position. The
  // engine's own changes keep a page sound under a parent that did not
  // change since.
  int32_t CheckedParent = 0;
  uint64_t CheckedParentVersion = 0;
  int32_t CheckedPosition = -1;

 private:
  void Unpack() const;
  bool IsPacked() const noexcept { return !PackedEnds_.empty(); }
  // The children ChildAtPosition found, by position, while the cache's
  // ModCount is ChildrenMod_ (any page the cache frees moves it on) and
  // this page's Version ChildrenVersion_.
  // A slot holds a child found while ChildrenStamp_ was its Stamp: moving
  // the stamp on forgets every slot at once, without clearing them.
  struct TChildSlot {
    TJetDataPage* Page = nullptr;
    uint64_t Stamp = 0;
  };
  std::vector<TChildSlot> Children_;
  int32_t ChildrenMod_ = 0;
  uint64_t ChildrenVersion_ = 0;
  uint64_t ChildrenStamp_ = 0;
  // Entry changes on the packed form: the bytes move, no objects are made.
  void PackedInsert(int32_t I, const TJetEntry& E);
  std::unique_ptr<TJetEntry> PackedRemove(int32_t I);
  friend class TJetIndexData;       // writes packed pages as they are
  friend class TJetEntryRun;        // copies packed entries out at once
  friend class TJetIndexPageCache;  // counts the page's memory

  mutable TJetEntries Entries_;
  // The packed entries lie in PackedBytes_ past its first PackedFront_
  // bytes: room before them as well as after, so that an insert or a
  // removal moves the entries on its shorter side. A page a write changes
  // sits cold in memory between its changes, and moving half of it at
  // each one reads and writes every line of that half.
  mutable TBytes PackedBytes_;
  mutable size_t PackedFront_ = 0;
  mutable TJetEntryEnds PackedEnds_;
  const uint8_t* PackedData() const noexcept { return PackedBytes_.data() + PackedFront_; }
  size_t PackedUsed() const noexcept { return PackedBytes_.size() - PackedFront_; }
  // The bytes the cache counts for the page in its CleanBytes (0 while the
  // page is not counted).
  mutable size_t Counted_ = 0;
  // A deferred flush left the page unwritten (its bytes in the page cache
  // are older than the page): it must not leave the cache unwritten.
  bool Unwritten_ = false;
  size_t UnwrittenCounted_ = 0;
  // The TDEF page of the table the page belongs to, as its header gives it
  // (the table's own for a page made here).
  int32_t Owner_ = 0;
};

// Consecutive stored entries of a packed leaf page, copied out of it in
// one piece: read while the page itself may change or leave the cache.
class TJetEntryRun {
 public:
  // Copies entries From to To (inclusive) of Page; false (and empty) when
  // the page is not a packed leaf or the range is not within its entries.
  bool Take(const TJetDataPage& Page, int32_t From, int32_t To);
  size_t Count() const noexcept { return Ends_.size(); }
  // The key bytes of entry I of the run.
  std::pair<const uint8_t*, size_t> KeyAt(size_t I) const noexcept;
  TJetRowId RowIdAt(size_t I) const noexcept { return Rows_[I]; }
  // Entry I of the run as the page would copy it.
  void CopyInto(size_t I, TJetEntry& E) const;

 private:
  TBytes Bytes_;
  // The end of each entry in Bytes_, and its row.
  std::vector<uint32_t> Ends_;
  std::vector<TJetRowId> Rows_;
};

// The pages of one index loaded so far, by page number.
class TJetIndexPageCache : public TObject {
  AX_CLASS(TJetIndexPageCache, TObject)
 public:
  explicit TJetIndexPageCache(TJetIndexData* AIndexData) : IndexData(AIndexData) {}
  ~TJetIndexPageCache() override;

  // The page of that number, read when not loaded yet; nullptr for a
  // number <= 0.
  TJetDataPage* GetPage(int32_t Number);
  // Notes Page as the page last given, which GetPage gives again without a
  // search while no page is dropped or changed (a seek asks for the leaf
  // its walk down the tree reached just before).
  void NoteGiven(TJetDataPage* Page) noexcept {
    Given_ = Page;
    GivenMod_ = ModCount;
  }
  // The leaf page where E is or belongs. ForWrite checks every page the
  // walk reaches, as a write is about to change them (ChildForWrite).
  TJetDataPage* FindLeafPage(const TJetEntry& E, bool ForWrite = false);
  void MarkModified(TJetDataPage* Page);
  // Whether a page read now may leave a copy of its bytes in the page
  // channel's cache. A page is loaded here decoded, so the page cache
  // keeps its bytes only when it is read again (dropped here since, and
  // still remembered there): kept on the first read, each page a lookup
  // reads would be held twice, and its copy take the room of the rows'
  // pages. The pages a write's walk reads are about to change
  // (its leaf, and the pages above it when the leaf splits) and stay
  // loaded here, decoded, until the update is written: a copy of their
  // bytes as the file holds them would only take the place of pages read
  // for other tables, and double the memory a write through many leaves
  // holds.
  bool KeepsReadPages() const noexcept { return !WriteWalk_; }
  // Drops clean pages (oldest first, never the root) while more than Keep
  // are loaded or they take more than KeepBytes. Only called where no page
  // pointer is held across the call.
  void TrimClean(size_t Keep, size_t KeepBytes = SIZE_MAX);
  // Drops clean leaf pages (oldest first) while they take more than
  // KeepBytes, also while other pages are changed: an update that goes on
  // reads them again from the page cache when it needs them. The parents
  // stay, so that the changed pages below them find them. Only called
  // between row writes.
  void TrimCleanLeaves(size_t KeepBytes);
  size_t LoadedCount() const noexcept { return Pages.size(); }
  // The memory (TJetDataPage::Footprint) of the clean pages loaded, the
  // root not counted (what TrimClean may drop), and of the leaves among
  // them (what TrimCleanLeaves may drop).
  size_t CleanBytes() const noexcept { return CleanBytes_; }
  size_t CleanLeafBytes() const noexcept { return CleanLeafBytes_; }
  // Counts Page in CleanBytes at its present footprint while it is a clean
  // page other than the root; called whenever one of these changes.
  void Recount(const TJetDataPage& Page) noexcept;
  // The loaded page of that number, or nullptr; never reads.
  TJetDataPage* FindLoaded(int32_t Number) const;
  // The page Page links to on its level (its previous page when Before),
  // or nullptr for a link of 0. A link out of the index is damage, refused
  // with EJetError "Database corrupted, ..." before a walk reads the page's
  // entries or a write relinks it: a page of another table (its header's
  // owner), of another index (the index's map of its pages, where it lists
  // any), the root, a page of another level, or one that does not link
  // back to Page. Passed is the page with entries a walk left last: a
  // sibling whose entries do not lie beyond Passed's leads the walk back
  // over them, a loop ("Index page chain loops at page %d").
  TJetDataPage* Sibling(TJetDataPage* Page, bool Before, const TJetDataPage* Passed = nullptr);
  // A leaf whose link toward the end of the index (Forward) or toward its
  // start is 0 must be the tree's last or first leaf: any other ends a walk
  // with entries left unseen, refused as damage.
  void CheckLeafChainEnd(const TJetDataPage* Leaf, bool Forward);
  // The leaf the tree places after Leaf (Forward) or before it, as the
  // intermediate pages order their children; nullptr when Leaf is the
  // tree's last (first) leaf. One walk down from the root, through the
  // pages a walk of the leaves keeps loaded. A leaf the root does not lead
  // to by its own entries is damage, refused with EJetError "Database
  // corrupted, ...". Requires: Leaf holds entries.
  TJetDataPage* LeafBeside(TJetDataPage* Leaf, bool Forward);
  // Raises EJetError "Database corrupted, index page Number of table "T"
  // What", naming the damage a page of the index shows.
  [[noreturn]] void RefuseDamaged(int32_t Number, const std::string& What) const;

  // Applies one entry change to Page at Position, with its consequences up
  // the tree (parent entries, emptied pages); returns the entry taken out
  // (remove, replace), or nullptr.
  std::unique_ptr<TJetEntry> UpdateEntry(TJetDataPage* Page, int32_t Position,
                                         std::unique_ptr<TJetEntry> E, TJetUpdateType Operation);
  // Frees emptied pages, restores the tail rule of intermediate pages,
  // compresses and splits pages that are too full, writes every changed
  // page and trims the loaded pages to FlushPageKeep (unless Trim is false:
  // an update that goes on keeps them).
  // With Defer the pages are made ready as above (the freeing and the
  // splits, which decide where the index's pages lie, happen now) but their
  // bytes are left unwritten: they stay loaded, and a flush without Defer
  // (or WriteUnwritten) writes each once, however many deferred flushes it
  // went through. Deferring changes nothing of what the file holds after
  // the commit, only how often a page much changed is encoded.
  void Flush(bool Trim = true, bool Defer = false);
  // Changes not in the page cache yet: changed pages, or pages a deferred
  // flush left unwritten.
  bool HasModifiedPages() const noexcept { return !ModifiedPages.empty() || !Unwritten_.empty(); }
  size_t ModifiedCount() const noexcept { return ModifiedPages.size(); }
  // The memory (TJetDataPage::Footprint) of the pages left unwritten.
  size_t UnwrittenBytes() const noexcept { return UnwrittenBytes_; }
  // Writes the pages left unwritten that did not change since (a changed
  // one is written by the next flush); they become clean pages.
  void WriteUnwritten();
  // A changed page has grown past a page's room: the next table definition
  // write splits it (SplitOverfullPages), so that no page grows without
  // bound during a long update. The changed pages are written when the
  // update commits, once however many rows changed them.
  bool NeedsSplit() const noexcept { return !Overfull_.empty(); }
  // The tail rule and the splits of a flush, without writing anything.
  void SplitOverfullPages();

  TJetIndexData* IndexData = nullptr;
  TJetDataPage* Root = nullptr;
  // Grows with every change of a loaded page's content and with every page
  // dropped; positions taken at another value are found again by entry.
  int32_t ModCount = 0;
  // Grows with every change of the index's pages, not with clean pages
  // dropped from memory (read again, they are as they were): a savepoint
  // and a failed row write compare it to tell whether the index changed.
  uint64_t Changes() const noexcept { return Changes_; }

 private:
  TJetDataPage* Given_ = nullptr;
  int32_t GivenMod_ = 0;
  // Set while a write's walk down the tree reads pages: the page channel
  // keeps no copy of them (see KeepsReadPages).
  bool WriteWalk_ = false;
  TJetDataPage* ReadPage(int32_t Number);
  // The child of Page's entry at position P, checked before a write uses
  // it: a page reached from two places, an empty page below the root, or
  // one whose entries do not lie between the entry before P and the entry
  // at P is damage, refused with EJetError "Database corrupted, ...".
  TJetDataPage* ChildForWrite(TJetDataPage* Page, int32_t P);
  void RemoveEmptyPage(TJetDataPage* Page, TJetDataPage* Parent, const TJetEntry& OldLast);
  void UpdateParentEntry(TJetDataPage* Parent, TJetDataPage* Child, const TJetEntry* OldEntry,
                         const TJetEntry* NewEntry, TJetUpdateType Operation);
  // A new page of the given kind under Parent, listed in the index's
  // owned pages, loaded and marked modified.
  TJetDataPage* NewPage(bool Leaf, int32_t Parent);
  void ReparentLoadedChildren(TJetDataPage* Page);
  // Splits Page in two; returns the page that kept the larger entries (the
  // page itself, or the page the root's content moved to).
  TJetDataPage* SplitPage(TJetDataPage* Page);
  void SplitModifiedPages();
  // Sets the shared prefix of a page too full without it; true when the
  // page still does not fit.
  bool NeedsSplitting(TJetDataPage* Page);
  TJetDataPage* SplitRoot();
  // Takes a freed page out of the cache and destroys it.
  void DropPage(int32_t Number);
  // Takes Page out of CleanLeafBytes before it leaves the cache.
  void Uncount(const TJetDataPage& Page) noexcept;
  // Tells the database that what its bound of loaded and changed index
  // pages weighs has changed (TJetDatabase::IndexPageEvents).
  void NoteBoundChange() noexcept;
  // Takes a page out of the unwritten ones (written or freed).
  void ForgetUnwritten(TJetDataPage& Page) noexcept;

  TJetPageMap<TJetDataPage> Pages;
  std::deque<int32_t> LoadOrder;
  std::vector<TJetDataPage*> ModifiedPages;
  int32_t Loading_ = 0;  // nesting of page reads (tail chains)
  uint64_t Stamps_ = 0;  // the last TJetDataPage::Version given
  uint64_t Changes_ = 0;
  // Pages grown past a page's room since the last split or flush.
  std::vector<int32_t> Overfull_;
  size_t CleanBytes_ = 0;
  size_t CleanLeafBytes_ = 0;
  // Pages a deferred flush left unwritten (TJetDataPage::Unwritten_), in
  // the order they were first left, and their memory.
  std::vector<TJetDataPage*> Unwritten_;
  size_t UnwrittenBytes_ = 0;
};

// ---------------------------------------------------------------------------
// Positions in the leaf level

// A place in a leaf page: the page's number (0 for none), the entry position
// in it, a copy of the entry, and whether the place lies between entries
// (Index is then where the entry would be inserted). Positions never hold
// page objects, so a page the cache drops cannot leave them dangling.
struct TJetPosition {
  int32_t PageNumber = 0;
  int32_t Index = 0;
  TJetEntry Entry;
  bool Between = false;
  // The cache's ModCount when the position was taken.
  int32_t ModCount = 0;

  bool HasPage() const noexcept { return PageNumber > 0; }
};

TJetPosition MakePosition(TJetDataPage* Page, int32_t Index);
TJetPosition PositionOfEntry(const TJetEntry& Entry);
int32_t ComparePositions(const TJetPosition& A, const TJetPosition& B);
inline bool SamePosition(const TJetPosition& A, const TJetPosition& B) {
  return ComparePositions(A, B) == 0;
}
inline int32_t NextEntryIndex(const TJetPosition& P) { return P.Between ? P.Index : P.Index + 1; }
inline int32_t PreviousEntryIndex(const TJetPosition& P) { return P.Index - 1; }

// ---------------------------------------------------------------------------
// Index data (the physical index) and logical indexes

class TJetIndex;

class TJetIndexData : public TObject {
  AX_CLASS(TJetIndexData, TObject)
 public:
  // Reads UniqueEntryCount from the TDEF image at CountOffset.
  TJetIndexData(TJetTable* ATable, TJetByteBuffer& TdefBuffer, int32_t ANumber,
                TJetFormat* AFormat);
  ~TJetIndexData() override;

  // Reads the index data record at the buffer's position.
  void ReadDescriptor(TJetByteBuffer& TdefBuffer, TJetColumns& TableColumns);
  void AddIndex(TJetIndex* Index);

  bool IsUnique() const noexcept { return IsPrimary || (Flags & 0x01) != 0; }
  bool IgnoresNulls() const noexcept { return (Flags & 0x02) != 0; }
  bool IsRequired() const noexcept { return (Flags & 0x08) != 0; }

  void EnsureRootLoaded();
  // The key bytes of Values (by column name, in index order; a set naming
  // only the leading columns gives the key prefix of those columns).
  TBytes CreateKey(const TJetColumnSet* Values);
  // The number of leading index columns that Values names.
  int32_t CoveredColumnCount(const TJetColumnSet* Values) const;

  // ForWrite checks the pages of the walk as a write needs them sound
  // (TJetIndexPageCache::FindLeafPage).
  TJetPosition FindPosition(const TJetEntry& Entry, bool ForWrite = false);
  // FindPosition into P, whose entry's bytes are reused (a seek at every
  // lookup allocates nothing for them). P is left as it was when the
  // search fails. Near: a leaf of this index the caller holds, standing in
  // the cache as it is now (nullptr: none); when its first and last entries
  // hold Entry between them, it is the leaf the search takes.
  void FindPositionInto(const TJetEntry& Entry, TJetPosition& P, const TJetDataPage* Near = nullptr);
  TJetPosition NextPosition(const TJetPosition& P);
  TJetPosition PreviousPosition(const TJetPosition& P);
  // The page of a position, read again when the cache has dropped it;
  // nullptr for a position without a page.
  TJetDataPage* PageOf(const TJetPosition& P);

  // Fills Page from the file.
  void ReadIndexPage(TJetDataPage& Page);
  // Writes Page through the page channel.
  void WriteIndexPage(TJetDataPage& Page);

  // Entry maintenance for one row. Values holds at least every index column
  // by name. The prepare calls check nulls and uniqueness and find the
  // place of the new entry without changing the index; PrepareUpdateRow
  // takes the old entry out at once (a rollback puts it back). DeleteRow
  // takes the row's entry out.
  void PrepareAddRow(TJetColumnSet* Values, const TJetRowId& RowId, TJetPendingChange* Change);
  // Refuses, as PrepareUpdateRow would, the new key of a row the index
  // still lists under its old one, and changes nothing: a row update
  // checks every index this way before it changes any (its old entries
  // come out of the indexes before the new ones are checked). A row not
  // stored yet is checked under LastRowId.
  void CheckUpdateRow(TJetColumnSet* NewValues, const TJetRowId& RowId);
  void PrepareUpdateRow(TJetColumnSet* OldValues, const TJetRowId& RowId,
                        TJetColumnSet* NewValues, TJetPendingChange* Change);
  void DeleteRow(TJetColumnSet* Values, const TJetRowId& RowId);
  // A delete in two steps, so that every index is walked (and its pages
  // checked) before the row changes: the place of the row's entry (no page
  // when the index lists no entry for such a row), then its removal, with
  // no change of the index in between.
  TJetPosition LocateRowEntry(TJetColumnSet* Values, const TJetRowId& RowId);
  std::unique_ptr<TJetEntry> RemoveEntryAt(const TJetPosition& P);
  // Commit applies Change and every change after it; Rollback takes back
  // what they did: entries a commit added leave the index again (and the
  // unique count they raised falls back), entries a prepared update took
  // out come back. A chain whose row write fails after its commit is
  // rolled back too, so that no index lists the row.
  static void CommitAll(TJetPendingChange* Change);
  static void RollbackAll(TJetPendingChange* Change);
  // Flushes the page cache (the table writes UniqueEntryCount first).
  void Flush(bool Trim = true, bool Defer = false);
  // Raises EJetError when a text column of the index sorts by an order
  // that has no collation here: keys written with another order's weights
  // would be mis-ordered for the file's other readers.
  void CheckWritable() const;

  TJetTable* Table = nullptr;
  TJetFormat* Format = nullptr;
  bool RootLoaded = false;
  int32_t Number = 0;
  int32_t CountOffset = 0;
  int32_t UniqueEntryCount = 0;
  int32_t MaxPageDataSize = 0;
  // Longest shared prefix a page's header can state: Jet3 keeps its length
  // in one byte, later versions in two.
  int32_t MaxPrefixLength = 0;
  int32_t RootPage = 0;
  uint8_t Flags = 0;
  TJetIndexColumns Columns;
  std::unique_ptr<TJetUsageMap> OwnedPages;
  std::vector<TJetIndex*> Indexes;
  bool IsPrimary = false;
  std::unique_ptr<TJetIndexPageCache> PageCache;
  std::unique_ptr<TJetByteBuffer> PageBuffer;
  // Upper bound of pages a sibling walk may visit: the file's page count.
  int32_t MaxChainLength() const;
  // The keys under which earlier versions listed a row of Values whose
  // Decimal, Single or Double index columns hold a zero: they kept the
  // sign of a zero given as "-0" and keyed the row by it. One key for each
  // mix of signs of the zero columns but none (ten index columns at most,
  // so 1,023 keys at most); none when no column holds a zero.
  std::vector<TBytes> SignedZeroKeys(const TJetColumnSet* Values) const;

 private:
  // The key of a row's values (each index column's value taken by its name,
  // null where Values has none); NullCount and AllNull describe them. The
  // index columns whose bits are set in SignedZeros (bit i for column i)
  // hold a zero (Decimal, Single or Double) and are keyed as a zero with
  // the sign bit set.
  TBytes RowKey(const TJetColumnSet* Values, int32_t& NullCount, bool& AllNull,
                uint32_t SignedZeros = 0) const;
  // The index columns (bit i for column i) whose value in Values is a
  // zero of a Decimal, Single or Double (either sign): earlier versions
  // kept the sign of a zero given as "-0" and keyed its row by it.
  uint32_t ZeroColumns(const TJetColumnSet* Values) const;
  // Whether the index lists Values under the key of a signed zero
  // (any mix of signs of its zero columns but none) for a row other than
  // RowId.
  bool OtherRowHasSignedZeroKey(const TJetColumnSet* Values, const TJetRowId& RowId);
  std::unique_ptr<TJetEntry> RemoveRowEntry(TJetColumnSet* Values, const TJetRowId& RowId);
  // The entry of RowId found by its row id alone, where its values key
  // otherwise: the entries' keys by row id are taken in one walk of the
  // leaf chain and kept, each verified by the search that finds it; a row
  // they miss walks the chain again. No page for a row the index does not
  // list.
  TJetPosition LocateByRowId(const TJetRowId& RowId);
  // The entries (key and type) of the last walk of the leaf chain, by row
  // id (page in the high half, row in the low).
  std::unordered_map<uint64_t, TJetEntry> WalkedEntries_;
  // Where a row's entry under the key of Values goes: no Entry when the
  // index leaves such a row out, a Position not Between when the index
  // lists the row under that key already. Raises EJetConstraintError for a
  // key the index refuses: a null in a primary key or required index, a
  // key another row has in a unique index.
  struct TNewEntry {
    std::unique_ptr<TJetEntry> Entry;
    TJetPosition Position;
    bool Duplicate = false;
  };
  TNewEntry PlaceNewEntry(TJetColumnSet* Values, const TJetRowId& RowId);
  // Raises EJetConstraintError where a text of Values in a column naming
  // another code page than the file's header keys otherwise in the two:
  // such a key cannot tell a duplicate.
  void CheckKeysTellDuplicates(const TJetColumnSet* Values) const;
  // The prefix, the entries less it and the entry-end bitmap of a page,
  // from its entry objects or its packed form.
  void WriteEntries(TJetDataPage& Page, TJetByteBuffer& B);
  void WritePackedEntries(TJetDataPage& Page, TJetByteBuffer& B);
  void Commit(TJetPendingChange& Change);
  void Rollback(TJetPendingChange& Change);
  // Puts an entry taken out of the index back in its place.
  void Restore(std::unique_ptr<TJetEntry> Entry);

  TJetKeyBuilder KeyBuilder_;
  // What the keys of the index can be, read from Columns at the first page
  // read (ReadIndexPage refuses entries that no key fits).
  TJetKeyShape KeyShape_;
  bool KeyShapeBuilt_ = false;
  // The first entry of the next page along the chain that holds entries
  // (Forward), or the last entry of the previous one; no position at the
  // end of the chain.
  TJetPosition SiblingPosition(TJetDataPage* Page, bool Forward);
  // Whether the entry after position P (Forward) or before it has E's key:
  // NextPosition or PreviousPosition compared, without copying an entry of
  // the same page.
  bool NeighbourHasKey(const TJetPosition& P, const TJetEntry& E, bool Forward);
};

using TJetIndexDatas = std::vector<std::unique_ptr<TJetIndexData>>;

// One index's share of a row change. The changes of one row change form a
// chain: each is made with the previous one as its Next and owns it.
class TJetPendingChange : public TObject {
  AX_CLASS(TJetPendingChange, TObject)
 public:
  TJetPendingChange(TJetIndexData* AIndexData, std::unique_ptr<TJetPendingChange> ANext)
      : IndexData(AIndexData), Next(std::move(ANext)) {}
  static std::unique_ptr<TJetPendingChange> Create(TJetIndexData* AIndexData,
                                                   std::unique_ptr<TJetPendingChange> ANext) {
    return std::make_unique<TJetPendingChange>(AIndexData, std::move(ANext));
  }
  ~TJetPendingChange() override;

  TJetIndexData* IndexData = nullptr;
  std::unique_ptr<TJetPendingChange> Next;
  // The entry an update took out of the index.
  std::unique_ptr<TJetEntry> OldEntry;
  // The entry to add; it belongs to its page once committed.
  std::unique_ptr<TJetEntry> NewEntry;
  // Leaf page and insertion position of NewEntry; no page while nothing is
  // prepared.
  TJetDataPage* Page = nullptr;
  int32_t Position = 0;
  // A neighbour of the new entry has the same key bytes.
  bool Duplicate = false;
  // The new entry is in the index (a copy of it, for a rollback to find).
  bool Committed = false;
  std::unique_ptr<TJetEntry> CommittedEntry;
  bool CountedUnique = false;
};

class TJetIndex : public TObject {
  AX_CLASS(TJetIndex, TObject)
 public:
  // Reads the logical index record at the buffer's position and joins the
  // index data it names; a number outside IndexDatas raises EJetError.
  TJetIndex(TJetByteBuffer& TdefBuffer, TJetIndexDatas& IndexDatas, TJetFormat* AFormat);

  int32_t GetColumnCount() const noexcept {
    return static_cast<int32_t>(IndexData->Columns.size());
  }
  TJetColumn* GetColumn(int32_t I) const;
  bool IsAscending(int32_t I) const;
  bool IsPrimaryKey() const noexcept { return IndexType == 1; }
  // Position of the first index column named Name (ASCII case ignored), or -1.
  int32_t IndexOfColumn(const std::string& AName) const;
  TJetColumn* FindColumn(const std::string& AName) const;
  // The index on the other side of the relationship this index belongs
  // to; nullptr unless it is a foreign key.
  TJetIndex* GetReferencedIndex();

  TJetIndexData* IndexData = nullptr;
  std::string Name;
  int32_t IndexNumber = 0;
  uint8_t IndexType = 0;
  bool IsForeignKey = false;
  uint8_t RelationshipSide = 0;
  int32_t ReferencedIndex = -1;
  int32_t ReferencedTablePage = 0;
  bool CascadeUpdates = false;
  bool CascadeDeletes = false;
  bool CascadeNull = false;
};

using TJetIndexes = std::vector<std::unique_ptr<TJetIndex>>;

// Reads the index blocks of a TDEF image: Buffer stands just after the
// column names; the real index definitions, the logical index entries and
// the logical index names are read for Table (whose columns and index
// counts are read already). Buffer is left after the names.
void ReadTableIndexes(TJetTable* Table, TJetByteBuffer& Buffer, TJetIndexDatas& Datas,
                      TJetIndexes& Indexes);
// The first primary-key index (in index-number order), or nullptr.
TJetIndex* GetPrimaryKeyOf(const TJetIndexes& Indexes);
// An index whose columns include every name: one with exactly those columns
// first (under jfEXACT_UNIQUE_ONLY only a unique one); under jfANY_MATCH
// else the smallest wider one.
TJetIndex* FindIndexByColumns(const TJetIndexes& Indexes, const std::vector<std::string>& Names,
                              TJetIndexFeature Feature);
bool IsKeyColumn(const TJetIndexes& Indexes, const TJetColumn* Column, bool PrimaryKeyOnly);

}  // namespace ax
