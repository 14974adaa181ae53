// The resource pool: one place in a multi-threaded host to keep costly objects for reuse,
// filed under text names. Callers build the objects and hand them in through specs (small
// holder objects of their own); the pool stores them, serialises access per name, counts
// users, ages objects out and deletes them.
//
// Three kinds of resources, each in its own table:
//  - shared read-only objects: one per name, any number of users at once, counted by a share
//    count; the first thread that misses a name holds its lock and builds the object;
//  - exclusive objects: one per name, one thread at a time, the name's lock held from
//    LockThenGet (or Register) to ReturnAndUnlock;
//  - scratch objects: any number of interchangeable free objects per name, on a stack.
//
// A typical read-only request:
//
//   MySpec spec;
//   RPResult r = pool.GetOrLock(spec, "lexicon");
//   if (r == RP_NOT_PRESENT) {            // this thread now holds the name's lock
//     spec.SetObject(new Lexicon(...));   // build while others wait
//     pool.ShareAndUnlock(spec, "lexicon");
//   }
//   ... use spec.GetObject() ...
//   pool.ForgetAndAge(spec);              // give the share back, run the expiry pass
//
// Thread-safety: ResourcePool is safe for concurrent use by any number of threads. The host
// must not destroy a pool while other threads may still call it. Hooks and spec operations
// must not call back into the same pool; where that would wait for a lock the calling thread
// holds (from IsExpired, from a destructor that the expiry pass or a removal runs, from a log
// sink while ReportContents writes), the call is refused with RP_UNAVAILABLE (calls without
// a result do nothing) and an error naming it is logged once the walk is over.
#ifndef TARNIX_RESOURCE_POOL_H_
#define TARNIX_RESOURCE_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarnix/export.h"
#include "tarnix/platform.h"
#include "tarnix/pool-diagnostics.h"

// Result of the pool operations.
typedef int32_t RPResult;

constexpr RPResult RP_SUCCESS = 0;      // done (some operations also after logging a complaint)
constexpr RPResult RP_NOT_PRESENT = 1;  // no object under the name; the caller holds its lock
constexpr RPResult RP_UNAVAILABLE = 4;  // the pool is closed, or the name is null
constexpr RPResult RP_EMPTY = 6;        // no free scratch object under the name
constexpr RPResult RP_FAILURE = 7;      // refused (see each operation)
constexpr RPResult RP_TIMEOUT = 8;      // a timed acquire ran out of time; nothing is held

// Hooks of a shared read-only object. The pool deletes the objects it owns through the
// virtual destructor. Every hook has a default that does nothing and returns RP_SUCCESS;
// results are ignored. Hooks run while the calling thread holds the name's lock; IsExpired
// also runs with every lock of the read-only table held, so no hook may call into the same
// pool.
class TARNIX_EXPORT ReadOnlyPoolable {
 public:
  // May throw (noexcept(false)): the exception reaches the caller of the operation that
  // deleted the object.
  virtual ~ReadOnlyPoolable() noexcept(false) = 0;
  virtual RPResult OnCheckout();
  // The object has lost its last share (ForgetAndAge).
  virtual RPResult OnRelease();
  // The object has gained a share (GetOrLock hit, ShareAndUnlock).
  virtual RPResult OnShare();
  // Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  // Asked by the expiry pass with the current time; true lets the pool delete the object,
  // whatever its share count. Readers that still hold shares of a deleted object are left
  // with a dangling pointer, and a later return by one of them is undefined: the address may
  // already hold another object, whose share Forget would then give back, on which
  // ForgetAndAge would call OnRelease, or which ForgetAndDelete would delete under its users.
  // (That the name of a returned object is never read from freed memory does not make such a
  // return safe.) An object with readers should answer false; checked mode warns when one
  // with shares is deleted.
  virtual bool IsExpired(TimeValue now);
};

