// The random generator of the cryptographic code: a byte-wide linear feedback
// shift register over a 16-byte register whose every output is whitened by a
// Blowfish cipher keyed at creation from the operating system's random
// source. Each generator holds its own lock for every seeding and drawing, so
// one instance serves all threads.
//
// Seeding with explicit bytes is reproducible within one generator (the
// whitening key differs between generators). Seeding from the clock also
// mixes in bytes from the operating system's random source. A child process
// made by fork() reseeds every generator from the operating system before
// its first drawing.
#pragma once

#include <cstdint>
#include <memory>

#include "core/CRTypes.h"
#include "crypto/CRCipher.h"
#include "rtl/Object.h"
#include "rtl/Threads.h"

namespace ax {

class TStream;

// The reference-counted interface through which callers draw random bytes.
class IScRandom {
 public:
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  // Seeds from the bytes of Seed; an empty Seed returns to the built-in state.
  virtual void Randomize(const TBytes& Seed) = 0;
  // Fills Buffer[Offset .. Offset + Count - 1]; the range must lie inside
  // Buffer ("Invalid input arguments" otherwise). Count <= 0 does nothing.
  virtual void Random(TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  // Fills Count bytes at Buffer, which must have room for them.
  virtual void Random(uint8_t* Buffer, int32_t Count) = 0;

 protected:
  ~IScRandom() = default;
};

// The register sizes in bits and their feedback bytes, sizes ascending.
struct TScRandomPolynomial {
  int32_t Size;
  uint8_t Feedback;
};
inline constexpr TScRandomPolynomial ScRandomPolynomials[34] = {
    {32, 0xF5},   {40, 0x9C},   {48, 0xED},   {56, 0xA9},   {64, 0xD8},   {72, 0xFA},
    {80, 0xF5},   {96, 0xBB},   {120, 0xE7},  {128, 0xE1},  {144, 0xA9},  {152, 0xB2},
    {160, 0xB4},  {176, 0xBD},  {200, 0xB4},  {216, 0xD1},  {304, 0xFC},  {320, 0xD8},
    {336, 0xC9},  {352, 0xBD},  {400, 0xB4},  {408, 0xFA},  {440, 0xD8},  {480, 0xBB},
    {488, 0xD8},  {504, 0xFA},  {536, 0x95},  {672, 0xF6},  {712, 0x9C},  {728, 0xB8},
    {824, 0xFC},  {1128, 0xD1}, {1232, 0xF3}, {2032, 0xA3}};

// The built-in seed, copied into every generator.
inline constexpr uint32_t ScRandomSeedConstant = 0x5A17C3E9u;

class TScRandom : public TInterfacedObject, public IScRandom {
  AX_CLASS(TScRandom, TInterfacedObject)
 public:
  TScRandom() = default;
  ~TScRandom() override;
  // Creates the whitening cipher with a fresh key and IV from the operating
  // system, takes the built-in seed, runs Initialize, then seeds from the
  // clock (mixed with operating-system bytes).
  void AfterConstruction() override;

  void AddRef() noexcept override { TInterfacedObject::AddRef(); }
  void Release() noexcept override { TInterfacedObject::Release(); }

  // Sets the generator up; the base only chooses a 32-bit register.
  virtual void Initialize();
  // Count > 0 with a Seed: seed from Seed[Offset .. Offset + Count - 1];
  // Count < 0: seed from the clock; otherwise the built-in state.
  virtual void Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count);
  // Fills Count bytes at Buffer; nothing when Count <= 0.
  virtual void Random(uint8_t* Buffer, int32_t Count) override;

  void Randomize(const TBytes& Seed) override;
  void Random(TBytes& Buffer, int32_t Offset, int32_t Count) override;
  // Seeds from the whole content of Stream (read from position 0).
  void RandomizeFromStream(TStream& Stream);

  int32_t ByteCounter() const noexcept { return FByteCounter; }
  int32_t RegisterSize() const noexcept { return FRegisterSize; }

 protected:
  // Encrypts Count bytes at Buffer in place with the whitening cipher, which
  // starts from the same IV every time.
  void Whiten(uint8_t* Buffer, int32_t Count);
  // The value of the clock seeding: monotonic milliseconds + byte counter + 1.
  uint32_t ClockSeed() const noexcept;
  // Called under the lock before every drawing: in a child process made by
  // fork() since the last drawing, rekeys the whitening cipher and seeds
  // again from the clock and the operating system.
  void ReseedAfterFork();

  uint32_t FSeed = 0;
  Ref<TCipher_Blowfish> FCipher;
  int32_t FByteCounter = 0;
  int32_t FRegisterSize = 0;
  uint32_t FInitialSeed = 0;
  std::unique_ptr<TCriticalSection> FLock;
  uint32_t FForkGeneration = 0;  // the process's fork count at the last seeding
};

class TScRandomLFSR : public TScRandom {
  AX_CLASS(TScRandomLFSR, TScRandom)
 public:
  using TStepProc = void (*)(TScRandomLFSR* Self, uint8_t* Buffer, int32_t Count);

  TScRandomLFSR() = default;
  ~TScRandomLFSR() override;

  void Initialize() override;
  void Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count) override;
  void Random(uint8_t* Buffer, int32_t Count) override;
  using TScRandom::Randomize;
  using TScRandom::Random;

  // Register size := the row's size, the step table for its feedback byte,
  // then the built-in state.
  void SelectPolynomial(const TScRandomPolynomial& Row);
  // Step table[j] := the carry-less product of j and the bit-reversed feedback.
  void BuildTable(uint8_t Feedback);
  // Fills Buffer from its end towards its start with register bytes.
  static void Generate(TScRandomLFSR* Self, uint8_t* Buffer, int32_t Count);

  const uint16_t* StepTable() const noexcept { return FTable; }

 protected:
  int32_t FPosition = 0;
  uint16_t FTable[256] = {};
  uint8_t FRegister[256] = {};
  TStepProc FStep = nullptr;
};

// The generator made when the library loads; empty before and after.
extern Ref<IScRandom> DefaultRandom;

// Unit initialisation: DefaultRandom := a new TScRandomLFSR; finalisation
// releases it.
void InitScRandom();
void DoneScRandom();
// Hands DefaultRandom to the big-integer unit as its random source (after
// that unit's own initialisation) and takes it back.
void PlugBigIntegerRandom();
void UnplugBigIntegerRandom();

}  // namespace ax
