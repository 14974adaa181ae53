// The typed layer's shared objects: get-or-build (Share, TryShare), the give-back of a lease,
// publication for fast hits, Invalidate and the expiry pass.
#include <exception>
#include <memory>
#include <string>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

RPReadOnlyPoolEntry* FiledIn(ShareSpec& spec) {
  return spec.box != nullptr ? spec.box->filedIn().load(std::memory_order_relaxed) : nullptr;
}

void EvictAgain(SharedCapacity& capacity, ResourcePool& raw) noexcept {
  try {
    capacity.Evict(raw);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool (eviction)", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool (eviction)", "unknown exception\n");
  }
}

// Gives back a share that the acquire will not hand out (wrong type, stale generation), or a
// publication's, running the expiry pass if it was the last lease of an invalidated object,
// and eviction if it took the box's eviction mark.
void GiveShareBack(ResourcePool& raw, ShareSpec& spec) {
  // Read while the share keeps the box; the record outlives it (the pool holds it).
  SharedCapacity* const record = spec.box != nullptr ? spec.box->record() : nullptr;
  tarnix_internal::RawAccess::Forget(raw, spec, FiledIn(spec));
  if (spec.lastOfInvalidated) raw.AgeReadOnly();
  const bool again = spec.evictAgain;
  spec.Reset();
  if (again && record != nullptr) EvictAgain(*record, raw);
}

}  // namespace detail

detail::ShareBox* Pool::AcquireShare(const Name& given, const std::type_info& type,
                                     const std::chrono::nanoseconds* wait,
                                     detail::ShareLease& lease, uint64_t weight,
                                     detail::Maker<detail::ShareBox> make) {
  // ShareOf tried FastShare first (and a retry after a stale object needs the raw path).
  const char* const kCall = wait != nullptr ? "TryShare" : "Share";
  const std::string_view name = detail::CheckName(given, kCall);
  TimeValue deadline;
  const TimeValue* until = nullptr;
  if (wait != nullptr) {
    deadline = detail::DeadlineAfter(*wait);
    until = &deadline;
  }
  detail::ShareSpec& spec = lease.spec;
  const std::type_info* const expect = spec.expect;
  // Through the layer's wait gate, left last, after every other touch of the pool's state.
  tarnix_internal::WaitPass pass(&state_->gate);
  std::optional<State::Building> inFactory;
  for (;;) {
    const uint64_t generation = state_->Generation(name);
    // The caller's own text where it will do, so that a hit copies nothing.
    std::string owned;
    const char* key = generation == 0 ? given.c_str() : nullptr;
    if (key == nullptr) {
      owned = state_->KeyFor(name, generation);
      key = owned.c_str();
    }
    // The thread building this name would find its own hold and be told to build again.
    if (detail::ThreadHolds(state_->id, 'r', key)) {
      detail::Throw(Errc::kRecursiveBuild, kCall, name, "the factory of this name asked for it");
    }
    spec.Reset();
    spec.expect = expect;
    const RPResult result = tarnix_internal::RawAccess::GetOrLock(*raw_, spec, key, until, pass);
    if (result == RP_SUCCESS) {
      if (spec.box == nullptr) {
        detail::GiveShareBack(*raw_, spec);
        detail::Throw(Errc::kForeignObject, kCall, name,
                      "the name holds an object filed through the raw interface");
      }
      if (spec.box->type() != type) {
        const std::type_info& held = spec.box->type();
        detail::GiveShareBack(*raw_, spec);
        detail::ThrowMismatch(kCall, name, held, type);
      }
      if (spec.box->invalidated()) {  // found just before Invalidate moved the name on
        detail::GiveShareBack(*raw_, spec);
        continue;
      }
      // A bounded pool's policy hears of the hit (through this thread's buffer).
      if (const uint64_t handle = spec.box->handle()) state_->capacity->Hit(handle);
      lease.pool = this;
      lease.layer = state_->ticket;
      PublishIfAgeless(name, lease);
      return spec.box;
    }
    if (result == RP_TIMEOUT) {
      // Woken by ~Pool: nothing of the pool is touched from here on.
      if (pass.closed()) detail::Throw(Errc::kClosed, kCall, name, "the pool is being destroyed");
      return nullptr;
    }
    if (result == RP_UNAVAILABLE) detail::ThrowUnavailable(*raw_, kCall, name);
    if (result != RP_NOT_PRESENT) detail::Throw(Errc::kRefused, kCall, name, "refused");

    // This thread holds the name's lock and builds, unless the name moved on meanwhile.
    if (state_->Generation(name) != generation) {
      raw_->RemoveLock(key);
      continue;
    }
    detail::ShareBox* box;
    if (!inFactory) inFactory.emplace(*state_);  // until this call returns
    try {
      detail::HeldScope building(state_->id, 'r', key);
      box = make();
    } catch (...) {
      raw_->RemoveLock(key);  // the next caller builds
      throw;
    }
    box->generation = generation;
    detail::SharedCapacity& capacity = *state_->capacity;
    try {
      capacity.Admit(box, key, weight);
    } catch (...) {
      raw_->RemoveLock(key);
      delete box;
      throw;
    }
    spec.object = box;
    spec.box = box;
    const RPResult shared =
        tarnix_internal::RawAccess::ShareAndUnlock(*raw_, spec, key, &box->filedIn());
    if (shared != RP_SUCCESS) {
      spec.Reset();
      delete box;
      if (shared == RP_UNAVAILABLE) detail::ThrowUnavailable(*raw_, kCall, name);
      detail::Throw(Errc::kRefused, kCall, name, "the raw pool refused the new object");
    }
    lease.pool = this;
    lease.layer = state_->ticket;
    // Over its capacity, the pool deletes what the policy chooses (this lease keeps the new
    // object from being one of them).
    if (capacity.bounded()) capacity.Evict(*raw_);
    PublishIfAgeless(name, lease);
    return box;
  }
}

