// TData: complex values in records (string-heap buffers, variant objects and
// blobs), posting and cancelling an edited record, and blob fields.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/CREncoding.h"
#include "core/CRMemory.h"
#include "core/CRVectors.h"
#include "memdata/MemData.h"
#include "memdata/MemData.Buffer.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

using memdata_detail::At;
// Reads the 16-bit length word with memcpy, so the word may sit at any offset in a record buffer
// without an alignment requirement; StoreLen, LoadPtr and StorePtr do the same for length words
// and pointer slots.
inline uint16_t LoadLen(const void* P) noexcept {
  uint16_t V;
  std::memcpy(&V, P, 2);
  return V;
}
inline void StoreLen(void* P, uint16_t V) noexcept { std::memcpy(P, &V, 2); }
inline void* LoadPtr(const void* P) noexcept {
  void* V;
  std::memcpy(&V, P, sizeof(void*));
  return V;
}
inline void StorePtr(void* P, void* V) noexcept { std::memcpy(P, &V, sizeof(void*)); }

// The three data types whose slot holds a buffer of the string heap rather than an object handle;
// their owners are counted with AddRefStr and DisposeBuf, not with AddRef and Release.
bool IsHeapRef(uint16_t T) noexcept {
  return T == tcAnsiStrRef || T == tcWideStrRef || T == tcBinVarRef;
}

// Switches a blob to its rollback copy for the life of the guard.
class TRollbackGuard {
 public:
  // On_ is set only when rollback is asked for, the blob is not already reading its rollback and
  // it has one, so the destructor switches off only what this guard switched on, and an inner
  // guard never ends an outer one's rollback view.
  TRollbackGuard(TBlob& B, bool Use) : B_(B), On_(Use && !B.IsReadingRollback() && B.HasRollback()) {
    if (On_) B_.SetUseRollback(true);
  }
  ~TRollbackGuard() {
    if (On_) B_.SetUseRollback(false);
  }
  TRollbackGuard(const TRollbackGuard&) = delete;
  TRollbackGuard& operator=(const TRollbackGuard&) = delete;

 private:
  TBlob& B_;
  bool On_;
};

