// The MODP primes equal the groups openssl makes, and the 1024-bit one is the
// second Oakley group.
#include <gtest/gtest.h>

#include <cctype>

#include "common/TestTools.h"
#include "rtl/Streams.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScMODPPrimes.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

// The first INTEGER of a DHParameter (SEQUENCE { p INTEGER, g INTEGER }).
TBytes PrimeOfDHParameter(const TBytes& Der) {
  // Pos starts past the SEQUENCE tag octet, and this ReadLength moves it over the outer length
  // (the later use of Pos relies on that), so Pos then rests on the tag of p.
  int64_t Pos = 1;
  TScASN1Header::ReadLength(Der.data(), Pos, int64_t(Der.size()));
  EXPECT_EQ(Der.at(size_t(Pos)), 0x02);
  ++Pos;
  const int64_t Length = TScASN1Header::ReadLength(Der.data(), Pos, int64_t(Der.size()));
  // DER keeps a zero octet in front of an INTEGER whose top bit is set, so the loop after this
  // copy strips leading zeros and only the magnitude is compared.
  TBytes P(Der.begin() + Pos, Der.begin() + Pos + Length);
  while (P.size() > 1 && P[0] == 0) P.erase(P.begin());
  return P;
}

TEST(MODPPrimes, EqualOpenSSLGroups) {
  // A missing or broken openssl skips the test instead of failing it.
  if (testtools::RunCommand("openssl version").Status != 0) GTEST_SKIP() << "no openssl";
  for (int Bits : {1536, 2048, 3072, 4096, 6144, 8192}) {
    // genpkey writes the parameters as PEM; sed drops the first and last lines (the armour),
    // base64 -d yields the DER, and od prints it as hex octets.
    const auto R = testtools::RunCommand(
        "openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_" + std::to_string(Bits) +
        " | sed '1d;$d' | base64 -d | od -An -v -tx1");
    ASSERT_EQ(R.Status, 0) << Bits;
    std::string Hex;
    // Only hex digits are kept, which drops the spaces and newlines od puts between octets.
    for (char C : R.Out)
      if (std::isxdigit(static_cast<unsigned char>(C))) Hex += C;
    // Comparing hex strings makes a mismatch print readable values for the failing size.
    EXPECT_EQ(testtools::HexOf(MODPPrime(Bits).ToBytes()),
              testtools::HexOf(PrimeOfDHParameter(testtools::BytesOfHex(Hex))))
        << Bits;
  }
}

TEST(MODPPrimes, SecondOakleyGroupAndSizes) {
  const std::string P = MODPPrime1024().ToStringRadix(16);
  EXPECT_EQ(MODPPrime1024().BitCount(), 1024);
  EXPECT_EQ(P.substr(0, 24), "FFFFFFFFFFFFFFFFC90FDAA2");
  EXPECT_EQ(P.substr(P.size() - 24), "ECE65381FFFFFFFFFFFFFFFF");
  const int Sizes[] = {1024, 1536, 2048, 3072, 4096, 6144, 8192};
  // Each supported size gives a prime of exactly that many bits; 512 is not among them and must
  // fail with seInvalidInputArgs.
  for (int Bits : Sizes) EXPECT_EQ(MODPPrime(Bits).BitCount(), Bits);
  EXPECT_EQ(MODPPrime8192().BitCount(), 8192);
  try {
    MODPPrime(512);
    FAIL();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seInvalidInputArgs);
  }
}

}  // namespace
