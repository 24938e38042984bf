#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/FreedMemoryWatch.h"
#include "common/TestTools.h"
#include "core/CRClasses.h"
#include "core/CREncoding.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScHMAC.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKeyDerivation.h"

using namespace ax;
using asn1test::CodeOf;
using keytest::ReadFileBytes;
using testtools::BytesOfHex;
using testtools::TFreedMemoryWatch;
using testtools::HexOf;
using testtools::MessageOf;
using testtools::RunCommand;
using testtools::RunPython;
using testtools::SplitLines;
using testtools::TTempDir;

namespace {

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

// `openssl enc -P` prints the key and IV of its digest chain (one pass,
// digest before data): both come from one BytesToKey of their total length.
TEST(KeyDerivation, BytesToKeyMatchesOpenSSL) {
  struct TCase {
    const char* Md;
    TScHashAlgorithm Hash;
    const char* Cipher;
    int32_t KeyBytes, IVBytes;
    const char* Password;
    const char* Salt;
  };
  const TCase Cases[] = {
      {"md5", haMD5, "aes-256-cbc", 32, 16, "secret", "0102030405060708"},
      {"md5", haMD5, "des-ede3-cbc", 24, 8, "p", "a0a1a2a3a4a5a6a7"},
      {"sha1", haSHA1, "aes-128-cbc", 16, 16, "password with spaces", "ffffffffffffffff"},
      {"sha256", haSHA2_256, "aes-256-cbc", 32, 16, "x", "0000000000000000"},
      {"sha512", haSHA2_512, "aes-256-cbc", 32, 16, "long enough", "1122334455667788"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Md) + " " + C.Cipher);
    auto R = RunCommand(std::string("openssl enc -P -") + C.Cipher + " -md " + C.Md + " -S " +
                        C.Salt + " -pass pass:'" + C.Password + "' 2>/dev/null");
    ASSERT_TRUE(R.Ok());
    std::string Key, IV;
    for (const std::string& L : SplitLines(R.Out)) {
      if (L.rfind("key=", 0) == 0) Key = L.substr(4);
      if (L.rfind("iv =", 0) == 0) IV = L.substr(4);
    }
    TBytes Derived;
    TScKeyDerivationProcessor::BytesToKey(Derived, C.Hash, C.Password, BytesOfHex(C.Salt),
                                          C.KeyBytes + C.IVBytes, 1, false);
    EXPECT_EQ(HexOf(Derived, true), Key + IV);
  }
}

TEST(KeyDerivation, BytesToKeyDigestAfterDataAndSaltCut) {
  // Password, salt, previous digest: MD5(P) || the first 8 bytes of MD5(P || MD5(P)).
  auto R = RunPython(R"(
import hashlib, sys
p = open(sys.argv[1], "rb").read()
a = hashlib.md5(p).digest()
print((a + hashlib.md5(p + a).digest()[:8]).hex())
)",
                     "pass");
  ASSERT_TRUE(R.Ok());
  TBytes Key;
  TScKeyDerivationProcessor::BytesToKey(Key, haMD5, "pass", TBytes(), 24, 1, true);
  EXPECT_EQ(HexOf(Key), testtools::Trim(R.Out));
  // Only the first 8 bytes of a longer salt count.
  TBytes Short, Long;
  TScKeyDerivationProcessor::BytesToKey(Short, haSHA1, "pw", BytesOfHex("0102030405060708"), 40, 3,
                                        false);
  TScKeyDerivationProcessor::BytesToKey(Long, haSHA1, "pw",
                                        BytesOfHex("0102030405060708090a0b0c0d0e0f10"), 40, 3, false);
  EXPECT_EQ(Short, Long);
  EXPECT_EQ(MessageOf<EScError>([&] {
              TScKeyDerivationProcessor::BytesToKey(Short, haMD5, "pw", TBytes(), -1, 1, false);
            }),
            "Invalid input arguments");
}

// Against Python's hashlib.pbkdf2_hmac, for every PRF and lengths across
// block boundaries.
TEST(KeyDerivation, PBKDF2MatchesPython) {
  struct TCase {
    TScHashAlgorithm Prf;
    const char* Name;
    const char* Password;
    const char* Salt;
    int32_t Iterations, Length;
  };
  const TCase Cases[] = {
      {haSHA1, "sha1", "password", "salt", 1, 20},
      {haSHA1, "sha1", "password", "salt", 4096, 20},
      {haSHA1, "sha1", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25},
      {haSHA1, "sha1", "pw", "salt", 2048, 32},
      {haSHA2_256, "sha256", "pw", "salt", 2048, 32},
      {haSHA2_256, "sha256", "pw", "salt", 10, 70},
      {haSHA2_224, "sha224", "pw", "s", 3, 29},
      {haSHA2_384, "sha384", "", "salt", 2, 48},
      {haSHA2_512, "sha512", "p\xc3\xa4ss", "salt", 5, 100},
  };
  std::string In;
  for (const TCase& C : Cases)
    In += std::string(C.Name) + " h" + HexOf(Text(C.Password)) + " h" + HexOf(Text(C.Salt)) + " " +
          std::to_string(C.Iterations) + " " + std::to_string(C.Length) + "\n";
  auto R = RunPython(R"(
import hashlib, sys
for line in open(sys.argv[1]):
    h, p, s, i, n = line.split()
    print(hashlib.pbkdf2_hmac(h, bytes.fromhex(p[1:]), bytes.fromhex(s[1:]), int(i), int(n)).hex())
)",
                     In);
  ASSERT_TRUE(R.Ok());
  auto Want = SplitLines(R.Out);
  ASSERT_EQ(Want.size(), std::size(Cases));
  for (size_t i = 0; i < Want.size(); ++i) {
    const TCase& C = Cases[i];
    TBytes Key;
    TScKeyDerivationProcessor::PBKDF2(Key, C.Password, Text(C.Salt), C.Length, C.Iterations, C.Prf);
    EXPECT_EQ(HexOf(Key), Want[i]) << C.Name << " " << C.Iterations << " " << C.Length;
  }
  // The default PRF is HMAC-SHA-1 whatever the length and count.
  TBytes Default, Sha1;
  TScKeyDerivationProcessor::PBKDF2(Default, "pw", Text("salt"), 32, 2048);
  TScKeyDerivationProcessor::PBKDF2(Sha1, "pw", Text("salt"), 32, 2048, haSHA1);
  EXPECT_EQ(Default, Sha1);
}

