// Access tables as virtual tables.
#include "access/JetVirtualData.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>

#include "access/DateTexts.h"
#include "access/JetVirtualConnection.h"
#include "access/JetVirtualPlan.h"
#include "access/SqlWords.h"
#include "access/ValueOrigins.h"
#include "core/CRDataTypeCodes.h"
#include "core/CRFunctions.Text.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetDataType.h"
#include "jet/JetIndex.h"
#include "jet/JetIndex.Keys.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Rows.h"
#include "jet/JetTable.h"
#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

std::atomic<int64_t> TJetVirtualCursor::IndexSeeks{0};
std::atomic<int64_t> TJetVirtualCursor::RowsRead{0};
std::atomic<int64_t> TJetVirtualCursor::ValuesAsked{0};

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
                                 TJetTable* ATable, std::string EngineName)
    : TableName(ATable->Name),
      EngineName_(EngineName.empty() ? ATable->Name : std::move(EngineName)),
      Connection(AConnection), Database(ADatabase), Table(ATable),
      Planner_(*ATable, *ADatabase) {
  Planner_.SetReadsOnlyCheck([this] { return RunningStatementsOnlyRead(); });
  SupportsConstraints = true;
  KeepsUnchangedValues = true;
}

TJetVirtualData::~TJetVirtualData() = default;

void TJetVirtualData::DropSpareCursor() noexcept {
  SpareCursor.reset();
  SpareIndex = nullptr;
}

void TJetVirtualData::KeepSpareCursor(std::unique_ptr<TJetCursor> Cursor, TJetIndex* Index) {
  // A linked table's indexes belong to another file, whose rollbacks this
  // generation does not count.
  if (!Database->PageChannel || Table->Is<TJetLinkedTable>()) return;
  SpareCursor = std::move(Cursor);
  SpareIndex = Index;
  SpareGeneration = Database->PageChannel->Generation;
}

std::unique_ptr<TJetCursor> TJetVirtualData::TakeSpareCursor(TJetIndex* Index) {
  std::unique_ptr<TJetCursor> C;
  if (SpareCursor && SpareIndex == Index && Database->PageChannel &&
      SpareGeneration == Database->PageChannel->Generation)
    C = std::move(SpareCursor);
  DropSpareCursor();
  return C;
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
    // A GUID's hexadecimal digits mean the same in either case, and its
    // braces may be left out: a GUID given in lower case or as str(uuid)
    // finds the stored one (held braced, in upper case).
    case tcGuidStr:
      Text += " COLLATE GUID";
      break;
    // Dates compare as the instants their texts write, at the column's own
    // precision: a value bound with microseconds finds the Date/Time value
    // it rounds to, and a Date/Time Extended text with seven fraction
    // digits equals the same instant written with fewer.
    case tcDate: case tcTimeOfDay: case tcDateTimeVal:
      Text += " COLLATE DATETIME3";
      break;
    case tcSqlStamp:
      Text += " COLLATE DATETIME7";
      break;
    default: break;
  }
}

void TJetVirtualData::CheckWritable() {
  if (Connection && Connection->ReadOnly) throw EJetError(SDatabaseIsReadOnly);
  if (Table->GetTableType() != 'N') throw EJetError(SCannotModifySystemTable);
}

std::unique_ptr<TJetColumnSet> TJetVirtualData::ValuesToSet(const TVirtualValues& Values, bool Insert) {
  std::unique_ptr<TJetColumnSet> Set = TJetColumnSet::CreateSized(Table->GetColumns()->GetCount());
  FillWriteSet(*Set, Values, Insert, true);
  return Set;
}

void TJetVirtualData::FillWriteSet(TJetColumnSet& Set, const TVirtualValues& Values, bool Insert,
                                   bool Names) {
  static const Variant KeepValue(std::string(TJetValue::KeepValueText));
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t Count = Set.GetCount();
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  const TInsertColumns* Columns = Insert ? &RunningInsertColumns() : nullptr;
  // N is within the display columns and each index within the set.
  for (int32_t I = 0; I < N; ++I) {
    TJetColumn* C = Display->Items[size_t(I)];
    const TVirtualValue& V = Values[size_t(I)];
    if (C->Index < 0 || C->Index >= Count) throw EJetError("Invalid column index");
    if (Names) Set.SetName(C->Index, C->Name);
    TJetColumnSet::TEntry& Entry = Set.Entries[size_t(C->Index)];
    TJetValue* T = Entry.Value ? Entry.Value.get() : Set.GetValue(C->Index);
    T->Operator = ntEqual;
    if (V.Unchanged) {
      // A kept set most often holds the mark already, from the update before.
      if (T->DataType != jdtNull || T->Value.VarType() != varString ||
          !TJetValue::IsKeepValueText(T->Value.VString())) {
        T->DataType = jdtNull;
        T->Value = KeepValue;
      }
      continue;
    }
    if (Insert && V.ValueType == vrNull && IsLeftOut(*Columns, C->Name)) {
      // Left out: no value at all (the column takes its default).
      T->DataType = 0;
      T->Value = Variant();
      continue;
    }
    FillCell(*T, *C, V, Insert);
  }
}

namespace {

// The 16 bytes of a GUID in the order its text spells them: its three
// fields most significant byte first, then its eight bytes.
TBytes GuidTextOrderBytes(const TGUID& G) {
  TBytes B;
  B.reserve(16);
  for (int Shift = 24; Shift >= 0; Shift -= 8) B.push_back(uint8_t(G.D1 >> Shift));
  B.push_back(uint8_t(G.D2 >> 8));
  B.push_back(uint8_t(G.D2));
  B.push_back(uint8_t(G.D3 >> 8));
  B.push_back(uint8_t(G.D3));
  B.insert(B.end(), G.D4, G.D4 + 8);
  return B;
}

}  // namespace

bool TJetVirtualData::IsGuidParameter(const TJetColumn& C, const TVirtualValue& V, bool Insert) {
  const TSQLiteBoundTexts* Bound = Connection ? Connection->StepBoundTexts() : nullptr;
  if (!Bound) return false;
  // Where the statement's program tells which columns its GUID parameters
  // reach whole, that decides; otherwise the text tells, where no text
  // parameter has the same one.
  if (Bound->GuidColumnsKnown()) return V.GuidParameter;
  return Bound->IsGuidAt(V.EngineText, V.EngineTextLength) ||
         (Bound->IsGuid(V.Value.AsString()) && (V.FromBind || MayWriteParameter(C.Name, Insert)));
}

std::string ColumnDateTextForm(const std::string& Given, const TJetFormat* Format, bool Extended) {
  std::string Plain = PlainDateText(Given);
  if (Plain == Given) return Given;
  if (Extended) {
    TJetColumn::TExtendedDateTime Parts;
    return TJetColumn::TryWrittenDateTimeExt(TJetValue(jdtText, Variant(Plain)), Format, Parts)
               ? Plain
               : Given;
  }
  try {
    if (IsDateTimeInRange(TJetValue(jdtText, Variant(Plain)).GetAsDateTime(Format))) return Plain;
  } catch (const Exception&) {
  }
  return Given;
}

namespace {

// Whether a text given to a number or Yes/No column holds, among the characters of
// codes 1 to 32 around it, one the engine does not skip as a blank when it
// compares a text with a number (it skips only tab, line feed, vertical
// tab, form feed, carriage return and space): such a text is no number to
// a condition, so a write does not take it for one either.
bool NumberTextHasControlEdge(const std::string& S) {
  auto Edge = [](char Ch) { return Ch != '\0' && static_cast<unsigned char>(Ch) <= 32; };
  auto EngineBlank = [](char Ch) { return Ch == ' ' || (Ch >= '\t' && Ch <= '\r'); };
  size_t From = 0, To = S.size();
  for (; From < To && Edge(S[From]); ++From)
    if (!EngineBlank(S[From])) return true;
  for (; To > From && Edge(S[To - 1]); --To)
    if (!EngineBlank(S[To - 1])) return true;
  return false;
}

// The text of a string value: the one it holds where it holds UTF-8,
// else its conversion, made in Scratch.
const std::string& TextOf(const Variant& V, std::string& Scratch) {
  if (V.VarType() == varString) return V.VString();
  Scratch = V.AsString();
  return Scratch;
}

}  // namespace

void TJetVirtualData::FillCell(TJetValue& T, const TJetColumn& C, const TVirtualValue& V, bool Insert) {
  T.DataType = TJetDataType::FromVirtualType(V.ValueType);
  // A Yes/No column compares its value with a text as a number too.
  if ((TJetDataType::IsNumeric(C.TypeCode) || C.TypeCode == jdtBoolean) && VarIsStr(V.Value)) {
    const std::string Text = V.Value.AsString();
    if (NumberTextHasControlEdge(Text)) {
      try {
        if (C.TypeCode == jdtNumeric)
          throw EJetError("%s is not a valid decimal value", {ValueInMessage(Text)});
        if (C.TypeCode == jdtBoolean)
          throw EConvertError(Format(SInvalidBoolean, {ValueInMessage(Text)}));
        throw EConvertError(Format(SInvalidFloat, {ValueInMessage(Text)}));
      } catch (Exception& Thrown) {
        C.RethrowNamingColumn(Thrown);
      }
    }
  }
  TDateTime When = 0;
  std::string Scratch;
  // A Binary column takes a text as its bytes, but a number or a date
  // given as a parameter reaches the engine as its text too: as a number,
  // such a value is refused. A text the statement makes (a literal, a
  // function's result, a cast of a parameter) is a text.
  if (C.TypeCode == jdtBinary && VarIsStr(V.Value) &&
      (V.NumberOrDateParameter ||
       (Connection && Connection->StepBoundTexts() &&
        Connection->StepBoundTexts()->IsNumberOrDate(V.Value.AsString()) &&
        (V.FromBind || MayWriteParameter(C.Name, Insert)))))
    throw EVariantTypeCastError(Format("Column \"%s\": Invalid variant type cast", {NulEscaped(C.Name, '"')}));
  TGUID Guid;
  if (V.CopiedNaNUndecided) {
    EJetValueError E("a NaN the statement read from a table may arrive here as NULL, which "
                     "cannot be told from a NULL");
    try {
      throw E;
    } catch (Exception& Thrown) {
      C.RethrowNamingColumn(Thrown);
    }
  }
  if (V.NaNUndecided || (V.GuidUndecided && C.TypeCode == jdtBinary && VarIsStr(V.Value) &&
                         TryParseGuid(V.Value.AsString(), Guid))) {
    // The statement carries a NaN (a uuid) parameter into this column in a
    // way that leaves it no mark (read back from the engine's own records,
    // where a NaN is a NULL and a uuid a text of its characters), and
    // writes other values there too: what arrives may be either, and
    // neither is stored in place of the other.
    EJetValueError E(V.NaNUndecided
                         ? "a NaN parameter and other values are written into this column, and "
                           "a NULL here cannot be told from the NaN"
                         : "a uuid parameter and other values are written into this column, and "
                           "a text of its characters here cannot be told from the uuid");
    try {
      throw E;
    } catch (Exception& Thrown) {
      C.RethrowNamingColumn(Thrown);
    }
  }
  if (V.ValueType == vrNull) {
    T.Value = Variant::Null();
  } else if (C.TypeCode == jdtBinary && VarIsStr(V.Value) && IsGuidParameter(C, V, Insert) &&
             TryParseGuid(V.Value.AsString(), Guid)) {
    // A GUID given as a parameter reaches the engine as its text; a Binary
    // column holds the GUID's 16 bytes, in the order its text spells them.
    T.DataType = jdtBinary;
    T.Value = VarArrayFromBytes(GuidTextOrderBytes(Guid));
  } else if (C.TypeCode == jdtDateTime && VarIsStr(V.Value) &&
             TryStrToDateTimeVirtual(tcDateTimeVal, TextOf(V.Value, Scratch), When)) {
    // A date text (a bound datetime with its microseconds) is the instant
    // it writes, rounded to the column's milliseconds as it is compared.
    T.DataType = jdtDateTime;
    T.Value = Variant::FromDate(When);
  } else if (C.TypeCode == jdtDateTime && VarIsStr(V.Value)) {
    // A text the module's date reading leaves (a time alone with AM or PM)
    // goes to the column, which reads it by the file's settings: in its
    // plain form where the column takes that (a refusal names the text as
    // given).
    const std::string Given = V.Value.AsString();
    std::string Form = ColumnDateTextForm(Given, C.Format, false);
    if (Form != Given)
      T.Value = Variant(std::move(Form));
    else
      T.Value = V.Value;
  } else if (C.TypeCode == jdtDateTimeExt && VarIsStr(V.Value)) {
    // Blanks around a date text and the ISO 8601 'T' and 'Z' are read as
    // a Date/Time column reads them: the text in its plain form, where
    // the column takes that (a refusal names the text as given).
    const std::string Given = V.Value.AsString();
    std::string Form = ColumnDateTextForm(Given, C.Format, true);
    if (Form != Given)
      T.Value = Variant(std::move(Form));
    else
      T.Value = V.Value;
  } else {
    T.Value = V.Value;
  }
}

