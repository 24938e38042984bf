// CRFunctions: run-time helpers.
#include "core/CRFunctions.Runtime.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "core/CRFunctions.Text.h"  // SInvalidInputArgs
#include "rtl/Platform.h"

namespace ax {

// Starts out null, so InitCRFunctions must run before any caller uses IsClass.
TIsClassFunction IsClass = nullptr;

// The 64-bit count is returned whole. Callers that keep 32-bit ticks truncate it, and
// GetTickInterval then counts across the wrap.
int64_t GetTickCountMs() noexcept { return int64_t(GetTickCount64()); }

// Ownership passes to the caller, and the event ends with the returned pointer.
std::unique_ptr<TEvent> CreateEvent(bool InitialState) {
  return std::make_unique<TEvent>(true, InitialState);
}

void SynchronizeProc(const std::function<void()>& Proc) { TThread::Synchronize(Proc); }

// ---------------------------------------------------------------------------
// Class tests

bool IsClassInherits(const TObject* Obj, const TClass* AClass) noexcept {
  return Obj && AClass && Obj->InheritsFrom(AClass);
}

// Walks from Obj's own class up through the Parent links and compares names as text, so a
// same-named class anywhere in the chain matches. Classes without a name are skipped.
bool IsClassByName(const TObject* Obj, const std::string& ClassName) noexcept {
  if (!Obj) return false;
  for (const TClass* C = Obj->ClassType(); C; C = C->Parent)
    if (C->Name && ClassName == C->Name) return true;
  return false;
}

// Compares by name, not by class record. InitCRFunctions installs this test when the code runs in
// a shared library. A null or unnamed AClass gives false.
bool IsClassByClassName(const TObject* Obj, const TClass* AClass) noexcept {
  if (!Obj || !AClass || !AClass->Name) return false;
  return IsClassByName(Obj, AClass->Name);
}

// Compares this module's path with the resolved path of the running executable, and any difference
// means another module holds the code. An unknown module name or a failed realpath both answer
// false.
bool RunsInSharedLibrary() noexcept {
  std::string Module = GetModuleName();
  if (Module.empty()) return false;
  char Exe[PATH_MAX];
  if (!realpath("/proc/self/exe", Exe)) return false;
  return Module != Exe;
}

void InitCRFunctions() {
  // A test installed before initialisation is kept rather than replaced.
  if (!IsClass) IsClass = RunsInSharedLibrary() ? IsClassByClassName : IsClassInherits;
}

// Afterwards IsClass is null again, and a later InitCRFunctions chooses anew.
void DoneCRFunctions() { IsClass = nullptr; }

// ---------------------------------------------------------------------------
// Object assignment, variant arrays, safe-array codes

void AssignPersistent(const TPersistent* Source, TPersistent* Dest) { Dest->Assign(Source); }

Variant CreateVariantArray(const std::vector<int32_t>& Bounds, uint16_t VarType) {
  return VarArrayCreate(Bounds, VarType);
}

// Failure codes have the sign bit set and raise. Non-negative codes pass through unchanged.
int32_t CheckSafeArrayResult(int32_t Code) {
  if (Code < 0) RaiseSafeArrayError(Code);
  return Code;
}

void RaiseSafeArrayError(int32_t Code) {
  // The unsigned cast lets the cases be written as the hexadecimal codes, while each exception
  // still carries the signed Code.
  switch (uint32_t(Code)) {
    case 0x8002000Bu:
      throw ESafeArrayBoundsError(Code, "Variant array bounds error");
    case 0x8002000Du:
      throw ESafeArrayLockedError(Code, "Variant array locked");
    default:
      throw ESafeArrayError(Code);
  }
}

// ---------------------------------------------------------------------------
// Module and process

std::string ModuleFileName() {
  // Cuts after the last slash. A name without a slash comes back whole, and an empty name stays
  // empty.
  std::string Name = GetModuleName();
  size_t P = Name.rfind('/');
  return P == std::string::npos ? Name : Name.substr(P + 1);
}

std::string ModuleDirectory() { return GetModulePath(); }

std::string GetProcessUserName() {
  // User id 0 is answered without a user-database lookup.
  if (getuid() == 0) return "root";
  return GetUserName();
}

// ---------------------------------------------------------------------------
// CRBitConverter

float CRBitConverter::Int32BitsToSingle(int32_t Value) noexcept {
  // The four bytes are copied unchanged, so the float has exactly the given bit pattern:
  // 0x3F800000 gives 1.0f.
  float F;
  std::memcpy(&F, &Value, sizeof F);
  return F;
}

int32_t CRBitConverter::SingleToInt32Bits(float Value) noexcept {
  int32_t I;
  std::memcpy(&I, &Value, sizeof I);
  return I;
}

long double CRBitConverter::BytesToExtended(const TBytes& Bytes) {
  // The length is checked before the raw ten-byte read, and bytes after the tenth are ignored.
  if (Bytes.size() < 10) throw EArgumentException(SInvalidInputArgs);
  return ax::BytesToExtended(Bytes.data());
}

TBytes CRBitConverter::ExtendedToBytes(long double Value) {
  // The ten-byte record is copied into a new byte array in memory order.
  TExtended80Rec R = ax::ExtendedToBytes(Value);
  return TBytes(R.begin(), R.end());
}

}  // namespace ax
