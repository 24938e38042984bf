// Enveloped-data messages: the content encrypted under a random key that
// each key-transport recipient gets wrapped with its RSA public key. The
// content is encrypted while it is written and decrypted in blocks, so it
// can come from and go to streams of any size.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ScConsts.h"
#include "rtl/Platform.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

// Both block sizes (8 and 16) and the 48-octet group divide 64512 evenly (48 × 1344). So every
// full chunk is whole cipher blocks, and the octets held back between Base64 writes stay aligned
// from chunk to chunk.
constexpr int32_t kCryptBlock = 64512;  // a multiple of 48 and of both block sizes
// Also a multiple of 8 and 16, so every decrypted chunk is whole blocks and padding can only end
// the last chunk.
constexpr int32_t kDecryptBlock = 65536;
// Upper bound on the octets WriteBase64 may hold back as Remainder; WriteEncryptedContent rejects
// a larger prefix.
constexpr int32_t kGroup = 48;

// Key length in octets for the content cipher. Any algorithm outside the four listed throws
// seCipherNotSupported.
int32_t KeySizeOf(TScSymmetricAlgorithm A) {
  switch (A) {
    case saAES256_cbc: return 32;
    case saAES192_cbc: return 24;
    case saAES128_cbc: return 16;
    case saTripleDES_cbc: return 24;
    default: throw EScError(seCipherNotSupported);
  }
}

// Every algorithm except TripleDES gets 16 here, even an unsupported one; KeySizeOf is what
// rejects those.
int32_t BlockSizeOf(TScSymmetricAlgorithm A) { return A == saTripleDES_cbc ? 8 : 16; }

// Writes through a volatile pointer so the zeroing stores are not dropped as dead writes, then
// empties the vector.
void Wipe(TBytes& B) {
  volatile uint8_t* P = B.data();
  for (size_t I = 0; I < B.size(); ++I) P[I] = 0;
  B.clear();
}

// The length of valid padding at the end of Data[0..Count): the last
// octet N, 1 to the block size and not beyond Count, repeated N times.
int32_t PaddingLength(const uint8_t* Data, int64_t Count, int32_t BlockSize) {
  // Empty input cannot hold padding. Example: with a last octet of 3, the last three octets must
  // all be 3 and the result is 3.
  if (Count <= 0) throw EScError(seIPCorruptData);
  const int32_t N = Data[Count - 1];
  if (N < 1 || N > BlockSize || N > Count) throw EScError(seIPCorruptData);
  for (int32_t I = 1; I <= N; ++I)
    if (Data[Count - I] != N) throw EScError(seIPCorruptData);
  return N;
}

}  // namespace

// Starts with a fixed default content-encryption OID and no parameters, then locks the algorithm
// and content info against edits.
TScCMSEnvelopedData::TScCMSEnvelopedData() {
  ContentEncryptionAlgorithm_.SetAlgorithm(TScOId("1.2.840.113549.3.7"));
  SetReadOnly(true);
}

TScCMSEnvelopedData::~TScCMSEnvelopedData() { ClearKey(); }

// Every change to the algorithm or content info is bracketed by
// SetReadOnly(false)/SetReadOnly(true), including inside the try blocks below.
void TScCMSEnvelopedData::SetReadOnly(bool Value) {
  TScASNUtils::SetAlgorithmIdentifierReadOnly(ContentEncryptionAlgorithm_, Value);
  ContentInfo_.SetReadOnly(Value);
}

// Wipes the content key in place; the IV is public, so it is only cleared.
void TScCMSEnvelopedData::ClearKey() {
  Wipe(Key_);
  IV_.clear();
}

// The algorithm must be unlocked to clear it, then it is locked again. Recipient infos are dropped
// too, so a later Encrypt builds them afresh.
void TScCMSEnvelopedData::Reset() {
  ClearKey();
  SetReadOnly(false);
  ContentEncryptionAlgorithm_.Clear();
  SetReadOnly(true);
  RecipientInfos_.Clear();
}

