// The plan of a scan over an Access table: which of the table's indexes
// narrows the conditions the engine hands over down to candidate rows, the
// range of that index's keys that holds every row the conditions may
// accept, and the share of the index the range covers, which decides
// between walking the index and reading the table in storage order.
//
// An index mostly only narrows: the engine checks the conditions again on
// each row the scan yields, so a plan may take more rows than they accept,
// never fewer. The exception are the conditions a plan marks Settled (see
// SettleConditions): the walk's key range holds exactly the rows they
// accept, and the engine leaves them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "access/CRVirtualData.h"
#include "jet/JetIndex.Keys.h"
#include "rtl/Types.h"

namespace ax {

class TJetDataPage;
class TJetDatabase;
class TJetIndex;
class TJetTable;

class TJetIndexPlanner {
 public:
  // Table and Database are the source's (not owned); Database gives the
  // PartialIndex setting and the page channel whose generation tells when
  // the table's indexes were read again.
  TJetIndexPlanner(TJetTable& ATable, TJetDatabase& ADatabase)
      : Table(ATable), Database(ADatabase) {}

  // At plan time (the values are not known yet): marks the items an index
  // serves (InIndex) and sets IndexItemCount; 0 when an index serves the
  // plan, -1 when none does.
  int32_t MarkServedItems(TVirtualConstraint& Constraint);

  // At plan time: the cost of the plan's cheapest road (about one unit per
  // row a scan reads) and the number of rows it yields, from the table's
  // stored row count and the key counts of its indexes.
  struct TEstimate {
    double Cost = 0;
    double Rows = 0;
  };
  TEstimate Estimate(const TVirtualConstraint& Constraint);

  // What the conditions of a plan leave of an index's keys: every key
  // (they narrow nothing), none, or the keys K with Lower <= K < Upper
  // (empty Upper: no end).
  enum TKeyRange { krWhole, krEmpty, krRange };

  // The road of one scan: the index it walks (nullptr: the table in
  // storage order) and the key range of that index.
  struct TScan {
    TJetIndex* Index = nullptr;
    TKeyRange Range = krWhole;
    TBytes Lower;
    TBytes Upper;
    // The range is one key of a unique index.
    bool OneKey = false;
    // The range holds one entry at most: OneKey, with a value that is no
    // NULL in every column, and every column a whole number (whose keys all
    // have the width of its type, so that no longer key starts with the
    // range's).
    bool OneEntry = false;
    // The entries of Index hold every column the engine reads: no row is
    // read.
    bool KeysOnly = false;
    // The share of Index's entries the range holds, as weighed (0 where
    // the road was taken without weighing).
    double Share = 0;
    // The leaf that holds Lower's place, found while weighing the range,
    // with the index page cache's ModCount then (a seek takes it while the
    // cache is unchanged); nullptr when none was found.
    TJetDataPage* LowerLeaf = nullptr;
    int32_t LowerLeafMod = -1;
    // No road: the whole table in storage order. The key buffers keep
    // their memory for the next road.
    void Reset() {
      Index = nullptr;
      Range = krWhole;
      OneKey = OneEntry = KeysOnly = false;
      Share = 0;
      LowerLeaf = nullptr;
      LowerLeafMod = -1;
      Lower.clear();
      Upper.clear();
    }
  };
  // One key range of an index: the keys K with Lower <= K < Upper (empty
  // Upper: no end).
  struct TKeyBounds {
    TBytes Lower;
    TBytes Upper;
  };
  // A test of an entry's key against the conditions on the last column of
  // its index, a whole number, for a walk whose key range stops at an
  // earlier column (a text equality is a range of keys, within which the
  // last column's keys do not follow in order): the walk then reads only
  // the rows of the entries it keeps. The column's bytes end the key: its
  // start byte then Width value bytes, or its null byte alone. The
  // conditions are comparisons, never true of NULL: an end that reads as
  // NULL alone is refused, one that reads as a value (and perhaps as NULL
  // too) is kept when that value lies in [Low, High] (bytes compared as the
  // keys order, so either direction), and one that reads as neither is kept
  // and its row tells. Only narrows: the engine checks every condition
  // again on the rows kept.
  struct TKeyTailTest {
    // 0: no test, every entry is kept.
    size_t Width = 0;
    bool Ascending = true;
    // The conditions hold for no value: every entry is refused.
    bool Empty = false;
    bool HasLow = false;
    bool HasHigh = false;
    uint8_t Low[8] = {};
    uint8_t High[8] = {};
    bool Keeps(const uint8_t* Key, size_t Length) const noexcept {
      if (Empty) return false;
      const uint8_t Start = Ascending ? 0x7F : 0x80, NullByte = Ascending ? 0x00 : 0xFF;
      const bool CanBeValue = Length > Width && Key[Length - Width - 1] == Start;
      if (!CanBeValue) return Length == 0 || Key[Length - 1] != NullByte;
      const uint8_t* Value = Key + Length - Width;
      return !(HasLow && std::memcmp(Value, Low, Width) < 0) &&
             !(HasHigh && std::memcmp(Value, High, Width) > 0);
    }
  };
  // The key tail test of a walk of Index for the conditions of Constraint
  // (with their values) into Test; Width 0 where none applies: the last
  // column is no whole number, no comparison names it, or the conditions
  // on the columns before it each give one value, so that the key range
  // bounds the last column itself.
  void KeyTailTestFor(TJetIndex& Index, const TVirtualConstraint& Constraint, TKeyTailTest& Test);

