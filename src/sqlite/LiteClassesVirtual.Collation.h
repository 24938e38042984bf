// Named collations of one SQLite connection: descriptors holding a compare
// routine or method over 8-bit or UTF-16 strings, the per-connection manager
// that owns them and registers them in the engine, and the built-in
// case-insensitive "UniNoCase" rule.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/CRTypes.h"
#include "rtl/Object.h"

namespace ax {

class TSQLiteConnection;

using TLiteCollation = int32_t (*)(const std::string& Str1, const std::string& Str2);
using TLiteCollationMethod = TMethod<int32_t(const std::string&, const std::string&)>;
using TLiteAnsiCollation = int32_t (*)(const std::string& Str1, const std::string& Str2);
using TLiteAnsiCollationMethod = TMethod<int32_t(const std::string&, const std::string&)>;
using TLiteWideCollation = int32_t (*)(const std::u16string& Str1, const std::u16string& Str2);
using TLiteWideCollationMethod = TMethod<int32_t(const std::u16string&, const std::u16string&)>;
// Settles the order of some pairs of keys from their bytes, before they are
// converted for the compare routine: true with the order (-1, 0 or 1) in
// Result, false to leave the pair to the routine. It settles only keys of
// ASCII characters alone, whose bytes are the text the routine would get
// in every form the engine hands keys over, and must answer as the
// routine does.
using TLiteCollationQuickCompare = bool (*)(std::string_view Key1, std::string_view Key2,
                                            int32_t& Result);

// The "UniNoCase" rule: code units upper-cased with towupper, then compared
// as unsigned 16-bit numbers; a prefix sorts first. Answers -1, 0 or 1.
int32_t UniNoCaseCompare(const std::u16string& Str1, const std::u16string& Str2);

// ---------------------------------------------------------------------------
// Descriptors

class TCustomLiteCollationDesc : public TObject {
  AX_CLASS(TCustomLiteCollationDesc, TObject)
 public:
  TCustomLiteCollationDesc(TSQLiteConnection* AConnection, const std::string& AName);

  // Keys as the engine hands them over: lengths in bytes.
  virtual int32_t DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                            const void* Key2) = 0;

  // Both raise ESQLiteError when the engine refuses. A descriptor that takes
  // the engine's UTF-8 keys as well (TakesEngineUtf8) is registered for
  // both encodings: the engine calls the one of its own text, and converts
  // no key.
  void RegisterCollation();
  void UnregisterCollation();
  // Whether the engine also hands this descriptor its UTF-8 keys where it
  // holds text in UTF-8 (an 8-bit descriptor registered for UTF-16: its
  // routine gets the same strings either way, DoCompareEngineUtf8).
  virtual bool TakesEngineUtf8() const noexcept { return false; }
  // DoCompare for keys of the engine's UTF-8 (lengths in bytes).
  virtual int32_t DoCompareEngineUtf8(int32_t Length1, const void* Key1, int32_t Length2,
                                      const void* Key2) {
    (void)Length1, (void)Key1, (void)Length2, (void)Key2;
    return 0;
  }

  TSQLiteConnection* GetConnection() const noexcept { return Connection; }
  const std::string& GetName() const noexcept { return Name; }
  // The compare tried first on keys handed over as 8-bit or UTF-8 bytes
  // (none by default).
  void SetQuickCompare(TLiteCollationQuickCompare Quick) noexcept { Quick_ = Quick; }
  int32_t GetTextEncoding() const noexcept { return TextEncoding; }
  bool GetRegistered() const noexcept { return Registered_; }

 protected:
  // The keys as the engine delivers them in this descriptor's encoding.
  bool WideKeys() const noexcept { return TextEncoding != 1; }
  static std::u16string WideKey(int32_t Length, const void* Key);
  // Routine or Method (Method first, when set) of both keys in their 8-bit
  // form, UTF-8 where the engine hands UTF-16 (or, with EngineUtf8, UTF-8
  // in place of the UTF-16 it would hand: the same form); 0 when neither is
  // set. The texts are built in two buffers kept between calls, so that a
  // compare allocates nothing once they have grown; a compare reached from
  // inside another (a method that runs a statement) builds its own.
  int32_t CompareNarrow(int32_t Length1, const void* Key1, int32_t Length2, const void* Key2,
                        TLiteCollation Routine, const TLiteCollationMethod& Method,
                        bool EngineUtf8 = false);

  TSQLiteConnection* Connection = nullptr;
  std::string Name;
  int32_t TextEncoding = 1;

 private:
  // Set while the engine of the connection holds this descriptor.
  bool Registered_ = false;
  TLiteCollationQuickCompare Quick_ = nullptr;
  // CompareNarrow's buffers, and whether a compare is using them.
  std::string Narrow1_, Narrow2_;
  bool Comparing_ = false;
};

class TLiteCollationDesc : public TCustomLiteCollationDesc {
  AX_CLASS(TLiteCollationDesc, TCustomLiteCollationDesc)
 public:
  TLiteCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                     TLiteCollation ARoutine);
  TLiteCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                     TLiteCollationMethod AMethod);
  int32_t DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                    const void* Key2) override;
  bool TakesEngineUtf8() const noexcept override { return WideKeys(); }
  int32_t DoCompareEngineUtf8(int32_t Length1, const void* Key1, int32_t Length2,
                              const void* Key2) override;

  TLiteCollation Routine = nullptr;
  TLiteCollationMethod Method;
};

