// SSH algorithm lists and their text form, connection records, terminal
// settings, the identification string and the size parser.
#include <gtest/gtest.h>

#include <string>

#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScSSHUtils.h"

namespace {

using namespace ax;

// Each case gives the input, the expected byte count and the text left in the argument afterwards.
// A suffix multiplies by a power of 1024, and a bare number counts as K: "3" gives 3*1024=3072,
// and "1.5M" gives 1.5*1048576=1572864. Text after the suffix is cut off, so "10Kxyz" leaves
// "10K". Spaces are accepted and kept, and the empty string gives 0.
TEST(SSHUtils, ParseSizeWithSuffix) {
  struct Case { const char* In; int64_t Want; const char* Rest; };
  const Case Cases[] = {
      {"2K", 2048, "2K"},          {"1.5M", 1572864, "1.5M"}, {"3", 3072, "3"},
      {"1G", 1073741824, "1G"},    {"10Kxyz", 10240, "10K"},  {"", 0, ""},
      {" 4 K", 4096, " 4 K"},      {"0.5K", 512, "0.5K"},
      {"0.0009765625K", 1, "0.0009765625K"},  // exactly 1
  };
  for (const Case& C : Cases) {
    std::string T = C.In;
    EXPECT_EQ(ParseSizeWithSuffix(T), C.Want) << C.In;
    EXPECT_EQ(T, C.Rest) << C.In;
  }
  // A lowercase suffix, a suffix with no number and a leading letter all raise EConvertError.
  for (const char* Bad : {"2k", "K", "x1M"}) {
    std::string T = Bad;
    EXPECT_THROW(ParseSizeWithSuffix(T), EConvertError) << Bad;
  }
}

TEST(SSHUtils, AlgorithmListsReadAndWriteTheirText) {
  TScSSHCiphers Ciphers;
  EXPECT_EQ(Ciphers.Count(), 0);
  // The spaces around the comma are dropped, and GetAsString joins the names with bare commas.
  Ciphers.SetAsString("aes256-ctr , aes128-cbc");
  ASSERT_EQ(Ciphers.Count(), 2);
  EXPECT_EQ(Ciphers.GetAsString(), "aes256-ctr,aes128-cbc");
  TScSSHCiphers Copy;
  Copy.Assign(&Ciphers);
  EXPECT_EQ(Copy.GetAsString(), "aes256-ctr,aes128-cbc");
  // One unknown name is enough to make SetAsString throw.
  EXPECT_ANY_THROW(Ciphers.SetAsString("aes256-ctr,no-such-cipher"));

  TScSSHHMacAlgorithms Macs;
  Macs.SetAsString("hmac-sha2-256,hmac-sha1");
  EXPECT_EQ(Macs.GetAsString(), "hmac-sha2-256,hmac-sha1");

  TScSSHHostKeyAlgorithms Hosts;
  Hosts.SetAsString("ssh-rsa,ssh-dss");
  EXPECT_EQ(Hosts.GetAsString(), "ssh-rsa,ssh-dss");
  // Add returns the base item type, so it is cast to reach Algorithm, whose value aaEC reads back
  // as "ecdsa".
  auto* Item = static_cast<TScSSHHostKeyAlgorithmItem*>(Hosts.Add());
  Item->Algorithm = aaEC;
  EXPECT_EQ(Item->GetAsString(), "ecdsa");
}

TEST(SSHUtils, ConnectionInfoDefaults) {
  TScSSHConnectionInfo Info;
  // A fresh record grants all four channel permissions checked here, and its cipher and MAC lists
  // start empty.
  for (TScSSHChannelPermission P : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP})
    EXPECT_TRUE(Info.Permissions().Contains(P));
  EXPECT_EQ(Info.CiphersClient()->Count(), 0);
  EXPECT_EQ(Info.HMacAlgorithms()->Count(), 0);
  TScTCPConnection* C = Info.GetConnection();
  // Repeated calls return the same connection object.
  EXPECT_EQ(Info.GetConnection(), C);
  TScSSHCiphers List;
  List.SetAsString("aes128-ctr");
  Info.SetCiphersServer(&List);
  EXPECT_EQ(Info.CiphersServer()->GetAsString(), "aes128-ctr");
  // Passing the record's own list back must leave its contents intact.
  Info.SetCiphersServer(Info.CiphersServer());  // itself: unchanged
  EXPECT_EQ(Info.CiphersServer()->GetAsString(), "aes128-ctr");
  TScSSHConnectionInfoUtils::SetUserText(&Info, "bob");
  EXPECT_EQ(Info.UserText(), "bob");
  bool Destroyed = false;
  {
    auto Item = std::make_unique<TScSSHChannelInfo>();
    // OnDestroy runs when the item is destroyed at the end of the block.
    Item->OnDestroy = TMethod<void(TCRListItem*)>([&](TCRListItem*) { Destroyed = true; });
  }
  EXPECT_TRUE(Destroyed);
}

TEST(SSHUtils, TerminalInfoAndVersionString) {
  TScTerminalInfo A, B;
  // A fresh terminal record does not store a terminal type; B stores one after copying A's.
  EXPECT_FALSE(A.StoresTerminalType());
  A.Cols = 132;
  A.TerminalType = "xterm";
  B.Assign(&A);
  EXPECT_EQ(B.Cols, 132);
  EXPECT_EQ(B.TerminalType, "xterm");
  EXPECT_TRUE(B.StoresTerminalType());
  std::string V;
  TSshUtils::GetVersionString(V, false);
  EXPECT_EQ(V, "SSH-2.0-Orbenq_10.5");
  // The second argument selects the older protocol's identification string.
  TSshUtils::GetVersionString(V, true);
  EXPECT_EQ(V, "SSH-1.5-Orbenq-1.0");
}

}  // namespace
