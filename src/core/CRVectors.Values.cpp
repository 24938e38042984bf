// Element stores of vectors and the binary16 conversions.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/CRVectors.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Reinterprets the four bytes of F as an unsigned word by copying them, not by a pointer cast;
// BitsFloat below does the reverse, and the binary16 conversions work only on these bit patterns.
uint32_t FloatBits(float F) noexcept {
  uint32_t U;
  std::memcpy(&U, &F, 4);
  return U;
}

float BitsFloat(uint32_t U) noexcept {
  float F;
  std::memcpy(&F, &U, 4);
  return F;
}

// Blanks and control characters (up to code 32) removed at both ends.
std::string TrimCtl(const std::string& S) {
  // B and E close in from both ends, so a string made only of such characters ends with B == E and
  // yields an empty string.
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

// Three-way result of 1, -1 or 0; with bool arguments true counts as greater, which NanOrder
// relies on to place NaN after numbers.
template <class T>
int32_t Cmp3(T X, T Y) noexcept {
  return X > Y ? 1 : (X < Y ? -1 : 0);
}

// A NaN element equals another NaN and sorts after every number, so that
// the order stays total (a NaN must not be greater than a number both ways).
int32_t NanOrder(bool NanX, bool NanY) noexcept { return Cmp3(NanX, NanY); }

}  // namespace

// ---------------------------------------------------------------------------
// binary16

float HalfToSingle(uint16_t H) noexcept {
  // The sign moves from bit 15 to bit 31; E is the 5-bit biased exponent and M the 10-bit fraction
  // of the half pattern.
  uint32_t S = static_cast<uint32_t>(H & 0x8000) << 16;
  uint32_t E = (H >> 10) & 0x1F;
  uint32_t M = H & 0x3FF;
  if (E == 0) {
    // A zero fraction with a zero exponent is a signed zero, so only the sign bit is kept.
    if (M == 0) return BitsFloat(S);
    // Subnormal: shift the leading one into the implicit place.
    int32_t Exp = 1;
    // Example: H = 0x0001 shifts ten times until bit 0x400 is set, leaving Exp = -9; the single
    // exponent field is then -9 - 15 + 127 = 103 and the fraction 0, which is 2^-24.
    while (!(M & 0x400)) {
      M <<= 1;
      --Exp;
    }
    M &= 0x3FF;
    return BitsFloat(S | (static_cast<uint32_t>(Exp - 15 + 127) << 23) | (M << 13));
  }
  // Exponent 31 is infinity or NaN; the fraction is moved into the top fraction bits, so a
  // non-zero half fraction stays a NaN.
  if (E == 31) return BitsFloat(S | 0x7F800000u | (M << 13));
  // Normal numbers only change exponent bias from 15 to 127; for example 0x3C00 has E = 15, giving
  // field 127 and fraction 0, which is 1.0f.
  return BitsFloat(S | ((E - 15 + 127) << 23) | (M << 13));
}

uint16_t SingleToHalf(float F) noexcept {
  uint32_t U = FloatBits(F);
  uint32_t S = (U >> 16) & 0x8000;
  // E is the exponent already rebiased to half's bias, so half's normal range is E from 1 to 30.
  int32_t E = static_cast<int32_t>((U >> 23) & 0xFF) - 127 + 15;
  uint32_t M = U & 0x7FFFFF;
  // Fast path for E from 1 to 29: adding 0x1000 (half of one kept fraction unit) rounds half up,
  // and a carry out of the fraction simply raises the exponent field. E = 30 is left to the path
  // below because its carry could reach infinity. Example: 1.0f has field 127, so E = 15, M = 0
  // and the result is 0x3C00.
  if (E > 0 && E < 30) return static_cast<uint16_t>(S + (static_cast<uint32_t>(E) << 10) + ((M + 0x1000) >> 13));
  if (U == 0) return 0;
  // Values below half's normal range become half subnormals.
  if (E <= 0) {
    // Magnitudes below what a subnormal can hold round to zero.
    if (E < -10) return 0;
    // The implicit leading one is restored before shifting right by 1 - E; for E = 0 the shift is
    // one place.
    M = (M | 0x800000) >> (1 - E);
    // Bit 12 is the highest bit the final shift drops; when it is set, one kept unit (0x2000) is
    // added, rounding half up.
    if (M & 0x1000) M += 0x2000;
    return static_cast<uint16_t>(S | (M >> 13));
  }
  // E == 143 corresponds to the all-ones single exponent field (255 - 127 + 15), that is infinity
  // or NaN.
  if (E == 143) {
    if (M == 0) return static_cast<uint16_t>(S | 0x7C00);
    // A NaN whose payload lies only in the dropped bits stays a (quiet) NaN.
    if ((M >> 13) == 0) return static_cast<uint16_t>(S | 0x7E00);
    // The top ten payload bits are kept as the half fraction.
    return static_cast<uint16_t>(S | 0x7C00 | (M >> 13));
  }
  // Left here are E from 30 upward; the fraction is rounded half up, and a carry into bit 23
  // zeroes it and raises the exponent by one.
  if (M & 0x1000) {
    M += 0x2000;
    if (M & 0x800000) {
      M = 0;
      ++E;
    }
  }
  // Anything past exponent 30 overflows to a signed infinity; for example 65536.0f gives E = 31
  // and so 0x7C00.
  if (E > 30) return static_cast<uint16_t>(S | 0x7C00);
  return static_cast<uint16_t>(S | (static_cast<uint32_t>(E) << 10) | (M >> 13));
}

