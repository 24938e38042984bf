// Explicit start-up and shut-down of the units of a layer.
//
// No unit relies on static initialisation across files. Each layer lists its
// units' initialisations in load order and exposes Start<Layer>() and
// Stop<Layer>(); a layer's start first starts the layers below it. Starts nest:
// the units run at the first start and are finalised, in reverse order, at the
// matching last stop.
#pragma once

#include <cstddef>
#include <mutex>

namespace ax {

struct TUnitInit {
  const char* Name;
  void (*Initialize)();  // may be null
  void (*Finalize)();    // may be null
};

class TUnitGroup {
 public:
  constexpr TUnitGroup(const TUnitInit* Units, size_t Count)
      : Units_(Units), Count_(Count) {}
  // Runs the initialisations on the first call; later calls only count.
  // When an initialisation throws, the units already started are finalised
  // and the exception propagates.
  void Start();
  // Runs the finalisations in reverse order on the call matching the first Start.
  void Stop();
  int StartCount() const { return Starts_; }

 private:
  const TUnitInit* Units_;
  size_t Count_;
  int Starts_ = 0;
  std::mutex Lock_;
};

}  // namespace ax
