// Collations: descriptors, the per-connection manager and "UniNoCase".
#include "sqlite/LiteClassesVirtual.h"

#include <cstring>
#include <cwctype>
#include <exception>

#include "core/CREncoding.h"

namespace ax {

int32_t UniNoCaseCompare(const std::u16string& Str1, const std::u16string& Str2) {
  const size_t N = Str1.size() < Str2.size() ? Str1.size() : Str2.size();
  for (size_t I = 0; I < N; ++I) {
    // Each code unit on its own: halves of a surrogate pair stay as they are.
    uint16_t A = static_cast<uint16_t>(std::towupper(static_cast<wint_t>(Str1[I])));
    uint16_t B = static_cast<uint16_t>(std::towupper(static_cast<wint_t>(Str2[I])));
    if (A != B) return A > B ? 1 : -1;
  }
  if (Str1.size() == Str2.size()) return 0;
  return Str1.size() > Str2.size() ? 1 : -1;
}

// ---------------------------------------------------------------------------
// TCustomLiteCollationDesc

TCustomLiteCollationDesc::TCustomLiteCollationDesc(TSQLiteConnection* AConnection,
                                                   const std::string& AName)
    : Connection(AConnection), Name(AName) {
  TextEncoding = (Connection && Connection->UsesUtf8Text()) ? SQLITE_UTF16 : SQLITE_UTF8;
}

void TCustomLiteCollationDesc::RegisterCollation() {
  TSQLite3API& A = *Connection->GetAPI();
  Connection->Check(A.sqlite3_create_collation(A.Handle, Name.c_str(), TextEncoding, this,
                                               &LiteCollationThunk));
  Registered_ = true;
}

void TCustomLiteCollationDesc::UnregisterCollation() {
  if (!Connection || !Connection->GetConnected()) {
    Registered_ = false;
    return;
  }
  TSQLite3API& A = *Connection->GetAPI();
  Connection->Check(A.sqlite3_create_collation(A.Handle, Name.c_str(), TextEncoding, nullptr,
                                               nullptr));
  Registered_ = false;
}

std::u16string TCustomLiteCollationDesc::WideKey(int32_t Length, const void* Key) {
  if (!Key || Length <= 0) return std::u16string();
  std::u16string R(size_t(Length) / 2, u'\0');
  // The engine's buffer need not be aligned for 16-bit reads.
  std::memcpy(R.data(), Key, R.size() * 2);
  return R;
}

namespace {

// The 8-bit form of a key into Out: program strings hold UTF-8. A UTF-16
// key of ASCII characters alone (a date, a number) is narrowed unit by unit.
void NarrowKey(bool Wide, int32_t Length, const void* Key,
               std::u16string (*WideKey)(int32_t, const void*), std::string& Out) {
  Out.clear();
  if (!Key || Length <= 0) return;
  const auto* P = static_cast<const char*>(Key);
  if (!Wide) {
    Out.assign(P, size_t(Length));
    return;
  }
  const size_t Units = size_t(Length) / 2;
  Out.resize(Units);
  for (size_t I = 0; I < Units; ++I) {
    // The engine's buffer need not be aligned for 16-bit reads.
    char16_t C;
    std::memcpy(&C, P + 2 * I, sizeof C);
    if (C >= 0x80) {
      Out = Utf16ToUtf8(WideKey(Length, Key));
      return;
    }
    Out[I] = char(C);
  }
}

template <class Routine, class Method, class Str>
int32_t CallCompare(const Routine& R, const Method& M, const Str& S1, const Str& S2) {
  if (M) return M(S1, S2);
  if (R) return R(S1, S2);
  return 0;
}

}  // namespace

int32_t TCustomLiteCollationDesc::CompareNarrow(int32_t Length1, const void* Key1,
                                                int32_t Length2, const void* Key2,
                                                TLiteCollation Routine,
                                                const TLiteCollationMethod& Method) {
  if (Comparing_) {
    std::string S1, S2;
    NarrowKey(WideKeys(), Length1, Key1, &WideKey, S1);
    NarrowKey(WideKeys(), Length2, Key2, &WideKey, S2);
    return CallCompare(Routine, Method, S1, S2);
  }
  struct TInUse {
    bool& Flag;
    explicit TInUse(bool& F) : Flag(F) { Flag = true; }
    ~TInUse() { Flag = false; }
  } InUse(Comparing_);
  NarrowKey(WideKeys(), Length1, Key1, &WideKey, Narrow1_);
  NarrowKey(WideKeys(), Length2, Key2, &WideKey, Narrow2_);
  return CallCompare(Routine, Method, Narrow1_, Narrow2_);
}

// ---------------------------------------------------------------------------
// The concrete descriptors

TLiteCollationDesc::TLiteCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                       TLiteCollation ARoutine)
    : TCustomLiteCollationDesc(AConnection, AName), Routine(ARoutine) {}

