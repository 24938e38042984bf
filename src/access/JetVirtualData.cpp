// Access tables as virtual tables.
#include "access/JetVirtualData.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "access/JetVirtualConnection.h"
#include "core/CRDataTypeCodes.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetDataType.h"
#include "jet/JetIndex.h"
#include "jet/JetIndex.Keys.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Rows.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"

namespace ax {

std::atomic<int64_t> TJetVirtualCursor::IndexSeeks{0};
std::atomic<int64_t> TJetVirtualCursor::RowsRead{0};
double TJetVirtualCursor::ScanShare = 0.15;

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
// Candidate key ranges
//
// An index only narrows the rows down to candidates; the engine checks every
// condition on each of them. So the key range of a condition must hold every
// row the engine would accept: the value is widened to the column's type
// (outwards, by one step of the type where it does not convert exactly), a
// text equality becomes the range of keys that share its primary weights
// (the keys fold case, accents, ignorable characters and trailing blanks,
// which never drops a row the engine's BINARY, NOCASE or RTRIM equality
// accepts), and a value an index cannot place (a text against a number, a
// blob, a custom collation) narrows nothing. A value past the range of the
// type empties or opens the range; it never raises.

namespace {

bool IsKeyOperationCode(TExpressionType Op) {
  return Op == ntEqual || Op == ntMore || Op == ntLess || Op == ntMoreEqual || Op == ntLessEqual;
}

bool IsIntegerType(uint8_t T) {
  return T == jdtByte || T == jdtInteger || T == jdtLong || T == jdtBigInt;
}

// Types whose key order is the engine's order of the values it is given.
bool IsOrderedNumber(uint8_t T) {
  return IsIntegerType(T) || T == jdtSingle || T == jdtDouble || T == jdtCurrency;
}

// The value range a condition allows of one column, as encoded key bytes of
// the column (after the start byte): LoKey the smallest value, HiKey the
// largest, each inclusive and, for a text, a key prefix.
struct TKeySpan {
  enum TKind { skNone, skEmpty, skRange } Kind = skNone;
  bool HasLo = false;
  bool HasHi = false;
  // The span is one exact value, so the keys of the next index column
  // follow it in order.
  bool Point = false;
  // The point is NULL, whose key is the null byte alone.
  bool NullKey = false;
  TBytes LoKey;
  TBytes HiKey;
};

bool IsNullTest(TExpressionType Op) { return Op == ntIsNull || Op == ntIsNotNull; }

// A NULL key stands for exactly the rows that read as NULL; a Single or
// Double NaN reads as NULL too but keeps a key among the numbers, so IS NULL
// on such a column cannot be found by key. Yes/No and multi-value columns
// never read as NULL through their keys.
bool NullKeysAreNulls(const TJetColumn& C) {
  return TJetKeyBuilder::CanEncode(C.TypeCode) && C.TypeCode != jdtSingle &&
         C.TypeCode != jdtDouble && C.TypeCode != jdtBoolean && C.TypeCode != jdtComplex;
}

bool ServedByIndex(const TJetColumn& C, const TVirtualConstraintItem& It) {
  if (It.Operation == ntIsNull) return NullKeysAreNulls(C);
  // Every row that is not NULL has a key after the null keys (a NaN among
  // them: the engine drops it).
  if (It.Operation == ntIsNotNull) return TJetKeyBuilder::CanEncode(C.TypeCode) &&
                                           C.TypeCode != jdtBoolean && C.TypeCode != jdtComplex;
  if (!IsKeyOperationCode(It.Operation)) return false;
  if (IsOrderedNumber(C.TypeCode)) return true;
  if (C.TypeCode == jdtText)
    return It.Operation == ntEqual && It.Collation != vcCustom && TJetKeyBuilder::HasCollation(C);
  return C.TypeCode == jdtGuid && It.Operation == ntEqual;
}

// The longest text-key prefix used for an equality; stored keys of long
// texts are cut, and a shorter prefix still finds them.
constexpr size_t kTextPrefixBytes = 64;

// Integer-valued types (integers, and Currency counted in ten-thousandths):
// the inclusive range [Lo, Hi] in units of the type, clamped to Min..Max.
// Exact: the constant is the integer Lo (= Hi), so ">" and "<" step past it.
TKeySpan IntegerSpan(const TJetColumn& C, uint8_t Flags, TExpressionType Op, long double Lo,
                     long double Hi, bool Exact, long double Min, long double Max, bool Money) {
  TKeySpan S;
  S.Kind = TKeySpan::skRange;
  const bool WantLo = Op == ntEqual || Op == ntMore || Op == ntMoreEqual;
  const bool WantHi = Op == ntEqual || Op == ntLess || Op == ntLessEqual;
  if (Exact && Op == ntMore) Lo += 1;
  if (Exact && Op == ntLess) Hi -= 1;
  if ((WantLo && Lo > Max) || (WantHi && Hi < Min) || (WantLo && WantHi && Lo > Hi)) {
    S.Kind = TKeySpan::skEmpty;
    return S;
  }
  auto Encode = [&](long double V, TBytes& Out) {
    const int64_t N = int64_t(V);
    const TJetValue Value(C.TypeCode, Money ? Variant(Currency::FromRaw(N)) : Variant(N));
    TJetKeyBuilder::EncodeValue(C, Flags, Value, Out);
  };
  if (WantLo && Lo > Min) {
    S.HasLo = true;
    Encode(Lo, S.LoKey);
  }
  if (WantHi && Hi < Max) {
    S.HasHi = true;
    // An equality has one key for both ends.
    if (S.HasLo && Hi == Lo) S.HiKey = S.LoKey;
    else Encode(Hi, S.HiKey);
  }
  S.Point = Exact && !Money && Op == ntEqual;
  if (S.Point && !S.HasLo) Encode(Lo, S.LoKey);
  return S;
}

// The number a text stands for where the engine compares it with a number
// column: the column's numeric affinity turns a text that reads as a
// decimal number (blanks around it allowed) into that number. Only plain
// decimal forms are taken (not hexadecimal, "inf" or "nan", which the
// engine keeps as text); IsInt when it is an integer literal that fits 64 bits.
bool DecimalText(const TVirtualValue& V, bool& IsInt, int64_t& I, double& D) {
  std::string T;
  if (V.ValueType == vrWideString) {
    for (char16_t Ch : V.WideStrValue) {
      if (Ch > 127) return false;
      T.push_back(char(Ch));
    }
  } else if (V.ValueType == vrAnsiString) {
    T = V.AnsiStrValue;
  } else {
    return false;
  }
  auto Blank = [](char Ch) { return Ch == ' ' || (Ch >= '\t' && Ch <= '\r'); };
  size_t P = 0, E = T.size();
  while (P < E && Blank(T[P])) ++P;
  while (E > P && Blank(T[E - 1])) --E;
  const std::string S = T.substr(P, E - P);
  size_t K = 0;
  if (K < S.size() && (S[K] == '+' || S[K] == '-')) ++K;
  size_t Digits = 0;
  while (K < S.size() && S[K] >= '0' && S[K] <= '9') ++K, ++Digits;
  bool Plain = true;
  if (K < S.size() && S[K] == '.') {
    Plain = false;
    ++K;
    while (K < S.size() && S[K] >= '0' && S[K] <= '9') ++K, ++Digits;
  }
  if (Digits == 0) return false;
  if (K < S.size() && (S[K] == 'e' || S[K] == 'E')) {
    Plain = false;
    ++K;
    if (K < S.size() && (S[K] == '+' || S[K] == '-')) ++K;
    size_t ExpDigits = 0;
    while (K < S.size() && S[K] >= '0' && S[K] <= '9') ++K, ++ExpDigits;
    if (ExpDigits == 0) return false;
  }
  if (K != S.size()) return false;
  errno = 0;
  IsInt = false;
  if (Plain) {
    const long long N = std::strtoll(S.c_str(), nullptr, 10);
    if (errno == 0) {
      IsInt = true;
      I = N;
      D = double(N);
      return true;
    }
  }
  D = std::strtod(S.c_str(), nullptr);
  return !std::isnan(D);
}

TKeySpan NumberSpan(const TJetColumn& C, uint8_t Flags, const TVirtualConstraintItem& It) {
  const TVirtualValue& V = It.Value;
  bool IsInt = V.ValueType == vrInteger;
  int64_t IntValue = V.IntValue;
  double D = IsInt ? double(V.IntValue) : V.FloatValue;
  // A number read from a text here may differ by a step from the engine's
  // own reading of it: such a bound is one step wider.
  bool FromText = false;
  if (V.ValueType != vrInteger && V.ValueType != vrFloat) {
    if (!DecimalText(V, IsInt, IntValue, D)) return {};
    FromText = !IsInt;
  }
  if (std::isnan(D)) return {};
  const double DLo = FromText ? std::nextafter(D, -HUGE_VAL) : D;
  const double DHi = FromText ? std::nextafter(D, HUGE_VAL) : D;
  const TExpressionType Op = It.Operation;
  if (IsIntegerType(C.TypeCode)) {
    long double Min = 0, Max = 0;
    switch (C.TypeCode) {
      case jdtByte: Min = 0; Max = 255; break;
      case jdtInteger: Min = -32768; Max = 32767; break;
      case jdtLong: Min = -2147483648.0L; Max = 2147483647.0L; break;
      default: Min = -9223372036854775808.0L; Max = 9223372036854775807.0L; break;
    }
    // A fraction lies between two integers: the range holds the integers
    // on its side (and an equality none).
    const long double Lo = IsInt ? (long double)IntValue : std::ceil((long double)DLo);
    const long double Hi = IsInt ? (long double)IntValue : std::floor((long double)DHi);
    return IntegerSpan(C, Flags, Op, Lo, Hi, Lo == Hi && !FromText, Min, Max, false);
  }
  if (C.TypeCode == jdtCurrency) {
    // The engine sees a Currency value as a double, which near the ends of
    // the type stands for many neighbouring amounts: the slack on each side
    // is two steps of a double of that size, and one unit more.
    const long double X = (IsInt ? (long double)IntValue : (long double)D) * 10000.0L;
    const long double Step = (long double)(std::nextafter(std::fabs(D), HUGE_VAL) - std::fabs(D));
    const long double Slack = std::ceil(2 * Step * 10000.0L) + 1;
    return IntegerSpan(C, Flags, Op, std::floor(X) - Slack, std::ceil(X) + Slack, false,
                       -9223372036854775808.0L, 9223372036854775807.0L, true);
  }
  // Single and Double: the value rounded to the type, one step wider on
  // each side (the engine compares the stored value as a double with the
  // exact constant; a Single of 1.1 is more than the double 1.1).
  double Lo = 0, Hi = 0;
  if (C.TypeCode == jdtSingle) {
    auto ToSingle = [](double X) {
      return std::fabs(X) > double(FLT_MAX) ? (X > 0 ? HUGE_VALF : -HUGE_VALF) : float(X);
    };
    Lo = std::nextafter(ToSingle(DLo), -HUGE_VALF);
    Hi = std::nextafter(ToSingle(DHi), HUGE_VALF);
  } else {
    Lo = std::nextafter(DLo, -HUGE_VAL);
    Hi = std::nextafter(DHi, HUGE_VAL);
  }
  TKeySpan S;
  S.Kind = TKeySpan::skRange;
  const bool WantLo = Op == ntEqual || Op == ntMore || Op == ntMoreEqual;
  const bool WantHi = Op == ntEqual || Op == ntLess || Op == ntLessEqual;
  if (WantLo) {
    S.HasLo = true;
    TJetKeyBuilder::EncodeValue(C, Flags, TJetValue(C.TypeCode, Variant(Lo)), S.LoKey);
  }
  if (WantHi) {
    S.HasHi = true;
    TJetKeyBuilder::EncodeValue(C, Flags, TJetValue(C.TypeCode, Variant(Hi)), S.HiKey);
  }
  return S;
}

TKeySpan SpanOf(const TJetColumn& C, uint8_t Flags, const TVirtualConstraintItem& It) {
  if (!ServedByIndex(C, It)) return {};
  if (IsNullTest(It.Operation)) {
    // IS NULL: the null key, a point; IS NOT NULL: every other key.
    TKeySpan S;
    S.Kind = TKeySpan::skRange;
    S.Point = S.NullKey = It.Operation == ntIsNull;
    return S;
  }
  if (IsOrderedNumber(C.TypeCode)) return NumberSpan(C, Flags, It);
  const TVirtualValue& V = It.Value;
  TKeySpan S;
  if (C.TypeCode == jdtText) {
    if (V.ValueType != vrWideString && V.ValueType != vrAnsiString) return {};
    const WideString Text = TJetColumn::ValueToWideString(TJetValue(jdtText, V.Value));
    TJetKeyBuilder::EncodeTextPrefix(Text, C.SortOrderType, (Flags & 1) != 0, kTextPrefixBytes,
                                     S.LoKey);
  } else {
    // A GUID: its text in any letter case, with or without braces, or its
    // 16 bytes; anything else narrows nothing.
    if (V.ValueType != vrWideString && V.ValueType != vrAnsiString && V.ValueType != vrBlob)
      return {};
    try {
      TJetKeyBuilder::EncodeValue(C, Flags, TJetValue(jdtGuid, V.Value), S.LoKey);
    } catch (const Exception&) {
      return {};
    }
    S.Point = true;
  }
  S.Kind = TKeySpan::skRange;
  S.HasLo = S.HasHi = true;
  S.HiKey = S.LoKey;
  return S;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetVirtualData

TJetVirtualData::TJetVirtualData(TJetVirtualConnection* AConnection, TJetDatabase* ADatabase,
                                 TJetTable* ATable)
    : TableName(ATable->Name), Connection(AConnection), Database(ADatabase), Table(ATable) {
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
    // A GUID's hexadecimal digits mean the same in either case: a GUID
    // given in lower case finds the stored one (held in upper case).
    case tcGuidStr:
      Text += " COLLATE NOCASE";
      break;
    default: break;
  }
}

void TJetVirtualData::CheckWritable() {
  if (Connection && Connection->ReadOnly) throw EJetError(SDatabaseIsReadOnly);
  if (Table->GetTableType() != 'N') throw EJetError(SCannotModifySystemTable);
}

std::unique_ptr<TJetColumnSet> TJetVirtualData::ValuesToSet(const TVirtualValues& Values, bool Insert) {
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t Count = Table->GetColumns()->GetCount();
  std::unique_ptr<TJetColumnSet> Set = TJetColumnSet::CreateSized(Count);
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  const TInsertColumns* Columns = Insert ? &RunningInsertColumns() : nullptr;
  for (int32_t I = 0; I < N; ++I) {
    TJetColumn* C = Display->GetItem(I);
    const TVirtualValue& V = Values[size_t(I)];
    if (C->Index < 0 || C->Index >= Count) throw EJetError("Invalid column index");
    Set->SetName(C->Index, C->Name);
    if (V.Unchanged) {
      Set->SetValue(C->Index, std::make_unique<TJetValue>(jdtNull, Variant("<KEEP_VALUE>")));
      continue;
    }
    if (Insert && V.ValueType == vrNull && IsLeftOut(*Columns, C->Name)) {
      Set->SetValue(C->Index, TJetValue::LeftOut());
      continue;
    }
    Set->SetValue(C->Index, std::make_unique<TJetValue>(TJetDataType::FromVirtualType(V.ValueType),
                                                        V.ValueType == vrNull ? Variant::Null() : V.Value,
                                                        uint8_t(1)));
  }
  return Set;
}

namespace {

// The words of an SQL text: identifiers (bare, or quoted with "", [] or ``,
// unquoted) and single punctuation characters; blanks, comments and string
// literals are passed over (a literal is returned as "'").
class TSqlWords {
 public:
  TSqlWords(const char* AText, size_t ALength) : P(AText), End(AText + ALength) {}