// The whole content of a blob from a byte position on.
TBytes ReadFrom(TBlob& Blob, int32_t Position) {
  // A negative position or one at or past the end gives an empty result. Read may return fewer
  // bytes than asked, or a negative count, so the buffer is cut to what it returned: Size 10 and
  // Position 4 ask for 6 bytes.
  const int32_t Size = Blob.GetSize();
  if (Position < 0 || Position >= Size) return {};
  TBytes B(size_t(Size - Position));
  const int32_t N = Blob.Read(Position, int32_t(B.size()), B.data());
  B.resize(size_t(std::max(N, 0)));
  return B;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object references in buffers

namespace {
// Counts the objects ever put into record slots (and made for short blob
// values) in the process: a store that saw no change since it was last
// emptied holds no object in its blob fields, and frees its records with
// its string heap, without a walk.
std::atomic<uint64_t> ObjectsPlaced{0};
}  // namespace

// An ordinary slot is returned as it stands, null included. A short blob reference gets its blob
// object made on the first call and kept in the heap buffer, so later calls return that same
// object.
TSharedObject* TData::GetObjectFromBuf(const void* Buf) {
  void* Ref = LoadPtr(Buf);
  if (!IsShortBlobRef(Ref)) return static_cast<TSharedObject*>(Ref);
  // The heap buffer holds the one blob object of its value, so that every
  // buffer with this reference reads and writes the same blob.
  uint8_t* H = memdata_detail::ShortBlobBuf(Ref);
  if (void* Obj = memdata_detail::ShortBlobObject(H)) return static_cast<TSharedObject*>(Obj);
  const bool Wide = memdata_detail::ShortBlobIsWide(H);
  TBlob* B = NewShared<TCompressedBlob>(Wide);
  B->EnableCache();
  try {
    memdata_detail::SetBlobContent(*B, memdata_detail::ShortBlobValue(H),
                                   memdata_detail::ShortBlobBytes(H),
                                   Wide ? 2 : 0);
  } catch (...) {
    B->Release();
    throw;
  }
  ObjectsPlaced.fetch_add(1, std::memory_order_relaxed);
  // From here on ShortBlobData declines this value and every reader goes through the object.
  StorePtr(H, B->GetHandle());
  return B;
}

// Gives the bytes of a short value directly, only while no blob object has been made for it; once
// one exists it may have been written to, so the object is the value and this returns false. Any
// other reference also gives false.
bool TData::ShortBlobData(const void* Slot, const void*& Data, int32_t& Bytes) noexcept {
  void* Ref = LoadPtr(Slot);
  if (!IsShortBlobRef(Ref)) return false;
  const uint8_t* H = memdata_detail::ShortBlobBuf(Ref);
  if (memdata_detail::ShortBlobObject(H)) return false;
  Data = memdata_detail::ShortBlobValue(H);
  Bytes = memdata_detail::ShortBlobBytes(H);
  return true;
}

namespace {
// Drops one owner of a short value's heap buffer; the last one also drops
// the buffer's reference to the value's blob object. Nothing is left to
// drop once the heap is cleared.
void ReleaseShortBlob(TStringHeap& Heap, void* Ref) {
  if (Heap.Empty) return;
  uint8_t* H = memdata_detail::ShortBlobBuf(Ref);
  // Owner count RefNull + 1 means this call drops the last owner, so the blob object goes with the
  // buffer; with more owners the object stays for them.
  if (TStringHeap::BufRefCount(H) == RefNull + 1) {
    if (void* Obj = memdata_detail::ShortBlobObject(H)) {
      StorePtr(H, nullptr);
      static_cast<TSharedObject*>(Obj)->Release();
    }
  }
  Heap.DisposeBuf(H);
}
}  // namespace

uint64_t TData::ObjectsPlacedCount() noexcept { return ObjectsPlaced.load(std::memory_order_relaxed); }

// Takes no new reference: the slot takes over the one the caller holds. A null object is stored as
// a null slot and is not counted.
void TData::SetObjectToBuf(void* Buf, TSharedObject* Obj) noexcept {
  if (Obj) ObjectsPlaced.fetch_add(1, std::memory_order_relaxed);
  StorePtr(Buf, Obj ? Obj->GetHandle() : nullptr);
}

// ReadField copies the field's slot into Ref; a short value here gets its blob object made, as in
// GetObjectFromBuf.
TSharedObject* TData::GetFieldObject(const TFieldDesc& Field, const void* RecBuf) {
  void* Ref = nullptr;
  uint16_t Len = 0;
  bool IsBlank = false;
  ReadField(Field, RecBuf, &Ref, Len, false, IsBlank);
  return GetObjectFromBuf(&Ref);
}

// ---------------------------------------------------------------------------
// Passes over a record

void TData::CreateComplexFields(void* RecBuf, bool WithBlobs) {
  if (!HasComplexFields || IsDataShared()) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    // Only top-level, non-calculated complex fields own a slot in the record; WithBlobs false
    // leaves blob slots untouched, as UpdateComplexFields and the post and cancel paths need.
    if (!F->IsComplex || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    if (!WithBlobs && F->IsBlob) continue;
    CreateComplexField(RecBuf, *F);
  }
}

// String-heap fields start as a null buffer; blob types get a fresh compressed blob with its cache
// on, wide for tcLobWide, stored through SetBlob, which counts it; a variant box gets a new empty
// variant object. Other types are left as they are.
void TData::CreateComplexField(void* RecBuf, const TFieldDesc& Field) {
  void* Slot = At(RecBuf, Field.DataOffset);
  switch (Field.DataType) {
    case tcAnsiStrRef:
    case tcWideStrRef:
    case tcBinVarRef:
      StorePtr(Slot, nullptr);
      break;
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide: {
      TBlob* B = NewShared<TCompressedBlob>(Field.DataType == tcLobWide);
      B->EnableCache();
      SetBlob(Field, RecBuf, B);
      break;
    }
    case tcVariantBox:
      SetObjectToBuf(Slot, NewShared<TVariantObject>());
      break;
    default:
      break;
  }
}

// Gives each complex slot of RecBuf one more owner. A null slot that is no heap reference, vector
// or object is filled with a new value only when CreateMissing is set.
void TData::AddRefComplexFields(void* RecBuf, bool CreateMissing) {
  if (!HasComplexFields || IsDataShared()) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (!F->IsComplex || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    void* Slot = At(RecBuf, F->DataOffset);
    if (IsShortBlobRef(LoadPtr(Slot))) {
      // The new owner holds the value's blob object, shared with the buffers
      // that refer to the value: the same value, as a blob of its own would be.
      TSharedObject* Obj = GetObjectFromBuf(Slot);
      Obj->AddRef();
      // The slot now holds the object handle itself, so later passes over this record treat it as
      // an ordinary blob object rather than a short value.
      StorePtr(Slot, Obj->GetHandle());
      continue;
    }
    // Read as a TObject only to test for a vector; a null slot skips that test and falls through
    // to the later branches.
    TObject* Held = static_cast<TObject*>(LoadPtr(Slot));
    if (IsHeapRef(F->DataType)) {
      StringHeap->AddRefStr(LoadPtr(Slot));
    } else if (Held && Held->Is<TCRVector>()) {
      // A provider's vector field: the vector counts its own references.
      static_cast<TCRVector*>(Held)->AddRef();
    } else if (TSharedObject* Obj = GetObjectFromBuf(Slot)) {
      Obj->AddRef();
    } else if (CreateMissing) {
      CreateComplexField(RecBuf, *F);
    }
  }
}

void TData::FreeComplexFields(void* RecBuf, bool WithBlobs) {
  if (!HasComplexFields || IsDataShared()) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (!F->IsComplex || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    if (!WithBlobs && F->IsBlob) continue;
    FreeComplexField(RecBuf, *F);
  }
}

// True when some top-level, non-calculated complex field holds neither a string-heap buffer nor a
// blob, that is, a field whose object would need its own walk to release.
bool TData::HasObjectFields() const {
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (F->IsComplex && !F->HasParent && F->FieldDescKind != fdkCalculated &&
        !IsHeapRef(F->DataType) && !F->IsBlob)
      return true;
  }
  return false;
}

