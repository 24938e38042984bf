// The operations of a key: signatures (PKCS #1 v1.5, PSS, DSA, ECDSA,
// Ed25519) and RSA encryption (PKCS #1 v1.5, OAEP, none).
#include <algorithm>
#include <mutex>

#include "crypto/CRCryptoUtils.h"
#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"
#include "security/keys/ScMontgomery.h"

namespace ax {

namespace {

[[noreturn]] void RaiseEncrypting(const char* Detail) {
  throw EScError::CreateFmt(ScErrorMessage(seErrorEncryptingData), {Detail}, seErrorEncryptingData);
}

// The DER of DigestInfo up to the digest itself (RFC 8017 section 9.2).
TBytes DigestInfoPrefix(TScHashAlgorithm Hash) {
  const char* Hex = nullptr;
  switch (Hash) {
    case haNone: return TBytes();
    case haSHA1: Hex = "3021300906052b0e03021a05000414"; break;
    case haSHA2_224: Hex = "302d300d06096086480165030402040500041c"; break;
    case haSHA2_256: Hex = "3031300d060960864801650304020105000420"; break;
    case haSHA2_384: Hex = "3041300d060960864801650304020205000430"; break;
    case haSHA2_512: Hex = "3051300d060960864801650304020305000440"; break;
    case haMD5: Hex = "3020300c06082a864886f70d020505000410"; break;
    case haMD4: Hex = "3020300c06082a864886f70d020405000410"; break;
    case haMD2: Hex = "3020300c06082a864886f70d020205000410"; break;
    default: throw EScError(seInvalidHashAlgorithm);
  }
  TBytes Out;
  for (const char* P = Hex; P[0] && P[1]; P += 2)
    Out.push_back(uint8_t(std::stoi(std::string(P, 2), nullptr, 16)));
  return Out;
}

TBytes DigestOf(TScHashAlgorithm Hash, const TBytes& Data) {
  return CipherFactory::CreateHash(Hash)->ComputeHash(Data);
}

// 8 zero bytes || Hash || Salt: the message whose digest PSS places in EM.
TBytes PSSMessage(const TBytes& Hash, const uint8_t* Salt, size_t SaltLength) {
  TBytes M(8 + Hash.size() + SaltLength, 0);
  std::copy(Hash.begin(), Hash.end(), M.begin() + 8);
  if (SaltLength) std::copy_n(Salt, SaltLength, M.begin() + 8 + std::ptrdiff_t(Hash.size()));
  return M;
}

void XorInto(TBytes& Target, const TBytes& Mask) {
  for (size_t i = 0; i < Target.size() && i < Mask.size(); ++i) Target[i] ^= Mask[i];
}

void RandomBytes(uint8_t* Buffer, size_t Count) {
  if (Count) ResolveRandom(nullptr)->Random(Buffer, int32_t(Count));
}

// The leftmost bits of a digest, as many as the order has (FIPS 186-4).
TBigInteger HashToOrder(const TBytes& Hash, const TBigInteger& Q) {
  TBigInteger M = TBigInteger::CreateFromBytes(Hash);
  const int32_t Excess = int32_t(Hash.size()) * 8 - Q.BitCount();
  return Excess > 0 ? M.ShiftRight(Excess) : M;
}

}  // namespace

void TScKey::MGF1(TBytes& Mask, const TBytes& Seed, int32_t MaskLength, TScHashAlgorithm Hash) {
  TScKeyDerivationProcessor::MGF1(Mask, Seed, MaskLength, Hash);
}

const TRSAComputation& TScKey::RSAComputation() const {
  if (!FRSAComputation || !FRSAComputation->Matches(FRSA)) {
    FRSAComputation.reset();
    FRSAComputation = std::make_shared<TRSAComputation>(FRSA);
  }
  return *FRSAComputation;
}

TBytes TScKey::RSAPublic(const TBytes& Block) const {
  if (!PublicKeyBounded()) throw EScError(seLargePublicKey);
  return RSAComputation().Public(TBigInteger::CreateFromBytes(Block)).ToBytesLength(KeySize());
}

void TScKey::Sign(TBytes& Signature, const TBytes& Data, TScHashAlgorithm HashAlgorithm,
                  TScPaddingMode Padding) {
  SignHashUnder(Signature, HashAlgorithm == haNone ? Data : DigestOf(HashAlgorithm, Data), HashAlgorithm,
                Padding, nullptr);
}

void TScKey::Sign(TBytes& Signature, const TBytes& Data, TScHashAlgorithm HashAlgorithm,
                  TScPaddingMode Padding, const TScPSSParams& PSSParams) {
  SignHashUnder(Signature, HashAlgorithm == haNone ? Data : DigestOf(HashAlgorithm, Data), HashAlgorithm,
                Padding, &PSSParams);
}

bool TScKey::Verify(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                    TScPaddingMode Padding) {
  return VerifyHashUnder(HashAlgorithm == haNone ? Data : DigestOf(HashAlgorithm, Data), Signature,
                         HashAlgorithm, Padding, nullptr);
}

bool TScKey::Verify(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                    TScPaddingMode Padding, const TScPSSParams& PSSParams) {
  return VerifyHashUnder(HashAlgorithm == haNone ? Data : DigestOf(HashAlgorithm, Data), Signature,
                         HashAlgorithm, Padding, &PSSParams);
}

void TScKey::SignHash(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                      TScPaddingMode Padding) {
  SignHashUnder(Signature, Hash, HashAlgorithm, Padding, nullptr);
}

void TScKey::SignHash(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                      TScPaddingMode Padding, const TScPSSParams& PSSParams) {
  SignHashUnder(Signature, Hash, HashAlgorithm, Padding, &PSSParams);
}

void TScKey::SignHashUnder(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                           TScPaddingMode Padding, const TScPSSParams* PSSParams) {
  CheckReady();
  if (!IsPrivate()) throw EScError(seCannotSignData);
  std::lock_guard<TCriticalSection> G(Lock());
  switch (FAlgorithm) {
    case aaDSA: SignDSA(Signature, Hash); break;
    case aaRSA: SignRSA(Signature, Hash, HashAlgorithm, Padding, PSSParams ? *PSSParams : FPSSParams); break;
    case aaEC:
      if (auto* X = dynamic_cast<TScECCryptographyX25519*>(FEC.Crypto.get()))
        X->Sign(Signature, Hash, T32BytesField(FEC.PrivateSeed), FEC.PublicPoint.get());
      else
        FEC.Crypto->Sign(Signature, Hash, FEC.PrivateKey, ResolveRandom(nullptr));
      break;
  }
}

bool TScKey::VerifyHash(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                        TScPaddingMode Padding) {
  return VerifyHashUnder(Hash, Signature, HashAlgorithm, Padding, nullptr);
}

bool TScKey::VerifyHash(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                        TScPaddingMode Padding, const TScPSSParams& PSSParams) {
  return VerifyHashUnder(Hash, Signature, HashAlgorithm, Padding, &PSSParams);
}

bool TScKey::VerifyHashUnder(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                             TScPaddingMode Padding, const TScPSSParams* PSSParams) {
  CheckReady();
  std::lock_guard<TCriticalSection> G(Lock());
  switch (FAlgorithm) {
    case aaDSA: return VerifyDSA(Hash, Signature);
    case aaRSA: return VerifyRSA(Hash, Signature, HashAlgorithm, Padding, PSSParams ? *PSSParams : FPSSParams);
    case aaEC: return FEC.Crypto->Verify(Hash, Signature, FEC.PublicPoint.get());
  }
  return false;
}

// ---- RSA signatures ---------------------------------------------------------

namespace {

// Whether a salt of SLen bytes and a digest of HLen bytes fit an encoded
// message of EmLen bytes beside the 0x01 separator and the trailer byte. The
// salt length comes from a peer's parameters and may be anything up to
// 2^31 - 1, so the sum is taken in 64 bits, where it cannot wrap.
bool SaltFits(int32_t SLen, int32_t HLen, int32_t EmLen) {
  return SLen >= 0 && int64_t(SLen) + int64_t(HLen) + 2 <= int64_t(EmLen);
}

// The only trailer is the byte 0xBC, named by the trailer field 1 (or by its
// absence, 0 here); any other field names a trailer no encoding carries.
bool KnownTrailer(int32_t TrailerField) { return TrailerField == 0 || TrailerField == 1; }

// EMSA-PSS: EmLen = ceil((modBits - 1) / 8) bytes, the top 8 * EmLen -
// EmBits bits of the first one cleared.
TBytes EncodePSS(const TBytes& Hash, TScHashAlgorithm HashAlgorithm, const TScPSSParams& Params,
                 int32_t EmBits) {
  const int32_t EmLen = (EmBits + 7) / 8;
  const int32_t HLen = int32_t(Hash.size());
  const int32_t SLen = Params.SaltLength;
  if (!KnownTrailer(Params.TrailerField)) RaiseEncrypting("Invalid trailer field");
  if (!SaltFits(SLen, HLen, EmLen)) RaiseEncrypting("Invalid salt length");
  TBytes Salt(static_cast<size_t>(SLen));
  RandomBytes(Salt.data(), Salt.size());
  const TBytes H = DigestOf(HashAlgorithm, PSSMessage(Hash, Salt.data(), Salt.size()));
  TBytes DB(size_t(EmLen - SLen - HLen - 2), 0);
  DB.push_back(0x01);
  DB.insert(DB.end(), Salt.begin(), Salt.end());
  TBytes Mask;
  TScKey::MGF1(Mask, H, EmLen - HLen - 1, Params.MaskGenHashAlgorithm);
  XorInto(DB, Mask);
  DB[0] &= uint8_t(0xFF >> (8 * EmLen - EmBits));
  TBytes EM = std::move(DB);
  EM.insert(EM.end(), H.begin(), H.end());
  EM.push_back(0xBC);
  return EM;
}

bool CheckPSS(const TBytes& EM, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
              const TScPSSParams& Params, int32_t EmBits) {
  const int32_t EmLen = int32_t(EM.size());
  const int32_t HLen = int32_t(Hash.size());
  const int32_t SLen = Params.SaltLength;
  if (!KnownTrailer(Params.TrailerField) || !SaltFits(SLen, HLen, EmLen)) return false;
  const uint8_t TopMask = uint8_t(0xFF << (8 - (8 * EmLen - EmBits)));
  if (EM.back() != 0xBC || (8 * EmLen - EmBits > 0 && (EM[0] & TopMask) != 0)) return false;
  TBytes DB(EM.begin(), EM.begin() + (EmLen - HLen - 1));
  const TBytes H(EM.begin() + (EmLen - HLen - 1), EM.end() - 1);
  TBytes Mask;
  TScKey::MGF1(Mask, H, EmLen - HLen - 1, Params.MaskGenHashAlgorithm);
  XorInto(DB, Mask);
  DB[0] &= uint8_t(0xFF >> (8 * EmLen - EmBits));
  const int32_t Zeros = EmLen - HLen - SLen - 2;
  for (int32_t i = 0; i < Zeros; ++i)
    if (DB[size_t(i)] != 0) return false;
  if (DB[size_t(Zeros)] != 0x01) return false;
  return DigestOf(HashAlgorithm, PSSMessage(Hash, DB.data() + DB.size() - size_t(SLen), size_t(SLen))) == H;
}

}  // namespace

void TScKey::CheckPSSRestriction(TScHashAlgorithm HashAlgorithm, TScPaddingMode Padding,
                                 const TScPSSParams& PSSParams) const {
  if (!IsPSSOnly()) return;
  if (Padding != TScPaddingMode::pmPSS) throw EScError(seImproperPaddingMode);
  if (FRSA.PSSParameters.empty()) return;
  // The key's parameters bind every signature it makes or accepts (RFC 4055
  // 3.1): their hash, their mask function's hash, and their salt length as
  // the least.
  TScPSSParams Restriction;
  Restriction.Decode(FRSA.PSSParameters);
  if (HashAlgorithm != Restriction.HashAlgorithm ||
      PSSParams.MaskGenHashAlgorithm != Restriction.MaskGenHashAlgorithm)
    throw EScError(seInvalidHashAlgorithm);
  if (PSSParams.SaltLength < Restriction.SaltLength) throw EScError(seImproperPaddingMode);
}

bool TScKey::PSSRestrictionAllows(TScHashAlgorithm HashAlgorithm, const TScPSSParams& PSSParams) {
  std::lock_guard<TCriticalSection> G(Lock());
  try {
    CheckPSSRestriction(HashAlgorithm, TScPaddingMode::pmPSS, PSSParams);
  } catch (const EScError&) {
    return false;
  }
  return true;
}

void TScKey::RestrictToPSS(const TBytes& Parameters) {
  // A change of the key: a key that may not change (one of a read-only
  // storage) refuses it before anything changes. Opened before the key's
  // lock, as the check reaches the users that carry the key.
  TChangeScope Change(*this);
  std::lock_guard<TCriticalSection> G(Lock());
  RestrictToPSSHere(Parameters);
}

void TScKey::RestrictToPSSHere(const TBytes& Parameters) {
  if (FAlgorithm != aaRSA) RaiseInvalidAlgorithm("RestrictToPSS");
  if (!Parameters.empty()) FPSSParams.Decode(Parameters);
  ++FDataChanges;
  FRSA.PSSOnly = true;
  FRSA.PSSParameters = Parameters;
}

void TScKey::KeepPSSRestrictionOf(const TScKey& Source) {
  TBytes Parameters;
  {
    std::lock_guard<TCriticalSection> G(const_cast<TScKey&>(Source).Lock());
    if (Source.FAlgorithm != aaRSA || !Source.FRSA.PSSOnly) return;
    Parameters = Source.FRSA.PSSParameters;
  }
  // A step of the change of this key being checked (its lock is held).
  std::lock_guard<TCriticalSection> G(Lock());
  if (FAlgorithm == aaRSA) RestrictToPSSHere(Parameters);
}

void TScKey::SignRSA(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                     TScPaddingMode Padding, const TScPSSParams& PSSParams) {
  CheckPSSRestriction(HashAlgorithm, Padding, PSSParams);
  // A digest of another length than its algorithm's would make a DigestInfo
  // that no verifier reads, or a PSS signature that names one hash and
  // covers another: refused by either padding, never signed.
  if (HashAlgorithm != haNone && int32_t(Hash.size()) != CipherFactory::GetHashSize(HashAlgorithm))
    throw EScError(seInvalidInputArgs);
  const int32_t K = KeySize();
  TBytes EM;
  if (Padding == TScPaddingMode::pmPKCS1) {
    TBytes T = DigestInfoPrefix(HashAlgorithm);
    T.insert(T.end(), Hash.begin(), Hash.end());
    if (K - int32_t(T.size()) <= 10) RaiseEncrypting("Message too long");
    EM = {0x00, 0x01};
    EM.insert(EM.end(), size_t(K) - T.size() - 3, 0xFF);
    EM.push_back(0x00);
    EM.insert(EM.end(), T.begin(), T.end());
  } else if (Padding == TScPaddingMode::pmPSS) {
    EM = EncodePSS(Hash, HashAlgorithm, PSSParams, BitCount() - 1);
  } else {
    throw EScError(seImproperPaddingMode);
  }
  // A fault in one half of the CRT computation would make a signature from
  // which the primes follow (the gcd of s^e - m and n), so the signature is
  // raised to the public exponent once more before it leaves.
  const TRSAComputation& R = RSAComputation();
  const TBigInteger M = TBigInteger::CreateFromBytes(EM);
  const TBigInteger S = R.Private(M);
  if (!R.Public(S).IsEqual(M))
    throw EScError::CreateFmt(ScErrorMessage(seErrorSigningData), {"verification failed"},
                              seErrorSigningData);
  Signature = S.ToBytesLength(K);
}

bool TScKey::VerifyRSA(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                       TScPaddingMode Padding, const TScPSSParams& PSSParams) {
  if (Padding != TScPaddingMode::pmPKCS1 && Padding != TScPaddingMode::pmPSS)
    throw EScError(seImproperPaddingMode);
  // What an RSASSA-PSS key may not make, it does not accept either.
  try {
    CheckPSSRestriction(HashAlgorithm, Padding, PSSParams);
  } catch (const EScError&) {
    return false;
  }
  const int32_t K = KeySize();
  // The signature is an integer below the modulus written in exactly k bytes.
  if (int32_t(Signature.size()) != K) return false;
  if (!TBigInteger::CreateFromBytes(Signature).LessThan(FRSA.PubMod)) return false;
  try {
    const TBytes EM = RSAPublic(Signature);
    if (Padding == TScPaddingMode::pmPSS) {
      const int32_t EmBits = BitCount() - 1;
      const int32_t EmLen = (EmBits + 7) / 8;
      // A modulus of 8n + 1 bits has an encoded message one byte shorter
      // than k: the leading byte of the integer must be zero.
      if (EmLen < K) {
        if (EM[0] != 0) return false;
        return CheckPSS(TBytes(EM.begin() + 1, EM.end()), Hash, HashAlgorithm, PSSParams, EmBits);
      }
      return CheckPSS(EM, Hash, HashAlgorithm, PSSParams, EmBits);
    }
    if (EM.size() < 12 || EM[0] != 0 || EM[1] != 1) throw EScError(seIPCorruptData);
    size_t i = 2;
    while (i < EM.size() && EM[i] == 0xFF) ++i;
    if (i >= EM.size() || EM[i] != 0) throw EScError(seIPCorruptData);
    TBytes T = DigestInfoPrefix(HashAlgorithm);
    T.insert(T.end(), Hash.begin(), Hash.end());
    return EM.size() - i - 1 == T.size() && std::equal(T.begin(), T.end(), EM.begin() + std::ptrdiff_t(i + 1));
  } catch (const std::exception&) {
    return false;
  }
}

// ---- DSA --------------------------------------------------------------------

void TScKey::SignDSA(TBytes& Signature, const TBytes& Hash) {
  const TScDSAData& D = FDSA;
  const TBigInteger M = HashToOrder(Hash, D.Q);
  TBigInteger R, S;
  for (;;) {
    // A fresh nonce uniform in 1 .. Q - 1 for every signature.
    const TBigInteger K = RandomBelow(D.Q, nullptr);
    // K is below Q: the windows need cover only Q's width, not P's.
    R = SecretModPow(D.G, K, D.P, D.Q.BitCount()).Modulo(D.Q);
    if (R.IsZero()) continue;
    // Q is prime: K^(Q - 2) is K's inverse, found by the fixed-pattern
    // exponentiation, where Euclid's steps would follow the nonce.
    const TBigInteger KInverse = SecretModPow(K, D.Q.SubtractInt(2), D.Q);
    S = KInverse.Multiply(M.Add(D.X.Multiply(R))).Modulo(D.Q);
    if (!S.IsZero()) break;
  }
  TScASN1Compiler C;
  if (!C.Parse(asn1_EC_SIGN_DESC)) throw EScError(seWrongDataFormat);
  C.GetLexemByName("R")->SetAsBigInteger(R.ToBytes());
  C.GetLexemByName("S")->SetAsBigInteger(S.ToBytes());
  C.Build(Signature);
}

bool TScKey::VerifyDSA(const TBytes& Hash, const TBytes& Signature) {
  const TScDSAData& D = FDSA;
  TBigInteger R, S;
  {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_EC_SIGN_DESC, Signature)) return false;
    R = TBigInteger::CreateFromBytes(C.GetLexemByName("R")->GetAsBigInteger());
    S = TBigInteger::CreateFromBytes(C.GetLexemByName("S")->GetAsBigInteger());
    // Only the one DER form of (r, s): no trailing data, no redundant or
    // negative octets.
    TScASN1Compiler Again;
    Again.Parse(asn1_EC_SIGN_DESC);
    Again.GetLexemByName("R")->SetAsBigInteger(R.ToBytes());
    Again.GetLexemByName("S")->SetAsBigInteger(S.ToBytes());
    if (Again.Build() != Signature) return false;
  }
  if (R.IsNegativeOrZero() || S.IsNegativeOrZero() || R.GreaterOrEqual(D.Q) || S.GreaterOrEqual(D.Q))
    return false;
  const TBigInteger W = S.ModInverse(D.Q);
  const TBigInteger U1 = HashToOrder(Hash, D.Q).Multiply(W).Modulo(D.Q);
  const TBigInteger U2 = R.Multiply(W).Modulo(D.Q);
  const TBigInteger V =
      D.G.ModPow(U1, D.P).Multiply(D.Y.ModPow(U2, D.P)).Modulo(D.P).Modulo(D.Q);
  return V.IsEqual(R);
}

