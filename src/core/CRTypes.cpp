/*
 * Implements the coded safe-array error, the owning object list, the two keyed string lists and a
 * buffered file stream. Both keyed lists search through FindKey: an unsorted list is scanned in
 * order, and a sorted one is searched by halving, which on a miss gives the insertion point that
 * Add and SetValueByName use to keep the order. Insertions, deletions and clearing call Changed,
 * and the text-valued list holds that back while BeginUpdate calls outnumber EndUpdate calls. The
 * file stream keeps a position Pos_ and one window of the file, BufferStart_ to BufferEnd_, in
 * memory. SyncBuffer writes back modified bytes and then refills or empties that window, and each
 * read, write, seek and resize checks Pos_ against the window to decide whether it still serves.
 */
#include "core/CRTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "rtl/SysUtils.h"

namespace ax {

// The code is cast to uint32_t before printing, so it always shows as eight upper-case hex digits:
// 10 gives "$0000000A" and -1 gives "$FFFFFFFF".
std::string ESafeArrayError::DefaultMessage(int32_t Code) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "Unexpected variant or safe array error: $%.8X",
                static_cast<uint32_t>(Code));
  return Buf;
}

ESafeArrayError::ESafeArrayError(int32_t Code, const std::string& Msg)
    : Exception(Msg.empty() ? DefaultMessage(Code) : Msg), ErrorCode(Code) {}

}  // namespace ax

namespace ax {

// ---------------------------------------------------------------------------
// TCRObjectList

void TCRObjectList::Notify(void* Ptr, TListNotification Action) {
  // Only a deletion notice frees the object, so other notices, such as extraction, hand the
  // pointer back untouched. Deleting a null entry is harmless.
  if (Action == lnDeleted) delete static_cast<TObject*>(Ptr);
}

// ---------------------------------------------------------------------------
// Keyed lists

namespace {

// Binary search of a sorted list of items; KeyOf gives an item's key.
template <class Vec, class KeyOf>
bool FindKey(const Vec& Items, bool Sorted, const std::string& Key, int32_t& Index, KeyOf K) {
  // Index is -1 after a miss on an unsorted list, and callers such as SetValueByName rely on that
  // to fall back to appending.
  Index = -1;
  if (!Sorted) {
    for (size_t I = 0; I < Items.size(); ++I)
      if (CompareText(K(*Items[I]), Key) == 0) {
        Index = int32_t(I);
        return true;
      }
    return false;
  }
  int32_t Lo = 0, Hi = int32_t(Items.size()) - 1;
  bool Found = false;
  while (Lo <= Hi) {
    // The sum is taken in 64 bits so that Lo + Hi cannot overflow int32_t.
    int32_t Mid = int32_t((int64_t(Lo) + Hi) / 2);
    int C = CompareText(K(*Items[size_t(Mid)]), Key);
    if (C < 0) {
      Lo = Mid + 1;
    } else {
      Hi = Mid - 1;
      // On a match the search keeps halving to the left, so Index ends on the first equal item. On
      // a miss Lo is the insertion point: for keys A, C and E, looking for D, Mid 1 (C) moves Lo
      // to 2 and Mid 2 (E) moves Hi to 1, which gives Index 2.
      if (C == 0) {
        Lo = Mid;
        Found = true;
      }
    }
  }
  Index = Lo;
  return Found;
}

[[noreturn]] void DuplicateError(const std::string& Key) {
  throw Exception("String \"" + Key + "\" is already in the list");
}

}  // namespace

TIntValueStringList::~TIntValueStringList() { Clear(); }

void TIntValueStringList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetCount()) ListError("List index (%lld) out of bounds", Index);
}

const std::string& TIntValueStringList::GetKey(int32_t Index) const {
  CheckIndex(Index);
  return Items_[size_t(Index)]->Key;
}

int32_t TIntValueStringList::GetValue(int32_t Index) const {
  CheckIndex(Index);
  return Items_[size_t(Index)]->Value;
}

void TIntValueStringList::SetValue(int32_t Index, int32_t Value) {
  CheckIndex(Index);
  Items_[size_t(Index)]->Value = Value;
}

bool TIntValueStringList::Find(const std::string& Key, int32_t& Index) const {
  return FindKey(Items_, Sorted_, Key, Index, [](const TIntValueItem& I) -> const std::string& {
    return I.Key;
  });
}

