// The read-only table's walks and removals: removal by pattern, the expiry pass, removal by
// name at the store, entries that threads hold during a walk, and exceptions thrown by objects
// in the middle of a walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::StrictMock;

using namespace std::chrono_literals;

struct ExpiryError : std::runtime_error {
  ExpiryError() : std::runtime_error("IsExpired failed") {}
};
struct DestructorError : std::runtime_error {
  DestructorError() : std::runtime_error("destructor failed") {}
};

// An object that can be told to throw from IsExpired (once) or from its destructor, and that
// counts the questions it is asked and its deletion.
class Fragile : public ReadOnlyPoolable {
 public:
  explicit Fragile(std::atomic<int>* deletions) : deletions_(deletions) {}
  ~Fragile() noexcept(false) override {
    ++*deletions_;
    if (throwOnDelete) throw DestructorError();
  }
  bool IsExpired(TimeValue /*now*/) override {
    ++questions;
    if (throwOnNextQuestion.exchange(false)) throw ExpiryError();
    return expired.load();
  }

  std::atomic<bool> expired{false};
  std::atomic<bool> throwOnNextQuestion{false};
  bool throwOnDelete = false;
  std::atomic<int> questions{0};

 private:
  std::atomic<int>* deletions_;
};

bool NotBefore(const TimeValue& a, const TimeValue& b) {
  return a.sec > b.sec || (a.sec == b.sec && a.nsec >= b.nsec);
}

// An object that notes the time it was given by each expiry question and the clock's time
// during the question, and stays in each question long enough for the clock to move on.
class Timed : public ReadOnlyPoolable {
 public:
  ~Timed() noexcept(false) override = default;
  bool IsExpired(TimeValue now) override {
    given.push_back(now);
    std::this_thread::sleep_for(2ms);
    during.push_back(timeget());
    return false;
  }
  std::vector<TimeValue> given;
  std::vector<TimeValue> during;
};

class ReadOnlyRemovalTest : public ::testing::Test {
 protected:
  // A counted object, the caller's until handed in. The tally lives as long as the fixture.
  struct Tracked {
    Tally* tally;
    CountedReadOnly* object;
    bool deleted() const { return tally->destroyed.load() > 0; }
  };
  Tracked NewObject() {
    tallies_.push_back(std::make_unique<Tally>());
    return Tracked{tallies_.back().get(), new CountedReadOnly(tallies_.back().get())};
  }

  void Deposit(ReadOnlyPoolable* object, const char* name) {
    ReadOnlyHolder spec(object);
    ASSERT_EQ(pool.Put(spec, name), RP_SUCCESS);
  }
  Tracked Deposit(const char* name) {
    Tracked t = NewObject();
    Deposit(t.object, name);
    return t;
  }
  // Takes a share of the object filed under `name`, which must be there.
  ReadOnlyPoolable* Share(const char* name) {
    ReadOnlyHolder spec;
    EXPECT_EQ(pool.GetOrLock(spec, name), RP_SUCCESS);
    return spec.held();
  }
  // Leaves `name` with an entry and no object, its lock free.
  void FileEmpty(const char* name) {
    ReadOnlyHolder spec;
    ASSERT_EQ(pool.GetOrLock(spec, name), RP_NOT_PRESENT);
    ASSERT_EQ(pool.ShareAndUnlock(spec, name), RP_SUCCESS);
  }

  // Runs one expiry pass from the calling thread, by giving back a share of a long-lived
  // object under a name of its own; the pass itself may throw.
  void RunExpiryPass() {
    ReadOnlyHolder spec;
    if (pool.GetOrLock(spec, kPassName) == RP_NOT_PRESENT) {
      spec.Hold(new CountedReadOnly(&passTally_));
      ASSERT_EQ(pool.ShareAndUnlock(spec, kPassName), RP_SUCCESS);
    }
    pool.ForgetAndAge(spec);
  }
  static constexpr char kPassName[] = "~pass";

