// Giving a share back while another thread's expiry pass deletes the object. The expiry pass
// deletes an expired object whatever its share count, and erases the object's name with it;
// a return that found the name just before must not read the erased name (or the entry that
// went with it) afterwards. The race is run many times; AddressSanitizer sees any read of
// freed memory, and every return must end in one of the two outcomes the pool allows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

constexpr int kRounds = 300;

// The names are longer than any short-string buffer, so a copy of one lives on the heap,
// where a read after it is freed is seen.
const std::string kShared = "shared-catalog-" + std::string(48, 'x');
const std::string kPassName = "pass-" + std::string(48, 'y');

TEST(ReturnRaceTest, ReturnsRacingAnExpiryPassThatDeletesTheObject) {
  LogCapture log;
  Tally tally;
  Tally passTally;
  ResourcePool pool;

  // The object that lets the second thread run expiry passes; it never expires.
  ReadOnlyHolder passer(new CountedReadOnly(&passTally));
  ASSERT_EQ(pool.Put(passer, kPassName.c_str()), RP_SUCCESS);

  int outcomes[2] = {0, 0};  // [0]: the share came back, [1]: the object was already gone
  for (int round = 0; round < kRounds; ++round) {
    auto* object = new CountedReadOnly(&tally, round);
    ReadOnlyHolder depositor(object);
    ASSERT_EQ(pool.Put(depositor, kShared.c_str()), RP_SUCCESS);
    ReadOnlyHolder reader;
    ASSERT_EQ(pool.GetOrLock(reader, kShared.c_str()), RP_SUCCESS);
    object->expired = true;  // the next pass deletes it, share or not

    std::atomic<RPResult> returned{-1};
    RunThreads(2, [&](int i) {
      if (i == 0) {
        returned = pool.Forget(reader);
      } else {
        ReadOnlyHolder spec;
        ASSERT_EQ(pool.GetOrLock(spec, kPassName.c_str()), RP_SUCCESS);
        pool.ForgetAndAge(spec);
      }
    });
    // Either the share came back before the pass, or the pass deleted the object first and
    // the return found nothing under its (now empty) name.
    ASSERT_TRUE(returned == RP_SUCCESS || returned == RP_FAILURE) << returned;
    ++outcomes[returned == RP_SUCCESS ? 0 : 1];
    // Make sure the object is gone before the next round files a new one under the name.
    ReadOnlyHolder spec;
    ASSERT_EQ(pool.GetOrLock(spec, kPassName.c_str()), RP_SUCCESS);
    pool.ForgetAndAge(spec);
    ASSERT_EQ(tally.destroyed.load(), round + 1);
  }
  // Only "nothing to give back" complaints may have been logged.
  for (const LogEntry& entry : log.entries()) {
    EXPECT_EQ(entry.level, TRCLogLevel::NonFatalError);
    EXPECT_EQ(entry.origin, "ResourcePool::Return");
    EXPECT_EQ(entry.message, "Can't return nonexistent resource.\n");
  }
  EXPECT_EQ(outcomes[0] + outcomes[1], kRounds);
}

}  // namespace
}  // namespace tarnix_test
