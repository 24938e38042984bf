// Which parameters a compiled statement hands whole to a table's write: a
// pass over the program the engine compiled the statement into.
#include "access/ParameterWrites.h"

#include <set>
#include <string>

namespace ax {

namespace {

// Steps that read the register named by P2 (besides any in P1 and P3): the
// two operands of arithmetic, the first argument of a function or an
// aggregate, the registers a comparison or a copy reads or writes. In other
// steps P2 is an address to jump to, or a register written.
bool ReadsRegisterP2(const std::string& Op) {
  static const std::set<std::string> Ops = {
      "Add", "Subtract", "Multiply", "Divide", "Remainder", "Concat", "BitAnd", "BitOr",
      "ShiftLeft", "ShiftRight", "Function", "PureFunc", "AggStep", "AggStep1", "AggInverse",
      "Compare", "Copy", "SCopy", "IntCopy", "Move"};
  return Ops.count(Op) > 0;
}

}  // namespace

std::vector<int64_t> ParametersNotWrittenWhole(const std::vector<TProgramStep>& Program,
                                               const std::vector<int64_t>& Params) {
  // The registers that hold the new column values of each write: VUpdate
  // reads P2 registers from P3 on, the old and the new row id first.
  std::vector<std::pair<int64_t, int64_t>> Columns;
  for (const TProgramStep& S : Program)
    if (S.Op == "VUpdate" && S.P2 > 2) Columns.emplace_back(S.P3 + 2, S.P3 + S.P2 - 1);
  auto IsColumn = [&](int64_t R) {
    for (const auto& [First, Last] : Columns)
      if (R >= First && R <= Last) return true;
    return false;
  };
  // Whether the register R that the step at Load fills with a parameter
  // reaches a write as it is: it is a column of the write itself (the
  // engine fills it in place), or it is only copied into one (the result of
  // a subquery or of a row of VALUES).
  auto PassedWhole = [&](size_t Load, int64_t R) {
    if (IsColumn(R)) return true;
    bool Copied = false;
    for (size_t I = 0; I < Program.size(); ++I) {
      if (I == Load) continue;
      const TProgramStep& S = Program[I];
      if ((S.Op == "SCopy" || S.Op == "Copy") && S.P1 == R && S.P3 == 0 && IsColumn(S.P2)) {
        Copied = true;
        continue;
      }
      if (S.P1 == R || S.P3 == R || (S.P2 == R && ReadsRegisterP2(S.Op))) return false;
    }
    return Copied;
  };
  std::vector<int64_t> Lost;
  for (int64_t K : Params)
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      if (S.Op == "Variable" && S.P1 == K && !PassedWhole(I, S.P2)) {
        Lost.push_back(K);
        break;
      }
    }
  return Lost;
}

}  // namespace ax
