// What the typed layer's options cost the calls that use them, beside the same loops without
// them (bench/layer_bench.cpp), on 1 and 4096 names at 1 and 8 threads:
//   readonly/layer_timed:   Share hits of objects with refreshAge and maxAge set (never due,
//                           so every hit reads the clock and nothing is rebuilt)
//   scratch/layer_bounded:  Borrow cycles of names with maxFree and maxUnused set (never
//                           reached: every cycle counts its object out and back in)
//   oneof/layer:            CheckOutOneOf cycles, a limit of one object per thread (no wait)
//   oneof/layer_duties:     the same with validation, lifetime, idle timeout and hold warning
//   oneof_contended/layer(_duties): one name, a limit of 4, every thread cycling on it: the
//                           waiters queue and each object given back goes to the first of them
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

struct Counter {
  uint64_t value = 1;
};
struct alignas(64) LineCounter {
  uint64_t value = 0;
};
struct alignas(64) LayerPool {
  tarnix::Pool pool;
};

tarnix::ShareOptions Timed() {
  tarnix::ShareOptions options;
  options.refreshAge = 1h;
  options.maxAge = 2h;
  return options;
}

class TimedReadOnly {
 public:
  struct Thread {};
  TimedReadOnly(const std::vector<std::string>& names, int /*threads*/) {
    for (const std::string& name : names) {
      auto lease = layer_.pool.Share<Counter>(
          name, [] { return Counter(); }, options_);
    }
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Shared<Counter> object = layer_.pool.Share<Counter>(
        name, [] { return Counter(); }, options_);
    if (!object) return false;
    benchmark::DoNotOptimize(object->value);
    return true;
  }

 private:
  const tarnix::ShareOptions options_ = Timed();
  LayerPool layer_;
};

class BoundedScratch {
 public:
  struct Thread {};
  BoundedScratch(const std::vector<std::string>& names, int threads) {
    bounds_.maxFree = 1000;
    bounds_.maxUnused = 1h;
    for (const std::string& name : names) {
      std::vector<tarnix::Scratch<LineCounter>> out;
      for (int i = 0; i < threads; ++i)
        out.push_back(layer_.pool.Borrow<LineCounter>(
            name, [] { return LineCounter(); }, bounds_));
    }
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Scratch<LineCounter> object = layer_.pool.Borrow<LineCounter>(
        name, [] { return LineCounter(); }, bounds_);
    if (!object) return false;
    ++object->value;
    return true;
  }

 private:
  tarnix::ScratchOptions bounds_;
  LayerPool layer_;
};

tarnix::ConnectionOptions<LineCounter> Duties() {
  tarnix::ConnectionOptions<LineCounter> duties;
  duties.validate = [](LineCounter& c) { return c.value != ~uint64_t{0}; };
  duties.maxLifetime = 1h;
  duties.idleTimeout = 1h;
  duties.minIdle = 1;
  duties.holdWarning = 1h;
  return duties;
}

// kLimit 0: one object per thread; else that limit.
template <bool kDuties, int kLimit = 0>
class OneOf {
 public:
  struct Thread {};
  OneOf(const std::vector<std::string>& names, int threads)
      : limit_(kLimit != 0 ? kLimit : threads) {
    for (const std::string& name : names) {
      std::vector<tarnix::Checkout<LineCounter>> out;
      for (int i = 0; i < limit_; ++i) out.push_back(Get(name));
    }
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Checkout<LineCounter> object = Get(name);
    if (!object) return false;
    ++object->value;
    return true;
  }

 private:
  tarnix::Checkout<LineCounter> Get(const std::string& name) {
    if (kDuties) {
      return layer_.pool.CheckOutOneOf<LineCounter>(
          name, limit_, [] { return LineCounter(); }, duties_);
    }
    return layer_.pool.CheckOutOneOf<LineCounter>(name, limit_, [] { return LineCounter(); });
  }
  const int limit_;
  const tarnix::ConnectionOptions<LineCounter> duties_ = Duties();
  LayerPool layer_;
};

template <class Impl>
void Register(const std::string& name, const std::vector<int64_t>& names,
              const std::vector<int>& threads) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), &RunCycles<Impl>);
  b->ArgName("names");
  for (int64_t n : names) b->Arg(n);
  for (int t : threads) b->Threads(t);
  b->UseRealTime();
}

const bool registered = [] {
  Register<TimedReadOnly>("readonly/layer_timed", {1, 4096}, {1, 8});
  Register<BoundedScratch>("scratch/layer_bounded", {1, 4096}, {1, 8});
  Register<OneOf<false>>("oneof/layer", {1, 4096}, {1, 8});
  Register<OneOf<true>>("oneof/layer_duties", {1, 4096}, {1, 8});
  Register<OneOf<false, 4>>("oneof_contended/layer", {1}, {8, 16});
  Register<OneOf<true, 4>>("oneof_contended/layer_duties", {1}, {8, 16});
  return true;
}();

}  // namespace
}  // namespace bench
