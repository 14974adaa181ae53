// The statistics snapshot: exact after a known sequence on one thread, and without lost
// counts when many threads add to it at once (each thread keeps counters of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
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

RPWaitHistograms Histograms(ResourcePool& pool) {
  RPWaitHistograms h;
  EXPECT_EQ(RP_SUCCESS, pool.GetWaitHistograms(h));
  return h;
}

uint64_t Total(const RPWaitHistogram& h) {
  uint64_t total = 0;
  for (uint64_t count : h.counts) total += count;
  return total;
}

// The buckets agree with the waits' count and their total time: as many waits as the
// statistics count, and a total time between what the buckets' lower and upper bounds allow
// (a wait in bucket i took more than bound i-1 and at most bound i).
void ExpectBucketsMatch(const RPWaitHistogram& h, const RPNamedStatistics& s) {
  EXPECT_EQ(s.waits, Total(h));
  uint64_t least = 0, most = 0;
  bool unbounded = false;
  for (int i = 0; i <= RPWaitHistogram::kBounds; ++i) {
    if (i > 0) least += h.counts[i] * RPWaitHistogram::kBoundNanoseconds[i - 1];
    if (i < RPWaitHistogram::kBounds) {
      most += h.counts[i] * RPWaitHistogram::kBoundNanoseconds[i];
    } else {
      unbounded = h.counts[i] != 0;
    }
  }
  EXPECT_LE(least, s.waitNanoseconds);
  if (!unbounded) {
    EXPECT_GE(most, s.waitNanoseconds);
  }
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
  const RPWaitHistograms h = Histograms(pool);
  ExpectBucketsMatch(h.readOnly, s.readOnly);
  ExpectBucketsMatch(h.rwUnique, s.rwUnique);
}

// Makes one acquire sleep for a name that this thread holds (read-only: while it builds;
// exclusive: locked) about 20 ms after the sleeper started, on another thread. Tried again, up
// to `attempts` times, while the statistics count no wait (the sleeper got the name without
// sleeping, having started after the hold ended).
void SleepOnce(ResourcePool& pool, Tally& tally, bool readOnly, int attempts) {
  for (int attempt = 0;
       attempt < attempts && Stats(pool).readOnly.waits + Stats(pool).rwUnique.waits == 0;
       ++attempt) {
    ReadOnlyHolder builder;
    UniqueHolder holder;
    if (readOnly) {
      ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(builder, "name"));
    } else if (pool.LockThenGet(holder, "name") == RP_NOT_PRESENT) {
      holder.Hold(new CountedUnique(&tally));
      ASSERT_EQ(RP_SUCCESS, pool.Register(holder, "name"));
    }
    Background sleeper([&] {
      if (readOnly) {
        ReadOnlyHolder share;
        ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(share, "name"));  // the build was given up
        EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("name"));
      } else {
        UniqueHolder other;
        EXPECT_EQ(RP_SUCCESS, pool.LockThenGet(other, "name"));
        EXPECT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(other));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (readOnly) {
      ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("name"));
    } else {
      ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(holder));
    }
    ASSERT_TRUE(sleeper.FinishesSoon());
  }
}

// One acquire that sleeps for a name held by another thread, for read-only and exclusive
// names: it is counted once, in the bucket of its time, and in its kind's histogram only.
// With statistics off and another diagnostic on (the sleep is watched), nothing is counted.
TEST(StatisticsTest, ASleepingAcquireLandsInTheBucketOfItsTime) {
  LogCapture log;  // the long-wait warnings of the case without statistics
  for (const bool counting : {true, false}) {
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE(std::string(readOnly ? "read-only" : "exclusive") +
                   (counting ? "" : ", statistics off"));
      Tally tally;
      ResourcePool pool;
      pool.SetStatistics(counting);
      if (!counting) pool.SetLongWaitWarning(5);
      SleepOnce(pool, tally, readOnly, counting ? 20 : 1);
      const RPWaitHistograms h = Histograms(pool);
      if (!counting) {
        EXPECT_EQ(0u, Total(h.readOnly) + Total(h.rwUnique));
        continue;
      }
      const RPPoolStatistics s = Stats(pool);
      const RPNamedStatistics& mine = readOnly ? s.readOnly : s.rwUnique;
      const RPWaitHistogram& myBuckets = readOnly ? h.readOnly : h.rwUnique;
      ASSERT_EQ(1u, mine.waits);
      EXPECT_EQ(0u, Total(readOnly ? h.rwUnique : h.readOnly));
      int bucket = -1;
      for (int i = 0; i <= RPWaitHistogram::kBounds; ++i) {
        if (myBuckets.counts[i] == 0) continue;
        EXPECT_EQ(1u, myBuckets.counts[i]);
        EXPECT_EQ(-1, bucket) << "a second bucket counts the wait";
        bucket = i;
      }
      ASSERT_GE(bucket, 0);
      if (bucket > 0) {
        EXPECT_GT(mine.waitNanoseconds, RPWaitHistogram::kBoundNanoseconds[bucket - 1]);
      }
      if (bucket < RPWaitHistogram::kBounds) {
        EXPECT_LE(mine.waitNanoseconds, RPWaitHistogram::kBoundNanoseconds[bucket]);
      }
    }
  }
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
  struct Seen {
    RPResult statistics = -1;
    RPResult histograms = -1;
    bool zeroed = false;
  };
  struct Reader : RWScratchPoolable {
    ResourcePool* pool = nullptr;
    Seen* out = nullptr;
    ~Reader() noexcept(false) override {
      RPPoolStatistics s;
      out->statistics = pool->GetStatistics(s);
      RPWaitHistograms h;
      h.readOnly.counts[0] = 7;
      out->histograms = pool->GetWaitHistograms(h);
      out->zeroed = h.readOnly.counts[0] == 0;
    }
  };
  Seen seen;
  {
    ResourcePool pool;
    auto* reader = new Reader;
    reader->pool = &pool;
    reader->out = &seen;
    ScratchHolder spec(reader);
    ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "r"));
  }
  EXPECT_EQ(RP_UNAVAILABLE, seen.statistics);
  EXPECT_EQ(RP_UNAVAILABLE, seen.histograms);
  EXPECT_TRUE(seen.zeroed);
}

}  // namespace
}  // namespace tarnix_test
