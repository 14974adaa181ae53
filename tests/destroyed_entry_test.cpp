// Entries destroyed while other threads wait for their lock: by RemoveLock, ForgetAndDelete,
// the pattern removal and the expiry pass. Every waiter must end up on the name's new entry,
// never on the destroyed one, and nothing may be freed while a waiter can still reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using ::testing::IsEmpty;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWaiters = 8;
constexpr char kName[] = "contested";
constexpr char kPassName[] = "~pass";
constexpr int kRemovedId = 1;  // the object of the entry that the holder destroys
constexpr int kBuiltId = 2;    // objects that waiters build afterwards

constexpr auto kArrivalLimit = 5s;
constexpr auto kRoundLimit = std::chrono::milliseconds(10s);
constexpr int kStressRounds = 200;
constexpr auto kStressTime = 2s;

// An object whose destructor runs a hook first. The walks delete an object with its entry's
// lock held (and every table lock), so the hook runs while the walk holds the name.
class HookedDeletion : public CountedReadOnly {
 public:
  HookedDeletion(Tally* tally, std::function<void()> hook)
      : CountedReadOnly(tally, kRemovedId), hook_(std::move(hook)) {}
  ~HookedDeletion() override { hook_(); }

 private:
  std::function<void()> hook_;
};

// A holder whose second GetObject of an armed operation runs a hook first: in ForgetAndDelete
// that is the comparison, made while the operation holds the name's lock.
class PausingHolder : public ReadOnlyHolder {
 public:
  using ReadOnlyHolder::ReadOnlyHolder;
  void ArmSecondRead(std::function<void()> hook) {
    reads_ = 0;
    hook_ = std::move(hook);
  }
  ReadOnlyPoolable* GetObject() override {
    if (++reads_ == 2 && hook_) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return ReadOnlyHolder::GetObject();
  }

 private:
  int reads_ = 0;
  std::function<void()> hook_;
};

// One round: a holder takes the name, kWaiters threads pile up on it, the holder destroys the
// name's entry, and the waiters carry on by their plan.
struct Round {
  Round(std::chrono::milliseconds pause, bool checkBlocked)
      : pause(pause), checkBlocked(checkBlocked) {}

  // Called by the holder while it holds the name: lets the waiters go, waits until all of them
  // are about to acquire the name, and goes on holding it for the pause.
  void WaitForWaiters() {
    held = true;
    const auto deadline = Clock::now() + kArrivalLimit;
    while (arrived.load() < kWaiters && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(arrived.load(), kWaiters) << "not every waiter started";
    std::this_thread::sleep_for(pause);
    if (checkBlocked) {
      EXPECT_EQ(through.load(), 0) << "a waiter got through while the name was held";
    }
  }

  const std::chrono::milliseconds pause;
  const bool checkBlocked;
  std::atomic<bool> held{false};
  std::atomic<int> arrived{0};  // waiters about to acquire
  std::atomic<int> through{0};  // waiters whose acquire returned
  std::atomic<int> inside{0};   // waiters that believe they hold the name right now
  std::atomic<int> misses{0};
  std::atomic<int> hits{0};
};

// What a waiter does once it gets through: give the name up at once, or build the object and
// share it with the waiters after it.
enum class WaiterPlan { kGiveUp, kBuild };

class DestroyedEntryTest;

struct Removal {
  const char* label;
  // Run by the holder: takes the name, calls WaitForWaiters while holding it, then destroys
  // the name's entry.
  void (DestroyedEntryTest::*holdAndRemove)(Round& round);
};

void PrintTo(const Removal& removal, std::ostream* os) { *os << removal.label; }

class DestroyedEntryTest : public ::testing::TestWithParam<std::tuple<Removal, WaiterPlan>> {
 public:
  void ByRemoveLock(Round& round) {
    ReadOnlyHolder spec;
    ASSERT_EQ(pool.GetOrLock(spec, kName), RP_NOT_PRESENT);
    round.WaitForWaiters();
    EXPECT_EQ(pool.RemoveLock(kName), RP_SUCCESS);
  }

  // The walks pass over names their caller holds, so the walk itself is the holder here: the
  // filed object's destructor, which the walk runs with the entry's lock held, lets the
  // waiters pile up on that lock (found without the table's locks, which the walk holds) or
  // on the table.
  void ByPatternRemoval(Round& round) {
    ReadOnlyHolder depositor(new HookedDeletion(&tally, [&round] { round.WaitForWaiters(); }));
    ASSERT_EQ(pool.Put(depositor, kName), RP_SUCCESS);
    EXPECT_TRUE(pool.DeleteReadOnlyMatching(kName));
  }

