// The plan of a scan over an Access table (see JetVirtualPlan.h).
#include "access/JetVirtualPlan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetIndex.Keys.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"
#include "core/CRDataTypeCodes.h"
#include "rtl/DateUtils.h"
#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"

namespace ax {

double TJetIndexPlanner::ScanShare = 0.15;
double TJetIndexPlanner::CachedScanShare = 1.0;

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

// A Decimal column whose keys hold its stored value (a calculated column's
// keys are those of its result's own form).
bool IsKeyedDecimal(const TJetColumn& C) { return C.TypeCode == jdtNumeric && !C.IsCalculated; }

// A Date/Time column, which the engine reads as its text
// "yyyy-mm-dd hh:nn:ss" (with milliseconds when they are not 0).
bool IsKeyedDate(const TJetColumn& C) {
  return C.TypeCode == jdtDateTime && !C.IsCalculated && C.DataType &&
         C.DataType->DataType == tcDateTimeVal;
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
  // Every key of the span satisfies the condition exactly as the engine
  // compares; Item: the condition's position in the plan.
  bool Exact = false;
  size_t Item = 0;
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

// A text column whose keys this code builds: a LIKE on it can be found by
// the primary weights of its pattern's leading characters.
bool TextKeyed(const TJetColumn& C) {
  return C.TypeCode == jdtText && TJetKeyBuilder::HasCollation(C);
}

bool ServedByIndex(const TJetColumn& C, const TVirtualConstraintItem& It) {
  if (It.Operation == ntIsNull) return NullKeysAreNulls(C);
  if (It.Operation == ntLike) return TextKeyed(C);
  // An IN list of texts, or of numbers on a whole-number column: the keys
  // of each value, found one equality at a time (ChooseListScan).
  if (It.Operation == ntIn)
    return IsIntegerType(C.TypeCode) || (TextKeyed(C) && It.Collation != vcCustom);
  // Every row that is not NULL has a key after the null keys (a NaN among
  // them: the engine drops it).
  if (It.Operation == ntIsNotNull) return TJetKeyBuilder::CanEncode(C.TypeCode) &&
                                           C.TypeCode != jdtBoolean && C.TypeCode != jdtComplex;
  if (!IsKeyOperationCode(It.Operation)) return false;
  if (IsOrderedNumber(C.TypeCode) || IsKeyedDecimal(C)) return true;
  // A date compares as its text, or as the instant it writes (the date
  // columns' own collations, which order as the keys do); a collation of
  // the statement's own may order that text in any way.
  if (IsKeyedDate(C))
    return It.Collation != vcCustom || SameText(It.CollationName, "DATETIME3") ||
           SameText(It.CollationName, "DATETIME7");
  if (C.TypeCode == jdtText)
    return It.Operation == ntEqual && It.Collation != vcCustom && TJetKeyBuilder::HasCollation(C);
  return C.TypeCode == jdtGuid && It.Operation == ntEqual;
}

// The weights of a text's whole key: the stored key of a text holds the
// primary weights of all of its first 255 characters (EncodeTextPrefix
// stops there), so a walk bounded by all of them misses no row.
constexpr size_t kWholeKey = SIZE_MAX;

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
    TJetKeyBuilder::EncodeWholeNumber(C.TypeCode, int64_t(V), (Flags & 1) != 0, Out);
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
// The text of a text value when every character of it is ASCII.
bool AsciiText(const TVirtualValue& V, std::string& T) {
  T.clear();
  if (V.ValueType == vrWideString) {
    for (char16_t Ch : V.WideStrValue) {
      if (Ch > 127) return false;
      T.push_back(char(Ch));
    }
    return true;
  }
  if (V.ValueType != vrAnsiString) return false;
  T = V.AnsiStrValue;
  return true;
}

bool DecimalText(const TVirtualValue& V, bool& IsInt, int64_t& I, double& D) {
  std::string T;
  if (!AsciiText(V, T)) return false;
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
    Lo = std::nextafter(NearestSingle(DLo), -HUGE_VALF);
    Hi = std::nextafter(NearestSingle(DHi), HUGE_VALF);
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

// The span of the key values from Lo to Hi (each when wanted), encoded from
// Value(bound) of the column's type; a bound that does not encode narrows
// nothing.
template <class TValueOf>
TKeySpan BoundSpan(const TJetColumn& C, uint8_t Flags, TExpressionType Op, bool HasLo, bool HasHi,
                   TValueOf&& ValueOf) {
  TKeySpan S;
  S.Kind = TKeySpan::skRange;
  const bool WantLo = Op == ntEqual || Op == ntMore || Op == ntMoreEqual;
  const bool WantHi = Op == ntEqual || Op == ntLess || Op == ntLessEqual;
  try {
    if (WantLo && HasLo) {
      S.HasLo = true;
      TJetKeyBuilder::EncodeValue(C, Flags, ValueOf(false), S.LoKey);
    }
    if (WantHi && HasHi) {
      S.HasHi = true;
      TJetKeyBuilder::EncodeValue(C, Flags, ValueOf(true), S.HiKey);
    }
  } catch (const Exception&) {
    return {};
  }
  return S;
}

// A text in the engine's date form: "yyyy-mm-dd", optionally followed by
// " hh:nn:ss" and then optionally by "." and digits; Days the date-time it
// stands for. Any other text is false.
bool EngineDateText(const TVirtualValue& V, double& Days) {
  std::string T;
  if (!AsciiText(V, T)) return false;
  auto Digits = [&](size_t At, size_t N, int& Out) {
    if (At + N > T.size()) return false;
    Out = 0;
    for (size_t I = At; I < At + N; ++I) {
      if (T[I] < '0' || T[I] > '9') return false;
      Out = Out * 10 + (T[I] - '0');
    }
    return true;
  };
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, Sec = 0;
  if (!Digits(0, 4, Y) || T.size() < 10 || T[4] != '-' || !Digits(5, 2, Mo) || T[7] != '-' ||
      !Digits(8, 2, D))
    return false;
  double Fraction = 0;
  if (T.size() > 10) {
    if (T.size() < 19 || T[10] != ' ' || !Digits(11, 2, H) || T[13] != ':' || !Digits(14, 2, Mi) ||
        T[16] != ':' || !Digits(17, 2, Sec) || H > 23 || Mi > 59 || Sec > 59)
      return false;
    if (T.size() > 19) {
      if (T[19] != '.' || T.size() == 20) return false;
      double Scale = 0.1;
      for (size_t I = 20; I < T.size(); ++I, Scale /= 10) {
        if (T[I] < '0' || T[I] > '9') return false;
        Fraction += (T[I] - '0') * Scale;
      }
    }
  }
  TDateTime Date = 0;
  if (Y < 1 || !TryEncodeDate(uint16_t(Y), uint16_t(Mo), uint16_t(D), Date)) return false;
  Days = double(Date) + ((H * 60.0 + Mi) * 60.0 + Sec + Fraction) / 86400.0;
  return true;
}

// A Date/Time condition: the engine compares the date's text with the
// value, which narrows the keys only when it is a text in the same form
// (that text orders as the date it stands for; a number is less than every
// text). The range holds the dates within two seconds of it: the text
// rounds to milliseconds, and a text with more digits lies between two.
// A date before 1899-12-31 is stored with its time of day counted away
// from zero (day -1 at 6 o'clock is -1.25), so stored values below 1
// order by day only: such a bound widens to whole days.
TKeySpan DateSpan(const TJetColumn& C, uint8_t Flags, const TVirtualConstraintItem& It) {
  double Days = 0;
  if (!EngineDateText(It.Value, Days)) return {};
  constexpr double kSlack = 2.0 / 86400;
  const double Lo = Days - kSlack, Hi = Days + kSlack;
  const double StoredLo = Lo >= 1 ? Lo : (Lo >= 0 ? -1 : std::floor(Lo) - 1);
  const double StoredHi = Hi >= 0 ? Hi : std::floor(Hi);
  return BoundSpan(C, Flags, It.Operation, true, true, [&](bool High) {
    return TJetValue(jdtDateTime, Variant::FromDate(High ? StoredHi : StoredLo));
  });
}

// Whether the keys of a Decimal column in this direction order as its
// values: the older key form (Jet3 and Jet4 files) puts a descending
// index's negative values, largest first, before its positive ones.
bool DecimalKeysOrdered(const TJetColumn& C, uint8_t Flags) {
  const bool Legacy = C.Format ? C.Format->LegacyNumericIndexes : true;
  return (Flags & 1) != 0 || !Legacy;
}

// A Decimal condition: the engine compares the decimal as a number (its
// text read as one), with a number or a text that reads as one; other texts
// narrow nothing. The decimal a double stands for may lie between two
// values of the column's scale, and the engine's reading of a long decimal
// may round it: the range holds one unit of the scale and a relative 1e-14
// more on each side, within the column's precision.
//
// The range is exact where the constant is an integer or a double that is
// the double nearest some decimal g of the column's scale, with at most 10
// places and under 2^44 units: the engine then reads every decimal within
// twice the constant's size as the double nearest it (at most 14 digits),
// or as itself where whole, which lies on the same side of the constant as
// the decimal, but g, which it reads as the constant itself; and a decimal
// further out errs by far less than its distance. So the condition holds
// exactly for the decimals it holds for g.
TKeySpan DecimalSpan(const TJetColumn& C, uint8_t Flags, const TVirtualConstraintItem& It) {
  if (!DecimalKeysOrdered(C, Flags)) return {};
  // A scale or precision no column of the type has narrows nothing.
  if (C.Scale < 0 || C.Precision < 1 || C.Precision > 28 || C.Scale > C.Precision) return {};
  const TVirtualValue& V = It.Value;
  long double X = 0;
  bool Number = true;
  if (V.ValueType == vrInteger) {
    X = (long double)V.IntValue;
  } else if (V.ValueType == vrFloat) {
    X = V.FloatValue;
  } else {
    Number = false;
    bool IsInt = false;
    int64_t I = 0;
    double D = 0;
    if (!DecimalText(V, IsInt, I, D)) return {};
    X = IsInt ? (long double)I : (long double)D;
  }
  if (!std::isfinite(X)) return {};
  static constexpr long double kPowers[] = {
      1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
      1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
      1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L, 1e28L};
  const int32_t Scale = C.Scale, Precision = C.Precision;
  const long double Units = X * kPowers[Scale];
  const long double Max = kPowers[Precision] - 1;
  long double Lo = 0, Hi = 0;
  bool Exact = false;
  constexpr long double kExactUnits = 17592186044416.0L;  // 2^44
  if (Number && Scale <= 10 && std::fabs(Units) < kExactUnits) {
    const long double G = std::nearbyint(Units);
    Exact = V.ValueType == vrInteger || double(G) / double(kPowers[Scale]) == V.FloatValue;
    Lo = Hi = G;
  }
  if (!Exact) {
    const long double Slack = std::fabs(Units) * 1e-14L + 1;
    Lo = std::floor(Units - Slack);
    Hi = std::ceil(Units + Slack);
  }
  const TExpressionType Op = It.Operation;
  if (Exact && Op == ntMore) Lo += 1;
  if (Exact && Op == ntLess) Hi -= 1;
  const bool WantLo = Op == ntEqual || Op == ntMore || Op == ntMoreEqual;
  const bool WantHi = Op == ntEqual || Op == ntLess || Op == ntLessEqual;
  TKeySpan S;
  if ((WantLo && Lo > Max) || (WantHi && Hi < -Max) || (WantLo && WantHi && Lo > Hi)) {
    S.Kind = TKeySpan::skEmpty;
    return S;
  }
  S.Kind = TKeySpan::skRange;
  const bool Asc = (Flags & 1) != 0;
  // The key of a count of units, straight from the number. A lower bound
  // of zero is a negative zero, whose key lies just below zero's: the
  // engine reads both as 0.
  auto Encode = [&](long double N, bool Lower, TBytes& Out) {
    __extension__ typedef unsigned __int128 TMagnitude;
    const TMagnitude M = TMagnitude(std::fabs(N));
    TJetKeyBuilder::EncodeDecimalUnits(C, N < 0 || (Lower && M == 0), uint64_t(M >> 64),
                                       uint64_t(M), Asc, Out);
  };
  if (WantLo && Lo > -Max) {
    S.HasLo = true;
    Encode(Lo, true, S.LoKey);
  }
  if (WantHi && Hi < Max) {
    S.HasHi = true;
    // A count other than zero has one key as either bound.
    if (S.HasLo && Hi == Lo && Lo != 0)
      S.HiKey = S.LoKey;
    else
      Encode(Hi, false, S.HiKey);
  }
  // An open end holds the values past the precision a damaged file may
  // store, which the engine may reject.
  S.Exact = Exact && (S.HasLo || !WantLo) && (S.HasHi || !WantHi);
  // One value other than zero (whose two signs have two keys) has one key:
  // the keys of the next index column follow it in order.
  S.Point = S.Exact && Op == ntEqual && Lo != 0;
  return S;
}

// The characters of a LIKE pattern that every text it accepts begins with:
// those before its first wildcard ('%' or '_'). The engine's LIKE takes
// each of them as itself or, for an ASCII letter, as the same letter in the
// other case (only the ASCII ones: PRAGMA case_sensitive_like narrows that
// further), and the pattern ends at a U+0000. A character that is not
// plainly itself here ends the prefix early, which only widens the range:
// a text not of UTF-8 (its bytes read as U+FFFD) or a surrogate.
WideString LikePrefix(const TVirtualValue& V) {
  WideString Prefix;
  auto Literal = [](char16_t Ch) {
    return Ch != u'%' && Ch != u'_' && Ch != 0 && Ch != 0xFFFD && (Ch < 0xD800 || Ch > 0xDFFF);
  };
  if (V.ValueType == vrWideString) {
    for (char16_t Ch : V.WideStrValue) {
      if (!Literal(Ch)) break;
      Prefix.push_back(Ch);
    }
  } else if (V.ValueType == vrAnsiString) {
    // Engine text in bytes: its ASCII lead is the same characters.
    for (char Ch : V.AnsiStrValue) {
      if (uint8_t(Ch) > 127 || !Literal(char16_t(Ch))) break;
      Prefix.push_back(char16_t(Ch));
    }
  }
  return Prefix;
}

// How many characters of S, from its start, weigh the same in both cases in
// the sort order of C: an ASCII letter that weighs otherwise in its other
// case ends the run (any other character is taken). The sort orders'
// tables are fixed: each letter is weighed once per sort order, when first
// asked.
size_t CaseBlindLead(const TJetColumn& C, const WideString& S) {
  auto Weighed = [](TJetSortOrderType Order, char16_t Letter) {
    TBytes Lower, Upper;
    TJetKeyBuilder::EncodeTextPrefix(WideString(1, char16_t(Letter | 0x20)), Order, true, kWholeKey,
                                     Lower);
    TJetKeyBuilder::EncodeTextPrefix(WideString(1, char16_t(Letter & ~0x20)), Order, true, kWholeKey,
                                     Upper);
    return Lower == Upper;
  };
  // A bit per letter of each sort order: set where both cases weigh alike.
  static const std::array<uint32_t, 3> Alike = [&] {
    std::array<uint32_t, 3> Bits{};
    for (const TJetSortOrderType Order : {joGeneralLegacy, joGeneral, joGeneral97})
      for (char16_t L = u'a'; L <= u'z'; ++L)
        if (Weighed(Order, L)) Bits[Order] |= uint32_t(1) << (L - u'a');
    return Bits;
  }();
  const size_t Order = C.SortOrderType;
  for (size_t I = 0; I < S.size(); ++I) {
    // Only the code units of the ASCII letters land in a..z with bit 5 set.
    const char16_t Folded = S[I] | 0x20;
    if (Folded < u'a' || Folded > u'z') continue;
    const bool Same = Order < Alike.size() ? (Alike[Order] >> (Folded - u'a') & 1) != 0
                                           : Weighed(C.SortOrderType, S[I]);
    if (!Same) return I;
  }
  return S.size();
}

// A LIKE condition: the keys beginning with the primary weights of the
// pattern's prefix (see LikePrefix). Texts matching the prefix differ from
// it only in ASCII letter case and in what follows, so their keys begin
// with those weights as long as each letter weighs the same in both cases
// (the sort orders fold case into a later part of the key); a letter that
// does not ends the prefix.
TKeySpan LikeSpan(const TJetColumn& C, uint8_t Flags, const TVirtualConstraintItem& It) {
  WideString Prefix = LikePrefix(It.Value);
  Prefix.resize(CaseBlindLead(C, Prefix));
  // Texts that read as the prefix may be stored as bytes whose keys begin
  // otherwise: no narrowing.
  if (!C.KeysTellText(Prefix)) return {};
  // The text's bytes as the file reads them begin with the prefix's.
  Prefix = C.KeyText(Prefix);
  TKeySpan S;
  TJetKeyBuilder::EncodeTextPrefix(Prefix, C.SortOrderType, (Flags & 1) != 0, kWholeKey, S.LoKey);
  // No literal lead (or one that weighs nothing): every key.
  if (S.LoKey.empty()) return {};
  S.Kind = TKeySpan::skRange;
  S.HasLo = S.HasHi = true;
  S.HiKey = S.LoKey;
  return S;
}

// A text equality: the keys of the texts whose primary weights are the
// value's. A text the engine takes as equal to it differs at most in ASCII
// letter case and trailing blanks (NOCASE, RTRIM), which the primary
// weights leave out, so its key holds those weights and then the byte that
// closes them: 0x01 in the General sort orders, a byte under 0x10 in
// General97 (whose weights are never under 0x10). Those keys come first
// among the keys that begin with the weights, so a walk of them alone
// takes the rows a walk of all those keys takes, in the same order; in a
// descending column they come last, and every key that begins with the
// weights is taken, as it is where an ASCII letter of the value weighs
// otherwise in its other case. A text of more than 255 characters is
// keyed on its first 255: its weights close the keys of every text that
// begins as it does. (The order matters to a statement
// that writes the rows it reads: it writes them in that order.)
// Under NOCASE the engine compares two texts of one length only up to a
// U+0000 they share ("ab\0qq" equals "AB\0xy"), while the keys weigh the
// characters after it: only the characters before the first U+0000 bound
// the keys, and the keys of every text that goes on past them are taken.
TKeySpan TextEqualitySpan(const TJetColumn& C, uint8_t Flags, const WideString& Given) {
  // Stored texts that read as the value but key otherwise: every key.
  if (!C.KeysTellText(Given)) return {};
  TKeySpan S;
  // The text is copied only where its keyed form or its cut differs.
  WideString Keyed;
  if (!C.KeyTextIsText()) Keyed = C.KeyText(Given);
  const WideString& Value = C.KeyTextIsText() ? Given : Keyed;
  const size_t Nul = Value.find(char16_t(0));
  WideString Cut;
  if (Nul != WideString::npos) Cut = Value.substr(0, Nul);
  const WideString& Text = Nul == WideString::npos ? Value : Cut;
  TJetKeyBuilder::EncodeTextPrefix(Text, C.SortOrderType, true, kWholeKey, S.LoKey);
  S.HiKey = S.LoKey;
  bool Closed = Nul == WideString::npos && (Flags & 1) != 0;
  Closed = Closed && CaseBlindLead(C, Text) == Text.size();
  if (Closed) {
    const bool General97 = C.SortOrderType == joGeneral97;
    S.LoKey.push_back(General97 ? 0x00 : 0x01);
    S.HiKey.push_back(General97 ? 0x0F : 0x01);
  }
  // A descending column stores every byte inverted.
  if ((Flags & 1) == 0)
    for (TBytes* K : {&S.LoKey, &S.HiKey})
      for (uint8_t& B : *K) B = uint8_t(~B);
  S.Kind = TKeySpan::skRange;
  S.HasLo = S.HasHi = true;
  return S;
}

TKeySpan SpanOf(const TJetColumn& C, uint8_t Flags, const TVirtualConstraintItem& It) {
  // An IN list narrows by the spans of its values, each taken apart.
  if (It.Operation == ntIn || !ServedByIndex(C, It)) return {};
  if (It.Operation == ntLike) return LikeSpan(C, Flags, It);
  if (IsNullTest(It.Operation)) {
    // IS NULL: the null key, a point; IS NOT NULL: every other key. Where
    // a NULL key stands for exactly the rows that read as NULL, the keys
    // tell both exactly.
    TKeySpan S;
    S.Kind = TKeySpan::skRange;
    S.Point = S.NullKey = It.Operation == ntIsNull;
    S.Exact = NullKeysAreNulls(C);
    return S;
  }
  if (IsOrderedNumber(C.TypeCode)) {
    TKeySpan S = NumberSpan(C, Flags, It);
    // An integer key is the value itself: against an integer or a double
    // the engine compares the two exactly, and the span holds exactly the
    // integers on the constant's side (a whole double, such as the 5.0 the
    // engine plans with as 5, is that integer).
    S.Exact = S.Kind != TKeySpan::skNone && IsIntegerType(C.TypeCode) &&
              (It.Value.ValueType == vrInteger || It.Value.ValueType == vrFloat);
    return S;
  }
  if (IsKeyedDate(C)) return DateSpan(C, Flags, It);
  if (IsKeyedDecimal(C)) return DecimalSpan(C, Flags, It);
  const TVirtualValue& V = It.Value;
  TKeySpan S;
  if (C.TypeCode == jdtText) {
    if (V.ValueType != vrWideString && V.ValueType != vrAnsiString) return {};
    // The engine's text in UTF-8, as it mostly comes, read from its bytes
    // (what its value would give as a text), without a copy of the value.
    if (V.Value.VarType() == varString) return TextEqualitySpan(C, Flags, Utf8ToUtf16(V.Value.VString()));
    return TextEqualitySpan(C, Flags, TJetColumn::ValueToWideString(TJetValue(jdtText, V.Value)));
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
// Which indexes may serve a plan

bool TJetIndexPlanner::Serves(const TVirtualConstraintItem& It) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  return It.FieldIndex != VirtualUnusedField && It.FieldIndex >= 0 &&
         It.FieldIndex < Cols->GetCount() && ServedByIndex(*Cols->GetItem(It.FieldIndex), It);
}

void TJetIndexPlanner::FindCandidates(const TVirtualConstraint& Constraint,
                                      std::vector<TJetIndex*>& Out, TVirtualConstraint* Mark) {
  Out.clear();
  const auto& Items = Constraint.Items;
  TJetColumns* Cols = Table.GetDisplayColumns();
  auto Names = [&](const TVirtualConstraintItem& It, const TJetColumn* C) {
    return C && SameText(Cols->GetItem(It.FieldIndex)->Name, C->Name);
  };
  if (Database.PartialIndex == apNotUsed) {
    // Only an index whose columns are exactly the columns of the conditions
    // an index can serve (a column named twice, as by a range, counts once).
    std::vector<std::string> Columns;
    for (const TVirtualConstraintItem& It : Items) {
      if (!Serves(It)) continue;
      const std::string& N = Cols->GetItem(It.FieldIndex)->Name;
      bool Seen = false;
      for (const std::string& S : Columns) Seen = Seen || SameText(S, N);
      if (!Seen) Columns.push_back(N);
    }
    if (Columns.empty()) return;
    TJetIndex* Index = Table.FindIndexByColumns(Columns, jfEXACT_MATCH);
    if (!Index || Index->GetColumnCount() != int32_t(Columns.size())) return;
    Out.push_back(Index);
    if (Mark)
      for (size_t I = 0; I < Items.size(); ++I) Mark->Items[I].InIndex = Serves(Items[I]);
    return;
  }
  // Every index whose first column a servable condition names, those of
  // the first condition first.
  for (const TVirtualConstraintItem& It : Items) {
    if (!Serves(It)) continue;
    for (const auto& Index : Table.GetIndexes()) {
      if (!Index || !Index->IndexData || Index->GetColumnCount() < 1) continue;
      if (!Names(It, Index->GetColumn(0))) continue;
      if (std::find(Out.begin(), Out.end(), Index.get()) != Out.end()) continue;
      Out.push_back(Index.get());
      if (!Mark) continue;
      // The columns whose keys the conditions bind: the first, and each
      // next one while every column before it has an exact value.
      for (int32_t J = 0; J < Index->GetColumnCount(); ++J) {
        bool Exact = false, Any = false;
        for (size_t I = 0; I < Items.size(); ++I) {
          const TVirtualConstraintItem& Other = Items[I];
          if (!Serves(Other) || !Names(Other, Index->GetColumn(J))) continue;
          Mark->Items[I].InIndex = Any = true;
          Exact = Exact || Other.Operation == ntEqual || Other.Operation == ntIsNull ||
                  Other.Operation == ntIn;
        }
        if (!Any || !Exact) break;
      }
    }
  }
}

int32_t TJetIndexPlanner::MarkServedItems(TVirtualConstraint& Constraint) {
  for (auto& It : Constraint.Items) It.InIndex = false;
  Constraint.IndexItemCount = 0;
  if (Constraint.Items.empty()) return -1;
  std::vector<TJetIndex*> Found;
  FindCandidates(Constraint, Found, &Constraint);
  for (const auto& It : Constraint.Items) Constraint.IndexItemCount += It.InIndex ? 1 : 0;
  return Found.empty() ? -1 : 0;
}

const std::vector<TJetIndex*>& TJetIndexPlanner::Candidates(const TVirtualConstraint& Constraint) {
  // The candidates depend on which conditions the plan has, not on their
  // values: they are kept per shape of plan (the items' columns,
  // operations and collations) while the table's indexes stay those read
  // (a linked table's indexes belong to another file, whose rollbacks the
  // generation does not count: they are looked up each time).
  Signature_.clear();
  for (const TVirtualConstraintItem& It : Constraint.Items) {
    Signature_.push_back(It.FieldIndex);
    Signature_.push_back(int32_t(It.Operation) << 8 | int32_t(It.Collation));
  }
  if (!Database.PageChannel || Table.Is<TJetLinkedTable>()) {
    FindCandidates(Constraint, Unkept_);
    return Unkept_;
  }
  const int32_t Generation = Database.PageChannel->Generation;
  for (const TCandidates& C : Kept_)
    if (C.Generation == Generation && C.Signature == Signature_) return C.Indexes;
  if (Kept_.size() < kKeptShapes) {
    Kept_.reserve(kKeptShapes);
    Kept_.emplace_back();
    NextKept_ = Kept_.size() - 1;
  }
  TCandidates& Slot = Kept_[NextKept_];
  NextKept_ = (NextKept_ + 1) % kKeptShapes;
  Slot.Signature = Signature_;
  Slot.Generation = Generation;
  FindCandidates(Constraint, Slot.Indexes);
  return Slot.Indexes;
}

bool TJetIndexPlanner::WholeNumberColumn(int32_t Column) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  return Column >= 0 && Column < Cols->GetCount() && IsIntegerType(Cols->GetItem(Column)->TypeCode);
}

bool TJetIndexPlanner::NarrowsLike(int32_t Column) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  if (Column < 0 || Column >= Cols->GetCount() || !TextKeyed(*Cols->GetItem(Column))) return false;
  const std::string& Name = Cols->GetItem(Column)->Name;
  for (const auto& Index : Table.GetIndexes())
    if (Index && Index->IndexData && Index->GetColumnCount() > 0 && Index->GetColumn(0) &&
        SameText(Index->GetColumn(0)->Name, Name))
      return true;
  return false;
}

bool TJetIndexPlanner::YieldsOneRow(const TVirtualConstraint& Constraint) {
  if (Constraint.OrderColumn >= 0 || Constraint.OffsetArg > 0 || Constraint.IndexItemCount <= 0)
    return false;
  TJetColumns* Cols = Table.GetDisplayColumns();
  const auto EqualityOn = [&](const TJetColumn* C) {
    for (const TVirtualConstraintItem& It : Constraint.Items)
      if (It.Operation == ntEqual && It.FieldIndex >= 0 && It.FieldIndex < Cols->GetCount() &&
          SameText(Cols->GetItem(It.FieldIndex)->Name, C->Name) && ServedByIndex(*C, It))
        return true;
    return false;
  };
  for (TJetIndex* Index : Candidates(Constraint)) {
    if (!Index->IndexData || !Index->IndexData->IsUnique() || Index->GetColumnCount() <= 0) continue;
    bool All = true;
    for (int32_t I = 0; I < Index->GetColumnCount() && All; ++I) {
      const TJetColumn* C = Index->GetColumn(I);
      All = C && IsIntegerType(C->TypeCode) && EqualityOn(C);
    }
    if (All) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Candidate key ranges of the conditions (see above)

TJetIndexPlanner::TKeyRange TJetIndexPlanner::CandidateRange(TJetIndex& Index,
                                                            const TVirtualConstraint& Constraint,
                                                            TBytes& Lower, TBytes& Upper,
                                                            bool* OneKey, uint64_t* Exact,
                                                            bool* OneEntry) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  TBytes& Prefix = Prefix_;
  Prefix.clear();
  Lower.clear();
  Upper.clear();
  if (OneKey) *OneKey = false;
  if (OneEntry) *OneEntry = false;
  // Every column so far one non-null whole number.
  bool FixedPoints = true;
  uint64_t Settled = 0;
  struct TReport {
    uint64_t* Out;
    const uint64_t& Bits;
    ~TReport() {
      if (Out) *Out = Bits;
    }
  } Report{Exact, Settled};
  auto Settle = [&](const TKeySpan& S) {
    if (S.Exact && S.Item < 64) Settled |= uint64_t(1) << S.Item;
  };
  int32_t CoveredColumns = 0;
  for (int32_t I = 0; I < Index.GetColumnCount(); ++I) {
    const TJetColumn* C = Index.GetColumn(I);
    if (!C) break;
    const uint8_t Flags = Index.IndexData->Columns[size_t(I)].Flags;
    const bool Asc = (Flags & 1) != 0;
    std::vector<TKeySpan> Spans;
    for (size_t ItemNo = 0; ItemNo < Constraint.Items.size(); ++ItemNo) {
      const TVirtualConstraintItem& It = Constraint.Items[ItemNo];
      if (It.FieldIndex < 0 || It.FieldIndex >= Cols->GetCount()) continue;
      const TJetColumn* Of = Cols->GetItem(It.FieldIndex);
      if (Of != C && !SameText(Of->Name, C->Name)) continue;
      TKeySpan S = SpanOf(*C, Flags, It);
      S.Item = ItemNo;
      // An index that leaves out rows whose key columns are all null has
      // no key for them.
      if (S.NullKey && Index.IndexData->IgnoresNulls()) continue;
      if (S.Kind == TKeySpan::skEmpty) return krEmpty;
      if (S.Kind == TKeySpan::skRange) Spans.push_back(std::move(S));
    }
    // One exact value: the next column's keys follow in order. Of several,
    // the one the plan settles (the engine left its condition out), else
    // the last.
    const TKeySpan* Point = nullptr;
    for (const TKeySpan& S : Spans)
      if (S.Point && !(Point && Constraint.Items[Point->Item].Settled)) Point = &S;
    const uint8_t Start = Asc ? 0x7F : 0x80;
    if (Point) {
      Prefix.push_back(Point->NullKey ? (Asc ? 0x00 : 0xFF) : Start);
      Prefix.insert(Prefix.end(), Point->LoKey.begin(), Point->LoKey.end());
      ++CoveredColumns;
      FixedPoints = FixedPoints && !Point->NullKey && IsIntegerType(C->TypeCode);
      // Only the point bounds the column (another condition on it is left
      // to the engine).
      Settle(*Point);
      continue;
    }
    if (Spans.empty()) break;
    // Every non-null value of the column, narrowed by each span; a
    // descending column stores larger values under smaller keys. The keys
    // are built in the planner's own buffers (Prefix_ becomes the base).
    const TBytes& Base = Prefix;
    Prefix.push_back(Start);
    TBytes& K = Key_;
    Lower.assign(Base.begin(), Base.end());
    Upper.assign(Base.begin(), Base.end());
    ToKeySuccessor(Upper);
    for (const TKeySpan& S : Spans) {
      const bool HasLowKey = Asc ? S.HasLo : S.HasHi;
      const bool HasHighKey = Asc ? S.HasHi : S.HasLo;
      if (HasLowKey) {
        const TBytes& Part = Asc ? S.LoKey : S.HiKey;
        K.assign(Base.begin(), Base.end());
        K.insert(K.end(), Part.begin(), Part.end());
        if (CompareKeyBytes(K, Lower) > 0) Lower.swap(K);
      }
      if (HasHighKey) {
        const TBytes& Part = Asc ? S.HiKey : S.LoKey;
        K.assign(Base.begin(), Base.end());
        K.insert(K.end(), Part.begin(), Part.end());
        ToKeySuccessor(K);
        if (!K.empty() && (Upper.empty() || CompareKeyBytes(K, Upper) < 0)) Upper.swap(K);
      }
    }
    if (!Upper.empty() && CompareKeyBytes(Lower, Upper) >= 0) return krEmpty;
    for (const TKeySpan& S : Spans) Settle(S);
    return krRange;
  }
  if (Prefix.empty()) return krWhole;
  // Every column of a unique index is one value: one key at most.
  const bool One = Index.IndexData->IsUnique() && CoveredColumns == Index.GetColumnCount();
  if (OneKey) *OneKey = One;
  if (OneEntry) *OneEntry = One && FixedPoints;
  Lower.assign(Prefix.begin(), Prefix.end());
  Upper.assign(Prefix.begin(), Prefix.end());
  ToKeySuccessor(Upper);
  return krRange;
}

void TJetIndexPlanner::KeyTailTestFor(TJetIndex& Index, const TVirtualConstraint& Constraint,
                                      TKeyTailTest& Test) {
  Test = TKeyTailTest();
  const int32_t Last = Index.GetColumnCount() - 1;
  if (Last < 1 || !Index.IndexData || Index.IndexData->Columns.size() <= size_t(Last)) return;
  const TJetColumn* Tail = Index.GetColumn(Last);
  if (!Tail || !IsIntegerType(Tail->TypeCode)) return;
  const size_t Width = TJetKeyBuilder::DecodableWidth(*Tail);
  if (Width == 0 || Width > sizeof Test.Low) return;
  TJetColumns* Cols = Table.GetDisplayColumns();
  const auto Names = [&](const TVirtualConstraintItem& It, const TJetColumn* C) {
    if (It.FieldIndex < 0 || It.FieldIndex >= Cols->GetCount()) return false;
    const TJetColumn* Of = Cols->GetItem(It.FieldIndex);
    return Of == C || SameText(Of->Name, C->Name);
  };
  // The range reaches the last column when every column before it has one
  // value, as CandidateRange finds it: the test would only repeat it.
  bool Open = false;
  for (int32_t I = 0; I < Last && !Open; ++I) {
    const TJetColumn* C = Index.GetColumn(I);
    if (!C) return;
    const uint8_t Flags = Index.IndexData->Columns[size_t(I)].Flags;
    bool Point = false;
    for (const TVirtualConstraintItem& It : Constraint.Items) {
      // A text's one key is its NULL: an equality or a LIKE is a range of
      // the keys of the texts it may take (no span needs building to tell).
      if ((C->TypeCode == jdtText && It.Operation != ntIsNull) || !Names(It, C)) continue;
      const TKeySpan S = SpanOf(*C, Flags, It);
      if (S.NullKey && Index.IndexData->IgnoresNulls()) continue;
      Point = Point || (S.Kind == TKeySpan::skRange && S.Point);
    }
    Open = !Point;
  }
  if (!Open) return;
  const uint8_t Flags = Index.IndexData->Columns[size_t(Last)].Flags;
  const bool Asc = (Flags & 1) != 0;
  bool Any = false;
  for (const TVirtualConstraintItem& It : Constraint.Items) {
    if (!IsKeyOperationCode(It.Operation) || !Names(It, Tail)) continue;
    const TKeySpan S = SpanOf(*Tail, Flags, It);
    if (S.Kind == TKeySpan::skEmpty) {
      Test.Empty = Any = true;
      continue;
    }
    if (S.Kind != TKeySpan::skRange || S.NullKey) continue;
    // A descending column stores larger values under smaller keys: the
    // span's high value gives the low key.
    const bool HasLowKey = Asc ? S.HasLo : S.HasHi;
    const bool HasHighKey = Asc ? S.HasHi : S.HasLo;
    const TBytes& LowKey = Asc ? S.LoKey : S.HiKey;
    const TBytes& HighKey = Asc ? S.HiKey : S.LoKey;
    if ((HasLowKey && LowKey.size() != Width) || (HasHighKey && HighKey.size() != Width)) continue;
    Any = true;
    if (HasLowKey && (!Test.HasLow || std::memcmp(LowKey.data(), Test.Low, Width) > 0)) {
      std::memcpy(Test.Low, LowKey.data(), Width);
      Test.HasLow = true;
    }
    if (HasHighKey && (!Test.HasHigh || std::memcmp(HighKey.data(), Test.High, Width) < 0)) {
      std::memcpy(Test.High, HighKey.data(), Width);
      Test.HasHigh = true;
    }
  }
  if (!Any) return;
  Test.Width = Width;
  Test.Ascending = Asc;
}

std::atomic<int64_t> TJetIndexPlanner::SharesWeighed{0};

double TJetIndexPlanner::KeyShare(TJetIndex& Index, const TBytes& Lower, const TBytes& Upper,
                                 double Below, TJetDataPage** LowerLeaf) {
  if (LowerLeaf) *LowerLeaf = nullptr;
  TJetIndexData* D = Index.IndexData;
  if (!D) return -1;
  ++SharesWeighed;
  // Where a key falls in the index, as a share of its entries before it:
  // each page on the way down to the leaf the key belongs in splits the
  // share of its parent entry evenly among its own entries. Pages of one
  // level hold about as many entries each, so this follows the key's rank.
  // The bounds as entries, in the planner's own two (their key bytes
  // reused from one weighing to the next).
  auto EntryOf = [](const TBytes& Key, TJetEntry& E) -> const TJetEntry& {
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
    const TJetEntry* Low = Lower.empty() ? nullptr : &EntryOf(Lower, ShareLow_);
    const TJetEntry* High = Upper.empty() ? nullptr : &EntryOf(Upper, ShareHigh_);
    // Low before High: the entries before Low's child are below High too,
    // so High falls in that child exactly when the child's entry (its last
    // key) is not below High, or the child is the page's last.
    const bool Ordered = Low && High && CompareKeyBytes(Lower, Upper) < 0;
    // Both bounds lie below the same entries down to the page where they
    // part (a lookup of one key, down to its leaf): the share of the
    // entry they share bounds the range's.
    TJetDataPage* Page = D->PageCache->Root;
    double Width = 1;
    for (int32_t Depth = 0; Page && Depth <= MaxIndexTreeDepth; ++Depth) {
      const int32_t Count = Page->EntryCount();
      if (Count <= 0) return 0;
      const int32_t From = PositionIn(*Page, Low, true);
      if (Page->IsLeaf) {
        if (LowerLeaf && Low) *LowerLeaf = Page;
        return Width * double(std::max(0, PositionIn(*Page, High, false) - From)) / Count;
      }
      const bool Parted = Ordered ? From != Count - 1 && Page->CompareAt(From, *High) < 0
                                  : PositionIn(*Page, High, false) != From;
      if (Parted)
        return std::clamp(Rank(Page, High, false, Width) - Rank(Page, Low, true, Width), 0.0, 1.0);
      Width /= Count;
      if (Width < Below) {
        // The rest of the way to Lower's leaf, which a seek of the range
        // takes next.
        if (LowerLeaf && Low) {
          TJetDataPage* Down = ChildOf(*Page, From);
          for (int32_t Level = Depth + 1; Down && !Down->IsLeaf && Level <= MaxIndexTreeDepth; ++Level) {
            if (Down->EntryCount() <= 0) {
              Down = nullptr;
              break;
            }
            Down = ChildOf(*Down, PositionIn(*Down, Low, true));
          }
          *LowerLeaf = Down && Down->IsLeaf ? Down : nullptr;
        }
        return Width;
      }
      Page = ChildOf(*Page, From);
    }
    return Width;
  } catch (const Exception&) {
    // An index that cannot be read here is walked as before (and reports
    // its fault there).
    return -1;
  }
}

TJetIndex* TJetIndexPlanner::OrderIndexFor(int32_t Column, const TVirtualConstraint& Constraint) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  if (Column < 0 || Column >= Cols->GetCount()) return nullptr;
  const TJetColumn* C = Cols->GetItem(Column);
  // The engine orders a decimal as its number, as its keys do, and a date
  // as its text, which is the date's order (a walk puts the dates before
  // 1899-12-31 in it).
  if (!IsOrderedNumber(C->TypeCode) && !IsKeyedDecimal(*C) && !IsKeyedDate(*C)) return nullptr;
  // An index that leaves out rows whose key columns are all null serves
  // only when a condition on the column rejects nulls anyway.
  bool NullsRejected = false;
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.FieldIndex == Column && (IsKeyOperationCode(It.Operation) || It.Operation == ntIsNotNull))
      NullsRejected = true;
  TJetIndex* Best = nullptr;
  for (const auto& Index : Table.GetIndexes()) {
    if (!Index || !Index->IndexData || Index->GetColumnCount() < 1) continue;
    const TJetColumn* First = Index->GetColumn(0);
    if (!First || !SameText(First->Name, C->Name)) continue;
    if (Index->IndexData->IgnoresNulls() && !NullsRejected) continue;
    if (IsKeyedDecimal(*First) && !DecimalKeysOrdered(*First, Index->IndexData->Columns[0].Flags))
      continue;
    if (!Best || Index->GetColumnCount() < Best->GetColumnCount()) Best = Index.get();
  }
  return Best ? Best : SortingIndexFor(Column, Constraint);
}

TJetIndex* TJetIndexPlanner::SortingIndexFor(int32_t Column, const TVirtualConstraint& Constraint) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  const TJetColumn* C = Cols->GetItem(Column);
  if (!IsIntegerType(C->TypeCode) || C->IsCalculated) return nullptr;
  // An equality the plan has on a column (by name): its rows are never
  // null there, so an index leaving out rows of null keys holds them.
  auto Equality = [&](const TJetColumn* Of) {
    for (const TVirtualConstraintItem& It : Constraint.Items)
      if (It.Operation == ntEqual && Serves(It) && Of &&
          SameText(Cols->GetItem(It.FieldIndex)->Name, Of->Name))
        return true;
    return false;
  };
  TJetIndex* Best = nullptr;
  for (const auto& Index : Table.GetIndexes()) {
    const int32_t Count = Index && Index->IndexData ? Index->GetColumnCount() : 0;
    if (Count < 2 || int32_t(Index->IndexData->Columns.size()) < Count) continue;
    const TJetColumn* Last = Index->GetColumn(Count - 1);
    if (!Last || !SameText(Last->Name, C->Name) || TJetKeyBuilder::DecodableWidth(*Last) == 0)
      continue;
    bool Bound = true;
    for (int32_t J = 0; J + 1 < Count && Bound; ++J) Bound = Equality(Index->GetColumn(J));
    if (Bound && (!Best || Count < Best->GetColumnCount())) Best = Index.get();
  }
  return Best;
}

