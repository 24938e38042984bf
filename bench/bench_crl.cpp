// A CRL of 100,000 entries (each with a reason code), built here: the
// import (the header decoded, the whole list walked for its DER), the
// entries, the first revocation lookup (which reads every entry's extension
// ids and critical flags once for the index, and decodes the lists that may
// name an issuer or hold a critical extension) and later lookups; import, entries
// and first lookup together beside `openssl crl -noout` reading the same
// file (its start-up, measured on a one-entry CRL, taken off), as a ratio.
// Then the import of a list whose one entry carries many extensions of
// distinct ids, as their count doubles: a flat time per extension means the
// checks grow with the list, one that doubles with the count means they grow
// with its square.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "rtl/Streams.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKeysLayer.h"

namespace {

using namespace ax;

double Seconds(const std::function<void()>& F) {
  const auto T0 = std::chrono::steady_clock::now();
  F();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

TBytes Tlv(uint8_t Tag, const TBytes& Content) {
  TBytes R{Tag};
  const size_t N = Content.size();
  if (N < 128) {
    R.push_back(uint8_t(N));
  } else {
    int Octets = 0;
    for (size_t V = N; V; V >>= 8) ++Octets;
    R.push_back(uint8_t(0x80 | Octets));
    for (int I = Octets - 1; I >= 0; --I) R.push_back(uint8_t(N >> (8 * I)));
  }
  R.insert(R.end(), Content.begin(), Content.end());
  return R;
}

void Append(TBytes& To, const TBytes& What) { To.insert(To.end(), What.begin(), What.end()); }

// Entries with serials 1..Count; the signature is filler (not checked here).
TBytes SignedList(const TBytes& Entries);

TBytes MakeCRL(int Count) {
  const std::string T = "260101000000Z";
  const TBytes Time = Tlv(0x17, TBytes(T.begin(), T.end()));
  TBytes Entries;
  Entries.reserve(size_t(Count) * 40);
  const TBytes Reason = Tlv(0x30, Tlv(0x30, {0x06, 0x03, 0x55, 0x1d, 0x15, 0x04, 0x03, 0x0a, 0x01, 0x01}));
  for (int I = 1; I <= Count; ++I) {
    // Minimal two's-complement octets, as DER wants them.
    TBytes Serial{uint8_t(I >> 24), uint8_t(I >> 16), uint8_t(I >> 8), uint8_t(I)};
    while (Serial.size() > 1 && Serial[0] == 0 && !(Serial[1] & 0x80)) Serial.erase(Serial.begin());
    if (Serial[0] & 0x80) Serial.insert(Serial.begin(), 0);
    TBytes E = Tlv(0x02, Serial);
    Append(E, Time);
    Append(E, Reason);
    Append(Entries, Tlv(0x30, E));
  }
  return SignedList(Entries);
}

// Entries (their octets, without the SEQUENCE around them) in a v2 list of
// issuer X; the signature is filler.
TBytes SignedList(const TBytes& Entries) {
  const TBytes AlgId = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  const TBytes Name = Tlv(0x30, Tlv(0x31, Tlv(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x01, 'X'})));
  const std::string T = "260101000000Z";
  const TBytes Time = Tlv(0x17, TBytes(T.begin(), T.end()));
  TBytes Tbs = {0x02, 0x01, 0x01};
  Append(Tbs, AlgId);
  Append(Tbs, Name);
  Append(Tbs, Time);
  Append(Tbs, Time);
  Append(Tbs, Tlv(0x30, Entries));
  TBytes List = Tlv(0x30, Tbs);
  Append(List, AlgId);
  Append(List, Tlv(0x03, TBytes(72, 0)));
  return Tlv(0x30, List);
}

// One entry with Count non-critical extensions of the ids 1.2.3.1 to
// 1.2.3.Count, each with an empty value.
TBytes MakeWideEntryCRL(int Count) {
  const std::string T = "260101000000Z";
  TBytes Extensions;
  Extensions.reserve(size_t(Count) * 12);
  for (int I = 1; I <= Count; ++I) {
    TBytes Id{0x2a, 0x03};
    TBytes Arc{uint8_t(I & 0x7f)};
    for (int V = I >> 7; V; V >>= 7) Arc.insert(Arc.begin(), uint8_t(0x80 | (V & 0x7f)));
    Append(Id, Arc);
    TBytes Extension = Tlv(0x06, Id);
    Append(Extension, Tlv(0x04, {}));
    Append(Extensions, Tlv(0x30, Extension));
  }
  TBytes Entry = Tlv(0x02, {0x01});
  Append(Entry, Tlv(0x17, TBytes(T.begin(), T.end())));
  Append(Entry, Tlv(0x30, Extensions));
  return SignedList(Tlv(0x30, Entry));
}

double OpenSSLRead(const std::string& File) {
  const std::string Cmd = "openssl crl -inform DER -noout -in " + File + " 2>/dev/null";
  return Seconds([&] {
    if (std::system(Cmd.c_str()) != 0) std::fprintf(stderr, "openssl failed on %s\n", File.c_str());
  });
}

}  // namespace

