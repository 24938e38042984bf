// Constant tables of the constants unit that no operation reads: file
// extensions with their MIME types and the one-time-password dictionary.
#include "crypto/ScConsts.h"

namespace ax {

#include "security/base/ScConsts.Tables.inc"

}  // namespace ax
