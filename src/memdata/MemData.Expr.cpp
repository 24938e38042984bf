// Filter and constraint expressions: lexeme lists, the lexer and the parser.
#include <atomic>
#include <unordered_map>

#include "memdata/MemData.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Filled by InitMemData and emptied by DoneMemData. TBoolParser::InitParser copies the raw
// pointers out of these, so the lists must outlive every parser that reads them.
std::unique_ptr<TLexemList> gBoolSymbolLexems;
std::unique_ptr<TLexemList> gBoolKeywordLexems;

// Trees higher than this are refused while parsing, so that evaluating them
// stays within the stack (chains of AND, OR and arithmetic grow the tree
// without nesting).
constexpr int32_t MaxTreeHeight = 1000;

// Treats every byte from 0 to 32 as blank, which is the test Prepare uses to decide whether the
// text is empty.
bool IsBlankOrControl(char C) noexcept { return uint8_t(C) <= 32; }

}  // namespace

TLexemList* BoolSymbolLexems() { return gBoolSymbolLexems.get(); }
TLexemList* BoolKeywordLexems() { return gBoolKeywordLexems.get(); }

extern std::atomic<int32_t> DataVersionCounter;

// Both lists are built and sorted in full before they are moved into the globals, so an exception
// part way leaves the previous lists in place.
void InitMemData() {
  DataVersionCounter.store(1, std::memory_order_relaxed);
  auto Symbols = std::make_unique<TLexemList>();
  static const struct { const char* Text; int32_t Code; } kSymbols[] = {
      {"=", lcEqual},  {">", lcMore},     {"<", lcLess},          {">=", lcMoreEqual},
      {"<=", lcLessEqual}, {"<>", lcNoEqual}, {"(", lcOpenBracket}, {")", lcCloseBracket},
      {"-", lcMinus},  {"+", lcPlus},     {"*", lcMul},           {"/", lcDiv},
      {"[", lcOpenSquare}, {"]", lcCloseSquare}};
  for (const auto& S : kSymbols) Symbols->Add(S.Text, S.Code);
  Symbols->Sort();

  auto Keywords = std::make_unique<TLexemList>();
  static const struct { const char* Text; int32_t Code; } kKeywords[] = {
      {"AND", lcAND},         {"FALSE", lcFALSE},       {"IS", lcIS},
      {"LIKE", lcLIKE},       {"NOT", lcNOT},           {"NULL", lcNULL},
      {"OR", lcOR},           {"TRUE", lcTRUE},         {"IN", lcIN},
      {"LOWER", lcLOWER},     {"UPPER", lcUPPER},       {"BETWEEN", lcBETWEEN},
      {"YEAR", lcYEAR},       {"MONTH", lcMONTH},       {"DAY", lcDAY},
      {"HOUR", lcHOUR},       {"MINUTE", lcMINUTE},     {"SECOND", lcSECOND},
      {"GETDATE", lcGETDATE}, {"DATE", lcDATE},         {"TIME", lcTIME},
      {"TRIM", lcTRIM},       {"TRIMLEFT", lcTRIMLEFT}, {"TRIMRIGHT", lcTRIMRIGHT},
      {"SUBSTRING", lcSUBSTRING}, {"SUBSTR", lcSUBSTRING}};
  // SUBSTR and SUBSTRING share lcSUBSTRING, so both spellings parse the same way.
  for (const auto& K : kKeywords) Keywords->Add(K.Text, K.Code);
  Keywords->Sort();

  gBoolSymbolLexems = std::move(Symbols);
  gBoolKeywordLexems = std::move(Keywords);
}

void DoneMemData() {
  // After this both accessors return null, and parsers initialised afterwards get null lexeme
  // lists.
  gBoolKeywordLexems.reset();
  gBoolSymbolLexems.reset();
}

// ---------------------------------------------------------------------------
// TBoolParser

void TBoolParser::InitParser() {
  TParser::InitParser();
  SymbolLexems = BoolSymbolLexems();
  KeywordLexems = BoolKeywordLexems();
  // Quotes are recognised by default; ParsePrimary turns them off only while it reads a
  // square-bracketed field name.
  NoStringQuotes = false;
}

