// TSQLiteRecordSet: describing result columns, the open and fetch road, and
// the row readers with the provider's own value forms.
#include "sqlite/LiteClassesVirtual.RecordSet.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "core/CREncoding.h"
#include "core/CRTimeStamp.h"
#include "memdata/MemData.h"
#include "rtl/Bcd.h"
#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Connection.h"
#include "sqlite/LiteClassesVirtual.Quote.h"
#include "sqlite/LiteClassesVirtual.Text.h"
#include "sqlite/LiteClassesVirtual.Vector.h"
#include "sqlite/LiteDataTypeMapVirtual.h"
#include "sqlite/LiteParserVirtual.h"
#include "core/CRFunctions.Text.h"
#include "typemap/CRDataTypeMap.Shared.h"

namespace ax {

namespace {

// The slot of a field in a record buffer.
uint8_t* SlotAt(const void* RecBuf, int32_t Offset) noexcept {
  return static_cast<uint8_t*>(const_cast<void*>(RecBuf)) + Offset;
}

// A vector field's slot holds the address of its vector (nil for none).
TCRVector* VectorInSlot(const void* Slot) noexcept {
  TObject* O = nullptr;
  std::memcpy(&O, Slot, sizeof(O));
  return O && O->Is<TCRVector>() ? static_cast<TCRVector*>(O) : nullptr;
}

void StoreObject(void* Slot, TObject* O) noexcept { std::memcpy(Slot, &O, sizeof(O)); }

// A declared type as the engine may return it: quotes around the name go.
std::string UnquoteTypeName(const std::string& S) {
  if (S.size() >= 2) {
    const char F = S.front(), L = S.back();
    if ((F == '"' && L == '"') || (F == '[' && L == ']') || (F == '`' && L == '`') ||
        (F == '\'' && L == '\''))
      return S.substr(1, S.size() - 2);
  }
  return S;
}

std::string RawText(const char* P) {
  std::string R;
  TSQLiteConnection::GetRawText(R, P);
  return R;
}

using typemap_detail::Get;
using typemap_detail::Put;

// The braced text of a GUID's 16 bytes in memory order (the first three
// groups little-endian, as TGUID lays them out).
std::string GuidBytesToText(const uint8_t* B) {
  static_assert(sizeof(TGUID) == 16);
  TGUID G;
  std::memcpy(&G, B, sizeof G);
  return GuidToText(G, true);
}

// The float text of the process settings.
std::string FloatText(double D) { return FloatToStr(D, FormatSettings()); }

// A number text in exponent form ("2.5E-7") written out in plain digits
// ("0.00000025"), digit for digit, for the decimal parser, which reads no
// exponent. Other texts, and exponents beyond what a decimal can hold, are
// returned as they are.
std::string WithoutExponent(const std::string& S) {
  const size_t E = S.find_first_of("eE");
  if (E == std::string::npos || E + 1 >= S.size()) return S;
  const char Sep = FormatSettings().DecimalSeparator;
  std::string Sign, Digits;
  int64_t Point = -1;
  size_t I = 0;
  while (I < E && S[I] == ' ') ++I;
  if (I < E && (S[I] == '-' || S[I] == '+')) Sign = S[I++] == '-' ? "-" : "";
  for (; I < E; ++I) {
    const char C = S[I];
    if (C >= '0' && C <= '9') {
      Digits += C;
    } else if ((C == Sep || C == '.') && Point < 0) {
      Point = int64_t(Digits.size());
    } else {
      return S;
    }
  }
  if (Digits.empty()) return S;
  if (Point < 0) Point = int64_t(Digits.size());
  size_t J = E + 1;
  bool Negative = false;
  if (S[J] == '-' || S[J] == '+') Negative = S[J++] == '-';
  if (J >= S.size()) return S;
  int64_t Exponent = 0;
  for (; J < S.size(); ++J) {
    if (S[J] < '0' || S[J] > '9' || Exponent > 1000) return S;
    Exponent = Exponent * 10 + (S[J] - '0');
  }
  if (Exponent > 1000) return S;
  Point += Negative ? -Exponent : Exponent;
  if (Point <= 0) {
    Digits.insert(0, size_t(-Point), '0');
    Point = 0;
  } else if (Point > int64_t(Digits.size())) {
    Digits.append(size_t(Point - int64_t(Digits.size())), '0');
  }
  std::string Whole = Digits.substr(0, size_t(Point)), Fraction = Digits.substr(size_t(Point));
  if (Whole.empty()) Whole = "0";
  return Sign + Whole + (Fraction.empty() ? std::string() : std::string(1, Sep) + Fraction);
}

}  // namespace

bool IsRowIdName(const std::string& Name) noexcept {
  return SameText(Name, "rowid") || SameText(Name, "oid") || SameText(Name, "_rowid_");
}

// ---------------------------------------------------------------------------
// Creation

TSQLiteRecordSet::TSQLiteRecordSet() = default;

TSQLiteRecordSet::~TSQLiteRecordSet() {
  try {
    Close();
  } catch (...) {
  }
}

void TSQLiteRecordSet::AfterConstruction() {
  TCRRecordSet::AfterConstruction();
  SetProp(pcFetchAll, false);
  SetProp(pcFetchRows, int32_t(25));
}

void TSQLiteRecordSet::CreateCommand() { SetCommand(New<TSQLiteCommand>()); }

void TSQLiteRecordSet::SetCommand(std::unique_ptr<TCRCommand> Value) {
  TSQLiteCommand* C = Value ? dynamic_cast<TSQLiteCommand*>(Value.get()) : nullptr;
  TCRRecordSet::SetCommand(std::move(Value));
  SQLiteCommand = C;
}

TSQLiteConnection* TSQLiteRecordSet::LiteConnection() const {
  TSQLiteConnection* C = SQLiteCommand ? SQLiteCommand->GetSQLiteConnection() : nullptr;
  if (!C) throw Exception(SConnectionNotDefined);
  return C;
}

TSQLite3API& TSQLiteRecordSet::API() const { return *LiteConnection()->GetAPI(); }

bool TSQLiteRecordSet::UseUnicode() const { return LiteConnection()->UseUnicode; }

sqlite3_stmt* TSQLiteRecordSet::Stmt() const {
  if (!SQLiteCommand || !SQLiteCommand->Statement)
    throw EAssertionFailed("The SQLite record set has no statement");
  return SQLiteCommand->Statement;
}

void TSQLiteRecordSet::Check(int32_t ResultCode) { LiteConnection()->Check(ResultCode); }

bool TSQLiteRecordSet::HasFieldOriginInfo() { return API().IsOriginInfoLinked(); }

// ---------------------------------------------------------------------------
// Properties

bool TSQLiteRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcLiteAllValuesAsText: AllValuesAsText = Value.AsBoolean(); return true;
    case pcLiteUnknownLengthAsString: UnknownLengthAsString = Value.AsBoolean(); return true;
    case pcLiteDetectTypesFromData: DetectTypesFromData = Value.AsBoolean(); return true;
    case pcLiteAutoIncAsAutoInc: AutoIncAsAutoInc = Value.AsBoolean(); return true;
    default: return TCRRecordSet::SetProp(Prop, Value);
  }
}

bool TSQLiteRecordSet::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcLiteUnknownLengthAsString: Value = Variant(UnknownLengthAsString); return true;
    case pcLiteDetectTypesFromData: Value = Variant(DetectTypesFromData); return true;
    case pcLiteAutoIncAsAutoInc: Value = Variant(AutoIncAsAutoInc); return true;
    default: return TCRRecordSet::GetProp(Prop, Value);
  }
}

// ---------------------------------------------------------------------------
// Database types

uint16_t TSQLiteRecordSet::GetDBTypeByName(const std::string& TypeName, int32_t& Length,
                                           int32_t& Scale) {
  (void)Length;
  (void)Scale;
  return TLiteConverterManager::GetDBTypeByName(TypeName, LiteConnection()->Integer64);
}

uint16_t TSQLiteRecordSet::GetDBTypeByStorageClass(int32_t StorageClass) {
  // A value without a declared type is the engine's own integer, 64 bits
  // wide: its field holds it whole.
  if (StorageClass == SQLITE_INTEGER) return liteBigInt;
  return TLiteConverterManager::GetDBType(StorageClass, LiteConnection()->Integer64);
}

