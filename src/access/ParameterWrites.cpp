// Which parameters a compiled statement hands whole to a table's write: a
// pass over the program the engine compiled the statement into.
#include "access/ParameterWrites.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace ax {

namespace {

// The steps looked at on this thread (TraceStepsLookedAt).
thread_local size_t StepsLookedAt = 0;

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

// Steps that load a value into the register named by P2 or by P3, or
// change the one named by P1 in place. A comparison's result is first
// loaded as 1 and then set to 0 or NULL (ZeroOrNull); AND and OR leave
// NULL where an operand is NULL; an aggregate's accumulator is cleared to
// NULL, then filled by each step and by its final value: each such step
// fills its register with a value of its own. (A record a step makes or
// reads back into a register is followed by its fields instead.)
bool WritesRegister(const TProgramStep& S, int64_t R) {
  static const std::set<std::string> IntoP2 = {
      "Integer", "Int64", "Real", "String8", "String", "Blob", "Variable", "Copy",
      "SCopy", "IntCopy", "Rowid", "VRowid", "IdxRowid", "Not", "BitNot", "IsTrue",
      "Sequence", "ZeroOrNull", "Count", "NewRowid", "Param", "OffsetLimit", "GetSubtype",
      "SetSubtype", "BeginSubrtn"};
  static const std::set<std::string> IntoP3 = {
      "Column", "VColumn", "Function", "PureFunc", "Add", "Subtract", "Multiply", "Divide",
      "Remainder", "Concat", "BitAnd", "BitOr", "ShiftLeft", "ShiftRight", "AggValue",
      "IfNullRow", "And", "Or", "AggStep", "AggStep1", "AggInverse", "Offset", "RowSetRead"};
  static const std::set<std::string> InP1 = {
      "SoftNull", "Cast", "MustBeInt", "RealAffinity", "AddImm", "AggFinal", "MemMax",
      "ClrSubtype", "IfPos", "IfNotZero", "DecrJumpZero", "Gosub", "Yield", "InitCoroutine",
      "CollSeq"};
  if (S.Op == "Null" || S.Op == "Move")
    return S.Op == "Null" ? R >= S.P2 && R <= std::max(S.P2, S.P3)
                          : R >= S.P2 && R < S.P2 + std::max<int64_t>(S.P3, 1);
  return (S.P2 == R && IntoP2.count(S.Op)) || (S.P3 == R && IntoP3.count(S.Op)) ||
         (S.P1 == R && InP1.count(S.Op));
}

// Whether a step fills register X (with a value of its own, a copy, a
// record, a value read back): the value X held before it is gone.
bool FillsRegister(const TProgramStep& S, int64_t X) {
  return WritesRegister(S, X) || (S.Op == "Copy" && X >= S.P2 && X <= S.P2 + S.P3) ||
         (S.Op == "MakeRecord" && S.P3 == X) ||
         ((S.Op == "SorterData" || S.Op == "RowData") && S.P2 == X);
}

// The registers a step fills (FillsRegister), first and last; none where
// the first is past the last.
std::pair<int64_t, int64_t> FilledRange(const TProgramStep& S) {
  if (S.Op == "Null") return {S.P2, std::max(S.P2, S.P3)};
  if (S.Op == "Move") return {S.P2, S.P2 + std::max<int64_t>(S.P3, 1) - 1};
  if (S.Op == "Copy") return {S.P2, S.P2 + std::max<int64_t>(S.P3, 0)};
  for (const int64_t R : {S.P2, S.P3, S.P1})
    if (FillsRegister(S, R)) return {R, R};
  return {1, 0};
}

// The registers that hold the new column values of one write: VUpdate
// reads P2 registers from P3 on, the old and the new row id first.
struct TWriteRegisters {
  uintptr_t Table;
  int64_t First, Last;
  size_t At;  // the address of the write
};

std::vector<TWriteRegisters> WriteRegisters(const std::vector<TProgramStep>& Program) {
  std::vector<TWriteRegisters> Columns;
  for (size_t I = 0; I < Program.size(); ++I) {
    const TProgramStep& S = Program[I];
    if (S.Op == "VUpdate" && S.P2 > 2)
      Columns.push_back({ListedVirtualTable(S.P4), S.P3 + 2, S.P3 + S.P2 - 1, I});
  }
  return Columns;
}

// The steps control may come to each step from. A step goes on to the next
// one and, unless its P2 is known to be no address (a register, a count, a
// field), may jump to P2; Goto only jumps, Halt ends. A co-routine's Yield
// goes to the co-routine's start or on after any Yield of the same
// register, and its end returns to where those Yields jump when it is over;
// a subroutine returns after any Gosub of its register. Where a step's
// successors are not known exactly they are taken wider: a path too many
// only finds more of what a register may hold. The Yields of one
// co-routine, and the returns of one subroutine, go through one node of
// their own past the program's steps, so that a co-routine of many rows
// costs edges in proportion to them.
class TFlow {
 public:
  explicit TFlow(const std::vector<TProgramStep>& Program) : Steps_(Program.size()) {
    StepsLookedAt += Program.size();
    Filled_.reserve(Program.size());
    for (const TProgramStep& S : Program) Filled_.push_back(FilledRange(S));
    static const std::set<std::string> NoAddressInP2 = {
        "Integer", "Int64", "Real", "String8", "String", "Blob", "Variable", "Copy", "SCopy",
        "IntCopy", "Move", "Null", "SoftNull", "Rowid", "VRowid", "IdxRowid", "Not", "BitNot",
        "IsTrue", "Sequence", "Count", "NewRowid", "Param", "OffsetLimit", "GetSubtype",
        "SetSubtype", "BeginSubrtn", "Column", "VColumn", "Function", "PureFunc", "Add",
        "Subtract", "Multiply", "Divide", "Remainder", "Concat", "BitAnd", "BitOr", "ShiftLeft",
        "ShiftRight", "AggValue", "And", "Or", "AggStep", "AggStep1", "AggInverse", "AggFinal",
        "Offset", "MakeRecord", "Insert", "IdxInsert", "SorterInsert", "SorterData", "RowData",
        "IdxDelete", "Delete", "ResultRow", "VUpdate", "Affinity", "Cast", "MemMax", "AddImm",
        "ClrSubtype", "CollSeq", "OpenRead", "OpenWrite", "OpenEphemeral", "OpenAutoindex",
        "OpenPseudo", "OpenDup", "SorterOpen", "VOpen", "VBegin", "Transaction", "Close",
        "NullRow", "Noop", "Compare", "Permutation", "RealAffinity", "ZeroOrNull", "TypeCheck",
        "ReleaseReg", "ResetSorter", "ColumnsUsed", "CursorHint", "FilterAdd", "Explain"};
    const int64_t N = int64_t(Program.size());
    std::map<int64_t, std::vector<int64_t>> Yields, Gosubs, Starts;  // by register
    for (int64_t A = 0; A < N; ++A) {
      const TProgramStep& S = Program[size_t(A)];
      if (S.Op == "Yield") Yields[S.P1].push_back(A);
      if (S.Op == "Gosub") Gosubs[S.P1].push_back(A);
      if (S.Op == "InitCoroutine") Starts[S.P1].push_back(S.P3);
    }
    // The first step (Init) is where the program starts, never a step
    // control comes back to: a Yield inside a co-routine names 0 where it
    // has nowhere to go when the co-routine ends.
    Preds_.resize(Program.size());
    auto Edge = [&](int64_t From, int64_t To) {
      if (To > 0 && To < N) Preds_[size_t(To)].push_back(size_t(From));
    };
    // A node past the steps for each register whose Yields (or Gosubs)
    // control comes back through.
    std::map<int64_t, size_t> YieldNode, ReturnNode;
    auto Node = [&](std::map<int64_t, size_t>& Nodes, int64_t R) {
      auto [It, New] = Nodes.emplace(R, Preds_.size());
      if (New) Preds_.emplace_back();
      return It->second;
    };
    for (const auto& [R, Addresses] : Yields) {
      const size_t Hub = Node(YieldNode, R);
      for (const int64_t Y : Addresses)
        if (Y + 1 < N) Preds_[size_t(Y + 1)].push_back(Hub);
      for (const int64_t Start : Starts[R])
        if (Start > 0 && Start < N) Preds_[size_t(Start)].push_back(Hub);
    }
    for (const auto& [R, Addresses] : Gosubs) {
      const size_t Hub = Node(ReturnNode, R);
      for (const int64_t G : Addresses)
        if (G + 1 < N) Preds_[size_t(G + 1)].push_back(Hub);
    }
    for (const auto& [R, Addresses] : Gosubs)
      for (const int64_t G : Addresses) Entries_[R].push_back(Program[size_t(G)].P2);
    for (int64_t A = 0; A < N; ++A) {
      const TProgramStep& S = Program[size_t(A)];
      if (S.Op == "Halt") continue;
      if (S.Op == "Goto" || S.Op == "Init") {
        Edge(A, S.P2);
      } else if (S.Op == "Jump") {
        Edge(A, S.P1);
        Edge(A, S.P2);
        Edge(A, S.P3);
      } else if (S.Op == "Yield") {
        Preds_[Node(YieldNode, S.P1)].push_back(size_t(A));
      } else if (S.Op == "EndCoroutine") {
        for (const int64_t Y : Yields[S.P1]) Edge(A, Program[size_t(Y)].P2);
      } else if (S.Op == "Return") {
        Preds_[Node(ReturnNode, S.P1)].push_back(size_t(A));
        Edge(A, A + 1);
      } else {
        Edge(A, A + 1);
        if (!NoAddressInP2.count(S.Op)) Edge(A, S.P2);
      }
    }
    // What each node past the steps returns from: a subroutine's register,
    // or none for a co-routine's. Made once every node is there: a Return
    // or Yield whose register no Gosub or co-routine start names adds its
    // node in the walk above.
    HubOf_.assign(Preds_.size() - Steps_, -1);
    for (const auto& [R, Hub] : ReturnNode) HubOf_[Hub - Steps_] = R;
    for (auto& P : Preds_) {
      std::sort(P.begin(), P.end());
      P.erase(std::unique(P.begin(), P.end()), P.end());
    }
  }

