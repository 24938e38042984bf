// Content octets of ASN.1 values: the readers and writers by data type, and
// the tag and length octets.
#include <gtest/gtest.h>

#include <string>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "security/asn1/ScASN1.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

// An element over Content, placed after a two-octet header in a stream.
struct TElement {
  // Holds two filler octets followed by the content, so a reader that ignored Offset and
  // HeaderSize would take the filler into the value.
  TBytesStream Stream;
  // Points the reader at the content: it starts at Offset + HeaderSize = 2 and runs for Size
  // octets.
  TScLexemData D;
  TElement(TScASN1DataType Type, const TBytes& Content) {
    TBytes All = {0x99, 0x99};
    All.insert(All.end(), Content.begin(), Content.end());
    Stream.WriteBuffer(All);
    D.DataType = Type;
    D.Offset = 0;
    D.HeaderSize = 2;
    // Size counts only content octets, not the header; the bounds tests overwrite it afterwards to
    // reach past the stream.
    D.Size = int64_t(Content.size());
  }
};

using asn1test::CodeOf;

// Runs a writer callback on a fresh descriptor of the given type and returns the content octets
// left in D.Data as hex, so cases compare against strings such as "0080".
std::string Written(TScASN1DataType Type, const std::function<void(TScLexemData&)>& F) {
  TScLexemData D;
  D.DataType = Type;
  F(D);
  return HexOf(D.Data);
}

// Each value is written as minimal two's complement content and read back. A 00 octet is prepended
// only when the top bit would otherwise read as a sign: 128 is the single octet 80, which has that
// bit set, so it becomes 0080, while -128 fits in 80 and -129 needs ff7f.
TEST(ASN1Codec, Integers) {
  struct {
    int64_t Value;
    const char* Octets;
  } Cases[] = {
      {0, "00"},          {1, "01"},          {127, "7f"},         {128, "0080"},
      {255, "00ff"},      {256, "0100"},      {-1, "ff"},          {-5, "fb"},
      {-128, "80"},       {-129, "ff7f"},     {INT64_MAX, "7fffffffffffffff"},
      {INT64_MIN, "8000000000000000"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Written(dtInteger, [&](TScLexemData& D) { TScASN1Writer::WriteAsInteger(D, C.Value); }),
              C.Octets)
        << C.Value;
    // Negative values read back as themselves (two's complement), never 0
    // and never as a large unsigned number.
    TElement E(dtInteger, BytesOfHex(C.Octets));
    EXPECT_EQ(TScASN1Reader::ReadAsInteger(&E.Stream, E.D), C.Value) << C.Octets;
  }
  // Empty content of an ENUMERATED reads as 0 rather than raising; ReadAsInteger accepts
  // ENUMERATED as well as INTEGER.
  TElement Empty(dtEnumerated, {});
  EXPECT_EQ(TScASN1Reader::ReadAsInteger(&Empty.Stream, Empty.D), 0);
  // Nine octets: 2^64 - 1 needs the leading 00 to stay positive, so it does not fit int64_t and
  // ReadAsInteger raises seCannotConvert, while ReadAsBigInteger returns the eight-octet magnitude
  // without the sign octet.
  TElement Long(dtInteger, BytesOfHex("00ffffffffffffffff"));
  EXPECT_EQ(CodeOf([&] { TScASN1Reader::ReadAsInteger(&Long.Stream, Long.D); }), seCannotConvert);
  EXPECT_EQ(HexOf(TScASN1Reader::ReadAsBigInteger(&Long.Stream, Long.D)), "ffffffffffffffff");
  // Redundant leading zeros collapse to a single 00 octet, not to an empty result.
  TElement Zeros(dtInteger, BytesOfHex("000000"));
  EXPECT_EQ(HexOf(TScASN1Reader::ReadAsBigInteger(&Zeros.Stream, Zeros.D)), "00");
  // WriteAsBigInteger treats its input as an unsigned magnitude: 80 gets a 00 prefix so it does
  // not read back as -128, while 7f01 already has a clear top bit and is written as given.
  EXPECT_EQ(Written(dtInteger, [](TScLexemData& D) { TScASN1Writer::WriteAsBigInteger(D, BytesOfHex("80")); }),
            "0080");
  EXPECT_EQ(Written(dtInteger, [](TScLexemData& D) { TScASN1Writer::WriteAsBigInteger(D, BytesOfHex("7f01")); }),
            "7f01");
  // A type mismatch is refused in both directions: reading an OCTET STRING as an integer, and
  // writing an integer into a BOOLEAN descriptor.
  TElement NotInt(dtOctetString, BytesOfHex("01"));
  EXPECT_EQ(CodeOf([&] { TScASN1Reader::ReadAsInteger(&NotInt.Stream, NotInt.D); }), seCannotConvert);
  EXPECT_EQ(CodeOf([] {
              TScLexemData D;
              D.DataType = dtBoolean;
              TScASN1Writer::WriteAsInteger(D, 1);
            }),
            seCannotConvert);
}

