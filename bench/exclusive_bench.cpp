// Exclusive cycle: lock a name's object, touch it, unlock.
//   pool:      LockThenGet + ReturnAndUnlock
//   mutex_map: lock the map, find the object's mutex, unlock the map; lock, touch, unlock
//   tbb_map:   find with an accessor (the element's write lock), touch, release
// And the hand-off: two threads on one name, taking turns strictly (a thread that finds it is
// not its turn unlocks and tries again), so every counted operation passes the object from
// one thread to the other.
#include <atomic>

#include "baselines.h"
#include "bench_support.h"
#include "pool_cycles.h"

namespace bench {
namespace {

template <class Map>
class MapExclusive {
 public:
  struct Thread {};
  MapExclusive(const std::vector<std::string>& names, int /*threads*/) {
    for (const std::string& name : names) map_.Insert(name);
  }
  template <class F>
  bool WithLocked(Thread&, const std::string& name, F&& f) {
    return map_.WithLocked(name, [&](Payload& object) { f(object.value); });
  }
  bool Cycle(Thread& t, const std::string& name) {
    return WithLocked(t, name, [](uint64_t& value) { ++value; });
  }

 private:
  Map map_;
};

// Two threads, one name; the object's value says whose turn it is (0 or 1).
template <class Impl>
void HandOff(benchmark::State& state) {
  const auto& names = Names(1);
  if (state.thread_index() == 0) Shared<Impl>() = new Impl(names, state.threads());
  typename Impl::Thread thread;
  const uint64_t me = static_cast<uint64_t>(state.thread_index());
  int64_t handOffs = 0, failures = 0;
  for (auto _ : state) {
    bool mine = false;
    while (!mine) {
      if (!Shared<Impl>()->WithLocked(thread, names[0], [&](uint64_t& turn) {
            if (turn % 2 == me) {
              ++turn;
              mine = true;
            }
          })) {
        ++failures;
        break;
      }
    }
    ++handOffs;
  }
  state.SetItemsProcessed(handOffs);
  if (failures != 0) state.SkipWithError("an operation failed");
  if (state.thread_index() == 0) {
    delete Shared<Impl>();
    Shared<Impl>() = nullptr;
  }
}

template <class Impl>
void RegisterHandOff(const char* impl) {
  benchmark::RegisterBenchmark((std::string("handoff/") + impl).c_str(), &HandOff<Impl>)
      ->Threads(2)
      ->UseRealTime();
}

const bool registered = [] {
  RegisterGrid<PoolExclusive<>>("exclusive", "pool");
  RegisterGrid<MapExclusive<MutexExclusiveMap>>("exclusive", "mutex_map");
  RegisterGrid<MapExclusive<TbbExclusiveMap>>("exclusive", "tbb_map");
  RegisterHandOff<PoolExclusive<>>("pool");
  RegisterHandOff<MapExclusive<MutexExclusiveMap>>("mutex_map");
  RegisterHandOff<MapExclusive<TbbExclusiveMap>>("tbb_map");
  return true;
}();

}  // namespace
}  // namespace bench
