// The store core: construction, the acquire of a name's entry lock (by name, or by the
// object filed under it), NewThreadId and the name table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "store/entry-lock.h"
#include "store/store-state.h"
#include "tarnix/resource-pool-opaque.h"

using tarnix_internal::HashedName;
using tarnix_internal::NameElement;
using tarnix_internal::Table;

namespace tarnix_internal {
__thread RecentEntries t_recent __attribute__((tls_model("initial-exec")));
}  // namespace tarnix_internal

namespace {

using Attempt = RPEntryAccess::Attempt;

// The name's filed entry, or a new one filed now and already held by `me` (`created`).
template <class Entry>
Entry* FindOrCreate(SpareEntries<Entry>& spares, Table<Entry>& table,
                    tarnix_internal::TableShard<Entry>& shard, const HashedName& name, int64_t me,
                    bool& created) REQUIRES(shard.mutex) {
  created = false;
  if (Entry* entry = table.Find(shard, name)) return entry;
  // Made before it is filed, so a failed allocation leaves no name without an entry.
  Entry* entry = RPEntryAccess::Take(spares, name.view, name.hash, me);
  try {
    table.Insert(shard, name, entry);
  } catch (...) {
    RPEntryAccess::GiveBack(entry);
    throw;
  }
  created = true;
  return entry;
}

// After an acquire of an entry that the caller reached outside the shard lock: true if it
// is the name's filed entry, false if it was destroyed meanwhile (then it has been let go).
template <class Entry>
bool KeepUnlessRemoved(Entry* entry) {
  if (!RPEntryAccess::IsRemoved(entry)) return true;
  RPEntryAccess::Release(entry);
  return false;
}

// How an acquire through a candidate found without the shard lock ended: kHeldBefore is
// kHeld for a caller that held the entry before the attempt.
enum class Fast { kHeld, kHeldBefore, kTimedOut, kAskTheTable };

// RPEntryAccess::Acquire with the pool's diagnostics watching a sleep: out of line, since it
// runs only once the entry was found busy.
// `pass`: the caller's passage through a layer's wait gate, or null (platform/wait-gate.h).
template <class Entry>
__attribute__((noinline)) bool AcquireWatched(tarnix_internal::PoolDiagnostics& diagnostics,
                                              Entry* entry, int64_t me, const TimeValue* deadline,
                                              bool spin, tarnix_internal::WaitPass* pass) {
  tarnix_internal::WaitWatch watch(diagnostics, entry, RPEntryAccess::Name(entry));
  return RPEntryAccess::Acquire(entry, me, deadline, spin, &watch, pass);
}

// The acquire of a candidate entry found without any lock: `looksRight(entry)` (lock-free
// reads of atomic fields only) says whether it is most likely the one the caller looks for,
// and `filed(entry)`, called only while this thread holds the entry lock, tells whether it
// is; only it may read the entry's plain fields (object, shareCount). The attempt that fails is
// undone (a lock taken here is let go, one held before is kept) and the caller asks the table. A
// busy candidate is spun on (which reads only its owner word), then waited for only under a
// reference that keeps it from being reused, if it still looks right.
template <class Entry, class Filed, class LooksRight>
Fast AcquireCandidate(Entry* entry, int64_t me, const TimeValue* deadline, Filed filed,
                      LooksRight looksRight, tarnix_internal::PoolDiagnostics& diagnostics,
                      bool likelyHeld, tarnix_internal::WaitPass* pass) {
  // A caller that most likely holds the lock already (an exclusive return) reads the lock
  // word first, and a candidate that plainly serves another name (or none) is then not even
  // tried. Any other caller swaps first: the lock word, the mark and the name share one
  // cache line, which another core most likely wrote last, and a read before the swap would
  // fetch that line twice (a shared copy, then the claim to it). A stale candidate is then
  // held for a moment before the check below lets it go: a walk may pass over it meanwhile,
  // as over any entry a hit holds, and the lookup goes on to the table as before.
  if (likelyHeld && !looksRight(entry)) return Fast::kAskTheTable;
  switch (likelyHeld ? RPEntryAccess::Try(entry, me) : RPEntryAccess::Claim(entry, me)) {
    case Attempt::kAcquired:
      if (filed(entry)) return Fast::kHeld;
      RPEntryAccess::Release(entry);
      return Fast::kAskTheTable;
    case Attempt::kHeldAlready:
      return filed(entry) ? Fast::kHeldBefore : Fast::kAskTheTable;
    case Attempt::kBusy:
      break;
  }
  // Spinning on an entry that serves another name would be wasted.
  if (!likelyHeld && !looksRight(entry)) return Fast::kAskTheTable;
  // Spinning touches only the owner word, so it needs no reference; a hit on a hot name
  // usually ends here without writing anything else shared.
  if (deadline == nullptr && RPEntryAccess::Spin(entry, me)) {
    if (filed(entry)) return Fast::kHeld;
    RPEntryAccess::Release(entry);
    return Fast::kAskTheTable;
  }
  if (!RPEntryAccess::RefIfLive(entry)) return Fast::kAskTheTable;
  Fast result = Fast::kAskTheTable;
  if (looksRight(entry)) {
    if (!AcquireWatched(diagnostics, entry, me, deadline, /*spin=*/deadline != nullptr, pass)) {
      result = Fast::kTimedOut;
    } else if (filed(entry)) {
      result = Fast::kHeld;
    } else {
      RPEntryAccess::Release(entry);
    }
  }
  RPEntryAccess::Unref(entry);  // not the last one while the entry is filed and held
  return result;
}

// The acquire of both entry kinds by name. First without any lock: the shard index is probed
// for a candidate, which is checked under its entry lock. Else through the shard lock, held
// for one search (and an insert on a name's first use) and one attempt at the entry lock;
// waiting happens outside it. Null only when `deadline` passed first, or when the gate of
// `pass` (null: none) closed (the pass then says so). `heldBefore`, when not null, is set to
// whether `me` held the entry before the call (then nothing changed).
template <class Entry>
Entry* AcquireByName(ResourcePoolOpaqueState& state, Table<Entry>& table, std::string_view text,
                     int64_t me, const TimeValue* deadline, bool* heldBefore = nullptr,
                     tarnix_internal::WaitPass* pass = nullptr) {
  const HashedName name(text);
  auto& shard = table.ShardFor(name);
  if (Entry* candidate = shard.FindUnlocked(name.hash)) {
    const Fast fast = AcquireCandidate(
        candidate, me, deadline,
        [&name](Entry* entry) { return RPEntryAccess::IsFiledAs(entry, name.view); },
        [&name](Entry* entry) {
          return RPEntryAccess::HashMatches(entry, name.hash) && !RPEntryAccess::IsRemoved(entry);
        },
        state.diagnostics, /*likelyHeld=*/false, pass);
    if (fast == Fast::kHeld) return candidate;
    if (fast == Fast::kHeldBefore) {
      if (heldBefore != nullptr) *heldBefore = true;
      return candidate;
    }
    if (fast == Fast::kTimedOut) return nullptr;
  }
  for (;;) {
    Entry* entry;
    {
      tarnix_internal::ShardLock hold(shard.mutex);
      bool created;
      entry = FindOrCreate(state.SparesFor(static_cast<Entry*>(nullptr)), table, shard, name, me,
                           created);
      // A filed entry cannot be destroyed while its shard lock is held.
      if (created) return entry;
      const Attempt attempt = RPEntryAccess::Try(entry, me);
      if (attempt != Attempt::kBusy) {
        if (heldBefore != nullptr) *heldBefore = attempt == Attempt::kHeldAlready;
        return entry;
      }
      RPEntryAccess::Ref(entry);
    }
    const bool acquired = AcquireWatched(state.diagnostics, entry, me, deadline, true, pass);
    const bool kept = acquired && KeepUnlessRemoved(entry);
    RPEntryAccess::Unref(entry);  // not the last one while the entry is filed
    if (kept) return entry;
    if (!acquired) return nullptr;
    // Destroyed while this thread waited: the name's entry is now another one, or none.
  }
}

// GetName(object) and the acquire of that name's entry, through the entry the object's
// name-table element remembers. A remembered entry that is not removed is the name's filed
// entry (entries leave their table only by destruction), so acquiring it is acquiring the
// name; a removed one sends the caller to the table with the name, as a fresh search would.
// The hit path finds the element without the name shard's lock and takes the remembered
// entry if, under its lock, it is not removed and holds the object.
// A `hint` (an entry the object was filed in, remembered by the caller) stands in for the
// element's entry on the hit path; the checks under its lock are the same.
template <class Entry>
Entry* AcquireOfObject(ResourcePoolOpaqueState& state, Table<Entry>& table, const void* object,
                       Entry* hint, int64_t me) {
  auto& names = state.NameShardFor(object);
  // The entry this thread last took the object out of stands in for the element too, if the
  // element of the object it holds still refers to it (IsNamed, under its lock).
  Entry* const recent = hint != nullptr ? nullptr : state.RecentEntryOf<Entry>(object);
  if (recent != nullptr) hint = recent;
  const NameElement* element = hint != nullptr ? nullptr : names.FindUnlocked(object);
  if (hint != nullptr || element != nullptr) {
    if (Entry* candidate = hint != nullptr ? hint : element->EntryOf<Entry>()) {
      // Read with the entry lock held: the entry is not removed and holds the object given
      // back (object is a plain field, read and written only under the entry lock).
      const auto filedUnderLock = [object, recent](Entry* entry) {
        return !RPEntryAccess::IsRemoved(entry) && entry->object == object &&
               (recent == nullptr || RPEntryAccess::IsNamed(entry));
      };
      // Read without any lock, before the attempt and before a sleep: only the atomic mark.
      const auto looksRightUnlocked = [](Entry* entry) { return !RPEntryAccess::IsRemoved(entry); };
      const Fast fast = AcquireCandidate(
          candidate, me, nullptr, filedUnderLock, looksRightUnlocked, state.diagnostics,
          // An exclusive object comes back from the thread that holds its name; a read-only
          // share's return finds the lock free.
          /*likelyHeld=*/std::is_same<Entry, RPRWUniquePoolEntry>::value, nullptr);
      if (fast == Fast::kHeld || fast == Fast::kHeldBefore) return candidate;
    }
  }
  // The name, when the remembered entry will not do. A local, not a per-thread buffer: a
  // return may come from a thread_local object's destructor after such a buffer is gone.
  std::string name;
  Entry* remembered = nullptr;
  {
    tarnix_internal::ShardLock hold(names.mutex);
    NameElement& element = names.FindOrFile(object);
    // Only when the remembered entry will not do at once is the name copied, and before a
    // reference is taken, so that running out of memory here leaves nothing held.
    auto copyName = [&] { name.assign(element.Name()); };
    if (Entry* entry = element.EntryOf<Entry>()) {
      if (RPEntryAccess::TryAcquire(entry, me)) {
        if (KeepUnlessRemoved(entry)) return entry;
        copyName();
      } else {
        copyName();
        RPEntryAccess::Ref(entry);  // the element's reference keeps it alive until here
        remembered = entry;
      }
    } else {
      copyName();
    }
  }
  if (remembered != nullptr) {
    AcquireWatched(state.diagnostics, remembered, me, nullptr, true, nullptr);
    const bool kept = KeepUnlessRemoved(remembered);
    RPEntryAccess::Unref(remembered);
    if (kept) return remembered;
  }
  return AcquireByName(state, table, name, me, nullptr);
}

// Files `object` under `entry`'s name, with a reference on the entry.
// REQUIRES: the calling thread holds the entry lock (so the entry is filed and cannot be
// reused: taking the reference needs no shard lock of the entry's table).
template <class Entry>
void SetNameToEntryIn(ResourcePoolOpaqueState& state, const void* object, Entry* entry) {
  auto& names = state.NameShardFor(object);
  tarnix_internal::ShardLock hold(names.mutex);
  // Not named until the element refers to the entry (FindOrFile may throw).
  RPEntryAccess::SetNamed(entry, false);
  NameElement& element = names.FindOrFile(object);
  if (element.EntryOf<Entry>() != entry) {
    RPEntryAccess::Ref(entry);
    element.SetEntry(entry);
  }
  // Named only for the object the entry holds: a caller may file another address than the
  // one it stored (when GetObject answers differently the second time).
  RPEntryAccess::SetNamed(entry, static_cast<const void*>(entry->object) == object);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(RPEntryAccess::HitFieldsShareALine<RPReadOnlyPoolEntry>() &&
                  offsetof(RPReadOnlyPoolEntry, shareCount) <
                      RPEntryAccess::HotLineOffset<RPReadOnlyPoolEntry>() + 64,
              "a read-only hit would touch two cache lines of its entry");
static_assert(RPEntryAccess::HitFieldsShareALine<RPRWUniquePoolEntry>(),
              "an exclusive cycle would touch two cache lines of its entry");
// The public fields are part of the binary interface: their offsets are those of every
// release of this major version.
static_assert(offsetof(RPReadOnlyPoolEntry, condVar) == 0 &&
                  offsetof(RPReadOnlyPoolEntry, owner) == sizeof(CondVar) &&
                  offsetof(RPReadOnlyPoolEntry, shareCount) == sizeof(CondVar) + 8 &&
                  offsetof(RPReadOnlyPoolEntry, object) == sizeof(CondVar) + 16 &&
                  alignof(RPReadOnlyPoolEntry) == alignof(void*),
              "the public fields of RPReadOnlyPoolEntry moved");
static_assert(offsetof(RPRWUniquePoolEntry, condVar) == 0 &&
                  offsetof(RPRWUniquePoolEntry, owner) == sizeof(CondVar) &&
                  offsetof(RPRWUniquePoolEntry, object) == sizeof(CondVar) + 8 &&
                  alignof(RPRWUniquePoolEntry) == alignof(void*),
              "the public fields of RPRWUniquePoolEntry moved");
#pragma GCC diagnostic pop

namespace {

// Entries are placed so that their hot line (from `owner` on) starts a cache line. Taken from
// the global operator new with a line to spare and placed inside it, rather than with the
// aligned operator new: glibc serves an aligned request by cutting a larger block and freeing
// the cut-off ends, which the allocations made between entries (the order index's nodes, the
// objects, the name-table elements) then fill, so that walking the order index in key order no
// longer walks memory in address order (the expiry pass over 100k entries took 1.7 times as
// long). The block's address is kept just before the entry.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 2 * sizeof(void*),
              "the kept block address needs room before the placed entry");
void* NewOnOwnLines(std::size_t size, uintptr_t hotOffset) {
  constexpr uintptr_t kLine = 64;
  char* const block = static_cast<char*>(::operator new(size + kLine));
  const uintptr_t lowest = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
  // The lowest address at least `lowest` whose hot line starts a cache line (hotOffset is a
  // multiple of the pointer size, so the entry stays aligned for its fields).
  const uintptr_t placed = ((lowest + hotOffset + kLine - 1) & ~(kLine - 1)) - hotOffset;
  void** const entry = reinterpret_cast<void**>(placed);
  entry[-1] = block;
  return entry;
}
void DeleteOnOwnLines(void* memory) noexcept {
  if (memory != nullptr) ::operator delete(static_cast<void**>(memory)[-1]);
}

}  // namespace

void* RPReadOnlyPoolEntry::operator new(std::size_t size) {
  return NewOnOwnLines(size, RPEntryAccess::HotLineOffset<RPReadOnlyPoolEntry>());
}
void RPReadOnlyPoolEntry::operator delete(void* memory) noexcept { DeleteOnOwnLines(memory); }
void* RPRWUniquePoolEntry::operator new(std::size_t size) {
  return NewOnOwnLines(size, RPEntryAccess::HotLineOffset<RPRWUniquePoolEntry>());
}
void RPRWUniquePoolEntry::operator delete(void* memory) noexcept { DeleteOnOwnLines(memory); }

RPReadOnlyPoolEntry::RPReadOnlyPoolEntry() : shareCount(0) {
  tarnix_internal::DecideReleases();
  RPEntryAccess::Init(this);
}

RPRWUniquePoolEntry::RPRWUniquePoolEntry() {
  tarnix_internal::DecideReleases();
  RPEntryAccess::Init(this);
}

ResourcePoolOpaque::ResourcePoolOpaque() : state_(new ResourcePoolOpaqueState) {}

int32_t ResourcePoolOpaque::NewThreadId() {
  // Unsigned arithmetic: wraps around past the largest value without overflow.
  return static_cast<int32_t>(state_->threadIdCounter.fetch_add(1, std::memory_order_relaxed) + 1u);
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryAndLock(const char* name) {
  return AcquireByName(*state_, state_->readOnlyTable, name, GetMyThreadID(), nullptr);
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryAndLock(const char* name) {
  return AcquireByName(*state_, state_->rwUniqueTable, name, GetMyThreadID(), nullptr);
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryAndLock(const char* name,
                                                                 const TimeValue* deadline) {
  return AcquireByName(*state_, state_->readOnlyTable, name, GetMyThreadID(), deadline);
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryAndLock(const char* name,
                                                                 const TimeValue* deadline) {
  return AcquireByName(*state_, state_->rwUniqueTable, name, GetMyThreadID(), deadline);
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryOfObjectAndLock(
    const void* object, RPReadOnlyPoolEntry* hint) {
  return AcquireOfObject(*state_, state_->readOnlyTable, object, hint, GetMyThreadID());
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryOfObjectAndLock(
    const void* object, RPRWUniquePoolEntry* hint) {
  return AcquireOfObject(*state_, state_->rwUniqueTable, object, hint, GetMyThreadID());
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryOfObjectAndLock(const void* object,
                                                                         RPRWUniquePoolEntry* hint,
                                                                         int64_t me) {
  // A checkout's give-back through the entry it came out of, which the caller holds: the first
  // attempt of AcquireOfObject's (not removed, held by `me` already, holding the object) without
  // the steps before it (the object's name shard, its recent entry).
  if (hint != nullptr && hint->owner.load(std::memory_order_relaxed) == me &&
      !RPEntryAccess::IsRemoved(hint) && hint->object == object) {
    return hint;
  }
  return AcquireOfObject(*state_, state_->rwUniqueTable, object, hint, me);
}

RPRWUniquePoolEntry* ResourcePoolOpaque::GetRWUniqueEntryAndLockUnlessHeld(
    std::string_view name, int64_t me, const TimeValue* deadline, bool& heldBefore,
    tarnix_internal::WaitPass* pass) {
  heldBefore = false;
  return AcquireByName(*state_, state_->rwUniqueTable, name, me, deadline, &heldBefore, pass);
}

RPReadOnlyPoolEntry* ResourcePoolOpaque::GetReadOnlyEntryAndLock(const char* name,
                                                                 const TimeValue* deadline,
                                                                 tarnix_internal::WaitPass* pass) {
  return AcquireByName(*state_, state_->readOnlyTable, name, GetMyThreadID(), deadline, nullptr,
                       pass);
}

void ResourcePoolOpaque::SetNameToEntry(const void* object, RPReadOnlyPoolEntry* entry) {
  SetNameToEntryIn(*state_, object, entry);
}

void ResourcePoolOpaque::SetNameToEntry(const void* object, RPRWUniquePoolEntry* entry) {
  SetNameToEntryIn(*state_, object, entry);
}

void ResourcePoolOpaque::SetName(const void* object, const char* name) {
  auto& names = state_->NameShardFor(object);
  tarnix_internal::ShardLock hold(names.mutex);
  // Inserted with the empty name first, so a failed copy below leaves "" filed.
  NameElement& element = names.FindOrFile(object);
  std::string text(name);
  element.DropEntry();
  element.text.swap(text);
}

const char* ResourcePoolOpaque::GetName(const void* object) {
  auto& names = state_->NameShardFor(object);
  tarnix_internal::ShardLock hold(names.mutex);
  return names.FindOrFile(object).Name();
}

void ResourcePoolOpaque::CopyName(const void* object, std::string& out) {
  auto& names = state_->NameShardFor(object);
  tarnix_internal::ShardLock hold(names.mutex);
  out.assign(names.FindOrFile(object).Name());
}

void ResourcePoolOpaque::DeleteName(const void* object) {
  // The callers hold the address's name shard lock: a walk through ShardsHold, removal by
  // name through a ShardLock of its own.
  state_->NameShardFor(object).EraseWhileFrozen(object);
}
