/*
 * Implements the growable byte buffer and its free byte-packing helpers. Each typed read goes
 * through ReadUnsigned, which checks the range with CheckRange, decodes with UnpackUnsigned and
 * leaves the position after the bytes. Each typed write goes through WriteUnsigned, which takes
 * its destination from Reserve (growing size and capacity as needed) and encodes with
 * PackUnsigned; raw writes reach Reserve through PutRaw. Position, Limit and MarkPos are shared
 * state: Restart, Rewind and Flip reposition and clear the mark, and ResetToMark needs an earlier
 * Mark.
 */
#include "jet/JetByteBuffer.h"

#include <algorithm>
#include <cstring>

namespace ax {

// Little-endian stores the least significant byte first; any other order stores the most
// significant first, e.g. Value 0x0102, Count 2 gives 01 02.
void PackUnsigned(uint8_t* P, uint64_t Value, int32_t Count, TJetByteOrder Order) noexcept {
  if (Order == joLITTLE_ENDIAN) {
    for (int32_t I = 0; I < Count; ++I) P[I] = static_cast<uint8_t>(Value >> (8 * I));
  } else {
    for (int32_t I = 0; I < Count; ++I)
      P[I] = static_cast<uint8_t>(Value >> (8 * (Count - 1 - I)));
  }
}

uint64_t ReadUnsignedAt(TByteView B, size_t Offset, int32_t Count, bool LittleEndian) {
  // Offset is tested before the subtraction so size minus Offset cannot wrap; with size 10, Offset
  // 8 and Count 4, 4 exceeds the 2 bytes left and it throws.
  if (Count < 0 || Offset > B.size() || size_t(Count) > B.size() - Offset)
    throw EJetError("Stream read error");
  return UnpackUnsigned(B.data() + Offset, Count, LittleEndian ? joLITTLE_ENDIAN : joBIG_ENDIAN);
}

TJetByteBuffer::TJetByteBuffer(int64_t Size, TJetByteOrder AByteOrder) : ByteOrder(AByteOrder) {
  // A negative size is clamped to 0.
  if (Size < 0) Size = 0;
  SetSize(Size);
  // The bytes are zeroed here so a new buffer reads as zeros.
  if (Size > 0) std::memset(Memory_, 0, static_cast<size_t>(Size));
  Position_ = 0;
  Limit = Size;
}

void TJetByteBuffer::Restart() {
  Position_ = 0;
  Limit = Size_;
  MarkPos = -1;
}

void TJetByteBuffer::Rewind() {
  Position_ = 0;
  MarkPos = -1;
}

void TJetByteBuffer::Flip() {
  // After writing, Limit marks the end of what was written and reading restarts at 0.
  Limit = Position_;
  Position_ = 0;
  MarkPos = -1;
}

void TJetByteBuffer::ResetToMark() {
  if (MarkPos < 0) throw EJetError("Invalid mark position");
  Position_ = MarkPos;
}

void TJetByteBuffer::Truncate() {
  // Restart then sets Limit from the new size, which is 0.
  SetSize(0);
  Restart();
}

void TJetByteBuffer::RaisePositionError(int64_t Pos) const {
  throw EJetError("Invalid buffer position %d, buffer size %d", {Pos, Size_});
}

void TJetByteBuffer::RaiseReadError() { throw EJetError("Stream read error"); }

uint8_t* TJetByteBuffer::Reserve(int64_t Pos, int64_t Count) {
  if (Pos < 0 || Count < 0) throw EJetError("Stream write error");
  int64_t End = Pos + Count;
  // Only a write past the current size grows the buffer; writes inside it leave size and capacity
  // alone.
  if (End > Size_) {
    // Grow geometrically so that appending byte by byte stays linear.
    if (End > Capacity()) SetCapacity(std::max<int64_t>(End, Capacity() + Capacity() / 2));
    SetSize(End);
  }
  // Memory_ is read after any growth, so callers must take the pointer from here rather than hold
  // an older one.
  return Memory_ + Pos;
}

void TJetByteBuffer::WriteUnsigned(int64_t Pos, uint64_t Value, int32_t Count,
                                   TJetByteOrder Order) {
  PackUnsigned(Reserve(Pos, Count), Value, Count, Order);
  Position_ = Pos + Count;
}

int32_t TJetByteBuffer::GetInt3(TJetByteOrder Order) {
  // Three bytes are not sign-extended: FF FF FF reads as 16777215.
  return static_cast<int32_t>(ReadUnsigned(Position_, 3, Order));
}
int32_t TJetByteBuffer::GetInt3At(int64_t Pos, TJetByteOrder Order) {
  return static_cast<int32_t>(ReadUnsigned(Pos, 3, Order));
}
int32_t TJetByteBuffer::GetInt(TJetByteOrder Order) {
  // The cast through uint32_t makes FF FF FF FF read as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadUnsigned(Position_, 4, Order)));
}
int32_t TJetByteBuffer::GetIntAt(int64_t Pos, TJetByteOrder Order) {
  return static_cast<int32_t>(static_cast<uint32_t>(ReadUnsigned(Pos, 4, Order)));
}
int64_t TJetByteBuffer::GetInt64At(int64_t Pos, TJetByteOrder Order) {
  return static_cast<int64_t>(ReadUnsigned(Pos, 8, Order));
}

int32_t TJetByteBuffer::GetIntN(int32_t Count, TJetByteOrder Order) {
  return GetIntNAt(Position_, Count, Order);
}

int32_t TJetByteBuffer::GetIntNAt(int64_t Pos, int32_t Count, TJetByteOrder Order) {
  // Widths 1 and 3 are zero-extended while 2 and 4 are signed: a single FF gives 255, but FF FF
  // gives -1.
  switch (Count) {
    case 1: return static_cast<uint8_t>(ReadUnsigned(Pos, 1, Order));
    case 2: return GetShortAt(Pos, Order);
    case 3: return GetInt3At(Pos, Order);
    case 4: return GetIntAt(Pos, Order);
    default: throw EJetError("Invalid number of bytes %d", {Count});
  }
}

TBytes TJetByteBuffer::GetBytes(int32_t Count) { return GetBytesAt(Position_, Count); }

TBytes TJetByteBuffer::GetBytesAt(int64_t Pos, int32_t Count) {
  CheckRange(Pos, Count);
  TBytes R(Memory_ + Pos, Memory_ + Pos + Count);
  Position_ = Pos + Count;
  return R;
}

void TJetByteBuffer::GetBytesAt(int64_t Pos, int32_t Count, TBytes& Dest) {
  CheckRange(Pos, Count);
  Dest.assign(Memory_ + Pos, Memory_ + Pos + Count);
  Position_ = Pos + Count;
}

void TJetByteBuffer::ReadInto(TBytes& Dest) {
  CheckRange(Position_, static_cast<int64_t>(Dest.size()));
  // An empty Dest skips the copy; the range check still needs the position to lie within the data.
  if (!Dest.empty()) std::memcpy(Dest.data(), Memory_ + Position_, Dest.size());
  Position_ += static_cast<int64_t>(Dest.size());
}

void TJetByteBuffer::ReadInto(TBytes& Dest, int32_t Offset, int32_t Count) {
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) >= Dest.size() ||
      static_cast<size_t>(Count) > Dest.size() - static_cast<size_t>(Offset))
    return;
  // With a valid Offset, a Count of 0 still requires the position to lie within the data.
  CheckRange(Position_, Count);
  std::memcpy(Dest.data() + Offset, Memory_ + Position_, static_cast<size_t>(Count));
  Position_ += Count;
}