// ---- RSA encryption ---------------------------------------------------------

void TScKey::CheckRSAForEncryption(TScPaddingMode Padding) {
  if (FAlgorithm == aaDSA) throw EScError(seDSACannotEncrypt);
  if (FAlgorithm == aaEC) throw EScError(seECCannotEncrypt);
  if (IsPSSOnly()) throw EScError(seImproperPaddingMode);  // an RSASSA-PSS key only signs
  if (Padding != TScPaddingMode::pmPKCS2 && Padding != TScPaddingMode::pmOAEP &&
      Padding != TScPaddingMode::pmNone)
    throw EScError(seImproperPaddingMode);
}

void TScKey::Encrypt(TBytes& Encrypted, const TBytes& Data, TScPaddingMode Padding) {
  CheckReady();
  CheckRSAForEncryption(Padding);
  std::lock_guard<TCriticalSection> G(Lock());
  const int32_t K = KeySize();
  const int32_t MLen = int32_t(Data.size());
  TBytes EM;
  switch (Padding) {
    case TScPaddingMode::pmPKCS2: {
      if (K - MLen <= 10) RaiseEncrypting("Message too long");
      EM = {0x00, 0x02};
      TBytes PS(size_t(K - MLen - 3));
      RandomBytes(PS.data(), PS.size());
      for (uint8_t& B : PS)
        while (B == 0) RandomBytes(&B, 1);
      EM.insert(EM.end(), PS.begin(), PS.end());
      EM.push_back(0x00);
      EM.insert(EM.end(), Data.begin(), Data.end());
      break;
    }
    case TScPaddingMode::pmOAEP: {
      const int32_t HLen = CipherFactory::GetHashSize(FOAEPParams.GetHashAlgorithm());
      if (K - MLen < 2 * HLen + 2) RaiseEncrypting("Message too long");
      TBytes DB = FOAEPParams.GetLabelHash();
      DB.insert(DB.end(), size_t(K - MLen - 2 * HLen - 2), 0);
      DB.push_back(0x01);
      DB.insert(DB.end(), Data.begin(), Data.end());
      TBytes Seed(static_cast<size_t>(HLen));
      RandomBytes(Seed.data(), Seed.size());
      TBytes Mask;
      MGF1(Mask, Seed, K - HLen - 1, FOAEPParams.MaskGenHashAlgorithm);
      XorInto(DB, Mask);
      MGF1(Mask, DB, HLen, FOAEPParams.MaskGenHashAlgorithm);
      XorInto(Seed, Mask);
      EM = {0x00};
      EM.insert(EM.end(), Seed.begin(), Seed.end());
      EM.insert(EM.end(), DB.begin(), DB.end());
      break;
    }
    default:
      if (MLen != K) RaiseEncrypting("Invalid message length");
      // A value at or above the modulus would come back reduced: another
      // message than the one encrypted.
      if (!TBigInteger::CreateFromBytes(Data).LessThan(FRSA.PubMod))
        RaiseEncrypting("Message representative out of range");
      EM = Data;
      break;
  }
  Encrypted = RSAPublic(EM);
}

