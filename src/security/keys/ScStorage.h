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

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/HandoverLock.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"
#include "security/base/ScUtils.h"

namespace ax {

class EScError;
class TScStorage;
class TScStorageList;
class TScKey;
// What outlives a key for the work on it under way (ScKey.cpp).
struct TScKeyLife;
class TScKeyList;
class TScUser;
class TScUserList;
class TScCertificateList;
class TScCRLList;
class TScSSHClientInfo;
class TSymmetricAlgorithm;
template <class TValue>
class TScItemValue;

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
  // ObjectNotFoundError of this item's kind and name: what a storage raises
  // for an item it does not hold.
  [[noreturn]] void RaiseNotInStorage() const;
  // Renames the entry of the owner list (and the stored item) first.
  virtual void SetName(const std::string& Value);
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
  // Expires when the item is destroyed. A listed item lives only until its
  // list drops it, which any call out to a source of items may do (a fresh
  // copy replaces the one kept under its name): code that keeps a pointer
  // to such an item across that call asks this whether it still may use it.
  std::weak_ptr<const void> Life() const { return FLife; }

  // Finds the RFC 7468 block labelled Label in Text. Absent: Body empty,
  // EndPos 0. Without its end boundary: seUnexpectedEndStorageContent.
  // Otherwise Body is the text between the boundaries without leading and
  // trailing white space (blanks, tabs, CR, LF), and EndPos the 1-based
  // position just behind the end boundary.
  static void ExtractPEMBody(std::string& Body, const std::string& Text, const std::string& Label,
                             int32_t& EndPos);
  // The bytes of a PEM body (the text between the boundaries): Base64 in
  // lines ended by LF or CR LF, blanks and tabs around a line's text
  // allowed, "=" only to fill the last group. Anything else raises
  // seWrongDataFormat naming the fault and its line.
  static TBytes DecodePEMBody(const std::string& Body);
  // Writes Data as lines ended by LF (the last one too): LineLength bytes
  // each, or with Continuation LineLength - 1 bytes and a backslash on every
  // full line. Nothing for empty Data.
  void WriteLines(TStream* Stream, const TBytes& Data, int32_t LineLength, bool Continuation);
  // The DER of the first block carrying one of Labels (tried in that order)
  // in the bytes from the stream's position on; the stream is left just
  // behind that block. Without such a block, all those bytes are the DER.
  // Found, when given, receives the label of the block read (empty for DER).
  static TBytes ReadPEMOrDER(TStream* Stream, std::initializer_list<const char*> Labels,
                             std::string* Found = nullptr);
  // Der as one PEM block labelled Label, base64 in lines of 64 characters.
  void WritePEM(TStream* Stream, const std::string& Label, const TBytes& Der);

 public:
  // Items kept in a text form of their own (certificates and CRLs as PEM)
  // read one from the stream's position or write themselves; false for an
  // item without such a form.
  virtual bool ReadOwnForm(TStream* Stream) { (void)Stream; return false; }
  virtual bool WriteOwnForm(TStream* Stream) { (void)Stream; return false; }

  // Saves the item to the storage of its list when it is named, ready, in a
  // list and not being loaded. Subclasses and readers call it after every
  // data change.
  virtual void SaveToStorage();
  // As SaveToStorage, for work that a destructor on another thread may wait
  // for: that thread may hold the list's lock while it frees the item (or
  // what carries it). The save waits for the lock to be handed to it, and
  // asks GiveUp now and then whether to wait on; when GiveUp says so (the
  // item, or what carries it, goes), nothing is saved and this returns
  // false.
  bool SaveToStorageUnlessGone(const std::function<bool()>& GiveUp);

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
  // For a subclass that gives an item back its former state: one that held
  // nothing is not ready again (its data dropped already).
  void MarkNotReady() { FReady = false; }

