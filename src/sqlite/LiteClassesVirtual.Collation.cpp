// Collations: descriptors, the per-connection manager and "UniNoCase".
#include "sqlite/LiteClassesVirtual.h"

#include <cstring>
#include <cwctype>
#include <exception>

#include "core/CREncoding.h"

namespace ax {

// Compares one UTF-16 code unit at a time, after towupper under the C locale in force. For
// example, "abc" against "ABD" compares C with D and gives -1. When one string is a prefix of the
// other, the shorter sorts first, so "ab" against "ABC" gives -1.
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
  // TextEncoding is the form of the descriptor's main registration. RegisterCollation and
  // UnregisterCollation both pass it to the engine.
  TextEncoding = (Connection && Connection->UsesUtf8Text()) ? SQLITE_UTF16 : SQLITE_UTF8;
}

// Registered_ is set once the main registration has passed Check. The descriptor itself is the
// engine's user argument, so it must outlive the registration.
void TCustomLiteCollationDesc::RegisterCollation() {
  TSQLite3API& A = *Connection->GetAPI();
  Connection->Check(A.sqlite3_create_collation(A.Handle, Name.c_str(), TextEncoding, this,
                                               &LiteCollationThunk));
  Registered_ = true;
  // A descriptor that takes the engine's UTF-8 also registers a UTF-8 form under the same name,
  // through the thunk that marks its keys as engine UTF-8.
  if (TakesEngineUtf8())
    Connection->Check(A.sqlite3_create_collation(A.Handle, Name.c_str(), SQLITE_UTF8, this,
                                                 &LiteCollationThunkUtf8));
}

void TCustomLiteCollationDesc::UnregisterCollation() {
  // With no live connection there is no engine registration to remove, so only the flag is
  // cleared.
  if (!Connection || !Connection->GetConnected()) {
    Registered_ = false;
    return;
  }
  TSQLite3API& A = *Connection->GetAPI();
  // A null compare routine makes the engine drop the collation of that name and form. The UTF-8
  // form goes first, the reverse of the registration order.
  if (TakesEngineUtf8())
    Connection->Check(A.sqlite3_create_collation(A.Handle, Name.c_str(), SQLITE_UTF8, nullptr,
                                                 nullptr));
  Connection->Check(A.sqlite3_create_collation(A.Handle, Name.c_str(), TextEncoding, nullptr,
                                               nullptr));
  Registered_ = false;
}

// Length counts bytes, so an odd last byte is dropped; for example, a Length of 7 gives 3 units. A
// null key or a Length of zero or less gives an empty string.
std::u16string TCustomLiteCollationDesc::WideKey(int32_t Length, const void* Key) {
  if (!Key || Length <= 0) return std::u16string();
  std::u16string R(size_t(Length) / 2, u'\0');
  // The engine's buffer need not be aligned for 16-bit reads.
  std::memcpy(R.data(), Key, R.size() * 2);
  return R;
}

void EngineUtf8AsUtf16Narrowed(const uint8_t* Text, size_t Length, std::string& Out) {
  // ASCII alone (a date, a number) is itself; eight bytes are looked at
  // at a time.
  uint64_t High = 0;
  size_t Ascii = 0;
  // Every byte is ORed into High, whole 8-byte words first and then the tail bytes one by one. A
  // high bit anywhere in the key shows up in the mask test below.
  for (; Ascii + 8 <= Length; Ascii += 8) {
    uint64_t W;
    std::memcpy(&W, Text + Ascii, 8);
    High |= W;
  }
  for (; Ascii < Length; ++Ascii) High |= Text[Ascii];
  if ((High & 0x8080808080808080ull) == 0) {
    Out.assign(reinterpret_cast<const char*>(Text), Length);
    return;
  }
  // A non-ASCII key goes through the UTF-16 decode and back to UTF-8. Malformed sequences,
  // surrogates and the two noncharacters FFFE and FFFF come out as U+FFFD.
  Out = Utf16ToUtf8(EngineUtf8AsUtf16(Text, Length, false));
}

