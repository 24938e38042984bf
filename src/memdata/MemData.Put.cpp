// Typed field writers of TData: how each kind of value sits in its record
// slot (length word, terminating zero, string-heap reference, blob pieces),
// known here once for every provider that fills record buffers.
#include <algorithm>
#include <limits>

#include "memdata/MemData.Buffer.h"
#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

using namespace memdata_detail;

namespace {

constexpr const char* SInvalidDataSize = "Invalid data size";

// A length cut to what the slot takes (and never negative).
int32_t Clipped(int32_t Len, int32_t Length) noexcept {
  // For example, Len 12 with Length 10 gives 10, and a negative Len gives 0.
  return std::max(0, std::min(Len, Length));
}

void SetLenWordOf(void* LenWord, int32_t Len) noexcept {
  // A null pointer means the field has no length word; the length is stored in 16 bits.
  if (LenWord) Store<uint16_t>(LenWord, uint16_t(Len));
}

}  // namespace

void TData::ReleaseHeapBuffer(void* Slot) {
  void* Old = Load<void*>(Slot);
  // While the heap is Empty, nothing has been handed out since its pages were last freed, so an
  // old pointer is not given back to it; the slot is cleared either way.
  if (Old && !StringHeap->Empty) StringHeap->DisposeBuf(Old);
  Store<void*>(Slot, nullptr);
}

TData::TStoredFieldPlace TData::StoredFieldPlace(const TFieldDesc& Field, int32_t Size) const {
  // Size 0 passes this check for any field; the fixed-size writers pass the size of their value.
  if (Size > Field.Size) throw EMemDataError(SInvalidDataSize);
  // Child fields and calculated fields have no slot of their own in the record buffer.
  if (Field.HasParent || Field.FieldDescKind == fdkCalculated)
    throw EMemDataError(Format("Field %s has no slot of its own", {Field.Name}));
  TStoredFieldPlace P;
  P.Value = Field.DataOffset;
  // -1 marks a field without a length word; the value sits at DataOffset, and the length word,
  // when there is one, at Offset.
  P.LenWord = Field.HasValueLen ? Field.Offset : -1;
  P.NullFlag = NullFlagOffset(Field);
  return P;
}

uint8_t* TData::FieldSlot(const TFieldDesc& Field, void* RecBuf, uint16_t*& LenWord) {
  const TStoredFieldPlace P = StoredFieldPlace(Field, 0);
  *At(RecBuf, P.NullFlag) = 0;
  LenWord = P.LenWord < 0 ? nullptr : reinterpret_cast<uint16_t*>(At(RecBuf, P.LenWord));
  return At(RecBuf, P.Value);
}

void* TData::FixedFieldSlot(const TFieldDesc& Field, void* RecBuf, int32_t Size) {
  const TStoredFieldPlace P = StoredFieldPlace(Field, Size);
  *At(RecBuf, P.NullFlag) = 0;
  return At(RecBuf, P.Value);
}

// ---------------------------------------------------------------------------
// Text

void TData::StoreText(void* Dest, void* LenWord, uint16_t DataType, int32_t Length,
                      const char* Text, int32_t Len, bool ReleaseOld) {
  // The value is cut to the field's Length, so an inline slot needs Length + 1 bytes for the
  // terminator.
  const int32_t N = Clipped(Len, Length);
  switch (DataType) {
    case tcAnsiStr:
    case tcGuidStr:
      if (N > 0) std::memcpy(Dest, Text, size_t(N));
      static_cast<char*>(Dest)[N] = 0;
      break;
    case tcAnsiStrRef: {
      // PutFieldText passes false, so the slot's old pointer is overwritten without being
      // released.
      if (ReleaseOld) ReleaseHeapBuffer(Dest);
      // An empty value passes "" instead of Text, which may be null: AllocStr returns nullptr for
      // a null pointer, while "" still yields a heap buffer holding just the terminator.
      Store<void*>(Dest, StringHeap->AllocStr(N > 0 ? Text : "", N));
      break;
    }
    default: throw EMemDataError(Format("Field type %d holds no 8-bit text", {int32_t(DataType)}));
  }
  SetLenWordOf(LenWord, N);
}

