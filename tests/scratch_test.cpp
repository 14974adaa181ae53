// Scratch resources: stacks of interchangeable free objects per name, taken with Get and given
// back with Put, and the removal of every name that contains a text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::App;
using tarnix_test::CountedScratch;
using tarnix_test::LogCapture;
using tarnix_test::MockScratchObject;
using tarnix_test::MockScratchSpec;
using tarnix_test::RunThreads;
using tarnix_test::ScratchHolder;
using tarnix_test::Tally;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;

// The helpers use plain holders, for tests that care about results. Tests about the exact sequence
// of spec calls use strict mocks on the pool directly.
class ScratchTest : public ::testing::Test {
 protected:
  // Stacks `object` under `name` through a plain holder.
  RPResult PutObject(RWScratchPoolable* object, const char* name) {
    ScratchHolder holder(object);
    return pool_.Put(holder, name);
  }

  // Takes a free object of `name`; null when the pool had none.
  RWScratchPoolable* Take(const char* name) {
    // Starts out empty, so a non-null held() afterwards can only come from the pool.
    ScratchHolder holder;
    RPResult result = pool_.Get(holder, name);
    EXPECT_TRUE(result == RP_SUCCESS || result == RP_EMPTY) << "result " << result;
    // Result and object must agree: an object with RP_EMPTY, or RP_SUCCESS without one, fails the
    // calling test.
    EXPECT_EQ(result == RP_SUCCESS, holder.held() != nullptr);
    // The holder ends here but the object lives on; the caller must delete it or put it back.
    return holder.held();
  }

  // The lines of the contents report.
  std::vector<std::string> Report() {
    // The capture starts just before the report, so earlier log output can't get into the returned
    // lines.
    LogCapture log;
    pool_.ReportContents();
    return log.messages();
  }

  Tally tally_;  // outlives the pool, which deletes the counted objects left in it
  ResourcePool pool_;
};

TEST_F(ScratchTest, ObjectsComeBackLastInFirstOutThenTheNameIsEmpty) {
  StrictMock<MockScratchSpec> spec;
  auto* a = new StrictMock<MockScratchObject>;
  auto* b = new StrictMock<MockScratchObject>;
  auto* c = new StrictMock<MockScratchObject>;
  {
    // The sequence fixes the order within each call as well as between calls: Put asks for the
    // object before detaching it, and Get runs OnCheckout before handing the object to the spec.
    InSequence in_order;
    for (RWScratchPoolable* object : {a, b, c}) {
      EXPECT_CALL(spec, GetObject()).WillOnce(Return(object));
      EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
    }
    // The object put last, c, is expected first, then b, then a.
    EXPECT_CALL(*c, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(spec, SetObject(c)).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*b, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(spec, SetObject(b)).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*a, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(spec, SetObject(a)).WillOnce(Return(RP_SUCCESS));
  }

  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool_.Put(spec, "buffers"), RP_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool_.Get(spec, "buffers"), RP_SUCCESS);
  // The fourth take finds nothing and touches the spec no more (a strict mock).
  EXPECT_EQ(pool_.Get(spec, "buffers"), RP_EMPTY);

  // Taken objects are the caller's.
  for (auto* object : {a, b, c}) {
    // The strict mock reports its own destruction, so the expectation has to be in place before
    // the delete.
    EXPECT_CALL(*object, Destroyed());
    delete object;
  }
}

TEST_F(ScratchTest, GetOnANeverUsedNameIsEmptyAndFilesTheName) {
  StrictMock<MockScratchSpec> spec;
  // Even a Get that finds nothing changes the pool: the name appears in the report with no
  // instances.
  EXPECT_EQ(pool_.Get(spec, "fresh"), RP_EMPTY);
  EXPECT_THAT(Report(),
              ElementsAre("ResourcePool contents:\n", " RWScratch fresh - 0 instances (0)\n"));
}