// String-heap fields are skipped here; for a short value only its blob object is released and the
// slot cleared, while the heap buffer itself is left to the string heap.
void TData::ReleaseRecordObjects(void* RecBuf) {
  if (!HasComplexFields || IsDataShared()) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (!F->IsComplex || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    if (IsHeapRef(F->DataType)) continue;
    void* Slot = At(RecBuf, F->DataOffset);
    void* Ref = LoadPtr(Slot);
    if (IsShortBlobRef(Ref)) {
      // The blob object is released once, by the first record met that
      // refers to the value.
      uint8_t* H = memdata_detail::ShortBlobBuf(Ref);
      // Clearing the object pointer in the buffer before releasing it makes any later record with
      // the same short value find nothing to release.
      if (void* Obj = memdata_detail::ShortBlobObject(H)) {
        StorePtr(H, nullptr);
        static_cast<TSharedObject*>(Obj)->Release();
      }
      StorePtr(Slot, nullptr);
      continue;
    }
    FreeComplexField(RecBuf, *F);
  }
}

// Drops this record's ownership of the field's value. The slot is cleared only when this call
// dropped the last owner; with owners left the slot keeps its pointer. For example, a buffer with
// count RefNull + 2 loses one owner and the slot is unchanged.
void TData::FreeComplexField(void* RecBuf, const TFieldDesc& Field) {
  void* Slot = At(RecBuf, Field.DataOffset);
  switch (Field.DataType) {
    case tcAnsiStrRef:
    case tcWideStrRef:
    case tcBinVarRef: {
      if (StringHeap->Empty) return;  // the heap's buffers are gone already
      void* Buf = LoadPtr(Slot);
      if (!Buf) return;
      const bool Last = TStringHeap::BufRefCount(Buf) == RefNull + 1;
      StringHeap->DisposeBuf(Buf);
      if (Last) StorePtr(Slot, nullptr);
      break;
    }
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide:
    case tcVariantBox: {
      void* Ref = LoadPtr(Slot);
      if (IsShortBlobRef(Ref)) {
        // Decided before ReleaseShortBlob, because the buffer may be disposed by it; a cleared
        // heap counts as the last owner.
        const bool Last = StringHeap->Empty ||
                          TStringHeap::BufRefCount(memdata_detail::ShortBlobBuf(Ref)) == RefNull + 1;
        ReleaseShortBlob(*StringHeap, Ref);
        if (Last) StorePtr(Slot, nullptr);
        return;
      }
      TSharedObject* Obj = GetObjectFromBuf(Slot);
      if (!Obj) return;
      // The count is read before Free, since after Free the object may no longer exist.
      const bool Last = Obj->RefCount() == 1;
      Obj->Free();
      if (Last) StorePtr(Slot, nullptr);
      break;
    }
    default:
      break;
  }
}

