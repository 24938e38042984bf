// Shared pieces of the key tests: a seeded random source and the key
// numbers as hexadecimal text for the Python oracle.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "crypto/CRBigInteger.h"
#include "crypto/CRRandom.h"

namespace keytest {

// Deterministic bytes from a seeded generator (the seed is in the test, so
// a failure repeats).
class TSeededRandom : public ax::IScRandom {
 public:
  explicit TSeededRandom(uint64_t Seed) : Engine_(Seed) {}
  void AddRef() noexcept override {}
  void Release() noexcept override {}
  void Randomize(const ax::TBytes& Seed) override { Engine_.seed(Seed.empty() ? 0 : Seed[0]); }
  void Random(ax::TBytes& Buffer, int32_t Offset, int32_t Count) override {
    Random(Buffer.data() + Offset, Count);
  }
  void Random(uint8_t* Buffer, int32_t Count) override {
    for (int32_t i = 0; i < Count; ++i) Buffer[i] = uint8_t(Engine_());
  }

 private:
  std::mt19937_64 Engine_;
};

inline std::string Hex(const ax::TBigInteger& V) { return V.ToStringRadix(16); }

}  // namespace keytest
