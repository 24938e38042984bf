// TCRMetaData: metadata kinds, restrictions and the result layouts.
#include <memory>

#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr const char* SUnsupportedMetaDataKind = "Unsupported metadata kind";

// One row per kind, listing its restriction names in order. Kind is lower-case because lookups use
// the normalised KindKey.
struct TRestrictionsOfKind {
  const char* Kind;
  std::vector<const char*> Names;
};

// Built once, on first use. Kinds missing from the table, such as "metadatakinds", have no
// restrictions.
const std::vector<TRestrictionsOfKind>& RestrictionsTable() {
  static const std::vector<TRestrictionsOfKind> Table = {
      {"restrictions", {"METADATA_NAME"}},
      {"tables", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}},
      {"columns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}},
      {"procedures", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"}},
      {"procedureparameters",
       {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"}},
      {"indexes", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
      {"indexcolumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
      {"constraints",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
      {"constraintcolumns",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"}},
  };
  return Table;
}

// Trims blanks and control characters at both ends and lower-cases.
std::string KindKey(const std::string& Kind) { return LowerCase(Trim(Kind)); }

}  // namespace

// Each helper is reset before the store it was built over, so no helper outlives its TData.
TCRMetaData::~TCRMetaData() {
  DataHelper.reset();
  RecordSetHelper.reset();
  RecordSet.reset();
  Data.reset();
}

// The record set comes from the virtual CreateRecordSet, which runs here after construction, so a
// provider's override takes effect. Mapping rules are disabled on it, and BuildFieldDescs then
// skips mapping, so catalog columns keep their native types.
void TCRMetaData::AfterConstruction() {
  TObject::AfterConstruction();
  Data = New<TMemData>();
  // Layouts come only from the Create*Fields methods through AddField.
  Data->AutoFieldDescs = false;
  RecordSet = CreateRecordSet();
  if (TCRMapRules* Rules = RecordSet->GetMapRules()) Rules->Enabled = false;
  RecordSet->SetProp(pcFetchAll, true);
  RecordSet->SetProp(pcFlatBuffers, false);
  DataHelper = std::make_unique<TDataHelper>(Data.get());
  RecordSetHelper = std::make_unique<TDataHelper>(RecordSet.get());
  Operator = "=";
}

// The base has no record set type; every provider must override this.
std::unique_ptr<TCRRecordSet> TCRMetaData::CreateRecordSet() { AbstractError(); }

void TCRMetaData::RaiseUnsupported() { throw Exception(SUnsupportedMetaDataKind); }

// Both the previous result and the record set are closed before rebinding. The returned TData is
// this object's own Data, so each call ends the result of the previous one.
TData* TCRMetaData::GetMetaData(TCRConnection* Connection, TCRTransaction* Transaction,
                                const std::string& MetaDataKind, const TStrings& Restrictions) {
  Data->Close();
  RecordSet->Close();
  RecordSet->SetConnection(Connection);
  RecordSet->SetTransaction(Transaction);
  return InternalGetMetaData(KindKey(MetaDataKind), Restrictions);
}

// Kind must already be normalised. An empty kind lists the kinds, and an unmatched kind raises
// "Unsupported metadata kind"; because RaiseUnsupported never returns, no return value is needed
// after it.
TData* TCRMetaData::InternalGetMetaData(const std::string& Kind, const TStrings& R) {
  if (Kind.empty() || Kind == "metadatakinds") return GetMetaDataKinds();
  if (Kind == "restrictions") return GetRestrictions(R);
  if (Kind == "tables") return GetTables(R);
  if (Kind == "columns") return GetColumns(R);
  if (Kind == "procedures") return GetProcedures(R);
  if (Kind == "procedureparameters") return GetProcedureParameters(R);
  if (Kind == "indexes") return GetIndexes(R);
  if (Kind == "indexcolumns") return GetIndexColumns(R);
  if (Kind == "constraints") return GetConstraints(R);
  if (Kind == "constraintcolumns") return GetConstraintColumns(R);
  if (Kind == "databases") return GetDatabases(R);
  if (Kind == "datatypes") return GetDataTypes(R);
  if (Kind == "users") return GetUsers(R);
  if (Kind == "roles") return GetRoles(R);
  if (Kind == "userdefinedtypes") return GetUserDefinedTypes(R);
  if (Kind == "packages") return GetPackages(R);
  RaiseUnsupported();
}

// ---------------------------------------------------------------------------
// Layouts

void TCRMetaData::AddField(const std::string& Name, uint16_t DataType, int32_t Length) {
  // The descriptor is held by a unique_ptr until Add succeeds, so an exception from Add frees it.
  // Sizes: text kinds take GetFieldDataSize; the 8-bit kinds and tcBool take 1; the 16-bit kinds
  // take 2; tcSInt32 takes 4; every other kind, large objects included, takes 8.
  auto Owned = std::make_unique<TFieldDesc>(RecordSet->DataClass());
  TFieldDesc* F = Owned.get();
  F->Name = F->ActualName = Name;
  F->SetDataType(DataType);
  switch (DataType) {
    // Text keeps a length word and a terminator beside its characters.
    case tcAnsiStr:
    case tcWideStr: F->Size = TData::GetFieldDataSize(DataType, Length); break;
    case tcSInt8: case tcUInt8: case tcBool: F->Size = 1; break;
    case tcSInt16: case tcUInt16: F->Size = 2; break;
    case tcSInt32: F->Size = 4; break;
    default: F->Size = 8; break;
  }
  // A length of 0 or -1 leaves the descriptor's default Length.
  if (Length > 0) F->Length = uint16_t(Length);
  Data->FieldDescs->Add(F);
  Owned.release();  // the descriptor list owns it now
  // FieldNo is the 1-based position: for example, the third field added gets 3.
  F->FieldNo = uint16_t(Data->FieldDescs->Count());
}

namespace {

// One column of a layout: name, type and the length passed to AddField.
struct TColumnDef {
  const char* Name;
  uint16_t Type;
  int32_t Length;
};

}  // namespace

// Rows of another layout cannot outlive the change: the store is closed
// first (its records are freed under the layout they were made with).
#define AX_LAYOUT(...)                                                     \
  do {                                                                     \
    static const TColumnDef Cols[] = {__VA_ARGS__};                        \
    Data->Close();                                                         \
    Data->ClearFields();                                                   \
    for (const TColumnDef& C : Cols) AddField(C.Name, C.Type, C.Length);   \
    Data->InternalInitFields();                                            \
  } while (0)

void TCRMetaData::CreateMetaDataKindsFields() { AX_LAYOUT({"METADATA_NAME", tcAnsiStr, 50}); }

void TCRMetaData::CreateRestrictionsFields() {
  AX_LAYOUT({"METADATA_NAME", tcAnsiStr, 50}, {"RESTRICTION_NAME", tcAnsiStr, 50});
}

void TCRMetaData::CreateTablesFields() {
  AX_LAYOUT({"TABLE_CATALOG", tcAnsiStr, 100}, {"TABLE_SCHEMA", tcAnsiStr, 100},
            {"TABLE_NAME", tcAnsiStr, 100}, {"TABLE_TYPE", tcAnsiStr, 50});
}

// DEFAULT_VALUE is a large object with length 0, so it gets 8 bytes and keeps its default Length.
void TCRMetaData::CreateColumnsFields() {
  AX_LAYOUT({"TABLE_CATALOG", tcAnsiStr, 100}, {"TABLE_SCHEMA", tcAnsiStr, 100},
            {"TABLE_NAME", tcAnsiStr, 100}, {"COLUMN_NAME", tcAnsiStr, 100},
            {"POSITION", tcSInt32, -1}, {"DATA_TYPE", tcAnsiStr, 50},
            {"DATA_LENGTH", tcSInt32, -1}, {"DATA_PRECISION", tcSInt32, -1},
            {"DATA_SCALE", tcSInt32, -1}, {"NULLABLE", tcSInt32, -1},
            {"DEFAULT_VALUE", tcLobAnsi, 0});
}

void TCRMetaData::CreateProceduresFields() {
  AX_LAYOUT({"PROCEDURE_CATALOG", tcAnsiStr, 100}, {"PROCEDURE_SCHEMA", tcAnsiStr, 100},
            {"PROCEDURE_NAME", tcAnsiStr, 100}, {"PROCEDURE_TYPE", tcAnsiStr, 50});
}

void TCRMetaData::CreateProcedureParametersFields() {
  AX_LAYOUT({"PROCEDURE_CATALOG", tcAnsiStr, 100}, {"PROCEDURE_SCHEMA", tcAnsiStr, 100},
            {"PROCEDURE_NAME", tcAnsiStr, 100}, {"PARAMETER_NAME", tcAnsiStr, 100},
            {"POSITION", tcSInt32, -1}, {"DIRECTION", tcAnsiStr, 10},
            {"DATA_TYPE", tcAnsiStr, 50}, {"DATA_LENGTH", tcSInt32, -1},
            {"DATA_PRECISION", tcSInt32, -1}, {"DATA_SCALE", tcSInt32, -1});
}

void TCRMetaData::CreateIndexesFields() {
  AX_LAYOUT({"TABLE_CATALOG", tcAnsiStr, 100}, {"TABLE_SCHEMA", tcAnsiStr, 100},
            {"TABLE_NAME", tcAnsiStr, 100}, {"INDEX_CATALOG", tcAnsiStr, 100},
            {"INDEX_SCHEMA", tcAnsiStr, 100}, {"INDEX_NAME", tcAnsiStr, 100},
            {"UNIQUE", tcSInt32, -1});
}

void TCRMetaData::CreateIndexColumnsFields() {
  AX_LAYOUT({"TABLE_CATALOG", tcAnsiStr, 100}, {"TABLE_SCHEMA", tcAnsiStr, 100},
            {"TABLE_NAME", tcAnsiStr, 100}, {"INDEX_CATALOG", tcAnsiStr, 100},
            {"INDEX_SCHEMA", tcAnsiStr, 100}, {"INDEX_NAME", tcAnsiStr, 100},
            {"COLUMN_NAME", tcAnsiStr, 100}, {"COLUMN_POSITION", tcSInt32, -1},
            {"SORT_ORDER", tcAnsiStr, 4});
}

void TCRMetaData::CreateConstraintsFields() {
  AX_LAYOUT({"TABLE_CATALOG", tcAnsiStr, 100}, {"TABLE_SCHEMA", tcAnsiStr, 100},
            {"TABLE_NAME", tcAnsiStr, 100}, {"CONSTRAINT_NAME", tcAnsiStr, 100},
            {"CONSTRAINT_TYPE", tcAnsiStr, 100}, {"INDEX_CATALOG", tcAnsiStr, 100},
            {"INDEX_SCHEMA", tcAnsiStr, 100}, {"INDEX_NAME", tcAnsiStr, 100});
}

void TCRMetaData::CreateConstraintColumnsFields() {
  AX_LAYOUT({"TABLE_CATALOG", tcAnsiStr, 100}, {"TABLE_SCHEMA", tcAnsiStr, 100},
            {"TABLE_NAME", tcAnsiStr, 100}, {"CONSTRAINT_NAME", tcAnsiStr, 100},
            {"COLUMN_NAME", tcAnsiStr, 100}, {"COLUMN_POSITION", tcSInt32, -1});
}

void TCRMetaData::CreateDatabasesFields() { AX_LAYOUT({"DATABASE_NAME", tcAnsiStr, 100}); }

#undef AX_LAYOUT

// ---------------------------------------------------------------------------
// Kinds and restrictions

void TCRMetaData::GetMetaDataKindsList(TStringList& List) {
  // Filled unsorted, then sorted case-insensitively, so callers enumerate the kinds alphabetically
  // rather than in the written order.
  List.Clear();
  List.SetSorted(false);
  for (const char* K : {"MetaDataKinds", "Restrictions", "Tables", "Columns", "Procedures",
                        "ProcedureParameters", "Indexes", "IndexColumns", "Constraints",
                        "ConstraintColumns"})
    List.Add(K);
  List.SetCaseSensitive(false);
  List.SetSorted(true);
}

// MetaDataKind is compared exactly with the lower-case table keys, so callers must pass a
// normalised kind. An unknown kind leaves the list empty.
void TCRMetaData::GetRestrictionsList(TStringList& List, const std::string& MetaDataKind) {
  List.Clear();
  for (const TRestrictionsOfKind& R : RestrictionsTable())
    if (MetaDataKind == R.Kind) {
      for (const char* N : R.Names) List.Add(N);
      return;
    }
}

// Must follow a Create*Fields call, because Open and AllocBuffer work from the current layout.
void TCRMetaData::OpenData() {
  Data->Open();
  DataHelper->AllocBuffer();
}

// One row per kind, with the name in field 1. The store is rewound so readers start at the first
// row.
TData* TCRMetaData::GetMetaDataKinds() {
  TStringList Kinds;
  GetMetaDataKindsList(Kinds);
  CreateMetaDataKindsFields();
  OpenData();
  for (int32_t I = 0; I < Kinds.Count(); ++I) {
    DataHelper->InitRecord();
    DataHelper->SetFieldValue(1, Variant(Kinds[I]));
    DataHelper->AppendRecord();
  }
  Data->SetToBegin();
  return Data.get();
}

// The filter comes from the "METAINFO_NAME" value and is normalised. With a filter, rows show the
// normalised name. Example: " Tables " becomes "tables" and yields four rows. Without a filter,
// each kind is shown in its display spelling but looked up lower-cased.
TData* TCRMetaData::GetRestrictions(const TStrings& Restrictions) {
  const std::string Filter = KindKey(Restrictions.Values("METAINFO_NAME"));
  CreateRestrictionsFields();
  OpenData();
  TStringList Names;
  auto AddRows = [&](const std::string& Kind, const std::string& Shown) {
    GetRestrictionsList(Names, Kind);
    for (int32_t I = 0; I < Names.Count(); ++I) {
      DataHelper->InitRecord();
      DataHelper->SetFieldValue(1, Variant(Shown));
      DataHelper->SetFieldValue(2, Variant(Names[I]));
      DataHelper->AppendRecord();
    }
  };
  if (!Filter.empty()) {
    AddRows(Filter, Filter);
  } else {
    TStringList Kinds;
    GetMetaDataKindsList(Kinds);
    for (int32_t I = 0; I < Kinds.Count(); ++I) AddRows(LowerCase(Kinds[I]), Kinds[I]);
  }
  Data->SetToBegin();
  return Data.get();
}

// Catalog kinds from tables to constraints are abstract in the base; the remaining kinds raise the
// unsupported error unless a provider overrides them.
TData* TCRMetaData::GetTables(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetColumns(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetProcedures(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetProcedureParameters(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetIndexes(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetIndexColumns(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetConstraints(const TStrings&) { AbstractError(); }
TData* TCRMetaData::GetConstraintColumns(const TStrings&) { RaiseUnsupported(); }
TData* TCRMetaData::GetDatabases(const TStrings&) { RaiseUnsupported(); }
TData* TCRMetaData::GetDataTypes(const TStrings&) { RaiseUnsupported(); }
TData* TCRMetaData::GetUsers(const TStrings&) { RaiseUnsupported(); }
TData* TCRMetaData::GetRoles(const TStrings&) { RaiseUnsupported(); }
TData* TCRMetaData::GetUserDefinedTypes(const TStrings&) { RaiseUnsupported(); }
TData* TCRMetaData::GetPackages(const TStrings&) { RaiseUnsupported(); }

// ---------------------------------------------------------------------------
// Helpers for providers

void TCRMetaData::CopyMetaDataKindsList(TStrings& List) {
  // Copies the sorted kind list into any TStrings.
  TStringList Kinds;
  GetMetaDataKindsList(Kinds);
  List.Clear();
  for (int32_t I = 0; I < Kinds.Count(); ++I) List.Add(Kinds[I]);
}

void TCRMetaData::CopyRestrictionsList(TStrings& List, const std::string& MetaDataKind) {
  TStringList Names;
  // The kind is normalised here, unlike a direct call to GetRestrictionsList.
  GetRestrictionsList(Names, KindKey(MetaDataKind));
  List.Clear();
  for (int32_t I = 0; I < Names.Count(); ++I) List.Add(Names[I]);
}

void TCRMetaData::CopyRowValues(const std::vector<int32_t>& SourceFieldNos,
                                const std::vector<int32_t>& TargetFieldNos) {
  // Numbers are paired by index, and any extra entries in the longer vector are ignored. Values
  // are read from the record set's current row and written to the current Data record.
  const size_t N = std::min(SourceFieldNos.size(), TargetFieldNos.size());
  Variant V;
  for (size_t I = 0; I < N; ++I) {
    RecordSetHelper->GetFieldValue(V, SourceFieldNos[I]);
    DataHelper->SetFieldValue(TargetFieldNos[I], V);
  }
}

void TCRMetaData::ParseTypeFilter(std::vector<bool>& Flags, const std::string& Text,
                                  const std::vector<std::string>& Names) {
  // Empty text turns every flag on, meaning no filter. Otherwise items are split on commas,
  // trimmed and matched case-insensitively. An item that matches nothing is ignored, and each item
  // sets only the first name it matches. Example: Names {"TABLE","VIEW"} with text " view,x" gives
  // {false,true}.
  Flags.assign(Names.size(), Text.empty());
  if (Text.empty()) return;
  size_t Start = 0;
  // The <= condition also visits a trailing empty item, as in "a,". The loop ends once Start
  // passes the end of the text.
  while (Start <= Text.size()) {
    size_t End = Text.find(',', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Item = UpperCase(Trim(Text.substr(Start, End - Start)));
    for (size_t I = 0; I < Names.size(); ++I)
      if (UpperCase(Names[I]) == Item) {
        Flags[I] = true;
        break;
      }
    Start = End + 1;
  }
}

void TCRMetaData::BuildWhereFromRestrictions(std::string& Where, const std::string& Column,
                                             const std::string& Value, bool Force) {
  // Appends a "Column Operator 'value'" term, joined to earlier terms with AND. An empty value is
  // skipped unless Force is set, in which case it becomes "Column IS NULL".
  if (Value.empty() && !Force) return;
  std::string Normalized;
  // The value is normalised by the SQL info of the record set's command, or by the shared one when
  // there is no command.
  TSQLInfo* Info = RecordSet->GetCommand() ? RecordSet->GetCommand()->GetSQLInfo() : SharedSQLInfo();
  Info->NormalizeName(Normalized, Value, false, true);
  // A non-empty value that normalises to empty is dropped, unless Force is set; with Force it
  // compares against ''.
  if (!Force && Normalized.empty()) return;
  if (!Where.empty()) Where += " AND ";
  if (!Value.empty()) {
    std::string Literal = "'";
    for (char C : Normalized) {
      Literal += C;
      // Single quotes are doubled. Example: if O'X normalises to O'X, the term reads TABLE_NAME =
      // 'O''X'.
      if (C == '\'') Literal += '\'';
    }
    Where += Column + " " + Operator + " " + Literal + "'";
  } else {
    Where += Column + " IS NULL";
  }
}

}  // namespace ax
