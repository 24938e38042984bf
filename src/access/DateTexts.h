// The forms of a date text that name the same instant.
#pragma once

#include <string>

namespace ax {

class TJetFormat;

// A blank around a date text: a control character or a space. A NUL is no
// blank: a text that holds one is no date text.
bool IsDateTextBlank(char C) noexcept;

// A date text in its plain form: blanks around it dropped, and an ISO 8601
// "y-m-dTh..." (what datetime.isoformat() writes, perhaps ending in 'Z'
// for UTC; a year of one to four digits) joined by a blank instead of the
// 'T' and without the 'Z', the time as written; a time alone ("h:nn...")
// without its 'Z' too. Any other text comes back without the blanks around
// it. A date column takes every such form on write, and a condition on the
// column compares them as the instant they write.
std::string PlainDateText(const std::string& S);

// The form in which a date column (a Date/Time Extended one when Extended)
// reads a text given on write that the module's date reading leaves to it:
// its plain form where the column takes that, else the text as given. The
// column's write and a condition on it both read a text through this.
std::string ColumnDateTextForm(const std::string& Given, const TJetFormat* Format, bool Extended);

}  // namespace ax
