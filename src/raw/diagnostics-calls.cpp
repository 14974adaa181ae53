// The pool facade for diagnostics: the settings, the statistics snapshot and the held-names
// report (the work is in src/diagnostics/).
#include "diagnostics/pool-diagnostics.h"
#include "store/store-state.h"
#include "tarnix/resource-pool.h"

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
  out = RPPoolStatistics{};
  if (IsClosed()) return RP_UNAVAILABLE;
  opaque->state_->diagnostics.Snapshot(out);
  return RP_SUCCESS;
}

size_t ResourcePool::HeldNames(RPHeldNameVisit visit, void* context) {
  if (IsClosed() || visit == nullptr) return 0;
  const std::vector<tarnix_internal::HoldRecord> held = opaque->state_->diagnostics.HeldNow();
  const TimeValue now = timeget();
  const int64_t nowNs = now.sec * 1'000'000'000 + now.nsec;
  for (const tarnix_internal::HoldRecord& record : held) {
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
