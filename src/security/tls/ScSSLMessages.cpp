/*
 * Reads and writes handshake messages in one byte buffer, which is either the message's own vector
 * (Own_) or caller-owned bytes that Data_ points to. To write, call Reset, append fields at End_
 * with the Write calls, patch placeholders with the Set calls, then call WriteHeader last. To
 * read, CreateFromData points at received bytes; every read goes through At, which moves Position_
 * and stops at End_, and LimitTo and RestoreEnd narrow End_ around a nested block. TRecordMessage
 * keeps a growable buffer read from ReadOffset up to DataEnd, and both record classes write the
 * same five-byte record header.
 */
#include "security/tls/ScSSLMessages.h"

#include <algorithm>
#include <cstring>

#include "crypto/ScConsts.h"

namespace ax {

THandshakeMessage::THandshakeMessage() : Own_(InitialCapacity), Capacity_(InitialCapacity) {}

// If the source owned its buffer, the copy points Data_ at its own copy of that buffer; otherwise
// both messages share the caller's bytes, which must outlive the copy.
THandshakeMessage::THandshakeMessage(const THandshakeMessage& O)
    : HandshakeType_(O.HandshakeType_),
      Own_(O.Own_),
      Data_(O.Data_ == &O.Own_ ? &Own_ : O.Data_),
      BodyStart_(O.BodyStart_),
      Position_(O.Position_),
      End_(O.End_),
      Capacity_(O.Capacity_) {}

// Takes the body length from the three bytes after the type byte at Offset. For example, bytes 01
// 00 00 2A give Length 42, so End_ is BodyStart_ + 42. Data is referenced, not copied.
THandshakeMessage THandshakeMessage::CreateFromData(const TBytes& Data, int32_t Offset) {
  if (Offset < 0 || size_t(Offset) + HandshakeHeaderSize > Data.size())
    throw EScError(seInvalidInputArgs);
  const uint32_t Length = (uint32_t(Data[Offset + 1]) << 16) |
                          (uint32_t(Data[Offset + 2]) << 8) | Data[Offset + 3];
  if (size_t(Offset) + HandshakeHeaderSize + Length > Data.size())
    throw EScError(seInvalidInputArgs);
  THandshakeMessage M;
  // Emptying Own_ keeps Data_ != &Own_, so EnsureCapacity, the Set calls and WriteHeader all
  // refuse to change the received bytes.
  M.Own_.clear();
  M.Own_.shrink_to_fit();
  M.Capacity_ = 0;
  M.Data_ = &Data;
  M.HandshakeType_ = TScLayersHelper::GetHandshakeType(Data[Offset]);
  M.BodyStart_ = M.Position_ = Offset + HandshakeHeaderSize;
  M.End_ = M.BodyStart_ + int32_t(Length);
  return M;
}

void THandshakeMessage::Reset(TScHandshakeType HandshakeType) {
  // Header bytes stay reserved at the start of the buffer; WriteHeader fills them once the body is
  // complete.
  if (Data_ != &Own_) {  // a received message becomes a writable one
    Own_.assign(InitialCapacity, 0);
    Capacity_ = InitialCapacity;
    Data_ = &Own_;
  }
  HandshakeType_ = HandshakeType;
  BodyStart_ = Position_ = End_ = HandshakeHeaderSize;
}

// Must come after the last body write, because the length is taken from End_ - BodyStart_ at call
// time.
void THandshakeMessage::WriteHeader() {
  if (Data_ != &Own_) throw EScError(seInvalidInputArgs);
  const uint32_t Length = uint32_t(End_ - BodyStart_);
  Own_[0] = TScLayersHelper::HandshakeTypeCode(HandshakeType_);
  Own_[1] = uint8_t(Length >> 16);
  Own_[2] = uint8_t(Length >> 8);
  Own_[3] = uint8_t(Length);
}

// Need is computed in 64 bits so that End_ + Count cannot overflow. Growth is at least GrowStep:
// with Capacity_ 100, End_ 98 and Count 5, Need is 103 and the buffer grows by max(3, GrowStep).
void THandshakeMessage::EnsureCapacity(int32_t Count) {
  if (Count < 0) throw EScError(seInvalidInputArgs);
  if (Data_ != &Own_) throw EScError(seInvalidInputArgs);  // received messages are read-only
  const int64_t Need = int64_t(End_) + Count;
  if (Need > Capacity_) {
    const int64_t Grown = Capacity_ + std::max<int64_t>(Need - Capacity_, GrowStep);
    if (Grown > INT32_MAX) throw EScError(seInvalidInputArgs);
    Capacity_ = int32_t(Grown);
    Own_.resize(size_t(Capacity_));
  }
}

uint8_t* THandshakeMessage::Append(int32_t Count) {
  EnsureCapacity(Count);
  uint8_t* P = Own_.data() + End_;
  End_ += Count;
  return P;
}

void THandshakeMessage::WriteUInt8(uint8_t Value) { *Append(1) = Value; }

// Returns the field's offset so a length placeholder written here can later be filled with
// SetUInt16.
int32_t THandshakeMessage::WriteUInt16(uint16_t Value) {
  uint8_t* P = Append(2);
  P[0] = uint8_t(Value >> 8);
  P[1] = uint8_t(Value);
  return End_ - 2;
}

void THandshakeMessage::WriteUInt24(uint32_t Value) {
  uint8_t* P = Append(3);
  P[0] = uint8_t(Value >> 16);
  P[1] = uint8_t(Value >> 8);
  P[2] = uint8_t(Value);
}

void THandshakeMessage::WriteUInt32(uint32_t Value) {
  uint8_t* P = Append(4);
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(Value >> (24 - 8 * I));
}

void THandshakeMessage::WriteUInt64(uint64_t Value) {
  uint8_t* P = Append(8);
  for (int I = 0; I < 8; ++I) P[I] = uint8_t(Value >> (56 - 8 * I));
}

void THandshakeMessage::WriteBytes(const TBytes& Bytes) {
  WriteBuf(Bytes.data(), int32_t(Bytes.size()));
}

void THandshakeMessage::WriteBuf(const uint8_t* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) throw EScError(seInvalidInputArgs);
  if (Count > 0) std::memcpy(Append(Count), Buffer, size_t(Count));
}

