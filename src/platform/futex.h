// Sleeping on a 32-bit word until another thread changes it: the Linux futex system call,
// process-private, with an optional deadline on the monotonic clock (timeget()'s clock).
// The locks of the store park their waiters here and wake them when they let go, so no thread
// ever waits on a timer for a lock.
#ifndef TARNIX_SRC_PLATFORM_FUTEX_H_
#define TARNIX_SRC_PLATFORM_FUTEX_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "tarnix/platform.h"

namespace tarnix_internal {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

// True when `deadline` (absolute, timeget()'s clock) is not later than now.
inline bool DeadlinePassed(const TimeValue& deadline) {
  const TimeValue now = timeget();
  return now.sec > deadline.sec || (now.sec == deadline.sec && now.nsec >= deadline.nsec);
}

// Sleeps while *word == expected, until woken by FutexWake, a signal or `deadline` (null: no
// limit). Returns false only when the deadline has passed; true otherwise, which may also be a
// spurious return: callers re-check their condition in a loop.
inline bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
                      const TimeValue* deadline = nullptr) {
  timespec limit{};
  if (deadline != nullptr) {
    limit.tv_sec = static_cast<time_t>(deadline->sec);
    limit.tv_nsec = static_cast<long>(deadline->nsec);
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the clock timeget() reads.
  const long result =
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
              expected, deadline != nullptr ? &limit : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(result == -1 && errno == ETIMEDOUT);
}

// Wakes at most `count` threads sleeping in FutexWait on `word`.
inline void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
          nullptr, nullptr, 0);
}

// One pause of a spin-wait: tells the core that this thread only waits.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_PLATFORM_FUTEX_H_
