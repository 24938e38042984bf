/*
 * Two seeded byte generators share one scheme: an internal state (a 32-bit seed in TScRandom, a
 * byte register stepped through a feedback table in TScRandomLFSR) yields raw bytes, which Whiten
 * then encrypts once under a Blowfish key and IV taken from the operating system. Randomize sets
 * the state from caller bytes, from the clock mixed with operating-system bytes (negative count),
 * or from the fixed initial seed (zero count or no bytes). Every draw first compares a
 * process-wide fork counter and rekeys and reseeds in a forked child. DefaultRandom holds an LFSR
 * generator, and PlugBigIntegerRandom routes big-integer randomness through it.
 */
#include "crypto/CRRandom.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "crypto/CRBigInteger.h"
#include "crypto/CRCryptoUtils.h"
#include "rtl/Platform.h"
#include "rtl/Streams.h"

namespace ax {

Ref<IScRandom> DefaultRandom;

namespace {

// Counts the fork() calls of this process, as seen by the children: a child
// starts with the parent's generators, byte for byte, and must not draw the
// bytes the parent draws next.
std::atomic<uint32_t> gForkGeneration{0};

// Registered as the fork child handler only, so the counter moves in the child and the parent's
// generators see no change.
void CountFork() noexcept { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

uint32_t ForkGeneration() noexcept {
  static std::once_flag Registered;
  // call_once registers the handler a single time, at the first generator's construction or draw.
  std::call_once(Registered, [] { pthread_atfork(nullptr, nullptr, CountFork); });
  return gForkGeneration.load(std::memory_order_relaxed);
}

uint32_t MonotonicMilliseconds() noexcept {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// TScRandom

void TScRandom::AfterConstruction() {
  // The whitening key and IV come from the operating system: a generator
  // whose whitening key could be guessed from the time of its creation would
  // give away every IV and key drawn from it.
  FCipher = MakeRef<TCipher_Blowfish>();
  FCipher->GenerateKey();
  FCipher->GenerateIV();
  // The cipher and lock must exist before Initialize and Randomize, since the LFSR's
  // SelectPolynomial takes the lock and every Randomize whitens.
  FLock = std::make_unique<TCriticalSection>();
  FForkGeneration = ForkGeneration();
  FInitialSeed = ScRandomSeedConstant;
  Initialize();
  // Replaces the state left by Initialize, which came from the constant seed alone, with one from
  // the clock and the operating system.
  Randomize(nullptr, 0, -1);
}

TScRandom::~TScRandom() {
  if (FCipher && FLock) {
    try {
      TScRandom::Randomize(nullptr, 0, 0);
    } catch (...) {
    }
  }
  FSeed = 0;
}

void TScRandom::Initialize() { FRegisterSize = 32; }

uint32_t TScRandom::ClockSeed() const noexcept {
  // The byte counter is added so that two reseeds within one millisecond differ once bytes were
  // drawn between them; the +1 keeps the value nonzero when both terms are zero.
  return MonotonicMilliseconds() + static_cast<uint32_t>(FByteCounter) + 1u;
}

void TScRandom::ReseedAfterFork() {
  const uint32_t Now = ForkGeneration();
  if (Now == FForkGeneration) return;
  FForkGeneration = Now;
  // In a child of fork(): a new whitening key and IV, and the register
  // filled again from the operating system, so that parent and child go
  // separate ways.
  FCipher->GenerateKey();
  FCipher->GenerateIV();
  Randomize(nullptr, 0, -1);
}

void TScRandom::Whiten(uint8_t* Buffer, int32_t Count) {
  FCipher->EncryptOnce(Buffer, Count);
}

void TScRandom::Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count) {
  std::lock_guard<TCriticalSection> G(*FLock);
  if (Count > 0 && Seed) {
    uint32_t W = 0;
    for (int32_t I = 0; I < Count; ++I)
      W += static_cast<uint32_t>(Seed[Offset + I]) << (8 * (I % 4));
    FSeed = W;
  } else if (Count < 0) {
    uint32_t Os = 0;
    SecureRandomBytes(&Os, sizeof Os);
    FSeed = ClockSeed() ^ Os;
  } else {
    FSeed = FInitialSeed;
  }
  uint8_t B[4];
  std::memcpy(B, &FSeed, 4);
  Whiten(B, 4);
  std::memcpy(&FSeed, B, 4);
}

void TScRandom::Random(uint8_t* Buffer, int32_t Count) {
  if (Count < 1 || !Buffer) return;
  std::memset(Buffer, 0, static_cast<size_t>(Count));
  std::lock_guard<TCriticalSection> G(*FLock);
  ReseedAfterFork();
  FSeed = ScrambleBuffer(FSeed, Buffer, Count);
  // Summed as unsigned so the counter wraps instead of overflowing a signed int.
  FByteCounter = static_cast<int32_t>(static_cast<uint32_t>(FByteCounter) +
                                      static_cast<uint32_t>(Count));
  Whiten(Buffer, Count);
}

void TScRandom::Randomize(const TBytes& Seed) {
  if (Seed.size() > static_cast<size_t>(INT32_MAX)) RaiseInvalidInputArgs();
  // An empty seed takes the zero-count branch and resets to the initial seed.
  Randomize(Seed.empty() ? nullptr : Seed.data(), 0, static_cast<int32_t>(Seed.size()));
}

void TScRandom::Random(TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return;
  // Checked before the pointer arithmetic so Offset + Count stays inside Buffer.
  CheckRange(Buffer.size(), Offset, Count);
  Random(Buffer.data() + Offset, Count);
}

void TScRandom::RandomizeFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t Size = Stream.Size();
  if (Size < 0 || Size > INT32_MAX) RaiseInvalidInputArgs();
  TBytes Seed(static_cast<size_t>(Size));
  if (Size > 0) Stream.ReadBuffer(Seed.data(), Size);
  Randomize(Seed.empty() ? nullptr : Seed.data(), 0, static_cast<int32_t>(Size));
  // The seed copy is wiped before the vector frees it.
  std::fill(Seed.begin(), Seed.end(), 0);
}

// ---------------------------------------------------------------------------
// TScRandomLFSR

TScRandomLFSR::~TScRandomLFSR() {
  if (FCipher && FLock && FRegisterSize == 128) {
    try {
      TScRandomLFSR::Randomize(nullptr, 0, 0);
    } catch (...) {
    }
  }
  std::memset(FRegister, 0, sizeof FRegister);
  FPosition = 0;
}

void TScRandomLFSR::Initialize() {
  // A register already set to 128 bits keeps its polynomial; otherwise the table is scanned from
  // index 33 down for the first row of at most 128 bits.
  if (FRegisterSize == 128) return;
  for (int I = 33; I >= 0; --I) {
    if (ScRandomPolynomials[I].Size <= 128) {
      SelectPolynomial(ScRandomPolynomials[I]);
      return;
    }
  }
}

void TScRandomLFSR::SelectPolynomial(const TScRandomPolynomial& Row) {
  std::lock_guard<TCriticalSection> G(*FLock);
  FRegisterSize = Row.Size;
  FStep = &TScRandomLFSR::Generate;
  BuildTable(Row.Feedback);
  // Resets the register to the constant-seed state for the new table.
  Randomize(nullptr, 0, 0);
}

void TScRandomLFSR::BuildTable(uint8_t Feedback) {
  uint8_t R = 0;
  for (int B = 0; B < 8; ++B)
    if (Feedback & (1u << B)) R |= static_cast<uint8_t>(0x80u >> B);
  for (int J = 0; J < 256; ++J) {
    uint16_t T = 0;
    // Carry-less product of J and R, most significant bit first: with R = 0x80, J = 1 gives 0x0080
    // and J = 2 gives 0x0100.
    for (int B = 7; B >= 0; --B) {
      T = static_cast<uint16_t>(T << 1);
      if (J & (1 << B)) T ^= R;
    }
    FTable[J] = T;
  }
}

void TScRandomLFSR::Generate(TScRandomLFSR* Self, uint8_t* Buffer, int32_t Count) {
  if (!Buffer) return;
  uint8_t* R = Self->FRegister;
  int32_t I = Self->FPosition;
  for (int32_t K = Count - 1; K >= 0; --K) {
    uint8_t B = R[I];
    // Output is written from the buffer's end backwards.
    Buffer[K] = B;
    uint16_t T = Self->FTable[B];
    // The low byte of the table entry replaces the byte just output, and the high byte is folded
    // into the byte before it in the 16-byte ring.
    R[I] = static_cast<uint8_t>(T);
    int32_t Prev = (I + 15) & 15;
    R[Prev] ^= static_cast<uint8_t>(T >> 8);
    I = (I + 1) & 15;
  }
  Self->FPosition = I;
}

void TScRandomLFSR::Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count) {
  std::lock_guard<TCriticalSection> G(*FLock);
  FPosition = 0;
  if (Count > 0 && Seed) {
    std::memset(FRegister, 0, sizeof FRegister);
    // Seed bytes are added modulo 256 over the first N bytes: with a 128-bit register N = 16, and
    // the 17th seed byte adds onto byte 0.
    const int32_t N = FRegisterSize / 8 > 0 ? FRegisterSize / 8 : 16;
    for (int32_t I = 0; I < Count; ++I)
      FRegister[I % N] = static_cast<uint8_t>(FRegister[I % N] + Seed[Offset + I]);
  } else if (Count < 0) {
    // The clock alone is guessable to within a few seconds; the previous
    // state and bytes from the operating system are mixed in as well.
    ScrambleBuffer(ClockSeed(), FRegister, sizeof FRegister);
    uint8_t Os[sizeof FRegister];
    SecureRandomBytes(Os, sizeof Os);
    XorBuffer(FRegister, 0, Os, sizeof Os);
    std::memset(Os, 0, sizeof Os);
  } else {
    std::memset(FRegister, 0, sizeof FRegister);
  }
  ScrambleBuffer(FInitialSeed, FRegister, sizeof FRegister);
  Whiten(FRegister, sizeof FRegister);
}

void TScRandomLFSR::Random(uint8_t* Buffer, int32_t Count) {
  if (Count < 1 || !Buffer) return;
  std::lock_guard<TCriticalSection> G(*FLock);
  ReseedAfterFork();
  FStep(this, Buffer, Count);
  // Whitening follows the step, so the register itself never leaves the generator unencrypted.
  Whiten(Buffer, Count);
  FByteCounter = static_cast<int32_t>(static_cast<uint32_t>(FByteCounter) +
                                      static_cast<uint32_t>(Count));
}

// ---------------------------------------------------------------------------
// Unit state

void InitScRandom() { DefaultRandom = MakeRef<TScRandomLFSR>(); }

void DoneScRandom() { DefaultRandom = nullptr; }

void PlugBigIntegerRandom() {
  Ref<IScRandom> R = DefaultRandom;
  if (!R) return;
  // The lambda holds its own reference, keeping the generator alive after DefaultRandom is
  // cleared.
  SetBigIntegerRandom([R](uint8_t* Buffer, size_t Count) {
    while (Count > 0) {
      // Chunks of 2^30 keep each count within int32_t; 3 * 2^30 bytes take three calls.
      int32_t N = Count > 0x40000000u ? 0x40000000 : static_cast<int32_t>(Count);
      R->Random(Buffer, N);
      Buffer += N;
      Count -= static_cast<size_t>(N);
    }
  });
}

void UnplugBigIntegerRandom() { SetBigIntegerRandom(BigIntegerSystemRandom); }

}  // namespace ax
