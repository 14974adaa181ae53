// Entry locks with plain releases in a forked child: the child inherits the release mode its
// parent decided, so its first sleepers run the process memory barrier in a process the
// parent registered. Each case forks a child that hands a held name to a sleeper and one hot
// name round several threads (holders now and then keeping it long enough for the others to
// sleep); with a seccomp filter that makes membarrier fail in the child, its sleepers poll and
// the failure is logged once. A sleeper left asleep on a free lock hangs the child: the parent
// waits for it a bounded time and then kills it.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/hand_offs.h"
#include "support/log_capture.h"
#include "support/membarrier_filter.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

// The child's ways to fail, as its exit status.
enum ChildStatus {
  kServed = 0,
  kNoFilter = 10,  // the seccomp filter could not be installed
  kWrongUses = 11,
  kWrongLog = 12,
  kWrongResult = 13,
};

// The child's work; returns its exit status. Uses no gtest assertion (they would not reach
// the parent).
int ChildHandsNamesOver(bool failBarrier) {
  if (failBarrier && !FailMembarrier(EPERM)) return kNoFilter;
  LogCapture log;
  ResourcePool pool;

  // A held name: the sleeper spins out and sleeps (its barrier runs, or fails), then is served.
  const SleeperOutcome sleeper = HandHeldNameToSleeper(pool, "held", std::chrono::milliseconds(30));
  if (sleeper.tookHeldName || !sleeper.gaveUp || !sleeper.served ||
      sleeper.result != RP_NOT_PRESENT) {
    return kWrongResult;
  }

  // One hot name, handed round.
  CountedSession* session = AddHotSession(pool, "hot");
  if (session == nullptr) return kWrongResult;
  const HandOffs how{4, 300, 32, std::chrono::microseconds(300)};
  if (HandHotNameRound(pool, "hot", how) != 0) return kWrongResult;
  if (session->uses != how.threads * how.cycles) return kWrongUses;

  size_t failures = 0;
  for (const auto& entry : log.entries()) {
    failures += entry.message.find("memory barrier failed") != std::string::npos;
  }
  if (failures != (failBarrier ? 1u : 0u) || failures != log.entries().size()) return kWrongLog;
  return kServed;
}

// Forks a child that runs ChildHandsNamesOver and waits up to 20 s for it; -1 if it hung
// (and was killed), else its exit status.
int RunChild(bool failBarrier) {
  const pid_t child = fork();
  if (child == 0) _exit(ChildHandsNamesOver(failBarrier));
  if (child < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(SleeperBarrierForkTest, ForkedChildrenServeEverySleeper) {
  {
    // An entry in the parent: the release mode is decided here, before the fork.
    ResourcePool pool;
    UniqueHolder spec;
    ASSERT_EQ(pool.LockThenGet(spec, "decide"), RP_NOT_PRESENT);
    ASSERT_EQ(pool.GiveUpLock("decide"), RP_SUCCESS);
  }
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) {
    GTEST_SKIP() << "the process has no memory barrier: releases are sequentially consistent";
  }
  struct Case {
    const char* what;
    bool failBarrier;
  };
  const Case cases[] = {
      {"child's barrier works", false},
      {"child's barrier fails (seccomp): its sleepers poll", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunChild(c.failBarrier), kServed) << c.what << " (-1: a sleeper was left asleep)";
  }
}

}  // namespace
}  // namespace tarnix_test
