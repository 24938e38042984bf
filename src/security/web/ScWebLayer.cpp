// Load order of the ScWeb layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "security/web/ScWebLayer.h"

#include "rtl/Startup.h"
#include "security/tls/ScTLSLayer.h"
#include "security/web/CRVioHttp.h"
#include "security/web/ScCRLDownload.h"
#include "security/web/ScHubMessages.h"

namespace ax {

namespace {
const TUnitInit kScWebUnits[] = {
    {"ScHubMessages", InitHubMessages, DoneHubMessages},
    {"ScCRLDownload", InitCRLDownload, DoneCRLDownload},
    {"CRVioHttp", InitVioHttpTunnel, DoneVioHttpTunnel},
};
TUnitGroup gScWeb(kScWebUnits, sizeof(kScWebUnits) / sizeof(kScWebUnits[0]));
}  // namespace

void StartScWeb() {
  StartScTLS();
  gScWeb.Start();
}

void StopScWeb() {
  gScWeb.Stop();
  StopScTLS();
}

}  // namespace ax
