// Read-only hit round trip: take a share of an object that is present and give it back.
//   pool:      GetOrLock (a hit) + Forget(spec)
//   mutex_map: lock, find, copy the shared_ptr, unlock; drop the copy
//   tbb_map:   find with a const_accessor, copy the shared_ptr, release; drop the copy
#include <memory>

#include "baselines.h"
#include "bench_support.h"

namespace bench {
namespace {

class PoolReadOnly {
 public:
  struct Thread {
    ReadOnlySlot spec;
  };
  PoolReadOnly(const std::vector<std::string>& names, int /*threads*/) {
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
  RegisterGrid<PoolReadOnly>("readonly", "pool");
  RegisterGrid<MapReadOnly<MutexSharedMap>>("readonly", "mutex_map");
  RegisterGrid<MapReadOnly<TbbSharedMap>>("readonly", "tbb_map");
  return true;
}();

}  // namespace
}  // namespace bench
