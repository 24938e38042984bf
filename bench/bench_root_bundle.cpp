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
// Last a bundle of distinct roots of one subject and key (another serial
// each, made with Python's cryptography), alone and with a refusing copy
// at the end: a flat time per root means each root's refusals are weighed
// a bounded number of times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "security/keys/ScCertificate.h"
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

// Seconds of one verification of Leaf under the system bundle in folder D,
// imported first (untimed); Status is its verdict.
double TimeVerificationUnder(const std::string& D, TScCertificate& Leaf, const TScSecurityOptions& Options,
                             TScCertificateStatusSet& Status) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(D);
  SystemRootCount();  // the import is timed apart
  std::vector<TScCertificate*> List{&Leaf};
  const auto T0 = std::chrono::steady_clock::now();
  Status = TScTLSCertificateChain::Verify(List, Options);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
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
  std::ofstream(Dir / "samekey.py") <<
      "import datetime, sys\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "d, count = sys.argv[1], int(sys.argv[2])\n"
      "key = serialization.load_pem_private_key(open(d + '/r0.key', 'rb').read(), None)\n"
      "root = x509.load_pem_x509_certificate(open(d + '/r0.pem', 'rb').read())\n"
      "now = datetime.datetime.utcnow()\n"
      "with open(d + '/samekey.pem', 'wb') as out:\n"
      "  for serial in range(1000, 1000 + count):\n"
      "    c = (x509.CertificateBuilder().subject_name(root.subject)\n"
      "         .issuer_name(root.subject).public_key(key.public_key())\n"
      "         .serial_number(serial).not_valid_before(now - datetime.timedelta(days=1))\n"
      "         .not_valid_after(now + datetime.timedelta(days=30))\n"
      "         .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)\n"
      "         .sign(key, hashes.SHA256()))\n"
      "    out.write(c.public_bytes(serialization.Encoding.PEM))\n";
  if (!Run("cd " + D + " && openssl x509 -in r0.pem -addreject serverAuth -out r0.x.pem 2>/dev/null")) {
    std::fprintf(stderr, "openssl could not make the refusing root\n");
    return 1;
  }
  const std::string Refusing = ReadText(Dir / "r0.x.pem");
  std::printf("\n%8s %10s %14s  (distinct roots of one key, one verification)\n", "roots", "seconds", "us per root");
  for (int Count = 1000; Count <= 8000; Count *= 2) {
    if (!Run("python3 " + D + "/samekey.py " + D + " " + std::to_string(Count))) {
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
      const double S = TimeVerificationUnder(D, Leaf, Options, Status);
      std::printf("%8d %10.3f %14.1f%s%s\n", Count, S, S * 1e6 / Count, Refused ? "  (and a refusing one)" : "",
                  Status.Empty() == Refused ? "  (unexpected verdict)" : "");
    }
  }
  FreeSystemCertificateStorage();
  std::filesystem::remove_all(Dir);
  return 0;
}
