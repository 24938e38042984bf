// Key structures in DER (PKCS #1, SubjectPublicKeyInfo, PKCS #8 plain and
// encrypted, SEC 1, EC domain parameters, RFC 8410) and CryptoAPI key blobs.
#include <mutex>

#include "crypto/ScConsts.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScCipherSuites.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"

namespace ax {

namespace {

TBigInteger IntOf(TScASN1Compiler& C, const char* Name) {
  return TBigInteger::CreateFromBytes(C.GetLexemByName(Name)->GetAsBigInteger());
}

TBigInteger IntOf(TScLexemInfo* L, const char* Name) {
  return TBigInteger::CreateFromBytes(L->GetLexemByName(Name)->GetAsBigInteger());
}

[[noreturn]] void UnknownECParameters() { throw EScError(seUnknownECParametersFormat); }

}  // namespace

void TScKey::ClearForImport(TScAsymmetricAlgorithm Algorithm) {
  FDSA = TScDSAData();
  FRSA = TScRSAData();
  FEC = TScECData();
  FAlgorithm = Algorithm;
}

bool TScKey::DetectDERKey(const TBytes& Data, TScAsymmetricAlgorithm& Algorithm, bool& PublicOnly) {
  struct TTry {
    TScASN1Description Desc;
    TScAsymmetricAlgorithm Algorithm;
    bool PublicOnly;
  };
  static const TTry Order[] = {
      {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, aaRSA, false}, {asn1_DSA_PRIVATE_KEY_PKCS1_DESC, aaDSA, false},
      {asn1_DSA_PUBLIC_KEY_PKCS1_DESC, aaDSA, true},   {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, aaRSA, true},
      {asn1_EC_PRIVATE_KEY_DESC, aaEC, false},         {asn1_EC_PUBLIC_KEY_DESC, aaEC, true},
  };
  for (const TTry& T : Order) {
    TScASN1Compiler C;
    bool Match = false;
    try {
      Match = C.ParseBytes(T.Desc, Data);
    } catch (const EScError&) {
      Match = false;
    }
    if (Match) {
      Algorithm = T.Algorithm;
      PublicOnly = T.PublicOnly;
      return true;
    }
  }
  return false;
}

namespace {

bool DividesPMinusOne(const TBigInteger& P, const TBigInteger& Q) {
  return !Q.IsZero() && P.SubtractInt(1).Modulo(Q).IsZero();
}

}  // namespace

// A bare DSA public key is four integers. OpenSSL orders them y, p, q, g;
// keys written earlier by this library hold p, q, g, y. The prime q divides
// p - 1, which tells the two orders apart: when the numbers read as
// OpenSSL's order fail that test and the other order passes it, they are
// moved to their places.
void TScKey::ReorderDSAPublic(TScDSAData& D) {
  if (DividesPMinusOne(D.P, D.Q) || !DividesPMinusOne(D.Y, D.P)) return;
  TBigInteger OldP = std::move(D.Y), OldQ = std::move(D.P), OldG = std::move(D.Q), OldY = std::move(D.G);
  D.P = std::move(OldP);
  D.Q = std::move(OldQ);
  D.G = std::move(OldG);
  D.Y = std::move(OldY);
}

void TScKey::ImportPKCS1(const TBytes& Data, TScAsymmetricAlgorithm Algorithm, bool PublicOnly) {
  FillInPlace([&] {
    ClearForImport(Algorithm);
    TScASN1Compiler C;
    switch (Algorithm) {
      case aaDSA:
        if (PublicOnly) {
          if (!C.ParseBytes(asn1_DSA_PUBLIC_KEY_PKCS1_DESC, Data)) return;
        } else {
          if (!C.ParseBytes(asn1_DSA_PRIVATE_KEY_PKCS1_DESC, Data)) return;
          FDSA.X = IntOf(C, "X");
        }
        FDSA.P = IntOf(C, "P");
        FDSA.Q = IntOf(C, "Q");
        FDSA.G = IntOf(C, "G");
        FDSA.Y = IntOf(C, "Y");
        if (PublicOnly) ReorderDSAPublic(FDSA);
        break;
      case aaRSA:
        if (PublicOnly) {
          if (!C.ParseBytes(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, Data)) return;
        } else {
          if (!C.ParseBytes(asn1_RSA_PRIVATE_KEY_PKCS1_DESC, Data)) return;
          FRSA.D = IntOf(C, "D");
          FRSA.P = IntOf(C, "P");
          FRSA.Q = IntOf(C, "Q");
          FRSA.U = IntOf(C, "U");
          NormalizeRSAData(FRSA);
        }
        FRSA.PubMod = IntOf(C, "PubMod");
        FRSA.PubExp = IntOf(C, "PubExp");
        break;
      case aaEC:
        if (!PublicOnly) {
          ImportECPrivateKey(Data, TBytes());
          if (!Ready()) ImportCurve25519PrivateKey(Data, false);
          return;
        }
        {
          if (!C.ParseBytes(asn1_EC_PUBLIC_KEY_DESC, Data)) return;
          // The AlgorithmIdentifier named "Algorithm" holds an OID of that name.
          TScLexemInfo* AlgId = C.GetLexemByName("Algorithm");
          const std::string OId = AlgId->GetLexemByName("Algorithm")->GetAsOID();
          TScLexemInfo* Params = AlgId->GetLexemByName("Parameters");
          const TBytes ParamsDer = Params->GetIsNull() ? TBytes() : Params->GetEncodedData();
          if (OId == "1.2.840.10045.2.1") {
            ImportECDomainParams(ParamsDer);
          } else if (OId == "1.2.840.10045.2.2") {
            TScASN1Compiler R;
            if (!R.ParseBytes(asn1_EC_PK_RESTRICTIONS_DESC, ParamsDer)) UnknownECParameters();
            ImportECDomainParams(R.GetLexemByName("EcDomain")->GetEncodedData());
          } else if (OId == "1.3.101.100" || OId == "1.3.101.110") {
            ImportCurve25519Params(ParamsDer, false);
          } else if (OId == "1.3.101.112") {
            ImportCurve25519Params(ParamsDer, true);
          } else {
            UnknownECParameters();
          }
          const TBytes Bits = C.GetLexemByName("SubjectPublicKey")->GetAsBytes();
          FEC.PublicPoint = FEC.Crypto->DecodePoint(Bits, 0, int32_t(Bits.size()));
          FAlgorithm = aaEC;
        }
        break;
    }
    MarkReady();
  });
}

void TScKey::ImportOpenSSLPublic(const TBytes& Data, bool PublicOnly) {
  FillInPlace([&] {
    TScASN1Compiler C;
    if (PublicOnly) {
      TScASN1Compiler Info;
      if (C.ParseBytes(asn1_RSA_PUBLIC_KEY_OPENSSL_DESC, Data) ||
          C.ParseBytes(asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, Data)) {
        ClearForImport(aaRSA);
        FRSA.PubMod = IntOf(C, "PubMod");
        FRSA.PubExp = IntOf(C, "PubExp");
      } else if (Info.ParseBytes(asn1_EC_PUBLIC_KEY_DESC, Data) &&
                 Info.GetLexemByName("Algorithm")->GetLexemByName("Algorithm")->GetAsOID() == kRSAPSSOId) {
        // A SubjectPublicKeyInfo of an RSASSA-PSS key: the RSAPublicKey in the
        // bits, the restriction in the parameters.
        TScLexemInfo* Params = Info.GetLexemByName("Algorithm")->GetLexemByName("Parameters");
        const TBytes ParamsDer = Params->GetIsNull() ? TBytes() : Params->GetEncodedData();
        if (!C.ParseBytes(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, Info.GetLexemByName("SubjectPublicKey")->GetAsBytes())) return;
        ClearForImport(aaRSA);
        FRSA.PubMod = IntOf(C, "PubMod");
        FRSA.PubExp = IntOf(C, "PubExp");
        FRSA.PSSOnly = true;
        FRSA.PSSParameters = ParamsDer;
        if (!ParamsDer.empty()) FPSSParams.Decode(ParamsDer);
      } else if (C.ParseBytes(asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, Data)) {
        ClearForImport(aaDSA);
        FDSA.P = IntOf(C, "P");
        FDSA.Q = IntOf(C, "Q");
        FDSA.G = IntOf(C, "G");
        FDSA.Y = IntOf(C, "Y");
      } else {
        return;
      }
    } else {
      if (C.ParseBytes(asn1_RSA_PRIVATE_KEY_OPENSSL_DESC, Data)) {
        ClearForImport(aaRSA);
        FRSA.D = IntOf(C, "D");
        FRSA.P = IntOf(C, "P");
        FRSA.Q = IntOf(C, "Q");
        FRSA.U = IntOf(C, "U");
        NormalizeRSAData(FRSA);
        FRSA.PubMod = IntOf(C, "PubMod");
        FRSA.PubExp = IntOf(C, "PubExp");
      } else if (C.ParseBytes(asn1_DSA_PRIVATE_KEY_OPENSSL_DESC, Data)) {
        ClearForImport(aaDSA);
        FDSA.P = IntOf(C, "P");
        FDSA.Q = IntOf(C, "Q");
        FDSA.G = IntOf(C, "G");
        FDSA.X = IntOf(C, "X");
        ComputeDSAPublicKey(FDSA);
      } else {
        return;
      }
    }
    MarkReady();
  });
}

void TScKey::ImportPKCS8(const TBytes& Data) {
  FillInPlace([&] {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_PKCS8_KEY_DESC, Data)) return;
    const std::string OId = C.GetLexemByName("Algorithm")->GetAsOID();
    TScLexemInfo* Params = C.GetLexemByName("Parameters");
    const TBytes ParamsDer = Params->GetIsNull() ? TBytes() : Params->GetEncodedData();
    const TBytes Private = C.GetLexemByName("PrivateKey")->GetAsBytes();
    // An RSASSA-PSS key (RFC 4055) holds the same RSAPrivateKey; only its use
    // is narrower, and the key keeps that.
    if (OId == "1.2.840.113549.1.1.1" || OId == kRSAPSSOId) {
      TScASN1Compiler R;
      if (!R.ParseBytes(asn1_RSA_PRIVATE_KEY_PKCS1_DESC, Private)) return;
      ClearForImport(aaRSA);
      FRSA.PubMod = IntOf(R, "PubMod");
      FRSA.PubExp = IntOf(R, "PubExp");
      FRSA.D = IntOf(R, "D");
      FRSA.P = IntOf(R, "P");
      FRSA.Q = IntOf(R, "Q");
      FRSA.U = IntOf(R, "U");
      NormalizeRSAData(FRSA);
      if (OId == kRSAPSSOId) {
        FRSA.PSSOnly = true;
        FRSA.PSSParameters = ParamsDer;
        if (!ParamsDer.empty()) FPSSParams.Decode(ParamsDer);
      }
      MarkReady();
    } else if (OId == "1.2.840.10040.4.1") {
      TScASN1Compiler P, X;
      if (!P.ParseBytes(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, ParamsDer) ||
          !X.ParseBytes(asn1_DSA_PRIVATE_KEY_PKCS8_DESC, Private))
        return;
      ClearForImport(aaDSA);
      FDSA.P = IntOf(P, "P");
      FDSA.Q = IntOf(P, "Q");
      FDSA.G = IntOf(P, "G");
      FDSA.X = IntOf(X, "X");
      ComputeDSAPublicKey(FDSA);
      MarkReady();
    } else if (OId == "1.2.840.10045.2.1") {
      ImportECPrivateKey(Private, ParamsDer);
    } else if (OId == "1.3.101.110") {
      ImportCurve25519PrivateKey(Private, false);
    } else if (OId == "1.3.101.112") {
      ImportCurve25519PrivateKey(Private, true);
    }
  });
}

