// Thread torture: many threads (16 and more, whatever the number of cores) run random mixes of
// every operation on a few hot names of each kind for a bounded time, each keeping the
// calling orders that callers owe the pool:
//  - read-only: GetOrLock; on a miss build and ShareAndUnlock, or RemoveLock, right away; a
//    share is given back once, by Forget(spec), ForgetAndAge, ForgetAndDelete or Forget(name);
//    Put of fresh objects; DeleteReadOnlyMatching; objects that expire at random;
//  - exclusive: LockThenGet (Register after a miss) or Register alone, then ReturnAndUnlock;
//    at most two names held at once, always taken in the same order, since the pool sets none;
//  - scratch: Get, GetOrCreate, Put of taken and of fresh objects, DeleteRWScratchMatching.
// Some calls go through a PersonalResourcePool.
//
// Invariants checked:
//  - no deadlock: a watchdog fails the run after a time bound and prints what every thread
//    was doing and which names it held; once every thread is done, every name is free;
//  - every call returns what its caller is owed (a share given back is accepted, a lock
//    that was waited for is granted), and only the expected messages are logged;
//  - an exclusive name, and a scratch object, is never in two threads' hands at once;
//  - no object is deleted while a thread uses it (ASan) or twice; after the pool is
//    destroyed the only objects left are those the pool replaced (and so gave up), and once
//    the test deletes them every object has been deleted exactly once.
//
// A shared object may be deleted by the expiry pass whatever its share count: the objects
// here refuse to expire while a thread holds a share (they count shares from OnShare, and
// each holder counts its share off after giving it back), which is what the pool asks of
// objects that threads use while shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnix/personal-resource-pool.h"
#include "tarnix/resource-pool.h"

namespace {

constexpr auto kWorkTime = std::chrono::milliseconds(2000);
constexpr auto kWatchdog = std::chrono::seconds(60);
constexpr long kMaxOpsPerThread = 200000;

// The names of one kind: prefix0, prefix1, ... Exclusive names are always taken in this order.
struct Names {
  Names(char prefix, int count) {
    for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
  }
  const char* operator[](size_t i) const { return texts[i].c_str(); }
  size_t size() const { return texts.size(); }
  std::vector<std::string> texts;  // never changed once made: the watchdog prints them
};
const char* const kReadOnlyPatterns[] = {"r1", "2", "r", ""};
const char* const kScratchPatterns[] = {"s1", "0", "s", ""};

// --- Objects and their records ---

// What the test knows of an object, kept apart from it so that it can be read after the
// object is gone.
struct Record {
  std::atomic<int> deletions{0};
  std::atomic<int> shares{0};  // read-only: shares that threads hold
  std::atomic<bool> inUse{false};
  std::atomic<int> expiryQuestions{0};
  int kind = 0;  // 0 read-only, 1 exclusive, 2 scratch
  void* object = nullptr;
};

class Registry {
 public:
  Record* Add(int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.emplace_back();
    records_.back().kind = kind;
    return &records_.back();
  }
  std::deque<Record>& records() { return records_; }

 private:
  std::mutex mutex_;
  std::deque<Record> records_;  // stable addresses
};

class ReadOnlyObject : public ReadOnlyPoolable {
 public:
  explicit ReadOnlyObject(Registry& registry) : record_(registry.Add(0)) { record_->object = this; }
  ~ReadOnlyObject() noexcept(false) override { record_->deletions.fetch_add(1); }
  // Runs while the caller holds the entry lock, before the share is handed over.
  RPResult OnShare() override {
    record_->shares.fetch_add(1);
    return RP_SUCCESS;
  }
  // Expires now and then, never while a thread holds a share.
  bool IsExpired(TimeValue /*now*/) override {
    const int question = record_->expiryQuestions.fetch_add(1);
    return record_->shares.load() == 0 && question % 3 == 2;
  }
  Record* record() const { return record_; }
  std::atomic<long> reads{0};

 private:
  Record* record_;
};

class UniqueObject : public RWUniquePoolable {
 public:
  explicit UniqueObject(Registry& registry) : record_(registry.Add(1)) { record_->object = this; }
  ~UniqueObject() noexcept(false) override { record_->deletions.fetch_add(1); }
  Record* record() const { return record_; }

