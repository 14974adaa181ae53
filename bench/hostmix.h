// The host mix's shared parts (bench/hostmix_bench.cpp describes the workload): the names,
// the per-thread request tables, the warm-up and the benchmark loop, for the raw pool's and
// the baselines' hosts there and the typed layer's in bench/layer_bench.cpp.
#ifndef TARNIX_BENCH_HOSTMIX_H_
#define TARNIX_BENCH_HOSTMIX_H_

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

inline constexpr int kCatalogs = 1024;
inline constexpr int kSessions = 64;
inline constexpr int kBufferNames = 3;
constexpr double kZipfExponent = 1.4;
inline constexpr size_t kPicks = size_t{1} << 14;  // requests per thread's table, a power of two
inline constexpr int kPickTables = 16;             // threads beyond this share tables

inline const std::vector<int>& HostThreads() {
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
inline const HostNames& Host() {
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
inline const std::vector<Request>& Picks(int thread) {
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

}  // namespace bench

#endif  // TARNIX_BENCH_HOSTMIX_H_
