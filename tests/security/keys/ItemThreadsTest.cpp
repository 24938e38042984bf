// Certificates, CRLs and keys read on some threads while others import them
// again, assign them to each other or rename them: every reader sees one
// whole value (the one before or the one after), what it was handed stays
// good while it holds it, and the memory of replaced values is given back.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScSSHUtils.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScCMSProcessor.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScCertificateChain.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using keytest::ReadFileBytes;
using testtools::RunCommand;

// Runs each body on its own thread Rounds times. Bodies that have not all
// ended after Limit are a deadlock: the test fails and the process ends,
// since the stuck threads can neither be joined nor left behind.
void RunTogether(int Rounds, const std::vector<std::function<void(int)>>& Bodies,
                 std::chrono::seconds Limit = std::chrono::seconds(120)) {
  auto Done = std::async(std::launch::async, [&] {
    std::vector<std::thread> Threads;
    for (const auto& Body : Bodies)
      Threads.emplace_back([&Body, Rounds] {
        for (int I = 0; I < Rounds; ++I) Body(I);
      });
    for (std::thread& T : Threads) T.join();
  });
  if (Done.wait_for(Limit) != std::future_status::ready) {
    ADD_FAILURE() << "threads still running after " << Limit.count() << " s: deadlock";
    std::fprintf(stderr, "deadlock: ending the process\n");
    std::fflush(stderr);
    std::_Exit(3);
  }
  Done.get();
}

// What a reader may see of a certificate: each field as one of the values
// imported.
struct TCertificateFacts {
  std::string Subject, Issuer, Serial, Fingerprint, KeyFingerprint;
  int32_t Extensions = 0;
  bool SelfSigned = false;
};

class ItemThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Dir_.Path().empty());
    const std::string D = Dir_.Path().string();
    // A self-signed EC CA and an RSA leaf it signs: two values that differ
    // in every field.
    ASSERT_TRUE(RunCommand("cd " + D +
                           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null"
                           " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out leaf.key 2>/dev/null"
                           " && openssl req -x509 -new -key ca.key -subj '/CN=Thread CA/O=Org' -sha256 -days 10"
                           " -set_serial 0x0a01 -out ca.pem 2>/dev/null"
                           " && openssl req -new -key leaf.key -subj '/CN=Thread Leaf' -out leaf.csr 2>/dev/null"
                           " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -sha256 -days 5"
                           " -set_serial 0x0b02 -out leaf.pem 2>/dev/null")
                    .Ok());
    Ca_ = DerOf("ca.pem");
    Leaf_ = DerOf("leaf.pem");
  }
  std::string Path(const std::string& Name) const { return (Dir_ / Name).string(); }
  TBytes DerOf(const std::string& Name) const {
    TScCertificate C;
    C.ImportFromFile(Path(Name));
    TBytes D;
    C.GetRawData(D);
    return D;
  }
  static TCertificateFacts FactsOf(const TBytes& Der) {
    TScCertificate C;
    C.ImportFromDER(Der);
    TCertificateFacts F;
    F.Subject = C.GetSubject();
    F.Issuer = C.GetIssuer();
    F.Serial = C.GetSerialNumber();
    F.Fingerprint = C.GetFingerprintText(haSHA2_256);
    C.GetKey()->GetFingerprintText(haSHA2_256, F.KeyFingerprint);
    F.Extensions = C.GetExtensions()->Count();
    F.SelfSigned = C.GetSelfSigned();
    return F;
  }
  testtools::TTempDir Dir_{"axitemthreads"};
  TBytes Ca_, Leaf_;
};

// Readers of every parsed field beside a thread that imports the other
// certificate into the same object and one that assigns into it. (The
// fault: an import freed the names, extensions and key a reader was
// reading, and a reader could see fields of both certificates in one value.)
TEST_F(ItemThreadsTest, CertificateReadersSeeOneWholeValueBesideReimports) {
  const TCertificateFacts Facts[2] = {FactsOf(Ca_), FactsOf(Leaf_)};
  ASSERT_NE(Facts[0].Subject, Facts[1].Subject);
  ASSERT_NE(Facts[0].KeyFingerprint, Facts[1].KeyFingerprint);
  const auto Either = [&](auto Field, const auto& Value) {
    return Value == Facts[0].*Field || Value == Facts[1].*Field;
  };
  TScCertificate Issuer;
  Issuer.ImportFromDER(Ca_);
  TScCertificate C;
  C.ImportFromDER(Ca_);
  TScCertificate Source;
  Source.ImportFromDER(Leaf_);
  std::atomic<int> Wrong{0}, Failed{0};
  const auto Reader = [&](int) {
    try {
      // A key held across other threads' imports is still the key it was.
      auto Key = C.GetKey();
      std::string Before, After;
      Key->GetFingerprintText(haSHA2_256, Before);
      if (!Either(&TCertificateFacts::Subject, C.GetSubject())) ++Wrong;
      if (!Either(&TCertificateFacts::Issuer, C.GetIssuer())) ++Wrong;
      if (!Either(&TCertificateFacts::Serial, C.GetSerialNumber())) ++Wrong;
      if (!Either(&TCertificateFacts::Fingerprint, C.GetFingerprintText(haSHA2_256))) ++Wrong;
      (void)C.GetSubjectKeyIdentifier();
      (void)C.GetNotAfter();
      (void)C.GetSelfSigned();
      // The leaf is signed by the CA, and the CA by itself: whichever value
      // is read, the CA's key verifies it.
      if (!C.VerifySignature(&Issuer)) ++Wrong;
      std::this_thread::yield();
      Key->GetFingerprintText(haSHA2_256, After);
      if (After != Before || !Either(&TCertificateFacts::KeyFingerprint, After)) ++Wrong;
    } catch (const Exception&) {
      ++Failed;
    }
  };
  RunTogether(3000, {Reader, Reader, [&](int I) { C.ImportFromDER(I % 2 ? Ca_ : Leaf_); },
                     [&](int I) {
                       if (I % 3 == 0) C.Assign(&Source);
                     }});
  EXPECT_EQ(Wrong, 0);
  EXPECT_EQ(Failed, 0);
}

// What a getter hands out stays whole while it is held, however the
// certificate changes after.
TEST_F(ItemThreadsTest, CertificateValuesHandedOutOutliveAReimport) {
  TScCertificate C;
  C.ImportFromDER(Ca_);
  auto Subject = C.GetSubjectName();
  auto Extensions = C.GetExtensions();
  auto Algorithm = C.GetSignatureAlgorithm();
  auto Key = C.GetKey();
  const TBytes Comparison = C.GetSubjectComparisonKey();
  const int32_t Count = Extensions->Count();
  C.ImportFromDER(Leaf_);
  C.SetReady(false);
  EXPECT_EQ(TScCertificate::GetDisplayName(*Subject), "Thread CA");
  EXPECT_EQ(Extensions->Count(), Count);
  EXPECT_EQ(Algorithm->GetHashAlgorithm(), haSHA2_256);
  EXPECT_EQ(Key->Algorithm(), aaEC);
  EXPECT_FALSE(Comparison.empty());
  C.ImportFromDER(Leaf_);
  EXPECT_EQ(C.GetSubject(), "Thread Leaf");
  EXPECT_EQ(C.GetKey()->Algorithm(), aaRSA);
}

