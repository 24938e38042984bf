// Start-up of the web layer for the JSON and BSON fuzz targets: once, on the
// first input of the process.
#pragma once

#include "security/web/ScWebLayer.h"

namespace fuzzweb {

inline void StartOnce() {
  static const bool Started = [] {
    ax::StartScWeb();
    return true;
  }();
  (void)Started;
}

}  // namespace fuzzweb
