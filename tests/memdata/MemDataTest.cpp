// Data type sizes, shared objects and blobs of the record store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "memdata/MemData.h"
#include "rtl/Streams.h"

using namespace ax;

// GetFieldDataSize gives the bytes a field occupies in the record. Inline text grows with its
// size: tcAnsiStr 20 gives 23, and tcWideStr 10 gives 24, two bytes per character plus 4.
// Reference kinds ignore the size (tcAnsiStrRef 500 gives 10), and unknown codes such as 42, 54
// and 300 give 8.
TEST(MemDataTypes, FieldDataSizes) {
  struct Case { uint16_t Code; int32_t Size; int32_t Bytes; } Cases[] = {
      {tcAnsiStr, 0, 3}, {tcAnsiStr, 20, 23}, {tcWideStr, 0, 4}, {tcWideStr, 10, 24},
      {tcBinFixed, 0, 2}, {tcBinVar, 255, 257}, {tcAnsiStrRef, 500, 10}, {tcWideStrRef, 0, 10},
      {tcBinVarRef, 9, 10}, {tcBinFixedRef, 99, 8}, {tcReal80, 0, 10}, {tcSInt8, 0, 2},
      {tcBool, 0, 2}, {tcSInt32, 0, 4}, {tcReal32, 0, 4}, {tcBcdFmt, 0, 34}, {tcSqlStamp, 0, 16},
      {tcSqlTimeInStamp, 0, 16}, {tcSqlStampTz, 0, 20}, {tcGuidStr, 0, 41}, {tcSqlTime, 0, 12},
      {tcNone, 0, 8}, {tcAnsiFixedStr, 30, 8}, {tcWideFixedStr, 30, 8}, {tcObject, 0, 8},
      {tcNestedTable, 0, 8}, {tcCursorRef, 0, 8}, {tcXmlDoc, 0, 8}, {42, 0, 8}, {54, 0, 8},
      {300, 0, 8}};
  for (const auto& C : Cases)
    EXPECT_EQ(TData::GetFieldDataSize(C.Code, C.Size), C.Bytes) << C.Code << "/" << C.Size;
}

TEST(MemDataTypes, Classification) {
  for (uint16_t C : {tcAnsiStr, tcWideStr, tcBinFixed, tcBinVar, tcBinFixedRef})
    EXPECT_FALSE(TData::TypeNeedsRefCounting(C)) << C;
  for (uint16_t C : {tcAnsiStrRef, tcWideStrRef, tcBinVarRef, tcLobBinary, tcLobAnsi, tcLobWide,
                     tcVariantBox})
    EXPECT_TRUE(TData::TypeNeedsRefCounting(C)) << C;
  // The loop checks every code below 260, so any code gaining a length word or blob status outside
  // the listed ranges fails here.
  for (uint16_t C = 0; C < 260; ++C) {
    bool Len = (C >= 1 && C <= 6) || C == 27 || C == 28 || C == 30 || C == 39;
    EXPECT_EQ(TData::TypeHasLengthWord(C), Len) << C;
    EXPECT_EQ(TData::TypeIsBlob(C), C >= 31 && C <= 33) << C;
  }
  TFieldTypeSet S{tcLobBinary};
  EXPECT_TRUE(S.Contains(tcLobBinary));
  EXPECT_FALSE(S.Contains(tcLobAnsi));
  // Code 300 is not stored by Include, so Contains stays false for it.
  S.Include(300);
  EXPECT_FALSE(S.Contains(300));
}

// A new shared object starts with one reference, and GetHandle is its own address. ToVariant
// stores that pointer without adding a reference, and FromVariant gives it back. An empty or Null
// variant yields null; a variant of another type, such as an integer, throws EMemDataError.
TEST(SharedObject, CountsAndVariants) {
  auto* O = NewShared<TVariantObject>();
  O->Value = Variant(int32_t(5));
  EXPECT_EQ(O->RefCount(), 1);
  O->AddRef();
  O->Release();
  EXPECT_EQ(O->RefCount(), 1);
  EXPECT_EQ(O->GetHandle(), static_cast<void*>(O));
  Variant V;
  O->ToVariant(V);
  EXPECT_EQ(V.VarType(), 16397);
  EXPECT_EQ(TSharedObject::FromVariant(V), O);
  // Because the variant holds no reference, V must not be used once O is released.
  EXPECT_EQ(O->RefCount(), 1);  // a variant adds no reference
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_THROW(TSharedObject::FromVariant(Variant(int32_t(1))), EMemDataError);
  O->Release();
}

