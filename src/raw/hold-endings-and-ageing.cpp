// Added pool operations that end an exclusive hold in new ways (GiveUpLock, DeleteAndUnlock)
// and run the expiry pass on request (AgeReadOnly). They use the store's ordinary acquire and
// name-table steps; none of the original operations goes through this unit.

#include "platform/module-log.h"
#include "store/entry-lock.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace {

constexpr char kNullKey[] = "Invalid NULL resource key.";

// The exclusive entry of `name` if the calling thread holds its lock, else null. Looks under
// the name's shard lock only and never waits: exclusive entries never leave their table, and
// a thread finds its own id as owner only if it put it there.
RPRWUniquePoolEntry* HeldExclusiveEntry(ResourcePoolOpaqueState& state, const char* name) {
  auto& table = state.rwUniqueTable;
  const tarnix_internal::HashedName key(name);
  auto& shard = table.ShardFor(key);
  tarnix_internal::ShardLock hold(shard.mutex);
  RPRWUniquePoolEntry* entry = table.Find(shard, key);
  if (entry == nullptr) return nullptr;
  if (entry->owner.load(std::memory_order_relaxed) != GetMyThreadID()) return nullptr;
  return entry;
}

}  // namespace

RPResult ResourcePool::GiveUpLock(const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::GiveUpLock")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::GiveUpLock", kNullKey);
    return RP_UNAVAILABLE;
  }
  RPRWUniquePoolEntry* entry = HeldExclusiveEntry(*opaque->state_, name);
  if (entry == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::GiveUpLock",
                                         "Can't give up a lock the caller does not hold.\n");
    return RP_FAILURE;
  }
  if (entry->object != nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::GiveUpLock",
                                         "Can't give up the lock of a name with an object.\n");
    return RP_FAILURE;  // the caller keeps the lock
  }
  opaque->state_->diagnostics.Returning(entry, RPEntryAccess::Name(entry),
                                        "ResourcePool::GiveUpLock");
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}

RPResult ResourcePool::DeleteAndUnlock(RPRWUniquePoolableSpec& spec) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::DeleteAndUnlock")) return RP_UNAVAILABLE;
  RWUniquePoolable* object = spec.GetObject();
  if (object == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::DeleteAndUnlock",
                                         "Can't delete a null object.\n");
    return RP_FAILURE;
  }
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryOfObjectAndLock(object);
  opaque->state_->diagnostics.Returning(entry, RPEntryAccess::Name(entry),
                                        "ResourcePool::DeleteAndUnlock");
  if (entry->object != object) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::DeleteAndUnlock",
                                         "Object at different address when returned.\n");
    RPEntryAccess::Release(entry);
    return RP_FAILURE;
  }
  // The entry stays in its table (exclusive entries always do), without an object; the
  // object's name-table element goes, so its address may be reused for another name.
  RPEntryAccess::SetObject(entry, nullptr);
  opaque->state_->diagnostics.Count(tarnix_internal::kRWUniqueObjects, -1);
  {
    tarnix_internal::ShardLock names(opaque->state_->NameShardFor(object).mutex);
    opaque->DeleteName(object);
  }
  RPEntryAccess::Release(entry);
  // Nothing of the pool refers to the object any more: it is deleted also if the spec throws.
  try {
    spec.DetachObject();
  } catch (...) {
    delete object;
    throw;
  }
  delete object;
  return RP_SUCCESS;
}

RPResult ResourcePool::AgeReadOnly() {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::AgeReadOnly")) return RP_UNAVAILABLE;
  opaque->AgeReadOnlyResources();
  return RP_SUCCESS;
}