uint16_t TSQLiteRecordSet::GetDataTypeByDBType(int32_t DBType, uint16_t& SubDataType) {
  SubDataType = 0;
  switch (DBType) {
    case liteInteger: case liteInt: case liteMediumInt: return tcSInt32;
    case liteReal: {
      uint16_t D = LiteConnection()->DoubleFloats ? tcReal64 : tcReal32;
      SubDataType = D;
      return D;
    }
    case liteText: case liteCLOB: return tcLobAnsi;
    case liteBLOB: return tcLobBinary;
    case liteTinyInt: case liteSmallInt: return tcSInt16;
    case liteBigInt: case liteUBigInt: return tcSInt64;
    case liteChar: SubDataType = tcAnsiFixedStr; return tcAnsiStr;
    case liteVarChar: SubDataType = tcAnsiStr; return tcAnsiStr;
    case liteFloat: case liteDouble: SubDataType = tcReal64; return tcReal64;
    case liteNumeric: case liteDecimal: case liteNumber: {
      TCRConnection* C = GetCommandConnection();
      const bool Fmt = (SQLiteCommand && SQLiteCommand->EnableFMTBCD) || (C && C->EnableFMTBCD);
      const bool Bcd = (SQLiteCommand && SQLiteCommand->EnableBCD) || (C && C->EnableBCD);
      return Fmt ? tcBcdFmt : Bcd ? tcBcd : tcReal64;
    }
    case liteMoney: return tcMoney;
    case liteBool: case liteBit: return tcBool;
    case liteBinary: case liteVarBinary: return tcBinVar;
    case liteDate: return tcDate;
    case liteTime: return tcSqlTimeInStamp;
    case liteDateTime: case liteTimestamp: SubDataType = tcDateTimeVal; return tcSqlStamp;
    case liteTimestampTZ: return tcSqlStampTz;
    case liteGuid: return tcGuidStr;
    case liteAutoInc: return tcLiteAutoInc;
    default: return tcNone;
  }
}

void TSQLiteRecordSet::RaiseUnknownDataType(const TCRFieldDesc& Field) {
  throw Exception(Format(SFieldUnknownDataType, {Field.Name, int32_t(Field.DataType)}));
}

// ---------------------------------------------------------------------------
// Describing

void TSQLiteRecordSet::DecideFieldType(TCRFieldDesc& Field, bool LengthBinds) {
  const int32_t T = Field.DBType;
  const int32_t L = Field.DBLength;
  const int32_t S = Field.DBScale;
  const bool U = UseUnicode();
  uint16_t Sub = 0;
  uint16_t D = GetDataTypeByDBType(T, Sub);
  int32_t RuleLength = -1;
  if (TCRMapRule* Rule = FindMapRule(Field.Name, T, L, S)) {
    const uint16_t Natural = D;
    D = Rule->FieldType;
    RuleLength = Rule->FieldLength;
    // A cast that names no length must keep the whole value. A column whose
    // length is unknown, long or not binding (memo, numbers, large binaries,
    // a table that holds any value) becomes a large object instead of a
    // buffer of a size that would cut it (text) or hold nothing (bytes).
    if (RuleLength < 0) {
      const bool KnownShort = LengthBinds && L > 0 && L <= 8000;
      const bool NaturalBinary = Natural == tcBinFixed || Natural == tcBinVar;
      if ((D == tcBinFixed || D == tcBinVar) && !(KnownShort && NaturalBinary)) D = tcLobBinary;
      if (D == tcAnsiStr && !KnownShort) D = tcLobAnsi;
      if (D == tcWideStr && !KnownShort) D = tcLobWide;
    }
  } else {
    if (D == tcNone) D = tcAnsiStr;
    if (D == tcBinVar && L < 1) D = tcLobBinary;
    if (D == tcAnsiStr && (L > 8000 || (L >= 255 && !LongStrings) ||
                           (L < 0 && !UnknownLengthAsString)))
      D = tcLobAnsi;
  }
  // Lengths of text count characters: with Unicode on, or when a cast names
  // a length, text is held as UTF-16, where a length in characters is a
  // length in units (a UTF-8 buffer of that many bytes would cut any text
  // with letters beyond ASCII, possibly inside a letter).
  if (U || RuleLength >= 0) {
    if (D == tcAnsiStr) D = tcWideStr;
    else if (D == tcLobAnsi) D = tcLobWide;
  }
  const bool Fixed = IsFixedCharType(T);
  // A cast to text of at most n characters (or bytes of at most n) sets the
  // length itself.
  int32_t Len = RuleLength >= 0 ? RuleLength : (L < 0 ? 0 : L);
  int32_t Sc = S >= 0 ? S : ((D == tcSqlStamp || D == tcSqlTimeInStamp) ? 6 : 0);
  if (!U && RuleLength < 0 &&
      (D == tcAnsiStr || D == tcWideStr || D == tcAnsiFixedStr || D == tcWideFixedStr))
    Len *= LiteConnection()->GetTextEncoding();
  // A count of ten-thousandths holds 14 digits before the point and 4
  // after: a declared decimal that may hold more is read as a packed
  // decimal, which keeps every digit.
  if (D == tcBcd && (S > 4 || (L > 0 && L - std::max(S, 0) > 14)))
    D = tcBcdFmt;
  switch (D) {
    case tcBcdFmt:
      if (Len > 32 || Len < 1) Len = 32;
      if (Sc > Len) Sc = Len;
      break;
    case tcBcd:
      if (Len > 18 || Len < 1) Len = 18;
      if (Sc > 4) Sc = 4;
      break;
    case tcGuidStr: Len = 38; break;
    case tcAnsiStr:
    case tcWideStr:
      if (Len < 1) Len = 8192;
      if (!FlatBuffers && Len > 31) D = D == tcAnsiStr ? tcAnsiStrRef : tcWideStrRef;
      break;
    case tcBinVar:
      if (!FlatBuffers && Len > 31) D = tcBinVarRef;
      break;
    default: break;
  }
  // A length word holds at most 65,535: longer declared lengths are cut.
  if (Len > 0xFFFF) Len = 0xFFFF;
  if (Sc > 0x7FFF) Sc = 0x7FFF;
  Field.SetDataType(D);
  Field.SetSubDataType(Sub);
  Field.Length = uint16_t(Len);
  Field.Scale = int16_t(Sc);
  Field.Fixed = Fixed;
  Field.Size = GetFieldDataSize(D, Len);
}

void TSQLiteRecordSet::DescribeColumn(TCRFieldDesc& Field, int32_t Index) {
  TSQLite3API& A = API();
  sqlite3_stmt* St = Stmt();
  TSQLiteConnection* Conn = LiteConnection();
  Field.FieldNo = uint16_t(Index + 1);
  Field.ActualFieldNo = Index;
  Field.Name = RawText(A.sqlite3_column_name(St, Index));

  std::string TableName, DatabaseName;
  if (HasFieldOriginInfo()) {
    Field.ActualName = RawText(A.sqlite3_column_origin_name(St, Index));
    TableName = RawText(A.sqlite3_column_table_name(St, Index));
    DatabaseName = RawText(A.sqlite3_column_database_name(St, Index));
    if (!TableName.empty()) {
      // The engine names the table whole: a table "T" is not the table T.
      std::string Quoted;
      QuoteWholeName(*Conn, Quoted, TableName);
      TCRTableInfo* Info = TablesInfo->FindByName(Quoted);
      if (!Info) {
        Info = TablesInfo->Add();
        Info->SetTableName(Quoted);
        std::string Full = Quoted;
        if (!DatabaseName.empty()) {
          std::string QDb;
          QuoteObjectName(*Conn, QDb, DatabaseName);
          Full = QDb + "." + Quoted;
        }
        Info->SetTableNameFull(Full);
      }
      Field.TableInfo = Info;
    }
  }

  std::string Declared;
  if (Field.TableInfo && !TableName.empty()) {
    const std::string& Column =
        (!Field.ActualName.empty() && !SameText(Field.ActualName, Field.Name))
            ? Field.ActualName
            : Field.Name;
    const char* DataType = nullptr;
    const char* CollSeq = nullptr;
    int NotNull = 0, PrimaryKey = 0, AutoInc = 0;
    const int R = A.sqlite3_table_column_metadata(
        A.Handle, DatabaseName.empty() ? nullptr : DatabaseName.c_str(), TableName.c_str(),
        Column.c_str(), &DataType, &CollSeq, &NotNull, &PrimaryKey, &AutoInc);
    if (R == SQLITE_OK) {
      Declared = UnquoteTypeName(UpperCase(RawText(DataType)));
      Field.Required = NotNull != 0;
      Field.IsKey = PrimaryKey != 0;
      Field.IsAutoIncrement = AutoInc != 0;
      // The row id of a table without a column of that name is the engine's
      // 64-bit integer (a virtual table's row ids use all 64 bits).
      if (PrimaryKey != 0 && Declared == "INTEGER" &&
          IsRowIdName(Column))
        Declared = "BIGINT";
    }
    // Otherwise (a column the engine cannot name) the declared type of the
    // statement decides.
  }

  // A field of a type that has no length or scale of its own.
  auto SetPlainType = [&](uint16_t DataType) {
    Field.SetDataType(DataType);
    Field.SetSubDataType(0);
    Field.Length = 0;
    Field.Scale = 0;
    Field.Fixed = false;
    Field.Size = GetFieldDataSize(DataType, 0);
  };
  if (AllValuesAsText) {
    SetPlainType(tcLobWide);
  } else {
    if (Declared.empty()) Declared = UpperCase(RawText(A.sqlite3_column_decltype(St, Index)));
    TDeclaredTyping Typing = dtNone;
    if (!Declared.empty()) {
      Typing = TableName.empty() || TableBindsDeclaredTypes(DatabaseName, TableName) ? dtBinding
                                                                                      : dtCodeOnly;
      TCompoundColumn Column;
      Column.Declared = Declared;
      Column.Database = DatabaseName;
      Column.Table = TableName;
      Column.Column = Field.ActualName;
      Typing = std::min(Typing, CompoundColumnTyping(Index, Column));
    }
    if (Typing != dtNone) {
      int32_t L = -1, S = -1;
      ParseTypeLengthScale(Declared, L, S);
      Field.DBType = int16_t(GetDBTypeByName(Declared, L, S));
      Field.DBLength = L;
      Field.DBScale = S;
    } else {
      // A table's column without a declared type has none in any row; an
      // expression (or a compound column whose SELECTs declare different
      // types) takes the code of its first value.
      if (!Field.ActualName.empty() && Declared.empty()) {
        Field.DBType = int16_t(GetNullDBType());
      } else {
        int32_t SC = SQLITE_NULL;
        if (SQLiteCommand->LastStepResult == SQLITE_ROW) SC = A.sqlite3_column_type(St, Index);
        Field.DBType = int16_t(GetDBTypeByStorageClass(SC));
        FirstValueTypes.emplace_back(Index, SC);
      }
      Field.DBLength = -1;
      Field.DBScale = -1;
    }
    if (Field.DBType == liteInteger && Field.IsAutoIncrement && AutoIncAsAutoInc)
      Field.DBType = liteAutoInc;
    DecideFieldType(Field, Typing == dtBinding);
    // Values that no declared type bounds (an expression's, a column of a
    // table that holds any value in any column, a compound column whose
    // SELECTs differ) keep the storage class the engine gives each of them,
    // row by row, unless a type cast names the field's type.
    if (Typing != dtBinding &&
        !FindMapRule(Field.Name, Field.DBType, Field.DBLength, Field.DBScale))
      SetPlainType(tcVariantBox);
  }
  if (Field.ActualName.empty()) Field.ActualName = Field.Name;

  if (DetectTypesFromData && size_t(Index) < DetectedTypes.size()) {
    if ((Field.DBType == liteUnknown || Field.DBType == liteGuid) && !AllValuesAsText) {
      if (!FindMapRule(Field.Name, Field.DBType, Field.DBLength, Field.DBScale)) {
        DetectedTypes[Index] = 0;
        TypesUndetermined = true;
      }
    } else {
      DetectedTypes[Index] = -1;
    }
  }
}