// Two certificates assigned to each other on two threads at once: each
// assignment takes the source's value and then the target's lock, never
// both locks, so neither waits for the other.
TEST_F(ItemThreadsTest, AssigningBothWaysAtOnceEnds) {
  TScCertificate A, B;
  A.ImportFromDER(Ca_);
  B.ImportFromDER(Leaf_);
  TScCRL X, Y;
  RunTogether(20000, {[&](int) { A.Assign(&B); }, [&](int) { B.Assign(&A); }});
  TBytes Da, Db;
  A.GetRawData(Da);
  B.GetRawData(Db);
  EXPECT_TRUE(Da == Ca_ || Da == Leaf_);
  EXPECT_TRUE(Db == Ca_ || Db == Leaf_);
  EXPECT_TRUE(A.GetSubject() == "Thread CA" || A.GetSubject() == "Thread Leaf");
}

// The heap in use, as the allocator counts it (0 where it does not).
size_t HeapInUse() { return mallinfo2().uordblks; }

// A certificate imported again and again, with its fields read each time:
// the heap stays as it was, since each replaced value is freed once no
// reader holds it. (A previous design kept every replaced value, some
// 15 KB an import.)
TEST_F(ItemThreadsTest, ReimportsGiveBackTheReplacedValues) {
  TScCertificate C, Source;
  Source.ImportFromDER(Leaf_);
  const auto Touch = [&] {
    (void)C.GetSubjectName();
    (void)C.GetIssuerName();
    (void)C.GetExtensions();
    (void)C.GetSignatureAlgorithm();
    (void)C.GetKey();
    (void)C.GetSelfSigned();
  };
  const auto Step = [&](int I) {
    if (I % 4 == 3)
      C.Assign(&Source);
    else
      C.ImportFromDER(I % 2 ? Ca_ : Leaf_);
    Touch();
  };
  for (int I = 0; I < 200; ++I) Step(I);
  malloc_trim(0);
  const size_t Before = HeapInUse();
  if (Before == 0) GTEST_SKIP() << "the allocator does not count its heap";
  for (int I = 0; I < 20000; ++I) Step(I);
  const size_t After = HeapInUse();
  EXPECT_LT(After, Before + (size_t(1) << 20)) << "grew by " << (After - Before) << " bytes";
}

// A CRL read on some threads while another imports another CRL into the
// same object. (The fault: the import freed the entries, the index and the
// extensions a lookup was reading.)
TEST_F(ItemThreadsTest, CRLReadersSeeOneWholeValueBesideReimports) {
  const auto D = Dir_ / "pki";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  const auto ReadCRL = [](const std::filesystem::path& File) {
    auto L = pkitest::LoadCRL(File);
    TBytes Der;
    L->GetRawData(Der);
    return Der;
  };
  const TBytes Inter = ReadCRL(D / "inter/crl.pem"), Plain = ReadCRL(D / "plain/crl.pem");
  auto Revoked = pkitest::LoadCertificate(D / "inter/revoked.pem");
  auto InterCa = pkitest::LoadCertificate(D / "inter/ca.pem");
  TScCRL L;
  L.ImportFromDER(Inter);
  const std::string Issuers[2] = {L.GetIssuer(), pkitest::LoadCRL(D / "plain/crl.pem")->GetIssuer()};
  ASSERT_NE(Issuers[0], Issuers[1]);
  std::atomic<int> Wrong{0}, Failed{0};
  const auto Reader = [&](int) {
    try {
      const std::string Issuer = L.GetIssuer();
      if (Issuer != Issuers[0] && Issuer != Issuers[1]) ++Wrong;
      TScCRLReason Reason;
      (void)L.IsRevoked(Revoked.get(), Reason);
      (void)L.HasUnknownCriticalExtension();
      (void)L.GetThisUpdate();
      (void)L.GetSignature();
      (void)L.VerifySignature(InterCa.get());
    } catch (const Exception&) {
      ++Failed;
    }
  };
  RunTogether(2000, {Reader, Reader, [&](int I) { L.ImportFromDER(I % 2 ? Inter : Plain); }});
  EXPECT_EQ(Wrong, 0);
  EXPECT_EQ(Failed, 0);
  // The last import was of the plain list; the intermediate's, read whole
  // again, revokes the certificate with its entry's reason.
  L.ImportFromDER(Inter);
  TScCRLReason Reason = crUnspecified;
  EXPECT_TRUE(L.IsRevoked(Revoked.get(), Reason));
  EXPECT_EQ(Reason, crKeyCompromise);
}

// A CRL's entries and extensions handed out stay whole after a re-import.
TEST_F(ItemThreadsTest, CRLValuesHandedOutOutliveAReimport) {
  const auto D = Dir_ / "pki";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Plain = pkitest::LoadCRL(D / "plain/crl.pem");
  TBytes PlainDer;
  Plain->GetRawData(PlainDer);
  auto L = pkitest::LoadCRL(D / "inter/crl.pem");
  auto Entries = L->GetRevokedCertificates();
  auto Extensions = L->GetCrlExtensions();
  auto Issuer = L->GetIssuerName();
  ASSERT_EQ(Entries->Count(), 2);
  const std::string Serial = Entries->GetRevokedCertificate(0)->GetSerialNumber();
  L->ImportFromDER(PlainDer);
  EXPECT_EQ(Entries->Count(), 2);
  EXPECT_EQ(Entries->GetRevokedCertificate(0)->GetSerialNumber(), Serial);
  EXPECT_GT(Extensions->Count(), 0);
  EXPECT_EQ(TScCertificate::GetDisplayName(*Issuer), "Test Intermediate");
  EXPECT_NE(L->GetIssuer(), "Test Intermediate");
}

// A listed certificate renamed on one thread while others import it (each
// import saves it under its name) and read its name: the name changes under
// the item's lock, as the saves read it.
TEST_F(ItemThreadsTest, RenamingBesideSavesAndImports) {
  TScMemoryStorage S;
  {
    auto C = std::make_unique<TScCertificate>();
    C->ImportFromDER(Ca_);
    C->SetName("n0");
    S.Certificates()->Add(C);
  }
  TScCertificate* C = S.Certificates()->GetCertificate(0);
  std::atomic<int> Failed{0};
  RunTogether(2000, {[&](int I) {
                       try {
                         C->SetName("n" + IntToStr((I + 1) % 5));
                       } catch (const Exception&) {
                         ++Failed;
                       }
                     },
                     [&](int I) { C->ImportFromDER(I % 2 ? Ca_ : Leaf_); },
                     [&](int) { (void)S.Certificates()->FindCertificate("n1"); }});
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(S.Certificates()->GetCount(), 1);
  EXPECT_EQ(S.Certificates()->FindCertificate(C->Name()), C);
}

// The certificate's key completed with its private part while other
// threads sign with it, verify through it and import the certificate again.
TEST_F(ItemThreadsTest, KeyCompletionBesideSigningAndImports) {
  TScCertificate Ca, Leaf;
  Ca.ImportFromDER(Ca_);
  Leaf.ImportFromDER(Leaf_);
  const TBytes KeyPem = ReadFileBytes(Path("leaf.key"));
  std::atomic<int> Wrong{0};
  RunTogether(300, {[&](int) {
                      TBytesStream In(KeyPem);
                      try {
                        Leaf.GetKey()->ImportFrom(&In);
                      } catch (const Exception&) {
                        ++Wrong;  // the private part matches the certificate
                      }
                    },
                    [&](int) {
                      try {
                        auto Key = Leaf.GetKey();
                        TBytes Signature;
                        if (Key->IsPrivate()) {
                          Key->Sign(Signature, TBytes{1, 2, 3}, haSHA2_256);
                          if (!Leaf.Verify(TBytes{1, 2, 3}, Signature, haSHA2_256)) ++Wrong;
                        }
                      } catch (const Exception&) {
                        ++Wrong;
                      }
                    },
                    [&](int) {
                      try {
                        if (!Leaf.VerifySignature(&Ca)) ++Wrong;
                      } catch (const Exception&) {
                        ++Wrong;
                      }
                    },
                    [&](int I) {
                      if (I % 10 == 0) Leaf.ImportFromDER(Leaf_);
                    }});
  EXPECT_EQ(Wrong, 0);
}

