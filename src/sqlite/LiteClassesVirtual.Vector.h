// TLiteVector, the vector value of the SQLite layer: the record set's vector
// fields (data types 43, 44, 46, 47, 48) hold one, and the command binds one
// as its raw element bytes.
#pragma once

#include <cstdint>

#include "core/CRVectors.h"

namespace ax {

// The vector data types of the SQLite layer's fields.
inline bool IsLiteVectorType(uint16_t DataType) noexcept {
  return DataType == tcFloat16Vector || DataType == tcFloat32Vector || DataType == tcInt8Vector ||
         DataType == tcUInt8Vector || DataType == tcBitVector;
}

class TLiteVector : public TCRVector {
  AX_CLASS(TLiteVector, TCRVector)
 public:
  using TCRVector::TCRVector;
  // Digits after the decimal point in the text of an element: half floats
  // print with 2, single floats with 5, the rest as the base says.
  int32_t GetPrecision(uint16_t AVectorType) const override;
};

}  // namespace ax
