// Text, byte, large-object, GUID and variant routines of TDataConverters.
#include <algorithm>
#include <cstring>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "core/CRFunctions.Text.h"
#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {

// Copies and converts text, bytes, large objects, GUIDs and variant data between record buffers,
// string-heap buffers and blobs for TDataConverters. Most copy routines first pass offsets and
// lengths through FitUnits, which yields a unit count or a truncation status; with the ignore flag
// clear, a truncation writes nothing. Heap forms replace the slot's buffer through
// ReplaceHeapBuffer and keep the bytes before the destination offset. Var forms put a 16-bit
// length word ahead of the data, so their room is capped at 65535. Blob routines reach the TBlob
// through SlotBlob and check its Unicode flag against the kind of text.
[[noreturn]] void AssertFailed(int Line) {
  throw EAssertionFailed(ax::Format("Assertion failure (CRDataTypeMap, line %d)", {Line}));
}

// The shared truncation rule. Returns false when nothing is to be written
// (Status then holds the answer); otherwise Count is the number of units.
bool FitUnits(int32_t SourceOffset, int32_t* SourceLen, int32_t DestOffset, int32_t* DestLen,
              bool Ignore, TConvertStatus Truncated, int32_t& Count, TConvertStatus& Status) {
  Status = csSuccess;
  // A negative offset rejects the call before SourceLen or DestLen is changed.
  if (SourceOffset < 0 || DestOffset < 0) {
    Status = csInvalidDataMapping;
    return false;
  }
  // N is the count after the offset, never below zero, and is written back to SourceLen. E.g.
  // SourceLen 10 with SourceOffset 4 gives 6.
  int32_t N = std::max(*SourceLen - SourceOffset, 0);
  *SourceLen = N;
  // R is the room after DestOffset. E.g. DestLen 8 with DestOffset 5 gives R 3; that is less than
  // N 6, so the copy is truncated.
  int32_t R = *DestLen - DestOffset;
  if (R >= N) {
    Count = N;
    return true;
  }
  Status = Truncated;
  // Without ignore, DestLen reports the room (3 in the example) and the caller writes nothing.
  if (!Ignore) {
    *DestLen = R;
    return false;
  }
  // With ignore, the copy takes the room (3); an offset past DestLen gives a negative room, which
  // becomes 0.
  Count = std::max(R, 0);
  return true;
}

int32_t ZeroTerminatedLength(const void* P, int32_t Unit) {
  // Unit 1 counts bytes up to a zero byte; any other unit counts 16-bit characters through
  // PWideCharLength.
  if (Unit == 1) return int32_t(std::strlen(static_cast<const char*>(P)));
  return PWideCharLength(static_cast<const char16_t*>(P));
}

TConvertStatus CopyText(int32_t Unit, const void* Source, int32_t SourceOffset, int32_t* SourceLen,
                        void* Dest, int32_t DestOffset, int32_t* DestLen, bool Ignore) {
  // A negative SourceLen means the source is zero-terminated, so its length is measured before
  // fitting.
  if (*SourceLen < 0) *SourceLen = ZeroTerminatedLength(Source, Unit);
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csStringTruncated, Count, St))
    return St;
  // Offsets and counts are in units, so byte positions are multiplied by Unit; memmove allows the
  // source and destination to overlap.
  auto* D = static_cast<uint8_t*>(Dest) + size_t(DestOffset) * Unit;
  std::memmove(D, static_cast<const uint8_t*>(Source) + size_t(SourceOffset) * Unit,
               size_t(Count) * Unit);
  // A terminator follows the copied units. On a full fit it lands at unit DestLen, so the buffer
  // must hold DestLen + 1 units.
  std::memset(D + size_t(Count) * Unit, 0, size_t(Unit));
  *DestLen = DestOffset + Count;
  return St;
}

// A new heap buffer of Size bytes whose first Keep bytes come from the old
// buffer of the slot (zeros when there is none); the old one is released.
uint8_t* ReplaceHeapBuffer(TStringHeap* Heap, void** Slot, int32_t Size, int32_t KeepFrom,
                           int32_t Keep) {
  // Heap forms cannot work without a heap, so this throws instead of allocating elsewhere.
  if (!Heap) throw EAssertionFailed("Assertion failure (CRDataTypeMap): no string heap");
  auto* NewBuf = static_cast<uint8_t*>(Heap->AllocBuf(Size));
  auto* Old = static_cast<uint8_t*>(*Slot);
  // The kept range is bytes KeepFrom to KeepFrom + Keep. It is copied from the old buffer, or
  // zeroed when the slot had none, so text before the destination offset survives.
  if (Keep > 0) {
    if (Old)
      std::memcpy(NewBuf + KeepFrom, Old + KeepFrom, size_t(Keep));
    else
      std::memset(NewBuf + KeepFrom, 0, size_t(Keep));
  }
  // The old buffer is released only after its bytes are copied; the slot then refers to the new
  // one.
  if (Old) Heap->DisposeBuf(Old);
  *Slot = NewBuf;
  return NewBuf;
}

