#include "crypto/CRMontgomery.Vector52.h"

#include "crypto/CRMontgomery.h"
#include "crypto/CryptoLayer.h"

// GCC 12 warns about the deliberately undefined vectors inside its own
// AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstring>

namespace ax {

namespace {

#define AX_V52_TARGET __attribute__((target("avx512f,avx512ifma")))

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;
constexpr int kWindowBits = 5;
constexpr size_t kTableSize = size_t(1) << kWindowBits;
constexpr size_t kMinVectors = 2, kMaxVectors = 10;

// Clears memory in a way the compiler keeps.
void Wipe(uint64_t* P, size_t Count) {
  volatile uint64_t* V = P;
  for (size_t i = 0; i < Count; ++i) V[i] = 0;
}

// Clears the stack below the caller's frame, where the products and the
// selections spill the vectors the registers cannot hold (a few KiB at
// most for the widest moduli).
[[gnu::noinline]] void WipeStackBelow() {
  uint8_t Area[16384];
  std::memset(Area, 0, sizeof Area);
  __asm__ __volatile__("" : : "r"(Area) : "memory");
}

// K 64-bit limbs to Lanes 52-bit limbs (the value must fit).
void To52(uint64_t* Out, size_t Lanes, const uint64_t* X, size_t K) {
  for (size_t i = 0; i < Lanes; ++i) {
    const size_t Bit = 52 * i, Word = Bit / 64, Off = Bit % 64;
    uint64_t V = Word < K ? X[Word] >> Off : 0;
    if (Off > 12 && Word + 1 < K) V |= X[Word + 1] << (64 - Off);
    Out[i] = V & kMask52;
  }
}

// Limbs normalized 52-bit limbs to Words 64-bit limbs (the value must fit).
void From52(uint64_t* Out, size_t Words, const uint64_t* L, size_t Limbs) {
  std::fill(Out, Out + Words, 0);
  for (size_t i = 0; i < Limbs; ++i) {
    const size_t Bit = 52 * i, Word = Bit / 64, Off = Bit % 64;
    if (Word < Words) Out[Word] |= L[i] << Off;
    if (Off > 12 && Word + 1 < Words) Out[Word + 1] |= L[i] >> (64 - Off);
  }
}

// Memory for a power's numbers, 64-byte aligned (whole vectors).
class TVectorStore {
 public:
  explicit TVectorStore(size_t Count) : FStore(Count + 8, 0), FCount(Count) {
    const auto Address = reinterpret_cast<uintptr_t>(FStore.data());
    FData = FStore.data() + (64 - Address % 64) % 64 / 8;
  }
  ~TVectorStore() { Wipe(FStore.data(), FStore.size()); }
  uint64_t* Data() { return FData; }
  size_t Count() const { return FCount; }