  // The nodes control may come to At from: steps, or (from Steps() on) the
  // nodes co-routines and subroutines come back through.
  const std::vector<size_t>& Preds(size_t At) const { return Preds_[At]; }
  size_t Size() const { return Preds_.size(); }
  size_t Steps() const { return Steps_; }
  // Whether the node At is a step that fills register X.
  bool Fills(size_t At, int64_t X) const {
    return At < Filled_.size() && X >= Filled_[At].first && X <= Filled_[At].second;
  }
  // The nodes control may go to from At.
  const std::vector<size_t>& Succs(size_t At) const {
    if (Succs_.empty()) {
      Succs_.resize(Preds_.size());
      for (size_t To = 0; To < Preds_.size(); ++To)
        for (const size_t From : Preds_[To]) Succs_[From].push_back(To);
    }
    return Succs_[At];
  }
  // The register of the subroutine whose returns the node At gathers; -1
  // for a step or a co-routine's node.
  int64_t SubroutineOf(size_t At) const { return At < Steps_ ? -1 : HubOf_[At - Steps_]; }
  // The addresses a subroutine is called at (the Gosubs of its register name them).
  const std::vector<int64_t>& Entries(int64_t Subroutine) const {
    static const std::vector<int64_t> None;
    auto It = Entries_.find(Subroutine);
    return It == Entries_.end() ? None : It->second;
  }
  // The registers the steps of a subroutine may fill, as ranges: the steps
  // control reaches from its entries before it returns (a subroutine it
  // calls in turn included, whose return goes on past its call). Each step
  // walked over costs one of Budget; where that runs out, every register.
  const std::vector<std::pair<int64_t, int64_t>>& FilledBySubroutine(
      const std::vector<TProgramStep>& Program, int64_t Subroutine, size_t& Budget) const {
    auto Known = Bodies_.find(Subroutine);
    if (Known != Bodies_.end()) return Known->second;
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    std::vector<bool> Seen(Preds_.size(), false);
    std::vector<size_t> Work;
    for (const int64_t E : Entries(Subroutine))
      if (E > 0 && size_t(E) < Steps_) Work.push_back(size_t(E));
    while (!Work.empty()) {
      const size_t A = Work.back();
      Work.pop_back();
      if (Seen[A]) continue;
      Seen[A] = true;
      if (Budget == 0) {
        Ranges.assign(1, {INT64_MIN, INT64_MAX});
        break;
      }
      --Budget;
      ++StepsLookedAt;
      // A return (of this subroutine or of one it calls) goes back past its
      // call, which the walk reaches from the call itself.
      if (SubroutineOf(A) >= 0) continue;
      if (A < Steps_) {
        if (Program[A].Op == "Return" && Program[A].P1 == Subroutine) continue;
        if (Filled_[A].first <= Filled_[A].second) Ranges.push_back(Filled_[A]);
      }
      for (const size_t Next : Succs(A)) Work.push_back(Next);
    }
    std::sort(Ranges.begin(), Ranges.end());
    std::vector<std::pair<int64_t, int64_t>> Merged;
    for (const auto& R : Ranges) {
      if (!Merged.empty() && R.first <= Merged.back().second) Merged.back().second = std::max(Merged.back().second, R.second);
      else Merged.push_back(R);
    }
    return Bodies_.emplace(Subroutine, std::move(Merged)).first->second;
  }

 private:
  size_t Steps_;
  std::vector<int64_t> HubOf_;
  std::map<int64_t, std::vector<int64_t>> Entries_;
  mutable std::vector<std::vector<size_t>> Succs_;
  mutable std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> Bodies_;
  std::vector<std::pair<int64_t, int64_t>> Filled_;
  std::vector<std::vector<size_t>> Preds_;
};

// The steps that name each register: as P1, P2 or P3, or within a range
// of registers a step fills or reads (Null, Move, Copy, MakeRecord, the
// arguments of a call). A range wider than kMaxRange is kept aside and
// looked at for every register. Built once per program, so that what one
// register meets is found without a walk over the whole program.
class TRegisterIndex {
 public:
  static constexpr int64_t kMaxRange = 4096;

  explicit TRegisterIndex(const std::vector<TProgramStep>& Program) {
    StepsLookedAt += Program.size();
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      Add(S.P1, I);
      Add(S.P2, I);
      Add(S.P3, I);
      if (S.Op == "Null") {
        AddRange(S.P2, std::max(S.P2, S.P3), I);
      } else if (S.Op == "Move") {
        AddRange(S.P1, S.P1 + std::max<int64_t>(S.P3, 1) - 1, I);
        AddRange(S.P2, S.P2 + std::max<int64_t>(S.P3, 1) - 1, I);
      } else if (S.Op == "Copy") {
        AddRange(S.P1, S.P1 + std::max<int64_t>(S.P3, 0), I);
        AddRange(S.P2, S.P2 + std::max<int64_t>(S.P3, 0), I);
      } else if (S.Op == "MakeRecord") {
        AddRange(S.P1, S.P1 + S.P2 - 1, I);
      } else if (IsCall(S.Op)) {
        AddRange(S.P2, S.P2 + ArgumentCount(S) - 1, I);
      }
    }
    for (auto& [Reg, Steps] : Steps_) {
      std::sort(Steps.begin(), Steps.end());
      Steps.erase(std::unique(Steps.begin(), Steps.end()), Steps.end());
    }
  }

  // The steps that name register R, each once, besides the wide ones.
  const std::vector<size_t>& Of(int64_t R) const {
    static const std::vector<size_t> None;
    auto It = Steps_.find(R);
    return It == Steps_.end() ? None : It->second;
  }
  const std::vector<size_t>& Wide() const { return Wide_; }

  static bool IsCall(const std::string& Op) {
    return Op == "Function" || Op == "PureFunc" || Op == "AggStep" || Op == "AggStep1" ||
           Op == "AggInverse";
  }
  // The argument count of a call: P5 of an aggregate step, "(n)" after a
  // function's name; at most a few registers when the listing tells none.
  static int64_t ArgumentCount(const TProgramStep& S) {
    int64_t Count = S.P5 > 0 ? S.P5 : 8;
    const size_t Open = S.P4.find('(');
    if (Open != std::string::npos) Count = std::max<int64_t>(1, std::atoll(S.P4.c_str() + Open + 1));
    return std::min<int64_t>(Count, kMaxRange);
  }

 private:
  void Add(int64_t R, size_t I) { Steps_[R].push_back(I); }
  void AddRange(int64_t First, int64_t Last, size_t I) {
    if (Last < First) return;
    if (Last - First >= kMaxRange) {
      Wide_.push_back(I);
      return;
    }
    for (int64_t R = First; R <= Last; ++R) Add(R, I);
  }

  std::unordered_map<int64_t, std::vector<size_t>> Steps_;
  std::vector<size_t> Wide_;
};

// Where the values loaded into some registers are carried as they are: the
// registers they are copied or moved into, the fields of the records made
// of them, the columns of the engine's temporary tables and sorters those
// records are inserted into, and the registers such a column is read back
// into (an UPDATE that gathers its rows, or INSERT ... SELECT from a table,
// passes every row through a temporary table; a co-routine hands its row
// over in its registers). Each step is taken for every path: the closure
// is over the whole program, bounded in rounds.
struct TCarried {
  std::set<int64_t> Regs;
  // Whether a register was read from a cursor that an outer join may set
  // on its row of NULLs (a row with no match): there the value is NULL,
  // not the parameter.
  bool FromNullRow = false;
  // The registers among Regs that may hold a value read back from a record
  // (Column), or copied from one that does: a text there lies elsewhere
  // than where it was bound, a NULL has lost a NaN's mark.
  std::set<int64_t> ReadBack;
  // Those, and the registers a step that drops a value's subtype (a Copy
  // with the flag 2 in P5, ClrSubtype in place) may have filled: a NULL
  // there has lost a NaN's mark too.
  std::set<int64_t> Unmarked;
  std::map<int64_t, std::set<int64_t>> Records;            // register -> fields
  std::set<std::pair<int64_t, int64_t>> Fields;            // cursor, field
  // A record kept whole as one field of another record, and of a cursor's
  // entries: the fields of it that hold the values.
  std::map<std::pair<int64_t, int64_t>, std::set<int64_t>> NestedRecords;  // register, field
  std::map<std::pair<int64_t, int64_t>, std::set<int64_t>> NestedFields;   // cursor, field
};