namespace {

// A count of 0 reads to the end, so a single Read returns the whole blob; an empty blob skips the
// call.
std::string Content(TCRBlobData& D) {
  std::string S(size_t(D.GetSize()), '\0');
  if (!S.empty()) D.Read(0, 0, S.data());
  return S;
}

int PieceCount(const TCRBlobData& D) {
  int N = 0;
  for (PPieceHeader P = D.FirstPiece; P; P = P->Next) ++N;
  return N;
}

}  // namespace

// With 4-byte pieces, ten bytes take three pieces (4 + 4 + 2). Read returns the number of bytes
// copied; SetSize pads with zero bytes, Defrag merges the pieces into one, and Clear drops every
// piece.
TEST(BlobData, WriteReadAcrossPieces) {
  auto* D = NewShared<TCRBlobData>();
  D->PieceSize = 4;
  D->LargePieceSize = 4;
  EXPECT_TRUE(D->IsNull());
  D->Write(0, 10, "0123456789");
  EXPECT_FALSE(D->IsNull());
  EXPECT_EQ(PieceCount(*D), 3);
  EXPECT_EQ(Content(*D), "0123456789");
  // overwrite across a piece border, then append past the end
  D->Write(3, 3, "abc");
  D->Write(99, 2, "XY");  // beyond the size: appended at the end
  EXPECT_EQ(Content(*D), "012abc6789XY");
  char Buf[8] = {};
  EXPECT_EQ(D->Read(10, 0, Buf), 2);   // count 0 reads to the end
  EXPECT_EQ(D->Read(12, 5, Buf), 0);   // at the size: nothing
  EXPECT_EQ(D->Read(8, 100, Buf), 4);  // cut at the end
  D->Truncate(5);
  EXPECT_EQ(Content(*D), "012ab");
  D->SetSize(7);
  EXPECT_EQ(D->GetSize(), 7);
  EXPECT_EQ(Content(*D).substr(5), std::string(2, '\0'));
  D->Defrag();
  EXPECT_EQ(PieceCount(*D), 1);
  EXPECT_EQ(Content(*D).substr(0, 5), "012ab");
  D->Clear();
  EXPECT_TRUE(D->IsNull());
  EXPECT_EQ(D->FirstPiece, nullptr);
  D->Release();
}

TEST(BlobData, ContentPastTwoGigabytesIsRefused) {
  // Positions and sizes are 32-bit: a write that would end past 2 GB is
  // refused before any byte is read from the source or written.
  auto* D = NewShared<TCRBlobData>();
  D->Write(0, 3, "abc");
  const char Src[4] = "xyz";
  // Both writes would end at INT32_MAX + 1 or beyond. Src holds only four bytes, so the refusal
  // must come before any copy from it.
  EXPECT_THROW(D->Write(3, INT32_MAX, Src), EOutOfMemory);
  EXPECT_THROW(D->Write(2, INT32_MAX - 1, Src), EOutOfMemory);
  EXPECT_EQ(Content(*D), "abc");
  D->Write(3, 3, Src);
  EXPECT_EQ(Content(*D), "abcxyz");
  D->Release();
}

// With the default piece sizes the first write forms a single 10-byte piece. Truncate lowers only
// Used, so the piece keeps its capacity.
TEST(BlobData, TruncateKeepsCapacity) {
  auto* D = NewShared<TCRBlobData>();
  D->Write(0, 10, "0123456789");
  D->Truncate(3);
  ASSERT_NE(D->FirstPiece, nullptr);
  EXPECT_EQ(D->FirstPiece->Size, 10);
  EXPECT_EQ(D->FirstPiece->Used, 3);
  D->Truncate(30);  // beyond the size: nothing
  EXPECT_EQ(D->GetSize(), 3);
  D->Release();
}