  // True when another thread acquiring `name` does not get through within the blocked wait,
  // i.e. somebody holds the name. The other thread, once through, gives up its hold or share.
  // `unblock` is run before joining, so it must free the name.
  bool AnotherThreadWaitsFor(const char* name, const std::function<void()>& unblock,
                             RPResult* finallyGot = nullptr) {
    RPResult got = -1;
    bool waited;
    {
      Background other([&] {
        ReadOnlyHolder spec;
        got = pool.GetOrLock(spec, name);
        if (got == RP_NOT_PRESENT) pool.RemoveLock(name);
        if (got == RP_SUCCESS) pool.Forget(spec);
      });
      waited = !other.FinishesWithin(kBlockedFor);
      unblock();
      EXPECT_TRUE(other.FinishesWithin(kWakesWithin)) << "still blocked after the name was freed";
    }
    if (finallyGot != nullptr) *finallyGot = got;
    return waited;
  }
  // The result another thread gets from GetOrLock on `name` when nobody holds it; the thread
  // gives up whatever it got. Should the thread block after all, `unblock` is run to free the
  // name before the thread is joined.
  RPResult AnotherThreadAcquires(const char* name, const std::function<void()>& unblock = {}) {
    RPResult got = -1;
    Background other([&] {
      ReadOnlyHolder spec;
      got = pool.GetOrLock(spec, name);
      if (got == RP_NOT_PRESENT) pool.RemoveLock(name);
      if (got == RP_SUCCESS) pool.Forget(spec);
    });
    if (!other.FinishesWithin(kWakesWithin)) {
      ADD_FAILURE() << "the name was held";
      if (unblock) unblock();
    }
    return got;
  }

  std::vector<std::string> ReadOnlyNames() {
    log.Clear();
    pool.ReportContents();
    std::vector<std::string> names;
    for (const std::string& line : log.messages()) {
      if (line.rfind(" ReadOnly ", 0) != 0) continue;
      const std::string rest = line.substr(10);
      names.push_back(rest.substr(0, rest.rfind(" (")));
    }
    log.Clear();
    return names;
  }

 private:
  std::vector<std::unique_ptr<Tally>> tallies_;
  Tally passTally_;

 protected:
  LogCapture log;
  ResourcePool pool;
};

// --- Removal by pattern ---

struct PatternCase {
  const char* name;
  bool removed;  // by the pattern "abc"
};

const PatternCase kPatternCases[] = {
    {"abc", true},     // the whole name
    {"abcdef", true},  // at the start
    {"xyabcz", true},  // inside
    {"xyzabc", true},  // at the end
    {"aBc", false},    // one letter in the other case
    {"ABC", false},    // all of them
    {"ab", false},     // only the first two letters
    {"xab", false},    // the first two at the end
    {"ab-c", false},   // broken up
    {"cba", false},    // reversed
};

TEST_F(ReadOnlyRemovalTest, PatternRemovesExactlyTheNamesThatContainIt) {
  std::vector<Tracked> objects;
  for (const PatternCase& c : kPatternCases) objects.push_back(Deposit(c.name));

  EXPECT_TRUE(pool.DeleteReadOnlyMatching("abc"));

  std::vector<std::string> kept;
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].deleted(), kPatternCases[i].removed) << kPatternCases[i].name;
    if (!kPatternCases[i].removed) kept.push_back(kPatternCases[i].name);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(ReadOnlyNames(), kept);
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(ReadOnlyRemovalTest, PatternRemovalDeletesObjectsInAscendingKeyOrder) {
  // Key order compares unsigned bytes: upper case before lower case, a name before its
  // extensions, bytes of 0x80 and above after ASCII.
  const char* const kInsertOrder[] = {"\xC3-key", "key-b", "key", "Key", "key-a"};
  const char* const kKeyOrder[] = {"Key", "key", "key-a", "key-b", "\xC3-key"};
  std::vector<StrictMock<MockReadOnlyObject>*> byName;
  for (const char* name : kInsertOrder) {
    auto* object = new StrictMock<MockReadOnlyObject>;
    Deposit(object, name);
    byName.push_back(object);
  }
  auto objectOf = [&](const char* name) {
    for (size_t i = 0; i < byName.size(); ++i) {
      if (std::string(kInsertOrder[i]) == name) return byName[i];
    }
    return static_cast<StrictMock<MockReadOnlyObject>*>(nullptr);
  };
  {
    InSequence order;
    for (const char* name : kKeyOrder) EXPECT_CALL(*objectOf(name), Destroyed());
  }
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("ey"));
  EXPECT_THAT(ReadOnlyNames(), IsEmpty());
}

TEST_F(ReadOnlyRemovalTest, EmptyPatternRemovesEverythingWithoutSharesEmptyEntriesIncluded) {
  Tracked unshared = Deposit("unshared");
  Tracked underEmptyName = Deposit("");
  FileEmpty("never-filled");
  Tracked shared = Deposit("shared");
  ASSERT_EQ(Share("shared"), shared.object);

  EXPECT_TRUE(pool.DeleteReadOnlyMatching(""));

  EXPECT_TRUE(unshared.deleted());
  EXPECT_TRUE(underEmptyName.deleted());
  EXPECT_FALSE(shared.deleted());
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("shared"));
}

