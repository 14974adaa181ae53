/// @file
/// The typed layer over ResourcePool: leases that always go back, get-or-build with a factory,
/// idle expiry that never deletes an object in use, timed acquires, and pools of several
/// exclusive objects under one name. Any movable or heap-built type can be pooled; the layer
/// wraps it in poolables of its own, so callers never derive from the library's base classes.
///
/// ```
///   tarnix::Pool pool;
///   // A shared read-only object, built once by the first caller, idle-expired after 10 s:
///   auto lexicon = pool.Share<Lexicon>("lexicon/en", [] { return Lexicon::Load("en"); },
///                                      tarnix::ShareOptions{std::chrono::seconds(10)});
///   lexicon->Lookup("word");
///   // One of at most 4 connections, built as needed; a broken one is discarded:
///   auto db = pool.CheckOutOneOf<Connection>("db/main", 4, [] { return Connect(); });
///   if (!db->Query("...")) db.Discard();
///   // A scratch buffer, made when none is free, put back when the lease ends:
///   auto buffer = pool.Borrow<std::vector<char>>("rows", [] { return std::vector<char>(); });
/// ```
///
/// Leases (Shared, Checkout, Scratch) are move-only and give their object back when they are
/// destroyed or Release()d: a share with Forget (and the expiry pass if its options say so),
/// a checkout with ReturnAndUnlock (or DeleteAndUnlock after Discard()), a scratch object
/// with Put. An empty lease (default-made, moved from, released, or what a timed acquire
/// returns when its time ran out) converts to false and gives nothing back.
///
/// Errors: the calls below throw tarnix::PoolError, whose code() says what went wrong (see
/// Errc) and whose what() names the call as written (TryShare, not Share), the name (bytes
/// below 0x20 shown as \\xNN) and what was wrong; an exception thrown by a factory reaches
/// its caller unchanged, after the layer has given the name up, so that the next caller
/// builds. Timed acquires return an empty lease when the time runs out; that is the only
/// failure that does not throw. Every acquire and every lease is [[nodiscard]]: a lease that
/// is a temporary gives its object back at once (`Buf& b = *pool.Borrow(...)` hands `b` to
/// the next caller while it is still used), so a discarded one draws a compiler warning.
/// Dereferencing an empty lease logs a fatal error naming the lease kind and ends the
/// process; test it first (operator bool, get()).
///
/// Names: any bytes except NUL and the byte 0x1f, which the layer uses to form the names it
/// files later generations (after Invalidate) and the objects of CheckOutOneOf under; they
/// show in ReportContents: `ReadOnly lexicon\x1f2 (8)` is the third generation of
/// "lexicon" (the second Invalidate), `RWUnique db\x1f0 (16)` the first object of
/// CheckOutOneOf("db"). The "(8)" and "(16)" are constants of the report's line format
/// (they say nothing about the entry); a scratch line's "(N)" is 16 times its count of free
/// objects. A name is a name of one kind: the same text may name a shared, an exclusive and
/// a scratch object at once, as in the raw pool; and CheckOut("db") and
/// CheckOutOneOf("db", n) are independent too: one object and a group of n, each filed
/// under names of its own.
///
/// A factory returns a T (or something a T is made from), which is built right in the
/// allocation that also holds the pool's record of the object (a T returned by value needs no
/// copy or move), or a std::unique_ptr to T or to a type derived from T, whose object the
/// pool keeps where the factory made it (a null one is refused with Errc::kNullObject).
///
/// Pooled types need not derive from anything. One that still derives from the raw
/// poolables (ReadOnlyPoolable, RWUniquePoolable, RWScratchPoolable) is wrapped like any
/// other type, so its hooks (OnShare, OnCheckout, OnRelease, IsExpired) are never called:
/// ageing is what ShareOptions says.
///
/// Thread-safety: a Pool is safe for concurrent use by multiple threads. A lease belongs to
/// one thread at a time; Shared and Scratch leases may be moved to another thread and given
/// back there. A Checkout must be given back by the thread that took it, since the exclusive
/// lock of its name is that thread's: given back by another thread it logs a fatal error
/// naming the call, the name and both threads, and is parked until the taking thread calls
/// Pool::ReturnParkedCheckouts() (the name stays checked out until then). A lease may live in
/// thread_local or static storage and go back as its thread or the process ends (the Pool
/// still there), like any other. A factory may use the pool for other names; one that asks
/// for its own name gets Errc::kRecursiveBuild (Share, and Invalidate of it) or
/// Errc::kAlreadyHeld (CheckOut, and CheckOutOneOf with every other object of the name out)
/// instead of a hang; an expiry pass it runs (Expire, a give-back that ages) passes over the
/// name it builds. Two factories that need each other's names from two threads wait for
/// each other: use the timed forms when that can happen. The pooled types' destructors must not
/// call the same pool: the expiry pass and the removals run them with the pool's tables locked, and
/// the pool refuses every call from inside them (PoolError kRefused, which a destructor must catch:
/// one that lets it out ends the process). No call of a Pool or of a lease may be made from
/// a signal handler: a shared hit changes the calling thread's own lease count by a plain load
/// and store, which a handler on the same thread that takes or gives back a share would
/// interleave with (a lost count: an object deleted under its lease, or never deleted), and
/// the other paths take locks and allocate.
#ifndef TARNIX_POOL_H_
#define TARNIX_POOL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "tarnix/export.h"
#include "tarnix/platform.h"
#include "tarnix/resource-pool.h"

class RPReadOnlyPoolEntry;
class RPRWUniquePoolEntry;
class RPRWScratchPoolEntry;
namespace tarnix_internal {
class WaitPass;  // a call's passage through the layer's wait gate (src/platform/wait-gate.h)
}  // namespace tarnix_internal

namespace tarnix {

/// What a PoolError reports.
enum class Errc {
  kClosed = 1,      ///< the pool is closed (being destroyed): nothing was done
  kTypeMismatch,    ///< the name holds an object of another type than the one asked for
  kForeignObject,   ///< the name holds an object that the raw interface filed, not this layer
  kBadName,         ///< the name is null, or contains a NUL or the reserved byte 0x1f
  kRecursiveBuild,  ///< a factory asked for the name it is building
  kAlreadyHeld,     ///< the calling thread already has this exclusive name (or, for
                    ///< CheckOutOneOf, all of the name's objects) checked out
  kNullObject,      ///< a factory returned a null pointer
  kBadLimit,        ///< CheckOutOneOf with a limit below 1, or another limit than the name
                    ///< has; Share or TryShare with a negative ShareOptions time
  kRefused,         ///< the raw pool refused the step: the call came from inside the pool's
                    ///< own expiry pass, removal or contents report (a pooled destructor or
                    ///< an IsExpired that it runs, a log sink), where it takes no calls;
                    ///< its log names the walk when the walk ends
  kBadOptions,      ///< options that cannot hold (a negative count), or other options than
                    ///< the name was first used with
  kAlreadyLayered,  ///< Pool(raw) over a raw pool that another live Pool is layered over
};

/// The error of a layer call. what() names the call and the name.
/// Thread-safety: a plain value once thrown; copy it freely.
class TARNIX_EXPORT PoolError : public std::runtime_error {
 public:
  /// An error with `code` whose what() is `what`.
  PoolError(Errc code, const std::string& what);
  ~PoolError() override;  ///< Nothing to release beyond the message.
  /// What went wrong.
  Errc code() const noexcept { return code_; }

