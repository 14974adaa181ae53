// The pool facade for shared read-only resources: the create-on-miss protocol (GetOrLock,
// ShareAndUnlock, RemoveLock), deposits (Put), the ways of giving a share back, and removal
// by pattern. Each operation holds the name's entry lock only while it runs, except a
// GetOrLock that answers RP_NOT_PRESENT, after which the caller holds it.
#include <string>

#include "platform/module-log.h"
#include "raw/acquire-steps.h"
#include "raw/raw-access.h"
#include "store/entry-lock.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace {

constexpr char kNullKey[] = "Invalid NULL resource key.";
constexpr char kObjectPresent[] = "Object present when pointer should be null.\n";
constexpr char kCheckedOut[] = "Can't overwrite checked-out resource.\n";
constexpr char kNonexistent[] = "Can't return nonexistent resource.\n";
constexpr char kDifferent[] = "Can't return different resource than checked out.\n";

// Logs the refusal of a null name or pattern; the caller returns without touching anything.
void RefuseNull(const char* origin) { s_get_log_base()->log_nonfatal_error(origin, kNullKey); }

// How a share given back through a spec matched the name's entry.
enum class Match { kMatched, kNoObject, kDifferent };

// The common start of Forget(spec), ForgetAndAge and ForgetAndDelete: logs a mismatch.
// REQUIRES: the calling thread holds the entry lock.
Match MatchReturned(RPReadOnlyPoolableSpec& spec, RPReadOnlyPoolEntry* entry) {
  if (entry->object == nullptr) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Return", kNonexistent);
    return Match::kNoObject;
  }
  if (spec.GetObject() != entry->object) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Return", kDifferent);
    return Match::kDifferent;
  }
  return Match::kMatched;
}

}  // namespace

RPResult ResourcePool::GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::GetOrLock")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    RefuseNull("ResourcePool::GetOrLock");
    return RP_UNAVAILABLE;
  }
  return tarnix_internal::GetOrLockSteps(*opaque->state_, spec, name,
                                         [&] { return opaque->GetReadOnlyEntryAndLock(name); });
}

bool tarnix_internal::RawAccess::QuietFor(const ResourcePool& pool) {
  if (pool.IsClosed()) return false;
  if (tarnix_internal::t_pool.walks != nullptr) return false;
  return !pool.opaque->state_->diagnostics.On();
}

bool tarnix_internal::RawAccess::QuietButCountingFor(const ResourcePool& pool) {
  if (pool.IsClosed()) return false;
  if (tarnix_internal::t_pool.walks != nullptr) return false;
  return !pool.opaque->state_->diagnostics.Tracking();
}

const std::atomic<uint32_t>& tarnix_internal::RawAccess::SettingsWordOf(const ResourcePool& pool) {
  static const std::atomic<uint32_t> kNoStore{PoolDiagnostics::kTrackingSettings};
  if (pool.IsClosed()) return kNoStore;  // closed for good: the word is never read
  return pool.opaque->state_->diagnostics.SettingsWord();
}

void tarnix_internal::RawAccess::CountSharedHit(ResourcePool& pool) {
  pool.opaque->state_->diagnostics.Count(tarnix_internal::kReadOnlyHits);
}

bool tarnix_internal::RawAccess::Refuses(const ResourcePool& pool) {
  if (pool.IsClosed()) return true;
  for (WalkFrame* frame = t_pool.walks; frame != nullptr; frame = frame->outer) {
    if (frame->store == pool.opaque) return true;
  }
  return false;
}

RPResult ResourcePool::ShareAndUnlock(RPReadOnlyPoolableSpec& spec, const char* name) {
  return tarnix_internal::RawAccess::ShareAndUnlock(*this, spec, name, nullptr);
}

