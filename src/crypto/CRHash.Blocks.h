// Block buffering and length padding shared by the block digests (MD2, the
// MD4/MD5/SHA-1/SHA-2 family, SHA-384/512). Internal to the crypto layer.
#pragma once

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/CRCryptoUtils.h"

namespace ax {

// Adds Count bytes of Data to a digest whose Total bytes so far leave
// Total % BlockSize of them waiting in Buffer. Every block completed goes to
// Compress(const uint8_t* Blocks, size_t N), whole blocks of Data straight
// from Data; the rest waits in Buffer.
template <size_t BlockSize, class TCompress>
inline void AbsorbBlocks(uint8_t (&Buffer)[BlockSize], uint64_t& Total, const uint8_t* Data,
                         size_t Count, TCompress&& Compress) {
  const size_t Pos = Total % BlockSize;
  Total += Count;
  if (Pos) {
    const size_t Take = std::min<size_t>(BlockSize - Pos, Count);
    std::memcpy(Buffer + Pos, Data, Take);
    Data += Take;
    Count -= Take;
    if (Pos + Take < BlockSize) return;
    Compress(static_cast<const uint8_t*>(Buffer), size_t(1));
  }
  if (const size_t Blocks = Count / BlockSize) {
    Compress(Data, Blocks);
    Data += Blocks * BlockSize;
    Count -= Blocks * BlockSize;
  }
  if (Count) std::memcpy(Buffer, Data, Count);
}

// The closing padding of the Merkle-Damgard digests: 0x80, zeros, and the
// message length in the last LengthBytes bytes of the final block, written by
// WriteLength(uint8_t* Field). Compresses the one or two blocks that makes.
template <size_t BlockSize, size_t LengthBytes, class TCompress, class TWriteLength>
inline void PadFinalBlock(uint8_t (&Buffer)[BlockSize], uint64_t Total, TCompress&& Compress,
                          TWriteLength&& WriteLength) {
  constexpr size_t LengthAt = BlockSize - LengthBytes;
  size_t P = Total % BlockSize;
  Buffer[P++] = 0x80;
  if (P > LengthAt) {
    std::memset(Buffer + P, 0, BlockSize - P);
    Compress(static_cast<const uint8_t*>(Buffer));
    P = 0;
  }
  std::memset(Buffer + P, 0, LengthAt - P);
  WriteLength(Buffer + LengthAt);
  Compress(static_cast<const uint8_t*>(Buffer));
}

// The closing of a Merkle-Damgard digest whose message ends with the first
// Count bytes of Data[0 .. Window), where Count (at most Window) is secret and
// only Window is public; Total bytes were absorbed before, Total % BlockSize
// of them waiting in Buffer. Every block that a message of Window bytes would
// need is built and compressed, one Compress(Block) each, whatever Count is;
// whether a byte is message, the 0x80 marker, zero or part of the length
// field is chosen by mask, and the chaining state after the block that closes
// the real message is kept by mask. So neither the number of compressions,
// the branches taken nor the addresses read depend on Count. State receives
// that chaining state. Window must stay below 2^30.
template <size_t BlockSize, size_t LengthBytes, class TWord, size_t Words, class TCompress>
inline void FinishSecretLength(uint8_t (&Buffer)[BlockSize], uint64_t Total, TWord (&State)[Words],
                               const uint8_t* Data, uint32_t Window, uint32_t Count,
                               bool BigEndianLength, TCompress&& Compress) {
  static_assert(LengthBytes == 8 || LengthBytes == 16);
  // The words below are read and written in the processor's byte order.
  static_assert(std::endian::native == std::endian::little);
  Count = MaskSelect(MaskGreaterOrEqual(Window, Count), Count, Window);
  const uint32_t Waiting = uint32_t(Total % BlockSize);
  // Where the marker goes, counted from the start of the waiting block.
  const uint32_t Marker = Waiting + Count;
  const uint32_t LastBlock = (Marker + uint32_t(LengthBytes)) / uint32_t(BlockSize);
  const uint32_t Blocks = (Waiting + Window + uint32_t(LengthBytes)) / uint32_t(BlockSize) + 1;
  const uint64_t Bytes = Total + Count;
  const uint64_t LowBits = Bytes << 3, HighBits = Bytes >> 61;
  uint8_t LengthField[LengthBytes];
  for (size_t I = 0; I < LengthBytes; ++I) {
    // I counts from the least significant byte of the bit count.
    const uint8_t V = uint8_t(I < 8 ? LowBits >> (8 * I) : HighBits >> (8 * (I - 8)));
    LengthField[BigEndianLength ? LengthBytes - 1 - I : I] = V;
  }
  TWord Kept[Words]{};
  uint8_t Block[BlockSize];
  for (uint32_t J = 0; J < Blocks; ++J) {
    // The barriers keep the compiler from counting the loops relative to a
    // secret position, which would make them steer by it.
    const uint32_t IsLast = MaskEqual(MaskBarrier(J), LastBlock);
    // The bytes that stand there (public places), then masked eight at a
    // time: the message's bytes kept, the marker set, the rest cleared.
    for (uint32_t K = 0; K < BlockSize; ++K) {
      const uint32_t At = J * uint32_t(BlockSize) + K;
      uint8_t B = 0;
      if (At < Waiting)
        B = Buffer[At];
      else if (At - Waiting < Window)
        B = Data[At - Waiting];
      Block[K] = B;
    }
    for (uint32_t K = 0; K < BlockSize; K += 8) {
      const uint32_t WordAt = MaskBarrier(J * uint32_t(BlockSize) + K);
      // How many of the word's bytes come before the marker, 0 to 8.
      const uint32_t Past = ~MaskGreaterOrEqual(Marker, WordAt);
      const uint32_t Ahead = MaskSelect(Past, 0, Marker - WordAt);
      const uint32_t Whole = MaskGreaterOrEqual(Ahead, 8);
      const uint32_t Kept8 = MaskSelect(Whole, 8, Ahead);
      // The low Kept8 bytes (two shifts, so that 8 gives 2^64 = 0, minus 1).
      const uint64_t Message = ((uint64_t(1) << (4 * Kept8)) << (4 * Kept8)) - 1;
      const uint64_t HasMarker = uint64_t(int64_t(int32_t(~Past & ~Whole)));
      const uint64_t MarkerByte = (uint64_t(0x80) << (8 * (Kept8 & 7))) & HasMarker;
      uint64_t Word;
      std::memcpy(&Word, Block + K, 8);
      Word = (Word & Message) | MarkerByte;
      std::memcpy(Block + K, &Word, 8);
    }
    for (size_t K = 0; K < LengthBytes; ++K)
      Block[BlockSize - LengthBytes + K] |= uint8_t(LengthField[K] & IsLast);
    Compress(static_cast<const uint8_t*>(Block));
    const TWord Keep = TWord(int64_t(int32_t(IsLast)));
    for (size_t W = 0; W < Words; ++W) Kept[W] |= State[W] & Keep;
  }
  std::memcpy(State, Kept, sizeof Kept);
  std::memset(Buffer, 0, BlockSize);
}

// A processor-instruction switch: on by default where Available() says the
// processor has the instructions, and never on where it has not.
class THashCpuSwitch {
 public:
  explicit constexpr THashCpuSwitch(bool (*Available)() noexcept) : Available_(Available) {}
  bool Enabled() noexcept {
    int V = State_.load(std::memory_order_relaxed);
    if (V < 0) {
      V = Available_() ? 1 : 0;
      State_.store(V, std::memory_order_relaxed);
    }
    return V == 1;
  }
  void Set(bool On) noexcept { State_.store(On && Available_() ? 1 : 0, std::memory_order_relaxed); }

 private:
  bool (*Available_)() noexcept;
  std::atomic<int> State_{-1};  // -1: not decided yet
};

}  // namespace ax
