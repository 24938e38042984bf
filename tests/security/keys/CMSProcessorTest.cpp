// The one-call message processor: settings, the certificate found in a
// storage, every operation in byte, stream and file form, and files
// exchanged with openssl, up to a content of 100 MB.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "common/TestTools.h"
#include "security/keys/CMSTestTools.h"
#include "security/keys/ScCMSProcessor.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using cmstest::BytesOf;
using cmstest::ReadFile;
using cmstest::WriteFile;
using testtools::RunCommand;

class CMSProcessorTest : public cmstest::TPKIFixture {
 protected:
  // Of 300 envelopes P makes for its certificate (found by name), how many
  // Opener did not open to the text sealed.
  static int FailedRoundTrips(TScCMSProcessor& P, TScCMSProcessor& Opener) {
    int Failed = 0;
    for (int I = 0; I < 300; ++I) {
      TBytes Out, Plain;
      try {
        P.Encrypt(Out, BytesOf("by name"), ceDER);
        Opener.Decrypt(Plain, Out);
      } catch (const Exception&) {
      }
      if (Plain != BytesOf("by name")) ++Failed;
    }
    return Failed;
  }
};

// What a caller puts in front of our S/MIME body to make an entity.
TBytes Entity(const TBytes& Body, TScCMSEncoding E) {
  return E == ceSMIME ? cmstest::WithSMIMEHeader(Body, "enveloped-data") : Body;
}

TEST_F(CMSProcessorTest, SettingsAndTheirChecks) {
  TScCMSProcessor P;
  EXPECT_EQ(P.GetDigestAlgorithm(), haSHA2_256);
  EXPECT_EQ(P.GetEncryptionAlgorithm(), saAES192_cbc);
  P.SetCertificate(Cert("rsa"));
  P.SetCertificateName("by name");
  EXPECT_EQ(P.GetCertificateObject(), nullptr);
  P.SetCertificate(Cert("rsa"));
  EXPECT_TRUE(P.GetCertificateName().empty());
  EXPECT_EQ(CodeOf([&] { P.SetDigestAlgorithm(haNone); }), seUnknownHashAlgorithm);
  EXPECT_EQ(P.GetDigestAlgorithm(), haSHA2_256);
  EXPECT_EQ(CodeOf([&] { P.SetEncryptionAlgorithm(saBlowfish_cbc); }), seCipherNotSupported);
  EXPECT_EQ(P.GetEncryptionAlgorithm(), saAES192_cbc);
  P.SetDigestAlgorithm(haSHA2_384);
  P.SetEncryptionAlgorithm(saAES256_cbc);
  TScCMSProcessor Q;
  P.AssignTo(&Q);
  EXPECT_EQ(Q.GetCertificateObject(), Cert("rsa"));
  EXPECT_EQ(Q.GetDigestAlgorithm(), haSHA2_384);
  EXPECT_EQ(Q.GetEncryptionAlgorithm(), saAES256_cbc);
}

// The certificate is looked up by name in the storage; without storage or
// name the operations say so, and a freed storage is let go of.
TEST_F(CMSProcessorTest, CertificateFromAStorage) {
  TScCMSProcessor P;
  TBytes Out;
  EXPECT_EQ(CodeOf([&] { P.Encrypt(Out, BytesOf("x"), ceDER); }), seStorageNoSet);
  {
    TScMemoryStorage Storage;
    auto C = std::make_unique<TScCertificate>();
    C->ImportFromFile(Path("rsa.pem"));
    C->SetName("Mail");
    Storage.Certificates()->Add(C);
    Storage.Certificates()->FindCertificate("Mail")->GetKey()->ImportFromFile(Path("rsa.key"));
    P.SetStorage(&Storage);
    P.SetCertificateName("nobody");
    EXPECT_EQ(CodeOf([&] { P.Encrypt(Out, BytesOf("x"), ceDER); }), seCertificateNotDefined);
    P.SetCertificateName("MAIL");
    P.Encrypt(Out, BytesOf("stored recipient"), ceDER);
    TBytes Plain;
    P.Decrypt(Plain, Out);
    EXPECT_EQ(Plain, BytesOf("stored recipient"));
  }
  EXPECT_EQ(P.GetStorage(), nullptr);
  EXPECT_EQ(CodeOf([&] { P.Encrypt(Out, BytesOf("x"), ceDER); }), seStorageNoSet);
}

