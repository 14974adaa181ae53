// The stacks of a scratch name: stripe 0 (the entry's own stack) and, once threads keep meeting
// on the name, kStripes further stripes, so that threads putting and taking objects of one hot
// name each work on a stack of their own and share no lock.
//
// States of a scratch entry:
//  1. single stack: stripes_ is null; every put and take works on stripe 0 under lock_: its top
//     object in top_ and the ones below it in the entry's LinearList base (head first), with
//     spare_. top_ is null only when the list is empty too, so a name whose objects are taken
//     and put back one at a time never touches a node. A name that one thread uses alone stays
//     here and pays nothing for the stripes.
//  2. striped: a put or take found lock_ taken (try-lock failed) for the
//     kMeetingsBeforeSpread-th time (contended_ counts them), took it anyway and, under it,
//     made the further stripes and published them in stripes_ (release). A put that loaded
//     stripes_ as null just before that and then gets lock_ at once still pushes on stripe 0,
//     where every take looks too (a take in that case loads stripes_ again under lock_). Every
//     other put and take from then on sees the stripes: a thread puts on its home stripe
//     (1 + its slot % kStripes) and takes from its home stripe
//     first, then from stripe 0, then from the further stripes that follow its home one, in
//     turn and round to the one before it, before it answers that the name has none. It locks
//     only the stacks that do not look empty (a stripe's head, and for stripe 0 occupied_, are
//     read without the lock first), one lock at a time, and checks under the lock, so an
//     object put before the take began is never passed over. stripes_ never goes back to
//     null; if the stripes cannot be made (out of memory), the operation works on stripe 0
//     under lock_ and the entry stays in state 1.
//  3. removed: a pattern removal, holding every scratch shard lock, took every stripe lock of
//     the entry (AllStripesHold), moved its objects out, set removed_, let the stripe locks go,
//     erased the entry from its shard and put it on the store's spare scratch entries. Its
//     memory (and its stripes, if any) stays until the store is destroyed, so a thread that
//     found the entry before the removal and takes one of its stripe locks afterwards reads a
//     live entry, sees removed_ (or another name) and starts over under the shard lock.
//  4. reused: a new name takes a spare entry under its shard lock, and, holding every stripe
//     lock of the entry, sets the name, files it in the shard and clears removed_. The entry
//     is then in state 1 or 2 (empty stacks) for the new name.
// A free object belongs to one stripe of its name, never to a thread: a thread that ends
// leaves its home stripe's objects there, where every take of the name (its home stripe
// first, then all the others), the report, the removals and the teardown reach them. Nothing
// is ever kept in thread-local storage but the thread's slot number.
//
// Order of the objects of one name, for the report's count, the pattern removal and the
// teardown's hooks: stripe 0 from its top, then stripe 1 from its top, ..., stripe kStripes.
//
// Locks and what they guard:
//  - lock_ (stripe 0): top_, head, tail, spare_, contended_ and occupied_ (written only under it,
//    read without it as a hint) of the entry, and the one write of stripes_;
//  - Stripe::lock: that stripe's stack (head is written only under it, read without it as a
//    hint) and spare;
//  - name_ and removed_ change only while every stripe lock of the entry is held (and the
//    table shard lock of the name: reuse and removal are table steps), so holding any one
//    stripe lock makes them stable, and a thread that holds one can check that the entry still
//    serves its name;
//  - the table shard lock guards the index that files the entry, as for the other kinds.
// Lock order: table shard locks, then the stripe locks of one entry in index order (lock_
// first), then the store's spare-entry mutex. A thread that is not removing or reusing the
// entry holds at most one stripe lock at a time; no hook, destructor or log sink runs under a
// stripe lock.
#ifndef TARNIX_SRC_STORE_SCRATCH_STRIPES_H_
#define TARNIX_SRC_STORE_SCRATCH_STRIPES_H_

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/futex.h"
#include "platform/same-text.h"
#include "tarnix/resource-pool-opaque.h"

