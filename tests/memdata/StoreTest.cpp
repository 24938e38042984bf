// The record store's life cycle, descriptors, sharing, and complex values
// and blobs in records.
#include <gtest/gtest.h>

#include <cstring>

#include "memdata/MemData.h"
#include "MemDataTestTools.h"

using namespace ax;
using ax_test::TFieldSpec;
using ax_test::TTestData;

namespace {

// The descriptor names, in field order.
std::vector<std::string> Names(TData& D) {
  std::vector<std::string> R;
  for (int32_t I = 0; I < D.FieldDescs->Count(); ++I) R.push_back(D.FieldDescs->GetItems(I)->Name);
  return R;
}

// Reads the pointer stored in a field's slot; the slot may be unaligned.
void* SlotPtr(void* Buf, const TFieldDesc& F) {
  void* P;
  std::memcpy(&P, static_cast<uint8_t*>(Buf) + F.DataOffset, sizeof P);
  return P;
}

}  // namespace

// Names that match when case is ignored get a suffix. The number skips any name already in the
// list, even one that comes later: with ID_1 present, "id" becomes id_2 and the third "ID" becomes
// ID_3. Empty names become _0 and _1.
TEST(DataStore, UniqueFieldNames) {
  struct {
    std::vector<std::string> In, Out;
  } Cases[] = {
      {{"ID", "id", "ID"}, {"ID", "id_1", "ID_2"}},
      {{"ID", "id", "ID", "ID_1"}, {"ID", "id_2", "ID_3", "ID_1"}},
      {{"A", "a", "A"}, {"A", "a_1", "A_2"}},
      {{"", ""}, {"_0", "_1"}},
      {{"X", "Y", "Z"}, {"X", "Y", "Z"}},
  };
  for (auto& C : Cases) {
    std::vector<TFieldSpec> Specs;
    for (auto& N : C.In) Specs.push_back({N, tcSInt32});
    TTestData D(Specs);
    D.InitFields();
    EXPECT_EQ(Names(D), C.Out);
  }
}

TEST(DataStore, OpenCloseLifeCycle) {
  TTestData D({{"A", tcSInt32}});
  int Changed = 0;
  // The callback fires once for each InitFields.
  D.OnFieldsChanged = TMethod<void()>([&Changed] { ++Changed; }, &Changed);
  D.InitFields();
  EXPECT_EQ(Changed, 1);
  D.Open();
  D.Open();  // already open: nothing
  EXPECT_EQ(D.Opens, 1);
  EXPECT_TRUE(D.Active);
  // Set by hand so the test can see Close reset them.
  D.RecordCount = 5;
  D.Bof = false;
  D.Close();
  EXPECT_FALSE(D.Active);
  EXPECT_EQ(D.Closes, 1);
  EXPECT_EQ(D.RecordCount, 0);  // data released
  EXPECT_TRUE(D.Bof);
  EXPECT_EQ(D.FieldDescs->Count(), 0);  // unprepared: descriptors dropped
  D.Close();  // inactive: still releases, no second provider close
  EXPECT_EQ(D.Closes, 1);

  // A prepared store keeps its descriptors through Close, and Unprepare drops them.
  D.Prepare();
  D.InitFields();
  D.Open();
  D.Close();
  EXPECT_EQ(D.FieldDescs->Count(), 1);  // prepared: descriptors kept
  D.Unprepare();
  EXPECT_EQ(D.FieldDescs->Count(), 0);
}

namespace {
// A filter whose Prepare always throws and that counts its Unprepare calls.
class TFailingFilter : public TFilter {
 public:
  using TFilter::TFilter;
  void Prepare() override { throw Exception("Illegal filter expression"); }
  void Unprepare() override { ++Unprepared; }
  int Unprepared = 0;
};
}  // namespace

// Open reaches the provider first, then the filter fails: the provider cursor is closed again, the
// filter unprepared, and the store left inactive.
TEST(DataStore, FailingFilterAtOpenLeavesInactive) {
  TTestData D({{"A", tcSInt32}});
  // AdoptFilter hands ownership to the store and installs it as the filter.
  auto* F = D.AdoptFilter(std::make_unique<TFailingFilter>(&D, "A >"));
  EXPECT_THROW(D.Open(), Exception);
  EXPECT_FALSE(D.Active);
  EXPECT_EQ(D.Opens, 1);
  EXPECT_EQ(D.Closes, 1);  // the provider cursor was closed
  EXPECT_GE(F->Unprepared, 1);
}

