// Time-based one-time codes (RFC 6238 over the HMAC codes of RFC 4226).
#pragma once

#include <cstdint>
#include <string>

#include "security/base/ScUtils.h"

namespace ax {

class TTOTPToken {
 public:
  // The code of the current period: Secret is Base32 text (letters of
  // either case; characters outside the alphabet are skipped), Period the
  // step in seconds, Digits 0 to 9. The code is a number; padding it with
  // leading zeros to Digits places is the caller's task. Digits outside
  // 0..9 or a Period below 1 raise EScError seInvalidInputArgs; a hash
  // whose digest is shorter than 19 bytes raises seInvalidHashAlgorithm.
  static int32_t GenerateCode(const std::string& Secret, int32_t Period, int32_t Digits,
                              TScHashAlgorithm HashAlgorithm);
  // The same for the given time in seconds since 1970-01-01 UTC.
  static int32_t GenerateCodeAt(const std::string& Secret, int32_t Period, int32_t Digits,
                                TScHashAlgorithm HashAlgorithm, int64_t UnixTime);
};

}  // namespace ax