TConvertStatus CopyTextToHeap(int32_t Unit, TStringHeap* Heap, const void* Source,
                              int32_t SourceOffset, int32_t* SourceLen, void** Slot,
                              int32_t DestOffset, int32_t* DestLen, bool Ignore) {
  if (*SourceLen < 0) *SourceLen = ZeroTerminatedLength(Source, Unit);
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csStringTruncated, Count, St))
    return St;
  // E.g. wide text with DestOffset 3 and Count 4 gives a 16-byte buffer: 6 kept bytes, 8 copied
  // bytes and a 2-byte terminator.
  uint8_t* B = ReplaceHeapBuffer(Heap, Slot, (DestOffset + Count + 1) * Unit, 0, DestOffset * Unit);
  std::memcpy(B + size_t(DestOffset) * Unit,
              static_cast<const uint8_t*>(Source) + size_t(SourceOffset) * Unit,
              size_t(Count) * Unit);
  std::memset(B + size_t(DestOffset + Count) * Unit, 0, size_t(Unit));
  *DestLen = DestOffset + Count;
  return St;
}

void PutWord(void* P, int32_t V) {
  // Only the low 16 bits are stored, which is why the var forms cap the length at 65535.
  uint16_t W = uint16_t(V);
  std::memcpy(P, &W, 2);
}

uint16_t GetWord(const void* P) {
  uint16_t W;
  std::memcpy(&W, P, 2);
  return W;
}

// The blob a record slot refers to, made on demand for a short text the
// store keeps in its string heap.
TBlob* SlotBlob(TBlob** Slot, int Line) {
  // A null slot, or an object that is not a TBlob, raises EAssertionFailed with the line of the
  // calling routine.
  if (!Slot || !*Slot) AssertFailed(Line);
  TSharedObject* Obj = TData::GetObjectFromBuf(Slot);
  if (!Obj || !Obj->Is<TBlob>()) AssertFailed(Line);
  return static_cast<TBlob*>(Obj);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text

TConvertStatus TDataConverters::CopyAnsiString(const void* Source, int32_t SourceOffset,
                                               int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                               int32_t* DestLen, bool Ignore) {
  return CopyText(1, Source, SourceOffset, SourceLen, Dest, DestOffset, DestLen, Ignore);
}

TConvertStatus TDataConverters::CopyWideString(const void* Source, int32_t SourceOffset,
                                               int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                               int32_t* DestLen, bool Ignore) {
  return CopyText(2, Source, SourceOffset, SourceLen, Dest, DestOffset, DestLen, Ignore);
}

TConvertStatus TDataConverters::CopyAnsiStringToHeap(TStringHeap* Heap, const void* Source,
                                                     int32_t SourceOffset, int32_t* SourceLen,
                                                     void** DestSlot, int32_t DestOffset,
                                                     int32_t* DestLen, bool Ignore) {
  return CopyTextToHeap(1, Heap, Source, SourceOffset, SourceLen, DestSlot, DestOffset, DestLen,
                        Ignore);
}

TConvertStatus TDataConverters::CopyWideStringToHeap(TStringHeap* Heap, const void* Source,
                                                     int32_t SourceOffset, int32_t* SourceLen,
                                                     void** DestSlot, int32_t DestOffset,
                                                     int32_t* DestLen, bool Ignore) {
  return CopyTextToHeap(2, Heap, Source, SourceOffset, SourceLen, DestSlot, DestOffset, DestLen,
                        Ignore);
}

// ---------------------------------------------------------------------------
// Bytes

TConvertStatus TDataConverters::CopyBytes(const void* Source, int32_t SourceOffset,
                                          int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                          int32_t* DestLen, bool Ignore) {
  // Unlike text, no terminator is written and a negative SourceLen is not measured; FitUnits turns
  // it into a count of 0.
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csBinaryTruncated, Count, St))
    return St;
  std::memmove(static_cast<uint8_t*>(Dest) + DestOffset,
               static_cast<const uint8_t*>(Source) + SourceOffset, size_t(Count));
  *DestLen = DestOffset + Count;
  return St;
}