void TScKey::ImportEncryptedPKCS8(const TBytes& Data, const std::string& Password,
                                  bool EmptyWithoutTerminator, int64_t* IterationBudget) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_PRIVATE_KEY_PKCS8ENC_DESC, Data)) return;
  TScLexemInfo* Params = C.GetLexemByName("Parameters");
  Ref<TSymmetricAlgorithm> Cipher = TScKeyDerivationProcessor::CreatePBECipher(
      C.GetLexemByName("Algorithm")->GetAsOID(),
      Params->GetIsNull() ? TBytes() : Params->GetEncodedData(), Password, EmptyWithoutTerminator,
      IterationBudget);
  if (!Cipher) return;
  TBytes Plain = C.GetLexemByName("EncryptedData")->GetAsBytes();
  Cipher->DecryptBytes(Plain);
  ImportPKCS8(Plain);
  std::fill(Plain.begin(), Plain.end(), 0);
}

void TScKey::ImportECPrivateKey(const TBytes& Data, const TBytes& OuterParameters) {
  FillInPlace([&] {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_EC_PRIVATE_KEY_DESC, Data)) return;
    ClearForImport(aaEC);
    TScLexemInfo* Params = C.GetLexemByName("Params");
    if (Params->GetIsNull()) {
      if (OuterParameters.empty()) UnknownECParameters();
      ImportECDomainParams(OuterParameters);
    } else {
      ReadECParams(Params);
    }
    auto* Curve = dynamic_cast<TScECCryptographyBI*>(FEC.Crypto.get());
    if (!Curve) UnknownECParameters();
    FEC.PrivateKey = TBigInteger::CreateFromBytes(C.GetLexemByName("PrivateKey")->GetAsBytes());
    // The scalar must name a point: 1 .. N - 1.
    if (FEC.PrivateKey.IsZero() || FEC.PrivateKey.GreaterOrEqual(Curve->N)) RaiseBrokenKey();
    FEC.PublicPoint = Curve->MulPoint(&Curve->G, FEC.PrivateKey);
    MarkReady();
  });
}

