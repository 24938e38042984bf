// Stateless session tickets: the session's protocol, suite, session ID and
// master secret, encrypted (AES-128-CBC) and authenticated (HMAC-SHA-256)
// under process-wide keys that rotate once a day; the previous pair still
// opens tickets issued before the last rotation.
#pragma once

#include <cstdint>
#include <memory>

#include "security/tls/ScSSLTypes.h"

namespace ax {

constexpr int32_t SessionTicketSize = 192;
constexpr uint32_t TicketKeyRotationSeconds = 86400;

// One key pair: the 16-byte name carried in the ticket, the AES-128 key and
// an HMAC key of its own (a key is never used for both).
struct TScTicketKey {
  TBytes Name;
  TBytes CipherKey;
  TBytes MacKey;
};

// The current pair at time Now (seconds), rotating it when it is missing,
// older than a day, or the clock went back.
TScTicketKey GetTicketKeys(int64_t Now);
// The pair whose name starts Ticket (current or previous); false when none.
bool FindTicketKey(const TBytes& Ticket, TScTicketKey& Key);
// Drops both pairs (unit stop; tests).
void ClearTicketKeys();

// A new ticket for Session issued at Now: 192 bytes, creation time, age add
// and nonce filled; the session's ticket counter grows by one.
std::unique_ptr<TScNewSessionTicket> EncodeTicket(TScSSLSessionInfo& Session, uint32_t Lifetime,
                                                  int64_t Now);

// Opens Ticket.Ticket into Session. False (never an exception) for a short
// ticket, an unknown key, a MAC that differs (compared in constant time), a
// bad protocol or suite, a missing master secret, or an age outside the
// lifetime. In TLS 1.3 Ticket.Lifetime holds the client's obfuscated age
// (0 when absent).
bool DecodeTicketData(TScNewSessionTicket& Ticket, TScSSLSessionInfo& Session,
                      uint32_t Lifetime, int64_t Now);

}  // namespace ax
