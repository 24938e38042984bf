#include "security/keys/ScStorage.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScSSHUtils.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"

namespace ax {

namespace {
constexpr size_t kLineBufferSize = 65536;

[[noreturn]] void RaiseInvalidClass(const char* Expected, const std::string& Given) {
  throw EScError::CreateFmt(ScErrorMessage(seInvalidObjectClass), {Expected, Given},
                            seInvalidObjectClass);
}
}  // namespace

EScError ObjectNotFoundError(const std::string& KindName, const std::string& Name) {
  return EScError::CreateFmt("%s \"%s\" not found", {KindName, Name}, seObjectNotFound);
}

// ---- TScStorageItem ---------------------------------------------------------

TScStorageItem::~TScStorageItem() {
  if (FList) {
    std::lock_guard<THandoverLock> G(FList->FLock);
    for (auto& E : FList->FEntries)
      if (E.Item == this) E.Item = nullptr;
    FList = nullptr;
  }
}

void TScStorageItem::RaiseNotInStorage() const {
  const std::string Kind = ClassName();
  throw ObjectNotFoundError(Kind.size() > 3 ? Kind.substr(3) : Kind, FName);
}

void TScStorageItem::CheckAssignSource(const TScStorageItem* Source) const {
  if (!Source || !Source->InheritsFrom(ClassType()))
    RaiseInvalidClass(ClassType()->Name, Source ? Source->ClassName() : std::string("nil"));
}

void TScStorageItem::Assign(const TPersistent* Source) {
  auto* Item = dynamic_cast<const TScStorageItem*>(Source);
  if (Item && Item->InheritsFrom(ClassType())) {
    if (Item == this) return;
    {
      // Under the item's lock, so that no other thread finds the item
      // emptied between dropping the old data and taking the new. Refused
      // up front in a read-only storage, an item without data (one whose
      // load failed) included.
      std::lock_guard<TCriticalSection> G(FLock);
      TChangeScope Change(*this);
      SetReady(false);
      AssignData(Item);
    }
    SaveToStorage();
    return;
  }
  TPersistent::Assign(Source);
}

bool TScStorageItem::IsEqual(const TScStorageItem* Item) const {
  return Item && Item->InheritsFrom(ClassType());
}

std::unique_ptr<TScStorageItem> TScStorageItem::Clone() const {
  std::unique_ptr<TScStorageItem> C = NewOfOwnClass();
  C->FName = FName;
  C->AssignData(this);
  return C;
}

void TScStorageItem::SetName(const std::string& Value) {
  // The name changes under the item's lock, as saves and moves read it; a
  // listed item's list is locked first (lists before their items), and the
  // item's list is read again under both, since another thread may have
  // moved or removed the item meanwhile.
  for (;;) {
    TScStorageList* List;
    // Held across the rename, taken while the item's lock keeps the list
    // whole: a storage freed from inside its own rename lets go of its
    // lists, and the locks below are still let go of whole.
    std::shared_ptr<TScStorageList> Held;
    {
      std::lock_guard<TCriticalSection> G(FLock);
      if (Value == FName) return;
      if (FRetired) RaiseNotInStorage();
      List = FList;
      if (!List) {
        FName = Value;
        return;
      }
      Held = List->weak_from_this().lock();
    }
    std::lock_guard<THandoverLock> GL(List->FLock);
    std::lock_guard<TCriticalSection> G(FLock);
    if (FList != List) continue;
    if (Value == FName) return;
    List->RenameItem(this, Value);
    FName = Value;
    return;
  }
}

namespace {

// The items whose data this thread is changing, innermost last.
thread_local std::vector<const TScStorageItem*> tItemsChanging;

}  // namespace

TScStorageItem::TChangeScope::TChangeScope(TScStorageItem& Item) : Item_(Item) {
  Item.CheckChangeable();
  tItemsChanging.push_back(&Item);
}

TScStorageItem::TChangeScope::~TChangeScope() {
  auto It = std::find(tItemsChanging.rbegin(), tItemsChanging.rend(), &Item_);
  if (It != tItemsChanging.rend()) tItemsChanging.erase(std::next(It).base());
}

bool TScStorageItem::ChangingOnThisThread() const {
  return std::find(tItemsChanging.begin(), tItemsChanging.end(), this) != tItemsChanging.end();
}

std::shared_ptr<TScStorageList> TScStorageItem::HoldList() {
  std::lock_guard<TCriticalSection> G(FLock);
  return FList ? FList->weak_from_this().lock() : nullptr;
}

void TScStorageItem::CheckChangeable() {
  if (ChangingOnThisThread()) return;
  std::lock_guard<TCriticalSection> G(FLock);
  if (!FLoading && FList) FList->CheckReadOnly();
}

void TScStorageItem::SetReady(bool Value) {
  // Dropping the data is a change of the item: an item of a read-only
  // storage refuses it before anything changes. Checked before the item's
  // lock, since a key's check looks at the users that carry it, whose locks
  // come before the key's. Within a change under way it is a step of that
  // change and refuses nothing (see CheckChangeable).
  if (!Value && FReady) CheckChangeable();
  // Held across the load (see SaveToStorage): a storage freed from inside
  // its own load lets go of its lists, and this item and its lock stay
  // whole until the load has failed.
  const std::shared_ptr<TScStorageList> Held = Value ? HoldList() : nullptr;
  std::lock_guard<TCriticalSection> G(FLock);
  if (Value == FReady) return;
  if (Value) {
    if (!FList) throw EScError(seStorageNoSet);
    FList->StorageLoad(this);
    if (!FReady) throw EScError(seStorageNoSet);
  } else {
    FreeData();
    FReady = false;
  }
}

void TScStorageItem::CheckReady() {
  // Both under the lock: an import on another thread drops the data and
  // takes the new under it, and a reader between the two is no reader of
  // an item that is not ready. The list is held across both, as by
  // SetReady.
  const std::shared_ptr<TScStorageList> Held = HoldList();
  std::lock_guard<TCriticalSection> G(FLock);
  SetReady(true);
  if (!FReady)
    throw EScError::CreateFmt(ScErrorMessage(seObjNotReady), {ClassName()}, seObjNotReady);
}

void TScStorageItem::SaveToStorage() { SaveToStorageUnlessGone(nullptr); }

bool TScStorageItem::SaveToStorageUnlessGone(const std::function<bool()>& GiveUp) {
  // Written as it stands under its lock: an import or assignment on another
  // thread holds that lock while it drops the data and takes the new, so a
  // save never finds the item empty in between nor half replaced. The list
  // is locked before its item (and the item before its storage); the item's
  // list is read again under both, since another thread may have moved or
  // removed the item meanwhile.
  for (;;) {
    TScStorageList* List;
    // Held across the save, taken while the item's lock keeps the list
    // whole: a storage freed from inside its own save lets go of its lists,
    // and the locks below are still let go of whole.
    std::shared_ptr<TScStorageList> Held;
    {
      std::lock_guard<TCriticalSection> G(FLock);
      if (FLoading) return true;
      if (FRetired) RaiseNotInStorage();
      if (!FReady || !FList || FName.empty()) return true;
      List = FList;
      Held = List->weak_from_this().lock();
    }
    std::unique_lock<THandoverLock> GL(List->FLock, std::defer_lock);
    if (GiveUp) {
      // Handed the lock at its holder's next release, ahead of threads that
      // take it anew; asked between short sleeps whether to give up.
      if (!List->FLock.LockUnless(GiveUp, std::chrono::milliseconds(10))) return false;
      GL = std::unique_lock<THandoverLock>(List->FLock, std::adopt_lock);
    } else {
      GL.lock();
    }
    std::lock_guard<TCriticalSection> G(FLock);
    if (FList != List) continue;
    if (FLoading || !FReady || FName.empty()) return true;
    List->StorageSave(this);
    return true;
  }
}

std::unique_ptr<TScStorageItem> TScStorageItem::SetStorageList(TScStorageList* List) {
  if (List == FList) return nullptr;
  if (List) {
    if (!FList) throw EScError(seInvalidInputArgs);
    List->Add(this, true);
    return nullptr;
  }
  // The list is locked before its item, as by every list operation that
  // reaches an item under its list's lock. The item's list is read again
  // under both: another thread may have moved or removed the item meanwhile
  // (each of those holds the list the item leaves).
  for (;;) {
    TScStorageList* Old;
    {
      std::lock_guard<TCriticalSection> G(FLock);
      Old = FList;
    }
    if (!Old) return nullptr;  // removed meanwhile: its remover owns it
    std::lock_guard<THandoverLock> GL(Old->FLock);
    std::lock_guard<TCriticalSection> G(FLock);
    if (FList != Old) continue;
    for (auto& E : Old->FEntries)
      if (E.Item == this) E.Item = nullptr;
    FList = nullptr;
    return std::unique_ptr<TScStorageItem>(this);
  }
}

void TScStorageItem::ExtractPEMBody(std::string& Body, const std::string& Text,
                                    const std::string& Label, int32_t& EndPos) {
  Body.clear();
  EndPos = 0;
  const std::string Begin = "-----BEGIN " + Label + "-----";
  size_t B = Text.find(Begin);
  if (B == std::string::npos) return;
  size_t BodyStart = B + Begin.size();
  const std::string End = "-----END " + Label + "-----";
  size_t E = Text.find(End, BodyStart);
  if (E == std::string::npos) throw EScError(seUnexpectedEndStorageContent);
  // Only white space (blanks, tabs, line ends) is trimmed: a control
  // character at an end of the body stays and is refused with the body.
  const auto White = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
  size_t First = BodyStart, Last = E;
  while (First < Last && White(Text[First])) ++First;
  while (Last > First && White(Text[Last - 1])) --Last;
  Body = Text.substr(First, Last - First);
  EndPos = int32_t(E + End.size()) + 1;
}

TBytes TScStorageItem::DecodePEMBody(const std::string& Body) {
  // The general Base64 decoder skips what is not in its alphabet and stops
  // at the first "="; a PEM body is checked whole first, so that text of
  // another form is refused instead of read as some other DER.
  const auto Fail = [](const char* Fault, int32_t Line) {
    throw EScError(Format("Wrong data format: the PEM body has %s at line %d", {std::string(Fault), Line}),
                   seWrongDataFormat);
  };
  const auto InAlphabet = [](char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' || C == '/';
  };
  std::string Text;
  Text.reserve(Body.size());
  int32_t Fill = 0, Line = 0;
  for (size_t Start = 0; Start < Body.size();) {
    ++Line;
    size_t End = Body.find('\n', Start);
    if (End == std::string::npos) End = Body.size();
    size_t Last = End;
    if (Last > Start && Body[Last - 1] == '\r') --Last;  // a CR LF line end
    bool Empty = true;
    for (size_t I = Start; I < Last; ++I) {
      const char C = Body[I];
      if (C == ' ' || C == '\t') continue;
      Empty = false;
      if (C == '=') {
        if (++Fill > 2) Fail("too much '=' padding", Line);
      } else if (!InAlphabet(C)) {
        Fail("a character that is not Base64", Line);
      } else if (Fill > 0) {
        Fail("data after the '=' padding", Line);
      }
      Text += C;
    }
    if (Empty) Fail("a blank line", Line);
    Start = End + 1;
  }
  // The last group carries 2 or 3 characters of data and 2 or 1 fill
  // characters, or is whole without fill.
  const size_t Data = Text.size() - size_t(Fill);
  const int32_t Needed = Data % 4 == 2 ? 2 : Data % 4 == 3 ? 1 : 0;
  if (Data % 4 == 1) Fail("a length that is not whole groups", Line);
  if (Fill < Needed) Fail("missing '=' padding", Line);
  if (Fill > Needed) Fail("too much '=' padding", Line);
  return TBase64::Decode(TBytes(Text.begin(), Text.end()));
}

void TScStorageItem::WriteLines(TStream* Stream, const TBytes& Data, int32_t LineLength,
                                bool Continuation) {
  if (Data.empty()) return;
  // A line must carry at least one byte of data; the buffer must hold a line.
  if (!Stream || LineLength < (Continuation ? 2 : 1) ||
      size_t(LineLength) + 1 > kLineBufferSize)
    throw EScError(seInvalidInputArgs);
  if (FLineBuffer.size() != kLineBufferSize) FLineBuffer.assign(kLineBufferSize, 0);
  const size_t Full = size_t(Continuation ? LineLength - 1 : LineLength);
  size_t Used = 0;
  for (size_t Pos = 0; Pos < Data.size();) {
    if (Used + size_t(LineLength) + 1 > kLineBufferSize) {
      Stream->WriteBuffer(FLineBuffer.data(), int64_t(Used));
      Used = 0;
    }
    size_t N = std::min(Full, Data.size() - Pos);
    std::copy_n(Data.begin() + std::ptrdiff_t(Pos), N, FLineBuffer.begin() + std::ptrdiff_t(Used));
    Used += N;
    Pos += N;
    if (Continuation && Pos < Data.size()) FLineBuffer[Used++] = '\\';
    FLineBuffer[Used++] = '\n';
  }
  Stream->WriteBuffer(FLineBuffer.data(), int64_t(Used));
}

TBytes TScStorageItem::ReadPEMOrDER(TStream* Stream, std::initializer_list<const char*> Labels,
                                    std::string* Found) {
  if (Found) Found->clear();
  const int64_t Start = Stream->Position();
  const int64_t Size = Stream->Size() - Start;
  TBytes Bytes(size_t(Size > 0 ? Size : 0));
  if (!Bytes.empty()) Stream->ReadBuffer(Bytes.data(), int64_t(Bytes.size()));
  const std::string Text(Bytes.begin(), Bytes.end());
  // The first block of any of the labels in the text's order: taking the
  // first label that has a block anywhere would pass over the blocks of
  // the others before it, which a further read never comes back to.
  const char* First = nullptr;
  size_t FirstAt = std::string::npos;
  for (const char* Label : Labels) {
    const size_t At = Text.find("-----BEGIN " + std::string(Label) + "-----");
    if (At < FirstAt) {
      FirstAt = At;
      First = Label;
    }
  }
  std::vector<const char*> Order;
  if (First) Order.push_back(First);
  for (const char* Label : Labels)
    if (Label != First) Order.push_back(Label);
  for (const char* Label : Order) {
    std::string Body;
    int32_t EndPos = 0;
    ExtractPEMBody(Body, Text, Label, EndPos);
    if (EndPos == 0) continue;
    TBytes Der = DecodePEMBody(Body);
    // A further read starts at the next block.
    Stream->SetPosition(Start + EndPos - 1);
    if (Found) *Found = Label;
    return Der;
  }
  return Bytes;
}

void TScStorageItem::WritePEM(TStream* Stream, const std::string& Label, const TBytes& Der) {
  const std::string Begin = "-----BEGIN " + Label + "-----\n";
  const std::string End = "-----END " + Label + "-----\n";
  Stream->WriteBuffer(Begin.data(), int64_t(Begin.size()));
  WriteLines(Stream, TBase64::Encode(Der), 64, false);
  Stream->WriteBuffer(End.data(), int64_t(End.size()));
}

// ---- TScStorageList ---------------------------------------------------------

TScStorageList::~TScStorageList() { ClearItems(); }

namespace {

// Runs Step on the storage behind Gate under Lock, one of the gate's locks,
// unless the storage went: seStorageNoSet. A storage that goes while Step
// runs (freed from inside its own primitive, on this thread) fails it the
// same way, and nothing of the storage is read after.
template <class TLock, class TStep>
auto OnGate(TLock& Lock, TScStorageGate& Gate, TStep Step) {
  std::lock_guard<TLock> G(Lock);
  if (Gate.Gone) throw EScError(seStorageNoSet);
  if constexpr (std::is_void_v<decltype(Step(*Gate.Storage))>) {
    Step(*Gate.Storage);
    if (Gate.Gone) throw EScError(seStorageNoSet);
  } else {
    auto Result = Step(*Gate.Storage);
    if (Gate.Gone) throw EScError(seStorageNoSet);
    return Result;
  }
}

// Runs Step under the storage's lock (see OnGate).
template <class TStep>
auto UnderGate(TScStorageGate& Gate, TStep Step) {
  return OnGate(Gate.Lock, Gate, Step);
}

// Runs Step, a short one that takes no other lock, under the gate's step
// lock (see OnGate): it never waits for a primitive running on another
// thread.
template <class TStep>
auto InStep(TScStorageGate& Gate, TStep Step) {
  return OnGate(Gate.StepLock, Gate, Step);
}

// A list operation's share of its list, taken before the list's lock and
// let go of after it: the storage primitive the operation reaches may free
// the storage (an application's override deleting it), which lets go of its
// lists, and the list stays whole until the operation has let go of its lock
// and failed. A list not held by shares is its owner's to keep.
class TListUse {
 public:
  explicit TListUse(TScStorageList& List) : Held_(List.weak_from_this().lock()), Lock_(List.Lock()) {}

