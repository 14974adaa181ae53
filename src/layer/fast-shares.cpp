// Fast shared hits (the protocol and its states are in fast-shares.h): the name tables and
// their hash, the hit, publish, the retire of one name (Retire, RetireBox: their lookups use
// the hash) and the give-back of a fast lease. Retire and settle are in fast-shares-retire.cpp,
// the sums over the count blocks and the idle expiry in fast-shares-idle.cpp, the threads'
// count blocks in count-blocks.{h,cpp}.
#include "layer/fast-shares.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "layer/count-blocks.h"
#include "layer/generation-table.h"
#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"

namespace tarnix {
namespace detail {

namespace {

constexpr auto kSeq = std::memory_order_seq_cst;

uint64_t Load64(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

uint32_t Load32(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

// A name's hash: its bytes eight at a time (a short tail in one or two overlapping loads),
// each mixed in by a multiply, and its length.
inline uint64_t Hash(std::string_view name) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15u;
  const char* at = name.data();
  size_t left = name.size();
  uint64_t h = left * kMul;
  for (; left > 8; at += 8, left -= 8) h = (h ^ Load64(at)) * kMul, h ^= h >> 29;
  uint64_t tail = 0;
  if (left == 8) {
    tail = Load64(at);
  } else if (left >= 4) {
    tail = Load32(at) | static_cast<uint64_t>(Load32(at + left - 4)) << 32;
  } else if (left > 0) {
    tail = static_cast<unsigned char>(at[0]) |
           static_cast<uint64_t>(static_cast<unsigned char>(at[left / 2])) << 8 |
           static_cast<uint64_t>(static_cast<unsigned char>(at[left - 1])) << 16;
  }
  // The finish spreads every input bit over the low bits too, which pick the shard and the
  // first probe (without it, names that differ in a few bytes crowded into runs).
  h = (h ^ tail) * 0xbf58476d1ce4e5b9u;
  h ^= h >> 32;
  h *= 0x94d049bb133111ebu;
  return h ^ (h >> 29);
}

// The n bytes at a and b are the same: words compared as Hash loads them.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (; n > 8; a += 8, b += 8, n -= 8) {
      if (Load64(a) != Load64(b)) return false;
    }
    return Load64(a + n - 8) == Load64(b + n - 8);
  }
  if (n >= 4) return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return false;
  }
  return true;
}

}  // namespace

FastShares::FastShares(ResourcePool& raw) : raw_(raw) { (void)Reg(); }

FastShares::~FastShares() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> hold(r.mutex);
  for (Shard& shard : shards_) {
    for (const auto& node : shard.names) {
      // Leases of it that were never given back, and counts moved to other blocks, leave
      // counts of the number: zeroed before the number goes to another name.
      for (CountBlock* b = r.made.load(std::memory_order_seq_cst); b != nullptr; b = b->nextMade) {
        if (CountChunk* chunk =
                b->chunk[node->number / kPerChunk].load(std::memory_order_seq_cst)) {
          CountCell& cell = chunk->cell[node->number % kPerChunk];
          cell.count[0].store(0, std::memory_order_relaxed);
          cell.count[1].store(0, std::memory_order_relaxed);
          cell.lastEndNs.store(0, std::memory_order_relaxed);
        }
      }
      try {
        r.freeNumbers.push_back(node->number);
      } catch (...) {  // out of memory: the number is not given out again
      }
    }
  }
}

__attribute__((always_inline)) inline FastName* FastShares::Find(const Slots& slots,
                                                                 std::string_view name,
                                                                 uint64_t hash) {
  for (size_t i = Start(hash, slots.mask);; i = (i + 1) & slots.mask) {
    FastName* node = slots.slot[i].load(std::memory_order_acquire);
    if (node == nullptr) return nullptr;
    if (node->hash == hash && node->size == name.size() &&
        SameBytes(node->name.data(), name.data(), name.size())) {
      return node;
    }
  }
}

