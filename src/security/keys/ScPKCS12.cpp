#include "security/keys/ScPKCS12.h"

#include <algorithm>

#include "core/CREncoding.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScHMAC.h"
#include "security/keys/ScCMS.h"
#include "security/keys/ScKeyDerivation.h"

namespace ax {

namespace {

const char* const kOidData = "1.2.840.113549.1.7.1";
const char* const kOidSignedData = "1.2.840.113549.1.7.2";
const char* const kOidEnvelopedData = "1.2.840.113549.1.7.3";
const char* const kOidEncryptedData = "1.2.840.113549.1.7.6";
const char* const kOidKeyBag = "1.2.840.113549.1.12.10.1.1";
const char* const kOidShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
const char* const kOidCertBag = "1.2.840.113549.1.12.10.1.3";
const char* const kOidCRLBag = "1.2.840.113549.1.12.10.1.4";
const char* const kOidSecretBag = "1.2.840.113549.1.12.10.1.5";
const char* const kOidSafeContentsBag = "1.2.840.113549.1.12.10.1.6";
const char* const kOidFriendlyName = "1.2.840.113549.1.9.20";
const char* const kOidLocalKeyId = "1.2.840.113549.1.9.21";
const char* const kOidX509Certificate = "1.2.840.113549.1.9.22.1";
const char* const kOidSdsiCertificate = "1.2.840.113549.1.9.22.2";
const char* const kOidX509CRL = "1.2.840.113549.1.9.23.1";

// Safe-contents bags inside one another deeper than this are refused.
constexpr int kMaxNesting = 8;

// The derivation iterations of one import: two derivations at the largest
// count a file may carry (a MAC and one key, say); real files need a few
// thousand.
constexpr int64_t kImportIterationBudget = 2 * int64_t(MaxPBEIterations);

[[noreturn]] void WrongFormat() { throw EScError(seWrongPKCS12Context); }

// The element inside an explicit [0] tag, as DER.
TBytes Tagged(TScLexemInfo* L) {
  const TBytes D = L->GetEncodedData();
  if (D.size() < 2 || D[0] != 0xA0) return D;
  int64_t Pos = 1;
  const int64_t Length = TScASN1Header::ReadLength(D.data(), Pos, int64_t(D.size()));
  if (Length < 0 || Length > int64_t(D.size()) - Pos) WrongFormat();
  return TBytes(D.begin() + Pos, D.begin() + Pos + Length);
}

TScLexemInfo* Find(TScLexemInfo* Parent, const char* Name) {
  TScLexemInfo* L = Parent ? Parent->FindLexem(Name) : nullptr;
  if (!L) WrongFormat();
  return L;
}

// The text of an attribute value: BMPString and the other string types.
std::string AttributeText(TScLexemInfo* Value) {
  if (Value->GetDataType() == dtBMPString) return Utf16ToUtf8(Value->GetAsWideString());
  return Value->GetAsString();
}

void ReadAttributes(TScPKCS12Bag& Bag, TScLexemInfo* BagLexem) {
  TScLexemInfo* Attrs = BagLexem->FindLexem("BagAttributes");
  if (!Attrs || Attrs->GetIsNull()) return;
  for (int32_t i = 0; i < Attrs->GetItemCount(); ++i) {
    TScLexemInfo* A = Attrs->GetItem(i);
    TScLexemInfo* Values = Find(A, "AttrValues");
    if (Values->GetItemCount() < 1) continue;
    TScLexemInfo* First = Find(Values->GetItem(0), "AttrValue");
    const std::string Id = Find(A, "AttrId")->GetAsOID();
    if (Id == kOidFriendlyName)
      Bag.FriendlyName = AttributeText(First);
    else if (Id == kOidLocalKeyId)
      Bag.LocalKeyId = First->GetAsBytes();
  }
}

// TypeID and the bytes of Value of a certificate, CRL or secret bag.
void ReadBagValue(const TBytes& Encoded, std::string& TypeId, TBytes& Value) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_SAFE_BAG_VALUE_DESC, Encoded)) WrongFormat();
  TypeId = C.GetLexemByName("TypeID")->GetAsOID();
  TScLexemInfo* V = C.GetLexemByName("Value")->GetChosen();
  if (V->GetDataType() == dtSequence || V->GetDataType() == dtSet)
    Value = V->GetEncodedData();
  else
    Value = V->GetAsBytes();
}