TLiteCollationDesc::TLiteCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                       TLiteCollationMethod AMethod)
    : TCustomLiteCollationDesc(AConnection, AName), Method(std::move(AMethod)) {}

int32_t TLiteCollationDesc::DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                                      const void* Key2) {
  return CompareNarrow(Length1, Key1, Length2, Key2, Routine, Method);
}

TLiteAnsiCollationDesc::TLiteAnsiCollationDesc(TSQLiteConnection* AConnection,
                                               const std::string& AName,
                                               TLiteAnsiCollation ARoutine)
    : TCustomLiteCollationDesc(AConnection, AName), Routine(ARoutine) {}

TLiteAnsiCollationDesc::TLiteAnsiCollationDesc(TSQLiteConnection* AConnection,
                                               const std::string& AName,
                                               TLiteAnsiCollationMethod AMethod)
    : TCustomLiteCollationDesc(AConnection, AName), Method(std::move(AMethod)) {}

int32_t TLiteAnsiCollationDesc::DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                                          const void* Key2) {
  return CompareNarrow(Length1, Key1, Length2, Key2, Routine, Method);
}

TLiteWideCollationDesc::TLiteWideCollationDesc(TSQLiteConnection* AConnection,
                                               const std::string& AName,
                                               TLiteWideCollation ARoutine)
    : TCustomLiteCollationDesc(AConnection, AName), Routine(ARoutine) {}

TLiteWideCollationDesc::TLiteWideCollationDesc(TSQLiteConnection* AConnection,
                                               const std::string& AName,
                                               TLiteWideCollationMethod AMethod)
    : TCustomLiteCollationDesc(AConnection, AName), Method(std::move(AMethod)) {}

int32_t TLiteWideCollationDesc::DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                                          const void* Key2) {
  std::u16string S1, S2;
  if (WideKeys()) {
    S1 = WideKey(Length1, Key1);
    S2 = WideKey(Length2, Key2);
  } else {
    // 8-bit text passes byte for byte: it came from the 8-bit code page.
    TBytes B1(static_cast<const uint8_t*>(Key1), static_cast<const uint8_t*>(Key1) +
                                                      (Key1 && Length1 > 0 ? Length1 : 0));
    TBytes B2(static_cast<const uint8_t*>(Key2), static_cast<const uint8_t*>(Key2) +
                                                      (Key2 && Length2 > 0 ? Length2 : 0));
    S1 = B1.empty() ? std::u16string() : Encoding::GetANSI()->GetWideString(B1);
    S2 = B2.empty() ? std::u16string() : Encoding::GetANSI()->GetWideString(B2);
  }
  return CallCompare(Routine, Method, S1, S2);
}

// ---------------------------------------------------------------------------
// The engine's callback

