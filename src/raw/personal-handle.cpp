// The personal handle: forwards to its pool, or answers RP_FAILURE when it has none. It takes
// no lock and logs nothing.
#include "tarnix/personal-resource-pool.h"

namespace {

// The pool's operations take specs by non-const reference; the handle passes on the very
// object it was given (its caller must not have defined it const).
template <class Spec>
Spec& Mutable(const Spec& spec) {
  // No copy is made, so changes the pool makes to the spec, such as the DetachObject in Forget,
  // reach the caller's own spec.
  return const_cast<Spec&>(spec);
}

}  // namespace

PersonalResourcePool::PersonalResourcePool() : pool(nullptr) {}

// Only the address is kept, so the pool must outlive the handle's last call; inside the
// initializer, `&pool` is the parameter, not the member.
PersonalResourcePool::PersonalResourcePool(ResourcePool& pool) : pool(&pool) {}

// Gives nothing back: a lock or share taken through the handle stays out until it is returned to
// the pool.
PersonalResourcePool::~PersonalResourcePool() {}

RPResult PersonalResourcePool::LockThenGet(const RPRWUniquePoolableSpec& spec, const char* name) {
  return pool == nullptr ? RP_FAILURE : pool->LockThenGet(Mutable(spec), name);
}

RPResult PersonalResourcePool::Register(const RPRWUniquePoolableSpec& spec, const char* name) {
  // A closed pool calls the spec's RejectObject, but with no pool at all the spec is not touched.
  return pool == nullptr ? RP_FAILURE : pool->Register(Mutable(spec), name);
}

RPResult PersonalResourcePool::ReturnAndUnlock(const RPRWUniquePoolableSpec& spec) {
  return pool == nullptr ? RP_FAILURE : pool->ReturnAndUnlock(Mutable(spec));
}

RPResult PersonalResourcePool::GetOrLock(const RPReadOnlyPoolableSpec& spec, const char* name) {
  return pool == nullptr ? RP_FAILURE : pool->GetOrLock(Mutable(spec), name);
}

RPResult PersonalResourcePool::ShareAndUnlock(const RPReadOnlyPoolableSpec& spec,
                                              const char* name) {
  return pool == nullptr ? RP_FAILURE : pool->ShareAndUnlock(Mutable(spec), name);
}

RPResult PersonalResourcePool::Forget(const RPReadOnlyPoolableSpec& spec) {
  return pool == nullptr ? RP_FAILURE : pool->Forget(Mutable(spec));
}

RPResult PersonalResourcePool::ForgetAndAge(const RPReadOnlyPoolableSpec& spec) {
  // The pool answers RP_SUCCESS even when the spec's object does not match the entry, so
  // RP_FAILURE here means that there is no pool.
  return pool == nullptr ? RP_FAILURE : pool->ForgetAndAge(Mutable(spec));
}

RPResult PersonalResourcePool::ForgetAndDelete(const RPReadOnlyPoolableSpec& spec) {
  return pool == nullptr ? RP_FAILURE : pool->ForgetAndDelete(Mutable(spec));
}

RPResult PersonalResourcePool::RemoveLock(const char* name) {
  // RP_FAILURE has two meanings here: no pool, or shares of the name still out.
  return pool == nullptr ? RP_FAILURE : pool->RemoveLock(name);
}

RPResult PersonalResourcePool::Put(const RPRWScratchPoolableSpec& spec, const char* name) {
  return pool == nullptr ? RP_FAILURE : pool->Put(Mutable(spec), name);
}

RPResult PersonalResourcePool::Get(const RPRWScratchPoolableSpec& spec, const char* name) {
  return pool == nullptr ? RP_FAILURE : pool->Get(Mutable(spec), name);
}

RPResult PersonalResourcePool::ReportContents() {
  if (pool == nullptr) return RP_FAILURE;
  pool->ReportContents();
  // The pool's report returns nothing, so a closed pool, which reports nothing, also ends in
  // RP_SUCCESS.
  return RP_SUCCESS;
}

RPResult PersonalResourcePool::GetOrCreate(const char* argument,
                                           const RPRWScratchPoolableSpec& spec, const char* name) {
  // Anything but a hit leads to creation: with no pool, Get answers RP_FAILURE, CreateObject runs
  // and the caller still sees RP_SUCCESS.
  if (Get(spec, name) != RP_SUCCESS) spec.CreateObject(argument);
  return RP_SUCCESS;
}
