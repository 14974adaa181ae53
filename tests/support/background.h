// Threads for tests that need one blocked thread at a time, with bounded waits only.
//
//   Background waiter([&] { pool.GetOrLock(spec, "a"); });   // runs at once
//   EXPECT_TRUE(waiter.IsBlocked());      // still inside after kBlockedFor
//   ... let it go ...
//   EXPECT_TRUE(waiter.FinishesSoon());   // done within kWakesWithin
//
// A Background that is still running when it is destroyed (the code under test hangs) still
// refers to the test's state and cannot be cleaned up, so the program says so and exits with a
// failure status after kHangLimit instead of hanging the run.
#ifndef TARNIX_TESTS_SUPPORT_BACKGROUND_H_
#define TARNIX_TESTS_SUPPORT_BACKGROUND_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnix_test {

constexpr std::chrono::milliseconds kBlockedFor{100};    // long enough to call a thread blocked
constexpr std::chrono::milliseconds kWakesWithin{5000};  // generous bound for a thread to finish
constexpr std::chrono::milliseconds kHangLimit{10000};   // when a stuck thread ends the program

// A one-shot signal between threads, waited for with a bound.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // True if raised within `limit`.
  bool WaitFor(std::chrono::milliseconds limit = kWakesWithin) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;  // guarded by mutex_
};

// Runs `body` on a thread of its own; the destructor joins it.
class Background {
 public:
  explicit Background(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          done_.Raise();
        }) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (!FinishesWithin(kHangLimit)) {
      std::fprintf(stderr, "a test thread is still stuck in the pool after %lld ms: hang\n",
                   static_cast<long long>(kHangLimit.count()));
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    thread_.join();
  }

  bool FinishesWithin(std::chrono::milliseconds limit) { return done_.WaitFor(limit); }
  bool IsBlocked() { return !FinishesWithin(kBlockedFor); }
  bool FinishesSoon() { return FinishesWithin(kWakesWithin); }

 private:
  Signal done_;
  std::thread thread_;  // last: starts once done_ exists
};

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_BACKGROUND_H_
