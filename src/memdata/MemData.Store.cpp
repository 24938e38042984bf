// TData: construction, the life cycle, field descriptors and sharing data.
#include <algorithm>
#include <vector>

#include "core/CRMemory.h"
#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

// A new store owns empty descriptors, string heap and both object lists; it has no filter until
// SetFilterText makes one.
TData::TData() { CreateDataStructures(); }

TData::~TData() {
  try {
    // A close error is swallowed so that the rest of the teardown still runs.
    Close();
  } catch (...) {
  }
  // ClearFields leaves the descriptors alone while the data is shared, and FreeDataStructures
  // returns early in that case, so a sharing store never empties or frees its source's structures.
  ClearFields();
  FreeDataStructures();
  if (SourceData) {
    // A dependent being destroyed leaves its source's list.
    try {
      SourceData->RemoveDependent(this);
    } catch (...) {
    }
    SourceData = nullptr;
  }
  if (Dependents) {
    // Dependents outliving their source must not reach it any more.
    for (int32_t I = 0; I < Dependents->Count(); ++I) {
      auto* D = static_cast<TData*>(Dependents->Get(I));
      if (D && D->SourceData == this) {
        D->SourceData = nullptr;
        // The dependent's pointers still name this store's descriptors, heap and lists. Fresh
        // empty ones of its own keep it from reaching them once this store is gone.
        D->CreateDataStructures();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Data structures

void TData::ResetData() {
  Bof = true;
  Eof = true;
  RecordCount = 0;
  RecNoOffset = 0;
}

// This discards whatever this store owned before and points the public pointers at the new
// objects. Filter stays null until SetFilterText creates one.
void TData::CreateDataStructures() {
  OwnFieldDescs_ = std::make_unique<TFieldDescs>();
  OwnStringHeap_ = std::make_unique<TStringHeap>();
  OwnObjectList1_ = std::make_unique<TCRObjectList>();
  OwnObjectList2_ = std::make_unique<TCRObjectList>();
  OwnFilter_.reset();
  FieldDescs = OwnFieldDescs_.get();
  StringHeap = OwnStringHeap_.get();
  ObjectList1 = OwnObjectList1_.get();
  ObjectList2 = OwnObjectList2_.get();
  Filter = nullptr;
}

void TData::FreeDataStructures() {
  // While shared, the public pointers name the source's structures and the owned ones are empty,
  // so there is nothing of this store's to free.
  if (IsDataShared()) return;
  FieldDescs = nullptr;
  StringHeap = nullptr;
  ObjectList1 = nullptr;
  ObjectList2 = nullptr;
  Filter = nullptr;
  OwnFieldDescs_.reset();
  OwnStringHeap_.reset();
  OwnObjectList1_.reset();
  OwnObjectList2_.reset();
  OwnFilter_.reset();
}

void TData::MoveOwnedStructures(TData& Other) {
  // Afterwards this store's owned pointers are empty, but its public pointers still name the moved
  // objects. HandOverData follows with CreateDataStructures to repoint them.
  Other.OwnFieldDescs_ = std::move(OwnFieldDescs_);
  Other.OwnStringHeap_ = std::move(OwnStringHeap_);
  Other.OwnObjectList1_ = std::move(OwnObjectList1_);
  Other.OwnObjectList2_ = std::move(OwnObjectList2_);
  Other.OwnFilter_ = std::move(OwnFilter_);
}

void TData::SyncFromSource() {
  if (!SourceData) return;
  // Only the position flags and the count are copied. Passing on to this store's own dependents
  // updates a chain of sharing stores from the top down.
  Bof = SourceData->Bof;
  Eof = SourceData->Eof;
  RecordCount = SourceData->RecordCount;
  SyncDependents();
}

// ---------------------------------------------------------------------------
// Life cycle

void TData::Prepare() {
  InternalPrepare();
  // This is set only after InternalPrepare returns, so a throw leaves the store unprepared.
  Prepared = true;
}

void TData::Unprepare() {
  if (!Prepared) return;
  // Prepared is cleared before the descriptors and InternalUnprepare go, so a throw from either
  // still leaves the store unprepared.
  Prepared = false;
  if (AutoFieldDescs) ClearFields();
  InternalUnprepare();
}

void TData::Reopen() {
  Close();
  Open();
}

void TData::Open() {
  if (Active) return;
  // The position and count are reset before the derived open fills them.
  ResetData();
  try {
    InternalOpen();
    if (Filter && !Filter->Text.empty()) {
      try {
        Filter->Prepare();
      } catch (...) {
        // A filter that fails to prepare closes what InternalOpen opened. The outer handler then
        // releases data and unprepares the filter before the error goes on.
        InternalClose();
        throw;
      }
    }
  } catch (...) {
    ReleaseData();
    if (Filter) Filter->Unprepare();
    throw;
  }
  // Active is set only when both the open and the filter preparation succeeded.
  Active = true;
}

void TData::Close() {
  // The first error is held until every cleanup step below has run, then rethrown.
  std::exception_ptr Error;
  try {
    if (Active) {
      // Dependents are closed first because they read this store's structures.
      CloseDependents();
      // A sharing store has nothing of its own to close; UnshareData gives it fresh structures
      // instead.
      if (IsDataShared())
        UnshareData();
      else
        InternalClose();
    }
  } catch (...) {
    Error = std::current_exception();
  }
  Active = false;
  ReleaseData();
  // A prepared store keeps its automatic descriptors across close and reopen; Unprepare clears
  // them later.
  if (AutoFieldDescs && !Prepared) ClearFields();
  if (Filter) Filter->Unprepare();
  if (Error) std::rethrow_exception(Error);
}

// ---------------------------------------------------------------------------
// Field descriptors

std::string TData::GetArrayElementName(int32_t Index) const {
  // Index 3 gives "[3]", which CreateObjectFields appends to the parent's name with no dot.
  return "[" + IntToStr(Index) + "]";
}

TFieldDescClass TData::GetFieldDescClass() const {
  return ClassRefOf<TFieldDesc, TFieldDesc, TDataClass>();
}

TFieldDesc* TData::CreateFieldDesc() const {
  // The caller owns the returned descriptor; CreateObjectFields wraps it in a unique_ptr at once.
  return GetFieldDescClass().Create(DataClass()).release();
}

void TData::InternalInitFields() {
  // The record layout depends on the descriptors and the calculated-field layout follows it, so
  // the order matters. The event fires last, once everything is in place.
  BuildFieldDescs();
  CalcRecordLayout();
  CalcCalcFieldsLayout();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::ClearFields() {
  ++FieldsVersion_;
  if (FieldDescs && !IsDataShared()) FieldDescs->Clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::BuildFieldDescs() {
  if (AutoFieldDescs) {
    // The event is muted while the old descriptors are cleared, and restored even if clearing
    // throws, so listeners never see the empty intermediate state from here.
    TOnFieldsChanged Saved = OnFieldsChanged;
    OnFieldsChanged = TOnFieldsChanged();
    try {
      ClearFields();
    } catch (...) {
      OnFieldsChanged = Saved;
      throw;
    }
    OnFieldsChanged = Saved;
    InternalDescribeFields();
    if (OnFieldsDescribed) OnFieldsDescribed();
    MakeUniqueFieldNames();
  }
  // Both flags are recomputed even when the descriptors are not built automatically.
  UpdateHasBlobFields();
  UpdateHasComplexFields();
}

void TData::MakeUniqueFieldNames() {
  TList List;
  // Only top-level descriptors take part; child fields keep their names.
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (F && !F->HasParent) {
      F->DuplicateName = false;
      List.Add(F);
    }
  }
  List.Sort([](void* A, void* B) { return CompareFieldDescs(A, B); });
  int32_t N = 0;
  TFieldDesc* Prev = nullptr;
  for (int32_t I = 0; I < List.Count(); ++I) {
    auto* F = static_cast<TFieldDesc*>(List.Get(I));
    if (!F->Name.empty() && !F->DuplicateName) {
      N = 0;
      Prev = F;
      continue;
    }
    if (N > 1 && Prev) {
      // Cut is the length of the suffix the previous field received. With N = 3 the previous field
      // got "_2", so Cut = 2 and "Name_2" gives the stem "Name". A stem that differs from this
      // field's name restarts the counter.
      const size_t Cut = 1 + IntToStr(N - 1).size();
      const std::string& PN = Prev->Name;
      const std::string Rest = PN.size() >= Cut ? PN.substr(0, PN.size() - Cut) : std::string();
      if (!SameText(Rest, F->Name)) N = 0;
    }
    if (N == 0 && !F->Name.empty()) {
      N = 1;
      Prev = F;
      continue;
    }
    // Bounded: each try takes a number no other field can hold twice.
    std::string NewName = F->Name + "_" + IntToStr(N);
    // A taken candidate pushes N up until FindField finds no field of that name. N then moves past
    // the chosen number for the next field.
    while (FindField(NewName)) {
      ++N;
      NewName = F->Name + "_" + IntToStr(N);
    }
    F->Name = NewName;
    ++N;
    Prev = F;
  }
}

void TData::CreateObjectFields(TObjectType* ObjectType, TFieldDesc* Parent) {
  // Nesting comes from type descriptions; a type that contains itself must
  // not recurse without end.
  int32_t Depth = 0;
  // The walk counts ancestors, so even a self-containing type stops with an exception at the
  // limit.
  for (TFieldDesc* P = Parent; P; P = P->ParentField)
    if (++Depth > MaxAttributePathDepth) throw Exception("Object type nesting is too deep");
  if (!ObjectType) return;
  int32_t Copies = 1;
  const bool IsArray = ObjectType->DataType == tcArray;
  // An array type repeats each attribute once per element. Size 250 gives 100 copies, Size 5 gives
  // 5, and LimitArrayFields forces 1.
  if (IsArray) Copies = LimitArrayFields ? 1 : std::min<int32_t>(ObjectType->Size, 100);
  for (int32_t I = 0; I < ObjectType->AttributeCount(); ++I) {
    TAttribute* A = ObjectType->GetAttributes(I);
    for (int32_t J = 0; J < Copies; ++J) {
      std::unique_ptr<TFieldDesc> F(CreateFieldDesc());
      F->SetParentField(Parent);
      F->Name = IsArray ? GetArrayElementName(J) : A->Name;
      if (Parent)
        F->ActualName = Parent->ActualName + (IsArray ? "" : ".") + F->Name;
      else
        F->ActualName = F->Name;
      F->SetDataType(A->DataType);
      F->Size = A->Size;
      F->Fixed = A->Fixed;
      F->Length = A->Length;
      F->SetObjectType(A->ObjectType);
      // Taken before the add, the number equals the descriptor's 1-based position in FieldDescs.
      F->FieldNo = uint16_t(FieldDescs->Count() + 1);
      if (Parent) F->ReadOnly = Parent->ReadOnly;
      TFieldDesc* Added = F.get();
      // FieldDescs owns the descriptor from here; Added is kept so children are added right after
      // their parent, depth first.
      FieldDescs->Add(F.release());
      if (Added->DataType == tcObject || Added->DataType == tcArray)
        CreateObjectFields(Added->ObjectType, Added);
    }
  }
}

bool TData::HasFieldOfTypes(const TFieldTypeSet& Types) const {
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    // Null entries are skipped, and the scan stops at the first match.
    if (F && Types.Contains(F->DataType)) return true;
  }
  return false;
}

void TData::UpdateHasBlobFields() {
  HasBlobFields = false;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I)
    if (FieldDescs->GetItems(I)->IsBlob) HasBlobFields = true;
}

void TData::UpdateHasComplexFields() {
  HasComplexFields = false;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I)
    if (FieldDescs->GetItems(I)->IsComplex) HasComplexFields = true;
}

bool TData::IsSameFieldType(const TFieldDesc& Field1, const TFieldDesc& Field2) noexcept {
  return Field1.DataType == Field2.DataType &&
         (Field1.DataType != tcBinFixed || Field1.Length == Field2.Length) && !Field1.IsBlob;
}

// ---------------------------------------------------------------------------
// Records: the row store is a derived class's.

void TData::GetRecord(void*) { AbstractError(); }
void TData::GetNextRecord(void*) { AbstractError(); }
void TData::GetPriorRecord(void*) { AbstractError(); }
void TData::PutRecord(void*) { AbstractError(); }
void TData::AppendRecord(void*) { AbstractError(); }
void TData::InsertRecord(void*) { AbstractError(); }
void TData::UpdateRecord(void*) { AbstractError(); }
void TData::DeleteRecord() { AbstractError(); }

void TData::AppendBlankRecord() {
  void* Buf = AllocRecBuf();
  try {
    InitRecord(Buf);
    AppendRecord(Buf);
  } catch (...) {
    // The buffer is freed on both the error path and the normal path.
    FreeRecBuf(Buf);
    throw;
  }
  FreeRecBuf(Buf);
}

void TData::GetBookmark(TRecBookmark* Bookmark) {
  // The base GetRecNo returns -1, which the two methods below treat as no position.
  if (Bookmark) Bookmark->RecNo = GetRecNo();
}

void TData::SetToBookmark(const TRecBookmark* Bookmark) {
  if (Bookmark && Bookmark->RecNo != -1) SetRecNo(Bookmark->RecNo);
}

bool TData::BookmarkValid(const TRecBookmark* Bookmark) {
  return Bookmark && Bookmark->RecNo != -1;
}

int TData::CompareBookmarks(const TRecBookmark* B1, const TRecBookmark* B2) {
  if (!B1 && !B2) return 0;
  // A null bookmark sorts after any non-null one.
  if (!B1) return 1;
  if (!B2) return -1;
  return CompareInt(B1->RecNo, B2->RecNo);
}

TCompareOptions TData::GetSortCompareOptions(const TSortColumn& Column) const {
  switch (Column.SortType) {
    case stCaseInsensitive: return CompareOpt(coCaseInsensitive);
    case stBinary: return CompareOpt(coOrdinalCompare);
    // Case-sensitive sorting uses no options.
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Events

void TData::DoInsertRecord(void*) {
  if (OnInsertRecord) OnInsertRecord();
}
void TData::DoDeleteRecord() {
  if (OnDeleteRecord) OnDeleteRecord();
}
void TData::DoUpdateRecord(void*) {
  if (OnUpdateRecord) OnUpdateRecord();
}
void TData::DoApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem) {
  if (OnApplyRecord) OnApplyRecord(UpdateKind, Action, LastItem);
}
void TData::DoRevertRecord() {
  if (OnRevertRecord) OnRevertRecord();
}
void TData::DoAfterApplyUpdates() {
  if (OnAfterApplyUpdates) OnAfterApplyUpdates();
}
void TData::DoBeforeCancelUpdates() {
  if (OnBeforeCancelUpdates) OnBeforeCancelUpdates();
}
void TData::DoUpdatesApplied() {
  if (OnUpdatesApplied) OnUpdatesApplied();
}

// ---------------------------------------------------------------------------
// Filter and cached updates

void TData::SetFilterText(const std::string& Text) {
  // A sharing store's filter belongs to its source, so the call is ignored.
  if (IsDataShared()) return;
  if (!Filter) {
    OwnFilter_ = std::make_unique<TFilter>(this, Text);
    Filter = OwnFilter_.get();
  }
  Filter->Text = Text;
  // When the store is inactive, Open prepares the filter later.
  if (Active) Filter->Prepare();
}

void TData::SetCachedUpdates(bool Value) {
  if (Value == CachedUpdates) return;
  // Pending updates are cancelled before the flag goes off.
  if (!Value) CancelUpdates();
  CachedUpdates = Value;
  // The filter is reset to the three item statuses whose bits are set here.
  SetFilterItemTypes(TItemTypes((1u << isUnmodified) | (1u << isUpdated) | (1u << isAppended)));
}

// ---------------------------------------------------------------------------
// Sharing data

void TData::ShareDataWith(TData* Source) {
  Close();
  if (!Source) return;
  if (Source == this) throw Exception("A record set cannot share its own data");
  // A chain of sources must not lead back here.
  int32_t Depth = 0;
  for (TData* S = Source; S; S = S->SourceData) {
    // The walk follows SourceData links from Source. Reaching this store, or passing 1000 links,
    // means the sharing would loop.
    if (S == this || ++Depth > 1000) throw Exception("Circular data sharing");
  }
  FreeDataStructures();
  try {
    FieldDescs = Source->FieldDescs;
    StringHeap = Source->StringHeap;
    ObjectList1 = Source->ObjectList1;
    ObjectList2 = Source->ObjectList2;
    Filter = Source->Filter;
    Prepared = Source->Prepared;
    HasBlobFields = Source->HasBlobFields;
    HasComplexFields = Source->HasComplexFields;
    DataSize = Source->DataSize;
    RecordSize = Source->RecordSize;
    CalcDataSize = Source->CalcDataSize;
    CalcRecordSize = Source->CalcRecordSize;
    FilterRecBuf = Source->FilterRecBuf;
    RecNoOffset = Source->RecNoOffset;
    RecordCount = Source->RecordCount;
    Bof = Source->Bof;
    Eof = Source->Eof;
    // SourceData is set before AddDependent, so if that throws, UnshareData (which checks
    // IsDataShared) restores structures of this store's own.
    SourceData = Source;
    Source->AddDependent(this);
  } catch (...) {
    UnshareData();
    throw;
  }
}

void TData::UnshareData() {
  if (!IsDataShared()) return;
  try {
    // A failure here is ignored so that this store is still detached.
    SourceData->RemoveDependent(this);
  } catch (...) {
  }
  SourceData = nullptr;
  // The fresh structures are empty, so descriptors must be built again before use.
  CreateDataStructures();
}

TCriticalSection& TData::DependentsGuard() {
  // The lock is made lazily, on first use.
  if (!DependentsLock) DependentsLock = std::make_unique<TCriticalSection>();
  return *DependentsLock;
}

void TData::AddDependent(TData* Data) {
  // The list is created before the lock is taken, so the first add never finds it missing.
  if (!Dependents) Dependents = std::make_unique<TList>();
  std::lock_guard<TCriticalSection> G(DependentsGuard());
  Dependents->Add(Data);
}

void TData::RemoveDependent(TData* Data) {
  if (!Dependents) return;
  std::lock_guard<TCriticalSection> G(DependentsGuard());
  Dependents->Remove(Data);
}

void TData::SyncDependents() {
  if (!Dependents) return;
  for (int32_t I = 0; I < Dependents->Count(); ++I)
    static_cast<TData*>(Dependents->Get(I))->SyncFromSource();
}

void TData::NotifyDependents() {
  if (!Dependents) return;
  for (int32_t I = 0; I < Dependents->Count(); ++I)
    static_cast<TData*>(Dependents->Get(I))->NotifySourceChanged();
}

void TData::CloseDependents() {
  if (!Dependents || Dependents->Count() == 0) return;
  std::lock_guard<TCriticalSection> G(DependentsGuard());
  // Closing a dependent removes it from the list: walk from the end and
  // re-check the bound each time.
  for (int32_t I = Dependents->Count() - 1; I >= 0; --I) {
    // A dependent's close can shrink the list by more than one entry, so a stale index is skipped.
    if (I >= Dependents->Count()) continue;
    auto* D = static_cast<TData*>(Dependents->Get(I));
    // When a dependent has OnSourceClose set, that handler runs instead of its Close.
    if (D->OnSourceClose)
      D->OnSourceClose();
    else
      D->Close();
  }
}

TCriticalSection* TData::EnterDependentsLock() {
  // With no dependents nothing is locked and null is returned. A non-null result is already
  // entered, and the caller must leave it.
  if (!Dependents || Dependents->Count() == 0) return nullptr;
  TCriticalSection& L = DependentsGuard();
  L.Enter();
  return &L;
}

void TData::HandOverData(TData* Other) {
  if (!Other || Other == this) return;
  // Sharing first closes Other and drops its own structures, and its pointers then name this
  // store's.
  Other->ShareDataWith(this);
  MoveOwnedStructures(*Other);
  // Other now owns the moved structures its pointers name, so it must not count as sharing, and it
  // leaves this store's dependents.
  Other->SourceData = nullptr;
  RemoveDependent(Other);
  // This store keeps running on fresh empty structures.
  CreateDataStructures();
}

}  // namespace ax
