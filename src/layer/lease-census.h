// What a layer still has out when its Pool is destroyed: the record of the scratch objects it
// built (which nothing else lists: a borrowed object is in no table of the raw pool), and the
// lists of names with counts that ~Pool logs, one line per kind of lease.
//
// The record costs a Borrow's hit and give-back nothing: a box is listed when it is built
// (under one of a few mutexes, chosen by its address) and unlisted by its destructor, and
// ~Pool tells the borrowed ones from the free ones by the raw pool's stacks.
#ifndef TARNIX_SRC_LAYER_LEASE_CENSUS_H_
#define TARNIX_SRC_LAYER_LEASE_CENSUS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnix/pool.h"

namespace tarnix {
namespace detail {

// The scratch boxes a layer built and that still exist. Counted by its pool and by every box
// listed, and deleted by the last of them, so that a box deleted after its pool (given back
// late, or deleted by the raw pool it stays in) still finds it.
//
// Locks: each shard's mutex guards its list and the list fields of its boxes. A leaf: nothing
// is called with it held but ForEach's visitor, which takes no lock of the pool.
class ScratchCensus {
 public:
  ScratchCensus() = default;
  ScratchCensus(const ScratchCensus&) = delete;
  ScratchCensus& operator=(const ScratchCensus&) = delete;

  // A box just built: listed (and counted) until its destructor calls Remove.
  void Add(ScratchBox* box) noexcept;
  // Called by the box's destructor.
  void Remove(ScratchBox* box) noexcept;
  // The pool's reference.
  void Unref() noexcept;

  // Calls visit(box) on every listed box, one shard's mutex held at a time.
  template <class Visit>
  void ForEach(Visit visit) {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> hold(shard.mutex);
      for (ScratchBox* box = shard.first; box != nullptr; box = box->censusNext) visit(box);
    }
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mutex;  // guards first and the list fields of the boxes on it
    ScratchBox* first = nullptr;
  };
  Shard& ShardFor(const ScratchBox* box) {
    return shards_[(reinterpret_cast<uintptr_t>(box) >> 6) % kShards];
  }

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> refs_{1};
};

// One line of ~Pool's account: names with their counts, in name order, at most kShown of them
// ("'a' (2), 'b' (1) and 12 more"), and the total.
class OutList {
 public:
  static constexpr size_t kShown = 10;
  // `count` leases of `name`; `note`, if not empty, is listed after the count ("1, parked...")
  // as an item of its own.
  void Add(std::string_view name, int64_t count, std::string note = {});
  int64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }
  // "'a' (2), 'b' (1)", names escaped as in error messages and cut after 80 bytes.
  // Sorts the items: call it once, after the last Add.
  std::string Text();

 private:
  struct Item {
    std::string name;
    int64_t count;
    std::string note;
  };
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> plain_;  // an item without a note, by name
  int64_t total_ = 0;
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_LEASE_CENSUS_H_