TEST(BlobData, GrowAfterTruncateKeepsContent) {
  // A piece that lost content to a truncation keeps its capacity; content
  // appended later lives in a new piece, so a write must not fill the spare
  // capacity of a piece that content follows.
  struct Case { int32_t Write; int32_t TruncateTo; int32_t GrowTo; int32_t At; const char* Data; };
  // Each row writes ten digits, truncates, grows with zeros through SetSize, and then writes Data
  // at At. For the first row: "012", then "012" plus four zeros, then "012WXYZ", size 7.
  const Case Cases[] = {
      {10, 3, 7, 3, "WXYZ"},  // the reported sequence
      {10, 3, 7, 5, "YZ"},    // a write inside the grown piece only
      {10, 3, 9, 1, "abcdefgh"},
      {10, 0, 4, 0, "abcd"},
      {10, 3, 7, 7, "tail"},  // append after the grown piece
  };
  for (const auto& C : Cases) {
    auto* D = NewShared<TCRBlobData>();
    D->Write(0, C.Write, "0123456789");
    D->Truncate(C.TruncateTo);
    D->SetSize(C.GrowTo);
    std::string Model = std::string("0123456789").substr(0, size_t(C.TruncateTo));
    Model.resize(size_t(C.GrowTo), '\0');
    int32_t N = int32_t(std::strlen(C.Data));
    D->Write(C.At, N, C.Data);
    // The model grows only when a write ends past its size; the last row ends at 7 + 4 = 11.
    if (Model.size() < size_t(C.At + N)) Model.resize(size_t(C.At + N), '\0');
    Model.replace(size_t(C.At), size_t(N), C.Data);
    EXPECT_EQ(D->GetSize(), int32_t(Model.size())) << C.At << " " << C.Data;
    EXPECT_EQ(Content(*D), Model) << C.At << " " << C.Data;
    D->Release();
  }
}

TEST(BlobData, RandomEditsMatchAPlainString) {
  // Writes, truncations, size changes, compaction and defragmentation on
  // small pieces against a plain string. ACCESS_BLOB_SEED picks another seed.
  uint32_t Seed = 20261212;
  if (const char* S = std::getenv("ACCESS_BLOB_SEED")) Seed = uint32_t(std::strtoul(S, nullptr, 10));
  std::mt19937 Rng(Seed);
  auto Pick = [&](int32_t Lo, int32_t Hi) {
    return std::uniform_int_distribution<int32_t>(Lo, Hi)(Rng);
  };
  // There are 200 rounds of 30 steps each, with both piece sizes drawn from 1 to 8, so the content
  // spreads over many small pieces.
  for (int Round = 0; Round < 200; ++Round) {
    auto* D = NewShared<TCRBlobData>();
    D->PieceSize = Pick(1, 8);
    D->LargePieceSize = D->PieceSize;
    std::string Model;
    for (int Step = 0; Step < 30; ++Step) {
      int Op = Pick(0, 5);
      int32_t Size = int32_t(Model.size());
      // Writes are drawn for two of the six op values. At may exceed the size by up to 2; the
      // model clamps At to the size because Write appends at the end instead of leaving a gap.
      if (Op <= 1) {
        int32_t At = Pick(0, Size + 2), N = Pick(1, 12);
        std::string Bytes;
        for (int32_t I = 0; I < N; ++I) Bytes += char('a' + Pick(0, 25));
        D->Write(At, N, Bytes.data());
        At = std::min(At, Size);
        if (Model.size() < size_t(At + N)) Model.resize(size_t(At + N));
        Model.replace(size_t(At), size_t(N), Bytes);
      } else if (Op == 2) {
        int32_t To = Pick(0, Size + 1);
        D->Truncate(To);
        // The model only shrinks, since a Truncate at or past the size changes nothing.
        if (To < Size) Model.resize(size_t(To));
      } else if (Op == 3) {
        int32_t To = Pick(0, Size + 10);
        D->SetSize(To);
        Model.resize(size_t(To), '\0');
      } else if (Op == 4) {
        D->Compress();  // pieces lose their spare capacity
      } else {
        D->Defrag(Pick(0, 10));
      }
      // The message carries the seed, so a failing run can be repeated through ACCESS_BLOB_SEED.
      ASSERT_EQ(Content(*D), Model) << "seed " << Seed << " round " << Round << " step " << Step;
    }
    D->Release();
  }
}

// Once caching is enabled, the first write saves the old content as a rollback copy.
// SetUseRollback(true) shows that copy, Cancel restores it, and Commit keeps the new content; both
// Cancel and Commit drop the copy. Writing X over "one" gives "Xne".
TEST(Blob, RollbackCommitCancel) {
  TBlob* B = NewShared<TCompressedBlob>(false);
  B->SetAsString("one");
  B->EnableCache();
  B->Write(0, 3, "two");
  B->Write(3, 4, "more");
  EXPECT_TRUE(B->HasRollback());
  EXPECT_EQ(B->GetAsString(), "twomore");
  B->SetUseRollback(true);
  EXPECT_EQ(B->GetAsString(), "one");
  B->SetUseRollback(false);
  B->Cancel();
  EXPECT_EQ(B->GetAsString(), "one");
  EXPECT_FALSE(B->HasRollback());
  B->Write(0, 1, "X");
  B->Commit();
  EXPECT_FALSE(B->HasRollback());
  EXPECT_EQ(B->GetAsString(), "Xne");
  B->Release();

  TBlob* N = NewShared<TBlob>(false);
  N->EnableCache();
  N->Clear();  // a null blob: no rollback copy
  EXPECT_FALSE(N->HasRollback());
  TBlob* NotCached = NewShared<TBlob>(false);
  try {
    // EnableRollback requires EnableCache to have been called first; otherwise it throws.
    NotCached->EnableRollback();
    FAIL();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Blob must be in cached mode");
  }
  NotCached->Release();
  N->Release();
}

