// Key export: PEM armour of PKCS #1, SEC 1, SubjectPublicKeyInfo and PKCS #8
// (plain or PBES2), PKCS #8 DER, the IETF SSH2 and RFC 4716 forms, OpenSSH
// private keys for Ed25519 and one-line SSH public keys.
#include <mutex>

#include "core/CRFunctions.Text.h"
#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCipherSuites.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScSSHData.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"

namespace ax {

namespace {

// Every export reads the key under its lock (see TScKey::Algorithm).
using TKeyGuard = std::lock_guard<TCriticalSection>;

void WriteText(TStream* S, const std::string& T) { S->WriteBuffer(T.data(), int64_t(T.size())); }

void Wipe(TBytes& B) { std::fill(B.begin(), B.end(), 0); }

TBytes RandomBytes(size_t Count) {
  TBytes B(Count);
  if (Count) ResolveRandom(nullptr)->Random(B.data(), int32_t(Count));
  return B;
}

// PKCS #5 padding to Block bytes: 1 to Block bytes, each holding their count.
void PadPKCS5(TBytes& Data, int32_t Block) {
  const size_t N = size_t(Block) - Data.size() % size_t(Block);
  Data.insert(Data.end(), N, uint8_t(N));
}

const char* LegacyPEMName(TScSymmetricAlgorithm Cipher) {
  switch (Cipher) {
    case saAES256_ctr: return "AES-256-CTR";
    case saAES192_ctr: return "AES-192-CTR";
    case saAES128_ctr: return "AES-128-CTR";
    case saAES256_cbc: return "AES-256-CBC";
    case saAES192_cbc: return "AES-192-CBC";
    case saAES128_cbc: return "AES-128-CBC";
    case saTripleDES_cbc: return "DES-EDE3-CBC";
    default: throw EScError(seCipherNotSupported);
  }
}

TScLexemInfo* Lexem(TScLexemInfo* Parent, const char* Name) { return Parent->FindLexem(Name); }

TScASN1Compiler& Instance(TScASN1Compiler& C, TScASN1Description D) {
  if (!C.Parse(D)) throw EScError(seWrongDataFormat);
  return C;
}

TBytes PadLeft(const TBigInteger& V, int32_t Size) {
  TBytes B = V.ToBytes();
  if (int32_t(B.size()) < Size) B.insert(B.begin(), size_t(Size) - B.size(), 0);
  return B;
}

}  // namespace

bool TScKey::IsCurve25519() const {
  return FAlgorithm == aaEC && dynamic_cast<const TScECCryptographyX25519*>(FEC.Crypto.get()) != nullptr;
}

bool TScKey::IsEd25519() const {
  auto* X = dynamic_cast<const TScECCryptographyX25519*>(FEC.Crypto.get());
  return FAlgorithm == aaEC && X && X->Mode == TScECCryptographyX25519::mdEd25519;
}

// ---- SSH public blob, fingerprints ------------------------------------------

void TScKey::ExportSSHPublicBlob(TBytes& Blob) {
  TKeyGuard G(Lock());
  CheckReady();
  TSSHDataStream W;
  switch (FAlgorithm) {
    case aaDSA:
      W.WriteAString("ssh-dss");
      W.WriteMPInt(FDSA.P);
      W.WriteMPInt(FDSA.Q);
      W.WriteMPInt(FDSA.G);
      W.WriteMPInt(FDSA.Y);
      break;
    case aaRSA:
      W.WriteAString("ssh-rsa");
      W.WriteMPInt(FRSA.PubExp);
      W.WriteMPInt(FRSA.PubMod);
      break;
    case aaEC: {
      if (IsCurve25519()) {
        // SSH knows Curve25519 keys only as Ed25519 signing keys.
        if (!IsEd25519()) throw EScError(seNotCompatibleFormatWithECKey);
        W.WriteAString("ssh-ed25519");
        TBytes Point;
        FEC.Crypto->EncodePoint(Point, FEC.PublicPoint.get());
        W.WriteString(Point);
        break;
      }
      std::string Curve;
      TCipherSuites::ECNameToSSHName(Curve, FEC.ECName);
      if (Curve.empty() || !FEC.Crypto->Named) throw EScError(seNotCompatibleFormatWithECKey);
      W.WriteAString("ecdsa-sha2-" + Curve);
      W.WriteAString(Curve);
      TBytes Point;
      FEC.Crypto->EncodePoint(Point, FEC.PublicPoint.get());
      W.WriteString(Point);
      break;
    }
  }
  Blob = W.ToBytes();
}

void TScKey::GetPublicKeyBlob(TBytes& Data) {
  TKeyGuard G(Lock());
  CheckReady();
  ExportSSHPublicBlob(Data);
}

void TScKey::SetPublicKeyBlob(const TBytes& Data) {
  FillInPlace([&] {
    SetReady(false);
    ImportSSHPublicBlob(Data);
  });
  SaveKeyAndUsers();
}

void TScKey::GetFingerprint(TScHashAlgorithm HashAlgorithm, TBytes& Data) {
  TKeyGuard G(Lock());
  CheckReady();
  TBytes Blob;
  ExportSSHPublicBlob(Blob);
  Data = CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(Blob);
}

void TScKey::GetFingerprintText(TScHashAlgorithm HashAlgorithm, std::string& Text) {
  TBytes D;
  GetFingerprint(HashAlgorithm, D);
  Text = BytesToHexSeparated(D, ":");
}

// ---- DER structures ---------------------------------------------------------

void TScKey::FillECParams(TScLexemInfo* Choice) {
  if (!FEC.Crypto || IsCurve25519()) throw EScError(seUnsupportedECParameters);
  if (FEC.Crypto->Named) {
    std::string OId;
    TCipherSuites::ECNameToOid(OId, FEC.ECName);
    Choice->SelectChoice("Named");
    Lexem(Choice, "Named")->SetAsOID(OId);
    return;
  }
  auto* Curve = dynamic_cast<TScECCryptographyBI*>(FEC.Crypto.get());
  if (!Curve) throw EScError(seUnsupportedECParameters);
  Choice->SelectChoice("Specified");
  TScLexemInfo* S = Lexem(Choice, "Specified");
  Lexem(S, "Version")->SetAsInteger(1);
  TScLexemInfo* FieldID = Lexem(S, "FieldID");
  TScLexemInfo* FieldParams = Lexem(FieldID, "Params");
  if (Curve->Is<TScECCryptographyFp>()) {
    Lexem(FieldID, "FieldType")->SetAsOID("1.2.840.10045.1.1");
    FieldParams->SelectChoice("PrimeP");
    Lexem(FieldParams, "PrimeP")->SetAsBigInteger(Curve->P.ToBytes());
  } else {
    Lexem(FieldID, "FieldType")->SetAsOID("1.2.840.10045.1.2");
    std::vector<int32_t> Exponents;
    for (int32_t i = Curve->P.BitCount() - 1; i > 0; --i)
      if (Curve->P.TestBit(i)) Exponents.push_back(i);
    if (Exponents.size() != 2 && Exponents.size() != 4) throw EScError(seUnsupportedECParameters);
    FieldParams->SelectChoice("CharacteristicTwo");
    TScLexemInfo* Two = Lexem(FieldParams, "CharacteristicTwo");
    Lexem(Two, "M")->SetAsInteger(Exponents[0]);
    TScLexemInfo* Basis = Lexem(Two, "Params");
    if (Exponents.size() == 2) {
      Lexem(Two, "Basis")->SetAsOID("1.2.840.10045.1.2.3.2");
      Basis->SelectChoice("Trinomial");
      Lexem(Basis, "Trinomial")->SetAsInteger(Exponents[1]);
    } else {
      Lexem(Two, "Basis")->SetAsOID("1.2.840.10045.1.2.3.3");
      Basis->SelectChoice("Pentanomial");
      TScLexemInfo* Penta = Lexem(Basis, "Pentanomial");
      Lexem(Penta, "k1")->SetAsInteger(Exponents[3]);
      Lexem(Penta, "k2")->SetAsInteger(Exponents[2]);
      Lexem(Penta, "k3")->SetAsInteger(Exponents[1]);
    }
  }
  // Field elements as octet strings of the field's length (SEC 1, 2.3.5).
  TScLexemInfo* CurveSeq = Lexem(S, "Curve");
  Lexem(CurveSeq, "A")->SetAsBytes(PadLeft(Curve->A, Curve->Size));
  Lexem(CurveSeq, "B")->SetAsBytes(PadLeft(Curve->B, Curve->Size));
  if (!Curve->Seed.empty()) Lexem(CurveSeq, "Seed")->SetAsBytes(Curve->Seed);
  TBytes Base;
  Curve->EncodePoint(Base, &Curve->G);
  Lexem(S, "Base")->SetAsBytes(Base);
  Lexem(S, "Order")->SetAsBigInteger(Curve->N.ToBytes());
  if (Curve->Cofactor) Lexem(S, "Cofactor")->SetAsInteger(*Curve->Cofactor);
}

void TScKey::ExportECDomainParams(TBytes& Data) {
  TKeyGuard G(Lock());
  TScASN1Compiler C;
  Instance(C, asn1_EC_DOMAIN_PARAMS_DESC);
  FillECParams(C.GetRoot());
  C.Build(Data);
}

void TScKey::ExportCurve25519Params(TBytes& Data) {
  TKeyGuard G(Lock());
  auto* X = dynamic_cast<const TScECCryptographyX25519*>(FEC.Crypto.get());
  if (!X) throw EScError(seUnsupportedECParameters);
  TScASN1Compiler C;
  Instance(C, asn1_X25519_PUBLIC_KEY_PARAMS_DESC);
  C.GetLexemByName("Parameters")->SetAsInteger(X->Mode == TScECCryptographyX25519::mdEd25519 ? 2 : 1);
  C.Build(Data);
}

void TScKey::ExportPKCS1Bytes(TBytes& Data) {
  TKeyGuard G(Lock());
  if (!Ready()) throw EScError(seKeyNotReady);
  ExportPKCS1(Data, !IsPrivate());
}

void TScKey::ExportPKCS1(TBytes& Data, bool PublicOnly, const std::string& Password,
                         TScSymmetricAlgorithm Cipher) {
  TKeyGuard G(Lock());
  CheckReady();
  TScASN1Compiler C;
  switch (FAlgorithm) {
    case aaDSA:
      if (PublicOnly) {
        Instance(C, asn1_DSA_PUBLIC_KEY_PKCS1_DESC);
      } else {
        Instance(C, asn1_DSA_PRIVATE_KEY_PKCS1_DESC);
        C.GetLexemByName("Version")->SetAsInteger(0);
        C.GetLexemByName("X")->SetAsBigInteger(FDSA.X.ToBytes());
      }
      C.GetLexemByName("P")->SetAsBigInteger(FDSA.P.ToBytes());
      C.GetLexemByName("Q")->SetAsBigInteger(FDSA.Q.ToBytes());
      C.GetLexemByName("G")->SetAsBigInteger(FDSA.G.ToBytes());
      C.GetLexemByName("Y")->SetAsBigInteger(FDSA.Y.ToBytes());
      break;
    case aaRSA:
      if (PublicOnly) {
        Instance(C, asn1_RSA_PUBLIC_KEY_PKCS1_DESC);
      } else {
        Instance(C, asn1_RSA_PRIVATE_KEY_PKCS1_DESC);
        C.GetLexemByName("Version")->SetAsInteger(0);
        C.GetLexemByName("D")->SetAsBigInteger(FRSA.D.ToBytes());
        C.GetLexemByName("P")->SetAsBigInteger(FRSA.P.ToBytes());
        C.GetLexemByName("Q")->SetAsBigInteger(FRSA.Q.ToBytes());
        C.GetLexemByName("DP")->SetAsBigInteger(FRSA.DP.ToBytes());
        C.GetLexemByName("DQ")->SetAsBigInteger(FRSA.DQ.ToBytes());
        C.GetLexemByName("U")->SetAsBigInteger(FRSA.U.ToBytes());
      }
      C.GetLexemByName("PubMod")->SetAsBigInteger(FRSA.PubMod.ToBytes());
      C.GetLexemByName("PubExp")->SetAsBigInteger(FRSA.PubExp.ToBytes());
      break;
    case aaEC: {
      TBytes Point;
      FEC.Crypto->EncodePoint(Point, FEC.PublicPoint.get());
      if (PublicOnly) {
        Instance(C, asn1_EC_PUBLIC_KEY_DESC);
        TScLexemInfo* AlgId = C.GetRoot()->FindLexem("Algorithm");
        TBytes Params;
        if (IsCurve25519()) {
          // RFC 8410: the algorithm names the curve's use; no parameters.
          Lexem(AlgId, "Algorithm")->SetAsOID(IsEd25519() ? "1.3.101.112" : "1.3.101.110");
        } else {
          Lexem(AlgId, "Algorithm")->SetAsOID("1.2.840.10045.2.1");
          ExportECDomainParams(Params);
          Lexem(AlgId, "Parameters")->SetEncodedData(Params);
        }
        C.GetLexemByName("SubjectPublicKey")->SetAsBytes(Point);
        break;
      }
      if (IsCurve25519()) {
        if (IsEd25519())
          ExportOpenSSHPrivate(Data, Password, Cipher);
        else
          ExportPKCS8(Data);
        return;
      }
      Instance(C, asn1_EC_PRIVATE_KEY_DESC);
      C.GetLexemByName("Version")->SetAsInteger(1);
      C.GetLexemByName("PrivateKey")->SetAsBytes(PadLeft(FEC.PrivateKey, FEC.Crypto->Size));
      FillECParams(C.GetRoot()->FindLexem("Params"));
      C.GetRoot()->FindLexem("PublicKey")->SetAsBytes(Point);
      break;
    }
  }
  C.Build(Data);
}

void TScKey::ExportPSSPublicKeyInfo(TBytes& Data) {
  TKeyGuard G(Lock());
  TBytes Key;
  {
    TScASN1Compiler C;
    Instance(C, asn1_RSA_PUBLIC_KEY_PKCS1_DESC);
    C.GetLexemByName("PubMod")->SetAsBigInteger(FRSA.PubMod.ToBytes());
    C.GetLexemByName("PubExp")->SetAsBigInteger(FRSA.PubExp.ToBytes());
    C.Build(Key);
  }
  TScASN1Compiler C;
  Instance(C, asn1_EC_PUBLIC_KEY_DESC);
  TScLexemInfo* AlgId = C.GetLexemByName("Algorithm");
  Lexem(AlgId, "Algorithm")->SetAsOID(kRSAPSSOId);
  if (!FRSA.PSSParameters.empty()) Lexem(AlgId, "Parameters")->SetEncodedData(FRSA.PSSParameters);
  C.GetLexemByName("SubjectPublicKey")->SetAsBytes(Key);
  C.Build(Data);
}

void TScKey::ExportPKCS8(TBytes& Data) {
  TKeyGuard G(Lock());
  CheckReady();
  if (!IsPrivate()) throw EScError(seKeyNotPrivate);
  TScASN1Compiler C;
  switch (FAlgorithm) {
    case aaDSA:
      Instance(C, asn1_DSA_PKCS8_KEY_DESC);
      C.GetLexemByName("Version")->SetAsInteger(0);
      C.GetLexemByName("P")->SetAsBigInteger(FDSA.P.ToBytes());
      C.GetLexemByName("Q")->SetAsBigInteger(FDSA.Q.ToBytes());
      C.GetLexemByName("G")->SetAsBigInteger(FDSA.G.ToBytes());
      C.GetLexemByName("X")->SetAsBigInteger(FDSA.X.ToBytes());
      break;
    case aaRSA: {
      TBytes Inner;
      ExportPKCS1(Inner, false);
      Instance(C, asn1_PKCS8_KEY_DESC);
      C.GetLexemByName("Version")->SetAsInteger(0);
      TScLexemInfo* AlgId = C.GetLexemByName("PrivateKeyAlgorithm");
      // An RSASSA-PSS key keeps its identifier and parameters (absent when
      // it had none).
      Lexem(AlgId, "Algorithm")->SetAsOID(FRSA.PSSOnly ? kRSAPSSOId : "1.2.840.113549.1.1.1");
      if (!FRSA.PSSOnly) Lexem(AlgId, "Parameters")->SetEncodedData(TBytes{0x05, 0x00});
      else if (!FRSA.PSSParameters.empty()) Lexem(AlgId, "Parameters")->SetEncodedData(FRSA.PSSParameters);
      C.GetLexemByName("PrivateKey")->SetAsBytes(Inner);
      Wipe(Inner);
      break;
    }
    case aaEC: {
      TBytes Point;
      FEC.Crypto->EncodePoint(Point, FEC.PublicPoint.get());
      Instance(C, asn1_PKCS8_KEY_DESC);
      C.GetLexemByName("Version")->SetAsInteger(0);
      TScLexemInfo* AlgId = C.GetLexemByName("PrivateKeyAlgorithm");
      TBytes Inner;
      if (IsCurve25519()) {
        // RFC 8410: an OCTET STRING of the 32 private bytes inside.
        Lexem(AlgId, "Algorithm")->SetAsOID(IsEd25519() ? "1.3.101.112" : "1.3.101.110");
        Inner = {0x04, 0x20};
        Inner.insert(Inner.end(), FEC.PrivateSeed.begin(), FEC.PrivateSeed.end());
      } else {
        Lexem(AlgId, "Algorithm")->SetAsOID("1.2.840.10045.2.1");
        TBytes Params;
        ExportECDomainParams(Params);
        Lexem(AlgId, "Parameters")->SetEncodedData(Params);
        TScASN1Compiler E;
        Instance(E, asn1_EC_PRIVATE_KEY_DESC);
        E.GetLexemByName("Version")->SetAsInteger(1);
        E.GetLexemByName("PrivateKey")->SetAsBytes(PadLeft(FEC.PrivateKey, FEC.Crypto->Size));
        E.GetRoot()->FindLexem("PublicKey")->SetAsBytes(Point);
        E.Build(Inner);
      }
      C.GetLexemByName("PrivateKey")->SetAsBytes(Inner);
      Wipe(Inner);
      break;
    }
  }
  C.Build(Data);
}

void TScKey::ExportEncryptedPKCS8(TBytes& Data, const std::string& Password, TScSymmetricAlgorithm Cipher) {
  TKeyGuard G(Lock());
  const std::string OId = CipherFactory::CipherToOid(Cipher);
  if (Cipher != saAES128_cbc && Cipher != saAES192_cbc && Cipher != saAES256_cbc && Cipher != saTripleDES_cbc)
    throw EScError(seCipherNotSupported);
  TBytes Plain;
  ExportPKCS8(Plain);
  const int32_t Block = CipherFactory::GetCipherBlockSize(Cipher);
  PadPKCS5(Plain, Block);
  const int32_t Iterations = 10000;
  const TBytes Salt = RandomBytes(size_t(Block)), IV = RandomBytes(size_t(Block));
  // The PRF is named in the parameters, so every reader derives the same key.
  const TScHashAlgorithm Prf = haSHA2_256;
  TBytes Key;
  TScKeyDerivationProcessor::PBKDF2(Key, Password, Salt, CipherFactory::GetCipherKeySize(Cipher), Iterations,
                                    Prf);
  Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(Cipher, Key, IV);
  Wipe(Key);
  C->EncryptBytes(Plain);
  TScASN1Compiler E;
  Instance(E, asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC);
  E.GetLexemByName("Salt")->SetAsBytes(Salt);
  E.GetLexemByName("Iters")->SetAsInteger(Iterations);
  E.GetLexemByName("PrfAlgorithm")->SetAsOID(PBKDF2HashToPrfOid(Prf));
  E.GetLexemByName("PrfParameters")->SetEncodedData(TBytes{0x05, 0x00});
  E.GetLexemByName("Algo")->SetAsOID(OId);
  E.GetLexemByName("IV")->SetAsBytes(IV);
  E.GetLexemByName("EncryptedData")->SetAsBytes(Plain);
  E.Build(Data);
}

void TScKey::ExportIETF(TBytes& Data, const std::string& Password) {
  TKeyGuard G(Lock());
  CheckReady();
  if (FAlgorithm == aaEC) throw EScError(seNotCompatibleFormatWithECKey);
  TSSHDataStream B;
  B.WriteUInt32(0);
  if (FAlgorithm == aaRSA) {
    B.WriteBitCountBigInteger(FRSA.PubExp);
    B.WriteBitCountBigInteger(FRSA.D);
    B.WriteBitCountBigInteger(FRSA.PubMod);
    B.WriteBitCountBigInteger(FRSA.U);
    B.WriteBitCountBigInteger(FRSA.Q);
    B.WriteBitCountBigInteger(FRSA.P);
  } else {
    B.WriteUInt32(0);
    B.WriteBitCountBigInteger(FDSA.P);
    B.WriteBitCountBigInteger(FDSA.G);
    B.WriteBitCountBigInteger(FDSA.Q);
    B.WriteBitCountBigInteger(FDSA.Y);
    B.WriteBitCountBigInteger(FDSA.X);
  }
  TBytes Blob = B.ToBytes();
  size_t Padding = 0;
  if (!Password.empty() && Blob.size() % 8 != 0) {
    Padding = 8 - Blob.size() % 8;
    Blob.insert(Blob.end(), Padding, uint8_t(Padding));
  }
  const uint32_t KeyLength = uint32_t(Blob.size() - Padding - 4);
  for (int i = 0; i < 4; ++i) Blob[size_t(i)] = uint8_t(KeyLength >> (24 - 8 * i));
  if (!Password.empty()) {
    TBytes Key;
    TScKeyDerivationProcessor::BytesToKey(Key, haMD5, Password, TBytes(), 24, 1, true);
    Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(saTripleDES_cbc, Key, TBytes(8, 0));
    Wipe(Key);
    C->EncryptBytes(Blob);
  }
  TSSHDataStream W;
  W.WriteUInt32(0x3F6FF9EB);
  W.WriteUInt32(0);
  W.WriteAString(FAlgorithm == aaRSA ? "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}"
                                     : "dl-modp{sign{dsa-nist-sha1},dh{plain}}");
  W.WriteAString(Password.empty() ? "none" : "3des-cbc");
  W.WriteString(Blob);
  Data = W.ToBytes();
  const uint32_t Total = uint32_t(Data.size());
  for (int i = 0; i < 4; ++i) Data[size_t(4 + i)] = uint8_t(Total >> (24 - 8 * i));
  Wipe(Blob);
}

void TScKey::ExportOpenSSHPrivate(TBytes& Data, const std::string& Password, TScSymmetricAlgorithm Cipher) {
  TKeyGuard G(Lock());
  CheckReady();
  if (!IsEd25519() || FEC.PrivateSeed.size() != 32) throw Exception("Internal Error");
  TBytes Public;
  FEC.Crypto->EncodePoint(Public, FEC.PublicPoint.get());
  const TBytes Check = RandomBytes(4);
  TSSHDataStream P;
  P.WriteBytes(Check);
  P.WriteBytes(Check);
  P.WriteAString("ssh-ed25519");
  P.WriteString(Public);
  TBytes Both = FEC.PrivateSeed;
  Both.insert(Both.end(), Public.begin(), Public.end());
  P.WriteString(Both);
  Wipe(Both);
  P.WriteAString("eddsa-key");
  TBytes Private = P.ToBytes();
  const size_t Pad = 16 - Private.size() % 16;
  for (size_t i = 1; i <= Pad; ++i) Private.push_back(uint8_t(i));

  std::string CipherName = "none", KdfName = "none";
  TBytes KdfOptions, Tag;
  if (!Password.empty()) {
    CipherName = CipherFactory::CipherToSSHName(Cipher);
    KdfName = "bcrypt";
    const TBytes Salt = RandomBytes(16);
    const uint32_t Rounds = 16;
    TSSHDataStream O;
    O.WriteString(Salt);
    O.WriteUInt32(Rounds);
    KdfOptions = O.ToBytes();
    CryptOpenSSHSection(Private, Tag, true, Cipher, Password, Salt, Rounds);
  }
  TBytes PublicBlob;
  ExportSSHPublicBlob(PublicBlob);
  TSSHDataStream W;
  const std::string Magic = "openssh-key-v1";
  W.WriteBytes(TBytes(Magic.begin(), Magic.end()));
  W.WriteByte(0);
  W.WriteAString(CipherName);
  W.WriteAString(KdfName);
  W.WriteString(KdfOptions);
  W.WriteUInt32(1);
  W.WriteString(PublicBlob);
  W.WriteString(Private);
  if (!Tag.empty()) W.WriteBytes(Tag);  // the authenticated ciphers' tag follows the section
  Data = W.ToBytes();
  Wipe(Private);
}

// ---- ExportTo ---------------------------------------------------------------

void TScKey::ExportToFile(const std::string& FileName, bool PublicOnly, const std::string& Password,
                          TScSymmetricAlgorithm Cipher, TScKeyFormat Format, const std::string& Comment) {
  TFileStream F(FileName, fmCreate);
  ExportTo(&F, PublicOnly, Password, Cipher, Format, Comment);
}

void TScKey::ExportTo(TStream* Stream, bool PublicOnly, const std::string& Password,
                      TScSymmetricAlgorithm Cipher, TScKeyFormat Format, const std::string& Comment) {
  TKeyGuard G(Lock());
  if (!Stream) throw EScError(seInvalidInputArgs);
  if (!Ready()) throw EScError(seKeyNotReady);
  if (PublicOnly) {
    if (Format != kfDefault && Format != kfIETF && Format != kfPKCS1)
      throw EScError(seNotCompatibleFormatWithPublicKeyOnly);
    if (!Password.empty()) throw EScError(seNotCompatibleFormatWithPassphrase);
  } else if (!IsPrivate()) {
    throw EScError(seKeyNotPrivate);
  }
  if (!Password.empty() && (Format == kfDER || Format == kfPKCS8))
    throw EScError(seNotCompatibleFormatWithPassphrase);
  if (!Comment.empty() && !PublicOnly && Format != kfIETF) throw EScError(seNotCompatibleFormatWithComment);
  if (Format == kfIETF && !PublicOnly) {
    if (FAlgorithm == aaEC) throw EScError(seNotCompatibleFormatWithECKey);
    if (!Password.empty() && Cipher != saTripleDES_cbc) throw EScError(seCipherNotSupported);
  }
  // X25519 keys have no SSH form: their default is PKCS #8 / SubjectPublicKeyInfo.
  const bool X25519Key = IsCurve25519() && !IsEd25519();
  if (X25519Key && (Format == kfIETF || (PublicOnly && Format == kfDefault)))
    throw EScError(seNotCompatibleFormatWithECKey);
  const bool Legacy = (Format == kfDefault || Format == kfPKCS1) && !PublicOnly && !Password.empty() &&
                      !IsCurve25519();
  // The cipher is checked before anything is written.
  if (Legacy) LegacyPEMName(Cipher);
  if (Format == kfPKCS8enc) CipherFactory::CipherToOid(Cipher);

  TBytes Data;
  std::string Begin, End;
  int32_t LineLength = 64;
  if (Format == kfDER) {
    ExportPKCS8(Data);
    Stream->WriteBuffer(Data);
    Wipe(Data);
    return;
  }
  if (PublicOnly && IsPSSOnly() && (Format == kfDefault || Format == kfPKCS1)) {
    // An RSASSA-PSS key has no SSH or PKCS #1 form that would keep its
    // restriction: it is written as a SubjectPublicKeyInfo of its own
    // algorithm.
    ExportPSSPublicKeyInfo(Data);
    WriteText(Stream, "-----BEGIN PUBLIC KEY-----\n");
    WriteLines(Stream, TBase64::Encode(Data), LineLength, false);
    WriteText(Stream, "-----END PUBLIC KEY-----\n");
    return;
  }
  if (PublicOnly && Format == kfDefault) {
    ExportSSHPublicBlob(Data);
    std::string Name;
    TSSHDataReader R(Data);
    const TBytes NameBytes = R.ReadString();
    const TBytes B64 = TBase64::Encode(Data);
    WriteText(Stream, std::string(NameBytes.begin(), NameBytes.end()) + " " + std::string(B64.begin(), B64.end()) +
                          " " + Comment + "\n");
    return;
  }
  switch (Format) {
    case kfPKCS8:
      ExportPKCS8(Data);
      Begin = "-----BEGIN PRIVATE KEY-----";
      End = "-----END PRIVATE KEY-----";
      break;
    case kfPKCS8enc:
      ExportEncryptedPKCS8(Data, Password, Cipher);
      Begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
      End = "-----END ENCRYPTED PRIVATE KEY-----";
      break;
    case kfIETF:
      if (PublicOnly) {
        ExportSSHPublicBlob(Data);
        Begin = "---- BEGIN SSH2 PUBLIC KEY ----";
        End = "---- END SSH2 PUBLIC KEY ----";
      } else {
        ExportIETF(Data, Password);
        Begin = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
        End = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
        LineLength = 70;
      }
      break;
    default:  // kfDefault private, kfPKCS1
      if (X25519Key && !PublicOnly) {
        ExportPKCS8(Data);
        Begin = "-----BEGIN PRIVATE KEY-----";
        End = "-----END PRIVATE KEY-----";
        break;
      }
      ExportPKCS1(Data, PublicOnly, Password, Cipher);
      if (PublicOnly) {
        const char* Label = FAlgorithm == aaRSA ? "RSA PUBLIC KEY" : FAlgorithm == aaDSA ? "DSA PUBLIC KEY" : "PUBLIC KEY";
        Begin = std::string("-----BEGIN ") + Label + "-----";
        End = std::string("-----END ") + Label + "-----";
      } else {
        const char* Label = FAlgorithm == aaRSA   ? "RSA PRIVATE KEY"
                            : FAlgorithm == aaDSA ? "DSA PRIVATE KEY"
                            : IsCurve25519()      ? "OPENSSH PRIVATE KEY"
                                                  : "EC PRIVATE KEY";
        Begin = std::string("-----BEGIN ") + Label + "-----";
        End = std::string("-----END ") + Label + "-----";
      }
      break;
  }
  WriteText(Stream, Begin + "\n");
  if (Legacy) {
    // Legacy OpenSSL encryption: headers, PKCS #5 padding, MD5 key chain.
    const int32_t Block = CipherFactory::GetCipherBlockSize(Cipher);
    const TBytes IV = RandomBytes(size_t(CipherFactory::GetCipherIVSize(Cipher)));
    PadPKCS5(Data, Block);
    WriteText(Stream, std::string("Proc-Type: 4,ENCRYPTED\nDEK-Info: ") + LegacyPEMName(Cipher) + "," +
                          BytesToHex(IV) + "\n\n");
    TBytes Key;
    TScKeyDerivationProcessor::BytesToKey(Key, haMD5, Password, IV, CipherFactory::GetCipherKeySize(Cipher), 1,
                                          false);
    Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(Cipher, Key, IV);
    Wipe(Key);
    C->EncryptBytes(Data);
  }
  if (!Comment.empty()) {
    const std::string Header = "Comment: " + Comment;
    WriteLines(Stream, TBytes(Header.begin(), Header.end()), LineLength, true);
  }
  WriteLines(Stream, TBase64::Encode(Data), LineLength, false);
  WriteText(Stream, End + "\n");
  Wipe(Data);
}

}  // namespace ax