void FastShares::Place(Slots& slots, FastName* node) {
  size_t i = Start(node->hash, slots.mask);
  while (slots.slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & slots.mask;
  slots.slot[i].store(node, std::memory_order_release);
}

FastName* FastShares::FindOrInsert(Shard& shard, std::string_view name, uint64_t hash) {
  Slots* slots = shard.current.load(std::memory_order_relaxed);
  if (slots != nullptr) {
    if (FastName* found = Find(*slots, name, hash)) return found;
  }
  uint32_t number;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.freeNumbers.empty()) {
      number = r.freeNumbers.back();
      r.freeNumbers.pop_back();
    } else if (r.nextNumber < kNumbers) {
      number = r.nextNumber++;
    } else {
      return nullptr;
    }
  }
  std::unique_ptr<FastName> node;
  try {
    node = std::make_unique<FastName>(name, hash, number, raw_);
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
  } catch (...) {  // the number goes back (or, out of memory for that too, is lost)
    Registry& r = Reg();
    std::lock_guard<std::mutex> hold(r.mutex);
    try {
      r.freeNumbers.push_back(number);
    } catch (...) {
    }
    throw;
  }
  FastName* made = node.get();
  shard.names.push_back(std::move(node));
  Place(*slots, made);
  return made;
}

__attribute__((always_inline)) inline const void* FastShares::Hit(std::string_view name,
                                                                  const std::type_info& type,
                                                                  ShareLease& lease) {
  const uint64_t hash = Hash(name);
  const Slots* slots = shards_[hash % kShards].current.load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  FastName* node = Find(*slots, name, hash);
  if (node == nullptr) return nullptr;
  const uint64_t c = node->current.load(kSeq);
  if (c == 0) return nullptr;
  const int bank = static_cast<int>(c & 1);
  CountBlock* block;
  CountCell* const cell = OwnCell(node->number, block);
  if (cell == nullptr) return nullptr;
  std::atomic<int64_t>& count = cell->count[bank];
  AddOwn(count, 1);                     // 2a
  if (node->current.load(kSeq) != c) {  // 2b: retired (and maybe published again)
    AddOwn(count, -1);
    Settle(*node, bank);
    return nullptr;
  }
  const FastName::Hot& hot = node->hot[bank];
  if (*hot.type != type) {  // the slow path throws kTypeMismatch
    AddOwn(count, -1);
    Settle(*node, bank);
    return nullptr;
  }
  ShareBox* const box = node->bank[bank].box;
  lease.fast = node;
  lease.bank = bank;
  lease.block = block;
  lease.cell = cell;
  lease.spec.object = box;
  lease.spec.box = box;
  return hot.value;
}

void FastShares::Publish(std::string_view name, GenerationTable& generations, ShareLease& lease) {
  ShareBox* const box = lease.spec.box;
  const uint64_t hash = Hash(name);
  Shard& shard = shards_[hash % kShards];
  std::lock_guard<std::mutex> hold(shard.mutex);
  FastName* const found = FindOrInsert(shard, name, hash);
  if (found == nullptr) return;  // no number left: the name is not published
  FastName& node = *found;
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
  // Still in a retired bank whose leases are out, or marked by an evictor (which takes this
  // mutex after marking): a box is in one bank at most, and a marked one stays a raw share,
  // whose give-back runs eviction again.
  if (box->publishedIn().load(kSeq) != nullptr || box->evictionSkipped()) return;
  CountBlock* block;
  CountCell* const cell = OwnCell(node.number, block);
  if (cell == nullptr) return;
  FastBank& b = node.bank[bank];
  b.box = box;
  node.hot[bank].type = &box->type();
  node.hot[bank].value = box->valueAddress();
  node.idles[bank] = box->maxIdleNs() > 0;
  node.handles[bank] = box->handle();
  b.orphaned.store(false, kSeq);
  box->publishedIn().store(&b, kSeq);
  const uint64_t seq = ++node.lastSeq;
  AddOwn(cell->count[bank], 1);  // the publisher's lease
  b.state.store(seq << FastBank::kSeqShift, kSeq);
  node.current.store(seq << 1 | static_cast<uint64_t>(bank), kSeq);  // 2
  any_.store(true, std::memory_order_relaxed);
  lease.fast = &node;
  lease.bank = bank;
  lease.block = block;
  lease.cell = cell;
}

void FastShares::Retire(std::string_view name) { RetireNamed(name, nullptr, /*evict=*/true); }

