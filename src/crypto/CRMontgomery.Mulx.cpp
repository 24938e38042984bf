#include "crypto/CRMontgomery.Mulx.h"

#include "crypto/CryptoLayer.h"

namespace ax {

#if defined(__x86_64__)

namespace {

// Every row adds x[0 .. L) * rdx to t[0 .. L): limb j's low half goes in on
// the carry flag's chain (adcx), the high half of limb j - 1 on the
// overflow flag's (adox), this limb's high half waits in r8 or r9 for the
// next. A row ends with its top limb, t[L], and both chains' carries.
//
// Two forms of each routine. Where the limb count is known when compiled
// (the usual RSA, DSA and Diffie-Hellman sizes), a row is unrolled by the
// assembler (.rept, the offsets constants in %[x] and %[t]). Otherwise the
// limbs are walked in blocks of four with a negative index in rcx counting
// up to zero (%[x] and %[t] then point past the row's limbs): lea and jrcxz
// leave both flags alone, which carry the chains from block to block.

// ---- Rows of any length ------------------------------------------------------

#define AX_MULX_STEP(OFF, HIIN, HIOUT)                  \
  "mulxq " OFF "(%[x],%%rcx,8), %%rax, %%" HIOUT "\n\t" \
  "adcxq " OFF "(%[t],%%rcx,8), %%rax\n\t"              \
  "adoxq %%" HIIN ", %%rax\n\t"                         \
  "movq %%rax, " OFF "(%[t],%%rcx,8)\n\t"
#define AX_MULX_BLOCK                                                                     \
  AX_MULX_STEP("", "r8", "r9") AX_MULX_STEP("8", "r9", "r8") AX_MULX_STEP("16", "r8", "r9") \
      AX_MULX_STEP("24", "r9", "r8")
// The blocks of a row, from rcx up to zero (none when rcx is zero).
#define AX_MULX_BLOCKS \
  "2:\n\t"             \
  "jrcxz 3f\n\t" AX_MULX_BLOCK "leaq 4(%%rcx), %%rcx\n\t" "jmp 2b\n" "3:\n\t"
// One limb alone, its high half moved back to r8.
#define AX_MULX_SINGLE                                      \
  "mulxq (%[x],%%rcx,8), %%rax, %%r9\n\t"                   \
  "adcxq (%[t],%%rcx,8), %%rax\n\t" "adoxq %%r8, %%rax\n\t" \
  "movq %%rax, (%[t],%%rcx,8)\n\t" "movq %%r9, %%r8\n\t"    \
  "leaq 1(%%rcx), %%rcx\n\t"

// ---- Rows of a length known when compiled ----------------------------------

// Limbs ax_j and ax_j + 1 of a row whose t starts ax_t limbs past %[t].
#define AX_MULX_PAIR_AT                                                                            \
  "mulxq 8*ax_j(%[x]), %%rax, %%r9\n\t" "adcxq 8*(ax_t+ax_j)(%[t]), %%rax\n\t"                     \
  "adoxq %%r8, %%rax\n\t" "movq %%rax, 8*(ax_t+ax_j)(%[t])\n\t"                                    \
  "mulxq 8*ax_j+8(%[x]), %%rax, %%r8\n\t" "adcxq 8*(ax_t+ax_j)+8(%[t]), %%rax\n\t"                 \
  "adoxq %%r9, %%rax\n\t" "movq %%rax, 8*(ax_t+ax_j)+8(%[t])\n\t" ".set ax_j, ax_j+2\n\t"
#define AX_MULX_SINGLE_AT                                                         \
  "mulxq 8*ax_j(%[x]), %%rax, %%r9\n\t" "adcxq 8*(ax_t+ax_j)(%[t]), %%rax\n\t"    \
  "adoxq %%r8, %%rax\n\t" "movq %%rax, 8*(ax_t+ax_j)(%[t])\n\t" "movq %%r9, %%r8\n\t" \
  ".set ax_j, ax_j+1\n\t"
// A whole row of %c[k] limbs of %[x] at %[t].
#define AX_MULX_ROW_FIXED \
  ".set ax_t, 0\n\t" ".set ax_j, 0\n\t" ".rept %c[k]/2\n\t" AX_MULX_PAIR_AT ".endr\n\t"

// The top limb of a row, not written before: the last high half and both
// chains' carries (their sum fits, as the row's sum does). TOP is the
// operand that addresses it.
#define AX_MULX_FRESH_TOP(TOP) \
  "movl $0, %%eax\n\t" "adoxq %%rax, %%r8\n\t" "adcxq %%rax, %%r8\n\t" "movq %%r8, " TOP "\n\t"
// The top limb of a reduction row, which has a value: it takes both chains'
// carries, the last high half and the carry held over from the row before,
// and holds over its own (all of it stays below 2^65: one carry at most).
#define AX_MULX_HELD_TOP(TOP)                                                                  \
  "movq " TOP ", %%rax\n\t" "adcxq %[top], %%rax\n\t" "adoxq %%r8, %%rax\n\t"                    \
  "movq %%rax, " TOP "\n\t" "movl $0, %k[top]\n\t" "movl $0, %%r9d\n\t" "adcxq %%r9, %[top]\n\t" \
  "adoxq %%r9, %[top]\n\t"

// T[0 .. 2K) := A * B: row i adds A * B[i] to T[i .. i + K), T[i + K] new.
[[gnu::target("bmi2,adx")]] void Product(uint64_t* T, const uint64_t* A, const uint64_t* B, size_t K) {
  for (size_t i = 0; i < K; ++i) T[i] = 0;
  uint64_t* Row = T + K;
  size_t Rows = K;
  asm volatile(
      "1:\n\t"
      "movq (%[b]), %%rdx\n\t"
      "movq %[negk], %%rcx\n\t"
      "xorl %%r8d, %%r8d\n\t"  // no high half yet; both flags clear
      AX_MULX_BLOCKS AX_MULX_FRESH_TOP("(%[t])")
      "leaq 8(%[b]), %[b]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 1b\n\t"
      : [b] "+r"(B), [t] "+r"(Row), [rows] "+r"(Rows)
      : [x] "r"(A + K), [negk] "r"(uint64_t(0) - K)
      : "rax", "rcx", "rdx", "r8", "r9", "cc", "memory");
}

template <size_t K>
[[gnu::target("bmi2,adx")]] void ProductFixed(uint64_t* T, const uint64_t* A, const uint64_t* B) {
  for (size_t i = 0; i < K; ++i) T[i] = 0;
  uint64_t* Row = T;
  size_t Rows = K;
  asm volatile(
      "1:\n\t"
      "movq (%[b]), %%rdx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      AX_MULX_ROW_FIXED AX_MULX_FRESH_TOP("8*%c[k](%[t])")
      "leaq 8(%[b]), %[b]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 1b\n\t"
      : [b] "+r"(B), [t] "+r"(Row), [rows] "+r"(Rows)
      : [x] "r"(A), [k] "i"(K)
      : "rax", "rdx", "r8", "r9", "cc", "memory");
}

// The doubling of the cross products and the squares on the diagonal, in
// one pass over T: T[2i .. 2i + 1] := 2 T[2i .. 2i + 1] + A[i]^2, the
// doubling on the carry flag's chain and the squares on the overflow
// flag's.
#define AX_SQR_DIAGONAL(I)                                                                   \
  "movq 8*" I "(%[a]), %%rdx\n\t" "mulxq %%rdx, %%rax, %%r9\n\t" "movq 16*" I "(%[p]), %%r8\n\t" \
  "movq 16*" I "+8(%[p]), %%rdx\n\t" "adcxq %%r8, %%r8\n\t" "adoxq %%rax, %%r8\n\t"            \
  "adcxq %%rdx, %%rdx\n\t" "adoxq %%r9, %%rdx\n\t" "movq %%r8, 16*" I "(%[p])\n\t"             \
  "movq %%rdx, 16*" I "+8(%[p])\n\t"

// One row of the square's cross products: T[2i + 1 .. i + K) += A[i] *
// A[i + 1 .. K), T[i + K] new; SINGLES limbs alone first, so that the rest
// (K - 1 - i less them) is whole blocks.
#define AX_SQR_ROW(SINGLES)                                                      \
  "movq (%[a]), %%rdx\n\t"                                                       \
  "movq %[negl], %%rcx\n\t"                                                      \
  "xorl %%r8d, %%r8d\n\t" SINGLES AX_MULX_BLOCKS AX_MULX_FRESH_TOP("(%[t])") \
  "leaq 8(%[a]), %[a]\n\t"                                                       \
  "leaq 8(%[t]), %[t]\n\t"                                                       \
  "incq %[negl]\n\t"

// T[0 .. 2K) := A^2: the cross products A[i] A[j], i < j, once each, then
// doubled with the squares added.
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
  size_t Pairs = K;
  asm volatile(
      "xorl %%eax, %%eax\n\t"
      "4:\n\t"
      AX_SQR_DIAGONAL("0")
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 16(%[p]), %[p]\n\t"
      "leaq -1(%[n]), %[n]\n\t"
      "jrcxz 5f\n\t"
      "jmp 4b\n"
      "5:\n\t"
      : [p] "+r"(Pair), [a] "+r"(A), [n] "+c"(Pairs)
      :
      : "rax", "rdx", "r8", "r9", "cc", "memory");
}

// The same unrolled whole (for up to 32 limbs: the code grows with the
// square of the count).
template <size_t K>
[[gnu::target("bmi2,adx")]] void SquareFixed(uint64_t* T, const uint64_t* A) {
  static_assert(K <= 32, "unrolled up to 32 limbs");
  for (size_t i = 0; i < K; ++i) T[i] = 0;
  asm volatile(
      ".set ax_i, 0\n\t"
      ".rept %c[k]-1\n\t"
      "movq 8*ax_i(%[x]), %%rdx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      ".set ax_t, ax_i\n\t"
      ".set ax_j, ax_i+1\n\t"
      ".if (%c[k]-1-ax_i) %% 2\n\t" AX_MULX_SINGLE_AT ".endif\n\t"
      ".rept (%c[k]-1-ax_i)/2\n\t" AX_MULX_PAIR_AT ".endr\n\t"
      AX_MULX_FRESH_TOP("8*(ax_i+%c[k])(%[t])")
      ".set ax_i, ax_i+1\n\t"
      ".endr\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%rax, 8*(2*%c[k]-1)(%[t])\n\t"
      ".set ax_i, 0\n\t"
      ".rept %c[k]\n\t"
      AX_SQR_DIAGONAL("ax_i")
      ".set ax_i, ax_i+1\n\t"
      ".endr\n\t"
      :
      : [x] "r"(A), [a] "r"(A), [t] "r"(T), [p] "r"(T), [k] "i"(K)
      : "rax", "rdx", "r8", "r9", "cc", "memory");
}

// Out := Top:U - N when that does not borrow, else U (Top:U < 2N).
[[gnu::target("bmi2,adx")]] void FinalSubtract(uint64_t* Out, const uint64_t* U, uint64_t Top, const uint64_t* N,
                                              size_t K) {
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
      : [u] "r"(U + K), [n] "r"(N + K), [o] "r"(Out + K), [negk] "r"(uint64_t(0) - K)
      : "rax", "rcx", "cc", "memory");
}

