// The message objects on their own: outer forms and the streaming Base64
// writer, identifiers, signer infos, signed and enveloped data, with the
// faults that would let a forged or broken message through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/ByteMutation.h"
#include "crypto/CRBase64.h"
#include "crypto/CRHashAlgorithm.h"
#include "crypto/CRHash.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/keys/CMSTestTools.h"
#include "security/keys/ScCMS.h"
#include "security/keys/ScCMSProcessor.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using cmstest::BytesOf;
using cmstest::ReadFile;
using cmstest::WriteFile;
using testtools::RunCommand;

TBytes Pattern(size_t N, uint8_t Seed = 1) {
  TBytes B(N);
  for (size_t I = 0; I < N; ++I) B[I] = uint8_t(I * 131 + Seed);
  return B;
}

std::vector<std::string> LinesOf(const TBytes& Text) {
  return testtools::SplitLines(std::string(Text.begin(), Text.end()));
}

// The Base64 body written through WriteBase64 in one call.
TBytes BodyOf(const TBytes& Data) {
  TScCMSData D;
  D.Encoding = cePEM;
  TBytesStream S;
  int32_t Rest = 0;
  D.WriteBase64(Data.data(), int64_t(Data.size()), &S, true, Rest);
  return S.DataBytes();
}

TEST(CMSEncodings, Base64BodyHasFullLinesAndOneShortLast) {
  struct TCase {
    size_t Octets;
    std::vector<size_t> LineLengths;
  };
  const TCase Cases[] = {{0, {}}, {48, {64}}, {49, {64, 4}}, {100, {64, 64, 8}}, {96, {64, 64}}};
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Octets);
    const TBytes Data = Pattern(T.Octets);
    const TBytes Body = BodyOf(Data);
    std::vector<size_t> Lengths;
    for (const std::string& L : LinesOf(Body)) Lengths.push_back(L.size());
    EXPECT_EQ(Lengths, T.LineLengths);
    // Every line ends with one LF and the whole decodes to the data.
    if (!Body.empty()) EXPECT_EQ(Body.back(), '\n');
    EXPECT_EQ(size_t(std::count(Body.begin(), Body.end(), '\n')), T.LineLengths.size());
    EXPECT_EQ(TBase64::Decode(Body), Data);
  }
}

TEST(CMSEncodings, PiecewiseWritingGivesTheTextOfOneCall) {
  const TBytes Data = Pattern(100000);
  TScCMSData D;
  D.Encoding = ceSMIME;
  TBytesStream S;
  // Pieces of awkward sizes; each call's unwritten tail goes in front of the
  // next piece, as the message writers do.
  TBytes Carry;
  size_t Pos = 0;
  for (size_t Piece : {50u, 1u, 47u, 48u, 70000u, 333u}) {
    TBytes Buf = Carry;
    Buf.insert(Buf.end(), Data.begin() + std::ptrdiff_t(Pos), Data.begin() + std::ptrdiff_t(Pos + Piece));
    Pos += Piece;
    int32_t Rest = 0;
    D.WriteBase64(Buf.data(), int64_t(Buf.size()), &S, false, Rest);
    Carry.assign(Buf.end() - Rest, Buf.end());
  }
  TBytes Buf = Carry;
  Buf.insert(Buf.end(), Data.begin() + std::ptrdiff_t(Pos), Data.end());
  int32_t Rest = 0;
  D.WriteBase64(Buf.data(), int64_t(Buf.size()), &S, true, Rest);
  EXPECT_EQ(S.DataBytes(), BodyOf(Data));
}