bool TBoolParser::IsStringQuote(char C) {
  // With NoStringQuotes set, a quote is ordinary text, so "[O'Brien]" keeps its apostrophe in the
  // field name.
  if (NoStringQuotes) return false;
  return TParser::IsStringQuote(C);
}

// Advances Pos_ to the closing quote Q and leaves it there; if the text ends first, the loop stops
// with Pos_ beyond TextLength_.
void TBoolParser::ToRightQuote(char Q) {
  // Two single quotes in a row stand for one inside the text.
  while (Pos_ <= TextLength_) {
    const char C = GetChar(Pos_);
    // The doubled-quote test looks for single quotes whatever Q is. In 'it''s' the inner pair is
    // stepped over, and the scan stops only at the final quote.
    if (C == '\'' && Pos_ + 1 <= TextLength_ && GetChar(Pos_ + 1) == '\'') {
      Pos_ += 2;
      continue;
    }
    if (C == Q) return;
    ++Pos_;
  }
}

// ---------------------------------------------------------------------------
// TCondition

namespace {

// The tree height of nodes built while parsing (see MaxTreeHeight).
thread_local std::unordered_map<const TExpressionNode*, int32_t>* tHeights = nullptr;

// A null operand, or a call made while no parse has installed a map, gives 0. Nodes the map has
// not recorded, such as values and fields, count as leaves of height 1.
int32_t HeightOf(const TExpressionNode* N) {
  if (!N || !tHeights) return 0;
  auto It = tHeights->find(N);
  return It == tHeights->end() ? 1 : It->second;
}

}  // namespace

TCondition::~TCondition() = default;  // the nodes go with their list

TFieldDesc* TCondition::FindField(const std::string& Name) {
  // Without a record set no name resolves, so every field reference fails.
  return Data ? Data->FindField(Name) : nullptr;
}

TExpressionNode* TCondition::NewNode() {
  // Ownership stays in Nodes. The returned pointer remains valid until Unprepare clears the list.
  Nodes.push_back(std::make_unique<TExpressionNode>());
  return Nodes.back().get();
}

void TCondition::Unprepare() {
  Root = nullptr;
  Nodes.clear();
}

// Whitespace-only text leaves Root null, so HasExpression is false, and no parser is made.
// Otherwise the untrimmed Text is parsed.
void TCondition::Prepare() {
  Unprepare();
  size_t B = 0, E = Text.size();
  while (B < E && IsBlankOrControl(Text[B])) ++B;
  while (E > B && IsBlankOrControl(Text[E - 1])) --E;
  if (B == E) return;

  // The heights map lives on this frame. The previous per-thread pointer is restored on both exit
  // paths, so a parse run inside another on the same thread does not leave the outer parse
  // pointing at a dead map.
  std::unordered_map<const TExpressionNode*, int32_t> Heights;
  auto* SavedHeights = tHeights;
  tHeights = &Heights;
  std::unique_ptr<TBoolParser> P = New<TBoolParser>(Text);
  Parser = P.get();
  // A failed parse can leave Depth_ off zero, so it is reset before each parse.
  Depth_ = 0;
  try {
    Parser->ToBegin();
    // Primes LexemCode with the first token. Every Parse method expects its first token already
    // read and leaves the token after its own text as current.
    ReadLexem();
    TExpressionNode* R = ParseOr();
    // The flag is set on the root alone, whichever node holds the calculated or internal-calc
    // field.
    for (const auto& N : Nodes)
      if (N->NodeType == ntField && N->FieldDesc &&
          (N->FieldDesc->FieldDescKind == fdkCalculated ||
           N->FieldDesc->FieldDescKind == fdkInternalCalc))
        R->UsesCalcFields = true;
    // Trailing tokens the grammar could not take are refused: "A = 1 B" stops at B and fails here.
    if (LexemCode != lxEnd) RaiseParseError();
    Root = R;
  } catch (...) {
    tHeights = SavedHeights;
    Parser = nullptr;
    // Drops the nodes built before the failure, so the condition is left unprepared.
    Unprepare();
    throw;
  }
  tHeights = SavedHeights;
  Parser = nullptr;
}

void TCondition::ReadLexem() { LexemCode = Parser->GetNext(Lexem); }

