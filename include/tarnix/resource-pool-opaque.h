/// @file
/// The store behind a ResourcePool: the three name-keyed tables, the table from object
/// address back to name, the table locks and the per-name entry locks.
///
/// Hosts normally use ResourcePool and never this header's classes directly; they are
/// exported so that tools and tests can reach the store's operations and visitors.
///
/// Two levels of locking:
///  - table locks. Each of the three name-keyed tables, and the table from address to name,
///    is divided into shards with a lock each, chosen by a hash of the name (of the address).
///    A shard lock guards what is filed in its shard: inserting or erasing a name, changing a
///    name-table element. A hit on a name that is filed takes no table lock at all: it probes
///    the shard's index without it and checks what it found under the entry lock (below); a
///    scratch put or take does the same under a lock of one of the name's stacks. A walk (expiry
///    pass, removal by pattern, contents report) takes every shard lock of each table it reads (and
///    of the name table when it erases names), so no name is filed or erased in those tables while
///    it runs and it sees one state of them;
///  - each read-only and exclusive entry has an entry lock, owned by a thread (owner) and
///    waited for on condVar, that a thread may hold from one public call to a later one.
///    Hooks run under it; the walks only try it and pass over entries another thread holds.
///    Scratch names have no entry lock: each of a name's stacks has a short lock of its own,
///    held for one push or take, under which no hook runs (src/store/scratch-stripes.h).
///
/// Lock order: table shards (read-only, then exclusive, then scratch, each in index order),
/// then one scratch entry's stack locks (in index order), then name shards (in index order),
/// then a table's order index, then the spare entries, then (a typed layer's wait gate, for its
/// ~Pool's close only, then) an entry's mutex. An ordinary operation
/// holds at most one table shard and one name shard at a time; a walk takes its shards in that
/// order. No thread waits for an entry lock while it holds any shard lock: under a shard lock an
/// entry lock is only tried, and walks only try entry locks. A thread holding entry locks may take
/// shard locks.
///
/// The entry lock of one entry, for threads T and U:
///  1. free (owner == NO_OWNER): an acquire or try-acquire by T makes it held by T at once,
///     with one compare-and-swap on owner.
///  2. held by T: an acquire or try-acquire by T succeeds at once (not counted); an acquire by
///     U spins for a while with growing pauses, then counts itself in `waiters_` and sleeps on
///     condVar until a release wakes it (or its deadline, for a timed acquire, or the close of
///     the typed layer's wait gate, for that layer's calls); a try-acquire
///     by U fails at once; a release by T stores NO_OWNER and, only if someone sleeps and no
///     woken sleeper is still to try, wakes one. The store is a plain release store (no
///     locked instruction) when the process could register for the expedited process memory
///     barrier: the first of an entry's sleepers runs that barrier after counting itself and
///     before it tries again, so that a release never misses it.
///  3. destroyed (read-only entries only: expiry pass, removal by name or pattern): the
///     destroyer, holding the table's shard lock and the entry lock, takes the entry out of
///     its shard index, marks it removed and releases it. A thread that reaches the entry
///     afterwards acquires it, sees the mark, releases it again and starts over from the
///     table, so that it ends up holding the name's new entry.
///  4. spare: the last reference (the table's, the name-table elements', those of threads
///     waiting for it) puts a destroyed entry on the store's spare list. Its memory is freed
///     only with the store, so a look at it is never a look at freed memory: a releaser that
///     reads `waiters_` just after letting go, or a lookup that found it in a stale slot.
///  5. reused: a new name takes a spare entry whose lock is free, under the new name's shard
///     lock: it takes the entry lock, gives the entry its name, clears the mark, files it and
///     returns it held (state 2). So an entry's name changes only while it is spare and held.
///
/// A lookup without the table lock (the hit path of GetOrLock, LockThenGet and the other
/// acquires by name, and of the returns that find an entry through its object):
///  a. probe: the shard index (or, for a return, the entry the returning thread took the
///     object out of, else the name-table element of the object) is read without the lock and
///     yields a candidate entry, which may be stale: destroyed, spare or reused since;
///  b. try: one compare-and-swap on its owner; or, if it is busy, a spin on its owner word
///     (which touches nothing else); or, if the holder keeps it, a reference taken only if
///     its count is not zero (so it cannot be reused while this thread waits) and a sleep;
///  c. check: holding the entry lock, the thread checks that the entry is not removed and is
///     filed under the name it wants (for a return: that it holds the object given back, and,
///     for the entry the thread took it out of, that the object's element refers to it);
///  d. a candidate that fails the check is let go (unless the thread held it before) and the
///     acquire starts over under the shard lock, which is exact; so does a probe that finds
///     nothing. A check under the entry lock is exact because the mark and the name change
///     only under it (states 3 and 5).
#ifndef TARNIX_RESOURCE_POOL_OPAQUE_H_
#define TARNIX_RESOURCE_POOL_OPAQUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tarnix/export.h"
#include "tarnix/platform.h"
#include "tarnix/resource-pool.h"

