// A gate that a layer's acquires of entry locks go through, so that the layer can end every one
// of them that sleeps when it goes away: the typed layer's ~Pool closes its gate, which wakes
// each of its callers asleep on a name's lock (a CheckOut waiting for another thread's
// checkout, a Share waiting for another thread's build) and makes them give up, then waits
// until each has let go of everything of the pool.
//
// Who takes part. An acquire made with a pass (WaitPass, on the caller's stack) of an
// open gate; acquires of the raw interface carry none and never see a gate. Only the sleeping
// part of an acquire looks at the gate: a hit, a free lock, a spin that gets the lock read
// nothing of it and write nothing, so the gate costs the hit path nothing.
//
// The protocol, for one pass P of gate G and the entry E it sleeps for:
//  1. enter: before P's thread sleeps for E, it lists P with G (under G.mutex_, with E's
//     condition variable); if G is closed it does not sleep and its acquire ends at once.
//  2. asleep: in E's sleeping loop (entry-lock.h), under E's mutex, every failed try of the
//     lock is followed by a look at G's closed mark; set, the sleeper gives up as a sleeper
//     whose deadline passed does after its last try (so no wake-up meant for another sleeper
//     is lost: the try that failed means a holder is there to wake the next one).
//  3. woken: after the sleep P's thread takes E off P (under G.mutex_); if G is closed by
//     then, the acquire ends as given up, and a lock it got meanwhile is released first
//     (a release like any other, which wakes the next sleeper).
//  4. left: P's destructor, which runs after the caller's last touch of the pool, takes P off
//     G's list and wakes the closer when the list is empty.
// Close (the closer): under G.mutex_ sets the closed mark, then for each listed pass that
// sleeps takes its condition variable's mutex and wakes every sleeper there (so a sleeper
// that looked at the mark before it was set is inside its wait, and wakes; one that looks
// after sees it). Other sleepers of the same entry (the raw interface's) wake too, which to
// them is a spurious wake-up: they try the lock and sleep again. Then the closer waits until
// the list is empty.
//
// Lock order: G.mutex_, then an entry's condition variable mutex. A pass's thread takes
// G.mutex_ only while it holds no entry mutex and no shard lock. Entries are never freed
// before their store, and a listed pass's entry is referenced by its sleeper, so the closer's
// look at a listed entry's mutex is a look at a live entry. src/store/entry-lock.pml models
// steps 1 to 3 with the closer (-DGATE).
//
// Header-only and in the platform folder, beside sleep-observer.h, so that the store (whose
// entry lock sleeps through it) and the typed layer (which owns a gate) both include it
// downward.
#ifndef TARNIX_SRC_PLATFORM_WAIT_GATE_H_
#define TARNIX_SRC_PLATFORM_WAIT_GATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tarnix/platform.h"

namespace tarnix_internal {

class WaitGate;

// One call's passage through a gate, from before its acquire to after its last touch of the
// pool (its destructor, step 4). A pass without a gate takes no part.
class WaitPass {
 public:
  explicit WaitPass(WaitGate* gate) : gate_(gate) {}
  inline ~WaitPass();
  WaitPass(const WaitPass&) = delete;
  WaitPass& operator=(const WaitPass&) = delete;

  WaitGate* gate() const { return gate_; }
  // True when the acquire made with this pass gave up because the gate closed.
  bool closed() const { return closed_; }
  // Marks it so; by the acquire, on the pass's own thread.
  void GaveUp() { closed_ = true; }

 private:
  friend class WaitGate;
  WaitGate* const gate_;
  bool listed_ = false;  // on the gate's list; changed under gate_->mutex_
  bool closed_ = false;  // written by the pass's own thread only
  // Set by Enter (so that a call that never sleeps writes only the two fields above).
  CondVar* sleepingOn_;  // guarded by gate_->mutex_
  WaitPass* next_;       // guarded by gate_->mutex_
  WaitPass* prev_;       // guarded by gate_->mutex_
};

class WaitGate {
 public:
  using Pass = WaitPass;

  WaitGate() = default;
  WaitGate(const WaitGate&) = delete;
  WaitGate& operator=(const WaitGate&) = delete;

  // Read by a sleeper under its entry's mutex (step 2); set once, by Close.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Step 1: false when the gate is closed (the caller does not sleep then).
  bool Enter(Pass& pass, CondVar& sleepOn) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (!pass.listed_) {
      pass.listed_ = true;
      pass.prev_ = nullptr;
      pass.next_ = first_;
      if (first_ != nullptr) first_->prev_ = &pass;
      first_ = &pass;
      ++listed_;
    }
    pass.sleepingOn_ = &sleepOn;
    return true;
  }
  // Step 3, first half: the sleep is over; true when the gate has closed meanwhile.
  bool Woke(Pass& pass) {
    std::lock_guard<std::mutex> hold(mutex_);
    pass.sleepingOn_ = nullptr;
    return closed_.load(std::memory_order_relaxed);
  }

  // Closes the gate and wakes every listed sleeper; returns how many were asleep. Later
  // acquires with a pass give up at once.
  int Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_.store(true, std::memory_order_release);
    int asleep = 0;
    for (Pass* pass = first_; pass != nullptr; pass = pass->next_) {
      if (CondVar* sleepOn = pass->sleepingOn_) {
        ++asleep;
        pthread_mutex_lock(&sleepOn->mutex);
        sleepOn->SignalAll();
        pthread_mutex_unlock(&sleepOn->mutex);
      }
    }
    return asleep;
  }
  // How many passes are still listed after waiting for them to leave for at most `wait`.
  int WaitForLeaving(std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    left_.wait_for(hold, wait, [this] { return listed_ == 0; });
    return listed_;
  }

 private:
  friend class WaitPass;
  // Step 4.
  void Leave(Pass& pass) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (pass.prev_ != nullptr) {
      pass.prev_->next_ = pass.next_;
    } else {
      first_ = pass.next_;
    }
    if (pass.next_ != nullptr) pass.next_->prev_ = pass.prev_;
    pass.listed_ = false;
    if (--listed_ == 0 && closed_.load(std::memory_order_relaxed)) left_.notify_all();
  }

  std::mutex mutex_;  // guards the list and the passes' list fields; before any entry mutex
  std::atomic<bool> closed_{false};
  Pass* first_ = nullptr;  // the listed passes; guarded by mutex_
  int listed_ = 0;         // how many; guarded by mutex_
  std::condition_variable left_;
};

WaitPass::~WaitPass() {
  if (listed_) gate_->Leave(*this);
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_PLATFORM_WAIT_GATE_H_