void TScCMSEnvelopedData::Init(const TScCMSContentInfo* ContentInfo,
                               const TScASN1AlgorithmIdentifier* Algorithm) {
  // Both pointers are required. On a failed Assign the catch re-locks before rethrowing, so the
  // object never stays writable.
  if (!ContentInfo || !Algorithm) throw EScError(seInvalidInputArgs);
  Reset();
  SetReadOnly(false);
  try {
    ContentInfo_.Assign(ContentInfo);
    ContentEncryptionAlgorithm_.Assign(Algorithm);
  } catch (...) {
    SetReadOnly(true);
    throw;
  }
  SetReadOnly(true);
}

void TScCMSEnvelopedData::Init(const TScCMSContentInfo* ContentInfo,
                               TScSymmetricAlgorithm Algorithm) {
  if (!ContentInfo) throw EScError(seInvalidInputArgs);
  TScASN1AlgorithmIdentifier Id;
  // Only the OID is set, with no parameters, so MakeContentKey will later create a random IV and
  // store it as the parameters.
  Id.SetAlgorithm(TScOId(CipherFactory::CipherToOid(Algorithm)));
  Init(ContentInfo, &Id);
}

void TScCMSEnvelopedData::Init(const TBytes& Data, TScSymmetricAlgorithm Algorithm) {
  TScCMSContentInfo Info;
  Info.SetData(Data);
  Init(&Info, Algorithm);
}

void TScCMSEnvelopedData::Init(TStream* Stream, TScSymmetricAlgorithm Algorithm) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  TScCMSContentInfo Info;
  Info.SetData(Stream);
  Init(&Info, Algorithm);
}

// Throws through OidToCipher for an unknown OID; several paths call it just for that check.
TScSymmetricAlgorithm TScCMSEnvelopedData::GetEncryptionAlgorithm() const {
  return CipherFactory::OidToCipher(ContentEncryptionAlgorithm_.GetAlgorithm().GetValue());
}

// Accepts only a tag octet 0x04 and a short length octet that fits the remaining bytes, and
// returns that many octets. For example, 04 10 followed by 16 bytes gives a 16-byte IV. Any other
// shape gives an empty IV, and octets after the stated length are ignored.
TBytes TScCMSEnvelopedData::IVFromParameters() const {
  const TBytes& P = ContentEncryptionAlgorithm_.GetParameters();
  if (P.size() >= 3 && P[0] == 0x04 && size_t(P[1]) <= P.size() - 2)
    return TBytes(P.begin() + 2, P.begin() + 2 + P[1]);
  return TBytes();
}

// Padding always adds 1 to B octets. For example, with AES (B = 16), 20 octets give 16 × (1 + 1) =
// 32 and 32 octets give 16 × 3 = 48. Encode uses this as the predefined size of EncryptedContent.
int64_t TScCMSEnvelopedData::GetEncryptedSize() const {
  const int32_t B = BlockSizeOf(GetEncryptionAlgorithm());
  const TScStreamInfo& CS = ContentInfo_.ContentStream();
  const int64_t Length = CS.Stream ? CS.Count : int64_t(ContentInfo_.Content().size());
  return B * (Length / B + 1);
}

// The content key is made only once, so calling Encrypt for several recipients wraps the same key
// for each.
void TScCMSEnvelopedData::Encrypt(const TScCMSRecipient* Recipient) {
  MakeContentKey();
  AddRecipientKey(Recipient);
}

void TScCMSEnvelopedData::MakeContentKey() {
  // The key exists only between Encrypt and Encode, because Encode clears it at the end.
  if (Key_.empty()) {
    const TScSymmetricAlgorithm A = GetEncryptionAlgorithm();
    const int32_t B = BlockSizeOf(A);
    TBytes Key(size_t(KeySizeOf(A)));
    SecureRandomBytes(Key.data(), Key.size());
    TBytes IV = IVFromParameters();
    // An IV already in the parameters is reused only when its length equals the block size.
    // Otherwise a fresh random IV is written back as tag 0x04, a length octet and the IV, so the
    // encoded algorithm identifier carries it.
    if (int32_t(IV.size()) != B) {
      IV.resize(size_t(B));
      SecureRandomBytes(IV.data(), IV.size());
      TBytes Parameters(IV.size() + 2);
      Parameters[0] = 0x04;
      Parameters[1] = uint8_t(B);
      std::copy(IV.begin(), IV.end(), Parameters.begin() + 2);
      SetReadOnly(false);
      ContentEncryptionAlgorithm_.SetParameters(Parameters);
      SetReadOnly(true);
    }
    Key_ = std::move(Key);
    IV_ = std::move(IV);
  }
}

