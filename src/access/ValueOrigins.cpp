// Where the values a statement writes come from: a pass over the compiled
// program that follows each register, and each column of the engine's own
// temporary tables and sorters, from the date column it was read from.
#include "access/ValueOrigins.h"

#include <algorithm>
#include <cstdlib>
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
    Step.P5 = A.sqlite3_column_int64(S, 6);
    Steps.push_back(std::move(Step));
  }
  A.sqlite3_finalize(S);
  return Rc == SQLITE_DONE;
}

bool IsDateText(const char* T, size_t N) {
  size_t I = 0;
  // The engine skips leading blanks when it reads a number from a text, as
  // a date column does when it reads a date.
  while (I < N && (T[I] == ' ' || T[I] == '\t' || T[I] == '\n' || T[I] == '\r')) ++I;
  auto Digit = [&](size_t K) { return I + K < N && T[I + K] >= '0' && T[I + K] <= '9'; };
  // yyyy-m...: a date, with or without its time.
  if (Digit(0) && Digit(1) && Digit(2) && Digit(3) && I + 4 < N && T[I + 4] == '-' && Digit(5))
    return true;
  // h:mm or hh:mm: a time of day.
  const size_t Hour = Digit(1) ? 2 : 1;
  return Digit(0) && I + Hour < N && T[I + Hour] == ':' && Digit(Hour + 1) && Digit(Hour + 2);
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

// What a value is: a date's text, or a number computed from one; a
// parameter, or a number computed from one.
// A text made from a date's text (strftime('%Y', G), printf('%d', G)) may
// be digits alone, which a date column would take as a day count.
enum : uint8_t {
  kDateText = 1, kDateNumber = 2, kParameter = 4, kParameterNumber = 8, kDateDigits = 16
};

// What arithmetic on values of these origins gives.
uint8_t ArithmeticOn(uint8_t Args) {
  return uint8_t(((Args & (kDateText | kDateNumber | kDateDigits)) ? kDateNumber : 0) |
                 ((Args & (kParameter | kParameterNumber)) ? kParameterNumber : 0));
}

// The affinity codes of a cast to a number (NUMERIC, INTEGER, REAL).
bool CastsToNumber(int64_t Affinity) { return Affinity >= 'C' && Affinity <= 'E'; }


// The name of the function a step calls, as the listing writes it
// ("min(-1)"), and the number of arguments it declares (-1 for any).
std::string CalledName(const std::string& P4, int64_t& ArgCount) {
  const size_t Open = P4.find('(');
  ArgCount = -1;
  if (Open == std::string::npos) return P4;
  ArgCount = std::atoll(P4.c_str() + Open + 1);
  std::string Name = P4.substr(0, Open);
  for (char& C : Name)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return Name;
}

// What a text made of texts of these origins is: what they are, and maybe
// digits alone read from a date's text or from a parameter's.
uint8_t TextMadeOf(uint8_t Args) {
  return uint8_t(Args | ((Args & (kDateText | kDateDigits)) ? kDateDigits : 0) |
                 ((Args & (kParameter | kParameterNumber)) ? kParameterNumber : 0));
}

// What a function makes of the origins of its arguments: one that gives
// back one of its arguments keeps what they are; a text made of theirs
// (upper, trim, substr, printf, a JSON text, a list of them) is that and
// may be a number read from it (the writer refuses it when it is one); one that sums,
// averages, rounds or reads a number from them takes a date's text as its
// year, as arithmetic does; one that gives a date or a time as text gives
// a date's text, whatever its arguments; one that counts or measures its
// arguments gives a new number; any other computes a new value from a
// date's text (a day count from julianday, a year from Year), but from a
// number already made from a date's year (or from a parameter) it computes
// such a number again: pow, sqrt, exp(ln(...)), the connection's and the
// Access library's math, and any function added later, by this one rule.
uint8_t FunctionOrigin(const std::string& Name, uint8_t Args) {
  static const std::set<std::string> PickOne = {
      "min", "max", "coalesce", "ifnull", "nullif", "iif", "if", "likely", "unlikely",
      "likelihood", "first_value", "last_value", "nth_value", "lag", "lead", "any_value"};
  // Texts made of their arguments' texts: a date's text still, or the
  // digits of one (printf('%d', G) gives the year).
  static const std::set<std::string> TextOf = {
      "upper", "lower", "trim", "ltrim", "rtrim", "replace", "substr", "substring", "printf",
      "format", "concat", "concat_ws", "group_concat", "string_agg", "json", "jsonb",
      "json_array", "json_object", "json_extract", "jsonb_extract", "->", "->>", "json_quote",
      "json_group_array", "json_group_object", "json_insert", "json_replace", "json_set",
      "json_remove", "json_patch", "quote",
      "lcase", "lcase$", "ucase", "ucase$", "trim$", "ltrim$", "rtrim$", "left", "left$",
      "right", "right$", "mid", "mid$", "strreverse", "str", "str$"};
  static const std::set<std::string> Arithmetic = {"sum", "total", "avg", "abs", "round",
                                                   "ceil", "ceiling", "floor", "trunc", "sign",
                                                   "val", "int", "fix", "sgn"};
  static const std::set<std::string> DateTexts = {
      "date", "time", "datetime", "strftime", "timediff", "current_date", "current_time",
      "current_timestamp", "date$", "time$", "now", "dateserial", "timeserial", "dateadd",
      "datevalue", "timevalue"};
  // A count of rows or of places, a length or a kind: no number of the
  // value itself.
  static const std::set<std::string> Measures = {
      "count", "length", "octet_length", "typeof", "instr", "unicode", "ntile",
      "json_array_length", "json_type", "json_valid", "len", "asc", "ascw", "ascb",
      "instrrev", "strcomp", "isdate", "isnull"};
  if (PickOne.count(Name)) return Args;
  if (TextOf.count(Name)) return TextMadeOf(Args);
  if (Arithmetic.count(Name)) return ArithmeticOn(Args);
  // A date's text, or a part of one (strftime('%Y', G) is the year).
  if (DateTexts.count(Name)) return kDateText | kDateDigits;
  if (Measures.count(Name)) return 0;
  return uint8_t(Args & (kDateNumber | kParameterNumber));
}

// Whether a strftime format gives only numbers counted from an epoch
// (%J a Julian day, %s seconds since 1970), which are day counts and
// seconds, not parts of a date's text.
bool CountsFromEpoch(const std::string& Format) {
  bool Any = false;
  for (size_t I = 0; I < Format.size(); ++I) {
    if (Format[I] != '%') return false;
    if (++I >= Format.size() || (Format[I] != 'J' && Format[I] != 's')) return false;
    Any = true;
  }
  return Any;
}

// What the registers hold at one address of the program: the origin of
// each register's value and of each field of the records registers hold.
struct TRegisterState {
  std::map<int64_t, uint8_t> Regs;
  std::map<int64_t, std::vector<uint8_t>> Records;
  bool Reached = false;

  // Adds what Other may hold; true when this state learnt something.
  bool Merge(const TRegisterState& Other) {
    bool Changed = !Reached;
    Reached = true;
    for (const auto& [R, F] : Other.Regs) {
      uint8_t& Have = Regs[R];
      if ((Have | F) != Have) Changed = true;
      Have |= F;
    }
    for (const auto& [R, Fields] : Other.Records) {
      std::vector<uint8_t>& Have = Records[R];
      if (Have.size() < Fields.size()) {
        Have.resize(Fields.size(), 0);
        Changed = true;
      }
      for (size_t I = 0; I < Fields.size(); ++I) {
        if ((Have[I] | Fields[I]) != Have[I]) Changed = true;
        Have[I] |= Fields[I];
      }
    }
    return Changed;
  }
};

// The addresses control can go to after each step of a program.
std::vector<std::vector<size_t>> Successors(const std::vector<TProgramStep>& Program) {
  // Steps that may jump to P2 or go on to the next one.
  static const std::set<std::string> MayJump = {
      "If", "IfNot", "IsNull", "NotNull", "IsType", "Eq", "Ne", "Lt", "Le", "Gt", "Ge", "ElseEq",
      "Once", "IfNullRow", "IfNoHope", "NoConflict", "NotFound", "Found", "NotExists",
      "SeekRowid", "SeekLT", "SeekLE", "SeekGE", "SeekGT", "SeekScan", "IfNotOpen", "Last",
      "IfSizeBetween", "SorterSort", "Sort", "Rewind", "Next", "Prev", "SorterNext", "IdxLE",
      "IdxGT", "IdxLT", "IdxGE", "RowSetRead", "RowSetTest", "Program", "FkIfZero", "IfPos",
      "IfNotZero", "DecrJumpZero", "VFilter", "VNext", "MustBeInt", "IfEmpty", "Filter",
      "SequenceTest", "IfSmaller", "SorterCompare", "InitCoroutine"};
  const size_t N = Program.size();
  std::vector<std::vector<size_t>> Next(N);
  // Where a subroutine returns to and where a co-routine resumes, by the
  // register that holds the address: every place that could have set it.
  std::map<int64_t, std::vector<size_t>> ReturnTo, ResumeAt, EndTo;
  // A co-routine's body lies from its entry (P3 of InitCoroutine) up to
  // where InitCoroutine jumps (P2): a Yield inside the body resumes the
  // caller, one outside resumes the body. Keeping the two sides apart keeps
  // the edges of a body with a Yield per row (a VALUES list of thousands of
  // rows) linear in its length.
  std::map<int64_t, std::pair<size_t, size_t>> Body;
  for (size_t A = 0; A < N; ++A) {
    const TProgramStep& S = Program[A];
    if (S.Op == "InitCoroutine" && S.P3 > 0 && S.P2 > S.P3) Body[S.P1] = {size_t(S.P3), size_t(S.P2)};
  }
  std::map<int64_t, std::vector<size_t>> ResumeInBody, ResumeOutside;
  auto InBody = [&](int64_t R, size_t A) {
    auto It = Body.find(R);
    return It != Body.end() && A >= It->second.first && A < It->second.second;
  };
  for (size_t A = 0; A < N; ++A) {
    const TProgramStep& S = Program[A];
    if (S.Op == "Gosub") ReturnTo[S.P1].push_back(A + 1);
    else if (S.Op == "Yield") {
      ResumeAt[S.P1].push_back(A + 1);
      (InBody(S.P1, A) ? ResumeInBody : ResumeOutside)[S.P1].push_back(A + 1);
      if (S.P2 > 0) EndTo[S.P1].push_back(size_t(S.P2));
    } else if (S.Op == "InitCoroutine" && S.P3 > 0) {
      ResumeAt[S.P1].push_back(size_t(S.P3));
      ResumeInBody[S.P1].push_back(size_t(S.P3));
    }
  }
  for (size_t A = 0; A < N; ++A) {
    const TProgramStep& S = Program[A];
    std::vector<size_t>& To = Next[A];
    auto Target = [&](int64_t T) {
      if (T > 0 && size_t(T) < N) To.push_back(size_t(T));
    };
    if (S.Op == "Goto" || S.Op == "Init" || S.Op == "Gosub") Target(S.P2);
    else if (S.Op == "Halt") {
    } else if (S.Op == "Jump") {
      Target(S.P1), Target(S.P2), Target(S.P3);
    } else if (S.Op == "Return") {
      for (size_t T : ReturnTo[S.P1]) Target(int64_t(T));
      if (S.P3) Target(int64_t(A + 1));
    } else if (S.Op == "Yield") {
      if (Body.count(S.P1))
        for (size_t T : (InBody(S.P1, A) ? ResumeOutside : ResumeInBody)[S.P1]) Target(int64_t(T));
      else
        for (size_t T : ResumeAt[S.P1]) Target(int64_t(T));
    } else if (S.Op == "EndCoroutine") {
      for (size_t T : EndTo[S.P1]) Target(int64_t(T));
    } else if (S.Op == "InitCoroutine" && S.P2 > 0) {
      Target(S.P2);
    } else {
      if (MayJump.count(S.Op)) Target(S.P2);
      Target(int64_t(A + 1));
    }
  }
  return Next;
}

class TOriginPass {
 public:
  TOriginPass(uintptr_t Target, const std::function<TListedColumn(uintptr_t, int64_t)>& Column)
      : Target_(Target), Column_(Column) {}

  // Follows every path of the program from its first step, joining what
  // the paths that meet at a step hold, until nothing more is learnt; the
  // columns of temporary tables keep everything ever written to them.
  void Run(const std::vector<TProgramStep>& Program) {
    if (Program.empty()) return;
    // A cursor reads one table wherever it is used: a path may reach a
    // read before the step that opens it.
    for (const TProgramStep& S : Program) {
      if (S.Op == "VOpen") VTabs_[S.P1] = ListedVirtualTable(S.P4);
      else if (S.Op == "OpenPseudo") Pseudo_[S.P1] = S.P2;
      else if (S.Op == "OpenDup" && S.P1 != S.P2) Dups_[S.P1] = S.P2;
    }
    Program_ = &Program;
    if (!WritersCounted_) CountWriters(Program);
    const std::vector<std::vector<size_t>> Next = Successors(Program);
    std::vector<TRegisterState> At(Program.size());
    At[0].Reached = true;
    std::vector<size_t> Work = {0};
    std::vector<bool> Queued(Program.size(), false);
    Queued[0] = true;
    // A bound on the work a hostile or huge program can cost, counted in
    // the registers each step copies and joins, so that no statement waits
    // long on it (a few hundred milliseconds at most, shared by the passes).
    while (!Work.empty() && Budget_ > 0) {
      const size_t A = Work.back();
      Work.pop_back();
      Queued[A] = false;
      St_ = At[A];
      Step(Program[A]);
      const size_t Cost = 1 + (St_.Regs.size() + St_.Records.size()) * (1 + Next[A].size());
      Budget_ -= std::min(Budget_, Cost);

      for (size_t T : Next[A])
        if (At[T].Merge(St_) && !Queued[T]) {
          Queued[T] = true;
          Work.push_back(T);
        }
    }
    // Out of budget: nothing can be told of the columns it writes.
    if (!Work.empty()) Unknown_ = true;
  }

  bool Changed() {
    const bool C = Changed_;
    Changed_ = false;
    return C;
  }
  bool Unknown() const { return Unknown_; }
  const std::set<int32_t>& Columns() const { return Columns_; }
  const std::set<int32_t>& OnParameters() const { return OnParameters_; }
  const std::set<int32_t>& Digits() const { return Digits_; }

 private:
  // A register that one step alone writes holds, wherever it is read, what
  // that step gave it on some path: its origins are kept once for the whole
  // program, not at each step. The engine computes each constant of a
  // statement into a register of its own (a VALUES list of thousands of
  // rows has thousands of them), and carrying those from step to step would
  // make the pass grow with the square of the program.
  enum class TWriters : uint8_t { kNone, kOne, kMany };
  void CountWriters(const std::vector<TProgramStep>& Program) {
    // A dry run of every step, in order, records which registers it writes.
    Counting_ = true;
    for (size_t A = 0; A < Program.size(); ++A) {
      CountingAt_ = A;
      St_ = TRegisterState();
      Step(Program[A]);
    }
    Counting_ = false;
    St_ = TRegisterState();
    Columns_.clear();
    Digits_.clear();
    OnParameters_.clear();
    Cols_.clear();
    Changed_ = false;
    WritersCounted_ = true;
  }
  // The one step of the program that writes a register; nullptr when
  // none or several do.
  const TProgramStep* OnlyWriter(int64_t R) const {
    auto It = Writers_.find(R);
    if (It == Writers_.end() || It->second.Count != TWriters::kOne || !Program_ ||
        It->second.At >= Program_->size())
      return nullptr;
    return &(*Program_)[It->second.At];
  }
  // The text a register holds wherever it is read: one written by a single
  // text literal step.
  const std::string* LiteralIn(int64_t R) const {
    const TProgramStep* W = OnlyWriter(R);
    return W && (W->Op == "String8" || W->Op == "String") ? &W->P4 : nullptr;
  }
  // The number a register holds wherever it is read: one written by a
  // single integer step.
  const int64_t* IntegerIn(int64_t R) const {
    const TProgramStep* W = OnlyWriter(R);
    return W && W->Op == "Integer" ? &W->P1 : nullptr;
  }
  bool OneWriter(int64_t R) const {
    auto It = Writers_.find(R);
    return It != Writers_.end() && It->second.Count == TWriters::kOne;
  }
  void NoteWrite(int64_t R) {
    TWriter& W = Writers_[R];
    if (W.Count == TWriters::kNone) W = {TWriters::kOne, CountingAt_};
    else if (W.Count == TWriters::kOne && W.At != CountingAt_) W.Count = TWriters::kMany;
  }
  uint8_t Reg(int64_t R) const {
    if (OneWriter(R)) {
      auto It = Fixed_.find(R);
      return It == Fixed_.end() ? 0 : It->second;
    }
    auto It = St_.Regs.find(R);
    return It == St_.Regs.end() ? 0 : It->second;
  }
  void SetReg(int64_t R, uint8_t F) {
    St_.Records.erase(R);
    if (Counting_) {
      NoteWrite(R);
      return;
    }
    if (OneWriter(R)) {
      AddFixed(R, F);
      return;
    }
    if (F) St_.Regs[R] = F;
    else St_.Regs.erase(R);
  }
  // Adds to what a register holds without taking what it held away (an
  // accumulator gathers every row).
  void AddToReg(int64_t R, uint8_t F) {
    if (Counting_) {
      NoteWrite(R);
      return;
    }
    if (OneWriter(R)) AddFixed(R, F);
    else if (F) St_.Regs[R] |= F;
  }
  void AddFixed(int64_t R, uint8_t F) {
    if (!F) return;
    uint8_t& Have = Fixed_[R];
    // Read before it learnt this: another pass follows.
    if ((Have | F) != Have) Changed_ = true;
    Have |= F;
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
  // What the arguments of every call of a cursor's filter held (the rows
  // of a table-valued function come from them).
  uint8_t FilterArguments(int64_t C) const {
    auto It = Filters_.find(Cursor(C));
    return It == Filters_.end() ? 0 : It->second;
  }
  void AddFilterArguments(int64_t C, uint8_t F) {
    if (Counting_ || !F) return;
    uint8_t& Have = Filters_[Cursor(C)];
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
  // The origins of the arguments of a call: Count registers from First;
  // a call of any number of arguments (Count < 0) takes at least those its
  // constant mask names and the registers that follow while they hold a
  // value from a date, so that none of its arguments is missed.
  uint8_t Arguments(int64_t First, int64_t Count, int64_t ConstantMask) const {
    uint8_t F = 0;
    if (Count >= 0) {
      for (int64_t I = 0; I < Count && I < 4096; ++I) F |= Reg(First + I);
      return F;
    }
    int64_t Known = 2;
    for (int64_t Bit = 0; Bit < 32; ++Bit)
      if (ConstantMask & (int64_t(1) << Bit)) Known = std::max(Known, Bit + 1);
    for (int64_t I = 0; I < 4096; ++I) {
      const uint8_t R = Reg(First + I);
      if (I >= Known && !R) break;
      F |= R;
    }
    return F;
  }

  void Step(const TProgramStep& S) {
    const std::string& Op = S.Op;
    if (Op == "VColumn") {
      auto It = VTabs_.find(S.P1);
      const TListedColumn Kind =
          It != VTabs_.end() ? Column_(It->second, S.P2) : TListedColumn::lcStored;
      uint8_t F = Kind == TListedColumn::lcDate ? kDateText : 0;
      // A table-valued function's rows are made of its arguments: their
      // texts, and numbers read from them (json_each of a JSON text).
      if (Kind == TListedColumn::lcComputed) {
        const uint8_t Args = FilterArguments(S.P1);
        F = uint8_t(TextMadeOf(Args) | ArithmeticOn(Args));
      }
      SetReg(S.P3, F);
    } else if (Op == "VFilter") {
      // Registers: P3 the plan's number, P3 + 1 the count of arguments,
      // then the arguments.
      const int64_t* Count = IntegerIn(S.P3 + 1);
      AddFilterArguments(S.P1, Arguments(S.P3 + 2, Count ? *Count : -1, 0));
    } else if (Op == "Column") {
      uint8_t F = CursorColumn(S.P1, S.P2);
      auto P = Pseudo_.find(S.P1);
      if (P != Pseudo_.end()) {
        auto R = St_.Records.find(P->second);
        if (R != St_.Records.end() && S.P2 >= 0 && size_t(S.P2) < R->second.size())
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
      SetReg(S.P3, ArithmeticOn(Reg(S.P1) | Reg(S.P2)));
    } else if (Op == "Cast") {
      if (CastsToNumber(S.P2))
        SetReg(S.P1, uint8_t((Reg(S.P1) & (kDateNumber | kParameterNumber)) |
                             ArithmeticOn(Reg(S.P1) & (kDateText | kDateDigits | kParameter))));
    } else if (Op == "MakeRecord") {
      std::vector<uint8_t> Fields;
      for (int64_t I = 0; I < S.P2 && I < 4096; ++I) Fields.push_back(Reg(S.P1 + I));
      SetReg(S.P3, 0);
      St_.Records[S.P3] = std::move(Fields);
    } else if (Op == "Insert" || Op == "IdxInsert" || Op == "SorterInsert") {
      auto R = St_.Records.find(S.P2);
      if (R != St_.Records.end())
        for (size_t I = 0; I < R->second.size(); ++I) AddCursorColumn(S.P1, int64_t(I), R->second[I]);
    } else if (Op == "SorterData" || Op == "RowData") {
      std::vector<uint8_t> Fields = CursorRecord(S.P1);
      SetReg(S.P2, 0);
      St_.Records[S.P2] = std::move(Fields);
    } else if (Op == "VUpdate") {
      if (Counting_ || ListedVirtualTable(S.P4) != Target_) return;
      // Arguments: the old row id, the new one, then the columns in order.
      for (int64_t I = 2; I < S.P2 && I < 4096; ++I) {
        if (Reg(S.P3 + I) & kDateNumber) Columns_.insert(int32_t(I - 2));
        if (Reg(S.P3 + I) & kDateDigits) Digits_.insert(int32_t(I - 2));
        if (Reg(S.P3 + I) & kParameterNumber) OnParameters_.insert(int32_t(I - 2));
      }
    } else if (Op == "Null") {
      for (int64_t R = S.P2; R <= std::max(S.P2, S.P3) && R - S.P2 < 4096; ++R) SetReg(R, 0);
    } else if (Op == "String8" || Op == "String") {
      SetReg(S.P2, IsDateText(S.P4.data(), S.P4.size()) ? kDateText : 0);
    } else if (Op == "Variable") {
      SetReg(S.P2, kParameter);
    } else if (Op == "Integer" || Op == "Int64" || Op == "Real" ||
               Op == "Rowid" || Op == "NewRowid" || Op == "Blob" || Op == "SoftNull") {
      SetReg(Op == "SoftNull" ? S.P1 : S.P2, 0);
    } else if (Op == "Function" || Op == "PureFunc") {
      int64_t Count;
      const std::string Name = CalledName(S.P4, Count);
      const std::string* Format = Name == "strftime" ? LiteralIn(S.P2) : nullptr;
      SetReg(S.P3, Format && CountsFromEpoch(*Format) ? 0 : FunctionOrigin(Name, Arguments(S.P2, Count, S.P1)));
    } else if (Op == "AggStep" || Op == "AggInverse" || Op == "AggStep1") {
      // The accumulator gathers what every row gave it.
      int64_t Count;
      const std::string Name = CalledName(S.P4, Count);
      AddToReg(S.P3, FunctionOrigin(Name, Arguments(S.P2, S.P5, 0)));
    } else if (Op == "AggValue") {
      SetReg(S.P3, Reg(S.P1));
    } else if (Op == "Concat") {
      // A text joined to a date's text still holds the digits a number is
      // read from.
      SetReg(S.P3, TextMadeOf(Reg(S.P1) | Reg(S.P2)));
    } else if (Op == "BitAnd" || Op == "BitOr" || Op == "ShiftLeft" || Op == "ShiftRight") {
      SetReg(S.P3, ArithmeticOn(Reg(S.P1) | Reg(S.P2)));
    } else if (Op == "BitNot") {
      SetReg(S.P2, ArithmeticOn(Reg(S.P1)));
    } else if (Op == "AddImm") {
      SetReg(S.P1, ArithmeticOn(Reg(S.P1)));
    }
  }

  uintptr_t Target_;
  const std::function<TListedColumn(uintptr_t, int64_t)>& Column_;
  TRegisterState St_;
  struct TWriter {
    TWriters Count = TWriters::kNone;
    size_t At = 0;
  };
  std::unordered_map<int64_t, TWriter> Writers_;
  std::unordered_map<int64_t, uint8_t> Fixed_;
  bool Counting_ = false, WritersCounted_ = false;
  const std::vector<TProgramStep>* Program_ = nullptr;
  size_t CountingAt_ = 0;
  std::map<std::pair<int64_t, int64_t>, uint8_t> Cols_;
  std::unordered_map<int64_t, uint8_t> Filters_;
  std::unordered_map<int64_t, uintptr_t> VTabs_;
  std::unordered_map<int64_t, int64_t> Pseudo_;
  std::unordered_map<int64_t, int64_t> Dups_;
  std::set<int32_t> Columns_;
  std::set<int32_t> Digits_;
  std::set<int32_t> OnParameters_;
  bool Changed_ = false;
  bool Unknown_ = false;
  size_t Budget_ = 8'000'000;
};

}  // namespace

std::vector<int32_t> ColumnsOfDateArithmetic(
    const std::vector<TProgramStep>& Program, uintptr_t Target,
    const std::function<TListedColumn(uintptr_t, int64_t)>& Column,
    std::vector<int32_t>* OnParameters, bool* Undecided, std::vector<int32_t>* DigitTexts) {
  TOriginPass Pass(Target, Column);
  // A temporary table, or a register one step writes, may be read on a
  // path before the one that fills it is followed: passes repeat while they
  // learn more.
  bool Settled = false;
  for (int I = 0; I < 8 && !Settled; ++I) {
    Pass.Run(Program);
    Settled = !Pass.Changed();
  }
  std::set<int32_t> Columns = Pass.Columns();
  if (OnParameters) OnParameters->assign(Pass.OnParameters().begin(), Pass.OnParameters().end());
  if (DigitTexts) DigitTexts->assign(Pass.Digits().begin(), Pass.Digits().end());
  // A program too large to follow to its end, or one still learning after
  // the last pass: every date column it writes
  // is taken to receive such a number, since a number stored there as a
  // day count could not be undone.
  const bool Unknown = Pass.Unknown() || !Settled;
  if (Undecided) *Undecided = Unknown;
  if (Unknown)
    for (const TProgramStep& S : Program)
      if (S.Op == "VUpdate" && ListedVirtualTable(S.P4) == Target)
        for (int64_t I = 2; I < S.P2 && I < 4096; ++I)
          if (Column(Target, I - 2) == TListedColumn::lcDate) Columns.insert(int32_t(I - 2));
  return {Columns.begin(), Columns.end()};
}

}  // namespace ax
