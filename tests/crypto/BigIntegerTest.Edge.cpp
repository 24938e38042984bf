// TBigInteger: representation details, edge cases and errors.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "crypto/BigIntegerTestTools.h"
#include "crypto/CRBigInteger.h"
#include "rtl/Exceptions.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

using bigtest::D;
using bigtest::I64;
using bigtest::ScCodeOf;

// Reads every word up to the capacity, not only the used ones, so tests can see the sign word kept
// above the used length.
std::vector<uint32_t> Words(const TBigInteger& V) {
  std::vector<uint32_t> W;
  for (int32_t I = 0; I < V.GetCapacity(); ++I) W.push_back(V.GetWord(I));
  return W;
}

TEST(BigIntegerRepr, MachineIntegers) {
  // -1 uses one word of all ones, and the word above it, at index 1, is also all ones: that is the
  // sign word.
  TBigInteger M1 = I64(-1);
  EXPECT_TRUE(M1.IsNegative());
  EXPECT_EQ(M1.GetUsedLength(), 1);
  EXPECT_EQ(M1.GetWord(0), 0xFFFFFFFFu);
  EXPECT_EQ(M1.GetWord(1), 0xFFFFFFFFu);  // the sign word
  TBigInteger One = M1.Negate();
  EXPECT_EQ(One.GetUsedLength(), 1);
  EXPECT_EQ(One.ToInt64(), 1);

  // With the second argument true, the 64-bit pattern of -1 is read as unsigned, 2^64 - 1, which
  // is positive and needs two used words.
  TBigInteger U = TBigInteger::CreateFromValue(-1, true);
  EXPECT_FALSE(U.IsNegative());
  EXPECT_EQ(U.GetUsedLength(), 2);
  EXPECT_EQ(U.ToStringRadix(16), "FFFFFFFFFFFFFFFF");

  TBigInteger Min = I64(INT64_MIN);
  // -2^63 is stored as the words 0 and 0x80000000 with the all-ones sign word above: capacity 3,
  // used length 2.
  EXPECT_EQ(Words(Min), (std::vector<uint32_t>{0, 0x80000000u, 0xFFFFFFFFu}));
  EXPECT_EQ(Min.GetUsedLength(), 2);
  EXPECT_EQ(Min.ToString(), "-9223372036854775808");
  EXPECT_EQ(Min.ToInt64(), INT64_MIN);
}

TEST(BigIntegerRepr, TopBitOfAWordIsNoSign) {
  // The top bit of the top used word does not make the value negative: one word of all ones reads
  // as 2^32 - 1.
  TBigInteger V = TBigInteger::CreateFromWords({0xFFFFFFFFu});
  EXPECT_FALSE(V.IsNegative());
  EXPECT_EQ(V.BitCount(), 32);
  EXPECT_EQ(V.ToString(), "4294967295");
}

TEST(BigIntegerRepr, NegativeNormalForms) {
  struct {
    const char* Value;
    int32_t Used;
    std::vector<uint32_t> Low;
  } Cases[] = {
      {"-1", 1, {0xFFFFFFFFu}},
      {"-4294967296", 2, {0, 0xFFFFFFFFu}},                                  // -2^32
      {"-18446744069414584321", 3, {0xFFFFFFFFu, 0, 0xFFFFFFFFu}},           // -(2^64-2^32+1)
      {"-2147483648", 1, {0x80000000u}},
  };
  // For each case the low words must match and the word at index Used must be the all-ones sign
  // word. -2^31 fits in one word, while -2^32 keeps a second all-ones word inside its used length.
  for (const auto& C : Cases) {
    TBigInteger V = D(C.Value);
    EXPECT_EQ(V.GetUsedLength(), C.Used) << C.Value;
    for (size_t I = 0; I < C.Low.size(); ++I) EXPECT_EQ(V.GetWord(int32_t(I)), C.Low[I]) << C.Value;
    EXPECT_EQ(V.GetWord(C.Used), 0xFFFFFFFFu) << C.Value;
  }
  // (-2^32) + (2^32 - 1) is -1 in normal form.
  TBigInteger S = D("-4294967296").Add(D("4294967295"));
  // The two-word sum must shrink to the single used word that I64(-1) has; equality and both
  // orderings are then checked against it.
  EXPECT_EQ(S.GetUsedLength(), 1);
  EXPECT_TRUE(S.IsEqual(I64(-1)));
  EXPECT_FALSE(S.LessThan(I64(-1)));
  EXPECT_FALSE(I64(-1).LessThan(S));
}

