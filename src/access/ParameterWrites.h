// Which parameters a compiled statement hands whole to a table's write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "access/ValueOrigins.h"

namespace ax {

// The numbers among Params (a statement's parameters, from 1) whose value
// Program does not pass as it is into a column of a virtual table's write:
// a parameter read into a register that is neither a column of a write
// (VUpdate) nor copied unchanged into one, or that any other step reads
// (arithmetic, a comparison, a function, coalesce), tests for NULL or fills
// with another value (coalesce(?, c) and CASE in a column's own register). The SQL engine takes a
// NaN parameter as NULL, so only a NaN passed whole reaches the table as
// itself; through anything else it would be a NULL, or replaced.
std::vector<int64_t> ParametersNotWrittenWhole(const std::vector<TProgramStep>& Program,
                                               const std::vector<int64_t>& Params);

// The columns into which Program writes the value of any of Params as it is
// (loaded straight into the column, or copied into it). Only these columns
// can receive a NaN bound to one of them: a NULL in any other column is a
// NULL the statement made or was given. A column is marked OnlyThese when
// every value written into it comes from Params, as it is (or from what Also
// allows besides).
std::vector<TWrittenColumn> ColumnsOfParameters(const std::vector<TProgramStep>& Program,
                                                const std::vector<int64_t>& Params,
                                                const TAlsoAllowed* Also = nullptr);

// The numbers among Params whose value a cast to text (CAST(? AS TEXT))
// reads. The engine leaves a text cast to text where it lies: where the
// parameter was bound, although it is now a text the statement made.
std::vector<int64_t> ParametersCastToText(const std::vector<TProgramStep>& Program,
                                          const std::vector<int64_t>& Params);

// For each GUID (its parameters, and the parameters bound as a text of the
// same characters), the columns into which Program writes it as it is. A
// column is OnlyThese where nothing else is written there that could be a
// text of the GUID's characters; ReadBack and MarkLost as for
// ColumnsOfParameters, ReadBack also where a parameter of the GUID that a
// cast to text reads reaches the column whole (the cast's text lies where
// the parameter's does). One pass over the program serves every GUID.
// HoldsNoText, when given, tells the columns of a virtual table (the
// engine's handle, the column's position) whose stored values are bytes or
// NULL, never a text.
std::vector<std::vector<TWrittenColumn>> ColumnsOfGuidParameters(
    const std::vector<TProgramStep>& Program, const std::vector<TGuidParameters>& Guids,
    const std::function<bool(uintptr_t, int64_t)>& HoldsNoText = {});

// The GUIDs (places in Guids) that Program may compare, as part of a row
// (DISTINCT, EXCEPT, INTERSECT, a probe of a temporary index), with a value
// that may be a text of the same characters: a parameter bound as such a
// text, such a constant, or a value the statement makes or reads from a
// table. The engine compares a GUID as its text, so one of the two rows
// would be taken for the other. HoldsNoText as for ColumnsOfGuidParameters.
std::vector<size_t> GuidsComparedWithTexts(
    const std::vector<TProgramStep>& Program, const std::vector<TGuidParameters>& Guids,
    const std::function<bool(uintptr_t, int64_t)>& HoldsNoText = {});

// The columns (by declared position) that every update Program makes in
// the virtual table Target (the engine's handle) hands the value it read
// from that column of the very row it updates, and nothing else on any
// path: columns the statement leaves as they are, though the engine may
// copy their values on the way (through a temporary table).
std::vector<int32_t> ColumnsWrittenBackAsRead(const std::vector<TProgramStep>& Program,
                                              uintptr_t Target);

// The columns (by declared position) into which some write Program makes
// in the virtual table Target may put the value of a column of a virtual
// table that IsFloat tells (engine handle, position) as it was read, on
// some path, or a value not followed to its end.
std::vector<int32_t> ColumnsCopyingFloat(const std::vector<TProgramStep>& Program, uintptr_t Target,
                                         const std::function<bool(uintptr_t, int64_t)>& IsFloat);

// The steps of programs the calls above have looked at on this thread so
// far: each step read to index a program, each step a register is followed
// back over. What following registers costs, for tests to bound.
size_t TraceStepsLookedAt();

}  // namespace ax
