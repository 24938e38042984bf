// Signed-data messages: content, carried certificates and one signature per
// signer; encoded with the content streamed between the DER before and
// after it, decoded with the content left in the caller's stream.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

// Each full block WriteContentStream passes to WriteBase64 is exactly this many octets, counting
// any carried-over prefix at its front.
constexpr int32_t kCopyBlock = 64512;  // 1344 groups of 48 octets
// The largest carried-over prefix WriteContentStream accepts; a longer one throws
// seInvalidInputArgs.
constexpr int32_t kGroup = 48;

// Lifts a read-only flag for the duration of an operation.
class TReadOnlyLift {
 public:
  // Clearing the flag lets Assign, SetData and Clear run on the content info inside the guarded
  // scope.
  explicit TReadOnlyLift(TScCMSContentInfo& Info) : Info_(Info) { Info_.SetReadOnly(false); }
  // Sets the flag back to true on every exit, throws included, rather than restoring the earlier
  // state; this matches ContentInfo_, which the TScCMSSignedData constructor makes read-only.
  ~TReadOnlyLift() { Info_.SetReadOnly(true); }
  TReadOnlyLift(const TReadOnlyLift&) = delete;
  TReadOnlyLift& operator=(const TReadOnlyLift&) = delete;

 private:
  TScCMSContentInfo& Info_;
};

// Runs a check against detached content put in place of the signature's
// own, and gives the signature its own content back whether the check
// passes or throws.
template <class Check>
void WithOwnContentRestored(TScCMSSignature& S, Check&& Run) {
  // The copies are taken before Run, so both the normal path and the exception path can put the
  // signature's own content and stream range back.
  const TBytes SavedContent = S.Content;
  const TScStreamInfo SavedStream(S.ContentStream.Stream, S.ContentStream.Position,
                                  S.ContentStream.Count);
  try {
    Run();
  } catch (...) {
    S.Content = SavedContent;
    S.ContentStream.Assign(&SavedStream);
    throw;
  }
  S.Content = SavedContent;
  S.ContentStream.Assign(&SavedStream);
}

}  // namespace

// Between operations the content info stays read-only; only the members below lift the flag, and
// only through TReadOnlyLift.
TScCMSSignedData::TScCMSSignedData() { ContentInfo_.SetReadOnly(true); }

void TScCMSSignedData::SetContent(const TScCMSContentInfo* ContentInfo) {
  if (!ContentInfo) throw EScError(seInvalidInputArgs);
  TReadOnlyLift L(ContentInfo_);
  ContentInfo_.Assign(ContentInfo);
  // The existing signatures were made over the old content, so they are dropped rather than left
  // unmatched to it.
  Signatures_.Clear();
}

void TScCMSSignedData::SetData(const TBytes& Data) {
  TReadOnlyLift L(ContentInfo_);
  ContentInfo_.SetData(Data);
  Signatures_.Clear();
}

void TScCMSSignedData::SetData(TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  TReadOnlyLift L(ContentInfo_);
  ContentInfo_.SetData(Stream);
  Signatures_.Clear();
}

void TScCMSSignedData::Sign(const TScCMSSignerInfo* SignerInfo) {
  // The certificate is required because the signing key comes from it.
  if (!SignerInfo || !SignerInfo->GetCertificate()) throw EScError(seInvalidInputArgs);
  auto S = std::make_unique<TScCMSSignature>();
  // The signature stays writable only while it is filled and signed, and is locked again
  // afterwards.
  S->SetReadOnly(false);
  S->Assign(SignerInfo);
  // The signature gets the content bytes and the content stream range it will hash; HashContent
  // uses the stream when its count is positive, otherwise the bytes.
  S->Content = ContentInfo_.Content();
  S->ContentStream.Assign(&ContentInfo_.ContentStream());
  S->Sign();
  S->SetReadOnly(true);
  TScCertificate* Signer = SignerInfo->GetCertificate();
  bool Carried = false;
  // The loop stops at the first carried certificate whose serial number and issuer name both equal
  // the signer's.
  for (int32_t I = 0; I < Certificates().GetCount() && !Carried; ++I) {
    TScCertificate* C = Certificates().GetCertificate(I);
    Carried = C->GetSerialNumber() == Signer->GetSerialNumber() &&
              C->GetIssuerName()->IsEqual(Signer->GetIssuerName().get());
  }
  if (!Carried) {
    // The message carries a copy of the signer's certificate; the caller
    // keeps its own object.
    TBytes Der;
    Signer->GetRawData(Der);
    AddDecodedCertificate(Der);
  }
  // The signature list takes ownership only after signing succeeded, so a throwing Sign leaves the
  // list unchanged.
  Signatures_.Add(std::move(S));
}

