// Shared hits without a call of the raw pool (src/layer/fast-shares.h): a published object is
// handed out as before, with every error and count of the raw path; Invalidate unpublishes
// it and it goes with its last lease; and stress runs of hits racing Invalidate, threads that
// end holding leases, and layers that go while their objects are published, which the
// sanitizer builds check for reads of deleted objects and races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fast_hitter.h"
#include "support/lives.h"
#include "support/pool_error.h"
#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

using tarnix_test::CodeOf;

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix::PoolError;

using tarnix_test::Lives;

// A value that knows whether it is still alive: a lease that reads a deleted one reads
// kDead (and ASan reports the read).
struct Tracked {
  static constexpr int kAlive = 0x5eed;
  static constexpr int kDead = 0xdead;
  Tracked(Lives* l, int g) : lives(l), generation(g) { ++lives->built; }
  Tracked(const Tracked&) = delete;
  ~Tracked() {
    state.store(kDead);
    ++lives->destroyed;
  }
  Lives* lives;
  int generation;
  std::atomic<int> state{kAlive};
};

// After the first Share publishes the object, every later hit is fast where it may be; these
// check that a hit on a published name answers as the raw path does.
TEST(FastSharesTest, APublishedObjectIsHandedOutWithEveryRefusalOfTheRawPath) {
  Lives lives;
  tarnix::Pool pool;
  auto build = [&] { return std::make_unique<Tracked>(&lives, 0); };
  auto first = pool.Share<Tracked>("doc", build);
  auto second = pool.Share<Tracked>("doc", build);
  auto timed = pool.TryShare<Tracked>("doc", 0ms, build);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), timed.get());
  EXPECT_EQ(lives.built.load(), 1);
  struct Case {
    const char* label;
    std::function<void()> call;
    Errc code;
  };
  const std::vector<Case> cases = {
      {"another type", [&] { (void)pool.Share<int>("doc", [] { return 1; }); },
       Errc::kTypeMismatch},
      {"another type, timed", [&] { (void)pool.TryShare<int>("doc", 0ms, [] { return 1; }); },
       Errc::kTypeMismatch},
      {"a null name", [&] { (void)pool.Share<Tracked>(static_cast<const char*>(nullptr), build); },
       Errc::kBadName},
      {"a negative maxIdle",
       [&] { (void)pool.Share<Tracked>("doc", build, tarnix::ShareOptions(-1ns)); },
       Errc::kBadLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CodeOf(c.call), c.code);
  }
  // A factory of another name that asks for a published one gets it (the raw path's answer).
  auto outer =
      pool.Share<int>("outer", [&] { return pool.Share<Tracked>("doc", build)->generation + 7; });
  EXPECT_EQ(*outer, 7);
  first.Release();
  second.Release();
  timed.Release();
  EXPECT_EQ(lives.alive(), 1);  // kept, as any object without maxIdle
}

// Leases taken while statistics are off are fast and counted nowhere; with statistics on,
// fast hits count in the calling thread's statistics as raw hits do (and with checked mode
// on every hit is a raw one again), so the counts are exact from then on.
TEST(FastSharesTest, HitsAreCountedOnceStatisticsAreOn) {
  tarnix::Pool pool;
  auto build = [] { return 1; };
  for (int i = 0; i < 10; ++i) (void)pool.Share<int>("n", build);  // published, fast
  pool.raw().SetStatistics(true);
  for (int i = 0; i < 25; ++i) (void)pool.Share<int>("n", build);
  RPPoolStatistics stats{};
  ASSERT_EQ(pool.raw().GetStatistics(stats), RP_SUCCESS);
  EXPECT_EQ(stats.readOnly.hits, 25u);
  pool.raw().SetStatistics(false);
  pool.raw().SetCheckedMode(true);
  auto checked = pool.Share<int>("n", build);
  EXPECT_EQ(*checked, 1);
  checked.Release();
  pool.raw().SetCheckedMode(false);
}

