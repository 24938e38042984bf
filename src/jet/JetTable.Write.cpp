// Row writing: preparing the values of a row (defaults, auto numbers,
// calculated columns, required values), building its image in the layout
// the row reader decodes, choosing a data page with room, in-place and
// moved updates, deletes, and writing the table definition's counts back.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/CRFunctions.Text.h"
#include "jet/JetCursor.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.h"
#include "rtl/DateUtils.h"
#include "rtl/Platform.h"

namespace ax {

namespace {

// Whether a value is a floating-point NaN.
bool IsNaNValue(const TJetValue& V) {
  const uint16_t Kind = V.Value.VarType();
  return (Kind == varDouble || Kind == varSingle) && std::isnan(V.Value.AsDouble());
}

constexpr int32_t kMaxModCount = 2147483647;

// Whether a cell asks to keep the column's current value (an update) or to
// generate an auto number (an add).
[[gnu::always_inline]] inline bool IsKeepValue(const TJetValue* V) {
  if (!V) return false;
  const uint16_t T = V->Value.VarType();
  if (T == varString) return TJetValue::IsKeepValueText(V->Value.VString());
  if (T == varUString || T == varOleStr) return V->Value.VOleStr() == u"<KEEP_VALUE>";
  return false;
}

std::unique_ptr<TJetValue> CopyValue(const TJetValue* V) {
  if (!V) return std::make_unique<TJetValue>();
  return std::make_unique<TJetValue>(V->DataType, V->Value, V->Operator);
}

int32_t NextModCount(int32_t M) { return M >= kMaxModCount ? 0 : M + 1; }

// The order of two values of column C (jmSIMPLE); a value that cannot be
// compared as the column's type (a text that is no number) is a failure of
// the column, named.
int32_t CompareInColumn(const TJetColumn& C, const TJetValue& A, const TJetValue& B) {
  try {
    return TJetValue::Compare(A, B, *C.DataType, jmSIMPLE);
  } catch (Exception& E) {
    C.RethrowNamingColumn(E);
  }
}

// Whether Given stands for the value Stored holds in column C, so that an
// update keeps the stored bytes: two nulls, values equal in the column, the
// double a Currency amount reads as, or a Date/Time value's millisecond. A
// double holds few amounts exactly; the one an amount reads as, handed
// back, is that amount and not the neighbour it rounds to (nor, at the ends
// of the type, an overflow).
bool SameAsStored(const TJetColumn& C, const TJetValue& Stored, const TJetValue& Given) {
  if (Stored.IsNull() || Given.IsNull()) return Stored.IsNull() == Given.IsNull();
  if (C.TypeCode == jdtCurrency && Given.Value.VarType() == varDouble &&
      Stored.Value.VarType() == varCurrency && Stored.Value.AsDouble() == Given.Value.AsDouble())
    return true;
  // A date given for a Date/Time column is a date text read, which holds
  // the instant to the millisecond: in the same millisecond as the stored
  // day count (which another program, or a number given, may make finer)
  // it is that value, read back.
  if (C.TypeCode == jdtOle) {
    // Bytes are the same bytes in whatever form they come (the engine's
    // blob, the stored long value).
    try {
      return TJetColumn::ValueToBytes(Stored) == TJetColumn::ValueToBytes(Given);
    } catch (const Exception&) {
      // A value of another kind compares as the column compares it.
    }
  }
  // Bytes are no value of a date or number column, not even bytes that
  // spell the value it holds: they reach the codec, which refuses them.
  if ((C.TypeCode == jdtDateTime || C.TypeCode == jdtDateTimeExt ||
       TJetDataType::IsNumeric(C.TypeCode)) &&
      Given.HoldsBytes())
    return false;
  TTimeStamp A, B;
  if (C.TypeCode == jdtDateTime && Given.Value.VarType() == varDate &&
      Stored.Value.VarType() == varDate && TryDateTimeToTimeStamp(Stored.Value.AsDateTime(), A) &&
      TryDateTimeToTimeStamp(Given.Value.AsDateTime(), B) && A.Date == B.Date && A.Time == B.Time)
    return true;
  return CompareInColumn(C, Stored, Given) == 0;
}

// Whether a row's auto number is one no add or update may give: a Long of
// zero or below (random numbers, a counter that wrapped) or none at all.
// A row keeps such a number as it is while an update leaves it alone.
bool HeldOnlyAutoNumber(const TJetColumn& C, const TJetValue& Stored) {
  return C.TypeCode == jdtLong && (Stored.IsNull() || Stored.GetAsInteger() <= 0);
}

// A number given for a column whose order against the stored one is
// that of the two numbers alone, as CompareInColumn finds it: a whole
// number for a whole-number column, a double for a Single or a Double
// column. nkNone for every other pair, which is compared as values.
TNumberKind NumberKindOf(const TJetColumn& C, const TJetValue& Given) {
  const uint16_t T = Given.Value.VarType();
  switch (C.TypeCode) {
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt: return T == varInt64 || T == varInteger ? nkInteger : nkNone;
    case jdtSingle:
    case jdtDouble: return T == varDouble ? nkFloat : nkNone;
    default: return nkNone;
  }
}

// A Long Integer and a Double as the column decodes them; the little-endian
// values of their own width (nearly every one) without a call.
int32_t StoredLong(TByteView Bytes, bool LE) {
  if (LE && Bytes.size() == 4) return static_cast<int32_t>(UnpackUnsigned(Bytes.data(), 4, joLITTLE_ENDIAN));
  return TJetColumn::BytesToInteger(Bytes, LE);
}

double StoredDouble(TByteView Bytes, bool LE) {
  if (LE && Bytes.size() == 8) return std::bit_cast<double>(UnpackUnsigned(Bytes.data(), 8, joLITTLE_ENDIAN));
  return TJetColumn::BytesToDouble(Bytes, LE);
}

// The stored number of column C, decoded as the column reads it.
void ReadStoredNumber(const TJetColumn& C, TByteView Bytes, bool LE, TStoredNumber& Out) {
  switch (C.TypeCode) {
    case jdtByte: Out.Integer = TJetColumn::BytesToByte(Bytes); break;
    case jdtInteger: Out.Integer = TJetColumn::BytesToSmallInt(Bytes, LE); break;
    case jdtLong: Out.Integer = StoredLong(Bytes, LE); break;
    case jdtBigInt: Out.Integer = TJetColumn::BytesToInt64(Bytes, LE); break;
    case jdtSingle: Out.Float = TJetColumn::BytesToSingle(Bytes, LE); break;
    case jdtDouble: Out.Float = StoredDouble(Bytes, LE); break;
    default: Out.Float = TJetColumn::BytesToDouble(Bytes, LE); break;
  }
}

// Whether the given value equals the stored number: the same whole number,
// or the same floating number (0 and -0 are equal, a NaN equals nothing).
bool SameNumber(const TStoredNumber& Stored, const TJetValue& Given) {
  if (Stored.Kind == nkInteger) return Stored.Integer == Given.Value.AsInt64();
  return Stored.Float == Given.Value.AsDouble();
}

// The stored bytes of a number that NumberKindOf compared as a number,
// written little-endian at Out (Room bytes) as the column's codec writes
// them: a whole number within the column's range in its width, a double of
// a Double column as its eight bytes. False for any other value (a Single,
// a number out of range), which the codec writes or refuses.
// Inline at both its calls: it writes a value of every in-place row update.
[[gnu::always_inline]] inline bool WriteStoredNumber(const TJetColumn& C, TNumberKind Kind,
                                                     const TJetValue& Given, uint8_t* Out, int32_t Room) {
  uint64_t Bits = 0;
  int32_t Width = 0;
  if (Kind == nkFloat) {
    if (C.TypeCode != jdtDouble) return false;
    // -0 is stored as 0, as the codec stores it.
    const double D = Given.Value.AsDouble();
    Bits = std::bit_cast<uint64_t>(D == 0.0 ? 0.0 : D);
    Width = 8;
  } else if (Kind == nkInteger) {
    const int64_t X = Given.Value.AsInt64();
    switch (C.TypeCode) {
      case jdtByte: Width = X >= 0 && X <= UINT8_MAX ? 1 : 0; break;
      case jdtInteger: Width = X >= INT16_MIN && X <= INT16_MAX ? 2 : 0; break;
      case jdtLong: Width = X >= INT32_MIN && X <= INT32_MAX ? 4 : 0; break;
      case jdtBigInt: Width = 8; break;
      default: break;
    }
    Bits = static_cast<uint64_t>(X);
  }
  if (Width == 0 || Width > Room) return false;
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(Out, &Bits, static_cast<size_t>(Width));
  else
    for (int32_t I = 0; I < Width; ++I) Out[I] = static_cast<uint8_t>(Bits >> (8 * I));
  return true;
}

// Whether a calculated column of the list refers to the column named.
bool IsReferred(const TJetColumns& Calculated, const std::string& Name) {
  for (const TJetColumn* X : Calculated.Items)
    for (const std::string& D : X->Dependencies)
      if (SameText(D, Name)) return true;
  return false;
}

// The stored form of a value; a value the column's type cannot take is an
// engine error like every other failure of a row write.
TBytes EncodeColumnValue(TJetColumn& C, const TJetValue& V, int32_t RoomLeft) {
  try {
    return C.WriteValue(V, RoomLeft, true);
  } catch (const EJetError&) {
    throw;
  } catch (const EVariantTypeCastError& E) {
    // A value of a kind the column cannot hold at all (a number for a
    // Binary column): the value's fault, not the file's.
    throw EJetValueError(E.Message());
  } catch (const Exception& E) {
    throw EJetError(E.Message());
  }
}

// The update a single row write runs in: the database's open one, or one
// of its own, committed when the write succeeds and rolled back when it
// fails. A failure inside an update this write does not own marks that
// update as failed when pages were already changed, so that it can only be
// rolled back.
class TRowWriteUpdate {
 public:
  explicit TRowWriteUpdate(TJetDatabase& ADb) : Db(ADb) {
    if (!Db.PageChannel) throw EJetError("Database is not open");
    // A database opened read-only takes no writes, also when its file could.
    if (Db.ReadOnly) throw EJetError("Database \"%s\" is opened read-only", {Db.FileName});
    Own = !Db.InUpdate;
    Writes = Db.PageChannel->WriteCount;
    if (Own) Db.BeginUpdate(false);
    // Between row writes of a longer update (a cascade's write runs inside
    // the write of another row, and an update of its own starts clean).
    if (!Own && Depth() == 0 && Db.CascadeDepth == 0) Db.BoundChangedIndexPages();
    ++Depth();
  }
  ~TRowWriteUpdate() { --Depth(); }
  TRowWriteUpdate(const TRowWriteUpdate&) = delete;
  TRowWriteUpdate& operator=(const TRowWriteUpdate&) = delete;

  void Commit() {
    if (!Own || Db.ExplicitUpdate) return;
    try {
      Db.CommitUpdate();
    } catch (...) {
      // The commit writes the changed index pages first; when that fails
      // the write's own update is rolled back like any failed write.
      if (Db.InUpdate) Fail();
      throw;
    }
  }
  // The writes since the channel's count From leave the file sound whether
  // or not the row write goes on (a data page chosen for a row: a full one
  // taken off the free-space map, a new empty one the table owns). When
  // the write had written nothing before them, a failure after them fails a
  // longer update only when it writes more.
  void KeepWritesSince(int64_t From) noexcept {
    if (Db.PageChannel && Writes == From) Writes = Db.PageChannel->WriteCount;
  }
  void Fail() noexcept {
    if (Own && !Db.ExplicitUpdate) {
      try {
        Db.RollbackUpdate();
      } catch (...) {
        Db.FailUpdate();
      }
    } else if (Db.PageChannel && Db.PageChannel->WriteCount != Writes) {
      Db.FailUpdate();
    }
  }

 private:
  // Row writes under way in this thread (a cascade's inside its row's).
  static int32_t& Depth() {
    thread_local int32_t N = 0;
    return N;
  }