TConvertStatus TDataConverters::CopyBytesToVar(const void* Source, int32_t SourceOffset,
                                               int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                               int32_t* DestLen, bool Ignore) {
  // The length word holds at most 65535.
  if (*DestLen > 65535) *DestLen = 65535;
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csBinaryTruncated, Count, St))
    return St;
  auto* D = static_cast<uint8_t*>(Dest);
  std::memmove(D + 2 + DestOffset, static_cast<const uint8_t*>(Source) + SourceOffset,
               size_t(Count));
  // The word holds the total data length DestOffset + Count, and the data starts two bytes in, so
  // DestOffset counts from the byte after the word.
  PutWord(D, DestOffset + Count);
  *DestLen = DestOffset + Count;
  return St;
}

TConvertStatus TDataConverters::CopyBytesToHeap(TStringHeap* Heap, const void* Source,
                                                int32_t SourceOffset, int32_t* SourceLen,
                                                void** DestSlot, int32_t DestOffset,
                                                int32_t* DestLen, bool Ignore) {
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csBinaryTruncated, Count, St))
    return St;
  // The new buffer is one byte longer than the data and keeps the DestOffset bytes already in
  // front.
  uint8_t* B = ReplaceHeapBuffer(Heap, DestSlot, DestOffset + Count + 1, 0, DestOffset);
  std::memcpy(B + DestOffset, static_cast<const uint8_t*>(Source) + SourceOffset, size_t(Count));
  *DestLen = DestOffset + Count;
  return St;
}

TConvertStatus TDataConverters::CopyBytesToHeapVar(TStringHeap* Heap, const void* Source,
                                                   int32_t SourceOffset, int32_t* SourceLen,
                                                   void** DestSlot, int32_t DestOffset,
                                                   int32_t* DestLen, bool Ignore) {
  if (*DestLen > 65535) *DestLen = 65535;
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csBinaryTruncated, Count, St))
    return St;
  // KeepFrom 2 keeps the old data bytes before the offset and skips the old length word. E.g.
  // DestOffset 4 and Count 3 give a 9-byte buffer: the word 7, kept bytes 2 to 5 and new data at 6
  // to 8.
  uint8_t* B = ReplaceHeapBuffer(Heap, DestSlot, DestOffset + Count + 2, 2, DestOffset);
  PutWord(B, DestOffset + Count);
  std::memcpy(B + 2 + DestOffset, static_cast<const uint8_t*>(Source) + SourceOffset,
              size_t(Count));
  *DestLen = DestOffset + Count;
  return St;
}

TConvertStatus TDataConverters::CopyBytesExact(const void* Source, int32_t SourceSize, void* Dest,
                                               int32_t DestSize, bool Ignore) {
  // Sizes must match exactly; negative sizes are rejected before anything is copied.
  if (SourceSize < 0 || DestSize < 0) return csInvalidBinaryValue;
  if (SourceSize == DestSize) {
    std::memmove(Dest, Source, size_t(SourceSize));
    return csSuccess;
  }
  // On a mismatch with ignore set, the shorter size is copied but the status stays
  // csInvalidBinaryValue. E.g. 10 source bytes into 8 copies 8.
  if (Ignore) std::memmove(Dest, Source, size_t(std::min(SourceSize, DestSize)));
  return csInvalidBinaryValue;
}

TConvertStatus TDataConverters::CopyVarBytesExact(const void* Source, void* Dest,
                                                  int32_t DestSize, bool Ignore) {
  // The size comes from the leading length word, and the data follows it.
  return CopyBytesExact(static_cast<const uint8_t*>(Source) + 2, GetWord(Source), Dest, DestSize,
                        Ignore);
}

void TDataConverters::BytesToAnsiStr(const void* Source, int32_t& Len, AnsiString& S) {
  // A negative length gives an empty string, and Len is set to 0.
  if (Len < 0) Len = 0;
  S.assign(static_cast<const char*>(Source), size_t(Len));
}

void TDataConverters::CharsToWideStr(const void* Source, int32_t& Len, WideString& S) {
  if (Len < 0) Len = 0;
  // Len counts 16-bit characters, so Len * 2 bytes are copied.
  S.resize(size_t(Len));
  std::memcpy(S.data(), Source, size_t(Len) * 2);
}

void TDataConverters::FixedBytesToAnsiStr(const void* Source, int32_t& Len, AnsiString& S) {
  auto* P = static_cast<const char*>(Source);
  // Trailing zero bytes are dropped before the assign, and Len is updated to the kept count. E.g.
  // "ab" followed by two zeros with Len 4 gives "ab" and Len 2.
  if (Len < 0) Len = 0;
  while (Len > 0 && P[Len - 1] == 0) --Len;
  S.assign(P, size_t(Len));
}

