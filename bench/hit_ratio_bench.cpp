// Hit ratios of bounded shared objects: traces made here from a fixed seed, each replayed
// against LRU, the layer's admission policy (the class the pool uses, src/layer/
// admission-policy.h), the frequency oracle (the capacity's worth of the trace's most frequent
// keys, held from the start) and Belady's offline optimum (on a miss, evict the object asked
// for furthest in the future, or do not keep the new one if it is that object).
//
//   hit_ratio/trace:T/capacity:C   one row: T a trace, C the capacity in % of the 100k keys
//
// Counters, in percent of the trace's requests: lru, policy (the class driven directly), pool
// (a tarnix::Pool with that capacity, asked for each request), oracle, belady. Each row runs
// once (one iteration, one repetition); the time column is the whole row's replay (about 5 s,
// most of it the pool's) and says nothing.
// Traces: zipf-0.8 and zipf-1.0, 4M requests over 100k keys; zipf-S+scans, the same Zipf
// requests in blocks of 40k, each followed by a scan of 10k keys never asked for again. Every
// column starts empty but the oracle's, which holds its keys from the first request: the
// online policies' learning of the key set is in their figures (at 1M requests and 10 %
// capacity it costs the policy about 1.5 points more than at 4M).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "layer/admission-policy.h"
#include "tarnix/pool.h"