 public:
  // seChangingReadOnlyStorage for an item of a read-only storage (not while
  // it is being loaded, nor for a step of a change this thread has under
  // way: a storage turned read-only meanwhile refuses that change's save
  // instead, so the item never stays half changed). Every change of an
  // item's data calls it before it changes anything, whether or not the
  // item holds data: a change opens a TChangeScope, SetReady(false) checks
  // too, and setters of single values call it themselves. A key adds the
  // users whose records carry it.
  virtual void CheckChangeable();
  // One change of an item's data on this thread: made, it refuses the
  // change (CheckChangeable) unless one is under way already; while it
  // lives, the steps of the change are not refused halfway. An item whose
  // lock comes after another's (a user's key) opens it before taking its
  // own lock.
  class TChangeScope {
   public:
    explicit TChangeScope(TScStorageItem& Item);
    ~TChangeScope();
    TChangeScope(const TChangeScope&) = delete;
    TChangeScope& operator=(const TChangeScope&) = delete;

   private:
    const TScStorageItem& Item_;
  };
  // Whether this thread has a change of the item under way.
  bool ChangingOnThisThread() const;
  // A share of the list that holds the item (null when it is in none, or in
  // a list not held by shares): while it is kept, the storage letting go of
  // its lists (turning read-only, say) does not free the item, so a long
  // change of it (a key pair made) ends on a live item, refused or saved.
  std::shared_ptr<TScStorageList> HoldList();

 private:
  friend class TScStorageList;
  // Swaps an item's parsed value in and out under the item's lock.
  template <class>
  friend class TScItemValue;
  TScStorageList* FList = nullptr;
  // Lock order of the key store: a list, then its items, then the storage.
  // An item's lock is taken after its list's (no list's lock is waited for
  // under it) and before its storage's. Under it: a certificate's or CRL's
  // value lock, and a key's list of linked objects; under a key's, the
  // checks of its linked certificates (their own lock, briefly, and their
  // value's check lock). A user's lock may be held while another item's
  // (the key a user check compares) is taken.
  TCriticalSection FLock;
  std::string FName;
  // Changed under FLock; read without it too (whether a key built before
  // still holds its data).
  std::atomic<bool> FReady{false};
  bool FLoading = false;
  // Let go of by its list's refresh: the storage holds the item read afresh
  // in a new object, so a change of this one cannot reach it and fails.
  // Under FLock (and the list's lock when set).
  bool FRetired = false;
  std::vector<uint8_t> FLineBuffer;  // WriteLines output, 65,536 bytes once used
  std::shared_ptr<const void> FLife = std::make_shared<const bool>(true);
};

// A storage's locks and whether the storage went, shared by the storage,
// the lists it made and the uses of it under way, so that it outlives the
// storage for them. The storage is reached through it only under one of its
// locks and while Gone is false; a storage going sets Gone under both, so it
// waits for a use running on another thread and not for one of its own
// thread (the locks are re-entrant).
struct TScStorageGate {
  explicit TScStorageGate(TScStorage* S) : Storage(S) {}
  // The storage's lock, held by its primitives.
  TCriticalSection Lock;
  // Held by short steps that take no other lock (the read-only check), so
  // that they never wait for a primitive; taken after Lock.
  std::recursive_mutex StepLock;
  TScStorage* const Storage;
  std::atomic<bool> Gone{false};
};

// The items of one kind in one storage, by name (letter case ignored).
class TScStorageList : public TObject, public std::enable_shared_from_this<TScStorageList> {
  AX_CLASS(TScStorageList, TObject)
 public:
  explicit TScStorageList(TScStorage* Storage);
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

