/// @file
/// The resource pool: one place in a multi-threaded host to keep costly objects for reuse,
/// filed under text names. Callers build the objects and hand them in through specs (small
/// holder objects of their own); the pool stores them, serialises access per name, counts
/// users, ages objects out and deletes them.
///
/// Three kinds of resources, each in its own table:
///  - shared read-only objects: one per name, any number of users at once, counted by a share
///    count; the first thread that misses a name holds its lock and builds the object;
///  - exclusive objects: one per name, one thread at a time, the name's lock held from
///    LockThenGet (or Register) to ReturnAndUnlock;
///  - scratch objects: any number of interchangeable free objects per name, on a stack.
///
/// A typical read-only request:
///
/// ```
///   MySpec spec;
///   RPResult r = pool.GetOrLock(spec, "lexicon");
///   if (r == RP_NOT_PRESENT) {            // this thread now holds the name's lock
///     spec.SetObject(new Lexicon(...));   // build while others wait
///     pool.ShareAndUnlock(spec, "lexicon");
///   }
///   ... use spec.GetObject() ...
///   pool.ForgetAndAge(spec);              // give the share back, run the expiry pass
/// ```
///
/// Thread-safety: ResourcePool is safe for concurrent use by any number of threads. The host
/// must not destroy a pool while other threads may still call it. Hooks and spec operations
/// must not call back into the same pool.
#ifndef TARNIX_RESOURCE_POOL_H_
#define TARNIX_RESOURCE_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarnix/export.h"
#include "tarnix/platform.h"
#include "tarnix/pool-diagnostics.h"

/// Result of the pool operations.
typedef int32_t RPResult;

constexpr RPResult RP_SUCCESS = 0;      ///< done (some operations also after logging a complaint)
constexpr RPResult RP_NOT_PRESENT = 1;  ///< no object under the name; the caller holds its lock
constexpr RPResult RP_UNAVAILABLE = 4;  ///< the pool is closed, or the name is null
constexpr RPResult RP_EMPTY = 6;        ///< no free scratch object under the name
constexpr RPResult RP_FAILURE = 7;      ///< refused (see each operation)
constexpr RPResult RP_TIMEOUT = 8;      ///< a timed acquire ran out of time; nothing is held

/// Hooks of a shared read-only object. The pool deletes the objects it owns through the
/// virtual destructor. Every hook has a default that does nothing and returns RP_SUCCESS;
/// results are ignored. Hooks run while the calling thread holds the name's lock; IsExpired
/// also runs with every lock of the read-only table held, so no hook may call into the same
/// pool.
///
/// Thread-safety: the pool calls the hooks on the thread of the operation that runs them, one
/// thread at a time per object for the hooks named here (the name's lock is held); the host's
/// own readers share the object meanwhile, so what a hook changes must be safe for them.
class TARNIX_EXPORT ReadOnlyPoolable {
 public:
  /// May throw (noexcept(false)): the exception reaches the caller of the operation that
  /// deleted the object. The pool runs it on that operation's thread with the name's lock
  /// held and the read-only table locked (the whole table for the expiry pass and a removal
  /// by pattern, the name's part of it for a removal by name).
  /// REQUIRES: does not call into the same pool.
  virtual ~ReadOnlyPoolable() noexcept(false) = 0;
  /// Never called by the pool for read-only objects; the default returns RP_SUCCESS.
  virtual RPResult OnCheckout();
  /// The object has lost its last share (ForgetAndAge).
  /// Thread-safety: runs on the returning thread, with the name's lock held.
  /// REQUIRES: does not call into the same pool.
  virtual RPResult OnRelease();
  /// The object has gained a share (GetOrLock hit, ShareAndUnlock).
  /// Thread-safety: runs on the thread taking the share, with the name's lock held.
  /// REQUIRES: does not call into the same pool.
  virtual RPResult OnShare();
  /// Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  /// Asked by the expiry pass with the current time; true lets the pool delete the object,
  /// whatever its share count. Readers that still hold shares of a deleted object are left
  /// with a dangling pointer, and a later return by one of them is undefined: the address
  /// may already hold another object, whose share Forget would then give back, on which
  /// ForgetAndAge would call OnRelease, or which ForgetAndDelete would delete under its
  /// users. (That the name of a returned object is never read from freed memory does not
  /// make such a return safe.) An object with readers should answer false; checked mode
  /// warns when one with shares is deleted.
  /// Thread-safety: runs on the thread running the pass (ForgetAndAge), with the name's lock
  /// and every lock of the read-only table held.
  /// REQUIRES: does not call into the same pool; answers quickly (every read-only miss and
  /// removal of the pool waits for the pass).
  virtual bool IsExpired(TimeValue now);
};

