// Data type sizes and the shared objects of the record store.
#include "memdata/MemData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CREncoding.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// TData

TDataClass TData::StaticDataClass() noexcept {
  static const TDataTypeRules Rules{
      TData::StaticClass(),
      [](uint16_t T) { return TData::TypeIsBlob(T); },
      [](uint16_t T) { return TData::TypeIsObject(T); },
      [](uint16_t T) { return TData::TypeHoldsSharedObject(T); },
      [](uint16_t T) { return TData::TypeNeedsRefCounting(T); },
      [](uint16_t T) { return TData::TypeHasLengthWord(T); },
  };
  return &Rules;
}

// Returns the storage size of a field from its type code and declared Size. For example, a
// tcAnsiStr of Size 20 takes 23 and a tcWideStr of Size 20 takes 2 * 20 + 4 = 44; any type code
// not listed takes 8.
int32_t TData::GetFieldDataSize(uint16_t DataType, int32_t Size) noexcept {
  switch (DataType) {
    case tcAnsiStr: return Size + 3;
    case tcWideStr: return 2 * Size + 4;
    case tcBinFixed:
    case tcBinVar: return Size + 2;
    case tcAnsiStrRef:
    case tcWideStrRef:
    case tcBinVarRef:
    case tcReal80: return 10;
    case tcSInt8:
    case tcSInt16:
    case tcUInt8:
    case tcUInt16:
    case tcBool: return 2;
    case tcSInt32:
    case tcUInt32:
    case tcReal32: return 4;
    case tcBcdFmt: return 34;
    case tcSqlStamp:
    case tcSqlTimeInStamp: return 16;
    case tcSqlStampTz: return 20;
    case tcGuidStr: return 41;
    case tcSqlTime: return 12;
    default: return 8;
  }
}

// ---------------------------------------------------------------------------
// TSharedObject

void TSharedObject::Release() {
  // A count of 1 means this is the last reference, so the object deletes itself and returns
  // without touching members. A count of 0 or below throws instead of going negative.
  if (RefCount_ <= 0)
    throw EMemDataError(ClassName() + ".Free RefCount = " + std::to_string(RefCount_));
  if (RefCount_ == 1) {
    delete this;
    return;
  }
  --RefCount_;
}

// Only a zero count is rejected here; a negative count passes.
void TSharedObject::CheckValid() const {
  if (RefCount_ == 0) throw Exception("Invalid SharedObject");
}

// The handle is set lazily to the object's own address on its first request.
void* TSharedObject::GetHandle() noexcept {
  if (!Handle_) Handle_ = this;
  return Handle_;
}

void TSharedObject::ToVariant(Variant& V) const {
  V = Variant::FromByRef(varUnknown, const_cast<TSharedObject*>(this));
}

// Empty or null variants and a null pointer give nullptr rather than an error. A variant of
// another type, or a pointer that is not a TSharedObject, throws.
TSharedObject* TSharedObject::FromVariant(const Variant& V) {
  if (V.IsEmpty() || V.IsNull()) return nullptr;
  if (V.VarType() != varSharedObject) throw EMemDataError("Invalid variant type of a shared object");
  auto* P = static_cast<TObject*>(V.VPointer());
  if (!P) return nullptr;
  if (!P->Is<TSharedObject>()) throw Exception("Invalid SharedObject");
  return static_cast<TSharedObject*>(P);
}

// ---------------------------------------------------------------------------
// TCRBlobData

TCRBlobData::TCRBlobData() = default;

TCRBlobData::~TCRBlobData() { FreePieces(); }

// Each Next is read before its piece is freed. FirstPiece is reset so the blob is left with no
// pieces.
void TCRBlobData::FreePieces() noexcept {
  PPieceHeader P = FirstPiece;
  while (P) {
    PPieceHeader N = P->Next;
    std::free(P);
    P = N;
  }
  FirstPiece = nullptr;
}