TEST(BigIntegerRepr, EmptyValueReadsAsZero) {
  // A default value has no words at all. Arithmetic and conversions treat it as zero, but ToString
  // gives an empty string where I64(0) gives "0".
  TBigInteger E;
  EXPECT_EQ(E.GetUsedLength(), 0);
  EXPECT_FALSE(E.IsNegative());
  EXPECT_EQ(E.BitCount(), 0);
  EXPECT_FALSE(E.TestBit(0));
  EXPECT_FALSE(E.IsOdd());
  EXPECT_EQ(E.ToInt64(), 0);
  EXPECT_EQ(E.ToInt32(), 0);
  EXPECT_EQ(E.ToString(), "");
  EXPECT_TRUE(E.IsEqual(I64(0)));
  EXPECT_EQ(E.Add(I64(5)).ToInt64(), 5);
}

TEST(BigIntegerArith, ZeroResults) {
  // Equal operands must cancel to a single zero word, 0 - 1 must give a single word of -1, and
  // negating zero must not give a negative zero.
  TBigInteger Z = D("123456789012345678901234567890").Subtract(D("123456789012345678901234567890"));
  EXPECT_EQ(Z.GetUsedLength(), 1);
  EXPECT_EQ(Z.ToString(), "0");
  TBigInteger M = I64(0).Subtract(I64(1));
  EXPECT_EQ(M.GetUsedLength(), 1);
  EXPECT_EQ(M.ToInt64(), -1);
  TBigInteger N = I64(0).Negate();
  EXPECT_FALSE(N.IsNegative());
  EXPECT_EQ(N.ToString(), "0");
}

TEST(BigIntegerArith, DivisionSigns) {
  struct {
    int64_t A, B, Quot, Mod;
  } Cases[] = {
      {-7, 2, -3, 1}, {7, -2, -3, 1}, {3, 7, 0, 3}, {-7, 3, -2, 2},
      {7, -3, -2, 1}, {-3, 7, 0, 4},  {-6, 3, -2, 0},
  };
  // Divide truncates toward zero, while Modulo lands in [0, |B|) in every case here. For example,
  // -7 / 2 is -3 but -7 mod 2 is 1, so Quot * B + Mod need not equal A.
  for (const auto& C : Cases) {
    EXPECT_EQ(I64(C.A).Divide(I64(C.B)).ToInt64(), C.Quot) << C.A << " / " << C.B;
    EXPECT_EQ(I64(C.A).Modulo(I64(C.B)).ToInt64(), C.Mod) << C.A << " mod " << C.B;
  }
  EXPECT_EQ(I64(-7).ModuloInt(3).ToInt64(), 2);
}

TEST(BigIntegerArith, DivisionByZeroRaises) {
  TBigInteger Q, R;
  // A zero divisor raises EDivByZero whether it is I64(0) or an empty value with no words, through
  // each division entry point listed.
  EXPECT_THROW(I64(5).Divide(I64(0)), EDivByZero);
  EXPECT_THROW(I64(5).Modulo(TBigInteger()), EDivByZero);
  EXPECT_THROW(I64(-5).ModuloInt(0), EDivByZero);
  EXPECT_THROW(TBigInteger::DivMod(D("123456789012345678901"), I64(0), Q, R), EDivByZero);
  EXPECT_THROW(TBigInteger::DivModWord(I64(9), I64(0), Q, R), EDivByZero);
}

