// The store core used directly: the order of name keys, the entry lock of read-only and
// exclusive entries (acquire, re-acquire, waiting, release), the lock semantics the walks rely
// on when they only try an entry, the name table and NewThreadId.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

using tarnix_test::Background;
using tarnix_test::CountedReadOnly;
using tarnix_test::kBlockedFor;
using tarnix_test::kWakesWithin;
using tarnix_test::LogCapture;
using tarnix_test::RunThreads;
using tarnix_test::Signal;
using tarnix_test::Tally;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Ends a hold on an entry lock the way the operations that finish with an entry do: owner
// back to NO_OWNER and one waiter woken, under the entry's mutex.
template <class Entry>
void Release(Entry* entry) {
  pthread_mutex_lock(&entry->condVar.mutex);
  entry->owner.store(NO_OWNER);
  entry->condVar.Signal();
  pthread_mutex_unlock(&entry->condVar.mutex);
}

class StoreTest : public ::testing::Test {
 protected:
  // The lines of a fresh contents report.
  std::vector<std::string> Report() {
    log.Clear();
    store.ReportContents();
    return log.messages();
  }

  Tally tally;  // objects filed by hand report here; outlives the store's teardown
  LogCapture log;
  ResourcePoolOpaque store;
};

// --- Key order -------------------------------------------------------------------------------

TEST_F(StoreTest, NamesSortAsUnsignedBytesWithPrefixesFirstInEveryTable) {
  // Given out of order; 'B' (0x42) < 'a' (0x61), "a" before its extensions, bytes of 0x80 and
  // more after every ASCII byte in the same place.
  const std::vector<std::string> given = {"\x80", "b",     "a\xff", "abc", "B",
                                          "\x7f", "a\x80", "ab",    "a"};
  const std::vector<std::string> sorted = {"B",     "a", "ab",   "abc", "a\x80",
                                           "a\xff", "b", "\x7f", "\x80"};
  for (const std::string& name : given) {
    store.PushRWScratchEntry(name.c_str(), nullptr);
    store.GetRWUniqueEntryAndLock(name.c_str());
    store.GetReadOnlyEntryAndLock(name.c_str());
  }

  std::vector<std::string> expected = {"ResourcePool contents:\n"};
  for (const std::string& name : sorted) {
    expected.push_back(" RWScratch " + name + " - 0 instances (0)\n");
  }
  for (const std::string& name : sorted) expected.push_back(" RWUnique " + name + " (16)\n");
  for (const std::string& name : sorted) expected.push_back(" ReadOnly " + name + " (8)\n");
  EXPECT_THAT(Report(), ElementsAreArray(expected));
}

TEST_F(StoreTest, NamesThatDifferOnlyInLengthAreDistinctKeys) {
  RPReadOnlyPoolEntry* shortest = store.GetReadOnlyEntryAndLock("");
  RPReadOnlyPoolEntry* shorter = store.GetReadOnlyEntryAndLock("aa");
  RPReadOnlyPoolEntry* longer = store.GetReadOnlyEntryAndLock("aaa");
  EXPECT_NE(shortest, shorter);
  EXPECT_NE(shorter, longer);
  EXPECT_NE(shortest, longer);
  EXPECT_THAT(Report(), ElementsAre("ResourcePool contents:\n", " ReadOnly  (8)\n",
                                    " ReadOnly aa (8)\n", " ReadOnly aaa (8)\n"));
}

TEST_F(StoreTest, KeysAreTheStoresOwnCopies) {
  char name[] = "lexicon";
  RPRWUniquePoolEntry* entry = store.GetRWUniqueEntryAndLock(name);
  name[0] = 'X';  // the caller's text need only live for the call
  Release(entry);
  EXPECT_EQ(store.GetRWUniqueEntryAndLock("lexicon"), entry);
  EXPECT_THAT(Report(), ElementsAre("ResourcePool contents:\n", " RWUnique lexicon (16)\n"));
}

// --- The entry lock, the same for both kinds of entry ------------------------------------------

struct ReadOnlyKind {
  using Entry = RPReadOnlyPoolEntry;
  static Entry* Acquire(ResourcePoolOpaque& store, const char* name) {
    return store.GetReadOnlyEntryAndLock(name);
  }
};

struct ExclusiveKind {
  using Entry = RPRWUniquePoolEntry;
  static Entry* Acquire(ResourcePoolOpaque& store, const char* name) {
    return store.GetRWUniqueEntryAndLock(name);
  }
};

