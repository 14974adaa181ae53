// Entry locks whose releases are plain stores, in a process whose memory barrier starts to
// fail after the first entry was made (a thread under a seccomp filter that refuses
// membarrier): the sleeper whose barrier fails, and every sleeper after it, waits in short
// timed steps and tries the lock after each, so no release can leave it asleep on a free lock;
// the failure is logged once; a timed acquire still gives up at its deadline.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::MockUniqueSpec;
using tarnix_test::RunThreads;
using tarnix_test::UniqueHolder;

// Every membarrier call of the calling thread (and of threads it makes) fails from here on.
bool FailMembarrierOnThisThread() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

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
  tarnix_test::LogCapture log;

  // The name is held; the filtered thread's acquire sleeps, its barrier fails, it polls. It
  // is given 50 ms to spin out and fall asleep once it is about to acquire; on a machine so
  // loaded that it did not (nothing logged), the round is run again.
  for (int round = 0; round < 5 && log.entries().empty(); ++round) {
    UniqueHolder holder;
    ASSERT_EQ(pool.LockThenGet(holder, "held"), RP_NOT_PRESENT);
    std::atomic<bool> filtered{false};
    std::atomic<bool> trying{false};
    std::atomic<bool> served{false};
    std::thread sleeper([&] {
      filtered = FailMembarrierOnThisThread();
      trying = true;
      if (!filtered) return;
      UniqueHolder spec;
      EXPECT_EQ(pool.LockThenGet(spec, "held"), RP_NOT_PRESENT);
      served = true;
      EXPECT_EQ(pool.GiveUpLock("held"), RP_SUCCESS);
    });
    while (!trying.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(served.load()) << "took a held name";
    EXPECT_EQ(pool.GiveUpLock("held"), RP_SUCCESS);
    sleeper.join();
    ASSERT_TRUE(filtered.load()) << "seccomp filter not installed (errno " << errno << ")";
    EXPECT_TRUE(served.load());
  }
  ASSERT_EQ(1u, log.entries().size()) << ::testing::PrintToString(log.entries());
  EXPECT_NE(std::string::npos, log.entries()[0].message.find("memory barrier failed"));

  // Every later sleeper polls (its own barrier would work, but one that relies on the failed
  // sleeper's would not): hand-offs of a hot name, holders now and then keeping it long
  // enough for the others to sleep. A sleeper left asleep would stop the watchdog.
  struct Session : RWUniquePoolable {
    int uses = 0;
  };
  auto* session = new Session;
  {
    UniqueHolder spec(session);
    ASSERT_EQ(pool.Register(spec, "hot"), RP_SUCCESS);
    ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  }
  constexpr int kThreads = 4;
  constexpr int kCycles = 400;
  RunThreads(kThreads, [&](int t) {
    UniqueHolder spec;
    for (int i = 0; i < kCycles; ++i) {
      ASSERT_EQ(pool.LockThenGet(spec, "hot"), RP_SUCCESS);
      ++static_cast<Session*>(spec.GetObject())->uses;
      if ((i + t) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
    }
  });
  EXPECT_EQ(session->uses, kThreads * kCycles);
  EXPECT_EQ(1u, log.entries().size()) << "logged once only";

  // A timed acquire of a held name still ends at its deadline, not at a polling step.
  {
    UniqueHolder spec;
    ASSERT_EQ(pool.LockThenGet(spec, "held"), RP_NOT_PRESENT);
  }
  std::thread timed([&] {
    ::testing::StrictMock<MockUniqueSpec> spec;
    const TimeValue start = timeget();
    const TimeValue deadline = MillisecondsFromNow(30);
    EXPECT_EQ(pool.LockThenGet(spec, "held", &deadline), RP_TIMEOUT);
    EXPECT_GE(MillisecondsSince(start), 29);
  });
  timed.join();
  EXPECT_EQ(pool.GiveUpLock("held"), RP_SUCCESS);
}

}  // namespace