// The written length is the size modulo 256, and only that many bytes follow: a 300-byte input
// writes length 44 and its first 44 bytes. WriteVector16 and WriteVector24 mask the same way.
void THandshakeMessage::WriteVector8(const TBytes& Bytes) {
  const int32_t N = int32_t(Bytes.size() & 0xFF);
  WriteUInt8(uint8_t(N));
  WriteBuf(Bytes.data(), N);
}

void THandshakeMessage::WriteVector16(const TBytes& Bytes) {
  const int32_t N = int32_t(Bytes.size() & 0xFFFF);
  WriteUInt16(uint16_t(N));
  WriteBuf(Bytes.data(), N);
}

void THandshakeMessage::WriteVector24(const TBytes& Bytes) {
  const int32_t N = int32_t(Bytes.size() & 0xFFFFFF);
  WriteUInt24(uint32_t(N));
  WriteBuf(Bytes.data(), N);
}

// Zero-filled placeholder bytes, meant to be overwritten later through the Set calls.
void THandshakeMessage::Reserve(int32_t Count) {
  uint8_t* P = Append(Count);
  std::memset(P, 0, size_t(Count));
}

void THandshakeMessage::SetUInt8(uint8_t Value, int32_t Pos) {
  if (Pos < 0 || Pos >= End_ || Data_ != &Own_) throw EScError(seInvalidInputArgs);
  Own_[Pos] = Value;
}

void THandshakeMessage::SetUInt16(uint16_t Value, int32_t Pos) {
  // Pos < end is the documented check; the second byte must also lie inside.
  if (Pos < 0 || Pos >= End_ || Pos + 2 > Capacity_ || Data_ != &Own_)
    throw EScError(seInvalidInputArgs);
  Own_[Pos] = uint8_t(Value >> 8);
  Own_[Pos + 1] = uint8_t(Value);
}

void THandshakeMessage::SetUInt24(uint32_t Value, int32_t Pos) {
  if (Pos < 0 || Pos >= End_ || Pos + 3 > Capacity_ || Data_ != &Own_)
    throw EScError(seInvalidInputArgs);
  Own_[Pos] = uint8_t(Value >> 16);
  Own_[Pos + 1] = uint8_t(Value >> 8);
  Own_[Pos + 2] = uint8_t(Value);
}

// Bounds are checked against End_, not the buffer size, so a LimitTo window also bounds nested
// reads; a truncated or over-long field raises seInvalidMessage.
const uint8_t* THandshakeMessage::At(int32_t Width) {
  if (Width < 0 || Width > End_ - Position_) throw EScError(seInvalidMessage);
  const uint8_t* P = Data_->data() + Position_;
  Position_ += Width;
  return P;
}