 private:
  std::vector<uint64_t> FStore;
  uint64_t* FData;
  size_t FCount;
};

// One almost Montgomery product: Out := A * B / R mod N, below 2N for A, B
// below 2N (4N < R), in normalized 52-bit limbs; Out and A whole vectors
// (64-byte aligned), B read limb by limb.
struct TAmm {
  uint64_t* Out;
  const uint64_t* A;
  const uint64_t* B;
  const TVector52Form* Form;
};

// Carries every lane's bits above 52 into the next lane, so that each holds
// a limb below 2^52 again. One shift moves each lane's excess up; a lane may
// then reach 2^52 again (it is below 2^52 + 2^12), and the carries that
// ripple on from there are worked out at once on bit masks of the lanes
// (one bit a lane): the lanes at 2^52 or above generate a carry, those at
// 2^52 - 1 pass one on, and the carry into each lane is the carry bit of
// the sum ((G | P) + G), which is its bit xor P.
// The top lane's excess is zero: the value is below 2^(52 * lanes).
template <size_t NV>
[[gnu::always_inline]] AX_V52_TARGET inline void Normalize(__m512i (&Acc)[NV]) {
  const __m512i Mask = _mm512_set1_epi64(int64_t(kMask52));
  const __m512i Zero = _mm512_setzero_si512();
  __m512i C[NV];
  for (size_t k = 0; k < NV; ++k) {
    C[k] = _mm512_srli_epi64(Acc[k], 52);
    Acc[k] = _mm512_and_si512(Acc[k], Mask);
  }
  for (size_t k = NV; k-- > 1;) Acc[k] = _mm512_add_epi64(Acc[k], _mm512_alignr_epi64(C[k], C[k - 1], 7));
  Acc[0] = _mm512_add_epi64(Acc[0], _mm512_alignr_epi64(C[0], Zero, 7));
  __extension__ typedef unsigned __int128 TBits;
  TBits G = 0, P = 0;
  for (size_t k = 0; k < NV; ++k) {
    G |= TBits(_mm512_cmpgt_epu64_mask(Acc[k], Mask)) << (8 * k);
    P |= TBits(_mm512_cmpeq_epu64_mask(Acc[k], Mask)) << (8 * k);
  }
  const TBits Carries = ((G | P) + G) ^ P;
  const __m512i One = _mm512_set1_epi64(1);
  for (size_t k = 0; k < NV; ++k) {
    const __mmask8 In = __mmask8(Carries >> (8 * k));
    Acc[k] = _mm512_and_si512(_mm512_mask_add_epi64(Acc[k], In, Acc[k], One), Mask);
  }
}

// W independent products at once (one modulus each), word by word: for each
// limb b of B, Acc += A * b, then m = Acc's low limb * N0 mod 2^52 and
// Acc += m * N, which clears the low limb, and Acc moves down one lane. The
// multiply-add gives the low and the high 52 bits of each 104-bit product;
// the high halves belong one lane up, which after the move is the lane they
// are computed in, so they gather in H and are added after the move. The
// low lane's excess over its cleared 52 bits is carried into the next.
// m is worked out from the low lane before A * b is added to it, as
// low * N0 + b * (A[0] * N0 mod 2^52), the same modulo 2^52 (the
// multiply-add reads only the low 52 bits of m): the wait for the
// products of A is then off the path from one step to the next.
//
// Bounds: each step adds at most four values below 2^52 to a lane, plus
// the low lane's carry (below 2^12), and a number passes through at most
// n <= 80 steps before it leaves, so lanes stay below 80 * 2^54 + 2^12 <
// 2^61: nothing is lost before the normalization at the end. The lanes of
// A, B and N above n are zero.
template <size_t NV, size_t W>
AX_V52_TARGET void AmmN(const TAmm (&X)[W]) {
  const size_t Limbs = X[0].Form->Limbs;
  const __m512i Zero = _mm512_setzero_si512();
  __m512i Acc[W][NV], A[W][NV], N[W][NV], N0[W], A0N0[W];
  for (size_t w = 0; w < W; ++w) {
    N0[w] = _mm512_set1_epi64(int64_t(X[w].Form->N0));
    A0N0[w] = _mm512_set1_epi64(int64_t(X[w].A[0] * X[w].Form->N0 & kMask52));
    for (size_t k = 0; k < NV; ++k) {
      Acc[w][k] = Zero;
      A[w][k] = _mm512_load_si512(X[w].A + 8 * k);
      N[w][k] = _mm512_loadu_si512(X[w].Form->N.data() + 8 * k);
    }
  }
  for (size_t i = 0; i < Limbs; ++i) {
#pragma GCC unroll 2
    for (size_t w = 0; w < W; ++w) {
      const __m512i Bi = _mm512_set1_epi64(int64_t(X[w].B[i]));
      const __m512i Low = _mm512_broadcastq_epi64(_mm512_castsi512_si128(Acc[w][0]));
      const __m512i M = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(Zero, Bi, A0N0[w]), Low, N0[w]);
      __m512i H[NV];
#pragma GCC unroll 16
      for (size_t k = 0; k < NV; ++k) {
        Acc[w][k] = _mm512_madd52lo_epu64(Acc[w][k], A[w][k], Bi);
        H[k] = _mm512_madd52hi_epu64(Zero, A[w][k], Bi);
      }
#pragma GCC unroll 16
      for (size_t k = 0; k < NV; ++k) {
        Acc[w][k] = _mm512_madd52lo_epu64(Acc[w][k], N[w][k], M);
        H[k] = _mm512_madd52hi_epu64(H[k], N[w][k], M);
      }
      H[0] = _mm512_add_epi64(H[0], _mm512_maskz_srli_epi64(1, Acc[w][0], 52));
#pragma GCC unroll 16
      for (size_t k = 0; k < NV; ++k)
        Acc[w][k] = _mm512_add_epi64(_mm512_alignr_epi64(k + 1 < NV ? Acc[w][k + 1] : Zero, Acc[w][k], 1), H[k]);
    }
  }
  for (size_t w = 0; w < W; ++w) {
    Normalize<NV>(Acc[w]);
    for (size_t k = 0; k < NV; ++k) _mm512_store_si512(X[w].Out + 8 * k, Acc[w][k]);
  }
}

// Out := the table entry Digit, every entry read and the wanted one kept
// under a lane mask.
template <size_t NV>
AX_V52_TARGET void Select(uint64_t* Out, const uint64_t* Table, uint64_t Digit) {
  constexpr size_t L = 8 * NV;
  const __m512i Wanted = _mm512_set1_epi64(int64_t(Digit));
  __m512i Pick[NV];
  for (size_t k = 0; k < NV; ++k) Pick[k] = _mm512_setzero_si512();
  for (size_t i = 0; i < kTableSize; ++i) {
    const __mmask8 Is = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(int64_t(i)), Wanted);
    for (size_t k = 0; k < NV; ++k)
      Pick[k] = _mm512_mask_mov_epi64(Pick[k], Is, _mm512_load_si512(Table + i * L + 8 * k));
  }
  for (size_t k = 0; k < NV; ++k) _mm512_store_si512(Out + 8 * k, Pick[k]);
}

