// Lives: counts the constructions and deletions of a test's pooled values, so that a test can
// say how many are alive and catch an object deleted twice or never; LifeCounted, a value that
// counts itself in one.
#ifndef TARNIX_TESTS_SUPPORT_LIVES_H_
#define TARNIX_TESTS_SUPPORT_LIVES_H_

#include <atomic>

namespace tarnix_test {

struct Lives {
  std::atomic<int> built{0};
  std::atomic<int> destroyed{0};
  int alive() const { return built.load() - destroyed.load(); }
};

// A pooled value that counts itself in a Lives: built when made, destroyed when deleted.
struct LifeCounted {
  explicit LifeCounted(Lives* l) : lives(l) { ++lives->built; }
  LifeCounted(const LifeCounted&) = delete;
  ~LifeCounted() { ++lives->destroyed; }
  Lives* lives;
};

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_LIVES_H_
