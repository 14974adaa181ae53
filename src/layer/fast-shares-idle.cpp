// Fast shared hits, sums and idle expiry (the protocol and its states are in fast-shares.h):
// the sums of a name's cells over every thread's count block (leases out, the last lease end)
// and the idle part of the expiry pass, which unpublishes objects unused for maxIdle.
#include <algorithm>
#include <vector>

#include "layer/count-blocks.h"
#include "layer/fast-shares.h"
#include "layer/layer-state.h"

namespace tarnix {
namespace detail {

namespace {

constexpr auto kSeq = std::memory_order_seq_cst;

// Calls visit on the name's cell in every thread's block that has one, until visit returns
// false; false then.
template <class Visit>
bool ForEachCell(const FastName& node, Visit visit) {
  const size_t at = node.number / kPerChunk;
  const size_t in = node.number % kPerChunk;
  for (CountBlock* block = Reg().made.load(std::memory_order_seq_cst); block != nullptr;
       block = block->nextMade) {
    if (CountChunk* chunk = block->chunk[at].load(std::memory_order_seq_cst)) {
      if (!visit(chunk->cell[in])) return false;
    }
  }
  return true;
}

}  // namespace

int64_t FastShares::Sum(const FastName& node, int bank) noexcept {
  int64_t sum = node.moved[bank].load(kSeq);
  ForEachCell(node, [&](const CountCell& cell) {
    sum += cell.count[bank].load(kSeq);
    return true;
  });
  return sum;
}

int64_t FastShares::LastEnd(const FastName& node) noexcept {
  int64_t last = node.movedEndNs.load(std::memory_order_relaxed);
  ForEachCell(node, [&](const CountCell& cell) {
    last = std::max(last, cell.lastEndNs.load(std::memory_order_relaxed));
    return true;
  });
  return last;
}

bool FastShares::IdleAndUnused(const FastName& node, int bank, int64_t notAfter) noexcept {
  if (node.movedEndNs.load(std::memory_order_relaxed) > notAfter) return false;
  int64_t sum = node.moved[bank].load(kSeq);
  const bool idle = ForEachCell(node, [&](const CountCell& cell) {
    if (cell.lastEndNs.load(std::memory_order_relaxed) > notAfter) return false;
    sum += cell.count[bank].load(kSeq);
    return true;
  });
  return idle && sum == 0;
}

void FastShares::FetchForIdleTest(const FastName& node, Ahead what) noexcept {
  if (what == Ahead::kRecord) {
    const char* record = reinterpret_cast<const char*>(&node);
    for (size_t line = 0; line < sizeof(FastName); line += 64) __builtin_prefetch(record + line);
    return;
  }
  const uint64_t c = node.current.load(std::memory_order_relaxed);
  if (c == 0) return;
  if (const ShareBox* box = node.bank[c & 1].box) __builtin_prefetch(box);
  const size_t at = node.number / kPerChunk;
  const size_t in = node.number % kPerChunk;
  for (CountBlock* block = Reg().made.load(std::memory_order_acquire); block != nullptr;
       block = block->nextMade) {
    if (CountChunk* chunk = block->chunk[at].load(std::memory_order_acquire)) {
      __builtin_prefetch(&chunk->cell[in]);
    }
  }
}

void FastShares::ExpireIdle(int64_t nowNs) noexcept {
  if (!any()) return;
  std::vector<FastName*> nodes;
  std::vector<int> banks;
  // How many names ahead the test fetches a record's lines, and its box and cells: a name's
  // lines are scattered over every thread's block, so each test would otherwise wait for them
  // one after another.
  constexpr size_t kRecordsAhead = 8;
  constexpr size_t kCellsAhead = 4;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> hold(shard.mutex);
    const size_t count = shard.names.size();
    for (size_t i = 0; i < count; ++i) {
      if (i + kRecordsAhead < count)
        FetchForIdleTest(*shard.names[i + kRecordsAhead], Ahead::kRecord);
      if (i + kCellsAhead < count) FetchForIdleTest(*shard.names[i + kCellsAhead], Ahead::kCells);
      FastName* const node = shard.names[i].get();
      const uint64_t c = node->current.load(kSeq);
      if (c == 0) continue;
      const int bank = static_cast<int>(c & 1);
      FastBank& b = node->bank[bank];
      // The publication's share keeps the box alive while it is published (and Retire, the
      // only other unpublisher, waits for this mutex); a box the raw pool's teardown deleted
      // is orphaned.
      if (b.orphaned.load(kSeq)) continue;
      const ShareBox& box = *b.box;
      const int64_t maxIdle = box.maxIdleNs();
      if (maxIdle == 0) continue;
      // Idle for maxIdle: no lease ended after this, none is out (a lease of the raw path
      // besides the publication's share, or a fast one). A test that reads a count or stamp
      // late only unpublishes an object in use, which then waits for its leases as after
      // Invalidate, and which the raw pass finds in use or idle anew.
      const int64_t notAfter = nowNs - maxIdle;
      if (box.leasesOut() != 1 || box.idleSinceNs() > notAfter) continue;
      if (!IdleAndUnused(*node, bank, notAfter)) continue;
      try {
        nodes.reserve(nodes.size() + 1);
        banks.reserve(banks.size() + 1);
      } catch (...) {  // out of memory: this name waits for a later pass
        continue;
      }
      if (UnpublishLocked(*node) >= 0) {
        nodes.push_back(node);
        banks.push_back(bank);
      }
    }
  }
  if (nodes.empty() || !MarkRetired(nodes.data(), banks.data(), nodes.size())) return;
  for (size_t i = 0; i < nodes.size(); ++i) Settle(*nodes[i], banks[i]);
}

}  // namespace detail
}  // namespace tarnix
