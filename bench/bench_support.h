// What the benchmarks share: the name sets, a per-thread random pick, the pooled object and
// spec types, state that thread 0 sets up for all threads of a run, and the byte counter of
// the memory benchmarks.
//
// Naming: every benchmark is "<workload>/<implementation>/<args>", implementations "pool",
// "mutex_map" (std::mutex + std::unordered_map), "tbb_map" (oneTBB concurrent_hash_map);
// scripts/bench_report.py groups the results by these names.
#ifndef TARNIX_BENCH_BENCH_SUPPORT_H_
#define TARNIX_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tarnix/resource-pool.h"

namespace bench {

// The thread counts and name counts of the throughput grids.
inline const std::vector<int>& GridThreads() {
  static const std::vector<int> threads = {1, 2, 4, 8, 16};
  return threads;
}
inline const std::vector<int64_t>& GridNames() {
  static const std::vector<int64_t> names = {1, 64, 4096};
  return names;
}

// "name-00000", "name-00001", ...: ten bytes, within std::string's inline buffer, so neither
// the pool nor the baselines allocate for a key.
inline std::string Name(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "name-%05d", i);
  return text;
}

// The first n names, for the sizes the benchmarks use. Built once, on first use, and never
// changed, so any thread may read them.
inline const std::vector<std::string>& Names(int n) {
  static const std::map<int, std::vector<std::string>> sets = [] {
    std::map<int, std::vector<std::string>> s;
    for (int size : {1, 64, 100, 1000, 4096, 10000, 100000}) {
      for (int i = 0; i < size; ++i) s[size].push_back(Name(i));
    }
    return s;
  }();
  return sets.at(n);
}

// xorshift64*: a uniform pick of a name per iteration, the same cost for every implementation.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(0x9e3779b97f4a7c15ull * (seed + 1)) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ull;
  }

 private:
  uint64_t state_;
};

// Picks one of `names` (a power of two long) per call.
class Picker {
 public:
  Picker(const std::vector<std::string>& names, int thread)
      : names_(names), mask_(names.size() - 1), rng_(thread) {}
  const std::string& Next() { return names_[rng_.Next() & mask_]; }

 private:
  const std::vector<std::string>& names_;
  size_t mask_;
  Rng rng_;
};

// The pooled objects: a counter each, beside the poolable interface.
class ReadOnlyObject : public ReadOnlyPoolable {
 public:
  bool IsExpired(TimeValue) override { return false; }
  uint64_t value = 1;
};
class UniqueObject : public RWUniquePoolable {
 public:
  uint64_t value = 0;
};
class ScratchObject : public RWScratchPoolable {
 public:
  uint64_t value = 0;
};

// The same, each on a cache line of its own, for the pool's objects in the loops that write
// them from many threads (the scratch grid, the host mix's sessions and buffers): neighbouring
// 16-byte objects used by different threads would make the threads queue on shared lines
// rather than on the pool (in the host mix's buffers part, 1.3 times the single thread on 8
// threads instead of 2.6; in the scratch grid the stripes' scaling was hidden).
class alignas(64) LineUniqueObject : public UniqueObject {};
class alignas(64) LineScratchObject : public ScratchObject {};

// A spec that holds at most one object, as a host would write it.
template <class Base, class Object>
class Slot : public Base {
 public:
  RPResult SetObject(Object* object) override {
    object_ = object;
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    object_ = nullptr;
    return RP_SUCCESS;
  }
  Object* GetObject() override { return object_; }

 private:
  Object* object_ = nullptr;
};
using ReadOnlySlot = Slot<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;
using UniqueSlot = Slot<RPRWUniquePoolableSpec, RWUniquePoolable>;
using ScratchSlot = Slot<RPRWScratchPoolableSpec, RWScratchPoolable>;

// The implementation under test, shared by all threads of one run: thread 0 makes it before
// the timed loop (the loop's start is a barrier for all threads) and destroys it after (the
// loop's end is one too, so every thread is done with it by then).
template <class Impl>
Impl*& Shared() {
  static Impl* impl = nullptr;
  return impl;
}

// Runs the throughput loop of `Impl` for the grid point in `state` (range 0: the number of
// names): Impl(names, threads) is the setup, impl.Cycle(thread, name) one operation, which
// answers false on a failure. Reports items (operations) per second over all threads.
template <class Impl>
void RunCycles(benchmark::State& state) {
  const auto& names = Names(static_cast<int>(state.range(0)));
  if (state.thread_index() == 0) Shared<Impl>() = new Impl(names, state.threads());
  typename Impl::Thread thread;
  Picker pick(names, state.thread_index());
  int64_t failures = 0;
  for (auto _ : state) {
    if (!Shared<Impl>()->Cycle(thread, pick.Next())) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  if (failures != 0) state.SkipWithError("an operation failed");
  if (state.thread_index() == 0) {
    delete Shared<Impl>();
    Shared<Impl>() = nullptr;
  }
}

// Registers RunCycles<Impl> as "<workload>/<impl>" over the whole grid.
template <class Impl>
void RegisterGrid(const std::string& workload, const std::string& impl) {
  auto* b = benchmark::RegisterBenchmark((workload + "/" + impl).c_str(), &RunCycles<Impl>);
  b->ArgName("names");
  for (int64_t n : GridNames()) b->Arg(n);
  for (int t : GridThreads()) b->Threads(t);
  b->UseRealTime();
}

// Bytes obtained through operator new and not yet given back, counted only between
// StartCountingBytes and StopCountingBytes (bench/counting_allocator.cpp). Single-threaded use.
void StartCountingBytes();
int64_t CountedBytes();
void StopCountingBytes();

}  // namespace bench

#endif  // TARNIX_BENCH_BENCH_SUPPORT_H_
