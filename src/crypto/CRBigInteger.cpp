// TBigInteger: representation, construction and integer arithmetic.
//
// The arithmetic works on magnitudes (vectors of 32-bit words without zero top
// words) and converts back to the two's-complement normal form of the header.
#include "crypto/CRBigInteger.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <utility>

#include "rtl/Exceptions.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// The all-ones word that fills every position of a negative value from its used length to the end
// of the array.
constexpr uint32_t kOnes = 0xFFFFFFFFu;

[[noreturn]] void RaiseScError(TScErrorCode Code) { throw EScError(Code); }

[[noreturn]] void RaiseDivByZero() { throw EDivByZero("Division by zero"); }

// __builtin_clz is undefined for zero, so zero maps to 32 here; for example, Clz32(0x10) is 27.
inline int Clz32(uint32_t X) { return X ? __builtin_clz(X) : 32; }

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

TBigInteger::TBigInteger(const TBigInteger& Source)
    : TPersistent(), FWords(Source.FWords), FUsedLength(Source.FUsedLength) {}

// The source is left as the empty value: no words, used length 0 and no cached context.
TBigInteger::TBigInteger(TBigInteger&& Source) noexcept
    : TPersistent(),
      FWords(std::move(Source.FWords)),
      FUsedLength(std::exchange(Source.FUsedLength, 0)),
      FPrepared(Source.FPrepared.exchange(false)),
      FBarrettMu(std::move(Source.FBarrettMu)),
      FExponents(std::move(Source.FExponents)) {
  // A moved-from vector is valid but not guaranteed to be empty; clearing it turns Source into the
  // empty value.
  Source.FWords.clear();
}

TBigInteger& TBigInteger::operator=(const TBigInteger& Source) {
  if (this != &Source) {
    // The cached Barrett constant or exponent list was derived from the old value, so it is
    // dropped before the words change.
    ReleaseContext();
    // Resize wipes whatever words it releases, so the old contents are zeroed rather than left in
    // freed memory.
    Resize(Source.FWords.size());
    std::copy(Source.FWords.begin(), Source.FWords.end(), FWords.begin());
    FUsedLength = Source.FUsedLength;
  }
  return *this;
}

TBigInteger& TBigInteger::operator=(TBigInteger&& Source) noexcept {
  if (this != &Source) {
    // The old words are zeroed before the move assignment releases their buffer.
    Wipe();
    FWords = std::move(Source.FWords);
    Source.FWords.clear();
    FUsedLength = std::exchange(Source.FUsedLength, 0);
    // This is the same lock ReleaseContext takes; it is held while the cached context fields are
    // replaced.
    std::lock_guard<TCriticalSection> G(FLock);
    FPrepared = Source.FPrepared.exchange(false);
    FBarrettMu = std::move(Source.FBarrettMu);
    FExponents = std::move(Source.FExponents);
  }
  return *this;
}

TBigInteger::~TBigInteger() { Wipe(); }

// explicit_bzero is used because a plain fill of a buffer that is about to be freed may be removed
// by the compiler as a dead store.
void TBigInteger::Wipe() noexcept {
  if (!FWords.empty()) explicit_bzero(FWords.data(), FWords.size() * sizeof(uint32_t));
}

// To grow past the capacity, the words are copied into a new buffer and the old buffer is wiped
// before the swap, so the buffer N frees is already zero. To shrink, the tail is wiped before
// resize drops it.
void TBigInteger::Resize(size_t Count, uint32_t Fill) {
  if (Count > FWords.capacity()) {
    TLongWordArr N;
    N.reserve(Count);
    N.assign(FWords.begin(), FWords.end());
    N.resize(Count, Fill);
    Wipe();
    FWords.swap(N);
    return;
  }
  if (Count < FWords.size())
    explicit_bzero(FWords.data() + Count, (FWords.size() - Count) * sizeof(uint32_t));
  FWords.resize(Count, Fill);  // within the capacity: no reallocation
}

// Returns without taking the lock when nothing is cached. Otherwise it clears the flag, the
// constant and the exponent list under FLock.
void TBigInteger::ReleaseContext() {
  if (!FPrepared.load() && FExponents.empty()) return;
  std::lock_guard<TCriticalSection> G(FLock);
  FPrepared = false;
  FBarrettMu.reset();
  FExponents.clear();
}

// ---------------------------------------------------------------------------
// Magnitudes

void TBigInteger::MagTrim(Mag& A) noexcept {
  while (!A.empty() && A.back() == 0) A.pop_back();
}