  TJetDatabase& Db;
  bool Own = false;
  int64_t Writes = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Row operations

// Marks a row slot deleted (both flags: a slot with only the first flag is
// the live target of a moved row for other readers, which list it).
void TJetTable::MarkRowSlotDeleted(const TJetRowId& Id) {
  const TJetFormat& F = *Database->Format;
  std::unique_ptr<TJetByteBuffer> Page = Database->AcquireBuffer();
  try {
    Database->PageChannel->ReadPage(*Page, Id.Page);
    if (Id.Row < 0 || Id.Row >= GetPageRowCount(*Page))
      throw EJetError("Given RowId is invalid: {%d:%d}", {Id.Page, Id.Row});
    const int64_t EntryPos = F.OffsetRowsStart + static_cast<int64_t>(Id.Row) * F.RowLocationSize;
    Page->PutShortAt(EntryPos, static_cast<uint16_t>(Page->GetShortAt(EntryPos)) | kRowDeleted | kRowOverflow);
    WriteDataPage(*Page, Id.Page);
  } catch (...) {
    Database->ReleaseBuffer(std::move(Page));
    throw;
  }
  Database->ReleaseBuffer(std::move(Page));
  ReleaseRowSpace(Id.Page);
}

// The stored definitions of the row's long values that live in LVAL rows,
// by column index (empty where the value is null, inline or not long).
static std::vector<TBytes> OutOfRowLongValues(TJetTable& T, TJetColumns& Columns,
                                              TJetByteBuffer& Data, TJetRowState& State) {
  std::vector<TBytes> Defs(static_cast<size_t>(Columns.GetCount()));
  const bool LE = Data.ByteOrder == joLITTLE_ENDIAN;
  for (int32_t I = 0; I < Columns.GetCount(); ++I) {
    TJetColumn* C = Columns.GetItem(I);
    if (C->TypeCode != jdtMemo && C->TypeCode != jdtOle) continue;
    TBytes Def;
    if (T.ReadColumnBytes(Data, *C, State, Def) && C->IsLongValueOutOfRow(Def, LE))
      Defs[static_cast<size_t>(I)] = std::move(Def);
  }
  return Defs;
}

static void FreeLongValues(TJetColumns& Columns, const std::vector<TBytes>& Defs, bool LittleEndian) {
  for (size_t I = 0; I < Defs.size(); ++I)
    if (!Defs[I].empty()) Columns.GetItem(static_cast<int32_t>(I))->FreeLongValue(Defs[I], LittleEndian);
}

// The values of a positional set under the column names, as the
// relationship checks and the indexes take them (a view: the values stay
// the set's).
static std::unique_ptr<TJetColumnSet> NamedView(TJetColumns& Columns, TJetColumnSet& Values) {
  auto V = std::make_unique<TJetColumnSet>(true, Columns.GetCount());
  for (int32_t I = 0; I < Columns.GetCount(); ++I) {
    V->SetName(I, Columns.GetItem(I)->Name);
    V->SetValue(I, Values.GetValue(I));
  }
  return V;
}

std::unique_ptr<TJetColumnSet> TJetTable::TakeNamedView(TJetColumnSet& Values) {
  std::unique_ptr<TJetColumnSet> V = std::move(SpareNamedView_);
  const int32_t N = Columns->GetCount();
  if (!V || V->GetCount() != N) return NamedView(*Columns, Values);
  for (int32_t I = 0; I < N; ++I) {
    TJetColumnSet::TEntry& E = V->Entries[static_cast<size_t>(I)];
    // The view owns none of its values: the last row's are let go, unfreed.
    (void)E.Value.release();
    const std::string& Name = Columns->GetItem(I)->Name;
    if (E.Name != Name) E.Name = Name;
    E.Value.reset(Values.GetValue(I));
  }
  return V;
}

void TJetTable::CheckRowPagesForWrite(const TJetRowId& Header, const TJetRowId& Data) {
  // The row's one page as the last in-place update here left it (every
  // update of a run of rows of one page): checked before that update.
  if (Header.Page == Data.Page)
    if (const TJetPageHolder* H = HeldWritePage(Header.Page); H && IsUpdatedImage(*H, Header.Page)) return;
  // Out of line: the run of rows above sets up none of it.
  const auto Check = [&]() __attribute__((noinline)) {
    TJetPageChannel& Channel = *Database->PageChannel;
    // Each page once; one the write state holds as it is now is checked
    // there, unless it is the image an in-place update wrote after that check.
    std::unique_ptr<TJetByteBuffer> Page;
    try {
      const int32_t Pages[2] = {Header.Page, Data.Page};
      for (int32_t K = 0; K < (Header.Page == Data.Page ? 1 : 2); ++K) {
        const int32_t N = Pages[K];
        if (TJetPageHolder* H = HeldWritePage(N)) {
          if (!IsUpdatedImage(*H, N)) CheckPageForWrite(*H->Buffer, N, true);
          continue;
        }
        if (!Page) Page = Database->AcquireBuffer();
        Channel.ReadPage(*Page, N);
        CheckPageForWrite(*Page, N, true);
      }
    } catch (...) {
      Database->ReleaseBuffer(std::move(Page));
      throw;
    }
    if (Page) Database->ReleaseBuffer(std::move(Page));
  };
  Check();
}

TJetRowState& TJetTable::WriteState() {
  if (!WriteState_) WriteState_ = CreateRowState();
  return *WriteState_;
}

void TJetTable::CheckIndexesWritable() {
  // Refused before anything is written: an index whose keys this engine
  // cannot build as the file's other readers order them.
  for (const auto& D : IndexDatas) D->CheckWritable();
}

namespace {

// Rolls a chain of index changes back while another error is on its way.
void RollbackIndexChanges(TJetDatabase& Db, TJetPendingChange* Chain) noexcept {
  if (!Chain) return;
  try {
    TJetIndexData::RollbackAll(Chain);
  } catch (...) {
    // The error that made the rollback necessary is the one reported; an
    // index left half-restored fails the update, which can then only be
    // rolled back (which reloads the indexes).
    Db.FailUpdate();
  }
}

std::vector<TJetIndexData*> AllIndexData(const TJetIndexDatas& Datas) {
  std::vector<TJetIndexData*> All;
  All.reserve(Datas.size());
  for (const auto& D : Datas) All.push_back(D.get());
  return All;
}

// The index changes of one row change: one pending change per index data,
// chained in the order of the table's index data, all prepared (nulls and
// uniqueness checked) before any is committed. On failure nothing stays
// changed. The chain is returned committed, so that a row write failing
// afterwards can take the entries back out.
std::unique_ptr<TJetPendingChange> ApplyIndexChanges(TJetDatabase& Db,
                                                     const std::vector<TJetIndexData*>& Datas,
                                                     TJetColumnSet* Old, TJetColumnSet* New,
                                                     const TJetRowId& RowId) {
  // What the indexes' trees were at the start: a failure that changed
  // none of them (a damaged page met on the way to a leaf) leaves the
  // update usable.
  std::vector<uint64_t> Marks;
  Marks.reserve(Datas.size());
  for (TJetIndexData* D : Datas) Marks.push_back(D->PageCache->Changes());
  const auto Changed = [&] {
    for (size_t I = 0; I < Datas.size(); ++I)
      if (Datas[I]->PageCache->Changes() != Marks[I]) return true;
    return false;
  };
  std::unique_ptr<TJetPendingChange> Chain;
  try {
    for (TJetIndexData* D : Datas) {
      Chain = TJetPendingChange::Create(D, std::move(Chain));
      if (Old)
        D->PrepareUpdateRow(Old, RowId, New, Chain.get());
      else
        D->PrepareAddRow(New, RowId, Chain.get());
    }
    TJetIndexData::CommitAll(Chain.get());
  } catch (const EJetConstraintError&) {
    // Refused before anything was applied: the rollback restores all.
    RollbackIndexChanges(Db, Chain.get());
    throw;
  } catch (...) {
    // Any other failure may have stopped inside a change of the tree: the
    // update fails, so that nothing of it can be committed.
    RollbackIndexChanges(Db, Chain.get());
    if (Changed()) Db.FailUpdate();
    throw;
  }
  return Chain;
}

}  // namespace

std::unique_ptr<TJetColumnSet> TJetTable::ExpandColumnSet(TJetColumnSet& Values) {
  const int32_t N = Columns->GetCount();
  auto R = std::make_unique<TJetColumnSet>(false, N);
  for (int32_t I = 0; I < N; ++I) {
    // An entry without a value, and every column past the given ones, is
    // left out (and takes its default in an add).
    const TJetValue* V = I < Values.GetCount() ? Values.PeekValue(I) : nullptr;
    if (I < Values.GetCount()) R->SetName(I, Values.GetName(I));
    R->SetValue(I, V ? CopyValue(V) : TJetValue::LeftOut());
  }
  return R;
}

TJetRowId TJetTable::AddRow(TJetColumnSet& Values) {
  // A row that is not stored leaves the last auto number as it was: a
  // statement that skips a row (OR IGNORE) still reports the key of the
  // last row it did store.
  const int64_t Before = Database->LastAutoNumber;
  Database->LastAutoNumber = 0;
  TRowWriteUpdate Update(*Database);
  TJetRowId Id;
  try {
    Id = AddRowInUpdate(Values, [&](int64_t From) { Update.KeepWritesSince(From); });
  } catch (...) {
    Database->LastAutoNumber = Before;
    Update.Fail();
    throw;
  }
  Update.Commit();
  return Id;
}

TJetRowId TJetTable::AddRowInUpdate(TJetColumnSet& Given,
                                     const std::function<void(int64_t)>& PageChosen) {
  CheckDefinitionForWrite();
  std::unique_ptr<TJetColumnSet> Widened;
  TJetColumnSet* Set = &Given;
  if (Given.GetCount() < Columns->GetCount()) {
    Widened = ExpandColumnSet(Given);
    Set = Widened.get();
  }
  // Defaults for the columns the caller left out; an explicit Null stays
  // null (and a required column refuses it below).
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    const TJetValue* V = Set->PeekValue(I);
    // A calculated column's value is computed: one given would be dropped,
    // whatever it is (a NaN too).
    if (C->IsCalculated && !C->IsAutoNumber && V && !V->IsNull())
      throw EJetError("Column \"%s\" is calculated and cannot be set", {NulEscaped(C->Name, '"')});
    // A NaN is refused by the column it was given for, before an auto
    // number or a calculated column made from it would fail in its stead.
    if (V) C->RefuseNaN(*V);
    if (C->IsAutoNumber) continue;
    if (!V || V->IsLeftOut()) ApplyDefaultValue(*C, *Set);
  }
  // Auto numbers. Only a number this call generated is taken back on
  // failure, and only while the counter still holds it.
  int32_t Generated = 0;
  bool DidGenerate = false;
  for (TJetColumn* C : AutoNumberColumns->Items) {
    TJetValue* V = Set->GetValue(C->Index);
    if (V->IsNull() || IsKeepValue(V)) {
      std::unique_ptr<TJetValue> N = NextAutoNumber(*C);
      if (C->TypeCode == jdtLong && !DidGenerate) {
        Generated = AutoNumber;
        DidGenerate = true;
      }
      RecordLastAutoNumber(*C, *N);
      Set->SetValue(C->Index, std::move(N));
    } else {
      CheckAutoNumber(*C, *V);
      RecordLastAutoNumber(*C, *V);
    }
  }
  try {
    CheckIndexesWritable();
    ComputeCalculatedColumns(*Set);
    CheckRequiredValues(*Set);
    StoreNullYesNoAsNo(*Set);
    // The rows this one refers to must exist; checked before anything is
    // written.
    // One named view serves the relationship checks and the indexes: the
    // values do not change between them.
    std::unique_ptr<TJetColumnSet> Named;
    // Given back for the next row however this one ends.
    struct TGiveBack {
      std::unique_ptr<TJetColumnSet>& View;
      std::unique_ptr<TJetColumnSet>& Spare;
      ~TGiveBack() {
        if (View && !Spare) Spare = std::move(View);
      }
    } GiveBack{Named, SpareNamedView_};
    if (!IndexDatas.empty()) {
      Named = TakeNamedView(*Set);
      try {
        GetForeignKeyEnforcer().AddRow(*Named);
      } catch (const EJetRelationshipError&) {
        // A row that both duplicates a key and misses its parent is refused
        // for its key first, as a conflict, which a statement's conflict
        // clause (OR IGNORE) may resolve; the keys are checked under the id
        // after every row's, which no stored entry has.
        for (const auto& D : IndexDatas) D->CheckUpdateRow(Named.get(), LastRowId);
        throw;
      }
    }
    // Long values too long for the row are stored while the image is built,
    // before the indexes take the row's entries: the keys are checked
    // before the first of them (BeforeLongValueRows).
    KeysToCheck_ = Named.get();
    std::unique_ptr<TJetByteBuffer> Image;
    try {
      Image = BuildRowImage(*Set, 0);
    } catch (...) {
      KeysToCheck_ = nullptr;
      throw;
    }
    KeysToCheck_ = nullptr;
    const int32_t Len = static_cast<int32_t>(Image->Limit);
    if (Len > Database->Format->MaxRowSize) throw EJetError("Row size %d is too large", {Len});
    const int64_t BeforePageChoice = Database->PageChannel->WriteCount;
    TJetByteBuffer& Page = GetPageForRow(Len, nullptr, -1);
    const int32_t PageNumber = DataPageHolder->PageNumber;
    if (!IsAddedImage(Page, PageNumber)) CheckPageForWrite(Page, PageNumber, true);
    PageChosen(BeforePageChoice);
    // Index entries are made here, before the row is stored, under the slot
    // the page gives the row (a new one, or a deleted row's).
    const int32_t NewRow = NextRowNumber(Page, Len);
    std::unique_ptr<TJetPendingChange> Chain;
    if (Named)
      Chain = ApplyIndexChanges(*Database, AllIndexData(IndexDatas), nullptr, Named.get(),
                                MakeRowId(PageNumber, NewRow));
    int32_t Row = 0;
    try {
      Row = AddRowToPage(Page, Len, 0);
      if (Row != NewRow) throw EJetError("Row {%d:%d} was stored as row %d", {PageNumber, NewRow, Row});
      std::memcpy(Page.Data() + Page.GetPosition(), Image->Data(), static_cast<size_t>(Len));
      WriteDataPage(Page, PageNumber);
    } catch (...) {
      // No index may list a row that was not stored.
      RollbackIndexChanges(*Database, Chain.get());
      throw;
    }
    ModCount = NextModCount(ModCount);
    // The holder's image is the page as just written: the next add finds it
    // current instead of reading it again.
    if (DataPageHolder->Buffer.get() == &Page && DataPageHolder->PageNumber == PageNumber) {
      DataPageHolder->ModCount = ModCount;
      AddedImage_ = {PageNumber, ModCount, DataPageHolder->Generation};
    }
    Database->ReleaseBuffer(std::move(Image));
    WriteDefinitionCounts(1);
    // The caller's set receives what was stored.
    if (Widened)
      for (int32_t I = 0; I < Given.GetCount(); ++I)
        Given.SetValue(I, CopyValue(Set->PeekValue(I)));
    return MakeRowId(PageNumber, Row);
  } catch (...) {
    if (DidGenerate && AutoNumber == Generated) --AutoNumber;
    throw;
  }
}

void TJetTable::UpdateRow(const TJetRowId& RowId, TJetColumnSet& Values) {
  Database->LastAutoNumber = 0;
  CheckRowId(RowId);
  TRowWriteUpdate Update(*Database);
  try {
    UpdateRowInUpdate(RowId, Values);
  } catch (...) {
    Update.Fail();
    throw;
  }
  Update.Commit();
}

void TJetTable::UpdateRowInUpdate(const TJetRowId& RowId, TJetColumnSet& Given) {
  // Set when this call ends (a nested update of the table, a cascade of a
  // relationship to itself, does not decide it): true only for a row
  // written in place.
  struct TInPlaceMark {
    bool& Flag;
    bool InPlace = false;
    ~TInPlaceMark() { Flag = InPlace; }
  } Mark{UpdatedInPlace_};
  const TKeptNote KeptAsBefore = std::exchange(KeptAsBefore_, TKeptNote());
  CheckDefinitionForWrite();
  TJetRowState& State = WriteState();
  State.Reset();
  // The row's own bytes, held by the write state until it is positioned
  // again (the relationship cascades below may do so: it is read anew).
  TJetByteBuffer* Data = PositionAtRowBytes(State, RowId);
  CheckRowStatus(State);
  if (!Data) throw EJetError("Given RowId is invalid: {%d:%d}", {RowId.Page, RowId.Row});
  int32_t OldStart = static_cast<int32_t>(Data->MarkPos);
  const int32_t OldSize = static_cast<int32_t>(Data->Limit - Data->MarkPos);
  const TJetRowId DataRowId = State.GetFinalRowId();
  // The page image the row's place was read from, and the channel's
  // writes until then.
  const TJetByteBuffer* LocatedIn = State.FinalBuffer;
  const int64_t LocatedAt = Database->PageChannel->WriteCount;
  CheckRowPagesForWrite(RowId, DataRowId);

  if (UpdateFixedColumnsInPlace(RowId, Given, *Data, State, OldStart, OldSize, DataRowId, LocatedIn,
                                LocatedAt, KeptAsBefore)) {
    Mark.InPlace = true;
    return;
  }

  std::unique_ptr<TJetColumnSet> Widened;
  TJetColumnSet* Set = &Given;
  if (Given.GetCount() < Columns->GetCount()) {
    Widened = ExpandColumnSet(Given);
    Set = Widened.get();
  }
  // The stored values: kept values are taken from them, the change test
  // compares against them, and the row's index entries are found by them.
  // An auto number is compared like any other column: a change of a key
  // that relationships use must reach their checks and cascades.
  const int32_t N = Columns->GetCount();
  TJetColumnSet Old(false, N);
  // Columns that keep their stored value: unchanged without a comparison.
  std::vector<bool> ColumnKept(static_cast<size_t>(N), false);
  for (int32_t I = 0; I < N; ++I) {
    TJetColumn* C = Columns->GetItem(I);
    Old.SetName(I, C->Name);
    std::unique_ptr<TJetValue> Cur = ReadColumnValue(*Data, *C, State);
    if (!Cur) Cur = std::make_unique<TJetValue>();
    TJetValue* V = Set->GetValue(I);
    bool Kept = false;
    if (IsKeepValue(V) && (C->IsAutoNumber || V->DataType == jdtNull)) {
      Set->SetValue(I, CopyValue(Cur.get()));
      V = Set->GetValue(I);
      Kept = true;
      // A calculated column is computed again below from the new values.
      ColumnKept[static_cast<size_t>(I)] = !C->IsCalculated;
    } else if (C->IsCalculated && (IsNaNValue(*V) || !SameAsStored(*C, *Cur, *V))) {
      // The value of a calculated column is computed from the row: a value
      // given for it would be dropped while the write reports it done (a
      // NaN equals no value the row holds).
      throw EJetError("Column \"%s\" is calculated and cannot be set", {NulEscaped(C->Name, '"')});
    } else {
      C->RefuseNaN(*V);
    }
    if (C->IsAutoNumber) {
      // Only a number new to the row is checked: the one it holds stays,
      // left alone or given again.
      const bool Held = HeldOnlyAutoNumber(*C, *Cur) &&
                        (Kept || (V->IsNull() ? Cur->IsNull()
                                              : !Cur->IsNull() && CompareInColumn(*C, *V, *Cur) == 0));
      if (!Held) CheckAutoNumber(*C, *V);
      RecordLastAutoNumber(*C, *V);
    }
    Old.SetValue(I, std::move(Cur));
  }
  CheckIndexesWritable();
  std::vector<uint8_t> CalcKept;
  if (CalculatedColumns->GetCount() != 0) {
    // The calculated columns are made from the values as their columns
    // store them: a fixed-size value that stands for the stored one (the
    // double a Currency amount reads as) takes the stored value first, or
    // it would be stored anew as the amount its double rounds to (or
    // overflow at the ends of the type).
    for (int32_t I = 0; I < N; ++I) {
      TJetColumn* C = Columns->GetItem(I);
      const TJetValue* V = Set->GetValue(I);
      if (ColumnKept[static_cast<size_t>(I)] || C->IsCalculated || C->IsVariableLength || V->IsNull())
        continue;
      try {
        if (!SameAsStored(*C, *Old.GetValue(I), *V)) continue;
      } catch (const Exception&) {
        // A value the column cannot compare fails the write further on.
        continue;
      }
      Set->SetValue(I, CopyValue(Old.GetValue(I)));
      ColumnKept[static_cast<size_t>(I)] = true;
    }
    PrepareCalculatedColumns();
    CalcKept = UnchangedCalculatedColumns(Old, *Set, ColumnKept);
    for (int32_t I = 0; I < N; ++I)
      if (CalcKept[static_cast<size_t>(I)]) {
        Set->SetValue(I, CopyValue(Old.GetValue(I)));
        ColumnKept[static_cast<size_t>(I)] = true;
      }
  }
  ComputeCalculatedColumns(*Set, CalcKept.empty() ? nullptr : &CalcKept);
  CheckRequiredValues(*Set);
  StoreNullYesNoAsNo(*Set);

  // A change is any difference in the stored value: nulls are equal to each
  // other, and text compares by its code units, not by the collation (an
  // update that only changes case is written). A fixed-size value equal to
  // the stored one (a -0 given over a stored 0) is replaced by the stored
  // one: the row keeps its bytes and the indexes, which are only touched
  // for changed columns, keep a key made from them. A row with no change is
  // not written at all, so both ways leave the same bytes. Equal values of
  // the variable-length types are stored alike.
  std::vector<bool> ColumnChanged(static_cast<size_t>(N), false);
  bool Changed = false;
  for (int32_t I = 0; I < N; ++I) {
    if (ColumnKept[static_cast<size_t>(I)]) continue;
    TJetColumn* C = Columns->GetItem(I);
    const TJetValue* OldV = Old.GetValue(I);
    const TJetValue* NewV = Set->GetValue(I);
    const bool Differs = !SameAsStored(*C, *OldV, *NewV);
    ColumnChanged[static_cast<size_t>(I)] = Differs;
    Changed = Changed || Differs;
    if (!Differs && !C->IsVariableLength && !NewV->IsNull()) Set->SetValue(I, CopyValue(OldV));
  }
  // A Decimal, Single or Double zero that an earlier version stored with
  // its sign ("-0") is written again as the zero it reads as, by any update
  // of its row (one that sets the values the row holds too): the indexes
  // over its column move the row's entries from the signed zero's keys to
  // the new ones. Its value stays 0, so no relationship sees a change.
  std::vector<bool> KeyRewritten = ColumnChanged;
  const bool ValuesChanged = Changed;
  // The columns of such a zero the update leaves at 0, with their bytes.
  std::vector<std::pair<int32_t, TBytes>> SignedZeros;
  for (int32_t I = 0; I < N; ++I) {
    TJetColumn* C = Columns->GetItem(I);
    TByteView Stored;
    if (HoldsSignedZero(*Data, *C, State, Stored)) {
      if (!ColumnChanged[static_cast<size_t>(I)])
        SignedZeros.emplace_back(I, TBytes(Stored.begin(), Stored.end()));
      KeyRewritten[static_cast<size_t>(I)] = true;
      Changed = true;
    }
  }
  if (!Changed) return;

  // Long values that stay the same keep their LVAL rows: the row takes its
  // stored definition again instead of a fresh copy of the bytes. The rows
  // of the others are freed once the new row is written.
  std::vector<TBytes> Superseded = OutOfRowLongValues(*this, *Columns, *Data, State);
  std::vector<TBytes> Kept(Superseded.size());
  for (int32_t I = 0; I < N; ++I) {
    TBytes& Def = Superseded[static_cast<size_t>(I)];
    if (Def.empty()) continue;
    TJetColumn* C = Columns->GetItem(I);
    const TJetValue* OldV = Old.GetValue(I);
    const TJetValue* NewV = Set->GetValue(I);
    // A calculated column keeps its long value only when it stays.
    const bool CalcStays = !CalcKept.empty() && CalcKept[static_cast<size_t>(I)];
    if (OldV->IsNull() || NewV->IsNull() || (C->IsCalculated && !CalcStays)) continue;
    if (!CalcStays && !SameAsStored(*C, *OldV, *NewV)) continue;
    Kept[static_cast<size_t>(I)] = std::move(Def);
    Def.clear();
  }
  // A calculated column that stays keeps its bytes: a value read and
  // encoded again may differ from them (a Decimal result keeps the scale
  // it was stored with, its trailing zeros).
  for (int32_t I = 0; I < static_cast<int32_t>(CalcKept.size()); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    if (!CalcKept[static_cast<size_t>(I)] || !C->IsVariableLength || C->TypeCode == jdtMemo ||
        C->TypeCode == jdtOle || Old.GetValue(I)->IsNull())
      continue;
    TBytes Bytes;
    if (ReadColumnBytes(*Data, *C, State, Bytes) && !Bytes.empty())
      Kept[static_cast<size_t>(I)] = std::move(Bytes);
  }

  // A text the update leaves as it is keeps its stored bytes: encoded
  // again from what it reads as, a text whose bytes are no text of the
  // file's code page (read one byte per character) would come back as
  // other bytes, and a text stored in another form (compressed or not)
  // would change form.
  for (int32_t I = 0; I < N; ++I) {
    TJetColumn* C = Columns->GetItem(I);
    if (ColumnChanged[static_cast<size_t>(I)] || C->IsCalculated || !C->IsVariableLength ||
        !TJetDataType::IsText(C->TypeCode) || !Kept[static_cast<size_t>(I)].empty() ||
        Old.GetValue(I)->IsNull() || Set->GetValue(I)->IsNull())
      continue;
    TBytes Bytes;
    if (ReadColumnBytes(*Data, *C, State, Bytes) && !Bytes.empty())
      Kept[static_cast<size_t>(I)] = std::move(Bytes);
  }

  // Index entries change only in the indexes whose columns changed: the
  // others list the row under the same key and row id as before (a row
  // that moves keeps its row id). The new keys are checked before anything
  // changes (a cascade, an old entry taken out of its index): an update
  // refused for its key leaves every page as it was, so that a statement
  // failing on it undoes itself alone and the transaction goes on.
  bool KeepSignedZeros = false;
  const auto TouchedBy = [&](const std::vector<bool>& Rewritten) {
    std::vector<TJetIndexData*> R;
    for (const auto& D : IndexDatas)
      for (const TJetIndexColumn& K : D->Columns)
        if (K.Column && K.Column->Index >= 0 && K.Column->Index < N &&
            Rewritten[static_cast<size_t>(K.Column->Index)]) {
          R.push_back(D.get());
          break;
        }
    return R;
  };
  std::vector<TJetIndexData*> Touched = TouchedBy(KeyRewritten);
  std::unique_ptr<TJetColumnSet> Named;
  if (!Touched.empty()) {
    Named = NamedView(*Columns, *Set);
    try {
      for (TJetIndexData* D : Touched) D->CheckUpdateRow(Named.get(), RowId);
    } catch (const EJetUniquenessError&) {
      // A signed zero that another row's 0 keys already (both read as 0,
      // which earlier versions let in) stays as it is, bytes and keys: the
      // file holds the two rows already, and moving its keys would make a
      // duplicate it does not hold. Only where no index over its column
      // changes for another reason; else the refusal stands.
      if (SignedZeros.empty()) throw;
      std::vector<bool> Rest = KeyRewritten;
      for (const auto& Z : SignedZeros) Rest[static_cast<size_t>(Z.first)] = false;
      std::vector<TJetIndexData*> Others = TouchedBy(Rest);
      for (const TJetIndexData* D : Others)
        for (const TJetIndexColumn& K : D->Columns)
          for (const auto& Z : SignedZeros)
            if (K.Column && K.Column->Index == Z.first) throw;
      for (TJetIndexData* D : Others) D->CheckUpdateRow(Named.get(), RowId);
      if (!ValuesChanged) return;
      Touched = std::move(Others);
      if (Touched.empty()) Named.reset();
      KeepSignedZeros = true;
    }
  }
  if (KeepSignedZeros)
    for (auto& Z : SignedZeros)
      if (static_cast<size_t>(Z.first) < Kept.size())
        Kept[static_cast<size_t>(Z.first)] = std::move(Z.second);

  // Relationship checks and cascades run while this row still holds its
  // old values; they may change other tables' rows and pages. Only a change
  // of a relationship's key column has any.
  bool KeyChanged = false;
  if (!IndexDatas.empty())
    for (const TJetColumn* C : GetForeignKeyEnforcer().KeyColumns)
      KeyChanged = KeyChanged || (C && C->Index >= 0 && C->Index < N && ColumnChanged[static_cast<size_t>(C->Index)]);
  if (KeyChanged) {
    GetForeignKeyEnforcer().UpdateRow(Old, *NamedView(*Columns, *Set));
    State.Reset();
    Data = PositionAtRowBytes(State, RowId);
    // A row added on the page meanwhile may have packed its rows: the row
    // keeps its number and bytes, not necessarily its place on the page.
    if (!Data || !SameRowId(State.GetFinalRowId(), DataRowId) ||
        static_cast<int32_t>(Data->Limit - Data->MarkPos) != OldSize)
      throw EJetError("Row {%d:%d} moved while its relationships were updated", {RowId.Page, RowId.Row});
    OldStart = static_cast<int32_t>(Data->MarkPos);
  }
  const bool LittleEndian = Data->ByteOrder == joLITTLE_ENDIAN;
  std::unique_ptr<TJetByteBuffer> Image = BuildRowImage(*Set, OldSize, &Kept);
  const int32_t Len = static_cast<int32_t>(Image->Limit);
  if (Len > Database->Format->MaxRowSize) throw EJetError("Row size %d is too large", {Len});
  // Index entries are changed here, before the row is written.
  std::unique_ptr<TJetPendingChange> Chain;
  if (Named) Chain = ApplyIndexChanges(*Database, Touched, &Old, Named.get(), RowId);
  try {
    WriteUpdatedRow(RowId, *Image, Len, OldStart, OldSize, DataRowId);
  } catch (...) {
    // The entries go back to the stored row.
    RollbackIndexChanges(*Database, Chain.get());
    throw;
  }
  ModCount = NextModCount(ModCount);
  Database->ReleaseBuffer(std::move(Image));
  FreeLongValues(*Columns, Superseded, LittleEndian);
  WriteDefinitionCounts(0);
  if (Widened)
    for (int32_t I = 0; I < Given.GetCount(); ++I) Given.SetValue(I, CopyValue(Set->PeekValue(I)));
}

bool TJetTable::HoldsSignedZero(TJetByteBuffer& Data, TJetColumn& C, TJetRowState& State,
                                TByteView& Stored) {
  if ((C.TypeCode != jdtNumeric && C.TypeCode != jdtSingle && C.TypeCode != jdtDouble) || C.IsCalculated)
    return false;
  bool Negative = false;
  return ReadColumnView(Data, C, State, Stored) &&
         C.IsZeroImage(Stored, Data.ByteOrder == joLITTLE_ENDIAN, &Negative) && Negative;
}

bool TJetTable::UpdateFixedColumnsInPlace(const TJetRowId& RowId, TJetColumnSet& Given,
                                          TJetByteBuffer& Data, TJetRowState& State,
                                          int32_t OldStart, int32_t OldSize,
                                          const TJetRowId& DataRowId,
                                          const TJetByteBuffer* LocatedIn, int64_t LocatedAt,
                                          const TKeptNote& KeptAsBefore) {
  const int32_t N = Columns->GetCount();
  if (Given.GetCount() != N || CalculatedColumns->GetCount() != 0) return false;
  // The columns set, each with its stored value; anything else goes the
  // way of every other update. Nothing changes before the checks of that
  // way have been made in the same order. The lists are the table's own,
  // kept from one update to the next: the rows of one statement keep and
  // set the same columns, so the columns are sorted once for all of them.
  TInPlaceUpdate& U = InPlace_;
  if (static_cast<int32_t>(U.Writable.size()) != N) {
    // Which columns can take a value in place: a fixed-length value of its
    // own bytes that no index and no relationship keys by.
    U.Writable.assign(static_cast<size_t>(N), 0);
    U.Places.assign(static_cast<size_t>(N), TInPlaceUpdate::TFixedPlace());
    U.SignedZeroColumns.clear();
    U.Kept.clear();
    for (int32_t I = 0; I < N; ++I) {
      const TJetColumn* C = Columns->Items[static_cast<size_t>(I)];
      if (!C->IsVariableLength && !C->IsMaskBoolean() && C->DataType && C->FixedOffset >= 0) {
        const int32_t Length = C->DataType->EffectiveLength(C->Length);
        if (Length >= 0)
          U.Places[static_cast<size_t>(I)] = {Database->Format->RowFixedDataStart + C->FixedOffset, Length};
      }
      bool Fits = !C->IsVariableLength && !C->IsMaskBoolean() && !C->IsAutoNumber && !C->IsCalculated &&
                  C->DataType && C->FixedOffset >= 0;
      for (const auto& D : IndexDatas)
        for (const TJetIndexColumn& K : D->Columns) Fits = Fits && K.Column != C;
      if (!IndexDatas.empty())
        for (const TJetColumn* K : GetForeignKeyEnforcer().KeyColumns) Fits = Fits && K != C;
      U.Writable[static_cast<size_t>(I)] = Fits ? 1 : 0;
      if ((C->TypeCode == jdtNumeric || C->TypeCode == jdtSingle || C->TypeCode == jdtDouble) &&
          !C->IsCalculated)
        U.SignedZeroColumns.push_back(I);
    }
  }
  // The columns this row keeps; a row that keeps others than the row
  // before sorts the columns again.
  const auto RowKeeps = [&](int32_t I) -> uint8_t {
    const TJetValue* V = Given.Entries[static_cast<size_t>(I)].Value.get();
    return V && (V->DataType == jdtNull || Columns->Items[static_cast<size_t>(I)]->IsAutoNumber) &&
           IsKeepValue(V);
  };
  bool SameShape = static_cast<int32_t>(U.Kept.size()) == N;
  if (SameShape && KeptAsBefore.Set == &Given && KeptAsBefore.Refilled && U.KeptOf == &Given) {
    // The set as this way last told it, but for the entries refilled.
    for (const int32_t I : *KeptAsBefore.Refilled)
      SameShape = SameShape && I >= 0 && I < N && U.Kept[static_cast<size_t>(I)] == RowKeeps(I);
  } else {
    for (int32_t I = 0; I < N && SameShape; ++I) SameShape = U.Kept[static_cast<size_t>(I)] == RowKeeps(I);
  }
  U.KeptOf = &Given;
  if (!SameShape) {
    U.Kept.resize(static_cast<size_t>(N));
    for (int32_t I = 0; I < N; ++I) U.Kept[static_cast<size_t>(I)] = RowKeeps(I);
    U.Sets.clear();
    U.KeptAutoNumbers.clear();
    U.KeptChecks.clear();
    U.Fits = true;
    for (int32_t I = 0; I < N; ++I) {
      const TJetColumn* C = Columns->Items[static_cast<size_t>(I)];
      if (!U.Kept[static_cast<size_t>(I)]) {
        U.Fits = U.Fits && U.Writable[static_cast<size_t>(I)];
        U.Sets.push_back(I);
        continue;
      }
      if (C->IsAutoNumber) U.KeptAutoNumbers.push_back(I);
      if (C->Required || (!C->AllowZeroLength && TJetDataType::IsText(C->TypeCode))) U.KeptChecks.push_back(I);
    }
    U.Fits = U.Fits && !U.Sets.empty();
  }
  if (!U.Fits) return false;
  const bool LE = Data.ByteOrder == joLITTLE_ENDIAN;
  // The stored bytes of column I, as ReadColumnView finds them (false for
  // a null): a column of the fixed area straight from its place in the
  // row; a row too short for it goes the way that names the fault.
  // The null mask is read where the row holds it; a row that cannot hold
  // it goes that way, which names the fault.
  const TJetStoredNullMask InPlaceMask = StoredNullMask(Data);
  const TJetNullMask* Mask = InPlaceMask.Held ? nullptr : State.GetNullMask(Data);
  const auto IsNull = [&](int32_t N) { return Mask ? Mask->IsNullNumber(N) : InPlaceMask.IsNullNumber(N); };
  const auto ViewOf = [&](int32_t I, TByteView& Bytes) {
    TJetColumn& C = *Columns->Items[static_cast<size_t>(I)];
    const TInPlaceUpdate::TFixedPlace& P = U.Places[static_cast<size_t>(I)];
    if (P.Length < 0) return ReadColumnView(Data, C, State, Bytes);
    if (IsNull(C.ColumnNumber)) return false;
    const int64_t Pos = Data.MarkPos + P.At;
    if (Data.MarkPos < 0 || Pos + P.Length > Data.Limit) return ReadColumnView(Data, C, State, Bytes);
    Bytes = Data.ViewAt(Pos, P.Length);
    return true;
  };
  for (const int32_t I : U.SignedZeroColumns) {
    TByteView Stored;
    bool Negative = false;
    if (ViewOf(I, Stored) && Columns->Items[static_cast<size_t>(I)]->IsZeroImage(Stored, LE, &Negative) &&
        Negative)
      return false;
  }
  for (const int32_t I : U.Sets) {
    const TJetValue* V = Given.PeekValue(I);
    if (!V || V->IsNull()) return false;
  }
  if (U.Stored.size() < U.Sets.size()) U.Stored.resize(U.Sets.size());
  U.Numbers.resize(U.Sets.size());
  for (size_t K = 0; K < U.Sets.size(); ++K) {
    // A value read sets both fields; a column without one leaves this way.
    TJetColumn& C = *Columns->Items[static_cast<size_t>(U.Sets[K])];
    TStoredNumber& Number = U.Numbers[K];
    Number.Kind = NumberKindOf(C, *Given.PeekValue(U.Sets[K]));
    if (Number.Kind == nkNone) {
      TJetValue& Stored = U.Stored[K];
      if (!ReadColumnValueInto(Data, C, State, Stored) || Stored.IsNull()) return false;
      continue;
    }
    // A whole number or a floating one is read as the column decodes it,
    // without a value built for it.
    TByteView Bytes;
    if (!ViewOf(U.Sets[K], Bytes)) return false;
    ReadStoredNumber(C, Bytes, LE, Number);
  }
  // The checks of the kept columns, in the order of every other update:
  // an auto number is recorded as the row's; then a required column must
  // hold a value and a text that takes no empty string must not be one.
  TJetValue& Cur = U.Current;
  const auto ReadCurrent = [&](TJetColumn& C) {
    Cur.DataType = jdtNull;
    Cur.Value = Variant::Null();
    return ReadColumnValueInto(Data, C, State, Cur);
  };
  for (const int32_t I : U.KeptAutoNumbers) {
    TJetColumn* C = Columns->Items[static_cast<size_t>(I)];
    // A counted key (a Long) is read from its four bytes, as the column
    // decodes it; any other, or a null one, through the column.
    TByteView Bytes;
    if (C->TypeCode == jdtLong && !C->IsVariableLength && !C->IsCalculated && ViewOf(I, Bytes) &&
        Bytes.size() == 4) {
      const int32_t Number = StoredLong(Bytes, LE);
      // A number above 0 counts for the counter; one of 0 or below is only
      // held (the check of a Long, without its value converted twice).
      if (Number > 0 && Number > AutoNumber) AutoNumber = Number;
      RecordLastLongAutoNumber(*C, Number);
      continue;
    }
    ReadCurrent(*C);
    if (!HeldOnlyAutoNumber(*C, Cur)) CheckAutoNumber(*C, Cur);
    RecordLastAutoNumber(*C, Cur);
  }
  // The indexes' keys depend on the definition alone: once they passed,
  // they pass for every row until it is read again.
  if (!U.IndexesWritable) {
    CheckIndexesWritable();
    U.IndexesWritable = true;
  }
  for (const int32_t I : U.KeptChecks) {
    TJetColumn* C = Columns->Items[static_cast<size_t>(I)];
    const bool Text = !C->AllowZeroLength && TJetDataType::IsText(C->TypeCode);
    // A UTF-16 text whose bytes hold its characters plainly is empty
    // exactly when they hold none: it is told without decoding it (each
    // unit is a character there, and no half pair can refuse the read).
    // Any other text is decoded, as a read of it would.
    if (Text && C->TypeCode == jdtText && !C->IsCalculated && C->TextIsUtf16()) {
      TByteView Bytes;
      if (!ReadColumnView(Data, *C, State, Bytes)) {
        if (C->Required) throw EJetConstraintError("Missing value for required column \"%s\"", {NulEscaped(C->Name, '"')});
        continue;
      }
      if (const TJetColumn::TPlainChars Plain = TJetColumn::PlainUtf16Chars(Bytes); Plain.Width) {
        if (Plain.Chars.empty())
          throw EJetConstraintError("Zero length string is not allowed for column \"%s\"", {NulEscaped(C->Name, '"')});
        continue;
      }
    }
    TJetCheckedValueSink& Checked = U.Checked;
    Checked.Reset();
    const bool Read = ReadColumnValueTo(Data, *C, State, Checked);
    if (C->Required && (!Read || Checked.IsNull()))
      throw EJetConstraintError("Missing value for required column \"%s\"", {NulEscaped(C->Name, '"')});
    if (Text && Read && !Checked.IsNull() && Checked.IsEmptyText())
      throw EJetConstraintError("Zero length string is not allowed for column \"%s\"", {NulEscaped(C->Name, '"')});
  }
  // Only the columns whose value changes are written: one equal to its
  // stored value (a -0 given over a stored 0) keeps its bytes, as it does
  // when nothing in the row changes and the row is not written at all.
  // Each entry is set below.
  if (U.Changed.size() != U.Sets.size()) U.Changed.resize(U.Sets.size());
  bool Changed = false;
  for (size_t K = 0; K < U.Sets.size(); ++K) {
    TJetColumn* C = Columns->Items[static_cast<size_t>(U.Sets[K])];
    const TJetValue& V = *Given.PeekValue(U.Sets[K]);
    const TStoredNumber& Number = U.Numbers[K];
    // A NaN is refused by its column before it is compared with the stored
    // value, as a write of the whole row refuses it.
    C->RefuseNaN(V);
    U.Changed[K] = Number.Kind == nkNone ? !SameAsStored(*C, U.Stored[K], V) : !SameNumber(Number, V);
    Changed = Changed || U.Changed[K];
  }
  if (!Changed) return true;

  const TJetFormat& F = *Database->Format;
  TJetPageHolder* Through = nullptr;
  // The page the write state holds as the cache has it, the row found in
  // that image with no page written since: only the changed columns' bytes
  // go into it, each as a row image would hold it (the value, zeros after
  // it), and the cache takes the span they cover. A value the column's
  // codec writes otherwise takes the way of the whole row image.
  TJetPageChannel& Channel = *Database->PageChannel;
  if (TJetPageHolder* Held = HeldWritePage(DataRowId.Page);
      Held && Held->Buffer.get() == LocatedIn && LocatedAt == Channel.WriteCount &&
      Held->ChannelWrites == Channel.WriteCount && OldStart >= 0 &&
      OldStart + OldSize <= Held->Buffer->GetBufferSize()) {
    // The changed columns' bytes, one after the other in the order of Sets.
    uint8_t Bytes[64];
    size_t Used = 0;
    bool Fits = true;
    int32_t Lo = OldSize, Hi = 0;
    for (size_t K = 0; K < U.Sets.size() && Fits; ++K) {
      if (!U.Changed[K]) continue;
      const int32_t I = U.Sets[K];
      const TInPlaceUpdate::TFixedPlace& P = U.Places[static_cast<size_t>(I)];
      const TJetValue* V = Given.PeekValue(I);
      Fits = V && P.Length >= 0 && P.At >= 0 && P.At + P.Length <= OldSize &&
             Used + static_cast<size_t>(P.Length) <= sizeof Bytes;
      if (!Fits) break;
      std::memset(Bytes + Used, 0, static_cast<size_t>(P.Length));
      Fits = WriteStoredNumber(*Columns->Items[static_cast<size_t>(I)], U.Numbers[K].Kind, *V, Bytes + Used,
                               P.Length);
      Used += static_cast<size_t>(P.Length);
      Lo = std::min(Lo, P.At);
      Hi = std::max(Hi, P.At + P.Length);
    }
    if (Fits && Lo < Hi) {
      TJetByteBuffer& Page = *Held->Buffer;
      size_t From = 0;
      for (size_t K = 0; K < U.Sets.size(); ++K) {
        if (!U.Changed[K]) continue;
        const TInPlaceUpdate::TFixedPlace& P = U.Places[static_cast<size_t>(U.Sets[K])];
        std::memcpy(Page.Data() + OldStart + P.At, Bytes + From, static_cast<size_t>(P.Length));
        From += static_cast<size_t>(P.Length);
      }
      try {
        // The cache's image is the holder's but for those bytes.
        WriteDataPageRange(Page, DataRowId.Page, OldStart + Lo, OldStart + Hi);
      } catch (...) {
        // The image holds values the page in the cache does not.
        Held->Invalidate();
        throw;
      }
      Held->ModCount = ModCount;
      Held->ChannelWrites = Channel.WriteCount;
      Through = Held;
    }
  }
  // The row image is built in a buffer the table keeps for these writes.
  if (!Through) {
    if (!U.Image) U.Image = Database->AcquireBuffer();
    TJetByteBuffer* Image = U.Image.get();
    if (Image->GetBufferSize() < OldSize) Image->SetSize(OldSize);
    Image->Restart();
    std::memcpy(Image->Data(), Data.Data() + Data.MarkPos, static_cast<size_t>(OldSize));
    for (size_t K = 0; K < U.Sets.size(); ++K) {
      if (!U.Changed[K]) continue;
      const int32_t I = U.Sets[K];
      TJetColumn& Column = *Columns->Items[static_cast<size_t>(I)];
      const TJetValue& Value = *Given.GetValue(I);
      const int32_t At = F.RowFixedDataStart + Column.FixedOffset;
      const int32_t Len = Column.DataType->EffectiveLength(Column.Length);
      // The column's bytes as a whole row image holds them: the value,
      // zeros after it.
      if (Len >= 0 && At + Len <= OldSize) {
        std::memset(Image->Data() + At, 0, static_cast<size_t>(Len));
        if (WriteStoredNumber(Column, U.Numbers[K].Kind, Value, Image->Data() + At, Len)) continue;
      }
      const TBytes Bytes = EncodeColumnValue(Column, Value, F.MaxRowSize);
      if (Len < 0 || At + Len > OldSize || static_cast<int32_t>(Bytes.size()) > Len)
        throw EJetError("Value size %d is too large", {static_cast<int32_t>(Bytes.size())});
      std::memset(Image->Data() + At, 0, static_cast<size_t>(Len));
      if (!Bytes.empty()) std::memcpy(Image->Data() + At, Bytes.data(), Bytes.size());
    }
    Image->Limit = OldSize;
    Through = WriteUpdatedRow(RowId, *Image, OldSize, OldStart, OldSize, DataRowId, LocatedIn, LocatedAt);
  }
  ModCount = NextModCount(ModCount);
  if (Through) {
    // The holder has the page as written, and the write kept the layout
    // that passed the page check before it: the next update of a row of
    // the page finds both without reading or checking the page again.
    Through->ModCount = ModCount;
    UpdatedImage_ = {DataRowId.Page, ModCount, Through->Generation};
  }
  WriteDefinitionCounts(0);
  return true;
}

TJetPageHolder* TJetTable::WriteUpdatedRow(const TJetRowId& RowId, TJetByteBuffer& RowImage,
                                           int32_t Len, int32_t OldStart, int32_t OldSize,
                                           const TJetRowId& DataRowId,
                                           const TJetByteBuffer* LocatedIn, int64_t LocatedAt) {
  const TJetByteBuffer* Image = &RowImage;
  const TJetFormat& F = *Database->Format;
  TJetPageChannel& Channel = *Database->PageChannel;
  if (Len <= OldSize) {
    TJetPageHolder* H = HeldWritePage(DataRowId.Page);
    if (H && H->ChannelWrites == Channel.WriteCount) {
      // The write state holds the page as the cache has it, and no page was
      // written since: the row goes into that image, which is then written,
      // with no copy of the page read out of the cache first.
      TJetByteBuffer& Page = *H->Buffer;
      // The row's place is where it was found unless a page was written
      // since, or it was found in another image.
      if (&Page != LocatedIn || LocatedAt != Channel.WriteCount) {
        int32_t Start = 0, End = 0;
        GetDataPageRowBounds(Page, F, DataRowId.Row, Start, End);
        if (Start != OldStart || End - Start != OldSize)
          throw EJetError("Row {%d:%d} moved while it was written", {RowId.Page, RowId.Row});
      }
      std::memcpy(Page.Data() + OldStart, Image->Data(), static_cast<size_t>(Len));
      try {
        // The cache's image is the holder's but for the row's bytes.
        WriteDataPageRange(Page, DataRowId.Page, OldStart, OldStart + Len);
      } catch (...) {
        // The image holds a row the page in the cache does not.
        H->Invalidate();
        throw;
      }
      H->ModCount = ModCount;
      H->ChannelWrites = Channel.WriteCount;
      return H;
    }
    // In place, on the page that holds the data (the overflow target of a
    // row moved before).
    std::unique_ptr<TJetByteBuffer> Page = Database->AcquireBuffer();
    try {
      Channel.ReadPage(*Page, DataRowId.Page);
      // Only over the row's own bytes, where the page says they are now.
      int32_t Start = 0, End = 0;
      GetDataPageRowBounds(*Page, F, DataRowId.Row, Start, End);
      if (Start != OldStart || End - Start != OldSize)
        throw EJetError("Row {%d:%d} moved while it was written", {RowId.Page, RowId.Row});
      std::memcpy(Page->Data() + OldStart, Image->Data(), static_cast<size_t>(Len));
      WriteDataPage(*Page, DataRowId.Page);
    } catch (...) {
      Database->ReleaseBuffer(std::move(Page));
      throw;
    }
    Database->ReleaseBuffer(std::move(Page));
  } else {
    // Moved: the data goes to a page with room; the header row becomes a
    // pointer to it.
    TJetByteBuffer& Target = GetPageForRow(Len, nullptr, -1);
    const int32_t TargetPage = DataPageHolder->PageNumber;
    CheckPageForWrite(Target, TargetPage, true);
    const int32_t TargetRow = AddRowToPage(Target, Len, kRowDeleted);
    std::memcpy(Target.Data() + Target.GetPosition(), Image->Data(), static_cast<size_t>(Len));
    std::unique_ptr<TJetByteBuffer> Own;
    TJetByteBuffer* Header = &Target;
    if (TargetPage != RowId.Page) {
      Own = Database->AcquireBuffer();
      Channel.ReadPage(*Own, RowId.Page);
      Header = Own.get();
    }
    int32_t HStart = 0, HEnd = 0;
    GetDataPageRowBounds(*Header, F, RowId.Row, HStart, HEnd);
    if (HEnd - HStart < 4)
      throw EJetError("Row {%d:%d} is too short to point to its moved data",
                      {RowId.Page, RowId.Row});
    Header->PutByteAt(HStart, static_cast<uint8_t>(TargetRow));
    Header->SetPos(HStart + 1);
    Header->PutInt3(TargetPage, joLITTLE_ENDIAN);
    Header->ZeroFill(HStart + 4, HEnd);
    const int64_t EntryPos = F.OffsetRowsStart + static_cast<int64_t>(RowId.Row) * F.RowLocationSize;
    Header->PutShortAt(EntryPos,
                       static_cast<uint16_t>(Header->GetShortAt(EntryPos)) | kRowOverflow);
    if (Own) {
      WriteDataPage(*Own, RowId.Page);
      Database->ReleaseBuffer(std::move(Own));
    }
    WriteDataPage(Target, TargetPage);
    // The data of a row moved before is superseded: its slot is deleted.
    if (!SameRowId(DataRowId, RowId)) MarkRowSlotDeleted(DataRowId);
  }
  return nullptr;
}

void TJetTable::DeleteRow(const TJetRowId& RowId) {
  Database->LastAutoNumber = 0;
  CheckRowId(RowId);
  TRowWriteUpdate Update(*Database);
  try {
    DeleteRowInUpdate(RowId);
  } catch (...) {
    Update.Fail();
    throw;
  }
  Update.Commit();
}

TJetTable::TComplexValueRows TJetTable::FindComplexValueRows(TJetColumn& Column, int32_t OwnerId) {
  const int32_t Id = Column.ComplexId;
  // The column's row of the catalog of complex columns names the flat table
  // of its values and the type table whose columns are the value columns.
  TJetTable* Catalog = Database->GetTable("MSysComplexColumns");
  TJetCursor Info(Catalog);
  TJetColumnSet Key;
  Key.AddInteger("ComplexID", Id);
  if (!Info.FindFirstRow(&Key))
    throw EJetError("Could not find complex column info for complex column with id %d", {Id});
  const std::unique_ptr<TJetRow> Row = Info.GetCurrentRow(nullptr);
  if (!Row) throw EJetError("Could not find complex column info for complex column with id %d", {Id});
  const int32_t Owner = Row->GetInteger("ConceptualTableID");
  if (Owner != GetDefinitionPage())
    throw EJetError("Found complex column for table %d but expected table %d", {Owner, GetDefinitionPage()});
  const int32_t TypePage = Row->GetInteger("ComplexTypeObjectID");
  const int32_t FlatPage = Row->GetInteger("FlatTableID");
  TJetTable* Type = Database->GetTableByPage("", TypePage, 0, 0);
  TJetTable* Flat = Type ? Database->GetTableByPage("", FlatPage, 0, 0) : nullptr;
  // A flat table holds plain values: one with complex columns of its own (a
  // damaged catalog naming this table, say) would make the delete of its
  // rows delete rows again without end.
  if (!Type || !Flat || Flat->GetColumns()->FindByType(jdtComplex))
    throw EJetError("Could not find supporting tables (%d, %d) for complex column with id %d",
                    {TypePage, FlatPage, Id});
  // The flat table's columns that the type table lacks hold the value's own
  // id (the last auto-number) and the owner's complex id (the last other
  // Long Integer).
  TJetColumn* OwnerKey = nullptr;
  bool HasId = false;
  TJetColumns* FlatColumns = Flat->GetColumns();
  for (int32_t I = 0; I < FlatColumns->GetCount(); ++I) {
    TJetColumn* C = FlatColumns->GetItem(I);
    if (Type->GetColumns()->FindByName(C->Name)) continue;
    if (C->IsAutoNumber) HasId = true;
    else if (C->TypeCode == jdtLong) OwnerKey = C;
  }
  if (!OwnerKey || !HasId)
    throw EJetError("Could not find expected columns in flat table %s for complex column with id %d",
                    {Flat->Name, Id});
  TComplexValueRows R{Flat, {}};
  TJetCursor Values(Flat);
  TJetColumnSet Owned;
  Owned.AddInteger(OwnerKey->Name, OwnerId);
  for (bool Found = Values.FindFirstRow(&Owned); Found; Found = Values.FindNextRow(&Owned))
    R.Rows.push_back(Values.GetCurrentRowId());
  return R;
}

bool TJetTable::DeleteComplexValues(TJetByteBuffer& Data, TJetRowState& State) {
  std::vector<TComplexValueRows> Found;
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    if (C->TypeCode != jdtComplex) continue;
    const std::unique_ptr<TJetValue> V = ReadColumnValue(Data, *C, State);
    if (!V || V->IsNull()) continue;
    Found.push_back(FindComplexValueRows(*C, V->Value.AsInteger()));
  }
  bool Deleted = false;
  for (const TComplexValueRows& F : Found)
    for (const TJetRowId& Id : F.Rows) {
      F.Flat->DeleteRow(Id);
      Deleted = true;
    }
  return Deleted;
}

void TJetTable::DeleteRowInUpdate(const TJetRowId& RowId) {
  TJetRowState& State = WriteState();
  // The row's own bytes, held by the write state until it is positioned
  // again; nullptr when the row is deleted already.
  const auto ReadRow = [&]() -> TJetByteBuffer* {
    State.Reset();
    PositionAtHeader(State, RowId);
    if (State.IsDeleted()) return nullptr;
    CheckRowStatus(State);
    TJetByteBuffer* Data = PositionAtRowBytes(State, RowId);
    if (!Data) throw EJetError("Given RowId is invalid: {%d:%d}", {RowId.Page, RowId.Row});
    return Data;
  };
  TJetByteBuffer* Data = ReadRow();
  if (!Data) return;
  // The pages the delete changes are checked before anything changes.
  CheckRowPagesForWrite(RowId, State.GetFinalRowId());
  // The row's complex values go with it; the row is read again after their
  // rows were deleted.
  if (DeleteComplexValues(*Data, State)) {
    Data = ReadRow();
    if (!Data) return;
  }
  // The row's values of the index columns, by name: the relationships
  // (whose keys are index columns) check them and the indexes find the
  // row's entries by them. The other columns are not read.
  const int32_t N = Columns->GetCount();
  std::vector<bool> Indexed(static_cast<size_t>(N), false);
  for (const auto& D : IndexDatas)
    for (const TJetIndexColumn& K : D->Columns)
      if (K.Column && K.Column->Index >= 0 && K.Column->Index < N)
        Indexed[static_cast<size_t>(K.Column->Index)] = true;
  TJetColumnSet Values(false, N);
  const auto ReadValues = [&] {
    for (int32_t I = 0; I < N; ++I) {
      TJetColumn* C = Columns->GetItem(I);
      Values.SetName(I, C->Name);
      std::unique_ptr<TJetValue> V;
      if (Indexed[static_cast<size_t>(I)]) V = ReadColumnValue(*Data, *C, State);
      Values.SetValue(I, V ? std::move(V) : std::make_unique<TJetValue>());
    }
  };
  if (!IndexDatas.empty()) {
    ReadValues();
    const int64_t Writes = Database->PageChannel->WriteCount;
    GetForeignKeyEnforcer().DeleteRow(Values);
    // A cascade that wrote pages may have deleted the row or changed its
    // values (a relationship of the table with itself): it is read again.
    if (Database->PageChannel->WriteCount != Writes) {
      Data = ReadRow();
      if (!Data) return;
      ReadValues();
    }
  }
  CheckIndexesWritable();
  // Every index's entry is found before the row changes: a damaged index
  // refuses the delete while nothing is written.
  std::vector<TJetPosition> Entries;
  Entries.reserve(IndexDatas.size());
  for (const auto& D : IndexDatas) Entries.push_back(D->LocateRowEntry(&Values, RowId));
  // The LVAL rows of the row's long values go with it.
  const std::vector<TBytes> LongValues = OutOfRowLongValues(*this, *Columns, *Data, State);
  const bool LittleEndian = Data->ByteOrder == joLITTLE_ENDIAN;
  // A moved row's data is deleted with it.
  TJetRowId Target;
  if (State.RowStatus == jrOVERFLOW) Target = State.GetFinalRowId();
  const TJetFormat& F = *Database->Format;
  TJetByteBuffer& Page = State.HeaderPage->ReadPage(*Database->PageChannel, RowId.Page, true);
  const int64_t EntryPos = F.OffsetRowsStart + static_cast<int64_t>(RowId.Row) * F.RowLocationSize;
  Page.PutShortAt(EntryPos, static_cast<uint16_t>(Page.GetShortAt(EntryPos)) | kRowDeleted |
                                kRowOverflow);
  WriteDataPage(Page, RowId.Page);
  if (Target.Page >= 0 && !SameRowId(Target, RowId)) MarkRowSlotDeleted(Target);
  FreeLongValues(*Columns, LongValues, LittleEndian);
  // The page as written is what the cache holds, unless the moved row's
  // data or a long value lay on it too (their changes came after).
  const bool PageAsWritten = (Target.Page < 0 || Target.Page != RowId.Page) &&
                             std::all_of(LongValues.begin(), LongValues.end(),
                                         [](const TBytes& D) { return D.empty(); });
  ReleaseRowSpace(RowId.Page, PageAsWritten ? &Page : nullptr);
  ModCount = NextModCount(ModCount);
  for (size_t I = 0; I < IndexDatas.size(); ++I) IndexDatas[I]->RemoveEntryAt(Entries[I]);
  WriteDefinitionCounts(-1);
}

// ---------------------------------------------------------------------------
// Values

std::unique_ptr<TJetValue> TJetTable::NextAutoNumber(TJetColumn& Column) {
  switch (Column.TypeCode) {
    case jdtLong:
      AutoNumber = GeneratedNumberBase();
      if (AutoNumber == kMaxModCount) throw EJetError("Auto number of table \"%s\" is exhausted", {NulEscaped(Name, '"')});
      ++AutoNumber;
      return std::make_unique<TJetValue>(jdtLong, Variant(AutoNumber));
    case jdtGuid: {
      TGUID G;
      SecureRandomBytes(&G, sizeof(G));
      // A random GUID: version 4, variant 10.
      G.D3 = static_cast<uint16_t>((G.D3 & 0x0FFF) | 0x4000);
      G.D4[0] = static_cast<uint8_t>((G.D4[0] & 0x3F) | 0x80);
      return std::make_unique<TJetValue>(jdtGuid, Variant(std::string(GuidToText(G, true))));
    }
    case jdtComplex: throw EJetError("Auto number complex type is not supported yet");
    default: throw EJetError("Invalid auto number type");
  }
}

int32_t TJetTable::AutoNumberBase() {
  if (AutoNumber >= 0) return AutoNumber;
  int32_t Highest = 0;
  TJetCursor Scan(this);
  while (Scan.Next())
    for (TJetColumn* C : AutoNumberColumns->Items) {
      if (C->TypeCode != jdtLong) continue;
      std::unique_ptr<TJetValue> V = GetColumnValue(*Scan.RowState, Scan.CurrentRowId, *C);
      if (V && !V->IsNull()) Highest = std::max(Highest, V->GetAsInteger());
    }
  return Highest;
}

namespace {

// The highest number the leading column of an index holds, read from the key
// of the index's last entry (its first when the column sorts descending:
// nulls sort first ascending and last descending, so that entry holds the
// highest value unless the index holds nulls alone). Empty for an index
// without entries, with nulls only, or whose key does not decode as a Long.
std::optional<int32_t> HighestLeadingLong(TJetIndexData& D) {
  if (D.Columns.empty() || !D.Columns.front().Column) return std::nullopt;
  const TJetIndexColumn& K = D.Columns.front();
  const TJetPosition P = K.IsAscending() ? D.PreviousPosition(D.FindPosition(*LastIndexEntry()))
                                         : D.NextPosition(D.FindPosition(*FirstIndexEntry()));
  if (!P.HasPage()) return std::nullopt;
  const TBytes& Key = P.Entry.Key;
  const uint8_t* At = Key.data();
  bool Null = false;
  uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth];
  if (!TJetKeyBuilder::DecodeColumn(*K.Column, K.Flags, At, Key.data() + Key.size(), Null, Image) || Null)
    return std::nullopt;
  // The stored image of a Long, most significant byte first.
  return static_cast<int32_t>((uint32_t(Image[0]) << 24) | (uint32_t(Image[1]) << 16) |
                              (uint32_t(Image[2]) << 8) | uint32_t(Image[3]));
}

}  // namespace