// The steps of a program that carry values on, found once for every
// set of registers that is followed through it.
class TCarrier {
 public:
  explicit TCarrier(const std::vector<TProgramStep>& Program) : Program_(Program) {
    static const std::set<std::string> Carrying = {
        "Copy", "SCopy", "Move", "MakeRecord", "Insert", "IdxInsert", "SorterInsert",
        "SorterData", "RowData", "Column", "ClrSubtype"};
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      if (Carrying.count(S.Op)) Steps_.push_back(I);
      // A duplicate cursor reads the table of the one it was made from; a
      // pseudo cursor reads the record a register holds.
      if (S.Op == "OpenDup" && S.P1 != S.P2) Dups_[S.P1] = S.P2;
      if (S.Op == "OpenPseudo") Pseudo_[S.P1] = S.P2;
      if (S.Op == "NullRow" || S.Op == "IfNullRow") NullRows_.insert(S.P1);
    }
  }

  TCarried From(const std::vector<int64_t>& Starts) const {
    TCarried C;
    C.Regs.insert(Starts.begin(), Starts.end());
    constexpr int64_t kMaxRange = TRegisterIndex::kMaxRange;
    bool Changed = true;
    for (size_t Round = 0; Changed && Round <= Steps_.size() && Round < 64; ++Round) {
      Changed = false;
      auto AddReg = [&](int64_t To) { Changed |= C.Regs.insert(To).second; };
      // A copy of a register holds what it holds, a NaN's mark too unless
      // the copy drops a value's subtype.
      auto CopyReg = [&](int64_t From, int64_t To, bool DropsSubtype) {
        if (!C.Regs.count(From)) return;
        AddReg(To);
        if (C.ReadBack.count(From)) Changed |= C.ReadBack.insert(To).second;
        if (DropsSubtype || C.Unmarked.count(From)) Changed |= C.Unmarked.insert(To).second;
      };
      for (const size_t At : Steps_) {
        const TProgramStep& S = Program_[At];
        if (S.Op == "Copy") {
          for (int64_t I = 0; I <= S.P3 && I < kMaxRange; ++I)
            CopyReg(S.P1 + I, S.P2 + I, (S.P5 & 2) != 0);
        } else if (S.Op == "SCopy") {
          CopyReg(S.P1, S.P2, false);
        } else if (S.Op == "ClrSubtype") {
          // The value stays where it is, without its subtype: a NULL there
          // has lost a NaN's mark.
          if (C.Regs.count(S.P1)) Changed |= C.Unmarked.insert(S.P1).second;
        } else if (S.Op == "Move") {
          for (int64_t I = 0; I < S.P3 && I < kMaxRange; ++I) CopyReg(S.P1 + I, S.P2 + I, false);
        } else if (S.Op == "MakeRecord") {
          for (auto It = C.Regs.lower_bound(S.P1); It != C.Regs.end() && *It < S.P1 + S.P2 &&
                                                   *It - S.P1 < kMaxRange; ++It)
            Changed |= C.Records[S.P3].insert(*It - S.P1).second;
          // A record of the values made a field of this one.
          std::vector<std::pair<int64_t, std::set<int64_t>>> Inner;
          for (auto It = C.Records.lower_bound(S.P1);
               It != C.Records.end() && It->first < S.P1 + S.P2 && It->first - S.P1 < kMaxRange; ++It)
            if (It->first != S.P3) Inner.emplace_back(It->first - S.P1, It->second);
          for (const auto& [Field, Held] : Inner)
            for (const int64_t F : Held)
              Changed |= C.NestedRecords[{S.P3, Field}].insert(F).second;
        } else if (S.Op == "Insert" || S.Op == "IdxInsert" || S.Op == "SorterInsert") {
          auto It = C.Records.find(S.P2);
          if (It != C.Records.end())
            for (int64_t F : It->second) Changed |= C.Fields.insert({Base(S.P1), F}).second;
          for (auto N = C.NestedRecords.lower_bound({S.P2, INT64_MIN});
               N != C.NestedRecords.end() && N->first.first == S.P2; ++N)
            for (const int64_t F : N->second)
              Changed |= C.NestedFields[{Base(S.P1), N->first.second}].insert(F).second;
        } else if (S.Op == "SorterData" || S.Op == "RowData") {
          const int64_t Cursor = Base(S.P1);
          for (auto It = C.Fields.lower_bound({Cursor, INT64_MIN});
               It != C.Fields.end() && It->first == Cursor; ++It)
            Changed |= C.Records[S.P2].insert(It->second).second;
        } else if (S.Op == "Column") {
          // A record read whole out of a field that holds one of the values' records.
          auto N = C.NestedFields.find({Base(S.P1), S.P2});
          if (N != C.NestedFields.end() && !Pseudo_.count(S.P1))
            for (const int64_t F : N->second) Changed |= C.Records[S.P3].insert(F).second;
          bool Held = C.Fields.count({Base(S.P1), S.P2}) > 0;
          auto P = Pseudo_.find(S.P1);
          if (P != Pseudo_.end()) {
            auto It = C.Records.find(P->second);
            Held = Held || (It != C.Records.end() && It->second.count(S.P2));
          }
          if (Held) {
            C.FromNullRow = C.FromNullRow || NullRows_.count(S.P1) || NullRows_.count(Base(S.P1));
            AddReg(S.P3);
            Changed |= C.ReadBack.insert(S.P3).second;
            Changed |= C.Unmarked.insert(S.P3).second;
          }
        }
      }
    }
    return C;
  }

  // The registers from which a value is carried, as it is, into one of
  // Targets: the same steps as From, taken backwards.
  std::unordered_set<int64_t> Into(const std::vector<int64_t>& Targets) const {
    std::unordered_set<int64_t> Regs(Targets.begin(), Targets.end());
    std::map<int64_t, std::set<int64_t>> Records;  // record register -> fields
    std::map<int64_t, std::set<int64_t>> Fields;   // cursor -> fields
    constexpr int64_t kMaxRange = TRegisterIndex::kMaxRange;
    bool Changed = true;
    for (size_t Round = 0; Changed && Round <= Steps_.size() && Round < 64; ++Round) {
      Changed = false;
      auto AddReg = [&](int64_t To) { Changed |= Regs.insert(To).second; };
      for (auto At = Steps_.rbegin(); At != Steps_.rend(); ++At) {
        const TProgramStep& S = Program_[*At];
        if (S.Op == "Copy") {
          for (int64_t I = 0; I <= S.P3 && I < kMaxRange; ++I)
            if (Regs.count(S.P2 + I)) AddReg(S.P1 + I);
        } else if (S.Op == "SCopy") {
          if (Regs.count(S.P2)) AddReg(S.P1);
        } else if (S.Op == "Move") {
          for (int64_t I = 0; I < S.P3 && I < kMaxRange; ++I)
            if (Regs.count(S.P2 + I)) AddReg(S.P1 + I);
        } else if (S.Op == "MakeRecord") {
          auto It = Records.find(S.P3);
          if (It != Records.end())
            for (int64_t F : It->second)
              if (F < S.P2) AddReg(S.P1 + F);
        } else if (S.Op == "Insert" || S.Op == "IdxInsert" || S.Op == "SorterInsert") {
          auto It = Fields.find(Base(S.P1));
          if (It != Fields.end())
            for (int64_t F : It->second) Changed |= Records[S.P2].insert(F).second;
        } else if (S.Op == "SorterData" || S.Op == "RowData") {
          auto It = Records.find(S.P2);
          if (It != Records.end())
            for (int64_t F : It->second) Changed |= Fields[Base(S.P1)].insert(F).second;
        } else if (S.Op == "Column" && Regs.count(S.P3)) {
          Changed |= Fields[Base(S.P1)].insert(S.P2).second;
          auto P = Pseudo_.find(S.P1);
          if (P != Pseudo_.end()) Changed |= Records[P->second].insert(S.P2).second;
        }
      }
    }
    return Regs;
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
  std::set<int64_t> NullRows_;
};

// Whether P1 or P3 of a step may name register R as a value it reads or
// changes. Jumps name addresses there, a co-routine's start its first
// step; a no-op and a permutation name no register at all.
bool NamesRegisterInP1OrP3(const TProgramStep& S, int64_t R) {
  static const std::set<std::string> NoRegisters = {"Goto", "Jump", "Init", "Halt", "Noop",
                                                    "Permutation", "Transaction", "VBegin"};
  if (NoRegisters.count(S.Op)) return false;
  if (S.Op == "InitCoroutine") return S.P1 == R;
  return S.P1 == R || S.P3 == R;
}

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

// Whether the Compare at address At tells equal rows from the others: the
// Jump after it goes apart for them. A merge that only orders rows (UNION
// ALL sorted) goes one way for equal rows and for lesser or for greater
// ones: no row is dropped or joined with another there.
bool ComparesForEquality(const std::vector<TProgramStep>& Program, size_t At) {
  if (At + 1 >= Program.size() || Program[At + 1].Op != "Jump") return true;
  const TProgramStep& J = Program[At + 1];
  return J.P2 != J.P1 && J.P2 != J.P3;
}

// The registers whose values the engine compares as a row with the rows of
// a temporary index or with another row: the key an index entry is deleted
// by (EXCEPT, INTERSECT), the key an index is probed or sought with (a
// DISTINCT, an IN list, a set operation over a table), the two rows a merge
// or a grouping compares. A NULL there is never equal to a value and equal
// to every NULL; a NaN taken as NULL there changes which rows go on, and
// no row that goes missing is seen by a write. A probe names its key as a
// range of registers, or as a record (no count) made of them.
// The cursors of a program whose entries are the keys of a temporary
// index it makes itself (an index for a UNION, DISTINCT or an IN list):
// an entry equal to one such an index holds takes its place. An automatic
// index keeps each row's id in its entries, so no two of them are equal.
std::set<int64_t> EphemeralCursors(const std::vector<TProgramStep>& Program) {
  std::set<int64_t> Found;
  for (const TProgramStep& S : Program)
    if (S.Op == "OpenEphemeral") Found.insert(S.P1);
  return Found;
}

// Whether a key's description (the listing's "k(N,B,-B,NOCASE)") names a
// collation other than the binary one, which may take two different texts
// as equal (NOCASE, RTRIM, UniNoCase, GUID). A description not in that
// form may.
bool CollatesLoosely(const std::string& KeyInfo) {
  if (KeyInfo.rfind("k(", 0) != 0 || KeyInfo.back() != ')') return true;
  size_t At = KeyInfo.find(',');
  while (At != std::string::npos && At + 1 < KeyInfo.size()) {
    const size_t End = KeyInfo.find_first_of(",)", At + 1);
    std::string Name = KeyInfo.substr(At + 1, (End == std::string::npos ? KeyInfo.size() : End) - At - 1);
    if (!Name.empty() && Name.front() == '-') Name.erase(0, 1);
    if (Name.rfind("N.", 0) == 0) Name.erase(0, 2);
    if (!Name.empty() && Name != "B" && Name != "BINARY") return true;
    At = End == std::string::npos || KeyInfo[End] == ')' ? std::string::npos : End;
  }
  return false;
}

class TRowComparisons {
 public:
  explicit TRowComparisons(const std::vector<TProgramStep>& Program) {
    const std::set<int64_t> Ephemeral = EphemeralCursors(Program);
    static const std::set<std::string> Probes = {
        "Found", "NotFound", "NoConflict", "IfNoHope", "SeekGE", "SeekGT", "SeekLE",
        "SeekLT", "IdxGE", "IdxGT", "IdxLE", "IdxLT"};
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      if (S.Op == "IdxDelete") {
        AddRange(S.P2, S.P3);
      } else if (S.Op == "Compare" && ComparesForEquality(Program, I)) {
        AddRange(S.P1, S.P3);
        AddRange(S.P2, S.P3);
      } else if (S.Op == "IdxInsert" && Ephemeral.count(S.P1)) {
        // A key equal to an entry's takes the entry's place.
        const int64_t Count = std::atoll(S.P4.c_str());
        if (Count > 0)
          AddRange(S.P3, Count);
        else
          Records_.insert(S.P2);
      } else if (Probes.count(S.Op)) {
        const int64_t Count = std::atoll(S.P4.c_str());
        if (Count > 0)
          AddRange(S.P3, Count);
        else
          Records_.insert(S.P3);
      }
    }
  }

  // Whether a value carried as C may be part of a row compared.
  bool Reach(const TCarried& C) const {
    for (const auto& [First, Count] : Ranges_) {
      auto It = C.Regs.lower_bound(First);
      if (It != C.Regs.end() && *It < First + Count) return true;
    }
    for (const auto& [Record, Fields] : C.Records)
      if (!Fields.empty() && Records_.count(Record)) return true;
    return false;
  }

 private:
  void AddRange(int64_t First, int64_t Count) {
    if (Count > 0) Ranges_.emplace_back(First, std::min<int64_t>(Count, TRegisterIndex::kMaxRange));
  }

  std::vector<std::pair<int64_t, int64_t>> Ranges_;  // first register, count
  std::set<int64_t> Records_;
};

