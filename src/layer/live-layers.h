// The process-wide record of the typed layers that are alive, by which a lease given back after
// its Pool was destroyed finds out without touching the Pool: each layer holds a ticket (a slot
// of a fixed table and a serial that is never reused), stores it in its slot while it lives and
// clears the slot as its state goes; a lease keeps its layer's ticket and compares it with the
// slot before it gives anything back. A give-back reads the slot only (no shared write), and the
// slot's line is written only when a layer on it comes or goes.
#ifndef TARNIX_SRC_LAYER_LIVE_LAYERS_H_
#define TARNIX_SRC_LAYER_LIVE_LAYERS_H_

#include <atomic>
#include <cstdint>

namespace tarnix {
namespace detail {

// A ticket: serial << kSlotBits | slot. Slot kUntracked (when every slot is taken) means "not
// recorded": such a layer's leases are taken to be alive, as before the record existed.
constexpr int kSlotBits = 12;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
constexpr uint64_t kUntracked = kSlotMask;

// The slots (live-layers.cpp): each holds the ticket of the live layer that has it, or zero.
// Static storage, zero before any constructor runs and never destroyed, so that leases given
// back during process exit still find it.
extern std::atomic<uint64_t> g_liveSlots[kUntracked];

// Records a new layer and returns its ticket. Thread-safe.
uint64_t EnterLayer() noexcept;
// Forgets the layer of `ticket`. REQUIRES: returned by EnterLayer, not yet left.
void LeaveLayer(uint64_t ticket) noexcept;
// True while the layer of `ticket` has not left. Any thread, any time. Inline: every give-back
// asks it.
inline bool LayerAlive(uint64_t ticket) noexcept {
  const uint64_t slot = ticket & kSlotMask;
  return slot == kUntracked || g_liveSlots[slot].load(std::memory_order_acquire) == ticket;
}
// Logs that a lease (`what`: "share", "checkout", "scratch object") came back after its Pool
// was destroyed, as `origin`; `outcome` says what became of it.
__attribute__((cold)) void RefuseAfterPool(const char* origin, const char* what,
                                           const char* outcome) noexcept;

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_LIVE_LAYERS_H_
