// Scratch names under many threads at once: objects that threads leave behind when they end,
// teardown while the threads that put the objects still live, takes that race pattern removal
// and the reuse of removed names, and exact counts in the report. A hot name that several
// threads use is split into several stacks inside the pool; these tests check, from outside,
// that no object is lost, duplicated or out of reach because of that. Every thread ends by
// itself: RunThreads fails the program after its time bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::LogCapture;
using tarnix_test::RunThreads;
using tarnix_test::ScratchHolder;

// What happened to the objects of one test, over all threads.
struct Ledger {
  std::atomic<int> made{0};
  std::atomic<int> deleted{0};
  std::atomic<int> releases{0};       // OnRelease calls
  std::atomic<int> overlaps{0};       // an object in two threads' hands at once
  std::atomic<int> strays{0};         // an object got under another name than it was put
  std::atomic<int> unreleased{0};     // deleted by teardown without OnRelease first
  std::atomic<bool> teardown{false};  // the pool is being destroyed
};

class Tracked : public RWScratchPoolable {
 public:
  explicit Tracked(Ledger* ledger) : ledger_(ledger) { ++ledger_->made; }
  ~Tracked() override {
    if (ledger_->teardown.load() && !released_) ++ledger_->unreleased;
    ++ledger_->deleted;
  }
  RPResult OnRelease() override {
    released_ = true;
    ++ledger_->releases;
    return RP_SUCCESS;
  }
  // Marks the object as in the calling thread's hands; counts a second holder.
  void Enter() {
    if (inUse_.exchange(true)) ++ledger_->overlaps;
  }
  void Leave() { inUse_.store(false); }
  // The name the object is put under next; a Get of another name must never return it.
  void FileUnder(const char* name) { name_.store(name); }
  void CheckFiledUnder(const char* name) {
    if (name_.load() != name) ++ledger_->strays;
  }

 private:
  Ledger* ledger_;
  std::atomic<bool> inUse_{false};
  std::atomic<const char*> name_{nullptr};
  bool released_ = false;
};

// RunThreads, with every thread waiting until all have started, so that their loops overlap
// even where waking the threads takes longer than a loop.
void RunTogether(int threads, const std::function<void(int)>& body) {
  std::atomic<int> arrived{0};
  RunThreads(threads, [&](int thread) {
    ++arrived;
    while (arrived.load() != threads) std::this_thread::yield();
    body(thread);
  });
}

// Many threads put and take under `name` until the pool has surely met two threads on it
// (which is when it splits the name); every object goes back, so the name ends with
// `threads` free objects.
void ShareName(ResourcePool& pool, const char* name, int threads, Ledger& ledger) {
  RunTogether(threads, [&](int) {
    for (int round = 0; round < 2000; ++round) {
      ScratchHolder holder;
      if (pool.Get(holder, name) != RP_SUCCESS) holder.Hold(new Tracked(&ledger));
      ASSERT_EQ(RP_SUCCESS, pool.Put(holder, name));
    }
  });
}

// Takes every free object of `name` on the calling thread, deletes them and returns how many.
int DrainAndDelete(ResourcePool& pool, const char* name) {
  int taken = 0;
  for (;;) {
    ScratchHolder holder;
    const RPResult result = pool.Get(holder, name);
    if (result == RP_EMPTY) return taken;
    EXPECT_EQ(RP_SUCCESS, result);
    if (result != RP_SUCCESS) return taken;
    delete holder.held();
    ++taken;
  }
}

// The number of instances the contents report lists for `name`, or -1 if it lists none.
int ReportedCount(ResourcePool& pool, const std::string& name) {
  LogCapture log;
  pool.ReportContents();
  const std::string prefix = " RWScratch " + name + " - ";
  for (const std::string& line : log.messages()) {
    if (line.rfind(prefix, 0) != 0) continue;
    int count = -1;
    int bytes = -1;
    if (std::sscanf(line.c_str() + prefix.size(), "%d instances (%d)", &count, &bytes) != 2) {
      return -2;
    }
    EXPECT_EQ(bytes, 16 * count) << line;
    return count;
  }
  return -1;
}