 private:
  const std::shared_ptr<TScStorageList> Held_;
  const std::lock_guard<THandoverLock> Lock_;
};

}  // namespace

TScStorageList::TScStorageList(TScStorage* Storage)
    : FStorage(Storage), FGate(Storage ? Storage->FGate : nullptr) {}

template <class TUse>
auto TScStorageList::WithStorage(TUse Use) const {
  if (!FGate) return Use(static_cast<TScStorage*>(nullptr));
  const std::shared_ptr<TScStorageGate> Gate = FGate;
  return InStep(*Gate, [&](TScStorage& S) { return Use(&S); });
}

TScStorage* TScStorageList::Storage() const {
  if (!FGate) return nullptr;
  std::lock_guard<std::recursive_mutex> G(FGate->StepLock);
  return FGate->Gone ? nullptr : FStorage;
}

bool TScStorageList::StoresUserPasswords() const {
  return WithStorage([](TScStorage* S) { return !S || S->StoreUserPassword(); });
}

std::string TScStorageList::GetItemKindName() const {
  std::string N = GetItemClass()->Name;
  return N.size() > 3 ? N.substr(3) : std::string();
}

void TScStorageList::CheckReadOnly() {
  WithStorage([](TScStorage* S) {
    if (S) S->CheckReadOnly();
  });
}

int32_t TScStorageList::GetCount() {
  const TListUse G(*this);
  return int32_t(FEntries.size());
}

TScStorageItem* TScStorageList::GetItem(int32_t Index) {
  const TListUse G(*this);
  if (Index < 0 || size_t(Index) >= FEntries.size())
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  TEntry& E = FEntries[size_t(Index)];
  if (E.Item) {
    // Written only when it differs: the item's own thread reads it (an
    // import saving the item, a move to another list) without this lock.
    if (E.Item->FList != this) E.Item->FList = this;
    return E.Item;
  }
  std::unique_ptr<TScStorageItem> Item = NewItem();
  Item->FList = this;
  Item->FName = E.Name;
  E.Item = Item.release();
  StorageLoad(E.Item);
  return E.Item;
}

bool TScStorageList::IsDetached(int32_t Index) {
  const TListUse G(*this);
  if (Index < 0 || size_t(Index) >= FEntries.size())
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  const bool Empty = !FEntries[size_t(Index)].Item;
  return Empty && WithStorage([](TScStorage* S) { return S && S->KeepsItemsInMemory(); });
}

void TScStorageList::CheckItemClass(const TScStorageItem* Item) const {
  if (!Item) throw EScError(seInvalidInputArgs);
  if (!Item->InheritsFrom(GetItemClass())) RaiseInvalidClass(GetItemClass()->Name, Item->ClassName());
}

void TScStorageList::SetItem(int32_t Index, const TScStorageItem* Value) {
  const TListUse G(*this);
  CheckItemClass(Value);
  GetItem(Index)->Assign(Value);
}

TScStorageItem* TScStorageList::CreateItem() {
  CheckReadOnly();
  const TListUse G(*this);
  std::unique_ptr<TScStorageItem> Item = NewItem();
  Item->FList = this;
  TScStorageItem* P = Item.release();
  FEntries.push_back({std::string(), P});
  return P;
}

void TScStorageList::AddFree(TScStorageItem* Item, bool CheckDuplicate) {
  CheckItemClass(Item);
  if (Item->FList) throw EScError(seInvalidInputArgs);  // a listed item is never uniquely owned
  AddChecked(Item, CheckDuplicate);
}

void TScStorageList::Add(TScStorageItem* ListedItem, bool CheckDuplicate) {
  CheckItemClass(ListedItem);
  if (!ListedItem->FList) throw EScError(seInvalidInputArgs);  // free items come as unique_ptr
  if (ListedItem->FList == this) throw EScError(seDuplicateObjName);
  AddChecked(ListedItem, CheckDuplicate);
}

void TScStorageList::AddChecked(TScStorageItem* Item, bool CheckDuplicate) {
  const std::shared_ptr<TScStorageList> Held = weak_from_this().lock();  // see TListUse
  // Lists are locked before items. An item moving from another list needs
  // both lists: they are taken together (std::lock backs off rather than
  // wait for one while holding the other), so that a move the other way
  // round on another thread cannot hold the one this waits for. The item's
  // list is read again under them, since another thread may have moved it
  // meanwhile.
  for (;;) {
    TScStorageList* Old;
    {
      std::lock_guard<TCriticalSection> GI(Item->FLock);
      Old = Item->FList;
    }
    std::unique_lock<THandoverLock> G(FLock, std::defer_lock);
    std::unique_lock<THandoverLock> GO;
    if (Old && Old != this) {
      GO = std::unique_lock<THandoverLock>(Old->FLock, std::defer_lock);
      std::lock(G, GO);
    } else {
      G.lock();
    }
    // The item is locked from its check on: it is saved and moved as one
    // state, whatever another thread imports into it meanwhile.
    std::lock_guard<TCriticalSection> GI(Item->FLock);
    if (Item->FList != Old) continue;
    if (Old == this) throw EScError(seDuplicateObjName);
    CheckName(Item->FName, CheckDuplicate);
    Item->SetReady(true);
    StorageSave(Item);
    {
      if (Old) {
        // The old list keeps an equal copy; nothing is deleted from its storage.
        std::unique_ptr<TScStorageItem> Copy = Item->Clone();
        for (auto& E : Old->FEntries)
          if (E.Item == Item) {
            Copy->FList = Old;
            Copy->FReady = Item->FReady.load();
            E.Item = Copy.release();
            break;
          }
      }
      Item->FList = this;
    }
    FEntries.push_back({Item->FName, Item});
    return;
  }
}

void TScStorageList::CheckName(const std::string& Name, bool CheckDuplicate) {
  const TListUse G(*this);
  if (Name.empty() && Storage()) throw EScError(seObjNameMissing);
  if (CheckDuplicate && IndexOfName(Name) >= 0) throw EScError(seDuplicateObjName);
}

void TScStorageList::RenameItem(TScStorageItem* Item, const std::string& NewName) {
  const TListUse G(*this);
  if (!Item) throw EScError(seInvalidInputArgs);
  // The item's name and state are read and changed under its lock, taken
  // after the list's.
  std::lock_guard<TCriticalSection> GI(Item->FLock);
  CheckName(NewName, true);
  int32_t I = IndexOfItem(Item);
  if (I < 0) {
    if (Item->FReady) {
      Item->FName = NewName;
      StorageSave(Item);
    }
    FEntries.push_back({NewName, Item});
    return;
  }
  if (!Item->FName.empty()) {
    StorageRename(Item, NewName, Item->FReady);
  } else if (Item->FReady) {
    Item->FName = NewName;
    StorageSave(Item);
  }
  FEntries[size_t(I)].Name = NewName;
}

int32_t TScStorageList::IndexOfName(const std::string& Name) const {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (AnsiSameText(FEntries[i].Name, Name)) return int32_t(i);
  return -1;
}

TScStorageItem* TScStorageList::FindItem(const std::string& Name) {
  const TListUse G(*this);
  int32_t I = IndexOfName(Name);
  return I < 0 ? nullptr : GetItem(I);
}

TScStorageItem* TScStorageList::ItemByName(const std::string& Name) {
  TScStorageItem* Item = FindItem(Name);
  if (!Item)
    throw ObjectNotFoundError(GetItemKindName(), Name);
  return Item;
}

void TScStorageList::GetItemNames(TStrings* Strings) {
  if (!Strings) throw EScError(seInvalidInputArgs);
  const TListUse G(*this);
  Strings->BeginUpdate();
  try {
    Strings->Clear();
    for (const TEntry& E : FEntries) Strings->Add(E.Name);
  } catch (...) {
    Strings->EndUpdate();
    throw;
  }
  Strings->EndUpdate();
}

int32_t TScStorageList::IndexOfItem(const TScStorageItem* Item) {
  const TListUse G(*this);
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (FEntries[i].Item == Item) return int32_t(i);
  return -1;
}

std::unique_ptr<TScStorageItem> TScStorageList::Remove(TScStorageItem* Item) {
  if (!Item) return nullptr;
  const TListUse G(*this);
  int32_t I = IndexOfItem(Item);
  if (I < 0) return nullptr;
  StorageDelete(Item);
  FEntries.erase(FEntries.begin() + I);
  {
    // Under the item's lock too: a reader of the item's list may hold only
    // that one.
    std::lock_guard<TCriticalSection> GI(Item->FLock);
    Item->FList = nullptr;
  }
  return std::unique_ptr<TScStorageItem>(Item);
}

void TScStorageList::Clear() {
  // Freed after the list's lock is let go of: an item being freed may wait
  // for work under way on it on another thread (a key pair being made),
  // which may need this lock to end.
  std::vector<std::unique_ptr<TScStorageItem>> Removed;
  const TListUse G(*this);
  while (!FEntries.empty()) Removed.push_back(Remove(GetItem(int32_t(FEntries.size()) - 1)));
}

void TScStorageList::ClearItems() {
  // Each item is cut loose under its own lock: a reader of an item's list
  // (a chain check noting where a CRL it keeps is kept) may hold only that
  // one, and this list is about to go. The items are freed after the list's
  // lock is let go of: one being freed may wait for work under way on it on
  // another thread (a key pair being made), which may need this lock to see
  // that the item left.
  std::vector<TScStorageItem*> Loose;
  {
    std::lock_guard<THandoverLock> G(FLock);
    Loose.reserve(FEntries.size());
    while (!FEntries.empty()) {
      TScStorageItem* Item = FEntries.back().Item;
      FEntries.pop_back();
      if (!Item) continue;
      std::lock_guard<TCriticalSection> GI(Item->FLock);
      Item->FList = nullptr;
      Loose.push_back(Item);
    }
  }
  for (TScStorageItem* Item : Loose) delete Item;
}

void TScStorageList::Refresh() {
  const std::shared_ptr<TScStorageList> Held = weak_from_this().lock();  // see TListUse
  if (WithStorage([](TScStorage* S) { return !S || S->KeepsItemsInMemory(); })) return;
  {
    // An item handed out before stays whole for whoever still reads it: it
    // leaves the list, which frees it only when the list itself goes.
    std::lock_guard<THandoverLock> G(FLock);
    for (TEntry& E : FEntries)
      if (E.Item) {
        std::lock_guard<TCriticalSection> GI(E.Item->FLock);
        E.Item->FList = nullptr;
        E.Item->FRetired = true;
        FRetired.emplace_back(E.Item);
      }
    FEntries.clear();
  }
  TStringList Names;
  if (FGate) TScStorage::GetNames(FGate, GetItemClass(), &Names);
  std::lock_guard<THandoverLock> G(FLock);
  for (int32_t i = 0; i < Names.Count(); ++i) FEntries.push_back({Names.Get(i), nullptr});
}

bool TScStorageList::Contains(const TScStorageItem* Item) {
  const TListUse G(*this);
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (GetItem(int32_t(i))->IsEqual(Item)) return true;
  return false;
}

// Each holds the list while the storage works: a storage freed from inside
// its own primitive lets go of its lists, and this list and its items stay
// whole until the use has failed.
void TScStorageList::StorageSave(TScStorageItem* Item) {
  if (!FGate || !Item) return;
  const std::shared_ptr<TScStorageList> Held = weak_from_this().lock();
  TScStorage::Save(FGate, Item);
}
void TScStorageList::StorageLoad(TScStorageItem* Item) {
  if (!FGate || !Item) return;
  const std::shared_ptr<TScStorageList> Held = weak_from_this().lock();
  TScStorage::Load(FGate, Item);
}
void TScStorageList::StorageDelete(TScStorageItem* Item) {
  if (!FGate || !Item) return;
  const std::shared_ptr<TScStorageList> Held = weak_from_this().lock();
  TScStorage::Delete(FGate, Item);
}
void TScStorageList::StorageRename(TScStorageItem* Item, const std::string& NewName,
                                   bool CheckExists) {
  if (!FGate || !Item) return;
  const std::shared_ptr<TScStorageList> Held = weak_from_this().lock();
  TScStorage::Rename(FGate, Item, NewName, CheckExists);
}

// ---- TScStorage -------------------------------------------------------------

TScStorage::~TScStorage() {
  EndUses();
  // The lists go first: their items may still reach this storage.
  Invalidate();
}

void TScStorage::EndUses() {
  if (FUsesEnded.exchange(true)) return;
  // Holders let go first, while the storage is still whole. They are told
  // outside the lock: a holder told may let go of the storage itself.
  std::vector<std::pair<const void*, std::function<void(TScStorage*)>>> Holders;
  {
    std::lock_guard<std::mutex> G(FFreeNotifyLock);
    Holders = std::move(FFreeNotifications);
    FFreeNotifications.clear();
  }
  for (auto& H : Holders) H.second(this);
  // A list held by work under way (a key pair being made) outlives the
  // storage, and so does the gate it reaches the storage through: once the
  // gate is closed, that work fails with seStorageNoSet rather than reach
  // what is freed here. Closed under both its locks, so a primitive or a
  // step running on another thread ends first; one running on this thread
  // (the storage freed from inside it) holds its lock already and is not
  // waited for.
  std::lock_guard<TCriticalSection> G(FGate->Lock);
  std::lock_guard<std::recursive_mutex> GS(FGate->StepLock);
  FGate->Gone = true;
}

template <class TList>
std::shared_ptr<TList> TScStorage::HeldList(std::shared_ptr<TScStorageList>& Slot) {
  {
    std::lock_guard<TCriticalSection> G(FLock);
    if (Slot) return std::static_pointer_cast<TList>(Slot);
  }
  // Made and filled outside the storage's lock: a list takes its own lock
  // and then the storage's, never the other way round. A list another
  // thread made meanwhile is kept; this one is freed outside the lock too.
  std::shared_ptr<TScStorageList> Made = std::make_shared<TList>(this);
  Made->Refresh();
  std::shared_ptr<TScStorageList> Kept;
  {
    std::lock_guard<TCriticalSection> G(FLock);
    if (!Slot) Slot = Made;
    Kept = Slot;
  }
  return std::static_pointer_cast<TList>(Kept);
}
template std::shared_ptr<TScKeyList> TScStorage::HeldList<TScKeyList>(std::shared_ptr<TScStorageList>&);
template std::shared_ptr<TScCertificateList> TScStorage::HeldList<TScCertificateList>(
    std::shared_ptr<TScStorageList>&);
template std::shared_ptr<TScCRLList> TScStorage::HeldList<TScCRLList>(std::shared_ptr<TScStorageList>&);

// Callers of these hold the list by its pointer: it lives until the next
// Invalidate (which they order with their own work).
TScKeyList* TScStorage::Keys() { return HeldList<TScKeyList>(FKeys).get(); }
TScUserList* TScStorage::Users() { return HeldList<TScUserList>(FUsers).get(); }
TScCertificateList* TScStorage::Certificates() {
  return HeldList<TScCertificateList>(FCertificates).get();
}

TScCRLList* TScStorage::CRLs() { return HeldList<TScCRLList>(FCRLs).get(); }

std::shared_ptr<TScCertificateList> TScStorage::HeldCertificates() {
  return HeldList<TScCertificateList>(FCertificates);
}

std::shared_ptr<TScCRLList> TScStorage::HeldCRLs() { return HeldList<TScCRLList>(FCRLs); }

void TScStorage::Invalidate() {
  std::shared_ptr<TScStorageList> Lists[4];
  {
    std::lock_guard<TCriticalSection> G(FLock);
    // A CRL list serving the whole process is not left dangling there.
    if (FCRLs) ScWithdrawSystemCRLList(FCRLs.get());
    Lists[0] = std::move(FKeys);
    Lists[1] = std::move(FUsers);
    Lists[2] = std::move(FCertificates);
    Lists[3] = std::move(FCRLs);
  }
  // Let go of outside the storage's lock: a list takes its own lock and
  // then the storage's (an item added is saved), so freeing a list, which
  // takes the list's lock, under the storage's could deadlock with an add.
  // A list that this storage's own work (a user check, an import) still
  // holds is freed by that work when it is done.
  for (auto& L : Lists) L.reset();
}

void TScStorage::SetReadOnly(bool Value) {
  if (FReadOnly.exchange(Value) == Value) return;
  // Lists read afresh show what is stored; a memory storage stores nothing
  // beyond its lists, so dropping them would lose every item.
  if (!KeepsItemsInMemory()) Invalidate();
}

void TScStorage::CheckReadOnly() {
  if (FReadOnly) throw EScError(seChangingReadOnlyStorage);
}

// An item is read and written under its own lock, taken before the
// storage's: an item that loads itself (SetReady) holds its lock when it
// comes here, and a reader or writer of its data holding only the storage's
// lock could wait for the item's while that item waits for the storage.
// The read-only check of a change comes first, before the item's lock and
// the storage's: it never waits for a primitive running on another thread.
void TScStorage::Load(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item) {
  if (!Item) throw EScError(seInvalidInputArgs);
  std::lock_guard<TCriticalSection> GI(Item->Lock());
  UnderGate(*Gate, [&](TScStorage& S) { S.InternalLoad(Item); });
}

void TScStorage::Save(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item) {
  InStep(*Gate, [](TScStorage& S) { S.CheckReadOnly(); });
  if (!Item) throw EScError(seInvalidInputArgs);
  std::lock_guard<TCriticalSection> GI(Item->Lock());
  UnderGate(*Gate, [&](TScStorage& S) { S.InternalSave(Item); });
}

void TScStorage::Delete(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item) {
  InStep(*Gate, [](TScStorage& S) { S.CheckReadOnly(); });
  UnderGate(*Gate, [&](TScStorage& S) { S.InternalDelete(Item); });
}

void TScStorage::Rename(std::shared_ptr<TScStorageGate> Gate, TScStorageItem* Item, const std::string& NewName,
                        bool CheckExists) {
  InStep(*Gate, [](TScStorage& S) { S.CheckReadOnly(); });
  UnderGate(*Gate, [&](TScStorage& S) { S.InternalRename(Item, NewName, CheckExists); });
}

void TScStorage::GetNames(std::shared_ptr<TScStorageGate> Gate, const TClass* ItemClass, TStrings* Names) {
  if (!Names) throw EScError(seInvalidInputArgs);
  UnderGate(*Gate, [&](TScStorage& S) {
    Names->BeginUpdate();
    try {
      Names->Clear();
      S.InternalGetNames(ItemClass, Names);
    } catch (...) {
      Names->EndUpdate();
      throw;
    }
    Names->EndUpdate();
  });
}

void TScStorage::DeleteStorage() {
  CheckReadOnly();
  // The primitive takes the storage's lock over the stored data only: the
  // lists it empties or drops take their own locks first.
  InternalDeleteStorage();
}

void TScStorage::ClearLists() {
  HeldList<TScKeyList>(FKeys)->Clear();
  HeldList<TScUserList>(FUsers)->Clear();
  HeldList<TScCertificateList>(FCertificates)->Clear();
  HeldList<TScCRLList>(FCRLs)->Clear();
}

void TScStorage::ImportCertificates(const std::string& FileName, const std::string& NamePrefix) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  std::string Prefix = NamePrefix;
  if (Prefix.empty()) Prefix = std::filesystem::path(FileName).stem().string() + "_";
  ImportCertificates(&F, Prefix);
}

