// Table definitions: joining the TDEF pages, the table header, the columns
// with their names, the index blocks and the column usage maps.
#include "jet/JetTable.h"

#include <atomic>
#include <set>

#include "core/CREncoding.h"
#include "core/CRFunctions.h"
#include "jet/JetCursor.h"
#include "jet/JetPageLayout.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// Construction

TJetTable::~TJetTable() { FreeDefinition(); }

std::unique_ptr<TJetTable> TJetTable::Create(TJetDatabase* ADatabase,
                                             std::unique_ptr<TJetByteBuffer>& Buffer,
                                             int32_t ADefinitionPage, const std::string& AName,
                                             int64_t ACatalogFlags) {
  auto T = std::make_unique<TJetTable>();
  T->Init(ADatabase, AName, ADefinitionPage, ACatalogFlags);
  T->ReadDefinition(Buffer);
  return T;
}

void TJetTable::Init(TJetDatabase* ADatabase, const std::string& AName, int32_t ADefinitionPage,
                     int64_t ACatalogFlags) {
  Database = ADatabase;
  Name = AName;
  DefinitionPage = ADefinitionPage;
  CatalogFlags = ACatalogFlags;
  ModCount = 0;
}

void TJetTable::Reload(std::unique_ptr<TJetByteBuffer>& Buffer) {
  // The counts come from the page again: none are due.
  DefinitionCountsDue_ = false;
  FreeDefinition();
  ReadDefinition(Buffer);
}

void TJetTable::FreeDefinition() {
  // Indexes refer to index data and columns; lists that do not own their
  // columns go first; Columns owns them. The relationship joiners hold
  // indexes of this table and of others: they are made again when needed.
  ForeignKeyEnforcer.reset();
  WriteState_.reset();
  Indexes.clear();
  IndexDatas.clear();
  TrackedAutoNumberColumns.reset();
  LastAutoNumbers.clear();
  CalculatedColumns.reset();
  AutoNumberColumns.reset();
  VarColumns.reset();
  DisplayColumns.reset();
  Columns.reset();
  PropertyMaps.reset();
  FreeSpacePages.reset();
  OwnedPages.reset();
}

std::unique_ptr<TJetRowState> TJetTable::CreateRowState() {
  return std::make_unique<TJetRowState>(this);
}

int32_t TJetTable::GetColumnCount() {
  TJetColumns* C = GetDisplayColumns();
  return C ? C->GetCount() : 0;
}

TJetColumn* TJetTable::GetColumn(const std::string& AName) {
  TJetColumns* C = GetColumns();
  if (C) {
    for (TJetColumn* Col : C->Items)
      if (SameText(Col->Name, AName)) return Col;
  }
  throw EJetError("Column with name \"%s\" does not exist in this table", {NulEscaped(AName, '"')});
}

Variant TJetTable::GetLastAutoNumber(const std::string& ColumnName) const {
  if (TrackedAutoNumberColumns) {
    for (int32_t I = 0; I < TrackedAutoNumberColumns->GetCount(); ++I)
      if (SameText(TrackedAutoNumberColumns->GetItem(I)->Name, ColumnName) &&
          static_cast<size_t>(I) < LastAutoNumbers.size())
        return LastAutoNumbers[static_cast<size_t>(I)];
  }
  return Variant::Null();
}

std::string TJetTable::ReadName(TJetByteBuffer& Buffer, bool* Whole) {
  const TJetFormat& F = *Database->Format;
  int32_t Len = F.NameLengthSize == 1 ? Buffer.GetByte()
                                      : static_cast<uint16_t>(Buffer.GetShort());
  int64_t Pos = Buffer.GetPosition();
  Buffer.CheckRange(Pos, Len);
  TBytes Bytes = Buffer.GetBytes(Len);
  // A UTF-16 name holding half a surrogate pair reads without the unit, and
  // one of an odd number of bytes without its last byte: the text read is
  // not the name stored.
  if (Whole) {
    AnsiString Scratch;
    *Whole = !(F.TextEncoding && F.TextEncoding->Is<UnicodeEncoding>()) ||
             (Bytes.size() % 2 == 0 && AppendUtf16LEToUtf8(Scratch, Bytes.data(), Bytes.size() / 2));
  }
  return TJetColumn::DecodeWithEncoding(Bytes, 0, Len, F);
}

// ---------------------------------------------------------------------------
// Reading the definition

