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
#include "platform/name-hash.h"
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

// A name's hash: the store's (platform/name-hash.h), so both file a name by one hash.
inline uint64_t Hash(std::string_view name) { return tarnix_internal::NameHash(name); }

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

// The record of the calling thread's last fast hit and its layer's ticket (tickets are never
// reused, and a table keeps its records for its layer's life, so a record found by a ticket
// that is the caller's own is one of the caller's table). Written by every hit that finds a
// record; read only by the next hit of this thread.
struct LastHit {
  uint64_t ticket;
  FastName* node;
};
__thread LastHit t_lastHit __attribute__((tls_model("initial-exec"))) = {0, nullptr};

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

FastShares::Slots FastShares::MakeSlots(unsigned log2) {
  // A slot's word gives back every number it was made of, and its number's bits reach
  // neither the address's nor the hash's.
  static_assert(kNumbers <= uint32_t{1} << 20, "a slot keeps 20 bits of a record's number");
  static_assert(NumberOf(SlotWord(0, kNumbers - 1, ~uint64_t{0})) == kNumbers - 1, "number");
  static_assert(NumberOf(SlotWord(kAddressBits, 0x2aaaa, ~uint64_t{0})) == 0x2aaaa, "number");
  static_assert((SlotWord(0, kNumbers - 1, 0) & (kAddressBits | kTagBits)) == 0, "apart");
  const size_t size = size_t{1} << log2;
  void* const at = ::operator new (size * sizeof(Slot), std::align_val_t{kSlotsAlign});
  Slot* const slots = static_cast<Slot*>(at);
  for (size_t i = 0; i < size; ++i) new (&slots[i]) Slot(0);
  return Slots(slots);
}

__attribute__((always_inline)) inline FastName* FastShares::Find(uintptr_t table,
                                                                 std::string_view name,
                                                                 uint64_t hash, uint32_t& number) {
  const Slot* const slots = reinterpret_cast<const Slot*>(table & ~kSizeBits);
  const size_t mask = (size_t{1} << (table & kSizeBits)) - 1;
  const uintptr_t tag = hash & kTagBits;
  for (size_t i = Start(hash, mask);; i = (i + 1) & mask) {
    const uintptr_t word = slots[i].load(std::memory_order_acquire);
    if (word == 0) return nullptr;
    if ((word & kTagBits) != tag) continue;  // another name: its record is not read
    FastName* const node = reinterpret_cast<FastName*>(word & kAddressBits);
    if (node->hash == hash && node->size == name.size() &&
        SameBytes(node->name.data(), name.data(), name.size())) {
      number = NumberOf(word);
      return node;
    }
  }
}

