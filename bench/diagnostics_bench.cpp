// The cost of the diagnostics when switched on: the read-only hit, exclusive and scratch
// cycles of bench/pool_cycles.h on a pool with statistics ("pool_stats"), hold tracking
// ("pool_tracked") or checked mode ("pool_checked") on. Compare with "<workload>/pool" of the
// same run: the same loop with everything off.
#include "bench_support.h"
#include "pool_cycles.h"

namespace bench {
namespace {

// Pool setups with one diagnostic switched on.
struct WithStatistics {
  static void Apply(ResourcePool& pool) { pool.SetStatistics(true); }
};
struct WithHoldTracking {
  static void Apply(ResourcePool& pool) { pool.SetHoldTracking(true); }
};
struct WithCheckedMode {
  static void Apply(ResourcePool& pool) { pool.SetCheckedMode(true); }
};

const bool registered = [] {
  RegisterGrid<PoolReadOnly<WithStatistics>>("readonly", "pool_stats");
  RegisterGrid<PoolExclusive<WithStatistics>>("exclusive", "pool_stats");
  RegisterGrid<PoolScratch<WithStatistics>>("scratch", "pool_stats");
  RegisterGrid<PoolReadOnly<WithHoldTracking>>("readonly", "pool_tracked");
  RegisterGrid<PoolReadOnly<WithCheckedMode>>("readonly", "pool_checked");
  RegisterGrid<PoolExclusive<WithHoldTracking>>("exclusive", "pool_tracked");
  RegisterGrid<PoolExclusive<WithCheckedMode>>("exclusive", "pool_checked");
  RegisterGrid<PoolScratch<WithCheckedMode>>("scratch", "pool_checked");  // tracking: no holds
  return true;
}();

}  // namespace
}  // namespace bench
