// The timed forms of LockThenGet and GetOrLock: a try (deadline already past) and a bounded
// wait both answer RP_TIMEOUT while another thread holds the name, touching no spec and
// leaving nothing held; a holder that lets go in time lets the waiter in; a null deadline and
// a lock the caller already holds behave as the plain forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::Background;
using tarnix_test::CountedReadOnly;
using tarnix_test::CountedUnique;
using tarnix_test::MockReadOnlySpec;
using tarnix_test::MockUniqueSpec;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::Signal;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;

TimeValue After(int64_t ms) {
  TimeValue t = timeget();
  t.nsec += ms * 1000000;
  t.sec += t.nsec / 1000000000;
  t.nsec %= 1000000000;
  return t;
}

// One kind's timed acquire on the name "n", with a fresh spec.
struct Kind {
  const char* label;
  // Takes the name's lock (a builder's hold) on the calling thread.
  std::function<void(ResourcePool&)> hold;
  // Ends that hold without an object.
  std::function<void(ResourcePool&)> release;
  // A timed acquire with a strict spec that allows no call.
  std::function<RPResult(ResourcePool&, const TimeValue*)> timedStrict;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"exclusive",
       [](ResourcePool& pool) {
         UniqueHolder spec;
         EXPECT_EQ(pool.LockThenGet(spec, "n"), RP_NOT_PRESENT);
       },
       [](ResourcePool& pool) { EXPECT_EQ(pool.GiveUpLock("n"), RP_SUCCESS); },
       [](ResourcePool& pool, const TimeValue* deadline) {
         ::testing::StrictMock<MockUniqueSpec> spec;
         return pool.LockThenGet(spec, "n", deadline);
       }},
      {"read-only",
       [](ResourcePool& pool) {
         ReadOnlyHolder spec;
         EXPECT_EQ(pool.GetOrLock(spec, "n"), RP_NOT_PRESENT);
       },
       [](ResourcePool& pool) { EXPECT_EQ(pool.RemoveLock("n"), RP_SUCCESS); },
       [](ResourcePool& pool, const TimeValue* deadline) {
         ::testing::StrictMock<MockReadOnlySpec> spec;
         return pool.GetOrLock(spec, "n", deadline);
       }},
  };
  return kinds;
}

TEST(TimedAcquireTest, RunsOutWhileAnotherThreadHoldsTheName) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.label);
    ResourcePool pool;
    Signal holding, done;
    Background holder([&] {
      kind.hold(pool);
      holding.Raise();
      done.WaitFor();
      kind.release(pool);
    });
    ASSERT_TRUE(holding.WaitFor());
    const TimeValue past{0, 0};
    EXPECT_EQ(kind.timedStrict(pool, &past), RP_TIMEOUT);
    const TimeValue soon = After(30);
    EXPECT_EQ(kind.timedStrict(pool, &soon), RP_TIMEOUT);
    done.Raise();  // the holder lets go: the timed-out callers held nothing that stops it
    ASSERT_TRUE(holder.FinishesSoon());
    // Now free: a try gets the builder's hold at once.
    EXPECT_EQ(kind.timedStrict(pool, &past), RP_NOT_PRESENT);
    kind.release(pool);
  }
}

TEST(TimedAcquireTest, AWaiterGetsTheNameWhenTheHolderLetsGoInTime) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.label);
    ResourcePool pool;
    kind.hold(pool);
    RPResult seen = RP_SUCCESS;
    Background waiter([&] {
      const TimeValue later = After(20000);
      seen = kind.timedStrict(pool, &later);
      if (seen == RP_NOT_PRESENT) kind.release(pool);
    });
    EXPECT_TRUE(waiter.IsBlocked());
    kind.release(pool);
    ASSERT_TRUE(waiter.FinishesSoon());
    EXPECT_EQ(seen, RP_NOT_PRESENT);
  }
}

TEST(TimedAcquireTest, HitsAndTheCallersOwnHoldAnswerAsThePlainForms) {
  Tally tally;
  ResourcePool pool;
  const TimeValue past{0, 0};
  // Exclusive: a free object is checked out by a try; the holder's try succeeds at once.
  UniqueHolder unique;
  ASSERT_EQ(pool.LockThenGet(unique, "u", &past), RP_NOT_PRESENT);
  EXPECT_EQ(pool.LockThenGet(unique, "u", &past), RP_NOT_PRESENT);  // held by this thread
  unique.Hold(new CountedUnique(&tally));
  ASSERT_EQ(pool.Register(unique, "u"), RP_SUCCESS);
  ASSERT_EQ(pool.ReturnAndUnlock(unique), RP_SUCCESS);
  EXPECT_EQ(pool.LockThenGet(unique, "u", &past), RP_SUCCESS);
  EXPECT_EQ(static_cast<CountedUnique*>(unique.held())->checkouts.load(), 1);
  EXPECT_EQ(pool.ReturnAndUnlock(unique), RP_SUCCESS);
  // Read-only: a try hits and takes a share, calling OnShare; a null deadline is the plain form.
  ReadOnlyHolder shared(new CountedReadOnly(&tally));
  ASSERT_EQ(pool.GetOrLock(shared, "r", nullptr), RP_NOT_PRESENT);
  ASSERT_EQ(pool.ShareAndUnlock(shared, "r"), RP_SUCCESS);
  ReadOnlyHolder second;
  EXPECT_EQ(pool.GetOrLock(second, "r", &past), RP_SUCCESS);
  EXPECT_EQ(second.held(), shared.held());
  EXPECT_EQ(static_cast<CountedReadOnly*>(second.held())->shares.load(), 2);
  EXPECT_EQ(pool.Forget(second), RP_SUCCESS);
  EXPECT_EQ(pool.Forget(shared), RP_SUCCESS);
  // Null names: refused as the plain forms refuse them.
  tarnix_test::LogCapture log;
  EXPECT_EQ(pool.LockThenGet(unique, nullptr, &past), RP_UNAVAILABLE);
  EXPECT_EQ(pool.GetOrLock(shared, nullptr, &past), RP_UNAVAILABLE);
}

}  // namespace
