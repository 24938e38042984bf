#include "security/asn1/ScECCryptography.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "rtl/Exceptions.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScECBinaryField.h"
#include "security/asn1/ScMulxProducts.h"
#include "security/asn1/ScSSHData.h"
#include "crypto/CRMontgomery.h"
#include "crypto/CryptoLayer.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// Off: curves prepared stop at the Dedicated field code (SetECFieldProcessorCode).
std::atomic<bool> gProcessorCodeAllowed{true};

TBigInteger Hex(const char* Text) { return TBigInteger::CreateFromString(Text, 16); }
const TBigInteger& Zero() {
  static const TBigInteger Z = TBigInteger::CreateFromInt64(0);
  return Z;
}
const TBigInteger& One() {
  static const TBigInteger O = TBigInteger::CreateFromInt64(1);
  return O;
}

[[noreturn]] void AssignError(const TObject* Source, const TObject* Dest) {
  throw EConvertError(Format("Cannot assign a %s to a %s", {Source->ClassName(), Dest->ClassName()}));
}

const TScECPointBI& PointOf(const TScCustomECPoint* P) {
  const auto* B = dynamic_cast<const TScECPointBI*>(P);
  if (!B) throw EScError(seInvalidInputArgs);
  return *B;
}

void SetInfinity(TScECPointBI& R) {
  R.X = Zero();
  R.Y = Zero();
  R.Z = Zero();
}

// A secret scalar K as signed odd radix-2^W digits d_i, least significant
// first: d_i = 2 v_i - (2^W - 1) for the W bits v_i of K | 1 above bit
// W i, the last d = 2 v + 1 (positive). The digits of K | 1 sum to it
// exactly (sum d_i 2^(W i)), none is zero, so every digit costs the same W
// doublings and one addition whatever the scalar; the caller subtracts the
// point once when K is even. Count must be at least (bits of K + W) / W.
struct TRegularDigits {
  std::vector<uint8_t> Index;     // (|d| - 1) / 2: the odd multiple to add
  std::vector<uint8_t> Negative;  // 1 when d < 0
  uint8_t Even = 0;               // 1 when K is even
};

// The digits of the scalar whose big-endian bytes are Bytes[0 .. Length);
// bits beyond them read as 0 (the length is public: the order's).
TRegularDigits RegularDigitsOfBytes(const uint8_t* Bytes, int32_t Length, int Count, int Width) {
  TRegularDigits R;
  R.Index.resize(size_t(Count));
  R.Negative.resize(size_t(Count));
  const auto Bit = [&](int I) {
    return I / 8 < Length ? uint32_t(Bytes[size_t(Length - 1 - I / 8)] >> (I % 8) & 1) : 0u;
  };
  R.Even = uint8_t(Bit(0) ^ 1);
  const uint32_t Low = (1u << (Width - 1)) - 1;  // the index bits
  for (int I = 0; I < Count; ++I) {
    uint32_t V = 0;
    for (int B = 0; B < Width; ++B) V |= Bit(Width * I + 1 + B) << B;
    const uint32_t Neg = I + 1 < Count ? ((V >> (Width - 1)) ^ 1) : 0;
    R.Index[size_t(I)] = uint8_t((V ^ (Neg * Low)) & Low);
    R.Negative[size_t(I)] = uint8_t(Neg);
  }
  return R;
}

TRegularDigits RegularDigits(const TBigInteger& K, int Count, int Width = 4) {
  // The scalar's bits read from its bytes, taken out once.
  const int32_t Length = (std::max(K.BitCount(), Count * Width + 1) + 7) / 8;
  TBytes Bytes = K.ToBytesLength(Length);
  TRegularDigits R = RegularDigitsOfBytes(Bytes.data(), Length, Count, Width);
  std::fill(Bytes.begin(), Bytes.end(), uint8_t(0));  // the scalar is often secret
  return R;
}

// All ones when A equals B (both below 2^31), else zero; without a branch.
uint8_t ByteMaskEqual(uint32_t A, uint32_t B) {
  return uint8_t(0u - (((A ^ B) - 1u) >> 31 & 1u));
}

// Picks Table[Index] by reading every entry, so that the memory touched
// does not depend on the secret index.
TBytes SelectImage(const std::vector<TBytes>& Table, uint32_t Index) {
  TBytes R(Table[0].size(), 0);
  for (size_t J = 0; J < Table.size(); ++J) {
    const uint8_t M = ByteMaskEqual(uint32_t(J), Index);
    for (size_t B = 0; B < R.size(); ++B) R[B] |= Table[J][B] & M;
  }
  return R;
}

}  // namespace

// ---------------------------------------------------------------------------
// Points

void TScECPointBI::Assign(const TScCustomECPoint* Source) {
  if (!Source) return;
  const auto* S = dynamic_cast<const TScECPointBI*>(Source);
  if (!S) AssignError(Source, this);
  X = S->X;
  Y = S->Y;
  Z = S->Z;
}

bool TScECPointBI::IsEqual(const TScCustomECPoint* Other) const {
  const auto* O = dynamic_cast<const TScECPointBI*>(Other);
  return O && X.IsEqual(O->X) && Y.IsEqual(O->Y) && Z.IsEqual(O->Z);
}

// ---------------------------------------------------------------------------
// Common curve operations

void TScCustomECCryptography::Assign(const TScCustomECCryptography* Source) {
  if (!Source) return;
  if (Source->ClassType() != ClassType()) AssignError(Source, this);
  Named = Source->Named;
  Size = Source->Size;
}

void TScCustomECCryptography::IntegerToBytes(TBytes& Data, const TBigInteger& Value) const {
  Data = Value.ToBytesLength(Size);
}

TScECCryptographyBI::TScECCryptographyBI(const TScECParameters& Params)
    : TScCustomECCryptography(Params),
      P(Hex(Params.P)),
      A(Hex(Params.A)),
      B(Hex(Params.B)),
      N(Hex(Params.N)),
      G(Hex(Params.Gx), Hex(Params.Gy), One()) {}

void TScECCryptographyBI::Assign(const TScCustomECCryptography* Source) {
  TScCustomECCryptography::Assign(Source);
  if (!Source) return;
  const auto* S = static_cast<const TScECCryptographyBI*>(Source);
  Seed = S->Seed;
  Cofactor = S->Cofactor;
  P = S->P;
  A = S->A;
  B = S->B;
  N = S->N;
  G.Assign(&S->G);
  Prepare();
}

bool TScECCryptographyBI::IsEqual(const TScCustomECCryptography* Other) const {
  if (!Other || Other->ClassType() != ClassType()) return false;
  const auto* O = static_cast<const TScECCryptographyBI*>(Other);
  return Size == O->Size && P.IsEqual(O->P) && A.IsEqual(O->A) && B.IsEqual(O->B) &&
         N.IsEqual(O->N) && G.IsEqual(&O->G);
}

std::vector<int8_t> TScECCryptographyBI::WNAF(const TBigInteger& K, int Width) {
  if (Width < 2 || Width > 8) throw EScError(seInvalidInputArgs);
  const int32_t Half = 1 << (Width - 1), Full = 1 << Width;
  const int32_t Bits = K.BitCount();
  std::vector<int8_t> Digits(size_t(Bits) + 1);
  int32_t W = 0;
  for (int I = 0; I < Width; ++I)
    if (K.TestBit(I)) W |= 1 << I;
  int32_t I = 0;
  for (;;) {
    const bool More = I + Width < Bits;
    if (W == 0 && !More) {
      Digits.resize(size_t(I));
      return Digits;
    }
    int32_t D = 0;
    if (W & 1) {
      if ((W & Half) && More)
        D = W - Full;
      else if (W & Half)
        D = W & (Half - 1);
      else
        D = W;
      const int32_t Rest = W - D;
      if (!(D & 1) || D <= -Half || D >= Half || (Rest != 0 && Rest != Half && Rest != Full))
        throw EScError(sewNAFError);
      W = Rest;
    }
    if (I >= int32_t(Digits.size())) throw EScError(sewNAFError);
    Digits[size_t(I)] = int8_t(D);
    W = W / 2 + (K.TestBit(I + Width) ? Half : 0);
    ++I;
    if (W > Full) throw EScError(sewNAFError);
  }
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyBI::MulPoint(const TScCustomECPoint* Point,
                                                                const TBigInteger& Scalar) {
  const TScECPointBI& Base = PointOf(Point);
  if (!Base.Z.IsEqual(One()) || Scalar.IsNegative()) throw EScError(seInvalidInputArgs);
  // Fixed-window multiplication over the regular digits of the scalar: the
  // same doublings and additions for every scalar of the curve's size, the
  // table read whole for each digit (the scalar is often secret: a nonce, a
  // private key).
  const int Count = (std::max(N.BitCount(), Scalar.BitCount()) + 4) / 4;
  const TRegularDigits Digits = RegularDigits(Scalar, Count);
  const int32_t Width = std::max<int32_t>(Size, (P.BitCount() + 7) / 8);
  // A point as the bytes of its three coordinates, and back.
  const auto Image = [&](const TScECPointBI& Q) {
    TBytes B = Q.X.ToBytesLength(Width);
    const TBytes Y = Q.Y.ToBytesLength(Width), Z = Q.Z.ToBytesLength(Width);
    B.insert(B.end(), Y.begin(), Y.end());
    B.insert(B.end(), Z.begin(), Z.end());
    return B;
  };
  const auto PointOfImage = [&](const TBytes& B, TScECPointBI& Q) {
    Q.X = TBigInteger::CreateFromBytesRange(B, 0, Width);
    Q.Y = TBigInteger::CreateFromBytesRange(B, Width, Width);
    Q.Z = TBigInteger::CreateFromBytesRange(B, 2 * Width, Width);
  };
  // The odd multiples 1, 3, ..., 15 of the point and their negations.
  std::vector<TBytes> Odd(8), Negated(8);
  {
    TScECPointBI Multiple, Twice, T;
    Multiple.Assign(&Base);
    DoublePoint(Base, Twice);
    for (int J = 0; J < 8; ++J) {
      if (J > 0) {
        AddPoints(Twice, Multiple, T);
        Multiple.Assign(&T);
        if (NeedsNormalization() && !Multiple.IsInfinity()) NormalizePoint(Multiple);
      }
      Odd[size_t(J)] = Image(Multiple);
      TScECPointBI Neg;
      Neg.Assign(&Multiple);
      if (!Neg.IsInfinity()) NegatePoint(Neg);
      Negated[size_t(J)] = Image(Neg);
    }
  }
  const auto Digit = [&](int I, TScECPointBI& Q) {
    const TBytes Plus = SelectImage(Odd, Digits.Index[size_t(I)]);
    const TBytes Minus = SelectImage(Negated, Digits.Index[size_t(I)]);
    const uint8_t M = uint8_t(0u - Digits.Negative[size_t(I)]);
    TBytes B(Plus.size());
    for (size_t J = 0; J < B.size(); ++J) B[J] = uint8_t((Minus[J] & M) | (Plus[J] & ~M));
    PointOfImage(B, Q);
  };
  auto R = std::make_unique<TScECPointBI>();
  Digit(Count - 1, *R);
  for (int I = Count - 2; I >= 0; --I) {
    TScECPointBI T;
    for (int D = 0; D < 4; ++D) {
      DoublePoint(*R, T);
      R->Assign(&T);
    }
    TScECPointBI Q;
    Digit(I, Q);
    AddPoints(*R, Q, T);
    R->Assign(&T);
  }
  // The digits stand for Scalar | 1: an even scalar takes the point off
  // again, the sum computed either way and kept by a mask.
  {
    TScECPointBI MinusBase, T;
    PointOfImage(Negated[0], MinusBase);
    AddPoints(*R, MinusBase, T);
    const TBytes Kept = Image(*R), Less = Image(T);
    const uint8_t M = uint8_t(0u - Digits.Even);
    TBytes B(Kept.size());
    for (size_t J = 0; J < B.size(); ++J) B[J] = uint8_t((Less[J] & M) | (Kept[J] & ~M));
    PointOfImage(B, *R);
  }
  if (R->IsInfinity()) SetInfinity(*R);
  NormalizePoint(*R);  // raises for the point at infinity
  return R;
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyBI::DecodePoint(const TBytes& Buffer,
                                                                   int32_t Offset, int32_t Count) {
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Buffer.size()))
    throw EScError(seWrongECPointFormat);
  auto R = std::make_unique<TScECPointBI>();
  if (Count == 1 && Buffer[size_t(Offset)] == 0) {
    SetInfinity(*R);
    return R;
  }
  if (Count != 2 * Size + 1 || Buffer[size_t(Offset)] != 4) throw EScError(seWrongECPointFormat);
  R->X = TBigInteger::CreateFromBytesRange(Buffer, Offset + 1, Size);
  R->Y = TBigInteger::CreateFromBytesRange(Buffer, Offset + 1 + Size, Size);
  R->Z = (R->X.IsZero() && R->Y.IsZero()) ? Zero() : One();
  if (!IsOnCurve(*R)) throw EScError(seWrongECPointFormat);
  // On a curve with a cofactor, a point of small order (or with a part of
  // small order) would make a key agreement's result tell the private
  // value's residue modulo that order.
  if (HasCofactor_ && !R->IsInfinity() && !OrderDividesN(*R)) throw EScError(seWrongECPointFormat);
  return R;
}

bool TScECCryptographyBI::OrderDividesN(const TScECPointBI& Point) {
  // MulPoint ends by normalizing its result, which raises sePointInfinitive
  // for the point at infinity.
  try {
    MulPoint(&Point, N);
  } catch (const EScError& E) {
    if (E.ErrorCode != sePointInfinitive) throw;
    return true;
  }
  return false;
}

namespace {

// Whether V * V > Bound.
bool SquareAbove(const TBigInteger& V, const TBigInteger& Bound) { return V.Multiply(V).GreaterThan(Bound); }

}  // namespace

