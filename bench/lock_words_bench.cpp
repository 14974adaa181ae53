// The floor under the read-only and exclusive grids: what any design pays that, like the pool,
// takes a lock word of the name on the hit and on the return. Each name is a cache-line-sized
// lock word, found through a std::unordered_map that is filled before the timed loop and never
// changed (so it is read without any lock); a step takes the word with a compare-and-swap
// (pausing while another thread holds it), changes the count beside it and lets the word go
// with a store.
//   lock_words, readonly:  two such steps per round trip (the share, then its return)
//   lock_words, exclusive: one step around the change of the value (lock, change, unlock)
// There is no table to guard, no name to check, no reuse, no waiting but spinning: no pool can
// do less and keep one lock per name. How far its rate on 8 threads is above its own single
// thread is how far the machine lets cache-line transfers scale; the pool's ratio is judged
// against it in the report.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct alignas(64) LockWord {
  std::atomic<uint32_t> word{0};
  uint64_t value = 0;
};

class LockWords {
 public:
  explicit LockWords(const std::vector<std::string>& names) {
    words_.reserve(names.size());
    for (const std::string& name : names) {
      words_.push_back(std::make_unique<LockWord>());
      index_.emplace(name, words_.back().get());
    }
  }
  LockWord& Of(const std::string& name) { return *index_.find(name)->second; }

  template <class F>
  static void Locked(LockWord& w, F&& f) {
    uint32_t free = 0;
    while (!w.word.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      free = 0;
      while (w.word.load(std::memory_order_relaxed) != 0) Pause();
    }
    f(w.value);
    w.word.store(0, std::memory_order_release);
  }

 private:
  std::vector<std::unique_ptr<LockWord>> words_;
  std::unordered_map<std::string, LockWord*> index_;
};

class FloorReadOnly {
 public:
  struct Thread {};
  FloorReadOnly(const std::vector<std::string>& names, int /*threads*/) : words_(names) {}
  bool Cycle(Thread&, const std::string& name) {
    LockWord& w = words_.Of(name);
    LockWords::Locked(w, [](uint64_t& shares) { ++shares; });
    LockWords::Locked(w, [](uint64_t& shares) { --shares; });
    return true;
  }

 private:
  LockWords words_;
};

class FloorExclusive {
 public:
  struct Thread {};
  FloorExclusive(const std::vector<std::string>& names, int /*threads*/) : words_(names) {}
  bool Cycle(Thread&, const std::string& name) {
    LockWords::Locked(words_.Of(name), [](uint64_t& value) { ++value; });
    return true;
  }

 private:
  LockWords words_;
};

const bool registered = [] {
  RegisterGrid<FloorReadOnly>("readonly", "lock_words");
  RegisterGrid<FloorExclusive>("exclusive", "lock_words");
  return true;
}();

}  // namespace
}  // namespace bench
