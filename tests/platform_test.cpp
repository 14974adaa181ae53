// The platform layer's thread, clock, string and condition-variable services.
#include "tarnix/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace tarnix_test {
namespace {

constexpr int64_t kNoOwner = -1;

// --- Thread ids

TEST(ThreadIdTest, StableWithinAThreadAndNeverMinusOne) {
  const int64_t id = GetMyThreadID();
  EXPECT_NE(id, kNoOwner);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(GetMyThreadID(), id);

  int64_t other_first = 0;
  int64_t other_again = 0;
  std::thread([&] {
    other_first = GetMyThreadID();
    other_again = GetMyThreadID();
  }).join();
  EXPECT_NE(other_first, kNoOwner);
  EXPECT_EQ(other_first, other_again);
  EXPECT_NE(other_first, id);
  EXPECT_EQ(GetMyThreadID(), id) << "another thread's first call changed this thread's id";
}

// Invariant: threads alive at the same time never share an id. Every thread takes its id, then
// waits until all have theirs, so all are alive together when the ids are compared.
TEST(ThreadIdTest, DistinctAcrossLiveThreads) {
  constexpr int kThreads = 64;
  std::vector<int64_t> ids(kThreads, 0);
  std::atomic<int> have_id{0};
  RunThreads(kThreads, [&](int i) {
    ids[i] = GetMyThreadID();
    have_id.fetch_add(1);
    while (have_id.load() < kThreads) std::this_thread::yield();
    EXPECT_EQ(GetMyThreadID(), ids[i]);
  });

  std::set<int64_t> distinct(ids.begin(), ids.end());
  distinct.insert(GetMyThreadID());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads) + 1);
  EXPECT_EQ(distinct.count(kNoOwner), 0u);
}

// --- Clock

int64_t Nanoseconds(TimeValue t) { return t.sec * 1000000000 + t.nsec; }

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(ClockTest, MonotonicWithNanosecondsInRange) {
  TimeValue previous = timeget();
  for (int i = 0; i < 100000; ++i) {
    const TimeValue now = timeget();
    ASSERT_GE(now.nsec, 0);
    ASSERT_LT(now.nsec, 1000000000);
    ASSERT_TRUE(now.sec > previous.sec || (now.sec == previous.sec && now.nsec >= previous.nsec))
        << "went back from " << previous.sec << "." << previous.nsec << " to " << now.sec << "."
        << now.nsec;
    previous = now;
  }
}

// The clock is the monotonic one, in seconds and nanoseconds: a reading lies between two
// readings of std::chrono::steady_clock (the same clock on Linux) taken around it.
TEST(ClockTest, ReadsTheMonotonicClockInNanoseconds) {
  for (int i = 0; i < 100; ++i) {
    const int64_t before = SteadyNanoseconds();
    const int64_t now = Nanoseconds(timeget());
    const int64_t after = SteadyNanoseconds();
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
  }
}

// --- FreeString

TEST(FreeStringTest, ReleasesMallocedStringsAndIgnoresNull) {
  FreeString(nullptr);
  char* s = static_cast<char*>(std::malloc(16));
  ASSERT_NE(s, nullptr);
  std::strcpy(s, "platform text");
  FreeString(s);  // a leak or a mismatched release shows under the address sanitizer
}

// --- CondVar

// A waiter that is blocked in Wait wakes up on Signal. The waiter announces, under the mutex,
// that it is about to wait; when the signaller sees that (also under the mutex), the waiter is
// inside Wait, because Wait gives up the mutex only once it blocks.
TEST(CondVarTest, SignalWakesABlockedWaiter) {
  CondVar cv;
  bool waiting = false;  // guarded by cv.mutex
  bool go = false;       // guarded by cv.mutex
  int wakeups = 0;
  RunThreads(2, [&](int i) {
    pthread_mutex_lock(&cv.mutex);
    if (i == 0) {
      waiting = true;
      while (!go) {
        cv.Wait();
        ++wakeups;
      }
    } else {
      while (!waiting) {
        pthread_mutex_unlock(&cv.mutex);
        std::this_thread::yield();
        pthread_mutex_lock(&cv.mutex);
      }
      go = true;
      cv.Signal();
    }
    pthread_mutex_unlock(&cv.mutex);
  });
  EXPECT_GE(wakeups, 1);
}

TEST(CondVarTest, SignalWithNobodyWaitingIsHarmless) {
  CondVar cv;
  pthread_mutex_lock(&cv.mutex);
  cv.Signal();
  cv.Signal();
  pthread_mutex_unlock(&cv.mutex);

  // The variable still works afterwards.
  bool go = false;
  RunThreads(2, [&](int i) {
    pthread_mutex_lock(&cv.mutex);
    if (i == 0) {
      while (!go) cv.Wait();
    } else {
      go = true;
      cv.Signal();
    }
    pthread_mutex_unlock(&cv.mutex);
  });
}

// The entry-lock pattern the pool builds on: an owner field guarded by the mutex, acquired by
// waiting while someone else owns it and released by clearing it and signalling once.
// Invariants: at most one owner at a time, and no thread is left waiting for ever (a lost
// wake-up would leave a thread blocked and trip the watchdog).
class CondVarHandoffTest : public testing::TestWithParam<int> {};

TEST_P(CondVarHandoffTest, HandsTheLockOnWithoutLostWakeups) {
  const int threads = GetParam();
  constexpr int kRounds = 2000;
  CondVar cv;
  int64_t owner = kNoOwner;  // guarded by cv.mutex
  int inside = 0;            // guarded by cv.mutex
  long total = 0;            // changed only by the owner
  std::atomic<int> overlaps{0};

  RunThreads(threads, [&](int) {
    const int64_t me = GetMyThreadID();
    for (int round = 0; round < kRounds; ++round) {
      pthread_mutex_lock(&cv.mutex);
      while (owner != kNoOwner) cv.Wait();
      owner = me;
      if (++inside != 1) overlaps.fetch_add(1);
      pthread_mutex_unlock(&cv.mutex);

      ++total;  // the lock's critical section, outside the mutex as in the pool

      pthread_mutex_lock(&cv.mutex);
      --inside;
      owner = kNoOwner;
      cv.Signal();
      pthread_mutex_unlock(&cv.mutex);
    }
  });

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, static_cast<long>(threads) * kRounds);
  EXPECT_EQ(owner, kNoOwner);
}

INSTANTIATE_TEST_SUITE_P(Threads, CondVarHandoffTest, testing::Values(2, 8, 32),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Threads";
                         });

}  // namespace
}  // namespace tarnix_test
