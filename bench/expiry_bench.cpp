// The expiry pass: ForgetAndAge over a read-only table of N entries of which none expires,
// against the floor of the same walk: an ordered map of the same names, one clock read and one
// virtual IsExpired call per entry. Reported as the time per entry visited (per_entry). Each pool
// iteration also takes the share back with a GetOrLock hit, well under 1% of the pass from
// 1000 entries on.
#include <map>
#include <string>

#include "bench_support.h"

namespace bench {
namespace {

void Report(benchmark::State& state, int64_t entries) {
  state.SetItemsProcessed(state.iterations() * entries);
  state.counters["entries"] = static_cast<double>(entries);
  // Seconds per entry; the console shows it as e.g. "48.0ns".
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(entries),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void PoolPass(benchmark::State& state) {
  const auto& names = Names(static_cast<int>(state.range(0)));
  ResourcePool pool;
  for (const std::string& name : names) {
    ReadOnlySlot spec;
    spec.SetObject(new ReadOnlyObject);
    pool.Put(spec, name.c_str());
  }
  ReadOnlySlot share;
  if (pool.GetOrLock(share, names[0].c_str()) != RP_SUCCESS) state.SkipWithError("no hit");
  int64_t failures = 0;
  for (auto _ : state) {
    if (pool.ForgetAndAge(share) != RP_SUCCESS) ++failures;
    // A miss here would mean the pass deleted an entry that does not expire.
    if (pool.GetOrLock(share, names[0].c_str()) != RP_SUCCESS) {
      state.SkipWithError("the pass lost an entry");
      break;
    }
  }
  if (!state.error_occurred()) pool.Forget(share);
  if (failures != 0) state.SkipWithError("ForgetAndAge failed");
  Report(state, static_cast<int64_t>(names.size()));
}

void FloorWalk(benchmark::State& state) {
  const auto& names = Names(static_cast<int>(state.range(0)));
  std::map<std::string, ReadOnlyPoolable*> table;
  for (const std::string& name : names) table[name] = new ReadOnlyObject;
  for (auto _ : state) {
    for (auto it = table.begin(); it != table.end();) {
      auto next = std::next(it);
      if (it->second->IsExpired(timeget())) {
        delete it->second;
        table.erase(it);
      }
      it = next;
    }
    benchmark::ClobberMemory();
  }
  for (auto& [name, object] : table) delete object;
  Report(state, static_cast<int64_t>(names.size()));
}

void RegisterPass(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->ArgName("entries")
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

const bool registered = [] {
  RegisterPass("expiry/pool", &PoolPass);
  RegisterPass("expiry/floor", &FloorWalk);
  return true;
}();

}  // namespace
}  // namespace bench