namespace {

// What reading one entry of an index costs when no row is read for it, in
// rows of a scan in storage order.
constexpr double kEntryCost = 0.25;

}  // namespace

TJetIndexPlanner::TEstimate TJetIndexPlanner::Estimate(const TVirtualConstraint& Constraint) {
  // Reading a row through an index costs what 1 / ScanShare rows of a scan
  // do (ScanShare is where the walk begins to lose), an entry alone far less.
  const double RowCost = 1 / std::max(ScanShare, 1e-9);
  // What a comparison leaves of the rows when nothing better is known: a
  // quarter for one bound, a sixteenth for two, as SQLite guesses.
  constexpr double kOneBound = 0.25;
  const double N = std::max(1.0, double(Table.RowCount));
  // The engine runs the scan once for each value of a list it hands over
  // value by value, whatever road the scan takes: the rows of one run, and
  // what reading them costs, are counted that many times.
  double Runs = 1;
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.FieldIndex != VirtualUnusedField && It.Listed && It.Operation == ntEqual)
      Runs *= std::max(1.0, It.ListLength);
  // The walk down an index to its first key, counted once: the keys of a
  // list's values, the engine's sorted or the source's, are sought in turn
  // through the pages that walk read, so that each value costs the rows it
  // reads, as a road's rows cost wherever the planner weighs one.
  const double Descent = std::log2(N) + 1;
  TEstimate Best{N, N};
  double BestDescent = 0;
  TJetColumns* Cols = Table.GetDisplayColumns();
  for (TJetIndex* Index : Candidates(Constraint)) {
    const int32_t Columns = Index->GetColumnCount();
    const double Keys = std::max(1.0, double(Index->IndexData->UniqueEntryCount));
    int32_t Exact = 0;
    double Narrowed = 1;
    // The key ranges walked (their rows read): one per value of a list
    // taken whole that binds a column no single value binds.
    double Values = 1;
    for (int32_t J = 0; J < Columns; ++J) {
      const TJetColumn* C = Index->GetColumn(J);
      bool Eq = false, Lo = false, Hi = false;
      double Listed = 0;
      for (const TVirtualConstraintItem& It : Constraint.Items) {
        if (!Serves(It) || !C || !SameText(Cols->GetItem(It.FieldIndex)->Name, C->Name)) continue;
        Eq = Eq || It.Operation == ntEqual || It.Operation == ntIsNull;
        if (It.Operation == ntIn) {
          const double L = std::max(1.0, It.ListLength);
          Listed = Listed > 0 ? std::min(Listed, L) : L;
        }
        // A LIKE's prefix bounds the keys on both sides.
        Lo = Lo || It.Operation == ntMore || It.Operation == ntMoreEqual || It.Operation == ntLike;
        Hi = Hi || It.Operation == ntLess || It.Operation == ntLessEqual || It.Operation == ntLike;
      }
      if (Eq || Listed > 0) {
        if (!Eq) Values *= Listed;
        ++Exact;
        continue;
      }
      Narrowed = Lo && Hi ? kOneBound * kOneBound : (Lo || Hi ? kOneBound : 1);
      break;
    }
    // Exact values on all the columns of a unique index: one row a value;
    // on some of them, the rows of one key of those columns, taking the
    // index's keys to spread evenly over its columns.
    double Rows = Exact == Columns && Index->IndexData->IsUnique()
                      ? 1
                      : N / std::pow(Keys, double(Exact) / Columns) * Narrowed;
    Rows = std::clamp(Rows * Values, 1.0, N);
    const double Cost = Rows * (KeysHoldColumns(*Index, Constraint) ? kEntryCost : RowCost) + Descent;
    if (Cost < Best.Cost) {
      Best = {Cost, Rows};
      BestDescent = Descent;
    }
  }
  if (Best.Rows == N && EntriesForAllRows(Constraint) && N * kEntryCost < Best.Cost) {
    Best.Cost = N * kEntryCost;
    BestDescent = 0;
  }
  return {(Best.Cost - BestDescent) * Runs + BestDescent, Best.Rows * Runs};
}