void TDataConverters::FixedBytesToWideStr(const void* Source, int32_t& Len, WideString& S) {
  auto* P = static_cast<const uint8_t*>(Source);
  if (Len <= 0) {
    Len = 0;
    S.clear();
    return;
  }
  // An odd length ending in a nonzero byte keeps every byte; the count rounds up and the missing
  // high byte of the last character stays zero. E.g. Len 5 gives 3 characters.
  if ((Len & 1) && P[Len - 1] != 0) {
    int32_t Chars = (Len + 1) / 2;
    S.assign(size_t(Chars), u'\0');
    std::memcpy(S.data(), P, size_t(Len));
    Len = Chars;
    return;
  }
  // Otherwise an odd trailing zero byte is dropped, trailing zero characters are stripped, and Len
  // returns the character count.
  int32_t Chars = Len / 2;
  while (Chars > 0 && P[2 * Chars - 2] == 0 && P[2 * Chars - 1] == 0) --Chars;
  S.assign(size_t(Chars), u'\0');
  std::memcpy(S.data(), P, size_t(Chars) * 2);
  Len = Chars;
}

void TDataConverters::VarBytesToAnsiStr(const void* Source, int32_t& Len, AnsiString& S) {
  // The incoming Len is ignored; the length word decides the count, and Len is set to it.
  int32_t N = GetWord(Source);
  S.assign(static_cast<const char*>(Source) + 2, size_t(N));
  Len = N;
}

void TDataConverters::VarBytesToWideStr(const void* Source, int32_t& Len, WideString& S) {
  int32_t N = GetWord(Source);
  // An odd byte count rounds up. E.g. 5 bytes give 3 characters, and the last high byte stays
  // zero.
  S.assign(size_t((N + 1) / 2), u'\0');
  std::memcpy(S.data(), static_cast<const uint8_t*>(Source) + 2, size_t(N));
  Len = (N + 1) / 2;
}

// ---------------------------------------------------------------------------
// Large objects

namespace {
// Kind 0 bytes, 1 8-bit text, 2 UTF-16 text.
TConvertStatus WriteToBlob(int Kind, const void* Source, int32_t SourceOffset, int32_t* SourceLen,
                           TBlob** Slot, int32_t DestOffset, int32_t* DestLen, bool Ignore) {
  // A negative offset is rejected before the blob or the lengths are touched.
  if (SourceOffset < 0 || DestOffset < 0) return csInvalidDataMapping;
  int32_t N = std::max(*SourceLen - SourceOffset, 0);
  *SourceLen = N;
  TConvertStatus St = csSuccess;
  // A positive DestLen becomes the room after DestOffset. A room of zero or less means no limit
  // and takes all N units. E.g. DestLen 10, offset 4 and N 8 give room 6, which truncates.
  if (*DestLen > 0) *DestLen -= DestOffset;
  if (*DestLen <= 0 || *DestLen >= N) {
    *DestLen = N;
  } else {
    St = Kind == 0 ? csBinaryTruncated : csStringTruncated;
    if (!Ignore) return St;
  }
  // Without ignore, a truncation has already returned, so the slot is examined only when something
  // will be written.
  TBlob* B = SlotBlob(Slot, __LINE__);
  // An empty blob takes the flag of the text kind. A non-empty blob whose flag differs raises an
  // assertion. Kind 0 leaves the flag as it is.
  if (Kind == 1) {
    if (B->GetSize() == 0)
      B->SetIsUnicode(false);
    else if (B->GetIsUnicode())
      AssertFailed(__LINE__);
  } else if (Kind == 2) {
    if (B->GetSize() == 0)
      B->SetIsUnicode(true);
    else if (!B->GetIsUnicode())
      AssertFailed(__LINE__);
  }
  // Lengths and offsets are in units; UTF-16 text doubles them into byte positions.
  int32_t Unit = Kind == 2 ? 2 : 1;
  B->EnableCache();
  // A write at offset 0 replaces the whole content, so a shorter value does not leave old bytes
  // behind. Writes at other offsets keep what lies outside the written range.
  if (DestOffset == 0) B->Clear();
  B->Write(DestOffset * Unit, *DestLen * Unit,
           static_cast<const uint8_t*>(Source) + size_t(SourceOffset) * Unit);
  *DestLen += DestOffset;
  return St;
}
}  // namespace

TConvertStatus TDataConverters::WriteBlob(const void* Source, int32_t SourceOffset,
                                          int32_t* SourceLen, TBlob** Slot, int32_t DestOffset,
                                          int32_t* DestLen, bool Ignore) {
  return WriteToBlob(0, Source, SourceOffset, SourceLen, Slot, DestOffset, DestLen, Ignore);
}

