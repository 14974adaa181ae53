// Whether the entry locks let go with a plain release store, and the process memory barrier
// that a thread about to sleep on an entry lock runs so that such a release still sees it.
//
// A release stores NO_OWNER and then reads the entry's sleeper count. With a plain store the
// processor may let that read run before the store leaves its store buffer, so a sleeper that
// counted itself meanwhile and then tried the lock could find it still held and sleep, while
// the releaser read no sleeper and woke nobody. The first sleeper of an entry (the one that
// takes the count from 0 to 1) therefore runs the process barrier after counting itself and
// before its first try: every other thread of the process then passes a full fence, so any
// release either has its store visible to that try or reads the count after it was raised.
// The sleepers counted after it need no barrier of their own while it stays counted (see
// RPEntryAccess::Sleep). Releases pay no locked instruction; sleepers pay the barrier, which
// interrupts the processors that run the process's other threads.
//
// The mode is decided once per process, when the first entry is made: plain when the process
// could register for the expedited private barrier (membarrier), else every release is a
// sequentially consistent store followed by sequentially consistent loads (a seccomp filter
// or a kernel without the barrier).
// A barrier that fails later (a seccomp filter installed after the first entry was made) makes
// that sleeper, and every sleeper after it, wait in short timed steps and try the lock after
// each, so no wake-up is ever needed for them; it is logged once.
#ifndef TARNIX_SRC_STORE_RELEASE_BARRIER_H_
#define TARNIX_SRC_STORE_RELEASE_BARRIER_H_

#include <atomic>

namespace tarnix_internal {

// True when entry locks are let go by plain release stores. Set by DecideReleases before the
// first entry exists and never changed after, so a thread that can reach an entry reads the
// final value.
extern bool g_plainReleases;

// Decides the mode, once; called by every entry's constructor.
void DecideReleases() noexcept;

inline bool PlainReleases() { return g_plainReleases; }

// Set (never cleared) once a sleeper's barrier failed; from then on every sleeper polls.
// Read and written under an entry's condVar mutex by sleepers, so a sleeper counted after a
// failed one sees it; atomic since sleepers of different entries read it too.
extern std::atomic<bool> g_sleepersPoll;

// How long a polling sleeper waits between two tries of the lock.
constexpr int64_t kSleeperPollNanoseconds = 1000000;

// The barrier of a sleeper that took an entry's sleeper count from 0 to 1 (with plain
// releases only). False when it failed: the caller polls, and so does every sleeper after it
// (g_sleepersPoll is set); `first` is then set when this was the process's first failure,
// which the caller logs (LogSleeperBarrierFailure) once it has let the entry's mutex go.
bool SleeperBarrier(bool& first) noexcept;
void LogSleeperBarrierFailure();

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_RELEASE_BARRIER_H_
