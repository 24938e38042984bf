#include "security/asn1/ScCurve25519.h"

#include <cstring>
#include <mutex>

#include "crypto/CRHash.h"
#include "crypto/CRMontgomery.h"
#include "rtl/Exceptions.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScMulxProducts.h"

namespace ax {

namespace {

// ---------------------------------------------------------------------------
// Field elements modulo p = 2^255 - 19: five limbs of 51 bits. Every
// operation is straight-line code without secret-dependent branches.

using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask51 = (u64(1) << 51) - 1;

struct Fe {
  u64 v[5];
};

inline void FeCarry(Fe& h) {
  for (int Round = 0; Round < 2; ++Round) {
    u64 c = h.v[0] >> 51;
    h.v[0] &= kMask51;
    h.v[1] += c;
    c = h.v[1] >> 51;
    h.v[1] &= kMask51;
    h.v[2] += c;
    c = h.v[2] >> 51;
    h.v[2] &= kMask51;
    h.v[3] += c;
    c = h.v[3] >> 51;
    h.v[3] &= kMask51;
    h.v[4] += c;
    c = h.v[4] >> 51;
    h.v[4] &= kMask51;
    h.v[0] += 19 * c;
  }
}

// N 64-bit limbs from 8 N little-endian bytes, and 4 limbs back.
void LoadLimbs(u64* Limbs, const uint8_t* Bytes, int N) {
  for (int i = 0; i < N; ++i) {
    Limbs[i] = 0;
    for (int j = 7; j >= 0; --j) Limbs[i] = Limbs[i] << 8 | Bytes[8 * i + j];
  }
}

void StoreLimbs(uint8_t* Bytes, const u64 Limbs[4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) Bytes[8 * i + j] = uint8_t(Limbs[i] >> (8 * j));
}

// Swaps the limbs of a and b when bit is 1, in constant time.
template <size_t N>
inline void CSwapLimbs(u64 (&a)[N], u64 (&b)[N], u64 bit) {
  const u64 m = 0 - bit;
  for (size_t i = 0; i < N; ++i) {
    const u64 x = m & (a[i] ^ b[i]);
    a[i] ^= x;
    b[i] ^= x;
  }
}

inline Fe FeZero() { return Fe{{0, 0, 0, 0, 0}}; }
inline Fe FeOne() { return Fe{{1, 0, 0, 0, 0}}; }

inline Fe FeAdd(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  FeCarry(h);
  return h;
}

// a - b + 4p keeps every limb positive for inputs below 2^52.
inline Fe FeSub(const Fe& a, const Fe& b) {
  Fe h;
  h.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0x1FFFFFFFFFFFFCULL - b.v[i];
  FeCarry(h);
  return h;
}

inline Fe FeNeg(const Fe& a) { return FeSub(FeZero(), a); }

// The sum and the difference without the carry, for operands that go straight
// into FeMul or FeSq: from limbs below 2^52 (every product's and FeMulSmall's
// are) they leave limbs below 2^54, for which FeMul's column sums stay below
// 2^115 and the top carry times 19 below 2^64.
inline Fe FeAddLazy(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  return h;
}

inline Fe FeSubLazy(const Fe& a, const Fe& b) {
  Fe h;
  h.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0x1FFFFFFFFFFFFCULL - b.v[i];
  return h;
}

// The five column sums of a product, carried into 51-bit limbs; the carry
// out of the top limb comes back times 19 (2^255 = 19 mod p).
inline Fe FeCarryWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += u64(r0 >> 51);
  h.v[0] = u64(r0) & kMask51;
  r2 += u64(r1 >> 51);
  h.v[1] = u64(r1) & kMask51;
  r3 += u64(r2 >> 51);
  h.v[2] = u64(r2) & kMask51;
  r4 += u64(r3 >> 51);
  h.v[3] = u64(r3) & kMask51;
  const u64 c = u64(r4 >> 51);
  h.v[4] = u64(r4) & kMask51;
  h.v[0] += c * 19;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

inline Fe FeMul(const Fe& a, const Fe& b) {
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 r0 = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * b4 + u128(a.v[2]) * b3 + u128(a.v[3]) * b2 +
            u128(a.v[4]) * b1;
  u128 r1 = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * b4 +
            u128(a.v[3]) * b3 + u128(a.v[4]) * b2;
  u128 r2 = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0] +
            u128(a.v[3]) * b4 + u128(a.v[4]) * b3;
  u128 r3 = u128(a.v[0]) * b.v[3] + u128(a.v[1]) * b.v[2] + u128(a.v[2]) * b.v[1] +
            u128(a.v[3]) * b.v[0] + u128(a.v[4]) * b4;
  u128 r4 = u128(a.v[0]) * b.v[4] + u128(a.v[1]) * b.v[3] + u128(a.v[2]) * b.v[2] +
            u128(a.v[3]) * b.v[1] + u128(a.v[4]) * b.v[0];
  return FeCarryWide(r0, r1, r2, r3, r4);
}

// Squaring: the cross products appear twice, so about half the
// multiplications of FeMul.
inline Fe FeSq(const Fe& a) {
  const u64 a0_2 = 2 * a.v[0], a1_2 = 2 * a.v[1];
  const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
  u128 r0 = u128(a.v[0]) * a.v[0] + u128(a1_2) * a4_19 + u128(2 * a.v[2]) * a3_19;
  u128 r1 = u128(a0_2) * a.v[1] + u128(2 * a.v[2]) * a4_19 + u128(a.v[3]) * a3_19;
  u128 r2 = u128(a0_2) * a.v[2] + u128(a.v[1]) * a.v[1] + u128(2 * a.v[3]) * a4_19;
  u128 r3 = u128(a0_2) * a.v[3] + u128(a1_2) * a.v[2] + u128(a.v[4]) * a4_19;
  u128 r4 = u128(a0_2) * a.v[4] + u128(a1_2) * a.v[3] + u128(a.v[2]) * a.v[2];
  return FeCarryWide(r0, r1, r2, r3, r4);
}

inline Fe FeSqN(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = FeSq(a);
  return a;
}

inline Fe FeMulSmall(const Fe& a, u64 k) {
  Fe h;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    c += u128(a.v[i]) * k;
    h.v[i] = u64(c) & kMask51;
    c >>= 51;
  }
  h.v[0] += u64(c) * 19;
  FeCarry(h);
  return h;
}

