// A walk (the expiry pass, a removal by pattern) run by a thread that holds a read-only name
// passes over that name, as over names other threads hold: a builder that runs one while it
// builds (giving back another name's share with ForgetAndAge, Expire from a factory, a layer
// lease that ages on give-back) keeps its hold, nobody else builds the name meanwhile, and
// its object is filed. The removals of one name (RemoveLock, ForgetAndDelete) still end the
// caller's own hold. Invalidate of the name a factory is building is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/pool.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using namespace std::chrono_literals;

// --- The raw interface: a walk run while the caller holds "catalog" (empty, being built).

struct RawWalk {
  const char* label;
  // Runs the walk; `other` holds a share of "other", an object that has expired.
  std::function<void(ResourcePool& pool, ReadOnlyHolder& other)> run;
};

void PrintTo(const RawWalk& w, std::ostream* os) { *os << w.label; }

const RawWalk kRawWalks[] = {
    {"ForgetAndAgeOfAnotherName",
     [](ResourcePool& pool, ReadOnlyHolder& other) {
       EXPECT_EQ(RP_SUCCESS, pool.ForgetAndAge(other));
     }},
    {"AgeReadOnly",
     [](ResourcePool& pool, ReadOnlyHolder& other) {
       EXPECT_EQ(RP_SUCCESS, pool.Forget(other));
       EXPECT_EQ(RP_SUCCESS, pool.AgeReadOnly());
     }},
    {"DeleteReadOnlyMatchingTheName",
     [](ResourcePool& pool, ReadOnlyHolder&) { EXPECT_TRUE(pool.DeleteReadOnlyMatching("cat")); }},
    {"DeleteReadOnlyMatchingEverything",
     [](ResourcePool& pool, ReadOnlyHolder&) { EXPECT_TRUE(pool.DeleteReadOnlyMatching("")); }},
};

class RawWalkTest : public ::testing::TestWithParam<RawWalk> {};

// The walk passes over the held name: another thread that asks for it meanwhile waits, then
// gets a share of the builder's object; nothing is logged, in checked mode either.
TEST_P(RawWalkTest, TheCallersOwnHoldOutlivesTheWalk) {
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    LogCapture log;
    Tally tally;
    {
      ResourcePool pool;
      pool.SetCheckedMode(checked);
      ReadOnlyHolder other;
      auto* expired = new CountedReadOnly(&tally);
      ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(other, "other"));
      other.Hold(expired);
      ASSERT_EQ(RP_SUCCESS, pool.ShareAndUnlock(other, "other"));
      expired->expired = true;

      ReadOnlyHolder building;
      ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(building, "catalog"));
      ReadOnlyHolder reader;
      RPResult got = RP_FAILURE;
      Background waiter([&] {
        got = pool.GetOrLock(reader, "catalog");
        // Taken from the builder (the walk let it go): given up, so that the builder's
        // ShareAndUnlock below does not wait for this thread for ever.
        if (got == RP_NOT_PRESENT) pool.RemoveLock("catalog");
      });
      ASSERT_TRUE(waiter.IsBlocked());

      GetParam().run(pool, other);
      EXPECT_TRUE(waiter.IsBlocked()) << "the walk let the builder's name go";

      auto* built = new CountedReadOnly(&tally);
      building.Hold(built);
      EXPECT_EQ(RP_SUCCESS, pool.ShareAndUnlock(building, "catalog"));
      ASSERT_TRUE(waiter.FinishesSoon());
      EXPECT_EQ(RP_SUCCESS, got);
      EXPECT_EQ(built, reader.held());
      EXPECT_EQ(RP_SUCCESS, pool.Forget(reader));
      EXPECT_EQ(RP_SUCCESS, pool.Forget(building));
    }
    EXPECT_EQ(0, tally.alive());  // every object deleted once: none lost, none twice
    EXPECT_TRUE(log.entries().empty()) << ::testing::PrintToString(log.entries());
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, RawWalkTest, ::testing::ValuesIn(kRawWalks),
                         [](const auto& info) { return std::string(info.param.label); });

// The removals of one name keep ending the caller's hold: it names the entry itself.
TEST(RawWalkTest, RemoveLockStillEndsTheCallersHold) {
  ResourcePool pool;
  ReadOnlyHolder building;
  ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(building, "catalog"));
  EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("catalog"));
  Background other([&] {
    ReadOnlyHolder again;
    EXPECT_EQ(RP_NOT_PRESENT, pool.GetOrLock(again, "catalog"));  // free: not held any more
    EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("catalog"));
  });
  EXPECT_TRUE(other.FinishesSoon());
}

// --- The typed layer: a factory that runs a walk while it builds "catalog".

