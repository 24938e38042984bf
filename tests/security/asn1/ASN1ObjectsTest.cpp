// Object identifiers, algorithm identifiers, PSS and OAEP parameters and
// attributes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScASN1Objects.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

using asn1test::CodeOf;

// Counts the OnChanging and OnChanged notifications an object sends, bound to this instance
// through TMethod.
struct TEvents {
  int Changing = 0, Changed = 0;
  void OnChanging(TObject*) { ++Changing; }
  void OnChanged(TObject*) { ++Changed; }
};

TEST(ASN1Objects, OIdNames) {
  TScOId O;
  TEvents E;
  O.OnChanging = TMethod<void(TObject*)>(&E, &TEvents::OnChanging);
  O.OnChanged = TMethod<void(TObject*)>(&E, &TEvents::OnChanged);
  // Setting the current value again fires no events, so two identical calls notify only once.
  O.SetValue("2.5.4.3");
  O.SetValue("2.5.4.3");
  EXPECT_EQ(E.Changing, 1);
  EXPECT_EQ(E.Changed, 1);
  // A known OID reads back by its short name; an unknown one falls back to its dotted value.
  EXPECT_EQ(O.GetName(), "CN");
  O.SetValue("1.2.3.4");
  EXPECT_EQ(O.GetName(), "1.2.3.4");
  O.SetValue("2.5.4.3");
  O.SetName("Common Label");  // no row of that name: the value stays
  EXPECT_EQ(O.GetValue(), "2.5.4.3");
  EXPECT_EQ(O.GetName(), "Common Label");
  O.SetName("o");
  EXPECT_EQ(O.GetValue(), "2.5.4.10");
  // Once read-only, SetValue, SetName and Assign from another object all raise
  // seChangingReadOnlyObject. Assign from itself does nothing, and Clone still copies the value.
  O.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { O.SetValue("2.5.4.6"); }), seChangingReadOnlyObject);
  EXPECT_EQ(CodeOf([&] { O.SetName("C"); }), seChangingReadOnlyObject);
  TScOId Copy("2.5.4.6");
  EXPECT_EQ(CodeOf([&] { O.Assign(&Copy); }), seChangingReadOnlyObject);
  O.Assign(&O);  // itself: nothing happens
  auto C = O.Clone();
  EXPECT_EQ(static_cast<TScOId*>(C.get())->GetValue(), "2.5.4.10");
  // Assign needs a TScOId source; an algorithm identifier is refused with seAssignError.
  TScASN1AlgorithmIdentifier NotAnOId;
  EXPECT_EQ(CodeOf([&] { Copy.Assign(&NotAnOId); }), seAssignError);
}

