// Distinguished names and general names, on names openssl writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::HexOf;

using asn1test::CodeOf;

// Builds a three-RDN name: two single-attribute RDNs from AddAttribute, then one RDN holding two
// attributes that is added whole. GetCount and the indexes used by IndexOf, GetName and GetValue
// run over all attributes across RDNs, so there are 4 of them.
TEST(DistinguishedNames, BuiltAttributeByAttribute) {
  TScDistinguishedName N;
  N.AddAttribute("2.5.4.6", "DE", dtPrintableString);
  N.AddAttribute("2.5.4.10", "Org, Inc.", dtUTF8String);
  auto R = std::make_unique<TScRelativeDistinguishedName>();
  R->AddAttribute("2.5.4.3", "host", dtUTF8String);
  R->AddAttribute("1.2.3.4", "x=y", dtIA5String);
  N.Add(std::move(R));
  // GetAsString joins RDNs with "; " and the attributes inside one RDN with ", ". Commas and
  // equals signs inside values are written as they are.
  EXPECT_EQ(N.GetAsString(), "C=DE; O=Org, Inc.; CN=host, 1.2.3.4=x=y");
  EXPECT_EQ(N.GetCount(), 4);
  EXPECT_EQ(N.IndexOf("cn"), 2);
  EXPECT_EQ(N.IndexOf("2.5.4.3"), 2);
  EXPECT_EQ(N.IndexOf("1.2.3.4"), 3);
  EXPECT_EQ(N.IndexOf("OU"), -1);
  EXPECT_EQ(N.GetName(1), "O");
  EXPECT_EQ(N.GetValue(3), "x=y");
  EXPECT_EQ(N.GetValueByName("CN"), "host");
  // Unlike IndexOf, GetValueByName does not return a marker for a missing attribute; it raises
  // seDistinguishedNameNotFound.
  EXPECT_EQ(CodeOf([&] { N.GetValueByName("OU"); }), seDistinguishedNameNotFound);
  try {
    // Index 4 is one past the last of the 4 attributes, so GetValue throws, and the test pins the
    // message text.
    N.GetValue(4);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (0)");
  }
  TBytes Der;
  N.Encode(Der);
  // Each RDN becomes its own SET inside the outer SEQUENCE, so the two-attribute RDN shares a
  // single SET. Each attribute keeps the string type it was added with.
  EXPECT_EQ(HexOf(Der),
            "303c"
            "310b3009060355040613024445"
            "3112301006035504" "0a0c094f72672c20496e632e"
            "3119"
            "300b06035504030c04686f7374"
            "300a06032a0304160378" "3d79");
  TScDistinguishedName Back;
  // Decoding the encoded bytes again must give a name equal both by IsEqual and by its text form.
  Back.DecodeBuffer(Der, 0, int32_t(Der.size()));
  EXPECT_TRUE(Back.IsEqual(&N));
  EXPECT_EQ(Back.GetAsString(), N.GetAsString());
  // Data that are no Name leave the name as it was.
  Back.DecodeBuffer(TBytes{0x02, 0x01, 0x01}, 0, 3);
  EXPECT_EQ(Back.GetCount(), 4);
  // An empty name is an empty SEQUENCE; an empty RDN gives nothing.
  TScDistinguishedName Empty;
  // Der still holds the earlier encoding, yet afterwards it holds only "3000", so Encode replaces
  // the buffer's contents rather than appending to them.
  Empty.Encode(Der);
  EXPECT_EQ(HexOf(Der), "3000");
  TScRelativeDistinguishedName EmptyRDN;
  EmptyRDN.Encode(Der);
  // An RDN with no attributes encodes to nothing at all, not to an empty SET.
  EXPECT_TRUE(Der.empty());
}

