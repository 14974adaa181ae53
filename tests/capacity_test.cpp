// Bounded shared objects: a pool with a capacity keeps the weight of its shared objects
// within it, keeps the frequently asked-for ones, never deletes an object with a lease out
// (and says so), counts every deletion by its cause, and stays sound when many threads share,
// miss and evict at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/lives.h"
#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;

using tarnix_test::Lives;

// A value that knows its name and counts the threads reading it: deleting it while one does
// is the fault these tests look for.
struct Named {
  Named(Lives* l, std::string n) : lives(l), name(std::move(n)) { ++lives->built; }
  ~Named() {
    EXPECT_EQ(readers.load(), 0) << name << " deleted while leased";
    ++lives->destroyed;
  }
  Lives* lives;
  std::string name;
  mutable std::atomic<int> readers{0};
};

class Capacity : public ::testing::Test {
 protected:
  explicit Capacity(uint64_t capacity = 10) : pool(tarnix::PoolOptions{capacity}) {}

  tarnix::Shared<Named> Share(const std::string& name, uint64_t weight = 1) {
    tarnix::ShareOptions options;
    options.weight = weight;
    return pool.Share<Named>(
        name,
        [&] {
          ++builds;
          return std::make_unique<Named>(&lives, name);
        },
        options);
  }
  // Asks for the name and lets it go; true when it had to be built.
  bool Ask(const std::string& name) {
    const int before = builds;
    static_cast<void>(Share(name));
    return builds != before;
  }

  Lives lives;
  int builds = 0;
  tarnix::Pool pool;  // last: destroyed first
};

TEST_F(Capacity, KeepsTheNumberOfObjectsWithinTheCapacity) {
  for (int i = 0; i < 100; ++i) Ask("name-" + std::to_string(i));
  const tarnix::LayerStatistics s = pool.Statistics();
  EXPECT_EQ(s.sharedCapacity, 10u);
  EXPECT_EQ(s.sharedObjects, 10u);
  EXPECT_EQ(s.sharedWeight, 10u);
  EXPECT_EQ(s.evictedForCapacity, 90u);
  EXPECT_EQ(lives.alive(), 10);
}

