// Fast shared hits, retire and settle (the protocol and its states are in fast-shares.h):
// unpublishing under the shard mutex, the two process barriers that mark banks retired, the
// retire of every name at the layer's end, the settle of a retired bank whose leases have all
// ended and the give-back of its share to the raw pool, and the walk of the publications for
// ~Pool's account. The lookups of Retire and RetireBox stay in fast-shares.cpp with the hash.
#include <exception>
#include <vector>

#include "layer/count-blocks.h"
#include "layer/fast-shares.h"
#include "layer/layer-state.h"
#include "platform/module-log.h"

namespace tarnix {
namespace detail {

namespace {

constexpr auto kSeq = std::memory_order_seq_cst;

}  // namespace

int FastShares::UnpublishLocked(FastName& node) {
  const uint64_t c = node.current.load(kSeq);
  if (c == 0) return -1;
  node.current.store(0, kSeq);  // 3: no hit validates against it from here on
  return static_cast<int>(c & 1);
}

bool FastShares::MarkRetired(FastName* const* nodes, const int* banks, size_t n) noexcept {
  if (!ProcessBarrier()) return false;  // B1: every validated hit's count is visible
  for (size_t i = 0; i < n; ++i) {
    FastBank& b = nodes[i]->bank[banks[i]];
    // Only the retirer changes a published bank's state.
    b.state.store(b.state.load(kSeq) | FastBank::kRetired, kSeq);
  }
  return ProcessBarrier();  // B2: every -1 of a taker that missed kRetired is visible
}

void FastShares::RetireAll() noexcept {
  std::vector<FastName*> nodes;
  std::vector<int> banks;
  for (Shard& shard : shards_) {
    // By index, so that the walk can leave the mutex and come back: names are only ever
    // appended, and a FastName lives as long as the table.
    for (size_t i = 0;;) {
      FastName* alone = nullptr;
      int aloneBank = -1;
      {
        std::lock_guard<std::mutex> hold(shard.mutex);
        for (; i < shard.names.size(); ++i) {
          FastName* const node = shard.names[i].get();
          const int bank = UnpublishLocked(*node);
          if (bank < 0) continue;
          try {
            nodes.push_back(node);
            banks.push_back(bank);
          } catch (...) {  // out of memory: retired and settled alone (two barriers each)
            if (nodes.size() > banks.size()) nodes.pop_back();
            alone = node;
            aloneBank = bank;
            ++i;
            break;
          }
        }
      }
      if (alone == nullptr) break;
      // Its settle gives the publication's share back to the raw pool: with the mutex
      // released, as every call of the raw pool from this table.
      if (MarkRetired(&alone, &aloneBank, 1)) Settle(*alone, aloneBank, /*evict=*/false);
    }
  }
  // One pair of barriers for every name of the layer.
  const bool marked = nodes.empty() || MarkRetired(nodes.data(), banks.data(), nodes.size());
  if (marked) {
    for (size_t i = 0; i < nodes.size(); ++i) Settle(*nodes[i], banks[i], /*evict=*/false);
  }
  // A bank left unsettled (a lease still out, which its owner must never use or give back,
  // of the publication just retired or of one retired earlier by Invalidate or an expiry
  // pass; or a barrier that failed) keeps its share with the raw pool, whose teardown or
  // later removal deletes the box long after this table has gone: so the box forgets the
  // bank. A box that the raw pool's teardown deleted already (orphaned) is not touched.
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (const auto& node : shard.names) {
      for (FastBank& b : node->bank) {
        if ((b.state.load(kSeq) & FastBank::kDone) == 0 && !b.orphaned.load(kSeq)) {
          b.box->publishedIn().store(nullptr, kSeq);
        }
      }
    }
  }
}

void FastShares::ForEachPublication(const std::function<void(const ShareBox*, int64_t)>& visit) {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (const auto& node : shard.names) {
      for (int bank = 0; bank < 2; ++bank) {
        if ((node->bank[bank].state.load(kSeq) & FastBank::kFree) != 0) continue;
        visit(node->bank[bank].box, Sum(*node, bank));
      }
    }
  }
}

void FastShares::Settle(FastName& node, int bank, bool evict) noexcept {
  FastBank& b = node.bank[bank];
  const uint64_t state = b.state.load(kSeq);
  if ((state & FastBank::kRetired) == 0 || (state & FastBank::kDone) != 0) return;
    // The full fence of step 4: this thread's own -1 is visible before it reads the others'.
    // Locked counts need none (each change is a sequentially consistent read-modify-write),
    // and the ThreadSanitizer build, which has only those, does not take fences.
#if !defined(TARNIX_FAST_SHARES_TSAN)
  if (g_plain) std::atomic_thread_fence(kSeq);
#endif
  if (Sum(node, bank) != 0) return;
  uint64_t expected = state;
  if (!b.state.compare_exchange_strong(expected, state | FastBank::kDone, kSeq)) return;
  // Read before the bank is freed: Publish may use it again at once after that.
  ShareBox* const box = b.box;
  const bool orphaned = b.orphaned.load(kSeq);
  if (!orphaned) {
    // Every fast lease of the bank has ended (the sum was 0), each after stamping its end.
    if (box->maxIdleNs() > 0) box->NoteFastEnd(LastEnd(node));
    box->publishedIn().store(nullptr, kSeq);  // alive: this share keeps it
  }
  b.state.store(state | FastBank::kDone | FastBank::kFree, kSeq);
  if (!orphaned) {
    // Its give-back takes the box's eviction mark, if set, and runs eviction again
    // (GiveShareBack), but for a settle that must not evict (the evictor's own, the end).
    ShareSpec spec;
    spec.object = box;
    spec.box = box;
    spec.evicting = !evict;
    GiveBack(node.raw, spec);
  }
}

void FastShares::GiveBack(ResourcePool& raw, ShareSpec spec) noexcept {
  try {
    GiveShareBack(raw, spec);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Shared::Release", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Shared::Release", "unknown exception\n");
  }
}

}  // namespace detail
}  // namespace tarnix