// This relies on trimmed inputs: a longer magnitude is larger only because neither has zero top
// words. Equal lengths are compared word by word from the top.
int TBigInteger::MagCompare(const Mag& A, const Mag& B) noexcept {
  if (A.size() != B.size()) return A.size() < B.size() ? -1 : 1;
  for (size_t I = A.size(); I-- > 0;)
    if (A[I] != B[I]) return A[I] < B[I] ? -1 : 1;
  return 0;
}

// Adds word by word with a 64-bit carry. R has one extra word for the final carry, which is
// trimmed when it is zero; for example, [FFFFFFFF] + [1] gives [0, 1].
TBigInteger::Mag TBigInteger::MagAdd(const Mag& A, const Mag& B) {
  const Mag& Big = A.size() >= B.size() ? A : B;
  const Mag& Small = A.size() >= B.size() ? B : A;
  Mag R(Big.size() + 1, 0);
  uint64_t Carry = 0;
  for (size_t I = 0; I < Big.size(); ++I) {
    uint64_t T = uint64_t(Big[I]) + (I < Small.size() ? Small[I] : 0) + Carry;
    R[I] = uint32_t(T);
    Carry = T >> 32;
  }
  R[Big.size()] = uint32_t(Carry);
  MagTrim(R);
  return R;
}

// A must be at least B. When a word underflows, T wraps around and its high half becomes non-zero;
// for example, 0 - 1 gives the word FFFFFFFF and a borrow of 1.
TBigInteger::Mag TBigInteger::MagSub(const Mag& A, const Mag& B) {
  Mag R(A.size(), 0);
  uint64_t Borrow = 0;
  for (size_t I = 0; I < A.size(); ++I) {
    uint64_t T = uint64_t(A[I]) - (I < B.size() ? B[I] : 0) - Borrow;
    R[I] = uint32_t(T);
    Borrow = (T >> 32) ? 1 : 0;
  }
  MagTrim(R);
  return R;
}

// Schoolbook product. Each step fits in 64 bits, since (2^32-1)^2 + 2(2^32-1) = 2^64-1. A zero
// operand gives the empty magnitude.
TBigInteger::Mag TBigInteger::MagMul(const Mag& A, const Mag& B) {
  if (A.empty() || B.empty()) return {};
  Mag R(A.size() + B.size(), 0);
  for (size_t I = 0; I < A.size(); ++I) {
    if (A[I] == 0) continue;
    uint64_t Carry = 0;
    const uint64_t Ai = A[I];
    for (size_t J = 0; J < B.size(); ++J) {
      uint64_t T = uint64_t(R[I + J]) + Ai * B[J] + Carry;
      R[I + J] = uint32_t(T);
      Carry = T >> 32;
    }
    // Row I-1 reached only index I-1+B.size(), so this word is still zero and plain assignment is
    // enough.
    R[I + B.size()] = uint32_t(Carry);
  }
  MagTrim(R);
  return R;
}

// Carry starts at Add, so the addition happens during the multiplication pass. A final carry
// becomes a new top word.
void TBigInteger::MagMulAddWord(Mag& A, uint32_t Mul, uint32_t Add) {
  uint64_t Carry = Add;
  for (uint32_t& W : A) {
    uint64_t T = uint64_t(W) * Mul + Carry;
    W = uint32_t(T);
    Carry = T >> 32;
  }
  if (Carry) A.push_back(uint32_t(Carry));
  MagTrim(A);
}

// Works from the top down. Because R < D, N / D stays below 2^32. Example: A = [0, 1] (2^32) and D
// = 3 give quotient 0x55555555 and remainder 1.
uint32_t TBigInteger::MagDivModWordInPlace(Mag& A, uint32_t D) noexcept {
  uint64_t R = 0;
  for (size_t I = A.size(); I-- > 0;) {
    uint64_t N = (R << 32) | A[I];
    A[I] = uint32_t(N / D);
    R = N % D;
  }
  MagTrim(A);
  return uint32_t(R);
}

// Bits splits into whole words and a bit offset; 40 bits is one word plus 8 bits. The extra top
// word receives the bits pushed out of the highest source word.
TBigInteger::Mag TBigInteger::MagShiftLeft(const Mag& A, uint64_t Bits) {
  if (A.empty()) return {};
  const size_t WordShift = size_t(Bits / 32);
  const unsigned BitShift = unsigned(Bits % 32);
  Mag R(A.size() + WordShift + 1, 0);
  for (size_t I = 0; I < A.size(); ++I) {
    uint64_t T = uint64_t(A[I]) << BitShift;
    R[I + WordShift] |= uint32_t(T);
    R[I + WordShift + 1] |= uint32_t(T >> 32);
  }
  MagTrim(R);
  return R;
}

