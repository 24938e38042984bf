// The data type codes of the record store: the 16-bit codes that name how a
// value is held in a record buffer. Every layer that hands values to the
// record store or reads them from it names them (the encryptor, the type
// converters, the providers); the record store gives their sizes and classes.
#pragma once

#include <cstdint>

namespace ax {

enum : uint16_t {
  tcNone = 0,
  tcAnsiStr = 1,         // 8-bit text inline, zero-terminated
  tcAnsiStrRef = 2,      // 8-bit text in a string-heap buffer
  tcWideStr = 3,         // UTF-16 text inline, zero-terminated
  tcWideStrRef = 4,      // UTF-16 text in a string-heap buffer
  tcAnsiFixedStr = 5,
  tcWideFixedStr = 6,
  tcSInt8 = 7,
  tcSInt16 = 8,
  tcSInt32 = 9,
  tcSInt64 = 10,
  tcUInt8 = 11,
  tcUInt16 = 12,
  tcUInt32 = 13,
  tcUInt64 = 14,
  tcReal32 = 15,
  tcReal64 = 16,
  tcReal80 = 17,
  tcMoney = 18,          // currency held as a double
  tcBcd = 19,            // value x 10,000 as a 64-bit integer
  tcBcdFmt = 20,         // 34-byte packed decimal
  tcDate = 21,
  tcTimeOfDay = 22,
  tcDateTimeVal = 23,
  tcSqlStamp = 24,
  tcSqlStampTz = 25,
  tcBool = 26,
  tcBinFixed = 27,
  tcBinVar = 28,
  tcBinFixedRef = 29,
  tcBinVarRef = 30,
  tcLobBinary = 31,
  tcLobAnsi = 32,
  tcLobWide = 33,
  tcVariantBox = 34,
  tcObject = 35,
  tcReserved36 = 36,
  tcArray = 37,
  tcNestedTable = 38,
  tcGuidStr = 39,
  tcCursorRef = 40,
  tcXmlDoc = 41,
  tcSqlTime = 251,
  tcSqlTimeInStamp = 252,
};

}  // namespace ax
