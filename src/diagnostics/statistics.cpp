// The statistics snapshots (the counts and the wait histograms): the sum of every thread's
// counters of one pool, and of the spill counters of threads that could not have a block of
// their own.
#include <array>

#include "diagnostics/internal.h"
#include "diagnostics/pool-diagnostics.h"
#include "platform/module-log.h"

namespace tarnix_internal {

std::array<uint64_t, kCounterCount> PoolDiagnostics::Sums() {
  std::array<uint64_t, kCounterCount> sums{};
  for (int i = 0; i < kCounterCount; ++i)
    sums[i] = spill_.counters[i].load(std::memory_order_relaxed);
  for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    for (int i = 0; i < kCounterCount; ++i) {
      sums[i] += block->counters[i].load(std::memory_order_relaxed);
    }
  }
  return sums;
}

void PoolDiagnostics::Snapshot(RPPoolStatistics& out) {
  const std::array<uint64_t, kCounterCount> sums = Sums();
  out.readOnly = RPNamedStatistics{
      sums[kReadOnlyHits],  sums[kReadOnlyMisses], sums[kReadOnlyBuilds],
      sums[kReadOnlyWaits], sums[kReadOnlyWaitNs], static_cast<int64_t>(sums[kReadOnlyObjects])};
  out.rwUnique = RPNamedStatistics{
      sums[kRWUniqueHits],  sums[kRWUniqueMisses], sums[kRWUniqueBuilds],
      sums[kRWUniqueWaits], sums[kRWUniqueWaitNs], static_cast<int64_t>(sums[kRWUniqueObjects])};
  out.rwScratch = RPScratchStatistics{
      sums[kScratchGets], sums[kScratchEmpties], sums[kScratchPuts],
      static_cast<int64_t>(sums[kScratchPuts] - sums[kScratchGets] - sums[kScratchRemoved])};
  out.expirations = sums[kExpirations];
  out.removals = sums[kRemovals];
}

void PoolDiagnostics::Snapshot(RPWaitHistograms& out) {
  const std::array<uint64_t, kCounterCount> sums = Sums();
  for (int i = 0; i <= RPWaitHistogram::kBounds; ++i) {
    out.readOnly.counts[i] = sums[kReadOnlyWaitBuckets + i];
    out.rwUnique.counts[i] = sums[kRWUniqueWaitBuckets + i];
  }
}

}  // namespace tarnix_internal
