// EXPECT: the factory must be callable with no arguments
// A factory that takes an argument is stopped by a static_assert that says what is wrong.
#include <tarnix/pool.h>

int main() {
  tarnix::Pool pool;
  auto lease = pool.Share<int>("n", [](int seed) { return seed; });
  return *lease;
}