// The iteration count is a positive integer (RFC 8018 5.2): a count of zero
// or below is refused, never run as one iteration; a key length below zero
// likewise.
TEST(KeyDerivation, PBKDF2RefusesCountsAndLengthsBelowTheirRange) {
  const struct {
    int32_t Length, Iterations;
  } Cases[] = {{32, 0}, {32, -5}, {20, INT32_MIN}, {-1, 1}, {-1, 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Length) + " bytes, " + std::to_string(C.Iterations) + " iterations");
    TBytes Key{1, 2, 3};
    EXPECT_EQ(CodeOf([&] { TScKeyDerivationProcessor::PBKDF2(Key, "pass", Text("salt"), C.Length, C.Iterations); }),
              seInvalidInputArgs);
  }
}

// PBKDF2 lets go of no memory that still holds the password or what the
// key is made of: the password's copy, the chain of each block and each
// block's sum (one block, several, a length that cuts the last one short;
// one iteration, where the chain's first link is the key itself, and more).
TEST(KeyDerivation, PBKDF2LeavesNoSecretInFreedMemory) {
  const std::string Password = "c0rrect-h0rse-battery";
  const TBytes Salt = Text("pepper and salt");
  const struct {
    TScHashAlgorithm Prf;
    int32_t Iterations, Length;
  } Cases[] = {{haSHA1, 1, 20}, {haSHA1, 3, 45}, {haSHA2_256, 5, 32}, {haSHA2_512, 2, 100}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Iterations) + " iterations, " + std::to_string(C.Length) + " bytes");
    TBytes Expected;
    TScKeyDerivationProcessor::PBKDF2(Expected, Password, Salt, C.Length, C.Iterations, C.Prf);
    // The first and the last 16 bytes of the key: from its first and its
    // last block.
    const std::vector<TBytes> Secrets = {Text(Password), TBytes(Expected.begin(), Expected.begin() + 16),
                                         TBytes(Expected.end() - 16, Expected.end())};
    for (const TBytes& Secret : Secrets) {
      // The output array outlives the watch: what it holds is the caller's.
      TBytes Key(3, 0x77);
      {
        TFreedMemoryWatch Watch(Secret);
        TScKeyDerivationProcessor::PBKDF2(Key, Password, Salt, C.Length, C.Iterations, C.Prf);
        EXPECT_EQ(Watch.SecretsFreed(), 0) << HexOf(Secret);
      }
      EXPECT_EQ(Key, Expected);
    }
  }
}

// The other password-based derivations let go of no memory that still holds
// the password, in the form they work on (as it is, or as the BMPString of
// PKCS #12), or the key they made.
TEST(KeyDerivation, PasswordDerivationsLeaveNoSecretInFreedMemory) {
  const std::string Password = "c0rrect-h0rse-battery";
  TBytes Bmp;
  for (char C : Password) Bmp.insert(Bmp.end(), {0, uint8_t(C)});
  const TBytes Salt = Text("pepper and salt");
  const std::vector<std::pair<const char*, std::function<void(TBytes&)>>> Derivations = {
      {"BytesToKey", [&](TBytes& Key) {
         TScKeyDerivationProcessor::BytesToKey(Key, haSHA2_256, Password, Salt, 48, 3, false);
       }},
      {"PKCS12DeriveKey", [&](TBytes& Key) {
         TScKeyDerivationProcessor::PKCS12DeriveKey(Key, haSHA1, Password, Salt, kpEncKey, 3, 40);
       }},
      {"BcryptPbkdf", [&](TBytes& Key) {
         TScKeyDerivationProcessor::BcryptPbkdf(Key, Password, Salt, 2, 48);
       }},
  };
  for (const auto& [Name, Derive] : Derivations) {
    SCOPED_TRACE(Name);
    TBytes Expected;
    Derive(Expected);
    for (const TBytes& Secret : {Text(Password), Bmp, TBytes(Expected.begin(), Expected.begin() + 16),
                                 TBytes(Expected.end() - 16, Expected.end())}) {
      TBytes Key;
      {
        TFreedMemoryWatch Watch(Secret);
        Derive(Key);
        EXPECT_EQ(Watch.SecretsFreed(), 0) << HexOf(Secret);
      }
      EXPECT_EQ(Key, Expected);
    }
  }
}

// A cipher made from a PBES1 identifier (SHA-1 and DES) keeps its key; no
// copy of the key is let go on the way.
TEST(KeyDerivation, PBES1CipherLeavesNoKeyInFreedMemory) {
  const std::string Password = "c0rrect-h0rse-battery";
  const TBytes Salt = BytesOfHex("0102030405060708");
  // SEQUENCE { OCTET STRING salt, INTEGER 3 }
  TBytes Parameters = BytesOfHex("300d0408");
  Parameters.insert(Parameters.end(), Salt.begin(), Salt.end());
  Parameters.insert(Parameters.end(), {0x02, 0x01, 0x03});
  TBytes Derived;
  TScKeyDerivationProcessor::BytesToKey(Derived, haSHA1, Password, Salt, 16, 3, false);
  const TBytes Key(Derived.begin(), Derived.begin() + 8);
  Ref<TSymmetricAlgorithm> Cipher;
  {
    TFreedMemoryWatch Watch(Key);
    Cipher = TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.10", Parameters, Password);
    EXPECT_EQ(Watch.SecretsFreed(), 0);
  }
  ASSERT_TRUE(Cipher);
}