  bool Next(std::string& Word) {
    Word.clear();
    for (;;) {
      while (P < End && static_cast<unsigned char>(*P) <= 32) ++P;
      if (End - P >= 2 && P[0] == '-' && P[1] == '-') {
        while (P < End && *P != '\n') ++P;
      } else if (End - P >= 2 && P[0] == '/' && P[1] == '*') {
        P += 2;
        while (End - P >= 2 && !(P[0] == '*' && P[1] == '/')) ++P;
        P = End - P >= 2 ? P + 2 : End;
      } else {
        break;
      }
    }
    if (P >= End) return false;
    const char C = *P;
    if (C == '"' || C == '[' || C == '`' || C == '\'') {
      const char Close = C == '[' ? ']' : C;
      ++P;
      while (P < End) {
        if (*P == Close) {
          // A doubled quote stands for itself.
          if (Close != ']' && P + 1 < End && P[1] == Close) {
            Word += Close;
            P += 2;
            continue;
          }
          ++P;
          break;
        }
        Word += *P++;
      }
      if (C == '\'') Word = "'";
      return true;
    }
    const auto IsWord = [](char X) {
      return std::isalnum(static_cast<unsigned char>(X)) || X == '_' || X == '$' ||
             static_cast<unsigned char>(X) >= 0x80;
    };
    if (!IsWord(C)) {
      Word = C;
      ++P;
      return true;
    }
    while (P < End && IsWord(*P)) Word += *P++;
    return true;
  }