  // The holder has the only share; ForgetAndDelete gives it back and deletes the object and
  // the entry, with the waiters piled up during its comparison.
  void ByForgetAndDelete(Round& round) {
    PausingHolder spec;
    ASSERT_EQ(pool.GetOrLock(spec, kName), RP_NOT_PRESENT);
    spec.Hold(new CountedReadOnly(&tally, kRemovedId));
    ASSERT_EQ(pool.ShareAndUnlock(spec, kName), RP_SUCCESS);
    spec.ArmSecondRead([&round] { round.WaitForWaiters(); });
    EXPECT_EQ(pool.ForgetAndDelete(spec), RP_SUCCESS);
  }

  // As ByPatternRemoval, with the pass deleting the expired object.
  void ByExpiryPass(Round& round) {
    auto* object = new HookedDeletion(&tally, [&round] { round.WaitForWaiters(); });
    object->expired = true;
    ReadOnlyHolder depositor(object);
    ASSERT_EQ(pool.Put(depositor, kName), RP_SUCCESS);
    RunExpiryPass();
  }

 protected:
  WaiterPlan plan() const { return std::get<1>(GetParam()); }

  // Runs one expiry pass from the calling thread, by giving back a share of a long-lived
  // object under a name of its own.
  void RunExpiryPass() {
    ReadOnlyHolder spec;
    if (pool.GetOrLock(spec, kPassName) == RP_NOT_PRESENT) {
      spec.Hold(new CountedReadOnly(&passTally));
      ASSERT_EQ(pool.ShareAndUnlock(spec, kPassName), RP_SUCCESS);
    }
    pool.ForgetAndAge(spec);
  }

  void Wait(Round& round) {
    const auto deadline = Clock::now() + kArrivalLimit;
    while (!round.held.load() && Clock::now() < deadline) std::this_thread::yield();
    ++round.arrived;
    ReadOnlyHolder spec;
    const RPResult got = pool.GetOrLock(spec, kName);
    ++round.through;
    if (got == RP_NOT_PRESENT) {
      ++round.misses;
      EXPECT_EQ(round.inside.fetch_add(1), 0) << "two threads hold the name at once";
      std::this_thread::sleep_for(round.checkBlocked ? 1ms : 0ms);
      --round.inside;
      if (plan() == WaiterPlan::kGiveUp) {
        EXPECT_EQ(pool.RemoveLock(kName), RP_SUCCESS);
        return;
      }
      spec.Hold(new CountedReadOnly(&tally, kBuiltId));
      EXPECT_EQ(pool.ShareAndUnlock(spec, kName), RP_SUCCESS);
    } else {
      ASSERT_EQ(got, RP_SUCCESS);
      ++round.hits;
      EXPECT_EQ(static_cast<CountedReadOnly*>(spec.held())->id(), kBuiltId)
          << "a share of the destroyed entry's object";
      if (plan() == WaiterPlan::kGiveUp) {
        ADD_FAILURE() << "a share although nobody built";
        return;
      }
    }
    EXPECT_EQ(pool.ForgetAndDelete(spec), RP_SUCCESS);
  }

  // Runs a round and checks what every round must leave: each waiter got through once, as a
  // builder (a miss) or a reader of what a builder built, and every object is deleted.
  void RunRound(Round& round) {
    const Removal& removal = std::get<0>(GetParam());
    RunThreads(
        1 + kWaiters,
        [&](int i) {
          if (i == 0) {
            (this->*removal.holdAndRemove)(round);
          } else {
            Wait(round);
          }
        },
        kRoundLimit);
    EXPECT_EQ(round.through.load(), kWaiters);
    if (plan() == WaiterPlan::kGiveUp) {
      EXPECT_EQ(round.misses.load(), kWaiters) << "every waiter gets the miss in its turn";
    } else {
      EXPECT_GE(round.misses.load(), 1);
      EXPECT_EQ(round.misses.load() + round.hits.load(), kWaiters);
    }
    EXPECT_EQ(tally.created.load(), tally.destroyed.load()) << "an object was not deleted once";
  }

