// Long values (Long Text and OLE Object): the definition in the row, and the
// value bytes inline, in one LVAL row or in a chain of LVAL rows.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.Column.h"

namespace ax {

namespace {

constexpr uint32_t LvInline = 0x80;
constexpr uint32_t LvSingle = 0x40;
constexpr uint32_t LvChain = 0x00;
constexpr uint32_t LvLengthMask = 0x3FFFFFFF;

}  // namespace

TBytes TJetColumn::ReadLongValue(const TBytes& Def, bool LittleEndian) {
  const int32_t DefSize = Format ? Format->LongValueDefSize : 12;
  if (Def.size() < 4)
    throw EJetError("Expected %d bytes in long value definition, but found %d",
                    {DefSize, int32_t(Def.size())});
  uint32_t W = static_cast<uint32_t>(ReadUnsignedAt(Def, 0, 4, LittleEndian));
  uint32_t L = W & LvLengthMask;
  uint32_t Kind = (W >> 30) << 6;
  if (Kind == LvInline) {
    if (Def.size() <= size_t(DefSize)) return TBytes();
    size_t N = std::min<size_t>(L, Def.size() - size_t(DefSize));
    return TBytes(Def.begin() + DefSize, Def.begin() + DefSize + static_cast<ptrdiff_t>(N));
  }
  if (Kind != LvSingle && Kind != LvChain)
    throw EJetError("Unrecognized long value type %d", {int32_t(Kind)});
  if (Def.size() != size_t(DefSize))
    throw EJetError("Expected %d bytes in long value definition, but found %d",
                    {DefSize, int32_t(Def.size())});
  if (DataType && L > uint32_t(DataType->MaxSize))
    throw EJetError("Value too big for column, max %d, got %d", {DataType->MaxSize, int32_t(L)});
  if (L == 0) return TBytes();
  if (!Database || !Database->PageChannel || !Format)
    throw EJetError("Column \"%s\" cannot read long values", {Name});

  TJetPageChannel& Channel = *Database->PageChannel;
  if (!LvBuffer_) LvBuffer_ = Channel.NewPageBuffer();
  TJetByteBuffer& Page = *LvBuffer_;

  int32_t Row = Def[4];
  int32_t PageNo = static_cast<int32_t>(ReadUnsignedAt(Def, 5, 3, LittleEndian));
  TBytes Result;

  if (Kind == LvSingle) {
    Channel.ReadPage(Page, PageNo);
    int32_t Start = 0, End = 0;
    GetDataPageRowBounds(Page, *Format, Row, Start, End);
    size_t N = std::min<size_t>(L, size_t(End - Start));
    Result.resize(N);
    if (N) std::memcpy(Result.data(), Page.Data() + Start, N);
    return Result;
  }

  // A chain: each row starts with the row number and page of the next one.
  // Every row must add bytes and no row may come twice; a chain that ends
  // before the value is complete is corrupt.
  Result.reserve(std::min<size_t>(L, size_t(1) << 20));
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
    Result.insert(Result.end(), Page.Data() + Start + 4, Page.Data() + Start + 4 + N);
    Remaining -= N;
    Row = NextRow;
    PageNo = NextPage;
  }
  return Result;
}

std::unique_ptr<TJetValue> TJetColumn::ReadMemoValue(const TBytes& Definition, bool LittleEndian) {
  TBytes B = ReadLongValue(Definition, LittleEndian);
  if (IsCalculated && !B.empty()) B = UnwrapCalculated(B);
  if (B.empty()) return std::make_unique<TJetValue>(jdtMemo, Variant(std::string()));
  return std::make_unique<TJetValue>(jdtMemo, Variant(DecodeText(B)));
}

std::unique_ptr<TJetValue> TJetColumn::ReadOleValue(const TBytes& Definition, bool LittleEndian) {
  TBytes B = ReadLongValue(Definition, LittleEndian);
  return std::make_unique<TJetValue>(jdtOle, VarArrayFromBytes(B));
}

}  // namespace ax
