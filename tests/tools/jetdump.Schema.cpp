// jetdump --props and --schema: what the engine reads of table definitions
// and property maps, printed for comparison with other readers.
//
//   jetdump --props FILE TABLE   the property maps of one table in the form
//                                of mdb-prop: a "name: " line per owner
//                                ("(none)" for the table itself), then one
//                                "\tNAME: VALUE" line per property
//   jetdump --props FILE         "object: MSysDb" and the database's maps
//                                (the LvProp of the catalog row "MSysDb"),
//                                then "object: TABLE" and the maps of each
//                                user table
//   jetdump --schema FILE        per user table, tab-separated lines (size:
//                                characters for text, bytes otherwise):
//     table  NAME
//     column NAME  TYPE  size=N  [precision=P  scale=S]  required|not null|nullable
//            [autonumber]  [calculated=STORED TYPE]
//     index  NAME  primary|unique|foreign|index  COLUMN[ DESC] ...
//
// Property values: texts as names are shown (escaped whole when they hold a
// control character), Yes/No as yes/no, numbers exact, dates as
// YYYY-MM-DD HH:MM:SS, GUIDs (the Binary "GUID" property too) in braces,
// other binary values as
// "(binary data of length N)". Maps without properties (the engine makes an
// empty one for every column that has none) are not printed. Columns are in
// display order, indexes in index-number order; "not null" marks a Yes/No
// column, whose value is a bit of the row's null mask and so never null.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "JetExport.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"
#include "rtl/Bcd.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

void Print(const std::string& S) { std::fwrite(S.data(), 1, S.size(), stdout); }

std::string PropertyValueText(const TJetProperty& P) {
  const TJetValue* V = P.Value.get();
  if (!V || V->IsNull()) return "(null)";
  const Variant& X = V->Value;
  switch (P.DataType) {
    case jdtBoolean: return V->GetAsInt64() != 0 ? "yes" : "no";
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt:
    case jdtComplex: return std::to_string(V->GetAsInt64());
    case jdtCurrency: return jetexport::CurrencyText(X.AsCurrency());
    case jdtSingle: return jetexport::FloatText(X.AsDouble(), true);
    case jdtDouble: return jetexport::FloatText(X.AsDouble(), false);
    case jdtDateTime: return jetexport::DateTimeText(X.AsDouble());
    case jdtNumeric: return BcdToStr(X.AsBcd());
    case jdtBinary:
      // Access keeps the GUID of a table or column as 16 bytes of type Binary.
      if (AnsiUpperCase(P.Name) == "GUID") {
        TBytes B = X.IsArray() ? VarArrayToBytes(X) : V->GetAsBytes();
        if (B.size() == 16) return TJetColumn::BytesToGuid(B);
      }
      [[fallthrough]];
    case jdtOle:
    case jdtUnknown0D:
    case jdtUnknown11:
    case jdtUnsupportedFixed:
    case jdtUnsupported: {
      TBytes B = X.IsArray() ? VarArrayToBytes(X) : V->GetAsBytes();
      return "(binary data of length " + std::to_string(B.size()) + ")";
    }
    // A text comes from the file as a name does: shown escaped when it
    // holds a control, which would act on the terminal.
    default: return NulEscaped(V->GetAsString());
  }
}

void PrintMaps(const TJetPropertyMaps& Maps) {
  std::string Out;
  for (const auto& M : Maps.Maps) {
    const TJetPropertyMap& Map = *M.second;
    if (Map.Properties.empty()) continue;
    Out += "name: " + (Map.Name.empty() ? std::string("(none)") : NulEscaped(Map.Name)) + "\n";
    for (const auto& P : Map.Properties)
      Out += "\t" + NulEscaped(P.second->Name) + ": " + PropertyValueText(*P.second) + "\n";
    Out += "\n";
  }
  Print(Out);
}

// The database's own properties: the LvProp blob of the catalog row
// "MSysDb". No such row, or an empty blob, prints nothing.
void PrintDatabaseProperties(TJetDatabase& Db) {
  if (!Db.CatalogTable) return;
  TJetColumnSet Names;
  Names.AddName(CatColName);
  Names.AddName(CatColId);
  Names.AddName(CatColLvProp);
  TJetCursor C(Db.CatalogTable);
  while (C.Next()) {
    std::unique_ptr<TJetRow> Row = C.GetCurrentRow(&Names);
    if (Row->GetString(CatColName) != "MSysDb") continue;
    TJetPropertyMaps Maps(nullptr);
    Maps.Format = Db.Format.get();
    Maps.Read(Row->GetBytes(CatColLvProp), Row->GetInteger(CatColId), Row->RowId);
    PrintMaps(Maps);
    return;
  }
}