bool TJetIndexPlanner::CanWalkInOrder(const TVirtualConstraint& Constraint, int32_t Column) {
  TJetIndex* Order = OrderIndexFor(Column, Constraint);
  if (!Order) return false;
  // An index that another column leads may narrow the conditions down to
  // far fewer rows than the walk in order would read: the engine sorts
  // those instead (unless it is the index whose walk sorts them).
  TJetColumns* Cols = Table.GetDisplayColumns();
  for (TJetIndex* Index : Candidates(Constraint)) {
    if (Index == Order) continue;
    const TJetColumn* First = Index->GetColumn(0);
    if (!First || !SameText(First->Name, Cols->GetItem(Column)->Name)) return false;
  }
  return true;
}

bool TJetIndexPlanner::WalksForMinMax(const TVirtualConstraint& Constraint, int32_t Column) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  if (Column < 0 || Column >= Cols->GetCount()) return false;
  // Numbers only: the engine puts a long decimal's text after every number,
  // and compares a date as its text.
  const TJetColumn* C = Cols->GetItem(Column);
  if (!IsOrderedNumber(C->TypeCode) || !OrderIndexFor(Column, Constraint)) return false;
  bool Others = false;
  for (const TVirtualConstraintItem& It : Constraint.Items)
    if (It.FieldIndex >= 0 && It.FieldIndex < Cols->GetCount() &&
        !SameText(Cols->GetItem(It.FieldIndex)->Name, C->Name))
      Others = true;
  if (!Others) return true;
  // Rows passing the conditions spread over the walk: the first comes after
  // about N / rows of them. The rows of the conditions are counted from
  // their ranges in the indexes where the engine knows the values it plans
  // with (none known: no range can be told, and none is walked in order).
  const double N = std::max(1.0, double(Table.RowCount));
  double Rows = Estimate(Constraint).Rows;
  for (TJetIndex* Index : Candidates(Constraint)) {
    const TKeyRange Range = CandidateRange(*Index, Constraint, Lower_, Upper_);
    if (Range == krEmpty) return false;
    if (Range == krWhole) continue;
    const double Share = KeyShare(*Index, Lower_, Upper_);
    if (Share >= 0) Rows = std::min(Rows, Share * N);
  }
  return Rows * Rows >= N;
}