void FastShares::Place(uintptr_t table, FastName* node) {
  Slot* const slots = reinterpret_cast<Slot*>(table & ~kSizeBits);
  const size_t mask = (size_t{1} << (table & kSizeBits)) - 1;
  size_t i = Start(node->hash, mask);
  while (slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & mask;
  slots[i].store(SlotWord(reinterpret_cast<uintptr_t>(node), node->number, node->hash),
                 std::memory_order_release);
}

// A number taken for a name that was not made goes back (or, out of memory for that too, is
// lost).
static void GiveNumberBack(uint32_t number) noexcept {
  Registry& r = Reg();
  std::lock_guard<std::mutex> hold(r.mutex);
  try {
    r.freeNumbers.push_back(number);
  } catch (...) {
  }
}

FastName* FastShares::FindOrInsert(Shard& shard, std::string_view name, uint64_t hash) {
  uintptr_t table = shard.table.load(std::memory_order_relaxed);
  if (table != 0) {
    uint32_t number;
    if (FastName* found = Find(table, name, hash, number)) return found;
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
    // No room for the number and the hash's bits beside the address (not seen on Linux, whose
    // user addresses stay below 2^47 unless asked for more): the name is not published.
    if ((reinterpret_cast<uintptr_t>(node.get()) & ~kAddressBits) != 0) node.reset();
    if (node == nullptr) {
      GiveNumberBack(number);
      return nullptr;
    }
    const unsigned log2 = static_cast<unsigned>(table & kSizeBits);
    const size_t size = table == 0 ? 0 : size_t{1} << log2;
    shard.names.reserve(shard.names.size() + 1);
    if (2 * (shard.names.size() + 1) > size) {  // at most half full after the insert
      const unsigned biggerLog2 = table == 0 ? kFirstLog2 : log2 + 1;
      Slots bigger = MakeSlots(biggerLog2);
      shard.arrays.reserve(shard.arrays.size() + 1);
      table = reinterpret_cast<uintptr_t>(bigger.get()) | biggerLog2;
      for (const auto& old : shard.names) Place(table, old.get());
      shard.arrays.push_back(std::move(bigger));
      shard.table.store(table, std::memory_order_release);
    }
  } catch (...) {
    GiveNumberBack(number);
    throw;
  }
  FastName* made = node.get();
  shard.names.push_back(std::move(node));
  Place(table, made);
  return made;
}

__attribute__((always_inline)) inline const void* FastShares::Hit(std::string_view name,
                                                                  const std::type_info& type,
                                                                  ShareLease& lease,
                                                                  uint64_t ticket) {
  FastName* node = t_lastHit.node;
  uint32_t number;
  if (t_lastHit.ticket == ticket && node->size == name.size() &&
      SameBytes(node->name.data(), name.data(), name.size())) {
    number = node->number;
  } else {
    const uint64_t hash = Hash(name);
    const uintptr_t table = shards_[hash % kShards].table.load(std::memory_order_acquire);
    if (table == 0) return nullptr;
    node = Find(table, name, hash, number);
    if (node == nullptr) return nullptr;
    t_lastHit = LastHit{ticket, node};
  }
  // The cell's place needs only the number: its line is asked for while the record's
  // publication word (on the record's first line) is on its way.
  CountBlock* block;
  CountCell* const cell = OwnCell(number, block);
  if (cell == nullptr) return nullptr;
  __builtin_prefetch(cell, 1);
  const uint64_t c = node->current.load(kSeq);
  if (c == 0) return nullptr;
  const int bank = static_cast<int>(c & 1);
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
    const uintptr_t table = shard.table.load(std::memory_order_relaxed);
    uint32_t number;
    node = table != 0 ? Find(table, name, hash, number) : nullptr;
    if (node == nullptr) return;
    if (box != nullptr) {
      const uint64_t c = node->current.load(kSeq);
      if (c == 0 || node->bank[c & 1].box != box) return;  // another object, or none
    }
    bank = UnpublishLocked(*node);
  }
  if (bank >= 0 && MarkRetired(&node, &bank, 1)) Settle(*node, bank, evict);
}

void FastShares::ReleaseSlowly(FastName& node, int bank, const CountBlock* block,
                               CountCell* cell) noexcept {
  // An object that expires by idle time: the end is stamped before the count goes down, so
  // whoever sees the count without this lease sees the stamp too; a stamp only rises.
  const bool idles = node.idles[bank];
  if (block == t_block) {
    if (idles) {  // only this thread writes the cell: the stamp rises by a load and a store
      const int64_t now = NowNs();
      if (cell->lastEndNs.load(std::memory_order_relaxed) < now) {
        cell->lastEndNs.store(now, std::memory_order_relaxed);
      }
    }
    AddOwn(cell->count[bank], -1);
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

__attribute__((always_inline)) inline void FastShares::Release(ShareLease& lease) noexcept {
  FastName& node = *lease.fast;
  const int bank = lease.bank;
  lease.fast = nullptr;
  // Inline only the usual give-back: on the thread that counted it, of an object that does not
  // expire by idle time; the rest (and a settle) in calls made last, so that this path saves
  // no registers.
  if (__builtin_expect(lease.block != t_block || node.idles[bank], 0)) {
    return ReleaseSlowly(node, bank, lease.block, lease.cell);
  }
  AddOwn(lease.cell->count[bank], -1);
  // Step 4, whose first load is made here: a published bank needs nothing more.
  if (__builtin_expect((node.bank[bank].state.load(kSeq) & FastBank::kRetired) != 0, 0)) {
    Settle(node, bank);
  }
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
  const auto mode = tarnix_internal::RawAccess::FastHitModeFor(*raw_, state_->rawSettings);
  if (mode == tarnix_internal::RawAccess::kRawHit) return nullptr;
  const void* const value = state_->fast.Hit(name, type, lease, state_->ticket);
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
  spec.Reset();  // first: the give-back reads only the fast fields, and ends in its calls
  detail::FastShares::Release(*this);
}

}  // namespace tarnix