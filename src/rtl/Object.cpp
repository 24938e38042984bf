#include "rtl/Object.h"

#include <cstring>

namespace ax {

bool TClass::IsClassByName(const char* Other) const noexcept {
  for (const TClass* C = this; C; C = C->Parent)
    if (std::strcmp(C->Name, Other) == 0) return true;
  return false;
}

}  // namespace ax