void TScCMSEnvelopedData::AddRecipientKey(const TScCMSRecipient* Recipient) {
  if (!Recipient || !Recipient->Certificate) throw EScError(seInvalidInputArgs);
  TScCertificate* Certificate = Recipient->Certificate;
  std::shared_ptr<TScKey> Key = Certificate->GetKey();
  // RSA keys under 1024 bits are refused; EC keys are passed to the key-agreement check without a
  // size test.
  if (Key->Algorithm() != aaEC && Key->BitCount() < 1024)
    throw EScError(seSmallCertificateKeyLength);
  if (UsesKeyAgreement(Certificate)) {
    AddKeyAgreeRecipient(Recipient);
    return;
  }
  TScCMSKeyTransRecipientInfo* Info = nullptr;
  // A match needs both the same identifier type and a matching certificate. The first one found is
  // kept.
  for (int32_t I = 0; I < RecipientInfos_.Count() && !Info; ++I) {
    auto* K = dynamic_cast<TScCMSKeyTransRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    if (K && K->RecipientIdentifier.SubjectIdentifierType == Recipient->IdentifierType &&
        K->RecipientIdentifier.CheckCertificateMatching(Certificate))
      Info = K;
  }
  // A recipient that already holds a wrapped key is left untouched, so a repeated Encrypt for the
  // same recipient is a no-op.
  if (Info && !Info->EncryptedKey.empty()) return;
  TBytes Wrapped;
  // Wraps Key_, which MakeContentKey must have filled; Encrypt guarantees that order.
  Certificate->Encrypt(Wrapped, Key_);
  if (!Info) {
    auto New = std::make_unique<TScCMSKeyTransRecipientInfo>();
    New->Init(Recipient, Wrapped);
    RecipientInfos_.Add(std::move(New));
  } else {
    Info->EncryptedKey = Wrapped;
  }
}

// Unlike AddRecipientKey, identifier type is not compared here. The first key-transport entry
// whose identifier matches wins, and no match throws seRecipientInfoNotFound.
TScCMSKeyTransRecipientInfo* TScCMSEnvelopedData::FindRecipientInfo(TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* K = dynamic_cast<TScCMSKeyTransRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    if (K && K->RecipientIdentifier.CheckCertificateMatching(Certificate)) return K;
  }
  throw EScError(seRecipientInfoNotFound);
}

void TScCMSEnvelopedData::Encode(TBytes& Data) {
  TBytesStream S;
  Encode(&S);
  Data = S.DataBytes();
}