// Strict greater-than on half bit patterns without converting them to float.
bool HalfGreater(uint16_t A, uint16_t B) noexcept {
  // A magnitude above 0x7C00 is a NaN, which is unordered, so neither direction is greater.
  if ((A & 0x7FFF) > 0x7C00 || (B & 0x7FFF) > 0x7C00) return false;
  // +0 and -0 compare equal.
  if ((A & 0x7FFF) == 0 && (B & 0x7FFF) == 0) return false;
  // A is non-negative here: a negative B is smaller (both zeros were excluded above), and two
  // non-negative patterns order like their unsigned values.
  if (!(A & 0x8000)) {
    if (B & 0x8000) return true;
    return A > B;
  }
  // A is negative, so it is greater only than another negative value.
  if (!(B & 0x8000)) return false;
  // Between two negatives the one with the smaller magnitude is greater.
  return (A & 0x7FFF) < (B & 0x7FFF);
}

// ---------------------------------------------------------------------------
// TCRVectorValue

void TCRVectorValue::SetCount(int32_t N) {
  // An unchanged count returns at once, so the buffer keeps its contents untouched.
  if (N == Count) return;
  if (N < 0) N = 0;
  // The product is taken in 64 bits so a large count is refused instead of wrapping; for example
  // 2^30 items of four bytes give 2^32 bytes, which exceeds the 32-bit limit.
  int64_t Bytes = static_cast<int64_t>(N) * ItemSize;
  if (Bytes > std::numeric_limits<int32_t>::max()) throw Exception("Invalid bytes number");
  // Growing fills the new bytes with zero; shrinking keeps the leading items.
  Data.resize(static_cast<size_t>(Bytes), 0);
  Count = N;
}

// The base store keeps no typed items: its text is empty, its variant Null, and writes are
// ignored; the typed stores below replace these.
void TCRVectorValue::GetItemText(std::string& S, int32_t) { S.clear(); }
void TCRVectorValue::SetItemText(int32_t, const std::string&) {}
void TCRVectorValue::GetItemVariant(Variant& V, int32_t) { V = Variant::Null(); }
void TCRVectorValue::SetItemVariant(int32_t, const Variant&) {}

// Size must be a whole number of items; a null P empties the store whatever Size says.
void TCRVectorValue::SetBytes(const void* P, int32_t Size) {
  if (Size < 0 || Size % ItemSize != 0) throw Exception("Invalid bytes number");
  SetCount(P ? Size / ItemSize : 0);
  // The copy runs only when at least one item exists, so a null P or a size of 0 copies nothing.
  if (Count >= 1) std::memmove(Data.data(), P, static_cast<size_t>(Size));
}

// Grows the store so Index becomes a valid position, and never shrinks it.
void TCRVectorValue::EnsureCount(int32_t Index) {
  if (Index >= Count) SetCount(Index + 1);
}

// Address of item Index inside the byte buffer, growing the store to reach it; a negative index
// yields null.
uint8_t* TCRVectorValue::ItemAddress(int32_t Index) {
  if (Index < 0) return nullptr;
  if (Index >= Count) {
    // Index + 1 would overflow the 32-bit count.
    if (Index == std::numeric_limits<int32_t>::max()) throw Exception("Invalid bytes number");
    SetCount(Index + 1);
  }
  if (Count <= 0) return nullptr;
  return Data.data() + static_cast<size_t>(Index) * static_cast<size_t>(ItemSize);
}

