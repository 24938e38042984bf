// A small PKI made by `openssl ca` (gen/make_pki.sh) for the CRL and chain
// tests, and helpers to load its files.
#pragma once

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScCertificateChain.h"

namespace pkitest {

// Builds DIR/<kind> with root, inter and nc CAs, their leaves and CRLs.
inline bool MakePKI(const std::filesystem::path& Dir, const std::string& Kind) {
  const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_pki.sh";
  return testtools::RunCommand("bash '" + Script.string() + "' '" + Dir.string() + "' " + Kind).Ok();
}

inline std::unique_ptr<ax::TScCertificate> LoadCertificate(const std::filesystem::path& File) {
  auto C = std::make_unique<ax::TScCertificate>();
  C->ImportFromFile(File.string());
  return C;
}

inline std::unique_ptr<ax::TScCRL> LoadCRL(const std::filesystem::path& File) {
  auto C = std::make_unique<ax::TScCRL>();
  C->ImportFromFile(File.string());
  return C;
}

// "name=value" from openssl's one-line outputs; empty when Name is missing.
inline std::string ValueOf(const std::string& Out, const std::string& Name) {
  for (const std::string& L : testtools::SplitLines(Out))
    if (L.rfind(Name + "=", 0) == 0) return L.substr(Name.size() + 1);
  return std::string();
}

// The names of a chain check's statuses joined by commas, "{}" for none.
inline std::string StatusText(ax::TScCertificateStatusSet S) {
  static const char* const Names[] = {
      "Valid", "OtherError", "Expired", "InsecureSignature", "ForbiddenSignature", "InvalidPolicies",
      "UnknownCriticalExtension", "CRLNotFound", "CRLIsNotValid", "CertificateIsRevoked",
      "InvalidBasicConstraints", "InvalidKeyUsage", "IssuerNotEqualSubject", "InvalidSubjectName",
      "UntrustedRoot", "InvalidSignature", "NameConstraintsViolated", "RevocationNotChecked",
      "CriticalKeyIdentifier", "MissingKeyIdentifier", "NonCriticalBasicConstraints", "KeyCertSignWithoutCA",
      "SignatureAlgorithmMismatch", "EmptyCASubject", "NonCriticalAltNameForEmptySubject",
      "ExplicitCurveParameters", "CriticalCRLNumber", "ExcessivePolicies"};
  std::string T;
  for (int I = 0; I < int(std::size(Names)); ++I)
    if (S.Contains(ax::TScCertificateStatus(I))) T += std::string(T.empty() ? "" : ",") + Names[I];
  return T.empty() ? "{}" : T;
}

// A process-wide CRL list of the test's own while it lives, so that CRLs
// stored by one test are not seen by the next.
class TScopedSystemCRLs {
 public:
  TScopedSystemCRLs() { ax::ScSetSystemCRLList(&List_); }
  ~TScopedSystemCRLs() { ax::ScSetSystemCRLList(nullptr); }
  ax::TScCRLList& List() { return List_; }

 private:
  ax::TScCRLList List_{nullptr};
};

}  // namespace pkitest
