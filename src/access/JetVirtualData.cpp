// Access tables as virtual tables.
#include "access/JetVirtualData.h"

#include <algorithm>

#include "access/JetVirtualConnection.h"
#include "core/CRDataTypeCodes.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetDataType.h"
#include "jet/JetIndex.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Rows.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"

namespace ax {

std::atomic<int64_t> TJetVirtualCursor::IndexSeeks{0};

int64_t JetRowIdToVirtual(const TJetRowId& Id) noexcept {
  return int64_t((uint64_t(uint32_t(Id.Page)) << 32) | uint64_t(uint32_t(Id.Row)));
}

TJetRowId VirtualToJetRowId(int64_t Id) noexcept {
  TJetRowId R;
  R.Page = int32_t(uint32_t(uint64_t(Id) >> 32));
  R.Row = int32_t(uint32_t(uint64_t(Id)));
  R.IdType = jiNORMAL;
  return R;
}

// ---------------------------------------------------------------------------
// TJetVirtualData

TJetVirtualData::TJetVirtualData(TJetVirtualConnection* AConnection, TJetDatabase* ADatabase,
                                 TJetTable* ATable)
    : TableName(ATable->Name), Connection(AConnection), Database(ADatabase), Table(ATable) {
  SupportsConstraints = true;
}

void TJetVirtualData::DescribeFields(TStringList*) {
  Table->Connect();
  Fields.clear();
  TJetColumns* Cols = Table->GetDisplayColumns();
  for (int32_t I = 0; I < Cols->GetCount(); ++I) {
    TJetColumn* C = Cols->GetItem(I);
    TVirtualFieldDesc F;
    F.Name = C->Name;
    F.FieldNo = I;
    F.DBType = C->TypeCode;
    F.DataType = C->DataType ? C->DataType->DataType : uint16_t(tcNone);
    // A type the engine cannot interpret still has its bytes.
    if (F.DataType == tcNone) F.DataType = tcBinVar;
    if (TJetDataType::IsText(C->TypeCode) || TJetDataType::IsBinary(C->TypeCode)) {
      const int32_t L = TJetDataType::IsText(C->TypeCode) && C->DataType
                            ? C->DataType->LengthInUnits(C->Length, C->Format)
                            : C->Length;
      F.Length = uint16_t(std::clamp(L, 0, 65535));
    } else if (TJetDataType::IsFractional(C->TypeCode)) {
      const int32_t P = C->Precision ? C->Precision : (C->DataType ? C->DataType->DefaultPrecision : 0);
      const int32_t S = C->Scale ? C->Scale : (C->DataType ? C->DataType->DefaultScale : 0);
      F.Length = uint16_t(std::max(0, P));
      F.Scale = uint16_t(std::max(0, S));
      // A calculated column's stored result may carry more digits than its
      // declared scale: it keeps the full decimal type.
      if (C->TypeCode == jdtNumeric && F.Length <= 18 && F.Scale <= 4 && !C->IsCalculated)
        F.DataType = tcBcd;
    }
    F.IsAutoIncrement = C->IsAutoNumber;
    F.IsPrimaryKey = Table->IsKeyColumn(C, true);
    F.IsKey = Table->IsKeyColumn(C, false);
    F.Required = C->Required;
    F.DefaultValue = C->DefaultValue;
    Fields.push_back(F);
  }
}

void TJetVirtualData::GetKeyFieldNames(TStrings& List) {
  List.Clear();
  for (const TVirtualFieldDesc& F : Fields)
    if (F.IsPrimaryKey && List.IndexOf(F.Name) < 0) List.Add(F.Name);
}

void TJetVirtualData::GetTypeDefinition(std::string& Text, const TVirtualFieldDesc& Field) {
  TVirtualData::GetTypeDefinition(Text, Field);
  switch (Field.DataType) {
    case tcAnsiStr: case tcAnsiStrRef: case tcWideStr: case tcWideStrRef:
    case tcAnsiFixedStr: case tcWideFixedStr: case tcLobAnsi: case tcLobWide:
      Text += " COLLATE NOCASE";
      break;
    default: break;
  }
}

void TJetVirtualData::CheckWritable() {
  if (Connection && Connection->ReadOnly) throw EJetError(SDatabaseIsReadOnly);
  if (Table->GetTableType() != 'N') throw EJetError(SCannotModifySystemTable);
}

std::unique_ptr<TJetColumnSet> TJetVirtualData::ValuesToSet(const TVirtualValues& Values) {
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t Count = Table->GetColumns()->GetCount();
  std::unique_ptr<TJetColumnSet> Set = TJetColumnSet::CreateSized(Count);
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  for (int32_t I = 0; I < N; ++I) {
    TJetColumn* C = Display->GetItem(I);
    const TVirtualValue& V = Values[size_t(I)];
    if (C->Index < 0 || C->Index >= Count) throw EJetError("Invalid column index");
    Set->SetName(C->Index, C->Name);
    Set->SetValue(C->Index, std::make_unique<TJetValue>(TJetDataType::FromVirtualType(V.ValueType),
                                                        V.ValueType == vrNull ? Variant::Null() : V.Value,
                                                        uint8_t(1)));
  }
  return Set;
}

void TJetVirtualData::UpdateRecord(const TVirtualValues& Values) {
  CheckWritable();
  std::unique_ptr<TJetColumnSet> Set = ValuesToSet(Values);
  Table->UpdateRow(VirtualToJetRowId(CurrentRowId), *Set);
}

void TJetVirtualData::InsertRecord(const TVirtualValues& Values) {
  CheckWritable();
  std::unique_ptr<TJetColumnSet> Set = ValuesToSet(Values);
  CurrentRowId = JetRowIdToVirtual(Table->AddRow(*Set));
}

void TJetVirtualData::DeleteRecord() {
  CheckWritable();
  Table->DeleteRow(VirtualToJetRowId(CurrentRowId));
}

bool TJetVirtualData::InTransaction() { return Database->InUpdate; }

void TJetVirtualData::StartTransaction() {
  if (!InTransaction()) Database->BeginUpdate(true);
}

void TJetVirtualData::Commit() {
  if (InTransaction()) Database->CommitUpdate();
}

void TJetVirtualData::Rollback() {
  if (InTransaction()) Database->RollbackUpdate();
}

int32_t TJetVirtualData::GetLocalIndex(TVirtualConstraint& Constraint) {
  auto& Items = Constraint.Items;
  if (Items.empty()) return -1;
  TJetColumns* Cols = Table->GetDisplayColumns();
  auto ColumnName = [&](const TVirtualConstraintItem& It) -> const std::string& {
    return Cols->GetItem(It.FieldIndex)->Name;
  };
  auto TakesPart = [&](const TVirtualConstraintItem& It) {
    return It.FieldIndex != VirtualUnusedField && It.FieldIndex >= 0 &&
           It.FieldIndex < Cols->GetCount();
  };
  // The index whose columns are exactly the distinct columns of items
  // First..Last. A column named twice (a range) counts once: the index
  // search uses its first condition and the cursor checks every condition
  // on each row, so no condition is lost.
  struct TMatch {
    int32_t Names = 0;
    int32_t Entries = 0;
  };
  // The distinct columns of items First..Last, in order; with Mark, the
  // item that names a column first is marked as searched by the index.
  auto DistinctColumns = [&](size_t First, size_t Last, bool Mark) {
    std::vector<std::string> Names;
    for (size_t I = First; I <= Last; ++I) {
      if (!TakesPart(Items[I])) continue;
      const std::string& N = ColumnName(Items[I]);
      bool Seen = false;
      for (const std::string& S : Names) Seen = Seen || SameText(S, N);
      if (!Seen) {
        Names.push_back(N);
        if (Mark) Items[I].InIndex = true;
      }
    }
    return Names;
  };
  auto MatchIndex = [&](size_t First, size_t Last) {
    const std::vector<std::string> Names = DistinctColumns(First, Last, false);
    TMatch M;
    if (Names.empty()) return M;
    TJetIndex* Index = Table->FindIndexByColumns(Names, jfEXACT_MATCH);
    if (!Index || Index->GetColumnCount() != int32_t(Names.size())) return M;
    M.Names = int32_t(Names.size());
    M.Entries = Index->IndexData ? Index->IndexData->UniqueEntryCount : 0;
    return M;
  };
  auto MarkInIndex = [&](size_t First, size_t Last) { DistinctColumns(First, Last, true); };
  for (auto& It : Items) It.InIndex = false;
  Constraint.IndexItemCount = 0;
  // Conditions the file engine would not decide as the engine does leave
  // the whole plan to the engine: a Yes/No value is 1 or 0 in SQL but -1 or
  // 0 in the file; a date is text to the engine, to the second, but a
  // number with fractions of a second in the file; a GUID orders as text to
  // the engine (ranges derived from LIKE) but not in its index. The engine
  // turns LIKE 'prefix%' into a range under its case-folding collation whose
  // upper end is the prefix with its last byte raised; the file's text order
  // (accents ignored first) puts many matching texts past that end, so
  // such a range must be left to the engine as well.
  for (const auto& It : Items) {
    if (!TakesPart(It)) continue;
    const uint8_t Type = Cols->GetItem(It.FieldIndex)->TypeCode;
    if (Type == jdtBoolean || Type == jdtDateTime || Type == jdtDateTimeExt) return -1;
    if (Type == jdtGuid && It.Operation != ntEqual) return -1;
    if ((Type == jdtText || Type == jdtMemo) && It.Collation == vcNocase &&
        It.Operation != ntEqual)
      return -1;
  }
  const TAccessPartialIndex Mode = Database->PartialIndex;
  const size_t High = Items.size() - 1;
  const size_t Lowest = Mode == apNotUsed ? High : std::min<size_t>(1, High);
  for (size_t Last = High + 1; Last-- > Lowest;) {
    const TMatch M = MatchIndex(0, Last);
    if (M.Names > 0) {
      Constraint.IndexItemCount = M.Names;
      MarkInIndex(0, Last);
      return 0;
    }
  }
  if (Mode == apNotUsed) return -1;
  int32_t Taken = -1;
  int32_t BestEntries = 0;
  for (size_t J = 0; J <= High; ++J) {
    const TMatch M = MatchIndex(J, J);
    if (M.Names == 0) continue;
    if (Mode == apFirstFound) {
      Taken = int32_t(J);
      break;
    }
    if (Taken < 0 || BestEntries == 0 || M.Entries < BestEntries) {
      Taken = int32_t(J);
      BestEntries = M.Entries;
    }
  }
  if (Taken < 0) return -1;
  Constraint.IndexItemCount = 1;
  Items[size_t(Taken)].InIndex = true;
  return 0;
}

// ---------------------------------------------------------------------------
// TJetVirtualTable

TSQLiteVirtualTableCursorClass TJetVirtualTable::GetCursorClass() {
  return ClassRefOf<TJetVirtualCursor, TSQLiteVirtualTableCursor, TSQLiteVirtualTable*>();
}

int32_t TJetVirtualTable::GetErrorCode(const std::exception& E) {
  if (dynamic_cast<const EJetConstraintError*>(&E)) return SQLITE_CONSTRAINT;
  return TSQLiteVirtualTable::GetErrorCode(E);
}

// ---------------------------------------------------------------------------
// TJetVirtualCursor

TJetVirtualCursor::TJetVirtualCursor(TSQLiteVirtualTable* ATable)
    : TSQLiteVirtualTableCursor(ATable) {
  Connection = JetData().Connection;
  if (Connection) Connection->CursorOpened();
}

TJetVirtualCursor::~TJetVirtualCursor() {
  if (Connection) Connection->CursorClosed();
}

TJetVirtualData& TJetVirtualCursor::JetData() const {
  return static_cast<TJetVirtualData&>(*Table->GetVirtualData());
}

void TJetVirtualCursor::ForgetCurrentRow() {
  HasRow = false;
  RowData = nullptr;
  RowTable = nullptr;
}

void TJetVirtualCursor::TakeCurrentRow() {
  ForgetCurrentRow();
  TJetTable& Reader = JetData().Table->RowReader();
  RowId = JetCursor->GetCurrentRowId();
  RowData = &Reader.ReadRowBytes(*JetCursor->RowState, RowId);
  RowTable = &Reader;
  const size_t Count = size_t(Reader.GetDisplayColumns()->GetCount());
  if (Values.size() != Count) Values.resize(Count);
  Decoded.assign(Count, 0);
  HasRow = true;
}

const Variant* TJetVirtualCursor::PeekColumnValue(int32_t Column) {
  static const Variant NullValue = Variant::Null();
  if (!HasRow || Column < 0 || size_t(Column) >= Values.size()) return &NullValue;
  TJetValue& V = Values[size_t(Column)];
  if (!Decoded[size_t(Column)]) {
    TJetColumn* Col = RowTable->GetDisplayColumns()->GetItem(Column);
    if (!RowTable->ReadColumnValueInto(*RowData, *Col, *JetCursor->RowState, Scratch, V)) {
      V.DataType = 0;
      V.Value = Variant::Null();
    }
    Decoded[size_t(Column)] = 1;
  }
  return V.IsNull() ? &NullValue : &V.Value;
}

void TJetVirtualCursor::GetColumnValue(Variant& Value, int32_t Column, bool& IsNull) {
  const Variant* P = PeekColumnValue(Column);
  IsNull = P->IsNull() || P->IsEmpty();
  Value = IsNull ? Variant::Null() : *P;
}

int64_t TJetVirtualCursor::GetRowId() { return HasRow ? JetRowIdToVirtual(RowId) : -1; }

void TJetVirtualCursor::Close() {
  ForgetCurrentRow();
  TSQLiteVirtualTableCursor::Close();
}

void TJetVirtualCursor::SkipToMatch() {
  const TJetColumnMatcher Matcher = JetCursor->GetColumnMatcher();
  while (!AtEnd) {
    if (!CheckSet || JetCursor->CurrentRowMatches(CheckSet.get(), Matcher)) {
      TakeCurrentRow();
      return;
    }
    AtEnd = !Advance();
  }
}

void TJetVirtualCursor::First() {
  TJetVirtualData& D = JetData();
  TJetTable* T = D.Table;
  ForgetCurrentRow();
  T->Connect();
  TJetColumns* Cols = T->GetDisplayColumns();
  auto& Items = Constraint.Items;
  TJetIndex* Index = nullptr;
  if (Constraint.IndexItemCount > 0) {
    std::vector<std::string> Names;
    for (const auto& It : Items)
      if (It.InIndex) Names.push_back(Cols->GetItem(It.FieldIndex)->Name);
    Index = T->FindIndexByColumns(Names, jfEXACT_MATCH);
  }
  auto ValueOf = [&](const TVirtualConstraintItem& It, bool Search) {
    TJetColumn* C = Cols->GetItem(It.FieldIndex);
    uint8_t Type = TJetDataType::FromVirtualType(It.Value.ValueType);
    if (Search && C->TypeCode == jdtGuid && It.Value.ValueType == vrBlob) Type = jdtGuid;
    return std::make_unique<TJetValue>(
        Type, It.Value.ValueType == vrNull ? Variant::Null() : It.Value.Value,
        uint8_t(It.Operation));
  };
  // The search set: the conditions the index serves, in index-column order.
  std::vector<std::pair<int32_t, size_t>> Searched;  // (position, item)
  auto BuildSearchSet = [&] {
    Searched.clear();
    for (size_t I = 0; I < Items.size(); ++I) {
      if (!Index || !Items[I].InIndex) continue;
      const std::string& Name = Cols->GetItem(Items[I].FieldIndex)->Name;
      Searched.emplace_back(Index->IndexOfColumn(Name), I);
    }
    std::sort(Searched.begin(), Searched.end());
    SearchSet = TJetColumnSet::CreateSized(int32_t(Searched.size()));
    for (size_t K = 0; K < Searched.size(); ++K) {
      const auto& It = Items[Searched[K].second];
      SearchSet->SetName(int32_t(K), Cols->GetItem(It.FieldIndex)->Name);
      SearchSet->SetValue(int32_t(K), ValueOf(It, true));
    }
  };
  BuildSearchSet();
  if (Index && !TJetIndexCursor::CanSearch(*Index, SearchSet.get())) {
    // An index without entries for null keys cannot find the rows these
    // conditions allow: scan the table and check every condition.
    Index = nullptr;
    BuildSearchSet();
  }
  const bool FullCheck = !Items.empty() && (!Index || Constraint.IndexItemCount != int32_t(Items.size())) &&
                         Constraint.IndexItemCount > 0;
  CheckSet.reset();
  if (FullCheck) {
    CheckSet = TJetColumnSet::CreateSized(int32_t(Items.size()));
    for (size_t I = 0; I < Items.size(); ++I) {
      CheckSet->SetName(int32_t(I), Cols->GetItem(Items[I].FieldIndex)->Name);
      CheckSet->SetValue(int32_t(I), ValueOf(Items[I], false));
    }
  }
  if (Index != LastIndex || !JetCursor) {
    if (Index)
      JetCursor = std::make_unique<TJetIndexCursor>(T, Index);
    else
      JetCursor = std::make_unique<TJetCursor>(T);
    JetCursor->ColumnMatcher = jmSIMPLE;
    LastIndex = Index;
  }
  if (Index) ++IndexSeeks;
  AtEnd = !JetCursor->FindFirstRow(SearchSet.get());
  SkipToMatch();
  CurrentId = GetRowId();
  FirstId = CurrentId;
}

bool TJetVirtualCursor::Advance() {
  // A scan of the whole table steps straight to the next live row: a search
  // without conditions would only add the keeping of the old position.
  if (!LastIndex && (!SearchSet || SearchSet->GetCount() == 0)) return JetCursor->Next();
  return JetCursor->FindNextRow(SearchSet.get());
}

void TJetVirtualCursor::Next() {
  if (AtEnd) return;
  AtEnd = !Advance();
  ForgetCurrentRow();
  SkipToMatch();
  CurrentId = GetRowId();
}

}  // namespace ax
