// Which parameters a compiled statement hands whole to a table's write: a
// pass over the program the engine compiled the statement into.
#include "access/ParameterWrites.h"

#include <algorithm>
#include <cstdlib>
#include <map>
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

// Whether a step reads register R as an operand of arithmetic or as one of
// the arguments of a function or an aggregate (from P2 on).
bool ReadsArgument(const TProgramStep& S, int64_t R) {
  static const std::set<std::string> TwoOperands = {
      "Add", "Subtract", "Multiply", "Divide", "Remainder", "Concat", "BitAnd", "BitOr",
      "ShiftLeft", "ShiftRight"};
  if (TwoOperands.count(S.Op)) return S.P1 == R || S.P2 == R;
  if (S.Op == "Function" || S.Op == "PureFunc" || S.Op == "AggStep" || S.Op == "AggStep1" ||
      S.Op == "AggInverse") {
    // The argument count: P5 of an aggregate step, "(n)" after a function's
    // name; at most a few registers when the listing tells none.
    int64_t Count = S.P5 > 0 ? S.P5 : 8;
    const size_t Open = S.P4.find('(');
    if (Open != std::string::npos) Count = std::max<int64_t>(1, std::atoll(S.P4.c_str() + Open + 1));
    return R >= S.P2 && R < S.P2 + std::min<int64_t>(Count, 4096);
  }
  return S.Op == "AddImm" && S.P1 == R;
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

// Where the value loaded into register R is carried as it is: the
// registers it is copied or moved into, the fields of the records made of
// them, the columns of the engine's temporary tables and sorters those
// records are inserted into, and the registers such a column is read back
// into (an UPDATE that gathers its rows, or INSERT ... SELECT from a table,
// passes every row through a temporary table; a co-routine hands its row
// over in its registers). Each step is taken for every path: the closure
// is over the whole program, bounded by its length.
struct TCarried {
  std::set<int64_t> Regs;
  std::map<int64_t, std::set<int64_t>> Records;            // register -> fields
  std::set<std::pair<int64_t, int64_t>> Fields;            // cursor, field
};

// The steps of a program that carry values on, found once for every
// parameter that is followed through it.
class TCarrier {
 public:
  explicit TCarrier(const std::vector<TProgramStep>& Program) : Program_(Program) {
    static const std::set<std::string> Carrying = {
        "Copy", "SCopy", "Move", "MakeRecord", "Insert", "IdxInsert", "SorterInsert",
        "SorterData", "RowData", "Column"};
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      if (Carrying.count(S.Op)) Steps_.push_back(I);
      // A duplicate cursor reads the table of the one it was made from; a
      // pseudo cursor reads the record a register holds.
      if (S.Op == "OpenDup" && S.P1 != S.P2) Dups_[S.P1] = S.P2;
      if (S.Op == "OpenPseudo") Pseudo_[S.P1] = S.P2;
    }
  }

  TCarried From(int64_t R) const {
    TCarried C;
    C.Regs.insert(R);
    constexpr int64_t kMaxRange = 4096;
    bool Changed = true;
    for (size_t Round = 0; Changed && Round <= Steps_.size() && Round < 64; ++Round) {
      Changed = false;
      auto AddReg = [&](int64_t To) { Changed |= C.Regs.insert(To).second; };
      for (const size_t At : Steps_) {
        const TProgramStep& S = Program_[At];
        if (S.Op == "Copy") {
          for (int64_t I = 0; I <= S.P3 && I < kMaxRange; ++I)
            if (C.Regs.count(S.P1 + I)) AddReg(S.P2 + I);
        } else if (S.Op == "SCopy") {
          if (C.Regs.count(S.P1)) AddReg(S.P2);
        } else if (S.Op == "Move") {
          for (int64_t I = 0; I < S.P3 && I < kMaxRange; ++I)
            if (C.Regs.count(S.P1 + I)) AddReg(S.P2 + I);
        } else if (S.Op == "MakeRecord") {
          for (int64_t I = 0; I < S.P2 && I < kMaxRange; ++I)
            if (C.Regs.count(S.P1 + I)) Changed |= C.Records[S.P3].insert(I).second;
        } else if (S.Op == "Insert" || S.Op == "IdxInsert" || S.Op == "SorterInsert") {
          auto It = C.Records.find(S.P2);
          if (It != C.Records.end())
            for (int64_t F : It->second) Changed |= C.Fields.insert({Base(S.P1), F}).second;
        } else if (S.Op == "SorterData" || S.Op == "RowData") {
          for (const auto& [Cursor, F] : C.Fields)
            if (Cursor == Base(S.P1)) Changed |= C.Records[S.P2].insert(F).second;
        } else if (S.Op == "Column") {
          bool Held = C.Fields.count({Base(S.P1), S.P2}) > 0;
          auto P = Pseudo_.find(S.P1);
          if (P != Pseudo_.end()) {
            auto It = C.Records.find(P->second);
            Held = Held || (It != C.Records.end() && It->second.count(S.P2));
          }
          if (Held) AddReg(S.P3);
        }
      }
    }
    return C;
  }

 private:
  int64_t Base(int64_t Cursor) const {
    for (int Hops = 0; Hops < 64; ++Hops) {
      auto It = Dups_.find(Cursor);
      if (It == Dups_.end()) break;
      Cursor = It->second;
    }
    return Cursor;
  }

  const std::vector<TProgramStep>& Program_;
  std::vector<size_t> Steps_;
  std::map<int64_t, int64_t> Dups_, Pseudo_;
};