  // At filter time, with the values: the road of Constraint's scan, the
  // cheapest by the share of each candidate's entries it reads (an entry
  // whose key holds every column the engine reads costs far less than a
  // row read through it). A plan that asks for an order (OrderColumn)
  // always walks the index giving it; EJetError when there is none.
  // ReadsOnly, given at filter time: whether no statement running may write
  // (see WidenedShare), -1 until asked; without it the plan is weighed as
  // for a statement that may.
  void ChooseScan(const TVirtualConstraint& Constraint, TScan& Scan, int8_t* ReadsOnly = nullptr);
  // At filter time, of a plan whose item Item is an IN list (ntIn) with
  // Values: the road that walks, in one index, the key range of each value
  // as ChooseScan finds it for an equality, into Ranges in key order and
  // none overlapping another (Scan.Lower and Upper stay empty; krEmpty when
  // no value has a key). False when the list cannot be walked so (a value
  // that is no text on a text column, or no number on a whole-number one,
  // values whose roads differ or take the scan, a plan that asks for an
  // order): the plan's ChooseScan then reads the rows, leaving the list to
  // the engine. The item is as it was on return.
  bool ChooseListScan(TVirtualConstraint& Constraint, int32_t Item,
                      const std::vector<TVirtualValue>& Values, TScan& Scan,
                      std::vector<TKeyBounds>& Ranges, int8_t* ReadsOnly = nullptr);
  // Whether every page of the table fits in the room its page cache has
  // for pages read (the span of its owned pages, which bounds their
  // count): a walk then reads each page from the file at most once, as
  // the scan does, and finds it in memory at its later rows.
  bool PagesFitInCache();
  // How a filter learns whether no statement running may write (asked only
  // where a road depends on it: the answer looks at every statement of
  // the connection).
  void SetReadsOnlyCheck(std::function<bool()> Check) { ReadsOnlyCheck_ = std::move(Check); }

