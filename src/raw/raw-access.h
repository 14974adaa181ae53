// The typed layer's ways into the raw pool that the public interface has no room for: an
// object filed with the entry it went into remembered, and a give-back through that
// remembered entry, which spares the search of the name table by the object's address (or,
// for a scratch object, the second search by name). Each behaves as the public call it stands
// beside (same checks, hooks, logs and results); only the way to the entry differs.
#ifndef TARNIX_SRC_RAW_RAW_ACCESS_H_
#define TARNIX_SRC_RAW_RAW_ACCESS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "diagnostics/pool-diagnostics.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace tarnix_internal {

class WaitPass;

struct RawAccess {
  // ShareAndUnlock; on success `filedIn` receives the entry the object went into, stored
  // while the entry lock is still held (so a thread that later takes a share through that
  // lock sees it).
  static RPResult ShareAndUnlock(ResourcePool& pool, RPReadOnlyPoolableSpec& spec, const char* name,
                                 std::atomic<RPReadOnlyPoolEntry*>* filedIn);
  // Forget(spec) and ForgetAndAge(spec), trying `hint` (null: none) as the entry first.
  // REQUIRES: a hint is an entry that ShareAndUnlock above reported for the spec's object,
  // and the spec holds a share of that object.
  static RPResult Forget(ResourcePool& pool, RPReadOnlyPoolableSpec& spec,
                         RPReadOnlyPoolEntry* hint);
  static RPResult ForgetAndAge(ResourcePool& pool, RPReadOnlyPoolableSpec& spec,
                               RPReadOnlyPoolEntry* hint);

  // Register and ReturnAndUnlock (exclusive), likewise: Register reports the entry, stored
  // while the caller holds its lock; ReturnAndUnlock tries `hint` first.
  static RPResult Register(ResourcePool& pool, RPRWUniquePoolableSpec& spec, const char* name,
                           std::atomic<RPRWUniquePoolEntry*>* filedIn);
  static RPResult ReturnAndUnlock(ResourcePool& pool, RPRWUniquePoolableSpec& spec,
                                  RPRWUniquePoolEntry* hint);

  // A checkout for the typed layer: LockThenGet (plain when `deadline` is null, else the
  // timed form) of `name` (with a NUL after it, which its length spares looking for) for the
  // calling thread `me` (its GetMyThreadID()), which hands the object out
  // as `*object` (after OnCheckout) instead of through a spec. A name that `me` holds already is
  // left as it is and answered kHeldByCaller, before any diagnostic counts or checks the call: the
  // public LockThenGet would hand out again the object that `me` has out, which the layer refuses.
  // The call passes through the layer's wait gate with `pass` (src/platform/wait-gate.h): it
  // answers RP_TIMEOUT, holding nothing, also when the gate closed before or while it slept for
  // the name's lock (pass.closed() then says so).
  // With `through` (untimed calls only): its entry, when set, is tried once before the name is
  // hashed and looked up (taken only if under its lock it is filed under the name; never
  // waited for), and on RP_SUCCESS it is set to the entry handed out, for the caller's next
  // checkout of the name.
  // REQUIRES: `name` not null; a `through` entry is one this call reported for this pool.
  static constexpr RPResult kHeldByCaller = -1;
  struct EntryHint {
    RPRWUniquePoolEntry* entry = nullptr;
  };
  static RPResult LockThenGet(ResourcePool& pool, std::string_view name, int64_t me,
                              const TimeValue* deadline, RWUniquePoolable** object, WaitPass& pass,
                              EntryHint* through = nullptr);
  // GetOrLock (plain when `deadline` is null, else the timed form) for a shared acquire of the
  // typed layer, through its wait gate as the LockThenGet above: RP_TIMEOUT, with nothing held
  // and no spec operation or hook called, also when the gate closed (pass.closed()). Every
  // other answer is the public form's. REQUIRES: `name` not null.
  static RPResult GetOrLock(ResourcePool& pool, RPReadOnlyPoolableSpec& spec, const char* name,
                            const TimeValue* deadline, WaitPass& pass);
  // ReturnAndUnlock of `object` for the calling thread `me`, trying `hint` first, as the one
  // above; the caller's spec is left alone (its DetachObject is the caller's to do).
  static RPResult ReturnAndUnlock(ResourcePool& pool, RWUniquePoolable* object,
                                  RPRWUniquePoolEntry* hint, int64_t me);

  // The name of an exclusive entry that Register above reported (empty for null). REQUIRES:
  // some thread holds the entry's lock (its name does not change while it is held).
  static std::string_view NameOf(const RPRWUniquePoolEntry* entry);