// What the values register R can hold are made of: the parameters loaded
// into it (or into a register or a temporary table's column it is copied
// from), the constants the statement loads there, and whether anything else
// fills it (a calculation, a range fill among them) or a chain is too long
// to follow.
struct TSources {
  std::unordered_set<int64_t> Params;
  // Those among Params that reach R (also) read back from a record of the
  // engine's: such a value no longer lies where it was bound.
  std::unordered_set<int64_t> ReadBackParams;
  std::set<std::string> Texts;  // text constants
  bool Null = false;            // a NULL constant, or a cursor's row of NULLs
  bool NonText = false;         // a number or bytes constant
  bool Other = false;
  // Among Other: a chain not followed to its end, which may hold any of
  // the parameters.
  bool Unknown = false;
  // A text a step makes of the characters of what it reads (a part of it,
  // in any letter case: substr, trim, upper, lower, a cast to text, a
  // concatenation with an empty text): never a parameter itself, and of
  // these parameters' and constants' characters alone.
  std::unordered_set<int64_t> PartOfParams;
  std::set<std::string> PartOfTexts;
  // A text a step makes of anything: never a parameter itself, but of any
  // characters.
  bool MadeText = false;
  // The columns of virtual tables read (cursor, column; -1 for the row id),
  // and whether anything else fills the register besides them and the steps
  // that carry a value on unchanged.
  std::set<std::pair<int64_t, int64_t>> TableReads;
  bool Besides = false;

  // Whether the value is what one column of one cursor's row holds (or its
  // row id, Column -1), and nothing else, on every path.
  bool OnlyRead(int64_t Cursor, int64_t Column) const {
    return !Unknown && !Besides && TableReads.size() == 1 &&
           *TableReads.begin() == std::make_pair(Cursor, Column);
  }

  // Whether the value may be a text other than the parameters themselves
  // (a text the statement makes, or holds as a constant, besides Texts).
  bool MakesTexts() const { return Other || MadeText || !PartOfParams.empty() || !PartOfTexts.empty(); }
};

// Adds to Into what a text made of a part of a value that Arg tells of
// holds: the parameters and texts it is made of, or any characters where
// the value is anything else (bytes, a value a step computes).
void AddPartOf(TSources& Into, const TSources& Arg) {
  Into.PartOfParams.insert(Arg.Params.begin(), Arg.Params.end());
  Into.PartOfParams.insert(Arg.PartOfParams.begin(), Arg.PartOfParams.end());
  Into.PartOfTexts.insert(Arg.Texts.begin(), Arg.Texts.end());
  Into.PartOfTexts.insert(Arg.PartOfTexts.begin(), Arg.PartOfTexts.end());
  Into.Null = Into.Null || Arg.Null;
  Into.MadeText = Into.MadeText || Arg.Other || Arg.NonText || Arg.MadeText;
}

// Whether a value is the empty text (or NULL) and nothing else.
bool OnlyEmptyText(const TSources& S) {
  return !S.MakesTexts() && S.Params.empty() && !S.NonText && S.Texts.size() == 1 &&
         S.Texts.begin()->empty();
}

// The functions whose result is a part of their first argument's text, in
// any letter case.
bool MakesAPartOfItsArgument(const TProgramStep& S) {
  static const std::set<std::string> Names = {"substr", "substring", "trim", "ltrim", "rtrim",
                                              "upper", "lower"};
  return (S.Op == "Function" || S.Op == "PureFunc") && Names.count(S.P4.substr(0, S.P4.find('(')));
}

// Whether a Cast step's affinity (P2) makes no text of a value: 'A' bytes,
// 'C' numeric, 'D' integer, 'E' real ('B' is TEXT).
bool CastsToNoText(int64_t Affinity) {
  return Affinity == 'A' || Affinity == 'C' || Affinity == 'D' || Affinity == 'E';
}

// What registers hold where steps read them: the steps that last fill a
// register on each path that leads to its reader are followed, not every
// step that names it, for the engine uses one register for different
// values at different times (a parameter first, a sorted column read back
// later). What a program's steps tell of its cursors and records is found
// once; the steps walked back over by all its questions together are
// bounded by a budget in proportion to the program, past which what a
// register holds is not known.
class TTracer {
 public:
  // A register, and the address of the step that reads it.
  using TUse = std::pair<int64_t, size_t>;

  TTracer(const std::vector<TProgramStep>& Program,
          const std::function<bool(uintptr_t, int64_t)>& HoldsNoText)
      : Program_(Program), Index_(Program), Flow_(Program), HoldsNoText_(HoldsNoText) {
    StepsLookedAt += Program.size();
    Budget_ = (size_t(1) << 22) + 64 * Flow_.Size();
    for (const TProgramStep& S : Program)
      if (S.Op == "OpenDup" && S.P1 != S.P2) Dups_[S.P1] = S.P2;
    for (size_t I = 0; I < Program.size(); ++I) {
      const TProgramStep& S = Program[I];
      if (HoldsNoText_ && S.Op == "VOpen") Opened_[S.P1] = ListedVirtualTable(S.P4);
      if (S.Op == "NullRow" || S.Op == "IfNullRow") NullRows_.insert(S.P1);
      if (S.Op == "Insert" || S.Op == "IdxInsert" || S.Op == "SorterInsert")
        Inserted_[Base(S.P1)].insert(S.P2);
      if (S.Op == "MakeRecord") Made_[S.P3].push_back({S.P1, S.P2, I});
      if (S.Op == "OpenPseudo") Pseudos_[S.P1] = S.P2;
    }
  }

  // What register R holds where the step at address At reads it.
  TSources Of(int64_t R, size_t At) { return Of(std::vector<TUse>{{R, At}}); }

  // What any of Uses may hold: one walk for all of them, the same register
  // read in many places walked back over once.
  TSources Of(const std::vector<TUse>& Uses);

  const TRegisterIndex& Index() const { return Index_; }

  // A cursor read through its duplicates: the table it was made from.
  int64_t Base(int64_t Cursor) const {
    for (int Hops = 0; Hops < 64; ++Hops) {
      auto It = Dups_.find(Cursor);
      if (It == Dups_.end()) break;
      Cursor = It->second;
    }
    return Cursor;
  }

  // The record registers inserted into a cursor (through its duplicates).
  const std::set<int64_t>& RecordsOf(int64_t Cursor) const {
    static const std::set<int64_t> None;
    auto It = Inserted_.find(Base(Cursor));
    return It == Inserted_.end() ? None : It->second;
  }

  struct TMade {
    int64_t First, Count;
    size_t At;
  };
  // The steps that make a record in register Record.
  const std::vector<TMade>& MadeInto(int64_t Record) const {
    static const std::vector<TMade> None;
    auto It = Made_.find(Record);
    return It == Made_.end() ? None : It->second;
  }

 private:
  const std::vector<TProgramStep>& Program_;
  const TRegisterIndex Index_;
  const TFlow Flow_;
  std::function<bool(uintptr_t, int64_t)> HoldsNoText_;
  size_t Budget_;
  // The virtual table each cursor opened on one reads.
  std::map<int64_t, uintptr_t> Opened_;
  // A cursor an outer join may set on its row of NULLs reads NULL there.
  std::set<int64_t> NullRows_;
  // The records inserted into each cursor, and the steps that make each record.
  std::map<int64_t, std::set<int64_t>> Inserted_;
  std::map<int64_t, std::vector<TMade>> Made_;  // record register -> the steps making it
  std::map<int64_t, int64_t> Pseudos_;  // pseudo cursor -> the register of its record
  // A duplicate cursor (a window's) reads and fills the table of the one it
  // was made from.
  std::map<int64_t, int64_t> Dups_;
  // What the arguments of the steps that make a text of a part of them hold
  // (register, address of the step), each followed once; and how many such
  // steps are being followed within each other, bounded.
  std::map<std::pair<int64_t, size_t>, TSources> Arguments_;
  int ArgumentDepth_ = 0;
  // The steps that fill each register asked about.
  std::unordered_map<int64_t, std::vector<size_t>> Fills_;

  // For a record register that Column steps fill with a whole record read
  // out of a field of a (non-pseudo) cursor's entries: for each such step,
  // the steps that make the records that field holds (an empty list where
  // that field is not made of a record of registers). None where the
  // register is filled so by no step.
  std::vector<std::vector<TMade>> RecordsInFieldsInto(int64_t Record) const {
    std::vector<std::vector<TMade>> Found;
    for (const size_t I : Index_.Of(Record)) {
      const TProgramStep& S = Program_[I];
      if (S.Op != "Column" || S.P3 != Record || Pseudos_.count(S.P1)) continue;
      std::vector<TMade> Made;
      bool Whole = true;
      for (const int64_t Outer : RecordsOf(S.P1))
        for (const TMade& Step : MadeInto(Outer)) {
          if (S.P2 >= Step.Count) {
            Whole = false;
            continue;
          }
          const std::vector<TMade>& Inner = MadeInto(Step.First + S.P2);
          if (Inner.empty()) Whole = false;
          Made.insert(Made.end(), Inner.begin(), Inner.end());
        }
      Found.push_back(Whole ? std::move(Made) : std::vector<TMade>());
    }
    return Found;
  }