// Sums Used, not capacity, over the chain in 64 bits, then narrows to 32 bits.
int32_t TCRBlobData::GetSize() const {
  int64_t N = 0;
  for (PPieceHeader P = FirstPiece; P; P = P->Next) N += P->Used;
  return static_cast<int32_t>(N);
}

// Shrinking keeps the pieces and lowers their Used counts. Growing appends one zero-filled piece
// of exactly the difference: growing from 10 to 25 appends a piece with Size 15 and Used 15.
void TCRBlobData::SetSize(int32_t NewSize) {
  int32_t Old = GetSize();
  if (NewSize < Old) {
    Truncate(NewSize);
  } else if (NewSize > Old) {
    PPieceHeader P = AllocPiece(NewSize - Old);
    std::memset(PieceData(P), 0, size_t(NewSize - Old));
    P->Used = NewSize - Old;
    AppendPiece(P);
  }
}

void TCRBlobData::Clear() {
  Truncate(0);
  NullFlag = true;
}

// A size of zero or less frees every piece; a size at or above the current size does nothing.
// Otherwise capacity is kept and only Used is cut. For example, Used 4,4,4 cut to 6 becomes 4,2,0.
void TCRBlobData::Truncate(int32_t NewSize) {
  if (NewSize <= 0) {
    FreePieces();
    return;
  }
  if (NewSize >= GetSize()) return;
  int64_t Pos = 0;
  for (PPieceHeader P = FirstPiece; P; P = P->Next) {
    if (Pos + P->Used > NewSize) P->Used = static_cast<int32_t>(std::max<int64_t>(0, NewSize - Pos));
    Pos += P->Used;
  }
}

// A Count of zero or less, or one past the end, means "to the end". Pieces that end before the
// read position are skipped. With Used 4,4, Read(6, 10) clamps Count to 2 and copies from offset 2
// of the second piece.
int32_t TCRBlobData::Read(int32_t Position, int32_t Count, void* Dest) const {
  if (!FirstPiece || Position < 0) return 0;
  int32_t Size = GetSize();
  if (Position >= Size) return 0;
  if (Count <= 0 || Count > Size - Position) Count = Size - Position;
  auto* D = static_cast<uint8_t*>(Dest);
  int32_t Done = 0;
  int64_t Pos = 0;
  for (PPieceHeader P = FirstPiece; P && Done < Count; P = P->Next) {
    int64_t End = Pos + P->Used;
    if (End > Position + Done) {
      int64_t Off = Position + Done - Pos;
      int64_t N = std::min<int64_t>(P->Used - Off, Count - Done);
      std::memcpy(D + Done, PieceData(P) + Off, size_t(N));
      Done += static_cast<int32_t>(N);
    }
    Pos = End;
  }
  return Done;
}