bool IsComparisonOperation(TExpressionType Op) { return IsKeyOperationCode(Op) || Op == ntNoEqual; }

// ---------------------------------------------------------------------------
// The road of a scan

uint64_t TJetIndexPlanner::KeyColumns(TJetIndex& Index) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  uint64_t Mask = 0;
  for (int32_t J = 0; J < Index.GetColumnCount(); ++J) {
    const TJetColumn* C = Index.GetColumn(J);
    if (!C || TJetKeyBuilder::DecodableWidth(*C) == 0) break;
    for (int32_t D = 0; D < Cols->GetCount(); ++D)
      if (Cols->GetItem(D) == C) Mask |= uint64_t(1) << std::min(D, 63);
  }
  // Bit 63 stands for every column from 63 on: not all of them are keys.
  return Mask & ~(uint64_t(1) << 63);
}

TJetIndex* TJetIndexPlanner::EntriesForAllRows(const TVirtualConstraint& Constraint) {
  TJetIndex* Best = nullptr;
  int32_t BestWidth = 0;
  for (const auto& Index : Table.GetIndexes()) {
    if (!Index || !Index->IndexData || Index->IndexData->IgnoresNulls()) continue;
    if (!KeysHoldColumns(*Index, Constraint)) continue;
    // The key bytes a row's entry takes at most (a text its whole length).
    int32_t Width = 0;
    for (int32_t J = 0; J < Index->GetColumnCount(); ++J) {
      const TJetColumn* C = Index->GetColumn(J);
      Width += 1 + (C ? std::max<int32_t>(C->Length, 1) : 255);
    }
    if (!Best || Width < BestWidth) {
      Best = Index.get();
      BestWidth = Width;
    }
  }
  return Best;
}