namespace {

// The columns an INSERT (or REPLACE) statement names for its table; Table
// receives the table's name. False for any other statement. A WITH clause
// before the INSERT is passed over: its tables end at the first INSERT or
// REPLACE outside every parenthesis.
bool ReadInsertColumns(const std::string& SQL, std::string& Table, TJetVirtualData::TInsertColumns& R) {
  TSqlWords W(SQL.data(), SQL.size());
  std::string T;
  if (!W.Next(T)) return false;
  if (SameText(T, "WITH")) {
    int64_t Depth = 0;
    for (;;) {
      if (!W.Next(T)) return false;
      if (W.Quoted()) continue;
      if (T == "(") {
        ++Depth;
      } else if (T == ")") {
        if (--Depth < 0) return false;
      } else if (Depth == 0 && (SameText(T, "INSERT") || SameText(T, "REPLACE"))) {
        break;
      }
    }
  }
  if (SameText(T, "INSERT")) {
    if (!W.Next(T)) return false;
    if (SameText(T, "OR")) {
      if (!W.Next(T) || !W.Next(T)) return false;
    }
  } else if (SameText(T, "REPLACE")) {
    if (!W.Next(T)) return false;
  } else {
    return false;
  }
  // Where the engine wants a name, a string literal is read as one:
  // INSERT INTO 't' ('id') names table t and column id.
  const auto NextName = [&W](std::string& Name) {
    if (!W.Next(Name)) return false;
    if (W.Literal()) Name = W.LiteralText();
    return true;
  };
  if (!SameText(T, "INTO") || !NextName(Table)) return false;
  if (!W.Next(T)) return false;
  if (T == ".") {
    if (!NextName(Table) || !W.Next(T)) return false;
  }
  if (SameText(T, "AS")) {
    if (!W.Next(T) || !W.Next(T)) return false;
  }
  R = TJetVirtualData::TInsertColumns();
  R.Known = true;
  if (SameText(T, "DEFAULT")) {
    R.AllLeftOut = true;
  } else if (T == "(") {
    R.Listed = true;
    // A quoted name may be "," or ")": only a bare one ends or parts the list.
    while (NextName(T)) {
      const bool Bare = !W.Quoted() && !W.Literal();
      if (Bare && T == ")") break;
      if (!Bare || T != ",") R.Names.push_back(T);
    }
    if (!W.Next(T)) T.clear();
  }
  R.FromValues = !W.Quoted() && SameText(T, "VALUES");
  if (R.FromValues) {
    // Several rows of VALUES with RETURNING pass through a temporary table
    // first, and rows of VALUES going on as a compound SELECT (UNION,
    // EXCEPT, INTERSECT) through a sorter or a temporary table, where a
    // parameter loses its mark: such values are not marked.
    bool SeveralRows = false;
    int32_t Depth = 0;
    while (W.Next(T)) {
      if (W.Quoted()) continue;
      if (T == "(") {
        ++Depth;
      } else if (T == ")") {
        --Depth;
      } else if (Depth == 0 && T == ",") {
        SeveralRows = true;
      } else if (Depth == 0 && (SameText(T, "UNION") || SameText(T, "EXCEPT") || SameText(T, "INTERSECT"))) {
        R.FromValues = false;
        break;
      } else if (Depth == 0 && SameText(T, "RETURNING")) {
        if (SeveralRows) R.FromValues = false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// Calls Visit with each statement of the connection that is running now
// and its text, until it answers true; false when none did.
template <class TVisit>
bool VisitRunningStatements(TJetVirtualConnection* Connection, TVisit&& Visit) {
  if (!Connection || !Connection->GetAPI()) return false;
  TSQLite3API& A = *Connection->GetAPI();
  if (!A.Handle) return false;
  for (sqlite3_stmt* S = A.sqlite3_next_stmt(A.Handle, nullptr); S; S = A.sqlite3_next_stmt(A.Handle, S)) {
    if (!A.sqlite3_stmt_busy(S)) continue;
    const char* Text = A.sqlite3_sql(S);
    if (Text && Visit(S, Text)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Whether the words of an expression hold a parameter: ?, ?NNN, :name,
// @name or $name (a quoted word, kept with its leading quote, never is).
bool HoldsParameter(const std::vector<std::string>& Words) {
  for (size_t I = 0; I < Words.size(); ++I) {
    const std::string& W = Words[I];
    if (W == "?" || (W.size() > 1 && W[0] == '$')) return true;
    if ((W == ":" || W == "@") && I + 1 < Words.size() && !Words[I + 1].empty() && Words[I + 1][0] != '"')
      return true;
  }
  return false;
}

// The columns an UPDATE statement sets to an expression that holds a
// parameter: the engine does not mark an UPDATE's values that are a
// parameter, and a parameter in parentheses, under a unary "+", a COLLATE,
// a CASE or a function may be the value written as it is. Table receives
// the table's name. False for any other statement.
bool ReadUpdateParameterColumns(const std::string& SQL, std::string& Table, std::vector<std::string>& R) {
  TSqlWords W(SQL.data(), SQL.size());
  std::string T;
  if (!W.Next(T)) return false;
  int32_t Depth = 0;
  if (SameText(T, "WITH")) {
    // The common table expressions come before the statement's verb.
    while (Depth > 0 || W.Quoted() || !SameText(T, "UPDATE")) {
      if (!W.Next(T)) return false;
      if (W.Quoted()) continue;
      if (T == "(") ++Depth;
      else if (T == ")") --Depth;
    }
  }
  if (!SameText(T, "UPDATE") || !W.Next(T)) return false;
  if (!W.Quoted() && SameText(T, "OR")) {
    if (!W.Next(T) || !W.Next(T)) return false;
  }
  Table = T;
  if (!W.Next(T)) return false;
  if (T == ".") {
    if (!W.Next(Table) || !W.Next(T)) return false;
  }
  // An alias, INDEXED BY or NOT INDEXED may come before SET.
  while (W.Quoted() || !SameText(T, "SET"))
    if (!W.Next(T)) return false;
  R.clear();
  for (bool More = true; More;) {
    std::vector<std::string> Targets;
    if (!W.Next(T)) break;
    if (T == "(" && !W.Quoted()) {
      while (W.Next(T) && !(T == ")" && !W.Quoted()))
        if (T != "," || W.Quoted()) Targets.push_back(T);
    } else {
      Targets.push_back(T);
    }
    if (!W.Next(T) || T != "=") break;
    // The expression's words, up to a comma or a clause at its own level;
    // Items: the words of each place of a row value.
    std::vector<std::string> Words;
    std::vector<std::vector<std::string>> Items(1);
    More = false;
    Depth = 0;
    while (W.Next(T)) {
      if (W.Quoted()) {
        Words.push_back("\"" + T);
        Items.back().push_back(Words.back());
        continue;
      }
      if (Depth == 0 && (T == "," || T == ";" || SameText(T, "FROM") || SameText(T, "WHERE") ||
                         SameText(T, "RETURNING") || SameText(T, "ORDER") || SameText(T, "LIMIT"))) {
        More = T == ",";
        break;
      }
      Words.push_back(T);
      if (T == "(") ++Depth;
      else if (T == ")") --Depth;
      if (Depth == 1 && T == ",") Items.emplace_back();
      else if (!(Depth == 1 && T == "(") && !(Depth == 0 && T == ")")) Items.back().push_back(T);
    }
    if (Targets.size() == 1) {
      if (HoldsParameter(Words)) R.push_back(Targets[0]);
    } else if (Words.size() >= 2 && Words.front() == "(" && Words.back() == ")" &&
               Items.size() == Targets.size()) {
      for (size_t I = 0; I < Targets.size(); ++I)
        if (HoldsParameter(Items[I])) R.push_back(Targets[I]);
    } else if (HoldsParameter(Words)) {
      // A row value of another shape: any of its places may be the
      // parameter.
      R.insert(R.end(), Targets.begin(), Targets.end());
    }
  }
  return true;
}

}  // namespace

bool TJetVirtualData::MayWriteParameter(const std::string& Column, bool Insert) {
  if (Insert) {
    const TInsertColumns& Running = RunningInsertColumns();
    return !Running.Known || !Running.FromValues;
  }
  const bool Found = VisitRunningStatements(Connection, [&](sqlite3_stmt*, const char* Text) {
    if (!LastUpdateSQL.empty() && LastUpdateSQL == Text) return true;
    std::string Target;
    std::vector<std::string> Columns;
    if (!ReadUpdateParameterColumns(Text, Target, Columns) || !SameText(Target, TableName)) return false;
    AssignText(LastUpdateSQL, Text);
    LastUpdateParameterColumns = std::move(Columns);
    return true;
  });
  if (!Found) return true;
  for (const std::string& C : LastUpdateParameterColumns)
    if (SameText(C, Column)) return true;
  return false;
}

const TJetVirtualData::TInsertColumns& TJetVirtualData::RunningInsertColumns() {
  static const TInsertColumns Unknown;
  // The INSERT into this table that the engine is running now: the one
  // statement of the connection that is running and inserts here.
  const bool Found = VisitRunningStatements(Connection, [&](sqlite3_stmt*, const char* Text) {
    if (LastInsert.Known && LastInsertSQL == Text) return true;
    std::string Target;
    TInsertColumns R;
    if (!ReadInsertColumns(Text, Target, R) || !SameText(Target, TableName)) return false;
    AssignText(LastInsertSQL, Text);
    LastInsert = std::move(R);
    return true;
  });
  return Found ? LastInsert : Unknown;
}

namespace {

bool IsDateColumn(const TJetColumn& C) {
  return C.TypeCode == jdtDateTime || C.TypeCode == jdtDateTimeExt;
}

// A text that a date column takes as a day count: a decimal number, with
// no date or time separator in it (printf('%d', G) gives one).
bool IsNumberText(const std::string& T) {
  size_t I = 0;
  while (I < T.size() && T[I] == ' ') ++I;
  if (I < T.size() && (T[I] == '+' || T[I] == '-')) ++I;
  bool Digits = false;
  while (I < T.size() && ((T[I] >= '0' && T[I] <= '9') || T[I] == '.')) Digits |= T[I++] != '.';
  if (Digits && I < T.size() && (T[I] == 'e' || T[I] == 'E')) {
    ++I;
    if (I < T.size() && (T[I] == '+' || T[I] == '-')) ++I;
    while (I < T.size() && T[I] >= '0' && T[I] <= '9') ++I;
  }
  while (I < T.size() && T[I] == ' ') ++I;
  return Digits && I == T.size();
}

// Whether a value bound to a parameter is a date's text, as the statement
// with its values written in shows them: a quoted text that starts as a
// date or a time does, or a blob (whose bytes the engine reads as text).
bool BindsDateText(const std::string& Expanded) {
  for (size_t I = 0; I < Expanded.size(); ++I) {
    const char C = Expanded[I];
    if (C == '\'') {
      size_t End = I + 1;
      // Past the text: a quote inside it is written twice.
      for (; End < Expanded.size(); ++End)
        if (Expanded[End] == '\'') {
          if (End + 1 < Expanded.size() && Expanded[End + 1] == '\'') ++End;
          else break;
        }
      if (IsDateText(Expanded.c_str() + I + 1, std::min(End, Expanded.size()) - I - 1)) return true;
      I = End;
    } else if ((C == 'x' || C == 'X') && I + 1 < Expanded.size() && Expanded[I + 1] == '\'') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool TJetVirtualData::HoldsNoText(int32_t Column) {
  // A Binary column hands the engine its bytes.
  TJetColumns* Columns = Table ? Table->GetDisplayColumns() : nullptr;
  return Columns && Column >= 0 && Column < Columns->GetCount() &&
         Columns->GetItem(Column)->TypeCode == jdtBinary;
}

const TJetVirtualData::TDateArithmetic& TJetVirtualData::RunningDateArithmetic() {
  static const TDateArithmetic Unknown;
  TSQLiteModule* Module = Connection ? Connection->Module : nullptr;
  if (!Module || !Connection->GetAPI()) return Unknown;
  // Every table the engine knows: the registered ones and their aliases
  // in the main schema.
  std::vector<TSQLiteVirtualTable*> All;
  for (TSQLiteVirtualTables* List : {Module->Tables.get(), Module->MainTables.get()})
    for (int32_t I = 0; List && I < List->Count(); ++I) All.push_back(List->Get(I));
  auto Handle = [](TSQLiteVirtualTable* T) { return reinterpret_cast<uintptr_t>(&T->Engine.VTab); };
  // The engine's handles of this table, and which columns of every table
  // hold dates; a virtual table the module does not know is the engine's
  // own, a table-valued function (json_each).
  std::vector<uintptr_t> Mine;
  for (TSQLiteVirtualTable* T : All)
    if (T->GetVirtualData() == this) Mine.push_back(Handle(T));
  const std::function<TListedColumn(uintptr_t, int64_t)> Kind = [&](uintptr_t VTab,
                                                                     int64_t Column) {
    for (TSQLiteVirtualTable* T : All) {
      if (Handle(T) != VTab) continue;
      auto* D = dynamic_cast<TJetVirtualData*>(T->GetVirtualData());
      if (!D || !D->Table) return TListedColumn::lcStored;
      TJetColumns* Columns = D->Table->GetDisplayColumns();
      return Column >= 0 && Column < Columns->GetCount() &&
                     IsDateColumn(*Columns->GetItem(int32_t(Column)))
                 ? TListedColumn::lcDate
                 : TListedColumn::lcStored;
    }
    return TListedColumn::lcComputed;
  };
  TSQLite3API& A = *Connection->GetAPI();
  // The columns of a program that receive arithmetic on a date, and those
  // that receive arithmetic on a parameter.
  auto Judge = [&](const std::vector<TProgramStep>& Program, TDateArithmetic& R) {
    for (uintptr_t Handle : Mine) {
      std::vector<int32_t> OnParameters;
      bool Undecided = false;
      std::vector<int32_t> Digits;
      for (int32_t C :
           ColumnsOfDateArithmetic(Program, Handle, Kind, &OnParameters, &Undecided, &Digits))
        R.Columns.push_back(C);
      R.DigitColumns.insert(R.DigitColumns.end(), Digits.begin(), Digits.end());
      R.Undecided = R.Undecided || Undecided;
      R.OnParameters.insert(R.OnParameters.end(), OnParameters.begin(), OnParameters.end());
    }
  };
  sqlite3_stmt* Running = nullptr;
  const bool Found = VisitRunningStatements(Connection, [&](sqlite3_stmt* S, const char* Text) {
    Running = S;
    if (LastDateArithmetic.Known && LastDateArithmeticSQL == Text) return true;
    std::vector<TProgramStep> Program;
    if (!ReadProgram(A, Text, Program)) return false;
    bool Writes = false;
    for (const TProgramStep& Step : Program)
      if (Step.Op == "VUpdate" &&
          std::find(Mine.begin(), Mine.end(), ListedVirtualTable(Step.P4)) != Mine.end())
        Writes = true;
    if (!Writes) return false;
    TDateArithmetic R;
    R.Known = true;
    Judge(Program, R);
    AssignText(LastDateArithmeticSQL, Text);
    LastDateArithmetic = std::move(R);
    return true;
  });
  if (!Found) return Unknown;
  if (LastDateArithmetic.OnParameters.empty()) return LastDateArithmetic;
  // Arithmetic on a parameter is arithmetic on a date when the value bound
  // is a date's text: the statement is judged again with its values
  // written in (once for each set of values).
  std::string Bound;
  if (char* Expanded = A.sqlite3_expanded_sql(Running)) {
    Bound = Expanded;
    A.sqlite3_free(Expanded);
  }
  if (BoundDateArithmetic.Known && !Bound.empty() && BoundDateArithmeticSQL == Bound)
    return BoundDateArithmetic;
  // No value bound is a date's text (numbers, texts of another form): a
  // number made from one is a day count, and the statement is judged
  // without them, with no second compile for each set of values.
  if (!Bound.empty() && !BindsDateText(Bound)) return LastDateArithmetic;
  TDateArithmetic R = LastDateArithmetic;
  std::vector<TProgramStep> Program;
  TDateArithmetic WithValues;
  if (!Bound.empty() && ReadProgram(A, Bound.c_str(), Program)) {
    Judge(Program, WithValues);
    R.Columns.insert(R.Columns.end(), WithValues.Columns.begin(), WithValues.Columns.end());
    R.Undecided = R.Undecided || WithValues.Undecided;
    R.DigitColumns.insert(R.DigitColumns.end(), WithValues.DigitColumns.begin(),
                          WithValues.DigitColumns.end());
  } else {
    // Values that cannot be told: the number is taken as one from a date,
    // since a number stored as a day count could not be undone.
    R.Columns.insert(R.Columns.end(), R.OnParameters.begin(), R.OnParameters.end());
  }
  AssignText(BoundDateArithmeticSQL, Bound);
  BoundDateArithmetic = std::move(R);
  return BoundDateArithmetic;
}

void TJetVirtualData::CheckDateArithmetic(const TVirtualValues& Values) {
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  std::string Scratch;
  for (int32_t I = 0; I < N; ++I) {
    const TVirtualValue& V = Values[size_t(I)];
    if (V.Unchanged) continue;
    TJetColumn* C = Display->GetItem(I);
    if (!IsDateColumn(*C)) continue;
    const bool Number = V.ValueType == vrInteger || V.ValueType == vrFloat;
    const bool NumberText = (V.ValueType == vrString || V.ValueType == vrWideString ||
                             V.ValueType == vrAnsiString) &&
                            IsNumberText(TextOf(V.Value, Scratch));
    if (!Number && !NumberText) continue;
    const TDateArithmetic& Running = RunningDateArithmetic();
    auto Has = [I](const std::vector<int32_t>& L) { return std::find(L.begin(), L.end(), I) != L.end(); };
    if (!Has(Running.Columns) && !(NumberText && Has(Running.DigitColumns))) continue;
    if (Running.Undecided)
      throw EJetValueError(
          "Column \"%s\": the statement is too large to tell whether the number it writes into it "
          "(here %s) is a day count or one made from the text of a date (whose number is its year); "
          "give the date as a date or as its text, or write the rows in smaller statements",
          {NulEscaped(C->Name, '"'), NulEscaped(V.Value.AsString())});
    // The statement is refused whole: the number written first need not be
    // the one made from a date, so no value is named.
    throw EJetValueError(
        "Column \"%s\": the statement may write into it a number made from the text of a date "
        "(whose number is its year), not a date; add days with DateAdd('d', n, %s) or "
        "datetime(%s, '+n days')",
        {NulEscaped(C->Name, '"'), NulEscaped(C->Name), NulEscaped(C->Name)});
  }
}

bool TJetVirtualData::IsLeftOut(const TInsertColumns& Insert, const std::string& Column) const {
  // An INSERT not read here keeps the engine's old reading: a NULL takes
  // the column's default.
  if (!Insert.Known || Insert.AllLeftOut) return true;
  if (!Insert.Listed) return false;
  for (const std::string& N : Insert.Names)
    if (SameText(N, Column)) return false;
  return true;
}

void TJetVirtualData::BeforeWrite(bool Cascading) {
  CheckWritable();
  if (Connection) Connection->BeforeWrite(FileDatabase(), Cascading);
}

TJetColumnSet& TJetVirtualData::WriteSet(const TVirtualValues& Values, bool Insert) {
  TKeptSet& Kept = Insert ? InsertSet_ : UpdateSet_;
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t Count = Table->GetColumns()->GetCount();
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  if (Kept.Columns != Display || !Kept.Set || Kept.Set->GetCount() != Count) {
    Kept.Columns = nullptr;
    Kept.Set.reset();
    // Kept only where the values give each column exactly once.
    std::vector<bool> Seen(size_t(std::max(Count, 0)), false);
    bool Whole = N == Count;
    for (int32_t I = 0; I < N && Whole; ++I) {
      const int32_t K = Display->GetItem(I)->Index;
      Whole = K >= 0 && K < Count && !Seen[size_t(K)];
      if (Whole) Seen[size_t(K)] = true;
    }
    if (!Whole) {
      Kept.Set = ValuesToSet(Values, Insert);
      return *Kept.Set;
    }
    Kept.Set = TJetColumnSet::CreateSized(Count);
    FillWriteSet(*Kept.Set, Values, Insert, true);
    Kept.Columns = Display;
    return *Kept.Set;
  }
  FillWriteSet(*Kept.Set, Values, Insert, false);
  return *Kept.Set;
}

namespace {

// Lets go of the blob or text entry K of Set holds (a kept mark stays).
void ReleaseEntry(TJetColumnSet& Set, int32_t K) noexcept {
  if (const TJetValue* V = Set.Entries[size_t(K)].Value.get();
      V && V->DataType != jdtNull &&
      (V->Value.VarType() == varSharedObject || V->Value.VarType() == varString ||
       V->Value.VarType() == varUString || V->Value.VarType() == varOleStr))
    CatchAll([&] { Set.GetValue(K)->Value = Variant::Null(); });
}

}  // namespace

void TJetVirtualData::ReleaseWriteSetColumns(TJetColumnSet& Set, const std::vector<int32_t>& Sets,
                                             const TJetColumns& Display) noexcept {
  // Only the entries of the columns set hold values: the others keep their
  // marks, or were let go of by the write that filled the set whole.
  for (const int32_t I : Sets) {
    const int32_t K = Display.Items[size_t(I)]->Index;
    if (K >= 0 && K < Set.GetCount()) ReleaseEntry(Set, K);
  }
}

void TJetVirtualData::ReleaseWriteSet(TJetColumnSet& Set) noexcept {
  for (int32_t K = 0; K < Set.GetCount(); ++K) ReleaseEntry(Set, K);
}

TJetVirtualData::TUpdateReach TJetVirtualData::ReachOfUpdate(const std::vector<int32_t>& Sets) const {
  TUpdateReach R;
  TJetColumns* Display = Table->GetDisplayColumns();
  for (const int32_t I : Sets) {
    const TJetColumn& C = *Display->Items[size_t(I)];
    R.Dates = R.Dates || IsDateColumn(C);
    R.Cascades = R.Cascades || Table->CascadesUpdateOf(C);
  }
  return R;
}

void TJetVirtualData::UpdateRecord(const TVirtualValues& Values) {
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  // The display columns the row sets (the engine marks the others kept).
  std::vector<int32_t>& Sets = UpdateSets_.Row;
  Sets.clear();
  for (int32_t I = 0; I < N; ++I)
    if (!Values[size_t(I)].Unchanged) Sets.push_back(I);
  // A row that sets the columns the row before set, written in place with
  // the table's definition unchanged since (reading it again forgets the
  // in-place write), reaches as far as that row.
  const bool AsBefore = UpdateSets_.MarksKept && Table->UpdatedInPlace() && Sets == UpdateSets_.Last;
  const TUpdateReach Reach = AsBefore ? UpdateSets_.LastReach : ReachOfUpdate(Sets);
  BeforeWrite(Reach.Cascades);
  if (Reach.Dates) CheckDateArithmetic(Values);
  // The kept set as the row before left it, its kept marks untouched by a
  // write in place: a row that sets the same columns sets only their
  // entries. Every other row fills the set whole.
  const bool Again = AsBefore && Table->UpdatedInPlace() && UpdateSet_.Set &&
                     UpdateSet_.Columns == Display &&
                     UpdateSet_.Set->GetCount() == Table->GetColumns()->GetCount();
  UpdateSets_.MarksKept = false;
  TJetColumnSet& Set = Again ? *UpdateSet_.Set : WriteSet(Values, false);
  struct TRelease {
    TJetColumnSet& Set;
    const std::vector<int32_t>* Sets;
    TJetColumns* Display;
    ~TRelease() {
      if (Sets) ReleaseWriteSetColumns(Set, *Sets, *Display);
      else ReleaseWriteSet(Set);
    }
  } Release{Set, Again ? &Sets : nullptr, Display};
  std::vector<int32_t>& Refilled = UpdateSets_.Refilled;
  Refilled.clear();
  if (Again) {
    const int32_t Count = Set.GetCount();
    for (const int32_t I : Sets) {
      const TJetColumn* C = Display->Items[size_t(I)];
      if (C->Index < 0 || C->Index >= Count) throw EJetError("Invalid column index");
      TJetValue* T = Set.GetValue(C->Index);
      T->Operator = ntEqual;
      FillCell(*T, *C, Values[size_t(I)], false);
      Refilled.push_back(C->Index);
    }
  }
  // The note is for this write alone, also when it fails before reading it.
  struct TNote {
    TJetTable& Table;
    ~TNote() { Table.NoteKeptAsBefore({}); }
  } Note{*Table};
  if (Again) Table->NoteKeptAsBefore({&Set, &Refilled});
  Table->UpdateRow(VirtualToJetRowId(CurrentRowId), Set);
  if (&Set == UpdateSet_.Set.get() && UpdateSet_.Columns == Display) {
    UpdateSets_.MarksKept = Table->UpdatedInPlace();
    // (A row that set the columns of the row before leaves Last as it is.)
    if (!AsBefore) UpdateSets_.Last = Sets;
    UpdateSets_.LastReach = Reach;
  }
}

void TJetVirtualData::InsertRecord(const TVirtualValues& Values) {
  if (Connection) Connection->NoteInsertAttempt(EngineName_);
  BeforeWrite(false);
  CheckDateArithmetic(Values);
  TJetColumnSet& Set = WriteSet(Values, true);
  struct TRelease {
    TJetColumnSet& Set;
    ~TRelease() { ReleaseWriteSet(Set); }
  } Release{Set};
  // Keys an INSERT ... RETURNING read before the row came here: a GUID is
  // given to the row; a counted key must be the one the table makes.
  std::vector<TJetVirtualConnection::TReservedKey> Reserved;
  if (Connection) Reserved = Connection->TakeReservedKeys(*Table);
  for (auto& K : Reserved) {
    TJetValue* V = Set.GetValue(K.Column->Index);
    if (!V->IsNull() || K.Column->TypeCode == jdtLong) continue;
    V->DataType = K.Column->TypeCode;
    V->Value = K.Value;
  }
  CurrentRowId = JetRowIdToVirtual(Table->AddRow(Set));
  for (const auto& K : Reserved) {
    const TJetValue* V = Set.PeekValue(K.Column->Index);
    if (K.Column->TypeCode == jdtLong && V && !V->IsNull() && V->Value.AsInt64() != K.Value.AsInt64())
      throw EJetError("Column \"%s\": the row got key %s where its RETURNING read %s (the table changed meanwhile)",
                      {NulEscaped(K.Column->Name, '"'), V->Value.AsString(), K.Value.AsString()});
  }
  if (Connection) Connection->NoteInsertedRow(EngineName_, *Table, CurrentRowId);
}

namespace {

// Into Out, Given as column C stores it, read back: its own encoding and
// decoding, to the byte. Raises where the column refuses the value.
void ReadBackAsStored(TJetColumn& C, const TJetValue& Given, TJetValue& Out) {
  if (Given.IsNull() && C.IsMaskBoolean()) {
    // A Yes/No has no NULL: the row keeps No (a required one refuses it).
    Out.DataType = jdtBoolean;
    Out.Value = Variant(false);
  } else if (Given.IsNull()) {
    Out.DataType = jdtNull;
    Out.Value = Variant::Null();
  } else if (C.IsMaskBoolean()) {
    // A Yes/No lives in the row's null mask: its value is the bit.
    Out.DataType = jdtBoolean;
    Out.Value = Variant(C.WriteBoolean(Given));
  } else if (C.TypeCode == jdtMemo) {
    // A memo keeps its value's text, encoded as here; only where its bytes
    // lie (in the row or on pages of their own) is the write's.
    C.RefuseNaN(Given);
    const int32_t MaxUnits = C.DataType ? C.DataType->LengthInUnits(C.DataType->MaxSize, C.Format) : 0;
    Out.DataType = jdtText;
    Out.Value = Variant(std::string(C.DecodeText(C.EncodeText(Given, 0, MaxUnits, false))));
  } else {
    C.ReadValueInto(C.WriteValue(Given, std::numeric_limits<int32_t>::max(), true), true, Out);
  }
}

}  // namespace

bool TJetVirtualData::ReadAsStored(int32_t Column, const TVirtualValue& V, TJetValue& Out) {
  TJetColumns* Display = Table ? Table->GetDisplayColumns() : nullptr;
  if (!Display || Column < 0 || Column >= Display->GetCount()) return false;
  TJetColumn& C = *Display->Items[size_t(Column)];
  // An auto-number given a value keeps it as its type stores it; left
  // NULL it takes the next number, which only the write reserves.
  if (C.IsCalculated || (C.IsAutoNumber && V.ValueType == vrNull) || C.TypeCode == jdtOle ||
      C.TypeCode == jdtComplex || C.TypeCode == jdtUnsupported || C.TypeCode == jdtUnsupportedFixed)
    return false;
  if (C.Index < 0 || C.Index >= Table->GetColumns()->GetCount()) return false;
  TJetValue Given;
  const bool Done = CatchAll([&] {
    if (V.ValueType == vrNull && IsLeftOut(RunningInsertColumns(), C.Name)) {
      std::unique_ptr<TJetColumnSet> Set = TJetColumnSet::CreateSized(Table->GetColumns()->GetCount());
      Table->ApplyDefaultValue(C, *Set);
      if (const TJetValue* Default = Set->PeekValue(C.Index)) Given = *Default;
    } else {
      FillCell(Given, C, V, true);
    }
    ReadBackAsStored(C, Given, Out);
  });
  return Done;
}

bool TJetVirtualData::ReadCalculatedAsStored(int32_t Column,
                                             const std::vector<std::pair<int32_t, TVirtualValue>>& Row,
                                             TJetValue& Out) {
  TJetColumns* Display = Table ? Table->GetDisplayColumns() : nullptr;
  if (!Display || Column < 0 || Column >= Display->GetCount()) return false;
  TJetColumn& C = *Display->Items[size_t(Column)];
  const int32_t Count = Table->GetColumns()->GetCount();
  if (!C.IsCalculated || C.Index < 0 || C.Index >= Count) return false;
  return CatchAll([&] {
    // The row as the table works its calculated values out: every column
    // named, those read given their values (or their defaults).
    std::unique_ptr<TJetColumnSet> Set = TJetColumnSet::CreateSized(Count);
    for (int32_t I = 0; I < Count; ++I) Set->SetName(I, Table->GetColumns()->GetItem(I)->Name);
    for (const auto& [At, V] : Row) {
      if (At < 0 || At >= Display->GetCount()) continue;
      TJetColumn& Read = *Display->Items[size_t(At)];
      if (Read.IsCalculated || Read.Index < 0 || Read.Index >= Count) continue;
      if (V.ValueType == vrNull && IsLeftOut(RunningInsertColumns(), Read.Name))
        Table->ApplyDefaultValue(Read, *Set);
      else
        FillCell(*Set->GetValue(Read.Index), Read, V, true);
    }
    Table->ComputeCalculatedColumns(*Set);
    const TJetValue* Result = Set->PeekValue(C.Index);
    ReadBackAsStored(C, Result ? *Result : TJetValue(), Out);
  });
}

void TJetVirtualData::DeleteRecord() {
  BeforeWrite(Table->CascadesDelete());
  Table->DeleteRow(VirtualToJetRowId(CurrentRowId));
}

TJetDatabase& TJetVirtualData::FileDatabase() const {
  return Table && Table->Database ? *Table->Database : *Database;
}

bool TJetVirtualData::InTransaction() { return FileDatabase().InUpdate; }

void TJetVirtualData::StartTransaction() {
  DropSpareCursor();
  if (Connection)
    Connection->BeginFileTransaction(FileDatabase());
  else if (!InTransaction())
    FileDatabase().BeginUpdate(true);
}

void TJetVirtualData::Sync() {
  DropSpareCursor();
  if (Connection)
    Connection->SyncFile(FileDatabase());
  else if (InTransaction())
    FileDatabase().PrepareCommit();
}

void TJetVirtualData::Commit() {
  DropSpareCursor();
  if (Connection)
    Connection->CommitFile(FileDatabase());
  else if (InTransaction())
    FileDatabase().CommitUpdate();
}

void TJetVirtualData::Rollback() {
  DropSpareCursor();
  if (Connection) Connection->NoteTransactionRolledBack();
  if (!InTransaction()) return;
  if (!Connection) return FileDatabase().RollbackUpdate();
  // A file that cannot be put back says so with the failure that rolled
  // the transaction back (the engine goes on whatever a table answers).
  std::string Failure;
  if (!CatchAll([&] { FileDatabase().RollbackUpdate(); }, nullptr, &Failure))
    Connection->NoteUndoFailure(Failure);
}

bool TJetVirtualData::MayPlanStatementAgain() {
  if (!Connection || !Connection->StatementUnwritten() || !Connection->GetAPI()) return false;
  TSQLite3API& A = *Connection->GetAPI();
  if (!IsEntryLinked(A.sqlite3_stmt_readonly)) return false;
  // The rows a writing statement returns (RETURNING) come after its
  // changes, at its end.
  const auto Writes = [&](sqlite3_stmt* S, const char*) { return A.sqlite3_stmt_readonly(S) == 0; };
  return VisitRunningStatements(Connection, Writes);
}

bool TJetVirtualData::RunningStatementsOnlyRead() {
  if (!Connection || !Connection->GetAPI() || !Connection->GetAPI()->Handle) return false;
  TSQLite3API& A = *Connection->GetAPI();
  if (!IsEntryLinked(A.sqlite3_stmt_readonly)) return false;
  // The answer is a speed choice, asked by every walk that needs a second
  // batch (each probe of a join's inner range): a connection holding more
  // prepared statements than this is answered "may write" unread, as a walk
  // was before, rather than paying for a look at each of them.
  constexpr int kMostStatementsLookedAt = 64;
  int Seen = 0;
  for (sqlite3_stmt* S = A.sqlite3_next_stmt(A.Handle, nullptr); S; S = A.sqlite3_next_stmt(A.Handle, S)) {
    if (++Seen > kMostStatementsLookedAt) return false;
    if (A.sqlite3_stmt_busy(S) && A.sqlite3_stmt_readonly(S) == 0) return false;
  }
  return true;
}

void TJetVirtualData::KeepStatementWrites() {
  if (Connection) Connection->KeepStatementWrites();
}

void TJetVirtualData::Savepoint(int32_t Level) {
  if (Connection) Connection->OpenSavepointLevel(FileDatabase(), Level);
}

void TJetVirtualData::ReleaseSavepoint(int32_t Level) {
  if (Connection) Connection->ReleaseSavepointLevel(FileDatabase(), Level);
}

void TJetVirtualData::RollbackToSavepoint(int32_t Level) {
  // The tables' indexes are read again: a kept file cursor is of no use.
  DropSpareCursor();
  if (Connection) Connection->RollbackToSavepointLevel(FileDatabase(), Level);
}

int32_t TJetVirtualData::GetLocalIndex(TVirtualConstraint& Constraint) {
  return Planner().MarkServedItems(Constraint);
}

void TJetVirtualData::EstimateCost(const TVirtualConstraint& Constraint, int32_t& Cost) {
  const TJetIndexPlanner::TEstimate E = Planner().Estimate(Constraint);
  Cost = int32_t(std::clamp(E.Cost, 1.0, double(INT32_MAX / 100)));
}

int64_t TJetVirtualData::EstimateRows(const TVirtualConstraint& Constraint) {
  return int64_t(Planner().Estimate(Constraint).Rows);
}

bool TJetVirtualData::CanWalkInOrder(const TVirtualConstraint& Constraint, int32_t Column) {
  return Planner().CanWalkInOrder(Constraint, Column);
}

// ---------------------------------------------------------------------------
// TNanOrderedWalk
//
// The engine reads a NaN as NULL, and its order puts NULLs first when
// ascending and last when descending. An index keeps NaN keys past the
// infinities (a NaN with its sign bit set before -Inf, any other after
// +Inf), so a walk in key order would give those rows among the numbers'
// ends. This walk gives every row whose first key column is null or NaN
// together, where NULL sorts: going from the nulls' end, those at the near
// end come first as they lie, then the NaN rows of the far end (gathered by
// a walk from that end), then the numbers; going towards the nulls' end,
// the NaN rows met first are held back and given after the rest. The
// engine tells no zero from another: the rows of the keys of 0 and -0 are
// given together, in the order of the table's scan (of their row ids), so
// that min() and max(), which keep the first of equal values, give the
// zero a scan gives.

// An ordered walk of an index whose rows the engine orders otherwise than
// their keys: First and Next put it on its next row, Current is that row.
// OnEntry tells whether the index cursor stands on that row's own entry, so
// that its keys hold the row's values.
class TReorderedWalk {
 public:
  virtual ~TReorderedWalk() = default;
  virtual bool First() = 0;
  virtual bool Next() = 0;
  virtual TJetRowId Current() const = 0;
  virtual bool OnEntry() const { return false; }
};

// The walk of an index whose last column gives the order and whose other
// columns the plan's equalities bind (TJetIndexPlanner::SortingIndexFor):
// every entry of the key range is taken, sorted by the value of the last
// column (NULL first, then ascending; reversed for a descending order) and
// its row given in that order. The value is read from the end of the key,
// where the column's bytes lie: its start byte and fixed width, or the null
// byte alone. Where the key's end reads both ways (or neither), the row
// tells.
class TKeySortedWalk final : public TReorderedWalk {
 public:
  TKeySortedWalk(TJetTable* ARowTable, TJetIndex* AIndex, TJetIndexCursor& AMain,
                 const TBytes& ALower, const TBytes& AUpper, bool ADescending)
      : RowTable(ARowTable), Main(AMain), Lower(ALower), Upper(AUpper), Descending(ADescending) {
    const int32_t Last = AIndex->GetColumnCount() - 1;
    Column = AIndex->GetColumn(Last);
    Ascending = AIndex->IsAscending(Last);
    Width = Column ? TJetKeyBuilder::DecodableWidth(*Column) : 0;
  }

  bool First() override {
    if (!Column || Width == 0 || Width > 8)
      throw EJetError("The index cannot give the order of its last column");
    Places.clear();
    Pos = 0;
    // The entries are taken a page at a time where the walk allows.
    for (bool Has = Main.FindFirstInRange(Lower, Upper, false); Has;
         Has = Main.NextInRun() || Main.FindNextInRange())
      Places.push_back(PlaceOf(Main.CurrentKey(), Main.GetCurrentRowId()));
    std::stable_sort(Places.begin(), Places.end(), [](const TPlace& A, const TPlace& B) {
      return A.Valued != B.Valued ? !A.Valued : A.Order < B.Order;
    });
    if (Descending) std::reverse(Places.begin(), Places.end());
    return !Places.empty();
  }

  bool Next() override { return ++Pos < Places.size(); }
  TJetRowId Current() const override { return Places[Pos].Row; }

 private:
  // A row and its value of the order column: Order is the value's key
  // bytes of an ascending column, read as one big-endian number (the keys
  // order as the values).
  struct TPlace {
    bool Valued = false;
    uint64_t Order = 0;
    TJetRowId Row;
  };

  TPlace PlaceOf(std::pair<const uint8_t*, size_t> KeyBytes, const TJetRowId& Row) {
    TPlace P;
    P.Row = Row;
    const uint8_t* Key = KeyBytes.first;
    const size_t N = Key ? KeyBytes.second : 0;
    const uint8_t Start = Ascending ? 0x7F : 0x80, NullByte = Ascending ? 0x00 : 0xFF;
    const bool CanBeValue = N > Width && Key[N - Width - 1] == Start;
    const bool CanBeNull = N > 0 && Key[N - 1] == NullByte;
    if (CanBeValue != CanBeNull) {
      P.Valued = CanBeValue;
      if (P.Valued)
        for (size_t I = N - Width; I < N; ++I)
          P.Order = P.Order << 8 | uint8_t(Ascending ? Key[I] : ~Key[I]);
      return P;
    }
    if (!RowState) RowState = RowTable->CreateRowState();
    TJetByteBuffer& Bytes = RowTable->ReadRowBytes(*RowState, Row);
    TJetValue V;
    if (!RowTable->ReadColumnValueInto(Bytes, *Column, *RowState, V) || V.Value.IsNull() ||
        V.Value.IsEmpty())
      return P;
    TBytes Image;
    TJetKeyBuilder::EncodeWholeNumber(Column->TypeCode, V.Value.AsInt64(), true, Image);
    P.Valued = true;
    for (uint8_t B : Image) P.Order = P.Order << 8 | B;
    return P;
  }

  TJetTable* RowTable;
  TJetIndexCursor& Main;
  const TBytes& Lower;
  const TBytes& Upper;
  bool Descending;
  TJetColumn* Column = nullptr;
  bool Ascending = true;
  size_t Width = 0;
  std::unique_ptr<TJetRowState> RowState;
  // The range's rows in the order given; Pos the current one.
  std::vector<TPlace> Places;
  size_t Pos = 0;
};

// ---------------------------------------------------------------------------
// TSortedRowsWalk
//
// The rows of a plan sorted by the values of its sort terms, compared
// exactly: the engine would sort a Decimal value of more than 15 digits,
// which reaches it as text, after every number. NULL comes first in an
// ascending term and last in a descending one, as the engine puts it; rows
// equal in every term come in no particular order.

namespace {

// The value of one term of a row, kept small (a sort holds one per term and
// row): a value whose digits fit 128 bits with no exponent (every stored
// decimal, every whole number) is its magnitude and scale; any other is its
// text, kept aside.
struct TSortKey {
  enum TKind : uint8_t { skNull, skNumber, skText };
  uint64_t High = 0;
  uint64_t Low = 0;
  // The scale of a number; the text's place among those kept aside.
  uint32_t Scale = 0;
  TKind Kind = skNull;
  bool Negative = false;
};

__extension__ typedef unsigned __int128 TSortMagnitude;

TSortMagnitude MagnitudeOf(const TSortKey& K) { return (TSortMagnitude(K.High) << 64) | K.Low; }

// The largest number of decimal digits every 128-bit magnitude can hold.
constexpr size_t kSortDigits = 38;

// The order of two magnitudes of scales ScaleA and ScaleB by value.
int CompareScaled(TSortMagnitude A, uint32_t ScaleA, TSortMagnitude B, uint32_t ScaleB) {
  // The one of the smaller scale is brought to the other's; one that would
  // pass 128 bits on the way is the greater (the other is below 2^128).
  if (ScaleA < ScaleB) return -CompareScaled(B, ScaleB, A, ScaleA);
  for (uint32_t I = ScaleB; I < ScaleA && B != 0; ++I) {
    if (B > ~TSortMagnitude(0) / 10) return -1;
    B *= 10;
  }
  return A < B ? -1 : (A > B ? 1 : 0);
}

// The decimal text of a number key.
std::string KeyText(const TSortKey& K) {
  TSortMagnitude M = MagnitudeOf(K);
  std::string Digits;
  do {
    Digits.insert(Digits.begin(), char('0' + int(M % 10)));
    M /= 10;
  } while (M != 0);
  if (Digits.size() <= K.Scale) Digits.insert(0, K.Scale + 1 - Digits.size(), '0');
  if (K.Scale > 0) Digits.insert(Digits.size() - K.Scale, 1, '.');
  return (K.Negative ? "-" : "") + Digits;
}

}  // namespace

class TSortedRowsWalk final : public TReorderedWalk {
 public:
  explicit TSortedRowsWalk(const std::vector<TVirtualConstraint::TSortTerm>& ATerms)
      : Terms(ATerms) {}

  // Takes row Id, its values of the terms read by Read (the term's column
  // and a text to fill; false for NULL).
  template <class TRead>
  void Add(const TJetRowId& Id, TRead&& Read) {
    Rows.push_back(Id);
    for (const TVirtualConstraint::TSortTerm& T : Terms) {
      TSortKey K;
      if (Read(T.Column, Text)) Take(K, Text);
      Keys.push_back(K);
    }
  }

  // Sorts the rows taken; false when there is none. The values were only
  // needed for the sort: their memory is given back, unless KeepRoom (the
  // walk is filled again, run after run).
  bool Sort(bool KeepRoom = false) {
    Order.resize(Rows.size());
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = uint32_t(I);
    std::sort(Order.begin(), Order.end(), [this](uint32_t A, uint32_t B) {
      const TSortKey* KA = &Keys[size_t(A) * Terms.size()];
      const TSortKey* KB = &Keys[size_t(B) * Terms.size()];
      for (size_t T = 0; T < Terms.size(); ++T)
        if (const int C = Compare(KA[T], KB[T])) return Terms[T].Desc ? C > 0 : C < 0;
      return false;
    });
    if (KeepRoom) {
      Keys.clear();
      Texts.clear();
    } else {
      Keys = std::vector<TSortKey>();
      Texts = std::vector<std::string>();
    }
    return First();
  }

  // Forgets the rows taken, keeping the room they took.
  void Clear() {
    Rows.clear();
    Keys.clear();
    Texts.clear();
    Order.clear();
    Pos = 0;
  }

  bool First() override {
    Pos = 0;
    return !Order.empty();
  }
  bool Next() override { return ++Pos < Order.size(); }
  TJetRowId Current() const override { return Rows[Order[Pos]]; }

 private:
  void Take(TSortKey& K, std::string& Value) {
    TDecimalNumber N;
    if (ReadDecimalNumber(Value, N) && N.Exponent == 0 &&
        N.Whole.size() + N.Fraction.size() <= kSortDigits) {
      TSortMagnitude M = 0;
      for (char C : N.Whole) M = M * 10 + unsigned(C - '0');
      for (char C : N.Fraction) M = M * 10 + unsigned(C - '0');
      K.Kind = TSortKey::skNumber;
      K.High = uint64_t(M >> 64);
      K.Low = uint64_t(M);
      K.Scale = uint32_t(N.Fraction.size());
      // Zero has no sign: -0 equals 0.
      K.Negative = N.Negative && M != 0;
    } else {
      K.Kind = TSortKey::skText;
      K.Scale = uint32_t(Texts.size());
      Texts.push_back(std::move(Value));
    }
  }

  // The order of two values: NULL, then the numbers by value, then any
  // text that reads as no number, by its bytes.
  int Compare(const TSortKey& A, const TSortKey& B) const {
    const bool NullA = A.Kind == TSortKey::skNull, NullB = B.Kind == TSortKey::skNull;
    if (NullA || NullB) return NullA == NullB ? 0 : (NullA ? -1 : 1);
    if (A.Kind == TSortKey::skNumber && B.Kind == TSortKey::skNumber) {
      if (A.Negative != B.Negative) return A.Negative ? -1 : 1;
      const int C = CompareScaled(MagnitudeOf(A), A.Scale, MagnitudeOf(B), B.Scale);
      return A.Negative ? -C : C;
    }
    // A value kept as text (rare: a calculated column's value written with
    // an exponent or more digits than 128 bits hold) compares by its text.
    const std::string TextA = A.Kind == TSortKey::skText ? Texts[A.Scale] : KeyText(A);
    const std::string TextB = B.Kind == TSortKey::skText ? Texts[B.Scale] : KeyText(B);
    TDecimalNumber NA, NB;
    const bool IsA = ReadDecimalNumber(TextA, NA), IsB = ReadDecimalNumber(TextB, NB);
    if (IsA && IsB) return CompareDecimalNumbers(NA, NB);
    if (IsA != IsB) return IsA ? -1 : 1;
    return TextA.compare(TextB) < 0 ? -1 : (TextA == TextB ? 0 : 1);
  }

  const std::vector<TVirtualConstraint::TSortTerm> Terms;
  // The rows taken, their values (Terms.size() a row) and texts kept
  // aside; Order, the rows' places in the order given, Pos the current.
  std::vector<TJetRowId> Rows;
  std::vector<TSortKey> Keys;
  std::vector<std::string> Texts;
  std::string Text;
  std::vector<uint32_t> Order;
  size_t Pos = 0;
};

namespace {

// A sort term's values of one row, taken into a sorted walk: TRowSorter
// reads row Id's values and adds them to Walk.
using TRowSorter = std::function<void(const TJetRowId& Id, TSortedRowsWalk& Walk)>;

// ---------------------------------------------------------------------------
// TTieSortedWalk
//
// An ORDER BY whose first term an index gives (a Decimal column whose keys
// order as its values) and whose later terms the cursor sorts: the walk of
// the index gives the rows in the first term's order, NULLs where the engine
// puts them, and each run of entries whose first key column holds one value
// is sorted by the later terms before its rows are given. A run is taken
// only when the walk reaches it, so a LIMIT that the engine stops at reads
// the rows of the runs up to it and no more.
class TTieSortedWalk final : public TReorderedWalk {
 public:
  TTieSortedWalk(TJetIndex* AIndex, TJetIndexCursor& AMain, const TBytes& ALower,
                 const TBytes& AUpper, bool ABackward,
                 const std::vector<TVirtualConstraint::TSortTerm>& ATerms, TRowSorter ASorter)
      : Main(AMain), Lower(ALower), Upper(AUpper), Backward(ABackward), Run(ATerms),
        Sorter(std::move(ASorter)) {
    Column = AIndex->GetColumnCount() > 0 ? AIndex->GetColumn(0) : nullptr;
    Flags = AIndex->GetColumnCount() > 0 ? AIndex->IndexData->Columns[0].Flags : 0;
  }

  bool First() override {
    if (!Column || TJetKeyBuilder::DecodableWidth(*Column) == 0)
      throw EJetError("The index cannot give the order of its first column");
    Has = Main.FindFirstInRange(Lower, Upper, Backward);
    return TakeRun();
  }

  bool Next() override { return Run.Next() || TakeRun(); }
  TJetRowId Current() const override { return Run.Current(); }

 private:
  // The value of the first key column of the entry the walk stands on: its
  // stored image, or Null. Raises EJetError for a key that holds none (a
  // page whose entries pass its checks holds no such key).
  struct TLead {
    bool Null = false;
    uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth] = {};
  };
  void ReadLead(TLead& Lead) const {
    const auto [Key, Size] = Main.CurrentKey();
    const uint8_t* P = Key;
    if (!Key || !TJetKeyBuilder::DecodeColumn(*Column, Flags, P, Key + Size, Lead.Null, Lead.Image))
      throw EJetError("The index cannot give the order of its first column");
  }

  // Whether two values of the first column are one value to the engine:
  // both NULL, or the same stored image; a zero is one value whatever its
  // sign (-0 keeps a key of its own, next to that of 0).
  bool SameValue(const TLead& A, const TLead& B) const {
    if (A.Null || B.Null) return A.Null == B.Null;
    const size_t Width = TJetKeyBuilder::DecodableWidth(*Column);
    if (std::memcmp(A.Image, B.Image, Width) == 0) return true;
    if (Column->TypeCode != jdtNumeric) return false;
    // The Decimal image: a sign byte, then the magnitude.
    const auto Zero = [Width](const uint8_t* Image) {
      return std::all_of(Image + 1, Image + Width, [](uint8_t B) { return B == 0; });
    };
    return Zero(A.Image) && Zero(B.Image);
  }

  // Takes the run of entries from the one the walk stands on, sorted by
  // the later terms; false when the walk is at its end.
  bool TakeRun() {
    Run.Clear();
    if (!Has) return false;
    ReadLead(RunLead);
    do {
      Sorter(Main.GetCurrentRowId(), Run);
      Has = Main.NextInRun() || Main.FindNextInRange();
      if (Has) ReadLead(NextLead);
    } while (Has && SameValue(RunLead, NextLead));
    return Run.Sort(true);
  }

  TJetIndexCursor& Main;
  const TBytes& Lower;
  const TBytes& Upper;
  bool Backward;
  const TJetColumn* Column = nullptr;
  uint8_t Flags = 0;
  // The walk stands on an entry not yet taken into a run.
  bool Has = false;
  TLead RunLead;
  TLead NextLead;
  // The rows of the current run, in the order given.
  TSortedRowsWalk Run;
  TRowSorter Sorter;
};

}  // namespace

class TNanOrderedWalk final : public TReorderedWalk {
 public:
  TNanOrderedWalk(TJetTable* Table, TJetIndex* AIndex, TJetIndexCursor& AMain, bool ANullsFirst,
                  const TBytes& ALower, const TBytes& AUpper, bool ABackward)
      : T(Table), Index(AIndex), Main(AMain), NullsFirst(ANullsFirst), Lower(ALower),
        Upper(AUpper), Backward(ABackward) {
    const TJetColumn* C = Index->GetColumn(0);
    ValueBytes = C && C->TypeCode == jdtSingle ? 4 : 8;
    Ascending = Index->IsAscending(0);
  }

  // Whether the walk has a first row; Current() is that row.
  bool First() override {
    Held.clear();
    HeldPos = 0;
    MainHas = Main.FindFirstInRange(Lower, Upper, Backward);
    if (NullsFirst) {
      Phase = wpLead;
    } else {
      // The NaN rows at the numbers' end: given after the rest.
      while (MainHas && NullLike(Main)) {
        Held.push_back(Main.GetCurrentRowId());
        MainHas = Main.FindNextInRange();
      }
      Phase = wpNumbers;
    }
    return Settle();
  }

  bool Next() override {
    if (Phase == wpMoved || Phase == wpHeldLast) ++HeldPos;
    else if (Phase == wpZeros) ++ZeroPos;
    else MainHas = Main.FindNextInRange();
    return Settle();
  }

  TJetRowId Current() const override { return Cur; }

 private:
  enum TPhase { wpLead, wpMoved, wpNumbers, wpZeros, wpTail, wpHeldLast };

  // Whether the entry's first key column is null or a NaN.
  bool NullLike(TJetIndexCursor& C) const {
    const TBytes& K = C.Position.Entry.Key;
    if (K.empty() || K[0] == 0x00 || K[0] == 0xFF) return true;
    uint64_t Bits = 0;
    if (!ValueBits(K, Bits)) return false;
    if (ValueBytes == 4) {
      const uint32_t F = uint32_t(Bits);
      return (F & 0x7F800000u) == 0x7F800000u && (F & 0x007FFFFFu) != 0;
    }
    return (Bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull &&
           (Bits & 0x000FFFFFFFFFFFFFull) != 0;
  }

  // Whether the entry's first key column is a zero of either sign.
  bool Zero(TJetIndexCursor& C) const {
    const TBytes& K = C.Position.Entry.Key;
    if (K.empty() || K[0] == 0x00 || K[0] == 0xFF) return false;
    uint64_t Bits = 0;
    if (!ValueBits(K, Bits)) return false;
    return (Bits & ~(uint64_t(1) << (ValueBytes * 8 - 1))) == 0;
  }

  // The value's bits (in the low ValueBytes bytes) from the key K of a
  // value; false when the key is too short to hold it.
  bool ValueBits(const TBytes& K, uint64_t& Out) const {
    if (K.size() < size_t(1 + ValueBytes)) return false;
    // Undo the key form: a descending column stores the bytes inverted; a
    // number of sign 0 then has its top bit set, one of sign 1 all bits
    // inverted. The value is big-endian.
    uint8_t B[8];
    for (int I = 0; I < ValueBytes; ++I) B[I] = Ascending ? K[1 + I] : uint8_t(~K[1 + I]);
    const bool Positive = (B[0] & 0x80) != 0;
    for (int I = 0; I < ValueBytes; ++I) B[I] = Positive ? (I == 0 ? B[I] ^ 0x80 : B[I]) : ~B[I];
    uint64_t Bits = 0;
    for (int I = 0; I < ValueBytes; ++I) Bits = (Bits << 8) | B[I];
    Out = Bits;
    return true;
  }

  // Puts the walk on the row to give from its phase on; false at the end.
  bool Settle() {
    for (;;) {
      switch (Phase) {
        case wpLead:
          if (!MainHas) return false;
          if (NullLike(Main)) return Give(Main.GetCurrentRowId());
          GatherFarEnd();
          Phase = wpMoved;
          HeldPos = 0;
          continue;
        case wpMoved:
          if (HeldPos < Held.size()) return Give(Held[HeldPos]);
          Phase = wpNumbers;
          continue;
        case wpNumbers:
          if (MainHas && !NullLike(Main)) {
            if (!Zero(Main)) return Give(Main.GetCurrentRowId());
            GatherZeros();
            Phase = wpZeros;
            ZeroPos = 0;
            continue;
          }
          // Going from the nulls' end, the far end's NaN rows were given.
          if (NullsFirst) return false;
          Phase = wpTail;
          continue;
        case wpZeros:
          if (ZeroPos < Zeros.size()) return Give(Zeros[ZeroPos]);
          Phase = wpNumbers;
          continue;
        case wpTail:
          if (MainHas) return Give(Main.GetCurrentRowId());
          Phase = wpHeldLast;
          HeldPos = 0;
          continue;
        case wpHeldLast:
          return HeldPos < Held.size() && Give(Held[HeldPos]);
      }
    }
  }

  // The rows of the zero keys of both signs from the walk's entry on, in
  // the order of their row ids; the walk stands past them.
  void GatherZeros() {
    Zeros.clear();
    while (MainHas && Zero(Main)) {
      Zeros.push_back(Main.GetCurrentRowId());
      MainHas = Main.FindNextInRange();
    }
    std::sort(Zeros.begin(), Zeros.end(), [](const TJetRowId& A, const TJetRowId& B) {
      return uint32_t(A.Page) != uint32_t(B.Page) ? uint32_t(A.Page) < uint32_t(B.Page)
                                                  : uint32_t(A.Row) < uint32_t(B.Row);
    });
  }

  // The rows of the NaN keys at the far end of the range, read by a walk
  // of their own from that end.
  void GatherFarEnd() {
    Held.clear();
    TJetIndexCursor Far(T, Index);
    for (bool Has = Far.FindFirstInRange(Lower, Upper, !Backward); Has && NullLike(Far);
         Has = Far.FindNextInRange())
      Held.push_back(Far.GetCurrentRowId());
  }

  bool Give(const TJetRowId& Id) {
    Cur = Id;
    return true;
  }

  TJetTable* T;
  TJetIndex* Index;
  TJetIndexCursor& Main;
  bool NullsFirst;
  TBytes Lower;
  TBytes Upper;
  bool Backward;
  int ValueBytes = 8;
  bool Ascending = true;
  TPhase Phase = wpLead;
  bool MainHas = false;
  std::vector<TJetRowId> Held;
  size_t HeldPos = 0;
  std::vector<TJetRowId> Zeros;
  size_t ZeroPos = 0;
  TJetRowId Cur;
};

// ---------------------------------------------------------------------------
// TDateOrderedWalk
//
// The engine orders a date as its text, which is the order of the dates. A
// Date/Time value is stored as days from 1899-12-30 with the time of day
// as the fraction, which for a day before it counts away from zero
// (1899-12-29 06:00 is -1.25, 12:00 is -1.5): the keys of such a day run
// against its times. The values below 1 stand together in the index (after
// the NULLs), and every date at or after 1899-12-31 (1 and above) follows
// them in both orders. This walk gives that block of rows sorted by their
// dates, and the rest as the index holds them.

class TDateOrderedWalk final : public TReorderedWalk {
 public:
  TDateOrderedWalk(TJetIndexCursor& AMain, const TBytes& ALower, const TBytes& AUpper,
                   bool ABackward, bool ADescending)
      : Main(AMain), Lower(ALower), Upper(AUpper), Backward(ABackward), Descending(ADescending) {
    const TJetIndex& Index = *Main.Index;
    Column = Index.GetColumn(0);
    Flags = Index.IndexData->Columns[0].Flags;
  }

  bool First() override {
    Held.clear();
    InHeld = false;
    MainHas = Main.FindFirstInRange(Lower, Upper, Backward);
    return Settle();
  }

  bool Next() override {
    if (InHeld) ++HeldPos;
    else MainHas = Main.FindNextInRange();
    return Settle();
  }

  TJetRowId Current() const override {
    return InHeld ? Held[HeldPos].second : Main.GetCurrentRowId();
  }

  // A held row was passed by the main walk, which stands further on.
  bool OnEntry() const override { return !InHeld; }

 private:
  // Whether the entry the main walk stands on holds a date before
  // 1899-12-31 (a stored value below 1); Moment is its place in time.
  bool Early(double& Moment) const {
    const TBytes& K = Main.Position.Entry.Key;
    const uint8_t* P = K.data();
    bool Null = false;
    uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth];
    if (!Column || !TJetKeyBuilder::DecodeColumn(*Column, Flags, P, P + K.size(), Null, Image) || Null)
      return false;
    uint64_t Bits = 0;
    for (size_t I = 0; I < sizeof(double); ++I) Bits = (Bits << 8) | Image[I];
    double X = 0;
    std::memcpy(&X, &Bits, sizeof X);
    if (!(X < 1)) return false;
    // A day before 1899-12-30 counts its time away from zero.
    Moment = X < 0 ? 2 * std::ceil(X) - X : X;
    return true;
  }

  bool Settle() {
    if (InHeld) {
      if (HeldPos < Held.size()) return true;
      // The main walk stands on the entry after the block.
      InHeld = false;
      Held.clear();
      return MainHas;
    }
    double Moment = 0;
    if (!MainHas || !Early(Moment)) return MainHas;
    do {
      Held.emplace_back(Moment, Main.GetCurrentRowId());
      MainHas = Main.FindNextInRange();
    } while (MainHas && Early(Moment));
    std::stable_sort(Held.begin(), Held.end(), [&](const auto& A, const auto& B) {
      return Descending ? A.first > B.first : A.first < B.first;
    });
    InHeld = true;
    HeldPos = 0;
    return true;
  }

  TJetIndexCursor& Main;
  TBytes Lower;
  TBytes Upper;
  bool Backward;
  bool Descending;
  const TJetColumn* Column = nullptr;
  uint8_t Flags = 1;
  bool MainHas = false;
  bool InHeld = false;
  std::vector<std::pair<double, TJetRowId>> Held;
  size_t HeldPos = 0;
};

// ---------------------------------------------------------------------------
// TJetVirtualTable

TSQLiteVirtualTableCursorClass TJetVirtualTable::GetCursorClass() {
  return ClassRefOf<TJetVirtualCursor, TSQLiteVirtualTableCursor, TSQLiteVirtualTable*>();
}

int32_t TJetVirtualTable::GetErrorCode(const std::exception& E) {
  if (dynamic_cast<const EJetConstraintError*>(&E)) return SQLITE_CONSTRAINT;
  // A value the column has no stored form for, or of a kind the column
  // cannot hold at all (a number or a date for a Binary column): the
  // engine's data type mismatch, which the Python module reports as
  // DataError.
  if (dynamic_cast<const EJetValueError*>(&E) || dynamic_cast<const EVariantTypeCastError*>(&E))
    return SQLITE_MISMATCH;
  return TSQLiteVirtualTable::GetErrorCode(E);
}

bool TJetVirtualTable::IsConflict(const std::exception& E) {
  return dynamic_cast<const EJetUniquenessError*>(&E) != nullptr;
}

bool TJetVirtualTable::IsResolvable(const std::exception& E) {
  return dynamic_cast<const EJetRelationshipError*>(&E) == nullptr &&
         dynamic_cast<const EJetUnsettledKeyError*>(&E) == nullptr;
}

// ---------------------------------------------------------------------------
// TJetVirtualCursor

TJetVirtualCursor::TJetVirtualCursor(TSQLiteVirtualTable* ATable)
    : TSQLiteVirtualTableCursor(ATable) {
  Connection = JetData().Connection;
  if (Connection) Connection->CursorOpened();
  SwapBuffers();
}

TJetVirtualCursor::~TJetVirtualCursor() {
  if (Connection) Connection->CursorClosed();
}

TJetVirtualData& TJetVirtualCursor::JetData() const {
  return static_cast<TJetVirtualData&>(*Table->GetVirtualData());
}

void TJetVirtualCursor::ForgetCurrentRow() {
  HasRow = false;
  DateColumn_ = -1;
  RowData = nullptr;
  RowTable = nullptr;
}

void TJetVirtualCursor::SwapBuffers() {
  TJetVirtualData::TCursorBuffers& S = JetData().SpareBuffers;
  Values.swap(S.Values);
  Decoded.swap(S.Decoded);
  Batch.swap(S.Batch);
  TextBuffer_.swap(S.Text);
  FixedReads_.swap(S.FixedReads);
  std::swap(FixedReadsOf_, S.FixedReadsOf);
}

void TJetVirtualCursor::TakeCurrentRow() { TakeRow(JetCursor->GetCurrentRowId()); }

void TJetVirtualCursor::TakeRow(const TJetRowId& Id) {
  // The row's bytes are read when the engine first asks for a column the
  // walk did not give (a count asks for none).
  RowData = nullptr;
  RowTable = Reader_;
  RowId = Id;
  CopyFirst_ = ReadsOfRow_ > 2;
  ReadsOfRow_ = 0;
  RowCounted_ = false;
  // (A count decodes no column: nothing to forget.)
  if (DecodedAny_) std::fill(Decoded.begin(), Decoded.end(), uint8_t(0));
  DecodedAny_ = false;
  DateColumn_ = -1;
  HasRow = true;
}

bool TJetVirtualCursor::IntegerKeyValue(const uint8_t* P, const uint8_t* End, int32_t& Value,
                                        bool& Null) const {
  // A key column starts with 0x00 for NULL and 0x7F for a value (0xFF and
  // 0x80 descending); the value follows big-endian, its sign bit flipped
  // (a Byte has none) and, descending, every bit inverted.
  const bool Asc = (LeadingKey_.Flags & 1) != 0;
  if (P >= End) return false;
  Null = *P == (Asc ? 0x00 : 0xFF);
  if (Null) return true;
  if (*P != (Asc ? 0x7F : 0x80)) return false;
  const uint32_t Invert = Asc ? 0 : ~uint32_t(0);
  // The value's bytes: 1 (Byte), 2 (Integer) or 4 (Long); the key may go
  // on with more columns.
  if (size_t(End - P) < size_t(LeadingKey_.Width) + 1) return false;
  switch (LeadingKey_.Width) {
    case 1: Value = uint8_t(P[1] ^ Invert); return true;
    case 2: Value = int16_t(uint16_t(((uint32_t{P[1]} << 8 | P[2]) ^ Invert) ^ 0x8000u)); return true;
    case 4:
      Value = int32_t(((uint32_t{P[1]} << 24 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 8 | P[4]) ^
                       Invert) ^ 0x80000000u);
      return true;
    default: return false;
  }
}

bool TJetVirtualCursor::ReadIntegerKey(const uint8_t* P, const uint8_t* End, TJetValueSink& Sink) {
  int32_t V = 0;
  bool Null = false;
  if (!IntegerKeyValue(P, End, V, Null)) return false;
  if (Null) Sink.PutNull();
  else if (LeadingKey_.Col->TypeCode == jdtByte) Sink.PutByte(uint8_t(V));
  else if (LeadingKey_.Col->TypeCode == jdtInteger) Sink.PutSmallInt(int16_t(V));
  else Sink.PutLong(jdtLong, V);
  return true;
}

bool TJetVirtualCursor::OnWalkEntry() const { return !NanWalk || NanWalk->OnEntry(); }

bool TJetVirtualCursor::ReadKeyColumn(int32_t Column, TJetValueSink& Sink) {
  // The leading key columns the planner found readable from the index's
  // keys; the walk's index cursor stands on the row's entry.
  auto& C = static_cast<TJetIndexCursor&>(*JetCursor);
  const auto [Key, Length] = C.CurrentKey();
  const uint8_t* P = Key;
  const uint8_t* End = P + Length;
  if (Column == LeadingKey_.Column && LeadingKey_.Width > 0) {
    // The first key column, found once for the walk.
    if (LeadingKey_.Integer) return ReadIntegerKey(P, End, Sink);
    bool Null = false;
    uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth];
    if (!TJetKeyBuilder::DecodeColumn(*LeadingKey_.Col, LeadingKey_.Flags, P, End, Null, Image))
      return false;
    if (Null) Sink.PutNull();
    else LeadingKey_.Col->ReadValueTo(TByteView(Image, size_t(LeadingKey_.Width)), false, Sink);
    return true;
  }
  TJetIndex& Index = *LastIndex;
  TJetColumns* Cols = RowTable->GetDisplayColumns();
  for (int32_t J = 0; J < Index.GetColumnCount(); ++J) {
    TJetColumn* Col = Index.GetColumn(J);
    if (!Col) return false;
    bool Null = false;
    uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth];
    if (!TJetKeyBuilder::DecodeColumn(*Col, Index.IndexData->Columns[size_t(J)].Flags, P, End, Null,
                                      Image))
      return false;
    if (Col->DisplayIndex != Column) continue;
    if (Column >= Cols->GetCount() || Cols->GetItem(Column) != Col) return false;
    if (Null) Sink.PutNull();
    else Col->ReadValueTo(TByteView(Image, TJetKeyBuilder::DecodableWidth(*Col)), false, Sink);
    return true;
  }
  return false;
}

void TJetVirtualCursor::ReadRowData() {
  CountRow();
  RowData = &RowTable->ReadRowBytes(*JetCursor->RowState, RowId);
  RowMask_ = RowTable->StoredNullMask(*RowData);
}

// Every row a walk checks in place passes here, from PlaceRow.
[[gnu::always_inline]] inline bool TJetVirtualCursor::PeekRow(TJetRowImage& Row, TJetStoredNullMask& Mask) {
  // A row of the page the walk's state holds (the walk read a row of it
  // before) lies there; any other on its page in the cache.
  if (!RowTable->PeekHeldRow(*JetCursor->RowState, RowId, Row) &&
      !RowTable->PeekCachedRow(*JetCursor->RowState, RowId, Row, &CheckedPage_))
    return false;
  CountRow();
  Mask = RowTable->StoredNullMask(Row);
  return true;
}

const Variant* TJetVirtualCursor::PeekColumnValue(int32_t Column) {
  static const Variant NullValue = Variant::Null();
  if (!HasRow || Column < 0 || size_t(Column) >= Values.size()) return &NullValue;
  TJetValue& V = Values[size_t(Column)];
  if (!Decoded[size_t(Column)]) {
    TJetCellSink Sink(V);
    if (!KeysHere() || !ReadKeyColumn(Column, Sink)) {
      EnsureRowBytes();
      TJetColumn* Col = RowTable->GetDisplayColumns()->GetItem(Column);
      if (!RowTable->ReadColumnValueInto(*RowData, *Col, *JetCursor->RowState, V)) {
        V.DataType = 0;
        V.Value = Variant::Null();
      }
    }
    Decoded[size_t(Column)] = 1;
    DecodedAny_ = true;
  }
  return V.IsNull() ? &NullValue : &V.Value;
}

// Hands a decoded value to the engine as GetColumn gives its Variant form:
// numbers as the engine's integers and doubles, texts in UTF-8 from the
// cursor's reused buffer, dates as their text. A value of any other type is
// kept in the cursor's cell of the column for GetColumn's Variant road.
class TJetEngineSink final : public TJetValueSink {
 public:
  TJetEngineSink(TJetVirtualCursor& ACursor, TSQLite3API& AApi, sqlite3_context* AContext,
                 int32_t AColumn)
      : Cursor(ACursor), A(AApi), Context(AContext), Column(AColumn) {}

  void PutNull() override { A.sqlite3_result_null(Context); }
  void PutBoolean(bool V) override { Integer(V ? 1 : 0); }
  void PutByte(uint8_t V) override { Integer(V); }
  void PutSmallInt(int16_t V) override { Integer(V); }
  void PutLong(uint8_t, int32_t V) override { Integer(V); }
  void PutBigInt(int64_t V) override { Integer(V); }
  void PutSingle(float V) override { ResultDouble(A, Context, double(V)); }
  void PutDouble(double V) override { ResultDouble(A, Context, V); }
  void PutCurrency(Currency V) override {
    A.sqlite3_result_double(Context, double(CurrToExtended(V)));
  }
  void PutDateTime(double V) override {
    const uint16_t T = Cursor.Data->GetFieldDataType(Column);
    if (T == tcDate || T == tcTimeOfDay || T == tcDateTimeVal) {
      Cursor.DateColumn_ = -1;
      Cursor.ResultDateTime(A, Context, Column, T, V);
      Cursor.DateColumn_ = Column;
    } else
      PutOther(jdtDateTime, Variant::FromDate(V));
  }
  void PutText(uint8_t, std::string& Text) override {
    // A text without a U+0000 is handed with its terminator (length -1):
    // the engine keeps it terminated, where a text given by its length is
    // copied once more when a function (LIKE, a comparison under NOCASE)
    // reads it as a C string.
    const bool Plain = std::memchr(Text.data(), 0, Text.size()) == nullptr;
    A.sqlite3_result_text(Context, Text.data(), Plain ? -1 : int(Text.size()), SQLITE_TRANSIENT);
  }
  // A decimal as GetColumn gives it, where its parts decide the form; one
  // that needs its text takes the Variant road.
  bool PutDecimal(bool Negative, uint64_t High, uint64_t Low, int32_t Scale) override {
    const uint16_t T = Cursor.Data->GetFieldDataType(Column);
    if (T != tcBcd && T != tcBcdFmt) return false;
    int64_t I = 0;
    double D = 0;
    switch (EngineDecimalForm(Negative, High, Low, Scale, I, D)) {
      case edInteger: Integer(I); return true;
      case edFloat: A.sqlite3_result_double(Context, D); return true;
      default: return false;
    }
  }
  void PutOther(uint8_t Type, Variant&& V) override {
    TJetValue& Cell = Cursor.Values[size_t(Column)];
    Cell.DataType = Type;
    Cell.Value = std::move(V);
    Cursor.Decoded[size_t(Column)] = 1;
    Cursor.DecodedAny_ = true;
    Handed = false;
  }
  std::string& TextBuffer() override { return Cursor.TextBuffer_; }

  // False when the value was left in the cursor's cell.
  bool Handed = true;

 private:
  void Integer(int64_t V) { A.sqlite3_result_int64(Context, V); }
  TJetVirtualCursor& Cursor;
  TSQLite3API& A;
  sqlite3_context* Context;
  int32_t Column;
};

namespace {

// The text of stored codes Width bytes each (little-endian) as the engine
// is handed it, where every code is ASCII (each its own UTF-8 byte): a view
// of the bytes themselves, or two-byte codes narrowed into Room. False at
// the first code past ASCII: the decoded text decides.
template <size_t Width>
bool AsciiCodesText(TByteView Codes, std::string& Room, std::string_view& Text) {
  static_assert(Width == 1 || Width == 2);
  const size_t N = Codes.size() / Width;
  if constexpr (Width == 1) {
    for (size_t I = 0; I < N; ++I)
      if (Codes[I] >= 0x80) return false;
    Text = std::string_view(reinterpret_cast<const char*>(Codes.data()), N);
  } else {
    Room.resize(N);
    for (size_t I = 0; I < N; ++I) {
      const uint32_t T = uint32_t(Codes[2 * I] | Codes[2 * I + 1] << 8);
      if (T >= 0x80) return false;
      Room[I] = char(T);
    }
    Text = Room;
  }
  return true;
}

}  // namespace

// Inlined into ResultColumn, each fixed-width value of a walk's rows
// passes here.
[[gnu::always_inline]] inline bool TJetVirtualCursor::ReadFixedColumn(const TFixedRead& R, const TJetRowImage& Row,
                                        const TJetStoredNullMask& Mask, TJetEngineSink& Sink) {
  // The mask's bit straight from the row's bytes; a row that cannot hold
  // its mask takes the row state's reading, which names the fault (a row
  // read in place is read into the state first).
  if (!Mask.Held && !RowData) return false;
  const bool Null = Mask.Held ? Mask.IsNullNumber(R.Number)
                              : JetCursor->RowState->GetNullMask(*RowData)->IsNullNumber(R.Number);
  if (R.Kind == fxMaskBoolean) {
    Sink.PutBoolean(!Null);
    return true;
  }
  if (Null) {
    Sink.PutNull();
    return true;
  }
  // The row's bytes run from its start to its end.
  const int64_t Pos = Row.Start + R.Offset;
  if (Row.Start < 0 || R.Offset < 0 || R.Length < 0 || Pos + R.Length > Row.End ||
      Row.End > Row.Size)
    return false;
  const uint8_t* P = Row.Image + Pos;
  // Each kind's width is a constant: the read, inlined whole, is one load.
  auto Bits = [P](int32_t Count) __attribute__((always_inline, flatten)) {
    return UnpackUnsigned(P, Count, joLITTLE_ENDIAN);
  };
  switch (R.Kind) {
    case fxByte: Sink.PutByte(P[0]); break;
    case fxInteger: Sink.PutSmallInt(int16_t(Bits(2))); break;
    case fxLong: Sink.PutLong(jdtLong, int32_t(Bits(4))); break;
    case fxBigInt: Sink.PutBigInt(int64_t(Bits(8))); break;
    case fxSingle: Sink.PutSingle(std::bit_cast<float>(uint32_t(Bits(4)))); break;
    case fxDouble: Sink.PutDouble(std::bit_cast<double>(Bits(8))); break;
    case fxCurrency: Sink.PutCurrency(Currency::FromRaw(int64_t(Bits(8)))); break;
    case fxDateTime: Sink.PutDateTime(std::bit_cast<double>(Bits(8))); break;
    default: return false;
  }
  return true;
}

bool TJetVirtualCursor::ResultColumn(TSQLite3API& A, sqlite3_context* Context, int32_t Column) {
  ++ValuesAsked_;
  // A column read already (or to be read as null) goes the Variant road.
  if (!HasRow || Column < 0 || size_t(Column) >= Values.size() || Decoded[size_t(Column)])
    return false;
  if (Column == DateColumn_ && ResultLastDateTime(A, Context, Column)) return true;
  if (!KeysOnly) {
    // A walk that reads rows: a fixed-width value goes from the row's bytes
    // to the engine here (most columns of most scans), without a call more.
    TFixedRead& R = FixedReads_[size_t(Column)];
    if (R.Kind == fxUnplanned) PlanFixedRead(Column, R);
    if (R.Kind != fxCodec) {
      TJetEngineSink Sink(*this, A, Context, Column);
      if (!ViewRows_) {
        // A walk in storage order reads its rows on the page it holds.
        EnsureRowBytes();
        if (RowData->ByteOrder == joLITTLE_ENDIAN &&
            ReadFixedColumn(R, TJetRowImage::Of(*RowData), RowMask_, Sink))
          return Sink.Handed;
      } else {
        TJetRowImage Row;
        TJetStoredNullMask Mask;
        PlaceRow(Row, Mask);
        if (Row.Order == joLITTLE_ENDIAN && ReadFixedColumn(R, Row, Mask, Sink)) return Sink.Handed;
      }
    }
  }
  if (KeysHere() && LeadingKey_.Integer && Column == LeadingKey_.Column) {
    // The value most walks read, from the key bytes to the engine.
    const auto [Key, Length] = static_cast<TJetIndexCursor&>(*JetCursor).CurrentKey();
    int32_t V = 0;
    bool Null = false;
    if (IntegerKeyValue(Key, Key + Length, V, Null)) {
      if (Null) A.sqlite3_result_null(Context);
      else A.sqlite3_result_int64(Context, V);
      return true;
    }
  }
  return ResultColumnOfRow(A, Context, Column);
}

bool TJetVirtualCursor::ResultColumnOfRow(TSQLite3API& A, sqlite3_context* Context, int32_t Column) {
  TJetEngineSink Sink(*this, A, Context, Column);
  if (KeysHere() && ReadKeyColumn(Column, Sink)) return Sink.Handed;
  TJetColumn* Col = RowTable->GetDisplayColumns()->GetItem(Column);
  // A text, memo or binary column (most columns a walk reads past its key)
  // from its own offsets under the mask the row was read with. A memo or
  // OLE value reads pages of its own while it reads its definition in the
  // row, and a calculated one its stored form: their rows are copied.
  if (Col->IsVariableLength) {
    bool Null = false;
    TByteView Bytes;
    TJetRowImage Row;
    TJetStoredNullMask Mask;
    if (Col->IsCalculated || (Col->TypeCode != jdtText && Col->TypeCode != jdtBinary))
      EnsureRowBytes();
    PlaceRow(Row, Mask);
    if (RowTable->VariableColumnView(Row, *Col, Mask, Null, Bytes)) {
      if (Null) {
        A.sqlite3_result_null(Context);
        return true;
      }
      TFixedRead& R = FixedReads_[size_t(Column)];
      if (R.Kind == fxUnplanned) PlanFixedRead(Column, R);
      if (R.Text != ptDecoded && ResultPlainText(A, Context, R.Text, Bytes)) return true;
      Col->ReadValueTo(Bytes, Row.Order == joLITTLE_ENDIAN, Sink);
      return Sink.Handed;
    }
  }
  EnsureRowBytes();
  if (!RowTable->ReadColumnValueTo(*RowData, *Col, *JetCursor->RowState, Sink)) {
    A.sqlite3_result_null(Context);
    return true;
  }
  return Sink.Handed;
}

bool TJetVirtualCursor::ResultPlainText(TSQLite3API& A, sqlite3_context* Context, TPlainText Kind,
                                        TByteView Bytes) {
  std::string_view Text;
  bool Plain = false;
  if (Kind == ptAsciiBytes) {
    Plain = AsciiCodesText<1>(Bytes, TextBuffer_, Text);
  } else if (Bytes.size() >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE) {
    // Only the compressed form: whole UTF-16 is narrowed by the decoder at
    // least as fast as a check and copy a code at a time would be.
    if (const TJetColumn::TPlainChars Chars = TJetColumn::PlainUtf16Chars(Bytes); Chars.Width == 1)
      Plain = AsciiCodesText<1>(Chars.Chars, TextBuffer_, Text);
  }
  if (!Plain) return false;
  // Codes of one byte are a view of the row's bytes: the engine is handed
  // a terminated copy, as it is handed a decoded text (TJetEngineSink::
  // PutText: a text without a U+0000 goes with its terminator).
  if (Text.data() != TextBuffer_.data()) TextBuffer_.assign(Text);
  const bool Terminated = std::memchr(TextBuffer_.data(), 0, TextBuffer_.size()) == nullptr;
  A.sqlite3_result_text(Context, TextBuffer_.data(), Terminated ? -1 : int(TextBuffer_.size()),
                        SQLITE_TRANSIENT);
  return true;
}

void TJetVirtualCursor::PlanFixedRead(int32_t Column, TFixedRead& R) const {
  R = TFixedRead();
  R.Kind = fxCodec;
  const TJetColumn* Col = RowTable->GetDisplayColumns()->GetItem(Column);
  R.Number = Col->ColumnNumber;
  // A stored text read where its characters lie plainly (a calculated one
  // keeps its value in a wrapping of its own).
  if (Col->TypeCode == jdtText && !Col->IsCalculated) {
    // Of UTF-16 texts only a compressed one is read so (see ResultPlainText):
    // a column that never compresses goes straight to the decoder.
    if (Col->TextKeepsAsciiBytes()) R.Text = ptAsciiBytes;
    else if (Col->TextIsUtf16() && Col->IsCompressedUnicode) R.Text = ptUtf16;
  }
  if (Col->IsMaskBoolean()) {
    R.Kind = fxMaskBoolean;
    return;
  }
  if (Col->IsCalculated || Col->IsVariableLength || Col->FixedOffset < 0 || !Col->DataType) return;
  // The kinds the codec reads from the first bytes of the column's place,
  // and how many bytes each takes.
  TFixedKind Kind = fxCodec;
  int32_t Need = 0;
  switch (Col->TypeCode) {
    case jdtByte: Kind = fxByte; Need = 1; break;
    case jdtInteger: Kind = fxInteger; Need = 2; break;
    case jdtLong: Kind = fxLong; Need = 4; break;
    case jdtBigInt: Kind = fxBigInt; Need = 8; break;
    case jdtSingle: Kind = fxSingle; Need = 4; break;
    case jdtDouble: Kind = fxDouble; Need = 8; break;
    case jdtCurrency: Kind = fxCurrency; Need = 8; break;
    case jdtDateTime: Kind = fxDateTime; Need = 8; break;
    default: return;
  }
  const int32_t Length = Col->DataType->EffectiveLength(Col->Length);
  if (Length < Need) return;
  R.Kind = Kind;
  R.Offset = RowTable->Database->Format->RowFixedDataStart + Col->FixedOffset;
  R.Length = Length;
}

void TJetVirtualCursor::GetColumnValue(Variant& Value, int32_t Column, bool& IsNull) {
  const Variant* P = PeekColumnValue(Column);
  IsNull = P->IsNull() || P->IsEmpty();
  Value = IsNull ? Variant::Null() : *P;
}

int64_t TJetVirtualCursor::GetRowId() { return HasRow ? JetRowIdToVirtual(RowId) : -1; }

void TJetVirtualCursor::Close() {
  ForgetCurrentRow();
  RowsRead += RowsTaken_;
  RowsTaken_ = 0;
  ValuesAsked += ValuesAsked_;
  ValuesAsked_ = 0;
  // The buffers left for the next cursor hold no value of this one (a
  // long text or memo would stay alive) and no outsized text capacity. The
  // cells stay, emptied, for the next cursor of the table.
  constexpr size_t kKeptBytes = 64 * 1024;
  for (TJetValue& V : Values)
    if (V.DataType != 0 || !V.Value.IsNull()) {
      V.DataType = 0;
      V.Value = Variant::Null();
    }
  Decoded.clear();
  Batch.clear();
  TextBuffer_.clear();
  if (TextBuffer_.capacity() > kKeptBytes) std::string().swap(TextBuffer_);
  SwapBuffers();
  NanWalk.reset();  // it walks JetCursor
  if (JetCursor) JetData().KeepSpareCursor(std::move(JetCursor), LastIndex);
  LastIndex = nullptr;
  TSQLiteVirtualTableCursor::Close();
}

bool TJetVirtualData::IsDecimalColumn(int32_t Column) {
  if (Column < 0 || Column >= int32_t(Fields.size())) return false;
  const uint16_t T = GetFieldDataType(Column);
  return T == tcBcd || T == tcBcdFmt;
}

bool TJetVirtualData::ChecksRows(int32_t Column, TExpressionType Op) {
  // A LIKE on a text column an index narrows: the cursor reads the text
  // as the engine would be handed it (the planner asks only of a pattern
  // the cursor decides exactly).
  if (Op == ntLike) return NarrowsLike(Column);
  // An IN list of texts on a stored text column an index narrows: the
  // cursor compares the text as the engine is handed it.
  if (Op == ntIn) {
    if (!NarrowsLike(Column)) return false;
    const TJetColumn* Col = Table->GetDisplayColumns()->GetItem(Column);
    return Col->TypeCode == jdtText && !Col->IsCalculated;
  }
  if (!IsComparisonOperation(Op) && Op != ntIs && Op != ntIsNot) return false;
  return IsDecimalColumn(Column) || (Column >= 0 && Column < int32_t(Fields.size()) &&
                                     GetFieldDataType(Column) == tcMoney);
}

namespace {

// The literal characters of a LIKE pattern that are printable ASCII then
// '%' once or more (the only patterns the planner lets the cursor check),
// into Prefix; false for any other value.
bool LiteralPrefixOf(const TVirtualValue& V, std::string& Prefix) {
  Prefix.clear();
  if (V.ValueType == vrWideString) {
    for (char16_t Ch : V.WideStrValue) {
      if (Ch > 0x7F) return false;
      Prefix.push_back(char(Ch));
    }
  } else if (V.ValueType == vrAnsiString || V.ValueType == vrString) {
    Prefix = V.AnsiStrValue;
  } else {
    return false;
  }
  const size_t Lead = Prefix.find_first_of("%_");
  if (Lead == 0 || Lead == std::string::npos || Prefix.find_first_not_of('%', Lead) != std::string::npos)
    return false;
  Prefix.resize(Lead);
  for (char Ch : Prefix)
    if (Ch < 0x20 || Ch > 0x7E) return false;
  return true;
}

// Whether the text's character T is the prefix's literal P (printable
// ASCII): itself or, where Folds, an ASCII letter in its other case.
inline bool SameLiteral(uint8_t T, uint8_t P, bool Folds) {
  if (T == P) return true;
  const bool Letter = (P | 0x20) >= 'a' && (P | 0x20) <= 'z';
  return Folds && Letter && (T | 0x20) == (P | 0x20);
}

// Whether Text begins with Prefix (printable ASCII), each byte itself or,
// where Folds, an ASCII letter in its other case: the engine's LIKE of
// Prefix then '%'.
bool BeginsWithLiteral(std::string_view Text, const std::string& Prefix, bool Folds) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
    if (!SameLiteral(uint8_t(Text[I]), uint8_t(Prefix[I]), Folds)) return false;
  return true;
}

// Of a text's characters lying in its stored bytes Width bytes each
// (little-endian), each code below 0x80 being that ASCII character: 1 when
// the text begins with Prefix, 0 when it does not, -1 when a code of 0x80
// or above comes first and PastAsciiDecoded (the decoded text decides).
// Where every code is its character, one past ASCII is a character whose
// UTF-8 bytes are all 0x80 or above, no literal of the prefix.
template <size_t Width>
int LeadCharsBegin(TByteView Chars, bool PastAsciiDecoded, const std::string& Prefix, bool Folds) {
  static_assert(Width == 1 || Width == 2);
  const size_t N = std::min(Chars.size() / Width, Prefix.size());
  for (size_t I = 0; I < N; ++I) {
    const uint32_t T = Width == 1 ? Chars[I] : uint32_t(Chars[2 * I] | Chars[2 * I + 1] << 8);
    if (T >= 0x80) return PastAsciiDecoded ? -1 : 0;
    if (!SameLiteral(uint8_t(T), uint8_t(Prefix[I]), Folds)) return 0;
  }
  // A text that ends before the prefix, in ASCII, is shorter than it.
  return N == Prefix.size() ? 1 : 0;
}

bool OperationHolds(TExpressionType Op, int C) {
  switch (Op) {
    case ntEqual:
    case ntIs: return C == 0;
    case ntNoEqual:
    case ntIsNot: return C != 0;
    case ntMore: return C > 0;
    case ntMoreEqual: return C >= 0;
    case ntLess: return C < 0;
    case ntLessEqual: return C <= 0;
    default: return false;
  }
}

}  // namespace

namespace {

// Takes the value of a checked column: a Currency amount as its
// ten-thousandths, a decimal as its text, written straight from the stored
// magnitude where the row gives it so (no packed decimal is made), else
// from the value's own form.
class TStoredNumberSink final : public TJetValueSink {
 public:
  explicit TStoredNumberSink(TJetStoredNumber& AOut) : Out(AOut) {
    Out.Money = false;
    Out.Text.clear();
  }
  TJetStoredNumber& Out;
  bool Null = false;
  void PutNull() override { Null = true; }
  void PutBoolean(bool V) override { Out.Text = V ? "-1" : "0"; }
  void PutByte(uint8_t V) override { Out.Text = std::to_string(V); }
  void PutSmallInt(int16_t V) override { Out.Text = std::to_string(V); }
  void PutLong(uint8_t, int32_t V) override { Out.Text = std::to_string(V); }
  void PutBigInt(int64_t V) override { Out.Text = std::to_string(V); }
  void PutSingle(float V) override { Out.Text = ShortestDoubleText(V); }
  void PutDouble(double V) override { Out.Text = ShortestDoubleText(V); }
  void PutCurrency(Currency V) override {
    Out.Money = true;
    Out.Units = V.Value;
  }
  void PutDateTime(double V) override { Out.Text = ShortestDoubleText(V); }
  void PutText(uint8_t, std::string& V) override { Out.Text.swap(V); }
  bool PutDecimal(bool Negative, uint64_t High, uint64_t Low, int32_t Scale) override {
    // A scale no column has is left to the packed decimal's reading.
    if (Scale < 0 || Scale > 255) return false;
    __extension__ typedef unsigned __int128 TMagnitude;
    TMagnitude M = (TMagnitude(High) << 64) | Low;
    char Digits[48];
    char* P = Digits + sizeof Digits;
    do {
      *--P = char('0' + int(M % 10));
      M /= 10;
    } while (M != 0);
    const size_t Count = size_t(Digits + sizeof Digits - P);
    std::string& Text = Out.Text;
    Text.assign(Negative ? "-" : "");
    if (size_t(Scale) >= Count) {
      Text += "0.";
      Text.append(size_t(Scale) - Count, '0');
      Text.append(P, Count);
    } else {
      Text.append(P, Count - size_t(Scale));
      if (Scale > 0) {
        Text += '.';
        Text.append(P + Count - size_t(Scale), size_t(Scale));
      }
    }
    return true;
  }
  void PutOther(uint8_t, Variant&& V) override {
    if (V.IsNull() || V.IsEmpty()) Null = true;
    else Out.Text = DecimalVariantText(V);
  }
  std::string& TextBuffer() override { return Buffer_; }

 private:
  std::string Buffer_;
};

}  // namespace

bool TJetVirtualCursor::ReadStoredNumber(int32_t Column, TJetStoredNumber& Stored) {
  TStoredNumberSink Sink(Stored);
  if (!(KeysHere() && ReadKeyColumn(Column, Sink))) {
    EnsureRowBytes();
    TJetColumn* Col = RowTable->GetDisplayColumns()->GetItem(Column);
    if (!RowTable->ReadColumnValueTo(*RowData, *Col, *JetCursor->RowState, Sink)) return false;
  }
  return !Sink.Null;
}

bool TJetVirtualCursor::RowTextBegins(const TCheck& C) {
  if (const TJetColumn* Col = C.StoredText; Col && RowTable == Reader_) {
    // A stored text from its own offsets under the mask the row was read
    // with: its bytes where they are the UTF-8 the engine is handed, else
    // decoded so.
    bool Null = false;
    TByteView Bytes;
    TJetRowImage Row;
    TJetStoredNullMask Mask;
    PlaceRow(Row, Mask);
    if (RowTable->VariableColumnView(Row, *Col, Mask, Null, Bytes)) {
      if (Null) return false;
      if (C.AsciiBytes)
        if (const int Begins = LeadCharsBegin<1>(Bytes, true, C.Text, C.FoldsCase); Begins >= 0)
          return Begins;
      if (C.Utf16)
        if (const TJetColumn::TPlainChars Plain = TJetColumn::PlainUtf16Chars(Bytes); Plain.Width)
          return (Plain.Width == 1 ? LeadCharsBegin<1>(Plain.Chars, false, C.Text, C.FoldsCase)
                                   : LeadCharsBegin<2>(Plain.Chars, false, C.Text, C.FoldsCase)) > 0;
      if (Col->TextIsItsOwnUtf8(Bytes))
        return BeginsWithLiteral(
            std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()), C.Text,
            C.FoldsCase);
      Col->DecodeTextInto(Bytes, Stored_.Text);
      return BeginsWithLiteral(Stored_.Text, C.Text, C.FoldsCase);
    }
  }
  return ReadStoredNumber(C.Column, Stored_) && BeginsWithLiteral(Stored_.Text, C.Text, C.FoldsCase);
}

namespace {

// The key two UTF-8 texts share exactly when they are equal under the
// engine's BINARY collation (the text itself) or its NOCASE one (Folds):
// there the comparison of two texts of one length folds ASCII letters and
// stops at a U+0000 of both, so the key is the length, then the folded
// characters up to the first U+0000.
void EngineTextKey(std::string_view Text, bool Folds, std::string& Key) {
  if (!Folds) {
    Key.assign(Text);
    return;
  }
  // Written in place: the key of each row a list checks is made here.
  const size_t Kept = Text.size();
  const char* Nul = static_cast<const char*>(std::memchr(Text.data(), 0, Kept));
  const size_t Chars = Nul ? size_t(Nul - Text.data()) + 1 : Kept;
  const uint64_t Length = Kept;
  Key.resize(sizeof Length + Chars);
  char* Out = Key.data();
  std::memcpy(Out, &Length, sizeof Length);
  Out += sizeof Length;
  for (size_t I = 0; I < Chars; ++I) {
    const char Ch = Text[I];
    Out[I] = Ch >= 'A' && Ch <= 'Z' ? char(Ch - 'A' + 'a') : Ch;
  }
}

// The order of a list's keys searched for a row's: by length first, so
// that most steps of the search are decided without comparing bytes.
bool ShorterKeyFirst(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return A.size() < B.size();
  return std::memcmp(A.data(), B.data(), A.size()) < 0;
}

}  // namespace

bool TJetVirtualCursor::RowTextIsListed(const TCheck& C) {
  std::string_view Text;
  bool Read = false;
  if (const TJetColumn* Col = C.StoredText; Col && RowTable == Reader_) {
    bool Null = false;
    TByteView Bytes;
    TJetRowImage Row;
    TJetStoredNullMask Mask;
    PlaceRow(Row, Mask);
    if (RowTable->VariableColumnView(Row, *Col, Mask, Null, Bytes)) {
      if (Null) return false;
      // An ASCII text from its stored codes, as the prefix of a LIKE is
      // checked; any other decoded.
      Read = C.AsciiBytes && AsciiCodesText<1>(Bytes, Stored_.Text, Text);
      if (!Read && C.Utf16)
        if (const TJetColumn::TPlainChars Plain = TJetColumn::PlainUtf16Chars(Bytes); Plain.Width)
          Read = Plain.Width == 1 ? AsciiCodesText<1>(Plain.Chars, Stored_.Text, Text)
                                  : AsciiCodesText<2>(Plain.Chars, Stored_.Text, Text);
      if (!Read) {
        if (Col->TextIsItsOwnUtf8(Bytes)) {
          Text = std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
        } else {
          Col->DecodeTextInto(Bytes, Stored_.Text);
          Text = Stored_.Text;
        }
        Read = true;
      }
    }
  }
  if (!Read) {
    if (!ReadStoredNumber(C.Column, Stored_)) return false;
    Text = Stored_.Text;
  }
  EngineTextKey(Text, C.FoldsCase, TextKey_);
  return std::binary_search(C.Texts.begin(), C.Texts.end(), TextKey_, ShorterKeyFirst);
}

bool TJetVirtualCursor::ReadDecimalText(int32_t Column, std::string& Text) {
  if (!ReadStoredNumber(Column, Stored_)) return false;
  if (Stored_.Money) Stored_.Text = DecimalVariantText(Variant(Currency::FromRaw(Stored_.Units)));
  Text.swap(Stored_.Text);
  return true;
}

void TJetVirtualCursor::PrepareChecks() {
  // A stored decimal or Currency amount compares with a condition's value
  // as the engine compares a column of numeric affinity, by value: a text
  // that reads as a number is that number, exactly (every digit of a
  // Decimal parameter); a double given for a Decimal stands for its
  // shortest decimal text, as a double written into a Decimal column does
  // (0.1 is the decimal 0.1), which equals a stored value of at most 15
  // digits exactly when the engine's double of it does; a double given for
  // a Currency column is compared with the double the engine holds for the
  // amount, as the engine compares it; any other text and a blob come after
  // every number. An amount is never rounded to the column's four decimals
  // for the comparison (3.50000001 is not 3.5), so that the conditions the
  // engine checks itself (NOT (H <> x), an IN list) answer alike.
  // A column of whole numbers compares with a double as the engine does,
  // by the double's exact binary value (4611686018427387903.5 is 2^62):
  // every double from 2^53 on is whole, one past the column's range passes
  // every value or none.
  Checks_.clear();
  TJetColumns* Display = JetData().Table->GetDisplayColumns();
  for (size_t I = 0; I < Constraint.Items.size(); ++I) {
    const TVirtualConstraintItem& It = Constraint.Items[I];
    if (!It.Checked) continue;
    TCheck C;
    C.Column = It.FieldIndex;
    C.Operation = It.Operation;
    const TVirtualValue& V = It.Value;
    if (It.Operation == ntIn) {
      // The list is one of texts and parameters on the column itself, which
      // the engine compares under the column's text affinity and collation:
      // every number has become its text. A NULL and a blob equal no row's
      // text. A number left would be a list of another affinity than the
      // one the plan was made for.
      C.FoldsCase = It.Collation == vcNocase;
      if (I != size_t(ListItem)) throw EJetError("The IN list of the plan is missing");
      std::string Key;
      for (const TVirtualValue& L : ListValues) {
        switch (L.ValueType) {
          case vrString:
          case vrAnsiString:
            EngineTextKey(L.AnsiStrValue, C.FoldsCase, Key);
            C.Texts.push_back(Key);
            break;
          case vrWideString:
            EngineTextKey(Utf16ToUtf8(L.WideStrValue), C.FoldsCase, Key);
            C.Texts.push_back(Key);
            break;
          case vrInteger:
          case vrFloat:
            throw EJetError("The IN list holds a number where the plan compares texts");
          default: break;
        }
      }
      // Sorted for a search a row (a list may hold many parameters).
      std::sort(C.Texts.begin(), C.Texts.end(), ShorterKeyFirst);
      Checks_.push_back(std::move(C));
      continue;
    }
    if (It.Operation == ntLike) {
      C.FoldsCase = It.LikeFoldsCase;
      if (!LiteralPrefixOf(V, C.Text))
        throw EJetError("The LIKE pattern is not the one the statement was planned for");
      Checks_.push_back(std::move(C));
      continue;
    }
    const uint8_t Type = Display->GetItem(C.Column)->TypeCode;
    const bool Whole = Type == jdtByte || Type == jdtInteger || Type == jdtLong || Type == jdtBigInt;
    constexpr double TwoTo53 = 9007199254740992.0, TwoTo63 = 9223372036854775808.0;
    switch (V.ValueType) {
      case vrNull: C.Null = true; break;
      case vrInteger: C.Text = std::to_string(V.IntValue); break;
      case vrFloat:
        if (std::isnan(V.FloatValue)) C.Rank = 1;
        else if (std::isinf(V.FloatValue)) C.Rank = V.FloatValue > 0 ? 1 : -1;
        else if (Whole && std::fabs(V.FloatValue) >= TwoTo53) {
          if (V.FloatValue >= TwoTo63) C.Rank = 1;
          else if (V.FloatValue < -TwoTo63) C.Rank = -1;
          else C.Text = std::to_string(int64_t(V.FloatValue));
        }
        // A double stands for the decimal of its shortest text, as a write
        // of it takes it, whole ones past 2^53 too (2^70 is
        // 1180591620717411300000, not its binary value).
        else C.Text = ShortestDecimalText(V.FloatValue);
        break;
      case vrString:
      case vrAnsiString: C.Text = V.AnsiStrValue; break;
      case vrWideString:
        // A number's text is ASCII; any other character makes it no number.
        for (char16_t Ch : V.WideStrValue) {
          if (Ch > 0x7F) {
            C.Rank = 1;
            break;
          }
          C.Text += char(Ch);
        }
        break;
      default: C.Rank = 1; break;
    }
    if (C.Rank == 0 && !C.Null && V.ValueType == vrFloat && Type == jdtCurrency) {
      C.FromDouble = true;
      C.Double = V.FloatValue;
    } else if (C.Rank == 0 && !C.Null && (Type == jdtCurrency || Type == jdtNumeric)) {
      // A number too small for a double ('1e-400', or written in 400 places)
      // is the double 0 to the engine, which meets a Currency amount or a
      // decimal as a double where it checks a condition itself (NOT (H <>
      // x), an IN list): the stored value compares with 0 here too.
      const Variant Engine = EngineNumericAffinity(Variant(C.Text));
      if (Engine.VarType() == varDouble && Engine.AsDouble() == 0) C.Text = "0";
    }
    Checks_.push_back(std::move(C));
  }
  // The numbers view their texts where the vector keeps them.
  for (TCheck& C : Checks_)
    if (C.Rank == 0 && !C.Null && !ReadDecimalNumber(C.Text, C.Number)) C.Rank = 1;
}

bool TJetVirtualCursor::RowPassesChecks() {
  for (const TCheck& C : Checks_) {
    if (C.Operation == ntLike) {
      // The text as the engine would be handed it, in UTF-8: a NULL
      // matches no pattern; past ASCII every byte is 0x80 or above, and a
      // U+0000 ends the text for the engine, so neither is a literal of
      // the prefix.
      if (!RowTextBegins(C)) return false;
      continue;
    }
    if (C.Operation == ntIn) {
      if (!RowTextIsListed(C)) return false;
      continue;
    }
    // Under IS and IS NOT a NULL is a value that equals only NULL; under
    // every other comparison a NULL on either side passes no row (First
    // takes no row for a NULL value).
    const bool StoredNull = !ReadStoredNumber(C.Column, Stored_);
    if (StoredNull || C.Null) {
      if (C.Operation != ntIs && C.Operation != ntIsNot) return false;
      if ((StoredNull == C.Null) != (C.Operation == ntIs)) return false;
      continue;
    }
    int Order = 0;
    if (C.Rank != 0) {
      Order = -C.Rank;
    } else if (Stored_.Money && C.FromDouble) {
      // The double the engine holds for the amount.
      const double Held = CurrToFloat(Currency::FromRaw(Stored_.Units));
      Order = Held < C.Double ? -1 : Held > C.Double ? 1 : 0;
    } else {
      if (Stored_.Money)
        Stored_.Text = DecimalVariantText(Variant(Currency::FromRaw(Stored_.Units)));
      TDecimalNumber N;
      // A stored value is a number; one that reads as none cannot be
      // compared and passes no condition.
      if (!ReadDecimalNumber(Stored_.Text, N)) return false;
      Order = CompareDecimalNumbers(N, C.Number);
    }
    if (!OperationHolds(C.Operation, Order)) return false;
  }
  return true;
}

void TJetVirtualCursor::PassRefused() {
  if (Checks_.empty()) return;
  while (!AtEnd && !RowPassesChecks()) {
    AtEnd = !Advance();
    ForgetCurrentRow();
    if (!AtEnd) TakeWalkRow();
  }
}

void TJetVirtualCursor::AddSortedRow(const TJetRowId& Id, TSortedRowsWalk& Walk) {
  TakeRow(Id);
  Walk.Add(Id, [this](int32_t Column, std::string& Text) { return ReadDecimalText(Column, Text); });
  ForgetCurrentRow();
}

bool TJetVirtualCursor::SortRows() {
  auto Walk = std::make_unique<TSortedRowsWalk>(Constraint.SortTerms);
  do {
    TakeWalkRow();
    if (RowPassesChecks()) AddSortedRow(RowId, *Walk);
    ForgetCurrentRow();
  } while (Advance());
  // Every row the sorted walk gives passed the checks; it stands on no
  // entry of the index, and reads each row whole.
  Checks_.clear();
  Batched = false;
  KeysOnly = false;
  LeadingKey_ = TLeadingKey();
  NanWalk = std::move(Walk);
  return static_cast<TSortedRowsWalk&>(*NanWalk).Sort();
}

// Inlined into First and ProbeOneKeyAgain.
[[gnu::always_inline]] inline void TJetVirtualCursor::SeekRangeStart(const TJetIndexPlanner::TScan& Scan,
                                                                   bool Backward) {
  auto& C = static_cast<TJetIndexCursor&>(*JetCursor);
  // A key range probed again by the same statement (a join's inner
  // table, each key of an IN list the engine hands over in order) is
  // sought first on the leaf the last probe stood on, or ended on. A
  // statement's first probe goes down from the root: the leaf it would
  // find kept is an earlier statement's.
  // Where weighing the range found the leaf of its place, the leaf seek
  // is tried only when that is the leaf the walk stands on: a probe far
  // from the one before seeks there at once.
  TJetIndexCursor::TLeafSeek Seek = TJetIndexCursor::lsElsewhere;
  if (!Backward && !Scan.Lower.empty() && !Scan.Upper.empty()) {
    if (ProbedBefore_ && (!Scan.LowerLeaf || C.StandsOn(Scan.LowerLeaf, Scan.LowerLeafMod)))
      Seek = C.SeekOnStepLeaf(Scan.Lower, Scan.Upper);
    else C.PassStepLeaf();
    ProbedBefore_ = true;
  }
  if (Seek != TJetIndexCursor::lsElsewhere)
    AtEnd = Seek == TJetIndexCursor::lsNone;
  else
    AtEnd = !C.FindFirstInRange(Scan.Lower, Scan.Upper, Backward, Scan.LowerLeaf, Scan.LowerLeafMod);
  MoreEntries_ = OneEntry_ && !AtEnd && Seek != TJetIndexCursor::lsAlone && C.RangeHoldsMore();
}

bool TJetVirtualCursor::ProbeOneKeyAgain() {
  TJetVirtualData& D = JetData();
  TJetTable* T = D.Table;
  // A comparison with NULL is First's to answer.
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.Value.ValueType == vrNull && IsComparisonOperation(It.Operation)) return false;
  T->Connect();
  if (&T->RowReader() != Reader_ || FixedReadsOf_ != Reader_->DefinitionId()) return false;
  const int32_t Generation = D.Database->PageChannel ? D.Database->PageChannel->Generation : 0;
  if (CursorGeneration != Generation) return false;
  // The road the planner gives the new values: only the last one's index,
  // for one key, read as the last walk read it, keeps First's decisions.
  TJetIndexPlanner::TScan& Scan = D.FilterScan;
  int8_t ReadsOnly = -1;
  D.Planner().ChooseScan(Constraint, Scan, &ReadsOnly);
  TJetIndex* Index = Scan.Index;
  if (!Index || Index != LastIndex || !Scan.OneEntry || Scan.KeysOnly != KeysOnly ||
      Scan.Range == TJetIndexPlanner::krEmpty)
    return false;
  ForgetCurrentRow();
  CheckedPage_.Forget();
  NanWalk.reset();
  const size_t Count = size_t(Reader_->GetDisplayColumns()->GetCount());
  if (Values.size() != Count) Values.resize(Count);
  if (Decoded.size() != Count) Decoded.assign(Count, 0);
  if (FixedReads_.size() != Count) FixedReads_.assign(Count, TFixedRead());
  NextRange_ = 0;
  OnlyReads_ = -1;
  Batch.clear();
  BatchPos = 0;
  BatchSize = 0;
  RangeDone = false;
  ++IndexSeeks;
  const bool Backward = Constraint.OrderColumn >= 0 && Constraint.OrderDesc == Index->IsAscending(0);
  SeekRangeStart(Scan, Backward);
  RepeatColumns_.clear();
  GivenLength_ = 0;
  if (!AtEnd) TakeWalkRow();
  PassRefused();
  CurrentId = GetRowId();
  FirstId = CurrentId;
  return true;
}

void TJetVirtualCursor::First() {
  // The same plan as the last First's, with new values only, whose walk
  // was of one key and checked nothing (a join's probe of a unique key):
  // where the planner gives the same road, every decision First took then
  // holds, and only the new key is sought. (A First that failed midway
  // ends its statement: the next filter is a full one.)
  if (Refiltered_ && OneEntry_ && Checks_.empty() && JetCursor && ProbeOneKeyAgain()) return;
  TJetVirtualData& D = JetData();
  TJetTable* T = D.Table;
  ForgetCurrentRow();
  CheckedPage_.Forget();
  NanWalk.reset();  // it walks JetCursor, which may be replaced
  // A comparison with NULL is never true: no row has to be read.
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.Value.ValueType == vrNull && IsComparisonOperation(It.Operation)) {
      AtEnd = true;
      CurrentId = FirstId = -1;
      return;
    }
  PrepareChecks();
  T->Connect();
  Reader_ = &T->RowReader();
  for (TCheck& C : Checks_)
    if (C.Operation == ntLike || C.Operation == ntIn) {
      const TJetColumn* Col = Reader_->GetDisplayColumns()->GetItem(C.Column);
      const bool Stored = Col->TypeCode == jdtText && !Col->IsCalculated;
      C.StoredText = Stored ? Col : nullptr;
      C.AsciiBytes = Stored && Col->TextKeepsAsciiBytes();
      C.Utf16 = Stored && Col->TextIsUtf16();
    }
  const size_t Count = size_t(Reader_->GetDisplayColumns()->GetCount());
  if (Values.size() != Count) Values.resize(Count);
  if (Decoded.size() != Count) Decoded.assign(Count, 0);
  // The columns' plans hold while the table's definition is the one they
  // were made from: for the filters of a cursor again (a join positions its
  // cursor again for each outer row) and for the next cursor of the table
  // (a statement run again). A definition read again (a rollback, another
  // process's change) has another id, whatever its address.
  if (FixedReadsOf_ != Reader_->DefinitionId() || FixedReads_.size() != Count) {
    FixedReads_.assign(Count, TFixedRead());
    FixedReadsOf_ = Reader_->DefinitionId();
  }
  const bool Ordered = Constraint.OrderColumn >= 0;
  TJetIndexPlanner::TScan& Scan = D.FilterScan;
  // An IN list the plan took whole walks the key range of each value.
  NextRange_ = 0;
  // A statement that only reads walks a wider range of a table whose pages
  // fit in the page cache (the planner asks where a road depends on it).
  int8_t ReadsOnly = -1;
  const bool Listed = ListItem >= 0 && D.Planner().ChooseListScan(Constraint, ListItem, ListValues,
                                                                  Scan, ListRanges_, &ReadsOnly);
  if (!Listed) {
    ListRanges_.clear();
    D.Planner().ChooseScan(Constraint, Scan, &ReadsOnly);
  }
  TJetIndex* Index = Scan.Index;
  const TBytes& Lower = Scan.Lower;
  const TBytes& Upper = Scan.Upper;
  const int32_t Generation = D.Database->PageChannel ? D.Database->PageChannel->Generation : 0;
  if (JetCursor && CursorGeneration != Generation) {
    JetCursor.reset();
    LastIndex = nullptr;
  }
  CursorGeneration = Generation;
  if (Index != LastIndex || !JetCursor) {
    if (std::unique_ptr<TJetCursor> Spare = D.TakeSpareCursor(Index)) {
      JetCursor = std::move(Spare);
      LastIndex = Index;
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
  InRange = Index != nullptr;
  ViewRows_ = InRange;
  // An ordered walk over a Single, Double or Date/Time column gives some
  // rows in another order than their keys'.
  const TJetColumn* Key = Index ? Index->GetColumn(0) : nullptr;
  const uint8_t KeyType = Key ? Key->TypeCode : 0;
  // A walk whose first column is not the order's (the plan's equalities
  // bind it) sorts the range's rows by the index's last column.
  TJetColumns* Shown = Reader_->GetDisplayColumns();
  const bool Sorted = Ordered && Key &&
                      (Constraint.OrderColumn >= Shown->GetCount() ||
                       !SameText(Key->Name, Shown->GetItem(Constraint.OrderColumn)->Name));
  // An order whose later terms the cursor sorts: the walk gives the first
  // term's order, and each run of rows equal in it is sorted by the rest.
  const bool Ties = Ordered && !Constraint.SortTerms.empty();
  const bool Reordered =
      Ties || Sorted ||
      (Ordered && (KeyType == jdtSingle || KeyType == jdtDouble || KeyType == jdtDateTime));
  // A walk whose entries hold what the engine reads reads no row. A walk
  // sorted by a later column, or reordered around its NaN rows, gives rows
  // whose entries it does not stand on; one reordered around its early
  // dates reads the rows it held back (see KeysHere).
  KeysOnly = InRange && Scan.KeysOnly && (!Reordered || (KeyType == jdtDateTime && !Sorted));
  // The column that leads the walk's keys, which the engine reads most.
  LeadingKey_ = TLeadingKey();
  if (KeysOnly && Index->GetColumnCount() > 0)
    if (TJetColumn* Col = Index->GetColumn(0)) {
      TJetColumns* Cols = Reader_->GetDisplayColumns();
      if (Col->DisplayIndex >= 0 && Col->DisplayIndex < Cols->GetCount() &&
          Cols->GetItem(Col->DisplayIndex) == Col)
        LeadingKey_ = {Col->DisplayIndex, Col, Index->IndexData->Columns[0].Flags,
                       int32_t(TJetKeyBuilder::DecodableWidth(*Col)),
                       !Col->IsCalculated && (Col->TypeCode == jdtByte || Col->TypeCode == jdtInteger ||
                                              Col->TypeCode == jdtLong)};
    }
  // A walk that finds one entry at most takes it as it finds it, and no
  // step after it.
  OneEntry_ = InRange && Scan.OneEntry && !Listed && !Reordered && Constraint.SortTerms.empty() &&
              Constraint.SkipRows == 0;
  // Rows read through a range are read in the order of their pages.
  Batched = InRange && !Ordered && !KeysOnly && !OneEntry_;
  // A batched walk that gives every row it keeps (no rows skipped for an
  // OFFSET, which counts the walk's rows) tests each entry's key against
  // the conditions on the index's last column before its row is read.
  KeyTail_ = TJetIndexPlanner::TKeyTailTest();
  if (Batched && Constraint.SkipRows == 0 && Scan.Range == TJetIndexPlanner::krRange)
    D.Planner().KeyTailTestFor(*Index, Constraint, KeyTail_);
  OnlyReads_ = -1;
  Batch.clear();
  BatchPos = 0;
  BatchSize = 0;
  RangeDone = false;
  if (Scan.Range == TJetIndexPlanner::krEmpty) {
    AtEnd = true;
  } else if (Index) {
    ++IndexSeeks;
    // The engine's ascending order puts NULLs first, as an ascending key
    // does; a descending key or order walks the other way.
    const bool Backward = Ordered && Constraint.OrderDesc == Index->IsAscending(0);
    auto& Main = static_cast<TJetIndexCursor&>(*JetCursor);
    if (Reordered) {
      if (Ties)
        NanWalk = std::make_unique<TTieSortedWalk>(
            Index, Main, Lower, Upper, Backward, Constraint.SortTerms,
            [this](const TJetRowId& Id, TSortedRowsWalk& Walk) { AddSortedRow(Id, Walk); });
      else if (Sorted)
        NanWalk = std::make_unique<TKeySortedWalk>(Reader_, Index, Main, Lower, Upper,
                                                   Constraint.OrderDesc);
      else if (KeyType == jdtDateTime)
        NanWalk = std::make_unique<TDateOrderedWalk>(Main, Lower, Upper, Backward,
                                                     Constraint.OrderDesc);
      else
        NanWalk = std::make_unique<TNanOrderedWalk>(
            T, Index, Main, !Constraint.OrderDesc && !Constraint.FirstValueOnly, Lower, Upper,
            Backward);
      AtEnd = !NanWalk->First();
    } else if (Listed) {
      AtEnd = !EnterNextRange();
    } else {
      SeekRangeStart(Scan, Backward);
    }
    if (Batched && !AtEnd) {
      FillBatch();
      AtEnd = Batch.empty();
    }
  } else {
    AtEnd = !JetCursor->FindFirstRow(nullptr);
  }
  // A plan whose rows the cursor sorts, in no order of a walk, takes every
  // row of its walk first.
  if (!AtEnd && !Ordered && !Constraint.SortTerms.empty()) AtEnd = !SortRows();
  // An OFFSET the plan leaves to the cursor: the first rows are passed
  // over, none of them read (an ordered walk passes a page at once).
  if (!AtEnd && Constraint.SkipRows > 0) {
    if (InRange && !Batched && !NanWalk)
      AtEnd = !static_cast<TJetIndexCursor&>(*JetCursor).SkipInRange(Constraint.SkipRows);
    else
      for (int64_t I = 0; I < Constraint.SkipRows && !AtEnd; ++I) AtEnd = !Advance();
  }
  // A count of distinct values is given one entry of each run of keys
  // alike in the columns the engine reads, walked as they lie in the
  // index (not batched, sorted, skipped or reordered).
  RepeatColumns_.clear();
  GivenLength_ = 0;
  if (!AtEnd && Constraint.RepeatsOmitted && KeysOnly && !NanWalk && !Batched && !Listed &&
      !OneEntry_ && Constraint.SortTerms.empty() && Constraint.SkipRows == 0 &&
      !Constraint.FirstValueOnly) {
    PlanRepeats(*Index);
    if (!RepeatColumns_.empty()) RepeatsGiven();
  }
  if (!AtEnd) TakeWalkRow();
  PassRefused();
  CurrentId = GetRowId();
  FirstId = CurrentId;
}

void TJetVirtualCursor::PlanRepeats(const TJetIndex& Index) {
  RepeatColumns_.clear();
  // Bit 63 stands for every column from 63 on: not all of them are keys.
  const uint64_t Used = Constraint.ColumnsUsed;
  if (Used == 0 || (Used >> 63) != 0 || !Index.IndexData) return;
  TJetColumns* Cols = Reader_->GetDisplayColumns();
  uint64_t Held = 0;
  size_t Count = 0;
  size_t Width = 0;
  for (int32_t J = 0; J < Index.GetColumnCount() && size_t(J) < Index.IndexData->Columns.size();
       ++J) {
    const TJetColumn* Col = Index.GetColumn(J);
    const size_t W = Col ? TJetKeyBuilder::DecodableWidth(*Col) : 0;
    if (W == 0) break;
    const int32_t D = Col->DisplayIndex;
    if (D < 0 || D >= Cols->GetCount() || D >= 63 || Cols->GetItem(D) != Col) break;
    RepeatColumns_.push_back({uint8_t(W), (Index.IndexData->Columns[size_t(J)].Flags & 1) != 0,
                              Col->TypeCode == jdtNumeric});
    Width += W + 1;
    if (Used >> D & 1) {
      Held |= uint64_t(1) << D;
      Count = RepeatColumns_.size();
    }
  }
  RepeatColumns_.resize(Held == Used ? Count : 0);
  GivenKey_.resize(Width);
}

bool TJetVirtualCursor::RepeatsGiven() {
  const auto [Key, Length] = static_cast<TJetIndexCursor&>(*JetCursor).CurrentKey();
  // A key that begins with the given bytes holds the same columns there:
  // each column's length follows from its own first byte.
  if (GivenLength_ > 0 && Length >= GivenLength_ &&
      std::memcmp(Key, GivenKey_.data(), GivenLength_) == 0)
    return true;
  const uint8_t* End = Key + Length;
  // The bytes of the columns, taken only where they read as the engine's
  // values do: alike bytes, alike values.
  size_t At = 0;
  for (const TRepeatColumn& R : RepeatColumns_) {
    const size_t N = TJetKeyBuilder::DecodableLength(R.Width, R.Ascending, R.Numeric, Key + At, End);
    if (N == 0) {
      GivenLength_ = 0;
      return false;
    }
    At += N;
  }
  std::memcpy(GivenKey_.data(), Key, At);
  GivenLength_ = At;
  return false;
}

namespace {
constexpr size_t kFirstBatch = 8;
// How much each batch grows, and up to what size: fast and far where only
// reads run, so that the rows of a data page meet in one batch early and a
// wide range visits each data page a few times rather than once a batch
// (each visit a miss of the memory cache; 64Ki row ids hold 1.25 MiB with
// the sort's room); else as before, so that a statement writing the rows it
// reads meets them in the same order.
constexpr size_t kGrowth = 2, kReadGrowth = 8;
constexpr size_t kMaxBatch = 4096, kMaxReadBatch = 65536;
}  // namespace

void TJetVirtualCursor::FillBatch() {
  // The file cursor stands on the first entry not yet taken.
  auto& C = static_cast<TJetIndexCursor&>(*JetCursor);
  // A batch whose every entry the key tail test refused is followed by the
  // next one: only a batch with rows, or the range's end, is given.
  do {
    if (BatchSize == 0) {
      BatchSize = kFirstBatch;
    } else {
      if (OnlyReads_ < 0) OnlyReads_ = JetData().RunningStatementsOnlyRead() ? 1 : 0;
      BatchSize = std::min(BatchSize * (OnlyReads_ ? kReadGrowth : kGrowth),
                           OnlyReads_ ? kMaxReadBatch : kMaxBatch);
    }
    // The ranges of an IN list's values are read whole into one batch:
    // sorted by page, their rows come in storage order, as a scan of the
    // table gives them, so that a statement writing the rows it reads (an
    // UPDATE, an INSERT ... SELECT) writes them in the same order whichever
    // road its plan takes. (The list's keys hold at most the planner's
    // switch share of the index, and a walk visits each of its pages once.)
    if (!ListRanges_.empty()) BatchSize = SIZE_MAX;
    Batch.clear();
    BatchPos = 0;
    // The entries are taken a page at a time where the walk allows.
    if (KeyTail_.Width == 0) {
      while (!RangeDone && Batch.size() < BatchSize) {
        Batch.push_back(C.GetCurrentRowId());
        C.TakeRunRowIds(Batch, BatchSize - Batch.size());
        RangeDone = !C.NextInRun() && !C.FindNextInRange() && !EnterNextRange();
      }
    } else {
      // A batch spans the entries it would without the test, those refused
      // left out, so that the rows kept come in the order they would.
      const auto Keep = [this](const uint8_t* Key, size_t Length) {
        return KeyTail_.Keeps(Key, Length);
      };
      size_t Stepped = 0;
      while (!RangeDone && Stepped < BatchSize) {
        const auto [Key, Length] = C.CurrentKey();
        if (Keep(Key, Length)) Batch.push_back(C.GetCurrentRowId());
        Stepped += 1 + C.TakeRunRowIds(Batch, BatchSize - Stepped - 1, Keep);
        RangeDone = !C.NextInRun() && !C.FindNextInRange() && !EnterNextRange();
      }
    }
  } while (Batch.empty() && !RangeDone);
  // A range of a key that grew with the table (a counter) lists its rows
  // in storage order already: the batch is then taken as it is, without
  // sorting it again.
  SortRowIdsByPlace(Batch, BatchSpare_);
}

bool TJetVirtualCursor::EnterNextRange() {
  auto& C = static_cast<TJetIndexCursor&>(*JetCursor);
  while (NextRange_ < ListRanges_.size()) {
    const TJetIndexPlanner::TKeyBounds& R = ListRanges_[NextRange_++];
    // The list's keys come in order: a key after the first is sought first
    // on the leaf the walk of the key before ended on, where the next keys
    // of a dense list (or of one key's long run) mostly lie.
    if (NextRange_ > 1) {
      const TJetIndexCursor::TLeafSeek Seek = C.SeekOnStepLeaf(R.Lower, R.Upper);
      if (Seek == TJetIndexCursor::lsNone) continue;
      if (Seek != TJetIndexCursor::lsElsewhere) return true;
    }
    if (C.FindFirstInRange(R.Lower, R.Upper, false)) return true;
  }
  return false;
}

void TJetVirtualCursor::TakeWalkRow() {
  if (Batched) {
    // The rows of a batch lie on pages far apart: each row is asked for in
    // steps, each step's fetch reached before the next one needs it: where
    // the cache looks for its page furthest ahead, the page's cache entry
    // well ahead, the row's offset entry on the page nearer, and its first
    // bytes just before it is read.
    constexpr size_t kPlaceAhead = 18, kPageAhead = 12, kAhead = 6, kBytesAhead = 2;
    // The batch is read through locals: the fetches are calls, after which
    // the vector's fields would be loaded again at every use.
    const TJetRowId* const Rows = Batch.data();
    const size_t Count = Batch.size();
    const size_t Pos = BatchPos;
    // A row on the page of the row before it in the batch finds that page's
    // place and cache entry fetched for that row.
    const auto SamePage = [Rows](size_t At) { return Rows[At].Page == Rows[At - 1].Page; };
    if (const size_t At = Pos + kPlaceAhead; At < Count && !SamePage(At))
      Reader_->PrefetchRowPlace(Rows[At]);
    if (const size_t At = Pos + kPageAhead; At < Count && !SamePage(At))
      Reader_->PrefetchRowPage(Rows[At]);
    // The next row of the page of the row before it in the batch (the batch
    // is in storage order) finds its offset entry fetched beside that row's,
    // and its bytes ending where that row's begin, fetched with them.
    const auto NextOnPage = [Rows](size_t At) {
      return Rows[At].Page == Rows[At - 1].Page && Rows[At].Row == Rows[At - 1].Row + 1;
    };
    // A row a few slots past the row before it on the same page finds its
    // offset entry in the memory fetched for that row's (two bytes each).
    const auto EntryNear = [Rows](size_t At) {
      return Rows[At].Page == Rows[At - 1].Page && Rows[At].Row > Rows[At - 1].Row &&
             Rows[At].Row - Rows[At - 1].Row < 8;
    };
    if (const size_t At = Pos + kAhead; At < Count && !EntryNear(At)) Reader_->PrefetchRow(Rows[At]);
    if (const size_t At = Pos + kBytesAhead; At < Count && !NextOnPage(At))
      Reader_->PrefetchRowBytes(Rows[At]);
    TakeRow(Batch[BatchPos]);
  }
  else if (NanWalk) TakeRow(NanWalk->Current());
  else TakeCurrentRow();
}

bool TJetVirtualCursor::HoldsMoreRows() {
  if (AtEnd) return false;
  if (OneEntry_) return MoreEntries_;
  if (Batched) return BatchPos + 1 < Batch.size() || !RangeDone;
  if (InRange && !NanWalk && ListRanges_.empty())
    return static_cast<TJetIndexCursor&>(*JetCursor).RangeHoldsMore();
  return true;
}

bool TJetVirtualCursor::Advance() {
  if (OneEntry_ && !MoreEntries_) return false;
  if (NanWalk) return NanWalk->Next();
  if (Batched) {
    if (++BatchPos < Batch.size()) return true;
    if (RangeDone) return false;
    FillBatch();
    return !Batch.empty();
  }
  if (InRange) {
    auto& C = static_cast<TJetIndexCursor&>(*JetCursor);
    // A walk that reads only keys takes the rest of each page at once.
    return (KeysOnly && C.NextInRun()) || C.FindNextInRange();
  }
  return JetCursor->Next();
}

void TJetVirtualCursor::Next() {
  if (AtEnd) return;
  if (Constraint.FirstValueOnly) {
    // The least value was given: the rows after it hold no lesser one.
    AtEnd = true;
    ForgetCurrentRow();
    CurrentId = GetRowId();
    return;
  }
  AtEnd = !Advance();
  while (!AtEnd && !RepeatColumns_.empty() && RepeatsGiven()) AtEnd = !Advance();
  ForgetCurrentRow();
  if (!AtEnd) TakeWalkRow();
  PassRefused();
  CurrentId = GetRowId();
}

}  // namespace ax