namespace tarnix_internal {

// A lock held for a few instructions at a time (one push or take, which runs no caller code
// and blocks on nothing but, rarely, the allocator). Word: 0 free, 1 held. Taking it is one
// compare-and-swap and letting it go one plain store, so a name that one thread uses alone
// pays one atomic read-modify-write per put or take, as a shard lock did. A taker that finds
// it held spins, then yields the processor between tries; it never sleeps on a timer. (A
// sleeping waiter would need the release to be a read-modify-write too, to learn whether to
// wake it: that would double the cost of every uncontended step, to serve a wait that lasts a
// few instructions.)
class StripeLock {
 public:
  explicit StripeLock(std::atomic<uint32_t>& word) : word_(word) {}

  bool try_lock() {
    uint32_t free = 0;
    return word_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void lock() {
    if (try_lock()) return;
    for (int tries = 0;; ++tries) {
      if (tries < kSpins) {
        CpuRelax();
      } else {
        sched_yield();  // the holder may have been preempted: let it run
      }
      if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
    }
  }
  void unlock() { word_.store(0, std::memory_order_release); }

 private:
  static constexpr int kSpins = 128;

  std::atomic<uint32_t>& word_;
};

// Scoped hold of one stripe lock.
class StripeHold {
 public:
  explicit StripeHold(std::atomic<uint32_t>& word) : lock_(word) { lock_.lock(); }
  // Adopts a lock the caller already holds.
  StripeHold(std::atomic<uint32_t>& word, std::adopt_lock_t) : lock_(word) {}
  ~StripeHold() { lock_.unlock(); }
  StripeHold(const StripeHold&) = delete;
  StripeHold& operator=(const StripeHold&) = delete;

 private:
  StripeLock lock_;
};

// Slot numbers of the live threads: the lowest free number is given to a thread on its first
// scratch step and taken back when the thread ends, so that up to kSlotWords * 64 threads that
// live at the same time have distinct numbers, and the first few threads of a process (or of
// a thread pool that replaced an earlier one) have small, distinct numbers that pick distinct
// stripes. Lock-free; needs no allocation. Past that many live threads numbers repeat.
class ThreadSlots {
 public:
  static constexpr uint32_t kSlotWords = 16;
  static constexpr uint32_t kSlots = kSlotWords * 64;

  static uint32_t Take() {
    for (uint32_t w = 0; w < kSlotWords; ++w) {
      uint64_t used = used_[w].load(std::memory_order_relaxed);
      while (used != ~uint64_t{0}) {
        const int bit = __builtin_ctzll(~used);
        if (used_[w].compare_exchange_weak(used, used | (uint64_t{1} << bit),
                                           std::memory_order_relaxed)) {
          return w * 64 + static_cast<uint32_t>(bit);
        }
      }
    }
    return kSlots + overflow_.fetch_add(1, std::memory_order_relaxed) % kSlots;
  }
  static void Give(uint32_t slot) {
    if (slot >= kSlots) return;
    used_[slot / 64].fetch_and(~(uint64_t{1} << (slot % 64)), std::memory_order_relaxed);
  }

 private:
  static inline std::atomic<uint64_t> used_[kSlotWords] = {};
  static inline std::atomic<uint32_t> overflow_{0};
};

// The calling thread's slot number (ThreadSlots), fixed for the thread's life.
inline uint32_t ThreadSlot() {
  struct Holder {
    Holder() : slot(ThreadSlots::Take()) {}
    ~Holder() { ThreadSlots::Give(slot); }
    const uint32_t slot;
  };
  thread_local Holder holder;
  return holder.slot;
}

}  // namespace tarnix_internal

// The further stripes of a scratch entry (state 2), each on a cache line of its own.
struct RPRWScratchPoolEntry::Stripes {
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<uint32_t> lock{0};     // guards the stack and spare
    std::atomic<Node*> head{nullptr};  // the top of the stack; also peeked without the lock
    Node* spare = nullptr;             // a node kept from the last take, or null
  };
  Stripe stripe[kStripes];
};

