#include "security/tls/ScTLSPRF.h"

#include <algorithm>

#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"

namespace ax {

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

TBytes TExpansionDeriveBytes::GetBytes(int32_t Count) {
  if (Count < 0) throw EScError(seInvalidInputArgs);
  TBytes Out;
  Out.reserve(size_t(Count));
  while (int32_t(Out.size()) < Count) {
    if (Position_ >= int32_t(Block_.size())) NextBlock();
    const int32_t Take =
        std::min(Count - int32_t(Out.size()), int32_t(Block_.size()) - Position_);
    Out.insert(Out.end(), Block_.begin() + Position_, Block_.begin() + Position_ + Take);
    Position_ += Take;
  }
  return Out;
}

namespace {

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
  const size_t Half = (Secret.size() + 1) / 2;
  TBytes S1(Secret.begin(), Secret.begin() + ptrdiff_t(Half));
  TBytes S2(Secret.end() - ptrdiff_t(Half), Secret.end());
  MD5_ = std::make_unique<TExpansionDeriveBytes>(HashClassOf<THash_MD5>(), S1, FullSeed);
  SHA1_ = std::make_unique<TExpansionDeriveBytes>(HashClassOf<THash_SHA1>(), S2, FullSeed);
  WipeBytes(S1);
  WipeBytes(S2);
  WipeBytes(FullSeed);
}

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
  const char* Label = End == ceClient ? "client finished" : "server finished";
  return CreateTLSPRF(Protocol, MasterSecret, Label, TranscriptHash, Hash)->GetBytes(12);
}

}  // namespace ax