TEST_F(ReadOnlyRemovalTest, WalksOnAnEmptyTableDoNothing) {
  EXPECT_TRUE(pool.DeleteReadOnlyMatching(""));
  ResourcePoolOpaque store;
  EXPECT_TRUE(store.AgeReadOnlyResources());
  EXPECT_TRUE(store.DeleteReadOnlyResourcesMatching(""));
  EXPECT_FALSE(store.DeleteReadOnlyEntry("absent"));
}

// Invariant: a walk run by one thread never touches a name that another thread holds, even
// one without an object, and does not wait for it either.
TEST_F(ReadOnlyRemovalTest, NameHeldByAnotherThreadSurvivesBothWalks) {
  Tracked built = NewObject();
  Signal holding, mayBuild;
  RPResult holderMiss = -1, holderHandIn = -1;
  Background holder([&] {
    ReadOnlyHolder spec;
    holderMiss = pool.GetOrLock(spec, "held");
    holding.Raise();
    mayBuild.WaitFor(kWakesWithin);
    spec.Hold(built.object);
    holderHandIn = pool.ShareAndUnlock(spec, "held");
  });
  ASSERT_TRUE(holding.WaitFor(kWakesWithin));
  ASSERT_EQ(holderMiss, RP_NOT_PRESENT);

  {
    Background walker([&] {
      pool.DeleteReadOnlyMatching("held");
      RunExpiryPass();
    });
    const bool walked = walker.FinishesWithin(kWakesWithin);
    EXPECT_TRUE(walked) << "a walk waited for the held name";
    if (!walked) mayBuild.Raise();  // frees the name so that the walker can finish
  }

  EXPECT_THAT(ReadOnlyNames(), ElementsAre("held", kPassName));
  RPResult waiterGot = -1;
  EXPECT_TRUE(AnotherThreadWaitsFor(
      "held", [&] { mayBuild.Raise(); }, &waiterGot))
      << "the holder lost its hold";
  EXPECT_EQ(waiterGot, RP_SUCCESS);
  ASSERT_TRUE(holder.FinishesWithin(kWakesWithin));
  EXPECT_EQ(holderHandIn, RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
}

// A walk run by the thread that holds a name passes over it, as over names that other threads
// hold: neither the expiry pass nor a pattern removal, matching or not, ends the hold.
TEST_F(ReadOnlyRemovalTest, ExpiryPassOfTheHolderKeepsItsHold) {
  ReadOnlyHolder spec;
  ASSERT_EQ(pool.GetOrLock(spec, "mine"), RP_NOT_PRESENT);
  RunExpiryPass();
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("mine", kPassName));
  EXPECT_TRUE(AnotherThreadWaitsFor("mine", [&] { pool.RemoveLock("mine"); }));
}

TEST_F(ReadOnlyRemovalTest, MatchingPatternRemovalOfTheHolderKeepsItsHold) {
  ReadOnlyHolder spec;
  ASSERT_EQ(pool.GetOrLock(spec, "mine"), RP_NOT_PRESENT);
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("min"));
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("mine"));
  EXPECT_TRUE(AnotherThreadWaitsFor("mine", [&] { pool.RemoveLock("mine"); }));
}

TEST_F(ReadOnlyRemovalTest, OtherPatternRemovalOfTheHolderLeavesItsHold) {
  ReadOnlyHolder spec;
  ASSERT_EQ(pool.GetOrLock(spec, "mine"), RP_NOT_PRESENT);
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("yours"));
  EXPECT_TRUE(AnotherThreadWaitsFor("mine", [&] { pool.RemoveLock("mine"); }));
}

// --- The expiry pass ---

TEST_F(ReadOnlyRemovalTest, ExpiredObjectIsDeletedWhateverItsShares) {
  Tracked x = Deposit("lexicon");
  Tracked fresh = Deposit("fresh");
  ASSERT_EQ(Share("lexicon"), x.object);
  ASSERT_EQ(Share("lexicon"), x.object);
  x.object->expired = true;

  RunExpiryPass();

  EXPECT_TRUE(x.deleted());
  EXPECT_FALSE(fresh.deleted());
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("fresh", kPassName));
  EXPECT_EQ(AnotherThreadAcquires("lexicon"), RP_NOT_PRESENT) << "the next acquire starts afresh";
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(ReadOnlyRemovalTest, EntryWithoutAnObjectSurvivesThePassWithItsLockFree) {
  FileEmpty("never-filled");
  RunExpiryPass();
  RunExpiryPass();
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("never-filled", kPassName));
  EXPECT_EQ(AnotherThreadAcquires("never-filled"), RP_NOT_PRESENT);
}

