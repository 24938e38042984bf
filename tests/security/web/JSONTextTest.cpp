// The JSON text writer and reader: the compact form, escaping, numbers, the
// "$" forms of the kinds plain JSON lacks, and the lenient reading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/TestTools.h"
#include "rtl/Classes.h"
#include "rtl/DateUtils.h"
#include "security/web/CRJSONSerializer.h"

using namespace ax;
using testtools::MessageOf;

namespace {

TCRJSONValuePtr Parse(const AnsiString& Text) {
  TJSONDeserializer D;
  return D.FromText(Text);
}

// Reads Text and writes it back.
AnsiString RoundTrip(const AnsiString& Text) {
  auto V = Parse(Text);
  return V ? V->AsString() : AnsiString("<none>");
}

TEST(JSONTextWriter, CompactSeparatorsAndTakeBack) {
  TJSONTextWriter W;
  W.Clear();
  EXPECT_EQ(W.GetText(), "");
  W.WriteObjectBegin(0);
  W.WriteValueSeparator();  // nothing after "{"
  W.WriteString("a", false, true);
  W.WriteNameSeparator();
  W.WriteNumber("1", jtInt32);
  W.WriteValueSeparator();
  W.WriteValueSeparator();  // nothing after another separator
  W.WriteString("b", false, true);
  W.WriteNameSeparator();
  W.WriteArrayBegin(0);
  W.WriteBoolean(true);
  W.WriteValueSeparator();
  W.WriteNull();
  W.WriteValueSeparator();
  W.WriteArrayEnd();  // a "," before "]" stays
  W.WriteValueSeparator();
  W.WriteObjectEnd();  // a "," before "}" is overwritten
  EXPECT_EQ(W.GetText(), R"({"a":1,"b":[true,null,]})");
  EXPECT_EQ(RoundTrip("{}"), "{}");
  EXPECT_EQ(RoundTrip("[]"), "[]");
  EXPECT_EQ(RoundTrip(" { \"a\" : 1 , \"b\" : [ true , null ] } "), R"({"a":1,"b":[true,null]})");
}

TEST(JSONTextWriter, EveryControlCharacterIsEscaped) {
  AnsiString All;
  for (int C = 0; C < 0x20; ++C) All += char(C);
  All += "\x7F\"\\/\xC3\xA9";
  TJSONTextWriter W;
  W.WriteString(All, true, true);
  EXPECT_EQ(W.GetText(),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\\u007f\\\"\\\\\\/\xC3\xA9\"");
  // Read back, the text is the same again.
  auto V = Parse(W.GetText());
  ASSERT_TRUE(V);
  EXPECT_EQ(V->AsString(), All);
}

TEST(JSONTextWriter, MalformedUtf8BecomesReplacementCharacters) {
  const char* R = "\xEF\xBF\xBD";
  struct TCase {
    std::string In, Out;
  };
  const TCase Cases[] = {
      {"a\xFF" "b", std::string("a") + R + "b"},
      {"\xC0\xAF", std::string(R) + R},              // overlong "/"
      {"\xED\xA0\x80", std::string(R) + R + R},     // an encoded surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {"\xE2\x82", std::string(R) + R},              // cut short
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& C : Cases) {
    TJSONTextWriter W;
    W.WriteString(C.In, true, true);
    EXPECT_EQ(W.GetText(), "\"" + C.Out + "\"") << C.In;
  }
}

TEST(JSONTextWriter, MemberNamesAreEscapedAndReadBackUnescaped) {
  auto O = std::make_unique<TCRJSONObject>();
  O->Add("a\"b\\c\n", std::make_unique<TCRJSONNull>());
  O->Add("", std::make_unique<TCRJSONNumber>(nullptr, "2"));
  const AnsiString T = O->AsString();
  EXPECT_EQ(T, R"({"a\"b\\c\n":null,"":2})");
  auto Back = Parse(T);
  auto* BO = dynamic_cast<TCRJSONObject*>(Back.get());
  ASSERT_NE(BO, nullptr);
  ASSERT_EQ(BO->Count(), 2);
  EXPECT_EQ(BO->Pair(0)->Name()->GetValue(), "a\"b\\c\n");
  EXPECT_EQ(BO->Pair(1)->Name()->GetValue(), "");
  EXPECT_EQ(Back->AsString(), T);
}