void TJetTable::JoinContinuationPages(std::unique_ptr<TJetByteBuffer>& Buffer) {
  const TJetFormat& F = *Database->Format;
  TJetPageChannel& Channel = *Database->PageChannel;
  // The image is the first page and what the continuation pages add, no
  // more: a reused page buffer may be larger and still hold the bytes of an
  // earlier, longer definition.
  if (Buffer->GetBufferSize() > F.PageSize) Buffer->SetSize(F.PageSize);
  Buffer->Restart();
  int32_t Next = Buffer->GetIntAt(F.OffsetNextTdefPage);
  if (Next == 0) {
    Buffer->Restart();
    return;
  }
  // A chain can visit each page of the file at most once.
  std::set<int32_t> Visited{DefinitionPage};
  auto Page = Channel.NewPageBuffer();
  while (Next != 0) {
    if (!Visited.insert(Next).second)
      throw EJetError("Table definition of \"%s\" refers to page %d twice", {Name, Next});
    Channel.ReadPage(*Page, Next);
    if (Page->GetByteAt(0) != kTdefPageType)
      throw EJetError("Looking for \"%s\" at page %d, but page type is %d",
                      {Name, Next, static_cast<int32_t>(Page->GetByteAt(0))});
    int32_t Following = Page->GetIntAt(F.OffsetNextTdefPage);
    // Appended in place: the buffer grows geometrically, so a long chain
    // costs time in proportion to its length.
    Buffer->SetPos(Buffer->GetBufferSize());
    Buffer->PutBufferAt(*Page, 8, F.PageSize - 8);
    Next = Following;
  }
  Buffer->Restart();
}

void TJetTable::ReadDefinition(std::unique_ptr<TJetByteBuffer>& Buffer) {
  // Tables are read on several threads (one connection each).
  static std::atomic<uint64_t> LastDefinitionId{0};
  DefinitionId_ = ++LastDefinitionId;
  const TJetFormat& F = *Database->Format;
  if (Buffer->GetBufferSize() < F.PageSize)
    throw EJetError("Table definition of \"%s\" is too short", {Name});
  DefinitionCheckedForWrite_ = false;
  // The counter is read again below; the indexes may hold other keys now.
  HighestUniqueAutoNumber_.reset();
  // The columns an in-place update sorted are those of the old definition,
  // and a caller's set of values may be laid out by them.
  InPlace_ = TInPlaceUpdate();
  UpdatedInPlace_ = false;
  JoinContinuationPages(Buffer);
  TJetByteBuffer& B = *Buffer;
  const int64_t ImageSize = B.GetBufferSize();

  // Header
  RowCount = B.GetIntAt(F.OffsetRowCount);
  AutoNumber = B.GetIntAt(F.OffsetNextAutoNumber);
  ComplexAutoNumber = F.OffsetNextComplexAutoNumber >= 0 ? B.GetIntAt(F.OffsetNextComplexAutoNumber) : 0;
  TableType = B.GetByteAt(F.OffsetTableType);
  MaxColumnCount = B.GetShortAt(F.OffsetMaxColumns);
  VarColumnCount = B.GetShortAt(F.OffsetVarColumnCount);
  int32_t ColumnCount = B.GetShortAt(F.OffsetColumnCount);
  LogicalIndexCount = B.GetIntAt(F.OffsetIndexSlotCount);
  RealIndexCount = B.GetIntAt(F.OffsetIndexCount);
  // Counts that cannot fit in the image are corrupt; checking them here
  // keeps the offset arithmetic below inside 64-bit range.
  if (ColumnCount < 0 || MaxColumnCount < 0 || VarColumnCount < 0 || RealIndexCount < 0 ||
      LogicalIndexCount < 0 || static_cast<int64_t>(RealIndexCount) * F.IndexEntrySize > ImageSize ||
      static_cast<int64_t>(LogicalIndexCount) > ImageSize)
    throw EJetError("Table definition of \"%s\" is corrupt", {Name});

  // Usage maps of the table's pages
  OwnedPages = std::make_unique<TJetUsageMap>(false);
  B.SetPos(F.OffsetOwnedPages);
  OwnedPages->ReadFromRowPointer(Database, B);
  FreeSpacePages = std::make_unique<TJetUsageMap>(false);
  B.SetPos(F.OffsetFreeSpacePages);
  FreeSpacePages->ReadFromRowPointer(Database, B);

  // Properties come before the columns: each column reads its own.
  PropertyMaps = std::make_unique<TJetPropertyMaps>(this);
  if (Name != ObjMSysObjects) Database->ReadTableProperties(*PropertyMaps, DefinitionPage);

  // Columns: descriptors, then their names.
  const int64_t DescStart = F.TdefHeaderSize + static_cast<int64_t>(RealIndexCount) * F.IndexEntrySize;
  const int64_t NamesStart = DescStart + static_cast<int64_t>(ColumnCount) * F.ColumnBlockSize;
  B.CheckRange(DescStart, NamesStart - DescStart);
  std::vector<std::string> Names;
  Names.reserve(static_cast<size_t>(ColumnCount));
  B.SetPos(NamesStart);
  bool NamesWhole = true;
  for (int32_t I = 0; I < ColumnCount; ++I) {
    bool Whole = true;
    Names.push_back(ReadName(B, &Whole));
    NamesWhole = NamesWhole && Whole;
  }
  const int64_t AfterNames = B.GetPosition();
  // A column's name is a text a statement can name: one that is empty or
  // holds a NUL (where the engine's declaration of the table would end) is
  // damage, not a column. So is one holding half a surrogate pair: no text
  // carries the unit, so the column could only be shown and named without
  // it, under a name it does not have (and two such names may read alike).
  if (!NamesWhole) throw EJetError("Table definition of \"%s\" is corrupt", {Name});
  for (const std::string& N : Names)
    if (N.empty() || N.find('\0') != std::string::npos)
      throw EJetError("Table definition of \"%s\" is corrupt", {Name});

  Columns = std::make_unique<TJetColumns>(true);
  DisplayColumns = std::make_unique<TJetColumns>(false);
  VarColumns = std::make_unique<TJetColumns>(false);
  AutoNumberColumns = std::make_unique<TJetColumns>(false);
  CalculatedColumns = std::make_unique<TJetColumns>(false);
  for (int32_t I = 0; I < ColumnCount; ++I) {
    auto Col = std::make_unique<TJetColumn>(this, &B, static_cast<int32_t>(DescStart + I * F.ColumnBlockSize),
                                            Names[static_cast<size_t>(I)], I, Database->Format.get());
    TJetColumn* C = Columns->AddOwned(std::move(Col));
    DisplayColumns->Add(C);
    if (C->IsVariableLength) VarColumns->Add(C);
  }
  Columns->Sort(csColumnNumber);
  VarColumns->Sort(csVarLenTableIndex);
  DisplayColumns->Sort(csDisplayIndex);
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    C->Index = I;
    if (C->IsAutoNumber) AutoNumberColumns->Add(C);
    if (C->IsCalculated) CalculatedColumns->Add(C);
  }
  // A column numbered past the null mask, or fixed columns that overlap or
  // run past the row, read what is not theirs (a catalog whose Flags read
  // its Id hides every user table): such a definition is damaged.
  if (!ColumnsFitTheRow()) throw EJetError("Table definition of \"%s\" is corrupt", {Name});

  // Index blocks: real index definitions, logical index entries and names.
  B.SetPos(AfterNames);
  ReadTableIndexes(this, B, IndexDatas, Indexes);

  ReadColumnUsageMaps(B);

  if (AutoNumberColumns->GetCount() > 0) {
    TrackedAutoNumberColumns = std::make_unique<TJetColumns>(false);
    for (TJetColumn* C : AutoNumberColumns->Items) TrackedAutoNumberColumns->Add(C);
    LastAutoNumbers.assign(static_cast<size_t>(AutoNumberColumns->GetCount()), Variant());
  }
}

