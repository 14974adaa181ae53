// The typed layer: get-or-build with one build per name and factories that throw, leases
// that go back exactly once, expiry and invalidation that never delete an object in use,
// timed acquires, several exclusive objects under one name, and the errors of every call.
#include "tarnix/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/background.h"
#include "support/lives.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/pool_error.h"
#include "support/threads.h"

namespace {

using tarnix_test::CodeOf;

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix::PoolError;
using tarnix_test::Background;
using tarnix_test::Signal;

using tarnix_test::Lives;

// A pooled value that reports its construction and deletion; a second deletion is a double
// free, which the sanitizer builds catch.
struct Tracked {
  Tracked(Lives* l, int v) : lives(l), value(v) { ++lives->built; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { ++lives->destroyed; }
  Lives* lives;
  int value;
  std::atomic<bool> inUse{false};
};

class PoolTest : public ::testing::Test {
 protected:
  // A factory for name `value` that counts its builds.
  std::function<std::unique_ptr<Tracked>()> Build(int value) {
    return [this, value] {
      ++builds;
      return std::make_unique<Tracked>(&lives, value);
    };
  }

  Lives lives;
  std::atomic<int> builds{0};
  tarnix::Pool pool;  // last: destroyed first, deleting what it still holds
};

// --- Get-or-build

TEST_F(PoolTest, ManyThreadsShareOneObjectBuiltOnce) {
  std::vector<const Tracked*> seen(16);
  tarnix_test::RunThreads(16, [&](int i) {
    auto lease = pool.Share<Tracked>("lexicon", [&] {
      std::this_thread::sleep_for(20ms);  // others arrive while this one builds
      ++builds;
      return std::make_unique<Tracked>(&lives, 7);
    });
    seen[static_cast<size_t>(i)] = lease.get();
    EXPECT_EQ(lease->value, 7);
  });
  EXPECT_EQ(builds.load(), 1);
  for (const Tracked* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(lives.alive(), 1);  // kept by the pool for the next caller
}

TEST_F(PoolTest, FactoriesMayReturnValuesOrDerivedPointers) {
  struct Base {
    virtual ~Base() = default;
    virtual int Kind() const { return 1; }
  };
  struct Derived : Base {
    int Kind() const override { return 2; }
  };
  auto text = pool.Share<std::string>("text", [] { return std::string("hello"); });
  EXPECT_EQ(*text, "hello");
  auto base = pool.Share<Base>("base", [] { return std::make_unique<Derived>(); });
  EXPECT_EQ(base->Kind(), 2);
  auto counter = pool.CheckOut<int>("counter", [] { return 41; });
  ++*counter;
  counter.Release();
  EXPECT_EQ(*pool.CheckOut<int>("counter", [] { return 0; }), 42);
}

// A box holds its value in one of two ways: built inside it (a factory that returns a T) or
// kept where the factory made it (one that returns a std::unique_ptr, maybe to a derived
// type). A name built one way is found by a call with a factory of the other kind, for every
// kind of object; the value keeps its own alignment either way, and a T without a copy or a
// move is built in place.
TEST_F(PoolTest, AValueBuiltEitherWayIsFoundByAFactoryOfTheOtherKind) {
  struct alignas(128) Pinned {
    explicit Pinned(int v) : value(v) {}
    Pinned(const Pinned&) = delete;
    virtual ~Pinned() = default;
    virtual int Kind() const { return 1; }
    int value;
  };
  struct PinnedMore : Pinned {
    explicit PinnedMore(int v) : Pinned(v) {}
    int Kind() const override { return 2; }
  };
  const auto inPlace = [] { return Pinned(5); };
  const auto byFactory = [] { return std::make_unique<PinnedMore>(6); };
  // Each acquires "first" with `a`, gives it back, then again with `b`: the same object.
  struct Kind {
    const char* label;
    std::function<const Pinned*(tarnix::Pool&, bool inPlaceFirst)> twice;
  };
  const auto aligned = [](const Pinned* p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(Pinned) == 0;
  };
  const std::vector<Kind> kinds = {
      {"Share",
       [&](tarnix::Pool& p, bool inPlaceFirst) -> const Pinned* {
         const Pinned* first = inPlaceFirst ? p.Share<Pinned>("n", inPlace).get()
                                            : p.Share<Pinned>("n", byFactory).get();
         // Twice with the other kind: a slow hit, then a hit on the published object.
         for (int i = 0; i < 2; ++i) {
           auto again =
               inPlaceFirst ? p.Share<Pinned>("n", byFactory) : p.Share<Pinned>("n", inPlace);
           if (again.get() != first) return nullptr;
         }
         return first;
       }},
      {"CheckOut",
       [&](tarnix::Pool& p, bool inPlaceFirst) -> const Pinned* {
         const Pinned* first = inPlaceFirst ? p.CheckOut<Pinned>("n", inPlace).get()
                                            : p.CheckOut<Pinned>("n", byFactory).get();
         auto again =
             inPlaceFirst ? p.CheckOut<Pinned>("n", byFactory) : p.CheckOut<Pinned>("n", inPlace);
         return again.get() == first ? first : nullptr;
       }},
      {"CheckOutOneOf",
       [&](tarnix::Pool& p, bool inPlaceFirst) -> const Pinned* {
         const Pinned* first = inPlaceFirst ? p.CheckOutOneOf<Pinned>("n", 1, inPlace).get()
                                            : p.CheckOutOneOf<Pinned>("n", 1, byFactory).get();
         auto again = inPlaceFirst ? p.CheckOutOneOf<Pinned>("n", 1, byFactory)
                                   : p.CheckOutOneOf<Pinned>("n", 1, inPlace);
         return again.get() == first ? first : nullptr;
       }},
      {"Borrow",
       [&](tarnix::Pool& p, bool inPlaceFirst) -> const Pinned* {
         const Pinned* first = inPlaceFirst ? p.Borrow<Pinned>("n", inPlace).get()
                                            : p.Borrow<Pinned>("n", byFactory).get();
         auto again =
             inPlaceFirst ? p.Borrow<Pinned>("n", byFactory) : p.Borrow<Pinned>("n", inPlace);
         return again.get() == first ? first : nullptr;
       }},
  };
  for (const Kind& kind : kinds) {
    for (const bool inPlaceFirst : {true, false}) {
      SCOPED_TRACE(std::string(kind.label) +
                   (inPlaceFirst ? ", in place first" : ", by factory first"));
      tarnix::Pool fresh;
      const Pinned* got = kind.twice(fresh, inPlaceFirst);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(aligned(got));
      EXPECT_EQ(got->value, inPlaceFirst ? 5 : 6);
      EXPECT_EQ(got->Kind(), inPlaceFirst ? 1 : 2);
    }
  }
}

// A factory that throws gives the name up: a thread that waited for the name builds it,
// and the exception reaches the failed builder. For both kinds whose names are locked.
TEST_F(PoolTest, FactoryThatThrowsLetsTheNextCallerBuild) {
  struct Kind {
    const char* label;
    std::function<int(tarnix::Pool&, std::function<std::unique_ptr<Tracked>()>)> acquire;
  };
  const std::vector<Kind> kinds = {
      {"shared",
       [](tarnix::Pool& p, std::function<std::unique_ptr<Tracked>()> build) {
         return p.Share<Tracked>("name", build)->value;
       }},
      {"exclusive",
       [](tarnix::Pool& p, std::function<std::unique_ptr<Tracked>()> build) {
         return p.CheckOut<Tracked>("name", build)->value;
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    tarnix::Pool fresh;
    Signal building, fail;
    bool threw = false;
    Background builder([&] {
      try {
        kind.acquire(fresh, [&]() -> std::unique_ptr<Tracked> {
          building.Raise();
          fail.WaitFor();
          throw std::runtime_error("cannot build");
        });
      } catch (const std::runtime_error& e) {
        threw = std::string(e.what()) == "cannot build";
      }
    });
    ASSERT_TRUE(building.WaitFor());
    int got = 0;
    Background waiter([&] { got = kind.acquire(fresh, Build(5)); });
    EXPECT_TRUE(waiter.IsBlocked());  // waits for the builder's hold
    fail.Raise();
    ASSERT_TRUE(waiter.FinishesSoon());  // the name was given up, not left locked
    ASSERT_TRUE(builder.FinishesSoon());
    EXPECT_TRUE(threw);
    EXPECT_EQ(got, 5);
  }
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(PoolTest, FactoryThatAsksForItsOwnNameIsRefused) {
  Errc inner = Errc::kRefused;
  auto lease = pool.Share<Tracked>("self", [&] {
    inner = CodeOf([&] { return pool.Share<Tracked>("self", Build(1)); });
    return std::make_unique<Tracked>(&lives, 2);
  });
  EXPECT_EQ(inner, Errc::kRecursiveBuild);
  EXPECT_EQ(lease->value, 2);

  Errc innerExclusive = Errc::kRefused;
  auto checkout = pool.CheckOut<Tracked>("own", [&] {
    innerExclusive = CodeOf([&] { static_cast<void>(pool.CheckOut<Tracked>("own", Build(1))); });
    return std::make_unique<Tracked>(&lives, 3);
  });
  EXPECT_EQ(innerExclusive, Errc::kAlreadyHeld);
}

// --- Leases

TEST_F(PoolTest, LeaseMovedOutOfItsScopeStaysValidAndGoesBackOnce) {
  tarnix::Shared<Tracked> kept;
  tarnix::Checkout<Tracked> held;
  tarnix::Scratch<Tracked> buffer;
  {
    auto share = pool.Share<Tracked>("s", Build(1), tarnix::ShareOptions(1ns));
    auto checkout = pool.CheckOut<Tracked>("u", Build(2));
    auto scratch = pool.Borrow<Tracked>("b", Build(3));
    kept = std::move(share);
    held = std::move(checkout);
    buffer = std::move(scratch);
    EXPECT_FALSE(share);
    EXPECT_FALSE(checkout);
    EXPECT_FALSE(scratch);
  }
  // The moved-from leases gave nothing back: the share is still counted, so expiry spares it,
  // the exclusive name is still held, and the scratch object is not on the free stack.
  pool.Expire();
  EXPECT_EQ(kept->value, 1);
  EXPECT_EQ(lives.destroyed.load(), 0);
  Background other([&] { EXPECT_FALSE(pool.TryCheckOut<Tracked>("u", 0ms, Build(9))); });
  ASSERT_TRUE(other.FinishesSoon());
  auto second = pool.Borrow<Tracked>("b", Build(4));
  EXPECT_NE(second.get(), buffer.get());

  buffer.Release();
  buffer.Release();  // a second give-back does nothing: the object is stacked once
  auto again = pool.Borrow<Tracked>("b", Build(5));
  auto another = pool.Borrow<Tracked>("b", Build(6));
  EXPECT_EQ(again->value, 3);
  EXPECT_EQ(another->value, 6);  // not the same object handed out twice
  held.Release();
  EXPECT_EQ(pool.CheckOut<Tracked>("u", Build(9))->value, 2);
  kept.Release();
  pool.Expire();
  EXPECT_EQ(lives.destroyed.load(), 1);  // the idle share, now that no lease is out
}

// Shares and scratch objects are not tied to a thread: a lease moved to another thread goes
// back there, once.
TEST_F(PoolTest, SharedAndScratchLeasesMayGoBackOnAnotherThread) {
  auto share = pool.Share<Tracked>("s", Build(1), tarnix::ShareOptions(1ns, /*age=*/false));
  auto buffer = pool.Borrow<Tracked>("b", Build(2));
  Background other([&] {
    tarnix::Shared<Tracked> mine = std::move(share);
    tarnix::Scratch<Tracked> alsoMine = std::move(buffer);
  });  // both go back as this thread's leases end
  ASSERT_TRUE(other.FinishesSoon());
  EXPECT_EQ(pool.Borrow<Tracked>("b", Build(3))->value, 2);  // back on the free stack
  std::this_thread::sleep_for(2ms);
  pool.Expire();  // no lease out any more: the idle share goes
  EXPECT_EQ(lives.destroyed.load(), 1);
}

TEST_F(PoolTest, ScratchLeasesNeverShareAnObject) {
  {
    auto a = pool.Borrow<Tracked>("rows", Build(1));
    auto b = pool.Borrow<Tracked>("rows", Build(2));
    EXPECT_NE(a.get(), b.get());
    Tracked* first = a.get();
    // Assigning over a lease gives its object back, after the new one was taken.
    a = pool.Borrow<Tracked>("rows", Build(3));
    EXPECT_EQ(a->value, 3);
    auto c = pool.Borrow<Tracked>("rows", Build(4));
    EXPECT_EQ(c.get(), first);
  }
  // Three free objects now: four leases get those three and one new one, all different.
  std::vector<tarnix::Scratch<Tracked>> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(pool.Borrow<Tracked>("rows", Build(5)));
  EXPECT_EQ(builds.load(), 4);
  for (size_t i = 0; i < leases.size(); ++i) {
    for (size_t j = i + 1; j < leases.size(); ++j) EXPECT_NE(leases[i].get(), leases[j].get());
  }
}

// A checkout's name lock is its thread's: a give-back from another thread cannot let it go.
// It says so on the log at once instead of hanging, and the taking thread is told it still
// holds the name instead of getting the object a second time.
TEST_F(PoolTest, CheckoutGivenBackOnAnotherThreadIsReportedNotHung) {
  tarnix_test::LogCapture log;
  auto checkout = pool.CheckOut<Tracked>("conn", Build(1));
  Background other([&] { checkout.Release(); });
  ASSERT_TRUE(other.FinishesSoon());
  EXPECT_FALSE(checkout);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, TRCLogLevel::FatalError);
  EXPECT_EQ(log.entries()[0].origin, "tarnix::Checkout::Release");
  EXPECT_EQ(
      log.entries()[0].message.rfind("tarnix: Checkout::Release('conn'): given back by another "
                                     "thread than the one that took it",
                                     0),
      0u)
      << log.entries()[0].message;
  EXPECT_NE(log.entries()[0].message.find("Pool::ReturnParkedCheckouts()"), std::string::npos);
  EXPECT_EQ(CodeOf([&] { return pool.CheckOut<Tracked>("conn", Build(2)); }), Errc::kAlreadyHeld);
  // The way out: the taking thread gives the parked checkout back; the name is free again,
  // for any thread, with its object.
  EXPECT_EQ(pool.ReturnParkedCheckouts(), 1);
  EXPECT_EQ(pool.ReturnParkedCheckouts(), 0);
  Background again([&] { EXPECT_EQ(pool.TryCheckOut<Tracked>("conn", 1s, Build(3))->value, 1); });
  EXPECT_TRUE(again.FinishesSoon());
  EXPECT_EQ(builds.load(), 1);
}

// The record of that lost checkout must not follow a later pool made at the same address.
TEST(PoolRecordTest, ALaterPoolAtTheSameAddressStartsWithNothingHeld) {
  tarnix_test::LogCapture log;
  alignas(tarnix::Pool) unsigned char storage[sizeof(tarnix::Pool)];
  auto* first = new (storage) tarnix::Pool;
  auto checkout = first->CheckOut<int>("conn", [] { return 1; });
  Background other([&] { checkout.Release(); });  // lost: this thread keeps the name
  ASSERT_TRUE(other.FinishesSoon());
  first->~Pool();
  auto* second = new (storage) tarnix::Pool;
  EXPECT_EQ(*second->CheckOut<int>("conn", [] { return 2; }), 2);
  second->~Pool();
}

// --- Expiry and invalidation

TEST_F(PoolTest, ExpiryNeverDeletesAnObjectWithLeasesOut) {
  auto first = pool.Share<Tracked>("t", Build(1), tarnix::ShareOptions(1ns));
  auto second = pool.Share<Tracked>("t", Build(2));
  std::this_thread::sleep_for(2ms);
  pool.Expire();
  first.Release();
  pool.Expire();  // one lease is still out
  EXPECT_EQ(lives.destroyed.load(), 0);
  EXPECT_EQ(second->value, 1);
  second.Release();  // ageOnRelease (the default with a maxIdle) runs the pass itself
  EXPECT_EQ(lives.destroyed.load(), 1);
  EXPECT_EQ(pool.Share<Tracked>("t", Build(3))->value, 3);  // built afresh
}

TEST_F(PoolTest, ObjectsWithoutMaxIdleNeverExpireByThemselves) {
  pool.Share<Tracked>("forever", Build(1)).Release();
  std::this_thread::sleep_for(2ms);
  pool.Expire();
  EXPECT_EQ(pool.Share<Tracked>("forever", Build(2))->value, 1);
  EXPECT_EQ(lives.destroyed.load(), 0);
}

TEST_F(PoolTest, ExpiryUnderConcurrentLeasesDeletesNothingInUse) {
  std::atomic<bool> broken{false};
  tarnix_test::RunThreads(8, [&](int i) {
    for (int round = 0; round < 300; ++round) {
      auto lease = pool.Share<Tracked>("hot", Build(round), tarnix::ShareOptions(1ns, true));
      if (lease->lives != &lives) broken = true;  // reads freed memory under ASan otherwise
      if (i == 0) pool.Expire();
    }
  });
  EXPECT_FALSE(broken.load());
  EXPECT_LE(lives.alive(), 1);
}

TEST_F(PoolTest, InvalidateGivesLaterCallersAFreshObjectAndDeletesTheOldOneLast) {
  auto old = pool.Share<Tracked>("config", Build(1));
  auto oldToo = pool.Share<Tracked>("config", Build(9));
  pool.Invalidate("config");
  auto fresh = pool.Share<Tracked>("config", Build(2));
  EXPECT_EQ(fresh->value, 2);
  EXPECT_EQ(old->value, 1);  // leases out keep using the old object
  old.Release();
  EXPECT_EQ(lives.destroyed.load(), 0);
  oldToo.Release();  // the last lease of the old object
  EXPECT_EQ(lives.destroyed.load(), 1);
  pool.Invalidate("config");             // no lease out: deleted at once
  EXPECT_EQ(lives.destroyed.load(), 1);  // `fresh` is still out
  fresh.Release();
  EXPECT_EQ(lives.destroyed.load(), 2);
  EXPECT_EQ(pool.Share<Tracked>("config", Build(3))->value, 3);
  pool.Invalidate("never-built");  // nothing to do
}

// Invalidations, idle expiry and try-shares racing ordinary shares: nothing in use is
// deleted (ASan would see the read), every stale object goes with its last lease or pass.
TEST(PoolRaceTest, InvalidateWhileOthersShareKeepsOneObjectPerGeneration) {
  struct Variant {
    const char* label;
    tarnix::ShareOptions options;
    int aliveAtEnd;  // after the threads, a pause longer than maxIdle and one pass
  };
  const std::vector<Variant> variants = {
      {"never idle", tarnix::ShareOptions(), 1},
      {"idle after 1 ns, aged on every give-back", tarnix::ShareOptions(1ns, true), 0},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.label);
    Lives lives;
    tarnix::Pool pool;
    auto build = [&] { return std::make_unique<Tracked>(&lives, 0); };
    tarnix_test::RunThreads(8, [&](int i) {
      for (int round = 0; round < 300; ++round) {
        if (i == 0 && round % 20 == 0) {
          pool.Invalidate("doc");
        } else if (i == 1) {
          if (auto lease = pool.TryShare<Tracked>("doc", 0ms, build, v.options)) {
            EXPECT_EQ(lease->lives, &lives);
          }
        } else {
          auto lease = pool.Share<Tracked>("doc", build, v.options);
          EXPECT_EQ(lease->lives, &lives);
        }
      }
    });
    pool.Share<Tracked>("doc", build, v.options).Release();
    std::this_thread::sleep_for(2ms);
    pool.Expire();
    EXPECT_EQ(lives.alive(), v.aliveAtEnd);
  }
}

// Many names, each invalidated in turn while other threads share them: the generations grow
// under the readers, and a Share made after Invalidate returned never gets the stale object.
TEST(PoolRaceTest, InvalidatesOfManyNamesRacingSharesEachGiveAFreshObject) {
  Lives lives;
  tarnix::Pool pool;
  constexpr int kNames = 300;
  std::atomic<int> built{0};
  auto build = [&] { return std::make_unique<Tracked>(&lives, built.fetch_add(1)); };
  std::atomic<bool> stop{false};
  tarnix_test::RunThreads(5, [&](int i) {
    if (i == 0) {
      for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < kNames; ++n) {
          const std::string name = "doc-" + std::to_string(n);
          const int before = pool.Share<Tracked>(name, build)->value;
          pool.Invalidate(name);
          EXPECT_NE(pool.Share<Tracked>(name, build)->value, before) << name;
        }
      }
      stop = true;
      return;
    }
    for (unsigned k = 0; !stop.load(); ++k) {
      auto lease = pool.Share<Tracked>("doc-" + std::to_string((k * 7 + i) % kNames), build);
      EXPECT_EQ(lease->lives, &lives);
    }
  });
  pool.Expire();
  EXPECT_EQ(lives.alive(), kNames);  // every stale object went with its last lease
}

// --- Timed acquires

TEST_F(PoolTest, TimedAcquiresRunOutWhileAnotherThreadHoldsTheName) {
  Signal holding, done;
  Background holder([&] {
    auto checkout = pool.CheckOut<Tracked>("conn", Build(1));
    auto share = pool.Share<Tracked>("slow", [&] {
      holding.Raise();
      done.WaitFor();
      return std::make_unique<Tracked>(&lives, 2);
    });
  });
  ASSERT_TRUE(holding.WaitFor());
  for (auto wait : {0ms, 30ms}) {
    EXPECT_FALSE(pool.TryCheckOut<Tracked>("conn", wait, Build(8)));
    EXPECT_FALSE(pool.TryShare<Tracked>("slow", wait, Build(9)));
  }
  done.Raise();
  ASSERT_TRUE(holder.FinishesSoon());
  EXPECT_EQ(pool.TryCheckOut<Tracked>("conn", 0ms, Build(8))->value, 1);
  EXPECT_EQ(pool.TryShare<Tracked>("slow", 0ms, Build(9))->value, 2);
  EXPECT_EQ(builds.load(), 1);  // the holder's: no timed-out call built anything
}

// --- Several exclusive objects under one name

TEST_F(PoolTest, CheckOutOneOfBuildsUpToTheLimitThenWaits) {
  auto a = pool.CheckOutOneOf<Tracked>("db", 2, Build(1));
  auto b = pool.CheckOutOneOf<Tracked>("db", 2, Build(2));
  EXPECT_NE(a.get(), b.get());
  Background timed([&] { EXPECT_FALSE(pool.TryCheckOutOneOf<Tracked>("db", 2, 20ms, Build(3))); });
  ASSERT_TRUE(timed.FinishesSoon());
  Tracked* returned = b.get();
  Background waiter([&] {
    auto c = pool.CheckOutOneOf<Tracked>("db", 2, Build(4));
    EXPECT_EQ(c.get(), returned);
  });
  EXPECT_TRUE(waiter.IsBlocked());
  b.Release();
  ASSERT_TRUE(waiter.FinishesSoon());
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(PoolTest, DiscardedConnectionIsDeletedAndRebuilt) {
  {
    auto conn = pool.CheckOutOneOf<Tracked>("db", 1, Build(1));
    conn.Discard();  // broken
    EXPECT_FALSE(conn);
    EXPECT_EQ(lives.destroyed.load(), 1);
  }
  auto conn = pool.CheckOutOneOf<Tracked>("db", 1, Build(2));
  EXPECT_EQ(conn->value, 2);
  conn.Discard();
  auto single = pool.CheckOut<Tracked>("one", Build(3));
  single.Discard();
  EXPECT_EQ(pool.CheckOut<Tracked>("one", Build(4))->value, 4);
  EXPECT_EQ(lives.destroyed.load(), 3);
}

TEST_F(PoolTest, FailedBuildInAGroupFreesItsPlace) {
  EXPECT_THROW(pool.CheckOutOneOf<Tracked>(
                   "db", 1, []() -> std::unique_ptr<Tracked> { throw std::runtime_error("down"); }),
               std::runtime_error);
  EXPECT_EQ(pool.TryCheckOutOneOf<Tracked>("db", 1, 0ms, Build(1))->value, 1);
}

// 16 threads over a group of 4: never two holders of one object, never more than 4
// objects, every checkout served; some objects are discarded and rebuilt on the way, and half
// the threads use timed waits that run out now and then.
TEST_F(PoolTest, CheckOutOneOfTorture) {
  constexpr int kLimit = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> served{0};
  std::atomic<int> doubleHolds{0};
  std::atomic<int> maxAlive{0};
  tarnix_test::RunThreads(16, [&](int i) {
    unsigned seed = 12345u + static_cast<unsigned>(i);
    for (int round = 0; round < kRounds; ++round) {
      // Odd threads wait with a short limit and try again when it runs out.
      tarnix::Checkout<Tracked> conn;
      while (!conn) {
        conn = i % 2 == 0 ? pool.CheckOutOneOf<Tracked>("db", kLimit, Build(i))
                          : pool.TryCheckOutOneOf<Tracked>("db", kLimit, 100us, Build(i));
      }
      if (conn->inUse.exchange(true)) ++doubleHolds;
      int alive = lives.alive();
      for (int seen = maxAlive.load();
           alive > seen && !maxAlive.compare_exchange_weak(seen, alive);) {
      }
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 8 == 0) std::this_thread::yield();
      conn->inUse.store(false);
      if ((seed >> 20) % 32 == 0) {
        conn.Discard();
      } else {
        conn.Release();
      }
      ++served;
    }
  });
  EXPECT_EQ(doubleHolds.load(), 0);
  EXPECT_LE(maxAlive.load(), kLimit);
  EXPECT_EQ(served.load(), 16 * kRounds);
  EXPECT_GT(lives.destroyed.load(), 0);  // discards happened
}

// --- Type safety and the other errors

TEST_F(PoolTest, NameBuiltAsOneTypeAskedAsAnotherIsAnError) {
  auto share = pool.Share<int>("s", [] { return 1; });
  static_cast<void>(pool.CheckOut<int>("u", [] { return 2; }));
  static_cast<void>(pool.Borrow<int>("b", [] { return 3; }));
  static_cast<void>(pool.CheckOutOneOf<int>("g", 2, [] { return 4; }));
  EXPECT_EQ(CodeOf([&] { return pool.Share<long>("s", [] { return 1L; }); }), Errc::kTypeMismatch);
  EXPECT_EQ(CodeOf([&] { return pool.CheckOut<long>("u", [] { return 1L; }); }),
            Errc::kTypeMismatch);
  EXPECT_EQ(CodeOf([&] { return pool.Borrow<long>("b", [] { return 1L; }); }), Errc::kTypeMismatch);
  EXPECT_EQ(CodeOf([&] { return pool.CheckOutOneOf<long>("g", 2, [] { return 1L; }); }),
            Errc::kTypeMismatch);
  // The names are untouched: their objects are still there for the right type.
  EXPECT_EQ(*pool.Share<int>("s", [] { return 0; }), 1);
  EXPECT_EQ(*pool.CheckOut<int>("u", [] { return 0; }), 2);
  EXPECT_EQ(*pool.Borrow<int>("b", [] { return 0; }), 3);
  EXPECT_EQ(*pool.CheckOutOneOf<int>("g", 2, [] { return 0; }), 4);
}

TEST_F(PoolTest, MisusesEndInClearErrors) {
  struct Case {
    const char* label;
    std::function<void()> call;
    Errc code;
  };
  const std::string nul("a\0b", 3);
  auto checkout = pool.CheckOut<int>("held", [] { return 1; });
  static_cast<void>(pool.CheckOutOneOf<int>("group", 2, [] { return 1; }));
  auto first = pool.CheckOutOneOf<int>("pair", 2, [] { return 1; });
  auto second = pool.CheckOutOneOf<int>("pair", 2, [] { return 2; });
  const std::vector<Case> cases = {
      {"null name",
       [&] { return pool.CheckOut<int>(static_cast<const char*>(nullptr), [] { return 1; }); },
       Errc::kBadName},
      {"NUL in a name", [&] { return pool.Share<int>(nul, [] { return 1; }); }, Errc::kBadName},
      {"reserved byte",
       [&] {
         return pool.Borrow<int>(
             "a\x1f"
             "1",
             [] { return 1; });
       },
       Errc::kBadName},
      {"invalidate bad name", [&] { pool.Invalidate(nul); }, Errc::kBadName},
      {"second checkout by the holder",
       [&] { return pool.CheckOut<int>("held", [] { return 2; }); }, Errc::kAlreadyHeld},
      {"timed checkout by the holder",
       [&] { return pool.TryCheckOut<int>("held", 0ms, [] { return 2; }); }, Errc::kAlreadyHeld},
      {"null from a factory",
       [&] { return pool.Share<int>("null", [] { return std::unique_ptr<int>(); }); },
       Errc::kNullObject},
      {"limit below 1", [&] { return pool.CheckOutOneOf<int>("zero", 0, [] { return 1; }); },
       Errc::kBadLimit},
      {"a third of two by the thread holding both",
       [&] { return pool.CheckOutOneOf<int>("pair", 2, [] { return 3; }); }, Errc::kAlreadyHeld},
      {"another limit", [&] { return pool.CheckOutOneOf<int>("group", 3, [] { return 1; }); },
       Errc::kBadLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CodeOf(c.call), c.code);
  }
  // A factory that returned null left the name free for the next caller.
  EXPECT_EQ(*pool.Share<int>("null", [] { return 5; }), 5);
}

TEST(PoolForeignTest, ObjectsFiledThroughTheRawInterfaceAreNotTakenForTheLayers) {
  ResourcePool raw;
  tarnix::Pool pool(raw);
  tarnix_test::Tally tally;
  tarnix_test::ReadOnlyHolder shared(new tarnix_test::CountedReadOnly(&tally));
  ASSERT_EQ(raw.GetOrLock(shared, "r"), RP_NOT_PRESENT);
  ASSERT_EQ(raw.ShareAndUnlock(shared, "r"), RP_SUCCESS);
  tarnix_test::UniqueHolder unique(new tarnix_test::CountedUnique(&tally));
  ASSERT_EQ(raw.LockThenGet(unique, "u"), RP_NOT_PRESENT);
  ASSERT_EQ(raw.Register(unique, "u"), RP_SUCCESS);
  ASSERT_EQ(raw.ReturnAndUnlock(unique), RP_SUCCESS);
  tarnix_test::ScratchHolder scratch(new tarnix_test::CountedScratch(&tally));
  ASSERT_EQ(raw.Put(scratch, "b"), RP_SUCCESS);

  EXPECT_EQ(CodeOf([&] { return pool.Share<int>("r", [] { return 1; }); }), Errc::kForeignObject);
  EXPECT_EQ(CodeOf([&] { return pool.CheckOut<int>("u", [] { return 1; }); }),
            Errc::kForeignObject);
  EXPECT_EQ(CodeOf([&] { return pool.Borrow<int>("b", [] { return 1; }); }), Errc::kForeignObject);
  // Each was handed back: the raw holders can still take and return them.
  EXPECT_EQ(raw.LockThenGet(unique, "u"), RP_SUCCESS);
  EXPECT_EQ(raw.ReturnAndUnlock(unique), RP_SUCCESS);
  EXPECT_EQ(raw.Get(scratch, "b"), RP_SUCCESS);
  EXPECT_EQ(raw.Put(scratch, "b"), RP_SUCCESS);
  EXPECT_EQ(raw.Forget(shared), RP_SUCCESS);  // the raw share itself
  EXPECT_EQ(tally.destroyed.load(), 0);
}

// A pool that is being destroyed turns the layer away with kClosed, from any call. The calls
// are made from the destructor of an object that the closing pool deletes.
TEST(PoolClosedTest, EveryCallOnAClosedPoolThrowsClosed) {
  struct Closer : RWUniquePoolable {
    ~Closer() noexcept(false) override {
      using Call = std::function<void()>;
      const std::vector<Call> calls = {
          [this] { return layer->Share<int>("a", [] { return 1; }); },
          [this] { return layer->TryShare<int>("a", 1ms, [] { return 1; }); },
          [this] { return layer->CheckOut<int>("b", [] { return 1; }); },
          [this] { return layer->TryCheckOut<int>("b", 1ms, [] { return 1; }); },
          [this] { return layer->CheckOutOneOf<int>("c", 2, [] { return 1; }); },
          [this] { return layer->Borrow<int>("d", [] { return 1; }); },
          [this] { layer->Invalidate("a"); },
          [this] { layer->Expire(); },
      };
      for (const Call& call : calls) codes->push_back(CodeOf(call));
    }
    tarnix::Pool* layer;
    std::vector<Errc>* codes;
  };
  std::vector<Errc> codes;
  auto raw = std::make_unique<ResourcePool>();
  tarnix::Pool layer(*raw);
  auto* closer = new Closer;
  closer->layer = &layer;
  closer->codes = &codes;
  tarnix_test::UniqueHolder spec(closer);
  ASSERT_EQ(raw->LockThenGet(spec, "closer"), RP_NOT_PRESENT);
  ASSERT_EQ(raw->Register(spec, "closer"), RP_SUCCESS);
  ASSERT_EQ(raw->ReturnAndUnlock(spec), RP_SUCCESS);
  raw.reset();
  EXPECT_EQ(codes, std::vector<Errc>(8, Errc::kClosed));
}

}  // namespace
