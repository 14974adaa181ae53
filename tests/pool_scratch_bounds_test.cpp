// Bounds on scratch names: at most maxFree free objects (an extra one given back is deleted),
// and free objects that no Borrow needed for maxUnused deleted by the expiry pass over two
// passes, so that a working set in steady use is never deleted and rebuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/lives.h"
#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix::PoolError;

using tarnix_test::Lives;

struct Buffer {
  explicit Buffer(Lives* l) : lives(l) { ++lives->built; }
  Buffer(const Buffer&) = delete;
  ~Buffer() { ++lives->destroyed; }
  Lives* lives;
  std::atomic<bool> inUse{false};
};

class ScratchBoundsTest : public ::testing::Test {
 protected:
  tarnix::Scratch<Buffer> Borrow(const tarnix::ScratchOptions& bounds) {
    return pool->Borrow<Buffer>(
        "rows", [this] { return std::make_unique<Buffer>(&lives); }, bounds);
  }
  // Borrows `n` at once and gives them all back.
  void Cycle(int n, const tarnix::ScratchOptions& bounds) {
    std::vector<tarnix::Scratch<Buffer>> out;
    for (int i = 0; i < n; ++i) out.push_back(Borrow(bounds));
  }
  static tarnix::ScratchOptions Bounds(size_t maxFree, std::chrono::nanoseconds maxUnused) {
    tarnix::ScratchOptions bounds;
    bounds.maxFree = maxFree;
    bounds.maxUnused = maxUnused;
    return bounds;
  }

  Lives lives;
  std::unique_ptr<tarnix::Pool> pool = std::make_unique<tarnix::Pool>();
};

TEST_F(ScratchBoundsTest, GivenBackBeyondMaxFreeIsDeleted) {
  Cycle(5, Bounds(3, 0ns));
  EXPECT_EQ(lives.built.load(), 5);
  EXPECT_EQ(lives.alive(), 3);
  Cycle(3, Bounds(3, 0ns));
  EXPECT_EQ(lives.built.load(), 5);  // the three kept were reused
  Cycle(4, Bounds(3, 0ns));
  EXPECT_EQ(lives.built.load(), 6);
  EXPECT_EQ(lives.alive(), 3);
}

TEST_F(ScratchBoundsTest, SteadyWorkingSetIsNeverDeletedAndUnusedOnesGoAtTheSecondPass) {
  const auto bounds = Bounds(0, 20ms);
  Cycle(4, bounds);  // a burst: four objects
  EXPECT_EQ(lives.alive(), 4);
  // A working set of two in steady use, with expiry passes far more often than maxUnused.
  const auto until = std::chrono::steady_clock::now() + 100ms;
  while (std::chrono::steady_clock::now() < until) {
    Cycle(2, bounds);
    pool->Expire();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(lives.built.load(), 4);  // never rebuilt
  EXPECT_EQ(lives.alive(), 2);       // the burst's extra two went
  // The working set's last use; then nobody borrows any more: the first pass after maxUnused
  // sees that use, the second one finds the two unused all along and deletes them.
  Cycle(2, bounds);
  std::this_thread::sleep_for(25ms);
  pool->Expire();
  EXPECT_EQ(lives.alive(), 2);
  std::this_thread::sleep_for(25ms);
  pool->Expire();
  EXPECT_EQ(lives.alive(), 0);
}

TEST_F(ScratchBoundsTest, BoundsAreFixedByTheFirstBuildWithOptions) {
  Cycle(1, Bounds(2, 0ns));
  EXPECT_NO_THROW(Cycle(1, Bounds(5, 0ns)));  // a hit: not checked
  try {
    Cycle(2, Bounds(5, 0ns));  // the second one is a build
    ADD_FAILURE() << "no PoolError thrown";
  } catch (const PoolError& e) {
    EXPECT_EQ(e.code(), Errc::kBadOptions);
  }
  // A build without options counts against the name's bounds too.
  {
    std::vector<tarnix::Scratch<Buffer>> out;
    for (int i = 0; i < 4; ++i) {
      out.push_back(
          pool->Borrow<Buffer>("rows", [this] { return std::make_unique<Buffer>(&lives); }));
    }
  }
  EXPECT_EQ(lives.alive(), 2);
  // Another name is not bounded.
  for (int i = 0; i < 4; ++i) {
    std::vector<tarnix::Scratch<Buffer>> out;
    for (int j = 0; j < 4; ++j) {
      out.push_back(
          pool->Borrow<Buffer>("other", [this] { return std::make_unique<Buffer>(&lives); }));
    }
  }
  EXPECT_EQ(lives.alive(), 6);
}

// Eight threads borrow and give back a bounded name while passes trim it: no object is ever
// held twice, and every object is deleted exactly once (all are gone with the pool).
TEST_F(ScratchBoundsTest, BoundedNameUnderThreadsAndPassesLosesNothing) {
  const auto bounds = Bounds(3, 1ms);
  std::atomic<int> doubleHolds{0};
  tarnix_test::RunThreads(8, [&](int i) {
    for (int round = 0; round < 3000; ++round) {
      {
        tarnix::Scratch<Buffer> a = Borrow(bounds);
        tarnix::Scratch<Buffer> b = Borrow(bounds);
        if (a->inUse.exchange(true) || b->inUse.exchange(true)) ++doubleHolds;
        a->inUse = false;
        b->inUse = false;
      }
      if (i == 0 && round % 50 == 0) pool->Expire();
      if (round % 500 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_EQ(doubleHolds.load(), 0);
  EXPECT_LE(lives.alive(), 16);
  pool.reset();
  EXPECT_EQ(lives.alive(), 0);
}

}  // namespace