// Objects belong to the name, not to the thread that put them: threads that put objects and
// end leave every one of them to later threads, which get them all and then hear RP_EMPTY.
// Rounds of fresh threads also hand out the slot numbers of ended threads again.
TEST(ScratchTortureTest, ObjectsOfThreadsThatHaveEndedAreAllTakenByLaterThreads) {
  constexpr int kThreads = 16;
  constexpr int kEach = 3;
  Ledger ledger;
  ResourcePool pool;
  ShareName(pool, "hot", kThreads, ledger);
  const int before = DrainAndDelete(pool, "hot");
  EXPECT_EQ(before, ledger.made.load());

  for (int round = 0; round < 5; ++round) {
    RunTogether(kThreads, [&](int) {
      for (int i = 0; i < kEach; ++i) {
        ScratchHolder holder(new Tracked(&ledger));
        ASSERT_EQ(RP_SUCCESS, pool.Put(holder, "hot"));
      }
    });
    std::atomic<int> taken{0};
    std::mutex mutex;
    std::set<RWScratchPoolable*> seen;  // guarded by mutex
    RunTogether(kThreads, [&](int) {
      for (;;) {
        ScratchHolder holder;
        if (pool.Get(holder, "hot") != RP_SUCCESS) return;
        ++taken;
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_TRUE(seen.insert(holder.held()).second) << "an object was handed out twice";
      }
    });
    EXPECT_EQ(taken.load(), kThreads * kEach) << "round " << round;
    ScratchHolder probe;
    EXPECT_EQ(RP_EMPTY, pool.Get(probe, "hot")) << "round " << round;
    for (RWScratchPoolable* object : seen) delete object;
  }
  EXPECT_EQ(ledger.deleted.load(), ledger.made.load());
}

// Objects put while one thread had the name to itself stay within reach once many threads
// meet on it: of 16 threads that each ask once for one of 3 free objects, exactly 3 get one.
TEST(ScratchTortureTest, ObjectsPutBeforeANameIsSharedAreAllReachedAfterwards) {
  constexpr int kThreads = 16;
  constexpr int kObjects = 3;
  Ledger ledger;
  ResourcePool pool;
  for (int round = 0; round < 20; ++round) {
    const std::string name = "prefilled-" + std::to_string(round);
    for (int i = 0; i < kObjects; ++i) {
      ScratchHolder holder(new Tracked(&ledger));
      ASSERT_EQ(RP_SUCCESS, pool.Put(holder, name.c_str()));
    }
    std::atomic<int> taken{0};
    RunTogether(kThreads, [&](int) {
      ScratchHolder holder;
      if (pool.Get(holder, name.c_str()) != RP_SUCCESS) return;
      ++taken;
      delete holder.held();
    });
    EXPECT_EQ(taken.load(), kObjects) << name;
    EXPECT_EQ(DrainAndDelete(pool, name.c_str()), 0) << name;
  }
}

// A Get that starts after a Put of the name has returned, with no other Get in between, finds
// an object, whichever two threads put and get it.
TEST(ScratchTortureTest, AGetAfterAPutOnAnotherThreadAlwaysFindsTheObject) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 600;
  Ledger ledger;
  ResourcePool pool;
  ShareName(pool, "relay", kThreads, ledger);
  DrainAndDelete(pool, "relay");

  auto* object = new Tracked(&ledger);
  {
    ScratchHolder holder(object);
    ASSERT_EQ(RP_SUCCESS, pool.Put(holder, "relay"));
  }
  // Round r: thread r % n takes the one object and puts it back; every thread waits for
  // the round before to end, so no other Get runs in between.
  std::atomic<int> turn{0};
  std::atomic<int> misses{0};
  RunThreads(kThreads, [&](int thread) {
    for (int round = thread; round < kRounds; round += kThreads) {
      while (turn.load() != round) std::this_thread::yield();
      ScratchHolder holder;
      if (pool.Get(holder, "relay") != RP_SUCCESS) {
        ++misses;
        holder.Hold(new Tracked(&ledger));
      }
      pool.Put(holder, "relay");
      turn.store(round + 1);
    }
  });
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(DrainAndDelete(pool, "relay"), 1);
}