  // The key range of Index that holds every row the conditions of
  // Constraint may accept; OneKey: the range is one key of a unique index;
  // OneEntry: that key holds one entry at most (see TScan).
  // Exact: a bit per item (the first 64) whose condition every key of the
  // range satisfies exactly, as the engine compares (an integer column
  // against a number, a Decimal column against a number near a value of
  // its scale (see DecimalSpan), IS NULL and IS NOT NULL where the keys
  // tell NULL).
  TKeyRange CandidateRange(TJetIndex& Index, const TVirtualConstraint& Constraint, TBytes& Lower,
                           TBytes& Upper, bool* OneKey = nullptr, uint64_t* Exact = nullptr,
                           bool* OneEntry = nullptr);
  // At plan time: when one index alone may serve the plan, and either its
  // entries hold every column the engine reads or a walk of it reading the
  // rows is the road ChooseScan takes for the values known now, the
  // conditions its key range settles exactly for those values are marked
  // Settled, and that index (its position among the table's indexes)
  // becomes the plan's SettlingIndex: every scan of the plan walks it. A
  // plan that asks for an order settles nothing. OnlyReads: the statement
  // compiled writes no table; its road is then weighed as ChooseScan weighs
  // it at the filter while no running statement writes (a wider range is
  // walked), else as for one that may write.
  void SettleConditions(TVirtualConstraint& Constraint, bool OnlyReads = false);
  // The share of Index's entries whose keys K lie in Lower <= K < Upper,
  // estimated from the pages on the way to each bound (a few page reads);
  // -1 when the index cannot tell. A share found to be under Below may be
  // given as the bound found instead. LowerLeaf, when given, receives the
  // leaf that holds Lower's place (nullptr when none was reached).
  double KeyShare(TJetIndex& Index, const TBytes& Lower, const TBytes& Upper, double Below = 0,
                  TJetDataPage** LowerLeaf = nullptr);
  // How many times KeyShare weighed a range by reading its index (for
  // tests that show which roads are weighed).
  static std::atomic<int64_t> SharesWeighed;
  // The index that gives the engine's order of Column (display position):
  // a number, Decimal or Date/Time column leading an index that holds every
  // row the plan may yield (a Decimal index only where its keys order as
  // its values); failing that, SortingIndexFor's; nullptr when there is
  // none.
  TJetIndex* OrderIndexFor(int32_t Column, const TVirtualConstraint& Constraint);
  // An index whose last column is Column, a whole number that its keys
  // hold, and whose other columns each have an equality in the plan
  // (L = ? on an index of (L, T) for the order of T): the rows of its key
  // range come in T's order for each key of L, and a range may hold
  // several such keys (texts equal but for letter case), so a walk of it
  // sorts the range's entries by T read from their keys
  // (TJetVirtualCursor::First). nullptr when there is none.
  TJetIndex* SortingIndexFor(int32_t Column, const TVirtualConstraint& Constraint);
  // Whether the rows of the plan can come in the order of Column.
  bool CanWalkInOrder(const TVirtualConstraint& Constraint, int32_t Column);
  // Whether min() or max() of Column (a number column an index leads)
  // walks that index: with no conditions on other columns, always; else
  // when the walk, which stops at the first row that passes them, expects
  // to read fewer rows than the conditions' best range holds.
  bool WalksForMinMax(const TVirtualConstraint& Constraint, int32_t Column);
  // The columns (display positions, a bit each) whose values the keys of
  // Index hold in a form that reads back: its leading columns of the types
  // TJetKeyBuilder::DecodeColumn reads, up to the first other one.
  uint64_t KeyColumns(TJetIndex& Index);
  // Whether Index's entries hold every column the plan's engine reads.
  bool KeysHoldColumns(TJetIndex& Index, const TVirtualConstraint& Constraint) {
    return (Constraint.ColumnsUsed & ~KeyColumns(Index)) == 0;
  }
  // The index holding an entry for every row whose entries hold every
  // column the plan reads, the one with the narrowest keys; nullptr when
  // there is none.
  TJetIndex* EntriesForAllRows(const TVirtualConstraint& Constraint);