void TJetTable::ReadColumnUsageMaps(TJetByteBuffer& B) {
  const int64_t Size = B.GetBufferSize();
  while (Size - B.GetPosition() >= 2) {
    const int64_t RecordStart = B.GetPosition();
    int32_t Number = B.GetShort();
    if (Number == -1) break;
    TJetColumn* Col = Columns->FindByNumber(Number);
    if (!Col) throw EJetError("Invalid column number for the column usage map: %d", {Number});
    const int64_t Resume = RecordStart + 2 + 8;
    try {
      auto Owned = std::make_unique<TJetUsageMap>(false);
      Owned->ReadFromRowPointer(Database, B);
      auto Free = std::make_unique<TJetUsageMap>(false);
      B.SetPos(RecordStart + 6);
      Free->ReadFromRowPointer(Database, B);
      Col->LvOwnedPages = std::move(Owned);
      Col->LvFreeSpacePages = std::move(Free);
    } catch (const EJetError&) {
      // Unreadable maps leave the column without them.
    }
    if (Resume > Size) break;
    B.SetPos(Resume);
  }
}

// ---------------------------------------------------------------------------
// Tables without data access

std::unique_ptr<TJetTable> TJetTableDefinition::Create(TJetDatabase* ADatabase,
                                                       std::unique_ptr<TJetByteBuffer>& Buffer,
                                                       int32_t ADefinitionPage,
                                                       const std::string& AName,
                                                       int64_t ACatalogFlags) {
  auto T = std::make_unique<TJetTableDefinition>();
  T->Init(ADatabase, AName, ADefinitionPage, ACatalogFlags);
  T->ReadDefinition(Buffer);
  return T;
}

std::unique_ptr<TJetRowState> TJetTableDefinition::CreateRowState() {
  throw EJetError("TableDefinition has no data access");
}

TJetRowId TJetTableDefinition::AddRow(TJetColumnSet&) {
  throw EJetError("TableDefinition has no data access");
}

void TJetTableDefinition::UpdateRow(const TJetRowId&, TJetColumnSet&) {
  throw EJetError("TableDefinition has no data access");
}

void TJetTableDefinition::DeleteRow(const TJetRowId&) {
  throw EJetError("TableDefinition has no data access");
}

// ---------------------------------------------------------------------------
// Indexes

TJetIndex* TJetTable::GetPrimaryKey() { return GetPrimaryKeyOf(Indexes); }

TJetIndex* TJetTable::FindIndexByColumns(const std::vector<std::string>& Names,
                                         TJetIndexFeature Feature) {
  return ax::FindIndexByColumns(Indexes, Names, Feature);
}

bool TJetTable::IsKeyColumn(TJetColumn* Column, bool PrimaryKeyOnly) {
  return ax::IsKeyColumn(Indexes, Column, PrimaryKeyOnly);
}

}  // namespace ax
