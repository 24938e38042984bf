// Key agreement for recipients with elliptic-curve keys (RFC 5753): an
// ephemeral key of the recipient's curve, ECDH, the ANSI X9.63 key
// derivation over the shared x-coordinate, and the content-encryption key
// wrapped with AES (RFC 3394); recipients holding a previously shared
// key-encryption key, whose content key is wrapped with it directly; and
// password recipients (RFC 3211: PBKDF2 and a two-pass CBC key wrap).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ScConsts.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScECCryptography.h"
#include "security/keys/ScCMS.h"
#include "security/keys/ScKeyDerivation.h"
#include "rtl/Platform.h"

namespace ax {

namespace {

constexpr const char* kECPublicKey = "1.2.840.10045.2.1";

// Maps the scheme OID of a key-agreement recipient to its derivation hash, matched as an exact
// string.
struct TKDFScheme {
  const char* OId;
  TScHashAlgorithm Hash;
};
// dhSinglePass-stdDH-sha*kdf-scheme.
const TKDFScheme kKDFSchemes[] = {
    {"1.3.133.16.840.63.0.2", haSHA1},  {"1.3.132.1.11.0", haSHA2_224}, {"1.3.132.1.11.1", haSHA2_256},
    {"1.3.132.1.11.2", haSHA2_384}, {"1.3.132.1.11.3", haSHA2_512},
};

// One wrap: its OID, the key-encryption key length in octets (also the derivation output length),
// and the cipher. Writing skips the sa_TripleDES entry.
struct TWrap {
  const char* OId;
  int32_t KeySize;
  TScSymmetricAlgorithmEx Cipher;
};
const TWrap kWraps[] = {
    {"2.16.840.1.101.3.4.1.5", 16, sa_AES128},
    {"2.16.840.1.101.3.4.1.25", 24, sa_AES192},
    {"2.16.840.1.101.3.4.1.45", 32, sa_AES256},
    // The triple-DES key wrap (RFC 3217), read only: peers use it for
    // triple-DES content.
    {"1.2.840.113549.1.9.16.3.6", 24, sa_TripleDES},
};

[[noreturn]] void BadRecipient() { throw EScError(seInvalidRecipientInfo); }

// One octet below 128, otherwise 0x81 plus one octet or 0x82 plus two. For example 300 gives 82 01
// 2C.
void AppendLength(TBytes& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back(uint8_t(Length));
  } else if (Length < 0x100) {
    Out.push_back(0x81);
    Out.push_back(uint8_t(Length));
  } else {
    Out.push_back(0x82);
    Out.push_back(uint8_t(Length >> 8));
    Out.push_back(uint8_t(Length));
  }
}

TBytes TLV(uint8_t Tag, const TBytes& Content) {
  TBytes Out{Tag};
  AppendLength(Out, Content.size());
  Out.insert(Out.end(), Content.begin(), Content.end());
  return Out;
}

TBytes OIdTLV(const std::string& OId) { return TLV(0x06, TScASN1Writer::OIDContent(OId)); }

// One TLV at Pos of Data (short or one/two-octet long lengths); false when
// it does not fit.
bool ReadTLV(const TBytes& Data, size_t& Pos, uint8_t& Tag, size_t& Start, size_t& Length) {
  // Tag and first length octet must lie in Data; Pos is untouched on a false return.
  if (Pos + 2 > Data.size()) return false;
  Tag = Data[Pos];
  size_t P = Pos + 1;
  const uint8_t L = Data[P++];
  if (L < 0x80) {
    Length = L;
  } else if (L == 0x81 || L == 0x82) {
    const size_t N = L & 0x7F;
    if (P + N > Data.size()) return false;
    Length = 0;
    for (size_t I = 0; I < N; ++I) Length = (Length << 8) | Data[P++];
  } else {
    return false;
  }
  // A subtraction, so a large Length cannot wrap around.
  if (Length > Data.size() - P) return false;
  Start = P;
  Pos = P + Length;
  return true;
}

// The OID of the AlgorithmIdentifier that the key-encryption parameters
// hold (the wrap algorithm).
std::string WrapOIdOf(const TBytes& Parameters) {
  size_t Pos = 0, Start = 0, Length = 0;
  uint8_t Tag = 0;
  // The OID is the first element inside the SEQUENCE, and anything after it is ignored.
  if (!ReadTLV(Parameters, Pos, Tag, Start, Length) || Tag != 0x30) BadRecipient();
  size_t Inner = Start;
  if (!ReadTLV(Parameters, Inner, Tag, Start, Length) || Tag != 0x06 || Length == 0) BadRecipient();
  return TScASN1Reader::OIDOf(TBytes(Parameters.begin() + std::ptrdiff_t(Start),
                                     Parameters.begin() + std::ptrdiff_t(Start + Length)));
}

const TWrap& WrapOf(const std::string& OId) {
  for (const TWrap& W : kWraps)
    if (OId == W.OId) return W;
  throw EScError(seCipherNotSupported);
}

TScHashAlgorithm KDFHashOf(const std::string& OId) {
  for (const TKDFScheme& S : kKDFSchemes)
    if (OId == S.OId) return S.Hash;
  throw EScError(seCipherNotSupported);
}

// ECC-CMS-SharedInfo: the wrap algorithm identifier exactly as the message
// carries it, the keying material when there is some, and the key length
// in bits.
TBytes SharedInfo(const TBytes& KeyInfo, const TBytes& Ukm, int32_t KeySize) {
  TBytes Body = KeyInfo;
  if (!Ukm.empty()) {
    const TBytes U = TLV(0xA0, TLV(0x04, Ukm));
    Body.insert(Body.end(), U.begin(), U.end());
  }
  // Octets to bits, four big-endian octets: 32 gives 256, i.e. 00 00 01 00.
  const uint32_t Bits = uint32_t(KeySize) * 8;
  const TBytes Length = {uint8_t(Bits >> 24), uint8_t(Bits >> 16), uint8_t(Bits >> 8), uint8_t(Bits)};
  const TBytes S = TLV(0xA2, TLV(0x04, Length));
  Body.insert(Body.end(), S.begin(), S.end());
  return TLV(0x30, Body);
}

// ANSI X9.63: Hash(Z || counter || SharedInfo) for counter = 1, 2, ...
TBytes X963KDF(TScHashAlgorithm Hash, const TBytes& Z, const TBytes& Info, int32_t Size) {
  TBytes Out;
  // One digest per counter from 1 until Size octets are reached. SHA-256 with Size 32 needs one
  // round.
  for (uint32_t Counter = 1; int32_t(Out.size()) < Size; ++Counter) {
    Ref<THashAlgorithm> H = CipherFactory::CreateHash(Hash);
    const TBytes C = {uint8_t(Counter >> 24), uint8_t(Counter >> 16), uint8_t(Counter >> 8), uint8_t(Counter)};
    H->HashData(Z, 0, int32_t(Z.size()));
    H->HashData(C, 0, 4);
    if (!Info.empty()) H->HashData(Info, 0, int32_t(Info.size()));
    const TBytes D = H->FinishHash();
    const size_t At = Out.size();
    Out.resize(At + D.size());
    std::memcpy(Out.data() + At, D.data(), D.size());
  }
  // Cuts the last digest's surplus.
  Out.resize(size_t(Size));
  return Out;
}

Ref<TSymmetricAlgorithm> BlockCipher(const TWrap& W, const TBytes& KEK) {
  // ECB, because the wrap loops chain through A themselves, one 16-octet block at a time.
  Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipherEx(W.Cipher, cmECB);
  C->SetKey(KEK);
  return C;
}

const uint8_t kWrapIV[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// RFC 3394 key wrap of Key (a multiple of 8 octets, at least 16).
TBytes AESWrap(const TWrap& W, const TBytes& KEK, const TBytes& Key) {
  // A 16-octet key gives N = 2 and 12 block encryptions, with T running 1 to 12.
  if (Key.size() < 16 || Key.size() % 8 != 0) throw EScError(seInvalidInputArgs);
  Ref<TSymmetricAlgorithm> C = BlockCipher(W, KEK);
  const size_t N = Key.size() / 8;
  TBytes R(Key);
  uint8_t A[8];
  std::memcpy(A, kWrapIV, 8);
  uint8_t B[16];
  for (size_t J = 0; J < 6; ++J)
    for (size_t I = 0; I < N; ++I) {
      std::memcpy(B, A, 8);
      std::memcpy(B + 8, &R[I * 8], 8);
      C->EncryptBuffer(B, B, 16);
      const uint64_t T = uint64_t(N * J + I + 1);
      std::memcpy(A, B, 8);
      for (int K = 0; K < 8; ++K) A[7 - K] ^= uint8_t(T >> (8 * K));
      std::memcpy(&R[I * 8], B + 8, 8);
    }
  // A followed by R: a 24-octet key wraps to 32.
  TBytes Out(R.size() + 8);
  std::memcpy(Out.data(), A, 8);
  std::memcpy(Out.data() + 8, R.data(), R.size());
  return Out;
}

TBytes AESUnwrap(const TWrap& W, const TBytes& KEK, const TBytes& Wrapped) {
  if (Wrapped.size() < 24 || Wrapped.size() % 8 != 0) throw EScError(seIPCorruptData);
  Ref<TSymmetricAlgorithm> C = BlockCipher(W, KEK);
  const size_t N = Wrapped.size() / 8 - 1;
  uint8_t A[8];
  std::memcpy(A, Wrapped.data(), 8);
  TBytes R(Wrapped.begin() + 8, Wrapped.end());
  uint8_t B[16];
  // Steps run in reverse, with T falling from 6N to 1 and removed from A before each decryption.
  for (size_t J = 6; J-- > 0;)
    for (size_t I = N; I-- > 0;) {
      const uint64_t T = uint64_t(N * J + I + 1);
      for (int K = 0; K < 8; ++K) A[7 - K] ^= uint8_t(T >> (8 * K));
      std::memcpy(B, A, 8);
      std::memcpy(B + 8, &R[I * 8], 8);
      C->DecryptBuffer(B, B, 16);
      std::memcpy(A, B, 8);
      std::memcpy(&R[I * 8], B + 8, 8);
    }
  uint8_t Diff = 0;
  // All 8 octets are compared before the single test.
  for (int K = 0; K < 8; ++K) Diff |= uint8_t(A[K] ^ kWrapIV[K]);
  if (Diff != 0) throw EScError(seIPCorruptData);
  return R;
}

// RFC 3217: two CBC passes with the octets reversed between them, and the
// first 8 octets of SHA-1 of the key as its check value.
TBytes TripleDESUnwrap(const TBytes& KEK, const TBytes& Wrapped) {
  if (Wrapped.size() < 24 || Wrapped.size() % 8 != 0) throw EScError(seIPCorruptData);
  static const TBytes kIV = {0x4A, 0xDD, 0xA2, 0x2C, 0x79, 0xE8, 0x21, 0x05};
  TBytes Temp3 = Wrapped;
  CipherFactory::CreateCipher(saTripleDES_cbc, KEK, kIV)->DecryptBuffer(Temp3.data(), Temp3.data(),
                                                                       int32_t(Temp3.size()));
  std::reverse(Temp3.begin(), Temp3.end());
  // After one decryption and the reversal, the first block is the inner pass's IV and the rest is
  // key plus 8-octet check.
  const TBytes IV(Temp3.begin(), Temp3.begin() + 8);
  TBytes KeyAndCheck(Temp3.begin() + 8, Temp3.end());
  CipherFactory::CreateCipher(saTripleDES_cbc, KEK, IV)->DecryptBuffer(KeyAndCheck.data(), KeyAndCheck.data(),
                                                                      int32_t(KeyAndCheck.size()));
  TBytes Key(KeyAndCheck.begin(), KeyAndCheck.end() - 8);
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(haSHA1);
  H->HashData(Key, 0, int32_t(Key.size()));
  const TBytes Check = H->FinishHash();
  uint8_t Diff = 0;
  for (int I = 0; I < 8; ++I) Diff |= uint8_t(Check[size_t(I)] ^ KeyAndCheck[KeyAndCheck.size() - 8 + size_t(I)]);
  if (Diff != 0) throw EScError(seIPCorruptData);
  return Key;
}

// An elliptic-curve key of a prime or binary curve (not Curve25519).
bool IsAgreementKey(TScKey* Key) {
  // Also false when the key has no curve object. The test runs inside ReadData, under the key's
  // lock.
  return Key->ReadData([](const TScKey::TDataView& D) {
    return D.Algorithm == aaEC && D.EC.Crypto && !dynamic_cast<const TScECCryptographyX25519*>(D.EC.Crypto.get());
  });
}

// The x-coordinate of Scalar x Point, as the curve's size in octets.
TBytes SharedX(TScCustomECCryptography* Crypto, const TScCustomECPoint* Point, const TBigInteger& Scalar) {
  // The x-coordinate of the uncompressed encoding: 65 octets give Half = 32.
  std::unique_ptr<TScCustomECPoint> Shared = Crypto->MulPoint(Point, Scalar);
  TBytes Encoded;
  Crypto->EncodePoint(Encoded, Shared.get());
  // 04 || X || Y
  const size_t Half = (Encoded.size() - 1) / 2;
  if (Encoded.empty() || Encoded[0] != 0x04 || Half == 0) throw EScError(seInvalidRecipientInfo);
  return TBytes(Encoded.begin() + 1, Encoded.begin() + 1 + std::ptrdiff_t(Half));
}

void Wipe(TBytes& B) {
  // Volatile writes so the zeroing is not dropped before clear().
  volatile uint8_t* P = B.data();
  for (size_t I = 0; I < B.size(); ++I) P[I] = 0;
  B.clear();
}

}  // namespace

bool TScCMSEnvelopedData::UsesKeyAgreement(TScCertificate* Certificate) {
  return IsAgreementKey(Certificate->GetKey().get());
}

void TScCMSEnvelopedData::AddKeyAgreeRecipient(const TScCMSRecipient* Recipient) {
  TScCertificate* Certificate = Recipient->Certificate;
  std::shared_ptr<TScKey> Key = Certificate->GetKey();
  // The identifier form of a key-agreement recipient: issuer and serial, or
  // the key identifier (with its optional date).
  TScCMSSubjectIdentifierType IdType = Recipient->IdentifierType == sitIssuerAndSerialNumber
                                           ? sitIssuerAndSerialNumber
                                           : sitKeyIdentifier;
  // Skips an existing key-agreement recipient with the same identifier form, the same certificate
  // and an encrypted key.
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* K = dynamic_cast<TScCMSKeyAgreeRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    if (K && K->RecipientIdentifier.SubjectIdentifierType == IdType &&
        K->RecipientIdentifier.CheckCertificateMatching(Certificate) && !K->EncryptedKey.empty())
      return;
  }
  // Content key length clamped to 16..32 selects the wrap. For example 24 octets give AES-192, 8
  // give AES-128, and 20 falls back to kWraps[0].
  const int32_t WrapSize = std::max<int32_t>(16, std::min<int32_t>(32, int32_t(Key_.size())));
  const TWrap* Wrap = &kWraps[0];
  for (const TWrap& W : kWraps)
    if (W.KeySize == WrapSize && W.Cipher != sa_TripleDES) Wrap = &W;
  // Writing always uses SHA-256; reading accepts any listed scheme.
  const TKDFScheme& Scheme = kKDFSchemes[2];  // SHA-256

