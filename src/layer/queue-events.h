// The steps of a CheckOutOneOf group's books and fair queue, reported to a program that asks
// for them, so that a test can check the order in which waiters are served against the order
// in which the layer queued them (the moment each wait began, as the layer sees it), exactly
// and under any load.
//
// The report goes to tarnix_queue_event if the program defines it (a test does): a weak
// reference, left undefined by the library and everything else, so that without it each step
// costs one test of a constant address. Every step is reported by the thread that makes it,
// under the group's mutex (Group::mutex), so the calls for one group come in the order of
// the steps themselves; the function must not call the pool.
#ifndef TARNIX_SRC_LAYER_QUEUE_EVENTS_H_
#define TARNIX_SRC_LAYER_QUEUE_EVENTS_H_

#include <cstddef>

// The steps. `waiter` identifies a queued caller (its record's address) from kQueued until
// kGranted or kLeft; null for kTaken.
enum TarnixQueueEvent : int {
  kTarnixQueueTaken = 0,    // a caller took a free slot off the books (none queued, or unfair)
  kTarnixQueueQueued = 1,   // a caller found no free slot, or others queued: it queues last
  kTarnixQueueGranted = 2,  // a give-back handed its slot to this waiter, the queue's first
  kTarnixQueueLeft = 3,     // this waiter's time ran out (or the pool closed): it left
};

// `group` identifies the group; `freeSlots` is how many slots are on its books after the step.
extern "C" void tarnix_queue_event(const void* group, int event, const void* waiter,
                                   size_t freeSlots) __attribute__((weak, visibility("default")));

namespace tarnix {
namespace detail {

// REQUIRES: the group's mutex is held.
inline void ReportQueueStep(const void* group, TarnixQueueEvent event, const void* waiter,
                            size_t freeSlots) {
  if (tarnix_queue_event != nullptr) tarnix_queue_event(group, event, waiter, freeSlots);
}

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_QUEUE_EVENTS_H_