// Whether Data parse as safe contents; decrypted with a wrong password they
// are noise that may fail in any way.
bool IsSafeContents(const TBytes& Data) {
  try {
    TScASN1Compiler C;
    return C.ParseBytes(asn1_SAFE_CONTENTS_DESC_EX, Data);
  } catch (const EScError&) {
    return false;
  }
}

// Whether Code names something a key uses that this library does not
// support, rather than data that make no key.
bool NamesUnsupported(TScErrorCode Code) {
  switch (Code) {
    case seCipherNotSupported:
    case seUnsupportedKeyEncryption:
    case seUnknownAlgorithm:
    case seInvalidPublicKeyAlgorithm:
    case seUnknownEllipticCurveId:
    case seUnsupportedECParameters:
    case seECurveDomainTypeNotSupported: return true;
    default: return false;
  }
}

bool SameBytes(const TBytes& A, const TBytes& B) { return A.size() == B.size() && A == B; }

// The MAC of the authenticated safe with the key derived from Password.
bool MacMatches(TScHashAlgorithm Hash, const std::string& Password, const TBytes& Salt,
                int32_t Iterations, const TBytes& Data, const TBytes& Digest,
                bool EmptyWithoutTerminator) {
  TBytes Key;
  TScKeyDerivationProcessor::PKCS12DeriveKey(Key, Hash, Password, Salt, kpMacKey, Iterations,
                                             CipherFactory::GetHashSize(Hash),
                                             EmptyWithoutTerminator);
  THMAC Mac(CipherFactory::GetHashClass(Hash), Key);
  const TBytes Result = Mac.ComputeHash(Data);
  std::fill(Key.begin(), Key.end(), 0);
  // The stored MAC is compared in full, so the time tells no caller how
  // many of its bytes a guess matched.
  return Result.size() == Digest.size() &&
         ConstantTimeCompare(Result.data(), Digest.data(), int32_t(Result.size())) == 0;
}

}  // namespace

void TScPKCS12Processor::ClearBags() {
  for (auto* L : {&Keys_, &Certificates_, &CRLs_, &Secrets_})
    while (!L->empty()) L->pop_back();
}

void TScPKCS12Processor::Import(const std::string& FileName, const std::string& Password) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  Import(&F, Password);
}