int64_t TJetIndexPlanner::CountRows() {
  // A linked table's rows live in another file, whose generations are not
  // this channel's.
  const bool Keep = Database.PageChannel && !Table.Is<TJetLinkedTable>();
  const int32_t Generation = Keep ? Database.PageChannel->Generation : -1;
  if (Keep && CountGeneration_ == Generation) return Table.RowCount;
  Table.Connect();
  int64_t Count = 0;
  TVirtualConstraint NoColumns;
  NoColumns.ColumnsUsed = 0;
  if (TJetIndex* Index = EntriesForAllRows(NoColumns)) {
    TJetIndexCursor Cursor(&Table, Index);
    while (Cursor.MoveNextEntry()) ++Count;
  } else {
    TJetCursor Cursor(&Table);
    while (Cursor.Next()) ++Count;
  }
  CountGeneration_ = Keep && Count == Table.RowCount ? Generation : -1;
  return Count;
}

TJetIndex* TJetIndexPlanner::DistinctKeysIndex(int32_t Column) {
  TJetColumns* Cols = Table.GetDisplayColumns();
  if (Table.Is<TJetLinkedTable>() || Column < 0 || Column >= Cols->GetCount()) return nullptr;
  const TJetColumn* C = Cols->GetItem(Column);
  if (C->IsCalculated || !IsIntegerType(C->TypeCode)) return nullptr;
  for (const auto& Index : Table.GetIndexes())
    if (Index && Index->IndexData && Index->GetColumnCount() > 0 && Index->GetColumn(0) == C &&
        !Index->IndexData->Columns.empty())
      return Index.get();
  return nullptr;
}