// Each pass asks each object once, and reads the clock anew for every question: no object is
// given a time from before the previous question ended.
TEST_F(ReadOnlyRemovalTest, PassAsksEachObjectOnceWithAFreshTime) {
  std::vector<Timed*> objects;
  for (const char* name : {"a", "b", "c", "d"}) {
    objects.push_back(new Timed);
    Deposit(objects.back(), name);
  }
  RunExpiryPass();  // the first pass also files the pass's own object, which is asked too
  for (Timed* t : objects) {
    t->given.clear();
    t->during.clear();
  }

  const TimeValue before = timeget();
  RunExpiryPass();
  const TimeValue after = timeget();

  TimeValue previousDuring = before;
  for (Timed* t : objects) {  // asked in key order
    ASSERT_EQ(t->given.size(), 1u);
    EXPECT_TRUE(NotBefore(t->given[0], previousDuring)) << "a time older than the last question";
    EXPECT_TRUE(NotBefore(t->during[0], t->given[0]));
    previousDuring = t->during[0];
  }
  EXPECT_TRUE(NotBefore(after, previousDuring));
}

// After a deletion the object's address has no name any more and the name no entry: asked
// again, the address yields "" and the name's next acquire makes a fresh, empty entry.
struct StoreRemoval {
  const char* label;
  void (*remove)(ResourcePoolOpaque& store, const char* name);
};

void PrintTo(const StoreRemoval& removal, std::ostream* os) { *os << removal.label; }

const StoreRemoval kStoreRemovals[] = {
    {"ExpiryPass", [](ResourcePoolOpaque& store, const char*) { store.AgeReadOnlyResources(); }},
    {"ByName", [](ResourcePoolOpaque& store,
                  const char* name) { EXPECT_TRUE(store.DeleteReadOnlyEntry(name)); }},
    {"ByPattern",
     [](ResourcePoolOpaque& store, const char*) { store.DeleteReadOnlyResourcesMatching("lex"); }},
};

class StoreRemovalTest : public ::testing::TestWithParam<StoreRemoval> {};

TEST_P(StoreRemovalTest, DeletedObjectLosesItsNameAndTheNameItsEntry) {
  Tally tally;
  ResourcePoolOpaque store;
  const int64_t me = GetMyThreadID();
  auto* x = new CountedReadOnly(&tally);
  x->expired = true;
  RPReadOnlyPoolEntry* entry = store.GetReadOnlyEntryAndLock("lexicon");
  entry->object = x;
  store.SetName(x, "lexicon");
  ASSERT_STREQ(store.GetName(x), "lexicon");
  // Removal by name needs the caller's hold; the walks take a free lock or the caller's.
  if (std::string(GetParam().label) != "ByName") {
    pthread_mutex_lock(&entry->condVar.mutex);
    entry->owner = NO_OWNER;
    entry->condVar.Signal();
    pthread_mutex_unlock(&entry->condVar.mutex);
  }

  GetParam().remove(store, "lexicon");

  EXPECT_EQ(tally.destroyed.load(), 1);
  EXPECT_STREQ(store.GetName(x), "") << "the deleted object's address kept its name";
  RPReadOnlyPoolEntry* fresh = store.GetReadOnlyEntryAndLock("lexicon");
  EXPECT_EQ(fresh->object, nullptr);
  EXPECT_EQ(fresh->shareCount, 0);
  EXPECT_EQ(fresh->owner.load(), me);
  EXPECT_FALSE(store.DeleteReadOnlyEntry("lexico")) << "removal by name wants the whole name";
  EXPECT_TRUE(store.DeleteReadOnlyEntry("lexicon"));
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, StoreRemovalTest, ::testing::ValuesIn(kStoreRemovals),
                         [](const ::testing::TestParamInfo<StoreRemoval>& info) {
                           return std::string(info.param.label);
                         });

// --- Exceptions thrown in the middle of a walk ---