 private:
  Errc code_;
};

/// How a shared object ages, fixed when it is built. maxIdle zero: it never expires by itself
/// (Invalidate still replaces it); a negative maxIdle, maxAge or refreshAge is refused by the
/// call (kBadLimit). Otherwise the expiry pass deletes it once no lease has been
/// out for maxIdle. With ageOnRelease every give-back of a lease on it runs the expiry pass
/// (ForgetAndAge); otherwise the pass runs when someone asks for it (Pool::Expire, or any
/// ForgetAndAge on the raw pool). ShareOptions(idle) ages on every give-back; a pass visits
/// every shared name, so with many names pass `false` and call Expire() now and then instead.
///
/// Ageing since the build, beside idle time (zero: off; on, a hit reads the clock once; off,
/// it costs a hit one test of a flag on a line the hit reads anyway):
/// - maxAge: an object older than this is not handed out again. The next Share of the name
///   builds a new one (it waits for that build, as on a miss) and the old one is deleted with
///   its last lease; the expiry pass deletes it too once no lease is out. The caller that
///   builds gets its new object whatever its age.
/// - refreshAge: once the object is older than this, the first Share that sees it claims its
///   refresh, and every other caller keeps getting the current object without waiting. The
///   new object, built by the claiming call's factory with its options, replaces the old one
///   when it is built (later calls get the new one; the old one goes with its last lease). A
///   refresh whose factory throws keeps the old object, is logged, and is due again
///   refreshAge after the failure. Without an executor (Pool::SetRefreshExecutor) the
///   claiming call builds on its own thread and returns the new object; with one, it hands
///   the build to the executor and returns the current object at once.
/// ```
///   tarnix::ShareOptions options;
///   options.refreshAge = std::chrono::seconds(10);  // rebuilt every 10 s, nobody waits
///   options.maxAge = std::chrono::seconds(60);      // never served older than a minute
///   auto rates = pool.Share<Rates>("rates", [] { return Rates::Fetch(); }, options);
/// ```
/// A plain value.
struct ShareOptions {
  /// Never expires by itself, never ages on give-back.
  ShareOptions() = default;
  /// Expires after `idle` without a lease out; `age`: every give-back runs the expiry pass.
  explicit ShareOptions(std::chrono::nanoseconds idle, bool age = true)
      : maxIdle(idle), ageOnRelease(age) {}
  std::chrono::nanoseconds maxIdle{0};     ///< idle time after which it expires; zero: never
  bool ageOnRelease = false;               ///< every give-back of a lease runs the expiry pass
  std::chrono::nanoseconds maxAge{0};      ///< age since the build past which it is not served
  std::chrono::nanoseconds refreshAge{0};  ///< age since the build past which it is rebuilt
  /// What the object weighs against the pool's capacity for shared objects
  /// (PoolOptions::sharedCapacity): its size in the host's own unit (bytes, say). Zero counts
  /// as 1. Without a capacity the weight is only counted (LayerStatistics::sharedWeight).
  uint64_t weight = 1;
};

/// The Content-Type of Pool::Metrics()'s text (the Prometheus text exposition format).
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

/// How a Pool bounds what it keeps. A plain value.
///
/// With a shared capacity, the shared objects that the layer builds may weigh (ShareOptions::
/// weight, 1 each by default, so that the capacity is a number of objects) at most
/// `sharedCapacity` in all. A build that takes the pool over it deletes other shared objects
/// that have no lease out, chosen by a frequency-aware admission policy: a small recency
/// window takes each new object, and an object leaving it keeps a place in the main region
/// only if it was asked for more often (in a recent, ageing count of every name's requests)
/// than the main region's victim, which is deleted instead. So frequently asked-for objects
/// stay, and one-time names (a scan) pass through without pushing them out. An object with a
/// lease out is never deleted: a pool whose objects are all in use stays over its capacity
/// (LayerStatistics::sharedWeight above sharedCapacity) until leases go back, and the
/// give-back of a lease on an object that eviction had to skip deletes what is over.
///
/// What the policy hears of the hits (each thread buffers its own, handed over in batches):
/// nothing while the shared objects weigh less than half the capacity; every hit while the
/// pool misses often (about one request in 128 or more); one hit in 2 to 256 when hits
/// outnumber misses by more, each recorded hit counting for as many, so that at least 64
/// recorded hits come to each miss. The pool decides that rate again every 4096 accesses, and
/// after 16 misses while it samples (a scan makes it record every hit again); a thread's
/// buffer takes it up at its next batch, or at the thread's own next miss. A batch that finds
/// the policy busy is dropped and counted; hits still in a thread's buffer when the thread ends
/// or moves to another pool that shares the buffer are lost uncounted (LayerStatistics).
///
/// ```
///   tarnix::Pool pool(tarnix::PoolOptions{64u << 20});  // 64 MiB of rendered pages
///   tarnix::ShareOptions options;
///   options.weight = page.size();
///   auto shared = pool.Share<Page>(url, [&] { return Render(url); }, options);
/// ```
struct PoolOptions {
  /// No bound.
  PoolOptions() = default;
  /// Shared objects weigh at most `capacity` in all.
  explicit PoolOptions(uint64_t capacity) : sharedCapacity(capacity) {}
  uint64_t sharedCapacity = 0;  ///< the bound on the weight of shared objects; zero: none
};

/// What the layer counts about its shared objects, beside the raw pool's statistics
/// (ResourcePool::GetStatistics, which count every call whether statistics are on or not).
/// The layer's counts are always on. A plain value, a snapshot of one moment.
struct LayerStatistics {
  uint64_t sharedCapacity = 0;      ///< PoolOptions::sharedCapacity (zero: no bound)
  uint64_t sharedWeight = 0;        ///< the weight of the shared objects the layer built, alive now
  uint64_t sharedObjects = 0;       ///< how many of those there are
  uint64_t evictedForCapacity = 0;  ///< shared objects deleted to fit the capacity
  uint64_t expiredIdle = 0;         ///< shared objects the expiry pass deleted for idle time
  uint64_t expiredAge = 0;  ///< shared objects the expiry pass deleted for their age (maxAge)
  uint64_t invalidatedDeleted = 0;  ///< stale objects (after Invalidate) deleted
  uint64_t removedOther = 0;  ///< shared objects deleted by raw removals (DeleteReadOnlyMatching)
  uint64_t evictionSkippedInUse = 0;  ///< objects chosen for eviction that had a lease out
  /// hits the policy has counted (none while the shared objects weigh less than half the
  /// capacity: nothing is evicted soon, and such hits are neither recorded nor dropped; a
  /// sampled hit counts for the hits it stands for, PoolOptions). A thread's hits reach this
  /// count, or accessesDropped, when its buffer is handed over (at 32 runs or 256 recorded
  /// hits, or at the thread's own miss after the pool lowered its sampling stride): until
  /// then neither count shows them.
  uint64_t accessesRecorded = 0;
  /// hits of batches that found the policy busy, dropped to keep the hit path from waiting.
  /// Not the only hits that go unheard, but the only ones counted: the hits a thread's buffer
  /// holds (recorded and not handed over yet, and while it samples those counted down since
  /// its last recorded one) are lost and in neither count when the thread ends, when it hits
  /// another bounded pool that shares the buffer (a thread has four: every Pool of the process
  /// is numbered in the order it is made, and pools whose numbers are equal modulo 4 share
  /// one; the buffer keeps only the other pool's number, and that pool may be gone), and when
  /// the thread could not get memory for its buffers; the hits counted down since the last
  /// recorded one are lost too when the buffer is handed over at the thread's own miss.
  uint64_t accessesDropped = 0;
};

/// What the duties of the pool's CheckOutOneOf names (ConnectionOptions) did, over every name,
/// since the pool was made (Pool::DutyStatistics), and two gauges of those names now. Always
/// counted: each is one relaxed atomic add at the rare event it counts (a deletion, a failed
/// validation, a build, a wait), and a checkout that finds a usable object writes none.
/// A plain value, a snapshot of one moment.
struct ConnectionStatistics {
  uint64_t validationRejected = 0;  ///< free objects that failed validate (false), deleted
  uint64_t validationThrew = 0;     ///< free objects whose validate threw, deleted
  uint64_t lifetimeEnded = 0;       ///< objects deleted past maxLifetime (given back or found free)
  uint64_t idleDeleted = 0;         ///< free objects deleted by the idle timeout
  uint64_t discarded = 0;           ///< CheckOutOneOf objects deleted by the holder's Discard
  uint64_t longHolds = 0;           ///< checkouts logged as held longer than holdWarning
  uint64_t waitTimeouts = 0;        ///< TryCheckOutOneOf calls that got no object within their wait
  int64_t objects = 0;              ///< objects of CheckOutOneOf names alive now, free or out
  int64_t waiting = 0;              ///< CheckOutOneOf callers waiting for an object now
};

/// Bounds on a scratch name's free objects (zero: no bound), fixed by the first Borrow of the
/// name that builds an object with options; every object built for the name after that counts
/// against them, with options or without (an object built before does not count).
/// - maxFree: at most this many free objects are kept; an object given back beyond them is
///   deleted.
/// - maxUnused: Pool::Expire deletes the free objects that no Borrow needed for maxUnused. It
///   counts, between passes, how low the name's free count went: that many objects stayed
///   free the whole time, and only that many are deleted, once at least maxUnused has passed
///   since the last pass that looked. A working set that is borrowed and given back again and
///   again keeps every object it needs, however often the pass runs; objects it stopped
///   needing go at the second pass that sees them unused.
/// Both cost a Borrow hit and a give-back of a bounded name one atomic add on a counter of the
/// name (objects of other names pay one test of a null pointer).
/// ```
///   tarnix::ScratchOptions bounds;
///   bounds.maxFree = 64;                          // never more than 64 idle buffers
///   bounds.maxUnused = std::chrono::seconds(30);  // and none idle for 30 s
///   auto buffer = pool.Borrow<Buffer>("rows", [] { return Buffer(1 << 16); }, bounds);
/// ```
/// A plain value.
struct ScratchOptions {
  size_t maxFree = 0;                     ///< free objects kept at most; zero: no bound
  std::chrono::nanoseconds maxUnused{0};  ///< free time that no Borrow needed, then deleted
};

/// Where refreshes run: called with the build of a new object, which it runs now or later on
/// any thread (see Pool::SetRefreshExecutor).
using Executor = std::function<void(std::function<void()>)>;

/// The duties of a CheckOutOneOf name, as a connection pool has them; fixed by the call that
/// first uses the name (later calls pass the same options or none). Every duty is off at its
/// default, and a name whose duties are all off costs nothing more than one without options.
/// - validate: asked before an object that was free is handed out (not a new one). An object
///   that fails it (false, or an exception, which is logged) is deleted, and the caller gets
///   another free object or, when none is, a new one in its place, without waiting again.
/// - maxLifetime: an object older than this (since its build) is deleted when it is given back,
///   and is not handed out again when found free.
/// - idleTimeout, minIdle: a free object unused for idleTimeout is deleted (at a give-back of
///   the name and by Pool::Expire), as long as more than minIdle objects of the name exist. No
///   object is built ahead of need to keep minIdle.
/// - holdWarning: a checkout held longer than this is logged as a warning naming the holder's
///   thread id and how long it has held the object: by a caller that waits for the name, by
///   Pool::Expire, or at the give-back, whichever comes first, once per checkout.
/// - fair (on by default here): callers that find every object out are served in the order
///   they arrived: an object given back goes straight to the first waiter, and no later
///   caller takes it first, even one that arrives as it comes back; a waiter whose time runs
///   out leaves the queue and the next one moves up. Each hand-off to a sleeping waiter then
///   costs a wake-up, so a name cycled by more threads than objects as fast as they can
///   manages far fewer hand-offs a second (bench oneof_contended); off (and for a name used
///   without options), a returned object goes on the free list and whoever asks first takes
///   it, a waiter or a newcomer.
/// ```
///   tarnix::ConnectionOptions<Connection> duties;
///   duties.validate = [](Connection& c) { return c.Ping(); };
///   duties.maxLifetime = std::chrono::minutes(30);
///   duties.idleTimeout = std::chrono::minutes(5);
///   duties.minIdle = 2;
///   duties.holdWarning = std::chrono::seconds(10);
///   auto db = pool.CheckOutOneOf<Connection>("db/main", 8, connect, duties);
/// ```
/// A plain value; `validate` runs on the checking-out thread with no lock of the pool held
/// but the object's own name.
template <class T>
struct ConnectionOptions {
  std::function<bool(T&)> validate;         ///< true: the object may be handed out
  std::chrono::nanoseconds maxLifetime{0};  ///< age past which an object is not kept
  std::chrono::nanoseconds idleTimeout{0};  ///< free time past which an object is deleted
  int minIdle = 0;                          ///< objects the idle timeout always keeps
  std::chrono::nanoseconds holdWarning{0};  ///< checkout time past which it is logged
  bool fair = true;                         ///< waiters served in arrival order
};

class Pool;

/// A name as the layer takes it: a std::string, a std::string_view or a C string. A null C
/// string is kept as null, so that the call refuses it (kBadName) instead of reading it.
/// It refers to the caller's text, which must outlive the call it is passed to.
class Name {
 public:
  /// Implicit, so that any of the three is passed as it is. `text` may be null.
  Name(const char* text)
      : view_(text != nullptr ? std::string_view(text) : std::string_view()),
        null_(text == nullptr),
        terminated_(text != nullptr) {}
  /// The bytes of `text`, which need not be NUL-terminated.
  Name(std::string_view text) : view_(text) {}
  /// The bytes of `text`.
  Name(const std::string& text) : view_(text), terminated_(true) {}
  /// The name's bytes (empty for a null name).
  std::string_view view() const { return view_; }
  /// True for a name made from a null C string.
  bool null() const { return null_; }
  /// The text with a NUL after it, when the name came with one (so no copy is needed).
  const char* c_str() const { return terminated_ ? view_.data() : nullptr; }