int32_t TIntValueStringList::IndexOf(const std::string& Key) const {
  int32_t I;
  return Find(Key, I) ? I : -1;
}

bool TIntValueStringList::TryGetValue(const std::string& Key, int32_t& Value) const {
  int32_t I;
  if (Find(Key, I)) {
    Value = Items_[size_t(I)]->Value;
    return true;
  }
  Value = 0;
  return false;
}

int32_t TIntValueStringList::Add(const std::string& Key, int32_t Value) {
  int32_t Index = GetCount();
  // An unsorted list appends and accepts repeated keys. A sorted one inserts at the position Find
  // reports, which keeps the order, and raises on a key that is already present.
  if (Sorted_ && Find(Key, Index)) DuplicateError(Key);
  Insert(Index, Key, Value);
  return Index;
}

void TIntValueStringList::Insert(int32_t Index, const std::string& Key, int32_t Value) {
  // Index may equal the count, which appends. Insert itself does not check that a sorted list
  // stays in order.
  if (Index < 0 || Index > GetCount()) ListError("List index (%lld) out of bounds", Index);
  auto Item = std::make_unique<TIntValueItem>();
  Item->Key = Key;
  Item->Value = Value;
  Items_.insert(Items_.begin() + Index, std::move(Item));
  Changed();
}

void TIntValueStringList::Delete(int32_t Index) {
  CheckIndex(Index);
  Items_.erase(Items_.begin() + Index);
  Changed();
}

void TIntValueStringList::Clear() {
  Items_.clear();
  Changed();
}

void TIntValueStringList::Sort() {
  std::sort(Items_.begin(), Items_.end(),
            [](const auto& A, const auto& B) { return CompareText(A->Key, B->Key) < 0; });
  // Sorted_ is set and never cleared here, so every later Add on this list refuses duplicates and
  // inserts in order.
  Sorted_ = true;
  Changed();
}

void TIntValueStringList::Assign(const TIntValueStringList& Source) {
  if (&Source == this) return;
  Clear();
  // Clear leaves Sorted_ as it was, so a sorted target raises on the first key that repeats in
  // Source.
  for (const auto& I : Source.Items_) Add(I->Key, I->Value);
}

TStrValueStringList::~TStrValueStringList() {
  UpdateCount_ = 1;  // no change event while the list goes
  Items_.clear();
}

void TStrValueStringList::EndUpdate() {
  // Changed fires only once the count is back at 0, so a nested pair reports a single change at
  // the outermost EndUpdate.
  --UpdateCount_;
  Changed();
}

void TStrValueStringList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetCount()) ListError("List index (%lld) out of bounds", Index);
}

const std::string& TStrValueStringList::GetKey(int32_t Index) const {
  CheckIndex(Index);
  return Items_[size_t(Index)]->Name;
}

const std::string& TStrValueStringList::GetValue(int32_t Index) const {
  CheckIndex(Index);
  return Items_[size_t(Index)]->Value;
}

void TStrValueStringList::SetValue(int32_t Index, const std::string& Value) {
  CheckIndex(Index);
  Items_[size_t(Index)]->Value = Value;
  Changed();
}

bool TStrValueStringList::Find(const std::string& Name, int32_t& Index) const {
  return FindKey(Items_, Sorted_, Name, Index, [](const TStrValueItem& I) -> const std::string& {
    return I.Name;
  });
}

int32_t TStrValueStringList::IndexOf(const std::string& Name) const {
  int32_t I;
  return Find(Name, I) ? I : -1;
}

bool TStrValueStringList::TryGetValue(const std::string& Name, std::string& Value) const {
  int32_t I;
  if (Find(Name, I)) {
    Value = Items_[size_t(I)]->Value;
    return true;
  }
  Value.clear();
  return false;
}

std::string TStrValueStringList::GetValueByName(const std::string& Name) const {
  int32_t I;
  return Find(Name, I) ? Items_[size_t(I)]->Value : std::string();
}

void TStrValueStringList::SetValueByName(const std::string& Name, const std::string& Value) {
  int32_t I;
  if (Find(Name, I)) {
    Items_[size_t(I)]->Value = Value;
    Changed();
  } else {
    // On a miss, a sorted list gets the insertion point from Find. An unsorted one gets -1 from
    // Find and appends at the end instead.
    Insert(Sorted_ ? I : GetCount(), Name, Value);
  }
}