void TScECCryptographyBI::CheckParameters() const {
  CheckField();
  // The number of points of a curve over q elements lies within
  // q + 1 +- 2 sqrt(q), and N divides it: N <= q + 1 + 2 sqrt(q), that is
  // N <= q + 1 or (N - q - 1)^2 <= 4q. And N > 4 sqrt(q): N^2 > 16q.
  const TBigInteger Q = FieldElements();
  const TBigInteger Above = N.Subtract(Q.AddInt(1));
  if (N.IsNegativeOrZero() || !SquareAbove(N, Q.ShiftLeft(4)) ||
      (Above.GreaterThan(Zero()) && SquareAbove(Above, Q.ShiftLeft(2))))
    throw EScError(seWrongEllipticCurvesParameters);
  // ECDSA inverts modulo N: a composite order fails there, after the key
  // was taken. Miller-Rabin rounds with random bases let a composite pass
  // with odds below 4^-kOrderPrimalityRounds.
  if (!N.IsProbablePrime(kOrderPrimalityRounds)) throw EScError(seWrongEllipticCurvesParameters);
}

void TScECCryptographyBI::EncodePoint(TBytes& Data, const TScCustomECPoint* Point) {
  TScECPointBI Q;
  Q.Assign(&PointOf(Point));
  if (Q.IsInfinity()) {
    Data.assign(1, 0);
    return;
  }
  if (!Q.Z.IsEqual(One())) NormalizePoint(Q);
  Data.assign(1, 4);
  const TBytes X = Q.X.ToBytesLength(Size), Y = Q.Y.ToBytesLength(Size);
  Data.insert(Data.end(), X.begin(), X.end());
  Data.insert(Data.end(), Y.begin(), Y.end());
}

TBytes TScECCryptographyBI::RandomScalarBytes(IScRandom* Random) const {
  const int32_t Bits = N.BitCount();
  if (Bits < 2) throw EScError(seECCryptographyNotInitialized);
  const TBytes Order = N.ToBytesLength((Bits + 7) / 8);
  TBytes Buf(Order.size());
  // Uniform in 1 .. N - 1: draw exactly the bits of N and reject what is
  // out of range, so no value is favoured and no bit is forced. The value
  // is held as bytes of the order's length and compared with N through the
  // borrow of Buf - N over every byte, so that nothing follows its length.
  for (;;) {
    if (Random)
      Random->Random(Buf.data(), int32_t(Buf.size()));
    else
      SecureRandomBytes(Buf.data(), Buf.size());
    if (Bits % 8) Buf[0] &= uint8_t((1u << (Bits % 8)) - 1);
    uint32_t Borrow = 0, Any = 0;
    for (size_t I = Buf.size(); I-- > 0;) {
      Borrow = ((uint32_t(Buf[I]) - Order[I] - Borrow) >> 8) & 1;
      Any |= Buf[I];
    }
    if ((Borrow & ((Any + 0xFFu) >> 8)) != 0) return Buf;
  }
}

TBigInteger TScECCryptographyBI::RandomScalar(IScRandom* Random) const {
  TBytes Buf = RandomScalarBytes(Random);
  TBigInteger D = TBigInteger::CreateFromBytes(Buf);
  std::fill(Buf.begin(), Buf.end(), uint8_t(0));
  return D;
}

TBigInteger TScECCryptographyBI::HashToInteger(const TBytes& Hash) const {
  TBigInteger E = TBigInteger::CreateFromBytes(Hash);
  // The leftmost bits, as many as N has (not its byte size).
  const int64_t Excess = int64_t(Hash.size()) * 8 - N.BitCount();
  return Excess > 0 ? E.ShiftRight(int32_t(Excess)) : E;
}

// (E + D R) / K and A B modulo the field's prime (defined with the
// fixed-width arithmetic below).
TBigInteger ModularQuotient(const TMontField& F, const TBigInteger& K, const TBigInteger& E, const TBigInteger& D,
                            const TBigInteger& R);
TBigInteger ModularProduct(const TMontField& F, const TBigInteger& A, const TBigInteger& B);

void TScECCryptographyBI::GenerateKeyPair(TScECData& Data, IScRandom* Random) {
  Data.PrivateKey = RandomScalar(Random);
  Data.PublicPoint = MulPoint(&G, Data.PrivateKey);
  if (!IsOnCurve(static_cast<TScECPointBI&>(*Data.PublicPoint)))
    throw EScError(seWrongEllipticCurvesParameters);
}

void TScECCryptographyBI::Sign(TBytes& Signature, const TBytes& Hash,
                               const TBigInteger& PrivateKey, IScRandom* Random) {
  const TBigInteger E = HashToInteger(Hash);
  TBigInteger R, S;
  for (;;) {
    TBytes Nonce = RandomScalarBytes(Random);
    if (!SignatureOf(Nonce, E, PrivateKey, R, S)) {
      const TBigInteger K = TBigInteger::CreateFromBytes(Nonce);
      auto Point = MulPoint(&G, K);
      R = static_cast<TScECPointBI&>(*Point).X.Modulo(N);
      // S in the order's fixed-width arithmetic when the curve has it (a
      // named curve: N is prime and the private key below it).
      if (R.IsZero())
        S = Zero();  // another nonce
      else if (OrderField_ && N.IsOdd() && !PrivateKey.IsNegative() && PrivateKey.LessThan(N))
        S = ModularQuotient(*OrderField_, K, E, PrivateKey, R);
      else
        S = InverseModN(K).Multiply(E.Add(PrivateKey.Multiply(R))).Modulo(N);
    }
    std::fill(Nonce.begin(), Nonce.end(), uint8_t(0));
    if (!R.IsZero() && !S.IsZero()) break;
  }
  if (SSHForm) {
    TSSHDataStream W;
    W.WriteMPInt(R);
    W.WriteMPInt(S);
    Signature = W.ToBytes();
    return;
  }
  TScASN1Compiler C;
  if (!C.Parse(asn1_EC_SIGN_DESC)) throw EScError(seWrongDataFormat);
  C.GetLexemByName("R")->SetAsBigInteger(R.ToBytes());
  C.GetLexemByName("S")->SetAsBigInteger(S.ToBytes());
  C.Build(Signature);
}

bool TScECCryptographyBI::Verify(const TBytes& Hash, const TBytes& Signature,
                                 const TScCustomECPoint* PublicKey) {
  const TScECPointBI& Q = PointOf(PublicKey);
  if (Q.IsInfinity()) return false;
  TBigInteger R, S;
  if (SSHForm) {
    TSSHDataReader Rd(Signature);
    R = Rd.ReadMPInt();
    S = Rd.ReadMPInt();
  } else {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_EC_SIGN_DESC, Signature)) throw EScError(seWrongDataFormat);
    R = TBigInteger::CreateFromBytes(C.GetLexemByName("R")->GetAsBigInteger());
    S = TBigInteger::CreateFromBytes(C.GetLexemByName("S")->GetAsBigInteger());
    // Only the one DER form of (r, s) is accepted: no trailing data, no
    // redundant or negative octets.
    TScASN1Compiler Again;
    Again.Parse(asn1_EC_SIGN_DESC);
    Again.GetLexemByName("R")->SetAsBigInteger(R.ToBytes());
    Again.GetLexemByName("S")->SetAsBigInteger(S.ToBytes());
    if (Again.Build() != Signature) return false;
  }
  if (R.IsZero() || S.IsZero() || R.GreaterOrEqual(N) || S.GreaterOrEqual(N)) return false;
  const TBigInteger W = InverseModN(S);
  const bool Fixed = OrderField_ && N.IsOdd();
  const TBigInteger E = HashToInteger(Hash);
  const TBigInteger U1 = Fixed ? ModularProduct(*OrderField_, E, W) : E.Multiply(W).Modulo(N);
  const TBigInteger U2 = Fixed ? ModularProduct(*OrderField_, R, W) : R.Multiply(W).Modulo(N);
  return CombinationMatches(U1, Q, U2, R);
}

bool TScECCryptographyBI::CombinationMatches(const TBigInteger& U1, const TScECPointBI& Q,
                                             const TBigInteger& U2, const TBigInteger& R) {
  // A zero multiplier adds nothing (its multiple is the point at infinity).
  TScECPointBI Sum;
  SetInfinity(Sum);
  if (!U1.IsZero()) Sum.Assign(MulPoint(&G, U1).get());
  if (!U2.IsZero()) {
    auto Part = MulPoint(&Q, U2);
    if (Sum.IsInfinity()) {
      Sum.Assign(Part.get());
    } else {
      TScECPointBI T;
      AddPoints(Sum, static_cast<TScECPointBI&>(*Part), T);
      Sum.Assign(&T);
    }
  }
  if (Sum.IsInfinity()) return false;
  NormalizePoint(Sum);
  return Sum.X.Modulo(N).IsEqual(R);
}

// ---------------------------------------------------------------------------
// Prime fields, Jacobian coordinates

namespace {
using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr int kMaxLimbs = 9;
}  // namespace

std::shared_ptr<const TMontField> MakeMontField(const TBigInteger& Prime, bool AMinus3, TECFieldCode Code);

void TScECCryptographyFp::Prepare() {
  if (P.IsZero()) throw EScError(seECCryptographyNotInitialized);
  // The Montgomery arithmetic needs an odd modulus its limbs can hold.
  if (P.IsNegative() || !P.IsOdd() || P.BitCount() > 64 * kMaxLimbs) throw EScError(seWrongEllipticCurvesParameters);
  P.PrepareBarrett();
  const TECFieldCode Code = !PublicKeyFastPaths()              ? TECFieldCode::General
                            : gProcessorCodeAllowed.load() ? TECFieldCode::Processor
                                                           : TECFieldCode::Dedicated;
  Field_ = MakeMontField(P, A.IsEqual(P.SubtractInt(3)), Code);
  {
    std::lock_guard<std::mutex> Lock(BaseTableLock_);
    BaseTable_.reset();
  }
  PrepareOrder(Code);
}

void TScECCryptographyFp::CheckField() const {
  if (P.IsNegative() || !P.IsOdd() || P.BitCount() < 3 || P.BitCount() > kMaxECFieldBits)
    throw EScError(seWrongEllipticCurvesParameters);
  for (const TBigInteger* V : {&A, &B})
    if (V->IsNegative() || V->GreaterOrEqual(P)) throw EScError(seWrongEllipticCurvesParameters);
}

TBigInteger TScECCryptographyFp::Sub(const TBigInteger& X, const TBigInteger& Y) const {
  TBigInteger D = X.Subtract(Y);
  while (D.IsNegative()) D = D.Add(P);
  return D;
}

TBigInteger TScECCryptographyFp::AddMod(const TBigInteger& X, const TBigInteger& Y) const {
  TBigInteger D = X.Add(Y);
  while (D.GreaterOrEqual(P)) D = D.Subtract(P);
  return D;
}

void TScECCryptographyFp::DoublePoint(const TScECPointBI& P1, TScECPointBI& R) {
  if (P1.Z.IsZero() || P1.Y.IsZero()) {
    SetInfinity(R);
    return;
  }
  const bool Affine = P1.Z.IsEqual(One());
  const TBigInteger X2 = Mul(P1.X, P1.X);
  TBigInteger M = AddMod(AddMod(X2, X2), X2);
  if (Affine) {
    M = AddMod(M, A);
  } else {
    const TBigInteger Z2 = Mul(P1.Z, P1.Z);
    M = AddMod(M, Mul(A, Mul(Z2, Z2)));
  }
  const TBigInteger Y2 = Mul(P1.Y, P1.Y);
  TBigInteger Z3 = AddMod(P1.Y, P1.Y);
  if (!Affine) Z3 = Mul(Z3, P1.Z);
  const TBigInteger XY2 = Mul(P1.X, Y2);
  const TBigInteger S = AddMod(AddMod(XY2, XY2), AddMod(XY2, XY2));
  const TBigInteger X3 = Sub(Mul(M, M), AddMod(S, S));
  const TBigInteger Y4 = Mul(Y2, Y2);
  TBigInteger T = AddMod(Y4, Y4);
  T = AddMod(T, T);
  T = AddMod(T, T);
  const TBigInteger Y3 = Sub(Mul(M, Sub(S, X3)), T);
  R.X = X3;
  R.Y = Y3;
  R.Z = Z3;
}

void TScECCryptographyFp::AddPoints(const TScECPointBI& P1, const TScECPointBI& P2,
                                    TScECPointBI& R) {
  if (P1.Z.IsZero()) {
    R.Assign(&P2);
    return;
  }
  if (P2.Z.IsZero()) {
    R.Assign(&P1);
    return;
  }
  if (&P1 == &P2 || P1.IsEqual(&P2)) {
    DoublePoint(P1, R);
    return;
  }
  const bool A1 = P1.Z.IsEqual(One()), A2 = P2.Z.IsEqual(One());
  TBigInteger U1 = P1.X, S1 = P1.Y, U2 = P2.X, S2 = P2.Y;
  if (!A2) {
    const TBigInteger Z2 = Mul(P2.Z, P2.Z);
    U1 = Mul(P1.X, Z2);
    S1 = Mul(P1.Y, Mul(Z2, P2.Z));
  }
  if (!A1) {
    const TBigInteger Z1 = Mul(P1.Z, P1.Z);
    U2 = Mul(P2.X, Z1);
    S2 = Mul(P2.Y, Mul(Z1, P1.Z));
  }
  const TBigInteger W = Sub(U1, U2);
  const TBigInteger Rr = Sub(S1, S2);
  if (W.IsZero()) {
    if (!Rr.IsZero())
      SetInfinity(R);
    else
      DoublePoint(P1, R);
    return;
  }
  const TBigInteger T = AddMod(U1, U2);
  const TBigInteger M = AddMod(S1, S2);
  TBigInteger Z3 = W;
  if (!A1) Z3 = Mul(Z3, P1.Z);
  if (!A2) Z3 = Mul(Z3, P2.Z);
  const TBigInteger W2 = Mul(W, W);
  const TBigInteger TW2 = Mul(T, W2);
  const TBigInteger X3 = Sub(Mul(Rr, Rr), TW2);
  const TBigInteger V = Sub(TW2, AddMod(X3, X3));
  TBigInteger Y3 = Sub(Mul(V, Rr), Mul(M, Mul(W2, W)));
  if (Y3.IsOdd()) Y3 = Y3.Add(P);
  Y3 = Y3.ShiftRight(1);
  R.X = X3;
  R.Y = Y3;
  R.Z = Z3;
}