// Each result word is the 64-bit pair (next higher word, this word) shifted right, so bits from
// above fill its top. Shifting by the whole length or more gives zero.
TBigInteger::Mag TBigInteger::MagShiftRight(const Mag& A, uint64_t Bits) {
  const uint64_t WordShift = Bits / 32;
  const unsigned BitShift = unsigned(Bits % 32);
  if (WordShift >= A.size()) return {};
  Mag R(A.size() - size_t(WordShift), 0);
  for (size_t I = 0; I < R.size(); ++I) {
    uint64_t Lo = A[I + WordShift];
    uint64_t Hi = (I + WordShift + 1 < A.size()) ? A[I + WordShift + 1] : 0;
    R[I] = uint32_t(((Hi << 32) | Lo) >> BitShift);
  }
  MagTrim(R);
  return R;
}

// Knuth's Algorithm D on 32-bit digits.
void TBigInteger::MagDivMod(const Mag& A, const Mag& B, Mag& Q, Mag& R) {
  // An empty magnitude is zero.
  if (B.empty()) RaiseDivByZero();
  if (MagCompare(A, B) < 0) {
    Q.clear();
    R = A;
    return;
  }
  // A one-word divisor uses short division, because Algorithm D below reads a second divisor word
  // (VNext).
  if (B.size() == 1) {
    Q = A;
    uint32_t Rem = MagDivModWordInPlace(Q, B[0]);
    R.clear();
    if (Rem) R.push_back(Rem);
    return;
  }
  const size_t N = B.size();
  const size_t M = A.size() - N;
  // S shifts B until its top bit is set, which keeps the trial quotient close to the true digit.
  // For example, B.back() = 1 gives S = 31.
  const int S = Clz32(B.back());
  Mag V(N, 0), U(A.size() + 1, 0);
  for (size_t I = 0; I < N; ++I)
    V[I] = (B[I] << S) | (S && I > 0 ? uint32_t(B[I - 1] >> (32 - S)) : 0);
  for (size_t I = 0; I < A.size(); ++I)
    U[I] = (A[I] << S) | (S && I > 0 ? uint32_t(A[I - 1] >> (32 - S)) : 0);
  // U has one more word than A to hold the bits shifted out of A's top word.
  U[A.size()] = S ? uint32_t(A.back() >> (32 - S)) : 0;

  const uint64_t Base = uint64_t(1) << 32;
  const uint64_t VTop = V[N - 1], VNext = V[N - 2];
  Q.assign(M + 1, 0);
  // J runs from M down to 0. Each step finds the quotient digit Q[J] of the window U[J .. J+N]
  // divided by V.
  for (size_t J = M + 1; J-- > 0;) {
    const uint64_t Num = (uint64_t(U[J + N]) << 32) | U[J + N - 1];
    uint64_t QHat = Num / VTop;
    uint64_t RHat = Num % VTop;
    // Lowers the estimate while it reaches the base or the test on the two top divisor words shows
    // it is too large. Once RHat reaches the base, that test can no longer hold, so the loop
    // stops.
    while (QHat >= Base || QHat * VNext > ((RHat << 32) | U[J + N - 2])) {
      --QHat;
      RHat += VTop;
      if (RHat >= Base) break;
    }
    // U[J .. J+N] -= QHat * V
    int64_t Borrow = 0;
    uint64_t Carry = 0;
    for (size_t I = 0; I < N; ++I) {
      uint64_t P = QHat * V[I] + Carry;
      Carry = P >> 32;
      // T can drop to about -2^32. The cast to uint32_t keeps the correct low digit, and the
      // borrow carries into the next word.
      int64_t T = int64_t(U[I + J]) - Borrow - int64_t(P & 0xFFFFFFFFu);
      U[I + J] = uint32_t(T);
      Borrow = T < 0 ? 1 : 0;
    }
    int64_t T = int64_t(U[J + N]) - Borrow - int64_t(Carry);
    U[J + N] = uint32_t(T);
    // On the add-back, the earlier wrap of U[J+N] and the carry C cancel when the sum is cut to 32
    // bits.
    if (T < 0) {  // QHat was one too large: add V back
      --QHat;
      uint64_t C = 0;
      for (size_t I = 0; I < N; ++I) {
        uint64_t Sum = uint64_t(U[I + J]) + V[I] + C;
        U[I + J] = uint32_t(Sum);
        C = Sum >> 32;
      }
      U[J + N] = uint32_t(uint64_t(U[J + N]) + C);
    }
    Q[J] = uint32_t(QHat);
  }
  MagTrim(Q);
  // The remainder is the low N words of U, shifted right by S to undo the normalisation.
  R.assign(N, 0);
  for (size_t I = 0; I < N; ++I)
    R[I] = (U[I] >> S) | (S ? uint32_t(uint64_t(U[I + 1]) << (32 - S)) : 0);
  MagTrim(R);
  // U holds a shifted copy of the dividend and is cleared before it is freed.
  std::fill(U.begin(), U.end(), 0u);
}

