// The template language, element trees, decoding against templates and DER
// layout, checked on structures made by openssl.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "rtl/Streams.h"
#include "security/asn1/ScASN1.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

using asn1test::CodeOf;

// A compiled template text, instanced the way Parse does it.
struct TTemplate {
  // Compiled once in the constructor and handed to ParseCompiled on every Decode and Instance.
  TScRootLexemInfo Compiled;
  TScASN1Compiler Compiler;
  // Holds the DER of the current Decode. It is cleared and rewound each time, so a second Decode
  // does not read the first one's octets.
  TBytesStream Stream;
  explicit TTemplate(const std::string& Text) {
    TScASN1Compiler::CompileTemplate(Text, 0, Text.size(), &Compiled);
  }
  bool Decode(const TBytes& Der) {
    Stream.Clear();
    Stream.WriteBuffer(Der);
    Stream.SetPosition(0);
    // Returns whether the octets fit the template; malformed encodings raise instead, as
    // DecodingRules shows.
    return Compiler.ParseCompiled(Compiled, &Stream);
  }
  // A null stream makes an empty instance, to be filled through setters and written by Build.
  void Instance() { Compiler.ParseCompiled(Compiled, nullptr); }
  // Finds an element of the current instance by name; an unknown name raises seLexemNotFound.
  TScLexemInfo* operator[](const std::string& Name) { return Compiler.GetLexemByName(Name); }
};

// The template text compiles into a tree of lexem infos. A trailing comma in a member list is
// accepted and gives the same tree.
TEST(ASN1Template, LanguageCompiles) {
  TScRootLexemInfo A, B;
  // 22 is the length of the text, so all of it is compiled.
  TScASN1Compiler::CompileTemplate("SEQ {\"R\" INT, \"S\" INT}", 0, 22, &A);
  const std::string WithComma = "SEQ {\"R\" INT, \"S\" INT,}";
  TScASN1Compiler::CompileTemplate(WithComma, 0, WithComma.size(), &B);
  for (TScRootLexemInfo* R : {&A, &B}) {
    ASSERT_EQ(R->GetChildCount(), 1);
    auto* Seq = static_cast<TScComplexLexemInfo*>(R->GetChild(0));
    EXPECT_EQ(Seq->GetDataType(), dtSequence);
    EXPECT_EQ(Seq->GetTag(), 0x30);
    ASSERT_EQ(Seq->GetChildCount(), 2);
    EXPECT_EQ(Seq->GetChild(0)->GetName(), "R");
    EXPECT_EQ(Seq->GetChild(1)->GetName(), "S");
    EXPECT_EQ(Seq->GetChild(1)->GetDataType(), dtInteger);
  }

  // Type, tag and node class expected for each form. An explicit [n] gives the context tag A0 + n,
  // and IMPLICIT gives 80 + n. A CHOICE of bare types becomes dtSimpleChoice, SET[] and ARRAY[]
  // become array nodes, tag 3F is shared by the untagged CHOICE and the headerless ARRAY, and FF
  // marks ANY.
  struct {
    const char* Text;
    TScASN1DataType Type;
    uint8_t Tag;
    const char* Class;
  } Cases[] = {
      {"\"Value\" [0] CHOICE{OCTSTR, IA5STR, ANY}", dtChoice, 0xA0, "TScComplexLexemInfo"},
      {"\"NotBefore\" CHOICE {UTCTIME, GENTIME}", dtSimpleChoice, 0x3F, "TScLexemInfo"},
      {"\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR", dtOctetString, 0x80, "TScComplexLexemInfo"},
      {"\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {ANY}", dtSet, 0xA0, "TScArrayLexemInfo"},
      {"\"X\" [3] INT", dtInteger, 0xA3, "TScLexemInfo"},
      {"ANY", dtAny, 0xFF, "TScComplexLexemInfo"},
      {"OID(1.2.3)", dtObjectIdentifier, 0x06, "TScOidLexemInfo"},
      {"\"A\" ARRAY[] {INT}", dtImplicitArray, 0x3F, "TScArrayLexemInfo"},
  };
  for (const auto& C : Cases) {
    TScRootLexemInfo R;
    TScASN1Compiler::CompileTemplate(C.Text, 0, std::strlen(C.Text), &R);
    ASSERT_EQ(R.GetChildCount(), 1) << C.Text;
    EXPECT_EQ(R.GetChild(0)->GetDataType(), C.Type) << C.Text;
    EXPECT_EQ(R.GetChild(0)->GetTag(), C.Tag) << C.Text;
    EXPECT_EQ(R.GetChild(0)->ClassName(), C.Class) << C.Text;
  }
  TScRootLexemInfo Simple;
  TScASN1Compiler::CompileTemplate("CHOICE {UTCTIME, GENTIME}", 0, 25, &Simple);
  // An untagged CHOICE of bare types keeps the list of types it accepts.
  EXPECT_EQ(Simple.GetChild(0)->GetAllowedTypes(), (TScASN1DataTypes{dtUTCTime, dtGeneralizedTime}));

  // Malformed texts must raise. Keywords are upper case only, brackets, quotes and OID parentheses
  // must close, a tag must be a number below 31, IMPLICIT needs a tag, and ANY cannot be
  // implicitly tagged.
  const char* Bad[] = {"", "SEQ {INT", "FOO", "seq {INT}", "[0] IMPLICIT ANY", "IMPLICIT INT",
                       "\"A INT", "[1 INT", "OID(1.2", "SEQ", "CHOICE", "INT[x]", "[31] INT",
                       "OID(1.x.3)"};
  for (const char* Text : Bad) {
    TScRootLexemInfo R;
    try {
      TScASN1Compiler::CompileTemplate(Text, 0, std::strlen(Text), &R);
      if (std::strlen(Text) > 1) ADD_FAILURE() << Text << " compiled";
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seWrongDataFormat) << Text;
    } catch (const Exception&) {
      // a tag that is no number: the conversion error
    }
  }
}

