// The SSH wire types (RFC 4251, section 5): a bounds-checked reader over a
// byte array and a writer into a growing one. They also serve the key files
// and records of the library as a general binary record format.
#pragma once

#include <cstdint>
#include <string>

#include "core/CRTypes.h"
#include "crypto/CRBigInteger.h"
#include "rtl/Object.h"

namespace ax {

// Every refused read raises seUnexpectedEOP; the refused part does not move
// the position (a string's length field, once read, stays consumed).
class TSSHDataReader : public TObject {
  AX_CLASS(TSSHDataReader, TObject)
 public:
  explicit TSSHDataReader(const TBytes& Data) : Data_(Data), Limit_(int32_t(Data.size())) {}
  // Only the first Count bytes are valid.
  TSSHDataReader(const TBytes& Data, int32_t Count);

  virtual void Reset() { Position_ = 0; }
  uint8_t PeekByte() const;
  uint8_t ReadByte();
  bool ReadBoolean();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  int32_t ReadInt32() { return int32_t(ReadUInt32()); }
  uint64_t ReadUInt64();
  int64_t ReadInt64() { return int64_t(ReadUInt64()); }
  void ReadBytes(TBytes& Data, int32_t Count);
  void ReadString(TBytes& Data);
  TBytes ReadString() {
    TBytes D;
    ReadString(D);
    return D;
  }
  // Copies a string's bytes into Buffer at Offset; a length above MaxCount
  // is refused. Returns the length.
  int32_t ReadStringInto(TBytes& Buffer, int32_t Offset, int32_t MaxCount);
  // An unsigned big-endian magnitude.
  TBigInteger ReadMPInt();
  TBigInteger ReadBitCountBigInteger();
  void ReadRemaining(TBytes& Data);
  int32_t GetRemaining() const { return Limit_ - Position_; }
  int32_t GetPosition() const { return Position_; }

 private:
  void Need(int64_t Count) const;
  TBytes Data_;
  int32_t Position_ = 0;
  int32_t Limit_ = 0;
};

class TSSHDataStream : public TObject {
  AX_CLASS(TSSHDataStream, TObject)
 public:
  TSSHDataStream() : TSSHDataStream(1024) {}
  explicit TSSHDataStream(int32_t Capacity) : Data_(size_t(Capacity > 0 ? Capacity : 0)) {}

  void Clear() { Position_ = 0; }
  void ToBytes(TBytes& Data) const { Data.assign(Data_.begin(), Data_.begin() + Position_); }
  TBytes ToBytes() const { return TBytes(Data_.begin(), Data_.begin() + Position_); }
  void WriteBytes(const TBytes& Data) { WriteBytes(Data, 0, int32_t(Data.size())); }
  void WriteBytes(const TBytes& Data, int32_t Offset, int32_t Count);
  void WriteBoolean(bool Value) { WriteByte(Value ? 1 : 0); }
  void WriteByte(uint8_t Value);
  void WriteUInt16(uint16_t Value);
  void WriteUInt32(uint32_t Value);
  void WriteUInt64(uint64_t Value);
  void WriteString(const TBytes& Data) { WriteString(Data, 0, int32_t(Data.size())); }
  void WriteString(const TBytes& Data, int32_t Offset, int32_t Count);
  // The text's UTF-8 bytes with their count.
  void WriteAString(const std::string& Text);
  void WriteWString(const WideString& Text);
  // A 0 byte goes in front when the first byte has its top bit set; leading
  // zero bytes are kept.
  void WriteMPInt(const TBytes& Data) { WriteMPInt(Data, 0, int32_t(Data.size())); }
  void WriteMPInt(const TBytes& Data, int32_t Offset, int32_t Count);
  // The minimal magnitude; zero has length 0.
  void WriteMPInt(const TBigInteger& Value);
  void WriteBitCountBigInteger(const TBigInteger& Value);

  int32_t GetPosition() const { return Position_; }
  int32_t GetCapacity() const { return int32_t(Data_.size()); }

 private:
  uint8_t* Reserve(int32_t Count);
  TBytes Data_;
  int32_t Position_ = 0;
};

// The SSH-2 forms (a packet's payload is read through the base constructor
// over the payload bytes).
class TSSH2DataReader : public TSSHDataReader {
  AX_CLASS(TSSH2DataReader, TSSHDataReader)
 public:
  using TSSHDataReader::TSSHDataReader;
};

class TSSH2DataStream : public TSSHDataStream {
  AX_CLASS(TSSH2DataStream, TSSHDataStream)
 public:
  using TSSHDataStream::TSSHDataStream;
};

}  // namespace ax