// Bit 255 is ignored.
Fe FeFromBytes(const uint8_t s[32]) {
  u64 w[4];
  LoadLimbs(w, s, 4);
  Fe h;
  h.v[0] = w[0] & kMask51;
  h.v[1] = (w[0] >> 51 | w[1] << 13) & kMask51;
  h.v[2] = (w[1] >> 38 | w[2] << 26) & kMask51;
  h.v[3] = (w[2] >> 25 | w[3] << 39) & kMask51;
  h.v[4] = (w[3] >> 12) & kMask51;
  return h;
}

// The unique representative below p.
void FeToBytes(uint8_t s[32], const Fe& f) {
  Fe t = f;
  FeCarry(t);
  // t < 2^255 + small; subtract p when t >= p.
  u64 q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask51;
  t.v[4] &= kMask51;
  const u64 w0 = t.v[0] | t.v[1] << 51;
  const u64 w1 = t.v[1] >> 13 | t.v[2] << 38;
  const u64 w2 = t.v[2] >> 26 | t.v[3] << 25;
  const u64 w3 = t.v[3] >> 39 | t.v[4] << 12;
  const u64 w[4] = {w0, w1, w2, w3};
  StoreLimbs(s, w);
}

inline void FeCSwap(Fe& a, Fe& b, u64 bit) { CSwapLimbs(a.v, b.v, bit); }

inline void FeCMov(Fe& a, const Fe& b, u64 bit) {
  const u64 m = 0 - bit;
  for (int i = 0; i < 5; ++i) a.v[i] ^= m & (a.v[i] ^ b.v[i]);
}

bool FeIsNegative(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  return s[0] & 1;
}

bool FeIsZero(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

// The common head of both exponent chains below: z^11 and z^(2^250 - 1).
// For either form of field element (F: Fe, or Fe64 below).
template <class F>
struct FeChainHead {
  F z11, z250_0;
};

template <class F>
FeChainHead<F> FeChain250(const F& z) {
  const F z2 = FeSq(z);
  const F z9 = FeMul(FeSqN(z2, 2), z);
  const F z11 = FeMul(z9, z2);
  const F z5_0 = FeMul(FeSq(z11), z9);
  const F z10_0 = FeMul(FeSqN(z5_0, 5), z5_0);
  const F z20_0 = FeMul(FeSqN(z10_0, 10), z10_0);
  const F z40_0 = FeMul(FeSqN(z20_0, 20), z20_0);
  const F z50_0 = FeMul(FeSqN(z40_0, 10), z10_0);
  const F z100_0 = FeMul(FeSqN(z50_0, 50), z50_0);
  const F z200_0 = FeMul(FeSqN(z100_0, 100), z100_0);
  const F z250_0 = FeMul(FeSqN(z200_0, 50), z50_0);
  return {z11, z250_0};
}

// z^(p-2).
template <class F>
F FeInvert(const F& z) {
  const FeChainHead<F> H = FeChain250(z);
  return FeMul(FeSqN(H.z250_0, 5), H.z11);
}

// z^((p-5)/8) = z^(2^252 - 3).
Fe FePow22523(const Fe& z) { return FeMul(FeSqN(FeChain250(z).z250_0, 2), z); }

Fe FeFromHex(const char* Hex) {
  uint8_t b[32] = {};
  // Big-endian hexadecimal text of 64 digits.
  for (int i = 0; i < 32; ++i) {
    auto Nib = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 32) - 'a' + 10); };
    b[31 - i] = uint8_t(Nib(Hex[2 * i]) << 4 | Nib(Hex[2 * i + 1]));
  }
  return FeFromBytes(b);
}