void TScECCryptographyFp::NormalizePoint(TScECPointBI& Point) {
  if (Point.Z.IsZero()) throw EScError(sePointInfinitive);
  if (Point.Z.IsEqual(One())) return;
  const TBigInteger I = Point.Z.ModInverse(P);
  const TBigInteger I2 = Mul(I, I);
  Point.X = Mul(Point.X, I2);
  Point.Y = Mul(Point.Y, Mul(I2, I));
  Point.Z = One();
}

void TScECCryptographyFp::NegatePoint(TScECPointBI& Point) {
  if (!Point.Y.IsZero() && !Point.Z.IsZero()) Point.Y = P.Subtract(Point.Y);
}

bool TScECCryptographyFp::IsOnCurve(const TScECPointBI& Point) {
  if (Point.X.IsNegative() || Point.Y.IsNegative() || Point.X.GreaterOrEqual(P) ||
      Point.Y.GreaterOrEqual(P))
    return false;
  const TBigInteger Left = Mul(Point.Y, Point.Y);
  const TBigInteger Right = AddMod(AddMod(Mul(Mul(Point.X, Point.X), Point.X), Mul(A, Point.X)), B);
  return Left.IsEqual(Right);
}

// ---------------------------------------------------------------------------
// Fixed-width Montgomery arithmetic for the scalar multiplication of prime
// curves: up to nine 64-bit limbs (521 bits), no allocation per operation.

// The prime of P-256, 2^256 - 2^224 + 2^192 + 2^96 - 1, has a form that
// makes Montgomery reduction cheap: -P^-1 mod 2^64 is 1, so each step's
// multiplier is the low limb itself, and its multiple of P needs one
// product (of the top limb) besides shifts.
constexpr u64 kP256[4] = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0, 0xFFFFFFFF00000001ull};

// A + B + Carry, Carry (0 or 1) becoming the carry out; on x86-64 one
// add-with-carry instruction.
[[gnu::always_inline]] inline u64 AddCarry(u64 A, u64 B, u64& Carry) {
#if defined(__x86_64__)
  unsigned long long R;
  Carry = _addcarry_u64(static_cast<unsigned char>(Carry), A, B, &R);
  return R;
#else
  const u128 S = u128(A) + B + Carry;
  Carry = u64(S >> 64);
  return u64(S);
#endif
}

// A - B - Borrow, Borrow (0 or 1) becoming the borrow out.
[[gnu::always_inline]] inline u64 SubBorrow(u64 A, u64 B, u64& Borrow) {
#if defined(__x86_64__)
  unsigned long long R;
  Borrow = _subborrow_u64(static_cast<unsigned char>(Borrow), A, B, &R);
  return R;
#else
  const u128 D = u128(A) - B - Borrow;
  Borrow = u64(D >> 64) & 1;
  return u64(D);
#endif
}

// Out := Top:In - P when that is not negative, else In (Top:In < 2P); the
// difference is kept or dropped by a mask.
[[gnu::always_inline]] inline void SubtractP256(u64* Out, u64 In0, u64 In1, u64 In2, u64 In3, u64 Top) {
  const u64 In[4] = {In0, In1, In2, In3};
  u64 D[4], Borrow = 0;
  for (int I = 0; I < 4; ++I) D[I] = SubBorrow(In[I], kP256[I], Borrow);
  const u64 Keep = 0 - (Borrow & (Top ^ 1));
  for (int I = 0; I < 4; ++I) Out[I] = (In[I] & Keep) | (D[I] & ~Keep);
}

// One reduction step: X0..X4 += X0 * P, whose low limb clears (X0 + X0 *
// P's two low limbs = X0 * 2^96), Top taking the carry out of X4 and
// bringing in the one owed to it.
[[gnu::always_inline]] inline void ReduceStepP256(u64 X0, u64& X1, u64& X2, u64& X3, u64& X4, u64& Top) {
  const u128 High = u128(X0) * kP256[3];
  u64 C = 0;
  X1 = AddCarry(X1, X0 << 32, C);
  X2 = AddCarry(X2, X0 >> 32, C);
  X3 = AddCarry(X3, u64(High), C);
  const u128 S = u128(X4) + u64(High >> 64) + C + Top;
  X4 = u64(S);
  Top = u64(S >> 64);
}

// Out := T / 2^256 mod P for the 512-bit T < P * 2^256.
[[gnu::always_inline]] inline void ReduceP256(u64* Out, const u64* T) {
  u64 T0 = T[0], T1 = T[1], T2 = T[2], T3 = T[3], T4 = T[4], T5 = T[5], T6 = T[6], T7 = T[7];
  u64 Top = 0;
  ReduceStepP256(T0, T1, T2, T3, T4, Top);
  ReduceStepP256(T1, T2, T3, T4, T5, Top);
  ReduceStepP256(T2, T3, T4, T5, T6, Top);
  ReduceStepP256(T3, T4, T5, T6, T7, Top);
  SubtractP256(Out, T4, T5, T6, T7, Top);
}

// A * B / 2^256 mod P, each row of the product followed by one reduction
// step, the five running limbs kept in registers.
void MulP256(u64* Out, const u64* A, const u64* B) {
  const u64 A0 = A[0], A1 = A[1], A2 = A[2], A3 = A[3];
  u64 T0 = 0, T1 = 0, T2 = 0, T3 = 0, T4 = 0;
  for (int I = 0; I < 4; ++I) {
    const u64 Bi = B[I];
    u64 C = 0;
    T0 = MulAddLimb(A0, Bi, T0, C);
    T1 = MulAddLimb(A1, Bi, T1, C);
    T2 = MulAddLimb(A2, Bi, T2, C);
    T3 = MulAddLimb(A3, Bi, T3, C);
    u64 T5 = 0, Carry = 0;
    T4 = AddCarry(T4, C, T5);
    ReduceStepP256(T0, T1, T2, T3, T4, Carry);
    T0 = T1;
    T1 = T2;
    T2 = T3;
    T3 = T4;
    T4 = T5 + Carry;
  }
  // T4:T3..T0 < 2P.
  SubtractP256(Out, T0, T1, T2, T3, T4);
}

// A^2: the six cross products once, doubled, and the four squares on the
// diagonal.
void SqrP256(u64* Out, const u64* A) {
  u64 T[8];
  u64 C = 0;
  T[1] = MulAddLimb(A[0], A[1], 0, C);
  T[2] = MulAddLimb(A[0], A[2], 0, C);
  T[3] = MulAddLimb(A[0], A[3], 0, C);
  T[4] = C;
  C = 0;
  T[3] = MulAddLimb(A[1], A[2], T[3], C);
  T[4] = MulAddLimb(A[1], A[3], T[4], C);
  T[5] = C;
  C = 0;
  T[5] = MulAddLimb(A[2], A[3], T[5], C);
  T[6] = C;
  T[7] = T[6] >> 63;
  T[6] = T[6] << 1 | T[5] >> 63;
  T[5] = T[5] << 1 | T[4] >> 63;
  T[4] = T[4] << 1 | T[3] >> 63;
  T[3] = T[3] << 1 | T[2] >> 63;
  T[2] = T[2] << 1 | T[1] >> 63;
  T[1] = T[1] << 1;
  T[0] = 0;
  C = 0;
  for (int I = 0; I < 4; ++I) {
    const u128 S = u128(A[I]) * A[I];
    T[2 * I] = AddCarry(T[2 * I], u64(S), C);
    T[2 * I + 1] = AddCarry(T[2 * I + 1], u64(S >> 64), C);
  }
  ReduceP256(Out, T);
}

// A + B and A - B mod P-256 (A, B below P), P's limbs as constants.
[[gnu::always_inline]] inline void AddP256(u64* Out, const u64* A, const u64* B) {
  u64 C = 0;
  const u64 T0 = AddCarry(A[0], B[0], C), T1 = AddCarry(A[1], B[1], C), T2 = AddCarry(A[2], B[2], C),
            T3 = AddCarry(A[3], B[3], C);
  SubtractP256(Out, T0, T1, T2, T3, C);
}

[[gnu::always_inline]] inline void SubP256(u64* Out, const u64* A, const u64* B) {
  u64 Borrow = 0;
  const u64 T0 = SubBorrow(A[0], B[0], Borrow), T1 = SubBorrow(A[1], B[1], Borrow),
            T2 = SubBorrow(A[2], B[2], Borrow), T3 = SubBorrow(A[3], B[3], Borrow);
  // P added back when the difference went below zero.
  const u64 M = 0 - Borrow;
  u64 C = 0;
  Out[0] = AddCarry(T0, M, C);
  Out[1] = AddCarry(T1, M >> 32, C);
  Out[2] = AddCarry(T2, 0, C);
  Out[3] = AddCarry(T3, M & kP256[3], C);
}

#if defined(__x86_64__)
// The same in assembly, which goes with the mulx/adx products: the
// compiler moves each carry of the chains through a register (setc,
// movzx), which made these sums cost nearly a third of a point doubling.
[[gnu::always_inline]] inline void AddP256Asm(u64* Out, const u64* A, const u64* B) {
  u64 R0, R1, R2, R3, S0, S1, S2, S3, C;
  asm("movq 0(%9), %0\n\t" "movq 8(%9), %1\n\t" "movq 16(%9), %2\n\t" "movq 24(%9), %3\n\t"
      "xorl %k8, %k8\n\t"
      "addq 0(%10), %0\n\t" "adcq 8(%10), %1\n\t" "adcq 16(%10), %2\n\t" "adcq 24(%10), %3\n\t"
      "adcq $0, %8\n\t"
      // The sum less P, kept unless that borrows.
      "movq %0, %4\n\t" "movq %1, %5\n\t" "movq %2, %6\n\t" "movq %3, %7\n\t"
      "subq $-1, %4\n\t" "sbbq %[p1], %5\n\t" "sbbq $0, %6\n\t" "sbbq %[p3], %7\n\t" "sbbq $0, %8\n\t"
      "cmovncq %4, %0\n\t" "cmovncq %5, %1\n\t" "cmovncq %6, %2\n\t" "cmovncq %7, %3\n\t"
      : "=&r"(R0), "=&r"(R1), "=&r"(R2), "=&r"(R3), "=&r"(S0), "=&r"(S1), "=&r"(S2), "=&r"(S3), "=&r"(C)
      : "r"(A), "r"(B), [p1] "r"(kP256[1]), [p3] "r"(kP256[3])
      : "cc", "memory");
  Out[0] = R0, Out[1] = R1, Out[2] = R2, Out[3] = R3;
}

[[gnu::always_inline]] inline void SubP256Asm(u64* Out, const u64* A, const u64* B) {
  u64 R0, R1, R2, R3, M, M1, M3;
  asm("movq 0(%7), %0\n\t" "movq 8(%7), %1\n\t" "movq 16(%7), %2\n\t" "movq 24(%7), %3\n\t"
      "subq 0(%8), %0\n\t" "sbbq 8(%8), %1\n\t" "sbbq 16(%8), %2\n\t" "sbbq 24(%8), %3\n\t"
      // P added back when the difference went below zero: its limbs masked.
      "sbbq %4, %4\n\t"
      "movq %4, %5\n\t" "shrq $32, %5\n\t" "movq %[p3], %6\n\t" "andq %4, %6\n\t"
      "addq %4, %0\n\t" "adcq %5, %1\n\t" "adcq $0, %2\n\t" "adcq %6, %3\n\t"
      : "=&r"(R0), "=&r"(R1), "=&r"(R2), "=&r"(R3), "=&r"(M), "=&r"(M1), "=&r"(M3)
      : "r"(A), "r"(B), [p3] "m"(kP256[3])
      : "cc", "memory");
  Out[0] = R0, Out[1] = R1, Out[2] = R2, Out[3] = R3;
}
#endif

#if defined(__x86_64__)
// The same products with the mulx/adcx/adox instructions (BMI2 and ADX),
// for processors that have them: the products of ScMulxProducts.h, then
// the reduction. The inputs are below the modulus.

// One reduction step for P-256 (m = t_J): t_(J+1), t_(J+2) += m * 2^32,
// t_(J+3), t_(J+4) += m * P's top limb. The carry out of the previous step,
// still in the carry flag (mulx and mov leave the flags alone), is added to
// the high half of the product first: that half is at most 2^64 - 2^32, so
// the sum cannot overflow, and it lands in t_(J+4), the limb owed it.
#define AX_P256_STEP(J, J1, J2, J3, J4, CARRY_IN)                                      \
  "movq %" #J ", %%rdx\n\t"                                                            \
  "mulxq %[p3], %8, %9\n\t" CARRY_IN                                                   \
  "movq %%rdx, %10\n\t" "shlq $32, %10\n\t" "movq %%rdx, %11\n\t" "shrq $32, %11\n\t"  \
  "addq %10, %" #J1 "\n\t" "adcq %11, %" #J2 "\n\t" "adcq %8, %" #J3 "\n\t"            \
  "adcq %9, %" #J4 "\n\t"
// Out (in %0..%3) := t0..t7 / 2^256 mod P-256: four steps, then P taken
// off t4..t7 (and the last carry, in %10) unless that borrows.
#define AX_P256_REDUCE                                                                 \
  AX_P256_STEP(0, 1, 2, 3, 4, "")                                                      \
  AX_P256_STEP(1, 2, 3, 4, 5, "adcq $0, %9\n\t")                                       \
  AX_P256_STEP(2, 3, 4, 5, 6, "adcq $0, %9\n\t")                                       \
  AX_P256_STEP(3, 4, 5, 6, 7, "adcq $0, %9\n\t")                                       \
  "movl $0, %k10\n\t" "adcq $0, %10\n\t"                                               \
  "movq %4, %0\n\t" "movq %5, %1\n\t" "movq %6, %2\n\t" "movq %7, %3\n\t"              \
  "movl $0xffffffff, %k8\n\t"                                                          \
  "subq $-1, %0\n\t" "sbbq %8, %1\n\t" "sbbq $0, %2\n\t" "sbbq %[p3], %3\n\t"          \
  "sbbq $0, %10\n\t"                                                                   \
  "cmovcq %4, %0\n\t" "cmovcq %5, %1\n\t" "cmovcq %6, %2\n\t" "cmovcq %7, %3\n\t"

