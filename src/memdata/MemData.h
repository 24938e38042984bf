// The record store's vocabulary: data type codes with their record-buffer
// sizes and classification, and the reference-counted shared objects that
// records hold by pointer (variant boxes and blobs kept as chains of pieces).
#pragma once

#include <cstdint>
#include <string>

#include "core/CRDataTypeCodes.h"
#include "core/CRPieces.h"
#include "core/CRTypes.h"
#include "rtl/Object.h"
#include "rtl/Streams.h"
#include "rtl/Variant.h"

namespace ax {

// Node kinds of filter and constraint expressions; the file engine uses 1 to
// 6, 41 and 42 as the comparison codes of search values.
enum TExpressionType : uint8_t {
  ntUnknown, ntEqual, ntMore, ntLess, ntMoreEqual, ntLessEqual, ntNoEqual, ntAnd, ntOr, ntNot,
  ntField, ntValue, ntTrue, ntFalse, ntLike, ntNotLike, ntIn, ntNotIn, ntLower, ntUpper,
  ntBetween, ntNotBetween, ntYear, ntMonth, ntDay, ntHour, ntMinute, ntSecond, ntDate, ntTime,
  ntTrim, ntTrimLeft, ntTrimRight, ntSubstring, ntPlus, ntMinus, ntMul, ntDiv, ntMatch, ntGlob,
  ntRegExp, ntIsNull, ntIsNotNull,
  // = and <> under which NULL is a value of its own (NULL IS NULL holds).
  ntIs, ntIsNot
};
static_assert(ntNoEqual == 6 && ntIsNull == 41 && ntIsNotNull == 42, "comparison codes");

// A set of data type codes 0 to 255; codes of 256 and more are never members.
struct TFieldTypeSet {
  uint8_t Bits[32] = {};

  TFieldTypeSet() = default;
  TFieldTypeSet(std::initializer_list<uint16_t> Codes) {
    for (uint16_t C : Codes) Include(C);
  }
  void Include(uint16_t Code) noexcept {
    if (Code < 256) Bits[Code >> 3] |= uint8_t(1u << (Code & 7));
  }
  void Exclude(uint16_t Code) noexcept {
    if (Code < 256) Bits[Code >> 3] &= uint8_t(~(1u << (Code & 7)));
  }
  bool Contains(uint16_t Code) const noexcept {
    return Code < 256 && (Bits[Code >> 3] >> (Code & 7)) & 1;
  }
};

// ---------------------------------------------------------------------------
// Shared objects

// Raised by the record store for misuse of its own structures.
AX_EXCEPTION(EMemDataError, Exception)

// Base of the values records hold by pointer. The count starts at 1 and is
// changed without atomic operations (one thread at a time).
class TSharedObject : public TObject {
  AX_CLASS(TSharedObject, TObject)
 public:
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;
  ~TSharedObject() override { RefCount_ = 0; }

  int32_t RefCount() const noexcept { return RefCount_; }
  void AddRef() noexcept { ++RefCount_; }
  // Drops one reference; the last one destroys the object. Releasing an
  // object whose count is already 0 is an internal error.
  void Release();
  void Free() { Release(); }
  // Raises "Invalid SharedObject" on a destroyed object.
  void CheckValid() const;
  // The value record buffers store for the object (the object itself).
  void* GetHandle() noexcept;
  // Hook for objects that stand for another one; empty here.
  virtual void Fetch() {}

  // V becomes a by-reference interface variant (varByRef | varUnknown)
  // pointing to the object; no reference is added.
  void ToVariant(Variant& V) const;
  // The object a variant made by ToVariant points to; nullptr for an empty
  // or null variant. Any other variant kind is an internal error.
  static TSharedObject* FromVariant(const Variant& V);

 private:
  int32_t RefCount_ = 1;
  void* Handle_ = nullptr;
};

// Variant type of a variant that carries a shared object (16397).
constexpr uint16_t varSharedObject = varByRef | varUnknown;

// The stored value of a variant field.
class TVariantObject : public TSharedObject {
  AX_CLASS(TVariantObject, TSharedObject)
 public:
  Variant Value;
};

// Default piece sizes of new blob contents.
constexpr int32_t DefaultPieceSize = 65536 - PieceHeaderSize;
constexpr int32_t DefaultLargePieceSize = 17 * 65536 - PieceHeaderSize;

// The content of a blob: a chain of separately allocated pieces.
class TCRBlobData : public TSharedObject {
  AX_CLASS(TCRBlobData, TSharedObject)
 public:
  TCRBlobData();
  ~TCRBlobData() override;

  virtual int32_t GetSize() const;
  virtual void SetSize(int32_t NewSize);
  virtual void Clear();
  virtual void Truncate(int32_t NewSize);
  virtual int32_t Read(int32_t Position, int32_t Count, void* Dest) const;
  virtual void Write(int32_t Position, int32_t Count, const void* Source);

  bool IsEmpty() const noexcept { return !FirstPiece || FirstPiece->Used == 0; }
  bool IsNull() const noexcept { return NullFlag && IsEmpty(); }
  int32_t GetPieceSize() const noexcept {
    return PieceSize > LargePieceSize ? PieceSize : LargePieceSize;
  }

  // Piece primitives.
  PPieceHeader AllocPiece(int32_t Size);
  void ReallocPiece(PPieceHeader& Piece, int32_t Size);
  void FreePiece(PPieceHeader Piece);
  void AppendPiece(PPieceHeader Piece);
  void DeletePiece(PPieceHeader Piece);
  void CompressPiece(PPieceHeader& Piece);
  void Compress();
  void Defrag(int32_t N = 0);
  // Moves the chain to Dest and keeps one compact copy of the content.
  void MoveToRollback(TCRBlobData& Dest);

