// Events per second through the asynchronous event queue under a flood: one
// thread dispatches events as fast as it can while the main thread serves
// them. The anchor is the same run with an eighth of the events: the cost of
// one event must not grow with how many wait behind it, so the ratio of the
// per-event times (large over small) stays near 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "OpenSslSpeed.h"
#include "security/base/ScBaseLayer.h"
#include "security/base/ScThread.h"

using namespace ax;
using bench::Median;

namespace {

std::atomic<int64_t> gRan{0};

class TCountEvent : public TScAsyncEvent {
  AX_CLASS(TCountEvent, TScAsyncEvent)
 public:
  void Execute() override { ++gRan; }
};

// Nanoseconds per event for Count events dispatched at once and served.
double NsPerEvent(int64_t Count) {
  gRan = 0;
  const auto T0 = std::chrono::steady_clock::now();
  std::thread Flood([Count] {
    for (int64_t I = 0; I < Count; ++I) DispatchAsyncEvent(std::make_unique<TCountEvent>(), ecAsynchronous);
  });
  while (gRan.load() < Count) TThread::CheckSynchronize(1);
  Flood.join();
  const double Ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - T0).count();
  return Ns / double(Count);
}

}  // namespace

int main() {
  StartScBase();
  StartAsyncEventProcessor();
  constexpr int64_t kSmall = 25000, kLarge = 8 * kSmall;
  std::vector<double> Small, Large;
  for (int Round = 0; Round < 3; ++Round) {
    Small.push_back(NsPerEvent(kSmall));
    Large.push_back(NsPerEvent(kLarge));
  }
  const double S = Median(Small), L = Median(Large);
  std::printf("async queue flood: %lld events %.0f ns/event (anchor), %lld events %.0f ns/event, ratio %.2f\n",
              (long long)kSmall, S, (long long)kLarge, L, L / S);
  StopScBase();
  return 0;
}
