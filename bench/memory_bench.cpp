// Memory: bytes per name for each kind, counted by the replaced operator new while one table
// is filled with 10000 names (ten bytes each, no key allocation), each holding one small
// object that is counted too (the pooled objects carry a vtable pointer on top). Reported as
// the counter bytes_per_name; the time of these runs means nothing.
#include <memory>

#include "baselines.h"
#include "bench_support.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

constexpr int kNames = 10000;

// `fill(names)` builds a table and returns it; counted from before it is made until it is
// full, and destroyed uncounted.
template <class Fill>
void CountBytes(benchmark::State& state, Fill fill) {
  const auto& names = Names(kNames);
  int64_t bytes = 0;
  for (auto _ : state) {
    StartCountingBytes();
    auto table = fill(names);
    bytes = CountedBytes();
    StopCountingBytes();
    benchmark::DoNotOptimize(table.get());
  }
  state.counters["bytes_per_name"] = static_cast<double>(bytes) / kNames;
}

using Names_t = std::vector<std::string>;

auto PoolReadOnly(const Names_t& names) {
  auto pool = std::make_unique<ResourcePool>();
  for (const std::string& name : names) {
    ReadOnlySlot spec;
    spec.SetObject(new ReadOnlyObject);
    pool->Put(spec, name.c_str());
  }
  return pool;
}

auto PoolExclusive(const Names_t& names) {
  auto pool = std::make_unique<ResourcePool>();
  for (const std::string& name : names) {
    UniqueSlot spec;
    pool->LockThenGet(spec, name.c_str());
    spec.SetObject(new UniqueObject);
    pool->Register(spec, name.c_str());
    pool->ReturnAndUnlock(spec);
  }
  return pool;
}

auto PoolScratch(const Names_t& names) {
  auto pool = std::make_unique<ResourcePool>();
  for (const std::string& name : names) {
    ScratchSlot spec;
    spec.SetObject(new ScratchObject);
    pool->Put(spec, name.c_str());
  }
  return pool;
}

template <class Map>
auto MapShared(const Names_t& names) {
  auto map = std::make_unique<Map>();
  for (const std::string& name : names) map->Insert(name, std::make_shared<Payload>());
  return map;
}

template <class Map>
auto MapExclusive(const Names_t& names) {
  auto map = std::make_unique<Map>();
  for (const std::string& name : names) map->Insert(name);
  return map;
}

template <class Map>
auto MapScratch(const Names_t& names) {
  auto map = std::make_unique<Map>();
  for (const std::string& name : names) map->Put(name, std::make_unique<Payload>());
  return map;
}

// The typed layer: each name's object built by a Share and published by the next one (a
// fast hit), so that the count is of a published name with one thread's count of it.
struct Small {
  uint64_t value = 1;
};
auto LayerReadOnly(const Names_t& names) {
  auto pool = std::make_unique<tarnix::Pool>();
  for (const std::string& name : names) {
    (void)pool->Share<Small>(name, [] { return Small(); });
    (void)pool->Share<Small>(name, [] { return Small(); });
  }
  return pool;
}

// An exclusive and a scratch object per name through the layer, each built by a call and
// given back.
auto LayerExclusive(const Names_t& names) {
  auto pool = std::make_unique<tarnix::Pool>();
  for (const std::string& name : names) (void)pool->CheckOut<Small>(name, [] { return Small(); });
  return pool;
}
auto LayerScratch(const Names_t& names) {
  auto pool = std::make_unique<tarnix::Pool>();
  for (const std::string& name : names) (void)pool->Borrow<Small>(name, [] { return Small(); });
  return pool;
}

template <class Fill>
void Register(const char* name, Fill fill) {
  benchmark::RegisterBenchmark(name, [fill](benchmark::State& state) {
    CountBytes(state, fill);
  })->Iterations(1);
}

const bool registered = [] {
  Register("memory/pool/kind:readonly", &PoolReadOnly);
  Register("memory/mutex_map/kind:readonly", &MapShared<MutexSharedMap>);
  Register("memory/tbb_map/kind:readonly", &MapShared<TbbSharedMap>);
  Register("memory/layer/kind:readonly", &LayerReadOnly);
  Register("memory/pool/kind:exclusive", &PoolExclusive);
  Register("memory/mutex_map/kind:exclusive", &MapExclusive<MutexExclusiveMap>);
  Register("memory/tbb_map/kind:exclusive", &MapExclusive<TbbExclusiveMap>);
  Register("memory/layer/kind:exclusive", &LayerExclusive);
  Register("memory/pool/kind:scratch", &PoolScratch);
  Register("memory/mutex_map/kind:scratch", &MapScratch<MutexScratchMap>);
  Register("memory/tbb_map/kind:scratch", &MapScratch<TbbScratchMap>);
  Register("memory/layer/kind:scratch", &LayerScratch);
  return true;
}();

}  // namespace
}  // namespace bench
