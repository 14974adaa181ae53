// The pool facade for scratch resources: Put stacks a free object under a name, Get takes the
// most recent one, DeleteRWScratchMatching forgets names by a text they contain. No entry
// lock is involved; spec operations and hooks run with no lock of the pool held.
#include "module-log.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

RPResult ResourcePool::Put(RPRWScratchPoolableSpec& spec, const char* name) {
  if (IsClosed()) {
    spec.RejectObject();
    return RP_UNAVAILABLE;
  }
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Put", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  const bool stacked = opaque->PushRWScratchEntry(name, spec.GetObject());
  spec.DetachObject();  // whatever the store answered
  return stacked ? RP_SUCCESS : RP_FAILURE;
}

RPResult ResourcePool::Get(RPRWScratchPoolableSpec& spec, const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Get", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  RWScratchPoolable* object = opaque->PopRWScratchEntry(name);
  if (object == nullptr) return RP_EMPTY;
  // From here the object belongs to the caller, also if a hook below throws.
  object->OnCheckout();
  spec.SetObject(object);
  return RP_SUCCESS;
}

void ResourcePool::DeleteRWScratchMatching(const char* pattern) {
  if (IsClosed()) return;
  if (pattern == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::DeleteRWScratchMatching",
                                         "Invalid NULL resource key.");
    return;
  }
  opaque->DeleteRWScratchResourcesMatching(pattern);
}