void TData::PutFieldText(const TFieldDesc& Field, void* RecBuf, const char* Text, int32_t Len) {
  uint16_t* LenWord = nullptr;
  uint8_t* P = FieldSlot(Field, RecBuf, LenWord);
  StoreText(P, LenWord, Field.DataType, Field.Length, Text, Len, false);
}

void TData::StoreWideText(void* Dest, void* LenWord, uint16_t DataType, int32_t Length,
                          const char16_t* Text, int32_t Len, bool ReleaseOld) {
  const int32_t N = Clipped(Len, Length);
  switch (DataType) {
    case tcWideStr:
      if (N > 0) std::memcpy(Dest, Text, size_t(N) * 2);
      // The UTF-16 terminator goes at byte N * 2, right after the N units copied.
      Store<char16_t>(At(Dest, N * 2), 0);
      break;
    case tcWideStrRef: {
      if (ReleaseOld) ReleaseHeapBuffer(Dest);
      // As with 8-bit text, "" keeps an empty value from depending on a null Text and still yields
      // a buffer.
      Store<void*>(Dest, StringHeap->AllocWideStr(N > 0 ? Text : u"", N));
      break;
    }
    default:
      throw EMemDataError(Format("Field type %d holds no UTF-16 text", {int32_t(DataType)}));
  }
  SetLenWordOf(LenWord, N);
}

void TData::PutFieldWideText(const TFieldDesc& Field, void* RecBuf, const char16_t* Text,
                             int32_t Len) {
  uint16_t* LenWord = nullptr;
  uint8_t* P = FieldSlot(Field, RecBuf, LenWord);
  StoreWideText(P, LenWord, Field.DataType, Field.Length, Text, Len, false);
}

// ---------------------------------------------------------------------------
// Bytes

void TData::StoreBytes(void* Dest, void* LenWord, uint16_t DataType, int32_t Length,
                       const void* Bytes, int32_t Len, bool ReleaseOld) {
  switch (DataType) {
    case tcBinFixed:
    case tcBinVar: {
      // Binary slots get no terminator; only the length word tells how many bytes count.
      const int32_t N = Clipped(Len, Length);
      if (N > 0) std::memcpy(Dest, Bytes, size_t(N));
      SetLenWordOf(LenWord, N);
      break;
    }
    case tcBinVarRef: {
      // The bytes live in the string heap; the length word holds at most
      // 65,535 of them.
      const int32_t N = Clipped(Len, 0xFFFF);
      if (ReleaseOld) ReleaseHeapBuffer(Dest);
      // An empty value leaves a null pointer in the slot and 0 in the length word.
      void* Buf = N > 0 ? StringHeap->AllocBuf(N) : nullptr;
      if (Buf) std::memcpy(Buf, Bytes, size_t(N));
      Store<void*>(Dest, Buf);
      SetLenWordOf(LenWord, N);
      break;
    }
    default: throw EMemDataError(Format("Field type %d holds no bytes", {int32_t(DataType)}));
  }
}

void TData::PutFieldBytes(const TFieldDesc& Field, void* RecBuf, const void* Bytes, int32_t Len) {
  uint16_t* LenWord = nullptr;
  uint8_t* P = FieldSlot(Field, RecBuf, LenWord);
  StoreBytes(P, LenWord, Field.DataType, Field.Length, Bytes, Len, false);
}

// ---------------------------------------------------------------------------
// Blobs