template <size_t K>
[[gnu::target("bmi2,adx")]] void FinalSubtractFixed(uint64_t* Out, const uint64_t* U, uint64_t Top,
                                                   const uint64_t* N) {
  asm volatile(
      "movq (%[u]), %%rax\n\t"
      "subq (%[n]), %%rax\n\t"
      "movq %%rax, (%[o])\n\t"
      ".set ax_j, 1\n\t"
      ".rept %c[k]-1\n\t"
      "movq 8*ax_j(%[u]), %%rax\n\t"
      "sbbq 8*ax_j(%[n]), %%rax\n\t"
      "movq %%rax, 8*ax_j(%[o])\n\t"
      ".set ax_j, ax_j+1\n\t"
      ".endr\n\t"
      "sbbq $0, %[top]\n\t"  // borrows when Top:U was below N: keep U
      ".set ax_j, 0\n\t"
      ".rept %c[k]\n\t"
      "movq 8*ax_j(%[o]), %%rax\n\t"
      "cmovcq 8*ax_j(%[u]), %%rax\n\t"
      "movq %%rax, 8*ax_j(%[o])\n\t"
      ".set ax_j, ax_j+1\n\t"
      ".endr\n\t"
      : [top] "+r"(Top)
      : [u] "r"(U), [n] "r"(N), [o] "r"(Out), [k] "i"(K)
      : "rax", "cc", "memory");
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
  asm volatile(
      "1:\n\t"
      "movq (%[low]), %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "movq %[negk], %%rcx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      AX_MULX_BLOCKS AX_MULX_HELD_TOP("(%[t])")
      "leaq 8(%[low]), %[low]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 1b\n\t"
      : [low] "+r"(Low), [t] "+r"(Row), [rows] "+r"(Rows), [top] "+r"(Top)
      : [x] "r"(N + K), [negk] "r"(uint64_t(0) - K), [n0] "rm"(N0)
      : "rax", "rcx", "rdx", "r8", "r9", "cc", "memory");
  FinalSubtract(Out, T + K, Top, N, K);
}

