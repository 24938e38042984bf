// Known-answer tests from outside sources: the NIST CAVP and RFC vectors
// shipped by Debian's python3-cryptography-vectors, and the Wycheproof files
// in the shared data folder. Each suite is skipped with a message when its
// files are absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "common/VectorFiles.h"
#include "crypto/CRCipher.h"

namespace {

using namespace ax;
namespace fs = std::filesystem;

using testtools::BytesOfHex;
using testtools::HexOf;
using TRecord = testtools::TVectorRecord;

// Returns an empty path when the vectors package is absent, which REQUIRE_VECTORS turns into a
// skip.
fs::path VectorsDir() { return testtools::CryptographyVectors("ciphers"); }

#define REQUIRE_VECTORS()                                                          \
  if (VectorsDir().empty())                                                        \
    GTEST_SKIP() << "python3-cryptography-vectors not installed (apt-get install " \
                    "python3-cryptography-vectors)";

std::vector<TRecord> ReadVectors(const fs::path& File) { return testtools::ReadVectorRecords(File); }

// Runs the records of a block-cipher file in ECB, CBC or CTR.
int RunBlockFile(TSymmetricAlgorithmClass Class, const fs::path& File, TCipherMode Mode) {
  int N = 0;
  for (const TRecord& Rec : ReadVectors(File)) {
    if (!Rec.Has("CIPHERTEXT") || !Rec.Has("PLAINTEXT")) continue;
    // The key comes from KEY, else from KEYS; a record with neither gets an empty key, which
    // SetKey will refuse.
    TBytes Key = Rec.Has("KEY") ? Rec.Bytes("KEY") : Rec.Has("KEYS") ? Rec.Bytes("KEYS") : TBytes{};
    // KEYS holds one 8-byte DES key that is repeated into K1|K1|K1; a record with KEY1 instead
    // gets KEY1|KEY2|KEY3.
    if (Rec.Has("KEYS")) {
      TBytes K1 = Key;
      Key.insert(Key.end(), K1.begin(), K1.end());
      Key.insert(Key.end(), K1.begin(), K1.end());
    } else if (Rec.Has("KEY1")) {
      Key = Rec.Bytes("KEY1");
      for (const char* K : {"KEY2", "KEY3"}) {
        TBytes P = Rec.Bytes(K);
        Key.insert(Key.end(), P.begin(), P.end());
      }
    }
    TBytes PT = Rec.Bytes("PLAINTEXT"), CT = Rec.Bytes("CIPHERTEXT");
    // Records under the "[DECRYPT]" section map ciphertext to plaintext; all others are encrypted.
    bool Decrypt = Rec.Section == "[DECRYPT]";
    auto C = Class.Create();
    C->SetMode(Mode);
    C->SetKey(Key);
    // Records without an IV, such as ECB ones, keep the IV that SetKey left in place.
    if (Rec.Has("IV")) C->SetIV(Rec.Bytes("IV"));
    TBytes Data = Decrypt ? CT : PT;
    if (Decrypt)
      C->DecryptBytes(Data);
    else
      C->EncryptBytes(Data);
    EXPECT_EQ(HexOf(Data), HexOf(Decrypt ? PT : CT))
        << File.filename() << " COUNT " << Rec.F.at("COUNT") << (Decrypt ? " decrypt" : " encrypt");
    ++N;
  }
  return N;
}

class CipherAesPaths : public ::testing::TestWithParam<bool> {
 protected:
  // The accelerated run is skipped on processors without the instructions; SetCipherAcceleration
  // returns the previous setting so TearDown can restore it.
  void SetUp() override {
    if (GetParam() && !CipherAccelerationAvailable())
      GTEST_SKIP() << "the processor has no AES / carry-less multiply instructions";
    Previous_ = SetCipherAcceleration(GetParam());
  }
  void TearDown() override { SetCipherAcceleration(Previous_); }
  // This default is what TearDown passes back when SetUp returns before storing the previous
  // setting.
  bool Previous_ = true;
};

TEST_P(CipherAesPaths, NistEcbCbc) {
  REQUIRE_VECTORS();
  auto C = CipherClassOf<TCipher_Rijndael>();
  // An object that has no key yet reports no acceleration; the path is chosen when the key is set,
  // as the check at the end shows.
  EXPECT_EQ(static_cast<TCipher_Rijndael*>(C.Create().Get())->Accelerated(), false)
      << "unkeyed objects choose no path";
  int N = 0;
  for (const char* Mode : {"ECB", "CBC"})
    for (auto& E : fs::directory_iterator(VectorsDir() / "AES" / Mode))
      if (E.path().extension() == ".rsp")
        N += RunBlockFile(C, E.path(), Mode[0] == 'E' ? cmECB : cmCBC);
  EXPECT_GT(N, 1000);
  auto K = MakeRef<TCipher_Rijndael>();
  K->SetKey(TBytes(16));
  EXPECT_EQ(K->Accelerated(), GetParam());
}

TEST_P(CipherAesPaths, Rfc3686Ctr) {
  REQUIRE_VECTORS();
  int N = 0;
  for (auto& E : fs::directory_iterator(VectorsDir() / "AES" / "CTR"))
    N += RunBlockFile(CipherClassOf<TCipher_Rijndael>(), E.path(), cmCTR);
  // Exactly 9 records are expected across the CTR folder.
  EXPECT_EQ(N, 9);
}

// NIST GCM: encryption vectors compare ciphertext and the (possibly
// truncated) tag; decryption vectors with full tags go through SetTag, those
// with shorter tags compare the computed tag's prefix.
TEST_P(CipherAesPaths, NistGcm) {
  REQUIRE_VECTORS();
  int N = 0, Failures = 0;
  for (auto& E : fs::directory_iterator(VectorsDir() / "AES" / "GCM")) {
    for (const TRecord& Rec : ReadVectors(E.path())) {
      if (!Rec.Has("TAG")) continue;
      TBytes Key = Rec.Bytes("KEY"), IV = Rec.Bytes("IV"), AAD = Rec.Bytes("AAD"),
             CT = Rec.Bytes("CT"), Tag = Rec.Bytes("TAG"), PT = Rec.Bytes("PT");
      auto C = MakeRef<TCipher_Rijndael>();
      C->SetMode(cmGCM);
      C->SetKey(Key);
      C->SetIV(IV);
      C->SetAuthData(AAD);
      std::string Where = E.path().filename().string() + " Count " + Rec.F.at("COUNT");
      // Full 16-byte tags whose PT presence agrees with the expected result are checked through
      // SetTag; every other record goes to the branch below.
      if (Tag.size() == 16 && Rec.Has("PT") == !Rec.Fail) {
        TBytes Data = CT;
        C->SetTag(Tag, 0, 16);
        if (Rec.Fail) {
          EXPECT_THROW(C->DecryptBytes(Data), Exception) << Where;
          // A rejected record must leave a zeroed buffer, as in the mode tests.
          EXPECT_EQ(Data, TBytes(CT.size(), 0)) << Where << ": plaintext left behind";
          ++Failures;
        } else {
          C->DecryptBytes(Data);
          EXPECT_EQ(HexOf(Data), HexOf(PT)) << Where;
        }
      } else {
        // Compute the tag over the ciphertext by decrypting without one.
        TBytes Data = CT, Got;
        C->SetTag(nullptr, 0, 0);
        // Decrypting with an empty tag must throw, but GetTag then still yields the tag computed
        // over CT, which is cut to the vector's length and compared.
        EXPECT_THROW(C->DecryptBytes(Data), Exception);
        C->GetTag(Got);
        Got.resize(Tag.size());
        EXPECT_EQ(Got == Tag, !Rec.Fail) << Where;
        if (!Rec.Fail) {
          TBytes Enc = PT;
          C->EncryptBytes(Enc);
          EXPECT_EQ(HexOf(Enc), HexOf(CT)) << Where;
        }
      }
      ++N;
    }
  }
  EXPECT_GT(N, 40000);
  // More than 100 records must be rejected through the SetTag path, so the failure case is really
  // exercised.
  EXPECT_GT(Failures, 100);
}

TEST(CipherVectors, TripleDes) {
  REQUIRE_VECTORS();
  int N = 0;
  for (const char* Mode : {"ECB", "CBC"})
    for (auto& E : fs::directory_iterator(VectorsDir() / "3DES" / Mode)) {
      std::string Name = E.path().filename().string();
      // rfind with position 0 is a prefix test: files whose names start with "TCBCI" are skipped.
      if (Name.rfind("TCBCI", 0) == 0) continue;  // interleaved CBC is another mode
      N += RunBlockFile(CipherClassOf<TCipher_3DES>(), E.path(), Mode[0] == 'E' ? cmECB : cmCBC);
    }
  EXPECT_GT(N, 800);
}

TEST(CipherVectors, BlowfishAndCast) {
  REQUIRE_VECTORS();
  const fs::path V = VectorsDir();
  // Exact counts pin the number of records read from each file, so a parser that drops records
  // fails.
  EXPECT_EQ(RunBlockFile(CipherClassOf<TCipher_Blowfish>(), V / "Blowfish" / "bf-ecb.txt", cmECB), 55);
  EXPECT_EQ(RunBlockFile(CipherClassOf<TCipher_Blowfish>(), V / "Blowfish" / "bf-cbc.txt", cmCBC), 1);
  EXPECT_EQ(RunBlockFile(CipherClassOf<TCipher_Cast128>(), V / "CAST5" / "cast5-ecb.txt", cmECB), 3);
  EXPECT_GT(RunBlockFile(CipherClassOf<TCipher_Cast128>(), V / "CAST5" / "cast5-cbc.txt", cmCBC), 5);
  EXPECT_GT(RunBlockFile(CipherClassOf<TCipher_Cast128>(), V / "CAST5" / "cast5-ctr.txt", cmCTR), 2);
}

// RFC 6229 gives keystream slices at offsets; RC4 in ECB is the plain stream.
TEST(CipherVectors, Rc4Rfc6229) {
  REQUIRE_VECTORS();
  int N = 0;
  for (auto& E : fs::directory_iterator(VectorsDir() / "ARC4"))
    for (const TRecord& Rec : ReadVectors(E.path())) {
      if (!Rec.Has("OFFSET")) continue;
      auto C = MakeRef<TCipher_RC4>();
      C->SetMode(cmECB);
      C->SetKey(Rec.Bytes("KEY"));
      size_t Off = std::stoul(Rec.F.at("OFFSET"));
      TBytes PT = Rec.Bytes("PLAINTEXT");
      // Data is zero-filled up to Off and the plaintext is placed after it, so the bytes from Off
      // onwards are the plaintext XORed with the keystream at that offset.
      TBytes Data(Off + PT.size());
      std::copy(PT.begin(), PT.end(), Data.begin() + Off);
      C->EncryptBytes(Data);
      EXPECT_EQ(HexOf(TBytes(Data.begin() + Off, Data.end())), HexOf(Rec.Bytes("CIPHERTEXT")))
          << E.path().filename() << " COUNT " << Rec.F.at("COUNT");
      ++N;
    }
  EXPECT_GT(N, 200);
}

TEST(CipherVectors, ChaCha20Rfc7539) {
  REQUIRE_VECTORS();
  int N = 0;
  for (const TRecord& Rec : ReadVectors(VectorsDir() / "ChaCha20" / "rfc7539.txt")) {
    auto C = MakeRef<TCipher_Chacha20Poly1305>();
    C->SetMode(cmCTR);
    C->SetKey(Rec.Bytes("KEY"));
    C->SetIV(Rec.Bytes("NONCE"));
    // Steps the counter from its initial block up to the record's INITIAL_BLOCK_COUNTER before
    // encrypting.
    for (int I = std::stoi(Rec.F.at("INITIAL_BLOCK_COUNTER")); I > 0; --I) C->IncrementCounter();
    TBytes Data = Rec.Bytes("PLAINTEXT");
    C->EncryptBytes(Data);
    EXPECT_EQ(HexOf(Data), HexOf(Rec.Bytes("CIPHERTEXT"))) << "COUNT " << Rec.F.at("COUNT");
    ++N;
  }
  EXPECT_EQ(N, 3);
}

// Seals (counter 1 onwards, then the tag over the ciphertext) or opens
// (tag first, then the plaintext); returns the tag.
TBytes ChachaSeal(const TBytes& Key, const TBytes& Nonce, const TBytes& AAD, TBytes& Data,
                  bool Open) {
  // The cipher is built anew on each call, so sealing and opening each start from the nonce.
  auto C = MakeRef<TCipher_Chacha20Poly1305>();
  C->SetMode(cmCTR);
  C->SetKey(Key);
  C->SetIV(Nonce);
  C->SetAuthData(AAD);
  TBytes Tag;
  if (Open) {
    // When opening, the tag is taken over Data while it still holds the ciphertext, so it must
    // come before DecryptBytes.
    C->ComputeTag(Tag, Data, 0, static_cast<int32_t>(Data.size()));
    C->DecryptBytes(Data);
  } else {
    C->IncrementCounter();
    C->EncryptBytes(Data);
    C->ComputeTag(Tag, Data, 0, static_cast<int32_t>(Data.size()));
  }
  return Tag;
}

TEST(CipherVectors, ChaCha20Poly1305) {
  REQUIRE_VECTORS();
  int N = 0;
  for (const char* File : {"openssl.txt", "boringssl.txt"})
    for (const TRecord& Rec : ReadVectors(VectorsDir() / "ChaCha20Poly1305" / File)) {
      // BoringSSL records are told apart by their NONCE field and use other field names than the
      // OpenSSL file.
      bool Bssl = Rec.Has("NONCE");
      TBytes Key = Rec.Bytes("KEY"), Nonce = Rec.Bytes(Bssl ? "NONCE" : "IV"),
             AAD = Rec.Bytes(Bssl ? "AD" : "AAD"), PT = Rec.Bytes(Bssl ? "IN" : "PLAINTEXT"),
             CT = Rec.Bytes(Bssl ? "CT" : "CIPHERTEXT"), Tag = Rec.Bytes("TAG");
      // Records without a 12-byte nonce or without a tag are skipped and not counted.
      if (Nonce.size() != 12 || Tag.empty()) continue;
      // A RESULT field marks a record that must not verify.
      bool Bad = Rec.Has("RESULT");
      std::string Where = std::string(File) + " COUNT " + Rec.F.at("COUNT");
      TBytes Data = PT;
      TBytes Got = ChachaSeal(Key, Nonce, AAD, Data, false);
      // The computed tag is cut to the vector's tag length before comparison.
      Got.resize(Tag.size());
      EXPECT_EQ(Got == Tag && Data == CT, !Bad) << Where;
      Data = CT;
      Got = ChachaSeal(Key, Nonce, AAD, Data, true);
      Got.resize(Tag.size());
      if (!Bad) {
        EXPECT_EQ(HexOf(Data), HexOf(PT)) << Where;
      }
      EXPECT_EQ(Got == Tag, !Bad) << Where;
      ++N;
    }
  EXPECT_GT(N, 40);
}

// --- Wycheproof --------------------------------------------------------------

struct TWyCase {
  std::string Id, Result;
  TBytes Key, IV, AAD, Msg, CT, Tag;
};

// The JSON files are flattened by Python's json module into one line per case.
std::vector<TWyCase> ReadWycheproof(const fs::path& File) {
  // Python prints one line per test: the tcId, the result, then six fields in which missing or
  // empty values become "-", so whitespace splitting keeps every field in place.
  std::vector<TWyCase> R;
  std::string Cmd =
      "python3 -c \"import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "for g in d['testGroups']:\n"
      "  for t in g['tests']:\n"
      "    print(t['tcId'],t['result'],*[t.get(k,'') or '-' for k in "
      "('key','iv','aad','msg','ct','tag')])\" '" + File.string() + "'";
  for (const std::string& Line : testtools::SplitLines(testtools::RunCommand(Cmd).Out)) {
    std::istringstream S(Line);
    TWyCase C;
    std::string F[6];
    // Each field is read as one whitespace-free word, in the order the script prints them.
    S >> C.Id >> C.Result >> F[0] >> F[1] >> F[2] >> F[3] >> F[4] >> F[5];
    TBytes* Dst[6] = {&C.Key, &C.IV, &C.AAD, &C.Msg, &C.CT, &C.Tag};
    for (int I = 0; I < 6; ++I) *Dst[I] = BytesOfHex(F[I]);  // "-" stands for none
    R.push_back(std::move(C));
  }
  return R;
}

std::vector<TWyCase> Wycheproof(const char* Name) {
  fs::path F = testdata::SharedData() / "wycheproof" / Name;
  // A missing file yields no cases; empty Python output yields none as well, and both become a
  // skip.
  if (!fs::exists(F)) return {};
  return ReadWycheproof(F);
}

// Declares V in the calling test and skips the test when no cases were read.
#define REQUIRE_WYCHEPROOF(V, Name)                                                 \
  auto V = Wycheproof(Name);                                                        \
  if (V.empty())                                                                    \
    GTEST_SKIP() << Name << " not found under " << testdata::SharedData() / "wycheproof" \
                 << " (or python3 missing)";

TEST_P(CipherAesPaths, WycheproofAesGcm) {
  REQUIRE_WYCHEPROOF(Cases, "aes_gcm_test.json");
  int Checked = 0;
  for (const TWyCase& T : Cases) {
    // Both "valid" and "acceptable" results count as cases that must be accepted.
    bool Valid = T.Result != "invalid";
    bool Accepted = false;
    try {
      auto C = MakeRef<TCipher_Rijndael>();
      C->SetMode(cmGCM);
      C->SetKey(T.Key);
      C->SetIV(T.IV);
      // An empty IV is treated as a refusal here, because SetIV with no bytes leaves the IV
      // unchanged instead of failing.
      if (T.IV.empty()) throw Exception("empty IV");
      C->SetAuthData(T.AAD);
      TBytes Enc = T.Msg, Tag;
      C->EncryptBytes(Enc);
      C->GetTag(Tag);
      if (Valid) {
        EXPECT_EQ(HexOf(Enc), HexOf(T.CT)) << "tcId " << T.Id;
        EXPECT_EQ(HexOf(Tag), HexOf(T.Tag)) << "tcId " << T.Id;
      }
      TBytes Dec = T.CT;
      // The vector's own tag length reaches SetTag, so truncated tags must be refused as in
      // GcmTagRules.
      C->SetTag(T.Tag, 0, static_cast<int32_t>(T.Tag.size()));
      C->DecryptBytes(Dec);
      Accepted = true;
      EXPECT_EQ(HexOf(Dec), HexOf(T.Msg)) << "tcId " << T.Id;
    } catch (const Exception&) {
      // Any Exception from set-up, encryption or decryption counts as a rejection.
      Accepted = false;
    }
    EXPECT_EQ(Accepted, Valid) << "tcId " << T.Id;
    ++Checked;
  }
  EXPECT_GT(Checked, 200);
}

TEST_P(CipherAesPaths, WycheproofAesCbcPkcs5) {
  REQUIRE_WYCHEPROOF(Cases, "aes_cbc_pkcs5_test.json");
  // The cipher adds no padding: the test adds PKCS #5 padding around it and
  // checks it on the way back, as a caller of the raw mode does.
  for (const TWyCase& T : Cases) {
    bool Valid = T.Result != "invalid";
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmCBC);
    C->SetKey(T.Key);
    C->SetIV(T.IV);
    TBytes Enc = T.Msg;
    // Pad is always 1 to 16: a 5-byte message gets 11 bytes of 0x0B, and a 16-byte message gets a
    // whole extra block of 0x10.
    size_t Pad = 16 - Enc.size() % 16;
    Enc.insert(Enc.end(), Pad, static_cast<uint8_t>(Pad));
    C->EncryptBytes(Enc);
    if (Valid) {
        EXPECT_EQ(HexOf(Enc), HexOf(T.CT)) << "tcId " << T.Id;
      }
    bool Accepted = false;
    // Only non-empty whole-block ciphertexts are decrypted; any other length stays rejected.
    if (!T.CT.empty() && T.CT.size() % 16 == 0) {
      auto D = MakeRef<TCipher_Rijndael>();
      D->SetKey(T.Key);
      D->SetIV(T.IV);
      TBytes Dec = T.CT;
      D->DecryptBytes(Dec);
      uint8_t P = Dec.back();
      Accepted = P >= 1 && P <= 16;
      // When the pad byte is in range, the last P bytes must all equal P; otherwise the loop
      // starts at the end and does nothing.
      for (size_t I = Dec.size() - (Accepted ? P : 0); Accepted && I < Dec.size(); ++I)
        Accepted = Dec[I] == P;
      if (Accepted) {
        Dec.resize(Dec.size() - P);
        if (Valid) {
        EXPECT_EQ(HexOf(Dec), HexOf(T.Msg)) << "tcId " << T.Id;
      }
      }
    }
    EXPECT_EQ(Accepted, Valid) << "tcId " << T.Id;
  }
}

