// Evaluation of filter and constraint expressions over record buffers, and
// the pattern matching of filters.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/CRMemory.h"
#include "memdata/MemData.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Relies on the order of the type constants: everything from tcDate to tcSqlStampTz, plus two time
// types outside that range.
bool IsDateType(uint16_t T) noexcept {
  return (T >= tcDate && T <= tcSqlStampTz) || T == tcSqlTime || T == tcSqlTimeInStamp;
}

// A field or value node carries its function as its LeftOperand; the function's extra arguments
// hang from its RightOperand chain, as ntSubstring reads them.
bool IsFunctionNode(const TExpressionNode* N) noexcept {
  if (!N) return false;
  const TExpressionType T = N->NodeType;
  return T == ntLower || T == ntUpper || (T >= ntYear && T <= ntSubstring);
}

bool IsDateVariant(const Variant& V) noexcept { return V.VarType() == varDate; }

// A variant as a condition: null and empty are false.
bool AsCondition(const Variant& V) {
  if (V.IsNull() || V.IsEmpty()) return false;
  return V.AsBoolean();
}

// Code units 0 to 32, space and control characters, are what the trim functions remove.
bool IsBlankUnit(char16_t C) noexcept { return C <= 32; }

TDateTime DateOf(const Variant& V) {
  if (VarIsStr(V)) return StrToDateTime(VarToStr(V));
  return V.AsDateTime();
}

// Evaluates one expression over D.FilterRecBuf. When SubField and Sub are set, reads of that field
// give *Sub instead, as constraint checks need. UsesCalc, CalcNull and FuncNull are gathered
// during the walk for EvaluateExpression to read afterwards; Depth bounds recursion.
class TEvaluator {
 public:
  TEvaluator(TData& AData, const TFieldDesc* ASubField, const Variant* ASub, bool ATreeUsesCalc)
      : D(AData), SubField(ASubField), Sub(ASub), TreeUsesCalc(ATreeUsesCalc) {}

  Variant Eval(const TExpressionNode* N);

  TData& D;
  const TFieldDesc* SubField;
  const Variant* Sub;
  bool TreeUsesCalc;
  bool UsesCalc = false;
  bool CalcNull = false;
  bool FuncNull = false;
  int32_t Depth = 0;

 private:
  Variant RawValue(const TExpressionNode* N);
  Variant FullValue(const TExpressionNode* N);
  Variant Operand(const TExpressionNode* N);
  Variant ApplyFunction(const TExpressionNode* Arg, const Variant& V);
  bool ItemMatches(const TExpressionNode* Node, const TExpressionNode* Left, const Variant& V1,
                   const Variant& Item);
};

// A field node reads the substitute or the filter record, throwing when there is no record; a read
// of a calculated field sets UsesCalc, and a null one also CalcNull. A non-field node evaluates
// its argument expression if it has one, else gives its literal.
Variant TEvaluator::RawValue(const TExpressionNode* N) {
  if (N->NodeType == ntField) {
    const TFieldDesc* F = N->FieldDesc;
    Variant V;
    if (!F) return V;
    if (F == SubField && Sub) {
      V = *Sub;
    } else {
      if (!D.FilterRecBuf) throw EMemDataError("No record to evaluate the expression over");
      D.ReadFieldAsVariant(*F, D.FilterRecBuf, V);
    }
    if (F->FieldDescKind == fdkCalculated || F->FieldDescKind == fdkInternalCalc) {
      UsesCalc = true;
      if (V.IsNull()) CalcNull = true;
    }
    return V;
  }
  if (N->ArgExpression) return FullValue(N->ArgExpression);
  return N->Value;
}

// The value of a field or value node, passed through its function.
Variant TEvaluator::FullValue(const TExpressionNode* N) {
  if (++Depth > 2 * MaxExpressionDepth + 1100)
    throw EMemDataError("Expression is nested too deeply");
  Variant V = RawValue(N);
  // The function is applied only to a non-null value; a null one sets FuncNull, which keeps a
  // field-with-function result null in EvaluateExpression.
  if (IsFunctionNode(N->LeftOperand)) {
    if (V.IsNull())
      FuncNull = true;
    else
      V = ApplyFunction(N, V);
  }
  --Depth;
  return V;
}