bool TSQLiteRecordSet::TableBindsDeclaredTypes(const std::string&, const std::string&) {
  return true;
}

bool TSQLiteRecordSet::SelectColumns(const std::string& SQL,
                                     std::vector<TCompoundColumn>& Columns) {
  TSQLite3API& A = API();
  Columns.clear();
  sqlite3_stmt* S = nullptr;
  if (A.sqlite3_prepare_v2(A.Handle, SQL.c_str(), int(SQL.size()), &S, nullptr) != SQLITE_OK ||
      !S) {
    if (S) A.sqlite3_finalize(S);
    return false;
  }
  try {
    const bool Origins = HasFieldOriginInfo();
    for (int32_t I = 0; I < A.sqlite3_column_count(S); ++I) {
      TCompoundColumn C;
      C.Declared = UnquoteTypeName(UpperCase(RawText(A.sqlite3_column_decltype(S, I))));
      if (Origins) {
        C.Database = RawText(A.sqlite3_column_database_name(S, I));
        C.Table = RawText(A.sqlite3_column_table_name(S, I));
        C.Column = RawText(A.sqlite3_column_origin_name(S, I));
      }
      C.Binds = !C.Declared.empty() &&
                (C.Table.empty() || TableBindsDeclaredTypes(C.Database, C.Table));
      Columns.push_back(std::move(C));
    }
  } catch (...) {
    A.sqlite3_finalize(S);
    throw;
  }
  A.sqlite3_finalize(S);
  return true;
}

void TSQLiteRecordSet::NoteSourceCompound(const std::vector<AnsiString>& Parts,
                                          const AnsiString& With) {
  std::vector<std::vector<TCompoundColumn>> Selects(Parts.size());
  for (size_t I = 0; I < Parts.size(); ++I) {
    const bool OwnWith = SameText(Parts[I].substr(0, Parts[I].find_first_of(" \t\r\n(")), "WITH");
    const std::string SQL = With.empty() || OwnWith ? Parts[I] : With + " " + Parts[I];
    if (!SelectColumns(SQL, Selects[I])) {
      SourcesUnknown = true;
      return;
    }
  }
  if (Selects.empty()) return;
  const std::vector<TCompoundColumn>& First = Selects.front();
  for (size_t Col = 0; Col < First.size(); ++Col) {
    bool Same = true;
    for (const std::vector<TCompoundColumn>& Columns : Selects)
      Same = Same && Col < Columns.size() && Columns[Col].Binds &&
             Columns[Col].Declared == First[Col].Declared;
    if (Same) continue;
    // The engine gives a column read through the compound the declared
    // type and origin of one of its SELECTs (the last, or the first where
    // it merges the compound into the statement): any of them is noted.
    for (const std::vector<TCompoundColumn>& Columns : Selects)
      if (Col < Columns.size() && !Columns[Col].Declared.empty())
        MixedSourceColumns.push_back(Columns[Col]);
  }
}

void TSQLiteRecordSet::NoteSourceCompounds(const AnsiString& SQL,
                                           const std::map<std::string, std::string>& Views,
                                           std::set<std::string>& Read, int32_t Depth) {
  if (MayHoldCompound(SQL)) {
    const AnsiString With = LeadingWithClause(SQL);
    for (const AnsiString& Inner : RowSourceCompounds(SQL)) {
      NoteSourceCompound(CompoundSelectParts(Inner), With);
      if (SourcesUnknown) return;
    }
  }
  if (Views.empty()) return;
  // A view is a SELECT read in the statement's place; views read views at
  // most 16 deep.
  for (const AnsiString& Name : NamesInStatement(SQL)) {
    const std::string Key = LowerCase(Name);
    auto It = Views.find(Key);
    if (It == Views.end() || !Read.insert(Key).second) continue;
    if (Depth >= 16) {
      SourcesUnknown = true;
      return;
    }
    const AnsiString Body = ViewSelectText(It->second);
    if (MayHoldCompound(Body)) NoteSourceCompound(CompoundSelectParts(Body), AnsiString());
    if (!SourcesUnknown) NoteSourceCompounds(Body, Views, Read, Depth + 1);
    if (SourcesUnknown) return;
  }
}

void TSQLiteRecordSet::ReadCompounds() {
  if (CompoundRead) return;
  CompoundRead = true;
  // A statement that writes returns its table's columns (RETURNING): a
  // compound it takes its rows from (INSERT ... SELECT ... UNION, a
  // recursive WITH) does not type them.
  if (SQLiteCommand && SQLiteCommand->PreparedWrites()) return;
  const AnsiString SQL = RawText(API().sqlite3_sql(Stmt()));
  if (MayHoldCompound(SQL)) {
    for (const AnsiString& Part : CompoundSelectParts(SQL)) {
      std::vector<TCompoundColumn> Columns;
      if (!SelectColumns(Part, Columns)) {
        CompoundUnknown = true;
        break;
      }
      CompoundSelects.push_back(std::move(Columns));
    }
  }
  std::set<std::string> Read;
  NoteSourceCompounds(SQL, LiteConnection()->MainViews(), Read, 0);
}

TSQLiteRecordSet::TDeclaredTyping TSQLiteRecordSet::CompoundColumnTyping(
    int32_t Index, const TCompoundColumn& Column) {
  ReadCompounds();
  if (CompoundUnknown) return dtNone;
  TDeclaredTyping R = dtBinding;
  const std::string* Declared = nullptr;
  for (const std::vector<TCompoundColumn>& Columns : CompoundSelects) {
    if (size_t(Index) >= Columns.size()) return dtNone;
    const TCompoundColumn& C = Columns[size_t(Index)];
    if (C.Declared.empty() || (Declared && *Declared != C.Declared)) return dtNone;
    Declared = &C.Declared;
    if (!C.Binds) R = dtCodeOnly;
  }
  for (const TCompoundColumn& M : MixedSourceColumns)
    if (M.Declared == Column.Declared && SameText(M.Database, Column.Database) &&
        SameText(M.Table, Column.Table) && SameText(M.Column, Column.Column))
      return dtNone;
  return SourcesUnknown ? std::min(R, dtCodeOnly) : R;
}

void TSQLiteRecordSet::DescribeFields(int32_t ColumnCount) {
  DetectedTypes.assign(DetectTypesFromData ? size_t(ColumnCount) : 0, 0);
  FirstValueTypes.clear();
  DescribedColumnCount = ColumnCount;
  DescribedReprepares = StatementReprepares();
  CompoundRead = false;
  CompoundUnknown = false;
  CompoundSelects.clear();
  SourcesUnknown = false;
  MixedSourceColumns.clear();
  for (int32_t I = 0; I < ColumnCount; ++I) {
    std::unique_ptr<TFieldDesc> F(CreateFieldDesc());
    auto* CF = dynamic_cast<TCRFieldDesc*>(F.get());
    if (!CF) throw EAssertionFailed("The SQLite record set needs TCRFieldDesc descriptors");
    DescribeColumn(*CF, I);
    FieldDescs->Add(F.get());
    F.release();  // the descriptor list owns it now
  }
}

