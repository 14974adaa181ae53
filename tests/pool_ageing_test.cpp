// The typed layer's ageing since the build: an object past its maxAge is never handed out again
// and goes with its last lease; refresh-ahead, where one caller (or the host's executor) builds
// the next object while every other caller keeps the current one without waiting, a failed or
// dropped refresh keeps the current object, and a refresh never undoes an Invalidate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/background.h"
#include "support/lives.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix_test::Background;
using tarnix_test::Signal;
using ::testing::HasSubstr;

using tarnix_test::Lives;

// A versioned value that counts its lives; `check` stays kCheck until it is destroyed, so a
// reader of a deleted object sees garbage (and the sanitizers see the use after free).
struct Version {
  static constexpr uint64_t kCheck = 0x5eed5eed5eed5eedull;
  Version(Lives* l, int v) : lives(l), value(v) { ++lives->built; }
  Version(const Version&) = delete;
  ~Version() {
    check = 0;
    ++lives->destroyed;
  }
  Lives* lives;
  int value;
  uint64_t check = kCheck;
};

// An executor that keeps the builds it is handed until the test runs or drops them.
class QueueExecutor {
 public:
  tarnix::Executor executor() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return tasks_.size();
  }
  // Runs (or just destroys) the oldest build; false when none is queued.
  bool RunOne(bool run = true) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (run) task();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
};

// The age at which the tests' objects are refreshed or too old, and a wait past it.
constexpr auto kAge = 50ms;
constexpr auto kPastAge = 60ms;

// Whether less than kAge has passed since it was made: a test that asserts that an object is
// still young does so only while that is certain (a machine that stalls longer skips it).
class YoungFor {
 public:
  bool Holds() const { return std::chrono::steady_clock::now() - start_ < kAge; }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

#define SKIP_IF_STALLED(watch) \
  if (!(watch).Holds()) GTEST_SKIP() << "the machine stalled for longer than the objects' age"

class AgeingTest : public ::testing::Test {
 protected:
  // A factory whose objects carry the build's number (1, 2, ...).
  std::function<std::unique_ptr<Version>()> Build() {
    return [this] { return std::make_unique<Version>(&lives, ++builds); };
  }
  tarnix::Shared<Version> Get(const tarnix::ShareOptions& options) {
    return pool.Share<Version>("rates", Build(), options);
  }
  static tarnix::ShareOptions Refresh(std::chrono::nanoseconds age) {
    tarnix::ShareOptions options;
    options.refreshAge = age;
    return options;
  }
  static tarnix::ShareOptions MaxAge(std::chrono::nanoseconds age) {
    tarnix::ShareOptions options;
    options.maxAge = age;
    return options;
  }

