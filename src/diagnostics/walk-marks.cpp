// The marks of the walks a thread is inside (expiry pass, removals, contents report): a call
// back into the same pool from inside one is refused and logged when the walk ends, instead
// of waiting for a lock the thread holds itself; and the walks' counts of what they delete.
#include <algorithm>
#include <string>

#include "diagnostics/internal.h"
#include "diagnostics/pool-diagnostics.h"
#include "platform/module-log.h"

namespace tarnix_internal {

namespace {

const char* WalkName(WalkKind kind) {
  switch (kind) {
    case WalkKind::kExpiry:
      return "expiry pass (from IsExpired or a destructor it runs)";
    case WalkKind::kPatternRemoval:
      return "removal by pattern (from a destructor it runs)";
    case WalkKind::kNameRemoval:
      return "removal by name (from a destructor it runs)";
    case WalkKind::kContentsReport:
      return "contents report (from a log sink)";
  }
  return "walk";
}

}  // namespace

bool RefuseIfInside(const ResourcePoolOpaque* store, const char* operation) {
  for (WalkFrame* frame = t_pool.walks; frame != nullptr; frame = frame->outer) {
    if (frame->store != store) continue;
    if (frame->refusedCount < WalkFrame::kKept) frame->refused[frame->refusedCount] = operation;
    ++frame->refusedCount;
    return true;
  }
  return false;
}

WalkMark::WalkMark(const ResourcePoolOpaque* store, PoolDiagnostics& diagnostics, WalkKind kind)
    : frame_{store, &diagnostics, kind, t_pool.walks, {}, 0} {
  t_pool.walks = &frame_;
}

WalkMark::~WalkMark() {
  t_pool.walks = frame_.outer;
  const int kept = std::min(frame_.refusedCount, WalkFrame::kKept);
  for (int i = 0; i < kept; ++i) {
    s_get_log_base()->log_nonfatal_error(
        frame_.refused[i],
        "Refused: called from inside the pool's own %s, where it would wait for a lock that "
        "this thread holds.\n",
        WalkName(frame_.kind));
  }
  if (frame_.refusedCount > kept) {
    s_get_log_base()->log_nonfatal_error("ResourcePool",
                                         "%d more calls from inside the %s refused.\n",
                                         frame_.refusedCount - kept, WalkName(frame_.kind));
  }
}

void NoteExpiry(const RPReadOnlyPoolEntry* entry, std::string_view name) {
  WalkFrame* frame = t_pool.walks;
  if (frame == nullptr) return;  // a visitor called outside the store's walk
  PoolDiagnostics& diagnostics = *frame->diagnostics;
  diagnostics.Count(kExpirations);
  diagnostics.Count(kReadOnlyObjects, -1);
  if (diagnostics.Checked() && entry->shareCount > 0) {
    warning("ResourcePool::ForgetAndAge",
            "The expiry pass run by thread %lld deletes read-only '%s' with %d shares out: its "
            "readers now hold a deleted object, and a return by any of them is undefined.\n",
            static_cast<long long>(GetMyThreadID()), std::string(name).c_str(),
            static_cast<int>(entry->shareCount));
  }
}

void NoteRemoval(bool hadObject) {
  WalkFrame* frame = t_pool.walks;
  if (frame == nullptr) return;
  if (!hadObject) return;  // an empty entry: no object was removed
  frame->diagnostics->Count(kRemovals);
  frame->diagnostics->Count(kReadOnlyObjects, -1);
}

}  // namespace tarnix_internal
