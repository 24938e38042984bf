// Metadata of an Access connection.
#include "access/JetVirtualMetaData.h"

#include <algorithm>

#include "access/CRVirtualDataTypeMap.h"
#include "access/JetVirtualConnection.h"
#include "jet/JetDataType.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Text.h"

namespace ax {

namespace {

// The named restriction's value with surrounding whitespace trimmed.
std::string Restriction(const TStrings& R, const char* Name) { return Trim(R.Values(Name)); }

// Builds a single-quoted SQL literal by doubling each embedded quote, e.g. O'Neil becomes
// 'O''Neil'.
std::string Literal(const std::string& S) {
  std::string R = "'";
  for (char C : S) {
    R += C;
    if (C == '\'') R += '\'';
  }
  return R + "'";
}

// Drops every "%" and every "\" that is not directly after "\" or "'".
std::string WithoutWildcards(const std::string& S) {
  std::string R;
  for (size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    if (C == '%') continue;
    // Example: "ab%\_c" loses the "%", then the "\" (it follows "%"), giving "ab_c".
    if (C == '\\' && !(I > 0 && (S[I - 1] == '\\' || S[I - 1] == '\''))) continue;
    R += C;
  }
  return R;
}

// A "%" always counts, escaped or not; a lone "\" never makes a pattern.
bool IsPattern(const std::string& S) {
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%') return true;
    if (S[I] == '_' && !(I > 0 && S[I - 1] == '\\')) return true;
  }
  return false;
}

// "%" any run, "_" any one character, "\" makes the next one literal. The
// table of reachable states keeps it linear in the pattern per character.
bool PatternMatch(const std::string& Text, const std::string& Pattern) {
  // One pattern element: a literal character, "_" (Any) or "%" (Run).
  struct TItem {
    char C;
    bool Any;   // "_"
    bool Run;   // "%"
  };
  std::vector<TItem> P;
  for (size_t I = 0; I < Pattern.size(); ++I) {
    const char C = Pattern[I];
    // A trailing "\" with nothing after it is kept as a literal backslash.
    if (C == '\\' && I + 1 < Pattern.size()) P.push_back({Pattern[++I], false, false});
    else if (C == '%') P.push_back({0, false, true});
    else if (C == '_') P.push_back({0, true, false});
    else P.push_back({C, false, false});
  }
  // Cur[K] means the first K elements can match the text consumed so far; Cur[P.size()] is the
  // accepting state.
  std::vector<bool> Cur(P.size() + 1, false), Next(P.size() + 1, false);
  // A "%" may match nothing, so a reachable "%" also makes the next state reachable; rising K lets
  // runs of consecutive "%" propagate in one pass.
  auto Close = [&](std::vector<bool>& S) {
    for (size_t K = 0; K < P.size(); ++K)
      if (S[K] && P[K].Run) S[K + 1] = true;
  };
  Cur[0] = true;
  Close(Cur);
  for (char T : Text) {
    std::fill(Next.begin(), Next.end(), false);
    for (size_t K = 0; K < P.size(); ++K) {
      if (!Cur[K]) continue;
      // A "%" consumes the character and stays put; Close then lets it advance. Trace "A%C" on
      // "ABC": states {1,2} after A, {1,2} after B, {1,2,3} after C, so it matches.
      if (P[K].Run) Next[K] = true;
      else if (P[K].Any || P[K].C == T) Next[K + 1] = true;
    }
    Close(Next);
    std::swap(Cur, Next);
  }
  return Cur[P.size()];
}

// Maps an MSysObjects Type and Flags pair to a kind: Type 1 is a system table when either flag bit
// is set, else a table; 5 is a view; 4 and 6 are linked tables; anything else is other.
int32_t KindOf(int32_t Type, int64_t Flags) {
  const uint32_t F = uint32_t(Flags);
  switch (Type) {
    case 1: return (F & 0x80000000u) || (F & 0x2u) ? jtkSystemTable : jtkTable;
    case 5: return jtkView;
    case 4:
    case 6: return jtkLinkedTable;
    default: return jtkOther;
  }
}

// A Boolean or integer restriction text; anything else is 0.
int32_t UniqueRestriction(const std::string& S) {
  if (SameText(S, "True")) return 1;
  if (SameText(S, "False")) return 0;
  int64_t N = 0;
  // Unparsable text yields 0, which IndexRows treats as no UNIQUE filter, as it does "False".
  return TryStrToInt64(S, N) ? int32_t(N) : 0;
}

std::string IntText(int32_t N) { return std::to_string(N); }

// A foreign-key index on the referencing table of its relationship (side 1
// is the referenced table's).
bool IsReferencingSide(const TJetIndex& X) { return X.IsForeignKey && X.RelationshipSide != 1; }

}  // namespace

