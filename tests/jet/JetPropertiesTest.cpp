// Property maps parsed from "LvProp" blobs built here byte by byte.
#include <gtest/gtest.h>

#include <functional>

#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Properties.h"

using namespace ax;

namespace {

// Builds a Jet4 property blob: UTF-16 names, little-endian lengths.
struct BlobBuilder {
  // Starts with the four signature bytes that Read accepts as a property blob; each helper call
  // below appends one chunk after them.
  TBytes B{0x4D, 0x52, 0x32, 0x00};

  // Writes only the low 16 bits of V, low byte first; 0x1234 gives 34 12 and higher bits are
  // dropped.
  static void Put16(TBytes& T, int V) { T.push_back(uint8_t(V)); T.push_back(uint8_t(V >> 8)); }
  static void Put32(TBytes& T, int V) { for (int I = 0; I < 4; ++I) T.push_back(uint8_t(V >> (8 * I))); }
  // The length prefix counts bytes, not characters: "Price" gives 10, then ten bytes, each ASCII
  // character followed by a zero high byte, so only plain ASCII names come through intact.
  static TBytes Name(const std::string& S) {
    TBytes T;
    Put16(T, int(S.size() * 2));
    for (char C : S) { T.push_back(uint8_t(C)); T.push_back(0); }
    return T;
  }
  // The 32-bit length counts the chunk's own six-byte header (four length bytes, two type bytes),
  // so two data bytes give 8; LengthOverride writes any other value so the corrupt-length cases
  // can be built.
  void Chunk(int Type, const TBytes& Data, int LengthOverride = -1) {
    Put32(B, LengthOverride >= 0 ? LengthOverride : int(Data.size() + 6));
    Put16(B, Type);
    B.insert(B.end(), Data.begin(), Data.end());
  }
  // Names sit back to back in one 0x80 chunk; records refer to them by position, 0 for the first.
  void Pool(const std::vector<std::string>& Names) {
    TBytes D;
    for (const auto& N : Names) { TBytes T = Name(N); D.insert(D.end(), T.begin(), T.end()); }
    Chunk(0x80, D);
  }
  // The override replaces only the total length, while the value length is still the true one, so
  // the two can disagree, as the corrupt cases need.
  static TBytes Record(int Flag, int Type, int NameIndex, const TBytes& Value, int LengthOverride = -1) {
    TBytes R;
    Put16(R, LengthOverride >= 0 ? LengthOverride : int(8 + Value.size()));
    R.push_back(uint8_t(Flag));
    R.push_back(uint8_t(Type));
    Put16(R, NameIndex);
    Put16(R, int(Value.size()));
    R.insert(R.end(), Value.begin(), Value.end());
    return R;
  }
  // The owner block's 32-bit length counts its own four bytes: an empty owner gives 6 with a zero
  // name length, "Price" gives 4 + 2 + 10 = 16.
  void Map(const std::string& Owner, const std::vector<TBytes>& Records, int Type = 1) {
    TBytes D;
    if (Owner.empty()) {
      Put32(D, 6);
      Put16(D, 0);
    } else {
      TBytes N = Name(Owner);
      Put32(D, int(4 + N.size()));
      D.insert(D.end(), N.begin(), N.end());
    }
    for (const auto& R : Records) D.insert(D.end(), R.begin(), R.end());
    Chunk(Type, D);
  }
};

// The maps are built with a null argument and get their format assigned afterwards; NoOwner below
// shows that Read throws without that assignment.
struct Maps {
  TJetFormat F{jtJet4};
  TJetPropertyMaps M{nullptr};
  Maps() {
    F.SetCodePage(0);
    M.Format = &F;
  }
};

// Same widening as BlobBuilder::Name but without a length prefix, since a record already carries
// its value length.
TBytes Utf16(const std::string& S) {
  TBytes T;
  for (char C : S) { T.push_back(uint8_t(C)); T.push_back(0); }
  return T;
}

}  // namespace

TEST(JetPropertyMaps, ReadsMapsAndProperties) {
  BlobBuilder B;
  B.Pool({"Required", "DefaultValue", "ResultType", "Description"});
  B.Map("", {BlobBuilder::Record(0, 10, 3, Utf16("table notes"))}, 0);
  B.Map("Price", {BlobBuilder::Record(0, 1, 0, {0xFF}),
                  BlobBuilder::Record(1, 12, 1, Utf16("=0"))});
  B.Map("PRICE", {BlobBuilder::Record(0, 2, 2, {4})});  // same owner: one map
  Maps X;
  // Read takes the blob, an object id that it keeps, and a row id.
  X.M.Read(B.B, 17, MakeRowId(3, 4));
  EXPECT_EQ(X.M.ObjectId, 17);
  // "PRICE" lands in the "Price" map, so the three map chunks make two maps.
  EXPECT_EQ(X.M.GetCount(), 2);
  TJetPropertyMap* Table = X.M.FindMap("");
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->GetValue("description", Variant::Null()).AsString(), "table notes");
  TJetPropertyMap* Price = X.M.GetMap("price", 1);
  // Two properties from the first "Price" chunk plus ResultType from the "PRICE" chunk.
  ASSERT_EQ(Price->GetCount(), 3);
  Variant Req = Price->GetValue("required", Variant(false));
  EXPECT_EQ(Req.AsInteger(), 255);  // Yes/No read as a byte
  EXPECT_TRUE(Req.AsBoolean());
  EXPECT_EQ(Price->GetValue("DEFAULTVALUE", Variant::Null()).AsString(), "=0");
  // The DefaultValue record was written with flag 1.
  EXPECT_TRUE(Price->Find("DefaultValue")->Flag);
  EXPECT_EQ(Price->GetValue("ResultType", Variant::Null()).AsInteger(), 4);
  EXPECT_EQ(Price->GetValue("Missing", Variant(7)).AsInteger(), 7);
  // a map asked for an owner without properties is made once
  TJetPropertyMap* Empty = X.M.GetMap("Other", 1);
  EXPECT_EQ(X.M.GetMap("OTHER", 1), Empty);
  EXPECT_EQ(X.M.GetCount(), 3);
}

