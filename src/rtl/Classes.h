// The run time's general classes: the list of untyped references (TList),
// the persistent-object base (TPersistent) with Assign/AssignTo, text lists
// (TStrings, TStringList) and collections of owned items (TCollection,
// TCollectionItem).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {

// The largest number of entries a list may hold.
constexpr int32_t MaxListSize = 0x7FFFFFFF / 16;

// Raises EListError with Msg formatted with one integer ("List index (%d) out of bounds").
[[noreturn]] void ListError(const char* Msg, int64_t Data);

// ---------------------------------------------------------------------------
// TList: an ordered list of untyped references.

enum TListNotification { lnAdded, lnExtracted, lnDeleted };

// Sort comparison of two entries: negative, zero or positive.
using TListSortCompare = std::function<int(void* Item1, void* Item2)>;

class TList : public TObject {
  AX_CLASS(TList, TObject)
 public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  // Clears the list. Notify is virtual, so a descendant that overrides it
  // must call Clear() in its own destructor to see the deletions.
  ~TList() override;

  int32_t Add(void* Item);
  void Insert(int32_t Index, void* Item);
  // Removes the entry at Index, then notifies lnDeleted (for a non-null entry).
  void Delete(int32_t Index);
  // Deletes the first entry equal to Item; returns its former index or -1.
  int32_t Remove(void* Item);
  // Removes the first entry equal to Item without deleting it: notifies
  // lnExtracted and returns Item, or null when it is not in the list.
  void* Extract(void* Item);
  // Deletes every entry from the last to the first, then frees the storage.
  virtual void Clear();
  int32_t IndexOf(const void* Item) const;
  void Exchange(int32_t Index1, int32_t Index2);
  // Moves an entry without notifications.
  void Move(int32_t CurIndex, int32_t NewIndex);
  // Removes the null entries.
  void Pack();
  // Stable sort; an inconsistent comparison yields some order, never a crash.
  void Sort(const TListSortCompare& Compare);
  void* First() const { return Get(0); }
  void* Last() const { return Get(Count() - 1); }

  int32_t Count() const { return static_cast<int32_t>(Items_.size()); }
  // Growing adds null entries; shrinking deletes from the last entry down.
  void SetCount(int32_t NewCount);
  int32_t Capacity() const { return static_cast<int32_t>(Items_.capacity()); }
  void SetCapacity(int32_t NewCapacity);
  void* Get(int32_t Index) const;
  // Replaces the entry: lnDeleted for the old value, lnAdded for the new one;
  // nothing when the entry already holds Item.
  void Put(int32_t Index, void* Item);
  void* operator[](int32_t Index) const { return Get(Index); }
  void* const* List() const { return Items_.data(); }

 protected:
  // Called whenever a non-null entry enters (lnAdded) or leaves the list.
  virtual void Notify(void* Ptr, TListNotification Action) { (void)Ptr; (void)Action; }
  void CheckIndex(int32_t Index) const;

 private:
  std::vector<void*> Items_;
};

// ---------------------------------------------------------------------------
// TPersistent: objects that can copy themselves from one another.

class TPersistent : public TObject {
  AX_CLASS(TPersistent, TObject)
 public:
  // Copies Source into this object: the default asks Source->AssignTo(this);
  // a null source or one that cannot be assigned raises EConvertError
  // "Cannot assign a %s to a %s.".
  virtual void Assign(const TPersistent* Source);

 protected:
  // The other direction: copy this object into Dest. The default raises
  // the assignment error.
  virtual void AssignTo(TPersistent* Dest) const;
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

// ---------------------------------------------------------------------------
// TStrings / TStringList: lists of 8-bit text lines, each with an object.

class TStrings : public TPersistent {
  AX_CLASS(TStrings, TPersistent)
 public:
  ~TStrings() override = default;

  virtual int32_t Add(const std::string& S);
  virtual int32_t AddObject(const std::string& S, TObject* Obj);
  void Append(const std::string& S) { Add(S); }
  virtual void AddStrings(const TStrings& Strings);
  void Assign(const TPersistent* Source) override;
  virtual void Clear() = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Exchange(int32_t Index1, int32_t Index2);
  virtual int32_t IndexOf(const std::string& S) const;
  // Index of the first line whose name (text before the separator) matches.
  virtual int32_t IndexOfName(const std::string& Name) const;
  int32_t IndexOfObject(const TObject* Obj) const;
  virtual void Insert(int32_t Index, const std::string& S) = 0;
  void InsertObject(int32_t Index, const std::string& S, TObject* Obj);
  virtual void Move(int32_t CurIndex, int32_t NewIndex);
  bool Equals(const TStrings& Other) const;

  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return UpdateCount_; }

