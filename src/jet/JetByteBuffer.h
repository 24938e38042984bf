// The byte buffer through which the engine reads and writes page, row, table
// definition and index key images: a growable memory stream with a byte
// order, a limit (end of the meaningful data) and a mark.
//
// Every read is bounds-checked against the stream's size and raises
// EJetError on an offset or length outside the data, so that values read
// from a hostile file can be used as positions without further checks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "jet/JetConsts.h"
#include "rtl/Streams.h"

namespace ax {

// Count bytes (1 to 8) at P as an unsigned number in the given byte order, and
// Value written to them the same way. Bounds are the caller's job.
inline uint64_t UnpackUnsigned(const uint8_t* P, int32_t Count, TJetByteOrder Order) noexcept {
  // The common little-endian widths load whole on a little-endian machine.
  if constexpr (std::endian::native == std::endian::little) {
    if (Order == joLITTLE_ENDIAN) {
      switch (Count) {
        case 2: { uint16_t V; std::memcpy(&V, P, 2); return V; }
        case 4: { uint32_t V; std::memcpy(&V, P, 4); return V; }
        case 8: { uint64_t V; std::memcpy(&V, P, 8); return V; }
        default: break;
      }
    }
  }
  uint64_t V = 0;
  if (Order == joBIG_ENDIAN) {
    for (int32_t I = 0; I < Count; ++I) V = (V << 8) | P[I];
  } else {
    for (int32_t I = Count - 1; I >= 0; --I) V = (V << 8) | P[I];
  }
  return V;
}
void PackUnsigned(uint8_t* P, uint64_t Value, int32_t Count, TJetByteOrder Order) noexcept;
// Bytes that lie in memory owned elsewhere (a row's image, a page): values
// are decoded where they are stored, without copying them out first.
using TByteView = std::span<const uint8_t>;
// Bytes Offset .. Offset + Count - 1 of B as an unsigned number; raises
// EJetError when they do not all lie inside B.
uint64_t ReadUnsignedAt(TByteView B, size_t Offset, int32_t Count, bool LittleEndian);

class TJetByteBuffer : public TMemoryStream {
  AX_CLASS(TJetByteBuffer, TMemoryStream)
 public:
  // A buffer of Size zero bytes, position 0, Limit = Size, no mark.
  explicit TJetByteBuffer(int64_t Size = 0, TJetByteOrder AByteOrder = DefaultByteOrder);

  TJetByteOrder ByteOrder = DefaultByteOrder;
  int64_t Limit = 0;
  int64_t MarkPos = -1;  // the mark; -1 when none is set

  // State
  void Restart();    // position 0, Limit = size, mark cleared
  void Rewind();     // position 0, mark cleared
  void Flip();       // Limit = position, position 0, mark cleared
  void Mark() { MarkPos = Position_; }
  void ResetToMark();
  int64_t Remaining() const { return Limit > Position_ ? Limit - Position_ : 0; }
  void Truncate();   // size 0, Limit 0

  int64_t GetPosition() const { return Position_; }
  // Sets the position; a position outside 0 to size raises EJetError.
  // Inline: every row read sets it a few times.
  void SetPos(int64_t Pos) {
    if (Pos < 0 || Pos > Size_) [[unlikely]]
      RaisePositionError(Pos);
    Position_ = Pos;
  }
  int64_t GetBufferSize() const { return Size_; }
  // Raw access for the engine's own loops (bounds are the caller's job).
  uint8_t* Data() { return Memory_; }
  const uint8_t* Data() const { return Memory_; }
  // Raises EJetError unless Pos .. Pos + Count - 1 lies inside the data.
  // Inline: every field of every row passes here.
  void CheckRange(int64_t Pos, int64_t Count) const {
    if (Pos < 0 || Count < 0 || Pos > Size_ || Count > Size_ - Pos) [[unlikely]]
      RaiseReadError();
  }

