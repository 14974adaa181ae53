// Read-only hit round trip: take a share of an object that is present and give it back.
//   pool:      GetOrLock (a hit) + Forget(spec)
//   mutex_map: lock, find, copy the shared_ptr, unlock; drop the copy
//   tbb_map:   find with a const_accessor, copy the shared_ptr, release; drop the copy
#include <memory>

#include "baselines.h"
#include "bench_support.h"
#include "pool_cycles.h"

namespace bench {
namespace {

template <class Map>
class MapReadOnly {
 public:
  struct Thread {};
  MapReadOnly(const std::vector<std::string>& names, int /*threads*/) {
    for (const std::string& name : names) map_.Insert(name, std::make_shared<Payload>());
  }
  bool Cycle(Thread&, const std::string& name) {
    std::shared_ptr<Payload> object = map_.Find(name);
    if (object == nullptr) return false;
    benchmark::DoNotOptimize(object->value);
    return true;
  }

 private:
  Map map_;
};

const bool registered = [] {
  RegisterGrid<PoolReadOnly<>>("readonly", "pool");
  RegisterGrid<MapReadOnly<MutexSharedMap>>("readonly", "mutex_map");
  RegisterGrid<MapReadOnly<TbbSharedMap>>("readonly", "tbb_map");
  return true;
}();

}  // namespace
}  // namespace bench