/// The owner of a free entry lock.
constexpr int64_t NO_OWNER = -1;

/// A singly linked list of element pointers, each carried with a key. The list owns its nodes,
/// never its elements. Not thread-safe: the store guards its lists with its table locks, and a
/// list of the caller's own needs the caller's own lock if threads share it.
template <class T, class K>
class LinearList {
 public:
  /// One element of the list.
  struct Node {
    T* item;     ///< the element, not owned
    K key;       ///< the key carried with it
    Node* next;  ///< the following node, or null for the last
  };

  /// An empty list.
  LinearList() : head(nullptr), tail(nullptr) {}
  /// Frees every node from first to last; the elements are left alone.
  virtual ~LinearList() {
    Node* node = head;
    head = nullptr;
    tail = nullptr;
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  LinearList(const LinearList&) = delete;             ///< Not copyable: it owns its nodes.
  LinearList& operator=(const LinearList&) = delete;  ///< Not assignable.

  /// True when the list has no node.
  bool IsEmpty() const { return head == nullptr; }

  /// Puts `item` in front, with a zero key. May throw std::bad_alloc; the list is unchanged.
  void PushFront(T* item) {
    head = new Node{item, K(), head};
    if (tail == nullptr) tail = head;
  }

  /// Frees the first node and returns its element.
  /// REQUIRES: the list is not empty.
  T* TakeFront() {
    Node* node = head;
    head = node->next;
    if (head == nullptr) tail = nullptr;
    T* item = node->item;
    delete node;
    return item;
  }

  Node* head;  ///< first node, or null when empty
  Node* tail;  ///< last node, or null when empty
};

/// A singly linked list of element pointers that appends at the end. The list owns its nodes,
/// never its elements. Not thread-safe: its users guard it.
template <class T>
class SingleList {
 public:
  /// One element of the list.
  struct Node {
    T* item;     ///< the element, not owned
    Node* next;  ///< the following node, or null for the last
  };

  /// An empty list.
  SingleList() : head(nullptr), tail(nullptr) {}
  /// Frees every node from first to last; the elements are left alone.
  virtual ~SingleList() {
    Node* node = head;
    head = nullptr;
    tail = nullptr;
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  SingleList(const SingleList&) = delete;             ///< Not copyable: it owns its nodes.
  SingleList& operator=(const SingleList&) = delete;  ///< Not assignable.

  /// True when the list has no node.
  bool IsEmpty() const { return head == nullptr; }

  /// Appends `item`. May throw std::bad_alloc; the list is unchanged.
  void Append(T* item) {
    Node* node = new Node{item, nullptr};
    if (tail != nullptr) {
      tail->next = node;
    } else {
      head = node;
    }
    tail = node;
  }

  /// Frees the first node and returns its element.
  /// REQUIRES: the list is not empty.
  T* TakeFront() {
    Node* node = head;
    head = node->next;
    if (head == nullptr) tail = nullptr;
    T* item = node->item;
    delete node;
    return item;
  }

  Node* head;  ///< first node, or null when empty
  Node* tail;  ///< last node, or null when empty
};

class ResourcePoolOpaque;
struct ResourcePoolOpaqueState;
namespace tarnix_internal {
struct RawAccess;
class WaitPass;

/// The name of a read-only or exclusive entry, in 24 bytes: its length, then its text with a
/// NUL after it, inline up to kInline - 1 bytes, else in a block of its own (whose address is
/// kept in the inline room). Smaller than a std::string, so that the name of a hit fits in the
/// entry's hot line beside the lock word and what a hit reads.
///
/// Thread-safety: none of its own; the entry's rules say who may read and change it.
class EntryNameText {
 public:
  /// Room for the text and its NUL inside the object.
  static constexpr uint32_t kInline = 20;