TEST_F(ScratchTest, PutOfANullObjectSucceedsAndStacksNothing) {
  StrictMock<MockScratchSpec> spec;
  {
    InSequence in_order;
    EXPECT_CALL(spec, GetObject()).WillOnce(Return(nullptr));
    // DetachObject is expected even for a null object. The name is filed too, but no null goes on
    // the stack, or the Get below would succeed.
    EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(pool_.Put(spec, "nothing"), RP_SUCCESS);
  EXPECT_EQ(pool_.Get(spec, "nothing"), RP_EMPTY);
  EXPECT_THAT(Report(),
              ElementsAre("ResourcePool contents:\n", " RWScratch nothing - 0 instances (0)\n"));
}

TEST_F(ScratchTest, PutAndGetLogNothing) {
  LogCapture log;
  ASSERT_EQ(PutObject(new CountedScratch(&tally_), "quiet"), RP_SUCCESS);
  RWScratchPoolable* object = Take("quiet");
  // The second Take covers the empty answer, and the removal further down runs on a name whose
  // stack is already empty.
  EXPECT_EQ(Take("quiet"), nullptr);
  delete object;
  pool_.DeleteRWScratchMatching("quiet");
  EXPECT_TRUE(log.entries().empty());
}

// "buf" is a prefix of "buffer", so a lookup that compared only the shorter length would mix up
// the two stacks.
TEST_F(ScratchTest, NamesAreKeptApartEvenWhenOneBeginsWithTheOther) {
  auto* shorter = new CountedScratch(&tally_, 1);
  auto* longer = new CountedScratch(&tally_, 2);
  ASSERT_EQ(PutObject(shorter, "buf"), RP_SUCCESS);
  ASSERT_EQ(PutObject(longer, "buffer"), RP_SUCCESS);
  EXPECT_EQ(Take("buffer"), longer);
  EXPECT_EQ(Take("buffer"), nullptr);
  EXPECT_EQ(Take("buf"), shorter);
  delete shorter;
  delete longer;
}

TEST_F(ScratchTest, EqualityIsIdentityNotContents) {
  // Both objects have id 7, so a comparison by contents would call them equal; only the same
  // address counts.
  CountedScratch first(&tally_, 7);
  CountedScratch twin(&tally_, 7);
  EXPECT_TRUE(first == first);
  EXPECT_FALSE(first == twin);
  EXPECT_FALSE(twin == first);
}

TEST_F(ScratchTest, ScratchNamesDoNotSeeReadOnlyOrExclusiveEntriesOfTheSameName) {
  auto* scratch = new CountedScratch(&tally_);
  auto* unique = new tarnix_test::CountedUnique(&tally_);
  auto* shared = new tarnix_test::CountedReadOnly(&tally_);

  tarnix_test::UniqueHolder unique_spec(unique);
  // Register and ReturnAndUnlock leave the exclusive object filed and its lock free, so the
  // LockThenGet further down can succeed.
  ASSERT_EQ(pool_.Register(unique_spec, "same"), RP_SUCCESS);
  ASSERT_EQ(pool_.ReturnAndUnlock(unique_spec), RP_SUCCESS);
  tarnix_test::ReadOnlyHolder shared_spec(shared);
  ASSERT_EQ(pool_.Put(shared_spec, "same"), RP_SUCCESS);

  // No scratch object yet, although the name holds two other kinds.
  EXPECT_EQ(Take("same"), nullptr);
  ASSERT_EQ(PutObject(scratch, "same"), RP_SUCCESS);

  // Removing scratch names leaves the other kinds alone.
  pool_.DeleteRWScratchMatching("same");
  // All three objects count in the same tally, so exactly 1 means the scratch object went and the
  // other two stayed.
  EXPECT_EQ(tally_.destroyed.load(), 1);
  EXPECT_EQ(Take("same"), nullptr);

  tarnix_test::UniqueHolder locker;
  EXPECT_EQ(pool_.LockThenGet(locker, "same"), RP_SUCCESS);
  EXPECT_EQ(locker.held(), unique);
  EXPECT_EQ(pool_.ReturnAndUnlock(locker), RP_SUCCESS);

  tarnix_test::ReadOnlyHolder sharer;
  EXPECT_EQ(pool_.GetOrLock(sharer, "same"), RP_SUCCESS);
  EXPECT_EQ(sharer.held(), shared);
  // The share goes back before the read-only names are removed below, so that no reader still has
  // the object when it is deleted.
  EXPECT_EQ(pool_.Forget(sharer), RP_SUCCESS);

  // And removing read-only names leaves the scratch stack alone.
  auto* again = new CountedScratch(&tally_);
  ASSERT_EQ(PutObject(again, "same"), RP_SUCCESS);
  EXPECT_TRUE(pool_.DeleteReadOnlyMatching("same"));
  EXPECT_EQ(Take("same"), again);
  delete again;
}

// ---------------------------------------------------------------------------------------------
// Removal by a text contained in the names.

struct PatternCase {
  const char* pattern;
  std::vector<std::string> report_after;  // the scratch lines that remain
  // Counts objects destroyed, not names removed: "parser" matches a name but deletes 0, because
  // its stack is empty.
  int deleted;
};

// GoogleTest finds this overload by argument type and prints the pattern in failure messages;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << "pattern \"" << c.pattern << "\""; }

// Free objects per name: codec 1, decoder 2, encoder 1, parser none.
const PatternCase kPatternCases[] = {
    {"cod", {" RWScratch parser - 0 instances (0)\n"}, 4},  // enCODer too
    {"Cod",
     {" RWScratch codec - 1 instances (16)\n", " RWScratch decoder - 2 instances (32)\n",
      " RWScratch encoder - 1 instances (16)\n", " RWScratch parser - 0 instances (0)\n"},
     0},
    {"", {}, 4},
    {"xyz",
     {" RWScratch codec - 1 instances (16)\n", " RWScratch decoder - 2 instances (32)\n",
      " RWScratch encoder - 1 instances (16)\n", " RWScratch parser - 0 instances (0)\n"},
     0},
    {"er", {" RWScratch codec - 1 instances (16)\n"}, 3},
    {"codec",
     {" RWScratch decoder - 2 instances (32)\n", " RWScratch encoder - 1 instances (16)\n",
      " RWScratch parser - 0 instances (0)\n"},
     1},
    {"codecs",
     {" RWScratch codec - 1 instances (16)\n", " RWScratch decoder - 2 instances (32)\n",
      " RWScratch encoder - 1 instances (16)\n", " RWScratch parser - 0 instances (0)\n"},
     0},
    {"parser",
     {" RWScratch codec - 1 instances (16)\n", " RWScratch decoder - 2 instances (32)\n",
      " RWScratch encoder - 1 instances (16)\n"},
     0},
};

// The first base brings the pool and the helpers, the second GetParam(). ScratchTest already
// derives from ::testing::Test, so the plain interface is used and not TestWithParam.
class ScratchPatternTest : public ScratchTest, public ::testing::WithParamInterface<PatternCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(PutObject(new CountedScratch(&tally_), "codec"), RP_SUCCESS);
    ASSERT_EQ(PutObject(new CountedScratch(&tally_), "decoder"), RP_SUCCESS);
    ASSERT_EQ(PutObject(new CountedScratch(&tally_), "decoder"), RP_SUCCESS);
    ASSERT_EQ(PutObject(new CountedScratch(&tally_), "encoder"), RP_SUCCESS);
    // Taking from the unused name files it with an empty stack, giving a fourth name that holds no
    // object.
    ASSERT_EQ(Take("parser"), nullptr);
  }
};

