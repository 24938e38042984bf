// TBigInteger: the arbitrary-precision signed integer used for Access decimal
// values and for all public-key arithmetic.
//
// Representation: an array of 32-bit words, least significant first, in two's
// complement. FUsedLength words carry the value; a value is negative exactly
// when the array is longer than the used length and the word at index
// FUsedLength (the sign word) is 0xFFFFFFFF. Every word of a negative value
// from the used length to the end of the array is 0xFFFFFFFF; a non-negative
// value has zero words there (or none). The top bit of the top used word says
// nothing about the sign: [0xFFFFFFFF, 0] with used length 1 is 4294967295.
//
// Normal forms, which every operation yields:
// - non-negative: used length >= 1 and a non-zero top used word, except the
//   value 0, which is one zero word;
// - negative: the fewest words whose top word is not zero
//   (-1 = [FFFFFFFF], -2^32 = [0, FFFFFFFF], -(2^64-2^32+1) = [FFFFFFFF, 0, FFFFFFFF]).
//
// A default-constructed value has no words at all (the empty value); it reads
// as zero everywhere and prints as the empty text.
//
// Operations that yield a value return a new TBigInteger; operands are left
// unchanged. Errors are EScError with a code whose text is the message
// ("Value negative underflow", "Invalid input arguments", ...).
#pragma once

#include "rtl/Types.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/Bcd.h"
#include "rtl/Classes.h"
#include "rtl/Threads.h"

namespace ax {

using TLongWordArr = std::vector<uint32_t>;
using TIntArr = std::vector<int32_t>;

// Fills Count bytes at Buffer with random bytes.
using TBigIntegerRandomFunc = std::function<void(uint8_t* Buffer, size_t Count)>;

// The unit random generator from which Miller-Rabin draws its witnesses. The
// crypto layer's start sets it (operating-system random bytes by default) and
// its stop clears it; without one, the prime tests raise "Internal Error".
void SetBigIntegerRandom(TBigIntegerRandomFunc Random);
TBigIntegerRandomFunc GetBigIntegerRandom();
// Operating-system random bytes (getrandom).
void BigIntegerSystemRandom(uint8_t* Buffer, size_t Count);
// Unit initialisation and finalisation (CryptoLayer.cpp).
void InitBigInteger();
void DoneBigInteger();

class TBigInteger : public TPersistent {
  AX_CLASS(TBigInteger, TPersistent)
 public:
  // Create: the empty value (no words, used length 0).
  TBigInteger() = default;
  // CreateCopy: the same words, capacity and used length; no cached context.
  TBigInteger(const TBigInteger& Source);
  TBigInteger(TBigInteger&& Source) noexcept;
  TBigInteger& operator=(const TBigInteger& Source);
  TBigInteger& operator=(TBigInteger&& Source) noexcept;
  // Wipes the words before releasing them.
  ~TBigInteger() override;

  static TBigInteger CreateFromInt64(int64_t Value);
  // Value's magnitude with its sign, or (AsUnsigned) its bit pattern read as
  // an unsigned 64-bit number.
  static TBigInteger CreateFromValue(int64_t Value, bool AsUnsigned);
  static TBigInteger CreateCopy(const TBigInteger& Source) { return TBigInteger(Source); }
  // Words most significant first; at least one word.
  static TBigInteger CreateFromWords(const TLongWordArr& Words);
  // Text in Radix: an optional leading "-", digits 0-9 and letters (either
  // case) below Radix; characters of code 32 or below around it are ignored.
  static TBigInteger CreateFromString(const std::string& Text, int32_t Radix = 10);
  // Unsigned big-endian bytes.
  static TBigInteger CreateFromBytes(const TBytes& Data);
  static TBigInteger CreateFromBytesRange(const TBytes& Data, int32_t Offset, int32_t Count);
  // The non-negative integer of all the digits of Value (sign and places are
  // not read).
  static TBigInteger CreateFromBcd(const TBcd& Value);
  // The same from the raw record fields: Precision digits packed two to a
  // byte, high nibble first, in the 32 bytes at Fraction.
  static TBigInteger CreateFromBcdDigits(uint8_t Precision, const uint8_t* Fraction);

