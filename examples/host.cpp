// An example host: eight worker threads share one pool. Each worker, a few hundred times,
//  - locks an exclusive per-session object (registering it on first use), uses it and
//    returns it;
//  - takes a share of a read-only lexicon, building it on a miss while holding the name;
//  - borrows a scratch buffer (creating one when none is free) and puts it back.
// It prints what it did, the pool's messages and the contents report, and exits 0 when
// every count adds up and every object was deleted exactly once.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarnix/personal-resource-pool.h"
#include "tarnix/resource-pool.h"

namespace {

std::atomic<int> g_alive{0};  // objects created and not yet deleted

// An exclusive session: only one thread at a time touches `uses`, no atomics needed.
class Session : public RWUniquePoolable {
 public:
  Session() { ++g_alive; }
  ~Session() override { --g_alive; }
  long uses = 0;
};

// A read-only table that many threads read at once.
class Lexicon : public ReadOnlyPoolable {
 public:
  explicit Lexicon(int words) : words_(words) { ++g_alive; }
  ~Lexicon() override { --g_alive; }
  int words() const { return words_; }

 private:
  int words_;
};

// A scratch buffer: any free one will do.
class Buffer : public RWScratchPoolable {
 public:
  Buffer() { ++g_alive; }
  ~Buffer() override { --g_alive; }
  char bytes[256];
};

// The three specs, each holding at most one object.
template <class Base, class Object>
class Slot : public Base {
 public:
  RPResult SetObject(Object* object) override {
    object_ = object;
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    object_ = nullptr;
    return RP_SUCCESS;
  }
  Object* GetObject() override { return object_; }

 private:
  Object* object_ = nullptr;
};

using SessionSlot = Slot<RPRWUniquePoolableSpec, RWUniquePoolable>;
using LexiconSlot = Slot<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;

class BufferSlot : public Slot<RPRWScratchPoolableSpec, RWScratchPoolable> {
 public:
  // Called by PersonalResourcePool::GetOrCreate when no free buffer is stacked.
  RPResult CreateObject(const char* /*argument*/) const override {
    const_cast<BufferSlot*>(this)->SetObject(new Buffer);
    ++created;
    return RP_SUCCESS;
  }
  mutable int created = 0;
};

struct Counts {
  std::atomic<long> sessionsBuilt{0};
  std::atomic<long> sessionUses{0};
  std::atomic<long> lexiconBuilds{0};
  std::atomic<long> lexiconHits{0};
  std::atomic<long> buffersCreated{0};
  std::atomic<long> buffersReused{0};
};

constexpr int kThreads = 8;
constexpr int kRounds = 500;
const char* const kSessions[] = {"session-a", "session-b", "session-c", "session-d"};
const char* const kLexicons[] = {"lexicon-en", "lexicon-de"};

void Work(ResourcePool& pool, int worker, Counts& counts) {
  PersonalResourcePool personal(pool);
  for (int round = 0; round < kRounds; ++round) {
    // Exclusive: lock, use, return.
    const char* session = kSessions[(worker + round) % 4];
    SessionSlot slot;
    if (pool.LockThenGet(slot, session) == RP_NOT_PRESENT) {
      slot.SetObject(new Session);
      pool.Register(slot, session);
      ++counts.sessionsBuilt;
    }
    static_cast<Session*>(slot.GetObject())->uses++;
    ++counts.sessionUses;
    pool.ReturnAndUnlock(slot);

    // Read-only: share, build on a miss.
    const char* lexiconName = kLexicons[round % 2];
    LexiconSlot lexicon;
    if (pool.GetOrLock(lexicon, lexiconName) == RP_NOT_PRESENT) {
      lexicon.SetObject(new Lexicon(1000 + round));
      pool.ShareAndUnlock(lexicon, lexiconName);
      ++counts.lexiconBuilds;
    } else {
      ++counts.lexiconHits;
    }
    if (static_cast<Lexicon*>(lexicon.GetObject())->words() < 1000) std::abort();
    pool.Forget(lexicon);

    // Scratch: borrow a buffer and put it back.
    BufferSlot buffer;
    personal.GetOrCreate("256", buffer, "buffer-256");
    std::memset(static_cast<Buffer*>(buffer.GetObject())->bytes, worker, 256);
    if (buffer.created != 0) {
      ++counts.buffersCreated;
    } else {
      ++counts.buffersReused;
    }
    personal.Put(buffer, "buffer-256");
  }
}

}  // namespace

int main() {
  Counts counts;
  long sessionTotal = 0;
  {
    ResourcePool pool;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kThreads; ++worker) {
      workers.emplace_back(Work, std::ref(pool), worker, std::ref(counts));
    }
    for (auto& thread : workers) thread.join();

    // Every session use happened under the session's lock, so the plain counters add up.
    for (const char* name : kSessions) {
      SessionSlot slot;
      if (pool.LockThenGet(slot, name) == RP_SUCCESS) {
        sessionTotal += static_cast<Session*>(slot.GetObject())->uses;
      }
      pool.ReturnAndUnlock(slot);
    }

    std::printf("workers: %d, rounds each: %d\n", kThreads, kRounds);
    std::printf("exclusive: %ld sessions built, %ld uses (counted under the locks: %ld)\n",
                counts.sessionsBuilt.load(), counts.sessionUses.load(), sessionTotal);
    std::printf("read-only: %ld builds, %ld hits\n", counts.lexiconBuilds.load(),
                counts.lexiconHits.load());
    std::printf("scratch: %ld buffers created, %ld reused\n", counts.buffersCreated.load(),
                counts.buffersReused.load());
    std::printf("pool contents:\n");
    std::fflush(stdout);
    pool.ReportContents();
  }  // the pool deletes everything it holds here

  bool ok = true;
  if (counts.sessionsBuilt != 4 || sessionTotal != counts.sessionUses) ok = false;
  if (counts.lexiconBuilds != 2) ok = false;  // each name built once, then shared
  if (g_alive != 0) ok = false;
  std::printf("objects still alive after the pool: %d\n", g_alive.load());
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
