// BSON: bytes equal to pymongo's bson (python3-bson) for the same values,
// read back to the same tree, and every malformed document refused with the
// layer's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "common/QuotedValues.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "security/web/CRJSONSerializer.h"

using namespace ax;
using testtools::MessageOf;
namespace fs = std::filesystem;

namespace {

TCRJSONValuePtr Parse(const AnsiString& Text) {
  TJSONDeserializer D;
  return D.FromText(Text);
}

TBytes ToBSON(TCRJSONValue* V) {
  TBytesStream S;
  TJSONSerializer().ToBSON(V, &S);
  return S.DataBytes();
}

std::string Hex(const TBytes& B) {
  static const char D[] = "0123456789abcdef";
  std::string R;
  for (uint8_t X : B) {
    R += D[X >> 4];
    R += D[X & 15];
  }
  return R;
}

TBytes FromHex(const std::string& H) {
  TBytes R;
  for (size_t I = 0; I + 1 < H.size(); I += 2) R.push_back(uint8_t(std::stoi(H.substr(I, 2), nullptr, 16)));
  return R;
}

TCRJSONValuePtr FromBSON(const TBytes& B) { return TJSONDeserializer().FromBSONBytes(B); }

// The Python interpreter that has pymongo's bson, or empty.
std::string BsonPython() {
  for (const char* P : {"python3", "/usr/bin/python3"})
    if (std::system((std::string(P) + " -c 'import bson' >/dev/null 2>&1").c_str()) == 0) return P;
  return {};
}

testtools::TCommandResult RunBsonPython(const std::string& Py, const std::string& Script, const std::string& Input) {
  testtools::TTempDir Dir("axbson");
  const auto ScriptFile = Dir / "oracle.py", InputFile = Dir / "input.txt";
  testtools::WriteFile(ScriptFile, Script);
  testtools::WriteFile(InputFile, Input);
  return testtools::RunCommand(Py + " '" + ScriptFile.string() + "' '" + InputFile.string() + "'");
}

TEST(BSON, WireFormOfSmallDocuments) {
  struct TCase {
    const char* Json;
    const char* Hex;
  };
  const TCase Cases[] = {
      {"{}", "0500000000"},
      {R"({"a":[]})", "0d000000" "04610005000000" "0000"},
      {R"({"x":1})", "0c000000" "107800" "01000000" "00"},
      {R"({"x":2147483648})", "10000000" "127800" "0000008000000000" "00"},
      {R"({"x":-2147483648})", "0c000000" "107800" "00000080" "00"},
      {R"({"x":1e0})", "10000000" "017800" "000000000000f03f" "00"},
      {R"({"x":{"$timestamp":{"t":7,"i":3}}})", "10000000" "117800" "0300000007000000" "00"},
      {R"({"x":true,"y":false,"z":null})", "10000000" "08780001" "08790000" "0a7a00" "00"},
      {R"({"s":"\u00e9"})", "0f000000" "027300" "03000000c3a900" "00"},
  };
  for (const auto& C : Cases) {
    auto V = Parse(C.Json);
    EXPECT_EQ(Hex(ToBSON(V.get())), C.Hex) << C.Json;
    auto Back = FromBSON(FromHex(C.Hex));
    ASSERT_TRUE(Back) << C.Json;
    EXPECT_EQ(Hex(ToBSON(Back.get())), C.Hex) << C.Json;
  }
  // An array of eleven names its last element "10".
  auto A = Parse(R"({"a":[0,1,2,3,4,5,6,7,8,9,10]})");
  const TBytes B = ToBSON(A.get());
  EXPECT_EQ(B.size(), size_t(4 + 3 + 4 + 10 * 7 + 8 + 1 + 1));
  EXPECT_EQ(Hex(TBytes(B.end() - 10, B.end())), "103130000a0000000000");
}

TEST(BSON, DateTimesAreMillisecondsSince1970) {
  struct TCase {
    TDateTime V;
    int64_t Ms;
  };
  const TCase Cases[] = {{EncodeDateTime(1970, 1, 1, 0, 0, 0, 1), 1},
                         {EncodeDateTime(1969, 12, 31, 12, 0, 0, 0), -43200000},
                         {EncodeDateTime(2021, 1, 2, 3, 4, 5, 6), 1609556645006}};
  for (const auto& C : Cases) {
    TCRJSONObject O;
    O.Add("d", std::make_unique<TCRJSONDateTime>(nullptr, C.V));
    const TBytes B = ToBSON(&O);
    int64_t Ms = 0;
    for (int I = 7; I >= 0; --I) Ms = Ms << 8 | B[7 + size_t(I)];
    EXPECT_EQ(Ms, C.Ms);
    auto Back = FromBSON(B);
    auto* D = static_cast<TCRJSONDateTime*>(static_cast<TCRJSONObject*>(Back.get())->Pair(0)->Value());
    EXPECT_NEAR(D->Value, C.V, 1e-9);
  }
}

TEST(BSON, SizesAgreeWithTheBytes) {
  // A number whose kind says int32 but whose value needs 64 bits, and one
  // read as an integer beyond 32 bits: length fields, type byte and value agree.
  auto O = std::make_unique<TCRJSONObject>();
  O->Add("n", std::make_unique<TCRJSONNumber>(nullptr, "4294967296", jtInt32));
  const TBytes B = ToBSON(O.get());
  EXPECT_EQ(Hex(B), "10000000" "126e00" "0000000001000000" "00");
  EXPECT_EQ(O->Size(), 16);
  // A decimal that does not parse and a bare byte array have no BSON form:
  // refused before anything is written.
  auto D = std::make_unique<TCRJSONObject>();
  D->Add("d", std::make_unique<TCRJSONDecimal128>(nullptr, "abc"));
  EXPECT_EQ(MessageOf<JSONException>([&] { ToBSON(D.get()); }), "Invalid Decimal128");
  auto By = std::make_unique<TCRJSONObject>();
  By->Add("b", std::make_unique<TCRJSONBytes>());
  EXPECT_EQ(MessageOf([&] { ToBSON(By.get()); }), "Internal error in TJSONBinaryWriter.CalcSize.\r\nInvalid Value.Tag: 23");
  TCRJSONNumber Lone(nullptr, "1");
  EXPECT_EQ(MessageOf<JSONException>([&] { ToBSON(&Lone); }), "Invalid Object");
  auto Arr = Parse("[true]");
  EXPECT_EQ(Hex(ToBSON(Arr.get())), "09000000" "083000" "01" "00");
  auto Nul = std::make_unique<TCRJSONObject>();
  Nul->Add(std::string("a\0b", 3), std::make_unique<TCRJSONNull>());
  EXPECT_EQ(MessageOf<JSONException>([&] { ToBSON(Nul.get()); }), "Invalid value");
}

// Every y_ file of the JSON suite, as the member "v" of a document, gives the
// bytes pymongo's bson gives for Python json's value of it.
// A number whose text is no number of its kind is refused with its text, a
// long one cut to the whole characters of its first 60 bytes (a short one
// shown whole, as before).
TEST(BSON, RefusedNumberTextsAreQuotedCut) {
  const std::pair<TCRJSONTag, std::string> Kinds[] = {
      {jtInt32, "' is not a valid integer value"},
      {jtInt64, "' is not a valid integer value"},
      {jtDouble, "' is not a valid floating point value"},
  };
  for (const auto& [Kind, Rest] : Kinds) {
    for (const auto& F : testtools::QuotedValueForms()) {
      SCOPED_TRACE(std::string(F.Form) + Rest);
      TCRJSONObject Root;
      Root.Add("n", std::make_unique<TCRJSONNumber>(nullptr, F.Value, Kind));
      TBytesStream Out;
      EXPECT_EQ(MessageOf<EConvertError>([&] { TJSONSerializer().ToBSON(&Root, &Out); }), "'" + F.Shown + Rest);
    }
  }
  // A peer's JSON text holds such numbers too: an integer past 64 bits.
  const std::string Digits = "9" + std::string(1 << 20, '0');
  auto Tree = Parse("{\"n\":" + Digits + "}");
  ASSERT_TRUE(Tree);
  TBytesStream Out;
  EXPECT_EQ(MessageOf<EConvertError>([&] { TJSONSerializer().ToBSON(Tree.get(), &Out); }),
            "'9" + std::string(59, '0') + "...' is not a valid integer value");
}

TEST(BSON, SuiteAgainstPymongo) {
  const std::string Py = BsonPython();
  if (Py.empty()) GTEST_SKIP() << "python3-bson is not installed (tools/setup.sh)";
  const fs::path Dir = testdata::SharedData() / "json" / "test_parsing";
  if (!fs::is_directory(Dir)) GTEST_SKIP() << "no " << Dir;
  std::string Lines;
  int N = 0;
  for (const auto& E : fs::directory_iterator(Dir)) {
    const std::string Name = E.path().filename().string();
    if (Name[0] != 'y') continue;
    std::ifstream F(E.path(), std::ios::binary);
    std::ostringstream S;
    S << F.rdbuf();
    auto Doc = std::make_unique<TCRJSONObject>();
    Doc->Add("v", Parse(S.str()));
    std::string Ours;
    try {
      Ours = Hex(ToBSON(Doc.get()));
    } catch (const Exception& Ex) {
      Ours = "refused";
    }
    Lines += E.path().string() + " " + Ours + "\n";
    ++N;
  }
  const char* Script = R"PY(
import bson, json, sys
def pairs(p):
    keys = [k for k, _ in p]
    if len(set(keys)) != len(keys):
        raise KeyError("duplicate")
    return dict(p)
for line in open(sys.argv[1]):
    path, ours = line.split()
    try:
        want = bson.encode({"v": json.loads(open(path, "rb").read(), object_pairs_hook=pairs)}).hex()
    except KeyError:
        continue          # duplicate names: Python keeps one, BSON keeps both
    except Exception:
        want = "refused"  # beyond what BSON holds (integers above 64 bits)
    if want != ours:
        print(path, want, ours)
)PY";
  const auto R = RunBsonPython(Py, Script, Lines);
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(R.Out, "");
  EXPECT_GT(N, 90);
}