void TScStorage::ImportCertificates(TStream* Stream, const std::string& NamePrefix) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  for (int32_t Counter = 0;; ++Counter) {
    // Blanks and line breaks behind the last certificate end the import.
    const int64_t Pos = Stream->Position(), Size = Stream->Size();
    TBytes Rest(size_t(Size > Pos ? Size - Pos : 0));
    if (!Rest.empty()) Stream->ReadBuffer(Rest.data(), int64_t(Rest.size()));
    Stream->SetPosition(Pos);
    if (std::all_of(Rest.begin(), Rest.end(), [](uint8_t B) { return B <= 32; })) return;
    auto Cert = New<TScCertificate>();
    Cert->SetName(NamePrefix + IntToStr(Counter));
    Cert->ImportFromStream(Stream);
    HeldList<TScCertificateList>(FCertificates)->Add(Cert, true);
  }
}

void TScStorage::CheckUser(TScSSHClientInfo* ClientInfo, bool& Accept,
                           const std::function<void(TScUser*)>& Check) {
  if (!ClientInfo) {
    Accept = false;
    return;
  }
  // The users list is held, so that an Invalidate on another thread cannot
  // free it (and the user) while it is read. Its lock keeps the user listed
  // and whole until the check is done (a removal waits for it); the user's
  // lock keeps a load of it from another thread out. The storage's lock is
  // not held: it comes after a list's and an item's, and the check reaches
  // the storage (a user loaded on first use) and the lock of the key it
  // compares, which a rename or save of that key holds while it waits for
  // the storage.
  const std::shared_ptr<TScUserList> Users = HeldList<TScUserList>(FUsers);
  std::lock_guard<THandoverLock> GL(Users->Lock());
  TScUser* U = Users->FindUser(ClientInfo->Account);
  if (!U) {
    Accept = false;
    return;
  }
  std::lock_guard<TCriticalSection> GU(U->Lock());
  Check(U);
}

