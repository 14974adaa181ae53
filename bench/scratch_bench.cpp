// Scratch cycle: take a free object of a name, touch it, put it back.
//   pool:      Get + Put
//   mutex_map: lock, find the name's vector, pop; push back under the lock again
//   tbb_map:   the same under an accessor each time
// Every name starts with as many free objects as there are threads, so a Get always finds one.
// The pool's objects each fill a cache line of their own (bench/pool_cycles.h says why).
#include <memory>

#include "baselines.h"
#include "bench_support.h"
#include "pool_cycles.h"

namespace bench {
namespace {

template <class Map>
class MapScratch {
 public:
  struct Thread {};
  MapScratch(const std::vector<std::string>& names, int threads) {
    for (const std::string& name : names) {
      for (int i = 0; i < threads; ++i) map_.Put(name, std::make_unique<Payload>());
    }
  }
  bool Cycle(Thread&, const std::string& name) {
    std::unique_ptr<Payload> object = map_.Get(name);
    if (object == nullptr) return false;
    ++object->value;
    map_.Put(name, std::move(object));
    return true;
  }

 private:
  Map map_;
};

const bool registered = [] {
  RegisterGrid<PoolScratch<>>("scratch", "pool");
  RegisterGrid<MapScratch<MutexScratchMap>>("scratch", "mutex_map");
  RegisterGrid<MapScratch<TbbScratchMap>>("scratch", "tbb_map");
  return true;
}();

}  // namespace
}  // namespace bench
