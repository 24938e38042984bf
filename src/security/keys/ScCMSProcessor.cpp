// The message processor: each operation re-initialises the work objects it
// uses, so nothing of an earlier call carries over.
#include "security/keys/ScCMSProcessor.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/asn1/ScAlgorithmSupport.h"

namespace ax {

namespace {

// Copy buffer size for CopyRange; a longer range is moved in several rounds of this size.
constexpr int32_t kCopyBlock = 65536;
// 64512 = 1344 × 48, which is also a multiple of 3, so each full block makes whole Base64 groups:
// 21504 groups, or 86016 characters.
constexpr int32_t kEncodeBlock = 64512;  // a whole number of 48-octet lines

std::unique_ptr<TFileStream> OpenIn(const std::string& Name) {
  return std::make_unique<TFileStream>(Name, fmOpenRead | fmShareDenyWrite);
}

std::unique_ptr<TFileStream> CreateOut(const std::string& Name) {
  return std::make_unique<TFileStream>(Name, fmCreate);
}

// A work stream: the named file, or memory when the name is empty.
std::unique_ptr<TStream> WorkStream(const std::string& Name) {
  if (Name.empty()) return std::make_unique<TMemoryStream>();
  return std::make_unique<TFileStream>(Name, fmCreate);
}

// Copies Count octets, starting at Position in From, to To's current position in rounds of at most
// kCopyBlock; for example, Count 150000 goes as 65536, 65536 and 18928.
void CopyRange(TStream* From, int64_t Position, int64_t Count, TStream* To) {
  // The buffer is no larger than the first round needs; a zero or negative Count leaves it empty
  // and the loop never runs.
  TBytes Block(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Count, 0), kCopyBlock)));
  From->SetPosition(Position);
  while (Count > 0) {
    const int32_t N = int32_t(std::min<int64_t>(Count, kCopyBlock));
    From->ReadBuffer(Block.data(), N);
    To->WriteBuffer(Block.data(), N);
    Count -= N;
  }
}

}  // namespace

// Each work object is made once, here, and the operations re-initialise and reuse it rather than
// making new ones.
TScCMSProcessor::TScCMSProcessor()
    : OId_(std::make_unique<TScOId>()),
      EnvelopedData_(std::make_unique<TScCMSEnvelopedData>()),
      Recipient_(std::make_unique<TScCMSRecipient>()),
      SignedData_(std::make_unique<TScCMSSignedData>()),
      SignerInfo_(std::make_unique<TScCMSSignerInfo>()) {}

// Detaching removes the free notification, whose callback captures this, before the object goes.
TScCMSProcessor::~TScCMSProcessor() { SetStorage(nullptr); }

// Dest takes the storage (and registers its own free notification), the name, the same unowned
// certificate pointer and both algorithms; its work objects and any found copy stay its own.
void TScCMSProcessor::AssignTo(TScCMSProcessor* Dest) const {
  if (!Dest) throw EScError(seInvalidInputArgs);
  if (Dest == this) return;
  Dest->SetStorage(GetStorage());
  Dest->CertificateName_ = CertificateName_;
  Dest->Certificate_ = Certificate_;
  Dest->DigestAlgorithm_ = DigestAlgorithm_;
  Dest->EncryptionAlgorithm_ = EncryptionAlgorithm_;
}

TScStorage* TScCMSProcessor::GetStorage() const {
  std::lock_guard<std::mutex> G(StorageLock_);
  return Storage_;
}

// Runs under StorageLock_, so it cannot interleave with the free notification or with a lookup in
// GetCertificate.
void TScCMSProcessor::SetStorage(TScStorage* Value) {
  std::lock_guard<std::mutex> G(StorageLock_);
  // Setting the current storage again returns early, so no second notification is registered.
  if (Value == Storage_) return;
  if (Storage_) Storage_->RemoveFreeNotification(this);
  Storage_ = Value;
  // A storage tells its holders it goes under none of its locks, so the
  // notification may wait here for a lookup in it to end.
  if (Storage_)
    Storage_->AddFreeNotification(this, [this](TScStorage* Freed) {
      std::lock_guard<std::mutex> G(StorageLock_);
      // The comparison stops a notification from a storage that was already replaced from clearing
      // the new one.
      if (Storage_ == Freed) Storage_ = nullptr;
    });
}

void TScCMSProcessor::SetCertificateName(const std::string& Value) {
  // An unchanged name keeps a directly set certificate; any other name drops it, so that
  // GetCertificate then searches the storage.
  if (Value == CertificateName_) return;
  CertificateName_ = Value;
  Certificate_ = nullptr;
}

