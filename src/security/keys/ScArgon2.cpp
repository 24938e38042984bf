/*
 * Computes Argon2 tags. ComputeHash checks the parameters and hashes them with the password, salt,
 * secret and associated data into H0. It then builds the first two blocks of every lane from H0
 * with HashPrime and fills the rest segment by segment with FillBlock. The tag is the HashPrime of
 * the XOR of each lane's last block. The three variant subclasses only choose where each
 * position's pseudo-random word comes from: a precomputed array of address blocks, or word 0 of
 * the block just computed. FillBlock takes an AVX2 path or a portable loop, chosen on each call by
 * UseAvx2; FLanes keeps the memory between calls and ComputeHash zeroes it once the tag is made.
 */
#include "security/keys/ScArgon2.h"

#include <immintrin.h>

#include <cstring>

#include "core/CRClasses.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"

namespace ax {

namespace {

// 1024 bytes, that is kWordsPerBlock words of 8 bytes; also the H' output length that builds each
// lane's first two blocks.
constexpr int32_t kBlockSize = 1024;
constexpr int32_t kWordsPerBlock = 128;
constexpr int32_t kSyncPoints = 4;  // slices per pass
constexpr uint32_t kVersion = 0x13;

// Appends Value low byte first: 1024 (0x400) gives the bytes 00 04 00 00.
void AppendLE32(TBytes& Out, uint32_t Value) {
  for (int i = 0; i < 4; ++i) Out.push_back(uint8_t(Value >> (8 * i)));
}

// Same byte order as AppendLE32, but overwrites four bytes in place instead of growing a buffer.
void PutLE32(uint8_t* P, uint32_t Value) {
  for (int i = 0; i < 4; ++i) P[i] = uint8_t(Value >> (8 * i));
}

// A length-prefixed field: LE32 of the byte count, then the bytes; an empty field adds only the
// four length bytes.
void AppendBytes(TBytes& Out, const TBytes& Data) {
  AppendLE32(Out, uint32_t(Data.size()));
  Out.insert(Out.end(), Data.begin(), Data.end());
}

// The stores go through a volatile pointer so the compiler keeps them even though Data is not read
// again; the size is left unchanged.
void Wipe(TBytes& Data) {
  volatile uint8_t* P = Data.data();
  for (size_t i = 0; i < Data.size(); ++i) P[i] = 0;
}

// One Blake2b digest of OutLength bytes over all of Input; HashPrime only calls it with lengths up
// to 64.
TBytes Blake2b(int32_t OutLength, const TBytes& Input) {
  Ref<THash_Blake2b> H = MakeRef<THash_Blake2b>();
  H->SetHashSize(OutLength);
  H->HashData(Input, 0, int32_t(Input.size()));
  return H->FinishHash();
}

// Reads 1024 bytes as 128 little-endian words: bytes 01 00 00 00 00 00 00 00 give the word 1.
// BlockToBytes is the inverse.
void BlockFromBytes(TArgon2Block& Block, const uint8_t* Bytes) {
  for (int32_t w = 0; w < kWordsPerBlock; ++w) {
    uint64_t V = 0;
    for (int b = 7; b >= 0; --b) V = (V << 8) | Bytes[8 * w + b];
    Block[w] = V;
  }
}

void BlockToBytes(const TArgon2Block& Block, uint8_t* Bytes) {
  for (int32_t w = 0; w < kWordsPerBlock; ++w)
    for (int b = 0; b < 8; ++b) Bytes[8 * w + b] = uint8_t(Block[w] >> (8 * b));
}

// N is 16, 24, 32 or 63 at every call, so the left shift by 64 - N is never a shift by 64.
inline uint64_t RotR(uint64_t V, int N) { return (V >> N) | (V << (64 - N)); }

// The Blake2b quarter round with the multiplication of RFC 9106 that makes
// each addition depend on the product of the low halves.
inline uint64_t FBlaMka(uint64_t A, uint64_t B) {
  // The product and both additions wrap mod 2^64; with A = B = 1 the result is 1 + 1 + 2 = 4.
  return A + B + 2 * (A & 0xFFFFFFFFu) * (B & 0xFFFFFFFFu);
}

// Each step reads the result of the one before, so the eight lines cannot be reordered.
inline void GB(uint64_t& A, uint64_t& B, uint64_t& C, uint64_t& D) {
  A = FBlaMka(A, B);
  D = RotR(D ^ A, 32);
  C = FBlaMka(C, D);
  B = RotR(B ^ C, 24);
  A = FBlaMka(A, B);
  D = RotR(D ^ A, 16);
  C = FBlaMka(C, D);
  B = RotR(B ^ C, 63);
}

// P over the 16 words named by the index table.
inline void Permute(uint64_t* W, const int32_t (&I)[16]) {
  // The first four calls work on the columns of the 16 words seen as a 4 by 4 matrix, the last
  // four on its diagonals.
  GB(W[I[0]], W[I[4]], W[I[8]], W[I[12]]);
  GB(W[I[1]], W[I[5]], W[I[9]], W[I[13]]);
  GB(W[I[2]], W[I[6]], W[I[10]], W[I[14]]);
  GB(W[I[3]], W[I[7]], W[I[11]], W[I[15]]);
  GB(W[I[0]], W[I[5]], W[I[10]], W[I[15]]);
  GB(W[I[1]], W[I[6]], W[I[11]], W[I[12]]);
  GB(W[I[2]], W[I[7]], W[I[8]], W[I[13]]);
  GB(W[I[3]], W[I[4]], W[I[9]], W[I[14]]);
}

// --- The compression function in 256-bit registers --------------------------
// The block is 32 registers of four words. A row of P (16 consecutive words)
// is four registers whose lanes are the columns of its first four G calls;
// its diagonals are the same registers with the second, third and fourth
// turned by one, two and three lanes. A column of P (words 2c, 2c+1, 2c+16,
// 2c+17, ...) is gathered from register halves, two columns at a time.

#define AX_AVX2 __attribute__((target("avx2")))

// _mm256_mul_epu32 multiplies the low 32 bits of each 64-bit lane into a full 64-bit product, and
// M + M doubles it, as in FBlaMka.
AX_AVX2 inline __m256i FBlaMka4(__m256i A, __m256i B) {
  const __m256i M = _mm256_mul_epu32(A, B);
  return _mm256_add_epi64(_mm256_add_epi64(A, B), _mm256_add_epi64(M, M));
}

// The same eight steps as GB, each done on four G calls at once, one per 64-bit lane.
AX_AVX2 inline void GB4(__m256i& A, __m256i& B, __m256i& C, __m256i& D) {
  const __m256i Rot24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3,
                                         4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i Rot16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2,
                                         3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  A = FBlaMka4(A, B);
  // Rotating a 64-bit word by 32 is a swap of its two 32-bit halves.
  D = _mm256_shuffle_epi32(_mm256_xor_si256(D, A), _MM_SHUFFLE(2, 3, 0, 1));
  C = FBlaMka4(C, D);
  B = _mm256_shuffle_epi8(_mm256_xor_si256(B, C), Rot24);
  A = FBlaMka4(A, B);
  D = _mm256_shuffle_epi8(_mm256_xor_si256(D, A), Rot16);
  C = FBlaMka4(C, D);
  B = _mm256_xor_si256(B, C);
  // Rotation by 63: the top bit moved down to bit 0, OR-ed with B + B, which is B shifted left by
  // one.
  B = _mm256_or_si256(_mm256_srli_epi64(B, 63), _mm256_add_epi64(B, B));
}

// P with A..D holding words 0-3, 4-7, 8-11 and 12-15 of its 16.
AX_AVX2 inline void Permute4(__m256i& A, __m256i& B, __m256i& C, __m256i& D) {
  GB4(A, B, C, D);
  // Turning B, C and D by one, two and three lanes puts each diagonal (words 0, 5, 10, 15 and so
  // on) into a single lane for the second GB4.
  B = _mm256_permute4x64_epi64(B, _MM_SHUFFLE(0, 3, 2, 1));
  C = _mm256_permute4x64_epi64(C, _MM_SHUFFLE(1, 0, 3, 2));
  D = _mm256_permute4x64_epi64(D, _MM_SHUFFLE(2, 1, 0, 3));
  GB4(A, B, C, D);
  // The opposite turns put every word back in row order.
  B = _mm256_permute4x64_epi64(B, _MM_SHUFFLE(2, 1, 0, 3));
  C = _mm256_permute4x64_epi64(C, _MM_SHUFFLE(1, 0, 3, 2));
  D = _mm256_permute4x64_epi64(D, _MM_SHUFFLE(0, 3, 2, 1));
}

// Computes G as the portable path of FillBlock does. Loads and stores are unaligned, so the blocks
// need no 32-byte alignment. R keeps Ref ^ Prev for the final XOR while Q goes through the
// permutations.
AX_AVX2 void FillBlockAvx2(uint64_t* Output, const uint64_t* Prev, const uint64_t* Ref) {
  __m256i R[32], Q[32];
  for (int I = 0; I < 32; ++I) {
    R[I] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Ref + 4 * I)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Prev + 4 * I)));
    Q[I] = R[I];
  }
  // Row K of P is registers 4K to 4K+3, that is words 16K to 16K+15, already in the layout
  // Permute4 expects.
  for (int Row = 0; Row < 8; ++Row)
    Permute4(Q[4 * Row], Q[4 * Row + 1], Q[4 * Row + 2], Q[4 * Row + 3]);
  // Columns 2m and 2m+1 take the low and the high halves of registers m,
  // m+4, ..., m+28: register m + 4k holds words 16k + 4m .. 16k + 4m + 3.
  for (int M = 0; M < 4; ++M) {
    __m256i V[8], Lo[4], Hi[4];
    for (int K = 0; K < 8; ++K) V[K] = Q[M + 4 * K];
    for (int J = 0; J < 4; ++J) {
      // For M = 0 and J = 0: V[0] holds words 0-3 and V[1] words 16-19, so Lo[0] gets 0, 1, 16, 17
      // (the first four words of column 0) and Hi[0] gets 2, 3, 18, 19 (those of column 1).
      Lo[J] = _mm256_permute2x128_si256(V[2 * J], V[2 * J + 1], 0x20);
      Hi[J] = _mm256_permute2x128_si256(V[2 * J], V[2 * J + 1], 0x31);
    }
    Permute4(Lo[0], Lo[1], Lo[2], Lo[3]);
    Permute4(Hi[0], Hi[1], Hi[2], Hi[3]);
    for (int J = 0; J < 4; ++J) {
      // The same two half selections undo the gather and return each word to its own register.
      Q[M + 4 * (2 * J)] = _mm256_permute2x128_si256(Lo[J], Hi[J], 0x20);
      Q[M + 4 * (2 * J + 1)] = _mm256_permute2x128_si256(Lo[J], Hi[J], 0x31);
    }
  }
  // Output is read back so that the XOR also folds in a block's content from an earlier pass.
  for (int I = 0; I < 32; ++I) {
    auto* P = reinterpret_cast<__m256i*>(Output + 4 * I);
    _mm256_storeu_si256(P, _mm256_xor_si256(_mm256_loadu_si256(P), _mm256_xor_si256(R[I], Q[I])));
  }
}