// The operands the products above name: %0..%7 the product, %8 and %9
// scratch, %10 and %11 as the caller gives them.
#define AX_EC_OUTPUTS(Operand10, Operand11)                                                         \
  "=&r"(T0), "=&r"(T1), "=&r"(T2), "=&r"(T3), "=&r"(T4), "=&r"(T5), "=&r"(T6), "=&r"(T7), "=&r"(Lo), \
      "=&r"(Hi), Operand10, Operand11

[[gnu::target("bmi2,adx")]] void MulP256Mulx(u64* Out, const u64* A, const u64* B) {
  u64 T0, T1, T2, T3, T4, T5, T6, T7, Lo, Hi;
  const u64 *PA = A, *PB = B;
  asm(AX_EC_PRODUCT AX_P256_REDUCE
      : AX_EC_OUTPUTS("+r"(PA), "+r"(PB))
      : [p3] "m"(kP256[3])
      : "rdx", "cc", "memory");
  Out[0] = T0, Out[1] = T1, Out[2] = T2, Out[3] = T3;
}

[[gnu::target("bmi2,adx")]] void SqrP256Mulx(u64* Out, const u64* A) {
  u64 T0, T1, T2, T3, T4, T5, T6, T7, Lo, Hi, Spare;
  const u64* PA = A;
  asm(AX_EC_SQUARE AX_P256_REDUCE
      : AX_EC_OUTPUTS("+r"(PA), "=&r"(Spare))
      : [p3] "m"(kP256[3])
      : "rdx", "cc", "memory");
  Out[0] = T0, Out[1] = T1, Out[2] = T2, Out[3] = T3;
}

// One general reduction step (m = t_J * -P^-1 mod 2^64): t_J .. t_(J+4)
// += m * P on the two flag chains, the carry owed to t_(J+4) by the
// previous step (in %10, 0 or 1) added in, the one owed to t_(J+5) left
// in %10. %12 points to P.
#define AX_MONT4_STEP(J, J1, J2, J3, J4)                                               \
  "movq %" #J ", %%rdx\n\t" "mulxq %[pinv], %%rdx, %9\n\t" "xorl %k8, %k8\n\t"          \
  "mulxq 0(%12), %8, %9\n\t" "adcxq %8, %" #J "\n\t" "adoxq %9, %" #J1 "\n\t"          \
  "mulxq 8(%12), %8, %9\n\t" "adcxq %8, %" #J1 "\n\t" "adoxq %9, %" #J2 "\n\t"         \
  "mulxq 16(%12), %8, %9\n\t" "adcxq %8, %" #J2 "\n\t" "adoxq %9, %" #J3 "\n\t"        \
  "mulxq 24(%12), %8, %9\n\t" "adcxq %8, %" #J3 "\n\t" "adoxq %9, %" #J4 "\n\t"        \
  "adcxq %10, %" #J4 "\n\t" "movl $0, %k10\n\t" "movl $0, %k8\n\t" "adcxq %8, %10\n\t" \
  "adoxq %8, %10\n\t"

// Out (in %0..%3) := t0..t7 / 2^256 mod P: four steps, then P taken off
// t4..t7 plus the last carry (below 2P) unless that borrows.
#define AX_MONT4_REDUCE                                                                \
  "movl $0, %k10\n\t"                                                                  \
  AX_MONT4_STEP(0, 1, 2, 3, 4) AX_MONT4_STEP(1, 2, 3, 4, 5) AX_MONT4_STEP(2, 3, 4, 5, 6)  \
  AX_MONT4_STEP(3, 4, 5, 6, 7)                                                         \
  "movq %4, %0\n\t" "movq %5, %1\n\t" "movq %6, %2\n\t" "movq %7, %3\n\t"              \
  "subq 0(%12), %0\n\t" "sbbq 8(%12), %1\n\t" "sbbq 16(%12), %2\n\t"                   \
  "sbbq 24(%12), %3\n\t" "sbbq $0, %10\n\t"                                            \
  "cmovcq %4, %0\n\t" "cmovcq %5, %1\n\t" "cmovcq %6, %2\n\t" "cmovcq %7, %3\n\t"

// These two take thirteen registers besides rdx, and the sanitizers'
// instrumentation would hold one more across the assembly (there are no
// accesses in them for it to check but the four stores of the result).
#define AX_MONT4_ATTRIBUTES __attribute__((target("bmi2,adx"), no_sanitize("address", "undefined")))

// A * B / 2^256 mod P for any odd four-limb P.
AX_MONT4_ATTRIBUTES void MulMont4Mulx(u64* Out, const u64* A, const u64* B, const u64* P, u64 PInv) {
  u64 T0, T1, T2, T3, T4, T5, T6, T7, Lo, Hi;
  const u64 *PA = A, *PB = B;
  asm(AX_EC_PRODUCT AX_MONT4_REDUCE
      : AX_EC_OUTPUTS("+r"(PA), "+r"(PB))
      : "r"(P), [pinv] "m"(PInv)
      : "rdx", "cc", "memory");
  Out[0] = T0, Out[1] = T1, Out[2] = T2, Out[3] = T3;
}

AX_MONT4_ATTRIBUTES void SqrMont4Mulx(u64* Out, const u64* A, const u64* P, u64 PInv) {
  u64 T0, T1, T2, T3, T4, T5, T6, T7, Lo, Hi, Spare;
  const u64* PA = A;
  asm(AX_EC_SQUARE AX_MONT4_REDUCE
      : AX_EC_OUTPUTS("+r"(PA), "=&r"(Spare))
      : "r"(P), [pinv] "m"(PInv)
      : "rdx", "cc", "memory");
  Out[0] = T0, Out[1] = T1, Out[2] = T2, Out[3] = T3;
}

#undef AX_P256_STEP
#undef AX_P256_REDUCE
#undef AX_MONT4_STEP
#undef AX_MONT4_REDUCE
#undef AX_EC_OUTPUTS
#undef AX_MONT4_ATTRIBUTES
#endif

bool SetECFieldProcessorCode(bool On) { return gProcessorCodeAllowed.exchange(On); }

bool ECFieldProcessorCode() {
#if defined(__x86_64__)
  static const bool Has = CpuHas(TCpuFeature::Bmi2) && CpuHas(TCpuFeature::Adx);
  return Has;
#else
  return false;
#endif
}

// Out := A limb by limb. A block copy reads 16 bytes at a time, and a read
// that spans two 8-byte writes still in flight waits for both to retire
// (the products store their limbs one by one). The empty assembly keeps
// the compiler from turning the loop back into a block copy.
template <int NL>
[[gnu::always_inline]] inline void CopyLimbs(u64* Out, const u64* A) {
  for (int I = 0; I < NL; ++I) {
    u64 V = A[I];
    asm("" : "+r"(V));
    Out[I] = V;
  }
}

// An exponentiation with a public exponent as a list of field operations
// on numbered values (value 0 the base at the start): squarings,
// products and copies, the result left in value Result. Two lists can run
// side by side, an operation of each in turn, so that the processor works
// on two independent chains of products at once.
struct TPowerPlan {
  enum TKind : uint8_t { Square, Multiply, Copy };
  struct TOp {
    TKind Kind;
    uint8_t Into, From, Factor;
  };
  std::vector<TOp> Ops;
  uint8_t Result = 0;
  static constexpr int kValues = 18;
};

// Windows of up to five bits over the exponent's bits (the most significant
// first), from the odd powers A, A^3, ..., A^31 (values 0 .. 15; A^2 is
// value 16, the running power value 17).
TPowerPlan WindowPlan(const u64* Exponent, int Limbs) {
  TPowerPlan Plan;
  const auto Bit = [&](int I) { return int(Exponent[I / 64] >> (I % 64) & 1); };
  const uint8_t Square = 16, Acc = 17;
  Plan.Ops.push_back({TPowerPlan::Square, Square, 0, 0});
  for (uint8_t J = 1; J < 16; ++J) Plan.Ops.push_back({TPowerPlan::Multiply, J, uint8_t(J - 1), Square});
  int I = 64 * Limbs - 1;
  while (I >= 0 && !Bit(I)) --I;
  bool First = true;
  while (I >= 0) {
    if (!Bit(I)) {
      Plan.Ops.push_back({TPowerPlan::Square, Acc, Acc, 0});
      --I;
      continue;
    }
    // The longest window of at most five bits from I that ends in a one.
    int Low = std::max(I - 4, 0);
    while (!Bit(Low)) ++Low;
    int V = 0;
    for (int J = I; J >= Low; --J) {
      if (!First) Plan.Ops.push_back({TPowerPlan::Square, Acc, Acc, 0});
      V = V << 1 | Bit(J);
    }
    if (First)
      Plan.Ops.push_back({TPowerPlan::Copy, Acc, uint8_t(V >> 1), 0});
    else
      Plan.Ops.push_back({TPowerPlan::Multiply, Acc, Acc, uint8_t(V >> 1)});
    First = false;
    I = Low - 1;
  }
  Plan.Result = Acc;
  return Plan;
}

// P-256's P - 2 = 2^256 - 2^224 + 2^192 + 2^96 - 3 by a fixed chain of 255
// squarings and 12 multiplications: runs of ones built from shorter runs
// (X_k = A^(2^k - 1)).
TPowerPlan P256InversePlan() {
  enum : uint8_t { kA, kX2, kX3, kX6, kX12, kX15, kX30, kX32, kT, kRun };
  // Each step: Into := From^(2^Squarings) * Factor.
  struct TStep {
    uint8_t From, Squarings, Factor, Into;
  };
  static constexpr TStep Steps[] = {
      {kA, 1, kA, kX2},      {kX2, 1, kA, kX3},      {kX3, 3, kX3, kX6},     {kX6, 6, kX6, kX12},
      {kX12, 3, kX3, kX15},  {kX15, 15, kX15, kX30}, {kX30, 2, kX2, kX32},
      // ffffffff 00000001 | 00000000 x 3 | ffffffff | ffffffff | fffffffd
      {kX32, 32, kA, kT},    {kT, 128, kX32, kT},    {kT, 32, kX32, kT},     {kT, 30, kX30, kT},
      {kT, 2, kA, kT}};
  TPowerPlan Plan;
  for (const TStep& S : Steps) {
    Plan.Ops.push_back({TPowerPlan::Square, kRun, S.From, 0});
    for (int K = 1; K < S.Squarings; ++K) Plan.Ops.push_back({TPowerPlan::Square, kRun, kRun, 0});
    Plan.Ops.push_back({TPowerPlan::Multiply, S.Into, kRun, S.Factor});
  }
  Plan.Result = kT;
  return Plan;
}

struct TMontField {
  int N = 0;
  bool AMinus3 = false;  // the curve's A is P - 3 (the NIST prime curves)
  // The P-256 prime with its own reduction (the values are the same
  // Montgomery forms as the general code's).
  bool P256 = false;
  // Four-limb products with the mulx/adx instructions.
  bool Mulx = false;
  u64 P[kMaxLimbs] = {};
  u64 PInv = 0;  // -P^-1 mod 2^64
  u64 R2[kMaxLimbs] = {};
  u64 One[kMaxLimbs] = {};  // R mod P

  // Prime odd and of at most kMaxLimbs limbs (seInvalidInputArgs otherwise).
  explicit TMontField(const TBigInteger& Prime) {
    if (Prime.IsNegative() || !Prime.IsOdd() || Prime.BitCount() > 64 * kMaxLimbs) throw EScError(seInvalidInputArgs);
    N = (Prime.BitCount() + 63) / 64;
    Load(P, Prime);
    u64 Inv = 1;
    for (int I = 0; I < 7; ++I) Inv *= 2 - P[0] * Inv;
    PInv = 0 - Inv;
    TBigInteger R = TBigInteger::CreateFromInt64(1).ShiftLeft(64 * N);
    Load(One, R.Modulo(Prime));
    Load(R2, R.Multiply(R).Modulo(Prime));
    u64 E[kMaxLimbs];
    Load(E, Prime.SubtractInt(2));
    InversePlan = WindowPlan(E, N);
  }

  void Load(u64* Out, const TBigInteger& V) const {
    TBytes B = V.ToBytesLength(8 * N);
    LoadBytes(Out, B.data(), int32_t(B.size()));
    std::fill(B.begin(), B.end(), uint8_t(0));
  }

  // The same from the big-endian Bytes[0 .. Length), Length at most 8 N:
  // every byte place is read whatever the value (missing ones as 0), so
  // that the time does not follow the value's length.
  void LoadBytes(u64* Out, const uint8_t* Bytes, int32_t Length) const {
    for (int I = 0; I < N; ++I) {
      u64 W = 0;
      for (int J = 0; J < 8; ++J) {
        const int32_t FromEnd = 8 * I + 7 - J;  // byte significance
        W = W << 8 | (FromEnd < Length ? Bytes[size_t(Length - 1 - FromEnd)] : 0u);
      }
      Out[I] = W;
    }
  }

  TBigInteger Store(const u64* In) const {
    TBytes B(size_t(8 * N));
    for (int I = 0; I < N; ++I)
      for (int J = 0; J < 8; ++J) B[size_t(8 * (N - 1 - I) + J)] = uint8_t(In[I] >> (56 - 8 * J));
    return TBigInteger::CreateFromBytes(B);
  }

  // Out := In - P when In >= P (In below 2P, with an extra top word).
  template <int NL>
  [[gnu::always_inline]] void Reduce(u64* Out, const u64* In, u64 Top) const {
    u64 T[kMaxLimbs];
    u64 Borrow = 0;
    for (int I = 0; I < NL; ++I) T[I] = SubBorrow(In[I], P[I], Borrow);
    // Keep In when it was below P (a borrow out of the top word).
    const u64 Keep = 0 - (Borrow & (Top ^ 1));
    for (int I = 0; I < NL; ++I) Out[I] = (In[I] & Keep) | (T[I] & ~Keep);
  }