void TScCMSEnvelopedData::Encode(TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  // Encode requires a prior Encrypt, since the content is encrypted only now, while it is written.
  if (Key_.empty()) throw EScError(seDataNotEncrypted);
  TScASN1Compiler C;
  if (!C.Parse(asn1_ENVELOPED_DATA_DESC) || !C.GetRoot()) throw EScError(seWrongDataFormat);
  C.GetLexemByName("ContentType")->SetAsOID(cmsoid::EnvelopedData);
  TScLexemInfo* Content = C.GetLexemByName("Content");
  // These flags choose the version below: 3 if any password or unknown recipient info exists, else
  // 2 if there are certificates, unprotected attributes or a recipient of nonzero version, else 0.
  bool Password = false, OtherVersion = false;
  if (Certificates().GetCount() > 0) {
    TScLexemInfo* Certs = Content->GetLexemByName("OriginatorInfo")->GetLexemByName("Certificates");
    Certs->SetItemCount(Certificates().GetCount());
    for (int32_t I = 0; I < Certificates().GetCount(); ++I) {
      TBytes Der;
      Certificates().GetCertificate(I)->GetRawData(Der);
      Certs->GetItem(I)->GetLexemByName("CertificateDesc")->SetEncodedData(Der);
    }
    OtherVersion = true;
  }
  TScLexemInfo* Infos = Content->GetLexemByName("RecipientInfos");
  Infos->SetItemCount(RecipientInfos_.Count());
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    const TScCMSRecipientInfo* R = RecipientInfos_.GetRecipientInfo(I);
    const TScCMSRecipientInfoType T = R->GetRecipientInfoType();
    if (T == ritPassword || T == ritUnknown)
      Password = true;
    else if (R->GetVersion() != 0)
      OtherVersion = true;
    TBytes Info;
    R->Encode(Info);
    Infos->GetItem(I)->GetLexemByName("RecipientInfo")->SetEncodedData(Info);
  }
  TScLexemInfo* Enc = Content->GetLexemByName("EncryptedContentInfo");
  Enc->GetLexemByName("ContentType")->SetAsOID(ContentInfo_.ContentType().GetValue());
  TScLexemInfo* EncContent = Enc->GetLexemByName("EncryptedContent");
  // The encrypted octets are not in the tree. Only their size is reserved, so Der holds everything
  // except the content body, which is streamed in at its offset.
  EncContent->SetPreDefinedSize(GetEncryptedSize());
  TScLexemInfo* Alg = Enc->GetLexemByName("ContentEncryptionAlgorithm");
  Alg->GetLexemByName("Algorithm")->SetAsOID(ContentEncryptionAlgorithm_.GetAlgorithm().GetValue());
  if (!ContentEncryptionAlgorithm_.GetParameters().empty())
    Alg->GetLexemByName("Parameters")->SetEncodedData(ContentEncryptionAlgorithm_.GetParameters());
  if (UnprotectedAttributes_.Count() > 0) {
    TBytes Attrs;
    UnprotectedAttributes_.Encode(Attrs);
    Content->GetLexemByName("UnprotectedAttributes")->SetEncodedData(Attrs);
    OtherVersion = true;
  }
  Content->GetLexemByName("Version")->SetAsInteger(Password ? 3 : OtherVersion ? 2 : 0);
  TBytes Der;
  C.Build(Der);

  WritePEMHeader(Stream);
  // P is where the encrypted content body belongs in Der. Everything before it is written first,
  // and WriteBase64 reports in Remainder how many trailing octets it held back.
  const int64_t P = EncContent->GetOffset();
  int32_t Remainder = 0;
  WriteBase64(Der.data(), P, Stream, false, Remainder);
  TBytes Rest;
  // The held-back octets are handed over as a prefix, so the Base64 text continues without a break
  // across the DER and the ciphertext.
  WriteEncryptedContent(Stream, Der.data() + P - Remainder, Remainder, Rest);
  const int64_t Back = int64_t(Rest.size());
  // The octets left over after the ciphertext are copied back into Der just before P, ahead of the
  // DER tail, so the last WriteBase64 emits them first. This needs Back ≤ P.
  if (Back > P) throw EScError(seInternalError);
  if (!Rest.empty()) std::memcpy(Der.data() + P - Back, Rest.data(), Rest.size());
  WriteBase64(Der.data() + P - Back, int64_t(Der.size()) - (P - Back), Stream, true, Remainder);
  WritePEMFooter(Stream);
  // Clears the key after a successful write, so a second Encode throws seDataNotEncrypted until
  // Encrypt runs again.
  ClearKey();
}