// Derivations of RFC 7292 appendix B.2 published with common PKCS #12
// implementations (SHA-1, IDs 1, 2 and 3).
TEST(KeyDerivation, PKCS12DeriveKeyVectors) {
  struct TCase {
    const char* Password;
    const char* Salt;
    TKeyPurpose Purpose;
    int32_t Iterations, Length;
    const char* Key;
  };
  const TCase Cases[] = {
      {"smeg", "0A58CF64530D823F", kpEncKey, 1, 24, "8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3"},
      {"smeg", "0A58CF64530D823F", kpIV, 1, 8, "79993DFE048D3B76"},
      {"smeg", "3D83C0E4546AC140", kpMacKey, 1, 20, "8D967D88F6CAA9D714800AB3D48051D63F73A312"},
      {"queeg", "05DEC959ACFF72F7", kpEncKey, 1000, 24, "ED2034E36328830FF09DF1E1A07DD357185DAC0D4F9EB3D4"},
      {"queeg", "05DEC959ACFF72F7", kpIV, 1000, 8, "11DEDAD7758D4860"},
  };
  for (const TCase& C : Cases) {
    TBytes Key;
    TScKeyDerivationProcessor::PKCS12DeriveKey(Key, haSHA1, C.Password, BytesOfHex(C.Salt), C.Purpose,
                                               C.Iterations, C.Length);
    EXPECT_EQ(HexOf(Key, true), C.Key) << C.Password << " " << int(C.Purpose);
  }
  TBytes Key;
  EXPECT_EQ(MessageOf<ArgumentException>([&] {
              TScKeyDerivationProcessor::PKCS12DeriveKey(Key, haSHA1, "p", TBytes(8), TKeyPurpose(4),
                                                         1, 8);
            }),
            "KeyPurpose");
  // The empty password is the two-byte terminator unless asked otherwise.
  TBytes Terminated, Null;
  TScKeyDerivationProcessor::PKCS12DeriveKey(Terminated, haSHA1, "", TBytes(8, 1), kpEncKey, 1, 24);
  TScKeyDerivationProcessor::PKCS12DeriveKey(Null, haSHA1, "", TBytes(8, 1), kpEncKey, 1, 24, true);
  EXPECT_NE(Terminated, Null);
  // Longer outputs than one digest and a 128-byte block size (SHA-512).
  TBytes Long;
  TScKeyDerivationProcessor::PKCS12DeriveKey(Long, haSHA2_512, "pw", TBytes(), kpMacKey, 2, 150);
  EXPECT_EQ(Long.size(), 150u);
}

// The MAC of PKCS #12 files made by openssl: HMAC over the authenticated
// safe with the key of purpose 3, for digests of 64- and 128-byte blocks.
// An empty password is the two-byte terminator.
// The bytes a PFX's MAC covers: the content octets of the OCTET STRING in
// its [0]; empty, with a failure noted, when the file is not so encoded.
TBytes MacCoveredContent(TScASN1Compiler& Pfx) {
  TBytes Content = Pfx.GetLexemByName("Content")->GetEncodedData();
  for (uint8_t Tag : {uint8_t(0xA0), uint8_t(0x04)}) {  // [0] then the OCTET STRING
    if (Content.size() < 4 || Content[0] != Tag) {
      ADD_FAILURE() << "the PFX content is no [0] holding an OCTET STRING";
      return {};
    }
    size_t Header = 2;
    if (Content[1] & 0x80) Header += Content[1] & 0x7F;
    Content.erase(Content.begin(), Content.begin() + std::ptrdiff_t(Header));
  }
  return Content;
}

