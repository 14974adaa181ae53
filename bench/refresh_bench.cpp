// Reads beside refresh-ahead: 8 threads read one shared name through the typed layer as fast as
// they can while the name is refreshed every 10 ms by a build that takes 1 ms, and the latency
// of every read (Share hit + give-back) goes into a histogram. Modes:
//   refresh:0  the same reads of an object with no ageing (the baseline of the same run);
//   refresh:1  refreshAge 10 ms, the reader that claims a refresh builds on its own thread;
//   refresh:2  refreshAge 10 ms, the claiming reader hands the build to an executor (one host
//              thread) and returns at once.
// Counters: reads per second over all readers, read latency p50 / p99 / p99.9 / max in
// microseconds, and the refreshes that replaced the object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "histogram.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

constexpr int kReaders = 8;
constexpr auto kRefreshAge = std::chrono::milliseconds(10);
constexpr auto kBuild = std::chrono::milliseconds(1);
constexpr auto kPhase = std::chrono::milliseconds(300);  // one benchmark iteration

struct Rates {
  explicit Rates(uint64_t v) : version(v) {}
  uint64_t version;
};

// One host thread that runs the builds handed to it, in order.
class HostExecutor {
 public:
  HostExecutor() : thread_([this] { Loop(); }) {}
  ~HostExecutor() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  tarnix::Executor executor() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        tasks_.push_back(std::move(task));
      }
      changed_.notify_one();
    };
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return quit_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      hold.unlock();
      task();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool quit_ = false;                        // guarded by mutex_
  std::thread thread_;                       // last: starts once the rest exists
};

struct alignas(64) LayerPool {
  tarnix::Pool pool;
};

struct alignas(64) Reader {
  Histogram latency;
  uint64_t reads = 0;
  uint64_t lastVersion = 0;
};

void RefreshReads(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  auto layer = std::make_unique<LayerPool>();
  auto host = std::make_unique<HostExecutor>();
  if (mode == 2) layer->pool.SetRefreshExecutor(host->executor());
  tarnix::ShareOptions options;
  if (mode != 0) options.refreshAge = kRefreshAge;
  std::atomic<uint64_t> builds{0};
  // A factory that can be copied (the executor gets a copy) and takes 1 ms.
  auto build = [&builds] {
    std::this_thread::sleep_for(kBuild);
    return Rates(builds.fetch_add(1, std::memory_order_relaxed) + 1);
  };
  { auto warm = layer->pool.Share<Rates>("rates", build, options); }

  Histogram all;
  uint64_t reads = 0;
  double seconds = 0;
  const uint64_t buildsBefore = builds.load();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<Reader>());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, r = readers[i].get()] {
        while (!stop.load(std::memory_order_relaxed)) {
          const auto issued = std::chrono::steady_clock::now();
          {
            tarnix::Shared<Rates> rates = layer->pool.Share<Rates>("rates", build, options);
            r->lastVersion = rates->version;
          }
          const auto done = std::chrono::steady_clock::now();
          r->latency.Record(
              std::chrono::duration_cast<std::chrono::nanoseconds>(done - issued).count());
          ++r->reads;
        }
      });
    }
    std::this_thread::sleep_for(kPhase);
    stop.store(true);
    for (std::thread& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& r : readers) {
      all.Merge(r->latency);
      reads += r->reads;
    }
  }
  host.reset();  // runs what is queued before the pool goes
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads) / seconds);
  state.counters["p50_us"] = all.PercentileUs(0.50);
  state.counters["p99_us"] = all.PercentileUs(0.99);
  state.counters["p999_us"] = all.PercentileUs(0.999);
  state.counters["max_us"] = all.MaxUs();
  state.counters["refreshes"] = static_cast<double>(builds.load() - buildsBefore);
}

BENCHMARK(RefreshReads)
    ->Name("refresh/layer")
    ->ArgName("refresh")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