void TScCMSEnvelopedData::WriteEncryptedContent(TStream* Stream, const uint8_t* Prefix,
                                                int32_t PrefixCount, TBytes& Rest) {
  // The prefix must fit the kGroup spare octets at the head of the buffer.
  if (!Stream || PrefixCount > kGroup || PrefixCount < 0) throw EScError(seInvalidInputArgs);
  const TScSymmetricAlgorithm A = GetEncryptionAlgorithm();
  const int32_t B = BlockSizeOf(A);
  // A new cipher is built from Key_ and IV_ on each call, so CBC chaining starts fresh for every
  // Encode.
  Ref<TSymmetricAlgorithm> Cipher = CipherFactory::CreateCipher(A, Key_, IV_);
  auto Pad = [B](TBytes& Buffer, int64_t At, int64_t Length) {
    // N is 1 to B and fills the buffer with octets of value N. For example, 20 octets with B = 16
    // give N = 12.
    const int32_t N = B - int32_t(Length % B);
    std::fill(Buffer.begin() + At, Buffer.begin() + At + N, uint8_t(N));
    return N;
  };
  int32_t Remainder = 0;
  const TScStreamInfo& CS = ContentInfo_.ContentStream();
  if (CS.Stream) {
    // Room for one chunk plus the prefix carried from the previous Base64 write.
    TBytes Buffer(static_cast<size_t>(kCryptBlock + kGroup));
    if (PrefixCount > 0) std::memcpy(Buffer.data(), Prefix, size_t(PrefixCount));
    // The content stream is read from its stored position for exactly CS.Count octets, so a shared
    // stream can have moved in between.
    CS.Stream->SetPosition(CS.Position);
    int64_t Left = CS.Count;
    while (Left >= kCryptBlock) {
      uint8_t* Plain = Buffer.data() + PrefixCount;
      CS.Stream->ReadBuffer(Plain, kCryptBlock);
      Cipher->EncryptBuffer(Plain, Plain, kCryptBlock);
      WriteBase64(Buffer.data(), kCryptBlock, Stream, false, Remainder);
      // The octets behind the written block move to the front.
      std::memmove(Buffer.data(), Buffer.data() + kCryptBlock, size_t(PrefixCount));
      Left -= kCryptBlock;
    }
    uint8_t* Plain = Buffer.data() + PrefixCount;
    if (Left > 0) CS.Stream->ReadBuffer(Plain, Left);
    // CS.Count is used instead of Left; since kCryptBlock is a multiple of B, both give the same
    // remainder and the same padding.
    const int32_t N = Pad(Buffer, PrefixCount + Left, CS.Count);
    Cipher->EncryptBuffer(Plain, Plain, int32_t(Left) + N);
    const int32_t Total = PrefixCount + int32_t(Left) + N;
    WriteBase64(Buffer.data(), Total, Stream, false, Remainder);
    // Octets WriteBase64 held back are returned to Encode to be written in front of the DER tail.
    Rest.assign(Buffer.begin() + (Total - Remainder), Buffer.begin() + Total);
  } else {
    const TBytes& Plain = ContentInfo_.Content();
    // Sized for prefix, content and up to one full block of padding.
    TBytes Buffer(size_t(PrefixCount) + Plain.size() + size_t(B));
    if (PrefixCount > 0) std::memcpy(Buffer.data(), Prefix, size_t(PrefixCount));
    if (!Plain.empty()) std::memcpy(Buffer.data() + PrefixCount, Plain.data(), Plain.size());
    const int32_t N = Pad(Buffer, PrefixCount + int64_t(Plain.size()), int64_t(Plain.size()));
    const int64_t Total = PrefixCount + int64_t(Plain.size()) + N;
    Cipher->EncryptBuffer(Buffer.data() + PrefixCount, Buffer.data() + PrefixCount,
                          int32_t(Plain.size()) + N);
    WriteBase64(Buffer.data(), Total, Stream, false, Remainder);
    Rest.assign(Buffer.begin() + (Total - Remainder), Buffer.begin() + Total);
  }
}

// Both Decode forms parse the same description; only where the encrypted content lives differs.
void TScCMSEnvelopedData::Decode(const TBytes& Data) {
  if (Data.empty()) throw EScError(seInvalidInputArgs);
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_ENVELOPED_DATA_DESC, Data)) throw EScError(seWrongDataFormat);
  DecodeLexem(C, false);
}

void TScCMSEnvelopedData::Decode(TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  TScASN1Compiler C;
  if (!C.ParseStream(asn1_ENVELOPED_DATA_DESC, Stream)) throw EScError(seWrongDataFormat);
  DecodeLexem(C, true);
}

