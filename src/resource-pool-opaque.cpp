// The store core: construction, the acquire of a name's entry lock (by name, or by the
// object filed under it), NewThreadId and the name table.
#include "tarnix/resource-pool-opaque.h"

#include <memory>
#include <string_view>

#include "entry-lock.h"
#include "store-state.h"

using tarnix_internal::HashedName;
using tarnix_internal::NameElement;
using tarnix_internal::Table;

namespace {

// Finds the name's entry or files a new one, whose lock is free.
// REQUIRES: the name's shard lock is held.
template <class Entry>
Entry* FindOrCreate(SpareEntries<Entry>& spares, Table<Entry>& table,
                    tarnix_internal::TableShard<Entry>& shard, const HashedName& name) {
  if (Entry* entry = table.Find(shard, name)) return entry;
  // Made before it is filed, so a failed allocation leaves no name without an entry.
  Entry* entry = RPEntryAccess::Take(spares);
  try {
    RPEntryAccess::SetName(entry, name.view);
    table.Insert(shard, name, entry);
  } catch (...) {
    RPEntryAccess::GiveBack(entry);
    throw;
  }
  return entry;
}

// After an acquire of an entry that the caller reached outside the shard lock: true if it
// is the name's filed entry, false if it was destroyed meanwhile (then it has been let go).
template <class Entry>
bool KeepUnlessRemoved(Entry* entry) {
  if (!RPEntryAccess::IsRemoved(entry)) return true;
  RPEntryAccess::Release(entry);
  return false;
}

// The acquire of both entry kinds by name. The shard lock is held for one search (and an
// insert on a name's first use) and one attempt at the entry lock; waiting happens outside it.
template <class Entry>
Entry* AcquireByName(ResourcePoolOpaqueState& state, Table<Entry>& table, std::string_view text,
                     int64_t me) {
  const HashedName name(text);
  auto& shard = table.ShardFor(name);
  for (;;) {
    Entry* entry;
    {
      std::lock_guard<tarnix_internal::ShardMutex> hold(shard.mutex);
      entry = FindOrCreate(state.SparesFor(static_cast<Entry*>(nullptr)), table, shard, name);
      // A filed entry cannot be destroyed while its shard lock is held.
      if (RPEntryAccess::TryAcquire(entry, me)) return entry;
      RPEntryAccess::Ref(entry);
    }
    RPEntryAccess::AcquireWaiting(entry, me);
    const bool kept = KeepUnlessRemoved(entry);
    RPEntryAccess::Unref(entry);  // not the last one while the entry is filed
    if (kept) return entry;
    // Destroyed while this thread waited: the name's entry is now another one, or none.
  }
}

template <class Entry>
constexpr bool kIsReadOnly = std::is_same<Entry, RPReadOnlyPoolEntry>::value;

// GetName(object) and the acquire of that name's entry, through the entry the object's
// name-table element remembers. A remembered entry that is not removed is the name's filed
// entry (entries leave their table only by destruction), so acquiring it is acquiring the
// name; a removed one sends the caller to the table with the name, as a fresh search would.
template <class Entry>
Entry* AcquireOfObject(ResourcePoolOpaqueState& state, Table<Entry>& table, const void* object) {
  const int64_t me = GetMyThreadID();
  auto& names = state.NameShardFor(object);
  std::string* name = nullptr;  // the name, when the remembered entry will not do
  Entry* remembered = nullptr;
  {
    std::lock_guard<tarnix_internal::ShardMutex> hold(names.mutex);
    NameElement& element = names.FindOrFile(object);
    // Only when the remembered entry will not do at once is the name copied, and before a
    // reference is taken, so that running out of memory here leaves nothing held.
    auto copyName = [&] {
      name = &ReturnNameBuffer();
      name->assign(element.Name());
    };
    if (element.entry != nullptr && element.readOnly == kIsReadOnly<Entry>) {
      Entry* entry = static_cast<Entry*>(element.entry);
      if (RPEntryAccess::TryAcquire(entry, me)) {
        if (KeepUnlessRemoved(entry)) return entry;
        copyName();
      } else {
        copyName();
        RPEntryAccess::Ref(entry);  // the element's reference keeps it alive until here
        remembered = entry;
      }
    } else {
      copyName();
    }
  }
  if (remembered != nullptr) {
    RPEntryAccess::AcquireWaiting(remembered, me);
    const bool kept = KeepUnlessRemoved(remembered);
    RPEntryAccess::Unref(remembered);
    if (kept) return remembered;
  }
  return AcquireByName(state, table, *name, me);
}

// Files `object` under `entry`'s name, with a reference on the entry.
// REQUIRES: the calling thread holds the entry lock (so the entry is filed).
template <class Entry>
void SetNameToEntryIn(ResourcePoolOpaqueState& state, const void* object, Entry* entry) {
  auto& names = state.NameShardFor(object);
  std::lock_guard<tarnix_internal::ShardMutex> hold(names.mutex);
  NameElement& element = names.FindOrFile(object);
  if (element.entry == entry) return;
  RPEntryAccess::Ref(entry);
  element.DropEntry();
  element.entry = entry;
  element.readOnly = kIsReadOnly<Entry>;
  element.text.clear();
}

}  // namespace

