// TLiteVector.
#include "sqlite/LiteClassesVirtual.Vector.h"

namespace ax {

int32_t TLiteVector::GetPrecision(uint16_t AVectorType) const {
  if (AVectorType == tcFloat16Vector) return 2;
  if (AVectorType == tcFloat32Vector) return 5;
  // Each code other than the two float vector codes, including the integer and bit vector codes,
  // gets TCRVector's answer.
  return TCRVector::GetPrecision(AVectorType);
}

}  // namespace ax
