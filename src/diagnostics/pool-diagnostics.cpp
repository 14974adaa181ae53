// The pool diagnostics' out-of-line part: adopting a thread's counter block, the registry of
// live pools that ending threads consult, hold tracking, the checked mode's checks and
// messages, the walk marks and the snapshots.
#include "diagnostics/pool-diagnostics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/module-log.h"

namespace tarnix_internal {

// Caches the pool this thread used last and its block, and heads the chain of walks it is inside.
// Serial 0 means nothing is cached, as pool serials start at 1. The initial-exec model avoids a
// lookup call on access, but needs room in the static TLS area when the module is loaded.
__thread ThreadState t_pool __attribute__((tls_model("initial-exec"))) = {0, nullptr, nullptr};

namespace {

int64_t NowNs() {
  const TimeValue now = timeget();
  return now.sec * 1'000'000'000 + now.nsec;
}

long long Ms(int64_t ns) { return static_cast<long long>(ns / 1'000'000); }

const char* KindName(bool readOnly) { return readOnly ? "ReadOnly" : "RWUnique"; }

// Every live pool, linked through their registry links. A thread that ends looks its pools
// up here, under `mutex`, so that a pool cannot be destroyed while the thread settles its
// block. Static storage, never destroyed and allocating nothing, so threads that end during
// process exit still find it and hosts that count their allocations see none of it.
struct LivePools {
  std::mutex mutex;  // guards first, the links and lastSerial; taken before any pool's locks
  PoolDiagnostics* first = nullptr;
  // Incremented before use, so the first pool gets 1. Serials are not reused, so a thread's node
  // for a destroyed pool cannot match a new pool built at the same address.
  uint64_t lastSerial = 0;

  // The caller must hold `mutex`, and must keep it while using the result: the pool's destructor
  // unlinks itself under the same mutex, which is what keeps a found pool alive.
  PoolDiagnostics* Find(uint64_t serial) const {
    for (PoolDiagnostics* pool = first; pool != nullptr; pool = pool->liveNext) {
      if (pool->Serial() == serial) return pool;
    }
    return nullptr;
  }
};

// The function-local static makes the first call construct the object exactly once, even when
// several threads arrive together. Only a pointer has static lifetime here, so no destructor is
// registered for the object.
LivePools& Live() {
  alignas(LivePools) static unsigned char storage[sizeof(LivePools)];
  static LivePools* pools = new (storage) LivePools;
  return *pools;
}

// A thread's blocks, one per pool it has used; settled when the thread ends. The blocks and
// these nodes come from malloc, not operator new: running out of them only sends the
// thread's counts to the pool's shared spill counters, and a host that accounts for its
// operator new sees the operations' allocations alone.
__thread bool t_recordGone __attribute__((tls_model("initial-exec"))) = false;

// Names the pool by serial, not by pointer, so that a node can outlive its pool. The block belongs
// to the pool and is freed with it: do not follow `block` until the serial has been found among
// the live pools.
struct RecordNode {
  uint64_t serial;
  ThreadBlock* block;
  RecordNode* next;
};

struct ThreadRecord {
  RecordNode* first = nullptr;
  size_t count = 0;

  // Runs at thread exit. The flag is set first, so that a pool call from a later thread-local
  // destructor makes Adopt return null instead of touching this destroyed record. Messages are
  // gathered under the registry mutex and logged after its release, as a log sink that creates or
  // destroys a pool would need that mutex.
  ~ThreadRecord() {
    t_recordGone = true;
    t_pool.serial = 0;
    t_pool.block = nullptr;
    std::vector<std::string> messages;
    {
      LivePools& pools = Live();
      std::lock_guard<std::mutex> hold(pools.mutex);
      for (RecordNode* node = first; node != nullptr; node = node->next) {
        PoolDiagnostics* pool = pools.Find(node->serial);
        // The pool's destructor has already freed this block.
        if (pool == nullptr) continue;
        std::string message;
        try {
          pool->ThreadEnds(node->block, message);
          if (!message.empty()) messages.push_back(std::move(message));
        } catch (...) {
        }
      }
    }
    while (RecordNode* node = first) {
      first = node->next;
      std::free(node);
    }
    for (const std::string& message : messages) {
      warning("ResourcePool (thread end)", "%s", message.c_str());
    }
  }

