// The pool facade: construction and destruction, the closed test, the exclusive resources
// (LockThenGet, Register, ReturnAndUnlock) and ReportContents. The facade adds no lock of
// its own; the store's table locks and entry locks do all the serialising.
#include <new>

#include "platform/module-log.h"
#include "raw/acquire-steps.h"
#include "raw/raw-access.h"
#include "store/entry-lock.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace {

// The store object is read by every call (its state pointer) from every thread, so it gets
// whole cache lines of its own: a small heap block beside it that some thread writes would
// make every call wait for that line.
constexpr std::align_val_t kStoreAlignment{64};
constexpr size_t kStoreBytes = (sizeof(ResourcePoolOpaque) + 63) / 64 * 64;

// A new store, or null when its memory cannot be had; an exception thrown while the store
// builds its own state passes to the caller (the memory is given back first).
ResourcePoolOpaque* NewStore() {
  void* memory = ::operator new(kStoreBytes, kStoreAlignment, std::nothrow);
  if (memory == nullptr) return nullptr;
  try {
    return new (memory) ResourcePoolOpaque();
  } catch (...) {
    ::operator delete(memory, kStoreAlignment);
    throw;
  }
}

void DeleteStore(ResourcePoolOpaque* store) {
  if (store == nullptr) return;
  store->~ResourcePoolOpaque();
  ::operator delete(store, kStoreAlignment);
}

}  // namespace

ResourcePool::ResourcePool() : closed(false), opaque(nullptr) {
  // A store that cannot be had leaves a pool that turns every call away; an exception thrown
  // while the store builds its own state passes to the creator.
  opaque = NewStore();
  if (opaque == nullptr) {
    s_get_log_base()->log_fatal_error("ResourcePool::ResourcePool",
                                      "Can't build the underlying resource pool representation.\n");
  }
}

ResourcePool::~ResourcePool() {
  closed.store(true, std::memory_order_release);
  // Calls that reach the pool from here on (from a teardown hook, say) are turned away by
  // the closed test and never touch the store.
  DeleteStore(opaque);
}

RPResult ResourcePool::LockThenGet(RPRWUniquePoolableSpec& spec, const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::LockThenGet")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::LockThenGet", "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  return tarnix_internal::LockThenGetSteps(*opaque->state_, spec, name,
                                           [&] { return opaque->GetRWUniqueEntryAndLock(name); });
}

RPResult ResourcePool::Register(RPRWUniquePoolableSpec& spec, const char* name) {
  return tarnix_internal::RawAccess::Register(*this, spec, name, nullptr);
}

RPResult tarnix_internal::RawAccess::Register(ResourcePool& pool, RPRWUniquePoolableSpec& spec,
                                              const char* name,
                                              std::atomic<RPRWUniquePoolEntry*>* filedIn) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) {
    spec.RejectObject();
    return RP_UNAVAILABLE;
  }
  if (tarnix_internal::Reentered(opaque, "ResourcePool::Register(RWUnique)")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Register(RWUnique)",
                                         "Invalid NULL resource key.");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryAndLock(name);
  diagnostics.Held(entry, RPEntryAccess::Name(entry));
  if (entry->object != nullptr) {
    warning("ResourcePool::Register(RWUnique)", "Object present when pointer should be null.\n");
  }
  // The old object, if any, is no longer referred to by the entry; it is not deleted.
  diagnostics.Count(tarnix_internal::kRWUniqueBuilds);
  RWUniquePoolable* const before = entry->object;
  RPEntryAccess::SetObject(entry, spec.GetObject());
  diagnostics.CountObjects(tarnix_internal::kRWUniqueObjects, before, entry->object);
  opaque->SetNameToEntry(spec.GetObject(), entry);
  if (filedIn != nullptr) filedIn->store(entry, std::memory_order_relaxed);
  if (entry->object != nullptr) opaque->state_->NoteTakenOut(entry);
  return RP_SUCCESS;  // the caller keeps the lock until ReturnAndUnlock
}