// An empty restriction matches every name. A pattern is matched after uppercasing both sides;
// otherwise the whole name is compared case-insensitively after stripping wildcards, e.g.
// "Ord\_Items" (escaped "_", not a pattern) compares as "Ord_Items".
bool TJetVirtualMetaData::NameMatches(const std::string& Name, const std::string& R) {
  if (R.empty()) return true;
  if (IsPattern(R)) return PatternMatch(UpperCase(Name), UpperCase(R));
  return SameText(Name, WithoutWildcards(R));
}

// Every getter reaches the Jet connection through this; it throws EInvalidCast when there is no
// record set or its connection is not a Jet one.
TJetVirtualConnection* TJetVirtualMetaData::Jet() {
  auto* C = RecordSet ? dynamic_cast<TJetVirtualConnection*>(RecordSet->GetConnection()) : nullptr;
  if (!C) throw EInvalidCast("Invalid class typecast");
  return C;
}

std::unique_ptr<TCRRecordSet> TJetVirtualMetaData::CreateRecordSet() {
  return New<TJetVirtualRecordSet>();
}

// InternalGetMetaData accepts only these kinds, compared case-insensitively.
void TJetVirtualMetaData::GetMetaDataKindsList(TStringList& List) {
  List.Clear();
  for (const char* K : {"MetaDataKinds", "Restrictions", "Databases", "Tables", "Columns",
                        "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"})
    List.Add(K);
}