#undef AX_AVX2

// CPU detection runs once, in a function-local static; the acceleration switch is read on every
// call.
bool UseAvx2() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Avx2);
  return Has && CipherAccelerationEnabled();
}

// Values read straight from an array made for the whole segment.
class TPseudoRandsArgon2i : public IArgon2PseudoRands {
  AX_CLASS(TPseudoRandsArgon2i, IArgon2PseudoRands)
 public:
  explicit TPseudoRandsArgon2i(std::vector<uint64_t> Values) : FValues(std::move(Values)) {}
  // Index is the position in the segment; the other two arguments are ignored. at() throws
  // std::out_of_range past the segment's length.
  uint64_t GetRand(int32_t Index, int32_t, int32_t) override { return FValues.at(size_t(Index)); }

 private:
  std::vector<uint64_t> FValues;
};

// Word 0 of the block computed just before the current one.
class TPseudoRandsArgon2d : public IArgon2PseudoRands {
  AX_CLASS(TPseudoRandsArgon2d, IArgon2PseudoRands)
 public:
  // Keeps only a pointer, so the lanes must outlive this object; FillSegment creates it and drops
  // it within one segment.
  explicit TPseudoRandsArgon2d(const TArgon2LaneArray& Lanes) : FLanes(&Lanes) {}
  uint64_t GetRand(int32_t, int32_t Lane, int32_t PrevIndex) override {
    // Word 0 of the block FillSegment wrote last, so the value depends on the data just computed.
    return (*FLanes)[size_t(Lane)][size_t(PrevIndex)][0];
  }

