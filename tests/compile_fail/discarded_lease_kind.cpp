// EXPECT: ignoring returned value of type .tarnix::Scratch|nodiscard
// A function of the host's that returns a lease is [[nodiscard]] too: the lease classes are.
#include <tarnix/pool.h>

tarnix::Scratch<int> Take(tarnix::Pool& pool) {
  return pool.Borrow<int>("n", [] { return 0; });
}

int main() {
  tarnix::Pool pool;
  Take(pool);
  return 0;
}