TEST(DataStore, BookmarksAndOptions) {
  TTestData D;
  TRecBookmark B1, B2;
  B1.RecNo = 3;
  B2.RecNo = 7;
  // A null bookmark sorts after any other: null against B2 gives 1, and B1 against null gives -1.
  EXPECT_EQ(D.CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(D.CompareBookmarks(nullptr, &B2), 1);
  EXPECT_EQ(D.CompareBookmarks(&B1, nullptr), -1);
  EXPECT_EQ(D.CompareBookmarks(&B1, &B2), -1);
  EXPECT_EQ(D.CompareBookmarks(&B2, &B2), 0);
  EXPECT_FALSE(D.BookmarkValid(nullptr));
  TRecBookmark None;
  // A bookmark with nothing set is invalid; one with a record number is valid.
  EXPECT_FALSE(D.BookmarkValid(&None));
  EXPECT_TRUE(D.BookmarkValid(&B1));
  // Cached updates show unmodified, updated and appended items; calling again with the same value
  // leaves FilterItemTypes untouched, as the 0 shows.
  D.SetCachedUpdates(true);
  EXPECT_EQ(D.FilterItemTypes, (1 << isUnmodified) | (1 << isUpdated) | (1 << isAppended));
  D.FilterItemTypes = 0;
  D.SetCachedUpdates(true);  // unchanged: nothing
  EXPECT_EQ(D.FilterItemTypes, 0);
  TSortColumn C;
  C.SortType = stBinary;
  EXPECT_EQ(D.GetSortCompareOptions(C), CompareOpt(coOrdinalCompare));
  C.SortType = stCaseInsensitive;
  EXPECT_EQ(D.GetSortCompareOptions(C), CompareOpt(coCaseInsensitive));
  // The base store has no delete of its own.
  EXPECT_THROW(D.DeleteRecord(), EAbstractError);
  EXPECT_EQ(D.GetArrayElementName(12), "[12]");
}

TEST(DataStore, SharingData) {
  TTestData Src({{"A", tcSInt32}, {"S", tcAnsiStrRef, 10}});
  Src.Prepare();
  Src.InitFields();
  Src.Open();
  // Set by hand to show that the dependent takes the source's count.
  Src.RecordCount = 4;
  TTestData Dep;
  Dep.ShareDataWith(&Src);
  EXPECT_TRUE(Dep.IsDataShared());
  EXPECT_EQ(Dep.FieldDescs, Src.FieldDescs);
  EXPECT_EQ(Dep.StringHeap, Src.StringHeap);
  EXPECT_EQ(Dep.RecordSize, Src.RecordSize);
  EXPECT_EQ(Dep.RecordCount, 4);
  Dep.SetFilterText("A = 1");  // shared: nothing
  EXPECT_EQ(Dep.Filter, nullptr);
  Dep.Open();
  // Closing the source closes its dependents, which unshare.
  Src.Close();
  EXPECT_FALSE(Dep.Active);
  EXPECT_FALSE(Dep.IsDataShared());
  // After unsharing, the dependent has descriptors of its own, while the prepared source keeps its
  // 2.
  EXPECT_NE(Dep.FieldDescs, Src.FieldDescs);
  EXPECT_EQ(Src.FieldDescs->Count(), 2);
  // A store cannot share data with itself.
  EXPECT_THROW(Src.ShareDataWith(&Src), Exception);

  // Handing the data over: the other store owns the former structures.
  TTestData Other;
  TFieldDescs* Former = Src.FieldDescs;
  // The other store takes over the former structures and the source gets new ones, with no
  // dependents lock left to enter.
  Src.HandOverData(&Other);
  EXPECT_EQ(Other.FieldDescs, Former);
  EXPECT_FALSE(Other.IsDataShared());
  EXPECT_NE(Src.FieldDescs, Former);
  EXPECT_EQ(Src.EnterDependentsLock(), nullptr);
}

TEST(DataStore, DependentDestroyedBeforeSource) {
  TTestData Src({{"A", tcSInt32}});
  Src.InitFields();
  {
    // The dependent is destroyed inside this block while the source lives on; the source's Open
    // and Close below must not reach it.
    TTestData Dep;
    Dep.ShareDataWith(&Src);
  }
  Src.Open();
  Src.Close();  // no dangling dependent is reached
  SUCCEED();
}

TEST(DataStore, ObjectFields) {
  TTestData D;
  auto* Elem = NewShared<TObjectType>();
  Elem->DataType = tcArray;
  Elem->Size = 250;
  auto* A = new TAttribute();
  A->Name = "ELEMENT";
  A->DataType = tcSInt32;
  A->Size = 4;
  Elem->Attributes.Add(A);
  auto* T = NewShared<TObjectType>();
  T->DataType = tcObject;
  auto* X = new TAttribute();
  X->Name = "X";
  X->DataType = tcSInt32;
  X->Size = 4;
  auto* Arr = new TAttribute();
  Arr->Name = "ARR";
  Arr->DataType = tcArray;
  Arr->SetObjectType(Elem);
  T->Attributes.Add(X);
  T->Attributes.Add(Arr);
  TFieldDesc* Top = D.CreateFieldDesc();
  Top->Name = Top->ActualName = "O";
  Top->SetDataType(tcObject);
  Top->FieldNo = 1;
  Top->ReadOnly = true;
  D.FieldDescs->Add(Top);
  // The top field is marked ReadOnly, and the fields created under it inherit that.
  D.CreateObjectFields(T, Top);
  // O, O.X, O.ARR, and 100 elements of the array.
  EXPECT_EQ(D.FieldDescs->Count(), 103);
  TFieldDesc* E = D.FieldDescs->GetItems(102);
  EXPECT_EQ(E->Name, "[99]");
  EXPECT_EQ(E->ActualName, "O.ARR[99]");
  EXPECT_TRUE(E->ReadOnly);
  EXPECT_EQ(D.FindField("O.X"), D.FieldDescs->GetItems(1));
  std::string Path;
  const TFieldDesc* TopOut = nullptr;
  // The path is relative to the top field, which is returned as well.
  D.BuildAttributePath(*E, Path, TopOut);
  EXPECT_EQ(Path, "ARR[99]");
  EXPECT_EQ(TopOut, Top);
  // Releases the references that NewShared returned.
  Elem->Release();
  T->Release();
}

TEST(ComplexFields, HeapReferencesAreCountedAndCopied) {
  TTestData D({{"S", tcAnsiStrRef, 10}, {"B", tcBinVarRef, 10}, {"W", tcWideStrRef, 10}});
  D.InitFields();
  EXPECT_TRUE(D.HasComplexFields);
  void* R1 = D.NewRecord();
  TFieldDesc& S = *D.FieldDescs->GetItems(0);
  TFieldDesc& B = *D.FieldDescs->GetItems(1);
  TFieldDesc& W = *D.FieldDescs->GetItems(2);
  D.WriteField(S, R1, "abc", 3, false, false);
  // A 16-bit length of 3, then the three bytes.
  const uint8_t Bytes[5] = {3, 0, 7, 8, 9};
  D.WriteField(B, R1, Bytes, 0, false, false);
  D.WriteField(W, R1, u"xy", 2, false, false);

  // A deep copy allocates exactly what the values need.
  void* R2 = D.NewRecord();
  D.CopyComplexFields(R1, R2, true);
  void* SB = SlotPtr(R2, S);
  EXPECT_NE(SB, SlotPtr(R1, S));
  EXPECT_STREQ(static_cast<char*>(SB), "abc");
  EXPECT_EQ(TStringHeap::BufSize(SB), 8);  // 4 bytes, in the smallest class
  EXPECT_EQ(TStringHeap::BufSize(SlotPtr(R2, B)), 8);
  // The copy holds only the bytes, without their length word.
  EXPECT_EQ(std::memcmp(SlotPtr(R2, B), Bytes + 2, 3), 0);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(SlotPtr(R2, W))), u"xy");

  // A shared buffer outlives one owner, and the owner keeps its reference.
  void* Shared = SlotPtr(R1, S);
  D.AddRefComplexFields(R1);
  EXPECT_EQ(TStringHeap::BufRefCount(Shared), 102);
  // The first release leaves the slot pointing at the still-referenced buffer, with its count down
  // from 102 to 101; the second release clears the slot.
  D.FreeComplexFields(R1, true);
  EXPECT_EQ(SlotPtr(R1, S), Shared);
  EXPECT_EQ(TStringHeap::BufRefCount(Shared), 101);
  D.FreeComplexFields(R1, true);
  EXPECT_EQ(SlotPtr(R1, S), nullptr);

  // After the heap was cleared nothing is touched.
  D.StringHeap->Clear();
  // After Clear, releasing R2 leaves its slot as it was.
  D.FreeComplexFields(R2, true);
  EXPECT_NE(SlotPtr(R2, S), nullptr);
  D.FreeRecBuf(R1);
  D.FreeRecBuf(R2);
}

