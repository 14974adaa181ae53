// The statistics snapshot: exact after a known sequence on one thread, and without lost
// counts when many threads add to it at once (each thread keeps counters of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

// A pool with statistics on from the start.
struct CountingPool : ResourcePool {
  CountingPool() { SetStatistics(true); }
};

RPPoolStatistics Stats(ResourcePool& pool) {
  RPPoolStatistics s;
  EXPECT_EQ(RP_SUCCESS, pool.GetStatistics(s));
  return s;
}

TEST(StatisticsTest, ANewPoolCountsNothing) {
  CountingPool pool;
  const RPPoolStatistics s = Stats(pool);
  EXPECT_EQ(0u, s.readOnly.hits + s.readOnly.misses + s.readOnly.builds + s.readOnly.waits);
  EXPECT_EQ(0u, s.rwUnique.hits + s.rwUnique.misses + s.rwUnique.builds + s.rwUnique.waits);
  EXPECT_EQ(0u, s.rwScratch.gets + s.rwScratch.empties + s.rwScratch.puts);
  EXPECT_EQ(0, s.readOnly.objects + s.rwUnique.objects + s.rwScratch.objects);
  EXPECT_EQ(0u, s.expirations + s.removals);
}

TEST(StatisticsTest, EveryKindCountsExactlyOnOneThread) {
  LogCapture log;  // keeps the expected warnings off stderr
  Tally tally;
  CountingPool pool;

  // Read-only: two misses that build, three hits, one expiry, one pattern removal and one
  // removal by name.
  ReadOnlyHolder a;
  ReadOnlyHolder b;
  ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(a, "ro-a"));
  a.Hold(new CountedReadOnly(&tally));
  ASSERT_EQ(RP_SUCCESS, pool.ShareAndUnlock(a, "ro-a"));
  ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(b, "ro-b"));
  auto* expiring = new CountedReadOnly(&tally);
  b.Hold(expiring);
  ASSERT_EQ(RP_SUCCESS, pool.ShareAndUnlock(b, "ro-b"));
  ReadOnlyHolder c;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RP_SUCCESS, pool.GetOrLock(c, "ro-a"));
    ASSERT_EQ(RP_SUCCESS, pool.Forget(c));
  }
  ReadOnlyHolder deposit(new CountedReadOnly(&tally));
  ASSERT_EQ(RP_SUCCESS, pool.Put(deposit, "ro-put"));  // a build without a miss
  RPPoolStatistics s = Stats(pool);
  EXPECT_EQ(3u, s.readOnly.hits);
  EXPECT_EQ(2u, s.readOnly.misses);
  EXPECT_EQ(3u, s.readOnly.builds);
  EXPECT_EQ(3, s.readOnly.objects);

  expiring->expired = true;
  ASSERT_EQ(RP_SUCCESS, pool.ForgetAndAge(b));
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("ro-put"));
  ASSERT_EQ(RP_SUCCESS, pool.ForgetAndDelete(a));
  s = Stats(pool);
  EXPECT_EQ(1u, s.expirations);
  EXPECT_EQ(2u, s.removals);
  EXPECT_EQ(0, s.readOnly.objects);
  EXPECT_EQ(0, tally.alive());
  ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(c, "ro-empty"));
  ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("ro-empty"));  // a build given up: no object removed
  EXPECT_EQ(2u, Stats(pool).removals);

  // Exclusive: a miss and a build, then two hits.
  UniqueHolder u;
  ASSERT_EQ(RP_NOT_PRESENT, pool.LockThenGet(u, "ex"));
  u.Hold(new CountedUnique(&tally));
  ASSERT_EQ(RP_SUCCESS, pool.Register(u, "ex"));
  ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(u));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RP_SUCCESS, pool.LockThenGet(u, "ex"));
    ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(u));
  }

  // Scratch: an empty get, three puts (and one of nothing, not counted), two gets, a
  // removal of the rest.
  ScratchHolder sc;
  ASSERT_EQ(RP_EMPTY, pool.Get(sc, "buf"));
  for (int i = 0; i < 3; ++i) {
    sc.Hold(new CountedScratch(&tally));
    ASSERT_EQ(RP_SUCCESS, pool.Put(sc, "buf"));
  }
  ASSERT_EQ(RP_SUCCESS, pool.Put(sc, "buf"));  // a null object
  std::vector<RWScratchPoolable*> taken;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RP_SUCCESS, pool.Get(sc, "buf"));
    taken.push_back(sc.held());
  }
  s = Stats(pool);
  EXPECT_EQ(2u, s.rwUnique.hits);
  EXPECT_EQ(1u, s.rwUnique.misses);
  EXPECT_EQ(1u, s.rwUnique.builds);
  EXPECT_EQ(1, s.rwUnique.objects);
  EXPECT_EQ(2u, s.rwScratch.gets);
  EXPECT_EQ(1u, s.rwScratch.empties);
  EXPECT_EQ(3u, s.rwScratch.puts);
  EXPECT_EQ(1, s.rwScratch.objects);
  pool.DeleteRWScratchMatching("buf");
  EXPECT_EQ(0, Stats(pool).rwScratch.objects);
  for (RWScratchPoolable* object : taken) delete object;
  EXPECT_EQ(0u, s.readOnly.waits + s.rwUnique.waits);  // one thread never sleeps
}

