// The entry lock of read-only and exclusive entries: acquire (after the table step), release,
// try-acquire, and destruction of an entry that other threads may still be waiting for.
//
// Guards:
//  - condVar.mutex (the entry's mutex) guards every change of owner, the removed_ mark and
//    the waiting on condVar. It is held for a few steps only; no hook, spec operation or
//    allocation runs under it, and nobody takes the pool lock while holding it.
//  - refs_ counts the table's reference plus every thread between its table step and its
//    leaving the entry. It is raised only under the pool lock while the entry stands in its
//    table, so once a destroyer (holding the pool lock) has taken the entry out of the table
//    the count can only fall, and the thread that brings it to zero frees the entry.
#ifndef TARNIX_SRC_ENTRY_LOCK_H_
#define TARNIX_SRC_ENTRY_LOCK_H_

#include <pthread.h>

#include <string>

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

// A per-thread buffer for the name of an object that is being given back. It is used only
// between the copy and the acquire of the name's entry, which runs no caller code, so nested
// use from a hook cannot disturb it; reusing its capacity keeps returns free of allocation.
inline std::string& ReturnNameBuffer() {
  thread_local std::string name;
  return name;
}

struct RPEntryAccess {
  // A fresh entry stands in no table yet; the table's reference is counted from the start.
  template <class Entry>
  static void Init(Entry* entry) {
    entry->owner.store(NO_OWNER, std::memory_order_relaxed);
    entry->object = nullptr;
    entry->refs_.store(1, std::memory_order_relaxed);
    entry->removed_ = false;
  }

  // REQUIRES: the pool lock is held and `entry` stands in its table.
  template <class Entry>
  static void Ref(Entry* entry) {
    entry->refs_.fetch_add(1, std::memory_order_relaxed);
  }

  // Drops one reference; frees the entry with the last one.
  template <class Entry>
  static void Unref(Entry* entry) {
    if (entry->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete entry;
  }

  // Takes the entry lock for `me`, waiting while another thread holds it. Returns false when
  // the entry was destroyed meanwhile: the caller must search the table again. Either way the
  // caller's reference (taken at the table step) has been dropped.
  // REQUIRES: the caller took a reference under the pool lock and no longer holds it.
  template <class Entry>
  static bool AcquireReferenced(Entry* entry, int64_t me) {
    // Only this thread ever writes `me`, so an unlocked read that sees it is exact; and while
    // this thread holds the lock nobody else can destroy the entry.
    if (entry->owner.load(std::memory_order_relaxed) == me) {
      Unref(entry);
      return true;
    }
    bool acquired;
    {
      MutexHold hold(entry->condVar.mutex);
      while (!entry->removed_ && entry->owner.load(std::memory_order_relaxed) != NO_OWNER) {
        entry->condVar.Wait();
      }
      acquired = !entry->removed_;
      if (acquired) {
        entry->owner.store(me, std::memory_order_relaxed);
      } else {
        // Pass the destroyer's wake-up on, so every waiter of a removed entry leaves.
        entry->condVar.Signal();
      }
    }
    Unref(entry);
    return acquired;
  }

  // Frees the lock and wakes one waiter. REQUIRES: the calling thread holds the lock.
  template <class Entry>
  static void Release(Entry* entry) {
    MutexHold hold(entry->condVar.mutex);
    entry->owner.store(NO_OWNER, std::memory_order_relaxed);
    entry->condVar.Signal();
  }

  // Takes the lock if it is free; true if the calling thread holds it afterwards (also when
  // it held it before). Never waits for the lock, only for the entry's mutex.
  template <class Entry>
  static bool TryAcquire(Entry* entry, int64_t me) {
    MutexHold hold(entry->condVar.mutex);
    if (entry->owner.load(std::memory_order_relaxed) == NO_OWNER) {
      entry->owner.store(me, std::memory_order_relaxed);
    }
    return entry->owner.load(std::memory_order_relaxed) == me;
  }

  // Ends the entry's life in its table: releases the lock with the removed mark set, so that
  // every thread waiting for it (or about to) leaves and searches the table again, then drops
  // the table's reference. The caller erases the table element afterwards, still under the
  // pool lock, without touching the entry.
  // REQUIRES: the pool lock is held and the calling thread holds the entry lock.
  template <class Entry>
  static void ReleaseAndDestroy(Entry* entry) {
    {
      MutexHold hold(entry->condVar.mutex);
      entry->removed_ = true;
      entry->owner.store(NO_OWNER, std::memory_order_relaxed);
      entry->condVar.Signal();
    }
    Unref(entry);
  }
};

#endif  // TARNIX_SRC_ENTRY_LOCK_H_
