// Helpers of the expression tests: a row source over a name -> value map,
// evaluation of a text as the file engine does it (and the error it raises), a
// tree dump, and the text form of a result.
#pragma once

#include <map>
#include <string>

#include "expression/JetError.h"
#include "expression/JetExpression.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "rtl/Variant.h"

namespace ax::test {

class TMapRowSource : public TJetExpressionRowSource {
 public:
  TMapRowSource() = default;
  TMapRowSource(std::initializer_list<std::pair<const std::string, Variant>> Values) {
    for (const auto& [Name, Value] : Values) Values_[UpperCase(Name)] = Value;
  }
  Variant GetExpressionValue(const std::string& Name) override {
    auto It = Values_.find(Name);
    return It == Values_.end() ? Variant::Null() : It->second;
  }

 private:
  std::map<std::string, Variant> Values_;
};

// Parses, normalises and calculates Text once.
inline Variant Evaluate(const std::string& Text, TJetExpressionRowSource* Row = nullptr) {
  auto Root = TJetExpressionNormalizer::Normalize(TJetExpressionParser::ParseExpression(Text, nullptr));
  if (!Root) return Variant::Null();
  TJetExpressionCalculator Calc;
  return Calc.Calculate(Root.get(), Row)->Result;
}

// The message of the engine error evaluating Text raises, "no error" when it
// evaluates; any other exception passes to the caller.
inline std::string EvaluationError(const std::string& Text) {
  try {
    Evaluate(Text);
  } catch (const EJetError& E) {
    return E.Message();
  }
  return "no error";
}

// The tree as an S-expression: fields as their names, constants as their
// text (texts in single quotes), operations and functions in parentheses,
// groups in square brackets.
inline std::string Describe(const TJetExpression* N) {
  if (!N) return "_";
  switch (N->Kind) {
    case etField: return N->Value.AsString();
    case etConstant:
      if (N->Value.IsNull()) return "null";
      if (VarIsStr(N->Value)) return std::string("'").append(N->Value.AsString()).append("'");
      if (N->Value.VarType() == varBoolean) return N->Value.AsBoolean() ? "true" : "false";
      return N->Value.AsString();
    case etOperation: {
      std::string S("(");
      S.append(N->Value.AsString()).append(" ").append(Describe(N->Left.get()));
      S.append(" ").append(Describe(N->Right.get())).append(")");
      return S;
    }
    case etFunction: {
      std::string S("(");
      S.append(N->Value.AsString());
      for (const auto& A : N->Arguments) S.append(" ").append(Describe(A.get()));
      S.append(")");
      return S;
    }
    case etGroup: {
      std::string S("[");
      for (const auto& A : N->Arguments) S.append(Describe(A.get()));
      S.append("]");
      return S;
    }
    default: return "?";
  }
}

// A result as text: dates as yyyy-mm-dd hh:nn:ss, Booleans as true/false,
// Null as "null", other values by their variant text.
inline std::string ResultText(const Variant& V) {
  if (V.IsNull() || V.IsEmpty()) return "null";
  if (V.VarType() == varDate) return FormatDateTime("yyyy-mm-dd hh:nn:ss", V.AsDateTime());
  if (V.VarType() == varBoolean) return V.AsBoolean() ? "true" : "false";
  return V.AsString();
}

}  // namespace ax::test
