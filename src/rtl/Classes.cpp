/*
 * Implements the run-time list classes: untyped pointer lists with add, delete and extract
 * notifications; two-way Assign between persistent objects; text line lists with name=value
 * access, update batching and change events; and collections that own items and number them with
 * IDs. Each mutator checks its indexes first and raises EListError through ListError. Batched
 * edits sit between BeginUpdate and EndUpdate, and every try block closes the batch on failure
 * before rethrowing. Owning containers free objects only after they have left the storage.
 */
#include "rtl/Classes.h"

#include <cstdio>
#include <new>
#include <numeric>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Stable merge sort of V by Cmp (negative, zero or positive). Written out so
// that a comparison that is not a strict weak order still ends in some
// permutation of V instead of undefined behaviour.
template <class T, class C>
void MergeSort(std::vector<T>& V, C&& Cmp) {
  // Bottom-up merge: runs of Width are merged pairwise into Tmp, which is swapped in after each
  // pass. For N=5 the passes use Width 1, 2 and 4. Taking the left element when Cmp is zero keeps
  // the sort stable. Tmp(N) needs T to be default-constructible.
  const size_t N = V.size();
  if (N < 2) return;
  std::vector<T> Tmp(N);
  for (size_t Width = 1; Width < N; Width *= 2) {
    for (size_t Lo = 0; Lo < N; Lo += 2 * Width) {
      size_t Mid = std::min(Lo + Width, N), Hi = std::min(Lo + 2 * Width, N);
      size_t I = Lo, J = Mid, K = Lo;
      while (I < Mid && J < Hi) Tmp[K++] = Cmp(V[I], V[J]) <= 0 ? V[I++] : V[J++];
      while (I < Mid) Tmp[K++] = V[I++];
      while (J < Hi) Tmp[K++] = V[J++];
    }
    V.swap(Tmp);
  }
}

// Formats Msg with one integer into a 256-byte buffer, cutting off longer text. Msg's conversion
// must be %lld to match the cast; a message without one ignores Data.
std::string Fmt1(const char* Msg, int64_t Data) {
  char Buf[256];
  std::snprintf(Buf, sizeof Buf, Msg, static_cast<long long>(Data));
  return Buf;
}

}  // namespace

void ListError(const char* Msg, int64_t Data) { throw EListError(Fmt1(Msg, Data)); }

// ---------------------------------------------------------------------------
// TList

TList::~TList() { Clear(); }

// Valid indexes run from 0 to Count()-1, so every index is rejected on an empty list.
void TList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count()) ListError("List index (%lld) out of bounds", Index);
}

int32_t TList::Add(void* Item) {
  int32_t Index = Count();
  Insert(Index, Item);
  return Index;
}

// Index may equal Count(), which appends. Null entries are stored without a notification.
void TList::Insert(int32_t Index, void* Item) {
  if (Index < 0 || Index > Count()) ListError("List index (%lld) out of bounds", Index);
  if (Count() >= MaxListSize) ListError("List capacity out of bounds", 0);
  Items_.insert(Items_.begin() + Index, Item);
  if (Item) Notify(Item, lnAdded);
}

void TList::Delete(int32_t Index) {
  CheckIndex(Index);
  void* Temp = Items_[Index];
  Items_.erase(Items_.begin() + Index);
  if (Temp) Notify(Temp, lnDeleted);
}

int32_t TList::Remove(void* Item) {
  int32_t Index = IndexOf(Item);
  if (Index >= 0) Delete(Index);
  return Index;
}

// Unlike Remove, this takes the entry out without going through Delete, so lnDeleted is not sent.
// Notify receives lnExtracted instead.
void* TList::Extract(void* Item) {
  int32_t Index = IndexOf(Item);
  if (Index < 0) return nullptr;
  Items_.erase(Items_.begin() + Index);
  if (Item) Notify(Item, lnExtracted);
  return Item;
}

// SetCount(0) goes through Delete for each entry, last first, so Notify sees every non-null entry
// leave. The swap with an empty vector then releases the storage, which a plain clear would keep.
void TList::Clear() {
  SetCount(0);
  std::vector<void*>().swap(Items_);
}

