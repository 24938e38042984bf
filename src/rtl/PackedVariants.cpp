// Packing and reading values of a TPackedVariants (layout in the header).
#include "rtl/PackedVariants.h"

#include <cstring>
#include <string>

#include "rtl/Exceptions.h"

namespace ax {

namespace {

// The kinds whose whole value is the scalar word.
bool IsScalarKind(uint16_t Kind) noexcept {
  // Each kind listed here is packed as the 8 bytes of ScalarData and rebuilt by FromScalar, so a
  // kind added here needs a case there too.
  switch (Kind) {
    case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency:
    case varDate: case varBoolean: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// A byte array of one dimension from index 0: the bytes are the whole value.
bool IsPlainByteArray(const Variant& V) noexcept {
  // Other byte arrays (several dimensions, a low bound other than 0, or no byte pointer) go aside
  // under kOther, because a length and bytes could not carry their bounds back.
  const TVarArray* A = V.VArray();
  return V.VarType() == (varArray | varByte) && A && A->DimCount() == 1 &&
         A->Bound(1).LowBound == 0 && A->Bytes();
}

// All three readings come from the same 8 bytes, and the kind picks one and casts it down; for
// example, varSmallint keeps the low 16 bits of the int64 reading.
Variant FromScalar(uint16_t Kind, const uint8_t* P) {
  int64_t I = 0;
  std::memcpy(&I, P, sizeof I);
  double D = 0;
  std::memcpy(&D, P, sizeof D);
  float F = 0;
  std::memcpy(&F, P, sizeof F);
  switch (Kind) {
    case varSmallint: return Variant(int16_t(I));
    case varInteger: return Variant(int32_t(I));
    case varSingle: return Variant(F);
    case varDouble: return Variant(D);
    case varCurrency: return Variant(Currency::FromRaw(I));
    case varDate: return Variant::FromDate(D);
    // Any nonzero word reads back as true.
    case varBoolean: return Variant(I != 0);
    case varShortInt: return Variant(int8_t(I));
    case varByte: return Variant(uint8_t(I));
    case varWord: return Variant(uint16_t(I));
    case varLongWord: return Variant(uint32_t(I));
    case varInt64: return Variant(I);
    default: return Variant(uint64_t(I));  // varUInt64
  }
}

[[noreturn]] void RaiseBadPosition() {
  throw EAssertionFailed("A packed value was read at a position that holds none");
}

}  // namespace

void TPackedVariants::PutBytes(const void* P, size_t N) {
  const auto* B = static_cast<const uint8_t*>(P);
  Bytes_.insert(Bytes_.end(), B, B + N);
}

void TPackedVariants::PutLength(size_t N) {
  // Lengths are written low byte first: 0x12345 is stored as the bytes 45 23 01 00.
  if (N > UINT32_MAX) throw EAssertionFailed("A packed value is longer than 4 GB");
  const uint32_t L = uint32_t(N);
  const uint8_t B[4] = {uint8_t(L), uint8_t(L >> 8), uint8_t(L >> 16), uint8_t(L >> 24)};
  PutBytes(B, 4);
}

void TPackedVariants::Add(const Variant& V) {
  const uint16_t Kind = V.VarType();
  // The kind is written low byte first, which is how Read and Skip rebuild it.
  const auto PutKind = [&](uint16_t K) {
    const uint8_t B[2] = {uint8_t(K), uint8_t(K >> 8)};
    PutBytes(B, 2);
  };
  if (Kind == varEmpty || Kind == varNull) {
    PutKind(Kind);
  } else if (IsScalarKind(Kind)) {
    PutKind(Kind);
    PutBytes(V.ScalarData(), 8);
  } else if (Kind == varString) {
    PutKind(Kind);
    PutLength(V.VString().size());
    PutBytes(V.VString().data(), V.VString().size());
  } else if (Kind == varUString || Kind == varOleStr) {
    // Each UTF-16 code unit takes two bytes, low first, so the length counts units and the payload
    // is twice that length.
    const std::u16string& W = V.VOleStr();
    PutKind(Kind);
    PutLength(W.size());
    for (char16_t C : W) {
      const uint8_t B[2] = {uint8_t(C), uint8_t(C >> 8)};
      PutBytes(B, 2);
    }
  } else if (IsPlainByteArray(V)) {
    const TVarArray* A = V.VArray();
    PutKind(Kind);
    PutLength(size_t(A->ElementCount()));
    PutBytes(A->Bytes(), size_t(A->ElementCount()));
  } else {
    if (Aside_.size() >= UINT32_MAX) throw EAssertionFailed("Too many values kept aside");
    PutKind(kOther);
    // The index is taken before push_back, so it names the slot the value lands in; with two
    // values already aside, the third gets index 2.
    const uint32_t Index = uint32_t(Aside_.size());
    Aside_.push_back(V);
    const uint8_t B[4] = {uint8_t(Index), uint8_t(Index >> 8), uint8_t(Index >> 16),
                          uint8_t(Index >> 24)};
    PutBytes(B, 4);
  }
}

const uint8_t* TPackedVariants::Take(size_t& Pos, size_t N) const {
  // Written so no sum can overflow: a Pos past the end fails first, then N is compared with the
  // bytes left instead of comparing Pos + N with the size.
  if (Pos > Bytes_.size() || N > Bytes_.size() - Pos) RaiseBadPosition();
  const uint8_t* P = Bytes_.data() + Pos;
  Pos += N;
  return P;
}

uint32_t TPackedVariants::TakeLength(size_t& Pos) const {
  const uint8_t* B = Take(Pos, 4);
  return uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24;
}

// Mirrors Add kind by kind. Each branch takes exactly the bytes its Add branch wrote, so Pos ends
// at the next value's position.
Variant TPackedVariants::Read(size_t& Pos) const {
  const uint8_t* K = Take(Pos, 2);
  const uint16_t Kind = uint16_t(K[0] | K[1] << 8);
  if (Kind == varEmpty) return Variant();
  if (Kind == varNull) return Variant::Null();
  if (IsScalarKind(Kind)) return FromScalar(Kind, Take(Pos, 8));
  if (Kind == varString) {
    const uint32_t N = TakeLength(Pos);
    const uint8_t* P = Take(Pos, N);
    return Variant(std::string(reinterpret_cast<const char*>(P), N));
  }
  if (Kind == varUString || Kind == varOleStr) {
    const uint32_t N = TakeLength(Pos);
    const uint8_t* P = Take(Pos, size_t(N) * 2);
    // The string is sized up front, then each unit is rebuilt from its two bytes, low byte first.
    std::u16string W(N, u'\0');
    for (size_t I = 0; I < N; ++I) W[I] = char16_t(P[2 * I] | P[2 * I + 1] << 8);
    // varOleStr and varUString share one payload and differ only in the Variant built here, so the
    // kind comes back as it was added.
    return Kind == varOleStr ? Variant::FromOleStr(std::move(W)) : Variant(std::move(W));
  }
  // Only the plain arrays accepted by IsPlainByteArray carry this kind in the buffer; other byte
  // arrays went aside under kOther.
  if (Kind == (varArray | varByte)) {
    const uint32_t N = TakeLength(Pos);
    return VarArrayFromBytes(Take(Pos, N), N);
  }
  if (Kind == kOther) {
    const uint32_t Index = TakeLength(Pos);
    if (Index >= Aside_.size()) RaiseBadPosition();
    // Returns a copy of the kept Variant; Aside_ keeps its own.
    return Aside_[Index];
  }
  // Kinds that Add never writes end here.
  RaiseBadPosition();
}

// Walks the same layout as Read but only moves Pos, so a caller can step over values to reach a
// later one without building Variants.
void TPackedVariants::Skip(size_t& Pos) const {
  const uint8_t* K = Take(Pos, 2);
  const uint16_t Kind = uint16_t(K[0] | K[1] << 8);
  if (Kind == varEmpty || Kind == varNull) return;
  if (IsScalarKind(Kind)) return void(Take(Pos, 8));
  // TakeLength runs before Take's body, so Pos is already past the 4 length bytes when the payload
  // is taken.
  if (Kind == varString || Kind == (varArray | varByte)) return void(Take(Pos, TakeLength(Pos)));
  if (Kind == varUString || Kind == varOleStr) return void(Take(Pos, size_t(TakeLength(Pos)) * 2));
  if (Kind == kOther) {
    // The index is still checked, so Skip rejects the same out-of-range indexes that Read does.
    if (TakeLength(Pos) >= Aside_.size()) RaiseBadPosition();
    return;
  }
  RaiseBadPosition();
}

void TPackedVariants::Clear() noexcept {
  // The buffers go too: a list cleared after a large result gives its
  // memory back.
  std::vector<uint8_t>().swap(Bytes_);
  std::vector<Variant>().swap(Aside_);
}

size_t TPackedVariants::HeldBytes() const noexcept {
  // Counts capacities, not sizes, and sizeof(Variant) for each aside slot, not anything those
  // Variants point to.
  return Bytes_.capacity() + Aside_.capacity() * sizeof(Variant);
}

}  // namespace ax
