// Vectors in the SQLite layer: the element texts of TLiteVector, vector
// fields read from texts and blobs (checked against Python's struct packing),
// their null test, variant forms and copies, and vector parameters bound as
// their raw bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/SQLiteFixture.h"
#include "common/TestTools.h"
#include "memdata/MemData.h"
#include "sqlite/LiteClassesVirtual.Vector.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteDataTypeMapVirtual.h"

using namespace ax;

namespace {

using testtools::MemoryConnection;
using testtools::RecordSetOn;
using testtools::MessageOf;

// The rows of the record set: each field's variant text, "<null>" for null,
// and whether the field reads as null.
std::vector<std::string> ReadAll(TSQLiteRecordSet& Rs) {
  std::vector<std::string> Rows;
  void* Buf = Rs.AllocRecBuf();
  Rs.SetToBegin();
  for (;;) {
    Rs.GetNextRecord(Buf);
    if (Rs.IsEof()) break;
    TFieldDesc* F = Rs.FieldDescs->GetItems(0);
    Variant V;
    Rs.ReadFieldAsVariant(*F, Buf, V);
    std::string Row = V.IsNull() ? "<null>" : V.AsString();
    if (Rs.IsFieldNull(*F, Buf) != V.IsNull()) Row += " (null test disagrees)";
    Rows.push_back(Row);
  }
  Rs.FreeRecBuf(Buf);
  return Rows;
}

// A connection whose columns declared VECTOR (a declared type the map knows
// as Unknown) read as vectors of DataType.
std::unique_ptr<TSQLiteConnection> VectorConnection(uint16_t DataType) {
  auto C = MemoryConnection();
  C->GetMapRules()->AddDBTypeRule("", liteUnknown, -1, -1, -1, -1, DataType, -1, -1, false, "");
  return C;
}

}  // namespace

TEST(SQLiteVector, ElementTexts) {
  struct {
    uint16_t Type;
    const char* In;
    const char* Out;
  } Cases[] = {
      {tcFloat32Vector, "[0.1]", "[0.10000]"},
      {tcFloat32Vector, "[1,-2.5,3e2]", "[1.00000,-2.50000,300.00000]"},
      {tcFloat16Vector, "[0.5,1.25]", "[0.50,1.25]"},
      {tcFloat16Vector, "[0.1]", "[0.10]"},
      {tcInt8Vector, "[1,-128,127]", "[1,-128,127]"},
      {tcUInt8Vector, "[0,255]", "[0,255]"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.In);
    auto V = MakeRef<TLiteVector>(C.Type, 0);
    V->SetAsString(C.In);
    EXPECT_EQ(V->AsString(), C.Out);
  }
  // The base vector writes no decimals.
  auto B = MakeRef<TCRVector>(tcFloat32Vector, 0);
  B->SetAsString("[0.1]");
  EXPECT_EQ(B->AsString(), "[0]");
}

TEST(SQLiteVector, FieldsReadFromTextAndBlob) {
  if (!testtools::PythonCanRun("import struct")) GTEST_SKIP() << "python3 missing";
  // The blobs are the elements packed by Python's struct (little-endian), so
  // a byte-order or element-size mistake shows.
  struct {
    uint16_t Type;
    const char* Pack;    // struct format of the elements
    const char* Values;  // Python list of the elements
    const char* Want;
  } Cases[] = {
      {tcFloat32Vector, "<3f", "[1.5, -2.0, 0.1]", "[1.50000,-2.00000,0.10000]"},
      {tcFloat16Vector, "<2e", "[0.5, -3.0]", "[0.50,-3.00]"},
      {tcInt8Vector, "<3b", "[-1, 0, 127]", "[-1,0,127]"},
      {tcUInt8Vector, "<2B", "[200, 7]", "[200,7]"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Pack);
    auto R = testtools::RunPython(std::string("import struct\nprint(struct.pack('") + K.Pack +
                                      "', *" + K.Values + ").hex())\n",
                                  "");
    ASSERT_TRUE(R.Ok());
    const std::string Hex = testtools::ChompLine(R.Out);
    auto C = VectorConnection(K.Type);
    C->ExecSQL("CREATE TABLE t(n INTEGER, v VECTOR)");
    C->ExecSQL(std::string("INSERT INTO t VALUES (1, X'") + Hex + "'), (2, NULL), (3, '" + K.Want +
               "'), (4, X''), (5, 42)");
    auto Rs = RecordSetOn(*C, "SELECT v FROM t ORDER BY n");
    Rs->Open();
    ASSERT_EQ(Rs->FieldDescs->GetItems(0)->DataType, K.Type);
    // An empty blob and an integer leave the vector empty, which is null.
    EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{K.Want, "<null>", K.Want, "<null>", "<null>"}));
  }
}