TEST(BigIntegerArith, LongDivisionShapes) {
  // A two-word divisor whose top bit is set (no normalising shift).
  TBigInteger V = TBigInteger::CreateFromString("80000000FFFFFFFF", 16);
  // The divisor's top word is 0x80000000, so its top bit is already set. The result is checked
  // through the identity Q * V + R = A, with R below V.
  TBigInteger A = TBigInteger::CreateFromString("123456789ABCDEF0123456789ABCDEF0", 16);
  TBigInteger Q, R;
  TBigInteger::DivMod(A, V, Q, R);
  EXPECT_TRUE(Q.Multiply(V).Add(R).IsEqual(A));
  EXPECT_TRUE(R.LessThan(V));
  // A dividend shorter than the divisor.
  TBigInteger::DivMod(I64(12345), V, Q, R);
  // A dividend shorter than the divisor gives quotient 0 and the dividend itself as the remainder.
  EXPECT_EQ(Q.ToString(), "0");
  EXPECT_EQ(R.ToString(), "12345");
  // Quotient digits that need the add-back step of the long division, and
  // one whose multiply-subtract leaves the top bit set (values from Python).
  struct {
    const char *U, *V, *Q, *R;
  } Cases[] = {
      {"800000000000000000000003", "200000000000000000000001", "3", "200000000000000000000000"},
      {"7FFFFFFF800000000000000000000000", "800000000000000000000001", "FFFFFFFE",
       "7FFFFFFFFFFFFFFF00000002"},
      {"8000000000000000FFFFFFFE00000000", "80000000FFFFFFFF", "FFFFFFFE00000007",
       "7FFFFFF500000007"},
  };
  // Taking the first case: 3 * V = 600000000000000000000003, which leaves U - 3V =
  // 200000000000000000000000, one below V. Results are compared as exact uppercase hex.
  for (const auto& C : Cases) {
    TBigInteger::DivMod(TBigInteger::CreateFromString(C.U, 16), TBigInteger::CreateFromString(C.V, 16), Q, R);
    EXPECT_EQ(Q.ToStringRadix(16), C.Q) << C.U;
    EXPECT_EQ(R.ToStringRadix(16), C.R) << C.U;
  }
}

TEST(BigIntegerArith, GcdAndMinMax) {
  // Gcd ignores the signs of its operands: Gcd(x, 0) is |x| and Gcd(0, 0) is 0.
  EXPECT_EQ(I64(0).Gcd(I64(0)).ToString(), "0");
  EXPECT_EQ(I64(-12).Gcd(I64(18)).ToString(), "6");
  EXPECT_EQ(I64(-12).Gcd(I64(0)).ToString(), "12");
  EXPECT_EQ(I64(-3).Max(I64(2)).ToInt64(), 2);
  EXPECT_EQ(I64(-3).Min(I64(2)).ToInt64(), -3);
}

TEST(BigIntegerBits, ShiftsAndBits) {
  TBigInteger P = I64(1).ShiftLeft(32);
  EXPECT_EQ(P.GetUsedLength(), 2);
  EXPECT_EQ(P.ToString(), "4294967296");
  EXPECT_EQ(P.ShiftRight(32).ToString(), "1");
  // Right shifts of negative values round toward minus infinity, as an arithmetic shift does: -5
  // >> 1 is -3, not -2, and -1 stays -1.
  EXPECT_EQ(I64(-1).ShiftRight(1).ToInt64(), -1);
  EXPECT_EQ(D("-4294967296").ShiftRight(1).ToInt64(), -2147483648LL);
  EXPECT_EQ(I64(-5).ShiftRight(1).ToInt64(), -3);
  // A negative shift count leaves the value unchanged rather than shifting the other way.
  EXPECT_EQ(I64(12).ShiftLeft(-3).ToInt64(), 12);

  TBigInteger Z = I64(0);
  // Bit 64 is bit 0 of word 2, so setting it on zero grows the value to three used words.
  Z.SetBit(64);
  EXPECT_EQ(Z.GetUsedLength(), 3);
  EXPECT_EQ(Z.ToStringRadix(16), "10000000000000000");
  EXPECT_TRUE(Z.TestBit(64));
  EXPECT_FALSE(Z.TestBit(63));
  // Bits past the stored words and negative bit indexes read as clear instead of raising; SetBit,
  // though, refuses a negative index.
  EXPECT_FALSE(Z.TestBit(200));
  EXPECT_FALSE(Z.TestBit(-1));
  EXPECT_EQ(ScCodeOf([&] { Z.SetBit(-1); }), seInvalidInputArgs);

  TBigInteger S = D("13");
  S.ShiftRightOne();
  EXPECT_EQ(S.ToInt64(), 6);
}