// For "er" the names decoder (2 objects), encoder (1) and parser (0) go: 3 deletions, and codec
// alone stays in the report. The match is case-sensitive, so "Cod" removes nothing, while the
// empty pattern is contained in every name and leaves just the header.
TEST_P(ScratchPatternTest, RemovesExactlyTheNamesContainingThePattern) {
  const PatternCase& c = GetParam();
  pool_.DeleteRWScratchMatching(c.pattern);

  EXPECT_EQ(tally_.destroyed.load(), c.deleted);
  std::vector<std::string> expected = {"ResourcePool contents:\n"};
  expected.insert(expected.end(), c.report_after.begin(), c.report_after.end());
  EXPECT_EQ(Report(), expected);
}

TEST_P(ScratchPatternTest, RemovedNamesAreEmptyAfterwards) {
  const PatternCase& c = GetParam();
  pool_.DeleteRWScratchMatching(c.pattern);
  // Read before the loop, because each delete below lowers the number of living objects.
  const int remaining = tally_.alive();
  int taken = 0;
  for (const char* name : {"codec", "decoder", "encoder", "parser"}) {
    // Drains the name. A removed name yields null at once, so the total comes from the names that
    // stayed: 1 for "er", with 4 objects put and 3 deleted.
    while (RWScratchPoolable* object = Take(name)) {
      delete object;
      ++taken;
    }
  }
  EXPECT_EQ(taken, remaining);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ScratchPatternTest, ::testing::ValuesIn(kPatternCases),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           // GoogleTest wants parameter names that are not empty and are unique.
                           // The empty pattern becomes "empty_2", and the index also keeps "cod_0"
                           // and "Cod_1" apart on systems that ignore case.
                           std::string name = info.param.pattern;
                           if (name.empty()) name = "empty";
                           return name + "_" + std::to_string(info.index);
                         });