TScCMSSignature* TScCMSSignedData::FindSignature(TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  // The first signature whose Sid matches the certificate is returned; if none matches,
  // seRecipientInfoNotFound is thrown.
  for (int32_t I = 0; I < Signatures_.Count(); ++I)
    if (Signatures_.GetSignature(I)->Sid().CheckCertificateMatching(Certificate))
      return Signatures_.GetSignature(I);
  throw EScError(seRecipientInfoNotFound);
}

void TScCMSSignedData::VerifyWith(TScCMSSignature* Signature, TScCertificate* Certificate) {
  // The verifying certificate supplies the key that checks the signature value.
  Signature->SetVerifyingCertificate(Certificate);
  Signature->Verify();
}

void TScCMSSignedData::Verify(TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  // The signer is looked up before content is checked, so a missing signer is reported ahead of
  // missing content.
  TScCMSSignature* S = FindSignature(Certificate);
  // A message whose eContent was absent has no content here; the detached overloads below supply
  // it.
  if (!ContentInfo_.HasContent()) throw EScError(seContentDataNotFound);
  VerifyWith(S, Certificate);
}

void TScCMSSignedData::Verify(TScCertificate* Certificate, const TBytes& Detached) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  TScCMSSignature* S = FindSignature(Certificate);
  // Empty detached bytes count as no content at all.
  if (Detached.empty()) throw EScError(seContentDataNotFound);
  WithOwnContentRestored(*S, [&] {
    // The detached bytes replace the signature's content, and the stream range is cleared because
    // HashContent would otherwise prefer it.
    S->Content = Detached;
    S->ContentStream.Init(nullptr, 0, 0);
    VerifyWith(S, Certificate);
  });
}

void TScCMSSignedData::Verify(TScCertificate* Certificate, TStream* Detached) {
  if (!Certificate || !Detached) throw EScError(seInvalidInputArgs);
  TScCMSSignature* S = FindSignature(Certificate);
  // The detached content is the stream from its current position to its end. For example, a size
  // of 1000 and a position of 200 give 800 octets starting at offset 200; nothing left throws
  // seContentDataNotFound.
  const int64_t P = Detached->Position();
  if (Detached->Size() - P <= 0) throw EScError(seContentDataNotFound);
  WithOwnContentRestored(*S, [&] {
    // The bytes are cleared so that only the stream range is hashed.
    S->Content.clear();
    S->ContentStream.Init(Detached, P, Detached->Size() - P);
    VerifyWith(S, Certificate);
  });
}

void TScCMSSignedData::Decode(const TBytes& Data) {
  if (Data.empty()) throw EScError(seInvalidInputArgs);
  TScASN1Compiler C;
  // Bytes input is decoded with FromStream false, so any content is copied out as bytes.
  if (!C.ParseBytes(asn1_SIGNED_DATA_DESC, Data)) throw EScError(seWrongDataFormat);
  DecodeLexem(C, false);
}

void TScCMSSignedData::Decode(TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  TScASN1Compiler C;
  // Stream input is decoded with FromStream true, so the content is only located in the stream,
  // not read out.
  if (!C.ParseStream(asn1_SIGNED_DATA_DESC, Stream)) throw EScError(seWrongDataFormat);
  DecodeLexem(C, true);
}