int32_t TStrValueStringList::Add(const std::string& Name, const std::string& Value) {
  int32_t Index = GetCount();
  if (Sorted_ && Find(Name, Index)) DuplicateError(Name);
  Insert(Index, Name, Value);
  return Index;
}

void TStrValueStringList::Insert(int32_t Index, const std::string& Name,
                                 const std::string& Value) {
  // ValidateItem runs before the index check, so a descendant that refuses the item raises before
  // anything changes.
  ValidateItem(Name, Value);
  if (Index < 0 || Index > GetCount()) ListError("List index (%lld) out of bounds", Index);
  auto Item = std::make_unique<TStrValueItem>();
  Item->Name = Name;
  Item->Value = Value;
  Items_.insert(Items_.begin() + Index, std::move(Item));
  Changed();
}

void TStrValueStringList::Delete(int32_t Index) {
  CheckIndex(Index);
  Items_.erase(Items_.begin() + Index);
  Changed();
}

void TStrValueStringList::Remove(const std::string& Name) {
  int32_t I;
  if (Find(Name, I)) Delete(I);
}

void TStrValueStringList::Clear() {
  Items_.clear();
  Changed();
}

void TStrValueStringList::Sort() {
  std::sort(Items_.begin(), Items_.end(),
            [](const auto& A, const auto& B) { return CompareText(A->Name, B->Name) < 0; });
  Sorted_ = true;
}

namespace {
// Pairs BeginUpdate with EndUpdate, also when an exception passes.
struct TUpdateScope {
  TStrValueStringList& L;
  explicit TUpdateScope(TStrValueStringList& List) : L(List) { L.BeginUpdate(); }
  // While another exception is unwinding, an error from EndUpdate is swallowed, because throwing a
  // second exception from a destructor during unwinding would end the program.
  ~TUpdateScope() noexcept(false) {
    if (std::uncaught_exceptions()) {
      try {
        L.EndUpdate();
      } catch (...) {
      }
    } else {
      L.EndUpdate();
    }
  }
};
}  // namespace

void TStrValueStringList::AddList(const TStrValueStringList& List) {
  // The items as they are now: adding a list to itself appends each item
  // once (a sorted list refuses the first, which is present).
  std::vector<TStrValueItem> Items;
  Items.reserve(List.Items_.size());
  for (const auto& I : List.Items_) Items.push_back(*I);
  TUpdateScope U(*this);
  for (const auto& I : Items) Add(I.Name, I.Value);
}

void TStrValueStringList::AddStrings(const TStrings& Strings) {
  TUpdateScope U(*this);
  for (int32_t I = 0; I < Strings.Count(); ++I) {
    std::string Line = Strings.Get(I);
    // The split is at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
    size_t Eq = Line.find('=');
    if (Eq == std::string::npos) Add(std::string(), std::string());
    else Add(Line.substr(0, Eq), Line.substr(Eq + 1));
  }
}

void TStrValueStringList::AssignTo(TPersistent* Dest) const {
  auto* D = dynamic_cast<TStrValueStringList*>(Dest);
  if (!D) {
    TPersistent::AssignTo(Dest);
    return;
  }
  // The items are re-added through Add, so a sorted destination keeps its order and raises on a
  // name that repeats. The update scope makes the clear and the refill report one change.
  if (D == this) return;
  TUpdateScope U(*D);
  D->Clear();
  for (const auto& I : Items_) D->Add(I->Name, I->Value);
}

// ---------------------------------------------------------------------------
// TBufferedFileStream

TBufferedFileStream::TBufferedFileStream(const std::string& FileName, uint16_t Mode,
                                         uint32_t Rights, int32_t BufferSize)
    : TFileStream(FileName, Mode, Rights),
      Buffer_(size_t(BufferSize > 0 ? BufferSize : 0)),
      BufferSize_(BufferSize > 0 ? BufferSize : 0) {
  // Fills the window from the file position the open leaves, with Pos_ 0.
  SyncBuffer(true);
}

TBufferedFileStream::~TBufferedFileStream() {
  try {
    // Errors from the final write-back are dropped, because a destructor cannot report them.
    SyncBuffer(false);
  } catch (...) {
  }
}