  // Needs no lock, as only the owning thread reads or changes its list.
  ThreadBlock* Find(uint64_t serial) const {
    for (RecordNode* node = first; node != nullptr; node = node->next) {
      if (node->serial == serial) return node->block;
    }
    return nullptr;
  }

  // Drops the nodes of pools that are gone.
  void Prune() {
    LivePools& pools = Live();
    std::lock_guard<std::mutex> hold(pools.mutex);
    // Walks the links rather than the nodes, so that removing the first node and removing a later
    // one are the same step.
    for (RecordNode** link = &first; *link != nullptr;) {
      RecordNode* node = *link;
      if (pools.Find(node->serial) != nullptr) {
        link = &node->next;
        continue;
      }
      *link = node->next;
      std::free(node);
      --count;
    }
  }
};

// The first call in a thread constructs the record and registers its destructor. Adopt tests
// t_recordGone beforehand, because this must not be used once that destructor has run.
ThreadRecord& Record() {
  thread_local ThreadRecord record;
  return record;
}

// The texts are fragments that complete the refusal messages of WalkMark's destructor. The return
// after the switch covers a value outside the enumerators.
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

// Searches from the innermost walk outwards, so a call is refused even when a walk of another pool
// lies between. Nothing is logged here, since the walk is still running: the frame keeps the first
// kKept operation names and counts the rest. It stores the pointers only, so the names must
// outlive the walk.
bool RefuseIfInside(const ResourcePoolOpaque* store, const char* operation) {
  for (WalkFrame* frame = t_pool.walks; frame != nullptr; frame = frame->outer) {
    if (frame->store != store) continue;
    if (frame->refusedCount < WalkFrame::kKept) frame->refused[frame->refusedCount] = operation;
    ++frame->refusedCount;
    return true;
  }
  return false;
}

// The frame lives inside this object and is linked into the thread's chain, so marks must end in
// reverse order of construction, on the thread that made them. BeforeWalk runs first, to settle
// the hold records before the walk can change any owner.
WalkMark::WalkMark(const ResourcePoolOpaque* store, PoolDiagnostics& diagnostics, WalkKind kind)
    : frame_{store, &diagnostics, kind, t_pool.walks, {}, 0} {
  diagnostics.BeforeWalk();
  t_pool.walks = &frame_;
}

// Unlinks the frame before logging, so a sink that calls the pool cannot add refusals to the frame
// being reported. With kKept + 2 refusals it logs kKept named lines and then one line for the
// other 2.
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
  frame_.diagnostics->AfterWalk(frame_.kind);
}

// Attributes the expiry to the innermost walk's pool, as the entry itself does not lead to its
// diagnostics here. It reads the entry's share count and name, so it must be called while the
// entry still exists.
void NoteExpiry(const RPReadOnlyPoolEntry* entry) {
  WalkFrame* frame = t_pool.walks;
  if (frame == nullptr) return;  // a visitor called outside the store's walk
  PoolDiagnostics& diagnostics = *frame->diagnostics;
  diagnostics.Count(kExpirations);
  diagnostics.Count(kReadOnlyObjects, -1);
  if (diagnostics.Checked() && entry->shareCount > 0) {
    warning("ResourcePool::ForgetAndAge",
            "The expiry pass run by thread %lld deletes read-only '%s' with %d shares out: its "
            "readers now hold a deleted object, and a return by any of them is undefined.\n",
            static_cast<long long>(GetMyThreadID()), RPEntryAccess::Name(entry).data(),
            static_cast<int>(entry->shareCount));
  }
}

// Uses the innermost walk's pool, like NoteExpiry, and counts nothing outside a walk.
void NoteRemoval(bool hadObject) {
  WalkFrame* frame = t_pool.walks;
  if (frame == nullptr) return;
  if (!hadObject) return;  // an empty entry: no object was removed
  frame->diagnostics->Count(kRemovals);
  frame->diagnostics->Count(kReadOnlyObjects, -1);
}

// The serial is drawn under the registry mutex during member initialisation, and the pool joins
// the list under a second lock in the body. Between the two, no ending thread can find the
// half-built pool.
PoolDiagnostics::PoolDiagnostics()
    : serial_([] {
        LivePools& pools = Live();
        std::lock_guard<std::mutex> hold(pools.mutex);
        return ++pools.lastSerial;
      }()) {
  // TARNIX_POOL_CHECKED=1 in the environment starts every pool in checked mode, so that a
  // host can be checked without a rebuild.
  const char* checked = std::getenv("TARNIX_POOL_CHECKED");
  // Unset, empty and exactly "0" leave checked mode off; any other text turns it on, "00" and "no"
  // included.
  if (checked != nullptr && *checked != '\0' && std::strcmp(checked, "0") != 0) {
    settings_.store(kChecked, std::memory_order_relaxed);
  }
  // Linked here, after the links' own initialisers have run.
  LivePools& pools = Live();
  std::lock_guard<std::mutex> hold(pools.mutex);
  // Added at the front. livePrev stays null for the first pool, which is how the destructor knows
  // to move `first`.
  liveNext = pools.first;
  if (liveNext != nullptr) liveNext->livePrev = this;
  pools.first = this;
}

// Unlinks before freeing. A thread that is settling its block holds the registry mutex, so this
// waits for it; afterwards no ending thread can find the pool, and the blocks can go. No other
// thread may still be calling the pool.
PoolDiagnostics::~PoolDiagnostics() {
  {
    LivePools& pools = Live();
    std::lock_guard<std::mutex> hold(pools.mutex);
    if (livePrev != nullptr) {
      livePrev->liveNext = liveNext;
    } else {
      pools.first = liveNext;
    }
    if (liveNext != nullptr) liveNext->livePrev = livePrev;
  }
  ThreadBlock* block = blocks_.load(std::memory_order_acquire);
  while (block != nullptr) {
    ThreadBlock* next = block->next;
    // Blocks are placed in aligned_alloc memory, so they need an explicit destructor call and
    // free, not delete.
    block->~ThreadBlock();
    std::free(block);
    block = next;
  }
}

// blocksMutex_ covers the whole read, change and store, so two threads that switch different
// settings do not lose each other's bit. The lock order is blocksMutex_ and then a block's mutex,
// as in ThreadEnds; the reverse order could deadlock.
void PoolDiagnostics::Set(Setting setting, bool on) {
  std::lock_guard<std::mutex> hold(blocksMutex_);
  const uint32_t before = settings_.load(std::memory_order_relaxed);
  const uint32_t after = on ? (before | setting) : (before & ~static_cast<uint32_t>(setting));
  // Holds noted before tracking went off may have ended since: start from none.
  if ((before & kTrackingSettings) == 0 && (after & kTrackingSettings) != 0) {
    for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
         block = block->next) {
      std::lock_guard<std::mutex> records(block->mutex);
      block->holds.clear();
      Recount(block);
    }
  }
  // Starts from an empty set, because an object left over from an earlier checked period would
  // make NoteStacked refuse a proper put.
  if (setting == kChecked && on && (before & kChecked) == 0) {
    for (StackedShard& shard : stacked_) {
      std::lock_guard<std::mutex> objects(shard.mutex);
      shard.objects.clear();
    }
  }
  settings_.store(after, std::memory_order_relaxed);
}