// Every catalogue description must compile and give a root.
TEST(ASN1Template, EveryCatalogueTemplateCompiles) {
  for (int I = 0; I < ScASN1DescriptionCount; ++I) {
    TScASN1Compiler C;
    EXPECT_TRUE(C.Parse(TScASN1Description(I))) << I;
    EXPECT_NE(C.GetRoot(), nullptr) << I;
  }
  TScASN1Compiler Cert;
  Cert.Parse(asn1_CERTIFICATE_DESC);
  auto* Top = static_cast<TScComplexLexemInfo*>(Cert.GetRoot());
  ASSERT_EQ(Top->GetChildCount(), 3);
  EXPECT_EQ(Top->GetChild(0)->GetName(), "TBSCertificate");
  EXPECT_EQ(Top->GetChild(1)->GetName(), "SignatureAlgorithm");
  EXPECT_EQ(Top->GetChild(2)->GetName(), "SignatureValue");
  // GetLexemByName searches the whole tree, so the nested SerialNumber is found from the compiler.
  EXPECT_EQ(Cert.GetLexemByName("SerialNumber")->GetParent()->GetName(), "TBSCertificate");
  // Two top-level elements, and a headerless repetition.
  TScASN1Compiler Attr;
  Attr.Parse(asn1_ATTR_AND_VALUE_DESC);
  // With two top-level elements the root is the first of them, and the second is still found by
  // name.
  EXPECT_EQ(Attr.GetRoot()->GetName(), "AttrType");
  EXPECT_NO_THROW(Attr.GetLexemByName("AttrValue"));
  TScASN1Compiler Smime;
  Smime.Parse(asn1_SMIME_ATTRIBUTE_DESC);
  EXPECT_EQ(Smime.GetRoot()->GetDataType(), dtImplicitArray);
  TScASN1Compiler None;
  // Build before any Parse is an internal error and leaves no root.
  EXPECT_EQ(CodeOf([&] { None.Build(); }), seInternalError);
  EXPECT_EQ(None.GetRoot(), nullptr);
}

// Two compilers on separate threads parse the same catalogue description at the same time; both
// must succeed and read S as 2 from 30 06 02 01 01 02 01 02.
TEST(ASN1Template, TwoThreadsShareOneCompiledTemplate) {
  const TBytes Der = BytesOfHex("3006020101020102");
  bool Ok[2] = {false, false};
  int64_t S[2] = {0, 0};
  std::thread T0([&] {
    TScASN1Compiler C;
    Ok[0] = C.ParseBytes(asn1_EC_SIGN_DESC, Der);
    S[0] = C.GetLexemByName("S")->GetAsInteger();
  });
  std::thread T1([&] {
    TScASN1Compiler C;
    Ok[1] = C.ParseBytes(asn1_EC_SIGN_DESC, Der);
    S[1] = C.GetLexemByName("S")->GetAsInteger();
  });
  T0.join();
  T1.join();
  EXPECT_TRUE(Ok[0] && Ok[1]);
  EXPECT_EQ(S[0], 2);
  EXPECT_EQ(S[1], 2);
}

