// Certificate extensions: typed decoding and text forms, checked on a
// certificate openssl writes with every extension kind, and on hand-made
// values for the bit orders, unknown identifiers and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/base/ScUtils.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using testtools::BytesOfHex;

// DER TLV with a short or long length.
TBytes Tlv(uint8_t Tag, const TBytes& Content) {
  // Builds tag, length, content. Content under 128 octets takes one length octet; longer content
  // takes 0x82 and two big-endian length octets, so content is limited to 65535 octets. Example:
  // 300 octets gives Tag, 82 01 2C, then the content.
  TBytes R{Tag};
  const size_t N = Content.size();
  if (N < 128) {
    R.push_back(uint8_t(N));
  } else {
    R.push_back(0x82);
    R.push_back(uint8_t(N >> 8));
    R.push_back(uint8_t(N));
  }
  R.insert(R.end(), Content.begin(), Content.end());
  return R;
}

// Joins the parts in the order given. Callers often pass their own result back in as the first
// part to append to it.
TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes R;
  for (const TBytes& P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}

// One extension for DecodeList, given as raw pieces so that tests can write duplicates, unknown
// identifiers and malformed values that the typed classes would not produce.
struct TExt {
  // Tlv adds the OBJECT IDENTIFIER tag and length around these octets.
  std::string OIdHex;  // content octets of the OBJECT IDENTIFIER
  bool Critical;
  TBytes Value;
};

// Extensions ::= SEQUENCE OF Extension, decoded through the list's template.
void DecodeList(TScExtensions& List, const std::vector<TExt>& Exts) {
  // Builds the SEQUENCE contents by appending each Extension SEQUENCE of identifier, optional
  // critical flag and OCTET STRING in the order given, so list indexes match the vector's.
  TBytes Seq;
  for (const TExt& E : Exts) {
    TBytes Item = Tlv(0x06, BytesOfHex(E.OIdHex));
    // The critical BOOLEAN is written only when set. A non-critical item carries no flag at all,
    // as DER leaves a default value out.
    if (E.Critical) Item = Cat({Item, BytesOfHex("0101ff")});
    // The extension value is wrapped in an OCTET STRING, so E.Value is the inner DER of the
    // extension.
    Item = Cat({Item, Tlv(0x04, E.Value)});
    Seq = Cat({Seq, Tlv(0x30, Item)});
  }
  TScASN1Compiler C;
  // On a parse failure the ASSERT returns from this helper, and List is left untouched.
  ASSERT_TRUE(C.ParseBytes(asn1_EXTENSIONS_DESC, Tlv(0x30, Seq)));
  // Decode may throw on a critical extension that fails to decode; the failure tests catch that
  // through CodeOf.
  List.Decode(C.GetRoot());
}

// openssl configuration for a self-signed certificate. The [v3] section asks for fifteen
// extensions, the two given by dotted identifier included, and the later sections supply the
// alternative-name directory, the policy qualifiers, the user notice and both CRL distribution
// points.
const char* const ConfigText = R"([req]
distinguished_name=dn
prompt=no
[dn]
CN=Ext Test
O=Example
[v3]
basicConstraints=critical,CA:TRUE,pathlen:3
keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign,decipherOnly
extendedKeyUsage=serverAuth,clientAuth,1.2.3.4.5
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always,issuer:always
subjectAltName=DNS:www.example.com,email:a@example.com,IP:192.0.2.1,URI:http://example.com/x,dirName:dirsec
issuerAltName=DNS:issuer.example.com
certificatePolicies=1.2.3.4,@pol
policyMappings=1.2.3.4:1.2.3.5
crlDistributionPoints=crldp,crldp2
freshestCRL=URI:http://example.com/delta.crl
authorityInfoAccess=OCSP;URI:http://ocsp.example.com,caIssuers;URI:http://example.com/ca.cer
subjectInfoAccess=caRepository;URI:http://example.com/repo
2.5.29.9=DER:3035301D06082B060105050709013111180F31393730303130313030303030305A301406082B0601050507090431081302444513024652
2.5.29.99=DER:0403010203
[dirsec]
CN=Dir Name
[pol]
policyIdentifier=1.3.6.1.4.1.99.1
CPS.1=http://example.com/cps
userNotice.1=@notice
[notice]
explicitText="Explicit notice"
organization="Org Name"
noticeNumbers=1,2
[crldp]
fullname=URI:http://example.com/a.crl
reasons=keyCompromise,CACompromise,AACompromise
CRLissuer=dirName:dirsec
[crldp2]
relativename=relsec
[relsec]
CN=Rel Point
)";

// The value after "Label" on the line that follows Header in openssl's text.
std::string OpenSSLLineAfter(const std::string& Text, const std::string& Header) {
  // Only the first line that contains Header counts. If Header is absent, or only on the last
  // line, the result is empty.
  const auto Lines = testtools::SplitLines(Text);
  for (size_t I = 0; I + 1 < Lines.size(); ++I)
    if (Lines[I].find(Header) != std::string::npos) return testtools::Trim(Lines[I + 1]);
  return std::string();
}

// Lowercases and drops colons from From onward. For example, "AB:cd:01" becomes "abcd01", so
// openssl's hex compares with this library's lower-case hex.
std::string HexWithoutColons(const std::string& S, size_t From = 0) {
  std::string R;
  for (size_t I = From; I < S.size(); ++I)
    if (S[I] != ':') R += char(std::tolower(static_cast<unsigned char>(S[I])));
  return R;
}