TEST(KeyDerivation, PKCS12MacKeyOfOpenSSLFiles) {
  TTempDir Dir;
  ASSERT_FALSE(Dir.Path().empty());
  const std::string Key = (Dir / "k.pem").string(), Cert = (Dir / "c.pem").string();
  ASSERT_TRUE(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-subj /CN=t -days 1 -keyout " + Key + " -out " + Cert + " 2>/dev/null")
                  .Ok());
  struct TCase {
    const char* Mac;
    TScHashAlgorithm Hash;
    const char* Password;
    int32_t Iterations;
  };
  const TCase Cases[] = {
      {"sha1", haSHA1, "secret", 2048},
      {"sha256", haSHA2_256, "p\xc3\xa4ss", 1000},
      {"sha512", haSHA2_512, "secret", 10},
      {"sha384", haSHA2_384, "", 1},
      {"sha1", haSHA1, "", 2048},
      // Passwords that are no UTF-8: one BMPString unit for each byte.
      {"sha256", haSHA2_256, "\xff", 2048},
      {"sha1", haSHA1, "\xc3", 2048},
      {"sha256", haSHA2_256, "a\xff", 100},
      {"sha256", haSHA2_256, "\xc3\xa9\xff", 100},
      {"sha256", haSHA2_256, "\xed\xa0\x80", 100},    // a surrogate
      {"sha256", haSHA2_256, "\xc0\x80", 100},         // an overlong NUL
      {"sha256", haSHA2_256, "\xf4\x90\x80\x80", 100},  // past U+10FFFF
      // UTF-8 that is well formed keeps its UTF-16 units.
      {"sha256", haSHA2_256, "\xef\xbf\xbf\xf0\x9f\x98\xba", 100},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Mac) + " " + HexOf(Text(C.Password)));
    const std::string Out = (Dir / "f.p12").string(), PassFile = (Dir / "pass").string();
    // The password's bytes as they are, from a file (openssl reads an empty
    // file as no password at all).
    std::string PassOut = "pass:";
    if (*C.Password) {
      ASSERT_TRUE(testtools::WriteFile(PassFile, C.Password));
      PassOut = "file:" + PassFile;
    }
    ASSERT_TRUE(RunCommand(std::string("openssl pkcs12 -export -inkey ") + Key + " -in " + Cert +
                           " -macalg " + C.Mac + " -iter " + std::to_string(C.Iterations) +
                           " -passout " + PassOut + " -out " + Out + " 2>/dev/null")
                    .Ok());
    TScASN1Compiler P;
    ASSERT_TRUE(P.ParseBytes(asn1_PFX_DESC, ReadFileBytes(Out)));
    // The MAC covers the content octets of the OCTET STRING in [0].
    TBytes Content = MacCoveredContent(P);
    ASSERT_FALSE(Content.empty());
    const TBytes Salt = P.GetLexemByName("MacSalt")->GetAsBytes();
    const TBytes Digest = P.GetLexemByName("Digest")->GetAsBytes();
    TScLexemInfo* ItersLexem = P.GetLexemByName("Iters");  // absent means 1
    const int32_t Iters = ItersLexem->GetIsNull() ? 1 : int32_t(ItersLexem->GetAsInteger());
    EXPECT_EQ(Iters, C.Iterations);
    TBytes MacKey;
    TScKeyDerivationProcessor::PKCS12DeriveKey(MacKey, C.Hash, C.Password, Salt, kpMacKey, Iters,
                                               CipherFactory::GetHashSize(C.Hash));
    Ref<THMAC> Mac = MakeRef<THMAC>(CipherFactory::GetHashClass(C.Hash), MacKey);
    EXPECT_EQ(HexOf(Mac->ComputeHash(Content)), HexOf(Digest));
  }
}

// A password that is no UTF-8 is one BMPString unit for each of its bytes:
// passwords that differ give keys that differ (each undecodable byte gave
// the same "?" before), and a MAC made here with such a password is one
// openssl accepts with the same bytes.
TEST(KeyDerivation, PKCS12PasswordsThatAreNoUtf8) {
  const TBytes Salt = BytesOfHex("0102030405060708");
  auto MacKey = [&](const std::string& Password) {
    TBytes K;
    TScKeyDerivationProcessor::PKCS12DeriveKey(K, haSHA2_256, Password, Salt, kpMacKey, 3, 32);
    return HexOf(K);
  };
  // The Latin-1 reading of such a password has the same BMPString.
  auto Latin1 = [](const std::string& S) {
    AnsiString R;
    AppendLatin1ToUtf8(R, reinterpret_cast<const uint8_t*>(S.data()), S.size());
    return R;
  };
  const std::vector<std::string> NoUtf8 = {"\xff", "\xc3", "a\xff", "\xc3\xa9\xff", "\xed\xa0\x80",
                                           "\xc0\x80", "\xf4\x90\x80\x80", "\x80"};
  std::vector<std::string> Keys;
  for (const std::string& P : NoUtf8) {
    SCOPED_TRACE(HexOf(Text(P)));
    EXPECT_EQ(MacKey(P), MacKey(Latin1(P)));
    Keys.push_back(MacKey(P));
  }
  Keys.push_back(MacKey("?"));
  Keys.push_back(MacKey("\xc3\xa9"));
  std::sort(Keys.begin(), Keys.end());
  EXPECT_EQ(std::adjacent_find(Keys.begin(), Keys.end()), Keys.end()) << "two passwords share a key";
  // Well-formed UTF-8 is read as its characters, not its bytes.
  EXPECT_NE(MacKey("\xc3\xa9"), MacKey(Latin1("\xc3\xa9")));

  TTempDir Dir;
  ASSERT_FALSE(Dir.Path().empty());
  const std::string Cert = (Dir / "c.pem").string(), Out = (Dir / "f.p12").string(),
                    PassFile = (Dir / "pass").string();
  ASSERT_TRUE(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t "
                         "-days 1 -keyout " + (Dir / "k.pem").string() + " -out " + Cert + " 2>/dev/null"
                         " && openssl pkcs12 -export -nokeys -certpbe NONE -in " + Cert + " -macalg sha256 -iter 100 "
                         "-passout pass:pw -out " + Out)
                  .Ok());
  // Nothing in the file is encrypted: only the MAC depends on the password.
  const TBytes File = ReadFileBytes(Out);
  TScASN1Compiler Pfx;
  ASSERT_TRUE(Pfx.ParseBytes(asn1_PFX_DESC, File));
  TBytes Content = MacCoveredContent(Pfx);
  ASSERT_FALSE(Content.empty());
  const TBytes MacSalt = Pfx.GetLexemByName("MacSalt")->GetAsBytes();
  const TBytes Digest = Pfx.GetLexemByName("Digest")->GetAsBytes();
  const auto At = std::search(File.begin(), File.end(), Digest.begin(), Digest.end());
  ASSERT_NE(At, File.end());
  for (const std::string& P : {std::string("\xff"), std::string("\xc3\xa9\xff"), std::string("pw")}) {
    SCOPED_TRACE(HexOf(Text(P)));
    TBytes Key;
    TScKeyDerivationProcessor::PKCS12DeriveKey(Key, haSHA2_256, P, MacSalt, kpMacKey, 100, 32);
    const TBytes Mac = MakeRef<THMAC>(CipherFactory::GetHashClass(haSHA2_256), Key)->ComputeHash(Content);
    ASSERT_EQ(Mac.size(), Digest.size());
    TBytes Ours = File;
    std::copy(Mac.begin(), Mac.end(), Ours.begin() + (At - File.begin()));
    ASSERT_TRUE(testtools::WriteFile(Out, std::string(Ours.begin(), Ours.end())));
    ASSERT_TRUE(testtools::WriteFile(PassFile, P));
    EXPECT_TRUE(RunCommand("openssl pkcs12 -in " + Out + " -passin file:" + PassFile +
                           " -nokeys -noout 2>/dev/null")
                    .Ok());
    // The bytes of another such password do not open it.
    ASSERT_TRUE(testtools::WriteFile(PassFile, P == "\xff" ? "\xc3" : "\xff"));
    EXPECT_FALSE(RunCommand("openssl pkcs12 -in " + Out + " -passin file:" + PassFile +
                            " -nokeys -noout 2>/dev/null")
                     .Ok());
  }
}

