// The pool facade for diagnostics: the settings, the statistics snapshot and the held-names
// report (the work is in src/diagnostics/).
#include <new>
#include <string>
#include <vector>

#include "diagnostics/pool-diagnostics.h"
#include "store/store-state.h"
#include "tarnix/resource-pool.h"

// Passes public calls on to the diagnostics object in the pool's state, once the pool is known to
// be open. On a closed pool a setting is dropped, and a query answers RP_UNAVAILABLE or zero. The
// outer-wait calls serve a caller that does its own waiting for one of several exclusive names:
// BeginOuterWait notes the wait, WarnOuterWait reports on it, and EndOuterWait ends the note.
void ResourcePool::SetHoldTracking(bool on) {
  if (IsClosed()) return;
  opaque->state_->diagnostics.Set(tarnix_internal::PoolDiagnostics::kTrackHolds, on);
}

void ResourcePool::SetStatistics(bool on) {
  if (IsClosed()) return;
  opaque->state_->diagnostics.Set(tarnix_internal::PoolDiagnostics::kStatistics, on);
}

void ResourcePool::SetCheckedMode(bool on) {
  if (IsClosed()) return;
  opaque->state_->diagnostics.Set(tarnix_internal::PoolDiagnostics::kChecked, on);
}

void ResourcePool::SetLongWaitWarning(int64_t milliseconds) {
  if (IsClosed()) return;
  opaque->state_->diagnostics.SetLongWait(milliseconds);
}

RPResult ResourcePool::GetStatistics(RPPoolStatistics& out) {
  // Cleared before the closed check, so a caller that ignores the result reads default values and
  // not what was there before.
  out = RPPoolStatistics{};
  if (IsClosed()) return RP_UNAVAILABLE;
  opaque->state_->diagnostics.Snapshot(out);
  return RP_SUCCESS;
}

RPResult ResourcePool::GetWaitHistograms(RPWaitHistograms& out) {
  out = RPWaitHistograms{};
  if (IsClosed()) return RP_UNAVAILABLE;
  opaque->state_->diagnostics.Snapshot(out);
  return RP_SUCCESS;
}

size_t ResourcePool::HeldNames(RPHeldNameVisit visit, void* context) {
  if (IsClosed() || visit == nullptr) return 0;
  const std::vector<tarnix_internal::HoldRecord> held = opaque->state_->diagnostics.HeldNow();
  // One reading of the clock serves the whole list, so the ages can be compared with each other.
  // With now at 5 s and a hold noted at 3,000,000,000 ns, the visit is told 2,000,000,000 ns.
  const TimeValue now = timeget();
  const int64_t nowNs = now.sec * 1'000'000'000 + now.nsec;
  for (const tarnix_internal::HoldRecord& record : held) {
    // The name points into the local list, so a visitor that wants it after HeldNames returns must
    // copy it.
    visit(RPHeldName{record.readOnly ? "ReadOnly" : "RWUnique", record.name.c_str(), record.holder,
                     nowNs - record.sinceNs},
          context);
  }
  return held.size();
}

RPResult ResourcePool::ReportHeldNames() {
  if (IsClosed()) return RP_UNAVAILABLE;
  if (tarnix_internal::Reentered(opaque, "ResourcePool::ReportHeldNames")) return RP_UNAVAILABLE;
  opaque->state_->diagnostics.Report();
  return RP_SUCCESS;
}

namespace {

// The exclusive entries of `names` (null for a name without one yet). Exclusive entries stay
// in their table until the store goes, so the pointers stay good.
std::vector<const void*> ExclusiveEntries(ResourcePoolOpaqueState& state, const char* const* names,
                                          int count, std::vector<std::string>& texts) {
  std::vector<const void*> entries;
  for (int i = 0; i < count; ++i) {
    const tarnix_internal::HashedName name(names[i]);
    // Each name's shard is locked for its own lookup only, so two shard locks are never held
    // together and the names may come in any order.
    auto& shard = state.rwUniqueTable.ShardFor(name);
    tarnix_internal::ShardLock hold(shard.mutex);
    // A null is pushed too, which keeps entries[i] and texts[i] about the same name.
    entries.push_back(state.rwUniqueTable.Find(shard, name));
    texts.emplace_back(names[i]);
  }
  return entries;
}

}  // namespace

// Returns the long-wait limit in whole milliseconds, rounded down (1,500,000 ns gives 1), even
// when tracking is off; 0 also answers a closed pool or an empty list.
int64_t ResourcePool::BeginOuterWait(const char* const* names, int count, const char* operation) {
  if (IsClosed() || names == nullptr || count <= 0) return 0;
  tarnix_internal::PoolDiagnostics& diagnostics = opaque->state_->diagnostics;
  if (diagnostics.Tracking()) {
    try {
      std::vector<std::string> texts;
      const std::vector<const void*> entries =
          ExclusiveEntries(*opaque->state_, names, count, texts);
      diagnostics.NoteWaitingForAny(entries, texts,
                                    operation != nullptr ? operation : "ResourcePool (wait)");
    } catch (const std::bad_alloc&) {
    }
  }
  return diagnostics.LongWaitNs() / 1'000'000;
}

void ResourcePool::WarnOuterWait(const char* const* names, int count, const char* what,
                                 int64_t waitedMs, bool ended, bool acquired) {
  if (IsClosed() || names == nullptr || count <= 0) return;
  try {
    std::vector<std::string> texts;
    const std::vector<const void*> entries = ExclusiveEntries(*opaque->state_, names, count, texts);
    // The last argument is 0 while the wait goes on, 1 when it ended with a lock and 2 when it
    // ended without; `acquired` counts only once `ended` is true.
    opaque->state_->diagnostics.WarnWaitForAny(entries, texts, what != nullptr ? what : "",
                                               waitedMs * 1'000'000,
                                               ended ? (acquired ? 1 : 2) : 0);
  } catch (const std::bad_alloc&) {
  }
}

void ResourcePool::EndOuterWait() {
  if (IsClosed()) return;
  tarnix_internal::PoolDiagnostics& diagnostics = opaque->state_->diagnostics;
  if (diagnostics.Tracking()) diagnostics.NoteAwake();
}
