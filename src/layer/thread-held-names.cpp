// The per-thread record of the read-only names a thread holds through the typed layer (the
// names it is building), freed by a thread-exit key so that a lease in thread_local storage
// may still use it.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "layer/layer-state.h"
#include "layer/thread-record.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

namespace {

struct HeldName {
  uint64_t pool;
  char kind;
  std::string key;
};

// The names the calling thread holds through the layer: few at a time, so a vector, in a
// block that outlives the thread's thread_local objects (thread-record.h).
using HeldNames = std::vector<HeldName>;

__thread HeldNames* t_heldNames __attribute__((tls_model("initial-exec"))) = nullptr;

void FreeHeldNames(void* block) {
  delete static_cast<HeldNames*>(block);
  t_heldNames = nullptr;  // a later hold (from another key's destructor) makes a new block
  t_heldCount = 0;
}

// The calling thread's record, made if need be. Throws std::bad_alloc.
HeldNames& OwnHeldNames() { return OwnThreadRecord<HeldNames, FreeHeldNames>(t_heldNames); }

}  // namespace

__thread uint32_t t_heldCount __attribute__((tls_model("initial-exec"))) = 0;

bool ThreadHolds(uint64_t pool, char kind, std::string_view key) {
  if (t_heldNames == nullptr) return false;
  for (const HeldName& h : *t_heldNames) {
    if (h.pool == pool && h.kind == kind && h.key == key) return true;
  }
  return false;
}

int ThreadHoldCount(uint64_t pool, char kind, std::string_view key) {
  if (t_heldNames == nullptr) return 0;
  int count = 0;
  for (const HeldName& h : *t_heldNames) {
    count += h.pool == pool && h.kind == kind && h.key == key;
  }
  return count;
}

void NoteHeld(uint64_t pool, char kind, std::string_view key) {
  HeldNames& held = OwnHeldNames();
  held.push_back(HeldName{pool, kind, std::string(key)});
  t_heldCount = static_cast<uint32_t>(held.size());
}

void NoteReleased(uint64_t pool, char kind, std::string_view key) {
  if (t_heldNames == nullptr) return;
  HeldNames& held = *t_heldNames;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->pool == pool && it->kind == kind && it->key == key) {
      held.erase(std::next(it).base());
      t_heldCount = static_cast<uint32_t>(held.size());
      return;
    }
  }
}

// The entry the spec's box was filed in, or null (no box, or not filed through the layer).
}  // namespace detail

}  // namespace tarnix