void TScCMSProcessor::SetCertificate(TScCertificate* Value) {
  // GetCertificate prefers a non-null Certificate_ to any lookup, so the name is cleared to leave
  // only one source.
  if (Value == Certificate_) return;
  Certificate_ = Value;
  CertificateName_.clear();
}

void TScCMSProcessor::SetDigestAlgorithm(TScHashAlgorithm Value) {
  // The returned identifier is unused; if the call throws for Value, DigestAlgorithm_ keeps its
  // old value.
  CipherFactory::HashAlgorithmToOid(Value);
  DigestAlgorithm_ = Value;
}

void TScCMSProcessor::SetEncryptionAlgorithm(TScSymmetricAlgorithm Value) {
  // As above: if the call throws, EncryptionAlgorithm_ is left unchanged.
  CipherFactory::CipherToOid(Value);
  EncryptionAlgorithm_ = Value;
}

TScCertificate* TScCMSProcessor::GetCertificate() {
  // A directly set certificate is used as it is, with no copy and no storage lock.
  if (Certificate_) return Certificate_;
  // The storage is held from being freed until the copy is made: its list
  // and certificate reach it (a certificate is loaded on first use).
  std::lock_guard<std::mutex> GS(StorageLock_);
  if (!Storage_) throw EScError(seStorageNoSet);
  // The operation works on a copy of its own, private key included: the
  // storage's certificate lives only as long as its list, which another
  // thread may let go of meanwhile (a storage made read-only or given
  // another folder does), or may remove from the list. The list is held
  // while the certificate is found and copied, and locked so that it is not
  // removed halfway (the list before its item, as everywhere).
  const std::shared_ptr<TScCertificateList> List = Storage_->HeldCertificates();
  std::unique_ptr<TScCertificate> Copy;
  {
    std::lock_guard<THandoverLock> G(List->Lock());
    TScCertificate* C = List->FindCertificate(CertificateName_);
    if (!C) throw EScError(seCertificateNotDefined);
    Copy = CopyCertificateWithKey(*C);
  }
  // Each lookup by name makes a new copy and frees the one before, so a pointer returned by an
  // earlier call is no longer valid.
  FoundCertificate_ = std::move(Copy);
  return FoundCertificate_.get();
}

void TScCMSProcessor::PrepareSigner() {
  // The signer takes the certificate and the current digest algorithm again for each signing.
  SignerInfo_->SetCertificate(GetCertificate());
  SignerInfo_->SetDigestHashAlgorithm(DigestAlgorithm_);
  // Certificates that an earlier message left in SignedData_ are removed.
  SignedData_->ClearCertificates();
}

// ---------------------------------------------------------------------------
// Encryption

void TScCMSProcessor::Encrypt(TBytes& Result, const TBytes& Data, TScCMSEncoding Encoding) {
  // The certificate is fetched first, so a missing storage or name fails before any work object
  // changes.
  TScCertificate* C = GetCertificate();
  EnvelopedData_->ClearCertificates();
  EnvelopedData_->Init(Data, EncryptionAlgorithm_);
  Recipient_->Init(C);
  EnvelopedData_->Encrypt(Recipient_.get());
  EnvelopedData_->Encoding = Encoding;
  EnvelopedData_->Encode(Result);
  // The plain content is not kept.
  EnvelopedData_->Init(TBytes(), saTripleDES_cbc);
}

void TScCMSProcessor::Encrypt(TStream* Source, TStream* Dest, TScCMSEncoding Encoding) {
  if (!Source || !Dest) throw EScError(seInvalidInputArgs);
  TScCertificate* C = GetCertificate();
  EnvelopedData_->ClearCertificates();
  EnvelopedData_->Init(Source, EncryptionAlgorithm_);
  Recipient_->Init(C);
  EnvelopedData_->Encrypt(Recipient_.get());
  EnvelopedData_->Encoding = Encoding;
  EnvelopedData_->Encode(Dest);
  // As in the byte form, the reset to empty content drops the source; the algorithm given only
  // fills the reset, since each operation passes EncryptionAlgorithm_ again.
  EnvelopedData_->Init(TBytes(), saTripleDES_cbc);
}

void TScCMSProcessor::EncryptFile(const std::string& InFile, const std::string& OutFile,
                                  TScCMSEncoding Encoding) {
  auto In = OpenIn(InFile);
  auto Out = CreateOut(OutFile);
  Encrypt(In.get(), Out.get(), Encoding);
}

