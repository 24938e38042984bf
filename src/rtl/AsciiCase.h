// The ASCII case of one character: only the letters a to z and A to Z change;
// every other byte stays. UpperCase, LowerCase and CompareText build on these.
#pragma once

namespace ax {

constexpr char UpCaseAscii(char C) noexcept { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }
constexpr char LowCaseAscii(char C) noexcept { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

}  // namespace ax