TEST_F(ScratchTest, RemovalDeletesWithoutHooksInKeyOrderTopFirstAndSparesHeldObjects) {
  // Strict mocks turn any unexpected hook call into a failure, which is how the test shows that
  // removal goes straight to the destructors.
  auto* a1 = new StrictMock<MockScratchObject>;
  auto* b1 = new StrictMock<MockScratchObject>;
  auto* b2 = new StrictMock<MockScratchObject>;
  auto* held = new StrictMock<MockScratchObject>;
  auto* kept = new StrictMock<MockScratchObject>;
  // Put in an order that differs from key order.
  ASSERT_EQ(PutObject(b1, "b-cache"), RP_SUCCESS);
  ASSERT_EQ(PutObject(b2, "b-cache"), RP_SUCCESS);
  ASSERT_EQ(PutObject(kept, "c-other"), RP_SUCCESS);
  ASSERT_EQ(PutObject(a1, "a-cache"), RP_SUCCESS);
  EXPECT_CALL(*held, OnCheckout()).WillOnce(Return(RP_SUCCESS));
  // The stack of "b-cache" is now b1, b2, held from bottom to top. Taking the top one leaves b2
  // above b1 and puts `held` out of the removal's reach.
  ASSERT_EQ(PutObject(held, "b-cache"), RP_SUCCESS);
  ASSERT_EQ(Take("b-cache"), held);

  {
    InSequence in_order;  // destructors only: a strict mock fails on any hook
    // "a-cache" sorts before "b-cache" although it was filed last; within "b-cache" the top object
    // b2 goes before b1.
    EXPECT_CALL(*a1, Destroyed());
    EXPECT_CALL(*b2, Destroyed());
    EXPECT_CALL(*b1, Destroyed());
  }
  pool_.DeleteRWScratchMatching("cache");

  EXPECT_EQ(Take("a-cache"), nullptr);
  EXPECT_EQ(Take("b-cache"), nullptr);

  // The object that was out during the removal goes back under the removed name.
  ASSERT_EQ(PutObject(held, "b-cache"), RP_SUCCESS);
  EXPECT_CALL(*held, OnCheckout()).WillOnce(Return(RP_SUCCESS));
  EXPECT_EQ(Take("b-cache"), held);

  // "c-other" doesn't contain "cache", so its object must still be free and undamaged.
  EXPECT_CALL(*kept, OnCheckout()).WillOnce(Return(RP_SUCCESS));
  EXPECT_EQ(Take("c-other"), kept);
  for (auto* object : {held, kept}) {
    EXPECT_CALL(*object, Destroyed());
    delete object;
  }
}

TEST_F(ScratchTest, RemovalVisitsEveryNameOfALargeTableOnce) {
  constexpr int kNames = 300;
  for (int i = 0; i < kNames; ++i) {
    // Of the numbers 0 to 299, every third one from 0 on gets "drop-", which makes 100 names to
    // remove and 200 to keep.
    const std::string name = (i % 3 == 0 ? "drop-" : "keep-") + std::to_string(i);
    ASSERT_EQ(PutObject(new CountedScratch(&tally_, i), name.c_str()), RP_SUCCESS);
    ASSERT_EQ(PutObject(new CountedScratch(&tally_, i), name.c_str()), RP_SUCCESS);
  }
  pool_.DeleteRWScratchMatching("drop");
  // Two objects under each of the 100 dropped names; a name skipped during the walk would make the
  // count too low.
  EXPECT_EQ(tally_.destroyed.load(), 2 * 100);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = (i % 3 == 0 ? "drop-" : "keep-") + std::to_string(i);
    int left = 0;
    while (RWScratchPoolable* object = Take(name.c_str())) {
      // Each object carries the number of its name, so one that ended up under another name during
      // the removal is noticed.
      EXPECT_EQ(static_cast<CountedScratch*>(object)->id(), i);
      delete object;
      ++left;
    }
    EXPECT_EQ(left, i % 3 == 0 ? 0 : 2) << name;
  }
}

