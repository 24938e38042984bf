// TCRRecordSet: creation, properties, the open road and block fetching.
#include <cstring>
#include <vector>

#include "core/CRMemory.h"
#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// Creation

TCRRecordSet::TCRRecordSet() = default;

// Close errors are swallowed because a destructor must not throw. The command is reset before
// table info goes. TablesInfo may point into a record set this one shares data with, so only the
// owned copy is destroyed.
TCRRecordSet::~TCRRecordSet() {
  try {
    Close();
  } catch (...) {
  }
  FreeFetchBlock();
  Command.reset();
  TablesInfo = nullptr;
  OwnedTablesInfo_.reset();
}

void TCRRecordSet::AfterConstruction() {
  // The command is made first because the table info class and the map rules class come from it.
  // The defaults are set after the base construction, so they override whatever the base set.
  CreateCommand();
  TMemData::AfterConstruction();
  // The store made its structures before this class was complete.
  if (!TablesInfo) {
    OwnedTablesInfo_ = std::make_unique<TCRTablesInfo>(Command ? Command->GetTableInfoClass()
                                                               : TCRTableInfoClass());
    TablesInfo = OwnedTablesInfo_.get();
  }
  if (Command) {
    TCRMapRulesClass C = Command->GetMapRulesClass();
    if (C) MapRules = C.Create();
  }
  StoredFlagOn_ = true;
  LongStrings = true;
  FlatBuffers = true;
}

void TCRRecordSet::CreateCommand() { AbstractError(); }

TCRConnection* TCRRecordSet::GetCommandConnection() const noexcept {
  return Command ? Command->GetConnection() : nullptr;
}

void TCRRecordSet::SetConnection(TCRConnection* Value) {
  if (Command) Command->SetConnection(Value);
}

void TCRRecordSet::SetTransaction(TCRTransaction* Value) {
  Transaction = Value;
  if (Command) Command->SetTransaction(Value);
}

void TCRRecordSet::SetSQL(const std::string& Text) {
  if (Command) Command->SetSQL(Text);
}

void TCRRecordSet::ResetCommandState() {
  if (!Command) return;
  // This returns the command to an unprepared, inactive state of unknown type.
  Command->InternalUnprepare();
  Command->SetCursorState(csInactive);
  Command->CommandType = ctUnknown;
}

// ---------------------------------------------------------------------------
// Properties

bool TCRRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcUniDirectional:
      UniDirectional = Value.AsBoolean();
      // Turning UniDirectional on forces FetchAll off, while turning it off does not restore
      // FetchAll.
      if (UniDirectional) FetchAll = false;
      break;
    case pcFetchRows: {
      int32_t V = Value.AsInteger();
      // A block holds 1 to 65,535 rows (its count is 16 bits).
      if (V < 1 || V > 0xFFFF)
        throw ERangeError(Format("Invalid FetchRows value: %d", {V}));
      // A new size drops the fetch buffer so the next block allocates it anew. Setting the same
      // value keeps the buffer.
      if (V != FetchRows) {
        FreeFetchBlock();
        FetchRows = V;
      }
      break;
    }
    case pcFetchAll:
      // While FetchAllLocked is set the request is ignored. FetchAll can never be true together
      // with UniDirectional.
      if (!FetchAllLocked) FetchAll = Value.AsBoolean() && !UniDirectional;
      break;
    case pcLongStrings: LongStrings = Value.AsBoolean(); break;
    case pcFlatBuffers: FlatBuffers = Value.AsBoolean(); break;
    case pcIndexFieldNames: SetIndexFieldNames(Value.AsString()); break;
    case pcReadOnly: ReadOnly = Value.AsBoolean(); break;
    case pcFetchAllLocked: FetchAllLocked = Value.AsBoolean(); break;
    case pcRecordSetStoredFlag: StoredFlag_ = Value.AsBoolean(); break;
    case pcFieldDefaultValues: FieldDefaultValues_ = Value.AsBoolean(); break;
    case pcFieldOrigins:
      FieldOrigins = TFieldOrigins(PropToOrdinal(Value, foTableAliasAndField));
      break;
    case pcRecordSetIgnoredValue: break;
    case pcRecordSetStoredText: StoredText_ = Value.AsString(); break;
    case pcGenerateRefreshFields: GenerateRefreshFields_ = Value.AsBoolean(); break;
    case pcRecordSetSecondStoredFlag: SecondStoredFlag_ = Value.AsBoolean(); break;
    case pcKeyFields:
      KeyFields = Value.AsString();
      InvalidateKeyCaches();
      break;
    case pcUpdatingTable:
      UpdatingTable = Value.AsString();
      InvalidateKeyCaches();
      InvalidateDataCaches();
      // The updating table index and the identity field are reset here. They are worked out again
      // only while the set is open; otherwise that happens later.
      UpdatingTableIndex = -1;
      IdentityField = nullptr;
      if (Active) {
        CheckUpdatingTable();
        DetectIdentityField();
      }
      break;
    case pcRecordSetSecondStoredText: SecondStoredText_ = Value.AsString(); break;
    case pcRecordSetStoredFlagOn: StoredFlagOn_ = Value.AsBoolean(); break;
    case pcTrackChangedFields: TrackChangedFields = Value.AsBoolean(); break;
    default:
      // Any property not listed here, including those of the command, is rejected.
      RaiseInvalidProp("TCRRecordSet.SetProp", Prop);
  }
  return true;
}