  // The choice of code is made where the product is asked for, so that the
  // four-limb forms are one call away.
  template <int NL>
  [[gnu::always_inline]] void Mul(u64* Out, const u64* A, const u64* B) const {
    if constexpr (NL == 4) {
#if defined(__x86_64__)
      if (Mulx) return P256 ? MulP256Mulx(Out, A, B) : MulMont4Mulx(Out, A, B, P, PInv);
#endif
      if (P256) return MulP256(Out, A, B);
    }
    MulGeneral<NL>(Out, A, B);
  }

  template <int NL>
  void MulGeneral(u64* Out, const u64* A, const u64* B) const {
    // The whole product, then NL word-by-word reduction steps.
    u64 T[2 * kMaxLimbs];
    u64 C = 0;
    for (int J = 0; J < NL; ++J) T[J] = MulAddLimb(A[J], B[0], 0, C);
    T[NL] = C;
    for (int I = 1; I < NL; ++I) {
      C = 0;
      for (int J = 0; J < NL; ++J) T[I + J] = MulAddLimb(A[J], B[I], T[I + J], C);
      T[I + NL] = C;
    }
    u64 Top = 0;  // the carry owed to limb I + NL + 1
    for (int I = 0; I < NL; ++I) {
      const u64 M = T[I] * PInv;
      C = 0;
      for (int J = 0; J < NL; ++J) T[I + J] = MulAddLimb(M, P[J], T[I + J], C);
      const u128 S = u128(T[I + NL]) + C + Top;
      T[I + NL] = u64(S);
      Top = u64(S >> 64);
    }
    Reduce<NL>(Out, T + NL, Top);
  }

  template <int NL>
  [[gnu::always_inline]] void Sqr(u64* Out, const u64* A) const {
    if constexpr (NL == 4) {
#if defined(__x86_64__)
      if (Mulx) return P256 ? SqrP256Mulx(Out, A) : SqrMont4Mulx(Out, A, P, PInv);
#endif
      if (P256) return SqrP256(Out, A);
    }
    MulGeneral<NL>(Out, A, A);
  }

  template <int NL>
  [[gnu::always_inline]] void Add(u64* Out, const u64* A, const u64* B) const {
    if constexpr (NL == 4) {
#if defined(__x86_64__)
      if (P256 && Mulx) return AddP256Asm(Out, A, B);
#endif
      if (P256) return AddP256(Out, A, B);
    }
    u64 T[kMaxLimbs];
    u64 C = 0;
    for (int I = 0; I < NL; ++I) T[I] = AddCarry(A[I], B[I], C);
    Reduce<NL>(Out, T, C);
  }

  template <int NL>
  [[gnu::always_inline]] void Sub(u64* Out, const u64* A, const u64* B) const {
    if constexpr (NL == 4) {
#if defined(__x86_64__)
      if (P256 && Mulx) return SubP256Asm(Out, A, B);
#endif
      if (P256) return SubP256(Out, A, B);
    }
    u64 T[kMaxLimbs];
    u64 Borrow = 0;
    for (int I = 0; I < NL; ++I) T[I] = SubBorrow(A[I], B[I], Borrow);
    // Add P back when the difference went below zero.
    const u64 Mask = 0 - Borrow;
    u64 C = 0;
    for (int I = 0; I < NL; ++I) Out[I] = AddCarry(T[I], P[I] & Mask, C);
  }

  // A / 2 mod P: P added first when A is odd, by a mask.
  template <int NL>
  [[gnu::always_inline]] void Half(u64* Out, const u64* A) const {
    u64 T[kMaxLimbs];
    const u64 Mask = 0 - (A[0] & 1);
    u64 C = 0;
    for (int I = 0; I < NL; ++I) T[I] = AddCarry(A[I], P[I] & Mask, C);
    for (int I = 0; I + 1 < NL; ++I) Out[I] = T[I] >> 1 | T[I + 1] << 63;
    Out[NL - 1] = T[NL - 1] >> 1 | C << 63;
  }

  template <int NL>
  bool IsZero(const u64* A) const {
    u64 Acc = 0;
    for (int I = 0; I < NL; ++I) Acc |= A[I];
    return Acc == 0;
  }
  template <int NL>
  void Copy(u64* Out, const u64* A) const { CopyLimbs<NL>(Out, A); }

  // A^(P-2) = A^-1 for a prime P (Fermat), in Montgomery form, by the
  // field's plan (InversePlan): the exponent is public, so its bits may
  // steer the work.
  TPowerPlan InversePlan;

  template <int NL>
  void RunOp(const TPowerPlan::TOp& Op, u64 (*V)[kMaxLimbs]) const {
    switch (Op.Kind) {
      case TPowerPlan::Square: Sqr<NL>(V[Op.Into], V[Op.From]); break;
      case TPowerPlan::Multiply: Mul<NL>(V[Op.Into], V[Op.From], V[Op.Factor]); break;
      case TPowerPlan::Copy: Copy<NL>(V[Op.Into], V[Op.From]); break;
    }
  }

  template <int NL>
  void Invert(u64* Out, const u64* A) const {
    u64 V[TPowerPlan::kValues][kMaxLimbs];
    Copy<NL>(V[0], A);
    for (const TPowerPlan::TOp& Op : InversePlan.Ops) RunOp<NL>(Op, V);
    Copy<NL>(Out, V[InversePlan.Result]);
  }

  // V^-1 mod P for a prime P, from and to plain big integers.
  template <int NL>
  TBigInteger InverseOfT(const TBigInteger& V) const {
    u64 Plain[kMaxLimbs], M[kMaxLimbs], I[kMaxLimbs];
    Load(Plain, V);
    Mul<NL>(M, Plain, R2);
    Invert<NL>(I, M);
    u64 One1[kMaxLimbs] = {1};
    Mul<NL>(Plain, I, One1);
    return Store(Plain);
  }
  TBigInteger InverseOf(const TBigInteger& V) const;

  // (E + D R) / K mod P for a prime P, with K, D and R below P and E below
  // 2P: the second half of a signature, in fixed-width arithmetic.
  template <int NL>
  TBigInteger QuotientOfT(const TBigInteger& K, const TBigInteger& E, const TBigInteger& D,
                          const TBigInteger& R) const {
    u64 A[kMaxLimbs], T[kMaxLimbs], KInv[kMaxLimbs];
    Load(A, K);
    Mul<NL>(T, A, R2);
    Invert<NL>(KInv, T);  // K^-1 in Montgomery form
    return QuotientByT<NL>(KInv, E, D, R);
  }

  // The same with K^-1 given in Montgomery form.
  template <int NL>
  TBigInteger QuotientByT(const u64* KInv, const TBigInteger& E, const TBigInteger& D, const TBigInteger& R) const {
    u64 A[kMaxLimbs], B[kMaxLimbs], T[kMaxLimbs];
    Load(A, D);
    Mul<NL>(T, A, R2);
    Load(B, R);
    Mul<NL>(T, T, B);  // D R
    Load(A, E);
    Reduce<NL>(A, A, 0);
    Add<NL>(T, T, A);
    Mul<NL>(T, KInv, T);
    return Store(T);
  }

  // A B mod P for A and B below 2^(64 N).
  template <int NL>
  TBigInteger ProductOfT(const TBigInteger& A, const TBigInteger& B) const {
    u64 X[kMaxLimbs], Y[kMaxLimbs];
    Load(X, A);
    Mul<NL>(X, X, R2);
    Load(Y, B);
    Mul<NL>(X, X, Y);
    return Store(X);
  }
};

// Fn(std::integral_constant<int, N>()) for the limb count N of 1 .. 9, so
// that the fixed-width code is a template on it.
template <class TFn>
decltype(auto) WithLimbCount(int N, TFn&& Fn) {
  switch (N) {
    case 1: return Fn(std::integral_constant<int, 1>());
    case 2: return Fn(std::integral_constant<int, 2>());
    case 3: return Fn(std::integral_constant<int, 3>());
    case 4: return Fn(std::integral_constant<int, 4>());
    case 5: return Fn(std::integral_constant<int, 5>());
    case 6: return Fn(std::integral_constant<int, 6>());
    case 7: return Fn(std::integral_constant<int, 7>());
    case 8: return Fn(std::integral_constant<int, 8>());
    default: return Fn(std::integral_constant<int, 9>());
  }
}

TBigInteger TScECCryptographyBI::InverseModN(const TBigInteger& V) const {
  // The order of a named curve is prime: Fermat inversion in fixed-width
  // arithmetic. Explicit parameters of unknown form take the general route.
  if (OrderField_ && N.IsOdd()) return OrderField_->InverseOf(V.Modulo(N));
  return V.ModInverse(N);
}

struct TMontPoint {
  u64 X[kMaxLimbs] = {}, Y[kMaxLimbs] = {}, Z[kMaxLimbs] = {};
  bool Infinity = true;
};

// Multiples of the base point for fixed-base multiplication: row i holds
// the odd multiples (2j + 1) * 16^i * G for j = 0 .. 7, in Montgomery
// Jacobian coordinates.
struct TMontBaseTable {
  int Rows = 0;
  std::vector<TMontPoint> Points;
};

std::shared_ptr<const TMontField> MakeMontField(const TBigInteger& Prime, bool AMinus3, TECFieldCode Code) {
  auto F = std::make_shared<TMontField>(Prime);
  F->AMinus3 = AMinus3;
  F->P256 = Code != TECFieldCode::General && F->N == 4 && std::equal(F->P, F->P + 4, kP256);
  if (F->P256) F->InversePlan = P256InversePlan();
  F->Mulx = Code == TECFieldCode::Processor && F->N == 4 && ECFieldProcessorCode();
  return F;
}

void TScECCryptographyBI::PrepareOrder(TECFieldCode Code) {
  // The cofactor is 1 only when N reaches q + 1 - 2 sqrt(q), the fewest
  // points a curve over q elements has: N > q + 1 or (q + 1 - N)^2 <= 4q.
  const TBigInteger Q = FieldElements();
  const TBigInteger Below = Q.AddInt(1).Subtract(N);
  HasCofactor_ = Cofactor.value_or(0) > 1 || (Below.GreaterThan(Zero()) && SquareAbove(Below, Q.ShiftLeft(2)));
  // The order's fixed-width arithmetic, for an odd N it can hold.
  OrderField_.reset();
  if (N.BitCount() > 2 && N.IsOdd() && N.BitCount() <= 64 * kMaxLimbs)
    OrderField_ = MakeMontField(N, false, Code);
}

TBigInteger ECFieldProduct(const TBigInteger& Prime, TECFieldCode Code, const TBigInteger& A, const TBigInteger& B) {
  if (Prime.BitCount() != 256 || !Prime.IsOdd() || A.IsNegative() || B.IsNegative() ||
      A.GreaterOrEqual(Prime) || B.GreaterOrEqual(Prime))
    throw EScError(seInvalidInputArgs);
  const auto F = MakeMontField(Prime, false, Code);
  u64 X[kMaxLimbs], Y[kMaxLimbs], Plain[kMaxLimbs], One1[kMaxLimbs] = {1};
  F->Load(Plain, A);
  F->Mul<4>(X, Plain, F->R2);
  F->Load(Plain, B);
  F->Mul<4>(Y, Plain, F->R2);
  if (A.IsEqual(B))
    F->Sqr<4>(X, X);
  else
    F->Mul<4>(X, X, Y);
  F->Mul<4>(Plain, X, One1);
  return F->Store(Plain);
}

TBigInteger ECFieldInverse(const TBigInteger& Prime, TECFieldCode Code, const TBigInteger& A) {
  if (Prime.BitCount() != 256 || !Prime.IsOdd() || A.IsNegative() || A.GreaterOrEqual(Prime))
    throw EScError(seInvalidInputArgs);
  return MakeMontField(Prime, false, Code)->InverseOf(A);
}

