// Every cryptographic primitive beside its anchor, in one table: digests and
// ciphers over 16 KiB messages (MB/s) beside `openssl speed -evp`, and
// ChaCha20-Poly1305, AES-128-GCM, AES-128-CBC and SHA-256 over short
// messages (16 bytes, and for ChaCha20-Poly1305 also 256 bytes and 1 KiB),
// where the cost of each call shows, beside `openssl speed -evp -bytes N`
// (ChaCha20-Poly1305 sealing and opening whole messages beside OpenSSL's
// library doing the same, see openssl_aead.cpp);
// the clock is read once per thousand calls on both sides; RSA, ECDSA,
// ECDH, Ed25519 and X25519 operations per second beside `openssl speed`;
// Argon2id beside the reference `argon2` command (Debian package argon2) on
// the same parameters. Both sides count processor time on the same pinned
// core, in turns, best of three rounds (see OpenSslSpeed.h); BENCH_CPU picks
// the core. Then the value and page encryptor, which has no anchor. Each row
// names the instructions its path took ("portable": none beyond x86-64).
// Under ACCESS_CPU_NO_AVX512=1 both sides run as on a processor without
// AVX-512 (see WithholdAvx512FromOpenSsl).
//
// bench_crypto [filter]: only the rows whose name contains filter.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "crypto/CRMontgomery.h"
#include "crypto/CryptoLayer.h"
#include "CodePaths.h"
#include "OpenSslSpeed.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScECCryptography.h"
#include "security/keys/ScArgon2.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeysLayer.h"

using namespace ax;

// bench_crypto_encryptor.cpp (the database encryptor's names clash with the
// security library's hash names, so it is compiled apart).
void EncryptorRows(const char* Filter);

namespace {

constexpr int32_t kMessage = 16384;
const char* Filter = nullptr;

bool Wanted(const char* Name) { return !Filter || std::strstr(Name, Filter); }

void Row(const char* Name, const bench::TSpeedPair& P, const char* Unit, const char* Anchor, const char* Path) {
  if (P.Theirs > 0)
    std::printf("%-26s %12.1f %-5s %-8s %12.1f %-5s %6.2fx  %s\n", Name, P.Ours, Unit, Anchor, P.Theirs,
                Unit, P.Ratio, Path);
  else
    std::printf("%-26s %12.1f %-5s %-8s %12s %-5s %7s  %s\n", Name, P.Ours, Unit, Anchor, "n/a", "", "", Path);
  std::fflush(stdout);
}

// A primitive over messages of Bytes (16 KiB unless given) beside `openssl
// speed -evp OpenSslName` on the same size.
void Bulk(const char* Name, const char* OpenSslName, const char* Path, const std::function<void()>& Fn,
          int32_t Bytes = kMessage) {
  if (Wanted(Name)) Row(Name, bench::Interleaved(Fn, Bytes, OpenSslName), "MB/s", "openssl", Path);
}

// Whole ChaCha20-Poly1305 messages of Bytes sealed or opened (Kind) through
// OpenSSL's library by the openssl_aead program beside this one, on the
// pinned core, in MB/s; negative when it was not built.
double OpenSslAeadMBps(const char* Kind, int32_t Bytes) {
  char Self[4096];
  const ssize_t N = readlink("/proc/self/exe", Self, sizeof Self - 1);
  if (N <= 0) return -1;
  Self[N] = 0;
  std::string Program(Self);
  Program = Program.substr(0, Program.rfind('/') + 1) + "openssl_aead";
  if (access(Program.c_str(), X_OK) != 0) return -1;
  const std::string Cmd =
      bench::OnPinnedCore() + Program + " " + Kind + " " + std::to_string(Bytes) + " 2>/dev/null";
  FILE* F = popen(Cmd.c_str(), "r");
  if (!F) return -1;
  double V = -1;
  if (std::fscanf(F, "%lf", &V) != 1) V = -1;
  return pclose(F) == 0 ? V : -1;
}

// Public-key operations per second beside column Column of the rates on the
// line of `openssl speed Algorithm` that contains Tag.
void PerSecond(const char* Name, const char* Algorithm, const char* Tag, size_t Column, const char* Path,
               const std::function<void()>& Fn) {
  if (!Wanted(Name)) return;
  const bench::TSpeedPair P = bench::BestOfTurns(
      [&] { return bench::PerCpuSecond(Fn); },
      [&] {
        const std::vector<double> R = bench::OpenSslRates(Algorithm, Tag);
        return R.size() > Column ? R[Column] : -1.0;
      });
  Row(Name, P, "/s", "openssl", Path);
}

// Calls Rows(label, message) for a message of each of Sizes bytes, cut from
// the front of Data; the label is "16 B", "1 KiB".
void ShortMessages(const TBytes& Data, const std::function<void(const char*, TBytes&)>& Rows,
                   std::initializer_list<int32_t> Sizes) {
  for (int32_t Size : Sizes) {
    TBytes Message(Data.begin(), Data.begin() + Size);
    const std::string Label =
        Size % 1024 == 0 ? std::to_string(Size / 1024) + " KiB" : std::to_string(Size) + " B";
    Rows(Label.c_str(), Message);
  }
}

void Symmetric() {
  TBytes Data(kMessage);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 131 + 7);
  const TBytes Key32(32, 0x42), Key16(16, 0x24), Nonce(12, 0x01), IV(16, 0x02);
  TBytes Tag;

