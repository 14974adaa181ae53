// The entry lock of read-only and exclusive entries: acquire, release, try-acquire, and the
// end of an entry that other threads may still be about to acquire.
//
// Guards and rules, for one entry:
//  - owner is changed only by compare-and-swap from NO_OWNER to a thread's id (acquire,
//    try-acquire) and by the holder's store of NO_OWNER (release). A thread can find its own
//    id there only if it put it there, so its unlocked test "do I hold it?" is exact.
//  - object and shareCount belong to the holder; the swap (acquire order) and the release
//    store (sequentially consistent) order their accesses between successive holders.
//  - condVar.mutex guards the sleeping: a thread that must wait counts itself in waiters_
//    and then tries the swap again, all under the mutex, before it sleeps on condVar; a
//    release stores NO_OWNER first and reads waiters_ after, both sequentially consistent,
//    so either the sleeper's last try sees the lock free or the releaser sees the sleeper
//    and wakes it (it takes the mutex to do so, after the sleeper is inside Wait). The mutex
//    is held for a few steps only; nobody takes a shard lock while holding it.
//  - removed_ is set by the destroyer, which holds the lock, before its release store; a
//    thread whose swap then succeeds sees it and lets the entry go again.
//  - refs_ counts the table's reference, one per name-table element that remembers the entry,
//    and one per thread that found the entry and must wait for it after leaving the shard
//    lock. A reference is taken only by someone who can already reach the entry safely (under
//    the shard lock while the entry is filed, or through an element under the name shard's
//    lock). The last one puts the entry on its store's spare list (SpareEntries) instead of
//    freeing it: a release reads waiters_ (and may take condVar.mutex) after its store of
//    NO_OWNER, when another thread may already have taken, destroyed and let go of the
//    entry, so entry memory must stay a live entry for the store's whole life.
#ifndef TARNIX_SRC_ENTRY_LOCK_H_
#define TARNIX_SRC_ENTRY_LOCK_H_

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "tarnix/resource-pool-opaque.h"

// Scoped hold of a pthread mutex.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexHold() { pthread_mutex_unlock(&mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// The store's unused entries of one kind, reused for new names and freed with the store.
// mutex is a leaf lock: nothing else is taken while it is held.
template <class Entry>
struct SpareEntries {
  SpareEntries() = default;
  SpareEntries(const SpareEntries&) = delete;
  SpareEntries& operator=(const SpareEntries&) = delete;
  ~SpareEntries();

  std::mutex mutex;        // guards first
  Entry* first = nullptr;  // linked through nextSpare_
};

struct RPEntryAccess {
  // How long an acquire spins on a busy entry before it sleeps: a holder that only does a
  // hit's few steps lets go within this.
  static constexpr int kSpins = 256;
  static constexpr int kYields = 16;

  template <class Entry>
  static void Init(Entry* entry) {
    entry->owner.store(NO_OWNER, std::memory_order_relaxed);
    entry->object = nullptr;
    entry->refs_.store(1, std::memory_order_relaxed);  // the table's, from the start
    entry->waiters_.store(0, std::memory_order_relaxed);
    entry->removed_.store(false, std::memory_order_relaxed);
    entry->spares_ = nullptr;
    entry->nextSpare_ = nullptr;
  }

  // An entry for a new name: a spare one if the store has any, else a fresh one (which may
  // throw std::bad_alloc). A spare entry is free, unreferenced and has no waiters; only a late
  // releaser may still read waiters_, so the fields it reads are left as they are.
  template <class Entry>
  static Entry* Take(SpareEntries<Entry>& spares) {
    {
      std::lock_guard<std::mutex> hold(spares.mutex);
      if (Entry* entry = spares.first) {
        spares.first = entry->nextSpare_;
        entry->nextSpare_ = nullptr;
        entry->refs_.store(1, std::memory_order_relaxed);
        entry->removed_.store(false, std::memory_order_relaxed);
        entry->object = nullptr;
        ResetShares(entry);
        return entry;
      }
    }
    Entry* entry = new Entry();
    entry->spares_ = &spares;
    return entry;
  }

  // Gives back an entry that Take returned and that was never filed.
  template <class Entry>
  static void GiveBack(Entry* entry) {
    Retire(entry);
  }

