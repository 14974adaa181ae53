// The typed layer's expiry pass at its dearest steady state: N shared names that expire by idle
// time, each published for fast hits and hit by H threads (so each name has a count cell in H
// threads' blocks), every stamp older than maxIdle and one lease still out on every name. The
// idle part of the pass then reads each name's stamps and sums its counts over every thread's
// cells, the raw pass asks every entry IsExpired, and nothing expires.
//   expiry_layer/expire:   Pool::Expire() (the idle part and the raw pass)
//   expiry_layer/raw_pass: the raw pass alone over the same pool (raw().AgeReadOnly())
// Reported per name visited (per_entry), as the raw pass's benchmark is.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

struct Counter {
  uint64_t value = 1;
};

constexpr int kNames = 10000;

// The pool, its names built and hit, and the hitters parked until the benchmark ends (so their
// blocks stay theirs); the first hitter keeps a lease on every name.
class IdleNames {
 public:
  IdleNames(int names, int hitters) : names_(Names(names)) {
    for (const std::string& name : names_) {
      (void)pool_.Share<Counter>(name, Build(), Options());
    }
    std::atomic<int> done{0};
    for (int t = 0; t < hitters; ++t) {
      threads_.emplace_back([this, t, &done] {
        std::vector<tarnix::Shared<Counter>> kept;
        for (const std::string& name : names_) {
          tarnix::Shared<Counter> lease = pool_.Share<Counter>(name, Build(), Options());
          if (t == 0) kept.push_back(std::move(lease));
        }
        done.fetch_add(1);
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [this] { return over_; });
      });
    }
    while (done.load() != hitters) std::this_thread::yield();
    // Every stamp is older than maxIdle from here on.
    std::this_thread::sleep_for(kMaxIdle * 10);
  }
  ~IdleNames() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      over_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  tarnix::Pool& pool() { return pool_; }
  int builds() const { return builds_.load(); }
  // True when every name still holds its first object.
  bool NothingExpired() {
    const int before = builds();
    for (const std::string& name : names_) (void)pool_.Share<Counter>(name, Build(), Options());
    return builds() == before && before == static_cast<int>(names_.size());
  }

 private:
  static constexpr std::chrono::milliseconds kMaxIdle{1};
  static tarnix::ShareOptions Options() { return tarnix::ShareOptions(kMaxIdle, false); }
  // The factory: counts its builds.
  struct Builder {
    std::atomic<int>* builds;
    Counter operator()() const {
      builds->fetch_add(1);
      return Counter();
    }
  };
  Builder Build() { return Builder{&builds_}; }

  const std::vector<std::string>& names_;
  std::atomic<int> builds_{0};
  tarnix::Pool pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool over_ = false;
  std::vector<std::thread> threads_;
};

template <bool kRawOnly>
void Pass(benchmark::State& state) {
  IdleNames names(kNames, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (kRawOnly) {
      names.pool().raw().AgeReadOnly();
    } else {
      names.pool().Expire();
    }
  }
  if (!names.NothingExpired()) state.SkipWithError("the pass deleted an object in use");
  state.SetItemsProcessed(state.iterations() * kNames);
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(kNames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RegisterPass(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->ArgName("hitters")
      ->Arg(1)
      ->Arg(8)
      ->Arg(32)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

const bool registered = [] {
  RegisterPass("expiry_layer/expire/names:10000", &Pass<false>);
  RegisterPass("expiry_layer/raw_pass/names:10000", &Pass<true>);
  return true;
}();

}  // namespace
}  // namespace bench
