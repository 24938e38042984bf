// Which parameters a compiled statement passes whole to a table's write,
// over programs as the engine lists them for INSERT and UPDATE statements of
// a virtual table.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "access/ParameterWrites.h"

namespace ax {
namespace {

TProgramStep Step(const char* Op, int64_t P1, int64_t P2, int64_t P3 = 0) {
  TProgramStep S;
  S.Op = Op;
  S.P1 = P1;
  S.P2 = P2;
  S.P3 = P3;
  return S;
}

// P with Steps put in at address At: the addresses its jumps name from
// there on move past them, so that every path of P is kept.
std::vector<TProgramStep> WithSteps(std::vector<TProgramStep> P, size_t At,
                                    const std::vector<TProgramStep>& Steps) {
  const int64_t From = int64_t(At), By = int64_t(Steps.size());
  auto Move = [&](int64_t& Address) {
    if (Address > 0 && Address >= From) Address += By;
  };
  for (TProgramStep& S : P) {
    if (S.Op == "Init" || S.Op == "Goto" || S.Op == "Yield" || S.Op == "VFilter" || S.Op == "IfNot" ||
        S.Op == "VNext" || S.Op == "Rewind" || S.Op == "Next" || S.Op == "SorterSort" ||
        S.Op == "SorterNext" || S.Op == "IfNullRow")
      Move(S.P2);
    if (S.Op == "InitCoroutine") {
      Move(S.P2);
      Move(S.P3);
    }
  }
  P.insert(P.begin() + std::ptrdiff_t(At), Steps.begin(), Steps.end());
  return P;
}

// INSERT INTO t(A, F, I) SELECT 'k', ?, 1: the row is made by a co-routine
// whose result registers are copied into the write's columns (4 to 11). The
// Yield that ends the co-routine jumps to address 15, the number of the
// register that holds the 1.
std::vector<TProgramStep> InsertSelect(const char* Middle) {
  return {Step("Init", 0, 16),         Step("InitCoroutine", 12, 7, 2),
          Step("String8", 0, 13),      Step("Variable", 1, 14),
          Step("Integer", 1, 15),      Step("Yield", 12, 0),
          Step("EndCoroutine", 12, 0), Step("Yield", 12, 15),
          Step("SCopy", 13, 3),        Step(Middle, 14, 8),
          Step("SCopy", 15, 11),       Step("Null", 0, 1),
          Step("Null", 0, 2),          Step("VUpdate", 1, 11, 1),
          Step("Goto", 0, 7),          Step("Halt", 0, 0)};
}

TEST(ParameterWrites, AParameterCopiedIntoAColumnIsWholeWhateverJumpsNameItsRegister) {
  EXPECT_TRUE(ParametersNotWrittenWhole(InsertSelect("SCopy"), {1}).empty());
  // The 1 in register 15 reaches its column too; a parameter there would be whole.
  auto P = InsertSelect("SCopy");
  P[4] = Step("Variable", 2, 15);
  EXPECT_TRUE(ParametersNotWrittenWhole(P, {1, 2}).empty());
}

TEST(ParameterWrites, AParameterAnExpressionReadsIsNotWhole) {
  // abs(?): the function reads the register and writes its result.
  EXPECT_EQ(ParametersNotWrittenWhole(InsertSelect("Function"), {1}), std::vector<int64_t>{1});
  // ? + 0 computed into the column: the parameter's register is read by P2.
  std::vector<TProgramStep> Add = {Step("Init", 0, 5),        Step("Add", 14, 13, 7),
                                   Step("Variable", 1, 13),   Step("VUpdate", 1, 11, 1),
                                   Step("Halt", 0, 0),        Step("Integer", 0, 14),
                                   Step("Goto", 0, 1)};
  EXPECT_EQ(ParametersNotWrittenWhole(Add, {1}), std::vector<int64_t>{1});
}

TEST(ParameterWrites, AnUpdateJudgesEachParameterOnItsOwn) {
  // UPDATE t SET F = ?, E = coalesce(?, 4): parameter 1 is read straight into
  // its column's register (9), parameter 2 is tested and replaced on NULL
  // before it is copied into its column (8).
  std::vector<TProgramStep> P = {Step("Variable", 2, 20),    Step("NotNull", 20, 3),
                                 Step("Integer", 4, 20),     Step("SCopy", 20, 8),
                                 Step("Variable", 1, 9),     Step("MakeRecord", 2, 11, 13),
                                 Step("VUpdate", 0, 11, 2)};
  EXPECT_EQ(ParametersNotWrittenWhole(P, {1, 2}), std::vector<int64_t>{2});
  // A parameter the program never reads is not refused; one with no write
  // at all (a condition of a statement that writes nothing here) is.
  EXPECT_TRUE(ParametersNotWrittenWhole(P, {3}).empty());
  EXPECT_EQ(ParametersNotWrittenWhole({Step("Variable", 1, 5), Step("Eq", 5, 9, 6)}, {1}),
            std::vector<int64_t>{1});
}

// UPDATE t SET F = ? as the engine lists it for a virtual table: the first
// loop loads each row's new values (F's from the parameter, into register 9)
// and keeps them as a record of the ephemeral table 2; the second reads every
// field back into its own register and writes the row. Middle is the step
// after the load: a NotNull is the test coalesce(?, F) makes there, before it
// loads F over the parameter.
std::vector<TProgramStep> UpdateThroughEphemeral(const TProgramStep& Middle) {
  std::vector<TProgramStep> P = {Step("Init", 0, 30),          Step("OpenEphemeral", 2, 11),
                                 Step("VOpen", 0, 0),          Step("Integer", 0, 15),
                                 Step("VFilter", 0, 21, 15),   Step("VColumn", 0, 4, 8),
                                 Step("Variable", 1, 9),       Middle,
                                 Step("VColumn", 0, 6, 10),    Step("Rowid", 0, 2),
                                 Step("MakeRecord", 2, 11, 13), Step("NewRowid", 2, 14),
                                 Step("Insert", 2, 13, 14),    Step("VNext", 0, 6),
                                 Step("Rewind", 2, 28)};
  for (int64_t Field = 0; Field <= 10; ++Field) P.push_back(Step("Column", 2, Field, 2 + Field));
  P.push_back(Step("VUpdate", 0, 11, 2));
  P.push_back(Step("Next", 2, 15));
  return P;
}

TEST(ParameterWrites, AColumnRegisterIsWholeUnlessAnotherStepTestsOrFillsIt) {
  // Read back from the record it was kept in, the parameter is whole.
  EXPECT_TRUE(ParametersNotWrittenWhole(UpdateThroughEphemeral(Step("VColumn", 0, 5, 7)), {1})
                  .empty());
  const std::vector<int64_t> Lost = {1};
  // coalesce(?, F): tested for NULL where it lies, then F loaded over it.
  EXPECT_EQ(ParametersNotWrittenWhole(UpdateThroughEphemeral(Step("NotNull", 9, 9)), Lost), Lost);
  // CASE ... THEN F ELSE ? END: the other branch fills the same register.
  EXPECT_EQ(ParametersNotWrittenWhole(UpdateThroughEphemeral(Step("VColumn", 0, 5, 9)), Lost),
            Lost);
  // A field read back into another register than the one it came from
  // is not the parameter's value restored.
  auto Moved = UpdateThroughEphemeral(Step("VColumn", 0, 5, 7));
  Moved[15 + 6] = Step("Column", 2, 6, 9);
  EXPECT_EQ(ParametersNotWrittenWhole(Moved, Lost), Lost);
}

TEST(ParameterWrites, ParametersReachOnlyTheColumnsTheyAreWrittenInto) {
  // UPDATE t SET F = ?, E = ?: parameter 1 is loaded into F's register (9),
  // parameter 2 into E's (8); the write's columns start at register 4.
  auto P = UpdateThroughEphemeral(Step("Variable", 2, 8));
  for (TProgramStep& S : P)
    if (S.Op == "VUpdate") S.P4 = "vtab:1f00";
  using C = TWrittenColumn;
  EXPECT_EQ(ColumnsOfParameters(P, {1}), (std::vector<C>{{0x1f00, 5}}));
  EXPECT_EQ(ColumnsOfParameters(P, {2}), (std::vector<C>{{0x1f00, 4}}));
  EXPECT_EQ(ColumnsOfParameters(P, {1, 2}), (std::vector<C>{{0x1f00, 4}, {0x1f00, 5}}));
  EXPECT_TRUE(ColumnsOfParameters(P, {3}).empty());
  // INSERT ... SELECT 'k', ?, 1: the parameter's register is copied into the
  // write's second column; the register of the 1 is the third's.
  EXPECT_EQ(ColumnsOfParameters(InsertSelect("SCopy"), {1}), (std::vector<C>{{0, 5}}));
  // A parameter only compared (a condition) reaches no column.
  EXPECT_TRUE(ColumnsOfParameters({Step("Variable", 1, 5), Step("Eq", 5, 9, 6)}, {1}).empty());
}

TEST(ParameterWrites, AParameterWhoseSubtypeIsDroppedInPlaceStillReachesItsColumn) {
  // INSERT ... SELECT 'k', likely(?), 1 under a subquery: the co-routine
  // copies the parameter into its result register (16) and drops that
  // register's subtype in place before it hands the row over.
  auto P = InsertSelect("SCopy");
  P[9].P1 = 16;
  P = WithSteps(P, 4, {Step("SCopy", 14, 16), Step("ClrSubtype", 16, 0)});
  EXPECT_TRUE(ParametersNotWrittenWhole(P, {1}).empty());
  const auto Columns = ColumnsOfParameters(P, {1});
  ASSERT_EQ(Columns, (std::vector<TWrittenColumn>{{0, 5}}));
  // The value is the parameter, without the NaN's mark.
  EXPECT_TRUE(Columns[0].OnlyThese);
  EXPECT_TRUE(Columns[0].MarkLost);
}

// INSERT INTO t(A, F, I) SELECT A || 'x', ?, I FROM t as the engine lists
// it: a co-routine reads the table (registers 15 to 17 make a row), each row
// is kept as a record of the temporary table 1, then every record is read
// back into the write's columns (registers 3 to 11; F is register 8).
// Reader is the step that reads the parameter's field back.
std::vector<TProgramStep> InsertSelectThroughTemporaryTable(const TProgramStep& Reader) {
  return {Step("Init", 0, 29),           Step("InitCoroutine", 12, 13, 2),
          Step("VOpen", 0, 0),           Step("Integer", 0, 13),
          Step("Integer", 0, 14),        Step("VFilter", 0, 12, 13),
          Step("VColumn", 0, 0, 18),     Step("Concat", 19, 18, 15),
          Step("Variable", 1, 16),       Step("VColumn", 0, 8, 17),
          Step("Yield", 12, 0),          Step("VNext", 0, 6),
          Step("EndCoroutine", 12, 0),   Step("OpenEphemeral", 1, 3),
          Step("Yield", 12, 19),         Step("MakeRecord", 15, 3, 20),
          Step("NewRowid", 1, 21),       Step("Insert", 1, 20, 21),
          Step("Goto", 0, 14),           Step("Rewind", 1, 27),
          Step("Column", 1, 0, 3),       Reader,
          Step("Column", 1, 2, 11),      Step("Null", 0, 1),
          Step("Null", 0, 2),            Step("VUpdate", 1, 11, 1),
          Step("Next", 1, 20),           Step("Halt", 0, 0)};
}

TEST(ParameterWrites, AParameterCarriedThroughATemporaryTableIsWhole) {
  const auto P = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 8));
  EXPECT_TRUE(ParametersNotWrittenWhole(P, {1}).empty());
  EXPECT_EQ(ColumnsOfParameters(P, {1}), (std::vector<TWrittenColumn>{{0, 5}}));
  // Read back as the other field, it reaches that field's column (I).
  auto Other = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 11));
  Other[22] = Step("Column", 1, 2, 8);
  EXPECT_EQ(ColumnsOfParameters(Other, {1}), (std::vector<TWrittenColumn>{{0, 8}}));
  // Read back and then computed on (a function of the field), it is not.
  auto Computed = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 30));
  Computed = WithSteps(Computed, 22, {Step("Function", 0, 30, 8)});
  EXPECT_EQ(ParametersNotWrittenWhole(Computed, {1}), std::vector<int64_t>{1});
  EXPECT_TRUE(ColumnsOfParameters(Computed, {1}).empty());
}