  // In place.
  void SetZero();
  void Normalize();
  // Copies the value of Source (the cached context of Self stays as it is).
  void Assign(const TBigInteger& Source);
  // Any other source raises the assignment error.
  void Assign(const TPersistent* Source) override;

  // Arithmetic.
  TBigInteger Add(const TBigInteger& Other) const;
  TBigInteger AddInt(int64_t Value) const;
  TBigInteger Subtract(const TBigInteger& Other) const;
  TBigInteger SubtractInt(int64_t Value) const;
  TBigInteger Negate() const;
  TBigInteger Abs() const;
  TBigInteger Multiply(const TBigInteger& Other) const;
  TBigInteger MultiplyInt(int64_t Value) const;
  // Quotient truncated toward zero. A zero divisor raises EDivByZero.
  TBigInteger Divide(const TBigInteger& Other) const;
  // Remainder in [0, abs(Other)); the sign of Other plays no part.
  TBigInteger Modulo(const TBigInteger& Other) const;
  TBigInteger ModuloInt(int64_t Value) const;
  TBigInteger Gcd(const TBigInteger& Other) const;
  TBigInteger Max(const TBigInteger& Other) const;
  TBigInteger Min(const TBigInteger& Other) const;

  // Division primitives on non-negative values (magnitudes are used): the
  // caller's Quotient and Remainder are overwritten. DivMod is meant for
  // divisors of two or more words, DivModWord for one word; both accept any.
  static void DivMod(const TBigInteger& Dividend, const TBigInteger& Divisor,
                     TBigInteger& Quotient, TBigInteger& Remainder);
  static void DivModWord(const TBigInteger& Dividend, const TBigInteger& Divisor,
                         TBigInteger& Quotient, TBigInteger& Remainder);

  // Shifts: ShiftLeft multiplies by 2^Bits (a negative value keeps its sign);
  // ShiftRight is the arithmetic shift, floor(Self / 2^Bits). A negative Bits
  // gives an unchanged copy.
  TBigInteger ShiftLeft(int32_t Bits) const;
  TBigInteger ShiftRight(int32_t Bits) const;
  // Self := Self div 2 for a non-negative value, in place.
  void ShiftRightOne();
  // Sets bit Index (two's complement for a negative value), in place. A
  // negative Index raises the invalid-input error.
  void SetBit(int32_t Index);
  // Bit Index of the used words; bits at or above the used length read as 0.
  bool TestBit(int32_t Index) const;
  // Number of significant bits; 0 for zero and for the empty value; a negative
  // value raises the negative-underflow error.
  int32_t BitCount() const;
  bool IsOdd() const;
  // Bitwise OR and AND in two's complement.
  TBigInteger OrBits(const TBigInteger& Other) const;
  TBigInteger AndBits(const TBigInteger& Other) const;

  // Raw word shifts: Words[0 .. Length) shifted left by Bits, the array grown
  // when needed; returns the new used length (zero top words dropped, one
  // kept). ShiftWordsRight shifts the whole array right by Bits.
  static int32_t ShiftWordsLeft(TLongWordArr& Words, int32_t Length, int32_t Bits);
  static int32_t ShiftWordsRight(TLongWordArr& Words, int32_t Bits);

  // Tests and comparisons.
  bool IsNegative() const noexcept;
  bool IsNegativeOrZero() const noexcept;
  bool IsZero() const noexcept;
  bool IsEqual(const TBigInteger& Other) const noexcept;
  bool IsNotEqual(const TBigInteger& Other) const noexcept { return !IsEqual(Other); }
  bool GreaterThan(const TBigInteger& Other) const noexcept;
  bool LessThan(const TBigInteger& Other) const noexcept;
  bool GreaterOrEqual(const TBigInteger& Other) const noexcept;
  bool LessOrEqual(const TBigInteger& Other) const noexcept;
  // -1, 0 or 1.
  static int Compare(const TBigInteger& A, const TBigInteger& B) noexcept;