const Fe& ConstD() {
  static const Fe D = FeFromHex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  return D;
}
const Fe& ConstD2() {
  static const Fe D2 = FeAdd(ConstD(), ConstD());
  return D2;
}
const Fe& ConstSqrtM1() {
  static const Fe S = FeFromHex("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
  return S;
}

// ---------------------------------------------------------------------------
// The same field in four 64-bit limbs with the mulx/adcx/adox instructions
// (BMI2 and ADX), for the X25519 ladder on processors that have them. A
// value is any number below 2^256 that stands for its residue: 2^256 = 38
// (mod p), so whatever overflows 256 bits comes back times 38, and only the
// final encoding reduces below p. Straight-line code without
// secret-dependent branches, like the five-limb form.

#if defined(__x86_64__)
struct Fe64 {
  u64 v[4];
};

// Assembly only, so the helpers need no target attribute of their own: the
// ladder that inlines them carries it.
#define AX_FE64_TARGET [[gnu::always_inline]] inline

// The operand that tells the compiler the assembly reads the four limbs at P.
#define AX_FE64_READS(P) "m"(*reinterpret_cast<const u64(*)[4]>(P))

// %0..%3 := t0..t3 + 38 * t4..t7, below 2^256: the high half times 38 on
// the two flag chains leaves a top carry c (at most 39, in %4); then the
// bits from 255 up, h = 2 c + bit 255 (at most 79), come back times 19 in
// place of bit 255 (2^255 = 19 mod p), which leaves less than 2^255 + 1520
// and so cannot carry out.
#define AX_FE64_REDUCE                                                                  \
  "movl $38, %%edx\n\t" "xorl %k8, %k8\n\t"                                             \
  "mulxq %4, %8, %9\n\t" "adcxq %8, %0\n\t" "adoxq %9, %1\n\t"                          \
  "mulxq %5, %8, %9\n\t" "adcxq %8, %1\n\t" "adoxq %9, %2\n\t"                          \
  "mulxq %6, %8, %9\n\t" "adcxq %8, %2\n\t" "adoxq %9, %3\n\t"                          \
  "mulxq %7, %8, %4\n\t" "adcxq %8, %3\n\t" "movl $0, %k8\n\t" "adoxq %8, %4\n\t"        \
  "adcxq %8, %4\n\t"                                                                    \
  "shldq $1, %3, %4\n\t" "btrq $63, %3\n\t" "imulq $19, %4, %4\n\t"                       \
  "addq %4, %0\n\t" "adcq $0, %1\n\t" "adcq $0, %2\n\t" "adcq $0, %3\n\t"

AX_FE64_TARGET void Fe64Mul(Fe64& Out, const Fe64& A, const Fe64& B) {
  u64 T0, T1, T2, T3, T4, T5, T6, T7, Lo, Hi;
  const u64 *PA = A.v, *PB = B.v;
  asm(AX_EC_PRODUCT AX_FE64_REDUCE
      : "=&r"(T0), "=&r"(T1), "=&r"(T2), "=&r"(T3), "=&r"(T4), "=&r"(T5), "=&r"(T6), "=&r"(T7),
        "=&r"(Lo), "=&r"(Hi), "+r"(PA), "+r"(PB)
      : AX_FE64_READS(A.v), AX_FE64_READS(B.v)
      : "rdx", "cc");
  Out.v[0] = T0, Out.v[1] = T1, Out.v[2] = T2, Out.v[3] = T3;
}

AX_FE64_TARGET void Fe64Sq(Fe64& Out, const Fe64& A) {
  u64 T0, T1, T2, T3, T4, T5, T6, T7, Lo, Hi, Spare;
  const u64* PA = A.v;
  asm(AX_EC_SQUARE AX_FE64_REDUCE
      : "=&r"(T0), "=&r"(T1), "=&r"(T2), "=&r"(T3), "=&r"(T4), "=&r"(T5), "=&r"(T6), "=&r"(T7),
        "=&r"(Lo), "=&r"(Hi), "+r"(PA), "=&r"(Spare)
      : AX_FE64_READS(A.v)
      : "rdx", "cc");
  Out.v[0] = T0, Out.v[1] = T1, Out.v[2] = T2, Out.v[3] = T3;
}

// The sum and the difference of four limbs in registers (%[r0]..%[r3])
// and four in memory (at %[b]), %[m] scratch. A carry out of 256 bits comes
// back as 38, which may carry once more (the sum is then below 38, and the
// second 38 cannot). A borrow out of 256 bits has added 2^256 = 38, so 38
// is taken off, which may borrow once more (the difference is then at least
// 2^256 - 38, and the second 38 cannot).
#define AX_FE64_LOAD(R0, R1, R2, R3)                                                      \
  "movq 0(%[a]), %[" #R0 "]\n\t" "movq 8(%[a]), %[" #R1 "]\n\t"                              \
  "movq 16(%[a]), %[" #R2 "]\n\t" "movq 24(%[a]), %[" #R3 "]\n\t"
// OP and OPC: add and adc for the sum, sub and sbb for the difference.
#define AX_FE64_FOLDED(OP, OPC, R0, R1, R2, R3)                                           \
  OP " 0(%[b]), %[" #R0 "]\n\t" OPC " 8(%[b]), %[" #R1 "]\n\t"                               \
  OPC " 16(%[b]), %[" #R2 "]\n\t" OPC " 24(%[b]), %[" #R3 "]\n\t"                            \
  "sbbq %[m], %[m]\n\t" "andq $38, %[m]\n\t"                                              \
  OP " %[m], %[" #R0 "]\n\t" OPC " $0, %[" #R1 "]\n\t" OPC " $0, %[" #R2 "]\n\t"             \
  OPC " $0, %[" #R3 "]\n\t"                                                                \
  "sbbq %[m], %[m]\n\t" "andq $38, %[m]\n\t" OP " %[m], %[" #R0 "]\n\t"
#define AX_FE64_PLUS(R0, R1, R2, R3) AX_FE64_FOLDED("addq", "adcq", R0, R1, R2, R3)
#define AX_FE64_MINUS(R0, R1, R2, R3) AX_FE64_FOLDED("subq", "sbbq", R0, R1, R2, R3)

// Sum := A + B and Diff := A - B.
AX_FE64_TARGET void Fe64AddSub(Fe64& Sum, Fe64& Diff, const Fe64& A, const Fe64& B) {
  u64 R0, R1, R2, R3, D0, D1, D2, D3, M;
  asm(AX_FE64_LOAD(r0, r1, r2, r3) AX_FE64_LOAD(d0, d1, d2, d3)
      AX_FE64_PLUS(r0, r1, r2, r3) AX_FE64_MINUS(d0, d1, d2, d3)
      : [r0] "=&r"(R0), [r1] "=&r"(R1), [r2] "=&r"(R2), [r3] "=&r"(R3), [d0] "=&r"(D0),
        [d1] "=&r"(D1), [d2] "=&r"(D2), [d3] "=&r"(D3), [m] "=&r"(M)
      : [a] "r"(A.v), [b] "r"(B.v), AX_FE64_READS(A.v), AX_FE64_READS(B.v)
      : "cc");
  Sum.v[0] = R0, Sum.v[1] = R1, Sum.v[2] = R2, Sum.v[3] = R3;
  Diff.v[0] = D0, Diff.v[1] = D1, Diff.v[2] = D2, Diff.v[3] = D3;
}

// Diff := A - B alone.
AX_FE64_TARGET void Fe64Sub(Fe64& Diff, const Fe64& A, const Fe64& B) {
  u64 D0, D1, D2, D3, M;
  asm(AX_FE64_LOAD(d0, d1, d2, d3) AX_FE64_MINUS(d0, d1, d2, d3)
      : [d0] "=&r"(D0), [d1] "=&r"(D1), [d2] "=&r"(D2), [d3] "=&r"(D3), [m] "=&r"(M)
      : [a] "r"(A.v), [b] "r"(B.v), AX_FE64_READS(A.v), AX_FE64_READS(B.v)
      : "cc");
  Diff.v[0] = D0, Diff.v[1] = D1, Diff.v[2] = D2, Diff.v[3] = D3;
}

#undef AX_FE64_LOAD
#undef AX_FE64_FOLDED
#undef AX_FE64_PLUS
#undef AX_FE64_MINUS

// A * 121666 + B, 121666 being the ladder's constant (A + 2) / 4: the top
// limb of the sum (below 2^18) comes back times 38 as in AX_FE64_REDUCE.
AX_FE64_TARGET void Fe64MulA24Add(Fe64& Out, const Fe64& A, const Fe64& B) {
  u64 R0, R1, R2, R3, H0, H1, H2;
  asm("movl $121666, %%edx\n\t"
      "mulxq 0(%7), %0, %4\n\t" "mulxq 8(%7), %1, %5\n\t" "addq %4, %1\n\t"
      "mulxq 16(%7), %2, %6\n\t" "adcq %5, %2\n\t" "mulxq 24(%7), %3, %4\n\t" "adcq %6, %3\n\t"
      "adcq $0, %4\n\t"
      "addq 0(%8), %0\n\t" "adcq 8(%8), %1\n\t" "adcq 16(%8), %2\n\t" "adcq 24(%8), %3\n\t"
      "adcq $0, %4\n\t"
      "imulq $38, %4, %4\n\t" "addq %4, %0\n\t" "adcq $0, %1\n\t" "adcq $0, %2\n\t"
      "adcq $0, %3\n\t" "sbbq %4, %4\n\t" "andq $38, %4\n\t" "addq %4, %0\n\t"
      : "=&r"(R0), "=&r"(R1), "=&r"(R2), "=&r"(R3), "=&r"(H0), "=&r"(H1), "=&r"(H2)
      : "r"(A.v), "r"(B.v), AX_FE64_READS(A.v), AX_FE64_READS(B.v)
      : "rdx", "cc");
  Out.v[0] = R0, Out.v[1] = R1, Out.v[2] = R2, Out.v[3] = R3;
}

#undef AX_FE64_REDUCE
#undef AX_FE64_READS

#undef AX_FE64_TARGET

// The forms the exponent chains below take.
inline Fe64 FeSq(const Fe64& A) {
  Fe64 R;
  Fe64Sq(R, A);
  return R;
}
inline Fe64 FeMul(const Fe64& A, const Fe64& B) {
  Fe64 R;
  Fe64Mul(R, A, B);
  return R;
}
inline Fe64 FeSqN(Fe64 A, int N) {
  for (int I = 0; I < N; ++I) Fe64Sq(A, A);
  return A;
}

// 32 little-endian bytes as they are (bit 255 too: the ladder clears it).
Fe64 Fe64FromBytes(const uint8_t s[32]) {
  Fe64 h;
  LoadLimbs(h.v, s, 4);
  return h;
}

// The unique representative below p: bit 255 folded in as 19 leaves t
// below 2^255 + 19; then p is taken off when t + 19 reaches 2^255.
void Fe64ToBytes(uint8_t s[32], const Fe64& f) {
  constexpr u64 kLow63 = ~u64(0) >> 1;
  u64 t[4];
  u128 c = u128(f.v[0]) + 19 * (f.v[3] >> 63);
  t[0] = u64(c);
  c = (c >> 64) + f.v[1];
  t[1] = u64(c);
  c = (c >> 64) + f.v[2];
  t[2] = u64(c);
  t[3] = u64(c >> 64) + (f.v[3] & kLow63);
  c = (u128(t[0]) + 19) >> 64;
  c = (c + t[1]) >> 64;
  c = (c + t[2]) >> 64;
  const u64 q = u64(c + t[3]) >> 63;
  c = u128(t[0]) + 19 * q;
  t[0] = u64(c);
  c = (c >> 64) + t[1];
  t[1] = u64(c);
  c = (c >> 64) + t[2];
  t[2] = u64(c);
  t[3] = (u64(c >> 64) + t[3]) & kLow63;
  StoreLimbs(s, t);
}

#endif

// The Montgomery ladder of X25519 over the bits 254 down to 0 of the
// clamped scalar k, on a field F (five 51-bit limbs or four 64-bit limbs):
// with A = x2 + z2, B = x2 - z2, C = x3 + z3, D = x3 - z3, E = A^2 - B^2,
// x3 := (DA + CB)^2, z3 := x1 (DA - CB)^2, x2 := A^2 B^2 and
// z2 := E (B^2 + 121666 E), the points swapped in constant time as the
// bits change. Leaves x2 and z2 of k times the point of u-coordinate x1.
template <class F, class T = typename F::T>
[[gnu::always_inline]] inline void X25519Ladder(const uint8_t k[32], const T& x1, T& x2, T& z2) {
  x2 = F::One(), z2 = F::Zero();
  T x3 = x1, z3 = F::One();
  u64 Swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 Bit = (k[t / 8] >> (t % 8)) & 1;
    Swap ^= Bit;
    F::CSwap(x2, x3, Swap);
    F::CSwap(z2, z3, Swap);
    Swap = Bit;
    T A, B, AA, BB, E, C, D, DA, CB, Sum, Diff;
    F::AddSub(A, B, x2, z2);
    F::Sq(AA, A);
    F::Sq(BB, B);
    F::Sub(E, AA, BB);
    F::AddSub(C, D, x3, z3);
    F::Mul(DA, D, A);
    F::Mul(CB, C, B);
    F::AddSub(Sum, Diff, DA, CB);
    F::Sq(x3, Sum);
    F::Sq(Diff, Diff);
    F::Mul(z3, x1, Diff);
    F::Mul(x2, AA, BB);
    F::MulA24Add(Sum, E, BB);
    F::Mul(z2, E, Sum);
  }
  F::CSwap(x2, x3, Swap);
  F::CSwap(z2, z3, Swap);
}

