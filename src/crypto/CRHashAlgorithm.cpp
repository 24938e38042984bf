/*
 * Implements the flow shared by every digest: the Transform calls feed pieces through the class's
 * HashData, and a final block or ComputeHash(Range) finishes with FinishHash, whose digest
 * SetLastDigest keeps in Hash after wiping the one before. State reads 1 from a
 * TransformBlock(Copy) until a final block sets it to 0. ComputeHashRange also calls Initialize so
 * the object is ready for the next message; TransformFinalBlock does not.
 */
#include "crypto/CRHashAlgorithm.h"

#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "rtl/WipedBytes.h"

namespace ax {

bool THashAlgorithm::CheckHashRange(const TBytes& Buffer, int32_t Offset,
                                    int32_t Count) {
  // Nothing to absorb returns before CheckRange, so a bad Offset with an empty range raises
  // nothing.
  if (Buffer.empty() || Count <= 0) return false;
  CheckRange(Buffer.size(), Offset, Count);
  return true;
}

void THashAlgorithm::TransformBlock(const TBytes& Buffer, int32_t Offset,
                                    int32_t Count) {
  State = 1;
  HashData(Buffer, Offset, Count);
}

int32_t THashAlgorithm::TransformBlockCopy(const TBytes& InBuffer,
                                           int32_t InOffset, int32_t Count,
                                           TBytes& OutBuffer, int32_t OutOffset) {
  State = 1;
  HashData(InBuffer, InOffset, Count);
  // No copy when output is the input at the same offset; memmove handles overlapping ranges within
  // one array.
  if (Count > 0 && (&OutBuffer != &InBuffer || OutOffset != InOffset)) {
    CheckRange(InBuffer.size(), InOffset, Count);
    CheckRange(OutBuffer.size(), OutOffset, Count);
    std::memmove(OutBuffer.data() + OutOffset, InBuffer.data() + InOffset,
                 static_cast<size_t>(Count));
  }
  // Returns Count as given, even when it is zero or negative and nothing was copied.
  return Count;
}

void THashAlgorithm::TransformFinalBlock(const TBytes& Buffer, int32_t Offset,
                                         int32_t Count) {
  HashData(Buffer, Offset, Count);
  SetLastDigest(FinishHash());
  State = 0;
}

void THashAlgorithm::TransformFinalBytes(const TBytes& Buffer, int32_t Count) {
  TransformFinalBlock(Buffer, 0, Count);
}

TBytes THashAlgorithm::FinishHashSecretLength(const uint8_t*, int32_t, uint32_t) {
  throw Exception("Invalid hash algorithm");
}

TBytes THashAlgorithm::ComputeHash(const TBytes& Bytes) {
  // A size above INT32_MAX would wrap in the cast below, so it raises instead.
  if (Bytes.size() > static_cast<size_t>(INT32_MAX)) RaiseInvalidInputArgs();
  return ComputeHashRange(Bytes, 0, static_cast<int32_t>(Bytes.size()));
}

TBytes THashAlgorithm::ComputeHashRange(const TBytes& Bytes, int32_t Offset,
                                        int32_t Count) {
  HashData(Bytes, Offset, Count);
  SetLastDigest(FinishHash());
  // The next ComputeHash starts a fresh message; Hash keeps this digest.
  Initialize();
  return Hash;
}

void THashAlgorithm::SetLastDigest(TBytes Digest) {
  // A digest may be a secret (a keyed hash's value, a derived key): the one
  // it replaces is wiped before its memory goes back, as is the last one
  // when the object ends.
  WipeBytes(Hash);
  Hash = std::move(Digest);
}

THashAlgorithm::~THashAlgorithm() { WipeBytes(Hash); }

}  // namespace ax
