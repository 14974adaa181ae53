// The personal handle: forwards to a pool it does not own, answers RP_FAILURE without one,
// and offers GetOrCreate (a free scratch object, or one made by the spec).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/personal-resource-pool.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::App;
using tarnix_test::CountedReadOnly;
using tarnix_test::CountedScratch;
using tarnix_test::CountedUnique;
using tarnix_test::Error;
using tarnix_test::LogCapture;
using tarnix_test::MockReadOnlySpec;
using tarnix_test::MockScratchObject;
using tarnix_test::MockScratchSpec;
using tarnix_test::MockUniqueSpec;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::ScratchHolder;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Strict specs of all three kinds, for cases where no call on them is expected.
struct StrictSpecs {
  // Each row of the forwarding table picks the member whose kind its operation takes, so one set
  // of specs serves the whole table.
  StrictMock<MockUniqueSpec> unique;
  StrictMock<MockReadOnlySpec> shared;
  StrictMock<MockScratchSpec> scratch;
};

// One forwarding operation of the handle, with a name or (where the operation takes one) a
// null name.
struct Forwarding {
  // Printed when an expectation fails, and the key by which the null-name test finds its row, so a
  // label changed here must change in that test's table too.
  const char* operation;
  // The handle is a parameter, so the same rows run on a handle without a pool, on an open pool
  // and on a closed one. Rows whose operation takes no name ignore the last argument.
  std::function<RPResult(PersonalResourcePool&, StrictSpecs&, const char* name)> call;
};

// The order of the rows matters to the closed-pool test: it expects RejectObject on the unique,
// the shared and then the scratch spec, which is the order of Register, ShareAndUnlock and Put
// here.
const std::vector<Forwarding>& AllForwardings() {
  static const std::vector<Forwarding> kAll = {
      {"LockThenGet", [](auto& h, auto& s, auto n) { return h.LockThenGet(s.unique, n); }},
      {"Register", [](auto& h, auto& s, auto n) { return h.Register(s.unique, n); }},
      {"ReturnAndUnlock", [](auto& h, auto& s, auto) { return h.ReturnAndUnlock(s.unique); }},
      {"GetOrLock", [](auto& h, auto& s, auto n) { return h.GetOrLock(s.shared, n); }},
      {"ShareAndUnlock", [](auto& h, auto& s, auto n) { return h.ShareAndUnlock(s.shared, n); }},
      {"Forget", [](auto& h, auto& s, auto) { return h.Forget(s.shared); }},
      {"ForgetAndAge", [](auto& h, auto& s, auto) { return h.ForgetAndAge(s.shared); }},
      {"ForgetAndDelete", [](auto& h, auto& s, auto) { return h.ForgetAndDelete(s.shared); }},
      {"RemoveLock", [](auto& h, auto&, auto n) { return h.RemoveLock(n); }},
      {"Put", [](auto& h, auto& s, auto n) { return h.Put(s.scratch, n); }},
      {"Get", [](auto& h, auto& s, auto n) { return h.Get(s.scratch, n); }},
  };
  return kAll;
}

// Waits a few seconds for `future`; a thread that still hangs then refers to the test's state,
// so the program ends at once.
template <class T>
T Finish(std::future<T>& future, const char* what) {
  // Returning while the thread hangs would not help: the destructor of a future from std::async
  // waits for its thread, so the test would hang there instead of failing.
  if (future.wait_for(seconds(5)) != std::future_status::ready) {
    std::fprintf(stderr, "%s still blocked after its lock was given back\n", what);
    // _Exit runs no destructors and no exit handlers, so nothing waits for the stuck thread or
    // takes away state it still uses.
    std::_Exit(EXIT_FAILURE);
  }
  // get() also rethrows what the thread threw and leaves the future without a state, so Finish can
  // be called once per future.
  return future.get();
}

// True when `future` is still running after a short while: its thread waits for something.
template <class T>
bool StaysBlocked(std::future<T>& future) {
  // False proves that the thread got through. True says only that it has not finished within 100
  // ms, which a passing check therefore always costs.
  return future.wait_for(milliseconds(100)) == std::future_status::timeout;
}