RPResult tarnix_internal::RawAccess::ShareAndUnlock(ResourcePool& pool,
                                                    RPReadOnlyPoolableSpec& spec, const char* name,
                                                    std::atomic<RPReadOnlyPoolEntry*>* filedIn) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) {
    spec.RejectObject();
    return RP_UNAVAILABLE;
  }
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ShareAndUnlock")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    RefuseNull("ResourcePool::Register(ReadOnly)");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  diagnostics.BeforeEnding(true, name, "ResourcePool::ShareAndUnlock");
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name);
  if (entry->object != nullptr) warning("ResourcePool::Register(ReadOnly)", kObjectPresent);
  RPResult result = RP_SUCCESS;
  if (entry->shareCount != 0) {
    // The spec keeps its object, which stays the caller's.
    s_get_log_base()->log_nonfatal_error("ResourcePool::Register(ReadOnly)", kCheckedOut);
    result = RP_FAILURE;
  } else {
    // An object the entry held before is no longer referred to by it; it is not deleted.
    ReadOnlyPoolable* const before = entry->object;
    RPEntryAccess::SetObject(entry, spec.GetObject());
    diagnostics.CountObjects(tarnix_internal::kReadOnlyObjects, before, entry->object);
    if (entry->object != nullptr) {
      ++entry->shareCount;
      diagnostics.Count(tarnix_internal::kReadOnlyBuilds);
      opaque->SetNameToEntry(spec.GetObject(), entry);
      if (filedIn != nullptr) filedIn->store(entry, std::memory_order_relaxed);
      opaque->state_->NoteTakenOut(entry);
      RPEntryAccess::RunOnShare(entry);
    }
  }
  RPEntryAccess::Release(entry);
  return result;
}

RPResult ResourcePool::RemoveLock(const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::RemoveLock")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    RefuseNull("ResourcePool::RemoveLock");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  diagnostics.BeforeEnding(true, name, "ResourcePool::RemoveLock");
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name);
  if (entry->object != nullptr) {
    warning("ResourcePool::RemoveLock", "Object pointer present when pointer should be null.\n");
  }
  if (entry->shareCount == 0) {
    opaque->DeleteReadOnlyEntry(name);  // deletes any object, releases and destroys the entry
    return RP_SUCCESS;
  }
  s_get_log_base()->log_nonfatal_error("ResourcePool::RemoveLock", kCheckedOut);
  RPEntryAccess::Release(entry);
  return RP_FAILURE;
}

RPResult ResourcePool::Put(RPReadOnlyPoolableSpec& spec, const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;  // unlike ShareAndUnlock: no RejectObject
  if (tarnix_internal::Reentered(opaque, "ResourcePool::Put")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    RefuseNull("ResourcePool::Put");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name);
  if (entry->object != nullptr) warning("ResourcePool::Put", kObjectPresent);
  RPResult result = RP_SUCCESS;
  if (entry->shareCount != 0) {
    s_get_log_base()->log_nonfatal_error("ResourcePool::Put", kCheckedOut);
    result = RP_FAILURE;
  } else {
    // Not tested for null: a spec without an object files the null address under the name.
    diagnostics.Count(tarnix_internal::kReadOnlyBuilds);
    ReadOnlyPoolable* const before = entry->object;
    RPEntryAccess::SetObject(entry, spec.GetObject());
    diagnostics.CountObjects(tarnix_internal::kReadOnlyObjects, before, entry->object);
    opaque->SetNameToEntry(spec.GetObject(), entry);
    spec.DetachObject();
  }
  RPEntryAccess::Release(entry);
  return result;
}

RPResult ResourcePool::Forget(const char* name) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::Forget(name)")) return RP_UNAVAILABLE;
  if (name == nullptr) {
    RefuseNull("ResourcePool::ReturnByObjectID");
    return RP_UNAVAILABLE;
  }
  auto& diagnostics = opaque->state_->diagnostics;
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name);
  RPResult result = RP_SUCCESS;
  if (entry->object != nullptr) {
    --entry->shareCount;
    diagnostics.CheckShares(entry, RPEntryAccess::Name(entry), "ResourcePool::Forget(name)");
  } else {
    // An entry that the acquire created for the name stays, without an object.
    s_get_log_base()->log_nonfatal_error("ResourcePool::ReturnByObjectID", kNonexistent);
    result = RP_FAILURE;
  }
  RPEntryAccess::Release(entry);
  return result;
}

