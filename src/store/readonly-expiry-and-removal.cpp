// Expiry and removal of read-only entries: the expiry pass, removal by name and removal by
// pattern, with their table visitors. The two walks hold every shard lock from start to end
// and only try entry locks, so they never wait for a thread that holds a name; an entry that
// the walking thread holds itself counts as busy too, so a walk never ends its caller's hold
// (a builder that runs the pass keeps the name it builds).
#include <cstring>
#include <mutex>

#include "store/entry-lock.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

// Deletes the entry's object: its name-table element first, then the object. The entry stops
// referring to the object before the destructor runs, so a destructor that throws leaves an
// entry without an object (still held by the caller) rather than one that points at a deleted
// object. REQUIRES: the calling thread holds the entry lock and the entry's shard lock, and
// `deleteName` erases the object's element under its name shard's lock.
template <class DeleteName>
void DeleteObject(RPReadOnlyPoolEntry* entry, DeleteName deleteName) {
  if (ReadOnlyPoolable* object = entry->object) {
    entry->object = nullptr;
    deleteName(object);
    delete object;
  }
}

// Walks the read-only table in key order with every shard lock of it and of the name table
// held, destroying the entries
// for which `visit` answers true: out of the shard and the order index, then the table's
// reference dropped. The follower is noted before each visit, so every entry present at the
// start is visited once.
template <class Visit>
void WalkReadOnly(ResourcePoolOpaqueState& state, Visit visit) {
  tarnix_internal::ShardsHold hold(
      state, tarnix_internal::ShardsHold::kReadOnly | tarnix_internal::ShardsHold::kNames);
  auto& table = state.readOnlyTable;
  auto& order = table.OrderWhileFrozen();
  for (auto it = order.begin(); it != order.end();) {
    auto next = std::next(it);
    RPReadOnlyPoolEntry* entry = it->second;
    if (visit(it->first.data(), entry)) {
      table.EraseWhileFrozen(entry);
      RPEntryAccess::Unref(entry);
    }
    it = next;
  }
}

}  // namespace

// The visitors run with every read-only and name table shard lock held (the walks' hold), so
// they reach the name table through DeleteName directly.
bool RPReadOnlyPoolEntry::AgeEachReadOnlyEntry(const char* /*name*/, RPReadOnlyPoolEntry* entry,
                                               ResourcePoolOpaque* store) {
  // Only a lock taken here: one the caller held before is its own business (a build).
  if (RPEntryAccess::Try(entry, GetMyThreadID()) != RPEntryAccess::Attempt::kAcquired) {
    return false;
  }
  if (entry->object == nullptr || !entry->object->IsExpired(timeget())) {
    RPEntryAccess::Release(entry);
    return false;
  }
  tarnix_internal::NoteExpiry(entry, RPEntryAccess::Name(entry));
  DeleteObject(entry, [store](const void* object) { store->DeleteName(object); });
  RPEntryAccess::MarkRemovedAndRelease(entry);
  return true;
}

bool RPReadOnlyPoolEntry::DeleteMatching(const char* name, RPReadOnlyPoolEntry* entry,
                                         ResourcePoolOpaque* store, const char* pattern,
                                         bool /*flag*/) {
  if (std::strstr(name, pattern) == nullptr) return false;
  if (RPEntryAccess::Try(entry, GetMyThreadID()) != RPEntryAccess::Attempt::kAcquired) {
    return false;
  }
  if (entry->shareCount != 0) {
    RPEntryAccess::Release(entry);
    return false;
  }
  tarnix_internal::NoteRemoval(entry->object != nullptr);
  DeleteObject(entry, [store](const void* object) { store->DeleteName(object); });
  RPEntryAccess::MarkRemovedAndRelease(entry);
  return true;
}

bool ResourcePoolOpaque::AgeReadOnlyResources() {
  tarnix_internal::WalkMark mark(this, state_->diagnostics, tarnix_internal::WalkKind::kExpiry);
  WalkReadOnly(*state_, [this](const char* name, RPReadOnlyPoolEntry* entry) {
    return RPReadOnlyPoolEntry::AgeEachReadOnlyEntry(name, entry, this);
  });
  return true;
}

bool ResourcePoolOpaque::DeleteReadOnlyResourcesMatching(const char* pattern) {
  tarnix_internal::WalkMark mark(this, state_->diagnostics,
                                 tarnix_internal::WalkKind::kPatternRemoval);
  WalkReadOnly(*state_, [this, pattern](const char* name, RPReadOnlyPoolEntry* entry) {
    return RPReadOnlyPoolEntry::DeleteMatching(name, entry, this, pattern, false);
  });
  return true;
}

bool ResourcePoolOpaque::DeleteReadOnlyEntry(const char* name) {
  auto& table = state_->readOnlyTable;
  const tarnix_internal::HashedName key(name);
  auto& shard = table.ShardFor(key);
  tarnix_internal::WalkMark mark(this, state_->diagnostics,
                                 tarnix_internal::WalkKind::kNameRemoval);
  tarnix_internal::ShardLock hold(shard.mutex);
  RPReadOnlyPoolEntry* entry = table.Find(shard, key);
  if (entry == nullptr) return false;
  tarnix_internal::NoteRemoval(entry->object != nullptr);
  DeleteObject(entry, [this](const void* object) {
    tarnix_internal::ShardLock names(state_->NameShardFor(object).mutex);
    DeleteName(object);
  });
  table.Erase(shard, entry);
  RPEntryAccess::MarkRemovedAndRelease(entry);
  RPEntryAccess::Unref(entry);
  return true;
}
