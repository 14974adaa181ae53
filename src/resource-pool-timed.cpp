// The timed forms of the two acquires (LockThenGet, GetOrLock with a deadline): as the plain
// forms, but the store's acquire of the name's lock gives up at the deadline, and the call
// then answers RP_TIMEOUT having touched nothing.
#include "entry-lock.h"
#include "module-log.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

RPResult ResourcePool::LockThenGet(RPRWUniquePoolableSpec& spec, const char* name,
                                   const TimeValue* deadline) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::LockThenGet", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryAndLock(name, deadline);
  if (entry == nullptr) return RP_TIMEOUT;
  if (entry->object == nullptr) return RP_NOT_PRESENT;  // the caller keeps the lock
  entry->object->OnCheckout();
  spec.SetObject(entry->object);
  return RP_SUCCESS;
}

RPResult ResourcePool::GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name,
                                 const TimeValue* deadline) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::GetOrLock", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name, deadline);
  if (entry == nullptr) return RP_TIMEOUT;
  if (entry->object == nullptr) return RP_NOT_PRESENT;  // the caller keeps the lock
  ++entry->shareCount;
  spec.SetObject(entry->object);
  entry->object->OnShare();
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}
