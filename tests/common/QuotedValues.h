// Values a refusal quotes, in the forms that tell whether a message shows a
// long value cut (the whole characters of its first 60 bytes, then "...")
// rather than whole: a short value, a megabyte, and a value with a character
// of several bytes or a byte that is no UTF-8 across the cut.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testtools {

struct TQuotedValue {
  const char* Form;
  std::string Value;
  // What the message shows of the quoted text from the value on: the value
  // whole (and the text after it, Cut false), or its start and "..." (Cut).
  std::string Shown;
  bool Cut;
};

// Before: the bytes of the quoted text ahead of the value (a message that
// quotes a whole payload shows it from its own start), less than 59.
// LongBytes: the size of the long form (a protocol may bound its lines).
inline std::vector<TQuotedValue> QuotedValueForms(size_t Before = 0, size_t LongBytes = 1 << 20) {
  const size_t Room = 60 - Before;
  const std::string Lead(Room - 1, 'm'), Tail(100, 'z');
  return {
      {"short", "v\xC3\xA9 1", "v\xC3\xA9 1", false},
      {"megabyte", std::string(LongBytes, 'x'), std::string(Room, 'x') + "...", true},
      // a character of three bytes that the cut would split is left out whole
      {"character across the cut", Lead + "\xE2\x82\xAC" + Tail, Lead + "...", true},
      // a byte that is no UTF-8 is a character of its own: kept before the cut
      {"no UTF-8 at the cut", Lead + "\xFF\x80" + Tail, Lead + "\xFF...", true},
  };
}

}  // namespace testtools
