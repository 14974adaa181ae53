// The timed forms of the two acquires (LockThenGet, GetOrLock with a deadline): as the plain
// forms, but the store's acquire of the name's lock gives up at the deadline, and the call
// then answers RP_TIMEOUT having touched nothing. The typed layer's forms (RawAccess) also
// give up when the layer's wait gate closes.
#include "platform/module-log.h"
#include "raw/acquire-steps.h"
#include "raw/raw-access.h"
#include "store/entry-lock.h"
#include "store/store-state.h"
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
  return tarnix_internal::LockThenGetSteps(
      *opaque->state_, spec, name, [&] { return opaque->GetRWUniqueEntryAndLock(name, deadline); });
}

RPResult ResourcePool::GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name,
                                 const TimeValue* deadline) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::GetOrLock")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::GetOrLock", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  return tarnix_internal::GetOrLockSteps(
      *opaque->state_, spec, name, [&] { return opaque->GetReadOnlyEntryAndLock(name, deadline); });
}

RPResult tarnix_internal::RawAccess::GetOrLock(ResourcePool& pool, RPReadOnlyPoolableSpec& spec,
                                               const char* name, const TimeValue* deadline,
                                               WaitPass& pass) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::GetOrLock")) return RP_UNAVAILABLE;
  return tarnix_internal::GetOrLockSteps(*opaque->state_, spec, name, [&] {
    return opaque->GetReadOnlyEntryAndLock(name, deadline, &pass);
  });
}