// Zero or a negative value turns the warnings off, and the stored 0 makes NextLook return false.
// 250 is stored as 250,000,000 ns. The threshold is written before the setting is switched on.
void PoolDiagnostics::SetLongWait(int64_t milliseconds) {
  longWaitNs_.store(milliseconds > 0 ? milliseconds * 1'000'000 : 0, std::memory_order_relaxed);
  Set(kLongWaits, milliseconds > 0);
}

// Finds or creates the calling thread's block for this pool and caches it in t_pool. It returns
// null when the thread is ending or memory runs out, so callers need a fallback.
ThreadBlock* PoolDiagnostics::Adopt() {
  if (t_recordGone) return nullptr;  // the thread is ending: its counts go to the spill
  ThreadRecord& record = Record();
  // A thread that alternates between pools usually ends here, without a lock: only the cache has
  // to be renewed.
  if (ThreadBlock* block = record.Find(serial_)) {
    t_pool.serial = serial_;
    t_pool.block = block;
    return block;
  }
  // Prunes when the count is a power of two from 8 up: 8 & 7 is 0, but 12 & 11 is 8. Dead pools'
  // nodes thus cannot pile up unchecked, and most adoptions do not pay for the registry lock.
  if (record.count >= 8 && (record.count & (record.count - 1)) == 0) record.Prune();
  // Allocated before a block is claimed. If it failed afterwards, the claimed block would have no
  // node through which the thread's end could release it.
  auto* node = static_cast<RecordNode*>(std::malloc(sizeof(RecordNode)));
  if (node == nullptr) return nullptr;
  const int64_t me = GetMyThreadID();
  ThreadBlock* block = nullptr;
  {
    // Held over both the search and the claim, so two threads cannot take the same free block.
    std::lock_guard<std::mutex> hold(blocksMutex_);
    for (ThreadBlock* b = blocks_.load(std::memory_order_relaxed); b != nullptr; b = b->next) {
      // Owner 0 marks a block released by an ended thread. Its counters are not reset on reuse, so
      // the pool's totals keep what the earlier thread counted.
      if (b->owner.load(std::memory_order_relaxed) == 0) {
        block = b;
        break;
      }
    }
    if (block == nullptr) {
      void* memory = std::aligned_alloc(alignof(ThreadBlock), sizeof(ThreadBlock));
      if (memory == nullptr) {
        std::free(node);
        return nullptr;
      }
      block = new (memory) ThreadBlock;  // constructing it allocates nothing
      block->next = blocks_.load(std::memory_order_relaxed);
      // The release store pairs with the acquire loads of the list's readers, who then see a
      // constructed block and its `next`. Blocks are added at the front and removed only by the
      // destructor, which is why readers can walk the list without blocksMutex_.
      blocks_.store(block, std::memory_order_release);
    }
    block->owner.store(me, std::memory_order_relaxed);
  }
  *node = RecordNode{serial_, block, record.first};
  record.first = node;
  ++record.count;
  t_pool.serial = serial_;
  t_pool.block = block;
  return block;
}

