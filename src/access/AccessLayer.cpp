// Load order of the Access provider layer's units. A unit that owns shared
// objects adds its initialisation and finalisation here, in load order.
#include "access/AccessLayer.h"

#include "access/AccessDataTypeMap.h"
#include "access/AccessParser.h"
#include "access/CRVirtualDataTypeMap.h"
#include "access/JetVirtualDataTypeMap.h"
#include "jet/JetLayer.h"
#include "rtl/Startup.h"
#include "sqlite/SQLiteLayer.h"

namespace ax {

namespace {
const TUnitInit kAccessUnits[] = {
    {"Access", nullptr, nullptr},
    {"CRVirtualDataTypeMap", InitCRVirtualDataTypeMap, DoneCRVirtualDataTypeMap},
    {"AccessDataTypeMap", InitAccessDataTypeMap, DoneAccessDataTypeMap},
    {"AccessParser", InitAccessParser, DoneAccessParser},
    {"JetVirtualDataTypeMap", InitJetVirtualDataTypeMap, DoneJetVirtualDataTypeMap},
};
TUnitGroup gAccess(kAccessUnits, sizeof(kAccessUnits) / sizeof(kAccessUnits[0]));
}  // namespace

void StartAccess() {
  StartSQLite();
  StartJet();
  gAccess.Start();
}

void StopAccess() {
  gAccess.Stop();
  StopJet();
  StopSQLite();
}

}  // namespace ax