void Pool::PublishIfAgeless(std::string_view name, detail::ShareLease& lease) noexcept {
  // An object that expires by idle time may be published: its fast leases stamp their ends,
  // and the expiry pass (Expire, an ageing give-back) unpublishes it once it is idle. So may
  // one in a bounded pool: its fast hits are recorded as the raw ones are, and eviction
  // unpublishes it before it deletes (shared-capacity.h).
  if (!lease.spec.box->publishable()) return;
  if (!detail::ThreadHoldsNone() || !tarnix_internal::RawAccess::QuietButCountingFor(*raw_)) {
    return;
  }
  try {
    state_->fast.Publish(name, state_->generations, lease);
  } catch (...) {  // out of memory: the lease stays a raw share, nothing was published
  }
}

// A lease of a Pool that was destroyed: nothing of it is touched.
void detail::RefuseShareAfterPool(detail::ShareLease& lease) noexcept {
  lease.pool = nullptr;
  lease.fast = nullptr;
  lease.spec.Reset();
  detail::RefuseAfterPool(
      "tarnix::Shared::Release", "share",
      "nothing of the pool is touched (its object went with the pool's own raw pool, or stays "
      "with the raw pool it was over, which deletes it at its end)");
}

void detail::ShareLease::ReleaseRaw() noexcept {
  if (__builtin_expect(!LayerAlive(layer), 0)) return RefuseShareAfterPool(*this);
  ResourcePool& raw = *pool->raw_;
  Pool* const owner = pool;
  pool = nullptr;
  try {
    // On a closed pool the object is the pool's: its teardown deletes it. The lease's share
    // keeps the box alive until the give-back.
    // The box's entry, remembered when it was filed, spares a search by the object's address.
    if (spec.box != nullptr && spec.box->ageOnRelease()) {
      // The pass this give-back runs covers the published objects that went idle too.
      if (!tarnix_internal::RawAccess::Refuses(raw))
        owner->state_->fast.ExpireIdle(detail::NowNs());
      tarnix_internal::RawAccess::ForgetAndAge(raw, spec, FiledIn(spec));
    } else {
      tarnix_internal::RawAccess::Forget(raw, spec, FiledIn(spec));
      if (spec.lastOfInvalidated) raw.AgeReadOnly();
    }
    // Eviction skipped this object because a lease was out: the give-back took its mark
    // (under the entry lock, ShareSpec::DetachObject), and the pool may get within its
    // capacity again.
    if (spec.evictAgain) owner->state_->capacity->Evict(raw);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Shared::Release", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Shared::Release", "unknown exception\n");
  }
  spec.Reset();
}