  // The ephemeral pair on the recipient's curve and the secret it shares
  // with the recipient's point, read under the key's lock.
  TBytes OriginatorPoint;
  // The callback fills OriginatorPoint through the reference capture and returns Z, so the
  // ephemeral private key never leaves it.
  TBytes Z = Key->ReadData([&](const TScKey::TDataView& Their) {
    // A certificate key without an EC curve and public point is refused as a bad recipient.
    if (Their.Algorithm != aaEC || !Their.EC.Crypto || !Their.EC.PublicPoint) BadRecipient();
    TScECData Ephemeral;
    Their.EC.Crypto->GenerateKeyPair(Ephemeral, nullptr);
    Their.EC.Crypto->EncodePoint(OriginatorPoint, Ephemeral.PublicPoint.get());
    return SharedX(Their.EC.Crypto.get(), Their.EC.PublicPoint.get(), Ephemeral.PrivateKey);
  });
  const TBytes KeyInfo = TLV(0x30, OIdTLV(Wrap->OId));
  // An empty Ukm here matches the absent one that AgreedKey reads back.
  TBytes KEK = X963KDF(Scheme.Hash, Z, SharedInfo(KeyInfo, TBytes(), Wrap->KeySize), Wrap->KeySize);
  Wipe(Z);
  // AESWrap throws unless Key_ is at least 16 octets and a multiple of 8.
  TBytes Wrapped = AESWrap(*Wrap, KEK, Key_);
  Wipe(KEK);