// The null flag is cleared even when nothing is written. Position is clamped into [0, Size], so a
// write can extend the content but never leave a gap.
void TCRBlobData::Write(int32_t Position, int32_t Count, const void* Source) {
  NullFlag = false;
  if (Count <= 0) return;
  int32_t Size = GetSize();
  if (Position < 0) Position = 0;
  if (Position > Size) Position = Size;
  // Sizes and positions are 32-bit: content past 2 GB is refused before a
  // byte is written.
  if (int64_t(Position) + Count > INT32_MAX) throw EOutOfMemory("Out of memory");
  auto* S = static_cast<const uint8_t*>(Source);
  int64_t WriteEnd = int64_t(Position) + Count;
  // Spare capacity may only be filled in the last piece that holds content
  // and in the empty pieces after it: filling it in an earlier piece would
  // push the content of the pieces that follow further along. (A truncation
  // leaves capacity behind; growing the size again appends a new piece.)
  PPieceHeader LastFilled = nullptr;
  for (PPieceHeader Q = FirstPiece; Q; Q = Q->Next)
    if (Q->Used > 0) LastFilled = Q;
  // With no piece holding content, the capacity of the first piece may be filled.
  bool MayGrow = LastFilled == nullptr;
  int64_t Pos = 0;       // content position at the start of the piece
  int64_t Written = 0;
  PPieceHeader P = FirstPiece;
  // One piece is visited per pass. Pos counts content bytes only, so spare capacity in earlier
  // pieces is not counted as content.
  while (Position + Written < WriteEnd) {
    // Past the last piece, a new piece is added for the remainder, capped at the piece size.
    if (!P) {
      int32_t N = static_cast<int32_t>(std::min<int64_t>(WriteEnd - Position - Written, GetPieceSize()));
      P = AllocPiece(N);
      AppendPiece(P);
    }
    if (P == LastFilled) MayGrow = true;
    int64_t Limit = MayGrow ? P->Size : P->Used;
    if (Pos + Limit > Position + Written) {
      int64_t Off = Position + Written - Pos;
      // A write start past the piece's used bytes would leave a hole of stale bytes, so it throws.
      if (Off > P->Used) throw EMemDataError("Blob write beyond the used length of a piece");
      int64_t N = std::min<int64_t>(Limit - Off, WriteEnd - Position - Written);
      std::memcpy(PieceData(P) + Off, S + Written, size_t(N));
      Written += N;
      // Used grows only when the write ran past it. An overwrite inside the content leaves it
      // unchanged.
      if (Off + N > P->Used) P->Used = static_cast<int32_t>(Off + N);
    }
    // Example: one piece with Used 4 and Size 8, then Write(4, 6). Four bytes fill that piece to
    // Used 8, and a new piece of Size 2 takes the last two bytes.
    Pos += P->Used;
    P = P->Next;
  }
}

// The returned piece is unlinked and unowned, with Used 0. Its data follows the header in the same
// block.
PPieceHeader TCRBlobData::AllocPiece(int32_t Size) {
  if (Size <= 0) throw EMemDataError("Invalid piece size");
  auto* P = static_cast<PPieceHeader>(std::malloc(size_t(PieceHeaderSize) + size_t(Size)));
  if (!P) throw EOutOfMemory("Out of memory");
  P->Owner = nullptr;
  P->Size = Size;
  P->Used = 0;
  P->Prev = nullptr;
  P->Next = nullptr;
  return P;
}

// A size of 0 frees the piece and nulls the caller's pointer. realloc may move the block, so when
// the piece is linked, the neighbouring links or FirstPiece are repointed. Used is clipped to the
// new capacity.
void TCRBlobData::ReallocPiece(PPieceHeader& Piece, int32_t Size) {
  if (Size == 0) {
    FreePiece(Piece);
    Piece = nullptr;
    return;
  }
  if (Size == Piece->Size) return;
  auto* N = static_cast<PPieceHeader>(std::realloc(Piece, size_t(PieceHeaderSize) + size_t(Size)));
  if (!N) throw EOutOfMemory("Out of memory");
  N->Size = Size;
  if (N->Used > Size) N->Used = Size;
  if (N->Owner) {
    if (N->Prev) N->Prev->Next = N; else FirstPiece = N;
    if (N->Next) N->Next->Prev = N;
  }
  Piece = N;
}

// A linked piece is unlinked before its memory is freed.
void TCRBlobData::FreePiece(PPieceHeader Piece) {
  if (!Piece) return;
  if (Piece->Owner) DeletePiece(Piece);
  std::free(Piece);
}

// The chain is walked to its tail on every call. The piece becomes owned by this blob.
void TCRBlobData::AppendPiece(PPieceHeader Piece) {
  Piece->Owner = this;
  Piece->Next = nullptr;
  if (!FirstPiece) {
    Piece->Prev = nullptr;
    FirstPiece = Piece;
    return;
  }
  PPieceHeader L = FirstPiece;
  while (L->Next) L = L->Next;
  L->Next = Piece;
  Piece->Prev = L;
}