TConvertStatus TDataConverters::WriteAnsiStrToBlob(const AnsiString& Source, int32_t SourceOffset,
                                                   int32_t* SourceLen, TBlob** Slot,
                                                   int32_t DestOffset, int32_t* DestLen,
                                                   bool Ignore) {
  *SourceLen = int32_t(Source.size());
  // The caller's SourceLen is replaced by the string size before the write.
  return WriteToBlob(1, Source.data(), SourceOffset, SourceLen, Slot, DestOffset, DestLen, Ignore);
}

TConvertStatus TDataConverters::WriteWideStrToBlob(const WideString& Source, int32_t SourceOffset,
                                                   int32_t* SourceLen, TBlob** Slot,
                                                   int32_t DestOffset, int32_t* DestLen,
                                                   bool Ignore, bool SetUnicode) {
  *SourceLen = int32_t(Source.size());
  return WriteToBlob(SetUnicode ? 2 : 0, Source.data(), SourceOffset, SourceLen, Slot,
                     DestOffset, DestLen, Ignore);
}

TConvertStatus TDataConverters::ReadBlobExact(TBlob** Slot, void* Dest, int32_t DestSize,
                                              bool Ignore) {
  TBlob* B = SlotBlob(Slot, __LINE__);
  // SlotBlob runs first, so a bad slot asserts even when DestSize is invalid.
  if (DestSize < 0) return csInvalidBlobValue;
  int32_t Size = B->GetSize();
  // An empty blob reads as all zeros of DestSize, with success.
  if (Size == 0) {
    std::memset(Dest, 0, size_t(DestSize));
    return csSuccess;
  }
  if (Size == DestSize) {
    B->Read(0, Size, Dest);
    return csSuccess;
  }
  // A size mismatch with ignore set copies the shorter size but still reports csInvalidBlobValue.
  if (Ignore) B->Read(0, std::min(Size, DestSize), Dest);
  return csInvalidBlobValue;
}

namespace {
// Form 0 bytes at an offset, 1 length word and bytes, 2 heap bytes, 3 heap
// length word and bytes.
TConvertStatus ReadFromBlob(int Form, TStringHeap* Heap, TBlob** Slot, int32_t SourceOffset,
                            int32_t* SourceLen, void* Dest, int32_t DestOffset, int32_t* DestLen,
                            bool Ignore) {
  TBlob* B = SlotBlob(Slot, __LINE__);
  // Forms 1 and 3 store the length in a 16-bit word, so their room is capped at 65535.
  if (Form == 1 || Form == 3) *DestLen = std::min(*DestLen, int32_t(65535));
  *SourceLen = B->GetSize();
  int32_t Count;
  TConvertStatus St;
  if (!FitUnits(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csBinaryTruncated, Count, St))
    return St;
  uint8_t* Target;
  switch (Form) {
    case 0:
      Target = static_cast<uint8_t*>(Dest) + DestOffset;
      break;
    case 1:
      PutWord(Dest, DestOffset + Count);
      Target = static_cast<uint8_t*>(Dest) + 2 + DestOffset;
      break;
    case 2:
      // The heap buffer is exactly DestOffset + Count bytes, with no extra byte as in
      // CopyBytesToHeap, and keeps the bytes before the offset.
      Target = ReplaceHeapBuffer(Heap, static_cast<void**>(Dest), DestOffset + Count, 0,
                                 DestOffset) + DestOffset;
      break;
    default: {
      uint8_t* Buf =
          ReplaceHeapBuffer(Heap, static_cast<void**>(Dest), DestOffset + Count + 2, 2, DestOffset);
      PutWord(Buf, DestOffset + Count);
      Target = Buf + 2 + DestOffset;
    }
  }
  // With Count 0 nothing is read, but the heap buffer and length word have still been replaced.
  if (Count > 0) B->Read(SourceOffset, Count, Target);
  *DestLen = DestOffset + Count;
  return St;
}

// Units to read from Available given the room DestLen - DestOffset; DestLen
// below 0 or a room of -1 means no limit.
int32_t RoomFor(int32_t Available, int32_t DestOffset, int32_t DestLen, TConvertStatus& St) {
  St = csSuccess;
  // The room is computed in 64 bits, so subtracting DestOffset cannot overflow.
  int64_t Room = int64_t(DestLen) - DestOffset;
  // E.g. Available 10, DestOffset 2, DestLen 6 give room 4: 4 units with csStringTruncated.
  // DestLen -1, or a room of exactly -1, returns all 10.
  if (DestLen < 0 || Room == -1 || Room >= Available) return Available;
  St = csStringTruncated;
  return int32_t(std::max<int64_t>(Room, 0));
}

// The longest prefix of S of at most Max bytes that ends on a whole UTF-8
// character.
size_t Utf8Cut(const std::string& S, size_t Max) {
  if (S.size() <= Max) return S.size();
  size_t N = Max;
  while (N > 0 && (uint8_t(S[N]) & 0xC0) == 0x80) --N;
  return N;
}
// S without a last UTF-8 character cut short.
size_t Utf8CompleteLength(const std::string& S) {
  size_t I = S.size();
  int Back = 0;
  // Up to four trailing continuation bytes are counted back to the lead byte before them.
  while (I > 0 && Back < 4 && (uint8_t(S[I - 1]) & 0xC0) == 0x80) {
    --I;
    ++Back;
  }
  // A string made only of continuation bytes is returned whole.
  if (I == 0) return S.size();
  uint8_t Lead = uint8_t(S[I - 1]);
  // The lead byte tells how many continuation bytes it needs. E.g. 61 C3 has none after C3, which
  // needs 1, so the length becomes 1.
  int Need = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : Lead >= 0xC0 ? 1 : 0;
  return Back < Need ? I - 1 : S.size();
}
}  // namespace

