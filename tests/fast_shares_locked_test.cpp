// Fast shared hits in a process that cannot use the kernel's process memory barrier (an
// older kernel, a seccomp filter): a filter installed before any pool exists makes every
// membarrier call fail, so the process-wide registry finds the barrier missing and counts
// change by locked instructions, as in the ThreadSanitizer build; here the release and ASan
// builds run that fallback too. Hits racing Invalidate, leases moved to other threads and
// threads that end holding leases must behave exactly as with plain counts, and nothing is
// logged (no barrier is attempted).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fast_hitter.h"
#include "support/lives.h"
#include "support/log_capture.h"
#include "support/membarrier_filter.h"
#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

using tarnix_test::Lives;

// Every membarrier call of this process fails with ENOSYS from here on (the filter passes
// to every thread made later). Installed by a static initializer, before any pool.
const bool g_filtered = tarnix_test::FailMembarrier(ENOSYS);

struct Tracked {
  static constexpr int kAlive = 0x5eed;
  static constexpr int kDead = 0xdead;
  explicit Tracked(Lives* l) : lives(l) { ++lives->built; }
  Tracked(const Tracked&) = delete;
  ~Tracked() {
    state.store(kDead);
    ++lives->destroyed;
  }
  Lives* lives;
  std::atomic<int> state{kAlive};
};

// The barrier is unavailable to the whole process: the filter is in place.
TEST(FastSharesLockedTest, TheBarrierIsUnavailable) {
  ASSERT_TRUE(g_filtered) << "seccomp filter not installed (errno " << errno << ")";
  EXPECT_EQ(-1, syscall(__NR_membarrier, 0, 0, 0));
}

// Published objects handed out, invalidated with leases out in both banks and given back on
// other threads: each goes with its last lease, and nothing is logged.
TEST(FastSharesLockedTest, InvalidateWithLeasesOutDeletesWithTheLastOne) {
  ASSERT_TRUE(g_filtered);
  tarnix_test::LogCapture log;
  Lives lives;
  {
    tarnix::Pool pool;
    auto build = [&] { return std::make_unique<Tracked>(&lives); };
    auto first = pool.Share<Tracked>("doc", build);  // published
    auto hit = pool.Share<Tracked>("doc", build);    // a fast hit
    pool.Invalidate("doc");
    auto second = pool.Share<Tracked>("doc", build);  // the other bank
    auto hit2 = pool.Share<Tracked>("doc", build);
    pool.Invalidate("doc");
    EXPECT_EQ(lives.alive(), 2);
    std::thread([moved = std::move(hit)]() mutable { moved.Release(); }).join();
    first.Release();
    EXPECT_EQ(lives.alive(), 1);
    std::thread([moved = std::move(hit2)]() mutable { moved.Release(); }).join();
    EXPECT_EQ(lives.alive(), 1);
    second.Release();
    EXPECT_EQ(lives.alive(), 0);
  }
  EXPECT_TRUE(log.entries().empty()) << ::testing::PrintToString(log.entries());
}

// Hits on a few names racing Invalidate, leases moved to other threads and kept until their
// thread ends: no lease sees a deleted object, and at the end only each name's current
// object is alive.
TEST(FastSharesLockedTest, HitsRacingInvalidateNeverSeeADeletedObject) {
  ASSERT_TRUE(g_filtered);
  constexpr int kNames = 2;
  Lives lives;
  tarnix::Pool pool;
  auto build = [&] { return std::make_unique<Tracked>(&lives); };
  auto name = [](int n) { return "locked-" + std::to_string(n); };
  std::atomic<bool> stop{false};
  tarnix_test::RunThreads(6, [&](int i) {
    if (i == 0) {
      for (int round = 0; round < 300; ++round) pool.Invalidate(name(round % kNames));
      stop = true;
      return;
    }
    tarnix_test::HitUntilStopped(stop, [&](unsigned k) {
      return pool.Share<Tracked>(name(static_cast<int>((k + i) % kNames)), build);
    });
  });
  EXPECT_LE(lives.alive(), kNames);
  for (int n = 0; n < kNames; ++n) pool.Invalidate(name(n));
  EXPECT_EQ(lives.alive(), 0);
}

}  // namespace