TEST(ComplexFields, PostAndCancelBlobEdits) {
  TTestData D({{"ID", tcSInt32}, {"M", tcLobAnsi}, {"V", tcVariantBox}});
  D.InitFields();
  TFieldDesc& M = *D.FieldDescs->GetItems(1);
  TFieldDesc& V = *D.FieldDescs->GetItems(2);
  void* Edit = D.AllocRecBuf();
  // GetRecord copies the store's one row, which is created on first use with its blob; the edit
  // buffer points at that same blob.
  D.GetRecord(Edit);
  TBlob* Blob = D.GetBlob(M, Edit);
  EXPECT_TRUE(Blob->Is<TCompressedBlob>());
  EXPECT_TRUE(Blob->Cached);
  D.WriteBlobField(M, Edit, 0, 5, "first", false);
  D.WriteFieldAsVariant(V, Edit, Variant(int32_t(1)));
  D.PostRecord(Edit);
  EXPECT_FALSE(D.Posting);
  // Posting commits the blob, so no rollback is left.
  EXPECT_FALSE(Blob->HasRollback());  // committed

  // A later edit that is cancelled brings back the posted content, not older.
  D.WriteBlobField(M, Edit, 0, 6, "second", false);
  EXPECT_TRUE(Blob->HasRollback());
  // Cancelling rolls the blob back to the posted "first", and the row keeps V = 1.
  D.CancelRecord(Edit);
  EXPECT_EQ(Blob->GetAsString(), "first");
  Variant Out;
  D.ReadFieldAsVariant(V, D.Row(), Out);
  EXPECT_EQ(Out.AsInteger(), 1);
  D.FreeRecBuf(Edit);  // cancelling released its references; the row owns the blob
}

