// Export of Access tables as CSV, shared by the jetdump tool, the benchmark
// and the fuzz target.
//
// The form follows `mdb-export -T '%Y-%m-%d %H:%M:%S' -b hex`: a header row
// of column names, then one line per row; text, dates and GUIDs in double
// quotes (quotes doubled); NULL as an empty field; numbers unquoted and exact
// (currency with 4 decimals, decimals with their scale, floating values in
// their shortest round-trip form); Yes/No as 1/0; binary values in upper-case
// hexadecimal.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CRTimeStamp.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"
#include "rtl/Bcd.h"
#include "rtl/SysUtils.h"

namespace jetexport {

inline void AppendQuoted(std::string& Out, const std::string& S) {
  Out += '"';
  for (char C : S) {
    if (C == '"') Out += '"';
    Out += C;
  }
  Out += '"';
}

// A header field: a name is written bare, unless it holds a separator, a
// quote or a line break, which a bare field cannot carry (RFC 4180); such a
// name is quoted as a text value is, so that a CSV reader gives it back.
inline void AppendHeaderName(std::string& Out, const std::string& Name) {
  if (Name.find_first_of(",\"\r\n") == std::string::npos) Out += Name;
  else AppendQuoted(Out, Name);
}

// Shortest text that reads back as the same value (Single values as a
// float, so that 0.1 in a Single column prints as 0.1).
inline std::string FloatText(double D, bool Single) {
  if (std::isnan(D)) return "NaN";
  if (std::isinf(D)) return D > 0 ? "Infinity" : "-Infinity";
  char Buf[64];
  auto R = Single ? std::to_chars(Buf, Buf + sizeof Buf, static_cast<float>(D))
                  : std::to_chars(Buf, Buf + sizeof Buf, D);
  return std::string(Buf, R.ptr);
}

// Days since 0001-01-01 of a calendar date, and back (proleptic Gregorian).
inline void CivilFromDays(int64_t Z, int64_t& Y, int& M, int& D) {
  // Z: days since 1970-01-01.
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t Doe = Z - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = Yoe + Era * 400;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  D = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  M = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  if (M <= 2) ++Y;
}

// A date-time (days since 1899-12-30; the fraction is the time of day, also
// for days before 1899-12-30) as YYYY-MM-DD HH:MM:SS, with .fff where the
// stored time has milliseconds: rounded to the millisecond, as the module
// reads it, so that no time late in a day is shown as the next day.
inline std::string DateTimeText(double Value) {
  if (!std::isfinite(Value) || std::fabs(Value) > 3e6) return FloatText(Value, false);
  double Day = std::trunc(Value);
  int64_t Millis = std::llround(std::fabs(Value - Day) * 86400000.0);
  int64_t DayNo = static_cast<int64_t>(Day);
  if (Millis >= 86400000) {
    Millis -= 86400000;
    DayNo += 1;
  }
  const int64_t Seconds = Millis / 1000;
  int64_t Y;
  int M, D;
  CivilFromDays(DayNo - 25569, Y, M, D);  // 1899-12-30 is 25569 days before 1970-01-01
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(Y), M, D,
                static_cast<int>(Seconds / 3600), static_cast<int>(Seconds / 60 % 60),
                static_cast<int>(Seconds % 60));
  std::string Text = Buf;
  if (Millis % 1000 != 0) {
    std::snprintf(Buf, sizeof Buf, ".%03d", static_cast<int>(Millis % 1000));
    Text += Buf;
  }
  return Text;
}

inline std::string CurrencyText(ax::Currency C) {
  int64_t V = C.Value;
  bool Neg = V < 0;
  uint64_t A = Neg ? 0 - static_cast<uint64_t>(V) : static_cast<uint64_t>(V);
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s%llu.%04llu", Neg ? "-" : "", static_cast<unsigned long long>(A / 10000),
                static_cast<unsigned long long>(A % 10000));
  return Buf;
}

// A decimal with exactly Scale fraction digits (digits beyond the scale are
// dropped only when they are zeros).
inline std::string DecimalText(const ax::TBcd& B, int32_t Scale) {
  std::string S = ax::BcdToStr(B);
  size_t Dot = S.find_first_of(".,");
  if (Dot != std::string::npos) S[Dot] = '.';
  int32_t Frac = Dot == std::string::npos ? 0 : static_cast<int32_t>(S.size() - Dot - 1);
  while (Frac > Scale && S.back() == '0') {
    S.pop_back();
    --Frac;
  }
  if (Frac == 0 && Dot != std::string::npos && S.back() == '.') S.pop_back();
  if (Frac < Scale) {
    if (Frac == 0) S += '.';
    S.append(static_cast<size_t>(Scale - Frac), '0');
  }
  if (S == "-0" || S.rfind("-0.", 0) == 0) {
    bool AllZero = S.find_first_not_of("-0.") == std::string::npos;
    if (AllZero) S.erase(0, 1);
  }
  return S;
}

