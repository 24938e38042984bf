// Parameter descriptors: single values and rows, large objects, encryption,
// the descriptor list; and the shared value object.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "TestProvider.h"

namespace axtest {
namespace {

std::unique_ptr<TParamDesc> NewParam(uint16_t DataType = tcNone) {
  auto P = New<TParamDesc>();
  P->SetDataType(DataType);
  return P;
}

using testtools::MessageOf;

// A fresh descriptor has one row, no type and a null value.
TEST(ParamDescTest, NewDescriptorHoldsOneNullValue) {
  auto P = NewParam();
  EXPECT_TRUE(P->GetNull());
  EXPECT_EQ(P->GetArraySize(), 1);
  EXPECT_EQ(P->GetDataType(), tcNone);
  EXPECT_TRUE(P->GetStoredFlagOn());
  // GetItemRef returns a writable slot in the row, so writing it changes what GetValue reads.
  P->GetItemRef(0) = Variant(int32_t(5));
  Variant V;
  P->GetValue(V);
  EXPECT_EQ(V.AsInteger(), 5);
  EXPECT_THROW(P->GetItemRef(1), ERangeError);
  // Indexes 1 and -1 are both outside the single row and raise ERangeError.
  EXPECT_EQ(MessageOf([&] { P->GetItemRef(-1); }), "Array index out of range");
}

TEST(ParamDescTest, RowsAreKeptUntilTheSizeChanges) {
  auto P = NewParam(tcSInt32);
  // The three new rows start null, and only row 2 is set.
  P->SetArraySize(3);
  P->SetItemValue(2, int32_t(42));
  Variant V;
  P->GetItemValue(2, V);
  EXPECT_EQ(V.AsInteger(), 42);
  EXPECT_TRUE(P->GetItemNull(0));
  EXPECT_FALSE(P->GetItemNull(2));
  EXPECT_THROW(P->SetItemValue(3, int32_t(1)), ERangeError);
  // Setting the same row count keeps the values.
  P->SetArraySize(3);
  P->GetItemValue(2, V);
  EXPECT_EQ(V.AsInteger(), 42);
  // Changing the size clears every row's value.
  P->SetSize(10);
  P->GetItemValue(2, V);
  EXPECT_TRUE(V.IsEmpty());
  P->SetItemValue(1, "x");
  // Changing the data type clears the values too but keeps the 3 rows.
  P->SetDataType(tcAnsiStr);
  P->GetItemValue(1, V);
  EXPECT_TRUE(V.IsEmpty());
  EXPECT_EQ(P->GetArraySize(), 3);
  // The value refers to the rows.
  P->GetValue(V);
  ASSERT_NE(ParamRowsFromVariant(V), nullptr);
  EXPECT_EQ(ParamRowsFromVariant(V)->size(), 3u);
  // The null flag of a row can be set again after a value was stored.
  P->SetItemNull(1, false);
  P->SetItemValue(1, "y");
  P->SetItemNull(1, true);
  EXPECT_TRUE(P->GetItemNull(1));
}

TEST(ParamDescTest, SingleValuesAndNull) {
  auto P = NewParam(tcAnsiStr);
  P->SetValue("text");
  EXPECT_FALSE(P->GetNull());
  P->SetValue(Variant::Null());
  EXPECT_TRUE(P->GetNull());
  P->SetValue("text");
  // Turning the null flag off leaves an empty value, not the earlier text, and turning it on gives
  // Null.
  P->SetNull(false);
  Variant V;
  P->GetValue(V);
  EXPECT_TRUE(V.IsEmpty());
  P->SetNull(true);
  P->GetValue(V);
  EXPECT_TRUE(V.IsNull());
  // An empty variant stored into the row counts as null.
  P->SetItemValue(0, Variant());
  EXPECT_TRUE(P->GetNull());
}

TEST(ParamDescTest, ASingleValueReplacesTheRows) {
  auto P = NewParam(tcSInt32);
  P->SetArraySize(4);
  // A single value shrinks the rows from 4 to 1.
  P->SetValue(int32_t(7));
  EXPECT_EQ(P->GetArraySize(), 1);
  Variant V;
  P->GetItemValue(0, V);
  EXPECT_EQ(V.AsInteger(), 7);
  EXPECT_THROW(P->GetItemRef(1), ERangeError);
}

TEST(ParamDescTest, RowArraysAreAdoptedOrCopied) {
  auto P = NewParam(tcSInt32);
  auto Rows = std::make_unique<TParamRowArray>(
      TParamRowArray{Variant(int32_t(1)), Variant(int32_t(2)), Variant::Null()});
  // The descriptor adopts the passed array, and the array's Null item marks row 2 null.
  P->SetValueArray(std::move(Rows));
  EXPECT_EQ(P->GetArraySize(), 3);
  EXPECT_FALSE(P->GetNull());
  EXPECT_TRUE(P->GetItemNull(2));
  // A variant that refers to someone else's rows is copied.
  TParamRowArray Mine{Variant(int32_t(8)), Variant(int32_t(9))};
  P->SetValue(ParamRowsToVariant(&Mine));
  EXPECT_EQ(P->GetArraySize(), 2);
  // Changing the caller's array afterwards leaves the descriptor's copy at 8.
  Mine[0] = Variant(int32_t(100));
  Variant V;
  P->GetItemValue(0, V);
  EXPECT_EQ(V.AsInteger(), 8);
  // A null array leaves no rows at all.
  P->SetValueArray(nullptr);
  EXPECT_EQ(P->GetArraySize(), 0);
}

TEST(ParamDescTest, CreateObjectMakesBlobsForObjectTypesOnly) {
  auto W = NewParam(tcLobWide);
  // Only LOB types get an object: the wide one gets a Unicode blob, which the descriptor's value
  // and row 0 both return.
  W->CreateObject();
  auto* Blob = dynamic_cast<TBlob*>(W->GetObject());
  ASSERT_NE(Blob, nullptr);
  EXPECT_TRUE(Blob->GetIsUnicode());
  EXPECT_EQ(W->GetValueObject(), Blob);
  EXPECT_EQ(W->GetItemObject(0), Blob);
  auto A = NewParam(tcLobAnsi);
  A->CreateObject();
  EXPECT_FALSE(dynamic_cast<TBlob*>(A->GetObject())->GetIsUnicode());
  auto I = NewParam(tcSInt32);
  I->CreateObject();
  // An integer type gets no object and no value object.
  EXPECT_EQ(I->GetObject(), nullptr);
  EXPECT_EQ(I->GetValueObject(), nullptr);
  // Freeing the object leaves no reference to it behind.
  W->FreeObject();
  EXPECT_EQ(W->GetValueObject(), nullptr);
  EXPECT_EQ(W->GetObject(), nullptr);
}

TEST(ParamDescTest, RowObjectsHoldOneReferenceEach) {
  auto P = NewParam(tcLobBinary);
  P->SetArraySize(2);
  // With 2 rows, CreateObject gives each row its own blob holding one reference.
  P->CreateObject();
  TSharedObject* O0 = P->GetItemObject(0);
  ASSERT_NE(O0, nullptr);
  EXPECT_EQ(O0->RefCount(), 1);
  // An empty blob reads as null until bytes are written, and marking the row null takes effect
  // again after that.
  EXPECT_TRUE(P->GetItemNull(0));
  dynamic_cast<TBlob*>(O0)->SetAsBytes({1, 2, 3});
  EXPECT_FALSE(P->GetItemNull(0));
  P->SetItemNull(0, true);
  EXPECT_TRUE(P->GetItemNull(0));

  TBlob* Mine = NewShared<TBlob>();
  P->SetItemObject(1, Mine);
  // NewShared's reference plus the row's makes 2, and storing the same object again adds none.
  EXPECT_EQ(Mine->RefCount(), 2);
  P->SetItemObject(1, Mine);
  EXPECT_EQ(Mine->RefCount(), 2);
  // A shared-object value stored into a row takes its own reference too.
  Variant Ref;
  Mine->ToVariant(Ref);
  P->SetItemValue(0, Ref);
  EXPECT_EQ(Mine->RefCount(), 3);
  // An empty value releases the row-0 reference (3 to 2), and destroying the descriptor releases
  // row 1's (2 to 1).
  P->SetItemValue(0, Variant());
  EXPECT_EQ(Mine->RefCount(), 2);
  P.reset();
  EXPECT_EQ(Mine->RefCount(), 1);
  Mine->Release();
}

TEST(ParamDescTest, AnItemThatIsNoSharedObjectIsRefused) {
  auto P = NewParam(tcAnsiStr);
  P->SetValue("x");
  // Row 0 holds text, not a shared object, so asking for its object raises.
  EXPECT_THROW(P->GetItemObject(0), Exception);
}

// Records the type code and the plain bytes of each call; with KeepPlain it answers length 0 and
// an empty variant, otherwise it XORs each byte with 0x5A and sets Length to the output size.
struct TRecordingEncryptor {
  std::vector<uint16_t> Types;
  std::vector<TBytes> Plain;
  bool KeepPlain = false;
  Variant Encrypt(const uint8_t* Data, uint16_t DataType, uint32_t& Length) {
    Types.push_back(DataType);
    Plain.emplace_back(Data, Data + Length);
    if (KeepPlain) {
      Length = 0;
      return Variant();
    }
    TBytes Out(Data, Data + Length);
    for (auto& B : Out) B ^= 0x5A;
    Length = uint32_t(Out.size());
    return VarArrayFromBytes(Out);
  }
};

TEST(ParamDescTest, EncryptionByDataType) {
  struct TCase {
    uint16_t DataType;
    Variant Value;
    uint16_t Kind;
    TBytes Plain;
  };
  const TCase Cases[] = {
      {tcAnsiStr, "ab", 1, {'a', 'b'}},
      {tcAnsiStrRef, "ab", 1, {'a', 'b'}},
      {tcWideStr, Variant(std::u16string(u"a\u0100")), 3, {'a', 0, 0x00, 0x01}},
      {tcWideStrRef, "z", 3, {'z', 0}},
      {tcBinFixed, VarArrayFromBytes(TBytes{1, 2}), 27, {1, 2}},
      {tcBinVar, "xy", 27, {'x', 'y'}},
      {tcBinVarRef, VarArrayFromBytes(TBytes{}), 27, {}},
      {tcLobAnsi, "memo", 27, {'m', 'e', 'm', 'o'}},
  };
  for (const auto& C : Cases) {
    TRecordingEncryptor Enc;
    auto P = NewParam(C.DataType);
    P->SetEncryptor(TEncryptionMethod(&Enc, &TRecordingEncryptor::Encrypt));
    P->SetValue(C.Value);
    ASSERT_EQ(Enc.Types.size(), 1u) << C.DataType;
    EXPECT_EQ(Enc.Types[0], C.Kind) << C.DataType;
    EXPECT_EQ(Enc.Plain[0], C.Plain) << C.DataType;
    Variant V;
    P->GetValue(V);
    TBytes Expected = C.Plain;
    // The stored value is the encryptor's output, that is the plain bytes XORed with 0x5A.
    for (auto& B : Expected) B ^= 0x5A;
    EXPECT_EQ(VarArrayToBytes(V), Expected) << C.DataType;
  }
}

TEST(ParamDescTest, EncryptionLeavesNullsAndRefusesOtherTypes) {
  TRecordingEncryptor Enc;
  auto P = NewParam(tcSInt32);
  P->SetEncryptor(TEncryptionMethod(&Enc, &TRecordingEncryptor::Encrypt));
  // A null value never reaches the encryptor.
  P->SetValue(Variant::Null());
  EXPECT_TRUE(Enc.Types.empty());
  // An encryptor on a type it can't handle raises with that type's code.
  EXPECT_EQ(MessageOf([&] { P->SetValue(int32_t(1)); }), "Data type can't be encrypted: 9");
  // A handler that answers length 0 keeps the plain value.
  auto S = NewParam(tcAnsiStr);
  Enc.KeepPlain = true;
  S->SetEncryptor(TEncryptionMethod(&Enc, &TRecordingEncryptor::Encrypt));
  // Answering length 0 keeps the plain value for a single row of a multi-row descriptor as well.
  S->SetArraySize(2);
  S->SetItemValue(1, "plain");
  Variant V;
  S->GetItemValue(1, V);
  EXPECT_EQ(V.AsString(), "plain");
}

TEST(ParamDescTest, ATakenValueIsStoredAsASetOne) {
  // Plain values are moved in, a shared object keeps one reference per
  // row, an encryptor still sees the value: whatever SetItemValue leaves,
  // TakeItemValue leaves the same.
  TBlob* Blob = NewShared<TBlob>();
  Variant BlobRef;
  Blob->ToVariant(BlobRef);
  const Variant Values[] = {Variant(int32_t(7)), Variant("text"), Variant::Null(), Variant(), BlobRef};
  // Each value is tried on a single-row descriptor and on the last of three rows.
  for (int32_t Rows : {1, 3}) {
    for (size_t K = 0; K < std::size(Values); ++K) {
      SCOPED_TRACE(testing::Message() << "rows " << Rows << ", value " << K);
      auto Set = NewParam(tcAnsiStr), Taken = NewParam(tcAnsiStr);
      if (Rows > 1) {
        Set->SetArraySize(Rows);
        Taken->SetArraySize(Rows);
      }
      const int32_t Item = Rows - 1;
      const int32_t Before = Blob->RefCount();
      Set->SetItemValue(Item, Values[K]);
      const int32_t AfterSet = Blob->RefCount();
      Variant Given = Values[K];
      Taken->TakeItemValue(Item, std::move(Given));
      // Taking adds exactly as many blob references as setting did.
      EXPECT_EQ(Blob->RefCount() - AfterSet, AfterSet - Before);
      Variant A, B;
      Set->GetItemValue(Item, A);
      Taken->GetItemValue(Item, B);
      EXPECT_EQ(A.VarType(), B.VarType());
      if (A.VarType() == varSharedObject)
        EXPECT_EQ(TSharedObject::FromVariant(A), TSharedObject::FromVariant(B));
      else if (!A.IsEmpty() && !A.IsNull())
        EXPECT_EQ(A.AsString(), B.AsString());
      EXPECT_EQ(Set->GetItemNull(Item), Taken->GetItemNull(Item));
      EXPECT_EQ(Set->GetNull(), Taken->GetNull());
    }
  }
  TRecordingEncryptor Enc;
  auto P = NewParam(tcAnsiStr);
  P->SetEncryptor(TEncryptionMethod(&Enc, &TRecordingEncryptor::Encrypt));
  // A taken value still passes through the encryptor with its plain bytes.
  P->TakeItemValue(0, Variant("ab"));
  ASSERT_EQ(Enc.Plain.size(), 1u);
  EXPECT_EQ(Enc.Plain[0], (TBytes{'a', 'b'}));
  // By now each descriptor that held the blob has been destroyed, leaving only the creator's
  // reference.
  EXPECT_EQ(Blob->RefCount(), 1);
  Blob->Release();
}

TEST(ParamDescTest, EncryptedLargeObjectsAreCopies) {
  struct TCase {
    uint16_t DataType;
    bool Unicode;
    uint16_t Kind;
  };
  for (const TCase& C : {TCase{tcLobBinary, false, 27}, TCase{tcLobAnsi, false, 32},
                         TCase{tcLobWide, true, 33}}) {
    TRecordingEncryptor Enc;
    auto P = NewParam(C.DataType);
    P->SetEncryptor(TEncryptionMethod(&Enc, &TRecordingEncryptor::Encrypt));
    TBlob* Blob = NewShared<TBlob>(C.Unicode);
    Blob->SetAsBytes({'a', 0, 'b', 0});
    // An encrypted object is copied and the copy encrypted, so the caller's blob keeps its plain
    // bytes.
    P->SetObject(Blob);
    ASSERT_EQ(Enc.Types.size(), 1u);
    EXPECT_EQ(Enc.Types[0], C.Kind);
    auto* Copy = dynamic_cast<TBlob*>(P->GetObject());
    ASSERT_NE(Copy, nullptr);
    EXPECT_NE(Copy, Blob);
    EXPECT_EQ(P->GetEncryptedObject(), Copy);
    // Each of 'a',0,'b',0 is XORed with 0x5A.
    EXPECT_EQ(Copy->GetAsBytes(), (TBytes{'a' ^ 0x5A, 0x5A, 'b' ^ 0x5A, 0x5A}));
    EXPECT_EQ(Blob->GetAsBytes(), (TBytes{'a', 0, 'b', 0}));
    P.reset();
    // Destroying the descriptor leaves only the creator's reference on the original blob.
    EXPECT_EQ(Blob->RefCount(), 1);
    Blob->Release();
  }
  TRecordingEncryptor Enc;
  auto P = NewParam(tcAnsiStr);
  P->SetEncryptor(TEncryptionMethod(&Enc, &TRecordingEncryptor::Encrypt));
  TBlob* Blob = NewShared<TBlob>();
  // An object on a text descriptor with an encryptor is refused with the type's code.
  EXPECT_EQ(MessageOf([&] { P->SetObject(Blob); }), "Data type can't be encrypted: 1");
  Blob->Release();
}

TEST(ParamDescTest, AssignCopiesTheDescriptionNotTheValue) {
  auto A = NewParam(tcAnsiStr);
  A->SetName("p");
  A->SetParamType(pdInputOutput);
  A->SetSize(20);
  A->SetValue("v");
  A->SetStoredFlag(true);
  auto B = NewParam();
  // Assign copies the name, the data type, the parameter type, the size and both flags, but not
  // the value.
  B->Assign(*A);
  EXPECT_EQ(B->GetName(), "p");
  EXPECT_EQ(B->GetDataType(), tcAnsiStr);
  EXPECT_EQ(B->GetParamType(), pdInputOutput);
  EXPECT_EQ(B->GetSize(), 20);
  EXPECT_FALSE(B->GetNull());
  EXPECT_TRUE(B->GetStoredFlag());
  Variant V;
  B->GetValue(V);
  EXPECT_TRUE(V.IsEmpty());
}

TEST(ParamDescTest, ListLookupFoldsOnlyAsciiLetters) {
  TParamDescs List;
  for (const char* Name : {"ID", "\xC3\x89t\xC3\xA9", "name"}) {
    auto* P = new TParamDesc();
    P->SetName(Name);
    List.Add(P);
  }
  EXPECT_EQ(List.IndexOfParam("id"), 0);
  EXPECT_EQ(List.IndexOfParam("NAME"), 2);
  // The lookup ignores case only for ASCII letters, so this spelling, which differs from the
  // stored name in bytes beyond ASCII, is not found.
  EXPECT_EQ(List.IndexOfParam("\xC3\xA9T\xC3\xA9"), -1);
  // This spelling differs from the stored name only in the ASCII t, so it matches index 1.
  EXPECT_EQ(List.IndexOfParam("\xC3\x89T\xC3\xA9"), 1);
  EXPECT_EQ(List.FindParam("none"), nullptr);
  EXPECT_EQ(List.ParamByName("Id"), List[0]);
  // ParamByName raises EListError where FindParam answers nullptr.
  EXPECT_THROW(List.ParamByName("none"), EListError);
}

TEST(ParamDescTest, MaxStringSizeIsTheConnectionsProperty) {
  auto Conn = NewConnection();
  // A fresh connection reports 0.
  EXPECT_EQ(TParamDesc::GetMaxStringSize(Conn.get()), 0);
}

// Keeps the text it is given and passes the call to the base class, which clears the null state.
class TTextValue : public TCRSharedObject {
  AX_CLASS(TTextValue, TCRSharedObject)
 public:
  void SetAsString(const std::string& Text) override {
    Value = Text;
    TCRSharedObject::SetAsString(Text);
  }
  std::string Value;
};

TEST(SharedObjectTest, NullUntilSetAndAssignCopiesNull) {
  TTextValue* A = NewShared<TTextValue>();
  TTextValue* B = NewShared<TTextValue>();
  EXPECT_TRUE(A->GetIsNull());
  A->SetAsString("");
  EXPECT_FALSE(A->GetIsNull());
  EXPECT_EQ(A->GetSelf(), A);
  // Assigning from the null B makes A null again.
  A->Assign(B);
  EXPECT_TRUE(A->GetIsNull());
  std::string S;
  // GetAsString is not overridden, so the base raises EAbstractError.
  EXPECT_THROW(A->GetAsString(S), EAbstractError);
  A->Release();
  B->Release();
}

}  // namespace
}  // namespace axtest