  // Whether the plan's scan yields at most one row, the only one its
  // conditions may accept, whatever their values: equalities on every
  // column of a unique index whose columns are whole numbers, with no order
  // asked and no rows skipped. A value of such an equality reaches the scan
  // as the engine compares it with the column (a text read as a number
  // where the engine reads it so), and then names one key of the index or
  // none: ChooseScan takes that key (or nothing), and a row outside it
  // differs from the value by the engine's own comparison too.
  bool YieldsOneRow(const TVirtualConstraint& Constraint);
  // Whether Column (display position) holds whole numbers (Byte, Integer,
  // Long, Big Integer).
  bool WholeNumberColumn(int32_t Column);
  // Whether an index may find the candidates of a LIKE on Column (display
  // position): a text column whose keys are built here leads one.
  bool NarrowsLike(int32_t Column);

  // The number of rows of the table. The table's stored count answers once
  // it matched a count of the entries of an index that lists every row (or
  // of the rows themselves) in the same generation of the page channel:
  // writes through this engine keep the two in step, while a file written
  // elsewhere may hold a stored count that is not the rows'.
  int64_t CountRows();
  // The index that count(DISTINCT) of Column (a display position) walks
  // instead of the rows: one of a table of this file whose keys lead with
  // the column, a whole number (its keys are its values one for one);
  // nullptr for any other column or table.
  TJetIndex* DistinctKeysIndex(int32_t Column);
  // count(DISTINCT) of Column, answered by the keys of its
  // DistinctKeysIndex: the number of distinct values other than NULL that
  // lead them. Raises EJetError where the column has no such index (the
  // table's definition changed after the statement was compiled).
  int64_t CountDistinctKeys(int32_t Column);
  // Whether every condition of Constraint (on Column alone, each a number
  // constant or IS NOT NULL) is settled exactly by the key range of
  // Column's DistinctKeysIndex: its rows are then those of the range.
  bool CountsKeysInRange(int32_t Column, const TVirtualConstraint& Constraint);
  // The rows whose Column meets every condition of Constraint (Distinct:
  // their distinct values), counted from the entries of that key range.
  // Raises EJetError where CountsKeysInRange no longer holds (the table's
  // definition changed after the statement was compiled).
  int64_t CountKeysInRange(int32_t Column, const TVirtualConstraint& Constraint, bool Distinct);

  // The share of an index's keys above which a key range is read by a scan
  // in storage order: reading a row through the index costs a few times
  // what a scan pays for it. (Benchmarks set it to compare both roads.)
  static double ScanShare;
  // The same share for a statement that only reads a table whose pages
  // fit in its page cache (PagesFitInCache): there the walk reads each page
  // from the file once and sorts each batch of its rows by place, and costs
  // less a row than the scan's positioning on every row of the table, so
  // only a range of every key (share 1) is scanned.
  static double CachedScanShare;

 private:
  // CandidateRange of Constraint through Index (Lower, Upper, Range), and
  // whether it settles every condition exactly (or none can hold).
  bool RangeSettles(TJetIndex& Index, const TVirtualConstraint& Constraint, TBytes& Lower,
                    TBytes& Upper, TKeyRange& Range);
  // The entries of Index whose keys lie in Lower <= K < Upper (empty
  // bounds: the whole index) and whose first column is not NULL, or with
  // Distinct the distinct values of that column among them.
  int64_t CountLeadingKeys(TJetIndex& Index, const TBytes& Lower, const TBytes& Upper,
                           bool Distinct);
  // The share of an index's keys above which the scan is taken, once a
  // range is found wider than ScanShare: CachedScanShare for a statement
  // that only reads (ReadsOnly, asked of ReadsOnlyCheck_ when -1) a table
  // whose pages fit in the page cache, else ScanShare. A write takes its
  // rows in the order it always took them (a scan's, past ScanShare), so
  // that it stores the same bytes.
  double WidenedShare(int8_t* ReadsOnly);
  std::function<bool()> ReadsOnlyCheck_;
  // Whether an index can find the candidates of the item's condition.
  bool Serves(const TVirtualConstraintItem& It);
  // The indexes that may serve the plan's conditions into Out: with
  // apNotUsed only the one whose columns are exactly the columns of the
  // conditions an index can serve; otherwise every index whose first
  // column such a condition names, those of the first condition first.
  // With Mark (the plan itself), the items on the columns whose keys the
  // conditions bind are marked InIndex.
  void FindCandidates(const TVirtualConstraint& Constraint, std::vector<TJetIndex*>& Out,
                      TVirtualConstraint* Mark = nullptr);
  // FindCandidates of the plan, kept per shape of plan (valid until the
  // next call).
  const std::vector<TJetIndex*>& Candidates(const TVirtualConstraint& Constraint);