// A certificate found by name serves the whole operation while another
// thread makes the storage read-only and writable again, each change of
// which lets go of the storage's lists and the certificates in them: the
// operation works on the certificate as it found it, and every envelope
// opens. (The fault was an operation that kept a pointer into the
// storage's list and used it after the list was freed.)
TEST_F(CMSProcessorTest, StorageTurnedReadOnlyDuringOperations) {
  const testtools::Watchdog Guard(300);
  testtools::TTempDir Dir("axcmsstore");
  TScFileStorage Storage;
  Storage.SetPath(Dir.Path().string());
  auto C = std::make_unique<TScCertificate>();
  C->ImportFromFile(Path("rsa.pem"));
  C->SetName("Mail");
  Storage.Certificates()->Add(C);
  TScCMSProcessor P;
  P.SetStorage(&Storage);
  P.SetCertificateName("Mail");
  TScCMSProcessor Opener;
  Opener.SetCertificate(Cert("rsa"));
  const testtools::TRunMeanwhile Flipper([&](int) {
    Storage.SetReadOnly(true);
    Storage.SetReadOnly(false);
  });
  EXPECT_EQ(FailedRoundTrips(P, Opener), 0);
}

// Processors on several threads take one storage and give it back at
// once: the storage's list of holders to tell when it is freed stays whole,
// and every processor still holding it lets go when it goes. (The fault was
// that list changed by all threads without a lock: a crash.)
TEST_F(CMSProcessorTest, ProcessorsOnSeveralThreadsTakeOneStorage) {
  const testtools::Watchdog Guard(300);
  auto Storage = std::make_unique<TScMemoryStorage>();
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<TScCMSProcessor[]>> Processors;
  for (int T = 0; T < kThreads; ++T) Processors.push_back(std::make_unique<TScCMSProcessor[]>(4));
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      TScCMSProcessor* P = Processors[size_t(T)].get();
      for (int I = 0; I < 20000; ++I) {
        P[I % 4].SetStorage(Storage.get());
        if (I % 3 == 0) P[(I + 1) % 4].SetStorage(nullptr);
      }
    });
  for (auto& T : Threads) T.join();
  int Holding = 0;
  for (auto& P : Processors)
    for (int I = 0; I < 4; ++I) Holding += P[I].GetStorage() != nullptr;
  ASSERT_GT(Holding, 0);
  Storage.reset();
  for (auto& P : Processors)
    for (int I = 0; I < 4; ++I) EXPECT_EQ(P[I].GetStorage(), nullptr);
}

// Operations by certificate name while another thread gives the processor
// a storage and frees it: an operation either finds the certificate, whole,
// or finds no storage. (The fault was the processor's storage read while
// the storage's free notification cleared it, and the storage freed while
// an operation looked the certificate up in it.)
TEST_F(CMSProcessorTest, StorageFreedDuringOperations) {
  const testtools::Watchdog Guard(300);
  TScCMSProcessor P;
  P.SetCertificateName("Mail");
  TScCMSProcessor Opener;
  Opener.SetCertificate(Cert("rsa"));
  std::atomic<int> Freed{0};
  int Failed = 0;
  {
    const testtools::TRunMeanwhile Freer([&](int) {
      auto S = std::make_unique<TScMemoryStorage>();
      auto C = std::make_unique<TScCertificate>();
      C->ImportFromFile(Path("rsa.pem"));
      C->SetName("Mail");
      S->Certificates()->Add(C);
      P.SetStorage(S.get());
      std::this_thread::yield();
      S.reset();
      ++Freed;
    });
    for (int I = 0; I < 300 || Freed < 20; ++I) {
      TBytes Out, Plain;
      const int Code = CodeOf([&] {
        P.Encrypt(Out, BytesOf("by name"), ceDER);
        Opener.Decrypt(Plain, Out);
      });
      if (Code == seStorageNoSet) continue;
      if (Code != seSuccess || Plain != BytesOf("by name")) ++Failed;
    }
  }
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(P.GetStorage(), nullptr);
}

