// sctool wycheproof: the schemas of the key layer (RSA PKCS #1 v1.5 and PSS
// signatures, RSA OAEP and PKCS #1 v1.5 decryption, DSA signatures), run
// with TScKey.
#include <exception>
#include <string>

#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"
#include "sctool.h"

namespace sctool {

namespace {

using ax::TBigInteger;
using ax::TBytes;

// Same hex decoding as the other runner: two digits per byte, with a trailing odd digit dropped.
TBytes Hex(const std::string& S) {
  TBytes B;
  for (size_t I = 0; I + 1 < S.size(); I += 2)
    B.push_back(uint8_t(std::stoi(S.substr(I, 2), nullptr, 16)));
  return B;
}

// Reads a hex field straight into a big integer, e.g. "010001" gives 65537.
TBigInteger Num(const TJsonValue& V) { return TBigInteger::CreateFromBytes(Hex(V.Str())); }

// haNone for a digest the library does not have (its groups are skipped).
ax::TScHashAlgorithm HashOf(const std::string& Name) {
  // Names are matched exactly and case-sensitively.
  if (Name == "SHA-1") return ax::haSHA1;
  if (Name == "SHA-224") return ax::haSHA2_224;
  if (Name == "SHA-256") return ax::haSHA2_256;
  if (Name == "SHA-384") return ax::haSHA2_384;
  if (Name == "SHA-512") return ax::haSHA2_512;
  return ax::haNone;
}

void PublicRSA(ax::TScKey& Key, const TJsonValue& G) {
  ax::TScRSAData D;
  const TJsonValue& P = G["publicKey"];
  // Newer files nest modulus and publicExponent inside publicKey; the fallback reads n and e from
  // the group.
  if (P.Has("modulus")) {
    D.PubMod = Num(P["modulus"]);
    D.PubExp = Num(P["publicExponent"]);
  } else {  // the older form: n and e on the group
    D.PubMod = Num(G["n"]);
    D.PubExp = Num(G["e"]);
  }
  Key.SetRSAData(D);
}

}  // namespace

bool RunKeySchema(const TJsonValue& Doc, const TJudge& Judge, int& Skipped) {
  const std::string Schema = Doc["schema"].Str();
  if (Schema == "pbkdf_test_schema.json" || Schema == "pbkdf_test_schema_v1.json") {
    const std::string Algorithm = Doc["algorithm"].Str();
    const std::string Prefix = "PBKDF2-HMAC";
    if (Algorithm.compare(0, Prefix.size(), Prefix) != 0) return false;
    // For example, "PBKDF2-HMACSHA256" leaves "SHA256", and a dash after the third character gives
    // "SHA-256"; "SHA1" becomes "SHA-1".
    std::string Name = Algorithm.substr(Prefix.size());  // SHA256 -> SHA-256
    if (Name.size() > 3) Name.insert(3, "-");
    const ax::TScHashAlgorithm Prf = HashOf(Name);
    // Returning false makes RunWycheproof report the whole file as skipped.
    if (Prf == ax::haNone) return false;
    for (const TJsonValue& G : Doc["testGroups"].Items)
      for (const TJsonValue& Test : G["tests"].Items) {
        bool Accepted = false;
        try {
          const TBytes Password = Hex(Test["password"].Str());
          TBytes Key;
          // The password is hex in the file and is handed over byte for byte inside a std::string.
          ax::TScKeyDerivationProcessor::PBKDF2(Key, std::string(Password.begin(), Password.end()),
                                                Hex(Test["salt"].Str()), int32_t(Test["dkLen"].Int()),
                                                int32_t(Test["iterationCount"].Int()), Prf);
          Accepted = Key == Hex(Test["dk"].Str());
        } catch (const std::exception&) {
          Accepted = false;
        }
        Judge(Test, Accepted);
      }
    return true;
  }
  const bool Pkcs1 = Schema == "rsassa_pkcs1_verify_schema_v1.json" ||
                     Schema == "rsassa_pkcs1_verify_schema.json";
  const bool Pss = Schema == "rsassa_pss_verify_schema_v1.json" || Schema == "rsassa_pss_verify_schema.json";
  const bool Oaep = Schema == "rsaes_oaep_decrypt_schema_v1.json" || Schema == "rsaes_oaep_decrypt_schema.json";
  const bool Dsa = Schema == "dsa_verify_schema_v1.json" || Schema == "dsa_verify_schema.json";
  const bool Pkcs1Decrypt =
      Schema == "rsaes_pkcs1_decrypt_schema_v1.json" || Schema == "rsaes_pkcs1_decrypt_schema.json";
  if (!Pkcs1 && !Pss && !Oaep && !Dsa && !Pkcs1Decrypt) return false;
  for (const TJsonValue& G : Doc["testGroups"].Items) {
    // PKCS #1 v1.5 encryption names no hash.
    const ax::TScHashAlgorithm Hash = Pkcs1Decrypt ? ax::haSHA2_256 : HashOf(G["sha"].Str());
    // Only PSS and OAEP need a known MGF1 digest; the other schemas pass this test.
    const bool MgfKnown = !(Pss || Oaep) || (G["mgf"].Str() == "MGF1" && HashOf(G["mgfSha"].Str()) != ax::haNone);
    if (Hash == ax::haNone || !MgfKnown) {
      // A whole group the library cannot take adds all its cases to Skipped, and none of them is
      // judged.
      Skipped += int(G["tests"].Items.size());
      continue;
    }
    ax::TScKey Key;
    if (Dsa) {
      const TJsonValue& P = G["publicKey"];
      ax::TScDSAData D;
      D.P = Num(P["p"]);
      D.Q = Num(P["q"]);
      D.G = Num(P["g"]);
      D.Y = Num(P["y"]);
      Key.SetDSAData(D);
    } else if (Oaep || Pkcs1Decrypt) {
      const TJsonValue& P = G["privateKey"];
      ax::TScRSAData D;
      D.PubMod = Num(P["modulus"]);
      D.PubExp = Num(P["publicExponent"]);
      D.D = Num(P["privateExponent"]);
      D.P = Num(P["prime1"]);
      D.Q = Num(P["prime2"]);
      D.DP = Num(P["exponent1"]);
      D.DQ = Num(P["exponent2"]);
      D.U = Num(P["coefficient"]);
      Key.SetRSAData(D);
    }
    if (Oaep) {
      ax::TScOAEPParams Params;
      Params.SetHashAlgorithm(Hash);
      Params.MaskGenHashAlgorithm = HashOf(G["mgfSha"].Str());
      Key.SetOAEPParams(Params);
    } else if (!Dsa && !Pkcs1Decrypt) {
      PublicRSA(Key, G);
      if (Pss) {
        ax::TScPSSParams Params;
        Params.HashAlgorithm = Hash;
        Params.MaskGenHashAlgorithm = HashOf(G["mgfSha"].Str());
        Params.SaltLength = int32_t(G["sLen"].Int());
        Key.SetPSSParams(Params);
      }
    }
    for (const TJsonValue& Test : G["tests"].Items) {
      // The library's OAEP takes the empty label only.
      if (Oaep && !Test["label"].Str().empty()) {
        // Cases with a label are counted in Skipped and never judged.
        ++Skipped;
        continue;
      }
      bool Accepted = false;
      try {
        if (Oaep || Pkcs1Decrypt) {
          TBytes Plain;
          Key.Decrypt(Plain, Hex(Test["ct"].Str()),
                      Oaep ? ax::TScPaddingMode::pmOAEP : ax::TScPaddingMode::pmPKCS2);
          Accepted = Plain == Hex(Test["msg"].Str());
        } else {
          Accepted = Key.Verify(Hex(Test["msg"].Str()), Hex(Test["sig"].Str()), Hash,
                                Pss ? ax::TScPaddingMode::pmPSS : ax::TScPaddingMode::pmPKCS1);
        }
      } catch (const std::exception&) {
        Accepted = false;
      }
      Judge(Test, Accepted);
    }
  }
  return true;
}

}  // namespace sctool
