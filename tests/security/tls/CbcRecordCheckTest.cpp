// The check of a received CBC record (padding, then MAC): every way a
// padding or a MAC can be wrong gets the one answer bad_record_mac with
// seCorruptMessage, for every padding length 0..255 and every MAC the CBC
// suites use; and the check never branches on, loops over or indexes by the
// decrypted bytes, which memcheck proves with the body marked undefined.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define AX_HAVE_MEMCHECK 1
#endif

#include "common/TestTools.h"
#include "common/TimingTest.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/tls/ScRecordProtection.h"
#include "security/tls/ScSsl3HandshakeProtocol.h"

namespace {

using namespace ax;

struct TCbcSuite {
  const char* Name;
  TScSSLProtocol Protocol;
  std::function<Ref<THMAC>(const TBytes&)> MakeMac;
  int32_t MacKeySize;
};

const TCbcSuite CbcSuites[] = {
    {"TLS 1.2 HMAC-SHA1", spTls12,
     [](const TBytes& K) { return MakeRef<THMAC>(HashClassOf<THash_SHA1>(), K); }, 20},
    {"TLS 1.2 HMAC-SHA256", spTls12,
     [](const TBytes& K) { return MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), K); }, 32},
    {"TLS 1.2 HMAC-SHA384", spTls12,
     [](const TBytes& K) { return MakeRef<THMAC>(HashClassOf<THash_SHA2_384>(), K); }, 48},
    {"TLS 1.1 HMAC-SHA1", spTls11,
     [](const TBytes& K) { return MakeRef<THMAC>(HashClassOf<THash_SHA1>(), K); }, 20},
    {"TLS 1.0 HMAC-SHA1", spTls1,
     [](const TBytes& K) { return MakeRef<THMAC>(HashClassOf<THash_SHA1>(), K); }, 20},
    {"SSL 3.0 SHA1", spSsl3,
     [](const TBytes& K) { return Ref<THMAC>(MakeRef<TSsl3RecordMAC>(haSHA1, K)); }, 20},
    {"SSL 3.0 MD5", spSsl3,
     [](const TBytes& K) { return Ref<THMAC>(MakeRef<TSsl3RecordMAC>(haMD5, K)); }, 16},
};

const TBytes Key(16, 0x31), KeyBlockIV(16, 0x32), RecordIV(16, 0x33);

TBytes MacKeyOf(const TCbcSuite& S) { return TBytes(size_t(S.MacKeySize), 0x34); }

Ref<TSymmetricAlgorithm> Aes() {
  Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
  C->SetMode(cmCBC);
  C->SetKey(Key);
  return C;
}

TRecordProtection Reader(const TCbcSuite& S) {
  TRecordProtection P(S.Protocol);
  P.SetCipher(Aes(), KeyBlockIV, S.MakeMac(MacKeyOf(S)));
  return P;
}

// The MAC of the first record (sequence 0) of type application data.
TBytes MacOf(const TCbcSuite& S, const TBytes& Fragment) {
  const bool Ssl3 = S.Protocol == spSsl3;
  const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(S.Protocol);
  TBytes Data(8, 0);
  Data.push_back(23);
  if (!Ssl3) {
    Data.push_back(V.Major);
    Data.push_back(V.Minor);
  }
  Data.push_back(uint8_t(Fragment.size() >> 8));
  Data.push_back(uint8_t(Fragment.size()));
  Data.insert(Data.end(), Fragment.begin(), Fragment.end());
  return S.MakeMac(MacKeyOf(S))->ComputeHash(Data);
}

// Fragment, MAC and Pad + 1 bytes of padding, all holding Pad (the length
// byte last), with Damage applied to the plaintext body before encryption.
TBytes Body(const TCbcSuite& S, const TBytes& Fragment, int32_t Pad,
            const std::function<void(TBytes&)>& Damage = nullptr) {
  TBytes B = Fragment;
  const TBytes Mac = MacOf(S, Fragment);
  B.insert(B.end(), Mac.begin(), Mac.end());
  B.insert(B.end(), size_t(Pad + 1), uint8_t(Pad));
  if (Damage) Damage(B);
  return B;
}