void TData::CopyComplexFields(const void* Source, void* Dest, bool WithBlobs) {
  if (!HasComplexFields) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (!F->IsComplex || F->HasParent || F->FieldDescKind == fdkCalculated) continue;
    if (!WithBlobs && F->IsBlob) continue;
    CopyComplexField(Source, Dest, *F);
  }
}

// A string-heap field gets a new buffer of its own in Dest, its length word at Field.Offset and
// its buffer at DataOffset. A variant's value is copied into the object Dest already holds, so
// Dest's complex fields must be created first. Blob types fall to the default and are not copied.
void TData::CopyComplexField(const void* Source, void* Dest, const TFieldDesc& Field) {
  const void* SrcSlot = At(Source, Field.DataOffset);
  void* DstSlot = At(Dest, Field.DataOffset);
  switch (Field.DataType) {
    case tcAnsiStrRef:
    case tcWideStrRef:
    case tcBinVarRef: {
      const void* SrcBuf = LoadPtr(SrcSlot);
      if (!SrcBuf) {
        StoreLen(At(Dest, Field.Offset), 0);
        StorePtr(DstSlot, nullptr);
        break;
      }
      int32_t N = LoadLen(At(Source, Field.Offset));
      // The copy never reads past the source buffer, whatever its length word says.
      const int32_t Cap = TStringHeap::BufSize(SrcBuf);
      // The count is clipped to what the source buffer holds: an ANSI field with length word 10
      // and an 8-byte buffer gets N 7, copies 8 bytes and ends with a zero at index 7; a wide
      // field with an 8-byte buffer gets at most N 3 and 8 bytes; binary data gets no terminator.
      int32_t Bytes;
      if (Field.DataType == tcAnsiStrRef) {
        N = std::min(N, Cap - 1);
        Bytes = N + 1;
      } else if (Field.DataType == tcWideStrRef) {
        N = std::min(N, Cap / 2 - 1);
        Bytes = 2 * (N + 1);
      } else {
        N = std::min(N, Cap);
        Bytes = N;
      }
      void* NewBuf = StringHeap->AllocBuf(Bytes);
      // When AllocBuf gives no buffer, the clipped length is still stored and the slot is left
      // null.
      if (NewBuf) {
        std::memcpy(NewBuf, SrcBuf, size_t(Bytes));
        if (Field.DataType == tcAnsiStrRef) static_cast<char*>(NewBuf)[N] = 0;
        if (Field.DataType == tcWideStrRef) static_cast<char16_t*>(NewBuf)[N] = 0;
      }
      StoreLen(At(Dest, Field.Offset), uint16_t(N));
      StorePtr(DstSlot, NewBuf);
      break;
    }
    case tcVariantBox: {
      TSharedObject* S = GetObjectFromBuf(SrcSlot);
      TSharedObject* D = GetObjectFromBuf(DstSlot);
      if (!S || !D || !S->Is<TVariantObject>() || !D->Is<TVariantObject>())
        throw EMemDataError("Variant object for field " + Field.Name + " = nil");
      static_cast<TVariantObject*>(D)->Value = static_cast<TVariantObject*>(S)->Value;
      break;
    }
    default:
      break;
  }
}

// Reads the current record into a scratch buffer, gives it fresh non-blob complex values, copies
// those of Buffer into it and writes it back with PutRecord; blob slots stay as GetRecord read
// them. FetchRecordValues on Buffer runs first.
void TData::UpdateComplexFields(void* Buffer) {
  void* Temp = AllocRecBuf();
  try {
    FetchRecordValues(Buffer);
    GetRecord(Temp);
    CreateComplexFields(Temp, false);
    CopyComplexFields(Buffer, Temp, false);
    PutRecord(Temp);
  } catch (...) {
    FreeRecBuf(Temp);
    throw;
  }
  FreeRecBuf(Temp);
}

namespace {
template <class Fn>
void ForEachBlob(TData& D, void* Buffer, Fn&& F) {
  for (int32_t I = 0; I < D.FieldDescs->Count(); ++I) {
    TFieldDesc* FD = D.FieldDescs->GetItems(I);
    if (!FD->IsBlob || FD->HasParent || FD->FieldDescKind == fdkCalculated) continue;
    TSharedObject* Obj = TData::GetObjectFromBuf(At(Buffer, FD->DataOffset));
    if (Obj && Obj->Is<TBlob>()) F(*static_cast<TBlob*>(Obj));
  }
}
}  // namespace