int32_t TList::IndexOf(const void* Item) const {
  for (size_t I = 0; I < Items_.size(); ++I)
    if (Items_[I] == Item) return static_cast<int32_t>(I);
  return -1;
}

void TList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(Items_[Index1], Items_[Index2]);
}

// NewIndex is checked against the current Count, so it can never be past the end. The item is
// erased and reinserted, which shifts the entries between the two positions.
void TList::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(CurIndex);
  CheckIndex(NewIndex);
  void* Item = Items_[CurIndex];
  Items_.erase(Items_.begin() + CurIndex);
  Items_.insert(Items_.begin() + NewIndex, Item);
}

// Removes null entries without notifications, since Notify is only ever sent for non-null entries.
void TList::Pack() {
  std::erase(Items_, nullptr);
}

void TList::Sort(const TListSortCompare& Compare) {
  if (!Compare) return;
  MergeSort(Items_, [&](void* A, void* B) { return Compare(A, B); });
}

// Growing pads with nulls and sends no notifications. Shrinking calls Delete from the end, so each
// removed non-null entry gets lnDeleted.
void TList::SetCount(int32_t NewCount) {
  if (NewCount < 0 || NewCount > MaxListSize) ListError("List count out of bounds (%lld)", NewCount);
  if (NewCount > Count()) {
    Items_.resize(NewCount, nullptr);
  } else {
    for (int32_t I = Count() - 1; I >= NewCount; --I) Delete(I);
  }
}

// std::vector::reserve never shrinks a vector. To lower the capacity, the entries are copied into
// a fresh vector reserved for NewCapacity, and that vector is swapped in.
void TList::SetCapacity(int32_t NewCapacity) {
  if (NewCapacity < Count() || NewCapacity > MaxListSize) ListError("List capacity out of bounds", 0);
  if (NewCapacity > Capacity()) {
    Items_.reserve(NewCapacity);
  } else if (NewCapacity < Capacity()) {
    std::vector<void*> Shrunk;
    Shrunk.reserve(NewCapacity);
    Shrunk.assign(Items_.begin(), Items_.end());
    Items_.swap(Shrunk);
  }
}

void* TList::Get(int32_t Index) const {
  CheckIndex(Index);
  return Items_[Index];
}

void TList::Put(int32_t Index, void* Item) {
  CheckIndex(Index);
  void* Temp = Items_[Index];
  // Storing the entry it already holds is no replacement: an owning list
  // would otherwise free the object it goes on holding.
  if (Temp == Item) return;
  Items_[Index] = Item;
  if (Temp) Notify(Temp, lnDeleted);
  if (Item) Notify(Item, lnAdded);
}

// ---------------------------------------------------------------------------
// TPersistent