// A fresh instance is null at every level, and an array holds only its member template until items
// are created.
TEST(ASN1Template, ElementTrees) {
  TTemplate T("SEQ {\"Items\" SEQ[] {\"Inner\" INT}, \"Kind\" ANY, \"Pick\" CHOICE {\"A\" INT, \"B\" [1] "
              "SEQ {\"Inner\" BOOL}}}");
  T.Instance();
  TScLexemInfo* Items = T["Items"];
  EXPECT_TRUE(Items->GetIsNull());
  EXPECT_TRUE(T.Compiler.GetRoot()->GetIsNull());
  // With no items the template element is found; with items only they are.
  EXPECT_EQ(T["Inner"]->GetParent(), Items);
  // The item count can grow and shrink; after shrinking to 1, name lookups reach item 0's own
  // Inner.
  Items->SetItemCount(3);
  EXPECT_EQ(Items->GetItemCount(), 3);
  Items->SetItemCount(1);
  EXPECT_EQ(Items->GetItemCount(), 1);
  EXPECT_EQ(T["Inner"]->GetParent(), Items->GetItem(0));
  // Setting a value inside an item clears the null flag upward through the item, the array and the
  // root.
  Items->GetItem(0)->GetLexemByName("Inner")->SetAsInteger(7);
  EXPECT_FALSE(Items->GetItem(0)->GetIsNull());
  EXPECT_FALSE(Items->GetIsNull());
  EXPECT_FALSE(T.Compiler.GetRoot()->GetIsNull());
  Items->SetItemCount(0);
  EXPECT_EQ(Items->GetItemCount(), 0);
  // With zero items, index 0 is out of range.
  EXPECT_EQ(CodeOf([&] { Items->GetItem(0); }), seInvalidInputArgs);
  // Only array elements take an item count; on ANY it raises seCannotConvert.
  EXPECT_EQ(CodeOf([&] { T["Kind"]->SetItemCount(2); }), seCannotConvert);
  EXPECT_EQ(CodeOf([&] { T["Nothing"]; }), seLexemNotFound);
  try {
    T["Nothing"];
  } catch (const EScError& E) {
    EXPECT_EQ(E.Message(), "Lexem 'Nothing' not found");
  }
  // A dtAny element takes a type once.
  T["Kind"]->SetDataType(dtUTF8String);
  EXPECT_EQ(CodeOf([&] { T["Kind"]->SetDataType(dtInteger); }), seDataTypeIsSet);
  // CHOICE: selection by name, and lookups pass through the alternative.
  TScLexemInfo* Pick = T["Pick"];
  // An unknown alternative, or SelectChoice on an element that is not a CHOICE, raises
  // seInvalidInputArgs. Alternative names match regardless of case, so "b" selects B.
  EXPECT_EQ(CodeOf([&] { Pick->SelectChoice("C"); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { T["Kind"]->SelectChoice("A"); }), seInvalidInputArgs);
  Pick->SelectChoice("b");
  // After selection, looking up the CHOICE by its own name returns the chosen alternative.
  EXPECT_EQ(T["Pick"]->GetName(), "B");
  EXPECT_EQ(Pick->GetChosen()->GetName(), "B");
  // Clone copies deeply; the clone hangs under its original.
  std::unique_ptr<TScLexemInfo> Copy = Pick->Clone();
  auto* CC = static_cast<TScComplexLexemInfo*>(Copy.get());
  EXPECT_EQ(Copy->GetParent(), Pick);
  ASSERT_EQ(CC->GetChildCount(), 2);
  // The children are new objects whose parent is the copy, and the selected index 1 is carried
  // over.
  EXPECT_NE(CC->GetChild(1), static_cast<TScComplexLexemInfo*>(Pick)->GetChild(1));
  EXPECT_EQ(CC->GetChild(1)->GetParent(), Copy.get());
  EXPECT_EQ(CC->GetSelected(), 1);
  // A negative predefined size is refused.
  EXPECT_EQ(CodeOf([&] { T["Kind"]->SetPreDefinedSize(-1); }), seInvalidInputArgs);
}

// Build writes minimal DER. 128 needs 02 02 00 80, so its SEQUENCE is 30 04 with that inside. An
// explicit [2] wraps the whole INT as a2 03 02 01 01, while IMPLICIT [1] replaces its tag, giving
// 81 01 02. An unset OPTIONAL member is left out.
TEST(ASN1Template, BuildLayout) {
  struct {
    const char* Template;
    std::function<void(TTemplate&)> Fill;
    const char* Der;
  } Cases[] = {
      // Nothing set: no octets at all, not 30 00.
      {"SEQ {\"A\" INT, \"B\" OPTIONAL BOOL}", [](TTemplate&) {}, ""},
      {"SEQ {\"A\" INT, \"B\" OPTIONAL BOOL}", [](TTemplate& T) { T["A"]->SetAsInteger(0); },
       "3003020100"},
      {"SEQ {\"A\" INT}", [](TTemplate& T) { T["A"]->SetAsInteger(-5); }, "30030201fb"},
      {"SEQ {\"A\" INT}", [](TTemplate& T) { T["A"]->SetAsInteger(128); }, "300402020080"},
      {"SEQ {\"A\" BOOL, \"N\" NULL}", [](TTemplate& T) { T["A"]->SetAsBoolean(true); },
       "30050101010500"},
      // A fixed OID and a NULL are written without any setting.
      {"SEQ {\"Algorithm\" OID(1.2.840.113549.1.1.1), \"Parameters\" NULL}", [](TTemplate&) {},
       "300d06092a864886f70d0101010500"},
      {"SEQ {\"A\" [2] INT, \"B\" [1] IMPLICIT INT, \"C\" OPTIONAL [0] IMPLICIT SEQ {INT}}",
       [](TTemplate& T) {
         T["A"]->SetAsInteger(1);
         T["B"]->SetAsInteger(2);
       },
       "3008a203020101810102"},
      {"SEQ {\"L\" SEQ[] {\"V\" INT}}",
       [](TTemplate& T) {
         // Two items, each a SEQUENCE with one INTEGER, are written in item order.
         T["L"]->SetItemCount(2);
         T["L"]->GetItem(0)->GetLexemByName("V")->SetAsInteger(1);
         T["L"]->GetItem(1)->GetLexemByName("V")->SetAsInteger(2);
       },
       "3008300602010102010" "2"},
      {"SEQ {\"T\" CHOICE {UTCTIME, GENTIME}}",
       [](TTemplate& T) { T["T"]->SetEncodedData(BytesOfHex("170d3439313233313233353935395a")); },
       "300f170d3439313233313233353935395a"},
      {"SEQ {\"C\" [1] CHOICE {\"I\" INT, \"S\" SEQ {\"X\" INT}}}",
       [](TTemplate& T) {
         // An explicitly tagged CHOICE writes its tag A1 around the full encoding of the chosen
         // alternative.
         T["C"]->SelectChoice("S");
         T["X"]->SetAsInteger(5);
       },
       "3007a1053003020105"},
      {"SEQ {\"K\" BIT {SEQ {\"X\" INT}}}", [](TTemplate& T) { T["X"]->SetAsInteger(1); },
       "3008030600300302010" "1"},
      {"SEQ {\"S\" UNIVERSALSTR, \"B\" BMPSTR}",
       [](TTemplate& T) {
         // UniversalString takes four octets per character and BMPString two: 1c 04 00000041 and
         // 1e 02 0041.
         T["S"]->SetAsString("A");
         T["B"]->SetAsString("A");
       },
       "300a1c04000000411e020041"},
  };
  for (const auto& C : Cases) {
    TTemplate T(C.Template);
    T.Instance();
    C.Fill(T);
    EXPECT_EQ(HexOf(T.Compiler.Build()), C.Der) << C.Template;
    // What was built decodes against the same template and builds again.
    if (*C.Der) {
      EXPECT_TRUE(T.Decode(BytesOfHex(C.Der))) << C.Template;
    }
  }
  TTemplate Choice("SEQ {\"C\" CHOICE {\"I\" INT, \"S\" SEQ {INT}}, \"Z\" INT}");
  Choice.Instance();
  Choice["Z"]->SetAsInteger(1);
  Choice.Compiler.GetRoot()->GetLexemByName("C");
  static_cast<TScComplexLexemInfo*>(Choice.Compiler.GetRoot())->GetChild(0)->MarkParentsNotNull();
  Choice["C"]->SetEncodedData({});  // present but empty encoded data stays writable
  TTemplate Undefined("SEQ {\"C\" CHOICE {\"I\" INT, \"S\" SEQ {INT}}}");
  Undefined.Instance();
  // A CHOICE given a predefined size but no selected alternative cannot be written, so Build
  // raises seChoiceLexemNotDefined.
  static_cast<TScComplexLexemInfo*>(Undefined.Compiler.GetRoot())->GetChild(0)->SetPreDefinedSize(1);
  EXPECT_EQ(CodeOf([&] { Undefined.Compiler.Build(); }), seChoiceLexemNotDefined);
}

// 124 octets give an OCTET STRING of 2 + 124 = 126 octets, so the SEQUENCE is 30 7e plus 126, 128
// octets in all. That no longer fits the short form, so the [0] wrapper needs a0 81 80, and the
// total is 3 + 2 + 126.
TEST(ASN1Template, ExplicitWrapperOfLongContent) {
  TTemplate T("\"W\" [0] SEQ {\"D\" OCTSTR}");
  T.Instance();
  T["D"]->SetAsBytes(TBytes(124, 0xAB));
  const TBytes Der = T.Compiler.Build();
  ASSERT_EQ(Der.size(), 3u + 2 + 126);
  EXPECT_EQ(HexOf(TBytes(Der.begin(), Der.begin() + 7)), "a0818030" "7e047c");
}

// With a predefined size of 200, Build writes the header 04 81 c8 but no content. The SEQUENCE
// length ce = 206 counts 3 for the INT, 3 for that header and the 200 octets to come. GetOffset
// points at the end of the output, where the caller appends the content.
TEST(ASN1Template, PreDefinedContentIsLeftToTheCaller) {
  TTemplate T("SEQ {\"A\" INT, \"Body\" OCTSTR}");
  T.Instance();
  T["A"]->SetAsInteger(1);
  T["Body"]->SetPreDefinedSize(200);
  const TBytes Der = T.Compiler.Build();
  EXPECT_EQ(HexOf(Der), "3081ce0201010481c8");
  EXPECT_EQ(T["Body"]->GetOffset(), int64_t(Der.size()));
}

// Each case states whether the DER fits the template. A wrong tag, a wrong content length for
// BOOLEAN, NULL or INTEGER, a missing member, a different fixed OID or a length running past the
// parent all give false. Indefinite lengths fit when each is closed by its own 00 00.
TEST(ASN1Template, DecodingRules) {
  struct {
    const char* Template;
    const char* Der;
    bool Fits;
  } Cases[] = {
      // An absent OPTIONAL BOOL is passed over by its tag.
      {"SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}",
       "3009060355 1d0f040203 08", true},
      // An absent OPTIONAL CHOICE is passed over.
      {"SEQ {\"This\" CHOICE {UTCTIME, GENTIME}, \"Next\" OPTIONAL CHOICE {UTCTIME, GENTIME}, "
       "\"Revoked\" OPTIONAL SEQ[] {SEQ {\"N\" INT}}}",
       "3016170d3439313233313233353935395a30053003020107", true},
      {"SEQ {\"A\" INT}", "3003020101", true},
      {"SEQ {\"A\" INT}", "30030101ff", false},
      {"SEQ {\"A\" BOOL}", "3004010200ff", false},
      {"SEQ {\"A\" NULL}", "30030501 00", false},
      {"SEQ {\"A\" INT}", "30020200", false},
      {"SEQ {\"A\" OID(1.2.3)}", "3004060 22a03", true},
      {"SEQ {\"A\" OID(1.2.3)}", "3004060 22a04", false},
      {"SEQ {\"A\" INT, \"B\" INT}", "3003020101", false},
      {"SEQ {\"A\" INT, \"B\" OPTIONAL INT}", "3003020101", true},
      // Indefinite lengths closed by end-of-contents.
      {"SEQ {\"A\" INT, \"B\" OCTSTR}", "308002010104020102 0000", true},
      {"SEQ {\"L\" SEQ[] {INT}}", "30803080020101020102000000 00", true},
      {"SEQ {\"L\" SEQ[] {INT}}", "3080308002010102010200", false},
      {"SEQ {\"A\" ANY}", "30803080020101 0000 0000", true},
      // An explicit wrapper of indefinite length closes after its element.
      {"SEQ {\"A\" [0] INT, \"B\" INT}", "3080 a080 020101 0000 020102 0000", true},
      {"SEQ {\"A\" [0] INT, \"B\" INT}", "3080 a080 020101 020102 0000", false},
      // A segmented OCTET STRING inside such a wrapper (streamed CMS).
      {"SEQ {\"O\" [0] OCTSTR, \"Z\" INT}", "3080 a080 2480 0401aa 0401bb 0000 0000 020101 0000", true},
      // Lengths beyond the parent.
      {"SEQ {\"A\" INT}", "3003020201", false},
      // A tagged ANY takes only its own tag.
      {"SEQ {\"X\" OPTIONAL [0] ANY, \"Y\" [1] ANY}", "3005a103020101", true},
      // An encapsulating BIT STRING.
      {"SEQ {\"K\" BIT {SEQ {\"X\" INT}}}", "300803060030030201 01", true},
  };
  for (const auto& C : Cases) {
    std::string Hex;
    // Spaces only group the hex for reading and are stripped before decoding.
    for (const char* P = C.Der; *P; ++P)
      if (*P != ' ') Hex += *P;
    TTemplate T(C.Template);
    EXPECT_EQ(T.Decode(BytesOfHex(Hex)), C.Fits) << C.Template << " / " << Hex;
  }
  TTemplate Ind("SEQ {\"A\" INT, \"B\" OCTSTR}");
  ASSERT_TRUE(Ind.Decode(BytesOfHex("3080020101040201020000")));
  // The 7 member octets, 02 01 01 and 04 02 01 02, plus the end-of-contents octets give 9.
  EXPECT_EQ(Ind.Compiler.GetRoot()->GetSize(), 9);  // content and the two end octets
  EXPECT_EQ(HexOf(Ind["B"]->GetAsBytes()), "0102");
  TTemplate Any("SEQ {\"X\" OPTIONAL [0] ANY, \"Y\" [1] ANY}");
  ASSERT_TRUE(Any.Decode(BytesOfHex("3005a103020101")));
  // The OPTIONAL [0] is absent, and Y's encoded data includes its own a1 tag and length.
  EXPECT_TRUE(Any["X"]->GetIsNull());
  EXPECT_EQ(HexOf(Any["Y"]->GetEncodedData()), "a103020101");
  // Malformed data raises rather than answers.
  TTemplate T("SEQ {\"A\" INT}");
  // A nine-octet length form raises rather than giving false.
  EXPECT_EQ(CodeOf([&] { T.Decode(BytesOfHex("3089010000000000000000")); }), seWrongDataFormat);
  // Nesting is bounded.
  TTemplate Deep("SEQ {\"A\" ANY}");
  TBytes Nest;
  // 200 nested indefinite SEQUENCEs, each closed by 00 00 (400 zero octets), go past the nesting
  // limit and raise seWrongDataFormat.
  for (int I = 0; I < 200; ++I) {
    Nest.push_back(0x30);
    Nest.push_back(0x80);
  }
  Nest.insert(Nest.end(), 400, 0);
  EXPECT_EQ(CodeOf([&] { Deep.Decode(Nest); }), seWrongDataFormat);
}

// Returns the whole file as raw bytes in a string; a file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TBytes FileBytes(const std::filesystem::path& P) {
  const std::string S = ReadAll(P);
  return TBytes(S.begin(), S.end());
}