namespace {

// Stores the finite point (X3, Y3, Z3) in R. R may be an input of the
// operation, so the results are kept apart until all of them are known.
template <int NL>
void MontStore(const TMontField& F, const u64* X3, const u64* Y3, const u64* Z3, TMontPoint& R) {
  F.template Copy<NL>(R.X, X3);
  F.template Copy<NL>(R.Y, Y3);
  F.template Copy<NL>(R.Z, Z3);
  R.Infinity = false;
}

// R := P, the limbs one by one (see TMontField::Copy).
template <int NL>
void MontCopy(TMontPoint& R, const TMontPoint& P) {
  CopyLimbs<NL>(R.X, P.X);
  CopyLimbs<NL>(R.Y, P.Y);
  CopyLimbs<NL>(R.Z, P.Z);
  R.Infinity = P.Infinity;
}

template <int NL>
void MontDouble(const TMontField& F, const u64* AMont, const TMontPoint& P1, TMontPoint& R) {
  if (P1.Infinity || F.template IsZero<NL>(P1.Y)) {
    R.Infinity = true;
    return;
  }
  // Worked from 2Y, which spares the doublings of 4 X Y^2, 8 Y^4 and 2 Y Z:
  // (2Y)^2 X, (2Y)^4 / 2 and 2Y Z. The products off the chain through M
  // come early, so that the processor works on them beside it.
  u64 Y2[kMaxLimbs], YY4[kMaxLimbs], ZZ[kMaxLimbs], XX[kMaxLimbs], M[kMaxLimbs], S[kMaxLimbs], T[kMaxLimbs],
      Y4[kMaxLimbs], X3[kMaxLimbs], Y3[kMaxLimbs], Z3[kMaxLimbs];
  F.template Add<NL>(Y2, P1.Y, P1.Y);
  F.template Sqr<NL>(ZZ, P1.Z);
  F.template Sqr<NL>(YY4, Y2);
  // Z3 = 2 Y Z
  F.template Mul<NL>(Z3, Y2, P1.Z);
  if (F.AMinus3) {
    // With A = -3: M = 3 (X - Z^2)(X + Z^2), two multiplications fewer.
    F.template Sub<NL>(XX, P1.X, ZZ);
    F.template Add<NL>(T, P1.X, ZZ);
    F.template Mul<NL>(XX, XX, T);
  } else {
    // M = 3 X^2 + A Z^4
    F.template Sqr<NL>(XX, P1.X);
    F.template Sqr<NL>(T, ZZ);
    F.template Mul<NL>(T, T, AMont);
  }
  // S = 4 X Y^2 and 8 Y^4
  F.template Mul<NL>(S, P1.X, YY4);
  F.template Sqr<NL>(Y4, YY4);
  F.template Add<NL>(M, XX, XX);
  F.template Add<NL>(M, M, XX);
  if (!F.AMinus3) F.template Add<NL>(M, M, T);
  F.template Half<NL>(Y4, Y4);
  // X3 = M^2 - 2S
  F.template Add<NL>(Y3, S, S);
  F.template Sqr<NL>(X3, M);
  F.template Sub<NL>(X3, X3, Y3);
  // Y3 = M (S - X3) - 8 Y^4
  F.template Sub<NL>(T, S, X3);
  F.template Mul<NL>(Y3, M, T);
  F.template Sub<NL>(Y3, Y3, Y4);
  MontStore<NL>(F, X3, Y3, Z3, R);
}

// The sum's coordinates from U1 = X1 Z2^2, S1 = Y1 Z2^3, H = U2 - U1 (not
// zero), r = S2 - S1 and ZZ = Z1 Z2.
template <int NL>
void MontAddFinish(const TMontField& F, const u64* U1, const u64* S1, const u64* H, const u64* Rr,
                   const u64* ZZ, TMontPoint& R) {
  u64 HH[kMaxLimbs], HHH[kMaxLimbs], V[kMaxLimbs], T[kMaxLimbs], X3[kMaxLimbs], Y3[kMaxLimbs],
      Z3[kMaxLimbs];
  // The products that do not wait on others first, so that they overlap.
  F.template Sqr<NL>(HH, H);
  F.template Sqr<NL>(X3, Rr);
  // Z3 = Z1 Z2 H
  F.template Mul<NL>(Z3, ZZ, H);
  F.template Mul<NL>(HHH, HH, H);
  F.template Mul<NL>(V, U1, HH);
  F.template Mul<NL>(Y3, S1, HHH);  // S1 H^3
  // X3 = r^2 - H^3 - 2 U1 H^2
  F.template Sub<NL>(X3, X3, HHH);
  F.template Add<NL>(T, V, V);
  F.template Sub<NL>(X3, X3, T);
  // Y3 = r (U1 H^2 - X3) - S1 H^3
  F.template Sub<NL>(T, V, X3);
  F.template Mul<NL>(T, Rr, T);
  F.template Sub<NL>(Y3, T, Y3);
  MontStore<NL>(F, X3, Y3, Z3, R);
}

template <int NL>
void MontAdd(const TMontField& F, const u64* AMont, const TMontPoint& P1, const TMontPoint& P2,
             TMontPoint& R) {
  if (P1.Infinity) return MontCopy<NL>(R, P2);
  if (P2.Infinity) return MontCopy<NL>(R, P1);
  u64 Z1Z1[kMaxLimbs], Z2Z2[kMaxLimbs], U1[kMaxLimbs], U2[kMaxLimbs], S1[kMaxLimbs], S2[kMaxLimbs],
      H[kMaxLimbs], Rr[kMaxLimbs];
  F.template Sqr<NL>(Z1Z1, P1.Z);
  F.template Sqr<NL>(Z2Z2, P2.Z);
  F.template Mul<NL>(S1, P1.Y, P2.Z);
  F.template Mul<NL>(S2, P2.Y, P1.Z);
  F.template Mul<NL>(U1, P1.X, Z2Z2);
  F.template Mul<NL>(U2, P2.X, Z1Z1);
  F.template Mul<NL>(S1, S1, Z2Z2);
  F.template Mul<NL>(S2, S2, Z1Z1);
  F.template Sub<NL>(H, U2, U1);
  F.template Sub<NL>(Rr, S2, S1);
  if (F.template IsZero<NL>(H)) {
    if (F.template IsZero<NL>(Rr))
      MontDouble<NL>(F, AMont, P1, R);
    else
      R.Infinity = true;
    return;
  }
  u64 Z1Z2[kMaxLimbs];
  F.template Mul<NL>(Z1Z2, P1.Z, P2.Z);
  MontAddFinish<NL>(F, U1, S1, H, Rr, Z1Z2, R);
}

// R := P1 + P2 for an affine P2 (Z = 1 in Montgomery form): the terms of
// P2's Z drop out. The exceptional cases take the general formulas.
template <int NL>
void MontAddAffine(const TMontField& F, const u64* AMont, const TMontPoint& P1, const TMontPoint& P2,
                   TMontPoint& R) {
  if (P1.Infinity || P2.Infinity) return MontAdd<NL>(F, AMont, P1, P2, R);
  u64 Z1Z1[kMaxLimbs], U2[kMaxLimbs], S2[kMaxLimbs], H[kMaxLimbs], Rr[kMaxLimbs];
  F.template Sqr<NL>(Z1Z1, P1.Z);
  F.template Mul<NL>(S2, P2.Y, P1.Z);
  F.template Mul<NL>(U2, P2.X, Z1Z1);
  F.template Mul<NL>(S2, S2, Z1Z1);
  F.template Sub<NL>(H, U2, P1.X);
  F.template Sub<NL>(Rr, S2, P1.Y);
  if (F.template IsZero<NL>(H)) return MontAdd<NL>(F, AMont, P1, P2, R);
  MontAddFinish<NL>(F, P1.X, P1.Y, H, Rr, P1.Z, R);
}

// Brings the finite points of Points to Z = 1 with one inversion: the
// running products of their Z, inverted once, then unwound.
template <int NL>
void MontNormalizeAll(const TMontField& F, std::vector<TMontPoint>& Points) {
  const size_t Count = Points.size();
  std::vector<std::array<u64, kMaxLimbs>> Prefix(Count + 1);
  F.template Copy<NL>(Prefix[0].data(), F.One);
  for (size_t I = 0; I < Count; ++I) {
    if (Points[I].Infinity)
      F.template Copy<NL>(Prefix[I + 1].data(), Prefix[I].data());
    else
      F.template Mul<NL>(Prefix[I + 1].data(), Prefix[I].data(), Points[I].Z);
  }
  u64 Inv[kMaxLimbs], Zi[kMaxLimbs], Zi2[kMaxLimbs], T[kMaxLimbs];
  F.template Invert<NL>(Inv, Prefix[Count].data());  // 1 / (Z_0 ... Z_(Count-1))
  for (size_t I = Count; I-- > 0;) {
    TMontPoint& Q = Points[I];
    if (Q.Infinity) continue;
    F.template Mul<NL>(Zi, Inv, Prefix[I].data());  // 1 / Z_I
    F.template Mul<NL>(Inv, Inv, Q.Z);
    F.template Sqr<NL>(Zi2, Zi);
    F.template Mul<NL>(Q.X, Q.X, Zi2);
    F.template Mul<NL>(T, Zi2, Zi);
    F.template Mul<NL>(Q.Y, Q.Y, T);
    F.template Copy<NL>(Q.Z, F.One);
  }
}

}  // namespace

