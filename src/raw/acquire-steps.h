// What LockThenGet and GetOrLock do around the acquire of the name's entry lock, shared by
// their plain forms (raw/lifecycle-and-exclusive.cpp, raw/readonly.cpp) and their timed forms
// (raw/timed-acquire.cpp). Each call checks the pool and the name first, then passes
// `acquire`, which returns the name's entry held by the calling thread, or null when a
// deadline passed first (never for the plain forms).
#ifndef TARNIX_SRC_RAW_ACQUIRE_STEPS_H_
#define TARNIX_SRC_RAW_ACQUIRE_STEPS_H_

#include "diagnostics/pool-diagnostics.h"
#include "store/entry-lock.h"
#include "store/store-state.h"
#include "tarnix/resource-pool.h"

namespace tarnix_internal {

// LockThenGet: the caller keeps the lock, with the object (RP_SUCCESS, after OnCheckout) or
// without one (RP_NOT_PRESENT).
template <class Acquire>
RPResult LockThenGetSteps(ResourcePoolOpaqueState& state, RPRWUniquePoolableSpec& spec,
                          const char* name, Acquire acquire) {
  PoolDiagnostics& diagnostics = state.diagnostics;
  const bool watched = diagnostics.On();
  if (watched) diagnostics.BeforeOpening(false, name, "ResourcePool::LockThenGet");
  RPRWUniquePoolEntry* entry = acquire();
  if (entry == nullptr) return RP_TIMEOUT;
  if (watched) diagnostics.Held(entry, RPEntryAccess::Name(entry));
  if (entry->object == nullptr) {
    if (watched) diagnostics.Count(kRWUniqueMisses);
    return RP_NOT_PRESENT;  // the caller keeps the lock
  }
  if (watched) diagnostics.Count(kRWUniqueHits);
  state.NoteTakenOut(entry);
  RPEntryAccess::RunOnCheckout(entry);
  spec.SetObject(entry->object);
  return RP_SUCCESS;
}

// GetOrLock: a share of the object (RP_SUCCESS, after OnShare, the lock let go), or the lock
// kept for the caller's build (RP_NOT_PRESENT).
template <class Acquire>
RPResult GetOrLockSteps(ResourcePoolOpaqueState& state, RPReadOnlyPoolableSpec& spec,
                        const char* name, Acquire acquire) {
  PoolDiagnostics& diagnostics = state.diagnostics;
  const bool watched = diagnostics.On();
  if (watched) diagnostics.BeforeOpening(true, name, "ResourcePool::GetOrLock");
  RPReadOnlyPoolEntry* entry = acquire();
  if (entry == nullptr) return RP_TIMEOUT;
  if (entry->object == nullptr) {
    if (watched) diagnostics.Count(kReadOnlyMisses);
    if (watched) diagnostics.Held(entry, RPEntryAccess::Name(entry));
    return RP_NOT_PRESENT;  // the caller keeps the lock
  }
  if (watched) diagnostics.Count(kReadOnlyHits);
  ++entry->shareCount;
  state.NoteTakenOut(entry);
  spec.SetObject(entry->object);
  RPEntryAccess::RunOnShare(entry);
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_RAW_ACQUIRE_STEPS_H_
