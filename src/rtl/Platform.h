// Services of the operating system: the path of the module that holds this
// code, the user name of the process, secure random bytes, the run time's
// general pseudo-random generator, and 80-bit extended floats as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ax {

// Full path (symbolic links resolved) of the shared object or executable
// that contains this library; empty when the dynamic linker cannot say.
std::string GetModuleName();
// Its directory, with a trailing "/"; empty when unknown.
std::string GetModulePath();

// Name of the user with the real user id of the process (from the user
// database, no subprocess); the numeric id as text when it has no entry.
std::string GetUserName();

// Fills Buffer with Count bytes from the kernel's random source (getrandom).
// Raises EOSError only when the kernel refuses.
void SecureRandomBytes(void* Buffer, size_t Count);

// The run time's general pseudo-random generator (not for keys, IVs or
// nonces; use SecureRandomBytes for those). Thread-safe.
// Random(N): an integer in [0, N) for N > 0, else 0.
int32_t Random(int32_t N);
int64_t Random64(int64_t N);
// A double in [0, 1).
double Random();
// Seeds the generator from the kernel's random source.
void Randomize();
// The seed, for reproducible sequences.
uint32_t GetRandSeed();
void SetRandSeed(uint32_t Seed);
// Unit initialisation of the run-time layer: Randomize.
void InitRandom();

// 80-bit extended floats in their 10-byte little-endian memory form (64-bit
// significand with explicit integer bit, 15-bit exponent, sign).
using TExtended80Rec = std::array<uint8_t, 10>;
TExtended80Rec ExtendedToBytes(long double Value);
long double BytesToExtended(const uint8_t* Bytes);  // reads 10 bytes
TExtended80Rec DoubleToExtendedBytes(double Value);
// Rounds to the nearest double (overflow gives an infinity).
double ExtendedBytesToDouble(const uint8_t* Bytes);

}  // namespace ax
