/*
 * Reads and writes SSH wire values: big-endian integers, strings prefixed with a uint32 length,
 * and multiple-precision integers. The reader keeps a position below a limit and checks each read
 * with Need before it touches the bytes. The writer appends at a position and grows its array
 * through Reserve, and ToBytes returns only the bytes up to that position.
 */
#include "security/asn1/ScSSHData.h"

#include <algorithm>
#include <cstring>

#include "core/CREncoding.h"
#include "crypto/ScConsts.h"

namespace ax {

TSSHDataReader::TSSHDataReader(const TBytes& Data, int32_t Count) : Data_(Data) {
  // A negative Count gives an empty reader; a Count past the end of the array is cut to its size.
  Limit_ = std::clamp<int32_t>(Count, 0, int32_t(Data.size()));
}

void TSSHDataReader::Need(int64_t Count) const {
  // Counted in 64 bits so a count near 2^31 cannot wrap; a negative count is refused like one that
  // runs past the limit.
  if (Count < 0 || Count > int64_t(Limit_) - Position_) throw EScError(seUnexpectedEOP);
}

uint8_t TSSHDataReader::PeekByte() const {
  Need(1);
  return Data_[size_t(Position_)];
}

uint8_t TSSHDataReader::ReadByte() {
  Need(1);
  return Data_[size_t(Position_++)];
}

bool TSSHDataReader::ReadBoolean() { return ReadByte() != 0; }

uint16_t TSSHDataReader::ReadUInt16() {
  Need(2);
  const uint8_t* P = Data_.data() + Position_;
  Position_ += 2;
  return uint16_t(P[0] << 8 | P[1]);
}

uint32_t TSSHDataReader::ReadUInt32() {
  Need(4);
  const uint8_t* P = Data_.data() + Position_;
  Position_ += 4;
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

uint64_t TSSHDataReader::ReadUInt64() {
  Need(8);
  uint64_t V = 0;
  for (int I = 0; I < 8; ++I) V = V << 8 | Data_[size_t(Position_ + I)];
  Position_ += 8;
  return V;
}

void TSSHDataReader::ReadBytes(TBytes& Data, int32_t Count) {
  Need(Count);
  Data.assign(Data_.begin() + Position_, Data_.begin() + Position_ + Count);
  Position_ += Count;
}

void TSSHDataReader::ReadString(TBytes& Data) {
  // A length of 2^31 or more reads as negative and is refused.
  const int32_t Length = ReadInt32();
  ReadBytes(Data, Length);
}

int32_t TSSHDataReader::ReadStringInto(TBytes& Buffer, int32_t Offset, int32_t MaxCount) {
  const int32_t Length = ReadInt32();
  // Checked against the remaining bytes first, so an overlong length raises seUnexpectedEOP with
  // the position left just after the length field.
  Need(Length);
  if (Length > MaxCount || Offset < 0 || int64_t(Offset) + Length > int64_t(Buffer.size()))
    throw EScError(seUnexpectedEOP);
  if (Length > 0) std::memcpy(Buffer.data() + Offset, Data_.data() + Position_, size_t(Length));
  Position_ += Length;
  return Length;
}

TBigInteger TSSHDataReader::ReadMPInt() { return TBigInteger::CreateFromBytes(ReadString()); }

TBigInteger TSSHDataReader::ReadBitCountBigInteger() {
  const int32_t Bits = ReadInt32();
  if (Bits < 0) throw EScError(seUnexpectedEOP);
  TBytes B;
  // Rounds up to whole bytes, e.g. 1023 bits read 128 bytes; the 64-bit sum keeps a count near
  // 2^31 from wrapping.
  ReadBytes(B, int32_t((int64_t(Bits) + 7) / 8));
  return TBigInteger::CreateFromBytes(B);
}

void TSSHDataReader::ReadRemaining(TBytes& Data) {
  // Everything from the position to the limit, after which GetRemaining is 0.
  Data.assign(Data_.begin() + Position_, Data_.begin() + Limit_);
  Position_ = Limit_;
}

uint8_t* TSSHDataStream::Reserve(int32_t Count) {
  const int64_t Need = int64_t(Position_) + Count;
  const int64_t Capacity = int64_t(Data_.size());
  if (Need > Capacity) {
    const int64_t Short = Need - Capacity;
    // Small buffers double; from 1024 on they grow by at least 1024.
    const int64_t Grow = Capacity >= 1024 ? std::max<int64_t>(Short, 1024)
                                          : std::max<int64_t>(Short, Capacity);
    Data_.resize(size_t(Capacity + Grow));
  }
  // The pointer is valid only until the next Reserve, which may move the array.
  uint8_t* P = Data_.data() + Position_;
  Position_ += Count;
  return P;
}

void TSSHDataStream::WriteBytes(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Data.size()))
    throw EScError(seInvalidInputArgs);
  if (Count > 0) std::memcpy(Reserve(Count), Data.data() + Offset, size_t(Count));
}

void TSSHDataStream::WriteByte(uint8_t Value) { *Reserve(1) = Value; }

void TSSHDataStream::WriteUInt16(uint16_t Value) {
  uint8_t* P = Reserve(2);
  P[0] = uint8_t(Value >> 8);
  P[1] = uint8_t(Value);
}

void TSSHDataStream::WriteUInt32(uint32_t Value) {
  uint8_t* P = Reserve(4);
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(Value >> (24 - 8 * I));
}

void TSSHDataStream::WriteUInt64(uint64_t Value) {
  uint8_t* P = Reserve(8);
  for (int I = 0; I < 8; ++I) P[I] = uint8_t(Value >> (56 - 8 * I));
}

void TSSHDataStream::WriteString(const TBytes& Data, int32_t Offset, int32_t Count) {
  // Checked before the length is written, so a refused call writes nothing.
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Data.size()))
    throw EScError(seInvalidInputArgs);
  WriteUInt32(uint32_t(Count));
  WriteBytes(Data, Offset, Count);
}

void TSSHDataStream::WriteAString(const std::string& Text) {
  WriteUInt32(uint32_t(Text.size()));
  if (!Text.empty()) std::memcpy(Reserve(int32_t(Text.size())), Text.data(), Text.size());
}

void TSSHDataStream::WriteWString(const WideString& Text) { WriteAString(Utf16ToUtf8(Text)); }

void TSSHDataStream::WriteMPInt(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Data.size()))
    throw EScError(seInvalidInputArgs);
  if (Count == 0) {
    WriteUInt32(0);
    return;
  }
  // E.g. the single byte 0x80 is written as length 2 followed by 0x00 0x80, so the value is not
  // read as negative.
  if (Data[size_t(Offset)] >= 0x80) {
    WriteUInt32(uint32_t(Count) + 1);
    WriteByte(0);
  } else {
    WriteUInt32(uint32_t(Count));
  }
  WriteBytes(Data, Offset, Count);
}

void TSSHDataStream::WriteMPInt(const TBigInteger& Value) {
  TBytes B = Value.ToBytes();
  // RFC 4251 writes zero as an empty string.
  if (B.size() == 1 && B[0] == 0) B.clear();
  WriteMPInt(B);
}

void TSSHDataStream::WriteBitCountBigInteger(const TBigInteger& Value) {
  // The bit count is followed by the bytes of ToBytes, with no length field of their own.
  WriteUInt32(uint32_t(Value.BitCount()));
  WriteBytes(Value.ToBytes());
}

}  // namespace ax