// A removed name's entry is kept and later serves a new name; nothing of the old name comes
// with it: no object, no count in the report, and the old name is gone from the report.
TEST_F(ScratchTest, ANewNameAfterARemovalStartsEmptyWhateverTheRemovedNameHeld) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PutObject(new CountedScratch(&tally_, i), "old-name"), RP_SUCCESS);
  }
  pool_.DeleteRWScratchMatching("old");
  EXPECT_EQ(tally_.destroyed.load(), 3);
  // Besides checking for leftovers, this Take files the new name, so the report below has exactly
  // one line for it.
  EXPECT_EQ(Take("new-name"), nullptr);
  EXPECT_THAT(Report(),
              ElementsAre("ResourcePool contents:\n", " RWScratch new-name - 0 instances (0)\n"));
  auto* fresh = new CountedScratch(&tally_, 9);
  ASSERT_EQ(PutObject(fresh, "new-name"), RP_SUCCESS);
  EXPECT_EQ(Take("new-name"), fresh);
  EXPECT_EQ(Take("new-name"), nullptr);
  // The old name must not lead to the new name's stack either.
  EXPECT_EQ(Take("old-name"), nullptr);
  delete fresh;
}

// ---------------------------------------------------------------------------------------------
// Exceptions from hooks, spec operations and destructors.

// A scratch object whose destructor throws when given a message.
class Fragile : public RWScratchPoolable {
 public:
  // A null message means the destructor doesn't throw. The pointer is kept, not the text, so the
  // message must outlive the object; the tests pass string literals.
  Fragile(Tally* tally, const char* throw_message) : tally_(tally), message_(throw_message) {
    ++tally_->created;
  }
  // The exception specification says openly that this destructor may throw. An override may not
  // allow more than its base, so this compiles only while the base class destructor allows
  // exceptions as well.
  ~Fragile() noexcept(false) override {
    // Counted before the throw, so an object whose destructor throws still shows up as destroyed.
    ++tally_->destroyed;
    if (message_ != nullptr) throw std::runtime_error(message_);
  }

 private:
  Tally* tally_;
  const char* message_;
};

TEST_F(ScratchTest, OnCheckoutThrowingLeavesTheObjectWithTheCaller) {
  auto* object = new StrictMock<MockScratchObject>;
  ASSERT_EQ(PutObject(object, "n"), RP_SUCCESS);
  StrictMock<MockScratchSpec> spec;  // SetObject is never reached
  // The hook runs once the object is off the stack, so the exception leaves it with nobody but the
  // test, which has to delete it.
  EXPECT_CALL(*object, OnCheckout()).WillOnce(Throw(std::runtime_error("checkout")));
  EXPECT_THROW(pool_.Get(spec, "n"), std::runtime_error);
  // Shows that the pool did not put the object back; otherwise the delete below would leave a
  // dangling pointer in the stack.
  EXPECT_EQ(Take("n"), nullptr);
  EXPECT_CALL(*object, Destroyed());
  delete object;
}

