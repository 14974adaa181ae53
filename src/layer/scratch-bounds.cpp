// The typed layer's bounds on scratch names (ScratchOptions): the record of a name's bounds
// and free count, made by its first build with options, and the expiry pass that deletes the
// free objects that stayed unused for maxUnused (see ScratchRecord in layer-state.h).
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

ScratchRecord::ScratchRecord(std::string_view n, const ScratchOptions& options, int64_t now)
    : name(n),
      maxFree(static_cast<int64_t>(options.maxFree)),
      maxUnusedNs(options.maxUnused.count() > 0 ? options.maxUnused.count() : 0),
      windowStartNs(now) {}

bool ScratchRecord::Agrees(const ScratchOptions& options) const {
  return static_cast<int64_t>(options.maxFree) == maxFree &&
         (options.maxUnused.count() > 0 ? options.maxUnused.count() : 0) == maxUnusedNs;
}

}  // namespace detail

detail::ScratchRecord* Pool::ScratchBoundsFor(std::string_view name,
                                              const ScratchOptions* options) {
  const bool bounded =
      options != nullptr && (options->maxFree > 0 || options->maxUnused.count() > 0);
  auto& shard = state_->scratchBounds.ShardFor(name);
  std::lock_guard<std::mutex> hold(shard.mutex);
  auto it = shard.map.find(std::string(name));
  if (it == shard.map.end()) {
    if (!bounded) return nullptr;
    auto made = std::make_unique<detail::ScratchRecord>(name, *options, detail::NowNs());
    it = shard.map.emplace(std::string(name), std::move(made)).first;
    state_->anyScratchBounds.store(true, std::memory_order_release);
  } else if (options != nullptr && !it->second->Agrees(*options)) {
    detail::Throw(Errc::kBadOptions, "Borrow", name, "the name was first used with other bounds");
  }
  detail::ScratchRecord* record = it->second.get();
  // The name was found empty: none of its objects is free now.
  record->free.store(0, std::memory_order_relaxed);
  record->freeLow.store(0, std::memory_order_relaxed);
  return record;
}

void Pool::ExpireScratch() {
  if (!state_->anyScratchBounds.load(std::memory_order_acquire)) return;
  std::vector<detail::ScratchRecord*> timed;
  for (size_t i = 0; i < ShardedMap<std::unique_ptr<detail::ScratchRecord>>::kShards; ++i) {
    auto& shard = state_->scratchBounds.ShardAt(i);
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (auto& entry : shard.map) {
      if (entry.second->maxUnusedNs > 0) timed.push_back(entry.second.get());
    }
  }
  for (detail::ScratchRecord* record : timed) {
    std::unique_lock<std::mutex> trimming(record->trimMutex, std::try_to_lock);
    if (!trimming.owns_lock()) continue;  // another pass is at it
    const int64_t now = detail::NowNs();
    if (now - record->windowStartNs.load(std::memory_order_relaxed) < record->maxUnusedNs) {
      continue;  // the window is young: keep counting
    }
    // That many stayed free since the window began: no Borrow needed them.
    int64_t unused = std::min(record->freeLow.load(std::memory_order_relaxed),
                              record->free.load(std::memory_order_relaxed));
    for (; unused > 0; --unused) {
      detail::ScratchSpec spec;
      if (raw_->Get(spec, record->name.c_str()) != RP_SUCCESS) break;
      if (spec.box == nullptr || spec.box->bounds != record) {
        raw_->Put(spec, record->name.c_str());  // not counted: not this pass's to delete
        break;
      }
      record->free.fetch_sub(1, std::memory_order_relaxed);
      RWScratchPoolable* object = spec.object;
      spec.Reset();
      try {
        delete object;
      } catch (const std::exception& e) {
        s_get_log_base()->log_nonfatal_error("tarnix::Pool::Expire", "%s\n", e.what());
      } catch (...) {
        s_get_log_base()->log_nonfatal_error("tarnix::Pool::Expire", "unknown exception\n");
      }
    }
    record->freeLow.store(record->free.load(std::memory_order_relaxed), std::memory_order_relaxed);
    record->windowStartNs.store(now, std::memory_order_relaxed);
  }
}

}  // namespace tarnix
