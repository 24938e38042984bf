#include "crypto/CRMontgomery.Mulx.h"

#include "crypto/CryptoLayer.h"

namespace ax {

#if defined(__x86_64__)

namespace {

// The rows below walk their limbs with a negative index in rcx that counts
// up to zero, so that the loop needs neither a compare nor a decrement:
// lea and jrcxz leave both flags alone, which carry the two chains from one
// block of limbs to the next. %[x] and %[t] point just past the limbs of the
// row's multiplicand and of its part of the sum.

// One limb of a row: t_j += x_j * rdx, the low half on the carry flag's
// chain, the high half of the limb before (HIIN) on the overflow flag's;
// this limb's high half goes to HIOUT.
#define AX_MULX_STEP(OFF, HIIN, HIOUT)                  \
  "mulxq " OFF "(%[x],%%rcx,8), %%rax, %%" HIOUT "\n\t" \
  "adcxq " OFF "(%[t],%%rcx,8), %%rax\n\t"              \
  "adoxq %%" HIIN ", %%rax\n\t"                         \
  "movq %%rax, " OFF "(%[t],%%rcx,8)\n\t"
// Four limbs, the high half carried in r8 from one block to the next.
#define AX_MULX_BLOCK                                                                     \
  AX_MULX_STEP("", "r8", "r9") AX_MULX_STEP("8", "r9", "r8") AX_MULX_STEP("16", "r8", "r9") \
      AX_MULX_STEP("24", "r9", "r8")
// The blocks of a row, from rcx up to zero (none when rcx is zero).
#define AX_MULX_BLOCKS \
  "2:\n\t"             \
  "jrcxz 3f\n\t" AX_MULX_BLOCK "leaq 4(%%rcx), %%rcx\n\t" "jmp 2b\n" "3:\n\t"
// The row's top limb, not written before: the last high half and both
// chains' carries (their sum fits: the row's sum does).
#define AX_MULX_FRESH_TOP                                                         \
  "movl $0, %%eax\n\t" "adoxq %%rax, %%r8\n\t" "adcxq %%rax, %%r8\n\t" \
  "movq %%r8, (%[t])\n\t"
// One limb alone, the high half moved back to r8.
#define AX_MULX_SINGLE                                    \
  "mulxq (%[x],%%rcx,8), %%rax, %%r9\n\t"                 \
  "adcxq (%[t],%%rcx,8), %%rax\n\t" "adoxq %%r8, %%rax\n\t" \
  "movq %%rax, (%[t],%%rcx,8)\n\t" "movq %%r9, %%r8\n\t"  \
  "leaq 1(%%rcx), %%rcx\n\t"

// T[0 .. 2K) := A * B, one row per limb of B: row i adds A * B[i] to
// T[i .. i + K) and writes T[i + K].
[[gnu::target("bmi2,adx")]] void Product(uint64_t* T, const uint64_t* A, const uint64_t* B, size_t K) {
  for (size_t i = 0; i < K; ++i) T[i] = 0;
  uint64_t* Row = T + K;
  size_t Rows = K;
  asm volatile(
      "1:\n\t"
      "movq (%[b]), %%rdx\n\t"
      "movq %[negk], %%rcx\n\t"
      "xorl %%r8d, %%r8d\n\t"  // no high half yet; both flags clear
      AX_MULX_BLOCKS AX_MULX_FRESH_TOP
      "leaq 8(%[b]), %[b]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 1b\n\t"
      : [b] "+r"(B), [t] "+r"(Row), [rows] "+r"(Rows)
      : [x] "r"(A + K), [negk] "r"(uint64_t(0) - K)
      : "rax", "rcx", "rdx", "r8", "r9", "cc", "memory");
}

// One row of the square's cross products: T[2i + 1 .. i + K) += A[i] *
// A[i + 1 .. K), T[i + K] written; SINGLES limbs alone first, so that the
// rest (K - 1 - i less them) is whole blocks.
#define AX_SQR_ROW(SINGLES)                                         \
  "movq (%[a]), %%rdx\n\t"                                          \
  "movq %[negl], %%rcx\n\t"                                         \
  "xorl %%r8d, %%r8d\n\t" SINGLES AX_MULX_BLOCKS AX_MULX_FRESH_TOP \
  "leaq 8(%[a]), %[a]\n\t"                                          \
  "leaq 8(%[t]), %[t]\n\t"                                          \
  "incq %[negl]\n\t"

// T[0 .. 2K) := A^2: the cross products A[i] * A[j], i < j, once each, then
// doubled with the squares A[i]^2 added on the diagonal in one pass (the
// doubling on the carry flag's chain, the squares on the overflow flag's).
[[gnu::target("bmi2,adx")]] void Square(uint64_t* T, const uint64_t* A, size_t K) {
  for (size_t i = 0; i < K; ++i) T[i] = 0;
  const uint64_t* Ai = A;
  uint64_t* Row = T + K;
  uint64_t NegL = uint64_t(1) - K;  // row i has K - 1 - i limbs
  size_t Groups = K / 4;
  // Rows 4g .. 4g + 3 have 3, 2, 1 and 0 limbs over whole blocks (K is a
  // multiple of 4); the last row of all has no limbs and writes a zero top.
  asm volatile(
      "1:\n\t"
      AX_SQR_ROW(AX_MULX_SINGLE AX_MULX_SINGLE AX_MULX_SINGLE)
      AX_SQR_ROW(AX_MULX_SINGLE AX_MULX_SINGLE)
      AX_SQR_ROW(AX_MULX_SINGLE)
      AX_SQR_ROW("")
      "decq %[groups]\n\t"
      "jnz 1b\n\t"
      : [a] "+r"(Ai), [t] "+r"(Row), [negl] "+r"(NegL), [groups] "+r"(Groups)
      : [x] "r"(A + K)
      : "rax", "rcx", "rdx", "r8", "r9", "cc", "memory");
  uint64_t* Pair = T;
  asm volatile(
      "movq %[negk], %%rcx\n\t"
      "xorl %%eax, %%eax\n\t"
      "4:\n\t"
      "movq (%[x],%%rcx,8), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%r9\n\t"
      "movq (%[p]), %%r8\n\t"
      "movq 8(%[p]), %%rdx\n\t"
      "adcxq %%r8, %%r8\n\t" "adoxq %%rax, %%r8\n\t"
      "adcxq %%rdx, %%rdx\n\t" "adoxq %%r9, %%rdx\n\t"
      "movq %%r8, (%[p])\n\t"
      "movq %%rdx, 8(%[p])\n\t"
      "leaq 16(%[p]), %[p]\n\t"
      "leaq 1(%%rcx), %%rcx\n\t"
      "jrcxz 5f\n\t"
      "jmp 4b\n"
      "5:\n\t"
      : [p] "+r"(Pair)
      : [x] "r"(A + K), [negk] "r"(uint64_t(0) - K)
      : "rax", "rcx", "rdx", "r8", "r9", "cc", "memory");
}

// Out := T / 2^(64 K) mod N for T < 2^(64 K) N in T[0 .. 2K) (overwritten):
// row i adds m N to T[i .. i + K), m making T[i] zero, its top carry held
// over to the next row's top limb; then N taken off T[K .. 2K) and the
// carry, and the difference kept unless that borrows.
[[gnu::target("bmi2,adx")]] void Reduce(uint64_t* Out, uint64_t* T, const uint64_t* N, uint64_t N0, size_t K) {
  const uint64_t* Low = T;
  uint64_t* Row = T + K;
  uint64_t Top = 0;
  size_t Rows = K;
  const uint64_t NegK = uint64_t(0) - K;
  asm volatile(
      "1:\n\t"
      "movq (%[low]), %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "movq %[negk], %%rcx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      AX_MULX_BLOCKS
      // The top limb had a value: it takes both chains' carries, the last
      // high half and the carry held over, and hands its own carry on (the
      // sum of all of them stays below 2^65: at most one carry out).
      "movq (%[t]), %%rax\n\t"
      "adcxq %[top], %%rax\n\t"
      "adoxq %%r8, %%rax\n\t"
      "movq %%rax, (%[t])\n\t"
      "movl $0, %k[top]\n\t"
      "movl $0, %%r9d\n\t"
      "adcxq %%r9, %[top]\n\t"
      "adoxq %%r9, %[top]\n\t"
      "leaq 8(%[low]), %[low]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 1b\n\t"
      : [low] "+r"(Low), [t] "+r"(Row), [rows] "+r"(Rows), [top] "+r"(Top)
      : [x] "r"(N + K), [negk] "r"(NegK), [n0] "rm"(N0)
      : "rax", "rcx", "rdx", "r8", "r9", "cc", "memory");
  // Top:T[K .. 2K) < 2N.
  asm volatile(
      "movq %[negk], %%rcx\n\t"
      "clc\n\t"
      "6:\n\t"
      "movq (%[u],%%rcx,8), %%rax\n\t"
      "sbbq (%[n],%%rcx,8), %%rax\n\t"
      "movq %%rax, (%[o],%%rcx,8)\n\t"
      "leaq 1(%%rcx), %%rcx\n\t"
      "jrcxz 7f\n\t"
      "jmp 6b\n"
      "7:\n\t"
      "sbbq $0, %[top]\n\t"  // borrows when Top:U was below N: keep U
      "movq %[negk], %%rcx\n\t"
      "8:\n\t"
      "movq (%[o],%%rcx,8), %%rax\n\t"
      "cmovcq (%[u],%%rcx,8), %%rax\n\t"
      "movq %%rax, (%[o],%%rcx,8)\n\t"
      "leaq 1(%%rcx), %%rcx\n\t"
      "jrcxz 9f\n\t"
      "jmp 8b\n"
      "9:\n\t"
      : [top] "+r"(Top)
      : [u] "r"(T + 2 * K), [n] "r"(N + K), [o] "r"(Out + K), [negk] "r"(NegK)
      : "rax", "rcx", "cc", "memory");
}

#undef AX_MULX_STEP
#undef AX_MULX_BLOCK
#undef AX_MULX_BLOCKS
#undef AX_MULX_FRESH_TOP
#undef AX_MULX_SINGLE
#undef AX_SQR_ROW

}  // namespace

bool MulxSupported() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Bmi2) && CpuHas(TCpuFeature::Adx);
  return Has;
}

void MulxMontMul(uint64_t* Out, const uint64_t* A, const uint64_t* B, const uint64_t* N, uint64_t N0,
                 uint64_t* Scratch, size_t K) {
  Product(Scratch, A, B, K);
  Reduce(Out, Scratch, N, N0, K);
}

void MulxMontSqr(uint64_t* Out, const uint64_t* A, const uint64_t* N, uint64_t N0, uint64_t* Scratch, size_t K) {
  Square(Scratch, A, K);
  Reduce(Out, Scratch, N, N0, K);
}

#else

bool MulxSupported() noexcept { return false; }
void MulxMontMul(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, uint64_t*, size_t) {}
void MulxMontSqr(uint64_t*, const uint64_t*, const uint64_t*, uint64_t, uint64_t*, size_t) {}

#endif

}  // namespace ax
