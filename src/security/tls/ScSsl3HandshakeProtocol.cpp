// SSL 3.0 key derivation, record MAC and protocol service.
#include "security/tls/ScSsl3HandshakeProtocol.h"

#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"

namespace ax {

namespace {

// Caps the derivation stream at 26 blocks, so the salt byte 64 + Next_ never goes past 90.
constexpr int32_t Ssl3MaxBlocks = 26;

// The SSL 3.0 pad lengths: 48 bytes for MD5 and 40 for any other hash. Callers reject other hashes
// themselves.
int32_t PadLengthOf(TScHashAlgorithm Hash) { return Hash == haMD5 ? 48 : 40; }

[[noreturn]] void BadHash(const char* Where, TScHashAlgorithm Hash) {
  throw Exception(std::string("Internal error in ") + Where + ".\r\nInvalid HashAlg: " +
                  std::to_string(int(Hash)));
}

// Concatenates the parts in list order. Every pointer must be non-null.
TBytes Join(std::initializer_list<const TBytes*> Parts) {
  TBytes R;
  for (const TBytes* P : Parts) R.insert(R.end(), P->begin(), P->end());
  return R;
}

}  // namespace

// ---- derivation ----

TSsl3DeriveBytes::TSsl3DeriveBytes(const TBytes& Secret, const TBytes& Random, bool ClientFirst)
    : Secret_(Secret) {
  // Random is the two 32-byte hello randoms. With ClientFirst false the halves swap, so bytes
  // 32..63 lead.
  if (Random.size() != 64) throw EScError(seInvalidInputArgs);
  if (ClientFirst) {
    Random_ = Random;
  } else {
    Random_.assign(Random.begin() + 32, Random.end());
    Random_.insert(Random_.end(), Random.begin(), Random.begin() + 32);
  }
  // The first block is computed up front so GetBytes can read from position 0 at once.
  NextBlock();
}

TSsl3DeriveBytes::~TSsl3DeriveBytes() {
  WipeBytes(Secret_);
  WipeBytes(Random_);
  WipeBytes(Block_);
}

void TSsl3DeriveBytes::NextBlock() {
  if (Next_ > Ssl3MaxBlocks) throw EScError(seSsl3PseudoRandomError);
  // Block n is salted with n copies of byte 64 + n. For example, Next_ = 2 gives two bytes of 66.
  const TBytes Salt(size_t(Next_), uint8_t(64 + Next_));
  const TBytes Inner =
      CipherFactory::CreateHash(haSHA1)->ComputeHash(Join({&Salt, &Secret_, &Random_}));
  WipeBytes(Block_);
  // Each block is MD5(Secret || SHA1(Salt || Secret || Random)). The previous block is wiped
  // before it is replaced.
  Block_ = CipherFactory::CreateHash(haMD5)->ComputeHash(Join({&Secret_, &Inner}));
  Position_ = 0;
  ++Next_;
}

// The stream continues across calls. With 16-byte MD5 blocks, a 20-byte SHA-1 MAC key takes all of
// block one and 4 bytes of block two, and the next call starts at byte 5 of block two.
TBytes TSsl3DeriveBytes::GetBytes(int32_t Count) {
  if (Count < 0) throw EScError(seInvalidInputArgs);
  TBytes Out;
  Out.reserve(size_t(Count));
  while (int32_t(Out.size()) < Count) {
    if (Position_ >= int32_t(Block_.size())) NextBlock();
    Out.push_back(Block_[size_t(Position_++)]);
  }
  return Out;
}

// ---- record MAC ----

TSsl3RecordMAC::TSsl3RecordMAC(TScHashAlgorithm Hash, const TBytes& Secret)
    : THMAC(CipherFactory::GetHashClass(Hash == haSHA1 ? haSHA1 : haMD5), Secret),
      Secret_(Secret),
      PadLength_(PadLengthOf(Hash)) {
  // The base was built with SHA-1 or MD5 whatever Hash is, so the check comes after it.
  if (Hash != haMD5 && Hash != haSHA1) BadHash("TSsl3RecordMAC.Create", Hash);
  if (Secret.empty()) throw EScError(seInvalidInputArgs);
  // All hashing goes through Inner_, which holds the hash that was asked for.
  Inner_ = CipherFactory::CreateHash(Hash);
}

TSsl3RecordMAC::~TSsl3RecordMAC() { WipeBytes(Secret_); }

// Clears Started_ so that the next data is again preceded by the secret and pad.
void TSsl3RecordMAC::Initialize() {
  Inner_->Initialize();
  Started_ = false;
}

// Before the first data of each MAC, Secret || 0x36 pad is hashed once. This also happens when
// Count is 0.
void TSsl3RecordMAC::HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (!Started_) {
    const TBytes Pad(size_t(PadLength_), 0x36);
    const TBytes Head = Join({&Secret_, &Pad});
    Inner_->HashData(Head, 0, int32_t(Head.size()));
    Started_ = true;
  }
  if (Count > 0) Inner_->HashData(Buffer, Offset, Count);
}