  // The low 64 (32) bits in two's complement; -1 gives -1.
  int64_t ToInt64() const noexcept;
  int32_t ToInt32() const noexcept;

  // Text; Radix 2 .. 36, else the radix error. Upper-case letters, a leading
  // "-" for a negative value; the empty value gives the empty text.
  std::string ToStringRadix(int32_t Radix) const;
  std::string ToString() const { return ToStringRadix(10); }

  // Unsigned big-endian bytes: minimal (zero is one zero byte), or Length
  // bytes left-padded with zeros. Negative values raise the negative-underflow
  // error; a Length below 1 (other than -1) or below the minimal length raises
  // the invalid-input error.
  TBytes ToBytes() const { return ToBytesLength(-1); }
  TBytes ToBytesLength(int32_t Length) const;
  TBytes ToBytesLittleEndian() const;
  // Writes Value's minimal bytes least significant first at Buffer[Offset];
  // returns the number written.
  static int32_t WriteLittleEndian(const TBigInteger& Value, TBytes& Buffer, int32_t Offset);
  // Dest := Source[Offset .. Offset+Count) reversed, with the zero bytes at the
  // end of the range (the top of a little-endian number) dropped, one kept.
  static void CopyReversed(TBytes& Dest, const TBytes& Source, int32_t Offset, int32_t Count);
  static void CopyReversedAll(TBytes& Dest, const TBytes& Source);
  // The used words, least significant first.
  TLongWordArr GetWords() const;

  // The representation, for inspection.
  int32_t GetUsedLength() const noexcept { return FUsedLength; }
  int32_t GetCapacity() const noexcept { return int32_t(FWords.size()); }
  // Word I of the array (sign words included); 0 outside it.
  uint32_t GetWord(int32_t I) const noexcept {
    return (I >= 0 && size_t(I) < FWords.size()) ? FWords[size_t(I)] : 0;
  }

  // Modular arithmetic. A modulus object caches its Barrett context (built by
  // PrepareBarrett, or by its first use in ModPow) under its own lock, so it
  // may be shared by several threads.
  void PrepareBarrett() const;
  void ReleaseBarrett() const;
  // Self mod Modulus for 0 <= Self < b^(2k) (k the modulus's used length);
  // the modulus must be prepared, else the invalid-input error.
  TBigInteger BarrettReduce(const TBigInteger& Modulus) const;
  // (Self * Other) mod Modulus through Modulus's prepared context.
  TBigInteger ModMul(const TBigInteger& Other, const TBigInteger& Modulus) const;
  // Self^Exponent mod abs(Modulus); a negative Self or Exponent raises the
  // not-positive-exponent error.
  TBigInteger ModPow(const TBigInteger& Exponent, const TBigInteger& Modulus) const;
  // x in [0, Modulus) with Self * x = 1 (mod Modulus), else the no-inverse error.
  TBigInteger ModInverse(const TBigInteger& Modulus) const;
  // Self := a random value of exactly BitCount bits (a multiple of 32 gets its
  // two highest bits set). An empty Random raises "Internal Error".
  void GenerateRandomBits(int32_t BitCount, const TBigIntegerRandomFunc& Random);
  // Trial division by the primes below 2000, then Confidence Miller-Rabin
  // rounds with witnesses from the unit random generator.
  bool IsProbablePrime(int32_t Confidence) const;
  bool MillerRabinTest(int32_t Confidence) const;
  // A new odd probable prime of exactly BitCount (at least 2) bits.
  static TBigInteger GenerateProbablePrime(int32_t BitCount, int32_t Confidence,
                                           const TBigIntegerRandomFunc& Random);