void TScPKCS12Processor::Import(TStream* Stream, const std::string& Password) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  ClearBags();
  if (Stream->Position() >= Stream->Size()) Stream->SetPosition(0);
  const int64_t Left = Stream->Size() - Stream->Position();
  TBytes Data(size_t(std::max<int64_t>(Left, 0)));
  if (!Data.empty()) Stream->ReadBuffer(Data.data(), int64_t(Data.size()));

  TScASN1Compiler Pfx;
  if (!Pfx.ParseBytes(asn1_PFX_DESC, Data)) WrongFormat();
  if (Pfx.GetLexemByName("Version")->GetAsInteger() != 3) WrongFormat();

  TScLexemInfo* AuthSafe = Pfx.GetLexemByName("AuthSafe");
  const std::string ContentType = Find(AuthSafe, "ContentType")->GetAsOID();
  TBytes AuthSafeBytes;
  if (ContentType == kOidData) {
    AuthSafeBytes = Tagged(Find(AuthSafe, "Content"));
  } else if (ContentType == kOidSignedData) {
    if (!CertificateSign) throw EScError(seCertificateSignNotSet);
    TScCMSSignedData Signed;
    Signed.Decode(AuthSafe->GetEncodedData());
    Signed.Verify(CertificateSign);
    Signed.ContentInfo().GetData(AuthSafeBytes);
  } else {
    WrongFormat();
  }

  TScASN1Compiler Auth;
  if (!Auth.ParseBytes(asn1_AUTH_SAFE_DESC_EX, AuthSafeBytes)) WrongFormat();
  TScLexemInfo* Safes = Auth.GetRoot()->GetChosen();
  Safes = Safes->GetName() == "AuthSafes" ? Safes : Find(Safes, "AuthSafes");

  EmptyForm_ = -1;
  IterationsLeft_ = kImportIterationBudget;
  TScLexemInfo* MacData = Pfx.GetLexemByName("MacData");
  if (!MacData->GetIsNull()) {
    const TScHashAlgorithm Hash =
        CipherFactory::OidToHashAlgorithm(Find(Find(MacData, "DigestAlgorithm"), "Algorithm")->GetAsOID());
    const TBytes Salt = Find(MacData, "MacSalt")->GetAsBytes();
    TScLexemInfo* ItersLexem = Find(MacData, "Iters");
    // Checked before the key is derived: a count no real file carries
    // would keep the import busy for minutes.
    int32_t Iters = 1;
    if (!ItersLexem->GetIsNull() && !ReadIterationCount(ItersLexem, Iters))
      throw EScError(sePKCS12DataBroken);
    const TBytes Digest = Find(MacData, "Digest")->GetAsBytes();
    const TBytes Signed = Safes->GetEncodedData();
    if (!TakeIterations(&IterationsLeft_, Iters)) throw EScError(sePKCS12DataBroken);
    bool Ok = MacMatches(Hash, Password, Salt, Iters, Signed, Digest, false);
    // An empty password is also written without its two-byte terminator;
    // the safes are then encrypted the same way.
    EmptyForm_ = 0;
    if (!Ok && Password.empty()) {
      if (!TakeIterations(&IterationsLeft_, Iters)) throw EScError(sePKCS12DataBroken);
      Ok = MacMatches(Hash, Password, Salt, Iters, Signed, Digest, true);
      EmptyForm_ = 1;
    }
    if (!Ok) throw EScError(sePKCS12DataBroken);
  }

  for (int32_t i = 0; i < Safes->GetItemCount(); ++i) {
    TScLexemInfo* Safe = Safes->GetItem(i);
    const std::string Type = Find(Safe, "ContentType")->GetAsOID();
    TScLexemInfo* Content = Find(Safe, "Content");
    if (Type == kOidData) {
      ReadSafeContentsAt(Tagged(Content), Password, 0);
    } else if (Type == kOidEncryptedData) {
      TScASN1Compiler Enc;
      if (!Enc.ParseBytes(asn1_ENCRYPTED_DATA_DESC, Tagged(Content))) WrongFormat();
      TScLexemInfo* Alg = Enc.GetLexemByName("ContentEncryptionAlgorithm");
      TScLexemInfo* Params = Find(Alg, "Parameters");
      TScLexemInfo* EncryptedContent = Enc.GetLexemByName("EncryptedContent");
      const TBytes Encrypted = EncryptedContent->GetIsNull() ? TBytes() : EncryptedContent->GetAsBytes();
      const std::vector<bool> Forms = EmptyPasswordForms(Password);
      for (size_t F = 0; F < Forms.size(); ++F) {
        const std::string AlgorithmOId = Find(Alg, "Algorithm")->GetAsOID();
        Ref<TSymmetricAlgorithm> Cipher;
        try {
          Cipher = TScKeyDerivationProcessor::CreatePBECipher(
              AlgorithmOId, Params->GetIsNull() ? TBytes() : Params->GetEncodedData(), Password, Forms[F],
              &IterationsLeft_);
        } catch (const EScError& E) {
          // A key derivation not read here (scrypt, a PRF without an HMAC
          // here) leaves the safe without a cipher: a format not read.
          if (E.ErrorCode == seUnsupportedKeyEncryption) WrongFormat();
          throw;
        }
        // A known scheme whose parameters nothing can be derived with (an
        // iteration count beyond any real file's or beyond what the import
        // has left, a number too long to read) is broken data; an unknown
        // scheme is another format.
        if (!Cipher) {
          if (TScKeyDerivationProcessor::IsPBEAlgorithm(AlgorithmOId)) throw EScError(sePKCS12DataBroken);
          WrongFormat();
        }
        TBytes Plain = Encrypted;
        Cipher->DecryptBytes(Plain);
        // A safe that decrypts to no safe contents was encrypted under
        // another password, or is damaged: broken data, not a file of
        // another format.
        if (!IsSafeContents(Plain)) {
          if (F + 1 == Forms.size()) throw EScError(sePKCS12DataBroken);
          continue;
        }
        const size_t Counts[] = {Keys_.size(), Certificates_.size(), CRLs_.size(), Secrets_.size()};
        try {
          ReadSafeContentsAt(Plain, Password, 0);
          break;
        } catch (const EScError&) {
          if (F + 1 == Forms.size()) throw;
          // Bags read before the failure go; the next form reads them again.
          Keys_.resize(Counts[0]);
          Certificates_.resize(Counts[1]);
          CRLs_.resize(Counts[2]);
          Secrets_.resize(Counts[3]);
        }
      }
    } else if (Type == kOidEnvelopedData) {
      if (!CertificateEnc) throw EScError(seCertificateEncNotSet);
      TScCMSEnvelopedData Enveloped;
      Enveloped.Decode(Safe->GetEncodedData());
      TBytes Plain;
      Enveloped.Decrypt(Plain, CertificateEnc);
      ReadSafeContentsAt(Plain, Password, 0);
    } else {
      WrongFormat();
    }
  }
  JoinKeysToCertificates();
}

