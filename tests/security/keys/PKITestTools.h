// A small PKI made by `openssl ca` (gen/make_pki.sh) for the CRL and chain
// tests, and helpers to load its files.
#pragma once

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "rtl/Exceptions.h"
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

// The source of CRLs for the test PKIs, whose certificates name their
// lists as local files: a copy of that file's address stored in Kept (the
// process-wide list when null), unless Update asks for a fresh one, else the
// file read afresh and stored there; for a point without a file address,
// TScCRLList::ObtainCRL over Kept. The library reads no file a certificate
// names; this caller chooses to, by naming the file to DownloadCRL.
inline ax::TScObtainCRLEvent FileCRLs(ax::TScCRLList* Kept = nullptr) {
  return ax::TScObtainCRLEvent([Kept](ax::TObject* Sender, const ax::TScGeneralNames* Names, bool Update,
                                      ax::TScCRL*& CRL) {
    CRL = nullptr;
    const std::shared_ptr<ax::TScCRLList> System = Kept ? nullptr : ax::ScHeldSystemCRLList();
    ax::TScCRLList* List = Kept ? Kept : System.get();
    std::string File;
    for (int32_t I = 0; Names && I < Names->Count() && File.empty(); ++I)
      if (Names->GetGeneralName(I)->Value.rfind("file:", 0) == 0) File = Names->GetGeneralName(I)->Value;
    if (File.empty() || !List) {
      ax::TScCRLList::ObtainCRL(Sender, Kept, false, nullptr, Names, ax::TScObtainCRLEvent(), Update, CRL);
      return;
    }
    ax::TScCRL* Stored = List->FindCRL(ax::TScCRLList::UrlToCRLName(File));
    if (Stored && !Update) {
      CRL = Stored;
      return;
    }
    std::unique_ptr<ax::TScCRL> Fresh;
    try {
      Fresh = ax::TScCRL::DownloadCRL(File, nullptr);
    } catch (const ax::Exception&) {
      return;
    }
    if (Stored) List->Remove(Stored);
    CRL = List->Add(Fresh);
  });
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
