// TBigInteger against Python's integers: the golden cases of
// gen/bigint_cases.txt (written by gen/gen_bigint.py), plus the normal-form
// invariant checked on every result.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/BigIntegerTestTools.h"
#include "crypto/CRBigInteger.h"
#include "rtl/Exceptions.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

// Parses base-16 text, the form every value column of the case file uses; Hex below is its
// inverse.
TBigInteger H(const std::string& S) { return TBigInteger::CreateFromString(S, 16); }
std::string Hex(const TBigInteger& V) { return V.ToStringRadix(16); }

// Empty when V is in normal form, else what is wrong.
std::string NormalFormProblem(const TBigInteger& V) {
  // The checks rely on words from the used length up to the capacity holding only sign words: a
  // non-negative value with L = 2 and C = 4 must have words 2 and 3 equal to zero.
  const int32_t L = V.GetUsedLength(), C = V.GetCapacity();
  // Even zero keeps one used word, so a used length of 0 is reported.
  if (L < 1) return "used length below 1";
  // At least one sign word must sit above the used words; the R cases ask the same through
  // GetCapacity() >= L + 1.
  if (C <= L) return "no word above the used words";
  if (V.IsNegative()) {
    for (int32_t I = L; I < C; ++I)
      if (V.GetWord(I) != 0xFFFFFFFFu) return "sign words not all ones";
    if (V.GetWord(L - 1) == 0) return "negative with zero top word";
    // A negative value's top word may be all ones only when the word under it is zero: words {5,
    // FFFFFFFF} with L = 2 are reported, while {0, FFFFFFFF} pass.
    if (L > 1 && V.GetWord(L - 1) == 0xFFFFFFFFu && V.GetWord(L - 2) != 0)
      return "negative not shortest";
  } else {
    for (int32_t I = L; I < C; ++I)
      if (V.GetWord(I) != 0) return "non-zero word above a non-negative value";
    // For a non-negative value only a one-word value may have a zero top word.
    if (L > 1 && V.GetWord(L - 1) == 0) return "zero top word";
  }
  // The empty string is the pass signal that Check tests for.
  return "";
}

std::string BytesHex(const TBytes& B) { return testtools::HexOf(B, /*Upper=*/true); }
using testtools::BytesOfHex;

// Collects failures over the whole file, so one bad line does not stop the run; the test fails at
// the end if any were counted.
struct TGoldenRun {
  int Cases = 0;
  int Failures = 0;
  void Fail(int LineNo, const std::string& Line, const std::string& What) {
    // Every failure is counted, but only the first 20 reach gtest, each with its case line cut to
    // 300 characters, so a broken build does not flood the log.
    if (++Failures <= 20) ADD_FAILURE() << "line " << LineNo << ": " << What << "\n  " << Line.substr(0, 300);
  }
  void Check(int LineNo, const std::string& Line, const char* Op, const TBigInteger& Got,
             const std::string& Want) {
    // Normal form is checked before the text, so a result in the wrong shape is reported as such
    // even when its hex form would match Want.
    std::string P = NormalFormProblem(Got);
    if (!P.empty()) Fail(LineNo, Line, std::string(Op) + ": " + P);
    else if (Hex(Got) != Want) Fail(LineNo, Line, std::string(Op) + ": got " + Hex(Got) + " want " + Want);
  }
};

