// The connection-string keys of an Access connection: Database,
// ExclusiveLock, Charset, ReadOnly, CacheSize, CacheLifetime, PartialIndex,
// LockTimeout and SoleProcess, each with its spaced alias ("Exclusive Lock" ...), set
// through the connection's SetProp. Enumeration values are written with
// their full names (acUNICODE, apSmallest).
#pragma once

#include <cstdint>

#include "jet/JetDatabase.h"
#include "provider/CRConnectionString.h"

namespace ax {

// Which file format a new database would take.
enum TDriverVersion : uint8_t { dvAuto, dvMdb, dvAccdb };

// The value names of the character sets and of the partial-index choices, in
// the order of their enumerations (one character set is spelled
// "kcISO8859_13").
const TEnumTypeInfo& AccessCharSetTypeInfo();
const TEnumTypeInfo& AccessPartialIndexTypeInfo();

class TAccessConnectionStringBuilder : public TCRConnectionStringBuilder {
  AX_CLASS(TAccessConnectionStringBuilder, TCRConnectionStringBuilder)
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;

 protected:
  void DeclareParams() override;
};

}  // namespace ax