namespace {

template <int NL>
std::unique_ptr<TScCustomECPoint> MontToAffine(const TMontField& F, const TMontPoint& R);

// R := Table[Index] of the 8 entries, each read whole and kept by a mask.
template <int NL>
void MontSelect(const TMontPoint* Table, uint32_t Index, TMontPoint& R) {
  for (int L = 0; L < NL; ++L) R.X[L] = R.Y[L] = R.Z[L] = 0;
  bool Infinity = false;
  for (uint32_t J = 0; J < 8; ++J) {
    const u64 M = u64(0) - u64(((J ^ Index) - 1u) >> 31 & 1u);
    for (int L = 0; L < NL; ++L) {
      R.X[L] |= Table[J].X[L] & M;
      R.Y[L] |= Table[J].Y[L] & M;
      R.Z[L] |= Table[J].Z[L] & M;
    }
    Infinity |= (u64(Table[J].Infinity) & M) != 0;
  }
  R.Infinity = Infinity;
}

// P := -P when Negative is 1, computed either way and kept by a mask.
template <int NL>
void MontNegateIf(const TMontField& F, TMontPoint& P, uint32_t Negative) {
  u64 Minus[kMaxLimbs];
  F.template Sub<NL>(Minus, F.P, P.Y);  // P - Y stays below P for Y > 0
  const u64 M = u64(0) - u64(Negative);
  for (int L = 0; L < NL; ++L) P.Y[L] = (Minus[L] & M) | (P.Y[L] & ~M);
}

// The digits stand for K | 1: for an even K the point is taken off again,
// the difference computed either way and kept by a mask.
template <int NL>
void MontUndoOddness(const TMontField& F, const u64* AMont, const TMontPoint& Base, uint8_t Even,
                     TMontPoint& R) {
  TMontPoint MinusBase = Base, T;
  MontNegateIf<NL>(F, MinusBase, 1);
  MontAdd<NL>(F, AMont, R, MinusBase, T);
  const u64 M = u64(0) - u64(Even);
  for (int L = 0; L < NL; ++L) {
    R.X[L] = (T.X[L] & M) | (R.X[L] & ~M);
    R.Y[L] = (T.Y[L] & M) | (R.Y[L] & ~M);
    R.Z[L] = (T.Z[L] & M) | (R.Z[L] & ~M);
  }
  R.Infinity = ((u64(T.Infinity) & M) | (u64(R.Infinity) & ~M)) != 0;
}

// The odd multiples 1, 3, ..., 15 of an affine point, in Montgomery form.
template <int NL>
void MontOddMultiples(const TMontField& F, const u64* AMont, const TScECPointBI& Point, TMontPoint* Table) {
  u64 Plain[kMaxLimbs];
  F.Load(Plain, Point.X);
  F.template Mul<NL>(Table[0].X, Plain, F.R2);
  F.Load(Plain, Point.Y);
  F.template Mul<NL>(Table[0].Y, Plain, F.R2);
  F.template Copy<NL>(Table[0].Z, F.One);
  Table[0].Infinity = false;
  TMontPoint Twice;
  MontDouble<NL>(F, AMont, Table[0], Twice);
  for (int J = 1; J < 8; ++J) MontAdd<NL>(F, AMont, Twice, Table[J - 1], Table[J]);
}

// K * Base by fixed windows over the regular digits: four doublings and
// one addition per digit whatever the scalar, the table read whole.
template <int NL>
std::unique_ptr<TScCustomECPoint> MulPointMont(const TMontField& F, const TBigInteger& ACoef,
                                               const TScECPointBI& Base,
                                               const TRegularDigits& Digits) {
  u64 AMont[kMaxLimbs];
  {
    u64 Plain[kMaxLimbs];
    F.Load(Plain, ACoef);
    F.template Mul<NL>(AMont, Plain, F.R2);
  }
  TMontPoint Table[8];
  MontOddMultiples<NL>(F, AMont, Base, Table);
  const int Count = int(Digits.Index.size());
  TMontPoint R, T, Q;
  MontSelect<NL>(Table, Digits.Index[size_t(Count - 1)], R);
  for (int I = Count - 2; I >= 0; --I) {
    for (int D = 0; D < 4; ++D) {
      MontDouble<NL>(F, AMont, R, T);
      MontCopy<NL>(R, T);
    }
    MontSelect<NL>(Table, Digits.Index[size_t(I)], Q);
    MontNegateIf<NL>(F, Q, Digits.Negative[size_t(I)]);
    MontAdd<NL>(F, AMont, R, Q, T);
    MontCopy<NL>(R, T);
  }
  MontUndoOddness<NL>(F, AMont, Table[0], Digits.Even, R);
  if (R.Infinity || F.template IsZero<NL>(R.Z)) throw EScError(sePointInfinitive);
  return MontToAffine<NL>(F, R);
}

template <int NL>
void MontACoef(const TMontField& F, const TBigInteger& ACoef, u64* AMont) {
  u64 Plain[kMaxLimbs];
  F.Load(Plain, ACoef);
  F.template Mul<NL>(AMont, Plain, F.R2);
}

// The odd multiples (2j + 1) * 2^(W i) * G for j below 2^(W - 1), row
// after row, brought to Z = 1 with one inversion.
template <int NL>
std::vector<TMontPoint> BaseMultiples(const TMontField& F, const TBigInteger& ACoef, const TScECPointBI& G,
                                      int Rows, int Width) {
  u64 AMont[kMaxLimbs];
  MontACoef<NL>(F, ACoef, AMont);
  const size_t Entries = size_t(1) << (Width - 1);
  std::vector<TMontPoint> Points(size_t(Rows) * Entries);
  TMontPoint RowBase;
  u64 Plain[kMaxLimbs];
  F.Load(Plain, G.X);
  F.template Mul<NL>(RowBase.X, Plain, F.R2);
  F.Load(Plain, G.Y);
  F.template Mul<NL>(RowBase.Y, Plain, F.R2);
  F.template Copy<NL>(RowBase.Z, F.One);
  RowBase.Infinity = false;
  for (int I = 0; I < Rows; ++I) {
    TMontPoint Twice, Acc = RowBase, Next;
    MontDouble<NL>(F, AMont, RowBase, Twice);
    for (size_t J = 0; J < Entries; ++J) {
      Points[size_t(I) * Entries + J] = Acc;
      MontAdd<NL>(F, AMont, Acc, Twice, Next);
      Acc = Next;
    }
    for (int K = 0; K < Width; ++K) {
      MontDouble<NL>(F, AMont, RowBase, Next);
      RowBase = Next;
    }
  }
  // Affine entries make each addition of the multiplication cheaper.
  MontNormalizeAll<NL>(F, Points);
  return Points;
}

template <int NL>
std::shared_ptr<const TMontBaseTable> BuildBaseTable(const TMontField& F, const TBigInteger& ACoef,
                                                     const TScECPointBI& G, int Rows) {
  auto T = std::make_shared<TMontBaseTable>();
  T->Rows = Rows;
  T->Points = BaseMultiples<NL>(F, ACoef, G, Rows, 4);
  return T;
}

// The table of a curve's base point, shared by every object of the curve: a
// key exchange makes a new object for each handshake, and building the table
// costs several multiplications. The key is the curve's field, A, G and the
// row count, each at the field's width. Curves with explicit parameters come
// from peers and files, so at most kSharedBaseTables curves are kept; beyond
// them Build's table serves the asking object alone.
constexpr size_t kSharedBaseTables = 16;

template <typename TBuild>
std::shared_ptr<const TMontBaseTable> SharedBaseTable(const TBigInteger& P, const TBigInteger& ACoef,
                                                      const TScECPointBI& G, int Rows, const TBuild& Build) {
  static std::mutex Lock;
  static std::vector<std::pair<TBytes, std::shared_ptr<const TMontBaseTable>>> Tables;
  const int32_t Width = (P.BitCount() + 7) / 8;
  TBytes Key;
  for (const TBigInteger* V : {&P, &ACoef, &G.X, &G.Y}) {
    const TBytes B = V->ToBytesLength(Width);
    Key.insert(Key.end(), B.begin(), B.end());
  }
  Key.push_back(uint8_t(Rows));
  Key.push_back(uint8_t(Rows >> 8));
  std::lock_guard<std::mutex> Guard(Lock);
  for (const auto& [K, T] : Tables)
    if (K == Key) return T;
  std::shared_ptr<const TMontBaseTable> T = Build();
  if (Tables.size() < kSharedBaseTables) Tables.emplace_back(std::move(Key), T);
  return T;
}

// P-256's base point, whose multiples the comb below holds.
bool IsP256Base(const TMontField& F, const TScECPointBI& G) {
  static const TBigInteger X = Hex("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
  static const TBigInteger Y = Hex("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  return F.P256 && F.AMinus3 && G.X.IsEqual(X) && G.Y.IsEqual(Y);
}

// A comb of P-256's base point for signing and key generation: row i holds
// (2j + 1) * 64^i * G for j = 0 .. 31, affine (x and y, Montgomery form, 64
// bytes); 43 rows cover a 256-bit scalar in signed odd radix-64 digits, one
// mixed addition per digit and no doubling. 86 KiB, made once per process:
// every P-256 curve object shares it.
constexpr int kCombWidth = 6, kCombRows = 43, kCombEntries = 32;
struct alignas(64) TP256Affine {
  u64 X[4], Y[4];
};

std::vector<TP256Affine> Compact(const std::vector<TMontPoint>& Points) {
  std::vector<TP256Affine> C(Points.size());
  for (size_t I = 0; I < Points.size(); ++I) {
    std::copy(Points[I].X, Points[I].X + 4, C[I].X);
    std::copy(Points[I].Y, Points[I].Y + 4, C[I].Y);
  }
  return C;
}

const std::vector<TP256Affine>& P256Comb(const TMontField& F, const TBigInteger& ACoef, const TScECPointBI& G) {
  static const std::vector<TP256Affine> Comb = Compact(BaseMultiples<4>(F, ACoef, G, kCombRows, kCombWidth));
  return Comb;
}

// The odd multiples 1, 3, ..., 127 of P-256's base point, affine, for the
// width-8 form of verification's public multiplier of G. Made once per
// process.
constexpr int kVerifyWidth = 8;
const std::vector<TP256Affine>& P256VerifyMultiples(const TMontField& F, const TBigInteger& ACoef,
                                                    const TScECPointBI& G) {
  static const std::vector<TP256Affine> Multiples = Compact(BaseMultiples<4>(F, ACoef, G, 1, kVerifyWidth - 1));
  return Multiples;
}

void CombSelectPlain(const TP256Affine* Row, uint32_t Index, u64* X, u64* Y) {
  for (int L = 0; L < 4; ++L) X[L] = Y[L] = 0;
  for (uint32_t J = 0; J < kCombEntries; ++J) {
    const u64 M = u64(0) - u64(((J ^ Index) - 1u) >> 31 & 1u);
    for (int L = 0; L < 4; ++L) {
      X[L] |= Row[J].X[L] & M;
      Y[L] |= Row[J].Y[L] & M;
    }
  }
}

// X, Y := Row[Index] of the comb's 32 entries, each read whole and kept by a
// mask. The vector form (SSE2, part of x86-64: four 16-byte lanes per
// entry) goes with the processor code (Vector), so that tests reach the
// plain one on any machine.
void CombSelect(const TP256Affine* Row, uint32_t Index, u64* X, u64* Y, bool Vector) {
#if defined(__x86_64__)
  if (!Vector) return CombSelectPlain(Row, Index, X, Y);
  const __m128i Want = _mm_set1_epi32(int(Index));
  __m128i A0 = _mm_setzero_si128(), A1 = A0, A2 = A0, A3 = A0;
  for (uint32_t J = 0; J < kCombEntries; ++J) {
    const __m128i M = _mm_cmpeq_epi32(_mm_set1_epi32(int(J)), Want);
    const auto* E = reinterpret_cast<const __m128i*>(&Row[J]);
    A0 = _mm_or_si128(A0, _mm_and_si128(_mm_load_si128(E), M));
    A1 = _mm_or_si128(A1, _mm_and_si128(_mm_load_si128(E + 1), M));
    A2 = _mm_or_si128(A2, _mm_and_si128(_mm_load_si128(E + 2), M));
    A3 = _mm_or_si128(A3, _mm_and_si128(_mm_load_si128(E + 3), M));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(X), A0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(X + 2), A1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Y), A2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Y + 2), A3);
#else
  (void)Vector;
  CombSelectPlain(Row, Index, X, Y);
#endif
}

// K * G from the comb, in Jacobian coordinates: one mixed addition per
// digit, each row read whole. The point at infinity raises
// sePointInfinitive.
TMontPoint CombMultiple(const TMontField& F, const TBigInteger& ACoef, const std::vector<TP256Affine>& Comb,
                        const TRegularDigits& Digits) {
  u64 AMont[kMaxLimbs];
  MontACoef<4>(F, ACoef, AMont);
  const auto Entry = [&](int I, TMontPoint& Q) {
    CombSelect(&Comb[size_t(I) * kCombEntries], Digits.Index[size_t(I)], Q.X, Q.Y, F.Mulx);
    F.template Copy<4>(Q.Z, F.One);
    Q.Infinity = false;
  };
  TMontPoint R, T, Q;
  Entry(kCombRows - 1, R);
  for (int I = kCombRows - 2; I >= 0; --I) {
    Entry(I, Q);
    MontNegateIf<4>(F, Q, Digits.Negative[size_t(I)]);
    MontAddAffine<4>(F, AMont, R, Q, T);
    MontCopy<4>(R, T);
  }
  TMontPoint Base;
  F.template Copy<4>(Base.X, Comb[0].X);
  F.template Copy<4>(Base.Y, Comb[0].Y);
  F.template Copy<4>(Base.Z, F.One);
  Base.Infinity = false;
  MontUndoOddness<4>(F, AMont, Base, Digits.Even, R);
  if (R.Infinity || F.template IsZero<4>(R.Z)) throw EScError(sePointInfinitive);
  return R;
}

std::unique_ptr<TScCustomECPoint> MulBaseComb(const TMontField& F, const TBigInteger& ACoef,
                                              const std::vector<TP256Affine>& Comb,
                                              const TRegularDigits& Digits) {
  return MontToAffine<4>(F, CombMultiple(F, ACoef, Comb, Digits));
}

// Out1 := In1^-1 in F1 and Out2 := In2^-1 in F2 (four limbs each), the two
// plans run an operation of each in turn: two independent chains, which
// the processor overlaps.
void InvertSideBySide(const TMontField& F1, u64* Out1, const u64* In1, const TMontField& F2, u64* Out2,
                      const u64* In2) {
  u64 V1[TPowerPlan::kValues][kMaxLimbs], V2[TPowerPlan::kValues][kMaxLimbs];
  F1.Copy<4>(V1[0], In1);
  F2.Copy<4>(V2[0], In2);
  const std::vector<TPowerPlan::TOp>&Ops1 = F1.InversePlan.Ops, &Ops2 = F2.InversePlan.Ops;
  for (size_t I = 0; I < std::max(Ops1.size(), Ops2.size()); ++I) {
    if (I < Ops1.size()) F1.RunOp<4>(Ops1[I], V1);
    if (I < Ops2.size()) F2.RunOp<4>(Ops2[I], V2);
  }
  F1.Copy<4>(Out1, V1[F1.InversePlan.Result]);
  F2.Copy<4>(Out2, V2[F2.InversePlan.Result]);
}

// K * G from the table of affine multiples: one addition per regular
// digit, each row read whole.
template <int NL>
std::unique_ptr<TScCustomECPoint> MulBaseMont(const TMontField& F, const TBigInteger& ACoef,
                                              const TMontBaseTable& Table, const TRegularDigits& Digits) {
  u64 AMont[kMaxLimbs];
  MontACoef<NL>(F, ACoef, AMont);
  const int Count = int(Digits.Index.size());
  TMontPoint R, T, Q;
  MontSelect<NL>(&Table.Points[size_t(Count - 1) * 8], Digits.Index[size_t(Count - 1)], R);
  for (int I = Count - 2; I >= 0; --I) {
    MontSelect<NL>(&Table.Points[size_t(I) * 8], Digits.Index[size_t(I)], Q);
    MontNegateIf<NL>(F, Q, Digits.Negative[size_t(I)]);
    MontAddAffine<NL>(F, AMont, R, Q, T);
    MontCopy<NL>(R, T);
  }
  MontUndoOddness<NL>(F, AMont, Table.Points[0], Digits.Even, R);
  if (R.Infinity || F.template IsZero<NL>(R.Z)) throw EScError(sePointInfinitive);
  return MontToAffine<NL>(F, R);
}

template <int NL>
std::unique_ptr<TScCustomECPoint> MontToAffine(const TMontField& F, const TMontPoint& R) {
  // Affine: x = X / Z^2, y = Y / Z^3.
  u64 Zi[kMaxLimbs], Zi2[kMaxLimbs], Zi3[kMaxLimbs], X[kMaxLimbs], Y[kMaxLimbs];
  F.template Invert<NL>(Zi, R.Z);
  F.template Sqr<NL>(Zi2, Zi);
  F.template Mul<NL>(Zi3, Zi2, Zi);
  F.template Mul<NL>(X, R.X, Zi2);
  F.template Mul<NL>(Y, R.Y, Zi3);
  u64 One1[kMaxLimbs] = {1};
  u64 Plain[kMaxLimbs];
  auto Result = std::make_unique<TScECPointBI>();
  F.template Mul<NL>(Plain, X, One1);
  Result->X = F.Store(Plain);
  F.template Mul<NL>(Plain, Y, One1);
  Result->Y = F.Store(Plain);
  Result->Z = One();
  return Result;
}

}  // namespace

std::unique_ptr<TScCustomECPoint> TScECCryptographyFp::MulPoint(const TScCustomECPoint* Point,
                                                                const TBigInteger& Scalar) {
  const TScECPointBI& Base = PointOf(Point);
  if (!Base.Z.IsEqual(One()) || Scalar.IsNegative()) throw EScError(seInvalidInputArgs);
  if (!Field_) throw EScError(seECCryptographyNotInitialized);
  const TMontField& F = *Field_;
  const TBigInteger ACoef = A.Modulo(P);
  // Regular digits of the scalar: the same operations for every scalar of
  // the curve's size (it is often secret).
  const int Count = (std::max(N.BitCount(), Scalar.BitCount()) + 4) / 4;
  const TRegularDigits Digits = RegularDigits(Scalar, Count);
  // Multiples of the base point come from a table of its multiples.
  if (Base.X.IsEqual(G.X) && Base.Y.IsEqual(G.Y) && IsP256Base(F, G) &&
      (std::max(N.BitCount(), Scalar.BitCount()) + kCombWidth) / kCombWidth == kCombRows)
    return MulBaseComb(F, ACoef, P256Comb(F, ACoef, G), RegularDigits(Scalar, kCombRows, kCombWidth));
  if (Base.X.IsEqual(G.X) && Base.Y.IsEqual(G.Y)) {
    const int Rows = (N.BitCount() + 4) / 4;
    if (Count == Rows) {
      std::shared_ptr<const TMontBaseTable> Table;
      {
        std::lock_guard<std::mutex> Lock(BaseTableLock_);
        if (!BaseTable_) {
          BaseTable_ = SharedBaseTable(P, ACoef, G, Rows, [&] {
            return WithLimbCount(F.N, [&](auto L) { return BuildBaseTable<decltype(L)::value>(F, ACoef, G, Rows); });
          });
        }
        Table = BaseTable_;
      }
      return WithLimbCount(F.N, [&](auto L) { return MulBaseMont<decltype(L)::value>(F, ACoef, *Table, Digits); });
    }
  }
  // The limb count is a template argument so the inner loops unroll.
  return WithLimbCount(F.N, [&](auto L) { return MulPointMont<decltype(L)::value>(F, ACoef, Base, Digits); });
}