// The current record is taken into Temp before UpdateRecord writes Buffer; after each blob of
// Buffer commits, the non-blob complex values of that snapshot are dropped. Posting is true only
// while this runs and is reset on both the normal and the failing path.
void TData::PostRecord(void* Buffer) {
  void* Temp = AllocRecBuf();
  Posting = true;
  try {
    GetRecord(Temp);
    UpdateRecord(Buffer);
    if (HasBlobFields) ForEachBlob(*this, Buffer, [](TBlob& B) { B.Commit(); });
    FreeComplexFields(Temp, false);
  } catch (...) {
    Posting = false;
    FreeRecBuf(Temp);
    throw;
  }
  Posting = false;
  FreeRecBuf(Temp);
}

// Each blob of Buffer discards its changes before the non-blob complex fields of Buffer are freed;
// the blobs themselves stay in their slots.
void TData::CancelRecord(void* Buffer) {
  if (HasBlobFields) ForEachBlob(*this, Buffer, [](TBlob& B) { B.Cancel(); });
  FreeComplexFields(Buffer, false);
}

// ---------------------------------------------------------------------------
// Blob fields

TBlob* TData::GetBlob(const TFieldDesc& Field, const void* RecBuf) {
  // A non-blob field, a null slot and a slot holding some other object give three different
  // errors; the null case names the field with FieldNo minus one.
  if (!Field.IsBlob) throw Exception("Field is not BLOB");
  TSharedObject* Obj = GetFieldObject(Field, RecBuf);
  if (!Obj)
    throw EAssertionFailed("Object for field " + Field.Name + " (" +
                           IntToStr(int32_t(Field.FieldNo) - 1) + ") = nil");
  if (!Obj->Is<TBlob>()) throw EInvalidCast("Invalid class typecast");
  return static_cast<TBlob*>(Obj);
}

void TData::SetBlob(const TFieldDesc& Field, void* RecBuf, TBlob* Blob) {
  if (!Field.IsBlob) throw Exception("Field is not BLOB");
  SetObjectToBuf(At(RecBuf, Field.DataOffset), Blob);
}

// Matching encodings read straight through. Otherwise the position is translated into the blob's
// own units, everything from there is converted, the blob's 8-bit side being taken as UTF-8, and
// then cut to Count; a Count of 0 copies the whole converted rest, so Dest must hold all of it.
int32_t TData::ReadBlob(TBlob& Blob, int32_t Position, int32_t Count, void* Dest,
                        bool UseRollback, bool IsUnicode) {
  TRollbackGuard G(Blob, UseRollback);
  if (IsUnicode == Blob.GetIsUnicode()) return Blob.Read(Position, Count, Dest);
  if (Position < 0 || Count < 0) return 0;
  TBytes Out;
  if (IsUnicode) {
    // The caller reads UTF-16 from an 8-bit blob.
    const TBytes Raw = ReadFrom(Blob, Blob.TranslatePositionToAnsi(Position));
    const WideString W = Utf8ToUtf16(Raw.data(), Raw.size());
    Out.assign(reinterpret_cast<const uint8_t*>(W.data()),
               reinterpret_cast<const uint8_t*>(W.data()) + W.size() * 2);
  } else {
    const TBytes Raw = ReadFrom(Blob, Blob.TranslatePositionToUni(Position));
    const AnsiString S =
        Utf16ToUtf8(reinterpret_cast<const char16_t*>(Raw.data()), Raw.size() / 2);
    Out.assign(S.begin(), S.end());
  }
  size_t N = Out.size();
  if (Count > 0 && size_t(Count) < N) N = size_t(Count);
  if (N) std::memcpy(Dest, Out.data(), N);
  return int32_t(N);
}

int32_t TData::ReadBlobField(const TFieldDesc& Field, const void* RecBuf, int32_t Position,
                             int32_t Count, void* Dest, bool UseRollback, bool IsUnicode) {
  return ReadBlob(*GetBlob(Field, RecBuf), Position, Count, Dest, UseRollback, IsUnicode);
}