 private:
  const TArgon2LaneArray* FLanes;  // the hashing object's lanes, not owned
};

}  // namespace

// Output gets R ^ P(R) XOR-ed into it, so a plain write needs a zeroed Output: the lanes start
// zeroed by resize, and CreateIndependentRands clears its blocks first. Rows of P are words 16r to
// 16r+15; column c is words 2c, 2c+1, 2c+16, 2c+17, and so on up to 2c+113.
void TArgon2::FillBlock(TArgon2Block& Output, const TArgon2Block& Prev,
                        const TArgon2Block& Ref) {
  if (UseAvx2()) {
    FillBlockAvx2(Output.data(), Prev.data(), Ref.data());
    return;
  }
  TArgon2Block R, Q;
  for (int32_t i = 0; i < kWordsPerBlock; ++i) R[i] = Ref[i] ^ Prev[i];
  Q = R;
  for (int32_t Row = 0; Row < 8; ++Row) {
    int32_t I[16];
    for (int32_t k = 0; k < 16; ++k) I[k] = 16 * Row + k;
    Permute(Q.data(), I);
  }
  for (int32_t Col = 0; Col < 8; ++Col) {
    int32_t I[16];
    for (int32_t k = 0; k < 8; ++k) {
      I[2 * k] = 2 * Col + 16 * k;
      I[2 * k + 1] = 2 * Col + 16 * k + 1;
    }
    Permute(Q.data(), I);
  }
  for (int32_t i = 0; i < kWordsPerBlock; ++i) Output[i] ^= R[i] ^ Q[i];
}