uint8_t THandshakeMessage::ReadUInt8() { return *At(1); }

uint16_t THandshakeMessage::ReadUInt16() {
  const uint8_t* P = At(2);
  return uint16_t((P[0] << 8) | P[1]);
}

uint32_t THandshakeMessage::ReadUInt24() {
  const uint8_t* P = At(3);
  return (uint32_t(P[0]) << 16) | (uint32_t(P[1]) << 8) | P[2];
}

uint32_t THandshakeMessage::ReadUInt32() {
  const uint8_t* P = At(4);
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | P[3];
}

uint64_t THandshakeMessage::ReadUInt64() {
  const uint8_t* P = At(8);
  uint64_t V = 0;
  for (int I = 0; I < 8; ++I) V = (V << 8) | P[I];
  return V;
}

TBytes THandshakeMessage::ReadBytes(int32_t Count) {
  const uint8_t* P = At(Count);
  return TBytes(P, P + Count);
}

void THandshakeMessage::ReadBuf(uint8_t* Buffer, int32_t Count) {
  if (Count > 0 && !Buffer) throw EScError(seInvalidInputArgs);
  const uint8_t* P = At(Count);
  if (Count > 0) std::memcpy(Buffer, P, size_t(Count));
}

// Returns the old End_, which the caller passes to RestoreEnd once the nested block has been read.
int32_t THandshakeMessage::LimitTo(int32_t Count) {
  if (Count < 0 || Count > End_ - Position_) throw EScError(seInvalidMessage);
  const int32_t Saved = End_;
  End_ = Position_ + Count;
  return Saved;
}

// SavedEnd may not lie before the current read position or past the underlying buffer.
void THandshakeMessage::RestoreEnd(int32_t SavedEnd) {
  if (SavedEnd < Position_ || size_t(SavedEnd) > Data_->size())
    throw EScError(seInvalidInputArgs);
  End_ = SavedEnd;
}

// Skips through At so that skipping past End_ raises seInvalidMessage, as a read would.
void THandshakeMessage::SkipBytes(int32_t Count) { At(Count); }

// --- TRecordMessage ---

void TRecordMessage::EnsureCapacity(int32_t Count) {
  // The buffer grows exactly to DataEnd + Count and never shrinks.
  if (Count < 0) throw EScError(seInvalidInputArgs);
  const size_t Need = size_t(DataEnd) + size_t(Count);
  if (Buffer.size() < Need) Buffer.resize(Need);
}

void TRecordMessage::Compact() {
  // When everything has been read, both offsets reset for free. Otherwise unread bytes move to the
  // front only once ReadOffset reaches CompactThreshold, so small reads do not each pay for a
  // memmove.
  if (ReadOffset >= DataEnd) {
    ReadOffset = DataEnd = 0;
  } else if (ReadOffset >= CompactThreshold) {
    std::memmove(Buffer.data(), Buffer.data() + ReadOffset, size_t(DataEnd - ReadOffset));
    DataEnd -= ReadOffset;
    ReadOffset = 0;
  }
}

// Writes the five-byte record header (content type, version major and minor, 16-bit big-endian
// length) at ReadOffset.
void TRecordMessage::WriteHeader(int32_t Length) {
  if (ReadOffset < 0 || size_t(ReadOffset) + RecordHeaderSize > Buffer.size() || Length < 0 ||
      Length > 0xFFFF)
    throw EScError(seInvalidInputArgs);
  uint8_t* P = Buffer.data() + ReadOffset;
  P[0] = TScLayersHelper::ContentTypeCode(ContentType);
  P[1] = Major;
  P[2] = Minor;
  P[3] = uint8_t(Length >> 8);
  P[4] = uint8_t(Length);
}

// Writes the same header layout at the start of Buffer rather than at a read offset.
void TRecordMessageInfo::WriteHeader(TBytes& Buffer, int32_t Length) const {
  if (Buffer.size() < size_t(RecordHeaderSize) || Length < 0 || Length > 0xFFFF)
    throw EScError(seInvalidInputArgs);
  Buffer[0] = TScLayersHelper::ContentTypeCode(ContentType);
  Buffer[1] = Major;
  Buffer[2] = Minor;
  Buffer[3] = uint8_t(Length >> 8);
  Buffer[4] = uint8_t(Length);
}

}  // namespace ax