  virtual int32_t Count() const = 0;
  virtual std::string Get(int32_t Index) const = 0;
  virtual void Put(int32_t Index, const std::string& S);
  virtual TObject* GetObject(int32_t Index) const { (void)Index; return nullptr; }
  virtual void PutObject(int32_t Index, TObject* Obj) { (void)Index; (void)Obj; }
  std::string operator[](int32_t Index) const { return Get(Index); }

  // Name=Value access. Names compare by CompareStrings.
  std::string Names(int32_t Index) const;
  std::string Values(const std::string& Name) const;
  // Sets the value of Name; an empty value deletes the line; a new name is added.
  void SetValues(const std::string& Name, const std::string& Value);
  std::string ValueFromIndex(int32_t Index) const;
  void SetValueFromIndex(int32_t Index, const std::string& Value);
  char NameValueSeparator() const { return NameValueSeparator_; }
  void SetNameValueSeparator(char C) { NameValueSeparator_ = C; }

  // The lines, each followed by LineBreak(). Setting splits at CR, LF and CR LF.
  std::string Text() const;
  virtual void SetText(const std::string& Value);
  const std::string& LineBreak() const { return LineBreak_; }
  void SetLineBreak(std::string Value) { LineBreak_ = std::move(Value); }

 protected:
  virtual void SetUpdateState(bool Updating) { (void)Updating; }
  // Text comparison used for searching: locale-aware, ignoring case here.
  virtual int CompareStrings(const std::string& S1, const std::string& S2) const;
  // True when lines must stay in order, so a line cannot be replaced in place.
  virtual bool KeepsOrder() const { return false; }
  // Replaces the line at Index (in order, for a sorted list), keeping its object.
  void ReplaceLine(int32_t Index, const std::string& Line);

 private:
  int32_t UpdateCount_ = 0;
  char NameValueSeparator_ = '=';
  std::string LineBreak_ = "\n";
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList;
using TStringListSortCompare = std::function<int(TStringList* List, int32_t Index1, int32_t Index2)>;

class TStringList : public TStrings {
  AX_CLASS(TStringList, TStrings)
 public:
  TStringList() = default;
  explicit TStringList(bool OwnsObjects) : OwnsObjects_(OwnsObjects) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  // A sorted list inserts in order and applies the duplicates policy:
  // dupIgnore returns the index of the present line, dupError raises
  // EStringListError "String list does not allow duplicates".
  int32_t Add(const std::string& S) override;
  int32_t AddObject(const std::string& S, TObject* Obj) override;
  void Assign(const TPersistent* Source) override;
  void Clear() override;
  void Delete(int32_t Index) override;
  void Exchange(int32_t Index1, int32_t Index2) override;
  // Binary search of a sorted list (the position where S belongs when absent).
  virtual bool Find(const std::string& S, int32_t& Index) const;
  int32_t IndexOf(const std::string& S) const override;
  void Insert(int32_t Index, const std::string& S) override;
  void InsertObject(int32_t Index, const std::string& S, TObject* Obj);
  virtual void Sort();
  virtual void CustomSort(const TStringListSortCompare& Compare);

  int32_t Count() const override { return static_cast<int32_t>(Items_.size()); }
  std::string Get(int32_t Index) const override;
  void Put(int32_t Index, const std::string& S) override;
  TObject* GetObject(int32_t Index) const override;
  // Replaces the object of a line (an owned old object is not freed).
  void PutObject(int32_t Index, TObject* Obj) override;
  int32_t Capacity() const { return static_cast<int32_t>(Items_.capacity()); }
  void SetCapacity(int32_t NewCapacity);

  bool Sorted() const { return Sorted_; }
  void SetSorted(bool Value);
  bool CaseSensitive() const { return CaseSensitive_; }
  void SetCaseSensitive(bool Value);
  TDuplicates Duplicates() const { return Duplicates_; }
  void SetDuplicates(TDuplicates Value) { Duplicates_ = Value; }
  bool OwnsObjects() const { return OwnsObjects_; }
  void SetOwnsObjects(bool Value) { OwnsObjects_ = Value; }

