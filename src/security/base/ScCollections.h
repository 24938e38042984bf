// Bases of the certificate, CRL and CMS object models: objects that copy
// themselves, owning lists that admit one class of them, option collections
// that read and write themselves as comma-separated text, and a byte range of
// a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/Object.h"

namespace ax {

class TStream;

class TScPersistent : public TObject {
  AX_CLASS(TScPersistent, TObject)
 public:
  // A new object of the same class with the same value.
  virtual std::unique_ptr<TScPersistent> Clone() const = 0;
  // Takes the value of Source; a class it cannot take raises RaiseAssignError.
  virtual void Assign(const TScPersistent* Source) = 0;

 protected:
  // seAssignError "Cannot assign a <Source's class or nil> to a <this class>".
  [[noreturn]] void RaiseAssignError(const TObject* Source) const;
};

// An owning list whose items are all of GetItemClass or a descendant.
class TScPersistentObjectList : public TObject {
  AX_CLASS(TScPersistentObjectList, TObject)
 public:
  TScPersistentObjectList() = default;
  TScPersistentObjectList(const TScPersistentObjectList&) = delete;
  TScPersistentObjectList& operator=(const TScPersistentObjectList&) = delete;

  virtual const TClass* GetItemClass() const { return TScPersistent::StaticClass(); }
  // Clears this list and adds a clone of every item of Source (none when
  // Source is this list). A null Source raises seInvalidInputArgs.
  virtual void Assign(const TScPersistentObjectList* Source);

  // The list owns what it is given. An item of another class raises
  // seInvalidObjectClass and leaves the list unchanged; a null item raises
  // seInvalidInputArgs.
  int32_t Add(std::unique_ptr<TScPersistent> Item);
  void Insert(int32_t Index, std::unique_ptr<TScPersistent> Item);
  // Replaces the item at Index; the old one is freed.
  void SetItem(int32_t Index, std::unique_ptr<TScPersistent> Item);
  TScPersistent* GetItem(int32_t Index) const;
  int32_t Count() const;
  int32_t IndexOf(const TScPersistent* Item) const;
  // Frees Item; its former index, or -1 when it is not in the list.
  int32_t Remove(TScPersistent* Item);
  void Delete(int32_t Index);
  void Clear();
  // Every change and every read of the list runs under it (after the
  // change's check, CheckChangeable, so that an owner's check never waits
  // under it). A reader that walks the list, or keeps an item while it
  // reads it, holds it across the walk: no other thread changes or frees
  // an item meanwhile. While it holds it, it changes no item of another
  // list and looks nothing up in another list's owner (another CRL): two
  // threads doing that crosswise would each wait for the other's lock.
  std::recursive_mutex& ChangeLock() const { return Lock_; }

 protected:
  void CheckItemClass(const TScPersistent* Item) const;
  // Runs before every change of the list (Assign, Add, Insert, SetItem,
  // Remove, Delete, Clear); a list whose owner may refuse changes raises
  // here, before anything changes. Nothing in the base.
  virtual void CheckChangeable() {}
  // Runs after every change of the list, with the item it took in (added,
  // inserted, set, or cloned in by Assign; null for a removal). Nothing in
  // the base.
  virtual void Changed(TScPersistent* Taken) { (void)Taken; }

 private:
  mutable std::recursive_mutex Lock_;
  TCRObjectList List_;
};

class TScCollectionItem : public TCollectionItem {
  AX_CLASS(TScCollectionItem, TCollectionItem)
 public:
  using TCollectionItem::TCollectionItem;
  virtual std::string GetAsString() const { return std::string(); }
  virtual void SetAsString(const std::string& Text) { (void)Text; }
};

class TScCollection : public TCollection {
  AX_CLASS(TScCollection, TCollection)
 public:
  TScCollection(TObject* Owner, TCollectionItemClass ItemClass)
      : TCollection(ItemClass), Owner_(Owner) {}
  TObject* Owner() const { return Owner_; }

  // The items' texts joined with "," and no spaces.
  std::string GetAsString() const;
  // Replaces the items by one per piece of Text cut at "," (trimmed, empty
  // pieces dropped). Text equal to GetAsString changes nothing.
  void SetAsString(const std::string& Text);

  TMethod<void(TObject*)> OnChanged;

 protected:
  // Reports a change to OnChanged only.
  void Update(TCollectionItem* Item) override;

 private:
  TObject* Owner_ = nullptr;
};

struct TScStreamInfoRec {
  TStream* Stream = nullptr;
  int64_t Position = 0;
  int64_t Count = 0;
};

// A byte range of a stream; the stream is not owned and must outlive this.
class TScStreamInfo : public TObject {
  AX_CLASS(TScStreamInfo, TObject)
 public:
  TScStreamInfo(TStream* Stream, int64_t Position, int64_t Count) {
    Init(Stream, Position, Count);
  }
  void Init(TStream* Stream, int64_t Position, int64_t Count);
  // A null Source raises seInvalidInputArgs.
  void Assign(const TScStreamInfo* Source);
  void AssignRecord(const TScStreamInfoRec& Rec);

  TStream* Stream = nullptr;
  int64_t Position = 0;
  int64_t Count = 0;
};

}  // namespace ax