TEST(CMSEncodings, OuterFormsAreRecognisedAndRefused) {
  const TBytes Der = Pattern(200);
  const TBytes BodyBytes = BodyOf(Der);
  const std::string Body(BodyBytes.begin(), BodyBytes.end());
  auto Text = [](const std::string& S) { return TBytes(S.begin(), S.end()); };
  std::string CRLF = Body;
  for (size_t P = 0; (P = CRLF.find('\n', P)) != std::string::npos; P += 2) CRLF.insert(P, "\r");
  struct TCase {
    const char* Name;
    TBytes Input;
    TScErrorCode Code;
    TScCMSEncoding Form;
  };
  const TCase Cases[] = {
      {"PEM with LF", Text("-----BEGIN CMS-----\n" + Body + "-----END CMS-----\n"), seSuccess, cePEM},
      {"PEM with CR LF", Text("-----BEGIN CMS-----\r\n" + CRLF + "-----END CMS-----\r\n"), seSuccess, cePEM},
      {"PEM in lower case", Text("-----begin cms-----\n" + Body + "-----end cms-----"), seSuccess, cePEM},
      {"S/MIME", Text("MIME-Version: 1.0\nContent-Type: application/pkcs7-mime\n\n" + Body), seSuccess, ceSMIME},
      {"DER as it is", Der, seSuccess, ceDER},
      {"blank after the begin line", Text("-----BEGIN CMS----- \n" + Body + "-----END CMS-----\n"),
       seWrongDataFormat, cePEM},
      {"no end line", Text("-----BEGIN CMS-----\n" + Body), seWrongDataFormat, cePEM},
      {"other end line", Text("-----BEGIN CMS-----\n" + Body + "-----END PKCS7-----\n"), seWrongDataFormat,
       cePEM},
      {"S/MIME header ended by CR LF CR LF",
       Text("MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime\r\n\r\n" + Body), seWrongDataFormat,
       ceSMIME},
      {"40 octets of PEM", Text("-----BEGIN CMS-----\nAAA-----END CMS-----"), seWrongDataFormat, cePEM},
      {"40 octets of DER", Pattern(40), seWrongDataFormat, ceDER},
      {"empty", TBytes(), seInvalidInputArgs, ceDER},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    TBytes Out;
    TScCMSEncoding Form = ceDER;
    EXPECT_EQ(CodeOf([&] { TScCMSData::DecodeData(Out, T.Input, Form); }), T.Code);
    if (T.Code != seSuccess) continue;
    EXPECT_EQ(Out, Der);
    EXPECT_EQ(Form, T.Form);
    // The stream reader agrees; for DER it writes nothing and leaves the
    // source where it was.
    TBytesStream Source(T.Input), Dest;
    Source.SetPosition(0);
    Form = ceDER;
    TScCMSData::DecodeStream(&Source, &Dest, Form);
    EXPECT_EQ(Form, T.Form);
    if (T.Form == ceDER) {
      EXPECT_EQ(Dest.Size(), 0);
      EXPECT_EQ(Source.Position(), 0);
    } else {
      EXPECT_EQ(Dest.DataBytes(), Der);
    }
  }
}

TEST(CMSEncodings, ContentInfoKeepsAStreamRange) {
  const TBytes All = Pattern(110);
  TBytesStream S(All);
  S.SetPosition(10);
  TScCMSContentInfo Info;
  Info.SetData(&S);
  EXPECT_EQ(Info.ContentStream().Position, 10);
  EXPECT_EQ(Info.ContentStream().Count, 100);
  TBytes Got;
  Info.GetData(Got);
  EXPECT_EQ(Got, TBytes(All.begin() + 10, All.end()));
  Info.SetData(BytesOf("in memory"));
  EXPECT_EQ(Info.ContentStream().Stream, nullptr);
  Info.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { Info.SetData(BytesOf("x")); }), seChangingReadOnlyObject);
}

class CMSTest : public cmstest::TPKIFixture {
 protected:
  // A signed message over Content by Kind, encoded in DER.
  static TBytes SignedBy(const std::string& Kind, const TBytes& Content, bool Attached = true,
                         TScCMSSubjectIdentifierType Id = sitIssuerAndSerialNumber) {
    TScCMSSignedData S;
    S.SetData(Content);
    TScCMSSignerInfo Signer(Id, Cert(Kind));
    S.Sign(&Signer);
    TBytes Out;
    S.Encode(Out, Attached);
    return Out;
  }
  static bool OpenSSLVerifies(const TBytes& Message, const TBytes& Detached = TBytes()) {
    WriteFile(Path("u.msg"), Message);
    WriteFile(Path("u.txt"), Detached);
    return RunCommand("openssl cms -verify -binary -inform DER -in " + Path("u.msg") + " -CAfile " +
                      Path("ca.pem") + (Detached.empty() ? "" : " -content " + Path("u.txt")) +
                      " -out /dev/null 2>/dev/null")
        .Ok();
  }
};

