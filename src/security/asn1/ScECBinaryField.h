// Fixed-width arithmetic of the binary curves y^2 + xy = x^3 + a x^2 + b
// over GF(2^m): elements in 64-bit limbs on the stack, products by the
// carry-less multiply instruction where the processor has it (portable
// integer products otherwise), squarings by spreading bits, reduction by the
// trinomial or pentanomial with word shifts, inversion by a fixed chain of
// squarings and products (a^(2^m - 2)); and the multiple of a point by the
// x-only Montgomery ladder with y recovered at the end, the same steps for
// every scalar of a given length.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/CRBigInteger.h"

namespace ax {

class TBinaryCurveField {
 public:
  // The arithmetic for reduction polynomial F and curve coefficients A and
  // B; null when it has no fixed-width form here: F not of 3 or 5 terms
  // ending in 1, degree m above 575 or a multiple of 64, a middle term above
  // m - 64 (the word-wise reduction folds whole words), or A or B not below
  // 2^m.
  static std::shared_ptr<const TBinaryCurveField> Make(const TBigInteger& F, const TBigInteger& A,
                                                       const TBigInteger& B);

  int32_t Degree() const { return M_; }

  // For values of degree below m (seInvalidInputArgs otherwise). Clmul asks
  // for the carry-less multiply instruction; without it on the processor,
  // or false, the portable products are used. Both give the same values.
  TBigInteger Product(const TBigInteger& X, const TBigInteger& Y, bool Clmul) const;
  TBigInteger Square(const TBigInteger& X, bool Clmul) const;
  // X^-1, and 0 for 0.
  TBigInteger Inverse(const TBigInteger& X, bool Clmul) const;

  // Whether the affine (X, Y) satisfies the curve equation: false as well
  // for a negative coordinate or one of degree m or more.
  bool Contains(const TBigInteger& X, const TBigInteger& Y, bool Clmul) const;

  // K * (X, Y) for a point on the curve with X not 0 and 0 <= K < 2^Bits:
  // Bits ladder steps whatever K, the swaps made by masks. The affine
  // result goes to RX, RY; a multiple at infinity raises sePointInfinitive.
  void MultiplyPoint(const TBigInteger& X, const TBigInteger& Y, const TBigInteger& K, int32_t Bits,
                     bool Clmul, TBigInteger& RX, TBigInteger& RY) const;

  // The reduction polynomial's shape, read by the word-wise reduction.
  struct TReduction {
    int32_t M = 0;          // degree
    int32_t Terms = 0;      // terms below x^m: 2 or 4, the last x^0
    int32_t Exp[4] = {};    // their exponents
    int32_t Word[4] = {};   // a folded word i lands at word i - Word[k] ...
    int32_t Shift[4] = {};  // ... shifted left by Shift[k] (the rest one word up)
  };

 private:
  TBinaryCurveField() = default;
  int32_t M_ = 0;
  int32_t Limbs_ = 0;
  TReduction Red_;
  uint64_t A_[9] = {};
  uint64_t B_[9] = {};
  uint64_t SqrtB_[9] = {};  // b^(2^(m-1)), so that X^4 + b Z^4 = (X^2 + sqrt(b) Z^2)^2
  bool BIsOne_ = false;
};

}  // namespace ax