TEST(CertificateExts, EveryKindFromOpenSSLCertificate) {
  // Every file lives in a temporary directory, so the shell commands below cd into it and use
  // relative names.
  testtools::TTempDir Dir("axext");
  ASSERT_FALSE(Dir.Path().empty());
  ASSERT_TRUE(testtools::WriteFile(Dir / "ext.cnf", ConfigText));
  const std::string D = Dir.Path().string();
  // A P-256 key and a 30-day certificate with serial 0x1234, written as DER. The serial is checked
  // later against the authority key identifier.
  ASSERT_TRUE(testtools::RunCommand("cd " + D +
                                    " && openssl genpkey -algorithm EC -pkeyopt "
                                    "ec_paramgen_curve:P-256 -out k.pem 2>/dev/null"
                                    " && openssl req -x509 -new -key k.pem -config ext.cnf "
                                    "-extensions v3 -days 30 -set_serial 0x1234 -outform DER "
                                    "-out c.der 2>/dev/null")
                  .Ok());
  // openssl's own text dump is kept so the key identifier can be compared with what openssl
  // reports.
  const auto Text = testtools::RunCommand("openssl x509 -inform DER -in " + D +
                                          "/c.der -text -noout");
  ASSERT_TRUE(Text.Ok());
  std::ifstream F(Dir / "c.der", std::ios::binary);
  const TBytes Der((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());

  TScASN1Compiler C;
  // The whole certificate is parsed against the certificate description, and the extension list is
  // then decoded from the lexeme named "Extensions".
  ASSERT_TRUE(C.ParseBytes(asn1_CERTIFICATE_DESC, Der));
  TScExtensions L;
  L.Decode(C.GetLexemByName("Extensions"));
  // Fifteen, one for each entry in the [v3] section.
  ASSERT_EQ(L.Count(), 15);

  // Lookups go by class, and dynamic_cast reaches the typed getters. FindExtensionByClass returns
  // a base pointer.
  auto* BC = dynamic_cast<TScCertBasicConstraintsExtension*>(
      L.FindExtensionByClass(TScCertBasicConstraintsExtension::StaticClass()));
  ASSERT_NE(BC, nullptr);
  EXPECT_TRUE(BC->GetCritical());
  EXPECT_TRUE(BC->GetCA());
  // Matches pathlen:3 in the configuration; CA:TRUE gives "Subject Type=CA".
  EXPECT_EQ(BC->GetPathLengthConstraint(), 3);
  EXPECT_EQ(BC->GetText(), "Subject Type=CA; Path Length Constraint=3");

  auto* KU = L.FindExtensionByClass(TScCertKeyUsageExtension::StaticClass());
  ASSERT_NE(KU, nullptr);
  // The text lists the set usages in a fixed order, separated by ", ".
  EXPECT_EQ(KU->GetText(),
            "Digital Signature, Key Encipherment, Certificate Signing, CRL Signing, Decipher Only");

  auto* EKU = dynamic_cast<TScCertExtendedKeyUsageExtension*>(
      L.FindExtensionByClass(TScCertExtendedKeyUsageExtension::StaticClass()));
  ASSERT_NE(EKU, nullptr);
  ASSERT_EQ(EKU->GetExtendedKeyUsages()->Count(), 3);
  // Entry 0 is serverAuth by dotted value. Entry 2 is the bare identifier from the configuration,
  // and it keeps its place after clientAuth.
  EXPECT_EQ(EKU->GetExtendedKeyUsages()->GetOId(0)->GetValue(), "1.3.6.1.5.5.7.3.1");
  EXPECT_EQ(EKU->GetExtendedKeyUsages()->GetOId(2)->GetValue(), "1.2.3.4.5");
  // An identifier with no known name shows its dotted form both as name and in parentheses.
  EXPECT_NE(EKU->GetText().find("(1.3.6.1.5.5.7.3.2), 1.2.3.4.5 (1.2.3.4.5)"), std::string::npos)
      << EKU->GetText();

  // The key identifiers agree with openssl's (colon-separated, upper case).
  const std::string Ski = HexWithoutColons(OpenSSLLineAfter(Text.Out, "Subject Key Identifier"));
  // 40 hex digits, that is 20 octets, as openssl's "hash" key identifier gives.
  ASSERT_EQ(Ski.size(), 40u);
  auto* SK = L.FindExtensionByClass(TScCertSubjectKeyIdExtension::StaticClass());
  ASSERT_NE(SK, nullptr);
  EXPECT_EQ(SK->GetText(), Ski);
  auto* AK = dynamic_cast<TScCertAuthorityKeyIdExtension*>(
      L.FindExtensionByClass(TScCertAuthorityKeyIdExtension::StaticClass()));
  ASSERT_NE(AK, nullptr);
  // authorityKeyIdentifier=keyid:always on a self-signed certificate copies the subject key
  // identifier.
  EXPECT_EQ(AK->GetKeyIdentifier(), Ski);
  // The serial is shown as upper-case hex without a prefix, so 0x1234 reads "1234".
  EXPECT_EQ(AK->GetCertSerialNumber(), "1234");
  ASSERT_EQ(AK->GetCertIssuer()->Count(), 1);
  EXPECT_EQ(AK->GetCertIssuer()->GetGeneralName(0)->GetDirectoryName().GetValueByName("CN"),
            "Ext Test");
  // The text joins the key identifier, the issuer names and the serial with "; " and CRLF.
  EXPECT_EQ(AK->GetText(), "KeyID=" + Ski + "; \r\nCertificate Issuer: \r\n" +
                               AK->GetCertIssuer()->GetAsString() +
                               "; \r\nCertificate SerialNumber=1234");

  auto* SAN = dynamic_cast<TScCertAlternativeNameExtension*>(
      L.FindExtensionByClass(TScCertSubjectAlternativeNameExtension::StaticClass()));
  ASSERT_NE(SAN, nullptr);
  const TScGeneralNames* N = SAN->GetGeneralNames();
  // Five names in configuration order. Index 2 is the IP address, which this test does not check.
  ASSERT_EQ(N->Count(), 5);
  EXPECT_EQ(N->GetGeneralName(0)->Value, "www.example.com");
  EXPECT_EQ(N->GetGeneralName(1)->Value, "a@example.com");
  EXPECT_EQ(N->GetGeneralName(3)->Value, "http://example.com/x");
  EXPECT_EQ(N->GetGeneralName(4)->GetDirectoryName().GetValueByName("CN"), "Dir Name");
  // The extension's text is exactly its general names' string form.
  EXPECT_EQ(SAN->GetText(), N->GetAsString());
  auto* IAN = dynamic_cast<TScCertAlternativeNameExtension*>(
      L.FindExtensionByClass(TScCertIssuerAlternativeNameExtension::StaticClass()));
  ASSERT_NE(IAN, nullptr);
  EXPECT_EQ(IAN->GetGeneralNames()->GetGeneralName(0)->Value, "issuer.example.com");

  auto* CP = dynamic_cast<TScCertPoliciesExtension*>(
      L.FindExtensionByClass(TScCertPoliciesExtension::StaticClass()));
  ASSERT_NE(CP, nullptr);
  ASSERT_EQ(CP->GetPolicies()->Count(), 2);
  const TScPolicy* P2 = CP->GetPolicies()->GetPolicy(1);
  EXPECT_EQ(P2->PolicyIdentifier, "1.3.6.1.4.1.99.1");
  ASSERT_EQ(P2->Qualifiers.size(), 2u);
  EXPECT_EQ(P2->Qualifiers[0].CPSUri, "http://example.com/cps");
  // The user notice keeps the organization and the explicit text; the notice numbers 1,2 are not
  // checked here.
  EXPECT_EQ(P2->Qualifiers[1].Organization, "Org Name");
  EXPECT_EQ(P2->Qualifiers[1].ExplicitText, "Explicit notice");
  // Qualifier names are taken from the identifier table at run time, so the expected text does not
  // hard-code them.
  const std::string Cps = TScOId("1.3.6.1.5.5.7.2.1").GetName();
  const std::string Unotice = TScOId("1.3.6.1.5.5.7.2.2").GetName();
  // Policies are numbered [n], and their qualifiers [n,m], from 1. A policy without qualifiers
  // ends after its identifier.
  EXPECT_EQ(CP->GetText(),
            "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3.4; \r\n"
            "[2]Certificate Policy: \r\nPolicy Identifier=1.3.6.1.4.1.99.1; \r\n"
            "[2,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=" +
                Cps + "; Qualifier: http://example.com/cps; \r\n"
                      "[2,2]Policy Qualifier Info: \r\nPolicy Qualifier Id=" +
                Unotice + "; Qualifier: Organization=Org Name; Explicit Text=Explicit notice");

  auto* PM = L.FindExtensionByClass(TScCertPolicyMappingsExtension::StaticClass());
  ASSERT_NE(PM, nullptr);
  EXPECT_EQ(PM->GetText(), "Issuer Domain Policy=1.2.3.4, Subject Domain Policy=1.2.3.5");

  auto* DP = dynamic_cast<TScCertCRLDistributionPointsExtension*>(
      L.FindExtensionByClass(TScCertCRLDistributionPointsExtension::StaticClass()));
  ASSERT_NE(DP, nullptr);
  ASSERT_EQ(DP->GetDistributionPoints()->Count(), 2);
  // Point 1 has a full name, reasons and CRL issuer from [crldp]; point 2 only has a name relative
  // to the issuer, from [relsec].
  const TScCRLDistributionPoint* P = DP->GetDistributionPoints()->GetDistributionPoint(0);
  EXPECT_EQ(P->GetDistributionPointName().GetGeneralName(0)->Value, "http://example.com/a.crl");
  // Key compromise, CA compromise and AA compromise: AA compromise is the bit that sits in the
  // second octet of the reason flags.
  EXPECT_EQ(P->GetReasons(), (TScCRLReasons{crKeyCompromise, crCACompromise, crAACompromise}));
  EXPECT_EQ(P->GetCRLIssuer().GetGeneralName(0)->GetDirectoryName().GetValueByName("CN"),
            "Dir Name");
  const TScGeneralName* Rel =
      DP->GetDistributionPoints()->GetDistributionPoint(1)->GetDistributionPointName().GetGeneralName(0);
  // A relative name becomes one general name whose label is "Relative Name" and whose value is the
  // RDN in "CN=..." form.
  EXPECT_EQ(Rel->Name, "Relative Name");
  EXPECT_EQ(Rel->Value, "CN=Rel Point");
  // The second point has neither reasons nor issuer, so its text ends right after the relative
  // name.
  EXPECT_EQ(DP->GetText(),
            "[1]CRL Distribution Point \r\nDistribution Point Name: \r\n" +
                P->GetDistributionPointName().GetAsString() +
                "; \r\nCRL Reasons=Key Compromise, CA Compromise, AA Compromise; \r\nCRL Issuer: "
                "\r\n" +
                P->GetCRLIssuer().GetAsString() +
                "; \r\n[2]CRL Distribution Point \r\nDistribution Point Name: \r\nRelative Name: "
                "CN=Rel Point");

  auto* FR = dynamic_cast<TScCertFreshestCRLExtension*>(
      L.FindExtensionByClass(TScCertFreshestCRLExtension::StaticClass()));
  ASSERT_NE(FR, nullptr);
  // Freshest CRL has the same shape as distribution points, and reads through the same getters.
  EXPECT_EQ(FR->GetDistributionPoints()->GetDistributionPoint(0)
                ->GetDistributionPointName().GetGeneralName(0)->Value,
            "http://example.com/delta.crl");

  auto* AIA = dynamic_cast<TScCertAuthorityInfoAccessExtension*>(
      L.FindExtensionByClass(TScCertAuthorityInfoAccessExtension::StaticClass()));
  ASSERT_NE(AIA, nullptr);
  ASSERT_EQ(AIA->GetAccessDescriptions()->Count(), 2);
  const TScInfoAccess* A0 = AIA->GetAccessDescriptions()->GetInfoAccess(0);
  // The first access description is OCSP, by dotted value; the second is caIssuers.
  EXPECT_EQ(A0->GetAccessMethod().GetValue(), "1.3.6.1.5.5.7.48.1");
  EXPECT_EQ(A0->GetAccessLocation().Value, "http://ocsp.example.com");
  EXPECT_EQ(AIA->GetAccessDescriptions()->GetInfoAccess(1)->GetAccessMethod().GetValue(),
            "1.3.6.1.5.5.7.48.2");
  // 24 characters cover exactly "[1]Authority Info Access"; the rest holds an identifier name that
  // may vary.
  EXPECT_EQ(AIA->GetText().substr(0, 24), "[1]Authority Info Access");
  EXPECT_NE(AIA->GetText().find(" (1.3.6.1.5.5.7.48.1); \r\nAlternative Name: " +
                                A0->GetAccessLocation().GetAsString() + "; \r\n[2]"),
            std::string::npos)
      << AIA->GetText();
  auto* SIA = dynamic_cast<TScCertSubjectInfoAccessExtension*>(
      L.FindExtensionByClass(TScCertSubjectInfoAccessExtension::StaticClass()));
  ASSERT_NE(SIA, nullptr);
  EXPECT_EQ(SIA->GetAccessDescriptions()->GetInfoAccess(0)->GetAccessMethod().GetValue(),
            "1.3.6.1.5.5.7.48.5");
  // 24 characters here are "[1]Subject Info Access", a blank, and the CR of the first CRLF.
  EXPECT_EQ(SIA->GetText().substr(0, 24), "[1]Subject Info Access \r");

  // RFC 5280 writes the attributes as a SEQUENCE; they read all the same.
  auto* SDA = dynamic_cast<TScCertSubjectDirectoryAttributesExtension*>(
      L.FindExtensionByClass(TScCertSubjectDirectoryAttributesExtension::StaticClass()));
  ASSERT_NE(SDA, nullptr);
  ASSERT_EQ(SDA->GetAttributes()->Count(), 2);
  EXPECT_EQ(SDA->GetAttributes()->GetAttribute(0)->GetType().GetValue(), "1.3.6.1.5.5.7.9.1");
  EXPECT_EQ(SDA->GetAttributes()->GetAttribute(1)->GetValueCount(), 2);
  // The last eight characters show the second attribute's two values joined with ", ".
  EXPECT_EQ(SDA->GetText().substr(SDA->GetText().size() - 8), ": DE, FR");

  // The unknown identifier keeps its value and shows it as hex.
  TScCertificateExtension* Unknown = L.GetExtension(14);
  EXPECT_EQ(Unknown->ClassType(), TScCertificateExtension::StaticClass());
  EXPECT_EQ(Unknown->GetOId().GetValue(), "2.5.29.99");
  // The value text is the raw extension value in lower-case hex.
  EXPECT_EQ(Unknown->GetText(), "0403010203");
  // An exact class match on the base class finds only the unknown entry, even though every typed
  // extension derives from it.
  EXPECT_EQ(L.FindExtensionByClass(TScCertificateExtension::StaticClass()), Unknown);
}

TEST(CertificateExts, BitOrdersAndEmptyValues) {
  // Each case builds one extension from its dotted identifier and raw value and compares only the
  // text, so empty values and bit layouts are checked without a surrounding certificate.
  struct TCase {
    const char* OId;
    const char* ValueHex;
    const char* Text;
  };
  const TCase Cases[] = {
      {"2.5.29.19", "3000", "Subject Type=End Entity; Path Length Constraint=None"},
      {"2.5.29.19", "30030201" "00", "Subject Type=End Entity; Path Length Constraint=0"},
      {"2.5.29.10", "3004030205" "80", "Subject Type=CA; Path Length Constraint=None"},
      {"2.5.29.10", "3007030206" "40" "020102", "Subject Type=End Entity; Path Length Constraint=2"},
      {"2.5.29.15", "030205a0", "Digital Signature, Key Encipherment"},
      {"2.5.29.15", "0303008080", "Digital Signature, Decipher Only"},
      {"2.5.29.15", "030100", ""},
      {"2.5.29.37", "3000", ""},
      {"2.5.29.14", "0403aabbcc", "aabbcc"},
      {"2.5.29.99", "0102ff", "0102ff"},
  };
  for (const TCase& T : Cases) {
    // The factory chooses the class by identifier; false is the critical flag.
    auto E = ScCreateCertificateExtension(T.OId, false, BytesOfHex(T.ValueHex));
    EXPECT_EQ(E->GetText(), T.Text) << T.OId << " " << T.ValueHex;
  }
  // Reason flags: the unused first bit is ignored; octet 2 carries AA compromise.
  EXPECT_EQ(ScCRLReasonsOf(BytesOfHex("40")), TScCRLReasons{crKeyCompromise});
  // Only the first bit is set here, and that bit is not a reason, so the set is empty.
  EXPECT_EQ(ScCRLReasonsOf(BytesOfHex("80")), TScCRLReasons{});
  // Two octets: the low bit of the first and the high bit of the second.
  EXPECT_EQ(ScCRLReasonsOf(BytesOfHex("0180")),
            (TScCRLReasons{crPrivilegeWithdrawn, crAACompromise}));
  // The full set lists Unspecified last, after the reasons that are bits.
  EXPECT_EQ(ScCRLReasonsText(TScCRLReasons::All()),
            "Key Compromise, CA Compromise, Affiliation Changed, Superseded, Cessation Of "
            "Operation, Certificate Hold, Privilege Withdrawn, AA Compromise, Remove From CRL, "
            "Unspecified");
  // A distribution point whose reasons are 06 40 (six unused bits, then 0x40).
  auto DP = TScCertCRLDistributionPointsExtension::Create("2.5.29.31", false,
                                                          BytesOfHex("3006" "3004" "81020640"));
  // Six unused bits are declared, and the 0x40 octet still reads as key compromise.
  EXPECT_EQ(DP->GetDistributionPoints()->GetDistributionPoint(0)->GetReasons(),
            TScCRLReasons{crKeyCompromise});
  // The point has no name, so the name part of the text is empty before "; ".
  EXPECT_EQ(DP->GetText(), "[1]CRL Distribution Point \r\n; \r\nCRL Reasons=Key Compromise");
}

TEST(CertificateExts, ListLookupDuplicatesAndFailures) {
  // The DecodeList identifiers below are content octets. Their classes show through the lookups
  // and the expectations that follow.
  const TBytes CA = BytesOfHex("30030101ff");
  const TBytes EndEntity = BytesOfHex("3000");
  // A qualifier identifier that is neither a CPS pointer nor a user notice.
  const TBytes BadPolicy = BytesOfHex("3014" "3012" "0603" "2a0304" "300b" "3009" "0608" "2b06010505070203"
                                      "0c00");
  // Four entries: two basic constraints of differing values, one freshest CRL, and the bad policy
  // marked non-critical.
  TScExtensions L;
  DecodeList(L, {{"551d13", false, CA},
                 {"551d13", false, EndEntity},
                 {"551d2e", false, BytesOfHex("3000")},
                 {"551d20", false, BadPolicy}});
  ASSERT_EQ(L.Count(), 4);
  auto* First = dynamic_cast<TScCertBasicConstraintsExtension*>(
      L.FindExtensionByClass(TScCertBasicConstraintsExtension::StaticClass()));
  // With two basic constraints present, the lookup returns the first one, the CA one at index 0.
  ASSERT_EQ(First, L.GetExtension(0));
  EXPECT_TRUE(First->GetCA());
  EXPECT_FALSE(dynamic_cast<TScCertBasicConstraintsExtension*>(L.GetExtension(1))->GetCA());
  // The freshest-CRL class is not its parent's class.
  EXPECT_EQ(L.FindExtensionByClass(TScCertCRLDistributionPointsExtension::StaticClass()), nullptr);
  EXPECT_NE(L.FindExtensionByClass(TScCertFreshestCRLExtension::StaticClass()), nullptr);
  // A non-critical extension that does not decode stays with its raw value.
  EXPECT_EQ(L.GetExtension(3)->ClassType(), TScCertificateExtension::StaticClass());
  EXPECT_EQ(L.GetExtension(3)->GetValue(), BadPolicy);
  EXPECT_EQ(L.FindExtensionByClass(TScCertPoliciesExtension::StaticClass()), nullptr);

  // A critical one that does not decode fails the whole list.
  TScExtensions Critical;
  // One bad critical extension fails the list, even after a good one has been read.
  EXPECT_EQ(CodeOf([&] { DecodeList(Critical, {{"551d13", false, CA}, {"551d20", true, BadPolicy}}); }),
            seWrongExtensionData);
  // A critical value that is not of the expected shape fails in the same way.
  EXPECT_EQ(CodeOf([&] { DecodeList(Critical, {{"551d0f", true, BytesOfHex("0401ff")}}); }),
            seWrongExtensionData);
  // A path length beyond 32 bits cannot be converted.
  EXPECT_EQ(CodeOf([&] {
              // The INTEGER has nine content octets, more than 32 bits can hold, so the failure is
              // a conversion error and not a data error.
              DecodeList(Critical, {{"551d13", true, BytesOfHex("300b020901ffffffffffffffff")}});
            }),
            seCannotConvert);
}

TEST(CertificateExts, CloneAndAssignDecodeAgain) {
  auto KU = TScCertKeyUsageExtension::Create("2.5.29.15", true, BytesOfHex("030205a0"));
  // Clone keeps the class and the critical flag, and decodes the flags again.
  auto Copy = KU->Clone();
  auto* C = dynamic_cast<TScCertKeyUsageExtension*>(Copy.get());
  ASSERT_NE(C, nullptr);
  EXPECT_TRUE(C->GetCritical());
  EXPECT_EQ(C->GetKeyUsageFlags(), KU->GetKeyUsageFlags());

  auto Other = TScCertKeyUsageExtension::Create("2.5.29.15", false, BytesOfHex("03020780"));
  // Assign copies KU's value into Other and decodes it again, so Other's text becomes KU's text,
  // not its own.
  Other->Assign(KU.get());
  EXPECT_EQ(Other->GetText(), "Digital Signature, Key Encipherment");
  TScOId NotAnExtension("1.2.3");
  // Assigning from an object that is not an extension throws seAssignError.
  EXPECT_EQ(CodeOf([&] { Other->Assign(&NotAnExtension); }), seAssignError);

  auto SAN = TScCertSubjectAlternativeNameExtension::Create(
      "2.5.29.17", false, BytesOfHex("300d820b6578616d706c652e636f6d"));
  auto SanCopy = SAN->Clone();
  // The clone keeps the derived subject-alternative-name class, not the shared alternative-name
  // parent.
  EXPECT_EQ(SanCopy->ClassType(), TScCertSubjectAlternativeNameExtension::StaticClass());
  EXPECT_EQ(dynamic_cast<TScCertAlternativeNameExtension*>(SanCopy.get())->GetGeneralNames()->GetGeneralName(0)->Value,
            "example.com");

  TScPolicyList Policies;
  Policies.Add(std::make_unique<TScPolicy>());
  // A policy list slot cannot be set to null.
  EXPECT_EQ(CodeOf([&] { Policies.SetPolicy(0, nullptr); }), seInvalidInputArgs);
}


// ---- CRL and CRL-entry extensions ---------------------------------------------

TEST(CRLExts, ReasonCodesNumbersAndTexts) {
  // Each case feeds an ENUMERATED (tag 0x0a, one content octet) through the factory and checks
  // both the enum value and the text.
  struct TCase {
    int Code;
    TScCRLReason Reason;
    const char* Text;
  };
  // Codes RFC 5280 leaves unused (0, 7) and unknown ones read as unspecified.
  const TCase Cases[] = {
      {0, crUnspecified, "CRL Reason: Unspecified"},
      {1, crKeyCompromise, "CRL Reason: Key Compromise"},
      {6, crCertificateHold, "CRL Reason: Certificate Hold"},
      {7, crUnspecified, "CRL Reason: Unspecified"},
      {8, crRemoveFromCRL, "CRL Reason: Remove From CRL"},
      {9, crPrivilegeWithdrawn, "CRL Reason: Privilege Withdrawn"},
      {10, crAACompromise, "CRL Reason: AA Compromise"},
      {11, crUnspecified, "CRL Reason: Unspecified"},
  };
  for (const TCase& T : Cases) {
    // The code is the single content octet, so codes must stay under 256.
    auto E = ScCreateCertificateExtension("2.5.29.21", false, TBytes{0x0a, 0x01, uint8_t(T.Code)});
    auto* R = dynamic_cast<TScCRLReasonCodeExtension*>(E.get());
    ASSERT_NE(R, nullptr) << T.Code;
    EXPECT_EQ(R->GetReason(), T.Reason) << T.Code;
    EXPECT_EQ(R->GetText(), T.Text) << T.Code;
  }
  // An ENUMERATED too long for 64 bits cannot be converted.
  EXPECT_EQ(CodeOf([] { ScCreateCertificateExtension("2.5.29.21", false,
                                                     BytesOfHex("0a09010000000000000000")); }),
            seCannotConvert);

  auto Number = ScCreateCertificateExtension("2.5.29.20", false, BytesOfHex("020300ff01"));
  // The number is the INTEGER's content octets in upper-case hex, with a leading zero octet kept.
  EXPECT_EQ(dynamic_cast<TScCRLNumberExtension*>(Number.get())->GetCRLNumber(), "00FF01");
  EXPECT_EQ(Number->GetText(), "CRL Number: 00FF01");
  auto Delta = ScCreateCertificateExtension("2.5.29.27", true, BytesOfHex("02010c"));
  // The base CRL number uses the same hex form.
  EXPECT_EQ(dynamic_cast<TScCRLDeltaIndicatorExtension*>(Delta.get())->GetBaseCRLNumber(), "0C");
  EXPECT_EQ(Delta->GetText(), "Base CRL Number: 0C");

  // GeneralizedTime 2021-03-04 05:06:07Z, kept as stored.
  auto Date = ScCreateCertificateExtension(
      "2.5.29.24", false, Tlv(0x18, BytesOfHex("32303231303330343035303630375a")));
  auto* D = dynamic_cast<TScCRLInvalidityDateExtension*>(Date.get());
  ASSERT_NE(D, nullptr);
  // The time is read as stored, with no shift to local time.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", D->GetInvalidityDate()), "2021-03-04 05:06:07");
  EXPECT_EQ(Date->GetText(), "Invalidity Date: " + DateTimeToStr(D->GetInvalidityDate()));

  // Certificate issuer: one DNS name and one URI.
  auto Issuer = ScCreateCertificateExtension(
      "2.5.29.29", false, Tlv(0x30, Cat({Tlv(0x82, BytesOfHex("612e6f7267")), Tlv(0x86, BytesOfHex("782f79"))})));
  const auto* Names = dynamic_cast<TScCRLCertificateIssuerExtension*>(Issuer.get())->GetCertificateIssuer();
  ASSERT_EQ(Names->Count(), 2);
  EXPECT_EQ(Names->GetGeneralName(0)->Value, "a.org");
  // The text is a header line followed by the names' string form.
  EXPECT_EQ(Issuer->GetText(), "Certificate Issuer: \r\n" + Names->GetAsString());

  // Each of them fails on a value of the wrong shape.
  for (const char* OId : {"2.5.29.20", "2.5.29.27", "2.5.29.21", "2.5.29.24", "2.5.29.29", "2.5.29.28"})
    EXPECT_EQ(CodeOf([&] { ScCreateCertificateExtension(OId, true, BytesOfHex("0401ff")); }),
              seWrongExtensionData)
        << OId;
}

TEST(CRLExts, IssuingDistributionPoint) {
  // An empty issuing distribution point gives no name, no reasons and every flag false.
  auto Empty = ScCreateCertificateExtension("2.5.29.28", true, BytesOfHex("3000"));
  auto* E = dynamic_cast<TScCRLIssuingDistributionPointExtension*>(Empty.get());
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->GetDistributionPointName()->Count(), 0);
  EXPECT_TRUE(E->GetOnlySomeReasons().Empty());
  EXPECT_FALSE(E->GetIndirectCRL() || E->GetOnlyContainsUserCerts() || E->GetOnlyContainsCACerts() ||
               E->GetOnlyContainsAttributeCerts());
  // All four flags are written even when false; reasons appear only when present.
  EXPECT_EQ(Empty->GetText(),
            "Issuing CRL Distribution Point \r\nOnly Contains User Certs=False; \r\n"
            "Only Contains CA Certs=False; \r\nIndirect CRL=False; \r\n"
            "Only Contains Attribute Certs=False");

  // A full name (URI x/y), CA certificates only, reasons {key compromise},
  // indirect.
  const TBytes Full = Tlv(0x30, Cat({Tlv(0xa0, Tlv(0xa0, Tlv(0x86, BytesOfHex("782f79")))),
                                      BytesOfHex("8201ff"), BytesOfHex("83020640"),
                                      BytesOfHex("8401ff")}));
  auto Idp = ScCreateCertificateExtension("2.5.29.28", true, Full);
  auto* I = dynamic_cast<TScCRLIssuingDistributionPointExtension*>(Idp.get());
  ASSERT_EQ(I->GetDistributionPointName()->Count(), 1);
  EXPECT_EQ(I->GetDistributionPointName()->GetGeneralName(0)->Value, "x/y");
  EXPECT_TRUE(I->GetOnlyContainsCACerts());
  EXPECT_TRUE(I->GetIndirectCRL());
  EXPECT_FALSE(I->GetOnlyContainsUserCerts());
  EXPECT_EQ(I->GetOnlySomeReasons(), TScCRLReasons{crKeyCompromise});
  // The name part ends with CRLF only, with no "; ", unlike the separators between the flags.
  EXPECT_EQ(Idp->GetText(),
            "Issuing CRL Distribution Point \r\nDistribution Point Name: \r\n" +
                I->GetDistributionPointName()->GetAsString() +
                "\r\nOnly Contains User Certs=False; \r\nOnly Contains CA Certs=True; \r\n"
                "Only Some Reasons=Key Compromise; \r\nIndirect CRL=True; \r\n"
                "Only Contains Attribute Certs=False");

  // A name relative to the CRL issuer becomes one "Relative Name" entry.
  const TBytes Relative = Tlv(0x30, Tlv(0xa0, Tlv(0xa1, BytesOfHex("300a0603550403130352656c"))));
  auto Rel = ScCreateCertificateExtension("2.5.29.28", false, Relative);
  const auto* RelNames =
      dynamic_cast<TScCRLIssuingDistributionPointExtension*>(Rel.get())->GetDistributionPointName();
  ASSERT_EQ(RelNames->Count(), 1);
  EXPECT_EQ(RelNames->GetGeneralName(0)->Name, "Relative Name");
  EXPECT_NE(RelNames->GetGeneralName(0)->Value.find("Rel"), std::string::npos);
}