  // Get and Put (scratch), likewise, with the object handed over directly instead of through
  // a spec: Get takes the name with its length (no NUL needed), hands the object out as
  // `*object` (after OnCheckout) and reports in `from` the entry whose stack it reached; Put
  // tries `hint` (null: none) first, taken only if under its stack lock it still serves the
  // name (not removed, not reused), else it looks the name up as Put does. Put leaves the
  // object with the caller when it answers anything but RP_SUCCESS (on a closed pool, as a
  // spec's default RejectObject would). REQUIRES: for Put, `name` is NUL-terminated and a hint
  // is an entry that Get above reported for this pool.
  static RPResult Get(ResourcePool& pool, std::string_view name, RWScratchPoolable** object,
                      RPRWScratchPoolEntry** from);
  static RPResult Put(ResourcePool& pool, RWScratchPoolable* object, std::string_view name,
                      RPRWScratchPoolEntry* hint);
  // The public Get's and Put's steps after the checks of the pool (closed, inside a walk) and
  // of the name, which they make in their own order first; TakeSteps and StackSteps are
  // those steps without a spec, shared by the calls above.
  static RPResult GetSteps(ResourcePool& pool, RPRWScratchPoolableSpec& spec, std::string_view name,
                           RPRWScratchPoolEntry** from);
  static RPResult PutSteps(ResourcePool& pool, RPRWScratchPoolableSpec& spec, std::string_view name,
                           RPRWScratchPoolEntry* hint);
  static RPResult TakeSteps(ResourcePool& pool, std::string_view name, RWScratchPoolable** object,
                            RPRWScratchPoolEntry** from);
  static RPResult StackSteps(ResourcePool& pool, RWScratchPoolable* object, std::string_view name,
                             RPRWScratchPoolEntry* hint);

  // A number for the pool's store, never reused (0 when the pool has none), and whether that
  // store still lives: for a layer that may outlive its raw pool (a host's mistake that the
  // layer survives) and must then not look at it.
  static uint64_t StoreSerial(const ResourcePool& pool);
  static bool StoreAlive(uint64_t serial);

  // The typed layer's account, at its ~Pool, of what is still out. Each walk runs no hook and
  // no spec operation; `visit` runs with locks of the pool held and must not call the pool.
  // Nothing is visited on a closed pool.
  //  - VisitReadOnly: every read-only object whose name's lock it can take at once (a name
  //    that another thread holds is passed over), with the name it is filed under; the walk
  //    holds every read-only shard lock, and the name's lock while `visit` runs.
  //  - VisitHeldExclusive: every exclusive object whose name some thread holds (its
  //    checkout), with that name, found through the name table one name shard at a time.
  //  - VisitFreeScratch: every free scratch object, under the scratch shard locks and each
  //    name's stack locks.
  static void VisitReadOnly(ResourcePool& pool,
                            const std::function<void(std::string_view, ReadOnlyPoolable*)>& visit);
  static void VisitHeldExclusive(
      ResourcePool& pool, const std::function<void(std::string_view, RWUniquePoolable*)>& visit);
  static void VisitFreeScratch(ResourcePool& pool,
                               const std::function<void(RWScratchPoolable*)>& visit);

  // True when a share may be handed out without a call of the pool: it is open, the calling
  // thread is inside none of its walks, and every diagnostic is off (statistics, hold
  // tracking, checked mode, long waits), so that a call would count, record and refuse
  // nothing. Reads a few words that only those settings write.
  static bool QuietFor(const ResourcePool& pool);
  // As QuietFor, but statistics may be on: a share handed out without a call of the pool is
  // then counted by CountSharedHit, as the call would have counted it, and nothing else
  // would have been recorded (no hold tracking, checked mode or long-wait warnings).
  static bool QuietButCountingFor(const ResourcePool& pool);
  // The pool's diagnostics settings word, for FastHitModeFor: the store's own, valid while the
  // pool is open; for a pool closed already (for good), a word with every tracking setting
  // on, which FastHitModeFor never reaches.
  static const std::atomic<uint32_t>& SettingsWordOf(const ResourcePool& pool);
  // QuietButCountingFor and whether statistics are on, inline (the layer's fast shared hit
  // asks it on every hit): kRawHit (not quiet), kQuietHit (every diagnostic off) or
  // kCountedHit (statistics on: count the hit with CountSharedHit). `settings` is
  // SettingsWordOf(pool), taken once.
  enum FastHitMode { kRawHit, kQuietHit, kCountedHit };
  static FastHitMode FastHitModeFor(const ResourcePool& pool,
                                    const std::atomic<uint32_t>& settings) {
    if (pool.IsClosed() || t_pool.walks != nullptr) return kRawHit;
    const uint32_t on = settings.load(std::memory_order_relaxed);
    if (__builtin_expect(on == 0, 1)) return kQuietHit;
    return (on & PoolDiagnostics::kTrackingSettings) != 0 ? kRawHit : kCountedHit;
  }
  // Counts a read-only hit in the calling thread's statistics, as GetOrLock counts one; does
  // nothing while statistics are off (one load of the settings word).
  static void CountSharedHit(ResourcePool& pool);
  // True when every call of the pool would answer RP_UNAVAILABLE now: it is closed, or the
  // calling thread is inside one of its walks. Logs nothing.
  static bool Refuses(const ResourcePool& pool);
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_RAW_RAW_ACCESS_H_