// One thread alone on a name that many threads shared before still gets its objects back last
// put, first got, and RP_EMPTY exactly when the name has none left.
TEST(ScratchTortureTest, OneThreadAloneStaysLastInFirstOutAfterTheNameWasShared) {
  Ledger ledger;
  ResourcePool pool;
  ShareName(pool, "once-shared", 8, ledger);
  for (int pass = 0; pass < 2; ++pass) {  // this thread alone, then a thread of its own
    auto check = [&] {
      DrainAndDelete(pool, "once-shared");
      std::vector<Tracked*> objects;
      for (int i = 0; i < 5; ++i) objects.push_back(new Tracked(&ledger));
      for (Tracked* object : objects) {
        ScratchHolder holder(object);
        ASSERT_EQ(RP_SUCCESS, pool.Put(holder, "once-shared"));
      }
      // Take two, put one back, then the rest: the order must be exactly that of one stack.
      ScratchHolder a;
      ASSERT_EQ(RP_SUCCESS, pool.Get(a, "once-shared"));
      EXPECT_EQ(a.held(), objects[4]);
      ScratchHolder b;
      ASSERT_EQ(RP_SUCCESS, pool.Get(b, "once-shared"));
      EXPECT_EQ(b.held(), objects[3]);
      ASSERT_EQ(RP_SUCCESS, pool.Put(a, "once-shared"));
      for (Tracked* expected : {objects[4], objects[2], objects[1], objects[0]}) {
        ScratchHolder holder;
        ASSERT_EQ(RP_SUCCESS, pool.Get(holder, "once-shared"));
        EXPECT_EQ(holder.held(), expected);
        delete holder.held();
      }
      ScratchHolder empty;
      EXPECT_EQ(RP_EMPTY, pool.Get(empty, "once-shared"));
      delete b.held();
    };
    if (pass == 0) {
      check();
    } else {
      RunThreads(1, [&](int) { check(); });
    }
  }
  EXPECT_EQ(ledger.deleted.load(), ledger.made.load());
}

// After 16 threads have put and taken under one name, the report counts every free object of
// it exactly, and removal by pattern deletes each of them once, without hooks.
TEST(ScratchTortureTest, ReportAndRemovalCountEveryObjectAfterSixteenThreads) {
  constexpr int kThreads = 16;
  Ledger ledger;
  ResourcePool pool;
  RunTogether(kThreads, [&](int thread) {
    for (int round = 0; round < 1500; ++round) {
      ScratchHolder holder;
      if (pool.Get(holder, "counted") != RP_SUCCESS) holder.Hold(new Tracked(&ledger));
      ASSERT_EQ(RP_SUCCESS, pool.Put(holder, "counted"));
      if (round % 100 == thread) {  // now and then one more, kept free
        ScratchHolder extra(new Tracked(&ledger));
        ASSERT_EQ(RP_SUCCESS, pool.Put(extra, "counted"));
      }
    }
  });
  const int made = ledger.made.load();
  EXPECT_EQ(ReportedCount(pool, "counted"), made);
  pool.DeleteRWScratchMatching("count");
  EXPECT_EQ(ledger.deleted.load(), made);
  EXPECT_EQ(ledger.releases.load(), 0);
  EXPECT_EQ(ReportedCount(pool, "counted"), -1);
  ScratchHolder probe;
  EXPECT_EQ(RP_EMPTY, pool.Get(probe, "counted"));
  EXPECT_EQ(ReportedCount(pool, "counted"), 0);
}

