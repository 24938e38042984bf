// Load order of the SQLite layer's units. A unit that owns shared objects
// adds its initialisation and finalisation here, in load order.
#include "sqlite/SQLiteLayer.h"

#include "provider/ProviderLayer.h"
#include "rtl/Startup.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.Info.h"
#include "sqlite/LiteDataTypeMapVirtual.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

namespace ax {

namespace {
const TUnitInit kSQLiteUnits[] = {
    {"SQLite", nullptr, nullptr},
    {"LiteCallVirtual", InitLiteCallVirtual, DoneLiteCallVirtual},
    {"LiteStaticVirtual", InitLiteStaticVirtual, DoneLiteStaticVirtual},
    {"LiteDataTypeMapVirtual", InitLiteDataTypeMapVirtual, DoneLiteDataTypeMapVirtual},
    {"LiteParserVirtual", InitLiteParserVirtual, DoneLiteParserVirtual},
    {"LiteSQLInfo", InitLiteSQLInfo, DoneLiteSQLInfo},
};
TUnitGroup gSQLite(kSQLiteUnits, sizeof(kSQLiteUnits) / sizeof(kSQLiteUnits[0]));
}  // namespace

void StartSQLite() {
  StartProvider();
  gSQLite.Start();
}

void StopSQLite() {
  gSQLite.Stop();
  StopProvider();
}

}  // namespace ax
