// Key agreement for recipients with elliptic-curve keys (RFC 5753): an
// ephemeral key of the recipient's curve, ECDH, the ANSI X9.63 key
// derivation over the shared x-coordinate, and the content-encryption key
// wrapped with AES (RFC 3394).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ScConsts.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScECCryptography.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

constexpr const char* kECPublicKey = "1.2.840.10045.2.1";

// Maps the scheme OID that a key-agreement recipient carries as its key-encryption algorithm to
// the hash used by its derivation.
struct TKDFScheme {
  const char* OId;
  TScHashAlgorithm Hash;
};
// dhSinglePass-stdDH-sha*kdf-scheme.
const TKDFScheme kKDFSchemes[] = {
    {"1.3.133.16.840.63.0.2", haSHA1},  {"1.3.132.1.11.0", haSHA2_224}, {"1.3.132.1.11.1", haSHA2_256},
    {"1.3.132.1.11.2", haSHA2_384}, {"1.3.132.1.11.3", haSHA2_512},
};

// One key-wrap algorithm: its OID inside the key-encryption parameters, the key-encryption key
// length in octets, and the block cipher that BlockCipher creates. The length is also the
// derivation's output length and the bit count in SharedInfo.
struct TWrap {
  const char* OId;
  int32_t KeySize;
  TScSymmetricAlgorithmEx Cipher;
};
// Looked up by OID when reading. When writing, AddKeyAgreeRecipient picks an entry by KeySize and
// skips sa_TripleDES, so entry 0 is its fallback.
const TWrap kWraps[] = {
    {"2.16.840.1.101.3.4.1.5", 16, sa_AES128},
    {"2.16.840.1.101.3.4.1.25", 24, sa_AES192},
    {"2.16.840.1.101.3.4.1.45", 32, sa_AES256},
    // The triple-DES key wrap (RFC 3217), read only: peers use it for
    // triple-DES content.
    {"1.2.840.113549.1.9.16.3.6", 24, sa_TripleDES},
};

[[noreturn]] void BadRecipient() { throw EScError(seInvalidRecipientInfo); }

// DER definite length: one octet below 128, otherwise 0x81 with one octet or 0x82 with two. For
// example 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C.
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

// Builds tag, length and content. For example TLV(0x04, {1, 2}) gives 04 02 01 02.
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
  // Tag and the first length octet must both lie inside Data. On any false return Pos is
  // unchanged, though Tag and Length may already have been written.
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
  // Written as a subtraction from the remaining size, so a large Length cannot wrap around in an
  // addition.
  if (Length > Data.size() - P) return false;
  Start = P;
  // On success Start..Start+Length is the content and Pos sits just past the whole element, ready
  // for the next sibling.
  Pos = P + Length;
  return true;
}

// The OID of the AlgorithmIdentifier that the key-encryption parameters
// hold (the wrap algorithm).
std::string WrapOIdOf(const TBytes& Parameters) {
  size_t Pos = 0, Start = 0, Length = 0;
  uint8_t Tag = 0;
  // The parameters must open with a SEQUENCE. Reading then continues inside its content, and
  // nothing after the first element is looked at.
  if (!ReadTLV(Parameters, Pos, Tag, Start, Length) || Tag != 0x30) BadRecipient();
  size_t Inner = Start;
  if (!ReadTLV(Parameters, Inner, Tag, Start, Length) || Tag != 0x06 || Length == 0) BadRecipient();
  return TScASN1Reader::OIDOf(TBytes(Parameters.begin() + std::ptrdiff_t(Start),
                                     Parameters.begin() + std::ptrdiff_t(Start + Length)));
}

const TWrap& WrapOf(const std::string& OId) {
  // Exact string match. An unknown OID throws seCipherNotSupported, which reaches the caller of
  // AgreedKey.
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
  // KeyInfo is copied octet for octet, so both sides hash the same bytes: the sender the ones it
  // writes as parameters, the receiver the ones it reads back. Keying material, when present, goes
  // in as [0] holding an OCTET STRING.
  TBytes Body = KeyInfo;
  if (!Ukm.empty()) {
    const TBytes U = TLV(0xA0, TLV(0x04, Ukm));
    Body.insert(Body.end(), U.begin(), U.end());
  }
  // KeySize is in octets, but the structure wants bits as four big-endian octets. For example 16
  // gives 128, written as A2 06 04 04 00 00 00 80.
  const uint32_t Bits = uint32_t(KeySize) * 8;
  const TBytes Length = {uint8_t(Bits >> 24), uint8_t(Bits >> 16), uint8_t(Bits >> 8), uint8_t(Bits)};
  const TBytes S = TLV(0xA2, TLV(0x04, Length));
  Body.insert(Body.end(), S.begin(), S.end());
  return TLV(0x30, Body);
}