int32_t TJetTable::GeneratedNumberBase() {
  const int32_t Base = AutoNumberBase();
  if (!HighestUniqueAutoNumber_) {
    int32_t Highest = std::numeric_limits<int32_t>::min();
    for (const auto& D : IndexDatas) {
      const TJetColumn* Lead = D->Columns.empty() ? nullptr : D->Columns.front().Column;
      if (!D->IsUnique() || !Lead || !Lead->IsAutoNumber || Lead->TypeCode != jdtLong) continue;
      if (const std::optional<int32_t> N = HighestLeadingLong(*D)) Highest = std::max(Highest, *N);
    }
    HighestUniqueAutoNumber_ = Highest;
  }
  return std::max(Base, *HighestUniqueAutoNumber_);
}

void TJetTable::CheckAutoNumber(TJetColumn& Column, const TJetValue& Value) {
  try {
    switch (Column.TypeCode) {
      case jdtLong: {
        int32_t N = Value.GetAsInteger();
        if (N <= 0) throw EJetError("Invalid auto number value %d", {N});
        // A counter below zero counts on from the stored keys: a given key
        // below the highest of them must not pull the counter under it.
        if (N > AutoNumber) AutoNumber = std::max(N, AutoNumberBase());
        return;
      }
      case jdtGuid: return;
      case jdtComplex: throw EJetError("Auto number complex type is not supported yet");
      default: throw EJetError("Invalid auto number type");
    }
  } catch (Exception& E) {
    Column.RethrowNamingColumn(E);
  }
}

