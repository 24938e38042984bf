// The values of one row as the expression calculator reads them. The file
// engine's column sets implement it; the expression layer knows nothing else
// of rows.
#pragma once

#include <string>

#include "rtl/Variant.h"

namespace ax {

class TJetExpressionRowSource {
 public:
  virtual ~TJetExpressionRowSource() = default;
  // The value of the named column (the name in upper case; compare ignoring
  // ASCII case), Null when the row has no such column.
  virtual Variant GetExpressionValue(const std::string& Name) = 0;
};

}  // namespace ax