  void AddCR();
  void RemoveCR();
  void AddCRUnicode();
  void RemoveCRUnicode();

  // 8-bit size of UTF-16 content, UTF-16 byte size of 8-bit content.
  int32_t GetAnsiSize() const;
  int32_t GetUnicodeSize() const;
  int32_t TranslatePositionToUni(int32_t Position) const;
  int32_t TranslatePositionToAnsi(int32_t Position) const;

  static uint8_t* PieceData(PPieceHeader Piece) noexcept {
    return ax::PieceData(Piece);
  }

  PPieceHeader FirstPiece = nullptr;
  int32_t PieceSize = DefaultPieceSize;
  int32_t LargePieceSize = DefaultLargePieceSize;
  bool NullFlag = true;

 private:
  TBytes ReadAll() const;
  void ReplaceWith(const uint8_t* Data, size_t Count, int32_t Capacity);
  // Frees every piece of the chain.
  void FreePieces() noexcept;
};

// A large value (binary, 8-bit text or UTF-16 text) held by records.
class TBlob : public TSharedObject {
  AX_CLASS(TBlob, TSharedObject)
 public:
  explicit TBlob(bool AIsUnicode = false);
  ~TBlob() override;

  void CheckValid() const;
  virtual TBlob* CreateBlob() const;
  virtual TCRBlobData* CreateBlobData() const;
  virtual void CheckValue() {}
  // A new blob (count 1); with FromRollback it shares the rollback copy, else
  // with ShareData the current content, else it is empty.
  TBlob* Clone(bool FromRollback = false, bool ShareData = true);

  TCRBlobData* GetData() const noexcept { return Data_; }
  void SetData(TCRBlobData* D);
  void CopyDataFrom(const TBlob& Source) { SetData(Source.GetData()); }

  void EnableCache() noexcept { Cached = true; }
  void CheckCached() const;
  virtual void EnableRollback();
  bool HasRollback() const noexcept { return Rollback_ != nullptr; }
  virtual void Commit();
  virtual void Cancel();
  void SetUseRollback(bool Value);
  bool IsReadingRollback() const noexcept { return SavedData_ != nullptr; }

  virtual int32_t GetSize();
  virtual void SetSize(int32_t NewSize);
  virtual void SetIsUnicode(bool Value);
  bool GetIsUnicode() const noexcept { return IsUnicode; }
  virtual int32_t GetSizeAnsi();
  virtual int32_t GetSizeUni();
  virtual int32_t Read(int32_t Position, int32_t Count, void* Dest);
  virtual void Write(int32_t Position, int32_t Count, const void* Source);
  virtual void Clear();
  virtual void Truncate(int32_t NewSize);
  virtual void Defrag(int32_t N = 0);
  void Compress();
  void AddCR();
  void RemoveCR();
  bool IsEmpty();
  bool IsNull();
  int32_t TranslatePositionToUni(int32_t P);
  int32_t TranslatePositionToAnsi(int32_t P);

  PPieceHeader GetFirstPiece() const noexcept { return Data_->FirstPiece; }
  static uint8_t* GetPieceData(PPieceHeader Piece) noexcept {
    return TCRBlobData::PieceData(Piece);
  }
  PPieceHeader AllocPiece(int32_t Size) { return Data_->AllocPiece(Size); }
  void ReallocPiece(PPieceHeader& Piece, int32_t Size) { Data_->ReallocPiece(Piece, Size); }
  void FreePiece(PPieceHeader Piece) { Data_->FreePiece(Piece); }
  void AppendPiece(PPieceHeader Piece) { Data_->AppendPiece(Piece); }
  void DeletePiece(PPieceHeader Piece) { Data_->DeletePiece(Piece); }
  void CompressPiece(PPieceHeader& Piece) { Data_->CompressPiece(Piece); }
  int32_t GetPieceSize() const noexcept { return Data_->PieceSize; }
  void SetPieceSize(int32_t V) noexcept { Data_->PieceSize = V; }
  int32_t GetLargePieceSize() const noexcept { return Data_->GetPieceSize(); }
  void SetLargePieceSize(int32_t V) noexcept { Data_->LargePieceSize = V; }

  // Text and bytes.
  AnsiString GetAsAnsiString();
  void SetAsAnsiString(const AnsiString& S);
  WideString GetAsWideString();
  void SetAsWideString(const WideString& W);
  AnsiString GetAsString() { return GetAsAnsiString(); }
  void SetAsString(const AnsiString& S) { SetAsAnsiString(S); }
  TBytes GetAsBytes();
  void SetAsBytes(const TBytes& B);

  void LoadFromStream(TStream& S);
  void SaveToStream(TStream& S);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);
  void Assign(TBlob& Source);

  bool IsUnicode = false;
  bool Cached = false;
  uint8_t Marker = 0xDD;

 private:
  void BeforeChange();
  TCRBlobData* Data_ = nullptr;
  TCRBlobData* Rollback_ = nullptr;
  TCRBlobData* SavedData_ = nullptr;
};

// The blob class record fields are created with; it behaves as TBlob.
class TCompressedBlob : public TBlob {
  AX_CLASS(TCompressedBlob, TBlob)
 public:
  using TBlob::TBlob;
};

// Creates a shared object in two phases; the caller holds its one reference.
template <class T, class... A>
T* NewShared(A&&... Args) {
  T* P = new T(std::forward<A>(Args)...);
  P->AfterConstruction();
  return P;
}

}  // namespace ax

#include "memdata/MemData.Heap.h"
#include "memdata/MemData.Fields.h"
#include "memdata/MemData.Expr.h"
#include "memdata/MemData.Store.h"
#include "memdata/MemData.RecordSet.h"
