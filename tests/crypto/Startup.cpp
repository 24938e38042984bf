/*
 * Two hook functions start and stop the crypto layer through StartCrypto and StopCrypto.
 */
#include "crypto/CryptoLayer.h"

void AccessTestStartup() { ax::StartCrypto(); }
void AccessTestShutdown() { ax::StopCrypto(); }