TEST_F(CMSTest, IdentifiersMatchCertificatesByTheirForm) {
  TScCMSSubjectIdentifier Id;
  // A certificate without a subject key identifier serves only the issuer
  // and serial form.
  EXPECT_EQ(CodeOf([&] { Id.Init(sitSubjectKeyIdentifier, Cert("noski")); }), seNullSubjectKeyIdentifier);
  Id.Init(Cert("noski"));
  EXPECT_TRUE(Id.SubjectKeyIdentifier.empty());
  EXPECT_TRUE(Id.CheckCertificateMatching(Cert("noski")));
  EXPECT_FALSE(Id.CheckCertificateMatching(Cert("rsa")));
  // Key identifiers compare without letter case.
  Id.Init(sitSubjectKeyIdentifier, Cert("rsa"));
  for (char& C : Id.SubjectKeyIdentifier) C = char(std::toupper(C));
  EXPECT_TRUE(Id.CheckCertificateMatching(Cert("rsa")));
  EXPECT_FALSE(Id.CheckCertificateMatching(Cert("rsa2")));
  // The key-identifier form writes its date only when it has one.
  Id.SubjectIdentifierType = sitKeyIdentifier;
  TBytes NoDate, WithDate;
  Id.Encode(NoDate);
  Id.Date = EncodeDateTime(2024, 2, 29, 13, 14, 15, 0);
  Id.Encode(WithDate);
  EXPECT_EQ(WithDate.size(), NoDate.size() + 17);  // 18 0F and "20240229131415Z"
  const std::string Tail(WithDate.end() - 15, WithDate.end());
  EXPECT_EQ(Tail, "20240229131415Z");
  Id.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { Id.Init(Cert("rsa")); }), seChangingReadOnlyObject);
}

TEST_F(CMSTest, SMIMECapabilitiesRoundTrip) {
  // aes256-CBC without parameters and RC2 with an INTEGER of 128.
  const TBytes Data = testtools::BytesOfHex("300B060960864801650304012A300E06082A864886F70D030202020080");
  TScCMSSMIMEAttributes Caps(Data);
  ASSERT_EQ(Caps.Count(), 2);
  EXPECT_EQ(Caps.GetAttribute(0)->GetOId().GetValue(), "2.16.840.1.101.3.4.1.42");
  EXPECT_EQ(Caps.GetAttribute(0)->GetDataType(), dtAny);
  EXPECT_TRUE(Caps.GetAttribute(0)->GetValue().empty());
  EXPECT_EQ(Caps.GetAttribute(1)->GetDataType(), dtInteger);
  EXPECT_EQ(Caps.GetAttribute(1)->GetValue(), TBytes({0x00, 0x80}));
  TBytes Again;
  Caps.Encode(Again);
  EXPECT_EQ(Again, Data);
}

// The signature algorithm follows the signer's key: ECDSA with the digest,
// Ed25519 with SHA-512 for the attributes, RSA stays rsaEncryption (with
// NULL parameters); DER order of the signed attributes, version by the
// signer's identifier.
TEST_F(CMSTest, SignerInfoFieldsFollowTheKey) {
  struct TCase {
    const char* Kind;
    TScCMSSubjectIdentifierType Id;
    const char* SignatureOId;
    TBytes SignatureParameters;
    const char* DigestOId;
    int32_t Version;
  };
  const TCase Cases[] = {
      {"rsa", sitIssuerAndSerialNumber, "1.2.840.113549.1.1.1", {0x05, 0x00}, "2.16.840.1.101.3.4.2.1", 1},
      {"ec", sitSubjectKeyIdentifier, "1.2.840.10045.4.3.2", {}, "2.16.840.1.101.3.4.2.1", 3},
      {"ed25519", sitIssuerAndSerialNumber, "1.3.101.112", {}, "2.16.840.1.101.3.4.2.3", 1},
  };
  const TBytes Content = BytesOf("fields of a signer info");
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Kind);
    TScCMSSignedData S;
    S.Decode(SignedBy(T.Kind, Content, true, T.Id));
    TScCMSSignature* Sig = S.Signatures().GetSignature(0);
    EXPECT_EQ(Sig->SignatureAlgorithm().GetAlgorithm().GetValue(), T.SignatureOId);
    EXPECT_EQ(Sig->SignatureAlgorithm().GetParameters(), T.SignatureParameters);
    EXPECT_EQ(Sig->DigestAlgorithm().GetAlgorithm().GetValue(), T.DigestOId);
    EXPECT_EQ(Sig->GetVersion(), T.Version);
    EXPECT_EQ(Sig->Sid().SubjectIdentifierType, T.Id);
    TBytes Digest;
    Sig->ComputeHash(Digest, Content);
    EXPECT_EQ(Sig->GetMessageDigest(), Digest);
    EXPECT_EQ(Sig->GetContentType(), "1.2.840.113549.1.7.1");
    EXPECT_NEAR(Sig->GetSigningTime(), NowUTC(), 60.0 / 86400);
    // Content type, signing time, message digest: the order of their DER.
    ASSERT_EQ(Sig->SignedAttributes().Count(), 3);
    EXPECT_EQ(Sig->SignedAttributes().GetAttribute(0)->GetType().GetValue(), cmsoid::ContentType);
    EXPECT_EQ(Sig->SignedAttributes().GetAttribute(1)->GetType().GetValue(), cmsoid::SigningTime);
    EXPECT_EQ(Sig->SignedAttributes().GetAttribute(2)->GetType().GetValue(), cmsoid::MessageDigest);
    EXPECT_EQ(CodeOf([&] { S.Verify(Cert(T.Kind)); }), seSuccess);
  }
}