// Chain checks on two threads while two others import the certificates of
// the chain again, with the same DER: each check finds what it finds alone.
// (The fault: a check kept pointers to extensions of a value handed out for
// one expression; the import freed the value while the check read them.)
TEST_F(ItemThreadsTest, ChainChecksBesideReimportsFindWhatTheyFindAlone) {
  const auto D = Dir_ / "pki";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  // A leaf with a critical policy under an issuer with policies, and leaves
  // inside and outside a CA's name constraints.
  const char* const Chains[][2] = {{"inter/policy.pem", "inter/ca.pem"},
                                   {"nc/inside.pem", "nc/ca.pem"},
                                   {"nc/outside.pem", "nc/ca.pem"}};
  const TBytes RootDer = [&] {
    TBytes Der;
    pkitest::LoadCertificate(D / "root/ca.pem")->GetRawData(Der);
    return Der;
  }();
  for (const auto& Chain : Chains) {
    SCOPED_TRACE(Chain[0]);
    TBytes LeafDer, CaDer;
    pkitest::LoadCertificate(D / Chain[0])->GetRawData(LeafDer);
    pkitest::LoadCertificate(D / Chain[1])->GetRawData(CaDer);
    TScCertificate Leaf, Ca, Root;
    Leaf.ImportFromDER(LeafDer);
    Ca.ImportFromDER(CaDer);
    Root.ImportFromDER(RootDer);
    TScCertificateStatusSet Alone;
    TScCertificateChain::VerifyChain(TScObtainCRLEvent(), {&Leaf, &Ca, &Root}, Alone);
    std::atomic<int> Differ{0}, Failed{0};
    const auto Check = [&](int) {
      try {
        TScCertificateStatusSet S;
        TScCertificateChain::VerifyChain(TScObtainCRLEvent(), {&Leaf, &Ca, &Root}, S);
        if (S.Bits() != Alone.Bits()) ++Differ;
      } catch (const Exception&) {
        ++Failed;
      }
    };
    RunTogether(800, {Check, Check, [&](int) { Leaf.ImportFromDER(LeafDer); },
                      [&](int) { Ca.ImportFromDER(CaDer); }});
    EXPECT_EQ(Differ, 0) << pkitest::StatusText(Alone);
    EXPECT_EQ(Failed, 0);
  }
}

// A CRL checked against its issuer while the issuer is imported again and
// the CRL is assigned from a copy of itself.
TEST_F(ItemThreadsTest, CRLIssuerChecksBesideIssuerReimports) {
  const auto D = Dir_ / "pki";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Source = pkitest::LoadCRL(D / "inter/crl.pem");
  TScCRL L;
  L.Assign(Source.get());
  TBytes CaDer;
  pkitest::LoadCertificate(D / "inter/ca.pem")->GetRawData(CaDer);
  TScCertificate Ca;
  Ca.ImportFromDER(CaDer);
  auto Revoked = pkitest::LoadCertificate(D / "inter/revoked.pem");
  TScCertificateStatusSet Alone;
  L.CheckIssuer(&Ca, Alone);
  std::atomic<int> Wrong{0}, Failed{0};
  RunTogether(1500, {[&](int) {
                       try {
                         TScCertificateStatusSet S;
                         L.CheckIssuer(&Ca, S);
                         TScCRLReason Reason;
                         if (S.Bits() != Alone.Bits() || !L.IsRevoked(Revoked.get(), Reason)) ++Wrong;
                       } catch (const Exception&) {
                         ++Failed;
                       }
                     },
                     [&](int) { Ca.ImportFromDER(CaDer); },
                     [&](int) { L.Assign(Source.get()); }});
  EXPECT_EQ(Wrong, 0);
  EXPECT_EQ(Failed, 0);
}

// A completion of the certificate's key with another key's private part is
// refused, and the key restored, while the certificate is imported again on
// another thread: both go on to the end. (The fault: the restore held the
// value's lock and asked for the item's, which the import held while it
// waited for the value's.)
TEST_F(ItemThreadsTest, RefusedKeyCompletionsBesideImportsEnd) {
  TScCertificate Leaf;
  Leaf.ImportFromDER(Leaf_);
  const TBytes WrongKey = ReadFileBytes(Path("ca.key"));
  std::atomic<int> Refused{0}, Other{0};
  RunTogether(20000, {[&](int) {
                       auto Key = Leaf.GetKey();
                       TBytesStream In(WrongKey);
                       try {
                         Key->ImportFrom(&In);
                       } catch (const EScError& E) {
                         ++(E.ErrorCode == seCertKeyCannotBeChanged ? Refused : Other);
                       }
                     },
                     [&](int) { Leaf.ImportFromDER(Leaf_); }});
  EXPECT_GT(Refused, 0);
  EXPECT_EQ(Other, 0);
  EXPECT_FALSE(Leaf.GetKey()->IsPrivate());
}

// A certificate's key completed while another thread only reads the key
// the certificate hands out: the matching private part takes effect every
// time, another key's is refused every time and the certificate keeps its
// public key. (The fault: the reader, finding the key not ready while the
// completion read its file under the key's lock, built a fresh public key
// in its place; the completion then checked nothing and reported success.)
TEST_F(ItemThreadsTest, KeyCompletionBesideKeyReadersTakesEffectOrIsRefused) {
  const struct {
    const char* File;
    bool Matches;
  } Cases[] = {{"leaf.key", true}, {"ca.key", false}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.File);
    const TBytes KeyPem = ReadFileBytes(Path(Case.File));
    TScCertificate C;
    C.ImportFromDER(Leaf_);
    std::atomic<bool> Stop{false};
    std::atomic<int> ReaderFailed{0};
    std::thread Reader([&] {
      while (!Stop) {
        try {
          if (C.GetKey()->Algorithm() != aaRSA) ++ReaderFailed;
        } catch (const Exception&) {
          ++ReaderFailed;
        }
      }
    });
    int Done = 0, Refused = 0, NotPrivate = 0, PrivateAfterRefusal = 0, OtherErrors = 0;
    for (int I = 0; I < 1500; ++I) {
      C.ImportFromDER(Leaf_);  // a fresh public key each round
      try {
        TBytesStream In(KeyPem);
        C.GetKey()->ImportFrom(&In);
        ++Done;
        if (!C.GetKey()->IsPrivate()) ++NotPrivate;
      } catch (const EScError& E) {
        if (E.ErrorCode != seCertKeyCannotBeChanged) ++OtherErrors;
        ++Refused;
        if (C.GetKey()->IsPrivate()) ++PrivateAfterRefusal;
      }
    }
    Stop = true;
    Reader.join();
    EXPECT_EQ(ReaderFailed, 0);
    EXPECT_EQ(OtherErrors, 0);
    EXPECT_EQ(NotPrivate, 0);
    EXPECT_EQ(PrivateAfterRefusal, 0);
    EXPECT_EQ(Case.Matches ? Refused : Done, 0);
  }
}

