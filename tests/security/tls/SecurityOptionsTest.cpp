// Security options: defaults, copies and the limits applied to settings.
#include <gtest/gtest.h>

#include "security/tls/ScSecurityOptions.h"

namespace {

using namespace ax;

TEST(SecurityOptions, Defaults) {
  TScSecurityOptions O;
  EXPECT_EQ(O.MinDHKeyLength, 1024);
  EXPECT_EQ(O.SessionTicketLifetime, 600);
  EXPECT_EQ(O.ExtendedMasterSecretMode, emsmAllow);
  EXPECT_EQ(O.NamedGroups.Bits(), 0x7FF00F01u);
  EXPECT_TRUE(O.Protocols.Empty());
  EXPECT_TRUE(O.CipherSuites.empty());
  EXPECT_EQ(O.ConnectionEnd, ceClient);
  EXPECT_EQ(O.ClientHelloExtensions, nullptr);
}

// Copying gives Copy its own suite storage, so overwriting Copy's first suite leaves Source's
// unchanged, while the ClientHelloExtensions pointer is copied as-is and both still point at
// Hello.
TEST(SecurityOptions, CopyOwnsItsSuitesAndSharesLists) {
  TTLSHelloExtensions Hello;
  TScSecurityOptions Source;
  Source.SetCipherSuites({caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
  Source.ClientHelloExtensions = &Hello;
  TScSecurityOptions Copy = Source;
  Copy.CipherSuites[0] = caNone;
  EXPECT_EQ(Source.CipherSuites[0], caAES_128_GCM_SHA256);
  EXPECT_EQ(Copy.ClientHelloExtensions, &Hello);
}

TEST(SecurityOptions, Limits) {
  TScSecurityOptions O;
  // A lifetime above 604800 seconds (seven days) is clamped to 604800, and exactly 604800 passes
  // unchanged.
  O.SessionTicketLifetime = 1'000'000;
  EXPECT_EQ(O.EffectiveSessionTicketLifetime(), 604800);
  O.SessionTicketLifetime = 604800;
  EXPECT_EQ(O.EffectiveSessionTicketLifetime(), 604800);
  // Seconds are multiplied by 1000 and saturate at the int32 maximum: 2147483 becomes 2147483000,
  // which fits, but 2147484 would be 2147484000, so it yields 2147483647.
  struct {
    int64_t Seconds;
    int32_t Expected;
  } Cases[] = {{30, 30000}, {2147483, 2147483000}, {2147484, 2147483647},
               {3'000'000, 2147483647}, {0, 0}};
  // Streaming the seconds makes a failing case report which input broke.
  for (const auto& C : Cases)
    EXPECT_EQ(TimeoutSecondsToMilliseconds(C.Seconds), C.Expected) << C.Seconds;
}

}  // namespace