 private:
  std::string_view view_;
  bool null_ = false;
  bool terminated_ = false;
};

namespace detail {

class SharedCapacity;
class OutList;
struct FastName;
struct FastBank;
struct CountBlock;
struct CountCell;

// The layer's poolables: each records the type it was built as. ShareBox also counts the
// layer's leases on it; its count, idle time and invalidation mark change only under the
// name's entry lock (OnShare and the specs' SetObject/DetachObject run under it), which is
// also where the expiry pass asks IsExpired. The count is an atomic only so that the fields
// may be read without that lock; every change is a plain load and store under it, with no
// locked instruction on the hit path.
// Idle time: the end of the last lease stamps the box with timeget()'s clock, the one the
// expiry pass compares with; a box that never expires by idle time (maxIdle zero) reads no
// clock at all. (The coarse monotonic clock is no cheaper stand-in: it was seen lagging the
// fine one by more than its stated resolution, so it bounds no error.)
class TARNIX_EXPORT ShareBox : public ReadOnlyPoolable {
 public:
  ShareBox(const std::type_info& type, std::chrono::nanoseconds maxIdle, bool ageOnRelease);
  ~ShareBox() noexcept(false) override;
  RPResult OnShare() override;
  // True only when no lease is out and the object was invalidated or idle for maxIdle.
  bool IsExpired(TimeValue now) override;
  const std::type_info& type() const { return *type_; }
  bool ageOnRelease() const { return ageOnRelease_; }
  // Never expires but by invalidation: no maxIdle, maxAge, refreshAge or ageing give-back.
  bool ageless() const { return maxIdleNs_ == 0 && !timed_ && !ageOnRelease_; }
  // Ages by nothing but idle time, and no give-back runs the expiry pass: no maxAge,
  // refreshAge or ageing give-back (such an object may be published for fast hits).
  bool publishable() const { return !timed_ && !ageOnRelease_; }
  int64_t maxIdleNs() const { return maxIdleNs_; }
  // The time the object went idle (the end of its last lease), as the expiry pass compares
  // it; meaningful while no lease is out.
  int64_t idleSinceNs() const { return idleSinceNs_.load(std::memory_order_relaxed); }
  int32_t leasesOut() const { return leases_.load(std::memory_order_relaxed); }
  // The last end of a fast lease of the object, told by the fast table just before it gives
  // the publication's raw share back: if that give-back ends the last lease, the object has
  // been idle since then (not since the give-back). Any other lease's end forgets it.
  void NoteFastEnd(int64_t ns) { fastEndNs_.store(ns, std::memory_order_relaxed); }
  bool invalidated() const { return invalidated_.load(std::memory_order_acquire); }
  void MarkInvalidated() { invalidated_.store(true, std::memory_order_release); }
  // The raw pool's entry that the box was filed in (null until then): a give-back goes to it
  // directly. Stored under that entry's lock when the box is filed, read by lease holders.
  std::atomic<RPReadOnlyPoolEntry*>& filedIn() { return filedIn_; }
  // The shares of the raw pool out on it (the layer's slow leases, and a publication's
  // share). REQUIRES: the name's entry lock is held.
  int32_t leaseCount() const { return leases_.load(std::memory_order_relaxed); }
  // A lease went back; true when it was the last one of an invalidated object.
  // REQUIRES: the name's entry lock is held (the spec's DetachObject runs under it).
  bool EndLease();

  // Ageing since the build (ShareOptions::maxAge, refreshAge), set once by the factory's
  // caller before the box is filed; timed() is false when both are off, and is all that a
  // hit on an untimed object reads of it.
  void SetAges(const ShareOptions& options);
  bool timed() const { return timed_; }
  enum class Age { kFresh, kRefresh, kStale };
  // kStale past maxAge; kRefresh past the refresh's due time, for the one caller whose
  // claim on it succeeds (the due time is then "never" until RefreshFailed); else kFresh.
  Age AgeAt(int64_t nowNs);
  // A claimed refresh did not replace the object: it is due again refreshAge from now.
  void RefreshFailed(int64_t nowNs);
  // The generation the box is filed under; set by its builder before it is filed.
  uint64_t generation = 0;

  // The layer's record of its shared objects (src/layer/shared-capacity.h), which counts this
  // box from Track until its destructor, and the admission policy's handle of the box (zero
  // in a pool without a capacity). Set by the builder before the box is filed.
  void Track(SharedCapacity* record, uint64_t handle, uint64_t weight);
  uint64_t handle() const { return handle_; }
  uint64_t weight() const { return weight_; }
  SharedCapacity* record() const { return record_; }
  // Why the expiry pass deletes it (IsExpired said true), else kNotExpired.
  enum : uint8_t { kNotExpired, kExpiredByIdle, kExpiredByAge };
  uint8_t expiredBy() const { return expiredBy_; }
  // Eviction found a lease out: the give-back of a lease runs eviction again.
  bool evictionSkipped() const { return evictionSkipped_.load(std::memory_order_relaxed); }
  void SetEvictionSkipped(bool on) { evictionSkipped_.store(on, std::memory_order_relaxed); }
  // The fast-share bank whose raw share this box is (src/layer/fast-shares.h), or null: set
  // when it is published, cleared before that share goes back. A box deleted while it is
  // set was deleted by the raw pool's teardown; the bank learns that it has nothing to give
  // back.
  std::atomic<FastBank*>& publishedIn() { return publishedIn_; }
  // The address of the value (in the box, or the one the box keeps), set by its constructor:
  // a fast hit hands it out from the name's record without reading the box.
  const void* valueAddress() const { return valueAddress_; }
  void SetValueAddress(const void* at) { valueAddress_ = at; }

 private:
  const std::type_info* type_;
  const int64_t maxIdleNs_;
  const bool ageOnRelease_;
  std::atomic<int32_t> leases_{0};  // changed under the entry lock only
  std::atomic<int64_t> idleSinceNs_;
  std::atomic<bool> invalidated_{false};
  std::atomic<RPReadOnlyPoolEntry*> filedIn_{nullptr};
  // Ageing since the build, after the fields every hit reads (timed_ shares their line).
  bool timed_ = false;
  int64_t builtNs_ = 0;
  int64_t maxAgeNs_ = 0;
  int64_t refreshAgeNs_ = 0;
  std::atomic<int64_t> refreshDueNs_{INT64_MAX};  // INT64_MAX: claimed, or no refresh
  std::atomic<bool> evictionSkipped_{false};
  std::atomic<FastBank*> publishedIn_{nullptr};
  const void* valueAddress_ = nullptr;
  // Written before the publication's give-back, read and cleared by EndLease under the
  // entry lock (NoteFastEnd); 0: none.
  std::atomic<int64_t> fastEndNs_{0};
  uint8_t expiredBy_ = kNotExpired;  // set by IsExpired when it says true
  SharedCapacity* record_ = nullptr;
  uint64_t handle_ = 0;
  uint64_t weight_ = 1;
};

class TARNIX_EXPORT UniqueBox : public RWUniquePoolable {
 public:
  explicit UniqueBox(const std::type_info& type) : type_(&type) {}
  ~UniqueBox() noexcept(false) override;
  const std::type_info& type() const { return *type_; }
  // The raw pool's entry the box was registered in, as ShareBox's.
  std::atomic<RPRWUniquePoolEntry*>& filedIn() { return filedIn_; }
  // The address of the value (BoxOf's), set by its constructor: the checkout's per-thread
  // hints fetch its cache line early.
  const void* valueAddress() const { return valueAddress_; }
  void SetValueAddress(const void* at) { valueAddress_ = at; }

 private:
  const std::type_info* type_;
  std::atomic<RPRWUniquePoolEntry*> filedIn_{nullptr};
  const void* valueAddress_ = nullptr;
};

struct ScratchRecord;
class ScratchCensus;

class TARNIX_EXPORT ScratchBox : public RWScratchPoolable {
 public:
  explicit ScratchBox(const std::type_info& type) : type_(&type) {}
  ~ScratchBox() noexcept(false) override;
  const std::type_info& type() const { return *type_; }
  // The bounds of its name (ScratchOptions) it counts against, or null; set by its builder.
  ScratchRecord* bounds = nullptr;
  // The name it goes back under: set by its builder, and by a Borrow that finds it under
  // another name (put there through the raw interface). Written only by the thread that has
  // the object out, so the give-back needs no copy of the name of its own.
  std::string name;
  // The record of the layer that built it, which lists it from its build to its destructor
  // (src/layer/lease-census.h), so that ~Pool can name the objects still borrowed; and its
  // place in that record's list, guarded by the record.
  ScratchCensus* census = nullptr;
  ScratchBox* censusPrev = nullptr;
  ScratchBox* censusNext = nullptr;

 private:
  const std::type_info* type_;
};

// Logs that the destructor of a pooled value of `type` threw (`what`: the exception's what(),
// or null for an exception of another kind).
TARNIX_EXPORT void LogThrowingDestructor(const std::type_info& type, const char* what) noexcept;

// The layer's specs: hold one box pointer. ShareSpec ends a lease in DetachObject (which the
// pool calls under the entry lock) and, when `invalidating`, marks the box it is handed.
// `expect`, when set, is the dynamic type of the box the caller's factory builds (BoxFor<T,
// ShareBox, Build>): an object of exactly that type is taken as that box without a
// dynamic_cast.
class TARNIX_EXPORT ShareSpec : public RPReadOnlyPoolableSpec {
 public:
  ShareSpec() = default;
  ShareSpec(const ShareSpec& other) : RPReadOnlyPoolableSpec() { *this = other; }
  ShareSpec& operator=(const ShareSpec& other);
  ~ShareSpec() override {}
  RPResult SetObject(ReadOnlyPoolable* object) override;
  RPResult DetachObject() override;
  ReadOnlyPoolable* GetObject() override { return object; }
  // Empty again, as a newly made spec (without a temporary and a call).
  void Reset() {
    object = nullptr;
    box = nullptr;
    expect = nullptr;
    invalidating = false;
    lastOfInvalidated = false;
    evicting = false;
    evictAgain = false;
  }

