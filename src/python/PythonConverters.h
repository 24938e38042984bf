// Conversions between text and the two time layouts of the record store:
// the time record (data type 251) and the time held in a time stamp (252).
// The module registers them in the converter manager of the Access
// connection's mapping rules, where parameter conversions and the reads of
// type-cast fields find them.
#pragma once

#include <cstdint>

#include "typemap/CRDataTypeMap.h"

namespace ax {

// Data type 251: hour, minute and second, then the fraction of a second in
// microseconds at offset 8.
struct TSQLTimeRecord {
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Reserved = 0;
  uint32_t Fraction = 0;
};
static_assert(sizeof(TSQLTimeRecord) == 12, "the time record is stored as 12 raw bytes");

class TPythonDataConverters : public TDataConverters {
  AX_CLASS(TPythonDataConverters, TDataConverters)
 public:
  static TConvertStatus StrToTimeRecord(TConvertInfo& I);         // 1 -> 251
  static TConvertStatus TimeRecordToStr(TConvertInfo& I);         // 251 -> 1
  static TConvertStatus TimeStampTimeToStr(TConvertInfo& I);      // 252 -> 1
  static TConvertStatus StrToTimeStampTime(TConvertInfo& I);      // 1 -> 252
  static TConvertStatus TimeStampTimeToWideStr(TConvertInfo& I);  // 252 -> 3
  static TConvertStatus WideStrToTimeStampTime(TConvertInfo& I);  // 3 -> 252
};

class TPythonConverterManager {
 public:
  // Adds the six on-demand pairs to Manager.
  static void RegisterConverters(TConverterManager& Manager);
};

}  // namespace ax
