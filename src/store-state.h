// The store's private state: the pool lock and the four tables, shared by the store's source
// units (core, read-only removal, scratch stacks, teardown and report).
#ifndef TARNIX_SRC_STORE_STATE_H_
#define TARNIX_SRC_STORE_STATE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tarnix/resource-pool-opaque.h"

namespace tarnix_internal {

// Orders names by unsigned bytes, a name before every longer name that begins with it
// (std::char_traits<char> compares as unsigned char). Transparent, so lookups with a
// string_view of the caller's text allocate nothing.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

template <class Entry>
using NameMap = std::map<std::string, Entry*, KeyLess>;

// Walks `table` in key order, calling `visit(name, entry)` on each element and erasing the
// element when the visitor answers true. The follower is noted before each visit, so the
// visitor may destroy its entry and every element present at the start is visited once.
// REQUIRES: the pool lock is held and the visitor inserts nothing.
template <class Map, class Visit>
void WalkErasing(Map& table, Visit visit) {
  for (auto it = table.begin(); it != table.end();) {
    auto next = std::next(it);
    if (visit(it->first.c_str(), it->second)) table.erase(it);
    it = next;
  }
}

}  // namespace tarnix_internal

struct ResourcePoolOpaque::State {
  // The pool lock. It guards every field below. Never held while waiting for an entry lock.
  std::mutex mutex;

  uint32_t threadIdCounter = 0;  // last value handed out by NewThreadId
  tarnix_internal::NameMap<RPReadOnlyPoolEntry> readOnlyTable;
  tarnix_internal::NameMap<RPRWUniquePoolEntry> rwUniqueTable;
  tarnix_internal::NameMap<RPRWScratchPoolEntry> rwScratchTable;
  // Object address -> the name it was filed under. Owns only the name texts.
  std::map<uintptr_t, std::string> nameTable;
};

#endif  // TARNIX_SRC_STORE_STATE_H_