template <size_t K>
[[gnu::target("bmi2,adx")]] void ReduceFixed(uint64_t* Out, uint64_t* T, const uint64_t* N, uint64_t N0) {
  uint64_t* Row = T;
  uint64_t Top = 0;
  size_t Rows = K;
  asm volatile(
      "1:\n\t"
      "movq (%[t]), %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      AX_MULX_ROW_FIXED AX_MULX_HELD_TOP("8*%c[k](%[t])")
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 1b\n\t"
      : [t] "+r"(Row), [rows] "+r"(Rows), [top] "+r"(Top)
      : [x] "r"(N), [n0] "rm"(N0), [k] "i"(K)
      : "rax", "rdx", "r8", "r9", "cc", "memory");
  FinalSubtractFixed<K>(Out, T + K, Top, N);
}

#undef AX_MULX_STEP
#undef AX_MULX_BLOCK
#undef AX_MULX_BLOCKS
#undef AX_MULX_SINGLE
#undef AX_MULX_PAIR_AT
#undef AX_MULX_SINGLE_AT
#undef AX_MULX_ROW_FIXED
#undef AX_MULX_FRESH_TOP
#undef AX_MULX_HELD_TOP
#undef AX_SQR_DIAGONAL
#undef AX_SQR_ROW

// The entry points, Scratch holding the double-length product.
void MulAny(uint64_t* Out, const uint64_t* A, const uint64_t* B, const uint64_t* N, uint64_t N0, uint64_t* Scratch,
            size_t K) {
  Product(Scratch, A, B, K);
  Reduce(Out, Scratch, N, N0, K);
}
void SqrAny(uint64_t* Out, const uint64_t* A, const uint64_t* N, uint64_t N0, uint64_t* Scratch, size_t K) {
  Square(Scratch, A, K);
  Reduce(Out, Scratch, N, N0, K);
}
void RedAny(uint64_t* Out, uint64_t* T, const uint64_t* N, uint64_t N0, size_t K) { Reduce(Out, T, N, N0, K); }