TEST_F(ScratchTest, SetObjectThrowingLeavesTheObjectWithTheCaller) {
  auto* object = new StrictMock<MockScratchObject>;
  ASSERT_EQ(PutObject(object, "n"), RP_SUCCESS);
  StrictMock<MockScratchSpec> spec;
  {
    InSequence in_order;
    EXPECT_CALL(*object, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    // One step later than in the test above: the checkout hook has succeeded, and handing the
    // object to the spec fails. The outcome for the object is the same.
    EXPECT_CALL(spec, SetObject(object)).WillOnce(Throw(std::runtime_error("set")));
  }
  EXPECT_THROW(pool_.Get(spec, "n"), std::runtime_error);
  EXPECT_EQ(Take("n"), nullptr);
  EXPECT_CALL(*object, Destroyed());
  delete object;
}

TEST_F(ScratchTest, GetObjectThrowingInPutStacksNothingAndDetachesNothing) {
  StrictMock<MockScratchSpec> spec;
  // No DetachObject call is expected, so the strict mock fails the test if Put detaches after the
  // exception.
  EXPECT_CALL(spec, GetObject()).WillOnce(Throw(std::runtime_error("get")));
  EXPECT_THROW(pool_.Put(spec, "n"), std::runtime_error);
  EXPECT_EQ(Take("n"), nullptr);
}

TEST_F(ScratchTest, ThrowingDestructorsDuringRemovalStopNoDeletionAndTheFirstIsPassedOn) {
  ASSERT_EQ(PutObject(new Fragile(&tally_, nullptr), "x-a"), RP_SUCCESS);
  // Put last, so it is deleted first: its exception arises while one more object of the same name
  // and three under later names still wait for deletion.
  ASSERT_EQ(PutObject(new Fragile(&tally_, "first"), "x-a"), RP_SUCCESS);  // top of x-a
  ASSERT_EQ(PutObject(new Fragile(&tally_, nullptr), "x-b"), RP_SUCCESS);
  ASSERT_EQ(PutObject(new Fragile(&tally_, "second"), "x-c"), RP_SUCCESS);
  ASSERT_EQ(PutObject(new Fragile(&tally_, nullptr), "x-d"), RP_SUCCESS);
  ASSERT_EQ(PutObject(new Fragile(&tally_, nullptr), "y-kept"), RP_SUCCESS);

  try {
    pool_.DeleteRWScratchMatching("x-");
    ADD_FAILURE() << "no exception passed on";
  } catch (const std::runtime_error& e) {
    // "x-c" throws "second" later in the same pass. That exception is dropped, and the caller sees
    // the one that came first.
    EXPECT_STREQ(e.what(), "first");
  }
  // All five objects under "x-" are gone, including those that came after each throwing
  // destructor.
  EXPECT_EQ(tally_.destroyed.load(), 5);
  EXPECT_THAT(Report(),
              ElementsAre("ResourcePool contents:\n", " RWScratch y-kept - 1 instances (16)\n"));

  // The pool works on as before.
  RWScratchPoolable* kept = Take("y-kept");
  ASSERT_NE(kept, nullptr);
  delete kept;
}

// ---------------------------------------------------------------------------------------------
// Several threads on one name.

// A scratch object that notices two holders at once.
class Guarded : public RWScratchPoolable {
 public:
  void Enter() {
    // exchange() returns the previous value, so true means another thread had entered and not yet
    // left. Test and set are one atomic step, so two threads can't both see false.
    if (in_use_.exchange(true)) ++overlaps;
  }
  void Leave() { in_use_.store(false); }
  std::atomic<int> overlaps{0};

 private:
  std::atomic<bool> in_use_{false};
};

// A reusable meeting point for a fixed number of threads.
class Barrier {
 public:
  explicit Barrier(int threads) : threads_(threads) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Remembers which round this thread arrived in; the wait below ends when the number changes.
    const int round = round_;
    // The last thread to arrive opens the barrier: it resets the count for the next use, advances
    // the round and returns without waiting.
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
      return;
    }
    // Waits on the round number and not on arrived_, which is back at 0 by then and may already be
    // counting arrivals for the next round. The predicate also covers spurious wakeups.
    changed_.wait(lock, [&] { return round_ != round; });
  }

 private:
  const int threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;  // guarded by mutex_
  int round_ = 0;    // guarded by mutex_
};

