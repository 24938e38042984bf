// The commands of sctool, the security library's test tool.
#pragma once

#include <string>
#include <vector>

namespace sctool {

// Exit status: 0 all cases passed, 1 a case failed, 2 a file could not be read.
int RunWycheproof(const std::vector<std::string>& Files);
// Prints the BER tree of a DER or PEM file; 0 on success.
int RunAsn1(const std::string& File);

}  // namespace sctool