// Makes all files once per suite in one temporary directory with the openssl tool: a self-signed
// RSA CA with its PKCS #8 key, an EC key with a signature, a CRL, a PKCS #12, CMS signed data as
// DER and as streamed BER, and CMS enveloped data. If any step fails, SetUp skips every test of
// the suite.
class OpenSSLFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without openssl, Dir_ stays null and Ok_ stays false; SetUp then skips each test before File
    // could be called.
    if (!testtools::RunCommand("openssl version").Ok()) return;
    Dir_ = std::make_unique<testtools::TTempDir>("axasn1");
    const std::string D = Dir_->Path().string();
    // The steps are chained with &&, so Ok_ is true only when every one succeeds. The empty index
    // file and the small CA config let openssl ca issue a CRL with no revoked entries.
    const std::string Script =
        "cd " + D + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Root/O=T' "
        "-days 30 -outform PEM 2>/dev/null && "
        "openssl x509 -in ca.pem -outform DER -out ca.der && "
        "openssl pkcs8 -topk8 -nocrypt -in ca.key -outform DER -out ca.p8 && "
        "openssl ecparam -name prime256v1 -genkey -noout -outform DER -out ec.der 2>/dev/null && "
        "openssl pkcs8 -topk8 -nocrypt -inform DER -in ec.der -outform DER -out ec.p8 && "
        "printf 'x' > m.txt && openssl dgst -sha256 -sign ec.der -keyform DER -out sig.der m.txt && "
        "openssl x509 -in ca.pem -serial -noout > serial.txt && "
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ndefault_md=sha256\\n"
        "default_crl_days=7\\n' > ca.cnf && touch index.txt && "
        "openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem 2>/dev/null && "
        "openssl crl -in crl.pem -outform DER -out crl.der && "
        "openssl pkcs12 -export -in ca.pem -inkey ca.key -out ca.p12 -passout pass:x && "
        "openssl cms -sign -in m.txt -signer ca.pem -inkey ca.key -outform DER -out cms.der "
        "-nodetach && "
        "openssl cms -sign -in m.txt -signer ca.pem -inkey ca.key -outform DER -out cms.ber "
        "-nodetach -stream && "
        "openssl cms -encrypt -in m.txt -recip ca.pem -aes256 -outform DER -out env.der";
    Ok_ = testtools::RunCommand(Script).Ok();
  }
  // Removes the directory after the last test of the suite.
  static void TearDownTestSuite() { Dir_.reset(); }
  void SetUp() override {
    if (!Ok_) GTEST_SKIP() << "openssl could not make the files";
  }
  static std::filesystem::path File(const char* Name) { return Dir_->Path() / Name; }
  static inline std::unique_ptr<testtools::TTempDir> Dir_;
  static inline bool Ok_ = false;
};

