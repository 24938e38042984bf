// Shared pieces of the message tests: a small PKI made by openssl (a CA and
// leaf certificates with RSA, EC and Ed25519 keys), file helpers and the
// S/MIME header that openssl wants in front of a Base64 body.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "common/TestTools.h"
#include "rtl/Types.h"
#include "security/keys/ScCMS.h"

namespace cmstest {

inline ax::TBytes ReadFile(const std::string& P) {
  std::ifstream F(P, std::ios::binary);
  return ax::TBytes((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& P, const ax::TBytes& Data) {
  std::ofstream F(P, std::ios::binary);
  F.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}

inline ax::TBytes BytesOf(const std::string& S) { return ax::TBytes(S.begin(), S.end()); }

inline ax::TBytes WithSMIMEHeader(const ax::TBytes& Body, const char* SmimeType) {
  const std::string H = std::string("MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
                                    "Content-Type: application/pkcs7-mime; smime-type=") +
                        SmimeType +
                        "; name=\"smime.p7m\"\nContent-Transfer-Encoding: base64\n\n";
  ax::TBytes R(H.begin(), H.end());
  R.insert(R.end(), Body.begin(), Body.end());
  return R;
}

// openssl's name for an encoding.
inline const char* FormOf(ax::TScCMSEncoding E) {
  return E == ax::cePEM ? "PEM" : E == ax::ceSMIME ? "SMIME" : "DER";
}

// One CA and, per key kind, a leaf certificate with its private key.
class TPKI {
 public:
  explicit TPKI(const std::string& Dir) : Dir_(Dir) {}
  std::string Path(const std::string& Name) const { return Dir_ + "/" + Name; }
  // Kinds: "rsa" (2048 bits), "rsa2" (1024), "ec" (P-256), "ed25519", "dsa",
  // "rsa512" and "noski" (a version 1 certificate without extensions);
  // false when openssl failed.
  bool Make() {
    const std::string D = Dir_;
    std::string Cmd = "cd " + D +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=CMS Test CA'"
                      " -days 30 -out ca.pem 2>/dev/null"
                      " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048"
                      " -pkeyopt dsa_paramgen_q_bits:256 -out dsa.param 2>/dev/null";
    const std::map<std::string, std::string> Gen = {
        {"rsa", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"rsa2", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
        {"ec", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"ed25519", "genpkey -algorithm Ed25519"},
        {"rsa512", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512"},
        {"noski", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
        {"dsa", "genpkey -paramfile dsa.param"},
    };
    int Serial = 10;
    for (const auto& [Kind, G] : Gen) {
      Cmd += " && openssl " + G + " -out " + Kind + ".key 2>/dev/null && openssl req -new -key " + Kind +
             ".key -subj '/CN=" + Kind + " signer/O=Test' -out " + Kind +
             ".csr 2>/dev/null && openssl x509 -req -in " + Kind +
             ".csr -CA ca.pem -CAkey ca.key -days 10 -set_serial " + std::to_string(Serial++) +
             (Kind == "noski" ? std::string() : std::string(" -extfile ext.cnf")) + " -out " + Kind +
             ".pem 2>/dev/null";
    }
    {
      std::ofstream E(Dir_ + "/ext.cnf");
      E << "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nkeyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=emailProtection\n";
    }
    return testtools::RunCommand(Cmd).Ok();
  }
  // The certificate of a kind with its private key.
  ax::TScCertificate* Cert(const std::string& Kind) {
    auto& C = Certs_[Kind];
    if (!C) {
      C = std::make_unique<ax::TScCertificate>();
      C->ImportFromFile(Path(Kind + ".pem"));
      C->GetKey()->ImportFromFile(Path(Kind + ".key"));
    }
    return C.get();
  }

 private:
  std::string Dir_;
  std::map<std::string, std::unique_ptr<ax::TScCertificate>> Certs_;
};

// A test suite over one PKI, made once per suite in a temporary folder.
class TPKIFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axcms");
    PKI_ = std::make_unique<TPKI>(Dir_->Path().string());
    MadeOk_ = PKI_->Make();
  }
  static void TearDownTestSuite() {
    PKI_.reset();
    Dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(MadeOk_) << "openssl could not make the test PKI"; }
  static std::string Path(const std::string& Name) { return PKI_->Path(Name); }
  static ax::TScCertificate* Cert(const std::string& Kind) { return PKI_->Cert(Kind); }

  static inline std::unique_ptr<testtools::TTempDir> Dir_;
  static inline std::unique_ptr<TPKI> PKI_;
  static inline bool MadeOk_ = false;
};

}  // namespace cmstest