// An object that expires by idle time and whose give-backs do not age is published too: its
// fast leases stamp their ends, and Expire deletes it once no lease has been out for maxIdle,
// measured from the last lease's end, fast or raw. Each step that says "not yet" is checked
// only when the machine did not stall past the idle time meanwhile.
TEST(FastSharesTest, AnIdleExpiringObjectTakesFastHitsAndExpiresFromItsLastLeasesEnd) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kIdle = 100ms;
  Lives lives;
  tarnix::Pool pool;
  pool.raw().SetStatistics(true);
  int generation = 0;
  auto build = [&] { return std::make_unique<Tracked>(&lives, generation++); };
  const tarnix::ShareOptions idle(kIdle, /*age=*/false);
  auto share = [&] { return pool.Share<Tracked>("doc", build, idle); };
  share().Release();                         // built and published
  share().Release();                         // a fast hit
  pool.raw().DeleteReadOnlyMatching("doc");  // passes over a published object
  EXPECT_EQ(lives.alive(), 1);

  // A fast lease out past the idle time keeps the object; idle time starts at its end.
  auto held = share();
  std::this_thread::sleep_for(kIdle + 20ms);
  pool.Expire();
  EXPECT_EQ(lives.alive(), 1);
  Clock::time_point ended = Clock::now();
  held.Release();
  pool.Expire();
  if (Clock::now() - ended < kIdle) {
    EXPECT_EQ(lives.alive(), 1);
  }

  // A lease of the raw path (checked mode on) on the published object counts as well.
  std::this_thread::sleep_for(kIdle / 2);
  pool.raw().SetCheckedMode(true);
  auto raw = share();
  pool.raw().SetCheckedMode(false);
  std::this_thread::sleep_for(kIdle / 2 + 20ms);  // past the fast lease's end + kIdle
  ended = Clock::now();
  raw.Release();
  pool.Expire();
  if (Clock::now() - ended < kIdle) {
    EXPECT_EQ(lives.alive(), 1);
  }

  std::this_thread::sleep_for(kIdle + 20ms);
  pool.Expire();
  EXPECT_EQ(lives.alive(), 0);
  EXPECT_EQ(share()->generation, 1);  // built again, and published again
  RPPoolStatistics stats{};
  ASSERT_EQ(pool.raw().GetStatistics(stats), RP_SUCCESS);
  EXPECT_EQ(stats.readOnly.misses, 2u);
  EXPECT_EQ(stats.readOnly.hits, 3u);
  EXPECT_EQ(stats.expirations, 1u);
  pool.Expire();
  EXPECT_EQ(lives.alive(), 1);  // the lease of the last Share went back just now
}

// Many published names that expire by idle time (several to each shard of the table, so the
// pass fetches ahead across them), each with a cell in the blocks of several threads: a pass
// deletes the names idle in every cell, and keeps a name whose lease is out in another thread's
// cell and one whose latest lease ended on another thread within the idle time. A lease given
// back on a thread other than its own counts its end too.
TEST(FastSharesTest, AnExpiryPassReadsEveryThreadsCellOfEveryName) {
  using Clock = std::chrono::steady_clock;
  constexpr int kNames = 256;
  constexpr auto kIdle = 200ms;
  std::vector<Lives> lives(kNames);
  tarnix::Pool pool;
  const tarnix::ShareOptions idle(kIdle, /*age=*/false);
  auto share = [&](int n) {
    return pool.Share<Tracked>(
        "name-" + std::to_string(n),
        [&lives, n] { return std::make_unique<Tracked>(&lives[n], n); }, idle);
  };
  auto alive = [&](int n) { return lives[n].alive(); };
  for (int n = 0; n < kNames; ++n) share(n).Release();  // built and published
  // Three threads hit every name; the first keeps its leases of the names n % 4 == 1.
  std::vector<tarnix::Shared<Tracked>> held;
  for (int t = 0; t < 3; ++t) {
    std::thread([&, t] {
      for (int n = 0; n < kNames; ++n) {
        auto lease = share(n);
        if (t == 0 && n % 4 == 1) held.push_back(std::move(lease));
      }
    }).join();
  }
  std::this_thread::sleep_for(kIdle + 50ms);
  const Clock::time_point recent = Clock::now();
  std::thread([&] {
    for (int n = 2; n < kNames; n += 4) share(n).Release();
  }).join();
  pool.Expire();
  const bool quick = Clock::now() - recent < kIdle;
  for (int n = 0; n < kNames; ++n) {
    if (n % 4 == 1) {
      EXPECT_EQ(alive(n), 1) << "a lease is out: " << n;
    } else if (n % 4 == 2) {
      if (quick) {
        EXPECT_EQ(alive(n), 1) << "a lease ended within the idle time: " << n;
      }
    } else {
      EXPECT_EQ(alive(n), 0) << "idle in every cell: " << n;
    }
  }
  held.clear();  // given back on this thread, not the one that took them
  const Clock::time_point ended = Clock::now();
  pool.Expire();
  if (Clock::now() - ended < kIdle) {
    for (int n = 1; n < kNames; n += 4) EXPECT_EQ(alive(n), 1) << "just given back: " << n;
  }
  std::this_thread::sleep_for(kIdle + 50ms);
  pool.Expire();
  for (int n = 0; n < kNames; ++n) EXPECT_EQ(alive(n), 0) << n;
}