// Kinds are compared case-insensitively; the six listed kinds get their own restriction names, and
// every other kind falls back to the base class.
void TJetVirtualMetaData::GetRestrictionsList(TStringList& List, const std::string& Kind) {
  struct TKind {
    const char* Kind;
    std::vector<const char*> Names;
  };
  static const TKind kKinds[] = {
      {"tables", {"TABLE_NAME", "TABLE_TYPE"}},
      {"columns", {"TABLE_NAME", "COLUMN_NAME"}},
      {"indexes", {"INDEX_NAME", "UNIQUE"}},
      {"indexcolumns", {"TABLE_NAME", "INDEX_NAME", "COLUMN_NAME", "UNIQUE"}},
      {"constraints", {"CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
      {"constraintcolumns", {"CONSTRAINT_NAME", "COLUMN_NAME"}},
  };
  for (const TKind& K : kKinds) {
    if (!SameText(Kind, K.Kind)) continue;
    List.Clear();
    for (const char* N : K.Names) List.Add(N);
    return;
  }
  TSQLiteMetaData::GetRestrictionsList(List, Kind);
}

TData* TJetVirtualMetaData::InternalGetMetaData(const std::string& Kind,
                                               const TStrings& Restrictions) {
  TStringList Kinds;
  GetMetaDataKindsList(Kinds);
  bool Known = false;
  // Every entry is compared; one case-insensitive hit is enough.
  for (int32_t I = 0; I < Kinds.Count(); ++I) Known = Known || SameText(Kinds.Get(I), Kind);
  // An unknown kind throws, with its name quoted in the message, before the base class sees it.
  if (!Known) throw Exception(Format(SUnsupportedMetaDataKind, {NulEscaped(Kind, '"')}));
  return TSQLiteMetaData::InternalGetMetaData(Kind, Restrictions);
}

// ---------------------------------------------------------------------------
// Tables

std::vector<TJetVirtualMetaData::TTableEntry> TJetVirtualMetaData::GetTableList(
    const TStrings& Restrictions) {
  TJetVirtualConnection* C = Jet();
  std::string Name = Restriction(Restrictions, "TABLE_NAME");
  if (!Name.empty()) {
    std::string Plain;
    // The name is normalized by the connection's SQL info first, then wildcards and escapes are
    // stripped before it goes into the LIKE condition.
    C->GetSQLInfo()->NormalizeName(Plain, Name, false, true);
    Name = WithoutWildcards(Plain);
  }
  std::vector<std::string> Types;
  {
    // TABLE_TYPE becomes uppercase words split on spaces, commas and tabs, e.g. "table, view"
    // gives {"TABLE", "VIEW"}; the appended space flushes the last word.
    std::string T = UpperCase(Restriction(Restrictions, "TABLE_TYPE"));
    for (char& Ch : T)
      if (Ch == ',' || Ch == '\t') Ch = ' ';
    std::string Word;
    for (char Ch : T + " ") {
      if (Ch == ' ') {
        if (!Word.empty()) Types.push_back(Word);
        Word.clear();
      } else {
        Word += Ch;
      }
    }
  }
  auto Wants = [&](const char* T) { return std::find(Types.begin(), Types.end(), T) != Types.end(); };

  std::vector<TTableEntry> R;
  // Only catalog objects under the main database's tables parent are listed.
  std::string Where =
      std::string("ParentId = ") + IntText(C->GetMainDatabase()->TablesParentId);
  if (!Name.empty()) Where += " and Name like " + Literal(Name);
  Variant V;
  ForEachRow(*RecordSet, *RecordSetHelper,
             "select Id, ParentId, Type, Flags, Name from MSysObjects where " + Where +
                 " order by Name",
             [&] {
               // Field indexes are 1-based in select order: 3 is Type, 4 Flags, 5 Name.
               RecordSetHelper->GetFieldValue(V, 3);
               const int32_t Type = V.IsNull() ? 0 : V.AsInteger();
               RecordSetHelper->GetFieldValue(V, 4);
               const int64_t Flags = V.IsNull() ? 0 : V.AsInt64();
               const int32_t Kind = KindOf(Type, Flags);
               // With no TABLE_TYPE every kind from MSysObjects is kept, views and others
               // included; a given list keeps only the named table kinds here.
               if (!Types.empty()) {
                 const bool Keep = (Kind == jtkTable && Wants("TABLE")) ||
                                   (Kind == jtkLinkedTable && Wants("LINKED_TABLE")) ||
                                   (Kind == jtkSystemTable && Wants("SYSTEM_TABLE"));
                 if (!Keep) return;
               }
               RecordSetHelper->GetFieldValue(V, 5);
               R.push_back({V.IsNull() ? std::string() : V.AsString(), Kind});
             });
  // Engine views from sqlite_master are added only when VIEW is named, so an empty TABLE_TYPE
  // leaves them out.
  if (Wants("VIEW")) {
    std::string Cond;
    // View names are matched exactly, case-insensitively, with no wildcards.
    if (!Name.empty()) Cond = "lower(name) = " + Literal(LowerCase(Name)) + " and ";
    ForEachRow(*RecordSet, *RecordSetHelper,
               "select name from sqlite_master where " + Cond + "lower(type) = 'view'", [&] {
                 RecordSetHelper->GetFieldValue(V, 1);
                 R.push_back({V.IsNull() ? std::string() : V.AsString(), jtkView});
               });
  }
  return R;
}

TData* TJetVirtualMetaData::GetTables(const TStrings& Restrictions) {
  const std::vector<TTableEntry> List = GetTableList(Restrictions);
  const std::string Catalog = Jet()->CatalogName();
  // The entry list is built first; only then are the result fields created and opened.
  CreateTablesFields();
  OpenResult();
  for (const TTableEntry& E : List) {
    DataHelper->InitRecord();
    DataHelper->SetFieldValue(1, Variant(Catalog));
    DataHelper->SetFieldValue(3, Variant(E.Name));
    // The kind goes out as decimal text; field 2 stays unset.
    DataHelper->SetFieldValue(4, Variant(IntText(E.Kind)));
    DataHelper->AppendRecord();
  }
  // Rewinds so the caller reads from the first row.
  Data->SetToBegin();
  return Data.get();
}

std::vector<TJetTable*> TJetVirtualMetaData::FileTables(const TStrings& Restrictions) {
  // Only tables of the file have definitions: stored queries and other
  // catalog objects are left out.
  std::vector<TJetTable*> R;
  TJetDatabase* Db = Jet()->GetMainDatabase();
  for (const TTableEntry& E : GetTableList(Restrictions))
    if (E.Kind == jtkTable || E.Kind == jtkSystemTable || E.Kind == jtkLinkedTable)
      R.push_back(Db->GetTable(E.Name));
  return R;
}

// ---------------------------------------------------------------------------
// Columns

TData* TJetVirtualMetaData::GetColumns(const TStrings& Restrictions) {
  // Views compare COLUMN_NAME exactly (case-insensitive), while tables use NameMatches with
  // patterns; TABLE_NAME and TABLE_TYPE also apply through GetTableList.
  const std::string ColumnName = Restriction(Restrictions, "COLUMN_NAME");
  const std::vector<TTableEntry> List = GetTableList(Restrictions);
  TJetVirtualConnection* C = Jet();
  const std::string Catalog = C->CatalogName();
  TJetDatabase* Db = C->GetMainDatabase();
  CreateColumnsFields();
  constexpr int32_t PkField = 12;  // PRIMARY_KEY, after DEFAULT_VALUE
  OpenResult();
  Variant V;
  for (const TTableEntry& E : List) {
    if (E.Kind == jtkView) {
      // The view's name as the engine holds it, quote characters and all.
      const std::string Name = C->QuotedAsStored(E.Name);
      ForEachRow(*RecordSet, *RecordSetHelper, "PRAGMA table_info(" + Name + ")", [&] {
        RecordSetHelper->GetFieldValue(V, 2);
        const std::string Col = V.IsNull() ? std::string() : V.AsString();
        if (!ColumnName.empty() && !SameText(Col, ColumnName)) return;
        DataHelper->InitRecord();
        DataHelper->SetFieldValue(1, Variant(Catalog));
        DataHelper->SetFieldValue(3, Variant(E.Name));
        DataHelper->SetFieldValue(4, Variant(Col));
        RecordSetHelper->GetFieldValue(V, 1);
        // cid is zero-based, so the ordinal is cid + 1.
        DataHelper->SetFieldValue(5, Variant(V.AsInteger() + 1));
        RecordSetHelper->GetFieldValue(V, 3);
        std::string Type = V.IsNull() ? std::string() : V.AsString();
        // Starting at -1 lets a value absent from the declared type be told apart from a parsed 0.
        int32_t Length = -1, Scale = -1;
        ParseTypeLengthScale(Type, Length, Scale);
        // The declared type goes through the converter manager's provider type to a Jet code;
        // field 6 gets the Jet type name when a descriptor exists, otherwise the declared text.
        const uint8_t Code =
            TJetDataType::FromProviderType(TVirtualConverterManager::GetDBTypeByName(Type));
        const TJetTypeDesc* D = TJetDataType::FindTypeDesc(Code);
        DataHelper->SetFieldValue(6, Variant(D ? std::string(D->Name) : Type));
        // Text and binary report a positive length in field 7; Currency and Numeric write any
        // parsed precision and scale, even 0, to fields 8 and 9; Single and Double only positive
        // ones.
        if ((TJetDataType::IsText(Code) || TJetDataType::IsBinary(Code)) && Length > 0) {
          DataHelper->SetFieldValue(7, Variant(Length));
        } else if (Code == jdtCurrency || Code == jdtNumeric) {
          if (Length != -1) DataHelper->SetFieldValue(8, Variant(Length));
          if (Scale != -1) DataHelper->SetFieldValue(9, Variant(Scale));
        } else if (Code == jdtSingle || Code == jdtDouble) {
          if (Length > 0) DataHelper->SetFieldValue(8, Variant(Length));
          if (Scale > 0) DataHelper->SetFieldValue(9, Variant(Scale));
        }
        RecordSetHelper->GetFieldValue(V, 4);
        // notnull 1 becomes nullable 0, and a null notnull counts as nullable.
        DataHelper->SetFieldValue(10, Variant(1 - (V.IsNull() ? 0 : V.AsInteger())));
        RecordSetHelper->GetFieldValue(V, 5);
        if (!V.IsNull()) DataHelper->SetFieldValue(11, Variant(V.AsString()));
        RecordSetHelper->GetFieldValue(V, 6);
        DataHelper->SetFieldValue(PkField, Variant(V.IsNull() ? 0 : V.AsInteger()));
        DataHelper->AppendRecord();
      });
      continue;
    }
    // Objects of kind other have no columns to list.
    if (E.Kind != jtkTable && E.Kind != jtkSystemTable && E.Kind != jtkLinkedTable) continue;
    TJetTable* T = Db->GetTable(E.Name);
    TJetColumns* Columns = T->GetDisplayColumns();
    // A table without display columns yields no rows; the ordinal is the position in that list
    // plus 1.
    for (int32_t J = 0; Columns && J < Columns->GetCount(); ++J) {
      TJetColumn* Col = Columns->GetItem(J);
      if (!NameMatches(Col->Name, ColumnName)) continue;
      DataHelper->InitRecord();
      DataHelper->SetFieldValue(1, Variant(Catalog));
      DataHelper->SetFieldValue(3, Variant(E.Name));
      DataHelper->SetFieldValue(4, Variant(Col->Name));
      DataHelper->SetFieldValue(5, Variant(J + 1));
      const TJetDataType* Type = Col->DataType.get();
      const uint8_t Code = Type ? Type->Code : Col->TypeCode;
      DataHelper->SetFieldValue(6, Variant(Type ? Type->Name : std::string()));
      if ((TJetDataType::IsText(Code) || TJetDataType::IsBinary(Code)) && Col->Length > 0) {
        DataHelper->SetFieldValue(7, Variant(Type->LengthInUnits(Col->Length, Col->Format)));
      } else if (TJetDataType::IsFractional(Code) && Type) {
        // A zero precision or scale falls back to the type's default and is written only when the
        // column's value is nonzero or the default positive, e.g. Precision 0 with default 18
        // gives 18, with default 0 nothing.
        const int32_t P = Col->Precision != 0 ? Col->Precision : Type->DefaultPrecision;
        const int32_t S = Col->Scale != 0 ? Col->Scale : Type->DefaultScale;
        if (Col->Precision != 0 || Type->DefaultPrecision > 0)
          DataHelper->SetFieldValue(8, Variant(P));
        if (Col->Scale != 0 || Type->DefaultScale > 0) DataHelper->SetFieldValue(9, Variant(S));
      }
      // Required columns report 0 (not nullable).
      DataHelper->SetFieldValue(10, Variant(Col->Required ? 0 : 1));
      if (!Col->DefaultValue.IsNull() && !Col->DefaultValue.IsEmpty())
        DataHelper->SetFieldValue(11, Variant(Col->DefaultValue.AsString()));
      DataHelper->SetFieldValue(PkField, Variant(T->IsKeyColumn(Col, false) ? 1 : 0));
      DataHelper->AppendRecord();
    }
  }
  Data->SetToBegin();
  return Data.get();
}

// ---------------------------------------------------------------------------
// Indexes

void TJetVirtualMetaData::IndexRows(const TStrings& Restrictions, bool WithColumns) {
  // Shared by GetIndexes and GetIndexColumns; TABLE_NAME and TABLE_TYPE restrictions apply through
  // FileTables.
  const std::string IndexName = Restriction(Restrictions, "INDEX_NAME");
  const std::string ColumnName = Restriction(Restrictions, "COLUMN_NAME");
  // Only a nonzero UNIQUE filters; "False", 0 and unparsable text list every index.
  const int32_t Unique = UniqueRestriction(Restriction(Restrictions, "UNIQUE"));
  const std::vector<TJetTable*> Tables = FileTables(Restrictions);
  const std::string Catalog = Jet()->CatalogName();
  // With UNIQUE set: primary keys first, then the other unique indexes.
  const int Passes = Unique != 0 ? 2 : 1;
  for (int Pass = 0; Pass < Passes; ++Pass) {
    for (TJetTable* T : Tables) {
      auto& Indexes = T->GetIndexes();
      // Each table's indexes are visited from last to first.
      for (size_t K = Indexes.size(); K-- > 0;) {
        TJetIndex* X = Indexes[K].get();
        const bool IsUnique = X->IsPrimaryKey() || (X->IndexData && X->IndexData->IsUnique());
        // Pass 0 keeps only primary keys, pass 1 only unique indexes that are not primary keys, so
        // none is listed twice.
        if (Unique != 0 && (Pass == 0 ? !X->IsPrimaryKey() : (X->IsPrimaryKey() || !IsUnique)))
          continue;
        if (!NameMatches(X->Name, IndexName)) continue;
        // Fields 1 and 4 both carry the catalog, 3 the table and 6 the index name.
        auto Head = [&] {
          DataHelper->InitRecord();
          DataHelper->SetFieldValue(1, Variant(Catalog));
          DataHelper->SetFieldValue(3, Variant(T->Name));
          DataHelper->SetFieldValue(4, Variant(Catalog));
          DataHelper->SetFieldValue(6, Variant(X->Name));
        };
        if (!WithColumns) {
          Head();
          // Index rows use field 7 for the unique flag, while column rows reuse it for the column
          // name.
          DataHelper->SetFieldValue(7, Variant(IsUnique ? 1 : 0));
          DataHelper->AppendRecord();
          continue;
        }
        for (int32_t I = 0; I < X->GetColumnCount(); ++I) {
          TJetColumn* Col = X->GetColumn(I);
          // A missing column gets an empty name, which passes only when COLUMN_NAME is empty.
          const std::string Name = Col ? Col->Name : std::string();
          if (!NameMatches(Name, ColumnName)) continue;
          Head();
          DataHelper->SetFieldValue(7, Variant(Name));
          // The column position is zero-based; field 9 is "0" for ascending and "1" for
          // descending, as text.
          DataHelper->SetFieldValue(8, Variant(I));
          DataHelper->SetFieldValue(9, Variant(std::string(X->IsAscending(I) ? "0" : "1")));
          DataHelper->AppendRecord();
        }
      }
    }
  }
}

TData* TJetVirtualMetaData::GetIndexes(const TStrings& Restrictions) {
  // Fields must be created and the result opened before IndexRows appends, then the data is
  // rewound.
  CreateIndexesFields();
  OpenResult();
  IndexRows(Restrictions, false);
  Data->SetToBegin();
  return Data.get();
}

TData* TJetVirtualMetaData::GetIndexColumns(const TStrings& Restrictions) {
  CreateIndexColumnsFields();
  OpenResult();
  IndexRows(Restrictions, true);
  Data->SetToBegin();
  return Data.get();
}

// ---------------------------------------------------------------------------
// Constraints

void TJetVirtualMetaData::CreateConstraintsFields() {
  // The base fields are created first; the data is closed so CASCADE can be appended, and the
  // field layout is rebuilt afterwards. GetConstraints writes the cascade text to field 9.
  TSQLiteMetaData::CreateConstraintsFields();
  Data->Close();
  AddField("CASCADE", tcAnsiStr, 100);
  Data->InternalInitFields();
}

TData* TJetVirtualMetaData::GetConstraints(const TStrings& Restrictions) {
  const std::string Name = Restriction(Restrictions, "CONSTRAINT_NAME");
  // CONSTRAINT_TYPE must equal "PRIMARY KEY", "UNIQUE" or "FOREIGN KEY" after uppercasing; empty
  // keeps all three.
  const std::string Type = UpperCase(Restriction(Restrictions, "CONSTRAINT_TYPE"));
  const std::vector<TJetTable*> Tables = FileTables(Restrictions);
  const std::string Catalog = Jet()->CatalogName();
  CreateConstraintsFields();
  OpenResult();
  for (TJetTable* T : Tables) {
    // Field 8 holds the constraint's own index for keys and the referenced index's name for
    // foreign keys, empty when there is none.
    auto Row = [&](const std::string& Constraint, const char* Kind, const std::string& Index) {
      DataHelper->InitRecord();
      DataHelper->SetFieldValue(1, Variant(Catalog));
      DataHelper->SetFieldValue(3, Variant(T->Name));
      DataHelper->SetFieldValue(4, Variant(Constraint));
      DataHelper->SetFieldValue(5, Variant(std::string(Kind)));
      DataHelper->SetFieldValue(6, Variant(Catalog));
      DataHelper->SetFieldValue(8, Variant(Index));
    };
    for (auto& P : T->GetIndexes()) {
      TJetIndex* X = P.get();
      const bool Pk = X->IsPrimaryKey();
      // A primary key is never reported a second time as unique.
      const bool Uq = !Pk && X->IndexData && X->IndexData->IsUnique();
      if (!(Pk || Uq) || !NameMatches(X->Name, Name)) continue;
      if (!(Type.empty() || (Type == "PRIMARY KEY" && Pk) || (Type == "UNIQUE" && Uq))) continue;
      Row(X->Name, Pk ? "PRIMARY KEY" : "UNIQUE", X->Name);
      DataHelper->AppendRecord();
    }
    // Per table, key constraints come first in index order, then foreign keys; a type other than
    // FOREIGN KEY skips the second loop.
    if (!(Type.empty() || Type == "FOREIGN KEY")) continue;
    for (auto& P : T->GetIndexes()) {
      TJetIndex* X = P.get();
      // The referenced side of a relationship holds an index of it too, but
      // the foreign key belongs to the referencing table only.
      if (!IsReferencingSide(*X) || !NameMatches(X->Name, Name)) continue;
      TJetIndex* Ref = X->GetReferencedIndex();
      Row(X->Name, "FOREIGN KEY", Ref ? Ref->Name : std::string());
      std::string Cascade;
      // Builds a comma-joined list of the enabled cascades, e.g. updates and deletes give
      // "UPDATE,DELETE"; with none, field 9 stays unset.
      auto Add = [&](bool On, const char* Word) {
        if (!On) return;
        if (!Cascade.empty()) Cascade += ",";
        Cascade += Word;
      };
      Add(X->CascadeUpdates, "UPDATE");
      Add(X->CascadeDeletes, "DELETE");
      Add(X->CascadeNull, "NULL");
      if (!Cascade.empty()) DataHelper->SetFieldValue(9, Variant(Cascade));
      DataHelper->AppendRecord();
    }
  }
  Data->SetToBegin();
  return Data.get();
}

TData* TJetVirtualMetaData::GetConstraintColumns(const TStrings& Restrictions) {
  const std::string Name = Restriction(Restrictions, "CONSTRAINT_NAME");
  const std::string ColumnName = UpperCase(Restriction(Restrictions, "COLUMN_NAME"));
  const std::vector<TJetTable*> Tables = FileTables(Restrictions);
  const std::string Catalog = Jet()->CatalogName();
  CreateConstraintColumnsFields();
  OpenResult();
  for (TJetTable* T : Tables) {
    // Appends one row per index column passing COLUMN_NAME, with its zero-based position in field
    // 6.
    auto Rows = [&](TJetIndex* X) {
      for (int32_t K = 0; K < X->GetColumnCount(); ++K) {
        TJetColumn* Col = X->GetColumn(K);
        const std::string Col_ = Col ? Col->Name : std::string();
        if (!NameMatches(Col_, ColumnName)) continue;
        DataHelper->InitRecord();
        DataHelper->SetFieldValue(1, Variant(Catalog));
        DataHelper->SetFieldValue(3, Variant(T->Name));
        DataHelper->SetFieldValue(4, Variant(X->Name));
        DataHelper->SetFieldValue(5, Variant(Col_));
        DataHelper->SetFieldValue(6, Variant(K));
        DataHelper->AppendRecord();
      }
    };
    for (auto& P : T->GetIndexes()) {
      TJetIndex* X = P.get();
      const bool Keyed = X->IsPrimaryKey() || (X->IndexData && X->IndexData->IsUnique());
      // Keyed indexes flagged as foreign keys are skipped here and left to the second loop, which
      // lists only referencing sides.
      if (Keyed && !X->IsForeignKey && NameMatches(X->Name, Name)) Rows(X);
    }
    // Foreign-key columns follow the key columns of the same table.
    for (auto& P : T->GetIndexes())
      if (IsReferencingSide(*P) && NameMatches(P->Name, Name)) Rows(P.get());
  }
  Data->SetToBegin();
  return Data.get();
}

}  // namespace ax
