// TBigInteger: Barrett reduction, modular power and inverse, random values and
// probable primes.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "crypto/CRBigInteger.h"
#include "crypto/CRMontgomery.h"
#include "rtl/Exceptions.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

[[noreturn]] void RaiseScError(TScErrorCode Code) { throw EScError(Code); }
[[noreturn]] void RaiseInternalError() { throw Exception("Internal Error"); }

// The 303 primes below 2000, in increasing order.
constexpr std::array<int32_t, 303> MakeSmallPrimes() {
  std::array<int32_t, 303> P{};
  size_t N = 0;
  for (int32_t C = 2; C < 2000 && N < P.size(); ++C) {
    bool Prime = true;
    for (int32_t D = 2; D * D <= C; ++D)
      if (C % D == 0) {
        Prime = false;
        break;
      }
    if (Prime) P[N++] = C;
  }
  return P;
}
constexpr std::array<int32_t, 303> kSmallPrimes = MakeSmallPrimes();
static_assert(kSmallPrimes[302] == 1999 && kSmallPrimes[0] == 2);

struct TUnitRandom {
  std::mutex Lock;
  TBigIntegerRandomFunc Fn;
};

TUnitRandom& UnitRandom() {
  static TUnitRandom R;
  return R;
}

bool IsOne(const TBigInteger& V) { return V.GetUsedLength() == 1 && V.GetWord(0) == 1 && !V.IsNegative(); }

}  // namespace

void BigIntegerSystemRandom(uint8_t* Buffer, size_t Count) {
  while (Count > 0) {
    ssize_t R = getrandom(Buffer, Count, 0);
    if (R < 0) {
      if (errno == EINTR) continue;
      RaiseInternalError();
    }
    Buffer += R;
    Count -= size_t(R);
  }
}

void SetBigIntegerRandom(TBigIntegerRandomFunc Random) {
  TUnitRandom& U = UnitRandom();
  std::lock_guard<std::mutex> G(U.Lock);
  U.Fn = std::move(Random);
}

TBigIntegerRandomFunc GetBigIntegerRandom() {
  TUnitRandom& U = UnitRandom();
  std::lock_guard<std::mutex> G(U.Lock);
  return U.Fn;
}

void InitBigInteger() { SetBigIntegerRandom(BigIntegerSystemRandom); }
void DoneBigInteger() { SetBigIntegerRandom(nullptr); }

// ---------------------------------------------------------------------------
// Barrett reduction

void TBigInteger::PrepareBarrett() const {
  if (FPrepared.load()) return;
  std::lock_guard<TCriticalSection> G(FLock);
  if (FPrepared.load()) return;
  Mag M;
  bool Neg;
  GetMagnitude(M, Neg);
  if (Neg || M.empty()) RaiseScError(seInvalidInputArgs);
  // mu = floor(b^(2k) / m)
  Mag B2k(2 * M.size() + 1, 0);
  B2k.back() = 1;
  Mag Q, R;
  MagDivMod(B2k, M, Q, R);
  FBarrettMu = std::make_unique<TBigInteger>(FromMagnitude(std::move(Q), false));
  FPrepared = true;
}

void TBigInteger::ReleaseBarrett() const {
  std::lock_guard<TCriticalSection> G(FLock);
  if (!FPrepared.load()) return;
  FPrepared = false;
  FBarrettMu.reset();
}

TBigInteger TBigInteger::BarrettReduce(const TBigInteger& Modulus) const {
  if (!Modulus.FPrepared.load() || !Modulus.FBarrettMu) RaiseScError(seInvalidInputArgs);
  Mag X, M, Mu;
  bool Xn, Mn, Un;
  GetMagnitude(X, Xn);
  Modulus.GetMagnitude(M, Mn);
  {
    std::lock_guard<TCriticalSection> G(Modulus.FLock);
    if (!Modulus.FBarrettMu) RaiseScError(seInvalidInputArgs);
    Modulus.FBarrettMu->GetMagnitude(Mu, Un);
  }
  const size_t K = M.size();
  if (Xn || X.size() > 2 * K) {
    // Outside Barrett's range: plain division gives the same residue.
    return Modulo(Modulus);
  }
  // q3 = floor(floor(X / b^(k-1)) * mu / b^(k+1))
  Mag Q1 = MagShiftRight(X, uint64_t(K - 1) * 32);
  Mag Q3 = MagShiftRight(MagMul(Q1, Mu), uint64_t(K + 1) * 32);
  // r = (X mod b^(k+1)) - (q3 * m mod b^(k+1)), plus b^(k+1) when negative
  auto LowWords = [K](Mag V) {
    if (V.size() > K + 1) V.resize(K + 1);
    MagTrim(V);
    return V;
  };
  Mag R1 = LowWords(X), R2 = LowWords(MagMul(Q3, M));
  Mag R;
  if (MagCompare(R1, R2) >= 0) {
    R = MagSub(R1, R2);
  } else {
    Mag Bk1(K + 2, 0);
    Bk1.back() = 1;
    R = MagSub(MagAdd(R1, Bk1), R2);
  }
  while (MagCompare(R, M) >= 0) R = MagSub(R, M);
  return FromMagnitude(std::move(R), false);
}

