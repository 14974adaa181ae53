// Hit latency across an expiry pass: while the benchmark thread runs ForgetAndAge over 100k
// read-only entries (none expires, so nothing is deleted), `hitters` other threads issue
// read-only hits (GetOrLock + Forget(spec)) on names picked uniformly from the same entries.
// Each iteration is one pass (its time is the iteration time); a hit counts for the pass when
// it was issued between the pass's start and end. For those hits the counters give, in
// microseconds, the 50th and 99th percentile and the maximum of
//   wait_*: how long after the pass's end the hit completed (0 if it completed during it);
//   hit_*:  the hit's own latency, from issue to completion.
// A waiter that is woken when the pass lets its locks go completes within microseconds of the
// end; one that sleeps on a timer completes up to a timer period later.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "histogram.h"

namespace bench {
namespace {

constexpr int kEntries = 100000;
constexpr int kPassesPerRun = 8;
constexpr size_t kMaxSamples = size_t{1} << 18;      // per hitter and pass; more are counted only
constexpr auto kGap = std::chrono::milliseconds(1);  // hits run freely before each pass
constexpr auto kAckLimit = std::chrono::seconds(10);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Sample {
  int64_t issued, done;
};

// One hitting thread. `phase` is odd while a pass runs; the hitter records the hits it issues
// after seeing an odd phase, and once it has seen the next even phase (after finishing the hit
// in flight) it publishes that phase in `acked`: its samples are then complete, and it leaves
// them alone until the next odd phase, so the benchmark thread may read and clear them.
struct alignas(64) Hitter {
  std::atomic<uint64_t> acked{0};
  std::atomic<int64_t> failures{0};
  std::vector<Sample> samples;  // written by the hitter in odd phases, else by the benchmark
  int64_t overflow = 0;         // as samples
  std::thread thread;
};

void Hit(ResourcePool& pool, Hitter& h, int index, const std::atomic<uint64_t>& phase,
         const std::atomic<bool>& quit) {
  const auto& names = Names(kEntries);
  Rng rng(index + 1);
  ReadOnlySlot spec;
  uint64_t acked = 0;
  while (!quit.load(std::memory_order_relaxed)) {
    const uint64_t seen = phase.load(std::memory_order_acquire);
    const char* name = names[rng.Next() % names.size()].c_str();
    const int64_t issued = NowNs();
    const RPResult r = pool.GetOrLock(spec, name);
    const bool ok = r == RP_SUCCESS && pool.Forget(spec) == RP_SUCCESS;
    const int64_t done = NowNs();
    if (!ok) {
      if (r == RP_NOT_PRESENT) pool.RemoveLock(name);
      h.failures.fetch_add(1, std::memory_order_relaxed);
    }
    if (seen & 1) {
      if (h.samples.size() < kMaxSamples) {
        h.samples.push_back({issued, done});
      } else {
        ++h.overflow;
      }
    } else if (seen > acked) {
      acked = seen;
      h.acked.store(seen, std::memory_order_release);
    }
  }
}

void PassLatency(benchmark::State& state) {
  const int hitters = static_cast<int>(state.range(1));
  const auto& names = Names(kEntries);
  ResourcePool pool;
  for (const std::string& name : names) {
    ReadOnlySlot spec;
    spec.SetObject(new ReadOnlyObject);
    if (pool.Put(spec, name.c_str()) != RP_SUCCESS) {
      state.SkipWithError("Put failed");
      break;
    }
  }

  std::atomic<uint64_t> phase{0};
  std::atomic<bool> quit{false};
  std::vector<std::unique_ptr<Hitter>> crew;
  for (int i = 0; i < hitters; ++i) {
    crew.push_back(std::make_unique<Hitter>());
    crew.back()->samples.reserve(kMaxSamples);
  }
  for (int i = 0; i < hitters; ++i) {
    crew[i]->thread =
        std::thread(Hit, std::ref(pool), std::ref(*crew[i]), i, std::cref(phase), std::cref(quit));
  }

  Histogram waits, hits;
  int64_t passNs = 0, overflow = 0, passes = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    ReadOnlySlot share;
    if (pool.GetOrLock(share, names[0].c_str()) != RP_SUCCESS) {
      state.SkipWithError("GetOrLock missed an entry");
      break;
    }
    const uint64_t odd = 2 * static_cast<uint64_t>(passes) + 1;
    phase.store(odd, std::memory_order_seq_cst);
    const int64_t start = NowNs();
    const RPResult r = pool.ForgetAndAge(share);
    const int64_t end = NowNs();
    phase.store(odd + 1, std::memory_order_release);
    ++passes;
    if (r != RP_SUCCESS) {
      state.SkipWithError("ForgetAndAge failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(end - start) / 1e9);
    passNs += end - start;

    const auto limit = std::chrono::steady_clock::now() + kAckLimit;
    bool late = false;
    for (auto& h : crew) {
      while (h->acked.load(std::memory_order_acquire) < odd + 1 && !late) {
        late = std::chrono::steady_clock::now() > limit;
        std::this_thread::yield();
      }
    }
    if (late) {
      state.SkipWithError("a hit did not complete within 10 s of the pass's end");
      break;
    }
    for (auto& h : crew) {
      for (const Sample& s : h->samples) {
        if (s.issued < start || s.issued >= end) continue;
        waits.Record(std::max<int64_t>(0, s.done - end));
        hits.Record(s.done - s.issued);
      }
      h->samples.clear();
      overflow += h->overflow;
      h->overflow = 0;
    }
  }
  quit.store(true);
  int64_t failures = 0;
  for (auto& h : crew) {
    h->thread.join();
    failures += h->failures.load();
  }
  if (failures != 0) state.SkipWithError("a hit failed");

  state.counters["wait_p50_us"] = waits.PercentileUs(0.50);
  state.counters["wait_p99_us"] = waits.PercentileUs(0.99);
  state.counters["wait_max_us"] = waits.MaxUs();
  state.counters["hit_p50_us"] = hits.PercentileUs(0.50);
  state.counters["hit_p99_us"] = hits.PercentileUs(0.99);
  state.counters["hit_max_us"] = hits.MaxUs();
  state.counters["pass_ms"] = passes == 0 ? 0.0 : static_cast<double>(passNs) / passes / 1e6;
  state.counters["hits_per_pass"] =
      passes == 0 ? 0.0 : static_cast<double>(hits.Total() + overflow) / passes;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("latency/pool", &PassLatency)
      ->ArgNames({"entries", "hitters"})
      ->Args({kEntries, 2})
      ->Args({kEntries, 7})
      ->Iterations(kPassesPerRun)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace bench
