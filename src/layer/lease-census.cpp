// The record of a layer's scratch boxes and the lists of ~Pool's account (lease-census.h).
#include "layer/lease-census.h"

#include <algorithm>

#include "layer/layer-state.h"

namespace tarnix {
namespace detail {

// Links scratch boxes into lists sharded by address, and builds the text of names and counts that
// ~Pool logs. Add takes a reference and puts the box at the head of its shard's list; Remove
// unlinks it from that same shard and drops the reference, and the last reference deletes the
// census. OutList::Add gathers the counts that Text then sorts and formats.
void ScratchCensus::Add(ScratchBox* box) noexcept {
  refs_.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = ShardFor(box);
  std::lock_guard<std::mutex> hold(shard.mutex);
  box->census = this;
  box->censusPrev = nullptr;
  box->censusNext = shard.first;
  if (shard.first != nullptr) shard.first->censusPrev = box;
  shard.first = box;
}

void ScratchCensus::Remove(ScratchBox* box) noexcept {
  {
    Shard& shard = ShardFor(box);
    std::lock_guard<std::mutex> hold(shard.mutex);
    if (box->censusPrev != nullptr) {
      box->censusPrev->censusNext = box->censusNext;
    } else {
      shard.first = box->censusNext;
    }
    if (box->censusNext != nullptr) box->censusNext->censusPrev = box->censusPrev;
  }
  box->census = nullptr;
  // Runs after the lock's scope has ended: the last reference deletes the census, and the shard's
  // mutex with it.
  Unref();
}

void ScratchCensus::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void OutList::Add(std::string_view name, int64_t count, std::string note) {
  if (count <= 0) return;
  total_ += count;
  if (note.empty()) {
    // The index is the place that the push_back below gives a new item; a repeated name without a
    // note adds to that item.
    const auto [at, made] = plain_.emplace(std::string(name), items_.size());
    if (!made) {
      items_[at->second].count += count;
      return;
    }
  }
  items_.push_back(Item{std::string(name), count, std::move(note)});
}

std::string OutList::Text() {
  // Moves the items, so the indices in plain_ no longer match them afterwards.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    return a.name != b.name ? a.name < b.name : a.note < b.note;
  });
  std::string out;
  const size_t shown = std::min(items_.size(), kShown);
  for (size_t i = 0; i < shown; ++i) {
    const Item& item = items_[i];
    if (i > 0) out += ", ";
    out += '\'';
    constexpr size_t kLongest = 80;
    const std::string_view name(item.name);
    // Cut before escaping, so that no escape is split.
    AppendEscaped(out, name.substr(0, kLongest));
    if (name.size() > kLongest) out += "...";
    out += "' (";
    out += std::to_string(item.count);
    if (!item.note.empty()) {
      out += ", ";
      out += item.note;
    }
    out += ')';
  }
  if (items_.size() > shown) {
    out += " and " + std::to_string(items_.size() - shown) + " more";
  }
  return out;
}

}  // namespace detail
}  // namespace tarnix