// Unlinks the piece without freeing it, and refuses pieces owned by another blob.
void TCRBlobData::DeletePiece(PPieceHeader Piece) {
  if (Piece->Owner != this) throw EMemDataError("Piece belongs to another blob");
  if (Piece->Prev) Piece->Prev->Next = Piece->Next; else FirstPiece = Piece->Next;
  if (Piece->Next) Piece->Next->Prev = Piece->Prev;
  Piece->Prev = Piece->Next = nullptr;
  Piece->Owner = nullptr;
}

// Shrinks the capacity to the used bytes. A piece with Used 0 is freed and unlinked through
// ReallocPiece.
void TCRBlobData::CompressPiece(PPieceHeader& Piece) {
  if (Piece->Used < Piece->Size) ReallocPiece(Piece, Piece->Used);
}

// Next is saved first, because compressing can move or free the current piece.
void TCRBlobData::Compress() {
  PPieceHeader P = FirstPiece;
  while (P) {
    PPieceHeader N = P->Next;
    CompressPiece(P);
    P = N;
  }
}

// Copies the whole content into one contiguous buffer.
TBytes TCRBlobData::ReadAll() const {
  TBytes B(static_cast<size_t>(GetSize()));
  if (!B.empty()) Read(0, int32_t(B.size()), B.data());
  return B;
}

// Rebuilds the content as full pieces of Capacity bytes (at least 1), keeping the null flag. For
// example, Count 10 with Capacity 4 gives pieces of 4, 4 and 2; Count 0 leaves no pieces.
void TCRBlobData::ReplaceWith(const uint8_t* Data, size_t Count, int32_t Capacity) {
  bool Null = NullFlag;
  Truncate(0);
  size_t Done = 0;
  while (Done < Count) {
    int32_t N = static_cast<int32_t>(std::min<size_t>(Count - Done, size_t(std::max(Capacity, 1))));
    PPieceHeader P = AllocPiece(N);
    std::memcpy(PieceData(P), Data + Done, size_t(N));
    P->Used = N;
    AppendPiece(P);
    Done += size_t(N);
  }
  NullFlag = Null;
}

// An N of zero or less, or one larger than the content, packs everything into one piece. Size 10
// with N 3 gives pieces of 3, 3, 3 and 1.
void TCRBlobData::Defrag(int32_t N) {
  int32_t Size = GetSize();
  if (N <= 0 || N > Size) N = Size;
  if (Size == 0) {
    Truncate(0);
    return;
  }
  TBytes All = ReadAll();
  ReplaceWith(All.data(), All.size(), N);
}

// Dest takes over the original piece chain, with ownership reassigned, and this blob keeps a
// one-piece copy. Later writes then change only the copy. Dest is truncated first so that its own
// pieces are freed, not lost, when its chain is replaced.
void TCRBlobData::MoveToRollback(TCRBlobData& Dest) {
  Dest.Truncate(0);
  Dest.NullFlag = NullFlag;
  int32_t Size = GetSize();
  if (Size == 0) {
    // hand over the (empty) chain as it is
    Dest.FirstPiece = FirstPiece;
    for (PPieceHeader P = FirstPiece; P; P = P->Next) P->Owner = &Dest;
    FirstPiece = nullptr;
    return;
  }
  PPieceHeader Copy = AllocPiece(Size);
  Read(0, Size, PieceData(Copy));
  Copy->Used = Size;
  Dest.FirstPiece = FirstPiece;
  for (PPieceHeader P = FirstPiece; P; P = P->Next) P->Owner = &Dest;
  FirstPiece = nullptr;
  AppendPiece(Copy);
}

