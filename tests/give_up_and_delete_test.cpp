// Ending an exclusive hold without an object (GiveUpLock), deleting a checked-out exclusive
// object and freeing its name (DeleteAndUnlock), and the expiry pass on request (AgeReadOnly):
// what waiters see afterwards, the refusals, and that nothing is deleted twice or leaked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::Background;
using tarnix_test::CountedReadOnly;
using tarnix_test::CountedUnique;
using tarnix_test::Error;
using tarnix_test::LogCapture;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::Signal;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;
using ::testing::ElementsAre;

class GiveUpAndDeleteTest : public ::testing::Test {
 protected:
  // Registers a fresh counted object under `name` and keeps it checked out in `spec`.
  void CheckOutNew(UniqueHolder& spec, const char* name) {
    ASSERT_EQ(pool.LockThenGet(spec, name), RP_NOT_PRESENT);
    spec.Hold(new CountedUnique(&tally));
    ASSERT_EQ(pool.Register(spec, name), RP_SUCCESS);
  }

  Tally tally;
  ResourcePool pool;
};

TEST_F(GiveUpAndDeleteTest, GiveUpLockHandsTheNameToAWaiterThatThenBuilds) {
  UniqueHolder spec;
  ASSERT_EQ(pool.LockThenGet(spec, "conn"), RP_NOT_PRESENT);
  RPResult seen = RP_SUCCESS;
  Background waiter([&] {
    UniqueHolder other;
    seen = pool.LockThenGet(other, "conn");
    if (seen == RP_NOT_PRESENT) {
      other.Hold(new CountedUnique(&tally));
      pool.Register(other, "conn");
      pool.ReturnAndUnlock(other);
    }
  });
  EXPECT_TRUE(waiter.IsBlocked());
  EXPECT_EQ(pool.GiveUpLock("conn"), RP_SUCCESS);
  ASSERT_TRUE(waiter.FinishesSoon());
  EXPECT_EQ(seen, RP_NOT_PRESENT);
  EXPECT_EQ(pool.LockThenGet(spec, "conn"), RP_SUCCESS);  // the waiter's object
  EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_EQ(tally.created.load(), 1);
}

TEST_F(GiveUpAndDeleteTest, GiveUpLockRefusesWhatItCannotDo) {
  LogCapture log;
  // Null name: refused like every operation's.
  EXPECT_EQ(pool.GiveUpLock(nullptr), RP_UNAVAILABLE);
  // A name nobody holds, and a name another thread holds: refused, the holder keeps it.
  EXPECT_EQ(pool.GiveUpLock("nobody"), RP_FAILURE);
  Signal holding, done;
  Background holder([&] {
    UniqueHolder spec;
    pool.LockThenGet(spec, "theirs");
    holding.Raise();
    done.WaitFor();
    EXPECT_EQ(pool.GiveUpLock("theirs"), RP_SUCCESS);
  });
  ASSERT_TRUE(holding.WaitFor());
  EXPECT_EQ(pool.GiveUpLock("theirs"), RP_FAILURE);
  UniqueHolder probe;
  const TimeValue past{0, 0};
  EXPECT_EQ(pool.LockThenGet(probe, "theirs", &past), RP_TIMEOUT);  // still held
  done.Raise();
  ASSERT_TRUE(holder.FinishesSoon());
  // A name with an object: refused, and the caller still holds it.
  UniqueHolder spec;
  CheckOutNew(spec, "full");
  EXPECT_EQ(pool.GiveUpLock("full"), RP_FAILURE);
  EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_EQ(tally.destroyed.load(), 0);
  EXPECT_THAT(
      log.entries(),
      ElementsAre(
          Error("ResourcePool::GiveUpLock", "Invalid NULL resource key."),
          Error("ResourcePool::GiveUpLock", "Can't give up a lock the caller does not hold.\n"),
          Error("ResourcePool::GiveUpLock", "Can't give up a lock the caller does not hold.\n"),
          Error("ResourcePool::GiveUpLock", "Can't give up the lock of a name with an object.\n")));
}

