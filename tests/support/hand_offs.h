// Names handed between threads through a raw pool's entry locks, for tests of sleepers and
// their wake-ups: one hot exclusive name taken in turn by several threads whose holds now and
// then last long enough for the others to spin out and sleep, and one held name whose only
// waiter is asleep when the holder lets it go.
//
//   CountedSession* session = AddHotSession(pool, "hot");
//   HandOffs how{8, 4000, 512, std::chrono::microseconds(300)};
//   EXPECT_EQ(0, HandHotNameRound(pool, "hot", how));
//   EXPECT_EQ(session->uses, 8 * 4000);
//
// A release that skips a wake-up it owes leaves a thread asleep on a free lock: the round's
// threads run under RunThreads, whose watchdog ends the process. Usable in a forked child
// (no gtest assertion inside).
#ifndef TARNIX_TESTS_SUPPORT_HAND_OFFS_H_
#define TARNIX_TESTS_SUPPORT_HAND_OFFS_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {

// An exclusive object that counts the cycles of its holders. `uses` is a plain int changed only
// under the name's lock: a lost update means two holders at once (and TSan reports the race).
struct CountedSession : RWUniquePoolable {
  int uses = 0;
};

// Files a new CountedSession under `name`, free; the pool owns it. Null if the pool refused.
inline CountedSession* AddHotSession(ResourcePool& pool, const char* name) {
  auto* session = new CountedSession;
  UniqueHolder spec(session);
  if (pool.Register(spec, name) != RP_SUCCESS) {
    delete session;
    return nullptr;
  }
  return pool.ReturnAndUnlock(spec) == RP_SUCCESS ? session : nullptr;
}

// How a round of hand-offs goes.
struct HandOffs {
  int threads;
  int cycles;     // exclusive cycles per thread
  int holdEvery;  // thread t keeps the name `hold` long when (i + t) % holdEvery == 0
  std::chrono::microseconds hold;
  bool alsoShare = false;  // a read-only hit of the same name after each cycle
};

// Every thread takes `name` (a CountedSession, see AddHotSession) `how.cycles` times with
// LockThenGet, counts a use, and gives it back with ReturnAndUnlock; with `how.alsoShare`, each
// cycle is followed by GetOrLock and Forget of the read-only object filed under the same name.
// Returns how many of those calls did not answer RP_SUCCESS.
inline int HandHotNameRound(ResourcePool& pool, const char* name, const HandOffs& how) {
  std::atomic<int> failures{0};
  RunThreads(how.threads, [&](int t) {
    UniqueHolder exclusive;
    ReadOnlyHolder shared;
    for (int i = 0; i < how.cycles; ++i) {
      if (pool.LockThenGet(exclusive, name) != RP_SUCCESS) {
        ++failures;
        continue;
      }
      ++static_cast<CountedSession*>(exclusive.GetObject())->uses;
      if ((i + t) % how.holdEvery == 0) std::this_thread::sleep_for(how.hold);
      if (pool.ReturnAndUnlock(exclusive) != RP_SUCCESS) ++failures;
      if (!how.alsoShare) continue;
      if (pool.GetOrLock(shared, name) != RP_SUCCESS) {
        ++failures;
        continue;
      }
      if (pool.Forget(shared) != RP_SUCCESS) ++failures;
    }
  });
  return failures.load();
}

// What became of the sleeper of HandHeldNameToSleeper.
struct SleeperOutcome {
  bool prepared = false;      // its `prepare` answered true
  bool tookHeldName = false;  // it was served before the holder let go: two holders
  bool served = false;        // it was served at all
  RPResult result = -1;       // its LockThenGet's answer (RP_NOT_PRESENT: the empty name)
  bool gaveUp = false;        // the holder's GiveUpLock succeeded
};

// Takes `name` (free and empty) on this thread, starts a thread that runs `prepare` and, if that
// answered true, asks for `name`; once it is about to ask, lets `wait` pass (long enough for it
// to spin out and sleep), gives the name up, and joins the thread, which gives the name up too
// once served. A sleeper still not served after kThreadsLimit was left asleep on a free lock:
// the program says so on stderr and exits with a failure status, as RunThreads does.
inline SleeperOutcome HandHeldNameToSleeper(
    ResourcePool& pool, const char* name, std::chrono::milliseconds wait,
    const std::function<bool()>& prepare = [] { return true; }) {
  SleeperOutcome outcome;
  {
    UniqueHolder holder;
    if (pool.LockThenGet(holder, name) != RP_NOT_PRESENT) return outcome;
  }
  std::atomic<bool> ready{false};
  std::atomic<bool> served{false};
  std::atomic<RPResult> result{-1};
  std::thread sleeper([&] {
    outcome.prepared = prepare();
    ready = true;
    if (!outcome.prepared) return;
    UniqueHolder spec;
    result = pool.LockThenGet(spec, name);
    served = true;
    pool.GiveUpLock(name);
  });
  while (!ready.load()) std::this_thread::yield();
  std::this_thread::sleep_for(wait);
  outcome.tookHeldName = served.load();
  outcome.gaveUp = pool.GiveUpLock(name) == RP_SUCCESS;
  const auto until = std::chrono::steady_clock::now() + kThreadsLimit;
  while (outcome.prepared && !served.load()) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "HandHeldNameToSleeper: the sleeper on \"%s\" was never woken: hang\n",
                   name);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sleeper.join();
  outcome.served = served.load();
  outcome.result = result.load();
  return outcome;
}

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_HAND_OFFS_H_