// Does not return null: without a block of its own, the thread counts in spill_, which threads
// share and Snapshot adds in.
ThreadBlock* PoolDiagnostics::CountingBlock() {
  ThreadBlock* block = Adopt();
  return block != nullptr ? block : &spill_;
}

// Called from ThreadRecord's destructor with the registry mutex held, so the order is registry,
// blocksMutex_, block mutex. The text goes back through `message` for logging after all three are
// released.
void PoolDiagnostics::ThreadEnds(ThreadBlock* block, std::string& message) {
  std::lock_guard<std::mutex> hold(blocksMutex_);
  std::lock_guard<std::mutex> records(block->mutex);
  // An ended thread waits for nothing; a cycle search must not follow its old wait.
  block->waitingFor = nullptr;
  DropEnded(block, block->owner.load(std::memory_order_relaxed));
  // Only a block without holds is released for reuse. One with holds keeps its owner and stays out
  // of Adopt's search for as long as the pool lives.
  if (block->holds.empty()) {
    block->owner.store(0, std::memory_order_relaxed);  // another thread may take it over
    return;
  }
  // The block keeps the ended thread's id and holds, so that the report still shows them.
  if (!Checked()) return;
  const int64_t now = NowNs();
  message = "Thread " + std::to_string(block->owner.load(std::memory_order_relaxed)) +
            " ends holding " + std::to_string(block->holds.size()) + " name(s):";
  for (const HoldRecord& held : block->holds) {
    message += std::string(" ") + KindName(held.readOnly) + " '" + held.name + "' (" +
               std::to_string(Ms(now - held.sinceNs)) + " ms)";
  }
  message += ". Their locks stay taken; threads that wait for them wait for ever.\n";
}

namespace {

// The cast is unchecked, so `entry` must be a read-only one; callers test the record's readOnly
// first.
bool ReadOnlyHeldBy(const void* entry, int64_t holder) {
  return static_cast<const RPReadOnlyPoolEntry*>(entry)->owner.load(std::memory_order_relaxed) ==
         holder;
}

}  // namespace