  auto H256 = MakeRef<THash_SHA2_256>();
  Bulk("SHA-256", "sha256", Sha256CodePath(), [&] { H256->ComputeHash(Data); });
  auto H512 = MakeRef<THash_SHA2_512>();
  Bulk("SHA-512", "sha512", Sha512CodePath(), [&] { H512->ComputeHash(Data); });

  for (const auto& [Name, OpenSslName, Key] :
       {std::tuple{"AES-128-GCM", "aes-128-gcm", &Key16}, {"AES-256-GCM", "aes-256-gcm", &Key32}}) {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmGCM);
    C->SetKey(*Key);
    Bulk(Name, OpenSslName, C->CodePath(cmGCM), [&] {
      C->SetIV(Nonce);
      C->EncryptBytes(Data);
      C->GetTag(Tag);
    });
  }
  for (const auto& [Name, OpenSslName, Key] :
       {std::tuple{"AES-128-CBC", "aes-128-cbc", &Key16}, {"AES-256-CBC", "aes-256-cbc", &Key32}}) {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmCBC);
    C->SetKey(*Key);
    Bulk(Name, OpenSslName, C->CodePath(cmCBC), [&] {
      C->SetIV(IV);
      C->EncryptBytes(Data);
    });
  }
  // ChaCha20-Poly1305 as a TLS record layer drives it, beside OpenSSL's
  // library doing the same (openssl_aead): each call one whole message under a nonce of its own (so that nothing computed for
  // one message serves the next), the same 13 bytes of associated data;
  // sealing encrypts from block 1 and computes the tag, opening computes the
  // tag, compares it without an early exit and decrypts.
  auto CC = MakeRef<TCipher_Chacha20Poly1305>();
  CC->SetMode(cmCTR);
  CC->SetKey(Key32);
  const TBytes Aad(13, 0x17), Received(16, 0x5A);
  TBytes RecordNonce = Nonce;
  uint64_t Sequence = 0;
  const auto NextNonce = [&] {
    ++Sequence;
    for (int I = 0; I < 8; ++I) RecordNonce[4 + I] = Nonce[4 + I] ^ uint8_t(Sequence >> (56 - 8 * I));
    CC->SetIV(RecordNonce);
    CC->SetAuthData(Aad);
  };
  const auto Seal = [&](TBytes& Message) {
    return [&] {
      NextNonce();
      CC->IncrementCounter();
      CC->EncryptBytes(Message);
      CC->ComputeTag(Tag, Message, 0, int32_t(Message.size()));
    };
  };
  const auto Open = [&](TBytes& Message) {
    return [&] {
      NextNonce();
      CC->ComputeTag(Tag, Message, 0, int32_t(Message.size()));
      // The benchmark's messages are not sealed under these nonces: the
      // comparison is made and its answer ignored, as openssl's is.
      volatile int32_t Differs = ConstantTimeCompare(Tag.data(), Received.data(), 16);
      (void)Differs;
      CC->DecryptBytes(Message);
    };
  };
  const auto AeadRows = [&](const std::string& Name, TBytes& Message) {
    const int32_t Bytes = int32_t(Message.size());
    for (const char* Kind : {"seal", "open"}) {
      const std::string Label = Name + " " + Kind;
      if (!Wanted(Label.c_str())) continue;
      const std::function<void()> Fn =
          Kind[0] == 's' ? std::function<void()>(Seal(Message)) : std::function<void()>(Open(Message));
      const bench::TSpeedPair P = bench::BestOfTurns(
          [&] { return bench::MeasureMBps(Fn, Bytes, 1.0); },
          [&] { return OpenSslAeadMBps(Kind, Bytes); });
      Row(Label.c_str(), P, "MB/s", "EVP", ChaCha20Poly1305CodePath());
    }
  };
  AeadRows("ChaCha20-Poly1305", Data);
  ShortMessages(Data, [&](const char* Name, TBytes& Message) {
    AeadRows(std::string("ChaCha20-Poly1305 ") + Name, Message);
  }, {16, 256, 1024});
  ShortMessages(Data, [&](const char* Name, TBytes& Message) {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmGCM);
    C->SetKey(Key16);
    Bulk((std::string("AES-128-GCM ") + Name).c_str(), "aes-128-gcm", C->CodePath(cmGCM), [&] {
      C->SetIV(Nonce);
      C->EncryptBytes(Message);
      C->GetTag(Tag);
    }, int32_t(Message.size()));
    C->SetMode(cmCBC);
    C->SetKey(Key16);
    Bulk((std::string("AES-128-CBC ") + Name).c_str(), "aes-128-cbc", C->CodePath(cmCBC), [&] {
      C->SetIV(IV);
      C->EncryptBytes(Message);
    }, int32_t(Message.size()));
    Bulk((std::string("SHA-256 ") + Name).c_str(), "sha256", Sha256CodePath(),
         [&] { H256->ComputeHash(Message); }, int32_t(Message.size()));
  }, {16});
}