// Invariant: the exception reaches the caller with the pool lock released, so the pool goes on
// serving every name; the entry being visited stays held by the calling thread until it
// releases it itself (a later pass of its own passes over it): here with a hit on the name,
// whose share it gives back at once.
TEST_F(ReadOnlyRemovalTest, ThrowingExpiryQuestionLeavesItsNameHeldByTheCaller) {
  std::atomic<int> deletions{0};
  auto* fragile = new Fragile(&deletions);
  Deposit(fragile, "fragile");
  Tracked sturdy = Deposit("sturdy");
  fragile->throwOnNextQuestion = true;

  EXPECT_THROW(RunExpiryPass(), ExpiryError);

  EXPECT_EQ(AnotherThreadAcquires("sturdy"), RP_SUCCESS) << "the pool lock stayed taken";
  EXPECT_EQ(Share("sturdy"), sturdy.object);
  RPResult waiterGot = -1;
  EXPECT_TRUE(AnotherThreadWaitsFor(
      "fragile",
      [&] {
        RunExpiryPass();  // passes over the caller's own hold
        ReadOnlyHolder hit;
        EXPECT_EQ(pool.GetOrLock(hit, "fragile"), RP_SUCCESS);  // lets the name go
        EXPECT_EQ(pool.Forget(hit), RP_SUCCESS);
      },
      &waiterGot))
      << "the visited name was not left held by the caller";
  EXPECT_EQ(waiterGot, RP_SUCCESS) << "the object stays filed";
  EXPECT_EQ(deletions.load(), 0);
  EXPECT_EQ(fragile->questions.load(), 1);

  fragile->expired = true;
  RunExpiryPass();
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("sturdy", kPassName));
}

// An object whose destructor throws has already left its entry: the entry stays, held by the
// caller and without an object, and nothing refers to the deleted object any more (the
// sanitizer builds would catch a later touch, the pool's teardown included).
class ThrowingDestructorTest;

struct ThrowingDeletion {
  const char* label;
  void (*run)(ThrowingDestructorTest& test);
};

class ThrowingDestructorTest : public ReadOnlyRemovalTest,
                               public ::testing::WithParamInterface<ThrowingDeletion> {
 public:
  void ExpiryPass() { RunExpiryPass(); }
  void PatternRemoval() { pool.DeleteReadOnlyMatching("frag"); }
  void GiveBackTheLastShare() {
    ReadOnlyHolder spec(Share("fragile"));
    pool.ForgetAndDelete(spec);
  }
};

void PrintTo(const ThrowingDeletion& deletion, std::ostream* os) { *os << deletion.label; }

const ThrowingDeletion kThrowingDeletions[] = {
    {"ExpiryPass", [](ThrowingDestructorTest& test) { test.ExpiryPass(); }},
    {"PatternRemoval", [](ThrowingDestructorTest& test) { test.PatternRemoval(); }},
    {"ForgetAndDelete", [](ThrowingDestructorTest& test) { test.GiveBackTheLastShare(); }},
};

TEST_P(ThrowingDestructorTest, EntryStaysHeldByTheCallerWithoutTheObject) {
  std::atomic<int> deletions{0};
  auto* fragile = new Fragile(&deletions);
  fragile->expired = true;
  fragile->throwOnDelete = true;
  Deposit(fragile, "fragile");
  Tracked sturdy = Deposit("sturdy");

  EXPECT_THROW(GetParam().run(*this), DestructorError);
  EXPECT_EQ(deletions.load(), 1);

  EXPECT_EQ(AnotherThreadAcquires("sturdy"), RP_SUCCESS) << "the pool lock stayed taken";
  RPResult waiterGot = -1;
  ReadOnlyHolder mine;
  EXPECT_TRUE(AnotherThreadWaitsFor(
      "fragile",
      [&] {
        EXPECT_EQ(pool.GetOrLock(mine, "fragile"), RP_NOT_PRESENT) << "the entry kept the object";
        EXPECT_EQ(pool.RemoveLock("fragile"), RP_SUCCESS);
      },
      &waiterGot))
      << "the visited name was not left held by the caller";
  EXPECT_EQ(waiterGot, RP_NOT_PRESENT);

  // The pool goes on as usual and never reaches the deleted object again.
  RunExpiryPass();
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("fragile"));
  EXPECT_THAT(log.entries(), IsEmpty());
  EXPECT_THAT(ReadOnlyNames(), ElementsAre("sturdy", kPassName));
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_FALSE(sturdy.deleted());
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, ThrowingDestructorTest, ::testing::ValuesIn(kThrowingDeletions),
                         [](const ::testing::TestParamInfo<ThrowingDeletion>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace tarnix_test