TEST(DistinguishedNames, Equality) {
  TScRelativeDistinguishedName A, B, C;
  A.AddAttribute("2.5.4.3", "x", dtUTF8String);
  A.AddAttribute("2.5.4.10", "y", dtUTF8String);
  B.AddAttribute("2.5.4.10", "y", dtUTF8String);
  B.AddAttribute("2.5.4.3", "x", dtUTF8String);
  C.AddAttribute("2.5.4.3", "x", dtPrintableString);
  C.AddAttribute("2.5.4.10", "y", dtUTF8String);
  EXPECT_TRUE(A.IsEqual(&B));  // order inside an RDN does not matter
  EXPECT_TRUE(A.IsEqual(&C));  // nor which string type holds the text
  // A null argument compares unequal rather than failing.
  EXPECT_FALSE(A.IsEqual(nullptr));
  // String values compare after preparation: case folded, characters that
  // mean nothing dropped, spaces insignificant at the ends and one inside
  // for a run; values of other types, octet for octet.
  struct TCase {
    const char* Left;
    TScASN1DataType LeftType;
    const char* Right;
    TScASN1DataType RightType;
    bool Equal;
  };
  const TCase Cases[] = {
      {"Example CA", dtUTF8String, "example ca", dtPrintableString, true},
      {"  Example   CA ", dtUTF8String, "Example CA", dtUTF8String, true},
      {"Example\tCA", dtUTF8String, "Example CA", dtIA5String, true},
      {"\xC3\x84rger \xC3\x9C", dtUTF8String, "\xC3\xA4RGER \xC3\xBC", dtUTF8String, true},  // Ä Ü / ä ü
      {"Ex\xC2\xAD" "ample", dtUTF8String, "Example", dtUTF8String, true},  // a soft hyphen
      {"Example CA", dtUTF8String, "ExampleCA", dtUTF8String, false},
      {"Example CA", dtUTF8String, "Example CB", dtUTF8String, false},
      {"Example", dtUTF8String, "Example", dtOctetString, false},
  };
  // Each case puts one CN attribute in its own RDN, so only the value and its type decide the
  // outcome.
  for (const TCase& T : Cases) {
    TScRelativeDistinguishedName L, R;
    L.AddAttribute("2.5.4.3", T.Left, T.LeftType);
    R.AddAttribute("2.5.4.3", T.Right, T.RightType);
    // Streaming both values names the failing case in the report.
    EXPECT_EQ(L.IsEqual(&R), T.Equal) << T.Left << " / " << T.Right;
  }
  TScDistinguishedName N1, N2;
  N1.AddAttribute("2.5.4.6", "DE", dtPrintableString);
  N1.AddAttribute("2.5.4.3", "x", dtUTF8String);
  N2.AddAttribute("2.5.4.3", "x", dtUTF8String);
  N2.AddAttribute("2.5.4.6", "DE", dtPrintableString);
  EXPECT_FALSE(N1.IsEqual(&N2));  // RDN order does
  // Clone returns a base-class pointer, hence the cast; the copy must equal its source.
  auto Copy = N1.Clone();
  EXPECT_TRUE(static_cast<TScDistinguishedName*>(Copy.get())->IsEqual(&N1));
  // Remove drops the attribute by its short name. A second Remove of the same, now absent, name
  // leaves the count at 1 without an error.
  A.Remove("CN");
  EXPECT_EQ(A.GetCount(), 1);
  A.Remove("CN");
  EXPECT_EQ(A.GetCount(), 1);
}