void TScCMSProcessor::Decrypt(TBytes& Result, const TBytes& Data) {
  TScCertificate* C = GetCertificate();
  TBytes Der;
  TScCMSEncoding E;
  // The outer form (DER, PEM or S/MIME) is recognised and turned into DER; the detected form is
  // not needed further.
  TScCMSData::DecodeData(Der, Data, E);
  EnvelopedData_->Decode(Der);
  EnvelopedData_->Decrypt(Result, C);
}

void TScCMSProcessor::Decrypt(TStream* Source, TStream* Dest) {
  if (!Source || !Dest) throw EScError(seInvalidInputArgs);
  TScCertificate* C = GetCertificate();
  // P marks where the result starts in Dest; the DER of a text input is staged there too.
  const int64_t P = Dest->Position();
  TScCMSEncoding E;
  TScCMSData::DecodeStream(Source, Dest, E);
  if (E != ceDER) {
    // The DER now lies in Dest from P; the plain content replaces it there.
    Dest->SetSize(Dest->Position());
    Dest->SetPosition(P);
    EnvelopedData_->Decode(Dest);
  } else {
    // With DER input the enveloped data is read straight from Source, and Dest is not used for
    // staging.
    EnvelopedData_->Decode(Source);
  }
  Dest->SetPosition(P);
  // Decode moved Dest's position, so it is set back to P before the plain content is written
  // there, over any staged DER.
  EnvelopedData_->Decrypt(C, Dest);
  Dest->SetPosition(P);
}

void TScCMSProcessor::DecryptFile(const std::string& InFile, const std::string& OutFile) {
  auto In = OpenIn(InFile);
  auto Out = CreateOut(OutFile);
  Decrypt(In.get(), Out.get());
}

// ---------------------------------------------------------------------------
// Signatures

void TScCMSProcessor::Sign(TBytes& Result, const TBytes& Data, bool IncludeContent,
                           TScCMSEncoding Encoding) {
  // PrepareSigner fetches the certificate first, so a failed lookup leaves SignedData_'s data
  // untouched.
  PrepareSigner();
  SignedData_->SetData(Data);
  SignedData_->Sign(SignerInfo_.get());
  SignedData_->Encoding = Encoding;
  SignedData_->Encode(Result, IncludeContent);
  // Clearing the data drops the content SignedData_ held once the message is encoded.
  SignedData_->SetData(TBytes());
}

void TScCMSProcessor::Sign(TStream* Source, TStream* Dest, bool IncludeContent,
                           TScCMSEncoding Encoding) {
  if (!Source || !Dest) throw EScError(seInvalidInputArgs);
  PrepareSigner();
  SignedData_->SetData(Source);
  SignedData_->Sign(SignerInfo_.get());
  SignedData_->Encoding = Encoding;
  SignedData_->Encode(Dest, IncludeContent);
  SignedData_->SetData(TBytes());
}

void TScCMSProcessor::SignFile(const std::string& InFile, const std::string& OutFile,
                               bool IncludeContent, TScCMSEncoding Encoding) {
  auto In = OpenIn(InFile);
  auto Out = CreateOut(OutFile);
  Sign(In.get(), Out.get(), IncludeContent, Encoding);
}

// OwnWork receives the memory stream made here when Work is null; as an out parameter it keeps
// that stream alive after this call, while the caller runs SignedData_->Verify.
void TScCMSProcessor::DecodeSigned(TStream* Source, TStream* Work, std::unique_ptr<TStream>& OwnWork) {
  if (!Source) throw EScError(seInvalidInputArgs);
  if (!Work) {
    auto Memory = std::make_unique<TMemoryStream>();
    // Text input gets room for its decoded DER at once (3 octets per 4
    // characters): growing by steps would hold old and new memory together.
    const int64_t At = Source->Position(), Left = Source->Size() - At;
    // Up to 19 leading octets decide the form, and Source is set back to where it was, so nothing
    // is consumed.
    uint8_t Head[19] = {};
    const int32_t N = Source->Read(Head, int32_t(std::min<int64_t>(Left, sizeof(Head))));
    Source->SetPosition(At);
    // For example, 4000 characters left gives 4000 / 4 × 3 + 64 = 3064 octets of capacity; DER
    // input gets no reserve because it is decoded from Source.
    if (TScCMSData::RecogniseForm(Head, size_t(std::max(N, 0))) != ceDER) Memory->SetCapacity(Left / 4 * 3 + 64);
    Work = Memory.get();
    OwnWork = std::move(Memory);
  }
  // A work stream given by the caller is emptied first, so earlier contents do not trail the DER.
  Work->SetPosition(0);
  Work->SetSize(0);
  TScCMSEncoding E;
  TScCMSData::DecodeStream(Source, Work, E);
  if (E != ceDER) {
    Work->SetPosition(0);
    SignedData_->Decode(Work);
  } else {
    SignedData_->Decode(Source);
  }
}