// Only field, value, logical and arithmetic nodes give an operand value; a comparison nested as an
// operand, or a missing one, gives an empty variant.
Variant TEvaluator::Operand(const TExpressionNode* N) {
  if (!N) return Variant();
  switch (N->NodeType) {
    case ntField:
    case ntValue:
      return FullValue(N);
    case ntNot:
    case ntAnd:
    case ntOr:
    case ntPlus:
    case ntMinus:
    case ntMul:
    case ntDiv:
      return Eval(N);
    default:
      return Variant();
  }
}

Variant TEvaluator::ApplyFunction(const TExpressionNode* Arg, const Variant& V) {
  switch (Arg->LeftOperand->NodeType) {
    case ntLower: return Variant(AnsiLowerCase(VarToStr(V)));
    case ntUpper: return Variant(AnsiUpperCase(VarToStr(V)));
    case ntYear: case ntMonth: case ntDay: {
      uint16_t Y, M, Dd;
      DecodeDate(DateOf(V), Y, M, Dd);
      const TExpressionType T = Arg->LeftOperand->NodeType;
      return Variant(int32_t(T == ntYear ? Y : T == ntMonth ? M : Dd));
    }
    case ntHour: case ntMinute: case ntSecond: {
      uint16_t H, M, S, Ms;
      DecodeTime(DateOf(V), H, M, S, Ms);
      const TExpressionType T = Arg->LeftOperand->NodeType;
      return Variant(int32_t(T == ntHour ? H : T == ntMinute ? M : S));
    }
    case ntDate: {
      const double X = DateOf(V);
      return Variant::FromDate(std::trunc(X));
    }
    case ntTime: {
      const double X = DateOf(V);
      // The fraction is taken as a magnitude, so a date before the base day gives a positive time:
      // -1.25 gives 0.25.
      return Variant::FromDate(std::fabs(X - std::trunc(X)));
    }
    case ntTrim: case ntTrimLeft: case ntTrimRight: {
      const std::u16string W = V.AsWideString();
      size_t B = 0, E = W.size();
      const TExpressionType T = Arg->LeftOperand->NodeType;
      if (T != ntTrimRight)
        while (B < E && IsBlankUnit(W[B])) ++B;
      if (T != ntTrimLeft)
        while (E > B && IsBlankUnit(W[E - 1])) --E;
      return Variant(W.substr(B, E - B));
    }
    // The start is 1-based and clamped to 1, and the count is clipped to the rest: "abcdef" from 2
    // for 3 gives "bcd", from 7 gives empty, a count of 0 gives empty and no count gives the rest.
    case ntSubstring: {
      const std::u16string W = V.AsWideString();
      const TExpressionNode* A2 = Arg->RightOperand;
      const TExpressionNode* A3 = A2 ? A2->RightOperand : nullptr;
      int64_t From = A2 && !A2->Value.IsEmpty() && !A2->Value.IsNull() ? A2->Value.AsInt64() : 0;
      if (From < 1) From = 1;
      if (size_t(From) > W.size()) return Variant(std::u16string());
      size_t Count = W.size() - size_t(From - 1);
      if (A3) {
        const int64_t C =
            !A3->Value.IsEmpty() && !A3->Value.IsNull() ? A3->Value.AsInt64() : 0;
        if (C <= 0) return Variant(std::u16string());
        if (uint64_t(C) < Count) Count = size_t(C);
      }
      return Variant(W.substr(size_t(From - 1), Count));
    }
    default:
      return V;
  }
}