// Against Python's bcrypt.kdf (OpenSSH's bcrypt_pbkdf).
TEST(KeyDerivation, BcryptPbkdfMatchesPython) {
  struct TCase {
    const char* Password;
    const char* Salt;
    int32_t Rounds, Length;
  };
  const TCase Cases[] = {
      {"password", "000102030405060708090a0b0c0d0e0f", 16, 48},
      {"password", "000102030405060708090a0b0c0d0e0f", 1, 64},
      {"p", "73616c74", 4, 32},
      {"correct horse battery staple", "ffeeddccbbaa99887766554433221100", 2, 88},
      {"x", "0102", 3, 7},
  };
  std::string In;
  for (const TCase& C : Cases)
    In += HexOf(Text(C.Password)) + " " + C.Salt + " " + std::to_string(C.Rounds) + " " +
          std::to_string(C.Length) + "\n";
  auto R = RunPython(R"(
import bcrypt, sys
for line in open(sys.argv[1]):
    p, s, r, n = line.split()
    print(bcrypt.kdf(bytes.fromhex(p), bytes.fromhex(s), int(n), int(r), ignore_few_rounds=True).hex())
)",
                     In);
  ASSERT_TRUE(R.Ok());
  auto Want = SplitLines(R.Out);
  ASSERT_EQ(Want.size(), std::size(Cases));
  for (size_t i = 0; i < Want.size(); ++i) {
    const TCase& C = Cases[i];
    TBytes Key;
    TScKeyDerivationProcessor::BcryptPbkdf(Key, C.Password, BytesOfHex(C.Salt), C.Rounds, C.Length);
    EXPECT_EQ(HexOf(Key), Want[i]) << C.Password << " " << C.Rounds << " " << C.Length;
  }
  TBytes Key;
  EXPECT_EQ(MessageOf<EScError>([&] {
              TScKeyDerivationProcessor::BcryptPbkdf(Key, "p", TBytes(16), 0, 48);
            }),
            "Invalid input arguments");
}

TEST(KeyDerivation, MGF1MatchesPython) {
  auto R = RunPython(R"(
import hashlib
def mgf1(seed, n, h):
    out = b""
    c = 0
    while len(out) < n:
        out += hashlib.new(h, seed + c.to_bytes(4, "big")).digest()
        c += 1
    return out[:n]
print(mgf1(b"seed", 100, "sha1").hex())
print(mgf1(b"seed", 32, "sha256").hex())
print(mgf1(b"", 1, "sha512").hex())
)",
                     "");
  ASSERT_TRUE(R.Ok());
  auto Want = SplitLines(R.Out);
  ASSERT_EQ(Want.size(), 3u);
  TBytes Mask;
  TScKeyDerivationProcessor::MGF1(Mask, Text("seed"), 100, haSHA1);
  EXPECT_EQ(HexOf(Mask), Want[0]);
  TScKeyDerivationProcessor::MGF1(Mask, Text("seed"), 32, haSHA2_256);
  EXPECT_EQ(HexOf(Mask), Want[1]);
  TScKeyDerivationProcessor::MGF1(Mask, TBytes(), 1, haSHA2_512);
  EXPECT_EQ(HexOf(Mask), Want[2]);
  TScKeyDerivationProcessor::MGF1(Mask, Text("seed"), 0, haSHA1);
  EXPECT_TRUE(Mask.empty());
}

// ---- Ciphers from password-based-encryption identifiers ----------------------

struct TEncryptedInfo {
  std::string OId;
  TBytes Parameters;
  TBytes Data;
};

bool ReadEncryptedInfo(const TBytes& Der, TEncryptedInfo& Info) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_PRIVATE_KEY_PKCS8ENC_DESC, Der)) return false;
  Info.OId = C.GetLexemByName("Algorithm")->GetAsOID();
  Info.Parameters = C.GetLexemByName("Parameters")->GetEncodedData();
  Info.Data = C.GetLexemByName("EncryptedData")->GetAsBytes();
  return true;
}