namespace memdata_detail {

void SetBlobContent(TBlob& Blob, const void* Data, int64_t Bytes, int32_t Extra) {
  // Extra counts zero bytes of padding after the data, such as a UTF-16 terminator; data and
  // padding together must fit the 32-bit piece size.
  if (Bytes + Extra > std::numeric_limits<int32_t>::max())
    throw EMemDataError("Value is too large for a blob piece");
  // Cached is off while the content is replaced, and it is restored on both the normal and the
  // failing path.
  const bool WasCached = Blob.Cached;
  Blob.Cached = false;
  try {
    Blob.Clear();
    if (Bytes > 0) {
      PPieceHeader Piece = Blob.AllocPiece(int32_t(Bytes + Extra));
      std::memcpy(TBlob::GetPieceData(Piece), Data, size_t(Bytes));
      if (Extra > 0) std::memset(TBlob::GetPieceData(Piece) + Bytes, 0, size_t(Extra));
      // The piece is sized for data plus padding, but Used counts only the data, so the padding is
      // not part of the value.
      Piece->Used = int32_t(Bytes);
      Blob.AppendPiece(Piece);
    }
  } catch (...) {
    Blob.Cached = WasCached;
    throw;
  }
  Blob.Cached = WasCached;
}

}  // namespace memdata_detail

void TData::PutFieldBlob(const TFieldDesc& Field, void* RecBuf, const void* Data, int32_t Len) {
  if (Field.DataType != tcLobBinary && Field.DataType != tcLobAnsi)
    throw EMemDataError(Format("Field %s is no byte or text blob", {Field.Name}));
  // A negative Len writes an empty value; 8-bit and byte blobs get no padding.
  PutBlobValue(Field, RecBuf, Data, std::max(Len, 0), 0);
}

void TData::PutFieldWideBlob(const TFieldDesc& Field, void* RecBuf, const char16_t* Text,
                             int32_t Len) {
  if (Field.DataType != tcLobWide)
    throw EMemDataError(Format("Field %s is no UTF-16 text blob", {Field.Name}));
  // Len counts UTF-16 units: 10 units make 20 bytes, followed by a 2-byte zero.
  PutBlobValue(Field, RecBuf, Text, int64_t(std::max(Len, 0)) * 2, 2);
}

void TData::PutBlobValue(const TFieldDesc& Field, void* RecBuf, const void* Data, int64_t Bytes,
                         int32_t Extra) {
  uint16_t* LenWord = nullptr;
  uint8_t* Slot = FieldSlot(Field, RecBuf, LenWord);
  void* Ref = Load<void*>(Slot);
  // A pointer with its lowest bit set is a short value in the string heap, not a blob object.
  if (IsShortBlobRef(Ref)) {
    // A short value put before: the new one starts afresh.
    FreeComplexField(RecBuf, Field);
    Store<void*>(Slot, nullptr);
    Ref = nullptr;
  }
  if (!Ref) {
    // A slot without an object is one of a row being fetched: a short value
    // goes to the string heap, its blob object is made only when asked for.
    if (Bytes <= ShortBlobMaxBytes) {
      // With 250 size classes, ShortBlobMaxBytes is 1986: a 1986-byte value goes to the heap and a
      // 1987-byte one gets a blob object; for UTF-16 the limit is 993 units.
      auto* Buf = static_cast<uint8_t*>(StringHeap->AllocBuf(ShortBlobBufSize(int32_t(Bytes))));
      // The tag uses the lowest bit, so the buffer must lie at an even address.
      if (reinterpret_cast<uintptr_t>(Buf) & 1) throw EAssertionFailed("Odd string heap buffer");
      InitShortBlob(Buf, Data, int32_t(Bytes), Field.DataType == tcLobWide);
      // Buf + 1 is the tagged reference that IsShortBlobRef recognises.
      Store<void*>(Slot, Buf + 1);
      return;
    }
    CreateComplexField(RecBuf, Field);
  }
  // An existing object, or the one just created, has its content replaced; a slot that already
  // holds an object keeps it even for a short value.
  SetBlobContent(*GetBlob(Field, RecBuf), Data, Bytes, Extra);
}

}  // namespace ax