// ANSI X9.63: Hash(Z || counter || SharedInfo) for counter = 1, 2, ...
TBytes X963KDF(TScHashAlgorithm Hash, const TBytes& Z, const TBytes& Info, int32_t Size) {
  TBytes Out;
  // One digest per counter value until Size octets are collected, the counter being four
  // big-endian octets from 1. With SHA-256's 32-octet digest, a Size of 16 or 32 takes one round
  // and 48 takes two.
  for (uint32_t Counter = 1; int32_t(Out.size()) < Size; ++Counter) {
    Ref<THashAlgorithm> H = CipherFactory::CreateHash(Hash);
    const TBytes C = {uint8_t(Counter >> 24), uint8_t(Counter >> 16), uint8_t(Counter >> 8), uint8_t(Counter)};
    H->HashData(Z, 0, int32_t(Z.size()));
    H->HashData(C, 0, 4);
    // An empty Info adds no octets. SharedInfo always returns a SEQUENCE, so Info is never empty
    // on the paths here.
    if (!Info.empty()) H->HashData(Info, 0, int32_t(Info.size()));
    const TBytes D = H->FinishHash();
    Out.insert(Out.end(), D.begin(), D.end());
  }
  // Drops the surplus of the last digest, e.g. 32 octets cut to 16.
  Out.resize(size_t(Size));
  return Out;
}

Ref<TSymmetricAlgorithm> BlockCipher(const TWrap& W, const TBytes& KEK) {
  // ECB, because the wrap loops feed one 16-octet block at a time and chain through A themselves;
  // a chaining mode would alter each block.
  Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipherEx(W.Cipher, cmECB);
  C->SetKey(KEK);
  return C;
}

// The value A starts from in AESWrap and must return to in AESUnwrap for the key to be accepted.
const uint8_t kWrapIV[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// RFC 3394 key wrap of Key (a multiple of 8 octets, at least 16).
TBytes AESWrap(const TWrap& W, const TBytes& KEK, const TBytes& Key) {
  // Key must be at least two 64-bit blocks. A 16-octet key gives N = 2 and 6 × 2 = 12 block
  // encryptions.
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
      // T numbers the steps 1 to 6N and is XORed into A as a big-endian value, with A[7] taking
      // its lowest octet. With N = 2, J = 1 and I = 0 give T = 3.
      const uint64_t T = uint64_t(N * J + I + 1);
      std::memcpy(A, B, 8);
      for (int K = 0; K < 8; ++K) A[7 - K] ^= uint8_t(T >> (8 * K));
      std::memcpy(&R[I * 8], B + 8, 8);
    }
  // The output is A followed by R, 8 octets longer than Key: a 32-octet key wraps to 40.
  TBytes Out(A, A + 8);
  Out.insert(Out.end(), R.begin(), R.end());
  return Out;
}

TBytes AESUnwrap(const TWrap& W, const TBytes& KEK, const TBytes& Wrapped) {
  // At least A plus two registers, the smallest output AESWrap makes.
  if (Wrapped.size() < 24 || Wrapped.size() % 8 != 0) throw EScError(seIPCorruptData);
  Ref<TSymmetricAlgorithm> C = BlockCipher(W, KEK);
  const size_t N = Wrapped.size() / 8 - 1;
  uint8_t A[8];
  std::memcpy(A, Wrapped.data(), 8);
  TBytes R(Wrapped.begin() + 8, Wrapped.end());
  uint8_t B[16];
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
  // All 8 octets are folded into Diff before one test, so the time taken does not depend on which
  // octet differs.
  uint8_t Diff = 0;
  for (int K = 0; K < 8; ++K) Diff |= uint8_t(A[K] ^ kWrapIV[K]);
  // A wrong key-encryption key and altered data both end here, with the same error as a bad
  // length.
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
  // Reversing the octets undoes the reversal made between the two encryption passes. The first
  // block is then the inner pass's IV, and the rest is the key followed by its check value.
  std::reverse(Temp3.begin(), Temp3.end());
  const TBytes IV(Temp3.begin(), Temp3.begin() + 8);
  TBytes KeyAndCheck(Temp3.begin() + 8, Temp3.end());
  CipherFactory::CreateCipher(saTripleDES_cbc, KEK, IV)->DecryptBuffer(KeyAndCheck.data(), KeyAndCheck.data(),
                                                                      int32_t(KeyAndCheck.size()));
  // Everything except the last 8 octets. For example 40 wrapped octets leave 32 after the IV, and
  // a 24-octet key.
  TBytes Key(KeyAndCheck.begin(), KeyAndCheck.end() - 8);
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(haSHA1);
  H->HashData(Key, 0, int32_t(Key.size()));
  const TBytes Check = H->FinishHash();
  uint8_t Diff = 0;
  // The first 8 octets of the SHA-1 digest must equal the check value, and all of them are
  // compared before deciding.
  for (int I = 0; I < 8; ++I) Diff |= uint8_t(Check[size_t(I)] ^ KeyAndCheck[KeyAndCheck.size() - 8 + size_t(I)]);
  if (Diff != 0) throw EScError(seIPCorruptData);
  return Key;
}