/// Hooks of an exclusive object: OnCheckout on every LockThenGet that finds it.
///
/// Thread-safety: one thread at a time uses an exclusive object (the one holding its name),
/// and the pool calls its hooks on that thread.
class TARNIX_EXPORT RWUniquePoolable {
 public:
  /// Run by the pool only at its teardown, on the thread destroying the pool.
  /// REQUIRES: does not call into the same pool.
  virtual ~RWUniquePoolable() noexcept(false) = 0;
  /// LockThenGet has found the object: runs on that thread, which now holds the name.
  /// REQUIRES: does not call into the same pool.
  virtual RPResult OnCheckout();
  /// Never called by the pool for exclusive objects; the default returns RP_SUCCESS.
  virtual RPResult OnRelease();
  /// Never called by the pool for exclusive objects; the default returns RP_SUCCESS.
  virtual RPResult OnShare();
  /// Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  /// Never called by the pool for exclusive objects (they do not expire); the default
  /// returns false.
  virtual bool IsExpired(TimeValue now);
};

/// Hooks of a scratch object: OnCheckout when Get hands it out, OnRelease just before the
/// pool deletes a free object at teardown.
///
/// Thread-safety: a scratch object is used by one thread at a time (its taker); the pool
/// calls its hooks on the thread of the operation, with no lock of the pool held.
class TARNIX_EXPORT RWScratchPoolable {
 public:
  /// Run by the pool for free objects only: at teardown, and after DeleteRWScratchMatching
  /// has forgotten their name (on that thread, without any hook first).
  /// REQUIRES: does not call into the same pool.
  virtual ~RWScratchPoolable() noexcept(false) = 0;
  /// Get has taken the object for the calling thread; runs on that thread.
  /// REQUIRES: does not call into the same pool.
  virtual RPResult OnCheckout();
  /// The pool is being destroyed and will delete this free object next; runs on the
  /// destroying thread.
  /// REQUIRES: does not call into the same pool.
  virtual RPResult OnRelease();
  /// Never called by the pool for scratch objects; the default returns RP_SUCCESS.
  virtual RPResult OnShare();
  /// Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  /// Never called by the pool for scratch objects; the default returns false.
  virtual bool IsExpired(TimeValue now);
};

/// True when `a` and `b` are the same object; contents are never compared.
/// Thread-safety: any thread (it compares addresses only).
TARNIX_EXPORT bool operator==(RWScratchPoolable& a, RWScratchPoolable& b);

/// A caller's holder for one read-only object at a time. The pool hands objects out with
/// SetObject, takes them in through GetObject (which must return the same pointer for the
/// whole of one operation) and lets go of the spec's reference with DetachObject, which must
/// not destroy the object. RejectObject tells the spec that a closed pool will not take its
/// object; the object stays the spec's.
///
/// Thread-safety: the pool calls a spec's operations on the thread of the pool operation it
/// was given to, with the name's lock held where that operation holds it. A spec is the
/// caller's: one pool operation at a time may use it. None of its operations may call into
/// the same pool.
class TARNIX_EXPORT RPReadOnlyPoolableSpec {
 public:
  /// The pool never deletes specs. Inline, so that the end of a spec costs a host no call
  /// into the library.
  TARNIX_EXPORT TARNIX_ALSO_OUT_OF_LINE virtual ~RPReadOnlyPoolableSpec() {}
  /// Takes `object` (a share of it, or an object handed in); replaces any object the spec had.
  virtual RPResult SetObject(ReadOnlyPoolable* object) = 0;
  /// Makes a fresh object from `argument`. The default makes nothing and returns RP_FAILURE.
  /// Never called by ResourcePool itself.
  virtual RPResult CreateObject(const char* argument) const;
  /// Lets go of the spec's reference to its object, without destroying the object.
  virtual RPResult DetachObject() = 0;
  /// A closed pool does not take the spec's object (ShareAndUnlock). The default leaves the
  /// object with the spec and returns RP_SUCCESS.
  virtual RPResult RejectObject();
  /// Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  /// The spec's object, or null; the same pointer for the whole of one operation.
  virtual ReadOnlyPoolable* GetObject() = 0;
};