RPReadOnlyPoolEntry::RPReadOnlyPoolEntry() : shareCount(0) { RPEntryAccess::Init(this); }

RPRWUniquePoolEntry::RPRWUniquePoolEntry() { RPEntryAccess::Init(this); }

ResourcePoolOpaque::ResourcePoolOpaque() : state_(new ResourcePoolOpaqueState) {}

int32_t ResourcePoolOpaque::NewThreadId() {
  // Unsigned arithmetic: wraps around past the largest value without overflow.
  return static_cast<int32_t>(state_->threadIdCounter.fetch_add(1, std::memory_order_relaxed) + 1u);
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryAndLock(const char* name) {
  return AcquireByName(*state_, state_->readOnlyTable, name, GetMyThreadID());
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryAndLock(const char* name) {
  return AcquireByName(*state_, state_->rwUniqueTable, name, GetMyThreadID());
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryOfObjectAndLock(const void* object) {
  return AcquireOfObject(*state_, state_->readOnlyTable, object);
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryOfObjectAndLock(const void* object) {
  return AcquireOfObject(*state_, state_->rwUniqueTable, object);
}

void ResourcePoolOpaque::SetNameToEntry(const void* object, RPReadOnlyPoolEntry* entry) {
  SetNameToEntryIn(*state_, object, entry);
}

void ResourcePoolOpaque::SetNameToEntry(const void* object, RPRWUniquePoolEntry* entry) {
  SetNameToEntryIn(*state_, object, entry);
}

void ResourcePoolOpaque::SetName(const void* object, const char* name) {
  auto& names = state_->NameShardFor(object);
  std::lock_guard<tarnix_internal::ShardMutex> hold(names.mutex);
  // Inserted with the empty name first, so a failed copy below leaves "" filed.
  NameElement& element = names.FindOrFile(object);
  std::string text(name);
  element.DropEntry();
  element.text.swap(text);
}

const char* ResourcePoolOpaque::GetName(const void* object) {
  auto& names = state_->NameShardFor(object);
  std::lock_guard<tarnix_internal::ShardMutex> hold(names.mutex);
  return names.FindOrFile(object).Name();
}

void ResourcePoolOpaque::CopyName(const void* object, std::string& out) {
  auto& names = state_->NameShardFor(object);
  std::lock_guard<tarnix_internal::ShardMutex> hold(names.mutex);
  out.assign(names.FindOrFile(object).Name());
}

void ResourcePoolOpaque::DeleteName(const void* object) {
  state_->NameShardFor(object).Erase(object);
}