void TScCMSEnvelopedData::DecodeLexem(TScASN1Compiler& Compiler, bool FromStream) {
  // Everything is reset before parsing, so a failed decode leaves an empty, locked object rather
  // than a mix of old and new state.
  ClearKey();
  ClearCertificates();
  SetReadOnly(false);
  try {
    ContentEncryptionAlgorithm_.Clear();
    ContentInfo_.Clear();
    RecipientInfos_.Clear();
    UnprotectedAttributes_.Clear();
    if (Compiler.GetLexemByName("ContentType")->GetAsOID() != cmsoid::EnvelopedData)
      throw EScError(seNotEnvelopedData);
    TScLexemInfo* Content = Compiler.GetLexemByName("Content");
    TScLexemInfo* Originator = Content->GetLexemByName("OriginatorInfo");
    if (!Originator->GetIsNull()) {
      TScLexemInfo* Certs = Originator->GetLexemByName("Certificates");
      if (!Certs->GetIsNull()) DecodeCertificates(Certs);
    }
    TScLexemInfo* Infos = Content->GetLexemByName("RecipientInfos");
    for (int32_t I = 0; I < Infos->GetItemCount(); ++I) {
      TScLexemInfo* Item = Infos->GetItem(I);
      // The chosen alternative's name selects the recipient kind. Any name outside the four
      // handled ones throws seInvalidRecipientInfo.
      const std::string Kind = Item->GetLexemByName("RecipientInfo")->GetChosen()->GetName();
      std::unique_ptr<TScCMSRecipientInfo> R;
      if (SameText(Kind, "ktri"))
        R = std::make_unique<TScCMSKeyTransRecipientInfo>();
      else if (SameText(Kind, "kari"))
        R = std::make_unique<TScCMSKeyAgreeRecipientInfo>();
      else if (SameText(Kind, "kekri"))
        R = std::make_unique<TScCMSKEKRecipientInfo>();
      else if (SameText(Kind, "pwri"))
        R = std::make_unique<TScCMSPasswordRecipientInfo>();
      else
        throw EScError(seInvalidRecipientInfo);
      TScCMSRecipientInfo* Added = R.get();
      // The list takes ownership before Decode runs.
      RecipientInfos_.Add(std::move(R));
      Added->Decode(Item);
    }
    TScLexemInfo* Enc = Content->GetLexemByName("EncryptedContentInfo");
    TScASNUtils::DecodeAlgorithmIdentifier(ContentEncryptionAlgorithm_,
                                           Enc->GetLexemByName("ContentEncryptionAlgorithm"));
    ContentInfo_.ContentTypeForUpdate().SetValue(Enc->GetLexemByName("ContentType")->GetAsOID());
    TScLexemInfo* Encrypted = Enc->GetLexemByName("EncryptedContent");
    if (!Encrypted->GetIsNull()) {
      // In stream mode only a reference to the source stream and the content's position and size
      // are kept. That stream must stay usable until decryption reads from it.
      if (FromStream) {
        TStream* S = nullptr;
        int64_t Position = 0, Size = 0;
        Encrypted->GetStreamInfo(S, Position, Size);
        ContentInfo_.SetContentStream(S, Position, Size);
      } else {
        ContentInfo_.SetContentBytes(Encrypted->GetAsBytes());
      }
    }
    TScLexemInfo* Attrs = Content->GetLexemByName("UnprotectedAttributes");
    if (!Attrs->GetIsNull()) TScASNUtils::DecodePKCS7Attributes(UnprotectedAttributes_, Attrs);
  } catch (...) {
    SetReadOnly(true);
    throw;
  }
  SetReadOnly(true);
}

// Takes the caller's key buffer and wipes it on both paths, once the cipher holds its own copy. A
// key of the wrong length is treated as corrupt data.
Ref<TSymmetricAlgorithm> TScCMSEnvelopedData::CipherForKey(TBytes& Key) {
  const TScSymmetricAlgorithm A = GetEncryptionAlgorithm();
  if (int32_t(Key.size()) != KeySizeOf(A)) {
    Wipe(Key);
    throw EScError(seIPCorruptData);
  }
  TBytes IV = IVFromParameters();
  // A missing or malformed IV parameter is replaced by an all-zero IV of block size.
  if (int32_t(IV.size()) != BlockSizeOf(A)) IV.assign(size_t(BlockSizeOf(A)), 0);
  Ref<TSymmetricAlgorithm> Cipher = CipherFactory::CreateCipher(A, Key, IV);
  Wipe(Key);
  return Cipher;
}

