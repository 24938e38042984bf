// Base types shared by every layer: byte and integer arrays, event and
// interface types, the shared enumerations and the coded error classes.
#pragma once

#include "rtl/Types.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/Streams.h"
#include "rtl/Variant.h"

namespace ax {

using AnsiString = std::string;      // 8-bit text, UTF-8
using WideString = std::u16string;   // 16-bit text, UTF-16 in host order

using TVariantArray = std::vector<Variant>;
using TIntArr = std::vector<int32_t>;
using TWordArr = std::vector<uint16_t>;
using TLongWordArr = std::vector<uint32_t>;

// Raw memory seen as 32-bit or 64-bit words (no bounds: callers keep inside).
using TCardinalConstArray = uint32_t[1044];
using TCardinalArray = uint32_t*;
using TUInt64ConstArray = uint64_t[1044];
using TUInt64Array = uint64_t*;

// The result of an asynchronous operation.
class IScAsyncResult {
 public:
  virtual ~IScAsyncResult() = default;
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
};

using AsyncCallback = TMethod<void(IScAsyncResult* Result)>;
// Progress report; the handler sets Cancel to ask the operation to stop.
using TScOnProgressEvent =
    TMethod<void(TObject* Sender, int64_t Total, int64_t Current, bool& Cancel)>;

enum TCacheMetadata : uint8_t { cmFalse, cmHour, cmDay, cmMonth, cmTrue };

enum TMachineType : uint8_t {
  mtUnknown, mtAM33, mtAMD64, mtARM, mtEBC, mtI386, mtIA64, mtM32R, mtMIPS16,
  mtMIPSFPU, mtMIPSFPU16, mtPOWERPC, mtPOWERPCFP, mtR4000, mtSH3, mtSH3DSP,
  mtSH4, mtSH5, mtTHUMB, mtWCEMIPSV2
};

// An error with an integer code beside its message; the base of the coded
// errors of the file engine and the SQLite binding.
class ECRError : public Exception {
  AX_CLASS(ECRError, Exception)
 public:
  ECRError(int32_t Code, std::string Msg) : Exception(std::move(Msg)), ErrorCode(Code) {}
  int32_t ErrorCode = 0;
};

// A failing variant or safe array operation with its HRESULT-style code.
class ESafeArrayError : public Exception {
  AX_CLASS(ESafeArrayError, Exception)
 public:
  ESafeArrayError(int32_t Code, const std::string& Msg = std::string());
  int32_t ErrorCode = 0;
  // "Unexpected variant or safe array error: $8002000A" for an empty message.
  static std::string DefaultMessage(int32_t Code);
};

#define AX_SAFEARRAY_ERROR(Name_)                                      \
  class Name_ : public ESafeArrayError {                               \
    AX_CLASS(Name_, ESafeArrayError)                                   \
   public:                                                             \
    using ESafeArrayError::ESafeArrayError;                            \
  };
AX_SAFEARRAY_ERROR(ESafeArrayCreateError)
AX_SAFEARRAY_ERROR(ESafeArrayBoundsError)
AX_SAFEARRAY_ERROR(ESafeArrayLockedError)
#undef AX_SAFEARRAY_ERROR

// A list that owns its objects: an object that leaves by deletion, removal,
// clearing, replacement of its entry or destruction of the list is freed;
// one that leaves by extraction belongs to the caller from then on. Null
// entries may be stored.
class TCRObjectList : public TList {
  AX_CLASS(TCRObjectList, TList)
 public:
  TCRObjectList() = default;
  ~TCRObjectList() override { Clear(); }
  int32_t Add(TObject* Item) { return TList::Add(Item); }
  void Insert(int32_t Index, TObject* Item) { TList::Insert(Index, Item); }
  int32_t Remove(TObject* Item) { return TList::Remove(Item); }
  TObject* Extract(TObject* Item) { return static_cast<TObject*>(TList::Extract(Item)); }
  TObject* Get(int32_t Index) const { return static_cast<TObject*>(TList::Get(Index)); }
  TObject* operator[](int32_t Index) const { return Get(Index); }
  void Put(int32_t Index, TObject* Item) { TList::Put(Index, Item); }

 protected:
  void Notify(void* Ptr, TListNotification Action) override;
};

struct TIntValueItem {
  std::string Key;
  int32_t Value = 0;
};

// Text keys with a 32-bit value each. Unsorted lists search in order; a
// sorted one searches by halving and refuses a key that is present.
class TIntValueStringList : public TObject {
  AX_CLASS(TIntValueStringList, TObject)
 public:
  TIntValueStringList() = default;
  TIntValueStringList(const TIntValueStringList&) = delete;
  TIntValueStringList& operator=(const TIntValueStringList&) = delete;
  ~TIntValueStringList() override;