// A thread's hits reach the policy a buffer at a time: when the buffer holds 32 runs (hits on
// one name in a row count as one run) or 256 hits, and not before; every hit of a run, the one
// being counted included, is handed over once. Each case runs on a thread of its own, whose
// buffer starts empty; the counts are exact since no other thread drains at the same time.
TEST(CapacityHitBuffer, HandsOverEveryHitWhenItHolds32RunsOr256Hits) {
  struct Step {
    const char* name;
    int times;
    uint64_t handedOver;  // hits the policy heard of after this step (in this case)
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Step> alternating;
  for (int i = 0; i < 31; ++i) alternating.push_back({i % 2 == 0 ? "a" : "b", 1, 0});
  alternating.push_back({"b", 1, 32});  // the 32nd run
  alternating.push_back({"a", 1, 32});
  const std::vector<Case> cases = {
      {"one name", {{"a", 255, 0}, {"a", 1, 256}, {"a", 255, 256}, {"a", 1, 512}}},
      {"two runs", {{"a", 200, 0}, {"b", 55, 0}, {"b", 1, 256}}},
      {"runs on the same names again", {{"a", 250, 0}, {"b", 1, 0}, {"a", 4, 0}, {"b", 1, 256}}},
      {"32 runs of one hit", alternating},
      {"short runs, then a long one",
       {{"a", 1, 0}, {"b", 1, 0}, {"a", 1, 0}, {"b", 200, 0}, {"b", 52, 0}, {"b", 1, 256}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnix::Pool pool(tarnix::PoolOptions{4});  // a and b weigh half of it: hits are recorded
    for (const char* name : {"a", "b"}) static_cast<void>(pool.Share<int>(name, [] { return 1; }));
    const tarnix::LayerStatistics at = pool.Statistics();
    const uint64_t before = at.accessesRecorded + at.accessesDropped;
    tarnix_test::RunThreads(1, [&](int) {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        for (int t = 0; t < c.steps[i].times; ++t) {
          static_cast<void>(pool.Share<int>(c.steps[i].name, [] { return 1; }));
        }
        const tarnix::LayerStatistics s = pool.Statistics();
        EXPECT_EQ(s.accessesRecorded + s.accessesDropped - before, c.steps[i].handedOver)
            << "after step " << i;
      }
    });
  }
}

// A thread keeps a hit buffer per pool number modulo four, so two pools can share one. Hits on
// one pool never extend the run that another pool left in the shared buffer, even on the same
// handle (the first name of two pools of one capacity): the other pool's run is dropped, and
// neither pool hears of the other's hits. Pools are numbered in the order they are made, so
// the fifth pool made after `first` shares its buffer. A capacity of 2: one name of weight 1
// is half of it, so hits are recorded.
TEST(CapacityHitBuffer, APoolsHitsNeverExtendTheRunOfAnotherPoolInTheSameBuffer) {
  tarnix::Pool first(tarnix::PoolOptions{2});
  std::vector<std::unique_ptr<tarnix::Pool>> fillers;
  for (int i = 0; i < 3; ++i)
    fillers.push_back(std::make_unique<tarnix::Pool>(tarnix::PoolOptions{2}));
  tarnix::Pool second(tarnix::PoolOptions{2});
  auto share = [](tarnix::Pool& pool) {
    static_cast<void>(pool.Share<int>("a", [] { return 1; }));
  };
  auto handedOver = [](tarnix::Pool& pool) {
    const tarnix::LayerStatistics s = pool.Statistics();
    return s.accessesRecorded + s.accessesDropped;
  };
  share(first);  // the builds
  share(second);
  tarnix_test::RunThreads(1, [&](int) {
    for (int i = 0; i < 100; ++i) share(first);
    for (int i = 0; i < 156; ++i) share(second);  // 256 hits of handle "a" in a row, in two pools
    EXPECT_EQ(handedOver(first), 0u);
    EXPECT_EQ(handedOver(second), 0u);
    for (int i = 0; i < 100; ++i) share(second);  // second's own run reaches 256: handed over
    EXPECT_EQ(handedOver(first), 0u);
    EXPECT_EQ(handedOver(second), 256u);
  });
}

// Below half the capacity a hit records nothing (in neither count); from half on the hits are
// handed over, and below half again (after a deletion) not.
TEST(CapacityHitBuffer, HandsNothingOverBelowHalfTheCapacity) {
  tarnix::Pool pool(tarnix::PoolOptions{4});
  auto ask = [&](const char* name) {  // a build, then 256 hits: one batch
    for (int i = 0; i < 257; ++i) static_cast<void>(pool.Share<int>(name, [] { return 1; }));
    return pool.Statistics();
  };
  tarnix::LayerStatistics s = ask("a");  // weight 1 of 4
  EXPECT_EQ(s.accessesRecorded + s.accessesDropped, 0u);
  s = ask("b");  // weight 2 of 4: half
  EXPECT_EQ(s.accessesRecorded + s.accessesDropped, 256u);
  pool.Invalidate("a");  // weight 1 again
  EXPECT_EQ(pool.Statistics().sharedWeight, 1u);
  for (int i = 0; i < 512; ++i) static_cast<void>(pool.Share<int>("b", [] { return 1; }));
  s = pool.Statistics();
  EXPECT_EQ(s.accessesRecorded + s.accessesDropped, 256u);
}

// A pool of capacity 4 whose builds are counted, for the sampling cases below: `share` asks for
// a name (building it on a miss), `handedOver` is what the policy heard of so far.
class CapacitySampling : public ::testing::Test {
 protected:
  void share(const std::string& name) {
    static_cast<void>(pool.Share<int>(name, [this] {
      ++builds;
      return 1;
    }));
  }
  uint64_t handedOver() {
    const tarnix::LayerStatistics s = pool.Statistics();
    return s.accessesRecorded + s.accessesDropped;
  }

  tarnix::Pool pool{tarnix::PoolOptions{4}};
  int builds = 0;
};

// A pool that does not miss records one hit in 32 once it has seen 4096 accesses, each
// recorded hit handed over as 32 (so the count still equals the hits), and records every hit
// again once misses come back (16 builds while sampling). A buffer takes the pool's stride up
// when it drains; a thread's first buffer starts recording every hit. Counts exact: one
// thread at a time drains.
TEST_F(CapacitySampling, SamplesTheHitsOfAPoolThatDoesNotMissUntilItMissesAgain) {
  share("a");  // two builds: half the capacity, so hits are recorded
  share("b");
  tarnix_test::RunThreads(1, [&](int) {
    for (int i = 0; i < 4096; ++i) share("a");  // the 16th batch: 4098 accesses, 2 builds
    EXPECT_EQ(handedOver(), 4096u);
    for (int i = 0; i < 8191; ++i) share("a");  // one in 32: 255 recorded
    EXPECT_EQ(handedOver(), 4096u);
    share("a");  // the 256th recorded hit: the batch stands for 8192 hits
    EXPECT_EQ(handedOver(), 4096u + 8192u);
  });
  for (int i = 0; i < 16; ++i) share("miss-" + std::to_string(i));  // misses come back
  EXPECT_EQ(builds, 18);
  tarnix_test::RunThreads(1, [&](int) {
    const uint64_t before = handedOver();
    for (int i = 0; i < 512; ++i) share("a");  // two batches of 256, each hit recorded
    EXPECT_EQ(handedOver(), before + 512u);
  });
  EXPECT_EQ(builds, 18) << "the hot name was evicted";
}

// The same on one thread that goes on hitting after its own misses (a server's thread): its
// buffer, sampling at the old stride, takes the pool's stride up at the miss that lowers it,
// not at its next batch (at one hit in 256, thousands of hits later, while the policy chooses
// victims without hearing of the new working set's hits).
TEST_F(CapacitySampling, AThreadRecordsEveryHitAgainRightAfterItsOwnMisses) {
  tarnix_test::RunThreads(1, [&](int) {
    share("a");
    share("b");
    for (int i = 0; i < 4096 + 8192; ++i) share("a");  // sampling from the 4096th access on
    for (int i = 0; i < 16; ++i) share("miss-" + std::to_string(i));
    const uint64_t before = handedOver();
    for (int i = 0; i < 256; ++i) share("a");  // a batch of 256, each hit recorded
    EXPECT_EQ(handedOver(), before + 256u);
  });
  EXPECT_EQ(builds, 18) << "the hot name was evicted";
}

// A recorded hit of a sampling pool weighs as the `stride` hits it stands for in the policy's
// frequencies, not as one: a name hit 64 times while the pool records one hit in 32 must
// outweigh a name hit 8 times while every hit was recorded. The weights (capacity 1000, so a
// window of 10) put the two face to face when the pool goes over its capacity:
//  - "filler" (585) and "history" (400) are built, so hits are recorded from the first build
//    on; "history" is hit 8 times at one in one and "filler" fills the batch: "history" counts
//    9 (its build and 8 hits), goes to the protected segment and is pushed back to probation
//    by "filler", which stays there;
//  - "filler" is hit until 4096 accesses were seen: the pool records one hit in 32 from then on;
//  - "sampled" (10) is built into the window and hit 64 times (two recorded hits, each standing
//    for 32), then "filler" is hit until the batch is handed over: "sampled" counts 15 (the
//    most a count holds), or 3 if each recorded hit counted once;
//  - "one-off" (100) takes the pool over its capacity, loses against "history" and goes;
//    "closing" (10) pushes "sampled" out of the window against "history": the less often seen
//    one goes. The sketch is not halved in between (80 accesses per unit of capacity).
// Everything runs on one thread of its own, so its buffer starts empty and no other thread
// drains: the outcome is the same on every run.
TEST(CapacityHitBuffer, ASampledHitWeighsAsTheHitsItStandsFor) {
  tarnix::Pool pool(tarnix::PoolOptions{1000});
  std::map<std::string, int> builds;
  auto share = [&](const std::string& name, uint64_t weight = 0) {
    tarnix::ShareOptions options;
    options.weight = weight;
    static_cast<void>(pool.Share<int>(
        name,
        [&] {
          ++builds[name];
          return 1;
        },
        options));
  };
  auto hit = [&](const std::string& name, int times) {
    for (int i = 0; i < times; ++i) share(name);
  };
  tarnix_test::RunThreads(1, [&](int) {
    share("filler", 585);
    share("history", 400);
    hit("history", 8);
    hit("filler", 248);  // the first batch: 256 hits, each recorded
    hit("filler", 4096 - 256);
    share("sampled", 10);
    hit("sampled", 64);
    hit("filler", 254 * 32);  // the batch holds 256 recorded hits: handed over
    const tarnix::LayerStatistics s = pool.Statistics();
    EXPECT_EQ(s.accessesRecorded + s.accessesDropped, 4096u + 256u * 32u);
    share("one-off", 100);
    share("closing", 10);
    EXPECT_EQ(pool.Statistics().evictedForCapacity, 2u);
    share("sampled");
    EXPECT_EQ(builds["sampled"], 1) << "the name hit 64 times was evicted";
    share("history", 400);
    EXPECT_EQ(builds["history"], 2) << "the name hit 8 times was kept";
  });
}

TEST_F(Capacity, FrequentNamesSurviveAScanOfNewOnes) {
  // Five names asked for again and again (more than a hit buffer's worth), then 200 new
  // names once each, with the five asked for now and then.
  for (int round = 0; round < 20; ++round) {
    for (int hot = 0; hot < 5; ++hot) Ask("hot-" + std::to_string(hot));
  }
  for (int i = 0; i < 200; ++i) {
    Ask("scan-" + std::to_string(i));
    if (i % 20 == 0) {
      for (int hot = 0; hot < 5; ++hot) Ask("hot-" + std::to_string(hot));
    }
  }
  const int before = builds;
  for (int hot = 0; hot < 5; ++hot) Ask("hot-" + std::to_string(hot));
  EXPECT_EQ(builds, before) << "a frequent name was evicted by the scan";
  EXPECT_GT(pool.Statistics().accessesRecorded, 0u);
}

TEST_F(Capacity, NeverDeletesAnObjectWithALeaseOutAndCatchesUpWhenLeasesGoBack) {
  std::vector<tarnix::Shared<Named>> held;
  for (int i = 0; i < 25; ++i) {
    held.push_back(Share("held-" + std::to_string(i)));
    held.back()->readers++;
  }
  tarnix::LayerStatistics s = pool.Statistics();
  EXPECT_EQ(lives.alive(), 25);
  EXPECT_EQ(s.sharedWeight, 25u);  // over the capacity, and says so
  EXPECT_GT(s.evictionSkippedInUse, 0u);
  EXPECT_EQ(s.evictedForCapacity, 0u);
  for (auto& lease : held) {
    lease->readers--;
    lease.Release();
  }
  s = pool.Statistics();
  EXPECT_LE(s.sharedWeight, 10u);
  EXPECT_EQ(static_cast<uint64_t>(lives.alive()), s.sharedObjects);
  EXPECT_EQ(s.evictedForCapacity, 25u - s.sharedObjects);
}

TEST_F(Capacity, WeightsCountAgainstTheCapacity) {
  tarnix::Pool weighed(tarnix::PoolOptions{100});
  auto share = [&](const std::string& name, uint64_t weight) {
    tarnix::ShareOptions options;
    options.weight = weight;
    return weighed.Share<Named>(
        name, [&] { return std::make_unique<Named>(&lives, name); }, options);
  };
  for (int i = 0; i < 10; ++i) static_cast<void>(share("heavy-" + std::to_string(i), 30));
  tarnix::LayerStatistics s = weighed.Statistics();
  EXPECT_LE(s.sharedWeight, 100u);
  EXPECT_EQ(s.sharedWeight, 30 * s.sharedObjects);
  // Weight zero counts as one; an object heavier than the whole capacity does not stay.
  static_cast<void>(share("light", 0));
  static_cast<void>(share("huge", 1000));
  s = weighed.Statistics();
  EXPECT_LE(s.sharedWeight, 100u);
}

TEST(CapacityCauses, EveryDeletionIsCountedByItsCause) {
  Lives lives;
  ResourcePool raw;
  {
    tarnix::Pool pool(raw, tarnix::PoolOptions{100});
    auto make = [&](const char* name) {
      return [&lives, name] { return std::make_unique<Named>(&lives, name); };
    };
    static_cast<void>(pool.Share<Named>("stays", make("stays")));
    static_cast<void>(pool.Share<Named>("idle", make("idle"), tarnix::ShareOptions(1ns, false)));
    tarnix::ShareOptions aged;
    aged.maxAge = 1ns;
    static_cast<void>(pool.Share<Named>("aged", make("aged"), aged));
    std::this_thread::sleep_for(2ms);
    pool.Expire();
    static_cast<void>(pool.Share<Named>("d", make("d")));
    pool.Invalidate("d");
    // A raw removal passes over a published object (its publication holds a share), as over
    // any shared object: an object whose give-backs age is never published.
    static_cast<void>(
        pool.Share<Named>("removed", make("removed"), tarnix::ShareOptions(0ns, true)));
    raw.DeleteReadOnlyMatching("removed");
    const tarnix::LayerStatistics s = pool.Statistics();
    EXPECT_EQ(s.expiredIdle, 1u);
    EXPECT_EQ(s.expiredAge, 1u);
    EXPECT_EQ(s.invalidatedDeleted, 1u);
    EXPECT_EQ(s.removedOther, 1u);
    EXPECT_EQ(s.evictedForCapacity, 0u);  // the other tests count this cause
    EXPECT_EQ(s.sharedObjects, 1u);
    EXPECT_EQ(lives.alive(), 1);
  }
  // The layer's teardown leaves the objects to the raw pool, whose teardown deletes them.
}

TEST_F(Capacity, AFactoryMayMissAndEvictOtherNames) {
  for (int i = 0; i < 10; ++i) Ask("filler-" + std::to_string(i));
  auto outer = pool.Share<Named>("outer", [&] {
    for (int i = 0; i < 20; ++i) Ask("inner-" + std::to_string(i));
    return std::make_unique<Named>(&lives, "outer");
  });
  EXPECT_EQ(outer->name, "outer");
  EXPECT_LE(pool.Statistics().sharedWeight, 11u);  // the outer lease may keep one over
  outer.Release();
  auto again = pool.Share<Named>("outer", [&] { return std::make_unique<Named>(&lives, "x"); });
  EXPECT_TRUE(again->name == "outer" || again->name == "x");
}

// Hits of a bounded pool are fast ones once an object is published (by its build here), and
// eviction unpublishes an object before it deletes it. A capacity of one makes the policy's
// choice plain: the older of two objects goes. Each step pins one path: a kept object is
// handed out again (a raw lease: a marked box is not published), the raw lease's give-back
// evicts again and keeps it for the publication's fast leases, and the last of those deletes it.
TEST_F(Capacity, AnObjectKeptForItsFastLeasesGoesWithTheLastOfThem) {
  tarnix::Pool single(tarnix::PoolOptions{1});
  auto share = [&](const std::string& name) {
    return single.Share<Named>(name, [&] {
      ++builds;
      return std::make_unique<Named>(&lives, name);
    });
  };
  auto built = share("a");  // published by its build
  auto hit = share("a");    // a fast hit
  built->readers++;
  hit->readers++;
  auto other = share("b");  // over the capacity: "a" is chosen, and kept for its leases
  tarnix::LayerStatistics s = single.Statistics();
  EXPECT_EQ(s.sharedWeight, 2u);
  EXPECT_EQ(s.evictionSkippedInUse, 1u);
  EXPECT_EQ(s.evictedForCapacity, 0u);
  auto again = share("a");  // the kept object, not a new one
  EXPECT_EQ(again.get(), built.get());
  EXPECT_EQ(builds, 2);
  again.Release();  // evicts again: "a" is kept once more, for the fast leases
  EXPECT_EQ(lives.alive(), 2);
  built->readers--;
  built.Release();
  EXPECT_EQ(lives.alive(), 2);
  hit->readers--;
  hit.Release();  // the last fast lease: "a" goes
  s = single.Statistics();
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(s.sharedWeight, 1u);
  EXPECT_EQ(s.sharedObjects, 1u);
  EXPECT_EQ(s.evictedForCapacity, 1u);
  EXPECT_EQ(s.evictionSkippedInUse, 2u);
  EXPECT_EQ(other->name, "b");
  // Fast hits are recorded for the policy as raw ones are, a buffer of them at a time.
  const uint64_t recorded = s.accessesRecorded + s.accessesDropped;
  for (int i = 0; i < 300; ++i) static_cast<void>(share("b"));
  s = single.Statistics();
  EXPECT_GE(s.accessesRecorded + s.accessesDropped, recorded + 256);
  EXPECT_EQ(builds, 2);
}

// Fast hits on a few hot names of a bounded pool racing eviction by misses of many cold ones,
// Invalidate and expiry passes, with leases held over several calls, moved to other threads
// and kept in thread_local storage until thread exit, then the pool's end: no lease sees a
// deleted object, and every object is deleted exactly once.
TEST(CapacityStress, FastHitsRacingEvictionNeverSeeADeletedObject) {
  Lives lives;
  for (int round = 0; round < 3; ++round) {
    auto pool = std::make_unique<tarnix::Pool>(tarnix::PoolOptions{8});
    tarnix_test::RunThreads(8, [&](int thread) {
      thread_local std::vector<tarnix::Shared<Named>> kept;  // given back at thread exit
      std::vector<tarnix::Shared<Named>> held;
      std::mt19937 rng(static_cast<unsigned>(thread * 7 + round));
      for (int i = 0; i < 3000; ++i) {
        // Mostly four hot names (fast hits), now and then a cold one (a miss that evicts).
        const unsigned pick = rng();
        const std::string name =
            pick % 8 != 0 ? "hot-" + std::to_string(pick % 4) : "cold-" + std::to_string(pick % 64);
        auto lease =
            pool->Share<Named>(name, [&] { return std::make_unique<Named>(&lives, name); });
        lease->readers++;
        EXPECT_EQ(lease->name, name);
        held.push_back(std::move(lease));
        if (held.size() == 3) {
          for (auto& h : held) h->readers--;
          if (i % 97 == 0) kept.push_back(std::move(held.front()));
          if (i % 5 == 0) {  // given back by another thread
            std::thread([moved = std::move(held)]() mutable { moved.clear(); }).join();
          }
          held.clear();
        }
        if (thread == 0 && i % 100 == 0) pool->Invalidate("hot-" + std::to_string(i % 4));
        if (thread == 1 && i % 300 == 0) pool->Expire();
      }
      for (auto& h : held) h->readers--;
    });
    const tarnix::LayerStatistics s = pool->Statistics();
    EXPECT_LE(s.sharedWeight, 8u + 8u);  // at most one kept over per thread's last miss
    EXPECT_EQ(static_cast<uint64_t>(lives.alive()), s.sharedObjects);
    EXPECT_GT(s.evictedForCapacity, 0u);
    pool.reset();
    EXPECT_EQ(lives.alive(), 0) << "round " << round;
  }
}

// Many threads share, miss and evict over more names than fit (while names are invalidated
// and idle objects expire), each checking that its object is the one of its name and stays
// alive while it reads it; every object is deleted once.
TEST(CapacityStress, ThreadsSharingMoreNamesThanFitNeverLoseAnObject) {
  Lives lives;
  {
    tarnix::Pool pool(tarnix::PoolOptions{64});
    std::vector<std::string> names;
    for (int i = 0; i < 512; ++i) names.push_back("name-" + std::to_string(i));
    tarnix_test::RunThreads(8, [&](int thread) {
      std::mt19937 rng(static_cast<unsigned>(thread));
      std::geometric_distribution<int> skew(0.02);
      for (int i = 0; i < 4000; ++i) {
        const std::string& name = names[static_cast<size_t>(skew(rng)) % names.size()];
        auto lease = pool.Share<Named>(
            name, [&] { return std::make_unique<Named>(&lives, name); },
            tarnix::ShareOptions(std::chrono::milliseconds(1), false));
        lease->readers++;
        EXPECT_EQ(lease->name, name);
        if (i % 16 == 0) std::this_thread::yield();
        lease->readers--;
        // Two threads also invalidate and expire, racing the evictions.
        if (thread == 0 && i % 64 == 0) pool.Invalidate(name);
        if (thread == 1 && i % 256 == 0) pool.Expire();
      }
    });
    const tarnix::LayerStatistics s = pool.Statistics();
    EXPECT_LE(s.sharedWeight, 64u + 8u);  // at most one kept over per thread's last miss
    EXPECT_EQ(static_cast<uint64_t>(lives.alive()), s.sharedObjects);
    EXPECT_GT(s.evictedForCapacity, 0u);
    EXPECT_GT(s.invalidatedDeleted, 0u);
  }
  EXPECT_EQ(lives.alive(), 0);
}

}  // namespace