// A text on the left, unless the item is a date, or a text item under any operator but equality,
// goes through MatchLike, so wildcards work with "=" too. A plain boolean field compares truth
// values, and two dates are compared rounded to whole milliseconds, 86400000 to a day.
bool TEvaluator::ItemMatches(const TExpressionNode* Node, const TExpressionNode* Left,
                             const Variant& V1, const Variant& Item) {
  // A null on either side never matches a pattern: "X = NULL" asks for a
  // null X, not for an empty text.
  if (V1.IsNull() || Item.IsNull()) return VarSameValue(V1, Item);
  if ((VarIsStr(V1) && !IsDateVariant(Item)) || (VarIsStr(Item) && Node->NodeType != ntEqual))
    return TData::MatchLike(VarToStr(V1), VarToStr(Item));
  if (Left && Left->NodeType == ntField && Left->FieldDesc &&
      Left->FieldDesc->DataType == tcBool && !IsFunctionNode(Left->LeftOperand))
    return V1.AsBoolean() == Item.AsBoolean();
  if (!IsDateVariant(V1) || !IsDateVariant(Item)) return VarSameValue(V1, Item);
  return std::llround(V1.AsDouble() * 86400000.0) == std::llround(Item.AsDouble() * 86400000.0);
}

Variant TEvaluator::Eval(const TExpressionNode* N) {
  if (!N) return Variant();
  if (++Depth > 2 * MaxExpressionDepth + 1100)
    throw EMemDataError("Expression is nested too deeply");
  // The guard undoes the increment on every return and on throws alike.
  struct TDepth {
    int32_t& D;
    ~TDepth() { --D; }
  } Guard{Depth};

  const TExpressionType T = N->NodeType;
  switch (T) {
    case ntAnd: {
      // And and Or stop after the left side when it decides the result; null and empty count as
      // false.
      if (!AsCondition(Eval(N->LeftOperand))) return Variant(false);
      return Variant(AsCondition(Eval(N->RightOperand)));
    }
    case ntOr: {
      if (AsCondition(Eval(N->LeftOperand))) return Variant(true);
      return Variant(AsCondition(Eval(N->RightOperand)));
    }
    case ntNot:
      return Variant(!AsCondition(Eval(N->LeftOperand)));
    case ntTrue:
      return Variant(true);
    case ntFalse:
      return Variant(false);
    case ntField:
    case ntValue:
      return FullValue(N);
    default:
      break;
  }
  // These range tests depend on the order of the node type constants.
  const bool Comparison = T >= ntEqual && T <= ntNoEqual;
  const bool Match = T >= ntLike && T <= ntNotIn;
  const bool Arithmetic = T >= ntPlus && T <= ntDiv;
  if (!Comparison && !Match && !Arithmetic)
    throw EAssertionFailed("Unexpected expression node " + IntToStr(int32_t(T)));

  const TExpressionNode* L = N->LeftOperand;
  bool NegateMatch = false;
  // For a left operand that is a NOT node, the pattern is matched on its inner operand and the
  // result inverted: with X 'abc', NOT X LIKE 'a%' matches, is inverted, and gives false.
  if ((T == ntLike || T == ntNotLike) && L && L->NodeType == ntNot) {
    L = L->LeftOperand;
    NegateMatch = true;
  }
  Variant V1 = Operand(L);
  Variant V2 = Operand(N->RightOperand);

  // A text compared with a date field is read as a date.
  auto IsDateField = [](const TExpressionNode* X) {
    return X && X->NodeType == ntField && X->FieldDesc && IsDateType(X->FieldDesc->DataType);
  };
  // A text that TryStrToDateTime cannot parse is converted with VarAsType, which may throw.
  auto ToDate = [](Variant& V) {
    if (!VarIsStr(V)) return;
    TDateTime Dt;
    if (TryStrToDateTime(VarToStr(V), Dt))
      V = Variant::FromDate(Dt);
    else
      V = VarAsType(V, varDate);
  };
  if (IsDateField(L)) ToDate(V2);
  if (IsDateField(N->RightOperand)) ToDate(V1);

  if (T == ntMore || T == ntLess || T == ntMoreEqual || T == ntLessEqual) {
    // Any null or empty side makes an ordered comparison false instead of an error.
    if (V1.IsNull() || V2.IsNull() || V1.IsEmpty() || V2.IsEmpty()) return Variant(false);
    const TVariantRelationship R = VarCompareValue(V1, V2);
    switch (T) {
      case ntMore: return Variant(R == vrGreaterThan);
      case ntLess: return Variant(R == vrLessThan);
      case ntMoreEqual: return Variant(R == vrGreaterThan || R == vrEqual);
      default: return Variant(R == vrLessThan || R == vrEqual);
    }
  }

  if (Arithmetic) {
    if (V1.IsNull() || V2.IsNull()) {
      if (TreeUsesCalc) return Variant::Null();
      return Variant::Null();
    }
    // Division by a numeric zero follows floating point instead of raising: 0 / 0 gives NaN, 5 / 0
    // gives +infinity and -5 / 0 gives -infinity.
    if (T == ntDiv && VarIsNumeric(V2) && V2.AsDouble() == 0.0 && VarIsNumeric(V1)) {
      const double X = V1.AsDouble();
      if (X == 0.0 || std::isnan(X)) return Variant(std::numeric_limits<double>::quiet_NaN());
      return Variant(X > 0 ? std::numeric_limits<double>::infinity()
                           : -std::numeric_limits<double>::infinity());
    }
    switch (T) {
      case ntPlus: return V1 + V2;
      case ntMinus: return V1 - V2;
      case ntMul: return V1 * V2;
      default: return V1 / V2;
    }
  }

  // Equality, patterns and lists.
  bool Found = false;
  if (T == ntIn || T == ntNotIn) {
    // Each array element is tried until one gives a match after the negation flag; a right side
    // that is not an array is treated as a list of one item.
    if (V2.IsArray()) {
      const int32_t Lo = VarArrayLowBound(V2, 1), Hi = VarArrayHighBound(V2, 1);
      for (int32_t I = Lo; I <= Hi && !Found; ++I) {
        bool M = ItemMatches(N, L, V1, V2.GetElement(I));
        Found = M != NegateMatch;
      }
    } else {
      Found = ItemMatches(N, L, V1, V2) != NegateMatch;
    }
  } else {
    Found = ItemMatches(N, L, V1, V2) != NegateMatch;
  }
  if (T == ntNoEqual || T == ntNotLike || T == ntNotIn) Found = !Found;
  return Variant(Found);
}

