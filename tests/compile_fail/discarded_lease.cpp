// EXPECT: ignoring return value.*nodiscard
// A lease that is discarded at once would give its object back before it is used: every
// acquire is [[nodiscard]], so a build with warnings as errors refuses it.
#include <tarnix/pool.h>

#include <vector>

int main() {
  tarnix::Pool pool;
  pool.CheckOut<std::vector<int>>("rows", [] { return std::vector<int>(); });
  return 0;
}
