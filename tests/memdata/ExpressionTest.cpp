// Filter and constraint expressions: syntax errors, pattern matching
// (checked against Python's re, see gen/gen_recordset_cases.py), special
// values of arithmetic, dates and field constraints.
#include <gtest/gtest.h>

#include <cmath>

#include "RecordSetTools.h"
#include "rtl/DateUtils.h"

using namespace ax;
using ax_test::TFieldSpec;
using ax_test::TTestMemData;

namespace {

#include "RecordSetCases.inc"

// Prepares C and returns the exception text, or an empty text when it parses; on a failure it also
// checks that Prepare freed the partial tree, leaving no Root and no Nodes.
std::string ErrorOf(TCondition& C) {
  try {
    C.Prepare();
  } catch (const Exception& E) {
    EXPECT_EQ(C.Root, nullptr);  // the partial tree is freed
    EXPECT_TRUE(C.Nodes.empty());
    return E.what();
  }
  return "";
}

// Evaluates Text over one record holding the values.
Variant EvalOver(TTestMemData& D, const std::string& Text, const std::vector<Variant>& Values) {
  void* B = D.NewBuf(Values);
  TFilter F(&D, Text);
  F.Prepare();
  // Field references in the prepared tree read from FilterRecBuf, so it points at the buffer only
  // for this evaluation and is cleared once the buffer is freed.
  D.FilterRecBuf = B;
  bool UsesCalc;
  Variant R = D.Evaluate(F.Root, UsesCalc);
  // Releases field values held on the heap, such as text, before the buffer itself is freed.
  D.FreeComplexFields(B, true);
  Marshal::FreeMemory(B);
  D.FilterRecBuf = nullptr;
  return R;
}

}  // namespace

// From the cases: BETWEEN and IN take only constants, IS must be followed by NULL, two minus signs
// in a row are refused while + - is accepted, and unclosed or extra parentheses and trailing
// tokens are refused. YEAR = 2020 parses because a field YEAR exists, while MONTH = 1 does not. An
// unknown name is reported without its brackets and with its dots.
TEST(Expression, SyntaxErrors) {
  TTestMemData D({{"X", tcSInt32}, {"Y", tcSInt32}, {"Name", tcAnsiStr, 10}, {"YEAR", tcSInt32}});
  D.InitFields();
  struct {
    const char* Text;
    const char* Error;  // "" accepted
  } Cases[] = {
      {"X > 1", ""},
      {"X BETWEEN 1 AND 5", ""},
      {"X BETWEEN 1 AND Y", "Illegal filter expression"},
      {"X NOT BETWEEN Y AND 5", "Illegal filter expression"},
      {"X NOT BETWEEN -1 AND 5", ""},
      {"X BETWEEN 1 OR 5", "Illegal filter expression"},
      {"X IN (1, 2, 3)", ""},
      {"X IN ()", "Illegal filter expression"},
      {"X IN (1, Y)", "Illegal filter expression"},
      {"X IN 1", "Illegal filter expression"},
      {"X IN (1, 2", "Illegal filter expression"},
      {"X = - -5", "Illegal filter expression"},
      {"X = + -5", ""},
      {"X IS 5", "Illegal filter expression"},
      {"X IS NOT 5", "Illegal filter expression"},
      {"X NOT 5", "Illegal filter expression"},
      {"X >", "Illegal filter expression"},
      {"(X > 1", "Illegal filter expression"},
      {"X > 1)", "Illegal filter expression"},
      {"X > 1 Y", "Illegal filter expression"},
      {"YEAR(5) = 2020", "Illegal filter expression"},
      {"YEAR = 2020", ""},
      {"MONTH = 1", "Illegal filter expression"},
      {"UPPER(Name = 'A'", "Illegal filter expression"},
      {"SUBSTRING(Name) = 'A'", "Illegal filter expression"},
      {"SUBSTRING(Name, 1, 2, 3) = 'A'", "Illegal filter expression"},
      {"LOWER(UPPER(Name)) = 'a'", ""},
      {"Nope > 1", "Field Nope not found"},
      {"[No pe] > 1", "Field No pe not found"},
      {"A.B.C = 1", "Field A.B.C not found"},
      {"   \t ", ""},
  };
  for (const auto& C : Cases) {
    TFilter F(&D, C.Text);
    EXPECT_EQ(ErrorOf(F), C.Error) << C.Text;
  }
  // The other expression kinds fail in the same way but name their own kind in the message.
  TAggregateExpression A(&D, "X >");
  EXPECT_EQ(ErrorOf(A), "Illegal aggregate expression");
  TInternalCalcExpression I(&D, "X >");
  EXPECT_EQ(ErrorOf(I), "Illegal internal calc expression");
  TConstraint K(&D, "X >", "never");
  EXPECT_EQ(ErrorOf(K), "Illegal constraint expression");
  // ? is no token, so the lexer throws before any parsing; only the exception type is checked.
  TFilter Bad(&D, "X ? 1");
  EXPECT_THROW(Bad.Prepare(), Exception);  // the lexer's own error
  // Text of blanks only prepares to no tree at all, without an error.
  TFilter Blank(&D, "  ");
  Blank.Prepare();
  EXPECT_EQ(Blank.Root, nullptr);
}