TEST(ParameterWrites, AColumnIsMarkedWhenOnlyTheParametersFillIt) {
  // Through the temporary table, F (register 8) takes only parameter 1.
  const auto P = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 8));
  auto Columns = ColumnsOfParameters(P, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_TRUE(Columns[0].OnlyThese);
  // A second row made by the co-routine (after the first one's Yield) puts
  // a NULL in the same field.
  const auto WithNull = WithSteps(P, 11, {Step("Null", 0, 16), Step("Yield", 12, 0)});
  Columns = ColumnsOfParameters(WithNull, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_FALSE(Columns[0].OnlyThese);
  // Where constants that are no NULL are allowed besides, a number there
  // leaves the column the parameter's; a NULL does not.
  TAlsoAllowed NonNull;
  NonNull.NonNullConstants = true;
  const auto WithNumber = WithSteps(P, 11, {Step("Integer", 3, 16), Step("Yield", 12, 0)});
  EXPECT_FALSE(ColumnsOfParameters(WithNumber, {1})[0].OnlyThese);
  EXPECT_TRUE(ColumnsOfParameters(WithNumber, {1}, &NonNull)[0].OnlyThese);
  EXPECT_FALSE(ColumnsOfParameters(WithNull, {1}, &NonNull)[0].OnlyThese);
  // UPDATE t SET F = ?, E = ?: each column is filled by its own parameter
  // alone, not by the other's.
  auto U = UpdateThroughEphemeral(Step("Variable", 2, 8));
  Columns = ColumnsOfParameters(U, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_TRUE(Columns[0].OnlyThese);
  // CASE WHEN c THEN ? ELSE F END: the column's value is F on some rows.
  auto Case = WithSteps(UpdateThroughEphemeral(Step("VColumn", 0, 5, 9)), 7, {Step("Goto", 0, 9)});
  Case = WithSteps(Case, 6, {Step("IfNot", 15, 9)});
  Columns = ColumnsOfParameters(Case, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_FALSE(Columns[0].OnlyThese);
}

TEST(ParameterWrites, AValueAStepMakesAfterAConstantIsTheStepsNotTheConstants) {
  // A second row of the co-routine fills the field's register (16) with a
  // constant first and then with what a step makes of it: a comparison's 1
  // set to 0 or NULL, AND or OR, an aggregate's accumulator cleared to NULL
  // and filled by each step and its final value. The column is then not the
  // parameter's alone, whatever constants are allowed beside it.
  const auto P = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 8));
  struct TCase {
    const char* Constant;
    TProgramStep Made;
  };
  const TCase Cases[] = {
      {"Integer", Step("ZeroOrNull", 20, 16, 21)},
      {"Integer", Step("And", 20, 21, 16)},
      {"Integer", Step("Or", 20, 21, 16)},
      {"Null", Step("AggStep", 0, 20, 16)},
      {"Null", Step("AggFinal", 16, 1)},
  };
  TAlsoAllowed NonNull;
  NonNull.NonNullConstants = true;
  TAlsoAllowed NonText;
  NonText.NonTextConstants = true;
  for (const TCase& C : Cases) {
    const auto Made = WithSteps(P, 11, {Step(C.Constant, 0, 16), C.Made, Step("Yield", 12, 0)});
    const TAlsoAllowed& Also = std::string(C.Constant) == "Null" ? NonText : NonNull;
    const auto Columns = ColumnsOfParameters(Made, {1}, &Also);
    ASSERT_EQ(Columns.size(), 1u) << C.Made.Op;
    EXPECT_FALSE(Columns[0].OnlyThese) << C.Made.Op;
    // The constant alone leaves the column the parameter's.
    const auto Constant = WithSteps(P, 11, {Step(C.Constant, 0, 16), Step("Yield", 12, 0)});
    EXPECT_TRUE(ColumnsOfParameters(Constant, {1}, &Also)[0].OnlyThese) << C.Made.Op;
  }
}

TEST(ParameterWrites, AFieldAnOuterJoinMayFillWithNullIsNotTheParameter) {
  // The temporary table is the right side of an outer join: on a row with
  // no match the engine sets its cursor on a row of NULLs, and the field
  // read back there is NULL, not the parameter.
  auto P = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 8));
  P = WithSteps(P, 20, {Step("NullRow", 1, 0)});
  EXPECT_EQ(ParametersNotWrittenWhole(P, {1}), std::vector<int64_t>{1});
  auto Columns = ColumnsOfParameters(P, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_FALSE(Columns[0].OnlyThese);
  // Where a NULL beside the parameter is allowed, the column is still its own.
  TAlsoAllowed Also;
  Also.NonTextConstants = true;
  Columns = ColumnsOfParameters(P, {1}, &Also);
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_TRUE(Columns[0].OnlyThese);
  // A subquery flattened into the join: IfNullRow loads NULL over the
  // register the parameter is carried in.
  auto Flat = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 8));
  Flat = WithSteps(Flat, 22, {Step("IfNullRow", 1, 0, 8)});
  EXPECT_EQ(ParametersNotWrittenWhole(Flat, {1}), std::vector<int64_t>{1});
}

