// CRFunctions: run-time helpers. A millisecond clock and tick intervals,
// events, thread identity and main-thread synchronisation, method
// comparison, class tests with the IsClass hook, pointer arithmetic,
// variant arrays and the safe-array check, the module's own file name and
// directory, the process user name, and float bit conversions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/Object.h"
#include "rtl/Threads.h"  // IsMainThread, TEvent, TThread
#include "rtl/Variant.h"

namespace ax {

// ---------------------------------------------------------------------------
// Clock and ticks

// Milliseconds of a monotonic clock: intervals between two readings do not
// jump when the system clock is set. Callers that keep 32-bit ticks keep
// the low 32 bits.
int64_t GetTickCountMs() noexcept;
// EndTick - StartTick, counting through the wrap of 2^32.
inline uint32_t GetTickInterval(uint32_t StartTick, uint32_t EndTick) noexcept {
  return EndTick - StartTick;
}
inline int64_t GetTickInterval64(int64_t StartTick, int64_t EndTick) noexcept {
  return int64_t(uint64_t(EndTick) - uint64_t(StartTick));
}

// ---------------------------------------------------------------------------
// Events, threads and methods

// A manual-reset event, signalled when InitialState is true; the caller owns it.
std::unique_ptr<TEvent> CreateEvent(bool InitialState);
inline bool IsCurrentThread(TThreadID ThreadId) noexcept {
  return GetCurrentThreadId() == ThreadId;
}
// Runs Proc on the main thread and returns when it has run.
void SynchronizeProc(const std::function<void()>& Proc);
template <class Sig>
void SynchronizeMethod(const TMethod<Sig>& Method) {
  TThread::Synchronize([&Method] { Method(); });
}
// Equal code and equal object.
template <class Sig>
bool SameMethod(const TMethod<Sig>& M1, const TMethod<Sig>& M2) noexcept {
  return M1.Data == M2.Data && M1.Code == M2.Code;
}

// ---------------------------------------------------------------------------
// Class tests

using TIsClassFunction = bool (*)(const TObject* Obj, const TClass* AClass);
// The class test the other layers use; set by the unit's initialisation
// (IsClassByClassName inside a shared library, IsClassInherits otherwise)
// unless already set.
extern TIsClassFunction IsClass;

// Obj and AClass are not null and Obj's class is AClass or descends from it.
bool IsClassInherits(const TObject* Obj, const TClass* AClass) noexcept;
// Obj is not null and its class or an ancestor has exactly this name.
bool IsClassByName(const TObject* Obj, const std::string& ClassName) noexcept;
bool IsClassByClassName(const TObject* Obj, const TClass* AClass) noexcept;

// Whether this code was loaded as a shared library (not linked into the
// program itself).
bool RunsInSharedLibrary() noexcept;

// Unit initialisation and finalisation.
void InitCRFunctions();
void DoneCRFunctions();

// ---------------------------------------------------------------------------
// Pointers and integers

inline void* PtrOffset(void* P, int32_t Offset) noexcept {
  return static_cast<uint8_t*>(P) + intptr_t(Offset);
}
inline const void* PtrOffset(const void* P, int32_t Offset) noexcept {
  return static_cast<const uint8_t*>(P) + intptr_t(Offset);
}
inline int64_t PtrDiff(const void* P1, const void* P2) noexcept {
  return int64_t(uintptr_t(P1) - uintptr_t(P2));
}
inline int32_t PtrCompare(const void* P1, const void* P2) noexcept {
  uintptr_t A = uintptr_t(P1), B = uintptr_t(P2);
  return A > B ? 1 : A < B ? -1 : 0;
}
inline int32_t PtrCompare(const void* P1, int64_t Offset1, const void* P2,
                          int64_t Offset2) noexcept {
  return PtrCompare(reinterpret_cast<const void*>(uintptr_t(P1) + uintptr_t(Offset1)),
                    reinterpret_cast<const void*>(uintptr_t(P2) + uintptr_t(Offset2)));
}
inline int32_t PtrCompare(const void* P1, int32_t Offset1, const void* P2,
                          int32_t Offset2) noexcept {
  return PtrCompare(P1, int64_t(Offset1), P2, int64_t(Offset2));
}
inline uint32_t ReverseBytes32(uint32_t Value) noexcept { return __builtin_bswap32(Value); }

// ---------------------------------------------------------------------------
// Object assignment

// Dest->Assign(Source); its errors pass to the caller.
void AssignPersistent(const TPersistent* Source, TPersistent* Dest);

// ---------------------------------------------------------------------------
// Variant arrays and safe-array codes

// A new variant array: a low and a high bound per dimension.
Variant CreateVariantArray(const std::vector<int32_t>& Bounds, uint16_t VarType);
// Code when not negative; otherwise RaiseSafeArrayError(Code).
int32_t CheckSafeArrayResult(int32_t Code);
// ESafeArrayBoundsError "Variant array bounds error" for 0x8002000B,
// ESafeArrayLockedError "Variant array locked" for 0x8002000D, otherwise
// ESafeArrayError with the default text; each carries Code.
[[noreturn]] void RaiseSafeArrayError(int32_t Code);

// ---------------------------------------------------------------------------
// Module and process

// The file name (without directory) of the shared object or program that
// holds this code, symbolic links resolved; empty when unknown.
std::string ModuleFileName();
// Its directory with a trailing "/"; empty when unknown.
std::string ModuleDirectory();
// The name of the user that owns the process ("root" for user id 0), read
// from the user database; the numeric id as text when it has no entry.
std::string GetProcessUserName();

// ---------------------------------------------------------------------------
// Float bit conversions

class CRBitConverter {
 public:
  CRBitConverter() = delete;
  static float Int32BitsToSingle(int32_t Value) noexcept;
  static int32_t SingleToInt32Bits(float Value) noexcept;
  // The 80-bit float in the first 10 bytes (little-endian memory form);
  // fewer than 10 bytes raise EArgumentException "Invalid input arguments".
  static long double BytesToExtended(const TBytes& Bytes);
  static TBytes ExtendedToBytes(long double Value);
};

// A thread class with nothing of its own.
class TFakeThread : public TThread {
  AX_CLASS(TFakeThread, TThread)
 public:
  using TThread::TThread;

 protected:
  void Execute() override {}
};

}  // namespace ax
