/*
 * Backs the engine's virtual-table interface with a record source: it turns engine values into
 * field values, tests rows against the constraints of a query plan, and builds the CREATE TABLE
 * text that declares the columns. Free helpers reproduce the engine's ordering of values (number
 * before text before blob), its text collations and type affinities, and read date texts in the
 * engine's ISO form before trying the local format settings. TVirtualData keeps the field
 * descriptions, the plan constraints and named local indexes. PrepareConstraint converts a
 * constraint's values to the indexed field's type so that TVirtualLocalIndex can compare keys
 * directly after Sort has ordered its items and counted the leading null keys. Rows are walked by
 * FirstRecord and NextRecord, which position by record id and skip rows for which OmitRecord finds
 * a failing item; Reset drops indexes and constraints together.
 */
#include "access/CRVirtualData.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "access/DateTexts.h"
#include "core/CRTimeStamp.h"
#include "rtl/Currency.h"
#include "rtl/DecimalText.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Text.h"
#include "sqlite/LiteParserVirtual.h"

namespace ax {

namespace {

// vrString counts as text along with the ANSI and wide kinds.
bool IsTextType(TVirtualType T) {
  return T == vrString || T == vrAnsiString || T == vrWideString;
}

// The value as 8-bit (UTF-8) text.
std::string ValueText(const TVirtualValue& Value) {
  // A string variant wins over the typed fields; otherwise a wide value is converted to UTF-8, and
  // anything else falls back to AnsiStrValue.
  if (VarIsStr(Value.Value)) return Value.Value.AsString();
  if (Value.ValueType == vrWideString) return detail::WideToUtf8(Value.WideStrValue, 0xFFFD);
  return Value.AnsiStrValue;
}

// The blob object a variant refers to, or null.
TBlob* BlobOf(const Variant& V) {
  // Only a by-reference unknown-interface variant can carry a shared object; any other variant, a
  // byte array included, gives null here.
  if (V.VarType() != (varByRef | varUnknown)) return nullptr;
  TSharedObject* Obj = TSharedObject::FromVariant(V);
  return Obj && Obj->Is<TBlob>() ? static_cast<TBlob*>(Obj) : nullptr;
}

// The bytes of a binary value: a blob's content, a byte array, or the text.
TBytes BinaryBytes(const Variant& V) {
  // Order matters: a blob is tested before arrays, and an empty or null variant yields no bytes
  // rather than the text of an empty variant.
  if (TBlob* B = BlobOf(V)) return B->GetAsBytes();
  if (V.IsArray()) return VarArrayToBytes(V);
  if (V.IsEmpty() || V.IsNull()) return {};
  std::string S = V.AsString();
  return TBytes(S.begin(), S.end());
}

int32_t Sign(int64_t C) { return C < 0 ? -1 : (C > 0 ? 1 : 0); }

// Whether a comparison result c satisfies the operation.
bool Satisfies(TExpressionType Op, int32_t C) {
  // Only the five ordering comparisons are known here; not-equal and the null tests return false,
  // so callers handle them before calling.
  switch (Op) {
    case ntEqual: return C == 0;
    case ntMore: return C > 0;
    case ntLess: return C < 0;
    case ntMoreEqual: return C >= 0;
    case ntLessEqual: return C <= 0;
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

int32_t CompareVirtualText(const AnsiString& A, const AnsiString& B,
                           TVirtualCollationType Collation) {
  // Bytes compare unsigned over the shorter text, then the shorter text is
  // the smaller.
  auto Bytewise = [](std::string_view X, std::string_view Y) -> int32_t {
    // Example: "ab" against "abc" matches over two bytes, then the shorter text wins and gives -1.
    // Unsigned bytes put UTF-8 lead bytes after ASCII.
    size_t N = std::min(X.size(), Y.size());
    for (size_t I = 0; I < N; ++I) {
      uint8_t L = uint8_t(X[I]), R = uint8_t(Y[I]);
      if (L != R) return L < R ? -1 : 1;
    }
    return X.size() == Y.size() ? 0 : (X.size() < Y.size() ? -1 : 1);
  };
  // vcCustom has no comparer of its own here and orders bytewise like BINARY.
  switch (Collation) {
    case vcBinary:
    case vcCustom:
      return Bytewise(A, B);
    case vcNocase: {
      // The engine's NOCASE: ASCII letters fold to lower case (so "_" and
      // "[" come before the letters), and a U+0000 that both texts hold at
      // one place ends the comparison there: what follows it is not
      // compared, only the lengths are.
      auto Lower = [](char C) -> uint8_t {
        const uint8_t B = uint8_t(C);
        return B >= 'A' && B <= 'Z' ? uint8_t(B + ('a' - 'A')) : B;
      };
      // Example: "ABC" against "abd" folds to equal a and b, then c < d gives -1; "A\0x" against
      // "a\0y" stops at the shared NUL, and equal lengths give 0.
      const size_t N = std::min(A.size(), B.size());
      for (size_t I = 0; I < N; ++I) {
        const uint8_t L = Lower(A[I]), R = Lower(B[I]);
        if (L != R) return L < R ? -1 : 1;
        if (L == 0) break;
      }
      return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
    }
    case vcRTrim: {
      // The engine's RTRIM leaves out trailing blanks only.
      auto Trim = [](std::string_view S) {
        // Example: "a  " and "a" both trim to "a" and compare equal; a trailing tab is kept and
        // compared.
        size_t L = S.size();
        while (L > 0 && S[L - 1] == ' ') --L;
        return S.substr(0, L);
      };
      return Bytewise(Trim(A), Trim(B));
    }
  }
  // An unlisted collation value compares every pair as equal.
  return 0;
}

namespace {

// The engine's storage classes in its order of values.
enum TEngineClass { ecNumber, ecText, ecBlob };

// Arrays count as blobs; booleans are not taken as numbers and fall to the text class.
TEngineClass EngineClassOf(const Variant& V) {
  if (BlobOf(V) || V.IsArray()) return ecBlob;
  if (VarIsNumeric(V) && V.VarType() != varBoolean) return ecNumber;
  return ecText;
}

// A number exactly as long double (which holds every 64-bit integer and
// every double).
long double NumberValue(const Variant& V) {
  if (V.VarType() == varUInt64) return static_cast<long double>(V.AsUInt64());
  if (VarIsOrdinal(V)) return static_cast<long double>(V.AsInt64());
  return static_cast<long double>(V.AsDouble());
}

}  // namespace

int32_t CompareEngineValues(const Variant& A, const Variant& B, TVirtualCollationType Collation) {
  const TEngineClass CA = EngineClassOf(A), CB = EngineClassOf(B);
  // Classes decide first: any number sorts before any text, so 3 against "3" gives -1.
  if (CA != CB) return CA < CB ? -1 : 1;
  switch (CA) {
    case ecNumber: {
      const long double X = NumberValue(A), Y = NumberValue(B);
      // Comparing as long double keeps a UInt64 above the int64 range, or a large int64 against a
      // double, in its true order.
      return X < Y ? -1 : (X > Y ? 1 : 0);
    }
    case ecText: return CompareVirtualText(A.AsString(), B.AsString(), Collation);
    case ecBlob: {
      const TBytes X = BinaryBytes(A), Y = BinaryBytes(B);
      const size_t N = std::min(X.size(), Y.size());
      // memcmp is skipped when N is 0, since an empty vector's data() may be null; the length then
      // decides, as for text.
      const int C = N ? std::memcmp(X.data(), Y.data(), N) : 0;
      if (C != 0) return C < 0 ? -1 : 1;
      return X.size() == Y.size() ? 0 : (X.size() < Y.size() ? -1 : 1);
    }
  }
  return 0;
}

Variant EngineTextAffinity(const Variant& V) {
  // Only numbers change: text and blobs pass through. Integers are written in decimal, reals
  // through EngineRealText.
  if (EngineClassOf(V) != ecNumber) return V;
  if (V.VarType() == varUInt64) return Variant(std::to_string(V.AsUInt64()));
  if (VarIsOrdinal(V)) return Variant(std::to_string(V.AsInt64()));
  return Variant(EngineRealText(V.AsDouble()));
}

Variant EngineNumericAffinity(const Variant& V) {
  // Non-strings, and strings that ReadDecimalNumber rejects, come back unchanged, so "abc" stays
  // text.
  if (!VarIsStr(V)) return V;
  const std::string Text = V.AsString();
  TDecimalNumber N;
  if (!ReadDecimalNumber(Text, N)) return V;
  // A whole number without a point or an exponent that fits is an integer.
  if (N.Fraction.empty() && N.Exponent == 0 && Text.find_first_of(".eE") == std::string::npos) {
    int64_t I = 0;
    if (TryStrToInt64(Trim(Text), I)) return Variant(I);
  }
  double D = 0;
  std::string Plain(Trim(Text));
  const char* First = Plain.c_str();
  // std::from_chars does not accept a leading '+', so it is skipped here.
  if (*First == '+') ++First;
  const auto R = std::from_chars(First, Plain.c_str() + Plain.size(), D);
  // Any parse error other than a range error leaves the text as it was.
  if (R.ec != std::errc() && R.ec != std::errc::result_out_of_range) return V;
  if (R.ec == std::errc::result_out_of_range)
    D = std::strtod(Plain.c_str(), nullptr);  // past the range: infinity or zero
  return Variant(D);
}

// Control characters and space count as blanks; NUL is excluded so it is never trimmed away.
bool IsDateTextBlank(char C) noexcept { return C != '\0' && uint8_t(C) <= 32; }

// Normalizes a date text for the date reader: trims blanks, puts one blank in place of the 'T' or
// blank between date and time, and drops a 'Z' after the last digit. A text not shaped like y-m-d
// followed by a time, or like h:n, comes back trimmed but otherwise unchanged.
std::string PlainDateText(const std::string& Given) {
  size_t From = 0, To = Given.size();
  while (From < To && IsDateTextBlank(Given[From])) ++From;
  while (To > From && IsDateTextBlank(Given[To - 1])) --To;
  const std::string S = Given.substr(From, To - From);
  size_t P = 0;
  auto Digits = [&](size_t Min, size_t Max) {
    const size_t Start = P;
    while (P < S.size() && P - Start < Max && S[P] >= '0' && S[P] <= '9') ++P;
    return P - Start >= Min;
  };
  auto Is = [&](char C) { return P < S.size() && S[P] == C; };
  auto IsDigitAt = [&](size_t I) { return I < S.size() && S[I] >= '0' && S[I] <= '9'; };
  // A 'Z' after the last digit of a time: the time is taken as written.
  auto WithoutZone = [](std::string R) {
    if (R.size() >= 2 && R.back() == 'Z' && R[R.size() - 2] >= '0' && R[R.size() - 2] <= '9')
      R.pop_back();
    return R;
  };
  // A year of one to four digits, as every date text writes it.
  if (!Digits(1, 4)) return S;
  if (Is(':')) {
    // A time alone: "h:nn..." perhaps ending in 'Z'.
    return P <= 2 && IsDigitAt(P + 1) ? WithoutZone(S) : S;
  }
  if (!Is('-')) return S;
  ++P;
  if (!Digits(1, 2) || !Is('-')) return S;
  ++P;
  // After the day must come 'T' or a blank followed by a digit; a date alone such as yyyy-mm-dd is
  // returned unchanged.
  if (!Digits(1, 2) || !(Is('T') || Is(' ')) || !IsDigitAt(P + 1)) return S;
  std::string R = S;
  // Example: a text shaped yyyy-mm-ddThh:nn:ssZ becomes yyyy-mm-dd hh:nn:ss.
  R[P] = ' ';
  return WithoutZone(std::move(R));
}

namespace {

// The fraction of a second (microseconds) that the date reader hands back
// apart, added to R so that times that differ below a second stay
// different: rounded half up to the milliseconds a date-time holds, within
// the value's own day (the last half millisecond of a day is its
// 23:59:59.999, never midnight of the next). A date (21) keeps none.
TDateTime WithFraction(uint16_t DataType, TDateTime R, uint32_t Fraction) {
  // Example: a fraction of 1500 microseconds rounds to 2 ms; 999600 rounds to 1000 ms, which at
  // 23:59:59 is held to 999 so the value does not roll into the next day.
  if (Fraction == 0 || DataType == 21) return R;
  int64_t Ms = (int64_t(Fraction) + 500) / 1000;
  // Seconds is the time part of R in whole seconds, taken from the absolute fraction so that
  // negative day numbers work too.
  const double Seconds = std::round(std::fabs(R - std::trunc(R)) * 86400.0);
  if (Seconds >= 86399.0 && Ms >= 1000) Ms = 999;
  const double Day = double(Ms) / 1000.0 / 86400.0;
  // Negative date-times count their time part away from zero, so the fraction is subtracted.
  return R < 0 ? R - Day : R + Day;
}

}  // namespace

bool TryStrToDateTimeVirtual(uint16_t DataType, const std::string& Given, TDateTime& Value) {
  Value = 0;
  // A NUL is no blank and no part of a date: such a text writes no date.
  if (Given.find('\0') != std::string::npos) return false;
  // A bound date-time reaches here in the engine's own form, which is no
  // number text and reads alike under every setting tried below: read at
  // once.
  uint32_t PlainFraction = 0;
  if (ReadPlainDateTimeText(DataType, Given.data(), Given.size(), Value, PlainFraction)) {
    Value = WithFraction(DataType, Value, PlainFraction);
    return true;
  }
  // Only after the engine's own form fails is the text trimmed and reshaped.
  const std::string Text = PlainDateText(Given);
  // A blank text writes no date.
  if (Text.empty()) return false;
  if (DataType == tcDateTimeVal) {
    // A number text is a day count written in decimal, read as a Date/Time
    // Extended column reads it; one past every double is left to the
    // column, which refuses it as past the calendar.
    double Days = 0;
    // Day counts are read with '.' as the decimal point whatever the locale, so "45000.5" is
    // accepted here before any date parsing.
    if (TryDayCountText(Text, '.', Days)) {
      if (!std::isfinite(Days)) return false;
      Value = Days;
      return true;
    }
    // Any other text without two of the separators of a date or a time
    // (a hexadecimal or currency number, a word) writes no date.
    int32_t Separators = 0;
    // Counting starts at index 1 so a leading '-' sign is no separator: "1,000" has one separator
    // and is refused, while "1.2.3" has two and goes on to the parsers.
    for (size_t I = 1; I < Text.size(); ++I)
      if (std::string_view(",-./:").find(Text[I]) != std::string_view::npos) ++Separators;
    if (Separators < 2) return false;
  }
  auto Parse = [&](char DS, char TS, const std::string& DF, const std::string& TF,
                   bool& Failed) -> TDateTime {
    uint32_t Fraction = 0;
    Failed = false;
    TDateTime R = 0;
    // EConvertError from the parser becomes a plain failure, so both attempts below can run.
    try {
      R = ParseDateTimeText(DataType, Text, DS, TS, DF, TF, false, Fraction, Failed);
    } catch (const EConvertError&) {
      Failed = true;
    }
    if (Failed) return 0;
    return WithFraction(DataType, R, Fraction);
  };
  bool Failed = false;
  // The ISO form with fixed separators comes first, so engine-style texts read the same under any
  // locale; the user's format settings are tried only if it fails.
  Value = Parse('-', ':', "yyyy-mm-dd", "hh:nn:ss", Failed);
  if (!Failed) return true;
  const TFormatSettings& FS = FormatSettings();
  Value = Parse(FS.DateSeparator, FS.TimeSeparator, FS.ShortDateFormat, FS.LongTimeFormat, Failed);
  // On failure Value is reset to 0, so callers that ignore the result still get a defined day.
  if (Failed) Value = 0;
  return !Failed;
}

// Failure is not reported: an unreadable text gives day 0.
TDateTime StrToDateTimeVirtual(uint16_t DataType, const std::string& Text) {
  TDateTime R = 0;
  TryStrToDateTimeVirtual(DataType, Text, R);
  return R;
}

// ---------------------------------------------------------------------------
// TVirtualSQLInfo

namespace {
// Quote pairs in order of preference; FreeQuotePair takes the first pair whose characters the name
// lacks.
const char kQuotePairs[4][2] = {{'[', ']'}, {'"', '"'}, {'`', '`'}, {'\'', '\''}};
}

bool TVirtualSQLInfo::IsQuoted(const std::string& Name) const {
  // A single character such as a lone '"' is no quoted name, since that one character would be
  // both the opening and the closing quote.
  if (Name.size() <= 1) return false;
  for (const auto& P : kQuotePairs)
    if (Name.front() == P[0] && Name.back() == P[1]) return true;
  return false;
}

void TVirtualSQLInfo::FreeQuotePair(const std::string& Name, char& Left, char& Right) const {
  for (const auto& P : kQuotePairs)
    if (Name.find(P[0]) == std::string::npos && Name.find(P[1]) == std::string::npos) {
      Left = P[0];
      Right = P[1];
      return;
    }
  // When every pair occurs in the name, double quotes are returned anyway; QuoteFieldName then
  // doubles the inner ones.
  Left = Right = '"';
}

// ---------------------------------------------------------------------------
// TVirtualLocalIndex

TVirtualLocalIndex::TVirtualLocalIndex(TVirtualData* AData, int32_t Capacity)
    : Data(AData), Items(std::make_unique<TList>()) {
  // Capacity only preallocates; zero or below keeps the list's default.
  if (Capacity > 0) Items->SetCapacity(Capacity);
}

TVirtualLocalIndex::~TVirtualLocalIndex() {
  if (Items) Items->Clear();
}

void TVirtualLocalIndex::RemoveItem(void* Item) {
  // An item the index does not hold is ignored.
  int32_t P = Items->IndexOf(Item);
  if (P >= 0) DeleteItem(P);
}

void TVirtualLocalIndex::DeleteItem(int32_t Position) {
  // Positions out of range are ignored, so FirstNonNull is only adjusted for a real removal; e.g.
  // with FirstNonNull 3, deleting position 1 leaves 2.
  if (Position < 0 || Position >= Items->Count()) return;
  Items->Delete(Position);
  // A removed null key moves the first value one place down.
  if (Position < FirstNonNull) --FirstNonNull;
}

// Sorts the item pointers by the key item's field using CompareItems, writes the sorted order back
// into Items, then sets FirstNonNull to the length of the leading run of items whose key is null.
// A constraint without a valid key item or field leaves the order as it is and FirstNonNull at 0.
void TVirtualLocalIndex::Sort(TVirtualConstraint& Constraint) {
  int32_t N = Items->Count();
  FirstNonNull = 0;
  if (N == 0) return;
  if (Constraint.KeyItem < 0 || Constraint.KeyItem >= int32_t(Constraint.Items.size()))
    return;
  const TVirtualConstraintItem& Key = Constraint.Items[Constraint.KeyItem];
  if (Key.FieldIndex < 0 || Key.FieldIndex >= int32_t(Data->Fields.size())) return;
  TObject* Field = GetFieldDesc(Data->Fields[Key.FieldIndex].FieldNo);

  // Sorting works on a copy, so Items is rewritten only once the order is final.
  std::vector<void*> V(Items->List(), Items->List() + N);
  auto Cmp = [&](void* A, void* B) {
    return CompareItems(Field, A, B, Key.Collation, Key.CollationName);
  };
  // Hoare partition around the middle element; recurse into the smaller
  // part and loop on the larger, so the depth stays logarithmic. The scans
  // are bounded, so an inconsistent comparison gives some order, not a crash.
  int32_t L = 0, R = N - 1;
  std::vector<std::pair<int32_t, int32_t>> Stack;
  for (;;) {
    while (L < R) {
      // A middle pivot keeps already sorted input from giving the worst case.
      void* Pivot = V[L + (R - L) / 2];
      int32_t I = L, J = R;
      while (I <= J) {
        while (I < R && Cmp(V[I], Pivot) < 0) ++I;
        while (J > L && Cmp(V[J], Pivot) > 0) --J;
        if (I <= J) {
          std::swap(V[I], V[J]);
          ++I;
          --J;
        }
      }
      // Example: if L..J holds 3 items and I..R holds 10, the range I..R is pushed onto Stack and
      // work goes on with L..J.
      if (J - L < R - I) {
        if (I < R) Stack.emplace_back(I, R);
        R = J;
      } else {
        if (L < J) Stack.emplace_back(L, J);
        L = I;
      }
    }
    if (Stack.empty()) break;
    std::tie(L, R) = Stack.back();
    Stack.pop_back();
  }
  Items->Clear();
  for (void* P : V) Items->Add(P);
  int32_t K = 0;
  while (K < N) {
    // Comparing an item with itself only serves to set LeftNull for that item's key; the scan
    // stops at the first key that is not null.
    CompareItems(Field, V[K], V[K], Key.Collation, Key.CollationName);
    if (!LeftNull) break;
    ++K;
  }
  FirstNonNull = K;
}

// Returns false when the key field is invalid or the key value cannot be made into the field's
// type; otherwise C is the sign of record value against key value, so a record holding 5 and a key
// of 7 gives -1.
bool TVirtualLocalIndex::CompareKey(int32_t Position, TVirtualConstraint& Constraint,
                                    bool Convert, int32_t& C) {
  const TVirtualConstraintItem& Key = Constraint.Items[Constraint.KeyItem];
  if (Key.FieldIndex < 0 || Key.FieldIndex >= int32_t(Data->Fields.size())) return false;
  TObject* F = GetFieldDesc(Data->Fields[Key.FieldIndex].FieldNo);
  void* Buf = GetRecordBuffer(Items->Get(Position));
  const TVirtualValue& Val = Key.Value;
  bool IsInt = IsIntegerField(F), IsFloat = IsFloatField(F) || IsDateTimeField(F);
  bool IsAnsi = IsAnsiStringField(F), IsWide = IsWideStringField(F);

  // Typed values (set by PrepareConstraint) compare without conversion when their kind matches the
  // field; a field of none of the four kinds compares as a variant.
  if (Key.Typed) {
    if (IsInt && Val.ValueType == vrInteger) {
      C = Data->CompareInteger(F, Buf, Val.IntValue);
      return true;
    }
    if (IsFloat && Val.ValueType == vrFloat) {
      C = Data->CompareFloat(F, Buf, Val.FloatValue);
      return true;
    }
    if ((IsAnsi || IsWide) && IsTextType(Val.ValueType)) {
      if (IsAnsi)
        C = Data->CompareAnsiString(F, Buf, ValueText(Val), Key.Collation, Key.CollationName);
      else
        C = Data->CompareWideString(F, Buf, Val.Value.AsWideString(), Key.Collation,
                                    Key.CollationName);
      return true;
    }
    if (!IsInt && !IsFloat && !IsAnsi && !IsWide) {
      C = Data->CompareVariant(F, Buf, Val.Value);
      return true;
    }
  }
  // CheckPosition passes false, so a value that did not match above is compared as the raw
  // variant.
  if (!Convert) {
    C = Data->CompareVariant(F, Buf, Val.Value);
    return true;
  }
  Variant V;
  // A value that converts to empty or null cannot be ordered against the field, so the search
  // gives up.
  if (!Data->ValueToVariant(Key.FieldIndex, Val, V) || V.IsEmpty() || V.IsNull()) return false;
  if (IsInt)
    C = Data->CompareInteger(F, Buf, V.AsInt64());
  else if (IsFloat)
    C = Data->CompareFloat(F, Buf, V.AsDouble());
  else if (IsAnsi)
    C = Data->CompareAnsiString(F, Buf, V.AsString(), Key.Collation, Key.CollationName);
  else if (IsWide)
    C = Data->CompareWideString(F, Buf, V.AsWideString(), Key.Collation, Key.CollationName);
  else
    C = Data->CompareVariant(F, Buf, V);
  return true;
}

// Binary search over First..Last for any position satisfying the key's operation. Since C is
// record against key, a record not above the key sends ntMore right and a record not below it
// sends ntLess left. Returns -1 when nothing is found, when a comparison fails, or for another
// operation such as not-equal.
int32_t TVirtualLocalIndex::SearchKey(int32_t First, int32_t Last,
                                      TVirtualConstraint& Constraint) {
  TExpressionType Op = Constraint.Items[Constraint.KeyItem].Operation;
  while (First <= Last) {
    int32_t M = First + (Last - First) / 2;
    int32_t C = 0;
    if (!CompareKey(M, Constraint, true, C)) return -1;
    bool Right;
    switch (Op) {
      case ntEqual:
        if (C == 0) return M;
        // C < 0 means the record is below the key, so equal keys lie to the right.
        Right = C < 0;
        break;
      case ntMore:
        if (C > 0) return M;
        Right = true;
        break;
      case ntMoreEqual:
        if (C >= 0) return M;
        Right = true;
        break;
      case ntLess:
        if (C < 0) return M;
        Right = false;
        break;
      case ntLessEqual:
        if (C <= 0) return M;
        Right = false;
        break;
      default:
        return -1;
    }
    if (Right)
      First = M + 1;
    else
      Last = M - 1;
  }
  return -1;
}

int32_t TVirtualLocalIndex::Find(TVirtualConstraint& Constraint) {
  // Reset first, so a failed search leaves no stale position.
  Constraint.CurrentIndex = -1;
  if (Constraint.KeyItem < 0 || Constraint.KeyItem >= int32_t(Constraint.Items.size()))
    return -1;
  // A null key matches nothing, so no search is run.
  if (Constraint.Items[Constraint.KeyItem].Value.ValueType == vrNull) return -1;
  int32_t Result = -1;
  // The search starts past FirstNonNull, because the null keys at the front of the order never
  // satisfy a comparison.
  int32_t First = std::max(FirstNonNull, 0), Last = Items->Count() - 1;
  // Each hit narrows the range to the positions before it, so the loop ends
  // at the first position that satisfies the key.
  while (First <= Last) {
    int32_t P = SearchKey(First, Last, Constraint);
    if (P < 0) break;
    Result = P;
    Constraint.CurrentIndex = P;
    First = std::max(int32_t((P - 1) * 0.5), std::max(FirstNonNull, 0));
    Last = P - 1;
  }
  return Result;
}

// Checks whether the one item at Position satisfies the key without searching; it returns Position
// and stores it in CurrentIndex, or returns -1.
int32_t TVirtualLocalIndex::CheckPosition(int32_t Position, TVirtualConstraint& Constraint) {
  Constraint.CurrentIndex = -1;
  if (Position < 0 || Position >= Items->Count()) return -1;
  if (Constraint.KeyItem < 0 || Constraint.KeyItem >= int32_t(Constraint.Items.size()))
    return -1;
  const TVirtualConstraintItem& Key = Constraint.Items[Constraint.KeyItem];
  // A null key never satisfies a comparison.
  if (Key.Value.ValueType == vrNull || Position < FirstNonNull) return -1;
  int32_t C = 0;
  // Convert is false here, so the raw key value is compared.
  if (!CompareKey(Position, Constraint, false, C) || !Satisfies(Key.Operation, C)) return -1;
  Constraint.CurrentIndex = Position;
  return Position;
}

// ---------------------------------------------------------------------------
// TVirtualData

TVirtualData::TVirtualData() : LocalIndexes(std::make_unique<TStringList>(true)) {
  // Index names are case sensitive: "Idx" and "idx" are two entries.
  LocalIndexes->SetCaseSensitive(true);
}

// Reset also runs on destruction, so local indexes and constraints are cleared before the members
// go.
TVirtualData::~TVirtualData() { Reset(); }

void TVirtualData::AfterConstruction() { CreateSQLInfo(); }

TVirtualSQLInfo* TVirtualData::CreateSQLInfo() {
  SQLInfo = std::make_unique<TVirtualSQLInfo>(LiteParserClass(), LiteKeywordLexems());
  return SQLInfo.get();
}

TFieldAccessor& TVirtualData::Accessor() {
  // Created on first use from GetFieldAccessorClass, with a plain TFieldAccessor when no class is
  // given.
  if (!Accessor_) {
    TFieldAccessorClass C = GetFieldAccessorClass();
    Accessor_ = C ? C.Create() : std::make_unique<TFieldAccessor>();
  }
  return *Accessor_;
}

void TVirtualData::CheckFieldIndex(int32_t FieldIndex) const {
  if (FieldIndex < 0 || FieldIndex >= int32_t(Fields.size()))
    throw EListError(Format("List index (%d) out of bounds", {FieldIndex}));
}

void TVirtualData::Prepare(TStringList* TypeList) {
  // Opens the source first if needed, since describing fields requires it.
  if (!IsOpened()) Open();
  DescribeFields(TypeList);
  Prepared = true;
}

void TVirtualData::CheckPrepared() {
  // A prepared object is not checked; otherwise CheckActive may reopen the source.
  if (!Prepared) CheckActive();
}

void TVirtualData::CheckActive() {
  // Reopens only when ReopenWhenInactive is set; otherwise an inactive source is left as it is.
  if (ReopenWhenInactive && !IsActive()) Reopen();
}

const TVirtualConstraint& TVirtualData::ConstraintAt(int32_t Index) const {
  // Bounds come from GetConstraintCount, not from the vector's size.
  if (Index < 0 || Index >= GetConstraintCount())
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  return Constraints[size_t(Index)];
}

// Looks for a stored constraint of the same shape: every plan flag must match and, item by item,
// the field, argument, operation, collation and flags. Bound values are not compared, so two
// constraints that differ only in their arguments give the same index.
int32_t TVirtualData::FindConstraint(const TVirtualConstraint& Constraint) const {
  for (size_t I = 0; I < Constraints.size(); ++I) {
    const TVirtualConstraint& C = Constraints[I];
    if (C.LocalIndex != Constraint.LocalIndex || C.KeyItem != Constraint.KeyItem ||
        C.OrderColumn != Constraint.OrderColumn || C.OrderDesc != Constraint.OrderDesc ||
        C.FirstValueOnly != Constraint.FirstValueOnly ||
        C.RepeatsOmitted != Constraint.RepeatsOmitted ||
        C.SortTerms != Constraint.SortTerms ||
        C.ColumnsUsed != Constraint.ColumnsUsed || C.OffsetArg != Constraint.OffsetArg ||
        C.SettlingIndex != Constraint.SettlingIndex || C.OneRow != Constraint.OneRow ||
        C.Items.size() != Constraint.Items.size())
      continue;
    // The collation is part of the shape: it decides which conditions an
    // index may serve.
    bool Same = true;
    for (size_t J = 0; J < C.Items.size() && Same; ++J)
      Same = C.Items[J].FieldIndex == Constraint.Items[J].FieldIndex &&
             C.Items[J].ArgIndex == Constraint.Items[J].ArgIndex &&
             C.Items[J].Operation == Constraint.Items[J].Operation &&
             C.Items[J].Collation == Constraint.Items[J].Collation &&
             C.Items[J].Settled == Constraint.Items[J].Settled &&
             C.Items[J].Checked == Constraint.Items[J].Checked &&
             C.Items[J].LikeFoldsCase == Constraint.Items[J].LikeFoldsCase &&
             C.Items[J].Implied == Constraint.Items[J].Implied &&
             C.Items[J].CollationName == Constraint.Items[J].CollationName;
    if (Same) return int32_t(I);
  }
  return -1;
}

int32_t TVirtualData::AddConstraint(const TVirtualConstraint& Constraint) {
  // The constraint is copied; the returned count equals the new entry's index plus one.
  Constraints.push_back(Constraint);
  ConstraintCount = int32_t(Constraints.size());
  return ConstraintCount;
}

void TVirtualData::GetKeyFieldNames(TStrings& List) {
  List.Clear();
  // Seen keeps the order of first occurrence, so a key name repeated in Fields is listed once, at
  // its first place.
  std::vector<std::string> Seen;
  for (const TVirtualFieldDesc& F : Fields) {
    if (!F.IsKey) continue;
    bool Dup = false;
    for (const std::string& S : Seen) Dup = Dup || S == F.Name;
    if (Dup) continue;
    Seen.push_back(F.Name);
    List.Add(F.Name);
  }
}

// Maps the numeric type code to the name used in the declaration; code 16 is FLOAT without a scale
// and NUMERIC with one, and any unlisted code such as 29, 34 or 36 declares BLOB.
void TVirtualData::GetTypeName(std::string& Text, const TVirtualFieldDesc& Field) {
  switch (Field.DataType) {
    case 0: Text = "NULL"; break;
    case 1: Text = "VARCHAR"; break;
    case 2: Text = "EXTVARCHAR"; break;
    case 3: Text = "WVARCHAR"; break;
    case 4: Text = "EXTWVARCHAR"; break;
    case 5: Text = "CHAR"; break;
    case 6: Text = "WCHAR"; break;
    case 7: Text = "TINYINT"; break;
    case 8: Text = "SMALLINT"; break;
    case 9: Text = "INTEGER"; break;
    case 10: Text = "BIGINT"; break;
    case 11: Text = "BYTE"; break;
    case 12: Text = "WORD"; break;
    case 13: Text = "LONGWORD"; break;
    case 14: Text = "UBIGINT"; break;
    case 15: Text = "REAL"; break;
    case 16: Text = Field.Scale == 0 ? "FLOAT" : "NUMERIC"; break;
    case 17: Text = "EXTENDED"; break;
    case 18: Text = "MONEY"; break;
    case 19: Text = "BCD"; break;
    case 20: Text = "FMTBCD"; break;
    case 21: Text = "DATE"; break;
    case 22: Text = "TIME"; break;
    case 23: Text = "DATETIME"; break;
    case 24: Text = "TIMESTAMP"; break;
    case 25: Text = "TIMESTAMPOFFSET"; break;
    case 26: Text = "BOOLEAN"; break;
    case 27: Text = "BYTES"; break;
    case 28: Text = "VARBYTES"; break;
    case 30: Text = "EXTVARBYTES"; break;
    case 31: Text = "BLOB"; break;
    case 32: Text = "TEXT"; break;
    case 33: Text = "WTEXT"; break;
    case 35: Text = "OBJECT"; break;
    case 37: Text = "ARRAY"; break;
    case 38: Text = "ATABLE"; break;
    case 39: Text = "GUID"; break;
    case 40: Text = "CURSOR"; break;
    case 41: Text = "XML"; break;
    default: Text = "BLOB"; break;
  }
}

void TVirtualData::GetTypeDefinition(std::string& Text, const TVirtualFieldDesc& Field) {
  std::string Name;
  GetTypeName(Name, Field);
  switch (Field.DataType) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 27: case 28: case 30: case 39:
      // DBLength wins over Length: a VARCHAR with DBLength 20 gives "VARCHAR(20)", one with
      // neither gives plain "VARCHAR".
      if (Field.DBLength > 0)
        Text = Name + "(" + IntToStr(Field.DBLength) + ")";
      else if (Field.Length != 0)
        Text = Name + "(" + IntToStr(Field.Length) + ")";
      else
        Text = Name;
      break;
    case 16:
      // Example: length 10 and scale 2 give "NUMERIC(10, 2)"; with scale 0 the name is FLOAT,
      // giving "FLOAT(10, 0)".
      Text = Name + "(" + IntToStr(Field.Length) + ", " + IntToStr(Field.Scale) + ")";
      break;
    case 19: case 20:
      Text = Name + "(" + IntToStr(Field.Length) + ", " + IntToStr(Field.Scale) + ") COLLATE BCD";
      break;
    case 22: case 23: case 24:
      // A nonzero scale is written in parentheses, e.g. scale 3 gives "TIME(3)".
      Text = Field.Scale != 0 ? Name + "(" + IntToStr(Field.Scale) + ")" : Name;
      break;
    default:
      Text = Name;
  }
}

bool TVirtualData::ComparesAsText(int32_t Column) {
  if (Column < 0 || size_t(Column) >= Fields.size()) return false;
  std::string Name;
  GetTypeName(Name, Fields[size_t(Column)]);
  const std::string Type = UpperCase(Name);
  auto Names = [&](const char* Word) { return Type.find(Word) != std::string::npos; };
  // The engine's rules, in their order: INT makes an integer column; then
  // CHAR, CLOB or TEXT a text column; BLOB or no type a column of none.
  if (Names("INT")) return false;
  // Examples: BIGINT holds INT and is false before the text checks; VARCHAR, WTEXT and BLOB are
  // true; FLOAT, MONEY and DATETIME are false.
  return Names("CHAR") || Names("CLOB") || Names("TEXT") || Names("BLOB") || Type.empty();
}

void TVirtualData::QuoteFieldName(const TVirtualSQLInfo& Info, std::string& Text,
                                  const std::string& Name) {
  // The name is the column's name as stored, never quoting to take off: a
  // stored "B" or [a] is a column of its own beside B or a, and the engine
  // must see the whole name with its quote characters.
  const std::string& N = Name;
  const bool Keyword =
      (Info.KeywordLexems && Info.KeywordLexems->IndexOf(UpperCase(N)) >= 0) || IsEngineKeyword(N);
  // A name stays bare only when it is not empty, is no keyword of the lexem list or of the engine,
  // and the SQL info finds no quotes needed.
  if (!N.empty() && !Keyword && !Info.QuotesNeeded(N)) {
    Text = N;
    return;
  }
  char L, R;
  Info.FreeQuotePair(N, L, R);
  // Example: a name holding none of the quote characters, such as "my col", becomes [my col].
  if (N.find(L) == std::string::npos && N.find(R) == std::string::npos) {
    Text = L + N + R;
    return;
  }
  // Every quote pair occurs in the name: double quotes with the inner ones
  // doubled, so the declaration still names exactly this column.
  Text = "\"";
  // Example: the name a"b`[]' holds every pair and becomes "a""b`[]'".
  for (char C : N) {
    Text += C;
    if (C == '"') Text += '"';
  }
  Text += '"';
}

void TVirtualData::GetCreateTableSQL(std::string& SQL) {
  SQL.clear();
  // A table without fields gives empty SQL rather than a declaration with no columns.
  if (Fields.empty()) return;
  if (!SQLInfo) CreateSQLInfo();
  TStringList Keys;
  GetKeyFieldNames(Keys);
  SQL.reserve(1024);
  SQL += "CREATE TABLE VT(";
  std::string Part;
  for (size_t I = 0; I < Fields.size(); ++I) {
    const TVirtualFieldDesc& F = Fields[I];
    // Example output: CREATE TABLE VT(ID INTEGER PRIMARY KEY, NAME VARCHAR(20)).
    QuoteFieldName(*SQLInfo, Part, F.Name);
    SQL += Part;
    SQL += ' ';
    if (F.Hidden) SQL += "HIDDEN ";
    GetTypeDefinition(Part, F);
    SQL += Part;
    if (DeclaresNotNull() && RefusesNull(F, Keys.Count())) SQL += " NOT NULL";
    // One key column is declared inline; two or more go into a table-level PRIMARY KEY below.
    if (Keys.Count() == 1 && Keys.Get(0) == F.Name) SQL += " PRIMARY KEY";
    if (I + 1 < Fields.size()) SQL += ", ";
  }
  if (Keys.Count() > 1) {
    // Example: keys A and B give ", PRIMARY KEY(A, B)" after the last column.
    SQL += ", PRIMARY KEY(";
    for (int32_t I = 0; I < Keys.Count(); ++I) {
      if (I > 0) SQL += ", ";
      QuoteFieldName(*SQLInfo, Part, Keys.Get(I));
      SQL += Part;
    }
    SQL += ")";
  }
  SQL += ")";
}

// Costs each used item: 1 for the row id, 5 for a key or auto-increment field, 10 for any other
// field, so a row id item plus one plain field gives 11. With no used items the cost is a full
// scan of 10 per field, and the sum is clamped to INT32_MAX.
void TVirtualData::EstimateCost(const TVirtualConstraint& Constraint, int32_t& Cost) {
  int64_t Sum = 0;
  for (const TVirtualConstraintItem& It : Constraint.Items) {
    if (It.FieldIndex == VirtualUnusedField) continue;
    if (It.FieldIndex == VirtualRowIdField)
      Sum += 1;
    else if (It.FieldIndex >= 0 && It.FieldIndex < int32_t(Fields.size()) &&
             (Fields[It.FieldIndex].IsKey || Fields[It.FieldIndex].IsAutoIncrement))
      Sum += 5;
    else
      Sum += 10;
  }
  if (Sum == 0) Sum = 10 * int64_t(Fields.size());
  Cost = int32_t(std::min<int64_t>(Sum, INT32_MAX));
}

// Makes the engine value into a variant of the field's own type, taking TypeDesc's code when
// present. Returns false only when a text, or a float for money, cannot be converted; kinds a
// field type does not take leave V empty and still return true.
bool TVirtualData::ValueToVariant(int32_t FieldIndex, const TVirtualValue& Value, Variant& V) {
  V.Clear();
  CheckFieldIndex(FieldIndex);
  const TVirtualFieldDesc& F = Fields[FieldIndex];
  int32_t Code = F.TypeDesc ? F.TypeDesc->DataType : F.DataType;
  const TFormatSettings& FS = FormatSettings();
  TVirtualType VT = Value.ValueType;
  bool IsText = IsTextType(VT);

  if (VT == vrNull) {
    // A null leaves V empty except for BCD fields, which get 0.0.
    if (Code == tcBcd || Code == tcBcdFmt) V = 0.0;
    return true;
  }
  switch (Code) {
    case tcNone:
    case tcAnsiStr: case tcAnsiStrRef: case tcWideStr: case tcWideStrRef:
    case tcAnsiFixedStr: case tcWideFixedStr: case tcLobAnsi: case tcLobWide:
      // A number goes into a text as the engine writes it there (a REAL
      // 1.0 as "1.0").
      if (VT == vrInteger)
        V = Code == tcNone ? Variant(Value.IntValue) : Variant(IntToStr(Value.IntValue));
      else if (VT == vrFloat)
        V = Code == tcNone ? Variant(Value.FloatValue) : Variant(EngineRealText(Value.FloatValue));
      else if (IsText)
        V = ValueText(Value);
      else if (VT == vrBlob) {
        TBytes B = BinaryBytes(Value.Value);
        std::string S(B.begin(), B.end());
        // Blob bytes are taken as 8-bit text; a wide lob gets them converted to a wide string.
        V = Code == tcLobWide ? Variant(Variant(S).AsWideString()) : Variant(std::move(S));
      }
      return true;
    case tcSInt8: case tcSInt16: case tcSInt32: case tcSInt64:
    case tcUInt8: case tcUInt16: case tcUInt32: case tcUInt64:
      if (VT == vrInteger)
        V = Value.IntValue;
      else if (VT == vrFloat)
        V = Value.FloatValue;
      else if (IsText) {
        int64_t I;
        // Example: "12" gives 12; "1.5" or "x" fail, and the whole conversion reports false.
        if (!TryStrToInt64(ValueText(Value), I)) return false;
        V = I;
      }
      return true;
    case tcReal32: case tcReal64: case tcReal80:
      if (VT == vrInteger)
        V = Value.IntValue;
      else if (VT == vrFloat)
        V = Value.FloatValue;
      else if (IsText) {
        double D;
        // Text is read with the current format settings, so the decimal separator follows the
        // locale.
        if (!TryStrToFloat(ValueText(Value), D, FS)) return false;
        V = D;
      }
      return true;
    case tcMoney:
      if (VT == vrInteger)
        V = Value.IntValue;
      else if (VT == vrFloat) {
        Currency C;
        if (!TryFloatToCurr(Value.FloatValue, C)) return false;
        V = C;
      } else if (IsText) {
        Currency C;
        if (!TryStrToCurr(ValueText(Value), C, FS)) return false;
        V = C;
      }
      return true;
    case tcBcd: case tcBcdFmt:
      if (VT == vrInteger)
        V = double(Value.IntValue);
      else if (VT == vrFloat)
        V = Value.FloatValue;
      else if (IsText)
        V = Variant(ValueText(Value)).AsDouble();
      else
        V = Value.Value.AsDouble();
      return true;
    case tcDate: case tcTimeOfDay: case tcDateTimeVal:
      if (VT == vrInteger)
        V = Variant::FromDate(double(Value.IntValue));
      else if (VT == vrFloat)
        V = Variant::FromDate(Value.FloatValue);
      else if (IsText)
        V = Variant::FromDate(StrToDateTimeVirtual(uint16_t(Code), ValueText(Value)));
      return true;
    case tcSqlStampTz:
      if (IsText) {
        TSQLTimeStampOffset TS{};
        try {
          // Only ISO separators and formats are accepted for a timestamp with offset.
          ParseTimeStampOffsetText(TS, ValueText(Value), '-', ':', "yyyy-mm-dd", "hh:nn:ss");
        } catch (const EConvertError&) {
          return false;
        }
        SQLTimeStampOffsetToVariant(V, TS);
      }
      return true;
    case tcBool:
      if (VT == vrInteger)
        V = Value.IntValue != 0;
      else if (VT == vrFloat)
        V = Value.FloatValue != 0;
      else if (IsText) {
        bool B;
        if (!TryStrToBool(ValueText(Value), B, FS)) return false;
        V = B;
      }
      return true;
    case tcBinFixed: case tcLobBinary:
      if (IsText) {
        std::string S = ValueText(Value);
        // Text for a binary field is stored as its raw bytes in a byte array.
        V = VarArrayFromBytes(S.data(), S.size());
      } else if (VT == vrBlob)
        V = Value.Value;
      return true;
    case tcGuidStr:
      if (IsText)
        V = ValueText(Value);
      else if (VT == vrBlob) {
        // A blob for a GUID column is copied as a byte array; other variants, byte arrays
        // included, leave V empty.
        if (TBlob* B = BlobOf(Value.Value)) V = VarArrayFromBytes(B->GetAsBytes());
      }
      return true;
    case tcVariantBox:
      // A column without a type takes every value as the engine gave it.
      if (VT == vrInteger)
        V = Value.IntValue;
      else if (VT == vrFloat)
        V = Value.FloatValue;
      else if (IsText)
        V = ValueText(Value);
      else if (VT == vrBlob)
        V = VarArrayFromBytes(BinaryBytes(Value.Value));
      return true;
    default:
      return true;
  }
}

// Tests the current record against one item. For the row id, numbers and integer texts compare
// against GetRecordId. For a field, a null value satisfies only IS NULL or IS NOT NULL, and the
// comparison uses the field's native kind when NativeCompare and Typed allow it.
bool TVirtualData::TestConstraintItem(const TVirtualConstraintItem& Item) {
  const TVirtualValue& Val = Item.Value;
  TExpressionType Op = Item.Operation;
  if (Item.FieldIndex == VirtualRowIdField) {
    // Null tests on the row id are left to MatchVariant with field -1.
    if (Op == ntIsNull || Op == ntIsNotNull) return MatchVariant(-1, Op, Variant::Null(), vcBinary);
    if (Val.ValueType == vrNull) return false;
    int64_t Id = GetRecordId();
    int32_t C;
    if (Val.ValueType == vrFloat) {
      // Compare as numbers: id > 1.5 holds for 2.
      double D = Val.FloatValue;
      if (std::isnan(D)) return false;
      C = double(Id) < D ? -1 : (double(Id) > D ? 1 : 0);
    } else {
      int64_t V;
      if (Val.ValueType == vrInteger)
        V = Val.IntValue;
      else if (IsTextType(Val.ValueType)) {
        // A row id compared with text needs an integer text: "2" works, while "2.0" or "x" make
        // the item fail.
        if (!TryStrToInt64(ValueText(Val), V)) return false;
      } else
        return false;
      C = Sign(Id < V ? -1 : (Id > V ? 1 : 0));
    }
    // Not-equal is handled here because Satisfies knows only the ordering operations.
    if (Op == ntNoEqual) return C != 0;
    return Satisfies(Op, C);
  }
  if (Item.FieldIndex < 0 || Item.FieldIndex >= int32_t(Fields.size())) return false;
  if (Val.ValueType == vrNull) {
    if (Op == ntIsNull || Op == ntIsNotNull)
      return MatchVariant(Item.FieldIndex, Op, Variant::Null(), vcBinary);
    return false;
  }
  if (!Item.NativeCompare) {
    Variant V;
    // The value is made into the field's type and compared with binary collation.
    ValueToVariant(Item.FieldIndex, Val, V);
    return MatchVariant(Item.FieldIndex, Op, V, vcBinary);
  }
  // A value not made to the field's type still compares under the
  // statement's collation (a text column's NOCASE or RTRIM).
  if (!Item.Typed) return MatchVariant(Item.FieldIndex, Op, Val.Value, Item.Collation);
  if (Val.ValueType == vrInteger) return MatchInteger(Item.FieldIndex, Op, Val.IntValue);
  if (Val.ValueType == vrFloat) return MatchFloat(Item.FieldIndex, Op, Val.FloatValue);
  return MatchVariant(Item.FieldIndex, Op, Val.Value, Item.Collation);
}

// Returns true at the first item the record fails; the item at Skipped is not tested, and -1 tests
// them all.
bool TVirtualData::OmitRecord(const TVirtualConstraint& Constraint, int32_t Skipped) {
  for (int32_t I = 0; I < int32_t(Constraint.Items.size()); ++I) {
    if (Skipped != -1 && I == Skipped) continue;
    if (!TestConstraintItem(Constraint.Items[I])) return true;
  }
  return false;
}

bool TVirtualData::NextMatching(TVirtualConstraint& Constraint) {
  for (;;) {
    // EOF is checked before and after MoveNext, so a source already at its end is not moved and no
    // record past the last is fetched.
    if (IsEof(&Constraint)) return false;
    MoveNext();
    if (IsEof(&Constraint)) return false;
    if (!OmitRecord(Constraint, -1)) {
      // FetchCurrent runs only for a record that passes every item.
      FetchCurrent();
      return true;
    }
  }
}

int64_t TVirtualData::FirstRecord(TVirtualConstraint* Constraint) {
  if (!Constraint) return -1;
  // A single row-id equality seeks the record directly instead of scanning.
  if (Constraint->Items.size() == 1 && Constraint->Items[0].FieldIndex == VirtualRowIdField &&
      Constraint->Items[0].Operation == ntEqual) {
    const TVirtualValue& Val = Constraint->Items[0].Value;
    int64_t Id;
    if (Val.ValueType == vrInteger)
      Id = Val.IntValue;
    else if (Val.ValueType == vrFloat && std::trunc(Val.FloatValue) == Val.FloatValue &&
             std::fabs(Val.FloatValue) < 9.2e18)
      Id = int64_t(Val.FloatValue);
    else if (!IsTextType(Val.ValueType) || !TryStrToInt64(ValueText(Val), Id))
      return -1;  // no row id equals null, a fraction or a non-number
    // -1 is the not-found result, so it cannot be sought as an id.
    if (Id == -1) return -1;
    SetRecordId(Id);
    FetchCurrent();
    return Id;
  }
  return NextMatching(*Constraint) ? GetRecordId() : -1;
}

int64_t TVirtualData::NextRecord(int64_t CurrentId, TVirtualConstraint& Constraint) {
  if (CurrentId == -1) return -1;
  // Repositions at CurrentId first, so the walk continues from that record whatever position the
  // source holds.
  SetRecordId(CurrentId);
  return NextMatching(Constraint) ? GetRecordId() : -1;
}

void TVirtualData::EnsureActive() {
  if (!IsActive()) FirstRecord(nullptr);
}

int32_t TVirtualData::FindField(const std::string& Name) {
  // SameText matches names without regard to case; the first match wins.
  for (size_t I = 0; I < Fields.size(); ++I)
    if (SameText(Fields[I].Name, Name)) return int32_t(I);
  return -1;
}

uint16_t TVirtualData::GetFieldDataType(int32_t FieldIndex) {
  CheckFieldIndex(FieldIndex);
  return Fields[FieldIndex].DataType;
}

uint16_t TVirtualData::GetFieldScale(int32_t FieldIndex) {
  CheckFieldIndex(FieldIndex);
  return Fields[FieldIndex].Scale;
}

void TVirtualData::GetFieldVariant(Variant& V, int32_t FieldIndex, bool& Null) {
  V.Clear();
  // V stays empty for a null field.
  Null = IsNull(FieldIndex);
  if (!Null) GetFieldValue(V, FieldIndex);
}

int32_t TVirtualData::CompareInteger(TObject* Field, void* RecBuf, int64_t V) {
  int64_t A = Accessor().GetAsInteger(Field, RecBuf);
  return A == V ? 0 : (A > V ? 1 : -1);
}

int32_t TVirtualData::CompareFloat(TObject* Field, void* RecBuf, double V) {
  double A = Accessor().GetAsFloat(Field, RecBuf);
  // The tolerance is relative, with a floor of 1e-12: a stored 1e15 against 1e15 + 0.5 gives Eps
  // 1000 and compares equal.
  double Eps = std::max(std::min(std::fabs(A), std::fabs(V)) * 1e-12, 1e-12);
  if (std::fabs(A - V) <= Eps) return 0;
  if (A > V + Eps) return 1;
  if (A < V - Eps) return -1;
  return 0;  // NaN: neither side is greater
}

int32_t TVirtualData::CompareAnsiString(TObject* Field, void* RecBuf, const AnsiString& V,
                                        TVirtualCollationType Collation,
                                        const AnsiString& CollationName) {
  (void)CollationName;
  AnsiString A;
  Accessor().GetAsAnsiString(A, Field, RecBuf);
  return CompareVirtualText(A, V, Collation);
}

int32_t TVirtualData::CompareWideString(TObject* Field, void* RecBuf, const WideString& V,
                                        TVirtualCollationType Collation,
                                        const AnsiString& CollationName) {
  (void)CollationName;
  WideString A;
  Accessor().GetAsWideString(A, Field, RecBuf);
  // Both sides become UTF-8 and compare by byte, which orders them by code point.
  return CompareVirtualText(detail::WideToUtf8(A, 0xFFFD), detail::WideToUtf8(V, 0xFFFD),
                            Collation);
}

// Converts each item's value once, before a local index is used, to the kind of its field, and
// sets Typed so CompareKey can compare without converting. An index position that no longer exists
// sets LocalIndex to -1.
void TVirtualData::PrepareConstraint(TVirtualConstraint& Constraint) {
  if (Constraint.LocalIndex < 0) return;
  if (Constraint.LocalIndex >= LocalIndexes->Count()) {
    Constraint.LocalIndex = -1;
    return;
  }
  auto* L = static_cast<TVirtualLocalIndex*>(LocalIndexes->GetObject(Constraint.LocalIndex));
  if (!L) {
    Constraint.LocalIndex = -1;
    return;
  }
  const TFormatSettings& FS = FormatSettings();
  for (TVirtualConstraintItem& It : Constraint.Items) {
    if (It.FieldIndex < 0 || It.FieldIndex >= int32_t(Fields.size())) continue;
    TObject* F = L->GetFieldDesc(Fields[It.FieldIndex].FieldNo);
    TVirtualValue& V = It.Value;
    bool IsText = V.ValueType == vrAnsiString || V.ValueType == vrWideString;
    if (L->IsIntegerField(F)) {
      It.Typed = V.ValueType == vrInteger;
      int64_t I;
      // Example: "42" against an integer field becomes integer 42; "4.2" stays text with Typed
      // false.
      if (!It.Typed && IsText && TryStrToInt64(ValueText(V), I)) {
        V.ValueType = vrInteger;
        V.IntValue = I;
        V.Value = I;
        It.Typed = true;
      }
    } else if (L->IsFloatField(F) || L->IsDateTimeField(F)) {
      It.Typed = V.ValueType == vrFloat;
      if (It.Typed) continue;
      double D = 0;
      bool Ok = false;
      if (V.ValueType == vrInteger) {
        D = double(V.IntValue);
        Ok = true;
      } else if (IsText || V.ValueType == vrString) {
        if (L->IsDateTimeField(F)) {
          // Date texts become day numbers; an unreadable one becomes day 0 and still counts as
          // typed.
          D = StrToDateTimeVirtual(Fields[It.FieldIndex].DataType, ValueText(V));
          Ok = true;
        } else
          Ok = TryStrToFloat(ValueText(V), D, FS);
      }
      if (Ok) {
        V.ValueType = vrFloat;
        V.FloatValue = D;
        V.Value = D;
        It.Typed = true;
      }
    } else if (L->IsAnsiStringField(F) || L->IsWideStringField(F)) {
      // Text fields only mark text values as typed; nothing is converted.
      It.Typed = V.ValueType == vrAnsiString || V.ValueType == vrWideString;
    }
  }
}

void TVirtualData::DropLocalIndex(const std::string& Name) {
  int32_t I = LocalIndexes->IndexOf(Name);
  // An unknown name is ignored.
  if (I >= 0) LocalIndexes->Delete(I);
}

// The item is removed from every local index that holds it.
void TVirtualData::RemoveFromLocalIndexes(void* Item) {
  for (int32_t I = 0; I < LocalIndexes->Count(); ++I)
    if (auto* L = static_cast<TVirtualLocalIndex*>(LocalIndexes->GetObject(I)))
      L->RemoveItem(Item);
}

void TVirtualData::Reset() {
  if (LocalIndexes) LocalIndexes->Clear();
  Constraints.clear();
  ConstraintCount = 0;
  // Counts each reset, so a change in it shows that constraints were cleared.
  ++PlansDropped_;
}

}  // namespace ax