// One TLS-encoded SCT entry of version 1 (coded 0): LogID of 32 octets of
// LogByte, the time in ms, extensions, hash and signature codes, signature.
TBytes SCTEntry(uint8_t LogByte, uint64_t Ms, const TBytes& Exts, uint8_t Hash, uint8_t Sig,
                const TBytes& Signature) {
  // Layout: version octet, 32 log-id octets, 8 big-endian time octets, 2 length octets and the
  // extensions, hash code, signature code, 2 length octets and the signature. The extension-length
  // octets are at offsets 41 and 42.
  TBytes E{0};
  E.insert(E.end(), 32, LogByte);
  // Big-endian, highest octet first. 86400000 ms is one day.
  for (int I = 7; I >= 0; --I) E.push_back(uint8_t(Ms >> (8 * I)));
  E.push_back(uint8_t(Exts.size() >> 8));
  E.push_back(uint8_t(Exts.size()));
  E.insert(E.end(), Exts.begin(), Exts.end());
  E.push_back(Hash);
  E.push_back(Sig);
  E.push_back(uint8_t(Signature.size() >> 8));
  E.push_back(uint8_t(Signature.size()));
  E.insert(E.end(), Signature.begin(), Signature.end());
  return E;
}

// Two octets, big-endian; for example 300 gives 01 2C.
TBytes U16(size_t N) { return TBytes{uint8_t(N >> 8), uint8_t(N)}; }