void PrintTableProperties(TJetTable& Table) {
  Table.Connect();
  if (Table.PropertyMaps) PrintMaps(*Table.PropertyMaps);
}

int DumpProps(const std::string& Path, const char* TableName) {
  TJetDatabases Databases;
  TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Db->Open(Path, /*ReadOnly=*/true);
  if (TableName) {
    PrintTableProperties(*Db->GetTable(TableName));
    return 0;
  }
  Print("object: MSysDb\n");
  PrintDatabaseProperties(*Db);
  for (const std::string& Name : Db->GetTableNames()) {
    Print("object: " + NulEscaped(Name) + "\n");
    PrintTableProperties(*Db->GetTable(Name));
  }
  return 0;
}

std::string TypeName(uint8_t Code) {
  const TJetTypeDesc* D = TJetDataType::FindTypeDesc(Code);
  return D ? D->Name : "type " + std::to_string(Code);
}

std::string ColumnLine(TJetColumn& C) {
  // Fixed types take their type's size whatever the descriptor's length
  // field says (calculated columns store their wrapped length there).
  const bool Fixed = C.DataType && !C.DataType->IsVariableLength();
  const int32_t Size = Fixed ? C.DataType->FixedSize : C.LengthInUnits();
  std::string Type = TypeName(C.TypeCode);
  // A type code the engine does not know keeps its bytes; name the code too.
  if (C.TypeCode == jdtUnsupported || C.TypeCode == jdtUnsupportedFixed)
    Type += " (" + std::to_string(C.StoredTypeCode) + ")";
  std::string S = "column\t" + NulEscaped(C.Name) + "\t" + Type + "\tsize=" + std::to_string(Size);
  if (C.DataType && C.DataType->HasPrecision)
    S += "\tprecision=" + std::to_string(C.Precision) + "\tscale=" + std::to_string(C.Scale);
  S += C.Required ? "\trequired" : C.IsMaskBoolean() ? "\tnot null" : "\tnullable";
  if (C.IsAutoNumber) S += "\tautonumber";
  if (C.IsCalculated) S += "\tcalculated=" + TypeName(C.StoredTypeCode);
  return S + "\n";
}

std::string IndexLine(TJetIndex& I) {
  const char* Kind = I.IsPrimaryKey()                          ? "primary"
                     : I.IsForeignKey                          ? "foreign"
                     : I.IndexData && I.IndexData->IsUnique() ? "unique"
                                                               : "index";
  std::string S = "index\t" + NulEscaped(I.Name) + "\t" + Kind;
  for (int32_t K = 0; K < I.GetColumnCount(); ++K) {
    TJetColumn* C = I.GetColumn(K);
    S += '\t';
    S += C ? NulEscaped(C->Name) : std::string("?");
    if (!I.IsAscending(K)) S += " DESC";
  }
  return S + "\n";
}

int DumpSchema(const std::string& Path) {
  TJetDatabases Databases;
  TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Db->Open(Path, /*ReadOnly=*/true);
  for (const std::string& Name : Db->GetTableNames()) {
    TJetTable* T = Db->GetTable(Name);
    T->Connect();
    std::string Out = "table\t" + NulEscaped(Name) + "\n";
    TJetColumns* Cols = T->GetDisplayColumns();
    for (int32_t I = 0; I < Cols->GetCount(); ++I) Out += ColumnLine(*Cols->GetItem(I));
    for (auto& I : T->GetIndexes()) Out += IndexLine(*I);
    Print(Out);
  }
  return 0;
}

}  // namespace

// The --props and --schema options; -1 when argv names neither (or has the
// wrong number of arguments for it).
int SchemaOptions(int argc, char** argv) {
  if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "--props") == 0)
    return DumpProps(argv[2], argc == 4 ? argv[3] : nullptr);
  if (argc == 3 && std::strcmp(argv[1], "--schema") == 0) return DumpSchema(argv[2]);
  return -1;
}
