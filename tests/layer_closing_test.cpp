// ~Pool with work still going on: it names the leases of every kind still out (how many, of
// which names), and wakes the callers asleep for a name's lock with kClosed, then waits until
// they have left (a caller left asleep would wake into a freed pool, or hang for ever).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/background.h"
#include "support/lives.h"
#include "support/log_capture.h"
#include "support/never_given_back.h"
#include "support/pool_error.h"
#include "support/threads.h"
#include "tarnix/pool.h"
#include "tarnix/resource-pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix_test::Error;
using tarnix_test::ErrorOf;
using tarnix_test::Kept;
using tarnix_test::Thrown;

constexpr const char* kOrigin = "tarnix::Pool::~Pool";
constexpr const char* kDoNotUse = "Their leases must not be used or given back after this.\n";
constexpr const char* kScratchAfter =
    "They stay their borrowers'; each is deleted when its lease goes back.\n";

struct Widget {
  int value = 0;
};

std::vector<tarnix_test::LogEntry> OfPoolEnd(const tarnix_test::LogCapture& log) {
  std::vector<tarnix_test::LogEntry> out;
  for (const tarnix_test::LogEntry& entry : log.entries()) {
    if (entry.origin == kOrigin) out.push_back(entry);
  }
  return out;
}

// Leases of every kind out at ~Pool: one line per kind, with the total and each name's count.
// The shares are fast (published) and slow ones, one of a stale object (invalidated while its
// lease was out, filed under a generation of its own but named as the caller named it); the
// checkouts are plain and of CheckOutOneOf; a scratch object given back before ~Pool is not
// out, and the ones given back after it are deleted then.
TEST(LayerClosingTest, LeasesOutAtThePoolsEndAreCountedAndNamedByKind) {
  tarnix_test::Lives scratchLives;
  struct Buffer {
    explicit Buffer(tarnix_test::Lives& l) : lives(l) { ++lives.built; }
    ~Buffer() { ++lives.destroyed; }
    tarnix_test::Lives& lives;
  };
  Kept kept;
  std::vector<tarnix::Scratch<Buffer>> borrowed;
  tarnix_test::LogCapture log;
  {
    tarnix::Pool pool;
    kept.Keep(pool.Share<Widget>("config", [] { return Widget(); }));  // published on build
    kept.Keep(pool.Share<Widget>("config", [] { return Widget(); }));  // a fast hit
    pool.Invalidate("config");                                         // both now stale
    kept.Keep(pool.Share<Widget>("config", [] { return Widget(); }));  // the new object
    kept.Keep(pool.Share<Widget>(
        "idle", [] { return Widget(); }, tarnix::ShareOptions(1h)));
    kept.Keep(pool.Share<Widget>(
        "idle", [] { return Widget(); }, tarnix::ShareOptions(1h)));
    {
      auto back = pool.Share<Widget>("returned", [] { return Widget(); });
    }
    kept.Keep(pool.CheckOut<Widget>("conn", [] { return Widget(); }));
    kept.Keep(pool.CheckOut<Widget>("cache", [] { return Widget(); }));
    {
      auto back = pool.CheckOut<Widget>("returned", [] { return Widget(); });
    }
    kept.Keep(pool.CheckOutOneOf<Widget>("db", 3, [] { return Widget(); }));
    kept.Keep(pool.CheckOutOneOf<Widget>("db", 3, [] { return Widget(); }));
    auto make = [&] { return std::make_unique<Buffer>(scratchLives); };
    { auto back = pool.Borrow<Buffer>("buf", make); }  // free again: not out
    borrowed.push_back(pool.Borrow<Buffer>("buf", make));
    borrowed.push_back(pool.Borrow<Buffer>("buf", make));
    borrowed.push_back(pool.Borrow<Buffer>("tmp", make));
  }
  EXPECT_EQ(OfPoolEnd(log),
            (std::vector<tarnix_test::LogEntry>{
                Error(kOrigin, std::string("destroyed with 5 shares out: 'config' (3), 'idle' "
                                           "(2). ") +
                                   kDoNotUse),
                Error(kOrigin, std::string("destroyed with 4 checkouts out: 'cache' (1), 'conn' "
                                           "(1), 'db' (2). ") +
                                   kDoNotUse),
                Error(kOrigin, std::string("destroyed with 3 scratch objects out: 'buf' (2), "
                                           "'tmp' (1). ") +
                                   kScratchAfter),
            }));
  EXPECT_EQ(scratchLives.alive(), 3);
  borrowed.clear();  // refused by the dead pool, and deleted
  EXPECT_EQ(scratchLives.alive(), 0);
}