namespace {

// EM = 00 02 PS 00 M with at least 8 non-zero octets of PS: all ones when
// EM is so formed, else zero, with Start the index of M (0 when malformed).
// Every octet is read whatever it holds and nothing branches on one, so
// that neither the time nor the path tells an attacker which octet was
// wrong (Bleichenbacher).
uint32_t PKCS1EncryptionBlockMask(const TBytes& EM, size_t& Start) {
  Start = 0;
  if (EM.size() < 11 || EM.size() > 0x7FFFFFFF) return 0;  // the modulus' length: public
  uint32_t Good = MaskEqual(EM[0], 0) & MaskEqual(EM[1], 2);
  uint32_t Looking = ~uint32_t(0), ZeroAt = 0;
  for (size_t I = 2; I < EM.size(); ++I) {
    const uint32_t IsZero = MaskEqual(EM[I], 0);
    ZeroAt = MaskSelect(Looking & IsZero, uint32_t(I), ZeroAt);
    Looking &= ~IsZero;
  }
  Good &= ~Looking;
  Good &= MaskGreaterOrEqual(ZeroAt, 2 + 8);
  Start = size_t(MaskSelect(Good, ZeroAt + 1, 0));
  return Good;
}

// DB = lHash PS 01 M with PS all zero, and Y (the first octet of EM) zero:
// the index of M in DB, or 0 when the block is malformed. Every octet is
// read whatever it holds.
size_t OAEPMessageStart(uint8_t Y, const TBytes& DB, const TBytes& LHash) {
  if (DB.size() <= LHash.size() || DB.size() > 0x7FFFFFFF) return 0;
  uint32_t Good = MaskEqual(Y, 0);
  uint32_t Diff = 0;
  for (size_t I = 0; I < LHash.size(); ++I) Diff |= uint32_t(DB[I] ^ LHash[I]);
  Good &= MaskIsZero(Diff);
  uint32_t Looking = ~uint32_t(0), OneAt = 0, Invalid = 0;
  for (size_t I = LHash.size(); I < DB.size(); ++I) {
    const uint32_t IsOne = MaskEqual(DB[I], 1);
    const uint32_t IsZero = MaskEqual(DB[I], 0);
    OneAt = MaskSelect(Looking & IsOne, uint32_t(I), OneAt);
    Invalid |= Looking & ~IsOne & ~IsZero;
    Looking &= ~IsOne;
  }
  Good &= ~Invalid & ~Looking;
  return size_t(MaskSelect(Good, OneAt + 1, 0));
}

}  // namespace

