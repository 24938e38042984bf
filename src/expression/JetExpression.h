// The Access expression language of table definitions: default values and
// the formulas of calculated columns. A text is parsed once into a tree
// (TJetExpressionParser::ParseExpression), normalised once
// (TJetExpressionNormalizer) and then calculated for any number of rows
// (TJetExpressionCalculator::Calculate), reading column values through a
// TJetExpressionRowSource.
//
// The language: constants (numbers, texts in single or double quotes, dates
// between "#", True, False, Yes, No, On, Off and Null), column references
// (bare or in square brackets), the operators ^ * / \ Mod + - & = < > <> <=
// >= Is [Not] Null And Or, parentheses and calls of the Access functions
// (expression/JetFunctions.h). Operators bind in that order, tightest first
// (* and / share a level, as do + and -, and the comparisons); operators of
// one level apply from left to right. Like, Between and In are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRParser.h"
#include "expression/JetExpressionRowSource.h"
#include "rtl/Classes.h"
#include "rtl/Object.h"
#include "rtl/Variant.h"

namespace ax {

enum TJetExpressionType : uint8_t {
  etNone, etRoot, etGroup, etGroupEnd, etField, etConstant, etOperation, etFunction, etComma
};

// Operator codes: the lexeme codes of the one-character operators and codes
// of their own for the two-character comparisons.
constexpr int32_t jxConcat = 6;        // &
constexpr int32_t jxMultiply = 10;     // *
constexpr int32_t jxAdd = 11;          // +
constexpr int32_t jxSubtract = 13;     // -
constexpr int32_t jxDivide = 15;       // /
constexpr int32_t jxLess = 18;         // <
constexpr int32_t jxEqual = 19;        // =
constexpr int32_t jxGreater = 20;      // >
constexpr int32_t jxIntDivide = 24;    // \ (backslash)
constexpr int32_t jxPower = 26;        // ^
constexpr int32_t jxNotEqual = 8000;   // <>
constexpr int32_t jxGreaterEqual = 8001;
constexpr int32_t jxLessEqual = 8002;
constexpr int32_t jxAnd = 8010;        // And
constexpr int32_t jxOr = 8011;         // Or
constexpr int32_t jxMod = 8012;        // Mod
constexpr int32_t jxIs = 8013;         // Is Null
constexpr int32_t jxIsNot = 8014;      // Is Not Null

// One node of an expression tree. A node owns its operands and arguments.
class TJetExpression : public TObject {
  AX_CLASS(TJetExpression, TObject)
 public:
  TJetExpression() = default;
  explicit TJetExpression(TJetExpressionType AKind) : Kind(AKind) {}
  TJetExpression(TJetExpression* AParent, TJetExpressionType AKind)
      : Parent(AParent), Kind(AKind) {}

  TJetExpression* Parent = nullptr;  // not owned
  TJetExpressionType Kind = etNone;
  // An operation's operator code, or a function's code in the function table.
  int32_t Code = 0;
  // The column name of a field, the constant of a constant, the operator
  // text of an operation, the function name of a function.
  Variant Value = Variant::Null();
  // The value computed by the last calculation (Null before).
  Variant Result = Variant::Null();
  std::unique_ptr<TJetExpression> Left;
  std::unique_ptr<TJetExpression> Right;
  // The one child of a group, the arguments of a function.
  std::vector<std::unique_ptr<TJetExpression>> Arguments;
  int32_t Index = -1;
  // Parse state: the node ends the level being read; a group or function
  // has read its closing parenthesis.
  bool Completed = false;
  bool Closed = false;
};

// The expression lexer: the shared symbols, "/* */" and "//" comments,
// strings in single or double quotes (a doubled quote inside stands for one;
// the lexeme keeps the quotes), date literals between "#" (read as strings
// that keep their "#"), identifiers in square brackets (kept with their
// brackets), and the expression keyword list (the function names).
class TJetParser : public TParser {
  AX_CLASS(TJetParser, TParser)
 public:
  using TParser::TParser;

 protected:
  void InitParser() override;
  bool IsStringQuote(char C) override;
  bool IsIdentQuote(char C) override;
  void ToRightQuote(char Q) override;
};

class TJetExpressionParser : public TObject {
  AX_CLASS(TJetExpressionParser, TObject)
 public:
  explicit TJetExpressionParser(const std::string& AText);
  ~TJetExpressionParser() override;

