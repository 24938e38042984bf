// JSON read back into objects by their published properties, from text and
// from a value tree.
#include <gtest/gtest.h>

#include "common/QuotedValues.h"
#include "common/TestTools.h"
#include "rtl/DateUtils.h"
#include "security/web/CRJSONSerializer.h"
#include "security/web/CRObjectDeserializer.h"
#include "security/web/CRObjectSerializer.h"

using namespace ax;
using testtools::MessageOf;

namespace {

class TInner : public TSerializedObject {
  AX_CLASS(TInner, TSerializedObject)
 public:
  int32_t X = 0;
  const std::vector<TPropInfo>& PublishedProperties() const override {
    static const std::vector<TPropInfo> kProps = {PropInt("X", &TInner::X)};
    return kProps;
  }
};

class TRecord : public TSerializedObject {
  AX_CLASS(TRecord, TSerializedObject)
 public:
  int32_t Count = 0;
  bool Flag = false;
  std::string Text;
  double When = 0;
  int64_t Big = 0;
  TIntArr Ints{9, 9, 9, 9, 9};
  std::vector<int64_t> Longs;
  std::unique_ptr<IntegerNullable> Maybe;
  std::unique_ptr<TIntArrNullable> Tags;
  std::unique_ptr<TStringList> Lines = std::make_unique<TStringList>();
  std::unique_ptr<TInner> Inner;
  std::unique_ptr<TSerializedList> Items =
      std::make_unique<TSerializedList>([] { return std::make_unique<TInner>(); });
  const std::vector<TPropInfo>& PublishedProperties() const override {
    static const std::vector<TPropInfo> kProps = {
        PropInt("Count", &TRecord::Count),
        PropBool("Flag", &TRecord::Flag),
        PropStr("Text", &TRecord::Text),
        PropFloat("When", &TRecord::When, "TDateTime"),
        PropInt64("Big", &TRecord::Big),
        PropArray("Ints", "TIntArr", tkInteger, &TRecord::Ints),
        PropArray("Longs", "TInt64Arr", tkInt64, &TRecord::Longs),
        PropObj("Maybe", "IntegerNullable", &TRecord::Maybe),
        PropObj("Tags", "TIntArrNullable", &TRecord::Tags),
        PropObj("Lines", "TStringList", &TRecord::Lines),
        PropObj("Inner", "TInner", &TRecord::Inner),
        PropObj("Items", "TSerializedList", &TRecord::Items),
    };
    return kProps;
  }
};

std::unique_ptr<TRecord> FromText(const std::string& Text) {
  auto O = TTextToObjectDeserializer().TextToObject(Text, [] { return std::make_unique<TRecord>(); });
  return std::unique_ptr<TRecord>(static_cast<TRecord*>(O.release()));
}

std::unique_ptr<TRecord> FromTree(const std::string& Text) {
  auto Tree = TJSONDeserializer().FromText(Text);
  auto O = TJSONToObjectDeserializer().JSONToObject(Tree.get(), [] { return std::make_unique<TRecord>(); });
  return std::unique_ptr<TRecord>(static_cast<TRecord*>(O.release()));
}

// Both readers, each case.
template <class F>
void Both(const std::string& Text, F&& Check) {
  SCOPED_TRACE(Text);
  Check(*FromText(Text));
  Check(*FromTree(Text));
}

TEST(ObjectDeserializer, MembersToProperties) {
  const std::string Text =
      R"({"count":3,"Flag":true,"Text":"a\"b","When":"2021-01-02T03:04:05","Big":9007199254740993,)"
      R"("unknown":{"deep":[1,{"x":[2]}]},"Ints":[1,2,3],"Longs":[4294967296],"Maybe":null,"Tags":[5,6],)"
      R"("Lines":["p","q"],"Inner":{"X":7},"Items":[{"X":1},{"X":2}],"":"empty name is dropped"})";
  Both(Text, [](TRecord& R) {
    EXPECT_EQ(R.Count, 3);
    EXPECT_TRUE(R.Flag);
    EXPECT_EQ(R.Text, "a\"b");
    EXPECT_EQ(R.When, EncodeDateTime(2021, 1, 2, 3, 4, 5, 0));
    EXPECT_EQ(R.Big, 9007199254740993);
    EXPECT_EQ(R.Ints, (TIntArr{1, 2, 3}));
    EXPECT_EQ(R.Longs, (std::vector<int64_t>{4294967296}));
    ASSERT_TRUE(R.Maybe);
    EXPECT_TRUE(R.Maybe->GetIsNull());
    ASSERT_TRUE(R.Tags);
    EXPECT_EQ(R.Tags->Value, (TIntArr{5, 6}));
    EXPECT_EQ(R.Lines->Count(), 2);
    ASSERT_TRUE(R.Inner);
    EXPECT_EQ(R.Inner->X, 7);
    ASSERT_EQ(R.Items->Count(), 2);
    EXPECT_EQ(static_cast<TInner*>(R.Items->Item(1))->X, 2);
  });
  // Strings are appended to the list already there; an empty array leaves an array as it is.
  Both(R"({"Lines":["x"],"Ints":[]})", [](TRecord& R) {
    EXPECT_EQ(R.Lines->Count(), 1);
    EXPECT_EQ(R.Ints.size(), 5u);
  });
  Both(R"({"Ints":null,"Maybe":12})", [](TRecord& R) {
    EXPECT_TRUE(R.Ints.empty());
    ASSERT_TRUE(R.Maybe);
    EXPECT_EQ(R.Maybe->Value(), 12);
  });
}