  ReadOnlyPoolable* object = nullptr;
  ShareBox* box = nullptr;                 // object as the layer's box, or null
  const std::type_info* expect = nullptr;  // the box type taken without a dynamic_cast
  bool invalidating = false;               // SetObject marks the box invalidated
  bool lastOfInvalidated = false;
  // DetachObject takes the box's eviction mark (reads and clears it, under the entry lock)
  // into evictAgain, for the giver to run eviction again; but not for `evicting`, the
  // evictor's own share and the settles that must not evict.
  bool evicting = false;
  bool evictAgain = false;
};

class TARNIX_EXPORT UniqueSpec : public RPRWUniquePoolableSpec {
 public:
  UniqueSpec() = default;
  UniqueSpec(const UniqueSpec& other) : RPRWUniquePoolableSpec() { *this = other; }
  UniqueSpec& operator=(const UniqueSpec& other);
  ~UniqueSpec() override = default;
  RPResult SetObject(RWUniquePoolable* object) override;
  RPResult DetachObject() override;
  RWUniquePoolable* GetObject() override { return object; }
  // As SetObject, without the virtual call, for the layer's own acquire.
  void Take(RWUniquePoolable* given) {
    object = given;
    if (given != nullptr && expect != nullptr && typeid(*given) == *expect) {
      box = static_cast<UniqueBox*>(given);
    } else {
      box = dynamic_cast<UniqueBox*>(given);
    }
  }
  // Empty again, as a newly made spec.
  void Reset() {
    object = nullptr;
    box = nullptr;
    expect = nullptr;
  }

  RWUniquePoolable* object = nullptr;
  UniqueBox* box = nullptr;
  const std::type_info* expect = nullptr;  // as ShareSpec's
};

class TARNIX_EXPORT ScratchSpec : public RPRWScratchPoolableSpec {
 public:
  ScratchSpec() = default;
  ScratchSpec(const ScratchSpec& other) : RPRWScratchPoolableSpec() { *this = other; }
  ScratchSpec& operator=(const ScratchSpec& other);
  ~ScratchSpec() override = default;
  RPResult SetObject(RWScratchPoolable* object) override;
  RPResult DetachObject() override;
  RWScratchPoolable* GetObject() override { return object; }
  // As SetObject, without the virtual call, for the layer's own take.
  void Take(RWScratchPoolable* given) {
    object = given;
    if (given != nullptr && expect != nullptr && typeid(*given) == *expect) {
      box = static_cast<ScratchBox*>(given);
    } else {
      box = dynamic_cast<ScratchBox*>(given);
    }
  }
  // Empty again, as a newly made spec.
  void Reset() {
    object = nullptr;
    box = nullptr;
    expect = nullptr;
  }

  RWScratchPoolable* object = nullptr;
  ScratchBox* box = nullptr;
  const std::type_info* expect = nullptr;  // as ShareSpec's
};

struct Group;
class UniqueBox;

// A call's ConnectionOptions without their type: the validation callback is referred to, and
// copied (adopt) only by the call that makes the name's group.
struct GroupDuties {
  const void* validate = nullptr;  // the caller's std::function<bool(T&)>, or null
  std::function<bool(UniqueBox*)> (*adopt)(const void* validate) = nullptr;
  int64_t maxLifetimeNs = 0;
  int64_t idleTimeoutNs = 0;
  int64_t holdWarningNs = 0;
  int minIdle = 0;
  bool fair = false;
};

// The untyped part of each lease: what it must give back, and how. Release() never throws
// (an exception from a pooled object's destructor during the give-back is logged).
struct TARNIX_EXPORT ShareLease {
  // The give-back, inline up to the call of its kind.
  void Release() noexcept {
    if (pool == nullptr) return;
    if (fast != nullptr) {
      ReleaseFast();
    } else {
      ReleaseRaw();
    }
  }
  // REQUIRES: a fast share (fast-shares.h), or a raw one. Each refuses a give-back after the
  // lease's Pool was destroyed.
  void ReleaseFast() noexcept;
  void ReleaseRaw() noexcept;
  // REQUIRES: this lease is empty. Moves `other` here; `other` is empty afterwards.
  void TakeFrom(ShareLease& other) noexcept {
    if (other.pool == nullptr) return;
    pool = other.pool;
    layer = other.layer;
    spec = other.spec;
    fast = other.fast;
    if (fast != nullptr) {
      bank = other.bank;
      block = other.block;
      cell = other.cell;
    }
    other.pool = nullptr;
    other.fast = nullptr;
  }
  Pool* pool = nullptr;  // null: empty
  // The fields below `pool` that have no initializer are set with it, or with `fast`, and
  // read only while those are set: a new lease stores few words (a lease is made per hit).
  uint64_t layer;  // the pool's layer ticket: a give-back after ~Pool is refused by it
  ShareSpec spec;
  // A fast share (src/layer/fast-shares.h): the name's record, the bank, and the thread's
  // block and cell it counted in (its raw share is the publication's); null for a share of
  // the raw pool.
  FastName* fast = nullptr;
  int bank;
  CountBlock* block;
  CountCell* cell;
};

struct TARNIX_EXPORT CheckoutLease {
  void Release(bool discard) noexcept;
  // Release on another thread than the taker's: logs it and parks the checkout for the taker
  // (out of Release's own frame: it is never the hot path).
  __attribute__((cold, noinline)) void ParkForTaker(bool discard, int64_t me) noexcept;
  // REQUIRES: this lease is empty. Moves `other` here; `other` is empty afterwards.
  void TakeFrom(CheckoutLease& other) noexcept {
    pool = other.pool;
    layer = other.layer;
    spec = other.spec;
    group = other.group;
    slot = other.slot;
    thread = other.thread;
    other.pool = nullptr;
  }
  Pool* pool = nullptr;  // null: empty
  uint64_t layer = 0;    // the pool's layer ticket: a give-back after ~Pool is refused by it
  UniqueSpec spec;
  Group* group = nullptr;  // for CheckOutOneOf: the group and the slot
  int slot = -1;
  int64_t thread = 0;  // the thread that holds the name's lock
};

struct TARNIX_EXPORT ScratchLease {
  void Release() noexcept;
  // REQUIRES: this lease is empty. Moves `other` here; `other` is empty afterwards.
  void TakeFrom(ScratchLease& other) noexcept {
    pool = other.pool;
    layer = other.layer;
    spec = other.spec;
    from = other.from;
    other.pool = nullptr;
  }
  Pool* pool = nullptr;  // null: empty
  uint64_t layer = 0;    // the pool's layer ticket: a give-back after ~Pool is refused by it
  ScratchSpec spec;
  // The raw pool's entry the object was taken from (or the name's, when it was built): the
  // give-back tries it before it looks the name (spec.box->name) up.
  RPRWScratchPoolEntry* from = nullptr;
};

template <class>
struct IsUniquePtr : std::false_type {};
template <class U, class D>
struct IsUniquePtr<std::unique_ptr<U, D>> : std::true_type {};

// Calls a factory that returns a std::unique_ptr to T or to a type derived from T and takes
// its object; throws kNullObject for null. (A factory that returns a T goes to ConstructAt.)
template <class T, class Build>
std::unique_ptr<T> Construct(Build& build) {
  using R = std::decay_t<std::invoke_result_t<Build&>>;
  static_assert(std::is_convertible_v<R, std::unique_ptr<T>>,
                "tarnix: the factory returns a unique_ptr to a type that is not a T");
  std::unique_ptr<T> made(build());
  if (made == nullptr) throw PoolError(Errc::kNullObject, "tarnix: the factory returned null");
  return made;
}

// Builds the factory's value in place at `at` (storage for a T): a factory that returns a T
// (or something a T is made from). One that returns a std::unique_ptr goes through Construct.
template <class T, class Build>
void ConstructAt(void* at, Build& build) {
  static_assert(std::is_invocable_v<Build&>,
                "tarnix: the factory must be callable with no arguments (capture what it needs)");
  if constexpr (std::is_invocable_v<Build&>) {
    // A T returned by value is built where it goes (no copy or move: T may have neither).
    using R = std::invoke_result_t<Build&>;
    constexpr bool kMakesT = std::is_same_v<R, T> || std::is_constructible_v<T, R>;
    static_assert(kMakesT, "tarnix: the factory's result does not make a T");
    if constexpr (kMakesT) ::new (at) T(build());
  }
}

// True when the factory hands its value over as a std::unique_ptr (made by the factory
// itself, maybe of a type derived from T): the box then keeps that allocation.
template <class Build, class = void>
struct BuildsPointer : std::false_type {};
template <class Build>
struct BuildsPointer<Build, std::enable_if_t<std::is_invocable_v<Build&>>>
    : IsUniquePtr<std::decay_t<std::invoke_result_t<Build&>>> {};

// Where a value built in place lives: the first base of its box, so that the value is built
// (by the factory) before the box's own fields, while the box's fields come first in memory
// (the box's dynamic base is laid out at offset 0): one allocation holds both, and the value
// sits at a fixed distance from the box, so a checkout knows its address without a load.
// Trivially destructible: the box destroys the value.
template <class T>
class ValueSlot {
 protected:
  template <class Build>
  explicit ValueSlot(Build& build) {
    ConstructAt<T>(static_cast<void*>(storage_), build);
  }
  T* Stored() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A pooled value in its box, built in place by a factory that returns a T: one allocation
// for the box and its value. The box destroys the value, and catches and logs an exception
// that the value's destructor throws, so that no path that deletes a box (the give-back of
// the last lease of a stale or expired object, Discard, the expiry pass, a removal, the
// pool's teardown) ever sees it: the value is gone, the pool goes on.
template <class T, class Base>
class BoxOf final : private ValueSlot<T>, public Base {
 public:
  template <class Build, class... Args>
  explicit BoxOf(Build& build, Args&&... args)
      : ValueSlot<T>(build), Base(typeid(T), std::forward<Args>(args)...) {
    if constexpr (std::is_same_v<Base, ShareBox> || std::is_same_v<Base, UniqueBox>) {
      this->SetValueAddress(value());
    }
  }
  ~BoxOf() noexcept override {
    try {
      value()->~T();
    } catch (const std::exception& e) {
      LogThrowingDestructor(typeid(T), e.what());
    } catch (...) {
      LogThrowingDestructor(typeid(T), nullptr);
    }
  }
  BoxOf(const BoxOf&) = delete;
  BoxOf& operator=(const BoxOf&) = delete;
  T* value() noexcept { return this->Stored(); }
};

// A pooled value that its factory made itself (returned as a std::unique_ptr, maybe to a type
// derived from T), in a box that keeps and deletes it, with BoxOf's care for a throwing
// destructor.
template <class T, class Base>
class HeldBoxOf final : public Base {
 public:
  template <class... Args>
  explicit HeldBoxOf(std::unique_ptr<T> v, Args&&... args)
      : Base(typeid(T), std::forward<Args>(args)...), held_(v.release()) {
    if constexpr (std::is_same_v<Base, ShareBox> || std::is_same_v<Base, UniqueBox>) {
      this->SetValueAddress(held_);
    }
  }
  ~HeldBoxOf() noexcept override {
    try {
      delete held_;
    } catch (const std::exception& e) {
      LogThrowingDestructor(typeid(T), e.what());
    } catch (...) {
      LogThrowingDestructor(typeid(T), nullptr);
    }
  }
  HeldBoxOf(const HeldBoxOf&) = delete;
  HeldBoxOf& operator=(const HeldBoxOf&) = delete;
  T* value() noexcept { return held_; }

