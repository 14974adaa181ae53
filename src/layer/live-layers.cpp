// The record of the live typed layers (live-layers.h): a fixed table of slots, each holding the
// ticket of the layer that has it, or zero.
#include "layer/live-layers.h"

#include <atomic>

#include "platform/module-log.h"

namespace tarnix {
namespace detail {
namespace {

constexpr uint64_t kSlots = kUntracked;  // slots 0 .. kSlots - 1; kUntracked is never stored

std::atomic<uint64_t> g_serial{0};
std::atomic<uint64_t> g_next{0};  // where the next search for a free slot starts

}  // namespace

std::atomic<uint64_t> g_liveSlots[kSlots];

uint64_t EnterLayer() noexcept {
  const uint64_t serial = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t start = g_next.fetch_add(1, std::memory_order_relaxed);
  for (uint64_t i = 0; i < kSlots; ++i) {
    const uint64_t slot = (start + i) % kSlots;
    const uint64_t ticket = serial << kSlotBits | slot;
    uint64_t free = 0;
    if (g_liveSlots[slot].compare_exchange_strong(free, ticket, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
      return ticket;
    }
  }
  return serial << kSlotBits | kUntracked;
}

void LeaveLayer(uint64_t ticket) noexcept {
  const uint64_t slot = ticket & kSlotMask;
  if (slot != kUntracked) g_liveSlots[slot].store(0, std::memory_order_release);
}

void RefuseAfterPool(const char* origin, const char* what, const char* outcome) noexcept {
  s_get_log_base()->log_nonfatal_error(
      origin, "A %s was given back after its tarnix::Pool was destroyed: %s.\n", what, outcome);
}

}  // namespace detail
}  // namespace tarnix