int main() {
  StartScKeys();
  const int Count = 100000;
  const TBytes Big = MakeCRL(Count);
  const TBytes Small = MakeCRL(1);
  const std::string BigFile = "/tmp/bench_crl_big.der", SmallFile = "/tmp/bench_crl_small.der";
  {
    TFileStream F(BigFile, fmCreate);
    F.WriteBuffer(Big);
    TFileStream S(SmallFile, fmCreate);
    S.WriteBuffer(Small);
  }
  TScCRL CRL;
  const double Import = Seconds([&] { CRL.ImportFromDER(Big); });
  const double Entries = Seconds([&] { CRL.GetRevokedCertificates(); });
  // A certificate of issuer X whose serial (50,000) is in the middle of the list.
  const std::string CertFile = "/tmp/bench_crl_cert.pem";
  const std::string MakeCert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null"
      " -subj /CN=X -days 1 -set_serial 50000 -out " + CertFile + " 2>/dev/null";
  double First = 0, PerLookup = 0;
  if (std::system(MakeCert.c_str()) == 0) {
    TScCertificate Cert;
    Cert.ImportFromFile(CertFile);
    std::remove(CertFile.c_str());
    TScCRLReason Reason;
    bool Revoked = false;
    First = Seconds([&] { Revoked = CRL.IsRevoked(&Cert, Reason); });
    if (!Revoked || Reason != crKeyCompromise) std::fprintf(stderr, "lookup gave the wrong answer\n");
    const int Lookups = 200000;
    PerLookup = Seconds([&] {
      for (int I = 0; I < Lookups; ++I) CRL.IsRevoked(&Cert, Reason);
    }) / Lookups;
  }
  double Start = 1e9, Whole = 1e9;
  for (int I = 0; I < 3; ++I) {
    Start = std::min(Start, OpenSSLRead(SmallFile));
    Whole = std::min(Whole, OpenSSLRead(BigFile));
  }
  const double Peer = std::max(Whole - Start, 1e-6);
  std::printf("CRL of %d entries, %zu bytes\n", Count, Big.size());
  std::printf("import (header, DER walk)   %8.1f ms\n", Import * 1e3);
  std::printf("entries decoded             %8.1f ms\n", Entries * 1e3);
  std::printf("first lookup (entry index)  %8.1f ms\n", First * 1e3);
  std::printf("later lookups               %8.2f us each\n", PerLookup * 1e6);
  std::printf("openssl crl -noout (parse)  %8.1f ms  (ours/openssl %.2fx)\n", Peer * 1e3,
              (Import + Entries + First) / Peer);
  std::printf("one entry of N extensions, import time per extension:\n");
  for (int N = 10000; N <= 160000; N *= 2) {
    const TBytes Wide = MakeWideEntryCRL(N);
    TScCRL W;
    const double T = Seconds([&] { W.ImportFromDER(Wide); });
    std::printf("  N = %6d  %8.1f ms  %6.2f us each\n", N, T * 1e3, T / N * 1e6);
  }
  if (!std::getenv("BENCH_CRL_KEEP")) {
    std::remove(BigFile.c_str());
    std::remove(SmallFile.c_str());
  }
  StopScKeys();
  return 0;
}
