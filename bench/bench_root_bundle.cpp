// The roots of a system bundle file (the fallback when the certificate
// folder holds no hashed files), read as the bundle grows from 1,000 to
// 8,000 roots: a flat time per root means the reader goes through the file
// once; one that doubles with the count means it searches the rest of the
// file for every block. Half the blocks are TRUSTED CERTIFICATE blocks; the
// file repeats eight roots made by openssl.
// Then a bundle that holds one root many times, alternately plain and in
// trusted form, and one verification of a certificate it issued: a flat
// time per copy means each copy is looked at a bounded number of times,
// one that doubles with the count means copies are compared with copies.
// Then a bundle of distinct roots of one subject and key (another serial
// each, made with Python's cryptography), alone and with a refusing copy
// at the end, loaded and then one verification: a flat time per root means
// each root's refusals are weighed a bounded number of times.
// Then a trusted storage of such roots, alone and with as many copies
// refusing server authentication, and one verification under it.
// Last what later verifications cost under a bundle of one root and many
// refusing roots of its subject with keys of their own, and under a trusted
// storage of roots of distinct subjects.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "common/RootsOfOneKey.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScSecurityOptions.h"
#include "security/tls/ScTLSLayer.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace {

using namespace ax;

bool Run(const std::string& Command) { return std::system(Command.c_str()) == 0; }

std::string ReadText(const std::filesystem::path& File) {
  std::ifstream F(File, std::ios::binary);
  std::ostringstream O;
  O << F.rdbuf();
  return O.str();
}

double SecondsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// Seconds of one verification of Leaf under the system bundle in folder D,
// imported first (timed apart: Imported, when given); Status is its verdict.
double TimeVerificationUnder(const std::string& D, TScCertificate& Leaf, const TScSecurityOptions& Options,
                             TScCertificateStatusSet& Status, double* Imported = nullptr) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(D);
  const auto Load = std::chrono::steady_clock::now();
  SystemRootCount();
  if (Imported) *Imported = SecondsSince(Load);
  std::vector<TScCertificate*> List{&Leaf};
  const auto T0 = std::chrono::steady_clock::now();
  Status = TScTLSCertificateChain::Verify(List, Options);
  return SecondsSince(T0);
}

}  // namespace