TEST(ComplexFields, BlobFieldsInBothTextForms) {
  TTestData D({{"W", tcLobWide}, {"A", tcLobAnsi}, {"I", tcSInt32}});
  D.InitFields();
  void* R = D.NewRecord();
  TFieldDesc& W = *D.FieldDescs->GetItems(0);
  TFieldDesc& A = *D.FieldDescs->GetItems(1);
  TFieldDesc& I = *D.FieldDescs->GetItems(2);
  EXPECT_TRUE(D.GetBlob(W, R)->GetIsUnicode());
  // The last argument chooses the measure: 3 characters come to 6 bytes in the UTF-16 form and 3
  // in the 8-bit form.
  EXPECT_EQ(D.GetBlobFieldSize(W, R, false, false), 0);  // null
  D.WriteBlobField(W, R, 0, 3, "abc", false);  // 8-bit into a UTF-16 blob
  EXPECT_EQ(D.GetBlobFieldSize(W, R, false, true), 6);
  EXPECT_EQ(D.GetBlobFieldSize(W, R, false, false), 3);
  char Out[16] = {};
  EXPECT_EQ(D.ReadBlobField(W, R, 0, 0, Out, false, false), 3);
  EXPECT_STREQ(Out, "abc");
  char16_t WOut[8] = {};
  // 8 bytes are four UTF-16 units; the 8-bit blob stores them as UTF-8, with é taking two bytes.
  D.WriteBlobField(A, R, 0, 8, u"h\u00e9ll", true);  // UTF-16 into an 8-bit blob
  EXPECT_EQ(D.GetBlob(A, R)->GetAsString(), "h\xC3\xA9ll");
  // Offset 2 skips one UTF-16 unit, the "h", and the three units that follow come back as 6 bytes.
  EXPECT_EQ(D.ReadBlobField(A, R, 2, 0, WOut, false, true), 6);
  EXPECT_EQ(std::u16string(WOut, 3), u"\u00e9ll");
  // Truncating to zero makes the field null again.
  D.TruncateBlobField(W, R, 0, false);
  EXPECT_TRUE(D.IsFieldNull(W, R));
  // The size counts bytes of the 8-bit form, so 2 cuts é in half.
  D.SetBlobFieldSize(A, R, 2, false, false);
  EXPECT_EQ(D.GetBlob(A, R)->GetAsString(), "h\xC3");
  try {
    D.GetBlob(I, R);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Field is not BLOB");
  }
  D.DropRecord(R);
  // A record without its blob object reports the field.
  void* Raw = D.AllocRecBuf();
  D.InitRecord(Raw);
  try {
    D.GetBlob(A, Raw);
    FAIL();
  } catch (const EAssertionFailed& E) {
    EXPECT_EQ(E.Message(), "Object for field A (1) = nil");
  }
  D.FreeRecBuf(Raw);
}
