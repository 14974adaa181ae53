// timeget: the monotonic clock that the expiry pass hands to IsExpired.
#include <time.h>

#include "tarnix/platform.h"

TimeValue timeget() {
  timespec now{};
  // CLOCK_MONOTONIC cannot fail on Linux; should it ever, the zeroed value is still a valid
  // TimeValue.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return TimeValue{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}
