#pragma once

// Gives the keys layer's CRL retrieval its HTTP fetcher: while this layer
// runs, CRLs named by http and https addresses are fetched with a GET.

#include <cstdint>
#include <string>

#include "rtl/Types.h"

namespace ax {

class TProxyOptions;

// The body at Url (at most 64 MiB), read within Milliseconds when that is
// above 0 (seCRLNotFound past it); a proxy, when given, is used as it says.
// HTTP and network errors pass on.
TBytes DownloadCRLOverHttp(const std::string& Url, const TProxyOptions* ProxyOptions, int32_t Milliseconds = 0);
void InitCRLDownload();
void DoneCRLDownload();

}  // namespace ax