TEST(JetPropertyMaps, SignatureAndEmptyBlobs) {
  Maps X;
  // An empty blob and the other accepted signature with nothing after it both leave no maps.
  X.M.Read(TBytes{}, 1, MakeRowId(1, 1));
  X.M.Read(TBytes{0x4B, 0x4B, 0x44, 0x00}, 1, MakeRowId(1, 1));
  EXPECT_EQ(X.M.GetCount(), 0);
  try {
    X.M.Read(TBytes{1, 2, 3, 4, 5}, 1, MakeRowId(1, 1));
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unknown property map type");
  }
  // Unlike Maps, this one never gets a format, and even a bare signature then fails.
  TJetPropertyMaps NoOwner(nullptr);
  try {
    NoOwner.Read(TBytes{0x4D, 0x52, 0x32, 0x00}, 1, MakeRowId(1, 1));
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unknown owner");
  }
}

// Every malformed length stops the reader with an engine error instead of
// moving it backwards, looping or reading past the blob.
TEST(JetPropertyMaps, CorruptBlobsRaise) {
  // Each case starts from the signature alone; Build appends the malformed part.
  struct Case { const char* What; std::function<void(BlobBuilder&)> Build; } Cases[] = {
      {"chunk length below its header", [](BlobBuilder& B) { B.Chunk(1, TBytes{0, 0}, 2); }},
      {"chunk length past the blob", [](BlobBuilder& B) { B.Chunk(1, TBytes{0, 0}, 500); }},
      {"truncated chunk header", [](BlobBuilder& B) { B.B.push_back(9); }},
      {"map before any name pool",
       [](BlobBuilder& B) { B.Map("", {BlobBuilder::Record(0, 4, 0, {1, 0, 0, 0})}); }},
      {"name index outside the pool",
       [](BlobBuilder& B) { B.Pool({"A"}); B.Map("", {BlobBuilder::Record(0, 4, 5, {1, 0, 0, 0})}); }},
      {"record length zero",
       [](BlobBuilder& B) { B.Pool({"A"}); B.Map("", {BlobBuilder::Record(0, 4, 0, {1, 0, 0, 0}, 0)}); }},
      {"value longer than its record",
       [](BlobBuilder& B) { B.Pool({"A"}); B.Map("", {BlobBuilder::Record(0, 4, 0, {1, 0, 0, 0}, 9)}); }},
      {"owner block length below 4", [](BlobBuilder& B) {
         // A length of 2 is shorter than the four bytes of the length field itself.
         B.Pool({"A"});
         TBytes D;
         BlobBuilder::Put32(D, 2);
         B.Chunk(1, D);
       }},
      {"name length past the pool", [](BlobBuilder& B) { B.Chunk(0x80, TBytes{0x40, 0x00, 0x41}); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    BlobBuilder B;
    C.Build(B);
    Maps X;
    // A fresh Maps per case, so an earlier failure leaves nothing behind.
    EXPECT_THROW(X.M.Read(B.B, 1, MakeRowId(1, 1)), EJetError);
  }
}

TEST(JetPropertyMaps, UndecodableValueBecomesNull) {
  BlobBuilder B;
  B.Pool({"Odd", "Fine"});
  B.Map("Col", {BlobBuilder::Record(0, 4, 0, {1}),  // a Long Integer of one byte
                BlobBuilder::Record(0, 4, 1, {2, 0, 0, 0})});
  Maps X;
  X.M.Read(B.B, 1, MakeRowId(1, 1));
  TJetPropertyMap* M = X.M.FindMap("col");
  ASSERT_NE(M, nullptr);
  // The record exists, so the default 1 is not used; its one-byte value cannot be read as a Long
  // Integer and is kept as null.
  EXPECT_TRUE(M->GetValue("Odd", Variant(1)).IsNull());
  // The bad record does not stop the reader from decoding the record after it.
  EXPECT_EQ(M->GetValue("Fine", Variant::Null()).AsInteger(), 2);
}
