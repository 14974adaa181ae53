// The store's private state: the sharded tables and the name table, shared by the store's
// source units (core, read-only removal, scratch stacks, teardown and report), and the hold of
// every shard lock that a walk takes. The pieces are in shard-lock.h (the shard lock),
// entry-tables.h (the name-keyed tables), name-table.h (the name table) and recent-entries.h
// (the per-thread record of recent entries); this header says how their locks fit together.
//
// Each name-keyed table is a set of shards (a hash index each, under its own lock) plus, for
// the read-only and exclusive tables, one index in key order for the walks. An entry stands
// in exactly one shard, under its own name text (entry->name_), and in the order index under
// the same text:
//  - shard.mutex guards every change of shard.index and every read of its keys; the index's
//    hash and value words may also be read without it (FlatIndex::FindUnlocked), by the hit
//    paths, which check what they find under the entry lock;
//  - orderMutex guards order, and is taken only while the shard lock of the entry being
//    inserted or erased is held (so holding every shard lock also freezes order);
//  - a walk holds every shard lock of the table (ShardsHold) and reads order without
//    orderMutex.
//
// Why this keeps what one lock over all tables gave:
//  1. Every change of a table (file or erase a name; change a name-table element) is made
//     under the lock of the one shard that holds the name (the address), so changes on one
//     name are serialised exactly as under one lock, and changes on different names never
//     touch the same shard data. A hit changes no table: it reads the index without the lock
//     and does its work under the entry lock, like any holder of the name. A scratch put or
//     take is no table change either: it finds the entry the same way and pushes or pops
//     under the locks of the entry's own stacks (src/store/scratch-stripes.h).
//  2. A walk takes every shard lock of each table it reads, in one global order (read-only,
//     exclusive, scratch, names; each in index order), so no name is filed or erased in those
//     tables while it does, and it sees one state of them; an ordinary operation holds at most
//     one table shard and then one name shard, taken in that same order, so walks and
//     operations cannot deadlock. Hits that run during a walk hold entry locks that the walk
//     only tries, as a holder between two calls does.
//  3. No thread waits for an entry lock while it holds a shard lock: under a shard lock an
//     entry lock is tried once (a compare-and-swap, which never waits); if that fails the
//     thread takes a reference, leaves the shard and waits outside; walks only try entry
//     locks. Spec operations and hooks never run under a shard lock, except IsExpired and the
//     destructors that the read-only walks and removal by name run, and the log sink, which
//     the contents report calls with every read-only, exclusive and scratch shard lock held,
//     and which checked mode's warning about an expired object deleted with shares out
//     (NoteExpiry) calls from inside the expiry pass, with every read-only and name shard
//     lock held. A call into the pool from any of them is refused (the walk marks), never
//     waited on.
//  4. Destroyed entries: a destroyer holds the entry lock and the shard lock (every shard lock,
//     for a walk), marks the entry removed and takes it out of its table, in either order,
//     before anyone else can take the shard lock; whoever reaches it afterwards (through a
//     reference, an element or a stale index slot) sees the mark once it holds the lock and
//     starts over from the table. Entry memory is reused, never freed, until the store goes,
//     so a late look at an entry is never a look at freed memory; name-table elements are
//     reused the same way.
#ifndef TARNIX_SRC_STORE_STORE_STATE_H_
#define TARNIX_SRC_STORE_STORE_STATE_H_

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "diagnostics/pool-diagnostics.h"
#include "platform/futex.h"
#include "platform/thread-annotations.h"
#include "store/entry-lock.h"
#include "store/entry-tables.h"
#include "store/flat-index.h"
#include "store/name-table.h"
#include "store/recent-entries.h"
#include "store/shard-lock.h"
#include "tarnix/resource-pool-opaque.h"

struct ResourcePoolOpaqueState {
  // Declared first so that they are destroyed last, after every table.
  SpareEntries<RPReadOnlyPoolEntry> readOnlySpares;
  SpareEntries<RPRWUniquePoolEntry> rwUniqueSpares;
  SpareEntries<RPRWScratchPoolEntry> rwScratchSpares;  // removed scratch entries, for reuse

