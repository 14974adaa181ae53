// The interface by which a lock's sleeping waiter reports its sleep: the store's entry lock
// calls it, the diagnostics implement it (wait statistics, long-wait warnings, wait-cycle
// checks). Header-only, beside the futex that the locks sleep on, so that both the store and
// the diagnostics include it downward.
#ifndef TARNIX_SRC_PLATFORM_SLEEP_OBSERVER_H_
#define TARNIX_SRC_PLATFORM_SLEEP_OBSERVER_H_

#include "tarnix/platform.h"

// Told about an acquire that goes to sleep (the pool's wait statistics, long-wait warnings and
// wait-cycle checks). Asleep before the first sleep; NextLook may ask for a wake-up at a
// time of its choosing, at which Looking runs with no lock held; Awake after the last sleep.
class SleepObserver {
 public:
  virtual void Asleep() = 0;
  virtual bool NextLook(TimeValue* at) = 0;
  virtual void Looking() = 0;
  virtual void Awake(bool acquired) = 0;

 protected:
  ~SleepObserver() = default;
};

#endif  // TARNIX_SRC_PLATFORM_SLEEP_OBSERVER_H_
