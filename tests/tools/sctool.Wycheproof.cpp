// sctool wycheproof: runs the test groups of a Wycheproof file whose schema
// the library supports and reports "FILE: passed N/M" with each failing tcId.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CRBigInteger.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScECCryptography.h"
#include "security/asn1/ScHMAC.h"
#include "rtl/SysUtils.h"
#include "security/tls/ScTLS13KeySchedule.h"
#include "sctool.Json.h"
#include "sctool.h"

namespace sctool {

namespace {

using ax::TBytes;

// Decodes two hex digits per byte, high digit first. A trailing odd digit is dropped, and an empty
// string gives no bytes. A pair that does not start with a hex digit makes std::stoi throw.
TBytes Hex(const std::string& S) {
  TBytes B;
  for (size_t I = 0; I + 1 < S.size(); I += 2)
    B.push_back(uint8_t(std::stoi(S.substr(I, 2), nullptr, 16)));
  return B;
}

// Counts the cases of one file. Failed keeps the tcId of each case that did not pass, in the order
// judged, for the report.
struct TTally {
  int Passed = 0;
  int Total = 0;
  std::vector<long long> Failed;
  // Judges one case: valid must pass, invalid must fail, acceptable may do either.
  void Judge(const TJsonValue& Test, bool Accepted) {
    ++Total;
    const std::string Result = Test["result"].Str();
    // Worked cases: "invalid" with Accepted false gives (false == false) = true, a pass. "valid"
    // with Accepted false is a failure. "acceptable" passes whatever Accepted is.
    const bool Ok = Result == "acceptable" || (Result == "valid") == Accepted;
    if (Ok)
      ++Passed;
    else
      Failed.push_back(Test["tcId"].Int());
  }
};

// Maps a Wycheproof HMAC name to the library's hash class. A false return leaves Class untouched,
// and RunWycheproof uses that false to skip the file.
bool HashClassOfMac(const std::string& Algorithm, ax::THashAlgorithmClass& Class) {
  if (Algorithm == "HMACSHA1") Class = ax::HashClassOf<ax::THash_SHA1>();
  else if (Algorithm == "HMACSHA224") Class = ax::HashClassOf<ax::THash_SHA2_224>();
  else if (Algorithm == "HMACSHA256") Class = ax::HashClassOf<ax::THash_SHA2_256>();
  else if (Algorithm == "HMACSHA384") Class = ax::HashClassOf<ax::THash_SHA2_384>();
  else if (Algorithm == "HMACSHA512") Class = ax::HashClassOf<ax::THash_SHA2_512>();
  else return false;
  return true;
}

void RunMac(const TJsonValue& Doc, TTally& T) {
  ax::THashAlgorithmClass Class;
  // The result is ignored because RunWycheproof calls RunMac only after HashClassOfMac succeeded
  // on the same name.
  HashClassOfMac(Doc["algorithm"].Str(), Class);
  for (const TJsonValue& G : Doc["testGroups"].Items) {
    // tagSize is given in bits, e.g. 128 gives 16 bytes.
    const size_t TagBytes = size_t(G["tagSize"].Int() / 8);
    for (const TJsonValue& Test : G["tests"].Items) {
      bool Accepted = false;
      try {
        ax::THMAC Mac(Class, Hex(Test["key"].Str()));
        TBytes Tag = Mac.ComputeHash(Hex(Test["msg"].Str()));
        // Truncated tags: HMAC-SHA256 gives 32 bytes, and a 16-byte TagBytes keeps the first 16. A
        // TagBytes longer than the digest leaves the digest whole, so the comparison alone
        // decides.
        if (TagBytes <= Tag.size()) Tag.resize(TagBytes);
        Accepted = Tag == Hex(Test["tag"].Str());
      } catch (const std::exception&) {
        // Any exception, from Hex, key setup or hashing, counts as a rejection, so an invalid case
        // that makes the library throw still passes.
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
  }
}

// Every named curve of the library, by the SEC name Wycheproof gives it.
bool CurveOf(const std::string& Name, ax::TScECName& Curve) {
  // Searched linearly by exact, case-sensitive name; Curve is written only on a match.
  static const struct {
    const char* Name;
    ax::TScECName Curve;
  } kCurves[] = {
      {"secp160r1", ax::secp160r1}, {"secp160r2", ax::secp160r2}, {"secp160k1", ax::secp160k1},
      {"secp192r1", ax::secp192r1}, {"secp192k1", ax::secp192k1}, {"secp224r1", ax::secp224r1},
      {"secp224k1", ax::secp224k1}, {"secp256r1", ax::secp256r1}, {"secp256k1", ax::secp256k1},
      {"secp384r1", ax::secp384r1}, {"secp521r1", ax::secp521r1}, {"sect163r1", ax::sect163r1},
      {"sect163r2", ax::sect163r2}, {"sect163k1", ax::sect163k1}, {"sect193r1", ax::sect193r1},
      {"sect193r2", ax::sect193r2}, {"sect233r1", ax::sect233r1}, {"sect233k1", ax::sect233k1},
      {"sect239k1", ax::sect239k1}, {"sect283r1", ax::sect283r1}, {"sect283k1", ax::sect283k1},
      {"sect409r1", ax::sect409r1}, {"sect409k1", ax::sect409k1}, {"sect571r1", ax::sect571r1},
      {"sect571k1", ax::sect571k1}};
  // The table must list every enumerator but one, so adding a curve to TScECName stops the build
  // here until it gets a row.
  static_assert(std::size(kCurves) == ax::ScECNameCount - 1, "every curve but x25519");
  for (const auto& C : kCurves)
    if (Name == C.Name) {
      Curve = C.Curve;
      return true;
    }
  return false;
}

// Same lookup pattern, for the digest named by an ECDSA group's "sha" field; Hash is written only
// on a match.
bool HashOfName(const std::string& Name, ax::TScHashAlgorithm& Hash) {
  static const struct {
    const char* Name;
    ax::TScHashAlgorithm Hash;
  } kHashes[] = {{"SHA-1", ax::haSHA1}, {"SHA-224", ax::haSHA2_224}, {"SHA-256", ax::haSHA2_256},
                 {"SHA-384", ax::haSHA2_384}, {"SHA-512", ax::haSHA2_512}};
  for (const auto& H : kHashes)
    if (Name == H.Name) {
      Hash = H.Hash;
      return true;
    }
  return false;
}

// IEEE P1363 (r || s, each as long as the group order, which on some
// curves is longer or shorter than a field element) as DER.
bool P1363ToDer(const TBytes& Sig, int32_t Size, TBytes& Der) {
  // Size is the byte length of the group order. For example, secp521r1's 521-bit order gives 66,
  // so a signature must be 132 bytes and is split at 66. Any other length is refused before
  // parsing.
  if (int32_t(Sig.size()) != 2 * Size) return false;
  ax::TScASN1Compiler C;
  // Loading the EC signature description lets R and S be filled by name, and Build then emits them
  // as DER.
  C.Parse(ax::asn1_EC_SIGN_DESC);
  for (int Half = 0; Half < 2; ++Half) {
    const TBytes Part(Sig.begin() + Half * Size, Sig.begin() + (Half + 1) * Size);
    // Each half goes through a big integer, so its bytes in the DER come from its value rather
    // than straight from the fixed-width half.
    C.GetLexemByName(Half ? "S" : "R")->SetAsBigInteger(ax::TBigInteger::CreateFromBytes(Part).ToBytes());
  }
  Der = C.Build();
  return true;
}

void RunEcdsa(const TJsonValue& Doc, bool P1363, TTally& T) {
  for (const TJsonValue& G : Doc["testGroups"].Items) {
    ax::TScECName Curve = ax::secp256r1;
    ax::TScHashAlgorithm Hash = ax::haNone;
    // A group whose curve or hash the library lacks is not skipped. Every case is judged as
    // rejected, so that group's valid cases show up as failures.
    if (!CurveOf(G["publicKey"]["curve"].Str(), Curve) || !HashOfName(G["sha"].Str(), Hash)) {
      for (const TJsonValue& Test : G["tests"].Items) T.Judge(Test, false);
      continue;
    }
    // One curve object per group serves every case in it.
    auto C = ax::CreateECCryptography(Curve);
    const TBytes Q = Hex(G["publicKey"]["uncompressed"].Str());
    std::unique_ptr<ax::TScCustomECPoint> Point;
    try {
      // A key that does not decode leaves Point null. The group's cases still run and all come out
      // rejected at the Verify line.
      Point = C->DecodePoint(Q, 0, int32_t(Q.size()));
    } catch (const std::exception&) {
    }
    for (const TJsonValue& Test : G["tests"].Items) {
      bool Accepted = false;
      try {
        TBytes Sig = Hex(Test["sig"].Str());
        // A copy of Sig is the input because Sig itself receives the DER. A wrong length throws,
        // so the case is rejected like any other failure.
        if (P1363 && !P1363ToDer(TBytes(Sig), (C->N.BitCount() + 7) / 8, Sig)) throw std::runtime_error("size");
        // The message is hashed here with the group's digest, and only the digest is handed to
        // Verify.
        const TBytes Digest = ax::CipherFactory::CreateHash(Hash)->ComputeHash(Hex(Test["msg"].Str()));
        Accepted = Point && C->Verify(Digest, Sig, Point.get());
      } catch (const std::exception&) {
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
  }
}

// The public point of a SubjectPublicKeyInfo of a named curve.
std::unique_ptr<ax::TScCustomECPoint> PublicOfSpki(ax::TScECCryptographyBI& C, ax::TScECName Curve,
                                                   const TBytes& Der) {
  ax::TScASN1Compiler A;
  // Each check below throws rather than returning null, so the caller's try block rejects the
  // case.
  if (!A.ParseBytes(ax::asn1_EC_PUBLIC_KEY_DESC, Der)) throw std::runtime_error("not a key");
  ax::TScLexemInfo* Alg = A.GetLexemByName("Algorithm");
  // 1.2.840.10045.2.1 is id-ecPublicKey, so keys of any other algorithm stop here.
  if (Alg->GetLexemByName("Algorithm")->GetAsOID() != "1.2.840.10045.2.1")
    throw std::runtime_error("not an EC key");
  ax::TScLexemInfo* Params = Alg->GetLexemByName("Parameters");
  // Only a named-curve OID equal to the group's own curve passes. NULL parameters, explicit
  // parameters and keys on another curve are all refused.
  if (Params->GetIsNull() || Params->GetDataType() != ax::dtObjectIdentifier ||
      Params->GetAsOID() != ax::TCipherSuites::ECParameters(Curve).OId)
    throw std::runtime_error("another curve");
  const TBytes Point = A.GetLexemByName("SubjectPublicKey")->GetAsBytes();
  // The SubjectPublicKey contents are the encoded point, decoded on the group's curve.
  return C.DecodePoint(Point, 0, int32_t(Point.size()));
}

void RunEcdh(const TJsonValue& Doc, bool Raw, TTally& T) {
  for (const TJsonValue& G : Doc["testGroups"].Items) {
    ax::TScECName Curve = ax::secp256r1;
    // As in RunEcdsa, an unknown curve makes every case of the group a rejection.
    if (!CurveOf(G["curve"].Str(), Curve)) {
      for (const TJsonValue& Test : G["tests"].Items) T.Judge(Test, false);
      continue;
    }
    auto C = ax::CreateECCryptography(Curve);
    for (const TJsonValue& Test : G["tests"].Items) {
      bool Accepted = false;
      try {
        const TBytes Public = Hex(Test["public"].Str());
        // The ecpoint schemas give the bare encoded point, and the others give a DER
        // SubjectPublicKeyInfo.
        auto Q = Raw ? C->DecodePoint(Public, 0, int32_t(Public.size()))
                     : PublicOfSpki(*C, Curve, Public);
        const ax::TBigInteger D = ax::TBigInteger::CreateFromBytes(Hex(Test["private"].Str()));
        // The shared point is the peer point times the private scalar. A throw from decoding or
        // multiplication rejects the case.
        auto Shared = C->MulPoint(Q.get(), D);
        TBytes X;
        // The result is cast to the big-integer point type to reach X. Only the x-coordinate, as
        // written by the curve's IntegerToBytes, is compared with the expected secret.
        C->IntegerToBytes(X, static_cast<ax::TScECPointBI&>(*Shared).X);
        Accepted = X == Hex(Test["shared"].Str());
      } catch (const std::exception&) {
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
  }
}

void RunX25519(const TJsonValue& Doc, TTally& T) {
  for (const TJsonValue& G : Doc["testGroups"].Items)
    for (const TJsonValue& Test : G["tests"].Items) {
      bool Accepted = false;
      const TBytes Public = Hex(Test["public"].Str()), Private = Hex(Test["private"].Str());
      // Any curve other than curve25519, or a key of another length, is rejected without calling
      // X25519.
      if (G["curve"].Str() == "curve25519" && Public.size() == 32 && Private.size() == 32) {
        uint8_t Out[32];
        ax::X25519(Out, Private.data(), Public.data());
        // Accepted only when all 32 output bytes equal the expected shared secret.
        Accepted = TBytes(Out, Out + 32) == Hex(Test["shared"].Str());
      }
      T.Judge(Test, Accepted);
    }
}

void RunEddsa(const TJsonValue& Doc, TTally& T) {
  for (const TJsonValue& G : Doc["testGroups"].Items) {
    const TBytes Key = Hex(G["publicKey"]["pk"].Str());
    // Key and curve are checked once per group, and an unusable group rejects each of its cases.
    const bool Usable = G["publicKey"]["curve"].Str() == "edwards25519" && Key.size() == 32;
    for (const TJsonValue& Test : G["tests"].Items) {
      const TBytes Msg = Hex(Test["msg"].Str()), Sig = Hex(Test["sig"].Str());
      const bool Accepted =
          Usable && Sig.size() == 64 && ax::Ed25519Verify(Msg.data(), Msg.size(), Sig.data(), Key.data());
      T.Judge(Test, Accepted);
    }
  }
}

// AES-GCM and ChaCha20-Poly1305: a case is accepted when its ciphertext and
// tag open to its message (and, for valid cases, sealing gives them back).
void RunAead(const TJsonValue& Doc, TTally& T) {
  // Any algorithm other than AES-GCM takes the ChaCha20-Poly1305 branch; RunWycheproof sends only
  // those two.
  const bool Gcm = Doc["algorithm"].Str() == "AES-GCM";
  for (const TJsonValue& G : Doc["testGroups"].Items)
    for (const TJsonValue& Test : G["tests"].Items) {
      const TBytes Key = Hex(Test["key"].Str()), IV = Hex(Test["iv"].Str()),
                   AAD = Hex(Test["aad"].Str()), Msg = Hex(Test["msg"].Str()),
                   CT = Hex(Test["ct"].Str()), Tag = Hex(Test["tag"].Str());
      bool Accepted = false;
      try {
        if (Gcm) {
          // An empty IV is refused before the cipher sees it.
          if (IV.empty()) throw std::runtime_error("empty IV");
          auto C = ax::MakeRef<ax::TCipher_Rijndael>();
          C->SetMode(ax::cmGCM);
          C->SetKey(Key);
          C->SetIV(IV);
          C->SetAuthData(AAD);
          TBytes Data = CT;
          // The tag is set before decrypting so that DecryptBytes can check it. A throw is caught
          // below and rejects the case, and output that differs from msg rejects it too.
          C->SetTag(Tag, 0, int32_t(Tag.size()));
          C->DecryptBytes(Data);
          Accepted = Data == Msg;
        } else {
          // Only a 12-byte nonce and a 16-byte tag are taken; other sizes are rejected up front.
          if (IV.size() != 12 || Tag.size() != 16) throw std::runtime_error("nonce or tag size");
          auto C = ax::MakeRef<ax::TCipher_Chacha20Poly1305>();
          C->SetMode(ax::cmCTR);
          C->SetKey(Key);
          C->SetIV(IV);
          C->SetAuthData(AAD);
          TBytes Data = CT, Computed;
          // The tag is computed over the ciphertext before DecryptBytes overwrites Data in place
          // with the plaintext.
          C->ComputeTag(Computed, Data, 0, int32_t(Data.size()));
          C->DecryptBytes(Data);
          // Both the computed tag and the plaintext must match the case.
          Accepted = Computed == Tag && Data == Msg;
        }
      } catch (const std::exception&) {
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
}

// AES-CBC with PKCS #5 padding: accepted when the ciphertext decrypts to the
// message with well-formed padding.
void RunCbc(const TJsonValue& Doc, TTally& T) {
  for (const TJsonValue& G : Doc["testGroups"].Items)
    for (const TJsonValue& Test : G["tests"].Items) {
      const TBytes Key = Hex(Test["key"].Str()), IV = Hex(Test["iv"].Str()),
                   Msg = Hex(Test["msg"].Str()), CT = Hex(Test["ct"].Str());
      bool Accepted = false;
      try {
        // An empty ciphertext, a length that is not a whole number of 16-byte blocks, or an IV of
        // another size is rejected without decrypting.
        if (!CT.empty() && CT.size() % 16 == 0 && IV.size() == 16) {
          auto D = ax::MakeRef<ax::TCipher_Rijndael>();
          D->SetMode(ax::cmCBC);
          D->SetKey(Key);
          D->SetIV(IV);
          TBytes Dec = CT;
          D->DecryptBytes(Dec);
          // Under PKCS #5 the last byte gives the pad length. For example, 0x03 means the last
          // three bytes must each be 0x03, and they are then stripped.
          const uint8_t Pad = Dec.back();
          Accepted = Pad >= 1 && Pad <= 16;
          // When Pad is out of range the loop starts at the end and does nothing. Otherwise it
          // stops at the first byte that differs.
          for (size_t I = Dec.size() - (Accepted ? Pad : 0); Accepted && I < Dec.size(); ++I)
            Accepted = Dec[I] == Pad;
          if (Accepted) {
            // Dec holds at least 16 bytes here, so removing up to 16 cannot go below zero.
            Dec.resize(Dec.size() - Pad);
            Accepted = Dec == Msg;
          }
        }
      } catch (const std::exception&) {
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
}

// Primality of a signed big-endian value; negative values are acceptable
// either way and are judged by their magnitude.
void RunPrimality(const TJsonValue& Doc, TTally& T) {
  for (const TJsonValue& G : Doc["testGroups"].Items)
    for (const TJsonValue& Test : G["tests"].Items) {
      TBytes V = Hex(Test["value"].Str());
      // A set top bit in the first byte marks a negative value in the two's-complement encoding.
      const bool Negative = !V.empty() && (V[0] & 0x80);
      if (Negative) {
        // Two's complement negation to the magnitude.
        bool Carry = true;
        // Every byte is inverted, and one is added from the last byte backwards; the carry moves
        // left only while a byte wraps to 0. For example, FF becomes 01 (magnitude 1), and FF 00
        // becomes 01 00 (256).
        for (size_t I = V.size(); I-- > 0;) {
          V[I] = uint8_t(~V[I]);
          if (Carry) Carry = ++V[I] == 0;
        }
      }
      const ax::TBigInteger N = ax::TBigInteger::CreateFromBytes(V);
      // Invalid cases get 64 rounds, which makes a composite less likely to be reported prime.
      // Valid ones get 8 rounds up to 1024 bits and 3 rounds above that.
      const int32_t Rounds = Test["result"].Str() == "invalid" ? 64 : (N.BitCount() <= 1024 ? 8 : 3);
      T.Judge(Test, N.IsProbablePrime(Rounds));
    }
}

// HKDF (RFC 5869) as the TLS 1.3 key schedule runs it: extract with the
// salt, then the expansion stream for the requested size. A size past 255
// blocks must be refused. Only the suite hashes of TLS 1.3 (SHA-256,
// SHA-384) have a schedule; other files are skipped.
bool HkdfHash(const std::string& Algorithm, ax::TScHashAlgorithm& Hash) {
  if (Algorithm == "HKDF-SHA-256") Hash = ax::haSHA2_256;
  else if (Algorithm == "HKDF-SHA-384") Hash = ax::haSHA2_384;
  else return false;
  return true;
}

void RunHkdf(const TJsonValue& Doc, TTally& T) {
  ax::TScHashAlgorithm Hash = ax::haSHA2_256;
  // The result is ignored because RunWycheproof calls RunHkdf only after HkdfHash succeeded on the
  // same name.
  HkdfHash(Doc["algorithm"].Str(), Hash);
  // One schedule per file supplies HKDF-Extract and the HMAC hash class used for expansion.
  ax::TTls13KeySchedule Schedule(Hash);
  for (const TJsonValue& G : Doc["testGroups"].Items)
    for (const TJsonValue& Test : G["tests"].Items) {
      bool Accepted = false;
      try {
        const TBytes Prk = Schedule.HkdfExtract(Hex(Test["salt"].Str()), Hex(Test["ikm"].Str()));
        // Expansion is HMAC keyed with the PRK over the case's info, streamed out by GetBytes.
        ax::THMACDeriveKeyBytes Expand(Schedule.HashClass(), Prk, Hex(Test["info"].Str()));
        // A size that GetBytes refuses by throwing rejects the case in the catch below.
        Accepted = Expand.GetBytes(int32_t(Test["size"].Int())) == Hex(Test["okm"].Str());
      } catch (const std::exception&) {
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
}

}  // namespace

int RunWycheproof(const std::vector<std::string>& Files) {
  int Status = 0;
  // Each file is reported on its own, and Status keeps the worst outcome seen across files.
  for (const std::string& Path : Files) {
    // The path and the file's own words are shown escaped when they hold a
    // control character.
    const std::string File = ax::NulEscaped(Path);
    // Binary mode hands the parser the bytes exactly as stored.
    std::ifstream In(Path, std::ios::binary);
    if (!In) {
      std::printf("%s: cannot be read\n", File.c_str());
      Status = 2;
      continue;
    }
    std::stringstream Buf;
    Buf << In.rdbuf();
    TJsonValue Doc;
    try {
      // A parse error prints the parser's message and sets status 2 without running any case.
      Doc = ParseJson(Buf.str());
    } catch (const std::exception& E) {
      std::printf("%s: %s\n", File.c_str(), E.what());
      Status = 2;
      continue;
    }
    const std::string Schema = Doc["schema"].Str();
    TTally T;
    int Skipped = 0;
    ax::THashAlgorithmClass Class;
    ax::TScHashAlgorithm Hash = ax::haNone;
    // An HMAC name that HashClassOfMac does not know makes the mac schema fall through to later
    // branches and, at the end, to "skipped".
    if (Schema == "mac_test_schema_v1.json" && HashClassOfMac(Doc["algorithm"].Str(), Class)) {
      RunMac(Doc, T);
    } else if (Schema == "ecdsa_verify_schema_v1.json" || Schema == "ecdsa_verify_schema.json") {
      RunEcdsa(Doc, false, T);
    } else if (Schema == "ecdsa_p1363_verify_schema_v1.json" || Schema == "ecdsa_p1363_verify_schema.json") {
      RunEcdsa(Doc, true, T);
    } else if (Schema == "ecdh_test_schema_v1.json" || Schema == "ecdh_test_schema.json") {
      RunEcdh(Doc, false, T);
    } else if (Schema == "ecdh_ecpoint_test_schema_v1.json" || Schema == "ecdh_ecpoint_test_schema.json") {
      RunEcdh(Doc, true, T);
    } else if (Schema == "aead_test_schema_v1.json" &&
               (Doc["algorithm"].Str() == "AES-GCM" || Doc["algorithm"].Str() == "CHACHA20-POLY1305")) {
      RunAead(Doc, T);
    } else if (Schema == "ind_cpa_test_schema_v1.json" && Doc["algorithm"].Str() == "AES-CBC-PKCS5") {
      RunCbc(Doc, T);
    } else if ((Schema == "hkdf_test_schema_v1.json" || Schema == "hkdf_test_schema.json") &&
               HkdfHash(Doc["algorithm"].Str(), Hash)) {
      RunHkdf(Doc, T);
    } else if (Schema == "primality_test_schema_v1.json") {
      RunPrimality(Doc, T);
    } else if (Schema == "xdh_comp_schema_v1.json" || Schema == "xdh_comp_schema.json") {
      RunX25519(Doc, T);
    } else if (Schema == "eddsa_verify_schema_v1.json" || Schema == "eddsa_verify_schema.json") {
      RunEddsa(Doc, T);
    } else if (RunKeySchema(Doc, [&](const TJsonValue& Test, bool Accepted) { T.Judge(Test, Accepted); },
                            Skipped)) {
    } else {
      // A skipped file prints this line and moves on without changing Status, so unsupported files
      // never fail the run.
      std::printf("%s: skipped (schema %s, algorithm %s)\n", File.c_str(),
                  ax::NulEscaped(Schema).c_str(), ax::NulEscaped(Doc["algorithm"].Str()).c_str());
      continue;
    }
    std::printf("%s: passed %d/%d\n", File.c_str(), T.Passed, T.Total);
    // Only RunKeySchema ever raises Skipped.
    if (Skipped) std::printf("  %d cases skipped (unsupported parameters)\n", Skipped);
    for (long long Id : T.Failed) std::printf("  failed tcId %lld\n", Id);
    // A failure sets status 1 only while Status is still 0, so a 2 from an earlier unreadable file
    // is kept.
    if (T.Passed != T.Total && Status == 0) Status = 1;
  }
  return Status;
}

}  // namespace sctool