 private:
  const char* P;
  const char* End;
};

// The columns an INSERT (or REPLACE) statement names for its table; Table
// receives the table's name. False for any other statement, and for a form
// not read here (a WITH clause before the INSERT).
bool ReadInsertColumns(const std::string& SQL, std::string& Table,
                       TJetVirtualData::TInsertColumns& R) {
  TSqlWords W(SQL.data(), SQL.size());
  std::string T;
  if (!W.Next(T)) return false;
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
  if (!SameText(T, "INTO") || !W.Next(Table)) return false;
  if (!W.Next(T)) return false;
  if (T == ".") {
    if (!W.Next(Table) || !W.Next(T)) return false;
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
    while (W.Next(T) && T != ")")
      if (T != ",") R.Names.push_back(T);
  }
  return true;
}

}  // namespace

namespace {

// Calls Visit with the text of each statement of the connection that is
// running now, until it answers true; false when none did.
template <class TVisit>
bool VisitRunningStatements(TJetVirtualConnection* Connection, TVisit&& Visit) {
  if (!Connection || !Connection->GetAPI()) return false;
  TSQLite3API& A = *Connection->GetAPI();
  if (!A.Handle) return false;
  for (sqlite3_stmt* S = A.sqlite3_next_stmt(A.Handle, nullptr); S; S = A.sqlite3_next_stmt(A.Handle, S)) {
    if (!A.sqlite3_stmt_busy(S)) continue;
    const char* Text = A.sqlite3_sql(S);
    if (Text && Visit(Text)) return true;
  }
  return false;
}

}  // namespace

const TJetVirtualData::TInsertColumns& TJetVirtualData::RunningInsertColumns() {
  static const TInsertColumns Unknown;
  // The INSERT into this table that the engine is running now: the one
  // statement of the connection that is running and inserts here.
  const bool Found = VisitRunningStatements(Connection, [&](const char* Text) {
    if (LastInsert.Known && LastInsertSQL == Text) return true;
    std::string Target;
    TInsertColumns R;
    if (!ReadInsertColumns(Text, Target, R) || !SameText(Target, TableName)) return false;
    LastInsertSQL = Text;
    LastInsert = std::move(R);
    return true;
  });
  return Found ? LastInsert : Unknown;
}

namespace {

bool IsDateColumn(const TJetColumn& C) {
  return C.TypeCode == jdtDateTime || C.TypeCode == jdtDateTimeExt;
}

// The assignments of an UPDATE (or UPDATE OR ...) of the table Table: for
// each, the columns it sets and the words of its expression. False for any
// other statement.
bool ReadUpdateAssignments(
    const std::string& SQL, std::string& Table,
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& Sets) {
  TSqlWords W(SQL.data(), SQL.size());
  std::string T;
  if (!W.Next(T) || !SameText(T, "UPDATE") || !W.Next(T)) return false;
  if (SameText(T, "OR")) {
    if (!W.Next(T) || !W.Next(T)) return false;
  }
  Table = T;
  // schema.table; an alias or INDEXED BY may follow the name.
  while (W.Next(T) && !SameText(T, "SET"))
    if (T == "." && !W.Next(Table)) return false;
  Sets.clear();
  bool Target = true;
  int32_t Depth = 0;
  while (W.Next(T)) {
    if (Depth == 0 && (SameText(T, "WHERE") || SameText(T, "FROM") ||
                       SameText(T, "RETURNING") || SameText(T, "ORDER") || SameText(T, "LIMIT")))
      break;
    if (Target) {
      if (Sets.empty() || !Sets.back().second.empty()) Sets.emplace_back();
      if (T == "=") Target = false;
      else if (T != "(" && T != ")" && T != ",") Sets.back().first.push_back(UpperCase(T));
      continue;
    }
    if (T == "(") ++Depth;
    if (T == ")") --Depth;
    if (Depth == 0 && T == ",") {
      Target = true;
      continue;
    }
    Sets.back().second.push_back(UpperCase(T));
  }
  return true;
}

}  // namespace

const TJetVirtualData::TDateArithmetic& TJetVirtualData::RunningUpdateDateArithmetic() {
  static const TDateArithmetic Unknown;
  TJetColumns* Display = Table->GetDisplayColumns();
  const bool Found = VisitRunningStatements(Connection, [&](const char* Text) {
    if (LastUpdate.Known && LastUpdateSQL == Text) return true;
    std::string Target;
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> Sets;
    if (!ReadUpdateAssignments(Text, Target, Sets) || !SameText(Target, TableName)) return false;
    TDateArithmetic R;
    R.Known = true;
    auto IsDateName = [&](const std::string& Name) {
      for (int32_t I = 0; I < Display->GetCount(); ++I)
        if (IsDateColumn(*Display->GetItem(I)) && SameText(Display->GetItem(I)->Name, Name))
          return true;
      return false;
    };
    for (const auto& [Columns, Words] : Sets) {
      if (!std::any_of(Words.begin(), Words.end(), IsDateName)) continue;
      for (const std::string& C : Columns)
        if (IsDateName(C)) R.Columns.push_back(C);
    }
    LastUpdateSQL = Text;
    LastUpdate = std::move(R);
    return true;
  });
  return Found ? LastUpdate : Unknown;
}

void TJetVirtualData::CheckDateArithmetic(const TVirtualValues& Values) {
  TJetColumns* Display = Table->GetDisplayColumns();
  const int32_t N = std::min<int32_t>(int32_t(Values.size()), Display->GetCount());
  for (int32_t I = 0; I < N; ++I) {
    const TVirtualValue& V = Values[size_t(I)];
    TJetColumn* C = Display->GetItem(I);
    if (V.Unchanged || (V.ValueType != vrInteger && V.ValueType != vrFloat) || !IsDateColumn(*C))
      continue;
    const TDateArithmetic& Update = RunningUpdateDateArithmetic();
    const std::string Name = UpperCase(C->Name);
    if (std::find(Update.Columns.begin(), Update.Columns.end(), Name) == Update.Columns.end())
      continue;
    throw EJetValueError(
        "Column \"%s\": %s is a number made from the text of a date (whose number is its "
        "year), not a date; add days with DateAdd('d', n, %s) or datetime(%s, '+n days')",
        {C->Name, V.Value.AsString(), C->Name, C->Name});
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

void TJetVirtualData::BeforeWrite() {
  CheckWritable();
  if (Connection) Connection->BeforeWrite(FileDatabase());
}

void TJetVirtualData::UpdateRecord(const TVirtualValues& Values) {
  BeforeWrite();
  CheckDateArithmetic(Values);
  std::unique_ptr<TJetColumnSet> Set = ValuesToSet(Values, false);
  Table->UpdateRow(VirtualToJetRowId(CurrentRowId), *Set);
}

void TJetVirtualData::InsertRecord(const TVirtualValues& Values) {
  BeforeWrite();
  std::unique_ptr<TJetColumnSet> Set = ValuesToSet(Values, true);
  CurrentRowId = JetRowIdToVirtual(Table->AddRow(*Set));
  if (Connection) Connection->NoteInsertedRow(*Table, *Set);
}

void TJetVirtualData::DeleteRecord() {
  BeforeWrite();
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

void TJetVirtualData::Commit() {
  DropSpareCursor();
  if (Connection)
    Connection->CommitFile(FileDatabase());
  else if (InTransaction())
    FileDatabase().CommitUpdate();
}

void TJetVirtualData::Rollback() {
  DropSpareCursor();
  if (InTransaction()) FileDatabase().RollbackUpdate();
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
  auto& Items = Constraint.Items;
  if (Items.empty()) return -1;
  TJetColumns* Cols = Table->GetDisplayColumns();
  auto ColumnName = [&](const TVirtualConstraintItem& It) -> const std::string& {
    return Cols->GetItem(It.FieldIndex)->Name;
  };
  // Only conditions an index can find candidates for take part; the
  // engine checks every condition on the rows the index yields.
  auto TakesPart = [&](const TVirtualConstraintItem& It) {
    return It.FieldIndex != VirtualUnusedField && It.FieldIndex >= 0 &&
           It.FieldIndex < Cols->GetCount() && ServedByIndex(*Cols->GetItem(It.FieldIndex), It);
  };
  // The index whose columns are exactly the distinct columns of items
  // First..Last. A column named twice (a range) counts once: the key range
  // takes every condition on the index's columns.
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

TJetIndex* TJetVirtualData::IndexOfConditions(const TVirtualConstraint& Constraint) {
  ConditionFields_.clear();
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.InIndex) ConditionFields_.push_back(It.FieldIndex);
  // A linked table's indexes belong to another file, whose rollbacks this
  // generation does not count.
  const bool Keep = Database->PageChannel && !Table->Is<TJetLinkedTable>();
  const int32_t Generation = Keep ? Database->PageChannel->Generation : -1;
  if (Keep && ChosenGeneration_ == Generation && ChosenFields_ == ConditionFields_)
    return ChosenIndex_;
  TJetColumns* Cols = Table->GetDisplayColumns();
  std::vector<std::string> Names;
  for (int32_t F : ConditionFields_) Names.push_back(Cols->GetItem(F)->Name);
  TJetIndex* Index = Table->FindIndexByColumns(Names, jfEXACT_MATCH);
  ChosenFields_ = ConditionFields_;
  ChosenIndex_ = Index;
  ChosenGeneration_ = Generation;
  return Index;
}

// ---------------------------------------------------------------------------
// Candidate key ranges of the conditions (see above)

TJetVirtualData::TKeyRange TJetVirtualData::CandidateRange(TJetIndex& Index,
                                                          const TVirtualConstraint& Constraint,
                                                          TBytes& Lower, TBytes& Upper,
                                                          bool* OneKey) {
  TJetColumns* Cols = Table->GetDisplayColumns();
  TBytes Prefix;
  Lower.clear();
  Upper.clear();
  if (OneKey) *OneKey = false;
  int32_t CoveredColumns = 0;
  for (int32_t I = 0; I < Index.GetColumnCount(); ++I) {
    const TJetColumn* C = Index.GetColumn(I);
    if (!C) break;
    const uint8_t Flags = Index.IndexData->Columns[size_t(I)].Flags;
    const bool Asc = (Flags & 1) != 0;
    std::vector<TKeySpan> Spans;
    for (const TVirtualConstraintItem& It : Constraint.Items) {
      if (It.FieldIndex < 0 || It.FieldIndex >= Cols->GetCount()) continue;
      const TJetColumn* Of = Cols->GetItem(It.FieldIndex);
      if (!SameText(Of->Name, C->Name)) continue;
      TKeySpan S = SpanOf(*C, Flags, It);
      // An index that leaves out rows whose key columns are all null has
      // no key for them.
      if (S.NullKey && Index.IndexData->IgnoresNulls()) continue;
      if (S.Kind == TKeySpan::skEmpty) return krEmpty;
      if (S.Kind == TKeySpan::skRange) Spans.push_back(std::move(S));
    }
    // One exact value: the next column's keys follow in order.
    const TKeySpan* Point = nullptr;
    for (const TKeySpan& S : Spans)
      if (S.Point) Point = &S;
    const uint8_t Start = Asc ? 0x7F : 0x80;
    if (Point) {
      Prefix.push_back(Point->NullKey ? (Asc ? 0x00 : 0xFF) : Start);
      Prefix.insert(Prefix.end(), Point->LoKey.begin(), Point->LoKey.end());
      ++CoveredColumns;
      continue;
    }
    if (Spans.empty()) break;
    // Every non-null value of the column, narrowed by each span; a
    // descending column stores larger values under smaller keys.
    TBytes Base = Prefix;
    Base.push_back(Start);
    Lower = Base;
    Upper = KeySuccessor(Base);
    for (const TKeySpan& S : Spans) {
      const bool HasLowKey = Asc ? S.HasLo : S.HasHi;
      const bool HasHighKey = Asc ? S.HasHi : S.HasLo;
      if (HasLowKey) {
        TBytes K = Base;
        const TBytes& Part = Asc ? S.LoKey : S.HiKey;
        K.insert(K.end(), Part.begin(), Part.end());
        if (CompareKeyBytes(K, Lower) > 0) Lower = std::move(K);
      }
      if (HasHighKey) {
        TBytes K = Base;
        const TBytes& Part = Asc ? S.HiKey : S.LoKey;
        K.insert(K.end(), Part.begin(), Part.end());
        K = KeySuccessor(std::move(K));
        if (!K.empty() && (Upper.empty() || CompareKeyBytes(K, Upper) < 0)) Upper = std::move(K);
      }
    }
    if (!Upper.empty() && CompareKeyBytes(Lower, Upper) >= 0) return krEmpty;
    return krRange;
  }
  if (Prefix.empty()) return krWhole;
  // Every column of a unique index is one value: one key at most.
  if (OneKey) *OneKey = Index.IndexData->IsUnique() && CoveredColumns == Index.GetColumnCount();
  Lower.assign(Prefix.begin(), Prefix.end());
  Upper = KeySuccessor(std::move(Prefix));
  return krRange;
}

double TJetVirtualData::KeyShare(TJetIndex& Index, const TBytes& Lower, const TBytes& Upper,
                                 double Below) {
  TJetIndexData* D = Index.IndexData;
  if (!D) return -1;
  // Where a key falls in the index, as a share of its entries before it:
  // each page on the way down to the leaf the key belongs in splits the
  // share of its parent entry evenly among its own entries. Pages of one
  // level hold about as many entries each, so this follows the key's rank.
  auto EntryOf = [](const TBytes& Key) {
    TJetEntry E;
    E.IsLeaf = true;
    E.Key.assign(Key.begin(), Key.end());
    E.RowId = FirstRowId;
    E.EntryType = EntryTypeFor(E.Key, FirstRowId);
    E.ChildPage = 0;
    return E;
  };
  // The position of E in Page: on a leaf, the entries before it; on an
  // intermediate page, the entry whose child holds it. No key: the start
  // (Low) or the end of the page.
  auto PositionIn = [](TJetDataPage& Page, const TJetEntry* E, bool Low) {
    const int32_t Count = Page.EntryCount();
    if (!E) return Low ? 0 : (Page.IsLeaf ? Count : Count - 1);
    int32_t P = Page.IsLeaf ? Page.FindEntry(*E) : Page.FindEntryWithTail(*E);
    if (P < 0) P = -1 - P;
    return std::min(P, Page.IsLeaf ? Count : Count - 1);
  };
  auto ChildOf = [](TJetDataPage& Page, int32_t P) {
    const int32_t Child = Page.ChildPageAt(P);
    return Page.GetChildPage(Child, Child == Page.TailPage);
  };
  // The rank of E below Page, whose entries stand for a share Width.
  auto Rank = [&](TJetDataPage* Page, const TJetEntry* E, bool Low, double Width) {
    double Before = 0;
    for (int32_t Depth = 0; Page && Depth <= MaxIndexTreeDepth; ++Depth) {
      const int32_t Count = Page->EntryCount();
      if (Count <= 0) break;
      const int32_t P = PositionIn(*Page, E, Low);
      Before += Width * double(P) / Count;
      if (Page->IsLeaf) break;
      Width /= Count;
      Page = ChildOf(*Page, P);
    }
    return Before;
  };
  try {
    D->EnsureRootLoaded();
    if (!D->PageCache || !D->PageCache->Root) return -1;
    const TJetEntry LowEntry = EntryOf(Lower), HighEntry = EntryOf(Upper);
    const TJetEntry* Low = Lower.empty() ? nullptr : &LowEntry;
    const TJetEntry* High = Upper.empty() ? nullptr : &HighEntry;
    // Both bounds lie below the same entries down to the page where they
    // part (a lookup of one key, down to its leaf): the share of the
    // entry they share bounds the range's.
    TJetDataPage* Page = D->PageCache->Root;
    double Width = 1;
    for (int32_t Depth = 0; Page && Depth <= MaxIndexTreeDepth; ++Depth) {
      const int32_t Count = Page->EntryCount();
      if (Count <= 0) return 0;
      const int32_t From = PositionIn(*Page, Low, true), To = PositionIn(*Page, High, false);
      if (Page->IsLeaf) return Width * double(std::max(0, To - From)) / Count;
      if (From != To)
        return std::clamp(Rank(Page, High, false, Width) - Rank(Page, Low, true, Width), 0.0, 1.0);
      Width /= Count;
      if (Width < Below) return Width;
      Page = ChildOf(*Page, From);
    }
    return Width;
  } catch (const Exception&) {
    // An index that cannot be read here is walked as before (and reports
    // its fault there).
    return -1;
  }
}

TJetIndex* TJetVirtualData::OrderIndexFor(int32_t Column, const TVirtualConstraint& Constraint) {
  TJetColumns* Cols = Table->GetDisplayColumns();
  if (Column < 0 || Column >= Cols->GetCount()) return nullptr;
  const TJetColumn* C = Cols->GetItem(Column);
  if (!IsOrderedNumber(C->TypeCode)) return nullptr;
  // An index that leaves out rows whose key columns are all null serves
  // only when a condition on the column rejects nulls anyway.
  bool NullsRejected = false;
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.FieldIndex == Column && (IsKeyOperationCode(It.Operation) || It.Operation == ntIsNotNull))
      NullsRejected = true;
  TJetIndex* Best = nullptr;
  for (const auto& Index : Table->GetIndexes()) {
    if (!Index || !Index->IndexData || Index->GetColumnCount() < 1) continue;
    const TJetColumn* First = Index->GetColumn(0);
    if (!First || !SameText(First->Name, C->Name)) continue;
    if (Index->IndexData->IgnoresNulls() && !NullsRejected) continue;
    if (!Best || Index->GetColumnCount() < Best->GetColumnCount()) Best = Index.get();
  }
  return Best;
}

bool TJetVirtualData::CanWalkInOrder(const TVirtualConstraint& Constraint, int32_t Column) {
  if (!OrderIndexFor(Column, Constraint)) return false;
  if (Constraint.LocalIndex < 0) return true;
  // With an index chosen for the conditions, only one that leads with the
  // column gives the order as well.
  TJetColumns* Cols = Table->GetDisplayColumns();
  std::vector<std::string> Names;
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.InIndex) Names.push_back(Cols->GetItem(It.FieldIndex)->Name);
  if (Names.empty()) return true;
  TJetIndex* Index = Table->FindIndexByColumns(Names, jfEXACT_MATCH);
  return Index && Index->GetColumnCount() > 0 &&
         SameText(Index->GetColumn(0)->Name, Cols->GetItem(Column)->Name);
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
// the NaN rows met first are held back and given after the rest.

class TNanOrderedWalk {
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
  bool First() {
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

  bool Next() {
    if (Phase == wpMoved || Phase == wpHeldLast) ++HeldPos;
    else MainHas = Main.FindNextInRange();
    return Settle();
  }

  TJetRowId Current() const { return Cur; }

 private:
  enum TPhase { wpLead, wpMoved, wpNumbers, wpTail, wpHeldLast };

  // Whether the entry's first key column is null or a NaN.
  bool NullLike(TJetIndexCursor& C) const {
    const TBytes& K = C.Position.Entry.Key;
    if (K.empty() || K[0] == 0x00 || K[0] == 0xFF) return true;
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
    if (ValueBytes == 4) {
      const uint32_t F = uint32_t(Bits);
      return (F & 0x7F800000u) == 0x7F800000u && (F & 0x007FFFFFu) != 0;
    }
    return (Bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull &&
           (Bits & 0x000FFFFFFFFFFFFFull) != 0;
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
          if (MainHas && !NullLike(Main)) return Give(Main.GetCurrentRowId());
          // Going from the nulls' end, the far end's NaN rows were given.
          if (NullsFirst) return false;
          Phase = wpTail;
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
  TJetRowId Cur;
};

// ---------------------------------------------------------------------------
// TJetVirtualTable

TSQLiteVirtualTableCursorClass TJetVirtualTable::GetCursorClass() {
  return ClassRefOf<TJetVirtualCursor, TSQLiteVirtualTableCursor, TSQLiteVirtualTable*>();
}

int32_t TJetVirtualTable::GetErrorCode(const std::exception& E) {
  if (dynamic_cast<const EJetConstraintError*>(&E)) return SQLITE_CONSTRAINT;
  // A value the column has no stored form for: the engine's data type
  // mismatch, which the Python module reports as DataError.
  if (dynamic_cast<const EJetValueError*>(&E)) return SQLITE_MISMATCH;
  return TSQLiteVirtualTable::GetErrorCode(E);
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
  RowData = nullptr;
  RowTable = nullptr;
}

void TJetVirtualCursor::SwapBuffers() {
  TJetVirtualData::TCursorBuffers& S = JetData().SpareBuffers;
  Values.swap(S.Values);
  Decoded.swap(S.Decoded);
  Batch.swap(S.Batch);
  TextBuffer_.swap(S.Text);
}

void TJetVirtualCursor::TakeCurrentRow() { TakeRow(JetCursor->GetCurrentRowId()); }

void TJetVirtualCursor::TakeRow(const TJetRowId& Id) {
  ForgetCurrentRow();
  TJetTable& Reader = JetData().Table->RowReader();
  RowId = Id;
  ++RowsTaken_;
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
    if (!RowTable->ReadColumnValueInto(*RowData, *Col, *JetCursor->RowState, V)) {
      V.DataType = 0;
      V.Value = Variant::Null();
    }
    Decoded[size_t(Column)] = 1;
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
  void PutSingle(float V) override { A.sqlite3_result_double(Context, double(V)); }
  void PutDouble(double V) override { A.sqlite3_result_double(Context, V); }
  void PutCurrency(Currency V) override {
    A.sqlite3_result_double(Context, double(CurrToExtended(V)));
  }
  void PutDateTime(double V) override {
    const uint16_t T = Cursor.Data->GetFieldDataType(Column);
    if (T == tcDate || T == tcTimeOfDay || T == tcDateTimeVal)
      Cursor.ResultDateTime(A, Context, Column, T, V);
    else
      PutOther(jdtDateTime, Variant::FromDate(V));
  }
  void PutText(uint8_t, std::string& Text) override {
    A.sqlite3_result_text(Context, Text.data(), int(Text.size()), SQLITE_TRANSIENT);
  }
  void PutOther(uint8_t Type, Variant&& V) override {
    TJetValue& Cell = Cursor.Values[size_t(Column)];
    Cell.DataType = Type;
    Cell.Value = std::move(V);
    Cursor.Decoded[size_t(Column)] = 1;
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

bool TJetVirtualCursor::ResultColumn(TSQLite3API& A, sqlite3_context* Context, int32_t Column) {
  // A column read already (or to be read as null) goes the Variant road.
  if (!HasRow || Column < 0 || size_t(Column) >= Values.size() || Decoded[size_t(Column)])
    return false;
  TJetColumn* Col = RowTable->GetDisplayColumns()->GetItem(Column);
  TJetEngineSink Sink(*this, A, Context, Column);
  if (!RowTable->ReadColumnValueTo(*RowData, *Col, *JetCursor->RowState, Sink)) {
    A.sqlite3_result_null(Context);
    return true;
  }
  return Sink.Handed;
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
  // The buffers left for the next cursor hold no value of this one (a
  // long text or memo would stay alive) and no outsized text capacity.
  constexpr size_t kKeptBytes = 64 * 1024;
  Values.clear();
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

namespace {

bool IsComparisonCode(TExpressionType Op) { return IsKeyOperationCode(Op) || Op == ntNoEqual; }

}  // namespace

void TJetVirtualCursor::First() {
  TJetVirtualData& D = JetData();
  TJetTable* T = D.Table;
  ForgetCurrentRow();
  NanWalk.reset();  // it walks JetCursor, which may be replaced
  // A comparison with NULL is never true: no row has to be read.
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.Value.ValueType == vrNull && IsComparisonCode(It.Operation)) {
      AtEnd = true;
      CurrentId = FirstId = -1;
      return;
    }
  T->Connect();
  TJetIndex* Index = Constraint.IndexItemCount > 0 ? D.IndexOfConditions(Constraint) : nullptr;
  const bool Ordered = Constraint.OrderColumn >= 0;
  if (Ordered) {
    Index = D.OrderIndexFor(Constraint.OrderColumn, Constraint);
    if (!Index) throw EJetError("No index gives the order of column %d", {Constraint.OrderColumn});
  }
  TBytes& Lower = D.FilterLower;
  TBytes& Upper = D.FilterUpper;
  Lower.clear();
  Upper.clear();
  TJetVirtualData::TKeyRange Range = TJetVirtualData::krWhole;
  bool OneKey = false;
  if (Index) Range = D.CandidateRange(*Index, Constraint, Lower, Upper, &OneKey);
  // A range that narrows nothing, or leaves a large share of the keys,
  // reads the table in storage order, which is faster than through an
  // index, unless the order is wanted. The engine checks every condition
  // on the rows either way.
  if (Range == TJetVirtualData::krWhole && !Ordered) Index = nullptr;
  if (Range == TJetVirtualData::krRange && Index && !Ordered && !OneKey &&
      D.KeyShare(*Index, Lower, Upper, ScanShare) > ScanShare)
    Index = nullptr;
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
  Batched = InRange && !Ordered;
  Batch.clear();
  BatchPos = 0;
  BatchSize = 0;
  RangeDone = false;
  if (Range == TJetVirtualData::krEmpty) {
    AtEnd = true;
  } else if (Index) {
    ++IndexSeeks;
    // The engine's ascending order puts NULLs first, as an ascending key
    // does; a descending key or order walks the other way.
    const bool Backward = Ordered && Constraint.OrderDesc == Index->IsAscending(0);
    const TJetColumn* Key = Index->GetColumn(0);
    if (Ordered && Key && (Key->TypeCode == jdtSingle || Key->TypeCode == jdtDouble)) {
      NanWalk = std::make_unique<TNanOrderedWalk>(T, Index,
                                                  static_cast<TJetIndexCursor&>(*JetCursor),
                                                  !Constraint.OrderDesc, Lower, Upper, Backward);
      AtEnd = !NanWalk->First();
    } else {
      AtEnd = !static_cast<TJetIndexCursor&>(*JetCursor).FindFirstInRange(Lower, Upper, Backward);
    }
    if (Batched && !AtEnd) {
      FillBatch();
      AtEnd = Batch.empty();
    }
  } else {
    AtEnd = !JetCursor->FindFirstRow(nullptr);
  }
  if (!AtEnd) TakeWalkRow();
  CurrentId = GetRowId();
  FirstId = CurrentId;
}

namespace {
constexpr size_t kFirstBatch = 8;
constexpr size_t kMaxBatch = 4096;
}  // namespace

void TJetVirtualCursor::FillBatch() {
  // The file cursor stands on the first entry not yet taken.
  auto& C = static_cast<TJetIndexCursor&>(*JetCursor);
  BatchSize = BatchSize == 0 ? kFirstBatch : std::min(BatchSize * 2, kMaxBatch);
  Batch.clear();
  BatchPos = 0;
  while (!RangeDone && Batch.size() < BatchSize) {
    Batch.push_back(C.GetCurrentRowId());
    RangeDone = !C.FindNextInRange();
  }
  std::sort(Batch.begin(), Batch.end(), [](const TJetRowId& A, const TJetRowId& B) {
    return A.Page != B.Page ? A.Page < B.Page : A.Row < B.Row;
  });
}

void TJetVirtualCursor::TakeWalkRow() {
  if (Batched) TakeRow(Batch[BatchPos]);
  else if (NanWalk) TakeRow(NanWalk->Current());
  else TakeCurrentRow();
}

bool TJetVirtualCursor::Advance() {
  if (NanWalk) return NanWalk->Next();
  if (Batched) {
    if (++BatchPos < Batch.size()) return true;
    if (RangeDone) return false;
    FillBatch();
    return !Batch.empty();
  }
  if (InRange) return static_cast<TJetIndexCursor&>(*JetCursor).FindNextInRange();
  return JetCursor->Next();
}

void TJetVirtualCursor::Next() {
  if (AtEnd) return;
  AtEnd = !Advance();
  ForgetCurrentRow();
  if (!AtEnd) TakeWalkRow();
  CurrentId = GetRowId();
}

}  // namespace ax
