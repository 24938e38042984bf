// The commands of sctool, the security library's test tool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sctool.Json.h"

namespace sctool {

// Records the outcome of one test case of a Wycheproof file.
using TJudge = std::function<void(const TJsonValue& Test, bool Accepted)>;
// The key layer's schemas (RSA signatures, PSS, OAEP, DSA, PBKDF2): false for any
// other schema. Cases the library cannot take (a digest it does not have,
// an OAEP label) are counted in Skipped, not judged.
bool RunKeySchema(const TJsonValue& Doc, const TJudge& Judge, int& Skipped);

// Exit status: 0 all cases passed, 1 a case failed, 2 a file could not be read.
int RunWycheproof(const std::vector<std::string>& Files);
// Prints the BER tree of a DER or PEM file; 0 on success.
int RunAsn1(const std::string& File);
// tls-connect HOST PORT [options] and tls-serve PORT CERT KEY [options]
// (Argv holds what follows the command); 0 on success.
int RunTls(const std::string& Command, int Argc, char** Argv);

}  // namespace sctool