// The events run under none of the key store's locks: they may reach this
// storage's lists and items from any thread. Each check runs the event
// object that was set (an event that keeps state between checks sees every
// check), held while it runs, so a setter on another thread that replaces
// it meanwhile does not free it under the check. A check that fails
// refuses: an error, of the user's check or of an event, leaves Accept
// false, never the true it may have held.
void TScStorage::DoCheckUserPass(TScSSHClientInfo* ClientInfo, const std::string& Password,
                                 bool& Accept) {
  try {
    if (Accept)
      CheckUser(ClientInfo, Accept, [&](TScUser* U) { U->CheckPassword(ClientInfo, Password, Accept); });
    const std::shared_ptr<TScCheckUserPass> Event = HeldEvent(FOnCheckUserPass);
    if (Event && Event->Fn) Event->Fn(this, ClientInfo, Password, Accept);
  } catch (...) {
    Accept = false;
    throw;
  }
}

void TScStorage::DoCheckUserKey(TScSSHClientInfo* ClientInfo, TScKey* Key, bool& Accept) {
  try {
    if (Accept) CheckUser(ClientInfo, Accept, [&](TScUser* U) { U->CheckKey(ClientInfo, Key, Accept); });
    const std::shared_ptr<TScCheckUserKey> Event = HeldEvent(FOnCheckUserKey);
    if (Event && Event->Fn) Event->Fn(this, ClientInfo, Key, Accept);
  } catch (...) {
    Accept = false;
    throw;
  }
}