 private:
  Record* record_;
};

class ScratchObject : public RWScratchPoolable {
 public:
  explicit ScratchObject(Registry& registry) : record_(registry.Add(2)) { record_->object = this; }
  ~ScratchObject() noexcept(false) override { record_->deletions.fetch_add(1); }
  Record* record() const { return record_; }

 private:
  Record* record_;
};

template <class Base, class Object>
class Spec : public Base {
 public:
  RPResult SetObject(Object* object) override {
    held = object;
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    held = nullptr;
    return RP_SUCCESS;
  }
  Object* GetObject() override { return held; }
  Object* held = nullptr;
};

using ReadOnlySpec = Spec<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;
using UniqueSpec = Spec<RPRWUniquePoolableSpec, RWUniquePoolable>;

class ScratchSpec : public Spec<RPRWScratchPoolableSpec, RWScratchPoolable> {
 public:
  explicit ScratchSpec(Registry* registry) : registry_(registry) {}
  RPResult CreateObject(const char* /*argument*/) const override {
    const_cast<ScratchSpec*>(this)->held = new ScratchObject(*registry_);
    return RP_SUCCESS;
  }

 private:
  Registry* registry_;
};

// --- Messages: the only ones expected are the warning of a replaced object and the refusal
// of a Put over shares. The sink runs on the calling thread, so it can tell the caller. ---

thread_local int t_objectPresent = 0;
thread_local int t_checkedOut = 0;

struct Messages {
  std::atomic<int> unexpected{0};
  std::mutex mutex;
  std::string first;  // guarded by mutex
};

void Sink(const TRCLogRecord& record, void* context) {
  auto* messages = static_cast<Messages*>(context);
  const std::string text = record.message != nullptr ? record.message : "";
  const std::string origin = record.origin != nullptr ? record.origin : "";
  if (record.level == TRCLogLevel::Warning &&
      text == "Object present when pointer should be null.\n" &&
      (origin == "ResourcePool::Put" || origin == "ResourcePool::Register(RWUnique)")) {
    ++t_objectPresent;
  } else if (record.level == TRCLogLevel::NonFatalError &&
             text == "Can't overwrite checked-out resource.\n" && origin == "ResourcePool::Put") {
    ++t_checkedOut;
  } else if (messages->unexpected.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> lock(messages->mutex);
    messages->first = origin + ": " + text;
  }
}

// --- What each thread is doing, for the watchdog ---

struct Status {
  std::atomic<const char*> op{"starting"};
  std::atomic<const char*> building{nullptr};  // read-only name held after a miss
  std::atomic<const char*> exclusive[2] = {nullptr, nullptr};
  std::atomic<long> ops{0};
  std::atomic<bool> done{false};
};

// --- One thread's work ---

struct Shared {
  Shared(ResourcePool* pool, Registry* registry, std::vector<Status>* status,
         std::chrono::steady_clock::time_point deadline, int names)
      : pool(pool),
        registry(registry),
        status(status),
        deadline(deadline),
        readOnlyNames('r', names),
        uniqueNames('u', names),
        scratchNames('s', names) {}

  ResourcePool* pool;
  Registry* registry;
  std::vector<Status>* status;
  std::chrono::steady_clock::time_point deadline;
  const Names readOnlyNames;
  const Names uniqueNames;
  const Names scratchNames;
  std::atomic<int> replaced{0};  // objects that left their entry without being deleted
  std::atomic<int> wrongResults{0};
  std::atomic<int> collisions{0};  // an exclusive name or scratch object in two hands
  std::mutex mutex;
  std::string firstWrong;  // guarded by mutex
};

class Worker {
 public:
  Worker(Shared& shared, int index, uint32_t seed)
      : s_(shared),
        status_((*shared.status)[static_cast<size_t>(index)]),
        handle_(*shared.pool),
        random_(seed),
        scratchSpec_(shared.registry) {}

  void Run() {
    long n = 0;
    while (n < kMaxOpsPerThread && std::chrono::steady_clock::now() < s_.deadline) {
      Step();
      status_.ops.store(++n, std::memory_order_relaxed);
    }
    Finish();
    status_.op.store("done");
    status_.done.store(true);
  }

