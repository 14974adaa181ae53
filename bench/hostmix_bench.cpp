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

namespace bench {
namespace {

constexpr int kCatalogs = 1024;
constexpr int kSessions = 64;
constexpr int kBufferNames = 3;
constexpr double kZipfExponent = 1.4;
constexpr size_t kPicks = size_t{1} << 14;  // requests per thread's table, a power of two
constexpr int kPickTables = 16;             // threads beyond this share tables

const std::vector<int>& HostThreads() {
  static const std::vector<int> threads = {1, 2, 4, 8, 15};
  return threads;
}

// One request's picks.
struct Request {
  uint16_t catalog;
  uint8_t session;
  uint8_t buffers;   // 1 to 3
  uint8_t kinds[3];  // buffer name of each
};

struct HostNames {
  std::vector<std::string> catalogs, sessions, buffers;
};

// Built once, on first use, and never changed, so any thread may read them.
const HostNames& Host() {
  static const HostNames names = [] {
    HostNames n;
    char text[16];
    for (int i = 0; i < kCatalogs; ++i) {
      std::snprintf(text, sizeof text, "catalog-%04d", i);
      n.catalogs.push_back(text);
    }
    for (int i = 0; i < kSessions; ++i) {
      std::snprintf(text, sizeof text, "session-%02d", i);
      n.sessions.push_back(text);
    }
    n.buffers = {"buffer-1k", "buffer-4k", "buffer-16k"};
    return n;
  }();
  return names;
}

// The request table of `thread`: the same seeds, hence the same requests, for every
// implementation.
const std::vector<Request>& Picks(int thread) {
  static const std::vector<std::vector<Request>> tables = [] {
    std::vector<double> cumulative;
    double sum = 0;
    for (int r = 0; r < kCatalogs; ++r)
      cumulative.push_back(sum += std::pow(r + 1.0, -kZipfExponent));
    for (double& c : cumulative) c /= sum;
    std::vector<std::vector<Request>> t(kPickTables);
    for (int i = 0; i < kPickTables; ++i) {
      Rng rng(1000 + i);
      for (size_t k = 0; k < kPicks; ++k) {
        Request q{};
        const double u = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53;
        q.catalog = static_cast<uint16_t>(
            std::upper_bound(cumulative.begin(), cumulative.end() - 1, u) - cumulative.begin());
        q.session = static_cast<uint8_t>(rng.Next() % kSessions);
        q.buffers = static_cast<uint8_t>(1 + rng.Next() % 3);
        for (uint8_t& kind : q.kinds) kind = static_cast<uint8_t>(rng.Next() % kBufferNames);
        t[i].push_back(q);
      }
    }
    return t;
  }();
  return tables[thread % kPickTables];
}

// Serves one request per catalog and per session name, defined below the implementations.
template <class Impl>
void Warm(Impl& impl);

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

// Serves one request per catalog and per session name (scratch buffers come along), so that
// the timed loop starts in the steady state.
template <class Impl>
void Warm(Impl& impl) {
  typename Impl::Thread thread;
  for (int i = 0; i < std::max(kCatalogs, kSessions); ++i) {
    Request q{};
    q.catalog = static_cast<uint16_t>(i % kCatalogs);
    q.session = static_cast<uint8_t>(i % kSessions);
    q.buffers = 1;
    q.kinds[0] = static_cast<uint8_t>(i % kBufferNames);
    impl.Serve(thread, q);
  }
}

template <class Impl>
void RunHost(benchmark::State& state) {
  if (state.thread_index() == 0) Shared<Impl>() = new Impl(state.threads());
  typename Impl::Thread thread;
  const std::vector<Request>& picks = Picks(state.thread_index());
  size_t next = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    if (!Shared<Impl>()->Serve(thread, picks[next])) ++failures;
    next = (next + 1) & (kPicks - 1);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["misses"] = static_cast<double>(thread.misses);  // summed over threads
  if (failures != 0) state.SkipWithError("an operation failed");
  if (state.thread_index() == 0) {
    delete Shared<Impl>();
    Shared<Impl>() = nullptr;
  }
}

template <class Impl>
void RegisterHost(const char* impl, const char* workload = "hostmix") {
  auto* b =
      benchmark::RegisterBenchmark((std::string(workload) + "/" + impl).c_str(), &RunHost<Impl>);
  b->ArgName("names")->Arg(kCatalogs);
  for (int t : HostThreads()) b->Threads(t);
  b->UseRealTime();
}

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