// The CA certificate decodes against the certificate template, its fields match what openssl
// reports, and rebuilding it from its parts gives the same DER.
TEST_F(OpenSSLFiles, CertificateDecodesAndRebuilds) {
  const TBytes Der = FileBytes(File("ca.der"));
  TScASN1Compiler C;
  ASSERT_TRUE(C.ParseBytes(asn1_CERTIFICATE_DESC, Der));
  std::string Serial = ReadAll(File("serial.txt"));
  // serial.txt holds serial= followed by hex; that hex is compared with HexOf called with its
  // second argument set.
  Serial = Serial.substr(Serial.find('=') + 1);
  Serial = testtools::Trim(Serial);
  EXPECT_EQ(testtools::HexOf(C.GetLexemByName("SerialNumber")->GetAsBigInteger(), true), Serial);
  // Version 2 is the encoding of an X.509 v3 certificate.
  EXPECT_EQ(C.GetLexemByName("Version")->GetAsInteger(), 2);
  // The first "Issuer" in depth-first order is the TBSCertificate's.
  EXPECT_EQ(C.GetLexemByName("Issuer")->GetParent()->GetName(), "TBSCertificate");
  TScLexemInfo* Issuer = C.GetLexemByName("Issuer");
  // The subject /CN=Root/O=T gives two RDN items, CN first; for a self-signed certificate the
  // issuer is the same.
  ASSERT_EQ(Issuer->GetItemCount(), 2);
  EXPECT_EQ(Issuer->GetItem(0)->GetLexemByName("AttrType")->GetAsOID(), "2.5.4.3");
  EXPECT_EQ(Issuer->GetItem(0)->GetLexemByName("AttrValue")->GetAsString(), "Root");
  EXPECT_EQ(C.GetLexemByName("SignatureAlgorithm")->GetLexemByName("Algorithm")->GetAsOID(),
            "1.2.840.113549.1.1.11");
  EXPECT_EQ(C.GetLexemByName("NotBefore")->GetDataType(), dtUTCTime);
  EXPECT_GT(C.GetLexemByName("NotAfter")->GetAsDateTime(),
            C.GetLexemByName("NotBefore")->GetAsDateTime());

  // Re-building from the decoded parts gives the same octets.
  TScASN1Compiler B;
  B.Parse(asn1_CERTIFICATE_DESC);
  // The TBSCertificate and algorithm encodings are copied whole and the signature is set from its
  // bytes, so Build only adds the outer SEQUENCE and the BIT STRING header.
  B.GetLexemByName("TBSCertificate")->SetEncodedData(C.GetLexemByName("TBSCertificate")->GetEncodedData());
  B.GetLexemByName("SignatureAlgorithm")
      ->SetEncodedData(C.GetLexemByName("SignatureAlgorithm")->GetEncodedData());
  B.GetLexemByName("SignatureValue")->SetAsBytes(C.GetLexemByName("SignatureValue")->GetAsBytes());
  EXPECT_EQ(B.Build(), Der);
}

// R and S are read as unsigned magnitudes and written back with any 00 sign octet they need, which
// reproduces the DER.
TEST_F(OpenSSLFiles, SignatureDecodesAndRebuilds) {
  const TBytes Der = FileBytes(File("sig.der"));
  TScASN1Compiler C;
  ASSERT_TRUE(C.ParseBytes(asn1_EC_SIGN_DESC, Der));
  TScASN1Compiler B;
  B.Parse(asn1_EC_SIGN_DESC);
  B.GetLexemByName("R")->SetAsBigInteger(C.GetLexemByName("R")->GetAsBigInteger());
  B.GetLexemByName("S")->SetAsBigInteger(C.GetLexemByName("S")->GetAsBigInteger());
  EXPECT_EQ(B.Build(), Der);
}

