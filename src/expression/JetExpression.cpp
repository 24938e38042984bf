// The Access expression language: lexer, parser, normaliser and calculator.
#include "expression/JetExpression.h"

#include <cmath>
#include <cstdint>

#include "expression/JetError.h"
#include "expression/JetFunctions.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Message patterns for EJetError. SUnknownFunction and SUnsupportedOperator take a name;
// SIllegalUnary takes the numeric operator code.
constexpr const char* SUnknownFunction = "Unknown function \"%s\"";
constexpr const char* SIllegalUnary = "Illegal unary operation %d";
constexpr const char* SInvalidExpression = "Invalid expression";
constexpr const char* STooDeep = "Expression is nested too deeply";
constexpr const char* SUnsupportedOperator = "The \"%s\" operator is not supported yet";

// Lexeme codes that the lexer returns for the bracket, comma and dot symbols. ParseNext and
// ParseField compare against them.
constexpr int32_t kOpenBracket = 8;
constexpr int32_t kCloseBracket = 9;
constexpr int32_t kComma = 12;
constexpr int32_t kDot = 14;

// Codes of the operators written as symbols, which the lexer returns directly. Word operators
// arrive as identifiers and go through OperatorWord. "<>", "<=" and ">=" are assembled in
// ParseNext from jxLess, jxGreater and jxEqual.
bool IsOperatorCode(int32_t Code) noexcept {
  switch (Code) {
    case jxConcat:
    case jxMultiply:
    case jxAdd:
    case jxSubtract:
    case jxDivide:
    case jxLess:
    case jxEqual:
    case jxGreater:
    case jxIntDivide:
    case jxPower:
      return true;
    default:
      return false;
  }
}

// The operators written as words: their codes, -1 for the ones refused, 0
// for any other word.
int32_t OperatorWord(const std::string& Word) noexcept {
  // SameText makes the match case-insensitive, so "and" and "And" both give jxAnd. NOT is absent:
  // the lexer returns it as JetFunctionCodeNot, and it is parsed as a function.
  if (SameText(Word, "AND")) return jxAnd;
  if (SameText(Word, "OR")) return jxOr;
  if (SameText(Word, "MOD")) return jxMod;
  if (SameText(Word, "IS")) return jxIs;
  // LIKE, BETWEEN and IN give -1, so ParseNext raises SUnsupportedOperator with the word in upper
  // case instead of reading them as column names.
  if (SameText(Word, "LIKE") || SameText(Word, "BETWEEN") || SameText(Word, "IN")) return -1;
  return 0;
}

// Keyword codes the lexer gives to function names. Not lies outside the range and is added
// separately; ParseFunction treats it as a function that needs no bracket.
bool IsFunctionCode(int32_t Code) noexcept {
  return (Code >= JetFunctionCodeFirst && Code <= JetFunctionCodeLast) ||
         Code == JetFunctionCodeNot;
}

// How tightly an operator binds; higher binds tighter, Or loosest.
constexpr int32_t kLoosest = 0;
int32_t Precedence(int32_t Code) noexcept {
  switch (Code) {
    case jxPower: return 8;
    case jxMultiply:
    case jxDivide: return 7;
    case jxIntDivide: return 6;
    case jxMod: return 5;
    case jxAdd:
    case jxSubtract: return 4;
    case jxConcat: return 3;
    case jxAnd: return 1;
    case jxOr: return kLoosest;
    default: return 2;  // comparisons
  }
}

// The words that stand for constants when they are not in brackets.
bool ConstantWord(const std::string& Name, Variant& Value) {
  // Matched case-insensitively. ParseField consults this table only for a single unbracketed word,
  // so [True] or [Null] name columns.
  static const struct {
    const char* Word;
    int Kind;  // 1 true, 0 false, -1 null
  } kWords[] = {{"TRUE", 1}, {"YES", 1}, {"ON", 1},   {"FALSE", 0},
                {"NO", 0},   {"OFF", 0}, {"NULL", -1}};
  for (const auto& W : kWords)
    if (SameText(Name, W.Word)) {
      Value = W.Kind < 0 ? Variant::Null() : Variant(W.Kind == 1);
      return true;
    }
  return false;
}

// Parent may be nullptr, as for the implicit left operand of a unary sign; ParseOperation sets the
// parent afterwards.
std::unique_ptr<TJetExpression> MakeConstant(TJetExpression* Parent, const Variant& Value) {
  auto N = std::make_unique<TJetExpression>(Parent, etConstant);
  N->Value = Value;
  return N;
}

