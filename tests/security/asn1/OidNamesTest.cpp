// The object identifier name table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>

#include "security/asn1/ScOidNames.h"

namespace {

using namespace ax;

// Wraps the out-parameter lookup. An unknown OID and the empty string both come back as an empty
// name, as the checks below show.
std::string NameOf(const std::string& OId) {
  std::string N;
  OidToName(N, OId);
  return N;
}

// The reverse lookup; a name that no row carries gives an empty OID.
std::string OidOf(const std::string& Name) {
  std::string O;
  NameToOid(O, Name);
  return O;
}

TEST(OidNames, NamesShownInDistinguishedNames) {
  struct {
    const char* OId;
    const char* Name;
  } Cases[] = {
      {"2.5.4.3", "CN"}, {"2.5.4.4", "SN"}, {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.6", "C"},
      {"2.5.4.7", "L"}, {"2.5.4.8", "S"}, {"2.5.4.9", "STREET"}, {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"}, {"2.5.4.12", "T"}, {"2.5.4.13", "Description"},
      {"2.5.4.15", "Business Category"}, {"2.5.4.17", "PostalCode"}, {"2.5.4.18", "POBox"},
      {"2.5.4.20", "Phone"}, {"2.5.4.41", "Name"}, {"2.5.4.42", "G"}, {"2.5.4.43", "I"},
      {"2.5.4.44", "Generation Qualifier"}, {"2.5.4.45", "Unique Identifier"},
      {"2.5.4.46", "dnQualifier"}, {"2.5.4.65", "pseudonym"}, {"2.5.4.72", "role"},
      {"1.2.840.113549.1.9.1", "E"}, {"1.2.840.113549.1.9.2", "Unstructured Name"},
      {"1.2.840.113549.1.9.8", "Unstructured Address"}, {"0.9.2342.19200300.100.1.1", "userID"},
      {"0.9.2342.19200300.100.1.25", "DC"}, {"1.2.840.113549.1.1.1", "RSA"},
      {"1.2.840.113549.1.1.11", "sha256RSA"}, {"1.3.14.3.2.26", "sha1"},
      {"2.16.840.1.101.3.4.2.1", "sha256"}, {"1.2.840.10045.2.1", "ECC"},
      {"1.2.840.10045.3.1.7", "ECDSA_P256"}, {"1.3.132.0.34", "ECDSA_P384"},
      {"2.5.29.17", "Subject Alternative Name"}, {"2.5.29.35", "Authority Key Identifier"},
      {"1.3.6.1.5.5.7.3.1", "Server Authentication"}, {"2.5.4.28", "Preferred Delivery Mehtod"},
  };
  // Names are compared exactly, case and spaces included, so each row's display text is fixed by
  // this list.
  for (const auto& C : Cases) EXPECT_EQ(NameOf(C.OId), C.Name) << C.OId;
  EXPECT_EQ(NameOf("2.5.4.999"), "");
  EXPECT_EQ(NameOf(""), "");
  // The name lookup ignores case: "cn" finds the row named "CN".
  EXPECT_EQ(OidOf("cn"), "2.5.4.3");
  // Of several rows with one name, the lowest OID text wins.
  EXPECT_EQ(OidOf("md5"), "0.2.262.1.10.1.3.2");
  // An unknown name yields an empty string and no exception.
  EXPECT_EQ(OidOf("no such name"), "");
}

TEST(OidNames, TableIsOrderedAndWellFormed) {
  // Guards against the table coming back empty or cut short.
  EXPECT_GT(ScOidNameCount, 1000);
  for (int I = 0; I < ScOidNameCount; ++I) {
    const std::string O = ScOidNames[I].OId;
    ASSERT_FALSE(O.empty());
    // Each OID text holds only digits and dots: no spaces, signs or letters.
    for (char C : O) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(C)) || C == '.') << O;
    EXPECT_GT(std::strlen(ScOidNames[I].Name), 0u) << O;
    if (I > 0) {
      EXPECT_LE(strcasecmp(ScOidNames[I - 1].OId, ScOidNames[I].OId), 0) << O;
    }
    // Every row must be found again through its own OID, so two rows with the same OID would also
    // need the same name.
    EXPECT_EQ(NameOf(O), ScOidNames[I].Name);
  }
}

}  // namespace