// For OutLength 1024: the first 64-byte hash gives 32 bytes and leaves Remaining 992; the loop
// runs 29 times, adding 32 bytes each time, down to Remaining 64; the last hash adds those 64, for
// 960 + 64 bytes in all.
TBytes TArgon2::HashPrime(int32_t OutLength, const TBytes& Input) {
  if (OutLength <= 64) return Blake2b(OutLength, Input);
  TBytes Result;
  Result.reserve(size_t(OutLength));
  TBytes V = Blake2b(64, Input);
  Result.insert(Result.end(), V.begin(), V.begin() + 32);
  int32_t Remaining = OutLength - 32;
  while (Remaining > 64) {
    V = Blake2b(64, V);
    Result.insert(Result.end(), V.begin(), V.begin() + 32);
    Remaining -= 32;
  }
  // After the loop Remaining is between 33 and 64, so the last hash supplies it whole.
  V = Blake2b(Remaining, V);
  Result.insert(Result.end(), V.begin(), V.end());
  return Result;
}

// Area is the number of blocks that may be referenced and Start is where that window begins. J1 is
// skewed so that recent blocks are chosen more often.
uint32_t TArgon2::IndexAlpha(bool SameLane, uint32_t J1, uint32_t LaneLength,
                             uint32_t SegmentLength, uint32_t Pass, uint32_t Slice,
                             uint32_t Index) {
  uint64_t Area;
  if (Pass == 0 && Slice == 0) {
    // Example: pass 0, slice 0, Index 5 gives Area 4, blocks 0 to 3; block 4 is the previous block
    // and is taken anyway.
    Area = uint64_t(Index) - 1;  // only the blocks of this segment so far
  } else {
    // In pass 0 the window is the finished slices before this one; in later passes it is the whole
    // lane except the current segment.
    Area = Pass == 0 ? uint64_t(Slice) * SegmentLength
                     : uint64_t(LaneLength) - SegmentLength;
    if (SameLane)
      Area += uint64_t(Index) - 1;
    else if (Index == 0)
      Area -= 1;  // another lane's last finished block may still be in use
  }
  // In later passes the window starts at the segment after this one and wraps through %
  // LaneLength; in pass 0 or in the last slice it starts at 0.
  uint64_t Start = (Pass != 0 && Slice != kSyncPoints - 1)
                       ? uint64_t(Slice + 1) * SegmentLength
                       : 0;
  // X is below 2^32 and Y is below Area, so Area - 1 - Y counts back from the newest block. With
  // Area 4, J1 = 0 gives index 3, the newest, and J1 = 2^32 - 1 gives Y = 3 and index 0.
  uint64_t X = (uint64_t(J1) * J1) >> 32;
  uint64_t Y = (Area * X) >> 32;
  return uint32_t((Start + Area - 1 - Y) % LaneLength);
}

