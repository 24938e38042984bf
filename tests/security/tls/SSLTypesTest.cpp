// The TLS vocabulary: wire-code tables both ways, version negotiation,
// the compression refusal, the sentinels, session copies and the RFC 7919
// primes (checked against OpenSSL's named groups through Python).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/tls/ScSSLTypes.h"

namespace {

using namespace ax;

TEST(SSLVersionHelper, BestProtocolTable) {
  const TScSSLProtocols Allowed{spTls1, spTls12};
  struct {
    TScSSLProtocol Offered;
    bool Found;
    TScSSLProtocol Expected;
  } Cases[] = {
      {spTls13, true, spTls12}, {spTls12, true, spTls12}, {spTls11, true, spTls1},
      {spTls1, true, spTls1},   {spSsl3, false, spSsl3},
  };
  for (const auto& C : Cases) {
    TScSSLProtocol Got = spSsl3;
    EXPECT_EQ(TScSSLVersionHelper::TryGetBestProtocol(Allowed, C.Offered, Got), C.Found)
        << int(C.Offered);
    if (C.Found) EXPECT_EQ(Got, C.Expected) << int(C.Offered);
  }
  // TryGetBestProtocol reports failure through its result; GetBestProtocol raises
  // seNotAgreeOnProtocol for the same case.
  try {
    TScSSLVersionHelper::GetBestProtocol(Allowed, spSsl3);
    FAIL() << "no protocol was expected";
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seNotAgreeOnProtocol);
  }
  // TLS 1.3 is allowed but above the offered 1.2, so the lower allowed SSL 3 is chosen.
  EXPECT_EQ(TScSSLVersionHelper::GetBestProtocol({spTls13, spSsl3}, spTls12), spSsl3);
}

TEST(SSLVersionHelper, VersionBytes) {
  struct {
    uint8_t Major, Minor;
    TScSSLProtocol Expected;
  } Reads[] = {{3, 4, spTls12}, {4, 0, spTls12}, {3, 3, spTls12}, {3, 2, spTls11},
               {3, 1, spTls1},  {3, 0, spSsl3},  {2, 0, spSsl3}};
  // Version bytes above 3.3, whether 3.4 or 4.0, read as TLS 1.2, and anything below 3.1 reads as
  // SSL 3.
  for (const auto& R : Reads)
    EXPECT_EQ(TScSSLVersionHelper::GetProtocol({R.Major, R.Minor}), R.Expected)
        << int(R.Major) << "." << int(R.Minor);
  // TLS 1.3 is written as 3.3, the legacy version RFC 8446 keeps in its version fields.
  EXPECT_EQ(TScSSLVersionHelper::GetVersion(spTls13), (TScSSLVersionRec{3, 3}));
  EXPECT_EQ(TScSSLVersionHelper::GetVersion(spTls11), (TScSSLVersionRec{3, 2}));
  EXPECT_EQ(TScSSLVersionHelper::GetVersion(spSsl3), (TScSSLVersionRec{3, 0}));
  // An empty set gives SSL 3 as both its highest and its lowest member.
  EXPECT_EQ(TScSSLVersionHelper::GetMaxProtocol({}), spSsl3);
  EXPECT_EQ(TScSSLVersionHelper::GetMinProtocol({}), spSsl3);
  EXPECT_EQ(TScSSLVersionHelper::GetMinProtocol({spTls11, spTls12}), spTls11);
  EXPECT_EQ(TScSSLVersionHelper::GetMaxProtocol({spTls11, spTls12}), spTls12);
}

// Compression is never offered, and a peer that picks DEFLATE is refused.
TEST(SSLCompressionHelper, OnlyTheNullMethod) {
  // Every setting, csRequired included, offers only method 0.
  for (TScCompression C : {csNone, csAllowed, csRequired})
    EXPECT_EQ(TScCompressionHelper::GetCompressionMethods(C), TBytes{0}) << int(C);
  EXPECT_EQ(TScCompressionHelper::GetCompression(0), csNone);
  for (int Method : {1, 2, 64, 255}) {
    try {
      TScCompressionHelper::GetCompression(uint8_t(Method));
      FAIL() << "method " << Method << " was accepted";
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seInvalidCompressionAlgorithm);
    }
  }
}