 private:
  T* const held_;
};

// The box a call with factory `Build` makes for a T.
template <class T, class Base, class Build>
using BoxFor = std::conditional_t<BuildsPointer<Build>::value, HeldBoxOf<T, Base>, BoxOf<T, Base>>;

// A new box for the factory's value; `args` go to the box's base.
template <class T, class Base, class Build, class... Args>
BoxFor<T, Base, Build>* NewBox(Build& build, Args&&... args) {
  if constexpr (BuildsPointer<Build>::value) {
    return new HeldBoxOf<T, Base>(Construct<T>(build), std::forward<Args>(args)...);
  } else {
    return new BoxOf<T, Base>(build, std::forward<Args>(args)...);
  }
}

// The value in a box of the layer's that holds a T: the one a box built in place holds at its
// fixed place (the common case, told by the box's exact type), else the one it keeps. Declared
// inline: without it GCC at -O2 called it out of line on every acquire.
template <class T, class Base>
inline T* ValueIn(Base* box) {
  if (__builtin_expect(typeid(*box) == typeid(BoxOf<T, Base>), 1)) {
    return static_cast<BoxOf<T, Base>*>(box)->value();
  }
  return static_cast<HeldBoxOf<T, Base>*>(box)->value();
}

// The name of each lease kind, for the message of an empty lease dereferenced.
constexpr const char* LeaseKind(const ShareLease*) { return "tarnix::Shared"; }
constexpr const char* LeaseKind(const CheckoutLease*) { return "tarnix::Checkout"; }
constexpr const char* LeaseKind(const ScratchLease*) { return "tarnix::Scratch"; }

// Throws kBadLimit for ShareOptions with a negative time (maxIdle, maxAge, refreshAge), naming the
// call and the name.
[[noreturn]] TARNIX_EXPORT void ThrowNegativeIdle(Name name, bool timed);

// Logs (fatal level) that an empty lease of `kind` was dereferenced by `op`, then ends the
// process: the alternative is a null dereference, without a word.
[[noreturn]] TARNIX_EXPORT void EmptyLeaseDereferenced(const char* kind, const char* op) noexcept;

// A type-erased "build the box" step for the untyped acquire code.
template <class Box>
struct Maker {
  Box* (*make)(void* context);
  void* context;
  Box* operator()() const { return make(context); }
};

template <class Box, class F>
Maker<Box> MakerOf(F& f) {
  return Maker<Box>{[](void* context) -> Box* { return (*static_cast<F*>(context))(); }, &f};
}

}  // namespace detail

/// What the three leases (Shared, Checkout, Scratch) have in common: the object and its
/// accessors. Not used on its own.
///
/// Thread-safety: as the lease that derives from it.
template <class Derived, class Pointee, class Handle>
class LeaseBase {
 public:
  /// The object, or null for an empty lease.
  Pointee* get() const noexcept { return value_; }
  /// The object. REQUIRES: the lease is not empty: an empty one logs a fatal error naming
  /// the lease kind ("tarnix::Shared::operator*: the lease is empty ...") and ends the
  /// process, instead of dereferencing null. Use get() or operator bool to test first.
  Pointee& operator*() const noexcept {
    if (__builtin_expect(value_ == nullptr, 0)) {
      detail::EmptyLeaseDereferenced(detail::LeaseKind(&lease_), "operator*");
    }
    return *value_;
  }
  /// The object. REQUIRES: the lease is not empty (an empty one fails as operator* does).
  Pointee* operator->() const noexcept {
    if (__builtin_expect(value_ == nullptr, 0)) {
      detail::EmptyLeaseDereferenced(detail::LeaseKind(&lease_), "operator->");
    }
    return value_;
  }
  /// True when the lease holds an object.
  explicit operator bool() const noexcept { return value_ != nullptr; }

 protected:
  LeaseBase() = default;
  ~LeaseBase() = default;
  LeaseBase(const LeaseBase&) = delete;
  LeaseBase& operator=(const LeaseBase&) = delete;

  /// Gives this lease's object back, then takes over `other`'s; `other` is empty afterwards.
  void MoveFrom(Derived& other) noexcept {
    if (&other == static_cast<Derived*>(this)) return;
    static_cast<Derived*>(this)->Release();
    lease_.TakeFrom(other.lease_);
    value_ = other.value_;
    other.value_ = nullptr;
  }

  /// Gives the object back to the pool.
  Handle lease_;
  /// The object, or null for an empty lease.
  Pointee* value_ = nullptr;
};

/// A share of a read-only object: const access, any number at once per name.
///
/// Thread-safety: a lease belongs to one thread at a time; it may be moved to another thread
/// and given back there. Its object may be read by every thread holding a share at once.
template <class T>
class [[nodiscard]] Shared : public LeaseBase<Shared<T>, const T, detail::ShareLease> {
 public:
  /// An empty lease.
  Shared() = default;
  /// Takes over `other`'s lease; `other` is empty afterwards.
  Shared(Shared&& other) noexcept { this->MoveFrom(other); }
  /// Gives this lease's object back, then takes over `other`'s; `other` is empty afterwards.
  Shared& operator=(Shared&& other) noexcept {
    this->MoveFrom(other);
    return *this;
  }
  /// Gives the object back, as Release() does.
  ~Shared() { Release(); }

  /// Gives the share back now; the lease is empty afterwards. Nothing on an empty lease.
  /// Never throws (an exception from the object's destructor, when the give-back deletes it,
  /// is logged).
  void Release() noexcept {
    lease_.Release();
    value_ = nullptr;
  }

 private:
  friend class Pool;
  friend class LeaseBase<Shared<T>, const T, detail::ShareLease>;
  using LeaseBase<Shared<T>, const T, detail::ShareLease>::lease_;
  using LeaseBase<Shared<T>, const T, detail::ShareLease>::value_;
};

/// An exclusive object, checked out by the calling thread alone.
///
/// Thread-safety: the lease and its object belong to the thread that took it.
/// REQUIRES: it is given back (released, discarded, destroyed) by that thread; given back by
/// another one it logs a fatal error and is parked, with its name checked out, until the
/// taking thread calls Pool::ReturnParkedCheckouts().
template <class T>
class [[nodiscard]] Checkout : public LeaseBase<Checkout<T>, T, detail::CheckoutLease> {
 public:
  /// An empty lease.
  Checkout() = default;
  /// Takes over `other`'s lease; `other` is empty afterwards.
  Checkout(Checkout&& other) noexcept { this->MoveFrom(other); }
  /// Gives this lease's object back, then takes over `other`'s; `other` is empty afterwards.
  Checkout& operator=(Checkout&& other) noexcept {
    this->MoveFrom(other);
    return *this;
  }
  /// Gives the object back, as Release() does.
  ~Checkout() { Release(); }

  /// Returns the object to its name now; the lease is empty afterwards. Nothing on an empty
  /// lease; never throws.
  /// REQUIRES: called by the thread that took the checkout.
  void Release() noexcept {
    lease_.Release(/*discard=*/false);
    value_ = nullptr;
  }
  /// Deletes the object instead of returning it (it is broken); the name, or the slot of
  /// CheckOutOneOf, is free for a newly built object. The lease is empty afterwards. Nothing
  /// on an empty lease; never throws (an exception from the object's destructor is logged).
  /// REQUIRES: called by the thread that took the checkout.
  void Discard() noexcept {
    lease_.Release(/*discard=*/true);
    value_ = nullptr;
  }

 private:
  friend class Pool;
  friend class LeaseBase<Checkout<T>, T, detail::CheckoutLease>;
  using LeaseBase<Checkout<T>, T, detail::CheckoutLease>::lease_;
  using LeaseBase<Checkout<T>, T, detail::CheckoutLease>::value_;
};

/// A scratch object, the holder's alone until it goes back on its name's free stack.
///
/// Thread-safety: a lease belongs to one thread at a time; it may be moved to another thread
/// and given back there.
template <class T>
class [[nodiscard]] Scratch : public LeaseBase<Scratch<T>, T, detail::ScratchLease> {
 public:
  /// An empty lease.
  Scratch() = default;
  /// Takes over `other`'s lease; `other` is empty afterwards.
  Scratch(Scratch&& other) noexcept { this->MoveFrom(other); }
  /// Gives this lease's object back, then takes over `other`'s; `other` is empty afterwards.
  Scratch& operator=(Scratch&& other) noexcept {
    this->MoveFrom(other);
    return *this;
  }
  /// Gives the object back, as Release() does.
  ~Scratch() { Release(); }

  /// Puts the object back now; the lease is empty afterwards. Nothing on an empty lease;
  /// never throws.
  void Release() noexcept {
    lease_.Release();
    value_ = nullptr;
  }

