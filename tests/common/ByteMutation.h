// Seeded edits of encoded bytes (DER above all) for mutation tests and the
// fuzz targets' replays: one to four edits, each a flipped bit, a byte set
// to 0x80 (an indefinite length), to 0x81 .. 0x89 (a long-form length
// byte) or to 0xFF, a cut, or an inserted random byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testtools {

inline void MutateBytes(std::vector<uint8_t>& M, std::mt19937_64& Random) {
  const int Edits = 1 + int(Random() % 4);
  for (int E = 0; E < Edits && !M.empty(); ++E) {
    const size_t At = size_t(Random() % M.size());
    switch (Random() % 6) {
      case 0: M[At] ^= uint8_t(1 << (Random() % 8)); break;
      case 1: M[At] = 0x80; break;
      case 2: M[At] = uint8_t(0x81 + Random() % 9); break;
      case 3: M[At] = 0xFF; break;
      case 4: M.resize(At); break;
      default: M.insert(M.begin() + std::ptrdiff_t(At), uint8_t(Random())); break;
    }
  }
}

}  // namespace testtools