namespace {

// Line-end rewriting over units of one or two bytes.
template <class C>
std::vector<C> AddCRUnits(const C* P, size_t N) {
  // Inserts CR only before an LF that lacks one, so existing CRLF pairs stay single: "a\nb\r\n"
  // becomes "a\r\nb\r\n".
  std::vector<C> R;
  R.reserve(N + N / 8);
  for (size_t I = 0; I < N; ++I) {
    if (P[I] == C('\n') && (I == 0 || P[I - 1] != C('\r'))) R.push_back(C('\r'));
    R.push_back(P[I]);
  }
  return R;
}

// Drops a CR only when an LF follows it. A lone CR, including one at the end, is kept.
template <class C>
std::vector<C> RemoveCRUnits(const C* P, size_t N) {
  std::vector<C> R;
  R.reserve(N);
  for (size_t I = 0; I < N; ++I) {
    if (P[I] == C('\r') && I + 1 < N && P[I + 1] == C('\n')) continue;
    R.push_back(P[I]);
  }
  return R;
}

}  // namespace

// The whole content is rewritten and repacked into pieces of PieceSize bytes.
void TCRBlobData::AddCR() {
  TBytes All = ReadAll();
  auto R = AddCRUnits(All.data(), All.size());
  ReplaceWith(R.data(), R.size(), PieceSize);
}

void TCRBlobData::RemoveCR() {
  TBytes All = ReadAll();
  auto R = RemoveCRUnits(All.data(), All.size());
  ReplaceWith(R.data(), R.size(), PieceSize);
}

// The bytes are read as UTF-16 units, and an odd trailing byte is dropped. The piece capacity is
// rounded down to an even count, for example 4097 to 4096.
void TCRBlobData::AddCRUnicode() {
  TBytes All = ReadAll();
  std::vector<char16_t> W(All.size() / 2);
  if (!W.empty()) std::memcpy(W.data(), All.data(), W.size() * 2);
  auto R = AddCRUnits(W.data(), W.size());
  ReplaceWith(reinterpret_cast<const uint8_t*>(R.data()), R.size() * 2, PieceSize & ~1);
}

void TCRBlobData::RemoveCRUnicode() {
  TBytes All = ReadAll();
  std::vector<char16_t> W(All.size() / 2);
  if (!W.empty()) std::memcpy(W.data(), All.data(), W.size() * 2);
  auto R = RemoveCRUnits(W.data(), W.size());
  ReplaceWith(reinterpret_cast<const uint8_t*>(R.data()), R.size() * 2, PieceSize & ~1);
}

// Decodes the content as UTF-16 and returns its length in UTF-8 bytes.
int32_t TCRBlobData::GetAnsiSize() const {
  TBytes All = ReadAll();
  WideString W(All.size() / 2, u'\0');
  if (!W.empty()) std::memcpy(W.data(), All.data(), W.size() * 2);
  return static_cast<int32_t>(Utf16ToUtf8(W).size());
}

// Decodes the content as UTF-8 and returns its UTF-16 length in bytes, 2 per unit.
int32_t TCRBlobData::GetUnicodeSize() const {
  TBytes All = ReadAll();
  return static_cast<int32_t>(2 * Utf8ToUtf16(All.data(), All.size()).size());
}

// Maps a UTF-8 byte offset to a UTF-16 byte offset by converting one character at a time; a high
// surrogate with a following unit counts as one character. For the units U+00E9 U+0061, Position 2
// gives 2. Position 1 falls inside the first character and throws.
int32_t TCRBlobData::TranslatePositionToUni(int32_t Position) const {
  if (Position == 0) return 0;
  TBytes All = ReadAll();
  size_t Units = All.size() / 2;
  const char16_t* W = reinterpret_cast<const char16_t*>(All.data());
  int64_t Ansi = 0;
  size_t I = 0;
  while (I < Units) {
    if (Ansi == Position) return static_cast<int32_t>(2 * I);
    size_t Len = (W[I] >= 0xD800 && W[I] < 0xDC00 && I + 1 < Units) ? 2 : 1;
    std::u16string Ch(W + I, W + I + Len);
    Ansi += int64_t(Utf16ToUtf8(Ch).size());
    I += Len;
    if (Ansi > Position) throw Exception("Invalid BLOB position");
  }
  if (Ansi == Position) return static_cast<int32_t>(2 * I);
  throw Exception("Invalid BLOB position");
}