// The whole record: header, explicit IV from TLS 1.1 on, encrypted body.
TBytes Record(const TCbcSuite& S, TBytes B) {
  Ref<TSymmetricAlgorithm> C = Aes();
  TBytes Out;
  const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(S.Protocol);
  Out = {23, V.Major, V.Minor, 0, 0};
  if (S.Protocol >= spTls11) {
    C->SetIV(RecordIV);
    Out.insert(Out.end(), RecordIV.begin(), RecordIV.end());
  } else {
    C->SetIV(KeyBlockIV);
  }
  C->EncryptBuffer(B.data(), B.data(), int32_t(B.size()));
  Out.insert(Out.end(), B.begin(), B.end());
  Out[3] = uint8_t((Out.size() - 5) >> 8);
  Out[4] = uint8_t(Out.size() - 5);
  return Out;
}

// The smallest fragment, not below Least bytes, that makes the body whole
// blocks with this padding.
TBytes FragmentFor(const TCbcSuite& S, int32_t Pad, int32_t Least) {
  int32_t N = Least;
  while ((N + S.MacKeySize + Pad + 1) % 16 != 0) ++N;
  TBytes F(static_cast<size_t>(N));
  for (int32_t I = 0; I < N; ++I) F[size_t(I)] = uint8_t(I * 13 + Pad);
  return F;
}

// "" when the record was accepted with Fragment, else what the refusal was.
std::string Outcome(const TCbcSuite& S, const TBytes& Rec, const TBytes& Fragment) {
  TRecordProtection P = Reader(S);
  try {
    TBytes Plain;
    P.Decode(Rec.data(), int32_t(Rec.size()), Plain);
    return Plain == Fragment ? "" : "accepted with other bytes";
  } catch (const EScAlertError& E) {
    return "alert " + std::to_string(int(E.Description())) + " code " +
           std::to_string(int(E.ErrorCode));
  } catch (const std::exception& E) {
    return std::string("other failure: ") + E.what();
  }
}

const std::string BadMac =
    "alert " + std::to_string(int(adBadRecordMac)) + " code " + std::to_string(int(seCorruptMessage));

// Every padding length is read right when it is right, and a wrong padding
// byte, a wrong length byte or a wrong MAC byte all give the same answer.
TEST(CbcRecordCheck, EveryPaddingLengthAndEveryDamageGiveOneAnswer) {
  for (const TCbcSuite& S : CbcSuites) {
    const bool Ssl3 = S.Protocol == spSsl3;
    for (int32_t Pad = 0; Pad < 256; ++Pad) {
      const std::string Where = std::string(S.Name) + " pad " + std::to_string(Pad);
      // Fragments short and long enough that the padding length can and
      // cannot reach into the MAC when the length byte is raised.
      for (int32_t Least : {0, 300}) {
        const TBytes F = FragmentFor(S, Pad, Least);
        const int32_t MacEnd = int32_t(F.size()) + S.MacKeySize;
        // SSL 3.0 never pads a whole block or more.
        EXPECT_EQ(Outcome(S, Record(S, Body(S, F, Pad)), F), Ssl3 && Pad >= 16 ? BadMac : "")
            << Where;
        struct {
          const char* What;
          std::function<void(TBytes&)> Damage;
          bool TlsOnly;
        } Damages[] = {
            {"first padding byte", [&](TBytes& B) { B[size_t(MacEnd)] ^= 0x01; }, true},
            {"padding byte before the length", [&](TBytes& B) { B[B.size() - 2] ^= 0x80; }, true},
            {"length byte one more", [&](TBytes& B) { B.back() = uint8_t(Pad + 1); }, false},
            {"length byte 255", [&](TBytes& B) { B.back() = 255; }, false},
            {"first MAC byte", [&](TBytes& B) { B[F.size()] ^= 0x01; }, false},
            {"last MAC byte", [&](TBytes& B) { B[size_t(MacEnd - 1)] ^= 0x40; }, false},
            {"last fragment byte", [&](TBytes& B) { B[F.size() - 1] ^= 0x04; }, false},
        };
        for (const auto& D : Damages) {
          if ((D.TlsOnly && Ssl3) || (Pad == 0 && D.TlsOnly)) continue;
          if (F.empty() && std::string(D.What) == "last fragment byte") continue;
          if (Pad == 255 && std::string(D.What) == "length byte 255") continue;
          EXPECT_EQ(Outcome(S, Record(S, Body(S, F, Pad, D.Damage)), F), BadMac)
              << Where << " fragment " << F.size() << ": " << D.What;
        }
      }
    }
  }
}

