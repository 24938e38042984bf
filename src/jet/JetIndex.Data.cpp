// Index data (the physical index) and logical indexes as a table definition
// describes them, and the table's lookups over its indexes.
#include <algorithm>

#include "core/CRFunctions.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// A count of zero or below leaves the position where it is, so a format field of 0 means that
// nothing is skipped.
void Skip(TJetByteBuffer& B, int32_t Count) {
  if (Count > 0) B.SetPos(B.GetPosition() + Count);
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetIndexData

TJetIndexData::TJetIndexData(TJetTable* ATable, TJetByteBuffer& TdefBuffer, int32_t ANumber,
                             TJetFormat* AFormat)
    : Table(ATable), Format(AFormat), Number(ANumber) {
  const TJetFormat& F = *Format;
  // Each real index has an entry of IndexEntrySize bytes after the definition header, and its
  // unique-entry count lies 4 bytes into that entry. For example, index 2 reads at TdefHeaderSize
  // + 2 * IndexEntrySize + 4.
  CountOffset = F.TdefHeaderSize + Number * F.IndexEntrySize + 4;
  // The count is read at a fixed offset, and the position is put back afterwards, so the
  // sequential reading of descriptors by the caller goes on where it stopped.
  const int64_t Saved = TdefBuffer.GetPosition();
  UniqueEntryCount = TdefBuffer.GetIntAt(CountOffset);
  TdefBuffer.SetPos(Saved);
  // The smaller of two bounds is used: the page space left after the two mask areas, and eight
  // times the entry mask size.
  MaxPageDataSize = std::min(F.PageSize - F.IndexOffsetEntryMask - F.IndexEntryMaskSize,
                             8 * F.IndexEntryMaskSize);
  // The prefix length limit is the largest one-byte value for Jet3 and the largest two-byte value
  // otherwise.
  MaxPrefixLength = F.EngineType == jtJet3 ? 0xFF : 0xFFFF;
  PageCache = std::make_unique<TJetIndexPageCache>(this);
  PageBuffer = Table->Database->PageChannel->NewPageBuffer();
}

TJetIndexData::~TJetIndexData() = default;

void TJetIndexData::ReadDescriptor(TJetByteBuffer& B, TJetColumns& TableColumns) {
  const TJetFormat& F = *Format;
  Skip(B, F.IndexSkipBeforeColumns);
  // Ten column slots are always consumed, three bytes each. Slots marked -1 are skipped but still
  // read, so the buffer moves the same distance however many columns the index uses.
  for (int32_t I = 0; I < 10; ++I) {
    const int32_t ColumnNumber = B.GetShort();
    const uint8_t ColumnFlags = B.GetByte();
    if (ColumnNumber == -1) continue;
    TJetColumn* Column = TableColumns.FindByNumber(ColumnNumber);
    if (!Column) throw EJetError("Could not find column with number %d for index", {ColumnNumber});
    Columns.push_back(TJetIndexColumn{Column, ColumnFlags});
  }
  OwnedPages = std::make_unique<TJetUsageMap>(false);
  // The position is set to 4 bytes past the usage-map pointer however far ReadFromRowPointer moved
  // the buffer, so RootPage is read from the field that follows.
  const int64_t MapPointer = B.GetPosition();
  OwnedPages->ReadFromRowPointer(Table->Database, B);
  B.SetPos(MapPointer + 4);
  RootPage = B.GetInt();
  Skip(B, F.IndexSkipBeforeFlags);
  Flags = B.GetByte();
  // When the format has trailing bytes after the flags, one byte more than the field is skipped.
  // When the field is zero or less, nothing is skipped.
  Skip(B, F.IndexSkipAfterFlags > 0 ? F.IndexSkipAfterFlags + 1 : 0);
}

void TJetIndexData::AddIndex(TJetIndex* Index) {
  Indexes.push_back(Index);
  // Any one primary-key index makes the shared data primary, and nothing here clears the flag
  // again.
  if (Index->IsPrimaryKey()) IsPrimary = true;
}

void TJetIndexData::EnsureRootLoaded() {
  if (RootLoaded) return;
  // A root page of zero or below is refused before the cache is touched.
  if (RootPage <= 0) throw EJetError("Invalid root page %d of index", {RootPage});
  TJetDataPage* Root = PageCache->GetPage(RootPage);
  Root->SetParent(0, false);
  PageCache->Root = Root;
  PageCache->Recount(*Root);  // the root stays loaded: not counted
  // RootLoaded is set only after the page is loaded, so if GetPage throws, the next call tries
  // again.
  RootLoaded = true;
}

TBytes TJetIndexData::CreateKey(const TJetColumnSet* Values) {
  return KeyBuilder_.CreateKey(Columns, Values);
}

// Only a leading run of index columns counts, and it stops at the first column absent from Values.
// For index (A,B,C) and values {A,C} the result is 1.
int32_t TJetIndexData::CoveredColumnCount(const TJetColumnSet* Values) const {
  if (!Values) return 0;
  int32_t N = 0;
  for (const TJetIndexColumn& C : Columns) {
    if (!C.Column || Values->IndexOfName(C.Column->Name) < 0) break;
    ++N;
  }
  return N;
}

// ---------------------------------------------------------------------------
// TJetIndex

TJetIndex::TJetIndex(TJetByteBuffer& B, TJetIndexDatas& IndexDatas, TJetFormat* AFormat) {
  const TJetFormat& F = *AFormat;
  // These fields are read in a fixed order from the shared buffer, so one field read out of place
  // would shift every later logical index.
  Skip(B, F.IndexSkipBeforeIndex);
  IndexNumber = B.GetInt();
  const int32_t DataNumber = B.GetInt();
  RelationshipSide = B.GetByte();
  ReferencedIndex = B.GetInt();
  ReferencedTablePage = B.GetInt();
  const uint8_t UpdateFlags = B.GetByte();
  const uint8_t DeleteFlags = B.GetByte();
  IndexType = B.GetByte();
  Skip(B, F.IndexSkipAfterIndex);
  CascadeUpdates = (UpdateFlags & 0x01) != 0;
  CascadeDeletes = (DeleteFlags & 0x01) != 0;
  CascadeNull = (DeleteFlags & 0x02) != 0;
  // An index is a foreign key only when it has type 2 and a referenced index other than -1.
  IsForeignKey = IndexType == 2 && ReferencedIndex != -1;
  // DataNumber must name one of the real index data read before this, and the index then registers
  // itself with that data.
  if (DataNumber < 0 || DataNumber >= static_cast<int32_t>(IndexDatas.size()))
    throw EJetError("Index %d refers to missing index data %d", {IndexNumber, DataNumber});
  IndexData = IndexDatas[static_cast<size_t>(DataNumber)].get();
  IndexData->AddIndex(this);
}

TJetColumn* TJetIndex::GetColumn(int32_t I) const {
  if (I < 0 || I >= GetColumnCount())
    throw EListError(Format("List index (%d) out of bounds", {I}));
  return IndexData->Columns[static_cast<size_t>(I)].Column;
}

bool TJetIndex::IsAscending(int32_t I) const {
  if (I < 0 || I >= GetColumnCount())
    throw EListError(Format("List index (%d) out of bounds", {I}));
  return IndexData->Columns[static_cast<size_t>(I)].IsAscending();
}

// Names are compared with SameText, so case is ignored. The first match wins, and empty column
// slots are passed over.
int32_t TJetIndex::IndexOfColumn(const std::string& AName) const {
  for (int32_t I = 0; I < GetColumnCount(); ++I) {
    const TJetColumn* C = IndexData->Columns[static_cast<size_t>(I)].Column;
    if (C && SameText(C->Name, AName)) return I;
  }
  return -1;
}

TJetColumn* TJetIndex::FindColumn(const std::string& AName) const {
  const int32_t I = IndexOfColumn(AName);
  // A missing name gives nullptr here, while GetColumn throws on a bad position.
  return I < 0 ? nullptr : GetColumn(I);
}

TJetIndex* TJetIndex::GetReferencedIndex() {
  if (!IsForeignKey) return nullptr;
  TJetTable* Own = IndexData->Table;
  TJetTable* Other = Own->Database->GetTableByPage("", ReferencedTablePage, 0, 0);
  if (!Other) throw EJetError("Reference to missing table from index \"%s\"", {NulEscaped(Name, '"')});
  TJetIndex* Found = nullptr;
  for (const auto& I : Other->GetIndexes())
    if (I->IndexNumber == ReferencedIndex) {
      Found = I.get();
      break;
    }
  if (!Found)
    throw EJetError("Reference to missing index %d on table \"%s\"", {ReferencedIndex, NulEscaped(Other->Name, '"')});
  // The other index must point back: it must be a foreign key that names this table's definition
  // page and this index number.
  if (!Found->IsForeignKey || Found->ReferencedTablePage != Own->GetDefinitionPage() ||
      Found->ReferencedIndex != IndexNumber)
    throw EJetError("Found unexpected reference index \"%s\" on table \"%s\"", {NulEscaped(Found->Name, '"'), NulEscaped(Other->Name, '"')});
  return Found;
}

// ---------------------------------------------------------------------------
// Table helpers

void ReadTableIndexes(TJetTable* Table, TJetByteBuffer& B, TJetIndexDatas& Datas,
                      TJetIndexes& Indexes) {
  TJetFormat* F = Table->Database->Format.get();
  const int64_t Remaining = B.GetBufferSize() - B.GetPosition();
  // Each real index needs at least 39 bytes left and each logical index 20, checked one kind at a
  // time. For example, 3 real indexes need 117 bytes remaining.
  if (Table->RealIndexCount < 0 || Table->LogicalIndexCount < 0 ||
      static_cast<int64_t>(Table->RealIndexCount) * 39 > Remaining ||
      static_cast<int64_t>(Table->LogicalIndexCount) * 20 > Remaining)
    throw EJetError("Table definition of \"%s\" is corrupt", {NulEscaped(Table->Name, '"')});
  Datas.clear();
  Indexes.clear();
  // All real index data is read first, because each logical index resolves its DataNumber against
  // the complete Datas.
  for (int32_t I = 0; I < Table->RealIndexCount; ++I) {
    Datas.push_back(std::make_unique<TJetIndexData>(Table, B, I, F));
    Datas.back()->ReadDescriptor(B, *Table->GetColumns());
  }
  for (int32_t I = 0; I < Table->LogicalIndexCount; ++I)
    Indexes.push_back(std::make_unique<TJetIndex>(B, Datas, F));
  // An index name that no text carries whole (half a surrogate pair, an odd
  // number of UTF-16 bytes) is damage, as such a column name is: it could
  // only be shown without the unit, under a name it does not have.
  for (int32_t I = 0; I < Table->LogicalIndexCount; ++I) {
    bool Whole = true;
    Indexes[static_cast<size_t>(I)]->Name = Table->ReadName(B, &Whole);
    if (!Whole) throw EJetError("Table definition of \"%s\" is corrupt", {NulEscaped(Table->Name, '"')});
  }
  // Sorting happens after the names are assigned, so each name stays with its index. The sort is
  // stable, so equal numbers keep their read order.
  std::stable_sort(Indexes.begin(), Indexes.end(),
                   [](const std::unique_ptr<TJetIndex>& A, const std::unique_ptr<TJetIndex>& B) {
                     return A->IndexNumber < B->IndexNumber;
                   });
}

TJetIndex* GetPrimaryKeyOf(const TJetIndexes& Indexes) {
  // The first primary key in vector order is returned, which after ReadTableIndexes is the lowest
  // IndexNumber.
  for (const auto& I : Indexes)
    if (I->IsPrimaryKey()) return I.get();
  return nullptr;
}

TJetIndex* FindIndexByColumns(const TJetIndexes& Indexes, const std::vector<std::string>& Names,
                              TJetIndexFeature Feature) {
  TJetIndex* Best = nullptr;
  const int32_t N = static_cast<int32_t>(Names.size());
  // An index with exactly as many columns as names is returned at once, and it wins over any wider
  // Best. For names {A,B}, indexes (A,B,C) then (B,A) give (B,A). A wider index is kept, the
  // narrowest first seen, only for jfANY_MATCH. Other features return only exact matches or
  // nullptr.
  for (const auto& Ptr : Indexes) {
    TJetIndex* I = Ptr.get();
    const int32_t Count = I->GetColumnCount();
    if (Count < N) continue;
    bool All = true;
    for (const std::string& Name : Names)
      if (I->IndexOfColumn(Name) < 0) {
        All = false;
        break;
      }
    if (!All) continue;
    if (Count == N) {
      // With jfEXACT_UNIQUE_ONLY, an exact but non-unique index is passed over and the search goes
      // on.
      if (Feature == jfEXACT_UNIQUE_ONLY && !I->IndexData->IsUnique()) continue;
      return I;
    }
    if (Feature == jfANY_MATCH && (!Best || Count < Best->GetColumnCount())) Best = I;
  }
  return Best;
}

bool IsKeyColumn(const TJetIndexes& Indexes, const TJetColumn* Column, bool PrimaryKeyOnly) {
  if (!Column) return false;
  for (const auto& I : Indexes)
    for (int32_t C = 0; C < I->GetColumnCount(); ++C) {
      const TJetColumn* IC = I->GetColumn(C);
      if (!IC || !SameText(IC->Name, Column->Name)) continue;
      // A column in any primary key is a key column. A column in a unique index counts only when
      // PrimaryKeyOnly is false. Matching is by case-insensitive name.
      if (I->IsPrimaryKey() || (!PrimaryKeyOnly && I->IndexData->IsUnique())) return true;
    }
  return false;
}

}  // namespace ax