// Operations by certificate name while another thread gives the file
// storage another folder and back, both holding the certificate: every
// operation finds it, in one folder or the other. (The fault was the
// folder name read while another thread replaced it.)
TEST_F(CMSProcessorTest, StorageGivenAnotherFolderDuringOperations) {
  const testtools::Watchdog Guard(300);
  testtools::TTempDir Dir("axcmspath");
  // Long names, kept outside the string's own small buffer.
  const std::string Folders[2] = {(Dir.Path() / std::string(40, 'a')).string(),
                                  (Dir.Path() / std::string(40, 'b')).string()};
  for (const std::string& F : Folders) {
    TScFileStorage S;
    S.SetPath(F);
    auto C = std::make_unique<TScCertificate>();
    C->ImportFromFile(Path("rsa.pem"));
    C->SetName("Mail");
    S.Certificates()->Add(C);
  }
  TScFileStorage Storage;
  Storage.SetPath(Folders[0]);
  TScCMSProcessor P;
  P.SetStorage(&Storage);
  P.SetCertificateName("Mail");
  TScCMSProcessor Opener;
  Opener.SetCertificate(Cert("rsa"));
  const testtools::TRunMeanwhile Mover([&](int Round) { Storage.SetPath(Folders[(Round + 1) % 2]); });
  EXPECT_EQ(FailedRoundTrips(P, Opener), 0);
}

TEST_F(CMSProcessorTest, ByteFormsRoundTripInEveryEncoding) {
  const TBytes Data = BytesOf("processor content\nwith a second line");
  for (const char* Kind : {"rsa", "ec"})
    for (TScCMSEncoding E : {ceDER, cePEM, ceSMIME}) {
      SCOPED_TRACE(std::string(Kind) + " " + cmstest::FormOf(E));
      TScCMSProcessor P;
      P.SetCertificate(Cert(Kind));
      TBytes Signed;
      P.Sign(Signed, Data, true, E);
      EXPECT_EQ(CodeOf([&] { P.Verify(Entity(Signed, E)); }), seSuccess);
      TBytes Enveloped, Plain;
      P.Encrypt(Enveloped, Data, E);
      P.Decrypt(Plain, Entity(Enveloped, E));
      EXPECT_EQ(Plain, Data);
      TBytes Both, Back;
      P.SignAndEncrypt(Both, Data, E);
      P.DecryptAndVerify(Back, Entity(Both, E));
      EXPECT_EQ(Back, Data);
      // An envelope without a signature inside is refused by the combined
      // operation.
      EXPECT_EQ(CodeOf([&] { P.DecryptAndVerify(Back, Entity(Enveloped, E)); }), seWrongDataFormat);
    }
}