// Four kinds of depth, each far past what is accepted: 100000 nested parentheses, a chain of 50001
// comparisons joined by OR, 100000 NOTs and 5000 nested UPPER calls. Each must fail with the
// ordinary parse error and, through ErrorOf, leave no partial tree behind.
TEST(Expression, HostileNestingIsRefused) {
  TTestMemData D({{"X", tcSInt32}});
  D.InitFields();
  const std::string Deep = std::string(100000, '(') + "X > 1" + std::string(100000, ')');
  TFilter F1(&D, Deep);
  EXPECT_EQ(ErrorOf(F1), "Illegal filter expression");
  std::string Chain = "X = 1";
  for (int I = 0; I < 50000; ++I) Chain += " OR X = 1";
  TFilter F2(&D, Chain);
  EXPECT_EQ(ErrorOf(F2), "Illegal filter expression");
  std::string Nots;
  for (int I = 0; I < 100000; ++I) Nots += "NOT ";
  TFilter F3(&D, "X = " + Nots + "1");
  EXPECT_EQ(ErrorOf(F3), "Illegal filter expression");
  std::string Fn = "X";
  for (int I = 0; I < 5000; ++I) Fn = "UPPER(" + Fn + ")";
  TFilter F4(&D, Fn + " = 'A'");
  EXPECT_EQ(ErrorOf(F4), "Illegal filter expression");
  // Moderate nesting is fine.
  TFilter F5(&D, std::string(50, '(') + "X > 1" + std::string(50, ')'));
  EXPECT_EQ(ErrorOf(F5), "");
}

// kMatchCases comes from RecordSetCases.inc; each case gives a value, a LIKE pattern and the
// expected match.
TEST(Expression, MatchLikeAgreesWithPythonRe) {
  for (const auto& C : kMatchCases)
    EXPECT_EQ(TData::MatchLike(C.Value, C.Pattern), C.Expected)
        << "'" << C.Value << "' LIKE '" << C.Pattern << "'";
}

// Division follows floating-point rules rather than raising: 5/0 gives +inf, -5/0 gives -inf,
// 0/0.0 gives NaN, and 5/4 gives 1.25, not integer division. 10 - 2 * 3 + 1 gives 5, so * binds
// tighter than - and +, which go left to right.
TEST(Expression, ArithmeticAndSpecialValues) {
  TTestMemData D({{"X", tcSInt32}, {"F", tcReal64}});
  D.InitFields();
  Variant R = EvalOver(D, "X / 0", {Variant(5), Variant(0.0)});
  EXPECT_TRUE(std::isinf(R.AsDouble()) && R.AsDouble() > 0);
  R = EvalOver(D, "X / 0", {Variant(-5), Variant(0.0)});
  EXPECT_TRUE(std::isinf(R.AsDouble()) && R.AsDouble() < 0);
  R = EvalOver(D, "X / F", {Variant(0), Variant(0.0)});
  EXPECT_TRUE(std::isnan(R.AsDouble()));
  EXPECT_DOUBLE_EQ(EvalOver(D, "X / 4", {Variant(5), Variant(0.0)}).AsDouble(), 1.25);
  EXPECT_EQ(EvalOver(D, "-X", {Variant(7), Variant(0.0)}).AsInteger(), -7);
  EXPECT_EQ(EvalOver(D, "X - 2 * 3 + 1", {Variant(10), Variant(0.0)}).AsInteger(), 5);
  // Null: comparisons are false, the result of a null value is false.
  EXPECT_FALSE(EvalOver(D, "X > 5", {Variant(), Variant(0.0)}).AsBoolean());
  EXPECT_FALSE(EvalOver(D, "X < 5", {Variant(), Variant(0.0)}).AsBoolean());
  EXPECT_TRUE(EvalOver(D, "X IS NULL", {Variant(), Variant(0.0)}).AsBoolean());
  // A null operand gives a result that reads as false.
  EXPECT_FALSE(EvalOver(D, "X + 1", {Variant(), Variant(0.0)}).AsBoolean());
}

