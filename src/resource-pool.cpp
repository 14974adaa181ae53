// The pool facade: construction and destruction, the closed test, the exclusive resources
// (LockThenGet, Register, ReturnAndUnlock) and ReportContents. The facade adds no lock of
// its own; the store's table locks and entry locks do all the serialising.
#include "tarnix/resource-pool.h"

#include <new>

#include "entry-lock.h"
#include "module-log.h"
#include "tarnix/resource-pool-opaque.h"

ResourcePool::ResourcePool() : closed(false), opaque(nullptr) {
  // A store that cannot be had leaves a pool that turns every call away; an exception thrown
  // while the store builds its own state passes to the creator.
  opaque = new (std::nothrow) ResourcePoolOpaque();
  if (opaque == nullptr) {
    s_get_log_base()->log_fatal_error("ResourcePool::ResourcePool",
                                      "Can't build the underlying resource pool representation.\n");
  }
}

ResourcePool::~ResourcePool() {
  closed.store(true, std::memory_order_release);
  // Calls that reach the pool from here on (from a teardown hook, say) are turned away by
  // the closed test and never touch the store.
  delete opaque;
}

RPResult ResourcePool::LockThenGet(RPRWUniquePoolableSpec& spec, const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::LockThenGet", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryAndLock(name);
  if (entry->object == nullptr) return RP_NOT_PRESENT;  // the caller keeps the lock
  entry->object->OnCheckout();
  spec.SetObject(entry->object);
  return RP_SUCCESS;
}

RPResult ResourcePool::Register(RPRWUniquePoolableSpec& spec, const char* name) {
  if (IsClosed()) {
    spec.RejectObject();
    return RP_UNAVAILABLE;
  }
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Register(RWUnique)",
                                         "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryAndLock(name);
  if (entry->object != nullptr) {
    warning("ResourcePool::Register(RWUnique)", "Object present when pointer should be null.\n");
  }
  // The old object, if any, is no longer referred to by the entry; it is not deleted.
  entry->object = spec.GetObject();
  opaque->SetNameToEntry(spec.GetObject(), entry);
  return RP_SUCCESS;  // the caller keeps the lock until ReturnAndUnlock
}

RPResult ResourcePool::ReturnAndUnlock(RPRWUniquePoolableSpec& spec) {
  if (IsClosed()) return RP_UNAVAILABLE;
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryOfObjectAndLock(spec.GetObject());
  if (spec.GetObject() != entry->object) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::ReturnAndUnlock",
                                         "Object at different address when returned.\n");
  }
  spec.DetachObject();
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}

void ResourcePool::ReportContents() {
  // A closed pool is tearing its store down: a report now would read freed entries.
  if (IsClosed()) return;
  opaque->ReportContents();
}