Ref<TSymmetricAlgorithm> TScCMSEnvelopedData::CreateDecryptor(TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  // An unknown content cipher fails before any private-key operation.
  GetEncryptionAlgorithm();
  TBytes Key;
  // The key-agreement path is taken only when the certificate uses key agreement and a matching
  // entry exists. Otherwise the key-transport entry is looked up, and it throws if absent.
  TScCMSKeyAgreeRecipientInfo* Agreed =
      UsesKeyAgreement(Certificate) ? FindKeyAgreeRecipientInfo(Certificate) : nullptr;
  if (Agreed)
    Key = AgreedKey(Agreed, Certificate);
  else
    Certificate->Decrypt(Key, FindRecipientInfo(Certificate)->EncryptedKey);
  return CipherForKey(Key);
}

void TScCMSEnvelopedData::Decrypt(TBytes& Data, TScCertificate* Certificate) {
  DecryptWith(CreateDecryptor(Certificate), Data);
}

void TScCMSEnvelopedData::Decrypt(TScCertificate* Certificate, TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  DecryptWith(CreateDecryptor(Certificate), Stream);
}

void TScCMSEnvelopedData::DecryptWith(Ref<TSymmetricAlgorithm> Cipher, TBytes& Data) {
  const int32_t B = BlockSizeOf(GetEncryptionAlgorithm());
  // GetData copies the content out, whether it came from bytes or a stream, and decryption then
  // works in place on Data.
  ContentInfo_.GetData(Data);
  // Padding makes every encrypted content at least one whole block.
  if (Data.empty() || Data.size() % size_t(B) != 0) throw EScError(seIPCorruptData);
  Cipher->DecryptBuffer(Data.data(), Data.data(), int32_t(Data.size()));
  const int32_t N = PaddingLength(Data.data(), int64_t(Data.size()), B);
  // Removing the verified padding leaves the plaintext length.
  Data.resize(Data.size() - size_t(N));
}

void TScCMSEnvelopedData::DecryptWith(Ref<TSymmetricAlgorithm> Cipher, TStream* Stream) {
  const int32_t B = BlockSizeOf(GetEncryptionAlgorithm());
  const TScStreamInfo& CS = ContentInfo_.ContentStream();
  if (CS.Stream) {
    // Ciphertext must be whole blocks and non-empty, as in the byte form.
    if (CS.Count <= 0 || CS.Count % B != 0) throw EScError(seIPCorruptData);
    TBytes Block(static_cast<size_t>(kDecryptBlock));
    // Read and write positions are tracked separately and set before each access, so the two
    // streams' cursors do not disturb each other.
    int64_t ReadAt = CS.Position;
    int64_t WriteAt = Stream->Position();
    int64_t Left = CS.Count;
    while (Left > 0) {
      const int32_t N = int32_t(std::min<int64_t>(Left, kDecryptBlock));
      CS.Stream->SetPosition(ReadAt);
      CS.Stream->ReadBuffer(Block.data(), N);
      ReadAt += N;
      Left -= N;
      Cipher->DecryptBuffer(Block.data(), Block.data(), N);
      int32_t Keep = N;
      // Padding is checked and dropped only in the last chunk, which is always whole blocks, so
      // the padding never spans two chunks.
      if (Left == 0) Keep -= PaddingLength(Block.data(), N, B);
      Stream->SetPosition(WriteAt);
      if (Keep > 0) Stream->WriteBuffer(Block.data(), Keep);
      WriteAt += Keep;
    }
    Stream->SetPosition(WriteAt);
  } else {
    TBytes Data = ContentInfo_.Content();
    if (Data.empty() || Data.size() % size_t(B) != 0) throw EScError(seIPCorruptData);
    Cipher->DecryptBuffer(Data.data(), Data.data(), int32_t(Data.size()));
    const int32_t N = PaddingLength(Data.data(), int64_t(Data.size()), B);
    Stream->WriteBuffer(Data.data(), int64_t(Data.size()) - N);
  }
  // Truncates the target at the end of the plaintext, dropping any older data past it.
  Stream->SetSize(Stream->Position());
}

}  // namespace ax