void TScKey::SetCurve25519(bool IsEd25519) {
  auto C = std::make_unique<TScECCryptographyX25519>();
  C->Mode = IsEd25519 ? TScECCryptographyX25519::mdEd25519 : TScECCryptographyX25519::mdX25519;
  FEC.ECName = x25519;
  FEC.Crypto = std::move(C);
  FAlgorithm = aaEC;
}

void TScKey::ImportCurve25519PrivateKey(const TBytes& Data, bool IsEd25519) {
  FillInPlace([&] {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_EC_POINT_DESC, Data)) return;
    const TBytes Octets = C.GetRoot()->GetAsBytes();
    if (Octets.size() != 32) return;
    ClearForImport(aaEC);
    SetCurve25519(IsEd25519);
    FEC.PrivateSeed = Octets;
    auto* X = static_cast<TScECCryptographyX25519*>(FEC.Crypto.get());
    if (IsEd25519) {
      auto P = std::make_unique<TScECPointX25519>();
      Ed25519PublicKey(P->Bytes.data(), Octets.data());
      FEC.PublicPoint = std::move(P);
    } else {
      FEC.PublicPoint = X->PublicKeyFromPrivate(T32BytesField(Octets));
    }
    MarkReady();
  });
}

void TScKey::ImportCurve25519Params(const TBytes& Parameters, bool IsEd25519) {
  FillInPlace([&] {
    SetCurve25519(IsEd25519);
    if (Parameters.empty()) return;
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_X25519_PUBLIC_KEY_PARAMS_DESC, Parameters)) UnknownECParameters();
    const int64_t V = C.GetLexemByName("Parameters")->GetAsInteger();
    if (V != 1 && V != 2) UnknownECParameters();
    static_cast<TScECCryptographyX25519*>(FEC.Crypto.get())->Mode =
        V == 2 ? TScECCryptographyX25519::mdEd25519 : TScECCryptographyX25519::mdX25519;
  });
}