TEST_F(GiveUpAndDeleteTest, DeleteAndUnlockDeletesTheObjectOnceAndFreesTheName) {
  UniqueHolder spec;
  CheckOutNew(spec, "conn");
  RPResult seen = RP_SUCCESS;
  Background waiter([&] {
    UniqueHolder other;
    seen = pool.LockThenGet(other, "conn");
    pool.GiveUpLock("conn");
  });
  EXPECT_TRUE(waiter.IsBlocked());
  EXPECT_EQ(pool.DeleteAndUnlock(spec), RP_SUCCESS);
  ASSERT_TRUE(waiter.FinishesSoon());
  EXPECT_EQ(seen, RP_NOT_PRESENT);  // the name is free for a new object
  EXPECT_EQ(spec.held(), nullptr);
  EXPECT_EQ(tally.destroyed.load(), 1);
  // The name works as before: a new object is registered, returned and found.
  CheckOutNew(spec, "conn");
  EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_EQ(pool.LockThenGet(spec, "conn"), RP_SUCCESS);
  EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_EQ(tally.alive(), 1);
}

TEST_F(GiveUpAndDeleteTest, DeleteAndUnlockRefusesAnotherObjectAndDeletesNothing) {
  LogCapture log;
  UniqueHolder spec;
  CheckOutNew(spec, "conn");
  CountedUnique stranger(&tally);
  UniqueHolder wrong(&stranger);
  UniqueHolder empty;
  EXPECT_EQ(pool.DeleteAndUnlock(empty), RP_FAILURE);
  // The stranger's address has no name: its acquire takes the "" name, which is free.
  EXPECT_EQ(pool.DeleteAndUnlock(wrong), RP_FAILURE);
  EXPECT_EQ(tally.destroyed.load(), 0);
  EXPECT_EQ(pool.DeleteAndUnlock(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(),
              ElementsAre(Error("ResourcePool::DeleteAndUnlock", "Can't delete a null object.\n"),
                          Error("ResourcePool::DeleteAndUnlock",
                                "Object at different address when returned.\n")));
}

TEST_F(GiveUpAndDeleteTest, DeleteAndUnlockReleasesTheNameEvenWhenTheDestructorThrows) {
  struct Throwing : RWUniquePoolable {
    ~Throwing() noexcept(false) override { throw std::runtime_error("close failed"); }
  };
  UniqueHolder spec;
  ASSERT_EQ(pool.LockThenGet(spec, "conn"), RP_NOT_PRESENT);
  spec.Hold(new Throwing);
  ASSERT_EQ(pool.Register(spec, "conn"), RP_SUCCESS);
  EXPECT_THROW(pool.DeleteAndUnlock(spec), std::runtime_error);
  Background other([&] {
    UniqueHolder probe;
    EXPECT_EQ(pool.LockThenGet(probe, "conn"), RP_NOT_PRESENT);
    pool.GiveUpLock("conn");
  });
  EXPECT_TRUE(other.FinishesSoon());
}

TEST_F(GiveUpAndDeleteTest, AgeReadOnlyDeletesExpiredObjectsOnly) {
  ReadOnlyHolder old(new CountedReadOnly(&tally));
  ReadOnlyHolder young(new CountedReadOnly(&tally));
  ASSERT_EQ(pool.GetOrLock(old, "old"), RP_NOT_PRESENT);
  ASSERT_EQ(pool.ShareAndUnlock(old, "old"), RP_SUCCESS);
  ASSERT_EQ(pool.GetOrLock(young, "young"), RP_NOT_PRESENT);
  ASSERT_EQ(pool.ShareAndUnlock(young, "young"), RP_SUCCESS);
  ASSERT_EQ(pool.Forget(old), RP_SUCCESS);
  EXPECT_EQ(pool.AgeReadOnly(), RP_SUCCESS);
  EXPECT_EQ(tally.destroyed.load(), 0);  // nothing has expired yet
  ReadOnlyHolder look;
  ASSERT_EQ(pool.GetOrLock(look, "old"), RP_SUCCESS);
  static_cast<CountedReadOnly*>(look.held())->expired = true;
  ASSERT_EQ(pool.Forget(look), RP_SUCCESS);
  EXPECT_EQ(pool.AgeReadOnly(), RP_SUCCESS);
  EXPECT_EQ(tally.destroyed.load(), 1);
  EXPECT_EQ(pool.GetOrLock(look, "old"), RP_NOT_PRESENT);
  EXPECT_EQ(pool.RemoveLock("old"), RP_SUCCESS);
  EXPECT_EQ(pool.Forget(young), RP_SUCCESS);
}

}  // namespace