// UTF-8 characters: a lead byte and its continuation bytes.
size_t CharLen(const std::string& S, size_t I) noexcept {
  const uint8_t B = uint8_t(S[I]);
  size_t N = B < 0xC0 ? 1 : B < 0xE0 ? 2 : B < 0xF0 ? 3 : 4;
  size_t K = 1;
  while (K < N && I + K < S.size() && (uint8_t(S[I + K]) & 0xC0) == 0x80) ++K;
  return K;
}

struct TPatternToken {
  enum { Any, One, Char } Kind;
  std::string Text;
};

}  // namespace

// Pattern and value are split into UTF-8 characters. * and % match any run, a series of them
// collapsing into one, _ matches one character, and a backslash escapes those four characters; any
// other backslash is literal. Characters compare case-sensitively. An empty value matches only a
// pattern of wildcards.
bool TData::MatchLike(const std::string& Value, const std::string& Pattern) {
  std::vector<TPatternToken> P;
  for (size_t I = 0; I < Pattern.size();) {
    const char C = Pattern[I];
    if (C == '*' || C == '%') {
      if (P.empty() || P.back().Kind != TPatternToken::Any) P.push_back({TPatternToken::Any, {}});
      ++I;
    } else if (C == '_') {
      P.push_back({TPatternToken::One, {}});
      ++I;
    } else if (C == '\\' && I + 1 < Pattern.size() &&
               (Pattern[I + 1] == '%' || Pattern[I + 1] == '*' || Pattern[I + 1] == '\\' ||
                Pattern[I + 1] == '_')) {
      P.push_back({TPatternToken::Char, std::string(1, Pattern[I + 1])});
      I += 2;
    } else {
      const size_t N = CharLen(Pattern, I);
      P.push_back({TPatternToken::Char, Pattern.substr(I, N)});
      I += N;
    }
  }
  std::vector<std::string> V;
  for (size_t I = 0; I < Value.size();) {
    const size_t N = CharLen(Value, I);
    V.push_back(Value.substr(I, N));
    I += N;
  }
  // Greedy matching with one resumption point (the last wildcard): linear
  // in practice and never exponential, with the same answers as trying
  // every length for every wildcard.
  size_t Pi = 0, Vi = 0, StarP = SIZE_MAX, StarV = 0;
  while (Vi < V.size()) {
    if (Pi < P.size() && P[Pi].Kind == TPatternToken::Any) {
      StarP = Pi++;
      StarV = Vi;
      if (Pi == P.size()) return true;
    } else if (Pi < P.size() &&
               (P[Pi].Kind == TPatternToken::One || P[Pi].Text == V[Vi])) {
      ++Pi;
      ++Vi;
    } else if (StarP != SIZE_MAX) {
      Pi = StarP + 1;
      Vi = ++StarV;
    } else {
      return false;
    }
  }
  while (Pi < P.size() && P[Pi].Kind == TPatternToken::Any) ++Pi;
  return Pi == P.size();
}