// Each dotted text must map to exactly these content octets and back. The first two arcs share one
// sub-identifier X*40 + Y (1.2 gives 42 = 2a), and each sub-identifier is base 128 with the high
// bit set on every octet but its last: 840 = 6*128 + 72 gives 86 48.
TEST(ASN1Codec, ObjectIdentifiers) {
  struct {
    const char* Dotted;
    const char* Octets;
  } Cases[] = {
      {"1.2.840", "2a8648"},
      {"1.2.840.113549", "2a864886f70d"},
      {"1.2.128", "2a8100"},
      {"1.2.16384", "2a818000"},
      {"1.2.2097153", "2a81808001"},
      {"0.0", "00"},
      {"0.39", "27"},
      {"1.0", "28"},
      {"2.47", "7f"},
      // The first sub-identifier is base 128 as well: 2.48 and above.
      {"2.48", "8100"},
      {"2.999.3", "883703"},
      {"2.2147483647", "888080804f"},
      {"1.3.2147483647", "2b87ffffff7f"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(HexOf(TScASN1Writer::OIDContent(C.Dotted)), C.Octets) << C.Dotted;
    EXPECT_EQ(TScASN1Reader::OIDOf(BytesOfHex(C.Octets)), C.Dotted) << C.Octets;
  }
  // Empty content reads as an empty string rather than raising, whereas empty dotted text is
  // refused by the writer.
  EXPECT_EQ(TScASN1Reader::OIDOf({}), "");
  // Arcs of 2^31 or more, cut arcs and non-minimal groups are refused.
  const char* BadContent[] = {"2b8880808000", "2b86", "8880808051", "2b8001", "80"};
  // For example, 2b8880808000 carries the group 8*128^4 = 2^31, one past the largest accepted arc.
  for (const char* Hex : BadContent)
    EXPECT_EQ(CodeOf([&] { TScASN1Reader::OIDOf(BytesOfHex(Hex)); }), seWrongDataFormat) << Hex;
  // Accepted text has at least two arcs, made only of digits separated by single dots, a first arc
  // of 0 to 2, a second arc below 40 when the first is 0 or 1, and every arc below 2^31.
  const char* BadText[] = {"", "1", "1.2.a", "1..2", "1.2.", ".1.2", "3.1", "1.40", "0.40",
                           "1.2.2147483648", "1.2 .3", "-1.2"};
  for (const char* Text : BadText)
    EXPECT_EQ(CodeOf([&] { TScASN1Writer::OIDContent(Text); }), seCannotConvert) << Text;
  // "1.2" plus 30 arcs of 1 makes 32 arcs: 1.2 folds into one octet and each 1 takes one, giving
  // 31 octets. A 33rd arc is refused, so the writer stops at 32 arcs.
  std::string ManyArcs = "1.2";
  for (int I = 0; I < 30; ++I) ManyArcs += ".1";
  EXPECT_EQ(TScASN1Writer::OIDContent(ManyArcs).size(), 31u);
  EXPECT_EQ(CodeOf([&] { TScASN1Writer::OIDContent(ManyArcs + ".1"); }), seCannotConvert);
  // ReadAsOID and ReadAsString both render an OBJECT IDENTIFIER element in dotted form.
  TElement E(dtObjectIdentifier, BytesOfHex("2a864886f70d"));
  EXPECT_EQ(TScASN1Reader::ReadAsOID(&E.Stream, E.D), "1.2.840.113549");
  EXPECT_EQ(TScASN1Reader::ReadAsString(&E.Stream, E.D), "1.2.840.113549");
}

// Each text is decoded to a TDateTime and the same instant is written back. UTCTime has a
// two-digit year, where 00 to 49 mean 20xx and 50 to 99 mean 19xx, so 49 gives 2049 and 50 gives
// 1950; GeneralizedTime carries all four digits and so reaches 1949 and 2050.
TEST(ASN1Codec, Times) {
  struct {
    TScASN1DataType Type;
    const char* Text;
    int Year, Month, Day, Hour, Min, Sec;
  } Cases[] = {
      {dtUTCTime, "491231235959Z", 2049, 12, 31, 23, 59, 59},
      {dtUTCTime, "500101000000Z", 1950, 1, 1, 0, 0, 0},
      {dtUTCTime, "991231120000Z", 1999, 12, 31, 12, 0, 0},
      {dtUTCTime, "010203040506Z", 2001, 2, 3, 4, 5, 6},
      {dtGeneralizedTime, "20500101000000Z", 2050, 1, 1, 0, 0, 0},
      {dtGeneralizedTime, "19491231235959Z", 1949, 12, 31, 23, 59, 59},
  };
  for (const auto& C : Cases) {
    const std::string T = C.Text;
    const TBytes Content(T.begin(), T.end());
    const TDateTime V = EncodeDateTime(uint16_t(C.Year), uint16_t(C.Month), uint16_t(C.Day),
                                       uint16_t(C.Hour), uint16_t(C.Min), uint16_t(C.Sec), 0);
    // The time is read as UTC with the trailing Z and no offset, and compared with the same fields
    // encoded locally.
    EXPECT_DOUBLE_EQ(TScASN1Reader::DateTimeOf(Content, C.Type), V) << C.Text;
    TScLexemData D;
    D.DataType = C.Type;
    TScASN1Writer::WriteAsDateTime(D, V + 0.4 / 86400);  // milliseconds are dropped
    EXPECT_EQ(std::string(D.Data.begin(), D.Data.end()), C.Text);
  }
  // UTCTime cannot hold years outside 1950 to 2049.
  for (int Year : {1949, 2050, 1900, 2100}) {
    TScLexemData D;
    D.DataType = dtUTCTime;
    EXPECT_EQ(CodeOf([&] { TScASN1Writer::WriteAsDateTime(D, EncodeDate(uint16_t(Year), 6, 1)); }),
              seCannotConvert)
        << Year;
  }
  // A wrong overall length or form, or a time type that does not match the element, gives
  // seCannotConvert; the right length with no Z or with a non-digit gives seWrongDataFormat.
  struct {
    TScASN1DataType Type;
    const char* Text;
    TScErrorCode Code;
  } Bad[] = {
      {dtUTCTime, "4912312359Z", seCannotConvert},          // wrong length
      {dtUTCTime, "491231235959+0100", seCannotConvert},
      {dtGeneralizedTime, "491231235959Z", seCannotConvert},
      {dtUTCTime, "4912312359590", seWrongDataFormat},      // no Z
      {dtUTCTime, "49123123595 Z", seWrongDataFormat},      // not a digit
      {dtUTCTime, "4:1231235959Z", seWrongDataFormat},
      {dtGeneralizedTime, "2049-231235959Z", seWrongDataFormat},
      {dtOctetString, "491231235959Z", seCannotConvert},
  };
  for (const auto& C : Bad) {
    const std::string T = C.Text;
    EXPECT_EQ(CodeOf([&] { TScASN1Reader::DateTimeOf(TBytes(T.begin(), T.end()), C.Type); }), C.Code)
        << C.Text;
  }
  // Empty content gives the zero date rather than an error.
  EXPECT_EQ(TScASN1Reader::DateTimeOf({}, dtUTCTime), 0);
  // All digits and the Z are well formed, so this case passes the format checks and is refused on
  // the month value; any Exception type is accepted.
  EXPECT_THROW(TScASN1Reader::DateTimeOf(TBytes{'4', '9', '1', '3', '3', '1', '2', '3', '5', '9',
                                                '5', '9', 'Z'},
                                         dtUTCTime),
               Exception);  // month 13
}

TEST(ASN1Codec, StringsByType) {
  // "A€𝄞" as text of each string type.
  const std::string Text = "A\xE2\x82\xAC\xF0\x9D\x84\x9E";
  // UTF8String, PrintableString and IA5String keep the UTF-8 octets unchanged. BMPString is UTF-16
  // big-endian, so U+1D11E becomes the surrogate pair d834 dd1e, and UniversalString is UTF-32
  // big-endian.
  struct {
    TScASN1DataType Type;
    const char* Octets;
  } Cases[] = {
      {dtUTF8String, "41e282acf09d849e"},
      {dtPrintableString, "41e282acf09d849e"},
      {dtIA5String, "41e282acf09d849e"},
      // Four octets per character.
      {dtUniversalString, "00000041000020ac0001d11e"},
      {dtBMPString, "004120acd834dd1e"},
  };
  for (const auto& C : Cases) {
    TScLexemData D;
    D.DataType = C.Type;
    TScASN1Writer::WriteAsString(D, Text);
    EXPECT_EQ(HexOf(D.Data), C.Octets) << int(C.Type);
    TScLexemData W;
    W.DataType = C.Type;
    // The UTF-16 writer must give the same octets as the UTF-8 writer for every string type.
    TScASN1Writer::WriteAsWideString(W, u"A\u20AC\U0001D11E");
    EXPECT_EQ(HexOf(W.Data), C.Octets) << int(C.Type);
    EXPECT_EQ(TScASN1Reader::StringOf(BytesOfHex(C.Octets), C.Type), Text) << int(C.Type);
    EXPECT_EQ(TScASN1Reader::WideStringOf(BytesOfHex(C.Octets), C.Type), u"A\u20AC\U0001D11E");
  }
  // A UniversalString whose length is no multiple of 4, or that holds no
  // character, is refused.
  EXPECT_EQ(CodeOf([] { TScASN1Reader::StringOf(BytesOfHex("000041"), dtUniversalString); }),
            seWrongDataFormat);
  // 00110000 is 0x110000, one past the last code point U+10FFFF.
  EXPECT_EQ(CodeOf([] { TScASN1Reader::StringOf(BytesOfHex("00110000"), dtUniversalString); }),
            seWrongDataFormat);
  // Non-text types are rendered as text: INTEGER as upper-case hex, BIT STRING as hex without its
  // first (unused-bits) octet and as an empty string when nothing follows it, OCTET STRING as
  // lower-case hex pairs separated by spaces, and BOOLEAN as True or False, with empty content
  // reading False.
  EXPECT_EQ(TScASN1Reader::StringOf(BytesOfHex("00ff"), dtInteger), "00FF");
  EXPECT_EQ(TScASN1Reader::StringOf(BytesOfHex("0001ab"), dtBit), "01AB");
  EXPECT_EQ(TScASN1Reader::StringOf(BytesOfHex("00"), dtBit), "");
  EXPECT_EQ(TScASN1Reader::StringOf(BytesOfHex("01ab"), dtOctetString), "01 ab");
  EXPECT_EQ(TScASN1Reader::StringOf(BytesOfHex("ff"), dtBoolean), "True");
  EXPECT_EQ(TScASN1Reader::StringOf({}, dtBoolean), "False");
  // The OCTET STRING writer reads hex digits in either case and skips everything else, so ':', ' '
  // and 'x' are dropped and "01:ab CDx" gives 01abcd.
  EXPECT_EQ(Written(dtOctetString, [](TScLexemData& D) { TScASN1Writer::WriteAsString(D, "01:ab CDx"); }),
            "01abcd");
  // BIT STRING writers prepend the unused-bits octet 00, both from hex text and from bytes.
  EXPECT_EQ(Written(dtBit, [](TScLexemData& D) { TScASN1Writer::WriteAsString(D, "0aff"); }), "000aff");
  EXPECT_EQ(Written(dtBit, [](TScLexemData& D) { TScASN1Writer::WriteAsBytes(D, {0x80}); }), "0080");
  EXPECT_EQ(Written(dtBoolean, [](TScLexemData& D) { TScASN1Writer::WriteAsBoolean(D, true); }), "01");
  // WriteAsString on a BOOLEAN parses the word, so a lower-case false gives 00; on an INTEGER it
  // takes the text as hex.
  EXPECT_EQ(Written(dtBoolean, [](TScLexemData& D) { TScASN1Writer::WriteAsString(D, "false"); }), "00");
  EXPECT_EQ(Written(dtInteger, [](TScLexemData& D) { TScASN1Writer::WriteAsString(D, "0102"); }), "0102");
  // ReadAsBytes on a BIT STRING returns the bits without their unused-bits octet.
  TElement Bits(dtBit, BytesOfHex("0001ab"));
  EXPECT_EQ(HexOf(TScASN1Reader::ReadAsBytes(&Bits.Stream, Bits.D)), "01ab");
  TElement B(dtBoolean, BytesOfHex("ff"));
  EXPECT_TRUE(TScASN1Reader::ReadAsBoolean(&B.Stream, B.D));
}

// Size 3 runs one octet past the two octets in the stream, and a negative size is refused the same
// way; neither returns partial data.
TEST(ASN1Codec, ContentBeyondTheStreamIsRefused) {
  TElement E(dtOctetString, BytesOfHex("0102"));
  E.D.Size = 3;
  EXPECT_EQ(CodeOf([&] { TScASN1Reader::ReadAsBytes(&E.Stream, E.D); }), seWrongDataFormat);
  E.D.Size = -1;
  EXPECT_EQ(CodeOf([&] { TScASN1Reader::ReadAsBytes(&E.Stream, E.D); }), seWrongDataFormat);
}

// The short form holds 0 to 127 in one octet. Longer values take 0x80 + n followed by n big-endian
// octets with no leading zero, so 256 is 82 01 00. GetHeaderSize counts one tag octet plus these
// length octets, so 2^56 gives 1 + 1 + 8 = 10.
TEST(ASN1Codec, Lengths) {
  struct {
    int64_t Length;
    const char* Octets;
    int32_t HeaderSize;
  } Cases[] = {
      {0, "00", 2},          {127, "7f", 2},           {128, "8180", 3},
      {255, "81ff", 3},      {256, "820100", 4},       {65535, "82ffff", 4},
      {65536, "83010000", 5}, {(int64_t(1) << 32) - 1, "84ffffffff", 6},
      {int64_t(1) << 56, "880100000000000000", 10},
  };
  for (const auto& C : Cases) {
    TBytes Out;
    TScASN1Header::WriteLength(Out, C.Length);
    EXPECT_EQ(HexOf(Out), C.Octets);
    EXPECT_EQ(TScASN1Header::GetHeaderSize(C.Length), C.HeaderSize) << C.Length;
    int64_t Pos = 0;
    // ReadLength advances Pos past exactly the length octets it consumed, which the next line
    // checks.
    EXPECT_EQ(TScASN1Header::ReadLength(Out.data(), Pos, int64_t(Out.size())), C.Length);
    EXPECT_EQ(Pos, int64_t(Out.size()));
  }
  // A lone 80 is the indefinite form and is reported as -1, not as an error.
  const TBytes Indefinite = {0x80};
  int64_t Pos = 0;
  EXPECT_EQ(TScASN1Header::ReadLength(Indefinite.data(), Pos, 1), -1);
  // Refused: nine length octets (89), a two-octet length cut off after one octet, an eight-octet
  // length too large for int64_t, and empty input.
  const char* Bad[] = {"89010000000000000000", "82ff", "88ffffffffffffffff", ""};
  for (const char* Hex : Bad) {
    const TBytes B = BytesOfHex(Hex);
    int64_t P = 0;
    EXPECT_EQ(CodeOf([&] { TScASN1Header::ReadLength(B.data(), P, int64_t(B.size())); }),
              seWrongDataFormat)
        << Hex;
  }
  // Universal tags map to types, including the constructed SEQUENCE 30. 3F and the context tag A0
  // map to no type and return false.
  TScASN1DataType T;
  EXPECT_TRUE(TScASN1Header::TagToDataType(0x30, T));
  EXPECT_EQ(T, dtSequence);
  EXPECT_TRUE(TScASN1Header::TagToDataType(0x17, T));
  EXPECT_EQ(T, dtUTCTime);
  EXPECT_FALSE(TScASN1Header::TagToDataType(0x3F, T));
  EXPECT_FALSE(TScASN1Header::TagToDataType(0xA0, T));
}

}  // namespace