// Decodes leniently. For example, E2 82 AC becomes 0x02, then 0x82, then 0x20AC. An overlong C0 80
// decodes to 0, which is below 0x80, and so becomes FFFD.
std::u16string EngineUtf8AsUtf16(const uint8_t* Text, size_t Length, bool KeepNoncharacters) {
  // The value bits a lead byte from C0 on brings: 5 for C0-DF, 4 for
  // E0-EF, 3 for F0-F7, 2 for F8-FB, 1 for FC-FD, none for FE and FF.
  auto LeadBits = [](uint8_t B) -> uint32_t {
    return B < 0xE0 ? B & 0x1F : B < 0xF0 ? B & 0x0F : B < 0xF8 ? B & 0x07 : B < 0xFC ? B & 0x03
                                                    : B < 0xFE ? B & 0x01 : 0;
  };
  std::u16string Wide;
  Wide.reserve(Length);
  for (size_t I = 0; I < Length;) {
    uint32_t C = Text[I++];
    // A byte below C0, including a stray continuation byte, is taken as the code point of the same
    // value. A lead byte takes every continuation byte that follows it, however many.
    if (C >= 0xC0) {
      C = LeadBits(uint8_t(C));
      while (I < Length && (Text[I] & 0xC0) == 0x80) C = (C << 6) + (Text[I++] & 0x3F);
      if (C < 0x80 || (C & 0xFFFFF800) == 0xD800 ||
          (!KeepNoncharacters && (C & 0xFFFFFFFE) == 0xFFFE))
        C = 0xFFFD;
    }
    if (C <= 0xFFFF) {
      Wide.push_back(char16_t(C));
    } else {
      // A code point above FFFF is split into a surrogate pair. For example, 0x1F600 gives 0xF600
      // after subtracting 0x10000, which becomes D83D and DE00.
      Wide.push_back(char16_t(0xD800 | (((C - 0x10000) >> 10) & 0x3FF)));
      Wide.push_back(char16_t(0xDC00 | (C & 0x3FF)));
    }
  }
  return Wide;
}

namespace {

// How the engine hands a descriptor its keys: bytes of the engine's 8-bit
// text as they are, UTF-16, or UTF-8 where the descriptor's form is UTF-16.
enum TKeyForm : uint8_t { kfEngine8, kfUtf16, kfEngineUtf8AsUtf16 };

// The 8-bit form of a key into Out: program strings hold UTF-8. A UTF-16
// key of ASCII characters alone (a date, a number) is narrowed unit by unit.
void NarrowKey(TKeyForm Form, int32_t Length, const void* Key,
               std::u16string (*WideKey)(int32_t, const void*), std::string& Out) {
  // A null key or a Length of zero or less leaves Out empty.
  Out.clear();
  if (!Key || Length <= 0) return;
  const auto* P = static_cast<const char*>(Key);
  if (Form == kfEngine8) {
    Out.assign(P, size_t(Length));
    return;
  }
  if (Form == kfEngineUtf8AsUtf16) {
    EngineUtf8AsUtf16Narrowed(reinterpret_cast<const uint8_t*>(P), size_t(Length), Out);
    return;
  }
  const size_t Units = size_t(Length) / 2;
  Out.resize(Units);
  for (size_t I = 0; I < Units; ++I) {
    // The engine's buffer need not be aligned for 16-bit reads.
    char16_t C;
    std::memcpy(&C, P + 2 * I, sizeof C);
    // At the first unit of 0x80 or above, the whole key is converted again through WideKey and
    // UTF-8. The units already narrowed are thrown away.
    if (C >= 0x80) {
      Out = Utf16ToUtf8(WideKey(Length, Key));
      return;
    }
    Out[I] = char(C);
  }
}

template <class Routine, class Method, class Str>
int32_t CallCompare(const Routine& R, const Method& M, const Str& S1, const Str& S2) {
  // A method takes precedence over a routine. With neither, every pair of keys compares as equal.
  if (M) return M(S1, S2);
  if (R) return R(S1, S2);
  return 0;
}

}  // namespace