std::vector<bool> TScPKCS12Processor::EmptyPasswordForms(const std::string& Password) const {
  if (!Password.empty() || EmptyForm_ == 0) return {false};
  if (EmptyForm_ == 1) return {true};
  return {false, true};
}

void TScPKCS12Processor::ReadSafeContents(const TBytes& Data, const std::string& Password) {
  IterationsLeft_ = kImportIterationBudget;
  ReadSafeContentsAt(Data, Password, 0);
}

void TScPKCS12Processor::ReadSafeContentsAt(const TBytes& Data, const std::string& Password,
                                            int Depth) {
  if (Depth > kMaxNesting) WrongFormat();
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_SAFE_CONTENTS_DESC_EX, Data)) WrongFormat();
  TScLexemInfo* Bags = C.GetRoot()->GetChosen();
  Bags = Bags->GetName() == "SafeBags" ? Bags : Find(Bags, "SafeBags");
  for (int32_t i = 0; i < Bags->GetItemCount(); ++i) {
    TScLexemInfo* B = Bags->GetItem(i);
    auto Bag = New<TScPKCS12Bag>();
    ReadAttributes(*Bag, B);
    const std::string Id = Find(B, "BagID")->GetAsOID();
    const TBytes Value = Tagged(Find(B, "BagValue"));
    if (Id == kOidKeyBag || Id == kOidShroudedKeyBag) {
      auto Key = New<TScKey>();
      if (Id == kOidKeyBag)
        Key->ImportPKCS8(Value);
      else
        for (bool Form : EmptyPasswordForms(Password)) {
          // Without a MAC to confirm the password, a key decrypted with a
          // wrong one is noise that may fail in any way: it gives no key.
          // A scheme, cipher or curve this library does not support is
          // named, whatever the password.
          try {
            Key->ImportEncryptedPKCS8(Value, Password, Form, &IterationsLeft_);
          } catch (const EScError& E) {
            if (EmptyForm_ >= 0 || NamesUnsupported(E.ErrorCode)) throw;
            Key = New<TScKey>();
          }
          if (Key->Ready()) break;
        }
      if (!Key->Ready()) throw EScError(seBrokenKey);
      Bag->Item = std::move(Key);
      Keys_.push_back(std::move(Bag));
    } else if (Id == kOidCertBag) {
      std::string TypeId;
      TBytes Der;
      ReadBagValue(Value, TypeId, Der);
      if (TypeId == kOidSdsiCertificate)
        Der = TBase64::Decode(Der);
      else if (TypeId != kOidX509Certificate)
        WrongFormat();
      auto Cert = New<TScCertificate>();
      Cert->ImportFromDER(Der);
      Bag->Item = std::move(Cert);
      Certificates_.push_back(std::move(Bag));
    } else if (Id == kOidCRLBag) {
      std::string TypeId;
      TBytes Der;
      ReadBagValue(Value, TypeId, Der);
      if (TypeId != kOidX509CRL) WrongFormat();
      auto CRL = New<TScCRL>();
      CRL->ImportFromDER(Der);
      Bag->Item = std::move(CRL);
      CRLs_.push_back(std::move(Bag));
    } else if (Id == kOidSecretBag) {
      ReadBagValue(Value, Bag->SecretTypeId, Bag->SecretValue);
      Secrets_.push_back(std::move(Bag));
    } else if (Id == kOidSafeContentsBag) {
      ReadSafeContentsAt(Value, Password, Depth + 1);
    }
  }
}

