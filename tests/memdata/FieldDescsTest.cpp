// Field descriptors, their list, and structured value types.
#include <gtest/gtest.h>

#include <memory>

#include "memdata/MemData.h"

using namespace ax;

namespace {

// Builds a data descriptor whose Name and ActualName start out equal. It sets the type through
// SetDataType so that the cached type flags follow the code, and hands the descriptor to the list,
// which owns it; the returned pointer is valid only while the list keeps it.
TFieldDesc* AddField(TFieldDescs& L, const char* Name, uint16_t No, uint16_t DataType = tcSInt32) {
  auto* F = new TFieldDesc(TData::StaticDataClass());
  F->Name = Name;
  F->ActualName = Name;
  F->FieldNo = No;
  F->SetDataType(DataType);
  L.Add(F);
  return F;
}

// A record-set class that also counts code 44 as a shared object.
bool WideHoldsShared(uint16_t T) { return T == 44 || TData::TypeHoldsSharedObject(T); }
// As with WideHoldsShared, only code 44 gets a widened answer; every other code is answered by
// TData.
bool WideRefCount(uint16_t T) { return T == 44 || TData::TypeNeedsRefCounting(T); }
// A rule table on TData's class: the blob, object and length-word questions go straight to TData,
// so a descriptor built on it differs from a plain one only for code 44.
const TDataTypeRules kWideRules{TData::StaticClass(),
                                [](uint16_t T) { return TData::TypeIsBlob(T); },
                                [](uint16_t T) { return TData::TypeIsObject(T); },
                                WideHoldsShared,
                                WideRefCount,
                                [](uint16_t T) { return TData::TypeHasLengthWord(T); }};

}  // namespace

// SetDataType recomputes the cached flags from the type code, so one descriptor reused across all
// rows shows that the flags of an earlier code do not linger.
TEST(FieldDesc, CreationAndCachedTypeFlags) {
  TFieldDesc F(TData::StaticDataClass());
  EXPECT_TRUE(F.Updatable);
  EXPECT_EQ(F.ActualFieldNo, -1);
  EXPECT_EQ(F.FieldDescKind, fdkData);
  // Each row gives a type code and the blob, shared-object, complex and length-word flags it must
  // produce; none of these codes is an object.
  struct {
    uint16_t Code;
    bool Blob, Shared, Complex, Len;
  } Cases[] = {{tcAnsiStr, false, false, false, true},   {tcAnsiStrRef, false, false, true, true},
               {tcBinVarRef, false, false, true, true},  {tcBinFixedRef, false, false, false, false},
               {tcLobWide, true, true, true, false},     {tcVariantBox, false, false, true, false},
               {tcGuidStr, false, false, false, true},   {tcSInt32, false, false, false, false}};
  for (auto C : Cases) {
    F.SetDataType(C.Code);
    EXPECT_EQ(F.IsBlob, C.Blob) << C.Code;
    EXPECT_FALSE(F.IsObject) << C.Code;
    EXPECT_EQ(F.IsSharedObject, C.Shared) << C.Code;
    EXPECT_EQ(F.IsComplex, C.Complex) << C.Code;
    EXPECT_EQ(F.HasValueLen, C.Len) << C.Code;
  }
  // A record-set class that widens the questions is followed.
  TFieldDesc W(&kWideRules);
  // Under the wide rules code 44 answers the shared question through WideHoldsShared, and the
  // descriptor also marks it complex.
  W.SetDataType(44);
  EXPECT_TRUE(W.IsSharedObject);
  EXPECT_TRUE(W.IsComplex);
}

// Assign copies the name, type and layout fields and re-derives HasValueLen from the copied type.
// ReadOnly, IsKey, Hidden and ActualFieldNo keep the target's own values: false, false, false and
// -1 for a fresh descriptor.
TEST(FieldDesc, AssignCopiesDataNotProviderFlags) {
  TFieldDesc S(TData::StaticDataClass()), D(TData::StaticDataClass());
  S.Name = "N";
  S.ActualName = "A";
  S.SetDataType(tcWideStr);
  S.SubDataType = 7;
  S.Length = 12;
  S.Scale = 2;
  S.Size = 28;
  S.Offset = 4;
  S.DataOffset = 6;
  S.Required = true;
  S.FieldNo = 3;
  S.ReadOnly = true;
  S.IsKey = true;
  S.Hidden = true;
  S.ActualFieldNo = 9;
  D.Assign(S);
  EXPECT_EQ(D.Name, "N");
  EXPECT_EQ(D.ActualName, "A");
  EXPECT_EQ(D.DataType, tcWideStr);
  EXPECT_TRUE(D.HasValueLen);
  EXPECT_EQ(D.SubDataType, 7);
  EXPECT_EQ(D.Length, 12);
  EXPECT_EQ(D.Scale, 2);
  EXPECT_EQ(D.Size, 28);
  EXPECT_EQ(D.Offset, 4);
  EXPECT_EQ(D.DataOffset, 6);
  EXPECT_TRUE(D.Required);
  EXPECT_EQ(D.FieldNo, 3);
  EXPECT_FALSE(D.ReadOnly);
  EXPECT_FALSE(D.IsKey);
  EXPECT_FALSE(D.Hidden);
  EXPECT_EQ(D.ActualFieldNo, -1);
}