  /// An empty name.
  EntryNameText() { text_[0] = '\0'; }
  EntryNameText(const EntryNameText&) = delete;             ///< Not copyable.
  EntryNameText& operator=(const EntryNameText&) = delete;  ///< Not assignable.
  /// Frees the text's own block, if it has one.
  ~EntryNameText() {
    if (size_ >= kInline) delete[] Outside();
  }

  /// Replaces the text with `size` bytes from `data`. May throw std::bad_alloc, leaving the
  /// name as it was.
  void assign(const char* data, size_t size) {
    char* const block = size >= kInline ? new char[size + 1] : nullptr;
    if (size_ >= kInline) delete[] Outside();
    char* const text = block != nullptr ? block : text_;
    if (size != 0) std::memcpy(text, data, size);
    text[size] = '\0';
    if (block != nullptr) std::memcpy(text_ + kPointerAt, &block, sizeof block);
    size_ = static_cast<uint32_t>(size);
  }
  /// The text's length.
  size_t size() const { return size_; }
  /// The text, NUL-terminated.
  const char* data() const { return size_ >= kInline ? Outside() : text_; }
  /// The text as a view.
  operator std::string_view() const { return std::string_view(data(), size_); }

 private:
  static constexpr size_t kPointerAt = 4;  // text_ + 4 is 8-aligned in the object
  char* Outside() const {
    char* block;
    std::memcpy(&block, text_ + kPointerAt, sizeof block);
    return block;
  }

  uint32_t size_ = 0;
  char text_[kInline];
};
static_assert(sizeof(EntryNameText) == 24, "an entry's name takes 24 bytes");
}  // namespace tarnix_internal
struct RPEntryAccess;

/// A read-only name's entry. The store creates and frees entries; callers reach them only
/// through the store's acquire operations.
///  - owner is the entry lock: a compare-and-swap from NO_OWNER takes it, the holder's store of
///    NO_OWNER lets it go. Any thread may read it; a thread finds its own id there only if it
///    took the lock, so "do I hold it?" needs no other lock.
///  - shareCount and object are read and changed only by the thread holding the entry lock.
///  - condVar is where threads that wait for the lock sleep; a release wakes one of them.
///
/// Thread-safety: as the fields say; the visitors are for the store's own walks.
class TARNIX_EXPORT RPReadOnlyPoolEntry {
 public:
  /// A free entry (owner NO_OWNER) without an object or shares.
  RPReadOnlyPoolEntry();
  RPReadOnlyPoolEntry(const RPReadOnlyPoolEntry&) = delete;             ///< Not copyable.
  RPReadOnlyPoolEntry& operator=(const RPReadOnlyPoolEntry&) = delete;  ///< Not assignable.
  /// Memory for an entry on cache lines of its own (see the fields' layout below), taken from
  /// the global operator new with room to align it.
  static void* operator new(std::size_t size);
  /// Gives back memory from operator new above.
  static void operator delete(void* memory) noexcept;

  /// Expiry visitor: try the entry lock; if taken, ask the object (if any) whether it has
  /// expired at a freshly read time and destroy the entry if so. True when destroyed.
  /// An entry that the calling thread holds already is busy, as one held by another thread:
  /// it is passed over and stays held.
  /// REQUIRES: every read-only and name shard lock of `store` is held (the walk's).
  static bool AgeEachReadOnlyEntry(const char* name, RPReadOnlyPoolEntry* entry,
                                   ResourcePoolOpaque* store);
  /// Pattern visitor: destroys the entry if `name` contains `pattern`, its lock can be taken
  /// (one that the calling thread holds already cannot: it is passed over and stays held)
  /// and it has no shares. `flag` is not consulted. True when destroyed.
  /// REQUIRES: every read-only and name shard lock of `store` is held (the walk's).
  static bool DeleteMatching(const char* name, RPReadOnlyPoolEntry* entry,
                             ResourcePoolOpaque* store, const char* pattern, bool flag);
  /// Teardown visitor: deletes the object (no hook) and the entry. Always true.
  /// REQUIRES: no other thread uses the store any more.
  static bool ListDelete(const char* name, RPReadOnlyPoolEntry* entry);
  /// Report visitor: writes the entry's line. Always true.
  /// REQUIRES: the report's shard locks are held.
  static bool ListReport(const char* name, RPReadOnlyPoolEntry* entry);