// Throws before any memory is allocated or any input is hashed.
void TArgon2::CheckParameters() const {
  if (FHashLength > 1024)
    throw InvalidOperationException(
        "Current implementation of Argon2 only supports generating up to 1024 bytes");
  if (Iterations < 1)
    throw InvalidOperationException(
        "Cannot perform an Argon2 Hash with out at least 1 iteration");
  if (MemorySize < 4)
    throw InvalidOperationException(
        "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)");
  if (DegreeOfParallelism < 1)
    throw InvalidOperationException(
        "Argon2 requires at least 1 thread (DegreeOfParallelism)");
}

// Field order and widths follow Argon2's H0 input: p, tag length, m, t, version, type, then the
// four length-prefixed inputs. MemorySize is still the caller's value here, because
// InitializeLanes rounds it only afterwards.
TBytes TArgon2::ComputeH0(const TBytes& Password) const {
  TBytes In;
  AppendLE32(In, uint32_t(DegreeOfParallelism));
  AppendLE32(In, uint32_t(FHashLength));
  AppendLE32(In, uint32_t(MemorySize));
  AppendLE32(In, uint32_t(Iterations));
  AppendLE32(In, kVersion);
  AppendLE32(In, uint32_t(GetArgon2Type()));
  AppendBytes(In, Password);
  AppendBytes(In, Salt);
  AppendBytes(In, Secret);
  AppendBytes(In, AssociatedData);
  TBytes H0 = Blake2b(64, In);
  // In holds the password and the secret, so it is wiped before it is freed.
  Wipe(In);
  return H0;
}

// H0 is taken by reference so it can be wiped once the first blocks are made.
void TArgon2::InitializeLanes(TBytes& H0) {
  int64_t Quad = 4 * int64_t(DegreeOfParallelism);
  // The rounded value is written back to MemorySize and is later hashed into the address blocks.
  // Example: p = 3 and m = 50 give Quad 12 and m = 48, a lane length of 16 and a segment length of
  // 4.
  MemorySize = int32_t(Quad * (MemorySize / Quad));
  int64_t LaneLength = MemorySize / DegreeOfParallelism;
  // Also catches m below 4p: m = 5 with p = 2 rounds to 0.
  if (LaneLength < 4)
    throw InvalidOperationException(
        "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism");
  FLaneLength = int32_t(LaneLength);
  FSegmentLength = FLaneLength / kSyncPoints;
  // Zero blocks, made in place: a lane built once and copied into each would
  // write the whole memory twice.
  FLanes.clear();
  FLanes.resize(size_t(DegreeOfParallelism));
  for (TArgon2Lane& L : FLanes) L.resize(size_t(FLaneLength));

  // LE32(1024) || H0 || LE32(block) || LE32(lane)
  TBytes In(4 + H0.size() + 8);
  PutLE32(In.data(), uint32_t(kBlockSize));
  std::memcpy(In.data() + 4, H0.data(), H0.size());
  uint8_t* Tail = In.data() + 4 + H0.size();
  for (int32_t Lane = 0; Lane < DegreeOfParallelism; ++Lane)
    for (uint32_t First = 0; First < 2; ++First) {
      PutLE32(Tail, First);
      PutLE32(Tail + 4, uint32_t(Lane));
      // Blocks 0 and 1 of a lane differ only in the LE32 block number in Tail.
      TBytes B = HashPrime(kBlockSize, In);
      BlockFromBytes(FLanes[size_t(Lane)][First], B.data());
      Wipe(B);
    }
  Wipe(In);
  Wipe(H0);
}