void TCondition::EnterLevel() {
  // Counts nested ParseOr, ParsePrimary and ParseFunction calls. Each bracket in "((x))" adds a
  // level through ParseOr and another through ParsePrimary.
  if (++Depth_ > MaxExpressionDepth) {
    Depth_ = 0;
    RaiseParseError();
  }
}

namespace {

// Undoes one EnterLevel when a parse method returns or throws. It is built only after EnterLevel
// succeeds, so a refused level is never undone.
struct TLevel {
  explicit TLevel(int32_t& D) : Depth(D) {}
  ~TLevel() { --Depth; }
  int32_t& Depth;
};

}  // namespace

// A node with operands; refuses trees higher than MaxTreeHeight.
static TExpressionNode* MakeNode(TCondition& C, TExpressionNode* N, TExpressionType T,
                                 TExpressionNode* L, TExpressionNode* R) {
  N->NodeType = T;
  N->LeftOperand = L;
  N->RightOperand = R;
  // The height is one more than the taller operand. In "a AND b AND c" the first AND gets
  // 1+max(1,1)=2 and the second 1+max(2,1)=3. A flat chain of 1000 ANDs therefore reaches height
  // 1001 and is refused, while 999 ANDs pass.
  const int32_t H = 1 + std::max(HeightOf(L), HeightOf(R));
  if (tHeights) (*tHeights)[N] = H;
  if (H > MaxTreeHeight) C.RaiseParseError();
  return N;
}

// This is the lowest precedence: "a OR b AND c" becomes a OR (b AND c), and repeated ORs build a
// left-leaning tree.
TExpressionNode* TCondition::ParseOr() {
  EnterLevel();
  TLevel Guard(Depth_);
  TExpressionNode* L = ParseAnd();
  while (LexemCode == lcOR) {
    ReadLexem();
    TExpressionNode* R = ParseAnd();
    L = MakeNode(*this, NewNode(), ntOr, L, R);
  }
  return L;
}

TExpressionNode* TCondition::ParseAnd() {
  TExpressionNode* L = ParseNot();
  while (LexemCode == lcAND) {
    ReadLexem();
    TExpressionNode* R = ParseNot();
    L = MakeNode(*this, NewNode(), ntAnd, L, R);
  }
  return L;
}

TExpressionNode* TCondition::ParseNot() {
  // Only one NOT is taken here; in "NOT NOT x" the second NOT is handled by ParsePrimary's own NOT
  // case.
  if (LexemCode != lcNOT) return ParseComparison();
  ReadLexem();
  TExpressionNode* C = ParseComparison();
  return MakeNode(*this, NewNode(), ntNot, C, nullptr);
}

// Called after the operator has been consumed, so LexemCode already holds the following token; IS,
// NOT and IN inspect it to choose the node type.
TExpressionType TCondition::GetOperatorType(int32_t Op) {
  switch (Op) {
    case lcEqual: return ntEqual;
    case lcMore: return ntMore;
    case lcLess: return ntLess;
    case lcMoreEqual: return ntMoreEqual;
    case lcLessEqual: return ntLessEqual;
    case lcNoEqual: return ntNoEqual;
    case lcLIKE: return ntLike;
    case lcBETWEEN: return ntBetween;
    case lcIN:
      if (LexemCode != lcOpenBracket) RaiseParseError();
      // Rewriting the code makes ParsePrimary read a literal value list instead of a bracketed
      // expression. The '(' itself is not consumed here.
      LexemCode = lcInListBracket;
      return ntIn;
    case lcIS:
      // "x IS NULL" becomes x = NULL. The NULL stays current and is parsed as the right operand.
      if (LexemCode == lcNULL) return ntEqual;
      if (LexemCode == lcNOT) {
        ReadLexem();
        if (LexemCode != lcNULL) RaiseParseError();
        // For IS NOT NULL, NULL remains current, giving x <> NULL.
        return ntNoEqual;
      }
      break;
    case lcNOT:
      if (LexemCode == lcLIKE) {
        ReadLexem();
        return ntNotLike;
      }
      if (LexemCode == lcIN) {
        ReadLexem();
        if (LexemCode != lcOpenBracket) RaiseParseError();
        LexemCode = lcInListBracket;
        return ntNotIn;
      }
      if (LexemCode == lcBETWEEN) {
        ReadLexem();
        // For NOT BETWEEN, the lower bound must start with a minus, a number or a string;
        // ParseBetween applies the same test to the upper bound.
        if (LexemCode != lcMinus && LexemCode != lxNumber && LexemCode != lxString)
          RaiseParseError();
        return ntNotBetween;
      }
      break;
    default:
      break;
  }
  RaiseParseError();
  return ntUnknown;
}