// The kinds plain JSON lacks, in one document, against pymongo's own types.
TEST(BSON, ExtendedKindsAgainstPymongo) {
  const std::string Py = BsonPython();
  if (Py.empty()) GTEST_SKIP() << "python3-bson is not installed (tools/setup.sh)";
  const char* Json = R"j({"oid":{"$oid":"0123456789abcdef01234567"},"i64":{"$numberLong":"5"},
    "date":{"$date":"2021-01-02 03:04:05.006"},"re":{"$regex":"a/b","$options":"i"},
    "ts":{"$timestamp":{"t":7,"i":3}},"bin":{"$binary":"AQID","$type":"5"},
    "code":{"$code":"f()"},"scope":{"$code":"g()","$scope":{"x":1}},
    "min":{"$minkey":1},"max":{"$maxkey":1},"dec":{"$numberDecimal":"-1.50E+20"},
    "":"empty name","arr":[1,"two",3.5,null,true,[],{}],"big":9007199254740993})j";
  auto V = Parse(Json);
  ASSERT_TRUE(V);
  const TBytes Ours = ToBSON(V.get());
  const char* Script = R"PY(
import bson, datetime, sys
from bson import ObjectId, Int64, Regex, Timestamp, Binary, Code, MinKey, MaxKey, Decimal128
doc = {"oid": ObjectId("0123456789abcdef01234567"), "i64": Int64(5),
       "date": datetime.datetime(2021, 1, 2, 3, 4, 5, 6000), "re": Regex("a/b", "i"),
       "ts": Timestamp(7, 3), "bin": Binary(b"\x01\x02\x03", 5), "code": Code("f()"),
       "scope": Code("g()", {"x": 1}), "min": MinKey(), "max": MaxKey(),
       "dec": Decimal128("-1.50E+20"), "": "empty name",
       "arr": [1, "two", 3.5, None, True, [], {}], "big": 9007199254740993}