// Turns the cache on before any write. With differing encodings Source is converted first and the
// position translated: 3 UTF-8 bytes written into a UTF-16 blob become 6 bytes, while from UTF-16
// an odd Count loses its last byte. A negative Count writes nothing converted.
void TData::WriteBlob(TBlob& Blob, int32_t Position, int32_t Count, const void* Source,
                      bool IsUnicode) {
  Blob.EnableCache();
  if (IsUnicode == Blob.GetIsUnicode()) {
    Blob.Write(Position, Count, Source);
    return;
  }
  if (Count < 0) Count = 0;
  if (Blob.GetIsUnicode()) {
    // 8-bit text from the caller into a UTF-16 blob.
    const WideString W = Utf8ToUtf16(static_cast<const uint8_t*>(Source), size_t(Count));
    const int32_t Pos = Blob.TranslatePositionToUni(Position);
    Blob.Write(Pos, int32_t(W.size() * 2), W.data());
  } else {
    const AnsiString S =
        Utf16ToUtf8(static_cast<const char16_t*>(Source), size_t(Count) / 2);
    const int32_t Pos = Blob.TranslatePositionToAnsi(Position);
    Blob.Write(Pos, int32_t(S.size()), S.data());
  }
}

void TData::WriteBlobField(const TFieldDesc& Field, void* RecBuf, int32_t Position,
                           int32_t Count, const void* Source, bool IsUnicode) {
  WriteBlob(*GetBlob(Field, RecBuf), Position, Count, Source, IsUnicode);
  // The null flag is cleared only after the write succeeded; if the write throws, the flag is
  // unchanged.
  SetFieldNull(Field, RecBuf, false);
}

// Returns the size in the blob's own units after translation, which TruncateBlobField tests
// against 0 to mark the field null.
int32_t TData::TruncateBlob(TBlob& Blob, int32_t Size, bool IsUnicode) {
  Blob.EnableCache();
  if (IsUnicode != Blob.GetIsUnicode())
    Size = IsUnicode ? Blob.TranslatePositionToAnsi(Size) : Blob.TranslatePositionToUni(Size);
  Blob.Truncate(Size);
  return Size;
}

void TData::TruncateBlobField(const TFieldDesc& Field, void* RecBuf, int32_t Size,
                              bool IsUnicode) {
  if (TruncateBlob(*GetBlob(Field, RecBuf), Size, IsUnicode) == 0)
    SetFieldNull(Field, RecBuf, true);
}

int32_t TData::GetBlobSize(TBlob& Blob, bool UseRollback, bool IsUnicode) {
  TRollbackGuard G(Blob, UseRollback);
  if (IsUnicode == Blob.GetIsUnicode()) return Blob.GetSize();
  return IsUnicode ? Blob.GetSizeUni() : Blob.GetSizeAnsi();
}

int32_t TData::GetBlobFieldSize(const TFieldDesc& Field, const void* RecBuf, bool UseRollback,
                                bool IsUnicode) {
  // A null field reports 0 without its blob being read.
  if (IsFieldNull(Field, RecBuf)) return 0;
  return GetBlobSize(*GetBlob(Field, RecBuf), UseRollback, IsUnicode);
}

// Growing is done by converting only the missing part: a UTF-16 caller asking 16 of an 8-bit blob
// whose UTF-16 size is 10 and whose own size is 5 sets 5 + (16 - 10) / 2 = 8; shrinking translates
// the asked size into the blob's units.
void TData::SetBlobSize(TBlob& Blob, int32_t Size, bool UseRollback, bool IsUnicode) {
  TRollbackGuard G(Blob, UseRollback);
  if (IsUnicode == Blob.GetIsUnicode()) {
    Blob.SetSize(Size);
  } else if (IsUnicode) {
    const int32_t Uni = Blob.GetSizeUni();
    if (Uni < Size)
      Blob.SetSize(Blob.GetSize() + (Size - Uni) / 2);
    else
      Blob.SetSize(Blob.TranslatePositionToAnsi(Size));
  } else {
    const int32_t Ansi = Blob.GetSizeAnsi();
    if (Ansi < Size)
      Blob.SetSize(Blob.GetSize() + (Size - Ansi) * 2);
    else
      Blob.SetSize(Blob.TranslatePositionToUni(Size));
  }
}

void TData::SetBlobFieldSize(const TFieldDesc& Field, void* RecBuf, int32_t Size,
                             bool UseRollback, bool IsUnicode) {
  // The null flag is cleared before resizing, for every size including 0, unlike
  // TruncateBlobField.
  SetFieldNull(Field, RecBuf, false);
  SetBlobSize(*GetBlob(Field, RecBuf), Size, UseRollback, IsUnicode);
}

}  // namespace ax