void TBufferedFileStream::SyncBuffer(bool ReRead) {
  if (Modified_) {
    int32_t N = int32_t(BufferEnd_ - BufferStart_);
    // The buffer stays modified until the file has taken every byte.
    if (THandleStream::Seek(BufferStart_, soBeginning) != BufferStart_ ||
        THandleStream::Write(Buffer_.data(), N) != N)
      throw EWriteError("Stream write error");
    Modified_ = false;
  }
  // The file is always put back at Pos_, so a direct transfer that follows starts where the stream
  // says it is.
  int64_t At = THandleStream::Seek(Pos_, soBeginning);
  if (ReRead) {
    // When the seek fails, the window is still anchored at Pos_. A read short of BufferSize_, as
    // at end of file, gives a window shorter than the buffer.
    BufferStart_ = At < 0 ? Pos_ : At;
    int32_t R = THandleStream::Read(Buffer_.data(), BufferSize_);
    BufferEnd_ = BufferStart_ + (R > 0 ? R : 0);
  } else {
    BufferEnd_ = BufferStart_;
  }
}

int32_t TBufferedFileStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  int32_t Result;
  // Transfers of BufferSize_ bytes or more first write back and empty the window, then go straight
  // to the file.
  if (Count >= BufferSize_) {
    SyncBuffer(false);
    Result = THandleStream::Read(Buffer, Count);
  } else {
    // The window is reloaded at Pos_ unless it holds all Count bytes. Near end of file the reload
    // may still hold fewer, which gives a short read.
    if (Pos_ < BufferStart_ || Pos_ + Count > BufferEnd_) SyncBuffer(true);
    int64_t Avail = BufferEnd_ - Pos_;
    Result = int32_t(Avail < 0 ? 0 : (Avail < Count ? Avail : Count));
    if (Result > 0) std::memcpy(Buffer, Buffer_.data() + (Pos_ - BufferStart_), size_t(Result));
  }
  Pos_ += Result;
  return Result;
}

int32_t TBufferedFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (Count >= BufferSize_) {
    SyncBuffer(false);
    int32_t N = THandleStream::Write(Buffer, Count);
    Pos_ += N;
    return N;
  }
  // Pos_ may sit exactly at BufferEnd_ and extend the window, as long as the bytes fit within
  // BufferSize_ from BufferStart_. For example, with BufferStart_ 100, BufferSize_ 64 and Pos_
  // 150, a write of 20 bytes would reach 170, past 164, so the window reloads at 150 first.
  if (Pos_ < BufferStart_ || Pos_ > BufferEnd_ || Pos_ + Count > BufferStart_ + BufferSize_)
    SyncBuffer(true);
  std::memcpy(Buffer_.data() + (Pos_ - BufferStart_), Buffer, size_t(Count));
  Modified_ = true;
  Pos_ += Count;
  if (Pos_ > BufferEnd_) BufferEnd_ = Pos_;
  return Count;
}

int64_t TBufferedFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Buffered_ is false only during SetSize, and then seeks go straight to the handle and keep Pos_
  // in step with it.
  if (!Buffered_) {
    int64_t R = THandleStream::Seek(Offset, Origin);
    if (R >= 0) Pos_ = R;
    return R;
  }
  int64_t Target;
  switch (Origin) {
    case soBeginning: Target = Offset; break;
    case soCurrent:
      if (__builtin_add_overflow(Pos_, Offset, &Target)) return -1;
      break;
    case soEnd: {
      SyncBuffer(false);
      // The end is known only to the file, so pending bytes are written back first and the handle
      // reports the new position.
      int64_t R = THandleStream::Seek(Offset, soEnd);
      if (R < 0) return -1;
      Pos_ = R;
      return Pos_;
    }
    default: return -1;
  }
  if (Target < 0) return -1;  // before the start of the file: not moved
  // A target inside the window only moves Pos_. With a window from 100 to 164, seeking to 170
  // writes back and empties the window, and the next transfer reads from the file at 170.
  if (Target < BufferStart_ || Target > BufferEnd_) {
    SyncBuffer(false);
  }
  Pos_ = Target;
  return Pos_;
}

void TBufferedFileStream::SetSize(int64_t NewSize) {
  // Bytes buffered past NewSize are written back before the cut, so the window never holds bytes
  // beyond the new end.
  if (NewSize < BufferEnd_) SyncBuffer(false);
  // While the base call runs, any Seek that reaches this stream passes straight to the handle. The
  // flag is restored on both paths.
  Buffered_ = false;
  try {
    THandleStream::SetSize(NewSize);
  } catch (...) {
    Buffered_ = true;
    throw;
  }
  Buffered_ = true;
}

}  // namespace ax