TEST_F(CMSTest, SignatureWithoutAttributesCoversTheContent) {
  const TBytes Content = BytesOf("no attributes at all");
  TScCMSSignedData S;
  S.SetData(Content);
  TScCMSSignerInfo Signer(Cert("rsa"));
  Signer.SetIncludedAttributes(TScCMSIncludedAttributes());
  S.Sign(&Signer);
  TBytes Out;
  S.Encode(Out, true);
  EXPECT_TRUE(OpenSSLVerifies(Out));
  TScCMSSignedData Back;
  Back.Decode(Out);
  EXPECT_EQ(Back.Signatures().GetSignature(0)->SignedAttributes().Count(), 0);
  EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa")); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa"), BytesOf("no attributes at alL")); }), seInvalidSignature);
}

TEST_F(CMSTest, StreamDigestAndCertificateOwnership) {
  TScCMSSignerInfo Signer(Cert("rsa"));
  const TBytes Data = Pattern(200000);
  TBytesStream S(Data);
  S.SetPosition(12345);
  TBytes FromStream, FromBytes;
  // A count of 0 means the whole stream from its start.
  Signer.ComputeHash(FromStream, &S, 0);
  Signer.ComputeHash(FromBytes, Data);
  EXPECT_EQ(FromStream, FromBytes);
  Signer.SetMessageDigest(FromBytes);
  S.SetPosition(0);
  EXPECT_EQ(CodeOf([&] { Signer.CheckMessageDigest(&S, 0); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { Signer.CheckMessageDigest(Pattern(200000, 2)); }), seInvalidMessageDigest);
  Signer.SetMessageDigest(TBytes());
  EXPECT_EQ(CodeOf([&] { Signer.CheckMessageDigest(Data); }), seMessageDigestNotExists);

  // Certificates a message brought along are freed; a caller's own one
  // leaves the list and is handed back.
  TScCMSSignedData Msg;
  Msg.SetData(Data);
  Msg.Sign(&Signer);
  auto Own = std::make_unique<TScCertificate>();
  Own->ImportFromFile(Path("rsa2.pem"));
  Own->SetName("mine");
  TScCertificate* OwnPtr = Msg.Certificates().Add(Own);
  EXPECT_EQ(Msg.Certificates().GetCount(), 2);
  auto Back = Msg.ClearCertificates();
  EXPECT_EQ(Msg.Certificates().GetCount(), 0);
  ASSERT_EQ(Back.size(), 1u);
  EXPECT_EQ(Back[0].get(), OwnPtr);
}

TEST_F(CMSTest, IncludedAttributesChangeTheListAtOnce) {
  TScCMSSignerInfo Signer(Cert("rsa"));
  // The default set names three attributes; none is there before signing.
  EXPECT_EQ(Signer.SignedAttributes().Count(), 0);
  Signer.SetIncludedAttributes(TScCMSIncludedAttributes());
  Signer.SetIncludedAttributes({ciaContentType, ciaSigningTime});
  EXPECT_NE(Signer.FindSignedAttribute(cmsoid::ContentType), nullptr);
  EXPECT_NE(Signer.FindSignedAttribute(cmsoid::SigningTime), nullptr);
  Signer.SetIncludedAttributes({ciaContentType});
  EXPECT_EQ(Signer.FindSignedAttribute(cmsoid::SigningTime), nullptr);
  const int32_t Count = Signer.SignedAttributes().Count();
  Signer.SetIncludedAttributes({ciaContentType});
  EXPECT_EQ(Signer.SignedAttributes().Count(), Count);
}

// Signed attributes without a message digest would sign nothing of the
// content: signing adds one, and verification refuses a signature whose
// attributes lack it.
TEST_F(CMSTest, SignedAttributesAlwaysCarryTheMessageDigest) {
  const TBytes Content = BytesOf("bound to its digest");
  TScCMSSignedData S;
  S.SetData(Content);
  TScCMSSignerInfo Signer(Cert("rsa"));
  Signer.SetIncludedAttributes({ciaContentType, ciaSigningTime});
  S.Sign(&Signer);
  TBytes Out;
  S.Encode(Out, true);
  EXPECT_TRUE(OpenSSLVerifies(Out));
  TScCMSSignedData Back;
  Back.Decode(Out);
  TScCMSSignature* Sig = Back.Signatures().GetSignature(0);
  EXPECT_FALSE(Sig->GetMessageDigest().empty());
  // The attribute taken away after decoding: the signature over the
  // received attributes still holds, the message must not.
  Sig->SetMessageDigest(TBytes());
  EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa")); }), seMessageDigestNotExists);
}

// A detached signature proves nothing by itself: verification without the
// content raises, with the right content passes, with other content fails.
TEST_F(CMSTest, DetachedSignatureNeedsItsContent) {
  const TBytes Content = BytesOf("kept apart from its signature");
  const TBytes Message = SignedBy("ec", Content, false);
  EXPECT_TRUE(OpenSSLVerifies(Message, Content));
  TScCMSSignedData S;
  S.Decode(Message);
  EXPECT_FALSE(S.ContentInfo().HasContent());
  EXPECT_EQ(CodeOf([&] { S.Verify(Cert("ec")); }), seContentDataNotFound);
  EXPECT_EQ(CodeOf([&] { S.Verify(Cert("ec"), Content); }), seSuccess);
  TBytesStream Detached(Content);
  Detached.SetPosition(0);
  EXPECT_EQ(CodeOf([&] { S.Verify(Cert("ec"), &Detached); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { S.Verify(Cert("ec"), BytesOf("something else")); }), seInvalidMessageDigest);
  // The message itself still has no content afterwards.
  EXPECT_EQ(CodeOf([&] { S.Verify(Cert("ec")); }), seContentDataNotFound);
}

// A signer info whose signature value is an empty OCTET STRING carries a
// signature, a wrong one: it is invalid like any other wrong value (after
// the content's digest, as for any other value), while a signature never
// made or read is not found.
TEST_F(CMSTest, EmptySignatureValueIsInvalid) {
  const TBytes Content = BytesOf("signed, then emptied");
  for (const char* Kind : {"rsa", "ec", "ed25519"}) {
    SCOPED_TRACE(Kind);
    TScCMSSignedData S;
    S.Decode(SignedBy(Kind, Content));
    S.Signatures().GetSignature(0)->SignatureValue.clear();
    TBytes Emptied;
    S.Encode(Emptied, true);
    EXPECT_FALSE(OpenSSLVerifies(Emptied));
    TScCMSSignedData Back;
    Back.Decode(Emptied);
    ASSERT_TRUE(Back.Signatures().GetSignature(0)->SignatureValue.empty());
    EXPECT_EQ(CodeOf([&] { Back.Verify(Cert(Kind)); }), seInvalidSignature);
    EXPECT_EQ(CodeOf([&] { Back.Verify(Cert(Kind), BytesOf("other content")); }), seInvalidMessageDigest);
  }
  TScCMSSignature Unsigned;
  Unsigned.SetVerifyingCertificate(Cert("rsa"));
  Unsigned.Content = Content;
  EXPECT_EQ(CodeOf([&] { Unsigned.Verify(); }), seSignatureNotFound);
}

TEST_F(CMSTest, SignedDataErrorsAndCertificates) {
  TScCMSSignedData S;
  S.SetData(BytesOf("two signers"));
  TBytes Out;
  EXPECT_EQ(CodeOf([&] { S.Encode(Out, true); }), seDataNotSigned);
  EXPECT_EQ(CodeOf([&] {
              TScCMSSignerInfo Small(Cert("rsa512"));
              S.Sign(&Small);
            }),
            seSmallCertificateKeyLength);
  TScCMSSignerInfo First(Cert("rsa")), Second(Cert("rsa2"));
  Second.SetDigestHashAlgorithm(haSHA1);
  S.Sign(&First);
  S.Sign(&First);
  S.Sign(&Second);
  // The same signer twice carries its certificate once.
  EXPECT_EQ(S.Certificates().GetCount(), 2);
  S.Encode(Out, true);
  EXPECT_EQ(S.DigestAlgorithms(), std::vector<std::string>({"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1"}));
  EXPECT_TRUE(OpenSSLVerifies(Out));
  TScCMSSignedData Back;
  Back.Decode(Out);
  EXPECT_EQ(Back.Signatures().Count(), 3);
  EXPECT_EQ(Back.Certificates().GetCount(), 2);
  EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa2")); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { Back.FindSignature(Cert("ec")); }), seRecipientInfoNotFound);
  // A second decode replaces the certificates of the first.
  Back.Decode(Out);
  EXPECT_EQ(Back.Certificates().GetCount(), 2);
  // Another message type is refused.
  TScCMSEnvelopedData Env;
  Env.Init(BytesOf("x"), saAES128_cbc);
  TScCMSRecipient R(Cert("rsa"));
  Env.Encrypt(&R);
  TBytes Enveloped;
  Env.Encode(Enveloped);
  EXPECT_EQ(CodeOf([&] { Back.Decode(Enveloped); }), seWrongDataFormat);
}

// 100000 octets from a stream, written as PEM: the Base64 lines run on
// unbroken across the DER before the content, the content and the DER
// after it; read back from a stream, the content stays there and verifies.
TEST_F(CMSTest, StreamedContentKeepsTheLinesWhole) {
  const TBytes Content = Pattern(100000, 7);
  TBytesStream Source(Content);
  Source.SetPosition(0);
  TScCMSSignedData S;
  S.SetData(&Source);
  TScCMSSignerInfo Signer(Cert("rsa"));
  S.Sign(&Signer);
  S.Encoding = cePEM;
  TBytesStream Out;
  S.Encode(&Out, true);
  const std::vector<std::string> Lines = LinesOf(Out.DataBytes());
  ASSERT_GT(Lines.size(), 3u);
  EXPECT_EQ(Lines.front(), "-----BEGIN CMS-----");
  EXPECT_EQ(Lines.back(), "-----END CMS-----");
  for (size_t I = 1; I + 2 < Lines.size(); ++I) ASSERT_EQ(Lines[I].size(), 64u) << "line " << I;
  EXPECT_LE(Lines[Lines.size() - 2].size(), 64u);
  WriteFile(Path("streamed.pem"), Out.DataBytes());
  EXPECT_TRUE(RunCommand("openssl cms -verify -binary -inform PEM -in " + Path("streamed.pem") + " -CAfile " +
                         Path("ca.pem") + " -out " + Path("streamed.out") + " 2>/dev/null")
                  .Ok());
  EXPECT_EQ(ReadFile(Path("streamed.out")), Content);

  TBytesStream Der;
  Out.SetPosition(0);
  TScCMSEncoding Form;
  TScCMSData::DecodeStream(&Out, &Der, Form);
  Der.SetPosition(0);
  TScCMSSignedData Back;
  Back.Decode(&Der);
  EXPECT_EQ(Back.ContentInfo().ContentStream().Stream, &Der);
  EXPECT_EQ(Back.ContentInfo().ContentStream().Count, 100000);
  EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa")); }), seSuccess);
  TBytes Got;
  Back.ContentInfo().GetData(Got);
  EXPECT_EQ(Got, Content);
}

TEST_F(CMSTest, EnvelopeSizesVersionsAndRecipients) {
  struct TCase {
    size_t Octets;
    TScSymmetricAlgorithm Cipher;
    int64_t Encrypted;
  };
  const TCase Cases[] = {{0, saAES128_cbc, 16}, {16, saAES256_cbc, 32}, {16, saTripleDES_cbc, 24}, {15, saAES192_cbc, 16}};
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Octets);
    TScCMSEnvelopedData Env;
    Env.Init(Pattern(T.Octets), T.Cipher);
    EXPECT_EQ(Env.GetEncryptedSize(), T.Encrypted);
    TScCMSRecipient R(Cert("rsa"));
    Env.Encrypt(&R);
    TBytes Out;
    Env.Encode(Out);
    TScCMSEnvelopedData Back;
    Back.Decode(Out);
    EXPECT_EQ(int64_t(Back.ContentInfo().Content().size()), T.Encrypted);
    TBytes Plain;
    Back.Decrypt(Plain, Cert("rsa"));
    EXPECT_EQ(Plain, Pattern(T.Octets));
  }
  // Two recipients share key and IV; the same one twice is listed once;
  // a key-identifier recipient raises both versions to 2.
  TScCMSEnvelopedData Env;
  Env.Init(BytesOf("for two"), saAES256_cbc);
  TScCMSRecipient A(Cert("rsa")), B(sitSubjectKeyIdentifier, Cert("rsa2"));
  Env.Encrypt(&A);
  Env.Encrypt(&A);
  Env.Encrypt(&B);
  EXPECT_EQ(Env.RecipientInfos().Count(), 2);
  EXPECT_EQ(Env.RecipientInfos().GetRecipientInfo(0)->GetVersion(), 0);
  EXPECT_EQ(Env.RecipientInfos().GetRecipientInfo(1)->GetVersion(), 2);
  TBytes Key0, Key1;
  Cert("rsa")->Decrypt(Key0, Env.RecipientInfos().GetRecipientInfo(0)->EncryptedKey);
  Cert("rsa2")->Decrypt(Key1, Env.RecipientInfos().GetRecipientInfo(1)->EncryptedKey);
  EXPECT_EQ(Key0, Key1);
  EXPECT_EQ(Key0.size(), 32u);
  TBytes Out;
  Env.Encode(Out);
  // The key is gone after encoding: a second encode is refused.
  TBytes Again;
  EXPECT_EQ(CodeOf([&] { Env.Encode(Again); }), seDataNotEncrypted);
  TScCMSEnvelopedData Back;
  Back.Decode(Out);
  TBytes Plain;
  EXPECT_EQ(CodeOf([&] { Back.Decrypt(Plain, Cert("ec")); }), seRecipientInfoNotFound);
  Back.Decrypt(Plain, Cert("rsa2"));
  EXPECT_EQ(Plain, BytesOf("for two"));
  EXPECT_EQ(CodeOf([&] {
              TScCMSEnvelopedData Fresh;
              Fresh.Init(BytesOf("x"), saAES128_cbc);
              Fresh.Encode(Again);
            }),
            seDataNotEncrypted);
  EXPECT_EQ(CodeOf([&] { Env.Init(BytesOf("x"), saBlowfish_cbc); }), seCipherNotSupported);
}