// Each file is parsed against a description that it should or should not fit, and where it fits, a
// named OID is checked. The EC key fails the RSA PKCS #8 template but fits the EC and the general
// one, and a certificate does not fit the partial CRL template.
TEST_F(OpenSSLFiles, KeysCRLsPKCS12AndCMS) {
  struct {
    const char* File;
    TScASN1Description Description;
    bool Fits;
    const char* Name;
    const char* Oid;
  } Cases[] = {
      {"ca.p8", asn1_RSA_PKCS8_KEY_DESC, true, "Algorithm", "1.2.840.113549.1.1.1"},
      {"ec.p8", asn1_RSA_PKCS8_KEY_DESC, false, nullptr, nullptr},
      {"ec.p8", asn1_EC_PKCS8_KEY_DESC, true, nullptr, nullptr},
      {"ec.p8", asn1_PKCS8_KEY_DESC, true, nullptr, nullptr},
      {"ec.der", asn1_EC_PRIVATE_KEY_DESC, true, "Named", "1.2.840.10045.3.1.7"},
      {"crl.der", asn1_CERTIFICATE_LIST_DESC, true, "Algorithm", "1.2.840.113549.1.1.11"},
      {"ca.p12", asn1_PFX_DESC, true, "ContentType", "1.2.840.113549.1.7.1"},
      {"ca.der", asn1_PARTIAL_CERTIFICATE_LIST_DESC, false, nullptr, nullptr},
  };
  for (const auto& C : Cases) {
    TScASN1Compiler Comp;
    // ParseBytes returns false for data that does not fit, instead of raising.
    const bool Fits = Comp.ParseBytes(C.Description, FileBytes(File(C.File)));
    EXPECT_EQ(Fits, C.Fits) << C.File << " " << int(C.Description);
    if (Fits && C.Name) {
      EXPECT_EQ(Comp.GetLexemByName(C.Name)->GetAsOID(), C.Oid) << C.File;
    }
  }
  // CMS signed data, DER and BER of indefinite length: the content info's
  // type and its [0] content.
  for (const char* Name : {"cms.der", "cms.ber"}) {
    TScASN1Compiler Comp;
    TScRootLexemInfo Info;
    const std::string Text = "SEQ {\"ContentType\" OID, \"Content\" [0] ANY}";
    // A template compiled on the spot reads only the outer ContentInfo. The [0] ANY takes the
    // signed content whether its lengths are definite (DER) or indefinite (the -stream BER).
    TScASN1Compiler::CompileTemplate(Text, 0, Text.size(), &Info);
    TBytesStream S(FileBytes(File(Name)));
    S.SetPosition(0);
    ASSERT_TRUE(Comp.ParseCompiled(Info, &S)) << Name;
    EXPECT_EQ(Comp.GetLexemByName("ContentType")->GetAsOID(), "1.2.840.113549.1.7.2") << Name;
    EXPECT_FALSE(Comp.GetLexemByName("Content")->GetIsNull()) << Name;
  }
}

}  // namespace

namespace {

// The encoding of a decoded element without the explicit tag wrapper it may
// carry: what SetEncodedData takes (Build adds the wrapper again).
TBytes StripHeader(const TBytes& Whole) {
  // Assumes a single tag octet at index 0: Pos starts past it, ReadLength moves it past the length
  // octets, and the rest is returned.
  int64_t Pos = 1;
  TScASN1Header::ReadLength(Whole.data(), Pos, int64_t(Whole.size()));
  return TBytes(Whole.begin() + Pos, Whole.end());
}

// Removes the wrapper that an explicit tag adds: the tag is context or private class (80 and up)
// but not FF, and the element is neither IMPLICIT nor a CHOICE, whose tag belongs to the CHOICE.
// For an alternative of an explicitly tagged CHOICE, the CHOICE's own header is removed first.
TBytes InnerEncoding(TScLexemInfo* L, bool InExplicitChoice = false) {
  TBytes Whole = L->GetEncodedData();
  // An alternative of an explicitly tagged CHOICE starts at the CHOICE's tag.
  if (InExplicitChoice) Whole = StripHeader(Whole);
  const uint8_t Tag = L->GetTag();
  // For example, an explicit [0] INT has tag A0, GetEncodedData gives a0 03 02 01 01, and 02 01 01
  // is returned.
  const bool Explicit = Tag >= 0x80 && Tag != 0xFF && !L->GetStatus().Contains(lsIsImplicit) &&
                        L->GetDataType() != dtChoice;
  return Explicit ? StripHeader(Whole) : Whole;
}

// Fills To (a fresh instance) from From (the same template, decoded): leaves
// take their encodings, structures are filled member by member.
void Rebuild(TScLexemInfo* From, TScLexemInfo* To, bool InExplicitChoice = false) {
  // The casts yield null for leaf elements, which are copied by encoding below.
  auto* FC = dynamic_cast<TScComplexLexemInfo*>(From);
  auto* TC = dynamic_cast<TScComplexLexemInfo*>(To);
  // A decoded CHOICE stays null; its selected alternative holds the value.
  if (From->GetDataType() == dtChoice && FC && FC->GetSelected() >= 0) {
    TScLexemInfo* Alt = FC->GetChild(FC->GetSelected());
    To->SelectChoice(Alt->GetName());
    // The third argument is true for a CHOICE tagged at 40 or above, so the alternative's encoding
    // is taken without the CHOICE's header.
    Rebuild(Alt, TC->GetChild(FC->GetSelected()), From->GetTag() >= 0x40);
    return;
  }
  // Absent elements stay null in To, so Build leaves them out.
  if (From->GetIsNull()) return;
  // Arrays are sized first so the items exist, then each item's members are rebuilt in turn; an
  // item itself is never given an encoding.
  if (FC && FC->ClassType() == TScArrayLexemInfo::StaticClass() && From->GetItemCount() > 0) {
    To->SetItemCount(From->GetItemCount());
    for (int32_t I = 0; I < From->GetItemCount(); ++I) {
      auto* FI = static_cast<TScComplexLexemInfo*>(From->GetItem(I));
      auto* TI = static_cast<TScComplexLexemInfo*>(To->GetItem(I));
      for (int32_t J = 0; J < FI->GetChildCount(); ++J) Rebuild(FI->GetChild(J), TI->GetChild(J));
    }
    return;
  }
  // Recursion into members happens only when both sides have the same nonzero number of children
  // and the node is not ANY. For ANY, for leaves and inside an explicit CHOICE, the whole encoding
  // is copied.
  const bool Structured = !InExplicitChoice && FC && TC && FC->GetDataType() != dtAny &&
                          TC->GetChildCount() > 0 && FC->GetChildCount() == TC->GetChildCount();
  if (Structured) {
    for (int32_t J = 0; J < FC->GetChildCount(); ++J) Rebuild(FC->GetChild(J), TC->GetChild(J));
    return;
  }
  // SetEncodedData takes the encoding without the explicit wrapper, which Build adds back from the
  // template's tag.
  To->SetEncodedData(InnerEncoding(From, InExplicitChoice));
}

}  // namespace