void TScKey::CheckRSAForDecryption(TScPaddingMode Padding) {
  CheckReady();
  if (FAlgorithm == aaDSA) throw EScError(seDSACannotEncrypt);
  if (FAlgorithm == aaEC) throw EScError(seECCannotEncrypt);
  if (!IsPrivate()) throw EScError(seCannotDecryptData);
  CheckRSAForEncryption(Padding);
}

TBytes TScKey::RSAPrivateDecryption(const TBytes& Data) const {
  if (int32_t(Data.size()) != KeySize()) RaiseEncrypting("Invalid message length");
  const TBigInteger C = TBigInteger::CreateFromBytes(Data);
  if (!C.LessThan(FRSA.PubMod)) RaiseEncrypting("Message representative out of range");
  // A fault in one half of the CRT computation would give a result whose
  // difference from the right one shares a prime with n: raised to the
  // public exponent, the result must give the ciphertext back before it is
  // used or leaves.
  const TRSAComputation& R = RSAComputation();
  TBigInteger M = R.Private(C);
  if (!R.Public(M).IsEqual(C)) {
    M = TBigInteger();
    RaiseEncrypting("verification failed");
  }
  return M.ToBytesLength(KeySize());
}

uint32_t TScKey::DecryptPKCS1Masked(TBytes& Secret, const TBytes& Data) {
  CheckRSAForDecryption(TScPaddingMode::pmPKCS2);
  std::lock_guard<TCriticalSection> G(Lock());
  TBytes EM = RSAPrivateDecryption(Data);
  size_t Start;
  uint32_t Good = PKCS1EncryptionBlockMask(EM, Start);
  // The message is taken when it is exactly Secret's length, that is, when
  // it fills the last Secret.size() octets of EM; those octets are read and
  // Secret's written whatever the block holds.
  const size_t Length = Secret.size();
  if (Length <= EM.size()) {
    Good &= MaskEqual(uint32_t(EM.size() - Start), uint32_t(Length));
    MaskCopy(Good, Secret.data(), EM.data() + (EM.size() - Length), Length);
  } else {
    Good = 0;  // longer than any message: only the caller's lengths tell this
  }
  std::fill(EM.begin(), EM.end(), uint8_t(0));
  return Good;
}