// Invalidate unpublishes: later Shares build afresh, leases out keep the old object, and it
// goes with the last of them, whichever thread gives it back.
TEST(FastSharesTest, InvalidateUnpublishesAndTheOldObjectGoesWithItsLastLease) {
  Lives lives;
  tarnix::Pool pool;
  int generation = 0;
  auto build = [&] { return std::make_unique<Tracked>(&lives, generation++); };
  auto a = pool.Share<Tracked>("doc", build);
  auto b = pool.Share<Tracked>("doc", build);  // fast
  pool.Invalidate("doc");
  auto fresh = pool.Share<Tracked>("doc", build);
  EXPECT_EQ(fresh->generation, 1);
  auto freshToo = pool.Share<Tracked>("doc", build);  // the second generation is published
  EXPECT_EQ(freshToo.get(), fresh.get());
  pool.Invalidate("doc");  // both banks now wait for leases
  auto third = pool.Share<Tracked>("doc", build);
  EXPECT_EQ(third->generation, 2);
  auto thirdToo = pool.Share<Tracked>("doc", build);  // no bank free: a raw hit
  EXPECT_EQ(thirdToo.get(), third.get());
  EXPECT_EQ(lives.alive(), 3);
  a.Release();
  std::thread([&] { b.Release(); }).join();  // the last lease of generation 0, elsewhere
  EXPECT_EQ(lives.alive(), 2);
  EXPECT_EQ(a.get(), nullptr);
  fresh.Release();
  freshToo.Release();
  EXPECT_EQ(lives.alive(), 1);
  auto again = pool.Share<Tracked>("doc", build);  // a bank is free again: published
  EXPECT_EQ(again.get(), third.get());
  third.Release();
  thirdToo.Release();
  again.Release();
  pool.Invalidate("doc");  // no lease out: deleted at once
  EXPECT_EQ(lives.alive(), 0);
}

// A layer over a raw pool gives its published shares back when it goes, so the raw pool's
// objects can be removed again; a raw pool destroyed first (its teardown deletes the
// published object) leaves the layer nothing to give back, and a call from inside that
// teardown is told kClosed.
TEST(FastSharesTest, ALayerThatGoesGivesItsPublishedSharesBack) {
  Lives lives;
  ResourcePool raw;
  {
    tarnix::Pool pool(raw);
    for (int i = 0; i < 3; ++i)
      (void)pool.Share<Tracked>("doc", [&] { return std::make_unique<Tracked>(&lives, 0); });
    raw.DeleteReadOnlyMatching("doc");  // passes over a published object
    EXPECT_EQ(lives.alive(), 1);
  }
  raw.DeleteReadOnlyMatching("doc");
  EXPECT_EQ(lives.alive(), 0);

  struct CallsOnClose {
    ~CallsOnClose() {
      if (pool != nullptr)
        *code = CodeOf([this] { (void)pool->Share<int>("d", [] { return 1; }); });
    }
    tarnix::Pool* pool = nullptr;
    Errc* code = nullptr;
  };
  Errc code = Errc::kRefused;
  auto owned = std::make_unique<ResourcePool>();
  tarnix::Pool pool(*owned);
  (void)pool.Share<Tracked>("doc", [&] { return std::make_unique<Tracked>(&lives, 0); });
  (void)pool.Share<CallsOnClose>("c", [&] {
    auto made = std::make_unique<CallsOnClose>();
    made->pool = &pool;
    made->code = &code;
    return made;
  });
  owned.reset();
  EXPECT_EQ(code, Errc::kClosed);
  EXPECT_EQ(lives.alive(), 0);
}

