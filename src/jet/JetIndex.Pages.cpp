// Index pages: reading a page image into entries, the page cache of one
// index, the walk from the root to a leaf and positions in the leaf level.
#include <algorithm>
#include <bit>
#include <cstring>

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

// Bytes after the key of a leaf entry (3-byte page, row byte) and of an
// intermediate entry (the same and the 4-byte child page).
constexpr int32_t kLeafEntryTail = 4;
constexpr int32_t kIntermediateEntryTail = 8;
// The bytes past the entries of a page's copy that a word-wide store of its
// last entry may reach.
constexpr size_t kWordSlack = 16;

// One packed entry read in place: its key bytes, row id and child page.
struct TEntryView {
  const uint8_t* Key = nullptr;
  int32_t KeyLength = 0;
  TJetRowId RowId;
  int32_t ChildPage = 0;
};

// The view of the full entry bytes P[0, Length); Length is at least the
// entry tail (checked when the page is read).
inline TEntryView ViewOf(const uint8_t* P, int32_t Length, bool Leaf) {
  TEntryView V;
  V.Key = P;
  V.KeyLength = Length - (Leaf ? kLeafEntryTail : kIntermediateEntryTail);
  const uint8_t* R = P + V.KeyLength;
  V.RowId = MakeRowId(static_cast<int32_t>((uint32_t{R[0]} << 16) | (uint32_t{R[1]} << 8) | R[2]), R[3]);
  if (!Leaf)
    V.ChildPage = static_cast<int32_t>((uint32_t{R[4]} << 24) | (uint32_t{R[5]} << 16) |
                                       (uint32_t{R[6]} << 8) | R[7]);
  return V;
}

// The key bytes that the eight bytes read at Key hold, as a big-endian
// number (the bytes past the key's Length zero).
inline uint64_t KeyHead8(const uint8_t* Key, int32_t Length) noexcept {
  uint64_t X;
  std::memcpy(&X, Key, 8);
  X = __builtin_bswap64(X);
  return Length >= 8 ? X : X & ~(~uint64_t{0} >> (8 * Length));
}

// The order of two entries' keys of one page (neither empty), as
// CompareKeyBytes gives it. A key is followed on the page by its row id
// (Tail bytes), so that eight bytes from a key of at least 8 - Tail bytes lie
// within its entry: their KeyHead8 (AHead, BHead) is compared at once; a head
// of a shorter entry is not read.
inline int32_t CompareKeysOnPage(const uint8_t* A, int32_t ALength, uint64_t AHead, const uint8_t* B,
                                 int32_t BLength, uint64_t BHead, int32_t Tail) noexcept {
  if (ALength + Tail < 8 || BLength + Tail < 8)
    return CompareKeyBytes(A, static_cast<size_t>(ALength), B, static_cast<size_t>(BLength));
  if (AHead != BHead) return AHead < BHead ? -1 : 1;
  if (ALength > 8 && BLength > 8)
    return CompareKeyBytes(A + 8, static_cast<size_t>(ALength) - 8, B + 8,
                           static_cast<size_t>(BLength) - 8);
  // The shorter key is the other's start: it comes first.
  return ALength == BLength ? 0 : (ALength < BLength ? -1 : 1);
}

// CompareEntries of a packed entry (type normal) with E.
int32_t CompareView(const TEntryView& V, const TJetEntry& E) noexcept {
  int32_t R;
  if (V.KeyLength == 0 || !E.HasKey())
    R = E.EntryType == jeNORMAL ? 0 : (jeNORMAL < E.EntryType ? -1 : 1);
  else
    R = CompareKeys(V.Key, static_cast<size_t>(V.KeyLength), E.Key.data(), E.Key.size());
  return R != 0 ? R : CompareRowIds(V.RowId, E.RowId);
}

// CompareEntries of two packed entries.
int32_t CompareViews(const TEntryView& A, const TEntryView& B) noexcept {
  int32_t R = 0;
  if (A.KeyLength > 0 && B.KeyLength > 0)
    R = CompareKeys(A.Key, static_cast<size_t>(A.KeyLength), B.Key, static_cast<size_t>(B.KeyLength));
  return R != 0 ? R : CompareRowIds(A.RowId, B.RowId);
}

void FillEntryOfView(const TEntryView& V, bool Leaf, TJetEntry& E) {
  E.IsLeaf = Leaf;
  E.Key.assign(V.Key, V.Key + V.KeyLength);
  E.RowId = V.RowId;
  E.ChildPage = V.ChildPage;
}