void TPersistent::Assign(const TPersistent* Source) {
  // Double dispatch: Source decides whether it can copy itself into this object. The default
  // AssignTo calls back Dest->AssignError(Source), so the message names both classes.
  if (Source) {
    Source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* Dest) const { Dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
  // A null source is reported as "nil", as in "Cannot assign a nil to a TStrings.".
  std::string SourceName = Source ? Source->ClassName() : "nil";
  throw EConvertError("Cannot assign a " + SourceName + " to a " + ClassName() + ".");
}

// ---------------------------------------------------------------------------
// TStrings

int32_t TStrings::Add(const std::string& S) {
  int32_t Index = Count();
  Insert(Index, S);
  return Index;
}

// Insert and PutObject are separate virtual calls. A list with no object storage keeps the line
// and ignores the object.
int32_t TStrings::AddObject(const std::string& S, TObject* Obj) {
  int32_t Index = Add(S);
  PutObject(Index, Obj);
  return Index;
}

void TStrings::AddStrings(const TStrings& Strings) {
  BeginUpdate();
  try {
    // Count is read once so that adding a list to itself terminates.
    int32_t N = Strings.Count();
    for (int32_t I = 0; I < N; ++I) AddObject(Strings.Get(I), Strings.GetObject(I));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Assign(const TPersistent* Source) {
  // Replaces the content and copies the separator and line break. Every step is batched inside one
  // BeginUpdate/EndUpdate pair.
  if (const auto* S = dynamic_cast<const TStrings*>(Source)) {
    if (S == this) return;
    BeginUpdate();
    try {
      Clear();
      NameValueSeparator_ = S->NameValueSeparator_;
      LineBreak_ = S->LineBreak_;
      AddStrings(*S);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TPersistent::Assign(Source);
}

void TStrings::Exchange(int32_t Index1, int32_t Index2) {
  BeginUpdate();
  try {
    // The line and object at Index1 are saved before anything is overwritten. Each Put and
    // PutObject is a separate virtual call on the descendant.
    TObject* Obj = GetObject(Index1);
    std::string S = Get(Index1);
    Put(Index1, Get(Index2));
    PutObject(Index1, GetObject(Index2));
    Put(Index2, S);
    PutObject(Index2, Obj);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int32_t TStrings::IndexOf(const std::string& S) const {
  for (int32_t I = 0, N = Count(); I < N; ++I)
    if (CompareStrings(Get(I), S) == 0) return I;
  return -1;
}

int32_t TStrings::IndexOfName(const std::string& Name) const {
  for (int32_t I = 0, N = Count(); I < N; ++I) {
    std::string S = Get(I);
    size_t P = S.find(NameValueSeparator_);
    if (P != std::string::npos && CompareStrings(S.substr(0, P), Name) == 0) return I;
  }
  return -1;
}

int32_t TStrings::IndexOfObject(const TObject* Obj) const {
  for (int32_t I = 0, N = Count(); I < N; ++I)
    if (GetObject(I) == Obj) return I;
  return -1;
}

void TStrings::InsertObject(int32_t Index, const std::string& S, TObject* Obj) {
  Insert(Index, S);
  PutObject(Index, Obj);
}

void TStrings::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  BeginUpdate();
  try {
    std::string S = Get(CurIndex);
    TObject* Obj = GetObject(CurIndex);
    // The object is detached before Delete, so a list that owns its objects does not free the
    // object being moved.
    PutObject(CurIndex, nullptr);
    Delete(CurIndex);
    InsertObject(NewIndex, S, Obj);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Compares lines byte for byte with !=, not with CompareStrings. Case therefore matters even in a
// case-insensitive list. Objects are not compared.
bool TStrings::Equals(const TStrings& Other) const {
  int32_t N = Count();
  if (N != Other.Count()) return false;
  for (int32_t I = 0; I < N; ++I)
    if (Get(I) != Other.Get(I)) return false;
  return true;
}

// SetUpdateState(true) runs only on the first nesting level, while the count is still 0. That lets
// TStringList::Changing fire its event.
void TStrings::BeginUpdate() {
  if (UpdateCount_ == 0) SetUpdateState(true);
  ++UpdateCount_;
}

void TStrings::EndUpdate() {
  if (UpdateCount_ <= 0) return;
  // The count drops to 0 before SetUpdateState(false), so TStringList::Changed sees no pending
  // update and fires. A call without a matching BeginUpdate is ignored.
  if (--UpdateCount_ == 0) SetUpdateState(false);
}

// Generic replacement for descendants without their own Put: the line is deleted and reinserted at
// the same index, keeping its object.
void TStrings::Put(int32_t Index, const std::string& S) {
  TObject* Obj = GetObject(Index);
  Delete(Index);
  InsertObject(Index, S, Obj);
}

// Only the first separator splits the line. With '=', "a=b=c" has name "a" and value "b=c". A line
// without a separator has an empty name.
std::string TStrings::Names(int32_t Index) const {
  std::string S = Get(Index);
  size_t P = S.find(NameValueSeparator_);
  return P == std::string::npos ? std::string() : S.substr(0, P);
}

std::string TStrings::Values(const std::string& Name) const {
  int32_t I = IndexOfName(Name);
  return I >= 0 ? ValueFromIndex(I) : std::string();
}

void TStrings::ReplaceLine(int32_t Index, const std::string& Line) {
  if (!KeepsOrder()) {
    Put(Index, Line);
    return;
  }
  // A sorted list cannot replace a line in place: re-add it in order.
  BeginUpdate();
  try {
    TObject* Obj = GetObject(Index);
    PutObject(Index, nullptr);
    Delete(Index);
    AddObject(Line, Obj);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// For Name "k", separator '=' and Value "v", the line becomes "k=v". An empty Value deletes the
// line when it exists and otherwise does nothing.
void TStrings::SetValues(const std::string& Name, const std::string& Value) {
  int32_t I = IndexOfName(Name);
  if (Value.empty()) {
    if (I >= 0) Delete(I);
    return;
  }
  std::string Line = Name + NameValueSeparator_ + Value;
  if (I < 0)
    Add(Line);
  else
    ReplaceLine(I, Line);
}

std::string TStrings::ValueFromIndex(int32_t Index) const {
  std::string S = Get(Index);
  size_t P = S.find(NameValueSeparator_);
  return P == std::string::npos ? std::string() : S.substr(P + 1);
}

// An empty Value deletes the whole line, as SetValues does.
void TStrings::SetValueFromIndex(int32_t Index, const std::string& Value) {
  if (Value.empty()) {
    Delete(Index);
    return;
  }
  ReplaceLine(Index, Names(Index) + NameValueSeparator_ + Value);
}

// Every line is followed by the break, the last one too. With break "\n", lines "a" and "b" give
// "a\nb\n".
std::string TStrings::Text() const {
  std::string R;
  for (int32_t I = 0, N = Count(); I < N; ++I) {
    R += Get(I);
    R += LineBreak_;
  }
  return R;
}

// Each CR, LF or CR LF ends a line, and a final break adds no empty line. "a\r\nb\n\nc" gives "a",
// "b", "" and "c".
void TStrings::SetText(const std::string& Value) {
  BeginUpdate();
  try {
    Clear();
    size_t P = 0, N = Value.size();
    while (P < N) {
      size_t Start = P;
      while (P < N && Value[P] != '\r' && Value[P] != '\n') ++P;
      Add(Value.substr(Start, P - Start));
      if (P < N && Value[P] == '\r') ++P;
      if (P < N && Value[P] == '\n') ++P;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int TStrings::CompareStrings(const std::string& S1, const std::string& S2) const {
  return AnsiCompareText(S1, S2);
}

// ---------------------------------------------------------------------------
// TStringList

TStringList::~TStringList() {
  // Handlers are dropped before the owned objects are freed. The objects are deleted directly,
  // with no Changing or Changed events.
  OnChange = {};
  OnChanging = {};
  if (OwnsObjects_)
    for (auto& It : Items_) delete std::exchange(It.Obj, nullptr);
}

void TStringList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count()) ListError("List index (%lld) out of bounds", Index);
}

// Events fire only outside a batch. EndUpdate sends one Changed when the batch ends.
void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::SetUpdateState(bool Updating) {
  if (Updating)
    Changing();
  else
    Changed();
}

int TStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  return CaseSensitive_ ? AnsiCompareStr(S1, S2) : AnsiCompareText(S1, S2);
}

int32_t TStringList::Add(const std::string& S) { return AddObject(S, nullptr); }

// In a sorted list Find gives the insertion point. With dupAccept a new line goes before the equal
// lines already there.
int32_t TStringList::AddObject(const std::string& S, TObject* Obj) {
  int32_t Index;
  if (!Sorted_) {
    Index = Count();
  } else if (Find(S, Index)) {
    switch (Duplicates_) {
      case dupIgnore:
        return Index;
      case dupError:
        throw EStringListError("String list does not allow duplicates");
      case dupAccept:
        break;
    }
  }
  InsertItem(Index, S, Obj);
  return Index;
}

void TStringList::Assign(const TPersistent* Source) {
  // Copying from another TStringList takes its sort, case and duplicates settings. The items are
  // copied as they are, with no duplicate check or re-sort.
  const auto* L = dynamic_cast<const TStringList*>(Source);
  if (L && L != this) {
    BeginUpdate();
    try {
      Clear();
      CaseSensitive_ = L->CaseSensitive_;
      Duplicates_ = L->Duplicates_;
      Sorted_ = L->Sorted_;
      SetNameValueSeparator(L->NameValueSeparator());
      SetLineBreak(L->LineBreak());
      // A list that owns its objects would free objects it shares with the
      // source: it takes the lines only.
      for (const auto& It : L->Items_) Items_.push_back({It.S, OwnsObjects_ ? nullptr : It.Obj});
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  // Other TStrings sources go into an owning list one line at a time through Add, without their
  // objects. This list's own sort and duplicates rules apply.
  if (dynamic_cast<const TStrings*>(Source) && OwnsObjects_ && Source != this) {
    const auto* S = static_cast<const TStrings*>(Source);
    BeginUpdate();
    try {
      Clear();
      SetNameValueSeparator(S->NameValueSeparator());
      for (int32_t I = 0, N = S->Count(); I < N; ++I) Add(S->Get(I));
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TStrings::Assign(Source);
}

// An empty list returns without any event. The items are swapped out before owned objects are
// freed, so a destructor that looks at the list already finds it empty.
void TStringList::Clear() {
  if (Items_.empty()) return;
  Changing();
  std::vector<TStringItem> Old;
  Old.swap(Items_);
  if (OwnsObjects_)
    for (auto& It : Old) delete std::exchange(It.Obj, nullptr);
  Changed();
}

void TStringList::Delete(int32_t Index) {
  CheckIndex(Index);
  Changing();
  // The object is freed only after its entry has been erased.
  TObject* Obj = Items_[Index].Obj;
  Items_.erase(Items_.begin() + Index);
  if (OwnsObjects_) delete Obj;
  Changed();
}

void TStringList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  std::swap(Items_[Index1], Items_[Index2]);
  Changed();
}

// Searches for the first position whose line compares greater than or equal to S. Without
// dupAccept it stops at the first match it hits. For "a","b","c" and S="bb", the probe of "b" sets
// L=2 and the probe of "c" sets H=1, so Index is 2 and the result is false.
bool TStringList::Find(const std::string& S, int32_t& Index) const {
  bool Result = false;
  int32_t L = 0, H = Count() - 1;
  while (L <= H) {
    int32_t I = L + (H - L) / 2;
    int C = CompareStrings(Items_[I].S, S);
    if (C < 0) {
      L = I + 1;
    } else {
      H = I - 1;
      if (C == 0) {
        Result = true;
        if (Duplicates_ != dupAccept) L = I;
      }
    }
  }
  Index = L;
  return Result;
}

int32_t TStringList::IndexOf(const std::string& S) const {
  if (!Sorted_) return TStrings::IndexOf(S);
  int32_t Index;
  return Find(S, Index) ? Index : -1;
}

void TStringList::Insert(int32_t Index, const std::string& S) { InsertObject(Index, S, nullptr); }

void TStringList::InsertObject(int32_t Index, const std::string& S, TObject* Obj) {
  // Inserting at a chosen position would break the order of a sorted list, so callers must use
  // Add.
  if (Sorted_) throw EListError("Operation not allowed on sorted list");
  if (Index < 0 || Index > Count()) ListError("List index (%lld) out of bounds", Index);
  InsertItem(Index, S, Obj);
}

// Does not check Index. AddObject passes a position from Count or Find, and InsertObject checks
// the range first.
void TStringList::InsertItem(int32_t Index, const std::string& S, TObject* Obj) {
  if (Count() >= MaxListSize) ListError("List capacity out of bounds", 0);
  Changing();
  Items_.insert(Items_.begin() + Index, TStringItem{S, Obj});
  Changed();
}

void TStringList::Sort() { CustomSort(nullptr); }

void TStringList::CustomSort(const TStringListSortCompare& Compare) {
  if (Items_.size() < 2) return;
  Changing();
  // Sort a permutation while the list stays as it is, so that Compare sees
  // consistent indexes, then apply it.
  std::vector<int32_t> Order(Items_.size());
  // Order starts as 0..N-1. After the sort, Order[k] is the old index of the item that goes to
  // position k.
  std::iota(Order.begin(), Order.end(), 0);
  if (Compare)
    MergeSort(Order, [&](int32_t A, int32_t B) { return Compare(this, A, B); });
  else
    MergeSort(Order, [&](int32_t A, int32_t B) { return CompareStrings(Items_[A].S, Items_[B].S); });
  std::vector<TStringItem> Sorted;
  Sorted.reserve(Items_.size());
  for (int32_t I : Order) Sorted.push_back(std::move(Items_[I]));
  Items_.swap(Sorted);
  Changed();
}

std::string TStringList::Get(int32_t Index) const {
  CheckIndex(Index);
  return Items_[Index].S;
}

void TStringList::Put(int32_t Index, const std::string& S) {
  // Sorted lists replace lines through ReplaceLine, which re-adds the line in order.
  if (Sorted_) throw EListError("Operation not allowed on sorted list");
  CheckIndex(Index);
  Changing();
  Items_[Index].S = S;
  Changed();
}

TObject* TStringList::GetObject(int32_t Index) const {
  CheckIndex(Index);
  return Items_[Index].Obj;
}

void TStringList::PutObject(int32_t Index, TObject* Obj) {
  CheckIndex(Index);
  Changing();
  Items_[Index].Obj = Obj;
  Changed();
}

// Because reserve only grows, a capacity between Count and the current capacity is accepted and
// changes nothing.
void TStringList::SetCapacity(int32_t NewCapacity) {
  if (NewCapacity < Count() || NewCapacity > MaxListSize) ListError("List capacity out of bounds", 0);
  Items_.reserve(NewCapacity);
}

void TStringList::SetSorted(bool Value) {
  if (Sorted_ == Value) return;
  // The list is sorted before the flag is set. Turning the flag off keeps the current order.
  if (Value) Sort();
  Sorted_ = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (CaseSensitive_ == Value) return;
  CaseSensitive_ = Value;
  // The order depends on the comparison, so a sorted list is re-sorted under the new rule.
  if (Sorted_) Sort();
}

// ---------------------------------------------------------------------------
// TCollection

int32_t TCollectionItem::Index() const {
  // A linear search through the collection. An item that is being constructed, or has been
  // extracted, has no collection and gives -1.
  return Collection_ ? Collection_->IndexOfItem(this) : -1;
}

void TCollectionItem::SetIndex(int32_t Value) {
  int32_t Cur = Index();
  // Out-of-range values are clamped by MoveItem to the first or last position.
  if (Cur >= 0 && Cur != Value) {
    Collection_->MoveItem(Cur, Value);
  }
}

void TCollectionItem::Changed(bool AllItems) {
  if (Collection_ && Collection_->UpdateCount_ == 0) Collection_->Update(AllItems ? nullptr : this);
}

TCollection::~TCollection() {
  // A non-zero count stops Changed from calling Update during destruction. The items are freed by
  // their unique_ptrs, with no Notify calls.
  UpdateCount_ = 1;
  Items_.clear();
}

void TCollection::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count()) ListError("List index (%lld) out of bounds", Index);
}

int32_t TCollection::IndexOfItem(const TCollectionItem* Item) const {
  for (size_t I = 0; I < Items_.size(); ++I)
    if (Items_[I].get() == Item) return static_cast<int32_t>(I);
  return -1;
}

// Does not check that Item is non-null. Add and Insert always pass a new item, and AddItem returns
// before calling.
void TCollection::InsertItem(int32_t Index, std::unique_ptr<TCollectionItem> Item) {
  if (Index < 0 || Index > Count()) ListError("List index (%lld) out of bounds", Index);
  if (Count() >= MaxListSize) ListError("List capacity out of bounds", 0);
  TCollectionItem* P = Item.get();
  Items_.insert(Items_.begin() + Index, std::move(Item));
  P->Collection_ = this;
  // IDs grow with each insertion and are never reused, so FindItemID still tells apart items added
  // after a deletion.
  P->ID_ = NextID_++;
  Notify(P, cnAdded);
  Changed();
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int32_t Index) {
  // The index is checked before the item is made, so a bad index creates nothing. Inside the
  // constructor, Collection_ is still null.
  if (Index < 0 || Index > Count()) ListError("List index (%lld) out of bounds", Index);
  if (!ItemClass_) throw EInvalidOperation("Collection has no item class");
  std::unique_ptr<TCollectionItem> Item = ItemClass_.Create(this);
  TCollectionItem* P = Item.get();
  InsertItem(Index, std::move(Item));
  return P;
}

TCollectionItem* TCollection::AddItem(std::unique_ptr<TCollectionItem> Item) {
  if (!Item) return nullptr;
  // An extracted item has no collection again, so it can be added back. It then gets a new ID.
  if (Item->Collection_) throw EInvalidOperation("Item already belongs to a collection");
  TCollectionItem* P = Item.get();
  InsertItem(Count(), std::move(Item));
  return P;
}

void TCollection::Delete(int32_t Index) {
  CheckIndex(Index);
  // Notify runs while the item is still in the list. Collection_ is cleared before the item is
  // freed, so its destructor sees Index() == -1.
  Notify(Items_[Index].get(), cnDeleting);
  std::unique_ptr<TCollectionItem> Item = std::move(Items_[Index]);
  Items_.erase(Items_.begin() + Index);
  Item->Collection_ = nullptr;
  Item.reset();
  Changed();
}

std::unique_ptr<TCollectionItem> TCollection::Extract(TCollectionItem* Item) {
  int32_t Index = IndexOfItem(Item);
  if (Index < 0) return nullptr;
  // Notify sees the item still in place. The returned unique_ptr hands ownership to the caller.
  Notify(Item, cnExtracting);
  std::unique_ptr<TCollectionItem> R = std::move(Items_[Index]);
  Items_.erase(Items_.begin() + Index);
  R->Collection_ = nullptr;
  Changed();
  return R;
}

void TCollection::Clear() {
  if (Items_.empty()) return;
  // Deleting from the end inside a batch means EndUpdate calls Update(nullptr) only once.
  BeginUpdate();
  try {
    while (!Items_.empty()) Delete(Count() - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::Assign(const TPersistent* Source) {
  if (const auto* C = dynamic_cast<const TCollection*>(Source)) {
    if (C == this) return;
    BeginUpdate();
    try {
      Clear();
      // Each copy is a new item of this collection's ItemClass with a fresh ID. Source IDs are not
      // kept.
      for (const auto& It : C->Items_) Add()->Assign(It.get());
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TPersistent::Assign(Source);
}

TCollectionItem* TCollection::FindItemID(int32_t ID) const {
  for (const auto& It : Items_)
    if (It->ID_ == ID) return It.get();
  return nullptr;
}

void TCollection::BeginUpdate() { ++UpdateCount_; }

void TCollection::EndUpdate() {
  if (UpdateCount_ <= 0) return;
  if (--UpdateCount_ == 0) Changed();
}

void TCollection::Changed() {
  if (UpdateCount_ == 0) Update(nullptr);
}

TCollectionItem* TCollection::GetItem(int32_t Index) const {
  CheckIndex(Index);
  return Items_[Index].get();
}

void TCollection::SetItem(int32_t Index, const TCollectionItem* Value) {
  // Copies Value's content into the existing item, which keeps its identity, ID and position.
  GetItem(Index)->Assign(Value);
}

void TCollection::MoveItem(int32_t CurIndex, int32_t NewIndex) {
  // An index past either end moves the item to that end.
  if (NewIndex < 0) NewIndex = 0;
  // With three items, NewIndex 5 becomes 2 and -1 becomes 0. CurIndex must already be valid;
  // SetIndex passes only an index of 0 or more.
  if (NewIndex >= Count()) NewIndex = Count() - 1;
  if (NewIndex == CurIndex) return;
  std::unique_ptr<TCollectionItem> Item = std::move(Items_[CurIndex]);
  Items_.erase(Items_.begin() + CurIndex);
  Items_.insert(Items_.begin() + NewIndex, std::move(Item));
  Changed();
}

}  // namespace ax