  const std::vector<size_t>& FillsOf(int64_t R) {
    auto It = Fills_.find(R);
    if (It != Fills_.end()) return It->second;
    std::vector<size_t> F;
    for (const auto* Steps : {&Index_.Of(R), &Index_.Wide()})
      for (const size_t I : *Steps)
        if (Flow_.Fills(I, R)) F.push_back(I);
    std::sort(F.begin(), F.end());
    F.erase(std::unique(F.begin(), F.end()), F.end());
    StepsLookedAt += F.size();
    return Fills_.emplace(R, std::move(F)).first->second;
  }
  // Whether control leaves the steps between the Once step at At and the
  // step it jumps to only at that step (a subroutine they call returns
  // among them).
  std::map<size_t, bool> LeftAtTarget_;
  bool LeftOnlyAtTarget(size_t At) {
    auto Known = LeftAtTarget_.find(At);
    if (Known != LeftAtTarget_.end()) return Known->second;
    const int64_t To = Program_[At].P2;
    bool Closed = To > int64_t(At) + 1 && To <= int64_t(Program_.size());
    for (size_t S = At + 1; Closed && int64_t(S) < To; ++S) {
      if (Budget_ == 0) {
        Closed = false;
        break;
      }
      --Budget_;
      ++StepsLookedAt;
      const TProgramStep& Step = Program_[S];
      if (Step.Op == "Return" || Step.Op == "Yield" || Step.Op == "EndCoroutine" ||
          Step.Op == "Halt" || Step.Op == "InitCoroutine" || Step.Op == "Jump") {
        Closed = false;
        break;
      }
      for (const size_t Next : Flow_.Succs(S)) {
        if (Step.Op == "Gosub" && int64_t(Next) == Step.P2) continue;
        if (Next <= At || int64_t(Next) > To) Closed = false;
      }
    }
    return LeftAtTarget_.emplace(At, Closed).first->second;
  }
  // Whether every step that fills R lies between the Once step at At and
  // the step it jumps to.
  bool OnlyFilledWithin(int64_t R, size_t At) {
    const int64_t To = Program_[At].P2;
    const std::vector<size_t>& F = FillsOf(R);
    return !F.empty() && To > int64_t(At) && F.front() > At && int64_t(F.back()) < To;
  }

  // What register R holds where the step at At reads it as the argument of
  // a step that makes a text of it: past a few such steps within each
  // other, any text.
  TSources ArgumentOf(int64_t R, size_t At);
};

TSources TTracer::ArgumentOf(int64_t R, size_t At) {
  const auto Key = std::make_pair(R, At);
  auto It = Arguments_.find(Key);
  if (It != Arguments_.end()) return It->second;
  TSources Src;
  if (ArgumentDepth_ >= 8) {
    Src.Other = Src.Unknown = true;
    return Src;
  }
  ++ArgumentDepth_;
  try {
    Src = Of(R, At);
  } catch (...) {
    --ArgumentDepth_;
    throw;
  }
  --ArgumentDepth_;
  return Arguments_.emplace(Key, std::move(Src)).first->second;
}

TSources TTracer::Of(const std::vector<TUse>& Uses) {
  const std::vector<TProgramStep>& Program = Program_;
  const TRegisterIndex& Index = Index_;
  const TFlow& Flow = Flow_;
  TSources Src;
  // A register is followed from the step that reads it, apart for the
  // values that reach it read back from a record (true) and for the others.
  struct TItem {
    int64_t Reg;
    size_t At;
    bool ReadBack;
  };
  std::set<std::tuple<int64_t, size_t, bool>> Items;
  std::set<std::pair<int64_t, int64_t>> Fields;  // cursor, field
  std::vector<TItem> RegWork;
  for (const auto& [R, At] : Uses) {
    if (At >= Program.size()) {
      Src.Other = Src.Unknown = true;
      return Src;
    }
    RegWork.push_back({R, At, false});
  }
  std::vector<std::pair<int64_t, int64_t>> FieldWork;
  constexpr size_t kMaxItems = size_t(1) << 16;
  // The steps walked back over for each register (apart for values read
  // back): a walk that comes to a step walked over for the same register
  // before would find the same steps filling it beyond, and stops there. A
  // register walked back over a few steps keeps them in a hash set; one
  // walked further, as a mark per step of the program, which costs no more
  // than the steps it has walked over already.
  struct TWalked {
    std::unordered_set<size_t> Few;
    std::vector<bool> Marks;
    // Marks A as walked over; false where it was before.
    bool Mark(size_t A, size_t Size) {
      if (!Marks.empty()) {
        if (Marks[A]) return false;
        Marks[A] = true;
        return true;
      }
      if (!Few.insert(A).second) return false;
      if (Few.size() > Size / 64 + 16) {
        Marks.assign(Size, false);
        for (const size_t B : Few) Marks[B] = true;
        Few.clear();
      }
      return true;
    }
  };
  std::map<std::pair<int64_t, bool>, TWalked> Walks;
  std::vector<size_t> Stack;
  // The step at A fills X: what it fills X with.
  auto Visit = [&](const TProgramStep& S, size_t A, int64_t X, bool ReadBack) {
    if ((S.Op == "VColumn" && S.P3 == X) || ((S.Op == "Rowid" || S.Op == "VRowid") && S.P2 == X))
      Src.TableReads.emplace(S.P1, S.Op == "VColumn" ? S.P2 : -1);
    else if (!((S.Op == "SCopy" && S.P2 == X) || (S.Op == "ClrSubtype" && S.P1 == X) ||
               (S.Op == "Copy" && X >= S.P2 && X <= S.P2 + S.P3) ||
               (S.Op == "Move" && X >= S.P2 && X < S.P2 + S.P3) ||
               (S.Op == "Column" && S.P3 == X && !NullRows_.count(S.P1))))
      Src.Besides = true;
    if (S.Op == "Variable" && S.P2 == X) {
      Src.Params.insert(S.P1);
      if (ReadBack) Src.ReadBackParams.insert(S.P1);
    } else if (S.Op == "SCopy" && S.P2 == X) {
      RegWork.push_back({S.P1, A, ReadBack});
    } else if (S.Op == "ClrSubtype" && S.P1 == X) {
      // Drops only the value's subtype: X holds what it held before.
      RegWork.push_back({X, A, ReadBack});
    } else if ((S.Op == "Copy" && X >= S.P2 && X <= S.P2 + S.P3) ||
               (S.Op == "Move" && X >= S.P2 && X < S.P2 + S.P3)) {
      RegWork.push_back({S.P1 + (X - S.P2), A, ReadBack});
    } else if (S.Op == "Column" && S.P3 == X) {
      if (NullRows_.count(S.P1)) Src.Null = true;
      FieldWork.emplace_back(S.P1, S.P2);
    } else if ((S.Op == "Null" && WritesRegister(S, X)) || (S.Op == "SoftNull" && S.P1 == X)) {
      Src.Null = true;
    } else if ((S.Op == "Integer" || S.Op == "Int64" || S.Op == "Real" || S.Op == "Blob") &&
               S.P2 == X) {
      Src.NonText = true;
    } else if ((S.Op == "String8" || S.Op == "String") && S.P2 == X) {
      Src.Texts.insert(S.P4);
    } else if (S.Op == "Cast" && S.P1 == X && CastsToNoText(S.P2)) {
      // A cast to bytes or to a number leaves bytes, a number or NULL in
      // place of what the register held: never a text.
      Src.NonText = true;
      Src.Null = true;
    } else if (S.Op == "VColumn" && S.P3 == X && Opened_.count(S.P1) &&
               HoldsNoText_(Opened_[S.P1], S.P2)) {
      // A stored column that holds bytes or NULL.
      Src.NonText = true;
      Src.Null = true;
    } else if (MakesAPartOfItsArgument(S) && S.P3 == X) {
      AddPartOf(Src, ArgumentOf(S.P2, A));
    } else if (S.Op == "Cast" && S.P1 == X && S.P2 == 'B') {
      // A cast to text in place: the text of what the register held.
      AddPartOf(Src, ArgumentOf(X, A));
    } else if (S.Op == "Concat" && S.P3 == X) {
      // P2's text followed by P1's: where one of them is the empty text,
      // the other one's; otherwise a text of any characters.
      const TSources Tail = ArgumentOf(S.P1, A);
      if (OnlyEmptyText(Tail)) {
        AddPartOf(Src, ArgumentOf(S.P2, A));
      } else {
        const TSources Head = ArgumentOf(S.P2, A);
        if (OnlyEmptyText(Head)) AddPartOf(Src, Tail);
        else Src.MadeText = true;
      }
    } else {
      Src.Other = true;
    }
  };
  while (!RegWork.empty() || !FieldWork.empty()) {
    if (Items.size() + Fields.size() > kMaxItems) {
      Src.Other = Src.Unknown = true;
      break;
    }
    if (!FieldWork.empty()) {
      const auto F = FieldWork.back();
      FieldWork.pop_back();
      if (!Fields.insert(F).second) continue;
      // A pseudo cursor reads the record a sorter or a table hands over
      // (SorterData, RowData) into its register, or one made there. The
      // engine uses that register for other values too at other times
      // (the row being sorted); only a record is read through the cursor.
      auto Pseudo = Pseudos_.find(F.first);
      if (Pseudo != Pseudos_.end()) {
        bool Handed = false;
        for (const size_t I : Index.Of(Pseudo->second)) {
          const TProgramStep& S = Program[I];
          if ((S.Op == "SorterData" || S.Op == "RowData") && S.P2 == Pseudo->second) {
            FieldWork.emplace_back(S.P1, F.second);
            Handed = true;
          } else if (S.Op == "MakeRecord" && S.P3 == Pseudo->second) {
            if (F.second >= S.P2) {
              Src.Other = Src.Unknown = true;
              continue;
            }
            RegWork.push_back({S.P1 + F.second, I, true});
            Handed = true;
          }
        }
        if (!Handed) Src.Other = Src.Unknown = true;
        continue;
      }
      // The records inserted into the cursor, made of registers, or read
      // whole out of a field of another cursor's entries (a row kept as one
      // field of a sorted index), which records made of registers fill.
      bool Any = false;
      auto FromMade = [&](const std::vector<TMade>& Made) {
        for (const TMade& Step : Made) {
          if (F.second >= Step.Count) {
            Src.Other = Src.Unknown = true;
            continue;
          }
          RegWork.push_back({Step.First + F.second, Step.At, true});
          Any = true;
        }
      };
      for (const int64_t Record : RecordsOf(F.first)) {
        if (!MadeInto(Record).empty()) {
          FromMade(MadeInto(Record));
          continue;
        }
        for (const auto& Outer : RecordsInFieldsInto(Record)) {
          if (Outer.empty()) {
            Src.Other = Src.Unknown = true;
            continue;
          }
          FromMade(Outer);
        }
      }
      if (!Any) Src.Other = Src.Unknown = true;
      continue;
    }
    const TItem Item = RegWork.back();
    RegWork.pop_back();
    if (!Items.insert({Item.Reg, Item.At, Item.ReadBack}).second) continue;
    // Back from the step that reads the register, along every path, to the
    // steps that last fill it.
    TWalked& Walked = Walks[{Item.Reg, Item.ReadBack}];
    Stack.assign(Flow.Preds(Item.At).begin(), Flow.Preds(Item.At).end());
    while (!Stack.empty()) {
      const size_t A = Stack.back();
      Stack.pop_back();
      if (!Walked.Mark(A, Flow.Size())) continue;
      ++StepsLookedAt;
      if (Budget_ == 0) {
        Src.Other = Src.Unknown = true;
        return Src;
      }
      --Budget_;
      if (Flow.Fills(A, Item.Reg)) {
        Visit(Program[A], A, Item.Reg, Item.ReadBack);
        continue;
      }
      // A Once step jumps over the steps up to its target from its second
      // run on. Where those steps are the only ones that fill the register,
      // and control leaves them only at that target, the register holds
      // there what it held at the target when they ran (which the walk finds
      // from the target), and before their first run nothing: the walk need
      // not go back past the Once step.
      if (A < Program.size() && Program[A].Op == "Once" && OnlyFilledWithin(Item.Reg, A) &&
          LeftOnlyAtTarget(A))
        continue;
      // Back into a subroutine from where it returns: only where its steps
      // may fill the register. Otherwise the register holds past the call
      // what it held before it, which the walk finds from the call itself.
      if (const int64_t Sub = Flow.SubroutineOf(A); Sub >= 0) {
        const auto& Filled = Flow.FilledBySubroutine(Program, Sub, Budget_);
        auto It = std::upper_bound(Filled.begin(), Filled.end(),
                                   std::make_pair(Item.Reg, INT64_MAX));
        if (It == Filled.begin() || std::prev(It)->second < Item.Reg) continue;
      }
      const auto& Preds = Flow.Preds(A);
      Stack.insert(Stack.end(), Preds.begin(), Preds.end());
    }
  }
  return Src;
}