// The ladder's operations on five 51-bit limbs. Every sum and difference
// feeds a product, so they stay uncarried (see FeAddLazy).
struct TFe51Ladder {
  using T = Fe;
  static Fe One() { return FeOne(); }
  static Fe Zero() { return FeZero(); }
  static void CSwap(Fe& A, Fe& B, u64 Bit) { FeCSwap(A, B, Bit); }
  static void AddSub(Fe& Sum, Fe& Diff, const Fe& A, const Fe& B) {
    Sum = FeAddLazy(A, B);
    Diff = FeSubLazy(A, B);
  }
  static void Sub(Fe& Diff, const Fe& A, const Fe& B) { Diff = FeSubLazy(A, B); }
  static void Sq(Fe& Out, const Fe& A) { Out = FeSq(A); }
  static void Mul(Fe& Out, const Fe& A, const Fe& B) { Out = FeMul(A, B); }
  static void MulA24Add(Fe& Out, const Fe& A, const Fe& B) { Out = FeAddLazy(B, FeMulSmall(A, 121666)); }
};

void X25519Portable(uint8_t Out[32], const uint8_t k[32], const uint8_t U[32]) {
  Fe x2, z2;
  X25519Ladder<TFe51Ladder>(k, FeFromBytes(U), x2, z2);
  FeToBytes(Out, FeMul(x2, FeInvert(z2)));
}