  // The tree of Text, or nullptr for a text without any node. Every column
  // name the expression refers to is added to Columns (when given) in upper
  // case, each once. Raises EJetError for an unknown function or a misplaced
  // operator, and for nesting deeper than MaxDepth.
  static std::unique_ptr<TJetExpression> ParseExpression(const std::string& Text,
                                                         TStringList* Columns);

  static constexpr int32_t MaxDepth = 1000;

 private:
  std::unique_ptr<TJetExpression> ParseNext(TJetExpression* Parent, TJetExpression* Group);
  std::unique_ptr<TJetExpression> ParseConstant(TJetExpression* Parent, int32_t Code,
                                                const std::string& Text);
  std::unique_ptr<TJetExpression> ParseDateLiteral(TJetExpression* Parent, const std::string& Text);
  std::unique_ptr<TJetExpression> ParseField(TJetExpression* Parent, const std::string& First);
  std::unique_ptr<TJetExpression> ParseGroup(TJetExpression* Parent);
  std::unique_ptr<TJetExpression> ParseOperation(TJetExpression* Parent, TJetExpression* Group,
                                                 std::unique_ptr<TJetExpression> Left,
                                                 int32_t Code, const std::string& Text);
  std::unique_ptr<TJetExpression> ParseFunction(TJetExpression* Parent, TJetExpression* Group,
                                                int32_t Code, const std::string& Name);

  std::unique_ptr<TJetParser> Lexer_;
  std::string Text_;
  TStringList* Columns_ = nullptr;
  int32_t Depth_ = 0;
};

// A tree walker. Each visit returns the node that takes the visited node's
// place: the same node, or (for a rewrite) another node of its subtree, which
// then holds the visited node. A walker that replaces a child releases the
// old child and adopts the returned node.
class TJetExpressionVisitor : public TObject {
  AX_CLASS(TJetExpressionVisitor, TObject)
 public:
  virtual TJetExpression* VisitGroup(TJetExpression* Node);
  virtual TJetExpression* VisitField(TJetExpression* Node);
  virtual TJetExpression* VisitConstant(TJetExpression* Node);
  virtual TJetExpression* VisitOperation(TJetExpression* Node);
  virtual TJetExpression* VisitFunction(TJetExpression* Node);
  // By kind; raises EJetError "Invalid expression" for a missing node or a
  // kind the walkers do not know.
  virtual TJetExpression* Visit(TJetExpression* Node);

 protected:
  // Visits the node in Slot and adopts a replacement.
  void VisitSlot(std::unique_ptr<TJetExpression>& Slot);
};

// Gives the operators their precedence and left-to-right order: each chain
// of operations outside parentheses is rebuilt from its operands and
// operators in reading order.
class TJetExpressionNormalizer : public TJetExpressionVisitor {
  AX_CLASS(TJetExpressionNormalizer, TJetExpressionVisitor)
 public:
  TJetExpression* VisitOperation(TJetExpression* Node) override;

  // Normalises a whole tree and returns its new root.
  static std::unique_ptr<TJetExpression> Normalize(std::unique_ptr<TJetExpression> Root);

 private:
  // Normalises the operands of the chain that starts at Node and checks
  // that every operator has both operands.
  void PrepareChain(TJetExpression* Node);
};

class TJetExpressionCalculator : public TJetExpressionVisitor {
  AX_CLASS(TJetExpressionCalculator, TJetExpressionVisitor)
 public:
  // Calculates the tree for one row (no row source: column references give
  // Null) and returns the root, whose Result holds the value.
  TJetExpression* Calculate(TJetExpression* Root, TJetExpressionRowSource* ARowSource);
  // The kind both operands of an operation are converted to.
  static uint16_t CommonType(const Variant& A, const Variant& B);

  TJetExpression* VisitGroup(TJetExpression* Node) override;
  TJetExpression* VisitField(TJetExpression* Node) override;
  TJetExpression* VisitConstant(TJetExpression* Node) override;
  TJetExpression* VisitOperation(TJetExpression* Node) override;
  TJetExpression* VisitFunction(TJetExpression* Node) override;

 private:
  TJetExpressionRowSource* RowSource_ = nullptr;
};

}  // namespace ax