// Decrypting into the stream that holds the message leaves exactly the
// plain content there.
TEST_F(CMSTest, DecryptInPlaceWithinOneStream) {
  const TBytes Content = Pattern(200000, 3);
  TScCMSEnvelopedData Env;
  Env.Init(Content, saAES128_cbc);
  TScCMSRecipient R(Cert("rsa"));
  Env.Encrypt(&R);
  TBytesStream Message;
  Env.Encode(&Message);
  Message.SetPosition(0);
  TScCMSEnvelopedData Back;
  Back.Decode(&Message);
  Message.SetPosition(0);
  Back.Decrypt(Cert("rsa"), &Message);
  EXPECT_EQ(Message.DataBytes(), Content);
}

// The padding of a decrypted content is 1 to B octets, each holding its
// count; anything else is refused rather than cut off.
TEST_F(CMSTest, DecryptedPaddingIsChecked) {
  TScCMSEnvelopedData Env;
  Env.Init(Pattern(32), saAES128_cbc);
  TScCMSRecipient R(Cert("rsa"));
  Env.Encrypt(&R);
  TBytes Message;
  Env.Encode(Message);
  TScCMSEnvelopedData Parsed;
  Parsed.Decode(Message);
  const TBytes Original = Parsed.ContentInfo().Content();
  TBytes Key;
  Cert("rsa")->Decrypt(Key, Parsed.RecipientInfos().GetRecipientInfo(0)->EncryptedKey);
  const TBytes& Params = Parsed.ContentEncryptionAlgorithm().GetParameters();
  const TBytes IV(Params.begin() + 2, Params.end());
  struct TCase {
    const char* Name;
    uint8_t Last;      // the final octet
    uint8_t Previous;  // the octets before it
    TScErrorCode Code;
    size_t Length;
  };
  const TCase Cases[] = {
      {"one octet", 1, 0, seSuccess, 47},
      {"whole block", 16, 16, seSuccess, 32},
      {"zero", 0, 0, seIPCorruptData, 0},
      {"beyond the block", 17, 17, seIPCorruptData, 0},
      {"five with other predecessors", 5, 4, seIPCorruptData, 0},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    TBytes Plain = Pattern(48);
    std::fill(Plain.end() - 16, Plain.end(), T.Previous);
    Plain.back() = T.Last;
    Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(saAES128_cbc, Key, IV);
    TBytes Crafted = Plain;
    C->EncryptBuffer(Crafted.data(), Crafted.data(), int32_t(Crafted.size()));
    ASSERT_EQ(Crafted.size(), Original.size());
    TBytes Forged = Message;
    auto At = std::search(Forged.begin(), Forged.end(), Original.begin(), Original.end());
    ASSERT_NE(At, Forged.end());
    std::copy(Crafted.begin(), Crafted.end(), At);
    TScCMSEnvelopedData Env2;
    Env2.Decode(Forged);
    TBytes Out;
    EXPECT_EQ(CodeOf([&] { Env2.Decrypt(Out, Cert("rsa")); }), T.Code);
    if (T.Code == seSuccess) EXPECT_EQ(Out, TBytes(Plain.begin(), Plain.begin() + std::ptrdiff_t(T.Length)));
    TBytesStream Sink;
    EXPECT_EQ(CodeOf([&] { Env2.Decrypt(Cert("rsa"), &Sink); }), T.Code);
  }
}

}  // namespace