 private:
  friend class Pool;
  friend class LeaseBase<Scratch<T>, T, detail::ScratchLease>;
  using LeaseBase<Scratch<T>, T, detail::ScratchLease>::lease_;
  using LeaseBase<Scratch<T>, T, detail::ScratchLease>::value_;
};

/// The typed pool. Every call may throw PoolError(kClosed) when the raw pool is closed,
/// PoolError(kBadName) for a null name or one with a NUL or 0x1f, and whatever the factory
/// throws.
/// `build` is called at most once per call, only when an object must be made, with no lock
/// of the pool held but the name's own.
///
/// Thread-safety: safe for concurrent use by multiple threads. Every call below may be made
/// by any thread and requires, besides what it says, that the Pool is not destroyed before
/// it returns, and that it is not made from a pooled object's destructor or from a log sink
/// while the pool's contents report runs.
class TARNIX_EXPORT Pool {
 public:
  /// A layer over a pool of its own.
  Pool();
  /// A layer over `raw`, which must outlive it; the raw interface stays usable beside it.
  /// A raw pool carries one layer at a time: each layer keeps records of its own beside the
  /// raw pool (the generations of invalidated names, the books of CheckOutOneOf, which thread
  /// builds which name), which a second layer would not see. So a Pool over a raw pool that
  /// another live Pool is over (`raw`, or the raw() of a Pool()) throws
  /// PoolError(kAlreadyLayered); share that Pool instead. Once it is destroyed, a new one may
  /// be made over the same raw pool.
  /// REQUIRES: `raw` outlives the layer.
  explicit Pool(ResourcePool& raw);
  /// A layer over a pool of its own, bounded as `options` say (see PoolOptions).
  explicit Pool(const PoolOptions& options);
  /// A layer over `raw`, bounded as `options` say. Only the shared objects that this layer
  /// builds count against its capacity. Refused with kAlreadyLayered as Pool(raw) is.
  /// REQUIRES: `raw` outlives the layer.
  Pool(ResourcePool& raw, const PoolOptions& options);
  /// Destroys the layer's records, and the pool of Pool() with every object in it. First it
  /// wakes the callers that wait: those in CheckOutOneOf, and those asleep for a name's lock
  /// (CheckOut and TryCheckOut waiting for another thread's checkout; Share, TryShare and
  /// Invalidate waiting for another thread's build), which throw kClosed ("tarnix:
  /// CheckOut('db'): the pool is being destroyed"); callers of the raw interface waiting for
  /// the same names wait on. It logs how many it woke, and waits until they have left and
  /// until factories running on other threads have handed their objects in (logging an
  /// error every second while it waits). Then it logs the leases still out, one non-fatal
  /// error of origin "tarnix::Pool::~Pool" per kind, with the total and each name's count in
  /// name order, ten names at most ("... and N more"):
  ///   "destroyed with 3 shares out: 'config' (2), 'lexicon' (1). Their leases must not be
  ///    used or given back after this."
  ///   "destroyed with 2 checkouts out: 'conn' (1, parked, taken by thread 7), 'db' (1).
  ///    Their leases must not be used or given back after this."
  ///   "destroyed with 2 scratch objects out: 'buf' (2). They stay their borrowers'; each is
  ///    deleted when its lease goes back."
  /// Shares count slow and fast ones and those of invalidated objects (under the name as
  /// given); checkouts those of CheckOut, CheckOutOneOf and parked ones. None of this costs a
  /// hit or a give-back anything: the counts are read from the raw pool's tables and the
  /// layer's own records at ~Pool.
  /// A lease still out is the caller's mistake: its object went with the pool of Pool() (a
  /// share or checkout) or stays with the raw pool it was over. Given back later, the lease
  /// is refused with a non-fatal error ("A share was given back after its tarnix::Pool was
  /// destroyed: ...") and touches nothing of the pool, even when a new Pool now lives in the
  /// same storage; a borrowed scratch object, which nobody else has, is deleted then.
  /// REQUIRES: no lease of this pool is used after ~Pool (its object may be gone), and no
  /// thread calls it other than those above (a caller counts as waiting once it sleeps for
  /// the lock or the object; one still on its way in is a caller like any other).
  ~Pool();
  Pool(const Pool&) = delete;             ///< Not copyable.
  Pool& operator=(const Pool&) = delete;  ///< Not assignable.

  /// The raw pool underneath, for its own operations (ReportContents, say).
  /// Thread-safety: any thread; the raw pool is itself safe for concurrent use.
  ResourcePool& raw() noexcept { return *raw_; }

  /// The pool's statistics as text in the Prometheus text exposition format (version 0.0.4,
  /// which OpenMetrics scrapers read too; serve it with kMetricsContentType): HELP and TYPE
  /// lines for each family, counters named `tarnix_..._total`, units in the names
  /// (`_seconds`), the kind of object and the cause as labels. With `pool` not empty, every
  /// sample also carries `pool="..."`, so that one endpoint may serve several pools.
  ///  - per kind (`kind="shared"`, `"exclusive"`): `tarnix_hits_total`, `tarnix_misses_total`,
  ///    `tarnix_builds_total`, and the histogram `tarnix_lock_wait_seconds` of the acquires
  ///    that slept for a name's lock (cumulative buckets with `le` from `1e-06` to `1`, steps
  ///    of 1, 2 and 5 per decade, and `+Inf`); these come from ResourcePool::GetStatistics and
  ///    GetWaitHistograms and stay zero unless raw().SetStatistics(true) was called;
  ///  - `tarnix_objects{kind=...}` (gauge; scratch: free objects), `tarnix_scratch_gets_total`
  ///    (`outcome="found"` or `"empty"`), `tarnix_scratch_puts_total`,
  ///    `tarnix_expiry_deletions_total` and `tarnix_removal_deletions_total` (raw, likewise);
  ///  - always counted by the layer: `tarnix_shared_evictions_total{cause=...}` (`capacity`,
  ///    `idle`, `age`, `invalidated`, `removed`), `tarnix_shared_eviction_skips_total` (chosen
  ///    but in use), `tarnix_shared_capacity_weight`, `tarnix_shared_weight`,
  ///    `tarnix_shared_layer_objects`, `tarnix_shared_over_capacity` (1 while the weight is
  ///    above a capacity), `tarnix_policy_accesses_total{outcome="recorded"|"dropped"}`, and
  ///    the histogram `tarnix_checkout_wait_seconds` of CheckOutOneOf calls that waited for
  ///    an object to come back (buckets from 100 us to 10 s);
  ///  - always counted, what the CheckOutOneOf duties did (ConnectionStatistics):
  ///    `tarnix_connection_deletions_total{cause=...}` (`validation`, `lifetime`, `idle`,
  ///    `discarded`), `tarnix_connection_validation_failures_total{cause="rejected"|"threw"}`,
  ///    `tarnix_connection_long_holds_total` (checkouts logged as held past holdWarning) and
  ///    `tarnix_checkout_wait_timeouts_total` (TryCheckOutOneOf calls that got nothing), and
  ///    the gauges `tarnix_checkout_objects` (objects of CheckOutOneOf names alive, free or
  ///    out) and `tarnix_checkout_waiting` (CheckOutOneOf callers waiting now).
  /// ```
  ///   // In the host's HTTP handler for GET /metrics:
  ///   response.set_content(pool.Metrics(), tarnix::kMetricsContentType);
  /// ```
  /// Thread-safety: any thread; takes no lock that an operation holds but the capacity's
  /// own short one, so it may run while other threads use the pool.
  std::string Metrics(std::string_view pool = {});

  /// The layer's counts of its shared objects now (see LayerStatistics). The hits that the
  /// admission policy has counted lag behind by up to 32 per thread (they are handed over in
  /// batches).
  /// Thread-safety: any thread; takes only the capacity's own short lock.
  LayerStatistics Statistics() const;
  /// What the duties of the CheckOutOneOf names did so far (see ConnectionStatistics).
  /// ```
  ///   const tarnix::ConnectionStatistics duties = pool.DutyStatistics();
  ///   if (duties.validationRejected > seen) ...   // connections are going bad
  /// ```
  /// Thread-safety: any thread; takes no lock.
  ConnectionStatistics DutyStatistics() const;

  /// A share of the name's object, built by `build` if the name has none: the first caller
  /// builds while later callers wait, and everyone gets the one object. A factory that throws
  /// gives the name up and its exception reaches this caller; the next caller builds.
  /// `options` apply to an object built by this call. Throws kTypeMismatch when the name's
  /// object is not a T, kForeignObject when the raw interface filed it, kRecursiveBuild when
  /// called by the factory of the same name. In a pool with a shared capacity (PoolOptions),
  /// a build that takes the pool over it deletes other shared objects without a lease out
  /// before the call returns (their destructors run on this thread).
  /// Fast hits: in a pool without a shared capacity, an object that ages by nothing but idle
  /// time (maxAge and refreshAge zero, no ageing give-back; maxIdle may be set) is published
  /// by the Share that builds or first finds it, and later hits on it write only a count
  /// line of the calling thread's own (many threads sharing one hot name do not slow each
  /// other down). They answer and refuse as every other hit, and with statistics on they are
  /// counted in them as the raw pool counts its hits; while hold tracking, checked mode or
  /// long-wait warnings are on, hits go through the raw pool. A published object keeps one
  /// share of the raw pool out until Invalidate, the Pool's end or, with maxIdle, the first
  /// expiry pass of this layer (Expire(), a give-back that ages) that finds it idle for
  /// maxIdle since the end of its last lease; so raw removals pass over it as over any shared
  /// object, and so does an expiry pass run on raw() directly.
  /// Thread-safety: any thread; waits while another thread builds the name.
  /// REQUIRES: `build` does not wait, through the pool, for a thread that waits for this
  /// name (two factories that need each other's names wait for each other: use TryShare
  /// when that can happen).
  template <class T, class Build>
  [[nodiscard]] Shared<T> Share(Name name, Build&& build, const ShareOptions& options = {}) {
    return ShareOf<T>(name, nullptr, build, options);
  }
  /// As Share, waiting at most `wait` for a thread that holds the name (building it); an
  /// empty lease when the time ran out. A wait of zero or less makes one attempt.
  /// Thread-safety: any thread; waits at most `wait` for another thread's build.
  template <class T, class Build>
  [[nodiscard]] Shared<T> TryShare(Name name, std::chrono::nanoseconds wait, Build&& build,
                                   const ShareOptions& options = {}) {
    return ShareOf<T>(name, &wait, build, options);
  }
  /// Makes the name's current shared object stale: calls after this one get a freshly built
  /// object, and the stale one is deleted when its last lease goes back (leases out keep using
  /// it). With no lease of it out, Invalidate deletes it at once, on the calling thread: it
  /// runs the expiry pass (Expire()), which also deletes every other shared object that has
  /// expired, so their destructors run inside this call too. Waits while another thread
  /// builds the name. The pool keeps a small record of each name ever invalidated (its
  /// generation) for its whole life. Called by the factory that is building the name's
  /// current object, it throws kRecursiveBuild and changes nothing (it would end the build):
  /// invalidate after the Share that builds has returned. On a closed pool (kClosed) and
  /// from inside the pool's own walks (kRefused) it changes nothing either.
  /// Thread-safety: any thread; waits while another thread builds the name; the expiry
  /// pass's destructors run on it.
  void Invalidate(Name name);
  /// Where refreshes (ShareOptions::refreshAge) run from now on: the claiming call passes
  /// the build to `executor` and returns the current object at once; the executor runs the
  /// build on any thread, now or later. An empty executor (the default) makes the claiming
  /// call build on its own thread. A build the executor destroys without running it, or an
  /// executor that throws, is logged, and the refresh is due again refreshAge later.
  /// Thread-safety: any thread, at any time; a refresh claimed meanwhile uses either.
  /// REQUIRES: every build handed to the executor has run or been destroyed before the Pool
  /// is destroyed. The build holds a copy of the claiming call's factory, so that factory
  /// must not refer to the caller's locals (a factory that cannot be copied is run on the
  /// claiming thread, as without an executor).
  void SetRefreshExecutor(Executor executor);
  /// Runs the expiry pass: deletes the shared objects that have expired (no lease out, and
  /// idle past their maxIdle, older than their maxAge, or invalidated); then, for the names
  /// of CheckOutOneOf with those duties, deletes the free objects past their idle timeout
  /// and logs the checkouts held past their hold warning (see ConnectionOptions); then, for
  /// the scratch names with ScratchOptions::maxUnused, deletes the free objects that no
  /// Borrow needed for that long (see ScratchOptions).
  /// The pass passes over the names that a thread is building (the calling one included), so
  /// Expire from a factory, or a give-back there that runs the pass, leaves the factory's
  /// build alone.
  /// Thread-safety: any thread; the destructors of the expired objects run on it, with the
  /// raw pool's read-only table locked.
  void Expire();