// Hooks of an exclusive object: OnCheckout on every LockThenGet that finds it.
class TARNIX_EXPORT RWUniquePoolable {
 public:
  virtual ~RWUniquePoolable() noexcept(false) = 0;
  virtual RPResult OnCheckout();
  virtual RPResult OnRelease();
  virtual RPResult OnShare();
  virtual RPResult OnUser();
  virtual bool IsExpired(TimeValue now);
};

// Hooks of a scratch object: OnCheckout when Get hands it out, OnRelease just before the
// pool deletes a free object at teardown.
class TARNIX_EXPORT RWScratchPoolable {
 public:
  virtual ~RWScratchPoolable() noexcept(false) = 0;
  virtual RPResult OnCheckout();
  virtual RPResult OnRelease();
  virtual RPResult OnShare();
  virtual RPResult OnUser();
  virtual bool IsExpired(TimeValue now);
};

// True when `a` and `b` are the same object; contents are never compared.
TARNIX_EXPORT bool operator==(RWScratchPoolable& a, RWScratchPoolable& b);

// A caller's holder for one read-only object at a time. The pool hands objects out with
// SetObject, takes them in through GetObject (which must return the same pointer for the
// whole of one operation) and lets go of the spec's reference with DetachObject, which must
// not destroy the object. RejectObject tells the spec that a closed pool will not take its
// object; the object stays the spec's.
class TARNIX_EXPORT RPReadOnlyPoolableSpec {
 public:
  virtual ~RPReadOnlyPoolableSpec();
  virtual RPResult SetObject(ReadOnlyPoolable* object) = 0;
  // Makes a fresh object from `argument`. The default makes nothing and returns RP_FAILURE.
  virtual RPResult CreateObject(const char* argument) const;
  virtual RPResult DetachObject() = 0;
  // The default leaves the object with the spec and returns RP_SUCCESS.
  virtual RPResult RejectObject();
  // Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  virtual ReadOnlyPoolable* GetObject() = 0;
};

// A caller's holder for one exclusive object at a time; as RPReadOnlyPoolableSpec.
class TARNIX_EXPORT RPRWUniquePoolableSpec {
 public:
  virtual ~RPRWUniquePoolableSpec();
  virtual RPResult SetObject(RWUniquePoolable* object) = 0;
  virtual RPResult CreateObject(const char* argument) const;
  virtual RPResult DetachObject() = 0;
  virtual RPResult RejectObject();
  virtual RPResult OnUser();
  virtual RWUniquePoolable* GetObject() = 0;
};

// A caller's holder for one scratch object at a time; as RPReadOnlyPoolableSpec.
// PersonalResourcePool::GetOrCreate calls CreateObject when no free object is stacked.
class TARNIX_EXPORT RPRWScratchPoolableSpec {
 public:
  virtual ~RPRWScratchPoolableSpec();
  virtual RPResult SetObject(RWScratchPoolable* object) = 0;
  virtual RPResult CreateObject(const char* argument) const;
  virtual RPResult DetachObject() = 0;
  virtual RPResult RejectObject();
  virtual RPResult OnUser();
  virtual RWScratchPoolable* GetObject() = 0;
};

class ResourcePoolOpaque;

// The pool. Every operation but ReportContents first tests whether the pool is closed (its
// destruction has begun) and then works through its store. Names are NUL-terminated byte
// strings that the pool copies; a null name or pattern is refused with a logged error.
// Failures are result codes plus a message on the log channel; exceptions raised by hooks,
// spec operations or memory allocation pass through unchanged, with the pool's internal lock
// released (a name's lock that the call had taken stays with the calling thread).
//
// Thread-safety: safe for concurrent use by multiple threads.
class TARNIX_EXPORT ResourcePool {
 public:
  ResourcePool();
  // Closes the pool, then deletes every pooled object and entry.
  // REQUIRES: no other thread calls the pool or waits for one of its names.
  virtual ~ResourcePool();
  ResourcePool(const ResourcePool&) = delete;
  ResourcePool& operator=(const ResourcePool&) = delete;