TConvertStatus TDataConverters::ReadBlobToBytes(TBlob** Slot, int32_t SourceOffset,
                                                int32_t* SourceLen, void* Dest,
                                                int32_t DestOffset, int32_t* DestLen,
                                                bool Ignore) {
  return ReadFromBlob(0, nullptr, Slot, SourceOffset, SourceLen, Dest, DestOffset, DestLen,
                      Ignore);
}

TConvertStatus TDataConverters::ReadBlobToVarBytes(TBlob** Slot, int32_t SourceOffset,
                                                   int32_t* SourceLen, void* Dest,
                                                   int32_t DestOffset, int32_t* DestLen,
                                                   bool Ignore) {
  return ReadFromBlob(1, nullptr, Slot, SourceOffset, SourceLen, Dest, DestOffset, DestLen,
                      Ignore);
}

TConvertStatus TDataConverters::ReadBlobToHeapBytes(TStringHeap* Heap, TBlob** Slot,
                                                    int32_t SourceOffset, int32_t* SourceLen,
                                                    void** DestSlot, int32_t DestOffset,
                                                    int32_t* DestLen, bool Ignore) {
  return ReadFromBlob(2, Heap, Slot, SourceOffset, SourceLen, DestSlot, DestOffset, DestLen,
                      Ignore);
}

TConvertStatus TDataConverters::ReadBlobToHeapVarBytes(TStringHeap* Heap, TBlob** Slot,
                                                       int32_t SourceOffset, int32_t* SourceLen,
                                                       void** DestSlot, int32_t DestOffset,
                                                       int32_t* DestLen, bool Ignore) {
  return ReadFromBlob(3, Heap, Slot, SourceOffset, SourceLen, DestSlot, DestOffset, DestLen,
                      Ignore);
}

TConvertStatus TDataConverters::ReadBlobAnsiStr(TBlob** Slot, int32_t* SourceOffset,
                                                int32_t* SourceLen, int32_t DestOffset,
                                                int32_t DestLen, AnsiString& S) {
  TBlob* B = SlotBlob(Slot, __LINE__);
  // A non-empty UTF-16 blob cannot be read as 8-bit text.
  if (B->GetIsUnicode() && B->GetSize() != 0) AssertFailed(__LINE__);
  // A negative offset reads from the start.
  int32_t Off = std::max(*SourceOffset, 0);
  int32_t N = std::max(B->GetSize() - Off, 0);
  *SourceLen = N;
  TConvertStatus St;
  int32_t Count = RoomFor(N, DestOffset, DestLen, St);
  S.assign(size_t(Count), '\0');
  // The string holds only the units that fit; SourceOffset is set to 0 afterwards.
  if (Count > 0) B->Read(Off, Count, S.data());
  *SourceOffset = 0;
  return St;
}

TConvertStatus TDataConverters::ReadBlobWideStr(TBlob** Slot, int32_t* SourceOffset,
                                                int32_t* SourceLen, int32_t DestOffset,
                                                int32_t DestLen, WideString& S,
                                                bool NeedUnicode) {
  TBlob* B = SlotBlob(Slot, __LINE__);
  // With NeedUnicode false, an 8-bit blob is read as pairs of bytes.
  if (NeedUnicode && !B->GetIsUnicode() && B->GetSize() != 0) AssertFailed(__LINE__);
  int32_t Off = std::max(*SourceOffset, 0);
  // The byte size is halved to characters, so an odd last byte is not read.
  int32_t N = std::max(B->GetSize() / 2 - Off, 0);
  *SourceLen = N;
  TConvertStatus St;
  int32_t Count = RoomFor(N, DestOffset, DestLen, St);
  S.assign(size_t(Count), u'\0');
  if (Count > 0) B->Read(Off * 2, Count * 2, S.data());
  *SourceOffset = 0;
  return St;
}