// The extension value: an OCTET STRING around the list's own two-octet length.
TBytes SCTValue(const std::vector<TBytes>& Entries, int LengthSlack = 0, const TBytes& Tail = {}) {
  // Each entry is prefixed by its own two-octet length. Tail is appended after all of them, inside
  // the counted list.
  TBytes Body;
  for (const TBytes& E : Entries) Body = Cat({Body, U16(E.size()), E});
  Body = Cat({Body, Tail});
  // LengthSlack shifts only the list's declared length. For example, one entry {1,5,5} with Tail
  // {0x42} gives 04 08 00 06 00 03 01 05 05 42.
  return Tlv(0x04, Cat({U16(Body.size() + size_t(LengthSlack)), Body}));
}

TEST(CRLExts, SignedCertificateTimestampLists) {
  const char* const SCT = "1.3.6.1.4.1.11129.2.4.2";
  // The first entry has hash 4 and signature 3 with three extension octets. The second has hash 2,
  // signature 1 and no extensions, one day later.
  const TBytes Two = SCTValue({SCTEntry(0xab, 0, {1, 2, 3}, 4, 3, {9, 8}),
                               SCTEntry(0x01, 86400000, {}, 2, 1, {7})});
  auto Ext = ScCreateCertificateExtension(SCT, false, Two);
  const auto* List =
      dynamic_cast<TScCertSignedCertificateTimestampListExtension*>(Ext.get())->GetTimestamps();
  ASSERT_EQ(List->Count(), 2);
  const TScSignedCertificateTimestamp* A = List->GetTimestamp(0);
  EXPECT_EQ(A->Version, 0);
  EXPECT_EQ(A->LogID, TBytes(32, 0xab));
  // Time 0 is 1970-01-01 00:00 UTC, shown on the local clock.
  EXPECT_DOUBLE_EQ(A->Timestamp, 25569.0 + GetUTCOffsetDays());
  EXPECT_EQ(A->HashAlgorithm, haSHA2_256);
  EXPECT_EQ(A->SignatureAlgorithm, aaEC);
  EXPECT_EQ(A->Signature, (TBytes{9, 8}));
  EXPECT_EQ(List->GetTimestamp(1)->HashAlgorithm, haSHA1);
  EXPECT_EQ(List->GetTimestamp(1)->SignatureAlgorithm, aaRSA);
  // Each entry prints as version, log id, time, hash, signature algorithm and signature hex, each
  // followed by CRLF, with an empty line after each entry.
  EXPECT_EQ(Ext->GetText(),
            "v1\r\n" + testtools::HexOf(TBytes(32, 0xab)) + "\r\n" + DateTimeToStr(A->Timestamp) +
                "\r\nSHA256\r\nEC\r\n0908\r\n\r\n" + "v1\r\n" + testtools::HexOf(TBytes(32, 1)) +
                "\r\n" + DateTimeToStr(List->GetTimestamp(1)->Timestamp) +
                "\r\nSHA1\r\nRSA\r\n07\r\n\r\n");

  // Signature codes 1 (rsa) and 7 (unknown) both read as RSA; 2 as DSA.
  struct TSig {
    uint8_t Code;
    TScAsymmetricAlgorithm Algorithm;
  };
  // Hash code 9 is used throughout this loop, and the test expects it to read as haNone.
  for (const TSig& S : {TSig{1, aaRSA}, TSig{7, aaRSA}, TSig{2, aaDSA}, TSig{3, aaEC}}) {
    auto One = ScCreateCertificateExtension(SCT, false, SCTValue({SCTEntry(0, 0, {}, 9, S.Code, {1})}));
    const auto* T = dynamic_cast<TScCertSignedCertificateTimestampListExtension*>(One.get())
                        ->GetTimestamps()->GetTimestamp(0);
    EXPECT_EQ(T->SignatureAlgorithm, S.Algorithm) << int(S.Code);
    EXPECT_EQ(T->HashAlgorithm, haNone);
  }

  // A later version keeps only its version; a stray last octet ends the list.
  auto Later = ScCreateCertificateExtension(SCT, false, SCTValue({TBytes{1, 5, 5}}, 0, {0x42}));
  const auto* L = dynamic_cast<TScCertSignedCertificateTimestampListExtension*>(Later.get())->GetTimestamps();
  ASSERT_EQ(L->Count(), 1);
  EXPECT_EQ(L->GetTimestamp(0)->Version, 1);
  EXPECT_TRUE(L->GetTimestamp(0)->LogID.empty());
  EXPECT_TRUE(L->GetTimestamp(0)->Signature.empty());

  // Bad values are built from a good entry, so each one differs in a single respect.
  const TBytes Good = SCTEntry(0, 0, {}, 4, 3, {1, 2});
  TBytes NoSignature = SCTEntry(0, 0, {}, 4, 3, {});
  TBytes Truncated = Good;
  // 40 octets keep the version, the log id and seven of the eight time octets.
  Truncated.resize(40);
  TBytes LongExtensions = SCTEntry(0, 0, {}, 4, 3, {1, 2});
  // Index 42 is the low octet of the extensions length, which then claims 200 octets.
  LongExtensions[42] = 200;  // extensions said to run past the end
  struct TBad {
    const char* What;
    TBytes Value;
  };
  // Every case must give seWrongExtensionData: mismatched outer length, empty or overlong entry,
  // short list, cut fields, empty signature, extensions running past the end, or a wrong outer
  // tag.
  const TBad Bad[] = {
      {"outer length one too long", SCTValue({Good}, 1)},
      {"outer length one too short", SCTValue({Good}, -1)},
      {"entry of length 0", SCTValue({TBytes{}})},
      {"entry longer than the list", Tlv(0x04, Cat({U16(4), U16(9), TBytes{0, 0}}))},
      {"list of one octet", Tlv(0x04, TBytes{0})},
      {"list length below 2", Tlv(0x04, TBytes{0, 1, 0})},
      {"fields cut short", SCTValue({Truncated})},
      {"signature of length 0", SCTValue({NoSignature})},
      {"extensions past the end", SCTValue({LongExtensions})},
      {"not an OCTET STRING", Tlv(0x30, TBytes{})},
  };
  for (const TBad& B : Bad)
    EXPECT_EQ(CodeOf([&] { ScCreateCertificateExtension(SCT, true, B.Value); }), seWrongExtensionData)
        << B.What;

  // A timestamp list slot cannot be set to null either.
  TScSignedCertificateTimestampList Owned;
  Owned.Add(std::make_unique<TScSignedCertificateTimestamp>());
  EXPECT_EQ(CodeOf([&] { Owned.SetTimestamp(0, nullptr); }), seInvalidInputArgs);
  // Clone returns a base pointer; the log id survives the copy.
  auto Copy = A->Clone();
  EXPECT_EQ(static_cast<TScSignedCertificateTimestamp*>(Copy.get())->LogID, A->LogID);
}