template <class Kind>
class EntryLockTest : public ::testing::Test {
 protected:
  using Entry = typename Kind::Entry;
  Entry* Acquire(const char* name) { return Kind::Acquire(store, name); }

  ResourcePoolOpaque store;
};

struct KindNames {
  template <class Kind>
  static std::string GetName(int) {
    return std::is_same_v<Kind, ReadOnlyKind> ? "ReadOnly" : "Exclusive";
  }
};

using EntryKinds = ::testing::Types<ReadOnlyKind, ExclusiveKind>;
TYPED_TEST_SUITE(EntryLockTest, EntryKinds, KindNames);

TYPED_TEST(EntryLockTest, FirstAcquireCreatesAnEmptyEntryHeldByTheCaller) {
  auto* entry = this->Acquire("fresh");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->owner.load(), GetMyThreadID());
  EXPECT_EQ(entry->object, nullptr);
  if constexpr (std::is_same_v<TypeParam, ReadOnlyKind>) {
    EXPECT_EQ(entry->shareCount, 0);
  }
}

TYPED_TEST(EntryLockTest, HolderAcquiresAgainAtOnceAndOneReleaseFreesAWaiter) {
  typename TestFixture::Entry* first = nullptr;
  typename TestFixture::Entry* second = nullptr;
  typename TestFixture::Entry* waiterGot = nullptr;
  int64_t waiterId = NO_OWNER;
  Signal heldTwice;
  Signal releaseNow;

  // The holder runs on a thread of its own, so that a second acquire that wrongly waits for
  // the holder itself shows as a thread that never gets on, not as a hung test.
  Background holder([&] {
    first = this->Acquire("twice");
    second = this->Acquire("twice");
    heldTwice.Raise();
    if (releaseNow.WaitFor()) Release(second);  // once
  });
  ASSERT_TRUE(heldTwice.WaitFor()) << "the holder's second acquire waited for itself";
  EXPECT_EQ(first, second);

  Background waiter([&] {
    waiterGot = this->Acquire("twice");
    waiterId = GetMyThreadID();
  });
  EXPECT_TRUE(waiter.IsBlocked()) << "the name was taken while its holder still held it";
  releaseNow.Raise();
  ASSERT_TRUE(waiter.FinishesSoon()) << "a single release did not free a doubly acquired lock";
  EXPECT_EQ(waiterGot, first);
  EXPECT_EQ(waiterGot->owner.load(), waiterId);
}

TYPED_TEST(EntryLockTest, SecondThreadWaitsForTheHolderThenOwnsTheSameEntry) {
  auto* held = this->Acquire("busy");
  typename TestFixture::Entry* got = nullptr;
  int64_t waiterId = NO_OWNER;
  Background waiter([&] {
    got = this->Acquire("busy");
    waiterId = GetMyThreadID();
  });
  EXPECT_TRUE(waiter.IsBlocked());
  EXPECT_EQ(held->owner.load(), GetMyThreadID());
  Release(held);
  ASSERT_TRUE(waiter.FinishesSoon());
  EXPECT_EQ(got, held);
  EXPECT_EQ(got->owner.load(), waiterId);
  EXPECT_NE(waiterId, GetMyThreadID());
}

TYPED_TEST(EntryLockTest, ReleasedEntryIsFoundAgainFromAnyThread) {
  auto* entry = this->Acquire("again");
  Release(entry);
  EXPECT_EQ(this->Acquire("again"), entry);
  Release(entry);
  typename TestFixture::Entry* fromOther = nullptr;
  Background other([&] { fromOther = this->Acquire("again"); });
  ASSERT_TRUE(other.FinishesSoon());
  EXPECT_EQ(fromOther, entry);
}

TYPED_TEST(EntryLockTest, HoldingOneNameDoesNotBlockAnother) {
  this->Acquire("one");
  typename TestFixture::Entry* two = nullptr;
  Background other([&] { two = this->Acquire("two"); });
  ASSERT_TRUE(other.FinishesSoon());
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->object, nullptr);
}