  /// The name's exclusive object, built by `build` if it has none; waits while another
  /// thread has it checked out. A factory that throws gives the name up (the next caller
  /// builds). Throws kAlreadyHeld when this thread has the name checked out already (a
  /// second checkout would hand it the same object twice), kTypeMismatch, kForeignObject.
  /// Thread-safety: any thread; waits while another thread has the name checked out.
  /// REQUIRES: the lease is given back by the calling thread (see Checkout).
  template <class T, class Build>
  [[nodiscard]] Checkout<T> CheckOut(Name name, Build&& build) {
    return CheckOutOf<T>(name, nullptr, build);
  }
  /// As CheckOut, waiting at most `wait`; an empty lease when the time ran out.
  /// Thread-safety: any thread; waits at most `wait` for another thread's checkout.
  /// REQUIRES: as CheckOut.
  template <class T, class Build>
  [[nodiscard]] Checkout<T> TryCheckOut(Name name, std::chrono::nanoseconds wait, Build&& build) {
    return CheckOutOf<T>(name, &wait, build);
  }

  /// One of at most `limit` interchangeable exclusive objects under the name (a connection
  /// pool): a free one if there is any (the most recently returned), else a new one built
  /// by `build` while fewer than `limit` exist, else the first one returned. Discard() on
  /// the lease deletes a broken object and makes room for a new one. Throws kBadLimit for a
  /// limit below 1 or other than the limit the name was first used with, kTypeMismatch for
  /// another T than the name was first used with, kAlreadyHeld when the calling thread has
  /// all `limit` objects out already (it would wait for itself); an object being built counts
  /// as out, so a factory that asks for its own name with every other object out gets
  /// kAlreadyHeld too. A factory that throws frees its place.
  /// Thread-safety: any thread; waits while all `limit` objects are out with other threads.
  /// REQUIRES: the lease is given back by the calling thread (see Checkout).
  ///
  /// The raw pool's diagnostics see these waits as their own: with long-wait warnings on
  /// (raw().SetLongWaitWarning) a caller that waits long warns, naming the threads that hold
  /// the name's objects and for how long; the held-names report lists each object's holder
  /// (as the exclusive name "name", 0x1f, slot); checked mode logs a cycle of waits that a
  /// wait closes, also through other exclusive names (two threads that each hold one of two
  /// objects and ask for another wait for each other for ever: use the timed form).
  ///
  /// A returned object goes on the free list, and whoever asks first takes it: a waiter or
  /// a caller that arrives as it comes back. ConnectionOptions::fair serves waiters in
  /// arrival order instead.
  template <class T, class Build>
  [[nodiscard]] Checkout<T> CheckOutOneOf(Name name, int limit, Build&& build) {
    return CheckOutOneOfImpl<T>(name, limit, nullptr, build, nullptr);
  }
  /// As CheckOutOneOf, with the name's duties (see ConnectionOptions): the call that first
  /// uses the name fixes them; a later call with other options (callbacks aside: only
  /// whether there is one is compared) throws kBadOptions, as does a negative minIdle or one
  /// above `limit`.
  /// Thread-safety: any thread; `options.validate` runs on it.
  /// REQUIRES: as CheckOutOneOf.
  template <class T, class Build>
  [[nodiscard]] Checkout<T> CheckOutOneOf(Name name, int limit, Build&& build,
                                          const ConnectionOptions<T>& options) {
    const detail::GroupDuties duties = DutiesOf(options);
    return CheckOutOneOfImpl<T>(name, limit, nullptr, build, &duties);
  }
  /// As CheckOutOneOf, waiting at most `wait` for an object to come back; an empty lease
  /// when the time ran out.
  /// Thread-safety: any thread; waits at most `wait` for an object to come back.
  /// REQUIRES: as CheckOutOneOf.
  template <class T, class Build>
  [[nodiscard]] Checkout<T> TryCheckOutOneOf(Name name, int limit, std::chrono::nanoseconds wait,
                                             Build&& build) {
    return CheckOutOneOfImpl<T>(name, limit, &wait, build, nullptr);
  }
  /// As CheckOutOneOf with options, waiting at most `wait`; an empty lease when the time ran
  /// out.
  /// Thread-safety: any thread; waits at most `wait` for an object to come back.
  /// REQUIRES: as CheckOutOneOf.
  template <class T, class Build>
  [[nodiscard]] Checkout<T> TryCheckOutOneOf(Name name, int limit, std::chrono::nanoseconds wait,
                                             Build&& build, const ConnectionOptions<T>& options) {
    const detail::GroupDuties duties = DutiesOf(options);
    return CheckOutOneOfImpl<T>(name, limit, &wait, build, &duties);
  }
  /// Gives back the checkouts that the calling thread took and another thread then tried to
  /// give back (released, discarded or destroyed there): each such give-back logged a fatal
  /// error and parked the checkout, since its name's lock is the taking thread's. Returns how
  /// many were given back (or discarded, as the other thread asked). Until then their names
  /// stay checked out, and the taking thread's CheckOut of them throws kAlreadyHeld.
  /// Thread-safety: any thread; gives back only the calling thread's own.
  int ReturnParkedCheckouts();
  /// How many callers wait in CheckOutOneOf for an object of the name now (0 for a name never
  /// used with it).
  /// Thread-safety: any thread; a snapshot.
  int CheckOutOneOfWaiters(Name name);

  /// A free scratch object of the name (the most recently put back), or a new one built by
  /// `build` when none is free. Throws kTypeMismatch (the object goes back untouched) and
  /// kForeignObject.
  /// Thread-safety: any thread; never waits for another thread.
  template <class T, class Build>
  [[nodiscard]] Scratch<T> Borrow(Name name, Build&& build) {
    return BorrowOf<T>(name, build, nullptr);
  }
  /// As Borrow, with bounds on the name's free objects (see ScratchOptions). Throws
  /// kBadOptions when it builds an object for a name whose bounds are other than `options`.
  /// Thread-safety: any thread; never waits for another thread.
  template <class T, class Build>
  [[nodiscard]] Scratch<T> Borrow(Name name, Build&& build, const ScratchOptions& options) {
    return BorrowOf<T>(name, build, &options);
  }

 private:
  struct State;

  template <class T, class Build>
  Scratch<T> BorrowOf(Name name, Build& build, const ScratchOptions* options) {
    Scratch<T> lease;
    lease.lease_.spec.expect = &typeid(detail::BoxFor<T, detail::ScratchBox, Build>);
    // A box built here is not read after the acquire returns: ~Pool waits for a build only
    // until then.
    T* made = nullptr;
    auto make = [&]() -> detail::ScratchBox* {
      auto* box = detail::NewBox<T, detail::ScratchBox>(build);
      made = box->value();
      return box;
    };
    if (detail::ScratchBox* box = AcquireScratch(name, typeid(T), options, lease.lease_,
                                                 detail::MakerOf<detail::ScratchBox>(make))) {
      lease.value_ = made != nullptr ? made : Value<T>(box);
    }
    return lease;
  }

  template <class T, class Box>
  static T* Value(Box* box) {
    return detail::ValueIn<T>(box);
  }

  template <class T, class Build>
  static detail::BoxFor<T, detail::ShareBox, Build>* NewShareBox(Build& build,
                                                                 const ShareOptions& options) {
    auto* box = detail::NewBox<T, detail::ShareBox>(build, options.maxIdle, options.ageOnRelease);
    box->SetAges(options);
    return box;
  }

  // An object this call built is handed out whatever its age; so is any object when
  // `checkAge` is false (the retry after a stale one, so that a maxAge shorter than a build
  // cannot loop).
  template <class T, class Build>
  Shared<T> ShareOf(Name name, const std::chrono::nanoseconds* wait, Build& build,
                    const ShareOptions& options, bool checkAge = true) {
    if (options.maxIdle.count() < 0 || options.maxAge.count() < 0 ||
        options.refreshAge.count() < 0) {
      detail::ThrowNegativeIdle(name, wait != nullptr);
    }
    Shared<T> lease;
    // A hit on a published object, in one call (fast-shares.h); else the full path. Every
    // path returns `lease`, so that it is built in the caller's storage, never moved.
    const void* const value =
        name.null() ? nullptr : FastShare(name.view(), typeid(T), lease.lease_);
    if (value != nullptr) {
      lease.value_ = static_cast<const T*>(value);
    } else {
      ShareFully<T>(lease, name, wait, build, options, checkAge);
    }
    return lease;
  }

  // ShareOf past the fast hit: fills `lease` (empty on entry), or leaves it empty when a
  // TryShare's time ran out.
  template <class T, class Build>
  __attribute__((noinline)) void ShareFully(Shared<T>& lease, const Name& name,
                                            const std::chrono::nanoseconds* wait, Build& build,
                                            const ShareOptions& options, bool checkAge) {
    lease.lease_.spec.expect = &typeid(detail::BoxFor<T, detail::ShareBox, Build>);
    // A box built here is not read after the acquire returns: ~Pool waits for a build only
    // until then.
    T* made = nullptr;
    auto make = [&]() -> detail::ShareBox* {
      checkAge = false;
      auto* box = NewShareBox<T>(build, options);
      made = box->value();
      return box;
    };
    if (detail::ShareBox* box = AcquireShare(name, typeid(T), wait, lease.lease_, options.weight,
                                             detail::MakerOf<detail::ShareBox>(make))) {
      if (checkAge && box->timed()) {
        lease = AgedShare<T>(name, wait, build, options, lease);
        return;
      }
      lease.value_ = made != nullptr ? made : Value<T>(box);
    }
  }