TEST(Expression, NullIsNotAnEmptyText) {
  TTestMemData D({{"S", tcAnsiStr, 10}});
  D.InitFields();
  EXPECT_FALSE(EvalOver(D, "S IS NULL", {Variant(std::string(""))}).AsBoolean());
  EXPECT_TRUE(EvalOver(D, "S IS NOT NULL", {Variant(std::string(""))}).AsBoolean());
  EXPECT_TRUE(EvalOver(D, "S IS NULL", {Variant()}).AsBoolean());
  EXPECT_TRUE(EvalOver(D, "S = ''", {Variant(std::string(""))}).AsBoolean());
}

TEST(Expression, DatesAndDateFunctions) {
  TTestMemData D({{"Order Date", tcDateTimeVal}, {"T", tcAnsiStr, 30}});
  D.InitFields();
  // The row holds 2021-03-14 15:09:26. After and Before are 2020-01-01 and 2022-01-01 as text in
  // the run time's date format, so only the first and third cases hold; -1 marks a text that must
  // fail to parse.
  const TDateTime When = EncodeDate(2021, 3, 14) + EncodeTime(15, 9, 26, 0);
  const Variant Row[] = {Variant::FromDate(When), Variant(std::string("2019-07-04 08:30:00"))};
  const std::string After = "'" + DateToStr(EncodeDate(2020, 1, 1)) + "'";
  const std::string Before = "'" + DateToStr(EncodeDate(2022, 1, 1)) + "'";
  struct {
    std::string Text;
    int64_t Expected;  // a Boolean as 0 / 1, or a number
  } Cases[] = {
      {"[Order Date] > " + After, 1},
      {"[Order Date] > " + Before, 0},
      {"[Order Date] BETWEEN " + After + " AND " + Before, 1},
      {"YEAR([Order Date])", -1},  // brackets are no first argument
  };
  for (const auto& C : Cases) {
    if (C.Expected == -1) {
      TFilter F(&D, C.Text);
      EXPECT_EQ(ErrorOf(F), "Illegal filter expression") << C.Text;
      continue;
    }
    EXPECT_EQ(EvalOver(D, C.Text, {Row[0], Row[1]}).AsBoolean(), C.Expected == 1) << C.Text;
  }
  // Functions over a text read as a date with the run time's format.
  const std::string Text = DateTimeToStr(When);
  const std::vector<Variant> R2 = {Row[0], Variant(Text)};
  EXPECT_EQ(EvalOver(D, "YEAR(T)", R2).AsInteger(), 2021);
  EXPECT_EQ(EvalOver(D, "MONTH(T)", R2).AsInteger(), 3);
  EXPECT_EQ(EvalOver(D, "DAY(T)", R2).AsInteger(), 14);
  EXPECT_EQ(EvalOver(D, "HOUR(T)", R2).AsInteger(), 15);
  EXPECT_EQ(EvalOver(D, "MINUTE(T)", R2).AsInteger(), 9);
  EXPECT_EQ(EvalOver(D, "SECOND(T)", R2).AsInteger(), 26);
  EXPECT_DOUBLE_EQ(EvalOver(D, "DATE(T)", R2).AsDouble(), EncodeDate(2021, 3, 14));
  EXPECT_NEAR(EvalOver(D, "TIME(T)", R2).AsDouble(), EncodeTime(15, 9, 26, 0), 1e-9);
  // Equal dates are equal to the millisecond.
  TTestMemData E({{"D", tcDateTimeVal}, {"D2", tcDateTimeVal}});
  E.InitFields();
  // 1e-10 of a day is under a millisecond, so the two compare equal; -1.25 and 1.25 share the
  // fraction .25 but are different moments.
  EXPECT_TRUE(EvalOver(E, "D = D2", {Variant::FromDate(When), Variant::FromDate(When + 1e-10)})
                  .AsBoolean());
  EXPECT_FALSE(EvalOver(E, "D = D2", {Variant::FromDate(-1.25), Variant::FromDate(1.25)})
                   .AsBoolean());
}