TEST(JSONTextWriter, DoublesAreShortestAndRoundTrip) {
  struct TCase {
    double V;
    const char* Text;
  };
  const TCase Cases[] = {{0.5, "0.5"},     {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"},
                         {1e22, "1e+22"},  {-2.0, "-2.0"},       {5e-324, "5e-324"},
                         {1.7976931348623157e308, "1.7976931348623157e+308"}, {-0.0, "-0.0"}};
  for (const auto& C : Cases) {
    TJSONTextWriter W;
    W.WriteDouble(C.V);
    EXPECT_EQ(W.GetText(), C.Text);
  }
  // Every written double reads back as the same bits.
  std::mt19937_64 Rng(20261212);
  for (int I = 0; I < 2000; ++I) {
    uint64_t Bits = Rng();
    double D;
    std::memcpy(&D, &Bits, 8);
    if (!std::isfinite(D)) continue;
    TJSONTextWriter W;
    W.WriteDouble(D);
    const AnsiString T = W.GetText();
    EXPECT_EQ(std::strtod(T.c_str(), nullptr), D) << T;
  }
  // No JSON spelling: NaN and the infinities are written as null.
  for (double D : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    TJSONTextWriter W;
    W.WriteDouble(D);
    EXPECT_EQ(W.GetText(), "null");
  }
}

TEST(JSONTextWriter, ExtendedForms) {
  TJSONTextWriter W;
  W.WriteInt64(-5, false);
  EXPECT_EQ(W.GetText(), "-5");
  W.Clear();
  W.WriteInt64(-5, true);
  EXPECT_EQ(W.GetText(), R"({"$numberLong":"-5"})");
  W.Clear();
  W.WriteBinary({1, 2, 3}, 256);
  EXPECT_EQ(W.GetText(), R"({"$binary":"AQID","$type":"0"})");
  W.Clear();
  W.WriteDateTime(EncodeDateTime(2021, 1, 2, 3, 4, 5, 6));
  EXPECT_EQ(W.GetText(), R"({"$date":"2021-01-02 03:04:05.006"})");
  W.Clear();
  W.WriteObjectId(HexToOid("0123456789abcdef01234567"));
  EXPECT_EQ(W.GetText(), R"({"$oid":"0123456789ABCDEF01234567"})");
  W.Clear();
  W.WriteMinKey();
  W.WriteMaxKey();
  W.WriteUndefined();
  EXPECT_EQ(W.GetText(), R"({"$minkey":1}{"$maxkey":1}{"$undefined":true})");
  // Number texts read leniently come out in JSON's own spelling.
  W.Clear();
  W.WriteNumber("+1.", jtDouble);
  EXPECT_EQ(W.GetText(), "1.0");
  EXPECT_EQ(MessageOf<JSONException>([&] { W.WriteNumber("1x", jtInt32); }), "Invalid Number");
}

TEST(JSONTextWriter, ExtendedKindsRoundTripThroughText) {
  const char* Texts[] = {
      R"({"$oid":"0123456789ABCDEF01234567"})",
      R"({"$numberLong":"-9223372036854775808"})",
      R"({"$date":"2021-01-02 03:04:05.006"})",
      R"({"$regex":"a\/b","$options":"i"})",
      R"({"$timestamp":{"t":7,"i":3}})",
      R"({"$binary":"AQID","$type":"5"})",
      R"({"$undefined":true})",
      R"j({"$code":"f()"})j",
      R"j({"$code":"f()","$scope":{"x":1}})j",
      R"({"$minkey":1})",
      R"({"$maxkey":1})",
      R"({"$ref":"coll","$id":"0123456789ABCDEF01234567"})",
      R"([{"$numberDecimal":"1.50"}])",  // a decimal's own AsString is its text
  };
  for (const char* T : Texts) EXPECT_EQ(RoundTrip(T), T);
  // Keys are matched in any letter case.
  EXPECT_EQ(RoundTrip(R"({"$OID":"0123456789abcdef01234567"})"), R"({"$oid":"0123456789ABCDEF01234567"})");
  EXPECT_EQ(RoundTrip(R"({"$id":1})"), R"({"$id":1})");
}

TEST(JSONTextWriter, CalcSizeCountsTheText) {
  const char* Doc = R"j({"a":[1,2.5,"s",true,null,{}],"oid":{"$oid":"0123456789ABCDEF01234567"},
    "l":{"$numberLong":"-12"},"d":{"$date":"2021-01-02 03:04:05.006"},"u":{"$undefined":true},
    "c":{"$code":"f()"},"cs":{"$code":"g()","$scope":{"x":1}},"re":{"$regex":"a","$options":"i"},
    "ts":{"$timestamp":{"t":7,"i":3}},"bin":{"$binary":"AQIDBA==","$type":"5"},"mn":{"$minkey":1},
    "ref":{"$ref":"coll","$id":"0123456789ABCDEF01234567"},"dec":{"$numberDecimal":"1.50"},"e":[]})j";
  auto V = Parse(Doc);
  TStringList Index;
  const int32_t N = TJSONTextWriter::CalcSize(V.get(), &Index);
  EXPECT_EQ(size_t(N), TJSONSerializer().ToText(V.get()).size());
  EXPECT_EQ(V->Size(), N);
  const int32_t At = Index.IndexOf("a.2");
  ASSERT_GE(At, 0);
  EXPECT_EQ(static_cast<TCRJSONValue*>(Index.GetObject(At))->AsString(), "s");
  EXPECT_EQ(static_cast<TCRJSONValue*>(Index.GetObject(At))->Size(), 3);
}