TConvertStatus TDataConverters::ReadBlobAnsiAsWide(TBlob** Slot, int32_t* SourceOffset,
                                                   int32_t* SourceLen, int32_t DestOffset,
                                                   int32_t DestLen, WideString& S) {
  // Each character may take up to three UTF-8 bytes. 715827881 * 3 is just below INT32_MAX, so
  // larger limits are capped to avoid overflow. E.g. DestLen 4 allows 12 bytes.
  int32_t ByteLimit = DestLen < 0 ? -1 : (DestLen > 715827881 ? INT32_MAX : DestLen * 3);
  AnsiString A;
  // The bytes are read with DestOffset 0; DestOffset applies to the decoded characters below.
  TConvertStatus St = ReadBlobAnsiStr(Slot, SourceOffset, SourceLen, 0, ByteLimit, A);
  // A truncated read may end inside a character, so the partial character is dropped before
  // decoding.
  if (St != csSuccess) A.resize(Utf8CompleteLength(A));
  S = Utf8ToUtf16(A);
  // Three bytes a character may still give more characters than there is room for.
  TConvertStatus Fit;
  // The room check repeats on the decoded characters, because ASCII text gives one character per
  // byte.
  int32_t Room = RoomFor(int32_t(S.size()), DestOffset, DestLen, Fit);
  if (Fit != csSuccess) {
    S.resize(size_t(Room));
    St = csStringTruncated;
  }
  *SourceLen = int32_t(S.size());
  *SourceOffset = 0;
  return St;
}

TConvertStatus TDataConverters::ReadBlobWideAsAnsi(TBlob** Slot, int32_t* SourceOffset,
                                                   int32_t* SourceLen, int32_t DestOffset,
                                                   int32_t DestLen, AnsiString& S,
                                                   bool NeedUnicode) {
  WideString W;
  TConvertStatus St =
      ReadBlobWideStr(Slot, SourceOffset, SourceLen, DestOffset, DestLen, W, NeedUnicode);
  // The characters were already limited by DestLen, but one character may encode to up to three
  // bytes, so the byte length is checked again.
  S = Utf16ToUtf8(W);
  TConvertStatus Fit;
  int32_t Room = RoomFor(int32_t(S.size()), DestOffset, DestLen, Fit);
  if (Fit != csSuccess) {
    // The cut lands on a character boundary, so the string may end up shorter than the room.
    S.resize(Utf8Cut(S, size_t(Room)));
    St = csStringTruncated;
  }
  *SourceLen = int32_t(S.size());
  *SourceOffset = 0;
  return St;
}

// ---------------------------------------------------------------------------
// GUIDs, variants, plain copies

namespace {
constexpr const char* kZeroGuid = "{00000000-0000-0000-0000-000000000000}";
}

TConvertStatus TDataConverters::StrToGuid(const AnsiString& Text, int32_t* SourceLen, void* Dest,
                                          int32_t* DestLen, bool Ignore) {
  AnsiString T = Trim(Text);
  // Braces are added to text longer than one character. E.g. an unbraced 36-character GUID becomes
  // 38 characters.
  if (T.size() > 1) {
    if (T.front() != '{') T.insert(T.begin(), '{');
    if (T.back() != '}') T.push_back('}');
  }
  TGUID G;
  TConvertStatus GuidSt = csSuccess;
  // With ignore set, unparsable text is replaced by the zero GUID and reported as
  // csInvalidGUIDValue; without it, nothing is written.
  if (!TryParseGuid(T, G)) {
    if (!Ignore) return csInvalidGUIDValue;
    T = kZeroGuid;
    GuidSt = csInvalidGUIDValue;
  }
  *SourceLen = int32_t(T.size());
  *DestLen = 38;
  // The room is fixed at the 38 characters of a braced GUID; CopyText writes a terminator after
  // it, so Dest needs 39 bytes.
  TConvertStatus St = CopyAnsiString(T.data(), 0, SourceLen, Dest, 0, DestLen, Ignore);
  // The GUID status takes precedence over a copy status.
  return GuidSt != csSuccess ? GuidSt : St;
}

TConvertStatus TDataConverters::BytesToGuidStr(const void* Source, int32_t* SourceLen, void* Dest,
                                               int32_t* DestLen, bool Ignore) {
  // Any source size other than 16 is invalid; with ignore set, the zero GUID text is still
  // written.
  if (*SourceLen != 16) {
    if (!Ignore) return csInvalidGUIDValue;
    StrToGuid(kZeroGuid, SourceLen, Dest, DestLen, Ignore);
    return csInvalidGUIDValue;
  }
  char Hex[33] = {};
  // The 16 bytes become 32 hex characters in memory order, which are then grouped 8-4-4-4-12
  // inside braces.
  BytesToHexChars(Source, Hex, 16);
  std::string H(Hex, 32);
  std::string T;
  T.reserve(38);
  T += '{';
  T.append(H, 0, 8).append(1, '-').append(H, 8, 4).append(1, '-').append(H, 12, 4);
  T.append(1, '-').append(H, 16, 4).append(1, '-').append(H, 20, 12).append(1, '}');
  return StrToGuid(T, SourceLen, Dest, DestLen, Ignore);
}