// ---------------------------------------------------------------------------
// Conversion between the representation and magnitudes

void TBigInteger::GetMagnitude(Mag& M, bool& Negative) const {
  // The used length is clamped to [0, array size], so the empty value gives an empty magnitude.
  const size_t L = std::min(size_t(std::max(FUsedLength, 0)), FWords.size());
  Negative = IsNegative();
  M.assign(FWords.begin(), FWords.begin() + std::ptrdiff_t(L));
  // Negation is complement plus one over the L used words, without the sign word; -1 = [FFFFFFFF]
  // gives [1].
  if (Negative) {
    uint64_t Carry = 1;
    for (uint32_t& W : M) {
      uint64_t T = uint64_t(uint32_t(~W)) + Carry;
      W = uint32_t(T);
      Carry = T >> 32;
    }
    if (Carry) M.push_back(1);  // the words were all zero: -2^(32L)
  }
  MagTrim(M);
}

// An empty magnitude gives one zero word plus a zero sign word whatever Negative says, so no
// negative zero can arise. A positive magnitude gets a zero sign word appended.
TBigInteger TBigInteger::FromMagnitude(Mag M, bool Negative) {
  MagTrim(M);
  TBigInteger R;
  const size_t N = M.size();
  if (N == 0) {
    R.FWords.assign(2, 0);
    R.FUsedLength = 1;
    return R;
  }
  if (!Negative) {
    M.push_back(0);
    R.FWords = std::move(M);
    R.FUsedLength = int32_t(N);
    return R;
  }
  // Two's complement of M over N words; M > 0, so no carry leaves the top.
  uint64_t Carry = 1;
  for (uint32_t& W : M) {
    uint64_t T = uint64_t(uint32_t(~W)) + Carry;
    W = uint32_t(T);
    Carry = T >> 32;
  }
  // A non-zero complemented top word stays on top and is followed by one sign word; magnitude 1
  // gives [FFFFFFFF]. A zero top word is not allowed in the normal form, so one all-ones word
  // joins the used words: [1, FFFFFFFF] becomes [FFFFFFFF, 0, FFFFFFFF].
  if (M[N - 1] != 0) {
    M.push_back(kOnes);
    R.FUsedLength = int32_t(N);
  } else {
    M.push_back(kOnes);
    M.push_back(kOnes);
    R.FUsedLength = int32_t(N + 1);
  }
  R.FWords = std::move(M);
  return R;
}

// There is always at least one word above the used words, so W's top word is a sign fill word that
// FromTwosComplement can read.
void TBigInteger::GetExtended(TLongWordArr& W, size_t Count) const {
  const size_t L = std::min(size_t(std::max(FUsedLength, 0)), FWords.size());
  W.assign(std::max(Count, L + 1), IsNegative() ? kOnes : 0u);
  std::copy(FWords.begin(), FWords.begin() + std::ptrdiff_t(L), W.begin());
}

// The sign comes from the top bit of the last word. A negative array is negated in place to give
// its magnitude, and an empty array gives zero.
TBigInteger TBigInteger::FromTwosComplement(TLongWordArr W) {
  if (W.empty()) return FromMagnitude({}, false);
  if (!(W.back() & 0x80000000u)) return FromMagnitude(std::move(W), false);
  uint64_t Carry = 1;
  for (uint32_t& X : W) {
    uint64_t T = uint64_t(uint32_t(~X)) + Carry;
    X = uint32_t(T);
    Carry = T >> 32;
  }
  return FromMagnitude(std::move(W), true);
}

// ---------------------------------------------------------------------------
// Construction

TBigInteger TBigInteger::CreateFromInt64(int64_t Value) { return CreateFromValue(Value, false); }

