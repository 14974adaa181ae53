// Fast shared hits (the protocol and its states are in fast-shares.h).
#include "layer/fast-shares.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "layer/generation-table.h"
#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"

namespace tarnix {
namespace detail {

namespace {

constexpr auto kSeq = std::memory_order_seq_cst;

// The calling thread's count slot, given at its first fast share, round robin.
__thread int t_fastSlot __attribute__((tls_model("initial-exec"))) = -1;

int OwnSlot() {
  if (__builtin_expect(t_fastSlot < 0, 0)) {
    static std::atomic<unsigned> next{0};
    t_fastSlot = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kFastSlots);
  }
  return t_fastSlot;
}

}  // namespace

FastName* FastShares::Find(const Slots& slots, std::string_view name, size_t hash) {
  for (size_t i = Start(hash, slots.mask);; i = (i + 1) & slots.mask) {
    FastName* node = slots.slot[i].load(std::memory_order_acquire);
    if (node == nullptr) return nullptr;
    if (node->hash == hash && node->name == name) return node;
  }
}

void FastShares::Place(Slots& slots, FastName* node) {
  size_t i = Start(node->hash, slots.mask);
  while (slots.slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & slots.mask;
  slots.slot[i].store(node, std::memory_order_release);
}

FastName& FastShares::FindOrInsert(Shard& shard, std::string_view name, size_t hash) {
  Slots* slots = shard.current.load(std::memory_order_relaxed);
  if (slots != nullptr) {
    if (FastName* found = Find(*slots, name, hash)) return *found;
  }
  auto node = std::make_unique<FastName>(name, hash, raw_);
  const size_t size = slots == nullptr ? 0 : slots->mask + 1;
  shard.names.reserve(shard.names.size() + 1);
  if (2 * (shard.names.size() + 1) > size) {  // at most half full after the insert
    auto bigger = std::make_unique<Slots>(size == 0 ? kFirstSize : 2 * size);
    shard.arrays.reserve(shard.arrays.size() + 1);
    for (const auto& old : shard.names) Place(*bigger, old.get());
    slots = bigger.get();
    shard.arrays.push_back(std::move(bigger));
    shard.current.store(slots, std::memory_order_release);
  }
  FastName* made = node.get();
  shard.names.push_back(std::move(node));
  Place(*slots, made);
  return *made;
}

ShareBox* FastShares::Hit(std::string_view name, const std::type_info& type, ShareLease& lease) {
  const size_t hash = Hash(name);
  const Slots* slots = shards_[hash % kShards].current.load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  FastName* node = Find(*slots, name, hash);
  if (node == nullptr) return nullptr;
  const uint64_t c = node->current.load(kSeq);
  if (c == 0) return nullptr;
  const int bank = static_cast<int>(c & 1);
  const int slot = OwnSlot();
  std::atomic<int64_t>& count = node->slots[slot].count[bank];
  count.fetch_add(1, kSeq);             // 2a
  if (node->current.load(kSeq) != c) {  // 2b: retired (and maybe published again)
    count.fetch_sub(1, kSeq);
    Settle(*node, bank);
    return nullptr;
  }
  ShareBox* const box = node->bank[bank].box;
  if (box->type() != type) {  // the slow path throws kTypeMismatch
    count.fetch_sub(1, kSeq);
    Settle(*node, bank);
    return nullptr;
  }
  lease.fast = node;
  lease.bank = bank;
  lease.slot = slot;
  lease.spec.object = box;
  lease.spec.box = box;
  tarnix_internal::RawAccess::CountSharedHit(node->raw);  // as the raw hit would count it
  return box;
}

void FastShares::Publish(std::string_view name, GenerationTable& generations, ShareLease& lease) {
  ShareBox* const box = lease.spec.box;
  const size_t hash = Hash(name);
  Shard& shard = shards_[hash % kShards];
  std::lock_guard<std::mutex> hold(shard.mutex);
  FastName& node = FindOrInsert(shard, name, hash);
  if (node.current.load(kSeq) != 0) return;  // another object of the name is published
  int bank = -1;
  for (int b = 0; b < 2; ++b) {
    if ((node.bank[b].state.load(kSeq) & FastBank::kFree) != 0) {
      bank = b;
      break;
    }
  }
  if (bank < 0) return;  // both banks wait for leases of retired objects
  // Invalidate moves the generation on before it retires, under this mutex: a publisher
  // that comes later sees the new generation and leaves the stale object alone.
  if (generations.Get(name) != box->generation || box->invalidated()) return;
  FastBank& b = node.bank[bank];
  b.spec = lease.spec;
  b.spec.lastOfInvalidated = false;
  b.box = box;
  b.orphaned.store(false, kSeq);
  box->publishedIn().store(&b, kSeq);
  const uint64_t seq = ++node.lastSeq;
  const int slot = OwnSlot();
  node.slots[slot].count[bank].fetch_add(1, kSeq);  // the publisher's lease
  b.state.store(seq << FastBank::kSeqShift, kSeq);
  node.current.store(seq << 1 | static_cast<uint64_t>(bank), kSeq);  // 2
  any_.store(true, std::memory_order_relaxed);
  lease.fast = &node;
  lease.bank = bank;
  lease.slot = slot;
}

int FastShares::UnpublishLocked(FastName& node) {
  const uint64_t c = node.current.load(kSeq);
  if (c == 0) return -1;
  const int bank = static_cast<int>(c & 1);
  node.current.store(0, kSeq);  // 3: no hit validates against it from here on
  FastBank& b = node.bank[bank];
  b.state.store(b.state.load(kSeq) | FastBank::kRetired, kSeq);
  return bank;
}

void FastShares::Retire(std::string_view name) {
  const size_t hash = Hash(name);
  Shard& shard = shards_[hash % kShards];
  FastName* node;
  int bank;
  {
    std::lock_guard<std::mutex> hold(shard.mutex);
    const Slots* slots = shard.current.load(std::memory_order_relaxed);
    node = slots != nullptr ? Find(*slots, name, hash) : nullptr;
    if (node == nullptr) return;
    bank = UnpublishLocked(*node);
  }
  if (bank >= 0) Settle(*node, bank);
}

void FastShares::RetireAll() noexcept {
  for (Shard& shard : shards_) {
    std::vector<std::pair<FastName*, int>> retired;
    {
      std::lock_guard<std::mutex> hold(shard.mutex);
      for (const auto& node : shard.names) {
        const int bank = UnpublishLocked(*node);
        if (bank >= 0) {
          try {
            retired.emplace_back(node.get(), bank);
          } catch (...) {  // out of memory: settled here instead
            Settle(*node, bank);
            FastBank& b = node->bank[bank];
            if ((b.state.load(kSeq) & FastBank::kDone) == 0) {
              b.box->publishedIn().store(nullptr, kSeq);
            }
          }
        }
      }
    }
    for (const auto& [node, bank] : retired) {
      Settle(*node, bank);
      // A lease still out (the pool goes with it, which its owner must never use or give
      // back): the publication's share stays with the raw pool, whose teardown or later
      // removal deletes the box long after this table has gone; so the box forgets it.
      FastBank& b = node->bank[bank];
      if ((b.state.load(kSeq) & FastBank::kDone) == 0) b.box->publishedIn().store(nullptr, kSeq);
    }
  }
}

void FastShares::Settle(FastName& node, int bank) noexcept {
  FastBank& b = node.bank[bank];
  const uint64_t state = b.state.load(kSeq);
  if ((state & FastBank::kRetired) == 0 || (state & FastBank::kDone) != 0) return;
  int64_t sum = 0;
  for (const FastSlot& slot : node.slots) sum += slot.count[bank].load(kSeq);
  if (sum != 0) return;
  uint64_t expected = state;
  if (!b.state.compare_exchange_strong(expected, state | FastBank::kDone, kSeq)) return;
  // Copied before the bank is freed: Publish may use it again at once after that.
  const ShareSpec spec = b.spec;
  const bool orphaned = b.orphaned.load(kSeq);
  if (!orphaned) {
    // Every fast lease of the bank has ended (the sum was 0), each after stamping its slot.
    if (spec.box->maxIdleNs() > 0) spec.box->NoteFastEnd(LastEnd(node));
    spec.box->publishedIn().store(nullptr, kSeq);  // alive: this share keeps it
  }
  b.state.store(state | FastBank::kDone | FastBank::kFree, kSeq);
  if (!orphaned) GiveBack(node.raw, spec);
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

void FastShares::Release(ShareLease& lease) noexcept {
  FastName& node = *lease.fast;
  const int bank = lease.bank;
  lease.fast = nullptr;
  FastSlot& slot = node.slots[lease.slot];
  // An object that expires by idle time: the end is stamped before the count goes down, so
  // whoever sees the count without this lease sees the stamp too. The stamp only rises (a
  // compare-and-swap keeps the later time when threads that share a slot give back at once).
  if (lease.spec.box->maxIdleNs() > 0) {
    const int64_t now = NowNs();
    int64_t seen = slot.lastEndNs.load(std::memory_order_relaxed);
    while (seen < now &&
           !slot.lastEndNs.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  slot.count[bank].fetch_sub(1, kSeq);
  Settle(node, bank);
}

int64_t FastShares::LastEnd(const FastName& node) {
  int64_t last = 0;
  for (const FastSlot& slot : node.slots) {
    last = std::max(last, slot.lastEndNs.load(std::memory_order_relaxed));
  }
  return last;
}

void FastShares::ExpireIdle(int64_t nowNs) noexcept {
  if (!any()) return;
  for (Shard& shard : shards_) {
    std::vector<std::pair<FastName*, int>> retired;
    {
      std::lock_guard<std::mutex> hold(shard.mutex);
      for (const auto& node : shard.names) {
        const uint64_t c = node->current.load(kSeq);
        if (c == 0) continue;
        FastBank& b = node->bank[c & 1];
        // The publication's share keeps the box alive while it is published (and Retire,
        // the only other unpublisher, waits for this mutex); a box the raw pool's teardown
        // deleted is orphaned.
        if (b.orphaned.load(kSeq)) continue;
        const ShareBox& box = *b.box;
        const int64_t maxIdle = box.maxIdleNs();
        if (maxIdle == 0) continue;
        // Idle for maxIdle: no lease ended after this, none is out (a lease of the raw path
        // besides the publication's share, or a fast one). Most names fail at the first slot
        // a thread uses, so a pass reads one or two count lines of each.
        const int64_t notAfter = nowNs - maxIdle;
        if (box.leasesOut() != 1 || box.idleSinceNs() > notAfter) continue;
        bool idle = true;
        for (const FastSlot& slot : node->slots) {
          if (slot.count[c & 1].load(kSeq) != 0 ||
              slot.lastEndNs.load(std::memory_order_relaxed) > notAfter) {
            idle = false;
            break;
          }
        }
        if (!idle) continue;
        // Idle now; a hit that comes before the unpublish keeps it alive (the bank waits for
        // its lease, and the raw pass then finds the object in use or idle anew).
        try {
          retired.reserve(retired.size() + 1);
        } catch (...) {  // out of memory: this name waits for a later pass
          continue;
        }
        const int bank = UnpublishLocked(*node);
        if (bank >= 0) retired.emplace_back(node.get(), bank);
      }
    }
    for (const auto& [node, bank] : retired) Settle(*node, bank);
  }
}

}  // namespace detail
}  // namespace tarnix