// Hits on a few hot names racing Invalidate of them and expiry passes, leases moved to other
// threads, and leases kept in thread_local storage that go back at thread exit: no lease ever sees
// a deleted object, a Share after Invalidate returned never gets the stale object, and at the end
// only each name's current object is alive.
TEST(FastSharesRaceTest, HitsRacingInvalidateNeverSeeADeletedOrStaleObject) {
  constexpr int kNames = 3;
  constexpr int kThreads = 8;
  Lives lives;
  tarnix::Pool pool;
  std::atomic<int> generation[kNames] = {};
  auto name = [](int n) { return "hot-" + std::to_string(n); };
  auto builder = [&](int n) {
    return [&, n] { return std::make_unique<Tracked>(&lives, generation[n].load()); };
  };
  std::atomic<bool> stop{false};
  tarnix_test::RunThreads(kThreads, [&](int i) {
    if (i == 0) {
      for (int round = 0; round < 400; ++round) {
        const int n = round % kNames;
        generation[n].fetch_add(1);
        pool.Invalidate(name(n));
        const int after = generation[n].load();
        EXPECT_GE(pool.Share<Tracked>(name(n), builder(n))->generation, after);
        if (round % 50 == 0) std::this_thread::sleep_for(100us);
      }
      stop = true;
      return;
    }
    if (i == 1) {  // idle expiry beside the fast hits: an ageing name and expiry passes
      auto idle = [&] { return std::make_unique<Tracked>(&lives, -1); };
      while (!stop.load()) {
        auto lease = pool.Share<Tracked>("idle", idle, tarnix::ShareOptions(1ns));
        EXPECT_EQ(lease->state.load(), Tracked::kAlive);
        lease.Release();
        pool.Expire();
      }
      return;
    }
    tarnix_test::HitUntilStopped(stop, [&](unsigned k) {
      const int n = static_cast<int>((k + i) % kNames);
      return pool.Share<Tracked>(name(n), builder(n));
    });
  });
  std::this_thread::sleep_for(1ms);
  pool.Expire();  // the idle name's object, if any, is past its 1 ns
  EXPECT_EQ(lives.alive(), kNames);
}

// Hits on published objects that expire by idle time (a few names, idle times from 1 ns to
// 1 ms) racing expiry passes on other threads, with leases moved to other threads: no lease
// ever sees a deleted object, every object goes exactly once, and the counts of hits and
// misses add up to the calls.
TEST(FastSharesRaceTest, HitsRacingIdleExpiryNeverSeeADeletedObject) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  Lives lives;
  tarnix::Pool pool;
  pool.raw().SetStatistics(true);
  std::atomic<int> sharers{kThreads - 1};
  std::atomic<long> calls{0};
  tarnix_test::RunThreads(kThreads, [&](int i) {
    if (i == 0) {
      while (sharers.load() != 0) pool.Expire();
      return;
    }
    std::vector<tarnix::Shared<Tracked>> held;
    for (int k = 0; k < kRounds; ++k) {
      const int n = (k + i) % 3;
      const tarnix::ShareOptions idle(n == 0 ? 1ns : n == 1 ? 50us : 1ms, /*age=*/false);
      auto lease = pool.Share<Tracked>(
          "idle-" + std::to_string(n), [&] { return std::make_unique<Tracked>(&lives, 0); }, idle);
      calls.fetch_add(1);
      EXPECT_EQ(lease->state.load(), Tracked::kAlive);
      held.push_back(std::move(lease));
      if (held.size() == 3) {
        if (k % 7 == 0) {
          std::thread([moved = std::move(held)]() mutable { moved.clear(); }).join();
        }
        held.clear();
      }
      if (k % 500 == 0) std::this_thread::sleep_for(2ms);  // let the names go idle
    }
    held.clear();
    sharers.fetch_sub(1);
  });
  std::this_thread::sleep_for(2ms);
  pool.Expire();
  EXPECT_EQ(lives.alive(), 0);
  RPPoolStatistics stats{};
  ASSERT_EQ(pool.raw().GetStatistics(stats), RP_SUCCESS);
  EXPECT_EQ(static_cast<long>(stats.readOnly.hits + stats.readOnly.misses), calls.load());
  EXPECT_EQ(static_cast<int>(stats.expirations), lives.built.load());
}

