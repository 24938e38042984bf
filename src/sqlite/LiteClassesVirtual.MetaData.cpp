// TSQLiteMetaData: catalog questions answered from sqlite_master, the
// PRAGMAs of the engine and the parsed CREATE TABLE texts.
#include "sqlite/LiteClassesVirtual.h"

#include <functional>

#include "rtl/SysUtils.h"
#include "sqlite/LiteParserVirtual.h"

namespace ax {

namespace {

constexpr const char* SRestrictionMustBeSet = "%s restriction must be set";

// Looks up the restriction Name in R and trims blanks from both ends, so a value of only blanks
// counts as not set.
std::string Restriction(const TStrings& R, const char* Name) { return Trim(R.Values(Name)); }

std::string RequiredTableName(const TStrings& R) {
  std::string Name = Restriction(R, "TABLE_NAME");
  if (Name.empty()) throw Exception(Format(SRestrictionMustBeSet, {"TABLE_NAME"}));
  return Name;
}

// Text as an SQL string literal: single quotes, inner quotes doubled.
std::string StringLiteral(const std::string& Text) {
  std::string R = "'";
  for (char C : Text) {
    R += C;
    // Each quote is written twice, so O'Brien becomes 'O''Brien' and the engine reads the text
    // back whole.
    if (C == '\'') R += '\'';
  }
  return R + "'";
}

// Bracketed writes a name into generated SQL. Unquoted gives the bare name, which callers
// lowercase and compare with lower(name) of sqlite_master.
std::string Bracketed(const std::string& Name) { return SQLiteInfo()->NormalizeName(Name, true, false); }
std::string Unquoted(const std::string& Name) { return SQLiteInfo()->NormalizeName(Name, false, true); }

// The schema part of a qualified table name ("aux.t") as the engine wants
// it before a pragma's name ("aux."), or nothing for a plain name.
std::string SchemaPrefix(const std::string& TableName) {
  TSQLObjectInfo Parts;
  SQLiteInfo()->ParseObjectName(TableName, Parts);
  // The catalog goes through Bracketed too, so a schema name that needs quoting stays one name
  // before the dot.
  return Parts.Catalog.empty() ? std::string() : Bracketed(Parts.Catalog) + ".";
}

// "PRAGMA <schema.>Pragma(<table>)" for a table name that may be qualified:
// the engine takes the schema before the pragma, not before the table.
std::string TablePragma(const char* Pragma, const std::string& TableName) {
  TSQLObjectInfo Parts;
  SQLiteInfo()->ParseObjectName(TableName, Parts);
  return "PRAGMA " + SchemaPrefix(TableName) + Pragma + "(" + Bracketed(Parts.Name) + ")";
}

// Lower must already be lowercased. The column list ends at the first of these five words.
bool IsTableConstraintWord(const std::string& Lower) {
  return Lower == "constraint" || Lower == "primary" || Lower == "foreign" || Lower == "check" ||
         Lower == "unique";
}

// Runs SQL on Rs and calls Row for every row read through Helper; the record
// set is left closed and unprepared, also when the engine raises.

}  // namespace

// ---------------------------------------------------------------------------
// Table definitions

void ParseTableDefinition(const std::string& SQL, const std::string& TableName,
                          TTableMembers& Members) {
  // Members is reset first, so a text without "(" or without columns leaves it empty rather than
  // holding another table's parts.
  Members = TTableMembers();
  std::unique_ptr<TSQLParser> P = LiteParserClass().Create(SQL);
  // Blanks and comments are skipped, so each Next gives a token that counts. Case is kept
  // (Uppercase off), so column names come back as written, and the comparisons below lowercase L
  // themselves.
  P->OmitBlank = true;
  P->OmitComment = true;
  P->Uppercase = false;
  P->QuotedString = true;
  const TSQLInfo& Info = *SQLiteInfo();
  std::string L;
  // Reads one token into L and returns its code; every loop below looks at L after calling it.
  auto Next = [&] { return P->GetNext(L); };
  // A word is an identifier, or any other positive code that is not a symbol, such as a keyword's
  // code.
  auto IsWord = [&](int32_t Code) { return Code == lxIdent || (Code > 0 && !TParser::IsSymbolCode(Code)); };

  int32_t Code;
  // Skips "CREATE TABLE name" up to the "(" that opens the column list; reaching the end first
  // returns with Members empty.
  do {
    Code = Next();
    if (Code == lxEnd) return;
  } while (L != "(");

  // Used only in constraint names below: a table "Orders" gives pk_orders.
  const std::string T = LowerCase(Unquoted(TableName));
  // Table constraints are kept apart so that, in Members.Constraints, they follow every
  // column-level constraint.
  std::vector<TConstraintInfo> TableLevel;
  auto SingleColumn = [&](TConstraintType Kind) {
    TConstraintInfo C;
    C.ConstraintType = Kind;
    // The constraint covers the column pushed last, index Columns.size() - 1, in ascending order.
    C.ColumnInfo.push_back({int32_t(Members.Columns.size()) - 1, false});
    Members.Constraints.push_back(std::move(C));
  };

  // Column definitions.
  std::string Word;
  for (;;) {
    Code = Next();
    // Anything but a word where a column name or constraint keyword should stand ends the parse
    // here, with the columns read so far.
    if (!IsWord(Code)) return;
    Word = LowerCase(L);
    if (IsTableConstraintWord(Word)) break;
    Members.Columns.push_back({Info.UnQuote(L)});
    // Depth counts parentheses inside one column definition, so the comma in DECIMAL(10,2) or in
    // DEFAULT (f(1,2)) does not end the column.
    int32_t Depth = 0;
    bool SeparatorOnly = false;
    for (;;) {
      Code = Next();
      // The end of the text, or the ")" that closes the whole list, means no table constraints
      // follow.
      if (Code == lxEnd) goto Names;
      if (L == "(") {
        ++Depth;
      } else if (L == ")") {
        if (Depth == 0) goto Names;
        --Depth;
      } else if (L == "," && Depth == 0) {
        break;
      } else if (!SeparatorOnly && Code != lxString) {
        const std::string W = LowerCase(L);
        if (W == "primary") {
          SingleColumn(ctPrimaryKey);
          Next();  // KEY
          // The token after PRIMARY KEY is not checked as a keyword (continue skips the reset
          // below), but it still counts for parentheses and commas.
          SeparatorOnly = true;
          continue;
        }
        if (W == "unique") SingleColumn(ctUnique);
      }
      SeparatorOnly = false;
    }
  }

  // Table constraints; Word holds the first word of each.
  for (;;) {
    // The name after CONSTRAINT is skipped up to the kind's keyword and not kept. CONSTRAINT pk1
    // PRIMARY KEY (a) is named pk_t like any other key of table t.
    if (Word == "constraint") {
      do {
        Code = Next();
        if (Code == lxEnd) goto Names;
        Word = LowerCase(L);
      } while (Word != "primary" && Word != "foreign" && Word != "check" && Word != "unique");
    }
    // Moves to the "(" of the constraint's column list, or, for CHECK, the "(" of its expression.
    do {
      Code = Next();
      if (Code == lxEnd) goto Names;
    } while (L != "(");
    TConstraintInfo C;
    // Any word other than primary, unique or foreign is taken as CHECK.
    C.ConstraintType = Word == "primary"   ? ctPrimaryKey
                       : Word == "unique"  ? ctUnique
                       : Word == "foreign" ? ctForeignKey
                                           : ctCheck;
    // The list ends at the ")" that closes its own "(": a nested call such
    // as length(name) in a CHECK does not end it.
    int32_t Depth = 0;
    bool Ended = false;
    // Tracks Depth and returns true only for the ")" at depth 0, the one that closes this list.
    auto Closing = [&]() -> bool {
      if (L == "(") ++Depth;
      if (L != ")") return false;
      if (Depth == 0) return true;
      --Depth;
      return false;
    };
    while (!Ended) {
      Code = Next();
      if (Code == lxEnd) break;
      if (Closing()) break;
      if (L == "," || Code == lxString) continue;
      // Each token that names a column, in any case, adds that column. In CHECK (a > b) both a and
      // b are added. Operators, numbers and unknown names match nothing, and a column named twice
      // is added twice.
      const std::string Name = Info.UnQuote(L);
      for (size_t I = 0; I < Members.Columns.size(); ++I)
        if (SameText(Members.Columns[I].Name, Name)) {
          TIndexColumnInfo Col{int32_t(I), false};
          // The token after a matched name is read at once to see whether it is DESC: (a DESC, b)
          // gives a descending and b ascending.
          Code = Next();
          Col.IsDesc = SameText(L, "desc");
          C.ColumnInfo.push_back(Col);
          // The look-ahead token may itself close the list, in which case the loop ends here.
          if (Code == lxEnd || Closing()) Ended = true;
          break;
        }
    }
    // A constraint is kept even when no column matched, so CHECK (1) gives an entry without
    // columns, named c_t.
    TableLevel.push_back(std::move(C));
    if (Code == lxEnd) break;
    // To the next "," (another constraint) or the closing ")".
    Depth = 0;
    bool More = false;
    for (;;) {
      Code = Next();
      if (Code == lxEnd) break;
      if (L == "(") {
        ++Depth;
      } else if (L == ")") {
        if (Depth == 0) break;
        --Depth;
      } else if (L == "," && Depth == 0) {
        More = true;
        break;
      }
    }
    if (!More) break;
    // The token after the comma is the first word of the next constraint.
    Code = Next();
    if (Code == lxEnd) break;
    Word = LowerCase(L);
  }

// Every jump out of the parse lands here, so all constraints read so far get names: column-level
// ones first, then table-level ones.
Names:
  for (TConstraintInfo& C : TableLevel) Members.Constraints.push_back(std::move(C));
  for (TConstraintInfo& C : Members.Constraints) {
    switch (C.ConstraintType) {
      case ctPrimaryKey: C.Name = "pk_" + T; break;
      case ctUnique: C.Name = "u_" + T; break;
      case ctCheck: C.Name = "c_" + T; break;
      case ctForeignKey: C.Name = "fk_" + T; break;
    }
    // Only names other than a primary key's get the column names. In table Orders, UNIQUE (Email)
    // gives u_orders_email, CHECK (qty > 0) gives c_orders_qty, and the key is pk_orders. Two
    // unique constraints on the same column get the same name.
    if (C.ConstraintType != ctPrimaryKey)
      for (const TIndexColumnInfo& Col : C.ColumnInfo)
        C.Name += "_" + LowerCase(Members.Columns[size_t(Col.ColumnIndex)].Name);
  }
}

// ---------------------------------------------------------------------------
// TSQLiteMetaData

std::unique_ptr<TCRRecordSet> TSQLiteMetaData::CreateRecordSet() { return New<TSQLiteRecordSet>(); }

void TSQLiteMetaData::GetMetaDataKindsList(TStringList& List) {
  List.Clear();
  // Unsorted, so the kinds keep the order written below.
  List.SetSorted(false);
  for (const char* K : {"MetaDataKinds", "Restrictions", "Tables", "Columns", "Indexes",
                        "IndexColumns", "Constraints", "ConstraintColumns"})
    List.Add(K);
}

void ForEachRow(TCRRecordSet& Rs, TDataHelper& Helper, const std::string& SQL,
                const std::function<void()>& Row) {
  Rs.SetSQL(SQL);
  // The guard's destructor runs on return and on an exception alike: it frees the buffer, closes,
  // then unprepares. It swallows errors of its own, so an error raised by Prepare, Open or Row is
  // the one that reaches the caller.
  struct TUnprepare {
    TCRRecordSet& Rs;
    TDataHelper& Helper;
    ~TUnprepare() {
      try {
        Helper.FreeBuffer();
        Rs.Close();
        Rs.Unprepare();
      } catch (...) {
      }
    }
  } Guard{Rs, Helper};
  Rs.Prepare();
  // A metadata query is one statement: whatever text follows it in the SQL
  // (only a name that escaped its quotes could put any there) is never run.
  if (auto* Cmd = dynamic_cast<TSQLiteCommand*>(Rs.GetCommand())) Cmd->RemainingLength = 0;
  // A statement that returns no rows is not opened, so Row is never called; the guard still cleans
  // up.
  if (Rs.GetCommand() && Rs.GetCommand()->CommandType == ctStatement) return;
  Rs.Open();
  // Helper's buffer is allocated only after Open; the guard frees it either way.
  Helper.AllocBuffer();
  while (Helper.NextRecord()) Row();
}

// Each Get* method creates its result fields first and then calls this, so Data opens over that
// layout.
void TSQLiteMetaData::OpenResult() { OpenData(); }

TData* TSQLiteMetaData::GetTables(const TStrings& Restrictions) {
  const std::string TableName = Restriction(Restrictions, "TABLE_NAME");
  const std::string TableType = LowerCase(Restriction(Restrictions, "TABLE_TYPE"));

  std::string Condition;
  // Condition ends in " AND " because it stands before the type test in WHERE. TABLE_NAME Orders
  // gives lower(name) = 'orders' AND; no name gives nothing.
  if (!TableName.empty())
    Condition = "lower(name) = " + StringLiteral(Unquoted(LowerCase(TableName))) + " AND ";
  std::vector<bool> Selected;
  const std::vector<std::string> Names = {"table", "view"};
  // Selected gets one flag per entry of Names from the TABLE_TYPE text. Both flags set gives
  // 'table', 'view'; only the second gives 'view'.
  ParseTypeFilter(Selected, TableType, Names);
  std::string Types;
  for (size_t I = 0; I < Names.size(); ++I)
    if (Selected[I]) Types += (Types.empty() ? "'" : ", '") + Names[I] + "'";
  // With nothing selected, IN ('') matches no row, so the result is empty instead of the SQL
  // holding an empty IN ().
  if (Types.empty()) Types = "''";

  CreateTablesFields();
  OpenResult();
  ForEachRow(*RecordSet, *RecordSetHelper,
             Format("SELECT name, type FROM sqlite_master WHERE %s lower(type) IN (%s) ORDER BY name",
                    {Condition, Types}),
             [&] {
               DataHelper->InitRecord();
               // Query columns 1 and 2 (name, type) go to result fields 3 and 4. Catalog and
               // schema stay null.
               CopyRowValues({1, 2}, {3, 4});
               DataHelper->AppendRecord();
             });
  // Rewound so that the caller reads from the first record.
  Data->SetToBegin();
  return Data.get();
}

// Fields are numbered from 1 in the order added: TABLE_NAME is 3, COLUMN_NAME 4, and so on to
// PRIMARY_KEY 12. GetColumns writes by these numbers.
void TSQLiteMetaData::CreateColumnsFields() {
  Data->Close();
  Data->ClearFields();
  AddField("TABLE_CATALOG", tcAnsiStr, 100);
  AddField("TABLE_SCHEMA", tcAnsiStr, 100);
  AddField("TABLE_NAME", tcAnsiStr, 100);
  AddField("COLUMN_NAME", tcAnsiStr, 100);
  AddField("POSITION", tcSInt32, -1);
  AddField("DATA_TYPE", tcAnsiStr, 50);
  AddField("DATA_LENGTH", tcSInt32, -1);
  AddField("DATA_PRECISION", tcSInt32, -1);
  AddField("DATA_SCALE", tcSInt32, -1);
  AddField("NULLABLE", tcSInt32, -1);
  AddField("DEFAULT_VALUE", tcLobAnsi, 0);
  AddField("PRIMARY_KEY", tcSInt32, -1);
  Data->InternalInitFields();
}

TData* TSQLiteMetaData::GetColumns(const TStrings& Restrictions) {
  const std::string TableName = RequiredTableName(Restrictions);
  const std::string ColumnName = Restriction(Restrictions, "COLUMN_NAME");
  CreateColumnsFields();
  OpenResult();
  Variant V;
  ForEachRow(*RecordSet, *RecordSetHelper,
             LowerCase(TablePragma("table_info", TableName)), [&] {
               RecordSetHelper->GetFieldValue(V, 2);
               const std::string Name = V.IsNull() ? std::string() : V.AsString();
               // COLUMN_NAME is compared without regard to case.
               if (!ColumnName.empty() && !SameText(ColumnName, Name)) return;
               DataHelper->InitRecord();
               DataHelper->SetFieldValue(3, Variant(TableName));
               DataHelper->SetFieldValue(4, Variant(Name));
               RecordSetHelper->GetFieldValue(V, 1);
               // cid counts from 0; POSITION counts from 1.
               DataHelper->SetFieldValue(5, Variant(int32_t(V.AsInteger() + 1)));
               RecordSetHelper->GetFieldValue(V, 3);
               std::string Type = V.IsNull() ? std::string() : V.AsString();
               int32_t Length = -1, Scale = -1;
               ParseTypeLengthScale(Type, Length, Scale);
               DataHelper->SetFieldValue(6, Variant(Type));
               // A type with a scale fills DATA_PRECISION and DATA_SCALE, one with only a length
               // fills DATA_LENGTH, and neither leaves all three null. DATA_TYPE gets Type as
               // ParseTypeLengthScale leaves it.
               if (Scale != -1) {
                 DataHelper->SetFieldValue(8, Variant(Length));
                 DataHelper->SetFieldValue(9, Variant(Scale));
               } else if (Length != -1) {
                 DataHelper->SetFieldValue(7, Variant(Length));
               }
               RecordSetHelper->GetFieldValue(V, 4);
               // notnull 1 gives NULLABLE 0, and 0 gives 1.
               DataHelper->SetFieldValue(10, Variant(int32_t(1 - V.AsInteger())));
               RecordSetHelper->GetFieldValue(V, 5);
               if (!V.IsNull()) DataHelper->SetFieldValue(11, Variant(V.AsString()));
               RecordSetHelper->GetFieldValue(V, 6);
               DataHelper->SetFieldValue(12, Variant(V.AsInteger()));
               DataHelper->AppendRecord();
             });
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetProcedures(const TStrings&) { RaiseUnsupported(); }
TData* TSQLiteMetaData::GetProcedureParameters(const TStrings&) { RaiseUnsupported(); }

TData* TSQLiteMetaData::GetIndexes(const TStrings& Restrictions) {
  const std::string TableName = RequiredTableName(Restrictions);
  const std::string IndexName = Restriction(Restrictions, "INDEX_NAME");
  CreateIndexesFields();
  OpenResult();
  Variant V;
  ForEachRow(*RecordSet, *RecordSetHelper,
             LowerCase(TablePragma("index_list", TableName)), [&] {
               RecordSetHelper->GetFieldValue(V, 2);
               const std::string Name = V.IsNull() ? std::string() : V.AsString();
               // INDEX_NAME must match exactly, case included, unlike COLUMN_NAME in GetColumns.
               if (!IndexName.empty() && IndexName != Name) return;
               DataHelper->InitRecord();
               DataHelper->SetFieldValue(3, Variant(TableName));
               DataHelper->SetFieldValue(6, Variant(Name));
               RecordSetHelper->GetFieldValue(V, 3);
               DataHelper->SetFieldValue(7, Variant(V.AsInteger()));
               DataHelper->AppendRecord();
             });
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetIndexColumns(const TStrings& Restrictions) {
  const std::string TableName = RequiredTableName(Restrictions);
  const std::string IndexName = Restriction(Restrictions, "INDEX_NAME");
  const std::string Unique = Restriction(Restrictions, "UNIQUE");
  CreateIndexColumnsFields();
  OpenResult();

  std::unique_ptr<TCRRecordSet> Columns = CreateRecordSet();
  if (TCRMapRules* Rules = Columns->GetMapRules()) Rules->Enabled = false;
  Columns->SetProp(pcFetchAll, true);
  Columns->SetProp(pcFlatBuffers, false);
  Columns->SetConnection(RecordSet->GetConnection());
  Columns->SetTransaction(RecordSet->GetTransaction());
  auto ColumnsHelper = std::make_unique<TDataHelper>(Columns.get());

  Variant V;
  std::vector<std::string> Kept;
  ForEachRow(*RecordSet, *RecordSetHelper, TablePragma("index_list", TableName), [&] {
    RecordSetHelper->GetFieldValue(V, 2);
    const std::string Name = V.IsNull() ? std::string() : V.AsString();
    if (!IndexName.empty() && IndexName != Name) return;
    RecordSetHelper->GetFieldValue(V, 3);
    const std::string Marker = V.IsNull() ? std::string() : V.AsString();
    // The unique column is read as text: "1", or any text containing "unique", counts as unique.
    const bool IsUnique = Marker == "1" || LowerCase(Marker).find("unique") != std::string::npos;
    // UNIQUE "1" keeps only unique indexes, "0" only the others, and empty keeps all; any other
    // value keeps none.
    if (Unique.empty() || (Unique == "1" && IsUnique) || (Unique == "0" && !IsUnique))
      Kept.push_back(Name);
  });
  for (const std::string& Name : Kept) {
    // The index name as a string literal, so any name the engine reported
    // can be asked for.
    const std::string SQL =
        "PRAGMA " + SchemaPrefix(TableName) + "index_info(" + StringLiteral(Name) + ")";
    ForEachRow(*Columns, *ColumnsHelper, SQL, [&] {
      DataHelper->InitRecord();
      DataHelper->SetFieldValue(3, Variant(TableName));
      DataHelper->SetFieldValue(6, Variant(Name));
      // Rows of index_info give seqno, cid and name in columns 1 to 3; seqno counts from 0.
      ColumnsHelper->GetFieldValue(V, 3);
      if (!V.IsNull()) DataHelper->SetFieldValue(7, Variant(V.AsString()));
      ColumnsHelper->GetFieldValue(V, 1);
      DataHelper->SetFieldValue(8, Variant(int32_t(V.AsInteger() + 1)));
      // Every column is reported ascending.
      DataHelper->SetFieldValue(9, Variant(std::string("ASC")));
      DataHelper->AppendRecord();
    });
  }
  // The helper goes before the record set it reads from.
  ColumnsHelper.reset();
  Columns.reset();
  Data->SetToBegin();
  return Data.get();
}

void TSQLiteMetaData::GetTableMembers(const std::string& TableName, TTableMembers& Members) {
  Members = TTableMembers();
  std::string SQL;
  Variant V;
  // The name is compared lowercased with lower(name), and only type 'table' matches, so a view or
  // an index of the same name gives no text.
  ForEachRow(*RecordSet, *RecordSetHelper,
             "SELECT sql FROM sqlite_master WHERE Lower(name) = " +
                 StringLiteral(LowerCase(Unquoted(TableName))) + " AND type = 'table'",
             [&] {
               // Only the first row's text is kept. A NULL text leaves SQL empty, and Members then
               // stays empty.
               if (!SQL.empty()) return;
               RecordSetHelper->GetFieldValue(V, 1);
               if (!V.IsNull()) SQL = V.AsString();
             });
  if (!SQL.empty()) ParseTableDefinition(SQL, TableName, Members);
}

namespace {

std::string ForeignKeyListSQL(const std::string& TableName) {
  return "PRAGMA foreign_key_list(" + StringLiteral(LowerCase(Unquoted(TableName))) + ")";
}

}  // namespace

TData* TSQLiteMetaData::GetConstraints(const TStrings& Restrictions) {
  const std::string TableName = RequiredTableName(Restrictions);
  TTableMembers Members;
  GetTableMembers(TableName, Members);
  CreateConstraintsFields();
  OpenResult();
  for (const TConstraintInfo& C : Members.Constraints) {
    // Foreign keys are left out of the parsed constraints: they come from the engine's
    // foreign_key_list below, one record per key id.
    if (C.ConstraintType == ctForeignKey) continue;
    DataHelper->InitRecord();
    DataHelper->SetFieldValue(3, Variant(TableName));
    DataHelper->SetFieldValue(4, Variant(C.Name));
    DataHelper->SetFieldValue(5, Variant(std::string(C.ConstraintType == ctPrimaryKey ? "PRIMARY KEY"
                                                     : C.ConstraintType == ctUnique ? "UNIQUE"
                                                                                    : "CHECK")));
    DataHelper->AppendRecord();
  }
  Variant V;
  bool HaveId = false;
  int64_t LastId = 0;
  ForEachRow(*RecordSet, *RecordSetHelper, ForeignKeyListSQL(TableName), [&] {
    RecordSetHelper->GetFieldValue(V, 1);
    const int64_t Id = V.AsInt64();
    // foreign_key_list gives one row per column of each key, and the rows of one key share its id
    // and come together. Ids 0, 0, 1 give fk_t_0 and fk_t_1. TableName is used as given, not
    // lowercased.
    if (HaveId && Id == LastId) return;
    HaveId = true;
    LastId = Id;
    DataHelper->InitRecord();
    DataHelper->SetFieldValue(3, Variant(TableName));
    DataHelper->SetFieldValue(4, Variant("fk_" + TableName + "_" + IntToStr(Id)));
    DataHelper->SetFieldValue(5, Variant(std::string("FOREIGN KEY")));
    DataHelper->AppendRecord();
  });
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetConstraintColumns(const TStrings& Restrictions) {
  const std::string TableName = RequiredTableName(Restrictions);
  const std::string ConstraintName = Restriction(Restrictions, "CONSTRAINT_NAME");
  TTableMembers Members;
  GetTableMembers(TableName, Members);
  CreateConstraintColumnsFields();
  OpenResult();
  for (const TConstraintInfo& C : Members.Constraints) {
    if (C.ConstraintType == ctForeignKey) continue;
    if (!ConstraintName.empty() && !SameText(ConstraintName, C.Name)) continue;
    // Position starts again at 1 for each constraint.
    int32_t Position = 0;
    for (const TIndexColumnInfo& Col : C.ColumnInfo) {
      DataHelper->InitRecord();
      DataHelper->SetFieldValue(3, Variant(TableName));
      DataHelper->SetFieldValue(4, Variant(C.Name));
      DataHelper->SetFieldValue(5, Variant(Members.Columns[size_t(Col.ColumnIndex)].Name));
      DataHelper->SetFieldValue(6, Variant(++Position));
      DataHelper->AppendRecord();
    }
  }
  Variant V;
  ForEachRow(*RecordSet, *RecordSetHelper, ForeignKeyListSQL(TableName), [&] {
    RecordSetHelper->GetFieldValue(V, 1);
    // Built as in GetConstraints, so a CONSTRAINT_NAME taken from that result matches here.
    const std::string Name = "fk_" + TableName + "_" + IntToStr(V.AsInt64());
    if (!ConstraintName.empty() && !SameText(ConstraintName, Name)) return;
    DataHelper->InitRecord();
    DataHelper->SetFieldValue(3, Variant(TableName));
    DataHelper->SetFieldValue(4, Variant(Name));
    RecordSetHelper->GetFieldValue(V, 4);
    // Column 4 of foreign_key_list is the column of this table that refers, and column 2 its place
    // in the key, counted from 0.
    if (!V.IsNull()) DataHelper->SetFieldValue(5, Variant(V.AsString()));
    RecordSetHelper->GetFieldValue(V, 2);
    DataHelper->SetFieldValue(6, Variant(int32_t(V.AsInteger() + 1)));
    DataHelper->AppendRecord();
  });
  Data->SetToBegin();
  return Data.get();
}

}  // namespace ax