  auto Info = std::make_unique<TScCMSKeyAgreeRecipientInfo>();
  Info->RecipientIdentifier.Init(IdType, Certificate);
  Info->Originator.OriginatorIdentifierOrKeyType = oitPublicKeyInfo;
  Info->Originator.Algorithm.SetAlgorithm(TScOId(kECPublicKey));
  Info->Originator.PublicKey = std::move(OriginatorPoint);
  Info->KeyEncryptionAlgorithm.SetAlgorithm(TScOId(Scheme.OId));
  // The same KeyInfo octets that went into SharedInfo, so the recipient's derivation gets
  // identical input.
  Info->KeyEncryptionAlgorithm.SetParameters(KeyInfo);
  Info->EncryptedKey = std::move(Wrapped);
  RecipientInfos_.Add(std::move(Info));
}

TScCMSKeyAgreeRecipientInfo* TScCMSEnvelopedData::FindKeyAgreeRecipientInfo(TScCertificate* Certificate) {
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* K = dynamic_cast<TScCMSKeyAgreeRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    // The first match for the certificate, whatever its identifier form.
    if (K && K->RecipientIdentifier.CheckCertificateMatching(Certificate)) return K;
  }
  return nullptr;
}

TBytes TScCMSEnvelopedData::AgreedKey(TScCMSKeyAgreeRecipientInfo* Info, TScCertificate* Certificate) {
  std::shared_ptr<TScKey> Key = Certificate->GetKey();
  if (!Key->IsPrivate()) throw EScError(seCannotDecryptData);
  // Only an originator given as a public key is handled.
  if (Info->Originator.OriginatorIdentifierOrKeyType != oitPublicKeyInfo) BadRecipient();
  // Unknown scheme or wrap OIDs throw seCipherNotSupported before the key is touched.
  const TScHashAlgorithm Hash = KDFHashOf(Info->KeyEncryptionAlgorithm.GetAlgorithm().GetValue());
  const std::string WrapOId = WrapOIdOf(Info->KeyEncryptionAlgorithm.GetParameters());
  const TWrap& Wrap = WrapOf(WrapOId);
  const TBytes& PublicKey = Info->Originator.PublicKey;
  // The key is read under its lock: another thread may import it again.
  TBytes Z = Key->ReadData([&](const TScKey::TDataView& Mine) {
    // A zero private scalar counts as no private key.
    if (Mine.Algorithm != aaEC || !Mine.EC.Crypto || Mine.EC.PrivateKey.IsZero())
      throw EScError(seCannotDecryptData);
    std::unique_ptr<TScCustomECPoint> Point =
        Mine.EC.Crypto->DecodePoint(PublicKey, 0, int32_t(PublicKey.size()));
    return SharedX(Mine.EC.Crypto.get(), Point.get(), Mine.EC.PrivateKey);
  });
  // Built from the message's own parameter octets and keying material, as the sender hashed them.
  TBytes KEK = X963KDF(Hash, Z, SharedInfo(Info->KeyEncryptionAlgorithm.GetParameters(), Info->Ukm, Wrap.KeySize),
                       Wrap.KeySize);
  Wipe(Z);
  TBytes CEK;
  // The key-encryption key is wiped on both paths, and the error is rethrown.
  try {
    CEK = Wrap.Cipher == sa_TripleDES ? TripleDESUnwrap(KEK, Info->EncryptedKey)
                                      : AESUnwrap(Wrap, KEK, Info->EncryptedKey);
  } catch (...) {
    Wipe(KEK);
    throw;
  }
  Wipe(KEK);
  return CEK;
}

