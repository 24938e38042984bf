#include "security/asn1/ScECCryptography.h"

#include <cstring>

#include "rtl/Exceptions.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScSSHData.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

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

std::vector<int8_t> TScECCryptographyBI::WNAF(const TBigInteger& K) {
  const int32_t Bits = K.BitCount();
  std::vector<int8_t> Digits(size_t(Bits) + 1);
  int32_t W = 0;
  for (int I = 0; I < 5; ++I)
    if (K.TestBit(I)) W |= 1 << I;
  int32_t I = 0;
  for (;;) {
    const bool More = I + 5 < Bits;
    if (W == 0 && !More) {
      Digits.resize(size_t(I));
      return Digits;
    }
    int32_t D = 0;
    if (W & 1) {
      if ((W & 16) && More)
        D = W - 32;
      else if (W & 16)
        D = W & 15;
      else
        D = W;
      const int32_t Rest = W - D;
      if (!(D & 1) || D < -15 || D > 15 || (Rest != 0 && Rest != 16 && Rest != 32))
        throw EScError(sewNAFError);
      W = Rest;
    }
    if (I >= int32_t(Digits.size())) throw EScError(sewNAFError);
    Digits[size_t(I)] = int8_t(D);
    W = W / 2 + (K.TestBit(I + 5) ? 16 : 0);
    ++I;
    if (W > 32) throw EScError(sewNAFError);
  }
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyBI::MulPoint(const TScCustomECPoint* Point,
                                                                const TBigInteger& Scalar) {
  const TScECPointBI& Base = PointOf(Point);
  if (!Base.Z.IsEqual(One()) || Scalar.IsNegative()) throw EScError(seInvalidInputArgs);
  const std::vector<int8_t> Digits = WNAF(Scalar);
  // The odd multiples 1, 3, ..., 15 of the point.
  TScECPointBI Table[8];
  Table[0].Assign(&Base);
  TScECPointBI Twice;
  DoublePoint(Base, Twice);
  for (int J = 1; J < 8; ++J) {
    AddPoints(Twice, Table[J - 1], Table[J]);
    if (NeedsNormalization() && !Table[J].IsInfinity()) NormalizePoint(Table[J]);
  }
  auto R = std::make_unique<TScECPointBI>();
  bool Empty = true;
  bool Negated = false;
  for (size_t I = Digits.size(); I-- > 0;) {
    if (!Empty) {
      TScECPointBI T;
      DoublePoint(*R, T);
      R->Assign(&T);
    }
    const int D = Digits[I];
    if (D != 0) {
      const bool Negative = D < 0;
      const int M = Negative ? -D : D;
      if (Negative != Negated) {
        if (!Empty) NegatePoint(*R);
        Negated = !Negated;
      }
      if (Empty) {
        R->Assign(&Table[M / 2]);
        Empty = false;
      } else {
        TScECPointBI T;
        AddPoints(*R, Table[M / 2], T);
        R->Assign(&T);
      }
    }
  }
  if (Empty)
    SetInfinity(*R);
  else if (Negated)
    NegatePoint(*R);
  NormalizePoint(*R);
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
  return R;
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

TBigInteger TScECCryptographyBI::RandomScalar(IScRandom* Random) const {
  const int32_t Bits = N.BitCount();
  if (Bits < 2) throw EScError(seECCryptographyNotInitialized);
  TBytes Buf(size_t((Bits + 7) / 8));
  // Uniform in 1 .. N - 1: draw exactly the bits of N and reject what is
  // out of range, so no value is favoured and no bit is forced.
  for (;;) {
    if (Random)
      Random->Random(Buf.data(), int32_t(Buf.size()));
    else
      SecureRandomBytes(Buf.data(), Buf.size());
    if (Bits % 8) Buf[0] &= uint8_t((1u << (Bits % 8)) - 1);
    TBigInteger D = TBigInteger::CreateFromBytes(Buf);
    if (!D.IsZero() && D.LessThan(N)) {
      std::memset(Buf.data(), 0, Buf.size());
      return D;
    }
  }
}

TBigInteger TScECCryptographyBI::HashToInteger(const TBytes& Hash) const {
  TBigInteger E = TBigInteger::CreateFromBytes(Hash);
  // The leftmost bits, as many as N has (not its byte size).
  const int64_t Excess = int64_t(Hash.size()) * 8 - N.BitCount();
  return Excess > 0 ? E.ShiftRight(int32_t(Excess)) : E;
}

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
    const TBigInteger K = RandomScalar(Random);
    auto Point = MulPoint(&G, K);
    R = static_cast<TScECPointBI&>(*Point).X.Modulo(N);
    if (R.IsZero()) continue;
    S = InverseModN(K).Multiply(E.Add(PrivateKey.Multiply(R))).Modulo(N);
    if (!S.IsZero()) break;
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
  const TBigInteger U1 = HashToInteger(Hash).Multiply(W).Modulo(N);
  const TBigInteger U2 = R.Multiply(W).Modulo(N);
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

void TScECCryptographyFp::Prepare() {
  if (P.IsZero()) throw EScError(seECCryptographyNotInitialized);
  P.PrepareBarrett();
  Field_ = std::make_shared<const TMontField>(P);
  if (N.BitCount() > 2) OrderField_ = std::make_shared<const TMontField>(N);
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

namespace {
using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr int kMaxLimbs = 9;
}  // namespace

struct TMontField {
  int N = 0;
  u64 P[kMaxLimbs] = {};
  u64 PInv = 0;  // -P^-1 mod 2^64
  u64 R2[kMaxLimbs] = {};
  u64 One[kMaxLimbs] = {};  // R mod P

  explicit TMontField(const TBigInteger& Prime) {
    N = (Prime.BitCount() + 63) / 64;
    Load(P, Prime);
    u64 Inv = 1;
    for (int I = 0; I < 7; ++I) Inv *= 2 - P[0] * Inv;
    PInv = 0 - Inv;
    TBigInteger R = TBigInteger::CreateFromInt64(1).ShiftLeft(64 * N);
    Load(One, R.Modulo(Prime));
    Load(R2, R.Multiply(R).Modulo(Prime));
  }

  void Load(u64* Out, const TBigInteger& V) const {
    const TBytes B = V.ToBytesLength(8 * N);
    for (int I = 0; I < N; ++I) {
      u64 W = 0;
      for (int J = 0; J < 8; ++J) W = W << 8 | B[size_t(8 * (N - 1 - I) + J)];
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
  void Reduce(u64* Out, const u64* In, u64 Top) const {
    u64 T[kMaxLimbs];
    u64 Borrow = 0;
    for (int I = 0; I < N; ++I) {
      const u128 D = u128(In[I]) - P[I] - Borrow;
      T[I] = u64(D);
      Borrow = u64(D >> 64) & 1;
    }
    // Keep In when it was below P (a borrow out of the top word).
    const u64 Keep = 0 - (Borrow & (Top ^ 1));
    for (int I = 0; I < N; ++I) Out[I] = (In[I] & Keep) | (T[I] & ~Keep);
  }

  void Mul(u64* Out, const u64* A, const u64* B) const {
    u64 T[kMaxLimbs + 2] = {};
    for (int I = 0; I < N; ++I) {
      u128 C = 0;
      for (int J = 0; J < N; ++J) {
        C += u128(A[J]) * B[I] + T[J];
        T[J] = u64(C);
        C >>= 64;
      }
      C += T[N];
      T[N] = u64(C);
      T[N + 1] = u64(C >> 64);
      const u64 M = T[0] * PInv;
      C = u128(M) * P[0] + T[0];
      C >>= 64;
      for (int J = 1; J < N; ++J) {
        C += u128(M) * P[J] + T[J];
        T[J - 1] = u64(C);
        C >>= 64;
      }
      C += T[N];
      T[N - 1] = u64(C);
      T[N] = T[N + 1] + u64(C >> 64);
    }
    Reduce(Out, T, T[N]);
  }

  void Add(u64* Out, const u64* A, const u64* B) const {
    u64 T[kMaxLimbs];
    u128 C = 0;
    for (int I = 0; I < N; ++I) {
      C += u128(A[I]) + B[I];
      T[I] = u64(C);
      C >>= 64;
    }
    Reduce(Out, T, u64(C));
  }

  void Sub(u64* Out, const u64* A, const u64* B) const {
    u64 T[kMaxLimbs];
    u64 Borrow = 0;
    for (int I = 0; I < N; ++I) {
      const u128 D = u128(A[I]) - B[I] - Borrow;
      T[I] = u64(D);
      Borrow = u64(D >> 64) & 1;
    }
    // Add P back when the difference went below zero.
    const u64 Mask = 0 - Borrow;
    u128 C = 0;
    for (int I = 0; I < N; ++I) {
      C += u128(T[I]) + (P[I] & Mask);
      Out[I] = u64(C);
      C >>= 64;
    }
  }

  bool IsZero(const u64* A) const {
    u64 Acc = 0;
    for (int I = 0; I < N; ++I) Acc |= A[I];
    return Acc == 0;
  }
  void Copy(u64* Out, const u64* A) const { std::memcpy(Out, A, sizeof(u64) * size_t(N)); }

  // A^(P-2) = A^-1 for a prime P (Fermat), in Montgomery form.
  void Invert(u64* Out, const u64* A) const {
    u64 E[kMaxLimbs];
    Copy(E, P);
    // E := P - 2, borrowing across limbs (P-224 ends in ...0001).
    u64 Borrow = 2;
    for (int I = 0; I < N && Borrow; ++I) {
      const u64 Old = E[I];
      E[I] -= Borrow;
      Borrow = Old < Borrow ? 1 : 0;
    }
    u64 R[kMaxLimbs];
    Copy(R, One);
    for (int Bit = 64 * N - 1; Bit >= 0; --Bit) {
      Mul(R, R, R);
      if ((E[Bit / 64] >> (Bit % 64)) & 1) Mul(R, R, A);
    }
    Copy(Out, R);
  }

  // V^-1 mod P for a prime P, from and to plain big integers.
  TBigInteger InverseOf(const TBigInteger& V) const {
    u64 Plain[kMaxLimbs], M[kMaxLimbs], I[kMaxLimbs];
    Load(Plain, V);
    Mul(M, Plain, R2);
    Invert(I, M);
    u64 One1[kMaxLimbs] = {1};
    Mul(Plain, I, One1);
    return Store(Plain);
  }
};

TBigInteger TScECCryptographyBI::InverseModN(const TBigInteger& V) const {
  // The order of a named curve is prime: Fermat inversion in fixed-width
  // arithmetic. Explicit parameters of unknown form take the general route.
  if (OrderField_ && N.IsOdd()) return OrderField_->InverseOf(V.Modulo(N));
  return V.ModInverse(N);
}

namespace {

struct TMontPoint {
  u64 X[kMaxLimbs] = {}, Y[kMaxLimbs] = {}, Z[kMaxLimbs] = {};
  bool Infinity = true;
};

void MontDouble(const TMontField& F, const u64* AMont, const TMontPoint& P1, TMontPoint& R) {
  if (P1.Infinity || F.IsZero(P1.Y)) {
    R.Infinity = true;
    return;
  }
  u64 XX[kMaxLimbs], YY[kMaxLimbs], YYYY[kMaxLimbs], ZZ[kMaxLimbs], M[kMaxLimbs], S[kMaxLimbs],
      T[kMaxLimbs], X3[kMaxLimbs], Y3[kMaxLimbs], Z3[kMaxLimbs];
  F.Mul(XX, P1.X, P1.X);
  F.Mul(YY, P1.Y, P1.Y);
  F.Mul(YYYY, YY, YY);
  F.Mul(ZZ, P1.Z, P1.Z);
  // M = 3 X^2 + A Z^4
  F.Add(M, XX, XX);
  F.Add(M, M, XX);
  F.Mul(T, ZZ, ZZ);
  F.Mul(T, T, AMont);
  F.Add(M, M, T);
  // S = 4 X Y^2
  F.Mul(S, P1.X, YY);
  F.Add(S, S, S);
  F.Add(S, S, S);
  // X3 = M^2 - 2S
  F.Mul(X3, M, M);
  F.Sub(X3, X3, S);
  F.Sub(X3, X3, S);
  // Y3 = M (S - X3) - 8 Y^4
  F.Sub(T, S, X3);
  F.Mul(Y3, M, T);
  F.Add(T, YYYY, YYYY);
  F.Add(T, T, T);
  F.Add(T, T, T);
  F.Sub(Y3, Y3, T);
  // Z3 = 2 Y Z
  F.Mul(Z3, P1.Y, P1.Z);
  F.Add(Z3, Z3, Z3);
  F.Copy(R.X, X3);
  F.Copy(R.Y, Y3);
  F.Copy(R.Z, Z3);
  R.Infinity = false;
}

void MontAdd(const TMontField& F, const u64* AMont, const TMontPoint& P1, const TMontPoint& P2,
             TMontPoint& R) {
  if (P1.Infinity) {
    R = P2;
    return;
  }
  if (P2.Infinity) {
    R = P1;
    return;
  }
  u64 Z1Z1[kMaxLimbs], Z2Z2[kMaxLimbs], U1[kMaxLimbs], U2[kMaxLimbs], S1[kMaxLimbs], S2[kMaxLimbs],
      H[kMaxLimbs], Rr[kMaxLimbs], HH[kMaxLimbs], HHH[kMaxLimbs], V[kMaxLimbs], T[kMaxLimbs],
      X3[kMaxLimbs], Y3[kMaxLimbs], Z3[kMaxLimbs];
  F.Mul(Z1Z1, P1.Z, P1.Z);
  F.Mul(Z2Z2, P2.Z, P2.Z);
  F.Mul(U1, P1.X, Z2Z2);
  F.Mul(U2, P2.X, Z1Z1);
  F.Mul(S1, P1.Y, P2.Z);
  F.Mul(S1, S1, Z2Z2);
  F.Mul(S2, P2.Y, P1.Z);
  F.Mul(S2, S2, Z1Z1);
  F.Sub(H, U2, U1);
  F.Sub(Rr, S2, S1);
  if (F.IsZero(H)) {
    if (F.IsZero(Rr))
      MontDouble(F, AMont, P1, R);
    else
      R.Infinity = true;
    return;
  }
  F.Mul(HH, H, H);
  F.Mul(HHH, HH, H);
  F.Mul(V, U1, HH);
  // X3 = r^2 - H^3 - 2 U1 H^2
  F.Mul(X3, Rr, Rr);
  F.Sub(X3, X3, HHH);
  F.Sub(X3, X3, V);
  F.Sub(X3, X3, V);
  // Y3 = r (U1 H^2 - X3) - S1 H^3
  F.Sub(T, V, X3);
  F.Mul(Y3, Rr, T);
  F.Mul(T, S1, HHH);
  F.Sub(Y3, Y3, T);
  // Z3 = Z1 Z2 H
  F.Mul(Z3, P1.Z, P2.Z);
  F.Mul(Z3, Z3, H);
  F.Copy(R.X, X3);
  F.Copy(R.Y, Y3);
  F.Copy(R.Z, Z3);
  R.Infinity = false;
}

}  // namespace

std::unique_ptr<TScCustomECPoint> TScECCryptographyFp::MulPoint(const TScCustomECPoint* Point,
                                                                const TBigInteger& Scalar) {
  const TScECPointBI& Base = PointOf(Point);
  if (!Base.Z.IsEqual(One()) || Scalar.IsNegative()) throw EScError(seInvalidInputArgs);
  if (!Field_) throw EScError(seECCryptographyNotInitialized);
  const TMontField& F = *Field_;
  const std::vector<int8_t> Digits = WNAF(Scalar);
  u64 AMont[kMaxLimbs];
  {
    u64 Plain[kMaxLimbs];
    F.Load(Plain, A.Modulo(P));
    F.Mul(AMont, Plain, F.R2);
  }
  // The odd multiples 1, 3, ..., 15 of the point, in Montgomery form.
  TMontPoint Table[8];
  {
    u64 Plain[kMaxLimbs];
    F.Load(Plain, Base.X);
    F.Mul(Table[0].X, Plain, F.R2);
    F.Load(Plain, Base.Y);
    F.Mul(Table[0].Y, Plain, F.R2);
    F.Copy(Table[0].Z, F.One);
    Table[0].Infinity = false;
  }
  TMontPoint Twice;
  MontDouble(F, AMont, Table[0], Twice);
  for (int J = 1; J < 8; ++J) MontAdd(F, AMont, Twice, Table[J - 1], Table[J]);
  TMontPoint R, T;
  bool Negated = false;
  for (size_t I = Digits.size(); I-- > 0;) {
    if (!R.Infinity) {
      MontDouble(F, AMont, R, T);
      R = T;
    }
    const int D = Digits[I];
    if (D == 0) continue;
    const bool Negative = D < 0;
    if (Negative != Negated) {
      if (!R.Infinity) F.Sub(R.Y, F.P, R.Y);  // -Y; P - Y stays below P for Y > 0
      Negated = !Negated;
    }
    MontAdd(F, AMont, R, Table[(Negative ? -D : D) / 2], T);
    R = T;
  }
  if (R.Infinity || F.IsZero(R.Z)) throw EScError(sePointInfinitive);
  if (Negated) F.Sub(R.Y, F.P, R.Y);
  // Affine: x = X / Z^2, y = Y / Z^3.
  u64 Zi[kMaxLimbs], Zi2[kMaxLimbs], Zi3[kMaxLimbs], X[kMaxLimbs], Y[kMaxLimbs];
  F.Invert(Zi, R.Z);
  F.Mul(Zi2, Zi, Zi);
  F.Mul(Zi3, Zi2, Zi);
  F.Mul(X, R.X, Zi2);
  F.Mul(Y, R.Y, Zi3);
  u64 One1[kMaxLimbs] = {1};
  u64 Plain[kMaxLimbs];
  auto Result = std::make_unique<TScECPointBI>();
  F.Mul(Plain, X, One1);
  Result->X = F.Store(Plain);
  F.Mul(Plain, Y, One1);
  Result->Y = F.Store(Plain);
  Result->Z = One();
  return Result;
}

// ---------------------------------------------------------------------------
// Binary fields

void TScECCryptographyF2m::Prepare() {
  if (P.IsZero()) throw EScError(seECCryptographyNotInitialized);
  P.PreparePolyExponents();
  ABits_ = A.BitCount();
  if (N.BitCount() > 2) OrderField_ = std::make_shared<const TMontField>(N);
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
