// Expiry and removal of read-only entries: the expiry pass, removal by name and removal by
// pattern, with their table visitors. All three hold the pool lock from start to end and
// only try entry locks, so they never wait for a thread that holds a name.
#include <cstring>
#include <mutex>

#include "entry-lock.h"
#include "store-state.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

// Deletes the entry's object and the entry, in the fixed order: the object's name erased, the
// object deleted, the entry lock released (waking its waiters, who search the table again),
// the entry freed once the last of them has left. The caller erases the table element.
// The entry stops referring to the object before the object's destructor runs, so a
// destructor that throws leaves an entry without an object, still held by the caller, rather
// than one that points at a deleted object.
// REQUIRES: the pool lock is held and the calling thread holds the entry lock.
void DestroyEntry(RPReadOnlyPoolEntry* entry, ResourcePoolOpaque* store) {
  if (ReadOnlyPoolable* object = entry->object) {
    entry->object = nullptr;
    store->DeleteName(object);
    delete object;
  }
  RPEntryAccess::ReleaseAndDestroy(entry);
}

}  // namespace

bool RPReadOnlyPoolEntry::AgeEachReadOnlyEntry(const char* /*name*/, RPReadOnlyPoolEntry* entry,
                                               ResourcePoolOpaque* store) {
  if (!RPEntryAccess::TryAcquire(entry, GetMyThreadID())) return false;
  if (entry->object == nullptr || !entry->object->IsExpired(timeget())) {
    RPEntryAccess::Release(entry);
    return false;
  }
  DestroyEntry(entry, store);
  return true;
}

bool RPReadOnlyPoolEntry::DeleteMatching(const char* name, RPReadOnlyPoolEntry* entry,
                                         ResourcePoolOpaque* store, const char* pattern,
                                         bool /*flag*/) {
  if (std::strstr(name, pattern) == nullptr) return false;
  if (!RPEntryAccess::TryAcquire(entry, GetMyThreadID())) return false;
  if (entry->shareCount != 0) {
    RPEntryAccess::Release(entry);
    return false;
  }
  DestroyEntry(entry, store);
  return true;
}

bool ResourcePoolOpaque::AgeReadOnlyResources() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  tarnix_internal::WalkErasing(
      state_->readOnlyTable, [this](const char* name, RPReadOnlyPoolEntry* entry) {
        return RPReadOnlyPoolEntry::AgeEachReadOnlyEntry(name, entry, this);
      });
  return true;
}

bool ResourcePoolOpaque::DeleteReadOnlyEntry(const char* name) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  auto it = state_->readOnlyTable.find(std::string_view(name));
  if (it == state_->readOnlyTable.end()) return false;
  DestroyEntry(it->second, this);
  state_->readOnlyTable.erase(it);
  return true;
}

bool ResourcePoolOpaque::DeleteReadOnlyResourcesMatching(const char* pattern) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  tarnix_internal::WalkErasing(
      state_->readOnlyTable, [this, pattern](const char* name, RPReadOnlyPoolEntry* entry) {
        return RPReadOnlyPoolEntry::DeleteMatching(name, entry, this, pattern, false);
      });
  return true;
}