template <class TEvent>
std::shared_ptr<TEvent> TScStorage::HeldEvent(const std::shared_ptr<TEvent>& Slot) const {
  std::lock_guard<std::mutex> G(FEventLock);
  return Slot;
}

template <class TEvent>
void TScStorage::ReplaceEvent(std::shared_ptr<TEvent>& Slot, TEvent Value) {
  std::shared_ptr<TEvent> Set = std::make_shared<TEvent>(std::move(Value));
  {
    std::lock_guard<std::mutex> G(FEventLock);
    std::swap(Slot, Set);
  }
  // The old event is let go outside the lock: its captures may take locks,
  // or read the events again, when they are freed.
}

TScCheckUserPass TScStorage::OnCheckUserPass() const {
  const std::shared_ptr<TScCheckUserPass> Event = HeldEvent(FOnCheckUserPass);
  return Event ? *Event : TScCheckUserPass();
}

void TScStorage::SetOnCheckUserPass(TScCheckUserPass Value) {
  ReplaceEvent(FOnCheckUserPass, std::move(Value));
}

TScCheckUserKey TScStorage::OnCheckUserKey() const {
  const std::shared_ptr<TScCheckUserKey> Event = HeldEvent(FOnCheckUserKey);
  return Event ? *Event : TScCheckUserKey();
}