void TScKey::ImportECDomainParams(const TBytes& Data) {
  FillInPlace([&] {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_EC_DOMAIN_PARAMS_DESC, Data)) UnknownECParameters();
    ReadECParams(C.GetRoot());
  });
}

void TScKey::ReadECParams(TScLexemInfo* Element) {
  TScLexemInfo* Chosen = Element->GetChosen();
  const std::string Kind = Chosen->GetName();
  if (Kind == "Named") {
    const TScECName Name = TCipherSuites::OidToECName(Chosen->GetAsOID());
    FEC.ECName = Name;
    FEC.Crypto = CreateNamedCurve(Name);
    FAlgorithm = aaEC;
    return;
  }
  if (Kind != "Specified") UnknownECParameters();
  const std::string FieldType = Chosen->GetLexemByName("FieldType")->GetAsOID();
  TScLexemInfo* FieldParams = Chosen->GetLexemByName("FieldID")->GetLexemByName("Params");
  TScLexemInfo* FieldChoice = FieldParams->GetChosen();
  std::unique_ptr<TScECCryptographyBI> Curve;
  if (FieldType == "1.2.840.10045.1.1") {
    if (FieldChoice->GetName() != "PrimeP") UnknownECParameters();
    Curve = std::make_unique<TScECCryptographyFp>();
    Curve->P = TBigInteger::CreateFromBytes(FieldChoice->GetAsBigInteger());
  } else if (FieldType == "1.2.840.10045.1.2") {
    if (FieldChoice->GetName() != "CharacteristicTwo") UnknownECParameters();
    Curve = std::make_unique<TScECCryptographyF2m>();
    auto Bit = [](TScLexemInfo* L) {
      const int64_t V = L->GetAsInteger();
      // A degree beyond any curve of use would only allocate memory.
      if (V < 1 || V > 4096) UnknownECParameters();
      return int32_t(V);
    };
    const int32_t M = Bit(FieldChoice->GetLexemByName("M"));
    TBigInteger Poly;
    Poly.SetBit(M);
    Poly.SetBit(0);
    // The middle terms lie below x^m; CheckParameters counts the terms.
    const auto Term = [&](TScLexemInfo* L) {
      const int32_t K = Bit(L);
      if (K >= M) throw EScError(seWrongEllipticCurvesParameters);
      Poly.SetBit(K);
    };
    TScLexemInfo* Basis = FieldChoice->GetLexemByName("Params")->GetChosen();
    if (Basis->GetName() == "Trinomial") {
      Term(Basis);
    } else if (Basis->GetName() == "Pentanomial") {
      for (const char* K : {"k1", "k2", "k3"}) Term(Basis->GetLexemByName(K));
    } else {
      UnknownECParameters();
    }
    Curve->P = Poly;
  } else {
    UnknownECParameters();
  }
  Curve->Size = (Curve->P.BitCount() + 7) / 8;
  TScLexemInfo* CurveSeq = Chosen->GetLexemByName("Curve");
  Curve->A = TBigInteger::CreateFromBytes(CurveSeq->GetLexemByName("A")->GetAsBytes());
  Curve->B = TBigInteger::CreateFromBytes(CurveSeq->GetLexemByName("B")->GetAsBytes());
  TScLexemInfo* Seed = CurveSeq->GetLexemByName("Seed");
  if (!Seed->GetIsNull()) Curve->Seed = Seed->GetAsBytes();
  Curve->N = IntOf(Chosen, "Order");
  TScLexemInfo* Cofactor = Chosen->GetLexemByName("Cofactor");
  if (!Cofactor->GetIsNull()) {
    // Kept whole or refused: a value cut to fit would read as another (2^32
    // as 0, 2^32 + 1 as 1).
    const TBytes Value = Cofactor->GetAsBigInteger();  // leading zeros dropped
    if (Value.empty() || Value.size() > 4 || (Value[0] & 0x80)) throw EScError(seWrongEllipticCurvesParameters);
    uint32_t H = 0;
    for (const uint8_t Byte : Value) H = H << 8 | Byte;
    Curve->Cofactor = int32_t(H);
  }
  if (Curve->N.IsNegativeOrZero() || Curve->P.IsNegativeOrZero()) UnknownECParameters();
  Curve->CheckParameters();
  Curve->Prepare();
  const TBytes Base = Chosen->GetLexemByName("Base")->GetAsBytes();
  auto G = Curve->DecodePoint(Base, 0, int32_t(Base.size()));
  Curve->G.Assign(G.get());
  FEC.Crypto = std::move(Curve);
  FAlgorithm = aaEC;
}

