// Stateless session tickets: the session's protocol, suite, session ID and
// master secret, encrypted (AES-128-CBC) and authenticated (HMAC-SHA-256)
// under process-wide keys that rotate once a day; the previous pair still
// opens tickets issued before the last rotation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "security/tls/ScSSLTypes.h"

namespace ax {

// The application's hand in ticket making (all optional): it may make and
// open tickets itself, or keep the built-in format and supply the keys.
struct TScTicketEvents {
  // Fills the ticket's bytes for Session (time, lifetime, age add and nonce
  // are already set, the nonce in Session.TicketNonce too); the built-in
  // encryption is then skipped.
  std::function<void(const TScSSLSessionInfo& Session, TScNewSessionTicket& Ticket)>
      OnCreateNewSessionTicket;
  // Opens Ticket.Ticket into Session: its protocol, suite, master secret and
  // the rest, and in TLS 1.3 Session.TicketNonce as it was when the ticket
  // was made (without it the resumption key differs and the client's offer
  // is passed over: a full handshake follows). Sets Ticket.CreateTime and,
  // in TLS 1.3, Ticket.AgeAdd; the lifetime checks still follow.
  std::function<void(TScNewSessionTicket& Ticket, TScSSLSessionInfo& Session, bool& IsValid)>
      OnDecodeTicket;
  // The name (16 bytes) and secret that new tickets are made under.
  std::function<void(TBytes& TicketName, TBytes& Password)> OnGetTicketNameAndPassword;
  // The secret of the name a received ticket starts with; empty: unknown.
  std::function<void(const TBytes& Ticket, TBytes& Password)> OnGetPasswordByTicketName;
};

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
// With OnGetTicketNameAndPassword, the application's name and a cipher and
// a MAC key derived apart from its secret; a name of other than 16 bytes
// raises seInternalError.
TScTicketKey GetTicketKeys(int64_t Now, const TScTicketEvents* Events = nullptr);
// The pair whose name starts Ticket (current or previous; with
// OnGetPasswordByTicketName, the application's); false when none.
bool FindTicketKey(const TBytes& Ticket, TScTicketKey& Key, const TScTicketEvents* Events = nullptr);
// Drops both pairs (unit stop; tests).
void ClearTicketKeys();

// A new ticket for Session issued at Now: 192 bytes, creation time, age add
// and nonce filled; the session's ticket counter grows by one.
std::unique_ptr<TScNewSessionTicket> EncodeTicket(TScSSLSessionInfo& Session, uint32_t Lifetime,
                                                  int64_t Now,
                                                  const TScTicketEvents* Events = nullptr);

// Opens Ticket.Ticket into Session. False (never an exception) for a short
// ticket, an unknown key, a MAC that differs (compared in constant time), a
// bad protocol or suite, a missing master secret, or an age outside the
// lifetime. In TLS 1.3 Ticket.Lifetime holds the client's obfuscated age
// (0 when absent).
bool DecodeTicketData(TScNewSessionTicket& Ticket, TScSSLSessionInfo& Session,
                      uint32_t Lifetime, int64_t Now, const TScTicketEvents* Events = nullptr);

}  // namespace ax