// The window of the exponent at Bit (5 bits, possibly over two limbs); the
// limbs read depend only on the position.
uint64_t DigitAt(const TVector52Job& J, size_t Bit) {
  const size_t K = J.Form->K;
  if (Bit / 64 >= K) return 0;
  uint64_t D = J.Exponent[Bit / 64] >> (Bit % 64);
  if (Bit % 64 > 64 - kWindowBits && Bit / 64 + 1 < K) D |= J.Exponent[Bit / 64 + 1] << (64 - Bit % 64);
  return D & (kTableSize - 1);
}

// The operands of a power's products, by slot: the 32 table entries, then
// the base, the accumulator, the picked entry and the number 1 (all in the
// store), and the form's R^2 mod N and 2^(64 K) mod N.
enum : size_t { kSlotBase = kTableSize, kSlotAcc, kSlotPick, kSlotOne, kStoredSlots, kSlotR2 = kStoredSlots, kSlotR64 };

// The fixed-window ladder every secret power takes: a table of Base^0 ..
// Base^31 in Montgomery form, then for every window (the top one first)
// five squarings and a product by the window's entry, and at last the
// product by 2^(64 K), which leaves the 64-bit Montgomery form (below 2N).
// Step(Out, A, B) makes a product of slots; Select(Out, Window) picks the
// window's entry into a slot.
template <class TStep, class TSelect>
void SecretLadder(size_t Windows, const TStep& Step, const TSelect& Select) {
  Step(0, kSlotOne, kSlotR2);  // R mod N
  Step(1, kSlotBase, kSlotR2);
  for (size_t i = 2; i < kTableSize; ++i) {
    if (i % 2 == 0)
      Step(i, i / 2, i / 2);
    else
      Step(i, i - 1, 1);
  }
  for (size_t Window = Windows; Window-- > 0;) {
    if (Window + 1 == Windows) {
      Select(kSlotAcc, Window);
      continue;
    }
    for (int s = 0; s < kWindowBits; ++s) Step(kSlotAcc, kSlotAcc, kSlotAcc);
    Select(kSlotPick, Window);
    Step(kSlotAcc, kSlotAcc, kSlotPick);
  }
  Step(kSlotAcc, kSlotAcc, kSlotR64);
}