// A parked checkout (given back by another thread than its taker) is listed with its taker,
// beside the plain checkouts of the same name's neighbours.
TEST(LayerClosingTest, AParkedCheckoutIsListedWithItsTaker) {
  Kept kept;
  tarnix_test::LogCapture log;
  int64_t taker = 0;
  {
    tarnix::Pool pool;
    auto lease = pool.CheckOut<Widget>("conn", [] { return Widget(); });
    taker = GetMyThreadID();
    tarnix_test::Background other([&] { lease.Release(); });
    ASSERT_TRUE(other.FinishesSoon());
    kept.Keep(pool.CheckOut<Widget>("other", [] { return Widget(); }));
  }
  EXPECT_EQ(OfPoolEnd(log),
            (std::vector<tarnix_test::LogEntry>{Error(
                kOrigin, "destroyed with 2 checkouts out: 'conn' (1, parked, taken by thread " +
                             std::to_string(taker) + "), 'other' (1). " + kDoNotUse)}));
}

// Thousands of names: the line names the first ten in name order and counts the rest.
TEST(LayerClosingTest, ALongListNamesTenAndCountsTheRest) {
  std::vector<tarnix::Scratch<Widget>> borrowed;
  tarnix_test::LogCapture log;
  {
    tarnix::Pool pool;
    for (int i = 0; i < 2000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%04d", i);
      borrowed.push_back(pool.Borrow<Widget>(name, [] { return Widget(); }));
    }
  }
  std::string expected = "destroyed with 2000 scratch objects out: ";
  for (int i = 0; i < 10; ++i) expected += "'n000" + std::to_string(i) + "' (1), ";
  expected.resize(expected.size() - 2);
  expected += " and 1990 more. ";
  expected += kScratchAfter;
  EXPECT_EQ(OfPoolEnd(log), (std::vector<tarnix_test::LogEntry>{Error(kOrigin, expected)}));
  borrowed.clear();
}

// Nothing out, nothing said.
TEST(LayerClosingTest, APoolWithEverythingBackSaysNothing) {
  tarnix_test::LogCapture log;
  {
    tarnix::Pool pool;
    {
      auto a = pool.Share<Widget>("a", [] { return Widget(); });
    }
    {
      auto b = pool.CheckOut<Widget>("b", [] { return Widget(); });
    }
    {
      auto c = pool.Borrow<Widget>("c", [] { return Widget(); });
    }
    {
      auto d = pool.CheckOutOneOf<Widget>("d", 2, [] { return Widget(); });
    }
  }
  EXPECT_TRUE(log.entries().empty()) << testing::PrintToString(log.messages());
}

// How many threads have said that they sleep for a name's lock (long-wait warnings, which a
// test switches on with a threshold of 1 ms, so that it need not guess how long a thread takes
// to fall asleep on a loaded machine).
size_t Sleepers(const tarnix_test::LogCapture& log) {
  std::set<std::string> threads;
  for (const std::string& line : log.messages()) {
    const size_t at = line.find(" has waited ");
    if (line.rfind("Thread ", 0) == 0 && at != std::string::npos)
      threads.insert(line.substr(0, at));
  }
  return threads.size();
}