TEST(ParameterWrites, AParameterSortedFirstIsWholeAndFillsItsColumnAlone) {
  // INSERT INTO t SELECT ?, 'x' ... ORDER BY: each row is a sorter's record
  // (made of registers 8 and 9), read back through a pseudo cursor (2)
  // holding the record in register 12, into the write's columns 3 and 4.
  std::vector<TProgramStep> P = {
      Step("SorterOpen", 1, 2),      Step("Variable", 1, 8),     Step("String8", 0, 9),
      Step("MakeRecord", 8, 2, 11),  Step("SorterInsert", 1, 11), Step("OpenPseudo", 2, 12, 2),
      Step("SorterSort", 1, 14),     Step("SorterData", 1, 12, 2), Step("Column", 2, 0, 3),
      Step("Column", 2, 1, 4),       Step("Null", 0, 1, 2),      Step("VUpdate", 1, 4, 1),
      Step("SorterNext", 1, 7),      Step("Halt", 0, 0)};
  P[2].P4 = "x";
  EXPECT_TRUE(ParametersNotWrittenWhole(P, {1}).empty());
  TAlsoAllowed Also;
  Also.NonTextConstants = true;
  auto Columns = ColumnsOfParameters(P, {1}, &Also);
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_EQ(Columns[0].Column, 0);
  EXPECT_TRUE(Columns[0].OnlyThese);
  // A text of the same characters in the same field of another row: the
  // column is not the parameter's alone.
  TProgramStep Text = Step("String8", 0, 8);
  Text.P4 = "{G}";
  P = WithSteps(P, 5, {Text, Step("MakeRecord", 8, 2, 11), Step("SorterInsert", 1, 11)});
  Also.TextsBut = "{G}";
  Columns = ColumnsOfParameters(P, {1}, &Also);
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_FALSE(Columns[0].OnlyThese);
}

