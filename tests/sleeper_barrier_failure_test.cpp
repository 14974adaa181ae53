// Entry locks whose releases are plain stores, in a process whose memory barrier starts to
// fail after the first entry was made (a thread under a seccomp filter that refuses
// membarrier): the sleeper whose barrier fails, and every sleeper after it, waits in short
// timed steps and tries the lock after each, so no release can leave it asleep on a free lock;
// the failure is logged once; a timed acquire still gives up at its deadline.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/hand_offs.h"
#include "support/log_capture.h"
#include "support/membarrier_filter.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

TimeValue MillisecondsFromNow(int ms) {
  TimeValue t = timeget();
  t.nsec += static_cast<int64_t>(ms) * 1000000;
  t.sec += t.nsec / 1000000000;
  t.nsec %= 1000000000;
  return t;
}

int64_t MillisecondsSince(const TimeValue& start) {
  const TimeValue now = timeget();
  return (now.sec - start.sec) * 1000 + (now.nsec - start.nsec) / 1000000;
}

// One test, in order: a sleeper whose barrier fails is served and logged, later sleepers of any
// name are served too (one hot name's hand-offs), and a timed acquire gives up in time.
TEST(SleeperBarrierFailureTest, SleepersPollOnceTheBarrierFailed) {
  ResourcePool pool;
  {
    UniqueHolder spec;  // an entry: the release mode is decided by now
    ASSERT_EQ(pool.LockThenGet(spec, "held"), RP_NOT_PRESENT);
    ASSERT_EQ(pool.GiveUpLock("held"), RP_SUCCESS);
  }
  // The library registered for the barrier when its first entry was made, if this can.
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) {
    GTEST_SKIP() << "the process has no memory barrier: releases are sequentially consistent";
  }
  LogCapture log;

  // The name is held; the filtered thread's acquire sleeps, its barrier fails, it polls. It
  // is given 50 ms to spin out and fall asleep once it is about to acquire; on a machine so
  // loaded that it did not (nothing logged), the round is run again.
  for (int round = 0; round < 5 && log.entries().empty(); ++round) {
    const SleeperOutcome sleeper = HandHeldNameToSleeper(
        pool, "held", std::chrono::milliseconds(50), [] { return FailMembarrier(EPERM); });
    ASSERT_TRUE(sleeper.prepared) << "seccomp filter not installed (errno " << errno << ")";
    EXPECT_FALSE(sleeper.tookHeldName);
    EXPECT_TRUE(sleeper.gaveUp);
    EXPECT_TRUE(sleeper.served);
    EXPECT_EQ(sleeper.result, RP_NOT_PRESENT);
  }
  ASSERT_EQ(1u, log.entries().size()) << ::testing::PrintToString(log.entries());
  EXPECT_NE(std::string::npos, log.entries()[0].message.find("memory barrier failed"));

  // Every later sleeper polls (its own barrier would work, but one that relies on the failed
  // sleeper's would not): hand-offs of a hot name, holders now and then keeping it long
  // enough for the others to sleep. A sleeper left asleep would stop the watchdog.
  CountedSession* session = AddHotSession(pool, "hot");
  ASSERT_NE(session, nullptr);
  const HandOffs how{4, 400, 64, std::chrono::microseconds(300)};
  EXPECT_EQ(HandHotNameRound(pool, "hot", how), 0);
  EXPECT_EQ(session->uses, how.threads * how.cycles);
  EXPECT_EQ(1u, log.entries().size()) << "logged once only";

  // A timed acquire of a held name still ends at its deadline, not at a polling step.
  {
    UniqueHolder spec;
    ASSERT_EQ(pool.LockThenGet(spec, "held"), RP_NOT_PRESENT);
  }
  RunThreads(1, [&](int) {
    ::testing::StrictMock<MockUniqueSpec> spec;
    const TimeValue start = timeget();
    const TimeValue deadline = MillisecondsFromNow(30);
    EXPECT_EQ(pool.LockThenGet(spec, "held", &deadline), RP_TIMEOUT);
    EXPECT_GE(MillisecondsSince(start), 29);
  });
  EXPECT_EQ(pool.GiveUpLock("held"), RP_SUCCESS);
}

}  // namespace
}  // namespace tarnix_test
