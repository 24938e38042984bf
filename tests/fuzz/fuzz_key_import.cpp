// libFuzzer target for key and certificate import. The first input byte
// chooses the reader (modulo 4), the rest is what it reads:
//   0  TScKey::ImportFrom: the text forms (PEM, OpenSSH, PuTTY, RFC 4716,
//      SSH2) and the binary ones, as detection finds them;
//   1  TScKey::ImportPKCS1 as an EC key: a SubjectPublicKeyInfo or a SEC 1
//      private key, the curve named or given by explicit parameters;
//   2  TScKey::ImportPKCS8;
//   3  a certificate, DER or PEM: its names, dates, extensions and key, and
//      its signature checked with that key.
// A key that imports is used: its fingerprint, a verification of a fixed
// signature, a signature of its own when it is private, its export. A
// finding is a crash, a sanitizer report, a run past the time-out, or an
// exception other than the library's (ax::Exception), which aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeysLayer.h"

namespace {

using namespace ax;

// Keys wider than this are read but not used: an RSA or DSA operation on a
// modulus of many thousand bits is slow by nature, not a finding.
constexpr int32_t kUsedBits = 4096;

// Runs F; the library's own errors end it quietly.
template <class TFn>
void Quietly(TFn&& F) {
  try {
    F();
  } catch (const Exception&) {
  }
}

void Use(TScKey& K) {
  if (!K.Ready() || K.BitCount() > kUsedBits) return;
  const TBytes Hash(32, 0x5A);
  Quietly([&] {
    TBytes Print;
    K.GetFingerprint(haSHA2_256, Print);
  });
  // (r, s) = (1, 1) as DER: a signature every ECDSA check must end on.
  const TBytes Pair{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  Quietly([&] { (void)K.VerifyHash(Hash, Pair, haSHA2_256, TScPaddingMode::pmPKCS1); });
  if (K.IsPrivate()) {
    Quietly([&] {
      TBytes Signature;
      K.SignHash(Signature, Hash, haSHA2_256, TScPaddingMode::pmPKCS1);
      (void)K.VerifyHash(Hash, Signature, haSHA2_256, TScPaddingMode::pmPKCS1);
    });
  }
  Quietly([&] {
    TMemoryStream Out;
    K.ExportTo(&Out, true);
  });
}

void ReadCertificate(const TBytes& Body) {
  TScCertificate C;
  TMemoryStream S;
  if (!Body.empty()) S.WriteBuffer(Body.data(), int64_t(Body.size()));
  S.SetPosition(0);
  C.ImportFromStream(&S);
  Quietly([&] { (void)C.GetSubject(); });
  Quietly([&] { (void)C.GetIssuer(); });
  Quietly([&] { (void)C.GetNotBefore(); });
  Quietly([&] { (void)C.GetNotAfter(); });
  Quietly([&] { (void)C.GetSerialNumber(); });
  Quietly([&] { (void)C.GetExtensions()->Count(); });
  Quietly([&] { (void)C.GetSubjectKeyIdentifier(); });
  Quietly([&] { (void)C.HasExplicitCurveParameters(); });
  Quietly([&] {
    std::shared_ptr<TScKey> K = C.GetKey();
    if (K) Use(*K);
  });
  Quietly([&] { (void)C.VerifySignature(&C); });
}

void Import(uint8_t Reader, const TBytes& Body) {
  if (Reader == 3) return ReadCertificate(Body);
  TScKey K;
  switch (Reader) {
    case 0: {
      TMemoryStream S;
      if (!Body.empty()) S.WriteBuffer(Body.data(), int64_t(Body.size()));
      S.SetPosition(0);
      K.ImportFrom(&S, "");
      break;
    }
    case 1:
      K.ImportPKCS1(Body, aaEC, false);
      if (!K.Ready()) K.ImportPKCS1(Body, aaEC, true);
      break;
    default: K.ImportPKCS8(Body); break;
  }
  Use(K);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Started = [] {
    StartScKeys();
    return true;
  }();
  (void)Started;
  if (Size < 1) return 0;
  try {
    Import(Data[0] % 4, TBytes(Data + 1, Data + Size));
  } catch (const Exception&) {
  } catch (...) {
    std::abort();
  }
  return 0;
}
