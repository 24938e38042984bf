// Helpers shared by the TBigInteger tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crypto/CRBigInteger.h"
#include "crypto/ScConsts.h"

namespace bigtest {

inline ax::TBigInteger I64(int64_t V) { return ax::TBigInteger::CreateFromInt64(V); }
inline ax::TBigInteger D(const std::string& S) { return ax::TBigInteger::CreateFromString(S, 10); }

// The error code Fn fails with (seSuccess when it does not fail); the message
// must be the one that belongs to the code.
template <class F>
ax::TScErrorCode ScCodeOf(F&& Fn) {
  try {
    Fn();
  } catch (const ax::EScError& E) {
    EXPECT_EQ(E.Message(), ax::ScErrorMessages[E.ErrorCode]);
    return E.ErrorCode;
  }
  return ax::seSuccess;
}

}  // namespace bigtest