namespace {

uint64_t EnvOr(const char* Name, uint64_t Default) {
  const char* V = std::getenv(Name);
  return V ? std::strtoull(V, nullptr, 0) : Default;
}

// Mutated messages (flipped bits, long-form lengths, cuts, insertions) fed
// to decoding, verification and decryption from bytes and from a stream:
// each ends in success or the library's error, nothing else escapes. The
// random start is fixed; set CMS_MUTATION_SEED and CMS_MUTATION_ROUNDS to explore.
TEST_F(CMSTest, MutatedMessagesFailCleanly) {
  TScCMSSignedData S;
  S.SetData(BytesOf("mutation target"));
  TScCMSSignerInfo Signer(Cert("ec"));
  S.Sign(&Signer);
  TBytes Signed;
  S.Encode(Signed, true);
  TScCMSEnvelopedData Env;
  Env.Init(BytesOf("secret mutation target"), saAES128_cbc);
  TScCMSRecipient R(Cert("rsa2")), ByAgreement(Cert("ec"));
  Env.Encrypt(&R);
  Env.Encrypt(&ByAgreement);
  Env.EncryptWithKey(TBytes{1, 2}, TBytes(16, 7));
  Env.EncryptWithPassword("pw");
  TBytes Enveloped;
  Env.Encode(Enveloped);

  std::mt19937_64 Rng(EnvOr("CMS_MUTATION_SEED", 20261212));
  const uint64_t Rounds = EnvOr("CMS_MUTATION_ROUNDS", 400);
  int Failed = 0;
  for (uint64_t N = 0; N < Rounds; ++N) {
    const bool SignedKind = N % 2 == 0;
    TBytes M = SignedKind ? Signed : Enveloped;
    testtools::MutateBytes(M, Rng);
    for (bool FromStream : {false, true}) {
      try {
        TBytesStream Stream(M);
        Stream.SetPosition(0);
        if (SignedKind) {
          TScCMSSignedData D;
          if (FromStream)
            D.Decode(&Stream);
          else
            D.Decode(M);
          D.Verify(Cert("ec"));
        } else {
          TScCMSEnvelopedData D;
          if (FromStream)
            D.Decode(&Stream);
          else
            D.Decode(M);
          TBytes Plain;
          switch (N / 2 % 4) {
            case 0: D.Decrypt(Plain, Cert("rsa2")); break;
            case 1: D.Decrypt(Plain, Cert("ec")); break;
            case 2: D.DecryptWithKey(Plain, TBytes{1, 2}, TBytes(16, 7)); break;
            default: D.DecryptWithPassword(Plain, "pw"); break;
          }
        }
      } catch (const EScError&) {
        ++Failed;
      } catch (const std::exception& E) {
        ADD_FAILURE() << "round " << N << ": " << E.what() << " (" << testtools::HexOf(M) << ")";
      }
    }
  }
  // Most edits break the message; a few hit octets nobody checks.
  EXPECT_GT(Failed, int(Rounds));

  // The outer forms: mutated PEM and S/MIME texts through both readers.
  TBytes Pem;
  TScCMSProcessor::EncodeData(Pem, Signed, cePEM);
  const TBytes Smime = cmstest::WithSMIMEHeader(Signed, "signed-data");
  for (uint64_t N = 0; N < Rounds; ++N) {
    TBytes M = N % 2 ? Pem : Smime;
    const size_t At = size_t(Rng() % M.size());
    switch (Rng() % 4) {
      case 0: M[At] = uint8_t(Rng()); break;
      case 1: M.resize(At); break;
      case 2: M[At] = '-'; break;
      default: M[At] = '\n'; break;
    }
    try {
      TBytes Der;
      TScCMSEncoding E;
      TScCMSData::DecodeData(Der, M, E);
      TBytesStream In(M), Out;
      In.SetPosition(0);
      TScCMSData::DecodeStream(&In, &Out, E);
      if (E != ceDER) EXPECT_EQ(Out.DataBytes(), Der) << "round " << N;
    } catch (const EScError&) {
    } catch (const std::exception& E) {
      ADD_FAILURE() << "text round " << N << ": " << E.what();
    }
  }
}

}  // namespace