namespace bench {
namespace {

constexpr uint32_t kKeys = 100000;
constexpr size_t kRequests = 4000000;
constexpr size_t kBlock = 40000;   // Zipf requests between two scans
constexpr uint32_t kScan = 10000;  // keys per scan

struct Trace {
  std::vector<uint32_t> keys;  // key ids; scan keys are numbered from kKeys up
  uint32_t distinct = 0;       // ids are below this
};

// `requests` Zipf requests over kKeys keys (key i has weight 1 / (i + 1)^exponent), with a
// scan of kScan fresh keys after every kBlock requests when `scans`.
Trace MakeTrace(double exponent, bool scans, uint64_t seed) {
  std::vector<double> cdf(kKeys);
  double sum = 0;
  for (uint32_t i = 0; i < kKeys; ++i) {
    sum += 1.0 / std::pow(static_cast<double>(i + 1), exponent);
    cdf[i] = sum;
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, sum);
  Trace trace;
  trace.keys.reserve(kRequests);
  uint32_t nextScanKey = kKeys;
  size_t sinceScan = 0;
  while (trace.keys.size() < kRequests) {
    if (scans && sinceScan == kBlock) {
      for (uint32_t i = 0; i < kScan && trace.keys.size() < kRequests; ++i) {
        trace.keys.push_back(nextScanKey++);
      }
      sinceScan = 0;
      continue;
    }
    const double u = uniform(rng);
    const auto at = std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
    trace.keys.push_back(static_cast<uint32_t>(std::min<ptrdiff_t>(at, kKeys - 1)));
    ++sinceScan;
  }
  trace.distinct = nextScanKey;
  return trace;
}

// LRU over an intrusive list of key ids.
size_t LruHits(const Trace& trace, uint32_t capacity) {
  const uint32_t nil = trace.distinct;  // the list's head
  std::vector<uint32_t> prev(trace.distinct + 1, nil), next(trace.distinct + 1, nil);
  std::vector<char> resident(trace.distinct, 0);
  auto unlink = [&](uint32_t k) {
    next[prev[k]] = next[k];
    prev[next[k]] = prev[k];
  };
  auto pushFront = [&](uint32_t k) {
    next[k] = next[nil];
    prev[k] = nil;
    prev[next[nil]] = k;
    next[nil] = k;
  };
  size_t hits = 0;
  uint32_t size = 0;
  for (uint32_t k : trace.keys) {
    if (resident[k]) {
      ++hits;
      unlink(k);
      pushFront(k);
      continue;
    }
    if (size == capacity) {
      const uint32_t last = prev[nil];
      unlink(last);
      resident[last] = 0;
      --size;
    }
    pushFront(k);
    resident[k] = 1;
    ++size;
  }
  return hits;
}

// The capacity's most frequent keys of the whole trace, held from the start.
size_t OracleHits(const Trace& trace, uint32_t capacity) {
  std::vector<size_t> counts(trace.distinct, 0);
  for (uint32_t k : trace.keys) ++counts[k];
  std::nth_element(counts.begin(), counts.begin() + capacity, counts.end(),
                   [](size_t a, size_t b) { return a > b; });
  size_t hits = 0;
  for (uint32_t i = 0; i < capacity; ++i) hits += counts[i];
  return hits;
}

// Belady's optimum with bypass: a max-heap of (next use, key), entries gone stale skipped.
size_t BeladyHits(const Trace& trace, uint32_t capacity) {
  const size_t n = trace.keys.size();
  const size_t never = n + 1;
  std::vector<size_t> nextUse(n);
  {
    std::vector<size_t> seen(trace.distinct, never);
    for (size_t i = n; i-- > 0;) {
      nextUse[i] = seen[trace.keys[i]];
      seen[trace.keys[i]] = i;
    }
  }
  std::vector<size_t> current(trace.distinct, 0);  // the resident key's next use
  std::vector<char> resident(trace.distinct, 0);
  std::priority_queue<std::pair<size_t, uint32_t>> heap;
  auto top = [&]() {  // the furthest valid entry; pops stale ones
    while (!heap.empty()) {
      const auto [use, k] = heap.top();
      if (resident[k] && current[k] == use) return true;
      heap.pop();
    }
    return false;
  };
  size_t hits = 0;
  uint32_t size = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = trace.keys[i];
    if (resident[k]) {
      ++hits;
      current[k] = nextUse[i];
      heap.emplace(nextUse[i], k);
      continue;
    }
    if (nextUse[i] == never) continue;  // never asked for again: not worth a place
    if (size == capacity) {
      top();
      if (heap.top().first <= nextUse[i]) continue;  // the new one is the furthest
      resident[heap.top().second] = 0;
      heap.pop();
      --size;
    }
    resident[k] = 1;
    current[k] = nextUse[i];
    heap.emplace(nextUse[i], k);
    ++size;
  }
  return hits;
}

// The keys as the pool files them, and their hashes as the layer computes them.
struct Keys {
  std::vector<std::string> names;
  std::vector<uint64_t> hashes;
};

const Keys& KeysFor(uint32_t distinct) {
  static Keys keys;
  while (keys.names.size() < distinct) {
    char text[16];
    std::snprintf(text, sizeof text, "key-%07zu", keys.names.size());
    keys.names.emplace_back(text);
    keys.hashes.push_back(
        tarnix::detail::HashKey(keys.names.back().data(), keys.names.back().size()));
  }
  return keys;
}

// The layer's policy driven as the pool drives it: a hit touches, a miss adds and then
// deletes what Choose picks.
size_t PolicyHits(const Trace& trace, uint32_t capacity) {
  const Keys& keys = KeysFor(trace.distinct);
  tarnix::detail::AdmissionPolicy policy(capacity);
  std::vector<tarnix::detail::AdmissionPolicy::Handle> handles(
      trace.distinct, tarnix::detail::AdmissionPolicy::kNone);
  tarnix::detail::AdmissionPolicy::Handle chosen[16];
  size_t hits = 0;
  for (uint32_t k : trace.keys) {
    if (handles[k] != tarnix::detail::AdmissionPolicy::kNone && policy.Resident(handles[k])) {
      ++hits;
      policy.Touch(handles[k]);
      continue;
    }
    handles[k] = policy.Add(keys.hashes[k], 1);
    const size_t n = policy.Choose(chosen, 16);
    for (size_t i = 0; i < n; ++i) policy.Remove(chosen[i]);
  }
  return hits;
}

// The same through a tarnix::Pool with the capacity: each request a Share and its give-back,
// a hit unless the factory runs. The hits reach the policy late (in batches per thread) and
// eviction skips nothing (no lease is out but the requester's own).
size_t PoolHits(const Trace& trace, uint32_t capacity) {
  const Keys& keys = KeysFor(trace.distinct);
  struct Value {
    uint32_t key;
  };
  tarnix::Pool pool(tarnix::PoolOptions{capacity});
  size_t misses = 0;
  for (uint32_t k : trace.keys) {
    auto lease = pool.Share<Value>(keys.names[k], [&] {
      ++misses;
      return Value{k};
    });
  }
  return trace.keys.size() - misses;
}

void HitRatio(benchmark::State& state, double exponent, bool scans) {
  const uint32_t capacity = static_cast<uint32_t>(kKeys * state.range(0) / 100);
  const Trace trace = MakeTrace(exponent, scans, /*seed=*/19);
  size_t lru = 0, policy = 0, pool = 0, oracle = 0, belady = 0;
  for (auto _ : state) {
    lru = LruHits(trace, capacity);
    policy = PolicyHits(trace, capacity);
    pool = PoolHits(trace, capacity);
    oracle = OracleHits(trace, capacity);
    belady = BeladyHits(trace, capacity);
  }
  const double total = static_cast<double>(trace.keys.size()) / 100.0;
  state.counters["lru"] = static_cast<double>(lru) / total;
  state.counters["policy"] = static_cast<double>(policy) / total;
  state.counters["pool"] = static_cast<double>(pool) / total;
  state.counters["oracle"] = static_cast<double>(oracle) / total;
  state.counters["belady"] = static_cast<double>(belady) / total;
}

const bool registered = [] {
  struct Row {
    const char* name;
    double exponent;
    bool scans;
  };
  for (const Row& row : {Row{"zipf-0.8", 0.8, false}, Row{"zipf-1.0", 1.0, false},
                         Row{"zipf-0.8+scans", 0.8, true}, Row{"zipf-1.0+scans", 1.0, true}}) {
    const std::string name = std::string("hit_ratio/trace:") + row.name;
    benchmark::RegisterBenchmark(
        name.c_str(), [row](benchmark::State& state) { HitRatio(state, row.exponent, row.scans); })
        ->ArgName("capacity")
        ->Arg(1)
        ->Arg(10)
        ->Iterations(1)
        ->Repetitions(1)  // the figures are exact: repeating them (run-bench.sh) gains nothing
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace bench
