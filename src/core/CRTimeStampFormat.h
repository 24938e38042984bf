// Formatting of SQL time stamps as text under a format of date-time letters.
// The fields come straight from the record, so the fraction of a second is
// printed as stored.
#pragma once

#include <string>

#include "core/CRTimeStamp.h"
#include "rtl/FormatSettings.h"

namespace ax {

// Format letters (case-insensitive; a run is a letter and its direct copies):
//   c        short date format, then a blank and the long time format when
//            the time or the fraction is not zero (an empty Format is "c")
//   d dd     day, at least 1 / 2 digits; ddd dddd short / long day name;
//            ddddd short date format; dddddd long date format
//   m mm     month (minutes right after an h); mmm mmmm month names
//   yy yyyy  two-digit year / year in at least four digits
//   h hh n nn s ss   hour (12-hour with an am/pm marker), minute, second
//   z ...    fraction of the second, one digit per z (at most 7): the
//            milliseconds 123 give 1, 12, 123, 1230 ...
//   t tt     short / long time format
//   am/pm a/p  the marker as written; ampm the settings' AM and PM texts
//   aaa aaaa short / long day name
//   / :      date and time separators; '...' "..." literal text
// Anything else is copied. Formats of the settings nest at most two levels.
// Day names of an impossible date and month names of a month outside 1..12
// raise EConvertError.
void FormatSQLTimeStamp(std::string& Result, const std::string& Format, const TSQLTimeStamp& TS,
                        const TFormatSettings& Settings);

}  // namespace ax