struct TReadCase {
  const char* Text;
  const char* Want;  // written back, "<none>" for no value, or "!message"
};

TEST(JSONTextReader, Cases) {
  const TReadCase Cases[] = {
      // \u escapes, with surrogate pairs joined; a lone surrogate becomes U+FFFD
      {R"(["\u0041\u00e9\u20ac"])", "[\"A\xC3\xA9\xE2\x82\xAC\"]"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {R"(["\ud800x"])", "[\"\xEF\xBF\xBDx\"]"},
      {R"(["\udc00"])", "[\"\xEF\xBF\xBD\"]"},
      {R"(["a\"b","c\\"])", R"(["a\"b","c\\"])"},
      {R"(["\q"])", R"(["\\q"])"},  // an unknown escape keeps its backslash
      // exponents make doubles, so that BSON keeps the value
      {"[1e5,1E+2,2.50,-7,0]", "[1e5,1E+2,2.50,-7,0]"},
      // lenient: unquoted words, literal case, optional and extra commas
      {"{a:1}", R"({"a":1})"},
      {"[TRUE,False,NULL,yes]", R"([true,false,null,"yes"])"},
      {"[1 2,,3,]", "[1,2,3]"},
      {"[+1,.5,1.]", "[1.0,0.5,1.0]"},
      {"", "<none>"},
      {"  ", "<none>"},
      {"[1] trailing", "[1]"},
      {"{\"a\" 1}", "!Invalid Object"},
      {"{\"a\":}", "!Invalid value"},
      {"[1", "!Invalid Array"},
      {"{", "!Invalid Object"},
      {"[-]", "!Invalid Number"},
      {"[1e]", "!Invalid Number"},
      {"['a']", "!Invalid Array"},
      {R"({"$numberLong":5})", "!Invalid Int64"},
      {R"({"$timestamp":{"t":-1,"i":0}})", "!Invalid TimeStamp"},
      {R"({"$timestamp":{"t":010,"i":1}})", "!Invalid TimeStamp"},
      {R"({"$timestamp":{"t":10,"i":01}})", "!Invalid TimeStamp"},
      {R"({"$timestamp":{"t":00,"i":1}})", "!Invalid TimeStamp"},
      {R"({"$date":"2021-13-01"})", "!Invalid DateTime"},
  };
  for (const auto& C : Cases) {
    if (C.Want[0] == '!')
      EXPECT_EQ(MessageOf<JSONException>([&] { RoundTrip(C.Text); }), C.Want + 1) << C.Text;
    else
      EXPECT_EQ(RoundTrip(C.Text), C.Want) << C.Text;
  }
}

