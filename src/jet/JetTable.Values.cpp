// Values, column sets and column lists of the Access file engine.
#include "jet/JetTable.Values.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/CRTimeStamp.h"
#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.Keys.h"
#include "jet/JetTable.Column.h"
#include "memdata/MemData.h"
#include "rtl/Currency.h"
#include "rtl/DateUtils.h"
#include "rtl/DecimalText.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// A text compared in a Decimal column is the number the column stores for
// it: blanks (codes 1 to 32) around the digits and an exponent are read as
// a write reads them (" 1.5e1" is 15). Digits past those a BCD number holds
// (64, at most 63 of them decimals) are cut, not rounded: Beyond tells which
// way the number lies past the operand, +1 above, -1 below, 0 where nothing
// was cut, so that a text of more digits than a stored value can have is
// never equal to one. Any other value, and a text that is no such number or
// of more whole digits than a BCD number holds, is left as it is, to be
// compared (or refused) as before.
Variant DecimalColumnOperand(const Variant& V, int& Beyond) {
  Beyond = 0;
  if (!VarIsStr(V)) return V;
  std::string Digits;
  int32_t FracDigits = 0;
  bool Negative = false;
  if (!ParseDayCountDigits(V.AsString(), FormatSettings().DecimalSeparator, Digits, FracDigits,
                           Negative))
    return V;
  const size_t Whole = Digits.size() - size_t(FracDigits);
  const size_t First = std::min(Digits.find_first_not_of('0'), Digits.size());
  const size_t End = std::min({Digits.size(), First + size_t(MaxFMTBcdFractionSize),
                               Whole + size_t(MaxFMTBcdPlaces)});
  if (End < Whole) return V;
  if (Digits.find_first_not_of('0', End) != std::string::npos) Beyond = Negative ? -1 : 1;
  std::string Plain = Negative ? "-" : "";
  Plain += Whole == 0 ? std::string("0") : Digits.substr(0, Whole);
  if (End > Whole) Plain += "." + Digits.substr(Whole, End - Whole);
  static const TFormatSettings Point{};  // the decimal separator "."
  TBcd B;
  if (!TryStrToBcd(Plain, B, Point)) return V;
  return VarFMTBcdCreate(B);
}

int32_t CompareByteStrings(const TBytes& A, const TBytes& B) {
  int R = A.empty() || B.empty() ? 0 : std::memcmp(A.data(), B.data(), std::min(A.size(), B.size()));
  if (R != 0) return R > 0 ? 1 : -1;
  if (A.size() == B.size()) return 0;
  return A.size() > B.size() ? 1 : -1;
}

// The bytes of a Binary value: a blob, a byte array or 8-bit text.
bool BinaryBytes(const TJetValue& V, TBytes& Out) {
  const Variant& X = V.Value;
  if (X.VarType() == varSharedObject) {
    TSharedObject* O = TSharedObject::FromVariant(X);
    if (!O || !O->Is<TBlob>()) return false;
    Out = static_cast<TBlob*>(O)->GetAsBytes();
    return true;
  }
  if (X.IsArray()) {
    Out = VarArrayToBytes(X);
    return true;
  }
  if (VarIsStr(X)) {
    std::string S = X.AsString();
    Out.assign(S.begin(), S.end());
    return true;
  }
  return false;
}

// Binary and Replication ID values order as their index keys do: by their
// bytes, unsigned, a value that is a prefix of the other first; a GUID by
// its 16 bytes with the three leading fields big-endian. -2 when a value has
// no such bytes.
int32_t CompareBinary(const TJetValue& A, const TJetValue& B, uint8_t ColumnType) {
  TBytes X, Y;
  if (ColumnType == jdtGuid) {
    try {
      X = TJetColumn::EncodeGuid(A, false);
      Y = TJetColumn::EncodeGuid(B, false);
    } catch (const Exception&) {
      return -2;
    }
  } else {
    try {
      if (!BinaryBytes(A, X) || !BinaryBytes(B, Y)) return -2;
    } catch (const Exception&) {
      return -2;
    }
  }
  return CompareByteStrings(X, Y);
}