// A scratch spec that makes a counted object when asked to create one.
class MakingSpec : public RPRWScratchPoolableSpec {
 public:
  explicit MakingSpec(Tally* tally) : tally_(tally) {}
  RPResult SetObject(RWScratchPoolable* object) override {
    object_ = object;
    return RP_SUCCESS;
  }
  // The interface makes this const, hence the mutable members. The spec does not own what it
  // makes: whoever asked for the object must delete it or hand it to a pool.
  RPResult CreateObject(const char* argument) const override {
    arguments.push_back(argument);
    object_ = new CountedScratch(tally_);
    return RP_SUCCESS;
  }
  // Only forgets the pointer, because a pool that detaches an object has taken it over.
  RPResult DetachObject() override {
    object_ = nullptr;
    return RP_SUCCESS;
  }
  RWScratchPoolable* GetObject() override { return object_; }

  // Keeps the text of each call, so one comparison checks both how often creation was asked for
  // and with which argument.
  mutable std::vector<std::string> arguments;

 private:
  Tally* tally_;
  mutable RWScratchPoolable* object_ = nullptr;
};

// A scratch object that runs some code when the pool tears it down.
class Hooked : public RWScratchPoolable {
 public:
  // The code runs at teardown, not here, so whatever it captures by reference must still be alive
  // when the pool is destroyed.
  explicit Hooked(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  RPResult OnRelease() override {
    on_release_();
    return RP_SUCCESS;
  }

 private:
  std::function<void()> on_release_;
};

// ---------------------------------------------------------------------------------------------
// A handle without a pool.

TEST(PoollessHandleTest, EveryForwardingFailsWithoutTouchingTheSpec) {
  PersonalResourcePool handle;
  StrictSpecs specs;  // strict: any call on them fails the test
  LogCapture log;
  for (const Forwarding& f : AllForwardings()) {
    // RP_FAILURE sets a missing pool apart from a closed one, which answers the same calls with
    // RP_UNAVAILABLE.
    EXPECT_EQ(f.call(handle, specs, "name"), RP_FAILURE) << f.operation;
  }
  // Checked on its own because it takes neither a spec nor a name and so has no row in the table.
  EXPECT_EQ(handle.ReportContents(), RP_FAILURE);
  EXPECT_TRUE(log.entries().empty());
}

TEST(PoollessHandleTest, GetOrCreateHasTheSpecCreateOnceAndSucceeds) {
  PersonalResourcePool handle;
  StrictMock<MockScratchSpec> spec;
  // Its result is ignored.
  EXPECT_CALL(spec, CreateObject(StrEq("size=4096"))).WillOnce(Return(RP_FAILURE));
  // RP_SUCCESS although the creation answered RP_FAILURE: the result does not tell whether an
  // object was made, so a caller has to look at the spec.
  EXPECT_EQ(handle.GetOrCreate("size=4096", spec, "buffers"), RP_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// A handle on a pool.

class HandleTest : public ::testing::Test {
 protected:
  // handle_ is bound to *pool_, so pool_ must be declared, and thereby built, before it.
  // Destruction runs the other way: handle, pool, then tally.
  HandleTest() : pool_(new ResourcePool), handle_(*pool_) {}

  Tally tally_;  // outlives the pool, which deletes the counted objects left in it
  std::unique_ptr<ResourcePool> pool_;
  PersonalResourcePool handle_;
};

TEST_F(HandleTest, ScratchPutAndGetReachThePoolWithTheVerySameSpec) {
  StrictMock<MockScratchSpec> spec;
  auto* object = new StrictMock<MockScratchObject>;
  {
    // One sequence spans two calls: Put reads the object and then detaches it, and Get tells the
    // object of its checkout before the spec receives it. The second Get finds nothing and may
    // call neither mock.
    InSequence in_order;
    EXPECT_CALL(spec, GetObject()).WillOnce(Return(object));
    EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*object, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(spec, SetObject(object)).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(handle_.Put(spec, "buffers"), RP_SUCCESS);
  EXPECT_EQ(handle_.Get(spec, "buffers"), RP_SUCCESS);
  EXPECT_EQ(handle_.Get(spec, "buffers"), RP_EMPTY);  // the pool's answer, unchanged
  // Expected only from here on, so a destruction while the pool still had the object would fail
  // the test as an unexpected call.
  EXPECT_CALL(*object, Destroyed());
  delete object;
}

TEST_F(HandleTest, NullNamesAreHandedOnAndRefusedByThePool) {
  struct Case {
    const char* operation;
    // The function named in the log entry, which is not always the operation's own name:
    // ShareAndUnlock is reported as a Register of the ReadOnly kind.
    const char* origin;
  };
  const Case kCases[] = {
      {"LockThenGet", "ResourcePool::LockThenGet"},
      {"Register", "ResourcePool::Register(RWUnique)"},
      {"GetOrLock", "ResourcePool::GetOrLock"},
      {"ShareAndUnlock", "ResourcePool::Register(ReadOnly)"},
      {"RemoveLock", "ResourcePool::RemoveLock"},
      {"Put", "ResourcePool::Put"},
      {"Get", "ResourcePool::Get"},
  };
  // Strict specs show that a null name is refused before the spec is involved; not even
  // RejectObject is called, unlike on a closed pool.
  StrictSpecs specs;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    const Forwarding* forwarding = nullptr;
    for (const Forwarding& f : AllForwardings()) {
      if (std::string(f.operation) == c.operation) forwarding = &f;
    }
    // Stops on a label that matches no row, before the null pointer is used below.
    ASSERT_NE(forwarding, nullptr);
    // A fresh capture for each case, so that exactly one entry is expected every time.
    LogCapture log;
    EXPECT_EQ(forwarding->call(handle_, specs, nullptr), RP_UNAVAILABLE);
    EXPECT_THAT(log.entries(), ElementsAre(Error(c.origin, "Invalid NULL resource key.")));
  }
}

TEST_F(HandleTest, LockThenGetThatMissesLeavesThisThreadHoldingTheName) {
  UniqueHolder mine;
  ASSERT_EQ(handle_.LockThenGet(mine, "session"), RP_NOT_PRESENT);

  auto other = std::async(std::launch::async, [&] {
    UniqueHolder theirs;
    RPResult result = pool_->LockThenGet(theirs, "session");
    // Read before the give-back, which detaches the object and would leave null here.
    RWUniquePoolable* got = theirs.held();
    if (result == RP_NOT_PRESENT) pool_->Register(theirs, "session");  // give the name back
    // After a hit, or after the Register that follows a miss, this thread holds the name and must
    // give it back; after RP_UNAVAILABLE there is nothing to return.
    if (result != RP_UNAVAILABLE) pool_->ReturnAndUnlock(theirs);
    return std::make_pair(result, got);
  });
  EXPECT_TRUE(StaysBlocked(other)) << "another thread got the name this thread holds";

  auto* object = new CountedUnique(&tally_);
  mine.Hold(object);
  // EXPECT rather than ASSERT: leaving the test with the name still locked would make the future's
  // destructor wait for a thread that cannot go on.
  EXPECT_EQ(handle_.Register(mine, "session"), RP_SUCCESS);
  EXPECT_EQ(handle_.ReturnAndUnlock(mine), RP_SUCCESS);
  EXPECT_EQ(mine.held(), nullptr);  // detached by the pool

  auto [result, got] = Finish(other, "the other thread's LockThenGet");
  EXPECT_EQ(result, RP_SUCCESS);
  EXPECT_EQ(got, object);
  // The other thread's successful LockThenGet is the one checkout; registering the object does not
  // count as one.
  EXPECT_EQ(object->checkouts.load(), 1);
}

TEST_F(HandleTest, GetOrLockThatMissesLeavesThisThreadHoldingTheName) {
  ReadOnlyHolder mine;
  ASSERT_EQ(handle_.GetOrLock(mine, "lexicon"), RP_NOT_PRESENT);

  auto other = std::async(std::launch::async, [&] {
    ReadOnlyHolder theirs;
    RPResult result = pool_->GetOrLock(theirs, "lexicon");
    ReadOnlyPoolable* got = theirs.held();
    // Each answer owes a different give-back: a hit holds a share, which Forget returns, while a
    // miss holds the lock on the name, which RemoveLock frees.
    if (result == RP_SUCCESS) pool_->Forget(theirs);
    if (result == RP_NOT_PRESENT) pool_->RemoveLock("lexicon");
    return std::make_pair(result, got);
  });
  EXPECT_TRUE(StaysBlocked(other)) << "another thread got the name this thread holds";

  auto* object = new CountedReadOnly(&tally_);
  mine.Hold(object);
  // One call files the object and frees the name, where the unique kind needs Register and then
  // ReturnAndUnlock. This thread keeps a share, given back at the end.
  EXPECT_EQ(handle_.ShareAndUnlock(mine, "lexicon"), RP_SUCCESS);

  auto [result, got] = Finish(other, "the other thread's GetOrLock");
  EXPECT_EQ(result, RP_SUCCESS);
  EXPECT_EQ(got, object);
  EXPECT_EQ(handle_.Forget(mine), RP_SUCCESS);
}

TEST_F(HandleTest, RemoveLockThroughTheHandleFreesTheName) {
  ReadOnlyHolder mine;
  ASSERT_EQ(handle_.GetOrLock(mine, "draft"), RP_NOT_PRESENT);
  auto other = std::async(std::launch::async, [&] {
    ReadOnlyHolder theirs;
    RPResult result = pool_->GetOrLock(theirs, "draft");
    if (result == RP_NOT_PRESENT) pool_->RemoveLock("draft");
    return result;
  });
  EXPECT_TRUE(StaysBlocked(other));
  EXPECT_EQ(handle_.RemoveLock("draft"), RP_SUCCESS);
  // No object was filed, so the waiting thread wakes to a miss and holds the lock in its turn,
  // which is why it removes it.
  EXPECT_EQ(Finish(other, "the other thread's GetOrLock"), RP_NOT_PRESENT);
}

TEST_F(HandleTest, ReadOnlySharesGoBackThroughTheHandle) {
  auto* object = new CountedReadOnly(&tally_);
  ReadOnlyHolder first;
  ASSERT_EQ(handle_.GetOrLock(first, "grammar"), RP_NOT_PRESENT);
  first.Hold(object);
  ASSERT_EQ(handle_.ShareAndUnlock(first, "grammar"), RP_SUCCESS);  // one share
  ReadOnlyHolder second;
  ASSERT_EQ(handle_.GetOrLock(second, "grammar"), RP_SUCCESS);  // two shares
  EXPECT_EQ(second.held(), object);

  EXPECT_EQ(handle_.Forget(second), RP_SUCCESS);
  EXPECT_EQ(second.held(), nullptr);
  EXPECT_EQ(handle_.ForgetAndAge(first), RP_SUCCESS);  // last share: OnRelease, not expired
  // One release for two give-backs: the Forget above left a share outstanding and did not count.
  // The object stays in the pool without shares, so the next GetOrLock finds it.
  EXPECT_EQ(object->releases.load(), 1);
  EXPECT_EQ(tally_.destroyed.load(), 0);

  ReadOnlyHolder third;
  ASSERT_EQ(handle_.GetOrLock(third, "grammar"), RP_SUCCESS);
  EXPECT_EQ(handle_.ForgetAndDelete(third), RP_SUCCESS);  // its last share: deleted
  EXPECT_EQ(tally_.destroyed.load(), 1);

  // A share of an object the pool no longer has: the pool's refusal, unchanged.
  LogCapture log;
  // The object is already deleted, so nothing may read through this pointer; the pool has to
  // refuse it by its address alone.
  ReadOnlyHolder stale(object);
  EXPECT_EQ(handle_.Forget(stale), RP_FAILURE);
  EXPECT_THAT(log.entries(),
              ElementsAre(Error("ResourcePool::Return", "Can't return nonexistent resource.\n")));
}

TEST_F(HandleTest, ReportContentsWritesThePoolsReport) {
  ScratchHolder taker;
  // A miss still leaves an entry for the name, which is the line with 0 instances in the report.
  ASSERT_EQ(pool_->Get(taker, "buffers"), RP_EMPTY);
  LogCapture log;
  EXPECT_EQ(handle_.ReportContents(), RP_SUCCESS);
  EXPECT_THAT(log.entries(), ElementsAre(App("ResourcePool contents:\n"),
                                         App(" RWScratch buffers - 0 instances (0)\n")));
}

TEST_F(HandleTest, GetOrCreateTakesAFreeObjectWithoutCreating) {
  auto* object = new StrictMock<MockScratchObject>;
  ScratchHolder putter(object);
  ASSERT_EQ(pool_->Put(putter, "buffers"), RP_SUCCESS);

  StrictMock<MockScratchSpec> spec;  // CreateObject is not expected
  {
    InSequence in_order;
    EXPECT_CALL(*object, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(spec, SetObject(object)).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(handle_.GetOrCreate("size=4096", spec, "buffers"), RP_SUCCESS);

  ScratchHolder taker;
  EXPECT_EQ(pool_->Get(taker, "buffers"), RP_EMPTY);  // it is the caller's now
  EXPECT_CALL(*object, Destroyed());
  delete object;
}

TEST_F(HandleTest, GetOrCreateWithNothingFreeCreatesOnceAndAddsNothing) {
  MakingSpec spec(&tally_);
  EXPECT_EQ(handle_.GetOrCreate("size=4096", spec, "buffers"), RP_SUCCESS);
  EXPECT_THAT(spec.arguments, ElementsAre("size=4096"));
  ASSERT_NE(spec.GetObject(), nullptr);  // the new object stays with the spec
  EXPECT_EQ(tally_.created.load(), 1);

  ScratchHolder taker;
  // The created object went to the spec alone: the name has nothing free, and the report below
  // still counts 0 instances.
  EXPECT_EQ(pool_->Get(taker, "buffers"), RP_EMPTY);
  LogCapture log;
  pool_->ReportContents();
  EXPECT_THAT(log.messages(),
              ElementsAre("ResourcePool contents:\n", " RWScratch buffers - 0 instances (0)\n"));
  // The pool never had this object and the spec does not own it, so the test deletes it.
  delete spec.GetObject();
}

TEST_F(HandleTest, OnAClosedPoolEveryForwardingIsTurnedAwayAndGetOrCreateStillCreates) {
  StrictSpecs specs;
  StrictMock<MockScratchSpec> maker;
  // Guards against a hook that never runs, since every expectation inside it would then be skipped
  // unnoticed.
  bool ran = false;
  ScratchHolder holder(new Hooked([&] {
    ran = true;
    LogCapture log;
    {
      // The operations that hand an object in tell the spec it was refused.
      InSequence in_order;
      // These three calls come from Register, ShareAndUnlock and Put; the other eight rows must
      // leave the strict specs alone.
      EXPECT_CALL(specs.unique, RejectObject()).WillOnce(Return(RP_SUCCESS));
      EXPECT_CALL(specs.shared, RejectObject()).WillOnce(Return(RP_SUCCESS));
      EXPECT_CALL(specs.scratch, RejectObject()).WillOnce(Return(RP_SUCCESS));
    }
    for (const Forwarding& f : AllForwardings()) {
      EXPECT_EQ(f.call(handle_, specs, "name"), RP_UNAVAILABLE) << f.operation;
    }
    EXPECT_EQ(handle_.ReportContents(), RP_SUCCESS);  // the pool writes nothing now

    EXPECT_CALL(maker, CreateObject(StrEq("late"))).WillOnce(Return(RP_SUCCESS));
    // A pool that turns the Get away counts like one with nothing free: the spec is asked to
    // create, and the closed pool does not show in the result.
    EXPECT_EQ(handle_.GetOrCreate("late", maker, "name"), RP_SUCCESS);
    EXPECT_TRUE(log.entries().empty());
  }));
  ASSERT_EQ(pool_->Put(holder, "hook"), RP_SUCCESS);
  // Must happen inside the test, while the locals the hook refers to are alive. reset() empties
  // pool_ before it deletes the pool, so the hook can reach the pool only through handle_.
  pool_.reset();
  EXPECT_TRUE(ran);
}

// A handle of a caller's own that notes its destruction.
class NotingHandle : public PersonalResourcePool {
 public:
  NotingHandle(ResourcePool& pool, bool* gone) : PersonalResourcePool(pool), gone_(gone) {}
  // Compiles only while the base class has a virtual destructor, which deleting through a base
  // pointer requires.
  ~NotingHandle() override { *gone_ = true; }

 private:
  bool* gone_;
};

TEST_F(HandleTest, DestroyingAHandleLeavesThePoolAsItWas) {
  auto* scratch = new CountedScratch(&tally_);
  auto* unique = new CountedUnique(&tally_);
  bool gone = false;
  {
    // Deleted through the base class.
    std::unique_ptr<PersonalResourcePool> other_handle(new NotingHandle(*pool_, &gone));
    ScratchHolder putter(scratch);
    ASSERT_EQ(other_handle->Put(putter, "buffers"), RP_SUCCESS);
    UniqueHolder registrar(unique);
    ASSERT_EQ(other_handle->Register(registrar, "session"), RP_SUCCESS);
    ASSERT_EQ(other_handle->ReturnAndUnlock(registrar), RP_SUCCESS);
  }  // the handle goes here
  EXPECT_TRUE(gone);
  // Neither the free scratch object nor the registered unique one went with the handle; both are
  // then found by name through another handle.
  EXPECT_EQ(tally_.destroyed.load(), 0);

  ScratchHolder taker;
  EXPECT_EQ(handle_.Get(taker, "buffers"), RP_SUCCESS);
  EXPECT_EQ(taker.held(), scratch);
  // Handed back so that the pool deletes it when the fixture goes, while the tally is still there
  // to count it.
  EXPECT_EQ(handle_.Put(taker, "buffers"), RP_SUCCESS);
  UniqueHolder locker;
  EXPECT_EQ(handle_.LockThenGet(locker, "session"), RP_SUCCESS);
  EXPECT_EQ(locker.held(), unique);
  EXPECT_EQ(handle_.ReturnAndUnlock(locker), RP_SUCCESS);
}

}  // namespace