// The SCTs of a real certificate read as openssl shows them.
TEST(CRLExts, SignedCertificateTimestampsAgreeWithOpenSSL) {
  const std::string File = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/badssl-sct.pem";
  if (!std::filesystem::exists(File)) GTEST_SKIP() << "python3-cryptography-vectors missing";
  // The certificate goes to DER and then to one line of hex, which BytesOfHex reads back.
  const auto Der = testtools::RunCommand("openssl x509 -in " + File + " -outform DER | xxd -p | tr -d '\\n'");
  const auto Text = testtools::RunCommand("openssl x509 -in " + File + " -noout -text");
  ASSERT_TRUE(Der.Ok() && Text.Ok());
  TScASN1Compiler C;
  ASSERT_TRUE(C.ParseBytes(asn1_CERTIFICATE_DESC, BytesOfHex(Der.Out)));
  TScExtensions L;
  L.Decode(C.GetLexemByName("Extensions"));
  auto* E = dynamic_cast<TScCertSignedCertificateTimestampListExtension*>(
      L.FindExtensionByClass(TScCertSignedCertificateTimestampListExtension::StaticClass()));
  ASSERT_NE(E, nullptr);
  // openssl prints each SCT's log id and signature as colon-separated hex
  // over several lines; gather them.
  std::vector<std::string> LogIds, Signatures, Times;
  const auto Lines = testtools::SplitLines(Text.Out);
  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string T = testtools::Trim(Lines[I]);
    // Starting at From on line I, this appends the following lines while they look like hex rows:
    // non-empty, no blank, and at least one colon.
    auto Gather = [&](size_t From) {
      std::string Hex = HexWithoutColons(T, From);
      for (size_t J = I + 1; J < Lines.size(); ++J) {
        const std::string Next = testtools::Trim(Lines[J]);
        if (Next.empty() || Next.find(' ') != std::string::npos || Next.find(':') == std::string::npos) break;
        Hex += HexWithoutColons(Next);
      }
      return Hex;
    };
    // The prefix is 12 characters, so Gather starts right after it.
    if (T.rfind("Log ID    : ", 0) == 0) LogIds.push_back(Gather(12));
    if (T.rfind("Timestamp : ", 0) == 0) Times.push_back(T.substr(12));
    // The hex starts on the line after the algorithm name, so here it is gathered from the next
    // line on and not from this one.
    if (T.rfind("Signature : ", 0) == 0) {
      ASSERT_LT(I + 1, Lines.size());
      ++I;  // the algorithm name comes first
      const std::string First = testtools::Trim(Lines[I]);
      std::string Hex = HexWithoutColons(First);
      for (size_t J = I + 1; J < Lines.size(); ++J) {
        const std::string Next = testtools::Trim(Lines[J]);
        if (Next.empty() || Next.find(' ') != std::string::npos || Next.find(':') == std::string::npos) break;
        Hex += HexWithoutColons(Next);
      }
      Signatures.push_back(Hex);
    }
  }
  ASSERT_FALSE(LogIds.empty());
  // openssl must list one log id and one signature per decoded timestamp, in the same order.
  ASSERT_EQ(int(LogIds.size()), E->GetTimestamps()->Count());
  ASSERT_EQ(Signatures.size(), LogIds.size());
  for (int32_t I = 0; I < E->GetTimestamps()->Count(); ++I) {
    const TScSignedCertificateTimestamp* T = E->GetTimestamps()->GetTimestamp(I);
    EXPECT_EQ(testtools::HexOf(T->LogID), LogIds[size_t(I)]);
    EXPECT_EQ(testtools::HexOf(T->Signature), Signatures[size_t(I)]);
    EXPECT_EQ(T->HashAlgorithm, haSHA2_256);
    // openssl: "Nov 17 01:56:25.396 2016 GMT".
    EXPECT_EQ(FormatDateTime("mmm d hh:nn:ss.zzz yyyy", T->Timestamp - GetUTCOffsetDays()) + " GMT",
              [](std::string S) {  // openssl pads the day with a blank
                const size_t P = S.find("  ");
                if (P != std::string::npos) S.erase(P, 1);
                return S;
              }(Times[size_t(I)]));
  }
}
}  // namespace