  TJetTable& Table;
  TJetDatabase& Database;
  // The candidates of the last few shapes of plan: the items' columns,
  // operations and collations, while the page channel's generation stays
  // (a rollback of the file reads the table definitions again).
  struct TCandidates {
    std::vector<int32_t> Signature;
    int32_t Generation = -1;
    std::vector<TJetIndex*> Indexes;
  };
  static constexpr size_t kKeptShapes = 8;
  std::vector<TCandidates> Kept_;
  size_t NextKept_ = 0;
  std::vector<TJetIndex*> Unkept_;
  std::vector<int32_t> Signature_;
  // The generation in which the stored row count matched the rows (-1: none).
  int32_t CountGeneration_ = -1;
  // Key ranges of the candidates ChooseScan weighs, kept for their memory.
  TBytes Lower_;
  TBytes Upper_;
  // CandidateRange's key of the columns with one value each, kept for its
  // memory.
  TBytes Prefix_;
  // CandidateRange's key of a bound being weighed, kept for its memory.
  TBytes Key_;
  // KeyShare's bounds as entries, kept for their memory.
  TJetEntry ShareLow_;
  TJetEntry ShareHigh_;
  // The road ChooseScan last took for an equality of one whole-number
  // column with an integer, when it was one key of an index of that column
  // alone: the same shape of plan (the equality's place among the
  // conditions, the column, its collation, the columns read) takes that
  // index again for any integer, whose key is built at once (see
  // RepeatEquality). A unique index's key is taken unweighed; the key of
  // an index that is not unique, while it stays the plan's one candidate,
  // is weighed against the scan as ChooseScan weighs it. The plan's other
  // conditions are checked on that key's rows, as on the rows of any road.
  struct TEqualityRoad {
    int32_t Generation = -1;
    int32_t FieldIndex = -1;
    TVirtualCollationType Collation = vcBinary;
    int32_t IndexItemCount = 0;
    uint64_t ColumnsUsed = 0;
    TJetIndex* Index = nullptr;
    uint8_t TypeCode = 0;
    bool Ascending = true;
    bool KeysOnly = false;
    bool Unique = true;
    size_t Position = 0;
    size_t ItemCount = 0;
  };
  TEqualityRoad Equality_;
  // The item of Constraint at Position when it is an equality with an
  // integer, no other item names its column or is an IN list, and the plan
  // asks for no order and settles nothing; nullptr otherwise.
  static const TVirtualConstraintItem* IntegerEquality(const TVirtualConstraint& Constraint,
                                                       size_t Position);
  // Fills Scan from Equality_ when it holds for Constraint; false when it
  // does not (ChooseScan then weighs the candidates).
  bool RepeatEquality(const TVirtualConstraint& Constraint, TScan& Scan);
  // Keeps Scan as Equality_ when Constraint and Scan are of its kind.
  void KeepEquality(const TVirtualConstraint& Constraint, const TScan& Scan);
  // The key range of the integer N on an index of one whole-number column
  // of type TypeCode (its one key); false, both cleared, when N lies
  // outside the type (no key holds it).
  static bool IntegerPointRange(uint8_t TypeCode, bool Ascending, int64_t N, TBytes& Lower,
                                TBytes& Upper);
};

// Whether Op compares a column with a value (=, <>, <, <=, >, >=): such a
// comparison with NULL holds for no row.
bool IsComparisonOperation(TExpressionType Op);

}  // namespace ax