void Rsa() {
  // openssl speed signs and verifies a short digest: so do we, through the
  // key's digest entry (PKCS #1 v1.5, SHA-256).
  const TBytes Digest = MakeRef<THash_SHA2_256>()->ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
  for (int32_t Bits : {2048, 3072, 4096}) {
    const std::string Sign = "RSA-" + std::to_string(Bits) + " sign";
    const std::string Verify = "RSA-" + std::to_string(Bits) + " verify";
    if (!Wanted(Sign.c_str()) && !Wanted(Verify.c_str())) continue;
    TScKey K;
    K.Generate(aaRSA, Bits);
    TBytes Sig;
    K.SignHash(Sig, Digest, haSHA2_256);
    const std::string Algorithm = "rsa" + std::to_string(Bits);
    const std::string Tag = "rsa " + std::to_string(Bits) + " bits";
    // The key's moduli take the path a modulus of their size made now takes.
    const char* Path = TMontgomeryModulus(K.RSAData().P).CodePath();
    PerSecond(Sign.c_str(), Algorithm.c_str(), Tag.c_str(), 0, Path,
              [&] { K.SignHash(Sig, Digest, haSHA2_256); });
    PerSecond(Verify.c_str(), Algorithm.c_str(), Tag.c_str(), 1, TMontgomeryModulus(K.RSAData().PubMod).CodePath(),
              [&] { K.VerifyHash(Digest, Sig, haSHA2_256); });
  }
}

void PrimeCurves() {
  const TBytes Digest = MakeRef<THash_SHA2_256>()->ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
  struct TCurve {
    TScECName Name;
    const char* Label;      // our row name
    const char* Ecdsa;      // openssl speed's algorithm names
    const char* Ecdh;
    const char* Tag;        // on openssl's lines
  };
  for (const TCurve& C : {TCurve{secp256r1, "P-256", "ecdsap256", "ecdhp256", "(nistp256)"},
                          TCurve{secp384r1, "P-384", "ecdsap384", "ecdhp384", "(nistp384)"}}) {
    const std::string Sign = std::string("ECDSA ") + C.Label + " sign";
    const std::string Verify = std::string("ECDSA ") + C.Label + " verify";
    const std::string Derive = std::string("ECDH ") + C.Label + " derive";
    if (!Wanted(Sign.c_str()) && !Wanted(Verify.c_str()) && !Wanted(Derive.c_str())) continue;
    auto E = CreateECCryptography(C.Name);
    TScECData Key, Peer;
    E->GenerateKeyPair(Key, nullptr);
    E->GenerateKeyPair(Peer, nullptr);
    TBytes Sig;
    E->Sign(Sig, Digest, Key.PrivateKey);
    const char* Path = bench::PrimeCurvePath(E->GetBitCount());
    PerSecond(Sign.c_str(), C.Ecdsa, C.Tag, 0, Path, [&] { E->Sign(Sig, Digest, Key.PrivateKey); });
    PerSecond(Verify.c_str(), C.Ecdsa, C.Tag, 1, Path,
              [&] { E->Verify(Digest, Sig, Key.PublicPoint.get()); });
    // A key agreement: the private value times the peer's point.
    PerSecond(Derive.c_str(), C.Ecdh, C.Tag, 0, Path,
              [&] { E->MulPoint(Peer.PublicPoint.get(), Key.PrivateKey); });
  }
}