void TJetByteBuffer::PutByte(uint8_t Value) { WriteUnsigned(Position_, Value, 1, ByteOrder); }
void TJetByteBuffer::PutByteAt(int64_t Pos, uint8_t Value) { WriteUnsigned(Pos, Value, 1, ByteOrder); }
void TJetByteBuffer::PutShort(int32_t Value, TJetByteOrder Order) {
  WriteUnsigned(Position_, static_cast<uint16_t>(Value), 2, Order);
}
void TJetByteBuffer::PutShortAt(int64_t Pos, int32_t Value, TJetByteOrder Order) {
  WriteUnsigned(Pos, static_cast<uint16_t>(Value), 2, Order);
}
void TJetByteBuffer::PutInt3(int32_t Value, TJetByteOrder Order) {
  WriteUnsigned(Position_, static_cast<uint32_t>(Value) & 0xFFFFFFu, 3, Order);
}
void TJetByteBuffer::PutInt(int32_t Value, TJetByteOrder Order) {
  WriteUnsigned(Position_, static_cast<uint32_t>(Value), 4, Order);
}
void TJetByteBuffer::PutIntAt(int64_t Pos, int32_t Value, TJetByteOrder Order) {
  WriteUnsigned(Pos, static_cast<uint32_t>(Value), 4, Order);
}
void TJetByteBuffer::PutInt64(int64_t Value, TJetByteOrder Order) {
  WriteUnsigned(Position_, static_cast<uint64_t>(Value), 8, Order);
}

