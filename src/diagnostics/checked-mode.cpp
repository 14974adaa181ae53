// Checked mode's checks and messages: a thread that acquires a name it holds or ends a hold it
// does not have, share counts below zero, a scratch object stacked twice, and the cycles of
// threads that wait for each other's names.
#include <new>
#include <string>

#include "diagnostics/internal.h"
#include "diagnostics/pool-diagnostics.h"
#include "platform/module-log.h"

namespace tarnix_internal {

void PoolDiagnostics::CheckNotHeld(bool readOnly, const char* name, const char* operation) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr || block->holdCount.load(std::memory_order_relaxed) == 0) return;
  int64_t since = -1;
  {
    std::lock_guard<std::mutex> hold(block->mutex);
    DropEnded(block, GetMyThreadID());
    for (const HoldRecord& held : block->holds) {
      if (held.readOnly == readOnly && held.name == name) since = held.sinceNs;
    }
  }
  if (since < 0) return;
  warning(operation, "Thread %lld acquires %s name '%s', which it already holds (for %lld ms).\n",
          static_cast<long long>(GetMyThreadID()), KindName(readOnly), name, Ms(NowNs() - since));
}

void PoolDiagnostics::CheckHeld(bool readOnly, const void* entry, std::string_view name,
                                const char* operation) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  if (block->holdCount.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> hold(block->mutex);
    DropEnded(block, GetMyThreadID());
    for (const HoldRecord& held : block->holds) {
      if (held.readOnly != readOnly) continue;
      if (entry != nullptr ? held.entry == entry : held.name == name) return;
    }
  }
  const std::string text(name);
  warning(operation, "Thread %lld ends a hold of %s name '%s', which it does not hold.\n",
          static_cast<long long>(GetMyThreadID()), KindName(readOnly), text.c_str());
}

void PoolDiagnostics::WarnNegative(std::string_view name, int32_t shares, const char* operation) {
  const std::string text(name);
  warning(operation,
          "The share count of read-only name '%s' is below zero (%d), after thread %lld.\n",
          text.c_str(), static_cast<int>(shares), static_cast<long long>(GetMyThreadID()));
}

bool PoolDiagnostics::NoteStacked(const void* object, const char* name) {
  std::string where;
  try {
    StackedShard& shard = StackedFor(object);
    std::lock_guard<std::mutex> hold(shard.mutex);
    auto inserted = shard.objects.emplace(object, name);
    if (inserted.second) return false;
    where = inserted.first->second;
  } catch (const std::bad_alloc&) {
    return false;  // not checked this time
  }
  s_get_log_base()->log_nonfatal_error(
      "ResourcePool::Put",
      "Thread %lld puts scratch object %p under '%s', but it is already stacked under '%s': "
      "refused, it is not stacked twice.\n",
      static_cast<long long>(GetMyThreadID()), object, name, where.c_str());
  return true;
}

void PoolDiagnostics::ForgetStacked(const void* object) {
  StackedShard& shard = StackedFor(object);
  std::lock_guard<std::mutex> hold(shard.mutex);
  shard.objects.erase(object);
}

std::string PoolDiagnostics::FindCycle(const void* entry, bool readOnly, std::string_view name) {
  const int64_t me = GetMyThreadID();
  std::string text;
  std::string current(name);
  // Each step: thread `waiter` waits for `entry` (named `current`), held by `holder`; the
  // holder's own wait, if it has one, is the next step. Bounded, as the waits may change
  // while they are followed.
  int64_t waiter = me;
  for (int step = 0; step < 64; ++step) {
    const int64_t holder = OwnerOf(entry, readOnly);
    if (holder == NO_OWNER) return "";
    if (!text.empty()) text += "; ";
    text += "thread " + std::to_string(waiter) + " waits for " + KindName(readOnly) + " '" +
            current + "' held by thread " + std::to_string(holder);
    if (holder == me) return text;
    bool waits = false;
    for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
         block = block->next) {
      if (block->owner.load(std::memory_order_relaxed) != holder) continue;
      std::lock_guard<std::mutex> hold(block->mutex);
      if (block->waitingFor == nullptr) return "";
      entry = block->waitingFor;
      readOnly = block->waitingReadOnly;
      current = block->waitingName;
      waits = true;
      break;
    }
    if (!waits) return "";
    waiter = holder;
  }
  return "";
}

}  // namespace tarnix_internal