int32_t TJetTable::TrackedAutoNumberIndex(const TJetColumn& Column) const {
  if (!TrackedAutoNumberColumns) return -1;
  // Asked for every row written: a walk of the list's own items.
  const std::vector<TJetColumn*>& Items = TrackedAutoNumberColumns->Items;
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == &Column) return static_cast<int32_t>(I);
  return -1;
}

void TJetTable::RecordLastAutoNumber(TJetColumn& Column, const TJetValue& Value) {
  const int32_t I = TrackedAutoNumberIndex(Column);
  if (I < 0) return;
  if (static_cast<size_t>(I) < LastAutoNumbers.size()) LastAutoNumbers[static_cast<size_t>(I)] = Value.Value;
  if (TrackedAutoNumberColumns->GetCount() == 1 && Column.TypeCode == jdtLong && !Value.IsNull())
    Database->LastAutoNumber = Value.GetAsInt64();
}

void TJetTable::RecordLastLongAutoNumber(TJetColumn& Column, int32_t Number) {
  const int32_t I = TrackedAutoNumberIndex(Column);
  if (I < 0) return;
  if (static_cast<size_t>(I) < LastAutoNumbers.size()) LastAutoNumbers[static_cast<size_t>(I)].SetNumber(Number);
  if (TrackedAutoNumberColumns->Items.size() == 1 && Column.TypeCode == jdtLong)
    Database->LastAutoNumber = Number;
}