std::unique_ptr<TJetEntry> EntryOfView(const TEntryView& V, bool Leaf) {
  auto E = std::make_unique<TJetEntry>();
  FillEntryOfView(V, Leaf, *E);
  return E;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetDataPage

namespace {

template <typename TEnds>
inline TEntryView PackedView(const uint8_t* Bytes, const TEnds& Ends, int32_t I, bool Leaf) {
  const uint32_t Start = I == 0 ? 0 : Ends[static_cast<size_t>(I) - 1];
  return ViewOf(Bytes + Start, static_cast<int32_t>(Ends[static_cast<size_t>(I)] - Start), Leaf);
}

}  // namespace

TJetEntryEnds::TJetEntryEnds(std::vector<uint32_t> List) : List_(std::move(List)) { Compact(); }

void TJetEntryEnds::MakeList() {
  if (Length_ == 0) return;
  std::vector<uint32_t> List(Count_);
  for (size_t I = 0; I < Count_; ++I) List[I] = static_cast<uint32_t>((I + 1) * Length_);
  List_ = std::move(List);
  Length_ = 0;
  Count_ = 0;
}

void TJetEntryEnds::Insert(size_t I, uint32_t Length) {
  if (Length_ != 0 && Length == Length_) {
    ++Count_;
    return;
  }
  // The first entry of an empty page sets the one length.
  if (Length_ == 0 && List_.empty() && Length > 0) {
    Length_ = Length;
    Count_ = 1;
    return;
  }
  MakeList();
  const uint32_t Start = I == 0 ? 0 : List_[I - 1];
  // The list grows by an eighth, not by half: a page's memory stays near
  // its entries' size however many inserts it takes.
  if (List_.size() == List_.capacity()) List_.reserve(List_.size() + List_.size() / 8 + 1);
  List_.insert(List_.begin() + static_cast<std::ptrdiff_t>(I), Start + Length);
  for (size_t K = I + 1; K < List_.size(); ++K) List_[K] += Length;
}

void TJetEntryEnds::Erase(size_t I, uint32_t Length) {
  if (Length_ != 0) {
    if (--Count_ == 0) Length_ = 0;
    return;
  }
  List_.erase(List_.begin() + static_cast<std::ptrdiff_t>(I));
  for (size_t K = I; K < List_.size(); ++K) List_[K] -= Length;
}

TJetEntryEnds TJetEntryEnds::TakeFront(size_t Count, uint32_t Cut) {
  if (Length_ != 0) {
    TJetEntryEnds Front = OfLength(Length_, Count);
    Count_ -= Count;
    if (Count_ == 0) Length_ = 0;
    return Front;
  }
  TJetEntryEnds Front(std::vector<uint32_t>(List_.begin(), List_.begin() + static_cast<std::ptrdiff_t>(Count)));
  List_.erase(List_.begin(), List_.begin() + static_cast<std::ptrdiff_t>(Count));
  for (uint32_t& E : List_) E -= Cut;
  Compact();
  return Front;
}

void TJetEntryEnds::Clear() noexcept {
  Length_ = 0;
  Count_ = 0;
  std::vector<uint32_t>().swap(List_);
}

void TJetEntryEnds::Compact() {
  if (Length_ != 0 || List_.empty()) return;
  const uint32_t Length = List_[0];
  bool Even = Length > 0;
  for (size_t I = 1; Even && I < List_.size(); ++I) Even = List_[I] - List_[I - 1] == Length;
  if (Even) {
    Length_ = Length;
    Count_ = List_.size();
    std::vector<uint32_t>().swap(List_);
    return;
  }
  if (List_.capacity() > List_.size() + List_.size() / 8) List_.shrink_to_fit();
}

bool TJetEntryRun::Take(const TJetDataPage& Page, int32_t From, int32_t To) {
  Bytes_.clear();
  Ends_.clear();
  Rows_.clear();
  if (!Page.IsLeaf || !Page.IsPacked() || From < 0 || To < From || To >= Page.StoredCount())
    return false;
  // The packed entries lie one after another: one copy of their bytes,
  // their ends moved to the copy's start.
  const uint32_t Start = Page.PackedEnds_.Start(static_cast<size_t>(From));
  const uint32_t End = Page.PackedEnds_[static_cast<size_t>(To)];
  Bytes_.assign(Page.PackedData() + Start, Page.PackedData() + End);
  Ends_.resize(static_cast<size_t>(To - From) + 1);
  for (size_t I = 0; I < Ends_.size(); ++I) Ends_[I] = Page.PackedEnds_[static_cast<size_t>(From) + I] - Start;
  // Each entry ends in its row: a 3-byte big-endian page and a row byte
  // (every packed entry holds that tail, checked when the page was read).
  Rows_.resize(Ends_.size());
  const uint8_t* B = Bytes_.data();
  for (size_t I = 0; I < Ends_.size(); ++I) {
    const uint8_t* R = B + Ends_[I] - kLeafEntryTail;
    Rows_[I] = MakeRowId(static_cast<int32_t>((uint32_t{R[0]} << 16) | (uint32_t{R[1]} << 8) | R[2]), R[3]);
  }
  return true;
}

std::pair<const uint8_t*, size_t> TJetEntryRun::KeyAt(size_t I) const noexcept {
  const TEntryView V = PackedView(Bytes_.data(), Ends_, static_cast<int32_t>(I), true);
  return {V.Key, static_cast<size_t>(std::max(V.KeyLength, 0))};
}

void TJetEntryRun::CopyInto(size_t I, TJetEntry& E) const {
  FillEntryOfView(PackedView(Bytes_.data(), Ends_, static_cast<int32_t>(I), true), true, E);
  E.EntryType = jeNORMAL;
}

void TJetDataPage::SetPacked(TBytes Bytes, TJetEntryEnds Ends, size_t Front) {
  Entries_.clear();
  PackedBytes_ = std::move(Bytes);
  PackedFront_ = std::min(Front, PackedBytes_.size());
  PackedEnds_ = std::move(Ends);
}

void TJetDataPage::Unpack() const {
  if (PackedEnds_.empty()) return;
  TJetEntries Built;
  Built.reserve(PackedEnds_.size());
  for (int32_t I = 0; I < static_cast<int32_t>(PackedEnds_.size()); ++I)
    Built.push_back(EntryOfView(PackedView(PackedData(), PackedEnds_, I, IsLeaf), IsLeaf));
  Entries_ = std::move(Built);
  TBytes().swap(PackedBytes_);
  PackedFront_ = 0;
  PackedEnds_.Clear();
  // Objects take more room than the packed bytes did.
  if (Cache) Cache->Recount(*this);
}

namespace {

// The full stored bytes of an entry: key, 3-byte big-endian page, row byte
// and, on an intermediate page, the 4-byte big-endian child page.
void AppendEntryBytes(const TJetEntry& E, TBytes& Out) {
  Out.insert(Out.end(), E.Key.begin(), E.Key.end());
  const uint32_t Page = static_cast<uint32_t>(E.RowId.Page);
  Out.push_back(static_cast<uint8_t>(Page >> 16));
  Out.push_back(static_cast<uint8_t>(Page >> 8));
  Out.push_back(static_cast<uint8_t>(Page));
  Out.push_back(static_cast<uint8_t>(E.RowId.Row));
  if (!E.IsLeaf) {
    const uint32_t Child = static_cast<uint32_t>(E.ChildPage);
    for (int Shift = 24; Shift >= 0; Shift -= 8) Out.push_back(static_cast<uint8_t>(Child >> Shift));
  }
}

// Writes the full stored bytes of E (as AppendEntryBytes appends them) at
// Out, which has room for its stored size.
void PutEntryBytes(const TJetEntry& E, uint8_t* Out) noexcept {
  if (!E.Key.empty()) std::memcpy(Out, E.Key.data(), E.Key.size());
  Out += E.Key.size();
  const uint32_t Page = static_cast<uint32_t>(E.RowId.Page);
  Out[0] = static_cast<uint8_t>(Page >> 16);
  Out[1] = static_cast<uint8_t>(Page >> 8);
  Out[2] = static_cast<uint8_t>(Page);
  Out[3] = static_cast<uint8_t>(E.RowId.Row);
  if (!E.IsLeaf) {
    const uint32_t Child = static_cast<uint32_t>(E.ChildPage);
    for (int K = 0; K < 4; ++K) Out[4 + K] = static_cast<uint8_t>(Child >> (24 - 8 * K));
  }
}

}  // namespace

void TJetDataPage::PackedInsert(int32_t I, const TJetEntry& E) {
  const int32_t N = static_cast<int32_t>(PackedEnds_.size());
  if (I < 0) I = 0;
  if (I > N) I = N;
  const uint32_t Start = PackedEnds_.Start(static_cast<size_t>(I));
  const uint32_t Length = static_cast<uint32_t>(E.Key.size()) + (E.IsLeaf ? kLeafEntryTail : kIntermediateEntryTail);
  const size_t Used = PackedUsed();
  if (PackedFront_ >= Length && Start < Used - Start) {
    // Fewer bytes before the place than after it: those before move
    // forward into the room in front.
    uint8_t* const Base = PackedBytes_.data();
    std::memmove(Base + PackedFront_ - Length, Base + PackedFront_, Start);
    PackedFront_ -= Length;
    PutEntryBytes(E, Base + PackedFront_ + Start);
    PackedEnds_.Insert(static_cast<size_t>(I), Length);
    return;
  }
  if (PackedBytes_.size() + Length > PackedBytes_.capacity() && PackedFront_ >= Length) {
    // The room behind the entries is used up, not the room in front (a
    // split took the entries before them, or inserts went after the
    // middle): the entries move to the buffer's start, which a growth
    // would copy them for too, and the buffer keeps its size.
    uint8_t* const Base = PackedBytes_.data();
    std::memmove(Base, Base + PackedFront_, Used);
    PackedBytes_.resize(Used);
    PackedFront_ = 0;
  }
  if (PackedBytes_.size() + Length > PackedBytes_.capacity()) {
    // The buffer grows by an eighth, not by half: a page's memory stays
    // near its entries' size however many inserts it takes (a loaded page
    // may stay long, changed or not). Half the new room goes in front,
    // none after an entry added last (the keys of an auto number come in
    // ascending); the entries are copied once, with the new one in place.
    const size_t Extra = Used / 8;
    const size_t Front = I < N ? Extra / 2 : 0;
    TBytes Bytes;
    Bytes.reserve(Used + Length + Extra);
    Bytes.resize(Front);
    const uint8_t* const From = PackedData();
    Bytes.insert(Bytes.end(), From, From + Start);
    Bytes.resize(Bytes.size() + Length);
    Bytes.insert(Bytes.end(), From + Start, From + Used);
    PutEntryBytes(E, Bytes.data() + Front + Start);
    PackedBytes_.swap(Bytes);
    PackedFront_ = Front;
  } else {
    // The entry's bytes are written where they go: room is made behind the
    // entries before it, and filled.
    PackedBytes_.insert(PackedBytes_.begin() + static_cast<std::ptrdiff_t>(PackedFront_ + Start), Length,
                        uint8_t{0});
    PutEntryBytes(E, PackedBytes_.data() + PackedFront_ + Start);
  }
  PackedEnds_.Insert(static_cast<size_t>(I), Length);
}

std::unique_ptr<TJetEntry> TJetDataPage::PackedRemove(int32_t I) {
  const TEntryView V = PackedView(PackedData(), PackedEnds_, I, IsLeaf);
  std::unique_ptr<TJetEntry> Out = EntryOfView(V, IsLeaf);
  const uint32_t Start = PackedEnds_.Start(static_cast<size_t>(I));
  const uint32_t Length = PackedEnds_[static_cast<size_t>(I)] - Start;
  const size_t Used = PackedUsed();
  if (Start < Used - Start - Length) {
    // Fewer bytes before the entry than after it: those before move back
    // over it, and the room it leaves joins the room in front.
    uint8_t* const Base = PackedBytes_.data() + PackedFront_;
    std::memmove(Base + Length, Base, Start);
    PackedFront_ += Length;
  } else {
    const auto At = PackedBytes_.begin() + static_cast<std::ptrdiff_t>(PackedFront_ + Start);
    PackedBytes_.erase(At, At + Length);
  }
  PackedEnds_.Erase(static_cast<size_t>(I), Length);
  return Out;
}

void TJetDataPage::Pack() {
  if (IsPacked()) {
    // A split, or entries taken out, may leave the buffers far larger than
    // the entries: a written page may stay loaded long.
    const size_t Used = PackedUsed();
    if (PackedBytes_.capacity() > Used + Used / 8) {
      TBytes Bytes(PackedData(), PackedData() + Used);
      PackedBytes_.swap(Bytes);
      PackedFront_ = 0;
    }
    PackedEnds_.Compact();
    return;
  }
  if (Entries_.empty()) return;
  TBytes Bytes;
  Bytes.reserve(static_cast<size_t>(std::max(DataSize, 0)));
  std::vector<uint32_t> Ends;
  Ends.reserve(Entries_.size());
  for (const auto& E : Entries_) {
    if (E->IsLeaf != IsLeaf) return;  // left as objects; the write refuses it
    AppendEntryBytes(*E, Bytes);
    Ends.push_back(static_cast<uint32_t>(Bytes.size()));
  }
  SetPacked(std::move(Bytes), TJetEntryEnds(std::move(Ends)));
}

int32_t TJetDataPage::MoveFrontTo(int32_t Count, TJetDataPage& To) {
  Count = std::clamp(Count, 0, StoredCount());
  if (Count == 0) return 0;
  if (IsPacked() && To.StoredCount() == 0 && To.IsLeaf == IsLeaf) {
    const uint32_t Cut = PackedEnds_[static_cast<size_t>(Count) - 1];
    TBytes Bytes(PackedData(), PackedData() + Cut);
    // The entries left stay where they are: the bytes moved out become
    // room in front.
    PackedFront_ += Cut;
    To.SetPacked(std::move(Bytes), PackedEnds_.TakeFront(static_cast<size_t>(Count), Cut));
    return static_cast<int32_t>(Cut);
  }
  TJetEntries& From = Entries();
  TJetEntries& Into = To.Entries();
  int32_t Moved = 0;
  for (int32_t I = 0; I < Count; ++I) {
    Moved += From[static_cast<size_t>(I)]->StoredSize();
    Into.push_back(std::move(From[static_cast<size_t>(I)]));
  }
  From.erase(From.begin(), From.begin() + Count);
  return Moved;
}

TJetEntries& TJetDataPage::Entries() const {
  Unpack();
  return Entries_;
}

TJetEntry* TJetDataPage::GetEntry(int32_t I) const {
  const int32_t Stored = StoredCount();
  if (I == Stored && TailEntry) return TailEntry.get();
  if (I < 0 || I >= Stored)
    throw EJetError("Index entry %d out of range on index page %d", {I, PageNumber});
  return Entries()[static_cast<size_t>(I)].get();
}

TJetEntry* TJetDataPage::LastEntry() const {
  if (TailEntry) return TailEntry.get();
  if (StoredCount() == 0) return nullptr;
  return Entries().back().get();
}

TJetEntry TJetDataPage::CopyEntry(int32_t I) const {
  const int32_t Stored = StoredCount();
  if (!PackedEnds_.empty() && I >= 0 && I < Stored) {
    // Built in place: every index seek and step copies an entry.
    TJetEntry E;
    FillEntryOfView(PackedView(PackedData(), PackedEnds_, I, IsLeaf), IsLeaf, E);
    return E;
  }
  return *GetEntry(I);
}

void TJetDataPage::CopyEntryInto(int32_t I, TJetEntry& E) const {
  if (!PackedEnds_.empty() && I >= 0 && I < StoredCount()) {
    FillEntryOfView(PackedView(PackedData(), PackedEnds_, I, IsLeaf), IsLeaf, E);
    E.EntryType = jeNORMAL;
    return;
  }
  E = *GetEntry(I);
}

std::pair<const uint8_t*, size_t> TJetDataPage::KeyBytesAt(int32_t I) const {
  if (!PackedEnds_.empty() && I >= 0 && I < StoredCount()) {
    const TEntryView V = PackedView(PackedData(), PackedEnds_, I, IsLeaf);
    return {V.Key, static_cast<size_t>(std::max(V.KeyLength, 0))};
  }
  const TJetEntry* E = GetEntry(I);
  return {E->Key.data(), E->Key.size()};
}

int32_t TJetDataPage::ChildPageAt(int32_t I) const {
  const int32_t Stored = StoredCount();
  if (!PackedEnds_.empty() && I >= 0 && I < Stored)
    return PackedView(PackedData(), PackedEnds_, I, IsLeaf).ChildPage;
  return GetEntry(I)->ChildPage;
}

int32_t TJetDataPage::CompareAt(int32_t I, const TJetEntry& E) const {
  const int32_t Stored = StoredCount();
  if (!PackedEnds_.empty() && I >= 0 && I < Stored)
    return CompareView(PackedView(PackedData(), PackedEnds_, I, IsLeaf), E);
  return CompareEntries(*GetEntry(I), E);
}

int32_t TJetDataPage::CompareAt(int32_t I, const TJetDataPage& Other, int32_t J) const {
  // An entry that is not packed (objects, or the tail entry) is taken as
  // it is: asking a packed page for an entry object would unpack it.
  const bool Packed = !PackedEnds_.empty() && I >= 0 && I < StoredCount();
  const bool OtherPacked = !Other.PackedEnds_.empty() && J >= 0 && J < Other.StoredCount();
  if (Packed && OtherPacked)
    return CompareViews(PackedView(PackedData(), PackedEnds_, I, IsLeaf),
                        PackedView(Other.PackedData(), Other.PackedEnds_, J, Other.IsLeaf));
  if (Packed) return CompareAt(I, *Other.GetEntry(J));
  if (OtherPacked) return -Other.CompareAt(J, *GetEntry(I));
  return CompareEntries(*GetEntry(I), *Other.GetEntry(J));
}

size_t TJetDataPage::Footprint() const noexcept {
  // Each entry object is an allocation of its own, its key another.
  constexpr size_t kAllocation = 16;
  size_t N = sizeof(TJetDataPage) + Prefix.capacity() + PackedBytes_.capacity() +
             PackedEnds_.Capacity() * sizeof(uint32_t) + Entries_.capacity() * sizeof(Entries_[0]) +
             Children_.capacity() * sizeof(Children_[0]);
  for (const auto& E : Entries_) N += sizeof(TJetEntry) + E->Key.capacity() + 2 * kAllocation;
  if (TailEntry) N += sizeof(TJetEntry) + TailEntry->Key.capacity() + 2 * kAllocation;
  return N;
}

int32_t TJetDataPage::CompressedSize() const noexcept {
  const int32_t N = StoredCount();
  return DataSize - static_cast<int32_t>(Prefix.size()) * (N > 0 ? N - 1 : 0);
}

// Binary search between entries Low and High, the entries before Low being
// less than E and those after High greater.
static int32_t BinarySearch(const TJetDataPage& Page, int32_t Low, int32_t High,
                            const TJetEntry& E) {
  while (Low <= High) {
    const int32_t Mid = static_cast<int32_t>(static_cast<uint32_t>(Low + High) >> 1);
    const int32_t C = Page.CompareAt(Mid, E);
    if (C < 0)
      Low = Mid + 1;
    else if (C > 0)
      High = Mid - 1;
    else
      return Mid;
  }
  return -1 - Low;
}

static int32_t BinarySearch(const TJetDataPage& Page, int32_t Count, const TJetEntry& E) {
  return BinarySearch(Page, 0, Count - 1, E);
}

namespace {

// The first eight key bytes as a big-endian number (zeros after a shorter
// key): keys in order give numbers in order.
uint64_t KeyHead(const uint8_t* Key, size_t Length) noexcept {
  // Read as one word: every seek takes three heads (a byte at a time they
  // cost a tenth of a seek of a whole-number key).
  uint8_t Head[8] = {};
  if (Length > 0) std::memcpy(Head, Key, std::min<size_t>(Length, 8));
  uint64_t V;
  std::memcpy(&V, Head, 8);
  if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap64(V);
  return V;
}

}  // namespace

int32_t TJetDataPage::FindEntry(const TJetEntry& E) const {
  // A leaf holds hundreds of entries, which a seek meets cold in memory: a
  // binary search pays a cache miss at each of its steps. The first look
  // goes where the key's head lies between the first and the last key's
  // heads (an auto number or a date lands on or next to its entry), and
  // steps of doubling length from there bound the entry before a binary
  // search between the bounds. Sorted entries give the binary search's
  // answer whatever the guess; a guess that misses costs at most about
  // twice its steps.
  const int32_t Count = StoredCount();
  if (Count < 16 || !E.HasKey()) return BinarySearch(*this, Count, E);
  const auto [FirstKey, FirstLength] = KeyBytesAt(0);
  const auto [LastKey, LastLength] = KeyBytesAt(Count - 1);
  const uint64_t Low = KeyHead(FirstKey, FirstLength);
  const uint64_t High = KeyHead(LastKey, LastLength);
  const uint64_t Head = KeyHead(E.Key.data(), E.Key.size());
  // A head above the last key's (zeros past a key's end sort first, as a
  // shorter key does) is a key above it: an ascending key is added after
  // the last entry without a search.
  if (LastLength > 0 && Head > High) return -1 - Count;
  if (High <= Low || Head < Low || Head > High) return BinarySearch(*this, Count, E);
  const int32_t Guess = static_cast<int32_t>(static_cast<long double>(Head - Low) /
                                             static_cast<long double>(High - Low) * (Count - 1));
  const int32_t G = std::clamp(Guess, 0, Count - 1);
  // Entries before From are less than E, entries after To greater.
  int32_t From = 0, To = Count - 1;
  const int32_t C = CompareAt(G, E);
  if (C == 0) return G;
  if (C < 0) {
    From = G + 1;
    for (int32_t Step = 1;; Step *= 2) {
      const int32_t P = G + Step;
      if (P >= Count || Step > Count) break;
      const int32_t R = CompareAt(P, E);
      if (R == 0) return P;
      if (R > 0) {
        To = P - 1;
        break;
      }
      From = P + 1;
    }
  } else {
    To = G - 1;
    for (int32_t Step = 1;; Step *= 2) {
      const int32_t P = G - Step;
      if (P < 0 || Step > Count) break;
      const int32_t R = CompareAt(P, E);
      if (R == 0) return P;
      if (R < 0) {
        From = P + 1;
        break;
      }
      To = P - 1;
    }
  }
  return BinarySearch(*this, From, To, E);
}

int32_t TJetDataPage::FindEntryWithTail(const TJetEntry& E) const {
  // The stored entries are searched as a leaf's; the tail entry stands
  // after them all.
  const int32_t I = FindEntry(E);
  const int32_t Stored = StoredCount();
  if (!TailEntry || I >= 0 || -1 - I < Stored) return I;
  const int32_t C = CompareEntries(*TailEntry, E);
  return C == 0 ? Stored : (C < 0 ? -1 - (Stored + 1) : -1 - Stored);
}

void TJetDataPage::ResolveParent(int32_t Parent, bool IsTail) {
  if (ParentPage != -1) return;
  ParentPage = Parent;
  IsTailOfParent = IsTail;
}

void TJetDataPage::SetParent(int32_t Parent, bool IsTail) {
  ParentPage = Parent;
  IsTailOfParent = IsTail;
}

TJetDataPage* TJetDataPage::GetParentPage() {
  if (ParentPage <= 0) throw EJetError("Parent is not resolved");
  return Cache->GetPage(ParentPage);
}

bool TJetDataPage::IsTail() const {
  if (ParentPage <= 0) throw EJetError("Parent is not resolved");
  return IsTailOfParent;
}

TJetDataPage* TJetDataPage::GetChildPage(int32_t Number, bool IsTail) {
  if (Number <= 0) throw EJetError("Invalid child page %d on index page %d", {Number, PageNumber});
  TJetDataPage* Child = Cache->GetPage(Number);
  Child->ResolveParent(PageNumber, IsTail);
  return Child;
}

TJetDataPage* TJetDataPage::ChildAtPosition(int32_t P) {
  const int32_t Mod = Cache->ModCount;
  if (ChildrenMod_ != Mod || ChildrenVersion_ != Version) {
    // Each change of the index moves the stamp on: the slots of a page of
    // hundreds of children are not cleared every row write.
    ++ChildrenStamp_;
    ChildrenMod_ = Mod;
    ChildrenVersion_ = Version;
  }
  const size_t At = static_cast<size_t>(P);
  if (P >= 0 && At < Children_.size() && Children_[At].Page && Children_[At].Stamp == ChildrenStamp_) {
    TJetDataPage* Child = Children_[At].Page;
    Child->ResolveParent(PageNumber, Child->PageNumber == TailPage);
    Cache->NoteGiven(Child);
    return Child;
  }
  const int32_t Number = ChildPageAt(P);
  TJetDataPage* Child = GetChildPage(Number, Number == TailPage);
  // Kept only when loading it freed and changed no page.
  const int32_t Positions = StoredCount() + (TailEntry ? 1 : 0);
  if (Cache->ModCount == Mod && ChildrenVersion_ == Version && P >= 0 && P < Positions) {
    if (Children_.size() < static_cast<size_t>(Positions)) Children_.resize(static_cast<size_t>(Positions));
    Children_[At] = {Child, ChildrenStamp_};
  }
  return Child;
}

TJetDataPage* TJetDataPage::GetChildForEntry(const TJetEntry& E) {
  return GetChildPage(E.ChildPage, E.ChildPage == TailPage);
}

void TJetDataPage::ResolveTailEntry() {
  if (!HasChildTail()) return;
  if (IsLeaf) throw EJetError("Leaf index page %d has a child tail", {PageNumber});
  TJetDataPage* Child = GetChildPage(TailPage, true);
  if (TailEntry) throw EJetError("Invalid child tail entry");
  const int32_t ChildCount = Child->EntryCount();
  if (ChildCount == 0)
    throw EJetError("Child tail page %d of index page %d is empty", {TailPage, PageNumber});
  TailEntry = TJetEntry::CopyForParent(Child->CopyEntry(ChildCount - 1), TailPage);
  // The tail stands after every stored entry of this page.
  const int32_t Stored = StoredCount();
  if (Stored > 0 && CompareAt(Stored - 1, *TailEntry) >= 0)
    throw EJetError("Unexpected order in index entries, prev entry >= entry");
}

// ---------------------------------------------------------------------------
// TJetIndexPageCache

TJetIndexPageCache::~TJetIndexPageCache() = default;

TJetDataPage* TJetIndexPageCache::GetPage(int32_t Number) {
  if (Number <= 0) return nullptr;
  if (Given_ && GivenMod_ == ModCount && Given_->PageNumber == Number) return Given_;
  TJetDataPage* Page = Pages.Find(Number);
  if (!Page) Page = ReadPage(Number);
  NoteGiven(Page);
  return Page;
}

TJetDataPage* TJetIndexPageCache::ReadPage(int32_t Number) {
  // A page's tail chain is loaded with it; a chain deeper than any real
  // tree (or one that returns to a page being read) is corrupt.
  if (Loading_ >= MaxIndexTreeDepth) throw EJetError("Index tree is too deep at page %d", {Number});
  ++Loading_;
  struct TGuard {
    int32_t& N;
    ~TGuard() { --N; }
  } Guard{Loading_};
  auto Page = std::make_unique<TJetDataPage>(Number, this);
  Page->Version = ++Stamps_;
  IndexData->ReadIndexPage(*Page);
  Page->ResolveTailEntry();
  TJetDataPage* P = Page.get();
  Pages.Add(Number, std::move(Page));
  LoadOrder.push_back(Number);
  Recount(*P);
  return P;
}

namespace {

// The entry count of an intermediate page on a walk down the tree, which
// is bounded by depth and needs a child to go on with.
int32_t CountOnWayDown(const TJetDataPage& Page, int32_t Depth) {
  if (Depth > MaxIndexTreeDepth) throw EJetError("Index tree is too deep at page %d", {Page.PageNumber});
  const int32_t Count = Page.EntryCount();
  if (Count == 0) throw EJetError("Intermediate index page %d has no entries", {Page.PageNumber});
  return Count;
}

// The position of the child of an intermediate page of Count entries whose
// entries hold E: the first whose entry (its last entry) is not below E.
int32_t ChildPositionFor(const TJetDataPage& Page, int32_t Count, const TJetEntry& E) {
  // An entry past the page's last (a growing key) goes to the last child:
  // one comparison instead of a search.
  int32_t P = Count - 1;
  if (Page.CompareAt(P, E) >= 0) {
    P = Page.FindEntryWithTail(E);
    if (P < 0) P = -1 - P;
    if (P >= Count) P = Count - 1;
  }
  return P;
}

TJetDataPage* ChildAt(TJetDataPage& Page, int32_t P) { return Page.ChildAtPosition(P); }

}  // namespace

TJetDataPage* TJetIndexPageCache::FindLeafPage(const TJetEntry& E, bool ForWrite) {
  if (!Root) throw EJetError("Index root page is not loaded");
  struct TWalk {
    bool& Flag;
    const bool Was;
    TWalk(bool& F, bool On) : Flag(F), Was(F) { Flag = Flag || On; }
    ~TWalk() { Flag = Was; }
  } Walk{WriteWalk_, ForWrite};
  TJetDataPage* Page = Root;
  int32_t Depth = 0;
  while (!Page->IsLeaf) {
    const int32_t P = ChildPositionFor(*Page, CountOnWayDown(*Page, ++Depth), E);
    Page = ForWrite ? ChildForWrite(Page, P) : ChildAt(*Page, P);
  }
  return Page;
}

TJetDataPage* TJetIndexPageCache::LeafBeside(TJetDataPage* Leaf, bool Forward) {
  if (!Root) throw EJetError("Index root page is not loaded");
  // Down from the root by the leaf's entry at that side, noting the deepest
  // page on the way with a child beside the one taken: the leaf beside is
  // the nearest leaf of that child.
  const TJetEntry E = Leaf->CopyEntry(Forward ? Leaf->StoredCount() - 1 : 0);
  TJetDataPage* Page = Root;
  TJetDataPage* Turn = nullptr;
  int32_t TurnAt = 0, TurnDepth = 0;
  int32_t Depth = 0;
  while (!Page->IsLeaf) {
    const int32_t Count = CountOnWayDown(*Page, ++Depth);
    const int32_t P = ChildPositionFor(*Page, Count, E);
    if (Forward ? P + 1 < Count : P > 0) {
      Turn = Page;
      TurnAt = Forward ? P + 1 : P - 1;
      TurnDepth = Depth;
    }
    Page = ChildAt(*Page, P);
  }
  if (Page != Leaf) RefuseDamaged(Leaf->PageNumber, "is not the leaf its index leads to for its entries");
  if (!Turn) return nullptr;
  Depth = TurnDepth;
  for (Page = ChildAt(*Turn, TurnAt); !Page->IsLeaf;) {
    const int32_t Count = CountOnWayDown(*Page, ++Depth);
    Page = ChildAt(*Page, Forward ? 0 : Count - 1);
  }
  return Page;
}

void TJetIndexPageCache::RefuseDamaged(int32_t Number, const std::string& What) const {
  throw EJetError("Database corrupted, index page %d of table \"%s\" %s", {Number, NulEscaped(IndexData->Table->Name, '"'), What});
}

TJetDataPage* TJetIndexPageCache::ChildForWrite(TJetDataPage* Page, int32_t P) {
  // In a sound tree every page below the root has one parent, which lists
  // it once: by the page's last entry, or as its child tail. A page listed
  // twice (one page copied over another) would have a change made through
  // one parent applied to the other's entries.
  const bool AtTail = Page->TailEntry && P == Page->StoredCount();
  const int32_t Number = Page->ChildPageAt(P);
  if (Number <= 0) RefuseDamaged(Page->PageNumber, "lists child page " + std::to_string(Number));
  if (!AtTail && Number == Page->TailPage) RefuseDamaged(Number, "is reached from two index entries");
  TJetDataPage* Child = FindLoaded(Number);
  if (Child) {
    if (Child == Root ||
        (Child->ParentPage != -1 && (Child->ParentPage != Page->PageNumber || Child->IsTailOfParent != AtTail)))
      RefuseDamaged(Number, "is reached from two index pages");
    Child->ResolveParent(Page->PageNumber, AtTail);
  } else {
    Child = Page->GetChildPage(Number, AtTail);
  }
  const int32_t Count = Child->EntryCount();
  if (Count == 0) RefuseDamaged(Number, "is empty");
  if (Child->CheckedParent == Page->PageNumber && Child->CheckedParentVersion == Page->Version &&
      Child->CheckedPosition == P)
    return Child;
  // Its entries lie after the entry before P and end with the entry at P
  // (a tail entry is made from the child's last entry).
  if (!AtTail && Page->CompareAt(P, *Child, Count - 1) != 0)
    RefuseDamaged(Number, "does not end with its entry in index page " + std::to_string(Page->PageNumber));
  if (P > 0 && Page->CompareAt(P - 1, *Child, 0) >= 0) RefuseDamaged(Number, "holds entries out of order");
  Child->CheckedParent = Page->PageNumber;
  Child->CheckedParentVersion = Page->Version;
  Child->CheckedPosition = P;
  return Child;
}

TJetDataPage* TJetIndexPageCache::Sibling(TJetDataPage* Page, bool Before, const TJetDataPage* Passed) {
  const int32_t Number = Before ? Page->PrevPage : Page->NextPage;
  TJetDataPage* Linked = GetPage(Number);
  if (!Linked) return nullptr;
  // Its header and the index's map tell whose page it is: a chain that
  // runs into another index would give that index's rows as this one's.
  if (Linked->Owner_ != IndexData->Table->GetDefinitionPage())
    RefuseDamaged(Number, "belongs to another table (TDEF page " + std::to_string(Linked->Owner_) +
                              "), linked from index page " + std::to_string(Page->PageNumber));
  const TJetUsageMap* Map = IndexData->OwnedPages.get();
  if (Map && Map->Database && Map->GetNextPage(-1, true) >= 0 && !Map->ContainsPage(Number))
    RefuseDamaged(Number, "is not a page of this index, linked from index page " +
                              std::to_string(Page->PageNumber));
  // Entries go on growing along the chain (shrinking, walked backward).
  const int32_t Count = Linked->StoredCount();
  if (Passed && Count > 0 && Passed->IsLeaf == Linked->IsLeaf &&
      (Before ? Linked->CompareAt(Count - 1, *Passed, 0) >= 0
              : Passed->CompareAt(Passed->StoredCount() - 1, *Linked, 0) >= 0)) {
    // Two pages linked both ways are neighbours, not a loop: their
    // entries are out of order.
    if (Linked != Page && (Before ? Linked->NextPage : Linked->PrevPage) == Page->PageNumber)
      RefuseDamaged(Number, "is damaged: Unexpected order in index entries, prev entry >= entry");
    throw EJetError("Index page chain loops at page %d", {Number});
  }
  if (Linked == Page || Linked == Root || Linked->IsLeaf != Page->IsLeaf ||
      (Before ? Linked->NextPage : Linked->PrevPage) != Page->PageNumber)
    RefuseDamaged(Number, "is linked wrongly to index page " + std::to_string(Page->PageNumber));
  return Linked;
}

void TJetIndexPageCache::CheckLeafChainEnd(const TJetDataPage* Leaf, bool Forward) {
  if (Leaf == Root) return;
  if (FindLeafPage(Forward ? *LastIndexEntry() : *FirstIndexEntry()) != Leaf)
    RefuseDamaged(Leaf->PageNumber, Forward ? "ends the leaf chain before the last leaf of its index"
                                            : "ends the leaf chain before the first leaf of its index");
}

void TJetIndexPageCache::MarkModified(TJetDataPage* Page) {
  ++ModCount;
  ++Changes_;
  Page->Version = ++Stamps_;
  if (Page->Modified) return;
  Page->Modified = true;
  ModifiedPages.push_back(Page);
  NoteBoundChange();
  Uncount(*Page);
}

void TJetIndexPageCache::NoteBoundChange() noexcept {
  if (IndexData && IndexData->Table && IndexData->Table->Database) ++IndexData->Table->Database->IndexPageEvents;
}

void TJetIndexPageCache::Recount(const TJetDataPage& Page) noexcept {
  Uncount(Page);
  if (Page.Modified || Page.Unwritten_ || &Page == Root) return;
  Page.Counted_ = Page.Footprint();
  CleanBytes_ += Page.Counted_;
  if (Page.IsLeaf) {
    CleanLeafBytes_ += Page.Counted_;
    NoteBoundChange();
  }
}

void TJetIndexPageCache::Uncount(const TJetDataPage& Page) noexcept {
  // A page's level does not change while it is counted (only the root's
  // does, which is never counted).
  CleanBytes_ -= Page.Counted_;
  if (Page.IsLeaf) CleanLeafBytes_ -= Page.Counted_;
  Page.Counted_ = 0;
}

void TJetIndexPageCache::TrimClean(size_t Keep, size_t KeepBytes) {
  if (!ModifiedPages.empty() || (Pages.size() <= Keep && CleanBytes_ <= KeepBytes)) return;
  std::deque<int32_t> Kept;
  while ((Pages.size() > Keep || CleanBytes_ > KeepBytes) && !LoadOrder.empty()) {
    const int32_t N = LoadOrder.front();
    LoadOrder.pop_front();
    const TJetDataPage* P = FindLoaded(N);
    if ((Root && N == Root->PageNumber) || (P && P->Unwritten_)) {
      Kept.push_back(N);
      continue;
    }
    if (P) Uncount(*P);
    Pages.Erase(N);
    ++ModCount;
  }
  for (auto It = Kept.rbegin(); It != Kept.rend(); ++It) LoadOrder.push_front(*It);
}

void TJetIndexPageCache::TrimCleanLeaves(size_t KeepBytes) {
  if (CleanLeafBytes_ <= KeepBytes) return;
  // Oldest first; the pages kept keep their order.
  std::deque<int32_t> Kept;
  while (CleanLeafBytes_ > KeepBytes && !LoadOrder.empty()) {
    const int32_t N = LoadOrder.front();
    LoadOrder.pop_front();
    const TJetDataPage* Loaded = Pages.Find(N);
    if (!Loaded) continue;
    const TJetDataPage& P = *Loaded;
    if (&P == Root || P.Modified || P.Unwritten_ || !P.IsLeaf) {
      Kept.push_back(N);
      continue;
    }
    Uncount(P);
    Pages.Erase(N);
    ++ModCount;
  }
  for (auto It = Kept.rbegin(); It != Kept.rend(); ++It) LoadOrder.push_front(*It);
}

// ---------------------------------------------------------------------------
// Reading an index page

void TJetIndexData::ReadIndexPage(TJetDataPage& Page) {
  const TJetFormat& F = *Format;
  TJetByteBuffer& B = *PageBuffer;
  Table->Database->PageChannel->ReadPageKept(B, Page.PageNumber,
                                             PageCache->KeepsReadPages() ? pkWhenReadAgain : pkNever);
  if (B.GetBufferSize() < F.PageSize) throw EJetError("Index page %d is truncated", {Page.PageNumber});

  const uint8_t Type = B.GetByteAt(0);
  if (Type == kLeafPageType)
    Page.IsLeaf = true;
  else if (Type == kIntermediatePageType)
    Page.IsLeaf = false;
  else
    PageCache->RefuseDamaged(Page.PageNumber, "is not an index page: Unexpected page type " + std::to_string(Type));

  // Jet3 pages keep the prefix length in one byte (the byte after it is
  // not part of it); later versions in two.
  const int32_t PrefixLength = F.EngineType == jtJet3
                                   ? B.GetByteAt(F.IndexOffsetPrefixLength)
                                   : static_cast<uint16_t>(B.GetShortAt(F.IndexOffsetPrefixLength));
  const int64_t AreaStart = static_cast<int64_t>(F.IndexOffsetEntryMask) + F.IndexEntryMaskSize;
  const int64_t AreaSize = std::min<int64_t>(F.PageSize - AreaStart, 8LL * F.IndexEntryMaskSize);
  if (AreaSize <= 0) throw EJetError("Invalid index page layout");
  B.CheckRange(F.IndexOffsetEntryMask, F.IndexEntryMaskSize);

  Page.DataSize = 0;
  Page.Prefix.clear();
  const int32_t Tail = Page.IsLeaf ? kLeafEntryTail : kIntermediateEntryTail;
  const uint8_t* const Area = B.Data() + AreaStart;
  const uint8_t* const Mask = B.Data() + F.IndexOffsetEntryMask;
  const int32_t MaskSize = F.IndexEntryMaskSize;
  // The bitmap marks each entry's end (bit k of byte j: offset 8j + k in
  // the entry area), read eight bytes a word.
  const int32_t Words = (MaskSize + 7) / 8;
  auto MaskWord = [&](int32_t W) {
    const int32_t From = 8 * W;
    uint64_t V = 0;
    if (From + 8 <= MaskSize) {
      // A whole word, read at once (its first byte the lowest).
      std::memcpy(&V, Mask + From, 8);
      if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap64(V);
      return V;
    }
    for (int32_t J = 0; From + J < MaskSize; ++J) V |= static_cast<uint64_t>(Mask[From + J]) << (8 * J);
    return V;
  };
  // The marks are in increasing order by their nature: the first must
  // leave room for an entry and the last lie within the area.
  size_t Count = 0;
  uint32_t First = 0, Last = 0;
  for (int32_t W = 0; W < Words; ++W) {
    const uint64_t V = MaskWord(W);
    if (V == 0) continue;
    if (Count == 0) First = static_cast<uint32_t>(64 * W + __builtin_ctzll(V));
    Last = static_cast<uint32_t>(64 * W + 63 - __builtin_clzll(V));
    Count += CountMarks(V);
  }
  if (Count > 0 && First == 0)
    throw EJetError("Invalid entry end %d on index page %d", {0, Page.PageNumber});
  if (Last > AreaSize) {
    // Named by the first mark past the area.
    uint32_t Bad = Last;
    for (uint32_t M = static_cast<uint32_t>(AreaSize) + 1; M < Last; ++M)
      if (Mask[M / 8] & (1u << (M % 8))) {
        Bad = M;
        break;
      }
    throw EJetError("Invalid entry end %d on index page %d", {static_cast<int32_t>(Bad), Page.PageNumber});
  }
  // The header's free space ends where the last entry does: an end mark
  // lost from the last entry, or one set past it, would drop that entry or
  // make one of the free bytes.
  if (static_cast<uint16_t>(B.GetShortAt(2)) != F.PageSize - AreaStart - Last)
    PageCache->RefuseDamaged(Page.PageNumber, "is damaged: Invalid entry end " + std::to_string(Last));
  if (!KeyShapeBuilt_) {
    KeyShape_.Build(Columns);
    KeyShapeBuilt_ = true;
  }
  // An entry whose key bytes no row's key can be lies across an end mark
  // lost or set at a wrong place.
  auto CheckKey = [&](const uint8_t* Entry, uint32_t Length, uint32_t End) {
    if (!KeyShape_.Fits(Entry, Length - static_cast<uint32_t>(Tail)))
      PageCache->RefuseDamaged(Page.PageNumber, "is damaged: Invalid entry end " + std::to_string(End));
  };
  const bool Prefixed = PrefixLength != 0 && Count > 0;
  if (Prefixed && static_cast<uint32_t>(PrefixLength) > First)
    throw EJetError("Invalid prefix length %d on index page %d", {PrefixLength, Page.PageNumber});

  // Every entry is kept whole (prefix restored), one after the other, in
  // one copy sized once; each is checked as it is placed: long enough for
  // its row id and after the one before it (CompareEntries: the keys, then
  // the row ids, read only for keys alike).
  TBytes Packed;
  // The end of each entry in the copy, listed for entries of several
  // lengths (Place fills it).
  std::vector<uint32_t> Ends;
  const size_t Whole = Count == 0 ? 0 : Last + (Prefixed ? (Count - 1) * static_cast<size_t>(PrefixLength) : 0);
  // A page a write's walk reads is about to take an entry: the copy gets
  // the room the page's first insert would grow it by (an eighth), so that
  // the insert does not copy the whole page again; half of it lies before
  // the entries (TJetDataPage::PackedInsert moves the shorter side).
  const bool ForWrite = !PageCache->KeepsReadPages();
  const size_t Front = ForWrite ? Whole / 16 : 0;
  if (ForWrite) Packed.reserve(Whole + Whole / 8);
  if (Prefixed) {
    Page.Prefix.assign(Area, Area + PrefixLength);
    // Room past the entries for the word-wide stores of the loop of entries
    // of one length below; cut off once the entries are placed.
    Packed.resize(Front + Whole + kWordSlack);
  } else if (Count > 0) {
    Packed.resize(Front);
    Packed.insert(Packed.end(), Area, Area + Last);
  }
  uint8_t* const Base = Packed.data() + Front;
  uint8_t* Out = Base;
  // One loop for each kind of page: with a prefix, each entry is copied
  // behind the last; without, the copy above holds them all in place.
  auto Place = [&](auto WithPrefix) {
    uint32_t Start = 0;
    size_t K = 0;
    const uint8_t* PrevEntry = nullptr;
    int32_t PrevLength = 0;
    // The bytes every entry of the page starts with (the first entry's
    // begin with the prefix the others are stored without).
    const size_t Shared = decltype(WithPrefix)::value ? static_cast<size_t>(PrefixLength) : 0;
    for (int32_t W = 0; W < Words; ++W) {
      for (uint64_t V = MaskWord(W); V != 0; V &= V - 1) {
        const uint32_t End = static_cast<uint32_t>(64 * W + __builtin_ctzll(V));
        uint8_t* const Entry = Out;
        if constexpr (decltype(WithPrefix)::value) {
          if (Start > 0) {
            CopyEntryBytes(Out, Area, static_cast<size_t>(PrefixLength));
            Out += PrefixLength;
          }
          CopyEntryBytes(Out, Area + Start, End - Start);
        }
        Out += End - Start;
        Start = End;
        const int32_t Length = static_cast<int32_t>(Out - Entry);
        if (Length < Tail)
          PageCache->RefuseDamaged(Page.PageNumber,
                                   "is damaged: Index entry of " + std::to_string(Length) + " bytes is too short");
        CheckKey(Entry, static_cast<uint32_t>(Length), End);
        if (PrevEntry) {
          int32_t R;
          if (Length == PrevLength) {
            // Keys of one length: their order, and then that of the row ids
            // after them (a 3-byte big-endian page and the row byte), is the
            // order of their bytes up to the child page, past the bytes
            // every entry starts with.
            const size_t Ordered = static_cast<size_t>(Length - Tail) + 4;
            const size_t Skip = std::min(Ordered, Shared);
            R = CompareEntryBytes(PrevEntry + Skip, Entry + Skip, Ordered - Skip);
          } else {
            const int32_t Key = Length - Tail;
            const int32_t PrevKey = PrevLength - Tail;
            const uint64_t Head = Length >= 8 ? KeyHead8(Entry, Key) : 0;
            const uint64_t PrevHead = PrevLength >= 8 ? KeyHead8(PrevEntry, PrevKey) : 0;
            R = PrevKey > 0 && Key > 0 ? CompareKeysOnPage(PrevEntry, PrevKey, PrevHead, Entry, Key, Head, Tail) : 0;
            if (R == 0)
              R = CompareRowIds(ViewOf(PrevEntry, PrevLength, Page.IsLeaf).RowId,
                                ViewOf(Entry, Length, Page.IsLeaf).RowId);
          }
          if (R >= 0)
            PageCache->RefuseDamaged(Page.PageNumber,
                                     "is damaged: Unexpected order in index entries, prev entry >= entry");
        }
        Ends[K++] = static_cast<uint32_t>(Out - Base);
        PrevEntry = Entry;
        PrevLength = Length;
      }
    }
  };
  // Whether the marks lie at the first one and then a whole Step apart up
  // to the last: the entries of the copy then all take the first one's
  // length. Asked only where First, Step and Last make Count marks: each
  // word holding one of them must hold those marks alone, and with the
  // Count marks there, no other word holds any.
  auto MarksAtStride = [&](uint32_t Step) {
    for (TJetStrideMarks Marks(First, Step, Last); !Marks.Done();) {
      const int32_t W = static_cast<int32_t>(Marks.Word());
      if (MaskWord(W) != Marks.TakeWord()) return false;
    }
    return true;
  };
  // A page without a prefix whose entries are all of one length (the keys
  // of a number or date column) is checked at that stride: each mark must
  // lie a whole stride after the one before, each entry come after the one
  // before by the order Place checks for entries of one length.
  const uint32_t Stride = First;
  const bool Even = !Prefixed && Count > 1 && Stride >= static_cast<uint32_t>(Tail) &&
                    static_cast<uint64_t>(Stride) * Count == Last && MarksAtStride(Stride);
  // So is a page with a prefix whose entries are all of one length: the
  // first entry is stored whole and each other as its bytes past the
  // prefix, a stride of the length less the prefix, and only those bytes
  // can put an entry out of order.
  const uint32_t Suffix = Prefixed ? First - static_cast<uint32_t>(PrefixLength) : 0;
  const bool EvenPrefixed = Prefixed && Count > 1 && Suffix > 0 && First >= static_cast<uint32_t>(Tail) &&
                            First + static_cast<uint64_t>(Suffix) * (Count - 1) == Last &&
                            MarksAtStride(Suffix);
  if (Even) {
    // Entries of one length: that length fits a key, or none does.
    CheckKey(Base, Stride, Stride);
    const size_t Ordered = Stride - static_cast<size_t>(Tail) + 4;
    for (const uint8_t* Entry = Base + Stride; Entry < Base + Last; Entry += Stride)
      if (CompareEntryBytes(Entry - Stride, Entry, Ordered) >= 0)
        PageCache->RefuseDamaged(Page.PageNumber, "is damaged: Unexpected order in index entries, prev entry >= entry");
    Out = Base + Last;
  } else if (EvenPrefixed) {
    CopyEntryBytes(Base, Area, First);
    CheckKey(Base, First, First);
    const size_t Ordered = First - static_cast<size_t>(Tail) + 4;
    const size_t Skip = std::min(Ordered, static_cast<size_t>(PrefixLength));
    Out = Base + First;
    // The bytes that order two entries past their shared prefix are their
    // stored bytes on the page: compared there, not in the copy just
    // written (a load over bytes the last stores wrote waits for them).
    // Where the prefix covers every ordered byte, no byte is compared and
    // the entries are alike.
    const uint8_t* Prev = Area + PrefixLength;
    const uint8_t* From = Area + First;
    // Entries of up to 16 bytes whose ordered bytes past the prefix are a
    // word or less (the keys of number and date columns): each is placed
    // by two word-wide stores, the prefix's and its stored bytes' (the
    // bytes either store puts past the entry are written over by the next
    // one, or lie in the room past the last), and its ordered bytes are
    // compared as one big-endian number with the previous entry's. A word
    // is read from the page only where one lies before its end.
    const size_t Compared = Ordered - Skip;
    const uint8_t* const WordEnd = B.Data() + F.PageSize - 8;
    if (Compared >= 1 && Compared <= 8 && PrefixLength <= 8 && Suffix <= 8 && Prev <= WordEnd) {
      uint64_t PrefixWord = 0;
      std::memcpy(&PrefixWord, Area, static_cast<size_t>(PrefixLength));
      const int Drop = static_cast<int>(64 - 8 * Compared);
      // The first Compared bytes of a word read from the page, as a number
      // in their order.
      auto OrderedValue = [Drop](uint64_t Word) {
        if constexpr (std::endian::native == std::endian::little) Word = __builtin_bswap64(Word);
        return Word >> Drop;
      };
      uint64_t Word;
      std::memcpy(&Word, Prev, 8);
      uint64_t PrevValue = OrderedValue(Word);
      for (; From < Area + Last && From <= WordEnd; From += Suffix) {
        std::memcpy(&Word, From, 8);
        std::memcpy(Out, &PrefixWord, 8);
        std::memcpy(Out + PrefixLength, &Word, 8);
        const uint64_t Value = OrderedValue(Word);
        if (PrevValue >= Value)
          PageCache->RefuseDamaged(Page.PageNumber,
                                   "is damaged: Unexpected order in index entries, prev entry >= entry");
        PrevValue = Value;
        Prev = From;
        Out += First;
      }
    }
    for (; From < Area + Last; From += Suffix) {
      CopyEntryBytes(Out, Area, static_cast<size_t>(PrefixLength));
      CopyEntryBytes(Out + PrefixLength, From, Suffix);
      if (CompareEntryBytes(Prev, From, Ordered - Skip) >= 0)
        PageCache->RefuseDamaged(Page.PageNumber, "is damaged: Unexpected order in index entries, prev entry >= entry");
      Prev = From;
      Out += First;
    }
  } else if (Prefixed) {
    Ends.resize(Count);
    Place(std::true_type());
  } else {
    Ends.resize(Count);
    Place(std::false_type());
  }
  const uint32_t Start = static_cast<uint32_t>(Out - Base);
  if (Prefixed) Packed.resize(Front + Whole);
  Page.DataSize = static_cast<int32_t>(Start);
  Page.SetPacked(std::move(Packed),
                 Even           ? TJetEntryEnds::OfLength(Stride, Count)
                 : EvenPrefixed ? TJetEntryEnds::OfLength(First, Count)
                                : TJetEntryEnds(std::move(Ends)),
                 Front);
  Page.Owner_ = B.GetIntAt(kPageOwnerOffset);
  Page.PrevPage = B.GetIntAt(F.IndexOffsetPrevPage);
  Page.NextPage = B.GetIntAt(F.IndexOffsetNextPage);
  Page.TailPage = B.GetIntAt(F.IndexOffsetTailPage);
  if (Page.PrevPage < 0 || Page.NextPage < 0 || Page.TailPage < 0)
    throw EJetError("Invalid page link on index page %d", {Page.PageNumber});
}

// ---------------------------------------------------------------------------
// Positions

TJetPosition MakePosition(TJetDataPage* Page, int32_t Index) {
  TJetPosition P;
  P.Index = Index;
  if (!Page) return P;
  P.PageNumber = Page->PageNumber;
  P.ModCount = Page->Cache->ModCount;
  if (Index >= 0 && Index < Page->StoredCount()) P.Entry = Page->CopyEntry(Index);
  return P;
}

TJetPosition PositionOfEntry(const TJetEntry& Entry) {
  TJetPosition P;
  P.Entry = Entry;
  P.Between = true;
  return P;
}

int32_t ComparePositions(const TJetPosition& A, const TJetPosition& B) {
  if (A.HasPage() && A.PageNumber == B.PageNumber) {
    if (A.Index != B.Index) return A.Index < B.Index ? -1 : 1;
    if (A.Between != B.Between) return A.Between ? -1 : 1;
  }
  return CompareEntries(A.Entry, B.Entry);
}

TJetDataPage* TJetIndexData::PageOf(const TJetPosition& P) {
  return P.HasPage() ? PageCache->GetPage(P.PageNumber) : nullptr;
}

TJetPosition TJetIndexData::FindPosition(const TJetEntry& Entry, bool ForWrite) {
  EnsureRootLoaded();
  TJetDataPage* Leaf = PageCache->FindLeafPage(Entry, ForWrite);
  const int32_t I = Leaf->FindEntry(Entry);
  if (I >= 0) return MakePosition(Leaf, I);
  TJetPosition P = MakePosition(Leaf, -1 - I);
  P.Entry = Entry;
  P.Between = true;
  return P;
}

void TJetIndexData::FindPositionInto(const TJetEntry& Entry, TJetPosition& P, const TJetDataPage* Near) {
  EnsureRootLoaded();
  // Leaves hold runs of entries in order, none overlapping another: an
  // entry between a leaf's first and last entries (both included) belongs
  // on that leaf, which the way down from the root leads to as well. A
  // probe near the one before it (a join probing keys in order) is sought
  // on the leaf it stood on, without the way down.
  auto Holds = [&Entry](const TJetDataPage& Leaf) {
    const int32_t Count = Leaf.StoredCount();
    return Leaf.IsLeaf && Count > 0 && Leaf.CompareAt(0, Entry) <= 0 && Leaf.CompareAt(Count - 1, Entry) >= 0;
  };
  const TJetDataPage* Leaf = Near && Holds(*Near) ? Near : PageCache->FindLeafPage(Entry);
  const int32_t I = Leaf->FindEntry(Entry);
  P.PageNumber = Leaf->PageNumber;
  P.ModCount = Leaf->Cache->ModCount;
  P.Between = I < 0;
  P.Index = I < 0 ? -1 - I : I;
  if (I < 0)
    P.Entry = Entry;
  else if (I < Leaf->StoredCount())
    Leaf->CopyEntryInto(I, P.Entry);
  else
    P.Entry = TJetEntry();
}

int32_t TJetIndexData::MaxChainLength() const {
  const TJetPageChannel& Channel = *Table->Database->PageChannel;
  return std::max(1, Channel.GetPageCount(Channel.FileLength));
}

TJetPosition TJetIndexData::SiblingPosition(TJetDataPage* Page, bool Forward) {
  // Each page stepped to links back to the one before it, so a chain can
  // only loop through pages that hold no entries: bounded by the file.
  int32_t Steps = 0;
  const TJetDataPage* Passed = Page->StoredCount() > 0 ? Page : nullptr;
  for (TJetDataPage* At = Page;;) {
    TJetDataPage* N = PageCache->Sibling(At, !Forward, Passed);
    if (!N) {
      PageCache->CheckLeafChainEnd(At, Forward);
      return TJetPosition();
    }
    if (++Steps > MaxChainLength()) throw EJetError("Index page chain loops at page %d", {N->PageNumber});
    if (N->StoredCount() > 0) {
      // Two leaves that link to each other may still leave out the leaves
      // between them (a link that skips a leaf, and that leaf's successor
      // linked back): the leaf with entries the walk takes next must be
      // the one the tree above has beside Page, or the walk would lose its
      // rows. Asked once the links are found sound, once per hop.
      TJetDataPage* const Beside = Passed ? PageCache->LeafBeside(Page, Forward) : nullptr;
      if (Passed && N != Beside) {
        const std::string Link =
            (Forward ? "links to index page " : "links back to index page ") + std::to_string(N->PageNumber);
        if (!Beside)
          PageCache->RefuseDamaged(At->PageNumber, Link + (Forward ? " past the last leaf of its index"
                                                                   : " before the first leaf of its index"));
        PageCache->RefuseDamaged(At->PageNumber, Link + ", but index page " + std::to_string(Beside->PageNumber) +
                                                     (Forward ? " is the next leaf of its index"
                                                              : " is the leaf before it in its index"));
      }
      return MakePosition(N, Forward ? 0 : N->StoredCount() - 1);
    }
    At = N;
  }
}

bool TJetIndexData::NeighbourHasKey(const TJetPosition& P, const TJetEntry& E, bool Forward) {
  TJetDataPage* Page = PageOf(P);
  if (!Page) return false;
  const int32_t I = Forward ? NextEntryIndex(P) : PreviousEntryIndex(P);
  if (I >= 0 && I < Page->StoredCount()) {
    const auto [Key, Length] = Page->KeyBytesAt(I);
    return Length == E.Key.size() && std::equal(Key, Key + Length, E.Key.begin());
  }
  const TJetPosition S = SiblingPosition(Page, Forward);
  return S.HasPage() && SameEntryKeys(S.Entry, E);
}

TJetPosition TJetIndexData::NextPosition(const TJetPosition& P) {
  TJetDataPage* Page = PageOf(P);
  if (!Page) return TJetPosition();
  const int32_t I = NextEntryIndex(P);
  if (I >= 0 && I < Page->StoredCount()) return MakePosition(Page, I);
  return SiblingPosition(Page, true);
}

TJetPosition TJetIndexData::PreviousPosition(const TJetPosition& P) {
  TJetDataPage* Page = PageOf(P);
  if (!Page) return TJetPosition();
  const int32_t I = PreviousEntryIndex(P);
  if (I >= 0 && I < Page->StoredCount()) return MakePosition(Page, I);
  return SiblingPosition(Page, false);
}

}  // namespace ax
