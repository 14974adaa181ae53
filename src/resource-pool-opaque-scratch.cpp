// Scratch stacks: put and take free objects under a name, and the removal of every scratch
// name that contains a text. The scratch table's shard locks alone guard its stacks; no hook
// or destructor runs while one is held.
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "entry-lock.h"
#include "store-state.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

using ScratchTable = tarnix_internal::Table<RPRWScratchPoolEntry, /*Ordered=*/false>;

// The name's scratch entry, filed now if the name had none. Made before it is filed, so a
// failed allocation leaves no name without an entry. REQUIRES: the name's shard lock is held.
RPRWScratchPoolEntry* FindOrCreate(ScratchTable& table,
                                   tarnix_internal::TableShard<RPRWScratchPoolEntry>& shard,
                                   const tarnix_internal::HashedName& name) {
  if (RPRWScratchPoolEntry* entry = table.Find(shard, name)) return entry;
  auto entry = std::make_unique<RPRWScratchPoolEntry>();
  RPEntryAccess::SetName(entry.get(), name.view);
  table.Insert(shard, name, entry.get());
  return entry.release();
}

}  // namespace

bool operator==(RWScratchPoolable& a, RWScratchPoolable& b) { return &a == &b; }

void RPRWScratchPoolEntry::PushKeepingNode(RWScratchPoolable* object) {
  if (spare_ == nullptr) {
    PushFront(object);
    return;
  }
  Node* node = spare_;
  spare_ = nullptr;
  *node = Node{object, 0, head};
  if (tail == nullptr) tail = node;
  head = node;
}

RWScratchPoolable* RPRWScratchPoolEntry::TakeKeepingNode() {
  if (spare_ != nullptr) return TakeFront();
  Node* node = head;
  head = node->next;
  if (head == nullptr) tail = nullptr;
  spare_ = node;
  return node->item;
}

bool RPRWScratchPoolEntry::CollectMatching(const char* name, RPRWScratchPoolEntry* entry,
                                           const char* pattern,
                                           SingleList<RWScratchPoolable>& collected) {
  if (std::strstr(name, pattern) == nullptr) return false;
  while (!entry->IsEmpty()) {
    collected.Append(entry->head->item);  // appended before its node leaves the stack
    entry->TakeFront();
  }
  delete entry;
  return true;  // the walk takes the name out of the table
}

bool ResourcePoolOpaque::PushRWScratchEntry(const char* name, RWScratchPoolable* object) {
  auto& table = state_->rwScratchTable;
  const tarnix_internal::HashedName key(name);
  auto& shard = table.ShardFor(key);
  std::lock_guard<tarnix_internal::ShardMutex> hold(shard.mutex);
  RPRWScratchPoolEntry* entry = FindOrCreate(table, shard, key);
  if (entry == nullptr) return false;
  if (object != nullptr) entry->PushKeepingNode(object);
  return true;
}

RWScratchPoolable* ResourcePoolOpaque::PopRWScratchEntry(const char* name) {
  auto& table = state_->rwScratchTable;
  const tarnix_internal::HashedName key(name);
  auto& shard = table.ShardFor(key);
  std::lock_guard<tarnix_internal::ShardMutex> hold(shard.mutex);
  RPRWScratchPoolEntry* entry = FindOrCreate(table, shard, key);
  if (entry == nullptr || entry->IsEmpty()) return nullptr;
  return entry->TakeKeepingNode();
}

void ResourcePoolOpaque::DeleteRWScratchResourcesMatching(const char* pattern) {
  SingleList<RWScratchPoolable> collected;
  // Out of memory while collecting stops the walk; the objects already collected are on no
  // stack any more, so they are deleted below like the others before the exception goes on.
  std::exception_ptr first;
  try {
    tarnix_internal::ShardsHold hold(*state_, tarnix_internal::ShardsHold::kRWScratch);
    auto& table = state_->rwScratchTable;
    table.ForEachInOrder([&](std::string_view name, RPRWScratchPoolEntry* entry) {
      // The visitor deletes a matching entry, and the index key is a view of its name: the
      // hash is taken now and the slot found by its value afterwards, without the name.
      const tarnix_internal::HashedName key(name);
      if (RPRWScratchPoolEntry::CollectMatching(name.data(), entry, pattern, collected)) {
        table.ShardFor(key).index.Erase(key.view, key.hash, entry);
      }
    });
  } catch (...) {
    first = std::current_exception();
  }
  // Outside the locks: names in key order, each stack top first. A destructor that throws
  // does not stop the others from being deleted; the first exception is passed on.
  while (!collected.IsEmpty()) {
    RWScratchPoolable* object = collected.TakeFront();
    state_->diagnostics.Count(tarnix_internal::kScratchRemoved);
    try {
      delete object;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