int32_t CompareExtendedDates(const TJetValue& A, const TJetValue& B) {
  TJetColumn::TExtendedDateTime X, Y;
  if (!TJetColumn::TryValueToDateTimeExt(A, nullptr, X) ||
      !TJetColumn::TryValueToDateTimeExt(B, nullptr, Y))
    return -2;
  if (X.Days != Y.Days) return X.Days > Y.Days ? 1 : -1;
  if (X.Seconds != Y.Seconds) return X.Seconds > Y.Seconds ? 1 : -1;
  if (X.Ticks != Y.Ticks) return X.Ticks > Y.Ticks ? 1 : -1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetValue

void TJetValue::SetValue(const Variant& V) {
  Value = V;
  uint16_t T = V.VarType();
  if (T == varDate) {
    DataType = jdtDateTime;
    return;
  }
  switch (T & varTypeMask) {
    case varEmpty:
    case varNull:
      DataType = jdtNull;
      Value = Variant::Null();
      return;
    case varOleStr:
    case varString:
    case varUString:
      DataType = jdtText;
      return;
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDecimal:
      DataType = jdtDouble;
      return;
    case varSmallint:
    case varInteger:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      DataType = jdtLong;
      return;
    default:
      if ((T & varTypeMask) == VarFMTBcd()) {
        DataType = jdtDouble;
        return;
      }
      throw EJetError("Unknown variant type");
  }
}

std::string TJetValue::GetAsString() const {
  if (Value.IsNull()) return std::string();
  if (Value.VarType() == varSharedObject) {
    TSharedObject* O = TSharedObject::FromVariant(Value);
    if (O && O->Is<TBlob>()) return static_cast<TBlob*>(O)->GetAsString();
    return std::string();
  }
  if (Value.IsArray()) {
    TBytes B = VarArrayToBytes(Value);
    return std::string(B.begin(), B.end());
  }
  return Value.AsString();
}

uint8_t TJetValue::GetAsByte() const {
  return Value.IsNull() ? 0 : static_cast<uint8_t>(Value.AsInteger());
}
int16_t TJetValue::GetAsSmallInt() const {
  return Value.IsNull() ? 0 : static_cast<int16_t>(Value.AsInteger());
}
int32_t TJetValue::GetAsInteger() const { return Value.IsNull() ? 0 : Value.AsInteger(); }
int64_t TJetValue::GetAsInt64() const { return Value.IsNull() ? 0 : Value.AsInt64(); }
bool TJetValue::GetAsBoolean() const {
  if (Value.IsNull()) return false;
  if (VarIsStr(Value)) return TextAsBoolean(Value.AsString());
  return Value.AsBoolean();
}

bool TJetValue::TextAsBoolean(const std::string& Text) {
  // "Yes" and "No" may have blanks around them, but no NUL: StrToBool
  // refuses a text holding one.
  if (Text.find('\0') == std::string::npos) {
    const std::string Word = Trim(Text);
    if (SameText(Word, "Yes")) return true;
    if (SameText(Word, "No")) return false;
  }
  return StrToBool(Text);
}
float TJetValue::GetAsSingle() const {
  if (Value.IsNull()) return 0.0f;
  // A number written out (a text, a decimal, an integer) is the Single
  // nearest to it, rounded once: through a double, one just past the
  // midpoint between two Singles would land on it and tie to even.
  const uint16_t Kind = Value.VarType();
  // A text is read so only under the point as decimal separator, the one
  // the conversion through a double takes it under too.
  if ((VarIsStr(Value) || Kind == varDecimal || VarIsFMTBcd(Value)) &&
      FormatSettings().DecimalSeparator == '.') {
    float X = 0;
    if (TryNearestSingleOfText(Value.AsString(), X)) return X;
  } else if (Kind == varInt64 || Kind == varInteger || Kind == varLongWord) {
    return static_cast<float>(Value.AsInt64());
  } else if (Kind == varUInt64) {
    return static_cast<float>(Value.AsUInt64());
  }
  const double D = Value.AsDouble();
  // A number written out whose double is the midpoint past the largest
  // Single may lie short of it: its digits decide.
  if (std::fabs(D) == kSingleOverflowMidpoint && Kind != varDouble && Kind != varSingle &&
      DecimalTextShortOfSingleOverflow(Value.AsString()))
    return D > 0 ? FLT_MAX : -FLT_MAX;
  // A number at or past that midpoint becomes the infinity of its sign; it
  // still orders right.
  return NearestSingle(D);
}
double TJetValue::GetAsDouble() const {
  if (Value.IsNull()) return 0.0;
  const double D = Value.AsDouble();
  // A number written out (a text, a decimal) whose extended value is the
  // midpoint past the largest Double reads as an infinity, though it may lie
  // short of it: its digits decide.
  const uint16_t Kind = Value.VarType();
  if (std::isinf(D) && Kind != varDouble && Kind != varSingle &&
      DecimalTextShortOfDoubleOverflow(Value.AsString()))
    return D > 0 ? DBL_MAX : -DBL_MAX;
  return D;
}
std::string TJetValue::GetAsDecimalText() const {
  const uint16_t T = Value.VarType();
  if (T == varDouble || T == varSingle) {
    const double D = Value.AsDouble();
    // A single's shortest text is that of the float, not of its double.
    if (std::isfinite(D))
      return T == varSingle ? ShortestDecimalText(float(D)) : ShortestDecimalText(D);
  }
  return GetAsString();
}

Currency TJetValue::GetAsCurrency() const {
  if (Value.IsNull()) return Currency();
  const uint16_t T = Value.VarType();
  if (T == varDouble || T == varSingle) {
    // A floating value stands for the decimal of its shortest text (the
    // number that was written, 2.00005, not the binary neighbour the double
    // holds, 2.0000499...), rounded half to even to four decimals as that
    // decimal would be: a decimal number that travelled as a double rounds
    // as the decimal itself, and a currency value reads back as that text.
    // A double that is a whole number of ten-thousandths k, read back as
    // the double nearest k / 10^4, has that decimal as its shortest text
    // where doubles lie closer than half a ten-thousandth (below 10^11):
    // no other decimal of four places reads as it. Most money values are
    // such, and are taken without their text.
    const double D = Value.AsDouble();
    if (std::fabs(D) < 1e11) {
      const double Units = std::nearbyint(D * 10000.0);
      if (Units / 10000.0 == D) {
        Currency C;
        C.Value = static_cast<int64_t>(Units);
        return C;
      }
    }
    static const TFormatSettings Point{};  // the decimal separator "."
    Currency C;
    if (std::isfinite(D) && TryStrToCurr(GetAsDecimalText(), C, Point)) return C;
    // The ends of the range read as the doubles just past them
    // (+-922337203685477.625, whose shortest text is past the range too):
    // such a double is the end amount it stands for, handed back; any
    // other double past the range overflows below.
    for (const int64_t End : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})
      if (CurrToFloat(Currency::FromRaw(End)) == D) return Currency::FromRaw(End);
  }
  return Value.AsCurrency();
}