namespace {

using namespace ax;

TEST(ASNUtils, EventsAndReadOnlyFlags) {
  // The Changing handler sees the old value and the Changed handler sees the new one, so Seen
  // records the order of the two calls.
  TScOId O("1.2.3");
  std::string Seen;
  using TEvent = TMethod<void(TObject*)>;
  TScASNUtils::SetOIdOnChanging(O, TEvent([&](TObject* S) {
    Seen += "before " + static_cast<TScOId*>(S)->GetValue() + ";";
  }));
  TScASNUtils::SetOIdOnChanged(O, TEvent([&](TObject* S) {
    Seen += "after " + static_cast<TScOId*>(S)->GetValue();
  }));
  O.SetValue("1.2.4");
  EXPECT_EQ(Seen, "before 1.2.3;after 1.2.4");
  TScASN1AlgorithmIdentifier A;
  A.SetRSAEncryption();
  // Read-only on an algorithm identifier also sets read-only on its algorithm identifier OId.
  TScASNUtils::SetAlgorithmIdentifierReadOnly(A, true);
  EXPECT_TRUE(A.GetReadOnly());
  EXPECT_TRUE(A.GetAlgorithm().GetReadOnly());
  // Setting parameters on a read-only identifier throws EScError.
  EXPECT_THROW(A.SetParameters(TBytes{0x05, 0x00}), EScError);
  TScASNUtils::SetOIdReadOnly(O, true);
  // A read-only OId throws on SetValue and keeps its earlier value.
  EXPECT_THROW(O.SetValue("1.2.5"), EScError);
  EXPECT_EQ(O.GetValue(), "1.2.4");
}

}  // namespace