void TScCMSSignedData::DecodeLexem(TScASN1Compiler& Compiler, bool FromStream) {
  // All earlier state is cleared before the content type is checked, so a failed decode never
  // leaves old signatures or certificates behind.
  TReadOnlyLift L(ContentInfo_);
  ClearCertificates();
  DigestAlgorithms_.clear();
  ContentInfo_.Clear();
  Signatures_.Clear();
  if (Compiler.GetLexemByName("ContentType")->GetAsOID() != cmsoid::SignedData)
    throw EScError(seNotSignedData);
  TScLexemInfo* Content = Compiler.GetLexemByName("Content");
  TScLexemInfo* Digests = Content->GetLexemByName("DigestAlgorithms");
  // The digest algorithm identifiers are kept sorted and unique by inserting at the lower_bound
  // position only when absent; identifiers A, B, A give the list A, B.
  for (int32_t I = 0; I < Digests->GetItemCount(); ++I) {
    const std::string OId = Digests->GetItem(I)->GetLexemByName("Algorithm")->GetAsOID();
    auto At = std::lower_bound(DigestAlgorithms_.begin(), DigestAlgorithms_.end(), OId);
    if (At == DigestAlgorithms_.end() || *At != OId) DigestAlgorithms_.insert(At, OId);
  }
  TScLexemInfo* Encap = Content->GetLexemByName("EncapContentInfo");
  ContentInfo_.ContentTypeForUpdate().SetValue(Encap->GetLexemByName("eContentType")->GetAsOID());
  TScLexemInfo* EContent = Encap->GetLexemByName("eContent");
  // A null eContent means the content is detached; the content info stays empty and
  // Verify(Certificate) then throws seContentDataNotFound.
  if (!EContent->GetIsNull()) {
    if (FromStream) {
      TStream* S = nullptr;
      int64_t Position = 0, Size = 0;
      // Only the stream, offset and length of the content are recorded; later hashing seeks to
      // that offset in the caller's stream.
      EContent->GetStreamInfo(S, Position, Size);
      ContentInfo_.SetContentStream(S, Position, Size);
    } else {
      ContentInfo_.SetContentBytes(EContent->GetAsBytes());
    }
  }
  TScLexemInfo* Certs = Content->GetLexemByName("Certificates");
  // Certificates are decoded before the signer infos because each signature looks up its
  // certificate in Certificates() while it decodes.
  if (!Certs->GetIsNull()) DecodeCertificates(Certs);
  TScLexemInfo* Infos = Content->GetLexemByName("SignerInfos");
  for (int32_t I = 0; I < Infos->GetItemCount(); ++I) {
    auto S = std::make_unique<TScCMSSignature>();
    TScCMSSignature* Sig = S.get();
    // The signature is added before it decodes, so the list owns it even if Decode throws.
    Signatures_.Add(std::move(S));
    // Each signature gets the carried certificates, and the message content to check its digest
    // against.
    Sig->CertificateList = &Certificates();
    Sig->Content = ContentInfo_.Content();
    Sig->ContentStream.Assign(&ContentInfo_.ContentStream());
    Sig->Decode(Infos->GetItem(I));
  }
}

void TScCMSSignedData::Encode(TBytes& Data, bool IncludeContent) {
  // This produces the same output as the stream overload, collected in memory.
  TBytesStream S;
  Encode(&S, IncludeContent);
  Data = S.DataBytes();
}

void TScCMSSignedData::Encode(TStream* Stream, bool IncludeContent) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  // A message cannot be encoded without at least one signature.
  if (Signatures_.Count() == 0) throw EScError(seDataNotSigned);
  TScASN1Compiler C;
  if (!C.Parse(asn1_SIGNED_DATA_DESC) || !C.GetRoot()) throw EScError(seWrongDataFormat);
  C.GetLexemByName("ContentType")->SetAsOID(cmsoid::SignedData);
  // The version starts at 1 for Data content and 3 otherwise, and is raised below to the highest
  // signer version. For example, Data content with a signer identified by subject key identifier
  // ends as 3.
  int32_t Version = ContentInfo_.ContentType().GetValue() == cmsoid::Data ? 1 : 3;
  TScLexemInfo* Content = C.GetLexemByName("Content");
  TScLexemInfo* Encap = Content->GetLexemByName("EncapContentInfo");
  Encap->GetLexemByName("eContentType")->SetAsOID(ContentInfo_.ContentType().GetValue());
  TScLexemInfo* EContent = Encap->GetLexemByName("eContent");
  const TScStreamInfo& CS = ContentInfo_.ContentStream();
  // Content is streamed only when it is included and the stream range is non-empty; otherwise it
  // is written as bytes, or eContent is left out when it is excluded or empty.
  const bool Streamed = IncludeContent && CS.Stream && CS.Count > 0;
  if (Streamed)
    EContent->SetPreDefinedSize(CS.Count);
  else if (IncludeContent && !ContentInfo_.Content().empty())
    EContent->SetAsBytes(ContentInfo_.Content());
  if (Certificates().GetCount() > 0) {
    TScLexemInfo* Certs = Content->GetLexemByName("Certificates");
    Certs->SetItemCount(Certificates().GetCount());
    for (int32_t I = 0; I < Certificates().GetCount(); ++I) {
      TBytes Der;
      Certificates().GetCertificate(I)->GetRawData(Der);
      Certs->GetItem(I)->GetLexemByName("CertificateDesc")->SetEncodedData(Der);
    }
  }
  // The digest algorithm list is rebuilt from the current signatures, replacing whatever Decode
  // had read.
  DigestAlgorithms_.clear();
  TScLexemInfo* Infos = Content->GetLexemByName("SignerInfos");
  Infos->SetItemCount(Signatures_.Count());
  for (int32_t I = 0; I < Signatures_.Count(); ++I) {
    const TScCMSSignature* S = Signatures_.GetSignature(I);
    const std::string OId = S->DigestAlgorithm().GetAlgorithm().GetValue();
    auto At = std::lower_bound(DigestAlgorithms_.begin(), DigestAlgorithms_.end(), OId);
    if (At == DigestAlgorithms_.end() || *At != OId) DigestAlgorithms_.insert(At, OId);
    Version = std::max(Version, S->GetVersion());
    TBytes Info;
    S->Encode(Info);
    // The item wraps one unnamed SignerInfo element.
    static_cast<TScComplexLexemInfo*>(Infos->GetItem(I))->GetChild(0)->SetEncodedData(Info);
  }
  TScLexemInfo* Digests = Content->GetLexemByName("DigestAlgorithms");
  Digests->SetItemCount(int32_t(DigestAlgorithms_.size()));
  for (size_t I = 0; I < DigestAlgorithms_.size(); ++I)
    Digests->GetItem(int32_t(I))->GetLexemByName("Algorithm")->SetAsOID(DigestAlgorithms_[I]);
  // The version is set only after the loop, because any signer may raise it.
  Content->GetLexemByName("Version")->SetAsInteger(Version);
  TBytes Der;
  C.Build(Der);

  // The output is the DER as PEM-armoured base64, written between the header and the footer.
  WritePEMHeader(Stream);
  int32_t Remainder = 0;
  if (Streamed) {
    // P is the offset in Der where the content octets belong. The first write covers the DER up to
    // it and leaves Remainder trailing octets unwritten; those are passed on as the prefix, so the
    // content continues the same base64 run.
    const int64_t P = EContent->GetOffset();
    WriteBase64(Der.data(), P, Stream, false, Remainder);
    TBytes Rest;
    WriteContentStream(Stream, Der.data() + P - Remainder, Remainder, Rest);
    // Rest holds the content octets that WriteContentStream left unwritten.
    const int64_t Back = int64_t(Rest.size());
    // The tail is written into the part of Der before P, which has already been emitted, so it
    // must fit there.
    if (Back > P) throw EScError(seInternalError);
    // The unwritten tail of the content goes in front of the DER after it.
    if (!Rest.empty()) std::memcpy(Der.data() + P - Back, Rest.data(), Rest.size());
    // The final call, with the true flag, writes the tail and the rest of the DER and closes the
    // base64 run.
    WriteBase64(Der.data() + P - Back, int64_t(Der.size()) - (P - Back), Stream, true, Remainder);
  } else {
    // Without streamed content, the whole DER goes out in one final write.
    WriteBase64(Der.data(), int64_t(Der.size()), Stream, true, Remainder);
  }
  WritePEMFooter(Stream);
}