// Read-only holds end in many calls (any read-only call on the name that lets its lock go),
// which note nothing, so that they stay cheap; a record whose entry its thread no longer
// holds is dropped here, before the thread's records are used, and skipped by reports.
void PoolDiagnostics::DropEnded(ThreadBlock* block, int64_t me) {
  // The caller must hold the block's mutex. RWUnique records are kept whatever their owner says,
  // as EndExclusive removes those. Each change of `holds` is followed by Recount, since the checks
  // read holdCount without the mutex to skip their work.
  auto& holds = block->holds;
  holds.erase(std::remove_if(holds.begin(), holds.end(),
                             [me](const HoldRecord& held) {
                               return held.readOnly && !ReadOnlyHeldBy(held.entry, me);
                             }),
              holds.end());
  Recount(block);
}

// Compares by name and kind, as no entry is passed in. It only warns, and does so after the mutex
// is released; the acquire itself is not stopped.
void PoolDiagnostics::CheckNotHeld(bool readOnly, const char* name, const char* operation) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr || block->holdCount.load(std::memory_order_relaxed) == 0) return;
  // Stays -1 when no record matches, which the test after the block reads as not held.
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

// Warns unless a record matches: by entry when one is given, otherwise by name. A count of zero
// goes straight to the warning, while a thread without a block is not checked, as its holds were
// never recorded.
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

// An entry already on record is not added again and keeps its first start time, so one
// EndExclusive is enough to clear it.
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

void PoolDiagnostics::EndExclusive(RPRWUniquePoolEntry* entry, const char* operation) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  {
    // The scope ends before CheckHeld, which locks the same mutex; std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> hold(block->mutex);
    for (auto it = block->holds.begin(); it != block->holds.end(); ++it) {
      if (it->entry == entry) {
        block->holds.erase(it);
        Recount(block);
        return;
      }
    }
  }
  if (Checked()) CheckHeld(false, entry, RPEntryAccess::Name(entry), operation);
}

// Clears records of holds that ended before the walk. Without this, Reconcile would blame the walk
// for them.
void PoolDiagnostics::BeforeWalkSlow() noexcept {
  ThreadBlock* block = MyBlock();
  if (block == nullptr || block->holdCount.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> hold(block->mutex);
  DropEnded(block, GetMyThreadID());
}

// Runs after a walk and removes the records of read-only holds whose entries this thread no longer
// owns. Only the expiry pass and removal by pattern warn about it; the other walks drop the
// records silently.
void PoolDiagnostics::Reconcile(WalkKind walk) noexcept {
  ThreadBlock* block = MyBlock();
  if (block == nullptr || block->holdCount.load(std::memory_order_relaxed) == 0) return;
  const bool warn = Checked() && (walk == WalkKind::kExpiry || walk == WalkKind::kPatternRemoval);
  const int64_t me = GetMyThreadID();
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> hold(block->mutex);
    auto& holds = block->holds;
    for (auto it = holds.begin(); it != holds.end();) {
      const bool gone =
          it->readOnly && static_cast<const RPReadOnlyPoolEntry*>(it->entry)->owner.load(
                              std::memory_order_relaxed) != me;
      if (!gone) {
        ++it;
        continue;
      }
      if (warn) {
        try {
          // The name can be moved out because its record is erased just below. If the push fails,
          // only this warning is lost; the record still goes.
          ended.push_back(std::move(it->name));
        } catch (...) {
        }
      }
      it = holds.erase(it);
    }
    Recount(block);
  }
  for (const std::string& name : ended) {
    warning(walk == WalkKind::kExpiry ? "ResourcePool::ForgetAndAge"
                                      : "ResourcePool::DeleteReadOnlyMatching",
            "The %s run by thread %lld ended its own hold of read-only name '%s', which has no "
            "object: another thread may build it now, and this thread's ShareAndUnlock will "
            "fail.\n",
            walk == WalkKind::kExpiry ? "expiry pass" : "removal by pattern",
            static_cast<long long>(me), name.c_str());
  }
}

void PoolDiagnostics::WarnNegative(std::string_view name, int32_t shares, const char* operation) {
  // A string_view need not end in a null character, which %s requires, hence the copy.
  const std::string text(name);
  warning(operation,
          "The share count of read-only name '%s' is below zero (%d), after thread %lld.\n",
          text.c_str(), static_cast<int>(shares), static_cast<long long>(GetMyThreadID()));
}

