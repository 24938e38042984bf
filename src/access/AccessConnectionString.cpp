// The Access connection-string keys.
#include "access/AccessConnectionString.h"

#include "access/JetVirtualConnection.h"
#include "provider/CRAccess.h"

namespace ax {

// The name table is a function-local static, built on the first call and then returned as the same
// reference. Each name's index is its ordinal, so adding or reordering names here shifts every
// later value.
const TEnumTypeInfo& AccessCharSetTypeInfo() {
  static const TEnumTypeInfo Info{{
      "acDefault",     "acUNICODE",      "acASCII",      "acCP437",      "acCP737",
      "acCP775",       "acCP850",        "acCP852",      "acCP853",      "acCP855",
      "acCP857",       "acCP858",        "acCP860",      "acCP861",      "acCP862",
      "acCP863",       "acCP864",        "acCP865",      "acCP866",      "acCP869",
      "acCP874",       "acCP932",        "acCP936",      "acCP1250",     "acCP1251",
      "acCP1252",      "acCP1253",       "acCP1254",     "acCP1255",     "acCP1256",
      "acCP1257",      "acCP1258",       "acLATIN1",     "acLATIN2",     "acLATIN3",
      "acLATIN4",      "acLATIN5",       "acLATIN6",     "acLATINCYRILLIC", "acLATINARABIC",
      "acLATINHEBREW", "acISO8859_11",   "kcISO8859_13", "acISO8859_14", "acISO8859_15",
      "acISO8859_16",  "acKOREAN",       "acJOHAB",      "acBIG5",       "acKOI8R",
      "acGREEK",       "acCHINESE",      "acJAPANESE",   "acISO2022JP",  "acISO2022KR",
      "acISO2022CN",   "acEUCCN",        "acEUCKR",      "acEUCTW",      "acGB18030"}};
  return Info;
}

// Three choices, indexed 0 to 2 in this order.
const TEnumTypeInfo& AccessPartialIndexTypeInfo() {
  static const TEnumTypeInfo Info{{"apFirstFound", "apSmallest", "apNotUsed"}};
  return Info;
}

// Calls the base declaration first, so the Access keys are added after the shared ones. Each key
// gives its name, any aliases, the property code that SetProp receives, its value type and its
// default. The two enumeration keys pass their default as an int32_t ordinal and also take a name
// table, so values can be read and written by their names. The defaults (CacheSize 50,
// CacheLifetime 500, LockTimeout 5000) equal TAccessConnection's own field defaults.
void TAccessConnectionStringBuilder::DeclareParams() {
  TCRConnectionStringBuilder::DeclareParams();
  AddParam(ppNormal, "Database", {}, pcDatabase, varString, Variant(std::string()));
  AddParam(ppNormal, "ExclusiveLock", {"Exclusive Lock"}, pcAccessExclusiveLock, varBoolean,
           Variant(false));
  AddParam(ppNormal, "Charset", {"Character Set"}, pcAccessCharset, varEnum,
           Variant(int32_t(acDefault)), &AccessCharSetTypeInfo());
  AddParam(ppNormal, "ReadOnly", {"Read Only"}, pcReadOnly, varBoolean, Variant(false));
  AddParam(ppNormal, "CacheSize", {"Cache Size"}, pcAccessCacheSize, varInteger,
           Variant(int32_t(50)));
  AddParam(ppNormal, "CacheLifetime", {"Cache Lifetime"}, pcAccessCacheLifetime, varInteger,
           Variant(int32_t(500)));
  AddParam(ppNormal, "PartialIndex", {"Partial Index"}, pcAccessPartialIndex, varEnum,
           Variant(int32_t(apFirstFound)), &AccessPartialIndexTypeInfo());
  AddParam(ppNormal, "LockTimeout", {"Lock Timeout"}, pcAccessLockTimeout, varInteger,
           Variant(int32_t(5000)));
  AddParam(ppNormal, "SoleProcess", {"Sole Process"}, pcAccessSoleProcess, varBoolean,
           Variant(false));
}

}  // namespace ax