std::unique_ptr<TJetExpression> TJetTable::ParseCalcExpression(const std::string& Text,
                                                               TStringList* Names) {
  const std::string T = !Text.empty() && Text[0] == '=' ? Text.substr(1) : Text;
  return TJetExpressionNormalizer::Normalize(TJetExpressionParser::ParseExpression(T, Names));
}

void TJetTable::ApplyDefaultValue(TJetColumn& Column, TJetColumnSet& Values) {
  if (Column.DefaultValue.IsNull() || Column.DefaultValue.IsEmpty()) return;
  if (!Column.DefaultExpression) {
    Column.DefaultExpression = ParseCalcExpression(VarToStr(Column.DefaultValue), nullptr);
    if (!Column.DefaultExpression) return;  // an empty text names no value
  }
  if (!Calculator) Calculator = std::make_unique<TJetExpressionCalculator>();
  TJetExpression* Root = Calculator->Calculate(Column.DefaultExpression.get(), nullptr);
  Values.GetValue(Column.Index)->SetValue(Root->Result);
}

void TJetTable::PrepareCalculatedColumns() {
  for (TJetColumn* C : CalculatedColumns->Items) {
    if (C->CalcExpression || C->Expression.IsNull() || C->Expression.IsEmpty()) continue;
    TStringList Names;
    C->CalcExpression = ParseCalcExpression(VarToStr(C->Expression), &Names);
    C->Dependencies.clear();
    for (int32_t I = 0; I < Names.Count(); ++I) C->Dependencies.push_back(Names[I]);
  }
  // Each column after the columns it refers to: later ones see the results
  // of earlier ones.
  CalculatedColumns->Sort(csCalcFields);
}