TEST_F(StoreTest, SameNameInReadOnlyAndExclusiveTablesHasIndependentLocks) {
  RPReadOnlyPoolEntry* shared = store.GetReadOnlyEntryAndLock("both");
  RPRWUniquePoolEntry* exclusive = nullptr;
  Background takesExclusive([&] { exclusive = store.GetRWUniqueEntryAndLock("both"); });
  ASSERT_TRUE(takesExclusive.FinishesSoon()) << "the read-only hold blocked the exclusive name";
  ASSERT_NE(exclusive, nullptr);
  EXPECT_NE(static_cast<void*>(exclusive), static_cast<void*>(shared));

  // And the other way round: the exclusive name is now held by the other thread (which has
  // ended); the read-only name is still this thread's.
  Release(shared);
  RPReadOnlyPoolEntry* sharedAgain = nullptr;
  Background takesShared([&] { sharedAgain = store.GetReadOnlyEntryAndLock("both"); });
  ASSERT_TRUE(takesShared.FinishesSoon()) << "the exclusive hold blocked the read-only name";
  EXPECT_EQ(sharedAgain, shared);
}

// --- Trying an entry lock: the walks that hold the pool lock -----------------------------------

enum class Walk { kExpiry, kPatternRemoval };
enum class Holder { kNobody, kCaller, kOtherThread };

struct TryCase {
  const char* label;
  Walk walk;
  Holder holder;
  bool expired;  // what the object answers to the expiry pass
  bool removed;  // expected outcome
};

void PrintTo(const TryCase& c, std::ostream* os) { *os << c.label; }

// The walks try the entry lock: free entries are taken (and dealt with), entries held by
// another thread or by the caller itself are left alone (a walk never ends its caller's
// hold); a walk that takes a free entry and keeps it gives the lock back.
const TryCase kTryCases[] = {
    {"ExpiryTakesAFreeEntry", Walk::kExpiry, Holder::kNobody, true, true},
    {"ExpirySkipsAnEntryTheCallerHolds", Walk::kExpiry, Holder::kCaller, true, false},
    {"ExpirySkipsAnEntryAnotherThreadHolds", Walk::kExpiry, Holder::kOtherThread, true, false},
    {"ExpiryGivesBackAFreeEntryItKeeps", Walk::kExpiry, Holder::kNobody, false, false},
    {"RemovalTakesAFreeEntry", Walk::kPatternRemoval, Holder::kNobody, true, true},
    {"RemovalSkipsAnEntryTheCallerHolds", Walk::kPatternRemoval, Holder::kCaller, true, false},
    {"RemovalSkipsAnEntryAnotherThreadHolds", Walk::kPatternRemoval, Holder::kOtherThread, true,
     false},
};

class TryAcquireTest : public StoreTest, public ::testing::WithParamInterface<TryCase> {
 protected:
  void RunWalk() {
    if (GetParam().walk == Walk::kExpiry) {
      EXPECT_TRUE(store.AgeReadOnlyResources());
    } else {
      EXPECT_TRUE(store.DeleteReadOnlyResourcesMatching("ocume"));
    }
  }
};