RPResult ResourcePool::Forget(RPReadOnlyPoolableSpec& spec) {
  return tarnix_internal::RawAccess::Forget(*this, spec, nullptr);
}

RPResult tarnix_internal::RawAccess::Forget(ResourcePool& pool, RPReadOnlyPoolableSpec& spec,
                                            RPReadOnlyPoolEntry* hint) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::Forget")) return RP_UNAVAILABLE;
  auto& diagnostics = opaque->state_->diagnostics;
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryOfObjectAndLock(spec.GetObject(), hint);
  RPResult result = RP_FAILURE;
  if (MatchReturned(spec, entry) == Match::kMatched) {
    --entry->shareCount;
    diagnostics.CheckShares(entry, RPEntryAccess::Name(entry), "ResourcePool::Forget");
    spec.DetachObject();
    result = RP_SUCCESS;
  }
  RPEntryAccess::Release(entry);
  return result;
}

RPResult ResourcePool::ForgetAndAge(RPReadOnlyPoolableSpec& spec) {
  return tarnix_internal::RawAccess::ForgetAndAge(*this, spec, nullptr);
}

RPResult tarnix_internal::RawAccess::ForgetAndAge(ResourcePool& pool, RPReadOnlyPoolableSpec& spec,
                                                  RPReadOnlyPoolEntry* hint) {
  ResourcePoolOpaque* const opaque = pool.opaque;
  if (pool.IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ForgetAndAge")) return RP_UNAVAILABLE;
  auto& diagnostics = opaque->state_->diagnostics;
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryOfObjectAndLock(spec.GetObject(), hint);
  if (MatchReturned(spec, entry) == Match::kMatched) {
    if (--entry->shareCount == 0) RPEntryAccess::RunOnRelease(entry);
    diagnostics.CheckShares(entry, RPEntryAccess::Name(entry), "ResourcePool::ForgetAndAge");
    spec.DetachObject();
  }
  RPEntryAccess::Release(entry);
  opaque->AgeReadOnlyResources();  // also after a mismatch
  return RP_SUCCESS;
}

RPResult ResourcePool::ForgetAndDelete(RPReadOnlyPoolableSpec& spec) {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ForgetAndDelete")) return RP_UNAVAILABLE;
  auto& diagnostics = opaque->state_->diagnostics;
  // The whole name is copied, however long: the text in the name table goes with the object's
  // element when the removal below erases it, and a cut name would be another name's entry.
  // A local copy, since the spec's GetObject below may run other pools' operations.
  std::string name;
  opaque->CopyName(spec.GetObject(), name);
  RPReadOnlyPoolEntry* entry = opaque->GetReadOnlyEntryAndLock(name.c_str());
  if (MatchReturned(spec, entry) != Match::kMatched) {
    RPEntryAccess::Release(entry);
    return RP_FAILURE;
  }
  --entry->shareCount;
  diagnostics.CheckShares(entry, RPEntryAccess::Name(entry), "ResourcePool::ForgetAndDelete");
  if (entry->shareCount == 0) {
    // The spec is left referring to the deleted object; its owner drops that reference.
    opaque->DeleteReadOnlyEntry(name.c_str());
    return RP_SUCCESS;
  }
  spec.DetachObject();
  RPEntryAccess::Release(entry);
  return RP_SUCCESS;
}

bool ResourcePool::DeleteReadOnlyMatching(const char* pattern) {
  if (IsClosed()) return true;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::DeleteReadOnlyMatching")) return false;
  if (pattern == nullptr) {
    RefuseNull("ResourcePool::DeleteReadOnlyMatching");
    return true;
  }
  return opaque->DeleteReadOnlyResourcesMatching(pattern);
}
