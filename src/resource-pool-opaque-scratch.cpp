// Scratch stacks: put and take free objects under a name, and the removal of every scratch
// name that contains a text. The pool lock alone guards the scratch table and its stacks; no
// hook or destructor runs while it is held.
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "store-state.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

// Insert-if-absent in one search. The entry is made before the key is inserted, so a failed
// allocation leaves no name without an entry. REQUIRES: the pool lock is held.
RPRWScratchPoolEntry* FindOrCreateScratch(tarnix_internal::NameMap<RPRWScratchPoolEntry>& table,
                                          std::string_view name) {
  auto it = table.lower_bound(name);
  if (it != table.end() && it->first == name) return it->second;
  auto entry = std::make_unique<RPRWScratchPoolEntry>();
  table.emplace_hint(it, std::string(name), entry.get());
  return entry.release();
}

}  // namespace

bool operator==(RWScratchPoolable& a, RWScratchPoolable& b) { return &a == &b; }

bool RPRWScratchPoolEntry::CollectMatching(const char* name, RPRWScratchPoolEntry* entry,
                                           const char* pattern,
                                           SingleList<RWScratchPoolable>& collected) {
  if (std::strstr(name, pattern) == nullptr) return false;
  while (!entry->IsEmpty()) {
    collected.Append(entry->head->item);  // appended before its node leaves the stack
    entry->TakeFront();
  }
  delete entry;
  return true;
}

bool ResourcePoolOpaque::PushRWScratchEntry(const char* name, RWScratchPoolable* object) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  RPRWScratchPoolEntry* entry = FindOrCreateScratch(state_->rwScratchTable, name);
  if (entry == nullptr) return false;
  if (object != nullptr) entry->PushFront(object);
  return true;
}

RWScratchPoolable* ResourcePoolOpaque::PopRWScratchEntry(const char* name) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  RPRWScratchPoolEntry* entry = FindOrCreateScratch(state_->rwScratchTable, name);
  if (entry == nullptr || entry->IsEmpty()) return nullptr;
  return entry->TakeFront();
}

void ResourcePoolOpaque::DeleteRWScratchResourcesMatching(const char* pattern) {
  SingleList<RWScratchPoolable> collected;
  // Out of memory while collecting stops the walk; the objects already collected are on no
  // stack any more, so they are deleted below like the others before the exception goes on.
  std::exception_ptr first;
  try {
    std::lock_guard<std::mutex> hold(state_->mutex);
    tarnix_internal::WalkErasing(
        state_->rwScratchTable,
        [pattern, &collected](const char* name, RPRWScratchPoolEntry* entry) {
          return RPRWScratchPoolEntry::CollectMatching(name, entry, pattern, collected);
        });
  } catch (...) {
    first = std::current_exception();
  }
  // Outside the pool lock: names in key order, each stack top first. A destructor that
  // throws does not stop the others from being deleted; the first exception is passed on.
  while (!collected.IsEmpty()) {
    RWScratchPoolable* object = collected.TakeFront();
    try {
      delete object;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