namespace {

// U1 * G + U2 * Q, both multipliers public: their width-5 forms walked
// together from the top, one doubling per digit position and an addition
// for each non-zero digit of either, from the odd multiples 1 .. 15 of the
// two points. The sum's x coordinate X / Z^2 is compared with R (and
// R + N, when that is still below P) without an inversion: R Z^2 = X.
template <int NL>
bool CombinationMatchesMont(const TMontField& F, const TBigInteger& ACoef, const TBigInteger& Order,
                            const TScECPointBI& G, const TBigInteger& U1, const TScECPointBI& Q,
                            const TBigInteger& U2, const TBigInteger& R) {
  u64 AMont[kMaxLimbs];
  MontACoef<NL>(F, ACoef, AMont);
  // P-256's G: the width-8 form over the affine multiples made once.
  const std::vector<TP256Affine>* Wide = nullptr;
  if constexpr (NL == 4) {
    if (IsP256Base(F, G)) Wide = &P256VerifyMultiples(F, ACoef, G);
  }
  TMontPoint TableG[8], TableQ[8];
  const std::vector<int8_t> D1 = TScECCryptographyBI::WNAF(U1, Wide ? kVerifyWidth : 5),
                            D2 = TScECCryptographyBI::WNAF(U2);
  if (!D1.empty() && !Wide) MontOddMultiples<NL>(F, AMont, G, TableG);
  if (!D2.empty()) MontOddMultiples<NL>(F, AMont, Q, TableQ);
  TMontPoint Sum, T, Term;
  const auto AddDigit = [&](const TMontPoint* Table, int Digit) {
    if (Digit == 0) return;
    const int Index = (Digit < 0 ? -Digit : Digit) / 2;
    if (Table == TableG && Wide) {
      F.template Copy<NL>(Term.X, (*Wide)[size_t(Index)].X);
      F.template Copy<NL>(Term.Y, (*Wide)[size_t(Index)].Y);
      F.template Copy<NL>(Term.Z, F.One);
      Term.Infinity = false;
    } else {
      MontCopy<NL>(Term, Table[Index]);
    }
    if (Digit < 0 && !Term.Infinity) F.template Sub<NL>(Term.Y, F.P, Term.Y);
    if (Table == TableG && Wide)
      MontAddAffine<NL>(F, AMont, Sum, Term, T);
    else
      MontAdd<NL>(F, AMont, Sum, Term, T);
    MontCopy<NL>(Sum, T);
  };
  for (size_t I = std::max(D1.size(), D2.size()); I-- > 0;) {
    if (!Sum.Infinity) {
      MontDouble<NL>(F, AMont, Sum, T);
      MontCopy<NL>(Sum, T);
    }
    AddDigit(TableG, I < D1.size() ? D1[I] : 0);
    AddDigit(TableQ, I < D2.size() ? D2[I] : 0);
  }
  if (Sum.Infinity || F.template IsZero<NL>(Sum.Z)) return false;
  u64 ZZ[kMaxLimbs], Candidate[kMaxLimbs], Plain[kMaxLimbs], Left[kMaxLimbs];
  F.template Sqr<NL>(ZZ, Sum.Z);
  const TBigInteger Prime = F.Store(F.P);
  // x = X / Z^2 taken modulo the order must be R. An order as wide as the
  // field leaves two candidates for x, R and R + N (2N is above P), each
  // tried as R Z^2 = X without an inversion; a narrower one (a cofactor)
  // leaves up to P / N: x itself is computed then.
  if (Order.BitCount() < Prime.BitCount()) {
    u64 Inverse[kMaxLimbs], One1[kMaxLimbs] = {1};
    F.template Invert<NL>(Inverse, ZZ);
    F.template Mul<NL>(Left, Sum.X, Inverse);
    F.template Mul<NL>(Plain, Left, One1);
    return F.Store(Plain).Modulo(Order).IsEqual(R);
  }
  for (TBigInteger X = R; X.LessThan(Prime); X = X.Add(Order)) {
    F.Load(Plain, X);
    F.template Mul<NL>(Candidate, Plain, F.R2);
    F.template Mul<NL>(Left, Candidate, ZZ);
    if (std::equal(Left, Left + NL, Sum.X)) return true;
  }
  return false;
}

}  // namespace

bool TScECCryptographyFp::CombinationMatches(const TBigInteger& U1, const TScECPointBI& Q,
                                             const TBigInteger& U2, const TBigInteger& R) {
  if (!Field_ || !Q.Z.IsEqual(One())) return TScECCryptographyBI::CombinationMatches(U1, Q, U2, R);
  const TMontField& F = *Field_;
  const TBigInteger ACoef = A.Modulo(P);
  return WithLimbCount(F.N, [&](auto L) {
    return CombinationMatchesMont<decltype(L)::value>(F, ACoef, N, G, U1, Q, U2, R);
  });
}

TBigInteger TMontField::InverseOf(const TBigInteger& V) const {
  return WithLimbCount(N, [&](auto L) { return InverseOfT<decltype(L)::value>(V); });
}

TBigInteger ModularQuotient(const TMontField& F, const TBigInteger& K, const TBigInteger& E, const TBigInteger& D,
                            const TBigInteger& R) {
  return WithLimbCount(F.N, [&](auto L) { return F.QuotientOfT<decltype(L)::value>(K, E, D, R); });
}

TBigInteger ModularProduct(const TMontField& F, const TBigInteger& A, const TBigInteger& B) {
  return WithLimbCount(F.N, [&](auto L) { return F.ProductOfT<decltype(L)::value>(A, B); });
}

bool TScECCryptographyFp::SignatureOf(const TBytes& K, const TBigInteger& E, const TBigInteger& D,
                                      TBigInteger& R, TBigInteger& S) {
  if (!Field_ || !OrderField_ || OrderField_->N != 4 || !IsP256Base(*Field_, G) || K.size() != 32 ||
      D.IsNegative() || !D.LessThan(N))
    return false;
  const TMontField &F = *Field_, &Order = *OrderField_;
  const TBigInteger ACoef = A.Modulo(P);
  const TMontPoint Sum =
      CombMultiple(F, ACoef, P256Comb(F, ACoef, G), RegularDigitsOfBytes(K.data(), 32, kCombRows, kCombWidth));
  // 1 / Z modulo P and 1 / K modulo N together.
  u64 Plain[kMaxLimbs], KMont[kMaxLimbs], KInv[kMaxLimbs], ZInv[kMaxLimbs], X[kMaxLimbs];
  Order.LoadBytes(Plain, K.data(), 32);
  Order.Mul<4>(KMont, Plain, Order.R2);
  InvertSideBySide(F, ZInv, Sum.Z, Order, KInv, KMont);
  // x = X / Z^2, out of Montgomery form.
  u64 One1[kMaxLimbs] = {1};
  F.Sqr<4>(ZInv, ZInv);
  F.Mul<4>(X, Sum.X, ZInv);
  F.Mul<4>(X, X, One1);
  R = F.Store(X).Modulo(N);
  S = Order.QuotientByT<4>(KInv, E, D, R);
  return true;
}

// ---------------------------------------------------------------------------
// Binary fields

void TScECCryptographyF2m::Prepare() {
  if (P.IsZero()) throw EScError(seECCryptographyNotInitialized);
  P.PreparePolyExponents();
  ABits_ = A.BitCount();
  PrepareOrder(TECFieldCode::General);
  // Only the curves of the table: the fixed-width inversion is a power,
  // which inverts only when the polynomial is irreducible, and explicit
  // parameters are not checked for that (the general inversion refuses
  // what it cannot invert).
  Field_.reset();
  if (Named) Field_ = TBinaryCurveField::Make(P, A, B);
}

TBigInteger TScECCryptographyF2m::FieldElements() const {
  return TBigInteger::CreateFromInt64(1).ShiftLeft(std::max(P.BitCount() - 1, 0));
}

void TScECCryptographyF2m::CheckField() const {
  // x^m plus two or four lower terms, the last x^0: the reductions here
  // take no other form.
  const int32_t M = P.BitCount() - 1;
  int32_t Terms = 0;
  for (int32_t I = 0; I <= M; ++I) Terms += P.TestBit(I) ? 1 : 0;
  if (P.IsNegative() || M < 2 || M > kMaxECFieldBits || !P.TestBit(0) || (Terms != 3 && Terms != 5))
    throw EScError(seWrongEllipticCurvesParameters);
  for (const TBigInteger* V : {&A, &B})
    if (V->IsNegative() || V->BitCount() > M) throw EScError(seWrongEllipticCurvesParameters);
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyF2m::MulPoint(const TScCustomECPoint* Point,
                                                                 const TBigInteger& Scalar) {
  const TScECPointBI& Base = PointOf(Point);
  // The ladder recovers y by dividing by x: the point (0, sqrt(b)) of order
  // two, and points off the curve, take the general code.
  const bool Clmul = PublicKeyFastPaths();
  if (!Field_ || !Base.Z.IsEqual(One()) || Scalar.IsNegative() || Base.X.IsZero() ||
      !Field_->Contains(Base.X, Base.Y, Clmul))
    return TScECCryptographyBI::MulPoint(Point, Scalar);
  // As many steps as the order has bits (the scalar's length shows only
  // when it is longer).
  auto R = std::make_unique<TScECPointBI>();
  Field_->MultiplyPoint(Base.X, Base.Y, Scalar, std::max(N.BitCount(), Scalar.BitCount()), Clmul, R->X, R->Y);
  R->Z = One();
  return R;
}

void TScECCryptographyF2m::DoublePoint(const TScECPointBI& P1, TScECPointBI& R) {
  if (!LopezDahab()) {
    AddPoints(P1, P1, R);
    return;
  }
  if (P1.Z.IsZero()) {
    SetInfinity(R);
    return;
  }
  const TBigInteger X2 = Sqr(P1.X), Z2 = Sqr(P1.Z);
  const TBigInteger Z3 = Mul(X2, Z2);
  const TBigInteger BZ4 = Mul(B, Sqr(Z2));
  const TBigInteger X3 = Sqr(X2).XorBits(BZ4);
  TBigInteger Inner = Sqr(P1.Y).XorBits(BZ4);
  if (!A.IsZero()) Inner = Inner.XorBits(Mul(A, Z3));
  const TBigInteger Y3 = Mul(BZ4, Z3).XorBits(Mul(X3, Inner));
  R.X = X3;
  R.Y = Y3;
  R.Z = Z3;
  if (R.Z.IsZero()) SetInfinity(R);
}

void TScECCryptographyF2m::AddPoints(const TScECPointBI& P1, const TScECPointBI& P2,
                                     TScECPointBI& R) {
  if (P1.Z.IsZero()) {
    R.Assign(&P2);
    return;
  }
  if (P2.Z.IsZero()) {
    R.Assign(&P1);
    return;
  }
  if (LopezDahab()) {
    if (!P2.Z.IsEqual(One())) throw EScError(seInvalidInputArgs);
    const TBigInteger Z1s = Sqr(P1.Z);
    const TBigInteger Ap = Mul(P2.Y, Z1s).XorBits(P1.Y);
    const TBigInteger Bp = Mul(P2.X, P1.Z).XorBits(P1.X);
    if (Bp.IsZero()) {
      if (!Ap.IsZero())
        SetInfinity(R);
      else
        DoublePoint(P2, R);
      return;
    }
    const TBigInteger C = Mul(P1.Z, Bp);
    const TBigInteger Z3 = Sqr(C);
    const TBigInteger E = Mul(Ap, C);
    TBigInteger CAZ = C;
    if (!A.IsZero()) CAZ = CAZ.XorBits(Mul(A, Z1s));
    const TBigInteger D = Mul(Sqr(Bp), CAZ);
    const TBigInteger X3 = Sqr(Ap).XorBits(D).XorBits(E);
    const TBigInteger F = X3.XorBits(Mul(P2.X, Z3));
    const TBigInteger G2 = Mul(P2.X.XorBits(P2.Y), Sqr(Z3));
    const TBigInteger Y3 = Mul(E.XorBits(Z3), F).XorBits(G2);
    R.X = X3;
    R.Y = Y3;
    R.Z = Z3;
    return;
  }
  // Affine formulas for curves whose A has more than one bit.
  TScECPointBI Q1, Q2;
  Q1.Assign(&P1);
  Q2.Assign(&P2);
  if (!Q1.Z.IsEqual(One())) NormalizePoint(Q1);
  if (!Q2.Z.IsEqual(One())) NormalizePoint(Q2);
  TBigInteger L, X3, Y3;
  if (Q1.X.IsEqual(Q2.X)) {
    if (!Q1.Y.IsEqual(Q2.Y) || Q2.X.IsZero()) {
      SetInfinity(R);
      return;
    }
    L = Q1.X.XorBits(Q1.Y.PolyDivMod(Q1.X, P));
    X3 = Sqr(L).XorBits(L).XorBits(A);
    Y3 = Sqr(Q1.X).XorBits(Mul(L.XorBits(One()), X3));
  } else {
    L = Q1.Y.XorBits(Q2.Y).PolyDivMod(Q1.X.XorBits(Q2.X), P);
    X3 = Sqr(L).XorBits(L).XorBits(Q1.X).XorBits(Q2.X).XorBits(A);
    Y3 = Mul(L, Q1.X.XorBits(X3)).XorBits(X3).XorBits(Q1.Y);
  }
  R.X = X3;
  R.Y = Y3;
  R.Z = One();
}

void TScECCryptographyF2m::NormalizePoint(TScECPointBI& Point) {
  if (Point.Z.IsZero()) throw EScError(sePointInfinitive);
  if (Point.Z.IsEqual(One())) return;
  const TBigInteger I = Point.Z.PolyInverseMod(P);
  Point.X = Mul(Point.X, I);
  Point.Y = Mul(Point.Y, Sqr(I));
  Point.Z = One();
}

void TScECCryptographyF2m::NegatePoint(TScECPointBI& Point) {
  if (Point.Z.IsZero()) return;
  if (!Point.Z.IsEqual(One())) NormalizePoint(Point);
  Point.Y = Point.Y.XorBits(Point.X);
}

bool TScECCryptographyF2m::IsOnCurve(const TScECPointBI& Point) {
  const int32_t Degree = P.BitCount() - 1;
  if (Point.X.IsNegative() || Point.Y.IsNegative() || Point.X.BitCount() > Degree ||
      Point.Y.BitCount() > Degree)
    return false;
  const TBigInteger V = Mul(Mul(Point.X.XorBits(A), Point.X).XorBits(Point.Y), Point.X)
                            .XorBits(B)
                            .XorBits(Sqr(Point.Y));
  return V.IsZero();
}

std::unique_ptr<TScECCryptographyBI> CreateECCryptography(TScECName Name) {
  const TScECParameters& Params = TCipherSuites::ECParameters(Name);
  std::unique_ptr<TScECCryptographyBI> C;
  if (Params.CryptographyClass == ecFp)
    C = std::make_unique<TScECCryptographyFp>(Params);
  else if (Params.CryptographyClass == ecF2m)
    C = std::make_unique<TScECCryptographyF2m>(Params);
  else
    throw EScError(seInvalidEllipticCurveName);
  C->Prepare();
  return C;
}

}  // namespace ax
