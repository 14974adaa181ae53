// A process memory barrier that fails when a published object is retired (a thread under a
// seccomp filter that refuses membarrier, in a process that registered for it): the retired
// publication can never be proven free of fast leases, so its raw share stays, the object is
// kept for the pool's life (logged), later Shares build afresh, and the pool's end deletes the
// object without touching the unsettled record (ASan reads a use after free otherwise).
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/lives.h"
#include "support/log_capture.h"
#include "support/membarrier_filter.h"
#include "tarnix/pool.h"

namespace {

using tarnix_test::Lives;

#if defined(__SANITIZE_THREAD__)
#define TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TSAN_BUILD 1
#endif
#endif

using Tracked = tarnix_test::LifeCounted;

TEST(FastSharesBarrierFailureTest, TheRetiredObjectIsKeptAndThePoolsEndDeletesIt) {
#if defined(TSAN_BUILD)
  GTEST_SKIP() << "the ThreadSanitizer build counts by locked instructions and runs no barrier";
#endif
  Lives lives;
  auto build = [&] { return std::make_unique<Tracked>(&lives); };
  auto pool = std::make_unique<tarnix::Pool>();  // the process registers for the barrier here
  for (int with_lease = 0; with_lease < 2; ++with_lease) {
    const std::string name = "kept-" + std::to_string(with_lease);
    auto lease = pool->Share<Tracked>(name, build);  // published
    if (with_lease == 0) lease.Release();
    tarnix_test::LogCapture log;
    bool filtered = false;
    std::thread([&] {
      filtered = tarnix_test::FailMembarrier(EPERM);
      if (filtered) pool->Invalidate(name);
    }).join();
    ASSERT_TRUE(filtered) << "seccomp filter not installed (errno " << errno << ")";
    ASSERT_EQ(1u, log.entries().size()) << ::testing::PrintToString(log.entries());
    EXPECT_NE(std::string::npos, log.entries()[0].message.find("memory barrier failed"));
    lease.Release();
    EXPECT_EQ(lives.alive(), 2 * with_lease + 1) << name << ": kept for the pool's life";
    auto fresh = pool->Share<Tracked>(name, build);
    EXPECT_EQ(lives.built.load(), with_lease * 2 + 2) << name << ": built afresh";
  }
  pool.reset();
  EXPECT_EQ(lives.alive(), 0);
}

}  // namespace
