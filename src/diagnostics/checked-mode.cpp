// Checked mode's checks and messages: a thread that acquires a name it holds or ends a hold it
// does not have, share counts below zero, a scratch object stacked twice, and the cycles of
// threads that wait for each other's names.
#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// What one thread waits for, copied out of its block: one entry, or any one of several.
struct WaitCopy {
  std::vector<const void*> entries;
  std::vector<bool> readOnly;
  std::vector<std::string> names;
  bool any = false;
};

}  // namespace

std::string PoolDiagnostics::FindCycle(const void* entry, bool readOnly, std::string_view name) {
  WaitCopy wait;
  wait.entries.push_back(entry);
  wait.readOnly.push_back(readOnly);
  wait.names.emplace_back(name);
  return FindCycleFrom(GetMyThreadID(), wait.entries, wait.names, &wait.readOnly);
}

std::string PoolDiagnostics::FindCycleFrom(int64_t me, const std::vector<const void*>& entries,
                                           const std::vector<std::string>& names,
                                           const std::vector<bool>* readOnly) {
  // A thread is stuck when every entry of its wait is held: by the thread whose wait is being
  // checked (me), by the waiter itself in a wait for any of several (an object of its own,
  // which comes back only through it), or by a thread that is stuck in turn. A wait for one entry
  // is the plain chain; a wait for any of several (a layer's) needs all of them. A holder found
  // again on the path (a cycle that does not reach `me`) ends the search without a report. Bounded,
  // as the waits may change while they are followed.
  std::vector<int64_t> path;
  int steps = 0;
  std::string text;
  std::function<bool(int64_t, const WaitCopy&)> stuck = [&](int64_t waiter,
                                                            const WaitCopy& wait) -> bool {
    if (wait.entries.empty() || ++steps > 64) return false;
    std::string part = "thread " + std::to_string(waiter) + " waits for ";
    if (wait.any) part += "one of ";
    std::vector<std::pair<int64_t, WaitCopy>> next;
    for (size_t i = 0; i < wait.entries.size(); ++i) {
      const bool ro = wait.readOnly[i];
      const int64_t holder = wait.entries[i] != nullptr ? OwnerOf(wait.entries[i], ro) : NO_OWNER;
      if (holder == NO_OWNER) return false;  // free, or about to be taken: it can go on
      if (i > 0) part += ", ";
      part += std::string(KindName(ro)) + " '" + wait.names[i] + "' held by thread " +
              std::to_string(holder);
      if (holder == me) continue;
      // An object of a layer's wait that the waiter holds itself comes back only through it;
      // a plain wait whose entry its waiter holds has just ended (its record is stale).
      if (holder == waiter) {
        if (wait.any) continue;
        return false;
      }
      if (std::find(path.begin(), path.end(), holder) != path.end()) return false;
      WaitCopy theirs;
      bool found = false;
      for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
           block = block->next) {
        if (block->owner.load(std::memory_order_relaxed) != holder) continue;
        std::lock_guard<std::mutex> hold(block->mutex);
        if (block->waitingFor != nullptr) {
          theirs.entries.push_back(block->waitingFor);
          theirs.readOnly.push_back(block->waitingReadOnly);
          theirs.names.push_back(block->waitingName);
        } else if (!block->waitingAny.empty()) {
          theirs.entries = block->waitingAny;
          theirs.readOnly.assign(block->waitingAny.size(), false);
          theirs.names = block->waitingAnyNames;
          theirs.any = true;
        }
        found = !theirs.entries.empty();
        break;
      }
      if (!found) return false;  // the holder runs: it can give the entry back
      next.emplace_back(holder, std::move(theirs));
    }
    if (!text.empty()) text += "; ";
    text += part;
    path.push_back(waiter);
    for (const auto& [holder, theirs] : next) {
      if (!stuck(holder, theirs)) return false;
    }
    path.pop_back();
    return true;
  };
  WaitCopy first;
  first.entries = entries;
  first.names = names;
  first.any = readOnly == nullptr;
  if (readOnly != nullptr) {
    first.readOnly = *readOnly;
  } else {
    first.readOnly.assign(entries.size(), false);
  }
  return stuck(me, first) ? text : "";
}

}  // namespace tarnix_internal