TBigInteger TBigInteger::ModMul(const TBigInteger& Other, const TBigInteger& Modulus) const {
  if (!Modulus.FPrepared.load()) RaiseScError(seInvalidInputArgs);
  return Multiply(Other).BarrettReduce(Modulus);
}

TBigInteger TBigInteger::ModPow(const TBigInteger& Exponent, const TBigInteger& Modulus) const {
  if (Exponent.IsNegative() || IsNegative()) RaiseScError(seNotPositiveExponents);
  TBigInteger Local;
  const TBigInteger* M = &Modulus;
  if (Modulus.IsNegative()) {
    Local = Modulus.Negate();
    M = &Local;
  }
  if (M->IsZero()) throw EDivByZero("Division by zero");
  if (IsOne(*M)) return FromMagnitude({}, false);  // everything is 0 modulo 1
  // Callers count on a modulus that went through ModPow being ready for
  // ModMul, whichever way the power is computed.
  M->PrepareBarrett();
  if (M->IsOdd()) {
    // Montgomery arithmetic. Exponents of more than 64 bits but no longer
    // than the modulus (private values of Diffie-Hellman, say) take fixed
    // windows that do not follow their bits, over their own length; short
    // ones (public exponents) and longer ones square and multiply.
    const TMontgomeryModulus Mont(*M);
    const int32_t Bits = Exponent.BitCount();
    return Bits > 64 && Bits <= M->BitCount() ? Mont.ModPow(*this, Exponent, Bits)
                                              : Mont.PublicModPow(*this, Exponent);
  }
  const int32_t K = M->GetUsedLength();
  auto Reduce = [&](TBigInteger T) {
    return T.GetUsedLength() < K ? T : T.BarrettReduce(*M);
  };
  TBigInteger Base = Modulo(*M);
  TBigInteger Result = CreateFromInt64(1);
  const int32_t NBits = Exponent.BitCount();
  for (int32_t I = 0; I < NBits; ++I) {
    if (Exponent.TestBit(I)) Result = Reduce(Result.Multiply(Base));
    if (I + 1 == NBits) break;
    Base = Reduce(Base.Multiply(Base));
    if (IsOne(Base)) break;
  }
  return Result;
}

TBigInteger TBigInteger::ModInverse(const TBigInteger& Modulus) const {
  Mag M, A;
  bool Mn, An;
  Modulus.GetMagnitude(M, Mn);
  if (M.empty()) RaiseScError(seValueHasNoInverse);
  if (M.size() == 1 && M[0] == 1) return FromMagnitude({}, false);
  // a reduced into [0, m); the extended Euclidean algorithm on (m, a) keeps
  // the coefficients of a as (magnitude, sign) pairs.
  {
    TBigInteger R = Modulo(Modulus);
    R.GetMagnitude(A, An);
  }
  if (A.empty()) RaiseScError(seValueHasNoInverse);
  Mag R0 = M, R1 = A;
  Mag T0, T1{1};
  bool T0n = false, T1n = false;
  Mag Q, R;
  while (!R1.empty()) {
    MagDivMod(R0, R1, Q, R);
    // T2 = T0 - Q * T1
    Mag QT = MagMul(Q, T1);
    bool QTn = T1n && !QT.empty();
    Mag T2;
    bool T2n;
    if (T0n != QTn) {  // T0 - QT with opposite signs: magnitudes add
      T2 = MagAdd(T0, QT);
      T2n = T0n;
    } else if (MagCompare(T0, QT) >= 0) {
      T2 = MagSub(T0, QT);
      T2n = T0n;
    } else {
      T2 = MagSub(QT, T0);
      T2n = !T0n;
    }
    if (T2.empty()) T2n = false;
    R0.swap(R1);
    R1.swap(R);
    T0.swap(T1);
    T0n = T1n;
    T1 = std::move(T2);
    T1n = T2n;
  }
  if (!(R0.size() == 1 && R0[0] == 1)) RaiseScError(seValueHasNoInverse);
  // x = T0 mod m
  if (T0n && !T0.empty()) T0 = MagSub(M, T0);
  return FromMagnitude(std::move(T0), false);
}