  int32_t GetCount() const noexcept { return int32_t(Items_.size()); }
  int32_t Count() const noexcept { return GetCount(); }
  const std::string& GetKey(int32_t Index) const;
  int32_t GetValue(int32_t Index) const;
  void SetValue(int32_t Index, int32_t Value);
  bool Find(const std::string& Key, int32_t& Index) const;
  int32_t IndexOf(const std::string& Key) const;
  bool TryGetValue(const std::string& Key, int32_t& Value) const;
  int32_t Add(const std::string& Key, int32_t Value);
  void Insert(int32_t Index, const std::string& Key, int32_t Value);
  void Delete(int32_t Index);
  void Clear();
  void Sort();
  void Assign(const TIntValueStringList& Source);
  bool Sorted() const noexcept { return Sorted_; }

 protected:
  virtual void Changed() {}

 private:
  void CheckIndex(int32_t Index) const;
  std::vector<std::unique_ptr<TIntValueItem>> Items_;
  bool Sorted_ = false;
};

using TIntValueStringListClass = TClassRef<TIntValueStringList>;

struct TStrValueItem {
  std::string Name;
  std::string Value;
};

// Text names with a text value each (connection-string pairs, headers).
class TStrValueStringList : public TPersistent {
  AX_CLASS(TStrValueStringList, TPersistent)
 public:
  TStrValueStringList() = default;
  TStrValueStringList(const TStrValueStringList&) = delete;
  TStrValueStringList& operator=(const TStrValueStringList&) = delete;
  ~TStrValueStringList() override;

  void BeginUpdate() noexcept { ++UpdateCount_; }
  void EndUpdate();
  int32_t GetCount() const noexcept { return int32_t(Items_.size()); }
  int32_t Count() const noexcept { return GetCount(); }
  const std::string& GetKey(int32_t Index) const;
  const std::string& GetValue(int32_t Index) const;
  void SetValue(int32_t Index, const std::string& Value);
  bool Find(const std::string& Name, int32_t& Index) const;
  int32_t IndexOf(const std::string& Name) const;
  bool TryGetValue(const std::string& Name, std::string& Value) const;
  virtual std::string GetValueByName(const std::string& Name) const;
  virtual void SetValueByName(const std::string& Name, const std::string& Value);
  int32_t Add(const std::string& Name, const std::string& Value);
  void Insert(int32_t Index, const std::string& Name, const std::string& Value);
  void Delete(int32_t Index);
  void Remove(const std::string& Name);
  void Clear();
  void Sort();
  void AddList(const TStrValueStringList& List);
  // Each line "name=value" (a line without "=" gives an empty name and value).
  void AddStrings(const TStrings& Strings);
  bool Sorted() const noexcept { return Sorted_; }

  TMethod<void(TObject* Sender)> OnChange;

 protected:
  void AssignTo(TPersistent* Dest) const override;
  // A descendant raises from here to refuse an item.
  virtual void ValidateItem(const std::string& Name, const std::string& Value) {
    (void)Name;
    (void)Value;
  }
  virtual void DoChange() {
    if (OnChange) OnChange(this);
  }
  void Changed() {
    if (UpdateCount_ == 0) DoChange();
  }

 private:
  void CheckIndex(int32_t Index) const;
  std::vector<std::unique_ptr<TStrValueItem>> Items_;
  bool Sorted_ = false;
  int32_t UpdateCount_ = 0;
};

// A file stream with one read/write buffer. Bytes written reach the file at
// the next write-back: a read or write outside the buffer, a transfer of
// BufferSize bytes or more, a seek outside the buffer or from the end,
// SetSize below the buffered end, Flush and destruction. A write-back that
// the file refuses raises EWriteError and leaves the bytes buffered.
class TBufferedFileStream : public TFileStream {
  AX_CLASS(TBufferedFileStream, TFileStream)
 public:
  TBufferedFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights,
                      int32_t BufferSize);
  TBufferedFileStream(const std::string& FileName, uint16_t Mode, int32_t BufferSize)
      : TBufferedFileStream(FileName, Mode, 0, BufferSize) {}
  // Writes back what is buffered; a failure here cannot be reported, so
  // callers that must know call Flush first.
  ~TBufferedFileStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return TStream::GetSize(); }
  void SetSize(int64_t NewSize) override;
  void Flush() { SyncBuffer(false); }

  int64_t BufferStart() const noexcept { return BufferStart_; }
  int64_t BufferEnd() const noexcept { return BufferEnd_; }
  bool Modified() const noexcept { return Modified_; }

 private:
  void SyncBuffer(bool ReRead);
  int64_t Pos_ = 0;
  int64_t BufferStart_ = 0;
  int64_t BufferEnd_ = 0;
  std::vector<uint8_t> Buffer_;
  int32_t BufferSize_ = 0;
  bool Modified_ = false;
  bool Buffered_ = true;
};

}  // namespace ax