TEST(BigIntegerBits, BitCount) {
  EXPECT_EQ(TBigInteger().BitCount(), 0);
  EXPECT_EQ(I64(0).BitCount(), 0);
  EXPECT_EQ(I64(1).BitCount(), 1);
  EXPECT_EQ(I64(1).ShiftLeft(32).BitCount(), 33);
  // A negative value has no bit count and raises seNegativeUnderflow.
  EXPECT_EQ(ScCodeOf([] { I64(-3).BitCount(); }), seNegativeUnderflow);
}

TEST(BigIntegerCompare, Ordering) {
  TBigInteger A = D("98765432109876543210"), B = D("98765432109876543210");
  EXPECT_FALSE(A.GreaterThan(B));
  EXPECT_TRUE(A.GreaterOrEqual(B));
  EXPECT_TRUE(A.LessOrEqual(B));
  EXPECT_TRUE(D("-4294967296").LessThan(I64(-1)));
  EXPECT_TRUE(I64(0).GreaterThan(D("-99999999999999999999999")));
  EXPECT_TRUE(I64(1).IsNotEqual(I64(-1)));
}

TEST(BigIntegerConvert, ToInt64AndToInt32) {
  EXPECT_EQ(I64(-1).ToInt64(), -1);
  EXPECT_EQ(I64(-1).ToInt32(), -1);
  EXPECT_EQ(D("4294967301").ToInt64(), 4294967301LL);
  EXPECT_EQ(I64(-4294967301LL).ToInt64(), -4294967301LL);
  EXPECT_EQ(I64(-2147483648LL).ToInt64(), -2147483648LL);
  // 4294967295 fills one word with its top bit set and still converts to a positive 64-bit value.
  EXPECT_EQ(D("4294967295").ToInt64(), 4294967295LL);
}

TEST(BigIntegerCopy, CopyAssignAndWipe) {
  TBigInteger A = D("-123456789012345678901234567890");
  TBigInteger B(A);
  EXPECT_TRUE(B.IsEqual(A));
  TBigInteger C;
  C.Assign(A);
  EXPECT_EQ(C.ToString(), "-123456789012345678901234567890");
  // M is compared with A, not B, because B has been moved from.
  TBigInteger M(std::move(B));
  EXPECT_TRUE(M.IsEqual(A));
  EXPECT_THROW(C.Assign(static_cast<const TPersistent*>(nullptr)), EConvertError);
  EXPECT_EQ(A.ClassName(), "TBigInteger");
}

// ---------------------------------------------------------------------------
// Text