void TScCMSEnvelopedData::EncryptWithKey(const TBytes& KeyIdentifier, const TBytes& KeyEncryptionKey) {
  // The key-encryption key length selects the wrap: 16 gives AES-128, 24 AES-192, 32 AES-256.
  // Triple-DES is never chosen, and any other length leaves Wrap null.
  const TWrap* Wrap = nullptr;
  for (const TWrap& W : kWraps)
    if (W.Cipher != sa_TripleDES && W.KeySize == int32_t(KeyEncryptionKey.size())) Wrap = &W;
  // Checked before MakeContentKey, so a refused call adds no recipient.
  if (!Wrap || KeyIdentifier.empty()) throw EScError(seInvalidInputArgs);
  MakeContentKey();
  auto Info = std::make_unique<TScCMSKEKRecipientInfo>();
  Info->KeyIdentifier = KeyIdentifier;
  // Only the wrap OID is set; no parameters are written with it.
  Info->KeyEncryptionAlgorithm.SetAlgorithm(TScOId(Wrap->OId));
  Info->EncryptedKey = AESWrap(*Wrap, KeyEncryptionKey, Key_);
  RecipientInfos_.Add(std::move(Info));
}

Ref<TSymmetricAlgorithm> TScCMSEnvelopedData::CreateKEKDecryptor(const TBytes& KeyIdentifier,
                                                                 const TBytes& KeyEncryptionKey) {
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* K = dynamic_cast<TScCMSKEKRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    // Takes the first KEK recipient whose identifier equals KeyIdentifier octet for octet.
    if (!K || K->KeyIdentifier != KeyIdentifier) continue;
    // The wrap comes from the message, so the triple-DES wrap is accepted here. The supplied key
    // must have exactly that wrap's length.
    const TWrap& Wrap = WrapOf(K->KeyEncryptionAlgorithm.GetAlgorithm().GetValue());
    if (int32_t(KeyEncryptionKey.size()) != Wrap.KeySize) throw EScError(seInvalidInputArgs);
    // Unwrap failures throw seIPCorruptData. If no recipient matches, seRecipientInfoNotFound is
    // thrown after the loop.
    TBytes CEK = Wrap.Cipher == sa_TripleDES ? TripleDESUnwrap(KeyEncryptionKey, K->EncryptedKey)
                                             : AESUnwrap(Wrap, KeyEncryptionKey, K->EncryptedKey);
    return CipherForKey(CEK);
  }
  throw EScError(seRecipientInfoNotFound);
}