TConvertStatus TDataConverters::GuidStrToBytes(const char* Text, int32_t Len, void* Dest,
                                               int32_t DestLen, bool Ignore) {
  // A destination under 16 bytes is zero-filled and reported as success when ignore is set.
  if (DestLen < 16) {
    if (!Ignore) return csBinaryTruncated;
    if (DestLen > 0) std::memset(Dest, 0, size_t(DestLen));
    return csSuccess;
  }
  uint8_t G[16];
  GuidTextToBytes(Text, Len, G);
  std::memcpy(Dest, G, 16);
  return csSuccess;
}

void TDataConverters::GuidTextToBytes(const char* Text, int32_t Len, uint8_t (&Out)[16]) {
  std::memset(Out, 0, sizeof Out);
  if (!Text || Len <= 0) return;
  std::string T(Text, size_t(Len));
  // A leading brace is skipped and the next 36 characters are taken.
  if (T.front() == '{') T = T.substr(1, 36);
  std::string Digits;
  for (char C : T)
    if (C != '-') Digits += C;
  auto Nibble = [](char C) { return HexDigitValue(uint8_t(C)); };
  // Pairs from the left up to the first one that is not two hexadecimal
  // digits; the bytes after it stay zero.
  for (size_t B = 0; B < 16 && 2 * B + 1 < Digits.size(); ++B) {
    // E.g. the pair "0A" gives byte 0x0A.
    int Hi = Nibble(Digits[2 * B]), Lo = Nibble(Digits[2 * B + 1]);
    if (Hi < 0 || Lo < 0) break;
    Out[B] = uint8_t(Hi << 4 | Lo);
  }
}

TConvertStatus TDataConverters::GetVariantData(const Variant& V, const void*& Data,
                                               int32_t& Size) {
  Data = nullptr;
  Size = 0;
  uint16_t T = V.VarType();
  // For an array, the data is its byte buffer and the size is the element count of its first
  // dimension.
  if (T & varArray) {
    TVarArray* A = V.VArray();
    if (!A || !A->Bytes()) return csInvalidDataMapping;
    Data = A->Bytes();
    Size = A->Bound(1).ElementCount;
    return csSuccess;
  }
  switch (T) {
    // Empty and null values give no data and size 0, with success.
    case varEmpty:
    case varNull:
      return csSuccess;
    case varSmallint:
    case varWord:
      Size = 2;
      break;
    case varInteger:
    case varSingle:
    case varLongWord:
      Size = 4;
      break;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
      Size = 8;
      break;
    case varBoolean:
    case varShortInt:
    case varByte:
      Size = 1;
      break;
    case varOleStr:
    case varUString:
      // The size includes the 16-bit terminator: the length * 2 + 2.
      Data = V.VOleStr().c_str();
      Size = int32_t(V.VOleStr().size()) * 2 + 2;
      return csSuccess;
    case varString:
      Data = V.VString().c_str();
      // The size includes the terminating byte.
      Size = int32_t(V.VString().size()) + 1;
      return csSuccess;
    default:
      return csInvalidDataMapping;
  }
  // Fixed-size scalars point into the variant's own storage, at the size chosen above.
  Data = V.ScalarData();
  return csSuccess;
}

TConvertStatus TDataConverters::CopyValue1(TConvertInfo& I) {
  // These copies of a fixed width do no checks; Source and Dest must hold at least that many
  // bytes.
  std::memcpy(I.Dest, I.Source, 1);
  return csSuccess;
}
TConvertStatus TDataConverters::CopyValue2(TConvertInfo& I) {
  std::memcpy(I.Dest, I.Source, 2);
  return csSuccess;
}
TConvertStatus TDataConverters::CopyValue4(TConvertInfo& I) {
  std::memcpy(I.Dest, I.Source, 4);
  return csSuccess;
}
TConvertStatus TDataConverters::CopyValue8(TConvertInfo& I) {
  std::memcpy(I.Dest, I.Source, 8);
  return csSuccess;
}
TConvertStatus TDataConverters::CopyBlobRef(TConvertInfo& I) {
  // Only the pointer-sized reference is copied, not the blob's content.
  std::memcpy(I.Dest, I.Source, sizeof(void*));
  return csSuccess;
}

}  // namespace ax