TExpressionNode* TCondition::ParseComparison() {
  TExpressionNode* L = ParseAdditive();
  // Only one comparison is taken per level. In "a = b = c" the second = is left unread, and the
  // parse fails at the end-of-text check.
  switch (LexemCode) {
    case lcEqual: case lcMore: case lcLess: case lcMoreEqual: case lcLessEqual: case lcNoEqual:
    case lcIS: case lcLIKE: case lcNOT: case lcIN: case lcBETWEEN:
      break;
    default:
      return L;
  }
  const int32_t Op = LexemCode;
  ReadLexem();
  const TExpressionType T = GetOperatorType(Op);
  // BETWEEN parses both of its bounds itself, so no right operand is read here.
  if (T == ntBetween || T == ntNotBetween) return ParseBetween(L, T == ntNotBetween);
  TExpressionNode* R = ParseAdditive();
  return MakeNode(*this, NewNode(), T, L, R);
}

// Rewrites a range test as two comparisons that share X as left operand. "x BETWEEN 1 AND 5" gives
// (x >= 1) AND (x <= 5), and NOT BETWEEN gives (x < 1) OR (x > 5). The AND between the bounds is
// consumed here, so ParseAnd never sees it.
TExpressionNode* TCondition::ParseBetween(TExpressionNode* X, bool Negated) {
  TExpressionNode* Lo = ParseAdditive();
  if (LexemCode != lcAND) RaiseParseError();
  ReadLexem();
  if (LexemCode != lcMinus && LexemCode != lxNumber && LexemCode != lxString) RaiseParseError();
  TExpressionNode* Hi = ParseAdditive();
  if (!Negated) {
    TExpressionNode* A = MakeNode(*this, NewNode(), ntMoreEqual, X, Lo);
    TExpressionNode* B = MakeNode(*this, NewNode(), ntLessEqual, X, Hi);
    return MakeNode(*this, NewNode(), ntAnd, A, B);
  }
  TExpressionNode* A = MakeNode(*this, NewNode(), ntLess, X, Lo);
  TExpressionNode* B = MakeNode(*this, NewNode(), ntMore, X, Hi);
  return MakeNode(*this, NewNode(), ntOr, A, B);
}

TExpressionNode* TCondition::ParseAdditive() {
  TExpressionNode* L = ParseMultiplicative();
  // Left-associative: "a - b - c" is built as (a - b) - c.
  while (LexemCode == lcPlus || LexemCode == lcMinus) {
    const TExpressionType T = LexemCode == lcPlus ? ntPlus : ntMinus;
    ReadLexem();
    TExpressionNode* R = ParseMultiplicative();
    L = MakeNode(*this, NewNode(), T, L, R);
  }
  return L;
}

TExpressionNode* TCondition::ParseMultiplicative() {
  TExpressionNode* L = ParsePrimary();
  while (LexemCode == lcMul || LexemCode == lcDiv) {
    const TExpressionType T = LexemCode == lcMul ? ntMul : ntDiv;
    ReadLexem();
    TExpressionNode* R = ParsePrimary();
    L = MakeNode(*this, NewNode(), T, L, R);
  }
  return L;
}

// A missing field raises the generic not-found Exception, not the subclass's RaiseParseError
// message.
TExpressionNode* TCondition::FieldNode(const std::string& Name) {
  TFieldDesc* F = FindField(Name);
  if (!F) throw Exception(Format("Field %s not found", {Name}));
  TExpressionNode* N = NewNode();
  N->NodeType = ntField;
  N->FieldDesc = F;
  return N;
}

// Joins identifiers separated by "." symbols, so "Dept.Name" is looked up as one name. A dot
// followed by anything but an identifier is refused.
std::string TCondition::ParseDottedName() {
  std::string Name = Lexem;
  ReadLexem();
  while (LexemCode == lxSymbol && Lexem == ".") {
    ReadLexem();
    if (LexemCode != lxIdent) RaiseParseError();
    Name += ".";
    Name += Lexem;
    ReadLexem();
  }
  return Name;
}

