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
    RPEntryAccess::SetObject(entry, nullptr);
    deleteName(object);
    delete object;
  }
}

// The lines of an entry that a walk's visits read: the hot line (lock word, object), and with
// kHotAndName also the next, which holds a short name's text.
enum class Lines { kHot, kHotAndName };

// Walks the read-only table in key order with every shard lock of it and of the name table
// held, destroying the entries for which `visit` answers true: out of the shard and the order
// index, then the table's reference dropped. Every entry present at the start is visited once.
// The entry lines that the visits read are fetched a few entries ahead, so that the lines of
// several entries are on their way at once instead of one miss after another.
template <class Visit>
void WalkReadOnly(ResourcePoolOpaqueState& state, Lines lines, Visit visit) {
  tarnix_internal::ShardsHold hold(
      state, tarnix_internal::ShardsHold::kReadOnly | tarnix_internal::ShardsHold::kNames);
  state.readOnlyTable.EraseIfWhileFrozen(
      [&visit](std::string_view name, RPReadOnlyPoolEntry* entry) {
        return visit(name.data(), entry);
      },
      [](RPReadOnlyPoolEntry* entry) { RPEntryAccess::Unref(entry); },
      [lines](RPReadOnlyPoolEntry* entry) {
        const char* hot = reinterpret_cast<const char*>(entry) +
                          RPEntryAccess::HotLineOffset<RPReadOnlyPoolEntry>();
        __builtin_prefetch(hot, 1);  // the lock word is swapped
        if (lines == Lines::kHotAndName) __builtin_prefetch(hot + 64);
      });
}

// The expiry visitor for the calling thread `me`: asks the entry's object IsExpired if it can
// take the entry lock, and destroys the object if it answers true (the walk then destroys the
// entry). Only a lock taken here counts: one the caller held before is its own business (a
// build).
bool AgeEntry(RPReadOnlyPoolEntry* entry, ResourcePoolOpaque* store, int64_t me) {
  if (RPEntryAccess::Try(entry, me) != RPEntryAccess::Attempt::kAcquired) return false;
  if (entry->object == nullptr || !entry->object->IsExpired(timeget())) {
    RPEntryAccess::Release(entry);
    return false;
  }
  tarnix_internal::NoteExpiry(entry, RPEntryAccess::Name(entry));
  DeleteObject(entry, [store](const void* object) { store->DeleteName(object); });
  RPEntryAccess::MarkRemovedAndRelease(entry);
  return true;
}

}  // namespace

// The visitors run with every read-only and name table shard lock held (the walks' hold), so
// they reach the name table through DeleteName directly.
bool RPReadOnlyPoolEntry::AgeEachReadOnlyEntry(const char* /*name*/, RPReadOnlyPoolEntry* entry,
                                               ResourcePoolOpaque* store) {
  return AgeEntry(entry, store, GetMyThreadID());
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
  // The walking thread's id, read once: the visits run on this thread.
  const int64_t me = GetMyThreadID();
  WalkReadOnly(*state_, Lines::kHot, [this, me](const char* /*name*/, RPReadOnlyPoolEntry* entry) {
    return AgeEntry(entry, this, me);
  });
  return true;
}

bool ResourcePoolOpaque::DeleteReadOnlyResourcesMatching(const char* pattern) {
  tarnix_internal::WalkMark mark(this, state_->diagnostics,
                                 tarnix_internal::WalkKind::kPatternRemoval);
  WalkReadOnly(*state_, Lines::kHotAndName,
               [this, pattern](const char* name, RPReadOnlyPoolEntry* entry) {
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