RPResult tarnix_internal::RawAccess::LockThenGet(ResourcePool& pool, std::string_view name,
                                                 int64_t me, const TimeValue* deadline,
                                                 RWUniquePoolable** object, WaitPass& pass,
                                                 EntryHint* through) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::LockThenGet")) return RP_UNAVAILABLE;
  auto& diagnostics = opaque->state_->diagnostics;
  const bool watched = diagnostics.On();
  bool heldBefore = false;
  RPRWUniquePoolEntry* held;
  if (through != nullptr && through->entry != nullptr && deadline == nullptr) {
    // One attempt at the remembered entry (entry memory lives as long as the store, so it can
    // be tried whatever became of it): taken, or held by `me` already, and filed under exactly
    // this name, it is the name's entry, as the table would say. Anything else (busy, or
    // another name's) goes to the table, which waits if it must: a remembered entry is never
    // waited for, since it may serve another name now.
    RPRWUniquePoolEntry* const remembered = through->entry;
    const RPEntryAccess::Attempt attempt = RPEntryAccess::Claim(remembered, me);
    if (attempt != RPEntryAccess::Attempt::kBusy && RPEntryAccess::IsFiledAs(remembered, name)) {
      held = remembered;
      heldBefore = attempt == RPEntryAccess::Attempt::kHeldAlready;
    } else {
      if (attempt == RPEntryAccess::Attempt::kAcquired) RPEntryAccess::Release(remembered);
      held = opaque->GetRWUniqueEntryAndLockUnlessHeld(name, me, nullptr, heldBefore, &pass);
    }
  } else {
    held = opaque->GetRWUniqueEntryAndLockUnlessHeld(name, me, deadline, heldBefore, &pass);
  }
  if (held == nullptr) return RP_TIMEOUT;
  if (heldBefore) return kHeldByCaller;
  // After the acquire, not before it as in LockThenGetSteps: checked mode warns there only
  // when its records say the thread holds the name, which this call has just found untrue.
  if (watched) {
    diagnostics.BeforeOpening(false, name.data(), "ResourcePool::LockThenGet");
    diagnostics.Held(held, RPEntryAccess::Name(held));
  }
  if (held->object == nullptr) {
    if (watched) diagnostics.Count(kRWUniqueMisses);
    return RP_NOT_PRESENT;  // the caller keeps the lock
  }
  if (watched) diagnostics.Count(kRWUniqueHits);
  RPEntryAccess::RunOnCheckout(held);
  *object = held->object;
  if (through != nullptr) through->entry = held;
  return RP_SUCCESS;
}

RPResult tarnix_internal::RawAccess::ReturnAndUnlock(ResourcePool& pool, RWUniquePoolable* object,
                                                     RPRWUniquePoolEntry* hint, int64_t me) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ReturnAndUnlock")) return RP_UNAVAILABLE;
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryOfObjectAndLock(object, hint, me);
  opaque->state_->diagnostics.Returning(entry, RPEntryAccess::Name(entry),
                                        "ResourcePool::ReturnAndUnlock");
  if (object != entry->object) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::ReturnAndUnlock",
                                         "Object at different address when returned.\n");
  }
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}

std::string_view tarnix_internal::RawAccess::NameOf(const RPRWUniquePoolEntry* entry) {
  return entry != nullptr ? RPEntryAccess::Name(entry) : std::string_view();
}

RPResult ResourcePool::ReturnAndUnlock(RPRWUniquePoolableSpec& spec) {
  return tarnix_internal::RawAccess::ReturnAndUnlock(*this, spec, nullptr);
}

RPResult tarnix_internal::RawAccess::ReturnAndUnlock(ResourcePool& pool,
                                                     RPRWUniquePoolableSpec& spec,
                                                     RPRWUniquePoolEntry* hint) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ReturnAndUnlock")) return RP_UNAVAILABLE;
  RPRWUniquePoolEntry* entry = opaque->GetRWUniqueEntryOfObjectAndLock(spec.GetObject(), hint);
  opaque->state_->diagnostics.Returning(entry, RPEntryAccess::Name(entry),
                                        "ResourcePool::ReturnAndUnlock");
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
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ReportContents")) return;
  opaque->ReportContents();
}