// 0 - uint64_t(Value) is well defined even for the most negative int64, where it yields 2^63. The
// padding uses the sign's fill word, so the invariant holds.
TBigInteger TBigInteger::CreateFromValue(int64_t Value, bool AsUnsigned) {
  const bool Negative = !AsUnsigned && Value < 0;
  const uint64_t U = Negative ? uint64_t(0) - uint64_t(Value) : uint64_t(Value);
  TBigInteger R = FromMagnitude({uint32_t(U), uint32_t(U >> 32)}, Negative);
  if (R.FWords.size() < 3) R.Resize(3, Negative ? kOnes : 0u);
  return R;
}

// The words are reversed into least-significant-first order, with one zero sign word on top. For
// example, {0, 0, 7} gives [7, 0, 0, 0] with used length 3, and Normalize reduces the used length
// to 1.
TBigInteger TBigInteger::CreateFromWords(const TLongWordArr& Words) {
  TBigInteger R;
  const size_t L = std::max<size_t>(Words.size(), 1);
  R.FWords.assign(L + 1, 0);
  for (size_t I = 0; I < Words.size(); ++I) R.FWords[I] = Words[Words.size() - 1 - I];
  R.FUsedLength = int32_t(L);
  R.Normalize();
  return R;
}

// ---------------------------------------------------------------------------
// In place

void TBigInteger::SetZero() {
  // The value changes, so the cached context goes. Resize(2) wipes any words beyond the first two.
  ReleaseContext();
  Resize(2);
  FWords[0] = FWords[1] = 0;
  FUsedLength = 1;
}

void TBigInteger::Normalize() {
  // Negative values are left unchanged. For a non-negative value, zero top used words are trimmed
  // down to one; they stay in the array as zero sign-area words.
  if (IsNegative()) return;
  while (FUsedLength > 1 && size_t(FUsedLength) <= FWords.size() && FWords[FUsedLength - 1] == 0)
    --FUsedLength;
}

void TBigInteger::Assign(const TBigInteger& Source) { *this = Source; }

