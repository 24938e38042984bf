// Long values (Long Text and OLE Object): the definition in the row, and the
// value bytes inline, in one LVAL row or in a chain of LVAL rows.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"
#include "memdata/MemData.h"

namespace ax {

namespace {

constexpr uint32_t LvInline = 0x80;
constexpr uint32_t LvSingle = 0x40;
constexpr uint32_t LvChain = 0x00;
constexpr uint32_t LvLengthMask = 0x3FFFFFFF;

}  // namespace

TBytes TJetColumn::ReadLongValue(const TBytes& Def, bool LittleEndian) {
  TBytes Result;
  ReadLongValueInto(Def, LittleEndian, Result);
  return Result;
}

void TJetColumn::ReadLongValueInto(TByteView Def, bool LittleEndian, TBytes& Result) {
  TByteView Inline;
  if (InlineLongValue(Def, LittleEndian, Inline)) {
    Result.assign(Inline.begin(), Inline.end());
    return;
  }
  Result.clear();
  WalkLongValue(Def, LittleEndian, [&](const TJetRowId&, const uint8_t* Data, uint32_t N) {
    Result.insert(Result.end(), Data, Data + N);
  });
}

bool TJetColumn::InlineLongValue(TByteView Def, bool LittleEndian, TByteView& Bytes) const {
  // A definition too short to say its kind is reported by WalkLongValue.
  if (Def.size() < 4) return false;
  const uint32_t W = static_cast<uint32_t>(ReadUnsignedAt(Def, 0, 4, LittleEndian));
  if (((W >> 30) << 6) != LvInline) return false;
  // The bytes follow the definition in the row; a length beyond the row
  // keeps what the row holds.
  const size_t DefSize = size_t(Format ? Format->LongValueDefSize : 12);
  Bytes = Def.size() <= DefSize
              ? TByteView()
              : Def.subspan(DefSize, std::min<size_t>(W & LvLengthMask, Def.size() - DefSize));
  return true;
}

uint32_t TJetColumn::WalkLongValue(TByteView Def, bool LittleEndian, const TLongValueRowVisit& OnRow,
                                   bool* Inline) {
  const int32_t DefSize = Format ? Format->LongValueDefSize : 12;
  if (Def.size() < 4)
    throw EJetError("Expected %d bytes in long value definition, but found %d",
                    {DefSize, int32_t(Def.size())});
  uint32_t W = static_cast<uint32_t>(ReadUnsignedAt(Def, 0, 4, LittleEndian));
  uint32_t L = W & LvLengthMask;
  uint32_t Kind = (W >> 30) << 6;
  if (Inline) *Inline = Kind == LvInline;
  if (Kind == LvInline) return L;
  if (Kind != LvSingle && Kind != LvChain)
    throw EJetError("Unrecognized long value type %d", {int32_t(Kind)});
  if (Def.size() != size_t(DefSize))
    throw EJetError("Expected %d bytes in long value definition, but found %d",
                    {DefSize, int32_t(Def.size())});
  if (DataType && L > uint32_t(DataType->MaxSize))
    throw EJetError("Value too big for column, max %d, got %d", {DataType->MaxSize, int32_t(L)});
  if (L == 0) return 0;
  if (!Database || !Database->PageChannel || !Format)
    throw EJetError("Column \"%s\" cannot read long values", {NulEscaped(Name, '"')});

  TJetPageChannel& Channel = *Database->PageChannel;
  if (!LvBuffer_) LvBuffer_ = Channel.NewPageBuffer();
  TJetByteBuffer& Page = *LvBuffer_;

  int32_t Row = Def[4];
  int32_t PageNo = static_cast<int32_t>(ReadUnsignedAt(Def, 5, 3, LittleEndian));

  if (Kind == LvSingle) {
    Channel.ReadPage(Page, PageNo);
    int32_t Start = 0, End = 0;
    GetDataPageRowBounds(Page, *Format, Row, Start, End);
    const uint32_t N = std::min<uint32_t>(L, uint32_t(End - Start));
    OnRow(MakeRowId(PageNo, Row), Page.Data() + Start, N);
    return L;
  }

  // A chain: each row starts with the row number and page of the next one.
  // Every row must add bytes and no row may come twice; a chain that ends
  // before the value is complete is corrupt.
  std::set<std::pair<int32_t, int32_t>> Visited;
  uint32_t Remaining = L;
  while (Remaining > 0) {
    if (PageNo == 0 && Row == 0 && !Visited.empty())
      throw EJetError("Long value chain ends %d bytes early", {int32_t(Remaining)});
    if (!Visited.insert({PageNo, Row}).second)
      throw EJetError("Long value chain loops at page %d, row %d", {PageNo, Row});
    Channel.ReadPage(Page, PageNo);
    int32_t Start = 0, End = 0;
    GetDataPageRowBounds(Page, *Format, Row, Start, End);
    if (End - Start <= 4)
      throw EJetError("Invalid long value row at page %d, row %d", {PageNo, Row});
    int32_t NextRow = Page.Data()[Start];
    int32_t NextPage = Page.GetInt3At(Start + 1, joLITTLE_ENDIAN);
    uint32_t N = std::min<uint32_t>(Remaining, uint32_t(End - Start - 4));
    OnRow(MakeRowId(PageNo, Row), Page.Data() + Start + 4, N);
    Remaining -= N;
    Row = NextRow;
    PageNo = NextPage;
  }
  return L;
}

bool TJetColumn::IsLongValueOutOfRow(const TBytes& Def, bool LittleEndian) const {
  const int32_t DefSize = Format ? Format->LongValueDefSize : 12;
  if (Def.size() != size_t(DefSize)) return false;
  const uint32_t W = static_cast<uint32_t>(ReadUnsignedAt(Def, 0, 4, LittleEndian));
  const uint32_t Kind = (W >> 30) << 6;
  return (Kind == LvSingle || Kind == LvChain) && (W & LvLengthMask) != 0;
}

bool TJetColumn::IsLongValuePage(const TJetByteBuffer& Page) {
  static const uint8_t Tag[4] = {'L', 'V', 'A', 'L'};
  return Page.GetBufferSize() >= 8 && Page.Data()[0] == 0x01 && std::memcmp(Page.Data() + 4, Tag, 4) == 0;
}

bool TJetColumn::LongValueRowsToFree(const TBytes& Def, bool LittleEndian,
                                     std::vector<TJetRowId>& Rows) {
  Rows.clear();
  if (!IsLongValueOutOfRow(Def, LittleEndian)) return false;
  // The rows are gathered first and given out only when the whole chain
  // reads and every row lies on a long-value page: in a damaged file a
  // definition may point anywhere, and flagging another table's row as
  // deleted would lose it. Such a value is left as it is.
  bool OnLongValuePages = true;
  try {
    WalkLongValue(Def, LittleEndian, [&](const TJetRowId& Id, const uint8_t*, uint32_t) {
      OnLongValuePages = OnLongValuePages && IsLongValuePage(*LvBuffer_);
      Rows.push_back(Id);
    });
  } catch (const EJetError&) {
    OnLongValuePages = false;
  }
  if (!OnLongValuePages) Rows.clear();
  return !Rows.empty();
}

void TJetColumn::FreeLongValue(const TBytes& Def, bool LittleEndian) {
  std::vector<TJetRowId> Rows;
  if (!Table || !LongValueRowsToFree(Def, LittleEndian, Rows)) return;
  for (const TJetRowId& Id : Rows) Table->MarkRowSlotDeleted(Id);
}

std::unique_ptr<TJetValue> TJetColumn::ReadMemoValue(const TBytes& Definition, bool LittleEndian) {
  std::string Text;
  ReadMemoText(Definition, LittleEndian, Text);
  return std::make_unique<TJetValue>(jdtMemo, Variant(std::move(Text)));
}

void TJetColumn::ReadMemoText(TByteView Definition, bool LittleEndian, AnsiString& Text) {
  // A short memo stored in the row is decoded where it lies.
  TByteView Inline;
  if (!IsCalculated && InlineLongValue(Definition, LittleEndian, Inline))
    return DecodeTextInto(Inline, Text);
  ReadLongValueInto(Definition, LittleEndian, MemoBytes_);
  if (IsCalculated && !MemoBytes_.empty()) MemoBytes_ = UnwrapCalculated(MemoBytes_);
  DecodeTextInto(MemoBytes_, Text);
  // A long memo's bytes are not kept beyond the row.
  if (MemoBytes_.capacity() > 4096) TBytes().swap(MemoBytes_);
}

// ---------------------------------------------------------------------------
// Writing

TBytes TJetColumn::ValueToBytes(const TJetValue& V) {
  const Variant& X = V.Value;
  if (X.VarType() == varSharedObject) {
    TSharedObject* O = TSharedObject::FromVariant(X);
    if (O && O->Is<TBlob>()) return static_cast<TBlob*>(O)->GetAsBytes();
    throw EVariantTypeCastError("Invalid variant type cast");
  }
  if (X.IsArray()) {
    TBytes R;
    int32_t Lo = VarArrayLowBound(X, 1), Hi = VarArrayHighBound(X, 1);
    for (int32_t I = Lo; I <= Hi; ++I) R.push_back(static_cast<uint8_t>(X.GetElement(I).AsInteger()));
    return R;
  }
  if (X.VarType() == varString) return TBytes(X.VString().begin(), X.VString().end());
  throw EVariantTypeCastError("Invalid variant type cast");
}

TJetByteBuffer& TJetColumn::NewLongValuePage(TJetPageHolder& Holder) {
  const TJetFormat& F = Fmt();
  TJetPageChannel& Channel = *Database->PageChannel;
  TJetByteBuffer& B = Holder.NewPage(Channel);
  B.ZeroFill(0, F.PageSize);
  B.PutByteAt(0, 0x01);
  B.PutByteAt(1, 0x01);
  B.PutShortAt(F.OffsetFreeSpace, F.DataPageInitialFreeSpace);
  static const uint8_t Tag[4] = {'L', 'V', 'A', 'L'};
  for (int32_t I = 0; I < 4; ++I) B.PutByteAt(4 + I, Tag[I]);
  Channel.WritePage(B, Holder.PageNumber);
  // A column without usage maps (Jet3 tables have none) keeps its pages in
  // no map: the page was taken out of the free-page map when allocated, and
  // rows find it through their long-value definitions.
  if (LvOwnedPages && LvOwnedPages->Database) LvOwnedPages->AddPage(Holder.PageNumber);
  return B;
}

TJetByteBuffer& TJetColumn::SelectLongValuePage(TJetPageHolder& Holder, int32_t Size) {
  TJetPageChannel& Channel = *Database->PageChannel;
  const bool HasMaps = LvOwnedPages && LvOwnedPages->Database && LvFreeSpacePages &&
                       LvFreeSpacePages->Database;
  const int32_t RowSize = std::min(Size, Fmt().MaxLongValueRowSize);
  if (Holder.PageNumber >= 0) {
    // Always the current image: other writes may have changed the page,
    // or freed it and taken it for another use.
    const int32_t Page = Holder.PageNumber;
    Holder.Invalidate();
    TJetByteBuffer& B = Holder.ReadPage(Channel, Page, true);
    if (IsLongValuePage(B)) {
      Table->CheckPageForWrite(B, Page, false);
      if (Table->PageHasRoom(RowSize, B)) return B;
    }
    if (HasMaps) LvFreeSpacePages->RemovePage(Page, true);
    Holder.Invalidate();
  }
  // The pages of the column's free-space map, last first, until one has
  // room; a page without room leaves the map.
  while (HasMaps) {
    TJetByteBuffer* B = Table->FindPageWithSpace(LvOwnedPages.get(), LvFreeSpacePages.get(), Holder);
    if (!B) break;
    if (IsLongValuePage(*B)) {
      // (Long-value pages name no table definition as their owner.)
      Table->CheckPageForWrite(*B, Holder.PageNumber, false);
      if (Table->PageHasRoom(RowSize, *B)) return *B;
    }
    const int32_t Tried = Holder.PageNumber;
    LvFreeSpacePages->RemovePage(Tried, true);
    Holder.Invalidate();
    if (LvFreeSpacePages->ContainsPage(Tried)) break;  // a map that keeps it: no endless walk
  }
  return NewLongValuePage(Holder);
}

TBytes TJetColumn::WriteLongValue(const TBytes& Bytes, int32_t RoomLeft, bool LittleEndian) {
  const TJetFormat& F = Fmt();
  const int64_t L = static_cast<int64_t>(Bytes.size());
  const int32_t MaxSize = DataType ? DataType->MaxSize : 1073741823;
  if (L > MaxSize) throw EJetError("Value too big for column, max %d, got %d", {MaxSize, L});
  const TJetByteOrder Order = LittleEndian ? joLITTLE_ENDIAN : joBIG_ENDIAN;
  const int32_t DefSize = F.LongValueDefSize;
  uint32_t Kind;
  if (RoomLeft >= L + DefSize && L <= F.MaxInlineLongValueSize)
    Kind = LvInline;
  else if (L <= F.MaxLongValueRowSize)
    Kind = LvSingle;
  else
    Kind = LvChain;
  TBytes Def(static_cast<size_t>(DefSize) + (Kind == LvInline ? static_cast<size_t>(L) : 0), 0);
  PackUnsigned(Def.data(), (Kind << 24) | static_cast<uint32_t>(L), 4, Order);
  if (Kind == LvInline) {
    if (L) std::memcpy(Def.data() + DefSize, Bytes.data(), static_cast<size_t>(L));
    return Def;
  }
  if (!Table || !Database || !Database->PageChannel)
    throw EJetError("Column \"%s\" cannot write long values", {NulEscaped(Name, '"')});
  Table->BeforeLongValueRows();
  TJetPageChannel& Channel = *Database->PageChannel;
  int32_t FirstRow = 0, FirstPage = 0;
  if (Kind == LvSingle) {
    TJetByteBuffer& B = SelectLongValuePage(*LvPage, static_cast<int32_t>(L));
    FirstRow = Table->AddRowToPage(B, static_cast<int32_t>(L), 0);
    FirstPage = LvPage->PageNumber;
    if (L) std::memcpy(B.Data() + B.GetPosition(), Bytes.data(), static_cast<size_t>(L));
    Channel.WritePage(B, FirstPage);
  } else {
    // A chain: each row is added before the slot of the next one is chosen,
    // so that two rows of the chain never get the same slot even when they
    // share a page.
    const int32_t Chunk = F.MaxLongValueRowSize - 4;
    int64_t Remaining = L, Offset = 0;
    TJetByteBuffer* Cur = &SelectLongValuePage(*LvPage, static_cast<int32_t>(std::min<int64_t>(L, F.MaxLongValueRowSize)));
    int32_t CurPage = LvPage->PageNumber;
    bool First = true;
    int32_t ExpectedRow = -1;
    while (Remaining > 0) {
      const int32_t N = static_cast<int32_t>(std::min<int64_t>(Remaining, Chunk));
      const int32_t Row = Table->AddRowToPage(*Cur, N + 4, 0);
      // The row before points here already.
      if (ExpectedRow >= 0 && Row != ExpectedRow)
        throw EJetError("Long value row {%d:%d} was stored as row %d", {CurPage, ExpectedRow, Row});
      const int64_t Start = Cur->GetPosition();
      std::memset(Cur->Data() + Start, 0, 4);
      std::memcpy(Cur->Data() + Start + 4, Bytes.data() + Offset, static_cast<size_t>(N));
      Channel.WritePage(*Cur, CurPage);
      if (First) {
        FirstRow = Row;
        FirstPage = CurPage;
        First = false;
      }
      Remaining -= N;
      Offset += N;
      if (Remaining == 0) break;
      const int32_t Need = static_cast<int32_t>(std::min<int64_t>(Remaining + 4, F.MaxLongValueRowSize));
      int32_t NextPage, NextRow;
      if (Table->PageHasRoom(Need, *Cur)) {
        NextPage = CurPage;
        NextRow = Table->NextRowNumber(*Cur, Need);
      } else {
        if (LvFreeSpacePages && LvFreeSpacePages->Database)
          LvFreeSpacePages->RemovePage(CurPage, true);
        LvNextPage->Invalidate();
        TJetByteBuffer& Next = SelectLongValuePage(*LvNextPage, Need);
        NextPage = LvNextPage->PageNumber;
        NextRow = Table->NextRowNumber(Next, Need);
      }
      ExpectedRow = NextRow;
      Cur->PutByteAt(Start, static_cast<uint8_t>(NextRow));
      Cur->SetPos(Start + 1);
      Cur->PutInt3(NextPage, Order);
      Channel.WritePage(*Cur, CurPage);
      if (NextPage != CurPage) {
        LvPage->Invalidate();
        Cur = &LvPage->ReadPage(Channel, NextPage, true);
        CurPage = NextPage;
      }
    }
  }
  Def[4] = static_cast<uint8_t>(FirstRow);
  PackUnsigned(Def.data() + 5, static_cast<uint32_t>(FirstPage), 3, Order);
  return Def;
}

TBytes TJetColumn::WriteMemoValue(const TJetValue& Value, int32_t RoomLeft, bool LittleEndian) {
  const int32_t MaxUnits = DataType ? DataType->LengthInUnits(DataType->MaxSize, Format) : 0;
  TBytes B = EncodeText(Value, 0, MaxUnits, false);
  if (IsCalculated) B = WrapCalculated(B);
  return WriteLongValue(B, RoomLeft, LittleEndian);
}

TBytes TJetColumn::WriteOleValue(const TJetValue& Value, int32_t RoomLeft, bool LittleEndian) {
  const Variant& X = Value.Value;
  // A text is no OLE Object, not even an 8-bit one.
  if (!(X.VarType() == varSharedObject || X.IsArray()))
    throw EVariantTypeCastError("Invalid variant type cast");
  return WriteLongValue(ValueToBytes(Value), RoomLeft, LittleEndian);
}

std::unique_ptr<TJetValue> TJetColumn::ReadOleValue(const TBytes& Definition, bool LittleEndian) {
  TBytes B = ReadLongValue(Definition, LittleEndian);
  return std::make_unique<TJetValue>(jdtOle, VarArrayFromBytes(B));
}

}  // namespace ax