TEST_P(TryAcquireTest, WalkTriesTheEntryLock) {
  const TryCase& c = GetParam();
  // A read-only entry with an unshared object, filed by hand under the entry lock.
  RPReadOnlyPoolEntry* entry = store.GetReadOnlyEntryAndLock("document");
  auto* object = new CountedReadOnly(&tally);
  object->expired = c.expired;
  entry->object = object;
  Release(entry);

  Signal held;
  Signal letGo;
  std::atomic<int64_t> otherId{NO_OWNER};
  std::unique_ptr<Background> other;
  if (c.holder == Holder::kCaller) {
    ASSERT_EQ(store.GetReadOnlyEntryAndLock("document"), entry);
  } else if (c.holder == Holder::kOtherThread) {
    other = std::make_unique<Background>([&] {
      RPReadOnlyPoolEntry* mine = store.GetReadOnlyEntryAndLock("document");
      otherId = GetMyThreadID();
      held.Raise();
      letGo.WaitFor();
      Release(mine);
    });
    ASSERT_TRUE(held.WaitFor());
  }

  RunWalk();  // must not wait for the other thread: it holds the entry until letGo
  EXPECT_EQ(tally.destroyed.load(), c.removed ? 1 : 0);
  if (c.holder == Holder::kOtherThread) {
    EXPECT_EQ(entry->owner.load(), otherId.load())
        << "the walk changed the owner of an entry another thread holds";
    letGo.Raise();
    ASSERT_TRUE(other->FinishesSoon());
  }
  if (c.holder == Holder::kCaller) {
    EXPECT_EQ(entry->owner.load(), GetMyThreadID()) << "the walk let go of the caller's hold";
    Release(entry);
  }

  if (c.removed) {
    EXPECT_THAT(Report(), ElementsAre("ResourcePool contents:\n"));
    // The name's next acquire makes a new, empty entry; it does not wait, also when the
    // caller had held the removed one.
    RPReadOnlyPoolEntry* fresh = nullptr;
    Background next([&] { fresh = store.GetReadOnlyEntryAndLock("document"); });
    if (!next.FinishesSoon()) {
      ADD_FAILURE() << "the walk left the entry in place and locked";
      Release(entry);  // it was not destroyed, so it is still there to unblock
      ASSERT_TRUE(next.FinishesSoon());
    }
    EXPECT_EQ(fresh->object, nullptr);
  } else {
    EXPECT_THAT(Report(), ElementsAre("ResourcePool contents:\n", " ReadOnly document (8)\n"));
    // The entry is intact and free: another thread takes it at once and finds the object.
    RPReadOnlyPoolEntry* again = nullptr;
    Background next([&] { again = store.GetReadOnlyEntryAndLock("document"); });
    ASSERT_TRUE(next.FinishesSoon()) << "the walk left the entry locked";
    EXPECT_EQ(again, entry);
    EXPECT_EQ(again->object, object);
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, TryAcquireTest, ::testing::ValuesIn(kTryCases),
                         [](const ::testing::TestParamInfo<TryCase>& info) {
                           return std::string(info.param.label);
                         });

// --- Name table --------------------------------------------------------------------------------

TEST_F(StoreTest, AddressWithoutANameIsFiledUnderTheEmptyName) {
  int object = 0;
  const char* name = store.GetName(&object);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
  // Filed, not made up: asking again gives the text that stands in the table.
  EXPECT_EQ(store.GetName(&object), name);
  EXPECT_STREQ(store.GetName(nullptr), "");
}

TEST_F(StoreTest, SetNameGivesAnAddressItsName) {
  int object = 0;
  EXPECT_STREQ(store.GetName(&object), "");
  store.SetName(&object, "grammar-en");
  EXPECT_STREQ(store.GetName(&object), "grammar-en");
}

TEST_F(StoreTest, SecondSetNameReplacesTheFirst) {
  int object = 0;
  store.SetName(&object, "first");
  store.SetName(&object, "second");
  EXPECT_STREQ(store.GetName(&object), "second");
}

TEST_F(StoreTest, EachAddressKeepsItsOwnCopyOfItsName) {
  int objects[3] = {};
  std::string longName(5000, 'n');
  longName.back() = 'z';
  char buffer[] = "buffered";
  store.SetName(&objects[0], "zero");
  store.SetName(&objects[1], longName.c_str());
  store.SetName(&objects[2], buffer);
  buffer[0] = 'X';
  longName.assign("changed");
  EXPECT_STREQ(store.GetName(&objects[0]), "zero");
  EXPECT_EQ(std::string(store.GetName(&objects[1])), std::string(4999, 'n') + "z");
  EXPECT_STREQ(store.GetName(&objects[2]), "buffered");
  EXPECT_STREQ(store.GetName(nullptr), "");
}

// --- NewThreadId -------------------------------------------------------------------------------

TEST_F(StoreTest, NewThreadIdCountsFromOne) {
  EXPECT_EQ(store.NewThreadId(), 1);
  EXPECT_EQ(store.NewThreadId(), 2);
  EXPECT_EQ(store.NewThreadId(), 3);
}

TEST_F(StoreTest, NewThreadIdNeverRepeatsAcrossThreads) {
  // Invariant: the values handed out are exactly 1..N, each once, and each thread sees its own
  // values rise.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int32_t>> seen(kThreads);
  RunThreads(kThreads, [&](int i) {
    seen[i].reserve(kPerThread);
    for (int n = 0; n < kPerThread; ++n) seen[i].push_back(store.NewThreadId());
  });

  std::vector<int32_t> all;
  for (const auto& values : seen) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
    all.insert(all.end(), values.begin(), values.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int32_t> expected(kThreads * kPerThread);
  for (size_t n = 0; n < expected.size(); ++n) expected[n] = static_cast<int32_t>(n + 1);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(store.NewThreadId(), kThreads * kPerThread + 1);
}

TEST(StoreIds, EachStoreCountsOnItsOwn) {
  ResourcePoolOpaque first;
  ResourcePoolOpaque second;
  EXPECT_EQ(first.NewThreadId(), 1);
  EXPECT_EQ(first.NewThreadId(), 2);
  EXPECT_EQ(second.NewThreadId(), 1);
}

}  // namespace