// Whether every value register R can hold comes from one of Allowed as it
// is, or is a constant Also allows: NULL, numbers and bytes, texts but one
// (NonTextConstants); numbers, texts and bytes (NonNullConstants).
bool OnlyFromParameters(const TSources& Src, const std::unordered_set<int64_t>& Allowed,
                        const TAlsoAllowed* Also) {
  if (Src.MakesTexts()) return false;
  for (const int64_t K : Src.Params)
    if (!Allowed.count(K)) return false;
  const bool NullAllowed = Also && Also->NonTextConstants;
  const bool NonNullAllowed = Also && Also->NonNullConstants;
  if (Src.Null && !NullAllowed) return false;
  if (Src.NonText && !NullAllowed && !NonNullAllowed) return false;
  if (!Src.Texts.empty() && !NonNullAllowed &&
      (!NullAllowed || Src.Texts.count(Also->TextsBut)))
    return false;
  return true;
}

// The loads of Params: the steps that read a parameter into a register.
struct TLoad {
  size_t At;
  int64_t Param, Reg;
};

std::vector<TLoad> LoadsOf(const std::vector<TProgramStep>& Program,
                           const std::vector<int64_t>& Params) {
  const std::unordered_set<int64_t> Wanted(Params.begin(), Params.end());
  std::vector<TLoad> Loads;
  for (size_t I = 0; I < Program.size(); ++I)
    if (Program[I].Op == "Variable" && Wanted.count(Program[I].P1))
      Loads.push_back({I, Program[I].P1, Program[I].P2});
  return Loads;
}

// Whether two texts are equal, upper and lower case taken as one (a
// comparison by a NOCASE collation takes them so).
bool SameTextAnyCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(A[I])) !=
        std::tolower(static_cast<unsigned char>(B[I])))
      return false;
  return true;
}

// Whether a text a step makes of parts of what Src tells of may be the text
// of Guid, in any letter case: one made of anything, of a part of one of
// Guid's parameters or of a text parameter holding its text, of a
// parameter whose characters are not known, or of a constant holding its
// text. Past a bounded number of parts, any may.
bool MayMakeTextOf(const TSources& Src, const TGuidParameters& Guid) {
  constexpr size_t kMaxParts = 1024;
  constexpr size_t kMaxTextBytes = size_t(1) << 16;
  if (Src.MadeText) return true;
  if (!Src.PartOfParams.empty()) {
    if (!Guid.Known || Src.PartOfParams.size() > kMaxParts) return true;
    for (const int64_t K : Src.PartOfParams)
      if (!Guid.Known->count(K)) return true;
    for (const auto* List : {&Guid.Params, &Guid.SameText, &Guid.Within})
      for (const int64_t K : *List)
        if (Src.PartOfParams.count(K)) return true;
  }
  if (!Src.PartOfTexts.empty()) {
    const std::vector<std::string> Own = GuidTextsWithin(Guid.Text);
    if (Own.size() != 1 || Own.front().size() != Guid.Text.size()) return true;
    size_t Bytes = 0;
    for (const std::string& T : Src.PartOfTexts) {
      Bytes += T.size();
      if (Bytes > kMaxTextBytes) return true;
      for (const std::string& G : GuidTextsWithin(T))
        if (G == Own.front()) return true;
    }
  }
  return false;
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
  const TRegisterIndex Index(Program);
  // The number of Yield steps before each address (a co-routine hands over
  // a row at each): two steps are of the same row when no Yield lies
  // between them.
  std::vector<size_t> YieldsBefore(Program.size() + 1, 0);
  for (size_t I = 0; I < Program.size(); ++I)
    YieldsBefore[I + 1] = YieldsBefore[I] + (Program[I].Op == "Yield" ? 1 : 0);
  // The registers that carry a value into a column as it is.
  std::vector<int64_t> ColumnRegs;
  for (const auto& W : Columns)
    for (int64_t R = W.First; R <= W.Last && R - W.First < TRegisterIndex::kMaxRange; ++R)
      ColumnRegs.push_back(R);
  const std::unordered_set<int64_t> IntoColumns = Carrier.Into(ColumnRegs);

  std::set<int64_t> Lost;
  // The loads of the parameters, by the register they fill.
  std::map<int64_t, std::vector<TLoad>> ByReg;
  for (const TLoad& L : LoadsOf(Program, Params)) ByReg[L.Reg].push_back(L);
  auto LoseAll = [&](const std::vector<TLoad>& Loads) {
    for (const TLoad& L : Loads) Lost.insert(L.Param);
  };
  std::vector<int64_t> CarriedRegs;
  for (const auto& [R, Loads] : ByReg) {
    auto Steps = Index.Of(R);
    Steps.insert(Steps.end(), Index.Wide().begin(), Index.Wide().end());
    if (IsColumn(R)) {
      // The engine may load a parameter straight into its column's register
      // and then test it there for NULL or load another value over it
      // (coalesce(?, c), CASE ... THEN ? ELSE c END): the column then gets
      // what the test chose. Only a register no other step tests or fills
      // holds the parameter as it is; a Null that clears a range of
      // registers ahead of the load does not change what the load leaves
      // there. Two loads into one column register fill it each over the other.
      if (Loads.size() > 1) {
        LoseAll(Loads);
        continue;
      }
      const size_t Load = Loads.front().At;
      for (const size_t I : Steps) {
        if (I == Load) continue;
        const TProgramStep& S = Program[I];
        if ((S.Op == "Null" && I < Load) || ReadsBack(S, R)) continue;
        if (TestsRegister(S, R) || WritesRegister(S, R)) {
          LoseAll(Loads);
          break;
        }
      }
      continue;
    }
    // Carried on to a column through copies, records and temporary
    // tables: whole when it reaches one, no other step reads it on the
    // way, and no other step of the same row fills the register it is
    // loaded into (CASE, coalesce). A co-routine that makes rows (VALUES)
    // fills the register once per row, and hands each row over (Yield)
    // before the next.
    if (!IntoColumns.count(R)) {
      LoseAll(Loads);
      continue;
    }
    std::map<size_t, std::vector<size_t>> ByRow;  // Yields before -> addresses of loads
    for (const TLoad& L : Loads) ByRow[YieldsBefore[L.At]].push_back(L.At);
    for (const size_t I : Steps) {
      const TProgramStep& S = Program[I];
      if (OnlyCarries(S.Op)) continue;
      bool Fills = false;
      if (WritesRegister(S, R)) {
        auto Row = ByRow.find(YieldsBefore[I]);
        // A Null that clears registers ahead of the load leaves the load's value.
        if (Row != ByRow.end())
          for (const size_t Load : Row->second) Fills = Fills || !(S.Op == "Null" && I < Load);
      }
      if (Fills || (S.Op != "Null" && NamesRegisterInP1OrP3(S, R)) ||
          (S.P2 == R && ReadsRegisterP2(S.Op)) || ReadsArgument(S, R)) {
        LoseAll(Loads);
        break;
      }
    }
    if (!Lost.count(Loads.front().Param)) CarriedRegs.push_back(R);
  }
  // Where they are carried to, the registers are read by what reads a
  // value (a test, a comparison, arithmetic, a function's arguments); in
  // other steps P1 and P3 may be numbers, cursors or addresses. A register
  // an outer join may fill with NULL holds the parameter on some rows only.
  const TRowComparisons Compared(Program);
  auto ReadOnTheWay = [&](const std::vector<int64_t>& Starts) {
    const TCarried C = Carrier.From(Starts);
    if (C.FromNullRow || Compared.Reach(C)) return true;
    const std::set<int64_t> Own(Starts.begin(), Starts.end());
    for (const int64_t Held : C.Regs) {
      if (Own.count(Held)) continue;
      for (const size_t I : Index.Of(Held)) {
        const TProgramStep& S = Program[I];
        if (S.Op == "IfNullRow" && S.P3 == Held) return true;
        if (!OnlyCarries(S.Op) && (TestsRegister(S, Held) || ReadsArgument(S, Held))) return true;
      }
      for (const size_t I : Index.Wide())
        if (ReadsArgument(Program[I], Held)) return true;
    }
    return false;
  };
  // Followed together first; where something reads them on the way, the
  // halves are followed apart until one register is found that is.
  std::vector<int64_t> Group = CarriedRegs;
  if (!Group.empty() && ReadOnTheWay(Group)) {
    while (Group.size() > 1) {
      std::vector<int64_t> Half(Group.begin(), Group.begin() + Group.size() / 2);
      if (ReadOnTheWay(Half))
        Group = std::move(Half);
      else
        Group.erase(Group.begin(), Group.begin() + Group.size() / 2);
    }
    LoseAll(ByReg[Group.front()]);
  }
  std::vector<int64_t> Result;
  for (const int64_t K : Params)
    if (Lost.count(K) && std::find(Result.begin(), Result.end(), K) == Result.end())
      Result.push_back(K);
  return Result;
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
  // The parameters' registers are columns of a write themselves, or are
  // carried into them (the result of a subquery or of a row of VALUES, a
  // row passed through a temporary table).
  std::vector<int64_t> Starts;
  for (const TLoad& L : LoadsOf(Program, Params)) Starts.push_back(L.Reg);
  if (Starts.empty()) return Reached;
  const TCarried Carried = Carrier.From(Starts);
  for (int64_t To : Carried.Regs) Add(To);
  TTracer Tracer(Program, {});
  std::unordered_set<int64_t> Allowed(Params.begin(), Params.end());
  if (Also) Allowed.insert(Also->Params.begin(), Also->Params.end());
  // A column counts as reached where what the write hands it holds one of
  // Params on some path (or is not followed to its end): a register the
  // parameters were loaded into may hold another column's value by the
  // time it is written.
  std::vector<TWrittenColumn> Written;
  for (TWrittenColumn C : Reached) {
    bool Reaches = false;
    C.OnlyThese = true;
    for (const auto& W : Columns) {
      if (W.Table != C.Table || W.First + C.Column > W.Last) continue;
      const TSources Src = Tracer.Of(W.First + C.Column, W.At);
      bool Holds = Src.Unknown;
      for (const int64_t K : Params) Holds = Holds || Src.Params.count(K) > 0;
      if (!Holds) continue;
      Reaches = true;
      C.OnlyThese = C.OnlyThese && OnlyFromParameters(Src, Allowed, Also);
      C.ReadBack = C.ReadBack || Carried.ReadBack.count(W.First + C.Column) > 0;
      C.MarkLost = C.MarkLost || Carried.Unmarked.count(W.First + C.Column) > 0;
    }
    if (Reaches) Written.push_back(C);
  }
  return Written;
}