std::vector<uint8_t> TJetTable::UnchangedCalculatedColumns(const TJetColumnSet& Old,
                                                           const TJetColumnSet& New,
                                                           const std::vector<bool>& Left) {
  const int32_t N = Columns->GetCount();
  std::vector<uint8_t> Same(static_cast<size_t>(N), 0);
  for (int32_t I = 0; I < N; ++I) {
    const TJetColumn* C = Columns->GetItem(I);
    if (C->IsCalculated) {
      // Kept unless something it reads changes (below); a column without
      // a formula reads nothing and keeps what it holds.
      Same[static_cast<size_t>(I)] = 1;
      continue;
    }
    if (Left[static_cast<size_t>(I)]) {
      Same[static_cast<size_t>(I)] = 1;
      continue;
    }
    const TJetValue* OldV = Old.PeekValue(I);
    const TJetValue* NewV = New.PeekValue(I);
    if (!OldV || !NewV) continue;
    // A Yes/No column stores a null as No.
    if (C->IsMaskBoolean() && NewV->IsNull()) {
      Same[static_cast<size_t>(I)] = !OldV->IsNull() && !OldV->Value.AsBoolean();
      continue;
    }
    try {
      Same[static_cast<size_t>(I)] = SameAsStored(*C, *OldV, *NewV);
    } catch (const Exception&) {
      // A value the column cannot compare fails the write further on, where
      // every update checks its values; here it counts as a change.
    }
  }
  // A calculated column stays when every name its expression reads is a
  // column that stays; a name of no column counts as a change (the column
  // is computed again). Each round can only clear marks, so the rounds end.
  for (bool Cleared = true; Cleared;) {
    Cleared = false;
    for (const TJetColumn* C : CalculatedColumns->Items) {
      uint8_t& Mark = Same[static_cast<size_t>(C->Index)];
      if (!Mark) continue;
      for (const std::string& Name : C->Dependencies) {
        int32_t At = -1;
        for (int32_t I = 0; I < N && At < 0; ++I)
          if (SameText(Columns->GetItem(I)->Name, Name)) At = I;
        if (At < 0 || !Same[static_cast<size_t>(At)]) {
          Mark = 0;
          Cleared = true;
          break;
        }
      }
    }
  }
  for (int32_t I = 0; I < N; ++I)
    if (!Columns->GetItem(I)->IsCalculated) Same[static_cast<size_t>(I)] = 0;
  return Same;
}