TEST(BigIntegerText, Reading) {
  // Surrounding spaces, tabs, CR and LF are trimmed, leading zeros are dropped, and letters are
  // read in either case: "zZ" in radix 36 is 35 * 36 + 35 = 1295.
  struct {
    const char* Text;
    int32_t Radix;
    const char* Want;
  } Cases[] = {
      {"ff", 16, "255"},      {"  -00123  ", 10, "-123"}, {"000", 10, "0"},
      {"zZ", 36, "1295"},     {"\t\n42\r", 10, "42"},     {"-1", 2, "-1"},
      {"18446744073709551616", 10, "18446744073709551616"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TBigInteger::CreateFromString(C.Text, C.Radix).ToString(), C.Want) << C.Text;
}

TEST(BigIntegerText, ReadingErrors) {
  // Text with a digit outside the radix, a plus sign, a "0x" prefix, an inner space, non-ASCII
  // bytes, no digits, or two minus signs is refused as invalid. A minus sign over zero or over
  // nothing raises seNegativeUnderflow instead.
  struct {
    const char* Text;
    int32_t Radix;
    TScErrorCode Code;
  } Cases[] = {
      {"12", 2, seInvalidInputArgs},   {"+5", 10, seInvalidInputArgs},
      {"0x1F", 16, seInvalidInputArgs}, {"1 000", 10, seInvalidInputArgs},
      {"1\xC3\xA9", 16, seInvalidInputArgs}, {"", 10, seInvalidInputArgs},
      {"   ", 10, seInvalidInputArgs},  {"--1", 10, seInvalidInputArgs},
      {"-0", 10, seNegativeUnderflow},  {"-", 10, seNegativeUnderflow},
      {"-000", 10, seNegativeUnderflow},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ScCodeOf([&] { TBigInteger::CreateFromString(C.Text, C.Radix); }), C.Code) << C.Text;
}

TEST(BigIntegerText, Writing) {
  // Digits above 9 come out as uppercase letters, so -35 in radix 36 is "-Z"; the radixes 1, 37, 0
  // and -10 are all refused.
  EXPECT_EQ(I64(255).ToStringRadix(16), "FF");
  EXPECT_EQ(I64(255).ToStringRadix(2), "11111111");
  EXPECT_EQ(I64(-123).ToString(), "-123");
  EXPECT_EQ(I64(0).ToString(), "0");
  EXPECT_EQ(I64(-35).ToStringRadix(36), "-Z");
  for (int32_t Radix : {1, 37, 0, -10})
    EXPECT_EQ(ScCodeOf([&] { I64(5).ToStringRadix(Radix); }), seInvalidBigIntegerRadix) << Radix;
}

// ---------------------------------------------------------------------------
// Bytes

TEST(BigIntegerBytes, Reading) {
  // Bytes are read big-endian and unsigned: {1,0,0,0,0} is 2^32 in two words, 0xFF is 255 rather
  // than -1, and no bytes at all give 0.
  TBigInteger P = TBigInteger::CreateFromBytes({1, 0, 0, 0, 0});
  EXPECT_EQ(P.ToString(), "4294967296");
  EXPECT_EQ(P.GetUsedLength(), 2);
  TBigInteger F = TBigInteger::CreateFromBytes({0xFF});
  EXPECT_FALSE(F.IsNegative());
  EXPECT_EQ(F.ToString(), "255");
  EXPECT_EQ(TBigInteger::CreateFromBytes({}).ToString(), "0");

  TBytes Col(17, 0);
  Col[0] = 0x80;  // the sign byte of a decimal column
  Col[16] = 0x2A;
  // Reading from offset 1 skips the sign byte, so fifteen zero bytes followed by 0x2A give 42.
  // Offset 17 with count 0, just past the end, is allowed and reads as 0.
  EXPECT_EQ(TBigInteger::CreateFromBytesRange(Col, 1, 16).ToString(), "42");
  EXPECT_EQ(TBigInteger::CreateFromBytesRange(Col, 17, 0).ToString(), "0");
}

TEST(BigIntegerBytes, RangeChecks) {
  const TBytes Col(17, 1);
  struct {
    int32_t Offset, Count;
  } Bad[] = {{2, 16}, {-1, 4}, {0, -1}, {INT32_MAX, 1}, {1, INT32_MAX}, {INT32_MIN, 17}, {18, 0}};
  // Each bad pair either runs past the end (2 + 16 = 18 > 17, or offset 18), is negative, or sums
  // beyond the int32 range, as INT32_MAX + 1 does. Both functions must refuse every pair with the
  // same code.
  for (const auto& C : Bad) {
    EXPECT_EQ(ScCodeOf([&] { TBigInteger::CreateFromBytesRange(Col, C.Offset, C.Count); }),
              seInvalidInputArgs)
        << C.Offset << "," << C.Count;
    TBytes Dest;
    EXPECT_EQ(ScCodeOf([&] { TBigInteger::CopyReversed(Dest, Col, C.Offset, C.Count); }),
              seInvalidInputArgs)
        << C.Offset << "," << C.Count;
  }
}

// A decrypted RSA block of 256 bytes written back at its length, for every
// value of its first byte and, under a zero first byte, of its second: the
// leading zero bytes a number does not store come back as zeros.
TEST(BigIntegerBytes, BlockAtItsLengthForEveryLeadingByte) {
  // The fill I * 37 + 11, kept to a byte, gives the block varied bytes. Each pass then steps the
  // first byte, or under a zero first byte the second, through all 256 values.
  TBytes Block(256);
  for (size_t I = 0; I < Block.size(); ++I) Block[I] = uint8_t(I * 37 + 11);
  for (int Position : {0, 1}) {
    for (int Byte = 0; Byte < 256; ++Byte) {
      TBytes B = Block;
      if (Position == 1) B[0] = 0;
      B[size_t(Position)] = uint8_t(Byte);
      // ToBytesLength(256) must give back all 256 bytes, restoring one or two leading zero bytes
      // that the number itself does not hold.
      EXPECT_EQ(TBigInteger::CreateFromBytes(B).ToBytesLength(256), B) << Position << ": " << Byte;
      // One byte longer: one more leading zero.
      TBytes Longer(1, 0);
      Longer.insert(Longer.end(), B.begin(), B.end());
      EXPECT_EQ(TBigInteger::CreateFromBytes(B).ToBytesLength(257), Longer) << Position << ": " << Byte;
    }
  }
  // A 256-byte number does not fit in 255 bytes unless its first byte is 0.
  Block[0] = 1;
  // With a first byte of 1 the value needs all 256 bytes, so a length of 255 is refused. With 0 it
  // fits, and the result is the last 255 bytes.
  EXPECT_EQ(ScCodeOf([&] { TBigInteger::CreateFromBytes(Block).ToBytesLength(255); }), seInvalidInputArgs);
  Block[0] = 0;
  EXPECT_EQ(TBigInteger::CreateFromBytes(Block).ToBytesLength(255), TBytes(Block.begin() + 1, Block.end()));
}

TEST(BigIntegerBytes, Writing) {
  // ToBytes gives the shortest big-endian form, with one zero byte for 0; ToBytesLength pads with
  // leading zeros up to the requested length.
  EXPECT_EQ(I64(0).ToBytes(), TBytes{0});
  EXPECT_EQ(I64(255).ToBytes(), TBytes{0xFF});
  EXPECT_EQ(I64(256).ToBytes(), (TBytes{1, 0}));
  EXPECT_EQ(I64(255).ToBytesLength(4), (TBytes{0, 0, 0, 0xFF}));
  EXPECT_EQ(I64(0).ToBytesLength(16), TBytes(16, 0));
  // 2^32 needs five bytes, more than four. Lengths 0 and -2 are also refused, and negative values
  // raise seNegativeUnderflow.
  EXPECT_EQ(ScCodeOf([] { I64(1).ShiftLeft(32).ToBytesLength(4); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([] { I64(7).ToBytesLength(0); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([] { I64(7).ToBytesLength(-2); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([] { I64(-7).ToBytes(); }), seNegativeUnderflow);
  EXPECT_EQ(ScCodeOf([] { I64(-7).ToBytesLittleEndian(); }), seNegativeUnderflow);

  // A number of -1 bytes (not too large for its length) and a negative one.
  EXPECT_EQ(ScCodeOf([] { I64(-7).ToBytesLength(8); }), seNegativeUnderflow);
  // 0x10000 needs three bytes and is refused at two, while 0xFFFF fills exactly two.
  EXPECT_EQ(ScCodeOf([] { I64(0x10000).ToBytesLength(2); }), seInvalidInputArgs);
  EXPECT_EQ(I64(0xFFFF).ToBytesLength(2), (TBytes{0xFF, 0xFF}));

  // The decimal column round trip: 28 nines in 16 bytes.
  const std::string Nines(28, '9');
  // 10^28 - 1 lies between 2^93 and 2^94, so it needs 94 bits, or 12 bytes: the first four of the
  // 16 bytes are zero and byte 4 is not.
  TBytes B = D(Nines).ToBytesLength(16);
  ASSERT_EQ(B.size(), 16u);
  EXPECT_EQ(B[0], 0);
  EXPECT_EQ(B[3], 0);
  EXPECT_NE(B[4], 0);
  TBytes Col(1, 0);
  Col.insert(Col.end(), B.begin(), B.end());
  EXPECT_EQ(TBigInteger::CreateFromBytesRange(Col, 1, 16).ToString(), Nines);
}

TEST(BigIntegerBytes, LittleEndianHelpers) {
  TBytes Dest;
  // The bytes are reversed and the zero bytes from the end of the source are dropped, so {1, 2, 0,
  // 0} becomes {2, 1}. All zeros leave one zero byte, and a zero count gives an empty result.
  TBigInteger::CopyReversed(Dest, {1, 2, 0, 0}, 0, 4);
  EXPECT_EQ(Dest, (TBytes{2, 1}));
  TBigInteger::CopyReversed(Dest, {0, 0}, 0, 2);
  EXPECT_EQ(Dest, TBytes{0});
  TBigInteger::CopyReversed(Dest, {5, 6}, 1, 0);
  EXPECT_TRUE(Dest.empty());
  TBigInteger::CopyReversedAll(Dest, {9, 8, 7});
  EXPECT_EQ(Dest, (TBytes{7, 8, 9}));

  TBytes Buf(6, 0xEE);
  // 0x010203 is written low byte first from offset 2, as 3, 2, 1, and the number of bytes written
  // is returned; the bytes around it keep 0xEE.
  EXPECT_EQ(TBigInteger::WriteLittleEndian(I64(0x010203), Buf, 2), 3);
  EXPECT_EQ(Buf, (TBytes{0xEE, 0xEE, 3, 2, 1, 0xEE}));
  // From offset 4 the three bytes would reach index 6 of a six-byte buffer, so the call is
  // refused, as is a negative offset.
  EXPECT_EQ(ScCodeOf([&] { TBigInteger::WriteLittleEndian(I64(0x010203), Buf, 4); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([&] { TBigInteger::WriteLittleEndian(I64(1), Buf, -1); }), seInvalidInputArgs);
  EXPECT_EQ(I64(0x0102).ToBytesLittleEndian(), (TBytes{2, 1}));
  EXPECT_EQ(D("18446744073709551617").GetWords(), (TLongWordArr{1, 0, 1}));
}

// ---------------------------------------------------------------------------
// BCD

TEST(BigIntegerBcd, DigitsOnly) {
  TBcd V;
  V.Precision = 5;
  V.SignSpecialPlaces = 0x80 | 2;  // negative, two places: neither is read
  // Precision counts digits, two per Fraction byte with the high nibble first: five digits read 1,
  // 2, 3, 4, 5 and ignore the final nibble of 0x50.
  V.Fraction[0] = 0x12;
  V.Fraction[1] = 0x34;
  V.Fraction[2] = 0x50;
  EXPECT_EQ(TBigInteger::CreateFromBcd(V).ToString(), "12345");
  V.Precision = 0;
  EXPECT_EQ(TBigInteger::CreateFromBcd(V).ToString(), "0");
}

TEST(BigIntegerBcd, HostileRecords) {
  TBcd V;
  V.Precision = 65;  // more digits than the record holds
  EXPECT_EQ(ScCodeOf([&] { TBigInteger::CreateFromBcd(V); }), seInvalidInputArgs);
  V.Precision = 2;
  V.Fraction[0] = 0x1A;  // not a decimal digit
  EXPECT_EQ(ScCodeOf([&] { TBigInteger::CreateFromBcd(V); }), seInvalidInputArgs);
  // A full record of 64 digits, all set to 9, is read in full.
  V.Precision = 64;
  for (auto& B : V.Fraction) B = 0x99;
  EXPECT_EQ(TBigInteger::CreateFromBcd(V).ToString(), std::string(64, '9'));
}

}  // namespace