TEST(ObjectDeserializer, Mismatches) {
  const std::pair<const char*, const char*> Cases[] = {
      {R"({"Flag":1})", "Data mismatch for property TRecord.Flag"},
      {R"({"Count":true})", "Data mismatch for property TRecord.Count"},
      {R"({"Count":"5"})", "Data mismatch for property TRecord.Count"},
      {R"({"Ints":[1,null]})", "Data mismatch for property TRecord.Ints"},
      {R"({"Count":{"a":1}})", "Data mismatch for property TRecord.Count"},
  };
  for (const auto& [Text, Message] : Cases) {
    EXPECT_EQ(MessageOf<JSONException>([&] { FromText(Text); }), Message) << Text;
    EXPECT_EQ(MessageOf<JSONException>([&] { FromTree(Text); }), Message) << Text;
  }
  EXPECT_EQ(MessageOf<JSONException>([] { FromText("[1]"); }), "JSON is not an object declaration");
  EXPECT_EQ(MessageOf<ArgumentException>([] {
              TJSONToObjectDeserializer().JSONToObject(TJSONDeserializer().FromText("[1]").get(),
                                                       [] { return std::make_unique<TRecord>(); });
            }),
            "JSON is not an object declaration");
  EXPECT_EQ(MessageOf<JSONException>([] {
              TTextToObjectDeserializer().TextToList("[1]", [] { return std::make_unique<TInner>(); });
            }),
            "JSON is not an object array declaration");
  EXPECT_EQ(MessageOf<JSONException>([] { FromText(std::string(5000, '[').insert(0, "{\"a\":")); }),
            "Invalid Array: nesting too deep");
}

// A refusal names the member as the JSON wrote it and the number it could
// not read: a long one is shown cut to the whole characters of its first 60
// bytes, by both readers; a short one whole, as before.
TEST(ObjectDeserializer, RefusalsQuoteALongNameOrNumberCut) {
  for (const auto& F : testtools::QuotedValueForms()) {
    SCOPED_TRACE(F.Form);
    const std::string Text = "{\"" + F.Value + "\":[null]}";
    const std::string Want = "Data mismatch for property TRecord." + F.Shown;
    EXPECT_EQ(MessageOf<JSONException>([&] { FromText(Text); }), Want);
    EXPECT_EQ(MessageOf<JSONException>([&] { FromTree(Text); }), Want);
  }
  // A number past a double's range is no floating point value.
  const std::pair<std::string, std::string> Numbers[] = {
      {"1e999", "1e999"},
      {"1" + std::string(1 << 20, '0') + "e999", "1" + std::string(59, '0') + "..."},
  };
  for (const auto& [Number, Shown] : Numbers) {
    const std::string Text = "{\"When\":" + Number + "}";
    const std::string Want = "'" + Shown + "' is not a valid floating point value";
    EXPECT_EQ(MessageOf<EConvertError>([&] { FromText(Text); }), Want) << Shown;
    EXPECT_EQ(MessageOf<EConvertError>([&] { FromTree(Text); }), Want) << Shown;
  }
}

// A date the peer wrote that the reader cannot take is quoted as the
// floating-point refusal beside it quotes its text: control characters
// escaped, so a peer's ESC or BEL never reaches a terminal that shows the
// message. A date text of fewer bytes than a date and time is refused whole,
// a field of it that is no number by that field.
TEST(ObjectDeserializer, DateRefusalsEscapeThePeersText) {
  const std::pair<const char*, const char*> Cases[] = {
      {"2021-01-02T03:04", "'2021-01-02T03:04' is not a valid date and time"},
      {"2021-01-02T03:04:\\u0007", "'2021-01-02T03:04:\\x07' is not a valid date and time"},
      {"20x1-01-02T03:04:05", "'20x1' is not a valid integer value"},
      {"\\u001b[2J-01-02T03:04:05", "'\\x1b[2J' is not a valid integer value"},
      {"2021-0\\u001b-02T03:04:05", "'0\\x1b' is not a valid integer value"},
  };
  for (const auto& [Date, Message] : Cases) {
    const std::string Text = std::string("{\"When\":\"") + Date + "\"}";
    EXPECT_EQ(MessageOf<EConvertError>([&] { FromText(Text); }), Message) << Text;
    EXPECT_EQ(MessageOf<EConvertError>([&] { FromTree(Text); }), Message) << Text;
  }
}

TEST(ObjectDeserializer, ListsRoundTripThroughText) {
  TSerializedList L([] { return std::make_unique<TInner>(); });
  for (int I = 0; I < 3; ++I) {
    auto O = std::make_unique<TInner>();
    O->X = I * 10;
    L.AddItem(std::move(O));
  }
  const std::string T = TObjectSerializer().ListToText(&L);
  EXPECT_EQ(T, R"([{"X":0},{"X":10},{"X":20}])");
  auto Back = TTextToObjectDeserializer().TextToList(T, [] { return std::make_unique<TInner>(); });
  ASSERT_EQ(Back->Count(), 3);
  EXPECT_EQ(static_cast<TInner*>(Back->Item(2))->X, 20);
  EXPECT_EQ(TObjectSerializer().ListToText(Back.get()), T);
}

}  // namespace