  Lives lives;
  std::atomic<int> builds{0};
  QueueExecutor queue;
  tarnix::Pool pool;  // last: destroyed first
};

// --- Maximum age

TEST_F(AgeingTest, ObjectPastItsMaxAgeIsReplacedAndGoesWithItsLastLease) {
  const YoungFor watch;
  tarnix::Shared<Version> first = Get(MaxAge(kAge));
  const int young = Get(MaxAge(kAge))->value;
  SKIP_IF_STALLED(watch);
  EXPECT_EQ(young, 1);  // a hit
  std::this_thread::sleep_for(kPastAge);
  tarnix::Shared<Version> second = Get(MaxAge(kAge));
  EXPECT_EQ(second->value, 2);
  EXPECT_EQ(first->value, 1);  // the lease out keeps the old object
  EXPECT_EQ(first->check, Version::kCheck);
  EXPECT_EQ(lives.alive(), 2);
  first.Release();
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(Get(MaxAge(1h))->value, 2);
}

TEST_F(AgeingTest, ExpiryPassDeletesObjectsPastTheirMaxAgeWithNoLeaseOut) {
  const YoungFor watch;
  static_cast<void>(Get(MaxAge(kAge)));
  static_cast<void>(pool.Share<Version>("young", Build(), MaxAge(1h)));
  pool.Expire();
  const int alive = lives.alive();
  SKIP_IF_STALLED(watch);
  EXPECT_EQ(alive, 2);
  std::this_thread::sleep_for(kPastAge);
  {
    tarnix::Shared<Version> held = pool.Share<Version>("held", Build(), MaxAge(1ms));
    std::this_thread::sleep_for(5ms);
    pool.Expire();  // "rates" goes, "held" has a lease out
    EXPECT_EQ(lives.alive(), 2);
  }
  pool.Expire();
  EXPECT_EQ(lives.alive(), 1);  // only "young"
}

// A maxAge shorter than a build: the caller that built still gets its object, once.
TEST_F(AgeingTest, MaxAgeShorterThanTheBuildStillServesTheBuilder) {
  auto slow = [this] {
    std::this_thread::sleep_for(3ms);
    return std::make_unique<Version>(&lives, ++builds);
  };
  tarnix::Shared<Version> got = pool.Share<Version>("rates", slow, MaxAge(1ns));
  ASSERT_TRUE(got);
  EXPECT_EQ(pool.Share<Version>("rates", slow, MaxAge(1ns))->value, 2);
}

// --- Refresh-ahead on the calling thread

TEST_F(AgeingTest, RefreshOnTheCallingThreadReplacesTheObjectAndOthersKeepTheirs) {
  const YoungFor watch;
  tarnix::Shared<Version> old = Get(Refresh(kAge));
  const int young = Get(Refresh(kAge))->value;
  SKIP_IF_STALLED(watch);
  EXPECT_EQ(young, 1);
  std::this_thread::sleep_for(kPastAge);
  tarnix::Shared<Version> refreshed = Get(Refresh(kAge));  // claims the refresh and builds
  EXPECT_EQ(refreshed->value, 2);
  EXPECT_EQ(Get(Refresh(1h))->value, 2);
  EXPECT_EQ(old->check, Version::kCheck);
  old.Release();
  EXPECT_EQ(lives.alive(), 1);  // the old one went with its last lease
}

// While one caller builds the refresh, the others get the current object at once: the build
// waits for another thread's Share to return, which would never happen if that Share waited.
TEST_F(AgeingTest, OtherCallersNeverWaitForARefresh) {
  static_cast<void>(Get(Refresh(5ms)));
  std::this_thread::sleep_for(10ms);
  Signal building;
  Signal readerDone;
  std::atomic<int> readerSaw{0};
  auto blocking = [&] {
    building.Raise();
    EXPECT_TRUE(readerDone.WaitFor());
    return std::make_unique<Version>(&lives, ++builds);
  };
  Background refresher(
      [&] { EXPECT_EQ(pool.Share<Version>("rates", blocking, Refresh(5ms))->value, 2); });
  ASSERT_TRUE(building.WaitFor());
  readerSaw = Get(Refresh(5ms))->value;
  readerDone.Raise();
  EXPECT_TRUE(refresher.FinishesSoon());
  EXPECT_EQ(readerSaw.load(), 1);
  EXPECT_EQ(builds.load(), 2);  // one refresh, not one per caller
}

TEST_F(AgeingTest, FailedRefreshKeepsTheObjectIsLoggedAndIsDueAgainLater) {
  static_cast<void>(Get(Refresh(kAge)));
  std::this_thread::sleep_for(kPastAge);
  tarnix_test::LogCapture log;
  auto failing = []() -> std::unique_ptr<Version> { throw std::runtime_error("backend down"); };
  const YoungFor watch;  // the failure is at most this old
  EXPECT_EQ(pool.Share<Version>("rates", failing, Refresh(kAge))->value, 1);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, TRCLogLevel::NonFatalError);
  EXPECT_THAT(log.entries()[0].message, HasSubstr("'rates'"));
  EXPECT_THAT(log.entries()[0].message, HasSubstr("backend down"));
  // Not retried by the next caller at once...
  const int next = Get(Refresh(kAge))->value;
  SKIP_IF_STALLED(watch);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(builds.load(), 1);
  // ...but refreshAge after the failure.
  std::this_thread::sleep_for(kPastAge);
  EXPECT_EQ(Get(Refresh(kAge))->value, 2);
  EXPECT_EQ(lives.alive(), 1);
}

// --- Refresh-ahead on the host's executor

