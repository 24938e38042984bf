// Argon2 memory-hard password hashing of RFC 9106 (version 0x13) in its three
// variants. The key-file reader derives keys of passphrase-protected files
// with it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rtl/Object.h"
#include "rtl/Types.h"

namespace ax {

// One 1024-byte block as 128 little-endian 64-bit words.
using TArgon2Block = std::array<uint64_t, 128>;
// One lane: its blocks in index order.
using TArgon2Lane = std::vector<TArgon2Block>;
using TArgon2LaneArray = std::vector<TArgon2Lane>;

// The pseudo-random values J1 (low 32 bits) and J2 (high 32 bits) of the
// positions of one segment.
class IArgon2PseudoRands : public TInterfacedObject {
  AX_CLASS(IArgon2PseudoRands, TInterfacedObject)
 public:
  virtual uint64_t GetRand(int32_t Index, int32_t Lane, int32_t PrevIndex) = 0;
};

class TArgon2 : public TObject {
  AX_CLASS(TArgon2, TObject)
 public:
  explicit TArgon2(int32_t HashLength) : FHashLength(HashLength) {}

  TBytes AssociatedData;  // X, may be empty
  TBytes Salt;            // S
  TBytes Secret;          // K, may be empty
  int32_t DegreeOfParallelism = 0;  // p, lanes
  int32_t MemorySize = 0;  // m in KiB; rounded down to a multiple of 4p by a hash
  int32_t Iterations = 0;  // t, passes

  int32_t HashLength() const { return FHashLength; }
  // Result := the HashLength-byte tag of Password.
  void ComputeHash(TBytes& Result, const TBytes& Password);

  // y of RFC 9106.
  virtual int32_t GetArgon2Type() const = 0;

  // G: Output ^= R ^ P(R) with R = Ref ^ Prev (P: the Blake2b rounds on the
  // rows, then on the columns).
  static void FillBlock(TArgon2Block& Output, const TArgon2Block& Prev,
                        const TArgon2Block& Ref);
  // H': Blake2b-long of Input (which already starts with LE32(OutLength)).
  static TBytes HashPrime(int32_t OutLength, const TBytes& Input);
  // The reference block index inside the reference lane.
  static uint32_t IndexAlpha(bool SameLane, uint32_t J1, uint32_t LaneLength,
                             uint32_t SegmentLength, uint32_t Pass,
                             uint32_t Slice, uint32_t Index);

  const TArgon2LaneArray& Lanes() const { return FLanes; }

 protected:
  virtual Ref<IArgon2PseudoRands> CreatePseudoRands(const TArgon2LaneArray& Lanes,
                                                    int32_t SegmentLength,
                                                    int32_t Pass, int32_t Lane,
                                                    int32_t Slice) = 0;
  Ref<IArgon2PseudoRands> CreateIndependentRands(int32_t SegmentLength,
                                                 int32_t Pass, int32_t Lane,
                                                 int32_t Slice);
  Ref<IArgon2PseudoRands> CreateDependentRands(const TArgon2LaneArray& Lanes);

 private:
  void CheckParameters() const;
  TBytes ComputeH0(const TBytes& Password) const;
  void InitializeLanes(TBytes& H0);
  void FillSegment(int32_t Pass, int32_t Slice, int32_t Lane);
  TBytes FinalizeHash();

  int32_t FHashLength = 0;
  int32_t FLaneLength = 0;
  int32_t FSegmentLength = 0;
  TArgon2LaneArray FLanes;
  const TArgon2Block FZeroBlock{};
};

class TArgon2d : public TArgon2 {
  AX_CLASS(TArgon2d, TArgon2)
 public:
  using TArgon2::TArgon2;
  int32_t GetArgon2Type() const override { return 0; }

 protected:
  Ref<IArgon2PseudoRands> CreatePseudoRands(const TArgon2LaneArray& Lanes,
                                            int32_t SegmentLength, int32_t Pass,
                                            int32_t Lane, int32_t Slice) override;
};

class TArgon2i : public TArgon2 {
  AX_CLASS(TArgon2i, TArgon2)
 public:
  using TArgon2::TArgon2;
  int32_t GetArgon2Type() const override { return 1; }

 protected:
  Ref<IArgon2PseudoRands> CreatePseudoRands(const TArgon2LaneArray& Lanes,
                                            int32_t SegmentLength, int32_t Pass,
                                            int32_t Lane, int32_t Slice) override;
};

// Data-independent addressing in pass 0, slices 0 and 1; dependent afterwards.
class TArgon2id : public TArgon2i {
  AX_CLASS(TArgon2id, TArgon2i)
 public:
  using TArgon2i::TArgon2i;
  int32_t GetArgon2Type() const override { return 2; }

 protected:
  Ref<IArgon2PseudoRands> CreatePseudoRands(const TArgon2LaneArray& Lanes,
                                            int32_t SegmentLength, int32_t Pass,
                                            int32_t Lane, int32_t Slice) override;
};

// The instructions the compression function takes as the switches stand, for
// reports: "AVX2" or "portable".
const char* Argon2CodePath() noexcept;

}  // namespace ax
