// Filter and constraint expressions: the lexer of the expression language,
// expression trees and the conditions that parse them. The record store
// evaluates the trees against record buffers (TData::Evaluate).
//
// Part of the MemData unit: include "memdata/MemData.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRParser.h"
#include "rtl/Variant.h"

namespace ax {

class TData;
class TFieldDesc;

// Lexeme codes of the expression language.
enum : int32_t {
  lcEqual = 1, lcMore = 2, lcLess = 3, lcMoreEqual = 4, lcLessEqual = 5, lcNoEqual = 6,
  lcOpenBracket = 7, lcInListBracket = 8, lcCloseBracket = 9, lcMinus = 10, lcPlus = 11,
  lcMul = 12, lcDiv = 13, lcOpenSquare = 14, lcCloseSquare = 15,
  lcAND = 16, lcFALSE = 17, lcIS = 18, lcLIKE = 19, lcNOT = 20, lcNULL = 21, lcOR = 22,
  lcTRUE = 23, lcIN = 24, lcLOWER = 25, lcUPPER = 26, lcBETWEEN = 27, lcYEAR = 28,
  lcMONTH = 29, lcDAY = 30, lcHOUR = 31, lcMINUTE = 32, lcSECOND = 33, lcGETDATE = 34,
  lcDATE = 35, lcTIME = 36, lcTRIM = 37, lcTRIMLEFT = 38, lcTRIMRIGHT = 39, lcSUBSTRING = 40
};

// The shared lexeme lists of the expression language (valid between the
// MemData unit's initialisation and finalisation).
TLexemList* BoolSymbolLexems();
TLexemList* BoolKeywordLexems();
void InitMemData();
void DoneMemData();

// The lexer of the expression language.
class TBoolParser : public TParser {
  AX_CLASS(TBoolParser, TParser)
 public:
  using TParser::TParser;
  bool NoStringQuotes = false;

 protected:
  void InitParser() override;
  bool IsStringQuote(char C) override;
  void ToRightQuote(char Q) override;
};

// One node of an expression tree. Nodes are owned by their condition's node
// list, never by their parents (a node may be the operand of two parents).
class TExpressionNode : public TObject {
  AX_CLASS(TExpressionNode, TObject)
 public:
  TExpressionType NodeType = ntUnknown;
  TExpressionNode* LeftOperand = nullptr;
  TExpressionNode* RightOperand = nullptr;
  TExpressionNode* ArgExpression = nullptr;
  TFieldDesc* FieldDesc = nullptr;
  Variant Value;
  bool UsesCalcFields = false;
};

// Nesting limit of expressions (brackets, NOT, signs and function calls).
constexpr int32_t MaxExpressionDepth = 200;

// An expression text over the fields of a record set and its parsed tree.
class TCondition : public TObject {
  AX_CLASS(TCondition, TObject)
 public:
  TCondition(TData* AData, std::string AText) : Data(AData), Text(std::move(AText)) {}
  ~TCondition() override;
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  [[noreturn]] virtual void RaiseParseError() = 0;
  virtual TFieldDesc* FindField(const std::string& Name);
  virtual void Prepare();
  virtual void Unprepare();
  bool HasExpression() const noexcept { return Root != nullptr; }

  TData* Data = nullptr;
  TExpressionNode* Root = nullptr;
  // Every node of the tree, in the order made.
  std::vector<std::unique_ptr<TExpressionNode>> Nodes;
  TBoolParser* Parser = nullptr;
  int32_t LexemCode = 0;
  std::string Lexem;
  std::string Text;

 protected:
  TExpressionNode* NewNode();
  void ReadLexem();
  void EnterLevel();
  void LeaveLevel() noexcept { --Depth_; }
  TExpressionNode* ParseOr();
  TExpressionNode* ParseAnd();
  TExpressionNode* ParseNot();
  TExpressionNode* ParseComparison();
  TExpressionNode* ParseBetween(TExpressionNode* X, bool Negated);
  TExpressionNode* ParseAdditive();
  TExpressionNode* ParseMultiplicative();
  TExpressionNode* ParsePrimary();
  TExpressionNode* ParseInList();
  TExpressionNode* ParseFunction(int32_t Min, int32_t Max);
  TExpressionNode* FieldNode(const std::string& Name);
  std::string ParseDottedName();
  TExpressionType GetOperatorType(int32_t OperatorCode);
  static TExpressionType GetFunctionType(int32_t Code) noexcept;
  static bool IsFunctionCode(int32_t Code) noexcept {
    return (Code >= lcLOWER && Code <= lcUPPER) || (Code >= lcYEAR && Code <= lcSECOND) ||
           (Code >= lcDATE && Code <= lcSUBSTRING);
  }

 private:
  int32_t Depth_ = 0;
};

// The filter of a record set.
class TFilter : public TCondition {
  AX_CLASS(TFilter, TCondition)
 public:
  using TCondition::TCondition;
  [[noreturn]] void RaiseParseError() override;
};

class TAggregateExpression : public TCondition {
  AX_CLASS(TAggregateExpression, TCondition)
 public:
  using TCondition::TCondition;
  [[noreturn]] void RaiseParseError() override;
};

class TInternalCalcExpression : public TCondition {
  AX_CLASS(TInternalCalcExpression, TCondition)
 public:
  using TCondition::TCondition;
  [[noreturn]] void RaiseParseError() override;
};

// A rule over a record with the message raised when it does not hold.
class TConstraint : public TCondition {
  AX_CLASS(TConstraint, TCondition)
 public:
  // Call Prepare after construction to parse the text (New<> does not).
  TConstraint(TData* AData, std::string AText, std::string AErrorMessage)
      : TCondition(AData, std::move(AText)), ErrorMessage(std::move(AErrorMessage)) {}
  [[noreturn]] void RaiseParseError() override;
  void Prepare() override;
  void Unprepare() override;
  [[noreturn]] void RaiseError();

  std::string ErrorMessage;
  std::string PlaceholderName;
  bool UsesOtherFields = false;
};

// A rule over one field: the constrained field's own name, or one name that
// is no field of the record set (a placeholder), stands for the value being
// written.
class TFieldConstraint : public TConstraint {
  AX_CLASS(TFieldConstraint, TConstraint)
 public:
  TFieldConstraint(TData* AData, std::string AText, std::string AErrorMessage,
                   TFieldDesc* AField)
      : TConstraint(AData, std::move(AText), std::move(AErrorMessage)), Field(AField) {}
  TFieldDesc* FindField(const std::string& Name) override;

  TFieldDesc* Field = nullptr;
};

// A constraint prepared when Active (the creation of the design).
template <class T, class... A>
std::unique_ptr<T> CreateConstraint(bool Active, A&&... Args) {
  auto C = std::make_unique<T>(std::forward<A>(Args)...);
  C->AfterConstruction();
  if (Active) C->Prepare();
  return C;
}

}  // namespace ax
