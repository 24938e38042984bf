// Load order of the ScTLS layer's units: the layer below first, then the
// shared finite-field primes of the TLS groups.
#include "security/tls/ScTLSLayer.h"

#include "security/keys/ScKeysLayer.h"
#include "security/tls/ScSSLTypes.h"

namespace ax {

void StartScTLS() {
  StartScKeys();
  InitFFDHEPrimes();
}

void StopScTLS() {
  DoneFFDHEPrimes();
  StopScKeys();
}

}  // namespace ax
