// Where the values a statement writes come from: a pass over the compiled
// program that follows each register, and each column of the engine's own
// temporary tables and sorters, from the date column it was read from.
#include "access/ValueOrigins.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace ax {

bool ReadProgram(TSQLite3API& A, const char* SQL, std::vector<TProgramStep>& Steps) {
  Steps.clear();
  if (!A.Handle || !SQL) return false;
  const std::string Text = std::string("EXPLAIN ") + SQL;
  sqlite3_stmt* S = nullptr;
  if (A.sqlite3_prepare_v2(A.Handle, Text.c_str(), int(Text.size()), &S, nullptr) != SQLITE_OK) {
    if (S) A.sqlite3_finalize(S);
    return false;
  }
  // Columns: addr, opcode, p1, p2, p3, p4, p5, comment.
  auto TextAt = [&](int Col) {
    const unsigned char* T = A.sqlite3_column_text(S, Col);
    return T ? std::string(reinterpret_cast<const char*>(T)) : std::string();
  };
  int Rc;
  while ((Rc = A.sqlite3_step(S)) == SQLITE_ROW) {
    TProgramStep Step;
    Step.Op = TextAt(1);
    Step.P1 = A.sqlite3_column_int64(S, 2);
    Step.P2 = A.sqlite3_column_int64(S, 3);
    Step.P3 = A.sqlite3_column_int64(S, 4);
    Step.P4 = TextAt(5);
    Steps.push_back(std::move(Step));
  }
  A.sqlite3_finalize(S);
  return Rc == SQLITE_DONE;
}

uintptr_t ListedVirtualTable(const std::string& P4) {
  static const std::string Prefix = "vtab:";
  if (P4.compare(0, Prefix.size(), Prefix) != 0 || P4.size() == Prefix.size() ||
      P4.size() > Prefix.size() + 2 * sizeof(uintptr_t))
    return 0;
  uintptr_t V = 0;
  for (size_t I = Prefix.size(); I < P4.size(); ++I) {
    const char C = P4[I];
    int D;
    if (C >= '0' && C <= '9') D = C - '0';
    else if (C >= 'A' && C <= 'F') D = C - 'A' + 10;
    else if (C >= 'a' && C <= 'f') D = C - 'a' + 10;
    else return 0;
    V = V * 16 + uintptr_t(D);
  }
  return V;
}

namespace {

// What a value is: a date's text, or a number computed from one.
enum : uint8_t { kDateText = 1, kDateNumber = 2 };

// The affinity codes of a cast to a number (NUMERIC, INTEGER, REAL).
bool CastsToNumber(int64_t Affinity) { return Affinity >= 'C' && Affinity <= 'E'; }

class TOriginPass {
 public:
  TOriginPass(uintptr_t Target, const std::function<bool(uintptr_t, int64_t)>& IsDate)
      : Target_(Target), IsDate_(IsDate) {}

  // One pass over the program in the order of its addresses: a register
  // holds what was last written to it there (the engine writes a value
  // before it reads it within a row's steps); the columns of temporary
  // tables keep everything ever written to them, across passes.
  void Run(const std::vector<TProgramStep>& Program) {
    Regs_.clear();
    Records_.clear();
    for (const TProgramStep& S : Program) Step(S);
  }

  bool Changed() {
    const bool C = Changed_;
    Changed_ = false;
    return C;
  }
  const std::set<int32_t>& Columns() const { return Columns_; }

 private:
  uint8_t Reg(int64_t R) const {
    auto It = Regs_.find(R);
    return It == Regs_.end() ? 0 : It->second;
  }
  void SetReg(int64_t R, uint8_t F) {
    Records_.erase(R);
    if (F) Regs_[R] = F;
    else Regs_.erase(R);
  }
  int64_t Cursor(int64_t C) const {
    // A duplicate cursor reads the table of the one it was made from.
    for (int Hops = 0; Hops < 64; ++Hops) {
      auto It = Dups_.find(C);
      if (It == Dups_.end()) break;
      C = It->second;
    }
    return C;
  }
  uint8_t CursorColumn(int64_t C, int64_t Col) const {
    auto It = Cols_.find({Cursor(C), Col});
    return It == Cols_.end() ? 0 : It->second;
  }
  void AddCursorColumn(int64_t C, int64_t Col, uint8_t F) {
    if (!F) return;
    uint8_t& Have = Cols_[{Cursor(C), Col}];
    if ((Have | F) != Have) Changed_ = true;
    Have |= F;
  }
  // The fields of the record a register holds, as a cursor's columns give
  // them.
  std::vector<uint8_t> CursorRecord(int64_t C) const {
    std::vector<uint8_t> R;
    const int64_t Base = Cursor(C);
    for (auto It = Cols_.lower_bound({Base, 0}); It != Cols_.end() && It->first.first == Base; ++It) {
      if (It->first.second < 0 || It->first.second > 4096) continue;
      if (R.size() <= size_t(It->first.second)) R.resize(size_t(It->first.second) + 1, 0);
      R[size_t(It->first.second)] |= It->second;
    }
    return R;
  }