void TSQLiteRecordSet::InternalDescribeFields() {
  const TCursorState StartState = SQLiteCommand->GetCursorState();
  const bool ExecuteHere = InitFieldsRunning;
  if (StartState == csInactive && SQLiteCommand->CommandType != ctStatement) {
    InternalPrepare();
    if (ExecuteHere)
      ExecCommand(1, 0);
    else
      SQLiteCommand->LastStepResult = 0;  // no row is pending
  }
  if (SQLiteCommand->CommandType != ctCursor) throw Exception(SNotRows);

  TablesInfo->BeginUpdate();
  try {
    TablesInfo->Clear();
    if (!HasFieldOriginInfo()) {
      TablesInfo->SetCaseSensitive(false);
      if (TSQLInfo* Info = SQLiteCommand->GetSQLInfo())
        Info->ParseTablesInfo(SQLiteCommand->GetSQL(), *TablesInfo);
    }
  } catch (...) {
    TablesInfo->EndUpdate();
    throw;
  }
  TablesInfo->EndUpdate();

  const int32_t N = API().sqlite3_column_count(Stmt());
  TypesUndetermined = false;
  DescribeFields(N);

  if (DetectTypesFromData && TypesUndetermined) {
    DetectColumnTypes();
    for (int32_t I = 0; I < FieldDescs->Count() && size_t(I) < DetectedTypes.size(); ++I) {
      if (DetectedTypes[I] <= 0) continue;
      auto* F = static_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
      if (F->DataType == tcGuidStr) {
        uint16_t Sub = 0;
        F->SetSubDataType(GetDataTypeByDBType(DetectedTypes[I], Sub));
      } else {
        F->DBType = int16_t(DetectedTypes[I]);
        DecideFieldType(*F);
      }
    }
  }

  // A table keyed by several columns has no auto-increment column.
  std::map<TCRTableInfo*, int32_t> KeyCount;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = static_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (F->TableInfo && F->IsKey) ++KeyCount[F->TableInfo];
  }
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = static_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (F->TableInfo && KeyCount[F->TableInfo] > 1) F->IsAutoIncrement = false;
  }

  if (StartState == csInactive) {
    InternalUnprepare();
    if (ExecuteHere) ResetCommandState();
  }
}

int32_t TSQLiteRecordSet::StatementReprepares() const {
  TSQLite3API& A = API();
  if (!SQLiteCommand || !SQLiteCommand->Statement || !IsEntryLinked(A.sqlite3_stmt_status))
    return -1;
  return A.sqlite3_stmt_status(SQLiteCommand->Statement, SQLITE_STMTSTATUS_REPREPARE, 0);
}

bool TSQLiteRecordSet::NeedInitFieldsOnPrepare() {
  if (TCRRecordSet::NeedInitFieldsOnPrepare()) return true;
  TSQLite3API& A = API();
  sqlite3_stmt* St = Stmt();
  // A statement the engine compiled again (its schema changed) may have
  // other columns, names and types.
  if (A.sqlite3_column_count(St) != DescribedColumnCount ||
      StatementReprepares() != DescribedReprepares)
    return true;
  if (FirstValueTypes.empty()) return false;
  // Types detected from the data look past the first row: described anew.
  if (DetectTypesFromData && TypesUndetermined) return true;
  const bool Row = SQLiteCommand->LastStepResult == SQLITE_ROW;
  for (const auto& [Index, SC] : FirstValueTypes) {
    const int32_t Now = Row ? A.sqlite3_column_type(St, Index) : SQLITE_NULL;
    if (Now != SC) return true;
  }
  return false;
}

void TSQLiteRecordSet::DetectColumnTypes() {
  TSQLite3API& A = API();
  sqlite3_stmt* St = Stmt();
  // The pending row is the first one examined; the statement then steps on
  // while a column still waiting for a type met only NULL.
  int32_t R = SQLiteCommand->LastStepResult;
  while (R == SQLITE_ROW) {
    bool Open = false;
    for (size_t I = 0; I < DetectedTypes.size(); ++I) {
      if (DetectedTypes[I] != 0) continue;
      const int32_t SC = A.sqlite3_column_type(St, int(I));
      if (SC == SQLITE_NULL)
        Open = true;
      else
        DetectedTypes[I] = GetDBTypeByStorageClass(SC);
    }
    if (!Open) break;
    R = A.sqlite3_step(St);
    LiteConnection()->RaiseCallbackError();
    if (R != SQLITE_ROW && R != SQLITE_DONE) {
      A.sqlite3_reset(St);
      Check(R);
    }
  }
  const int32_t RR = A.sqlite3_reset(St);
  if (RR != SQLITE_OK) Check(RR);
  SQLiteCommand->SetCursorState(csPrepared);
  TParamDescs& P = SQLiteCommand->GetParams();
  if (SQLiteCommand->BatchIters != 1 || SQLiteCommand->BatchOffset != 0 ||
      (P.Count() > 0 && P.GetItem(0)->GetArraySize() > 1))
    ExecCommand(SQLiteCommand->BatchIters, SQLiteCommand->BatchOffset);
  else
    ExecCommand(1, 0);
}

void TSQLiteRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  TCRTableInfo* T = GetUpdatingTableInfo();
  if (!T) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = dynamic_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (!F || F->TableInfo != T) continue;
    if (F->IsAutoIncrement || SameText(F->ActualName, "rowid")) {
      IdentityField = F;
      return;
    }
  }
}

void TSQLiteRecordSet::InitFields() {
  InitFieldsRunning = true;
  try {
    TCRRecordSet::InitFields();
  } catch (...) {
    InitFieldsRunning = false;
    throw;
  }
  InitFieldsRunning = false;
}

// ---------------------------------------------------------------------------
// Open, fetch and close

void TSQLiteRecordSet::InternalPrepare() {
  TCRRecordSet::InternalPrepare();
  SQLiteCommand->UpdateCommandType();
}

void TSQLiteRecordSet::ExecCommand(int32_t Iters, int32_t Offset) {
  SQLiteCommand->LoadDateTimeFormats();
  SQLiteCommand->SuppressAfterExecute = true;
  bool PreparedHere = false;
  try {
    if (!Prepared && !SQLiteCommand->GetPrepared()) {
      InternalPrepare();
      PreparedHere = true;
    }
    TCRRecordSet::ExecCommand(Iters, Offset);
    if (SQLiteCommand->CommandType == ctCursor)
      SQLiteCommand->SetCursorState(SQLiteCommand->LastStepResult == SQLITE_DONE ? csFetched
                                                                                 : csExecuted);
    else if (PreparedHere)
      InternalUnprepare();
  } catch (...) {
    if (PreparedHere) {
      try {
        InternalUnprepare();
      } catch (...) {
      }
    }
    SQLiteCommand->SuppressAfterExecute = false;
    if (SQLiteCommand->AfterExecute) SQLiteCommand->AfterExecute(false);
    throw;
  }
  SQLiteCommand->SuppressAfterExecute = false;
  if (SQLiteCommand->AfterExecute) SQLiteCommand->AfterExecute(true);
}

void TSQLiteRecordSet::ReadRows(PBlockHeader Block, bool Backward, int32_t& Count) {
  (void)Backward;
  Count = 0;
  TSQLite3API& A = API();
  sqlite3_stmt* St = Stmt();
  // A statement kept prepared is reset once its rows are read, so that it
  // no longer counts as running (an EXPLAIN's would keep a commit out).
  auto Done = [&] {
    SQLiteCommand->SetCursorState(csFetched);
    if (Prepared) A.sqlite3_reset(St);
  };
  // Nothing is pending once the statement has run out of rows.
  if (SQLiteCommand->LastStepResult != SQLITE_ROW) {
    Done();
    return;
  }
  const int32_t Limit = Block->ItemCount < FetchRows ? Block->ItemCount : FetchRows;
  // The fields' layout and the statement's columns hold for the block.
  if (!AllValuesAsText) PlanRowFill();
  for (;;) {
    uint8_t* Rec = ItemRecord(BlockManager->ItemOfBlock(Block, Count));
    ++Count;
    if (AllValuesAsText)
      ReadRowAsLiterals(Rec);
    else
      ReadRowByDeclaredType(Rec, Count - 1);
    const int32_t R = A.sqlite3_step(St);
    SQLiteCommand->LastStepResult = R;
    LiteConnection()->RaiseCallbackError();
    if (R == SQLITE_DONE) {
      Done();
      return;
    }
    if (R != SQLITE_ROW) {
      // The rows read so far are whole: they go into the store, and Fetch
      // raises the engine's error once they are there.
      A.sqlite3_reset(St);
      SQLiteCommand->SetCursorState(csFetched);
      try {
        Check(R);
      } catch (...) {
        PendingFetchError_ = std::current_exception();
      }
      return;
    }
    if (Count >= Limit) return;
  }
}