void TJetByteBuffer::PutRaw(const void* Src, int64_t Count) {
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  // The copy is not inside Memory_, so the recursive call takes the ordinary path and does not
  // recurse again.
  if (Count > 0 && S >= Memory_ && S < Memory_ + Size_) {
    // The source lies in this buffer, which may move while it grows.
    TBytes Copy(S, S + Count);
    PutRaw(Copy.data(), Count);
    return;
  }
  uint8_t* P = Reserve(Position_, Count);
  if (Count > 0) std::memmove(P, Src, static_cast<size_t>(Count));
  Position_ += Count;
}

void TJetByteBuffer::PutBytes(const TBytes& Bytes) {
  PutRaw(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

void TJetByteBuffer::PutBytes(const TBytes& Bytes, int32_t Offset, int32_t Count) {
  // Unlike ReadInto, Offset may equal the size when Count is 0: a 4-byte vector, Offset 4 and
  // Count 0 writes nothing and does not throw.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) > Bytes.size() ||
      static_cast<size_t>(Count) > Bytes.size() - static_cast<size_t>(Offset))
    throw EJetError("Stream write error");
  PutRaw(Bytes.data() + Offset, Count);
}

void TJetByteBuffer::PutBuffer(const TJetByteBuffer& Source) {
  if (Source.Position_ < Source.Limit) {
    // A Limit beyond the source's size is clamped: Limit 50, size 40 and position 10 copy 30
    // bytes.
    int64_t End = Source.Limit < Source.Size_ ? Source.Limit : Source.Size_;
    int64_t Count = End - Source.Position_;
    if (Count > 0) PutRaw(Source.Memory_ + Source.Position_, Count);
  } else {
    PutRaw(Source.Memory_, Source.Size_);
  }
}

void TJetByteBuffer::PutBufferAt(const TJetByteBuffer& Source, int64_t SourcePos, int64_t Count) {
  // The source range is checked against the source's own size; PutRaw copies it aside first when
  // the source is this buffer.
  Source.CheckRange(SourcePos, Count);
  PutRaw(Source.Memory_ + SourcePos, Count);
}

void TJetByteBuffer::Fill(int64_t Start, int64_t End, uint8_t Value) {
  // An empty or reversed range writes nothing and does not grow the buffer.
  if (End <= Start) return;
  // Filling past the end grows the buffer through Reserve, unlike Invert.
  uint8_t* P = Reserve(Start, End - Start);
  std::memset(P, Value, static_cast<size_t>(End - Start));
}

void TJetByteBuffer::Invert(int64_t Pos, int64_t Count) {
  // Invert does not grow the buffer: the whole range must already lie within the data.
  CheckRange(Pos, Count);
  for (int64_t I = 0; I < Count; ++I) Memory_[Pos + I] = static_cast<uint8_t>(~Memory_[Pos + I]);
}

}  // namespace ax
