// The JSON value tree: sizes, paths, lookups, copies and the object-id and
// decimal128 text helpers.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/web/CRJSON.h"
#include "security/web/CRJSONSerializer.h"

using namespace ax;
using testtools::MessageOf;

namespace {

TCRJSONValuePtr Parse(const AnsiString& Text) {
  TJSONDeserializer D;
  return D.FromText(Text);
}

TEST(JSONTree, SizesFollowTheBsonStringLength) {
  TCRJSONAnsiString A;
  TCRJSONWideString W;
  EXPECT_EQ(A.Size(), 1);
  EXPECT_EQ(W.Size(), 2);
  A.SetValue("ab");
  W.SetValue("ab");
  EXPECT_EQ(A.Size(), 3);
  EXPECT_EQ(W.Size(), 6);
  // A wide string keeps UTF-16 and converts both ways.
  W.SetValue("\xC3\xA9\xF0\x9F\x98\x80");  // e-acute and an emoji: 3 UTF-16 units
  EXPECT_EQ(W.Size(), 8);
  EXPECT_EQ(W.GetValue(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(TCRJSONUndefined().Size(), 4);
  EXPECT_EQ(TCRJSONMinKey().Size(), 1);
  EXPECT_EQ(TCRJSONMaxKey().Size(), 1);
  EXPECT_EQ(TCRJSONDouble().Size(), 0);
  TCRJSONObjectId Id;
  EXPECT_EQ(Id.Size(), 0);
  Id.SetValue(TJSONOid{});
  EXPECT_EQ(Id.Size(), 12);
}

TEST(JSONTree, PathsFollowMembersAndIndexes) {
  auto Root = std::make_unique<TCRJSONObject>();
  auto A = std::make_unique<TCRJSONObject>();
  auto* AP = A.get();
  Root->Add("a", std::move(A));
  AP->Add("x", std::make_unique<TCRJSONNumber>(nullptr, "1"));
  EXPECT_EQ(AP->Path(), "a");
  EXPECT_EQ(AP->Pair(0)->Value()->Path(), "a.x");

  auto Arr = std::make_unique<TCRJSONArray>();
  for (int I = 0; I < 3; ++I) Arr->AddElement(std::make_unique<TCRJSONNumber>(nullptr, std::to_string(I)));
  Arr->SetPath("r");
  EXPECT_EQ(Arr->Element(2)->Path(), "r.2");
  Arr->SetPath("");
  Arr->RemoveElement(Arr->Element(0));
  ASSERT_EQ(Arr->Count(), 2);
  EXPECT_EQ(Arr->Element(0)->Path(), "0");
  EXPECT_EQ(Arr->Element(1)->Path(), "1");
  EXPECT_EQ(Arr->Element(1)->AsString(), "2");
  EXPECT_EQ(MessageOf<JSONException>([&] { Arr->AddElement(nullptr); }), "Invalid value");

  // Compound kinds path their children by their keys.
  auto Ts = std::make_unique<TCRJSONTimestamp>();
  Ts->SetTime(std::make_unique<TCRJSONInt32>(nullptr, 7));
  Ts->SetIncrement(std::make_unique<TCRJSONInt32>(nullptr, 3));
  auto* TsP = Ts.get();
  Root->Add("ts", std::move(Ts));
  EXPECT_EQ(TsP->Time()->Path(), "ts.t");
  EXPECT_EQ(TsP->Increment()->Path(), "ts.i");
  EXPECT_EQ(TsP->Time()->Parent, TsP);
  EXPECT_EQ(Root->FindByPath("A.X"), AP->Pair(0)->Value());
  EXPECT_EQ(Root->FindByPath("ts.i"), TsP->Increment());
  EXPECT_EQ(Root->FindByPath("nothing"), nullptr);
}

TEST(JSONTree, FindPairIgnoresCaseStructureDoesNot) {
  auto O = Parse(R"({"name":1,"b":[true,null]})");
  auto* Obj = dynamic_cast<TCRJSONObject*>(O.get());
  ASSERT_NE(Obj, nullptr);
  ASSERT_NE(Obj->FindPair("NAME"), nullptr);
  EXPECT_EQ(Obj->FindPair("NAME")->Name()->GetValue(), "name");
  EXPECT_TRUE(O->IsSameStructure(*Parse(R"({"name":2,"b":[false,null]})")));
  EXPECT_FALSE(O->IsSameStructure(*Parse(R"({"NAME":2,"b":[false,null]})")));
  EXPECT_FALSE(O->IsSameStructure(*Parse(R"({"name":"x","b":[false,null]})")));
  EXPECT_FALSE(O->IsSameStructure(*Parse(R"({"name":2,"b":[false]})")));
  Obj->RemovePair(Obj->FindPair("b"));
  EXPECT_EQ(O->AsString(), R"({"name":1})");
}

TEST(JSONTree, CloneIsDeepAndKeepsKinds) {
  auto O = Parse(R"({"a":[1,2.5,"s",{"$oid":"0123456789abcdef01234567"}],"w":{"$numberLong":"5"}})");
  int Ctx = 0;
  auto C = O->Clone(nullptr, &Ctx);
  EXPECT_EQ(C->AsString(), O->AsString());
  EXPECT_EQ(C->Context, &Ctx);
  auto* CO = static_cast<TCRJSONObject*>(C.get());
  auto* Arr = static_cast<TCRJSONArray*>(CO->Pair(0)->Value());
  EXPECT_EQ(Arr->Parent, CO->Pair(0));
  EXPECT_EQ(static_cast<TCRJSONNumber*>(Arr->Element(1))->NumberKind, jtDouble);
  EXPECT_EQ(Arr->Element(3)->Tag, jtObjectId);
  // Changing the copy leaves the original alone.
  static_cast<TCRJSONString*>(Arr->Element(2))->SetValue("changed");
  EXPECT_NE(C->AsString(), O->AsString());
}

TEST(JSONTree, AssignCopiesMatchingMembers) {
  auto Target = Parse(R"({"b":1,"c":2})");
  auto Source = Parse(R"({"a":"x","B":5.5})");
  Target->Assign(*Source);
  EXPECT_EQ(Target->AsString(), R"({"B":5.5,"c":2})");  // the pair takes the source name too
  EXPECT_EQ(static_cast<TCRJSONNumber*>(static_cast<TCRJSONObject*>(Target.get())->Pair(0)->Value())->NumberKind,
            jtDouble);
  auto Arr = Parse("[1,2,3]");
  Arr->Assign(*Parse("[7]"));
  EXPECT_EQ(Arr->AsString(), "[7,2,3]");
  auto Ts = Parse(R"([{"$timestamp":{"t":1,"i":2}}])");
  static_cast<TCRJSONArray*>(Ts.get())->Element(0)->Assign(
      *static_cast<TCRJSONArray*>(Parse(R"([{"$timestamp":{"t":8,"i":9}}])").get())->Element(0));
  EXPECT_EQ(Ts->AsString(), R"([{"$timestamp":{"t":8,"i":9}}])");
  TCRJSONBoolean B;
  EXPECT_EQ(MessageOf<EInvalidCast>([&] { B.Assign(TCRJSONNumber(nullptr, "1")); }), "Invalid class typecast");
  TCRJSONWideString W;
  W.Assign(TCRJSONAnsiString(nullptr, "\xC3\xA9"));
  EXPECT_EQ(W.GetAsWideString(), u"\u00e9");
}

TEST(JSONTree, ObjectIdText) {
  const TJSONOid Oid = HexToOid("{ \"$oid\" : \"0123456789abcdef01234567\" }");
  const TJSONOid Want{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  EXPECT_EQ(Oid, Want);
  EXPECT_EQ(OidToHex(Oid.data(), 12), "0123456789ABCDEF01234567");
  for (const char* Bad : {"0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g",
                          "0123456789abcdef\t01234567"})
    EXPECT_EQ(MessageOf<JSONException>([&] { HexToOid(Bad); }), "Invalid ObjectId") << Bad;
}

struct TDecCase {
  const char* Text;
  bool Ok;
  const char* Back;  // Decimal128ToText of the result
};

TEST(JSONTree, Decimal128TextRoundTrip) {
  const TDecCase Cases[] = {
      {"1.50", true, "1.50"},         {"123.45", true, "123.45"},     {"0.000001", true, "0.000001"},
      {"0.0000001", true, "1E-7"},    {"5E2", true, "5E+2"},          {"0", true, "0"},
      {"0.00", true, "0.00"},         {"-0.05", true, "-0.05"},       {"0E6200", true, "0E+6111"},
      {"1E6200", false, "NaN"},       {"0E-6200", true, "0E-6176"},   {"1E-6200", false, "NaN"},
      {"12abc", true, "12"},          {"1.2.3", false, "NaN"},        {"-Infinity", true, "-Infinity"},
      {"inf", true, "Infinity"},      {"NaN", true, "NaN"},           {"nan", true, "NaN"},
      {"x", false, "NaN"},            {"", false, "NaN"},             {".", false, "NaN"},
      {"9999999999999999999999999999999999", true, "9999999999999999999999999999999999"},
      {"1E", false, "NaN"},
      // every character counts, however long the text
      {"0.00000000000000000000000000000000000000000000000000000000001234", true, "1.234E-59"},
      {"99999999999999999999999999999999999999999999999999", false, "NaN"},
      {"123456789012345678901234567890123400000000000000", true,
       "1.234567890123456789012345678901234E+47"},
      // an exponent far below the range is no value of it
      {"1E-20000", false, "NaN"},
      {"0.0E-20000", true, "0E-6176"},
  };
  for (const auto& C : Cases) {
    TDecimal128 V;
    EXPECT_EQ(TextToDecimal128(C.Text, V), C.Ok) << C.Text;
    AnsiString Back = Decimal128ToText(V);
    // The positive exponent is written without a sign.
    AnsiString Want = C.Back;
    for (size_t P; (P = Want.find("E+")) != AnsiString::npos;) Want.erase(P + 1, 1);
    EXPECT_EQ(Back, Want) << C.Text;
  }
  TDecimal128 V;
  ASSERT_TRUE(TextToDecimal128("1.50", V));
  EXPECT_EQ(V.Lo, 150u);
  EXPECT_EQ(V.Hi, uint64_t(6176 - 2) << 49);
}

}  // namespace