  TMethod<void(TObject*)> OnChange;
  TMethod<void(TObject*)> OnChanging;

 protected:
  virtual void Changed();
  virtual void Changing();
  void SetUpdateState(bool Updating) override;
  int CompareStrings(const std::string& S1, const std::string& S2) const override;
  bool KeepsOrder() const override { return Sorted_; }
  void InsertItem(int32_t Index, const std::string& S, TObject* Obj);

 private:
  struct TStringItem {
    std::string S;
    TObject* Obj = nullptr;
  };
  void CheckIndex(int32_t Index) const;
  std::vector<TStringItem> Items_;
  bool Sorted_ = false;
  bool CaseSensitive_ = false;
  bool OwnsObjects_ = false;
  TDuplicates Duplicates_ = dupIgnore;
};

// ---------------------------------------------------------------------------
// TCollection / TCollectionItem: an ordered collection that owns its items.

class TCollection;
class TCollectionItem;

// The class of the items a collection makes: a virtual constructor taking
// the collection.
using TCollectionItemClass = TClassRef<TCollectionItem, TCollection*>;

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
  AX_CLASS(TCollectionItem, TPersistent)
 public:
  // The collection that makes the item (TCollection::Add) inserts it; the
  // constructor takes the collection so that descendants can look at it.
  explicit TCollectionItem(TCollection* Collection) { (void)Collection; }
  ~TCollectionItem() override = default;

  TCollection* Collection() const { return Collection_; }
  int32_t ID() const { return ID_; }
  // Position in the collection, -1 when the item belongs to none.
  int32_t Index() const;
  // Moves the item to another position of its collection.
  void SetIndex(int32_t Value);
  virtual std::string DisplayName() const { return ClassName(); }

 protected:
  // Tells the collection that this item (or, with AllItems, every item) changed.
  void Changed(bool AllItems);

 private:
  friend class TCollection;
  TCollection* Collection_ = nullptr;
  int32_t ID_ = 0;
};

class TCollection : public TPersistent {
  AX_CLASS(TCollection, TPersistent)
 public:
  explicit TCollection(TCollectionItemClass ItemClass) : ItemClass_(ItemClass) {}
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  // Frees the items. Notify is virtual, so a descendant that overrides it
  // must call Clear() in its own destructor to see the deletions.
  ~TCollection() override;

  // Makes a new item of ItemClass and appends it.
  TCollectionItem* Add();
  TCollectionItem* Insert(int32_t Index);
  // Appends an item made elsewhere; the collection takes it over.
  TCollectionItem* AddItem(std::unique_ptr<TCollectionItem> Item);
  // Frees the item at Index.
  void Delete(int32_t Index);
  // Removes the item without freeing it; the caller owns it then.
  std::unique_ptr<TCollectionItem> Extract(TCollectionItem* Item);
  void Clear();
  // Copies a collection: Clear, then one new item per source item, each Assign-ed.
  void Assign(const TPersistent* Source) override;
  TCollectionItem* FindItemID(int32_t ID) const;

  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return UpdateCount_; }

  int32_t Count() const { return static_cast<int32_t>(Items_.size()); }
  TCollectionItem* GetItem(int32_t Index) const;
  // Copies Value into the item at Index.
  void SetItem(int32_t Index, const TCollectionItem* Value);
  TCollectionItemClass ItemClass() const { return ItemClass_; }

 protected:
  // Called with the changed item, or null when every item may have changed,
  // once no update is pending.
  virtual void Update(TCollectionItem* Item) { (void)Item; }
  virtual void Notify(TCollectionItem* Item, TCollectionNotification Action) {
    (void)Item; (void)Action;
  }
  void Changed();

 private:
  friend class TCollectionItem;
  void CheckIndex(int32_t Index) const;
  void InsertItem(int32_t Index, std::unique_ptr<TCollectionItem> Item);
  int32_t IndexOfItem(const TCollectionItem* Item) const;
  void MoveItem(int32_t CurIndex, int32_t NewIndex);
  TCollectionItemClass ItemClass_;
  std::vector<std::unique_ptr<TCollectionItem>> Items_;
  int32_t NextID_ = 0;
  int32_t UpdateCount_ = 0;
};

}  // namespace ax