Variant TData::Evaluate(TExpressionNode* Root, bool& UsesCalc) {
  return EvaluateExpression(Root, nullptr, nullptr, UsesCalc);
}

// A missing root counts as true. A null result turns into false unless a calculated field read
// null, or the root is a field with a function whose value was null; then it stays null.
Variant TData::EvaluateExpression(TExpressionNode* Node, const TFieldDesc* SubstituteField,
                                  const Variant* Substitute, bool& UsesCalc) {
  UsesCalc = false;
  if (!Node) return Variant(true);
  TEvaluator E(*this, SubstituteField, Substitute, Node->UsesCalcFields);
  Variant R = E.Eval(Node);
  UsesCalc = E.UsesCalc;
  if (R.IsNull()) {
    const bool FieldFunc = Node->NodeType == ntField && IsFunctionNode(Node->LeftOperand);
    if (!E.CalcNull && !(FieldFunc && E.FuncNull)) R = Variant(false);
  }
  return R;
}

// ---------------------------------------------------------------------------
// Constraints

void TData::CheckFieldConstraint(const TFieldDesc& Field, void* RecBuf, const void* Value,
                                 uint16_t Len, TFieldConstraint& Constraint) {
  // FilterRecBuf points at RecBuf even when there is no constraint to check.
  FilterRecBuf = RecBuf;
  if (!Constraint.Root) return;
  // The value about to be written, as the record would hold it.
  Variant NewValue = Variant::Null();
  // The incoming value is stored into a zeroed scratch record through ExternalToStorage with its
  // null flag cleared, then read back, so the constraint sees the value in the form the record
  // would hold; the scratch copy's complex value is freed on both paths. Parent, blob and
  // calculated fields read RecBuf instead.
  if (Value && !Field.HasParent && !Field.IsBlob && Field.FieldDescKind != fdkCalculated) {
    // A zero record size still allocates one byte.
    const int32_t Size = RecordSize > 0 ? RecordSize : 1;
    void* Temp = Marshal::AllocMemory(size_t(Size));
    std::memset(Temp, 0, size_t(Size));
    try {
      uint8_t* Base = static_cast<uint8_t*>(Temp);
      ExternalToStorage(Field, Base + Field.DataOffset,
                        Field.HasValueLen ? Base + Field.Offset : nullptr, Value, Len, false,
                        false);
      Base[NullFlagOffset(Field)] = 0;
      ReadFieldAsVariant(Field, Temp, NewValue);
      if (Field.IsComplex) FreeComplexField(Temp, Field);
    } catch (...) {
      if (Field.IsComplex) FreeComplexField(Temp, Field);
      Marshal::FreeMemory(Temp);
      throw;
    }
    Marshal::FreeMemory(Temp);
  } else if (Value) {
    ReadFieldAsVariant(Field, RecBuf, NewValue);
  }
  bool UsesCalc;
  // Reads of Field give NewValue; every other field is read from RecBuf.
  Variant R = EvaluateExpression(Constraint.Root, &Field, &NewValue, UsesCalc);
  if (!AsCondition(R)) Constraint.RaiseError();
}

void TData::CheckConstraints(void* RecBuf, const std::vector<TConstraint*>& Constraints) {
  // Constraints without a root are skipped; the first one not met raises, so later ones are not
  // checked.
  for (TConstraint* C : Constraints) {
    if (!C || !C->Root) continue;
    FilterRecBuf = RecBuf;
    bool UsesCalc;
    Variant R = Evaluate(C->Root, UsesCalc);
    if (!AsCondition(R)) C->RaiseError();
  }
}

}  // namespace ax