bool TSQLiteRecordSet::Fetch(bool Backward) {
  PendingFetchError_ = nullptr;
  const bool Result = TCRRecordSet::Fetch(Backward);
  if (PendingFetchError_) {
    std::exception_ptr E = PendingFetchError_;
    PendingFetchError_ = nullptr;
    std::rethrow_exception(E);
  }
  return Result;
}

void TSQLiteRecordSet::InternalClose() {
  if (SQLiteCommand && SQLiteCommand->GetCursorState() > csPrepared)
    SQLiteCommand->SetCursorState(csPrepared);
  TCRRecordSet::InternalClose();
  if (!Prepared) InternalUnprepare();
}

void TSQLiteRecordSet::SetToEnd() {
  FetchAllRows();
  TCRRecordSet::SetToEnd();
}

// ---------------------------------------------------------------------------
// Row readers

namespace {

// One value of the pending row, read through the engine's value object of
// its column: one call finds the object, and its forms are then read
// without a call through the statement for each (the connection is used by
// one thread at a time, so the object needs no lock of its own). V is
// nullptr, and SC SQLITE_NULL, for a column the statement does not have.
struct TColumnValue {
  TSQLite3API& A;
  sqlite3_value* V = nullptr;
  int32_t SC = SQLITE_NULL;

  TColumnValue(TSQLite3API& AApi, sqlite3_value* Value)
      : A(AApi), V(Value), SC(Value ? AApi.sqlite3_value_type(Value) : SQLITE_NULL) {}
  TColumnValue(TSQLite3API& AApi, sqlite3_stmt* St, int32_t Col)
      : TColumnValue(AApi, Col < 0 ? nullptr : AApi.sqlite3_column_value(St, Col)) {}
  int64_t Int64() const { return A.sqlite3_value_int64(V); }
  double Double() const { return A.sqlite3_value_double(V); }
};

// The UTF-8 text of the value (empty for none) and its length in bytes, not
// followed by a zero. A text value is taken as it lies: its byte count,
// asked first, puts it in UTF-8, and its bytes then come unchanged (asking
// for text would copy a value the engine holds without a terminating zero,
// to add one). A value of another storage class is written as text.
const char* ColumnText(const TColumnValue& C, int32_t& N) {
  N = 0;
  if (!C.V) return "";
  TSQLite3API& A = C.A;
  if (C.SC == SQLITE_TEXT) {
    N = std::max(A.sqlite3_value_bytes(C.V), 0);
    const char* T = static_cast<const char*>(A.sqlite3_value_blob(C.V));
    if (!T) N = 0;
    return T ? T : "";
  }
  const char* T = reinterpret_cast<const char*>(A.sqlite3_value_text(C.V));
  N = T ? std::max(A.sqlite3_value_bytes(C.V), 0) : 0;
  return T ? T : "";
}

const uint8_t* ColumnBlob(const TColumnValue& C, int32_t& N) {
  const uint8_t* B = C.V ? static_cast<const uint8_t*>(C.A.sqlite3_value_blob(C.V)) : nullptr;
  N = B ? std::max(C.A.sqlite3_value_bytes(C.V), 0) : 0;
  return B;
}

// A text as an SQL string literal: in quotes, each quote inside doubled.
std::string QuotedLiteral(const char* T, size_t N) {
  std::string S;
  S.reserve(N + 2);
  S += '\'';
  for (size_t K = 0; K < N; ++K) {
    if (T[K] == '\'') S += '\'';
    S += T[K];
  }
  S += '\'';
  return S;
}

// Bytes as an SQL blob literal: X'0AFF'.
std::string BlobLiteral(const uint8_t* B, size_t N) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string S = "X'";
  S.reserve(N * 2 + 3);
  for (size_t K = 0; K < N; ++K) {
    S += Hex[B[K] >> 4];
    S += Hex[B[K] & 15];
  }
  S += '\'';
  return S;
}

// How much of a long text or byte string a message shows.
constexpr size_t kShownBytes = MessageExcerptBytes;

// A text as a message shows it: its literal, of a longer one the whole
// characters of its first 60 bytes followed by "...", with its control
// characters escaped (a NUL would end the message, others act on the
// terminal).
std::string TextForMessage(const char* T, size_t N) {
  const size_t Shown = MessageExcerptLength(T, N);
  return NulEscaped(QuotedLiteral(T, Shown)) + (N > Shown ? "..." : "");
}

// The engine column's value as a message shows it: numbers in the engine's
// own text, a text or bytes as their literal (shortened as above).
std::string ValueForMessage(const TColumnValue& C) {
  if (C.SC == SQLITE_BLOB) {
    int32_t N;
    const uint8_t* B = ColumnBlob(C, N);
    return BlobLiteral(B, std::min(size_t(N), kShownBytes)) +
           (size_t(N) > kShownBytes ? "..." : "");
  }
  int32_t N;
  const char* T = ColumnText(C, N);
  if (C.SC != SQLITE_TEXT) return std::string(T, size_t(N));
  return TextForMessage(T, size_t(N));
}

// A text or byte string of Count units for a field of Length units: a
// longer one is refused, never cut, whether the length is the column's or a
// type cast's.
void CheckLength(const TColumnValue& C, const TFieldDesc& Field, int64_t Count, int32_t Length,
                 const char* Unit) {
  if (Count > Length)
    throw EConvertError(Format(SFieldValueTooLong, {ValueForMessage(C), NulEscaped(Field.Name),
                                                    Length, std::string(Unit)}));
}

[[noreturn]] void RaiseNotOfKind(const TColumnValue& C, const TFieldDesc& Field, const char* Kind) {
  throw EConvertError(
      Format(SFieldValueNotOfKind, {ValueForMessage(C), NulEscaped(Field.Name), std::string(Kind)}));
}

// A text without the blanks around it.
std::string_view TrimmedText(const char* T, int32_t N) {
  std::string_view V(T, size_t(std::max(N, 0)));
  while (!V.empty() && uint8_t(V.front()) <= ' ') V.remove_prefix(1);
  while (!V.empty() && uint8_t(V.back()) <= ' ') V.remove_suffix(1);
  return V;
}

// Whether the whole text (blanks around it aside) is a decimal integer of
// 64 bits, and its value.
bool IntegerText(const char* T, int32_t N, int64_t& Value) {
  std::string_view V = TrimmedText(T, N);
  if (!V.empty() && V.front() == '+') V.remove_prefix(1);
  if (V.empty()) return false;
  const auto R = std::from_chars(V.data(), V.data() + V.size(), Value);
  return R.ec == std::errc() && R.ptr == V.data() + V.size();
}

// Whether the whole text (blanks around it aside) is a finite number, and
// its value.
bool NumberText(const char* T, int32_t N, double& Value) {
  std::string_view V = TrimmedText(T, N);
  if (!V.empty() && V.front() == '+') V.remove_prefix(1);
  if (V.empty()) return false;
  const auto R = std::from_chars(V.data(), V.data() + V.size(), Value);
  return R.ec == std::errc() && R.ptr == V.data() + V.size() && std::isfinite(Value);
}

// An integer of the engine's column for a field of the range Min to Max:
// an integer, a float without a fraction or a text that is an integer,
// taken only where the field can hold it. Any other value is refused,
// never cut to the field's width or to a whole number.
//
// Rounds: the value is one a write statement returns as given, which the
// table stored rounded half to even to a whole number; it reads so.
int64_t IntegerInRange(const TColumnValue& C, const TFieldDesc& Field, int64_t Min, int64_t Max,
                       bool Rounds = false) {
  int64_t V = 0;
  bool InRange = true;
  auto FromFloat = [&](double D) {
    if (Rounds) D = std::nearbyint(D);
    // Compared as a float: the 64-bit bounds are 2^63 apart from zero,
    // and the upper one is not a float itself.
    InRange = D >= -9223372036854775808.0 && D < 9223372036854775808.0;
    if (InRange && D != std::trunc(D)) RaiseNotOfKind(C, Field, "an integer");
    if (InRange) V = int64_t(D);
  };
  switch (C.SC) {
    case SQLITE_INTEGER: V = C.Int64(); break;
    case SQLITE_FLOAT: FromFloat(C.Double()); break;
    case SQLITE_TEXT: {
      int32_t N;
      const char* T = ColumnText(C, N);
      double D = 0;
      if (IntegerText(T, N, V)) break;
      if (!Rounds || !NumberText(T, N, D)) RaiseNotOfKind(C, Field, "an integer");
      FromFloat(D);
      break;
    }
    default: RaiseNotOfKind(C, Field, "an integer");
  }
  if (!InRange || V < Min || V > Max)
    throw EDataMappingError(Format(SFieldValueOutOfRange, {ValueForMessage(C), NulEscaped(Field.Name)}));
  return V;
}

// A number of the engine's column for a floating-point field: an integer,
// a float or a text that is a number. Any other value is refused.
double NumberOfColumn(const TColumnValue& C, const TFieldDesc& Field) {
  if (C.SC == SQLITE_INTEGER || C.SC == SQLITE_FLOAT) return C.Double();
  double D = 0;
  int32_t N = 0;
  const char* T = C.SC == SQLITE_TEXT ? ColumnText(C, N) : nullptr;
  if (!T || !NumberText(T, N, D)) RaiseNotOfKind(C, Field, "a number");
  return D;
}