void TBigInteger::Assign(const TPersistent* Source) {
  // dynamic_cast yields null for any source that is not a TBigInteger, and such a source goes to
  // the base class.
  if (const auto* B = dynamic_cast<const TBigInteger*>(Source)) {
    Assign(*B);
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------
// Arithmetic

TBigInteger TBigInteger::Add(const TBigInteger& Other) const {
  // With equal signs the magnitudes are added. With opposite signs the smaller magnitude is taken
  // from the larger, keeping the larger one's sign; 3 + (-5) gives 5 - 3 = 2 with B's sign, so -2.
  Mag A, B;
  bool An, Bn;
  GetMagnitude(A, An);
  Other.GetMagnitude(B, Bn);
  if (An == Bn) return FromMagnitude(MagAdd(A, B), An);
  if (MagCompare(A, B) >= 0) return FromMagnitude(MagSub(A, B), An);
  return FromMagnitude(MagSub(B, A), Bn);
}

TBigInteger TBigInteger::AddInt(int64_t Value) const { return Add(CreateFromInt64(Value)); }

TBigInteger TBigInteger::Subtract(const TBigInteger& Other) const {
  Mag A, B;
  bool An, Bn;
  GetMagnitude(A, An);
  Other.GetMagnitude(B, Bn);
  // Flipping B's sign reduces subtraction to the addition cases.
  Bn = !Bn;
  if (An == Bn) return FromMagnitude(MagAdd(A, B), An);
  if (MagCompare(A, B) >= 0) return FromMagnitude(MagSub(A, B), An);
  return FromMagnitude(MagSub(B, A), Bn);
}

TBigInteger TBigInteger::SubtractInt(int64_t Value) const { return Subtract(CreateFromInt64(Value)); }

// Negating zero still gives zero, since FromMagnitude ignores the sign of an empty magnitude.
TBigInteger TBigInteger::Negate() const {
  Mag A;
  bool An;
  GetMagnitude(A, An);
  return FromMagnitude(std::move(A), !An);
}

TBigInteger TBigInteger::Abs() const {
  Mag A;
  bool An;
  GetMagnitude(A, An);
  return FromMagnitude(std::move(A), false);
}

TBigInteger TBigInteger::Multiply(const TBigInteger& Other) const {
  Mag A, B;
  bool An, Bn;
  GetMagnitude(A, An);
  Other.GetMagnitude(B, Bn);
  // The product is negative only when exactly one operand is negative.
  return FromMagnitude(MagMul(A, B), An != Bn);
}

TBigInteger TBigInteger::MultiplyInt(int64_t Value) const { return Multiply(CreateFromInt64(Value)); }

TBigInteger TBigInteger::Divide(const TBigInteger& Other) const {
  Mag A, B, Q, R;
  bool An, Bn;
  GetMagnitude(A, An);
  Other.GetMagnitude(B, Bn);
  MagDivMod(A, B, Q, R);
  // Dividing magnitudes truncates toward zero: -7 / 3 gives 7 div 3 = 2, then -2.
  return FromMagnitude(std::move(Q), An != Bn);
}

TBigInteger TBigInteger::Modulo(const TBigInteger& Other) const {
  Mag A, B, Q, R;
  bool An, Bn;
  GetMagnitude(A, An);
  Other.GetMagnitude(B, Bn);
  MagDivMod(A, B, Q, R);
  // -7 mod 3: 7 mod 3 = 1 becomes 3 - 1 = 2, since -7 = -3*3 + 2.
  if (An && !R.empty()) R = MagSub(B, R);
  return FromMagnitude(std::move(R), false);
}

TBigInteger TBigInteger::ModuloInt(int64_t Value) const { return Modulo(CreateFromInt64(Value)); }

TBigInteger TBigInteger::Gcd(const TBigInteger& Other) const {
  Mag X, Y, Q, R;
  bool Xn, Yn;
  GetMagnitude(X, Xn);
  Other.GetMagnitude(Y, Yn);
  // Euclid's method: (X, Y) becomes (Y, X mod Y) until Y is zero; 12 and 18 go 18,12 → 12,6 → 6,0,
  // giving 6. Signs are dropped, and the gcd of 0 and 0 is 0.
  while (!Y.empty()) {
    MagDivMod(X, Y, Q, R);
    X.swap(Y);
    Y.swap(R);
  }
  return FromMagnitude(std::move(X), false);
}

TBigInteger TBigInteger::Max(const TBigInteger& Other) const {
  // When the values are equal, a copy of Other is returned.
  return GreaterThan(Other) ? TBigInteger(*this) : TBigInteger(Other);
}

TBigInteger TBigInteger::Min(const TBigInteger& Other) const {
  return LessThan(Other) ? TBigInteger(*this) : TBigInteger(Other);
}

void TBigInteger::DivMod(const TBigInteger& Dividend, const TBigInteger& Divisor,
                         TBigInteger& Quotient, TBigInteger& Remainder) {
  // Both inputs are read into magnitudes before any output is assigned, so Quotient or Remainder
  // may be the same object as an input. Signs are ignored: -7 and 3 give 2 and 1.
  Mag A, B, Q, R;
  bool An, Bn;
  Dividend.GetMagnitude(A, An);
  Divisor.GetMagnitude(B, Bn);
  MagDivMod(A, B, Q, R);
  TBigInteger Qv = FromMagnitude(std::move(Q), false);
  TBigInteger Rv = FromMagnitude(std::move(R), false);
  Quotient = std::move(Qv);
  Remainder = std::move(Rv);
}

void TBigInteger::DivModWord(const TBigInteger& Dividend, const TBigInteger& Divisor,
                             TBigInteger& Quotient, TBigInteger& Remainder) {
  DivMod(Dividend, Divisor, Quotient, Remainder);
}

// ---------------------------------------------------------------------------
// Shifts and bits

TBigInteger TBigInteger::ShiftLeft(int32_t Bits) const {
  if (Bits <= 0) return TBigInteger(*this);
  Mag A;
  bool An;
  GetMagnitude(A, An);
  // The magnitude is shifted and the sign kept: -3 shifted left by 2 gives -12.
  return FromMagnitude(MagShiftLeft(A, uint64_t(Bits)), An);
}

TBigInteger TBigInteger::ShiftRight(int32_t Bits) const {
  if (Bits <= 0) return TBigInteger(*this);
  Mag A;
  bool An;
  GetMagnitude(A, An);
  Mag Q = MagShiftRight(A, uint64_t(Bits));
  if (An) {
    // floor(-A / 2^Bits) = -ceil(A / 2^Bits)
    bool Lost = false;
    const uint64_t Whole = uint64_t(Bits) / 32;
    // Scans the words shifted out whole, then the low Bits%32 bits of the partly shifted word. Any
    // set bit means the magnitude quotient was rounded down, so 1 is added: -5 >> 1 gives 2, then
    // 3, so -3.
    for (size_t I = 0; I < A.size() && !Lost; ++I) {
      if (I < Whole) Lost = A[I] != 0;
      else if (I == Whole) Lost = (A[I] & ((uint32_t(1) << (Bits % 32)) - 1)) != 0;
      else break;
    }
    if (Lost) Q = MagAdd(Q, Mag{1});
  }
  return FromMagnitude(std::move(Q), An);
}

void TBigInteger::ShiftRightOne() {
  // The result is built first; the move assignment then wipes the old words.
  TBigInteger R = ShiftRight(1);
  *this = std::move(R);
}

void TBigInteger::SetBit(int32_t Index) {
  if (Index < 0) RaiseScError(seInvalidInputArgs);
  const size_t Q = size_t(Index) / 32;
  TLongWordArr W;
  // The count is one more than both the used length and Q + 1, so bit Q lies below a top sign
  // word. Setting bit 40 of 5: Q = 1 gives [5, 0x100, 0], which is 2^40 + 5.
  GetExtended(W, std::max(size_t(std::max(FUsedLength, 0)), Q + 1) + 1);
  W[Q] |= uint32_t(1) << (Index % 32);
  TBigInteger R = FromTwosComplement(std::move(W));
  *this = std::move(R);
}

bool TBigInteger::TestBit(int32_t Index) const {
  if (Index < 0) return false;
  const size_t Q = size_t(Index) / 32;
  // The stored words are read as they are, so a negative value's bits are its two's-complement
  // bits.
  if (Q >= size_t(std::max(FUsedLength, 0)) || Q >= FWords.size()) return false;
  return (FWords[Q] >> (Index % 32)) & 1;
}

int32_t TBigInteger::BitCount() const {
  if (FUsedLength <= 0) return 0;
  if (IsNegative()) RaiseScError(seNegativeUnderflow);
  // Zero top words of a value not in normal form are skipped. For example, a top word of 0x10
  // contributes 32 - 27 = 5 bits.
  size_t L = std::min(size_t(FUsedLength), FWords.size());
  while (L > 0 && FWords[L - 1] == 0) --L;
  if (L == 0) return 0;
  return int32_t((L - 1) * 32 + size_t(32 - Clz32(FWords[L - 1])));
}

bool TBigInteger::IsOdd() const { return FUsedLength > 0 && !FWords.empty() && (FWords[0] & 1); }

TBigInteger TBigInteger::OrBits(const TBigInteger& Other) const {
  // N covers both used lengths plus one sign word.
  const size_t N = size_t(std::max({FUsedLength, Other.FUsedLength, 0})) + 1;
  TLongWordArr A, B;
  GetExtended(A, N);
  Other.GetExtended(B, N);
  // Each array is padded to the common length with its own top word, which is its sign fill.
  A.resize(std::max(A.size(), B.size()), A.back());
  B.resize(A.size(), B.back());
  for (size_t I = 0; I < A.size(); ++I) A[I] |= B[I];
  return FromTwosComplement(std::move(A));
}

TBigInteger TBigInteger::AndBits(const TBigInteger& Other) const {
  const size_t N = size_t(std::max({FUsedLength, Other.FUsedLength, 0})) + 1;
  TLongWordArr A, B;
  GetExtended(A, N);
  Other.GetExtended(B, N);
  A.resize(std::max(A.size(), B.size()), A.back());
  B.resize(A.size(), B.back());
  for (size_t I = 0; I < A.size(); ++I) A[I] &= B[I];
  return FromTwosComplement(std::move(A));
}

int32_t TBigInteger::ShiftWordsLeft(TLongWordArr& Words, int32_t Length, int32_t Bits) {
  // Length is clamped to the array, and zero top words are dropped down to one.
  size_t L = std::min(size_t(std::max(Length, 0)), Words.size());
  while (L > 1 && Words[L - 1] == 0) --L;
  if (L == 0 || Bits <= 0) return int32_t(L);
  // For example, [0x80000000] with length 1 shifted by 1 gives R = [0, 1]; the array grows to two
  // words and 2 is returned.
  Mag A(Words.begin(), Words.begin() + std::ptrdiff_t(L));
  MagTrim(A);
  Mag R = MagShiftLeft(A, uint64_t(Bits));
  if (R.empty()) R.push_back(0);
  if (Words.size() < R.size()) Words.resize(R.size(), 0);
  std::copy(R.begin(), R.end(), Words.begin());
  // Clears any words between the new length and the old one.
  std::fill(Words.begin() + std::ptrdiff_t(R.size()),
            Words.begin() + std::ptrdiff_t(std::max(R.size(), L)), 0u);
  return int32_t(R.size());
}

int32_t TBigInteger::ShiftWordsRight(TLongWordArr& Words, int32_t Bits) {
  if (Words.empty()) return 0;
  // The whole array is read as a magnitude. The array keeps its size, is zeroed, and then receives
  // the result at its low end.
  Mag A(Words.begin(), Words.end());
  MagTrim(A);
  Mag R = Bits > 0 ? MagShiftRight(A, uint64_t(Bits)) : A;
  std::fill(Words.begin(), Words.end(), 0u);
  std::copy(R.begin(), R.end(), Words.begin());
  return int32_t(std::max<size_t>(R.size(), 1));
}

// ---------------------------------------------------------------------------
// Tests and comparisons

bool TBigInteger::IsNegative() const noexcept {
  // The sign word at index FUsedLength must exist and be all ones; the empty value has no such
  // word.
  return FUsedLength >= 0 && size_t(FUsedLength) < FWords.size() && FWords[FUsedLength] == kOnes;
}

bool TBigInteger::IsZero() const noexcept {
  // The empty value and values whose used words are all zero read as zero.
  if (IsNegative()) return false;
  const size_t L = std::min(size_t(std::max(FUsedLength, 0)), FWords.size());
  for (size_t I = 0; I < L; ++I)
    if (FWords[I]) return false;
  return true;
}

bool TBigInteger::IsNegativeOrZero() const noexcept { return IsNegative() || IsZero(); }

int TBigInteger::Compare(const TBigInteger& A, const TBigInteger& B) noexcept {
  const bool An = A.IsNegative(), Bn = B.IsNegative();
  if (An != Bn) return An ? -1 : 1;
  // Both in normal form; the non-negative ones are trimmed here so that the
  // empty value and non-trimmed values compare by value too.
  auto Len = [](const TBigInteger& X, bool Neg) {
    size_t L = std::min(size_t(std::max(X.FUsedLength, 0)), X.FWords.size());
    if (!Neg)
      while (L > 0 && X.FWords[L - 1] == 0) --L;
    return L;
  };
  const size_t La = Len(A, An), Lb = Len(B, Bn);
  // For non-negative values, more words means larger. For negative values in normal form, more
  // words means more negative: -2^32 (two words) is below -1 (one word).
  if (La != Lb) return (La > Lb) == !An ? 1 : -1;
  // With the same sign and length, comparing the words as unsigned from the top orders the values
  // correctly.
  for (size_t I = La; I-- > 0;)
    if (A.FWords[I] != B.FWords[I]) return A.FWords[I] > B.FWords[I] ? 1 : -1;
  return 0;
}

bool TBigInteger::IsEqual(const TBigInteger& Other) const noexcept { return Compare(*this, Other) == 0; }
bool TBigInteger::GreaterThan(const TBigInteger& Other) const noexcept { return Compare(*this, Other) > 0; }
bool TBigInteger::LessThan(const TBigInteger& Other) const noexcept { return Compare(*this, Other) < 0; }
bool TBigInteger::GreaterOrEqual(const TBigInteger& Other) const noexcept { return Compare(*this, Other) >= 0; }
bool TBigInteger::LessOrEqual(const TBigInteger& Other) const noexcept { return Compare(*this, Other) <= 0; }

int64_t TBigInteger::ToInt64() const noexcept {
  if (FUsedLength <= 0 || FWords.empty()) return 0;
  const uint32_t Fill = IsNegative() ? kOnes : 0u;
  const uint32_t Lo = FWords[0];
  // With one used word the high half is the sign fill, so [FFFFFFFF] gives -1. Longer values keep
  // only their low 64 bits.
  const uint32_t Hi = (FUsedLength >= 2 && FWords.size() >= 2) ? FWords[1] : Fill;
  return int64_t((uint64_t(Hi) << 32) | Lo);
}

int32_t TBigInteger::ToInt32() const noexcept {
  if (FUsedLength <= 0 || FWords.empty()) return 0;
  return int32_t(FWords[0]);
}

TLongWordArr TBigInteger::GetWords() const {
  // The sign word is excluded, and a negative value's words are in two's complement.
  const size_t L = std::min(size_t(std::max(FUsedLength, 0)), FWords.size());
  return TLongWordArr(FWords.begin(), FWords.begin() + std::ptrdiff_t(L));
}

}  // namespace ax