// True once `count` threads sleep (within a bound).
bool SleepersReach(const tarnix_test::LogCapture& log, size_t count) {
  const auto limit = std::chrono::steady_clock::now() + tarnix_test::kWakesWithin;
  while (Sleepers(log) < count) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A caller of each kind asleep for a name's lock when ~Pool runs is woken with kClosed and has
// left before ~Pool returns. The lock is held through the raw interface of the raw pool under
// the layer (which outlives it), so that nothing of the layer is out and the raw holder can let
// go afterwards; a caller of the raw interface asleep for the same name is left waiting, and is
// served once the holder lets go.
TEST(LayerClosingTest, CallersAsleepForANamesLockAreWokenWithClosed) {
  struct Case {
    const char* label;
    bool exclusive;  // the name's lock the waiter waits for: exclusive or read-only
    std::function<void(tarnix::Pool&)> call;
  };
  const std::vector<Case> cases = {
      {"CheckOut", true,
       [](tarnix::Pool& pool) {
         static_cast<void>(pool.CheckOut<Widget>("x", [] { return Widget(); }));
       }},
      {"TryCheckOut", true,
       [](tarnix::Pool& pool) {
         static_cast<void>(pool.TryCheckOut<Widget>("x", 60s, [] { return Widget(); }));
       }},
      {"Share", false,
       [](tarnix::Pool& pool) {
         static_cast<void>(pool.Share<Widget>("x", [] { return Widget(); }));
       }},
      {"TryShare", false,
       [](tarnix::Pool& pool) {
         static_cast<void>(pool.TryShare<Widget>("x", 60s, [] { return Widget(); }));
       }},
      {"Invalidate", false, [](tarnix::Pool& pool) { pool.Invalidate("x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResourcePool raw;
    tarnix_test::LogCapture log;
    tarnix::detail::UniqueSpec uniqueHold;
    tarnix::detail::ShareSpec sharedHold;
    ASSERT_EQ(c.exclusive ? raw.LockThenGet(uniqueHold, "x") : raw.GetOrLock(sharedHold, "x"),
              RP_NOT_PRESENT);
    raw.SetLongWaitWarning(1);  // each sleeper says so (Sleepers)
    auto pool = std::make_unique<tarnix::Pool>(raw);
    tarnix::Pool* const closing = pool.get();
    Thrown seen;
    tarnix_test::Background waiter([&] { seen = ErrorOf([&] { c.call(*closing); }); });
    RPResult rawResult = RP_FAILURE;
    tarnix_test::Background rawWaiter([&] {
      tarnix::detail::UniqueSpec unique;
      tarnix::detail::ShareSpec shared;
      rawResult = c.exclusive ? raw.LockThenGet(unique, "x") : raw.GetOrLock(shared, "x");
      if (rawResult == RP_NOT_PRESENT) {
        c.exclusive ? raw.GiveUpLock("x") : raw.RemoveLock("x");
      }
    });
    ASSERT_TRUE(SleepersReach(log, 2));
    pool.reset();
    ASSERT_TRUE(waiter.FinishesSoon());  // before ~Pool returned, in fact
    EXPECT_EQ(seen.code, Errc::kClosed);
    // The message names the call.
    EXPECT_EQ(seen.what, std::string("tarnix: ") + c.label + "('x'): the pool is being destroyed");
    EXPECT_EQ(OfPoolEnd(log),
              (std::vector<tarnix_test::LogEntry>{
                  Error(kOrigin,
                        "1 CheckOut, Share or Invalidate caller(s) were waiting for a name's "
                        "lock; they were woken with kClosed.\n")}));
    EXPECT_TRUE(rawWaiter.IsBlocked());  // the raw interface's waiter waits on
    ASSERT_EQ(c.exclusive ? raw.GiveUpLock("x") : raw.RemoveLock("x"), RP_SUCCESS);
    ASSERT_TRUE(rawWaiter.FinishesSoon());
    EXPECT_EQ(rawResult, RP_NOT_PRESENT);
  }
}

// A checkout whose thread remembers the name's entry from its last hit (the way that skips
// the lookup by name), and finds it busy, sleeps for the name and is woken with kClosed as
// well: the sleeper's thread checks the name out twice first, a build and then a hit.
TEST(LayerClosingTest, ACheckoutAsleepOnItsRememberedEntryIsWokenWithClosed) {
  ResourcePool raw;
  tarnix_test::LogCapture log;
  raw.SetLongWaitWarning(1);
  auto pool = std::make_unique<tarnix::Pool>(raw);
  tarnix::Pool* const closing = pool.get();
  tarnix_test::Signal remembered;
  tarnix_test::Signal taken;
  Thrown seen;
  tarnix_test::Background waiter([&] {
    for (int i = 0; i < 2; ++i) {
      static_cast<void>(closing->CheckOut<Widget>("x", [] { return Widget(); }));
    }
    remembered.Raise();
    if (!taken.WaitFor()) return;
    seen = ErrorOf(
        [&] { static_cast<void>(closing->CheckOut<Widget>("x", [] { return Widget(); })); });
  });
  ASSERT_TRUE(remembered.WaitFor());
  Kept kept;
  kept.Keep(pool->CheckOut<Widget>("x", [] { return Widget(); }));
  taken.Raise();
  ASSERT_TRUE(SleepersReach(log, 1));
  pool.reset();
  ASSERT_TRUE(waiter.FinishesSoon());
  EXPECT_EQ(seen.code, Errc::kClosed);
}

// Many callers of each kind asleep on a few names held by the destroying thread (through the
// layer, so those leases are out and listed), and a raw waiter among them: every layer caller
// leaves with kClosed, no lock is left held by a woken caller, and the raw pool goes on.
TEST(LayerClosingTest, ManySleepersOfMixedKindsAllLeaveWithClosed) {
  ResourcePool raw;
  tarnix_test::LogCapture log;
  auto pool = std::make_unique<tarnix::Pool>(raw);
  Kept kept;
  kept.Keep(pool->CheckOut<Widget>("a", [] { return Widget(); }));
  kept.Keep(pool->CheckOut<Widget>("b", [] { return Widget(); }));
  tarnix::detail::ShareSpec building;
  ASSERT_EQ(raw.GetOrLock(building, "s"), RP_NOT_PRESENT);  // a build that never ends
  // Each sleeper says that it sleeps (a long-wait warning after 1 ms, again every 1 ms), so
  // that the pool goes only once every caller is asleep, however loaded the machine.
  raw.SetLongWaitWarning(1);
  constexpr int kThreads = 12;
  std::atomic<int> closed{0};
  tarnix::Pool* const closing = pool.get();
  tarnix_test::RunThreads(kThreads + 1, [&](int i) {
    if (i == kThreads) {  // the destroying thread, once every other one sleeps
      EXPECT_TRUE(SleepersReach(log, kThreads));
      pool.reset();
      return;
    }
    const Errc code =
        ErrorOf([&] {
          switch (i % 4) {
            case 0:
              static_cast<void>(
                  closing->CheckOut<Widget>(i % 8 == 0 ? "a" : "b", [] { return Widget(); }));
              break;
            case 1:
              static_cast<void>(closing->TryCheckOut<Widget>("a", 60s, [] { return Widget(); }));
              break;
            case 2:
              static_cast<void>(closing->Share<Widget>("s", [] { return Widget(); }));
              break;
            default:
              static_cast<void>(closing->TryShare<Widget>("s", 60s, [] { return Widget(); }));
          }
        }).code;
    if (code == Errc::kClosed) ++closed;
  });
  EXPECT_EQ(closed.load(), kThreads);
  std::vector<tarnix_test::LogEntry> ended = OfPoolEnd(log);
  ASSERT_EQ(ended.size(), 2u) << testing::PrintToString(log.messages());
  EXPECT_EQ(ended[0], Error(kOrigin,
                            "12 CheckOut, Share or Invalidate caller(s) were waiting for "
                            "a name's lock; they were woken with kClosed.\n"));
  EXPECT_EQ(ended[1], Error(kOrigin, std::string("destroyed with 2 checkouts out: 'a' (1), 'b' "
                                                 "(1). ") +
                                         kDoNotUse));
  // The raw pool works on: the build's lock is still the builder's, and nobody else holds "s".
  ASSERT_EQ(raw.RemoveLock("s"), RP_SUCCESS);
  tarnix::detail::ShareSpec again;
  EXPECT_EQ(raw.GetOrLock(again, "s"), RP_NOT_PRESENT);
  EXPECT_EQ(raw.RemoveLock("s"), RP_SUCCESS);
}

}  // namespace