int main() {
  StartScTLS();
  const auto Dir = std::filesystem::temp_directory_path() / ("bench_root_bundle_" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  const std::string D = Dir.string();
  // A few distinct roots, each also in trusted form; the bundle repeats them.
  constexpr int Kinds = 8;
  std::string Plain[Kinds], Trusted[Kinds];
  for (int K = 0; K < Kinds; ++K) {
    const std::string Name = D + "/r" + std::to_string(K);
    if (!Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=Bench" +
             std::to_string(K) + " -days 30 -keyout " + Name + ".key -out " + Name +
             ".pem 2>/dev/null && openssl x509 -in " + Name + ".pem -addtrust serverAuth -out " + Name +
             ".t.pem 2>/dev/null")) {
      std::fprintf(stderr, "openssl could not make the roots\n");
      return 1;
    }
    Plain[K] = ReadText(Name + ".pem");
    Trusted[K] = ReadText(Name + ".t.pem");
  }
  std::printf("%8s %10s %14s\n", "roots", "seconds", "us per root");
  for (int Count = 1000; Count <= 8000; Count *= 2) {
    {
      std::ofstream B(Dir / SystemCertificateBundleName, std::ios::binary | std::ios::trunc);
      for (int I = 0; I < Count; ++I) B << "# root " << I << "\n" << (I % 2 ? Trusted : Plain)[I % Kinds];
    }
    FreeSystemCertificateStorage();
    const auto T0 = std::chrono::steady_clock::now();
    InitSystemCertificateStorage(D);
    const int32_t Read = SystemRootCount();
    const double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    std::printf("%8d %10.3f %14.1f%s\n", Count, S, S * 1e6 / Count, Read == Count ? "" : "  (roots missing)");
  }
  if (!Run("cd " + D + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf"
             " -keyout leaf.key -out leaf.csr 2>/dev/null && openssl x509 -req -in leaf.csr -CA r0.pem -CAkey r0.key"
             " -set_serial 5 -days 30 -out leaf.pem 2>/dev/null")) {
    std::fprintf(stderr, "openssl could not make the leaf\n");
    return 1;
  }
  TScCertificate Leaf;
  Leaf.ImportFromFile(D + "/leaf.pem");
  TScSecurityOptions Options;
  Options.SortCertificateChain = true;
  std::printf("\n%8s %10s %14s  (copies of one root, one verification)\n", "copies", "seconds", "us per copy");
  for (int Count = 1000; Count <= 8000; Count *= 2) {
    {
      std::ofstream B(Dir / SystemCertificateBundleName, std::ios::binary | std::ios::trunc);
      for (int I = 0; I < Count; ++I) B << (I % 2 ? Trusted : Plain)[0];
    }
    TScCertificateStatusSet Status;
    const double S = TimeVerificationUnder(D, Leaf, Options, Status);
    std::printf("%8d %10.3f %14.1f%s\n", Count, S, S * 1e6 / Count, Status.Empty() ? "" : "  (not trusted)");
  }
  if (!Run("cd " + D + " && openssl x509 -in r0.pem -addreject serverAuth -out r0.x.pem 2>/dev/null")) {
    std::fprintf(stderr, "openssl could not make the refusing root\n");
    return 1;
  }
  const std::string Refusing = ReadText(Dir / "r0.x.pem");
  std::printf("\n%8s %10s %10s %14s  (distinct roots of one key, loaded, one verification)\n", "roots", "load s",
              "verify s", "us per root");
  for (int Count = 1000; Count <= 8000; Count *= 2) {
    if (!testtools::WriteRootsOfOneKey(D, "r0.key", "r0.pem", Count, "samekey.pem")) {
      std::fprintf(stderr, "python3 could not make the roots\n");
      return 1;
    }
    const std::string Roots = ReadText(Dir / "samekey.pem");
    for (const bool Refused : {false, true}) {
      {
        std::ofstream B(Dir / SystemCertificateBundleName, std::ios::binary | std::ios::trunc);
        B << Roots;
        if (Refused) B << Refusing;
      }
      TScCertificateStatusSet Status;
      double Load = 0;
      const double S = TimeVerificationUnder(D, Leaf, Options, Status, &Load);
      std::printf("%8d %10.3f %10.3f %14.1f%s%s\n", Count, Load, S, (Load + S) * 1e6 / Count,
                  Refused ? "  (and a refusing one)" : "", Status.Empty() == Refused ? "  (unexpected verdict)" : "");
    }
  }
  // No system roots: the storage's roots are the anchors.
  std::ofstream(Dir / SystemCertificateBundleName, std::ios::binary | std::ios::trunc).close();
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(D);
  std::printf("\n%8s %10s %14s  (a trusted storage of distinct roots of one key, one verification)\n", "stored",
              "seconds", "us per cert");
  for (int Count = 1000; Count <= 4000; Count *= 2) {
    if (!testtools::WriteRootsOfOneKey(D, "r0.key", "r0.pem", Count, "stored.pem") ||
        !testtools::WriteServerAuthRefusals(D, "stored.pem", "stored_refused.pem")) {
      std::fprintf(stderr, "python3 could not make the stored roots\n");
      return 1;
    }
    for (const bool Refused : {false, true}) {
      TScMemoryStorage Storage;
      Storage.ImportCertificates(D + "/stored.pem", "");
      if (Refused) Storage.ImportCertificates(D + "/stored_refused.pem", "");
      const int32_t Stored = Storage.Certificates()->GetCount();
      TScSecurityOptions StorageOptions = Options;
      StorageOptions.TrustedStorage = &Storage;
      std::vector<TScCertificate*> List{&Leaf};
      const auto T0 = std::chrono::steady_clock::now();
      const TScCertificateStatusSet Status = TScTLSCertificateChain::Verify(List, StorageOptions);
      const double S = SecondsSince(T0);
      std::printf("%8d %10.3f %14.1f%s%s\n", Stored, S, S * 1e6 / Stored,
                  Refused ? "  (half of them refusing)" : "", Status.Empty() == Refused ? "  (unexpected verdict)" : "");
    }
  }
  // Later verifications, once the first has weighed what they judge: a flat
  // time as the count grows means they do not weigh the roots or key the
  // storage's certificates again.
  constexpr int Later = 20;
  const auto TimeLater = [&](const TScSecurityOptions& LaterOptions, bool& AllTrusted) {
    AllTrusted = true;
    const auto T0 = std::chrono::steady_clock::now();
    for (int I = 0; I < Later; ++I) {
      std::vector<TScCertificate*> List{&Leaf};
      AllTrusted = TScTLSCertificateChain::Verify(List, LaterOptions).Empty() && AllTrusted;
    }
    return SecondsSince(T0) / Later;
  };
  std::printf("\n%8s %10s %10s  (one root and roots of its subject with keys of their own refusing server"
              " authentication: the first verification, then each later one)\n",
              "refusing", "first s", "later ms");
  for (int Count = 1000; Count <= 4000; Count *= 2) {
    if (!testtools::WriteRootsOfOneSubject(D, "r0.pem", Count, "ownkeys.pem") ||
        !testtools::WriteServerAuthRefusals(D, "ownkeys.pem", "ownkeys_refused.pem")) {
      std::fprintf(stderr, "python3 could not make the refusing roots\n");
      return 1;
    }
    std::ofstream(Dir / SystemCertificateBundleName, std::ios::binary | std::ios::trunc)
        << Plain[0] << ReadText(Dir / "ownkeys_refused.pem");
    TScCertificateStatusSet Status;
    const double First = TimeVerificationUnder(D, Leaf, Options, Status);
    bool Trusted = false;
    const double Each = TimeLater(Options, Trusted);
    std::printf("%8d %10.3f %10.3f%s\n", Count, First, Each * 1e3,
                Status.Empty() && Trusted ? "" : "  (unexpected verdict)");
  }
  std::printf("\n%8s %10s %10s  (a trusted storage of roots of distinct subjects, the anchor a system root: the"
              " first verification, then each later one)\n",
              "stored", "first s", "later ms");
  std::ofstream(Dir / SystemCertificateBundleName, std::ios::binary | std::ios::trunc) << Plain[0];
  for (int Count = 1000; Count <= 4000; Count *= 2) {
    if (!testtools::WriteRootsOfDistinctSubjects(D, Count, "distinct.pem")) {
      std::fprintf(stderr, "python3 could not make the stored roots\n");
      return 1;
    }
    TScMemoryStorage Storage;
    Storage.ImportCertificates(D + "/distinct.pem", "");
    TScSecurityOptions StorageOptions = Options;
    StorageOptions.TrustedStorage = &Storage;
    TScCertificateStatusSet Status;
    const double First = TimeVerificationUnder(D, Leaf, StorageOptions, Status);
    bool Trusted = false;
    const double Each = TimeLater(StorageOptions, Trusted);
    std::printf("%8d %10.3f %10.3f%s\n", Count, First, Each * 1e3,
                Status.Empty() && Trusted ? "" : "  (unexpected verdict)");
  }
  FreeSystemCertificateStorage();
  std::filesystem::remove_all(Dir);
  return 0;
}