// Pools made, hammered on a published name from several threads and destroyed, over and
// over: the published shares go back and every object is deleted exactly once.
TEST(FastSharesRaceTest, PoolsDestroyedAfterFastHitsDeleteEveryObjectOnce) {
  Lives lives;
  for (int round = 0; round < 40; ++round) {
    ResourcePool raw;
    auto layer = std::make_unique<tarnix::Pool>(raw);
    tarnix_test::RunThreads(4, [&](int i) {
      for (int k = 0; k < 200; ++k) {
        auto lease = layer->Share<Tracked>("n" + std::to_string((k + i) % 2),
                                           [&] { return std::make_unique<Tracked>(&lives, 0); });
        EXPECT_EQ(lease->state.load(), Tracked::kAlive);
        if (k % 50 == 0) layer->Invalidate("n0");
      }
    });
    layer.reset();
    raw.DeleteReadOnlyMatching("n");
    EXPECT_EQ(lives.alive(), 0) << "round " << round;
  }
}

// Each thread counts its fast leases in a block of its own, which a thread that ends leaves
// to the next new one with the counts in it. Waves of short-lived threads (more threads in
// all than any fixed number of slots) hit two names, give some leases back on other
// threads, hand others to the next wave and end, while one thread invalidates: no lease
// sees a deleted object, and at the end only each name's current object is alive.
TEST(FastSharesRaceTest, ThreadsThatEndLeaveTheirCountsToTheThreadsAfterThem) {
  constexpr int kWaves = 12;
  constexpr int kThreads = 6;
  Lives lives;
  tarnix::Pool pool;
  auto build = [&] { return std::make_unique<Tracked>(&lives, 0); };
  const std::string names[2] = {"wave-a", "wave-b"};
  std::vector<tarnix::Shared<Tracked>> handed;  // from one wave to the next
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<tarnix::Shared<Tracked>> from = std::move(handed);
    handed.clear();
    std::mutex mutex;
    tarnix_test::RunThreads(kThreads + 1, [&](int i) {
      if (i == kThreads) {
        for (int k = 0; k < 20; ++k) {
          pool.Invalidate(names[k % 2]);
          std::this_thread::sleep_for(50us);
        }
        return;
      }
      std::vector<tarnix::Shared<Tracked>> mine;
      for (int k = 0; k < 300; ++k) {
        auto lease = pool.Share<Tracked>(names[(k + i) % 2], build);
        EXPECT_EQ(lease->state.load(), Tracked::kAlive);
        if (k % 7 == 0) mine.push_back(std::move(lease));
      }
      {
        std::lock_guard<std::mutex> hold(mutex);
        // Half of the earlier wave's leases go back here, on a thread that did not count them
        // (or that took over the block of the one that did).
        for (int k = 0; k < 4 && !from.empty(); ++k) {
          EXPECT_EQ(from.back()->state.load(), Tracked::kAlive);
          from.pop_back();
        }
        for (auto& lease : mine) handed.push_back(std::move(lease));
      }
    });
    for (auto& lease : from) EXPECT_EQ(lease->state.load(), Tracked::kAlive);
  }
  for (auto& lease : handed) EXPECT_EQ(lease->state.load(), Tracked::kAlive);
  handed.clear();
  EXPECT_LE(lives.alive(), 2);  // each name's current object, at most
  pool.Invalidate(names[0]);
  pool.Invalidate(names[1]);
  EXPECT_EQ(lives.alive(), 0);
}