/// A caller's holder for one exclusive object at a time; as RPReadOnlyPoolableSpec, with the
/// same thread-safety.
class TARNIX_EXPORT RPRWUniquePoolableSpec {
 public:
  /// The pool never deletes specs. Inline, so that the end of a spec costs a host no call
  /// into the library.
  TARNIX_EXPORT TARNIX_ALSO_OUT_OF_LINE virtual ~RPRWUniquePoolableSpec() {}
  /// Takes the object that LockThenGet found; replaces any object the spec had.
  virtual RPResult SetObject(RWUniquePoolable* object) = 0;
  /// Makes a fresh object from `argument`. The default makes nothing and returns RP_FAILURE.
  /// Never called by the pool.
  virtual RPResult CreateObject(const char* argument) const;
  /// Lets go of the spec's reference to its object (ReturnAndUnlock), without destroying it.
  virtual RPResult DetachObject() = 0;
  /// A closed pool does not take the spec's object (Register). The default leaves the object
  /// with the spec and returns RP_SUCCESS.
  virtual RPResult RejectObject();
  /// Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  /// The spec's object, or null; the same pointer for the whole of one operation.
  virtual RWUniquePoolable* GetObject() = 0;
};

/// A caller's holder for one scratch object at a time; as RPReadOnlyPoolableSpec, with the
/// same thread-safety. PersonalResourcePool::GetOrCreate calls CreateObject when no free
/// object is stacked.
class TARNIX_EXPORT RPRWScratchPoolableSpec {
 public:
  /// The pool never deletes specs. Inline, so that the end of a spec costs a host no call
  /// into the library.
  TARNIX_EXPORT TARNIX_ALSO_OUT_OF_LINE virtual ~RPRWScratchPoolableSpec() {}
  /// Takes the object that Get took off the stack; replaces any object the spec had.
  virtual RPResult SetObject(RWScratchPoolable* object) = 0;
  /// Makes a fresh object from `argument` and keeps it (PersonalResourcePool::GetOrCreate,
  /// on the calling thread with no lock of the pool held). The default makes nothing and
  /// returns RP_FAILURE.
  virtual RPResult CreateObject(const char* argument) const;
  /// Lets go of the spec's reference to its object (Put), without destroying it.
  virtual RPResult DetachObject() = 0;
  /// A closed pool does not take the spec's object (Put). The default leaves the object with
  /// the spec and returns RP_SUCCESS.
  virtual RPResult RejectObject();
  /// Never called by the pool; free for the caller's own use.
  virtual RPResult OnUser();
  /// The spec's object, or null; the same pointer for the whole of one operation.
  virtual RWScratchPoolable* GetObject() = 0;
};

class ResourcePoolOpaque;
namespace tarnix_internal {
struct RawAccess;  // the library's own layer's ways into the pool (src/raw/raw-access.h)
}  // namespace tarnix_internal

/// The pool. Every operation but ReportContents first tests whether the pool is closed (its
/// destruction has begun) and then works through its store. Names are NUL-terminated byte
/// strings that the pool copies; a null name or pattern is refused with a logged error.
/// Failures are result codes plus a message on the log channel; exceptions raised by hooks,
/// spec operations or memory allocation pass through unchanged, with the pool's internal lock
/// released (a name's lock that the call had taken stays with the calling thread).
///
/// Thread-safety: safe for concurrent use by multiple threads. Each operation below says what
/// it waits for and what it requires besides what every operation requires: the pool is not
/// destroyed before the call returns, and the call does not come from a hook, a destructor or
/// a spec operation that the same pool runs, nor from a log sink while the pool's contents
/// report runs (calls into another pool are fine). Where such a call would wait for a lock
/// the calling thread holds (from IsExpired, from a destructor that the expiry pass or a
/// removal runs, from a log sink while ReportContents writes), it is refused with
/// RP_UNAVAILABLE (calls without a result do nothing; DeleteReadOnlyMatching answers false)
/// and an error naming it is logged once the walk is over.
///
/// A thread may hold a read-only or exclusive name across calls: from a LockThenGet that
/// found the object, or a Register, to ReturnAndUnlock; from a GetOrLock that answered
/// RP_NOT_PRESENT to ShareAndUnlock or RemoveLock. Other threads asking for that name wait
/// meanwhile. The holder asking again gets the name at once (holds are not counted: the first
/// operation that lets the name go ends the hold).
class TARNIX_EXPORT ResourcePool {
 public:
  /// An empty pool. If no store can be had, logs a fatal error and leaves a pool that turns
  /// every call away as a closed one does.
  ResourcePool();
  /// Closes the pool, then deletes every pooled object and entry: read-only objects whatever
  /// their share counts, exclusive objects also while their names are held, and free scratch
  /// objects (after OnRelease). Scratch objects taken out are the takers' and stay alive.
  /// Thread-safety: calls that reach the pool during its destruction (from a teardown hook,
  /// say) are turned away as on a closed pool.
  /// REQUIRES: no other thread calls the pool or waits for one of its names, and nobody uses
  /// a shared or exclusive object of the pool any more.
  virtual ~ResourcePool();
  ResourcePool(const ResourcePool&) = delete;             ///< Not copyable.
  ResourcePool& operator=(const ResourcePool&) = delete;  ///< Not assignable.

