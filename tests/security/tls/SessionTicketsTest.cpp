// Session tickets: round trip, key rotation, tampering, lifetimes and the
// TLS 1.3 obfuscated age; the MAC key differs from the encryption key.
#include <gtest/gtest.h>

#include "common/FreedMemoryWatch.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScSessionTickets.h"

namespace {

using namespace ax;
using testtools::TFreedMemoryWatch;

constexpr int64_t T0 = 1'700'000'000;

class SessionTickets : public ::testing::Test {
 protected:
  void SetUp() override { ClearTicketKeys(); }
  void TearDown() override { ClearTicketKeys(); }

  static void FillSession(TScSSLSessionInfo& S) {
    S.Protocol = spTls12;
    S.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    S.SessionId = TBytes(32, 0x33);
    S.SetMasterSecret(TBytes(48, 0x44));
    S.TicketCounter = 5;
  }
};

TEST_F(SessionTickets, RoundTripRestoresTheSession) {
  TScSSLSessionInfo Server;
  FillSession(Server);
  auto Ticket = EncodeTicket(Server, 600, T0);
  EXPECT_EQ(Ticket->Ticket.size(), 192u);
  EXPECT_EQ(Ticket->Nonce, (TBytes{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(Server.TicketCounter, 6);

  TScNewSessionTicket Received;
  Received.Ticket = Ticket->Ticket;
  TScSSLSessionInfo Restored;
  ASSERT_TRUE(DecodeTicketData(Received, Restored, 600, T0 + 10));
  EXPECT_EQ(Restored.Protocol, spTls12);
  EXPECT_EQ(Restored.CipherAlgorithm, caECDHE_RSA_AES_128_GCM_SHA256);
  EXPECT_EQ(Restored.SessionId, TBytes(32, 0x33));
  EXPECT_EQ(Restored.MasterSecret(), TBytes(48, 0x44));
  EXPECT_EQ(Restored.TicketNonce, Ticket->Nonce);
  EXPECT_EQ(Received.AgeAdd, Ticket->AgeAdd);
  EXPECT_EQ(Received.CreateTime, int32_t(T0));

  // No session ID: length byte 0, decoded as empty.
  TScSSLSessionInfo NoId;
  FillSession(NoId);
  NoId.SessionId.clear();
  auto Bare = EncodeTicket(NoId, 600, T0);
  TScNewSessionTicket R2;
  R2.Ticket = Bare->Ticket;
  TScSSLSessionInfo Out2;
  Out2.SessionId = {1};
  ASSERT_TRUE(DecodeTicketData(R2, Out2, 600, T0));
  EXPECT_TRUE(Out2.SessionId.empty());
}

// Any changed byte is refused, silently (false, no exception).
TEST_F(SessionTickets, EveryTamperedByteIsRefused) {
  TScSSLSessionInfo Server;
  FillSession(Server);
  const TBytes Good = EncodeTicket(Server, 600, T0)->Ticket;
  for (size_t At = 0; At < Good.size(); ++At) {
    TScNewSessionTicket R;
    R.Ticket = Good;
    R.Ticket[At] ^= 0x20;
    TScSSLSessionInfo Out;
    EXPECT_FALSE(DecodeTicketData(R, Out, 600, T0)) << "byte " << At;
  }
  TScNewSessionTicket Short;
  Short.Ticket.assign(Good.begin(), Good.end() - 1);
  TScSSLSessionInfo Out;
  EXPECT_FALSE(DecodeTicketData(Short, Out, 600, T0));
}

TEST_F(SessionTickets, KeysRotateDailyAndKeepOnePreviousPair) {
  const TScTicketKey First = GetTicketKeys(T0);
  EXPECT_EQ(First.Name.size(), 16u);
  EXPECT_EQ(First.CipherKey.size(), 16u);
  EXPECT_EQ(First.MacKey.size(), 32u);
  EXPECT_NE(First.CipherKey, TBytes(First.MacKey.begin(), First.MacKey.begin() + 16))
      << "encryption and MAC keys are separate";
  EXPECT_EQ(GetTicketKeys(T0 + 86400).Name, First.Name);

  TScSSLSessionInfo Server;
  FillSession(Server);
  const TBytes Old = EncodeTicket(Server, 1'000'000, T0)->Ticket;
  EXPECT_NE(GetTicketKeys(T0 + 86401).Name, First.Name) << "a day later the keys rotate";
  TScNewSessionTicket R;
  R.Ticket = Old;
  TScSSLSessionInfo Out;
  EXPECT_TRUE(DecodeTicketData(R, Out, 1'000'000, T0 + 86401)) << "the previous pair still opens it";
  GetTicketKeys(T0 + 2 * 86401 + 1);
  EXPECT_FALSE(DecodeTicketData(R, Out, 1'000'000, T0 + 2 * 86401 + 1));
  // A clock that went back rotates as well.
  const TBytes Before = GetTicketKeys(T0 + 2 * 86401 + 1).Name;
  EXPECT_NE(GetTicketKeys(T0).Name, Before);
}

TEST_F(SessionTickets, LifetimeAndObfuscatedAge) {
  TScSSLSessionInfo Server;
  FillSession(Server);
  auto Issued = EncodeTicket(Server, 600, T0);
  struct {
    int64_t Now;
    uint32_t ClientAgeMs;  // 0: no obfuscated age (before TLS 1.3)
    bool Accepted;
  } Cases[] = {{T0 + 600, 0, true},       {T0 + 601, 0, false},     {T0 - 1, 0, false},
               {T0 + 5, 600'000, true},   {T0 + 5, 600'001, false}, {T0 + 5, 1000, true}};
  for (const auto& C : Cases) {
    TScNewSessionTicket R;
    R.Ticket = Issued->Ticket;
    R.Lifetime = C.ClientAgeMs == 0 ? 0 : C.ClientAgeMs + Issued->AgeAdd;
    if (C.ClientAgeMs != 0 && R.Lifetime == 0) R.Lifetime = 1;  // keep it "present"
    TScSSLSessionInfo Out;
    EXPECT_EQ(DecodeTicketData(R, Out, 600, C.Now), C.Accepted)
        << "now " << C.Now - T0 << " age " << C.ClientAgeMs;
  }
}

// Making a ticket that fails part way (a session whose suite has no code)
// leaves neither key of the pair in freed memory, the built-in pair's or the
// application's; a ticket made and opened leaves no master secret there.
TEST_F(SessionTickets, NoKeyOrSecretInFreedMemory) {
  const TBytes Name(16, 0x4E), Secret = testtools::BytesOfHex("0b9e4f71c2d85a36e1f0a7c94b2d6e58");
  TScTicketEvents Events;
  Events.OnGetTicketNameAndPassword = [&](TBytes& N, TBytes& P) { N = Name, P = Secret; };
  const TScTicketEvents* const Sources[] = {nullptr, &Events};
  for (const TScTicketEvents* E : Sources) {
    const TScTicketKey Keys = GetTicketKeys(T0, E);
    for (const TBytes& Watched : {Keys.CipherKey, Keys.MacKey}) {
      SCOPED_TRACE(std::string(E ? "application" : "built-in") + " " + testtools::HexOf(Watched));
      TScSSLSessionInfo Server;
      FillSession(Server);
      Server.CipherAlgorithm = TScSSLCipherAlgorithm(ScSSLCipherAlgorithmCount);
      TFreedMemoryWatch Watch(Watched);
      EXPECT_THROW(EncodeTicket(Server, 600, T0, E), EScError);
      EXPECT_EQ(Watch.SecretsFreed(), 0);
    }
  }
  const TBytes Master(48, 0x5D);
  TScSSLSessionInfo Server, Restored;
  FillSession(Server);
  Server.SetMasterSecret(Master);
  TScNewSessionTicket Received;
  bool Opened = false;
  {
    TFreedMemoryWatch Watch(Master);
    Received.Ticket = EncodeTicket(Server, 600, T0)->Ticket;
    Opened = DecodeTicketData(Received, Restored, 600, T0 + 1);
    EXPECT_EQ(Watch.SecretsFreed(), 0);
  }
  EXPECT_TRUE(Opened);
  EXPECT_EQ(Restored.MasterSecret(), Master);
}

}  // namespace

namespace {

// The application's keys: tickets made under its name and secret open only
// with the same secret, and the built-in keys are not touched.
TEST(SessionTicketEvents, ApplicationKeysMakeAndOpenTickets) {
  ClearTicketKeys();
  const TBytes Name(16, 0x4E), Secret = {1, 2, 3, 4, 5};
  TScTicketEvents Events;
  Events.OnGetTicketNameAndPassword = [&](TBytes& N, TBytes& P) { N = Name, P = Secret; };
  TBytes Asked;
  TBytes Given = Secret;
  Events.OnGetPasswordByTicketName = [&](const TBytes& T, TBytes& P) {
    Asked.assign(T.begin(), T.begin() + 16);
    P = Given;
  };
  TScSSLSessionInfo Server;
  Server.Protocol = spTls12;
  Server.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
  Server.SetMasterSecret(TBytes(48, 0x44));
  auto Ticket = EncodeTicket(Server, 600, T0, &Events);
  EXPECT_EQ(TBytes(Ticket->Ticket.begin(), Ticket->Ticket.begin() + 16), Name);
  TScNewSessionTicket Received;
  Received.Ticket = Ticket->Ticket;
  TScSSLSessionInfo Restored;
  EXPECT_TRUE(DecodeTicketData(Received, Restored, 600, T0 + 1, &Events));
  EXPECT_EQ(Asked, Name);
  EXPECT_EQ(Restored.MasterSecret(), TBytes(48, 0x44));
  // Another secret, no secret, or the built-in keys: not opened.
  Given = {9};
  EXPECT_FALSE(DecodeTicketData(Received, Restored, 600, T0 + 1, &Events));
  Given = {};
  EXPECT_FALSE(DecodeTicketData(Received, Restored, 600, T0 + 1, &Events));
  EXPECT_FALSE(DecodeTicketData(Received, Restored, 600, T0 + 1));
  // A name of another length is the application's error.
  Events.OnGetTicketNameAndPassword = [&](TBytes& N, TBytes& P) { N = TBytes(15, 1), P = Secret; };
  try {
    EncodeTicket(Server, 600, T0, &Events);
    ADD_FAILURE() << "a 15-byte name was taken";
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seInternalError);
  }
}

// Neither the application's secret nor the cipher and MAC keys made from it
// are in memory let go while tickets are made and opened under it, or when
// the application's name is refused.
TEST(SessionTicketEvents, ApplicationSecretLeavesNoKeyInFreedMemory) {
  const TBytes Name(16, 0x4E), Secret = testtools::BytesOfHex("d1b7e05a9c3f4826b06e1dca73552f98");
  TBytes GivenName = Name;
  TScTicketEvents Events;
  Events.OnGetTicketNameAndPassword = [&](TBytes& N, TBytes& P) { N = GivenName, P = Secret; };
  Events.OnGetPasswordByTicketName = [&](const TBytes&, TBytes& P) { P = Secret; };
  TScTicketKey Keys = GetTicketKeys(T0, &Events);
  ASSERT_EQ(Keys.CipherKey.size(), 16u);
  for (const TBytes& Watched : {Secret, Keys.CipherKey, Keys.MacKey}) {
    SCOPED_TRACE(testtools::HexOf(Watched));
    TScSSLSessionInfo Server, Restored;
    Server.Protocol = spTls12;
    Server.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    Server.SetMasterSecret(TBytes(48, 0x44));
    TScTicketKey Got;
    std::unique_ptr<TScNewSessionTicket> Ticket;
    TScNewSessionTicket Received;
    bool Opened = false;
    {
      TFreedMemoryWatch Watch(Watched);
      Got = GetTicketKeys(T0, &Events);
      Ticket = EncodeTicket(Server, 600, T0, &Events);
      Received.Ticket = Ticket->Ticket;
      Opened = DecodeTicketData(Received, Restored, 600, T0 + 1, &Events);
      // A name of another length: refused once the secret is given.
      GivenName = TBytes(15, 1);
      EXPECT_THROW(GetTicketKeys(T0, &Events), EScError);
      GivenName = Name;
      EXPECT_EQ(Watch.SecretsFreed(), 0);
    }
    EXPECT_TRUE(Opened);
    EXPECT_EQ(Got.CipherKey, Keys.CipherKey);
    EXPECT_EQ(Got.MacKey, Keys.MacKey);
  }
}

// Tickets the application makes and opens itself still pass the lifetime
// checks.
TEST(SessionTicketEvents, ApplicationTicketsStillAge) {
  TScTicketEvents Events;
  Events.OnCreateNewSessionTicket = [](const TScSSLSessionInfo& S, TScNewSessionTicket& T) {
    T.Ticket = S.SessionId;
  };
  Events.OnDecodeTicket = [](TScNewSessionTicket& T, TScSSLSessionInfo& S, bool& IsValid) {
    S.SessionId = T.Ticket;
    T.CreateTime = int32_t(T0);
    IsValid = T.Ticket.size() == 4;
  };
  TScSSLSessionInfo Server;
  Server.SessionId = {7, 7, 7, 7};
  auto Ticket = EncodeTicket(Server, 600, T0, &Events);
  EXPECT_EQ(Ticket->Ticket, (TBytes{7, 7, 7, 7}));
  EXPECT_EQ(Ticket->CreateTime, int32_t(T0));
  TScNewSessionTicket Received;
  Received.Ticket = Ticket->Ticket;
  TScSSLSessionInfo Restored;
  EXPECT_TRUE(DecodeTicketData(Received, Restored, 600, T0 + 600, &Events));
  EXPECT_EQ(Restored.SessionId, (TBytes{7, 7, 7, 7}));
  EXPECT_FALSE(DecodeTicketData(Received, Restored, 600, T0 + 601, &Events));
  EXPECT_FALSE(DecodeTicketData(Received, Restored, 600, T0 - 1, &Events));
  Received.Ticket = {1};
  EXPECT_FALSE(DecodeTicketData(Received, Restored, 600, T0 + 1, &Events));
}

}  // namespace
