// Relationships between tables: a pair of indexes, one in each table, that
// point at each other. A row write of either table checks that the rows it
// refers to exist, and refuses to orphan rows that refer to it or updates,
// deletes or clears them where the relationship says so.
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr size_t kMatchGrowth = 1024;

std::unique_ptr<TJetValue> CopyOf(const TJetValue* V) {
  if (!V) return std::make_unique<TJetValue>();
  return std::make_unique<TJetValue>(V->DataType, V->Value, ntEqual);
}

// The value of a column in a named row image (nullptr when the image has no
// entry of that name).
TJetValue* ValueOf(TJetColumnSet& Values, const TJetColumn& Column) {
  return Values.FindValue(Column.Name);
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetJoiner

TJetJoiner::TJetJoiner(TJetIndex* AFromIndex) : FromIndex(AFromIndex) {
  ToIndex = FromIndex->GetReferencedIndex();
  if (!ToIndex)
    throw EJetError("Index \"%s\" is not one side of a relationship", {NulEscaped(FromIndex->Name, '"')});
  TJetTable* Other = ToIndex->IndexData->Table;
  Cursor = std::make_unique<TJetIndexCursor>(Other, ToIndex);
  Cursor->ColumnMatcher = jmCASE_INSENSITIVE;
}

TJetJoiner::~TJetJoiner() = default;

int32_t TJetJoiner::GetColumnCount() const { return FromIndex->GetColumnCount(); }

TJetColumn* TJetJoiner::GetColumn(int32_t I) const { return FromIndex->GetColumn(I); }

std::unique_ptr<TJetColumnSet> TJetJoiner::SearchSet(TJetColumnSet& Values) const {
  auto S = std::make_unique<TJetColumnSet>(false);
  const int32_t N = std::min(FromIndex->GetColumnCount(), ToIndex->GetColumnCount());
  for (int32_t I = 0; I < N; ++I)
    S->AddValue(ToIndex->GetColumn(I)->Name, CopyOf(ValueOf(Values, *FromIndex->GetColumn(I))));
  return S;
}

void TJetJoiner::ForEachMatch(TJetColumnSet& Values,
                              const std::function<bool(const TJetRowId&)>& Found) {
  std::unique_ptr<TJetColumnSet> S = SearchSet(Values);
  if (Cursor->FindFirstRow(S.get())) {
    do {
      if (!Found(Cursor->CurrentRowId)) return;
    } while (Cursor->FindNextRow(S.get()));
  }
  // A row whose Decimal zero an earlier version stored with its sign ("-0")
  // is listed under the key of that signed zero, and refers (or is
  // referred to) as the zero it is. Such keys are whole keys: a search over
  // only the leading columns of the other index has none.
  TJetIndexData& Data = *ToIndex->IndexData;
  if (Data.CoveredColumnCount(S.get()) != static_cast<int32_t>(Data.Columns.size())) return;
  for (const TBytes& Key : Data.SignedZeroKeys(S.get())) {
    // Only the key itself lies at or after it and before it with a zero
    // byte appended.
    TBytes Upper = Key;
    Upper.push_back(0);
    if (!Cursor->FindFirstInRange(Key, Upper, false)) continue;
    do {
      if (!Found(Cursor->CurrentRowId)) return;
    } while (Cursor->FindNextInRange());
  }
}

bool TJetJoiner::HasMatch(TJetColumnSet& Values) {
  bool Any = false;
  ForEachMatch(Values, [&](const TJetRowId&) {
    Any = true;
    return false;
  });
  return Any;
}

std::vector<TJetRowId> TJetJoiner::FindAllMatches(TJetColumnSet& Values) {
  std::vector<TJetRowId> R;
  R.reserve(kMatchGrowth);
  ForEachMatch(Values, [&](const TJetRowId& Id) {
    if (R.size() == R.capacity()) R.reserve(R.capacity() + kMatchGrowth);
    R.push_back(Id);
    return true;
  });
  return R;
}

bool TJetJoiner::KeyChanged(TJetColumnSet& OldValues, TJetColumnSet& NewValues) const {
  for (int32_t I = 0; I < FromIndex->GetColumnCount(); ++I) {
    TJetColumn* C = FromIndex->GetColumn(I);
    TJetValue* A = ValueOf(OldValues, *C);
    TJetValue* B = ValueOf(NewValues, *C);
    TJetValue Null;
    if (TJetValue::Compare(A ? *A : Null, B ? *B : Null, *C->DataType, jmSIMPLE) != 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// TJetForeignKeyEnforcer

TJetForeignKeyEnforcer::TJetForeignKeyEnforcer(TJetTable* ATable) : Table(ATable) {
  for (const auto& I : Table->GetIndexes()) {
    if (!I->IsForeignKey) continue;
    for (int32_t K = 0; K < I->GetColumnCount(); ++K) KeyColumns.push_back(I->GetColumn(K));
  }
}

TJetForeignKeyEnforcer::~TJetForeignKeyEnforcer() = default;

void TJetForeignKeyEnforcer::InitJoiners() {
  if (Initialized_) return;
  for (const auto& I : Table->GetIndexes()) {
    if (!I->IsForeignKey) continue;
    auto J = std::make_unique<TJetJoiner>(I.get());
    TJetJoiner* P = J.get();
    if (I->RelationshipSide == 1) {
      if (I->CascadeDeletes)
        DeleteCascades.push_back(P);
      else if (I->CascadeNull)
        NullCascades.push_back(P);
      else
        DeleteChecks.push_back(P);
      if (I->CascadeUpdates)
        UpdateCascades.push_back(std::move(J));
      else
        UpdateChecks.push_back(std::move(J));
    } else {
      References.push_back(std::move(J));
    }
  }
  Initialized_ = true;
}

void TJetForeignKeyEnforcer::CheckReferenceExists(TJetJoiner& Joiner, TJetColumnSet& Values,
                                                  bool IsUpdate) {
  // A row whose foreign-key columns are all null refers to nothing.
  bool AllNull = true;
  for (int32_t I = 0; I < Joiner.GetColumnCount() && AllNull; ++I) {
    TJetValue* V = ValueOf(Values, *Joiner.GetColumn(I));
    if (V && !V->IsNull()) AllNull = false;
  }
  if (AllNull) return;
  if (!Joiner.HasMatch(Values))
    throw EJetRelationshipError(IsUpdate ? "Updating the row violates constraint"
                                         : "Adding a row violates constraint");
}

void TJetForeignKeyEnforcer::CheckNotReferenced(TJetJoiner& Joiner, TJetColumnSet& Values,
                                                bool IsUpdate) {
  if (Joiner.HasMatch(Values))
    throw EJetRelationshipError(IsUpdate ? "Updating the row violates constraint"
                                         : "Deleting the row violates constraint");
}

void TJetForeignKeyEnforcer::AddRow(TJetColumnSet& Values) {
  InitJoiners();
  for (auto& J : References) CheckReferenceExists(*J, Values, false);
}

void TJetForeignKeyEnforcer::UpdateRow(TJetColumnSet& OldValues, TJetColumnSet& NewValues) {
  bool Changed = false;
  for (TJetColumn* C : KeyColumns) {
    TJetValue* A = ValueOf(OldValues, *C);
    TJetValue* B = ValueOf(NewValues, *C);
    TJetValue Null;
    if (TJetValue::Compare(A ? *A : Null, B ? *B : Null, *C->DataType, jmSIMPLE) != 0) {
      Changed = true;
      break;
    }
  }
  if (!Changed) return;
  InitJoiners();
  TJetDatabase& Db = *Table->Database;
  // Rows a cascade rewrites take the new key of their parent, which exists
  // already in this update: their own reference test is skipped.
  if (Db.CascadeDepth == 0)
    for (auto& J : References)
      if (J->KeyChanged(OldValues, NewValues)) CheckReferenceExists(*J, NewValues, true);
  ++Db.CascadeDepth;
  try {
    for (auto& J : UpdateChecks)
      if (J->KeyChanged(OldValues, NewValues)) CheckNotReferenced(*J, OldValues, true);
    for (auto& J : UpdateCascades)
      if (J->KeyChanged(OldValues, NewValues)) CascadeChange(*J, OldValues, &NewValues);
  } catch (...) {
    --Db.CascadeDepth;
    throw;
  }
  --Db.CascadeDepth;
}

void TJetForeignKeyEnforcer::DeleteRow(TJetColumnSet& Values) {
  InitJoiners();
  for (TJetJoiner* J : DeleteChecks) CheckNotReferenced(*J, Values, false);
  for (TJetJoiner* J : DeleteCascades) {
    TJetTable* Other = J->ToIndex->IndexData->Table;
    for (const TJetRowId& Id : J->FindAllMatches(Values)) Other->DeleteRow(Id);
  }
  for (TJetJoiner* J : NullCascades) CascadeChange(*J, Values, nullptr);
}

void TJetForeignKeyEnforcer::CascadeChange(TJetJoiner& Joiner, TJetColumnSet& OldValues,
                                           TJetColumnSet* NewValues) {
  TJetTable* Other = Joiner.ToIndex->IndexData->Table;
  const std::vector<TJetRowId> Ids = Joiner.FindAllMatches(OldValues);
  TJetColumns* Cols = Other->GetColumns();
  const int32_t N = std::min(Joiner.FromIndex->GetColumnCount(), Joiner.ToIndex->GetColumnCount());
  for (const TJetRowId& Id : Ids) {
    std::unique_ptr<TJetRow> Row = Other->GetRow(*Joiner.Cursor->RowState, Id, nullptr);
    // The other table's row in its column order, every column named.
    TJetColumnSet Set(false, Cols->GetCount());
    for (int32_t I = 0; I < Cols->GetCount(); ++I) {
      TJetColumn* C = Cols->GetItem(I);
      Set.SetName(I, C->Name);
      Set.SetValue(I, CopyOf(Row->FindValue(C->Name)));
    }
    for (int32_t K = 0; K < N; ++K) {
      TJetColumn* To = Joiner.ToIndex->GetColumn(K);
      std::unique_ptr<TJetValue> V =
          NewValues ? CopyOf(ValueOf(*NewValues, *Joiner.FromIndex->GetColumn(K)))
                    : std::make_unique<TJetValue>();
      Set.SetValue(To->Index, std::move(V));
    }
    Other->UpdateRow(Id, Set);
  }
}

// ---------------------------------------------------------------------------
// The table's side

bool TJetTable::CascadesUpdateOf(const TJetColumn& Column) {
  for (const auto& I : GetIndexes()) {
    if (!I->IsForeignKey || I->RelationshipSide != 1 || !I->CascadeUpdates) continue;
    for (int32_t K = 0; K < I->GetColumnCount(); ++K)
      if (const TJetColumn* C = I->GetColumn(K); C && SameText(C->Name, Column.Name)) return true;
  }
  return false;
}

bool TJetTable::CascadesDelete() {
  for (const auto& I : GetIndexes())
    if (I->IsForeignKey && I->RelationshipSide == 1 && (I->CascadeDeletes || I->CascadeNull)) return true;
  return false;
}

TJetForeignKeyEnforcer& TJetTable::GetForeignKeyEnforcer() {
  if (!ForeignKeyEnforcer) ForeignKeyEnforcer = std::make_unique<TJetForeignKeyEnforcer>(this);
  return *ForeignKeyEnforcer;
}

}  // namespace ax