// The comparison key is what names are looked up by: two names share it
// exactly when IsEqual holds, whatever string types, case, spacing or
// attribute order within an RDN tell them apart.
TEST(DistinguishedNames, ComparisonKeyFollowsEquality) {
  struct TAttr {
    const char* OId;
    const char* Value;
    TScASN1DataType Type;
  };
  // Each name: its RDNs, each a list of attributes.
  using TName = std::vector<std::vector<TAttr>>;
  // Each inner vector of the spec becomes one RDN, in order. So {{CN, O}} is one RDN with two
  // attributes, while {{CN}, {O}} is two RDNs.
  const auto Make = [](const TName& Spec) {
    auto N = std::make_unique<TScDistinguishedName>();
    for (const auto& RDN : Spec) {
      auto R = std::make_unique<TScRelativeDistinguishedName>();
      for (const TAttr& A : RDN) R->AddAttribute(A.OId, A.Value, A.Type);
      N->Add(std::move(R));
    }
    return N;
  };
  const TAttr CN{"2.5.4.3", "Example CA", dtUTF8String}, O{"2.5.4.10", "Ax", dtUTF8String},
      CB{"2.5.4.3", "Example CB", dtUTF8String};
  // The "no text of its type" case holds identical bytes on both sides: values that give no text
  // of their type must still equal themselves and share a key.
  const struct {
    const char* Name;
    TName Left, Right;
    bool Equal;
  } Cases[] = {
      {"same", {{CN}, {O}}, {{CN}, {O}}, true},
      {"case and spaces", {{CN}}, {{{"2.5.4.3", "  example   ca", dtPrintableString}}}, true},
      {"attribute order in an RDN", {{CN, O}}, {{O, CN}}, true},
      {"RDN order", {{CN}, {O}}, {{O}, {CN}}, false},
      {"one RDN or two", {{CN, O}}, {{CN}, {O}}, false},
      {"another value", {{CN}}, {{{"2.5.4.3", "Example CB", dtUTF8String}}}, false},
      {"another attribute type", {{CN}}, {{{"2.5.4.11", "Example CA", dtUTF8String}}}, false},
      {"text and octets", {{CN}}, {{{"2.5.4.3", "Example CA", dtOctetString}}}, false},
      {"an extra RDN", {{CN}}, {{CN}, {O}}, false},
      {"no text of its type", {{{"2.5.4.3", "\xFF\xFE", dtUTF8String}}}, {{{"2.5.4.3", "\xFF\xFE", dtUTF8String}}},
       true},
      {"empty", {}, {}, true},
      // An RDN may repeat an attribute type: each attribute pairs with one
      // of the other's, so a name equals itself and equality goes both ways.
      {"a repeated type, itself", {{O}, {CN, CB}}, {{O}, {CN, CB}}, true},
      {"a repeated type, reordered", {{CN, CB}}, {{CB, CN}}, true},
      {"a repeated type against one value twice", {{CN, CN}}, {{CN, CB}}, false},
  };
  // Checking IsEqual in both directions and against key equality holds the key to exactly the same
  // classes as IsEqual, symmetric cases included.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto L = Make(C.Left), R = Make(C.Right);
    EXPECT_EQ(L->IsEqual(R.get()), C.Equal);
    EXPECT_EQ(R->IsEqual(L.get()), C.Equal);
    EXPECT_EQ(L->GetComparisonKey() == R->GetComparisonKey(), C.Equal);
  }
}

// Name and Value are public fields set directly. The text form depends on Name: "Name=Value" for
// DNSName, a "Directory Address: " prefix for DirectoryName, "OtherName: " for OtherName.
TEST(DistinguishedNames, GeneralNamesText) {
  TScGeneralName Dns, Url, Dir;
  Dns.Name = "DNSName";
  Dns.Value = "host.example";
  Url.Name = "URL";
  Url.Value = "HOST.example";
  EXPECT_EQ(Dns.GetAsString(), "DNSName=host.example");
  // The two values differ in letter case too and still compare equal.
  EXPECT_TRUE(Dns.IsEqual(&Url));  // the kinds are not compared
  TScDistinguishedName N;
  N.AddAttribute("2.5.4.3", "x", dtUTF8String);
  Dir.Name = "DirectoryName";
  // SetDirectoryName stores the structured name that IsEqualDirectoryName compares; Value is
  // filled separately with its text.
  Dir.SetDirectoryName(N);
  Dir.Value = N.GetAsString();
  EXPECT_EQ(Dir.GetAsString(), "Directory Address: CN=x");
  EXPECT_TRUE(Dir.IsEqualDirectoryName(&N));
  TScGeneralName Other;
  Other.Name = "OtherName";
  Other.Value = "1.2.3=v";
  EXPECT_EQ(Other.GetAsString(), "OtherName: 1.2.3=v");
}