size_t WindowsOf(const TVector52Job& J) { return (size_t(J.Width) + kWindowBits - 1) / kWindowBits; }

// W secret powers at once, each in its own vectors; the windows of the
// wider width serve all.
template <size_t NV, size_t W>
void PowSecretN(const TVector52Job* const (&Jobs)[W]) {
  constexpr size_t L = 8 * NV;
  TVectorStore Store(W * kStoredSlots * L);
  size_t Windows = 0;
  for (size_t w = 0; w < W; ++w) {
    uint64_t* P = Store.Data() + w * kStoredSlots * L;
    To52(P + kSlotBase * L, L, Jobs[w]->Base, Jobs[w]->Form->K);
    P[kSlotOne * L] = 1;
    Windows = std::max(Windows, WindowsOf(*Jobs[w]));
  }
  auto Slot = [&](size_t w, size_t S) -> uint64_t* {
    if (S == kSlotR2) return const_cast<uint64_t*>(Jobs[w]->Form->R2.data());
    if (S == kSlotR64) return const_cast<uint64_t*>(Jobs[w]->Form->R64.data());
    return Store.Data() + (w * kStoredSlots + S) * L;
  };
  SecretLadder(
      Windows,
      [&](size_t Out, size_t A, size_t B) {
        TAmm X[W];
        for (size_t w = 0; w < W; ++w) X[w] = TAmm{Slot(w, Out), Slot(w, A), Slot(w, B), Jobs[w]->Form};
        AmmN<NV, W>(X);
      },
      [&](size_t Out, size_t Window) {
        for (size_t w = 0; w < W; ++w) Select<NV>(Slot(w, Out), Slot(w, 0), DigitAt(*Jobs[w], Window * kWindowBits));
      });
  for (size_t w = 0; w < W; ++w) From52(Jobs[w]->Out, Jobs[w]->Form->K + 1, Slot(w, kSlotAcc), L);
  WipeStackBelow();
}

// A public power, left to right: squarings, and a product by the base for
// each set bit.
template <size_t NV>
AX_V52_TARGET void PowPublicN(const TVector52Form& F, uint64_t* Out, const uint64_t* BaseIn, const uint64_t* E,
                              int32_t Bits) {
  constexpr size_t L = 8 * NV;
  TVectorStore Store(3 * L);
  uint64_t* Base = Store.Data();
  uint64_t* Acc = Base + L;
  uint64_t* One = Acc + L;
  To52(Acc, L, BaseIn, F.K);
  TAmm X[1] = {{Base, Acc, F.R2.data(), &F}};
  AmmN<NV, 1>(X);  // the base in Montgomery form
  std::copy(Base, Base + L, Acc);
  for (int32_t i = Bits - 2; i >= 0; --i) {
    X[0] = TAmm{Acc, Acc, Acc, &F};
    AmmN<NV, 1>(X);
    if ((E[i / 64] >> (i % 64)) & 1) {
      X[0] = TAmm{Acc, Acc, Base, &F};
      AmmN<NV, 1>(X);
    }
  }
  // Over R: the ordinary value, at most N.
  std::fill(One, One + L, 0);
  One[0] = 1;
  X[0] = TAmm{Acc, Acc, One, &F};
  AmmN<NV, 1>(X);
  From52(Out, F.K + 1, Acc, L);
}

template <size_t NV>
void SecretOne(const TVector52Job& J) {
  const TVector52Job* Jobs[1] = {&J};
  PowSecretN<NV, 1>(Jobs);
}
template <size_t NV>
void SecretTwo(const TVector52Job& A, const TVector52Job& B) {
  const TVector52Job* Jobs[2] = {&A, &B};
  PowSecretN<NV, 2>(Jobs);
}