int64_t TJetIndexPlanner::CountDistinctKeys(int32_t Column) {
  Table.Connect();
  TJetIndex* Index = DistinctKeysIndex(Column);
  if (!Index) throw EJetError("Index column is missing");
  // An index that leaves out rows whose key columns are all null lists
  // every value.
  return CountLeadingKeys(*Index, TBytes(), TBytes(), true);
}

bool TJetIndexPlanner::RangeSettles(TJetIndex& Index, const TVirtualConstraint& Constraint,
                                    TBytes& Lower, TBytes& Upper, TKeyRange& Range) {
  if (Constraint.Items.empty() || Constraint.Items.size() > 64) return false;
  uint64_t Exact = 0;
  Range = CandidateRange(Index, Constraint, Lower, Upper, nullptr, &Exact);
  const uint64_t All = Constraint.Items.size() == 64 ? ~uint64_t(0)
                                                     : (uint64_t(1) << Constraint.Items.size()) - 1;
  // An empty range settles every condition: no key meets the one that
  // emptied it.
  return Range == krEmpty || (Range == krRange && Exact == All);
}

bool TJetIndexPlanner::CountsKeysInRange(int32_t Column, const TVirtualConstraint& Constraint) {
  TJetIndex* Index = DistinctKeysIndex(Column);
  TBytes Lower, Upper;
  TKeyRange Range = krWhole;
  return Index && RangeSettles(*Index, Constraint, Lower, Upper, Range);
}

int64_t TJetIndexPlanner::CountKeysInRange(int32_t Column, const TVirtualConstraint& Constraint,
                                           bool Distinct) {
  Table.Connect();
  TJetIndex* Index = DistinctKeysIndex(Column);
  if (!Index) throw EJetError("Index column is missing");
  TBytes Lower, Upper;
  TKeyRange Range = krWhole;
  if (!RangeSettles(*Index, Constraint, Lower, Upper, Range))
    throw EJetError("The index cannot settle the conditions of the plan");
  return Range == krEmpty ? 0 : CountLeadingKeys(*Index, Lower, Upper, Distinct);
}

int64_t TJetIndexPlanner::CountLeadingKeys(TJetIndex& Index, const TBytes& Lower,
                                           const TBytes& Upper, bool Distinct) {
  const TJetColumn* C = Index.GetColumn(0);
  if (!C || Index.IndexData->Columns.empty()) throw EJetError("Index column is missing");
  const size_t Width = TJetKeyBuilder::DecodableWidth(*C);
  const bool Ascending = (Index.IndexData->Columns[0].Flags & 1) != 0;
  // The entries of the range, in key order: the values of the first
  // column, alike bytes for alike values, NULL keys left out (each run of
  // alike values counted once where only distinct values count).
  TJetIndexCursor Cursor(&Table, &Index);
  int64_t Count = 0;
  uint8_t Last[TJetKeyBuilder::kMaxDecodableWidth + 1];
  size_t LastLength = 0;
  for (bool More = Cursor.FindFirstInRange(Lower, Upper, false); More;
       More = Cursor.NextInRun() || Cursor.FindNextInRange()) {
    const auto [Key, Length] = Cursor.CurrentKey();
    const size_t N = TJetKeyBuilder::DecodableLength(Width, Ascending, false, Key, Key + Length);
    // The page's reader refuses a key of no row's shape.
    if (N == 0) throw EJetError("Invalid index page layout");
    if (N == 1) continue;
    if (Distinct) {
      if (N == LastLength && std::memcmp(Key, Last, N) == 0) continue;
      std::memcpy(Last, Key, N);
      LastLength = N;
    }
    ++Count;
  }
  return Count;
}

namespace {

// The items of a plan marked Settled, a bit each (the first 64).
uint64_t SettledItems(const TVirtualConstraint& Constraint) {
  uint64_t Bits = 0;
  for (size_t I = 0; I < Constraint.Items.size() && I < 64; ++I)
    if (Constraint.Items[I].Settled) Bits |= uint64_t(1) << I;
  return Bits;
}

}  // namespace

void TJetIndexPlanner::SettleConditions(TVirtualConstraint& Constraint, bool OnlyReads) {
  for (TVirtualConstraintItem& It : Constraint.Items) It.Settled = false;
  Constraint.SettlingIndex = -1;
  // Another index could serve the plan (the walk would give up its choice
  // by the values), or the walk must give an order.
  if (Constraint.OrderColumn >= 0 || Constraint.Items.size() > 64) return;
  const std::vector<TJetIndex*>& Found = Candidates(Constraint);
  if (Found.size() != 1) return;
  TJetIndex* Index = Found[0];
  // Every condition on the index's columns must be known now (a number
  // constant, or a NULL test): a value that comes only with the filter
  // could bound the walk otherwise (an equality given as a parameter makes
  // the column one key) and leave a settled condition unapplied.
  TJetColumns* Cols = Table.GetDisplayColumns();
  for (const TVirtualConstraintItem& It : Constraint.Items) {
    if (It.FieldIndex < 0 || It.FieldIndex >= Cols->GetCount() || IsNullTest(It.Operation))
      continue;
    for (int32_t J = 0; J < Index->GetColumnCount(); ++J) {
      const TJetColumn* C = Index->GetColumn(J);
      if (C && SameText(C->Name, Cols->GetItem(It.FieldIndex)->Name) &&
          It.Value.ValueType != vrInteger && It.Value.ValueType != vrFloat)
        return;
    }
  }
  // A walk that reads rows settles the conditions only where it is the
  // road taken without them: a wide range is read faster by a scan in
  // storage order, which the engine then filters. Every scan of the plan
  // walks the index that settles: the road is weighed as for a statement
  // that may write, unless the one compiled writes nothing and none
  // running writes now (the rows' pages then stay in the cache, and the
  // filter itself would walk a range that wide).
  if (!KeysHoldColumns(*Index, Constraint)) {
    TScan Road;
    int8_t ReadsOnly = OnlyReads ? -1 : 0;
    ChooseScan(Constraint, Road, &ReadsOnly);
    if (Road.Index != Index) return;
  }
  int32_t Position = -1;
  const auto& Indexes = Table.GetIndexes();
  for (size_t I = 0; I < Indexes.size(); ++I)
    if (Indexes[I].get() == Index) Position = int32_t(I);
  if (Position < 0) return;
  uint64_t Exact = 0;
  TBytes Lower, Upper;
  if (CandidateRange(*Index, Constraint, Lower, Upper, nullptr, &Exact) == krWhole || Exact == 0)
    return;
  for (size_t I = 0; I < Constraint.Items.size(); ++I)
    Constraint.Items[I].Settled = (Exact >> I & 1) != 0;
  Constraint.SettlingIndex = Position;
}

