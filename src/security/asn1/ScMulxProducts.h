// The 256-bit products of four-limb numbers with the mulx/adcx/adox
// instructions (BMI2 and ADX), as text for inline assembly, shared by the
// fields that reduce them (the prime curves' Montgomery fields and the
// Curve25519 field). They are assembly because the compiler merges the two
// carry chains of adcx and adox into one serial chain, which loses most of
// their gain. Each product is taken row by row, every row's low halves on
// the carry flag's chain and its high halves on the overflow flag's.
// Operands %0..%7 receive the 512-bit product t0..t7, %8 and %9 are
// scratch, %10 and %11 the pointers to A and B (free once the product is
// made). Only for code chosen at run time where the processor has BMI2 and
// ADX.
#pragma once

// Row I of the product: t_I .. t_(I+4) += A * B[I], t_(I+4) new.
#define AX_EC_ROW(I, TI, TI1, TI2, TI3, TI4)                                           \
  "movq " #I "*8(%11), %%rdx\n\t"                                                     \
  "xorl %k8, %k8\n\t"                                                                  \
  "mulxq 0(%10), %8, %9\n\t" "adcxq %8, %" #TI "\n\t" "adoxq %9, %" #TI1 "\n\t"        \
  "mulxq 8(%10), %8, %9\n\t" "adcxq %8, %" #TI1 "\n\t" "adoxq %9, %" #TI2 "\n\t"       \
  "mulxq 16(%10), %8, %9\n\t" "adcxq %8, %" #TI2 "\n\t" "adoxq %9, %" #TI3 "\n\t"      \
  "mulxq 24(%10), %8, %" #TI4 "\n\t" "adcxq %8, %" #TI3 "\n\t" "movl $0, %k8\n\t"      \
  "adoxq %8, %" #TI4 "\n\t" "adcxq %8, %" #TI4 "\n\t"
// t0..t7 := A * B.
#define AX_EC_PRODUCT                                                                  \
  "movq 0(%11), %%rdx\n\t"                                                             \
  "mulxq 0(%10), %0, %1\n\t"                                                           \
  "mulxq 8(%10), %8, %2\n\t" "addq %8, %1\n\t"                                         \
  "mulxq 16(%10), %8, %3\n\t" "adcq %8, %2\n\t"                                        \
  "mulxq 24(%10), %8, %4\n\t" "adcq %8, %3\n\t" "adcq $0, %4\n\t"                      \
  AX_EC_ROW(1, 1, 2, 3, 4, 5) AX_EC_ROW(2, 2, 3, 4, 5, 6) AX_EC_ROW(3, 3, 4, 5, 6, 7)

// t0..t7 := A^2 (A at %10, %11 scratch): the six cross products, doubled,
// and the squares on the diagonal.
#define AX_EC_SQUARE                                                                   \
  "movq 0(%10), %%rdx\n\t"                                                             \
  "mulxq 8(%10), %1, %2\n\t"                                                           \
  "mulxq 16(%10), %8, %3\n\t" "addq %8, %2\n\t"                                        \
  "mulxq 24(%10), %8, %4\n\t" "adcq %8, %3\n\t" "adcq $0, %4\n\t"                      \
  "movq 8(%10), %%rdx\n\t"                                                             \
  "mulxq 16(%10), %8, %9\n\t" "mulxq 24(%10), %11, %5\n\t"                              \
  "addq %8, %3\n\t" "adcq %9, %4\n\t" "adcq $0, %5\n\t" "addq %11, %4\n\t"             \
  "adcq $0, %5\n\t"                                                                    \
  "movq 16(%10), %%rdx\n\t"                                                            \
  "mulxq 24(%10), %8, %6\n\t" "addq %8, %5\n\t" "adcq $0, %6\n\t"                      \
  /* The doubling on the carry flag's chain, the squares on the overflow's. */             \
  "xorl %k7, %k7\n\t"                                                                  \
  "movq 0(%10), %%rdx\n\t" "mulxq %%rdx, %0, %9\n\t"                                    \
  "adcxq %1, %1\n\t" "adoxq %9, %1\n\t"                                                 \
  "movq 8(%10), %%rdx\n\t" "mulxq %%rdx, %8, %9\n\t"                                    \
  "adcxq %2, %2\n\t" "adoxq %8, %2\n\t" "adcxq %3, %3\n\t" "adoxq %9, %3\n\t"            \
  "movq 16(%10), %%rdx\n\t" "mulxq %%rdx, %8, %9\n\t"                                   \
  "adcxq %4, %4\n\t" "adoxq %8, %4\n\t" "adcxq %5, %5\n\t" "adoxq %9, %5\n\t"            \
  "movq 24(%10), %%rdx\n\t" "mulxq %%rdx, %8, %9\n\t"                                   \
  "adcxq %6, %6\n\t" "adoxq %8, %6\n\t" "adcxq %7, %7\n\t" "adoxq %9, %7\n\t"