bool TJetValue::HoldsBytes() const noexcept {
  return Value.IsArray() || (Value.VarType() == varSharedObject && !IsSQLTimeStampVariant(Value));
}

EConvertError NoDateAndTime(const std::string& Text) {
  return EConvertError(ax::Format(SInvalidDateTime, {ValueInMessage(Text)}));
}

double TJetValue::GetAsDateTime(const TJetFormat* Format) const {
  if (Value.IsNull()) return 0.0;
  if (DataType == jdtDateTimeExt && VarIsStr(Value)) {
    TJetColumn::TExtendedDateTime X;
    if (!TJetColumn::TryValueToDateTimeExt(*this, Format, X))
      throw NoDateAndTime(Value.AsString());
    // Days before 1899-12-30 keep the time of day as a positive fraction.
    const double Days = static_cast<double>(X.Days - 693593);
    const double Time = (X.Seconds + X.Ticks / 1e7) / 86400.0;
    return Days < 0 ? Days - Time : Days + Time;
  }
  if (TJetDataType::IsText(DataType) && VarIsStr(Value)) {
    // A refusal shows every character of the text, a NUL too.
    const std::string Text = Value.AsString();
    TDateTime R = 0;
    if (Format ? TryStrToDateTime(Text, R, Format->DateTimeSettings) : TryStrToDateTime(Text, R))
      return R;
    throw NoDateAndTime(Text);
  }
  return Value.AsDateTime();
}