const TVirtualConstraintItem* TJetIndexPlanner::IntegerEquality(const TVirtualConstraint& Constraint,
                                                                 size_t Position) {
  if (Position >= Constraint.Items.size() || Constraint.OrderColumn >= 0 ||
      Constraint.SettlingIndex >= 0 || Constraint.IndexItemCount <= 0)
    return nullptr;
  const TVirtualConstraintItem& It = Constraint.Items[Position];
  if (It.Operation != ntEqual || It.Value.ValueType != vrInteger || It.FieldIndex < 0) return nullptr;
  // The equality alone names its column; the other conditions are checked
  // on the rows of its key (by the engine, or by the cursor where it
  // checks them itself), whichever road takes them.
  for (size_t I = 0; I < Constraint.Items.size(); ++I) {
    const TVirtualConstraintItem& Other = Constraint.Items[I];
    if (I != Position && (Other.FieldIndex == It.FieldIndex || Other.Operation == ntIn || Other.Listed))
      return nullptr;
  }
  return &It;
}

bool TJetIndexPlanner::RepeatEquality(const TVirtualConstraint& Constraint, TScan& Scan) {
  const TEqualityRoad& R = Equality_;
  if (!R.Index || Constraint.Items.size() != R.ItemCount) return false;
  const TVirtualConstraintItem* It = IntegerEquality(Constraint, R.Position);
  if (!It || !Database.PageChannel || R.Generation != Database.PageChannel->Generation ||
      It->FieldIndex != R.FieldIndex || It->Collation != R.Collation ||
      Constraint.IndexItemCount != R.IndexItemCount || Constraint.ColumnsUsed != R.ColumnsUsed)
    return false;
  // Another index the plan's other conditions name may serve better than a
  // key of one that is not unique.
  if (!R.Unique) {
    const std::vector<TJetIndex*>& Found = Candidates(Constraint);
    if (Found.size() != 1 || Found[0] != R.Index) return false;
  }
  Scan.Index = R.Index;
  Scan.KeysOnly = R.KeysOnly;
  if (!IntegerPointRange(R.TypeCode, R.Ascending, It->Value.IntValue, Scan.Lower, Scan.Upper)) {
    Scan.Range = krEmpty;
    return true;
  }
  Scan.Range = krRange;
  if (R.Unique) {
    Scan.OneKey = Scan.OneEntry = true;
    return true;
  }
  // The key weighed as ChooseScan weighs its one candidate; a key that
  // holds too large a share for it is left to ChooseScan, which then finds
  // the scan cheaper.
  double Switch = ScanShare;
  TJetDataPage* Leaf = nullptr;
  double Share = KeyShare(*R.Index, Scan.Lower, Scan.Upper, R.KeysOnly ? 0 : Switch, &Leaf);
  if (Share < 0) {
    Share = Switch;
  } else if (!R.KeysOnly && Share > Switch) {
    // ChooseScan weighs afresh from no road, as if this one was never
    // tried.
    Scan.Reset();
    return false;
  }
  const double Cost = Share * (R.KeysOnly ? kEntryCost : 1 / std::max(Switch, 1e-9));
  if (!(Cost < 1)) {
    Scan.Reset();
    return false;
  }
  Scan.Share = Share;
  Scan.LowerLeaf = Leaf;
  Scan.LowerLeafMod = Leaf ? R.Index->IndexData->PageCache->ModCount : -1;
  return true;
}

bool TJetIndexPlanner::IntegerPointRange(uint8_t TypeCode, bool Ascending, int64_t N, TBytes& Lower,
                                         TBytes& Upper) {
  // The key of the integer, as CandidateRange builds it for a point; an
  // integer outside the column's type has none.
  int64_t Min = INT64_MIN, Max = INT64_MAX;
  switch (TypeCode) {
    case jdtByte: Min = 0; Max = 255; break;
    case jdtInteger: Min = -32768; Max = 32767; break;
    case jdtLong: Min = INT32_MIN; Max = INT32_MAX; break;
    default: break;
  }
  if (N < Min || N > Max) {
    Lower.clear();
    Upper.clear();
    return false;
  }
  // Built on the stack and copied into both bounds (a probe per outer row
  // of a join builds this pair each time, in the memory of the last: the
  // bounds come emptied, and a copy fills no zeros first as growing would).
  const size_t Length = 1 + TJetKeyBuilder::WholeNumberWidth(TypeCode);
  uint8_t Key[1 + TJetKeyBuilder::WholeNumberWidth(jdtBigInt)];
  Key[0] = Ascending ? 0x7F : 0x80;
  TJetKeyBuilder::PutWholeNumber(TypeCode, N, Ascending, Key + 1);
  Lower.assign(Key, Key + Length);
  Upper.assign(Key, Key + Length);
  ToKeySuccessor(Upper);
  return true;
}

void TJetIndexPlanner::KeepEquality(const TVirtualConstraint& Constraint, const TScan& Scan) {
  if (!Database.PageChannel || Table.Is<TJetLinkedTable>() || Scan.Range != krRange ||
      !Scan.Index || !Scan.Index->IndexData || Scan.Index->GetColumnCount() != 1)
    return;
  const bool Unique = Scan.OneEntry;
  // An index that is not unique only as the plan's one candidate, its key
  // taken as a range (not as every entry the plan reads).
  if (!Unique) {
    if (Scan.OneKey || Scan.Index->IndexData->IsUnique()) return;
    const std::vector<TJetIndex*>& Found = Candidates(Constraint);
    if (Found.size() != 1 || Found[0] != Scan.Index) return;
  }
  const TJetColumn* C = Scan.Index->GetColumn(0);
  TJetColumns* Cols = Table.GetDisplayColumns();
  if (!C || !IsIntegerType(C->TypeCode)) return;
  // The equality on the index's one column.
  size_t Position = 0;
  const TVirtualConstraintItem* It = nullptr;
  for (; Position < Constraint.Items.size() && !It; ++Position) {
    const int32_t Field = Constraint.Items[Position].FieldIndex;
    if (Field >= 0 && Field < Cols->GetCount() && SameText(Cols->GetItem(Field)->Name, C->Name))
      It = IntegerEquality(Constraint, Position);
  }
  if (!It) return;
  const bool Ascending = (Scan.Index->IndexData->Columns[0].Flags & 1) != 0;
  // The range taken is the integer's one key, as RepeatEquality builds it.
  if (!Unique) {
    TBytes Lower, Upper;
    if (!IntegerPointRange(C->TypeCode, Ascending, It->Value.IntValue, Lower, Upper) ||
        Lower != Scan.Lower || Upper != Scan.Upper)
      return;
  }
  Equality_ = {Database.PageChannel->Generation,
               It->FieldIndex,
               It->Collation,
               Constraint.IndexItemCount,
               Constraint.ColumnsUsed,
               Scan.Index,
               C->TypeCode,
               Ascending,
               Scan.KeysOnly,
               Unique,
               Position - 1,
               Constraint.Items.size()};
}

bool TJetIndexPlanner::PagesFitInCache() {
  // A walk in key order reads the rows' pages in no order: where they do
  // not all fit in the page cache, most rows read their page from the file
  // again, and the walk loses to the scan early. (A linked table's pages
  // are another file's, in another cache.)
  if (Table.Is<TJetLinkedTable>() || !Database.PageChannel || !Database.PageChannel->Cache)
    return false;
  const TJetUsageMap* Owned = Table.GetOwnedPages();
  if (!Owned || Owned->FirstSet < 0 || Owned->LastSet < Owned->FirstSet) return false;
  const int64_t Span = int64_t(Owned->LastSet) - Owned->FirstSet + 1;
  return Span <= Database.PageChannel->Cache->GetReadRoom();
}

double TJetIndexPlanner::WidenedShare(int8_t* ReadsOnly) {
  if (!ReadsOnly || CachedScanShare <= ScanShare || !PagesFitInCache()) return ScanShare;
  if (*ReadsOnly < 0) *ReadsOnly = ReadsOnlyCheck_ && ReadsOnlyCheck_() ? 1 : 0;
  return *ReadsOnly ? CachedScanShare : ScanShare;
}

