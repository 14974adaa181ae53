// Host mix: each iteration serves one request of the example host (examples/host.cpp) in its
// steady state, where every catalog is built and nothing expires:
//  - a share of a read-only catalog, one of 1024 names picked with a Zipf-like popularity
//    (rank r has weight (r + 1)^-1.4), held for the rest of the request;
//  - an exclusive cycle on one of 64 session names, held while the buffers are used;
//  - one to three scratch buffers through three buffer names, taken (or created when none is
//    free) and put back in reverse order.
//   pool:      GetOrLock (a miss builds and ShareAndUnlocks) ... Forget(spec); LockThenGet
//              (Register on first use) ... ReturnAndUnlock; Get (a new object on RP_EMPTY) + Put
//   mutex_map: one std::mutex map per kind: a shared_ptr map, a map of per-object mutexes, a
//              vector of free objects per name (bench/baselines.h)
//   tbb_map:   the same three shapes on concurrent_hash_map
// The pool's session and buffer objects fill a cache line each (bench_support.h); the
// baselines' are their own small heap blocks, as in the scratch grid.
// hostmix_parts: the pool serving one part of each request only (shares, sessions or
// buffers), the same picks, to show how each kind of name scales by itself.
// The picks come from a table per thread made before the timed loop, so a pick costs the same
// for every implementation. Setup serves one request per catalog and per session name, so the
// timed loop sees hits only (the counter "misses" says whether any were left). The host's own
// work on the objects (checking a catalog, filling a buffer) is left out: what is measured is
// the cost of getting and giving back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "baselines.h"
#include "bench_support.h"
#include "hostmix.h"

namespace bench {
namespace {

// The parts of a request that PoolHost serves: all of them for the host mix, one at a time for
// the breakdown (hostmix_parts), which shows how each kind of name scales on its own.
enum Parts { kShares = 1, kSessionCycles = 2, kBuffers = 4, kWholeRequest = 7 };

template <int kParts = kWholeRequest>
class PoolHost {
 public:
  struct Thread {
    ReadOnlySlot catalog;
    UniqueSlot session;
    ScratchSlot buffers[3];
    int64_t misses = 0;
  };

  explicit PoolHost(int /*threads*/) { Warm(*this); }

  bool Serve(Thread& t, const Request& q) {
    const HostNames& n = Host();
    const char* catalog = n.catalogs[q.catalog].c_str();
    RPResult r = RP_SUCCESS;
    if (kParts & kShares) {
      r = pool_.GetOrLock(t.catalog, catalog);
      if (r == RP_NOT_PRESENT) {  // this thread holds the name: build, then share
        ++t.misses;
        t.catalog.SetObject(new ReadOnlyObject);
        r = pool_.ShareAndUnlock(t.catalog, catalog);
      }
      if (r != RP_SUCCESS || t.catalog.GetObject() == nullptr) return false;
      benchmark::DoNotOptimize(static_cast<ReadOnlyObject*>(t.catalog.GetObject())->value);
    }

    const char* session = n.sessions[q.session].c_str();
    if (kParts & kSessionCycles) {
      r = pool_.LockThenGet(t.session, session);
      if (r == RP_NOT_PRESENT) {  // first use of the name: register its object
        t.session.SetObject(new LineUniqueObject);
        r = pool_.Register(t.session, session);
      }
      if (r != RP_SUCCESS || t.session.GetObject() == nullptr) return false;
      ++static_cast<UniqueObject*>(t.session.GetObject())->value;
    }

    bool ok = true;
    int taken = 0;
    for (; (kParts & kBuffers) && taken < q.buffers; ++taken) {
      ScratchSlot& buffer = t.buffers[taken];
      r = pool_.Get(buffer, n.buffers[q.kinds[taken]].c_str());
      if (r == RP_EMPTY) {
        buffer.SetObject(new LineScratchObject);
      } else if (r != RP_SUCCESS) {
        ok = false;
        break;
      }
      ++static_cast<ScratchObject*>(buffer.GetObject())->value;
    }
    for (int i = taken - 1; i >= 0; --i) {
      ok = pool_.Put(t.buffers[i], n.buffers[q.kinds[i]].c_str()) == RP_SUCCESS && ok;
    }
    if (kParts & kSessionCycles) ok = pool_.ReturnAndUnlock(t.session) == RP_SUCCESS && ok;
    if (kParts & kShares) ok = pool_.Forget(t.catalog) == RP_SUCCESS && ok;
    return ok;
  }

 private:
  alignas(64) ResourcePool pool_;  // on a line of its own, as a host keeps it (README)
};

// The baselines: a host's plain choice per kind, one map each.
template <class SharedMap, class ExclusiveMap, class ScratchMap>
class MapHost {
 public:
  struct Thread {
    int64_t misses = 0;
  };

  explicit MapHost(int /*threads*/) { Warm(*this); }

  bool Serve(Thread& t, const Request& q) {
    const HostNames& n = Host();
    const std::string& name = n.catalogs[q.catalog];
    std::shared_ptr<Payload> catalog = shared_.Find(name);
    if (catalog == nullptr) {
      ++t.misses;
      catalog = shared_.InsertIfAbsent(name, std::make_shared<Payload>());
    }
    benchmark::DoNotOptimize(catalog->value);

    const std::string& session = n.sessions[q.session];
    bool ok = true;
    auto use = [&](Payload& object) {
      ++object.value;
      std::unique_ptr<Payload> buffers[3];
      for (int i = 0; i < q.buffers; ++i) {
        buffers[i] = scratch_.Get(n.buffers[q.kinds[i]]);
        if (buffers[i] == nullptr) buffers[i] = std::make_unique<Payload>();
        ++buffers[i]->value;
      }
      for (int i = q.buffers - 1; i >= 0; --i) {
        scratch_.Put(n.buffers[q.kinds[i]], std::move(buffers[i]));
      }
    };
    if (!exclusive_.WithLocked(session, use)) {  // first use of the name
      exclusive_.Insert(session);
      ok = exclusive_.WithLocked(session, use);
    }
    return ok;
  }

 private:
  SharedMap shared_;
  ExclusiveMap exclusive_;
  ScratchMap scratch_;
};

const bool registered = [] {
  RegisterHost<PoolHost<>>("pool");
  RegisterHost<PoolHost<kShares>>("shares", "hostmix_parts");
  RegisterHost<PoolHost<kSessionCycles>>("sessions", "hostmix_parts");
  RegisterHost<PoolHost<kBuffers>>("buffers", "hostmix_parts");
  RegisterHost<MapHost<MutexSharedMap, MutexExclusiveMap, MutexScratchMap>>("mutex_map");
  RegisterHost<MapHost<TbbSharedMap, TbbExclusiveMap, TbbScratchMap>>("tbb_map");
  return true;
}();

}  // namespace
}  // namespace bench