// A currency amount of the engine's column, as a table stores the number
// given: the decimal of its shortest text rounded half to even to four
// decimals. A number past the currency range stays as it is (the table
// refused it).
double CurrencyAsStored(const TColumnValue& Value, const TFieldDesc& Field) {
  const double D = NumberOfColumn(Value, Field);
  char Digits[32];
  const auto R = std::to_chars(Digits, Digits + sizeof Digits, D);
  static const TFormatSettings Point{};  // the decimal separator "."
  Currency C;
  if (R.ec != std::errc() || !TryStrToCurr(std::string(Digits, R.ptr), C, Point)) return D;
  return CurrToFloat(C);
}

// A yes/no value of the engine's column: a number, not 0 for yes. Any other
// value is refused.
bool YesOfColumn(const TColumnValue& C, const TFieldDesc& Field) {
  if (C.SC == SQLITE_INTEGER) return C.Int64() != 0;
  double D = 0;
  int32_t N = 0;
  const char* T = C.SC == SQLITE_TEXT ? ColumnText(C, N) : nullptr;
  if (C.SC == SQLITE_FLOAT) D = C.Double();
  else if (!T || !NumberText(T, N, D)) RaiseNotOfKind(C, Field, "a yes/no value");
  return D != 0;
}

}  // namespace

void TSQLiteRecordSet::PlanRowFill() {
  const int32_t Columns = API().sqlite3_column_count(Stmt());
  const bool MakesObjects = HasComplexFields && !IsDataShared();
  const bool Writes = SQLiteCommand && SQLiteCommand->PreparedWrites();
  PlainDates_ = SQLiteCommand && PlainDateSettings(SQLiteCommand->DateSeparator,
                                                   SQLiteCommand->TimeSeparator,
                                                   SQLiteCommand->DateFormat)
                    ? &LiteConnection()->PlainDates()
                    : nullptr;
  const TFillPlanOf Of{FieldDescs, FieldsVersion(), Columns, MakesObjects, Writes};
  // Fields shared from another store change by its count, not this one's.
  const bool Kept = !IsDataShared();
  if (Kept && Of == FillsOf_) return;
  FillsOf_ = TFillPlanOf();
  Fills_.clear();
  RowObjectFields_.clear();
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = static_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (F->FieldDescKind != fdkData || F->HasParent) continue;
    TColumnFill C;
    C.Field = F;
    C.Col = (F->ActualFieldNo < 0 || F->ActualFieldNo >= Columns) ? -1 : F->ActualFieldNo;
    int32_t Size = 0;
    switch (F->DataType) {
      // The 8- and 16-bit integer codes are stored in 16 bits.
      case tcSInt8: C.Kind = fkSInt8; Size = 2; break;
      case tcSInt16: C.Kind = fkSInt16; Size = 2; break;
      case tcUInt8: C.Kind = fkUInt8; Size = 2; break;
      case tcUInt16: C.Kind = fkUInt16; Size = 2; break;
      case tcSInt32:
      case tcLiteAutoInc: C.Kind = fkSInt32; Size = 4; break;
      case tcUInt32: C.Kind = fkUInt32; Size = 4; break;
      case tcSInt64:
      case tcUInt64: C.Kind = fkInt64; Size = 8; break;
      case tcReal32: C.Kind = fkReal32; Size = 4; break;
      case tcReal64:
      case tcMoney: C.Kind = fkReal64; Size = 8; break;
      case tcBool: C.Kind = fkBool; Size = 2; break;
      case tcAnsiStr:
      case tcAnsiStrRef: C.Kind = fkText; break;
      case tcWideStr:
      case tcWideStrRef: C.Kind = fkWideText; break;
      case tcDate: C.Kind = fkDate; Size = 8; break;
      case tcTimeOfDay:
      case tcDateTimeVal: C.Kind = fkDateTime; Size = 8; break;
      default: C.Kind = fkOther; break;
    }
    C.AsStored = Writes;
    if (C.Kind != fkOther) {
      try {
        C.Place = StoredFieldPlace(*F, Size);
      } catch (...) {
        C.Refused = std::current_exception();
      }
    }
    // A text field's writer sets its slot for NULL too; any other field's
    // object is made for each row before its values.
    if (MakesObjects && F->IsComplex && !F->IsBlob && C.Kind != fkText && C.Kind != fkWideText)
      RowObjectFields_.push_back(F);
    Fills_.push_back(std::move(C));
  }
  if (Kept) FillsOf_ = Of;
}

TDateTime TSQLiteRecordSet::ParseFieldDateTime(const TFieldDesc& Field, const char* T,
                                                int32_t N, uint32_t& Fraction) {
  Fraction = 0;
  // An empty text, or one character that is no digit, names no day.
  bool Failed = N < 1 || (N == 1 && !(T[0] >= '0' && T[0] <= '9'));
  TDateTime DT = 0;
  if (!Failed) {
    try {
      TSQLiteConnection* C = LiteConnection();
      DT = ParseDateTimeText(Field.DataType, T, size_t(N), SQLiteCommand->DateSeparator,
                             SQLiteCommand->TimeSeparator, SQLiteCommand->DateFormat,
                             SQLiteCommand->TimeFormat, C->NumericDateForms, Fraction, Failed,
                             &C->PlainDates());
    } catch (const EConvertError&) {
      // A text without two separators is read as a number, and is none.
      Failed = true;
    }
  }
  if (!Failed) return DT;
  const char* Kind = Field.DataType == tcDate ? "a valid date"
                     : (Field.DataType == tcTimeOfDay || Field.DataType == tcSqlTimeInStamp)
                         ? "a valid time"
                         : "a valid date and time";
  throw EConvertError(Format(SFieldValueNotOfKind, {TextForMessage(T, size_t(std::max(N, 0))),
                                                    NulEscaped(Field.Name), std::string(Kind)}));
}

const WideString& TSQLiteRecordSet::WideText(const char* T, int32_t N) {
  Utf8ToUtf16(WideScratch_, reinterpret_cast<const uint8_t*>(T), size_t(std::max(N, 0)));
  return WideScratch_;
}

