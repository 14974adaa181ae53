// The pool's side of the throughput grids: the read-only hit round trip, the exclusive cycle
// and the scratch cycle, each on a pool that `Setup::Apply` prepares before the objects are
// filed (the default leaves every diagnostic off). readonly_bench.cpp, exclusive_bench.cpp and
// scratch_bench.cpp register them plain, diagnostics_bench.cpp with a diagnostic switched on,
// so that the two measure exactly the same loop.
#ifndef TARNIX_BENCH_POOL_CYCLES_H_
#define TARNIX_BENCH_POOL_CYCLES_H_

#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

struct PlainPool {
  static void Apply(ResourcePool& /*pool*/) {}
};

// GetOrLock (a hit) + Forget(spec).
template <class Setup = PlainPool>
class PoolReadOnly {
 public:
  struct Thread {
    ReadOnlySlot spec;
  };
  PoolReadOnly(const std::vector<std::string>& names, int /*threads*/) {
    Setup::Apply(pool_);
    for (const std::string& name : names) {
      ReadOnlySlot spec;
      spec.SetObject(new ReadOnlyObject);
      pool_.Put(spec, name.c_str());
    }
  }
  bool Cycle(Thread& t, const std::string& name) {
    if (pool_.GetOrLock(t.spec, name.c_str()) != RP_SUCCESS) return false;
    benchmark::DoNotOptimize(static_cast<ReadOnlyObject*>(t.spec.GetObject())->value);
    return pool_.Forget(t.spec) == RP_SUCCESS;
  }

 private:
  alignas(64) ResourcePool pool_;  // on a line of its own, as a host keeps it (README)
};

// LockThenGet + ReturnAndUnlock; WithLocked lets the hand-off decide what to do with the value.
// Each object has a cache line of its own, since the loop writes it under the name's lock:
// 16-byte objects of different names would share lines, and the threads would queue on those
// rather than on the pool (the baselines keep the value beside its lock).
template <class Setup = PlainPool>
class PoolExclusive {
 public:
  struct Thread {
    UniqueSlot spec;
  };
  PoolExclusive(const std::vector<std::string>& names, int /*threads*/) {
    Setup::Apply(pool_);
    for (const std::string& name : names) {
      UniqueSlot spec;
      if (pool_.LockThenGet(spec, name.c_str()) == RP_NOT_PRESENT) {
        spec.SetObject(new LineUniqueObject);
        pool_.Register(spec, name.c_str());
      }
      pool_.ReturnAndUnlock(spec);
    }
  }
  template <class F>
  bool WithLocked(Thread& t, const std::string& name, F&& f) {
    if (pool_.LockThenGet(t.spec, name.c_str()) != RP_SUCCESS) return false;
    f(static_cast<UniqueObject*>(t.spec.GetObject())->value);
    return pool_.ReturnAndUnlock(t.spec) == RP_SUCCESS;
  }
  bool Cycle(Thread& t, const std::string& name) {
    return WithLocked(t, name, [](uint64_t& value) { ++value; });
  }

 private:
  alignas(64) ResourcePool pool_;  // on a line of its own, as a host keeps it (README)
};

// Get + Put, on objects of a cache line each (bench_support.h says why); every name starts with as
// many free objects as there are threads.
template <class Setup = PlainPool>
class PoolScratch {
 public:
  struct Thread {
    ScratchSlot spec;
  };
  PoolScratch(const std::vector<std::string>& names, int threads) {
    Setup::Apply(pool_);
    for (const std::string& name : names) {
      for (int i = 0; i < threads; ++i) {
        ScratchSlot spec;
        spec.SetObject(new LineScratchObject);
        pool_.Put(spec, name.c_str());
      }
    }
  }
  bool Cycle(Thread& t, const std::string& name) {
    if (pool_.Get(t.spec, name.c_str()) != RP_SUCCESS) return false;
    ++static_cast<ScratchObject*>(t.spec.GetObject())->value;
    return pool_.Put(t.spec, name.c_str()) == RP_SUCCESS;
  }

 private:
  alignas(64) ResourcePool pool_;  // on a line of its own, as a host keeps it (README)
};

}  // namespace bench

#endif  // TARNIX_BENCH_POOL_CYCLES_H_
