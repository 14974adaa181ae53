// The timed forms of the two acquires (LockThenGet, GetOrLock with a deadline): as the plain
// forms, but the store's acquire of the name's lock gives up at the deadline, and the call
// then answers RP_TIMEOUT having touched nothing.
#include "entry-lock.h"
#include "module-log.h"
#include "store-state.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

RPResult ResourcePool::LockThenGet(RPRWUniquePoolableSpec& spec, const char* name,
                                   const TimeValue* deadline) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::LockThenGet")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::LockThenGet", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  diagnostics.BeforeOpening(false, name, "ResourcePool::LockThenGet");
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryAndLock(name, deadline);
  if (entry == nullptr) return RP_TIMEOUT;
  diagnostics.Held(entry);
  if (entry->object == nullptr) {
    diagnostics.Count(tarnix_internal::kRWUniqueMisses);
    return RP_NOT_PRESENT;  // the caller keeps the lock
  }
  diagnostics.Count(tarnix_internal::kRWUniqueHits);
  entry->object->OnCheckout();
  spec.SetObject(entry->object);
  return RP_SUCCESS;
}

RPResult ResourcePool::GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name,
                                 const TimeValue* deadline) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::GetOrLock")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::GetOrLock", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  diagnostics.BeforeOpening(true, name, "ResourcePool::GetOrLock");
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name, deadline);
  if (entry == nullptr) return RP_TIMEOUT;
  if (entry->object == nullptr) {
    diagnostics.Count(tarnix_internal::kReadOnlyMisses);
    diagnostics.Held(entry);
    return RP_NOT_PRESENT;  // the caller keeps the lock
  }
  diagnostics.Count(tarnix_internal::kReadOnlyHits);
  ++entry->shareCount;
  spec.SetObject(entry->object);
  entry->object->OnShare();
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}
