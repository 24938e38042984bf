// ASN.1: data types and their universal tags, the value codecs of BER/DER
// content octets (TScASN1Reader, TScASN1Writer) and the header helpers of the
// codec (tags and lengths).
#pragma once

#include <cstdint>
#include <string>

#include "core/CRTypes.h"
#include "rtl/Types.h"
#include "security/base/ScUtils.h"

namespace ax {

class TStream;

enum TScASN1DataType : uint8_t {
  dtAny,            // the type is taken from the data
  dtImplicitArray,  // a repetition without a header of its own
  dtChoice,         // a CHOICE of elements
  dtSimpleChoice,   // a CHOICE of bare primitive types
  dtBoolean,
  dtInteger,
  dtBit,
  dtOctetString,
  dtNull,
  dtObjectIdentifier,
  dtEnumerated,
  dtUTF8String,
  dtNumericString,
  dtPrintableString,
  dtTeletexString,
  dtVideotexString,
  dtIA5String,
  dtGraphicString,
  dtVisibleString,
  dtGeneralString,
  dtUniversalString,
  dtBMPString,
  dtUTCTime,
  dtGeneralizedTime,
  dtSequence,
  dtSet,
};
constexpr int ScASN1DataTypeCount = 26;
using TScASN1DataTypes = TScSet<TScASN1DataType, ScASN1DataTypeCount>;

enum TScLexemStatus : uint8_t {
  lsIsEncodedData,  // the value octets are a complete encoding, header included
  lsIsNull,         // no value: absent on output
  lsIsImplicit,     // the context tag replaces the universal tag
  lsIsOptional,
  lsIsPreDefined,   // the caller writes the content itself after Build
};
using TScLexemStatuses = TScSet<TScLexemStatus, 5>;

// The value record of an element.
struct TScLexemData {
  TBytes Data;               // value octets set by the writer
  int64_t Offset = 0;        // first header octet in the source (after decoding)
  int64_t Size = 0;          // content length
  int32_t HeaderSize = 0;    // octets from Offset to the content
  TScASN1DataType DataType = dtAny;
  bool IsIndefinite = false;
};

struct TASN1ClassInfo {
  uint8_t Tag;          // the universal tag; 3F for the pseudo types
  const char* Keyword;  // the keyword of the template language
};
extern const TASN1ClassInfo ASN1ClassInfos[ScASN1DataTypeCount];

// Tag and length octets.
class TScASN1Header {
 public:
  // The type whose universal tag is Tag; false when there is none.
  static bool TagToDataType(uint8_t Tag, TScASN1DataType& DataType);
  // 1 tag octet plus the octets of the minimal definite length form.
  static int32_t GetHeaderSize(int64_t Length);
  // Appends the minimal definite form of Length.
  static void WriteLength(TBytes& Out, int64_t Length);
  // Reads a length at Pos of Data (not beyond End): short form, long form of
  // 1 to 8 octets, or 80 for the indefinite form (-1). More than 8 length
  // octets, a length beyond 2^63 or octets past End raise seWrongDataFormat.
  static int64_t ReadLength(const uint8_t* Data, int64_t& Pos, int64_t End);
};

// Reads the content octets of an element (Size octets at Offset + HeaderSize
// of the source stream). A type that an accessor does not serve raises
// seCannotConvert; malformed content seWrongDataFormat.
class TScASN1Reader {
 public:
  static TBytes ReadContent(TStream* Stream, const TScLexemData& D);
  static TBytes ReadAsBytes(TStream* Stream, const TScLexemData& D);
  static bool ReadAsBoolean(TStream* Stream, const TScLexemData& D);
  // Two's complement of at most 8 octets (FF reads -1).
  static int64_t ReadAsInteger(TStream* Stream, const TScLexemData& D);
  // The octets with leading 00 octets removed, one octet kept at least.
  static TBytes ReadAsBigInteger(TStream* Stream, const TScLexemData& D);
  static std::string ReadAsOID(TStream* Stream, const TScLexemData& D);
  static TDateTime ReadAsDateTime(TStream* Stream, const TScLexemData& D);
  static std::string ReadAsString(TStream* Stream, const TScLexemData& D);
  static WideString ReadAsWideString(TStream* Stream, const TScLexemData& D);

  // The same rules over content octets held in memory.
  static int64_t IntegerOf(const TBytes& Content, TScASN1DataType DataType);
  static std::string OIDOf(const TBytes& Content);
  static TDateTime DateTimeOf(const TBytes& Content, TScASN1DataType DataType);
  static std::string StringOf(const TBytes& Content, TScASN1DataType DataType);
  static WideString WideStringOf(const TBytes& Content, TScASN1DataType DataType);
};

// Fills Data of an element by its DataType.
class TScASN1Writer {
 public:
  static void WriteAsBytes(TScLexemData& D, const TBytes& Value);
  static void WriteAsBoolean(TScLexemData& D, bool Value);
  // Minimal two's complement octets.
  static void WriteAsInteger(TScLexemData& D, int64_t Value);
  // Unsigned magnitude octets, 00 in front when the first has its top bit set.
  static void WriteAsBigInteger(TScLexemData& D, const TBytes& Value);
  static void WriteAsOID(TScLexemData& D, const std::string& Value);
  // UTCTime only for the years 1950 to 2049.
  static void WriteAsDateTime(TScLexemData& D, TDateTime Value);
  static void WriteAsString(TScLexemData& D, const std::string& Value);
  static void WriteAsWideString(TScLexemData& D, const WideString& Value);
  // 0-9, A-F, a-f; any other character counts 0.
  static uint8_t HexDigitValue(char C) noexcept;

  // The content octets of a dotted object identifier.
  static TBytes OIDContent(const std::string& Value);
};

}  // namespace ax
