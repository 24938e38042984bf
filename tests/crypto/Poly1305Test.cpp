// The plain Poly1305 authenticator: the published RFC 8439 example, the
// edge cases of its final reduction, and messages of every interesting
// length (empty, short last blocks, the four- and eight-lane bulk paths and
// their tails) against Python's cryptography package.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/CRSymmetricAlgorithm.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

std::string TagOf(const TBytes& Key, const TBytes& Msg) {
  uint8_t Tag[16];
  Poly1305(Key.data(), Msg.data(), Msg.size(), Tag);
  return HexOf(TBytes(Tag, Tag + 16));
}

TEST(Poly1305, PublishedVectors) {
  struct Case { const char* Name; std::string Key, Msg, Tag; };
  const std::string Zero16(32, '0'), FF16(32, 'f');
  const Case Cases[] = {
      // RFC 8439, section 2.5.2.
      {"section 2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
       testtools::HexOf(TBytes{'C', 'r', 'y', 'p', 't', 'o', 'g', 'r', 'a', 'p', 'h', 'i', 'c', ' ',
                               'F', 'o', 'r', 'u', 'm', ' ', 'R', 'e', 's', 'e', 'a', 'r', 'c', 'h',
                               ' ', 'G', 'r', 'o', 'u', 'p'}),
       "a8061dc1305136c6c22b8baf0c0127a9"},
      // RFC 8439, appendix A.3: h reaching p and carries through every limb.
      {"A.3 #5: h = p - 1 + ...", "02" + std::string(30, '0') + Zero16, FF16,
       "03000000000000000000000000000000"},
      {"A.3 #6: s wraps", "02" + std::string(30, '0') + FF16, "02" + std::string(30, '0'),
       "03000000000000000000000000000000"},
      {"A.3 #7", "01" + std::string(30, '0') + Zero16,
       FF16 + "f0ffffffffffffffffffffffffffffff" + "11" + std::string(30, '0'),
       "05000000000000000000000000000000"},
      {"A.3 #8", "01" + std::string(30, '0') + Zero16,
       FF16 + "fbfefefefefefefefefefefefefefefe" + "01010101010101010101010101010101",
       "00000000000000000000000000000000"},
      {"A.3 #9: h = 2^130 - 6", "02" + std::string(30, '0') + Zero16,
       "fdffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},
      {"A.3 #11", "01" + std::string(14, '0') + "04" + std::string(14, '0') + Zero16,
       "e33594d7505e43b900000000000000003394d7505e4379cd01000000000000000000000000000000"
       "0000000000000000",
       "13000000000000000000000000000000"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(TagOf(BytesOfHex(C.Key), BytesOfHex(C.Msg)), C.Tag);
  }
}

const char* kPolyOracle = R"PY(
import sys
from cryptography.hazmat.primitives.poly1305 import Poly1305
for line in open(sys.argv[1]):
    key, msg = line.split()
    msg = b'' if msg == '-' else bytes.fromhex(msg)
    print(Poly1305.generate_tag(bytes.fromhex(key), msg).hex())
)PY";

TEST(Poly1305, MatchesPythonForEveryLength) {
  if (!testtools::PythonCanRun("from cryptography.hazmat.primitives.poly1305 import Poly1305"))
    GTEST_SKIP() << "python3-cryptography is not installed";
  std::mt19937 Gen(20261212);
  std::vector<std::pair<TBytes, TBytes>> Cases;
  for (size_t Len : {0u, 1u, 15u, 16u, 17u, 31u, 63u, 64u, 255u, 256u, 257u, 271u, 319u, 320u, 511u,
                     512u, 1000u, 4099u}) {
    // Random, the largest r, all-ones blocks, and both: the limbs at their
    // widest.
    for (int Kind = 0; Kind < 4; ++Kind) {
      TBytes Key(32), Msg(Len);
      for (auto& B : Key) B = uint8_t(Kind == 1 || Kind == 3 ? 0xFF : Gen());
      for (auto& B : Msg) B = uint8_t(Kind >= 2 ? 0xFF : Gen());
      Cases.emplace_back(Key, Msg);
    }
  }
  std::ostringstream In;
  for (const auto& [Key, Msg] : Cases) In << HexOf(Key) << ' ' << (Msg.empty() ? "-" : HexOf(Msg)) << '\n';
  const testtools::TCommandResult Oracle = testtools::RunPython(kPolyOracle, In.str());
  ASSERT_EQ(Oracle.Status, 0) << "the oracle failed";
  const std::vector<std::string> Want = testtools::SplitLines(Oracle.Out);
  ASSERT_EQ(Want.size(), Cases.size());
  // Both the vector path (long messages) and the one-block code alone.
  const bool Accel = SetCipherAcceleration(true);
  for (bool UseAccel : {true, false}) {
    SetCipherAcceleration(UseAccel);
    for (size_t I = 0; I < Cases.size(); ++I) {
      SCOPED_TRACE("length " + std::to_string(Cases[I].second.size()) + " case " + std::to_string(I) +
                   (UseAccel ? " accelerated" : " plain"));
      EXPECT_EQ(TagOf(Cases[I].first, Cases[I].second), Want[I]);
    }
  }
  SetCipherAcceleration(Accel);
}

// The AEAD tag runs over the same code; the plain form must not disturb it
// (the zero-padded last block keeps the 2^128 bit there).
TEST(Poly1305, AeadTagUnchanged) {
  // RFC 8439, section 2.8.2.
  const TBytes Key = BytesOfHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const TBytes Nonce = BytesOfHex("070000004041424344454647");
  const TBytes Aad = BytesOfHex("50515253c0c1c2c3c4c5c6c7");
  const std::string Text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  TBytes Data(Text.begin(), Text.end());
  auto C = MakeRef<TCipher_Chacha20Poly1305>();
  C->SetMode(cmCTR);
  C->SetKey(Key);
  Ref<ICryptoTransform> E = C->CreateEncryptor();
  E->SetIVRange(Nonce.data(), 0, 12);
  E->IncrementCounter();
  E->TransformBlock(Data.data(), 0, int32_t(Data.size()));
  E->SetIVRange(Nonce.data(), 0, 12);
  E->SetAuthData(Aad);
  TBytes Tag;
  E->ComputeTag(Tag, Data.data(), 0, int32_t(Data.size()));
  EXPECT_EQ(HexOf(Tag), "1ae10b594f09e26a7e902ecbd0600691");
}

}  // namespace