  // Exclusive resources. A cycle: LockThenGet; after RP_NOT_PRESENT build the object and
  // Register it; use it; ReturnAndUnlock. The name's lock is held by the calling thread from
  // the opening call to ReturnAndUnlock; other threads on the name wait meanwhile.
  RPResult LockThenGet(RPRWUniquePoolableSpec& spec, const char* name);
  RPResult Register(RPRWUniquePoolableSpec& spec, const char* name);
  RPResult ReturnAndUnlock(RPRWUniquePoolableSpec& spec);

  // Shared read-only resources. GetOrLock takes a share (RP_SUCCESS) or leaves the calling
  // thread holding the name's lock (RP_NOT_PRESENT); the holder ends its hold with
  // ShareAndUnlock (hand in the built object, taking its first share) or RemoveLock.
  // The holder keeps the name until then with one exception: an expiry pass (ForgetAndAge,
  // AgeReadOnly) or a DeleteReadOnlyMatching that the holder itself runs meanwhile ends its
  // hold of a name that has no object (the pass lets it go, the removal removes it). Another thread
  // may then build the name, and the holder's ShareAndUnlock fails with RP_FAILURE. Checked
  // mode warns when that happens.
  RPResult GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name);
  RPResult ShareAndUnlock(RPReadOnlyPoolableSpec& spec, const char* name);
  RPResult RemoveLock(const char* name);
  // Hands an object in without taking a share; the spec is detached.
  RPResult Put(RPReadOnlyPoolableSpec& spec, const char* name);
  // Give a share back, naming the object by the spec. ForgetAndAge then runs the expiry pass
  // over every read-only object; ForgetAndDelete deletes the object with its last share
  // (leaving the spec referring to the deleted object). A return of an object that the
  // expiry pass has deleted is undefined (see ReadOnlyPoolable::IsExpired).
  RPResult Forget(RPReadOnlyPoolableSpec& spec);
  RPResult ForgetAndAge(RPReadOnlyPoolableSpec& spec);
  RPResult ForgetAndDelete(RPReadOnlyPoolableSpec& spec);
  // Gives a share back, naming the resource.
  RPResult Forget(const char* name);
  // Removes every read-only entry whose name contains `pattern`, that has no shares and that
  // no other thread holds. Returns true.
  bool DeleteReadOnlyMatching(const char* pattern);

  // Scratch resources: Put stacks a free object under the name, Get takes the most recent one
  // (RP_EMPTY when none is free). A taken object belongs to the taker until it is put back.
  RPResult Put(RPRWScratchPoolableSpec& spec, const char* name);
  RPResult Get(RPRWScratchPoolableSpec& spec, const char* name);
  // Forgets every scratch name that contains `pattern` and deletes its free objects.
  void DeleteRWScratchMatching(const char* pattern);

  // Writes a listing of the pool's names to the log channel (nothing on a closed pool).
  void ReportContents();

  // --- Added operations. None of them changes what the operations above do.

  // Timed acquires: as LockThenGet and GetOrLock, but waiting for the name's lock at most
  // until `deadline` (absolute, on timeget()'s clock; null waits as long as it takes, as the
  // plain forms do; a deadline already past makes one attempt and never waits, a try-lock).
  // RP_TIMEOUT when the time ran out: the caller then holds nothing, no spec operation or
  // hook was called. Every other answer is the plain form's. A thread that already holds the
  // name's lock gets it at once, as in the plain forms.
  RPResult LockThenGet(RPRWUniquePoolableSpec& spec, const char* name, const TimeValue* deadline);
  RPResult GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name, const TimeValue* deadline);

  // Ends the calling thread's hold of an exclusive name that has no object (LockThenGet
  // answered RP_NOT_PRESENT and the object could not be built), without registering one:
  // the next thread waiting for the name gets it, sees RP_NOT_PRESENT and builds. The
  // exclusive counterpart of RemoveLock. RP_FAILURE, with a logged error and nothing
  // changed, when the calling thread does not hold the name's lock (it never waits for it),
  // and when the name has an object: the hold is kept then (end it with ReturnAndUnlock or
  // DeleteAndUnlock).
  RPResult GiveUpLock(const char* name);

  // As ReturnAndUnlock, but deletes the checked-out object instead of keeping it (a broken
  // connection, say): the name then has no object and its lock is released, so the next
  // LockThenGet answers RP_NOT_PRESENT. The spec is detached, the object's name is erased
  // and the object is deleted after the lock is released (an exception from its destructor
  // reaches the caller, with nothing held). RP_FAILURE, with a logged error, when the spec
  // holds no object (nothing else is done), or when its object is not the object of the name
  // it is filed under: nothing is deleted, and that name's lock is released as
  // ReturnAndUnlock releases it. REQUIRES: the calling thread holds the lock of the name the
  // object was registered under.
  RPResult DeleteAndUnlock(RPRWUniquePoolableSpec& spec);

  // Runs the expiry pass over every read-only object, as ForgetAndAge does after giving its
  // share back, without giving anything back. RP_UNAVAILABLE on a closed pool.
  RPResult AgeReadOnly();

  // Diagnostics. All are off in a new pool and cost the operations one predictable branch
  // while off; each may be switched at any time by any thread (best done before the pool is
  // in use: holds taken while hold tracking was off are not known to it).
  //
  // Statistics: the pool counts what GetStatistics reports, from now on (counts stay when
  // switched off; switch on before the pool is used for exact "objects" figures).
  void SetStatistics(bool on);
  // Hold tracking: the pool notes which thread holds which name across calls, and since
  // when, for HeldNames and ReportHeldNames. Checked mode and long-wait warnings switch it on
  // too, for as long as they are on.
  void SetHoldTracking(bool on);
  // Checked mode: logs, with names and thread ids, misuses that the operations allow: an
  // opening call on a name the thread already holds; a ReturnAndUnlock, ShareAndUnlock or
  // RemoveLock by a thread that does not hold the name; a share count below zero; a scratch
  // object put while it is already stacked (refused with RP_FAILURE: it is not stacked
  // twice); a thread that ends holding names; threads that wait for each other's names in a
  // cycle (checked when a wait goes to sleep); the expiry pass deleting an object that still
  // has shares; and an expiry pass or pattern removal that ends the calling thread's own hold
  // of an empty read-only name.
  // A pool starts in checked mode when the environment has TARNIX_POOL_CHECKED set to
  // anything but "" or "0" as it is built.
  void SetCheckedMode(bool on);
  // Long-wait warnings: a thread that has slept for a read-only or exclusive name longer than
  // `milliseconds` logs a warning naming the holder and how long it has held the name, again
  // each time as long again has passed, and one line when its wait ends. 0 switches it off.
  void SetLongWaitWarning(int64_t milliseconds);

  // The pool's counts (see RPPoolStatistics), summed over all threads, while statistics were
  // on (all zero if they never were); `out` is zeroed and RP_UNAVAILABLE returned on a
  // closed pool. Takes no lock that an operation holds, so it
  // may be called from anywhere, hooks included.
  RPResult GetStatistics(RPPoolStatistics& out);
  // Calls visit once per name held across calls now, oldest hold first; returns how many.
  // Needs hold tracking (none are known without it). `visit` may call into the pool.
  size_t HeldNames(RPHeldNameVisit visit, void* context);
  // Writes the held names, oldest first, to the log channel, like ReportContents; a line
  // says when hold tracking is off. RP_UNAVAILABLE on a closed pool or from a walk.
  RPResult ReportHeldNames();

 private:
  // True once destruction has begun, and for a pool whose constructor obtained no store;
  // such a pool turns every call away. `opaque` is read only when `closed` is false.
  bool IsClosed() const { return closed.load(std::memory_order_acquire) || opaque == nullptr; }

  std::atomic<bool> closed;    // set once, by the destructor; read without a lock
  ResourcePoolOpaque* opaque;  // owned; null only when the constructor obtained no store
};

#endif  // TARNIX_RESOURCE_POOL_H_