TEST(SQLiteVector, RefusedTextsAndSizesStopTheFetch) {
  struct {
    const char* Value;
    const char* Message;
  } Cases[] = {{"'1,2'", "Invalid vector string"}, {"X'010203'", "Invalid bytes number"}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Value);
    auto C = VectorConnection(tcFloat32Vector);
    C->ExecSQL(std::string("CREATE TABLE t(v VECTOR); INSERT INTO t VALUES (") + K.Value + ")");
    auto Rs = RecordSetOn(*C, "SELECT v FROM t");
    const std::string M = MessageOf<Exception>([&] {
      Rs->Open();
      ReadAll(*Rs);
    });
    EXPECT_NE(M.find(K.Message), std::string::npos) << M;
  }
}

TEST(SQLiteVector, CopiedRecordsShareNothing) {
  auto C = VectorConnection(tcInt8Vector);
  C->ExecSQL("CREATE TABLE t(v VECTOR); INSERT INTO t VALUES ('[1,2,3]')");
  auto Rs = RecordSetOn(*C, "SELECT v FROM t");
  Rs->Open();
  TFieldDesc* F = Rs->FieldDescs->GetItems(0);
  void* A = Rs->AllocRecBuf();
  void* B = Rs->AllocRecBuf();
  Rs->SetToBegin();
  Rs->GetNextRecord(A);
  ASSERT_FALSE(Rs->IsEof());
  Rs->CreateComplexFields(B, true);
  Rs->CopyComplexFields(A, B, true);
  Variant V;
  Rs->ReadFieldAsVariant(*F, B, V);
  EXPECT_EQ(V.AsString(), "[1,2,3]");
  // A value written into the copy leaves the source as it was.
  Rs->VariantToValue(Variant(std::string("[9]")), static_cast<uint8_t*>(B) + F->DataOffset, nullptr,
                     F->DataType, F->Length, F->Scale, false, false);
  Rs->ReadFieldAsVariant(*F, B, V);
  EXPECT_EQ(V.AsString(), "[9]");
  Rs->ReadFieldAsVariant(*F, A, V);
  EXPECT_EQ(V.AsString(), "[1,2,3]");
  Rs->FreeComplexFields(B, true);
  Rs->FreeRecBuf(B);
  Rs->FreeRecBuf(A);
}

TEST(SQLiteVector, SharedRecordsCountTheirVectors) {
  // A record that another one shares (cached updates keep such copies) takes
  // a reference to each vector: freeing one record leaves the other's whole.
  auto C = VectorConnection(tcFloat32Vector);
  C->ExecSQL("CREATE TABLE t(v VECTOR); INSERT INTO t VALUES ('[1,2]')");
  auto Rs = RecordSetOn(*C, "SELECT v FROM t");
  Rs->Open();
  TFieldDesc* F = Rs->FieldDescs->GetItems(0);
  void* A = Rs->AllocRecBuf();
  Rs->SetToBegin();
  Rs->GetNextRecord(A);
  ASSERT_FALSE(Rs->IsEof());
  TCRVector* V = nullptr;
  std::memcpy(&V, static_cast<uint8_t*>(A) + F->DataOffset, sizeof(V));
  ASSERT_NE(V, nullptr);
  const int32_t Before = V->RefCount();
  Rs->AddRefComplexFields(A);
  EXPECT_EQ(V->RefCount(), Before + 1);
  Rs->FreeComplexFields(A, true);
  EXPECT_EQ(V->RefCount(), Before);
  Variant Value;
  Rs->ReadFieldAsVariant(*F, A, Value);
  EXPECT_EQ(Value.AsString(), "[1.00000,2.00000]");
  Rs->FreeRecBuf(A);
}

TEST(SQLiteVector, ParametersBindTheRawBytes) {
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(n, v)");
  auto Cmd = New<TSQLiteCommand>();
  Cmd->SetConnection(C.get());
  Cmd->SetSQL("INSERT INTO t VALUES (:n, :v)");
  auto Full = MakeRef<TLiteVector>(tcFloat32Vector, 0);
  Full->SetAsString("[1,-2]");
  auto Empty = MakeRef<TLiteVector>(tcFloat32Vector, 0);
  struct {
    Variant Value;
    const char* Want;
  } Cases[] = {
      {Variant::FromByRef(varUnknown, static_cast<TObject*>(Full.Get())), "X'0000803F000000C0'|blob"},
      {Variant::FromByRef(varUnknown, static_cast<TObject*>(Empty.Get())), "NULL|null"},
      {Variant(std::string("[1,2]")), "'[1,2]'|text"},
  };
  for (size_t I = 0; I < sizeof(Cases) / sizeof(Cases[0]); ++I) {
    Cmd->GetParams().GetItem(0)->SetDataType(tcSInt32);
    Cmd->GetParams().GetItem(0)->SetValue(int32_t(I));
    Cmd->GetParams().GetItem(1)->SetDataType(tcFloat32Vector);
    Cmd->GetParams().GetItem(1)->SetValue(Cases[I].Value);
    Cmd->Execute();
    EXPECT_EQ(testtools::Scalar(*C, "SELECT quote(v) || '|' || typeof(v) FROM t WHERE n = " +
                                        std::to_string(I)),
              Cases[I].Want);
  }
}
