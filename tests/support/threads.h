// Runs test code on several threads at once, with a watchdog instead of an open-ended join.
//
//   RunThreads(8, [&](int i) { ... thread i's work ... });
//
// All threads start together (behind a gate) and are joined. If they have not all finished
// within the limit, the code under test hangs: the program says so on stderr and exits with a
// failure status at once, because the stuck threads still refer to the test's state and could
// not be cleaned up. Failures inside the threads are reported as usual (EXPECT_*).
#ifndef TARNIX_TESTS_SUPPORT_THREADS_H_
#define TARNIX_TESTS_SUPPORT_THREADS_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix_test {

constexpr std::chrono::milliseconds kThreadsLimit{20000};

inline void RunThreads(int threads, const std::function<void(int)>& body,
                       std::chrono::milliseconds limit = kThreadsLimit) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;  // guarded by mutex
  int finished = 0;   // guarded by mutex

  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return open; });
      }
      body(i);
      std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      changed.notify_all();
    });
  }

  std::unique_lock<std::mutex> lock(mutex);
  open = true;
  changed.notify_all();
  if (!changed.wait_for(lock, limit, [&] { return finished == threads; })) {
    std::fprintf(stderr, "RunThreads: %d of %d threads still running after %lld ms: hang\n",
                 threads - finished, threads, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  lock.unlock();
  for (std::thread& t : workers) t.join();
}

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_THREADS_H_