TEST(Expression, FieldConstraints) {
  TTestMemData D({{"X", tcSInt32}, {"Y", tcSInt32}, {"S", tcAnsiStrRef, 10}});
  D.InitFields();
  TFieldDesc* X = D.FieldByName("X");
  void* B = D.NewBuf({Variant(5), Variant(1), Variant(std::string("abc"))});
  // Write passes a pointer to a 4-byte integer, so every value written this way goes through X's
  // constraint.
  auto Write = [&](TFieldDesc* F, int32_t V) { D.WriteField(*F, B, &V, 0, false, false); };
  auto Read = [&](const char* Name) {
    Variant V;
    D.ReadFieldAsVariant(*D.FieldByName(Name), B, V);
    return V;
  };

  auto C1 = CreateConstraint<TFieldConstraint>(true, &D, "X > 0", "X must be positive", X);
  X->FieldConstraint = C1.get();
  // The new value is judged, not the one the record still holds.
  try {
    Write(X, -1);
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "X must be positive");
  }
  EXPECT_EQ(Read("X").AsInteger(), 5);  // unchanged
  // -1 is copied into the buffer directly, past the constraint, and a write of 5 still succeeds;
  // if the stored value were judged, that write would fail.
  D.SetFieldNull(*X, B, false);
  int32_t Neg = -1;
  std::memcpy(static_cast<uint8_t*>(B) + X->DataOffset, &Neg, 4);
  Write(X, 5);
  EXPECT_EQ(Read("X").AsInteger(), 5);
  EXPECT_THROW(D.WriteField(*X, B, nullptr, 0, false, false), Exception);  // null is not > 0

  // A name that is no field stands for the constrained field.
  auto C2 = CreateConstraint<TFieldConstraint>(true, &D, "Value < 100 AND VALUE <> 13", "range", X);
  // Value and VALUE count as one name, kept in its first spelling. With no other field read, the
  // constraint is checked on each write: 99 passes, while 13 and 100 fail.
  EXPECT_EQ(C2->PlaceholderName, "Value");
  EXPECT_FALSE(C2->UsesOtherFields);
  X->FieldConstraint = C2.get();
  Write(X, 99);
  EXPECT_THROW(Write(X, 13), Exception);
  EXPECT_THROW(Write(X, 100), Exception);
  // Only one name may stand for the field.
  EXPECT_THROW(CreateConstraint<TFieldConstraint>(true, &D, "Value < 100 AND Other > 1", "x", X),
               Exception);
  X->FieldConstraint = nullptr;

  // A constraint reading other fields is checked on demand only.
  auto C5 = CreateConstraint<TFieldConstraint>(false, &D, "X < Y", "X below Y", X);
  // C5 is created with false and prepared by hand before UsesOtherFields is read.
  C5->Prepare();
  EXPECT_TRUE(C5->UsesOtherFields);
  X->FieldConstraint = C5.get();
  Write(X, 50);  // Y is 1: not checked here
  EXPECT_EQ(Read("X").AsInteger(), 50);
  std::vector<TConstraint*> List = {C5.get()};
  // CheckConstraints judges the whole buffer: 50 < 1 fails, and once X is 0, 0 < 1 holds.
  EXPECT_THROW(D.CheckConstraints(B, List), Exception);
  Write(X, 0);
  EXPECT_NO_THROW(D.CheckConstraints(B, List));
  X->FieldConstraint = nullptr;

  // Text fields: the value about to be written, heap text released after.
  TFieldDesc* S = D.FieldByName("S");
  auto C6 = CreateConstraint<TFieldConstraint>(true, &D, "S LIKE 'a%'", "starts with a", S);
  S->FieldConstraint = C6.get();
  // azz starts with a and is stored; zzz is refused and azz stays.
  D.WriteField(*S, B, "azz", 3, false, false);
  EXPECT_EQ(Read("S").AsString(), "azz");
  EXPECT_THROW(D.WriteField(*S, B, "zzz", 3, false, false), Exception);
  EXPECT_EQ(Read("S").AsString(), "azz");
  S->FieldConstraint = nullptr;
  D.FreeComplexFields(B, true);
  Marshal::FreeMemory(B);
}