// With true as the second argument, Clone shares A's data object, raising its count to 2; with
// false, it returns an empty blob.
TEST(Blob, SharingAndClone) {
  TBlob* A = NewShared<TBlob>(false);
  A->SetAsString("shared");
  TBlob* C = A->Clone(false, true);
  EXPECT_EQ(C->GetData(), A->GetData());
  EXPECT_EQ(A->GetData()->RefCount(), 2);
  TBlob* E = A->Clone(false, false);
  EXPECT_TRUE(E->IsEmpty());
  A->Release();
  EXPECT_EQ(C->GetAsString(), "shared");  // the content outlives the first blob
  C->Release();
  E->Release();
}

// The UTF-8 "café" takes 5 bytes and becomes 4 UTF-16 units, 8 bytes. ANSI position 5 maps to 8,
// while 4 falls inside é and throws. Back in ANSI mode, Unicode byte 6 starts é and maps to ANSI
// position 3.
TEST(Blob, UnicodeConversions) {
  TBlob* B = NewShared<TBlob>(false);
  B->SetAsString("caf\xC3\xA9");
  B->SetIsUnicode(true);
  EXPECT_EQ(B->GetSize(), 8);  // four UTF-16 units
  EXPECT_EQ(B->GetAsWideString(), u"caf\u00E9");
  EXPECT_EQ(B->GetSizeAnsi(), 5);
  EXPECT_EQ(B->TranslatePositionToUni(5), 8);
  EXPECT_THROW(B->TranslatePositionToUni(4), Exception);  // inside a character
  B->SetIsUnicode(false);
  EXPECT_EQ(B->GetAsString(), "caf\xC3\xA9");
  EXPECT_EQ(B->GetSizeUni(), 8);
  EXPECT_EQ(B->TranslatePositionToAnsi(6), 3);
  TBlob* Empty = NewShared<TBlob>(false);
  Empty->SetIsUnicode(true);
  EXPECT_TRUE(Empty->IsUnicode);
  Empty->Release();
  B->Release();
}

// With 3-byte pieces the first CR and LF fall in different pieces. AddCR puts a CR before each
// lone LF and leaves the trailing CR alone; RemoveCR removes only the CRs that precede an LF.
TEST(Blob, LineEnds) {
  TBlob* B = NewShared<TBlob>(false);
  B->SetPieceSize(3);
  B->SetLargePieceSize(3);
  B->SetAsString("ab\r\ncd\nef\r");  // CR and LF of the first pair in different pieces
  B->AddCR();
  EXPECT_EQ(B->GetAsString(), "ab\r\ncd\r\nef\r");
  B->RemoveCR();
  EXPECT_EQ(B->GetAsString(), "ab\ncd\nef\r");
  TBlob* W = NewShared<TBlob>(true);
  W->SetAsWideString(u"x\ny");
  W->AddCR();
  EXPECT_EQ(W->GetAsWideString(), u"x\r\ny");
  W->Release();
  B->Release();
}

// At 70000 bytes, the content is larger than 65535, the most a 16-bit count can hold, and it makes
// the round trip through load, save and Assign intact.
TEST(Blob, Streams) {
  TBlob* B = NewShared<TBlob>(false);
  TMemoryStream S;
  std::string Text(70000, 'q');
  S.WriteBuffer(Text.data(), int64_t(Text.size()));
  B->LoadFromStream(S);
  EXPECT_EQ(B->GetSize(), 70000);
  TMemoryStream Out;
  B->SaveToStream(Out);
  EXPECT_EQ(Out.Size(), 70000);
  TBlob* C = NewShared<TBlob>(false);
  C->Assign(*B);
  EXPECT_EQ(C->GetAsString(), Text);
  C->Release();
  B->Release();
}