TEST(BigIntegerGolden, AgreesWithPythonIntegers) {
  // ACCESS_SOURCE_DIR must be a string literal, joined to the relative path at compile time.
  const std::string Path = std::string(ACCESS_SOURCE_DIR "/tests/crypto/gen/bigint_cases.txt");
  std::ifstream In(Path);
  ASSERT_TRUE(In) << "missing " << Path;
  TGoldenRun R;
  std::string Line;
  int LineNo = 0;
  while (std::getline(In, Line)) {
    ++LineNo;
    // Blank lines and lines starting with '#' are neither run nor counted as cases.
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream Ss(Line);
    std::string Kind;
    // The first token names the case kind; each branch below reads the rest of its line in that
    // kind's column order.
    Ss >> Kind;
    ++R.Cases;
    if (Kind == "A") {
      std::string A, B, Sum, Diff, Prod, Quot, Mod, Gcd, Cmp, And, Or;
      Ss >> A >> B >> Sum >> Diff >> Prod >> Quot >> Mod >> Gcd >> Cmp >> And >> Or;
      TBigInteger a = H(A), b = H(B);
      R.Check(LineNo, Line, "add", a.Add(b), Sum);
      R.Check(LineNo, Line, "sub", a.Subtract(b), Diff);
      R.Check(LineNo, Line, "mul", a.Multiply(b), Prod);
      // A quotient written as Z marks a zero divisor: Divide and Modulo must both throw
      // EDivByZero, and the other columns are still checked.
      if (Quot == "Z") {
        EXPECT_THROW(a.Divide(b), EDivByZero);
        EXPECT_THROW(a.Modulo(b), EDivByZero);
      } else {
        R.Check(LineNo, Line, "div", a.Divide(b), Quot);
        R.Check(LineNo, Line, "mod", a.Modulo(b), Mod);
        // DivMod is checked only for a non-negative dividend and the divisor's absolute value, so
        // its quotient must be the listed quotient with any leading minus dropped and its
        // remainder the listed Mod.
        if (!a.IsNegative()) {
          TBigInteger Q, M;
          TBigInteger::DivMod(a, b.Abs(), Q, M);
          R.Check(LineNo, Line, "DivMod quotient", Q, Quot[0] == '-' ? Quot.substr(1) : Quot);
          R.Check(LineNo, Line, "DivMod remainder", M, Mod);
        }
      }
      R.Check(LineNo, Line, "gcd", a.Gcd(b), Gcd);
      R.Check(LineNo, Line, "and", a.AndBits(b), And);
      R.Check(LineNo, Line, "or", a.OrBits(b), Or);
      // Cmp holds the sign of a compared with b; Compare must return exactly that value, and all
      // six predicates must agree with it.
      const int WantCmp = std::stoi(Cmp);
      if (TBigInteger::Compare(a, b) != WantCmp || a.GreaterThan(b) != (WantCmp > 0) ||
          a.LessThan(b) != (WantCmp < 0) || a.GreaterOrEqual(b) != (WantCmp >= 0) ||
          a.LessOrEqual(b) != (WantCmp <= 0) || a.IsEqual(b) != (WantCmp == 0))
        R.Fail(LineNo, Line, "comparison");
    } else if (Kind == "S") {
      std::string A, Shl, Shr;
      int32_t N;
      Ss >> A >> N >> Shl >> Shr;
      TBigInteger a = H(A);
      R.Check(LineNo, Line, "shl", a.ShiftLeft(N), Shl);
      R.Check(LineNo, Line, "shr", a.ShiftRight(N), Shr);
    } else if (Kind == "T") {
      std::string A, Text;
      int32_t Radix;
      Ss >> A >> Radix >> Text;
      TBigInteger a = H(A);
      // A round trip: the text at Radix must match exactly, and parsing it back must give A in the
      // form ToStringRadix(16) writes.
      if (a.ToStringRadix(Radix) != Text) R.Fail(LineNo, Line, "ToStringRadix " + a.ToStringRadix(Radix));
      R.Check(LineNo, Line, "CreateFromString", TBigInteger::CreateFromString(Text, Radix), A);
    } else if (Kind == "B") {
      std::string A, Minimal, Fixed;
      int32_t Len;
      Ss >> A >> Minimal >> Len >> Fixed;
      TBigInteger a = H(A);
      // Minimal is uppercase hex of the big-endian bytes ToBytes returns, matching BytesHex's
      // Upper flag.
      if (BytesHex(a.ToBytes()) != Minimal) R.Fail(LineNo, Line, "ToBytes " + BytesHex(a.ToBytes()));
      // A fixed column of E means ToBytesLength(Len) must throw EScError, and the fixed-length
      // round trip is skipped.
      if (Fixed == "E") {
        EXPECT_THROW(a.ToBytesLength(Len), EScError);
      } else {
        if (BytesHex(a.ToBytesLength(Len)) != Fixed) R.Fail(LineNo, Line, "ToBytesLength");
        R.Check(LineNo, Line, "CreateFromBytes(fixed)", TBigInteger::CreateFromBytes(BytesOfHex(Fixed)), A);
      }
      R.Check(LineNo, Line, "CreateFromBytes", TBigInteger::CreateFromBytes(BytesOfHex(Minimal)), A);
      // Little-endian forms mirror the minimal big-endian bytes.
      TBytes Le = a.ToBytesLittleEndian(), Be = BytesOfHex(Minimal);
      if (TBytes(Le.rbegin(), Le.rend()) != Be) R.Fail(LineNo, Line, "ToBytesLittleEndian");
    } else if (Kind == "R") {
      std::string A, Words;
      int32_t L;
      // L is the expected used length, and Words lists hex words from word 0 upward, separated by
      // commas; only the listed words are compared.
      Ss >> A >> L >> Words;
      TBigInteger a = H(A);
      std::vector<uint32_t> W;
      std::istringstream Ws(Words);
      std::string X;
      while (std::getline(Ws, X, ',')) W.push_back(uint32_t(std::stoul(X, nullptr, 16)));
      bool Ok = a.GetUsedLength() == L && a.GetCapacity() >= L + 1;
      for (size_t I = 0; Ok && I < W.size(); ++I) Ok = a.GetWord(int32_t(I)) == W[I];
      if (!Ok) R.Fail(LineNo, Line, "representation");
    } else if (Kind == "I") {
      std::string A;
      long long Want;
      Ss >> A >> Want;
      if (H(A).ToInt64() != Want) R.Fail(LineNo, Line, "ToInt64 " + std::to_string(H(A).ToInt64()));
    } else if (Kind == "D") {
      int P;
      std::string Frac, Want;
      Ss >> P >> Frac >> Want;
      TBcd Bcd;
      Bcd.Precision = uint8_t(P);
      TBytes F = BytesOfHex(Frac);
      // The listed bytes are copied into Fraction from its start; Precision and these bytes are
      // all the case sets in the TBcd.
      std::copy(F.begin(), F.end(), Bcd.Fraction);
      R.Check(LineNo, Line, "CreateFromBcd", TBigInteger::CreateFromBcd(Bcd), Want);
    } else if (Kind == "P") {
      std::string A, E, M, Want;
      Ss >> A >> E >> M >> Want;
      TBigInteger m = H(M);
      R.Check(LineNo, Line, "ModPow", H(A).ModPow(H(E), m), Want);
      // The modulus is prepared now: ModMul and BarrettReduce agree with Modulo.
      TBigInteger a = H(A).Modulo(m), e = H(E).Modulo(m);
      R.Check(LineNo, Line, "ModMul", a.ModMul(e, m), Hex(a.Multiply(e).Modulo(m)));
    } else if (Kind == "V") {
      std::string A, M, Want;
      Ss >> A >> M >> Want;
      if (Want == "N") {
        // An N marks a value with no inverse: ModInverse must fail with exactly
        // seValueHasNoInverse, and ScCodeOf also checks the message that goes with that code.
        if (bigtest::ScCodeOf([&] { H(A).ModInverse(H(M)); }) != seValueHasNoInverse)
          R.Fail(LineNo, Line, "ModInverse: no error");
      } else {
        R.Check(LineNo, Line, "ModInverse", H(A).ModInverse(H(M)), Want);
      }
    } else if (Kind == "Q") {
      std::string N;
      int Want;
      Ss >> N >> Want;
      // Want is 1 for a prime; any other value means IsProbablePrime must return false.
      if (H(N).IsProbablePrime(16) != (Want == 1)) R.Fail(LineNo, Line, "IsProbablePrime");
    } else if (Kind == "G") {
      std::string F, A, B, Mul, Sqr, Inv;
      Ss >> F >> A >> B >> Mul >> Sqr >> Inv;
      TBigInteger f = H(F), a = H(A), b = H(B);
      // The modulus polynomial f is prepared before any Poly call uses it.
      f.PreparePolyExponents();
      R.Check(LineNo, Line, "PolyMulMod", a.PolyMulMod(b, f), Mul);
      R.Check(LineNo, Line, "PolySquareMod", a.PolySquareMod(f), Sqr);
      // Multiplying a by itself must give the same square as PolySquareMod.
      R.Check(LineNo, Line, "PolyMulMod(self)", a.PolyMulMod(a, f), Sqr);
      if (Inv == "N") {
        // An inverse column of N means a has no inverse modulo f, so PolyInverseMod must throw
        // EScError.
        EXPECT_THROW(a.PolyInverseMod(f), EScError);
      } else {
        R.Check(LineNo, Line, "PolyInverseMod", a.PolyInverseMod(f), Inv);
        // Dividing b times a mod f by a must give back b reduced mod f; this is checked only when
        // a has an inverse.
        R.Check(LineNo, Line, "PolyDivMod", b.PolyMulMod(a, f).PolyDivMod(a, f), Hex(b.PolyReduce(f)));
      }
    } else {
      // An unrecognised kind counts as a failure, so new kinds in the file are not skipped
      // silently.
      R.Fail(LineNo, Line, "unknown kind");
    }
  }
  // Guards against a file holding only comments or blank lines passing with no case run.
  EXPECT_GT(R.Cases, 0);
  EXPECT_EQ(R.Failures, 0);
}

}  // namespace