template <size_t K>
void MulFixed(uint64_t* Out, const uint64_t* A, const uint64_t* B, const uint64_t* N, uint64_t N0, uint64_t* Scratch,
              size_t) {
  ProductFixed<K>(Scratch, A, B);
  ReduceFixed<K>(Out, Scratch, N, N0);
}
template <size_t K>
void SqrFixed(uint64_t* Out, const uint64_t* A, const uint64_t* N, uint64_t N0, uint64_t* Scratch, size_t) {
  if constexpr (K <= 32)
    SquareFixed<K>(Scratch, A);
  else
    Square(Scratch, A, K);
  ReduceFixed<K>(Out, Scratch, N, N0);
}
template <size_t K>
void RedFixed(uint64_t* Out, uint64_t* T, const uint64_t* N, uint64_t N0, size_t) {
  ReduceFixed<K>(Out, T, N, N0);
}

}  // namespace

bool MulxSupported() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Bmi2) && CpuHas(TCpuFeature::Adx);
  return Has;
}

TMulxForms MulxFormsFor(size_t K) {
  switch (K) {
    case 8: return {MulFixed<8>, SqrFixed<8>, RedFixed<8>};
    case 16: return {MulFixed<16>, SqrFixed<16>, RedFixed<16>};
    case 24: return {MulFixed<24>, SqrFixed<24>, RedFixed<24>};
    case 32: return {MulFixed<32>, SqrFixed<32>, RedFixed<32>};
    case 48: return {MulFixed<48>, SqrFixed<48>, RedFixed<48>};
    case 64: return {MulFixed<64>, SqrFixed<64>, RedFixed<64>};
    default: return {MulAny, SqrAny, RedAny};
  }
}

#else

bool MulxSupported() noexcept { return false; }
TMulxForms MulxFormsFor(size_t) { return {}; }

#endif

}  // namespace ax
