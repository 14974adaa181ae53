// The watch over an acquire that sleeps: its wait statistics, the note of what the thread
// waits for (for the held-names report and the cycle check), and the long-wait warnings.
#include <new>
#include <string>
#include <vector>

#include "diagnostics/internal.h"
#include "diagnostics/pool-diagnostics.h"
#include "platform/module-log.h"

namespace tarnix_internal {

// Publishes a wait for one entry in the calling thread's own block, under that block's mutex, so
// that other threads' cycle searches can follow it. The pointer is set last: copying the name may
// throw, and then waitingFor keeps its earlier value instead of pairing a new entry with an old
// name.
void PoolDiagnostics::NoteWaiting(const void* entry, bool readOnly, std::string_view name) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  try {
    std::lock_guard<std::mutex> hold(block->mutex);
    block->waitingName.assign(name.data(), name.size());
    block->waitingReadOnly = readOnly;
    block->waitingFor = entry;
  } catch (const std::bad_alloc&) {
  }
}

// Ends either form of wait, for one entry or for any of several. FindCycleFrom takes a block with
// neither as a running thread, so a note left behind would feed stale links into other threads'
// searches.
void PoolDiagnostics::NoteAwake() {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(block->mutex);
  block->waitingFor = nullptr;
  block->waitingAny.clear();
  block->waitingAnyNames.clear();
}

void PoolDiagnostics::NoteWaitingForAny(const std::vector<const void*>& entries,
                                        const std::vector<std::string>& names,
                                        const char* operation) {
  if (!Tracking()) return;
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  try {
    {
      // Released before the search below, which locks other holders' blocks one at a time. Two
      // threads searching at once with their own mutex held could block each other.
      std::lock_guard<std::mutex> hold(block->mutex);
      block->waitingFor = nullptr;
      block->waitingAny = entries;
      block->waitingAnyNames = names;
    }
    if (!Checked()) return;
    // Empty as soon as one entry is free or one holder can still run, since any single entry is
    // enough to end this wait.
    const std::string cycle = FindCycleFrom(GetMyThreadID(), entries, names);
    if (!cycle.empty()) {
      warning(operation, "Threads wait for each other's names in a cycle: %s.\n", cycle.c_str());
    }
  } catch (const std::bad_alloc&) {
  }
}

// State 0 reports a wait that goes on, with the holder of each entry; 1 reports that it succeeded;
// other values report that it was given up.
void PoolDiagnostics::WarnWaitForAny(const std::vector<const void*>& entries,
                                     const std::vector<std::string>& names, const std::string& what,
                                     int64_t waitedNs, int state) {
  try {
    const long long me = static_cast<long long>(GetMyThreadID());
    if (state != 0) {
      warning("ResourcePool (wait)", "Thread %lld %s %s after waiting %lld ms.\n", me,
              state == 1 ? "got" : "stopped waiting for", what.c_str(), Ms(waitedNs));
      return;
    }
    const int64_t now = NowNs();
    std::string holders;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!holders.empty()) holders += "; ";
      holders += "RWUnique '" + names[i] + "'";
      // A null entry is listed as free, like one without an owner. Owners are read without a lock,
      // so the list describes a moment and not a fixed state.
      const int64_t holder = entries[i] != nullptr ? OwnerOf(entries[i], false) : NO_OWNER;
      if (holder == NO_OWNER) {
        holders += " free";
        continue;
      }
      holders += " held by thread " + std::to_string(holder);
      // HoldSince gives -1 when the holder has no record of this entry; the duration is then left
      // out.
      const int64_t since = HoldSince(holder, entries[i]);
      if (since >= 0) holders += " for " + std::to_string(Ms(now - since)) + " ms";
    }
    warning("ResourcePool (wait)", "Thread %lld has waited %lld ms for %s (%s).\n", me,
            Ms(waitedNs), what.c_str(), holders.c_str());
  } catch (const std::bad_alloc&) {
  }
}