// Maps a UTF-16 byte offset to a UTF-8 byte offset, taking each character's length from its lead
// byte. For the bytes C3 A9 61, Position 2 gives 2 and Position 4 gives 3; any offset inside a
// character throws.
int32_t TCRBlobData::TranslatePositionToAnsi(int32_t Position) const {
  if (Position == 0) return 0;
  TBytes All = ReadAll();
  int64_t Uni = 0;
  size_t I = 0;
  while (I < All.size()) {
    if (Uni == Position) return static_cast<int32_t>(I);
    uint8_t B = All[I];
    size_t Len = B < 0x80 ? 1 : B >= 0xF0 ? 4 : B >= 0xE0 ? 3 : B >= 0xC0 ? 2 : 1;
    Len = std::min(Len, All.size() - I);
    Uni += 2 * int64_t(Utf8ToUtf16(All.data() + I, Len).size());
    I += Len;
    if (Uni > Position) throw Exception("Invalid BLOB position");
  }
  if (Uni == Position) return static_cast<int32_t>(I);
  throw Exception("Invalid BLOB position");
}

// ---------------------------------------------------------------------------
// TBlob

TBlob::TBlob(bool AIsUnicode) : IsUnicode(AIsUnicode), Data_(NewShared<TCRBlobData>()) {}

TBlob::~TBlob() {
  Marker = 0;
  if (SavedData_) {
    // the parked current content goes back before everything is released
    if (Data_) Data_->Release();
    Data_ = SavedData_;
    SavedData_ = nullptr;
  }
  if (Data_) Data_->Release();
  if (Rollback_) Rollback_->Release();
}

// The destructor zeroes Marker, so this check fails on a destroyed blob.
void TBlob::CheckValid() const {
  if (Marker != 0xDD) throw Exception("Invalid BLOB");
}

TBlob* TBlob::CreateBlob() const { return NewShared<TBlob>(IsUnicode); }

TCRBlobData* TBlob::CreateBlobData() const { return NewShared<TCRBlobData>(); }

// FromRollback makes the clone share the rollback content, or the current content when there is no
// rollback, and restores the previous view afterwards. ShareData shares the current content.
// Otherwise the clone keeps its own empty content.
TBlob* TBlob::Clone(bool FromRollback, bool ShareData) {
  TBlob* R = CreateBlob();
  if (FromRollback) {
    bool WasReading = IsReadingRollback();
    SetUseRollback(true);
    R->SetData(Data_);
    if (!WasReading) SetUseRollback(false);
  } else if (ShareData) {
    R->SetData(Data_);
  }
  return R;
}

// Takes a reference to D before dropping the old one. It throws on null, or while the rollback
// view is active.
void TBlob::SetData(TCRBlobData* D) {
  if (D == Data_) return;
  if (!D || SavedData_) throw EMemDataError("Invalid blob content change");
  D->AddRef();
  if (Data_) Data_->Release();
  Data_ = D;
}

void TBlob::CheckCached() const {
  if (!Cached) throw Exception("Blob must be in cached mode");
}

// The new rollback object takes the original pieces, and Data_ keeps a single-piece copy for later
// edits.
void TBlob::EnableRollback() {
  CheckCached();
  if (Rollback_) Rollback_->Release();
  Rollback_ = CreateBlobData();
  Data_->MoveToRollback(*Rollback_);
}

// Keeps the current content and drops the saved original.
void TBlob::Commit() {
  if (Rollback_) {
    Rollback_->Release();
    Rollback_ = nullptr;
  }
}

// The rollback view is left first, so that Data_ is the edited content when it is released and
// replaced by the original.
void TBlob::Cancel() {
  if (!Rollback_) return;
  if (SavedData_) SetUseRollback(false);
  Data_->Release();
  Data_ = Rollback_;
  Rollback_ = nullptr;
}

