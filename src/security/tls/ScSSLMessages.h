// The bytes of TLS on the wire: the record and handshake headers, the typed
// big-endian reader and writer of handshake messages, the receive buffer of
// raw records and the description of a record being written.
#pragma once

#include <cstdint>

#include "security/tls/ScSSLTypes.h"

namespace ax {

constexpr int32_t RecordHeaderSize = 5;
constexpr int32_t HandshakeHeaderSize = 4;

// One handshake message: a 4-byte header (type, 24-bit body length) and its
// body. A received message reads from the caller's array in place.
class THandshakeMessage {
 public:
  static constexpr int32_t InitialCapacity = 18432;
  static constexpr int32_t GrowStep = 8192;

  // For writing: the body starts at 4, leaving room for the header.
  THandshakeMessage();
  // For reading the message that starts at Offset of Data; seInvalidInputArgs
  // when Data is too short for the header or the declared body.
  static THandshakeMessage CreateFromData(const TBytes& Data, int32_t Offset);

  void Reset(TScHandshakeType HandshakeType);
  void WriteHeader();
  void EnsureCapacity(int32_t Count);

  void WriteUInt8(uint8_t Value);
  int32_t WriteUInt16(uint16_t Value);  // the offset of its two bytes
  void WriteUInt24(uint32_t Value);
  void WriteUInt32(uint32_t Value);
  void WriteUInt64(uint64_t Value);
  void WriteBytes(const TBytes& Bytes);
  void WriteBuf(const uint8_t* Buffer, int32_t Count);
  void WriteVector8(const TBytes& Bytes);
  void WriteVector16(const TBytes& Bytes);
  void WriteVector24(const TBytes& Bytes);

  void Reserve(int32_t Count);
  // seInvalidInputArgs when Pos >= end.
  void SetUInt8(uint8_t Value, int32_t Pos);
  void SetUInt16(uint16_t Value, int32_t Pos);
  void SetUInt24(uint32_t Value, int32_t Pos);

  // Each raises seInvalidMessage, leaving the position, when it would pass the end.
  uint8_t ReadUInt8();
  uint16_t ReadUInt16();
  uint32_t ReadUInt24();
  uint32_t ReadUInt32();
  uint64_t ReadUInt64();
  TBytes ReadBytes(int32_t Count);
  void ReadBuf(uint8_t* Buffer, int32_t Count);
  void SkipBytes(int32_t Count);
  int32_t GetRestCount() const { return End_ - Position_; }
  // Narrows reading to the next Count bytes and answers the end to give back
  // to RestoreEnd; seInvalidMessage when fewer than Count remain.
  int32_t LimitTo(int32_t Count);
  void RestoreEnd(int32_t SavedEnd);

  TScHandshakeType HandshakeType() const { return HandshakeType_; }
  const TBytes& Buffer() const { return *Data_; }
  int32_t BodyStart() const { return BodyStart_; }
  int32_t Position() const { return Position_; }
  int32_t End() const { return End_; }
  int32_t Capacity() const { return Capacity_; }
  int32_t BodyLength() const { return End_ - BodyStart_; }

 private:
  const uint8_t* At(int32_t Width);  // checks and advances the read position
  uint8_t* Append(int32_t Count);

  TScHandshakeType HandshakeType_ = htNothing;
  TBytes Own_;
  const TBytes* Data_ = &Own_;
  int32_t BodyStart_ = HandshakeHeaderSize;
  int32_t Position_ = HandshakeHeaderSize;
  int32_t End_ = HandshakeHeaderSize;
  int32_t Capacity_ = 0;

 public:
  THandshakeMessage(const THandshakeMessage& O);
  THandshakeMessage& operator=(const THandshakeMessage&) = delete;
};

// The receive buffer of one connection: raw records accumulate and are
// decoded in place.
class TRecordMessage {
 public:
  static constexpr int32_t InitialSize = 55296;
  static constexpr int32_t CompactThreshold = 16384;

  TRecordMessage() : Buffer(InitialSize) {}
  void EnsureCapacity(int32_t Count);
  void Compact();
  // Rewrites the header of the current record at the read offset.
  void WriteHeader(int32_t Length);

  TScContentType ContentType = ctUnknown;
  uint8_t Major = 0;
  uint8_t Minor = 0;
  TBytes Buffer;
  int32_t ReadOffset = 0;
  int32_t DataEnd = 0;
  int32_t RecordLength = 0;
  int32_t PlaintextLength = 0;
};

struct TRecordMessageInfo {
  TScContentType ContentType = ctUnknown;
  uint8_t Major = 3;
  uint8_t Minor = 3;
  int32_t RecordLength = 0;
  int32_t FragmentLength = 0;
  // The 5 header bytes at Buffer[0..4]; seInvalidInputArgs when it is shorter.
  void WriteHeader(TBytes& Buffer, int32_t Length) const;
};

}  // namespace ax