int32_t TCustomLiteCollationDesc::CompareNarrow(int32_t Length1, const void* Key1,
                                                int32_t Length2, const void* Key2,
                                                TLiteCollation Routine,
                                                const TLiteCollationMethod& Method,
                                                bool EngineUtf8) {
  // Engine UTF-8 keys are decoded, UTF-16 keys are narrowed, and other keys pass as the 8-bit
  // bytes they are.
  const TKeyForm Form = EngineUtf8 ? kfEngineUtf8AsUtf16 : WideKeys() ? kfUtf16 : kfEngine8;
  // Keys of ASCII alone narrow to themselves from 8-bit and UTF-8 bytes.
  int32_t Settled = 0;
  // Quick_ sees the raw bytes and is not tried on UTF-16 keys. When it returns true, it has set
  // Settled and the narrowing is skipped.
  if (Quick_ && Form != kfUtf16 &&
      Quick_(std::string_view(static_cast<const char*>(Key1), Key1 && Length1 > 0 ? size_t(Length1) : 0),
             std::string_view(static_cast<const char*>(Key2), Key2 && Length2 > 0 ? size_t(Length2) : 0),
             Settled))
    return Settled;
  // A comparison that starts while another is running on this descriptor uses local strings.
  // Narrow1_ and Narrow2_ would otherwise be overwritten under the outer comparison.
  if (Comparing_) {
    std::string S1, S2;
    NarrowKey(Form, Length1, Key1, &WideKey, S1);
    NarrowKey(Form, Length2, Key2, &WideKey, S2);
    return CallCompare(Routine, Method, S1, S2);
  }
  struct TInUse {
    bool& Flag;
    explicit TInUse(bool& F) : Flag(F) { Flag = true; }
    ~TInUse() { Flag = false; }
  } InUse(Comparing_);
  // The member buffers keep their capacity from one comparison to the next. TInUse clears
  // Comparing_ even when the comparison throws.
  NarrowKey(Form, Length1, Key1, &WideKey, Narrow1_);
  NarrowKey(Form, Length2, Key2, &WideKey, Narrow2_);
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

int32_t TLiteCollationDesc::DoCompareEngineUtf8(int32_t Length1, const void* Key1,
                                                int32_t Length2, const void* Key2) {
  return CompareNarrow(Length1, Key1, Length2, Key2, Routine, Method, true);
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

int32_t TLiteAnsiCollationDesc::DoCompareEngineUtf8(int32_t Length1, const void* Key1,
                                                    int32_t Length2, const void* Key2) {
  return CompareNarrow(Length1, Key1, Length2, Key2, Routine, Method, true);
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
  // UTF-16 keys are copied as they are; otherwise each key is decoded from the ANSI code page. An
  // empty key skips the encoding call.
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

namespace {

// Runs every engine comparison for a descriptor. A null descriptor compares as equal. On the path
// where CatchAll returns true, the descriptor's result goes back to the engine.
int CallDescriptor(void* Arg, int Length1, const void* Key1, int Length2, const void* Key2,
                   bool EngineUtf8) {
  auto* Desc = static_cast<TCustomLiteCollationDesc*>(Arg);
  if (!Desc) return 0;
  int32_t Result = 0;
  std::exception_ptr Error;
  if (CatchAll(
          [&] {
            Result = EngineUtf8 ? Desc->DoCompareEngineUtf8(Length1, Key1, Length2, Key2)
                                : Desc->DoCompare(Length1, Key1, Length2, Key2);
          },
          &Error))
    return Result;
  // The engine has no way to fail a comparison: keep the exception for the
  // caller of the engine and stop the statement.
  TSQLiteConnection* C = Desc->GetConnection();
  if (C) {
    C->SetCallbackError(Error);
    // The interrupt makes the running statement stop. The caller then finds the error kept by
    // SetCallbackError.
    if (C->GetAPI() && C->GetDatabaseHandle()) C->GetAPI()->sqlite3_interrupt(C->GetDatabaseHandle());
  }
  return 0;
}

}  // namespace

// Both thunks have C linkage so that the engine can call them. The UTF-8 thunk marks its keys as
// the engine's UTF-8.
extern "C" int LiteCollationThunk(void* Arg, int Length1, const void* Key1, int Length2,
                                  const void* Key2) {
  return CallDescriptor(Arg, Length1, Key1, Length2, Key2, false);
}

extern "C" int LiteCollationThunkUtf8(void* Arg, int Length1, const void* Key1, int Length2,
                                      const void* Key2) {
  return CallDescriptor(Arg, Length1, Key1, Length2, Key2, true);
}

// ---------------------------------------------------------------------------
// TSQLiteCollationManager

TSQLiteCollationManager::~TSQLiteCollationManager() {
  // A destructor must not throw, so a failed unregistration is ignored here.
  try {
    UnregisterAll();
  } catch (...) {
  }
}

// A descriptor with the same name is removed first. If RegisterCollation throws, Desc still owns
// the new descriptor and frees it, and the old one stays removed.
void TSQLiteCollationManager::AddCollation(std::unique_ptr<TCustomLiteCollationDesc> Desc) {
  if (!Desc) return;
  if (TCustomLiteCollationDesc* Old = FindCollation(Desc->GetName())) RemoveCollation(Old);
  if (Connection && Connection->GetConnected()) Desc->RegisterCollation();
  // The list takes ownership only once any registration has succeeded.
  List.Add(Desc.release());
}

// Returns the first descriptor whose name matches exactly, by std::string equality, or null.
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

// All three unregister forms look a descriptor up by name alone, whatever kind of collation it is.
void TSQLiteCollationManager::UnRegisterCollation(const std::string& Name) {
  RemoveCollation(FindCollation(Name));
}

void TSQLiteCollationManager::UnRegisterAnsiCollation(const std::string& Name) {
  RemoveCollation(FindCollation(Name));
}

void TSQLiteCollationManager::UnRegisterWideCollation(const std::string& Name) {
  RemoveCollation(FindCollation(Name));
}

// Registers UniNoCaseCompare as the wide collation named "UniNoCase". It replaces any collation
// already listed under that name.
void TSQLiteCollationManager::RegisterUniNoCase() {
  RegisterWideCollation("UniNoCase", &UniNoCaseCompare);
}

void TSQLiteCollationManager::UnRegisterUniNoCase() { UnRegisterWideCollation("UniNoCase"); }

void TSQLiteCollationManager::UnregisterAll() {
  std::exception_ptr First;
  // Each pass takes the last descriptor and either removes it or extracts it, so the loop always
  // ends. Only the first exception is kept, and it is rethrown once every descriptor has been
  // tried.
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