// SSL 3.0 padding bytes are not checked (the sender draws them at random);
// only the length byte and the MAC are.
TEST(CbcRecordCheck, Ssl3PaddingBytesAreFree) {
  for (const TCbcSuite& S : CbcSuites) {
    if (S.Protocol != spSsl3) continue;
    const TBytes F = FragmentFor(S, 9, 5);
    const TBytes B = Body(S, F, 9, [&](TBytes& B) {
      for (size_t I = B.size() - 10; I < B.size() - 1; ++I) B[I] = uint8_t(I * 77);
    });
    EXPECT_EQ(Outcome(S, Record(S, B), F), "") << S.Name;
  }
}

// What the body check answers, run on bodies built here.
struct TBodyCase {
  int32_t Pad;
  int32_t Least;
  int Damage;  // 0 none, 1 padding byte, 2 MAC byte, 3 length byte 255
};

const TBodyCase BodyCases[] = {{0, 0, 0},  {1, 3, 0},    {15, 0, 0},  {16, 40, 0}, {200, 0, 0},
                               {255, 0, 0}, {255, 300, 0}, {7, 0, 1},  {7, 0, 2},  {7, 0, 3},
                               {255, 0, 2}, {0, 600, 3}};

// The check under memcheck with the decrypted body marked undefined: any
// branch, loop bound or address that follows from the padding length or the
// plaintext is reported. The test runs itself under valgrind.
TEST(CbcRecordCheck, NeverBranchesOnTheDecryptedBytes) {
#ifndef AX_HAVE_MEMCHECK
  GTEST_SKIP() << "valgrind's headers are not installed";
#else
  if (RUNNING_ON_VALGRIND) {
    // Only errors raised from here on count: the binary's start-up (gtest
    // printing the raw bytes of other tests' parameters) has its own.
    const unsigned Before = VALGRIND_COUNT_ERRORS;
    const bool Sha = GetHashCpuAcceleration(), Bmi2 = GetHashBmi2();
    // The processor's hash instructions where it has them, and the portable
    // code.
    for (bool Accelerated : {true, false}) {
      SetHashCpuAcceleration(Accelerated && Sha);
      SetHashBmi2(Accelerated && Bmi2);
      for (const TCbcSuite& S : CbcSuites) {
        const bool Ssl3 = S.Protocol == spSsl3;
        const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(S.Protocol);
        const TCbcMacHeader Header{0, 23, V.Major, V.Minor, Ssl3};
        Ref<THMAC> Mac = S.MakeMac(MacKeyOf(S));
        for (const TBodyCase& C : BodyCases) {
          const TBytes F = FragmentFor(S, C.Pad, C.Least);
          TBytes B = Body(S, F, C.Pad, [&](TBytes& B) {
            if (C.Damage == 1) B[B.size() - 2] ^= 0x01;
            if (C.Damage == 2) B[F.size()] ^= 0x01;
            if (C.Damage == 3) B.back() = 255;
          });
          const bool Good = (C.Damage == 0 || (Ssl3 && C.Damage == 1)) && !(Ssl3 && C.Pad >= 16);
          VALGRIND_MAKE_MEM_UNDEFINED(B.data(), B.size());
          int32_t PlainLength = -1;
          uint32_t Answer = CheckCbcRecordBody(*Mac, Header, 16, B.data(), int32_t(B.size()), PlainLength);
          VALGRIND_MAKE_MEM_DEFINED(&Answer, sizeof Answer);
          VALGRIND_MAKE_MEM_DEFINED(&PlainLength, sizeof PlainLength);
          const std::string Where = std::string(S.Name) + " pad " + std::to_string(C.Pad) +
                                    " damage " + std::to_string(C.Damage);
          EXPECT_EQ(Answer, Good ? ~0u : 0u) << Where;
          if (Good) EXPECT_EQ(PlainLength, int32_t(F.size())) << Where;
        }
      }
    }
    SetHashCpuAcceleration(Sha);
    SetHashBmi2(Bmi2);
    EXPECT_EQ(VALGRIND_COUNT_ERRORS, Before) << "the check steered by the decrypted bytes";
    return;
  }
  if (!testtools::RunCommand("command -v valgrind >/dev/null").Ok()) GTEST_SKIP() << "valgrind is not installed";
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  const testtools::TCommandResult R = testtools::RunCommand(
      "valgrind --quiet --leak-check=no '" + Self +
      "' --gtest_filter=CbcRecordCheck.NeverBranchesOnTheDecryptedBytes 2>&1");
  EXPECT_TRUE(R.Ok()) << R.Out;
  EXPECT_NE(R.Out.find("[  PASSED  ] 1 test"), std::string::npos) << R.Out;
#endif
}