std::vector<int32_t> ColumnsWrittenBackAsRead(const std::vector<TProgramStep>& Program,
                                              uintptr_t Target) {
  if (Target == 0) return {};
  std::map<int64_t, uintptr_t> Opened;  // cursor -> the virtual table it reads
  for (const TProgramStep& S : Program)
    if (S.Op == "VOpen") Opened[S.P1] = ListedVirtualTable(S.P4);
  std::vector<TWriteRegisters> Writes;
  for (const TWriteRegisters& W : WriteRegisters(Program))
    if (W.Table == Target) Writes.push_back(W);
  if (Writes.empty()) return {};
  TTracer Tracer(Program, {});
  // For each write, the cursor on the target whose row id it hands as the
  // old row id: the row it updates.
  std::vector<int64_t> Rows;
  for (const TWriteRegisters& W : Writes) {
    const TSources Old = Tracer.Of(W.First - 2, W.At);
    if (Old.Unknown || Old.Besides || Old.TableReads.size() != 1) return {};
    const int64_t Cursor = Old.TableReads.begin()->first;
    auto It = Opened.find(Cursor);
    if (!Old.OnlyRead(Cursor, -1) || It == Opened.end() || It->second != Target) return {};
    Rows.push_back(Cursor);
  }
  std::vector<int32_t> Kept;
  for (int64_t Column = 0; Column <= Writes.front().Last - Writes.front().First; ++Column) {
    bool All = true;
    for (size_t K = 0; All && K < Writes.size(); ++K)
      All = Writes[K].First + Column <= Writes[K].Last &&
            Tracer.Of(Writes[K].First + Column, Writes[K].At).OnlyRead(Rows[K], Column);
    if (All) Kept.push_back(int32_t(Column));
  }
  return Kept;
}

std::vector<int32_t> ColumnsCopyingFloat(const std::vector<TProgramStep>& Program, uintptr_t Target,
                                         const std::function<bool(uintptr_t, int64_t)>& IsFloat) {
  if (Target == 0 || !IsFloat) return {};
  std::map<int64_t, uintptr_t> Opened;  // cursor -> the virtual table it reads
  for (const TProgramStep& S : Program)
    if (S.Op == "VOpen") Opened[S.P1] = ListedVirtualTable(S.P4);
  TTracer Tracer(Program, {});
  std::set<int32_t> Found;
  for (const TWriteRegisters& W : WriteRegisters(Program)) {
    if (W.Table != Target) continue;
    for (int64_t Column = 0; Column <= W.Last - W.First; ++Column) {
      if (Found.count(int32_t(Column))) continue;
      const TSources Src = Tracer.Of(W.First + Column, W.At);
      bool Copies = Src.Unknown;
      for (const auto& [Cursor, Read] : Src.TableReads) {
        auto It = Opened.find(Cursor);
        Copies = Copies || (Read >= 0 && It != Opened.end() && IsFloat(It->second, Read));
      }
      if (Copies) Found.insert(int32_t(Column));
    }
  }
  return std::vector<int32_t>(Found.begin(), Found.end());
}

namespace {

// ParametersCastToText, with the program's Tracer made where it is needed.
std::vector<int64_t> CastToText(const std::vector<TProgramStep>& Program,
                                const std::vector<int64_t>& Params,
                                const std::function<TTracer&()>& Tracer) {
  const std::unordered_set<int64_t> Wanted(Params.begin(), Params.end());
  std::set<int64_t> Cast;
  for (size_t I = 0; I < Program.size(); ++I) {
    const TProgramStep& S = Program[I];
    if (S.Op != "Cast" || S.P2 != 'B') continue;
    const TSources Src = Tracer().Of(S.P1, I);
    for (const int64_t K : Src.Params)
      if (Wanted.count(K)) Cast.insert(K);
  }
  return {Cast.begin(), Cast.end()};
}

}  // namespace

std::vector<int64_t> ParametersCastToText(const std::vector<TProgramStep>& Program,
                                          const std::vector<int64_t>& Params) {
  std::unique_ptr<TTracer> Tracer;
  return CastToText(Program, Params, [&]() -> TTracer& {
    if (!Tracer) Tracer = std::make_unique<TTracer>(Program, nullptr);
    return *Tracer;
  });
}