#if defined(__x86_64__)
// The same on four 64-bit limbs.
struct TFe64Ladder {
  using T = Fe64;
  [[gnu::always_inline]] static Fe64 One() { return Fe64{{1, 0, 0, 0}}; }
  [[gnu::always_inline]] static Fe64 Zero() { return Fe64{{0, 0, 0, 0}}; }
  [[gnu::always_inline]] static void CSwap(Fe64& A, Fe64& B, u64 Bit) { CSwapLimbs(A.v, B.v, Bit); }
  [[gnu::always_inline]] static void AddSub(Fe64& Sum, Fe64& Diff, const Fe64& A, const Fe64& B) {
    Fe64AddSub(Sum, Diff, A, B);
  }
  [[gnu::always_inline]] static void Sub(Fe64& Diff, const Fe64& A, const Fe64& B) { Fe64Sub(Diff, A, B); }
  [[gnu::always_inline]] static void Sq(Fe64& Out, const Fe64& A) { Fe64Sq(Out, A); }
  [[gnu::always_inline]] static void Mul(Fe64& Out, const Fe64& A, const Fe64& B) { Fe64Mul(Out, A, B); }
  [[gnu::always_inline]] static void MulA24Add(Fe64& Out, const Fe64& A, const Fe64& B) {
    Fe64MulA24Add(Out, A, B);
  }
};

[[gnu::target("bmi2,adx")]] void X25519Mulx(uint8_t Out[32], const uint8_t k[32],
                                            const uint8_t U[32]) {
  Fe64 x1 = Fe64FromBytes(U);
  x1.v[3] &= ~u64(0) >> 1;  // bit 255 is ignored
  Fe64 x2, z2;
  X25519Ladder<TFe64Ladder>(k, x1, x2, z2);
  Fe64ToBytes(Out, FeMul(x2, FeInvert(z2)));
}

#endif

// Whether X25519 takes the four-limb mulx/adx field: where the processor
// has BMI2 and ADX and the public-key fast paths are on.
bool X25519UsesMulx() {
#if defined(__x86_64__)
  return PublicKeyFastPaths() && ECFieldProcessorCode();
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Points of the twisted Edwards curve in extended coordinates.

struct Ge {
  Fe X, Y, Z, T;
};

Ge GeNeutral() { return Ge{FeZero(), FeOne(), FeOne(), FeZero()}; }

// Unified addition (a = -1).
Ge GeAdd(const Ge& p, const Ge& q) {
  const Fe A = FeMul(FeSub(p.Y, p.X), FeSub(q.Y, q.X));
  const Fe B = FeMul(FeAdd(p.Y, p.X), FeAdd(q.Y, q.X));
  const Fe C = FeMul(FeMul(p.T, ConstD2()), q.T);
  const Fe Zz = FeMul(p.Z, q.Z);
  const Fe D = FeAdd(Zz, Zz);
  const Fe E = FeSub(B, A), F = FeSub(D, C), G = FeAdd(D, C), H = FeAdd(B, A);
  return Ge{FeMul(E, F), FeMul(G, H), FeMul(F, G), FeMul(E, H)};
}

Ge GeDouble(const Ge& p) {
  const Fe A = FeSq(p.X);
  const Fe B = FeSq(p.Y);
  const Fe Z2 = FeSq(p.Z);
  const Fe C = FeAdd(Z2, Z2);
  const Fe E = FeSub(FeSub(FeSq(FeAdd(p.X, p.Y)), A), B);
  const Fe G = FeSub(B, A);                // D + B with D = -A
  const Fe F = FeSub(G, C);
  const Fe H = FeSub(FeNeg(A), B);         // D - B
  return Ge{FeMul(E, F), FeMul(G, H), FeMul(F, G), FeMul(E, H)};
}

Ge GeNeg(const Ge& p) { return Ge{FeNeg(p.X), p.Y, p.Z, FeNeg(p.T)}; }

void GeCMov(Ge& a, const Ge& b, u64 bit) {
  FeCMov(a.X, b.X, bit);
  FeCMov(a.Y, b.Y, bit);
  FeCMov(a.Z, b.Z, bit);
  FeCMov(a.T, b.T, bit);
}

void GeToBytes(uint8_t s[32], const Ge& p) {
  const Fe Zi = FeInvert(p.Z);
  const Fe x = FeMul(p.X, Zi), y = FeMul(p.Y, Zi);
  FeToBytes(s, y);
  s[31] ^= uint8_t(FeIsNegative(x) << 7);
}

Ge GeAffine(const Ge& p) {
  const Fe Zi = FeInvert(p.Z);
  const Fe x = FeMul(p.X, Zi), y = FeMul(p.Y, Zi);
  return Ge{x, y, FeOne(), FeMul(x, y)};
}

// Decodes an encoded point; false when it is not on the curve or y is not
// below p.
bool GeFromBytes(Ge& p, const uint8_t s[32]) {
  uint8_t Canon[32];
  const Fe y = FeFromBytes(s);
  FeToBytes(Canon, y);
  uint8_t Diff = uint8_t((Canon[31] ^ s[31]) & 0x7F);
  for (int i = 0; i < 31; ++i) Diff |= uint8_t(Canon[i] ^ s[i]);
  if (Diff) return false;
  const Fe y2 = FeSq(y);
  const Fe u = FeSub(y2, FeOne());
  const Fe v = FeAdd(FeMul(ConstD(), y2), FeOne());
  const Fe v3 = FeMul(FeSq(v), v);
  const Fe v7 = FeMul(FeSq(v3), v);
  Fe x = FeMul(FeMul(u, v3), FePow22523(FeMul(u, v7)));
  const Fe vx2 = FeMul(v, FeSq(x));
  if (!FeIsZero(FeSub(vx2, u))) {
    if (!FeIsZero(FeAdd(vx2, u))) return false;
    x = FeMul(x, ConstSqrtM1());
  }
  const bool Sign = (s[31] >> 7) & 1;
  if (FeIsZero(x) && Sign) return false;
  if (FeIsNegative(x) != Sign) x = FeNeg(x);
  p = Ge{x, y, FeOne(), FeMul(x, y)};
  return true;
}

const Ge& BasePoint() {
  static const Ge B = [] {
    Ge P;
    uint8_t s[32] = {0x58};
    for (int i = 1; i < 32; ++i) s[i] = 0x66;
    GeFromBytes(P, s);
    return P;
  }();
  return B;
}

// Row i, entry j: (j + 1) * 256^i * B, affine; made once on first use.
struct TBaseTable {
  Ge Rows[32][8];
};

const TBaseTable& BaseTable() {
  static const TBaseTable* Table = [] {
    auto* T = new TBaseTable;
    Ge RowBase = BasePoint();
    for (int i = 0; i < 32; ++i) {
      Ge Acc = RowBase;
      for (int j = 0; j < 8; ++j) {
        T->Rows[i][j] = GeAffine(Acc);
        Acc = GeAdd(Acc, RowBase);
      }
      for (int k = 0; k < 8; ++k) RowBase = GeDouble(RowBase);
    }
    return T;
  }();
  return *Table;
}

// |e| * 256^Row * B, negated for e < 0, read in constant time.
Ge TableSelect(int Row, int8_t e) {
  const uint8_t Negative = uint8_t(e) >> 7;
  const uint8_t Abs = uint8_t(e - ((-Negative & e) << 1));
  Ge R = GeNeutral();
  const TBaseTable& T = BaseTable();
  for (int j = 0; j < 8; ++j) {
    const uint8_t Eq = uint8_t(((uint32_t(Abs ^ (j + 1)) - 1) >> 31) & 1);
    GeCMov(R, T.Rows[Row][j], Eq);
  }
  GeCMov(R, GeNeg(R), Negative);
  return R;
}

Ge GeScalarMultBase(const uint8_t a[32]) {
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = int8_t(a[i] & 15);
    e[2 * i + 1] = int8_t(a[i] >> 4);
  }
  int8_t Carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = int8_t(e[i] + Carry);
    Carry = int8_t((e[i] + 8) >> 4);
    e[i] = int8_t(e[i] - (Carry << 4));
  }
  e[63] = int8_t(e[63] + Carry);
  Ge R = GeNeutral();
  for (int i = 1; i < 64; i += 2) R = GeAdd(R, TableSelect(i / 2, e[i]));
  for (int k = 0; k < 4; ++k) R = GeDouble(R);
  for (int i = 0; i < 64; i += 2) R = GeAdd(R, TableSelect(i / 2, e[i]));
  return R;
}

