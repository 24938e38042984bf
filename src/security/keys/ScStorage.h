// Storage items, item lists and the storage base.
//
// Every persistent object of the key store (a key, a user account, a
// certificate, a CRL) is a named storage item. Items of one kind live in an
// item list that belongs to one storage; the list knows the names of all
// items the storage holds, creates item objects only when they are asked for,
// loads their data on first access and passes every change (add, rename,
// delete, data change) on to the storage.
//
// Ownership: a list owns the item objects of its entries. An item that is in
// no list belongs to whoever made it (a std::unique_ptr); handing it to
// TScStorageList::Add gives it to the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"

namespace ax {

class EScError;
class TScStorage;
class TScStorageList;

// `Key "backup" not found`: an item that is neither listed nor stored
// (code seObjectNotFound).
EScError ObjectNotFoundError(const std::string& KindName, const std::string& Name);

class TScStorageItem : public TPersistent {
  AX_CLASS(TScStorageItem, TPersistent)
 public:
  TScStorageItem() = default;
  TScStorageItem(const TScStorageItem&) = delete;
  TScStorageItem& operator=(const TScStorageItem&) = delete;
  // Drops the data and leaves the owner list (whose entry keeps the name).
  ~TScStorageItem() override;

  // From an item of this class or a derived one: the data is dropped, the
  // source's data copied and the item saved to its storage. Any other
  // source raises the assignment error.
  void Assign(const TPersistent* Source) override;
  // In the base: Item is of this item's class or derived from it.
  virtual bool IsEqual(const TScStorageItem* Item) const;
  // A new item of the same class, in no list, with the same name and data.
  std::unique_ptr<TScStorageItem> Clone() const;

  const std::string& Name() const { return FName; }
  // Renames the entry of the owner list (and the stored item) first.
  void SetName(const std::string& Value);
  bool Ready() const { return FReady; }
  // True: the owner list loads the item from its storage; without list or
  // when still not ready afterwards, seStorageNoSet. False: the data is
  // dropped.
  void SetReady(bool Value);
  // SetReady(true), then seObjNotReady "%s is not ready" when still not ready.
  void CheckReady();
  TScStorageList* StorageList() const { return FList; }
  // Another list: a listed item moves there (TScStorageList::Add with the
  // duplicate check; the old list keeps a clone) and the result is null. A
  // free item is handed to a list with Add instead (seInvalidInputArgs
  // here, since the caller owns it). None: the entry of the old list keeps
  // its name but loses its object, which the result hands to the caller.
  virtual std::unique_ptr<TScStorageItem> SetStorageList(TScStorageList* List);
  // Set by a storage around a read, so that setters do not write back.
  bool Loading() const { return FLoading; }
  void SetLoading(bool Value) { FLoading = Value; }
  TCriticalSection& Lock() { return FLock; }

  // Finds the RFC 7468 block labelled Label in Text. Absent: Body empty,
  // EndPos 0. Without its end boundary: seUnexpectedEndStorageContent.
  // Otherwise Body is the text between the boundaries without leading and
  // trailing characters of code 32 and below, and EndPos the 1-based
  // position just behind the end boundary.
  static void ExtractPEMBody(std::string& Body, const std::string& Text, const std::string& Label,
                             int32_t& EndPos);
  // Writes Data as lines ended by LF (the last one too): LineLength bytes
  // each, or with Continuation LineLength - 1 bytes and a backslash on every
  // full line. Nothing for empty Data.
  void WriteLines(TStream* Stream, const TBytes& Data, int32_t LineLength, bool Continuation);

 public:
  // Saves the item to the storage of its list when it is named, ready, in a
  // list and not being loaded. Subclasses and readers call it after every
  // data change.
  virtual void SaveToStorage();

 protected:
  // Copy and drop the kind-specific data; subclasses override both.
  virtual void AssignData(const TScStorageItem* Source) { (void)Source; }
  virtual void FreeData() {}
  // A new, empty item of the object's own class.
  virtual std::unique_ptr<TScStorageItem> NewOfOwnClass() const = 0;
  // seInvalidObjectClass "Invalid object class: %s expected instead of %s"
  // unless Source is of this object's class or derived from it.
  void CheckAssignSource(const TScStorageItem* Source) const;
  // For subclasses that become ready by generating, importing or assigning.
  void MarkReady() { FReady = true; }

 private:
  friend class TScStorageList;
  TScStorageList* FList = nullptr;
  TCriticalSection FLock;
  std::string FName;
  bool FReady = false;
  bool FLoading = false;
  std::vector<uint8_t> FLineBuffer;  // WriteLines output, 65,536 bytes once used
};

// The items of one kind in one storage, by name (letter case ignored).
class TScStorageList : public TObject {
  AX_CLASS(TScStorageList, TObject)
 public:
  explicit TScStorageList(TScStorage* Storage) : FStorage(Storage) {}
  TScStorageList(const TScStorageList&) = delete;
  TScStorageList& operator=(const TScStorageList&) = delete;
  // Frees the item objects; nothing is deleted in the storage.
  ~TScStorageList() override;

  // The class of the items.
  virtual const TClass* GetItemClass() const = 0;
  // A short kind text ("key", "usr", "crt", "crl").
  virtual std::string GetItemKind() const = 0;
  // The class name without its first three characters ("Key", "User").
  std::string GetItemKindName() const;
  // The storage's read-only check, when there is a storage.
  virtual void CheckReadOnly();

