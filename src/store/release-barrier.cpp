// The release mode of the entry locks and the sleepers' process memory barrier
// (store/release-barrier.h).
#include "store/release-barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/module-log.h"

namespace tarnix_internal {

namespace {

bool RegisterForBarrier() noexcept {
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

bool g_plainReleases = false;

void DecideReleases() noexcept {
  // Once per process, before the first entry exists: every entry's constructor passes here,
  // and a thread that reaches an entry does so after its construction.
  static const bool decided = [] {
    g_plainReleases = RegisterForBarrier();
    return true;
  }();
  (void)decided;
}

std::atomic<bool> g_sleepersPoll{false};

bool SleeperBarrier(bool& first) noexcept {
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
  // Not registered (a forked child, whose memory is new to the kernel): register again.
  if (RegisterForBarrier() &&
      syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
    return true;
  }
  first = !g_sleepersPoll.exchange(true, std::memory_order_relaxed);
  return false;
}

void LogSleeperBarrierFailure() {
  s_get_log_base()->log_nonfatal_error(
      "ResourcePool",
      "the process memory barrier failed; threads waiting for a name's lock now "
      "look at it every millisecond\n");
}

}  // namespace tarnix_internal
