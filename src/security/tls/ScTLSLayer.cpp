// Load order of the ScTLS layer's units: the layer below first, then the
// shared finite-field primes of the TLS groups, then the store of the
// system's root certificates (its files are read on the first search), then the
// pool of web connections. The session-ticket keys
// are made on first use and dropped at the stop.
#include "security/tls/ScTLSLayer.h"

#include "security/keys/ScKeysLayer.h"
#include "security/tls/CRSecureConnection.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScSessionTickets.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace ax {

void StartScTLS() {
  StartScKeys();
  InitFFDHEPrimes();
  InitSystemCertificateStorage();
  InitSecureConnectionPool();
}

void StopScTLS() {
  DoneSecureConnectionPool();
  FreeSystemCertificateStorage();
  ClearTicketKeys();
  DoneFFDHEPrimes();
  StopScKeys();
}

}  // namespace ax
