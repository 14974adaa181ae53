// The typed layer's private state and helpers, shared by its source units: name checks,
// deadlines, the names it files objects under, the generations of invalidated names, the
// groups of CheckOutOneOf, and the per-thread record of the names a thread holds.
#ifndef TARNIX_SRC_LAYER_LAYER_STATE_H_
#define TARNIX_SRC_LAYER_LAYER_STATE_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "layer/generation-table.h"
#include "tarnix/pool.h"

namespace tarnix {
namespace detail {

// The byte the layer puts between a name and a generation or slot number.
constexpr char kSeparator = '\x1f';

// The name's text; throws kBadName for a null name or one the layer cannot file under its
// own text.
std::string_view CheckName(Name given, const char* call);

// "tarnix: CALL('NAME'): TEXT" for error messages.
std::string Describe(const char* call, std::string_view name, const char* text);

[[noreturn]] void Throw(Errc code, const char* call, std::string_view name, const char* text);

// Gives back a share that the acquire will not hand out (wrong type, stale generation),
// running the expiry pass if it was the last lease of an invalidated object.
void GiveShareBack(ResourcePool& raw, ShareSpec& spec);

// `wait` from now on timeget()'s clock (a wait of zero or less gives now: one attempt).
TimeValue DeadlineAfter(std::chrono::nanoseconds wait);

// The objects of CheckOutOneOf under one name: `limit` slots, each filed as an exclusive
// name of its own ("name", 0x1f, the slot number). The group's books say which slots are free
// with an object (idle, most recently returned last), free without one (empty) and, by
// omission, checked out; a checkout takes a slot off the books before it locks the slot's
// name, so no two threads ever lock one slot through the layer.
struct Group {
  Group(std::string_view name, int slots, const std::type_info& made);

  const std::string base;
  const int limit;
  const std::type_info* const type;

  std::mutex mutex;            // guards idle and empty
  std::condition_variable cv;  // signalled when a slot goes back on the books
  std::vector<int> idle;       // free slots with an object
  std::vector<int> empty;      // free slots without one (fewer than limit objects exist)

  std::string SlotName(int slot) const;
  // Puts a slot back on the books and wakes one waiter.
  void Free(int slot, bool hasObject);
};

// Whether the calling thread holds a name of the pool numbered `pool` through the layer (a
// read-only name it is building, an exclusive name it has checked out). The record is per
// thread: a name's lock belongs to the thread that took it. Pools are told apart by a number
// never reused (not by address), so a record left behind by a lost lease never matches a
// later pool at the same address.
bool ThreadHolds(uint64_t pool, char kind, std::string_view key);
// How many records of that name the calling thread has (the objects of CheckOutOneOf).
int ThreadHoldCount(uint64_t pool, char kind, std::string_view key);
void NoteHeld(uint64_t pool, char kind, std::string_view key);
void NoteReleased(uint64_t pool, char kind, std::string_view key);

// Marks a name held by the calling thread for its scope.
class HeldScope {
 public:
  HeldScope(uint64_t pool, char kind, std::string_view key) : pool_(pool), kind_(kind), key_(key) {
    NoteHeld(pool_, kind_, key_);
  }
  ~HeldScope() { NoteReleased(pool_, kind_, key_); }
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;

 private:
  const uint64_t pool_;
  const char kind_;
  const std::string_view key_;
};

}  // namespace detail

// A small map under a few locks, chosen by the key's hash.
template <class Value>
class ShardedMap {
 public:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mutex;  // guards map
    std::unordered_map<std::string, Value> map;
  };
  Shard& ShardFor(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }

 private:
  std::array<Shard, kShards> shards_;
};

struct Pool::State {
  State();
  const uint64_t id;  // this pool's number for the per-thread records of held names

  // Generations of names that were ever invalidated: the current one is filed under
  // "name", 0x1f, the generation (generation 0, never invalidated, under "name" alone).
  // anyInvalidated spares the lookup as long as no name was ever invalidated; the lookup
  // itself takes no lock (generation-table.h).
  std::atomic<bool> anyInvalidated{false};
  detail::GenerationTable generations;
  // The groups of CheckOutOneOf, made on a name's first use, kept until the pool goes.
  ShardedMap<std::unique_ptr<detail::Group>> groups;

  uint64_t Generation(std::string_view name);
  // Moves the name from generation `from` to the next one; false (nothing changed) when its
  // generation is no longer `from`. For a replacement that must not undo an Invalidate or
  // another replacement that came first.
  bool AdvanceGeneration(std::string_view name, uint64_t from);

  // Where refreshes run (Pool::SetRefreshExecutor); empty: on the claiming thread.
  std::mutex executorMutex;  // guards executor
  Executor executor;
  // The name the current generation of `name` is filed under.
  std::string KeyFor(std::string_view name, uint64_t generation) const;
};

}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_LAYER_STATE_H_