void TScCMSProcessor::Verify(const TBytes& Data) {
  TScCertificate* C = GetCertificate();
  TBytes Der;
  TScCMSEncoding E;
  TScCMSData::DecodeData(Der, Data, E);
  SignedData_->Decode(Der);
  SignedData_->Verify(C);
}

void TScCMSProcessor::Verify(TStream* Source, TStream* Work) {
  TScCertificate* C = GetCertificate();
  // Declared here so that a memory stream made by DecodeSigned lives until the Verify below ends.
  std::unique_ptr<TStream> OwnWork;
  DecodeSigned(Source, Work, OwnWork);
  SignedData_->Verify(C);
}

void TScCMSProcessor::VerifyFile(const std::string& InFile, const std::string& WorkFile) {
  auto In = OpenIn(InFile);
  // An empty name passes null rather than a memory stream from WorkStream, so DecodeSigned makes
  // its own and reserves room for text input.
  std::unique_ptr<TStream> Work = WorkFile.empty() ? nullptr : WorkStream(WorkFile);
  Verify(In.get(), Work.get());
}

void TScCMSProcessor::VerifyDetached(const TBytes& Data, const TBytes& Content) {
  TScCertificate* C = GetCertificate();
  TBytes Der;
  TScCMSEncoding E;
  TScCMSData::DecodeData(Der, Data, E);
  SignedData_->Decode(Der);
  SignedData_->Verify(C, Content);
}

void TScCMSProcessor::VerifyDetached(TStream* Source, TStream* Content, TStream* Work) {
  // Content is checked here; Source is checked in DecodeSigned.
  if (!Content) throw EScError(seInvalidInputArgs);
  TScCertificate* C = GetCertificate();
  std::unique_ptr<TStream> OwnWork;
  DecodeSigned(Source, Work, OwnWork);
  SignedData_->Verify(C, Content);
}

// ---------------------------------------------------------------------------
// Both

void TScCMSProcessor::SignAndEncrypt(TBytes& Result, const TBytes& Data, TScCMSEncoding Encoding) {
  TBytes Signed;
  // The inner signed message is always DER with its content included, because it is encrypted
  // next.
  Sign(Signed, Data, true, ceDER);
  TScCMSContentInfo Info;
  OId_->SetValue(cmsoid::SignedData);
  // The signed DER becomes content of type SignedData, the type that DecryptAndVerify checks for.
  Info.SetContent(OId_.get(), Signed);
  EnvelopedData_->ClearCertificates();
  EnvelopedData_->Init(&Info, EncryptionAlgorithm_);
  // When the certificate is found by name, this second lookup replaces the copy that PrepareSigner
  // gave the signer; signing is already done by then.
  Recipient_->Init(GetCertificate());
  EnvelopedData_->Encrypt(Recipient_.get());
  EnvelopedData_->Encoding = Encoding;
  EnvelopedData_->Encode(Result);
  EnvelopedData_->Init(TBytes(), saTripleDES_cbc);
}

void TScCMSProcessor::SignAndEncrypt(TStream* Source, TStream* Dest, TStream* Work,
                                     TScCMSEncoding Encoding) {
  if (!Source || !Dest || !Work) throw EScError(seInvalidInputArgs);
  // Work is emptied, the signed DER is written from its start, and then Work is rewound so Info
  // reads all of it.
  Work->SetPosition(0);
  Work->SetSize(0);
  Sign(Source, Work, true, ceDER);
  Work->SetPosition(0);
  TScCMSContentInfo Info;
  OId_->SetValue(cmsoid::SignedData);
  Info.SetContent(OId_.get(), Work);
  EnvelopedData_->ClearCertificates();
  EnvelopedData_->Init(&Info, EncryptionAlgorithm_);
  Recipient_->Init(GetCertificate());
  EnvelopedData_->Encrypt(Recipient_.get());
  EnvelopedData_->Encoding = Encoding;
  EnvelopedData_->Encode(Dest);
  EnvelopedData_->Init(TBytes(), saTripleDES_cbc);
}

void TScCMSProcessor::SignAndEncryptFile(const std::string& InFile, const std::string& OutFile,
                                         const std::string& WorkFile, TScCMSEncoding Encoding) {
  auto In = OpenIn(InFile);
  auto Out = CreateOut(OutFile);
  auto Work = WorkStream(WorkFile);
  SignAndEncrypt(In.get(), Out.get(), Work.get(), Encoding);
}