extern "C" int LiteCollationThunk(void* Arg, int Length1, const void* Key1, int Length2,
                                  const void* Key2) {
  auto* Desc = static_cast<TCustomLiteCollationDesc*>(Arg);
  if (!Desc) return 0;
  int32_t Result = 0;
  std::exception_ptr Error;
  if (CatchAll([&] { Result = Desc->DoCompare(Length1, Key1, Length2, Key2); }, &Error))
    return Result;
  // The engine has no way to fail a comparison: keep the exception for the
  // caller of the engine and stop the statement.
  TSQLiteConnection* C = Desc->GetConnection();
  if (C) {
    C->SetCallbackError(Error);
    if (C->GetAPI() && C->GetDatabaseHandle()) C->GetAPI()->sqlite3_interrupt(C->GetDatabaseHandle());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TSQLiteCollationManager

TSQLiteCollationManager::~TSQLiteCollationManager() {
  try {
    UnregisterAll();
  } catch (...) {
  }
}

void TSQLiteCollationManager::AddCollation(std::unique_ptr<TCustomLiteCollationDesc> Desc) {
  if (!Desc) return;
  if (TCustomLiteCollationDesc* Old = FindCollation(Desc->GetName())) RemoveCollation(Old);
  if (Connection && Connection->GetConnected()) Desc->RegisterCollation();
  List.Add(Desc.release());
}

TCustomLiteCollationDesc* TSQLiteCollationManager::FindCollation(const std::string& Name) const {
  for (int32_t I = 0; I < List.Count(); ++I) {
    TCustomLiteCollationDesc* D = GetItem(I);
    if (D->GetName() == Name) return D;
  }
  return nullptr;
}

void TSQLiteCollationManager::RemoveCollation(TCustomLiteCollationDesc* Desc) {
  if (!Desc || List.IndexOf(Desc) < 0) return;
  // The engine must let go of the descriptor before it is freed.
  Desc->UnregisterCollation();
  List.Remove(Desc);
}

void TSQLiteCollationManager::RegisterCollation(const std::string& Name, TLiteCollation Routine) {
  AddCollation(std::make_unique<TLiteCollationDesc>(Connection, Name, Routine));
}

void TSQLiteCollationManager::RegisterCollation(const std::string& Name,
                                                TLiteCollationMethod Method) {
  AddCollation(std::make_unique<TLiteCollationDesc>(Connection, Name, std::move(Method)));
}

void TSQLiteCollationManager::RegisterAnsiCollation(const std::string& Name,
                                                    TLiteAnsiCollation Routine) {
  AddCollation(std::make_unique<TLiteAnsiCollationDesc>(Connection, Name, Routine));
}

void TSQLiteCollationManager::RegisterAnsiCollation(const std::string& Name,
                                                    TLiteAnsiCollationMethod Method) {
  AddCollation(std::make_unique<TLiteAnsiCollationDesc>(Connection, Name, std::move(Method)));
}

void TSQLiteCollationManager::RegisterWideCollation(const std::string& Name,
                                                    TLiteWideCollation Routine) {
  AddCollation(std::make_unique<TLiteWideCollationDesc>(Connection, Name, Routine));
}

void TSQLiteCollationManager::RegisterWideCollation(const std::string& Name,
                                                    TLiteWideCollationMethod Method) {
  AddCollation(std::make_unique<TLiteWideCollationDesc>(Connection, Name, std::move(Method)));
}

void TSQLiteCollationManager::UnRegisterCollation(const std::string& Name) {
  RemoveCollation(FindCollation(Name));
}

void TSQLiteCollationManager::UnRegisterAnsiCollation(const std::string& Name) {
  RemoveCollation(FindCollation(Name));
}

void TSQLiteCollationManager::UnRegisterWideCollation(const std::string& Name) {
  RemoveCollation(FindCollation(Name));
}

void TSQLiteCollationManager::RegisterUniNoCase() {
  RegisterWideCollation("UniNoCase", &UniNoCaseCompare);
}

void TSQLiteCollationManager::UnRegisterUniNoCase() { UnRegisterWideCollation("UniNoCase"); }

void TSQLiteCollationManager::UnregisterAll() {
  std::exception_ptr First;
  while (List.Count() > 0) {
    auto* D = static_cast<TCustomLiteCollationDesc*>(List.Last());
    try {
      D->UnregisterCollation();
      List.Remove(D);
    } catch (...) {
      if (!First) First = std::current_exception();
      // The engine still calls this descriptor: leave it alive rather than
      // free memory the engine points at.
      List.Extract(D);
    }
  }
  if (First) std::rethrow_exception(First);
}

}  // namespace ax