  // The public fields keep their order and offsets (hosts compiled against earlier releases
  // read them). The store places each entry so that `owner` starts a cache line: that line
  // holds what a hit and its return read or write (the lock word, the share count, the object,
  // the hash tag, the waiter count, the flags and the note of an object whose hooks are the
  // library's defaults, which a hit then does not call), so that one operation on the name moves
  // one line between cores. The name, which a hit only reads, ends that line (its text inline up
  // to 19 bytes); what only the sleeping and reuse paths touch comes after; condVar lies in the
  // line before.
  CondVar condVar;             ///< the entry lock's mutex, and where its waiters sleep
  std::atomic<int64_t> owner;  ///< the thread id holding the entry lock, or NO_OWNER
  /// Shares given out less shares given back; guarded by the entry lock.
  int32_t shareCount;

 private:
  friend class ResourcePoolOpaque;
  friend struct RPEntryAccess;
  // Store bookkeeping (src/store/entry-lock.h says which guard covers which field). hash_
  // fills the padding before `object`, which keeps its offset.
  std::atomic<uint32_t> hash_;  // the low bits of name_'s hash, for lookups without a lock

 public:
  /// The object filed under the name, or null; guarded by the entry lock.
  ReadOnlyPoolable* object;

 private:
  std::atomic<int32_t> waiters_;         // threads in the sleeping part of an acquire
  std::atomic<bool> woken_;              // a woken sleeper has not tried the lock yet
  std::atomic<bool> removed_;            // the entry has left its table
  std::atomic<bool> named_;              // the name-table element of `object` refers to this entry
  const void* plainHooks_;               // the object whose hooks were found to be the defaults
  tarnix_internal::EntryNameText name_;  // the entry's name; changes only while unused and held
  // The cold part.
  std::atomic<int32_t> refs_;  // the table's, name-table elements', waiting acquirers'
  void* spares_;               // the store's list this entry goes back to when unused
  RPReadOnlyPoolEntry* nextSpare_;
};

/// An exclusive name's entry; as RPReadOnlyPoolEntry, without a share count. Exclusive entries
/// leave their table only at teardown.
class TARNIX_EXPORT RPRWUniquePoolEntry {
 public:
  /// A free entry (owner NO_OWNER) without an object.
  RPRWUniquePoolEntry();
  RPRWUniquePoolEntry(const RPRWUniquePoolEntry&) = delete;             ///< Not copyable.
  RPRWUniquePoolEntry& operator=(const RPRWUniquePoolEntry&) = delete;  ///< Not assignable.
  /// As RPReadOnlyPoolEntry's.
  static void* operator new(std::size_t size);
  /// As RPReadOnlyPoolEntry's.
  static void operator delete(void* memory) noexcept;

  /// Teardown visitor: deletes the object (no hook) and the entry. Always true.
  /// REQUIRES: no other thread uses the store any more.
  static bool ListDelete(const char* name, RPRWUniquePoolEntry* entry);
  /// Report visitor: writes the entry's line. Always true.
  /// REQUIRES: the report's shard locks are held.
  static bool ListReport(const char* name, RPRWUniquePoolEntry* entry);

  // Laid out as RPReadOnlyPoolEntry's: the public fields at their earlier offsets, and the
  // line that starts at `owner` is what a cycle touches.
  CondVar condVar;             ///< the entry lock's mutex, and where its waiters sleep
  std::atomic<int64_t> owner;  ///< the thread id holding the entry lock, or NO_OWNER
  /// The object filed under the name, or null; guarded by the entry lock.
  RWUniquePoolable* object;