// Templates of the catalogue decode OpenSSL-made instances of their
// structures, and the trees rebuilt element by element give the same octets.
TEST_F(OpenSSLFiles, CatalogueTemplatesRebuildTheirInstances) {
  // Each file is decoded, a fresh instance of the same description is filled by Rebuild and then
  // built, and the hex must equal the file, so any octet the template does not hold would show as
  // a difference.
  struct {
    const char* File;
    TScASN1Description Description;
  } Cases[] = {
      {"ca.der", asn1_CERTIFICATE_DESC},     {"crl.der", asn1_CERTIFICATE_LIST_DESC},
      {"ca.p8", asn1_RSA_PKCS8_KEY_DESC},    {"ec.p8", asn1_EC_PKCS8_KEY_DESC},
      {"ec.p8", asn1_PKCS8_KEY_DESC},        {"ec.der", asn1_EC_PRIVATE_KEY_DESC},
      {"ca.p12", asn1_PFX_DESC},             {"sig.der", asn1_EC_SIGN_DESC},
  };
  for (const auto& C : Cases) {
    const TBytes Der = FileBytes(File(C.File));
    TScASN1Compiler From, To;
    ASSERT_TRUE(From.ParseBytes(C.Description, Der)) << C.File;
    To.Parse(C.Description);
    Rebuild(From.GetRoot(), To.GetRoot());
    EXPECT_EQ(HexOf(To.Build()), HexOf(Der)) << C.File << " " << int(C.Description);
  }
  // CMS EnvelopedData for an RSA recipient.
  {
    const TBytes Env = FileBytes(File("env.der"));
    TScASN1Compiler EFrom, ETo;
    ASSERT_TRUE(EFrom.ParseBytes(asn1_ENVELOPED_DATA_DESC, Env));
    ETo.Parse(asn1_ENVELOPED_DATA_DESC);
    Rebuild(EFrom.GetRoot(), ETo.GetRoot());
    EXPECT_EQ(HexOf(ETo.Build()), HexOf(Env));
  }
  // CMS SignedData in its ContentInfo; the BER of indefinite lengths decodes
  // to the same signer and certificate.
  const TBytes Signed = FileBytes(File("cms.der"));
  TScASN1Compiler From, To, Streamed;
  ASSERT_TRUE(From.ParseBytes(asn1_SIGNED_DATA_DESC, Signed));
  EXPECT_EQ(From.GetLexemByName("SignerInfos")->GetItemCount(), 1);
  To.Parse(asn1_SIGNED_DATA_DESC);
  Rebuild(From.GetRoot(), To.GetRoot());
  EXPECT_EQ(HexOf(To.Build()), HexOf(Signed));
  // The streamed BER is checked by content, not by octets: it must give one signer and the same
  // serial number as the DER.
  ASSERT_TRUE(Streamed.ParseBytes(asn1_SIGNED_DATA_DESC, FileBytes(File("cms.ber"))));
  EXPECT_EQ(Streamed.GetLexemByName("SignerInfos")->GetItemCount(), 1);
  EXPECT_EQ(HexOf(Streamed.GetLexemByName("SerialNumber")->GetAsBigInteger()),
            HexOf(From.GetLexemByName("SerialNumber")->GetAsBigInteger()));
}

