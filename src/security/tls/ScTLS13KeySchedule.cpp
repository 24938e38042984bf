/*
 * Runs the TLS 1.3 key schedule over one hash, SHA-256 or SHA-384. CurrentSecret_ links the stages
 * and must be driven in order: early "derived" secret, handshake "derived" secret, master secret,
 * then wiped once the resumption secret is taken. Every expansion goes through HkdfExpandLabel,
 * which builds the HkdfLabel info and reads it from a THMACDeriveKeyBytes stream.
 * Client/ServerTrafficSecret_ copy the current stage's secrets, and DeriveKeys and FinishedData
 * read them. Each secret is wiped before it is replaced.
 */
#include "security/tls/ScTLS13KeySchedule.h"
#include "security/tls/ScTLSPRF.h"

#include <algorithm>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"

namespace ax {

THMACDeriveKeyBytes::THMACDeriveKeyBytes(const THashAlgorithmClass& HashClass, const TBytes& Key,
                                         const TBytes& Info) {
  if (!HashClass || Key.empty()) throw EScError(seInvalidInputArgs);
  Hmac_ = MakeRef<THMAC>(HashClass, Key);
  Info_ = Info;
  // This trailing byte is only a slot for the block counter; NextBlock overwrites it, so Info_
  // always ends with the number of the block being made.
  Info_.push_back(0);
  // T(1) is made at construction, so the first GetBytes already has a block to read from.
  NextBlock();
}

THMACDeriveKeyBytes::~THMACDeriveKeyBytes() {
  WipeBytes(Info_);
  WipeBytes(Block_);
}

void THMACDeriveKeyBytes::NextBlock() {
  // HKDF stops at 255 blocks: the counter is one byte.
  if (Counter_ >= 255) throw EScError(seInvalidInputArgs);
  // The counter runs from 1 to 255, so SHA-256 gives at most 255 * 32 = 8160 bytes from one
  // stream.
  Info_.back() = uint8_t(++Counter_);
  Hmac_->Initialize();
  Hmac_->HashData(Block_, 0, int32_t(Block_.size()));  // T(i-1); empty for T(1)
  Hmac_->HashData(Info_, 0, int32_t(Info_.size()));
  TBytes Next = Hmac_->FinishHash();
  // The previous block is wiped before it is dropped, as it is key material.
  WipeBytes(Block_);
  Block_ = std::move(Next);
  Position_ = 0;
}

TBytes THMACDeriveKeyBytes::GetBytes(int32_t Count) {
  return ReadBlockStream(Count, Block_, Position_, [this] { NextBlock(); });
}

TTls13KeySchedule::TTls13KeySchedule(TScHashAlgorithm SuiteHash)
    : HashClass_(SuiteHash == haSHA2_384 ? HashClassOf<THash_SHA2_384>()
                                         : HashClassOf<THash_SHA2_256>()) {}

TTls13KeySchedule::~TTls13KeySchedule() {
  for (TBytes* S : {&CurrentSecret_, &BinderKey_, &BinderFinishedKey_, &ClientTrafficSecret_,
                    &ServerTrafficSecret_, &ClientHandshakeTrafficSecret_,
                    &ServerHandshakeTrafficSecret_, &ClientApplicationTrafficSecret_,
                    &ServerApplicationTrafficSecret_, &ResumptionMasterSecret_})
    WipeBytes(*S);
}

const TBytes& TTls13KeySchedule::EmptyHash() {
  // A digest is never empty, so an empty cache means only that the hash was not yet computed; it
  // is computed once per schedule.
  if (CachedEmptyHash_.empty()) CachedEmptyHash_ = HashClass_.Create()->ComputeHash(TBytes());
  return CachedEmptyHash_;
}

TBytes TTls13KeySchedule::Hash(const TBytes& Data, int32_t Offset, int32_t Count) const {
  CheckRange(Data.size(), Offset, Count);
  return HashClass_.Create()->ComputeHashRange(Data, Offset, Count);
}

TBytes TTls13KeySchedule::Hmac(const TBytes& Key, const TBytes& Data) const {
  return MakeRef<THMAC>(HashClass_, Key)->ComputeHash(Data);
}

TBytes TTls13KeySchedule::HkdfExtract(const TBytes& Salt, const TBytes& Ikm) const {
  // An absent salt is Hash.length zero bytes; HMAC pads a shorter key with
  // zeros, so the empty key is the same.
  return Hmac(Salt, Ikm);
}

TBytes TTls13KeySchedule::HkdfExpandLabel(const TBytes& Secret, const std::string& Label,
                                          const TBytes& Context, int32_t Length) const {
  if (Label.size() > 249 || Context.size() > 255 || Length < 0 || Length > 0xFFFF)
    throw EScError(seInvalidInputArgs);
  // Example: Label "key" with Length 16 and an empty context gives 00 10 09 "tls13 key" 00. The
  // 249-byte label limit keeps 6 + Label.size() within one byte.
  TBytes Info{uint8_t(Length >> 8), uint8_t(Length), uint8_t(6 + Label.size())};
  for (char C : std::string("tls13 ") + Label) Info.push_back(uint8_t(C));
  Info.push_back(uint8_t(Context.size()));
  Info.insert(Info.end(), Context.begin(), Context.end());
  return THMACDeriveKeyBytes(HashClass_, Secret, Info).GetBytes(Length);
}

TBytes TTls13KeySchedule::DeriveSecret(const TBytes& Secret, const std::string& Label,
                                       const TBytes& TranscriptHash) const {
  // The output is as long as the transcript hash, which is Hash.length for a hash of this suite.
  return HkdfExpandLabel(Secret, Label, TranscriptHash, int32_t(TranscriptHash.size()));
}

void TTls13KeySchedule::DeriveEarlySecrets(const TBytes& Psk) {
  // Without a PSK, the input key material is Hash.length zero bytes.
  TBytes Early = HkdfExtract(TBytes(), Psk.empty() ? ZeroHash() : Psk);
  WipeBytes(BinderKey_);
  WipeBytes(BinderFinishedKey_);
  // The binder keys are cleared first, so a schedule later run without a PSK keeps no binder keys
  // from an earlier one.
  if (!Psk.empty()) {
    BinderKey_ = DeriveSecret(Early, "res binder", EmptyHash());
    BinderFinishedKey_ = HkdfExpandLabel(BinderKey_, "finished", TBytes(), HashLength());
  }
  WipeBytes(CurrentSecret_);
  // This becomes the salt for the handshake-stage extract.
  CurrentSecret_ = DeriveSecret(Early, "derived", EmptyHash());
  WipeBytes(Early);
}

void TTls13KeySchedule::DeriveHandshakeSecrets(const TBytes& SharedSecret,
                                               const TBytes& TranscriptHash) {
  // If no early stage was run, the early stage without a PSK is assumed.
  if (CurrentSecret_.empty()) DeriveEarlySecrets(TBytes());
  TBytes Handshake = HkdfExtract(CurrentSecret_, SharedSecret);
  WipeBytes(ClientHandshakeTrafficSecret_);
  WipeBytes(ServerHandshakeTrafficSecret_);
  ClientHandshakeTrafficSecret_ = DeriveSecret(Handshake, "c hs traffic", TranscriptHash);
  ServerHandshakeTrafficSecret_ = DeriveSecret(Handshake, "s hs traffic", TranscriptHash);
  WipeBytes(ClientTrafficSecret_);
  WipeBytes(ServerTrafficSecret_);
  // During the handshake, the record keys come from the handshake traffic secrets.
  ClientTrafficSecret_ = ClientHandshakeTrafficSecret_;
  ServerTrafficSecret_ = ServerHandshakeTrafficSecret_;
  WipeBytes(CurrentSecret_);
  // This becomes the salt for the master-secret extract in DeriveApplicationSecrets.
  CurrentSecret_ = DeriveSecret(Handshake, "derived", EmptyHash());
  WipeBytes(Handshake);
}

void TTls13KeySchedule::DeriveApplicationSecrets(const TBytes& TranscriptHash) {
  TBytes Master = HkdfExtract(CurrentSecret_, ZeroHash());
  WipeBytes(ClientApplicationTrafficSecret_);
  WipeBytes(ServerApplicationTrafficSecret_);
  ClientApplicationTrafficSecret_ = DeriveSecret(Master, "c ap traffic", TranscriptHash);
  ServerApplicationTrafficSecret_ = DeriveSecret(Master, "s ap traffic", TranscriptHash);
  WipeBytes(ClientTrafficSecret_);
  WipeBytes(ServerTrafficSecret_);
  ClientTrafficSecret_ = ClientApplicationTrafficSecret_;
  ServerTrafficSecret_ = ServerApplicationTrafficSecret_;
  WipeBytes(CurrentSecret_);
  // The master secret stays in CurrentSecret_ only so that DeriveResumptionSecret can use it.
  CurrentSecret_ = std::move(Master);
}

void TTls13KeySchedule::DeriveResumptionSecret(const TBytes& TranscriptHash) {
  // CurrentSecret_ is wiped at the end, so a second call raises seInvalidInputArgs.
  if (CurrentSecret_.empty()) throw EScError(seInvalidInputArgs);
  WipeBytes(ResumptionMasterSecret_);
  ResumptionMasterSecret_ = DeriveSecret(CurrentSecret_, "res master", TranscriptHash);
  WipeBytes(CurrentSecret_);
}

void TTls13KeySchedule::UpdateClientTrafficSecret() {
  // The next secret is derived before the old one is wiped, because it is computed from the old
  // one. Handshake secrets are not touched.
  TBytes Next = HkdfExpandLabel(ClientApplicationTrafficSecret_, "traffic upd", TBytes(),
                                HashLength());
  WipeBytes(ClientApplicationTrafficSecret_);
  WipeBytes(ClientTrafficSecret_);
  // A copy goes to the application secret and the move goes to the traffic secret, so both hold
  // the same bytes.
  ClientApplicationTrafficSecret_ = Next;
  ClientTrafficSecret_ = std::move(Next);
}

void TTls13KeySchedule::UpdateServerTrafficSecret() {
  TBytes Next = HkdfExpandLabel(ServerApplicationTrafficSecret_, "traffic upd", TBytes(),
                                HashLength());
  WipeBytes(ServerApplicationTrafficSecret_);
  WipeBytes(ServerTrafficSecret_);
  ServerApplicationTrafficSecret_ = Next;
  ServerTrafficSecret_ = std::move(Next);
}

TBytes TTls13KeySchedule::TrafficKey(const TBytes& TrafficSecret, int32_t KeySize) const {
  return HkdfExpandLabel(TrafficSecret, "key", TBytes(), KeySize);
}

TBytes TTls13KeySchedule::TrafficIV(const TBytes& TrafficSecret) const {
  // The IV is 12 bytes whatever the cipher's key size.
  return HkdfExpandLabel(TrafficSecret, "iv", TBytes(), 12);
}

std::unique_ptr<TCipherSuite> TTls13KeySchedule::DeriveKeys(const TCipherDefinition& Definition,
                                                            int32_t Which,
                                                            TScSSLConnectionEnd End) const {
  if (Definition.Mode != cmGCM || !Definition.CipherClass || Which < 0 || Which > 2)
    throw EScError(seInvalidInputArgs);
  auto Result = New<TCipherSuite>();
  // The traffic key lives only long enough to key the cipher and is wiped right after SetKey.
  auto Make = [&](const TBytes& Secret, Ref<TSymmetricAlgorithm>& Cipher, TBytes& IV) {
    TBytes Key = TrafficKey(Secret, Definition.KeySize);
    Cipher = Definition.CipherClass.Create();
    // ChaCha20-Poly1305 is listed with the AEAD mode but keyed as a stream.
    if (!dynamic_cast<TCipher_Chacha20Poly1305*>(Cipher.Get())) Cipher->SetMode(cmGCM);
    Cipher->SetKey(Key);
    WipeBytes(Key);
    IV = TrafficIV(Secret);
  };
  // Example: for End == ceClient, the encryptor uses the client secret and the decryptor uses the
  // server secret.
  const TBytes& Local = End == ceClient ? ClientTrafficSecret_ : ServerTrafficSecret_;
  const TBytes& Remote = End == ceClient ? ServerTrafficSecret_ : ClientTrafficSecret_;
  // Which 0 builds only the encryptor, 1 only the decryptor, and 2 both.
  if (Which != 1) Make(Local, Result->Encryptor, Result->LocalIV);
  if (Which != 0) Make(Remote, Result->Decryptor, Result->RemoteIV);
  return Result;
}

TBytes TTls13KeySchedule::FinishedData(TScSSLConnectionEnd End,
                                       const TBytes& TranscriptHash) const {
  const TBytes& Handshake =
      End == ceClient ? ClientHandshakeTrafficSecret_ : ServerHandshakeTrafficSecret_;
  const TBytes& Current = End == ceClient ? ClientTrafficSecret_ : ServerTrafficSecret_;
  const TBytes& Base = Handshake.empty() ? Current : Handshake;
  // The finished key length follows the transcript hash size, which matches Hash.length.
  TBytes Key = HkdfExpandLabel(Base, "finished", TBytes(), int32_t(TranscriptHash.size()));
  TBytes Out = Hmac(Key, TranscriptHash);
  WipeBytes(Key);
  return Out;
}

void TTls13KeySchedule::DropHandshakeSecret(TScSSLConnectionEnd End) {
  WipeBytes(End == ceClient ? ClientHandshakeTrafficSecret_ : ServerHandshakeTrafficSecret_);
}

void TTls13KeySchedule::VerifyFinished(TScSSLConnectionEnd End, const TBytes& TranscriptHash,
                                       const TBytes& Received) {
  TBytes Expected = FinishedData(End, TranscriptHash);
  // The secret is dropped before the comparison, so it is gone even when verification throws.
  DropHandshakeSecret(End);
  const bool LengthOk = Received.size() == Expected.size();
  // ConstantTimeCompare is reached only when the lengths are equal, so it compares buffers of the
  // same size; 0 means equal.
  const bool Same = LengthOk && ConstantTimeCompare(Expected, Received,
                                                    int32_t(Expected.size())) == 0;
  // The expected bytes are wiped before either error is raised.
  WipeBytes(Expected);
  if (!LengthOk) throw EScError(seInvalidMessage);
  if (!Same) throw EScError(seHashVerificationNotCorrespond);
}

TBytes TTls13KeySchedule::ResumptionPSK(const TBytes& ResumptionSecret,
                                        const TBytes& Nonce) const {
  return HkdfExpandLabel(ResumptionSecret, "resumption", Nonce, HashLength());
}

TBytes TTls13KeySchedule::ComputeBinder(const TBytes& Psk, const TBytes& PartialClientHello,
                                        int32_t Offset, int32_t Count) {
  return ComputeBinderFromHash(Psk, Hash(PartialClientHello, Offset, Count));
}

TBytes TTls13KeySchedule::ComputeBinderFromHash(const TBytes& Psk,
                                                const TBytes& PartialHelloHash) {
  if (Psk.empty()) throw EScError(seInvalidInputArgs);
  // This resets the early stage, binder keys and CurrentSecret_ to this PSK, so a binder
  // computation also restarts the schedule.
  DeriveEarlySecrets(Psk);
  return Hmac(BinderFinishedKey_, PartialHelloHash);
}

void TTls13KeySchedule::WriteClientBinder(THandshakeMessage& Hello, const TBytes& Before,
                                          const TBytes& Psk) {
  // Start steps back over the handshake header, so the binder also covers the message header.
  const int32_t Start = Hello.BodyStart() - HandshakeHeaderSize;
  // Left out: the binders length (2), the binder's length byte and the binder.
  const int32_t Covered = Hello.End() - Start - (HashLength() + 3);
  if (Covered <= 0) throw EScError(seInvalidInputArgs);
  const TBytes Binder = ExpectedBinder(
      Before, TBytes(Hello.Buffer().begin() + Start, Hello.Buffer().begin() + Hello.End()),
      HashLength() + 3, Psk);
  const int32_t At = Hello.End() - HashLength();
  // The binder overwrites the placeholder in place as the last HashLength() bytes of the message.
  for (int32_t I = 0; I < HashLength(); ++I) Hello.SetUInt8(Binder[size_t(I)], At + I);
}

TBytes TTls13KeySchedule::ExpectedBinder(const TBytes& Before, const TBytes& Hello,
                                         int32_t BindersLength, const TBytes& Psk) {
  // At least the 2-byte binders length must be left out, and some of the hello must stay.
  if (BindersLength < 2 || size_t(BindersLength) >= Hello.size())
    throw EScError(seInvalidInputArgs);
  TBytes Covered = Before;
  // The hash runs over Before followed by the hello up to its binders list, all in one buffer.
  Covered.insert(Covered.end(), Hello.begin(), Hello.end() - BindersLength);
  return ComputeBinder(Psk, Covered, 0, int32_t(Covered.size()));
}

bool TTls13KeySchedule::BinderMatches(const TBytes& Expected, const TBytes& Received) {
  // An empty expected binder never matches, even against an empty received one.
  return !Expected.empty() && Expected.size() == Received.size() &&
         ConstantTimeCompare(Expected, Received, int32_t(Expected.size())) == 0;
}

}  // namespace ax