void TScKey::Decrypt(TBytes& Decrypted, const TBytes& Data, TScPaddingMode Padding) {
  CheckRSAForDecryption(Padding);
  std::lock_guard<TCriticalSection> G(Lock());
  const int32_t K = KeySize();
  const TBytes EM = RSAPrivateDecryption(Data);
  switch (Padding) {
    case TScPaddingMode::pmPKCS2: {
      // This form answers the padding aloud; key exchanges take
      // DecryptPKCS1Masked.
      size_t Start;
      if (EM.size() < 12 || !PKCS1EncryptionBlockMask(EM, Start)) throw EScError(seIPCorruptData);
      Decrypted.assign(EM.begin() + std::ptrdiff_t(Start), EM.end());
      break;
    }
    case TScPaddingMode::pmOAEP: {
      const int32_t HLen = CipherFactory::GetHashSize(FOAEPParams.GetHashAlgorithm());
      if (K <= 2 * HLen + 2) throw EScError(seIPCorruptData);
      TBytes Seed(EM.begin() + 1, EM.begin() + 1 + HLen);
      TBytes DB(EM.begin() + 1 + HLen, EM.end());
      TBytes Mask;
      MGF1(Mask, DB, HLen, FOAEPParams.MaskGenHashAlgorithm);
      XorInto(Seed, Mask);
      MGF1(Mask, Seed, K - HLen - 1, FOAEPParams.MaskGenHashAlgorithm);
      XorInto(DB, Mask);
      const size_t Start = OAEPMessageStart(EM[0], DB, FOAEPParams.GetLabelHash());
      if (Start == 0) throw EScError(seIPCorruptData);
      Decrypted.assign(DB.begin() + std::ptrdiff_t(Start), DB.end());
      break;
    }
    default:
      Decrypted = EM;
      break;
  }
}

}  // namespace ax