template <template <size_t> class Fn, typename... TArgs>
void Dispatch(size_t Vectors, TArgs&&... Args) {
  switch (Vectors) {
    case 2: Fn<2>::Run(Args...); break;
    case 3: Fn<3>::Run(Args...); break;
    case 4: Fn<4>::Run(Args...); break;
    case 5: Fn<5>::Run(Args...); break;
    case 6: Fn<6>::Run(Args...); break;
    case 7: Fn<7>::Run(Args...); break;
    case 8: Fn<8>::Run(Args...); break;
    case 9: Fn<9>::Run(Args...); break;
    case 10: Fn<10>::Run(Args...); break;
    default: break;
  }
}

template <size_t NV>
struct TSecretOne {
  static void Run(const TVector52Job& J) { SecretOne<NV>(J); }
};
template <size_t NV>
struct TSecretTwo {
  static void Run(const TVector52Job& A, const TVector52Job& B) { SecretTwo<NV>(A, B); }
};
template <size_t NV>
struct TPublic {
  static void Run(const TVector52Form& F, uint64_t* Out, const uint64_t* Base, const uint64_t* E, int32_t Bits) {
    PowPublicN<NV>(F, Out, Base, E, Bits);
  }
};

// V (below the modulus) in the form's lanes.
std::vector<uint64_t> LimbsOf52(const TBigInteger& V, size_t K, size_t Lanes) {
  std::vector<uint64_t> Words = TMontgomeryModulus::LimbsOf(V, K), Out(Lanes);
  To52(Out.data(), Lanes, Words.data(), K);
  return Out;
}

}  // namespace

bool Vector52Supported() noexcept {
  static const bool Has = [] {
    return CpuHas(TCpuFeature::Avx512f) && CpuHas(TCpuFeature::Avx512vl) && CpuHas(TCpuFeature::Avx512ifma);
  }();
  return Has;
}

std::unique_ptr<TVector52Form> MakeVector52Form(const TBigInteger& Modulus, size_t K) {
  if (!Vector52Supported()) return nullptr;
  const int32_t Bits = Modulus.BitCount();
  const size_t Limbs = size_t(Bits + 2 + 51) / 52;  // 4N < R = 2^(52 n)
  const size_t Vectors = (Limbs + 7) / 8;
  if (Vectors < kMinVectors || Vectors > kMaxVectors) return nullptr;
  auto F = std::make_unique<TVector52Form>();
  F->Limbs = Limbs;
  F->Vectors = Vectors;
  F->K = K;
  const size_t Lanes = 8 * Vectors;
  F->N = LimbsOf52(Modulus, K, Lanes);
  // -N^-1 mod 2^52 by Newton's iteration (each step doubles the correct bits).
  uint64_t Inv = F->N[0];
  for (int i = 0; i < 5; ++i) Inv *= 2 - F->N[0] * Inv;
  F->N0 = (uint64_t(0) - Inv) & kMask52;
  const TBigInteger One = TBigInteger::CreateFromInt64(1);
  F->R2 = LimbsOf52(One.ShiftLeft(int32_t(104 * Limbs)).Modulo(Modulus), K, Lanes);
  F->R64 = LimbsOf52(One.ShiftLeft(int32_t(64 * K)).Modulo(Modulus), K, Lanes);
  return F;
}

void Vector52PowSecret(const TVector52Job& Job) { Dispatch<TSecretOne>(Job.Form->Vectors, Job); }

void Vector52PowSecretPair(const TVector52Job& A, const TVector52Job& B) {
  Dispatch<TSecretTwo>(A.Form->Vectors, A, B);
}

void Vector52PowPublic(const TVector52Form& Form, uint64_t* Out, const uint64_t* Base, const uint64_t* Exponent,
                       int32_t Bits) {
  Dispatch<TPublic>(Form.Vectors, Form, Out, Base, Exponent, Bits);
}

}  // namespace ax
