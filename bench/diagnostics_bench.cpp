// The cost of the diagnostics when switched on: the read-only hit, exclusive and scratch
// cycles of readonly_bench.cpp, exclusive_bench.cpp and scratch_bench.cpp on a pool with
// statistics ("pool_stats"), hold tracking ("pool_tracked") or checked mode ("pool_checked")
// on. Compare with "<workload>/pool"
// of the same run; the pool with everything off is that one.
#include "bench_support.h"

namespace bench {
namespace {

enum class Mode { kStatistics, kTracked, kChecked };

void SwitchOn(ResourcePool& pool, Mode mode) {
  if (mode == Mode::kStatistics) pool.SetStatistics(true);
  if (mode == Mode::kTracked) pool.SetHoldTracking(true);
  if (mode == Mode::kChecked) pool.SetCheckedMode(true);
}

template <Mode kMode>
class ReadOnlyOn {
 public:
  struct Thread {
    ReadOnlySlot spec;
  };
  ReadOnlyOn(const std::vector<std::string>& names, int /*threads*/) {
    SwitchOn(pool_, kMode);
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
  ResourcePool pool_;
};

template <Mode kMode>
class ExclusiveOn {
 public:
  struct Thread {
    UniqueSlot spec;
  };
  ExclusiveOn(const std::vector<std::string>& names, int /*threads*/) {
    SwitchOn(pool_, kMode);
    for (const std::string& name : names) {
      UniqueSlot spec;
      if (pool_.LockThenGet(spec, name.c_str()) == RP_NOT_PRESENT) {
        spec.SetObject(new UniqueObject);
        pool_.Register(spec, name.c_str());
      }
      pool_.ReturnAndUnlock(spec);
    }
  }
  bool Cycle(Thread& t, const std::string& name) {
    if (pool_.LockThenGet(t.spec, name.c_str()) != RP_SUCCESS) return false;
    ++static_cast<UniqueObject*>(t.spec.GetObject())->value;
    return pool_.ReturnAndUnlock(t.spec) == RP_SUCCESS;
  }

 private:
  ResourcePool pool_;
};

template <Mode kMode>
class ScratchOn {
 public:
  struct Thread {
    ScratchSlot spec;
  };
  ScratchOn(const std::vector<std::string>& names, int threads) {
    SwitchOn(pool_, kMode);
    for (const std::string& name : names) {
      for (int i = 0; i < threads; ++i) {
        ScratchSlot spec;
        spec.SetObject(new ScratchObject);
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
  ResourcePool pool_;
};

const bool registered = [] {
  RegisterGrid<ReadOnlyOn<Mode::kStatistics>>("readonly", "pool_stats");
  RegisterGrid<ExclusiveOn<Mode::kStatistics>>("exclusive", "pool_stats");
  RegisterGrid<ScratchOn<Mode::kStatistics>>("scratch", "pool_stats");
  RegisterGrid<ReadOnlyOn<Mode::kTracked>>("readonly", "pool_tracked");
  RegisterGrid<ReadOnlyOn<Mode::kChecked>>("readonly", "pool_checked");
  RegisterGrid<ExclusiveOn<Mode::kTracked>>("exclusive", "pool_tracked");
  RegisterGrid<ExclusiveOn<Mode::kChecked>>("exclusive", "pool_checked");
  RegisterGrid<ScratchOn<Mode::kChecked>>("scratch", "pool_checked");  // tracking: no holds
  return true;
}();

}  // namespace
}  // namespace bench
