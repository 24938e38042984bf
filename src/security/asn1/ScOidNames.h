// The names of object identifiers: a process-wide table ordered by OID text.
#pragma once

#include <string>

namespace ax {

struct TOID_DESC {
  const char* OId;
  const char* Name;
};

// The table, in ascending order of the OID text without regard to case.
extern const TOID_DESC ScOidNames[];
extern const int ScOidNameCount;

// The name of OId (without regard to case); empty when the table has none.
void OidToName(std::string& Name, const std::string& OId);
// The OID of the first row named Name (without regard to case); empty when
// none is.
void NameToOid(std::string& OId, const std::string& Name);

void InitOidNames();
void DoneOidNames();

}  // namespace ax