void TScCMSProcessor::DecryptAndVerify(TBytes& Result, const TBytes& Data) {
  TBytes Inner;
  Decrypt(Inner, Data);
  // Decrypt left the envelope in EnvelopedData_; anything other than a signed message inside it is
  // rejected before decoding.
  if (EnvelopedData_->ContentInfo().ContentType().GetValue() != cmsoid::SignedData)
    throw EScError(seWrongDataFormat);
  SignedData_->Decode(Inner);
  SignedData_->Verify(GetCertificate());
  SignedData_->ContentInfo().GetData(Result);
}

void TScCMSProcessor::DecryptAndVerify(TStream* Source, TStream* Dest, TStream* Work) {
  if (!Source || !Dest || !Work) throw EScError(seInvalidInputArgs);
  Work->SetPosition(0);
  Work->SetSize(0);
  // Decrypt writes the inner DER from Work's position 0.
  Decrypt(Source, Work);
  if (EnvelopedData_->ContentInfo().ContentType().GetValue() != cmsoid::SignedData)
    throw EScError(seWrongDataFormat);
  Work->SetPosition(0);
  SignedData_->Decode(Work);
  SignedData_->Verify(GetCertificate());
  // The verified content is a range in a stream; it is copied to Dest, and nothing is written when
  // there is no stream.
  const TScStreamInfo& CS = SignedData_->ContentInfo().ContentStream();
  if (CS.Stream) CopyRange(CS.Stream, CS.Position, CS.Count, Dest);
}

void TScCMSProcessor::DecryptAndVerifyFile(const std::string& InFile, const std::string& OutFile,
                                           const std::string& WorkFile) {
  auto In = OpenIn(InFile);
  auto Out = CreateOut(OutFile);
  auto Work = WorkStream(WorkFile);
  DecryptAndVerify(In.get(), Out.get(), Work.get());
}

// ---------------------------------------------------------------------------
// Outer forms

void TScCMSProcessor::EncodeData(TBytes& Result, const TBytes& Data, TScCMSEncoding Encoding) {
  // DER is the raw form, so the data is returned unchanged.
  if (Encoding == ceDER) {
    Result = Data;
    return;
  }
  TScCMSData D;
  D.Encoding = Encoding;
  TBytes Header, Body, Footer;
  D.GetPEMHeader(Header);
  // The whole array is Base64-encoded in one call, between the PEM header and footer for the
  // chosen encoding.
  D.EncodeBase64(Body, Data, 0, int32_t(Data.size()));
  D.GetPEMFooter(Footer);
  Result = Header;
  Result.insert(Result.end(), Body.begin(), Body.end());
  Result.insert(Result.end(), Footer.begin(), Footer.end());
}

void TScCMSProcessor::EncodeStream(TStream* Source, TStream* Dest, TScCMSEncoding Encoding) {
  if (!Source || !Dest) throw EScError(seInvalidInputArgs);
  // EnvelopedData_ lends its writers; its Encoding is set for this call and restored on both the
  // normal and the exception path, so later operations see the old value.
  TScCMSData& D = *EnvelopedData_;
  const TScCMSEncoding Saved = D.Encoding;
  D.Encoding = Encoding;
  try {
    D.WritePEMHeader(Dest);
    TBytes Block(static_cast<size_t>(kEncodeBlock));
    int64_t Left = Source->Size() - Source->Position();
    int32_t Rest = 0;
    while (Left > 0) {
      const int32_t N = int32_t(std::min<int64_t>(Left, kEncodeBlock));
      Source->ReadBuffer(Block.data(), N);
      Left -= N;
      // Left == 0 marks the last block, and the same Rest goes to every call; for example, 150000
      // octets are written as 64512, 64512 and 20976, and only the third call is marked last.
      D.WriteBase64(Block.data(), N, Dest, Left == 0, Rest);
    }
    D.WritePEMFooter(Dest);
  } catch (...) {
    D.Encoding = Saved;
    throw;
  }
  D.Encoding = Saved;
}

void TScCMSProcessor::DecodeData(TBytes& Result, const TBytes& Data) {
  TScCMSEncoding E;
  // The detected form is discarded.
  TScCMSData::DecodeData(Result, Data, E);
}

void TScCMSProcessor::DecodeStream(TStream* Source, TStream* Dest) {
  TScCMSEncoding E;
  TScCMSData::DecodeStream(Source, Dest, E);
  // For DER input, Source is copied to Dest as it stands, from its current position to its end.
  if (E == ceDER) CopyRange(Source, Source->Position(), Source->Size() - Source->Position(), Dest);
}

}  // namespace ax
