/*
 * Gives AbstractError its body: every call throws EAbstractError with a fixed message.
 */
#include "rtl/Exceptions.h"

namespace ax {

void AbstractError() { throw EAbstractError("Abstract Error"); }

}  // namespace ax