// A store with more items is greater whatever they hold, for example 3 items against 2 gives 1;
// with equal counts the first item that differs decides, through CompareItem.
int32_t TCRVectorValue::Compare(TCRVectorValue* Other) {
  if (Other->Count < Count) return 1;
  if (Other->Count > Count) return -1;
  // Items of another element type cannot be read as this store's items.
  if (Other->ClassType() != ClassType()) throw Exception("Invalid compare type");
  for (int32_t I = 0; I < Count; ++I)
    if (int32_t R = CompareItem(Other, I)) return R;
  return 0;
}

// Copies the whole byte image; Dest's SetBytes refuses it when the byte count is not a multiple of
// Dest's item size.
void TCRVectorValue::CopyTo(TCRVectorValue* Dest) {
  Dest->SetBytes(Count > 0 ? Data.data() : nullptr, ByteSize());
}

// Fixed-point text with the owner's Precision digits after the decimal point, in the owner's
// format settings; without an owner, 0 digits and the global settings are used.
std::string TCRVectorValue::FloatText(double Value) const {
  int32_t Prec = Owner ? Owner->Precision : 0;
  const TFormatSettings& FS = Owner ? Owner->FormatSettings : ax::FormatSettings();
  return Format(FS, "%.*f", {Prec, static_cast<Extended>(Value)});
}

// Blanks and control characters around the number are stripped before it is parsed with the
// owner's decimal separator.
double TCRVectorValue::TextToFloat(const std::string& S) const {
  const TFormatSettings& FS = Owner ? Owner->FormatSettings : ax::FormatSettings();
  return StrToFloat(TrimCtl(S), FS);
}

// An empty array empties the store; otherwise the array's bytes are loaded through SetBytes.
template <class T>
void TCRTypedVectorValue<T>::SetArray(const std::vector<T>& A) {
  if (A.empty()) {
    SetCount(0);
    return;
  }
  // Limits the element count so its byte size fits 32 bits; for float that is 2147483647 / 4 =
  // 536870911 elements.
  if (A.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / sizeof(T)))
    throw Exception("Invalid bytes number");
  SetBytes(A.data(), static_cast<int32_t>(A.size() * sizeof(T)));
}

// Instantiations for the five element types the typed stores are built on.
template class TCRTypedVectorValue<uint16_t>;
template class TCRTypedVectorValue<float>;
template class TCRTypedVectorValue<double>;
template class TCRTypedVectorValue<int8_t>;
template class TCRTypedVectorValue<uint8_t>;

// ---------------------------------------------------------------------------
// Half

void TCRHalfVectorValue::GetItemText(std::string& S, int32_t Index) { S = FloatText(GetItem(Index)); }

// The text is parsed as a double and narrowed to float before the store's SetItem takes it.
void TCRHalfVectorValue::SetItemText(int32_t Index, const std::string& S) {
  SetItem(Index, static_cast<float>(TextToFloat(S)));
}

// The variant carries the raw 16-bit pattern, not the numeric value.
void TCRHalfVectorValue::GetItemVariant(Variant& V, int32_t Index) { V = Variant(GetRawItem(Index)); }

void TCRHalfVectorValue::SetItemVariant(int32_t Index, const Variant& V) {
  // The variant is read as an integer and its low 16 bits are stored as a raw pattern, mirroring
  // GetItemVariant.
  SetRawItem(Index, static_cast<uint16_t>(V.AsInt64()));
}

