// The pool facade for scratch resources: Put stacks a free object under a name, Get takes the
// most recent one, DeleteRWScratchMatching forgets names by a text they contain. No entry
// lock is involved; spec operations and hooks run with no lock of the pool held.
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

// Offers scratch stacking in two forms, public methods that work through a spec and RawAccess
// forms that take bare objects. Each entry point tests for a closed pool, then for re-entry,
// before it reaches the store. Both Put forms meet in StackSteps and both Get forms in TakeSteps,
// which move the object, keep the diagnostics counts and turn the store's answer into a result
// code.
RPResult ResourcePool::Put(RPRWScratchPoolableSpec& spec, const char* name) {
  if (IsClosed()) {
    spec.RejectObject();
    return RP_UNAVAILABLE;
  }
  if (tarnix_internal::Reentered(opaque, "ResourcePool::Put(RWScratch)")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Put", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  return tarnix_internal::RawAccess::PutSteps(*this, spec, name, nullptr);
}

RPResult tarnix_internal::RawAccess::Put(ResourcePool& pool, RWScratchPoolable* object,
                                         std::string_view name, RPRWScratchPoolEntry* hint) {
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(pool.opaque, "ResourcePool::Put(RWScratch)")) {
    return RP_UNAVAILABLE;
  }
  return StackSteps(pool, object, name, hint);
}

// The object is detached only after the store call returns, so if StackSteps throws, the spec
// still refers to it.
RPResult tarnix_internal::RawAccess::PutSteps(ResourcePool& pool, RPRWScratchPoolableSpec& spec,
                                              std::string_view name, RPRWScratchPoolEntry* hint) {
  const RPResult result = StackSteps(pool, spec.GetObject(), name, hint);
  spec.DetachObject();  // whatever the store answered (a refused object stays where it is)
  return result;
}

RPResult tarnix_internal::RawAccess::StackSteps(ResourcePool& pool, RWScratchPoolable* object,
                                                std::string_view name, RPRWScratchPoolEntry* hint) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  auto& diagnostics = opaque->state_->diagnostics;
  // Read once, so the refusal test and the count below follow the same setting throughout the
  // call.
  const bool watched = diagnostics.On();
  // The name is passed on as a C string, so the view must be null-terminated. A refusal comes
  // before the push and leaves the stack as it was.
  if (watched && diagnostics.RefuseStacked(object, name.data())) return RP_FAILURE;
  // A null object takes the form without a hint, which files a new name, pushes nothing and
  // returns true: the answer is RP_SUCCESS, with no put counted.
  const bool stacked = object != nullptr && hint != nullptr
                           ? opaque->PushRWScratchEntry(name, object, hint)
                           : opaque->PushRWScratchEntry(name.data(), object);
  if (watched && stacked && object != nullptr) diagnostics.Count(tarnix_internal::kScratchPuts);
  return stacked ? RP_SUCCESS : RP_FAILURE;
}

RPResult ResourcePool::Get(RPRWScratchPoolableSpec& spec, const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::Get")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Get", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  RPRWScratchPoolEntry* from;
  return tarnix_internal::RawAccess::GetSteps(*this, spec, name, &from);
}

// A refusal leaves *from null but *object unwritten, so the caller may read *object only after
// RP_SUCCESS.
RPResult tarnix_internal::RawAccess::Get(ResourcePool& pool, std::string_view name,
                                         RWScratchPoolable** object, RPRWScratchPoolEntry** from) {
  *from = nullptr;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(pool.opaque, "ResourcePool::Get")) return RP_UNAVAILABLE;
  return TakeSteps(pool, name, object, from);
}

RPResult tarnix_internal::RawAccess::GetSteps(ResourcePool& pool, RPRWScratchPoolableSpec& spec,
                                              std::string_view name, RPRWScratchPoolEntry** from) {
  RWScratchPoolable* object;
  const RPResult result = TakeSteps(pool, name, &object, from);
  // TakeSteps leaves object unset on RP_EMPTY, hence the test. The spec receives it after
  // OnCheckout has run.
  if (result == RP_SUCCESS) spec.SetObject(object);
  return result;
}

RPResult tarnix_internal::RawAccess::TakeSteps(ResourcePool& pool, std::string_view name,
                                               RWScratchPoolable** taken,
                                               RPRWScratchPoolEntry** from) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  auto& diagnostics = opaque->state_->diagnostics;
  const bool watched = diagnostics.On();
  // With a, then b stacked under one name, three calls pop b, a and null; the null becomes
  // RP_EMPTY.
  RWScratchPoolable* object = opaque->PopRWScratchEntry(name, from);
  if (object == nullptr) {
    if (watched) diagnostics.Count(tarnix_internal::kScratchEmpties);
    return RP_EMPTY;
  }
  if (watched) {
    diagnostics.Count(tarnix_internal::kScratchGets);
    // Told before the hook runs, so the diagnostics know the object is off its stack even if
    // OnCheckout throws.
    diagnostics.Unstacked(object);
  }
  // From here the object belongs to the caller, also if the hook below throws.
  *taken = object;
  object->OnCheckout();
  return RP_SUCCESS;
}

// The store matches with strstr, so "ab" removes the names "ab" and "cab1" with their whole
// stacks, and an empty pattern removes every scratch name. If a destructor throws, the remaining
// objects are still deleted and the first exception reaches the caller.
void ResourcePool::DeleteRWScratchMatching(const char* pattern) {
  if (IsClosed()) return;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::DeleteRWScratchMatching")) return;
  if (pattern == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::DeleteRWScratchMatching",
                                         "Invalid NULL resource key.");
    return;
  }
  // Checked mode forgets each object just before it is deleted (in the store's removal).
  opaque->DeleteRWScratchResourcesMatching(pattern);
}
