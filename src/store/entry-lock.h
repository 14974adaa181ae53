// The entry lock of read-only and exclusive entries: acquire (waiting, with an optional
// deadline), release, try-acquire, the references that keep an entry from being reused, and the
// reuse of entries that have left their table.
//
// Guards and rules, for one entry:
//  - owner is changed only by compare-and-swap from NO_OWNER to a thread's id (acquire,
//    try-acquire) and by the holder's store of NO_OWNER (release). A thread can find its own
//    id there only if it put it there, so its unlocked test "do I hold it?" is exact.
//  - object, plainHooks_, shareCount, name_ and hash_'s meaning belong to the holder: they change
//    only while the entry lock is held, and the swap (acquire order) and the release store (release
//    order at least) order their accesses between successive holders. name_ and hash_ change only
//    when a spare entry is taken for a new name (Take), by the thread that took its lock.
//  - removed_ is set by the destroyer, which holds the lock, before its release store, and
//    cleared by Take, which holds it too; a thread whose swap succeeds sees the current value.
//  - condVar.mutex guards the sleeping: a thread that must wait (after a short spin) counts
//    itself in waiters_ and then tries the swap again, all under the mutex, before it sleeps
//    on condVar (with a deadline, if it has one); a release stores NO_OWNER first and reads
//    waiters_ after, so either the sleeper's last try sees the lock free or the releaser sees
//    the sleeper and wakes one (it takes the mutex to do so, so after the sleeper is inside
//    its wait). Either both accesses are sequentially consistent, or (plain releases,
//    store/release-barrier.h) the store is a release store and the load a plain one, and the
//    sleeper that raised waiters_ from 0 runs a process memory barrier between its count and
//    its first try, under the mutex: a release whose load ran before its store was visible
//    then has that store visible to the try. Sleepers counted after it find waiters_ above 0
//    while it stays counted, so every release reads a count above 0 or had its store visible
//    before their tries; they run no barrier. A release that reads a count above 0 fences
//    before it reads woken_ (below). woken_ marks a wake-up that its sleeper has not
//    yet acted on: set by the releaser that wakes, under the mutex, and cleared by every
//    sleeper that returns from its wait, before its next try; a release that finds it set
//    wakes nobody, since that sleeper's try comes after the release's store of NO_OWNER, and
//    if it fails, the holder that beat it finds woken_ clear when it lets go. So a hot name
//    makes at most one wake-up call at a time. A sleeper returns from its wait when a release
//    wakes it, spuriously (which the loop treats as a wake-up: clear woken_, try again), at
//    its deadline, or, with long-wait warnings on, at the time of its next look: then it lets
//    the mutex go for the look (the observer's Looking, which may log), takes it again,
//    clears woken_ and tries the lock before it waits again, so a release made during the
//    look, whose wake-up reached nobody, is seen by that try. One that times out tries once
//    more before it gives up, so a wake-up meant for it is never lost while the lock is
//    free. A sleeper that passes through a typed layer's wait gate (platform/wait-gate.h)
//    also gives up after a failed try once the gate is closed (its closer wakes every sleeper
//    of the entry, under the mutex, after closing it; to the others that is a spurious
//    wake-up); the failed try means a holder is there to wake the next sleeper, as after a
//    timed-out sleeper's last try. The mutex is held for a few steps only; nobody
//    takes a shard lock while holding it. This is also how a holder that lets go through the
//    public fields (owner to NO_OWNER, then Signal under the mutex) wakes a waiter.
//  - refs_ counts the table's reference, one per name-table element that remembers the entry,
//    and one per thread that found the entry and waits for it without a shard lock. A
//    reference is taken by someone who can already reach the entry safely (under the shard
//    lock while the entry is filed, through an element under its name shard's lock, or by the
//    holder of the entry lock, as SetNameToEntry does), or by RefIfLive, which only raises a
//    count that is not zero. The last one puts the entry on its store's spare list instead of
//    freeing it, and only Take, which needs the count at zero, gives it a new name. So while a
//    thread holds a reference the entry keeps its name; and since entry memory is never freed
//    before the store, a late look at an entry (a releaser reading waiters_ after its store of
//    NO_OWNER, a lookup without the shard lock) always looks at a live entry.
#ifndef TARNIX_SRC_STORE_ENTRY_LOCK_H_
#define TARNIX_SRC_STORE_ENTRY_LOCK_H_

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/futex.h"
#include "platform/same-text.h"
#include "platform/sleep-observer.h"
#include "platform/thread-annotations.h"
#include "platform/wait-gate.h"
#include "store/plain-hooks.h"
#include "store/release-barrier.h"
#include "tarnix/resource-pool-opaque.h"