inline void AppendHex(std::string& Out, const ax::TBytes& B) {
  static const char* Digits = "0123456789ABCDEF";
  for (uint8_t X : B) {
    Out += Digits[X >> 4];
    Out += Digits[X & 15];
  }
}

// One CSV cell of a column's value (nullptr or a null value: empty).
inline void AppendCell(std::string& Out, const ax::TJetColumn& Column, const ax::TJetValue* V) {
  using namespace ax;
  if (!V || V->IsNull()) return;
  const Variant& X = V->Value;
  switch (V->DataType) {
    case jdtBoolean: Out += X.AsBoolean() ? '1' : '0'; break;
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt: Out += std::to_string(X.AsInt64()); break;
    case jdtCurrency: Out += CurrencyText(X.AsCurrency()); break;
    case jdtSingle: Out += FloatText(X.AsDouble(), true); break;
    case jdtDouble: Out += FloatText(X.AsDouble(), false); break;
    case jdtDateTime: AppendQuoted(Out, DateTimeText(X.AsDouble())); break;
    case jdtNumeric: {
      TBcd B = X.AsBcd();
      int32_t Scale = Column.IsCalculated ? B.Places() : Column.Scale;
      Out += DecimalText(B, Scale);
      break;
    }
    case jdtDateTimeExt: {
      if (X.VarType() == varString || X.VarType() == varUString) {  // already in text form
        AppendQuoted(Out, X.AsString());
        break;
      }
      TSQLTimeStamp TS = VariantToSQLTimeStamp(X);
      char Buf[64];
      std::snprintf(Buf, sizeof Buf, "%04u-%02u-%02u %02u:%02u:%02u", TS.Year, TS.Month, TS.Day,
                    TS.Hour, TS.Minute, TS.Second);
      std::string S = Buf;
      if (TS.Fraction) {
        std::snprintf(Buf, sizeof Buf, ".%06u", TS.Fraction);
        S += Buf;
      }
      AppendQuoted(Out, S);
      break;
    }
    case jdtComplex: Out += std::to_string(X.AsInt64()); break;
    case jdtBinary:
    case jdtOle:
    case jdtUnknown0D:
    case jdtUnknown11:
    case jdtUnsupportedFixed:
    case jdtUnsupported: {
      if (X.IsArray()) AppendHex(Out, VarArrayToBytes(X));
      else AppendHex(Out, V->GetAsBytes());
      break;
    }
    default: AppendQuoted(Out, V->GetAsString()); break;
  }
}

// The header line of a table. The CSV is data, as its values are: a name is
// written as stored, so that --load reads the header back to the same columns.
inline void AppendHeader(std::string& Out, ax::TJetTable& Table) {
  ax::TJetColumns* Cols = Table.GetDisplayColumns();
  for (int32_t I = 0; I < Cols->GetCount(); ++I) {
    if (I > 0) Out += ',';
    AppendHeaderName(Out, Cols->GetItem(I)->Name);
  }
  Out += '\n';
}

// Writes every row of the table through Sink (called with the text gathered
// so far whenever it grows past a block); returns the row count.
template <class SinkFn>
int64_t ExportTable(ax::TJetTable& Table, SinkFn&& Sink) {
  using namespace ax;
  Table.Connect();
  std::string Out;
  AppendHeader(Out, Table);
  TJetColumns* Cols = Table.GetDisplayColumns();
  TJetCursor Cursor(&Table);
  int64_t Rows = 0;
  while (Cursor.Next()) {
    std::unique_ptr<TJetRow> Row = Cursor.GetCurrentRow(nullptr);
    for (int32_t I = 0; I < Cols->GetCount(); ++I) {
      if (I > 0) Out += ',';
      TJetColumn* C = Cols->GetItem(I);
      const TJetValue* V = I < Row->GetCount() ? Row->PeekValue(I) : nullptr;
      AppendCell(Out, *C, V);
    }
    Out += '\n';
    ++Rows;
    if (Out.size() >= (1u << 16)) {
      Sink(Out);
      Out.clear();
    }
  }
  if (!Out.empty()) Sink(Out);
  return Rows;
}

}  // namespace jetexport