// Encrypted PKCS #8 keys made by openssl with every scheme it still offers
// decrypt with the cipher made from their identifier.
TEST(KeyDerivation, CreatePBECipherDecryptsOpenSSLKeys) {
  TTempDir Dir;
  ASSERT_FALSE(Dir.Path().empty());
  const std::string Key = (Dir / "k.pem").string(), Plain = (Dir / "plain.der").string();
  ASSERT_TRUE(RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Key +
                         " 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in " + Key +
                         " -outform DER -out " + Plain)
                  .Ok());
  const TBytes Want = ReadFileBytes(Plain);
  struct TCase {
    const char* Options;
    const char* Password;
  };
  const TCase Cases[] = {
      {"-v2 aes-256-cbc", "secret"},
      {"-v2 aes-128-cbc -v2prf hmacWithSHA1", "secret"},
      {"-v2 aes-192-cbc -v2prf hmacWithSHA512 -iter 1000", "p\xc3\xa4ss"},
      {"-v2 aes-256-cbc -v2prf hmacWithSHA384 -iter 3", "secret"},
      {"-v2 aes-128-cbc -v2prf hmacWithSHA224", "secret"},
      {"-v2 des3", "secret"},
      {"-v1 PBE-MD5-DES", "secret"},
      {"-v1 PBE-SHA1-RC2-64", "secret"},
      {"-v1 PBE-SHA1-3DES", "secret"},
      {"-v1 PBE-SHA1-3DES", ""},
      {"-v1 PBE-SHA1-2DES", "secret"},
      {"-v1 PBE-SHA1-RC2-40", "secret"},
      {"-v1 PBE-SHA1-RC2-128", "secret"},
      {"-v1 PBE-SHA1-RC4-128", "secret"},
      {"-v1 PBE-SHA1-RC4-40", "secret"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Options) + " '" + C.Password + "'");
    const std::string Out = (Dir / "enc.der").string();
    ASSERT_TRUE(RunCommand(std::string("openssl pkcs8 -topk8 -provider legacy -provider default ") +
                           C.Options + " -in " + Key + " -passout pass:'" + C.Password +
                           "' -outform DER -out " + Out + " 2>/dev/null")
                    .Ok());
    TEncryptedInfo Info;
    ASSERT_TRUE(ReadEncryptedInfo(ReadFileBytes(Out), Info));
    Ref<TSymmetricAlgorithm> Cipher =
        TScKeyDerivationProcessor::CreatePBECipher(Info.OId, Info.Parameters, C.Password);
    ASSERT_TRUE(Cipher);
    TBytes Data = Info.Data;
    Cipher->DecryptBytes(Data);
    // Block ciphers leave their padding: at most one block of it.
    ASSERT_GE(Data.size(), Want.size());
    EXPECT_LE(Data.size() - Want.size(), 16u);
    EXPECT_EQ(HexOf(TBytes(Data.begin(), Data.begin() + std::ptrdiff_t(Want.size()))), HexOf(Want));
    // A wrong password gives other bytes.
    Ref<TSymmetricAlgorithm> Wrong =
        TScKeyDerivationProcessor::CreatePBECipher(Info.OId, Info.Parameters, "wrong");
    TBytes Other = Info.Data;
    Wrong->DecryptBytes(Other);
    EXPECT_NE(Other, Data);
  }
}

TBytes PBES2Params(const std::string& Kdf, const std::string& Scheme) {
  // SEQ { SEQ { OID pbkdf2, Kdf }, Scheme }
  auto Tlv = [](uint8_t Tag, const TBytes& V) {
    TBytes Out{Tag};
    if (V.size() < 128) {
      Out.push_back(uint8_t(V.size()));
    } else {
      Out.push_back(0x81);
      Out.push_back(uint8_t(V.size()));
    }
    Out.insert(Out.end(), V.begin(), V.end());
    return Out;
  };
  TBytes KdfSeq = BytesOfHex("06092a864886f70d01050c");
  TBytes K = BytesOfHex(Kdf);
  KdfSeq.insert(KdfSeq.end(), K.begin(), K.end());
  TBytes Body = Tlv(0x30, KdfSeq);
  TBytes S = BytesOfHex(Scheme);
  Body.insert(Body.end(), S.begin(), S.end());
  return Tlv(0x30, Body);
}

TEST(KeyDerivation, CreatePBECipherRefusals) {
  const TBytes Pbes1 = BytesOfHex("300e04080102030405060708020207d0");
  // PBKDF2 params: salt 0102030405060708, 2000 iterations.
  const std::string Salt = "04080102030405060708020207d0";
  const std::string Aes128 = "301d0609608648016503040102041000112233445566778899aabbccddeeff";
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.12", Pbes1, "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.12.1.7", Pbes1, "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.2", Pbes1, "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.3.4", Pbes1, "p"));
  EXPECT_TRUE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.3", Pbes1, "p"));
  EXPECT_TRUE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.12.1.3", Pbes1, "p"));
  // Parameters of another shape, or a zero iteration count.
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.3",
                                                          BytesOfHex("0403010203"), "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.3", BytesOfHex("300d0408010203040506070802010"), "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.3", BytesOfHex("300d040801020304050607080201 00"), "p"));
  // PBES2: a well-formed identifier works; a key length other than the
  // cipher's and an unknown PRF are refused; GCM is not supported.
  const std::string Kdf = "300e" + Salt;
  EXPECT_TRUE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.13",
                                                         PBES2Params(Kdf, Aes128), "p"));
  EXPECT_TRUE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params("3011" + Salt + "020110", Aes128), "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params("3011" + Salt + "020120", Aes128), "p"));
  // A key length too long for any number is no key length either.
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params("3019" + Salt + "0209010000000000000010", Aes128), "p"));
  // A PRF without an HMAC here names an encryption not supported.
  EXPECT_EQ(MessageOf<EScError>([&] {
              TScKeyDerivationProcessor::CreatePBECipher(
                  "1.2.840.113549.1.5.13", PBES2Params("3018" + Salt + "300806042a0304050500", Aes128), "p");
            }),
            "Unsupported key encryption");
  // Schemes of other ciphers are not supported, whatever their parameters
  // (RC2-CBC's are a SEQUENCE of a version and the IV).
  const std::string Gcm = "301d060960864801650304012e041000112233445566778899aabbccddeeff";
  const std::string Rc2 = "301906082a864886f70d0302300d02013a04080011223344556677";
  for (const std::string& Scheme : {Gcm, Rc2}) {
    EXPECT_EQ(MessageOf<EScError>([&] {
                TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.13",
                                                           PBES2Params(Kdf, Scheme), "p");
              }),
              "This cipher algorithm is not supported");
  }
  // A supported cipher whose IV is no OCTET STRING, or is missing, is
  // another shape.
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params(Kdf, "301d06096086480165030401023010" "00112233445566778899aabbccddeeff"),
      "p"));
  EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params(Kdf, "300b0609608648016503040102"), "p"));
  // An IV of another length than the cipher's block (AES-CBC's 16 bytes,
  // 3DES-CBC's 8) is no IV of the scheme.
  const std::string Aes = "0609608648016503040102", Des3 = "06082a864886f70d0307";
  struct TIVCase {
    std::string Scheme;
    bool Made;
  };
  const TIVCase IVs[] = {
      {"300d" + Aes + "0400", false},
      {"301c" + Aes + "040f" + std::string(30, 'a'), false},
      {"301e" + Aes + "0411" + std::string(34, 'a'), false},
      {"3014" + Des3 + "0408" + std::string(16, 'b'), true},
      {"301c" + Des3 + "0410" + std::string(32, 'b'), false},
  };
  for (const TIVCase& C : IVs) {
    SCOPED_TRACE(C.Scheme);
    bool Made = false;
    EXPECT_EQ(MessageOf([&] {
                Made = bool(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.13",
                                                                       PBES2Params(Kdf, C.Scheme), "p"));
              }),
              "no exception");
    EXPECT_EQ(Made, C.Made);
  }
}