// The store's unused entries of one kind, reused for new names and freed with the store.
// mutex is a leaf lock: nothing else is taken while it is held.
template <class Entry>
struct SpareEntries {
  SpareEntries() = default;
  SpareEntries(const SpareEntries&) = delete;
  SpareEntries& operator=(const SpareEntries&) = delete;
  ~SpareEntries();

  tarnix_internal::Mutex mutex;
  Entry* first GUARDED_BY(mutex) = nullptr;  // linked through nextSpare_
};

struct RPEntryAccess {
  // How long an acquire spins on a busy entry before it sleeps: kSpinPauses pauses of the core
  // (about 20 ns each here, so some microseconds), with at most kMaxPauses between two looks.
  // A holder that only does a hit's few steps lets go within this. Measured on a hot name:
  // spinning much longer keeps every waiter on the owner's cache line and slows the holders
  // down (one name's exclusive cycle on 8 threads fell from 13 to 3 M/s with 16 times the
  // budget), and longer pauses between looks slow a hand-off between two threads. A waiter
  // that has spun out yields the processor once, then sleeps. Measured on 8 threads: four
  // yields took one hot name's exclusive cycle from 24-27 to 17 M/s and the host mix on 15
  // threads from 9.5 to 8.5 M requests/s; no yield at all took exclusive cycles over 4096 names
  // from 61 to 50 M/s.
  static constexpr int kSpinPauses = 256;
  static constexpr int kMaxPauses = 16;
  static constexpr int kYields = 1;

  // The offset of the cache line that a hit and its return touch: the store places each entry
  // so that this offset starts a line (NewOnOwnLines in store-core.cpp).
  template <class Entry>
  static constexpr size_t HotLineOffset() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return offsetof(Entry, owner);
#pragma GCC diagnostic pop
  }

  // True when every field that a hit or its return writes, or reads from a line that another
  // core writes, lies in the hot line: the lock word, the object, the share count, the hash
  // tag, the waiter count and flags, and the note of an object with the default hooks. The
  // name (its length and, up to 19 bytes, its text) ends the same line; it changes only when
  // the entry is reused, so a hit finds it in its own cache. Checked at compile time in
  // store-core.cpp.
  template <class Entry>
  static constexpr bool HitFieldsShareALine() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr size_t kEnd = HotLineOffset<Entry>() + 64;
    return offsetof(Entry, object) < kEnd && offsetof(Entry, hash_) < kEnd &&
           offsetof(Entry, waiters_) < kEnd && offsetof(Entry, woken_) < kEnd &&
           offsetof(Entry, removed_) < kEnd && offsetof(Entry, named_) < kEnd &&
           offsetof(Entry, plainHooks_) + sizeof(void*) <= kEnd &&
           offsetof(Entry, name_) + sizeof(tarnix_internal::EntryNameText) <= kEnd;