  TScStorage* Storage() const { return FStorage; }
  // Names without object included.
  int32_t GetCount();
  // The object of entry Index, made and loaded from the storage on first use.
  TScStorageItem* GetItem(int32_t Index);
  // GetItem(Index).Assign(Value); Value must be of the item class.
  void SetItem(int32_t Index, const TScStorageItem* Value);
  // A new item of the item class, listed under the empty name until named;
  // the list owns it.
  TScStorageItem* CreateItem();
  // Adds a free item (the list takes it) or moves one from another list
  // (which keeps a clone of it in its entry). The item must be of the item
  // class, named (when the list has a storage), unique with CheckDuplicate,
  // and ready or loadable; it is saved to the storage before it is listed.
  // A free item is released from Item only when it was added, so the caller
  // keeps it after a failure.
  template <class T>
  T* Add(std::unique_ptr<T>& Item, bool CheckDuplicate = true) {
    AddFree(Item.get(), CheckDuplicate);
    return Item.release();
  }
  void Add(TScStorageItem* ListedItem, bool CheckDuplicate = true);
  // seObjNameMissing for an empty name while the list has a storage;
  // seDuplicateObjName for a present name with CheckDuplicate.
  void CheckName(const std::string& Name, bool CheckDuplicate);
  // The item of that name (letter case ignored, loaded), or null.
  TScStorageItem* FindItem(const std::string& Name);
  // FindItem, or seObjectNotFound `%s "%s" not found`.
  TScStorageItem* ItemByName(const std::string& Name);
  void GetItemNames(TStrings* Strings);
  int32_t IndexOfItem(const TScStorageItem* Item);
  // Deletes the item from the storage and the list; the object is handed
  // back to the caller, not freed. Null when the item is not listed here.
  std::unique_ptr<TScStorageItem> Remove(TScStorageItem* Item);
  // Loads, removes from the storage and frees every item.
  void Clear();
  // Lists the names the storage holds afresh (not for a memory storage,
  // whose objects are the only copy).
  void Refresh();
  // An item (loaded) IsEqual to Item is listed.
  bool Contains(const TScStorageItem* Item);
  TCriticalSection& Lock() { return FLock; }

 protected:
  // A free item of the item class.
  virtual std::unique_ptr<TScStorageItem> NewItem() const = 0;

 private:
  friend class TScStorageItem;
  struct TEntry {
    std::string Name;
    TScStorageItem* Item = nullptr;  // owned; null when not asked for or detached
  };
  void RenameItem(TScStorageItem* Item, const std::string& NewName);
  void CheckItemClass(const TScStorageItem* Item) const;
  void AddFree(TScStorageItem* Item, bool CheckDuplicate);
  void AddChecked(TScStorageItem* Item, bool CheckDuplicate);
  int32_t IndexOfName(const std::string& Name) const;
  void ClearItems();
  void StorageSave(TScStorageItem* Item);
  void StorageLoad(TScStorageItem* Item);
  void StorageDelete(TScStorageItem* Item);
  void StorageRename(TScStorageItem* Item, const std::string& NewName, bool CheckExists);

  TScStorage* FStorage = nullptr;
  TCriticalSection FLock;
  std::vector<TEntry> FEntries;
};

// A list of one item class.
template <class TItem>
class TScTypedStorageList : public TScStorageList {
 public:
  using TScStorageList::TScStorageList;
  const TClass* GetItemClass() const override { return TItem::StaticClass(); }

 protected:
  std::unique_ptr<TScStorageItem> NewItem() const override { return New<TItem>(); }
};

// Where the items of the lists live. Every change goes list -> storage
// wrapper -> read-only check -> storage lock -> primitive.
class TScStorage : public TObject {
  AX_CLASS(TScStorage, TObject)
 public:
  TScStorage() = default;
  TScStorage(const TScStorage&) = delete;
  TScStorage& operator=(const TScStorage&) = delete;
  ~TScStorage() override = default;

  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  // seChangingReadOnlyStorage "Cannot change read-only storage".
  virtual void CheckReadOnly();
  // Frees the lists with all item objects; the next access rebuilds them.
  virtual void Invalidate() {}
  // The lists of a storage that keeps items only in memory are never
  // refreshed from it.
  virtual bool KeepsItemsInMemory() const { return false; }

  void Load(TScStorageItem* Item);
  void Save(TScStorageItem* Item);
  void Delete(TScStorageItem* Item);
  void Rename(TScStorageItem* Item, const std::string& NewName, bool CheckExists);
  void GetNames(const TClass* ItemClass, TStrings* Names);
  TCriticalSection& Lock() { return FLock; }

 protected:
  virtual void InternalLoad(TScStorageItem* Item) = 0;
  virtual void InternalSave(TScStorageItem* Item) = 0;
  virtual void InternalDelete(TScStorageItem* Item) = 0;
  virtual void InternalRename(TScStorageItem* Item, const std::string& NewName,
                              bool CheckExists) = 0;
  virtual void InternalGetNames(const TClass* ItemClass, TStrings* Names) = 0;

 private:
  TCriticalSection FLock;
  bool FReadOnly = false;
};

}  // namespace ax
