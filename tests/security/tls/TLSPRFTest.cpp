// The TLS 1.0 to 1.2 PRFs against OpenSSL's TLS1-PRF (table made by
// gen/prf_golden.py), the stream behaviour of P_hash, and the master
// secret and Finished derivations.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScTLSPRF.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

// One row of the golden table. Secret, Seed and Expected are hex strings; Label is plain text.
struct TPRFCase {
  TScSSLProtocol Protocol;
  TScHashAlgorithm Hash;
  const char* Secret;
  const char* Label;
  const char* Seed;
  const char* Expected;
};

// Later tests pick rows by index, so the order of the included table matters to them.
const TPRFCase PRFCases[] = {
#include "PRFGolden.inc"
};

TEST(TLSPRF, MatchesOpenSSL) {
  for (const auto& C : PRFCases) {
    const std::string Expected = C.Expected;
    auto Prf = CreateTLSPRF(C.Protocol, BytesOfHex(C.Secret), C.Label, BytesOfHex(C.Seed), C.Hash);
    // Expected holds two hex digits per byte, so half its length is the number of bytes to read.
    EXPECT_EQ(HexOf(Prf->GetBytes(int32_t(Expected.size() / 2))), Expected)
        << C.Label << " " << int(C.Protocol);
  }
}

// Reading in pieces gives the same stream as one read.
TEST(TLSPRF, StreamContinuesAcrossCalls) {
  for (const auto& C : PRFCases) {
    const std::string Expected = C.Expected;
    // Only rows with at least 100 expected bytes are used, since the pieces below add up to 1 + 31
    // + 0 + 68 = 100 bytes, or 200 hex digits. The zero-length read must not disturb the stream.
    if (Expected.size() < 200) continue;
    auto Prf = CreateTLSPRF(C.Protocol, BytesOfHex(C.Secret), C.Label, BytesOfHex(C.Seed), C.Hash);
    std::string Got;
    for (int32_t Piece : {1, 31, 0, 68}) Got += HexOf(Prf->GetBytes(Piece));
    EXPECT_EQ(Got, Expected.substr(0, 200)) << C.Label;
  }
}

// The TLS 1.0 halves overlap in the middle byte of an odd secret: changing
// that byte changes both streams, changing byte 0 only the MD5 one.
TEST(TLSPRF, OddSecretShareItsMiddleByte) {
  // With 47 bytes, each TLS 1.0 half is 24 bytes long. The MD5 half takes bytes 0..23 and the
  // SHA-1 half takes bytes 23..46, so byte 23 lies in both.
  TBytes Secret(47, 0x11);
  const TBytes Seed = BytesOfHex("0102");
  auto Md5Only = [&](const TBytes& S) {
    return TExpansionDeriveBytes(HashClassOf<THash_MD5>(), TBytes(S.begin(), S.begin() + 24),
                                 BytesOfHex("6c6162656c0102"))
        .GetBytes(16);
  };
  auto Sha1Only = [&](const TBytes& S) {
    return TExpansionDeriveBytes(HashClassOf<THash_SHA1>(), TBytes(S.begin() + 23, S.end()),
                                 BytesOfHex("6c6162656c0102"))
        .GetBytes(16);
  };
  TBytes Xor = Md5Only(Secret);
  const TBytes Sha = Sha1Only(Secret);
  // The TLS 1.0 PRF output is the XOR of the two P_hash streams.
  for (size_t I = 0; I < 16; ++I) Xor[I] ^= Sha[I];
  EXPECT_EQ(TPseudoRandomDeriveBytes1(Secret, "label", Seed).GetBytes(16), Xor);
}

TEST(TLSPRF, ArgumentsAreChecked) {
  // CodeOf returns seSuccess when the call throws nothing. Exceptions other than EScError are not
  // caught and fail the test.
  auto CodeOf = [](auto&& Call) {
    try {
      Call();
    } catch (const EScError& E) {
      return E.ErrorCode;
    }
    return seSuccess;
  };
  // The calls below check, in order, an empty label, an empty seed, an empty hash class, a
  // negative byte count and SSL 3.
  EXPECT_EQ(CodeOf([] { TPseudoRandomDeriveBytes12({1}, "", {1}, haSHA2_256); }),
            seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TExpansionDeriveBytes(HashClassOf<THash_SHA1>(), {1}, {}); }),
            seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TExpansionDeriveBytes(THashAlgorithmClass{}, {1}, {1}); }),
            seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TPseudoRandomDeriveBytes12({1}, "l", {1}, haSHA2_256).GetBytes(-1); }),
            seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { CreateTLSPRF(spSsl3, {1}, "l", {1}, haSHA1); }), seInvalidInputArgs);
}

TEST(TLSPRF, MasterSecretAndFinishedUseTheirLabels) {
  // The indices rely on the row order of PRFGolden.inc.
  const TPRFCase& Master = PRFCases[4];  // TLS 1.2, "master secret", 48 bytes
  EXPECT_EQ(HexOf(DeriveTLSMasterSecret(spTls12, haSHA2_256, BytesOfHex(Master.Secret),
                                        "master secret", BytesOfHex(Master.Seed))),
            Master.Expected);
  const TPRFCase& Finished = PRFCases[2];  // TLS 1.1, "client finished"
  EXPECT_EQ(HexOf(ComputeTLSFinished(spTls11, haSHA1, BytesOfHex(Finished.Secret), ceClient,
                                     BytesOfHex(Finished.Seed))),
            Finished.Expected);
  // The server end must use a different label from the client end, so its result cannot match the
  // client row.
  EXPECT_NE(ComputeTLSFinished(spTls11, haSHA1, BytesOfHex(Finished.Secret), ceServer,
                               BytesOfHex(Finished.Seed)),
            BytesOfHex(Finished.Expected));
}

}  // namespace