print(bson.encode(doc).hex())
)PY";
  const auto R = RunBsonPython(Py, Script, "");
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(Hex(Ours) + "\n", R.Out);
  // Read back, the document gives the same bytes and the same text.
  auto Back = FromBSON(Ours);
  ASSERT_TRUE(Back);
  EXPECT_EQ(Hex(ToBSON(Back.get())), Hex(Ours));
  auto* O = static_cast<TCRJSONObject*>(Back.get());
  EXPECT_EQ(O->FindPair("dec")->Value()->AsString(), "-1.50E20");  // a positive exponent carries no sign
  EXPECT_EQ(O->FindPair("i64")->Value()->Tag, jtInt64);
  EXPECT_EQ(O->FindPair("big")->Value()->Tag, jtInt64);
  EXPECT_EQ(O->Size(), int32_t(Ours.size()));
}

// A timestamp is two unsigned 32-bit values: parts of 2^31 and above keep
// their value from BSON to text and back, as pymongo reads and writes them;
// a part beyond 32 bits or below 0 is refused.
TEST(BSON, TimestampPartsAreUnsigned) {
  const std::string Py = BsonPython();
  if (Py.empty()) GTEST_SKIP() << "python3-bson is not installed (tools/setup.sh)";
  const char* Script = R"PY(
import bson, sys
from bson import Timestamp
for line in open(sys.argv[1]):
    t, i = map(int, line.split())
    data = bson.encode({"x": Timestamp(t, i)})
    back = bson.decode(data)["x"]
    print(data.hex(), '{"x":{"$timestamp":{"t":%d,"i":%d}}}' % (back.time, back.inc))
)PY";
  const std::vector<std::pair<uint32_t, uint32_t>> Cases = {
      {7, 3}, {0x7FFFFFFF, 0x80000000}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 0}};
  std::string Input;
  for (auto [T, I] : Cases) Input += std::to_string(T) + " " + std::to_string(I) + "\n";
  const auto R = RunBsonPython(Py, Script, Input);
  ASSERT_TRUE(R.Ok());
  const auto Lines = testtools::SplitLines(R.Out);
  ASSERT_EQ(Lines.size(), Cases.size());
  for (const std::string& L : Lines) {
    const std::string Want = L.substr(0, L.find(' ')), Text = L.substr(L.find(' ') + 1);
    SCOPED_TRACE(Text);
    auto Back = FromBSON(FromHex(Want));
    ASSERT_TRUE(Back);
    EXPECT_EQ(TJSONSerializer().ToText(Back.get()), Text);
    auto V = Parse(Text);
    ASSERT_TRUE(V);
    EXPECT_EQ(Hex(ToBSON(V.get())), Want);
  }
  for (const char* Bad : {R"({"x":{"$timestamp":{"t":4294967296,"i":0}}})",
                          R"({"x":{"$timestamp":{"t":1,"i":-1}}})"})
    EXPECT_EQ(MessageOf<Exception>([&] { Parse(Bad); }), "Invalid TimeStamp") << Bad;
}