 private:
  friend class ResourcePoolOpaque;
  friend struct RPEntryAccess;
  // As in RPReadOnlyPoolEntry.
  std::atomic<uint32_t> hash_;
  std::atomic<int32_t> waiters_;
  std::atomic<bool> woken_;
  std::atomic<bool> removed_;
  std::atomic<bool> named_;
  const void* plainHooks_;
  tarnix_internal::EntryNameText name_;
  std::atomic<int32_t> refs_;
  void* spares_;
  RPRWUniquePoolEntry* nextSpare_;
};

/// A scratch name's free objects: the name's first stack is its most recent put (kept in the
/// entry itself) above the list (head first); a name that several threads use at once gets
/// further stacks, one per group of threads (src/store/scratch-stripes.h has the states and the
/// lock rules). Scratch names have no entry lock; each stack has a lock of its own, held for one
/// push or take.
///
/// Thread-safety: none of its own: the store takes the stack locks around every use; the
/// visitors are for the store's walks and teardown.
class TARNIX_EXPORT RPRWScratchPoolEntry : public LinearList<RWScratchPoolable, int> {
 public:
  /// Pattern visitor: if `name` contains `pattern`, moves every free object of the name (first
  /// stack top first, then the further stacks in order) to the end of `collected`, marks the
  /// entry removed and returns true; the walk then erases the name and keeps the entry for
  /// reuse. Calls no hook. REQUIRES: every scratch shard lock is held.
  static bool CollectMatching(const char* name, RPRWScratchPoolEntry* entry, const char* pattern,
                              SingleList<RWScratchPoolable>& collected);
  /// Teardown visitor: OnRelease then delete on each free object, in the order above; then the
  /// entry. Always true. REQUIRES: no other thread uses the store any more.
  static bool ListDelete(const char* name, RPRWScratchPoolEntry* entry);
  /// Report visitor: writes the name's line with its number of free objects. Always true.
  /// REQUIRES: the report's shard locks are held.
  static bool ListReport(const char* name, RPRWScratchPoolEntry* entry);

  /// An empty stack.
  RPRWScratchPoolEntry() : spare_(nullptr) {}
  /// Frees the stacks' nodes (the base frees the first stack's) and the kept nodes; never the
  /// objects.
  ~RPRWScratchPoolEntry() override {
    FreeStripes(stripes_.load(std::memory_order_relaxed));
    delete spare_;
  }

 private:
  friend class ResourcePoolOpaque;
  friend struct RPEntryAccess;
  friend struct RPScratchAccess;
  struct Stripes;  // the further stacks (src/store/scratch-stripes.h)
  static void FreeStripes(Stripes* stripes);

  // The fields a put or take reads first come first, next to the list's own.
  std::atomic<uint32_t> lock_{0};             // the first stack's lock
  std::atomic<bool> removed_{false};          // out of its table, on the spare list
  std::atomic<bool> occupied_{false};         // the first stack is not empty
  uint16_t contended_{0};                     // takes of lock_ that found it held
  RWScratchPoolable* top_{nullptr};           // the first stack's top; the list holds the rest
  std::atomic<Stripes*> stripes_{nullptr};    // set once, under lock_; freed with the entry
  Node* spare_;                               // a node kept from the last take, or null
  std::string name_;                          // changes only under every stack lock
  RPRWScratchPoolEntry* nextSpare_{nullptr};  // the next spare scratch entry
};

/// The ListDelete visitor for a table of platform-allocated strings: frees `value` with
/// FreeString. Always true.
/// Thread-safety: any thread. REQUIRES: `value` is a platform string not yet released.
TARNIX_EXPORT bool CharListDelete(const char* name, const char* value);

/// The store. One per ResourcePool, created by its constructor and destroyed by its
/// destructor. Names are NUL-terminated and must not be null here (the pool checks them).
///
/// Thread-safety: safe for concurrent use by multiple threads, except the destructor. Every
/// operation below that runs hooks or destructors requires, as the pool's do, that they do
/// not call back into the same pool.
class TARNIX_EXPORT ResourcePoolOpaque {
 public:
  /// An empty store.
  ResourcePoolOpaque();
  /// Deletes every pooled object (free scratch objects hear OnRelease first), every entry and
  /// the table locks. REQUIRES: no thread uses the store or waits for one of its entry locks.
  ~ResourcePoolOpaque();
  ResourcePoolOpaque(const ResourcePoolOpaque&) = delete;             ///< Not copyable.
  ResourcePoolOpaque& operator=(const ResourcePoolOpaque&) = delete;  ///< Not assignable.

