// The pseudo-random functions of TLS 1.0 to 1.2: the P_hash expansion, the
// MD5 and SHA-1 PRF of TLS 1.0 and 1.1 and the single-hash PRF of TLS 1.2;
// and the derivations built on them (master secret, Finished verify data).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "security/asn1/ScHMAC.h"
#include "security/tls/ScSSLTypes.h"

namespace ax {

// Count bytes of a stream made of blocks: the rest of Block from Position on,
// then each block NextBlock() puts into Block (resetting Position to 0).
// seInvalidInputArgs for a negative Count. Shared by the TLS 1.2 expansion
// and the TLS 1.3 HKDF expansion.
TBytes ReadBlockStream(int32_t Count, TBytes& Block, int32_t& Position,
                       const std::function<void()>& NextBlock);

// P_hash(secret, seed) as a byte stream: successive GetBytes calls continue
// where the last one stopped.
class TExpansionDeriveBytes {
 public:
  // A missing hash class or an empty seed raises seInvalidInputArgs; an
  // empty secret is allowed.
  TExpansionDeriveBytes(const THashAlgorithmClass& HashClass, const TBytes& Secret,
                        const TBytes& Seed);
  ~TExpansionDeriveBytes();
  TExpansionDeriveBytes(const TExpansionDeriveBytes&) = delete;
  TExpansionDeriveBytes& operator=(const TExpansionDeriveBytes&) = delete;
  // seInvalidInputArgs for a negative Count.
  TBytes GetBytes(int32_t Count);

 private:
  void NextBlock();

  Ref<THMAC> Hmac_;
  TBytes Seed_;
  TBytes Block_;
  int32_t Position_ = 0;
  TBytes A_;
};

class TPseudoRandomDeriveBytes {
 public:
  virtual ~TPseudoRandomDeriveBytes() = default;
  virtual TBytes GetBytes(int32_t Count) = 0;
};

// TLS 1.0 and 1.1: P_MD5 over the first half of the secret XOR P_SHA1 over
// the second half (an odd middle byte belongs to both).
class TPseudoRandomDeriveBytes1 : public TPseudoRandomDeriveBytes {
 public:
  // An empty label raises seInvalidInputArgs.
  TPseudoRandomDeriveBytes1(const TBytes& Secret, const std::string& Label, const TBytes& Seed);
  TBytes GetBytes(int32_t Count) override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> MD5_;
  std::unique_ptr<TExpansionDeriveBytes> SHA1_;
};

// TLS 1.2: P_SHA384 when Hash is haSHA2_384, P_SHA256 for any other hash.
class TPseudoRandomDeriveBytes12 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes12(const TBytes& Secret, const std::string& Label, const TBytes& Seed,
                             TScHashAlgorithm Hash);
  TBytes GetBytes(int32_t Count) override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> Stream_;
};

// The PRF of Protocol (TLS 1.0 .. 1.2) with the suite hash Hash.
std::unique_ptr<TPseudoRandomDeriveBytes> CreateTLSPRF(TScSSLProtocol Protocol,
                                                       const TBytes& Secret,
                                                       const std::string& Label,
                                                       const TBytes& Seed,
                                                       TScHashAlgorithm Hash);

// The 48-byte master secret: PRF(pre-master, Label, Seed), where Label is
// "master secret" (Seed = client random || server random) or "extended
// master secret" (Seed = session hash).
TBytes DeriveTLSMasterSecret(TScSSLProtocol Protocol, TScHashAlgorithm Hash,
                             const TBytes& PreMasterSecret, const std::string& Label,
                             const TBytes& Seed);

// The 12 bytes of a Finished body of the given end.
TBytes ComputeTLSFinished(TScSSLProtocol Protocol, TScHashAlgorithm Hash,
                          const TBytes& MasterSecret, TScSSLConnectionEnd End,
                          const TBytes& TranscriptHash);

// The record objects of a TLS 1.0 .. 1.2 suite from the key block
// PRF(master secret, "key expansion", server random || client random): client
// MAC key, server MAC key, client key, server key, client IV, server IV (no
// MAC keys for AEAD suites, whose IVs are the implicit parts). End's own
// side becomes the encryptor. Suites other than CBC or AEAD raise
// seInvalidInputArgs.
std::unique_ptr<TCipherSuite> DeriveTLSKeys(TScSSLProtocol Protocol, TScSSLCipherAlgorithm Suite,
                                            const TBytes& MasterSecret,
                                            const TBytes& ClientRandom,
                                            const TBytes& ServerRandom, TScSSLConnectionEnd End);
// The length of that key block.
int32_t TLSKeyBlockLength(TScSSLCipherAlgorithm Suite);

}  // namespace ax