// An elliptic-curve key of a prime or binary curve (not Curve25519).
bool IsAgreementKey(TScKey* Key) {
  // True only for aaEC keys whose curve object is not a TScECCryptographyX25519.
  return Key->Algorithm() == aaEC && !dynamic_cast<TScECCryptographyX25519*>(Key->ECData().Crypto.get());
}

// The x-coordinate of Scalar x Point, as the curve's size in octets.
TBytes SharedX(TScCustomECCryptography* Crypto, const TScCustomECPoint* Point, const TBigInteger& Scalar) {
  // Multiplies on Crypto's curve and needs the uncompressed encoding. A 65-octet encoding gives
  // Half = 32, and octets 1 to 32 (the x-coordinate) are returned.
  std::unique_ptr<TScCustomECPoint> Shared = Crypto->MulPoint(Point, Scalar);
  TBytes Encoded;
  Crypto->EncodePoint(Encoded, Shared.get());
  // 04 || X || Y
  const size_t Half = (Encoded.size() - 1) / 2;
  if (Encoded.empty() || Encoded[0] != 0x04 || Half == 0) throw EScError(seInvalidRecipientInfo);
  return TBytes(Encoded.begin() + 1, Encoded.begin() + 1 + std::ptrdiff_t(Half));
}

void Wipe(TBytes& B) {
  // Writes through a volatile pointer so the zeroing is not dropped as a dead store before
  // clear().
  volatile uint8_t* P = B.data();
  for (size_t I = 0; I < B.size(); ++I) P[I] = 0;
  B.clear();
}

}  // namespace

bool TScCMSEnvelopedData::UsesKeyAgreement(TScCertificate* Certificate) {
  return IsAgreementKey(Certificate->GetKey());
}