// A certificate's key left without data by a failed import, asked for
// while another thread holds that key's lock (a reader of it, for an
// instant): the key handed out is the certificate's own, rebuilt, never the
// dropped one. The first part holds the lock for a while so that the ask
// surely comes while it is held; the second is a reader at full speed.
// (The fault: the ask did not wait for a key whose lock was taken and
// handed out the dropped key, not ready.)
TEST_F(ItemThreadsTest, DroppedKeyAskedForBesideItsReaderIsTheCertificatesOwn) {
  const TBytes Garbage = {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'X'};
  auto Drop = [&](TScKey& Key) {
    TBytesStream In(Garbage);
    EXPECT_THROW(Key.ImportFrom(&In), EScError);
  };
  TScCertificate C, Ca;
  C.ImportFromDER(Leaf_);
  Ca.ImportFromDER(Ca_);
  std::string Expected;
  C.GetKey()->GetFingerprintText(haSHA2_256, Expected);
  {
    std::shared_ptr<TScKey> Key = C.GetKey();
    Drop(*Key);
    ASSERT_FALSE(Key->Ready());
    std::promise<void> Locked;
    std::thread Holder([&] {
      std::lock_guard<TCriticalSection> G(Key->Lock());
      Locked.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    Locked.get_future().wait();
    std::shared_ptr<TScKey> Got = C.GetKey();
    Holder.join();
    EXPECT_TRUE(Got == Key);
    EXPECT_TRUE(Got->Ready());
    std::string Print;
    EXPECT_NO_THROW(Got->GetFingerprintText(haSHA2_256, Print));
    EXPECT_EQ(Print, Expected);
  }
  std::atomic<bool> Stop{false};
  std::thread Reader([&] {
    while (!Stop) (void)C.GetKey()->BitCount();
  });
  int NotReady = 0, NotVerified = 0;
  for (int I = 0; I < 3000; ++I) {
    Drop(*C.GetKey());
    std::string Print;
    try {
      C.GetKey()->GetFingerprintText(haSHA2_256, Print);
    } catch (const EScError&) {
      ++NotReady;
    }
    if (!C.VerifySignature(&Ca)) ++NotVerified;
  }
  Stop = true;
  Reader.join();
  EXPECT_EQ(NotReady, 0);
  EXPECT_EQ(NotVerified, 0);
}

// A key read on some threads (its size, fingerprint, public export, a copy
// of it) while another imports it again and again from two files of
// different algorithms: each reader sees one key or the other, whole.
// (The fault: the readers read the key's data under no lock while the
// import freed them: a null curve object, or a point freed under a
// fingerprint.)
TEST_F(ItemThreadsTest, KeyReadersBesideImportsSeeOneWholeKey) {
  const TBytes Pems[] = {ReadFileBytes(Path("ca.key")), ReadFileBytes(Path("leaf.key"))};
  struct TFacts {
    int32_t Bits = 0, Size = 0;
    std::string Fingerprint;
    TBytes PublicPem;
  };
  const auto FactsOf = [](TScKey& K) {
    TFacts F;
    F.Bits = K.BitCount();
    F.Size = K.KeySize();
    K.GetFingerprintText(haSHA2_256, F.Fingerprint);
    TBytesStream Out;
    K.ExportTo(&Out, true, std::string(), saAES256_cbc, kfPKCS1);
    F.PublicPem = Out.DataBytes();
    return F;
  };
  TFacts Known[2];
  TScKey Fixed[2];
  for (int I = 0; I < 2; ++I) {
    TBytesStream In(Pems[I]);
    Fixed[I].ImportFrom(&In);
    Known[I] = FactsOf(Fixed[I]);
  }
  ASSERT_NE(Known[0].Bits, Known[1].Bits);
  TScKey K;
  {
    TBytesStream In(Pems[0]);
    K.ImportFrom(&In);
  }
  std::atomic<int> Torn{0}, Failed{0};
  const auto Read = [&](int) {
    try {
      // Each call reads one key; the next call may find the other.
      const TFacts F = FactsOf(K);
      const auto OneOf = [&](auto Field) {
        return std::any_of(std::begin(Known), std::end(Known), [&](const TFacts& Of) { return Field(F) == Field(Of); });
      };
      if (!OneOf([](const TFacts& X) { return X.Bits; }) || !OneOf([](const TFacts& X) { return X.Size; }) ||
          !OneOf([](const TFacts& X) { return X.Fingerprint; }) || !OneOf([](const TFacts& X) { return X.PublicPem; }))
        ++Torn;
      // A copy is one key whole, the one or the other.
      const std::unique_ptr<TScStorageItem> Copy = K.Clone();
      if (!Copy->IsEqual(&Fixed[0]) && !Copy->IsEqual(&Fixed[1])) ++Torn;
    } catch (const Exception&) {
      ++Failed;
    }
  };
  RunTogether(1500, {[&](int I) {
                       TBytesStream In(Pems[I % 2]);
                       K.ImportFrom(&In);
                     },
                     Read, Read});
  EXPECT_EQ(Torn, 0);
  EXPECT_EQ(Failed, 0);
}

// Two private keys assigned to each other on two threads at once, while two
// more compare them both ways: all end, and each key is whole afterwards.
// (The fault: an assignment held the target's lock while it took the
// source's, so two assignments the other way round waited for each other,
// and the source's data were copied under no lock of the source.)
TEST_F(ItemThreadsTest, KeysAssignedBothWaysAtOnceEnd) {
  TScKey A, B;
  {
    TBytesStream In(ReadFileBytes(Path("leaf.key")));
    A.ImportFrom(&In);
  }
  B.Generate(aaRSA, 1024);
  std::string PrintA, PrintB;
  A.GetFingerprintText(haSHA2_256, PrintA);
  B.GetFingerprintText(haSHA2_256, PrintB);
  RunTogether(5000,
              {[&](int) { A.Assign(&B); }, [&](int) { B.Assign(&A); }, [&](int) { (void)A.IsEqual(&B); },
               [&](int) { (void)B.IsEqual(&A); }},
              std::chrono::seconds(60));
  for (TScKey* K : {&A, &B}) {
    std::string Print;
    K->GetFingerprintText(haSHA2_256, Print);
    EXPECT_TRUE(Print == PrintA || Print == PrintB);
    ASSERT_TRUE(K->IsPrivate());
    // The private part and the public part are of one key.
    TBytes Signature;
    K->Sign(Signature, TBytes{1, 2, 3}, haSHA2_256);
    EXPECT_TRUE(K->Verify(TBytes{1, 2, 3}, Signature, haSHA2_256));
  }
}

// A key handed out by a certificate is completed on another thread while
// the certificate is destroyed: the certificate's handle event holds the
// destruction open until the completion has begun. The key outlives the
// certificate and takes its private part; no check reaches the certificate
// once it is gone. (The fault: the key's save asked a certificate from a
// copy of its links, and the certificate was freed meanwhile.)
TEST_F(ItemThreadsTest, KeyCompletedWhileItsCertificateIsDestroyed) {
  const TBytes KeyPem = ReadFileBytes(Path("leaf.key"));
  for (int Round = 0; Round < 10; ++Round) {
    auto C = std::make_unique<TScCertificate>();
    std::atomic<bool> Freeing{false};
    int Handle = 0;
    C->ImportFromDER(&Handle, TScFreeHandleEvent([&](void*) {
                       Freeing = true;
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }),
                     Leaf_);
    std::shared_ptr<TScKey> Key = C->GetKey();
    std::atomic<int> Failed{0};
    std::thread Completer([&] {
      while (!Freeing) std::this_thread::yield();
      TBytesStream In(KeyPem);
      try {
        Key->ImportFrom(&In);
      } catch (const Exception&) {
        ++Failed;
      }
    });
    C.reset();
    Completer.join();
    EXPECT_EQ(Failed, 0);
    EXPECT_TRUE(Key->IsPrivate());
  }
  // The same in order: a key completed after its certificate is gone.
  std::shared_ptr<TScKey> Key;
  {
    TScCertificate C;
    C.ImportFromDER(Leaf_);
    Key = C.GetKey();
  }
  TBytesStream In(KeyPem);
  Key->ImportFrom(&In);
  EXPECT_TRUE(Key->IsPrivate());
}

// A CRL assigned from another has entries of its own: emptying them leaves
// the source's list, and what it finds revoked, as they were.
TEST_F(ItemThreadsTest, AssignedCRLKeepsItsOwnEntries) {
  const auto D = Dir_ / "pki";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto A = pkitest::LoadCRL(D / "inter/crl.pem");
  auto Revoked = pkitest::LoadCertificate(D / "inter/revoked.pem");
  TScCRL B;
  B.Assign(A.get());
  ASSERT_EQ(A->GetRevokedCertificates()->Count(), 2);
  B.GetRevokedCertificates()->Clear();
  EXPECT_EQ(B.GetRevokedCertificates()->Count(), 0);
  EXPECT_EQ(A->GetRevokedCertificates()->Count(), 2);
  TScCRLReason Reason;
  EXPECT_TRUE(A->IsRevoked(Revoked.get(), Reason));
  // The other way: the source's entries emptied leave the copy's.
  TScCRL C;
  C.Assign(A.get());
  A->GetRevokedCertificates()->Clear();
  EXPECT_EQ(C.GetRevokedCertificates()->Count(), 2);
}

// Trust settings belong to the certificate, not to its parsed data: they
// stay while the data are dropped, an assignment from a certificate whose
// data were dropped takes them, and the certificate is still written as a
// TRUSTED CERTIFICATE block.
TEST_F(ItemThreadsTest, TrustSettingsOutliveDroppedData) {
  const std::string ServerAuth = "1.3.6.1.5.5.7.3.1";
  // SEQUENCE { [0] { OBJECT IDENTIFIER 1.3.6.1.5.5.7.3.1 } }: serverAuth refused.
  TScTrustSettings Trust;
  Trust.RejectedUses = {ServerAuth};
  Trust.Der = {0x30, 0x0C, 0xA0, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  const auto WrittenLabel = [](TScCertificate& C) {
    TBytesStream Out;
    C.WriteOwnForm(&Out);
    const TBytes B = Out.DataBytes();
    const std::string Text(B.begin(), B.end());
    return Text.substr(0, Text.find('\n'));
  };
  TScCertificate Source;
  Source.ImportFromDER(Ca_, Trust);
  ASSERT_FALSE(Source.GetTrustSettings().TrustedFor(ServerAuth));
  Source.SetReady(false);
  EXPECT_FALSE(Source.GetTrustSettings().TrustedFor(ServerAuth));
  TScCertificate Target;
  Target.Assign(&Source);
  EXPECT_FALSE(Target.GetTrustSettings().TrustedFor(ServerAuth));
  EXPECT_EQ(WrittenLabel(Target), "-----BEGIN TRUSTED CERTIFICATE-----");

  // A listed certificate whose data are dropped is read back from its file
  // with its settings, and written again as it was.
  auto S = New<TScFileStorage>();
  S->SetPath(Path("store"));
  auto C = New<TScCertificate>();
  C->ImportFromDER(Ca_, Trust);
  C->SetName("trusted");
  S->Certificates()->Add(C);
  TScCertificate* Listed = S->Certificates()->FindCertificate("trusted");
  Listed->SetReady(false);
  EXPECT_FALSE(Listed->GetTrustSettings().TrustedFor(ServerAuth));
  (void)Listed->GetSubject();
  EXPECT_FALSE(Listed->GetTrustSettings().TrustedFor(ServerAuth));
  EXPECT_EQ(WrittenLabel(*Listed), "-----BEGIN TRUSTED CERTIFICATE-----");
}

// CMS decryption and signing with an EC certificate's private key, and a
// chain check that weighs the certificate's curve, beside the same key
// imported again in place. (The fault: those readers held the key's EC
// data by reference without the key's lock; the import freed the curve and
// point they were reading, and the process crashed.)
TEST_F(ItemThreadsTest, CMSWithECKeyBesideKeyReimports) {
  TScCertificate Ca;
  Ca.ImportFromDER(Ca_);
  const TBytes KeyPem = ReadFileBytes(Path("ca.key"));
  const auto ImportKey = [&] {
    TBytesStream In(KeyPem);
    Ca.GetKey()->ImportFrom(&In);
  };
  ImportKey();
  const TBytes Data = {'s', 'e', 'c', 'r', 'e', 't'};
  TBytes Enveloped;
  {
    TScCMSProcessor P;
    P.SetCertificate(&Ca);
    P.Encrypt(Enveloped, Data, ceDER);
  }
  std::atomic<int> Wrong{0};
  RunTogether(400, {[&](int) {
                      TScCMSProcessor P;
                      P.SetCertificate(&Ca);
                      TBytes Out;
                      try {
                        P.Decrypt(Out, Enveloped);
                        if (Out != Data) ++Wrong;
                      } catch (const Exception&) {
                        ++Wrong;
                      }
                    },
                    [&](int) {
                      TScCMSProcessor P;
                      P.SetCertificate(&Ca);
                      TBytes Out;
                      try {
                        P.Sign(Out, Data, true, ceDER);
                      } catch (const Exception&) {
                        ++Wrong;
                      }
                    },
                    [&](int) {
                      TScCertificateStatusSet S;
                      TScCertificateChain::VerifyChain(TScObtainCRLEvent(), {&Ca}, S);
                    },
                    [&](int) {
                      try {
                        ImportKey();
                      } catch (const Exception&) {
                        ++Wrong;  // the same key: the certificate takes it
                      }
                    }});
  EXPECT_EQ(Wrong, 0);
}

// Two threads set a stored user's texts while a third checks the user's
// password: each field is set and read whole (under the user's lock), and
// the user the folder holds at the end is the one in memory. (The fault was
// the setters writing the texts under no lock: a race on the strings.)
TEST_F(ItemThreadsTest, UserTextsSetOnSeveralThreads) {
  const testtools::Watchdog Guard(300);
  TScFileStorage S;
  S.SetPath(Path("users"));
  {
    auto U = New<TScUser>();
    U->SetName("amy");
    U->SetAuthentications({uaPassword});
    U->SetPassword("pw");
    S.Users()->Add(U);
  }
  TScUser* Amy = S.Users()->UserByName("amy");
  const std::string Texts[2] = {std::string(40, 'a'), std::string(50, 'b')};
  std::atomic<int> Rejected{0};
  {
    const testtools::TRunMeanwhile Checker([&](int) {
      TScSSHClientInfo Info;
      Info.Account = "amy";
      bool Accept = true;
      S.DoCheckUserPass(&Info, "pw", Accept);
      if (!Accept) ++Rejected;
    });
    std::vector<std::thread> Setters;
    for (int T = 0; T < 2; ++T)
      Setters.emplace_back([&, T] {
        for (int I = 0; I < 200; ++I) {
          Amy->SetUserText(Texts[(I + T) % 2]);
          Amy->SetChannelText(Texts[(I + T + 1) % 2]);
          const std::string Seen = Amy->UserText();
          EXPECT_TRUE(Seen == Texts[0] || Seen == Texts[1]);
        }
      });
    for (auto& T : Setters) T.join();
  }
  EXPECT_EQ(Rejected, 0);
  TScFileStorage Fresh;
  Fresh.SetPath(Path("users"));
  TScUser* Stored = Fresh.Users()->UserByName("amy");
  EXPECT_EQ(Stored->UserText(), Amy->UserText());
  EXPECT_EQ(Stored->ChannelText(), Amy->ChannelText());
}


// A user's key set on one thread while another takes public key
// authentication away and back (which drops the key object and makes a new
// one) and a third checks a key against the user: each works on a key that
// lives until it is done with it. (The fault: SetKey let go of the user's
// lock before it assigned the key it had found, and the key was freed under
// it.)
TEST_F(ItemThreadsTest, UserKeySetBesideItsKeyDropped) {
  keytest::TSeededRandom R(21);
  auto Own = New<TScKey>();
  Own->GenerateEC(secp256r1, &R);
  auto Other = New<TScKey>();
  Other->GenerateEC(secp256r1, &R);
  auto Amy = New<TScUser>();
  Amy->SetName("amy");
  Amy->SetAuthentications({uaPassword, uaPublicKey});
  RunTogether(3000, {
      [&](int I) {
        const int Code = CodeOf([&] { Amy->SetKey(I % 2 ? Own.get() : Other.get()); });
        EXPECT_TRUE(Code == seSuccess || Code == seKeyAuthNotSupported) << Code;
      },
      [&](int I) {
        Amy->SetAuthentications(I % 2 ? TScUserAuthentications{uaPassword, uaPublicKey}
                                      : TScUserAuthentications{uaPassword});
      },
      [&](int) {
        bool Accept = true;
        Amy->CheckKey(nullptr, Own.get(), Accept);
        TBytes Record;
        Amy->WriteRecord(Record);
      },
  });
  // Back with a key: it takes what it is set to.
  Amy->SetAuthentications({uaPublicKey});
  Amy->SetKey(Own.get());
  bool Accept = false;
  Amy->CheckKey(nullptr, Own.get(), Accept);
  EXPECT_TRUE(Accept);
}


// A memory storage whose next save first runs a hook, on the saving thread
// under the locks the save is reached with (the list's lock among them).
class THookedMemoryStorage : public TScMemoryStorage {
 public:
  std::function<void()> Hook;

 protected:
  void InternalSave(TScStorageItem* Item) override {
    if (auto H = std::exchange(Hook, nullptr)) H();
    TScMemoryStorage::InternalSave(Item);
  }
};

std::unique_ptr<TScUser> MakeKeyUser(const std::string& Name, TScKey* Key) {
  auto U = New<TScUser>();
  U->SetName(Name);
  U->SetAuthentications({uaPublicKey});
  U->SetKey(Key);
  return U;
}

TBytes PublicBlob(TScKey* Key) {
  TBytes B;
  Key->GetPublicKeyBlob(B);
  return B;
}

// A stored user's key pair is put in place and its save waits (another
// thread holds the users list); meanwhile the key is assigned another key,
// which is saved, and the storage turns read-only. The pair's save is
// refused, and the key keeps the assigned key, a change reported done.
// (The fault: the refused save gave the key back what it held before the
// pair was put in place, undoing the assignment.)
TEST_F(ItemThreadsTest, RefusedKeyPairKeepsALaterAssignment) {
  keytest::TSeededRandom R(11);
  auto X = New<TScKey>();
  X->GenerateEC(secp256r1, &R);
  auto Z = New<TScKey>();
  Z->GenerateEC(secp256r1, &R);
  THookedMemoryStorage S;
  S.Users()->Add(MakeKeyUser("amy", X.get()));
  TScUser* Amy = S.Users()->UserByName("amy");
  const TBytes XBlob = PublicBlob(X.get()), ZBlob = PublicBlob(Z.get());
  std::atomic<bool> Holding{false};
  int AssignCode = -1;
  // Runs while the adder holds the users list's lock: amy's save after the
  // pair is put in place waits for it.
  S.Hook = [&] {
    Holding = true;
    for (int I = 0; I < 60000 && PublicBlob(Amy->Key()) == XBlob; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    AssignCode = CodeOf([&] { Amy->Key()->Assign(Z.get()); });
    S.SetReadOnly(true);
  };
  std::thread Adder([&] { CodeOf([&] { S.Users()->Add(MakeKeyUser("wes", Z.get())); }); });
  while (!Holding) std::this_thread::yield();
  keytest::TSeededRandom R2(12);
  const int GenerateCode = CodeOf([&] { Amy->Key()->GenerateEC(secp256r1, &R2); });
  Adder.join();
  EXPECT_EQ(GenerateCode, seChangingReadOnlyStorage);
  ASSERT_EQ(AssignCode, seSuccess);
  EXPECT_EQ(PublicBlob(S.Users()->UserByName("amy")->Key()), ZBlob);
}

// A random source that stops at its first call until it is let go on.
class TPausingRandom : public keytest::TSeededRandom {
 public:
  using keytest::TSeededRandom::TSeededRandom;
  void Random(uint8_t* Buffer, int32_t Count) override {
    std::unique_lock<std::mutex> L(M_);
    if (!Asked_) {
      Asked_ = true;
      Changed_.notify_all();
      Changed_.wait_for(L, std::chrono::seconds(30), [&] { return Go_; });
    }
    L.unlock();
    keytest::TSeededRandom::Random(Buffer, Count);
  }
  void WaitUntilAsked() {
    std::unique_lock<std::mutex> L(M_);
    Changed_.wait_for(L, std::chrono::seconds(30), [&] { return Asked_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> L(M_);
    Go_ = true;
    Changed_.notify_all();
  }

 private:
  std::mutex M_;
  std::condition_variable Changed_;
  bool Asked_ = false, Go_ = false;
};

// A key being given a new pair on one thread while another thread removes
// it from its list and frees it, both ways of making a pair: the free does
// not wait for the long work, the pair is made aside and never written into
// the freed key, and the call ends with the storage error, as nothing holds
// the pair it made.
TEST_F(ItemThreadsTest, KeyRemovedAndFreedWhileAPairIsMade) {
  const testtools::Watchdog Guard(120);
  struct TCase {
    const char* What;
    std::function<void(TScKey*, IScRandom*)> Make;
  };
  const TCase Cases[] = {
      {"EC", [](TScKey* K, IScRandom* R) { K->GenerateEC(secp256r1, R); }},
      {"RSA", [](TScKey* K, IScRandom* R) { K->Generate(aaRSA, 1024, R); }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TScMemoryStorage S;
    keytest::TSeededRandom Setup(3);
    auto Own = New<TScKey>();
    Own->GenerateEC(secp256r1, &Setup);
    Own->SetName("k");
    TScKey* K = S.Keys()->Add(Own);
    TPausingRandom R(5);
    int Code = -1;
    std::thread Maker([&] { Code = CodeOf([&] { C.Make(K, &R); }); });
    R.WaitUntilAsked();
    std::unique_ptr<TScStorageItem> Removed = S.Keys()->Remove(K);
    ASSERT_EQ(Removed.get(), K);
    Removed.reset();  // while the pair is being made
    R.LetGo();
    Maker.join();
    EXPECT_EQ(Code, seStorageNoSet);
    EXPECT_EQ(S.Keys()->GetCount(), 0);
  }
}

// A memory storage whose read-only check is slow on one armed thread (an
// application's check that asks elsewhere): a user's lock is held that long
// before the user lets go of its key.
class TSlowCheckStorage : public TScMemoryStorage {
 public:
  std::atomic<std::thread::id> SlowOn{};
  void CheckReadOnly() override {
    if (SlowOn.load() == std::this_thread::get_id()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TScMemoryStorage::CheckReadOnly();
  }
};

// A user's key freed on one thread while another makes the key's pair: by
// the user under its own lock (public-key authentication taken away), with
// the user, or with every user. The free waits for no long work and the
// work waits for no lock the freeing thread holds: both end (no deadlock)
// and the freed key is never written. A key freed before its pair is put in
// place reports the pair stored nowhere; one freed by its user's lock held
// across the end of the work (the first case) may have taken the pair
// first.
TEST_F(ItemThreadsTest, UserKeyFreedWhileItsPairIsMade) {
  const testtools::Watchdog Guard(120);
  struct TCase {
    const char* What;
    std::function<void(TSlowCheckStorage&, TScUser*)> Free;
    bool FreedBeforeThePut;  // else freed beside the end of the work
    int UsersLeft;
  };
  const TCase Cases[] = {
      {"authentication taken away under the user's lock",
       [](TSlowCheckStorage& S, TScUser* U) {
         S.SlowOn = std::this_thread::get_id();
         U->SetAuthentications({uaPassword});
       },
       false, 1},
      {"authentication taken away", [](TSlowCheckStorage&, TScUser* U) { U->SetAuthentications({uaPassword}); },
       true, 1},
      {"user removed and freed", [](TSlowCheckStorage& S, TScUser* U) { S.Users()->Remove(U).reset(); }, true, 0},
      {"users cleared", [](TSlowCheckStorage& S, TScUser*) { S.Users()->Clear(); }, true, 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TSlowCheckStorage S;
    auto Own = New<TScUser>();
    Own->SetName("u");
    Own->SetAuthentications({uaPassword, uaPublicKey});
    TScUser* U = S.Users()->Add(Own);
    TScKey* K = U->Key();
    ASSERT_TRUE(K);
    TPausingRandom R(5);
    int Code = -1, FreeCode = -1;
    std::thread Maker([&] { Code = CodeOf([&] { K->GenerateEC(secp256r1, &R); }); });
    R.WaitUntilAsked();
    std::thread Freer([&] { FreeCode = CodeOf([&] { C.Free(S, U); }); });
    if (C.FreedBeforeThePut) {
      Freer.join();
      R.LetGo();
    } else {
      // Let go on while the freeing thread holds the user's lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      R.LetGo();
      Freer.join();
    }
    Maker.join();
    EXPECT_EQ(FreeCode, seSuccess);
    if (C.FreedBeforeThePut)
      EXPECT_EQ(Code, seStorageNoSet);
    else
      EXPECT_TRUE(Code == seSuccess || Code == seStorageNoSet) << Code;
    ASSERT_EQ(S.Users()->GetCount(), C.UsersLeft);
    if (C.UsersLeft) EXPECT_EQ(S.Users()->UserByName("u")->Key(), nullptr);
  }
}

}  // namespace

// A key's pair made on one thread while another, holding the list's lock
// (the public lock of the users' or the keys' list), removes and frees the
// user carrying the key or the key itself: the work reaches the save, which
// needs that list's lock, while the freeing thread waits for the work to
// leave the user or the key. The work gives up the save of what is going
// instead of waiting for the lock: both end, and the call reports the pair
// stored nowhere.
TEST_F(ItemThreadsTest, PairMadeWhileItsOwnerIsFreedUnderTheListsLock) {
  const testtools::Watchdog Guard(120);
  for (const bool ByUser : {true, false}) {
    SCOPED_TRACE(ByUser ? "user freed under the users' lock" : "key freed under the keys' lock");
    TScMemoryStorage S;
    TScKey* K;
    TScUser* U = nullptr;
    if (ByUser) {
      auto Own = New<TScUser>();
      Own->SetName("u");
      Own->SetAuthentications({uaPassword, uaPublicKey});
      U = S.Users()->Add(Own);
      K = U->Key();
    } else {
      keytest::TSeededRandom Setup(3);
      auto Own = New<TScKey>();
      Own->GenerateEC(secp256r1, &Setup);
      Own->SetName("k");
      K = S.Keys()->Add(Own);
    }
    ASSERT_TRUE(K);
    TPausingRandom R(5);
    int Code = -1;
    std::thread Maker([&] { Code = CodeOf([&] { K->GenerateEC(secp256r1, &R); }); });
    R.WaitUntilAsked();
    {
      std::lock_guard G(ByUser ? S.Users()->Lock() : S.Keys()->Lock());
      R.LetGo();
      // Time for the work to reach the save and find the list's lock taken
      // (had it not, it finds the key gone as it puts the pair).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (ByUser)
        S.Users()->Remove(U).reset();
      else
        S.Keys()->Remove(K).reset();
    }
    Maker.join();
    EXPECT_EQ(Code, seStorageNoSet);
    EXPECT_EQ(S.Users()->GetCount(), 0);
    EXPECT_EQ(S.Keys()->GetCount(), 0);
  }
}

namespace {

// Holds a list's public lock on a thread of its own until let go (or for
// 30 s at most).
class TListHolder {
 public:
  explicit TListHolder(TScStorageList* List)
      : T_([this, List] {
          std::unique_lock G(List->Lock());
          std::unique_lock<std::mutex> L(M_);
          Held_ = true;
          Changed_.notify_all();
          Changed_.wait_for(L, std::chrono::seconds(30), [&] { return Go_; });
        }) {
    std::unique_lock<std::mutex> L(M_);
    Changed_.wait_for(L, std::chrono::seconds(30), [&] { return Held_; });
  }
  ~TListHolder() {
    LetGo();
    T_.join();
  }
  void LetGo() {
    std::lock_guard<std::mutex> L(M_);
    Go_ = true;
    Changed_.notify_all();
  }

 private:
  std::mutex M_;
  std::condition_variable Changed_;
  bool Held_ = false, Go_ = false;
  std::thread T_;
};

TScUser* AddKeyUser(TScStorage& S, const std::string& Name) {
  auto Own = New<TScUser>();
  Own->SetName(Name);
  Own->SetAuthentications({uaPassword, uaPublicKey});
  return S.Users()->Add(Own);
}

}  // namespace

// A key's pair made while another thread reads the list the save needs in
// batches, taking the list's public lock again as soon as it let go of it:
// the save is handed the lock at the reader's next release and ends while
// the reader still reads. (The fault: the save only tried the lock now and
// then, found it taken each time, and got in only once the reader stopped.)
TEST_F(ItemThreadsTest, PairSavedBesideABackToBackReaderOfItsList) {
  const testtools::Watchdog Guard(180);
  for (const bool ByUser : {true, false}) {
    SCOPED_TRACE(ByUser ? "user's key, users' list read" : "listed key, keys' list read");
    TScMemoryStorage S;
    keytest::TSeededRandom Setup(3);
    TScKey* K;
    TScStorageList* Read;
    if (ByUser) {
      K = AddKeyUser(S, "u")->Key();
      Read = S.Users();
    } else {
      auto Own = New<TScKey>();
      Own->GenerateEC(secp256r1, &Setup);
      Own->SetName("k");
      K = S.Keys()->Add(Own);
      Read = S.Keys();
    }
    ASSERT_TRUE(K);
    std::atomic<bool> Reading{false}, Saved{false};
    bool ReaderStoppedFirst = false;
    std::thread Reader([&] {
      // Stops on its own after a while, so that a starved save shows as a
      // failure rather than a hang. Everything but the release and the
      // taking again is done under the lock.
      const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      TStringList Names;
      std::unique_lock G(Read->Lock());
      for (;;) {
        for (int I = 0; I < 2000; ++I) Read->GetItemNames(&Names);
        Reading = true;
        if (Saved) return;
        if (std::chrono::steady_clock::now() > Until) {
          ReaderStoppedFirst = true;
          return;
        }
        G.unlock();
        G.lock();
      }
    });
    while (!Reading) std::this_thread::yield();
    keytest::TSeededRandom R(7);
    const int Code = CodeOf([&] { K->GenerateEC(secp256r1, &R); });
    Saved = true;
    Reader.join();
    EXPECT_EQ(Code, seSuccess);
    EXPECT_FALSE(ReaderStoppedFirst) << "the save got in only once the reader stopped";
  }
}

// A stored user's key assigned another key while a third thread holds the
// users' list. A user that stays: the save waits for the list and is made,
// the call succeeds and the stored record carries the assigned key. A user
// whose object is freed meanwhile on another thread: that thread waits for
// the save, so the save gives up (the storage error) rather than wait on
// for the list; the call ends either way.
TEST_F(ItemThreadsTest, KeyAssignedWhileAThirdThreadHoldsItsUsersList) {
  const testtools::Watchdog Guard(120);
  keytest::TSeededRandom Setup(3);
  auto X = New<TScKey>();
  X->GenerateEC(secp256r1, &Setup);
  for (const bool UserFreed : {false, true}) {
    SCOPED_TRACE(UserFreed ? "user freed meanwhile" : "user stays");
    const std::string Folder = Path(UserFreed ? "freed" : "stays");
    {
      auto S = New<TScFileStorage>();
      S->SetPath(Folder);
      TScUser* U = AddKeyUser(*S, "u");
      TScKey* K = U->Key();
      int Code = -1;
      {
        TListHolder Holder(S->Users());
        std::thread Assigner([&] { Code = CodeOf([&] { K->Assign(X.get()); }); });
        // Time for the assignment to reach the save of the user.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The user's object goes (its record stays in the folder); its
        // destructor waits for the save under way.
        std::thread Freer;
        if (UserFreed) Freer = std::thread([U] { delete U; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Holder.LetGo();
        Assigner.join();
        if (Freer.joinable()) Freer.join();
      }
      if (UserFreed) {
        EXPECT_TRUE(Code == seSuccess || Code == seStorageNoSet) << Code;
        continue;
      }
      EXPECT_EQ(Code, seSuccess);
    }
    auto Again = New<TScFileStorage>();
    Again->SetPath(Folder);
    TScUser* U = Again->Users()->UserByName("u");
    ASSERT_TRUE(U->Key());
    EXPECT_EQ(PublicBlob(U->Key()), PublicBlob(X.get()));
  }
}

// A user's key pair saved while another thread holds the users' list: that
// thread takes the user out of the list, has the user let its key go on a
// third thread (public-key authentication taken away, which frees the key)
// and frees the user. The save, waiting for the list, gives up the user that
// goes without touching it, and the free waits for the save's use of the
// user. (The fault: the user, holding no key any more, did not wait for the
// work of the key it had let go of, and that work went on to save the freed
// user.)
TEST_F(ItemThreadsTest, PairSavedWhileItsUserDropsTheKeyAndIsFreed) {
  const testtools::Watchdog Guard(120);
  TScMemoryStorage S;
  TScUser* U = AddKeyUser(S, "u");
  TScKey* K = U->Key();
  ASSERT_TRUE(K);
  TPausingRandom R(5);
  int Code = -1, DropCode = -1;
  std::thread Maker([&] { Code = CodeOf([&] { K->GenerateEC(secp256r1, &R); }); });
  R.WaitUntilAsked();
  {
    std::lock_guard G(S.Users()->Lock());
    R.LetGo();
    // Time for the work to put the pair in place and wait for the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::unique_ptr<TScStorageItem> Removed = S.Users()->Remove(U);
    std::thread Dropper([&] { DropCode = CodeOf([&] { U->SetAuthentications({uaPassword}); }); });
    Dropper.join();
    Removed.reset();
  }
  Maker.join();
  EXPECT_EQ(DropCode, seSuccess);
  EXPECT_EQ(Code, seStorageNoSet);
  EXPECT_EQ(S.Users()->GetCount(), 0);
}

// A pair made while another thread holds the list the save needs, takes
// the key (or its user) out of it and has it freed on a worker thread it
// waits for. The freeing waits for the save, so the save must not wait for
// the list's lock: it gives up what goes, whoever holds the lock, and the
// free ends while the list is still held. (The fault: the save waited on,
// as its holder was not the freeing thread, and all three threads hung.)
TEST_F(ItemThreadsTest, PairMadeWhileTheListsHolderFreesItsOwnerOnAWorker) {
  const testtools::Watchdog Guard(180);
  for (const bool ByUser : {true, false}) {
    SCOPED_TRACE(ByUser ? "user's key" : "listed key");
    TScMemoryStorage S;
    TScKey* K;
    TScUser* U = nullptr;
    if (ByUser) {
      U = AddKeyUser(S, "u");
      K = U->Key();
    } else {
      keytest::TSeededRandom Setup(3);
      auto Own = New<TScKey>();
      Own->GenerateEC(secp256r1, &Setup);
      Own->SetName("k");
      K = S.Keys()->Add(Own);
    }
    ASSERT_TRUE(K);
    TPausingRandom R(5);
    std::atomic<int> Code{-1};
    std::thread Maker([&] { Code = CodeOf([&] { K->GenerateEC(secp256r1, &R); }); });
    R.WaitUntilAsked();
    bool FreedInTime;
    std::unique_ptr<TScStorageItem> Removed;
    std::future<void> Freed;
    {
      std::lock_guard G(ByUser ? S.Users()->Lock() : S.Keys()->Lock());
      R.LetGo();
      // Time for the work to reach the save and wait for the list.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Removed = ByUser ? S.Users()->Remove(U) : S.Keys()->Remove(K);
      Freed = std::async(std::launch::async, [&] { Removed.reset(); });
      // Bounded, so that a hang shows as a failure: the list is let go of
      // after 20 s and the three threads end.
      FreedInTime = Freed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    Freed.wait();
    Maker.join();
    EXPECT_TRUE(FreedInTime) << "the free waited for a save that waited for the list";
    EXPECT_EQ(Code, seStorageNoSet);
    EXPECT_EQ(ByUser ? S.Users()->GetCount() : S.Keys()->GetCount(), 0);
  }
}