TEST(SSLLayersHelper, WireCodesRoundTrip) {
  for (int Code = 0; Code < 256; ++Code) {
    const TScContentType C = TScLayersHelper::GetContentType(uint8_t(Code));
    // Only codes 20 to 24 are content types, each mapping back to its own code; every other byte
    // reads as ctUnknown.
    if (Code >= 20 && Code <= 24)
      EXPECT_EQ(TScLayersHelper::ContentTypeCode(C), Code);
    else
      EXPECT_EQ(C, ctUnknown) << Code;
    const TScHandshakeType H = TScLayersHelper::GetHandshakeType(uint8_t(Code));
    // Every byte that names a handshake type maps back to that same byte, so no two codes share a
    // type.
    if (H != htNothing) EXPECT_EQ(TScLayersHelper::HandshakeTypeCode(H), Code);
  }
  struct {
    uint8_t Code;
    TScHandshakeType Expected;
  } Handshakes[] = {{0, htHelloRequest}, {3, htNothing},      {20, htFinished},
                    {24, htKeyUpdate},   {203, htShuttedDown}, {204, htChangeCipherSpec},
                    {254, htMessageHash}, {255, htNothing},    {200, htNothing}};
  // 3, 200 and 255 give htNothing, while 203 and 204 carry htShuttedDown and htChangeCipherSpec.
  for (const auto& H : Handshakes)
    EXPECT_EQ(TScLayersHelper::GetHandshakeType(H.Code), H.Expected) << int(H.Code);
  EXPECT_EQ(TScLayersHelper::AlertDescriptionCode(adBadRecordMac), 20);
  EXPECT_EQ(TScLayersHelper::AlertDescriptionCode(adNoRenegotiation), 100);
  EXPECT_EQ(TScLayersHelper::AlertDescriptionCode(adNoApplicationProtocol), 120);
  EXPECT_EQ(TScLayersHelper::AlertLevelCode(alFatal), 2);
  EXPECT_EQ(TScLayersHelper::NamedGroupCode(kex_x25519), 29);
  EXPECT_EQ(TScLayersHelper::NamedGroupCode(kex_secp256r1), 23);
  EXPECT_EQ(TScLayersHelper::NamedGroupCode(kex_ffDHE8192), 260);
  // Every named group round-trips through its wire code, so the two directions of the table stay
  // in step.
  for (int G = 0; G < ScKExNamedGroupTypeCount; ++G) {
    TScKExNamedGroupType Back;
    ASSERT_TRUE(TScLayersHelper::TryCodeToNamedGroup(
        TScLayersHelper::NamedGroupCode(TScKExNamedGroupType(G)), Back));
    EXPECT_EQ(Back, G);
  }
  TScKExNamedGroupType Unused;
  EXPECT_FALSE(TScLayersHelper::TryCodeToNamedGroup(0x0A0A, Unused));  // a GREASE value
}

TEST(SSLLayersHelper, Sentinels) {
  EXPECT_EQ(std::string(TScLayersHelper::DowngradeTls12.begin(),
                        TScLayersHelper::DowngradeTls12.end()),
            std::string("DOWNGRD\x01", 8));
  // The TLS 1.1 sentinel ends in 0 where the TLS 1.2 one ends in 1.
  EXPECT_EQ(TScLayersHelper::DowngradeTls11[7], 0);
  // SHA-256 of "HelloRetryRequest" (RFC 8446, 4.1.3).
  EXPECT_EQ(TScLayersHelper::HelloRetryRequestRandom[0], 0xCF);
  EXPECT_EQ(TScLayersHelper::HelloRetryRequestRandom[31], 0x9C);
}

class TicketWithTag : public TScNewSessionTicket {
 public:
  int Tag = 0;
  // Overridden so that a session copy keeps the derived class and its Tag, which copying only the
  // base part would lose.
  std::unique_ptr<TScNewSessionTicket> Clone() const override {
    return std::make_unique<TicketWithTag>(*this);
  }
};

TEST(SSLSessionInfo, AssignCopiesSecretAndTicketsDeeply) {
  TScSSLSessionInfo Source;
  Source.SetEnabled(true);
  Source.SetMasterSecret(TBytes(48, 0x5A));
  Source.ExtendedMasterSecret = true;
  Source.CipherAlgorithm = caAES_128_GCM_SHA256;
  auto Ticket = std::make_unique<TicketWithTag>();
  Ticket->Tag = 7;
  Ticket->Ticket = {1, 2, 3};
  Source.Tickets().Add(std::move(Ticket));

  TScSSLSessionInfo Copy;
  // Assign clones each ticket, so the copy holds its own TicketWithTag with Tag 7, distinct from
  // the source's.
  Copy.Assign(Source);
  ASSERT_EQ(Copy.Tickets().Count(), 1);
  auto* CopiedTicket = dynamic_cast<TicketWithTag*>(&Copy.Tickets().Item(0));
  ASSERT_NE(CopiedTicket, nullptr) << "the copy lost the ticket's class";
  EXPECT_EQ(CopiedTicket->Tag, 7);
  EXPECT_NE(CopiedTicket, &Source.Tickets().Item(0));
  EXPECT_EQ(Copy.CipherAlgorithm, caAES_128_GCM_SHA256);
  EXPECT_TRUE(Copy.ExtendedMasterSecret);

  // Disabling the copy clears its secret, its extended-master-secret flag and its tickets; the
  // source keeping all three shows that nothing is shared.
  Copy.SetEnabled(false);
  EXPECT_TRUE(Copy.MasterSecret().empty());
  EXPECT_FALSE(Copy.ExtendedMasterSecret);
  EXPECT_EQ(Copy.Tickets().Count(), 0);
  EXPECT_EQ(Source.MasterSecret(), TBytes(48, 0x5A));
  EXPECT_EQ(Source.Tickets().Count(), 1);
  EXPECT_EQ(Copy.CipherAlgorithm, caAES_128_GCM_SHA256) << "clearing keeps the other fields";
}