  void Step(const TProgramStep& S) {
    const std::string& Op = S.Op;
    if (Op == "VOpen") {
      VTabs_[S.P1] = ListedVirtualTable(S.P4);
    } else if (Op == "VColumn") {
      auto It = VTabs_.find(S.P1);
      SetReg(S.P3, It != VTabs_.end() && IsDate_(It->second, S.P2) ? kDateText : 0);
    } else if (Op == "Column") {
      uint8_t F = CursorColumn(S.P1, S.P2);
      auto P = Pseudo_.find(S.P1);
      if (P != Pseudo_.end()) {
        auto R = Records_.find(P->second);
        if (R != Records_.end() && S.P2 >= 0 && size_t(S.P2) < R->second.size())
          F |= R->second[size_t(S.P2)];
      }
      SetReg(S.P3, F);
    } else if (Op == "Copy") {
      for (int64_t I = 0; I <= S.P3 && I < 4096; ++I) SetReg(S.P2 + I, Reg(S.P1 + I));
    } else if (Op == "SCopy" || Op == "IntCopy") {
      SetReg(S.P2, Reg(S.P1));
    } else if (Op == "Move") {
      for (int64_t I = 0; I < S.P3 && I < 4096; ++I) {
        SetReg(S.P2 + I, Reg(S.P1 + I));
        SetReg(S.P1 + I, 0);
      }
    } else if (Op == "Add" || Op == "Subtract" || Op == "Multiply" || Op == "Divide" ||
               Op == "Remainder") {
      SetReg(S.P3, (Reg(S.P1) | Reg(S.P2)) ? kDateNumber : 0);
    } else if (Op == "Cast") {
      if ((Reg(S.P1) & kDateText) && CastsToNumber(S.P2)) SetReg(S.P1, kDateNumber);
    } else if (Op == "MakeRecord") {
      std::vector<uint8_t> Fields;
      for (int64_t I = 0; I < S.P2 && I < 4096; ++I) Fields.push_back(Reg(S.P1 + I));
      SetReg(S.P3, 0);
      Records_[S.P3] = std::move(Fields);
    } else if (Op == "Insert" || Op == "IdxInsert" || Op == "SorterInsert") {
      auto R = Records_.find(S.P2);
      if (R != Records_.end())
        for (size_t I = 0; I < R->second.size(); ++I) AddCursorColumn(S.P1, int64_t(I), R->second[I]);
    } else if (Op == "SorterData" || Op == "RowData") {
      std::vector<uint8_t> Fields = CursorRecord(S.P1);
      SetReg(S.P2, 0);
      Records_[S.P2] = std::move(Fields);
    } else if (Op == "OpenPseudo") {
      Pseudo_[S.P1] = S.P2;
    } else if (Op == "OpenDup") {
      if (S.P1 != S.P2) Dups_[S.P1] = S.P2;
    } else if (Op == "VUpdate") {
      if (ListedVirtualTable(S.P4) != Target_) return;
      // Arguments: the old row id, the new one, then the columns in order.
      for (int64_t I = 2; I < S.P2 && I < 4096; ++I)
        if (Reg(S.P3 + I) & kDateNumber) Columns_.insert(int32_t(I - 2));
    } else if (Op == "Null") {
      for (int64_t R = S.P2; R <= std::max(S.P2, S.P3) && R - S.P2 < 4096; ++R) SetReg(R, 0);
    } else if (Op == "Integer" || Op == "Int64" || Op == "Real" || Op == "String8" ||
               Op == "String" || Op == "Variable" || Op == "Rowid" || Op == "NewRowid" ||
               Op == "Blob" || Op == "SoftNull") {
      SetReg(Op == "SoftNull" ? S.P1 : S.P2, 0);
    } else if (Op == "Function" || Op == "PureFunc" || Op == "Concat" || Op == "BitAnd" ||
               Op == "BitOr" || Op == "ShiftLeft" || Op == "ShiftRight" || Op == "AggValue") {
      SetReg(S.P3, 0);
    } else if (Op == "AggFinal") {
      SetReg(S.P1, 0);
    }
  }

  uintptr_t Target_;
  const std::function<bool(uintptr_t, int64_t)>& IsDate_;
  std::unordered_map<int64_t, uint8_t> Regs_;
  std::unordered_map<int64_t, std::vector<uint8_t>> Records_;
  std::map<std::pair<int64_t, int64_t>, uint8_t> Cols_;
  std::unordered_map<int64_t, uintptr_t> VTabs_;
  std::unordered_map<int64_t, int64_t> Pseudo_;
  std::unordered_map<int64_t, int64_t> Dups_;
  std::set<int32_t> Columns_;
  bool Changed_ = false;
};

}  // namespace

std::vector<int32_t> ColumnsOfDateArithmetic(
    const std::vector<TProgramStep>& Program, uintptr_t Target,
    const std::function<bool(uintptr_t, int64_t)>& IsDate) {
  TOriginPass Pass(Target, IsDate);
  // A temporary table may be read at an address before the one that fills
  // it (a loop's end jumps back): passes repeat while its columns learn
  // more, a few times at most.
  for (int I = 0; I < 4; ++I) {
    Pass.Run(Program);
    if (!Pass.Changed()) break;
  }
  return {Pass.Columns().begin(), Pass.Columns().end()};
}

}  // namespace ax
