// The table cursor: walks the rows of a table in storage order (page by page
// along the table's owned-pages map, row by row along each data page,
// skipping deleted rows) and searches them by value or by a set of
// conditions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jet/JetConsts.h"
#include "jet/JetTable.h"

namespace ax {

// Puts row ids in storage order: by page, then by row (their types ride
// along). Room is working room, kept by the caller from one call to the
// next.
void SortRowIdsByPlace(std::vector<TJetRowId>& Ids, std::vector<uint32_t>& Room);

class TJetCursor : public TObject {
  AX_CLASS(TJetCursor, TObject)
 public:
  // A cursor over the whole table.
  explicit TJetCursor(TJetTable* ATable);
  // A cursor over the rows after First up to Last.
  TJetCursor(TJetTable* ATable, const TJetRowId& First, const TJetRowId& Last);
  static std::unique_ptr<TJetCursor> CreateRange(TJetTable* ATable, const TJetRowId& First,
                                                 const TJetRowId& Last);
  ~TJetCursor() override;

  virtual TJetColumnMatcher GetDefaultColumnMatcher() { return jmSIMPLE; }
  // Search aids: none in storage order.
  virtual void* PrepareValueSearch(TJetColumn* Column, const TJetValue& Value);
  virtual void* PrepareSetSearch(const TJetColumnSet* Set);
  virtual bool ContinueSearch(TJetColumnMatcher Matcher, void* SearchAid);
  virtual bool FindNextRowByValue(TJetColumn* Column, const TJetValue& Value,
                                  TJetColumnMatcher Matcher, void* SearchAid);
  virtual bool FindNextRowBySet(const TJetColumnSet* Set, TJetColumnMatcher Matcher,
                                void* SearchAid);
  // The next live row after From, or LastRowId.
  virtual TJetRowId FindNextRowId(TJetRowState& State, const TJetRowId& From);
  virtual bool CheckKey(const TBytes& Key);
  // The current row with the named columns (nullptr: all); the caller owns it.
  virtual std::unique_ptr<TJetRow> GetCurrentRow(const TJetColumnSet* ColumnNames);
  // The id of the row the cursor stands on.
  virtual TJetRowId GetCurrentRowId() { return CurrentRowId; }
  virtual bool CurrentRowMatches(const TJetColumnSet* Set, TJetColumnMatcher Matcher);
  virtual bool FindFirstRowByValue(TJetColumn* Column, const TJetValue& Value);
  virtual bool FindFirstRow(const TJetColumnSet* Set);
  virtual bool FindNextRow(const TJetColumnSet* Set);
  virtual void Reset();

  TJetColumnMatcher GetColumnMatcher();
  // Moves to the next live row; false once the cursor is after the last row.
  bool MoveNext();
  bool Next();

  TJetTable* Table = nullptr;
  std::unique_ptr<TJetRowState> RowState;
  TJetRowId FirstRowId;
  TJetRowId LastRowId;
  TJetRowId CurrentRowId;
  TJetRowId PreviousRowId;
  int32_t CurrentPage = -1;
  int32_t PreviousPage = -1;
  TJetColumnMatcher ColumnMatcher = jmDEFAULT;

 private:
  // Restores the position after a failed search.
  void RestorePosition(const TJetRowId& SavedCurrent, const TJetRowId& SavedPrevious);
  // Runs Search (after Reset when FromStart); when it finds nothing or
  // raises, the cursor is back where it was.
  bool SearchKeepingPosition(bool FromStart, const std::function<bool()>& Search);
};

}  // namespace ax
