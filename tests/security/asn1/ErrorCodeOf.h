// The library error code a call fails with (seSuccess when it does not
// throw): shared by the tests of this folder.
#pragma once

#include <functional>

#include "crypto/ScConsts.h"

namespace asn1test {

inline ax::TScErrorCode CodeOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const ax::EScError& E) {
    return E.ErrorCode;
  }
  return ax::seSuccess;
}

}  // namespace asn1test