void TScCMSEnvelopedData::AddKeyAgreeRecipient(const TScCMSRecipient* Recipient) {
  TScCertificate* Certificate = Recipient->Certificate;
  TScKey* Key = Certificate->GetKey();
  const TScECData& Their = Key->ECData();
  // The identifier form of a key-agreement recipient: issuer and serial, or
  // the key identifier (with its optional date).
  TScCMSSubjectIdentifierType IdType = Recipient->IdentifierType == sitIssuerAndSerialNumber
                                           ? sitIssuerAndSerialNumber
                                           : sitKeyIdentifier;
  // A key-agreement recipient for this certificate, with the same identifier form and an encrypted
  // key, already exists, so adding it again would only duplicate it.
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* K = dynamic_cast<TScCMSKeyAgreeRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    if (K && K->RecipientIdentifier.SubjectIdentifierType == IdType &&
        K->RecipientIdentifier.CheckCertificateMatching(Certificate) && !K->EncryptedKey.empty())
      return;
  }
  // The wrap size follows the content key length, clamped to 16..32. A 24-octet key gives AES-192,
  // an 8-octet one 16 and AES-128, a 40-octet one 32 and AES-256. A size with no entry, such as
  // 20, stays with kWraps[0].
  const int32_t WrapSize = std::max<int32_t>(16, std::min<int32_t>(32, int32_t(Key_.size())));
  const TWrap* Wrap = &kWraps[0];
  // The last match wins, and the triple-DES wrap is never chosen for writing.
  for (const TWrap& W : kWraps)
    if (W.KeySize == WrapSize && W.Cipher != sa_TripleDES) Wrap = &W;
  // Writing always uses the SHA-256 scheme; reading accepts any scheme in kKDFSchemes.
  const TKDFScheme& Scheme = kKDFSchemes[2];  // SHA-256

  TScECData Ephemeral;
  // A fresh ephemeral pair on the recipient's own curve for every call, so the recipient can
  // decode the originator point with that curve.
  Their.Crypto->GenerateKeyPair(Ephemeral, nullptr);
  TBytes Z = SharedX(Their.Crypto.get(), Their.PublicPoint.get(), Ephemeral.PrivateKey);
  const TBytes KeyInfo = TLV(0x30, OIdTLV(Wrap->OId));
  // No keying material is written, so an empty one goes in here. AgreedKey rebuilds the same
  // SharedInfo from the parameters set below and the absent Ukm.
  TBytes KEK = X963KDF(Scheme.Hash, Z, SharedInfo(KeyInfo, TBytes(), Wrap->KeySize), Wrap->KeySize);
  Wipe(Z);
  // Key_ is the content key. AESWrap throws if it is under 16 octets or not a multiple of 8.
  TBytes Wrapped = AESWrap(*Wrap, KEK, Key_);
  Wipe(KEK);

  auto Info = std::make_unique<TScCMSKeyAgreeRecipientInfo>();
  Info->RecipientIdentifier.Init(IdType, Certificate);
  Info->Originator.OriginatorIdentifierOrKeyType = oitPublicKeyInfo;
  Info->Originator.Algorithm.SetAlgorithm(TScOId(kECPublicKey));
  Their.Crypto->EncodePoint(Info->Originator.PublicKey, Ephemeral.PublicPoint.get());
  Info->KeyEncryptionAlgorithm.SetAlgorithm(TScOId(Scheme.OId));
  // The same KeyInfo octets hashed into SharedInfo are stored as the parameters, which is what
  // lets the recipient derive the same key-encryption key.
  Info->KeyEncryptionAlgorithm.SetParameters(KeyInfo);
  Info->EncryptedKey = std::move(Wrapped);
  RecipientInfos_.Add(std::move(Info));
}

TScCMSKeyAgreeRecipientInfo* TScCMSEnvelopedData::FindKeyAgreeRecipientInfo(TScCertificate* Certificate) {
  for (int32_t I = 0; I < RecipientInfos_.Count(); ++I) {
    auto* K = dynamic_cast<TScCMSKeyAgreeRecipientInfo*>(RecipientInfos_.GetRecipientInfo(I));
    if (K && K->RecipientIdentifier.CheckCertificateMatching(Certificate)) return K;
  }
  return nullptr;
}

TBytes TScCMSEnvelopedData::AgreedKey(TScCMSKeyAgreeRecipientInfo* Info, TScCertificate* Certificate) {
  TScKey* Key = Certificate->GetKey();
  if (!Key->IsPrivate()) throw EScError(seCannotDecryptData);
  // Only an originator given as a public key is handled; identifier forms are refused.
  if (Info->Originator.OriginatorIdentifierOrKeyType != oitPublicKeyInfo) BadRecipient();
  // The scheme OID fixes the derivation's hash, and the OID inside its parameters fixes the wrap
  // and its key size. Unknown ones throw seCipherNotSupported.
  const TScHashAlgorithm Hash = KDFHashOf(Info->KeyEncryptionAlgorithm.GetAlgorithm().GetValue());
  const std::string WrapOId = WrapOIdOf(Info->KeyEncryptionAlgorithm.GetParameters());
  const TWrap& Wrap = WrapOf(WrapOId);
  const TScECData& Mine = Key->ECData();
  const TBytes& PublicKey = Info->Originator.PublicKey;
  std::unique_ptr<TScCustomECPoint> Point =
      Mine.Crypto->DecodePoint(PublicKey, 0, int32_t(PublicKey.size()));
  TBytes Z = SharedX(Mine.Crypto.get(), Point.get(), Mine.PrivateKey);
  // The message's own parameter octets and keying material form SharedInfo, matching what the
  // sender hashed.
  TBytes KEK = X963KDF(Hash, Z, SharedInfo(Info->KeyEncryptionAlgorithm.GetParameters(), Info->Ukm, Wrap.KeySize),
                       Wrap.KeySize);
  Wipe(Z);
  TBytes CEK;
  // The key-encryption key is wiped on both the success and the failure path, and the error is
  // rethrown unchanged.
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

}  // namespace ax