namespace {

// Integers are tried first, so "42" stays an int64 while "4.2" becomes a double. Text that neither
// conversion accepts raises EConvertError.
Variant NumberValue(const std::string& Text) {
  int64_t I;
  if (TryStrToInt64(Text, I)) return Variant(I);
  double D;
  if (TryStrToFloat(Text, D)) return Variant(D);
  throw EConvertError(Format("'%s' is not a valid floating point value", {ValueInMessage(Text)}));
}

// Collapses each doubled single quote to one, so it''s becomes it's. A single quote that is not
// doubled is kept.
std::string ReduceQuotes(const std::string& S) {
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    R += S[I];
    if (S[I] == '\'' && I + 1 < S.size() && S[I + 1] == '\'') ++I;
  }
  return R;
}

}  // namespace

TExpressionNode* TCondition::ParsePrimary() {
  EnterLevel();
  TLevel Guard(Depth_);
  switch (LexemCode) {
    case lxString: {
      TExpressionNode* N = NewNode();
      N->NodeType = ntValue;
      N->Value = Variant(ReduceQuotes(Lexem));
      ReadLexem();
      return N;
    }
    case lxNumber: {
      TExpressionNode* N = NewNode();
      N->NodeType = ntValue;
      N->Value = NumberValue(Lexem);
      ReadLexem();
      return N;
    }
    case lxIdent:
      return FieldNode(ParseDottedName());
    case lcOpenSquare: {
      // Blanks and quotes become part of the name inside the brackets, so "[Order Date]" resolves
      // the field "Order Date". Both flags are restored on both paths.
      Parser->OmitBlank = false;
      Parser->NoStringQuotes = true;
      std::string Name;
      try {
        ReadLexem();
        while (LexemCode != lcCloseSquare && LexemCode != lxEnd) {
          Name += Lexem;
          ReadLexem();
        }
      } catch (...) {
        Parser->OmitBlank = true;
        Parser->NoStringQuotes = false;
        throw;
      }
      Parser->OmitBlank = true;
      Parser->NoStringQuotes = false;
      TExpressionNode* N = FieldNode(Name);
      // Steps past ']' only after the flags are restored, so the next token is lexed normally.
      ReadLexem();
      return N;
    }
    case lcOpenBracket: {
      ReadLexem();
      TExpressionNode* N = ParseOr();
      if (LexemCode != lcCloseBracket) RaiseParseError();
      ReadLexem();
      return N;
    }
    case lcInListBracket: {
      TExpressionNode* N = ParseInList();
      ReadLexem();
      return N;
    }
    case lcMinus: {
      ReadLexem();
      // A minus may only be followed by an identifier, a number, '(' or '+', so "--1" is refused
      // while "-+1" is accepted.
      if (LexemCode != lxIdent && LexemCode != lxNumber && LexemCode != lcOpenBracket &&
          LexemCode != lcPlus)
        RaiseParseError();
      TExpressionNode* M = NewNode();
      M->NodeType = ntValue;
      // Unary minus is built as a product: "-x" becomes (-1) * x.
      M->Value = Variant(int32_t(-1));
      TExpressionNode* P = ParsePrimary();
      return MakeNode(*this, NewNode(), ntMul, M, P);
    }
    case lcPlus:
      ReadLexem();
      if (LexemCode != lxIdent && LexemCode != lxNumber && LexemCode != lcOpenBracket &&
          LexemCode != lcPlus && LexemCode != lcMinus)
        RaiseParseError();
      // Unary plus adds no node and may precede a minus, as in "+-1".
      return ParsePrimary();
    case lcNOT: {
      ReadLexem();
      TExpressionNode* P = ParsePrimary();
      return MakeNode(*this, NewNode(), ntNot, P, nullptr);
    }
    case lcTRUE:
    case lcFALSE: {
      TExpressionNode* N = NewNode();
      N->NodeType = ntValue;
      N->Value = Variant(LexemCode == lcTRUE);
      ReadLexem();
      return N;
    }
    case lcNULL: {
      TExpressionNode* N = NewNode();
      N->NodeType = ntValue;
      N->Value = Variant::Null();
      ReadLexem();
      return N;
    }
    case lcGETDATE: {
      TExpressionNode* N = NewNode();
      N->NodeType = ntValue;
      // The clock is read once during parsing, so every evaluation of this tree sees the time of
      // Prepare.
      N->Value = Variant::FromDate(Now());
      ReadLexem();
      return N;
    }
    case lcSUBSTRING:
      return ParseFunction(2, 3);
    default:
      if (IsFunctionCode(LexemCode)) return ParseFunction(1, 1);
      break;
  }
  RaiseParseError();
  return nullptr;
}