// FindField searches in two passes. The first matches Name among top-level descriptors, ignoring
// case; the second matches ActualName.
TEST(FieldDescs, FindFieldPasses) {
  TFieldDescs L;
  TFieldDesc* Parent = AddField(L, "Obj", 1, tcObject);
  TFieldDesc* Child = AddField(L, "Name", 2);
  // Once Child has a parent it is no longer top-level, so the first pass for "name" passes over it
  // and stops at Top.
  Child->SetParentField(Parent);
  Child->ActualName = "Obj.Name";
  TFieldDesc* Top = AddField(L, "NAME", 3);
  TFieldDesc* Other = AddField(L, "X", 4);
  Other->ActualName = "the_x";
  EXPECT_EQ(L.FindField("name"), Top);  // top-level first, case ignored
  EXPECT_EQ(L.FindField("obj.name"), Child);  // actual name in the second pass
  EXPECT_EQ(L.FindField("THE_X"), Other);
  EXPECT_EQ(L.FindField("nope"), nullptr);
  // FieldByName turns a failed lookup into an Exception that quotes the name exactly as it was
  // given.
  try {
    L.FieldByName("nope");
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Field nope not found");
  }
  EXPECT_EQ(L.FindFieldByNumber(-1), Parent);  // the first still at -1
  // FindFieldByNumber matches ActualFieldNo, not FieldNo: X has FieldNo 4 but is found by 5.
  Other->ActualFieldNo = 5;
  EXPECT_EQ(L.FindFieldByNumber(5), Other);
  L.Delete(1);  // the list owns its descriptors
  EXPECT_EQ(L.Count(), 3);
}

// CompareFieldDescs orders descriptors by name without regard to case, and by field number when
// the names are equal. As a side effect it flags both descriptors DuplicateName when two different
// descriptors share a name; comparing a descriptor with itself flags nothing.
TEST(FieldDescs, CompareFieldDescsMarksDuplicates) {
  TFieldDescs L;
  TFieldDesc* A = AddField(L, "ID", 1);
  TFieldDesc* B = AddField(L, "id", 2);
  TFieldDesc* C = AddField(L, "Other", 3);
  EXPECT_EQ(CompareFieldDescs(A, A), 0);
  EXPECT_FALSE(A->DuplicateName);
  EXPECT_LT(CompareFieldDescs(A, B), 0);  // equal names: by field number
  EXPECT_GT(CompareFieldDescs(B, A), 0);
  EXPECT_TRUE(A->DuplicateName);
  EXPECT_TRUE(B->DuplicateName);
  // The names differ here, so the result is exactly -1 and C is not flagged.
  EXPECT_EQ(CompareFieldDescs(A, C), -1);
  EXPECT_FALSE(C->DuplicateName);
}

// Each sub-type is released at the end of SetUp, so from then on it is held only through the
// attribute that refers to it. Releasing Root in TearDown is therefore the only cleanup the tree
// needs.
class ObjectTypeTest : public ::testing::Test {
 protected:
  // Root type: A (integer), O (object with B (array of 3 objects with C)).
  void SetUp() override {
    Root = NewShared<TObjectType>();
    Root->DataType = tcObject;
    auto* Elem = NewShared<TObjectType>();
    Elem->DataType = tcObject;
    AddAttr(Elem, "C", tcSInt32, nullptr);
    auto* Arr = NewShared<TObjectType>();
    Arr->DataType = tcArray;
    // An array type keeps its element count in Size and has a single attribute, ELEMENT, that
    // carries the element type.
    Arr->Size = 3;
    AddAttr(Arr, "ELEMENT", tcObject, Elem);
    auto* Inner = NewShared<TObjectType>();
    Inner->DataType = tcObject;
    AddAttr(Inner, "B", tcArray, Arr);
    AddAttr(Root, "A", tcSInt32, nullptr);
    AddAttr(Root, "O", tcObject, Inner);
    Elem->Release();
    Arr->Release();
    Inner->Release();
  }
  void TearDown() override { Root->Release(); }
  static void AddAttr(TObjectType* T, const char* Name, uint16_t DT, TObjectType* Sub) {
    auto* A = new TAttribute();
    A->Name = Name;
    A->DataType = DT;
    A->SetObjectType(Sub);
    T->Attributes.Add(A);
  }
  TObjectType* Root = nullptr;
};