void TScKey::ImportDSACertificateKey(const TBytes& PublicKeyBits, const TBytes& Parameters) {
  FillInPlace([&] {
    TScASN1Compiler Y, P;
    if (!Y.ParseBytes(asn1_DSA_CERT_PUBLIC_KEY_DESC, PublicKeyBits) ||
        !P.ParseBytes(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, Parameters))
      RaiseBrokenKey();
    ClearForImport(aaDSA);
    FDSA.Y = IntOf(Y, "Y");
    FDSA.P = IntOf(P, "P");
    FDSA.Q = IntOf(P, "Q");
    FDSA.G = IntOf(P, "G");
    MarkReady();
  });
}

void TScKey::ImportECCertificateKey(const TBytes& PublicKeyBits, const TBytes& Parameters) {
  FillInPlace([&] {
    ClearForImport(aaEC);
    ImportECDomainParams(Parameters);
    FEC.PublicPoint = FEC.Crypto->DecodePoint(PublicKeyBits, 0, int32_t(PublicKeyBits.size()));
    MarkReady();
  });
}

void TScKey::ImportCurve25519CertificateKey(const TBytes& PublicKeyBits, bool IsEd25519) {
  FillInPlace([&] {
    ClearForImport(aaEC);
    SetCurve25519(IsEd25519);
    FEC.PublicPoint = FEC.Crypto->DecodePoint(PublicKeyBits, 0, int32_t(PublicKeyBits.size()));
    MarkReady();
  });
}

