// Objects written as JSON by their published properties, nullable values and
// lists of serialized objects.
#include <gtest/gtest.h>

#include <cmath>

#include "common/TestTools.h"
#include "rtl/DateUtils.h"
#include "security/web/CRNullable.h"
#include "security/web/CRObjectSerializer.h"

using namespace ax;
using testtools::MessageOf;

namespace {

// Written as its ordinal, so clBlue appears as "Color":2.
enum TColor : uint8_t { clRed, clGreen, clBlue };

// The order of kProps sets the order of the keys in the JSON, from Id through Notes.
class TPerson : public TSerializedObject {
  AX_CLASS(TPerson, TSerializedObject)
 public:
  int32_t Id = 0;
  std::string Name;
  bool Active = false;
  // Allocated from the start, so its values are written as an array; once its Value is cleared it
  // is written as null.
  std::unique_ptr<TIntArrNullable> Tags = std::make_unique<TIntArrNullable>();
  TColor Color = clRed;
  // Held as a double but written as date text, because its property carries the type name
  // TDateTime.
  double Born = 0;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the exact expected text
  // shows the value is written as a 64-bit integer.
  int64_t Big = 0;
  // Left empty it is written as null; an allocated IntegerNullable that was never set is also
  // written as null.
  std::unique_ptr<IntegerNullable> Age;
  std::vector<double> Scores;
  // A null list is written as [] rather than null.
  std::unique_ptr<TStringList> Notes;
  // Built once and shared by every TPerson; each PropXxx entry binds a JSON name to a member
  // pointer.
  const std::vector<TPropInfo>& PublishedProperties() const override {
    static const std::vector<TPropInfo> kProps = {
        PropInt("Id", &TPerson::Id),
        PropStr("Name", &TPerson::Name),
        PropBool("Active", &TPerson::Active),
        PropObj("Tags", "TIntArrNullable", &TPerson::Tags),
        PropEnum("Color", "TColor", &TPerson::Color),
        PropFloat("Born", &TPerson::Born, "TDateTime"),
        PropInt64("Big", &TPerson::Big),
        PropObj("Age", "IntegerNullable", &TPerson::Age),
        PropArray("Scores", "TDoubleArr", tkFloat, &TPerson::Scores),
        PropObj("Notes", "TStringList", &TPerson::Notes),
    };
    return kProps;
  }
};

// Its only property has a type the serializer cannot write: null is written as null, and a set
// value throws.
class TOdd : public TSerializedObject {
  AX_CLASS(TOdd, TSerializedObject)
 public:
  std::unique_ptr<TStream> Plain;
  const std::vector<TPropInfo>& PublishedProperties() const override {
    static const std::vector<TPropInfo> kProps = {PropObj("Plain", "TStream", &TOdd::Plain)};
    return kProps;
  }
};

TEST(ObjectSerializer, PublishedPropertiesInOrder) {
  TPerson P;
  P.Id = 5;
  // The embedded quote must come out escaped as \".
  P.Name = "a\"b";
  P.Active = true;
  P.Tags->Value = {1, 2};
  P.Color = clBlue;
  P.Born = EncodeDateTime(2021, 3, 4, 5, 6, 7, 890);
  P.Big = 9007199254740993;
  // Scores are declared as floats, so 2 is written as 2.0.
  P.Scores = {0.5, 2};
  EXPECT_EQ(TObjectSerializer().ObjectToText(&P),
            R"({"Id":5,"Name":"a\"b","Active":true,"Tags":[1,2],"Color":2,"Born":"2021-03-04T05:06:07.000",)"
            R"("Big":9007199254740993,"Age":null,"Scores":[0.5,2.0],"Notes":[]})");
  P.Tags->Value.clear();
  P.Age = std::make_unique<IntegerNullable>();
  P.Notes = std::make_unique<TStringList>();
  P.Notes->Add("x");
  P.Notes->Add("y\n");
  const std::string T = TObjectSerializer().ObjectToText(&P);
  EXPECT_NE(T.find(R"("Tags":null)"), std::string::npos);
  EXPECT_NE(T.find(R"("Age":null)"), std::string::npos);  // a nullable that is null
  EXPECT_NE(T.find(R"("Notes":["x","y\n"])"), std::string::npos);
  P.Age->SetValue(7);
  EXPECT_NE(TObjectSerializer().ObjectToText(&P).find(R"("Age":7)"), std::string::npos);
  // A null object is written as an empty object.
  EXPECT_EQ(TObjectSerializer().ObjectToText(nullptr), "{}");
}

TEST(ObjectSerializer, NullableRules) {
  IntegerNullable N;
  EXPECT_TRUE(N.GetIsNull());
  N.SetValue(7);
  EXPECT_FALSE(N.GetIsNull());
  N.SetIsNull(true);
  EXPECT_EQ(N.Value(), 7);  // kept while null
  N.SetIsNull(false);
  EXPECT_EQ(N.Value(), 0);  // becoming non-null clears it
  DoubleNullable D;
  // NaN still counts as a value, not as null.
  D.SetValue(std::nan(""));
  EXPECT_FALSE(D.GetIsNull());
  IntegerNullable C;
  C.Assign(&N);
  EXPECT_FALSE(C.GetIsNull());
  // Assigning from null makes the target null.
  C.Assign(nullptr);
  EXPECT_TRUE(C.GetIsNull());
}

TEST(ObjectSerializer, ListsVariantsAndRefusals) {
  // The factory makes each item; an empty list is written as [].
  TSerializedList L([] { return std::make_unique<TPerson>(); });
  EXPECT_EQ(TObjectSerializer().ListToText(&L), "[]");
  auto A = std::make_unique<TPerson>();
  A->Id = 1;
  L.AddItem(std::move(A));
  L.AddItem(std::make_unique<TPerson>());
  const std::string T = TObjectSerializer().ListToText(&L);
  // Items are written in the order they were added, each as a full object.
  EXPECT_EQ(T.substr(0, 8), R"([{"Id":1)");
  EXPECT_NE(T.find(R"(},{"Id":0)"), std::string::npos);
  TOdd O;
  EXPECT_EQ(TObjectSerializer().ObjectToText(&O), R"({"Plain":null})");
  O.Plain = std::make_unique<TMemoryStream>();
  // The message names the class and the property that failed.
  EXPECT_EQ(MessageOf<JSONException>([&] { TObjectSerializer().ObjectToText(&O); }), "Can not serialize TOdd.Plain");
  // An object held by a variant is written by its properties.
  TPerson P;
  P.Id = 3;
  TJSONTextWriter W;
  // WriteValue writes a variant that refers to an object into a caller's writer, not through
  // ObjectToText.
  TObjectSerializer().WriteValue(W, Variant::FromByRef(0, &P));
  EXPECT_EQ(W.GetText().substr(0, 8), R"({"Id":3,)");
}

}  // namespace
