// The store core: construction, the acquire of a name's entry lock, NewThreadId and the name
// table.
#include "tarnix/resource-pool-opaque.h"

#include <memory>
#include <string_view>

#include "entry-lock.h"
#include "store-state.h"

using tarnix_internal::NameMap;

namespace {

// Insert-if-absent in one search: returns the name's entry, creating it (before the key is
// inserted, so a failed allocation leaves no key without an entry) when the name has none.
// REQUIRES: the pool lock is held.
template <class Entry>
Entry* FindOrCreate(NameMap<Entry>& table, std::string_view name) {
  auto it = table.lower_bound(name);
  if (it != table.end() && it->first == name) return it->second;
  auto entry = std::make_unique<Entry>();
  table.emplace_hint(it, std::string(name), entry.get());
  return entry.release();
}

// The acquire of both entry kinds. The pool lock is held only for the table step; the wait
// happens on the entry's condition variable.
template <class Entry>
Entry* AcquireEntry(std::mutex& poolLock, NameMap<Entry>& table, const char* name) {
  const std::string_view key(name);
  const int64_t me = GetMyThreadID();
  for (;;) {
    Entry* entry;
    {
      std::lock_guard<std::mutex> hold(poolLock);
      entry = FindOrCreate(table, key);
      RPEntryAccess::Ref(entry);
    }
    if (RPEntryAccess::AcquireReferenced(entry, me)) return entry;
    // The entry was destroyed while this thread waited for it: the name's entry is now
    // another one (or none), so search again.
  }
}

}  // namespace

RPReadOnlyPoolEntry::RPReadOnlyPoolEntry() : shareCount(0) { RPEntryAccess::Init(this); }

RPRWUniquePoolEntry::RPRWUniquePoolEntry() { RPEntryAccess::Init(this); }

ResourcePoolOpaque::ResourcePoolOpaque() : state_(new State) {}

int32_t ResourcePoolOpaque::NewThreadId() {
  uint32_t value;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    value = ++state_->threadIdCounter;  // unsigned: wraps around without overflow
  }
  return static_cast<int32_t>(value);
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryAndLock(const char* name) {
  return AcquireEntry(state_->mutex, state_->readOnlyTable, name);
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryAndLock(const char* name) {
  return AcquireEntry(state_->mutex, state_->rwUniqueTable, name);
}

void ResourcePoolOpaque::SetName(const void* object, const char* name) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  // operator[] inserts the empty name first, so a failed copy below leaves "" filed.
  state_->nameTable[reinterpret_cast<uintptr_t>(object)].assign(name);
}

const char* ResourcePoolOpaque::GetName(const void* object) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->nameTable[reinterpret_cast<uintptr_t>(object)].c_str();
}

void ResourcePoolOpaque::CopyName(const void* object, std::string& out) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  out.assign(state_->nameTable[reinterpret_cast<uintptr_t>(object)]);
}

void ResourcePoolOpaque::DeleteName(const void* object) {
  state_->nameTable.erase(reinterpret_cast<uintptr_t>(object));
}