// The start time and threshold are set before the tracking test, because NextLook and Awake use
// them with tracking off too. The wait is noted before the search: when two threads block on each
// other at the same time, the later one can then find the earlier one's note.
void WaitWatch::Asleep() {
  startNs_ = NowNs();
  thresholdNs_ = diagnostics_.LongWaitNs();
  if (!diagnostics_.Tracking()) return;
  diagnostics_.NoteWaiting(entry_, readOnly_, name_);
  if (!diagnostics_.Checked()) return;
  try {
    const std::string cycle = diagnostics_.FindCycle(entry_, readOnly_, name_);
    if (!cycle.empty()) {
      warning("ResourcePool (wait)", "Threads wait for each other's names in a cycle: %s.\n",
              cycle.c_str());
    }
  } catch (const std::bad_alloc&) {
  }
}

// Deadlines count from the start of the wait. With a threshold of 100 ms, no warnings gives 100 ms
// and three give 400 ms. Without a threshold it returns false and leaves `at` untouched.
bool WaitWatch::NextLook(TimeValue* at) {
  if (thresholdNs_ <= 0) return false;
  const int64_t ns = startNs_ + (warnings_ + 1) * thresholdNs_;
  *at = TimeValue{ns / 1'000'000'000, ns % 1'000'000'000};
  return true;
}

// A look at 350 ms with a 100 ms threshold sets warnings_ to 3, so the next one is due at 400 ms.
void WaitWatch::Looking() {
  const int64_t now = NowNs();
  if (now - startNs_ < (warnings_ + 1) * thresholdNs_) return;  // woke a little early
  // One warning per look, however late the look ran (a thread kept off the processor past
  // several thresholds warns once, not once per threshold it missed).
  warnings_ = static_cast<int>((now - startNs_) / thresholdNs_);
  const int64_t holder = owner_->load(std::memory_order_relaxed);
  const std::string what = std::string(KindName(readOnly_)) + " name '" + std::string(name_) + "'";
  if (holder == NO_OWNER) {
    warning("ResourcePool (wait)", "Thread %lld has waited %lld ms for %s, which is free now.\n",
            static_cast<long long>(GetMyThreadID()), Ms(now - startNs_), what.c_str());
    return;
  }
  const int64_t since = diagnostics_.HoldSince(holder, entry_);
  if (since < 0) {
    warning("ResourcePool (wait)",
            "Thread %lld has waited %lld ms for %s, held by thread %lld (within a call).\n",
            static_cast<long long>(GetMyThreadID()), Ms(now - startNs_), what.c_str(),
            static_cast<long long>(holder));
    return;
  }
  warning("ResourcePool (wait)",
          "Thread %lld has waited %lld ms for %s, held by thread %lld for %lld ms.\n",
          static_cast<long long>(GetMyThreadID()), Ms(now - startNs_), what.c_str(),
          static_cast<long long>(holder), Ms(now - since));
}

void WaitWatch::Awake(bool acquired) {
  const int64_t waited = NowNs() - startNs_;
  diagnostics_.Count(readOnly_ ? kReadOnlyWaits : kRWUniqueWaits);
  diagnostics_.Count(readOnly_ ? kReadOnlyWaitNs : kRWUniqueWaitNs, waited);
  // The bucket counter is found by adding WaitBucket's index to the first bucket of the kind, so
  // each kind's bucket counters must stay contiguous and in order.
  if (diagnostics_.Counting()) {
    diagnostics_.Count(static_cast<Counter>(
        (readOnly_ ? kReadOnlyWaitBuckets : kRWUniqueWaitBuckets) + WaitBucket(waited)));
  }
  if (diagnostics_.Tracking()) diagnostics_.NoteAwake();
  // The closing message appears only for a wait that was already warned about; short waits end
  // silently.
  if (warnings_ == 0) return;
  const std::string name(name_);
  warning("ResourcePool (wait)", "Thread %lld %s %s name '%s' after waiting %lld ms.\n",
          static_cast<long long>(GetMyThreadID()), acquired ? "got" : "stopped waiting for",
          KindName(readOnly_), name.c_str(), Ms(waited));
}

}  // namespace tarnix_internal