// A name's counts live at its number in every thread's block; a pool that goes gives its
// names' numbers to later pools with those counts zeroed. Leases counted by a thread that
// ended and given back on another leave counts behind (+1 in the one block, -1 in the name's
// record); a later pool whose names get the same numbers must still see a sum of 0, so that
// Invalidate with no lease out deletes at once.
TEST(FastSharesTest, APoolsNamesLeaveNoCountsToTheNamesOfLaterPools) {
  constexpr int kNames = 50;
  Lives lives;
  auto name = [](int n) { return "numbered-" + std::to_string(n); };
  auto build = [&] { return std::make_unique<Tracked>(&lives, 0); };
  for (int round = 0; round < 3; ++round) {
    tarnix::Pool pool;
    for (int n = 0; n < kNames; ++n) (void)pool.Share<Tracked>(name(n), build);  // published
    std::vector<tarnix::Shared<Tracked>> moved;
    std::thread([&] {
      for (int n = 0; n < kNames; ++n) moved.push_back(pool.Share<Tracked>(name(n), build));
    }).join();
    moved.clear();  // given back here, on a thread that does not own their counts
    for (int n = 0; n < kNames; n += 2) pool.Invalidate(name(n));
    EXPECT_EQ(lives.alive(), kNames / 2) << "round " << round;
    for (int n = 1; n < kNames; n += 2) pool.Invalidate(name(n));
    EXPECT_EQ(lives.alive(), 0) << "round " << round;
  }
}

// The lookup of a published name reads it in words (whole, or two overlapping halves for a
// short tail). Names of every length up to 40 bytes, each in a heap block of exactly its size
// (ASan reports a read past its end), with names that differ from one of them in a single
// byte (first, middle, last), and enough names to grow the shards' arrays several times:
// every fast hit hands out the name's own object.
TEST(FastSharesTest, EveryNameFindsItsOwnObjectWhateverItsLengthAndBytes) {
  std::vector<std::string> texts;
  for (size_t length = 0; length <= 40; ++length) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    texts.push_back(text);
    for (size_t at : {size_t{0}, length / 2, length - 1}) {
      if (at >= length) continue;
      std::string other = text;
      other[at] = 'Z';
      texts.push_back(other);
    }
  }
  for (int n = 0; n < 600; ++n) texts.push_back("grow-" + std::to_string(n));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::string_view> names;
  for (const std::string& text : texts) {
    blocks.emplace_back(new char[text.size()]);
    std::memcpy(blocks.back().get(), text.data(), text.size());
    names.emplace_back(blocks.back().get(), text.size());
  }
  tarnix::Pool pool;
  int built = 0;
  for (int round = 0; round < 3; ++round) {  // round 0 builds and publishes; then fast hits
    for (size_t i = 0; i < names.size(); ++i) {
      auto lease = pool.Share<size_t>(tarnix::Name(names[i]), [&, i] {
        ++built;
        return i;
      });
      ASSERT_EQ(*lease, i) << "round " << round << ", name \"" << texts[i] << "\"";
    }
  }
  EXPECT_EQ(built, static_cast<int>(names.size()));
}

// A thread remembers the record of its last fast hit with its layer's ticket. Hits that
// alternate between two layers and among names that are prefixes of one another each get
// their own layer's object of their own name; and a layer made again at the address of one
// that went (whose records were freed: ASan reports a read of one) looks its names up afresh.
TEST(FastSharesTest, AThreadsLastHitServesOnlyTheSameLayerAndName) {
  const std::vector<std::string> names = {"n", "na", "nam", "name", "", "name-longer-than-16"};
  std::optional<tarnix::Pool> a;
  a.emplace();
  tarnix::Pool b;
  int built = 0;
  auto share = [&](tarnix::Pool& pool, const std::string& tag, const std::string& name) {
    return *pool.Share<std::string>(name, [&] {
      ++built;
      return tag + ":" + name;
    });
  };
  for (int round = 0; round < 3; ++round) {  // round 0 builds and publishes; then fast hits
    for (const std::string& name : names) {
      EXPECT_EQ(share(*a, "a", name), "a:" + name) << "round " << round;
      EXPECT_EQ(share(b, "b", name), "b:" + name) << "round " << round;
      EXPECT_EQ(share(*a, "a", name), "a:" + name) << "round " << round;
    }
  }
  EXPECT_EQ(built, static_cast<int>(2 * names.size()));
  const void* const where = &*a;
  EXPECT_EQ(share(*a, "a", "name"), "a:name");  // the thread's last hit: a record of a's
  a.reset();
  a.emplace();
  ASSERT_EQ(static_cast<const void*>(&*a), where);
  EXPECT_EQ(share(*a, "again", "other"), "again:other");  // published: later Shares try hits
  EXPECT_EQ(share(*a, "again", "name"), "again:name");
  EXPECT_EQ(share(*a, "again", "name"), "again:name");
}

}  // namespace