  tarnix_internal::Table<RPReadOnlyPoolEntry> readOnlyTable;
  tarnix_internal::Table<RPRWUniquePoolEntry> rwUniqueTable;
  tarnix_internal::Table<RPRWScratchPoolEntry, /*Ordered=*/false> rwScratchTable;
  std::array<tarnix_internal::NameShard, tarnix_internal::kShards> nameTable;
  std::atomic<uint32_t> threadIdCounter{0};  // last value handed out by NewThreadId
  // Statistics, hold tracking, checked mode (pool-diagnostics.h).
  tarnix_internal::PoolDiagnostics diagnostics;

  SpareEntries<RPReadOnlyPoolEntry>& SparesFor(RPReadOnlyPoolEntry*) { return readOnlySpares; }
  SpareEntries<RPRWUniquePoolEntry>& SparesFor(RPRWUniquePoolEntry*) { return rwUniqueSpares; }

  tarnix_internal::NameShard& NameShardFor(const void* object) {
    return nameTable[tarnix_internal::NameShardOf(object)];
  }

  // The calling thread has taken entry->object out of `entry` (see RecentEntry).
  // REQUIRES: the calling thread holds the entry lock; the object is not null.
  void NoteTakenOut(RPReadOnlyPoolEntry* entry) { Note(tarnix_internal::t_recent.readOnly, entry); }
  void NoteTakenOut(RPRWUniquePoolEntry* entry) { Note(tarnix_internal::t_recent.rwUnique, entry); }
  // The entry the calling thread last took `object` out of, or null.
  template <class Entry>
  Entry* RecentEntryOf(const void* object) {
    const tarnix_internal::RecentEntry& recent = std::is_same<Entry, RPReadOnlyPoolEntry>::value
                                                     ? tarnix_internal::t_recent.readOnly
                                                     : tarnix_internal::t_recent.rwUnique;
    if (recent.object != object || recent.store != diagnostics.Serial()) return nullptr;
    return static_cast<Entry*>(recent.entry);
  }

 private:
  template <class Entry>
  void Note(tarnix_internal::RecentEntry& recent, Entry* entry) {
    recent.store = diagnostics.Serial();
    recent.object = entry->object;
    recent.entry = entry;
  }
};

namespace tarnix_internal {

// The shard locks a walk needs, taken in the one fixed order (read-only, exclusive and scratch
// table shards, then the name table shards) and released in reverse: the walks' equivalent
// of holding one lock over those tables. A walk locks every shard of each table it reads, and the
// name table's when it erases names, so no table step on those tables runs meanwhile and the walk
// sees one state of them. Table steps on the other tables may run, which changes nothing the
// walk or its callers can observe: they touch no entry, key or name that the walk reads.
class ShardsHold {
 public:
  enum Tables : unsigned {
    kReadOnly = 1,
    kRWUnique = 2,
    kRWScratch = 4,
    kNames = 8,
  };

  ShardsHold(ResourcePoolOpaqueState& state, unsigned tables) : state_(state), tables_(tables) {
    if (tables_ & kReadOnly) LockAll(state_.readOnlyTable.shards);
    if (tables_ & kRWUnique) LockAll(state_.rwUniqueTable.shards);
    if (tables_ & kRWScratch) LockAll(state_.rwScratchTable.shards);
    if (tables_ & kNames) LockAll(state_.nameTable);
  }
  ~ShardsHold() {
    if (tables_ & kNames) UnlockAll(state_.nameTable);
    if (tables_ & kRWScratch) UnlockAll(state_.rwScratchTable.shards);
    if (tables_ & kRWUnique) UnlockAll(state_.rwUniqueTable.shards);
    if (tables_ & kReadOnly) UnlockAll(state_.readOnlyTable.shards);
  }
  ShardsHold(const ShardsHold&) = delete;
  ShardsHold& operator=(const ShardsHold&) = delete;

 private:
  // Locks taken in a loop are beyond the analysis; the walks that rely on them reach the
  // tables through the WhileFrozen and Frozen accessors.
  template <class Shards>
  static void LockAll(Shards& shards) NO_THREAD_SAFETY_ANALYSIS {
    for (auto& shard : shards) shard.mutex.lock();
  }
  template <class Shards>
  static void UnlockAll(Shards& shards) NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = shards.rbegin(); it != shards.rend(); ++it) it->mutex.unlock();
  }

  ResourcePoolOpaqueState& state_;
  const unsigned tables_;
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_STORE_STATE_H_