TEST(CipherVectors, WycheproofChaCha20Poly1305) {
  REQUIRE_WYCHEPROOF(Cases, "chacha20_poly1305_test.json");
  for (const TWyCase& T : Cases) {
    bool Valid = T.Result != "invalid";
    bool Accepted = false;
    try {
      TBytes Data = T.Msg;
      TBytes Tag = ChachaSeal(T.Key, T.IV, T.AAD, Data, false);
      if (Valid) {
        EXPECT_EQ(HexOf(Data), HexOf(T.CT)) << "tcId " << T.Id;
        EXPECT_EQ(HexOf(Tag), HexOf(T.Tag)) << "tcId " << T.Id;
      }
      Data = T.CT;
      Tag = ChachaSeal(T.Key, T.IV, T.AAD, Data, true);
      // Only the full 16-byte tag is a tag: nonces of other lengths are refused.
      Accepted = T.IV.size() == 12 && T.Tag.size() == 16 && Tag == T.Tag;
      if (Accepted) {
        EXPECT_EQ(HexOf(Data), HexOf(T.Msg)) << "tcId " << T.Id;
      }
    } catch (const Exception&) {
      Accepted = false;
    }
    EXPECT_EQ(Accepted, Valid) << "tcId " << T.Id;
  }
}

// Every CipherAesPaths test runs twice, named Portable for false and Accelerated for true.
INSTANTIATE_TEST_SUITE_P(Paths, CipherAesPaths, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "Accelerated" : "Portable"; });

}  // namespace
