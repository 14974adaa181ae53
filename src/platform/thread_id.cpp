// GetMyThreadID: small process-unique ids for threads, handed out on a thread's first call.
#include <atomic>
#include <cstdint>

#include "tarnix/platform.h"

namespace {

// The next id to hand out. Ids start at 1 and are never reused, so they differ between any two
// threads of the process (not just live ones) and never reach -1 or the unassigned mark 0.
std::atomic<int64_t> s_next_thread_id{1};

// The calling thread's id, 0 until its first call. Constant-initialised and file-local, so a
// read is one access to static TLS (initial-exec), without a TLS wrapper call.
__attribute__((tls_model("initial-exec"))) thread_local int64_t s_my_thread_id = 0;

}  // namespace

int64_t GetMyThreadID() {
  int64_t id = s_my_thread_id;
  if (__builtin_expect(id == 0, 0)) {
    id = s_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    s_my_thread_id = id;
  }
  return id;
}
