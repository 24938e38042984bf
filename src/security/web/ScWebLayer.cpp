// Load order of the ScWeb layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "security/web/ScWebLayer.h"

#include "crypto/ScConsts.h"
#include "rtl/Startup.h"
#include "security/tls/ScTLSLayer.h"
#include "security/web/CRVioHttp.h"
#include "security/web/ScCRLDownload.h"
#include "security/web/CRHttp.h"
#include "security/web/ScHubMessages.h"
#include "security/web/ScWebSocketClient.h"

namespace ax {

namespace {

// Errors of this layer handed to another thread keep their class and fields.
std::unique_ptr<Exception> CloneHttpException(const Exception& E) {
  const auto& H = static_cast<const HttpException&>(E);
  return std::make_unique<HttpException>(H.StatusCode, H.Message(), H.ServerMessage);
}
std::unique_ptr<Exception> CloneWebSocketException(const Exception& E) {
  const auto& W = static_cast<const WebSocketException&>(E);
  return std::make_unique<WebSocketException>(W.Message(), W.CloseStatus);
}
std::unique_ptr<Exception> CloneHubException(const Exception& E) {
  return std::make_unique<HubException>(E.Message());
}
void InitExceptionClones() {
  RegisterScExceptionClone("HttpException", CloneHttpException);
  RegisterScExceptionClone("WebSocketException", CloneWebSocketException);
  RegisterScExceptionClone("HubException", CloneHubException);
}
void DoneExceptionClones() {
  UnregisterScExceptionClone("HubException");
  UnregisterScExceptionClone("WebSocketException");
  UnregisterScExceptionClone("HttpException");
}

const TUnitInit kScWebUnits[] = {
    {"ScWebExceptions", InitExceptionClones, DoneExceptionClones},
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
