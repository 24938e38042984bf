// Load order of the ScTLS layer's units: the layer below first, then the
// shared finite-field primes of the TLS groups. The session-ticket keys
// are made on first use and dropped at the stop.
#include "security/tls/ScTLSLayer.h"

#include "security/keys/ScKeysLayer.h"
#include "security/tls/CRSecureConnection.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScSessionTickets.h"

namespace ax {

void StartScTLS() {
  StartScKeys();
  InitFFDHEPrimes();
  InitSecureConnectionPool();
}

void StopScTLS() {
  DoneSecureConnectionPool();
  ClearTicketKeys();
  DoneFFDHEPrimes();
  StopScKeys();
}

}  // namespace ax