  // Polynomials over GF(2): bit i is the coefficient of x^i. A reduction
  // polynomial F has 3 or 5 terms, the lowest the constant 1; its exponent
  // list (descending: m, ..., 0) is cached in F under F's lock.
  void PreparePolyExponents() const;
  TIntArr GetPolyExponents() const;
  // Self mod F; F must be prepared, else the invalid-input error.
  TBigInteger PolyReduce(const TBigInteger& Modulus) const;
  TBigInteger PolyMulMod(const TBigInteger& Other, const TBigInteger& Modulus) const;
  TBigInteger PolySquareMod(const TBigInteger& Modulus) const;
  // The inverse of Self modulo F; 0 (or no inverse) raises the invalid-input error.
  TBigInteger PolyInverseMod(const TBigInteger& Modulus) const;
  // Self * Other^-1 mod F.
  TBigInteger PolyDivMod(const TBigInteger& Other, const TBigInteger& Modulus) const;
  TBigInteger XorBits(const TBigInteger& Other) const;
  void XorInPlace(const TBigInteger& Other);
  // Carry-less products: a * b as (High, Low); (a1:a0) * (b1:b0) as four
  // words, least significant first.
  static void PolyMul1x1(uint32_t A, uint32_t B, uint32_t& High, uint32_t& Low) noexcept;
  static void PolyMul2x2(uint32_t A1, uint32_t A0, uint32_t B1, uint32_t B0, uint32_t R[4]) noexcept;

  bool operator==(const TBigInteger& O) const noexcept { return IsEqual(O); }
  bool operator!=(const TBigInteger& O) const noexcept { return !IsEqual(O); }

 private:
  using Mag = std::vector<uint32_t>;

  // Magnitude (no zero top words; empty for zero) and sign.
  void GetMagnitude(Mag& M, bool& Negative) const;
  static TBigInteger FromMagnitude(Mag M, bool Negative);
  // Two's-complement words sign-extended to Count words.
  void GetExtended(TLongWordArr& W, size_t Count) const;
  static TBigInteger FromTwosComplement(TLongWordArr W);
  // Magnitude arithmetic (no zero top words on input or output).
  static void MagTrim(Mag& A) noexcept;
  static int MagCompare(const Mag& A, const Mag& B) noexcept;
  static Mag MagAdd(const Mag& A, const Mag& B);
  static Mag MagSub(const Mag& A, const Mag& B);  // A >= B
  static Mag MagMul(const Mag& A, const Mag& B);
  // A := A * Mul + Add.
  static void MagMulAddWord(Mag& A, uint32_t Mul, uint32_t Add);
  // A := A div D; returns A mod D. D must not be zero.
  static uint32_t MagDivModWordInPlace(Mag& A, uint32_t D) noexcept;
  // Q := A div B, R := A mod B; a zero B raises EDivByZero.
  static void MagDivMod(const Mag& A, const Mag& B, Mag& Q, Mag& R);
  static Mag MagShiftLeft(const Mag& A, uint64_t Bits);
  static Mag MagShiftRight(const Mag& A, uint64_t Bits);

  // Grows or shrinks the array to Count words, wiping every word released.
  void Resize(size_t Count, uint32_t Fill = 0);
  void Wipe() noexcept;
  // Drops the cached Barrett context and exponent list (the value changes).
  void ReleaseContext();

  TLongWordArr FWords;
  int32_t FUsedLength = 0;

  // Cached contexts, built once under FLock and kept for the object's life
  // (or until its value changes): the Barrett constant of a modulus, or the
  // exponent list of a reduction polynomial.
  mutable TCriticalSection FLock;
  mutable std::atomic<bool> FPrepared{false};
  mutable std::unique_ptr<TBigInteger> FBarrettMu;
  mutable TIntArr FExponents;
};

}  // namespace ax