// The input block holds pass, lane, slice, the rounded m, t, type and a counter in word 6, with
// all other words zero. One address block serves 128 positions, so a 300-position segment makes
// three blocks, with counters 1, 2 and 3.
Ref<IArgon2PseudoRands> TArgon2::CreateIndependentRands(int32_t SegmentLength,
                                                        int32_t Pass, int32_t Lane,
                                                        int32_t Slice) {
  TArgon2Block Input{};
  Input[0] = uint64_t(Pass);
  Input[1] = uint64_t(Lane);
  Input[2] = uint64_t(Slice);
  Input[3] = uint64_t(MemorySize);
  Input[4] = uint64_t(Iterations);
  Input[5] = uint64_t(GetArgon2Type());
  std::vector<uint64_t> Values(static_cast<size_t>(SegmentLength));
  TArgon2Block Address{};
  for (int32_t k = 0; k < SegmentLength; ++k) {
    if (k % kWordsPerBlock == 0) {
      ++Input[6];
      TArgon2Block Temp{};
      // FillBlock XORs into its output, so Address, which is reused, is cleared first while Temp
      // starts fresh. The two calls compute G(0, G(0, Input)).
      Address.fill(0);
      FillBlock(Temp, Input, FZeroBlock);
      FillBlock(Address, Temp, FZeroBlock);
    }
    Values[size_t(k)] = Address[size_t(k % kWordsPerBlock)];
  }
  return MakeRef<TPseudoRandsArgon2i>(std::move(Values));
}

Ref<IArgon2PseudoRands> TArgon2::CreateDependentRands(const TArgon2LaneArray& Lanes) {
  return MakeRef<TPseudoRandsArgon2d>(Lanes);
}

// Fills one segment of one lane in order; each block is built from the block before it and one
// reference block picked by that position's pseudo-random word.
void TArgon2::FillSegment(int32_t Pass, int32_t Slice, int32_t Lane) {
  bool FirstSegment = Pass == 0 && Slice == 0;
  // Blocks 0 and 1 of pass 0 already come from InitializeLanes.
  int32_t Start = FirstSegment ? 2 : 0;
  int32_t Current = Slice * FSegmentLength + Start;
  // At position 0 of a later pass, the previous block is the lane's last one, from the pass
  // before.
  int32_t Prev = Current == 0 ? FLaneLength - 1 : Current - 1;
  Ref<IArgon2PseudoRands> Rands = CreatePseudoRands(FLanes, FSegmentLength, Pass, Lane, Slice);
  TArgon2Lane& Own = FLanes[size_t(Lane)];
  for (int32_t j = Start; j < FSegmentLength; ++j) {
    uint64_t W = Rands->GetRand(j, Lane, Prev);
    // In the first segment no other lane has blocks yet, so the reference stays in this lane;
    // everywhere else J2 chooses the lane.
    uint32_t RefLane = FirstSegment ? uint32_t(Lane)
                                    : uint32_t(W >> 32) % uint32_t(DegreeOfParallelism);
    uint32_t RefIndex = IndexAlpha(RefLane == uint32_t(Lane), uint32_t(W), uint32_t(FLaneLength),
                                   uint32_t(FSegmentLength), uint32_t(Pass), uint32_t(Slice),
                                   uint32_t(j));
    // Example: lane length 16, segment length 4 and slice 1 give Current 4 to 7. In later passes
    // the new block is XOR-ed into the old content.
    FillBlock(Own[size_t(Current)], Own[size_t(Prev)], FLanes[RefLane][RefIndex]);
    Prev = Current;
    ++Current;
  }
}

