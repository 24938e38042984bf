#include "security/web/ScCRLDownload.h"

#include <algorithm>
#include <chrono>

#include "crypto/ScConsts.h"
#include "provider/CRVio.h"
#include "security/keys/ScCRL.h"
#include "security/web/CRHttp.h"

namespace ax {

TBytes DownloadCRLOverHttp(const std::string& Url, const TProxyOptions* ProxyOptions, int32_t Milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  // An address that names no host and port plainly is not fetched: a port
  // past 65535, for one, would reach the port it wraps onto.
  const std::string Address = FetchableHttpAddress(Url);
  if (Address.empty()) throw EScError(seCRLNotFound);
  TScHttpWebRequest Request(Address);
  if (Milliseconds > 0) {
    // Each wait of the request ends by the time given (in whole seconds,
    // at least one), and every read of the answer -- status line, headers,
    // body, chunked or not -- stops at the deadline, however slowly the
    // server sends. A redirect or a retry after a gateway's failure (with
    // its pause) would start the wait afresh, so a bounded fetch takes the
    // first answer.
    Request.SetReadWriteTimeout(std::max<int32_t>(1, (Milliseconds + 999) / 1000));
    Request.SetReadDeadline(Deadline);
    Request.MaximumAutomaticRedirections = 0;
    Request.MaximumAutomaticReconnections = 0;
  }
  if (ProxyOptions) {
    TScWebProxy* Proxy = Request.Proxy();
    Proxy->Address = ProxyOptions->Hostname;
    Proxy->Port = ProxyOptions->Port;
    Proxy->Credentials()->UserName = ProxyOptions->Username;
    Proxy->Credentials()->Password = ProxyOptions->Password;
    Proxy->SocksVersion = ProxyOptions->SocksVersion;
    Proxy->UseSystemSettings = ProxyOptions->UseSystemSettings;
  }
  std::unique_ptr<TScHttpWebResponse> Response = Request.GetResponse();
  // The address comes from a certificate: the body is bounded as a CRL file
  // is, and more tightly on a peer's verification (TScCRLFetchLimit).
  const size_t MaxBody = TScCRLFetchLimit::Active() ? TScCRLFetchLimit::MaxBytes : size_t(64) << 20;
  TBytes Body, Block(65536);
  for (;;) {
    const int32_t N = Response->Read(&Block, 0, int32_t(Block.size()));
    if (N <= 0) break;
    if (Milliseconds > 0 && Clock::now() >= Deadline) {
      Request.Abort();
      throw EScError(seCRLNotFound);
    }
    if (Body.size() + size_t(N) > MaxBody) {
      Request.Abort();  // the rest is not read
      throw EScError(seCRLNotFound);
    }
    Body.insert(Body.end(), Block.begin(), Block.begin() + N);
  }
  return Body;
}

void InitCRLDownload() { TScCRL::SetDownloader(&DownloadCRLOverHttp); }

void DoneCRLDownload() { TScCRL::SetDownloader(TScCRLDownloader()); }

}  // namespace ax