TBytes TJetValue::GetAsBytes() const {
  if (DataType != jdtOle || Value.IsNull()) return TBytes();
  if (Value.VarType() == varSharedObject) {
    TSharedObject* O = TSharedObject::FromVariant(Value);
    if (O && O->Is<TBlob>()) return static_cast<TBlob*>(O)->GetAsBytes();
    return TBytes();
  }
  if (!Value.IsArray()) return TBytes();
  int32_t Lo = VarArrayLowBound(Value, 1), Hi = VarArrayHighBound(Value, 1);
  TBytes R;
  if (Hi < 0) return R;
  R.reserve(size_t(Hi + 1));
  for (int32_t I = std::max(Lo, 0); I <= Hi; ++I)
    R.push_back(static_cast<uint8_t>(Value.GetElement(I).AsInteger()));
  return R;
}

int32_t TJetValue::Compare(const TJetValue& A, const TJetValue& B, const TJetDataType& ColumnType,
                           TJetColumnMatcher Matcher) {
  bool NA = A.IsNull(), NB = B.IsNull();
  if (NA && NB) return 0;
  if (NA || NB) return -2;
  uint8_t CT = ColumnType.Code;
  if (!TJetDataType::IsText(CT)) {
    // The orders below are those of the column's index keys, so that a
    // condition tested on rows agrees with a search through an index.
    if (CT == jdtBinary || CT == jdtGuid) return CompareBinary(A, B, CT);
    if (CT == jdtDateTimeExt) return CompareExtendedDates(A, B);
    if (TJetDataType::IsBinary(A.DataType) && TJetDataType::IsBinary(CT)) return -2;
    // The cell of a complex column is the 32-bit key of its rows, keyed as
    // a Long Integer.
    if (CT == jdtComplex && (A.DataType == jdtComplex || TJetDataType::IsNumeric(A.DataType)) &&
        (B.DataType == jdtComplex || TJetDataType::IsNumeric(B.DataType))) {
      const int64_t X = A.GetAsInt64(), Y = B.GetAsInt64();
      return X == Y ? 0 : X > Y ? 1 : -1;
    }
    if (CT == jdtBoolean) {
      // Yes ranks before No.
      bool X = A.GetAsBoolean(), Y = B.GetAsBoolean();
      if (X == Y) return 0;
      return X ? -1 : 1;
    }
    // Dates compare as the numbers they are (days since 1899-12-30), never
    // as their texts, which would order 10 January before 9 January.
    // A text that is no date compares as text, as any other text would.
    if (CT == jdtDateTime &&
        (A.DataType == jdtDateTime || TJetDataType::IsNumeric(A.DataType)) &&
        (B.DataType == jdtDateTime || TJetDataType::IsNumeric(B.DataType) ||
         TJetDataType::IsText(B.DataType))) {
      double X = A.GetAsDateTime(nullptr), Y = 0;
      bool HaveY = true;
      try {
        Y = B.GetAsDateTime(nullptr);
      } catch (const Exception&) {
        if (!TJetDataType::IsText(B.DataType)) throw;
        HaveY = false;
      }
      if (HaveY) return X == Y ? 0 : X > Y ? 1 : -1;
    } else if (CT == jdtNumeric && ColumnType.IsCompatible(A.DataType)) {
      int BeyondA = 0, BeyondB = 0;
      const Variant X = DecimalColumnOperand(A.Value, BeyondA), Y = DecimalColumnOperand(B.Value, BeyondB);
      const TVariantRelationship R = VarCompareValue(X, Y);
      if (R == vrEqual) return BeyondA == BeyondB ? 0 : BeyondA > BeyondB ? 1 : -1;
      return R == vrGreaterThan ? 1 : -1;
    } else if (ColumnType.IsCompatible(A.DataType)) {
      TVariantRelationship R = VarCompareValue(A.Value, B.Value);
      if (R == vrEqual) return 0;
      return R == vrGreaterThan ? 1 : -1;
    }
  }
  std::string SA = A.GetAsString(), SB = B.GetAsString();
  if (Matcher == jmCASE_INSENSITIVE) {
    if (SameText(SA, SB)) return 0;
    return CompareStr(LowerCase(SA), LowerCase(SB)) > 0 ? 1 : -1;
  }
  return CompareStr(SA, SB);
}

