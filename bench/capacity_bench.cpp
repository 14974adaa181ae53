// What a capacity for shared objects costs the hit path: the layer's Share hit and give-back
// (the readonly/layer loop of bench/layer_bench.cpp) on a pool without a capacity, on one with
// a capacity far larger than the names (bounded: every call is a hit that goes through the
// thread's buffer; the pool is below half its capacity, so the batches are not handed to the
// policy), and on one whose capacity is the names' number (full: every hit is handed to the
// policy, and nothing is evicted).
//
//   capacity_cost/unbounded/names:N/threads:T
//   capacity_cost/bounded/names:N/threads:T
//   capacity_cost/full/names:N/threads:T
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

struct Counter {
  uint64_t value = 1;
};

// kCapacity: the pool's capacity; kFull: the names' number.
constexpr uint64_t kFull = ~uint64_t{0};

template <uint64_t kCapacity>
class LayerShares {
 public:
  struct Thread {};
  LayerShares(const std::vector<std::string>& names, int /*threads*/)
      : layer_(kCapacity == kFull ? names.size() : kCapacity) {
    for (const std::string& name : names)
      static_cast<void>(layer_.pool.template Share<Counter>(name, [] { return Counter(); }));
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Shared<Counter> object =
        layer_.pool.template Share<Counter>(name, [] { return Counter(); });
    if (!object) return false;
    benchmark::DoNotOptimize(object->value);
    return true;
  }

 private:
  struct alignas(64) LayerPool {
    explicit LayerPool(uint64_t capacity) : pool(tarnix::PoolOptions{capacity}) {}
    tarnix::Pool pool;
  };
  LayerPool layer_;
};

template <class Impl>
void Register(const char* name) {
  auto* b = benchmark::RegisterBenchmark(name, &RunCycles<Impl>);
  b->ArgName("names")->Arg(1)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();
}

const bool registered = [] {
  Register<LayerShares<0>>("capacity_cost/unbounded");
  Register<LayerShares<1u << 20>>("capacity_cost/bounded");
  Register<LayerShares<kFull>>("capacity_cost/full");
  return true;
}();

}  // namespace
}  // namespace bench