void TJetTable::ComputeCalculatedColumns(TJetColumnSet& Values, const std::vector<uint8_t>* Kept) {
  if (CalculatedColumns->GetCount() == 0) return;
  PrepareCalculatedColumns();
  if (!Calculator) Calculator = std::make_unique<TJetExpressionCalculator>();
  // A value a calculated column refers to is taken as its own column stores
  // it, before anything is made from it: one its column refuses is refused
  // naming that column, not the calculated one that would fail in its
  // stead.
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    TJetValue* V = Values.GetValue(I);
    if (C->IsCalculated || V->IsNull() || IsKeepValue(V) || C->TypeCode == jdtMemo ||
        C->TypeCode == jdtOle || !IsReferred(*CalculatedColumns, C->Name))
      continue;
    if (C->TypeCode == jdtBoolean) {
      V->SetValue(Variant(C->WriteBoolean(*V)));
      continue;
    }
    const TBytes Bytes = EncodeColumnValue(*C, *V, Database->Format->MaxRowSize);
    if (C->DataType->IsVariableLength()) continue;
    if (std::unique_ptr<TJetValue> Stored = C->ReadValue(Bytes)) V->SetValue(Stored->Value);
  }
  std::unique_ptr<TJetColumnSet> Row = NamedView(*Columns, Values);
  for (TJetColumn* C : CalculatedColumns->Items) {
    if (Kept && (*Kept)[static_cast<size_t>(C->Index)]) continue;
    // A calculated column without a formula gets no value.
    if (!C->CalcExpression) {
      Values.GetValue(C->Index)->SetValue(Variant::Null());
      continue;
    }
    // A name of no column of the table (a definition another program
    // changed) has no value to compute with: the write is refused rather
    // than the column computed from a NULL in its place.
    for (const std::string& Name : C->Dependencies)
      if (Row->IndexOfName(Name) < 0)
        throw EJetError("Calculated column \"%s\" refers to the unknown column \"%s\"",
                        {NulEscaped(C->Name, '"'), NulEscaped(Name, '"')});
    TJetExpression* Root = Calculator->Calculate(C->CalcExpression.get(), Row.get());
    TJetValue* V = Values.GetValue(C->Index);
    V->SetValue(Root->Result);
    // Later columns see the value as the column stores it (a Single or
    // Currency result rounded to its type), as they do when the row is read.
    if (!V->IsNull() && !C->DataType->IsVariableLength()) {
      std::unique_ptr<TJetValue> Stored = C->ReadValue(EncodeColumnValue(*C, *V, Database->Format->MaxRowSize));
      if (Stored) V->SetValue(Stored->Value);
    }
  }
}

void TJetTable::StoreNullYesNoAsNo(TJetColumnSet& Values) {
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetValue* V = Values.GetValue(I);
    if (V->IsNull() && Columns->GetItem(I)->IsMaskBoolean()) V->SetValue(Variant(false));
  }
}

void TJetTable::CheckRequiredValues(TJetColumnSet& Values) {
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    TJetValue* V = Values.GetValue(I);
    if (C->Required && V->IsNull())
      throw EJetConstraintError("Missing value for required column \"%s\"", {NulEscaped(C->Name, '"')});
    if (!C->AllowZeroLength && !V->IsNull() && TJetDataType::IsText(C->TypeCode) &&
        V->GetAsString().empty())
      throw EJetConstraintError("Zero length string is not allowed for column \"%s\"", {NulEscaped(C->Name, '"')});
  }
}

// ---------------------------------------------------------------------------
// Row image

std::unique_ptr<TJetByteBuffer> TJetTable::BuildRowImage(TJetColumnSet& Values, int32_t MinSize,
                                                         const std::vector<TBytes>* Kept) {
  const TJetFormat& F = *Database->Format;
  // The database's spare page buffer, zeroed: the image is built in place
  // and given back by the caller once copied into its page.
  std::unique_ptr<TJetByteBuffer> Image = Database->AcquireBuffer();
  if (Image->GetBufferSize() < F.PageSize) Image->SetSize(F.PageSize);
  Image->Restart();
  TJetByteBuffer& B = *Image;
  if (F.RowColumnCountSize == 1)
    B.PutByte(static_cast<uint8_t>(MaxColumnCount));
  else
    B.PutShort(MaxColumnCount);
  TJetNullMask Mask(MaxColumnCount);
  const int32_t FixedStart = static_cast<int32_t>(B.GetPosition());
  int32_t FixedEnd = FixedStart;

  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    if (C->IsVariableLength || C->IsMaskBoolean()) continue;
    // The fixed area spans every fixed column, null ones included: readers
    // locate a fixed column before they look at its null bit, and refuse a
    // row that ends before the column does.
    FixedEnd = std::max(FixedEnd, FixedStart + C->FixedOffset + C->DataType->EffectiveLength(C->Length));
  }
  // Every byte of the image is written below: the fixed area here (null
  // columns keep zeros), the rest as the values, padding and trailer go in.
  B.ZeroFill(FixedStart, std::clamp(FixedEnd, FixedStart, F.PageSize));
  for (int32_t I = 0; I < Columns->GetCount(); ++I) {
    TJetColumn* C = Columns->GetItem(I);
    if (C->IsVariableLength) continue;
    TJetValue* V = Values.GetValue(I);
    if (V->IsNull()) continue;
    if (C->IsMaskBoolean()) {
      if (C->WriteBoolean(*V)) Mask.SetNotNull(*C);
      continue;
    }
    Mask.SetNotNull(*C);
    // A kept value of the column's own size goes in as its bytes.
    const int32_t Len = C->DataType->EffectiveLength(C->Length);
    const TBytes* Own =
        Kept && static_cast<size_t>(I) < Kept->size() ? &(*Kept)[static_cast<size_t>(I)] : nullptr;
    const int32_t At = FixedStart + C->FixedOffset;
    // A whole number or a double of the column's own kind goes straight
    // into its place, as the codec would write it (a value it would refuse
    // or write otherwise, such as a number out of range, takes the codec's
    // way below). Only a Single or a Double column takes a double here, so
    // no NaN reaches a column that refuses it.
    if (!Own && !C->IsCalculated && C->FixedOffset >= 0 && At + Len <= F.MaxRowSize) {
      const TNumberKind Kind = NumberKindOf(*C, *V);
      if (Kind != nkNone && WriteStoredNumber(*C, Kind, *V, B.Data() + At, Len)) {
        FixedEnd = std::max(FixedEnd, At + Len);
        continue;
      }
    }
    TBytes Bytes =
        Own && static_cast<int32_t>(Own->size()) == Len ? *Own : EncodeColumnValue(*C, *V, F.MaxRowSize);
    if (C->FixedOffset < 0 || At + Len > F.MaxRowSize || static_cast<int32_t>(Bytes.size()) > Len)
      throw EJetError("Value size %d is too large", {static_cast<int32_t>(Bytes.size())});
    B.SetPos(At);
    B.PutBytes(Bytes);
    FixedEnd = std::max(FixedEnd, At + Len);
  }
  B.SetPos(FixedEnd);
  const int32_t MaskLen = Mask.ByteCount;

  if (VarColumnCount == 0) {
    while (B.GetPosition() + MaskLen < MinSize) B.PutByte(0);
    Mask.Write(B);
    B.Limit = B.GetPosition();
    B.SetPos(0);
    return Image;
  }

  const int32_t Trailer = MaskLen + 4 + 2 * VarColumnCount;
  int32_t Budget = F.MaxRowSize - static_cast<int32_t>(B.GetPosition()) - Trailer;
  for (TJetColumn* C : VarColumns->Items)
    if ((C->TypeCode == jdtMemo || C->TypeCode == jdtOle) && !Values.GetValue(C->Index)->IsNull())
      Budget -= F.LongValueDefSize;
  const size_t OffsetCount = static_cast<size_t>(VarColumnCount) + (F.RowVarOffsetSize == 1 ? 1 : 0);
  std::vector<int32_t> Offsets(OffsetCount, 0);
  int32_t K = 0;
  for (TJetColumn* C : VarColumns->Items) {
    const int32_t P = static_cast<int32_t>(B.GetPosition());
    TJetValue* V = Values.GetValue(C->Index);
    if (!V->IsNull()) {
      Mask.SetNotNull(*C);
      const bool Keep = Kept && static_cast<size_t>(C->Index) < Kept->size() &&
                        !(*Kept)[static_cast<size_t>(C->Index)].empty();
      TBytes Bytes = Keep ? (*Kept)[static_cast<size_t>(C->Index)] : EncodeColumnValue(*C, *V, Budget);
      const int32_t Len = static_cast<int32_t>(Bytes.size());
      if (Len > Budget) RefuseRowSize(Values, C, F.MaxRowSize - Budget + Len);
      Budget -= Len;
      B.PutBytes(Bytes);
    }
    while (C->VarLenIndex >= K && static_cast<size_t>(K) < OffsetCount) Offsets[static_cast<size_t>(K++)] = P;
  }
  const int32_t DataEnd = static_cast<int32_t>(B.GetPosition());
  while (static_cast<size_t>(K) < OffsetCount) Offsets[static_cast<size_t>(K++)] = DataEnd;

  if (F.RowVarOffsetSize == 1) {
    WriteJet3VarOffsets(B, Offsets, DataEnd, MinSize, Mask);
  } else {
    while (B.GetPosition() + Trailer < MinSize) B.PutByte(0);
    B.PutShort(DataEnd);
    for (int32_t I = VarColumnCount - 1; I >= 0; --I) B.PutShort(Offsets[static_cast<size_t>(I)]);
    B.PutShort(VarColumnCount);
    Mask.Write(B);
  }
  B.Limit = B.GetPosition();
  B.SetPos(0);
  return Image;
}

