// Entry locks with plain releases in a forked child: the child inherits the release mode its
// parent decided, so its first sleepers run the process memory barrier in a process the
// parent registered. Each case forks a child that hands a held name to a sleeper and one hot
// name round several threads (holders now and then keeping it long enough for the others to
// sleep); with a seccomp filter that makes membarrier fail in the child, its sleepers poll and
// the failure is logged once. A sleeper left asleep on a free lock hangs the child: the parent
// waits for it a bounded time and then kills it.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::UniqueHolder;

// The child's ways to fail, as its exit status.
enum ChildStatus {
  kServed = 0,
  kNoFilter = 10,  // the seccomp filter could not be installed
  kWrongUses = 11,
  kWrongLog = 12,
  kWrongResult = 13,
};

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

// The child's work; returns its exit status. Uses no gtest assertion (they would not reach
// the parent).
int ChildHandsNamesOver(bool failBarrier) {
  if (failBarrier && !FailMembarrierOnThisThread()) return kNoFilter;
  tarnix_test::LogCapture log;
  ResourcePool pool;

  // A held name: the sleeper spins out and sleeps (its barrier runs, or fails), then is served.
  {
    UniqueHolder holder;
    if (pool.LockThenGet(holder, "held") != RP_NOT_PRESENT) return kWrongResult;
    std::atomic<bool> served{false};
    std::atomic<int> result{RP_SUCCESS};
    std::thread sleeper([&] {
      UniqueHolder spec;
      result = pool.LockThenGet(spec, "held");
      served = true;
      pool.GiveUpLock("held");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (served.load()) return kWrongResult;  // took a held name
    if (pool.GiveUpLock("held") != RP_SUCCESS) return kWrongResult;
    sleeper.join();
    if (result.load() != RP_NOT_PRESENT) return kWrongResult;
  }

  // One hot name, handed round.
  struct Session : RWUniquePoolable {
    int uses = 0;
  };
  auto* session = new Session;
  {
    UniqueHolder spec(session);
    if (pool.Register(spec, "hot") != RP_SUCCESS) return kWrongResult;
    if (pool.ReturnAndUnlock(spec) != RP_SUCCESS) return kWrongResult;
  }
  constexpr int kThreads = 4;
  constexpr int kCycles = 300;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      UniqueHolder spec;
      for (int i = 0; i < kCycles && !wrong.load(); ++i) {
        if (pool.LockThenGet(spec, "hot") != RP_SUCCESS) {
          wrong = true;
          return;
        }
        ++static_cast<Session*>(spec.GetObject())->uses;
        if ((i + t) % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (pool.ReturnAndUnlock(spec) != RP_SUCCESS) wrong = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (wrong.load()) return kWrongResult;
  if (session->uses != kThreads * kCycles) return kWrongUses;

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
