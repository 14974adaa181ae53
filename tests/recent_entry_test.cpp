// A give-back by object first tries the entry that the returning thread took the object out of
// (the store's note of it), and takes it only where the object's name table would lead too:
// an object filed under a second name goes back by that name, as before; and a thread that
// takes shares and gives them back while expiry passes delete the objects and new ones are
// filed under the name (at the same addresses, often) always ends in an outcome the pool
// allows, with nothing read after it was freed (AddressSanitizer) and no race (TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

TEST(RecentEntryTest, ExclusiveGiveBackGoesByTheObjectsNameAfterItWasFiledUnderAnother) {
  LogCapture log;
  Tally tally;
  ResourcePool pool;
  auto* object = new CountedUnique(&tally);
  UniqueHolder spec;
  for (const char* name : {"first", "second"}) {
    ASSERT_EQ(pool.LockThenGet(spec, name), RP_NOT_PRESENT);
    spec.Hold(object);
    ASSERT_EQ(pool.Register(spec, name), RP_SUCCESS);
    ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  }
  // Checked out of "first" by this thread; the object's name is "second" now, so the
  // give-back takes and lets go of "second", and "first" stays held.
  ASSERT_EQ(pool.LockThenGet(spec, "first"), RP_SUCCESS);
  ASSERT_EQ(spec.held(), object);
  ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  RPResult other = RP_FAILURE;
  RunThreads(1, [&](int) {
    UniqueHolder probe;
    const TimeValue past{0, 0};
    other = pool.LockThenGet(probe, "first", &past);
    if (other == RP_SUCCESS) pool.ReturnAndUnlock(probe);
  });
  EXPECT_EQ(other, RP_TIMEOUT);
  // "first" gets an object of its own, so that each object is filed under one name at the end.
  auto* own = new CountedUnique(&tally);
  spec.Hold(own);
  ASSERT_EQ(pool.Register(spec, "first"), RP_SUCCESS);
  ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
}

TEST(RecentEntryTest, SharesGivenBackByTheirTakerWhileExpiryPassesDeleteAndNamesAreRefiled) {
  constexpr int kRounds = 300;
  const std::string name = "refiled-" + std::string(40, 'n');
  LogCapture log;
  Tally tally;
  ResourcePool pool;
  std::atomic<bool> done{false};
  int outcomes[2] = {0, 0};  // [0]: the share came back, [1]: the object was gone already
  RunThreads(2, [&](int i) {
    if (i == 1) {
      while (!done.load()) pool.AgeReadOnly();
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      auto* object = new CountedReadOnly(&tally, round);
      ReadOnlyHolder depositor(object);
      ASSERT_EQ(pool.Put(depositor, name.c_str()), RP_SUCCESS);
      ReadOnlyHolder reader;
      ASSERT_EQ(pool.GetOrLock(reader, name.c_str()), RP_SUCCESS);  // not expired yet
      // From here a pass may delete it at any moment (with the share out), and the next
      // round may file a new object at its address.
      object->expired = true;
      const RPResult returned = pool.Forget(reader);
      ASSERT_TRUE(returned == RP_SUCCESS || returned == RP_FAILURE) << returned;
      ++outcomes[returned == RP_SUCCESS ? 0 : 1];
      while (tally.destroyed.load() != round + 1) pool.AgeReadOnly();
    }
    done = true;
  });
  EXPECT_EQ(tally.alive(), 0);
  EXPECT_GT(outcomes[0] + outcomes[1], 0);
}

}  // namespace
}  // namespace tarnix_test
