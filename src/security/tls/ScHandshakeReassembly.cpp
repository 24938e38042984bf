/*
 * Appends handshake record plaintext to one buffer and hands out whole messages from a read
 * offset, Start_; the buffer is emptied only when a new record arrives after every byte before it
 * was taken.
 */
#include "security/tls/ScHandshakeReassembly.h"

namespace ax {

void THandshakeReassembly::AddRecord(const uint8_t* Data, int32_t Count) {
  if (Count <= 0 || !Data) throw EScAlertError(adDecodeError, seInvalidMessage);
  if (Start_ > 0 && Start_ == Buffer_.size()) {
    Buffer_.clear();
    Start_ = 0;
  }
  Buffer_.insert(Buffer_.end(), Data, Data + Count);
}

bool THandshakeReassembly::NextMessage(TBytes& Message) {
  const size_t Available = Buffer_.size() - Start_;
  if (Available < size_t(HandshakeHeaderSize)) return false;
  const uint8_t* P = Buffer_.data() + Start_;
  // A three-byte big-endian body length: header bytes 01 00 10 give 65,552.
  const size_t Length = (size_t(P[1]) << 16) | (size_t(P[2]) << 8) | P[3];
  if (Available < HandshakeHeaderSize + Length) return false;
  Message.assign(P, P + HandshakeHeaderSize + Length);
  Start_ += HandshakeHeaderSize + Length;
  return true;
}

void THandshakeReassembly::CheckKeyChange() const {
  if (Pending() != 0) throw EScAlertError(adUnexpectedMessage, seErrorHandshakeProcedure);
}

}  // namespace ax