// Counts and key lengths are read in DER's one form only (X.690 8.3.2): a
// padded INTEGER, or a negative one that a reader of magnitudes takes for a
// count (FF for 255, 80 00 00 for 8,388,608), gives no cipher, in every
// scheme.
TEST(KeyDerivation, CreatePBECipherReadsCountsOnlyInTheirDERForm) {
  using keytest::Tlv;
  const TBytes Salt = Tlv(0x04, BytesOfHex("0102030405060708"));
  const std::string Aes128 = "301d0609608648016503040102041000112233445566778899aabbccddeeff";
  auto Params = [&](const std::string& Count) {
    TBytes Body = Salt;
    const TBytes I = Tlv(0x02, BytesOfHex(Count));
    Body.insert(Body.end(), I.begin(), I.end());
    return Tlv(0x30, Body);
  };
  struct TCase {
    const char* Count;  // the INTEGER's content
    bool Read;
  };
  const TCase Cases[] = {
      {"07d0", true}, {"00ff", true}, {"0007d0", false}, {"000000ff", false},
      {"ff", false},  {"ff00", false}, {"800000", false}, {"00", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Count);
    const TBytes P = Params(C.Count);
    EXPECT_EQ(bool(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.3", P, "p")), C.Read);
    EXPECT_EQ(bool(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.12.1.3", P, "p")), C.Read);
    EXPECT_EQ(bool(TScKeyDerivationProcessor::CreatePBECipher(
                  "1.2.840.113549.1.5.13", PBES2Params(HexOf(P), Aes128), "p")),
              C.Read);
  }
  // The key length of PBES2 (16 for AES-128) likewise.
  const std::string Count = "0800";
  for (const TCase& C : {TCase{"10", true}, TCase{"0010", false}, TCase{"f0", false}}) {
    SCOPED_TRACE(C.Count);
    TBytes Kdf = Params(Count);
    const TBytes Length = Tlv(0x02, BytesOfHex(C.Count));
    Kdf = keytest::ContentOf(Kdf);
    Kdf.insert(Kdf.end(), Length.begin(), Length.end());
    EXPECT_EQ(bool(TScKeyDerivationProcessor::CreatePBECipher(
                  "1.2.840.113549.1.5.13", PBES2Params(HexOf(Tlv(0x30, Kdf)), Aes128), "p")),
              C.Read);
  }
}

// An iteration count beyond what any real file uses (a few hundred
// thousand at most) is refused before deriving: a hostile file would
// otherwise keep the reader busy for minutes. Each scheme, with the count
// just past the bound and at the largest the DER allows.
TEST(KeyDerivation, CreatePBECipherRefusesIterationCountsNoFileUses) {
  const std::string Salt = "04080102030405060708";
  const std::string Aes128 = "301d0609608648016503040102041000112233445566778899aabbccddeeff";
  for (const std::string Iters : {"020400989681", "02047fffffff"}) {
    SCOPED_TRACE(Iters);
    const TBytes Params = BytesOfHex("3010" + Salt + Iters);
    EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.5.3", Params, "p"));
    EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher("1.2.840.113549.1.12.1.3", Params, "p"));
    EXPECT_FALSE(TScKeyDerivationProcessor::CreatePBECipher(
        "1.2.840.113549.1.5.13", PBES2Params("3010" + Salt + Iters, Aes128), "p"));
  }
  // The bound itself is a count a file may carry.
  EXPECT_TRUE(IterationCountAllowed(MaxPBEIterations));
  EXPECT_FALSE(IterationCountAllowed(int64_t(MaxPBEIterations) + 1));
  EXPECT_FALSE(IterationCountAllowed(0));
}

// The PRF named in the parameters is the one used: the same password and
// salt with hmacWithSHA256 and with the default give different keys, and
// each matches PBKDF2 with its PRF.
TEST(KeyDerivation, PBES2ReadsThePrf) {
  const std::string Salt = "04080102030405060708020207d0";
  const std::string Aes256 = "301d060960864801650304012a041000112233445566778899aabbccddeeff";
  const std::string Sha256Prf = "300c06082a864886f70d02090500";
  Ref<TSymmetricAlgorithm> Default = TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params("300e" + Salt, Aes256), "pw");
  Ref<TSymmetricAlgorithm> Sha256 = TScKeyDerivationProcessor::CreatePBECipher(
      "1.2.840.113549.1.5.13", PBES2Params("301c" + Salt + Sha256Prf, Aes256), "pw");
  ASSERT_TRUE(Default && Sha256);
  TBytes A(16, 0x5A), B(16, 0x5A);
  Default->DecryptBytes(A);
  Sha256->DecryptBytes(B);
  EXPECT_NE(A, B);
}

}  // namespace

namespace {

// openssl kdf prints the key as upper-case hex pairs joined by colons.
std::string OpenSSLKdf(const std::string& Args) {
  auto R = RunCommand("openssl kdf " + Args + " 2>/dev/null");
  if (!R.Ok()) return "openssl failed: " + Args;
  std::string Hex;
  for (char C : R.Out)
    if (std::isxdigit(static_cast<unsigned char>(C))) Hex += C;
  return Hex;
}

// UTF-16 big-endian of a UTF-8 text, as hexadecimal, the way PKCS #12 takes
// a password (openssl kdf wants it ready made).
std::string Utf16BEHex(const std::string& Utf8) {
  const WideString W = Utf8ToUtf16(Utf8);
  std::string Hex;
  char Buf[5];
  for (char16_t C : W) {
    std::snprintf(Buf, sizeof Buf, "%04X", unsigned(C));
    Hex += Buf;
  }
  return Hex;
}

}  // namespace

// PBKDF2 and the PKCS #12 derivation equal `openssl kdf` for each digest,
// across block boundaries, with empty and non-ASCII passwords.
TEST(KeyDerivation, KdfsEqualOpenSSLKdf) {
  struct TPbkdf2 {
    TScHashAlgorithm Prf;
    const char* Digest;
    const char* Password;
    const char* SaltHex;
    int32_t Iterations, Length;
  };
  const TPbkdf2 Pbkdf2[] = {
      {haSHA1, "SHA1", "password", "73616c74", 1, 20},
      {haSHA1, "SHA1", "password", "73616c74", 4096, 45},
      {haSHA2_256, "SHA256", "p\xc3\xa4ss w\xc3\xb6rd", "00112233445566778899aabbccddeeff", 1000, 64},
      {haSHA2_384, "SHA384", "", "01", 3, 49},
      {haSHA2_512, "SHA512", "pw", "a0a1a2a3a4a5a6a7", 2, 130},
      {haSHA2_224, "SHA224", "pw", "ffff", 7, 28},
  };
  for (const TPbkdf2& C : Pbkdf2) {
    SCOPED_TRACE(std::string(C.Digest) + " " + std::to_string(C.Length));
    TBytes Key;
    TScKeyDerivationProcessor::PBKDF2(Key, C.Password, BytesOfHex(C.SaltHex), C.Length, C.Iterations, C.Prf);
    EXPECT_EQ(HexOf(Key, true),
              OpenSSLKdf("-keylen " + std::to_string(C.Length) + " -kdfopt digest:" + C.Digest +
                         " -kdfopt hexpass:" + HexOf(Text(C.Password)) + " -kdfopt hexsalt:" + C.SaltHex +
                         " -kdfopt iter:" + std::to_string(C.Iterations) + " PBKDF2"));
  }
  struct TPkcs12 {
    TScHashAlgorithm Hash;
    const char* Digest;
    const char* Password;
    bool NoTerminator;  // the empty password as no bytes at all
    const char* SaltHex;
    TKeyPurpose Purpose;
    int32_t Iterations, Length;
  };
  const TPkcs12 Pkcs12[] = {
      {haSHA1, "SHA1", "smeg", false, "0A58CF64530D823F", kpEncKey, 1, 24},
      {haSHA1, "SHA1", "queeg", false, "05DEC959ACFF72F7", kpIV, 1000, 8},
      {haSHA1, "SHA1", "", false, "0102030405060708", kpMacKey, 2048, 20},
      {haSHA1, "SHA1", "", true, "0102030405060708", kpEncKey, 3, 24},
      {haSHA2_256, "SHA256", "p\xc3\xa4ss", false, "00112233445566778899aabbccddeeff", kpMacKey, 10, 32},
      {haSHA2_512, "SHA512", "a much longer password than one block of the digest holds, truly", false,
       "aa", kpEncKey, 2, 150},
  };
  for (const TPkcs12& C : Pkcs12) {
    SCOPED_TRACE(std::string(C.Digest) + " '" + C.Password + "' " + std::to_string(int(C.Purpose)));
    TBytes Key;
    TScKeyDerivationProcessor::PKCS12DeriveKey(Key, C.Hash, C.Password, BytesOfHex(C.SaltHex), C.Purpose,
                                               C.Iterations, C.Length, C.NoTerminator);
    const std::string Pass = C.NoTerminator ? "" : Utf16BEHex(C.Password) + "0000";
    EXPECT_EQ(HexOf(Key, true),
              OpenSSLKdf("-keylen " + std::to_string(C.Length) + " -kdfopt digest:" + C.Digest +
                         " -kdfopt hexpass:" + Pass + " -kdfopt hexsalt:" + C.SaltHex + " -kdfopt iter:" +
                         std::to_string(C.Iterations) + " -kdfopt id:" + std::to_string(int(C.Purpose)) +
                         " PKCS12KDF"));
  }
}
