// The tarnix::PoolError that a call throws (its code, or its code and message), for tests of
// the typed layer's errors.
#ifndef TARNIX_TESTS_SUPPORT_POOL_ERROR_H_
#define TARNIX_TESTS_SUPPORT_POOL_ERROR_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarnix/pool.h"

namespace tarnix_test {

// Runs `call` and returns the PoolError code it threw; fails the test if it threw none.
inline tarnix::Errc CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const tarnix::PoolError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no PoolError thrown";
  return tarnix::Errc::kRefused;
}

// A PoolError's code and message.
struct Thrown {
  tarnix::Errc code = tarnix::Errc::kRefused;
  std::string what;
};

// Runs `call` and returns the PoolError it threw; fails the test if it threw none.
inline Thrown ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const tarnix::PoolError& e) {
    return Thrown{e.code(), e.what()};
  }
  ADD_FAILURE() << "no PoolError thrown";
  return Thrown{};
}

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_POOL_ERROR_H_