// ---------------------------------------------------------------------------
// Random values and primes

void TBigInteger::GenerateRandomBits(int32_t BitCount, const TBigIntegerRandomFunc& Random) {
  if (!Random) RaiseInternalError();
  if (BitCount < 1) RaiseScError(seInvalidInputArgs);
  const size_t N = size_t(BitCount) / 32 + (BitCount % 32 ? 1 : 0);
  TLongWordArr W(N + 1, 0);
  Random(reinterpret_cast<uint8_t*>(W.data()), N * 4);
  W[N] = 0;
  if (BitCount % 32 == 0) {
    W[N - 1] |= 0xC0000000u;
  } else {
    const uint32_t Top = uint32_t(1) << (BitCount % 32 - 1);
    W[N - 1] = (W[N - 1] & (Top - 1)) | Top;
  }
  TBigInteger R;
  R.FWords = std::move(W);
  R.FUsedLength = int32_t(N);
  *this = std::move(R);  // drops a Barrett context built for the old value
}

bool TBigInteger::IsProbablePrime(int32_t Confidence) const {
  const TBigInteger N = Abs();
  if (N.GetUsedLength() == 1 && N.GetWord(0) < 2) return false;
  for (int32_t P : kSmallPrimes) {
    if (N.GetUsedLength() == 1 && uint32_t(P) >= N.GetWord(0)) {
      // N has no prime factor below itself: N is prime.
      return true;
    }
    Mag M;
    bool Neg;
    N.GetMagnitude(M, Neg);
    if (MagDivModWordInPlace(M, uint32_t(P)) == 0) return false;
  }
  return N.MillerRabinTest(Confidence);
}

bool TBigInteger::MillerRabinTest(int32_t Confidence) const {
  TBigIntegerRandomFunc Random = GetBigIntegerRandom();
  if (!Random) RaiseInternalError();
  const TBigInteger N = Abs();
  if (N.GetUsedLength() == 1 && N.GetWord(0) <= 3) return N.GetWord(0) >= 2;
  if (!N.IsOdd()) return false;
  const TBigInteger NMinus1 = N.SubtractInt(1);
  int32_t S = 0;
  while (!NMinus1.TestBit(S)) ++S;
  const TBigInteger T = NMinus1.ShiftRight(S);
  const TBigInteger NMinus3 = N.SubtractInt(3);
  const int32_t NBits = N.BitCount();
  N.PrepareBarrett();
  for (int32_t Round = 0; Round < Confidence; ++Round) {
    // A witness uniform in [2, n - 2]: 64 random bits more than n has, reduced.
    TBigInteger R;
    R.GenerateRandomBits(NBits + 64, Random);
    const TBigInteger W = R.Modulo(NMinus3).AddInt(2);
    const TBigInteger G = W.Gcd(N);
    if (!IsOne(G)) return false;
    TBigInteger X = W.ModPow(T, N);
    if (IsOne(X) || X.IsEqual(NMinus1)) continue;
    bool Passed = false;
    for (int32_t J = 1; J < S && !Passed; ++J) {
      X = X.ModMul(X, N);
      if (X.IsEqual(NMinus1)) Passed = true;
      else if (IsOne(X)) break;
    }
    if (!Passed) return false;
  }
  return true;
}

TBigInteger TBigInteger::GenerateProbablePrime(int32_t BitCount, int32_t Confidence,
                                               const TBigIntegerRandomFunc& Random) {
  if (!Random) RaiseInternalError();
  if (!GetBigIntegerRandom()) RaiseInternalError();
  // There is no prime of fewer than 2 bits.
  if (BitCount < 2) RaiseScError(seInvalidInputArgs);
  // A working source finds a prime within a few times ln(2^BitCount) tries;
  // a broken one (say, constant bytes) must not hang the caller.
  const int64_t MaxTries = int64_t(BitCount) * 64 + 10000;
  TBigInteger C;
  for (int64_t Try = 0; Try < MaxTries; ++Try) {
    C.GenerateRandomBits(BitCount, Random);
    C.FWords[0] |= 1;
    if (C.IsProbablePrime(Confidence)) return C;
  }
  RaiseInternalError();
}

}  // namespace ax