void Pool::Invalidate(Name given) {
  constexpr const char* kCall = "Invalidate";
  const std::string_view name = detail::CheckName(given, kCall);
  // Refused before anything changes: a retired publication's raw share could not go back.
  if (tarnix_internal::RawAccess::Refuses(*raw_)) detail::ThrowUnavailable(*raw_, kCall, name);
  uint64_t stale;
  for (;;) {
    stale = state_->generations.Get(name);
    // The factory of the current generation holds its name: invalidating it from there would
    // take that name (ending the build) or wait for this very thread.
    if (detail::ThreadHolds(state_->id, 'r', state_->KeyFor(name, stale))) {
      detail::Throw(Errc::kRecursiveBuild, kCall, name,
                    "called by the factory that is building this name; invalidate it after "
                    "the build has returned");
    }
    if (state_->generations.Advance(name, stale)) break;  // else moved on meanwhile: again
  }
  state_->anyInvalidated.store(true, std::memory_order_release);
  // Unpublished after the generation moved on, so nobody publishes the stale object again;
  // it goes back to the raw pool with its last fast lease.
  state_->fast.Retire(name);
  const std::string key = state_->KeyFor(name, stale);
  // The stale object, if any, is marked under its entry lock (by the spec's SetObject), so
  // every lease that goes back after this sees the mark; the last one runs the expiry pass.
  detail::ShareSpec spec;
  spec.invalidating = true;
  // Waits for a build of the stale object through the layer's wait gate, left last.
  tarnix_internal::WaitPass pass(&state_->gate);
  const RPResult result =
      tarnix_internal::RawAccess::GetOrLock(*raw_, spec, key.c_str(), nullptr, pass);
  if (result == RP_NOT_PRESENT) {
    raw_->RemoveLock(key.c_str());
  } else if (result == RP_SUCCESS) {
    detail::GiveShareBack(*raw_, spec);
  } else if (result == RP_TIMEOUT) {  // woken by ~Pool
    detail::Throw(Errc::kClosed, kCall, name, "the pool is being destroyed");
  } else {
    detail::ThrowUnavailable(*raw_, kCall, name);
  }
}

void Pool::Expire() {
  // Published objects that went idle are unpublished first, so that the raw pass deletes
  // them with the others (a closed pool, or a call from inside a walk, is refused below).
  if (!tarnix_internal::RawAccess::Refuses(*raw_)) state_->fast.ExpireIdle(detail::NowNs());
  if (raw_->AgeReadOnly() == RP_UNAVAILABLE) {
    RPPoolStatistics unused;
    if (raw_->GetStatistics(unused) == RP_UNAVAILABLE) {
      throw PoolError(Errc::kClosed, "tarnix: Expire(): the pool is closed");
    }
    throw PoolError(Errc::kRefused,
                    "tarnix: Expire(): refused: called from inside the pool's own expiry pass, "
                    "removal or contents report (a destructor or IsExpired that it runs, or a "
                    "log sink), where the pool takes no calls; the pool's log names the walk "
                    "when it ends");
  }
  ExpireGroups();
  ExpireScratch();
}

}  // namespace tarnix