// The stripes of one entry and the operations on them. Callers reach the entry either under
// the name's table shard lock (then it serves the name and cannot be removed) or through a
// pointer found earlier (then every operation that takes a stripe lock first checks, under
// it, that the entry still serves `wanted`). Thread-safe as the lock rules above say.
struct RPScratchAccess {
  using Entry = RPRWScratchPoolEntry;
  using Node = Entry::Node;
  using Stripes = Entry::Stripes;
  static constexpr size_t kStripes = Stripes::kStripes;

  // Holds every stripe lock of an entry, in index order: the hold that removal and reuse
  // need to change name_ and removed_, and that the report needs for an exact count.
  class AllStripesHold {
   public:
    explicit AllStripesHold(Entry* entry) : entry_(entry) {
      tarnix_internal::StripeLock(entry_->lock_).lock();
      stripes_ = entry_->stripes_.load(std::memory_order_relaxed);  // written under lock_ only
      if (stripes_ == nullptr) return;
      for (auto& stripe : stripes_->stripe) tarnix_internal::StripeLock(stripe.lock).lock();
    }
    ~AllStripesHold() {
      if (stripes_ != nullptr) {
        for (size_t i = kStripes; i-- > 0;) {
          tarnix_internal::StripeLock(stripes_->stripe[i].lock).unlock();
        }
      }
      tarnix_internal::StripeLock(entry_->lock_).unlock();
    }
    AllStripesHold(const AllStripesHold&) = delete;
    AllStripesHold& operator=(const AllStripesHold&) = delete;

    Stripes* stripes() const { return stripes_; }

   private:
    Entry* entry_;
    Stripes* stripes_;
  };

  // Whether the entry still serves `wanted` (null: the caller holds the shard lock, so it
  // does). REQUIRES: one of the entry's stripe locks is held.
  static bool Serves(const Entry* entry, const std::string_view* wanted) {
    if (wanted == nullptr) return true;
    if (entry->removed_.load(std::memory_order_relaxed)) return false;
    const std::string& name = entry->name_;
    return name.size() == wanted->size() &&
           tarnix_internal::SameText(name.data(), wanted->data(), name.size());
  }

  // Calls visit(object) on every free object of the entry in the order above.
  // REQUIRES: every stripe lock is held, or no other thread can reach the entry.
  template <class Visit>
  static void ForEachObject(Entry* entry, Stripes* stripes, Visit visit) {
    if (entry->top_ != nullptr) visit(entry->top_);
    for (Node* node = entry->head; node != nullptr; node = node->next) visit(node->item);
    if (stripes == nullptr) return;
    for (auto& stripe : stripes->stripe) {
      for (Node* node = stripe.head.load(std::memory_order_relaxed); node != nullptr;
           node = node->next) {
        visit(node->item);
      }
    }
  }

  // How many times threads must meet on lock_ before the name is spread: a name that threads
  // meet on only now and then keeps its single stack and saves the stripes' memory.
  static constexpr uint16_t kMeetingsBeforeSpread = 8;

  // Counts a meeting on lock_ and, at the kMeetingsBeforeSpread-th, makes the further stripes.
  // The stripes, or null while the name stays a single stack (also when they could not be
  // made). REQUIRES: lock_ is held.
  static Stripes* Spread(Entry* entry) {
    Stripes* stripes = entry->stripes_.load(std::memory_order_relaxed);
    if (stripes != nullptr) return stripes;
    if (entry->contended_ < kMeetingsBeforeSpread) ++entry->contended_;
    if (entry->contended_ < kMeetingsBeforeSpread) return nullptr;
    try {
      stripes = new Stripes;
    } catch (const std::bad_alloc&) {
      return nullptr;  // stay a single stack
    }
    entry->stripes_.store(stripes, std::memory_order_release);
    return stripes;
  }

