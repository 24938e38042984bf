// Usage maps: sets of page numbers stored in a row of a data page, inline or
// through bitmap pages.
#include <algorithm>
#include <climits>
#include <cstring>

#include "jet/JetDatabase.h"
#include "jet/JetPageLayout.h"

namespace ax {

namespace {

// The one reading of a data page's row count. The count is stored signed,
// but no page holds a negative count or more than MaxRowsPerPage rows: such
// a count is damage, and reading it as no rows (or as the most a page holds)
// would hide the page's rows from every reader and let a write go on as if
// they were not there.
[[gnu::always_inline]] inline int32_t RowCountOnPage(const uint8_t* P, TJetByteOrder Order,
                                                    const TJetFormat& Format) {
  const int32_t PageSize = Format.PageSize;
  if (PageSize < 1) throw EJetError("Invalid page buffer");
  if (P[0] != kDataPageType) return 0;
  if (Format.OffsetRowCountOnPage < 0 || Format.OffsetRowCountOnPage + 2 > PageSize)
    throw EJetError("Invalid page buffer");
  const int32_t Count = static_cast<int32_t>(UnpackUnsigned(P + Format.OffsetRowCountOnPage, 2, Order));
  if (Count > Format.MaxRowsPerPage || Format.OffsetRowsStart + int64_t(Count) * Format.RowLocationSize > PageSize)
    throw EJetError("Invalid row count %d of a data page, which holds at most %d rows",
                    {Count, Format.MaxRowsPerPage});
  return Count;
}

// The one reading of a row's bounds, inlined into both forms below.
[[gnu::always_inline]] inline void RowBoundsOnPage(const uint8_t* P, TJetByteOrder Order,
                                                   const TJetFormat& Format, int32_t Row,
                                                   int32_t& Start, int32_t& End, uint16_t* Entry) {
  // Every field read lies within the page, which P holds whole.
  const int32_t PageSize = Format.PageSize;
  if (PageSize < 1) throw EJetError("Invalid page buffer");
  const auto ShortAt = [&](int64_t Pos) { return static_cast<uint16_t>(UnpackUnsigned(P + Pos, 2, Order)); };
  const int32_t Count = RowCountOnPage(P, Order, Format);
  const int64_t EntryPos = Format.OffsetRowsStart + static_cast<int64_t>(Row) * Format.RowLocationSize;
  if (Row < 0 || Row >= Count || EntryPos < 0 || EntryPos + 2 > PageSize ||
      (Row > 0 && EntryPos - Format.RowLocationSize < 0))
    throw EJetError("Invalid row number %d, the page holds %d rows", {Row, Count});
  const uint16_t Own = ShortAt(EntryPos);
  if (Entry) *Entry = Own;
  Start = Own & kRowOffsetMask;
  End = Row == 0 ? PageSize : ShortAt(EntryPos - Format.RowLocationSize) & kRowOffsetMask;
  const int32_t TableEnd = Format.OffsetRowsStart + Count * Format.RowLocationSize;
  if (Start < TableEnd || Start > End || End > PageSize)
    throw EJetError("Invalid row offsets %d to %d", {Start, End});
}

}  // namespace

int32_t GetDataPageRowCount(const uint8_t* P, TJetByteOrder Order, const TJetFormat& Format) {
  return RowCountOnPage(P, Order, Format);
}

int32_t GetDataPageRowCount(TJetByteBuffer& Page, const TJetFormat& Format) {
  if (Format.PageSize < 1 || Page.GetBufferSize() < Format.PageSize) return 0;
  return RowCountOnPage(Page.ViewAt(0, Format.PageSize).data(), Page.ByteOrder, Format);
}

void GetDataPageRowBounds(TJetByteBuffer& Page, const TJetFormat& Format, int32_t Row,
                          int32_t& Start, int32_t& End, uint16_t* Entry) {
  const int32_t PageSize = Format.PageSize;
  if (PageSize < 1 || Page.GetBufferSize() < PageSize) throw EJetError("Invalid page buffer");
  RowBoundsOnPage(Page.ViewAt(0, PageSize).data(), Page.ByteOrder, Format, Row, Start, End, Entry);
}

void GetDataPageRowBounds(const uint8_t* P, TJetByteOrder Order, const TJetFormat& Format,
                          int32_t Row, int32_t& Start, int32_t& End, uint16_t* Entry) {
  RowBoundsOnPage(P, Order, Format, Row, Start, End, Entry);
}

// ---------------------------------------------------------------------------
// TJetBitSet

void TJetBitSet::SetSize(int32_t ABits) {
  if (ABits < 0) ABits = 0;
  Count = ABits;
  Bytes.assign(static_cast<size_t>(ABits / 8), 0);
}

bool TJetBitSet::GetBit(int32_t Index) const {
  if (Index < 0 || Index >= Count || static_cast<size_t>(Index / 8) >= Bytes.size()) return false;
  return (Bytes[static_cast<size_t>(Index / 8)] >> (Index % 8)) & 1;
}

void TJetBitSet::SetBit(int32_t Index, bool Value) {
  if (Index < 0 || Index >= Count || static_cast<size_t>(Index / 8) >= Bytes.size())
    throw EJetError("Bit index %d out of range", {Index});
  uint8_t& B = Bytes[static_cast<size_t>(Index / 8)];
  if (Value)
    B = static_cast<uint8_t>(B | (1u << (Index % 8)));
  else
    B = static_cast<uint8_t>(B & ~(1u << (Index % 8)));
}

int32_t TJetBitSet::NextSetBit(int32_t From) const {
  const int32_t N = std::min<int32_t>(Count, static_cast<int32_t>(Bytes.size()) * 8);
  int32_t I = From < -1 ? 0 : From + 1;
  if (I >= N) return -1;
  const uint8_t* P = Bytes.data();
  // The rest of the first byte, then whole zero bytes skipped eight at a
  // time: large maps are mostly empty.
  uint32_t B = P[I / 8] >> (I % 8);
  if (B) return I + __builtin_ctz(B) < N ? I + __builtin_ctz(B) : -1;
  size_t K = static_cast<size_t>(I / 8) + 1;
  const size_t End = static_cast<size_t>((N + 7) / 8);
  while (K + 8 <= End) {
    uint64_t W;
    std::memcpy(&W, P + K, 8);
    if (W) break;
    K += 8;
  }
  for (; K < End; ++K)
    if (P[K]) {
      const int32_t R = static_cast<int32_t>(K) * 8 + __builtin_ctz(P[K]);
      return R < N ? R : -1;
    }
  return -1;
}

int32_t TJetBitSet::PrevSetBit(int32_t From) const {
  const int32_t N = std::min<int32_t>(Count, static_cast<int32_t>(Bytes.size()) * 8);
  const int32_t I = std::min(From - 1, N - 1);
  if (I < 0) return -1;
  const uint8_t* P = Bytes.data();
  // The lower part of the first byte, then whole zero bytes skipped eight
  // at a time.
  uint32_t B = P[I / 8] & ((2u << (I % 8)) - 1);
  if (B) return (I / 8) * 8 + 31 - __builtin_clz(B);
  int64_t K = I / 8 - 1;
  while (K >= 8) {
    uint64_t W;
    std::memcpy(&W, P + K - 7, 8);
    if (W) break;
    K -= 8;
  }
  for (; K >= 0; --K)
    if (P[K]) return static_cast<int32_t>(K) * 8 + 31 - __builtin_clz(P[K]);
  return -1;
}

void TJetBitSet::Clear() {
  if (Count <= 0) return;
  std::fill(Bytes.begin(), Bytes.end(), 0);
}

std::unique_ptr<TJetBitSet> TJetBitSet::Copy(int32_t From, int32_t ABits) const {
  auto R = std::make_unique<TJetBitSet>();
  int32_t NBytes = ABits > 0 ? (ABits + 7) / 8 : 0;
  R->Count = NBytes * 8;
  R->Bytes.assign(static_cast<size_t>(NBytes), 0);
  size_t Src = From > 0 ? static_cast<size_t>(From / 8) : 0;
  for (size_t I = 0; I < static_cast<size_t>(NBytes) && Src + I < Bytes.size(); ++I)
    R->Bytes[I] = Bytes[Src + I];
  return R;
}

// ---------------------------------------------------------------------------
// TJetUsageMap

TJetUsageMap::TJetUsageMap(bool AAssumeOutOfRangeOn)
    : AssumeOutOfRangeOn(AAssumeOutOfRangeOn), Bits(std::make_unique<TJetBitSet>()) {}

TJetUsageMap::~TJetUsageMap() = default;

void TJetUsageMap::NoteSet(int32_t Index) {
  if (FirstSet < 0 || Index < FirstSet) FirstSet = Index;
  if (LastSet < 0 || Index > LastSet) LastSet = Index;
}

void TJetUsageMap::NoteCleared() {
  FirstSet = Bits->NextSetBit(-1);
  LastSet = FirstSet < 0 ? -1 : Bits->PrevSetBit(Bits->Count);
}

TJetByteBuffer& TJetUsageMap::LoadMapPage(int32_t Page) {
  if (!MapPage_) MapPage_ = Database->PageChannel->NewPageBuffer();
  if (MapPageNumber_ != Page || MapGeneration_ != Database->PageChannel->Generation) {
    MapGeneration_ = Database->PageChannel->Generation;
    MapPageNumber_ = -1;  // forgotten when the read fails
    Database->PageChannel->ReadPage(*MapPage_, Page);
    MapPageNumber_ = Page;
  }
  MapPage_->Rewind();
  return *MapPage_;
}

void TJetUsageMap::ReloadRowPage() {
  Database->PageChannel->ReadPage(*RowBuffer, RowPage);
}

void TJetUsageMap::Read(TJetDatabase* ADatabase, int32_t Page, int32_t Row) {
  if (Page <= 0) throw EJetError("Invalid usage map page number %d", {Page});
  Database = ADatabase;
  Format = ADatabase->Format.get();
  RowPage = Page;
  RowNumber = Row;
  MapPageNumber_ = -1;
  if (!RowBuffer) RowBuffer = Database->PageChannel->NewPageBuffer();
  ReloadRowPage();
  GetDataPageRowBounds(*RowBuffer, *Format, Row, RowStart, RowEnd);
  RowBuffer->Limit = RowEnd;
  if (RowEnd - RowStart < 1) throw EJetError("Unrecognized map type %d", {-1});
  MapType = RowBuffer->GetByteAt(RowStart);
  FirstSet = LastSet = -1;
  if (MapType == 0) {
    if (RowEnd - RowStart < Format->UsageMapStart)
      throw EJetError("Invalid usage map row %d on page %d", {Row, Page});
    BitmapOffset = RowStart + Format->UsageMapStart;
    MapBits = (RowEnd - RowStart - Format->UsageMapStart) * 8;
    StartPage = RowBuffer->GetIntAt(RowStart + 1);
    if (StartPage < 0 || StartPage > INT32_MAX - MapBits)
      throw EJetError("Invalid usage map start page %d", {StartPage});
    EndPage = StartPage + MapBits;
    Bits->SetSize(MapBits);
    Bits->Clear();
    RowBuffer->SetPos(BitmapOffset);
    ReadBitmap(*RowBuffer, 0, RowEnd);
  } else if (MapType == 1) {
    PagesPerMapPage = (Format->PageSize - Format->UsageMapPageData) * 8;
    int32_t N = (RowEnd - RowStart - 1) / 4;
    BitmapOffset = Format->UsageMapPageData;
    MapBits = 0;
    StartPage = 0;
    EndPage = N * PagesPerMapPage;
    Bits->SetSize(EndPage);
    Bits->Clear();
    for (int32_t I = 0; I < N; ++I) {
      int32_t Q = RowBuffer->GetIntAt(GetPointerOffset(I));
      if (Q <= 0) continue;
      TJetByteBuffer& MapBuf = LoadMapPage(Q);
      uint8_t T = MapBuf.GetByteAt(0);
      if (T != kBitmapPageType)
        throw EJetError("Looking for usage map at page %d , but page type is %d", {Q, T});
      MapBuf.SetPos(Format->UsageMapPageData);
      ReadBitmap(MapBuf, I * PagesPerMapPage, Format->PageSize);
    }
  } else {
    throw EJetError("Unrecognized map type %d", {MapType});
  }
}

void TJetUsageMap::ReadFromRowPointer(TJetDatabase* ADatabase, TJetByteBuffer& Buffer) {
  int32_t Row = Buffer.GetByte();
  int32_t Page = Buffer.GetInt3();
  Read(ADatabase, Page, Row);
}

void TJetUsageMap::ReadBitmap(TJetByteBuffer& Buffer, int32_t FirstIndex, int64_t End) {
  int64_t Pos = Buffer.GetPosition();
  End = std::min<int64_t>(End, Buffer.GetBufferSize());
  const uint8_t* P = Buffer.Data();
  for (int64_t K = 0; Pos + K < End; ++K) {
    uint8_t B = P[Pos + K];
    if (B == 0) continue;
    for (int Bit = 0; Bit < 8; ++Bit) {
      if (!((B >> Bit) & 1)) continue;
      int64_t C = FirstIndex + 8 * K + Bit;
      int64_t PageNo = StartPage + C;
      if (C < 0 || C >= Bits->Count || PageNo < StartPage || PageNo >= EndPage)
        throw EJetError("Found page number %d in usage map outside of expected range %d to %d",
                        {PageNo, StartPage, EndPage});
      Bits->SetBit(static_cast<int32_t>(C), true);
      NoteSet(static_cast<int32_t>(C));
    }
  }
  Buffer.SetPos(std::max<int64_t>(Pos, End));
}

bool TJetUsageMap::ContainsPage(int32_t Page) const {
  return IsInRange(Page) && Bits->GetBit(Page - StartPage);
}

int32_t TJetUsageMap::GetNextPage(int32_t Page, bool Forward) const {
  if (Forward) {
    if (Page == -1) return FirstSet < 0 ? -1 : StartPage + FirstSet;
    if (Page >= EndPage) return -2;
    int32_t From = Page < StartPage ? -1 : Page - StartPage;
    int32_t R = Bits->NextSetBit(From);
    return R < 0 ? -2 : StartPage + R;
  }
  if (Page == -2) return LastSet < 0 ? -1 : StartPage + LastSet;
  if (Page <= StartPage) return -1;
  int32_t From = Page >= EndPage ? Bits->Count : Page - StartPage;
  int32_t R = Bits->PrevSetBit(From);
  return R < 0 ? -1 : StartPage + R;
}

void TJetUsageMap::UpdatePage(int32_t Page, bool Add, bool Force) {
  if (!Database) throw EJetError("Page number %d is out of supported range", {Page});
  if (Page < 0) {
    if (Force) return;
    throw EJetError("Page number %d is out of supported range", {Page});
  }
  if (MapType == 0) {
    if (IsInRange(Page))
      WriteBit(Page, Page - StartPage, *RowBuffer, RowPage, Add, Force);
    else
      UpdateOutOfRange(Page, Add, Force);
    return;
  }
  if (Page >= EndPage) {
    if (Force) return;
    throw EJetError("Page number %d is out of supported range", {Page});
  }
  int32_t I = Page / PagesPerMapPage;
  ReloadRowPage();
  int32_t Q = RowBuffer->GetIntAt(GetPointerOffset(I));
  if (Q <= 0) {
    if (!Add) {
      // Nothing of this range is in the set yet.
      if (Force) return;
      throw EJetError("Page number %d already removed from usage map, expected range %d to %d",
                      {Page, StartPage, EndPage});
    }
    Q = Database->PageChannel->AllocatePage();
    TJetByteBuffer& MapBuf = LoadMapPage(Q);
    MapBuf.PutByteAt(0, kBitmapPageType);
    MapBuf.PutByteAt(1, 0x01);
    MapBuf.PutShortAt(2, 0);
    Database->PageChannel->WritePage(MapBuf, Q);
    ReloadRowPage();
    RowBuffer->PutIntAt(GetPointerOffset(I), Q);
    Database->PageChannel->WritePage(*RowBuffer, RowPage);
  }
  TJetByteBuffer& MapBuf = LoadMapPage(Q);
  MapPageNumber_ = -1;  // WriteBit re-reads it
  WriteBit(Page, Page - I * PagesPerMapPage, MapBuf, Q, Add, Force);
  MapPageNumber_ = Q;
}

void TJetUsageMap::WriteBit(int32_t Page, int32_t BitIndex, TJetByteBuffer& Buffer,
                            int32_t BufferPage, bool Add, bool Force) {
  Database->PageChannel->ReadPage(Buffer, BufferPage);
  int32_t Index = Page - StartPage;
  bool Current = Bits->GetBit(Index);
  if (Current == Add) {
    if (Force) return;
    if (Add)
      throw EJetError("Page number %d already added to usage map, expected range %d to %d",
                      {Page, StartPage, EndPage});
    throw EJetError("Page number %d already removed from usage map, expected range %d to %d",
                    {Page, StartPage, EndPage});
  }
  Bits->SetBit(Index, Add);
  if (Add)
    NoteSet(Index);
  else
    NoteCleared();
  int64_t Pos = BitmapOffset + BitIndex / 8;
  uint8_t B = Buffer.GetByteAt(Pos);
  if (Add)
    B = static_cast<uint8_t>(B | (1u << (BitIndex % 8)));
  else
    B = static_cast<uint8_t>(B & ~(1u << (BitIndex % 8)));
  Buffer.PutByteAt(Pos, B);
  Database->PageChannel->WritePage(Buffer, BufferPage);
}

void TJetUsageMap::ClearMap() {
  Bits->Clear();
  FirstSet = LastSet = -1;
  StartPage = 0;
  EndPage = 0;
  RowBuffer->ZeroFill(RowStart + 1, RowEnd);
}

void TJetUsageMap::ReAddPages(int32_t OldStart, const TJetBitSet& OldBits, int32_t ExtraPage,
                              int32_t Limit) {
  for (int32_t N = OldBits.NextSetBit(-1); N >= 0 && OldStart + N < Limit; N = OldBits.NextSetBit(N))
    UpdatePage(OldStart + N, true, false);
  if (ExtraPage >= 0) UpdatePage(ExtraPage, true, false);
}

int32_t TJetUsageMap::FilePageCount() const {
  return Database->PageChannel->GetPageCount(Database->PageChannel->FileLength);
}

bool TJetUsageMap::ListsPagesBelow(int32_t Limit) const {
  return FirstSet >= 0 && StartPage + FirstSet < Limit;
}

void TJetUsageMap::MoveStart(int32_t NewStart, int32_t ExtraPage) {
  auto OldBits = Bits->Copy(0, Bits->Count);
  int32_t OldStart = StartPage;
  ReloadRowPage();
  ClearMap();
  RowBuffer->PutIntAt(RowStart + 1, NewStart);
  Database->PageChannel->WritePage(*RowBuffer, RowPage);
  StartPage = NewStart;
  EndPage = NewStart + MapBits;
  ReAddPages(OldStart, *OldBits, ExtraPage);
}

void TJetUsageMap::PromoteToReference(int32_t Page) {
  auto OldBits = Bits->Copy(0, Bits->Count);
  int32_t OldStart = StartPage;
  // The free-page map lists the pages above the end of the file as free
  // only while it is inline (a reference map starts at page 0 and has no
  // window to be above): those are not carried over, and the bitmap pages
  // the change appends are never listed as free.
  const int32_t Limit = AssumeOutOfRangeOn ? FilePageCount() : INT32_MAX;
  ReloadRowPage();
  ClearMap();
  MapType = 1;
  RowBuffer->PutByteAt(RowStart, 1);
  Database->PageChannel->WritePage(*RowBuffer, RowPage);
  Read(Database, RowPage, RowNumber);
  ReAddPages(OldStart, *OldBits, Page, Limit);
}

void TJetUsageMap::UpdateOutOfRange(int32_t Page, bool Add, bool Force) {
  if (!AssumeOutOfRangeOn) {
    if (Add) {
      ReloadRowPage();
      int64_t Lo, Hi;
      if (FirstSet < 0) {
        Lo = Hi = Page;
      } else {
        Lo = std::min<int64_t>(StartPage + FirstSet, Page);
        Hi = std::max<int64_t>(StartPage + LastSet, Page);
      }
      Lo = (Lo / 8) * 8;
      if (Hi - Lo + 1 < MapBits)
        MoveStart(static_cast<int32_t>(Lo), Page);
      else
        PromoteToReference(Page);
    } else {
      if (Force) return;
      throw EJetError("Page number %d already removed from usage map, expected range %d to %d",
                      {Page, StartPage, EndPage});
    }
    return;
  }
  if (Add) {
    // Above the end of the file a page outside the window counts as free
    // already. A page of the file freed outside the window would be lost
    // to every later allocation: the map turns into a reference map, which
    // covers every page a file can have.
    if (Page < FilePageCount()) PromoteToReference(Page);
    return;
  }
  ReloadRowPage();
  if (FirstSet < 0 || StartPage + LastSet < Page) ShiftGlobalMap(Page);
}

void TJetUsageMap::ShiftGlobalMap(int32_t Page) {
  const int32_t Count = FilePageCount();
  // Moving the window would drop the free pages of the file below its new
  // start: a map that lists any turns into a reference map instead.
  if (ListsPagesBelow(Count)) {
    PromoteToReference(-1);
    RemovePage(Page, true);
    return;
  }
  int32_t OldEnd = EndPage;
  bool WasEmpty = FirstSet < 0;
  int64_t NewStart = WasEmpty ? Page : static_cast<int64_t>(Page) - MapBits / 2;
  NewStart = (NewStart / 8) * 8;
  // Page numbers are never negative: a window reaching below page 0 would
  // mark pages that cannot exist as free.
  if (NewStart < 0) NewStart = 0;
  MoveStart(static_cast<int32_t>(NewStart), -1);
  if (WasEmpty) {
    ReloadRowPage();
    RowBuffer->FillFF(RowStart + Format->UsageMapStart, RowEnd);
    Database->PageChannel->WritePage(*RowBuffer, RowPage);
    for (int32_t I = 0; I < MapBits; ++I) Bits->SetBit(I, true);
    NoteCleared();
  } else {
    // The pages newly covered above the end of the file are free; those of
    // the file between the old window and the page are not known free.
    for (int32_t P = std::max({OldEnd, StartPage, Count}); P < EndPage; ++P)
      if (!ContainsPage(P)) AddPage(P);
  }
  RemovePage(Page, true);
}

}  // namespace ax