void TScStorage::SetOnCheckUserKey(TScCheckUserKey Value) {
  ReplaceEvent(FOnCheckUserKey, std::move(Value));
}

// ---- TScMemoryStorage -------------------------------------------------------

void TScMemoryStorage::InternalLoad(TScStorageItem* Item) { Item->RaiseNotInStorage(); }

void TScMemoryStorage::InternalDeleteStorage() { ClearLists(); }

// ---- Layer start and stop ---------------------------------------------------

namespace {
std::string& StartFolderValue() {
  static std::string S;
  return S;
}
std::unique_ptr<TScFileStorage>& CRLStorageValue() {
  static std::unique_ptr<TScFileStorage> S;
  return S;
}
}  // namespace

const std::string& ScStartFolder() { return StartFolderValue(); }

TScFileStorage* CRLStorage() { return CRLStorageValue().get(); }

void InitScStorage() {
  std::error_code E;
  StartFolderValue() = std::filesystem::current_path(E).string();
  auto S = New<TScFileStorage>();
  const char* Home = std::getenv("HOME");
  // CRLs fetched for chain checks are kept there (its CRL list is the
  // process-wide one); the folder is made when the first one is saved.
  S->SetPath(std::string(Home ? Home : "") + "/CRL");
  CRLStorageValue() = std::move(S);
}

void DoneScStorage() {
  CRLStorageValue().reset();
  StartFolderValue().clear();
}

// Holders on any thread take the storage and let it go (message processors
// on several threads given the same storage): the list changes under its
// own lock.
void TScStorage::AddFreeNotification(const void* Holder, std::function<void(TScStorage*)> Notify) {
  std::lock_guard<std::mutex> G(FFreeNotifyLock);
  RemoveFreeNotificationLocked(Holder);
  FFreeNotifications.emplace_back(Holder, std::move(Notify));
}

void TScStorage::RemoveFreeNotification(const void* Holder) {
  std::lock_guard<std::mutex> G(FFreeNotifyLock);
  RemoveFreeNotificationLocked(Holder);
}

void TScStorage::RemoveFreeNotificationLocked(const void* Holder) {
  for (size_t I = FFreeNotifications.size(); I-- > 0;)
    if (FFreeNotifications[I].first == Holder)
      FFreeNotifications.erase(FFreeNotifications.begin() + std::ptrdiff_t(I));
}

}  // namespace ax