// Invariant: with one free object under a name, of the threads that ask for it at the same
// time exactly one receives it and all the others hear RP_EMPTY.
TEST_F(ScratchTest, OfThreadsRacingForOneFreeObjectExactlyOneGetsIt) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  auto* object = new Guarded;
  ASSERT_EQ(PutObject(object, "single"), RP_SUCCESS);

  Barrier barrier(kThreads);
  // The threads only count, and the checks run after they have finished, so a problem in one round
  // doesn't keep a thread from the next barrier and block the others.
  std::atomic<int> winners{0};
  std::atomic<int> bad_rounds{0};
  std::atomic<int> odd_results{0};
  std::atomic<int> wrong_objects{0};
  RunThreads(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      // First of three meetings per round: all 16 threads are let go together, so their Get calls
      // really compete.
      barrier.Wait();
      ScratchHolder holder;
      const RPResult result = pool_.Get(holder, "single");
      if (result == RP_SUCCESS) {
        ++winners;
        if (holder.held() != object) ++wrong_objects;
      } else if (result != RP_EMPTY) {
        ++odd_results;
      }
      // Every thread has its result and has counted it before the winners are checked.
      barrier.Wait();
      // Only thread 0 gets as far as the exchange, which reads the count and clears it for the
      // next round in one step.
      if (thread == 0 && winners.exchange(0) != 1) ++bad_rounds;
      if (result == RP_SUCCESS) pool_.Put(holder, "single");
      // The winner's Put has finished once all threads pass here, so the next round starts with
      // the object free again.
      barrier.Wait();
    }
  });
  EXPECT_EQ(bad_rounds.load(), 0);
  EXPECT_EQ(odd_results.load(), 0);
  EXPECT_EQ(wrong_objects.load(), 0);

  // After all rounds the object is on the stack exactly once: one Take finds it, the next finds
  // nothing.
  EXPECT_EQ(Take("single"), object);
  EXPECT_EQ(Take("single"), nullptr);
  delete object;
}

// Invariant: an object is never held by two takers at once, however Get and Put interleave.
TEST_F(ScratchTest, AFreeObjectIsNeverHandedToTwoTakersAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  auto* object = new Guarded;
  ASSERT_EQ(PutObject(object, "single"), RP_SUCCESS);

  std::atomic<int> takes{0};
  std::atomic<int> odd_results{0};
  RunThreads(kThreads, [&](int) {
    // There is no barrier here, so takes and returns overlap freely. A thread that finds the stack
    // empty simply goes on to its next round.
    for (int round = 0; round < kRounds; ++round) {
      ScratchHolder holder;
      const RPResult result = pool_.Get(holder, "single");
      if (result == RP_SUCCESS) {
        // The cast is valid because the Guarded object is the only one ever put under this name.
        auto* taken = static_cast<Guarded*>(holder.held());
        taken->Enter();
        // Gives up the processor between Enter and Leave, which widens the window in which a
        // second holder would be caught.
        std::this_thread::yield();
        taken->Leave();
        ++takes;
        if (pool_.Put(holder, "single") != RP_SUCCESS) ++odd_results;
      } else if (result != RP_EMPTY) {
        ++odd_results;
      }
    }
  });
  EXPECT_EQ(object->overlaps.load(), 0);
  EXPECT_EQ(odd_results.load(), 0);
  // Without a single successful take, the checks above would pass without having tested anything.
  EXPECT_GT(takes.load(), 0);

  EXPECT_EQ(Take("single"), object);
  EXPECT_EQ(Take("single"), nullptr);
  delete object;
}

// Invariant: objects put and taken by many threads under many names are neither lost nor
// duplicated: at the end every object is free exactly once.
TEST_F(ScratchTest, ManyThreadsOnManyNamesLoseAndDuplicateNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  const char* const kNames[] = {"n0", "n1", "n2", "n3"};
  RunThreads(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      // Each thread moves through the four names from its own starting point: thread 1 begins with
      // "n1" and returns to it in round 4. With eight threads, names are shared throughout.
      const char* name = kNames[(thread + round) % 4];
      ScratchHolder holder;
      // Creates an object only when the name had none free, so every object in play is either in
      // the pool or with exactly one thread.
      if (pool_.Get(holder, name) != RP_SUCCESS) holder.Hold(new CountedScratch(&tally_));
      pool_.Put(holder, name);
    }
  });
  // All threads are done and have put their objects back, so draining the four names must bring
  // out everything ever created. A lost object makes this count too low.
  int free_objects = 0;
  for (const char* name : kNames) {
    while (RWScratchPoolable* object = Take(name)) {
      delete object;
      ++free_objects;
    }
  }
  EXPECT_EQ(free_objects, tally_.created.load());
  EXPECT_EQ(tally_.alive(), 0);
  // A name gets a new object only while all of its objects are out.
  EXPECT_LE(tally_.created.load(), 4 * kThreads);
}

}  // namespace
