// Block buffering and length padding shared by the block digests (MD2, the
// MD4/MD5/SHA-1/SHA-2 family, SHA-384/512). Internal to the crypto layer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