void BinaryCurve() {
  // A filter that names the curve shows all of its rows.
  if (!Wanted("ECDSA K-283 sign") && !Wanted("ECDSA K-283 verify")) return;
  const TBytes Digest = MakeRef<THash_SHA2_256>()->ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
  auto K283 = CreateECCryptography(sect283k1);
  TScECData Key;
  K283->GenerateKeyPair(Key, nullptr);
  TBytes Sig;
  K283->Sign(Sig, Digest, Key.PrivateKey);
  const auto Rows = [&](const char* Sign, const char* Verify) {
    // The binary-field products read the switch on every call.
    const char* Path = PublicKeyFastPaths() && CpuHas(TCpuFeature::Pclmul) ? "PCLMUL" : "portable";
    PerSecond(Sign, "ecdsak283", "(nistk283)", 0, Path, [&] { K283->Sign(Sig, Digest, Key.PrivateKey); });
    PerSecond(Verify, "ecdsak283", "(nistk283)", 1, Path,
              [&] { K283->Verify(Digest, Sig, Key.PublicPoint.get()); });
  };
  Rows("ECDSA K-283 sign", "ECDSA K-283 verify");
  // The same with the portable word products in place of the carry-less
  // multiply instruction.
  const bool Accel = SetCipherAcceleration(false);
  Rows("ECDSA K-283 sign, portable", "ECDSA K-283 verify, portable");
  SetCipherAcceleration(Accel);
}

void Edwards() {
  uint8_t Seed[32], Pub[32], Sig64[64], Out[32];
  const uint8_t U[32] = {9};
  for (int I = 0; I < 32; ++I) Seed[I] = uint8_t(I * 7 + 1);
  Ed25519PublicKey(Pub, Seed);
  const uint8_t Msg[32] = {1, 2, 3};
  Ed25519Sign(Sig64, Msg, sizeof Msg, Seed, Pub);
  // Ed25519 has no processor-specific code; X25519 takes the mulx/adx field
  // where the processor has it.
  PerSecond("Ed25519 sign", "ed25519", "(Ed25519)", 0, "portable",
            [&] { Ed25519Sign(Sig64, Msg, sizeof Msg, Seed, Pub); });
  PerSecond("Ed25519 verify", "ed25519", "(Ed25519)", 1, "portable",
            [&] { Ed25519Verify(Msg, sizeof Msg, Sig64, Pub); });
  PerSecond("X25519 derive", "ecdhx25519", "(X25519)", 0, X25519CodePath(), [&] { X25519(Out, Seed, U); });
}

void Argon2() {
  const char* Name = "Argon2id 64 MiB, t=3";
  if (!Wanted(Name)) return;
  TArgon2id A(32);
  A.Iterations = 3;
  A.MemorySize = 65536;
  A.DegreeOfParallelism = 1;
  A.Salt = TBytes{'s', 'o', 'm', 'e', 's', 'a', 'l', 't'};
  TBytes Tag;
  const TBytes Password{'p', 'w'};
  const std::string Cmd = bench::OnPinnedCore() +
                          "argon2 somesalt -id -t 3 -k 65536 -p 1 -l 32 -r >/dev/null 2>&1";
  const bench::TSpeedPair P = bench::BestOfTurns(
      [&] {
        const double T0 = bench::ThreadCpuSeconds();
        A.ComputeHash(Tag, Password);
        return 1.0 / (bench::ThreadCpuSeconds() - T0);
      },
      [&] {
        // The command's own CPU time (its start is a small part of a hash
        // this size); the shell's is not counted.
        const double T0 = bench::ChildrenCpuSeconds();
        if (std::system(("echo -n pw | " + Cmd).c_str()) != 0) return -1.0;
        return 1.0 / (bench::ChildrenCpuSeconds() - T0);
      },
      5);
  Row(Name, P, "/s", "argon2", Argon2CodePath());
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc > 1) Filter = Argv[1];
  StartScKeys();
  bench::WithholdAvx512FromOpenSsl(CpuAvx512Withheld());
  const int Core = bench::PinToOneCore();
  std::printf("# CPU time on core %d, best of 3 turns each side (Argon2id: 5)%s\n", Core,
              CpuAvx512Withheld() ? "; AVX-512 withheld from both sides" : "");
  std::printf("%-26s %12s %-5s %-8s %12s %-5s %7s  %s\n", "primitive", "ours", "", "anchor", "", "",
              "ratio", "our path");
  Symmetric();
  Rsa();
  PrimeCurves();
  BinaryCurve();
  Edwards();
  Argon2();
  EncryptorRows(Filter);
  StopScKeys();
  return 0;
}