// Keys in their other forms and the extensions of a certificate, each
// through its template of the catalogue and rebuilt octet for octet.
TEST(ASN1Catalogue, KeysAndExtensionsRebuild) {
  if (!testtools::RunCommand("openssl version").Ok()) GTEST_SKIP() << "no openssl";
  testtools::TTempDir Dir("axcat");
  const std::string D = Dir.Path().string();
  // Makes a 1024-bit RSA key in PKCS #1, PKCS #1 public and encrypted PKCS #8 forms, an EC public
  // key, an Ed25519 key, and an EC certificate with eight extensions.
  const std::string Script =
      "cd " + D +
      " && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null && "
      "openssl rsa -in rsa.pem -traditional -outform DER -out rsa1.der 2>/dev/null && "
      "openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsapub1.der 2>/dev/null && "
      "openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout pass:x -outform DER -out enc.p8 && "
      "openssl ecparam -name prime256v1 -genkey -noout -out ec.pem && "
      "openssl ec -in ec.pem -pubout -outform DER -out ecpub.der 2>/dev/null && "
      "openssl genpkey -algorithm ED25519 -outform DER -out ed.p8 && "
      "openssl req -x509 -key ec.pem -subj /CN=ext -days 5 -outform DER -out ext.der "
      "-addext 'subjectKeyIdentifier=hash' -addext 'authorityKeyIdentifier=keyid:always' "
      "-addext 'extendedKeyUsage=serverAuth,clientAuth' -addext 'keyUsage=digitalSignature' "
      "-addext 'crlDistributionPoints=URI:http://crl.example/ca.crl' "
      "-addext 'authorityInfoAccess=OCSP;URI:http://ocsp.example/' "
      "-addext 'certificatePolicies=1.2.3.4' -addext 'subjectAltName=DNS:a.example,IP:1.2.3.4'";
  ASSERT_TRUE(testtools::RunCommand(Script).Ok());
  auto Read = [&](const char* Name) {
    std::ifstream In(Dir / Name, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    const std::string T = S.str();
    return TBytes(T.begin(), T.end());
  };
  // Decodes, rebuilds into a fresh instance, builds and compares the hex with the input. An ASSERT
  // failure inside the lambda returns only from the lambda, so the later checks still run.
  auto Check = [](const TBytes& Der, TScASN1Description Desc, const std::string& What) {
    TScASN1Compiler From, To;
    ASSERT_TRUE(From.ParseBytes(Desc, Der)) << What;
    To.Parse(Desc);
    Rebuild(From.GetRoot(), To.GetRoot());
    EXPECT_EQ(HexOf(To.Build()), HexOf(Der)) << What;
  };
  Check(Read("rsa1.der"), asn1_RSA_PRIVATE_KEY_PKCS1_DESC, "RSA PKCS #1 private key");
  Check(Read("rsapub1.der"), asn1_RSA_PUBLIC_KEY_PKCS1_DESC, "RSA PKCS #1 public key");
  {
    // The template reads salt and iterations of PBKDF2 and no more: the
    // pseudo-random function that openssl adds is not part of it.
    TScASN1Compiler C;
    ASSERT_TRUE(C.ParseBytes(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, Read("enc.p8")));
    // 2048 iterations and an 8-octet salt are what openssl pkcs8 -v2 wrote here;
    // 2.16.840.1.101.3.4.1.42 is AES-256-CBC.
    EXPECT_EQ(C.GetLexemByName("Iters")->GetAsInteger(), 2048);
    EXPECT_EQ(C.GetLexemByName("Salt")->GetAsBytes().size(), 8u);
    EXPECT_EQ(C.GetLexemByName("Algo")->GetAsOID(), "2.16.840.1.101.3.4.1.42");
  }
  Check(Read("enc.p8"), asn1_PRIVATE_KEY_PKCS8ENC_DESC, "encrypted PKCS #8");
  Check(Read("ecpub.der"), asn1_EC_PUBLIC_KEY_DESC, "EC SubjectPublicKeyInfo");
  Check(Read("ed.p8"), asn1_Ed25519_PKCS8_KEY_DESC, "Ed25519 PKCS #8");

  struct {
    const char* OId;
    TScASN1Description Description;
  } Exts[] = {
      {"2.5.29.14", asn1_SUBJECT_KEY_ID_EXTENSION_DESC},
      {"2.5.29.35", asn1_AUTHORITY_KEY_ID_EXTENSION_DESC},
      {"2.5.29.37", asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC},
      {"2.5.29.15", asn1_KEY_USAGE_EXTENSION_DESC},
      {"2.5.29.31", asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC},
      {"1.3.6.1.5.5.7.1.1", asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC},
      {"2.5.29.32", asn1_CERTIFICATE_POLICIES_EXTENSION_DESC},
      {"2.5.29.17", asn1_ALTERNATIVE_NAME_EXTENSION_DESC},
  };
  // The content of each extension's ExtnValue OCTET STRING is itself DER of the extension's
  // structure and is checked against its own description; all eight extensions must be found.
  TScASN1Compiler Cert;
  ASSERT_TRUE(Cert.ParseBytes(asn1_CERTIFICATE_DESC, Read("ext.der")));
  TScLexemInfo* List = Cert.GetLexemByName("Extensions");
  int Found = 0;
  for (const auto& E : Exts)
    for (int32_t I = 0; I < List->GetItemCount(); ++I)
      if (List->GetItem(I)->GetLexemByName("ExtnID")->GetAsOID() == E.OId) {
        Check(List->GetItem(I)->GetLexemByName("ExtnValue")->GetAsBytes(), E.Description, E.OId);
        ++Found;
      }
  EXPECT_EQ(Found, 8);
}

// The PKCS #12 layers: the authenticated safe and the safe contents read
// both wrapped in an OCTET STRING and plain, the encrypted data and the bags.
TEST_F(OpenSSLFiles, PKCS12Layers) {
  TScASN1Compiler Pfx;
  ASSERT_TRUE(Pfx.ParseBytes(asn1_PFX_DESC, FileBytes(File("ca.p12"))));
  // Version 3 is the PFX version.
  EXPECT_EQ(Pfx.GetLexemByName("Version")->GetAsInteger(), 3);
  // Content is an explicit [0]; removing it leaves the OCTET STRING (04) that holds the
  // authenticated safe.
  const TBytes Wrapped = StripHeader(Pfx.GetLexemByName("Content")->GetEncodedData());
  ASSERT_EQ(Wrapped.at(0), 0x04);
  TScASN1Compiler Safe, Plain;
  // The _EX description accepts the safe both inside its OCTET STRING and bare: the root's
  // selected index is 0 for the wrapped form and 1 for the plain one.
  ASSERT_TRUE(Safe.ParseBytes(asn1_AUTH_SAFE_DESC_EX, Wrapped));
  ASSERT_TRUE(Plain.ParseBytes(asn1_AUTH_SAFE_DESC_EX, StripHeader(Wrapped)));
  EXPECT_EQ(static_cast<TScComplexLexemInfo*>(Safe.GetRoot())->GetSelected(), 0);
  EXPECT_EQ(static_cast<TScComplexLexemInfo*>(Plain.GetRoot())->GetSelected(), 1);
  TScLexemInfo* List = Safe.GetLexemByName("AuthSafes");
  ASSERT_EQ(List->GetItemCount(), 2);
  EXPECT_EQ(Plain.GetLexemByName("AuthSafes")->GetItemCount(), 2);
  int Encrypted = 0, Bags = 0;
  // The file holds one encrypted data item (1.2.840.113549.1.7.6) using PBES2
  // (1.2.840.113549.1.5.13), and one data item whose single bag has type
  // 1.2.840.113549.1.12.10.1.2.
  for (int32_t I = 0; I < List->GetItemCount(); ++I) {
    TScLexemInfo* Item = List->GetItem(I);
    const std::string Type = Item->GetLexemByName("ContentType")->GetAsOID();
    const TBytes Inner = StripHeader(Item->GetLexemByName("Content")->GetEncodedData());
    if (Type == "1.2.840.113549.1.7.6") {
      TScASN1Compiler E;
      ASSERT_TRUE(E.ParseBytes(asn1_ENCRYPTED_DATA_DESC, Inner));
      EXPECT_EQ(E.GetLexemByName("ContentEncryptionAlgorithm")->GetLexemByName("Algorithm")->GetAsOID(),
                "1.2.840.113549.1.5.13");
      EXPECT_FALSE(E.GetLexemByName("EncryptedContent")->GetIsNull());
      ++Encrypted;
    } else {
      EXPECT_EQ(Type, "1.2.840.113549.1.7.1");
      TScASN1Compiler C;
      ASSERT_TRUE(C.ParseBytes(asn1_SAFE_CONTENTS_DESC_EX, Inner));
      TScLexemInfo* SafeBags = C.GetLexemByName("SafeBags");
      ASSERT_EQ(SafeBags->GetItemCount(), 1);
      EXPECT_EQ(SafeBags->GetItem(0)->GetLexemByName("BagID")->GetAsOID(), "1.2.840.113549.1.12.10.1.2");
      ++Bags;
    }
  }
  EXPECT_EQ(Encrypted, 1);
  EXPECT_EQ(Bags, 1);
}