  // A refresh handed to the executor: a copy of the factory and options, and a share of the
  // old object that keeps it alive (and its claim) until the build is over.
  template <class T, class F>
  struct RefreshTask {
    RefreshTask(Pool* p, std::string_view n, const F& f, const ShareOptions& o)
        : pool(p), name(n), build(f), options(o) {}
    RefreshTask(const RefreshTask&) = delete;
    RefreshTask& operator=(const RefreshTask&) = delete;
    ~RefreshTask() {
      if (!ran) pool->RefreshDropped(name, lease);
      lease.Release();
    }
    void Run() {
      ran = true;
      auto make = [this]() -> detail::ShareBox* { return NewShareBox<T>(build, options); };
      pool->RefreshNow(name, lease, detail::MakerOf<detail::ShareBox>(make));
      lease.Release();
    }
    Pool* const pool;
    const std::string name;
    F build;
    const ShareOptions options;
    detail::ShareLease lease;
    bool ran = false;
  };

  // A hit on an object with ageing since its build: hands it out, replaces it (stale), or
  // refreshes it (the caller claimed the refresh).
  template <class T, class Build>
  Shared<T> AgedShare(Name name, const std::chrono::nanoseconds* wait, Build& build,
                      const ShareOptions& options, Shared<T>& lease) {
    switch (CheckAge(lease.lease_)) {
      case detail::ShareBox::Age::kFresh:
        break;
      case detail::ShareBox::Age::kStale:
        RetireStale(name.view(), lease.lease_);
        return ShareOf<T>(name, wait, build, options, /*checkAge=*/false);
      case detail::ShareBox::Age::kRefresh: {
        bool handedOff = false;
        using F = std::decay_t<Build>;
        if constexpr (std::is_copy_constructible_v<F>) {
          if (Executor executor = RefreshExecutor()) {
            auto task = std::make_shared<RefreshTask<T, F>>(this, name.view(), build, options);
            if (ShareAgain(name.view(), lease.lease_, task->lease)) {
              SubmitRefresh(executor, [task] { task->Run(); });
              handedOff = true;
            } else {
              task->ran = true;  // refreshed here instead
            }
          }
        }
        if (!handedOff) {
          auto make = [&]() -> detail::ShareBox* { return NewShareBox<T>(build, options); };
          RefreshNow(name.view(), lease.lease_, detail::MakerOf<detail::ShareBox>(make));
        }
        break;
      }
    }
    lease.value_ = Value<T>(lease.lease_.spec.box);
    return std::move(lease);
  }

  template <class T, class Build>
  Checkout<T> CheckOutOf(Name name, const std::chrono::nanoseconds* wait, Build& build) {
    Checkout<T> lease;
    lease.lease_.spec.expect = &typeid(detail::BoxFor<T, detail::UniqueBox, Build>);
    T* made = nullptr;  // as in ShareOf
    auto make = [&]() -> detail::UniqueBox* {
      auto* box = detail::NewBox<T, detail::UniqueBox>(build);
      made = box->value();
      return box;
    };
    if (detail::UniqueBox* box = AcquireUnique(name, typeid(T), wait, lease.lease_,
                                               detail::MakerOf<detail::UniqueBox>(make))) {
      // Every box of the layer's holding a T knows its value's address (one load of the
      // box's line, which the type test read already).
      lease.value_ =
          made != nullptr ? made : static_cast<T*>(const_cast<void*>(box->valueAddress()));
    }
    return lease;
  }

  template <class T>
  static std::function<bool(detail::UniqueBox*)> AdoptValidator(const void* validate) {
    const auto& given = *static_cast<const std::function<bool(T&)>*>(validate);
    return [given](detail::UniqueBox* box) { return given(*Value<T>(box)); };
  }
  template <class T>
  static detail::GroupDuties DutiesOf(const ConnectionOptions<T>& options) {
    detail::GroupDuties duties;
    if (options.validate) {
      duties.validate = &options.validate;
      duties.adopt = &AdoptValidator<T>;
    }
    duties.maxLifetimeNs = options.maxLifetime.count();
    duties.idleTimeoutNs = options.idleTimeout.count();
    duties.holdWarningNs = options.holdWarning.count();
    duties.minIdle = options.minIdle;
    duties.fair = options.fair;
    return duties;
  }

  template <class T, class Build>
  Checkout<T> CheckOutOneOfImpl(Name name, int limit, const std::chrono::nanoseconds* wait,
                                Build& build, const detail::GroupDuties* duties) {
    Checkout<T> lease;
    lease.lease_.spec.expect = &typeid(detail::BoxFor<T, detail::UniqueBox, Build>);
    T* made = nullptr;  // as in ShareOf
    auto make = [&]() -> detail::UniqueBox* {
      auto* box = detail::NewBox<T, detail::UniqueBox>(build);
      made = box->value();
      return box;
    };
    if (detail::UniqueBox* box =
            AcquireFromGroup(name, limit, typeid(T), wait, duties, lease.lease_,
                             detail::MakerOf<detail::UniqueBox>(make))) {
      lease.value_ = made != nullptr ? made : Value<T>(box);
    }
    return lease;
  }

  // The untyped protocols. Each returns the box with the lease filled in, or null (lease
  // empty) when the wait ran out; they throw as the public calls say. The lease's spec comes
  // with `expect` set to the box type asked for, which they keep.
  // A hit on a published object of `type`, when the raw call would have counted, recorded
  // and refused nothing: the value's address (BoxOf's value); null otherwise (the caller
  // takes AcquireShare).
  // REQUIRES: `name` is not a null name's.
  const void* FastShare(std::string_view name, const std::type_info& type,
                        detail::ShareLease& lease) noexcept;
  detail::ShareBox* AcquireShare(const Name& name, const std::type_info& type,
                                 const std::chrono::nanoseconds* wait, detail::ShareLease& lease,
                                 uint64_t weight, detail::Maker<detail::ShareBox> make);
  detail::UniqueBox* AcquireUnique(const Name& name, const std::type_info& type,
                                   const std::chrono::nanoseconds* wait,
                                   detail::CheckoutLease& lease,
                                   detail::Maker<detail::UniqueBox> make);
  // AcquireUnique past its hit: a timed form, a name without a NUL after it, a miss, a
  // refusal, or another object than the box asked for. When `asked`, the raw pool was asked
  // already and answered `result` (and, on success, handed out `object`, taken by the spec).
  // `pass`: AcquireUnique's passage through the layer's wait gate (src/platform/wait-gate.h).
  detail::UniqueBox* AcquireUniqueSlowly(const Name& name, const std::type_info& type,
                                         const std::chrono::nanoseconds* wait,
                                         detail::CheckoutLease& lease,
                                         detail::Maker<detail::UniqueBox>& make, bool asked,
                                         RPResult result, tarnix_internal::WaitPass& pass);
  detail::UniqueBox* AcquireFromGroup(const Name& name, int limit, const std::type_info& type,
                                      const std::chrono::nanoseconds* wait,
                                      const detail::GroupDuties* duties,
                                      detail::CheckoutLease& lease,
                                      detail::Maker<detail::UniqueBox> make);
  detail::ScratchBox* AcquireScratch(const Name& name, const std::type_info& type,
                                     const ScratchOptions* options, detail::ScratchLease& lease,
                                     detail::Maker<detail::ScratchBox> make);
  // The bounds a new scratch object of the name counts against (null: none), made by the
  // first build with options (src/layer/scratch-bounds.cpp).
  detail::ScratchRecord* ScratchBoundsFor(std::string_view name, const ScratchOptions* options);
  // The expiry pass over the bounded scratch names.
  void ExpireScratch();

  // The duties of every CheckOutOneOf group in an expiry pass.
  void ExpireGroups();
  // ~Pool's first steps: wakes the CheckOutOneOf waiters with kClosed and waits for them to
  // leave, waits for factories running on other threads, and logs the objects still out.
  void CloseLayer() noexcept;
  // Its last step: logs the leases still out, by kind (`checkouts` has the CheckOutOneOf
  // objects already), and disowns the parked checkouts.
  void CountWhatIsOut(detail::OutList& checkouts);

  // Publishes the object of `lease` (a slow hit or build of the checked name `name`) for
  // fast hits when it ages by nothing but idle time and the pool is unbounded and quiet but
  // for statistics (fast-shares.h).
  void PublishIfAgeless(std::string_view name, detail::ShareLease& lease) noexcept;

  // Ageing since the build (src/layer/refresh.cpp). `lease` holds a share of a timed object
  // of the checked name `name` throughout.
  detail::ShareBox::Age CheckAge(detail::ShareLease& lease);
  // Moves the name past the stale object (unless someone did) and gives the lease back.
  void RetireStale(std::string_view name, detail::ShareLease& lease);
  // Builds with `make` and files the new object as the name's next generation; the lease
  // then holds the new object. A factory that throws is logged and the lease keeps the old.
  void RefreshNow(std::string_view name, detail::ShareLease& lease,
                  detail::Maker<detail::ShareBox> make) noexcept;
  // A second share of the lease's object, for a refresh handed to the executor.
  bool ShareAgain(std::string_view name, const detail::ShareLease& from, detail::ShareLease& to);
  void RefreshDropped(std::string_view name, detail::ShareLease& lease) noexcept;
  Executor RefreshExecutor();
  static void SubmitRefresh(const Executor& executor, std::function<void()> task) noexcept;

  friend struct detail::ShareLease;
  friend struct detail::CheckoutLease;
  friend struct detail::ScratchLease;

  // The pool of Pool(), on a cache line of its own: every call reads it, and a small heap
  // block beside it that some thread writes would make every call wait for that line.
  struct alignas(64) OwnedPool {
    ResourcePool pool;
  };
  std::unique_ptr<OwnedPool> owned_;  // null for Pool(raw)
  ResourcePool* raw_;
  std::unique_ptr<State> state_;  // generations of invalidated names, CheckOutOneOf groups
};

}  // namespace tarnix

#endif  // TARNIX_POOL_H_