void TScCMSSignedData::WriteContentStream(TStream* Stream, const uint8_t* Prefix,
                                          int32_t PrefixCount, TBytes& Rest) {
  const TScStreamInfo& CS = ContentInfo_.ContentStream();
  // The prefix must be between 0 and kGroup octets, so it fits in front of a block.
  if (!Stream || !CS.Stream || PrefixCount > kGroup || PrefixCount < 0)
    throw EScError(seInvalidInputArgs);
  TBytes Buffer(static_cast<size_t>(kCopyBlock + kGroup));
  if (PrefixCount > 0) std::memcpy(Buffer.data(), Prefix, size_t(PrefixCount));
  // The stream is positioned at the content start, whatever it was read for before.
  CS.Stream->SetPosition(CS.Position);
  int64_t Left = CS.Count;
  int32_t Fill = PrefixCount;
  int32_t Remainder = 0;
  Rest.clear();
  // Each pass fills the buffer to exactly kCopyBlock, the first pass after the prefix. For
  // example, a 10-octet prefix and 100000 content octets: the first pass reads 64502, leaving
  // 35498 for after the loop.
  while (Fill + Left >= kCopyBlock) {
    const int32_t N = kCopyBlock - Fill;
    CS.Stream->ReadBuffer(Buffer.data() + Fill, N);
    Left -= N;
    // The write is not final, so WriteBase64 may leave trailing octets unwritten and reports their
    // number in Remainder.
    WriteBase64(Buffer.data(), kCopyBlock, Stream, false, Remainder);
    Fill = 0;
  }
  // Here Fill plus Left is below kCopyBlock, so what is left fits in the buffer.
  if (Fill + Left > 0) {
    CS.Stream->ReadBuffer(Buffer.data() + Fill, Left);
    const int32_t Total = Fill + int32_t(Left);
    WriteBase64(Buffer.data(), Total, Stream, false, Remainder);
    // The last Remainder octets of this write were not emitted; they go back to Encode through
    // Rest and are written in front of the DER that follows.
    Rest.assign(Buffer.begin() + (Total - Remainder), Buffer.begin() + Total);
  }
}

}  // namespace ax