void TScPKCS12Processor::JoinKeysToCertificates() {
  for (auto& CertBag : Certificates_) {
    auto* Cert = static_cast<TScCertificate*>(CertBag->Item.get());
    if (!Cert) continue;
    std::shared_ptr<TScKey> Public = Cert->GetKey();
    // A key joins the certificate whose public key it completes: first the
    // one with the same non-empty local key id, else any with that public key.
    TScKey* Match = nullptr;
    if (!CertBag->LocalKeyId.empty())
      for (auto& KeyBag : Keys_) {
        auto* K = static_cast<TScKey*>(KeyBag->Item.get());
        if (K && SameBytes(KeyBag->LocalKeyId, CertBag->LocalKeyId) && K->IsEqual(Public.get())) {
          Match = K;
          break;
        }
      }
    if (!Match)
      for (auto& KeyBag : Keys_) {
        auto* K = static_cast<TScKey*>(KeyBag->Item.get());
        if (K && K->IsEqual(Public.get())) {
          Match = K;
          break;
        }
      }
    if (Match) Public->Assign(Match);
  }
}

// ---- Storage import ---------------------------------------------------------

void TScStorage::ImportFromPKCS12(const std::string& FileName, const std::string& Password) {
  TScPKCS12Processor P;
  P.Import(FileName, Password);
  AddPKCS12Items(P);
}

void TScStorage::ImportFromPKCS12(TStream* Stream, const std::string& Password) {
  TScPKCS12Processor P;
  P.Import(Stream, Password);
  AddPKCS12Items(P);
}

void TScStorage::AddPKCS12Items(TScPKCS12Processor& Processor) {
  // Each list is held while items are added to it: an Invalidate on
  // another thread does not free it under the import.
  std::vector<std::pair<std::shared_ptr<TScStorageList>, std::vector<std::unique_ptr<TScPKCS12Bag>>*>> Targets = {
      {HeldList<TScKeyList>(FKeys), &Processor.Keys()},
      {HeldList<TScCertificateList>(FCertificates), &Processor.Certificates()},
      {HeldList<TScCRLList>(FCRLs), &Processor.CRLs()}};
  for (auto& [List, Bags] : Targets) {
    for (auto& Bag : *Bags) {
      if (!Bag->Item || List->Contains(Bag->Item.get())) continue;
      const std::string Kind = List->GetItemKind();
      std::string Name = Trim(Bag->FriendlyName);
      if (Name.empty()) Name = Kind + "0";
      for (int32_t N = 1; List->FindItem(Name); ++N) Name = Kind + IntToStr(N);
      Bag->Item->SetName(Name);
      List->Add(Bag->Item, true);
    }
  }
}

}  // namespace ax