void TScCMSEnvelopedData::DecryptWithKey(TBytes& Data, const TBytes& KeyIdentifier,
                                         const TBytes& KeyEncryptionKey) {
  DecryptWith(CreateKEKDecryptor(KeyIdentifier, KeyEncryptionKey), Data);
}

void TScCMSEnvelopedData::DecryptWithKey(const TBytes& KeyIdentifier, const TBytes& KeyEncryptionKey,
                                         TStream* Stream) {
  // A null stream is refused before any key work.
  if (!Stream) throw EScError(seInvalidInputArgs);
  DecryptWith(CreateKEKDecryptor(KeyIdentifier, KeyEncryptionKey), Stream);
}

namespace {

constexpr const char* kPBKDF2 = "1.2.840.113549.1.5.12";
constexpr const char* kPWRIKEK = "1.2.840.113549.1.9.16.3.9";
// Written into every password recipient made here.
constexpr int32_t kPBKDF2Iterations = 2048;
// The largest count accepted from a message, which bounds the derivation work a message can
// demand.
constexpr int32_t kMaxPBKDF2Iterations = 10000000;

// The defaults stand in when a message omits fields: key length 0 means the cipher's, and the PRF
// is SHA-1.
struct TPBKDF2Params {
  TBytes Salt;
  int32_t Iterations = 0;
  int32_t KeyLength = 0;  // 0 = the cipher's
  TScHashAlgorithm Prf = haSHA1;
};

// PBKDF2-params: salt, iteration count, optional key length and PRF.
TPBKDF2Params ReadPBKDF2Params(const TBytes& P) {
  TPBKDF2Params R;
  size_t Pos = 0, Start = 0, Length = 0;
  uint8_t Tag = 0;
  if (!ReadTLV(P, Pos, Tag, Start, Length) || Tag != 0x30) BadRecipient();
  // End is the end of the outer SEQUENCE, so the optional fields are read only inside it.
  const size_t End = Pos;
  size_t At = Start;
  // The salt must be an OCTET STRING; other salt forms are refused.
  if (!ReadTLV(P, At, Tag, Start, Length) || Tag != 0x04) BadRecipient();
  R.Salt.assign(P.begin() + std::ptrdiff_t(Start), P.begin() + std::ptrdiff_t(Start + Length));
  // A count or a length in DER's one form: not negative, not padded.
  auto ReadInt = [&](int32_t& V) {
    // Decodes the element that the most recent ReadTLV left in Start and Length.
    if (!ReadDERCount(TBytes(P.begin() + std::ptrdiff_t(Start), P.begin() + std::ptrdiff_t(Start + Length)), V))
      BadRecipient();
  };
  if (!ReadTLV(P, At, Tag, Start, Length) || Tag != 0x02) BadRecipient();
  ReadInt(R.Iterations);
  if (R.Iterations < 1 || R.Iterations > kMaxPBKDF2Iterations) BadRecipient();
  // Remaining fields up to End: an INTEGER is the key length, and a SEQUENCE is the PRF identifier
  // whose OID must map to a known hash. Any other tag is refused.
  while (At < End) {
    if (!ReadTLV(P, At, Tag, Start, Length)) BadRecipient();
    if (Tag == 0x02) {
      ReadInt(R.KeyLength);
    } else if (Tag == 0x30) {
      size_t In = Start, S2 = 0, L2 = 0;
      uint8_t T2 = 0;
      if (!ReadTLV(P, In, T2, S2, L2) || T2 != 0x06) BadRecipient();
      R.Prf = PBKDF2PrfOidToHash(
          TScASN1Reader::OIDOf(TBytes(P.begin() + std::ptrdiff_t(S2), P.begin() + std::ptrdiff_t(S2 + L2))));
      if (R.Prf == haNone) throw EScError(seUnknownHashAlgorithm);
    } else {
      BadRecipient();
    }
  }
  return R;
}

// The key-encryption cipher of a password recipient: an AlgorithmIdentifier
// of a CBC cipher with its IV as OCTET STRING.
void ReadPWRICipher(const TBytes& P, TScSymmetricAlgorithm& Cipher, TBytes& IV) {
  size_t Pos = 0, Start = 0, Length = 0;
  uint8_t Tag = 0;
  // Expects SEQUENCE { OID, OCTET STRING IV }, with the IV as the second element.
  if (!ReadTLV(P, Pos, Tag, Start, Length) || Tag != 0x30) BadRecipient();
  size_t At = Start;
  if (!ReadTLV(P, At, Tag, Start, Length) || Tag != 0x06) BadRecipient();
  Cipher = CipherFactory::OidToCipher(
      TScASN1Reader::OIDOf(TBytes(P.begin() + std::ptrdiff_t(Start), P.begin() + std::ptrdiff_t(Start + Length))));
  if (!ReadTLV(P, At, Tag, Start, Length) || Tag != 0x04) BadRecipient();
  IV.assign(P.begin() + std::ptrdiff_t(Start), P.begin() + std::ptrdiff_t(Start + Length));
}

// 16 for AES-128 CBC, 32 for AES-256 CBC, and 24 for every other cipher.
int32_t CipherKeySize(TScSymmetricAlgorithm A) { return A == saAES128_cbc ? 16 : A == saAES256_cbc ? 32 : 24; }
// 8 for triple-DES CBC, 16 for all others.
int32_t CipherBlockSize(TScSymmetricAlgorithm A) { return A == saTripleDES_cbc ? 8 : 16; }

// RFC 3211: length octet, the complement of the key's first three octets,
// the key, random fill to whole blocks (two at least); encrypted twice in
// CBC, the second pass chained on from the first.
TBytes PWRIWrap(TScSymmetricAlgorithm A, const TBytes& KEK, const TBytes& IV, const TBytes& Key) {
  const size_t B = size_t(CipherBlockSize(A));
  size_t N = 4 + Key.size();
  // Four header octets plus the key, rounded up to whole blocks, at least two. A 16-octet key with
  // 16-octet blocks gives 20, then 32. A 24-octet key with 8-octet blocks gives 28, then 32.
  N = std::max(2 * B, (N + B - 1) / B * B);
  TBytes Block(N);
  // The length fits in one octet, and the complement reads Key[0..2], so Key must have 3 to 255
  // octets.
  Block[0] = uint8_t(Key.size());
  for (int I = 0; I < 3; ++I) Block[size_t(1 + I)] = uint8_t(~Key[size_t(I)]);
  std::memcpy(Block.data() + 4, Key.data(), Key.size());
  // The padding after the key is random.
  SecureRandomBytes(Block.data() + 4 + Key.size(), N - 4 - Key.size());
  Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(A, KEK, IV);
  C->EncryptBuffer(Block.data(), Block.data(), int32_t(N));
  // The same object runs the second pass, so its chaining state carries over from the first.
  C->EncryptBuffer(Block.data(), Block.data(), int32_t(N));
  return Block;
}

TBytes PWRIUnwrap(TScSymmetricAlgorithm A, const TBytes& KEK, const TBytes& IV, const TBytes& Wrapped) {
  const size_t B = size_t(CipherBlockSize(A));
  const size_t N = Wrapped.size();
  // At least two blocks, and whole blocks only.
  if (N < 2 * B || N % B != 0) throw EScError(seIPCorruptData);
  TBytes T = Wrapped;
  // The second pass was chained on from the last block of the first: the
  // last block, decrypted with the one before it as IV, gives that block
  // back, and with it as IV the others come out of the second pass.
  const TBytes BeforeLast(Wrapped.end() - std::ptrdiff_t(2 * B), Wrapped.end() - std::ptrdiff_t(B));
  // With N = 32 and B = 16, block 1 is decrypted with block 0 as IV, which gives the first pass's
  // last block in place.
  CipherFactory::CreateCipher(A, KEK, BeforeLast)->DecryptBuffer(T.data() + N - B, T.data() + N - B, int32_t(B));
  const TBytes FirstPassLast(T.end() - std::ptrdiff_t(B), T.end());
  // With that block as IV, the blocks before it are undone from the second pass. The last block
  // already holds its first-pass value.
  CipherFactory::CreateCipher(A, KEK, FirstPassLast)->DecryptBuffer(T.data(), T.data(), int32_t(N - B));
  // Then the first pass with the original IV.
  CipherFactory::CreateCipher(A, KEK, IV)->DecryptBuffer(T.data(), T.data(), int32_t(N));
  const size_t Length = T[0];
  uint8_t Check = 0;
  // T[1..3] must be the complements of T[4..6], the key's first three octets.
  for (size_t I = 0; I < 3; ++I) Check |= uint8_t(T[1 + I] ^ uint8_t(~T[4 + I]));
  // Length must cover the three checked octets and fit in the buffer; with N = 32 at most 28 is
  // allowed. A wrong password surfaces here as seIPCorruptData.
  if (Length < 3 || 4 + Length > N || Check != 0) throw EScError(seIPCorruptData);
  TBytes Key(T.begin() + 4, T.begin() + 4 + std::ptrdiff_t(Length));
  // T holds the plaintext key, so it is zeroed before returning.
  std::fill(T.begin(), T.end(), uint8_t(0));
  return Key;
}

}  // namespace