struct Value {
  explicit Value(std::atomic<int>* lives) : lives_(lives) { ++*lives_; }
  ~Value() { --*lives_; }
  std::atomic<int>* lives_;
};

struct LayerWalk {
  const char* label;
  // Runs inside the factory of "catalog"; `other` is a lease of "other".
  std::function<void(tarnix::Pool& pool, tarnix::Shared<Value>& other)> run;
  tarnix::ShareOptions otherOptions;
};

void PrintTo(const LayerWalk& w, std::ostream* os) { *os << w.label; }

const LayerWalk kLayerWalks[] = {
    {"Expire", [](tarnix::Pool& pool, tarnix::Shared<Value>&) { pool.Expire(); }, {}},
    // ShareOptions(idle) ages on every give-back: the release runs the expiry pass.
    {"GiveBackOfALeaseThatAges",
     [](tarnix::Pool&, tarnix::Shared<Value>& other) { other.Release(); },
     tarnix::ShareOptions(1h)},
    // The last lease of an invalidated object runs the pass that deletes it.
    {"GiveBackOfTheLastLeaseOfAnInvalidatedName",
     [](tarnix::Pool& pool, tarnix::Shared<Value>& other) {
       pool.Invalidate("other");
       other.Release();
     },
     {}},
    {"RawPatternRemoval",
     [](tarnix::Pool& pool, tarnix::Shared<Value>&) {
       EXPECT_TRUE(pool.raw().DeleteReadOnlyMatching(""));
     },
     {}},
};

class LayerWalkTest : public ::testing::TestWithParam<LayerWalk> {};

// While the factory runs the walk, another thread asks for "catalog": it waits for the
// build and gets the one object built; the factory's object is filed, built once, and
// deleted once with the pool.
TEST_P(LayerWalkTest, TheFactorysHoldOutlivesTheWalk) {
  const LayerWalk& w = GetParam();
  std::atomic<int> lives{0};
  std::atomic<int> builds{0};
  {
    tarnix::Pool pool;
    auto other = pool.Share<Value>(
        "other", [&] { return std::make_unique<Value>(&lives); }, w.otherOptions);
    Signal building;
    Signal asked;
    const Value* second = nullptr;
    std::unique_ptr<Background> waiter;
    auto lease = pool.Share<Value>("catalog", [&] {
      ++builds;
      waiter.reset(new Background([&] {
        asked.Raise();
        auto got = pool.Share<Value>("catalog", [&] {
          ++builds;
          return std::make_unique<Value>(&lives);
        });
        second = got.get();
      }));
      EXPECT_TRUE(asked.WaitFor());
      EXPECT_TRUE(waiter->IsBlocked());  // it waits for this build
      w.run(pool, other);
      EXPECT_TRUE(waiter->IsBlocked()) << "the walk ended the factory's hold";
      return std::make_unique<Value>(&lives);
    });
    ASSERT_TRUE(waiter->FinishesSoon());
    EXPECT_EQ(1, builds.load());
    EXPECT_EQ(lease.get(), second);
    waiter.reset();
  }
  EXPECT_EQ(0, lives.load());  // none lost, none deleted twice
}

INSTANTIATE_TEST_SUITE_P(Walks, LayerWalkTest, ::testing::ValuesIn(kLayerWalks),
                         [](const auto& info) { return std::string(info.param.label); });

// Invalidate of the name its factory is building would end the build: it is refused, and
// the build goes on; from outside the factory the same call works.
TEST(LayerWalkTest, InvalidateOfTheNameBeingBuiltIsRefused) {
  std::atomic<int> lives{0};
  {
    tarnix::Pool pool;
    tarnix::Errc code = tarnix::Errc::kClosed;
    std::string what;
    auto lease = pool.Share<Value>("catalog", [&] {
      try {
        pool.Invalidate("catalog");
        ADD_FAILURE() << "Invalidate from the factory of its name went through";
      } catch (const tarnix::PoolError& e) {
        code = e.code();
        what = e.what();
      }
      return std::make_unique<Value>(&lives);
    });
    EXPECT_EQ(tarnix::Errc::kRecursiveBuild, code);
    EXPECT_NE(std::string::npos, what.find("Invalidate('catalog')")) << what;
    const Value* first = lease.get();
    auto again = pool.Share<Value>("catalog", [&] { return std::make_unique<Value>(&lives); });
    EXPECT_EQ(first, again.get());  // filed, and not stale

    pool.Invalidate("catalog");
    auto fresh = pool.Share<Value>("catalog", [&] { return std::make_unique<Value>(&lives); });
    EXPECT_NE(first, fresh.get());
  }
  EXPECT_EQ(0, lives.load());
}

}  // namespace
}  // namespace tarnix_test