TExpressionNode* TCondition::ParseInList() {
  // While the list is read, the lexer's decimal separator is a dot, whatever it was before. The
  // old separator is restored on both paths.
  const char SavedSeparator = Parser->DecimalSeparator;
  Parser->DecimalSeparator = '.';
  struct TItem {
    std::string Text;
    int32_t Code;
  };
  std::vector<TItem> Items;
  try {
    ReadLexem();
    // An empty list "()" is refused.
    if (LexemCode == lcCloseBracket || LexemCode == lxEnd) RaiseParseError();
    while (LexemCode != lcCloseBracket && LexemCode != lxEnd) {
      // Commas are skipped by their text and not counted, so "(1,,2)" gives two items.
      if (Lexem == ",") {
        ReadLexem();
        continue;
      }
      std::string Sign;
      if (LexemCode == lcMinus || LexemCode == lcPlus) {
        Sign = Lexem;
        ReadLexem();
      }
      if (LexemCode != lxNumber && LexemCode != lxString) RaiseParseError();
      Items.push_back({Sign + Lexem, LexemCode});
      ReadLexem();
    }
    if (LexemCode != lcCloseBracket) RaiseParseError();
  } catch (...) {
    Parser->DecimalSeparator = SavedSeparator;
    throw;
  }
  Parser->DecimalSeparator = SavedSeparator;

  // Builds a zero-based array with one element per item: "(1, 'a', 2.5)" gives bounds 0 to 2.
  Variant List = VarArrayCreate({0, int32_t(Items.size()) - 1}, varVariant);
  const char Sep = FormatSettings().DecimalSeparator;
  for (size_t I = 0; I < Items.size(); ++I) {
    Variant V;
    if (Items[I].Code == lxString) {
      V = Variant(Items[I].Text);
    } else {
      int64_t N;
      if (TryStrToInt64(Items[I].Text, N)) {
        V = Variant(N);
      } else {
        std::string T = Items[I].Text;
        // The dot is swapped for the locale's separator before NumberValue, so with a comma
        // separator "2.5" is converted as "2,5".
        for (char& C : T)
          if (C == '.') C = Sep;
        V = NumberValue(T);
      }
    }
    List.PutElement(int32_t(I), V);
  }
  TExpressionNode* N = NewNode();
  N->NodeType = ntValue;
  N->Value = List;
  return N;
}

TExpressionType TCondition::GetFunctionType(int32_t Code) noexcept {
  switch (Code) {
    case lcLOWER: return ntLower;
    case lcUPPER: return ntUpper;
    case lcYEAR: return ntYear;
    case lcMONTH: return ntMonth;
    case lcDAY: return ntDay;
    case lcHOUR: return ntHour;
    case lcMINUTE: return ntMinute;
    case lcSECOND: return ntSecond;
    case lcDATE: return ntDate;
    case lcTIME: return ntTime;
    case lcTRIM: return ntTrim;
    case lcTRIMLEFT: return ntTrimLeft;
    case lcTRIMRIGHT: return ntTrimRight;
    case lcSUBSTRING: return ntSubstring;
    default: return ntUnknown;
  }
}