namespace {

// Whether a step that hands on one of the values it reads as it is (min
// and max, nullif, a window's lag or first_value: the value it makes may be
// the one it read) reads one of the registers of Carried where it may hold
// one of Params as it is (not a text a cast made of it in its place).
bool HandsOnAValue(const std::vector<TProgramStep>& Program, TTracer& Tracer,
                   const TCarried& Carried, const std::vector<int64_t>& Params) {
  const TRegisterIndex& Index = Tracer.Index();
  static const std::set<std::string> Passing = {
      "min", "max", "nullif", "first_value", "last_value", "nth_value", "lag", "lead",
      "coalesce", "ifnull", "iif", "if", "likely", "unlikely", "likelihood", "any_value"};
  auto Hands = [&](size_t I, int64_t Held) {
    const TProgramStep& S = Program[I];
    if (!TRegisterIndex::IsCall(S.Op) || !ReadsArgument(S, Held) ||
        !Passing.count(S.P4.substr(0, S.P4.find('('))))
      return false;
    const TSources Src = Tracer.Of(Held, I);
    if (Src.Unknown) return true;
    for (const int64_t K : Params)
      if (Src.Params.count(K)) return true;
    return false;
  };
  for (const int64_t Held : Carried.Regs) {
    for (const size_t I : Index.Of(Held))
      if (Hands(I, Held)) return true;
    for (const size_t I : Index.Wide())
      if (Hands(I, Held)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::vector<TWrittenColumn>> ColumnsOfGuidParameters(
    const std::vector<TProgramStep>& Program, const std::vector<TGuidParameters>& Guids,
    const std::function<bool(uintptr_t, int64_t)>& HoldsNoText) {
  std::vector<std::vector<TWrittenColumn>> Result(Guids.size());
  std::vector<int64_t> All;
  for (const TGuidParameters& G : Guids) All.insert(All.end(), G.Params.begin(), G.Params.end());
  std::vector<int64_t> Starts;
  for (const TLoad& L : LoadsOf(Program, All)) Starts.push_back(L.Reg);
  if (Starts.empty()) return Result;
  // Followed once for all of them: where the values are carried, and what
  // each column they reach is filled with. Each GUID then finds its columns
  // among those by its parameters, a column not followed to its end being
  // taken as reached by every GUID.
  const TCarried Carried = TCarrier(Program).From(Starts);
  TTracer Tracer(Program, HoldsNoText);
  std::vector<int64_t> CastList =
      CastToText(Program, All, [&]() -> TTracer& { return Tracer; });
  const std::unordered_set<int64_t> Cast(CastList.begin(), CastList.end());
  struct TReached {
    TWrittenColumn Column;
    TSources Sources;
  };
  std::vector<TReached> Reached;
  // A value the statement makes may be a GUID itself where a step hands on
  // what it reads, and a column not followed to its end may hold one: in
  // either, the GUID is no longer where it was bound, and a text of its
  // characters there cannot be told from it.
  const bool HandedOn = HandsOnAValue(Program, Tracer, Carried, All);
  for (const auto& W : WriteRegisters(Program))
    for (int64_t R = W.First; R <= W.Last && R - W.First < TRegisterIndex::kMaxRange; ++R) {
      TWrittenColumn C{W.Table, int32_t(R - W.First)};
      C.ReadBack = Carried.ReadBack.count(R) > 0;
      C.MarkLost = Carried.Unmarked.count(R) > 0;
      TSources Src = Tracer.Of(R, W.At);
      const bool Untold = Src.Unknown || (HandedOn && Src.Other);
      if (!Carried.Regs.count(R) && !Untold) continue;
      C.ReadBack = C.ReadBack || Untold;
      Reached.push_back({C, std::move(Src)});
    }
  for (size_t G = 0; G < Guids.size(); ++G) {
    const TGuidParameters& Guid = Guids[G];
    for (const TReached& R : Reached) {
      bool Reaches = R.Sources.Other;
      for (const int64_t K : Guid.Params) Reaches = Reaches || R.Sources.Params.count(K) > 0;
      if (!Reaches) continue;
      // Nothing else fills the column that could be a text of the GUID's
      // characters: no other parameter of that text, no such constant, no
      // value the statement makes.
      bool Only = !R.Sources.Other && !R.Sources.Texts.count(Guid.Text) &&
                  !MayMakeTextOf(R.Sources, Guid);
      // Looked up by the GUID's own parameters, not by the column's: the
      // cost of each GUID is that of its own parameters.
      for (const int64_t K : Guid.SameText) Only = Only && !R.Sources.Params.count(K);
      TWrittenColumn C = R.Column;
      C.OnlyThese = Only;
      // Read back where one of the GUID's own parameters reaches the column
      // through a record (or where the column was not followed to its end).
      bool ReadBack = R.Sources.Other;
      for (const int64_t K : Guid.Params) ReadBack = ReadBack || R.Sources.ReadBackParams.count(K);
      C.ReadBack = C.ReadBack && ReadBack;
      // A parameter that reaches the column whole and is also cast to text
      // elsewhere: its text and the cast's lie in one place.
      for (const int64_t K : Guid.Params)
        C.ReadBack = C.ReadBack || (Cast.count(K) && R.Sources.Params.count(K));
      // The same column of two writes of one table (an UPDATE's) counts once,
      // decided only where both are.
      auto It = std::find(Result[G].begin(), Result[G].end(), C);
      if (It == Result[G].end()) {
        Result[G].push_back(C);
      } else {
        It->OnlyThese = It->OnlyThese && C.OnlyThese;
        It->ReadBack = It->ReadBack || C.ReadBack;
        It->MarkLost = It->MarkLost || C.MarkLost;
      }
    }
  }
  return Result;
}

std::vector<size_t> GuidsComparedWithTexts(
    const std::vector<TProgramStep>& Program, const std::vector<TGuidParameters>& Guids,
    const std::function<bool(uintptr_t, int64_t)>& HoldsNoText) {
  std::vector<size_t> Result;
  std::vector<int64_t> All;
  for (const TGuidParameters& G : Guids) All.insert(All.end(), G.Params.begin(), G.Params.end());
  std::vector<int64_t> Starts;
  for (const TLoad& L : LoadsOf(Program, All)) Starts.push_back(L.Reg);
  if (Starts.empty()) return Result;
  const TRowComparisons Compared(Program);
  if (!Compared.Reach(TCarrier(Program).From(Starts))) return Result;
  TTracer Tracer(Program, HoldsNoText);
  // The rows compared: the registers of a key (where the step reads them,
  // or where each step that makes the record it probes with makes it) and
  // the cursor whose entries they are compared with (-1 for two rows of
  // registers).
  struct TKey {
    int64_t First, Count;
    size_t At;
  };
  struct TRow {
    int64_t Cursor;
    std::vector<TKey> Keys;
    // The fields of the cursor's entries compared among themselves, beyond
    // the keys.
    int64_t EntryFields = 0;
  };
  std::vector<TRow> Rows;
  std::set<int64_t> Inserting;  // the indexes whose entries are compared so
  const std::set<int64_t> Ephemeral = EphemeralCursors(Program);
  // The description of each cursor's keys, by which its entries compare.
  std::map<int64_t, std::string> KeysOf;
  for (const TProgramStep& S : Program)
    if (S.Op == "OpenEphemeral" || S.Op == "OpenAutoindex" || S.Op == "SorterOpen")
      KeysOf[S.P1] = S.P4;
  // Whether a row compares by a collation that may take different texts as
  // equal: a cursor's by its keys' description, two rows of registers by
  // the Compare step's.
  auto Loosely = [&](const TRow& Row) {
    if (Row.Cursor < 0)
      return Row.Keys.empty() || Row.Keys.front().At >= Program.size() ||
             CollatesLoosely(Program[Row.Keys.front().At].P4);
    auto It = KeysOf.find(Tracer.Base(Row.Cursor));
    return It == KeysOf.end() || CollatesLoosely(It->second);
  };
  static const std::set<std::string> Probes = {
      "Found", "NotFound", "NoConflict", "IfNoHope", "SeekGE", "SeekGT", "SeekLE",
      "SeekLT", "IdxGE", "IdxGT", "IdxLE", "IdxLT"};
  for (size_t I = 0; I < Program.size(); ++I) {
    const TProgramStep& S = Program[I];
    if (S.Op == "IdxDelete") {
      Rows.push_back({S.P1, {{S.P2, S.P3, I}}});
    } else if (S.Op == "IdxInsert" && Ephemeral.count(Tracer.Base(S.P1))) {
      // An entry whose key equals one the index holds takes its place (a
      // UNION keeps one of two rows so): the entries of the index are
      // compared with each other, by its collations. They are all followed
      // as the index's entries, once for the index (an IN list inserts
      // each of its items by a step of its own).
      const int64_t Index = Tracer.Base(S.P1);
      if (!Inserting.insert(Index).second) continue;
      int64_t Count = 0;
      for (const int64_t Record : Tracer.RecordsOf(Index))
        for (const auto& M : Tracer.MadeInto(Record)) Count = std::max(Count, M.Count);
      if (Count > 0) Rows.push_back({Index, {}, Count});
    } else if (S.Op == "Compare" && ComparesForEquality(Program, I)) {
      Rows.push_back({-1, {{S.P1, S.P3, I}}});
      Rows.push_back({-1, {{S.P2, S.P3, I}}});
    } else if (Probes.count(S.Op)) {
      const int64_t Count = std::atoll(S.P4.c_str());
      if (Count > 0) {
        Rows.push_back({S.P1, {{S.P3, Count, I}}});
      } else {
        TRow Row{S.P1, {}};
        for (const auto& M : Tracer.MadeInto(S.P3)) Row.Keys.push_back({M.First, M.Count, M.At});
        Rows.push_back(std::move(Row));
      }
    }
  }
  // What fills one place of the rows compared, from every side.
  auto Merge = [](TSources& Into, const TSources& From) {
    Into.Params.insert(From.Params.begin(), From.Params.end());
    Into.Texts.insert(From.Texts.begin(), From.Texts.end());
    Into.Other = Into.Other || From.Other;
    Into.PartOfParams.insert(From.PartOfParams.begin(), From.PartOfParams.end());
    Into.PartOfTexts.insert(From.PartOfTexts.begin(), From.PartOfTexts.end());
    Into.MadeText = Into.MadeText || From.MadeText;
  };
  // What each field of a cursor's entries holds: every record inserted
  // there, followed once for all the rows compared with them.
  std::map<std::pair<int64_t, int64_t>, TSources> Entries;  // cursor, field
  auto EntriesOf = [&](int64_t Cursor, int64_t F) -> const TSources& {
    const auto Place = std::make_pair(Tracer.Base(Cursor), F);
    auto It = Entries.find(Place);
    if (It != Entries.end()) return It->second;
    std::vector<TTracer::TUse> Uses;
    for (const int64_t Record : Tracer.RecordsOf(Cursor))
      for (const auto& M : Tracer.MadeInto(Record))
        if (F < M.Count) Uses.emplace_back(M.First + F, M.At);
    TSources Src;
    if (!Uses.empty()) Src = Tracer.Of(Uses);
    return Entries.emplace(Place, std::move(Src)).first->second;
  };
  std::vector<bool> Refused(Guids.size(), false);
  // The places looked at in all, bounded: past that, every GUID that
  // reaches a comparison is taken as compared with a text.
  size_t Places = 0;
  constexpr size_t kMaxPlaces = 4096;
  for (const TRow& Row : Rows) {
    const bool Loose = Loosely(Row);
    int64_t Count = Row.EntryFields;
    for (const TKey& K : Row.Keys) Count = std::max(Count, K.Count);
    for (int64_t F = 0; F < Count && F < TRegisterIndex::kMaxRange; ++F) {
      TSources Place;
      if (++Places > kMaxPlaces) {
        Place.Other = true;
        Place.Params.insert(All.begin(), All.end());
      } else {
        std::vector<TTracer::TUse> Uses;
        for (const TKey& K : Row.Keys)
          if (F < K.Count) Uses.emplace_back(K.First + F, K.At);
        if (!Uses.empty()) Place = Tracer.Of(Uses);
        if (Row.Cursor >= 0) Merge(Place, EntriesOf(Row.Cursor, F));
      }
      for (size_t G = 0; G < Guids.size(); ++G) {
        if (Refused[G]) continue;
        const TGuidParameters& Guid = Guids[G];
        bool Reaches = false;
        for (const int64_t K : Guid.Params) Reaches = Reaches || Place.Params.count(K);
        if (!Reaches) continue;
        bool Text = Place.Other || MayMakeTextOf(Place, Guid);
        // A collation may take a text of the GUID's characters in another
        // form (letter case, braces, trailing blanks) as its text.
        for (const int64_t K : Guid.SameText) Text = Text || Place.Params.count(K);
        if (Loose)
          for (const int64_t K : Guid.Alike) Text = Text || Place.Params.count(K);
        const std::string Own = Loose ? GuidTextInAnyForm(Guid.Text) : std::string();
        for (const std::string& T : Place.Texts)
          Text = Text || SameTextAnyCase(T, Guid.Text) || (!Own.empty() && GuidTextInAnyForm(T) == Own);
        Refused[G] = Text;
      }
      if (Places > kMaxPlaces) break;
    }
  }
  for (size_t G = 0; G < Guids.size(); ++G)
    if (Refused[G]) Result.push_back(G);
  return Result;
}

size_t TraceStepsLookedAt() { return StepsLookedAt; }

}  // namespace ax
