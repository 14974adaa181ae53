// The entry lock under load and with deadlines: hand-offs of one hot name between many threads
// (no lost wake-up, one holder at a time), acquires that give up at a deadline without
// holding anything or swallowing a wake-up, and hits found without the shard lock while other
// threads destroy names and reuse their entries for other names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/hand_offs.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::AddHotSession;
using tarnix_test::Background;
using tarnix_test::CountedSession;
using tarnix_test::HandHotNameRound;
using tarnix_test::HandOffs;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::RunThreads;
using tarnix_test::Signal;
using tarnix_test::UniqueHolder;

// A deadline `ms` milliseconds from now on timeget()'s clock (negative: already past).
TimeValue In(int64_t ms) {
  TimeValue t = timeget();
  int64_t ns = t.nsec + ms * 1000000;
  t.sec += ns / 1000000000;
  ns %= 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    t.sec -= 1;
  }
  t.nsec = ns;
  return t;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// --- Hand-offs of one hot name -------------------------------------------------------------

// Every thread takes the name many times; now and then a holder keeps it long enough that the
// others stop spinning and sleep, so releases must wake sleepers. The counter is a plain int
// changed only under the name's lock: a lost update means two holders at once (and TSan
// reports the race); a lost wake-up leaves a thread asleep and the watchdog fails the run.
class HotNameTest : public ::testing::TestWithParam<int> {};

TEST_P(HotNameTest, ExclusiveCyclesServeEveryThreadAndNeverOverlap) {
  ResourcePool pool;
  CountedSession* session = AddHotSession(pool, "hot");
  ASSERT_NE(session, nullptr);
  const HandOffs how{GetParam(), 4000, 512, std::chrono::microseconds(300)};
  EXPECT_EQ(HandHotNameRound(pool, "hot", how), 0);
  EXPECT_EQ(session->uses, how.threads * how.cycles);
}