// 16 threads, each on names of its own and on one shared name: the sums are exact. Threads
// end before the snapshot, so their blocks are also handed on to later threads.
TEST(StatisticsTest, SixteenThreadsLoseNoCounts) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  Tally tally;
  CountingPool pool;
  {
    ReadOnlyHolder spec(new CountedReadOnly(&tally));
    ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "shared"));
  }
  for (int pass = 0; pass < 2; ++pass) {
    RunThreads(kThreads, [&](int t) {
      const std::string mine = "scratch-" + std::to_string(t);
      ReadOnlyHolder ro;
      UniqueHolder ex;
      ScratchHolder sc;
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(RP_SUCCESS, pool.GetOrLock(ro, "shared"));
        ASSERT_EQ(RP_SUCCESS, pool.Forget(ro));
        if (pool.LockThenGet(ex, "session") == RP_NOT_PRESENT) {
          ex.Hold(new CountedUnique(&tally));
          ASSERT_EQ(RP_SUCCESS, pool.Register(ex, "session"));
        }
        ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(ex));
        if (pool.Get(sc, mine.c_str()) == RP_EMPTY) sc.Hold(new CountedScratch(&tally));
        ASSERT_EQ(RP_SUCCESS, pool.Put(sc, mine.c_str()));
      }
    });
  }
  const RPPoolStatistics s = Stats(pool);
  const uint64_t calls = uint64_t{2} * kThreads * kRounds;
  EXPECT_EQ(calls, s.readOnly.hits);
  EXPECT_EQ(calls, s.rwUnique.hits + s.rwUnique.misses);
  EXPECT_EQ(1u, s.rwUnique.misses);
  EXPECT_EQ(calls, s.rwScratch.gets + s.rwScratch.empties);
  EXPECT_EQ(uint64_t{kThreads}, s.rwScratch.empties);
  EXPECT_EQ(calls, s.rwScratch.puts);
  EXPECT_EQ(kThreads, s.rwScratch.objects);
  EXPECT_EQ(1, s.readOnly.objects);
  EXPECT_EQ(1, s.rwUnique.objects);
}

// Off (the default), nothing is counted; switched off again, the counts stay as they were.
TEST(StatisticsTest, OffNothingIsCountedAndSwitchingOffKeepsTheCounts) {
  ResourcePool pool;
  ReadOnlyHolder spec;
  auto cycle = [&] {
    ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(spec, "a"));
    ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("a"));
  };
  cycle();
  EXPECT_EQ(0u, Stats(pool).readOnly.misses);
  pool.SetStatistics(true);
  cycle();
  pool.SetStatistics(false);
  cycle();
  EXPECT_EQ(1u, Stats(pool).readOnly.misses);
}

TEST(StatisticsTest, ReadFromATeardownDestructorTheClosedPoolAnswersUnavailable) {
  struct Reader : RWScratchPoolable {
    ResourcePool* pool = nullptr;
    RPResult* out = nullptr;
    ~Reader() noexcept(false) override {
      RPPoolStatistics s;
      *out = pool->GetStatistics(s);
    }
  };
  RPResult seen = -1;
  {
    ResourcePool pool;
    auto* reader = new Reader;
    reader->pool = &pool;
    reader->out = &seen;
    ScratchHolder spec(reader);
    ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "r"));
  }
  EXPECT_EQ(RP_UNAVAILABLE, seen);
}

}  // namespace
}  // namespace tarnix_test