// The pool is destroyed while the threads that have just put objects into it still live (idle,
// outside any call): every free object hears OnRelease and is deleted, once.
TEST(ScratchTortureTest, TeardownWhileThePuttingThreadsLiveReleasesEveryObjectOnce) {
  constexpr int kThreads = 16;
  const char* const kNames[] = {"t0", "t1", "t2", "t3"};
  Ledger ledger;
  auto pool = std::make_unique<ResourcePool>();
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  tarnix_test::Signal destroyed;
  std::vector<std::unique_ptr<tarnix_test::Background>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<tarnix_test::Background>([&, t] {
      ++arrived;
      while (arrived.load() != kThreads) std::this_thread::yield();
      for (int round = 0; round < 500; ++round) {
        const char* name = kNames[(t + round) % 4];
        ScratchHolder holder;
        if (pool->Get(holder, name) != RP_SUCCESS) holder.Hold(new Tracked(&ledger));
        EXPECT_EQ(RP_SUCCESS, pool->Put(holder, name));
      }
      for (const char* name : kNames) {
        ScratchHolder holder(new Tracked(&ledger));
        EXPECT_EQ(RP_SUCCESS, pool->Put(holder, name));
      }
      ++done;
      EXPECT_TRUE(destroyed.WaitFor());  // stays alive until the pool is gone
    }));
  }
  for (int i = 0; i < 10000 && done.load() != kThreads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(done.load(), kThreads);
  ledger.teardown = true;
  pool.reset();
  destroyed.Raise();
  threads.clear();
  EXPECT_EQ(ledger.deleted.load(), ledger.made.load());
  EXPECT_EQ(ledger.releases.load(), ledger.made.load());
  EXPECT_EQ(ledger.unreleased.load(), 0);
}

// Takes, puts and steals on a few names race pattern removals, which delete the free objects
// and send the names' entries to be reused for other names, and contents reports. No object is
// ever in two threads' hands, none is lost and none deleted twice (the sanitizer builds see
// that), and every step gets a success or RP_EMPTY.
TEST(ScratchTortureTest, StealsRacingRemovalAndReuseLoseAndDuplicateNothing) {
  constexpr int kWorkers = 12;
  constexpr int kRounds = 3000;
  const char* const kNames[] = {"race-0", "race-1", "other-0", "other-1", "race-2"};
  const char* const kPatterns[] = {"race", "other", "-1", "0"};
  Ledger ledger;
  {
    ResourcePool pool;
    std::atomic<int> oddResults{0};
    std::atomic<int> workersLeft{kWorkers};
    auto log = std::make_unique<LogCapture>();  // the reports go here, not to stderr
    RunTogether(kWorkers + 2, [&](int thread) {
      if (thread >= kWorkers) {  // the removers
        for (int i = thread; workersLeft.load() != 0; ++i) {
          pool.DeleteRWScratchMatching(kPatterns[i % 4]);
          if (i % 8 == 0) pool.ReportContents();
          std::this_thread::yield();
        }
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        const char* name = kNames[(thread * 7 + round) % 5];
        ScratchHolder holder;
        const RPResult result = pool.Get(holder, name);
        Tracked* object;
        if (result == RP_SUCCESS) {
          object = static_cast<Tracked*>(holder.held());
          object->Enter();
          object->CheckFiledUnder(name);
          object->Leave();
        } else {
          if (result != RP_EMPTY) ++oddResults;
          object = new Tracked(&ledger);
          holder.Hold(object);
        }
        // Every other round the object moves on to the next name.
        if (round % 2 == 1) name = kNames[(thread * 7 + round + 1) % 5];
        object->FileUnder(name);
        if (pool.Put(holder, name) != RP_SUCCESS) ++oddResults;
      }
      --workersLeft;
    });
    log.reset();
    EXPECT_EQ(oddResults.load(), 0);
    EXPECT_EQ(ledger.overlaps.load(), 0);
    EXPECT_EQ(ledger.strays.load(), 0);
    int freeObjects = 0;
    for (const char* name : kNames) {
      const int reported = ReportedCount(pool, name);
      const int drained = DrainAndDelete(pool, name);
      EXPECT_EQ(reported < 0 ? 0 : reported, drained) << name;
      freeObjects += drained;
    }
    EXPECT_EQ(ledger.deleted.load(), ledger.made.load()) << freeObjects << " were free at the end";
  }
}

}  // namespace
