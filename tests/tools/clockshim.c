/* A clock shim for tests, loaded with LD_PRELOAD into a process of the
 * module: ACCESS_SHIM_CLOCK_SHIFT=N (read at every call, so that a test may
 * change it while it runs) moves the wall clock (CLOCK_REALTIME of
 * clock_gettime) N seconds on; every other clock reads as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

int clock_gettime(clockid_t Id, struct timespec* Ts) {
  static clock_gettime_fn Next = NULL;
  if (!Next) Next = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  const int R = Next(Id, Ts);
  if (R == 0 && Id == CLOCK_REALTIME) {
    const char* Shift = getenv("ACCESS_SHIM_CLOCK_SHIFT");
    if (Shift) Ts->tv_sec += (time_t)strtoll(Shift, NULL, 10);
  }
  return R;
}
