// The end of a fast lease of an object that expires by idle time is stamped before its count
// goes off, so an expiry pass that finds the count gone also finds the end. This program
// defines the layer's hook tarnix_fast_idle_given_back (src/layer/fast-shares.h), which runs
// right after a give-back's count went off, and there runs an expiry pass on another thread:
// the object, whose earlier lease ended long ago, must be kept (idle from this lease's end),
// whichever thread gives the lease back. A stamp written after the count would let that pass
// delete the object at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/lives.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix_test::Lives;

std::atomic<tarnix::Pool*> g_expire_in{nullptr};
std::atomic<int> g_passes{0};

}  // namespace

extern "C" void tarnix_fast_idle_given_back(const void* /*record*/) {
  if (tarnix::Pool* pool = g_expire_in.exchange(nullptr)) {
    std::thread([pool] { pool->Expire(); }).join();
    ++g_passes;
  }
}

namespace {

using Tracked = tarnix_test::LifeCounted;

TEST(FastSharesIdleStampTest, APassRightAfterTheCountWentOffSeesTheLeasesEnd) {
  constexpr auto kMaxIdle = 200ms;
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "given back on another thread" : "given back on its own thread");
    Lives lives;
    tarnix::Pool pool;
    const tarnix::ShareOptions idle(kMaxIdle, /*age=*/false);
    auto build = [&] { return std::make_unique<Tracked>(&lives); };
    auto early = pool.Share<Tracked>("idle", build, idle);  // built and published
    auto late = pool.Share<Tracked>("idle", build, idle);   // a fast hit
    early.Release();                                        // this end is old by the pass
    std::this_thread::sleep_for(kMaxIdle + 50ms);
    g_passes = 0;
    const auto before = std::chrono::steady_clock::now();
    g_expire_in = &pool;
    if (moved) {
      std::thread([&] { late.Release(); }).join();
    } else {
      late.Release();
    }
    const auto took = std::chrono::steady_clock::now() - before;
    g_expire_in = nullptr;
    ASSERT_EQ(1, g_passes.load()) << "the hook did not run";
    if (took < kMaxIdle) {  // no stall past the idle time meanwhile
      EXPECT_EQ(1, lives.alive()) << "deleted although its last lease had just ended";
    }
    std::this_thread::sleep_for(kMaxIdle + 50ms);
    pool.Expire();
    EXPECT_EQ(0, lives.alive()) << "idle for maxIdle after its last lease";
  }
}

}  // namespace
