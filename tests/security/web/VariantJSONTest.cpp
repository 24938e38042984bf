// Variants to JSON and back: the writer's forms by variant kind, the
// conversion of a JSON value to a wanted variant kind, and the ISO 8601 text.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "rtl/DateUtils.h"
#include "security/web/CRJSONSerializer.h"
#include "security/web/CRObjectDeserializer.h"
#include "security/web/CRObjectSerializer.h"

using namespace ax;
using testtools::MessageOf;

namespace {

// Writes one variant through the object serializer into a fresh text writer and returns the JSON
// text alone, so each expectation sees just that value.
std::string Written(const Variant& V) {
  TJSONTextWriter W;
  TObjectSerializer().WriteValue(W, V);
  return W.GetText();
}

TEST(VariantJSON, WriterForms) {
  EXPECT_EQ(Written(Variant()), "null");
  EXPECT_EQ(Written(Variant::Null()), "null");
  EXPECT_EQ(Written(Variant(int16_t(-3))), "-3");
  // 4000000000 is above the signed 32-bit maximum, so it comes out wrapped: 4000000000 −
  // 4294967296 = −294967296.
  EXPECT_EQ(Written(Variant(uint32_t(4000000000u))), "-294967296");  // as a 32-bit integer
  EXPECT_EQ(Written(Variant(0.5)), "0.5");
  EXPECT_EQ(Written(Variant(true)), "true");
  // 64-bit integers are not written as bare numbers but as an object holding the digits as a
  // string under "$numberLong".
  EXPECT_EQ(Written(Variant(int64_t(5))), R"({"$numberLong":"5"})");
  EXPECT_EQ(Written(Variant(std::string("a\"b"))), R"("a\"b")");
  // The 890 milliseconds are encoded but written as ".000": the writer's text keeps whole seconds
  // only.
  EXPECT_EQ(Written(Variant::FromDate(EncodeDateTime(2021, 3, 4, 5, 6, 7, 890))), R"("2021-03-04T05:06:07.000")");
}

TEST(VariantJSON, IsoDateTimeText) {
  EXPECT_EQ(DateTimeToISO8601(EncodeDateTime(1899, 12, 29, 12, 0, 0, 0)), "1899-12-29T12:00:00.000");
  EXPECT_EQ(ISO8601ToDateTime("2021-03-04T05:06:07.000"), EncodeDateTime(2021, 3, 4, 5, 6, 7, 0));
  // Both the fraction and the "+02:00" offset are dropped: the result equals 05:06:07 with no
  // shift applied.
  EXPECT_EQ(ISO8601ToDateTime("2021-03-04T05:06:07.999+02:00"), EncodeDateTime(2021, 3, 4, 5, 6, 7, 0));
  // Empty text yields 0.0 instead of raising an error.
  EXPECT_EQ(ISO8601ToDateTime(""), 0.0);
  for (const char* Bad : {"2021-13-04T05:06:07", "2021-03-04", "20x1-03-04T05:06:07", "2021-03-04T25:06:07"})
  {
    const std::string M = MessageOf<EConvertError>([&] { ISO8601ToDateTime(Bad); });
    // Passes only when something was thrown and its message does not begin with "wrong class".
    EXPECT_TRUE(M != "no exception" && M.rfind("wrong class", 0) != 0) << Bad << ": " << M;
  }
}

TEST(VariantJSON, JSONToVariantByKind) {
  struct TCase {
    const char* Json;  // an array holding the value
    uint16_t Type;
    // A leading "!" marks an expected InvalidDataException, followed by its exact message.
    const char* Want;  // the variant's text, or "!" and the message
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so both int64 cases fail if the
  // value passes through a double.
  const TCase Cases[] = {
      {"[12]", varInteger, "12"},
      {"[12]", varBoolean, "!Unexpected JSON token type 'TCRJSONNumber'. Expected a TCRJSONBoolean type"},
      {"[1.5]", varInteger, "!Unexpected JSON token type 'TCRJSONNumber'. Expected a TCRJSONInt32 type"},
      {"[1.5]", varDouble, "1.5"},
      {"[true]", varBoolean, "True"},
      {"[null]", varInteger, "<null>"},
      {"[5]", varNull, "!Unexpected JSON token type 'TCRJSONNumber'. Expected a TCRJSONNull type"},
      {"[\"2021-01-02T03:04:05\"]", varDate, "2021-01-02 03:04:05"},
      {"[{\"$numberLong\":\"9007199254740993\"}]", varInt64, "9007199254740993"},
      {"[9007199254740993]", varInt64, "9007199254740993"},
      {"[\"x\"]", varInt64, "!Unexpected JSON token type 'TCRJSONAnsiString'. Expected a TCRJSONInt64 type"},
      {"[{\"a\":[1]}]", varString, "{\"a\":[1]}"},
      {"[\"s\"]", varString, "s"},
      {"[1]", varEmpty, "!Unexpected JSON token type 'TCRJSONNumber'. Expected a TCRJSONString type"},
      {"[1]", 0x4000, "!Unexpected JSON token type 'TCRJSONNumber'. Expected a TCRJSONObject type"},
  };
  for (const auto& C : Cases) {
    auto Tree = TJSONDeserializer().FromText(C.Json);
    // Every Json is an array, so the root can be cast to TCRJSONArray; element 0 is the value
    // under test.
    const TCRJSONValue* Value = static_cast<TCRJSONArray*>(Tree.get())->Element(0);
    Variant V;
    std::string Got;
    try {
      TJSONToObjectDeserializer().JSONToVariant(V, Value, C.Type);
      // Null, date and boolean results get fixed text, so every case's Want can be a plain string.
      if (V.IsNull()) Got = "<null>";
      else if (V.VarType() == varDate) Got = FormatDateTime("yyyy-mm-dd hh:nn:ss", V.AsDateTime());
      else if (V.VarType() == varBoolean) Got = V.AsBoolean() ? "True" : "False";
      else Got = V.AsString();
    } catch (const InvalidDataException& E) {
      Got = std::string("!") + E.what();
    }
    EXPECT_EQ(Got, C.Want) << C.Json << " as " << C.Type;
  }
}

}  // namespace