  // Stripe 0: `object` becomes top_, the one there before goes on the list. REQUIRES: lock_ is
  // held. May throw std::bad_alloc (nothing changes).
  static void PushOwn(Entry* entry, RWScratchPoolable* object) {
    if (entry->top_ != nullptr) {
      Node* const node = NodeFor(entry->spare_, entry->top_, entry->head);
      if (entry->tail == nullptr) entry->tail = node;
      entry->head = node;
    }
    entry->top_ = object;
    entry->occupied_.store(true, std::memory_order_release);
  }
  // Takes top_; the list's first object, if any, becomes top_. Null when stripe 0 is empty.
  static RWScratchPoolable* TakeOwn(Entry* entry) {
    RWScratchPoolable* const object = entry->top_;
    if (object == nullptr) return nullptr;
    Node* node = entry->head;
    if (node == nullptr) {
      entry->top_ = nullptr;
      entry->occupied_.store(false, std::memory_order_relaxed);
      return object;
    }
    entry->top_ = node->item;
    entry->head = node->next;
    if (entry->head == nullptr) entry->tail = nullptr;
    KeepOrFree(entry->spare_, node);
    return object;
  }

  // A further stripe. REQUIRES: its lock is held. Push may throw std::bad_alloc.
  static void Push(Stripes::Stripe& stripe, RWScratchPoolable* object) {
    Node* const node = NodeFor(stripe.spare, object, stripe.head.load(std::memory_order_relaxed));
    stripe.head.store(node, std::memory_order_release);
  }
  static RWScratchPoolable* Take(Stripes::Stripe& stripe) {
    Node* node = stripe.head.load(std::memory_order_relaxed);
    if (node == nullptr) return nullptr;
    stripe.head.store(node->next, std::memory_order_relaxed);
    RWScratchPoolable* object = node->item;
    KeepOrFree(stripe.spare, node);
    return object;
  }

  // A stack's node for `item` above `next`: its kept node if it has one, else a new one (which
  // may throw std::bad_alloc; nothing changes then). So a stack in steady use allocates nothing.
  static Node* NodeFor(Node*& spare, RWScratchPoolable* item, Node* next) {
    if (spare == nullptr) return new Node{item, 0, next};
    Node* const node = spare;
    spare = nullptr;
    *node = Node{item, 0, next};
    return node;
  }
  // A node that left a stack: kept if the stack keeps none, else freed.
  static void KeepOrFree(Node*& spare, Node* node) {
    if (spare == nullptr) {
      spare = node;
    } else {
      delete node;
    }
  }

  // Starts fetching every cache line of the entry (two or three, by where it lies). A put or
  // take begins with a compare-and-swap on the entry's lock, which holds back the loads after
  // it; without this the name check's line would be fetched only once the lock's line had
  // arrived.
  static void Prefetch(const Entry* entry) {
    const char* const first = reinterpret_cast<const char*>(entry);
    for (size_t at = 0; at < sizeof(Entry); at += 64) __builtin_prefetch(first + at, 1);
    __builtin_prefetch(first + sizeof(Entry) - 1, 1);
  }

  static Stripes::Stripe& Home(Stripes* stripes) {
    return stripes->stripe[tarnix_internal::ThreadSlot() % kStripes];
  }

  // Puts `object` on the calling thread's stack of the entry. False (nothing done) if the
  // entry no longer serves `wanted`. May throw std::bad_alloc (nothing done).
  static bool Put(Entry* entry, const std::string_view* wanted, RWScratchPoolable* object) {
    Prefetch(entry);
    Stripes* stripes = entry->stripes_.load(std::memory_order_acquire);
    if (stripes == nullptr) {
      tarnix_internal::StripeLock own(entry->lock_);
      if (!own.try_lock()) {
        own.lock();  // threads meet on the name: spread it if they do so often
        stripes = Spread(entry);
      }
      if (stripes == nullptr) {
        tarnix_internal::StripeHold hold(entry->lock_, std::adopt_lock);
        if (!Serves(entry, wanted)) return false;
        PushOwn(entry, object);
        return true;
      }
      own.unlock();
    }
    Stripes::Stripe& home = Home(stripes);
    tarnix_internal::StripeHold hold(home.lock);
    if (!Serves(entry, wanted)) return false;
    Push(home, object);
    return true;
  }