void TJetIndexPlanner::ChooseScan(const TVirtualConstraint& Constraint, TScan& Scan,
                                  int8_t* ReadsOnly) {
  Scan.Reset();
  if (Constraint.SettlingIndex >= 0) {
    // The engine left the settled conditions to this walk: it takes the
    // index that settles them, whatever their share of it.
    const auto& Indexes = Table.GetIndexes();
    TJetIndex* Index = size_t(Constraint.SettlingIndex) < Indexes.size()
                           ? Indexes[size_t(Constraint.SettlingIndex)].get()
                           : nullptr;
    if (!Index || !Index->IndexData)
      throw EJetError("The index that settles the conditions of the plan is gone");
    uint64_t Exact = 0;
    Scan.Index = Index;
    Scan.Range =
        CandidateRange(*Index, Constraint, Scan.Lower, Scan.Upper, &Scan.OneKey, &Exact, &Scan.OneEntry);
    Scan.KeysOnly = KeysHoldColumns(*Index, Constraint);
    // The engine gives the constants it planned with; a condition that its
    // range did not settle now would go unchecked.
    const uint64_t Wanted = SettledItems(Constraint);
    if (Scan.Range != krEmpty && (Exact & Wanted) != Wanted)
      throw EJetError("The index cannot settle the conditions of the plan");
    return;
  }
  if (Constraint.OrderColumn >= 0) {
    // The order is wanted: the index that gives it, whatever share of it
    // the conditions leave.
    TJetIndex* Index = OrderIndexFor(Constraint.OrderColumn, Constraint);
    if (!Index) throw EJetError("No index gives the order of column %d", {Constraint.OrderColumn});
    Scan.Index = Index;
    Scan.Range =
        CandidateRange(*Index, Constraint, Scan.Lower, Scan.Upper, &Scan.OneKey, nullptr, &Scan.OneEntry);
    Scan.KeysOnly = KeysHoldColumns(*Index, Constraint);
    return;
  }
  // Each road costs about what it reads, in rows of a scan in storage
  // order: the scan 1; a walk through an index its share of the index
  // times the cost of reading a row through it (1 / ScanShare, so that a
  // walk over more than ScanShare of its index loses to the scan), or,
  // when its entries hold every column the engine reads, times the cost
  // of an entry, a fraction of a row. A range that holds no key, or one
  // key of a unique index, is taken at once. The engine checks every
  // condition on the rows either way.
  // An equality of the shape of the last: the road taken then.
  if (RepeatEquality(Constraint, Scan)) return;
  // The switch is widened (see WidenedShare) once a range that reads rows
  // is found wider than ScanShare, never before: a narrower one is walked
  // whatever the answer.
  double Switch = ScanShare;
  bool Widened = false;
  double RowCost = 1 / std::max(Switch, 1e-9);
  double Best = 1;
  auto Take = [&](TJetIndex* Index, TKeyRange Range, bool OneKey, bool KeysOnly, bool OneEntry) {
    Scan.Index = Index;
    Scan.Range = Range;
    Scan.OneKey = OneKey;
    Scan.OneEntry = OneEntry;
    Scan.KeysOnly = KeysOnly;
    Scan.Lower.swap(Lower_);
    Scan.Upper.swap(Upper_);
    // A leaf found while weighing another candidate is no leaf of this
    // one's index (the caches' counts may agree): the taker that weighed
    // this one's range sets its own.
    Scan.LowerLeaf = nullptr;
    Scan.LowerLeafMod = -1;
  };
  if (Constraint.IndexItemCount > 0) {
    const std::vector<TJetIndex*>& Found = Candidates(Constraint);
    // One key of a unique index is one row at most: it is taken before any
    // other index's range is weighed (which reads pages of that index).
    if (Found.size() > 1)
      for (TJetIndex* Index : Found) {
        if (!Index->IndexData || !Index->IndexData->IsUnique()) continue;
        bool OneKey = false, OneEntry = false;
        const TKeyRange Range = CandidateRange(*Index, Constraint, Lower_, Upper_, &OneKey, nullptr, &OneEntry);
        if (Range != krWhole && (Range == krEmpty || OneKey)) {
          Take(Index, Range, OneKey, KeysHoldColumns(*Index, Constraint), OneEntry);
          KeepEquality(Constraint, Scan);
          return;
        }
      }
    for (TJetIndex* Index : Found) {
      bool OneKey = false, OneEntry = false;
      const TKeyRange Range = CandidateRange(*Index, Constraint, Lower_, Upper_, &OneKey, nullptr, &OneEntry);
      if (Range == krWhole) continue;
      const bool KeysOnly = KeysHoldColumns(*Index, Constraint);
      if (Range == krEmpty || OneKey) {
        Take(Index, Range, OneKey, KeysOnly, OneEntry);
        KeepEquality(Constraint, Scan);
        return;
      }
      // One candidate only needs to know whether it beats the scan.
      TJetDataPage* Leaf = nullptr;
      double Share =
          KeyShare(*Index, Lower_, Upper_, Found.size() == 1 && !KeysOnly ? Switch : 0, &Leaf);
      // An index that cannot tell is walked unless another tells less.
      if (Share < 0) {
        Share = Switch;
      } else if (!KeysOnly && Share > Switch && !Widened) {
        Widened = true;
        if (const double Wide = WidenedShare(ReadsOnly); Wide > Switch) {
          // A walk taken before costs its share at the new switch.
          if (Scan.Index && !Scan.KeysOnly) Best = Scan.Share / Wide;
          Switch = Wide;
          RowCost = 1 / Switch;
        }
      }
      const double Cost = Share * (KeysOnly ? kEntryCost : RowCost);
      const bool Better =
          Cost < Best ||
          (Cost == Best && Scan.Index && Database.PartialIndex == apSmallest &&
           Index->IndexData->UniqueEntryCount < Scan.Index->IndexData->UniqueEntryCount);
      if (!Better) continue;
      Best = Cost;
      Take(Index, Range, false, KeysOnly, false);
      Scan.Share = Share;
      Scan.LowerLeaf = Leaf;
      Scan.LowerLeafMod = Leaf ? Index->IndexData->PageCache->ModCount : -1;
    }
    if (Scan.Index && Found.size() == 1) KeepEquality(Constraint, Scan);
  }
  // Every row, when their entries in an index hold all the engine reads.
  if (!Scan.Index && kEntryCost < Best)
    if (TJetIndex* Index = EntriesForAllRows(Constraint)) {
      Lower_.clear();
      Upper_.clear();
      Take(Index, krWhole, false, true, false);
    }
}

bool TJetIndexPlanner::ChooseListScan(TVirtualConstraint& Constraint, int32_t Item,
                                      const std::vector<TVirtualValue>& Values, TScan& Scan,
                                      std::vector<TKeyBounds>& Ranges, int8_t* ReadsOnly) {
  Ranges.clear();
  if (Item < 0 || size_t(Item) >= Constraint.Items.size() ||
      Constraint.Items[size_t(Item)].Operation != ntIn || Constraint.OrderColumn >= 0 ||
      Constraint.SettlingIndex >= 0)
    return false;
  // A number or a blob compares with a text column by rules of its own,
  // and a text or a blob with a number column (the engine reads '7' as 7
  // there): such a list leaves the rows to the engine. NULL equals no row.
  TJetColumns* Cols = Table.GetDisplayColumns();
  const int32_t Field = Constraint.Items[size_t(Item)].FieldIndex;
  if (Field < 0 || Field >= Cols->GetCount()) return false;
  const bool Numbers = IsIntegerType(Cols->GetItem(Field)->TypeCode);
  for (const TVirtualValue& V : Values) {
    const bool Text = V.ValueType == vrWideString || V.ValueType == vrAnsiString;
    const bool Number = V.ValueType == vrInteger || V.ValueType == vrFloat;
    if (V.ValueType != vrNull && !(Numbers ? Number : Text)) return false;
  }
  // Each value's road as an equality, the item restored whatever happens.
  TVirtualConstraintItem& It = Constraint.Items[size_t(Item)];
  struct TRestore {
    TVirtualConstraintItem& It;
    TVirtualValue Value;
    ~TRestore() {
      It.Operation = ntIn;
      It.Value = std::move(Value);
    }
  } Restore{It, std::move(It.Value)};
  It.Operation = ntEqual;
  TJetIndex* Index = nullptr;
  double Share = 0;
  // ChooseScan may give a bound of a share rather than the share: the
  // shares are weighed exactly once their bounds add up past the scan's.
  bool Weighed = false;
  // Widened as in ChooseScan, once the values' ranges hold more than
  // ScanShare.
  double Switch = ScanShare;
  bool Widened = false;
  auto ShareOf = [&](const TKeyBounds& R) {
    const double S = KeyShare(*Index, R.Lower, R.Upper);
    return S < 0 ? Switch : S;
  };
  TScan One;
  for (const TVirtualValue& V : Values) {
    if (V.ValueType == vrNull) continue;
    It.Value = V;
    ChooseScan(Constraint, One, ReadsOnly);
    if (One.Range == krEmpty) continue;
    // Every value must walk the same index; a value whose keys the index
    // cannot narrow, or whose share is the table's, makes the scan cheaper.
    if (!One.Index || One.Range != krRange || (Index && One.Index != Index)) return false;
    Index = One.Index;
    Ranges.push_back({std::move(One.Lower), std::move(One.Upper)});
    Share += Weighed ? ShareOf(Ranges.back()) : One.Share;
    if (Share > Switch && !Widened) {
      Widened = true;
      Switch = WidenedShare(ReadsOnly);
    }
    if (Share > Switch && !Weighed) {
      Weighed = true;
      Share = 0;
      for (const TKeyBounds& R : Ranges) Share += ShareOf(R);
    }
    if (Share > Switch) return false;
  }
  // The ranges in key order, those that overlap (equal values, or texts
  // whose keys fold alike) made one, so that no row comes twice.
  std::sort(Ranges.begin(), Ranges.end(), [](const TKeyBounds& A, const TKeyBounds& B) {
    return CompareKeyBytes(A.Lower, B.Lower) < 0;
  });
  size_t Kept = 0;
  for (size_t I = 0; I < Ranges.size(); ++I) {
    if (Kept > 0) {
      TKeyBounds& Last = Ranges[Kept - 1];
      if (Last.Upper.empty() || CompareKeyBytes(Ranges[I].Lower, Last.Upper) < 0) {
        if (!Last.Upper.empty() &&
            (Ranges[I].Upper.empty() || CompareKeyBytes(Ranges[I].Upper, Last.Upper) > 0))
          Last.Upper = std::move(Ranges[I].Upper);
        continue;
      }
    }
    if (Kept != I) Ranges[Kept] = std::move(Ranges[I]);
    ++Kept;
  }
  Ranges.resize(Kept);
  Scan.Index = Index;
  Scan.Range = Ranges.empty() ? krEmpty : krRange;
  Scan.OneKey = false;
  Scan.OneEntry = false;
  // The rows are read: the engine checks the list on each.
  Scan.KeysOnly = false;
  Scan.Share = Share;
  Scan.LowerLeaf = nullptr;
  Scan.LowerLeafMod = -1;
  Scan.Lower.clear();
  Scan.Upper.clear();
  return true;
}

}  // namespace ax