TBytes TSsl3RecordMAC::FinishHash() {
  // A MAC over no data still includes the secret and pad.
  if (!Started_) HashData(TBytes(), 0, 0);
  return FinishOuter(Inner_->FinishHash());
}

TBytes TSsl3RecordMAC::FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) {
  if (!Started_) HashData(TBytes(), 0, 0);
  return FinishOuter(Inner_->FinishHashSecretLength(Data, Window, Count));
}

// Reuses Inner_ for the outer pass, giving H(Secret || 0x5C pad || H(Secret || 0x36 pad || data)).
// Started_ is reset so the next record starts afresh.
TBytes TSsl3RecordMAC::FinishOuter(const TBytes& InnerDigest) {
  const TBytes Pad(size_t(PadLength_), 0x5C);
  Inner_->Initialize();
  const TBytes Outer = Join({&Secret_, &Pad, &InnerDigest});
  Inner_->HashData(Outer, 0, int32_t(Outer.size()));
  Started_ = false;
  return Inner_->FinishHash();
}

int32_t TSsl3RecordMAC::GetHashSize() { return Inner_->GetHashSize(); }

// Unlike the record MAC, the inner hash puts Data before the master secret and the pad after it.
TBytes Ssl3HandshakeHash(TScHashAlgorithm Hash, const TBytes& Data, const TBytes& MasterSecret) {
  const TBytes Pad1(size_t(PadLengthOf(Hash)), 0x36);
  const TBytes Pad2(size_t(PadLengthOf(Hash)), 0x5C);
  const TBytes Inner =
      CipherFactory::CreateHash(Hash)->ComputeHash(Join({&Data, &MasterSecret, &Pad1}));
  return CipherFactory::CreateHash(Hash)->ComputeHash(Join({&MasterSecret, &Pad2, &Inner}));
}

// ---- protocol service ----

void TSsl3HandshakeProtocol::DeriveMasterSecret(const TBytes& PreMasterSecret, const TBytes& Seed,
                                                const std::string&) {
  WipeBytes(MasterSecret_);
  // The master secret comes from the client-first randoms, while the key block uses them swapped.
  TSsl3DeriveBytes Stream(PreMasterSecret, Seed, true);
  MasterSecret_ = Stream.GetBytes(48);
}