// Variable time; public data only.
Ge GeScalarMultVartime(const Ge& P, const uint8_t a[32]) {
  Ge R = GeNeutral();
  for (int i = 255; i >= 0; --i) {
    R = GeDouble(R);
    if ((a[i / 8] >> (i % 8)) & 1) R = GeAdd(R, P);
  }
  return R;
}

// ---------------------------------------------------------------------------
// Scalars modulo L = 2^252 + 27742317777372353535851937790883648493, in
// constant time: four 64-bit limbs, reduced one bit at a time.

constexpr u64 kL[4] = {0x5812631A5CF5D3EDULL, 0x14DEF9DEA2F79CD6ULL, 0, 0x1000000000000000ULL};

// r := r - L when r >= L (r below 2L).
void ScCondSubL(u64 r[4]) {
  u64 t[4];
  u64 Borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(r[i]) - kL[i] - Borrow;
    t[i] = u64(d);
    Borrow = u64(d >> 64) & 1;
  }
  const u64 Keep = 0 - Borrow;  // all ones when r < L
  for (int i = 0; i < 4; ++i) r[i] = (r[i] & Keep) | (t[i] & ~Keep);
}

// A little-endian number of N limbs reduced modulo L.
void ScReduceLimbs(u64 Out[4], const u64* In, int N) {
  u64 r[4] = {0, 0, 0, 0};
  for (int i = 64 * N - 1; i >= 0; --i) {
    const u64 Bit = (In[i / 64] >> (i % 64)) & 1;
    r[3] = r[3] << 1 | r[2] >> 63;
    r[2] = r[2] << 1 | r[1] >> 63;
    r[1] = r[1] << 1 | r[0] >> 63;
    r[0] = r[0] << 1 | Bit;
    ScCondSubL(r);
  }
  for (int i = 0; i < 4; ++i) Out[i] = r[i];
}

void ScReduce64(uint8_t Out[32], const uint8_t In[64]) {
  u64 Wide[8], R[4];
  LoadLimbs(Wide, In, 8);
  ScReduceLimbs(R, Wide, 8);
  StoreLimbs(Out, R);
}

// (a * b + c) mod L.
void ScMulAdd(uint8_t Out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  u64 A[4], B[4], C[4], P[9] = {};
  LoadLimbs(A, a, 4);
  LoadLimbs(B, b, 4);
  LoadLimbs(C, c, 4);
  for (int i = 0; i < 4; ++i) {
    u128 Carry = 0;
    for (int j = 0; j < 4; ++j) {
      Carry += u128(A[i]) * B[j] + P[i + j];
      P[i + j] = u64(Carry);
      Carry >>= 64;
    }
    P[i + 4] = u64(Carry);
  }
  u128 Carry = 0;
  for (int i = 0; i < 9; ++i) {
    Carry += u128(P[i]) + (i < 4 ? C[i] : 0);
    P[i] = u64(Carry);
    Carry >>= 64;
  }
  u64 R[4];
  ScReduceLimbs(R, P, 9);
  StoreLimbs(Out, R);
}