  /// @name Exclusive resources
  /// A cycle: LockThenGet; after RP_NOT_PRESENT build the object and Register it; use it;
  /// ReturnAndUnlock. The name's lock is held by the calling thread from the opening call to
  /// ReturnAndUnlock; other threads on the name wait meanwhile.
  ///@{

  /// Takes the name's lock, waiting while another thread holds it. If an object is filed
  /// under the name, calls its OnCheckout, hands it to the spec (SetObject) and answers
  /// RP_SUCCESS; otherwise RP_NOT_PRESENT. Either way the caller holds the name.
  /// RP_UNAVAILABLE (nothing held) on a closed pool or a null name.
  /// Thread-safety: any thread; hooks and spec operations run on it with the name held.
  /// REQUIRES: the calling thread ends the cycle itself: Register after RP_NOT_PRESENT,
  /// ReturnAndUnlock after RP_SUCCESS.
  RPResult LockThenGet(RPRWUniquePoolableSpec& spec, const char* name);
  /// Files the spec's object under the name, which the caller goes on holding until
  /// ReturnAndUnlock; the spec keeps referring to the object. An object already filed there
  /// is let go, not deleted (a warning is logged). RP_SUCCESS; on a closed pool RejectObject
  /// and RP_UNAVAILABLE; RP_UNAVAILABLE for a null name.
  /// Thread-safety: any thread; a thread that does not hold the name waits for it first.
  /// REQUIRES: the calling thread holds the name from a LockThenGet that answered
  /// RP_NOT_PRESENT, and the spec holds the object it built, which the pool owns from now on
  /// and which must not move while the pool knows it.
  RPResult Register(RPRWUniquePoolableSpec& spec, const char* name);
  /// Ends the cycle: finds the name of the spec's object, detaches the spec (DetachObject)
  /// and lets the name go, waking one waiter. The object stays in the pool. RP_SUCCESS, also
  /// after logging that the spec's object is not the one filed under the name; RP_UNAVAILABLE
  /// on a closed pool.
  /// Thread-safety: any thread.
  /// REQUIRES: the calling thread holds the object's name (a LockThenGet that found it, or a
  /// Register) and the spec holds that object.
  RPResult ReturnAndUnlock(RPRWUniquePoolableSpec& spec);
  ///@}

  /// @name Shared read-only resources
  /// GetOrLock takes a share (RP_SUCCESS) or leaves the calling thread holding the name's lock
  /// (RP_NOT_PRESENT); the holder ends its hold with ShareAndUnlock (hand in the built object,
  /// taking its first share) or RemoveLock. Shares go back naming the object by the spec:
  /// Forget; ForgetAndAge, which then runs the expiry pass over every read-only object; or
  /// ForgetAndDelete, which deletes the object with its last share (leaving the spec referring
  /// to the deleted object). Forget(const char*) gives a share back naming the resource.
  ///
  /// The holder after RP_NOT_PRESENT keeps the name until its ShareAndUnlock or RemoveLock.
  /// An expiry pass (ForgetAndAge, AgeReadOnly) or a DeleteReadOnlyMatching that the holder
  /// runs meanwhile (giving back a share of another name while it builds, say) passes over
  /// the names the holder holds, as over those that other threads hold, so a build is never
  /// ended from under its builder. A return of an object that the expiry pass has deleted is
  /// undefined (see ReadOnlyPoolable::IsExpired).
  ///@{