  // The storage; null for a list without one, and once the storage went.
  // Another thread may free the storage right after: what is read of it is
  // read by the list itself, under the storage's gate.
  TScStorage* Storage() const;
  // Whether user records go to the storage with the password text (true
  // without a storage); seStorageNoSet once the storage went.
  bool StoresUserPasswords() const;
  // Names without object included.
  int32_t GetCount();
  // The object of entry Index, made and loaded from the storage on first use.
  TScStorageItem* GetItem(int32_t Index);
  // Whether entry Index of a storage that keeps its items only in memory
  // has lost its object (it was detached): nothing is held under its name
  // and loading it fails. An entry of any other storage is never so.
  bool IsDetached(int32_t Index);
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
  // The same for a temporary: after a failure the item is freed.
  template <class T>
  T* Add(std::unique_ptr<T>&& Item, bool CheckDuplicate = true) {
    return Add(Item, CheckDuplicate);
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
  // whose objects are the only copy). Items handed out before leave the
  // list but stay valid until the list is freed: they read on, and a change
  // of one (a save or a rename) fails with seObjectNotFound.
  void Refresh();
  // An item (loaded) IsEqual to Item is listed.
  bool Contains(const TScStorageItem* Item);
  THandoverLock& Lock() { return FLock; }
  // Expires when the list is destroyed, as when its storage is freed. Code
  // that keeps a pointer to the list across a call out to a source of
  // items, which may free the whole storage, asks this whether it still may
  // use it.
  std::weak_ptr<const void> Life() const { return FLife; }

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

  // Runs Use with the storage (null for a list without one) as a short
  // step that takes no other lock (under the gate's StepLock); a list whose
  // storage went raises seStorageNoSet instead.
  template <class TUse>
  auto WithStorage(TUse Use) const;

  TScStorage* FStorage = nullptr;
  // The storage's gate (null without a storage): the storage is reached
  // only through it, so a storage freed meanwhile is never read.
  std::shared_ptr<TScStorageGate> FGate;
  // Taken before the lock of any of its items and of its storage, never
  // while either is held. Two lists are taken together (std::lock). A save
  // that may give up (SaveToStorageUnlessGone) is handed it in turn, so that
  // a thread taking it back to back does not keep the save out.
  THandoverLock FLock;
  std::vector<TEntry> FEntries;
  // Items a refresh took out of the list, in no list; freed with the list.
  std::vector<std::unique_ptr<TScStorageItem>> FRetired;
  std::shared_ptr<const void> FLife = std::make_shared<const bool>(true);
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

// The ways a user account may authenticate.
enum TScUserAuthentication : uint8_t { uaPublicKey, uaPassword, uaOSAuthentication };
using TScUserAuthentications = TScSet<TScUserAuthentication, 3>;

// User checks a storage hands to its owner: (storage, client, password or
// key, accept in and out).
using TScCheckUserPass =
    TMethod<void(TScStorage*, TScSSHClientInfo*, const std::string&, bool&)>;
using TScCheckUserKey = TMethod<void(TScStorage*, TScSSHClientInfo*, TScKey*, bool&)>;

// Where the items of the lists live. Every change goes list -> storage
// wrapper -> read-only check -> storage lock -> primitive; reads skip the
// read-only check, so a read-only storage can still be browsed.
class TScStorage : public TObject {
  AX_CLASS(TScStorage, TObject)
 public:
  TScStorage() = default;
  TScStorage(const TScStorage&) = delete;
  TScStorage& operator=(const TScStorage&) = delete;
  // Frees the lists with their item objects.
  ~TScStorage() override;

  bool ReadOnly() const { return FReadOnly; }
  // A change invalidates the lists, except those of a storage that keeps its
  // items only in memory: they are the items' only copy, which a read-only
  // storage keeps and refuses to change.
  void SetReadOnly(bool Value);
  // seChangingReadOnlyStorage "Cannot change read-only storage".
  virtual void CheckReadOnly();
  // Frees the lists with all item objects; the next access rebuilds them.
  virtual void Invalidate();
  // The lists of a storage that keeps items only in memory are never
  // refreshed from it.
  virtual bool KeepsItemsInMemory() const { return false; }
  // When false, user records are written without the password text.
  bool StoreUserPassword() const { return FStoreUserPassword; }
  void SetStoreUserPassword(bool Value) { FStoreUserPassword = Value; }

  // The four lists, made on first access and filled with the stored names.
  TScKeyList* Keys();
  TScUserList* Users();
  TScCertificateList* Certificates();
  TScCRLList* CRLs();
  // The certificate list, held: it and the certificates in it stay whole
  // for the holder even when another thread invalidates the storage
  // meanwhile (the last holder frees it).
  std::shared_ptr<TScCertificateList> HeldCertificates();
  // The list of revocation lists, held in the same way.
  std::shared_ptr<TScCRLList> HeldCRLs();

  // Each runs its primitive under the storage's lock; a storage freed
  // meanwhile (also from inside the primitive, on its own thread) fails it
  // with seStorageNoSet.
  void Load(TScStorageItem* Item) { Load(FGate, Item); }
  void Save(TScStorageItem* Item) { Save(FGate, Item); }
  void Delete(TScStorageItem* Item) { Delete(FGate, Item); }
  void Rename(TScStorageItem* Item, const std::string& NewName, bool CheckExists) {
    Rename(FGate, Item, NewName, CheckExists);
  }
  void GetNames(const TClass* ItemClass, TStrings* Names) { GetNames(FGate, ItemClass, Names); }
  // Deletes every stored item (and, for a file storage, its folder).
  void DeleteStorage();
  TCriticalSection& Lock() { return FLock; }
  // Holders of this storage (a message processor, say) that must let go of
  // it when it is freed: Notify runs first thing in the destructor.
  void AddFreeNotification(const void* Holder, std::function<void(TScStorage*)> Notify);
  void RemoveFreeNotification(const void* Holder);

  // Adds every certificate of the file (PEM blocks one after another, or
  // one DER certificate) under NamePrefix + 0, 1, ...; an empty prefix is
  // the file's base name followed by "_". The first failure stops the
  // import; certificates added before it stay.
  void ImportCertificates(const std::string& FileName, const std::string& NamePrefix);
  void ImportCertificates(TStream* Stream, const std::string& NamePrefix);
  // Adds the keys, certificates and CRLs of a PKCS #12 file under unique
  // names; items equal to listed ones are skipped.
  void ImportFromPKCS12(const std::string& FileName, const std::string& Password);
  void ImportFromPKCS12(TStream* Stream, const std::string& Password);

  // Reads one item from the stream's position: certificates and CRLs in
  // their own forms, users from an item record, keys from an item record or
  // any key file form. A damaged record raises seWrongDataFormat.
  static void ReadItem(TStream* Stream, TScStorageItem* Item, TScSymmetricAlgorithm Algorithm,
                       const std::string& Password);
  // Writes one item: keys as PEM (encrypted PKCS #8 with a password),
  // certificates and CRLs as PEM, users as an item record.
  // StoreUserPassword false writes user records without the password text.
  static void WriteItem(TStream* Stream, TScStorageItem* Item, TScSymmetricAlgorithm Algorithm,
                        const std::string& Password, bool StoreUserPassword = true);
  // The record cipher: key = SHA-1 of the password, cut or zero-extended to
  // the key size; IV of zero bytes.
  static Ref<TSymmetricAlgorithm> CreateItemCipher(TScSymmetricAlgorithm Algorithm,
                                                   const std::string& Password);

  // Password and key checks of the SSH server side: the named user's check
  // when Accept comes in true (false for an unknown user), then the event.
  // A check or an event that throws refuses: Accept is false when the error
  // passes on.
  void DoCheckUserPass(TScSSHClientInfo* ClientInfo, const std::string& Password, bool& Accept);
  void DoCheckUserKey(TScSSHClientInfo* ClientInfo, TScKey* Key, bool& Accept);
  // The events may be set from any thread while checks run: a check runs
  // the event object it finds (not a copy, so an event keeping state
  // between checks keeps it), held until it returns. The getters give a
  // copy.
  TScCheckUserPass OnCheckUserPass() const;
  void SetOnCheckUserPass(TScCheckUserPass Value);
  TScCheckUserKey OnCheckUserKey() const;
  void SetOnCheckUserKey(TScCheckUserKey Value);

 protected:
  virtual void InternalLoad(TScStorageItem* Item) = 0;
  virtual void InternalSave(TScStorageItem* Item) = 0;
  virtual void InternalDelete(TScStorageItem* Item) = 0;
  virtual void InternalRename(TScStorageItem* Item, const std::string& NewName,
                              bool CheckExists) = 0;
  virtual void InternalGetNames(const TClass* ItemClass, TStrings* Names) = 0;
  // Called without the storage's lock: it takes that lock only over the
  // stored data, and empties or drops the lists outside it.
  virtual void InternalDeleteStorage() = 0;
  // ReadOnly without invalidating the lists (copying a storage's settings).
  void CopyReadOnly(bool Value) { FReadOnly = Value; }
  // Ends the storage's service before its parts go: its holders are told
  // (AddFreeNotification), a primitive running on another thread ends, and
  // every later use through its lists fails with seStorageNoSet. Every
  // storage class calls it first thing in its destructor, while the parts
  // a running primitive reads are whole; calls after the first do nothing.
  // A use of this thread under way (the storage freed from inside its own
  // primitive) is not waited for: it fails with seStorageNoSet.
  void EndUses();
  // Loads, removes and frees every item of the four lists (keys, users,
  // certificates, CRLs), each list held while it is emptied.
  void ClearLists();

 private:
  // The list of the slot, made and refreshed on first use. The holder
  // keeps it whole while it works with it, even when Invalidate lets go of
  // it meanwhile on another thread (the last holder frees it).
  template <class TList>
  std::shared_ptr<TList> HeldList(std::shared_ptr<TScStorageList>& Slot);
  void AddPKCS12Items(class TScPKCS12Processor& Processor);
  // The named user of the client, found in the users list and checked
  // under that list's lock and the user's; Accept false for an unknown one.
  void CheckUser(TScSSHClientInfo* ClientInfo, bool& Accept,
                 const std::function<void(TScUser*)>& Check);

  friend class TScStorageList;
  // The primitives reached through a gate: the storage behind it is read
  // only under its lock while it has not gone.
  static void Load(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item);
  static void Save(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item);
  static void Delete(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item);
  static void Rename(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item, const std::string& NewName,
                     bool CheckExists);
  static void GetNames(std::shared_ptr<TScStorageGate> Gate, const TClass* ItemClass, TStrings* Names);

  const std::shared_ptr<TScStorageGate> FGate = std::make_shared<TScStorageGate>(this);
  // Innermost lock of the key store: taken after a list's and an item's,
  // and nothing that takes a list's or an item's lock runs under it
  // (a list is freed, emptied or searched only outside it). It lives in
  // the gate, which outlives the storage for the uses under way.
  TCriticalSection& FLock = FGate->Lock;
  std::atomic<bool> FUsesEnded{false};
  // Takes FFreeNotifyLock's place for a caller holding it.
  void RemoveFreeNotificationLocked(const void* Holder);
  // Guards the holders to tell only; nothing else is taken under it.
  std::mutex FFreeNotifyLock;
  std::vector<std::pair<const void*, std::function<void(TScStorage*)>>> FFreeNotifications;
  std::shared_ptr<TScStorageList> FKeys;
  std::shared_ptr<TScStorageList> FUsers;
  std::shared_ptr<TScStorageList> FCertificates;
  std::shared_ptr<TScStorageList> FCRLs;
  // The event in Slot, held, read under the event lock.
  template <class TEvent>
  std::shared_ptr<TEvent> HeldEvent(const std::shared_ptr<TEvent>& Slot) const;
  // Slot := Value under the event lock.
  template <class TEvent>
  void ReplaceEvent(std::shared_ptr<TEvent>& Slot, TEvent Value);

  // Guards the two event pointers only; nothing else is taken under it.
  mutable std::mutex FEventLock;
  std::shared_ptr<TScCheckUserPass> FOnCheckUserPass;
  std::shared_ptr<TScCheckUserKey> FOnCheckUserKey;
  // Read by every change's check on any thread.
  std::atomic<bool> FReadOnly{false};
  bool FStoreUserPassword = true;
};

// Items only in memory: loading a detached entry fails, the rest is
// nothing; deleting the storage clears the four lists.
class TScMemoryStorage : public TScStorage {
  AX_CLASS(TScMemoryStorage, TScStorage)
 public:
  ~TScMemoryStorage() override { EndUses(); }
  bool KeepsItemsInMemory() const override { return true; }

 protected:
  void InternalLoad(TScStorageItem* Item) override;
  void InternalSave(TScStorageItem*) override {}
  void InternalDelete(TScStorageItem*) override {}
  void InternalRename(TScStorageItem*, const std::string&, bool) override {}
  void InternalGetNames(const TClass*, TStrings*) override {}
  void InternalDeleteStorage() override;
};

// One file per item in one folder, told apart by extension: keys, users,
// certificates and CRLs. Keys, certificates and CRLs are PEM; users are item
// records.
class TScFileStorage : public TScStorage {
  AX_CLASS(TScFileStorage, TScStorage)
 public:
  TScFileStorage() = default;
  ~TScFileStorage() override { EndUses(); }

  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  TScSymmetricAlgorithm Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(TScSymmetricAlgorithm Value) { FAlgorithm = Value; }
  // Trimmed; a change invalidates the lists. A path beginning with "." is
  // taken from the folder that was current when the library started. May
  // be changed while other threads work with the storage.
  std::string Path() const;
  void SetPath(const std::string& Value);
  // Trimmed, never empty (seEmptyFileExtension); a change invalidates.
  const std::string& KeyExt() const { return FKeyExt; }
  void SetKeyExt(const std::string& Value) { SetExt(FKeyExt, Value); }
  const std::string& UserExt() const { return FUserExt; }
  void SetUserExt(const std::string& Value) { SetExt(FUserExt, Value); }
  const std::string& CertificateExt() const { return FCertificateExt; }
  void SetCertificateExt(const std::string& Value) { SetExt(FCertificateExt, Value); }
  const std::string& CRLExt() const { return FCRLExt; }
  void SetCRLExt(const std::string& Value) { SetExt(FCRLExt, Value); }
  // Copies ReadOnly, Algorithm, Password, Path and the extensions.
  void AssignTo(TScFileStorage* Dest) const;

  // Re-writes every key and user with NewPassword. New files are written
  // beside the old ones, which stay until every item was written, so a
  // failure leaves all items readable with the old password.
  void ChangePassword(const std::string& NewPassword);

  // The folder the items live in, and the file of an item.
  std::string FullPath() const;
  std::string ItemFileName(const TClass* ItemClass, const std::string& Name) const;

 protected:
  void InternalLoad(TScStorageItem* Item) override;
  void InternalSave(TScStorageItem* Item) override;
  void InternalDelete(TScStorageItem* Item) override;
  void InternalRename(TScStorageItem* Item, const std::string& NewName, bool CheckExists) override;
  void InternalGetNames(const TClass* ItemClass, TStrings* Names) override;
  void InternalDeleteStorage() override;

 private:
  void SetExt(std::string& Field, const std::string& Value);
  // Removes every item file and the folder; under the storage's lock.
  void DeleteFiles();
  const std::string& ExtensionOf(const TClass* ItemClass) const;
  void SaveTo(TScStorageItem* Item, const std::string& FileName, const std::string& Password);

  std::string FPassword;
  TScSymmetricAlgorithm FAlgorithm = saTripleDES_cbc;
  // Read by every operation, on any thread, while SetPath may replace it:
  // under FPathLock, which guards it alone (nothing is taken under it).
  mutable std::mutex FPathLock;
  std::string FPath = ".";
  std::string FKeyExt = "key";
  std::string FUserExt = "usr";
  std::string FCertificateExt = "crt";
  std::string FCRLExt = "crl";
};

// The folder that was current when the layer started (resolves a file
// storage Path beginning with ".").
const std::string& ScStartFolder();
void InitScStorage();
void DoneScStorage();
// The process-wide storage of downloaded CRLs ($HOME/CRL): its CRL list is
// the process-wide one (ScSystemCRLList) unless another was installed. Null
// outside the layer's start and stop.
TScFileStorage* CRLStorage();

// An account of an SSH server: how it may authenticate, its password (or
// only the password's digest), its public key, two texts, channel rights and
// extended data.
class TScUser : public TScStorageItem {
  AX_CLASS(TScUser, TScStorageItem)
 public:
  TScUser();
  // The key goes, the item leaves its list, the password is wiped.
  ~TScUser() override;

  // The texts are read and set under the user's lock (copies, since another
  // thread may set them meanwhile).
  std::string UserText() const;
  void SetUserText(const std::string& Value);
  std::string ChannelText() const;
  void SetChannelText(const std::string& Value);
  std::string ExtData() const;
  void SetExtData(const std::string& Value);
  TScSSHChannelPermissions ChannelPermissions() const { return FChannelPermissions; }
  void SetChannelPermissions(TScSSHChannelPermissions Value);
  TScUserAuthentications Authentications() const { return FAuthentications; }
  // The key object exists exactly while uaPublicKey is allowed.
  void SetAuthentications(TScUserAuthentications Value);
  const std::string& Password() const { return FPassword; }
  // Also sets the hash (lower-case hex SHA-1 of the text; empty for an empty
  // password); the old texts are overwritten with zeros.
  void SetPassword(const std::string& Value);
  const std::string& PasswordHash() const { return FPasswordHash; }
  // The account's public key (null unless uaPublicKey is allowed).
  TScKey* Key() const;
  // Copies Value into the key; seKeyAuthNotSupported without uaPublicKey
  // (a user of a read-only storage refuses the change first).
  void SetKey(const TScKey* Value);
  TScUserList* UserList() const;

  // A new user becomes ready (and can be added to a list) by being named.
  void SetName(const std::string& Value) override;

  // Hands the account to the client's connection information, then judges
  // the password (or its digest when only that is known).
  void CheckPassword(TScSSHClientInfo* ClientInfo, const std::string& Password, bool& Accept);
  // Hands channel text, permissions and extended data over; the key must
  // have the same public part.
  void CheckKey(TScSSHClientInfo* ClientInfo, TScKey* Key, bool& Accept);

  // The user record (the payload of a user's item record). The password
  // text is left out when StorePassword is false or the storage of the
  // user's list says so.
  void WriteRecord(TBytes& Data, bool StorePassword = true);
  void ReadRecord(const TBytes& Data);

  // Same class and exactly the same name.
  bool IsEqual(const TScStorageItem* Item) const override;

 protected:
  void AssignData(const TScStorageItem* Source) override;
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override;

 private:
  void UpdateKey();
  void WriteKeyRecord(TBytes& Data);
  void ReadKeyRecord(const TBytes& Data);
  static std::string HashOf(const std::string& Password);
  static void Wipe(std::string& S);

  std::string FUserText;
  std::string FChannelText;
  std::string FExtData;
  TScSSHChannelPermissions FChannelPermissions = TScSSHChannelPermissions::All();
  TScUserAuthentications FAuthentications;
  std::string FPassword;
  std::string FPasswordHash;
  // Shared with whoever works on the key outside the user's lock (SetKey
  // assigns it there): taking uaPublicKey away meanwhile lets go of the
  // user's share only, and the key lives until that work is done. Read and
  // replaced under the user's lock.
  std::shared_ptr<TScKey> FKey;
  // Of keys let go of while work on another thread still used this user
  // (see TScKey::UnlinkUser); under the user's lock.
  std::vector<std::shared_ptr<TScKeyLife>> FLetGoKeys;
};

class TScUserList : public TScTypedStorageList<TScUser> {
  AX_CLASS(TScUserList, TScStorageList)
 public:
  using TScTypedStorageList::TScTypedStorageList;
  std::string GetItemKind() const override { return "usr"; }
  TScUser* GetUser(int32_t Index) { return static_cast<TScUser*>(GetItem(Index)); }
  void SetUser(int32_t Index, const TScUser* Value) { SetItem(Index, Value); }
  void CheckUserName(const std::string& Name) { CheckName(Name, true); }
  TScUser* FindUser(const std::string& Name) { return static_cast<TScUser*>(FindItem(Name)); }
  TScUser* UserByName(const std::string& Name) { return static_cast<TScUser*>(ItemByName(Name)); }
  void GetUserNames(TStrings* Strings) { GetItemNames(Strings); }
};

}  // namespace ax