// The lane blocks are combined by XOR of every lane's last block, and that single block is then
// hashed to the tag length.
TBytes TArgon2::FinalizeHash() {
  TArgon2Block Final = FLanes[0][size_t(FLaneLength - 1)];
  for (size_t Lane = 1; Lane < FLanes.size(); ++Lane)
    for (int32_t i = 0; i < kWordsPerBlock; ++i) Final[i] ^= FLanes[Lane][size_t(FLaneLength - 1)][i];
  // The LE32 tag length comes first, as HashPrime expects of its input.
  TBytes In(4 + kBlockSize);
  PutLE32(In.data(), uint32_t(FHashLength));
  BlockToBytes(Final, In.data() + 4);
  TBytes Tag = HashPrime(FHashLength, In);
  Wipe(In);
  // volatile so that the wipe of this local copy is not dropped.
  volatile uint64_t* F = Final.data();
  for (int32_t i = 0; i < kWordsPerBlock; ++i) F[i] = 0;
  return Tag;
}

void TArgon2::ComputeHash(TBytes& Result, const TBytes& Password) {
  CheckParameters();
  TBytes H0 = ComputeH0(Password);
  InitializeLanes(H0);
  // Slices are the outer loop and lanes the inner, so every lane finishes slice s before any lane
  // starts slice s+1; IndexAlpha's window into other lanes relies on this.
  for (int32_t Pass = 0; Pass < Iterations; ++Pass)
    for (int32_t Slice = 0; Slice < kSyncPoints; ++Slice)
      for (int32_t Lane = 0; Lane < DegreeOfParallelism; ++Lane) FillSegment(Pass, Slice, Lane);
  Result = FinalizeHash();
  // The blocks are derived from the password: none is left behind once the
  // tag is made (the lanes stay allocated, so the writes are kept).
  for (TArgon2Lane& L : FLanes)
    if (!L.empty()) std::memset(static_cast<void*>(L.data()), 0, L.size() * sizeof(TArgon2Block));
}

// Every segment takes its words from the previous block; the positional arguments are not needed.
Ref<IArgon2PseudoRands> TArgon2d::CreatePseudoRands(const TArgon2LaneArray& Lanes, int32_t,
                                                    int32_t, int32_t, int32_t) {
  return CreateDependentRands(Lanes);
}

Ref<IArgon2PseudoRands> TArgon2i::CreatePseudoRands(const TArgon2LaneArray&,
                                                    int32_t SegmentLength, int32_t Pass,
                                                    int32_t Lane, int32_t Slice) {
  return CreateIndependentRands(SegmentLength, Pass, Lane, Slice);
}

Ref<IArgon2PseudoRands> TArgon2id::CreatePseudoRands(const TArgon2LaneArray& Lanes,
                                                     int32_t SegmentLength, int32_t Pass,
                                                     int32_t Lane, int32_t Slice) {
  // Pass 0, slices 0 and 1 (kSyncPoints / 2 is 2) use address blocks; every later segment is
  // data-dependent.
  if (Pass == 0 && Slice < kSyncPoints / 2)
    return CreateIndependentRands(SegmentLength, Pass, Lane, Slice);
  return CreateDependentRands(Lanes);
}

// Uses the same UseAvx2 test as FillBlock, so it names the path the next FillBlock call would
// take.
const char* Argon2CodePath() noexcept { return UseAvx2() ? "AVX2" : "portable"; }

}  // namespace ax
