// Miss storm: 16 threads ask at once for one name that is missing; building its object takes
// 1 ms. Measured: the time from the start signal until all 16 hold the object (manual time,
// one storm per iteration, a fresh name each time). Exactly one build per storm, or the
// benchmark fails.
//   pool:      GetOrLock; the one thread that gets RP_NOT_PRESENT builds and ShareAndUnlocks
//              while the others wait for the name; then Forget(spec)
//   mutex_map: a placeholder filed under the lock, built outside it, waiters on a condition
//              variable
//   tbb_map:   the inserting thread builds while its accessor holds the element
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "baselines.h"
#include "bench_support.h"

namespace bench {
namespace {

constexpr int kStormThreads = 16;
constexpr auto kBuildTime = std::chrono::milliseconds(1);

// Threads that wait for a start signal, each run `work(index)` once per round, and report back.
class Crowd {
 public:
  explicit Crowd(int size) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crowd() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
      ++round_;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Starts a round and returns when every thread has finished it.
  void Run(std::function<void(int)> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_ = std::move(work);
    pending_ = static_cast<int>(threads_.size());
    ++round_;
    start_.notify_all();
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void Loop(int index) {
    long seen = 0;
    for (;;) {
      std::function<void(int)>* work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        if (quit_) return;
        work = &work_;
      }
      (*work)(index);
      std::lock_guard<std::mutex> hold(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::function<void(int)> work_;
  long round_ = 0;
  int pending_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

class PoolStorm {
 public:
  // Serves one thread of the storm; true when it got the object.
  bool Serve(const std::string& name) {
    ReadOnlySlot spec;
    RPResult result = pool_.GetOrLock(spec, name.c_str());
    if (result == RP_NOT_PRESENT) {
      std::this_thread::sleep_for(kBuildTime);
      builds.fetch_add(1);
      spec.SetObject(new ReadOnlyObject);
      result = pool_.ShareAndUnlock(spec, name.c_str());
    }
    if (result != RP_SUCCESS || spec.GetObject() == nullptr) return false;
    return pool_.Forget(spec) == RP_SUCCESS;
  }
  std::atomic<long> builds{0};

 private:
  ResourcePool pool_;
};

template <class Map>
class MapStorm {
 public:
  bool Serve(const std::string& name) {
    std::shared_ptr<Payload> object = map_.GetOrBuild(name, [this] {
      std::this_thread::sleep_for(kBuildTime);
      builds.fetch_add(1);
      return std::make_shared<Payload>();
    });
    return object != nullptr;
  }
  std::atomic<long> builds{0};

 private:
  Map map_;
};

template <class Impl>
void MissStorm(benchmark::State& state) {
  Impl impl;
  Crowd crowd(kStormThreads);
  std::atomic<long> failures{0};
  long storms = 0;
  for (auto _ : state) {
    const std::string name = "storm-" + std::to_string(storms++);
    const auto start = std::chrono::steady_clock::now();
    crowd.Run([&](int) {
      if (!impl.Serve(name)) failures.fetch_add(1);
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["builds_per_storm"] =
      storms == 0 ? 0.0 : static_cast<double>(impl.builds.load()) / storms;
  if (failures.load() != 0) state.SkipWithError("a thread was not served");
  if (impl.builds.load() != storms) state.SkipWithError("not exactly one build per storm");
}

template <class Impl>
void RegisterStorm(const char* impl) {
  benchmark::RegisterBenchmark((std::string("miss_storm/") + impl).c_str(), &MissStorm<Impl>)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  RegisterStorm<PoolStorm>("pool");
  RegisterStorm<MapStorm<MutexBuildOnceMap>>("mutex_map");
  RegisterStorm<MapStorm<TbbBuildOnceMap>>("tbb_map");
  return true;
}();

}  // namespace
}  // namespace bench
