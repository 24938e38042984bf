/*
 * Derives TLS 1.0 to 1.2 key material. TExpansionDeriveBytes turns an HMAC key and a seed into a
 * byte stream, one block at a time, and ReadBlockStream serves any count of bytes from it across
 * calls. The two PRF classes wrap one or two such streams, and CreateTLSPRF picks between them by
 * protocol. The master secret, the Finished data and the record keys are each read from one fresh
 * PRF. DeriveTLSKeys must read the key block in its fixed order, because each GetBytes continues
 * where the previous one stopped.
 */
#include "security/tls/ScTLSPRF.h"

#include <algorithm>

#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "crypto/ScConsts.h"

namespace ax {

// A(1) = HMAC(seed) is computed and the first block is filled here, so a Position_ of 0 already
// points at readable bytes.
TExpansionDeriveBytes::TExpansionDeriveBytes(const THashAlgorithmClass& HashClass,
                                             const TBytes& Secret, const TBytes& Seed) {
  if (!HashClass || Seed.empty()) throw EScError(seInvalidInputArgs);
  Hmac_ = MakeRef<THMAC>(HashClass, Secret);
  Seed_ = Seed;
  A_ = Hmac_->ComputeHash(Seed_);  // A(1)
  NextBlock();
}

TExpansionDeriveBytes::~TExpansionDeriveBytes() {
  WipeBytes(Seed_);
  WipeBytes(Block_);
  WipeBytes(A_);
}

// Hmac_ serves two separate hashes, so each one starts with Initialize. The old block and A are
// wiped before they are replaced. With SHA-256 each call yields 32 bytes, so a 48-byte master
// secret takes two blocks.
void TExpansionDeriveBytes::NextBlock() {
  // block i = HMAC(A(i) || seed); A(i+1) = HMAC(A(i))
  Hmac_->Initialize();
  Hmac_->HashData(A_, 0, int32_t(A_.size()));
  Hmac_->HashData(Seed_, 0, int32_t(Seed_.size()));
  WipeBytes(Block_);
  Block_ = Hmac_->FinishHash();
  Hmac_->Initialize();
  TBytes Next = Hmac_->ComputeHash(A_);
  WipeBytes(A_);
  A_ = std::move(Next);
  Position_ = 0;
}

// A new block is fetched only once Position has reached the end of the current one, so a read that
// stops mid-block leaves the rest for the next call. Example: block of 32, Position 20, Count 30
// takes 12 bytes, fetches a block, takes 18 and leaves Position at 18. Count 0 returns empty
// without fetching.
TBytes ReadBlockStream(int32_t Count, TBytes& Block, int32_t& Position,
                       const std::function<void()>& NextBlock) {
  if (Count < 0) throw EScError(seInvalidInputArgs);
  TBytes Out;
  Out.reserve(size_t(Count));
  while (int32_t(Out.size()) < Count) {
    if (Position >= int32_t(Block.size())) NextBlock();
    const int32_t Take = std::min(Count - int32_t(Out.size()), int32_t(Block.size()) - Position);
    Out.insert(Out.end(), Block.begin() + Position, Block.begin() + Position + Take);
    Position += Take;
  }
  return Out;
}

TBytes TExpansionDeriveBytes::GetBytes(int32_t Count) {
  return ReadBlockStream(Count, Block_, Position_, [this] { NextBlock(); });
}

namespace {

// The label's bytes come directly before the seed, with no separator between them.
TBytes LabelAndSeed(const std::string& Label, const TBytes& Seed) {
  if (Label.empty()) throw EScError(seInvalidInputArgs);
  TBytes Out(Label.begin(), Label.end());
  Out.insert(Out.end(), Seed.begin(), Seed.end());
  return Out;
}

}  // namespace

TPseudoRandomDeriveBytes1::TPseudoRandomDeriveBytes1(const TBytes& Secret,
                                                     const std::string& Label,
                                                     const TBytes& Seed) {
  TBytes FullSeed = LabelAndSeed(Label, Seed);
  // Half is rounded up, so an odd middle byte goes into both halves. A 5-byte secret gives Half 3,
  // S1 = bytes 0..2 and S2 = bytes 2..4. An empty secret gives two empty halves.
  const size_t Half = (Secret.size() + 1) / 2;
  TBytes S1(Secret.begin(), Secret.begin() + ptrdiff_t(Half));
  TBytes S2(Secret.end() - ptrdiff_t(Half), Secret.end());
  MD5_ = std::make_unique<TExpansionDeriveBytes>(HashClassOf<THash_MD5>(), S1, FullSeed);
  SHA1_ = std::make_unique<TExpansionDeriveBytes>(HashClassOf<THash_SHA1>(), S2, FullSeed);
  WipeBytes(S1);
  WipeBytes(S2);
  WipeBytes(FullSeed);
}

// Both streams are read for the same Count, which keeps them in step across calls; the result is
// their byte-wise XOR.
TBytes TPseudoRandomDeriveBytes1::GetBytes(int32_t Count) {
  TBytes Out = MD5_->GetBytes(Count);
  TBytes Other = SHA1_->GetBytes(Count);
  for (size_t I = 0; I < Out.size(); ++I) Out[I] ^= Other[I];
  WipeBytes(Other);
  return Out;
}

TPseudoRandomDeriveBytes12::TPseudoRandomDeriveBytes12(const TBytes& Secret,
                                                       const std::string& Label,
                                                       const TBytes& Seed,
                                                       TScHashAlgorithm Hash) {
  TBytes FullSeed = LabelAndSeed(Label, Seed);
  // Any hash other than haSHA2_384, including none, selects SHA-256.
  const THashAlgorithmClass Class =
      Hash == haSHA2_384 ? HashClassOf<THash_SHA2_384>() : HashClassOf<THash_SHA2_256>();
  Stream_ = std::make_unique<TExpansionDeriveBytes>(Class, Secret, FullSeed);
  WipeBytes(FullSeed);
}

TBytes TPseudoRandomDeriveBytes12::GetBytes(int32_t Count) { return Stream_->GetBytes(Count); }

std::unique_ptr<TPseudoRandomDeriveBytes> CreateTLSPRF(TScSSLProtocol Protocol,
                                                       const TBytes& Secret,
                                                       const std::string& Label,
                                                       const TBytes& Seed,
                                                       TScHashAlgorithm Hash) {
  // Any other protocol value raises seInvalidInputArgs.
  if (Protocol == spTls1 || Protocol == spTls11)
    return std::make_unique<TPseudoRandomDeriveBytes1>(Secret, Label, Seed);
  if (Protocol == spTls12) return std::make_unique<TPseudoRandomDeriveBytes12>(Secret, Label, Seed, Hash);
  throw EScError(seInvalidInputArgs);
}

TBytes DeriveTLSMasterSecret(TScSSLProtocol Protocol, TScHashAlgorithm Hash,
                             const TBytes& PreMasterSecret, const std::string& Label,
                             const TBytes& Seed) {
  return CreateTLSPRF(Protocol, PreMasterSecret, Label, Seed, Hash)->GetBytes(48);
}

TBytes ComputeTLSFinished(TScSSLProtocol Protocol, TScHashAlgorithm Hash,
                          const TBytes& MasterSecret, TScSSLConnectionEnd End,
                          const TBytes& TranscriptHash) {
  // Only ceClient selects the client label; any other end gets the server label.
  const char* Label = End == ceClient ? "client finished" : "server finished";
  return CreateTLSPRF(Protocol, MasterSecret, Label, TranscriptHash, Hash)->GetBytes(12);
}

namespace {

// Only GCM counts as AEAD here, so a GCM suite gets no MAC keys and no IV set on its ciphers.
bool IsAEADSuite(const TCipherDefinition& D) { return D.Mode == cmGCM; }

int32_t MacKeyLength(const TCipherDefinition& D) {
  return IsAEADSuite(D) ? 0 : CipherFactory::GetHashSize(D.Hash);
}

}  // namespace

// Two copies of each part, one per side. For example, MAC 20, key 16 and IV 16 give 2*(20+16+16) =
// 104; GCM with key 16 and IV 4 gives 2*(0+16+4) = 40.
int32_t TLSKeyBlockLength(TScSSLCipherAlgorithm Suite) {
  const TCipherDefinition& D = TCipherSuites::Definition(Suite);
  return 2 * (MacKeyLength(D) + D.KeySize + D.IVSize);
}

std::unique_ptr<TCipherSuite> DeriveTLSKeys(TScSSLProtocol Protocol, TScSSLCipherAlgorithm Suite,
                                            const TBytes& MasterSecret,
                                            const TBytes& ClientRandom,
                                            const TBytes& ServerRandom,
                                            TScSSLConnectionEnd End) {
  const TCipherDefinition& D = TCipherSuites::Definition(Suite);
  // Only suites with a cipher class and a CBC or GCM mode get past this check.
  if (!D.CipherClass || (D.Mode != cmCBC && D.Mode != cmGCM)) throw EScError(seInvalidInputArgs);
  // The key-expansion seed is server random then client random, the opposite order to the master
  // secret's seed.
  TBytes Seed = ServerRandom;
  Seed.insert(Seed.end(), ClientRandom.begin(), ClientRandom.end());
  auto Prf = CreateTLSPRF(Protocol, MasterSecret, "key expansion", Seed, D.Hash);
  WipeBytes(Seed);
  const int32_t MacLength = MacKeyLength(D);
  // The reads follow the key block's layout, so this order cannot change. For AEAD suites
  // MacLength is 0 and both MAC buffers stay empty.
  TBytes ClientMac = Prf->GetBytes(MacLength), ServerMac = Prf->GetBytes(MacLength);
  TBytes ClientKey = Prf->GetBytes(D.KeySize), ServerKey = Prf->GetBytes(D.KeySize);
  TBytes ClientIV = Prf->GetBytes(D.IVSize), ServerIV = Prf->GetBytes(D.IVSize);

  // The cipher is keyed here, and gets an IV only for CBC. AEAD IVs are kept in LocalIV and
  // RemoteIV instead.
  auto MakeCipher = [&](const TBytes& Key, const TBytes& IV) {
    Ref<TSymmetricAlgorithm> C = D.CipherClass.Create();
    // ChaCha20-Poly1305 is listed with the AEAD mode but keyed as a stream.
    if (!dynamic_cast<TCipher_Chacha20Poly1305*>(C.Get())) C->SetMode(D.Mode);
    C->SetKey(Key);
    if (!IsAEADSuite(D)) C->SetIV(IV);
    return C;
  };
  auto Result = New<TCipherSuite>();
  const bool Client = End == ceClient;
  // The local side's key and IV encrypt and the peer's decrypt, so client and server mirror each
  // other.
  Result->Encryptor = MakeCipher(Client ? ClientKey : ServerKey, Client ? ClientIV : ServerIV);
  Result->Decryptor = MakeCipher(Client ? ServerKey : ClientKey, Client ? ServerIV : ClientIV);
  if (IsAEADSuite(D)) {
    Result->LocalIV = Client ? ClientIV : ServerIV;
    Result->RemoteIV = Client ? ServerIV : ClientIV;
  } else {
    const THashAlgorithmClass HashClass = CipherFactory::GetHashClass(D.Hash);
    Result->LocalMac = MakeRef<THMAC>(HashClass, Client ? ClientMac : ServerMac);
    Result->RemoteMac = MakeRef<THMAC>(HashClass, Client ? ServerMac : ClientMac);
    Result->LocalIV = Client ? ClientIV : ServerIV;
    Result->RemoteIV = Client ? ServerIV : ClientIV;
  }
  // The six local key-block buffers are wiped once the cipher and HMAC objects have been built
  // from them.
  for (TBytes* B : {&ClientMac, &ServerMac, &ClientKey, &ServerKey, &ClientIV, &ServerIV})
    WipeBytes(*B);
  return Result;
}

}  // namespace ax