// Marks the nodes from Node up to (not including) Group as ending their
// levels, so that every parse loop between them returns.
void MarkCompleted(TJetExpression* Node, TJetExpression* Group) {
  // Node may be nullptr, as in "f()" or "()" where nothing was read; then nothing is marked. With
  // Group nullptr the walk goes up to the root. Each ParseNext loop that finds its result
  // Completed clears the flag and returns, so one ")" or "," unwinds exactly the levels opened
  // inside the group.
  for (TJetExpression* N = Node; N && N != Group; N = N->Parent) N->Completed = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetParser

void TJetParser::InitParser() {
  // The base lexer's defaults are set first, so the settings below override them.
  TParser::InitParser();
  KeywordLexems = JetExpressionKeywordLexems();
  // The decimal point is fixed rather than taken from the locale, so 1.5 reads the same under any
  // regional settings.
  DecimalSeparator = '.';
  OmitBlank = true;
  OmitComment = true;
  // Strings keep their quotes so that the parser can undo doubled quotes.
  QuotedString = true;
}

// '#' counts as a quote, so a date literal arrives as one lxString lexeme; ParseConstant tells it
// apart by its leading '#'.
bool TJetParser::IsStringQuote(char C) { return C == '\'' || C == '"' || C == '#'; }

// Bracketed names come as identifiers with their brackets kept; ParseField strips them.
bool TJetParser::IsIdentQuote(char C) { return C == '['; }

// For '[' the scan ends at the first ']'. For ' and " the base scan stops at a quote, and a second
// quote right after it continues the scan, so 'it''s' is one lexeme. Date literals end at the
// first '#', with no doubling.
void TJetParser::ToRightQuote(char Q) {
  if (Q == '[') {
    TParser::ToRightQuote(']');
    return;
  }
  for (;;) {
    TParser::ToRightQuote(Q);
    if (Q == '#') return;
    // A doubled quote stands for one quote character inside the string.
    if (Pos_ < TextLength_ && GetChar(Pos_ + 1) == Q) {
      Pos_ += 2;
      continue;
    }
    return;
  }
}

// ---------------------------------------------------------------------------
// TJetExpressionParser

TJetExpressionParser::TJetExpressionParser(const std::string& AText)
    : Lexer_(New<TJetParser>(AText)), Text_(AText) {}

TJetExpressionParser::~TJetExpressionParser() = default;

// A fresh parser is used per call, so depth and lexer position never carry over. Columns may be
// nullptr; otherwise every column name read is added once, in upper case. Returns nullptr for text
// with no operand, such as empty text; the caller owns the tree.
std::unique_ptr<TJetExpression> TJetExpressionParser::ParseExpression(const std::string& Text,
                                                                      TStringList* Columns) {
  TJetExpressionParser Parser(Text);
  Parser.Columns_ = Columns;
  std::unique_ptr<TJetExpression> Root = Parser.ParseNext(nullptr, nullptr);
  if (Root) Root->Parent = nullptr;
  return Root;
}

std::unique_ptr<TJetExpression> TJetExpressionParser::ParseNext(TJetExpression* Parent,
                                                                TJetExpression* Group) {
  // Each call counts one level until it returns by any path, exceptions included, through TLeave.
  // ParseOperation reads its right operand through a nested ParseNext, so a plain chain like
  // 1+1+...+1 also deepens by one level per operator. MaxDepth therefore limits operator count as
  // well as bracket nesting.
  if (++Depth_ > MaxDepth) throw EJetError(STooDeep);
  struct TLeave {
    int32_t& D;
    ~TLeave() { --D; }
  } Leave{Depth_};

  std::unique_ptr<TJetExpression> R;
  for (;;) {
    // A nested call ended by ")" or "," has marked R. Returning here passes the end of the
    // argument or group up one level, and clearing the flag makes it end only this one level.
    if (R && R->Completed) {
      R->Completed = false;
      return R;
    }
    std::string Lexem;
    int32_t Code = Lexer_->GetNext(Lexem);
    // lxEnd ends every level. A missing ")" is not reported here; the unfinished group or function
    // keeps what was read.
    if (Code == lxEnd) return R;
    if (Code == lxString || Code == lxNumber) {
      R = ParseConstant(Parent, Code, Lexem);
    } else if (Code == lxIdent && OperatorWord(Lexem) < 0) {
      throw EJetError(SUnsupportedOperator, {UpperCase(Lexem)});
    } else if (Code == lxIdent && OperatorWord(Lexem) == jxIs) {
      // "Is Null" and "Is Not Null": the right operand is the Null constant.
      std::string Next;
      std::string Text = "IS";
      int32_t IsCode = jxIs;
      // Any lexeme other than NOT is put back, so it becomes the right operand of Is. The
      // calculator's VisitOperation later insists that this operand is the Null constant.
      if (Lexer_->GetNext(Next) == JetFunctionCodeNot) {
        IsCode = jxIsNot;
        Text = "IS NOT";
      } else {
        Lexer_->BackToLastLexem();
      }
      R = ParseOperation(Parent, Group, std::move(R), IsCode, Text);
    } else if (Code == lxIdent && OperatorWord(Lexem) != 0) {
      // Covers Mod, And and Or; the node's text is the upper-case word.
      R = ParseOperation(Parent, Group, std::move(R), OperatorWord(Lexem), UpperCase(Lexem));
    } else if (Code == lxIdent) {
      // ParseField also reads dotted names and turns True, Null and the other constant words into
      // constants.
      R = ParseField(Parent, Lexem);
    } else if (Code == kOpenBracket) {
      R = ParseGroup(Parent);
    } else if (Code == kCloseBracket) {
      // Ends the group or function at hand: every level from R up to Group returns. Closed tells
      // ParseFunction to stop reading arguments.
      MarkCompleted(R.get(), Group);
      if (Group) Group->Closed = true;
      return R;
    } else if (Code == kComma) {
      // The comma ends the argument being read at every level up to the
      // group, as ")" does, without closing the group.
      MarkCompleted(R.get(), Group);
      return R;
    } else if (IsOperatorCode(Code)) {
      // "<>", "<=" and ">=" arrive as two symbols.
      if (Code == jxLess || Code == jxGreater) {
        std::string Next;
        // The lexeme after < or > is read ahead. When it does not complete a two-symbol operator,
        // BackToLastLexem returns it so the loop reads it next; "a < -1" keeps its "-".
        int32_t NextCode = Lexer_->GetNext(Next);
        if (Code == jxLess && NextCode == jxGreater) {
          Code = jxNotEqual;
          Lexem = "<>";
        } else if (Code == jxLess && NextCode == jxEqual) {
          Code = jxLessEqual;
          Lexem = "<=";
        } else if (Code == jxGreater && NextCode == jxEqual) {
          Code = jxGreaterEqual;
          Lexem = ">=";
        } else {
          Lexer_->BackToLastLexem();
        }
      }
      // The operator takes R, read so far, as its left operand and parses the whole rest of the
      // level as its right operand. The tree is thus right-nested whatever the precedence, and
      // TJetExpressionNormalizer regroups it.
      R = ParseOperation(Parent, Group, std::move(R), Code, Lexem);
    } else if (IsFunctionCode(Code)) {
      // ParseFunction returns a field node instead when no "(" follows the name.
      R = ParseFunction(Parent, Group, Code, Lexem);
    }
    // Any other lexeme is ignored.
  }
}

std::unique_ptr<TJetExpression> TJetExpressionParser::ParseConstant(TJetExpression* Parent,
                                                                    int32_t Code,
                                                                    const std::string& Text) {
  if (Code == lxString && !Text.empty() && Text[0] == '#') return ParseDateLiteral(Parent, Text);
  if (Code == lxString) {
    // The text between the quotes, each doubled quote read as one.
    const char Q = Text.empty() ? '\'' : Text[0];
    size_t End = Text.size() >= 2 && Text.back() == Q ? Text.size() - 1 : Text.size();
    std::string S;
    for (size_t I = 1; I < End; ++I) {
      S += Text[I];
      if (Text[I] == Q && I + 1 < End && Text[I + 1] == Q) ++I;
    }
    return MakeConstant(Parent, Variant(S));
  }
  // Whole numbers that TryStrToInt accepts become Integer constants. Anything else, such as 1.5 or
  // a whole number too large for int32_t, becomes a Double. Commas count as the decimal point, and
  // a copy of the current settings with '.' forced keeps StrToFloat independent of the locale.
  int32_t I = 0;
  if (TryStrToInt(Text, I)) return MakeConstant(Parent, Variant(I));
  std::string S = Text;
  for (char& C : S)
    if (C == '.' || C == ',') C = '.';
  TFormatSettings Dot = FormatSettings();
  Dot.DecimalSeparator = '.';
  return MakeConstant(Parent, Variant(StrToFloat(S, Dot)));
}

std::unique_ptr<TJetExpression> TJetExpressionParser::ParseDateLiteral(TJetExpression* Parent,
                                                                       const std::string& Text) {
  // #...#: a date and time in the form yyyy-mm-dd or month/day/year, with an
  // optional time of day.
  std::string Inner = Text.substr(1, Text.size() >= 2 && Text.back() == '#' ? Text.size() - 2
                                                                             : std::string::npos);
  TDateTime D = 0;
  TFormatSettings US;  // M/d/yyyy and h:mm:ss AMPM
  // TryStrToJetDateTime is tried first, with the US-style settings as the fallback. Any exception
  // from the fallback counts as failure, so the error raised is always the EConvertError below,
  // not an EJetError.
  bool Ok = TryStrToJetDateTime(Inner, D);
  if (!Ok) {
    try {
      Ok = TryStrToDateTime(Inner, D, US);
    } catch (const Exception&) {
      Ok = false;
    }
  }
  if (!Ok) throw EConvertError(Format("'%s' is not a valid date and time", {ValueInMessage(Inner)}));
  return MakeConstant(Parent, Variant::FromDate(D));
}

std::unique_ptr<TJetExpression> TJetExpressionParser::ParseField(TJetExpression* Parent,
                                                                 const std::string& First) {
  // Bracketed parts lose their brackets, so [Order].[Total] gives the name Order.Total. Bracketed
  // records whether the first part had brackets, which keeps [Null] a column.
  auto Unquote = [](const std::string& S) {
    return S.size() >= 2 && S.front() == '[' && S.back() == ']' ? S.substr(1, S.size() - 2) : S;
  };
  std::string Name = Unquote(First);
  bool Bracketed = Name.size() != First.size();
  bool Single = true;
  for (;;) {
    std::string Lexem;
    int32_t Code = Lexer_->GetNext(Lexem);
    // Each further identifier that is not an operator word is appended, and a dot adds '.'. The
    // first other lexeme is put back for ParseNext, unless it is the end.
    if (Code == lxIdent && OperatorWord(Lexem) == 0) {
      Name += Unquote(Lexem);
      Single = false;
    } else if (Code == kDot) {
      Name += '.';
      Single = false;
    } else if (Code == kOpenBracket) {
      // A name followed by "(" is a call of a function the lexer does not know.
      throw EJetError(SUnknownFunction, {NulEscaped(Unquote(First), '"')});
    } else {
      if (Code != lxEnd) Lexer_->BackToLastLexem();
      break;
    }
  }
  Variant Constant;
  // Only a single unbracketed word can be a constant, so Null.x stays a field.
  if (Single && !Bracketed && ConstantWord(Name, Constant)) return MakeConstant(Parent, Constant);
  auto N = std::make_unique<TJetExpression>(Parent, etField);
  N->Value = Variant(Name);
  if (Columns_) {
    // Names are collected in upper case, matching the upper-case lookup in
    // TJetExpressionCalculator::VisitField.
    std::string Upper = UpperCase(Name);
    if (Columns_->IndexOf(Upper) < 0) Columns_->Add(Upper);
  }
  return N;
}

// The bracket's content is parsed with the group itself as Group, so ")" unwinds back to this
// call. "()" gives a group with no arguments.
std::unique_ptr<TJetExpression> TJetExpressionParser::ParseGroup(TJetExpression* Parent) {
  auto G = std::make_unique<TJetExpression>(Parent, etGroup);
  std::unique_ptr<TJetExpression> Child = ParseNext(G.get(), G.get());
  if (Child) {
    Child->Parent = G.get();
    G->Arguments.push_back(std::move(Child));
  }
  return G;
}

std::unique_ptr<TJetExpression> TJetExpressionParser::ParseOperation(
    TJetExpression* Parent, TJetExpression* Group, std::unique_ptr<TJetExpression> Left,
    int32_t Code, const std::string& Text) {
  auto Op = std::make_unique<TJetExpression>(Parent, etOperation);
  Op->Code = Code;
  Op->Value = Variant(Text);
  // A sign with no left operand: +x becomes 0 + x and -x becomes -1 * x, so -3 evaluates as -1 *
  // 3. Any other operator at the start raises SIllegalUnary with its code.
  if (!Left) {
    if (Code == jxAdd) {
      Left = MakeConstant(nullptr, Variant(int32_t(0)));
    } else if (Code == jxSubtract) {
      // -x is read as -1 * x.
      Left = MakeConstant(nullptr, Variant(int32_t(-1)));
      Op->Code = jxMultiply;
      Op->Value = Variant("*");
    } else {
      throw EJetError(SIllegalUnary, {Code});
    }
  }
  Left->Parent = Op.get();
  Op->Left = std::move(Left);
  // The right operand is the rest of the level, not just the next term. It is null when the
  // operator ends the text, as in "1 +", and the visitors reject that as an invalid expression.
  Op->Right = ParseNext(Op.get(), Group);
  if (Op->Right) Op->Right->Parent = Op.get();
  return Op;
}

std::unique_ptr<TJetExpression> TJetExpressionParser::ParseFunction(TJetExpression* Parent,
                                                                    TJetExpression* Group,
                                                                    int32_t Code,
                                                                    const std::string& Name) {
  (void)Group;
  // Not needs no bracket. Every other function name must be followed by "(", or it is read as a
  // column.
  if (Code != JetFunctionCodeNot) {
    std::string Lexem;
    int32_t Next = Lexer_->GetNext(Lexem);
    if (Next != kOpenBracket) {
      // A column named like a function.
      if (Next != lxEnd) Lexer_->BackToLastLexem();
      return ParseField(Parent, Name);
    }
  }
  auto F = std::make_unique<TJetExpression>(Parent, etFunction);
  F->Code = Code;
  F->Value = Variant(Name);
  // Each ParseNext reads one argument, up to "," or ")". ")" sets Closed and ends the loop; a call
  // that reads nothing, as in "f()" or at the end of the text, ends it too.
  while (!F->Closed) {
    std::unique_ptr<TJetExpression> Arg = ParseNext(F.get(), F.get());
    if (!Arg) break;
    Arg->Parent = F.get();
    F->Arguments.push_back(std::move(Arg));
  }
  return F;
}

// ---------------------------------------------------------------------------
// TJetExpressionVisitor

void TJetExpressionVisitor::VisitSlot(std::unique_ptr<TJetExpression>& Slot) {
  // TJetExpressionNormalizer hands back a different node for a regrouped chain. release, rather
  // than reset, keeps the old node alive inside the new tree. If Visit throws, the slot keeps its
  // node.
  TJetExpression* Replacement = Visit(Slot.get());
  if (Replacement != Slot.get()) {
    // The replacement already holds the old node somewhere in its subtree.
    (void)Slot.release();
    Slot.reset(Replacement);
  }
}

// etRoot nodes are visited this way too.
TJetExpression* TJetExpressionVisitor::VisitGroup(TJetExpression* Node) {
  for (auto& A : Node->Arguments) VisitSlot(A);
  return Node;
}

TJetExpression* TJetExpressionVisitor::VisitField(TJetExpression* Node) { return Node; }

TJetExpression* TJetExpressionVisitor::VisitConstant(TJetExpression* Node) { return Node; }

// Left is never null after ParseOperation. Children are visited before a subclass computes, so it
// sees its operands' results.
TJetExpression* TJetExpressionVisitor::VisitOperation(TJetExpression* Node) {
  // An operator with nothing after it has no right operand.
  if (!Node->Left || !Node->Right) throw EJetError(SInvalidExpression);
  VisitSlot(Node->Left);
  VisitSlot(Node->Right);
  return Node;
}

TJetExpression* TJetExpressionVisitor::VisitFunction(TJetExpression* Node) {
  for (auto& A : Node->Arguments) VisitSlot(A);
  return Node;
}

TJetExpression* TJetExpressionVisitor::Visit(TJetExpression* Node) {
  // A null node comes from text that parsed to nothing, such as an empty expression given to
  // Calculate.
  if (!Node) throw EJetError(SInvalidExpression);
  switch (Node->Kind) {
    case etRoot:
    case etGroup: return VisitGroup(Node);
    case etField: return VisitField(Node);
    case etConstant: return VisitConstant(Node);
    case etOperation: return VisitOperation(Node);
    case etFunction: return VisitFunction(Node);
    default: throw EJetError(SInvalidExpression);
  }
}

// ---------------------------------------------------------------------------
// TJetExpressionNormalizer

namespace {

// The operands and operators of one chain of operations, in reading order.
struct TOperationChain {
  // Flatten fills these alternately, so a chain with n operators has n + 1 operands, which Build
  // relies on.
  std::vector<std::unique_ptr<TJetExpression>> Operands;
  std::vector<std::unique_ptr<TJetExpression>> Operators;  // detached from their operands
  size_t NextOperand = 0;
  size_t NextOperator = 0;

  // Detaches the operands and operators of a chain whose operands are all
  // present (TJetExpressionNormalizer::PrepareChain has checked them).
  void Flatten(std::unique_ptr<TJetExpression> Node) {
    // Only operation nodes belong to the chain. A group, field, constant or function is one
    // operand, so bracketed parts keep their grouping and never merge into the surrounding chain.
    if (Node->Kind != etOperation) {
      Operands.push_back(std::move(Node));
      return;
    }
    std::unique_ptr<TJetExpression> L = std::move(Node->Left);
    std::unique_ptr<TJetExpression> R = std::move(Node->Right);
    // In order: left operands, then the operator, then right operands. This restores reading order
    // although the parser nested the chain to the right.
    Flatten(std::move(L));
    Operators.push_back(std::move(Node));
    Flatten(std::move(R));
  }

  // Precedence climbing: operators of one level group from the left.
  std::unique_ptr<TJetExpression> Build(int32_t MinPrecedence) {
    // Example: 8 - 2 - 1, parsed as 8 - (2 - 1), has operands 8, 2, 1 and operators -, -. Build(0)
    // takes 8. The first "-" (4) calls Build(5), which takes 2 and stops at the second "-" since 4
    // < 5; Lhs becomes 8 - 2. The loop then takes the second "-" with 1, giving (8 - 2) - 1 = 5.
    std::unique_ptr<TJetExpression> Lhs = std::move(Operands[NextOperand++]);
    while (NextOperator < Operators.size() &&
           Precedence(Operators[NextOperator]->Code) >= MinPrecedence) {
      std::unique_ptr<TJetExpression> Op = std::move(Operators[NextOperator++]);
      // Precedence + 1 makes an operator of the same level end the right operand, so equal
      // operators group from the left. A tighter operator, such as the * in 1 + 2 * 3, is taken
      // into Rhs.
      std::unique_ptr<TJetExpression> Rhs = Build(Precedence(Op->Code) + 1);
      Lhs->Parent = Op.get();
      Rhs->Parent = Op.get();
      Op->Left = std::move(Lhs);
      Op->Right = std::move(Rhs);
      Lhs = std::move(Op);
    }
    return Lhs;
  }
};

}  // namespace

void TJetExpressionNormalizer::PrepareChain(TJetExpression* Node) {
  // Operation children belong to the chain and are only checked. Other children are normalised on
  // their own by VisitSlot, so each chain is rebuilt once, from its top node.
  for (std::unique_ptr<TJetExpression>* Slot : {&Node->Left, &Node->Right}) {
    // An operator with nothing after it has no right operand.
    if (!*Slot) throw EJetError(SInvalidExpression);
    if ((*Slot)->Kind == etOperation)
      PrepareChain(Slot->get());
    else
      VisitSlot(*Slot);
  }
}

TJetExpression* TJetExpressionNormalizer::VisitOperation(TJetExpression* Node) {
  // Everything that can fail happens before the chain is taken apart, so a
  // failure leaves the tree whole.
  PrepareChain(Node);
  // Build overwrites Node's Parent when Node ends up inside the new tree, so the outer parent is
  // saved first.
  TJetExpression* OuterParent = Node->Parent;
  // The chain takes the node over; the caller's slot lets go of it when the
  // returned root is another node.
  TOperationChain Chain;
  // The unique_ptr owns Node only during the rebuild, and Root.release() hands ownership back. If
  // the root is Node itself, the caller's slot keeps owning it.
  Chain.Flatten(std::unique_ptr<TJetExpression>(Node));
  std::unique_ptr<TJetExpression> Root = Chain.Build(kLoosest);
  Root->Parent = OuterParent;
  return Root.release();
}

std::unique_ptr<TJetExpression> TJetExpressionNormalizer::Normalize(
    std::unique_ptr<TJetExpression> Root) {
  // An empty tree stays empty.
  if (!Root) return Root;
  TJetExpressionNormalizer N;
  TJetExpression* NewRoot = N.Visit(Root.get());
  if (NewRoot != Root.get()) {
    (void)Root.release();
    Root.reset(NewRoot);
  }
  return Root;
}

// ---------------------------------------------------------------------------
// TJetExpressionCalculator

TJetExpression* TJetExpressionCalculator::Calculate(TJetExpression* Root,
                                                    TJetExpressionRowSource* ARowSource) {
  // Stored for VisitField; with nullptr every field evaluates to Null. The calculator's visits
  // return the node itself, leaving each value in that node's Result.
  RowSource_ = ARowSource;
  return Visit(Root);
}

// Examples: Integer with Double gives varDouble, as does Date with Integer. Anything with a string
// gives varString, so 10 = "10" compares as text. LongWord counts as wide because its values may
// exceed Integer.
uint16_t TJetExpressionCalculator::CommonType(const Variant& A, const Variant& B) {
  if (VarIsStr(A) || VarIsStr(B)) return varString;
  const bool DateA = A.VarType() == varDate, DateB = B.VarType() == varDate;
  // Dates compute as their day numbers with dates and numbers.
  if ((DateA || DateB) && (DateA || VarIsNumeric(A)) && (DateB || VarIsNumeric(B)))
    return varDouble;
  if (VarIsFloat(A) || VarIsFloat(B)) return varDouble;
  if (VarIsOrdinal(A) && VarIsOrdinal(B)) {
    auto Wide = [](const Variant& V) {
      uint16_t T = V.VarType();
      return T == varInt64 || T == varUInt64 || T == varLongWord;
    };
    return Wide(A) || Wide(B) ? varInt64 : varInteger;
  }
  return varString;
}

TJetExpression* TJetExpressionCalculator::VisitGroup(TJetExpression* Node) {
  TJetExpressionVisitor::VisitGroup(Node);
  // A group takes its only child's value; "()" is Null.
  Node->Result = Node->Arguments.empty() ? Variant::Null() : Node->Arguments[0]->Result;
  return Node;
}

TJetExpression* TJetExpressionCalculator::VisitField(TJetExpression* Node) {
  // The name is upper-cased, as ParseField collects it, so the row source is asked with the same
  // spelling.
  Node->Result = RowSource_ ? RowSource_->GetExpressionValue(UpperCase(Node->Value.AsString()))
                            : Variant::Null();
  return Node;
}

TJetExpression* TJetExpressionCalculator::VisitConstant(TJetExpression* Node) {
  Node->Result = Node->Value;
  return Node;
}

namespace {

// The exception from AsInt64 becomes false, so the caller raises the operator's own message. A
// Date becomes its day number directly.
bool ConvertOperand(const Variant& V, uint16_t Type, Variant& Out) {
  if (Type == varInt64) {
    try {
      Out = Variant(V.AsInt64());
      return true;
    } catch (const Exception&) {
      return false;
    }
  }
  if (Type == varDouble && V.VarType() == varDate) {
    Out = Variant(V.AsDouble());
    return true;
  }
  return TryConvertVariant(V, Type, Out);
}

// Texts raised when operands cannot be converted; comparisons share the default.
const char* FailureMessage(int32_t Code) {
  switch (Code) {
    case jxMultiply: return "Invalid arguments for multiplication";
    case jxAdd: return "Invalid arguments for addition";
    case jxSubtract: return "Invalid arguments for substraction";
    case jxDivide: return "Invalid arguments for division";
    case jxConcat: return "Invalid arguments for concatenation";
    case jxPower: return "Invalid arguments for exponentiation";
    case jxIntDivide: return "Invalid arguments for integer division";
    case jxMod: return "Invalid arguments for modulus";
    case jxAnd:
    case jxOr: return "Invalid arguments for logical operation";
    default: return "Invalid arguments for comparison";
  }
}

Variant IntegerResult(int64_t V) {
  return V >= INT32_MIN && V <= INT32_MAX ? Variant(int32_t(V)) : Variant(V);
}

// The operand as a whole number (rounded half to even), for \, Mod, And, Or.
int64_t WholeOperand(const Variant& V, int32_t Code) {
  // Booleans, strings and dates go through Double first. RoundHalfEven turns 2.5 into 2 and 3.5
  // into 4, so 7.5 Mod 2 is 8 Mod 2 = 0.
  Variant D;
  if (!TryConvertVariant(V, varDouble, D)) throw EJetError(FailureMessage(Code));
  double X = RoundHalfEven(D.AsDouble());
  // A value outside int64_t range raises the overflow. So does NaN, which fails both comparisons.
  if (!(X >= -9223372036854775808.0 && X < 9223372036854775808.0))
    throw EVariantOverflowError("Variant overflow");
  return int64_t(X);
}

// ^ as a floating-point power; \ and Mod on whole numbers, the quotient
// truncated and the remainder taking the sign of the dividend.
Variant NumericOperation(int32_t Code, const Variant& A, const Variant& B) {
  if (Code == jxPower) {
    Variant X, Y;
    if (!TryConvertVariant(A, varDouble, X) || !TryConvertVariant(B, varDouble, Y))
      throw EJetError(FailureMessage(Code));
    // std::pow reports a bad case as a NaN or infinite result rather than an exception; (-8) ^ 0.5
    // gives NaN.
    return Variant(std::pow(X.AsDouble(), Y.AsDouble()));
  }
  int64_t X = WholeOperand(A, Code), Y = WholeOperand(B, Code);
  if (Y == 0) throw EDivByZero("Division by zero");
  // A divisor of -1 is handled apart because INT64_MIN / -1 overflows in C++. X Mod -1 gives 0,
  // and the quotient is -X, with INT64_MIN returned unchanged.
  if (Y == -1) return IntegerResult(Code == jxMod ? 0 : X == INT64_MIN ? X : -X);
  return IntegerResult(Code == jxMod ? X % Y : X / Y);
}

// And and Or: logical on Booleans, bitwise on numbers. Null is unknown: a
// false operand makes And false and a true one makes Or true; otherwise a
// Null operand gives Null.
Variant LogicalOperation(int32_t Code, const Variant& A, const Variant& B) {
  // Empty counts as Null.
  const bool NullA = A.IsNull() || A.IsEmpty(), NullB = B.IsNull() || B.IsEmpty();
  if (NullA && NullB) return Variant::Null();
  const int64_t X = NullA ? 0 : WholeOperand(A, Code), Y = NullB ? 0 : WholeOperand(B, Code);
  const bool Booleans = (NullA || A.VarType() == varBoolean) && (NullB || B.VarType() == varBoolean);
  // Decisive is the operand value that settles the result alone: 0 for And, -1 (all bits set) for
  // Or. Examples: Null And 0 gives 0, Null Or -1 gives -1, Null And 5 gives Null, 12 And 10 gives
  // 8, and 12 Or 3 gives 15.
  const int64_t Decisive = Code == jxAnd ? 0 : -1;
  int64_t R;
  if ((!NullA && X == Decisive) || (!NullB && Y == Decisive))
    R = Decisive;
  else if (NullA || NullB)
    return Variant::Null();
  else
    R = Code == jxAnd ? (X & Y) : (X | Y);
  // Boolean only when every non-Null operand was Boolean; otherwise a number through
  // IntegerResult.
  return Booleans ? Variant(R != 0) : IntegerResult(R);
}

}  // namespace

TJetExpression* TJetExpressionCalculator::VisitOperation(TJetExpression* Node) {
  TJetExpressionVisitor::VisitOperation(Node);
  // Null is the result of every early return below.
  Node->Result = Variant::Null();
  const Variant& A = Node->Left->Result;
  const Variant& B = Node->Right->Result;
  const bool NullA = A.IsNull() || A.IsEmpty(), NullB = B.IsNull() || B.IsEmpty();

  if (Node->Code == jxConcat) {
    // Null joins as an empty text; two Nulls give Null.
    if (NullA && NullB) return Node;
    Variant TA, TB;
    if ((!NullA && !TryConvertVariant(A, varString, TA)) ||
        (!NullB && !TryConvertVariant(B, varString, TB)))
      throw EJetError(FailureMessage(jxConcat));
    Node->Result = Variant((NullA ? std::string() : TA.AsString()) +
                           (NullB ? std::string() : TB.AsString()));
    return Node;
  }
  // And and Or handle Null themselves, so they come before the general Null check.
  if (Node->Code == jxAnd || Node->Code == jxOr) {
    Node->Result = LogicalOperation(Node->Code, A, B);
    return Node;
  }
  if (Node->Code == jxIs || Node->Code == jxIsNot) {
    // Is compares with Null only.
    const TJetExpression* Rhs = Node->Right.get();
    // Example: x Is Not Null with x = 3 gives True, while x Is 3 raises.
    if (Rhs->Kind != etConstant || !Rhs->Value.IsNull()) throw EJetError(SInvalidExpression);
    Node->Result = Variant(NullA == (Node->Code == jxIs));
    return Node;
  }
  // Every other operator with a Null operand yields Null, comparisons included, so Null = Null is
  // Null, not True.
  if (NullA || NullB) return Node;
  if (Node->Code == jxPower || Node->Code == jxIntDivide || Node->Code == jxMod) {
    Node->Result = NumericOperation(Node->Code, A, B);
    return Node;
  }

  // Both operands are converted to the common type; their original types still decide whether the
  // result is a date.
  const uint16_t T = CommonType(A, B);
  Variant CA, CB;
  if (!ConvertOperand(A, T, CA) || !ConvertOperand(B, T, CB))
    throw EJetError(FailureMessage(Node->Code));
  const bool AnyDate = A.VarType() == varDate || B.VarType() == varDate;
  switch (Node->Code) {
    case jxMultiply: Node->Result = CA * CB; break;
    case jxAdd:
      Node->Result = CA + CB;
      // A date plus a number of days is a date.
      if (AnyDate && T == varDouble) Node->Result = Variant::FromDate(Node->Result.AsDouble());
      break;
    case jxSubtract:
      Node->Result = CA - CB;
      // A date minus a number is a date. A date minus a date stays a Double, the number of days
      // between them.
      if (A.VarType() == varDate && B.VarType() != varDate && T == varDouble)
        Node->Result = Variant::FromDate(Node->Result.AsDouble());
      break;
    case jxDivide: Node->Result = CA / CB; break;
    default: {
      // Compares the converted values, so mixed text and numbers compare as text.
      TVariantRelationship Rel = VarCompareValue(CA, CB);
      bool R = false;
      switch (Node->Code) {
        case jxEqual: R = Rel == vrEqual; break;
        case jxNotEqual: R = Rel != vrEqual; break;
        case jxLess: R = Rel == vrLessThan; break;
        case jxGreater: R = Rel == vrGreaterThan; break;
        case jxLessEqual: R = Rel == vrLessThan || Rel == vrEqual; break;
        case jxGreaterEqual: R = Rel == vrGreaterThan || Rel == vrEqual; break;
        // A code with no case here leaves Null.
        default: return Node;
      }
      Node->Result = Variant(R);
      break;
    }
  }
  return Node;
}

TJetExpression* TJetExpressionCalculator::VisitFunction(TJetExpression* Node) {
  // Arguments are evaluated first, and their results are copied in order.
  TJetExpressionVisitor::VisitFunction(Node);
  Node->Result = Variant::Null();
  std::vector<Variant> Args;
  Args.reserve(Node->Arguments.size());
  for (const auto& A : Node->Arguments) Args.push_back(A->Result);
  const std::string Name = Node->Value.AsString();
  const TJetFunctions* Functions = JetFunctions();
  // Without a function table, every call fails as an unknown function.
  if (!Functions) throw EJetError(SUnknownFunction, {NulEscaped(Name, '"')});
  // Node->Result starts as Null before Execute writes the function's value into it.
  Functions->Execute(Functions->Resolve(Name, Args), Args, Node->Result);
  return Node;
}

}  // namespace ax
