// Linked tables: a catalog object that stands for a table of another
// Access file; every operation is answered by that table.
#include "jet/JetTable.h"

namespace ax {

// Makes a linked table whose database is Other and whose name is ForeignName, the name the table
// has in that other file. Failures to reach it are recorded by Init rather than raised here, so
// building the local catalog goes on past a missing or unreadable linked file.
std::unique_ptr<TJetTable> TJetLinkedTable::Create(TJetDatabase* Other,
                                                   const std::string& ForeignName, int32_t Id,
                                                   int64_t Flags) {
  auto T = std::make_unique<TJetLinkedTable>();
  T->Init(Other, ForeignName, Id, Flags);
  return T;
}

void TJetLinkedTable::Init(TJetDatabase* ADatabase, const std::string& AName,
                           int32_t ADefinitionPage, int64_t ACatalogFlags) {
  // The base table is set up first so that Database and Name are in place; the lookup below reads
  // both.
  TJetTable::Init(ADatabase, AName, ADefinitionPage, ACatalogFlags);
  ForeignTable = nullptr;
  OpenError.clear();
  try {
    // A linked table with no database gets the same message that Connect raises for a table the
    // other file lacks.
    if (!Database)
      throw EJetError("Linked table \"%s\" is not found in the system catalog", {NulEscaped(Name)});
    // The other file is opened on the first lookup made through it; a failure lands in the handler
    // below like a missing table.
    if (!Database->Opened) Database->OpenFile();
    ForeignTable = Database->GetTable(Name);
  } catch (const Exception& E) {
    // The rest of the local file stays usable; the error is reported when
    // the table is used.
    ForeignTable = nullptr;
    OpenError = E.Message();
  }
}

// Every forwarding method below reaches the other table through here. It returns at once once the
// table was found; otherwise it raises the recorded open failure, or the not-found error when
// nothing was recorded.
void TJetLinkedTable::Connect() {
  if (ForeignTable) return;
  if (!OpenError.empty()) throw EJetError(OpenError);
  throw EJetError("Linked table \"%s\" is not found in the system catalog", {NulEscaped(Name)});
}

TJetTable& TJetLinkedTable::Foreign() {
  Connect();
  return *ForeignTable;
}

// The buffer holds the local page of the catalog object id, which is not
// the other table's definition; that table is reloaded by its own database.
void TJetLinkedTable::Reload(std::unique_ptr<TJetByteBuffer>&) {}

// Column is one of the other table's own columns, since GetColumns hands out that table's list.
std::unique_ptr<TJetValue> TJetLinkedTable::GetColumnValue(TJetRowState& RowState,
                                                           const TJetRowId& RowId,
                                                           TJetColumn& Column) {
  return Foreign().GetColumnValue(RowState, RowId, Column);
}

TJetColumns* TJetLinkedTable::GetColumns() { return Foreign().GetColumns(); }
TJetColumns* TJetLinkedTable::GetDisplayColumns() { return Foreign().GetDisplayColumns(); }
TJetUsageMap* TJetLinkedTable::GetOwnedPages() { return Foreign().GetOwnedPages(); }
uint8_t TJetLinkedTable::GetTableType() { return Foreign().GetTableType(); }
int32_t TJetLinkedTable::GetModCount() { return Foreign().GetModCount(); }

std::unique_ptr<TJetRow> TJetLinkedTable::GetRow(TJetRowState& RowState, const TJetRowId& RowId,
                                                 const TJetColumnSet* ColumnNames) {
  return Foreign().GetRow(RowState, RowId, ColumnNames);
}

// Unlike the other members, this one never raises: an unreached table counts 0 columns.
int32_t TJetLinkedTable::GetColumnCount() {
  return ForeignTable ? ForeignTable->GetColumnCount() : 0;
}

TJetColumn* TJetLinkedTable::GetColumn(const std::string& AName) {
  return Foreign().GetColumn(AName);
}

std::vector<std::unique_ptr<TJetIndex>>& TJetLinkedTable::GetIndexes() {
  return Foreign().GetIndexes();
}

TJetIndex* TJetLinkedTable::GetPrimaryKey() { return Foreign().GetPrimaryKey(); }

TJetIndex* TJetLinkedTable::FindIndexByColumns(const std::vector<std::string>& Names,
                                               TJetIndexFeature Feature) {
  return Foreign().FindIndexByColumns(Names, Feature);
}

bool TJetLinkedTable::IsKeyColumn(TJetColumn* Column, bool PrimaryKeyOnly) {
  return Foreign().IsKeyColumn(Column, PrimaryKeyOnly);
}

bool TJetLinkedTable::TestCondition(TJetColumnMatcher Matcher, const std::string& ColumnName,
                                    const TJetValue& SearchValue, const TJetValue& RowValue) {
  return Foreign().TestCondition(Matcher, ColumnName, SearchValue, RowValue);
}

// Rows are added, changed and deleted in the other file, under that table's own checks.
TJetRowId TJetLinkedTable::AddRow(TJetColumnSet& Values) { return Foreign().AddRow(Values); }

void TJetLinkedTable::UpdateRow(const TJetRowId& RowId, TJetColumnSet& Values) {
  Foreign().UpdateRow(RowId, Values);
}

void TJetLinkedTable::DeleteRow(const TJetRowId& RowId) { Foreign().DeleteRow(RowId); }

}  // namespace ax