  // Reading. The forms without "At" read at the position and advance; the
  // "At" forms seek to Pos first and leave the position after the bytes.
  uint8_t GetByte() { return static_cast<uint8_t>(ReadUnsigned(Position_, 1, ByteOrder)); }
  uint8_t GetByteAt(int64_t Pos) { return static_cast<uint8_t>(ReadUnsigned(Pos, 1, ByteOrder)); }
  int16_t GetShort() { return GetShort(ByteOrder); }
  int16_t GetShort(TJetByteOrder Order) { return static_cast<int16_t>(ReadUnsigned(Position_, 2, Order)); }
  int16_t GetShortAt(int64_t Pos) { return GetShortAt(Pos, ByteOrder); }
  int16_t GetShortAt(int64_t Pos, TJetByteOrder Order) {
    return static_cast<int16_t>(ReadUnsigned(Pos, 2, Order));
  }
  int32_t GetInt3() { return GetInt3(ByteOrder); }
  int32_t GetInt3(TJetByteOrder Order);
  int32_t GetInt3At(int64_t Pos) { return GetInt3At(Pos, ByteOrder); }
  int32_t GetInt3At(int64_t Pos, TJetByteOrder Order);
  int32_t GetInt() { return GetInt(ByteOrder); }
  int32_t GetInt(TJetByteOrder Order);
  int32_t GetIntAt(int64_t Pos) { return GetIntAt(Pos, ByteOrder); }
  int32_t GetIntAt(int64_t Pos, TJetByteOrder Order);
  int64_t GetInt64At(int64_t Pos) { return GetInt64At(Pos, ByteOrder); }
  int64_t GetInt64At(int64_t Pos, TJetByteOrder Order);
  // Count 1 to 4; any other count raises "Invalid number of bytes %d".
  int32_t GetIntN(int32_t Count) { return GetIntN(Count, ByteOrder); }
  int32_t GetIntN(int32_t Count, TJetByteOrder Order);
  int32_t GetIntNAt(int64_t Pos, int32_t Count) { return GetIntNAt(Pos, Count, ByteOrder); }
  int32_t GetIntNAt(int64_t Pos, int32_t Count, TJetByteOrder Order);
  TBytes GetBytes(int32_t Count);
  TBytes GetBytesAt(int64_t Pos, int32_t Count);
  // The same bytes into Dest, whose storage is reused.
  void GetBytesAt(int64_t Pos, int32_t Count, TBytes& Dest);
  // Count bytes at Pos where they lie, checked as every read is; the view is
  // valid until the buffer is written or resized.
  TByteView ViewAt(int64_t Pos, int64_t Count) const {
    CheckRange(Pos, Count);
    return TByteView(Memory_ + Pos, size_t(Count));
  }
  void ReadInto(TBytes& Dest);
  // Does nothing unless Offset lies inside Dest and Count bytes fit after it.
  void ReadInto(TBytes& Dest, int32_t Offset, int32_t Count);

  // Writing at the position, advancing; the stream grows past its end.
  void PutByte(uint8_t Value);
  void PutByteAt(int64_t Pos, uint8_t Value);
  void PutShort(int32_t Value) { PutShort(Value, ByteOrder); }
  void PutShort(int32_t Value, TJetByteOrder Order);
  void PutShortAt(int64_t Pos, int32_t Value) { PutShortAt(Pos, Value, ByteOrder); }
  void PutShortAt(int64_t Pos, int32_t Value, TJetByteOrder Order);
  void PutInt3(int32_t Value) { PutInt3(Value, ByteOrder); }
  void PutInt3(int32_t Value, TJetByteOrder Order);
  void PutInt(int32_t Value) { PutInt(Value, ByteOrder); }
  void PutInt(int32_t Value, TJetByteOrder Order);
  void PutIntAt(int64_t Pos, int32_t Value) { PutIntAt(Pos, Value, ByteOrder); }
  void PutIntAt(int64_t Pos, int32_t Value, TJetByteOrder Order);
  void PutInt64(int64_t Value) { PutInt64(Value, ByteOrder); }
  void PutInt64(int64_t Value, TJetByteOrder Order);
  void PutBytes(const TBytes& Bytes);
  void PutBytes(const TBytes& Bytes, int32_t Offset, int32_t Count);
  void PutRaw(const void* Data, int64_t Count);
  // The source's bytes from its position to its Limit; when nothing remains
  // there, the source's whole content.
  void PutBuffer(const TJetByteBuffer& Source);
  void PutBufferAt(const TJetByteBuffer& Source, int64_t SourcePos, int64_t Count);

  // Range operations on the stored bytes; the position does not move.
  void Fill(int64_t Start, int64_t End, uint8_t Value);
  void ZeroFill(int64_t Start, int64_t End) { Fill(Start, End, 0); }
  void FillFF(int64_t Start, int64_t End) { Fill(Start, End, 0xFF); }
  void Invert(int64_t Pos, int64_t Count);

 private:
  [[noreturn]] static void RaiseReadError();
  [[noreturn]] void RaisePositionError(int64_t Pos) const;
  uint64_t ReadUnsigned(int64_t Pos, int32_t Count, TJetByteOrder Order) {
    CheckRange(Pos, Count);
    const uint64_t V = UnpackUnsigned(Memory_ + Pos, Count, Order);
    Position_ = Pos + Count;
    return V;
  }
  void WriteUnsigned(int64_t Pos, uint64_t Value, int32_t Count, TJetByteOrder Order);
  uint8_t* Reserve(int64_t Pos, int64_t Count);
};

}  // namespace ax
