// The lexemes a parser returns, for the lexer tests.
#pragma once

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/CRParser.h"

namespace lextest {

struct TLex {
  int32_t Code;
  std::string Text;
  bool operator==(const TLex& O) const { return Code == O.Code && Text == O.Text; }
};

inline std::ostream& operator<<(std::ostream& S, const TLex& L) {
  return S << "{" << L.Code << ", \"" << L.Text << "\"}";
}

// Every lexeme up to the end (at most Limit of them); Positions, when given,
// gets the parser's position after each.
inline std::vector<TLex> ReadLexemes(ax::TParser& P, std::vector<int64_t>* Positions = nullptr,
                                     int Limit = INT_MAX) {
  std::vector<TLex> R;
  std::string Lex;
  for (int N = 0; N < Limit; ++N) {
    int32_t C = P.GetNext(Lex);
    if (C == ax::lxEnd) break;
    R.push_back({C, Lex});
    if (Positions) Positions->push_back(P.GetCurrPos());
  }
  return R;
}

}  // namespace lextest