// A path is made of dot-separated names and bracketed indexes. Names match without regard to case,
// and leading spaces are skipped. Any bad step gives null: a non-numeric index, a missing bracket,
// a name after a scalar, an unknown name, or an index on a non-array.
TEST_F(ObjectTypeTest, PathResolution) {
  struct {
    const char* Path;
    const char* Chain;  // nullptr: does not resolve
  } Cases[] = {
      {"A", "A"},           {"a", "A"},        {"O.B", "O.B"},         {"O.B[1].C", "O.B[1].C"},
      {" o.b[2].c", "O.B[2].C"}, {"O.B[x]", nullptr}, {"O.B[1", nullptr}, {"A.B", nullptr},
      {"Z", nullptr},       {"O.Z", nullptr},  {"A[1]", nullptr},
  };
  for (auto C : Cases) {
    // The result is the last link of the chain. First() walks back through Prev to the head, whose
    // AsString spells the whole path in the attributes' own case.
    std::unique_ptr<TAttributeChain> Last = Root->FindAttributeChain(C.Path);
    if (!C.Chain) {
      EXPECT_EQ(Last, nullptr) << C.Path;
      continue;
    }
    ASSERT_NE(Last, nullptr) << C.Path;
    EXPECT_EQ(Last->First()->AsString(), C.Chain) << C.Path;
    EXPECT_EQ(Last->Last(), Last.get());
    // Freeing the first link frees them all.
    std::unique_ptr<TAttributeChain> First(Last.release()->First());
  }
}

TEST_F(ObjectTypeTest, ArrayElementAndErrors) {
  TObjectType* Arr = Root->FindAttribute("O.B")->ObjectType;
  // On an array type a bare index resolves to its ELEMENT attribute, with the index kept in the
  // link.
  std::unique_ptr<TAttributeChain> C = Arr->FindAttributeChain("[1]");
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(C->Attribute->Name, "ELEMENT");
  EXPECT_EQ(C->Index, 1);
  C.reset();
  // FindAttribute returns only the final attribute, so there is no chain to free; index 0 is
  // accepted.
  EXPECT_EQ(Root->FindAttribute("O.B[0].C")->Name, "C");
  try {
    Root->AttributeByName("Q");
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Attribute Q not found");
  }
  // Unlike FindAttributeChain, AttributeChainByName returns the head link, whose Prev is null.
  std::unique_ptr<TAttributeChain> First = Root->AttributeChainByName("O.B[1]");
  EXPECT_EQ(First->Prev, nullptr);
  EXPECT_EQ(First->AsString(), "O.B[1]");
  // Freeing any link frees the chain.
  std::unique_ptr<TAttributeChain> Last(First.release()->Last());
  // A hostile path with thousands of steps fails instead of exhausting memory.
  std::string Deep;
  // The resulting path is 10001 characters long: 5000 copies of "O." followed by A.
  for (int I = 0; I < 5000; ++I) Deep += "O.";
  EXPECT_EQ(Root->FindAttributeChain(Deep + "A"), nullptr);
}

// The base TDBObject reports X as blank: V becomes null, Blank and InPlace become true, and Len is
// left as it was passed, 77.
TEST(DBObject, BaseReportsNull) {
  TDBObject* O = NewShared<TDBObject>();
  void* V = reinterpret_cast<void*>(1);
  uint16_t Len = 77;
  bool Blank = false, InPlace = false;
  O->GetAttributeValue("X", V, Len, Blank, InPlace);
  EXPECT_EQ(V, nullptr);
  EXPECT_TRUE(Blank);
  EXPECT_TRUE(InPlace);
  EXPECT_EQ(Len, 77);
  EXPECT_TRUE(O->GetAttributeIsNull("X"));
  // SetObjectType takes its own reference on T, raising the count to 2. Releasing O gives that
  // reference back, so the test must still release T itself.
  auto* T = NewShared<TObjectType>();
  O->SetObjectType(T);
  EXPECT_EQ(T->RefCount(), 2);
  O->Release();
  EXPECT_EQ(T->RefCount(), 1);
  T->Release();
}

// With no hooks assigned, RunTextHook empties the text and both validate runners do nothing. Once
// assigned, the text hook's result replaces the text and the after-validate hook runs once per
// call.
TEST(MemDataHooks, UnassignedHooksDoNothing) {
  std::string Text = "x";
  RunTextHook(Text);
  EXPECT_EQ(Text, "");
  RunBeforeValidateHook(nullptr, nullptr);
  RunAfterValidateHook();
  // The counter is static so that the lambda can reach it without a capture.
  static int Calls = 0;
  AfterValidateHook = [] { ++Calls; };
  TextHook = [] { return std::string("t"); };
  RunAfterValidateHook();
  RunTextHook(Text);
  // The hooks are global, so they are cleared here to leave later tests with the unassigned
  // behaviour.
  AfterValidateHook = nullptr;
  TextHook = nullptr;
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Text, "t");
}