TEST_F(AgeingTest, RefreshOnTheExecutorServesTheCurrentObjectUntilTheBuildRuns) {
  pool.SetRefreshExecutor(queue.executor());
  static_cast<void>(Get(Refresh(10ms)));
  std::this_thread::sleep_for(15ms);
  EXPECT_EQ(Get(Refresh(10ms))->value, 1);  // hands the build over, returns at once
  EXPECT_EQ(Get(Refresh(10ms))->value, 1);  // claimed: no second build handed over
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(builds.load(), 1);
  tarnix::Shared<Version> old = Get(Refresh(10ms));
  ASSERT_TRUE(queue.RunOne());
  EXPECT_EQ(Get(Refresh(10ms))->value, 2);
  EXPECT_EQ(old->check, Version::kCheck);
  old.Release();
  EXPECT_EQ(lives.alive(), 1);
}

TEST_F(AgeingTest, DroppedOrFailedExecutorRefreshKeepsTheObjectAndIsDueAgain) {
  pool.SetRefreshExecutor(queue.executor());
  static_cast<void>(Get(Refresh(kAge)));
  std::this_thread::sleep_for(kPastAge);
  tarnix_test::LogCapture log;
  static_cast<void>(Get(Refresh(kAge)));
  const YoungFor watch;                      // the drop is at most this old
  ASSERT_TRUE(queue.RunOne(/*run=*/false));  // the executor drops the build
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_THAT(log.entries()[0].message, HasSubstr("dropped"));
  EXPECT_EQ(Get(Refresh(kAge))->value, 1);
  const size_t queued = queue.size();
  SKIP_IF_STALLED(watch);
  EXPECT_EQ(queued, 0u);  // not due again yet
  std::this_thread::sleep_for(kPastAge);
  static_cast<void>(Get(Refresh(kAge)));
  EXPECT_EQ(queue.size(), 1u);
  // An executor that throws: logged, the object stays, the claim is let go.
  pool.SetRefreshExecutor([](std::function<void()>) { throw std::runtime_error("queue full"); });
  ASSERT_TRUE(queue.RunOne(/*run=*/false));
  std::this_thread::sleep_for(kPastAge);
  log.Clear();
  EXPECT_EQ(Get(Refresh(kAge))->value, 1);
  EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("queue full")));
  EXPECT_EQ(builds.load(), 1);
}

// A refresh that was built after the name was invalidated is dropped, not filed: every call
// after Invalidate gets an object built after it.
TEST_F(AgeingTest, RefreshNeverUndoesAnInvalidate) {
  pool.SetRefreshExecutor(queue.executor());
  static_cast<void>(Get(Refresh(10ms)));
  std::this_thread::sleep_for(15ms);
  static_cast<void>(Get(Refresh(10ms)));
  ASSERT_EQ(queue.size(), 1u);
  pool.Invalidate("rates");
  EXPECT_EQ(Get(Refresh(1h))->value, 2);  // built after Invalidate
  ASSERT_TRUE(queue.RunOne());            // builds 3, finds the name moved on, deletes it
  EXPECT_EQ(builds.load(), 3);
  EXPECT_EQ(Get(Refresh(1h))->value, 2);
  EXPECT_EQ(lives.alive(), 1);
}

// Readers, refreshes every millisecond (half on the executor, run by a thread of the test),
// objects past maxAge and Invalidates, all at once: every lease holds a live object, and every
// object is deleted exactly once (counted here; a second deletion is caught by the sanitizers).
TEST_F(AgeingTest, ReadersRefreshesAndInvalidatesTogetherLoseNothing) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  {
    Background runner([&] {
      while (!stop.load()) {
        if (!queue.RunOne()) std::this_thread::sleep_for(100us);
      }
      while (queue.RunOne()) {
      }
    });
    tarnix::ShareOptions options;
    options.refreshAge = 1ms;
    options.maxAge = 5ms;
    tarnix_test::RunThreads(8, [&](int i) {
      for (int round = 0; round < 3000; ++round) {
        if (i == 0 && round == 1000) pool.SetRefreshExecutor(queue.executor());
        if (i == 7 && round % 500 == 0) pool.Invalidate("rates");
        tarnix::Shared<Version> v = pool.Share<Version>("rates", Build(), options);
        if (!v || v->check != Version::kCheck) ++bad;
        if (round % 64 == 0) std::this_thread::sleep_for(50us);
      }
    });
    stop = true;
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(builds.load(), 2);
  pool.Expire();
  EXPECT_LE(lives.alive(), 1);
}

}  // namespace