void TJetTable::RefuseRowSize(TJetColumnSet& Values, const TJetColumn* Last, int32_t Size) {
  // No value alone outgrows a row (a column holds far less than a page):
  // the values together do. The size named is the row's: the columns up to
  // Last as encoded, with the trailer, and each later in-row value (a long
  // value counts the reference kept in the row, its least).
  bool After = false;
  for (TJetColumn* C : VarColumns->Items) {
    if (C == Last) {
      After = true;
      continue;
    }
    const TJetValue* V = Values.PeekValue(C->Index);
    if (!After || !V || V->IsNull() || C->TypeCode == jdtMemo || C->TypeCode == jdtOle) continue;
    try {
      Size += static_cast<int32_t>(EncodeColumnValue(*C, *V, Database->Format->MaxRowSize).size());
    } catch (const Exception&) {
      // A value the column refuses adds nothing: the row is too large anyway.
    }
  }
  throw EJetError("Row size %d is too large", {Size});
}

void TJetTable::BeforeLongValueRows() {
  if (!KeysToCheck_) return;
  TJetColumnSet* Keys = std::exchange(KeysToCheck_, nullptr);
  // The row has no id yet: its keys are checked under the id after every
  // row's, which no stored entry has.
  for (const auto& D : IndexDatas) D->CheckUpdateRow(Keys, LastRowId);
}

void TJetTable::WriteJet3VarOffsets(TJetByteBuffer& B, const std::vector<int32_t>& Offsets,
                                    int32_t DataEnd, int32_t MinSize, const TJetNullMask& Mask) {
  // Offsets holds the variable column count + 1 entries, the last being
  // the end of the data. Each is stored as its low byte; a jump byte j
  // names the first offset at or above 256 * (j + 1). The row length
  // decides how many jump bytes the reader expects: (length - 1) div 256.
  const int32_t Count = static_cast<int32_t>(Offsets.size()) - 1;
  const int32_t Base = DataEnd + (Count + 1) + 1 + Mask.ByteCount;
  int32_t L = std::max(MinSize, Base);
  for (;;) {
    const int32_t J = (L - 1) / 256;
    if (Base + J <= L) break;
    L = Base + J;
  }
  const int32_t Jumps = (L - 1) / 256;
  const int32_t TrailerStart = L - ((Count + 1) + Jumps + 1 + Mask.ByteCount);
  B.ZeroFill(DataEnd, TrailerStart);
  B.SetPos(TrailerStart);
  for (int32_t K = Count; K >= 0; --K) B.PutByte(static_cast<uint8_t>(Offsets[static_cast<size_t>(K)] & 0xFF));
  for (int32_t J = Jumps - 1; J >= 0; --J) {
    // A jump that no offset reaches holds an index past the last offset,
    // which the reader never matches.
    int32_t First = Count + 1;
    for (int32_t K = 0; K <= Count; ++K)
      if (Offsets[static_cast<size_t>(K)] >= 256 * (J + 1)) {
        First = K;
        break;
      }
    B.PutByte(static_cast<uint8_t>(First));
  }
  B.PutByte(static_cast<uint8_t>(Count));
  Mask.Write(B);
}

// ---------------------------------------------------------------------------
// Pages

TJetPageHolder* TJetTable::HeldWritePage(int32_t PageNumber) const {
  const TJetRowState* State = WriteState_.get();
  if (!State) return nullptr;
  const TJetPageChannel& Channel = *Database->PageChannel;
  for (TJetPageHolder* H : {State->HeaderPage.get(), State->OverflowPage.get()})
    if (H && H->Holds(Channel, PageNumber)) return H;
  return nullptr;
}

bool TJetTable::IsUpdatedImage(const TJetPageHolder& Holder, int32_t PageNumber) const {
  const TJetPageChannel& Channel = *Database->PageChannel;
  return UpdatedImage_.Page == PageNumber && Holder.PageNumber == PageNumber &&
         UpdatedImage_.ModCount == Holder.ModCount && UpdatedImage_.Generation == Holder.Generation &&
         Holder.ChannelWrites == Channel.WriteCount && Holder.Holds(Channel, PageNumber);
}

bool TJetTable::IsAddedImage(const TJetByteBuffer& Page, int32_t PageNumber) const {
  const TJetPageHolder* H = DataPageHolder.get();
  return H && H->Buffer.get() == &Page && H->PageNumber == PageNumber && AddedImage_.Page == PageNumber &&
         AddedImage_.ModCount == H->ModCount && AddedImage_.Generation == H->Generation &&
         H->Generation == Database->PageChannel->Generation && H->ModCount == ModCount;
}

TJetByteBuffer* TJetTable::FindPageWithSpace(TJetUsageMap* Owned, TJetUsageMap* Free,
                                             TJetPageHolder& Holder) {
  if (!Owned || !Free) return nullptr;
  // The highest page both maps list; the free-space map is the shorter walk.
  for (int32_t P = Free->GetNextPage(-2, false); P >= 0; P = Free->GetNextPage(P, false)) {
    if (!Owned->ContainsPage(P)) continue;
    TJetByteBuffer& B = Holder.ReadPage(*Database->PageChannel, P, true);
    if (B.GetByteAt(0) == kDataPageType) return &B;
  }
  return nullptr;
}

TJetByteBuffer& TJetTable::GetPageForRow(int32_t RowSize, TJetByteBuffer* PageBuffer,
                                         int32_t PageNumber) {
  if (!DataPageHolder) DataPageHolder = std::make_unique<TJetPageHolder>(this);
  if (PageBuffer) {
    if (PageHasRoom(RowSize, *PageBuffer)) return *PageBuffer;
    WriteDataPage(*PageBuffer, PageNumber);
    FreeSpacePages->RemovePage(PageNumber, true);
  }
  // The pages the free-space map lists, last first, until one takes the
  // row: deletes put pages back on the map, and a page that cannot take
  // the row leaves it, so later rows do not try it again.
  for (;;) {
    PageBuffer = FindPageWithSpace(OwnedPages.get(), FreeSpacePages.get(), *DataPageHolder);
    if (!PageBuffer) return NewDataPage();
    if (PageHasRoom(RowSize, *PageBuffer)) return *PageBuffer;
    const int32_t Tried = DataPageHolder->PageNumber;
    FreeSpacePages->RemovePage(Tried, true);
    if (FreeSpacePages->ContainsPage(Tried)) return NewDataPage();  // a map that keeps it: no endless walk
  }
}

TJetByteBuffer& TJetTable::NewDataPage() {
  const TJetFormat& F = *Database->Format;
  if (!DataPageHolder) DataPageHolder = std::make_unique<TJetPageHolder>(this);
  TJetByteBuffer& B = DataPageHolder->NewPage(*Database->PageChannel);
  const int32_t Page = DataPageHolder->PageNumber;
  B.ZeroFill(0, F.PageSize);
  B.PutByteAt(0, kDataPageType);
  B.PutByteAt(1, 1);
  B.PutShortAt(F.OffsetFreeSpace, F.DataPageInitialFreeSpace);
  B.PutIntAt(kPageOwnerOffset, DefinitionPage);
  WriteDataPage(B, Page);
  OwnedPages->AddPage(Page);
  FreeSpacePages->AddPage(Page);
  // The write changed the table's change count: the holder's image is the
  // page as written.
  DataPageHolder->ModCount = ModCount;
  return B;
}

void TJetTable::WriteDataPage(TJetByteBuffer& Page, int32_t PageNumber) {
  WriteDataPageRange(Page, PageNumber, 0, -1);
}

void TJetTable::WriteDataPageRange(TJetByteBuffer& Page, int32_t PageNumber, int32_t Start,
                                   int32_t End) {
  if (End < 0) Database->PageChannel->WritePage(Page, PageNumber);
  else Database->PageChannel->WritePageRange(Page, PageNumber, Start, End);
  ModCount = NextModCount(ModCount);
  // A holder of the table that holds this very buffer keeps it as current.
  if (DataPageHolder && DataPageHolder->Buffer.get() == &Page) DataPageHolder->ModCount = ModCount;
}

void TJetTable::WriteDefinitionCounts(int32_t Delta) {
  // A file whose stored count is below its rows (written by a program that
  // lost count) would be taken below zero by deleting them all, and one
  // whose count is at the type's top would wrap to a negative count on an
  // insert: a count moves neither below zero nor past the top (a count
  // already negative in a damaged file stays as it is on a delete), since
  // other readers show a negative one as it stands.
  const int64_t Moved = int64_t(RowCount) + Delta;
  if (Delta < 0 && Moved < 0) RowCount = std::min(RowCount, 0);
  else RowCount = int32_t(std::min<int64_t>(Moved, INT32_MAX));
  DefinitionCountsDue_ = true;
  // Index pages grown past their room are split now, after every row (the
  // layout of the pages depends on it); the changed index pages are written
  // when the update commits.
  for (const auto& D : IndexDatas)
    if (D->PageCache->NeedsSplit()) D->PageCache->SplitOverfullPages();
}

void TJetTable::StoreDefinitionCounts() {
  if (!DefinitionCountsDue_) return;
  const TJetFormat& F = *Database->Format;
  // Every count already on the page as the cache holds it (a statement that
  // updates rows in place changes none, and a savepoint comes before each):
  // nothing to write, and no copy of the page to make. The image is the
  // one a read of the page would give; without it the page is read.
  if (const uint8_t* Image = Database->PageChannel->PeekCachedPage(DefinitionPage)) {
    const auto Holds = [&](int64_t At, int32_t Value) {
      return At >= 0 && At + 4 <= F.PageSize &&
             int32_t(uint32_t(UnpackUnsigned(Image + At, 4, DefaultByteOrder))) == Value;
    };
    bool Same = Holds(F.OffsetRowCount, RowCount) && Holds(F.OffsetNextAutoNumber, AutoNumber) &&
                (F.OffsetNextComplexAutoNumber < 0 || Holds(F.OffsetNextComplexAutoNumber, ComplexAutoNumber));
    for (const auto& D : IndexDatas)
      if (Same && D->CountOffset >= 0 && D->CountOffset + 4 <= F.PageSize)
        Same = Holds(D->CountOffset, D->UniqueEntryCount);
    if (Same) {
      DefinitionCountsDue_ = false;
      return;
    }
  }
  if (!DefinitionHolder) DefinitionHolder = std::make_unique<TJetPageHolder>(this);
  TJetByteBuffer& B = DefinitionHolder->ReadPage(*Database->PageChannel, DefinitionPage, true);
  // The page is written only when a count changed (an update of a row
  // usually changes none).
  bool Changed = false;
  const auto Put = [&](int64_t At, int32_t Value) {
    if (B.GetIntAt(At) == Value) return;
    B.PutIntAt(At, Value);
    Changed = true;
  };
  Put(F.OffsetRowCount, RowCount);
  Put(F.OffsetNextAutoNumber, AutoNumber);
  if (F.OffsetNextComplexAutoNumber >= 0) Put(F.OffsetNextComplexAutoNumber, ComplexAutoNumber);
  // Each index's count of distinct keys, in its block after the header.
  for (const auto& D : IndexDatas)
    if (D->CountOffset >= 0 && D->CountOffset + 4 <= F.PageSize) Put(D->CountOffset, D->UniqueEntryCount);
  if (Changed) {
    Database->PageChannel->WritePage(B, DefinitionPage);
    DefinitionHolder->ModCount = NextModCount(DefinitionHolder->ModCount);
  }
  DefinitionCountsDue_ = false;
}

}  // namespace ax
