// The raw interface, for hosts that need the hooks: one cycle of each kind on a
// ResourcePool with hand-written poolables and specs. A read-only dictionary is built on a
// miss and shared by four threads, an exclusive counter is checked out by each of them in
// turn, and a scratch buffer is taken and put back; at the end the expiry pass deletes the
// retired dictionary. Exits 1 if a check fails.
// (examples/host.cpp does the same kind of work through the typed layer, <tarnix/pool.h>.)
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tarnix/resource-pool.h"

namespace {

std::atomic<int> g_deleted{0};

// IsExpired must not look at idle time alone: the expiry pass ignores share counts, so the
// object counts its own users (OnShare when a share goes out, EndUse when it comes back).
struct Dictionary : ReadOnlyPoolable {
  ~Dictionary() override { ++g_deleted; }
  RPResult OnShare() override {
    ++users;
    return RP_SUCCESS;
  }
  bool IsExpired(TimeValue) override { return retired.load() && users.load() == 0; }
  std::atomic<int> users{0};
  std::atomic<bool> retired{false};
  int words = 1000;
};

struct Counter : RWUniquePoolable {
  ~Counter() override { ++g_deleted; }
  RPResult OnCheckout() override {
    ++checkouts;
    return RP_SUCCESS;
  }
  long value = 0;  // guarded by the name's lock
  int checkouts = 0;
};

struct Buffer : RWScratchPoolable {
  ~Buffer() override { ++g_deleted; }
  char bytes[4096];
};

// A spec holds one object pointer for one call sequence.
template <class Base, class Object>
struct Slot : Base {
  RPResult SetObject(Object* o) override {
    object = o;
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    object = nullptr;
    return RP_SUCCESS;
  }
  Object* GetObject() override { return object; }
  Object* object = nullptr;
};

}  // namespace

int main() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    std::printf("  [%s] %s\n", ok ? " ok " : "FAIL", what);
    failures += !ok;
  };
  {
    ResourcePool pool;
    std::vector<std::thread> threads;
    std::atomic<int> builds{0}, words{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Read-only: the first thread to miss holds the name and builds; the others wait.
        Slot<RPReadOnlyPoolableSpec, ReadOnlyPoolable> share;
        if (pool.GetOrLock(share, "dictionary") == RP_NOT_PRESENT) {
          ++builds;
          share.SetObject(new Dictionary);
          pool.ShareAndUnlock(share, "dictionary");  // hands it in with its first share
        }
        auto* dictionary = static_cast<Dictionary*>(share.GetObject());
        words += dictionary->words;
        // Exclusive: the name's lock is this thread's from LockThenGet to ReturnAndUnlock.
        Slot<RPRWUniquePoolableSpec, RWUniquePoolable> unique;
        if (pool.LockThenGet(unique, "counter") == RP_NOT_PRESENT) {
          unique.SetObject(new Counter);
          pool.Register(unique, "counter");
        }
        ++static_cast<Counter*>(unique.GetObject())->value;
        pool.ReturnAndUnlock(unique);
        // Scratch: take a free buffer or make one; put it back for the next user.
        Slot<RPRWScratchPoolableSpec, RWScratchPoolable> scratch;
        if (pool.Get(scratch, "buffer") == RP_EMPTY) scratch.SetObject(new Buffer);
        static_cast<Buffer*>(scratch.GetObject())->bytes[0] = 1;
        pool.Put(scratch, "buffer");
        // Give the share back, then count the use off: IsExpired says no while the count is
        // up, so the dictionary stays alive until this last touch.
        pool.Forget(share);
        --dictionary->users;
      });
    }
    for (auto& t : threads) t.join();
    check(builds.load() == 1 && words.load() == 4000, "one dictionary built, four readers");

    Slot<RPRWUniquePoolableSpec, RWUniquePoolable> unique;
    pool.LockThenGet(unique, "counter");
    auto* counter = static_cast<Counter*>(unique.GetObject());
    check(counter->value == 4 && counter->checkouts == 4, "four checkouts of the counter");
    pool.ReturnAndUnlock(unique);

    // Retire the dictionary while holding a share, give the share back, then run the pass.
    Slot<RPReadOnlyPoolableSpec, ReadOnlyPoolable> share;
    pool.GetOrLock(share, "dictionary");
    auto* dictionary = static_cast<Dictionary*>(share.GetObject());
    dictionary->retired = true;
    pool.Forget(share);
    --dictionary->users;  // the last touch: from here the pass may delete it
    pool.AgeReadOnly();
    check(g_deleted.load() == 1, "the expiry pass deleted the retired dictionary");
  }  // the pool deletes the counter and the free buffers
  check(g_deleted.load() >= 3, "the pool deleted every object it held");
  std::printf("%s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
