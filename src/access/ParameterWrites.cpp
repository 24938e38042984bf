// Which parameters a compiled statement hands whole to a table's write: a
// pass over the program the engine compiled the statement into.
#include "access/ParameterWrites.h"

#include <algorithm>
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

// Steps that test the register named by P1 (and, for a comparison, P3)
// to choose where to go: coalesce, ifnull, iif and CASE test a value this way.
bool TestsRegister(const TProgramStep& S, int64_t R) {
  static const std::set<std::string> OnP1 = {
      "NotNull", "IsNull", "If", "IfNot", "IsTrue", "IsType", "ZeroOrNull", "MustBeInt",
      "IfPos", "IfNotZero", "DecrJumpZero", "Not", "BitNot", "Cast", "RealAffinity"};
  static const std::set<std::string> Comparisons = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge", "ElseEq"};
  if (S.P1 == R && (OnP1.count(S.Op) || Comparisons.count(S.Op))) return true;
  return S.P3 == R && Comparisons.count(S.Op) > 0;
}

// Steps that load a value into the register named by P2, or by P3.
bool WritesRegister(const TProgramStep& S, int64_t R) {
  static const std::set<std::string> IntoP2 = {
      "Integer", "Int64", "Real", "String8", "String", "Blob", "Variable", "Copy",
      "SCopy", "IntCopy", "Rowid", "VRowid", "Not", "BitNot", "IsTrue", "Sequence"};
  static const std::set<std::string> IntoP3 = {
      "Column", "VColumn", "Function", "PureFunc", "Add", "Subtract", "Multiply", "Divide",
      "Remainder", "Concat", "BitAnd", "BitOr", "ShiftLeft", "ShiftRight", "AggValue"};
  if (S.Op == "Null" || S.Op == "Move")
    return S.Op == "Null" ? R >= S.P2 && R <= std::max(S.P2, S.P3)
                          : R >= S.P2 && R < S.P2 + std::max<int64_t>(S.P3, 1);
  return (S.P2 == R && IntoP2.count(S.Op)) || (S.P3 == R && IntoP3.count(S.Op));
}

// The registers that hold the new column values of one write: VUpdate
// reads P2 registers from P3 on, the old and the new row id first.
struct TWriteRegisters {
  uintptr_t Table;
  int64_t First, Last;
};

std::vector<TWriteRegisters> WriteRegisters(const std::vector<TProgramStep>& Program) {
  std::vector<TWriteRegisters> Columns;
  for (const TProgramStep& S : Program)
    if (S.Op == "VUpdate" && S.P2 > 2)
      Columns.push_back({ListedVirtualTable(S.P4), S.P3 + 2, S.P3 + S.P2 - 1});
  return Columns;
}

}  // namespace

std::vector<int64_t> ParametersNotWrittenWhole(const std::vector<TProgramStep>& Program,
                                               const std::vector<int64_t>& Params) {
  const std::vector<TWriteRegisters> Columns = WriteRegisters(Program);
  auto IsColumn = [&](int64_t R) {
    for (const auto& W : Columns)
      if (R >= W.First && R <= W.Last) return true;
    return false;
  };
  // An UPDATE that first gathers its rows keeps each row's registers as a
  // record of an ephemeral table and reads every field back into the
  // register it was made from: that step restores R, it does not change it.
  std::set<int64_t> Ephemeral;
  std::vector<std::pair<int64_t, int64_t>> Records;
  for (const TProgramStep& S : Program) {
    if (S.Op == "OpenEphemeral") Ephemeral.insert(S.P1);
    if (S.Op == "MakeRecord") Records.emplace_back(S.P1, S.P2);
  }
  auto ReadsBack = [&](const TProgramStep& S, int64_t R) {
    if (S.Op != "Column" || S.P3 != R || !Ephemeral.count(S.P1)) return false;
    for (const auto& [First, Count] : Records)
      if (R >= First && R < First + Count && First + S.P2 == R) return true;
    return false;
  };
  // Whether the register R that the step at Load fills with a parameter
  // reaches a write as it is: it is a column of the write itself (the
  // engine fills it in place), or it is only copied into one (the result of
  // a subquery or of a row of VALUES).
  auto PassedWhole = [&](size_t Load, int64_t R) {
    // The engine may load a parameter straight into its column's register
    // and then test it there for NULL or load another value over it
    // (coalesce(?, c), CASE ... THEN ? ELSE c END): the column then gets
    // what the test chose. Only a register no other step tests or fills
    // holds the parameter as it is; a Null that clears a range of registers
    // ahead of the load does not change what the load leaves there.
    if (IsColumn(R)) {
      for (size_t I = 0; I < Program.size(); ++I) {
        if (I == Load) continue;
        const TProgramStep& S = Program[I];
        if ((S.Op == "Null" && I < Load) || ReadsBack(S, R)) continue;
        if (TestsRegister(S, R) || WritesRegister(S, R)) return false;
      }
      return true;
    }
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

std::vector<TWrittenColumn> ColumnsOfParameters(const std::vector<TProgramStep>& Program,
                                                const std::vector<int64_t>& Params) {
  const std::vector<TWriteRegisters> Columns = WriteRegisters(Program);
  std::vector<TWrittenColumn> Reached;
  auto Add = [&](int64_t R) {
    for (const auto& W : Columns)
      if (R >= W.First && R <= W.Last) {
        const TWrittenColumn C{W.Table, int32_t(R - W.First)};
        if (std::find(Reached.begin(), Reached.end(), C) == Reached.end()) Reached.push_back(C);
      }
  };
  for (const TProgramStep& S : Program) {
    if (S.Op != "Variable" || std::find(Params.begin(), Params.end(), S.P1) == Params.end())
      continue;
    // The parameter's register is a column of a write itself, or is copied
    // into one (the result of a subquery or of a row of VALUES).
    Add(S.P2);
    for (const TProgramStep& C : Program)
      if ((C.Op == "SCopy" || C.Op == "Copy") && C.P1 == S.P2 && C.P3 == 0) Add(C.P2);
  }
  return Reached;
}

}  // namespace ax