// openssl writes a self-signed P-256 certificate. The subject has three RDNs, the last holding CN
// and OU through -multivalue-rdn, and subjectAltName carries five entries, one a directory name
// from the config's dir_sect.
TEST(DistinguishedNames, OpenSSLCertificate) {
  testtools::TTempDir Dir("axdn");
  const std::string D = Dir.Path().string();
  const auto R = testtools::RunCommand(
      "cd " + D +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
      "-multivalue-rdn -subj '/C=DE/O=Test Org/CN=host+OU=Unit' "
      "-addext 'subjectAltName=DNS:host.example,URI:http://x.example/,IP:10.0.0.1,"
      "email:a@example.org,dirName:dir_sect' -config <(printf '[req]\\ndistinguished_name=dn\\n"
      "[dn]\\n[dir_sect]\\nCN=Inner\\nO=Deep\\n') -outform DER -out c.der 2>/dev/null");
  // The first command builds its config by process substitution. If it fails, the config goes to
  // req.cnf and the command is run again; a second failure skips the test rather than failing it.
  if (!R.Ok()) {
    // Process substitution needs bash; fall back to a written file.
    testtools::WriteFile(Dir / "req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[dir_sect]\nCN=Inner\nO=Deep\n");
    const auto R2 = testtools::RunCommand(
        "cd " + D +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
        "-multivalue-rdn -subj '/C=DE/O=Test Org/CN=host+OU=Unit' -config req.cnf "
        "-addext 'subjectAltName=DNS:host.example,URI:http://x.example/,IP:10.0.0.1,"
        "email:a@example.org,dirName:dir_sect' -outform DER -out c.der 2>/dev/null");
    if (!R2.Ok()) GTEST_SKIP() << "openssl could not make the certificate";
  }
  std::ifstream In(Dir / "c.der", std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  const std::string Text = S.str();
  const TBytes Der(Text.begin(), Text.end());
  TScASN1Compiler C;
  // The certificate description lets the Subject and Extensions lexems be found by name.
  ASSERT_TRUE(C.ParseBytes(asn1_CERTIFICATE_DESC, Der));
  TScDistinguishedName Subject;
  Subject.Decode(C.GetLexemByName("Subject"));
  ASSERT_EQ(Subject.GetRDNCount(), 3);
  EXPECT_EQ(Subject.GetValueByName("O"), "Test Org");
  // RDN index 2 is the third one, the multi-valued CN+OU.
  EXPECT_EQ(Subject.GetRDN(2)->GetCount(), 2);
  EXPECT_EQ(Subject.GetValueByName("OU"), "Unit");
  // Re-encoding gives openssl's octets.
  TBytes Mine;
  Subject.Encode(Mine);
  // Matching openssl's own octets shows that decoding and encoding again keep the attribute order,
  // the string types and the RDN grouping.
  EXPECT_EQ(Mine, C.GetLexemByName("Subject")->GetEncodedData());

  TScLexemInfo* Exts = C.GetLexemByName("Extensions");
  TScGeneralNames Names;
  for (int32_t I = 0; I < Exts->GetItemCount(); ++I) {
    TScLexemInfo* E = Exts->GetItem(I);
    if (E->GetLexemByName("ExtnID")->GetAsOID() != "2.5.29.17") continue;
    TScASN1Compiler San;
    ASSERT_TRUE(San.ParseBytes(asn1_ALTERNATIVE_NAME_EXTENSION_DESC,
                               E->GetLexemByName("ExtnValue")->GetAsBytes()));
    Names.Decode(San.GetLexemByName("GeneralNames"));
  }
  ASSERT_EQ(Names.Count(), 5);
  // The entries keep openssl's order. The IP address is written as spaced hex bytes, and the
  // directory name shows its RDNs joined by "; ".
  EXPECT_EQ(Names.GetAsString(),
            "DNSName=host.example; URL=http://x.example/; IPAddress=0a 00 00 01; "
            "Rfc822Name=a@example.org; Directory Address: CN=Inner; O=Deep");
  // FindByName ignores letter case and returns nullptr for a kind that is absent.
  EXPECT_EQ(Names.FindByName("dnsname")->Value, "host.example");
  EXPECT_EQ(Names.FindByName("X400Address"), nullptr);
  TScDistinguishedName Inner;
  Inner.AddAttribute("2.5.4.3", "Inner", dtUTF8String);
  Inner.AddAttribute("2.5.4.10", "Deep", dtUTF8String);
  // The name is built here independently of the certificate; it must match the directory-name
  // entry decoded from the extension.
  EXPECT_TRUE(Names.ContainsDirectoryName(&Inner));
}

}  // namespace