// With no fields changed, Encode gives an empty SEQUENCE. Setting SaltLength to 32 adds only the
// [2] element a2 03 02 01 20, so fields left at their defaults are omitted.
TEST(ASN1Objects, PSSParameters) {
  TScPSSParams P;
  TBytes Out;
  P.Encode(Out);
  // Parameters that are all defaults are an empty SEQUENCE, not nothing.
  EXPECT_EQ(HexOf(Out), "3000");
  P.SaltLength = 32;
  P.Encode(Out);
  EXPECT_EQ(HexOf(Out), "3005a203020120");
  P.HashAlgorithm = haSHA2_256;
  P.MaskGenHashAlgorithm = haSHA2_256;
  P.TrailerField = 1;
  P.Encode(Out);
  TScPSSParams Q;
  Q.Decode(Out);
  EXPECT_EQ(Q.HashAlgorithm, haSHA2_256);
  EXPECT_EQ(Q.MaskGenHashAlgorithm, haSHA2_256);
  EXPECT_EQ(Q.SaltLength, 32);
  EXPECT_EQ(Q.TrailerField, 1);
  // Decoding an empty SEQUENCE resets every field to its default, SHA-1, salt 20 and trailer field
  // 0, whatever Q held before.
  Q.Decode(BytesOfHex("3000"));
  EXPECT_EQ(Q.HashAlgorithm, haSHA1);
  EXPECT_EQ(Q.SaltLength, 20);
  EXPECT_EQ(Q.TrailerField, 0);
  // Empty input is an argument error, while a non-SEQUENCE such as an INTEGER is a format error.
  EXPECT_EQ(CodeOf([&] { Q.Decode({}); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { Q.Decode(BytesOfHex("020101")); }), seWrongDataFormat);
  // A mask function other than MGF1.
  EXPECT_EQ(CodeOf([&] { Q.Decode(BytesOfHex("3008a1063004060229" "01")); }), seUnknownMGFId);
  // Assign from null is refused rather than clearing the object.
  EXPECT_EQ(CodeOf([&] { Q.Assign(nullptr); }), seInvalidInputArgs);

  // OAEP parameters also encode to an empty SEQUENCE at their defaults. GetLabelHash follows the
  // chosen hash: 20 octets under SHA-1, and 32 once SHA-256 is set.
  TScOAEPParams O;
  O.Encode(Out);
  EXPECT_EQ(HexOf(Out), "3000");
  EXPECT_EQ(HexOf(O.GetLabelHash()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  O.SetHashAlgorithm(haSHA2_256);
  EXPECT_EQ(HexOf(O.GetLabelHash()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  O.Encode(Out);
  TScOAEPParams O2;
  // Only the hash algorithm was changed, so the decoded mask generation hash stays at its SHA-1
  // default.
  O2.Decode(Out);
  EXPECT_EQ(O2.GetHashAlgorithm(), haSHA2_256);
  EXPECT_EQ(O2.MaskGenHashAlgorithm, haSHA1);
}

// A salt length or trailer field wider than 32 bits keeps its side of the
// range: cut to 32 bits it could name a salt length that fits a message.
TEST(ASN1Objects, PSSParametersOutsideThe32BitRange) {
  // Each value is decoded from both the [2] salt length and the [3] trailer field. Anything above
  // INT32_MAX becomes INT32_MAX and anything below INT32_MIN becomes INT32_MIN, however many
  // octets the INTEGER has.
  const struct {
    const char* Integer;  // the content octets of the INTEGER
    int32_t Value;
  } Cases[] = {
      {"20", 32},
      {"7fffffff", INT32_MAX},
      {"80000000", INT32_MIN},
      {"0080000000", INT32_MAX},
      {"0100000020", INT32_MAX},  // 2^32 + 32, not 32
      {"ff7fffffff", INT32_MIN},
      {"00ffffffffffffffff", INT32_MAX},
      {"0100000000000000000000000000000000000000000000000000", INT32_MAX},  // 2^200
      {"008000000000000000000000", INT32_MAX},
      {"8000000000000000000000", INT32_MIN},
      {"ff0000000000000000000000", INT32_MIN},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Integer);
    // Builds 02, a length and the content; then one length octet for that; then a2 and a3 with
    // that same body, inside a 30 with the total length. All lengths fit one short-form octet: the
    // largest case, 2^200, gives 60 octets for the outer SEQUENCE.
    const std::string Integer = "02" + HexOf(TBytes{uint8_t(std::string(C.Integer).size() / 2)}) + C.Integer;
    const std::string Tagged = HexOf(TBytes{uint8_t(Integer.size() / 2)}) + Integer;
    const std::string Both = "a2" + Tagged + "a3" + Tagged;
    TScPSSParams P;
    EXPECT_EQ(CodeOf([&] { P.Decode(BytesOfHex("30" + HexOf(TBytes{uint8_t(Both.size() / 2)}) + Both)); }),
              seSuccess);
    EXPECT_EQ(P.SaltLength, C.Value);
    EXPECT_EQ(P.TrailerField, C.Value);
  }
}

// An ECDSA-with-SHA-384 OID gives its hash and no padding. rsaEncryption names no hash, so
// SetAlgorithm refuses it as a signature algorithm.
TEST(ASN1Objects, SignatureIdentifiers) {
  TScSignatureAlgorithmIdentifier S;
  TScOId Alg("1.2.840.10045.4.3.3");
  S.SetAlgorithm(Alg);
  EXPECT_EQ(S.GetHashAlgorithm(), haSHA2_384);
  EXPECT_EQ(S.GetPadding(), TScPaddingMode::pmNone);
  EXPECT_EQ(CodeOf([&] { S.SetAlgorithm(TScOId("1.2.840.113549.1.1.1")); }), seUnknownHashAlgorithm);
  // RSASSA-PSS with SHA-256, MGF1 with SHA-256 and salt 32.
  TScPSSParams P;
  P.HashAlgorithm = haSHA2_256;
  P.MaskGenHashAlgorithm = haSHA2_256;
  P.SaltLength = 32;
  TBytes Params;
  P.Encode(Params);
  // With the RSASSA-PSS OID the padding is pmPSS, and the hash, mask hash and salt come from the
  // encoded parameters set next.
  S.SetAlgorithm(TScOId("1.2.840.113549.1.1.10"));
  S.SetParameters(Params);
  EXPECT_EQ(S.GetPadding(), TScPaddingMode::pmPSS);
  EXPECT_EQ(S.GetPSSParams().HashAlgorithm, haSHA2_256);
  EXPECT_EQ(S.GetPSSParams().MaskGenHashAlgorithm, haSHA2_256);
  EXPECT_EQ(S.GetPSSParams().SaltLength, 32);
  // Clone gives the base TScASN1AlgorithmIdentifier class, not the signature subclass.
  auto Plain = S.Clone();
  EXPECT_EQ(Plain->ClassName(), "TScASN1AlgorithmIdentifier");
  S.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { S.Clear(); }), seChangingReadOnlyObject);
  TScASN1AlgorithmIdentifier R;
  // SetRSAEncryption fills in explicit NULL parameters, 05 00.
  R.SetRSAEncryption();
  EXPECT_EQ(R.GetAlgorithm().GetName(), "RSA");
  EXPECT_EQ(HexOf(R.GetParameters()), "0500");
}

// Needs the openssl tool. A PSS-signed certificate made with salt 32 and SHA-256 must decode to
// those settings.
TEST(ASN1Objects, PSSIdentifierOfAnOpenSSLCertificate) {
  testtools::TTempDir Dir("axpss");
  const auto R = testtools::RunCommand(
      "cd " + Dir.Path().string() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=pss -sha256 "
      "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -outform DER -out c.der 2>/dev/null");
  if (!R.Ok()) GTEST_SKIP() << "openssl could not make the certificate";
  std::ifstream In(Dir / "c.der", std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  const std::string Der = S.str();
  TScASN1Compiler C;
  ASSERT_TRUE(C.ParseBytes(asn1_CERTIFICATE_DESC, TBytes(Der.begin(), Der.end())));
  TScSignatureAlgorithmIdentifier Id;
  Id.Decode(C.GetLexemByName("SignatureAlgorithm"));
  EXPECT_EQ(Id.GetPadding(), TScPaddingMode::pmPSS);
  EXPECT_EQ(Id.GetPSSParams().HashAlgorithm, haSHA2_256);
  EXPECT_EQ(Id.GetPSSParams().MaskGenHashAlgorithm, haSHA2_256);
  EXPECT_EQ(Id.GetPSSParams().SaltLength, 32);
  EXPECT_EQ(Id.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.10");
}

// Encode writes the type OID and then the value with its own tag, with no outer SEQUENCE: 06 03 55
// 04 03 followed by 0c 05 and the five letters.
TEST(ASN1Objects, Attributes) {
  TScASN1Attribute A("2.5.4.3", std::string("Alice"), dtUTF8String);
  TBytes Out;
  A.Encode(Out);
  EXPECT_EQ(HexOf(Out), "0603550403" "0c05416c696365");
  std::string Text;
  A.GetAsString(Text);
  EXPECT_EQ(Text, "Alice");
  TScASN1Attribute B("2.5.4.4", TBytes{'A', 'l', 'i', 'c', 'e'}, dtUTF8String);
  EXPECT_TRUE(A.IsEqual(&B));
  TScASN1Attribute Other("2.5.4.3", std::string("Alice"), dtPrintableString);
  EXPECT_FALSE(A.IsEqual(&Other));

  // The list encodes as a SET (31) of SEQUENCEs, each holding a type OID and a SET of values that
  // keep their own tags (0c UTF8String, 13 PrintableString), in the order added.
  TScPKCS7Attributes List;
  auto Content = std::make_unique<TScPKCS7Attribute>("1.2.840.113549.1.9.3");
  Content->AddValue(std::string("1.2.840.113549.1.7.1"), dtObjectIdentifier);
  auto Names = std::make_unique<TScPKCS7Attribute>("2.5.4.3");
  Names->AddValue(std::string("one"), dtUTF8String);
  Names->AddValue(std::string("two"), dtPrintableString);
  // A null value pointer is refused, and the attribute keeps its two values.
  EXPECT_EQ(CodeOf([&] { Names->AddValue(std::unique_ptr<TScASN1Attribute>()); }), seInvalidInputArgs);
  List.Add(std::move(Content));
  List.Add(std::move(Names));
  List.Encode(Out);
  EXPECT_EQ(HexOf(Out),
            "312d"
            "3018" "06092a864886f70d010903" "310b" "06092a864886f70d010701"
            "3011" "0603550403" "310a" "0c036f6e65" "130374776f");
  TScASN1Compiler C;
  // Back.Decode reads from the root of the parsed tree. Re-encoding must reproduce the input, so
  // value order and string types survive the round trip.
  ASSERT_TRUE(C.ParseBytes(asn1_ATTRIBUTES_DESC, Out));
  TScPKCS7Attributes Back;
  Back.Decode(C.GetRoot());
  ASSERT_EQ(Back.Count(), 2);
  EXPECT_EQ(Back.GetAttribute(1)->GetType().GetName(), "CN");
  ASSERT_EQ(Back.GetAttribute(1)->GetValueCount(), 2);
  Back.GetAttribute(1)->GetValue(1)->GetAsString(Text);
  EXPECT_EQ(Text, "two");
  EXPECT_EQ(Back.GetAttribute(1)->GetValue(1)->GetDataType(), dtPrintableString);
  TBytes Again;
  Back.Encode(Again);
  EXPECT_EQ(Again, Out);
  // A null attribute cannot be stored at an index.
  EXPECT_EQ(CodeOf([&] { Back.SetAttribute(0, nullptr); }), seInvalidInputArgs);
}

}  // namespace
