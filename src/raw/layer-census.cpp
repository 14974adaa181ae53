// The walks by which the typed layer's ~Pool learns what is still out (RawAccess::Visit...):
// the read-only objects with their names, the exclusive objects whose names are held, and the
// free scratch objects.
#include "platform/thread-annotations.h"
#include "raw/raw-access.h"
#include "store/entry-lock.h"
#include "store/scratch-stripes.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

uint64_t tarnix_internal::RawAccess::StoreSerial(const ResourcePool& pool) {
  return pool.opaque != nullptr ? pool.opaque->state_->diagnostics.Serial() : 0;
}

bool tarnix_internal::RawAccess::StoreAlive(uint64_t serial) {
  return PoolDiagnostics::IsLive(serial);
}

void tarnix_internal::RawAccess::VisitReadOnly(
    ResourcePool& pool, const std::function<void(std::string_view, ReadOnlyPoolable*)>& visit) {
  if (pool.IsClosed()) return;
  ResourcePoolOpaqueState& state = *pool.opaque->state_;
  const int64_t me = GetMyThreadID();
  ShardsHold hold(state, ShardsHold::kReadOnly);
  // Under every shard lock no entry is filed or erased; under its lock an entry's object and
  // the object's own counts are the holder's to read.
  for (auto& [name, entry] : state.readOnlyTable.OrderWhileFrozen()) {
    const RPEntryAccess::Attempt attempt = RPEntryAccess::Try(entry, me);
    if (attempt == RPEntryAccess::Attempt::kBusy) continue;
    if (entry->object != nullptr) visit(name, entry->object);
    if (attempt == RPEntryAccess::Attempt::kAcquired) RPEntryAccess::Release(entry);
  }
}

void tarnix_internal::RawAccess::VisitHeldExclusive(
    ResourcePool& pool, const std::function<void(std::string_view, RWUniquePoolable*)>& visit) {
  if (pool.IsClosed()) return;
  ResourcePoolOpaqueState& state = *pool.opaque->state_;
  // The object is read from the name table (the address it was filed under), never from the
  // entry, whose fields belong to the thread that holds it. An element that refers to an
  // entry keeps it filed under its name, and the element's shard lock orders this walk after
  // the filing of both.
  for (NameShard& shard : state.nameTable) {
    ShardLock hold(shard.mutex);
    shard.elements.ForEach([&visit](uintptr_t, NameElement* element) {
      RPRWUniquePoolEntry* entry = element->EntryOf<RPRWUniquePoolEntry>();
      if (entry == nullptr || entry->owner.load(std::memory_order_acquire) == NO_OWNER) return;
      const void* object = element->Object();
      visit(RPEntryAccess::Name(entry), static_cast<RWUniquePoolable*>(const_cast<void*>(object)));
    });
  }
}

void tarnix_internal::RawAccess::VisitFreeScratch(
    ResourcePool& pool, const std::function<void(RWScratchPoolable*)>& visit) {
  if (pool.IsClosed()) return;
  ResourcePoolOpaqueState& state = *pool.opaque->state_;
  ShardsHold hold(state, ShardsHold::kRWScratch);
  for (auto& shard : state.rwScratchTable.shards) {
    shard.Frozen().ForEach([&visit](std::string_view, RPRWScratchPoolEntry* entry) {
      RPScratchAccess::AllStripesHold stacks(entry);
      RPScratchAccess::ForEachObject(entry, stacks.stripes(), visit);
    });
  }
}