void TSQLiteRecordSet::ReadRowByDeclaredType(void* RecBuf, int32_t RowNo) {
  (void)RowNo;
  TSQLite3API& A = API();
  sqlite3_stmt* St = Stmt();
  auto* Rec = static_cast<uint8_t*>(RecBuf);
  // A blob field gets no object here: a short value is kept in the string
  // heap (PutFieldBlob), its blob made only when asked for.
  for (TFieldDesc* F : RowObjectFields_) CreateComplexField(RecBuf, *F);

  // Reads C's value by Read; a refusal of a returned value is noted while
  // that is asked for (DeferReturnedRefusals), raised otherwise.
  const auto ReadReturned = [&](const TColumnFill& C, const auto& Read) {
    try {
      Read();
    } catch (const EConvertError&) {
      if (!(C.AsStored && DeferReturnedRefusals_)) throw;
      NoteReturnedRefusal(C, Rec);
    } catch (const EDataMappingError&) {
      if (!(C.AsStored && DeferReturnedRefusals_)) throw;
      NoteReturnedRefusal(C, Rec);
    }
  };
  for (const TColumnFill& C : Fills_) {
    TCRFieldDesc& F = *C.Field;
    const bool R = C.AsStored;
    const TColumnValue E(A, St, C.Col);
    const int32_t SC = E.SC;
    if (C.Kind == fkOther || C.Refused) {
      if (SC == SQLITE_NULL) {
        // A NULL blob holds an empty value, as a fresh blob would.
        if (F.DataType == tcLobWide) PutFieldWideBlob(F, RecBuf, u"", 0);
        else if (F.IsBlob) PutFieldBlob(F, RecBuf, "", 0);
        SetFieldNull(F, RecBuf, true);
      } else if (C.Kind == fkOther) {
        ReadReturned(C, [&] { WriteOtherValue(C, RecBuf, E.V); });
      } else {
        std::rethrow_exception(C.Refused);
      }
      continue;
    }
    uint8_t* V = Rec + C.Place.Value;
    if (SC == SQLITE_NULL && (C.Kind == fkReal32 || C.Kind == fkReal64) &&
        F.DataType != tcMoney && HoldsNaNMark(A, E.V)) {
      // The NaN a table's Single or Double column holds: the engine hands
      // it on as a NULL that carries its mark.
      Rec[C.Place.NullFlag] = 0;
      if (C.Kind == fkReal32)
        Put<float>(V, std::numeric_limits<float>::quiet_NaN());
      else
        Put<double>(V, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    if (SC == SQLITE_NULL) {
      // A text field kept in the string heap refers to no buffer.
      if (F.DataType == tcAnsiStrRef || F.DataType == tcWideStrRef) Put<void*>(V, nullptr);
      Rec[C.Place.NullFlag] = 1;
      continue;
    }
    Rec[C.Place.NullFlag] = 0;
    auto Read = [&] {
      switch (C.Kind) {
        case fkSInt8:
          Put<int16_t>(V, int16_t(IntegerInRange(E, F, -128, 127, R)));
          break;
        case fkSInt16:
          Put<int16_t>(V, int16_t(IntegerInRange(E, F, INT16_MIN, INT16_MAX, R)));
          break;
        case fkUInt8: Put<int16_t>(V, int16_t(IntegerInRange(E, F, 0, 255, R))); break;
        case fkUInt16:
          Put<uint16_t>(V, uint16_t(IntegerInRange(E, F, 0, UINT16_MAX, R)));
          break;
        case fkSInt32:
          Put<int32_t>(V, int32_t(IntegerInRange(E, F, INT32_MIN, INT32_MAX, R)));
          break;
        case fkUInt32:
          Put<uint32_t>(V, uint32_t(IntegerInRange(E, F, 0, UINT32_MAX, R)));
          break;
        case fkInt64:
          // The engine turns a float beyond 64 bits into the nearest bound:
          // such a value is refused too.
          Put<int64_t>(V, SC == SQLITE_INTEGER
                                ? E.Int64()
                                : IntegerInRange(E, F, INT64_MIN, INT64_MAX, R));
          break;
        case fkReal32: Put<float>(V, float(NumberOfColumn(E, F))); break;
        case fkReal64:
          Put<double>(V, R && F.DataType == tcMoney ? CurrencyAsStored(E, F)
                                                    : NumberOfColumn(E, F));
          break;
        case fkBool: Put<int16_t>(V, int16_t(YesOfColumn(E, F) ? 1 : 0)); break;
        case fkText: {
          int32_t N;
          const char* T = ColumnText(E, N);
          CheckLength(E, F, N, F.Length, "bytes");
          StoreText(V, C.Place.LenWord < 0 ? nullptr : Rec + C.Place.LenWord, F.DataType,
                    F.Length, T, N, false);
          break;
        }
        case fkWideText: {
          int32_t N;
          const char* T = ColumnText(E, N);
          const WideString& W = WideText(T, N);
          CheckLength(E, F, int64_t(W.size()), F.Length, "characters");
          StoreWideText(V, C.Place.LenWord < 0 ? nullptr : Rec + C.Place.LenWord, F.DataType,
                        F.Length, W.data(), int32_t(std::min<size_t>(W.size(), INT32_MAX)),
                        false);
          break;
        }
        case fkDate: {
          int32_t N;
          const char* T = ColumnText(E, N);
          uint32_t Fraction = 0;
          Put<double>(V, double(ParseFieldDateTime(F, T, N, Fraction)));
          break;
        }
        case fkDateTime: {
          int32_t N;
          const char* T = ColumnText(E, N);
          uint32_t Fraction = 0;
          // A date-time field keeps the whole reading of a noted text.
          TDateTime DT = 0;
          if (!(F.DataType == tcDateTimeVal && PlainDates_ &&
                PlainDates_->Find(T, size_t(N), DT, Fraction)))
            DT = ParseFieldDateTime(F, T, N, Fraction);
          // Before the zero day the time of day counts away from zero (day
          // -1 at 06:00 is -1.25), and so do its milliseconds.
          const double Ms = double(Fraction / 1000) / 86400000.0;
          Put<double>(V, double(DT < 0 ? DT - Ms : DT + Ms));
          break;
        }
        case fkOther: break;
      }
    };
    ReadReturned(C, Read);
  }
}

void TSQLiteRecordSet::NoteReturnedRefusal(const TColumnFill& C, uint8_t* Rec) {
  const TCRFieldDesc& F = *C.Field;
  if (C.Kind == fkOther) {
    SetFieldNull(F, Rec, true);
  } else {
    // A text field kept in the string heap refers to no buffer.
    if (F.DataType == tcAnsiStrRef || F.DataType == tcWideStrRef) Put<void*>(Rec + C.Place.Value, nullptr);
    Rec[C.Place.NullFlag] = 1;
  }
  for (const TReturnedRefusal& N : ReturnedRefusals_)
    if (N.Field == &F) return;
  ReturnedRefusals_.push_back({&F, std::current_exception()});
}

void TSQLiteRecordSet::DeferReturnedRefusals(bool On) {
  DeferReturnedRefusals_ = On;
  if (On) ReturnedRefusals_.clear();
}

void TSQLiteRecordSet::WriteOtherValue(const TColumnFill& C, void* RecBuf, sqlite3_value* Value) {
  TCRFieldDesc* F = C.Field;
  const TColumnValue E(API(), Value);
  const int32_t SC = E.SC;
  auto Text = [&](int32_t& N) { return ColumnText(E, N); };
  auto Blob = [&](int32_t& N) { return ColumnBlob(E, N); };
  switch (F->DataType) {
    case tcReal80: {
      // The 80-bit extended float, the way the field keeps it (10 bytes).
      const long double X = SC == SQLITE_INTEGER
                                ? (long double)E.Int64()
                                : (long double)NumberOfColumn(E, *F);
      uint8_t E[10];
      std::memcpy(E, &X, sizeof(E));
      PutFieldNumber(*F, RecBuf, E);
      break;
    }
    case tcBcd:
    case tcBcdFmt: {
      // The decimal's own digits: an integer's, a text's (the form of a
      // decimal with more digits than a double keeps), or a double's
      // shortest text (the number that was written, none of its digits cut).
      // The process-wide settings when their separator is the dot already
      // (a copy of them costs more than the conversion).
      const TFormatSettings& Current = FormatSettings();
      std::optional<TFormatSettings> Copy;
      if (Current.DecimalSeparator != '.') {
        Copy.emplace(Current);
        Copy->DecimalSeparator = '.';
      }
      const TFormatSettings& Dot = Copy ? *Copy : Current;
      std::string S;
      if (SC == SQLITE_INTEGER) {
        S = std::to_string(E.Int64());
      } else if (SC == SQLITE_TEXT) {
        int32_t N;
        const char* T = Text(N);
        S.assign(T, size_t(N));
      } else {
        S = ShortestDecimalText(E.Double());
      }
      TBcd B;
      if (!TryStrToBcd(WithoutExponent(S), B, Dot))
        throw EConvertError(Format("'%s' is not a valid BCD value", {ValueInMessage(S)}));
      if (F->DataType == tcBcdFmt) {
        PutFieldNumber(*F, RecBuf, B);
        break;
      }
      // A count of ten-thousandths in 64 bits.
      Currency C;
      if (!BCDToCurr(B, C))
        throw EConvertError(Format("'%s' is not a valid BCD value", {ValueInMessage(S)}));
      PutFieldNumber(*F, RecBuf, int64_t(C.Value));
      break;
    }
    case tcSqlStamp:
    case tcSqlTimeInStamp: {
      int32_t N;
      const char* T = Text(N);
      uint32_t Fraction = 0;
      const TDateTime DT = ParseFieldDateTime(*F, T, N, Fraction);
      TSQLTimeStamp TS = SQLTimeStampFromDateTime(DT);
      TS.Fraction = Fraction;
      PutFieldNumber(*F, RecBuf, TS);
      break;
    }
    case tcSqlStampTz: {
      int32_t N;
      const char* T = Text(N);
      TSQLTimeStampOffset TS;
      ParseTimeStampOffsetText(TS, std::string(T, size_t(N)), SQLiteCommand->DateSeparator,
                               SQLiteCommand->TimeSeparator, SQLiteCommand->DateFormat,
                               SQLiteCommand->TimeFormat);
      PutFieldNumber(*F, RecBuf, TS);
      break;
    }
    case tcBinFixed:
    case tcBinVar:
    case tcBinVarRef: {
      int32_t N;
      const uint8_t* B = Blob(N);
      // Bytes kept in the string heap take up to what a length word counts.
      CheckLength(E, *F, N, F->DataType == tcBinVarRef ? 0xFFFF : F->Length, "bytes");
      PutFieldBytes(*F, RecBuf, B, N);
      break;
    }
    case tcLobBinary: {
      int32_t N;
      const uint8_t* B = Blob(N);
      PutFieldBlob(*F, RecBuf, B, N);
      break;
    }
    case tcLobAnsi: {
      int32_t N;
      const char* T = Text(N);
      PutFieldBlob(*F, RecBuf, T, N);
      break;
    }
    case tcLobWide: {
      int32_t N;
      const char* T = Text(N);
      const WideString& W = WideText(T, N);
      if (W.size() >= size_t(INT32_MAX / 2))
        throw EMemDataError("Value is too large for a blob piece");
      PutFieldWideBlob(*F, RecBuf, W.data(), int32_t(W.size()));
      break;
    }
    case tcGuidStr: {
      std::string S;
      if (SC == SQLITE_BLOB) {
        int32_t N;
        const uint8_t* B = Blob(N);
        if (N < 16)
          throw EConvertError(Format("Invalid GUID value in the %s field", {NulEscaped(F->Name)}));
        S = GuidBytesToText(B);
      } else {
        int32_t N;
        const char* T = Text(N);
        S.assign(T, size_t(N));
      }
      CheckLength(E, *F, int64_t(S.size()), F->Length, "bytes");
      PutFieldText(*F, RecBuf, S.data(), int32_t(std::min<size_t>(S.size(), INT32_MAX)));
      break;
    }
    case tcVariantBox: {
      // The value as the engine holds it: 64-bit integer, double, UTF-8
      // text or bytes.
      TSharedObject* Obj = GetObjectFromBuf(SlotAt(RecBuf, F->DataOffset));
      if (!Obj || !Obj->Is<TVariantObject>()) throw EMemDataError("Invalid variant object");
      Variant& V = static_cast<TVariantObject*>(Obj)->Value;
      if (SC == SQLITE_INTEGER) {
        V = Variant(int64_t(E.Int64()));
      } else if (SC == SQLITE_FLOAT) {
        V = Variant(E.Double());
      } else if (SC == SQLITE_TEXT) {
        int32_t N;
        const char* T = Text(N);
        V = Variant(std::string(T, size_t(N)));
      } else {
        int32_t N;
        const uint8_t* B = Blob(N);
        V = VarArrayFromBytes(B, size_t(N));
      }
      SetFieldNull(*F, RecBuf, false);
      break;
    }
    case tcFloat16Vector:
    case tcFloat32Vector:
    case tcInt8Vector:
    case tcUInt8Vector:
    case tcBitVector: {
      TCRVector* V = VectorInSlot(SlotAt(RecBuf, F->DataOffset));
      if (!V) break;
      SetFieldNull(*F, RecBuf, false);
      if (SC == SQLITE_TEXT) {
        int32_t N;
        const char* T = Text(N);
        V->SetAsString(std::string(T, size_t(N)));
      } else if (SC == SQLITE_BLOB) {
        int32_t N;
        const uint8_t* B = Blob(N);
        if (N < 1) V->Clear();
        else V->SetBytes(B, N);
      }
      break;
    }
    default: RaiseUnknownDataType(*F);
  }
}

void TSQLiteRecordSet::ReadRowAsLiterals(void* RecBuf) {
  TSQLite3API& A = API();
  sqlite3_stmt* St = Stmt();
  const int32_t Columns = A.sqlite3_column_count(St);
  CreateComplexFields(RecBuf, true);
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (F->FieldDescKind != fdkData || F->HasParent) continue;
    const int32_t Col = F->ActualFieldNo;
    const TColumnValue E(A, St, Col >= Columns ? -1 : Col);
    std::string S;
    switch (E.SC) {
      case SQLITE_INTEGER: S = std::to_string(E.Int64()); break;
      case SQLITE_FLOAT: {
        S = FloatText(E.Double());
        const char Sep = FormatSettings().DecimalSeparator;
        for (char& C : S)
          if (C == Sep) C = '.';
        break;
      }
      case SQLITE_TEXT: {
        int32_t N;
        const char* T = ColumnText(E, N);
        S = QuotedLiteral(T, size_t(N));
        break;
      }
      case SQLITE_BLOB: {
        int32_t N;
        const uint8_t* B = ColumnBlob(E, N);
        S = BlobLiteral(B, size_t(N));
        break;
      }
      default: S = "NULL"; break;
    }
    const WideString W = Utf8ToUtf16(S);
    if (W.size() >= size_t(INT32_MAX / 2))
      throw EMemDataError("Value is too large for a blob piece");
    PutFieldWideBlob(*F, RecBuf, W.data(), int32_t(W.size()));
  }
}

// ---------------------------------------------------------------------------
// Provider value forms

int TSQLiteRecordSet::InternalCompareFieldValue(const void* Value1, int32_t Len1, uint16_t Type1,
                                                const void* Value2, int32_t Len2, uint16_t Type2,
                                                bool HasParent, bool Fixed,
                                                TCompareOptions Options) {
  if (Type1 == tcLiteAutoInc && Type2 == tcLiteAutoInc)
    return CompareInt(Get<int32_t>(Value1), Get<int32_t>(Value2));
  return TCRRecordSet::InternalCompareFieldValue(Value1, Len1, Type1, Value2, Len2, Type2,
                                                 HasParent, Fixed, Options);
}

bool TSQLiteRecordSet::IsFieldNull(const TFieldDesc& Field, const void* RecBuf) {
  if (Field.HasParent) return IsChildNull(Field, RecBuf);
  if (IsLiteVectorType(Field.DataType) && !TCRRecordSet::IsFieldNull(Field, RecBuf)) {
    // A vector without elements is null.
    TCRVector* V = VectorInSlot(SlotAt(RecBuf, Field.DataOffset));
    return !V || V->GetIsNull();
  }
  return TCRRecordSet::IsFieldNull(Field, RecBuf);
}

TDataClass TSQLiteRecordSet::StaticDataClass() noexcept {
  static const TDataTypeRules Rules{
      TSQLiteRecordSet::StaticClass(),
      [](uint16_t T) { return TData::TypeIsBlob(T); },
      [](uint16_t T) { return TData::TypeIsObject(T); },
      [](uint16_t T) { return TData::TypeHoldsSharedObject(T) || IsLiteVectorType(T); },
      [](uint16_t T) { return TData::TypeNeedsRefCounting(T) || IsLiteVectorType(T); },
      [](uint16_t T) { return TData::TypeHasLengthWord(T); },
  };
  return &Rules;
}

void TSQLiteRecordSet::CreateComplexField(void* RecBuf, const TFieldDesc& Field) {
  if (!IsLiteVectorType(Field.DataType)) {
    TCRRecordSet::CreateComplexField(RecBuf, Field);
    return;
  }
  Ref<TLiteVector> V = MakeRef<TLiteVector>(Field.DataType, int32_t(Field.Length));
  StoreObject(SlotAt(RecBuf, Field.DataOffset), V.Detach());
}

void TSQLiteRecordSet::FreeComplexField(void* RecBuf, const TFieldDesc& Field) {
  if (!IsLiteVectorType(Field.DataType)) {
    TCRRecordSet::FreeComplexField(RecBuf, Field);
    return;
  }
  void* Slot = SlotAt(RecBuf, Field.DataOffset);
  TCRVector* V = VectorInSlot(Slot);
  if (!V) return;
  const bool Last = V->RefCount() == 1;
  V->Release();
  if (Last) StoreObject(Slot, nullptr);
}

void TSQLiteRecordSet::CopyComplexField(const void* Source, void* Dest, const TFieldDesc& Field) {
  if (!IsLiteVectorType(Field.DataType)) {
    TCRRecordSet::CopyComplexField(Source, Dest, Field);
    return;
  }
  TCRVector* S = VectorInSlot(SlotAt(Source, Field.DataOffset));
  TCRVector* D = VectorInSlot(SlotAt(Dest, Field.DataOffset));
  if (S && D && S != D) D->Assign(S);
}

void TSQLiteRecordSet::ValueToVariant(const void* Value, uint16_t Len, uint16_t DataType,
                                      uint16_t SubDataType, bool HasParent, bool Fixed,
                                      Variant& Result, bool UseRollback) {
  if (DataType == tcLiteAutoInc) {
    Result = Variant(Get<int32_t>(Value));
    return;
  }
  if (DataType == tcSqlStampTz) {
    SQLTimeStampOffsetToVariant(Result, Get<TSQLTimeStampOffset>(Value));
    return;
  }
  if (IsLiteVectorType(DataType)) {
    TCRVector* V = VectorInSlot(const_cast<void*>(Value));
    if (!V || V->GetIsNull()) Result = Variant::Null();
    else Result = Variant(V->AsString());
    return;
  }
  TCRRecordSet::ValueToVariant(Value, Len, DataType, SubDataType, HasParent, Fixed, Result,
                               UseRollback);
}

void TSQLiteRecordSet::VariantToValue(const Variant& Value, void* Dest, void* LenWord,
                                      uint16_t DataType, uint16_t Length, int16_t Scale,
                                      bool HasParent, bool Exact) {
  if (DataType == tcLiteAutoInc) {
    Put<int32_t>(static_cast<uint8_t*>(Dest), Value.AsInteger());
    return;
  }
  if (DataType == tcSqlStampTz) {
    TSQLTimeStampOffset TS;
    VariantToSQLTimeStampOffset(TS, Value);
    std::memcpy(Dest, &TS, sizeof(TS));
    return;
  }
  if (IsLiteVectorType(DataType)) {
    TCRVector* V = VectorInSlot(Dest);
    if (!V) throw Exception("Cannot convert type");
    if (Value.IsNull() || Value.IsEmpty()) V->Clear();
    else V->SetAsString(Value.AsString());
    return;
  }
  TCRRecordSet::VariantToValue(Value, Dest, LenWord, DataType, Length, Scale, HasParent, Exact);
}

void TSQLiteRecordSet::StoredDateTimeToExternal(const void* Source, void* Dest, bool Flag,
                                                TDateFormat Format) const {
  if (Format != dfMSecs) {
    TCRRecordSet::StoredDateTimeToExternal(Source, Dest, Flag, Format);
    return;
  }
  try {
    TCRRecordSet::StoredDateTimeToExternal(Source, Dest, Flag, dfMSecs);
  } catch (const std::exception&) {
    TCRRecordSet::StoredDateTimeToExternal(Source, Dest, Flag, dfDateTime);
  }
}

}  // namespace ax