// A decimal128 coefficient above 10^34 - 1 lies outside the format: the
// value is a zero of the same sign and exponent, and is written back as
// that zero. The largest coefficient in the format is kept digit for digit.
TEST(BSON, NonCanonicalDecimal128IsZero) {
  const struct {
    const char* Doc;   // {"d": <decimal128>}
    const char* Text;  // as read
    const char* Back;  // the document written again
  } Cases[] = {
      {"18000000136400ffffffff638e8d37c087adbe09ed413000", "9999999999999999999999999999999999",
       "18000000136400ffffffff638e8d37c087adbe09ed413000"},  // 10^34 - 1
      {"1800000013640000000000648e8d37c087adbe09ed413000", "0",
       "180000001364000000000000000000000000000000403000"},  // 10^34
      {"1800000013640000000000648e8d37c087adbe09ed3d3000", "0.00",
       "1800000013640000000000000000000000000000003c3000"},  // 10^34 with exponent -2
      {"18000000136400ffffffffffffffffffffffffffff41b000", "-0",
       "18000000136400000000000000000000000000000040b000"},  // -(2^113 - 1)
      {"180000001364000700000000000000050000000000106c00", "0",
       "180000001364000000000000000000000000000000403000"},  // 2^113 + 2^64 * 5 + 7
  };
  for (const auto& C : Cases) {
    auto Doc = FromBSON(FromHex(C.Doc));
    ASSERT_TRUE(Doc) << C.Doc;
    auto* O = static_cast<TCRJSONObject*>(Doc.get());
    EXPECT_EQ(O->FindPair("d")->Value()->AsString(), C.Text) << C.Doc;
    EXPECT_EQ(Hex(ToBSON(Doc.get())), C.Back) << C.Doc;
  }
}

