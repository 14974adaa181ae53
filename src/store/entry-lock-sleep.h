// The sleeping side of the entry lock: how a waiter that has spun out sleeps on the entry's
// condition variable, and how a release wakes one sleeper (the rules are those at the top of
// store/entry-lock.h). Part of store/entry-lock.h, which includes it at its end; include that
// header, not this one.
#ifndef TARNIX_SRC_STORE_ENTRY_LOCK_SLEEP_H_
#define TARNIX_SRC_STORE_ENTRY_LOCK_SLEEP_H_

#ifndef TARNIX_SRC_STORE_ENTRY_LOCK_H_
#error "include store/entry-lock.h, which includes this header"
#endif

// Scoped hold of a pthread mutex (the entry's condition-variable mutex, here).
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexHold() { pthread_mutex_unlock(&mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// The part of a release that found a sleeper counted and no wake-up pending: out of line,
// since a release normally ends before it.
template <class Entry>
void RPEntryAccess::WakeOne(Entry* entry) {
  MutexHold hold(entry->condVar.mutex);
  // Under the mutex every counted sleeper is inside its wait or out of it for a long-wait
  // look, which ends by taking the mutex again, clearing woken_ and trying the lock (free
  // since the release's store, unless another thread took it, whose release wakes again). So
  // a count that is not zero means that the signal reaches a sleeper or that a looker
  // tries after this store, and either clears woken_; without that re-check, a sleeper
  // that took the lock meanwhile and left would leave woken_ set for nobody, and every
  // later release would skip its wake-up.
  if (entry->waiters_.load(std::memory_order_relaxed) != 0 &&
      !entry->woken_.load(std::memory_order_relaxed)) {
    entry->woken_.store(true, std::memory_order_seq_cst);
    entry->condVar.Signal();
  }
}

// The sleeping part of Acquire: on condVar, under its mutex (the rules at the top of
// store/entry-lock.h). With a gate, a failed try is followed by a look at the gate's mark: once it
// is closed the sleeper gives up instead of waiting again (wait-gate.h, step 2).
template <class Entry>
bool RPEntryAccess::Sleep(Entry* entry, int64_t me, const TimeValue* deadline,
                          SleepObserver* observer, const tarnix_internal::WaitGate* gate,
                          bool& logBarrierFailure) {
  MutexHold hold(entry->condVar.mutex);
  const int32_t before = entry->waiters_.fetch_add(1, std::memory_order_seq_cst);
  // With plain releases, the sleeper that raised the count from 0 runs the process barrier
  // before its first try (store/release-barrier.h); the mutex holds it until the barrier is
  // done, so any sleeper counted after it (which finds the count above 0 and runs none)
  // tries only once every release that could miss the count has its store visible. Once a
  // barrier failed anywhere, sleepers poll instead.
  bool poll = false;
  if (tarnix_internal::PlainReleases()) {
    poll = tarnix_internal::g_sleepersPoll.load(std::memory_order_relaxed) ||
           (before == 0 && !tarnix_internal::SleeperBarrier(logBarrierFailure));
  }
  bool acquired = false;
  for (;;) {
    int64_t expected = NO_OWNER;
    if (entry->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) {
      acquired = true;
      break;
    }
    // Given up after a failed try, so the holder that beat this try wakes the next sleeper.
    if (gate != nullptr && gate->Closed()) break;
    TimeValue look;
    bool looks = observer != nullptr && observer->NextLook(&look) &&
                 (deadline == nullptr || TimeBefore(look, *deadline));
    const TimeValue* until = looks ? &look : deadline;
    // A polling sleeper waits a short step at most, then tries again like a woken one.
    TimeValue step;
    bool steps = false;
    if (poll) {
      step = PollStepEnd();
      if (until == nullptr || TimeBefore(step, *until)) {
        until = &step;
        steps = true;
        looks = false;
      }
    }
    const bool inTime =
        until == nullptr ? (entry->condVar.Wait(), true) : entry->condVar.WaitUntil(*until);
    // Whoever returns from the wait (woken, spuriously or at its deadline) ends the pending
    // wake-up before it tries the lock, so a release after a failed try wakes again.
    entry->woken_.store(false, std::memory_order_seq_cst);
    if (!inTime && steps) continue;
    if (!inTime && looks) {
      // The observer's look, outside the mutex (it may log); the loop tries the lock again.
      pthread_mutex_unlock(&entry->condVar.mutex);
      observer->Looking();
      pthread_mutex_lock(&entry->condVar.mutex);
      entry->woken_.store(false, std::memory_order_seq_cst);
      continue;
    }
    if (!inTime) {
      // Timed out. One last attempt, so that a wake-up meant for this thread is not lost
      // with the lock free: a taken lock means its holder wakes the next sleeper.
      expected = NO_OWNER;
      acquired = entry->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst);
      break;
    }
  }
  entry->waiters_.fetch_sub(1, std::memory_order_relaxed);
  return acquired;
}

#endif  // TARNIX_SRC_STORE_ENTRY_LOCK_SLEEP_H_
