// A small JSON reader for the test vectors sctool runs (objects, arrays,
// strings, numbers, true, false, null). Test tooling only.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sctool {

struct TJsonValue {
  enum TKind { jkNull, jkBool, jkNumber, jkString, jkArray, jkObject };
  TKind Kind = jkNull;
  bool Bool = false;
  double Number = 0;
  std::string Text;  // a string, or the literal text of a number
  std::vector<TJsonValue> Items;
  std::map<std::string, TJsonValue> Members;

  // The member Name, or a shared null value when absent.
  const TJsonValue& operator[](const std::string& Name) const;
  bool Has(const std::string& Name) const { return Members.count(Name) != 0; }
  std::string Str() const { return Kind == jkString ? Text : std::string(); }
  long long Int() const { return Kind == jkNumber ? static_cast<long long>(Number) : 0; }
};

// Parses a whole document; malformed text raises std::runtime_error.
TJsonValue ParseJson(const std::string& Text);

}  // namespace sctool