struct TBadCase {
  const char* Hex;
  const char* Message;
};

TEST(BSON, MalformedDocumentsAreRefused) {
  const TBadCase Cases[] = {
      {"", "Invalid BSON: unexpected end of data"},
      {"050000", "Invalid BSON: unexpected end of data"},
      {"04000000", "Invalid BSON: document length"},              // shorter than 5
      {"0600000000", "Invalid BSON: document length"},            // longer than the data
      {"060000000000", "Invalid BSON: document length"},          // ends before its length
      {"ffffff7f00", "Invalid BSON: document length"},            // 2 GB claimed
      {"0900000008610002" "00", "Invalid Boolean"},                // boolean byte 2
      {"0c000000026100ffffff7f0000", "Invalid BSON: string length"},
      {"0d00000002610000000000" "0000", "Invalid BSON: string length"},  // length 0
      {"0e0000000261000200000041" "4100", "Invalid BSON: string length"},  // no terminator
      {"0e000000056100ffffff7f00" "0000", "Invalid Binary"},       // 2 GB binary claimed
      {"0800000014610000", "Internal error in TJSONBinaryReader.ReadTag.\r\nInvalid Tag: 20"},
      {"080000000e610000", "Invalid Object"},                       // 0x0E
      {"0700000010610000", "Invalid BSON: unexpected end of data"},  // int32 cut short
      {"0d000000036100060000000000", "Invalid BSON: document length"},  // nested past its end
      {"0700000010616200", "Invalid BSON: unterminated name"},
      {"17000000" "0f6300" "04000000" "02000000" "6600" "0500000000" "00", "Invalid JavaScript"},
      // code with scope whose total length disagrees with its parts
      {"18000000" "0f6300" "10000000" "02000000" "6600" "0500000000" "0000", "Invalid JavaScript"},
      {"17000000" "0f6300" "0f000000" "03000000" "6600" "0500000000" "00", "Invalid JavaScript"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(MessageOf<Exception>([&] { FromBSON(FromHex(C.Hex)); }), C.Message) << C.Hex;
}

TEST(BSON, EveryPrefixAndMutationFailsCleanly) {
  const std::string Py = BsonPython();
  auto V = Parse(R"j({"a":{"b":[1,"x",{"$binary":"AQID","$type":"0"}]},"c":{"$code":"f","$scope":{"d":2.5}},
                     "e":{"$regex":"p","$options":"m"},"f":{"$ref":"r","$id":"0123456789abcdef01234567"}})j");
  const TBytes Good = ToBSON(V.get());
  ASSERT_TRUE(FromBSON(Good));
  for (size_t N = 0; N < Good.size(); ++N) {
    const TBytes Cut(Good.begin(), Good.begin() + std::ptrdiff_t(N));
    EXPECT_NE(MessageOf<Exception>([&] { FromBSON(Cut); }), "no exception") << N;
  }
  // Random byte changes: each document is read or refused with the layer's
  // error, never anything else. ACCESS_BSON_SEED picks another run.
  const char* SeedText = std::getenv("ACCESS_BSON_SEED");
  std::mt19937 Rng(SeedText ? unsigned(std::strtoul(SeedText, nullptr, 10)) : 20261212u);
  for (int I = 0; I < 20000; ++I) {
    TBytes M = Good;
    const int Changes = 1 + int(Rng() % 4);
    for (int K = 0; K < Changes; ++K) M[Rng() % M.size()] = uint8_t(Rng());
    const std::string Msg = MessageOf<Exception>([&] {
      auto T = FromBSON(M);
      if (T) ToBSON(T.get());
    });
    EXPECT_EQ(Msg.find("wrong class"), std::string::npos) << Msg;
  }
}

}  // namespace
