// The typed layer (<tarnix/pool.h>) in the loops of the raw grids and the host mix, so that the
// front door most hosts use is measured beside the raw calls and the baselines in one run:
//   readonly/layer:  Share<T> (a hit) and the lease's give-back
//   readonly/layer_after_invalidate: the same once some other name was invalidated
//   exclusive/layer: CheckOut<T>, touch, the lease's give-back
//   scratch/layer:   Borrow<T>, touch, the lease's give-back
//   hostmix/layer:   the host mix's request (bench/hostmix_bench.cpp) through the layer
// The factories are never called in the timed loops (every name is built in the setup); they
// are there because a host always passes one.
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hostmix.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

struct Counter {
  uint64_t value = 1;
};
// A cache line each, for the objects that many threads write (as the raw grids' objects).
struct alignas(64) LineCounter {
  uint64_t value = 0;
};

// The layer's pool on a line of its own, as a host keeps it (README).
struct alignas(64) LayerPool {
  tarnix::Pool pool;
};

// kAfterInvalidate: another name was invalidated first, so that every Share also looks up
// the generation of its name (readonly/layer_after_invalidate).
template <bool kAfterInvalidate = false>
class LayerReadOnly {
 public:
  struct Thread {};
  LayerReadOnly(const std::vector<std::string>& names, int /*threads*/) {
    if (kAfterInvalidate) layer_.pool.Invalidate("some other name");
    // Each name built once; the lease goes back at once, the object stays filed.
    for (const std::string& name : names)
      (void)layer_.pool.Share<Counter>(name, [] { return Counter(); });
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Shared<Counter> object = layer_.pool.Share<Counter>(name, [] { return Counter(); });
    if (!object) return false;
    benchmark::DoNotOptimize(object->value);
    return true;
  }

 private:
  LayerPool layer_;
};

// Each object has a cache line of its own, as the raw grid's do (the loop writes it).
class LayerExclusive {
 public:
  struct Thread {};
  LayerExclusive(const std::vector<std::string>& names, int /*threads*/) {
    for (const std::string& name : names)
      (void)layer_.pool.CheckOut<LineCounter>(name, [] { return LineCounter(); });
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Checkout<LineCounter> object =
        layer_.pool.CheckOut<LineCounter>(name, [] { return LineCounter(); });
    if (!object) return false;
    ++object->value;
    return true;
  }

 private:
  LayerPool layer_;
};

// Every name starts with as many free objects as there are threads, as in the raw grid.
class LayerScratch {
 public:
  struct Thread {};
  LayerScratch(const std::vector<std::string>& names, int threads) {
    for (const std::string& name : names) {
      std::vector<tarnix::Scratch<LineCounter>> out;
      for (int i = 0; i < threads; ++i)
        out.push_back(layer_.pool.Borrow<LineCounter>(name, [] { return LineCounter(); }));
    }
  }
  bool Cycle(Thread&, const std::string& name) {
    tarnix::Scratch<LineCounter> object =
        layer_.pool.Borrow<LineCounter>(name, [] { return LineCounter(); });
    if (!object) return false;
    ++object->value;
    return true;
  }

 private:
  LayerPool layer_;
};

// The host mix's request through the layer: a share held for the request, a session checked
// out while the buffers are used, one to three buffers borrowed and given back in reverse.
class LayerHost {
 public:
  struct Thread {
    int64_t misses = 0;
  };

  explicit LayerHost(int /*threads*/) { Warm(*this); }

  bool Serve(Thread& t, const Request& q) {
    const HostNames& n = Host();
    tarnix::Shared<Counter> catalog = layer_.pool.Share<Counter>(n.catalogs[q.catalog], [&] {
      ++t.misses;
      return Counter();
    });
    benchmark::DoNotOptimize(catalog->value);
    tarnix::Checkout<LineCounter> session =
        layer_.pool.CheckOut<LineCounter>(n.sessions[q.session], [] { return LineCounter(); });
    ++session->value;
    tarnix::Scratch<LineCounter> buffers[3];
    for (int i = 0; i < q.buffers; ++i) {
      buffers[i] =
          layer_.pool.Borrow<LineCounter>(n.buffers[q.kinds[i]], [] { return LineCounter(); });
      ++buffers[i]->value;
    }
    for (int i = q.buffers - 1; i >= 0; --i) buffers[i].Release();
    return true;
  }

 private:
  LayerPool layer_;
};

const bool registered = [] {
  RegisterGrid<LayerReadOnly<>>("readonly", "layer");
  RegisterGrid<LayerReadOnly<true>>("readonly", "layer_after_invalidate");
  RegisterGrid<LayerExclusive>("exclusive", "layer");
  RegisterGrid<LayerScratch>("scratch", "layer");
  RegisterHost<LayerHost>("layer");
  return true;
}();

}  // namespace
}  // namespace bench