bool TCRRecordSet::GetProp(int32_t Prop, Variant& Value) {
  // Only these properties can be read. FetchRows, UniDirectional and the others raise through
  // RaiseInvalidProp.
  Value.Clear();
  switch (Prop) {
    case pcFetchAll: Value = FetchAll; break;
    case pcReadOnly: Value = ReadOnly; break;
    case pcRecordSetStoredFlag: Value = StoredFlag_; break;
    case pcFieldDefaultValues: Value = FieldDefaultValues_; break;
    case pcFieldOrigins: Value = int32_t(FieldOrigins); break;
    case pcGenerateRefreshFields: Value = GenerateRefreshFields_; break;
    case pcRecordSetSecondStoredFlag: Value = SecondStoredFlag_; break;
    case pcKeyFields: Value = KeyFields; break;
    case pcTrackChangedFields: Value = TrackChangedFields; break;
    default:
      RaiseInvalidProp("TCRRecordSet.GetProp", Prop);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The store's operations

void TCRRecordSet::InternalPrepare() { Command->Prepare(); }

void TCRRecordSet::InternalUnprepare() { Command->Unprepare(); }

void TCRRecordSet::InternalClose() {
  // EndReached is reset so the next open reads from the start.
  EndReached = false;
  FreeFetchBlock();
}

void TCRRecordSet::CreateDataStructures() {
  TMemData::CreateDataStructures();
  // Table info is made only when none exists, whether it is shared from another set or made during
  // construction.
  if (!TablesInfo) {
    TCRTableInfoClass C = Command ? Command->GetTableInfoClass() : TCRTableInfoClass();
    OwnedTablesInfo_ = std::make_unique<TCRTablesInfo>(C);
    TablesInfo = OwnedTablesInfo_.get();
  }
}

void TCRRecordSet::FreeDataStructures() {
  // The pointer is dropped even when the info is shared, but only the owned copy is freed.
  TablesInfo = nullptr;
  OwnedTablesInfo_.reset();
  TMemData::FreeDataStructures();
}

void TCRRecordSet::CalcRecordLayout() {
  // The field offsets and DataSize are those of the store; the record then
  // carries the changed-field flags after the null flags.
  TMemData::CalcRecordLayout();
  // Example: DataSize 100 with 3 null-flag bytes gives ChangedFieldsOffset 103. Nine fields need
  // (9 - 1) / 8 + 1 = 2 bytes, giving 105, which is padded to the even size 106.
  int32_t Size = DataSize + GetNullFlagsSize();
  ChangedFieldsOffset = Size;
  if (TrackChangedFields) Size += (FieldDescs->Count() - 1) / 8 + 1;
  RecordSize = Size + (Size & 1);
}

void TCRRecordSet::Prepare() {
  if (Prepared) return;
  TMemData::Prepare();
  // Only a cursor command reaches field initialisation and sets Prepared. A failure unprepares the
  // command and rethrows.
  if (!IsCursorCommand()) return;
  try {
    InternalInitFields();
    Prepared = true;
  } catch (...) {
    Prepared = false;
    InternalUnprepare();
    throw;
  }
}

void TCRRecordSet::Unprepare() {
  // Table info is cleared whether or not the base unprepare throws.
  try {
    TMemData::Unprepare();
  } catch (...) {
    if (TablesInfo) TablesInfo->Clear();
    throw;
  }
  if (TablesInfo) TablesInfo->Clear();
}

bool TCRRecordSet::NeedConvertEOL() const {
  TCRConnection* C = GetCommandConnection();
  return C ? C->ConvertEOL : false;
}

void TCRRecordSet::ShareDataWith(TData* Source) {
  TMemData::ShareDataWith(Source);
  // After sharing, this set uses the source's table info and its updating-table index. A source of
  // another class leaves the own table info in place.
  if (auto* Rs = dynamic_cast<TCRRecordSet*>(Source)) {
    OwnedTablesInfo_.reset();
    TablesInfo = Rs->TablesInfo;
    UpdatingTableIndex = Rs->UpdatingTableIndex;
  }
}

TFieldDescClass TCRRecordSet::GetFieldDescClass() const {
  return ClassRefOf<TCRFieldDesc, TFieldDesc, TDataClass>();
}

bool TCRRecordSet::IsFieldChanged(const TFieldDesc& Field, const void* RecBuf) {
  // Field n uses bit n - 1 of the changed flags. For example, FieldNo 10 gives bit 9, which is bit
  // 1 of byte ChangedFieldsOffset + 1. A byte beyond RecordSize reads as unchanged.
  if (!TrackChangedFields || !RecBuf || Field.FieldNo < 1) return false;
  const int32_t Bit = Field.FieldNo - 1;
  if (ChangedFieldsOffset + Bit / 8 >= RecordSize) return false;
  return (static_cast<const uint8_t*>(RecBuf)[ChangedFieldsOffset + Bit / 8] >> (Bit % 8)) & 1;
}

void TCRRecordSet::SetFieldChanged(const TFieldDesc& Field, void* RecBuf, bool Value) {
  if (!TrackChangedFields || !RecBuf || Field.FieldNo < 1) return;
  const int32_t Bit = Field.FieldNo - 1;
  if (ChangedFieldsOffset + Bit / 8 >= RecordSize) return;
  uint8_t& B = static_cast<uint8_t*>(RecBuf)[ChangedFieldsOffset + Bit / 8];
  if (Value)
    B = uint8_t(B | (1u << (Bit % 8)));
  else
    B = uint8_t(B & ~(1u << (Bit % 8)));
}

void TCRRecordSet::InitRecord(void* RecBuf) {
  TMemData::InitRecord(RecBuf);
  // The same byte count as CalcRecordLayout is zeroed, so a new record starts with no field marked
  // changed.
  if (TrackChangedFields && FieldDescs->Count() > 0)
    std::memset(static_cast<uint8_t*>(RecBuf) + ChangedFieldsOffset, 0,
                size_t((FieldDescs->Count() - 1) / 8 + 1));
}

void TCRRecordSet::AddRefRecord(void* Buffer) { AddRefComplexFields(Buffer); }

void TCRRecordSet::ReleaseRecord(void* Buffer) { FreeComplexFields(Buffer, true); }

void TCRRecordSet::FilterUpdated() {
  const bool WasEof = Eof;
  TMemData::FilterUpdated();
  // Eof survives only if it was set and the cursor has nothing more to fetch. Otherwise later rows
  // may pass the new filter.
  Eof = WasEof && IsFetchFinished();
}

void TCRRecordSet::CheckIndexFieldNames() {
  if (UniDirectional) throw Exception("IndexFieldNames must be empty when UniDirectional is True");
}

void TCRRecordSet::InitSortColumn(TSortColumn& Column) {
  TMemData::InitSortColumn(Column);
  if (TCRConnection* C = GetCommandConnection()) Column.SortType = C->DefaultSortType;
}

void TCRRecordSet::SortItems() {
  // Sorting needs every row, so the remaining rows are fetched first. With no index fields and no
  // saved order there is nothing to do.
  if (GetIndexFieldCount() == 0 && !OriginalOrderSaved) return;
  FetchAllRows();
  TMemData::SortItems();
}

// ---------------------------------------------------------------------------
// Introduced operations

bool TCRRecordSet::IsCursorCommand() { return Command && Command->CommandType == ctCursor; }

void TCRRecordSet::FreeFetchBlock() {
  if (FetchBuffer) Marshal::FreeMemory(FetchBuffer);
  FetchBuffer = nullptr;
  FetchBufferSize = 0;
}

// No rows are read here, so FetchBlock treats the block as the end of the data.
void TCRRecordSet::ReadRows(PBlockHeader, bool, int32_t& Count) { Count = 0; }

void TCRRecordSet::DoBeforeFetch(bool& Cancel) {
  // A cancellation raised earlier turns the next fetch into an error.
  if (FetchCancelled) throw Exception("Query opening was canceled during data fetching");
  Cancel = false;
}

bool TCRRecordSet::NeedInitFieldsOnPrepare() { return !FieldDescs || FieldDescs->Count() == 0; }

void TCRRecordSet::InternalUnprepareCommand() {
  InternalUnprepare();
  Prepared = false;
}

bool TCRRecordSet::IsFetchFinished() {
  if (!Command) throw EAssertionFailed("IsFetchFinished: no command");
  const TCursorState S = Command->GetCursorState();
  return S == csInactive || S == csFetched;
}

// ---------------------------------------------------------------------------
// Open road

namespace {

bool HasParamArray(TCRCommand& C) {
  TParamDescs& P = C.GetParams();
  // Only the first descriptor's ArraySize is checked: more than one row marks an array execution.
  return P.Count() > 0 && P.GetItem(0)->GetArraySize() > 1;
}

}  // namespace

void TCRRecordSet::InternalOpen(bool NoDescribe) {
  FetchCancelled = false;
  EndReached = false;
  // Eof is reset after BeforeInternalOpen. On failure, a command that was not prepared before is
  // unprepared, and a state past executing falls back to prepared or inactive.
  BeforeInternalOpen();
  Eof = false;
  try {
    ExecCommandAndDescribe(NoDescribe);
  } catch (...) {
    if (!Prepared) InternalUnprepare();
    if (Command->GetCursorState() > csExecuting)
      Command->SetCursorState(Prepared ? csPrepared : csInactive);
    throw;
  }
}

void TCRRecordSet::ExecCommandAndDescribe(bool NoDescribe) {
  // A batch runs when the iteration count or offset is not the default, or when the parameters
  // hold rows.
  if (Command->BatchIters != 1 || Command->BatchOffset != 0 || HasParamArray(*Command))
    ExecCommand(Command->BatchIters, Command->BatchOffset);
  else
    ExecCommand(1, 0);
  // Fields are described unless NoDescribe is set and ForceDescribeFields allows it. A prepared
  // set is described again only when it has no fields. The rest is read now or just the first
  // block.
  if (!NoDescribe || ForceDescribeFields()) {
    if (!Prepared || NeedInitFieldsOnPrepare()) InternalInitFields();
  }
  if (FetchAll)
    FetchAllRows();
  else
    Fetch(false);
}

void TCRRecordSet::ExecCommand(int32_t Iters, int32_t Offset) {
  // The same check is repeated here because ExecCommand can be called on its own. FetchCancelled
  // is reset after each execution.
  if (Iters != 1 || Offset != 0 || HasParamArray(*Command)) {
    Command->ExecuteBatch(Iters, Offset);
  } else {
    // What SetProp of pcBatchIters and pcBatchOffset stores, without the
    // variants, on every execution.
    Command->BatchIters = 1;
    Command->BatchOffset = 0;
    Command->Execute();
  }
  FetchCancelled = false;
}

void TCRRecordSet::Reopen() {
  // Shared data is left alone. Putting the cursor back to prepared makes InternalOpen execute
  // again, without describing the fields.
  if (IsDataShared()) return;
  if (Command->GetCursorState() > csPrepared) Command->SetCursorState(csPrepared);
  ReleaseData();
  ResetData();
  InternalOpen(true);
  if (IsFiltered()) FilterUpdated();
}

void TCRRecordSet::FetchAllRows() {
  // The loop stops at the first fetch that returns no rows, a cancelled fetch or a finished
  // cursor.
  while (Fetch(false)) {
  }
}

// ---------------------------------------------------------------------------
// Fetching

bool TCRRecordSet::Fetch(bool Backward) {
  // The guard leaves the lock on every exit, throws included. A null pointer means no lock was
  // taken.
  struct TLockGuard {
    TCriticalSection* L;
    ~TLockGuard() {
      if (L) L->Leave();
    }
  };
  TLockGuard Own{EnterDependentsLock()};
  // When the data comes from another record set, both locks are held, the own one first, and the
  // source does the fetching.
  if (auto* Src = dynamic_cast<TCRRecordSet*>(SourceData)) {
    TLockGuard Other{Src->EnterDependentsLock()};
    return Src->Fetch(Backward);
  }
  bool Result = false;
  const TCursorState S = Command->GetCursorState();
  // Once the cursor is inactive or fully fetched, nothing is read. On an error, Bof or Eof is set
  // for the direction so navigation stops, and DoAfterFetch still runs before the rethrow.
  if (S != csInactive && S != csFetched) {
    bool Cancel = false;
    DoBeforeFetch(Cancel);
    if (!Cancel) {
      try {
        Result = FetchBlock(Backward);
      } catch (...) {
        if (Backward)
          Bof = true;
        else
          Eof = true;
        DoAfterFetch();
        throw;
      }
      DoAfterFetch();
    }
  }
  // CommandType is saved and restored around InternalUnprepare, so the set still knows its command
  // kind after unpreparing at the end of the data.
  if (Command->GetCursorState() == csFetched && NeedUnprepareAfterFetch()) {
    const TCommandType T = Command->CommandType;
    InternalUnprepare();
    Command->CommandType = T;
    Prepared = false;
  }
  return Result;
}

void TCRRecordSet::ClearComplexFields(PBlockHeader Block) {
  // Eight bytes at each complex field's offset are zeroed in every item, so later frees find no
  // stale references. Child and calculated fields are skipped. With 70 complex fields, 64 offsets
  // stay on the stack and 6 go to More.
  if (!HasComplexFields) return;
  // The slots are the same in every record: found once for the block (on
  // the stack for the usual number of fields, a block being read on every
  // execution).
  constexpr size_t kStackSlots = 64;
  int32_t Stack[kStackSlots];
  std::vector<int32_t> More;
  size_t Count = 0;
  for (int32_t J = 0; J < FieldDescs->Count(); ++J) {
    TFieldDesc* F = FieldDescs->GetItems(J);
    if (F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    // The field's own answer: a provider's record set may widen the types
    // that hold a reference.
    if (!F->IsComplex) continue;
    if (Count < kStackSlots) Stack[Count] = F->DataOffset;
    else More.push_back(F->DataOffset);
    ++Count;
  }
  for (int32_t I = 0; I < Block->ItemCount; ++I) {
    uint8_t* Rec = ItemRecord(BlockManager->ItemOfBlock(Block, I));
    for (size_t K = 0; K < Count; ++K)
      std::memset(Rec + (K < kStackSlots ? Stack[K] : More[K - kStackSlots]), 0, 8);
  }
}

// Frees the values of the block's items that hold any and takes its free
// items off the block manager's free list.
void TCRRecordSet::FreeBlockItems(PBlockHeader Block) {
  for (int32_t I = 0; I < Block->ItemCount; ++I) {
    PItemHeader It = BlockManager->ItemOfBlock(Block, I);
    // Free items are unlinked from the free list, while used items release their complex values.
    // Every item is then reset and the block counts no items in use.
    if (It->Block == Block && It->Marker == ItemMarkerFree) {
      if (It->Prev) It->Prev->Next = It->Next;
      if (It->Next) It->Next->Prev = It->Prev;
      if (BlockManager->FirstFree == It) BlockManager->FirstFree = It->Next;
    } else if (HasComplexFields) {
      FreeComplexFields(ItemRecord(It), true);
    }
    It->Block = Block;
    It->Marker = 0;
    It->Prev = It->Next = nullptr;
  }
  Block->UsedItems = 0;
}

bool TCRRecordSet::FetchBlock(bool Backward) {
  // FetchRows is checked again against the range SetProp allows.
  if (Command->GetCursorState() < csFetching) Command->SetCursorState(csFetching);
  if (!CanFetchBlock(Backward)) return false;
  if (FetchRows < 1 || FetchRows > 0xFFFF)
    throw ERangeError(Format("Invalid FetchRows value: %d", {FetchRows}));

  PBlockHeader Block = nullptr;
  // In one-way or sliding-window mode only one block is kept and refilled. Its size is adjusted
  // when it differs, for example a first block of 1 row when FetchRows is 100.
  const bool Reuse = BlockManager->FirstBlock && (UniDirectional || IsSlidingWindow());
  if (Reuse) {
    Block = BlockManager->FirstBlock;
    // Reused memory: the previous rows' values go first.
    FreeBlockItems(Block);
    if (Block->ItemCount != FetchRows) BlockManager->ReallocItemBlock(Block, FetchRows);
  } else {
    // A result read whole while it opens starts with a block of one row: a
    // result of one row (a lookup by key) then makes no room, and clears
    // and links no items, for rows it does not have. The blocks after it
    // hold FetchRows rows.
    const bool FirstOfWhole = FetchAll && !Backward && !BlockManager->FirstBlock;
    BlockManager->AllocItemBlock(Block, FirstOfWhole ? 1 : FetchRows);
    for (int32_t I = 0; I < Block->ItemCount; ++I) {
      PItemHeader It = BlockManager->ItemOfBlock(Block, I);
      It->Block = Block;
      It->Marker = 0;
      It->Prev = It->Next = nullptr;
    }
    if (!FetchBuffer) AllocFetchBlock();
  }
  ClearComplexFields(Block);

  // The list ends are saved so an error can restore them. In reuse mode the list starts empty.
  const PItemHeader SavedFirst = Reuse ? nullptr : FirstItem;
  const PItemHeader SavedLast = Reuse ? nullptr : LastItem;
  // The new rows are numbered on from the previous last record number.
  const int32_t PrevLastRecNo = LastItem ? LastItem->RecNo : 0;
  if (Reuse) FirstItem = LastItem = CurrentItem = nullptr;
  try {
    RowsFetched = 0;
    ReadRows(Block, Backward, RowsFetched);
    // This rejects a count that is negative or larger than the block's room.
    if (RowsFetched < 0 || RowsFetched > Block->ItemCount)
      throw EAssertionFailed("ReadRows returned more rows than the block holds");
    if (RowsFetched > 0) {
      AddFetchedRows(Block, RowsFetched, Backward, PrevLastRecNo);
      BlockFetched(Block, Backward);
      // Once the cursor has finished, the fetch buffer is no longer needed.
      if (IsFetchFinished()) FreeFetchBlock();
      return true;
    }
    // A fetch with no rows returns its block. When no block remains the data is reset, but in
    // one-way mode the count of rows already read is kept.
    FreeBlockItems(Block);
    BlockManager->FreeBlock(Block);
    FreeFetchBlock();
    NoMoreRows(Backward);
    if (!BlockManager->FirstBlock) {
      // Rows read earlier in one-way mode stay counted.
      const int32_t Count = RecordCount;
      ResetData();
      if (UniDirectional || IsSlidingWindow()) RecordCount = Count;
    }
    return false;
  } catch (const std::exception& E) {
    {
      // Items of this block may be linked already: unlink them all.
      FreeBlockItems(Block);
      BlockManager->FreeBlock(Block);
      FirstItem = SavedFirst;
      LastItem = SavedLast;
      if (FirstItem) FirstItem->Prev = nullptr;
      if (LastItem) LastItem->Next = nullptr;
      if (CurrentItem && CurrentItem->Block == Block) CurrentItem = nullptr;
      if (!FirstItem) CurrentItem = nullptr;
    }
    if (IgnoreFetchError(E)) return false;
    throw;
  }
}

void TCRRecordSet::AddFetchedRows(PBlockHeader Block, int32_t Count, bool Backward,
                                  int32_t PrevLastRecNo) {
  // Rows past Count are pushed onto the head of the free list. For example, FetchRows 100 with
  // Count 37 gives items 0..36 used and 63 free, and a forward read then sets EndReached because
  // the block was not full.
  for (int32_t I = 0; I < Block->ItemCount; ++I) {
    PItemHeader It = BlockManager->ItemOfBlock(Block, I);
    It->Block = Block;
    if (I < Count) {
      It->Marker = ItemMarkerUsed;
      InitItem(It);
    } else {
      It->Marker = ItemMarkerFree;
      It->Status = isUnmodified;
      It->UpdateResult = urNone;
      It->Rollback = nullptr;
      It->Prev = nullptr;
      It->Next = BlockManager->FirstFree;
      if (BlockManager->FirstFree) BlockManager->FirstFree->Prev = It;
      BlockManager->FirstFree = It;
    }
  }
  Block->UsedItems = uint16_t(Count);
  // The unused items' zeroed slots hold no values: nothing to free there.

  PItemHeader First = BlockManager->ItemOfBlock(Block, 0);
  PItemHeader Last = BlockManager->ItemOfBlock(Block, Count - 1);
  for (int32_t I = 0; I < Count; ++I) {
    PItemHeader It = BlockManager->ItemOfBlock(Block, I);
    It->Prev = I > 0 ? BlockManager->ItemOfBlock(Block, I - 1) : nullptr;
    It->Next = I + 1 < Count ? BlockManager->ItemOfBlock(Block, I + 1) : nullptr;
  }
  // Forward: previous last RecNo 100 and 37 rows give 101..137. The block is chained after the
  // list, except in one-way mode, where it replaces the list. Backward: the block goes in front
  // and the whole list is renumbered from 1.
  if (!Backward) {
    int32_t N = PrevLastRecNo;
    for (PItemHeader It = First; It; It = It->Next) It->RecNo = ++N;
    if (LastItem && !UniDirectional) {
      LastItem->Next = First;
      First->Prev = LastItem;
    }
    if (UniDirectional || !FirstItem) FirstItem = First;
    LastItem = Last;
  } else {
    if (FirstItem) {
      Last->Next = FirstItem;
      FirstItem->Prev = Last;
    } else {
      LastItem = Last;
    }
    FirstItem = First;
    int32_t N = 0;
    for (PItemHeader It = FirstItem; It; It = It->Next) It->RecNo = ++N;
  }
  FirstItem->Prev = nullptr;
  LastItem->Next = nullptr;
  // Record numbers changed, so the RecNo cache is cleared.
  ClearRecNoCache();
  UpdateCachedBuffers(First, Last);
  CountFetchedRows(First, Count, Backward);
  if (Count < Block->ItemCount && !Backward) EndReached = true;
}

void TCRRecordSet::CountFetchedRows(PItemHeader FirstNew, int32_t Count, bool Backward) {
  // A filtered set that does not read everything renumbers from the first new item. Otherwise
  // forward blocks add to RecordCount. EndReached is set only after this call, so the final short
  // block is still counted.
  if (IsFiltered() && !FetchAll)
    RenumberFrom(FirstNew, false, Backward);
  else if (!Backward && !EndReached)
    RecordCount += Count;
}

// ---------------------------------------------------------------------------
// Navigation

void TCRRecordSet::GetNextRecord(void* Buffer) {
  if (IsEof()) return;
  if (FirstItem) {
    // With no items yet, the first block is fetched.
    CurrentItem = (CurrentItem && !IsBof()) ? CurrentItem->Next : FirstItem;
  } else {
    if (Fetch(false)) {
      CurrentItem = FirstItem;
    } else {
      Eof = true;
      CurrentItem = nullptr;
      return;
    }
  }
  // A filter may omit any number of items: the walk is bounded by the rows.
  for (;;) {
    if (!CurrentItem) {
      PItemHeader Remembered = LastItem;
      if (!Fetch(false)) {
        Eof = true;
        return;
      }
      if (UniDirectional) {
        FirstItem->Prev = nullptr;
        LastItem->Next = nullptr;
      }
      CurrentItem = (Remembered && !UniDirectional) ? Remembered->Next : FirstItem;
      if (!CurrentItem) CurrentItem = FirstItem;
      continue;
    }
    if (OmitRecord(CurrentItem)) {
      CurrentItem = CurrentItem->Next;
      continue;
    }
    break;
  }
  Bof = false;
  Eof = false;
  // A null Buffer only moves the position.
  if (Buffer) BlockManager->GetRecord(CurrentItem, Buffer);
}

void TCRRecordSet::GetPriorRecord(void* Buffer) {
  // A one-way set cannot go back, so it reports Bof with no current item.
  if (UniDirectional) {
    Bof = true;
    CurrentItem = nullptr;
    return;
  }
  TMemData::GetPriorRecord(Buffer);
}

void TCRRecordSet::DeleteRecord() {
  if (!UniDirectional) {
    TMemData::DeleteRecord();
    return;
  }
  PItemHeader Cur = CurrentItem;
  if (!Cur) return;
  DoDeleteRecord();
  // Removing the last row of the block fetches the next block to keep a current row. When there is
  // none, Eof is set.
  if (Cur->Next) {
    RemoveRecord();
    return;
  }
  // The last row of the block: the next block takes its place.
  RemoveRecord();
  if (Fetch(false)) {
    CurrentItem = FirstItem;
    Bof = Eof = false;
  } else {
    CurrentItem = nullptr;
    Eof = true;
  }
}

}  // namespace ax