// Whether s < L (public data).
bool ScIsCanonical(const uint8_t s[32]) {
  u64 S[4];
  LoadLimbs(S, s, 4);
  for (int i = 3; i >= 0; --i) {
    if (S[i] < kL[i]) return true;
    if (S[i] > kL[i]) return false;
  }
  return false;
}

void Sha512(uint8_t Out[64], std::initializer_list<std::pair<const uint8_t*, size_t>> Parts) {
  Ref<THash_SHA2_512> H = MakeRef<THash_SHA2_512>();
  H->Initialize();
  TBytes Chunk;
  for (const auto& P : Parts) {
    Chunk.assign(P.first, P.first + P.second);
    H->TransformBlock(Chunk, 0, int32_t(Chunk.size()));
  }
  H->TransformFinalBlock(TBytes(), 0, 0);
  std::memcpy(Out, H->Hash.data(), 64);
}

void Clamp(uint8_t a[32]) {
  a[0] &= 248;
  a[31] = uint8_t((a[31] & 63) | 64);
}

[[noreturn]] void AssignError(const TObject* Source, const TObject* Dest) {
  throw EConvertError(Format("Cannot assign a %s to a %s", {Source->ClassName(), Dest->ClassName()}));
}

}  // namespace

// ---------------------------------------------------------------------------
// The raw functions

void X25519(uint8_t Out[32], const uint8_t Scalar[32], const uint8_t U[32]) {
  uint8_t k[32];
  std::memcpy(k, Scalar, 32);
  k[0] &= 248;
  k[31] = uint8_t((k[31] & 127) | 64);
#if defined(__x86_64__)
  if (X25519UsesMulx())
    X25519Mulx(Out, k, U);
  else
#endif
  X25519Portable(Out, k, U);
  std::memset(k, 0, sizeof k);
}

const char* X25519CodePath() { return X25519UsesMulx() ? "BMI2+ADX" : "portable"; }

#if defined(__x86_64__)
namespace {

[[gnu::target("bmi2,adx")]] void X25519FieldOpMulx(uint8_t Out[32], TX25519FieldOp Op,
                                                   const uint8_t A[32], const uint8_t B[32]) {
  const Fe64 a = Fe64FromBytes(A), b = Fe64FromBytes(B);
  Fe64 r, Spare;
  switch (Op) {
    case TX25519FieldOp::Mul: Fe64Mul(r, a, b); break;
    case TX25519FieldOp::Sqr: Fe64Sq(r, a); break;
    case TX25519FieldOp::Add: Fe64AddSub(r, Spare, a, b); break;
    case TX25519FieldOp::Sub: Fe64AddSub(Spare, r, a, b); break;
    case TX25519FieldOp::MulA24: Fe64MulA24Add(r, a, b); break;
    case TX25519FieldOp::Invert: r = FeInvert(a); break;
  }
  Fe64ToBytes(Out, r);
}

}  // namespace
#endif

bool X25519FieldOp(uint8_t Out[32], TX25519FieldOp Op, const uint8_t A[32], const uint8_t B[32],
                   bool Processor) {
  if (Processor) {
#if defined(__x86_64__)
    if (!ECFieldProcessorCode()) return false;
    X25519FieldOpMulx(Out, Op, A, B);
    return true;
#else
    return false;
#endif
  }
  const Fe a = FeFromBytes(A), b = FeFromBytes(B);
  Fe r = FeZero();
  switch (Op) {
    case TX25519FieldOp::Mul: r = FeMul(a, b); break;
    case TX25519FieldOp::Sqr: r = FeSq(a); break;
    case TX25519FieldOp::Add: r = FeAdd(a, b); break;
    case TX25519FieldOp::Sub: r = FeSub(a, b); break;
    case TX25519FieldOp::MulA24: r = FeAdd(FeMulSmall(a, 121666), b); break;
    case TX25519FieldOp::Invert: r = FeInvert(a); break;
  }
  FeToBytes(Out, r);
  return true;
}

void Ed25519PublicKey(uint8_t Out[32], const uint8_t Seed[32]) {
  uint8_t h[64];
  Sha512(h, {{Seed, 32}});
  Clamp(h);
  GeToBytes(Out, GeScalarMultBase(h));
  std::memset(h, 0, sizeof h);
}

void Ed25519Sign(uint8_t Signature[64], const uint8_t* Message, size_t Length, const uint8_t Seed[32],
                 const uint8_t PublicKey[32]) {
  uint8_t h[64], r[64], rr[32], k[64], kk[32];
  Sha512(h, {{Seed, 32}});
  Clamp(h);
  Sha512(r, {{h + 32, 32}, {Message, Length}});
  ScReduce64(rr, r);
  GeToBytes(Signature, GeScalarMultBase(rr));
  Sha512(k, {{Signature, 32}, {PublicKey, 32}, {Message, Length}});
  ScReduce64(kk, k);
  ScMulAdd(Signature + 32, kk, h, rr);
  std::memset(h, 0, sizeof h);
  std::memset(r, 0, sizeof r);
  std::memset(rr, 0, sizeof rr);
}

bool Ed25519Verify(const uint8_t* Message, size_t Length, const uint8_t Signature[64],
                   const uint8_t PublicKey[32]) {
  // S must be below the group order, or signatures become malleable.
  if (!ScIsCanonical(Signature + 32)) return false;
  Ge A;
  if (!GeFromBytes(A, PublicKey)) return false;
  uint8_t k[64], kk[32];
  Sha512(k, {{Signature, 32}, {PublicKey, 32}, {Message, Length}});
  ScReduce64(kk, k);
  const Ge R = GeAdd(GeScalarMultBase(Signature + 32), GeScalarMultVartime(GeNeg(A), kk));
  uint8_t Check[32];
  GeToBytes(Check, R);
  uint8_t Diff = 0;
  for (int i = 0; i < 32; ++i) Diff |= uint8_t(Check[i] ^ Signature[i]);
  return Diff == 0;
}

