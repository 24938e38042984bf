// Readers for known-answer vector files: the NIST CAVP style "Key = Value"
// response files (as shipped by Debian's python3-cryptography-vectors), and
// the folder that package installs them in.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/TestTools.h"

namespace testtools {

// <vectors>/Sub of python3-cryptography-vectors ("ciphers", "hashes" ...), or
// an empty path when the package is not installed.
inline std::filesystem::path CryptographyVectors(const std::string& Sub) {
  for (const char* Base : {"/usr/lib/python3/dist-packages/cryptography_vectors",
                           "/usr/share/python3-cryptography-vectors/cryptography_vectors",
                           "/usr/share/python3-cryptography-vectors"}) {
    std::filesystem::path P = std::filesystem::path(Base) / Sub;
    if (std::filesystem::is_directory(P)) return P;
  }
  return {};
}

// One record of a response file: upper-cased names to values; the section
// ([ENCRYPT] or [DECRYPT]) it stands in, and whether it carries FAIL.
struct TVectorRecord {
  std::map<std::string, std::string> F;
  std::string Section;
  bool Fail = false;
  bool Has(const std::string& K) const { return F.count(K) != 0; }
  // The value of K; "" when absent.
  std::string Get(const std::string& K) const {
    auto It = F.find(K);
    return It == F.end() ? std::string() : It->second;
  }
  // The value of K as bytes: hexadecimal, or text in double quotes.
  std::vector<uint8_t> Bytes(const std::string& K) const {
    auto It = F.find(K);
    if (It == F.end()) return {};
    const std::string& V = It->second;
    if (V.size() >= 2 && V[0] == '"') return std::vector<uint8_t>(V.begin() + 1, V.end() - 1);
    return BytesOfHex(V);
  }
};

// The records of a response file, in order. A blank line, a [section] line or
// a new COUNT ends a record; # lines are comments.
inline std::vector<TVectorRecord> ReadVectorRecords(const std::filesystem::path& File) {
  std::vector<TVectorRecord> R;
  std::ifstream In(File);
  std::string Line, Section;
  TVectorRecord Cur;
  auto Flush = [&] {
    if (!Cur.F.empty()) R.push_back(Cur);
    Cur = TVectorRecord{};
    Cur.Section = Section;
  };
  while (std::getline(In, Line)) {
    Line = Trim(Line);
    if (Line.empty()) {
      Flush();
      continue;
    }
    if (Line[0] == '#') continue;
    if (Line[0] == '[') {
      Flush();
      if (Line == "[ENCRYPT]" || Line == "[DECRYPT]") Section = Line;
      Cur.Section = Section;
      continue;
    }
    if (Line == "FAIL") {
      Cur.Fail = true;
      continue;
    }
    size_t Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    std::string K = Trim(Line.substr(0, Eq)), V = Trim(Line.substr(Eq + 1));
    for (char& C : K) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    if (K == "COUNT" && !Cur.F.empty()) Flush();
    Cur.F[K] = V;
  }
  Flush();
  return R;
}

}  // namespace testtools
