/*
 * Implements the error raising for self-copying objects, the class-checked owning list, the
 * comma-text form of option collections and the stream byte range. Every list mutator follows the
 * same order: check the item's class, call CheckChangeable, take Lock_, change the raw list, then
 * call Changed. Each list change reaches the raw list as a pointer still owned by its unique_ptr,
 * so a throw before Changed frees it. Collections round-trip through GetAsString and SetAsString,
 * and SetAsString rebuilds the items between BeginUpdate and EndUpdate.
 */
#include "security/base/ScCollections.h"

#include <vector>

#include "crypto/ScConsts.h"
#include "security/base/ScUtils.h"

namespace ax {

void TScPersistent::RaiseAssignError(const TObject* Source) const {
  throw EScError::CreateFmt(ScErrorMessages[seAssignError],
                            {Source ? Source->ClassName() : std::string("nil"), ClassName()},
                            seAssignError);
}

void TScPersistentObjectList::CheckItemClass(const TScPersistent* Item) const {
  if (!Item) throw EScError(seInvalidInputArgs);
  if (!Item->InheritsFrom(GetItemClass()))
    throw EScError::CreateFmt(ScErrorMessages[seInvalidObjectClass],
                              {std::string(GetItemClass()->Name), Item->ClassName()},
                              seInvalidObjectClass);
}

void TScPersistentObjectList::Assign(const TScPersistentObjectList* Source) {
  if (!Source) throw EScError(seInvalidInputArgs);
  // Self-assignment returns here before CheckChangeable, so it neither clears the list nor asks
  // the owner for permission.
  if (Source == this) return;
  CheckChangeable();
  // The source is copied under its own lock alone, then taken in under this
  // list's: two lists assigned to each other at once never wait for each
  // other.
  std::vector<std::unique_ptr<TScPersistent>> Copies;
  {
    // Null entries of Source are skipped. Clones go into unique_ptrs, so a Clone that throws frees
    // the copies made so far and leaves this list untouched.
    std::lock_guard<std::recursive_mutex> G(Source->Lock_);
    for (int32_t I = 0; I < Source->List_.Count(); ++I)
      if (const auto* Item = static_cast<const TScPersistent*>(Source->List_.Get(I))) Copies.push_back(Item->Clone());
  }
  std::lock_guard<std::recursive_mutex> G(Lock_);
  List_.Clear();
  // The clear is reported once with null, and then each clone is reported as it is taken in.
  Changed(nullptr);
  for (auto& Copy : Copies) {
    // The pointer enters the list before release, so if Add throws, this copy and the rest are
    // still freed by the vector.
    List_.Add(Copy.get());
    Changed(Copy.release());
  }
}

int32_t TScPersistentObjectList::Add(std::unique_ptr<TScPersistent> Item) {
  // The class check comes before CheckChangeable, so a wrong or null item raises first. If either
  // check throws, the unique_ptr frees the item and the list is unchanged.
  CheckItemClass(Item.get());
  CheckChangeable();
  std::lock_guard<std::recursive_mutex> G(Lock_);
  const int32_t Index = List_.Add(Item.get());
  Changed(Item.release());
  return Index;
}

void TScPersistentObjectList::Insert(int32_t Index, std::unique_ptr<TScPersistent> Item) {
  CheckItemClass(Item.get());
  CheckChangeable();
  std::lock_guard<std::recursive_mutex> G(Lock_);
  List_.Insert(Index, Item.get());
  Changed(Item.release());
}

void TScPersistentObjectList::SetItem(int32_t Index, std::unique_ptr<TScPersistent> Item) {
  CheckItemClass(Item.get());
  CheckChangeable();
  std::lock_guard<std::recursive_mutex> G(Lock_);
  List_.Put(Index, Item.get());
  Changed(Item.release());
}

TScPersistent* TScPersistentObjectList::GetItem(int32_t Index) const {
  std::lock_guard<std::recursive_mutex> G(Lock_);
  return static_cast<TScPersistent*>(List_.Get(Index));
}

int32_t TScPersistentObjectList::Count() const {
  std::lock_guard<std::recursive_mutex> G(Lock_);
  return List_.Count();
}

int32_t TScPersistentObjectList::IndexOf(const TScPersistent* Item) const {
  std::lock_guard<std::recursive_mutex> G(Lock_);
  return List_.IndexOf(const_cast<TScPersistent*>(Item));
}

int32_t TScPersistentObjectList::Remove(TScPersistent* Item) {
  CheckChangeable();
  std::lock_guard<std::recursive_mutex> G(Lock_);
  const int32_t Index = List_.Remove(Item);
  // Changed(nullptr) runs even when Item was not found and Index is -1.
  Changed(nullptr);
  return Index;
}

void TScPersistentObjectList::Delete(int32_t Index) {
  CheckChangeable();
  std::lock_guard<std::recursive_mutex> G(Lock_);
  List_.Delete(Index);
  Changed(nullptr);
}

void TScPersistentObjectList::Clear() {
  CheckChangeable();
  std::lock_guard<std::recursive_mutex> G(Lock_);
  List_.Clear();
  Changed(nullptr);
}

// With items whose texts are "a" and "b", the result is "a,b". An empty collection gives an empty
// string.
std::string TScCollection::GetAsString() const {
  std::string Result;
  for (int32_t I = 0; I < Count(); ++I) {
    if (I > 0) Result += ',';
    Result += static_cast<const TScCollectionItem*>(GetItem(I))->GetAsString();
  }
  return Result;
}

void TScCollection::SetAsString(const std::string& Text) {
  // The comparison is textual: "a, b" differs from "a,b", so the items are still rebuilt, although
  // trimming yields the same two items.
  if (Text == GetAsString()) return;
  BeginUpdate();
  // On failure EndUpdate keeps the update count balanced. The items added before the failing piece
  // stay, and the old ones are already gone.
  try {
    Clear();
    TStringList Pieces;
    // Pieces are trimmed and empty ones dropped, so "a,,b" gives two items.
    SplitToStrings(&Pieces, Text, ',', true);
    for (int32_t I = 0; I < Pieces.Count(); ++I)
      static_cast<TScCollectionItem*>(Add())->SetAsString(Pieces[I]);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TScCollection::Update(TCollectionItem* Item) {
  (void)Item;
  // The item is ignored: every update goes to OnChanged, and nothing happens when OnChanged is
  // unset.
  if (OnChanged) OnChanged(this);
}

void TScStreamInfo::Init(TStream* AStream, int64_t APosition, int64_t ACount) {
  Stream = AStream;
  Position = APosition;
  Count = ACount;
}

void TScStreamInfo::Assign(const TScStreamInfo* Source) {
  if (!Source) throw EScError(seInvalidInputArgs);
  Init(Source->Stream, Source->Position, Source->Count);
}

void TScStreamInfo::AssignRecord(const TScStreamInfoRec& Rec) {
  Init(Rec.Stream, Rec.Position, Rec.Count);
}

}  // namespace ax