// The time of the check does not follow the padding length: a body whose
// padding is the longest possible (fixed class) against bodies ending in
// random bytes (random lengths, mostly bad padding), all of one size and
// all with a wrong MAC, as a peer probing the record would send them.
TEST(CbcRecordCheck, TimeDoesNotShowThePaddingLength) {
  const TCbcSuite& S = CbcSuites[1];  // HMAC-SHA256
  const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(S.Protocol);
  const TCbcMacHeader Header{0, 23, V.Major, V.Minor, false};
  Ref<THMAC> Mac = S.MakeMac(MacKeyOf(S));
  const TBytes F = FragmentFor(S, 255, 700);
  const TBytes Longest = Body(S, F, 255, [&](TBytes& B) { B[F.size()] ^= 0x01; });
  TBytes B = Longest;
  std::mt19937_64 Rng(11);
  int32_t PlainLength = 0;
  uint32_t Answers = 0;
  const testtools::TTimingTTestResult R = testtools::TimingTTestWithin(
      5, 100000, 21,
      [&](bool Fixed) {
        // Both classes run the same instructions here, so that only the bytes
        // differ: the byte is chosen by mask, never by a branch on the class.
        // A branch taken by one class and not the other leaves the predictor's
        // history in a class's own state before the timed run, and the
        // check's own branches (the same for every body) are then predicted
        // better for one class: a time difference the check does not make.
        B = Longest;
        const uint8_t Keep = uint8_t(testtools::ClassMask(Fixed));
        for (size_t I = B.size() - 256; I < B.size(); ++I) {
          const uint8_t Random = uint8_t(Rng());
          B[I] = uint8_t((Keep & Longest[I]) | (~Keep & Random));
        }
      },
      [&] { Answers |= CheckCbcRecordBody(*Mac, Header, 16, B.data(), int32_t(B.size()), PlainLength); });
  EXPECT_EQ(Answers, 0u) << "every body carried a wrong MAC";
  EXPECT_FALSE(R.Shows(5)) << "t = " << R.T << ", means " << R.Difference() * 100 << "% apart";
}

}  // namespace