int32_t TCRHalfVectorValue::CompareItem(TCRVectorValue* Other, int32_t Index) {
  uint16_t X = GetRawItem(Index);
  uint16_t Y = static_cast<TCRHalfVectorValue*>(Other)->GetRawItem(Index);
  // A magnitude above 0x7C00 marks a NaN pattern.
  const bool NanX = (X & 0x7FFF) > 0x7C00, NanY = (Y & 0x7FFF) > 0x7C00;
  if (NanX || NanY) return NanOrder(NanX, NanY);
  // Testing HalfGreater both ways makes +0 and -0, which neither exceeds, compare equal.
  if (HalfGreater(X, Y)) return 1;
  if (HalfGreater(Y, X)) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Single

void TCRSingleVectorValue::GetItemText(std::string& S, int32_t Index) { S = FloatText(GetItem(Index)); }

void TCRSingleVectorValue::SetItemText(int32_t Index, const std::string& S) {
  SetItem(Index, static_cast<float>(TextToFloat(S)));
}

void TCRSingleVectorValue::GetItemVariant(Variant& V, int32_t Index) {
  // The variant holds the value widened to double.
  V = Variant(static_cast<double>(GetItem(Index)));
}

void TCRSingleVectorValue::SetItemVariant(int32_t Index, const Variant& V) {
  SetItem(Index, static_cast<float>(V.AsDouble()));
}

int32_t TCRSingleVectorValue::CompareItem(TCRVectorValue* Other, int32_t Index) {
  float X = GetItem(Index);
  float Y = static_cast<TCRSingleVectorValue*>(Other)->GetItem(Index);
  if (std::isnan(X) || std::isnan(Y)) return NanOrder(std::isnan(X), std::isnan(Y));
  // Equality uses an absolute tolerance whatever the size of the values, so for example 1e-8 and 0
  // compare equal.
  if (std::fabs(static_cast<double>(X) - static_cast<double>(Y)) <= 1.19E-7) return 0;
  return Y > X ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Double

void TCRDoubleVectorValue::GetItemText(std::string& S, int32_t Index) { S = FloatText(GetItem(Index)); }

void TCRDoubleVectorValue::SetItemText(int32_t Index, const std::string& S) {
  SetItem(Index, TextToFloat(S));
}

void TCRDoubleVectorValue::GetItemVariant(Variant& V, int32_t Index) { V = Variant(GetItem(Index)); }

void TCRDoubleVectorValue::SetItemVariant(int32_t Index, const Variant& V) {
  SetItem(Index, V.AsDouble());
}

int32_t TCRDoubleVectorValue::CompareItem(TCRVectorValue* Other, int32_t Index) {
  double X = GetItem(Index);
  double Y = static_cast<TCRDoubleVectorValue*>(Other)->GetItem(Index);
  if (std::isnan(X) || std::isnan(Y)) return NanOrder(std::isnan(X), std::isnan(Y));
  // The tolerance is absolute, so for large values such as 1e20 and 1e20 + 1e4 the values still
  // compare as different.
  if (std::fabs(X - Y) <= 2.22E-16) return 0;
  return Y > X ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Short integer and byte

void TCRShortIntVectorValue::GetItemText(std::string& S, int32_t Index) {
  // Widened so the number is printed instead of being taken as a character.
  S = std::to_string(static_cast<int32_t>(GetItem(Index)));
}

void TCRShortIntVectorValue::SetItemText(int32_t Index, const std::string& S) {
  // Only the low 8 bits of the parsed integer are kept and read as signed: "200" becomes 0xC8,
  // that is -56, and "-1" stays -1.
  SetItem(Index, static_cast<int8_t>(static_cast<uint8_t>(StrToInt(S))));
}

void TCRShortIntVectorValue::GetItemVariant(Variant& V, int32_t Index) { V = Variant(GetItem(Index)); }

void TCRShortIntVectorValue::SetItemVariant(int32_t Index, const Variant& V) {
  // The same 8-bit truncation as for text applies to variants.
  SetItem(Index, static_cast<int8_t>(static_cast<uint8_t>(V.AsInt64())));
}

int32_t TCRShortIntVectorValue::CompareItem(TCRVectorValue* Other, int32_t Index) {
  return Cmp3(GetItem(Index), static_cast<TCRShortIntVectorValue*>(Other)->GetItem(Index));
}

void TCRByteVectorValue::GetItemText(std::string& S, int32_t Index) {
  // Widened so the number is printed instead of being taken as a character.
  S = std::to_string(static_cast<uint32_t>(GetItem(Index)));
}

void TCRByteVectorValue::SetItemText(int32_t Index, const std::string& S) {
  // Only the low 8 bits are kept, so "256" stores 0 and "300" stores 44.
  SetItem(Index, static_cast<uint8_t>(StrToInt(S)));
}

void TCRByteVectorValue::GetItemVariant(Variant& V, int32_t Index) { V = Variant(GetItem(Index)); }

void TCRByteVectorValue::SetItemVariant(int32_t Index, const Variant& V) {
  SetItem(Index, static_cast<uint8_t>(V.AsInt64()));
}

int32_t TCRByteVectorValue::CompareItem(TCRVectorValue* Other, int32_t Index) {
  return Cmp3(GetItem(Index), static_cast<TCRByteVectorValue*>(Other)->GetItem(Index));
}

// ---------------------------------------------------------------------------
// Bit

void TCRBitVectorValue::SetCount(int32_t N) {
  // The bit count must fill whole bytes: 16 bits take 2 bytes, and 12 is refused.
  if (N < 0 || N % 8 != 0) throw Exception("Dimension mismatch. The value must be a multiple of 8.");
  Count = N;
  ByteCount = N / 8;
  Data.resize(static_cast<size_t>(ByteCount), 0);
}

// Size is in bytes and becomes Size * 8 bits; for example 3 bytes give 24 bits.
void TCRBitVectorValue::SetBytes(const void* P, int32_t Size) {
  // A byte count whose bit count does not fit 32 bits is refused.
  if (Size < 0 || Size > std::numeric_limits<int32_t>::max() / 8) throw Exception("Invalid bytes number");
  SetCount(P ? Size * 8 : 0);
  if (ByteCount > 0) std::memmove(Data.data(), P, static_cast<size_t>(ByteCount));
}

// Bit Index lives in byte Index / 8, least significant bit first: index 10 is byte 1 with mask
// 0x04; a negative index reads false.
bool TCRBitVectorValue::GetItem(int32_t Index) {
  if (Index < 0) return false;
  if (Index >= Count) SetCount(Index + 1);
  return (Data[static_cast<size_t>(Index / 8)] & (1u << (Index % 8))) != 0;
}

// Only a Value of exactly 1 sets the bit; any other value, 2 included, clears it; negative indexes
// are ignored.
void TCRBitVectorValue::SetItem(int32_t Index, int32_t Value) {
  if (Index < 0) return;
  if (Index >= Count) SetCount(Index + 1);
  uint8_t& B = Data[static_cast<size_t>(Index / 8)];
  uint8_t Mask = static_cast<uint8_t>(1u << (Index % 8));
  if (Value == 1)
    B |= Mask;
  else
    B &= static_cast<uint8_t>(~Mask);
}

// Unpacks the bits into one byte per bit, each 0 or 1.
void TCRBitVectorValue::GetArray(TByteVectorArray& A) const {
  A.assign(static_cast<size_t>(Count), 0);
  for (int32_t I = 0; I < Count; ++I)
    A[static_cast<size_t>(I)] = (Data[static_cast<size_t>(I / 8)] >> (I % 8)) & 1;
}

// SetCount requires a multiple of 8, so an array of any other length is refused; any non-zero byte
// sets its bit, unlike SetItem's rule that only 1 sets.
void TCRBitVectorValue::SetArray(const TByteVectorArray& A) {
  if (A.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw Exception("Invalid bytes number");
  SetCount(static_cast<int32_t>(A.size()));
  // SetCount keeps old bytes, so they are cleared before only the set bits are ORed in.
  std::fill(Data.begin(), Data.end(), 0);
  for (int32_t I = 0; I < Count; ++I)
    if (A[static_cast<size_t>(I)]) Data[static_cast<size_t>(I / 8)] |= static_cast<uint8_t>(1u << (I % 8));
}

void TCRBitVectorValue::GetItemText(std::string& S, int32_t Index) { S.assign(1, GetItem(Index) ? '1' : '0'); }

// The parsed integer follows SetItem's rule, so only "1" sets the bit.
void TCRBitVectorValue::SetItemText(int32_t Index, const std::string& S) { SetItem(Index, StrToInt(S)); }

void TCRBitVectorValue::GetItemVariant(Variant& V, int32_t Index) {
  V = Variant(static_cast<uint8_t>(GetItem(Index) ? 1 : 0));
}

void TCRBitVectorValue::SetItemVariant(int32_t Index, const Variant& V) {
  // The variant's low 8 bits are taken, so 257 sets the bit while 2 clears it.
  SetItem(Index, static_cast<uint8_t>(V.AsInt64()));
}

// Swaps two bits by reading and rewriting them; TCRVector's SortIndexes moves items through this
// method.
void TCRBitVectorValue::Exchange(int32_t I, int32_t J) {
  bool X = GetItem(I);
  SetItem(I, GetItem(J) ? 1 : 0);
  SetItem(J, X ? 1 : 0);
}

// Ignores Index and compares the whole byte arrays: the first differing byte decides, and when one
// array is a prefix of the other the shorter one is smaller.
int32_t TCRBitVectorValue::CompareItem(TCRVectorValue* Other, int32_t) {
  const TBytes& O = Other->GetData();
  size_t N = std::min(Data.size(), O.size());
  for (size_t I = 0; I < N; ++I)
    if (Data[I] != O[I]) return Data[I] > O[I] ? 1 : -1;
  return Cmp3(Data.size(), O.size());
}

}  // namespace ax
