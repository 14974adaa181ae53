// Scratch stacks: put and take free objects under a name, and the removal of every scratch
// name that contains a text. A put or take finds the name's entry without the shard lock when
// it can, and works under the lock of one of the entry's stacks (src/store/scratch-stripes.h), so
// threads on one hot name share no lock word. No hook or destructor runs while any of these
// locks is held.
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "store/entry-lock.h"
#include "store/scratch-stripes.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

using ScratchTable = tarnix_internal::Table<RPRWScratchPoolEntry, /*Ordered=*/false>;
using Spares = SpareEntries<RPRWScratchPoolEntry>;

RPRWScratchPoolEntry* TakeSpare(Spares& spares) {
  tarnix_internal::MutexLock hold(spares.mutex);
  RPRWScratchPoolEntry* entry = spares.first;
  if (entry != nullptr) {
    spares.first = RPScratchAccess::NextSpare(entry);
    RPScratchAccess::NextSpare(entry) = nullptr;
  }
  return entry;
}

// REQUIRES: the entry is marked removed and is in no shard.
void GiveBack(Spares& spares, RPRWScratchPoolEntry* entry) {
  tarnix_internal::MutexLock hold(spares.mutex);
  RPScratchAccess::NextSpare(entry) = spares.first;
  spares.first = entry;
}

// The name's scratch entry, filed now if the name had none: a spare entry if the store keeps
// one (its name is set and the removed mark cleared under all its stack locks, since a thread
// that found it under its old name may be checking it), else a new one. On failure (out of
// memory) nothing is filed. REQUIRES: the name's shard lock is held.
RPRWScratchPoolEntry* FindOrCreate(ResourcePoolOpaqueState& state,
                                   tarnix_internal::TableShard<RPRWScratchPoolEntry>& shard,
                                   const tarnix_internal::HashedName& name) REQUIRES(shard.mutex) {
  ScratchTable& table = state.rwScratchTable;
  if (RPRWScratchPoolEntry* entry = table.Find(shard, name)) return entry;
  RPRWScratchPoolEntry* spare = TakeSpare(state.rwScratchSpares);
  std::unique_ptr<RPRWScratchPoolEntry> fresh(spare == nullptr ? new RPRWScratchPoolEntry
                                                               : nullptr);
  RPRWScratchPoolEntry* entry = spare != nullptr ? spare : fresh.get();
  try {
    RPScratchAccess::AllStripesHold hold(entry);
    RPScratchAccess::SetName(entry, name.view);
    table.Insert(shard, name, entry);
    RPScratchAccess::SetRemoved(entry, false);
  } catch (...) {
    if (spare != nullptr) GiveBack(state.rwScratchSpares, spare);  // still marked removed
    throw;
  }
  fresh.release();
  return entry;
}

}  // namespace

bool operator==(RWScratchPoolable& a, RWScratchPoolable& b) { return &a == &b; }

void RPRWScratchPoolEntry::FreeStripes(Stripes* stripes) {
  if (stripes == nullptr) return;
  for (auto& stripe : stripes->stripe) {
    for (Node* node = stripe.head.load(std::memory_order_relaxed); node != nullptr;) {
      Node* next = node->next;
      delete node;
      node = next;
    }
    delete stripe.spare;
  }
  delete stripes;
}

bool RPRWScratchPoolEntry::CollectMatching(const char* name, RPRWScratchPoolEntry* entry,
                                           const char* pattern,
                                           SingleList<RWScratchPoolable>& collected) {
  if (std::strstr(name, pattern) == nullptr) return false;
  RPScratchAccess::AllStripesHold hold(entry);
  RPScratchAccess::Collect(entry, hold, collected);
  return true;  // the walk takes the name out of the table and keeps the entry
}

// Both steps first look the name up without the shard lock and check the entry they find
// under the stack lock they take (Serves); only a miss, or an entry that no longer serves the
// name (removed, perhaps reused), sends them to the shard lock, under which the entry is found
// or filed and cannot be removed.
bool ResourcePoolOpaque::PushRWScratchEntry(const char* name, RWScratchPoolable* object) {
  auto& table = state_->rwScratchTable;
  const tarnix_internal::HashedName key(name);
  auto& shard = table.ShardFor(key);
  if (object != nullptr) {
    RPRWScratchPoolEntry* entry = shard.FindUnlocked(key.hash);
    if (entry != nullptr && RPScratchAccess::Put(entry, &key.view, object)) return true;
  }
  tarnix_internal::ShardLock hold(shard.mutex);
  RPRWScratchPoolEntry* entry = FindOrCreate(*state_, shard, key);
  if (object != nullptr) RPScratchAccess::Put(entry, nullptr, object);
  return true;
}

// The entry a take came from: checked under its stack lock like a candidate found without
// the shard lock (Serves), so a removed or reused entry sends the put to the lookup by name.
bool ResourcePoolOpaque::PushRWScratchEntry(std::string_view name, RWScratchPoolable* object,
                                            RPRWScratchPoolEntry* hint) {
  if (hint != nullptr && RPScratchAccess::Put(hint, &name, object)) return true;
  return PushRWScratchEntry(name.data(), object);
}

RWScratchPoolable* ResourcePoolOpaque::PopRWScratchEntry(const char* name) {
  RPRWScratchPoolEntry* from;
  return PopRWScratchEntry(std::string_view(name), &from);
}

RWScratchPoolable* ResourcePoolOpaque::PopRWScratchEntry(std::string_view name,
                                                         RPRWScratchPoolEntry** from) {
  auto& table = state_->rwScratchTable;
  const tarnix_internal::HashedName key(name);
  auto& shard = table.ShardFor(key);
  bool served = false;
  if (RPRWScratchPoolEntry* entry = shard.FindUnlocked(key.hash)) {
    RWScratchPoolable* object = RPScratchAccess::Get(entry, &key.view, served);
    if (served) {
      *from = entry;
      return object;
    }
  }
  tarnix_internal::ShardLock hold(shard.mutex);
  RPRWScratchPoolEntry* const entry = FindOrCreate(*state_, shard, key);
  *from = entry;
  return RPScratchAccess::Get(entry, nullptr, served);
}

void ResourcePoolOpaque::DeleteRWScratchResourcesMatching(const char* pattern) {
  SingleList<RWScratchPoolable> collected;
  // Out of memory while collecting stops the walk; the objects already collected are on no
  // stack any more, so they are deleted below like the others before the exception goes on.
  std::exception_ptr first;
  try {
    tarnix_internal::ShardsHold hold(*state_, tarnix_internal::ShardsHold::kRWScratch);
    auto& table = state_->rwScratchTable;
    table.ForEachInOrder([&](std::string_view name, RPRWScratchPoolEntry* entry) {
      if (RPRWScratchPoolEntry::CollectMatching(name.data(), entry, pattern, collected)) {
        table.EraseWhileFrozen(entry);
        GiveBack(state_->rwScratchSpares, entry);
      }
    });
  } catch (...) {
    first = std::current_exception();
  }
  // Outside the locks: names in key order, each name's objects in stack order. A destructor
  // that throws does not stop the others from being deleted; the first exception is passed on.
  // Checked mode forgets each object before it is deleted: once its memory is free, another
  // thread may put a new object at its address, which must not be taken for a stacked one.
  while (!collected.IsEmpty()) {
    RWScratchPoolable* object = collected.TakeFront();
    state_->diagnostics.Count(tarnix_internal::kScratchRemoved);
    state_->diagnostics.Unstacked(object);
    try {
      delete object;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