void TScCMSEnvelopedData::EncryptWithPassword(const std::string& Password) {
  // Runs first, so Key_ holds the content key that is wrapped below.
  MakeContentKey();
  const TScSymmetricAlgorithm A = GetEncryptionAlgorithm();
  // An 8-octet random salt, and a random IV of one block: 16 octets for AES, 8 for triple-DES.
  TBytes Salt(8), IV(size_t(CipherBlockSize(A)));
  SecureRandomBytes(Salt.data(), Salt.size());
  SecureRandomBytes(IV.data(), IV.size());
  TBytes KEK;
  // The key-encryption key is as long as the cipher's key, derived with SHA-1 and
  // kPBKDF2Iterations rounds.
  TScKeyDerivationProcessor::PBKDF2(KEK, Password, Salt, CipherKeySize(A), kPBKDF2Iterations, haSHA1);
  auto Info = std::make_unique<TScCMSPasswordRecipientInfo>();
  Info->KeyDerivationAlgorithm.SetAlgorithm(TScOId(kPBKDF2));
  // 2048 is 0x0800, written as 08 00: a positive INTEGER with no padding. A count above 0x7FFF
  // would not fit two octets this way.
  TBytes Iter = {uint8_t(kPBKDF2Iterations >> 8), uint8_t(kPBKDF2Iterations & 0xFF)};
  TBytes Params = TLV(0x04, Salt);
  const TBytes I = TLV(0x02, Iter);
  Params.insert(Params.end(), I.begin(), I.end());
  // SEQUENCE { salt, iterations } with no key length or PRF. The reader therefore falls back to
  // the cipher's key size and SHA-1, the same as used above.
  Info->KeyDerivationAlgorithm.SetParameters(TLV(0x30, Params));
  Info->KeyEncryptionAlgorithm.SetAlgorithm(TScOId(kPWRIKEK));
  TBytes Cipher = OIdTLV(CipherFactory::CipherToOid(A));
  const TBytes IVTLV = TLV(0x04, IV);
  Cipher.insert(Cipher.end(), IVTLV.begin(), IVTLV.end());
  // SEQUENCE { cipher OID, OCTET STRING IV }, the form ReadPWRICipher expects.
  Info->KeyEncryptionAlgorithm.SetParameters(TLV(0x30, Cipher));
  Info->EncryptedKey = PWRIWrap(A, KEK, IV, Key_);
  // The key-encryption key is wiped once the content key is wrapped.
  Wipe(KEK);
  RecipientInfos_.Add(std::move(Info));
}