TEST(ParameterWrites, AColumnTellsWhetherTheParameterReachesItWithoutItsMark) {
  // Copied from register to register (a co-routine's row), the value keeps
  // its binding's mark.
  auto Columns = ColumnsOfParameters(InsertSelect("SCopy"), {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_FALSE(Columns[0].MarkLost);
  EXPECT_FALSE(Columns[0].ReadBack);
  // A copy that drops a value's subtype (flag 2 in P5) drops a NaN's mark,
  // not where a text lies.
  auto Dropped = InsertSelect("Copy");
  Dropped[9].P5 = 2;
  Columns = ColumnsOfParameters(Dropped, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_TRUE(Columns[0].MarkLost);
  EXPECT_FALSE(Columns[0].ReadBack);
  // Stored in a temporary table and read back, then copied on: it is.
  auto Stored = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 30));
  Stored = WithSteps(Stored, 22, {Step("SCopy", 30, 8)});
  Columns = ColumnsOfParameters(Stored, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_TRUE(Columns[0].MarkLost);
  EXPECT_TRUE(Columns[0].ReadBack);
  // Read back into another column, only that column is.
  auto Other = InsertSelectThroughTemporaryTable(Step("Column", 1, 1, 11));
  Other[22] = Step("Column", 1, 2, 8);
  Columns = ColumnsOfParameters(Other, {1});
  ASSERT_EQ(Columns.size(), 1u);
  EXPECT_EQ(Columns[0].Column, 8);
  EXPECT_TRUE(Columns[0].MarkLost);
  EXPECT_TRUE(Columns[0].ReadBack);
}

// INSERT INTO t(ID, B) SELECT ID + 100, ? FROM (SELECT 0 AS ID UNION ALL
// SELECT 1) ORDER BY 1 as the engine lists it: the parameter is loaded into
// register 3, which later takes the sorted ID back (step 22), while the
// parameter's own field is read back into register 4, B's.
std::vector<TProgramStep> SortedThroughReusedRegister() {
  std::vector<TProgramStep> P = {
      Step("Init", 0, 32),           Step("InitCoroutine", 6, 26, 2),
      Step("InitCoroutine", 7, 8, 3), Step("Integer", 0, 8),
      Step("Yield", 7, 0),           Step("Integer", 1, 8),
      Step("Yield", 7, 0),           Step("EndCoroutine", 7, 0),
      Step("SorterOpen", 1, 4),      Step("InitCoroutine", 7, 0, 3),
      Step("Yield", 7, 18),          Step("Variable", 1, 3),
      Step("Copy", 8, 12),           Step("Add", 13, 12, 10),
      Step("Move", 3, 11, 1),        Step("MakeRecord", 10, 2, 14),
      Step("SorterInsert", 1, 14, 10), Step("Goto", 0, 10),
      Step("OpenPseudo", 2, 15, 4),  Step("SorterSort", 1, 25),
      Step("SorterData", 1, 15, 2),  Step("Column", 2, 1, 4),
      Step("Column", 2, 0, 3),       Step("Yield", 6, 0),
      Step("SorterNext", 1, 20),     Step("EndCoroutine", 6, 0),
      Step("Yield", 6, 31),          Step("Null", 0, 1),
      Step("Null", 0, 2),            Step("VUpdate", 1, 5, 1),
      Step("Goto", 0, 26),           Step("Halt", 0, 0),
      Step("Transaction", 0, 1, 2),  Step("VBegin", 0, 0),
      Step("Integer", 100, 13),      Step("Null", 0, 5),
      Step("Goto", 0, 1)};
  P[12].P5 = 2;
  return P;
}

TEST(ParameterWrites, ARegisterHoldsWhatFillsItLastOnTheWayToItsUse) {
  // The parameter reaches B alone (column 1), read back from the sorter;
  // ID (column 0), read back into the register it was loaded into, is the
  // sum, not the parameter.
  const auto P = SortedThroughReusedRegister();
  const auto Guid = ColumnsOfGuidParameters(P, {{"{G}", {1}, {}, {}, nullptr}});
  ASSERT_EQ(Guid.size(), 1u);
  bool ToB = false;
  for (const TWrittenColumn& C : Guid[0]) {
    if (C.Column == 1) {
      ToB = true;
      EXPECT_TRUE(C.OnlyThese);
    } else {
      EXPECT_FALSE(C.OnlyThese) << C.Column;
    }
  }
  EXPECT_TRUE(ToB);
  EXPECT_EQ(ColumnsOfParameters(P, {1}), (std::vector<TWrittenColumn>{{0, 1}}));
  // Without the sort's read-back into register 3, the parameter loaded
  // there would be ID's value: then ID is the parameter's too.
  auto Kept = P;
  Kept[22] = Step("Noop", 0, 0);
  EXPECT_EQ(ColumnsOfParameters(Kept, {1}).size(), 2u);
}

TEST(ParameterWrites, AUuidComparedAsARowWithATextOfItsCharactersIsFound) {
  // INSERT INTO t SELECT 100, ?1, NULL EXCEPT SELECT 100, ?2, NULL: the left
  // row is kept in index 0, the right one deletes its key (registers 7 to 9).
  std::vector<TProgramStep> P = {
      Step("Init", 0, 26),           Step("InitCoroutine", 6, 20, 2),
      Step("OpenEphemeral", 0, 3),   Step("Integer", 100, 7),
      Step("Variable", 1, 8),        Step("Null", 0, 9),
      Step("MakeRecord", 7, 3, 10),  Step("IdxInsert", 0, 10, 7),
      Step("Integer", 100, 7),       Step("Variable", 2, 8),
      Step("Null", 0, 9),            Step("IdxDelete", 0, 7, 3),
      Step("Rewind", 0, 18),         Step("Column", 0, 0, 3),
      Step("Column", 0, 1, 4),       Step("Column", 0, 2, 5),
      Step("Yield", 6, 0),           Step("Next", 0, 13),
      Step("Close", 0, 0),           Step("EndCoroutine", 6, 0),
      Step("Yield", 6, 25),          Step("Null", 0, 1),
      Step("Null", 0, 2),            Step("VUpdate", 1, 5, 1),
      Step("Goto", 0, 20),           Step("Halt", 0, 0),
      Step("Transaction", 0, 1, 2),  Step("VBegin", 0, 0),
      Step("Goto", 0, 1)};
  P[11].P4 = "3";
  // Parameter 2 a str of the uuid's characters, or bytes.
  EXPECT_EQ(GuidsComparedWithTexts(P, {{"{G}", {1}, {2}, {}, nullptr}}), std::vector<size_t>{0});
  EXPECT_TRUE(GuidsComparedWithTexts(P, {{"{G}", {1}, {}, {}, nullptr}}).empty());
  // The right side a literal of the uuid's characters in another case.
  auto Literal = P;
  Literal[9] = Step("String8", 0, 8);
  Literal[9].P4 = "{g}";
  EXPECT_EQ(GuidsComparedWithTexts(Literal, {{"{G}", {1}, {}, {}, nullptr}}), std::vector<size_t>{0});

  // The right side substr(?2, 1) (its argument in register 11): a part of
  // parameter 2 is the uuid's text only where parameter 2 may hold it.
  auto Part = WithSteps(P, 9, {Step("Variable", 2, 11)});
  Part[10] = Step("Function", 0, 11, 8);
  Part[10].P4 = "substr(1)";
  const auto Known = std::make_shared<std::unordered_set<int64_t>>(std::unordered_set<int64_t>{1, 2});
  const auto KnownFirst = std::make_shared<std::unordered_set<int64_t>>(std::unordered_set<int64_t>{1});
  const std::string G = "{12345678-9ABC-DEF0-1122-334455667788}";
  // (parameters holding the uuid's text within them, the parameters whose
  // characters are known, whether the uuid is compared with a text)
  const std::vector<std::tuple<std::vector<int64_t>, std::shared_ptr<std::unordered_set<int64_t>>, bool>>
      Cases = {{{}, Known, false}, {{2}, Known, true}, {{}, KnownFirst, true}, {{}, nullptr, true}};
  for (const auto& [Within, Of, Compared] : Cases) {
    TGuidParameters Guid{G, {1}, {}, Within, Of};
    EXPECT_EQ(GuidsComparedWithTexts(Part, {Guid}).empty(), !Compared) << Within.size();
  }
  // A part of the uuid's own parameter, or of a constant holding its text.
  auto Own = Part;
  Own[9] = Step("Variable", 1, 11);
  EXPECT_EQ(GuidsComparedWithTexts(Own, {{G, {1}, {}, {}, Known}}), std::vector<size_t>{0});
  auto Constant = Part;
  Constant[9] = Step("String8", 0, 11);
  Constant[9].P4 = "x" + G;
  for (char& C : Constant[9].P4) C = char(std::tolower(static_cast<unsigned char>(C)));
  EXPECT_EQ(GuidsComparedWithTexts(Constant, {{G, {1}, {}, {}, Known}}), std::vector<size_t>{0});
  Constant[9].P4 = "x{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  EXPECT_TRUE(GuidsComparedWithTexts(Constant, {{G, {1}, {}, {}, Known}}).empty());
}

// INSERT INTO t SELECT 100, ?1, NULL WHERE ?1 NOT IN ('0', ..., 'Items-1'):
// a subroutine fills index 0 with one record per item, all made in
// register 9 of register 8; the parameter (register 10) probes it, and the
// co-routine's row (registers 2 to 4) is copied into the write's columns.
std::vector<TProgramStep> NotInList(int Items) {
  std::vector<TProgramStep> P = {Step("Init", 0, 0), Step("InitCoroutine", 5, 0, 2),
                                 Step("BeginSubrtn", 0, 7), Step("Once", 0, 0),
                                 Step("OpenEphemeral", 0, 1)};
  P[4].P4 = "k(1,)";
  for (int I = 0; I < Items; ++I) {
    P.push_back(Step("String8", 0, 8));
    P.back().P4 = std::to_string(I);
    P.push_back(Step("MakeRecord", 8, 1, 9));
    P.push_back(Step("IdxInsert", 0, 9, 8));
  }
  const int64_t Filled = int64_t(P.size());
  P[3].P2 = Filled + 1;
  const int64_t F = Filled;
  const std::vector<TProgramStep> Rest = {
      Step("NullRow", 0, 0),        Step("Return", 7, 3, 1),        Step("Integer", 0, 6),
      Step("Rewind", 0, F + 5),     Step("Column", 0, 0, 6),        Step("Variable", 1, 10),
      Step("IsNull", 10, F + 10),   Step("Affinity", 10, 1),        Step("Found", 0, F + 14, 10),
      Step("NotNull", 6, F + 15),   Step("Rewind", 0, F + 15),      Step("Column", 0, 0, 11),
      Step("Ne", 10, F + 15, 11),   Step("Goto", 0, F + 19),        Step("Goto", 0, F + 19),
      Step("Integer", 100, 2),      Step("Variable", 1, 3),         Step("Null", 0, 4),
      Step("Yield", 5, 0),          Step("EndCoroutine", 5, 0),     Step("Yield", 5, F + 26),
      Step("Copy", 2, 13, 2),       Step("Null", 0, 11),            Step("Null", 0, 12),
      Step("VUpdate", 1, 5, 11),    Step("Goto", 0, F + 20),        Step("Halt", 0, 0),
      Step("Transaction", 0, 1, 1), Step("Goto", 0, 1)};
  P.insert(P.end(), Rest.begin(), Rest.end());
  P[size_t(F) + 8].P4 = "1";
  P[0].P2 = F + 27;
  P[1].P2 = F + 20;
  return P;
}

TEST(ParameterWrites, FollowingAUuidLeftOfAnInListCostsInProportionToTheProgram) {
  // The probe's key against every item of the list: each item is the same
  // record register made again, which is followed once, not once per item
  // and per step that inserts it.
  for (const int Items : {50, 400}) {
    const auto P = NotInList(Items);
    const size_t Before = TraceStepsLookedAt();
    EXPECT_TRUE(GuidsComparedWithTexts(P, {{"{G}", {1}, {}, {}, nullptr}}).empty()) << Items;
    // An item of the uuid's own characters in the list is a text it is compared with.
    auto Same = P;
    Same[5 + 3 * size_t(Items / 2)].P4 = "{g}";
    EXPECT_EQ(GuidsComparedWithTexts(Same, {{"{G}", {1}, {}, {}, nullptr}}), std::vector<size_t>{0}) << Items;
    const auto Columns = ColumnsOfGuidParameters(P, {{"{G}", {1}, {}, {}, nullptr}});
    ASSERT_EQ(Columns.size(), 1u);
    ASSERT_EQ(Columns[0], (std::vector<TWrittenColumn>{{0, 1}})) << Items;
    EXPECT_TRUE(Columns[0][0].OnlyThese) << Items;
    EXPECT_LE(TraceStepsLookedAt() - Before, 64 * P.size()) << Items;
  }
}

}  // namespace
}  // namespace ax
