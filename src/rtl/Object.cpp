/*
 * Out-of-line parts of the object model: class lookup by name and fresh callable identity numbers.
 */
#include "rtl/Object.h"

#include <cstring>

namespace ax {

bool TClass::IsClassByName(const char* Other) const noexcept {
  // Walks from this class up through each parent until the root's null parent, comparing names
  // byte for byte.
  for (const TClass* C = this; C; C = C->Parent)
    if (std::strcmp(C->Name, Other) == 0) return true;
  return false;
}

uint64_t NewCallableIdentity() noexcept {
  static std::atomic<uint64_t> Last{0};
  // The atomic add alone keeps numbers distinct across threads; adding one makes the first number
  // 1, never 0.
  return Last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ax
