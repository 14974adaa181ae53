// Waits that name their holder, and wait cycles. A thread that sleeps for a name longer than
// the pool's threshold warns (kind, name, holder, how long the holder has held it), again at
// each further threshold, and once when its wait ends; waits are counted either way. In
// checked mode a wait that closes a cycle of waits between threads is reported with the
// whole cycle. The cycles are made with the store's timed acquires, so that they end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> WarningsOf(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const LogEntry& e : log.entries()) {
    if (e.level == TRCLogLevel::Warning) texts.push_back(e.message);
  }
  return texts;
}

// `waiters` threads wait for an exclusive name that this thread holds for about `holdMs`.
struct Waits {
  int64_t holder = 0;
  std::vector<int64_t> waiters;
};

Waits HoldWhileOthersWait(ResourcePool& pool, int waiters, int holdMs,
                          const char* name = "session") {
  Waits w;
  w.holder = GetMyThreadID();
  struct Session : RWUniquePoolable {};
  UniqueHolder spec;
  EXPECT_EQ(RP_NOT_PRESENT, pool.LockThenGet(spec, name));
  spec.Hold(new Session);  // the pool deletes it
  EXPECT_EQ(RP_SUCCESS, pool.Register(spec, name));
  std::vector<int64_t> ids(waiters);
  std::vector<std::unique_ptr<Background>> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.push_back(std::make_unique<Background>([&pool, &ids, i, name] {
      ids[i] = GetMyThreadID();
      UniqueHolder mine;
      EXPECT_EQ(RP_SUCCESS, pool.LockThenGet(mine, name));
      EXPECT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(mine));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  EXPECT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(spec));
  for (auto& t : threads) EXPECT_TRUE(t->FinishesSoon());
  threads.clear();
  w.waiters = ids;
  return w;
}

class LongWaitTest : public ::testing::TestWithParam<int> {};

TEST_P(LongWaitTest, EachWaiterWarnsAtEveryThresholdNamingTheHolderThenSaysWhenItGotIn) {
  const int waiters = GetParam();
  LogCapture log;
  ResourcePool pool;
  pool.SetStatistics(true);
  pool.SetLongWaitWarning(40);
  const Waits w = HoldWhileOthersWait(pool, waiters, 300);

  const std::vector<std::string> warnings = WarningsOf(log);
  for (int64_t waiter : w.waiters) {
    const std::string me = "Thread " + std::to_string(waiter) + " ";
    const std::regex waited(me +
                            "has waited ([0-9]+) ms for RWUnique name 'session', held by "
                            "thread " +
                            std::to_string(w.holder) + " for ([0-9]+) ms\\.\n");
    int waitedLines = 0;
    int endLines = 0;
    long lastWaited = 0;
    for (const std::string& text : warnings) {
      std::smatch m;
      if (std::regex_match(text, m, waited)) {
        ++waitedLines;
        const long ms = std::stol(m[1]);
        EXPECT_GT(ms, lastWaited) << text;       // each warning a threshold later
        EXPECT_GE(std::stol(m[2]), ms) << text;  // held at least as long as waited for
        lastWaited = ms;
      } else if (text.rfind(me + "got RWUnique name 'session' after waiting ", 0) == 0) {
        ++endLines;
        EXPECT_GT(waitedLines, 0) << "an end line without a warning";
      }
    }
    // 300 ms of holding at 40 ms a step: several warnings for every waiter that slept (a
    // waiter that came late still sleeps over 200 ms), and one end line.
    EXPECT_GE(waitedLines, 3) << ::testing::PrintToString(warnings);
    EXPECT_EQ(1, endLines);
  }
  RPPoolStatistics s;
  ASSERT_EQ(RP_SUCCESS, pool.GetStatistics(s));
  EXPECT_EQ(uint64_t(waiters), s.rwUnique.waits);
  EXPECT_GE(s.rwUnique.waitNanoseconds, uint64_t(waiters) * 200'000'000);
}

INSTANTIATE_TEST_SUITE_P(Waiters, LongWaitTest, ::testing::Values(1, 2));

TEST(LongWaitOffTest, WithoutAThresholdWaitsAreCountedButNothingIsLogged) {
  LogCapture log;
  ResourcePool pool;
  pool.SetStatistics(true);
  HoldWhileOthersWait(pool, 2, 150);
  EXPECT_TRUE(log.entries().empty()) << ::testing::PrintToString(log.entries());
  RPPoolStatistics s;
  ASSERT_EQ(RP_SUCCESS, pool.GetStatistics(s));
  EXPECT_EQ(2u, s.rwUnique.waits);

  // Switched off again after being on: silent again.
  pool.SetLongWaitWarning(20);
  pool.SetLongWaitWarning(0);
  HoldWhileOthersWait(pool, 1, 100, "other");
  EXPECT_TRUE(log.entries().empty());
}

// A store in checked mode (through the environment, as a host without a rebuild would get
// it), whose timed acquires let a cycle of waits end.
class WaitCycleTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { setenv("TARNIX_POOL_CHECKED", "1", 1); }
  void TearDown() override { unsetenv("TARNIX_POOL_CHECKED"); }
};

TEST_P(WaitCycleTest, TheWaitThatClosesACycleListsIt) {
  const int n = GetParam();
  LogCapture log;
  ResourcePoolOpaque store;
  std::vector<int64_t> ids(n);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("name-" + std::to_string(i));
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;  // guarded by mutex
  int done = 0;     // guarded by mutex
  // Thread i holds name i, then waits (with a limit) for name i+1: the last closes the cycle.
  RunThreads(n, [&](int i) {
    ids[i] = GetMyThreadID();
    RPRWUniquePoolEntry* mine = store.GetRWUniqueEntryAndLock(names[i].c_str());
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return holding == n; });
    }
    // Thread i starts its wait after thread i-1's has begun to sleep, so the last one
    // closes the cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
    TimeValue deadline = timeget();
    deadline.sec += 1;
    RPRWUniquePoolEntry* next =
        store.GetRWUniqueEntryAndLock(names[(i + 1) % n].c_str(), &deadline);
    EXPECT_EQ(nullptr, next);  // nobody lets go before every wait has ended
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++done;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return done == n; });
    }
    // Every waiter for it has given up by now.
    pthread_mutex_lock(&mine->condVar.mutex);
    mine->owner.store(NO_OWNER);
    mine->condVar.Signal();
    pthread_mutex_unlock(&mine->condVar.mutex);
  });

  std::vector<std::string> cycles;
  for (const std::string& text : WarningsOf(log)) {
    if (text.find("in a cycle") != std::string::npos) cycles.push_back(text);
  }
  ASSERT_EQ(1u, cycles.size()) << ::testing::PrintToString(WarningsOf(log));
  for (int i = 0; i < n; ++i) {
    EXPECT_THAT(cycles[0], HasSubstr("thread " + std::to_string(ids[i]) + " waits for RWUnique '" +
                                     names[(i + 1) % n] + "' held by thread " +
                                     std::to_string(ids[(i + 1) % n])));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, WaitCycleTest, ::testing::Values(2, 3));

TEST(WaitCycleOffTest, WaitsInALineAreNoCycle) {
  setenv("TARNIX_POOL_CHECKED", "1", 1);
  LogCapture log;
  ResourcePool pool;
  unsetenv("TARNIX_POOL_CHECKED");
  HoldWhileOthersWait(pool, 2, 100);  // two waiters behind one holder: no cycle
  EXPECT_TRUE(WarningsOf(log).empty()) << ::testing::PrintToString(WarningsOf(log));
}

}  // namespace
}  // namespace tarnix_test