  // Takes a free object of the entry: from the calling thread's stack first, then from every
  // other. `served` is set false (and null returned) if the entry no longer serves `wanted`.
  static RWScratchPoolable* Get(Entry* entry, const std::string_view* wanted, bool& served) {
    Prefetch(entry);
    served = true;
    Stripes* stripes = entry->stripes_.load(std::memory_order_acquire);
    if (stripes == nullptr) {
      tarnix_internal::StripeLock own(entry->lock_);
      if (!own.try_lock()) {
        own.lock();
        stripes = Spread(entry);
      } else {
        // The stripes may have been made since the load above; objects put on them then
        // must not be missed.
        stripes = entry->stripes_.load(std::memory_order_relaxed);
      }
      if (stripes == nullptr) {
        tarnix_internal::StripeHold hold(entry->lock_, std::adopt_lock);
        if (!(served = Serves(entry, wanted))) return nullptr;
        return TakeOwn(entry);
      }
      own.unlock();
    }
    // Stacks that look empty are passed over without their lock: a put that returned
    // before this take began is seen by these loads (the push stores with release order), so
    // only an object put meanwhile can be missed.
    const size_t own = tarnix_internal::ThreadSlot() % kStripes;
    if (stripes->stripe[own].head.load(std::memory_order_acquire) != nullptr) {
      tarnix_internal::StripeHold hold(stripes->stripe[own].lock);
      if (!(served = Serves(entry, wanted))) return nullptr;
      if (RWScratchPoolable* object = Take(stripes->stripe[own])) return object;
    }
    if (entry->occupied_.load(std::memory_order_acquire)) {
      tarnix_internal::StripeHold hold(entry->lock_);
      if (!(served = Serves(entry, wanted))) return nullptr;
      if (RWScratchPoolable* object = TakeOwn(entry)) return object;
    }
    for (size_t step = 1; step < kStripes; ++step) {
      auto& stripe = stripes->stripe[(own + step) % kStripes];
      if (stripe.head.load(std::memory_order_acquire) == nullptr) continue;
      tarnix_internal::StripeHold hold(stripe.lock);
      if (!(served = Serves(entry, wanted))) return nullptr;
      if (RWScratchPoolable* object = Take(stripe)) return object;
    }
    // Nothing: the answer stands only if the entry still serves the name (the candidate
    // found without the shard lock may be another name's entry).
    tarnix_internal::StripeHold hold(stripes->stripe[own].lock);
    served = Serves(entry, wanted);
    return nullptr;
  }

  // Moves every free object, in the order above, to the end of `collected`, and marks the
  // entry removed. On std::bad_alloc the objects not yet moved stay, and the entry stays
  // filed and unmarked. REQUIRES: every stripe lock is held (hold).
  static void Collect(Entry* entry, const AllStripesHold& hold,
                      SingleList<RWScratchPoolable>& collected) {
    while (entry->top_ != nullptr) {
      collected.Append(entry->top_);  // appended before it leaves the stack
      TakeOwn(entry);
    }
    if (Stripes* stripes = hold.stripes()) {
      for (auto& stripe : stripes->stripe) {
        while (Node* top = stripe.head.load(std::memory_order_relaxed)) {
          collected.Append(top->item);
          Take(stripe);
        }
      }
    }
    entry->removed_.store(true, std::memory_order_relaxed);
  }

  static void SetName(Entry* entry, std::string_view name) {
    entry->name_.assign(name.data(), name.size());
  }
  static std::string_view Name(const Entry* entry) { return entry->name_; }
  static void SetRemoved(Entry* entry, bool removed) {
    entry->removed_.store(removed, std::memory_order_relaxed);
  }
  static Entry*& NextSpare(Entry* entry) { return entry->nextSpare_; }
};

#endif  // TARNIX_SRC_STORE_SCRATCH_STRIPES_H_