namespace {

template <class T>
int32_t Order(const T& X, const T& Y) {
  return X == Y ? 0 : X > Y ? 1 : -1;
}

bool IsIntegerKind(const Variant& V) {
  switch (V.VarType() & varTypeMask) {
    case varSmallint: case varInteger: case varBoolean: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

// Texts in the order of their index keys: the collated keys of successive
// pieces of 255 code units (a key covers that many), so that texts longer
// than a key still compare by all their characters.
int32_t CompareCollated(const TJetValue& A, const TJetValue& B, const TJetColumn& Column) {
  const TJetSortOrderType SortOrder = Column.SortOrderType;
  const WideString X = Column.KeyText(TJetColumn::ValueToWideString(A)),
                   Y = Column.KeyText(TJetColumn::ValueToWideString(B));
  constexpr size_t Piece = 255;
  TBytes KX, KY;
  for (size_t At = 0;; At += Piece) {
    const bool EndX = At >= X.size(), EndY = At >= Y.size();
    if (EndX || EndY) return EndX && EndY ? 0 : EndX ? -1 : 1;
    KX.clear();
    KY.clear();
    TJetKeyBuilder::EncodeText(X.substr(At, Piece), SortOrder, true, KX);
    TJetKeyBuilder::EncodeText(Y.substr(At, Piece), SortOrder, true, KY);
    const int32_t C = CompareKeyBytes(KX.data(), KX.size(), KY.data(), KY.size());
    if (C != 0) return C;
  }
}

}  // namespace

int32_t TJetValue::CompareInColumn(const TJetValue& A, const TJetValue& B, const TJetColumn& Column,
                                   TJetColumnMatcher Matcher) {
  if (A.IsNull() || B.IsNull() || !Column.DataType) return Compare(A, B, *Column.DataType, Matcher);
  const uint8_t CT = Column.TypeCode;
  if (TJetDataType::IsText(CT)) {
    if (Matcher == jmCASE_INSENSITIVE) return Compare(A, B, *Column.DataType, Matcher);
    return CompareCollated(A, B, Column);
  }
  const bool NumA = TJetDataType::IsNumeric(A.DataType), NumB = TJetDataType::IsNumeric(B.DataType);
  try {
    switch (CT) {
      case jdtByte: case jdtInteger: case jdtLong: case jdtBigInt:
        if (NumA && NumB && IsIntegerKind(A.Value) && IsIntegerKind(B.Value))
          return Order(A.GetAsInt64(), B.GetAsInt64());
        break;
      // The index keys of these hold the value in the column's type: a
      // Double of 19552.76 is the Currency 19552.76 there, and so here.
      case jdtCurrency:
        if (NumA && NumB) return Order(A.GetAsCurrency().Value, B.GetAsCurrency().Value);
        break;
      case jdtSingle:
        if (NumA && NumB) return Order(A.GetAsSingle(), B.GetAsSingle());
        break;
      case jdtDouble:
        if (NumA && NumB) return Order(A.GetAsDouble(), B.GetAsDouble());
        break;
      case jdtDateTime:
        // A text is read in the format's date form, as the index key of a
        // search is built; a text that is no date compares as text.
        if ((A.DataType == jdtDateTime || NumA) && TJetDataType::IsText(B.DataType)) {
          double Y = 0;
          try {
            Y = B.GetAsDateTime(Column.Format);
          } catch (const Exception&) {
            break;
          }
          return Order(A.GetAsDateTime(Column.Format), Y);
        }
        break;
      default:
        break;
    }
  } catch (const EVariantError&) {
    // Out of the column type's range: the general comparison orders it.
  } catch (const EConvertError&) {
  } catch (const EOverflow&) {
  }
  return Compare(A, B, *Column.DataType, Matcher);
}

// ---------------------------------------------------------------------------
// TJetColumnSet

TJetColumnSet::TJetColumnSet(bool ANotOwner, int32_t Count) : NotOwner(ANotOwner) {
  Entries.resize(size_t(std::max(Count, 0)));
}

TJetColumnSet::~TJetColumnSet() {
  if (NotOwner)
    for (TEntry& E : Entries) (void)E.Value.release();
}

const std::string& TJetColumnSet::GetName(int32_t Index) const {
  CheckIndex(Index);
  return Entries[size_t(Index)].Name;
}

void TJetColumnSet::SetName(int32_t Index, const std::string& Name) {
  CheckIndex(Index);
  Entries[size_t(Index)].Name = Name;
}

TJetValue* TJetColumnSet::MakeValue(TEntry& E) {
  E.Value = std::make_unique<TJetValue>(jdtNull, Variant::Null());
  return E.Value.get();
}

void TJetColumnSet::SetValue(int32_t Index, TJetValue* Value) {
  CheckIndex(Index);
  TEntry& E = Entries[size_t(Index)];
  if (E.Value.get() == Value) return;
  E.Value.reset(Value);
}

int32_t TJetColumnSet::AddName(const std::string& Name) {
  Entries.push_back(TEntry{Name, nullptr});
  return GetCount() - 1;
}

int32_t TJetColumnSet::AddValue(const std::string& Name, TJetValue* Value) {
  Entries.push_back(TEntry{Name, std::unique_ptr<TJetValue>(Value)});
  return GetCount() - 1;
}

int32_t TJetColumnSet::AddInteger(const std::string& Name, int32_t Value) {
  return AddValue(Name, std::make_unique<TJetValue>(jdtLong, Variant(Value)));
}

int32_t TJetColumnSet::AddText(const std::string& Name, const std::string& Text) {
  return AddValue(Name, std::make_unique<TJetValue>(jdtText, Variant(Text)));
}

int32_t TJetColumnSet::IndexOfName(const std::string& Name) const {
  for (size_t I = 0; I < Entries.size(); ++I)
    if (SameText(Entries[I].Name, Name)) return static_cast<int32_t>(I);
  return -1;
}

TJetValue* TJetColumnSet::FindValue(const std::string& Name) {
  int32_t I = IndexOfName(Name);
  return I < 0 ? nullptr : GetValue(I);
}

Variant TJetColumnSet::GetExpressionValue(const std::string& Name) {
  int32_t I = IndexOfName(Name);
  if (I < 0) return Variant::Null();
  const TJetValue* V = PeekValue(I);
  return V && !V->IsNull() ? V->Value : Variant::Null();
}

bool TJetColumnSet::SetValueByName(const std::string& Name, TJetValue* Value) {
  int32_t I = IndexOfName(Name);
  if (I < 0) return false;
  SetValue(I, Value);
  return true;
}

// The typed getters read the engine's own rows (catalog, stored queries): a
// stored value that does not convert to the expected kind is a damaged file.
template <class T, class Fn>
static T ConvertStored(const std::string& Name, Fn&& Get) {
  try {
    return Get();
  } catch (const EVariantError& E) {
    throw EJetError("Invalid value in column \"%s\": %s", {NulEscaped(Name, '"'), E.Message()});
  } catch (const EConvertError& E) {
    throw EJetError("Invalid value in column \"%s\": %s", {NulEscaped(Name, '"'), E.Message()});
  }
}

std::string TJetColumnSet::GetString(const std::string& Name) {
  TJetValue* V = FindValue(Name);
  if (!V) return std::string();
  return ConvertStored<std::string>(Name, [V] { return V->GetAsString(); });
}

int32_t TJetColumnSet::GetInteger(const std::string& Name) {
  TJetValue* V = FindValue(Name);
  if (!V) return 0;
  return ConvertStored<int32_t>(Name, [V] { return V->GetAsInteger(); });
}

int64_t TJetColumnSet::GetInt64(const std::string& Name) {
  TJetValue* V = FindValue(Name);
  if (!V) return 0;
  return ConvertStored<int64_t>(Name, [V] { return V->GetAsInt64(); });
}

uint8_t TJetColumnSet::GetByte(const std::string& Name) {
  TJetValue* V = FindValue(Name);
  if (!V) return 0;
  return ConvertStored<uint8_t>(Name, [V] { return V->GetAsByte(); });
}

TBytes TJetColumnSet::GetBytes(const std::string& Name) {
  TJetValue* V = FindValue(Name);
  return V ? V->GetAsBytes() : TBytes();
}

// ---------------------------------------------------------------------------
// TJetColumns

TJetColumns::TJetColumns(bool AOwnsColumns) : OwnsColumns(AOwnsColumns) {}

TJetColumns::~TJetColumns() = default;

void TJetColumns::Add(TJetColumn* Column) {
  if (OwnsColumns) Owned_.emplace_back(Column);
  Items.push_back(Column);
}

TJetColumn* TJetColumns::AddOwned(std::unique_ptr<TJetColumn> Column) {
  TJetColumn* C = Column.get();
  Owned_.push_back(std::move(Column));
  Items.push_back(C);
  return C;
}

void TJetColumns::Remove(TJetColumn* Column) {
  auto It = std::find(Items.begin(), Items.end(), Column);
  if (It != Items.end()) Items.erase(It);
  for (auto O = Owned_.begin(); O != Owned_.end(); ++O)
    if (O->get() == Column) {
      (void)O->release();
      Owned_.erase(O);
      break;
    }
}

TJetColumn* TJetColumns::FindByNumber(int32_t ColumnNumber) const {
  for (TJetColumn* C : Items)
    if (C->ColumnNumber == ColumnNumber) return C;
  return nullptr;
}

TJetColumn* TJetColumns::FindByName(const std::string& Name) const {
  for (TJetColumn* C : Items)
    if (SameText(C->Name, Name)) return C;
  return nullptr;
}

TJetColumn* TJetColumns::FindByType(uint8_t TypeCode) const {
  for (TJetColumn* C : Items)
    if (C->TypeCode == TypeCode) return C;
  return nullptr;
}

namespace {

bool DependsOn(const TJetColumn* X, const TJetColumn* Y) {
  for (const std::string& D : X->Dependencies)
    if (SameText(D, Y->Name)) return true;
  return false;
}

}  // namespace

void TJetColumns::Sort(TJetColumnSortType SortType) {
  if (Sorted) return;
  switch (SortType) {
    case csColumnNumber:
      std::sort(Items.begin(), Items.end(),
                [](TJetColumn* A, TJetColumn* B) { return A->ColumnNumber < B->ColumnNumber; });
      break;
    case csVarLenTableIndex:
      std::sort(Items.begin(), Items.end(),
                [](TJetColumn* A, TJetColumn* B) { return A->VarLenIndex < B->VarLenIndex; });
      break;
    case csDisplayIndex:
      std::sort(Items.begin(), Items.end(),
                [](TJetColumn* A, TJetColumn* B) { return A->DisplayIndex < B->DisplayIndex; });
      break;
    case csCalcFields: {
      // A dependency order is not a strict weak order, so place each column
      // after every column it depends on (bounded by the list's size; a
      // cycle leaves the remaining columns in their order).
      std::vector<TJetColumn*> Rest = Items, Out;
      while (!Rest.empty()) {
        bool Moved = false;
        for (size_t I = 0; I < Rest.size(); ++I) {
          bool Ready = true;
          for (TJetColumn* Other : Rest)
            if (Other != Rest[I] && DependsOn(Rest[I], Other)) { Ready = false; break; }
          if (Ready) {
            Out.push_back(Rest[I]);
            Rest.erase(Rest.begin() + static_cast<ptrdiff_t>(I));
            Moved = true;
            break;
          }
        }
        if (!Moved) {
          Out.insert(Out.end(), Rest.begin(), Rest.end());
          break;
        }
      }
      Items = Out;
      break;
    }
  }
  Sorted = true;
}

}  // namespace ax