// Switching on parks the current content in SavedData_ and points Data_ at the rollback. This
// happens only when a rollback exists and the view is not already active, so a repeated call does
// nothing.
void TBlob::SetUseRollback(bool Value) {
  if (Value) {
    if (!SavedData_ && Rollback_) {
      SavedData_ = Data_;
      Data_ = Rollback_;
    }
  } else if (SavedData_) {
    Data_ = SavedData_;
    SavedData_ = nullptr;
  }
}

// A cached blob takes one snapshot before its first change, and no more until Commit or Cancel.
void TBlob::BeforeChange() {
  if (Cached && !Rollback_) EnableRollback();
}

int32_t TBlob::GetSize() {
  CheckValue();
  return Data_->GetSize();
}

void TBlob::SetSize(int32_t NewSize) { Data_->SetSize(NewSize); }

// Non-empty content is converted through a UTF-8 string: "ab" in a non-Unicode blob becomes 4
// bytes of UTF-16. Empty content only flips the flag.
void TBlob::SetIsUnicode(bool Value) {
  if (Value == IsUnicode) return;
  if (Data_->GetSize() > 0) {
    AnsiString S = GetAsAnsiString();
    IsUnicode = Value;
    SetAsAnsiString(S);
  } else {
    IsUnicode = Value;
  }
}

int32_t TBlob::GetSizeAnsi() {
  if (!IsUnicode) throw EMemDataError("Blob is not Unicode");
  CheckValue();
  return Data_->GetAnsiSize();
}

int32_t TBlob::GetSizeUni() {
  if (IsUnicode) throw EMemDataError("Blob is Unicode");
  CheckValue();
  return Data_->GetUnicodeSize();
}

int32_t TBlob::Read(int32_t Position, int32_t Count, void* Dest) {
  CheckValid();
  CheckValue();
  return Data_->Read(Position, Count, Dest);
}

void TBlob::Write(int32_t Position, int32_t Count, const void* Source) {
  CheckValid();
  BeforeChange();
  Data_->Write(Position, Count, Source);
}

// Content that is already null is only freed: no snapshot is taken, and the flag stays set.
void TBlob::Clear() {
  if (Data_->IsNull()) {
    Data_->Truncate(0);
    return;
  }
  BeforeChange();
  Data_->Clear();
}

void TBlob::Truncate(int32_t NewSize) {
  BeforeChange();
  Data_->Truncate(NewSize);
}

void TBlob::Defrag(int32_t N) { Data_->Defrag(N); }
void TBlob::Compress() { Data_->Compress(); }

void TBlob::AddCR() {
  CheckValid();
  CheckValue();
  BeforeChange();
  if (IsUnicode) Data_->AddCRUnicode(); else Data_->AddCR();
}

void TBlob::RemoveCR() {
  CheckValid();
  CheckValue();
  BeforeChange();
  if (IsUnicode) Data_->RemoveCRUnicode(); else Data_->RemoveCR();
}

bool TBlob::IsEmpty() {
  CheckValue();
  return Data_->IsEmpty();
}

bool TBlob::IsNull() {
  CheckValue();
  return Data_->IsNull();
}

int32_t TBlob::TranslatePositionToUni(int32_t P) {
  if (!IsUnicode) throw EMemDataError("Blob is not Unicode");
  return Data_->TranslatePositionToUni(P);
}

int32_t TBlob::TranslatePositionToAnsi(int32_t P) {
  if (IsUnicode) throw EMemDataError("Blob is Unicode");
  return Data_->TranslatePositionToAnsi(P);
}

TBytes TBlob::GetAsBytes() {
  CheckValid();
  CheckValue();
  TBytes B(static_cast<size_t>(Data_->GetSize()));
  if (!B.empty()) Data_->Read(0, int32_t(B.size()), B.data());
  return B;
}