Ref<TSymmetricAlgorithm> TScCMSEnvelopedData::CreatePasswordDecryptor(const std::string& Password) {
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* P = dynamic_cast<TScCMSPasswordRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    // The first password recipient decides. If its algorithms are unsupported, this throws rather
    // than trying another.
    if (!P) continue;
    if (P->KeyDerivationAlgorithm.GetAlgorithm().GetValue() != kPBKDF2 ||
        P->KeyEncryptionAlgorithm.GetAlgorithm().GetValue() != kPWRIKEK)
      throw EScError(seCipherNotSupported);
    const TPBKDF2Params KDF = ReadPBKDF2Params(P->KeyDerivationAlgorithm.GetParameters());
    TScSymmetricAlgorithm A;
    TBytes IV;
    ReadPWRICipher(P->KeyEncryptionAlgorithm.GetParameters(), A, IV);
    // The IV must be exactly one block of the named cipher.
    if (int32_t(IV.size()) != CipherBlockSize(A)) BadRecipient();
    // A key length stated in the message must equal the cipher's key size.
    const int32_t KeyLength = KDF.KeyLength ? KDF.KeyLength : CipherKeySize(A);
    if (KeyLength != CipherKeySize(A)) BadRecipient();
    TBytes KEK;
    TScKeyDerivationProcessor::PBKDF2(KEK, Password, KDF.Salt, KeyLength, KDF.Iterations, KDF.Prf);
    TBytes CEK;
    try {
      CEK = PWRIUnwrap(A, KEK, IV, P->EncryptedKey);
    } catch (...) {
      // The key-encryption key is wiped on failure too, and the error is rethrown.
      Wipe(KEK);
      throw;
    }
    Wipe(KEK);
    return CipherForKey(CEK);
  }
  // Reached when the message has no password recipient.
  throw EScError(seRecipientInfoNotFound);
}

void TScCMSEnvelopedData::DecryptWithPassword(TBytes& Data, const std::string& Password) {
  DecryptWith(CreatePasswordDecryptor(Password), Data);
}

void TScCMSEnvelopedData::DecryptWithPassword(const std::string& Password, TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  DecryptWith(CreatePasswordDecryptor(Password), Stream);
}

}  // namespace ax
