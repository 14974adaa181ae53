// Hold tracking: the names each thread holds across calls, noted when a hold begins and
// forgotten when it ends (or found ended, for read-only holds, which many calls end without
// noting it), and the held-names report built from them.
#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/internal.h"
#include "diagnostics/pool-diagnostics.h"
#include "platform/module-log.h"

namespace tarnix_internal {

// Read-only holds end in many calls (any read-only call on the name that lets its lock go),
// which note nothing, so that they stay cheap; a record whose entry its thread no longer
// holds is dropped here, before the thread's records are used, and skipped by reports.
void PoolDiagnostics::DropEnded(ThreadBlock* block, int64_t me) {
  auto& holds = block->holds;
  holds.erase(std::remove_if(holds.begin(), holds.end(),
                             [me](const HoldRecord& held) {
                               return held.readOnly && !ReadOnlyHeldBy(held.entry, me);
                             }),
              holds.end());
  Recount(block);
}

void PoolDiagnostics::AddHold(bool readOnly, const void* entry, std::string_view name) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  try {
    std::lock_guard<std::mutex> hold(block->mutex);
    DropEnded(block, GetMyThreadID());
    for (const HoldRecord& held : block->holds) {
      if (held.entry == entry) return;
    }
    block->holds.push_back(
        HoldRecord{entry, readOnly, std::string(name), NowNs(), GetMyThreadID()});
    Recount(block);
  } catch (const std::bad_alloc&) {
    // Not noted: the report misses this hold, nothing else changes.
  }
}

void PoolDiagnostics::EndExclusive(const RPRWUniquePoolEntry* entry, std::string_view name,
                                   const char* operation) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(block->mutex);
    for (auto it = block->holds.begin(); it != block->holds.end(); ++it) {
      if (it->entry == entry) {
        block->holds.erase(it);
        Recount(block);
        return;
      }
    }
  }
  if (Checked()) CheckHeld(false, entry, name, operation);
}

int64_t PoolDiagnostics::HoldSince(int64_t holder, const void* entry) {
  for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    if (block->owner.load(std::memory_order_relaxed) != holder) continue;
    std::lock_guard<std::mutex> hold(block->mutex);
    for (const HoldRecord& held : block->holds) {
      if (held.entry == entry) return held.sinceNs;
    }
  }
  return -1;
}

std::vector<HoldRecord> PoolDiagnostics::HeldNow() {
  std::vector<HoldRecord> all;
  if (!Tracking()) return all;
  for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    std::lock_guard<std::mutex> hold(block->mutex);
    for (const HoldRecord& held : block->holds) {
      if (!held.readOnly || ReadOnlyHeldBy(held.entry, held.holder)) all.push_back(held);
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const HoldRecord& a, const HoldRecord& b) { return a.sinceNs < b.sinceNs; });
  return all;
}

void PoolDiagnostics::Report() {
  if (!Tracking()) {
    s_get_log_base()->logAppOutput("ResourcePool held names: hold tracking is off.\n");
    return;
  }
  const std::vector<HoldRecord> held = HeldNow();
  const int64_t now = NowNs();
  s_get_log_base()->logAppOutput("ResourcePool held names (%zu, oldest first):\n", held.size());
  for (const HoldRecord& record : held) {
    s_get_log_base()->logAppOutput(" %s %s - thread %lld, %lld ms\n", KindName(record.readOnly),
                                   record.name.c_str(), static_cast<long long>(record.holder),
                                   Ms(now - record.sinceNs));
  }
}

}  // namespace tarnix_internal
