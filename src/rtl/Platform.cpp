/*
 * Wraps Linux services: dladdr and realpath find the object that holds this code, getpwuid_r gives
 * the user name, getrandom gives secure bytes, and a 32-bit linear congruential generator serves
 * Random, Random64 and Random(). It also makes byte copies of the x87 80-bit long double. The
 * generator's single state word is an atomic that Randomize, SetRandSeed and every draw share.
 */
#include "rtl/Platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cstring>
#include <vector>

#include "rtl/Exceptions.h"

namespace ax {

// The 10-byte copies below hold only when long double is this type.
static_assert(LDBL_MANT_DIG == 64, "long double must be the x86 80-bit extended type");

std::string GetModuleName() {
  Dl_info Info{};
  // Taking the address of a function defined here makes dladdr report the object this code was
  // loaded from, not the main program.
  if (dladdr(reinterpret_cast<void*>(&GetModuleName), &Info) == 0 || !Info.dli_fname ||
      !*Info.dli_fname)
    return "";
  char Buf[PATH_MAX];
  if (realpath(Info.dli_fname, Buf)) return Buf;
  return Info.dli_fname;
}

std::string GetModulePath() {
  std::string Name = GetModuleName();
  size_t P = Name.rfind('/');
  // Keeps everything through the last slash: "/a/b/lib.so" gives "/a/b/". A name with no slash, or
  // an empty one, gives an empty string.
  return P == std::string::npos ? std::string() : Name.substr(0, P + 1);
}

std::string GetUserName() {
  uid_t Uid = getuid();
  long Size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when no limit is known, so 1024 bytes is the first try. Each ERANGE
  // doubles the buffer, up to 1 MiB.
  std::vector<char> Buf(Size > 0 ? static_cast<size_t>(Size) : 1024);
  for (;;) {
    passwd Pw;
    passwd* Result = nullptr;
    int Rc = getpwuid_r(Uid, &Pw, Buf.data(), Buf.size(), &Result);
    if (Rc == ERANGE && Buf.size() < (1u << 20)) {
      Buf.resize(Buf.size() * 2);
      continue;
    }
    if (Rc == 0 && Result && Result->pw_name) return Result->pw_name;
    return std::to_string(Uid);
  }
}

void SecureRandomBytes(void* Buffer, size_t Count) {
  auto* P = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t N = getrandom(P, Count, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw EOSError(std::string("getrandom failed: ") + strerror(errno));
    }
    P += N;
    Count -= static_cast<size_t>(N);
  }
}

// ---------------------------------------------------------------------------
// The general generator: a 32-bit linear congruential generator.

namespace {
constinit std::atomic<uint32_t> gRandSeed{0};

uint32_t NextSeed() {
  uint32_t Old = gRandSeed.load(std::memory_order_relaxed), New;
  // A compare-exchange loop, so concurrent draws each step the state exactly once. From seed 0 the
  // next state is 0 * 134775813 + 1 = 1, wrapping mod 2^32.
  do New = Old * 134775813u + 1u;
  while (!gRandSeed.compare_exchange_weak(Old, New, std::memory_order_relaxed));
  return New;
}
}  // namespace

int32_t Random(int32_t N) {
  if (N <= 0) return 0;
  // Maps the state to [0, N) by keeping the top 32 bits of state * N. State 134775814 with N = 10
  // gives 1347758140 >> 32 = 0.
  return static_cast<int32_t>((static_cast<uint64_t>(NextSeed()) * static_cast<uint32_t>(N)) >> 32);
}

int64_t Random64(int64_t N) {
  if (N <= 0) return 0;
  uint64_t R = (static_cast<uint64_t>(NextSeed()) << 32) | NextSeed();
  return static_cast<int64_t>((static_cast<unsigned __int128>(R) * static_cast<uint64_t>(N)) >> 64);
}

// Dividing by 2^32 keeps the result below 1: the largest state gives 1 - 2^-32.
double Random() { return static_cast<double>(NextSeed()) * (1.0 / 4294967296.0); }

void Randomize() {
  uint32_t Seed;
  SecureRandomBytes(&Seed, sizeof Seed);
  gRandSeed.store(Seed, std::memory_order_relaxed);
}

uint32_t GetRandSeed() { return gRandSeed.load(std::memory_order_relaxed); }
void SetRandSeed(uint32_t Seed) { gRandSeed.store(Seed, std::memory_order_relaxed); }

void InitRandom() { Randomize(); }

// ---------------------------------------------------------------------------
// Extended floats

TExtended80Rec ExtendedToBytes(long double Value) {
  TExtended80Rec R{};
  // Only the first 10 bytes of the long double's storage carry the value.
  std::memcpy(R.data(), &Value, R.size());
  return R;
}

long double BytesToExtended(const uint8_t* Bytes) {
  long double V = 0;  // the six padding bytes stay zero
  std::memcpy(&V, Bytes, 10);
  return V;
}

TExtended80Rec DoubleToExtendedBytes(double Value) { return ExtendedToBytes(static_cast<long double>(Value)); }

double ExtendedBytesToDouble(const uint8_t* Bytes) { return static_cast<double>(BytesToExtended(Bytes)); }

}  // namespace ax