 private:
  struct Share {
    std::unique_ptr<ReadOnlySpec> spec;
    Record* record;
    const char* name;
  };
  struct Held {
    std::unique_ptr<UniqueSpec> spec;
    int index;
  };

  uint32_t Roll(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  const char* ReadOnlyName() {
    return s_.readOnlyNames[Roll(static_cast<uint32_t>(s_.readOnlyNames.size()))];
  }
  const char* ScratchName() {
    return s_.scratchNames[Roll(static_cast<uint32_t>(s_.scratchNames.size()))];
  }
  bool ViaHandle() { return Roll(4) == 0; }

  void Wrong(const char* what, RPResult got) {
    if (s_.wrongResults.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(s_.mutex);
      s_.firstWrong = std::string(what) + " returned " + std::to_string(got);
    }
  }
  void Expect(const char* what, RPResult got, RPResult wanted) {
    if (got != wanted) Wrong(what, got);
  }

  void Step() {
    switch (Roll(16)) {
      case 0:
      case 1:
      case 2:
        return AcquireReadOnly();
      case 3:
      case 4:
        return GiveBackShare();
      case 5:
        return PutReadOnly();
      case 6:
        return RemoveReadOnlyByPattern();
      case 7:
      case 8:
        return LockExclusive();
      case 9:
        return ReturnExclusive();
      case 10:
      case 11:
        return TakeScratch();
      case 12:
      case 13:
        return PutScratch();
      case 14:
        return RemoveScratchByPattern();
      default:
        return UseWhatIsHeld();
    }
  }

  // --- Read-only ---

  void AcquireReadOnly() {
    if (shares_.size() >= 3) return GiveBackShare();
    const char* name = ReadOnlyName();
    auto spec = std::make_unique<ReadOnlySpec>();
    status_.op.store("GetOrLock");
    const RPResult got =
        ViaHandle() ? handle_.GetOrLock(*spec, name) : s_.pool->GetOrLock(*spec, name);
    if (got == RP_SUCCESS) {
      auto* object = static_cast<ReadOnlyObject*>(spec->held);
      shares_.push_back(Share{std::move(spec), object->record(), name});
      return;
    }
    Expect("GetOrLock", got, RP_NOT_PRESENT);
    if (got != RP_NOT_PRESENT) return;
    // This thread holds the name now; it does nothing else before handing in or giving up.
    status_.building.store(name);
    if (Roll(3) == 0) {
      status_.op.store("RemoveLock");
      Expect("RemoveLock", ViaHandle() ? handle_.RemoveLock(name) : s_.pool->RemoveLock(name),
             RP_SUCCESS);
    } else {
      auto* object = new ReadOnlyObject(*s_.registry);
      spec->held = object;
      status_.op.store("ShareAndUnlock");
      const RPResult shared =
          ViaHandle() ? handle_.ShareAndUnlock(*spec, name) : s_.pool->ShareAndUnlock(*spec, name);
      Expect("ShareAndUnlock after a miss", shared, RP_SUCCESS);
      if (shared == RP_SUCCESS) {
        shares_.push_back(Share{std::move(spec), object->record(), name});
      } else {
        delete object;  // refused: still the caller's
      }
    }
    status_.building.store(nullptr);
  }

  void GiveBackShare() {
    if (shares_.empty()) return AcquireReadOnly();
    const size_t pick = Roll(static_cast<uint32_t>(shares_.size()));
    Share share = std::move(shares_[pick]);
    shares_.erase(shares_.begin() + static_cast<long>(pick));
    ReadOnlySpec& spec = *share.spec;
    switch (Roll(4)) {
      case 0:
        status_.op.store("Forget(spec)");
        Expect("Forget(spec)", ViaHandle() ? handle_.Forget(spec) : s_.pool->Forget(spec),
               RP_SUCCESS);
        break;
      case 1:
        status_.op.store("ForgetAndAge");
        Expect("ForgetAndAge",
               ViaHandle() ? handle_.ForgetAndAge(spec) : s_.pool->ForgetAndAge(spec), RP_SUCCESS);
        break;
      case 2:
        // May delete the object with the last share; the spec then refers to it no more.
        status_.op.store("ForgetAndDelete");
        Expect("ForgetAndDelete",
               ViaHandle() ? handle_.ForgetAndDelete(spec) : s_.pool->ForgetAndDelete(spec),
               RP_SUCCESS);
        break;
      default:
        status_.op.store("Forget(name)");
        Expect("Forget(name)", s_.pool->Forget(share.name), RP_SUCCESS);
        break;
    }
    // Only now: until the share was given back, the object must not expire.
    share.record->shares.fetch_sub(1);
  }

  void PutReadOnly() {
    const char* name = ReadOnlyName();
    ReadOnlySpec spec;
    auto* object = new ReadOnlyObject(*s_.registry);
    spec.held = object;
    const int warned = t_objectPresent;
    const int refused = t_checkedOut;
    status_.op.store("Put");
    const RPResult got = s_.pool->Put(spec, name);
    if (got == RP_SUCCESS) {
      if (t_objectPresent != warned) s_.replaced.fetch_add(1);
    } else {
      Expect("Put", got, RP_FAILURE);
      if (t_checkedOut == refused) Wrong("Put refused without saying why", got);
      delete object;
    }
  }

  void RemoveReadOnlyByPattern() {
    status_.op.store("DeleteReadOnlyMatching");
    if (!s_.pool->DeleteReadOnlyMatching(kReadOnlyPatterns[Roll(4)])) {
      Wrong("DeleteReadOnlyMatching", RP_FAILURE);
    }
  }

  // --- Exclusive ---

  void LockExclusive() {
    if (held_.size() >= 2) return ReturnExclusive();
    // Names are taken in ascending order: a thread never waits for a name below one it holds.
    const int lowest = held_.empty() ? 0 : held_.back().index + 1;
    const int count = static_cast<int>(s_.uniqueNames.size());
    if (lowest >= count) return ReturnExclusive();
    // Mostly the next few names, so that threads meet on them.
    const int span = std::min(count - lowest, 3);
    const int index = lowest + static_cast<int>(Roll(static_cast<uint32_t>(span)));
    const char* name = s_.uniqueNames[static_cast<size_t>(index)];
    auto spec = std::make_unique<UniqueSpec>();
    if (Roll(8) == 0) {
      // Opening a cycle with Register alone: the object replaces any the name held.
      auto* object = new UniqueObject(*s_.registry);
      spec->held = object;
      const int warned = t_objectPresent;
      status_.op.store("Register");
      Expect("Register",
             ViaHandle() ? handle_.Register(*spec, name) : s_.pool->Register(*spec, name),
             RP_SUCCESS);
      if (t_objectPresent != warned) s_.replaced.fetch_add(1);
    } else {
      status_.op.store("LockThenGet");
      const RPResult got =
          ViaHandle() ? handle_.LockThenGet(*spec, name) : s_.pool->LockThenGet(*spec, name);
      if (got == RP_NOT_PRESENT) {
        spec->held = new UniqueObject(*s_.registry);
        status_.op.store("Register after a miss");
        Expect("Register after a miss", s_.pool->Register(*spec, name), RP_SUCCESS);
      } else {
        Expect("LockThenGet", got, RP_SUCCESS);
      }
    }
    status_.exclusive[held_.size()].store(name);
    Record* record = static_cast<UniqueObject*>(spec->held)->record();
    if (record->inUse.exchange(true)) s_.collisions.fetch_add(1);
    held_.push_back(Held{std::move(spec), index});
  }

  void ReturnExclusive() {
    if (held_.empty()) return LockExclusive();
    Held held = std::move(held_.back());
    held_.pop_back();
    static_cast<UniqueObject*>(held.spec->held)->record()->inUse.store(false);
    status_.op.store("ReturnAndUnlock");
    Expect("ReturnAndUnlock",
           ViaHandle() ? handle_.ReturnAndUnlock(*held.spec) : s_.pool->ReturnAndUnlock(*held.spec),
           RP_SUCCESS);
    status_.exclusive[held_.size()].store(nullptr);
  }

  // --- Scratch ---

  void TakeScratch() {
    if (taken_.size() >= 3) return PutScratch();
    const char* name = ScratchName();
    scratchSpec_.held = nullptr;
    if (Roll(2) == 0) {
      status_.op.store("GetOrCreate");
      Expect("GetOrCreate", handle_.GetOrCreate("", scratchSpec_, name), RP_SUCCESS);
    } else {
      status_.op.store("Get");
      const RPResult got =
          ViaHandle() ? handle_.Get(scratchSpec_, name) : s_.pool->Get(scratchSpec_, name);
      if (got != RP_SUCCESS) Expect("Get", got, RP_EMPTY);
    }
    if (scratchSpec_.held == nullptr) return;
    auto* object = static_cast<ScratchObject*>(scratchSpec_.held);
    if (object->record()->inUse.exchange(true)) s_.collisions.fetch_add(1);
    taken_.push_back(object);
  }

  void PutScratch() {
    const char* name = ScratchName();
    ScratchObject* object;
    if (!taken_.empty() && Roll(4) != 0) {
      object = taken_.back();
      taken_.pop_back();
      object->record()->inUse.store(false);
    } else {
      object = new ScratchObject(*s_.registry);
    }
    scratchSpec_.held = object;
    status_.op.store("Put(scratch)");
    Expect("Put(scratch)",
           ViaHandle() ? handle_.Put(scratchSpec_, name) : s_.pool->Put(scratchSpec_, name),
           RP_SUCCESS);
  }

  void RemoveScratchByPattern() {
    status_.op.store("DeleteRWScratchMatching");
    s_.pool->DeleteRWScratchMatching(kScratchPatterns[Roll(4)]);
  }

  // Touches what this thread holds: alive, and in nobody else's hands.
  void UseWhatIsHeld() {
    status_.op.store("using");
    for (Share& share : shares_) static_cast<ReadOnlyObject*>(share.spec->held)->reads++;
    for (ScratchObject* object : taken_) {
      if (!object->record()->inUse.load()) s_.collisions.fetch_add(1);
    }
  }

  void Finish() {
    while (!shares_.empty()) GiveBackShare();
    while (!held_.empty()) ReturnExclusive();
    // Half the taken scratch objects go back, the others are deleted by their owner.
    while (!taken_.empty()) {
      if (Roll(2) == 0) {
        PutScratch();
      } else {
        taken_.back()->record()->inUse.store(false);
        delete taken_.back();
        taken_.pop_back();
      }
    }
  }

  Shared& s_;
  Status& status_;
  PersonalResourcePool handle_;
  std::mt19937 random_;
  std::vector<Share> shares_;
  std::vector<Held> held_;  // ascending by index
  std::vector<ScratchObject*> taken_;
  ScratchSpec scratchSpec_;
};

// Prints who is doing what and holds which names, then ends the program: the stuck threads
// still refer to the test's state, so nothing can be cleaned up.
[[noreturn]] void Hang(const std::vector<Status>& status) {
  std::fprintf(stderr, "torture_test: no progress for %lld s; threads still running:\n",
               static_cast<long long>(kWatchdog.count()));
  for (size_t i = 0; i < status.size(); ++i) {
    const Status& s = status[i];
    if (s.done.load()) continue;
    const char* building = s.building.load();
    const char* first = s.exclusive[0].load();
    const char* second = s.exclusive[1].load();
    std::fprintf(stderr, "  thread %2zu: in %-24s after %ld ops; holds%s%s%s%s%s%s\n", i,
                 s.op.load(), s.ops.load(), building ? " read-only " : "", building ? building : "",
                 first ? " exclusive " : "", first ? first : "", second ? " exclusive " : "",
                 second ? second : "");
  }
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

uint32_t BaseSeed() {
  const char* text = std::getenv("TARNIX_TORTURE_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20260817u;
}

struct Load {
  int threads;
  int names;  // per kind
};

class TortureTest : public ::testing::TestWithParam<Load> {};

TEST_P(TortureTest, EveryObjectIsDeletedOnceAndEveryWaiterIsServed) {
  const int threads = GetParam().threads;
  const uint32_t seed = BaseSeed();
  std::printf("[ torture  ] %d threads, %d names of each kind, seed %u (TARNIX_TORTURE_SEED)\n",
              threads, GetParam().names, seed);

  Messages messages;
  TRCSetLogSink(&Sink, &messages);
  Registry registry;
  auto pool = std::make_unique<ResourcePool>();
  std::vector<Status> status(static_cast<size_t>(threads));
  Shared shared(pool.get(), &registry, &status, std::chrono::steady_clock::now() + kWorkTime,
                GetParam().names);

  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;  // guarded by mutex
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      Worker(shared, i, seed + static_cast<uint32_t>(i)).Run();
      std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      changed.notify_all();
    });
  }
  {
    // The watchdog: every thread must be done within the bound after the work time ends.
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kWorkTime + kWatchdog, [&] { return finished == threads; })) {
      Hang(status);
    }
  }
  for (std::thread& t : workers) t.join();

  long ops = 0;
  for (const Status& s : status) ops += s.ops.load();
  std::printf("[ torture  ] %ld operations, %zu objects, %d replaced\n", ops,
              registry.records().size(), shared.replaced.load());
  EXPECT_EQ(0, shared.wrongResults.load()) << "first: " << shared.firstWrong;
  EXPECT_EQ(0, messages.unexpected.load()) << "first: " << messages.first;
  EXPECT_EQ(0, shared.collisions.load()) << "an exclusive name or a scratch object in two hands";
  for (const Status& s : status) EXPECT_GT(s.ops.load(), 0);

  // With every thread done, no name may still be held: each is acquired and let go at once.
  {
    std::promise<void> swept;
    std::future<void> done = swept.get_future();
    std::thread sweeper([&] {
      for (const std::string& text : shared.readOnlyNames.texts) {
        const char* name = text.c_str();
        ReadOnlySpec spec;
        const RPResult got = pool->GetOrLock(spec, name);
        if (got == RP_SUCCESS) {
          EXPECT_EQ(RP_SUCCESS, pool->Forget(name));
        } else {
          EXPECT_EQ(RP_NOT_PRESENT, got);
          EXPECT_EQ(RP_SUCCESS, pool->RemoveLock(name));
        }
      }
      for (const std::string& text : shared.uniqueNames.texts) {
        const char* name = text.c_str();
        UniqueSpec spec;
        const RPResult got = pool->LockThenGet(spec, name);
        if (got == RP_NOT_PRESENT) {
          spec.held = nullptr;  // a name nobody used: file nothing under it
          EXPECT_EQ(RP_SUCCESS, pool->Register(spec, name));
        } else {
          EXPECT_EQ(RP_SUCCESS, got);
        }
        EXPECT_EQ(RP_SUCCESS, pool->ReturnAndUnlock(spec));
      }
      swept.set_value();
    });
    if (done.wait_for(kWatchdog) != std::future_status::ready) {
      std::fprintf(stderr, "torture_test: a name is still held after every thread is done\n");
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    sweeper.join();
  }

  pool.reset();
  TRCSetLogSink(nullptr, nullptr);

  // What is left alive is exactly what the pool replaced and so no longer refers to.
  int alive = 0;
  for (Record& record : registry.records()) alive += record.deletions.load() == 0;
  EXPECT_EQ(shared.replaced.load(), alive);
  for (Record& record : registry.records()) {
    if (record.deletions.load() != 0) continue;
    if (record.kind == 0) delete static_cast<ReadOnlyPoolable*>(record.object);
    if (record.kind == 1) delete static_cast<RWUniquePoolable*>(record.object);
    if (record.kind == 2) delete static_cast<RWScratchPoolable*>(record.object);
  }
  int wrong = 0;
  for (Record& record : registry.records()) wrong += record.deletions.load() != 1;
  EXPECT_EQ(0, wrong) << "objects not deleted exactly once";
}

// A few hot names, where threads wait for each other; and many, where the tables grow and
// shrink under the threads.
INSTANTIATE_TEST_SUITE_P(Threads, TortureTest,
                         ::testing::Values(Load{16, 3}, Load{32, 3}, Load{24, 64}),
                         [](const ::testing::TestParamInfo<Load>& info) {
                           return std::to_string(info.param.threads) + "ThreadsOn" +
                                  std::to_string(info.param.names) + "Names";
                         });

}  // namespace