// Only CBC suites exist here, so any other mode is refused.
std::unique_ptr<TCipherSuite> TSsl3HandshakeProtocol::DeriveKeys(TCipherPart) {
  const TCipherDefinition& D = TCipherSuites::Definition(GetCipherSuite());
  if (D.Mode != cmCBC) throw EScError(seInvalidCipherAlgorithm);
  Ref<TSymmetricAlgorithm> ClientCipher = D.CipherClass.Create();
  Ref<TSymmetricAlgorithm> ServerCipher = D.CipherClass.Create();
  const int32_t MacSize = CipherFactory::GetHashSize(D.Hash);
  const int32_t IVSize = ClientCipher->GetBlockSize();
  // The key block is read in a fixed order: client MAC, server MAC, client key, server key, client
  // IV, server IV. With a 20-byte MAC, a 16-byte key and a 16-byte block, that is 104 bytes.
  TSsl3DeriveBytes Stream(MasterSecret_, Layer_.Randoms(), false);
  TBytes ClientMac = Stream.GetBytes(MacSize);
  TBytes ServerMac = Stream.GetBytes(MacSize);
  TBytes ClientKey = Stream.GetBytes(D.KeySize);
  TBytes ServerKey = Stream.GetBytes(D.KeySize);
  TBytes ClientIV = Stream.GetBytes(IVSize);
  TBytes ServerIV = Stream.GetBytes(IVSize);
  ClientCipher->SetMode(cmCBC);
  ServerCipher->SetMode(cmCBC);
  ClientCipher->SetKey(ClientKey);
  ServerCipher->SetKey(ServerKey);
  auto Suite = std::make_unique<TCipherSuite>();
  // Maps client and server halves to local and remote by this end's role.
  const bool Client = End_ == ceClient;
  Suite->Encryptor = Client ? ClientCipher : ServerCipher;
  Suite->Decryptor = Client ? ServerCipher : ClientCipher;
  Suite->LocalIV = Client ? ClientIV : ServerIV;
  Suite->RemoteIV = Client ? ServerIV : ClientIV;
  Suite->LocalMac = MakeRef<TSsl3RecordMAC>(D.Hash, Client ? ClientMac : ServerMac);
  Suite->RemoteMac = MakeRef<TSsl3RecordMAC>(D.Hash, Client ? ServerMac : ClientMac);
  // The derived buffers are wiped once handed to the suite.
  for (TBytes* B : {&ClientMac, &ServerMac, &ClientKey, &ServerKey, &ClientIV, &ServerIV})
    WipeBytes(*B);
  return Suite;
}

// Covers the first Length() transcript bytes plus the sender label. The 16-byte MD5 result and the
// 20-byte SHA-1 result give 36 bytes.
TBytes TSsl3HandshakeProtocol::KeyedTranscriptHash(const std::string& Sender) const {
  TBytes Data(Transcript_.Data().begin(), Transcript_.Data().begin() + Transcript_.Length());
  Data.insert(Data.end(), Sender.begin(), Sender.end());
  TBytes R = Ssl3HandshakeHash(haMD5, Data, MasterSecret_);
  const TBytes S = Ssl3HandshakeHash(haSHA1, Data, MasterSecret_);
  R.insert(R.end(), S.begin(), S.end());
  WipeBytes(Data);
  return R;
}

void TSsl3HandshakeProtocol::WriteFinished(THandshakeMessage& Message) {
  Message.WriteBytes(KeyedTranscriptHash(End_ == ceClient ? "CLNT" : "SRVR"));
}

void TSsl3HandshakeProtocol::VerifyFinished(THandshakeMessage& Message) {
  // Must be exactly the 36-byte MD5 || SHA-1 hash.
  if (Message.GetRestCount() != 36) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  // The expected value uses the peer's label, not this end's.
  const TBytes Expected = KeyedTranscriptHash(End_ == ceClient ? "SRVR" : "CLNT");
  const TBytes Received = Message.ReadBytes(36);
  // Compared in constant time.
  if (ConstantTimeCompare(Expected, Received, 36) != 0)
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

void TSsl3HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& Message,
                                                    TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  // Only RSA keys sign here. The 36-byte hash is signed as is (haNone) with PKCS #1 padding.
  if (Certificate->GetKey()->Algorithm() != aaRSA)
    Layer_.RaiseAlert(adUnsupportedCertificate, seCannotSignData);
  TBytes Signature;
  Certificate->SignHash(Signature, KeyedTranscriptHash(""), haNone, TScPaddingMode::pmPKCS1);
  Message.WriteVector16(Signature);
}

// Besides the base checks, only an RSA certificate can answer.
bool TSsl3HandshakeProtocol::CanAnswerCertificateRequest(TScCertificate& Certificate) {
  return Certificate.GetKey()->Algorithm() == aaRSA &&
         THandshakeProtocolService::CanAnswerCertificateRequest(Certificate);
}

void TSsl3HandshakeProtocol::ReadCertificateVerify(THandshakeMessage& Message,
                                                   TScCertificate* Certificate) {
  if (!Certificate) Layer_.RaiseAlert(adHandshakeFailure, seServerCertificateNotReceived);
  // The signature carries a 16-bit length prefix.
  const TBytes Signature = Message.ReadBytes(Message.ReadUInt16());
  if (Certificate->GetKey()->Algorithm() != aaRSA ||
      !Certificate->VerifyHash(KeyedTranscriptHash(""), Signature, haNone,
                               TScPaddingMode::pmPKCS1))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

}  // namespace ax