// A decimal's text is read whole and must be a decimal128 value as it
// stands: a text is never cut, and one that no decimal128 holds exactly is
// refused when it is read, not when it is written on.
TEST(JSONTextReader, Decimal128TextIsReadWholeOrRefused) {
  struct TCase {
    std::string Text;
    const char* Want;  // Decimal128ToText of the value read, or "!" and the error
  };
  const TCase Cases[] = {
      {"0." + std::string(58, '0') + "1234", "1.234E-59"},
      {"1234567890123456789012345678901234" + std::string(13, '0'),
       "1.234567890123456789012345678901234E+46"},
      {"-0." + std::string(50, '0'), "-0E-50"},
      {"1.50", "1.50"},
      {std::string(50, '9'), "!Invalid Decimal128"},
      {std::string(50, '1'), "!Invalid Decimal128"},
      {"abc", "!Invalid Decimal128"},
      {"", "!Invalid Decimal128"},
      {"1E6145", "!Invalid Decimal128"},
      {"1E-20000", "!Invalid Decimal128"},
  };
  for (const auto& C : Cases) {
    const AnsiString Json = R"({"$numberDecimal":")" + C.Text + "\"}";
    if (C.Want[0] == '!') {
      EXPECT_EQ(MessageOf<JSONException>([&] { Parse(Json); }), C.Want + 1) << C.Text;
      continue;
    }
    auto D = Parse(Json);
    const AnsiString Read = static_cast<TCRJSONString*>(D.get())->GetValue();
    EXPECT_EQ(Read, C.Text);
    TDecimal128 V;
    ASSERT_TRUE(TextToDecimal128(Read, V)) << C.Text;
    AnsiString Want = C.Want;
    for (size_t P; (P = Want.find("E+")) != AnsiString::npos;) Want.erase(P + 1, 1);
    EXPECT_EQ(Decimal128ToText(V), Want) << C.Text;
  }
}

TEST(JSONTextReader, NumberKinds) {
  struct TCase {
    const char* Text;
    TCRJSONTag Kind;
  };
  const TCase Cases[] = {{"[12]", jtInt32}, {"[-7]", jtInt32}, {"[2.5]", jtDouble},
                         {"[1e5]", jtDouble}, {"[1E-2]", jtDouble}, {"[99999999999]", jtInt32}};
  for (const auto& C : Cases) {
    auto V = Parse(C.Text);
    auto* N = dynamic_cast<TCRJSONNumber*>(static_cast<TCRJSONArray*>(V.get())->Element(0));
    ASSERT_NE(N, nullptr) << C.Text;
    EXPECT_EQ(N->NumberKind, C.Kind) << C.Text;
  }
}