// After Clear the content is null, so an empty byte array resets the flag, giving empty rather
// than null content.
void TBlob::SetAsBytes(const TBytes& B) {
  Clear();
  if (!B.empty()) Write(0, int32_t(B.size()), B.data());
  else Data_->NullFlag = false;
}

// For Unicode content, an odd trailing byte is dropped before the conversion to UTF-8. Otherwise
// the bytes are returned as they are.
AnsiString TBlob::GetAsAnsiString() {
  TBytes B = GetAsBytes();
  if (IsUnicode) {
    WideString W(B.size() / 2, u'\0');
    if (!W.empty()) std::memcpy(W.data(), B.data(), W.size() * 2);
    return Utf16ToUtf8(W);
  }
  return AnsiString(B.begin(), B.end());
}

// An empty string leaves the content null, because Clear sets the flag and nothing is written.
void TBlob::SetAsAnsiString(const AnsiString& S) {
  if (IsUnicode) {
    SetAsWideString(Utf8ToUtf16(S));
    return;
  }
  Clear();
  if (!S.empty()) Write(0, int32_t(S.size()), S.data());
}

// The unit count is rounded up, so 5 bytes give 3 units and the last unit's high byte stays zero.
WideString TBlob::GetAsWideString() {
  if (IsUnicode) {
    int32_t Size = GetSize();
    WideString W(size_t((Size + 1) / 2), u'\0');
    if (!W.empty()) Read(0, Size, W.data());
    return W;
  }
  return Utf8ToUtf16(GetAsAnsiString());
}

// A Unicode blob stores the units raw, 2 bytes each. Otherwise the default encoding's bytes are
// stored.
void TBlob::SetAsWideString(const WideString& W) {
  if (IsUnicode) {
    Clear();
    if (!W.empty()) Write(0, int32_t(W.size() * 2), W.data());
    return;
  }
  SetAsBytes(Encoding::GetDefault()->GetWideBytes(W));
}

// The stream is read from its start in piece-sized chunks of at least 1 byte, each appended at the
// running position. Only the first Write takes a rollback snapshot.
void TBlob::LoadFromStream(TStream& S) {
  Clear();
  S.SetPosition(0);
  std::vector<uint8_t> Buf(size_t(std::max(GetPieceSize(), 1)));
  int32_t Pos = 0;
  for (;;) {
    int32_t N = S.Read(Buf.data(), int32_t(Buf.size()));
    if (N <= 0) break;
    Write(Pos, N, Buf.data());
    Pos += N;
  }
}

// The stream is emptied, then filled chunk by chunk until Read returns 0 at the end of the
// content.
void TBlob::SaveToStream(TStream& S) {
  S.SetSize(0);
  S.SetPosition(0);
  std::vector<uint8_t> Buf(size_t(std::max(GetPieceSize(), 1)));
  int32_t Pos = 0;
  for (;;) {
    int32_t N = Read(Pos, int32_t(Buf.size()), Buf.data());
    if (N <= 0) break;
    S.WriteBuffer(Buf.data(), N);
    Pos += N;
  }
}

void TBlob::LoadFromFile(const std::string& FileName) {
  // While reading, the file is opened with other writers shut out.
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(F);
}

void TBlob::SaveToFile(const std::string& FileName) {
  // The file is created, or overwritten when it already exists.
  TFileStream F(FileName, fmCreate);
  SaveToStream(F);
}

// After Clear the content is empty, so adopting the source's encoding only flips the flag. The raw
// bytes are then copied in 64 KiB chunks.
void TBlob::Assign(TBlob& Source) {
  Clear();
  SetIsUnicode(Source.IsUnicode);
  std::vector<uint8_t> Buf(65536);
  int32_t Pos = 0;
  for (;;) {
    int32_t N = Source.Read(Pos, int32_t(Buf.size()), Buf.data());
    if (N <= 0) break;
    Write(Pos, N, Buf.data());
    Pos += N;
  }
}

}  // namespace ax
