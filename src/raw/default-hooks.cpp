// Default behaviour of the caller-implemented contracts: every hook does nothing and succeeds,
// IsExpired says no, CreateObject makes nothing, RejectObject leaves the object with the spec.
#include "tarnix/resource-pool.h"

// Gives the three poolable bases and their three specs a body for each hook defined here, so a
// derived class overrides just those it cares about. The defaults are the same for each kind, and
// none of them touches an object, a spec or the pool. The destructors are declared
// noexcept(false), which lets a derived destructor throw; without it, an exception leaving one
// would end the process.
ReadOnlyPoolable::~ReadOnlyPoolable() noexcept(false) {}
RPResult ReadOnlyPoolable::OnCheckout() { return RP_SUCCESS; }
RPResult ReadOnlyPoolable::OnRelease() { return RP_SUCCESS; }
RPResult ReadOnlyPoolable::OnShare() { return RP_SUCCESS; }
RPResult ReadOnlyPoolable::OnUser() { return RP_SUCCESS; }
// The time passed in is ignored, so an object that keeps this default never reports itself
// expired, whatever its age.
bool ReadOnlyPoolable::IsExpired(TimeValue /*now*/) { return false; }

RWUniquePoolable::~RWUniquePoolable() noexcept(false) {}
RPResult RWUniquePoolable::OnCheckout() { return RP_SUCCESS; }
RPResult RWUniquePoolable::OnRelease() { return RP_SUCCESS; }
RPResult RWUniquePoolable::OnShare() { return RP_SUCCESS; }
RPResult RWUniquePoolable::OnUser() { return RP_SUCCESS; }
bool RWUniquePoolable::IsExpired(TimeValue /*now*/) { return false; }

RWScratchPoolable::~RWScratchPoolable() noexcept(false) {}
RPResult RWScratchPoolable::OnCheckout() { return RP_SUCCESS; }
RPResult RWScratchPoolable::OnRelease() { return RP_SUCCESS; }
RPResult RWScratchPoolable::OnShare() { return RP_SUCCESS; }
RPResult RWScratchPoolable::OnUser() { return RP_SUCCESS; }
bool RWScratchPoolable::IsExpired(TimeValue /*now*/) { return false; }

// Failure, not success, because no object has been set on the spec: a caller told of success would
// go on to use one that isn't there.
RPResult RPReadOnlyPoolableSpec::CreateObject(const char* /*argument*/) const { return RP_FAILURE; }
RPResult RPReadOnlyPoolableSpec::RejectObject() { return RP_SUCCESS; }
RPResult RPReadOnlyPoolableSpec::OnUser() { return RP_SUCCESS; }

RPResult RPRWUniquePoolableSpec::CreateObject(const char* /*argument*/) const { return RP_FAILURE; }
RPResult RPRWUniquePoolableSpec::RejectObject() { return RP_SUCCESS; }
RPResult RPRWUniquePoolableSpec::OnUser() { return RP_SUCCESS; }

RPResult RPRWScratchPoolableSpec::CreateObject(const char* /*argument*/) const {
  return RP_FAILURE;
}
RPResult RPRWScratchPoolableSpec::RejectObject() { return RP_SUCCESS; }
RPResult RPRWScratchPoolableSpec::OnUser() { return RP_SUCCESS; }
