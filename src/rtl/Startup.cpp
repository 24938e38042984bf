/*
 * Reference-counted start and stop of one layer's unit list, serialised by the group's mutex.
 */
#include "rtl/Startup.h"

namespace ax {

void TUnitGroup::Start() {
  std::lock_guard<std::mutex> G(Lock_);
  if (Starts_++ > 0) return;
  size_t Done = 0;
  try {
    for (; Done < Count_; ++Done)
      if (Units_[Done].Initialize) Units_[Done].Initialize();
  } catch (...) {
    // Finalises, newest first, only the units whose Initialize ran, then resets the count so a
    // later Start tries again.
    while (Done-- > 0)
      if (Units_[Done].Finalize) Units_[Done].Finalize();
    Starts_ = 0;
    throw;
  }
}

void TUnitGroup::Stop() {
  std::lock_guard<std::mutex> G(Lock_);
  if (Starts_ == 0 || --Starts_ > 0) return;
  for (size_t I = Count_; I-- > 0;)
    if (Units_[I].Finalize) Units_[I].Finalize();
}

}  // namespace ax