class TLiteAnsiCollationDesc : public TCustomLiteCollationDesc {
  AX_CLASS(TLiteAnsiCollationDesc, TCustomLiteCollationDesc)
 public:
  TLiteAnsiCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                         TLiteAnsiCollation ARoutine);
  TLiteAnsiCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                         TLiteAnsiCollationMethod AMethod);
  int32_t DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                    const void* Key2) override;
  bool TakesEngineUtf8() const noexcept override { return WideKeys(); }
  int32_t DoCompareEngineUtf8(int32_t Length1, const void* Key1, int32_t Length2,
                              const void* Key2) override;

  TLiteAnsiCollation Routine = nullptr;
  TLiteAnsiCollationMethod Method;
};

class TLiteWideCollationDesc : public TCustomLiteCollationDesc {
  AX_CLASS(TLiteWideCollationDesc, TCustomLiteCollationDesc)
 public:
  TLiteWideCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                         TLiteWideCollation ARoutine);
  TLiteWideCollationDesc(TSQLiteConnection* AConnection, const std::string& AName,
                         TLiteWideCollationMethod AMethod);
  int32_t DoCompare(int32_t Length1, const void* Key1, int32_t Length2,
                    const void* Key2) override;

  TLiteWideCollation Routine = nullptr;
  TLiteWideCollationMethod Method;
};

// ---------------------------------------------------------------------------
// TSQLiteCollationManager

class TSQLiteCollationManager : public TObject {
  AX_CLASS(TSQLiteCollationManager, TObject)
 public:
  explicit TSQLiteCollationManager(TSQLiteConnection* AConnection) : Connection(AConnection) {}
  ~TSQLiteCollationManager() override;
  TSQLiteCollationManager(const TSQLiteCollationManager&) = delete;
  TSQLiteCollationManager& operator=(const TSQLiteCollationManager&) = delete;

  // Takes the descriptor over; one of the same name (exact case) is removed
  // first. On a connection that is not connected the descriptor is listed
  // without being registered.
  void AddCollation(std::unique_ptr<TCustomLiteCollationDesc> Desc);
  TCustomLiteCollationDesc* FindCollation(const std::string& Name) const;
  // Unregisters and frees the descriptor; when the engine refuses (a
  // statement using it is running) it raises and the descriptor stays.
  void RemoveCollation(TCustomLiteCollationDesc* Desc);

  void RegisterCollation(const std::string& Name, TLiteCollation Routine);
  void RegisterCollation(const std::string& Name, TLiteCollationMethod Method);
  void RegisterAnsiCollation(const std::string& Name, TLiteAnsiCollation Routine);
  void RegisterAnsiCollation(const std::string& Name, TLiteAnsiCollationMethod Method);
  void RegisterWideCollation(const std::string& Name, TLiteWideCollation Routine);
  void RegisterWideCollation(const std::string& Name, TLiteWideCollationMethod Method);
  void UnRegisterCollation(const std::string& Name);
  void UnRegisterAnsiCollation(const std::string& Name);
  void UnRegisterWideCollation(const std::string& Name);
  void RegisterUniNoCase();
  void UnRegisterUniNoCase();
  void UnregisterAll();

  int32_t GetCount() const noexcept { return List.Count(); }
  TCustomLiteCollationDesc* GetItem(int32_t Index) const {
    return static_cast<TCustomLiteCollationDesc*>(List.Get(Index));
  }

 private:
  TSQLiteConnection* Connection = nullptr;
  TCRObjectList List;
};

// The engine's collation callback: compares through the descriptor handed
// over as the collation argument. An exception of the compare is kept on the
// connection, which raises it when the engine call returns.
extern "C" int LiteCollationThunk(void* Arg, int Length1, const void* Key1, int Length2,
                                  const void* Key2);
// The same for the keys of the engine's UTF-8 (DoCompareEngineUtf8).
extern "C" int LiteCollationThunkUtf8(void* Arg, int Length1, const void* Key1, int Length2,
                                      const void* Key2);

// The 8-bit form of a UTF-8 text after the engine's conversion to UTF-16
// (the key an 8-bit collation registered for UTF-16 receives): each byte
// from C0 on takes every continuation byte after it (its value wrapping at
// 32 bits); a value so read below 80, a surrogate or FFFE/FFFF becomes
// U+FFFD; any other byte below C0 is the character of its own value; a
// value past FFFF becomes the surrogate pair of its low 20 bits past
// 10000. A text of ASCII alone is itself.
void EngineUtf8AsUtf16Narrowed(const uint8_t* Text, size_t Length, std::string& Out);
// The UTF-16 text of that reading; KeepNoncharacters: U+FFFE and U+FFFF
// stay as they are (every other sequence reads the same), so that a text a
// caller gave comes back as given.
std::u16string EngineUtf8AsUtf16(const uint8_t* Text, size_t Length, bool KeepNoncharacters);

}  // namespace ax