// Builds a call as a list hanging off its first argument: the function node is that argument's
// LeftOperand, and later arguments follow through RightOperand. For "SUBSTRING(Name, 2, 3)" the
// Name field node is returned. Its Left is the ntSubstring node and its Right is value 2, whose
// Right is value 3.
TExpressionNode* TCondition::ParseFunction(int32_t Min, int32_t Max) {
  EnterLevel();
  TLevel Guard(Depth_);
  const TExpressionType FuncType = GetFunctionType(LexemCode);
  const std::string Keyword = Lexem;
  ReadLexem();
  int32_t Opens = 0;
  // Opening brackets are counted, so "UPPER((Name))" is accepted; the same number of closing
  // brackets is required at the end.
  while (LexemCode == lcOpenBracket) {
    ++Opens;
    ReadLexem();
  }
  if (Opens == 0) {
    // Without brackets the keyword names a field.
    TFieldDesc* F = FindField(Keyword);
    // An unknown bare keyword is a parse error, while a field called YEAR can be used as YEAR > 0.
    if (!F) RaiseParseError();
    TExpressionNode* N = NewNode();
    N->NodeType = ntField;
    N->FieldDesc = F;
    return N;
  }
  TExpressionNode* Arg;
  // A nested call is wrapped in a value node whose ArgExpression holds it. MakeNode is not used
  // for this node, so its height is recorded by hand.
  if (IsFunctionCode(LexemCode)) {
    const bool Sub = LexemCode == lcSUBSTRING;
    TExpressionNode* Inner = ParseFunction(Sub ? 2 : 1, Sub ? 3 : 1);
    Arg = NewNode();
    Arg->NodeType = ntValue;
    Arg->ArgExpression = Inner;
    if (tHeights) (*tHeights)[Arg] = 1 + HeightOf(Inner);
  } else if (LexemCode == lxString || LexemCode == lxIdent) {
    // The first argument must be a string or an identifier; a number there is refused.
    Arg = ParsePrimary();
  } else {
    RaiseParseError();
  }
  TExpressionNode* Func = NewNode();
  Func->NodeType = FuncType;
  Arg->LeftOperand = Func;

  int32_t N = 1;
  TExpressionNode* Prev = Arg;
  for (;;) {
    // The call ends at ')' once Min arguments are read. With Max reached, anything else is an
    // error: UPPER(a, b) fails at the comma.
    if (N >= Min && LexemCode == lcCloseBracket) break;
    if (N == Max) RaiseParseError();
    // The separator token is not checked to be a comma.
    ReadLexem();  // the separator
    if (LexemCode != lxString && LexemCode != lxNumber && LexemCode != lxIdent) RaiseParseError();
    TExpressionNode* Next = ParsePrimary();
    Prev->RightOperand = Next;
    Prev = Next;
    ++N;
  }
  // At most as many ')' are consumed as were opened; a further ')' is left for the caller.
  while (Opens > 0 && LexemCode == lcCloseBracket) {
    --Opens;
    ReadLexem();
  }
  if (Opens > 0) RaiseParseError();
  return Arg;
}

// ---------------------------------------------------------------------------
// Subclasses

void TFilter::RaiseParseError() { throw Exception("Illegal filter expression"); }
void TAggregateExpression::RaiseParseError() { throw Exception("Illegal aggregate expression"); }
void TInternalCalcExpression::RaiseParseError() {
  throw Exception("Illegal internal calc expression");
}
void TConstraint::RaiseParseError() { throw Exception("Illegal constraint expression"); }

// UsesOtherFields is cleared before parsing because FindField only ever sets it during the parse.
void TConstraint::Prepare() {
  UsesOtherFields = false;
  TCondition::Prepare();
}

void TConstraint::Unprepare() {
  TCondition::Unprepare();
  UsesOtherFields = false;
  // Clearing the placeholder lets the next Prepare choose one afresh.
  PlaceholderName.clear();
}

void TConstraint::RaiseError() { throw Exception(ErrorMessage); }

// A real field is returned as found. Any field other than the constrained one, or any field at all
// when Field is null, sets UsesOtherFields. The first unknown name becomes the placeholder and
// stands for Field, and later uses of it in any letter case give Field too. A second, different
// unknown name gives null and fails as not found. For example, "Amount > 0 AND amount < 10" with
// no field Amount maps both names to Field.
TFieldDesc* TFieldConstraint::FindField(const std::string& Name) {
  if (TFieldDesc* F = TCondition::FindField(Name)) {
    if (!Field || !SameText(F->Name, Field->Name)) UsesOtherFields = true;
    return F;
  }
  if (PlaceholderName.empty()) {
    PlaceholderName = Name;
    return Field;
  }
  return SameText(PlaceholderName, Name) ? Field : nullptr;
}

}  // namespace ax