// Prints the prime of OpenSSL's named group ffdheN, N read from the input file.
const char* kPrimeOracle = R"PY(
import subprocess, sys, tempfile
from cryptography.hazmat.primitives.serialization import load_pem_parameters
bits = open(sys.argv[1]).read().strip()
with tempfile.NamedTemporaryFile(suffix=".pem") as f:
    subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH",
                    "-pkeyopt", "group:ffdhe" + bits, "-out", f.name], check=True)
    print(format(load_pem_parameters(open(f.name, "rb").read()).parameter_numbers().p, "X"))
)PY";

// The primes equal OpenSSL's named ffdhe groups, read back through Python.
TEST(FFDHEPrimes, EqualOpenSSLGroups) {
  const int Bits[] = {2048, 3072, 4096, 6144, 8192};
  for (int I = 0; I < 5; ++I) {
    // FFDHE_PRIME takes group indexes 0 to 4, in the size order of Bits.
    const TBigInteger& P = FFDHE_PRIME(TScFiniteFieldGroupType(I));
    EXPECT_EQ(P.BitCount(), Bits[I]);
    // A second call must return the very same object, not a fresh copy.
    EXPECT_EQ(&P, &FFDHE_PRIME(TScFiniteFieldGroupType(I))) << "one shared object";
    const testtools::TCommandResult Oracle =
        testtools::RunPython(kPrimeOracle, std::to_string(Bits[I]));
    std::string Expected = Oracle.Out;
    while (!Expected.empty() && Expected.back() == '\n') Expected.pop_back();
    // Empty output means the oracle could not run, and the rest of the test is skipped rather than
    // failed.
    if (Expected.empty()) GTEST_SKIP() << "openssl or python3-cryptography is missing";
    // Python's format "X" gives uppercase hex without prefix or leading zeros, the form
    // ToStringRadix(16) has to match.
    EXPECT_EQ(P.ToStringRadix(16), Expected) << Bits[I];
  }
  EXPECT_EQ(FFDHE_GENERATOR().ToString(), "2");
  try {
    // Index 5 is one past the last group and raises an Exception naming the bad index.
    FFDHE_PRIME(TScFiniteFieldGroupType(5));
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Internal error in FFDHE_PRIME.\nInvalid FFGType: 5");
  }
}

}  // namespace

namespace {

using asn1test::CodeOf;

// The completion record: the callback runs once, outside the caller's lock,
// the wait event is set even when asked for after completion, and the kept
// failure is raised once.
TEST(AsyncResult, CompletesOnceAndKeepsItsFailure) {
  TCriticalSection Section;
  int Calls = 0;
  bool SectionFree = false;
  int State = 42;
  auto* R = new TScAsyncResult(
      [&](IScAsyncResult* Result) {
        ++Calls;
        EXPECT_TRUE(static_cast<TScAsyncResult*>(Result)->GetIsCompleted());
        // The probe runs on another thread because the test thread holds Section while completing:
        // TryEnter succeeds there only if the completer has let go of Section before calling the
        // callback.
        std::thread([&] {
          SectionFree = Section.TryEnter();
          if (SectionFree) Section.Leave();
        }).join();
      },
      &State, &Section);
  // The test holds its own reference, released once the checks are done.
  R->AddRef();
  EXPECT_EQ(R->GetAsyncState(), &State);
  EXPECT_FALSE(R->GetIsCompleted());
  // The handle is taken before completion, so the later signal must reach an event already handed
  // out.
  TEvent& Early = R->GetAsyncWaitHandle();
  EXPECT_EQ(Early.WaitFor(0), wrTimeout);
  // Complete runs with Section held, as a caller under its lock would run it.
  Section.Enter();
  R->Complete(std::make_exception_ptr(EScError(seConnectionClosed)));
  // Calls stays 1 and the stored failure is still the first one.
  R->Complete(nullptr);  // a second completion changes nothing
  Section.Leave();
  EXPECT_EQ(Calls, 1);
  EXPECT_TRUE(SectionFree);
  EXPECT_EQ(Early.WaitFor(0), wrSignaled);
  // The stored failure is raised once; the second call finds nothing left and returns normally.
  EXPECT_EQ(CodeOf([&] { R->RaiseStoredException(); }), seConnectionClosed);
  EXPECT_NO_THROW(R->RaiseStoredException());
  R->Release();

  // Asked for after completion, the event is set at once; a callback's
  // failure reaches the completer, who holds the section again.
  auto* Q = new TScAsyncResult([](IScAsyncResult*) { throw EScError(seInvalidOperation); },
                               nullptr, &Section);
  Q->AddRef();
  Section.Enter();
  // The exception escapes Complete, yet the result still counts as completed: the handle asked for
  // afterwards is already signaled.
  EXPECT_EQ(CodeOf([&] { Q->Complete(); }), seInvalidOperation);
  Section.Leave();
  EXPECT_EQ(Q->GetAsyncWaitHandle().WaitFor(0), wrSignaled);
  Q->Release();
}

}  // namespace