  Tally tally;      // the destroyed entries' objects and the waiters' objects
  Tally passTally;  // the object that lets a thread run an expiry pass
  LogCapture log;
  ResourcePool pool;
};

const Removal kRemovals[] = {
    {"RemoveLock", &DestroyedEntryTest::ByRemoveLock},
    {"ForgetAndDelete", &DestroyedEntryTest::ByForgetAndDelete},
    {"PatternRemoval", &DestroyedEntryTest::ByPatternRemoval},
    {"ExpiryPass", &DestroyedEntryTest::ByExpiryPass},
};

// The holder keeps the name long enough for every waiter to block, then destroys the entry;
// the waiters take the name's new entry one after another.
TEST_P(DestroyedEntryTest, BlockedWaitersEachEndUpOnTheNamesNewEntry) {
  Round round(100ms, /*checkBlocked=*/true);
  RunRound(round);
  EXPECT_THAT(log.entries(), IsEmpty());
  log.Clear();
  pool.ReportContents();
  for (const std::string& line : log.messages()) {
    EXPECT_NE(line.rfind(std::string(" ReadOnly ") + kName + " ", 0), 0u)
        << "the last waiter's removal left an entry";
  }
}

// The same race many times over, with the waiters caught at every stage of their acquire:
// before the table step, between it and the wait, and in the wait.
TEST_P(DestroyedEntryTest, RepeatedDestructionsUnderWaitersStayConsistent) {
  const auto end = Clock::now() + kStressTime;
  for (int i = 0; i < kStressRounds && Clock::now() < end && !HasFailure(); ++i) {
    Round round(i % 2 == 0 ? 0ms : 1ms, /*checkBlocked=*/false);
    RunRound(round);
  }
  EXPECT_THAT(log.entries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnly, DestroyedEntryTest,
    ::testing::Combine(::testing::ValuesIn(kRemovals),
                       ::testing::Values(WaiterPlan::kGiveUp, WaiterPlan::kBuild)),
    [](const ::testing::TestParamInfo<std::tuple<Removal, WaiterPlan>>& info) {
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) == WaiterPlan::kGiveUp ? "_WaitersGiveUp" : "_WaitersBuild");
    });

// The same at the store: each waiter's acquire returns a fresh entry, without an object, whose
// lock the waiter holds; the waiter passes the name on by removing that entry in turn.
struct StoreRemoval {
  const char* label;
  void (*remove)(ResourcePoolOpaque& store, RPReadOnlyPoolEntry* held, Tally& tally);
};

void PrintTo(const StoreRemoval& removal, std::ostream* os) { *os << removal.label; }

const StoreRemoval kStoreRemovals[] = {
    {"ByName", [](ResourcePoolOpaque& store, RPReadOnlyPoolEntry*,
                  Tally&) { EXPECT_TRUE(store.DeleteReadOnlyEntry(kName)); }},
    // The walks (pattern removal, expiry pass) pass over an entry that their caller holds,
    // so they destroy only entries whose lock is free: waiters meet such an entry only when
    // they race with the walk, which the stress rounds above cover.
};

class StoreDestroyedEntryTest : public ::testing::TestWithParam<StoreRemoval> {};

TEST_P(StoreDestroyedEntryTest, EveryWaiterReturnsTheNewEntryHeldByItself) {
  Tally tally;
  ResourcePoolOpaque store;
  Round round(100ms, /*checkBlocked=*/true);
  RunThreads(
      1 + kWaiters,
      [&](int i) {
        if (i == 0) {
          RPReadOnlyPoolEntry* held = store.GetReadOnlyEntryAndLock(kName);
          round.WaitForWaiters();
          GetParam().remove(store, held, tally);
          return;
        }
        const auto deadline = Clock::now() + kArrivalLimit;
        while (!round.held.load() && Clock::now() < deadline) std::this_thread::yield();
        ++round.arrived;
        RPReadOnlyPoolEntry* entry = store.GetReadOnlyEntryAndLock(kName);
        ++round.through;
        EXPECT_EQ(round.inside.fetch_add(1), 0) << "two threads hold the name at once";
        EXPECT_EQ(entry->owner.load(), GetMyThreadID());
        EXPECT_EQ(entry->object, nullptr);
        EXPECT_EQ(entry->shareCount, 0);
        std::this_thread::sleep_for(1ms);
        --round.inside;
        EXPECT_TRUE(store.DeleteReadOnlyEntry(kName));
      },
      kRoundLimit);
  EXPECT_EQ(round.through.load(), kWaiters);
  EXPECT_EQ(tally.destroyed.load(), tally.created.load());
  EXPECT_FALSE(store.DeleteReadOnlyEntry(kName)) << "the last waiter's removal left an entry";
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, StoreDestroyedEntryTest, ::testing::ValuesIn(kStoreRemovals),
                         [](const ::testing::TestParamInfo<StoreRemoval>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace tarnix_test
