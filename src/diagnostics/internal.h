// Small helpers shared by the diagnostics' source units (and by nothing outside
// src/diagnostics/): the clock in nanoseconds, the kinds' names for messages, and the owner
// words of the public entry records.
#ifndef TARNIX_SRC_DIAGNOSTICS_INTERNAL_H_
#define TARNIX_SRC_DIAGNOSTICS_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "tarnix/platform.h"
#include "tarnix/resource-pool-opaque.h"

namespace tarnix_internal {
inline int64_t NowNs() {
  const TimeValue now = timeget();
  return now.sec * 1'000'000'000 + now.nsec;
}

inline long long Ms(int64_t ns) { return static_cast<long long>(ns / 1'000'000); }

inline const char* KindName(bool readOnly) { return readOnly ? "ReadOnly" : "RWUnique"; }

inline bool ReadOnlyHeldBy(const void* entry, int64_t holder) {
  return static_cast<const RPReadOnlyPoolEntry*>(entry)->owner.load(std::memory_order_relaxed) ==
         holder;
}

inline int64_t OwnerOf(const void* entry, bool readOnly) {
  return readOnly
             ? static_cast<const RPReadOnlyPoolEntry*>(entry)->owner.load(std::memory_order_relaxed)
             : static_cast<const RPRWUniquePoolEntry*>(entry)->owner.load(
                   std::memory_order_relaxed);
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_DIAGNOSTICS_INTERNAL_H_