// Whether a step only carries the values it names on (copies them, makes
// or stores a record of them, reads a stored one back, hands them to a
// write, or applies a column affinity, which leaves NULL and text as they
// are).
bool OnlyCarries(const std::string& Op) {
  static const std::set<std::string> Ops = {
      "Copy", "SCopy", "Move", "MakeRecord", "Insert", "IdxInsert", "SorterInsert", "SorterData",
      "RowData", "Column", "VUpdate", "Affinity", "Variable", "OpenPseudo", "Yield"};
  return Ops.count(Op) > 0;
}

// Whether every value register R can hold comes from one of Params as it
// is: each step that fills R (or a register or a temporary table's column
// it is copied from) is the load of one of them, or a copy. Any other step
// that fills one of them, a range fill (Null) among them, or a chain too long
// to follow answers false.
bool OnlyFromParameters(const std::vector<TProgramStep>& Program, const std::vector<int64_t>& Params,
                        const TAlsoAllowed* Also, int64_t R) {
  auto Allowed = [&](int64_t P) {
    return std::find(Params.begin(), Params.end(), P) != Params.end() ||
           (Also && std::find(Also->Params.begin(), Also->Params.end(), P) != Also->Params.end());
  };
  // Constants that hold no text: NULL, numbers, bytes.
  static const std::set<std::string> NonText = {"Null", "Integer", "Int64", "Real", "Blob",
                                                "SoftNull"};
  std::set<int64_t> Regs;
  std::set<std::pair<int64_t, int64_t>> Fields;  // cursor, field
  std::vector<int64_t> RegWork = {R};
  std::vector<std::pair<int64_t, int64_t>> FieldWork;
  constexpr size_t kMaxItems = 4096;
  while (!RegWork.empty() || !FieldWork.empty()) {
    if (Regs.size() + Fields.size() > kMaxItems) return false;
    if (!FieldWork.empty()) {
      const auto F = FieldWork.back();
      FieldWork.pop_back();
      if (!Fields.insert(F).second) continue;
      // The records inserted into the cursor, made of registers.
      bool Any = false;
      for (const TProgramStep& S : Program) {
        if (S.P1 != F.first || (S.Op != "Insert" && S.Op != "IdxInsert" && S.Op != "SorterInsert"))
          continue;
        for (const TProgramStep& M : Program)
          if (M.Op == "MakeRecord" && M.P3 == S.P2) {
            if (F.second >= M.P2) return false;
            RegWork.push_back(M.P1 + F.second);
            Any = true;
          }
      }
      if (!Any) return false;
      continue;
    }
    const int64_t X = RegWork.back();
    RegWork.pop_back();
    if (!Regs.insert(X).second) continue;
    for (const TProgramStep& S : Program) {
      if (S.Op == "Variable" && S.P2 == X) {
        if (!Allowed(S.P1)) return false;
      } else if (S.Op == "SCopy" && S.P2 == X) {
        RegWork.push_back(S.P1);
      } else if ((S.Op == "Copy" && X >= S.P2 && X <= S.P2 + S.P3) ||
                 (S.Op == "Move" && X >= S.P2 && X < S.P2 + S.P3)) {
        RegWork.push_back(S.P1 + (X - S.P2));
      } else if (S.Op == "Column" && S.P3 == X) {
        FieldWork.emplace_back(S.P1, S.P2);
      } else if (Also && Also->NonTextConstants && NonText.count(S.Op) &&
                 (WritesRegister(S, X) || (S.Op == "SoftNull" && S.P1 == X))) {
        continue;
      } else if (WritesRegister(S, X) ||
                 ((S.Op == "SoftNull" || S.Op == "Cast" || S.Op == "MustBeInt" ||
                   S.Op == "RealAffinity") && S.P1 == X)) {
        return false;
      }
    }
  }
  return true;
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
  const TCarrier Carrier(Program);
  // Steps that read the arguments of a call from a range of registers,
  // that fill a range of registers (Null, Move), that only carry values on.
  std::vector<bool> Calls(Program.size(), false), Ranges(Program.size(), false),
      Carries(Program.size(), false);
  for (size_t I = 0; I < Program.size(); ++I) {
    const std::string& Op = Program[I].Op;
    Carries[I] = OnlyCarries(Op);
    Calls[I] = Op == "Function" || Op == "PureFunc" || Op == "AggStep" || Op == "AggStep1" ||
               Op == "AggInverse";
    Ranges[I] = Op == "Null" || Op == "Move";
  }
  // The number of Yield steps before each address (a co-routine hands over
  // a row at each).
  std::vector<size_t> YieldsBefore(Program.size() + 1, 0);
  for (size_t I = 0; I < Program.size(); ++I)
    YieldsBefore[I + 1] = YieldsBefore[I] + (Program[I].Op == "Yield" ? 1 : 0);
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
    // Carried on to a column through copies, records and temporary
    // tables: whole when no other step reads it on the way, and no other
    // step of the same row fills the register it is loaded into (CASE,
    // coalesce). A co-routine that makes rows (VALUES) fills the register
    // once per row, and hands each row over (Yield) before the next.
    const TCarried C = Carrier.From(R);
    bool Reached = false;
    for (int64_t To : C.Regs) Reached = Reached || IsColumn(To);
    if (!Reached) return false;
    auto OtherRow = [&](size_t I) {
      return YieldsBefore[std::max(I, Load)] != YieldsBefore[std::min(I, Load)];
    };
    for (size_t I = 0; I < Program.size(); ++I) {
      if (I == Load) continue;
      const TProgramStep& S = Program[I];
      // Only a step that names one of the registers (or a range or the
      // arguments of a call that may hold one) can read or fill it.
      bool Names = Ranges[I] || Calls[I] || S.P1 == R || S.P2 == R || S.P3 == R;
      for (auto It = C.Regs.begin(); !Names && It != C.Regs.end(); ++It)
        Names = S.P1 == *It || S.P2 == *It || S.P3 == *It;
      if (!Names) continue;
      if (S.Op == "Null" && I < Load) continue;
      if (Carries[I]) continue;
      if (WritesRegister(S, R) && !OtherRow(I)) return false;
      if (S.P1 == R || S.P3 == R || (S.P2 == R && ReadsRegisterP2(S.Op))) return false;
      // Where it is carried to, a register is read by what reads a value
      // (a test, a comparison, arithmetic, a function's arguments); in other
      // steps P1 and P3 may be numbers, cursors or addresses.
      for (int64_t Held : C.Regs)
        if (Held != R && (Calls[I] || S.P1 == Held || S.P2 == Held || S.P3 == Held) &&
            (TestsRegister(S, Held) || ReadsArgument(S, Held)))
          return false;
    }
    return true;
  };
  std::vector<int64_t> Lost;
  for (int64_t K : Params)
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      if (S.P1 == K && S.Op == "Variable" && !PassedWhole(I, S.P2)) {
        Lost.push_back(K);
        break;
      }
    }
  return Lost;
}

std::vector<TWrittenColumn> ColumnsOfParameters(const std::vector<TProgramStep>& Program,
                                                const std::vector<int64_t>& Params,
                                                const TAlsoAllowed* Also) {
  const std::vector<TWriteRegisters> Columns = WriteRegisters(Program);
  const TCarrier Carrier(Program);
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
    // The parameter's register is a column of a write itself, or is carried
    // into one (the result of a subquery or of a row of VALUES, a row
    // passed through a temporary table).
    for (int64_t To : Carrier.From(S.P2).Regs) Add(To);
  }
  for (TWrittenColumn& C : Reached)
    for (const auto& W : Columns)
      if (W.Table == C.Table && W.First + C.Column <= W.Last)
        C.OnlyThese = OnlyFromParameters(Program, Params, Also, W.First + C.Column);
  return Reached;
}

}  // namespace ax
