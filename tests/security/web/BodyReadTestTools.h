// Reading an HTTP(S) response's body to its end through read time-outs: the
// tests of a peer that pauses inside a body read on after each time-out and
// then compare what arrived with what was sent.
#pragma once

#include <exception>
#include <string>

#include "provider/CRVio.h"
#include "security/web/CRHttp.h"

namespace webtest {

// What the reading gave: the body's bytes, the first failure other than a
// read time-out (empty without one), the time-outs read through and the
// text of the last of them.
struct TBodyRead {
  std::string Body;
  std::string Failure;
  int TimeOuts = 0;
  std::string TimeOutText;
};

// Reads Response (a pointer-like to a response) Piece bytes at a time until
// it gives no more, reading on after a read time-out (socket error 503) at
// most MaxTimeOuts times.
template <class TResponse>
TBodyRead ReadBodyThroughTimeOuts(TResponse& Response, int32_t Piece, int MaxTimeOuts = 3) {
  TBodyRead R;
  ax::TBytes In(static_cast<size_t>(Piece), 0);
  while (R.TimeOuts < MaxTimeOuts) {
    try {
      const int32_t N = Response->Read(&In, 0, Piece);
      if (N <= 0) break;
      R.Body.append(In.begin(), In.begin() + N);
    } catch (const ax::SocketException& E) {
      if (E.ErrorCode != 503) {
        R.Failure = E.what();
        break;
      }
      R.TimeOutText = E.what();
      ++R.TimeOuts;
    } catch (const std::exception& E) {
      R.Failure = E.what();
      break;
    }
  }
  return R;
}

}  // namespace webtest