  /// Takes a share of the name's object, or its lock on a miss. On a hit the share count
  /// goes up, the spec gets the object (SetObject), the object hears OnShare, and the name
  /// is let go again. Waits while another thread holds the name
  /// (builds its object, say). RP_UNAVAILABLE on a closed pool or a null name.
  /// Thread-safety: any thread; hooks and spec operations run on it with the name held.
  /// REQUIRES: after RP_NOT_PRESENT, the calling thread itself ends the hold (ShareAndUnlock
  /// or RemoveLock); after RP_SUCCESS it gives the share back once (Forget, ForgetAndAge or
  /// ForgetAndDelete). The spec holds no object it still needs (SetObject replaces it).
  RPResult GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name);
  /// Files the spec's object under the name with its first share (the spec keeps referring to
  /// it; the object hears OnShare) and lets the name go. An object already filed there is let
  /// go, not deleted (a warning is logged). RP_FAILURE, with the object left to the spec, when
  /// the name's share count is not zero; on a closed pool RejectObject and RP_UNAVAILABLE;
  /// RP_UNAVAILABLE for a null name.
  /// Thread-safety: any thread; a thread that does not hold the name waits for it first.
  /// REQUIRES: the calling thread holds the name from a GetOrLock that answered
  /// RP_NOT_PRESENT, and the spec holds the object it built, which the pool owns from now on
  /// and which must not move while the pool knows it.
  RPResult ShareAndUnlock(RPReadOnlyPoolableSpec& spec, const char* name);
  /// Ends a hold without handing an object in: when the name has no shares, removes its
  /// entry (deleting any object filed there) and answers RP_SUCCESS; otherwise logs an error,
  /// lets the name go and answers RP_FAILURE. RP_UNAVAILABLE on a closed pool or a null name.
  /// Thread-safety: any thread; a thread that does not hold the name waits for it first.
  /// REQUIRES: the calling thread holds the name from a GetOrLock that answered
  /// RP_NOT_PRESENT.
  RPResult RemoveLock(const char* name);
  /// Hands an object in without taking a share; the spec is detached.
  /// An object already filed there is let go, not deleted (a warning is logged). RP_FAILURE,
  /// with the object left to the spec, when the name has shares; RP_UNAVAILABLE on a closed
  /// pool (no RejectObject: the object stays the caller's) or for a null name.
  /// Thread-safety: any thread; waits while another thread holds the name.
  /// REQUIRES: the spec holds the object, which the pool owns from now on and which must not
  /// move while the pool knows it.
  RPResult Put(RPReadOnlyPoolableSpec& spec, const char* name);
  /// Gives a share back, naming the object by the spec: lowers the share count of the name
  /// that the spec's object is filed under and detaches the spec: RP_SUCCESS. RP_FAILURE,
  /// after a logged error and with the spec left as it was, when the name has no object or
  /// another one; RP_UNAVAILABLE on a closed pool.
  /// Thread-safety: any thread; waits while another thread holds the name.
  /// REQUIRES: the spec holds a share of this pool not given back yet, whose object has not
  /// been deleted meanwhile (the expiry pass deletes expired objects whatever their shares).
  RPResult Forget(RPReadOnlyPoolableSpec& spec);
  /// As Forget(RPReadOnlyPoolableSpec&), and the object hears OnRelease when its last share
  /// goes; then, also after a mismatch, the expiry pass: every read-only object whose lock it
  /// can take (none that a thread holds, the calling one included) is asked IsExpired and
  /// deleted, with its name, if it says so. RP_SUCCESS, also
  /// after a mismatch; RP_UNAVAILABLE on a closed pool.
  /// Thread-safety: any thread; the pass holds every lock of the read-only table, so no other
  /// thread files or erases a read-only name meanwhile (misses wait for it; hits and returns
  /// on filed names go on), and runs IsExpired and the destructors on this thread.
  /// REQUIRES: as Forget(RPReadOnlyPoolableSpec&).
  RPResult ForgetAndAge(RPReadOnlyPoolableSpec& spec);
  /// As Forget(RPReadOnlyPoolableSpec&), but the last share deletes the object and removes
  /// the name; the spec then still refers to the deleted object, which the caller must not
  /// use. Works on the whole name, however long. RP_SUCCESS; RP_FAILURE after a mismatch;
  /// RP_UNAVAILABLE on a closed pool.
  /// Thread-safety: any thread; waits while another thread holds the name; the destructor
  /// runs on this thread with the name held.
  /// REQUIRES: as Forget(RPReadOnlyPoolableSpec&).
  RPResult ForgetAndDelete(RPReadOnlyPoolableSpec& spec);
  /// Gives a share back, naming the resource: lowers the name's share count, RP_SUCCESS.
  /// RP_FAILURE after a logged error when the name has no object; RP_UNAVAILABLE on a closed
  /// pool or a null name. The count is not checked against the shares given out: it can go
  /// negative.
  /// Thread-safety: any thread; waits while another thread holds the name.
  /// REQUIRES: the caller has a share of the name's object to give back.
  RPResult Forget(const char* name);
  /// Removes every read-only entry whose name contains `pattern`, that has no shares and that
  /// no thread holds (the calling one included). Returns true. The removed entries' objects are
  /// deleted. A null pattern is refused (logged) and nothing is removed. Thread-safety: any thread;
  /// the walk holds every lock of the read-only table, so no other thread files or erases a
  /// read-only name meanwhile (misses wait for it; hits and returns on filed names go on), and runs
  /// the destructors on this thread.
  bool DeleteReadOnlyMatching(const char* pattern);
  ///@}

  /// @name Scratch resources
  /// Put stacks a free object under the name, Get takes the most recent one (RP_EMPTY when
  /// none is free). A taken object belongs to the taker until it is put back.
  ///@{

  /// Stacks the spec's object as a free object of the name, and detaches the spec whatever
  /// happens: RP_SUCCESS when the object is stacked, RP_FAILURE when the name's stack could
  /// not be had. On a closed pool RejectObject and
  /// RP_UNAVAILABLE; RP_UNAVAILABLE for a null name. A spec without an object only makes sure
  /// that the name exists.
  /// Thread-safety: any thread; never waits for another thread's hold.
  /// REQUIRES: the object is not stacked already (an object put twice is handed out twice);
  /// the pool owns it from now on.
  RPResult Put(RPRWScratchPoolableSpec& spec, const char* name);
  /// Takes the most recently put free object of the name: OnCheckout, then SetObject, then
  /// RP_SUCCESS; RP_EMPTY when none is free; RP_UNAVAILABLE on a closed pool or a null name.
  /// Thread-safety: any thread; never waits for another thread's hold; hooks and spec
  /// operations run with no lock of the pool held.
  /// REQUIRES: the spec holds no object it still needs (SetObject replaces it).
  RPResult Get(RPRWScratchPoolableSpec& spec, const char* name);
  /// Forgets every scratch name that contains `pattern` and deletes its free objects. The
  /// objects are deleted without any hook, on this thread, after the table is let go;
  /// objects taken out stay their takers'. A null pattern is refused (logged).
  /// Thread-safety: any thread; no scratch name is filed or erased while the table is walked.
  void DeleteRWScratchMatching(const char* pattern);
  ///@}

  /// Writes a listing of the pool's names to the log channel (nothing on a closed pool). The
  /// header, then the scratch, exclusive and read-only names in key order, all written while
  /// every lock of the three tables is held, so that no name is filed or erased meanwhile and
  /// the listing is one state of the names.
  /// Thread-safety: any thread; no other thread files or erases a name while it runs (hits on
  /// filed names go on), and the log sink is called on this thread with the tables' locks
  /// held.
  /// REQUIRES: the installed log sink does not call into the same pool.
  void ReportContents();

  /// @name Added operations
  /// None of them changes what the operations above do.
  ///@{

  /// Timed acquire: as LockThenGet, but waiting for the name's lock at most until `deadline`
  /// (absolute, on timeget()'s clock; null waits as long as it takes, as the plain form does;
  /// a deadline already past makes one attempt and never waits, a try-lock). RP_TIMEOUT when
  /// the time ran out: the caller then holds nothing, no spec operation or hook was called.
  /// Every other answer is the plain form's. A thread that already holds the name's lock gets
  /// it at once, as in the plain form.
  /// Thread-safety: any thread; waits for another thread's hold at most until `deadline`.
  /// REQUIRES: as LockThenGet(RPRWUniquePoolableSpec&, const char*), after every answer but
  /// RP_TIMEOUT.
  RPResult LockThenGet(RPRWUniquePoolableSpec& spec, const char* name, const TimeValue* deadline);
  /// Timed acquire: as GetOrLock, waiting for the name's lock at most until `deadline`, as
  /// the timed LockThenGet does: RP_TIMEOUT, with nothing held and no spec operation or hook
  /// called, when the time ran out; every other answer is the plain form's.
  /// Thread-safety: any thread; waits for another thread's hold at most until `deadline`.
  /// REQUIRES: as GetOrLock(RPReadOnlyPoolableSpec&, const char*), after every answer but
  /// RP_TIMEOUT.
  RPResult GetOrLock(RPReadOnlyPoolableSpec& spec, const char* name, const TimeValue* deadline);

  /// Ends the calling thread's hold of an exclusive name that has no object (LockThenGet
  /// answered RP_NOT_PRESENT and the object could not be built), without registering one:
  /// the next thread waiting for the name gets it, sees RP_NOT_PRESENT and builds. The
  /// exclusive counterpart of RemoveLock. RP_FAILURE, with a logged error and nothing
  /// changed, when the calling thread does not hold the name's lock (it never waits for it),
  /// and when the name has an object: the hold is kept then (end it with ReturnAndUnlock or
  /// DeleteAndUnlock).
  /// Thread-safety: any thread; never waits for another thread's hold.
  /// REQUIRES: the calling thread holds the name from a LockThenGet that answered
  /// RP_NOT_PRESENT (any other call is refused, as said).
  RPResult GiveUpLock(const char* name);

  /// As ReturnAndUnlock, but deletes the checked-out object instead of keeping it (a broken
  /// connection, say): the name then has no object and its lock is released, so the next
  /// LockThenGet answers RP_NOT_PRESENT. The spec is detached, the object's name is erased
  /// and the object is deleted after the lock is released (an exception from its destructor
  /// reaches the caller, with nothing held). RP_FAILURE, with a logged error, when the spec
  /// holds no object (nothing else is done), or when its object is not the object of the name
  /// it is filed under: nothing is deleted, and that name's lock is released as
  /// ReturnAndUnlock releases it.
  /// Thread-safety: any thread; the destructor runs on it with no lock of the pool held.
  /// REQUIRES: the calling thread holds the lock of the name the object was registered under.
  RPResult DeleteAndUnlock(RPRWUniquePoolableSpec& spec);

  /// Runs the expiry pass over every read-only object, as ForgetAndAge does after giving its
  /// share back, without giving anything back. RP_UNAVAILABLE on a closed pool.
  /// Thread-safety: as the pass of ForgetAndAge: any thread; no other thread files or erases
  /// a read-only name meanwhile (misses wait for it; hits and returns on filed names go on);
  /// IsExpired and the destructors run on this thread. Names that a thread holds (the calling
  /// one included) are passed over.
  RPResult AgeReadOnly();
  ///@}

  /// @name Diagnostics
  /// All are off in a new pool and cost the operations one predictable branch while off;
  /// each may be switched at any time by any thread (best before the pool is in use: holds
  /// taken while hold tracking was off are not known to it).
  ///@{

  /// Statistics: the pool counts what GetStatistics reports, from now on (counts stay when
  /// switched off; switch on before the pool is used for exact "objects" figures).
  /// Thread-safety: any thread.
  void SetStatistics(bool on);
  /// Hold tracking: the pool notes which thread holds which name across calls, and since
  /// when, for HeldNames and ReportHeldNames. Checked mode and long-wait warnings switch it
  /// on too, for as long as they are on.
  /// Thread-safety: any thread.
  void SetHoldTracking(bool on);
  /// Checked mode: logs, with names and thread ids, misuses that the operations allow: an
  /// opening call on a name the thread already holds; a ReturnAndUnlock, ShareAndUnlock,
  /// RemoveLock, GiveUpLock or DeleteAndUnlock by a thread that does not hold the name; a
  /// share count below zero; a scratch object put while it is already stacked (refused with
  /// RP_FAILURE: it is not stacked twice); a thread that ends holding names; threads that
  /// wait for each other's names in a cycle (checked when a wait goes to sleep); and the expiry
  /// pass deleting an object that still has shares. A pool starts in checked mode when the
  /// environment has TARNIX_POOL_CHECKED set to anything but "" or "0" as it is built.
  /// Thread-safety: any thread.
  void SetCheckedMode(bool on);
  /// Long-wait warnings: a thread that has slept for a read-only or exclusive name longer
  /// than `milliseconds` logs a warning naming the holder and how long it has held the name,
  /// again each time as long again has passed, and one line when its wait ends. 0 switches
  /// it off.
  /// Thread-safety: any thread; the warnings are logged by the waiting thread, with no lock
  /// of the pool held.
  void SetLongWaitWarning(int64_t milliseconds);

  /// The pool's counts (see RPPoolStatistics), summed over all threads, while statistics were
  /// on (all zero if they never were); `out` is zeroed and RP_UNAVAILABLE returned on a
  /// closed pool.
  /// Thread-safety: any thread; takes no lock that an operation holds, so it may be called
  /// from anywhere, hooks included.
  RPResult GetStatistics(RPPoolStatistics& out);
  /// The time that acquires slept for a name's lock, in fixed buckets per kind (see
  /// RPWaitHistogram), summed over all threads, while statistics were on (SetStatistics): each
  /// wait that GetStatistics counts in `waits` lands in one bucket. Costs nothing while
  /// statistics are off. `out` is zeroed and RP_UNAVAILABLE returned on a closed pool.
  /// Thread-safety: any thread; takes no lock that an operation holds, like GetStatistics.
  RPResult GetWaitHistograms(RPWaitHistograms& out);
  /// Calls visit once per name held across calls now, oldest hold first; returns how many.
  /// Needs hold tracking (none are known without it).
  /// Thread-safety: any thread; `visit` runs on it with no lock of the pool held and may call
  /// into the pool.
  size_t HeldNames(RPHeldNameVisit visit, void* context);
  /// Writes the held names, oldest first, to the log channel, like ReportContents; a line
  /// says when hold tracking is off. RP_UNAVAILABLE on a closed pool or from inside a walk.
  /// Thread-safety: any thread; the log sink is called with no lock of the pool held.
  RPResult ReportHeldNames();

  /// For a layer over this pool that waits on its own for any one of several exclusive names
  /// to be given back (the typed layer's CheckOutOneOf, whose objects are filed as exclusive
  /// names): notes that the calling thread waits for any one of `names[0..count)` from now
  /// until EndOuterWait. With hold tracking on, the cycle checks of other threads' waits
  /// follow this one; in checked mode, a cycle of waits that this one closes is logged now
  /// under `operation` (every one of the names held by this thread or by threads whose own
  /// waits lead back to it, e.g. two threads that each hold one of two objects and ask for
  /// another). Returns the long-wait warning threshold in milliseconds (0: off), after which
  /// the caller writes its warnings with WarnOuterWait. 0 and nothing noted on a closed pool.
  /// Thread-safety: any thread. REQUIRES: the calling thread does not wait already.
  int64_t BeginOuterWait(const char* const* names, int count, const char* operation);
  /// A long-wait warning of the wait noted by BeginOuterWait, in the form of the pool's own:
  /// while it waits (`ended` false), "Thread T has waited N ms for WHAT (RWUnique 'NAME'
  /// held by thread H for M ms; ...)."; once it ended, "Thread T got WHAT after waiting N
  /// ms." or "... stopped waiting for WHAT ...".
  /// Thread-safety: any thread; the log sink is called with no lock of the pool held.
  void WarnOuterWait(const char* const* names, int count, const char* what, int64_t waitedMs,
                     bool ended, bool acquired);
  /// Ends the calling thread's wait noted by BeginOuterWait.
  /// Thread-safety: any thread.
  void EndOuterWait();
  ///@}

 private:
  friend struct tarnix_internal::RawAccess;

  // True once destruction has begun, and for a pool whose constructor obtained no store;
  // such a pool turns every call away. `opaque` is read only when `closed` is false.
  bool IsClosed() const { return closed.load(std::memory_order_acquire) || opaque == nullptr; }

  std::atomic<bool> closed;    // set once, by the destructor; read without a lock
  ResourcePoolOpaque* opaque;  // owned; null only when the constructor obtained no store
};

#endif  // TARNIX_RESOURCE_POOL_H_
