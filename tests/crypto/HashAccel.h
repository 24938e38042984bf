// The processor switches of the digests (SHA instructions for SHA-1 and
// SHA-224/256, BMI2 for SHA-384/512), for tests that run every digest both
// ways.
#pragma once

#include <vector>

#include "crypto/CRHash.h"

namespace hashtest {

// The settings to run under: the portable code always, the processor's
// instructions where present.
inline std::vector<bool> AccelModes() {
  std::vector<bool> M{false};
  if (ax::HashCpuAccelerationAvailable() || ax::HashBmi2Available()) M.push_back(true);
  return M;
}

// Sets both switches for the life of the object and restores them.
struct AccelScope {
  bool Saved = ax::GetHashCpuAcceleration();
  bool SavedBmi2 = ax::GetHashBmi2();
  explicit AccelScope(bool On) {
    ax::SetHashCpuAcceleration(On);
    ax::SetHashBmi2(On);
  }
  ~AccelScope() {
    ax::SetHashCpuAcceleration(Saved);
    ax::SetHashBmi2(SavedBmi2);
  }
  AccelScope(const AccelScope&) = delete;
  AccelScope& operator=(const AccelScope&) = delete;
};

}  // namespace hashtest
