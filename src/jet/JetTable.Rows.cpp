// Page holders, null masks, rows and row states.
#include "jet/JetTable.Rows.h"

#include <algorithm>
#include <cstring>

#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

namespace ax {

// ---------------------------------------------------------------------------
// TJetPageHolder

TJetPageHolder::TJetPageHolder(TJetTable* ATable) : Table(ATable) {
  ModCount = Table ? Table->GetModCount() : 0;
}

TJetByteBuffer& TJetPageHolder::GetBuffer(TJetPageChannel& Channel) {
  if (!Buffer || Buffer->GetBufferSize() < Channel.Format->PageSize) Buffer = Channel.NewPageBuffer();
  return *Buffer;
}

TJetByteBuffer& TJetPageHolder::ReadPage(TJetPageChannel& Channel, int32_t Page, bool Rewind) {
  const bool Must = !Holds(Channel, Page);
  TJetByteBuffer& B = GetBuffer(Channel);
  if (Must) {
    PageNumber = Page;
    Generation = Channel.Generation;
    if (Table) ModCount = Table->GetModCount();
    try {
      Channel.ReadPage(B, Page);
    } catch (...) {
      // the buffer holds no valid image now: the next request reads again
      PageNumber = -1;
      throw;
    }
    ChannelWrites = Channel.WriteCount;
  } else if (Rewind) {
    B.Rewind();
  }
  return B;
}

TJetByteBuffer& TJetPageHolder::NewPage(TJetPageChannel& Channel) {
  int32_t Page = Channel.AllocatePage();
  Invalidate();
  return ReadPage(Channel, Page, true);
}

// ---------------------------------------------------------------------------
// TJetNullMask

TJetNullMask::TJetNullMask(int32_t AColumnCount)
    : ColumnCount(AColumnCount < 0 ? 0 : AColumnCount),
      ByteCount((ColumnCount + 7) / 8),
      Bytes(static_cast<size_t>(ByteCount), 0) {}

void TJetNullMask::Clear(int32_t AColumnCount) {
  ColumnCount = AColumnCount < 0 ? 0 : AColumnCount;
  ByteCount = (ColumnCount + 7) / 8;
  // A row's mask is a few bytes, most often as many as the row before's.
  Bytes.resize(static_cast<size_t>(ByteCount));
  for (uint8_t& B : Bytes) B = 0;
}

int32_t TJetNullMask::ColumnNumberOf(const TJetColumn& Column) noexcept {
  return Column.ColumnNumber;
}

void TJetNullMask::Read(TJetByteBuffer& Buffer) {
  int64_t Avail = Buffer.GetBufferSize() - Buffer.GetPosition();
  int64_t N = Avail < ByteCount ? (Avail < 0 ? 0 : Avail) : ByteCount;
  for (int64_t I = 0; I < N; ++I) Bytes[static_cast<size_t>(I)] = Buffer.GetByte();
}

void TJetNullMask::Assign(int32_t AColumnCount, const uint8_t* P, int64_t Count) {
  ColumnCount = AColumnCount < 0 ? 0 : AColumnCount;
  ByteCount = (ColumnCount + 7) / 8;
  const size_t Size = static_cast<size_t>(ByteCount);
  // The mask of the row read before most often has the same size.
  if (Bytes.size() != Size) Bytes.resize(Size);
  const size_t N = Count <= 0 ? 0 : std::min(static_cast<size_t>(Count), Size);
  uint8_t* Out = Bytes.data();
  // A mask is a few bytes (one for up to eight columns): copied one by
  // one, without a library call.
  if (N == Size && Size == 1) {
    Out[0] = P[0];
    return;
  }
  for (size_t I = 0; I < N; ++I) Out[I] = P[I];
  for (size_t I = N; I < Size; ++I) Out[I] = 0;
}

void TJetNullMask::Write(TJetByteBuffer& Buffer) const {
  if (!Bytes.empty()) Buffer.PutBytes(Bytes);
}

void TJetNullMask::SetNotNullNumber(int32_t N) {
  if (N < 0 || N >= ColumnCount)
    throw EJetError("Column number %d outside the null mask of %d columns", {N, ColumnCount});
  Bytes[static_cast<size_t>(N / 8)] |= static_cast<uint8_t>(1u << (N % 8));
}

// ---------------------------------------------------------------------------
// TJetRowState

TJetRowState::TJetRowState(TJetTable* ATable)
    : Table(ATable),
      HeaderPage(std::make_unique<TJetPageHolder>(ATable)),
      OverflowPage(std::make_unique<TJetPageHolder>(ATable)) {}

TJetRowState::~TJetRowState() = default;

void TJetRowState::Reset() {
  FinalRowId = TJetRowId();
  FinalBuffer = nullptr;
  RowsOnPage = 0;
  HeaderStatus = jsINIT;
  RowStatus = jrINIT;
  HasNullMask = false;
  VarOffsets.clear();
}

TJetByteBuffer* TJetRowState::SetHeaderRowId(const TJetRowId& RowId) {
  if (HeaderStatus == jsAT_HEADER && SameRowId(RowId, HeaderRowId) &&
      RowId.IdType == HeaderRowId.IdType && IsValid())
    return ReloadHeaderPage();
  Reset();
  HeaderRowId = RowId;
  FinalRowId = RowId;
  TJetPageChannel& Channel = *Table->Database->PageChannel;
  // Another row of the page counted last: a change to the table since
  // makes the holder read the page again, and then it is counted again.
  if (RowId.Page >= 0 && RowId.Page == CountedPage && HeaderPage->Holds(Channel, RowId.Page)) {
    FinalBuffer = HeaderPage->Buffer.get();
    RowsOnPage = CountedRows;
  } else {
    CountedPage = -1;
    TJetUsageMap* Owned = Table->GetOwnedPages();
    if (RowId.Page < 0 || !Owned || !Owned->ContainsPage(RowId.Page)) {
      RowStatus = jrINVALID_PAGE;
      return nullptr;
    }
    FinalBuffer = &HeaderPage->ReadPage(Channel, RowId.Page, false);
    RowsOnPage = Table->GetPageRowCount(*FinalBuffer);
    CountedPage = RowId.Page;
    CountedRows = RowsOnPage;
  }
  TJetByteBuffer& B = *FinalBuffer;
  if (RowId.Row >= 0 && RowId.Row < RowsOnPage) {
    RowStatus = jrVALID;
    return &B;
  }
  RowStatus = jrINVALID_ROW;
  return nullptr;
}

TJetByteBuffer* TJetRowState::SetOverflowRowId(const TJetRowId& RowId) {
  if (RowStatus != jrOVERFLOW) throw EJetError("Row is not an overflow row");
  FinalRowId = RowId;
  FinalBuffer = &OverflowPage->ReadPage(*Table->Database->PageChannel, RowId.Page, true);
  return FinalBuffer;
}

TJetByteBuffer* TJetRowState::ReloadHeaderPage() {
  FinalBuffer = &HeaderPage->Reload(*Table->Database->PageChannel);
  return FinalBuffer;
}

TJetByteBuffer* TJetRowState::GetFinalBuffer() {
  return FinalBuffer ? FinalBuffer : ReloadHeaderPage();
}

TJetNullMask* TJetRowState::ReadNullMask(TJetByteBuffer& Buffer) {
  if (!NullMask) NullMask = std::make_unique<TJetNullMask>(0);
  Table->ReadNullMaskInto(Buffer, *NullMask);
  HasNullMask = true;
  return NullMask.get();
}

}  // namespace ax
