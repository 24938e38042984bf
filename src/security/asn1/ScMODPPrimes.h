// The published MODP primes (RFC 2409 group 2, RFC 3526 groups 5 and 14 to
// 18), made at load; their generator is 2.
#pragma once

#include <cstdint>

#include "crypto/CRBigInteger.h"

namespace ax {

// The prime of 1024, 1536, 2048, 3072, 4096, 6144 or 8192 bits; another size
// raises seInvalidInputArgs.
const TBigInteger& MODPPrime(int32_t Bits);
inline const TBigInteger& MODPPrime1024() { return MODPPrime(1024); }
inline const TBigInteger& MODPPrime1536() { return MODPPrime(1536); }
inline const TBigInteger& MODPPrime2048() { return MODPPrime(2048); }
inline const TBigInteger& MODPPrime3072() { return MODPPrime(3072); }
inline const TBigInteger& MODPPrime4096() { return MODPPrime(4096); }
inline const TBigInteger& MODPPrime6144() { return MODPPrime(6144); }
inline const TBigInteger& MODPPrime8192() { return MODPPrime(8192); }

void InitMODPPrimes();
void DoneMODPPrimes();

}  // namespace ax