#pragma GCC diagnostic pop
  }

  // What one attempt at the lock found.
  enum class Attempt {
    kAcquired,     // it was free; the caller holds it now
    kHeldAlready,  // the caller held it before
    kBusy,         // another thread holds it
  };

  template <class Entry>
  static void Init(Entry* entry) {
    entry->owner.store(NO_OWNER, std::memory_order_relaxed);
    entry->object = nullptr;
    entry->plainHooks_ = nullptr;
    entry->refs_.store(1, std::memory_order_relaxed);  // the table's, from the start
    entry->waiters_.store(0, std::memory_order_relaxed);
    entry->woken_.store(false, std::memory_order_relaxed);
    entry->removed_.store(false, std::memory_order_relaxed);
    entry->named_.store(false, std::memory_order_relaxed);
    entry->hash_.store(0, std::memory_order_relaxed);
    entry->spares_ = nullptr;
    entry->nextSpare_ = nullptr;
  }

  // An entry for a new name with the given name and hash, held by `me`: a spare one if the
  // store has one whose lock is free, else a fresh one (which may throw std::bad_alloc). A
  // spare entry is unreferenced and has no waiters; its lock can be held only for a moment by
  // a lookup that found it without the shard lock, so a busy one is passed over, not waited for.
  template <class Entry>
  static Entry* Take(SpareEntries<Entry>& spares, std::string_view name, size_t hash, int64_t me) {
    Entry* entry = nullptr;
    {
      tarnix_internal::MutexLock hold(spares.mutex);
      if (spares.first != nullptr && Try(spares.first, me) == Attempt::kAcquired) {
        entry = spares.first;
        spares.first = entry->nextSpare_;
        entry->nextSpare_ = nullptr;
      }
    }
    if (entry == nullptr) {
      entry = new Entry();
      entry->spares_ = &spares;
      entry->owner.store(me, std::memory_order_relaxed);  // nobody else can see it yet
    }
    try {
      entry->name_.assign(name.data(), name.size());
    } catch (...) {
      entry->refs_.store(0, std::memory_order_relaxed);
      MarkRemovedAndRelease(entry);
      Retire(entry);
      throw;
    }
    SetObject(entry, nullptr);
    ResetShares(entry);
    entry->hash_.store(HashTag(hash), std::memory_order_relaxed);
    entry->removed_.store(false, std::memory_order_relaxed);
    // Last: from here a lookup's RefIfLive may succeed on it.
    entry->refs_.store(1, std::memory_order_release);
    return entry;
  }

  // Gives back an entry that Take returned and that was never filed: it is let go as a
  // destroyed entry, and its table reference dropped.
  template <class Entry>
  static void GiveBack(Entry* entry) {
    MarkRemovedAndRelease(entry);
    Unref(entry);
  }

  template <class Entry>
  static Entry* NextSpare(Entry* entry) {
    return entry->nextSpare_;
  }

  template <class Entry>
  static std::string_view Name(const Entry* entry) {
    return entry->name_;
  }

  // True when the entry's name may have this hash: the entry keeps only the hash's low 32
  // bits, which is enough for the unlocked test that picks a candidate (the check under the
  // entry lock compares the name itself) and lets the tag share the hit's cache line.
  template <class Entry>
  static bool HashMatches(const Entry* entry, size_t hash) {
    return entry->hash_.load(std::memory_order_relaxed) == HashTag(hash);
  }

  template <class Entry>
  static bool IsRemoved(const Entry* entry) {
    return entry->removed_.load(std::memory_order_relaxed);
  }

  // Whether the name-table element of the entry's current object refers to this entry, so
  // that the object's return, which looks the object up there, would reach it. Set only by
  // SetNameToEntry (with the element's name shard lock and the entry lock held), and only when
  // the object it files is the one the entry holds; cleared whenever the entry's object is
  // replaced (SetObject, by the holder) and whenever an element stops referring to the entry
  // (NameElement::DropEntry, under that element's name shard lock, by any thread). So it never
  // reads true while the name table would not lead the entry's object to this entry: a filing
  // that stops between the object's store and its element (a GetObject call that throws, or
  // whose second answer is another object) leaves it false. It may read false while the
  // element does refer to the entry (an entry that several elements refer to, one of which
  // let go): the reader then takes the name table's way, which is exact.
  // REQUIRES: for a reader, the entry lock.
  template <class Entry>
  static bool IsNamed(const Entry* entry) {
    return entry->named_.load(std::memory_order_relaxed);
  }
  template <class Entry>
  static void SetNamed(Entry* entry, bool named) {
    entry->named_.store(named, std::memory_order_relaxed);
  }

  // Puts `object` (or none) into the entry; it reads as not named until SetNameToEntry files
  // the object's element to it. Every store of an entry's object by the library goes through
  // here, and notes in plainHooks_ whether the object's hooks are the library's defaults
  // (store/plain-hooks.h): the note names the object it was found for, so a host that stores
  // another object in the public field, from a hook say, has that object's hooks called.
  // REQUIRES: the calling thread holds the entry lock.
  template <class Entry>
  static void SetObject(Entry* entry, decltype(Entry::object) object) {
    entry->object = object;
    entry->plainHooks_ = tarnix_internal::HasPlainHooks(object) ? object : nullptr;
    SetNamed(entry, false);
  }

  // True when the entry's object is the one whose hooks were found to be the defaults when it
  // was stored: its hooks do nothing, and need not be called. One compare on the hot line, no
  // read of the object. REQUIRES: the calling thread holds the entry lock; the entry holds an
  // object.
  template <class Entry>
  static bool HooksArePlain(const Entry* entry) {
    return static_cast<const void*>(entry->object) == entry->plainHooks_;
  }

  // The hooks a hit, a checkout and the last give-back run, each skipped for an object whose
  // hooks are the defaults. REQUIRES: the calling thread holds the entry lock; the entry holds
  // an object.
  static void RunOnShare(RPReadOnlyPoolEntry* entry) {
    if (!HooksArePlain(entry)) entry->object->OnShare();
  }
  static void RunOnRelease(RPReadOnlyPoolEntry* entry) {
    if (!HooksArePlain(entry)) entry->object->OnRelease();
  }
  static void RunOnCheckout(RPRWUniquePoolEntry* entry) {
    if (!HooksArePlain(entry)) entry->object->OnCheckout();
  }

  // True when the entry, whose lock the caller holds, is filed under `name`. Compared without
  // memcmp, whose wide loads would read past a short name's inline text into the entry's next
  // cache line.
  template <class Entry>
  static bool IsFiledAs(const Entry* entry, std::string_view name) {
    return !IsRemoved(entry) && entry->name_.size() == name.size() &&
           tarnix_internal::SameText(entry->name_.data(), name.data(), name.size());
  }

  // REQUIRES: the caller can reach the entry safely (see refs_ above).
  template <class Entry>
  static void Ref(Entry* entry) {
    entry->refs_.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes a reference unless the count is zero (the entry is spare, or about to be): for a
  // thread that found the entry without a lock. True when taken; the entry then keeps its
  // name until the reference is dropped.
  template <class Entry>
  static bool RefIfLive(Entry* entry) {
    int32_t refs = entry->refs_.load(std::memory_order_relaxed);
    while (refs > 0) {
      if (entry->refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Drops one reference; puts the entry on the spare list with the last one.
  template <class Entry>
  static void Unref(Entry* entry) {
    if (entry->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Retire(entry);
  }

  // One attempt at the lock; never waits.
  template <class Entry>
  static Attempt Try(Entry* entry, int64_t me) {
    int64_t current = entry->owner.load(std::memory_order_relaxed);
    if (current == me) return Attempt::kHeldAlready;
    if (current != NO_OWNER) return Attempt::kBusy;
    return entry->owner.compare_exchange_strong(current, me, std::memory_order_acquire,
                                                std::memory_order_relaxed)
               ? Attempt::kAcquired
               : Attempt::kBusy;
  }

  // As Try, for a caller that most likely does not hold the lock yet (an acquire by name): the
  // swap comes first, so that a lock word last written on another core costs one transfer of
  // its line rather than two (a read for a shared copy, then the swap's claim to it).
  template <class Entry>
  static Attempt Claim(Entry* entry, int64_t me) {
    int64_t current = NO_OWNER;
    if (entry->owner.compare_exchange_strong(current, me, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return Attempt::kAcquired;
    }
    return current == me ? Attempt::kHeldAlready : Attempt::kBusy;
  }

  // True if the calling thread holds the lock after one attempt (also when it held it before).
  template <class Entry>
  static bool TryAcquire(Entry* entry, int64_t me) {
    return Try(entry, me) != Attempt::kBusy;
  }

  // Takes the lock, waiting while another thread holds it: spins for a while (Spin), then
  // sleeps until a release wakes it, or until `deadline` (absolute, timeget()'s clock; null:
  // no limit; one already past: no wait at all). True when the caller holds the lock; false
  // when the time ran out first, or when the gate of `pass` (null or gateless: none) closed
  // before or while it slept (wait-gate.h; the pass then says closed()). REQUIRES: the entry
  // cannot be reused meanwhile (the caller holds a reference or a lock that keeps it) and the
  // caller holds no shard lock. `spin` false: the caller has spun already.
  template <class Entry>
  static bool Acquire(Entry* entry, int64_t me, const TimeValue* deadline = nullptr,
                      bool spin = true, SleepObserver* observer = nullptr,
                      tarnix_internal::WaitPass* pass = nullptr) {
    if (TryAcquire(entry, me)) return true;
    if (deadline != nullptr && tarnix_internal::DeadlinePassed(*deadline)) return false;
    if (spin && Spin(entry, me)) return true;
    tarnix_internal::WaitGate* const gate = pass != nullptr ? pass->gate() : nullptr;
    if (gate != nullptr && !gate->Enter(*pass, entry->condVar)) {  // closed: no sleep at all
      pass->GaveUp();
      return false;
    }
    if (observer != nullptr) observer->Asleep();
    bool logBarrierFailure = false;
    bool acquired = Sleep(entry, me, deadline, observer, gate, logBarrierFailure);
    if (logBarrierFailure) tarnix_internal::LogSleeperBarrierFailure();
    if (gate != nullptr && gate->Woke(*pass)) {
      // Closed while it slept: it gives up, and lets go of a lock it got meanwhile (which
      // wakes the next sleeper, as any release does).
      if (acquired) Release(entry);
      acquired = false;
      pass->GaveUp();
    }
    if (observer != nullptr) observer->Awake(acquired);
    return acquired;
  }

  // The spinning part of an acquire, for a holder that lets go soon: true when the lock was
  // taken. Looks at the lock with exponential backoff, so that on a hot name the waiters
  // leave it to the thread whose core holds its cache line, which then serves one hold after
  // another instead of handing the line from core to core after every short hold. Gives up
  // after kSpinPauses pauses (some microseconds) and kYields yields. Touches nothing
  // but the owner word, so it may run on an entry reached without a reference: its memory
  // stays an entry of the same kind for the store's whole life.
  template <class Entry>
  static bool Spin(Entry* entry, int64_t me) {
    int pauses = 1;
    for (int spent = 0; spent < kSpinPauses; spent += pauses) {
      for (int i = 0; i < pauses; ++i) tarnix_internal::CpuRelax();
      if (pauses < kMaxPauses) pauses *= 2;
      if (entry->owner.load(std::memory_order_relaxed) == NO_OWNER && TryAcquire(entry, me)) {
        return true;
      }
    }
    for (int yield = 0; yield < kYields; ++yield) {
      sched_yield();
      if (entry->owner.load(std::memory_order_relaxed) == NO_OWNER && TryAcquire(entry, me)) {
        return true;
      }
    }
    return false;
  }

  // Frees the lock; wakes one sleeper if there is any. REQUIRES: the calling thread holds it.
  // With plain releases (store/release-barrier.h) the store is a release store and the look
  // at waiters_ a plain load, which the processor may run before the store is visible: the
  // first sleeper's process barrier covers that. Only when a sleeper is counted does the
  // release fence before it reads woken_, which a woken sleeper clears before it tries again
  // (the fence and that sleeper's locked try order the two, as the sequentially consistent
  // accesses of the other mode do).
  template <class Entry>
  static void Release(Entry* entry) {
    if (tarnix_internal::PlainReleases()) {
      entry->owner.store(NO_OWNER, std::memory_order_release);
      // Keeps the compiler from moving the load above the store.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (__builtin_expect(entry->waiters_.load(std::memory_order_relaxed) == 0, 1)) return;
      std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
      entry->owner.store(NO_OWNER, std::memory_order_seq_cst);
      if (entry->waiters_.load(std::memory_order_seq_cst) == 0) return;
    }
    // A sleeper woken earlier that has not yet run will try the lock and, failing, leave the
    // next wake-up to the holder that beat it; one pending wake-up is enough.
    if (!entry->woken_.load(std::memory_order_seq_cst)) WakeOne(entry);
  }

  // Ends the entry's life in its table: marks it removed and releases it, so that every
  // thread still about to acquire it lets it go and searches the table again. The caller
  // takes it out of its shard (and order index) under the shard lock, before or after this,
  // and drops the table's reference after both.
  // REQUIRES: the calling thread holds the entry lock and the entry's shard lock.
  template <class Entry>
  static void MarkRemovedAndRelease(Entry* entry) {
    entry->removed_.store(true, std::memory_order_relaxed);
    Release(entry);  // its release store publishes the mark to the next holder
  }

 private:
  static uint32_t HashTag(size_t hash) { return static_cast<uint32_t>(hash); }
  static bool TimeBefore(const TimeValue& a, const TimeValue& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
  static void ResetShares(RPReadOnlyPoolEntry* entry) { entry->shareCount = 0; }
  static void ResetShares(RPRWUniquePoolEntry* /*entry*/) {}

  // The part of a release that found a sleeper counted and no wake-up pending, and the
  // sleeping part of Acquire: defined in store/entry-lock-sleep.h.
  template <class Entry>
  __attribute__((noinline)) static void WakeOne(Entry* entry);
  template <class Entry>
  static bool Sleep(Entry* entry, int64_t me, const TimeValue* deadline, SleepObserver* observer,
                    const tarnix_internal::WaitGate* gate, bool& logBarrierFailure);

  // The end of a polling sleeper's next wait: kSleeperPollNanoseconds from now.
  static TimeValue PollStepEnd() {
    TimeValue end = timeget();
    end.nsec += tarnix_internal::kSleeperPollNanoseconds;
    if (end.nsec >= 1000000000) {
      end.nsec -= 1000000000;
      ++end.sec;
    }
    return end;
  }

  template <class Entry>
  static void Retire(Entry* entry) {
    auto* spares = static_cast<SpareEntries<Entry>*>(entry->spares_);
    if (spares == nullptr) {  // not made by Take: nobody else can reach it
      delete entry;
      return;
    }
    tarnix_internal::MutexLock hold(spares->mutex);
    entry->nextSpare_ = spares->first;
    spares->first = entry;
  }
};

template <class Entry>
SpareEntries<Entry>::~SpareEntries() NO_THREAD_SAFETY_ANALYSIS {
  while (Entry* entry = first) {
    first = RPEntryAccess::NextSpare(entry);
    delete entry;
  }
}

#include "store/entry-lock-sleep.h"  // IWYU pragma: export

#endif  // TARNIX_SRC_STORE_ENTRY_LOCK_H_
