// The hitting side of the fast-shares races: a thread that takes leases until told to stop,
// holds four at a time and checks that each is alive, gives every third batch back on a new
// thread (a lease moved off the thread that counted it), and keeps one lease in 64 in
// thread_local storage, which goes back at the thread's exit.
#ifndef TARNIX_TESTS_SUPPORT_FAST_HITTER_H_
#define TARNIX_TESTS_SUPPORT_FAST_HITTER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnix_test {

// Calls share(k) for k = 0, 1, ... until `stop`; share returns a lease of a value with an
// atomic `state` that reads Value::kAlive while the value lives. Each use of this function
// with a lambda of its own has thread_local storage of its own.
template <class Share>
void HitUntilStopped(const std::atomic<bool>& stop, Share share) {
  using Lease = decltype(share(0u));
  using Value = std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<Lease&>())>>;
  thread_local std::vector<Lease> kept;  // given back at thread exit
  std::vector<Lease> held;
  for (unsigned k = 0; !stop.load(); ++k) {
    Lease lease = share(k);
    EXPECT_EQ(lease->state.load(), Value::kAlive);
    held.push_back(std::move(lease));
    if (held.size() == 4) {
      if (k % 64 == 0) {
        kept.push_back(std::move(held.back()));
        held.pop_back();
      }
      if (k % 3 == 0) {  // given back by another thread
        std::thread([moved = std::move(held)]() mutable { moved.clear(); }).join();
      }
      for (auto& h : held) EXPECT_EQ(h->state.load(), Value::kAlive);
      held.clear();
    }
  }
}

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_FAST_HITTER_H_