  /// 1, 2, 3, ... in the order of the calls; wraps around past the largest 32-bit value.
  /// Thread-safety: any thread; concurrent calls get distinct numbers.
  int32_t NewThreadId();

  /// Finds or creates the name's read-only entry and acquires its entry lock: at once if the
  /// calling thread holds it already, else after waiting for the holder. The caller then
  /// holds it.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds no shard lock.
  RPReadOnlyPoolEntry* GetReadOnlyEntryAndLock(const char* name);
  /// As GetReadOnlyEntryAndLock(const char*), for the name's exclusive entry.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds no shard lock.
  RPRWUniquePoolEntry* GetRWUniqueEntryAndLock(const char* name);
  /// As GetReadOnlyEntryAndLock(const char*), waiting at most until `deadline` (absolute,
  /// timeget()'s clock; null: no limit; a deadline already past: one attempt, no wait). Null
  /// when the time ran out first; the caller then holds nothing.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds no shard lock.
  RPReadOnlyPoolEntry* GetReadOnlyEntryAndLock(const char* name, const TimeValue* deadline);
  /// As GetRWUniqueEntryAndLock(const char*), waiting at most until `deadline`, as the
  /// read-only form does.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds no shard lock.
  RPRWUniquePoolEntry* GetRWUniqueEntryAndLock(const char* name, const TimeValue* deadline);

  /// Files `object` under a copy of `name` in the name table (replacing any earlier name).
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds no name shard lock.
  void SetName(const void* object, const char* name);
  /// The name of `object`; an address without one is filed under "" and yields "". The text
  /// stays valid until the address is renamed, erased or the store is destroyed.
  /// Thread-safety: any thread; another thread that renames or erases the address meanwhile
  /// ends the text's life.
  /// REQUIRES: the caller holds no name shard lock.
  const char* GetName(const void* object);
  /// Erases the address's element, if any. REQUIRES: the caller holds the address's name shard
  /// lock (the removal and expiry operations do).
  void DeleteName(const void* object);

  /// The expiry pass: visits every read-only entry in key order, holding every read-only and
  /// name shard lock, and destroys those whose lock it can take and whose object says it has
  /// expired. Hits on names that are filed go on meanwhile (they take no shard lock); the pass
  /// passes over the entries they hold, and over those that the caller holds. True.
  /// Thread-safety: any thread; no other thread files or erases a read-only name meanwhile (a
  /// miss waits for the pass), while hits and returns on filed names go on.
  /// REQUIRES: the caller holds no shard lock.
  bool AgeReadOnlyResources();
  /// Destroys the entry of exactly `name` with its object; false if there is none.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds the name's entry lock and no shard lock.
  bool DeleteReadOnlyEntry(const char* name);
  /// Destroys every read-only entry whose name contains `pattern`, whose lock it can take and
  /// that has no shares; entries that the caller holds are passed over and stay held. True.
  /// Thread-safety: any thread; no other thread files or erases a read-only name meanwhile (a
  /// miss waits for the walk), while hits and returns on filed names go on.
  /// REQUIRES: the caller holds no shard lock.
  bool DeleteReadOnlyResourcesMatching(const char* pattern);

  /// Puts `object` on top of the name's stack (a null object only makes sure the name exists).
  /// True when the stack was reached.
  /// Thread-safety: any thread. REQUIRES: the caller holds no shard lock; `object` is not
  /// stacked already.
  bool PushRWScratchEntry(const char* name, RWScratchPoolable* object);
  /// Takes the top object of the name's stack, or null when it is empty.
  /// Thread-safety: any thread. REQUIRES: the caller holds no shard lock.
  RWScratchPoolable* PopRWScratchEntry(const char* name);
  /// Forgets every scratch name that contains `pattern`; its free objects are deleted, without
  /// any hook, after the shard locks are released.
  /// Thread-safety: any thread. REQUIRES: the caller holds no shard lock.
  void DeleteRWScratchResourcesMatching(const char* pattern);