// A number's integer part never starts with a zero followed by more digits
// (RFC 8259, section 6): "010" could be read as ten or as eight, so it is
// refused where it stands. A zero alone, a zero before a fraction or an
// exponent, and zeros inside or after other digits are numbers.
TEST(JSONTextReader, LeadingZerosAreRefused) {
  const struct {
    const char* Text;
    bool Refused;
  } Cases[] = {
      {"[01]", true},    {"[-01]", true},  {"[00.5]", true}, {"[+01]", true},  {"[00]", true},
      {"[-012]", true},  {"[0.0e00]", false}, {"[0]", false},   {"[-0]", false},  {"[0.5]", false},
      {"[-0.0]", false}, {"[0e5]", false},  {"[10]", false},  {"[100.01]", false}, {"[1e05]", false},
      {"[0.05]", false}, {".05", false},
  };
  for (const auto& C : Cases) {
    const std::string Error = MessageOf<JSONException>([&] { Parse(C.Text); });
    EXPECT_EQ(Error, C.Refused ? "Invalid Number" : "no exception") << C.Text;
  }
  // The reader stops behind the number it refuses.
  TJSONTextReader R;
  R.SetText("[1, 007 ]");
  R.BeginRead();
  ASSERT_EQ(R.ReadTag(), jtArray);
  ASSERT_EQ(R.ReadTag(), jtNumber);
  AnsiString Text;
  TCRJSONTag Kind;
  R.ReadNumber(Text, Kind);
  ASSERT_EQ(R.ReadTag(), jtComma);
  ASSERT_EQ(R.ReadTag(), jtNumber);
  EXPECT_EQ(R.GetTagPosition(), 3);
  EXPECT_EQ(MessageOf<JSONException>([&] { R.ReadNumber(Text, Kind); }), "Invalid Number");
  EXPECT_EQ(R.GetPosition(), 7);
}

TEST(JSONTextReader, NestingDepthIsLimited) {
  const auto Nested = [](int N) { return std::string(size_t(N), '[') + std::string(size_t(N), ']'); };
  EXPECT_EQ(RoundTrip(Nested(kMaxJSONDepth)), Nested(kMaxJSONDepth));
  EXPECT_EQ(MessageOf<JSONException>([&] { RoundTrip(Nested(kMaxJSONDepth + 1)); }),
            "Invalid Array: nesting too deep");
  EXPECT_EQ(MessageOf<JSONException>([&] { RoundTrip(std::string(100000, '[')); }),
            "Invalid Array: nesting too deep");
  AnsiString Objs;
  for (int I = 0; I < 100000; ++I) Objs += "{\"a\":";
  EXPECT_EQ(MessageOf<JSONException>([&] { RoundTrip(Objs); }), "Invalid Object: nesting too deep");
}

TEST(JSONTextReader, SkipValueSkipsWholeMembers) {
  // After a member's name and colon, SkipValue passes over the whole value,
  // nested objects and arrays included, and stops before the separator.
  TJSONTextReader R;
  R.SetText(R"({"skip":{"x":[1,{"y":"}]"}],"z":{}},"next":[2,3],"last":"v"})");
  R.BeginRead();
  ASSERT_EQ(R.ReadTag(), jtObject);
  ASSERT_EQ(R.ReadTag(), jtString);
  EXPECT_EQ(R.ReadString(), "skip");
  ASSERT_TRUE(R.ReadNameSeparator());
  R.SkipValue();
  EXPECT_EQ(R.ReadTag(), jtComma);
  ASSERT_EQ(R.ReadTag(), jtString);
  EXPECT_EQ(R.ReadString(), "next");
  ASSERT_TRUE(R.ReadNameSeparator());
  R.SkipValue();
  EXPECT_EQ(R.ReadTag(), jtComma);
  ASSERT_EQ(R.ReadTag(), jtString);
  EXPECT_EQ(R.ReadString(), "last");
  ASSERT_TRUE(R.ReadNameSeparator());
  R.SkipValue();
  EXPECT_EQ(R.ReadTag(), jtObjectEnd);
  EXPECT_EQ(R.ReadTag(), jtNone);
}

TEST(JSONTextReader, PositionsAndNamesStayEscapedOnlyWhenAsked) {
  TJSONTextReader R;
  R.SetText(R"(  {"a\nb":1})");
  R.BeginRead();
  EXPECT_EQ(R.ReadTag(), jtObject);
  EXPECT_EQ(R.GetTagPosition(), 0);
  EXPECT_EQ(R.ReadTag(), jtString);
  EXPECT_EQ(R.ReadString(), "a\\nb");  // the plain entry keeps escapes
  auto V = Parse(R"(  {"a":[1]})");
  auto* O = static_cast<TCRJSONObject*>(V.get());
  EXPECT_EQ(O->StartPosition, 0);
  EXPECT_EQ(O->EndPosition, 11);
}

}  // namespace