// A detached signature needs its content: plain Verify raises, the
// detached form checks it.
TEST_F(CMSProcessorTest, DetachedSignatureIsVerifiedWithItsContent) {
  TScCMSProcessor P;
  P.SetCertificate(Cert("rsa"));
  const TBytes Data = BytesOf("content given apart");
  TBytes Signed;
  P.Sign(Signed, Data, false, cePEM);
  EXPECT_EQ(CodeOf([&] { P.Verify(Signed); }), seContentDataNotFound);
  EXPECT_EQ(CodeOf([&] { P.VerifyDetached(Signed, Data); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { P.VerifyDetached(Signed, BytesOf("other content")); }), seInvalidMessageDigest);
  TBytesStream Source(Signed), Content(Data);
  EXPECT_EQ(CodeOf([&] { P.VerifyDetached(&Source, &Content); }), seSuccess);
}

// A PEM input to the stream form of Decrypt leaves Dest holding, from the
// noted position, exactly the plain content.
TEST_F(CMSProcessorTest, StreamDecryptWritesFromTheNotedPosition) {
  TScCMSProcessor P;
  P.SetCertificate(Cert("rsa"));
  const TBytes Data = BytesOf(std::string(5000, 'p'));
  for (TScCMSEncoding E : {cePEM, ceDER}) {
    SCOPED_TRACE(cmstest::FormOf(E));
    TBytes Enveloped;
    P.Encrypt(Enveloped, Data, E);
    TBytesStream Source(Enveloped), Dest(BytesOf("kept|" + std::string(20000, 'z')));
    Source.SetPosition(0);
    Dest.SetPosition(5);
    P.Decrypt(&Source, &Dest);
    EXPECT_EQ(Dest.Position(), 5);
    TBytes Expected = BytesOf("kept|");
    Expected.insert(Expected.end(), Data.begin(), Data.end());
    EXPECT_EQ(Dest.DataBytes(), Expected);
  }
}

TEST_F(CMSProcessorTest, EncodeAndDecodeHelpers) {
  const TBytes Der = BytesOf(std::string(300, '\x30'));
  TBytes Out;
  TScCMSProcessor::EncodeData(Out, Der, ceDER);
  EXPECT_EQ(Out, Der);
  TScCMSProcessor P;
  for (TScCMSEncoding E : {cePEM, ceSMIME, ceDER}) {
    SCOPED_TRACE(cmstest::FormOf(E));
    TScCMSProcessor::EncodeData(Out, Der, E);
    TBytesStream Source(Der), Dest;
    Source.SetPosition(0);
    P.EncodeStream(&Source, &Dest, E);
    EXPECT_EQ(Dest.DataBytes(), Out);
    TBytes Back;
    const TBytes Input = E == ceSMIME ? cmstest::WithSMIMEHeader(Out, "signed-data") : Out;
    TScCMSProcessor::DecodeData(Back, Input);
    EXPECT_EQ(Back, Der);
    TBytesStream In(Input), Decoded;
    In.SetPosition(0);
    TScCMSProcessor::DecodeStream(&In, &Decoded);
    EXPECT_EQ(Decoded.DataBytes(), Der);
  }
}

// The file forms of the combined operations, with work files and in
// memory, in PEM and DER; the combined result opens with openssl in two
// steps (decrypt, then verify).
TEST_F(CMSProcessorTest, CombinedFileForms) {
  const TBytes Data = BytesOf(std::string(70000, 'f') + "tail");
  WriteFile(Path("in.bin"), Data);
  TScCMSProcessor P;
  P.SetCertificate(Cert("rsa"));
  for (TScCMSEncoding E : {cePEM, ceDER}) {
    SCOPED_TRACE(cmstest::FormOf(E));
    for (const std::string& Work : {std::string(), Path("work.tmp")}) {
      P.SignAndEncryptFile(Path("in.bin"), Path("both.msg"), Work, E);
      P.DecryptAndVerifyFile(Path("both.msg"), Path("out.bin"), Work);
      EXPECT_EQ(ReadFile(Path("out.bin")), Data);
    }
    const std::string Form = cmstest::FormOf(E);
    ASSERT_TRUE(RunCommand("openssl cms -decrypt -binary -inform " + Form + " -in " + Path("both.msg") +
                           " -recip " + Path("rsa.pem") + " -inkey " + Path("rsa.key") + " -out " +
                           Path("inner.der") + " 2>/dev/null")
                    .Ok());
    ASSERT_TRUE(RunCommand("openssl cms -verify -binary -inform DER -in " + Path("inner.der") + " -CAfile " +
                           Path("ca.pem") + " -out " + Path("inner.out") + " 2>/dev/null")
                    .Ok());
    EXPECT_EQ(ReadFile(Path("inner.out")), Data);
    P.SignFile(Path("in.bin"), Path("signed.msg"), true, E);
    EXPECT_EQ(CodeOf([&] { P.VerifyFile(Path("signed.msg"), Path("work.tmp")); }), seSuccess);
    EXPECT_EQ(CodeOf([&] { P.VerifyFile(Path("signed.msg")); }), seSuccess);
  }
}

// Files of 100 MB pass both ways through the file forms: openssl's signed
// and enveloped files verify and decrypt here, ours there.
TEST_F(CMSProcessorTest, HundredMegabyteFilesBothWays) {
  const std::string Big = Path("big.bin");
  {
    TFileStream F(Big, fmCreate);
    TBytes Block(1 << 20);
    for (int M = 0; M < 100; ++M) {
      for (size_t I = 0; I < Block.size(); ++I) Block[I] = uint8_t((I >> 3) + M * 7 + I);
      F.WriteBuffer(Block);
    }
  }
  const auto Sum = [](const std::string& File) {
    return RunCommand("sha256sum < " + File).Out.substr(0, 64);
  };
  const std::string Expected = Sum(Big);
  TScCMSProcessor P;
  P.SetCertificate(Cert("rsa"));
  P.SetEncryptionAlgorithm(saAES128_cbc);

  // Ours to openssl.
  P.SignFile(Big, Path("big.sig.der"), true, ceDER);
  ASSERT_TRUE(RunCommand("openssl cms -verify -binary -inform DER -in " + Path("big.sig.der") + " -CAfile " +
                         Path("ca.pem") + " -out " + Path("big.v1") + " 2>/dev/null")
                  .Ok());
  EXPECT_EQ(Sum(Path("big.v1")), Expected);
  std::remove(Path("big.v1").c_str());
  P.EncryptFile(Big, Path("big.env.pem"), cePEM);
  ASSERT_TRUE(RunCommand("openssl cms -decrypt -binary -inform PEM -in " + Path("big.env.pem") + " -recip " +
                         Path("rsa.pem") + " -inkey " + Path("rsa.key") + " -out " + Path("big.d1") +
                         " 2>/dev/null")
                  .Ok());
  EXPECT_EQ(Sum(Path("big.d1")), Expected);
  // Ours read back: decrypt the PEM file through a file.
  P.DecryptFile(Path("big.env.pem"), Path("big.d2"));
  EXPECT_EQ(Sum(Path("big.d2")), Expected);
  for (const char* F : {"big.sig.der", "big.env.pem", "big.d1", "big.d2"}) std::remove(Path(F).c_str());

  // openssl's to us.
  ASSERT_TRUE(RunCommand("openssl cms -sign -nodetach -binary -in " + Big + " -signer " + Path("rsa.pem") +
                         " -inkey " + Path("rsa.key") + " -outform DER -out " + Path("big.their.sig") +
                         " 2>/dev/null")
                  .Ok());
  EXPECT_EQ(CodeOf([&] { P.VerifyFile(Path("big.their.sig")); }), seSuccess);
  std::remove(Path("big.their.sig").c_str());
  ASSERT_TRUE(RunCommand("openssl cms -encrypt -binary -aes256 -in " + Big + " -outform DER -out " +
                         Path("big.their.env") + " " + Path("rsa.pem") + " 2>/dev/null")
                  .Ok());
  P.DecryptFile(Path("big.their.env"), Path("big.d3"));
  EXPECT_EQ(Sum(Path("big.d3")), Expected);
  for (const char* F : {"big.their.env", "big.d3", "big.bin"}) std::remove(Path(F).c_str());
}

}  // namespace