void TScKey::ImportFromBytes(const TBytes& Data, TScKeyExFormat Format, TScAsymmetricAlgorithm Algorithm,
                             bool PublicOnly) {
  FillInPlace([&] {
    SetReady(false);
    switch (Format) {
      case kefDefault: ImportPKCS1(Data, Algorithm, PublicOnly); break;
      case kefPKCS8: ImportPKCS8(Data); break;
      case kefOpenSSL: ImportOpenSSLPublic(Data, PublicOnly); break;
      case kefPVK: ImportCryptoAPIBlob(Data); break;
      default: throw EScError(seWrongDataFormat);
    }
    if (!Ready()) RaiseBrokenKey();
  });
  SaveKeyAndUsers();
}

void TScKey::ImportCryptoAPIBlob(const TBytes& Data) {
  FillInPlace([&] {
    SetReady(false);
    if (Data.size() < 16) RaiseBrokenKey();
    auto LE32 = [&](size_t Off) {
      return uint32_t(Data[Off]) | uint32_t(Data[Off + 1]) << 8 | uint32_t(Data[Off + 2]) << 16 |
             uint32_t(Data[Off + 3]) << 24;
    };
    const uint8_t Type = Data[0];
    if (Type != 6 && Type != 7) throw EScError(seWrongDataFormat);
    const bool Private = Type == 7;
    const uint32_t KeyAlg = LE32(4), Magic = LE32(8), Bits = LE32(12);
    // A little-endian number of Count bytes at Off; data cut short is broken.
    auto LE = [&](size_t Off, size_t Count) {
      if (Off > Data.size() || Count > Data.size() - Off) RaiseBrokenKey();
      TBytes Big(Data.rbegin() + std::ptrdiff_t(Data.size() - Off - Count),
                 Data.rbegin() + std::ptrdiff_t(Data.size() - Off));
      return TBigInteger::CreateFromBytes(Big);
    };
    if (Bits == 0 || Bits > 65536) RaiseBrokenKey();
    if (KeyAlg == 0x2400 || KeyAlg == 0xA400) {
      if (Magic != (Private ? 0x32415352u : 0x31415352u)) RaiseBrokenKey();
      // The modulus and private exponent take (bits + 7) / 8 bytes, the
      // primes and their values (bits + 15) / 16: a key whose bit length is
      // not a multiple of 16 (OpenSSL writes such blobs) rounds up.
      const size_t N8 = (Bits + 7) / 8, N16 = (Bits + 15) / 16;
      TScRSAData D;
      D.PubExp = LE(16, 4);
      D.PubMod = LE(20, N8);
      if (Private) {
        size_t Pos = 20 + N8;
        D.P = LE(Pos, N16);
        D.Q = LE(Pos + N16, N16);
        D.U = LE(Pos + 4 * N16, N16);
        D.D = LE(Pos + 5 * N16, N8);
        NormalizeRSAData(D);
      }
      ClearForImport(aaRSA);
      FRSA = std::move(D);
    } else {
      if (KeyAlg != 0x2200) throw EScError(seWrongDataFormat);
      if (Magic != (Private ? 0x32535344u : 0x31535344u)) RaiseBrokenKey();
      const size_t M = (Bits + 7) / 8;
      TScDSAData D;
      D.P = LE(16, M);
      D.Q = LE(16 + M, 20);
      D.G = LE(36 + M, M);
      if (Private) {
        D.X = LE(36 + 2 * M, 20);
        ComputeDSAPublicKey(D);
      } else {
        D.Y = LE(36 + 2 * M, M);
      }
      ClearForImport(aaDSA);
      FDSA = std::move(D);
    }
    MarkReady();
  });
}

}  // namespace ax
