// Row reading: resolving a row id to the bytes of its row on a data page
// (following overflow pointers), the null mask, the variable-column offsets
// of both row layouts, decoding one column, and search conditions.
#include "jet/JetTable.h"

#include <cstring>

#include "jet/JetPageLayout.h"

namespace ax {

namespace {

// Overflow pointers lead from a row to its data; Access moves a row at most
// once, so a longer chain is a corrupt file (or a loop).
constexpr int32_t kMaxOverflowHops = 16;

// The row's bytes [Start, End) of a page image of Size bytes, copied to the
// same offsets of the state's row buffer, which is marked at Start with
// Limit at End.
inline TJetByteBuffer* CopyRowBytes(TJetRowState& RowState, const uint8_t* Page, int64_t Size,
                                    TJetByteOrder Order, int32_t Start, int32_t End) {
  // Only the row's own bytes are copied, to the offsets they have on the
  // page: every read of a row stays between its start and its end.
  std::unique_ptr<TJetByteBuffer>& B = RowState.RowBytes;
  if (!B || B->GetBufferSize() != Size) B = std::make_unique<TJetByteBuffer>(Size, Order);
  B->ByteOrder = Order;
  if (End > Start) std::memcpy(B->Data() + Start, Page + Start, size_t(End - Start));
  B->Restart();
  B->SetPos(Start);
  B->Limit = End;
  B->Mark();
  return B.get();
}

}  // namespace

// ---------------------------------------------------------------------------
// Data pages

int32_t TJetTable::GetPageRowCount(TJetByteBuffer& Page) {
  return GetDataPageRowCount(Page, *Database->Format);
}

int32_t TJetTable::RowStart(TJetByteBuffer& Page, int32_t Row) {
  int32_t Start = 0, End = 0;
  GetDataPageRowBounds(Page, *Database->Format, Row, Start, End);
  return Start;
}

int32_t TJetTable::RowEnd(TJetByteBuffer& Page, int32_t Row) {
  int32_t Start = 0, End = 0;
  GetDataPageRowBounds(Page, *Database->Format, Row, Start, End);
  return End;
}

// ---------------------------------------------------------------------------
// Positioning

void TJetTable::PositionAtHeader(TJetRowState& RowState, const TJetRowId& RowId) {
  // Standing on the same valid row already: the state is kept as it is.
  const bool Same = RowState.HeaderStatus == jsAT_HEADER && RowState.IsValid() &&
                    SameRowId(RowState.HeaderRowId, RowId) &&
                    RowState.HeaderRowId.IdType == RowId.IdType;
  if (Same) {
    // A row's reading asks for its header several times: while the state
    // reads from the header page's image and that image is still the
    // page's, there is nothing to read again.
    const TJetPageHolder& Held = *RowState.HeaderPage;
    if (RowState.FinalBuffer == Held.Buffer.get() && Held.Holds(*Database->PageChannel, Held.PageNumber)) return;
    RowState.ReloadHeaderPage();
    return;
  }
  TJetByteBuffer* Page = RowState.SetHeaderRowId(RowId);
  if (!Page || !RowState.IsValid()) return;
  const TJetFormat& F = *Database->Format;
  uint16_t Entry = static_cast<uint16_t>(
      Page->GetShortAt(F.OffsetRowsStart + static_cast<int64_t>(RowId.Row) * F.RowLocationSize));
  if (Entry & kRowDeleted)
    RowState.RowStatus = jrDELETED;
  else if (Entry & kRowOverflow)
    RowState.RowStatus = jrOVERFLOW;
  else
    RowState.RowStatus = jrNORMAL;
  RowState.HeaderStatus = jsAT_HEADER;
}

TJetByteBuffer* TJetTable::LocateRowData(TJetRowState& RowState, const TJetRowId& RowId,
                                         int32_t& Start, int32_t& End) {
  const TJetFormat& F = *Database->Format;
  TJetByteBuffer* Page = nullptr;
  // Another row of the page the state counted last, its image still the
  // page's (the rows of one page, one after the other, as a scan or an
  // update of a run of keys reads them): the state is set as positioning at
  // the header sets it, without the page looked up or its rows counted
  // again, and a row that lies on that page takes no second look.
  if (RowState.HeaderStatus != jsAT_HEADER && RowId.Page >= 0 && RowId.Page == RowState.CountedPage &&
      RowId.Row >= 0 && RowId.Row < RowState.CountedRows &&
      RowState.HeaderPage->Holds(*Database->PageChannel, RowId.Page)) {
    Page = RowState.HeaderPage->Buffer.get();
    RowState.Reset();
    RowState.HeaderRowId = RowId;
    RowState.FinalRowId = RowId;
    RowState.FinalBuffer = Page;
    RowState.RowsOnPage = RowState.CountedRows;
    const uint16_t Entry = static_cast<uint16_t>(
        Page->GetShortAt(F.OffsetRowsStart + static_cast<int64_t>(RowId.Row) * F.RowLocationSize));
    if (Entry & kRowDeleted) {
      RowState.RowStatus = jrDELETED;
      RowState.HeaderStatus = jsAT_FINAL;
      return nullptr;
    }
    RowState.RowStatus = Entry & kRowOverflow ? jrOVERFLOW : jrNORMAL;
    RowState.HeaderStatus = jsAT_HEADER;
    if (!(Entry & kRowOverflow)) {
      GetDataPageRowBounds(*Page, F, RowId.Row, Start, End);
      RowState.HeaderStatus = jsAT_FINAL;
      return Page;
    }
  } else {
    PositionAtHeader(RowState, RowId);
    if (!RowState.IsValid() || RowState.IsDeleted()) {
      RowState.HeaderStatus = jsAT_FINAL;
      return nullptr;
    }
    Page = RowState.GetFinalBuffer();
  }
  int32_t Row = RowId.Row;
  for (int32_t Hops = 0;; ++Hops) {
    uint16_t Entry = 0;
    GetDataPageRowBounds(*Page, F, Row, Start, End, &Entry);
    if (!(Entry & kRowOverflow)) break;
    if (End - Start < 4 || Hops >= kMaxOverflowHops) throw EJetError("Invalid overflow row info");
    int32_t NextRow = Page->GetByteAt(Start);
    int32_t NextPage = Page->GetInt3At(Start + 1);
    Page = RowState.SetOverflowRowId(MakeRowId(NextPage, NextRow));
    Row = NextRow;
  }
  RowState.HeaderStatus = jsAT_FINAL;
  return Page;
}

std::unique_ptr<TJetByteBuffer> TJetTable::PositionAtRowData(TJetRowState& RowState,
                                                             const TJetRowId& RowId) {
  int32_t Start = 0, End = 0;
  TJetByteBuffer* Page = LocateRowData(RowState, RowId, Start, End);
  if (!Page) return nullptr;
  return TJetPageChannel::CopyToBuffer(*Page, Start, End);
}

TJetByteBuffer* TJetTable::PositionAtRowBytes(TJetRowState& RowState, const TJetRowId& RowId) {
  int32_t Start = 0, End = 0;
  TJetByteBuffer* Page = LocateRowData(RowState, RowId, Start, End);
  if (!Page) return nullptr;
  return CopyRowBytes(RowState, Page->Data(), Page->GetBufferSize(), Page->ByteOrder, Start, End);
}


void TJetTable::PrefetchRow(const TJetRowId& RowId) const {
  const TJetFormat& F = *Database->Format;
  const int64_t Pos = F.OffsetRowsStart + int64_t(RowId.Row) * F.RowLocationSize;
  if (RowId.Row < 0 || Pos < 0 || Pos + 2 > F.PageSize) return;
  // A fetch is only a hint: the cache's image serves whichever statement
  // may read it, without PeekCachedPage's checks.
  if (const uint8_t* Image = Database->PageChannel->Cache->PeekPage(RowId.Page))
    __builtin_prefetch(Image + Pos);
}

void TJetTable::PrefetchRowPage(const TJetRowId& RowId) const {
  Database->PageChannel->Cache->PrefetchEntry(RowId.Page);
}

void TJetTable::PrefetchRowPlace(const TJetRowId& RowId) const {
  Database->PageChannel->Cache->PrefetchPlace(RowId.Page);
}

void TJetTable::PrefetchRowBytes(const TJetRowId& RowId) const {
  const TJetFormat& F = *Database->Format;
  const int64_t Pos = F.OffsetRowsStart + int64_t(RowId.Row) * F.RowLocationSize;
  if (RowId.Row < 0 || Pos < 0 || Pos + 2 > F.PageSize) return;
  const uint8_t* Image = Database->PageChannel->Cache->PeekPage(RowId.Page);
  if (!Image) return;
  const int32_t Start = static_cast<int32_t>(UnpackUnsigned(Image + Pos, 2, DefaultByteOrder)) & kRowOffsetMask;
  if (Start < F.PageSize) __builtin_prefetch(Image + Start);
  // The row ends where the row before it starts (the first at the page's
  // end), and keeps its null mask there.
  int32_t End = F.PageSize;
  if (RowId.Row > 0 && Pos - F.RowLocationSize >= 0)
    End = static_cast<int32_t>(UnpackUnsigned(Image + Pos - F.RowLocationSize, 2, DefaultByteOrder)) &
          kRowOffsetMask;
  if (End > Start && End <= F.PageSize) __builtin_prefetch(Image + End - 1);
}

bool TJetTable::LookUpCachedRow(const TJetRowState& RowState, const TJetRowId& RowId,
                                TJetRowImage& Row, TJetCheckedPage* Kept) {
  TJetPageChannel& Channel = *Database->PageChannel;
  // The holder's own page is read where it lies already.
  if (RowId.Page == RowState.CountedPage && RowState.HeaderPage->Holds(Channel, RowId.Page))
    return false;
  const TJetFormat& F = *Database->Format;
  const uint8_t* Image;
  int32_t Count;
  if (Kept && Kept->Image_ && Kept->Page_ == RowId.Page && Kept->Table_ == this &&
      Kept->Changes_ == Channel.Cache->GetChanges() && (!Kept->Steady_ || Database->FileIsSteady())) {
    Image = Kept->Image_;
    Count = Kept->Rows_;
  } else {
    Image = Channel.PeekCachedPage(RowId.Page);
    if (!Image) return false;
    // A row id from an index may name any page: only the table's own pages
    // hold its rows.
    TJetUsageMap* Owned = GetOwnedPages();
    if (!Owned || !Owned->ContainsPage(RowId.Page)) return false;
    if (Image[0] != kDataPageType || F.OffsetRowCountOnPage < 0 ||
        F.OffsetRowCountOnPage + 2 > F.PageSize)
      return false;
    Count = GetDataPageRowCount(Image, DefaultByteOrder, F);
    if (Kept) {
      Kept->Table_ = this;
      Kept->Image_ = Image;
      Kept->Changes_ = Channel.Cache->GetChanges();
      Kept->Page_ = RowId.Page;
      Kept->Rows_ = Count;
      Kept->Steady_ = Database->FileIsSteady();
    }
  }
  return RowOnCheckedPage(Image, Count, RowId, Row);
}

TJetByteBuffer* TJetTable::ReadCachedRowBytes(TJetRowState& RowState, const TJetRowId& RowId) {
  TJetRowImage Row;
  if (!PeekCachedRow(RowState, RowId, Row)) return nullptr;
  const TJetFormat& F = *Database->Format;
  const int32_t Count = GetDataPageRowCount(Row.Image, Row.Order, F);
  // The state stands on the row as LocateRowData leaves it, with no page
  // of its own: the holder and its count stay with the page they hold.
  RowState.Reset();
  RowState.HeaderRowId = RowId;
  RowState.FinalRowId = RowId;
  RowState.RowsOnPage = Count;
  RowState.RowStatus = jrNORMAL;
  RowState.HeaderStatus = jsAT_FINAL;
  return CopyRowBytes(RowState, Row.Image, Row.Size, Row.Order, int32_t(Row.Start),
                      int32_t(Row.End));
}

void TJetTable::CheckRowId(const TJetRowId& RowId) const {
  if (RowId.Page < 0 || RowId.Row < 0)
    throw EJetError("Given RowId is invalid: {%d:%d}", {RowId.Page, RowId.Row});
}

void TJetTable::CheckRowStatus(const TJetRowState& RowState) const {
  const TJetRowId& Id = RowState.HeaderRowId;
  if (RowState.RowStatus == jrINVALID_PAGE || RowState.RowStatus == jrINVALID_ROW ||
      RowState.RowStatus == jrINIT)
    throw EJetError("Given RowId is invalid: {%d:%d}", {Id.Page, Id.Row});
  if (RowState.RowStatus == jrDELETED)
    throw EJetError("Row is deleted: {%d:%d}", {Id.Page, Id.Row});
}

// ---------------------------------------------------------------------------
// Row contents

std::unique_ptr<TJetNullMask> TJetTable::ReadNullMask(TJetByteBuffer& Buffer) {
  auto Mask = std::make_unique<TJetNullMask>(0);
  ReadNullMaskInto(Buffer, *Mask);
  return Mask;
}

void TJetTable::ReadNullMaskInto(TJetByteBuffer& Buffer, TJetNullMask& Mask) {
  const TJetFormat& F = *Database->Format;
  const int64_t Start = Buffer.MarkPos;
  const int64_t End = Buffer.Limit;
  if (Start < 0 || End - Start < F.RowColumnCountSize)
    throw EJetError("Invalid row length %d", {static_cast<int32_t>(End - Start)});
  int32_t Count = F.RowColumnCountSize == 1 ? Buffer.GetByteAt(Start)
                                             : static_cast<uint16_t>(Buffer.GetShortAt(Start));
  int32_t MaskLen = (Count + 7) / 8;
  if (End - Start - F.RowColumnCountSize < MaskLen)
    throw EJetError("Invalid null mask of %d columns in a row of %d bytes",
                    {Count, static_cast<int32_t>(End - Start)});
  // The mask's bytes are taken where they lie (fewer when the buffer ends
  // before them: the rest stay null), and the position is left after them.
  const int64_t From = End - MaskLen;
  Buffer.SetPos(From);
  const int64_t Avail = Buffer.GetBufferSize() - From;
  const int64_t N = Avail < MaskLen ? (Avail < 0 ? 0 : Avail) : MaskLen;
  Mask.Assign(Count, Buffer.Data() + From, N);
  Buffer.SetPos(From + N);
}

const std::vector<int32_t>& TJetTable::Jet3VarOffsets(TJetByteBuffer& Buffer,
                                                       TJetRowState& RowState) {
  std::vector<int32_t>& Offsets = RowState.VarOffsets;
  if (!Offsets.empty()) return Offsets;
  TJetNullMask* Mask = RowState.GetNullMask(Buffer);
  const int64_t RowStartPos = Buffer.MarkPos;
  const int64_t Len = Buffer.Limit - RowStartPos;
  const int64_t Last = RowStartPos + Len - 1;
  const int64_t MaskLen = Mask->ByteCount;
  const int64_t CountPos = Last - MaskLen;
  // The row must hold its column count byte, the variable column count and
  // the mask.
  if (CountPos <= RowStartPos) throw EJetError("Invalid variable column offsets");
  int32_t VarCount = Buffer.GetByteAt(CountPos);
  int64_t Jumps = (Len - 1) / 256;
  const int64_t Offset0 = CountPos - 1 - Jumps;
  const int64_t LowestPos = Offset0 - VarCount;
  if (LowestPos <= RowStartPos) throw EJetError("Invalid variable column offsets");
  int64_t UsedJumps = Jumps;
  if ((Offset0 - RowStartPos - VarCount) / 256 < UsedJumps) --UsedJumps;
  Offsets.resize(static_cast<size_t>(VarCount) + 1);
  // The offsets, the jump table and the count lie between LowestPos and
  // CountPos: one checked view of them, read by index from its end.
  const TByteView Tail = Buffer.ViewAt(LowestPos, CountPos - LowestPos + 1);
  const uint8_t* const Count = Tail.data() + (CountPos - LowestPos);
  const uint8_t* const First = Tail.data() + (Offset0 - LowestPos);
  int64_t Used = 0;
  for (int32_t K = 0; K <= VarCount; ++K) {
    while (Used < UsedJumps && Count[-1 - Used] == K) ++Used;
    Offsets[static_cast<size_t>(K)] = static_cast<int32_t>(Used * 256 + First[-K]);
  }
  return Offsets;
}

std::unique_ptr<TJetValue> TJetTable::ReadColumnValue(TJetByteBuffer& Buffer, TJetColumn& Column,
                                                      TJetRowState& RowState) {
  auto V = std::make_unique<TJetValue>();
  if (!ReadColumnValueInto(Buffer, Column, RowState, *V)) return nullptr;
  return V;
}

bool TJetTable::ReadColumnValueInto(TJetByteBuffer& Buffer, TJetColumn& Column,
                                    TJetRowState& RowState, TJetValue& Out) {
  TJetCellSink Sink(Out);
  return ReadColumnValueTo(Buffer, Column, RowState, Sink);
}

bool TJetTable::ReadColumnValueTo(TJetByteBuffer& Buffer, TJetColumn& Column,
                                  TJetRowState& RowState, TJetValueSink& Out) {
  if (Column.IsMaskBoolean()) {
    TJetNullMask* Mask = RowState.GetNullMask(Buffer);
    Out.PutBoolean(!Mask->IsNull(Column));
    return true;
  }
  TByteView Bytes;
  if (!ReadColumnView(Buffer, Column, RowState, Bytes)) return false;
  Column.ReadValueTo(Bytes, Buffer.ByteOrder == joLITTLE_ENDIAN, Out);
  return true;
}

bool TJetTable::ReadColumnBytes(TJetByteBuffer& Buffer, TJetColumn& Column, TJetRowState& RowState,
                                TBytes& Bytes) {
  TByteView View;
  if (!ReadColumnView(Buffer, Column, RowState, View)) return false;
  Bytes.assign(View.begin(), View.end());
  return true;
}

bool TJetTable::ReadColumnView(TJetByteBuffer& Buffer, TJetColumn& Column, TJetRowState& RowState,
                               TByteView& Bytes) {
  const TJetFormat& F = *Database->Format;
  TJetNullMask* Mask = RowState.GetNullMask(Buffer);
  if (Column.IsMaskBoolean() || Mask->IsNull(Column)) return false;

  const int64_t Base = Buffer.MarkPos;
  const int64_t RowEndPos = Buffer.Limit;
  const int64_t RowLen = RowEndPos - Base;
  int64_t Pos = 0;
  int64_t Len = 0;
  if (Column.IsVariableLength) {
    int64_t Start = 0, End = 0;
    if (F.RowVarOffsetSize == 1) {
      const std::vector<int32_t>& Offsets = Jet3VarOffsets(Buffer, RowState);
      // A column added after the row was written has no offset in it.
      if (Column.VarLenIndex < 0 || static_cast<size_t>(Column.VarLenIndex) + 1 >= Offsets.size())
        return false;
      Start = Offsets[static_cast<size_t>(Column.VarLenIndex)];
      End = Offsets[static_cast<size_t>(Column.VarLenIndex) + 1];
    } else {
      const int64_t MaskLen = Mask->ByteCount;
      const int64_t CountPos = RowEndPos - MaskLen - 2;
      if (CountPos < Base + F.RowColumnCountSize) throw EJetError("Invalid variable column offsets");
      int32_t VarCount = static_cast<uint16_t>(Buffer.GetShortAt(CountPos));
      if (Column.VarLenIndex < 0 || Column.VarLenIndex >= VarCount) return false;
      const int64_t T = RowEndPos - MaskLen - 2 * static_cast<int64_t>(Column.VarLenIndex) - 4;
      if (T - 2 < Base + F.RowColumnCountSize) throw EJetError("Invalid variable column offsets");
      Start = static_cast<uint16_t>(Buffer.GetShortAt(T));
      End = static_cast<uint16_t>(Buffer.GetShortAt(T - 2));
    }
    if (Start < F.RowColumnCountSize || End < Start || End > RowLen)
      throw EJetError("Invalid variable column offsets %d to %d in a row of %d bytes",
                      {static_cast<int32_t>(Start), static_cast<int32_t>(End),
                       static_cast<int32_t>(RowLen)});
    Pos = Base + Start;
    Len = End - Start;
  } else {
    Len = Column.DataType->EffectiveLength(Column.Length);
    Pos = Base + F.RowFixedDataStart + Column.FixedOffset;
    if (Column.FixedOffset < 0 || Len < 0 || Pos + Len > RowEndPos)
      throw EJetError("Invalid fixed column \"%s\" at offset %d in a row of %d bytes",
                      {NulEscaped(Column.Name), Column.FixedOffset, static_cast<int32_t>(RowLen)});
  }
  Bytes = Buffer.ViewAt(Pos, Len);
  return true;
}

TJetByteBuffer& TJetTable::ReadRowBytes(TJetRowState& RowState, const TJetRowId& RowId) {
  CheckRowId(RowId);
  // The row a walk in storage order stands on, and any row of the page the
  // state's holder holds, are read there.
  const bool Held =
      (RowState.HeaderStatus == jsAT_HEADER && SameRowId(RowState.HeaderRowId, RowId)) ||
      (RowId.Page == RowState.CountedPage &&
       RowState.HeaderPage->Holds(*Database->PageChannel, RowId.Page));
  if (!Held)
    if (TJetByteBuffer* Cached = ReadCachedRowBytes(RowState, RowId)) return *Cached;
  TJetByteBuffer* Data = PositionAtRowBytes(RowState, RowId);
  CheckRowStatus(RowState);
  if (!Data) throw EJetError("Given RowId is invalid: {%d:%d}", {RowId.Page, RowId.Row});
  return *Data;
}

std::unique_ptr<TJetRow> TJetTable::GetRow(TJetRowState& RowState, const TJetRowId& RowId,
                                           const TJetColumnSet* ColumnNames) {
  TJetByteBuffer* Data = &ReadRowBytes(RowState, RowId);
  auto Row = std::make_unique<TJetRow>(RowId);
  bool All = !ColumnNames || ColumnNames->GetCount() == 0;
  for (TJetColumn* Col : DisplayColumns->Items) {
    if (!All && !ColumnNames->Contains(Col->Name)) continue;
    auto V = std::make_unique<TJetValue>();
    if (ReadColumnValueInto(*Data, *Col, RowState, *V))
      Row->AddValue(Col->Name, std::move(V));
    else
      Row->AddName(Col->Name);
  }
  return Row;
}

std::unique_ptr<TJetValue> TJetTable::GetColumnValue(TJetRowState& RowState,
                                                     const TJetRowId& RowId, TJetColumn& Column) {
  if (Column.Table != this) throw EJetError("Column with name \"%s\" does not exist in this table", {NulEscaped(Column.Name, '"')});
  CheckRowId(RowId);
  TJetByteBuffer* Data = PositionAtRowBytes(RowState, RowId);
  CheckRowStatus(RowState);
  if (!Data) throw EJetError("Given RowId is invalid: {%d:%d}", {RowId.Page, RowId.Row});
  std::unique_ptr<TJetValue> V = ReadColumnValue(*Data, Column, RowState);
  if (!V) V = std::make_unique<TJetValue>();
  return V;
}

bool TJetTable::TestCondition(TJetColumnMatcher Matcher, const std::string& ColumnName,
                              const TJetValue& SearchValue, const TJetValue& RowValue) {
  TJetColumn* Col = GetColumn(ColumnName);
  switch (SearchValue.Operator) {
    case ntIsNull: return RowValue.IsNull();
    case ntIsNotNull: return !RowValue.IsNull();
    default: break;
  }
  // A comparison with null holds for no row (also "= NULL" for a null row).
  if (SearchValue.IsNull()) return false;
  int32_t R = TJetValue::CompareInColumn(RowValue, SearchValue, *Col, Matcher);
  switch (SearchValue.Operator) {
    case ntEqual: return R == 0;
    case ntMore: return R == 1;
    case ntLess: return R == -1;
    case ntMoreEqual: return R >= 0;
    case ntLessEqual: return R == 0 || R == -1;
    case ntNoEqual: return R != 0;
    default: return false;
  }
}

}  // namespace ax
