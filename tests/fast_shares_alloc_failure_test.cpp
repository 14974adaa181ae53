// Out of memory at the end of a pool with published objects. ~Pool retires every published
// name at once, gathering them in lists that grow as it goes; a name whose entry cannot be
// added is retired and settled alone, its publication's share going back to the raw pool
// with no lock of the table held. Each allocation of ~Pool fails in turn: every object must
// still be deleted exactly once (by the raw pool's end), and nothing may be left behind
// (LeakSanitizer checks that under the asan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "support/failing_allocator.h"  // this program's operator new and delete
#include "support/lives.h"
#include "tarnix/pool.h"

namespace {

using tarnix_test::Lives;

using Tracked = tarnix_test::LifeCounted;

TEST(FastSharesAllocFailureTest, EveryFailureAtThePoolsEndDeletesEachPublishedObjectOnce) {
  // Enough names that every shard of the table holds some and the lists grow several times.
  constexpr int kNames = 100;
  constexpr long kLimit = 100000;
  long k = 1;
  for (; k <= kLimit; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    Lives lives;
    auto build = [&] { return std::make_unique<Tracked>(&lives); };
    auto pool = std::make_unique<tarnix::Pool>();
    for (int i = 0; i < kNames; ++i) {
      const std::string name = "doc-" + std::to_string(i);
      pool->Share<Tracked>(name, build).Release();  // built and published
      pool->Share<Tracked>(name, build).Release();  // a fast hit
    }
    ASSERT_EQ(lives.built.load(), kNames);
    FailAllocation(k);
    pool.reset();  // noexcept: every failure inside is absorbed
    const bool injected = t_failed;
    Disarm();
    EXPECT_EQ(lives.destroyed.load(), kNames) << "each object deleted exactly once";
    if (!injected || HasFailure()) break;
  }
  EXPECT_LE(k, kLimit) << "~Pool never completed without running out";
  std::printf("[ alloc    ] ~Pool completed at allocation %ld\n", k);
}

}  // namespace