void FastShares::RetireBox(std::string_view name, const ShareBox* box) {
  RetireNamed(name, box, /*evict=*/false);
}

void FastShares::RetireNamed(std::string_view name, const ShareBox* box, bool evict) {
  const uint64_t hash = Hash(name);
  Shard& shard = shards_[hash % kShards];
  FastName* node;
  int bank;
  {
    std::lock_guard<std::mutex> hold(shard.mutex);
    const Slots* slots = shard.current.load(std::memory_order_relaxed);
    node = slots != nullptr ? Find(*slots, name, hash) : nullptr;
    if (node == nullptr) return;
    if (box != nullptr) {
      const uint64_t c = node->current.load(kSeq);
      if (c == 0 || node->bank[c & 1].box != box) return;  // another object, or none
    }
    bank = UnpublishLocked(*node);
  }
  if (bank >= 0 && MarkRetired(&node, &bank, 1)) Settle(*node, bank, evict);
}

void FastShares::Release(ShareLease& lease) noexcept {
  FastName& node = *lease.fast;
  const int bank = lease.bank;
  lease.fast = nullptr;
  // An object that expires by idle time: the end is stamped before the count goes down, so
  // whoever sees the count without this lease sees the stamp too; a stamp only rises.
  const bool idles = node.idles[bank];
  if (lease.block == t_block) {
    CountCell& cell = *lease.cell;
    if (idles) {  // only this thread writes the cell: the stamp rises by a load and a store
      const int64_t now = NowNs();
      if (cell.lastEndNs.load(std::memory_order_relaxed) < now) {
        cell.lastEndNs.store(now, std::memory_order_relaxed);
      }
    }
    AddOwn(cell.count[bank], -1);
    if (idles && tarnix_fast_idle_given_back != nullptr) tarnix_fast_idle_given_back(&node);
  } else {        // moved to a thread that does not own the block it counted in
    if (idles) {  // a compare-and-swap keeps the later time when such give-backs race
      const int64_t now = NowNs();
      int64_t seen = node.movedEndNs.load(std::memory_order_relaxed);
      while (seen < now &&
             !node.movedEndNs.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      }
    }
    node.moved[bank].fetch_sub(1, kSeq);
    if (idles && tarnix_fast_idle_given_back != nullptr) tarnix_fast_idle_given_back(&node);
  }
  // Step 4, whose first load is made here: a published bank needs nothing more.
  if ((node.bank[bank].state.load(kSeq) & FastBank::kRetired) != 0) Settle(node, bank);
}

}  // namespace detail

// In this file, so that the lookup and the count are compiled into the one call of a hit.
const void* Pool::FastShare(std::string_view name, const std::type_info& type,
                            detail::ShareLease& lease) noexcept {
  // A published object is handed out without a call of the raw pool when that call would
  // have recorded and refused nothing, and counted nothing but the hit (fast-shares.h). A name
  // found there passed CheckName when it was published (the lookup compares its bytes), so it is
  // not checked. With statistics on, the hit is counted in them as the raw hit would be.
  if (!state_->fast.any() || !detail::ThreadHoldsNone()) return nullptr;
  const auto mode = tarnix_internal::RawAccess::FastHitModeFor(*raw_);
  if (mode == tarnix_internal::RawAccess::kRawHit) return nullptr;
  const void* const value = state_->fast.Hit(name, type, lease);
  if (value != nullptr) {
    lease.pool = this;
    lease.layer = state_->ticket;
    // A bounded pool's policy hears of the hit through this thread's buffer, as a raw hit's.
    if (const uint64_t handle = detail::FastShares::HandleOf(lease)) {
      state_->capacity->Hit(handle);
    }
    if (mode == tarnix_internal::RawAccess::kCountedHit) {
      tarnix_internal::RawAccess::CountSharedHit(*raw_);
    }
  }
  return value;
}

void detail::ShareLease::ReleaseFast() noexcept {
  if (__builtin_expect(!LayerAlive(layer), 0)) return detail::RefuseShareAfterPool(*this);
  pool = nullptr;
  detail::FastShares::Release(*this);
  spec.Reset();
}

}  // namespace tarnix