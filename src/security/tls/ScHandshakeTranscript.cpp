/*
 * Keeps the transcript in Data_, of which only the first Length_ bytes hold messages, and caches
 * its hash in Hash_, with HashedLength_ recording the length it covers; SetProtocol, Truncate and
 * Clear set HashedLength_ to -1 so the next GetTranscriptHash recomputes. Dropped bytes are
 * zero-filled and a replaced buffer is wiped.
 */
#include "security/tls/ScHandshakeTranscript.h"

#include <algorithm>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"

namespace ax {

void THandshakeTranscript::SetProtocol(TScSSLProtocol Protocol, TScHashAlgorithm SuiteHash) {
  Protocol_ = Protocol;
  SuiteHash_ = SuiteHash;
  HashedLength_ = -1;
}

void THandshakeTranscript::AddToTranscript(const THandshakeMessage& Message) {
  // Steps back by the header size so the header is recorded together with the body.
  const int32_t Start = Message.BodyStart() - HandshakeHeaderSize;
  AppendTranscript(Message.Buffer(), Start, Message.End() - Start);
}

void THandshakeTranscript::AppendTranscript(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Count == 0) return;
  CheckRange(Buffer.size(), Offset, Count);
  // Summed in 64 bits so a total past INT32_MAX is refused instead of wrapping.
  const int64_t Need = int64_t(Length_) + Count;
  if (Need > INT32_MAX) throw EScError(seInvalidInputArgs);
  if (Need > int64_t(Data_.size())) {
    // x 1.5 (16,384 the first time), or exactly what is needed when more.
    int64_t Grown = Data_.empty() ? 16384 : int64_t(Data_.size()) * 3 / 2;
    Grown = std::max(Grown, Need);
    // With 16,384 bytes full and 100 more needed, 24,576 are allocated; with 30,000 more needed,
    // exactly 46,384.
    TBytes Bigger(size_t(std::min<int64_t>(Grown, INT32_MAX)), 0);
    std::copy(Data_.begin(), Data_.begin() + Length_, Bigger.begin());
    // The old buffer is wiped before it is dropped, so the copied messages leave no second copy
    // behind.
    WipeBytes(Data_);
    Data_ = std::move(Bigger);
  }
  std::copy(Buffer.begin() + Offset, Buffer.begin() + Offset + Count, Data_.begin() + Length_);
  Length_ += Count;
}

TBytes THandshakeTranscript::Compute() const {
  if (Protocol_ <= spTls11) {
    // MD5 then SHA-1, 36 bytes.
    TBytes Out = THash_MD5().ComputeHashRange(Data_, 0, Length_);
    const TBytes Sha = THash_SHA1().ComputeHashRange(Data_, 0, Length_);
    Out.insert(Out.end(), Sha.begin(), Sha.end());
    return Out;
  }
  if (SuiteHash_ == haSHA2_384) return THash_SHA2_384().ComputeHashRange(Data_, 0, Length_);
  return THash_SHA2_256().ComputeHashRange(Data_, 0, Length_);
}

const TBytes& THandshakeTranscript::GetTranscriptHash() {
  // Recomputes only when the length differs from the one last hashed; HashComputations_ counts the
  // recomputations.
  if (HashedLength_ != Length_) {
    WipeBytes(Hash_);
    Hash_ = Compute();
    HashedLength_ = Length_;
    ++HashComputations_;
  }
  return Hash_;
}

void THandshakeTranscript::ReplaceWithMessageHash() {
  TBytes Hash = GetTranscriptHash();
  std::fill(Data_.begin(), Data_.begin() + Length_, 0);
  Length_ = 0;
  TBytes Message(HandshakeHeaderSize + Hash.size(), 0);
  Message[0] = TScLayersHelper::HandshakeTypeCode(htMessageHash);
  // Only the low length byte is set: the hash is at most 48 bytes, so the upper two length bytes
  // stay zero.
  Message[3] = uint8_t(Hash.size());
  std::copy(Hash.begin(), Hash.end(), Message.begin() + HandshakeHeaderSize);
  AppendTranscript(Message, 0, int32_t(Message.size()));
  WipeBytes(Hash);
}

void THandshakeTranscript::Truncate(int32_t Length) {
  if (Length < 0 || Length > Length_) throw EScError(seInvalidInputArgs);
  if (Length == Length_) return;
  std::fill(Data_.begin() + Length, Data_.begin() + Length_, 0);
  Length_ = Length;
  WipeBytes(Hash_);
  HashedLength_ = -1;
}

void THandshakeTranscript::Clear() {
  std::fill(Data_.begin(), Data_.begin() + Length_, 0);
  Length_ = 0;
  WipeBytes(Hash_);
  HashedLength_ = -1;
}

}  // namespace ax