// Returns true when the put must be refused. The test and the insertion are one emplace under the
// shard's lock, so when two threads put the same object at once, one of them is refused. Running
// out of memory lets the put through.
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

// Has to run when an object leaves its stack, or its next put would be refused. Erasing an object
// that was not noted does nothing.
void PoolDiagnostics::ForgetStacked(const void* object) {
  StackedShard& shard = StackedFor(object);
  std::lock_guard<std::mutex> hold(shard.mutex);
  shard.objects.erase(object);
}

// Matches by substring, so "tex" takes both "texture" and "vertex", and an empty pattern takes
// every name. Shards are locked one at a time, so an object put meanwhile into a shard already
// passed stays noted.
void PoolDiagnostics::ForgetStackedMatching(const char* pattern) {
  for (StackedShard& shard : stacked_) {
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (auto it = shard.objects.begin(); it != shard.objects.end();) {
      if (std::strstr(it->second.c_str(), pattern) != nullptr) {
        it = shard.objects.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void PoolDiagnostics::NoteWaiting(const void* entry, bool readOnly, std::string_view name) {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  try {
    std::lock_guard<std::mutex> hold(block->mutex);
    // Copied before waitingFor is set: if this throws, no entry is published under a wrong name.
    block->waitingName.assign(name.data(), name.size());
    block->waitingReadOnly = readOnly;
    block->waitingFor = entry;
  } catch (const std::bad_alloc&) {
  }
}

void PoolDiagnostics::NoteAwake() {
  ThreadBlock* block = MyBlock();
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(block->mutex);
  // The name and kind may stay as they are, since FindCycle looks at waitingFor before it reads
  // them.
  block->waitingFor = nullptr;
}

// Returns -1 when the holder has no record of the entry. The search goes on past the first block
// with this owner, because the block of an ended thread keeps its id and a later thread may get
// the same one.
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

namespace {

int64_t OwnerOf(const void* entry, bool readOnly) {
  return readOnly
             ? static_cast<const RPReadOnlyPoolEntry*>(entry)->owner.load(std::memory_order_relaxed)
             : static_cast<const RPRWUniquePoolEntry*>(entry)->owner.load(
                   std::memory_order_relaxed);
}

}  // namespace

// Follows the chain from holder to holder until it returns to the caller. If 7 waits for 'a' held
// by 9, and 9 waits for 'b' held by 7, the first step moves on to 9's wait and the second finds 7
// and returns the text. A free entry or a running holder gives an empty string, as does a cycle
// without the caller, once the 64 steps are used up.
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
      // The wait is copied under the holder's mutex, and only one block is locked at a time, so
      // searches in several threads cannot deadlock.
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

void WaitWatch::Asleep() {
  startNs_ = NowNs();
  thresholdNs_ = diagnostics_.LongWaitNs();
  if (!diagnostics_.Tracking()) return;
  // Noted before the search, so that of two threads that block on each other together, the later
  // one sees the other's wait.
  diagnostics_.NoteWaiting(entry_, readOnly_, name_);
  if (!diagnostics_.Checked()) return;
  try {
    const std::string cycle = diagnostics_.FindCycle(entry_, readOnly_, name_);
    if (!cycle.empty()) {
      warning("ResourcePool (wait)", "Threads wait for each other's names in a cycle: %s.\n",
              cycle.c_str());
    }
  } catch (const std::bad_alloc&) {
  }
}

// Deadlines are multiples of the threshold from the start of the wait, so delays do not add up:
// 250 ms gives 250, 500 and 750 ms.
bool WaitWatch::NextLook(TimeValue* at) {
  if (thresholdNs_ <= 0) return false;
  const int64_t ns = startNs_ + (warnings_ + 1) * thresholdNs_;
  *at = TimeValue{ns / 1'000'000'000, ns % 1'000'000'000};
  return true;
}

void WaitWatch::Looking() {
  const int64_t now = NowNs();
  if (now - startNs_ < (warnings_ + 1) * thresholdNs_) return;  // woke a little early
  ++warnings_;
  // Read without a lock and used for the message only; the holder may have changed by the time it
  // is printed.
  const int64_t holder = owner_->load(std::memory_order_relaxed);
  const std::string what = std::string(KindName(readOnly_)) + " name '" + std::string(name_) + "'";
  if (holder == NO_OWNER) {
    warning("ResourcePool (wait)", "Thread %lld has waited %lld ms for %s, which is free now.\n",
            static_cast<long long>(GetMyThreadID()), Ms(now - startNs_), what.c_str());
    return;
  }
  const int64_t since = diagnostics_.HoldSince(holder, entry_);
  if (since < 0) {
    warning("ResourcePool (wait)",
            "Thread %lld has waited %lld ms for %s, held by thread %lld (within a call).\n",
            static_cast<long long>(GetMyThreadID()), Ms(now - startNs_), what.c_str(),
            static_cast<long long>(holder));
    return;
  }
  warning("ResourcePool (wait)",
          "Thread %lld has waited %lld ms for %s, held by thread %lld for %lld ms.\n",
          static_cast<long long>(GetMyThreadID()), Ms(now - startNs_), what.c_str(),
          static_cast<long long>(holder), Ms(now - since));
}

// Counts the wait and its time whether or not the name was acquired. The note is withdrawn so that
// other threads' searches stop following it.
void WaitWatch::Awake(bool acquired) {
  const int64_t waited = NowNs() - startNs_;
  diagnostics_.Count(readOnly_ ? kReadOnlyWaits : kRWUniqueWaits);
  diagnostics_.Count(readOnly_ ? kReadOnlyWaitNs : kRWUniqueWaitNs, waited);
  if (diagnostics_.Tracking()) diagnostics_.NoteAwake();
  if (warnings_ == 0) return;
  const std::string name(name_);
  warning("ResourcePool (wait)", "Thread %lld %s %s name '%s' after waiting %lld ms.\n",
          static_cast<long long>(GetMyThreadID()), acquired ? "got" : "stopped waiting for",
          KindName(readOnly_), name.c_str(), Ms(waited));
}

// Adds the spill counters and every block's counters without stopping the threads that count, so
// the totals need not belong to one instant.
void PoolDiagnostics::Snapshot(RPPoolStatistics& out) {
  std::array<uint64_t, kCounterCount> sums{};
  for (int i = 0; i < kCounterCount; ++i)
    sums[i] = spill_.counters[i].load(std::memory_order_relaxed);
  for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    for (int i = 0; i < kCounterCount; ++i) {
      // Sums wrap as unsigned numbers. If one thread builds 3 objects and another removes 1, the
      // second block holds -1 as a huge value, yet the sum wraps back to 2.
      sums[i] += block->counters[i].load(std::memory_order_relaxed);
    }
  }
  out.readOnly = RPNamedStatistics{
      sums[kReadOnlyHits],  sums[kReadOnlyMisses], sums[kReadOnlyBuilds],
      sums[kReadOnlyWaits], sums[kReadOnlyWaitNs], static_cast<int64_t>(sums[kReadOnlyObjects])};
  out.rwUnique = RPNamedStatistics{
      sums[kRWUniqueHits],  sums[kRWUniqueMisses], sums[kRWUniqueBuilds],
      sums[kRWUniqueWaits], sums[kRWUniqueWaitNs], static_cast<int64_t>(sums[kRWUniqueObjects])};
  // The number of stacked objects is derived, not counted: 5 puts, 2 gets and 1 removal leave 2.
  out.rwScratch = RPScratchStatistics{
      sums[kScratchGets], sums[kScratchEmpties], sums[kScratchPuts],
      static_cast<int64_t>(sums[kScratchPuts] - sums[kScratchGets] - sums[kScratchRemoved])};
  out.expirations = sums[kExpirations];
  out.removals = sums[kRemovals];
}

// Copies the records out, locking one block at a time. Read-only holds that have ended are
// skipped, not erased, and judged by the record's own holder.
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
  // Read after the records were copied, so that no hold in the list began later than `now`.
  // Logging works on the copy, with no block locked.
  const int64_t now = NowNs();
  s_get_log_base()->logAppOutput("ResourcePool held names (%zu, oldest first):\n", held.size());
  for (const HoldRecord& record : held) {
    s_get_log_base()->logAppOutput(" %s %s - thread %lld, %lld ms\n", KindName(record.readOnly),
                                   record.name.c_str(), static_cast<long long>(record.holder),
                                   Ms(now - record.sinceNs));
  }
}

}  // namespace tarnix_internal
