// Handshake messages out of handshake records: one record may hold several
// messages and one message may span several records, but never a change of
// keys, so no handshake bytes may be left over when the keys change.
#pragma once

#include <cstdint>
#include <vector>

#include "security/tls/ScRecordProtection.h"

namespace ax {

class THandshakeReassembly {
 public:
  // Adds the plaintext of one handshake record. An empty record is refused
  // with decode_error.
  void AddRecord(const uint8_t* Data, int32_t Count);
  // The next complete message (header and body), false when none is.
  bool NextMessage(TBytes& Message);
  // Called before keys change: a message begun under the old keys is
  // refused with unexpected_message.
  void CheckKeyChange() const;
  int32_t Pending() const { return int32_t(Buffer_.size() - Start_); }

 private:
  TBytes Buffer_;
  size_t Start_ = 0;
};

}  // namespace ax