  /// Writes the contents report (header, then scratch, exclusive and read-only names in key
  /// order) to the module's log channel, all under one hold of every read-only, exclusive and
  /// scratch shard lock: the log sink runs with those locks held, so it must not call the pool.
  /// Thread-safety: any thread; the log sink runs on it.
  /// REQUIRES: the caller holds no shard lock; the sink does not call into the pool.
  void ReportContents();

 private:
  friend class ResourcePool;
  friend struct tarnix_internal::RawAccess;

  // PopRWScratchEntry with the name's length given, reporting in `from` the entry whose
  // stack was reached (the one the object came from, or the name's empty one).
  RWScratchPoolable* PopRWScratchEntry(std::string_view name, RPRWScratchPoolEntry** from);
  // PushRWScratchEntry of a non-null object that tries `hint` (an entry that PopRWScratchEntry
  // above reported; entries are never freed before the store) first: the object goes on its
  // stack if, under the stack's lock, the entry still serves `name`; else the name is looked
  // up as PushRWScratchEntry does. REQUIRES: as PushRWScratchEntry's; `name` is NUL-terminated.
  bool PushRWScratchEntry(std::string_view name, RWScratchPoolable* object,
                          RPRWScratchPoolEntry* hint);

  // GetName(object) and the acquire of that name's entry in one step: the name table
  // remembers the entry an object was filed into, so a return needs no second search.
  // `hint`, when not null, is the entry the caller saw the object filed in (the typed layer's
  // lease remembers it): it is tried first, in place of the name table's element, and taken
  // only if under its lock it is not removed and holds the object.
  // REQUIRES: the caller holds no shard lock; a hint is an entry that held the object while
  // the object was filed (the name table's reference keeps it from being freed).
  RPReadOnlyPoolEntry* GetReadOnlyEntryOfObjectAndLock(const void* object,
                                                       RPReadOnlyPoolEntry* hint = nullptr);
  RPRWUniquePoolEntry* GetRWUniqueEntryOfObjectAndLock(const void* object,
                                                       RPRWUniquePoolEntry* hint = nullptr);
  // As above, for the calling thread `me` (its GetMyThreadID()).
  RPRWUniquePoolEntry* GetRWUniqueEntryOfObjectAndLock(const void* object,
                                                       RPRWUniquePoolEntry* hint, int64_t me);
  // GetRWUniqueEntryAndLock(name, deadline) for the calling thread `me` (its GetMyThreadID()),
  // which tells whether `me` held the entry before (`heldBefore`; then nothing changed). With
  // a `pass` of the typed layer's wait gate (src/platform/wait-gate.h), null also when the
  // gate closed while the caller slept for the lock, or before it would have slept (the pass
  // then says closed()).
  RPRWUniquePoolEntry* GetRWUniqueEntryAndLockUnlessHeld(std::string_view name, int64_t me,
                                                         const TimeValue* deadline,
                                                         bool& heldBefore,
                                                         tarnix_internal::WaitPass* pass);
  // GetReadOnlyEntryAndLock(name, deadline) through the typed layer's wait gate, likewise.
  RPReadOnlyPoolEntry* GetReadOnlyEntryAndLock(const char* name, const TimeValue* deadline,
                                               tarnix_internal::WaitPass* pass);
  // SetName(object, the entry's name), remembering the entry for the lookups above.
  // REQUIRES: the calling thread holds the entry lock.
  void SetNameToEntry(const void* object, RPReadOnlyPoolEntry* entry);
  void SetNameToEntry(const void* object, RPRWUniquePoolEntry* entry);
  // As GetName, but copies the name into `out` while the name's shard lock is held. For
  // callers that need the name after a call that may erase it (the object expires while
  // shared, and the expiry pass deletes it).
  void CopyName(const void* object, std::string& out);

  ResourcePoolOpaqueState* state_;  // the tables and their locks; owned
};

#endif  // TARNIX_RESOURCE_POOL_OPAQUE_H_