TEST_P(HotNameTest, ReadOnlyHitsCountEveryShareBack) {
  ResourcePool pool;
  struct Catalog : ReadOnlyPoolable {
    std::atomic<int> shares{0};
    RPResult OnShare() override {
      ++shares;
      return RP_SUCCESS;
    }
  };
  auto* catalog = new Catalog;
  {
    ReadOnlyHolder spec(catalog);
    ASSERT_EQ(pool.Put(spec, "hot"), RP_SUCCESS);
  }
  const int threads = GetParam();
  constexpr int kCycles = 4000;
  std::atomic<int> failures{0};
  RunThreads(threads, [&](int t) {
    ReadOnlyHolder spec;
    for (int i = 0; i < kCycles; ++i) {
      if (pool.GetOrLock(spec, "hot") != RP_SUCCESS) ++failures;
      if ((i + t) % 512 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (pool.Forget(spec) != RP_SUCCESS) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(catalog->shares.load(), threads * kCycles);
  // Every share came back: the name can be removed, which it cannot while shares are out.
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("hot"));
  ReadOnlyHolder spec;
  EXPECT_EQ(pool.GetOrLock(spec, "hot"), RP_NOT_PRESENT) << "a share was lost";
  EXPECT_EQ(pool.RemoveLock("hot"), RP_SUCCESS);
}

// Releases are plain stores, so a release may read the sleeper count before its store of the
// free lock is visible; the first sleeper's process barrier is what keeps that release from
// missing it. Here the sleepers come and go all the time (every eighth hold lasts long enough
// for the others to spin out, and the count falls back to 0 between bursts), so first sleepers
// race releases thousands of times; one left asleep on a free lock stops the watchdog. Read-only
// hits and exclusive cycles of the same name interleave, so each release kind is exercised.
TEST_P(HotNameTest, SleepersThatComeAndGoAreAlwaysWoken) {
  ResourcePool pool;
  CountedSession* session = AddHotSession(pool, "hot");
  ASSERT_NE(session, nullptr);
  struct Catalog : ReadOnlyPoolable {};
  {
    ReadOnlyHolder spec(new Catalog);
    ASSERT_EQ(pool.Put(spec, "hot"), RP_SUCCESS);
  }
  HandOffs how{GetParam(), 3000, 8, std::chrono::microseconds(40)};
  how.alsoShare = true;
  EXPECT_EQ(HandHotNameRound(pool, "hot", how), 0);
  EXPECT_EQ(session->uses, how.threads * how.cycles);
}

INSTANTIATE_TEST_SUITE_P(Threads, HotNameTest, ::testing::Values(2, 4, 8, 16),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// --- Acquires with a deadline --------------------------------------------------------------

template <class Kind>
class TimedAcquireTest : public ::testing::Test {
 protected:
  auto* Acquire(const char* name, const TimeValue* deadline) {
    return Kind::Acquire(store, name, deadline);
  }
  ResourcePoolOpaque store;
};

struct ReadOnlyKind {
  static RPReadOnlyPoolEntry* Acquire(ResourcePoolOpaque& store, const char* name,
                                      const TimeValue* deadline) {
    return store.GetReadOnlyEntryAndLock(name, deadline);
  }
};
struct ExclusiveKind {
  static RPRWUniquePoolEntry* Acquire(ResourcePoolOpaque& store, const char* name,
                                      const TimeValue* deadline) {
    return store.GetRWUniqueEntryAndLock(name, deadline);
  }
};
struct KindNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same<T, ReadOnlyKind>::value ? "ReadOnly" : "Exclusive";
  }
};
using Kinds = ::testing::Types<ReadOnlyKind, ExclusiveKind>;
TYPED_TEST_SUITE(TimedAcquireTest, Kinds, KindNames);

// Releases an entry the way the store's operations do.
template <class Entry>
void Release(Entry* entry) {
  pthread_mutex_lock(&entry->condVar.mutex);
  entry->owner.store(NO_OWNER);
  entry->condVar.Signal();
  pthread_mutex_unlock(&entry->condVar.mutex);
}

TYPED_TEST(TimedAcquireTest, FreeOrOwnNameIsTakenWhateverTheDeadline) {
  const TimeValue past = In(-1000);
  auto* entry = this->Acquire("name", &past);
  ASSERT_NE(entry, nullptr) << "a free name must be taken even with a past deadline";
  EXPECT_EQ(entry->owner.load(), GetMyThreadID());
  EXPECT_EQ(this->Acquire("name", &past), entry) << "the holder takes it again at once";
  Release(entry);
}

TYPED_TEST(TimedAcquireTest, BusyNameWithPastDeadlineFailsAtOnceAndHoldsNothing) {
  auto* held = this->Acquire("name", nullptr);
  Background other([&] {
    const TimeValue past = In(-1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->Acquire("name", &past), nullptr);
    EXPECT_LT(MillisecondsSince(start), 50.0) << "a try must not wait";
  });
  EXPECT_TRUE(other.FinishesSoon());
  EXPECT_EQ(held->owner.load(), GetMyThreadID());
  Release(held);
  Background next([&] { EXPECT_NE(this->Acquire("name", nullptr), nullptr); });
  EXPECT_TRUE(next.FinishesSoon()) << "the failed try left something held";
}

TYPED_TEST(TimedAcquireTest, WaitEndsAtTheDeadlineWhileTheNameStaysHeld) {
  auto* held = this->Acquire("name", nullptr);
  Background other([&] {
    const TimeValue deadline = In(60);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->Acquire("name", &deadline), nullptr);
    EXPECT_GE(MillisecondsSince(start), 55.0) << "gave up before its deadline";
  });
  EXPECT_TRUE(other.FinishesSoon());
  Release(held);
}

TYPED_TEST(TimedAcquireTest, ReleaseBeforeTheDeadlineHandsTheNameOver) {
  auto* held = this->Acquire("name", nullptr);
  Signal got;
  Background other([&] {
    const TimeValue deadline = In(10000);
    auto* entry = this->Acquire("name", &deadline);
    EXPECT_EQ(entry, held);
    if (entry != nullptr) {
      got.Raise();
      Release(entry);
    }
  });
  EXPECT_TRUE(other.IsBlocked());
  Release(held);
  EXPECT_TRUE(got.WaitFor()) << "the timed waiter was not woken by the release";
}

// A waiter that gives up must not take with it the wake-up that the next release owes to a
// waiter without a deadline.
TYPED_TEST(TimedAcquireTest, WaiterThatGivesUpLeavesTheWakeUpToTheOthers) {
  auto* held = this->Acquire("name", nullptr);
  Background patient([&] {
    auto* entry = this->Acquire("name", nullptr);
    EXPECT_EQ(entry, held);
    if (entry != nullptr) Release(entry);
  });
  Background hasty([&] {
    const TimeValue deadline = In(150);
    EXPECT_EQ(this->Acquire("name", &deadline), nullptr);
  });
  EXPECT_TRUE(hasty.FinishesSoon());
  EXPECT_TRUE(patient.IsBlocked());
  Release(held);
  EXPECT_TRUE(patient.FinishesSoon());
}

// --- Hits found without the shard lock, racing destruction and reuse -------------------------

// Names are destroyed (by pattern and by the expiry pass) and rebuilt all the time, so entries
// go to the spare list and come back under other names while hitters look names up without
// the shard lock. Each object knows its name: a hit that took a reused entry would be handed
// an object of another name. Names "p-N" are removed by pattern, which spares objects with
// shares out; names "e-N" expire, and since the expiry pass ignores share counts their
// objects refuse to expire while a thread holds one (counted by the holders themselves).
TEST(LookupRaceTest, HitsAlwaysGetTheirOwnNamesObject) {
  struct Named : ReadOnlyPoolable {
    Named(std::string n, bool e) : name(std::move(n)), expires(e) {}
    bool IsExpired(TimeValue) override { return expires && holders.load() == 0; }
    RPResult OnShare() override {
      ++holders;
      return RP_SUCCESS;
    }
    const std::string name;
    const bool expires;
    std::atomic<int> holders{0};
  };
  ResourcePool pool;
  constexpr int kNames = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> wrong{0};
  std::atomic<int> failures{0};
  RunThreads(8, [&](int t) {
    ReadOnlyHolder spec;
    for (int i = 0; i < kRounds; ++i) {
      const bool expiring = (i + t) % 2 == 0;
      const std::string name = (expiring ? "e-" : "p-") + std::to_string((i * 7 + t) % kNames);
      if (t == 0 && i % 8 == 0) {
        pool.DeleteReadOnlyMatching(("p-" + std::to_string(i % kNames)).c_str());
        continue;
      }
      const RPResult r = pool.GetOrLock(spec, name.c_str());
      if (r == RP_NOT_PRESENT) {
        auto* fresh = new Named(name, expiring);
        spec.SetObject(fresh);
        if (pool.ShareAndUnlock(spec, name.c_str()) != RP_SUCCESS) {
          ++failures;
          delete fresh;
          continue;
        }
      } else if (r != RP_SUCCESS) {
        ++failures;
        continue;
      }
      auto* named = static_cast<Named*>(spec.GetObject());
      if (named->name != name) ++wrong;
      if (!expiring) --named->holders;  // removal by pattern waits for the pool's own count
      const RPResult back = (i % 4 == 0) ? pool.ForgetAndAge(spec) : pool.Forget(spec);
      if (back != RP_SUCCESS) ++failures;
      if (expiring) --named->holders;  // only now may it expire
    }
  });
  EXPECT_EQ(wrong.load(), 0) << "a hit was handed another name's object";
  EXPECT_EQ(failures.load(), 0);
}

// The lookup without the shard lock finds a candidate entry by its hash and spins on it
// without a reference; an entry whose last reference goes is reused for another name. So the
// name is checked again under the entry lock: here a waiter spins on "a" while its builder
// gives "a" up and at once builds "b", which takes the entry "a" had. The waiter must end
// with a miss of "a" (a new entry), never with a hit on "b"'s object. The builder's steps
// start after a delay that varies from round to round, so that in many rounds they fall
// inside the waiter's spin; in every fourth round the entry stays spare for a while first.
TEST(LookupRaceTest, AWaiterNeverTakesItsNamesEntryOnceReusedForAnotherName) {
  struct Plain : ReadOnlyPoolable {};
  ResourcePool pool;
  constexpr int kRounds = 4000;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int wrong = 0;
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < end; ++round) {
    ReadOnlyHolder builder;
    ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(builder, "a"));
    std::atomic<bool> asking{false};
    RPResult got = -1;
    ReadOnlyPoolable* gotObject = nullptr;
    std::thread waiter([&] {
      ReadOnlyHolder spec;
      asking = true;
      got = pool.GetOrLock(spec, "a");
      gotObject = spec.held();
      if (got == RP_NOT_PRESENT) pool.RemoveLock("a");
      if (got == RP_SUCCESS) pool.Forget(spec);
    });
    while (!asking.load()) std::this_thread::yield();
    const auto start =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(200 * (round % 40));
    while (std::chrono::steady_clock::now() < start) {
    }
    ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("a"));  // the entry goes spare
    if (round % 4 == 3) {
      // Long enough for the waiter's spin to end while the entry is spare: the reference it
      // then asks for must be refused (a count of zero), or the entry would go spare twice.
      const auto spare = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < spare) {
      }
    }
    auto* object = new Plain;
    ReadOnlyHolder other;
    ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(other, "b"));  // most likely on that entry
    other.Hold(object);
    ASSERT_EQ(RP_SUCCESS, pool.ShareAndUnlock(other, "b"));  // lets it go, with b's object
    waiter.join();
    if (got != RP_NOT_PRESENT || gotObject == object) ++wrong;
    ASSERT_EQ(RP_SUCCESS, pool.ForgetAndDelete(other));  // b's object and entry go
  }
  EXPECT_EQ(0, wrong) << "a waiter for 'a' was handed the entry of 'b'";
}

}  // namespace
