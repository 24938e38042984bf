// The forms of a date text that name the same instant.
#pragma once

#include <string>

namespace ax {

// A date text in its plain form: blanks around it dropped, and an ISO 8601
// "yyyy-m-dTh..." (what datetime.isoformat() writes, perhaps ending in 'Z'
// for UTC) joined by a blank instead of the 'T' and without the 'Z', the
// time as written. Any other text comes back without the blanks around it.
// A date column takes every such form on write, and a condition on the
// column compares them as the instant they write.
std::string PlainDateText(const std::string& S);

}  // namespace ax