bool Ed25519PublicKeyHasLargeOrder(const uint8_t PublicKey[32]) {
  Ge A;
  if (!GeFromBytes(A, PublicKey)) return false;
  // The group's order is 8 times a prime: 8A is neutral exactly when A is
  // of small order.
  const Ge Eight = GeDouble(GeDouble(GeDouble(A)));
  return !(FeIsZero(Eight.X) && FeIsZero(FeSub(Eight.Y, Eight.Z)));
}

bool X25519PublicKeyHasLargeOrder(const uint8_t U[32]) {
  // Clamped to 2^254: a multiple of 8 and of no point's large prime order.
  static const uint8_t Scalar[32] = {1};
  uint8_t Out[32];
  X25519(Out, Scalar, U);
  uint8_t Any = 0;
  for (const uint8_t B : Out) Any |= B;
  return Any != 0;
}

// ---------------------------------------------------------------------------
// Classes

T32BytesField::T32BytesField(const TBytes& Data) {
  if (Data.size() >= 32) std::memcpy(Bytes.data(), Data.data(), 32);
}

void T32BytesField::Assign(const TPersistent* Source) {
  if (const auto* F = dynamic_cast<const T32BytesField*>(Source)) {
    Bytes = F->Bytes;
    return;
  }
  TPersistent::Assign(Source);
}

void TScECPointX25519::Assign(const TScCustomECPoint* Source) {
  if (!Source) return;
  const auto* P = dynamic_cast<const TScECPointX25519*>(Source);
  if (!P) AssignError(Source, this);
  Bytes = P->Bytes;
}

bool TScECPointX25519::IsEqual(const TScCustomECPoint* Other) const {
  const auto* P = dynamic_cast<const TScECPointX25519*>(Other);
  return P && P->Bytes == Bytes;
}

void TScECCryptographyX25519::Assign(const TScCustomECCryptography* Source) {
  TScCustomECCryptography::Assign(Source);
  if (Source) Mode = static_cast<const TScECCryptographyX25519*>(Source)->Mode;
}

bool TScECCryptographyX25519::IsEqual(const TScCustomECCryptography* Other) const {
  return Other && Other->ClassType() == ClassType() && Other->Size == Size;
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyX25519::MulPoint(const TScCustomECPoint* Point,
                                                                    const TBigInteger& Scalar) {
  (void)Point;
  (void)Scalar;
  throw EScError(seInvalidInputArgs);
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyX25519::MulPoint(const TScCustomECPoint* Point,
                                                                    const T32BytesField& Scalar) {
  const auto* P = dynamic_cast<const TScECPointX25519*>(Point);
  if (!P) throw EScError(seInvalidInputArgs);
  auto R = std::make_unique<TScECPointX25519>();
  X25519(R->Bytes.data(), Scalar.Bytes.data(), P->Bytes.data());
  return R;
}

std::unique_ptr<TScCustomECPoint> TScECCryptographyX25519::DecodePoint(const TBytes& Buffer,
                                                                       int32_t Offset, int32_t Count) {
  if (Count != 32 || Offset < 0 || int64_t(Offset) + Count > int64_t(Buffer.size()))
    throw EScError(seWrongECPointFormat);
  auto R = std::make_unique<TScECPointX25519>();
  std::memcpy(R->Bytes.data(), Buffer.data() + Offset, 32);
  return R;
}

void TScECCryptographyX25519::EncodePoint(TBytes& Data, const TScCustomECPoint* Point) {
  const auto* P = dynamic_cast<const TScECPointX25519*>(Point);
  if (!P) throw EScError(seInvalidInputArgs);
  Data.assign(P->Bytes.begin(), P->Bytes.end());
}

std::unique_ptr<TScECPointX25519> TScECCryptographyX25519::PublicKeyFromPrivate(
    const T32BytesField& PrivateKey) const {
  auto R = std::make_unique<TScECPointX25519>();
  if (Mode == mdX25519) {
    uint8_t Nine[32] = {9};
    X25519(R->Bytes.data(), PrivateKey.Bytes.data(), Nine);
  } else if (Mode == mdEd25519) {
    Ed25519PublicKey(R->Bytes.data(), PrivateKey.Bytes.data());
  } else {
    throw EScError(sePreHashTypeNotSupported);
  }
  return R;
}

void TScECCryptographyX25519::GenerateKeyPair(TScECData& Data, IScRandom* Random) {
  T32BytesField Private;
  if (Random)
    Random->Random(Private.Bytes.data(), 32);
  else
    SecureRandomBytes(Private.Bytes.data(), 32);
  Data.PrivateSeed.assign(Private.Bytes.begin(), Private.Bytes.end());
  Data.PublicPoint = PublicKeyFromPrivate(Private);
  std::memset(Private.Bytes.data(), 0, 32);
}

void TScECCryptographyX25519::Sign(TBytes& Signature, const TBytes& Hash,
                                   const TBigInteger& PrivateKey, IScRandom* Random) {
  (void)Signature;
  (void)Hash;
  (void)PrivateKey;
  (void)Random;
  throw EScError(seInvalidInputArgs);
}

void TScECCryptographyX25519::Sign(TBytes& Signature, const TBytes& Message, const T32BytesField& Seed,
                                   const TScCustomECPoint* PublicKey) {
  const auto* P = dynamic_cast<const TScECPointX25519*>(PublicKey);
  if (!P) throw EScError(seInvalidInputArgs);
  // The public key enters the signature; one not derived from the private key would
  // let two signatures reveal the private scalar.
  uint8_t Own[32];
  Ed25519PublicKey(Own, Seed.Bytes.data());
  if (std::memcmp(Own, P->Bytes.data(), 32) != 0) throw EScError(seInvalidInputArgs);
  Signature.resize(64);
  Ed25519Sign(Signature.data(), Message.data(), Message.size(), Seed.Bytes.data(), Own);
}

bool TScECCryptographyX25519::Verify(const TBytes& Message, const TBytes& Signature,
                                     const TScCustomECPoint* PublicKey) {
  const auto* P = dynamic_cast<const TScECPointX25519*>(PublicKey);
  if (!P) throw EScError(seInvalidInputArgs);
  if (Signature.size() != 64) return false;
  return Ed25519Verify(Message.data(), Message.size(), Signature.data(), P->Bytes.data());
}

}  // namespace ax