  template <class Entry>
  static Entry* NextSpare(Entry* entry) {
    return entry->nextSpare_;
  }

  template <class Entry>
  static std::string_view Name(const Entry* entry) {
    return entry->name_;
  }

  template <class Entry>
  static void SetName(Entry* entry, std::string_view name) {
    entry->name_.assign(name.data(), name.size());
  }

  template <class Entry>
  static bool IsRemoved(const Entry* entry) {
    return entry->removed_.load(std::memory_order_relaxed);
  }

  // REQUIRES: the caller can reach the entry safely (see refs_ above).
  template <class Entry>
  static void Ref(Entry* entry) {
    entry->refs_.fetch_add(1, std::memory_order_relaxed);
  }

  // Drops one reference; frees the entry with the last one.
  template <class Entry>
  static void Unref(Entry* entry) {
    if (entry->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Retire(entry);
  }

  // One attempt: true if the calling thread holds the lock afterwards (also when it held it
  // before). Never waits.
  template <class Entry>
  static bool TryAcquire(Entry* entry, int64_t me) {
    int64_t current = entry->owner.load(std::memory_order_relaxed);
    if (current == me) return true;
    if (current != NO_OWNER) return false;
    return entry->owner.compare_exchange_strong(current, me, std::memory_order_acquire,
                                                std::memory_order_relaxed);
  }

  // Takes the lock, waiting while another thread holds it: spins briefly, then sleeps.
  // REQUIRES: the entry cannot be freed meanwhile (the caller holds a reference or a lock
  // that keeps it) and the caller holds no shard lock.
  template <class Entry>
  static void AcquireWaiting(Entry* entry, int64_t me) {
    if (TryAcquire(entry, me)) return;
    for (int spin = 0; spin < kSpins + kYields; ++spin) {
      if (spin < kSpins) {
        Pause();
      } else {
        sched_yield();
      }
      if (entry->owner.load(std::memory_order_relaxed) == NO_OWNER && TryAcquire(entry, me)) {
        return;
      }
    }
    MutexHold hold(entry->condVar.mutex);
    entry->waiters_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      int64_t expected = NO_OWNER;
      if (entry->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) break;
      entry->condVar.Wait();
    }
    entry->waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Frees the lock; wakes one sleeper if there is any. REQUIRES: the calling thread holds it.
  template <class Entry>
  static void Release(Entry* entry) {
    entry->owner.store(NO_OWNER, std::memory_order_seq_cst);
    if (entry->waiters_.load(std::memory_order_seq_cst) != 0) {
      MutexHold hold(entry->condVar.mutex);
      entry->condVar.Signal();
    }
  }

  // Ends the entry's life in its table: marks it removed and releases it, so that every
  // thread still about to acquire it lets it go and searches the table again. The caller has
  // already taken it out of its shard and order index, and drops the table's reference after.
  // REQUIRES: the calling thread holds the entry lock and the entry's shard lock.
  template <class Entry>
  static void MarkRemovedAndRelease(Entry* entry) {
    entry->removed_.store(true, std::memory_order_relaxed);
    Release(entry);  // its sequentially consistent store publishes the mark
  }

 private:
  static void ResetShares(RPReadOnlyPoolEntry* entry) { entry->shareCount = 0; }
  static void ResetShares(RPRWUniquePoolEntry* /*entry*/) {}

  template <class Entry>
  static void Retire(Entry* entry) {
    auto* spares = static_cast<SpareEntries<Entry>*>(entry->spares_);
    if (spares == nullptr) {  // not made by Take: nobody else can reach it
      delete entry;
      return;
    }
    std::lock_guard<std::mutex> hold(spares->mutex);
    entry->nextSpare_ = spares->first;
    spares->first = entry;
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    sched_yield();
#endif
  }
};

template <class Entry>
SpareEntries<Entry>::~SpareEntries() {
  while (Entry* entry = first) {
    first = RPEntryAccess::NextSpare(entry);
    delete entry;
  }
}

// A per-thread buffer for the name of an object that is being given back, used only between
// the copy and the acquire, which runs no caller code.
inline std::string& ReturnNameBuffer() {
  thread_local std::string name;
  return name;
}

#endif  // TARNIX_SRC_ENTRY_LOCK_H_
