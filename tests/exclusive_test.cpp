// Exclusive resources through the pool: the lock-get-register-return cycle across threads,
// re-locking by the holder, Register as an opening call, replaced and foreign objects, the
// exact calls made on specs and objects, exceptions from caller code, and teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::Background;
using tarnix_test::CountedUnique;
using tarnix_test::Error;
using tarnix_test::LogCapture;
using tarnix_test::MockUniqueObject;
using tarnix_test::MockUniqueSpec;
using tarnix_test::Signal;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;
using tarnix_test::Warn;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;

// Ends the program when a test runs far longer than any of these should. Most cycles here run
// on the test's own thread (LockThenGet then Register, a re-lock by the holder), so a pool
// that made a thread wait for a lock it holds itself would otherwise hang the run.
class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  static constexpr std::chrono::seconds kLimit{30};

  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    running_ = true;
    ++started_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
    changed_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    changed_.notify_all();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!running_) {
        changed_.wait(lock);
        continue;
      }
      const int test = started_;
      if (!changed_.wait_for(lock, kLimit,
                             [&] { return stop_ || !running_ || started_ != test; })) {
        std::fprintf(stderr, "%s still running after %lld s: hang\n", name_.c_str(),
                     static_cast<long long>(kLimit.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
      }
    }
  }

  std::mutex mutex_;
  // mutex_ protects the following state.
  std::condition_variable changed_;
  std::string name_;
  bool running_ = false;
  bool stop_ = false;
  int started_ = 0;
  std::thread thread_;
};

// gtest owns and deletes the listener.
[[maybe_unused]] const bool kWatchdogInstalled =
    (::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog), true);

class ExclusiveTest : public ::testing::Test {
 protected:
  CountedUnique* NewObject() { return new CountedUnique(&tally); }

  // Files `object` under `name` by a whole first cycle; the name is free afterwards.
  void File(RWUniquePoolable* object, const char* name) {
    UniqueHolder spec;
    ASSERT_EQ(pool->LockThenGet(spec, name), RP_NOT_PRESENT);
    spec.Hold(object);
    ASSERT_EQ(pool->Register(spec, name), RP_SUCCESS);
    ASSERT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
  }

  // Borrows the name's object on a thread of its own and returns it: true when that was
  // possible at once, i.e. the name was free and held `expected`.
  bool OtherThreadBorrows(const char* name, RWUniquePoolable* expected) {
    RPResult got = RP_FAILURE;
    RWUniquePoolable* object = nullptr;
    Background other([&] {
      UniqueHolder spec;
      got = pool->LockThenGet(spec, name);
      object = spec.held();
      if (got == RP_SUCCESS) pool->ReturnAndUnlock(spec);
    });
    return other.FinishesSoon() && got == RP_SUCCESS && object == expected;
  }

  std::vector<std::string> Report() {
    log.Clear();
    pool->ReportContents();
    return log.messages();
  }

  Tally tally;  // outlives the pool, whose teardown deletes counted objects
  LogCapture log;
  std::unique_ptr<ResourcePool> pool = std::make_unique<ResourcePool>();
};

// --- The cycle ---------------------------------------------------------------------------------

TEST_F(ExclusiveTest, SecondThreadWaitsForTheFirstCycleAndThenGetsItsObject) {
  auto* x = new StrictMock<MockUniqueObject>;
  StrictMock<MockUniqueSpec> bSpec;
  {
    InSequence order;
    EXPECT_CALL(*x, OnCheckout()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(bSpec, SetObject(x)).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(bSpec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(bSpec, DetachObject()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*x, Destroyed());
  }

  UniqueHolder aSpec;
  ASSERT_EQ(pool->LockThenGet(aSpec, "channel-7"), RP_NOT_PRESENT);

  RPResult bGot = RP_FAILURE;
  Background b([&] {
    bGot = pool->LockThenGet(bSpec, "channel-7");
    if (bGot == RP_SUCCESS) pool->ReturnAndUnlock(bSpec);
  });
  EXPECT_TRUE(b.IsBlocked()) << "B got the name while A held it";

  aSpec.Hold(x);
  EXPECT_EQ(pool->Register(aSpec, "channel-7"), RP_SUCCESS);
  EXPECT_TRUE(b.IsBlocked()) << "Register let the name go";
  EXPECT_EQ(pool->ReturnAndUnlock(aSpec), RP_SUCCESS);
  EXPECT_EQ(aSpec.held(), nullptr) << "A's spec was not detached";

  ASSERT_TRUE(b.FinishesSoon());
  EXPECT_EQ(bGot, RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
  pool.reset();
}

TEST_F(ExclusiveTest, HolderLocksAgainWithoutWaitingAndOneReturnFreesTheName) {
  CountedUnique* x = NewObject();
  File(x, "channel");
  Signal lockedTwice;
  Signal returnNow;
  RPResult first = RP_FAILURE;
  RPResult second = RP_FAILURE;
  UniqueHolder holderSpec;

  // On a thread of its own, so that a second lock that waits for its own holder shows as a
  // thread that never gets on rather than as a hung test.
  Background holder([&] {
    first = pool->LockThenGet(holderSpec, "channel");
    second = pool->LockThenGet(holderSpec, "channel");
    lockedTwice.Raise();
    if (returnNow.WaitFor()) pool->ReturnAndUnlock(holderSpec);
  });
  ASSERT_TRUE(lockedTwice.WaitFor()) << "the holder's second LockThenGet waited";
  EXPECT_EQ(first, RP_SUCCESS);
  EXPECT_EQ(second, RP_SUCCESS);
  EXPECT_EQ(holderSpec.held(), x);
  EXPECT_EQ(x->checkouts.load(), 2);

  RPResult waiterGot = RP_FAILURE;
  Background waiter([&] {
    UniqueHolder spec;
    waiterGot = pool->LockThenGet(spec, "channel");
    if (waiterGot == RP_SUCCESS) pool->ReturnAndUnlock(spec);
  });
  EXPECT_TRUE(waiter.IsBlocked());
  returnNow.Raise();
  ASSERT_TRUE(waiter.FinishesSoon()) << "one ReturnAndUnlock did not free a name locked twice";
  EXPECT_EQ(waiterGot, RP_SUCCESS);
  EXPECT_EQ(x->checkouts.load(), 3);
  EXPECT_THAT(log.entries(), IsEmpty());
}

// While one thread holds a name (here opened by Register alone), each of the three operations
// by another thread on that name waits until the holder's ReturnAndUnlock.
struct WaitCase {
  const char* label;
  // Runs on the other thread; `x` is the holder's object. Leaves the name free.
  std::function<RPResult(ResourcePool&, RWUniquePoolable* x)> call;
  RPResult expected;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.label; }

class WaitsForHolderTest : public ExclusiveTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitsForHolderTest, OtherThreadWaitsUntilTheHolderReturns) {
  CountedUnique* x = NewObject();
  UniqueHolder holderSpec(x);
  ASSERT_EQ(pool->Register(holderSpec, "channel"), RP_SUCCESS);  // opens the cycle by itself
  EXPECT_EQ(holderSpec.held(), x) << "Register detached the spec";

  RPResult got = RP_FAILURE;
  Background other([&] { got = GetParam().call(*pool, x); });
  EXPECT_TRUE(other.IsBlocked()) << "the name was free while its holder had not returned";
  EXPECT_EQ(pool->ReturnAndUnlock(holderSpec), RP_SUCCESS);
  ASSERT_TRUE(other.FinishesSoon());
  EXPECT_EQ(got, GetParam().expected);
}

const WaitCase kWaitCases[] = {
    {"LockThenGet",
     [](ResourcePool& pool, RWUniquePoolable* x) {
       UniqueHolder spec;
       RPResult got = pool.LockThenGet(spec, "channel");
       EXPECT_EQ(spec.held(), x);
       if (got == RP_SUCCESS) pool.ReturnAndUnlock(spec);
       return got;
     },
     RP_SUCCESS},
    {"Register",
     [](ResourcePool& pool, RWUniquePoolable* x) {
       UniqueHolder spec(x);  // hands the same object in again
       RPResult got = pool.Register(spec, "channel");
       pool.ReturnAndUnlock(spec);
       return got;
     },
     RP_SUCCESS},
    {"ReturnAndUnlock",
     [](ResourcePool& pool, RWUniquePoolable* x) {
       UniqueHolder spec(x);
       return pool.ReturnAndUnlock(spec);
     },
     RP_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Operations, WaitsForHolderTest, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return std::string(info.param.label);
                         });

// --- Replaced, foreign and missing objects -----------------------------------------------------

TEST_F(ExclusiveTest, RegisterOverAnObjectWarnsAndReplacesItWithoutDeletingIt) {
  CountedUnique* x = NewObject();
  CountedUnique* y = NewObject();
  File(x, "channel");

  UniqueHolder spec;
  ASSERT_EQ(pool->LockThenGet(spec, "channel"), RP_SUCCESS);
  spec.Hold(y);
  log.Clear();
  EXPECT_EQ(pool->Register(spec, "channel"), RP_SUCCESS);
  EXPECT_THAT(log.entries(), ElementsAre(Warn("ResourcePool::Register(RWUnique)",
                                              "Object present when pointer should be null.\n")));
  log.Clear();
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
  EXPECT_TRUE(OtherThreadBorrows("channel", y));

  pool.reset();
  EXPECT_EQ(tally.destroyed.load(), 1) << "teardown deletes the entry's object only";
  EXPECT_EQ(tally.alive(), 1);
  EXPECT_EQ(x->checkouts.load(), 1) << "no hook runs on the replaced object at teardown";
  delete x;  // the replaced object was never the pool's to delete
}

// Returning an object that is not the one filed under its name: logged, and otherwise the
// return goes through (spec detached, lock released, RP_SUCCESS).
struct MismatchCase {
  const char* label;
  bool knownToThePool;  // false: an address the name table has never seen
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.label; }

class MismatchTest : public ExclusiveTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(MismatchTest, ReturnOfAnotherObjectIsLoggedAndStillDetachesAndUnlocks) {
  CountedUnique* wrong = NewObject();  // the test's to delete unless filed
  const char* lockedName = "";
  if (GetParam().knownToThePool) {
    // `wrong` keeps its name "channel" after it has been replaced in the entry.
    CountedUnique* replacement = NewObject();
    File(wrong, "channel");
    UniqueHolder spec;
    ASSERT_EQ(pool->LockThenGet(spec, "channel"), RP_SUCCESS);
    spec.Hold(replacement);
    ASSERT_EQ(pool->Register(spec, "channel"), RP_SUCCESS);
    ASSERT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
    lockedName = "channel";
  }

  UniqueHolder spec(wrong);
  log.Clear();
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(), ElementsAre(Error("ResourcePool::ReturnAndUnlock",
                                               "Object at different address when returned.\n")));
  EXPECT_EQ(spec.held(), nullptr) << "the spec was not detached";

  if (!GetParam().knownToThePool) {
    // The unknown address led to the entry of the empty name.
    EXPECT_THAT(Report(), ElementsAre("ResourcePool contents:\n", " RWUnique  (16)\n"));
  }
  // The name the return worked on is free again.
  RPResult got = RP_FAILURE;
  Background other([&] {
    UniqueHolder otherSpec;
    got = pool->LockThenGet(otherSpec, lockedName);
    if (got == RP_SUCCESS) pool->ReturnAndUnlock(otherSpec);
  });
  ASSERT_TRUE(other.FinishesSoon()) << "the return left the name locked";
  EXPECT_EQ(got, GetParam().knownToThePool ? RP_SUCCESS : RP_NOT_PRESENT);

  pool.reset();
  // Teardown deletes what the entries hold: the replacement, never the returned object.
  EXPECT_EQ(tally.destroyed.load(), GetParam().knownToThePool ? 1 : 0);
  delete wrong;
}

INSTANTIATE_TEST_SUITE_P(Objects, MismatchTest,
                         ::testing::Values(MismatchCase{"UnknownAddress", false},
                                           MismatchCase{"ReplacedObject", true}),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ExclusiveTest, RegisteringNoObjectLeavesTheNameEmptyAndReturnsQuietly) {
  UniqueHolder spec;  // holds no object
  ASSERT_EQ(pool->LockThenGet(spec, "empty"), RP_NOT_PRESENT);
  EXPECT_EQ(pool->Register(spec, "empty"), RP_SUCCESS);
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());

  RPResult got = RP_FAILURE;
  Background next([&] {
    UniqueHolder nextSpec;
    got = pool->LockThenGet(nextSpec, "empty");
  });
  ASSERT_TRUE(next.FinishesSoon()) << "the return did not release the name";
  EXPECT_EQ(got, RP_NOT_PRESENT);
  EXPECT_THAT(Report(), ElementsAre("ResourcePool contents:\n", " RWUnique empty (16)\n"));
}

// --- Exact calls -------------------------------------------------------------------------------

TEST_F(ExclusiveTest, OperationsCallSpecAndObjectInTheDocumentedOrder) {
  auto* x = new StrictMock<MockUniqueObject>;
  StrictMock<MockUniqueSpec> spec;
  InSequence order;

  // LockThenGet without an object: no call at all.
  EXPECT_EQ(pool->LockThenGet(spec, "channel"), RP_NOT_PRESENT);

  EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
  EXPECT_EQ(pool->Register(spec, "channel"), RP_SUCCESS);

  EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
  EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);

  EXPECT_CALL(*x, OnCheckout()).WillOnce(Return(RP_SUCCESS));
  EXPECT_CALL(spec, SetObject(x)).WillOnce(Return(RP_SUCCESS));
  EXPECT_EQ(pool->LockThenGet(spec, "channel"), RP_SUCCESS);

  EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
  EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);

  // Teardown deletes the object without any hook.
  EXPECT_CALL(*x, Destroyed());
  pool.reset();
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(ExclusiveTest, ResultsOfHooksAndSpecOperationsAreIgnored) {
  auto* x = new StrictMock<MockUniqueObject>;
  StrictMock<MockUniqueSpec> spec;
  EXPECT_CALL(spec, GetObject()).WillRepeatedly(Return(x));
  EXPECT_CALL(spec, DetachObject()).WillRepeatedly(Return(RP_FAILURE));
  EXPECT_CALL(spec, SetObject(x)).WillOnce(Return(RP_FAILURE));
  EXPECT_CALL(*x, OnCheckout()).WillOnce(Return(RP_UNAVAILABLE));
  EXPECT_CALL(*x, Destroyed());

  EXPECT_EQ(pool->Register(spec, "channel"), RP_SUCCESS);
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_EQ(pool->LockThenGet(spec, "channel"), RP_SUCCESS);
  EXPECT_EQ(pool->ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
  pool.reset();
}

// --- Exceptions from caller code ---------------------------------------------------------------

struct Boom {
  int code;
};

// A spec that throws Boom{7} once, from the chosen call, `skip` calls after being armed.
class TrappedSpec : public UniqueHolder {
 public:
  enum Call { kSetObject, kGetObject, kDetachObject };

  void Arm(Call call, int skip = 0) {
    armed_ = true;
    call_ = call;
    skip_ = skip;
  }
  RPResult SetObject(RWUniquePoolable* object) override {
    Spring(kSetObject);
    return UniqueHolder::SetObject(object);
  }
  RPResult DetachObject() override {
    Spring(kDetachObject);
    return UniqueHolder::DetachObject();
  }
  RWUniquePoolable* GetObject() override {
    Spring(kGetObject);
    return UniqueHolder::GetObject();
  }

 private:
  void Spring(Call call) {
    if (!armed_ || call != call_) return;
    if (skip_-- > 0) return;
    armed_ = false;
    throw Boom{7};
  }

  bool armed_ = false;
  Call call_ = kGetObject;
  int skip_ = 0;
};

// An exclusive object whose OnCheckout throws Boom{7} once when armed.
class TrappedObject : public CountedUnique {
 public:
  using CountedUnique::CountedUnique;
  RPResult OnCheckout() override {
    if (armed.exchange(false)) throw Boom{7};
    return CountedUnique::OnCheckout();
  }
  std::atomic<bool> armed{false};
};

struct ThrowCase {
  const char* label;
  bool filedFirst;  // "channel" holds x before the throwing call
  // Arms the trap and makes the throwing call on the calling thread.
  std::function<void(ResourcePool&, TrappedSpec&, TrappedObject* x)> fire;
  // Ends the calling thread's hold on "channel"; x is filed under it afterwards.
  std::function<void(ResourcePool&, TrappedSpec&, TrappedObject* x)> finish;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.label; }

void ReturnX(ResourcePool& pool, TrappedSpec& spec, TrappedObject* x) {
  spec.Hold(x);
  EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
}

void RegisterAndReturnX(ResourcePool& pool, TrappedSpec& spec, TrappedObject* x) {
  spec.Hold(x);
  EXPECT_EQ(pool.Register(spec, "channel"), RP_SUCCESS);
  EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
}

void LockThenReturn(ResourcePool& pool, TrappedSpec& spec, TrappedSpec::Call call, int skip) {
  ASSERT_EQ(pool.LockThenGet(spec, "channel"), RP_SUCCESS);
  spec.Arm(call, skip);
  pool.ReturnAndUnlock(spec);
}

const ThrowCase kThrowCases[] = {
    {"OnCheckoutOfLockThenGet", true,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject* x) {
       x->armed = true;
       pool.LockThenGet(spec, "channel");
     },
     ReturnX},
    {"SetObjectOfLockThenGet", true,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject*) {
       spec.Arm(TrappedSpec::kSetObject);
       pool.LockThenGet(spec, "channel");
     },
     ReturnX},
    {"FirstGetObjectOfRegister", false,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject* x) {
       spec.Hold(x);
       spec.Arm(TrappedSpec::kGetObject);
       pool.Register(spec, "channel");
     },
     RegisterAndReturnX},
    {"SecondGetObjectOfRegister", false,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject* x) {
       spec.Hold(x);
       spec.Arm(TrappedSpec::kGetObject, 1);
       pool.Register(spec, "channel");
     },
     RegisterAndReturnX},
    {"FirstGetObjectOfReturnAndUnlock", true,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject*) {
       LockThenReturn(pool, spec, TrappedSpec::kGetObject, 0);
     },
     ReturnX},
    {"SecondGetObjectOfReturnAndUnlock", true,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject*) {
       LockThenReturn(pool, spec, TrappedSpec::kGetObject, 1);
     },
     ReturnX},
    {"DetachObjectOfReturnAndUnlock", true,
     [](ResourcePool& pool, TrappedSpec& spec, TrappedObject*) {
       LockThenReturn(pool, spec, TrappedSpec::kDetachObject, 0);
     },
     ReturnX},
};

class ThrowTest : public ExclusiveTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowTest, ExceptionPassesThroughAndTheNameStaysWithTheThrower) {
  const ThrowCase& c = GetParam();
  auto* x = new TrappedObject(&tally);
  if (c.filedFirst) File(x, "channel");

  TrappedSpec spec;
  try {
    c.fire(*pool, spec, x);
    ADD_FAILURE() << "no exception reached the caller";
  } catch (const Boom& boom) {
    EXPECT_EQ(boom.code, 7) << "the exception was changed on its way";
  }

  // The pool lock was released: another thread works on another name.
  Background otherName([&] {
    UniqueHolder otherSpec;
    EXPECT_EQ(pool->LockThenGet(otherSpec, "other"), RP_NOT_PRESENT);
    EXPECT_EQ(pool->Register(otherSpec, "other"), RP_SUCCESS);
    EXPECT_EQ(pool->ReturnAndUnlock(otherSpec), RP_SUCCESS);
  });
  EXPECT_TRUE(otherName.FinishesSoon()) << "the pool lock stayed held after the exception";

  // The name's entry lock stayed with the thrower: another thread waits for it until the
  // thrower ends its hold.
  RPResult got = RP_FAILURE;
  RWUniquePoolable* borrowed = nullptr;
  Background sameName([&] {
    UniqueHolder otherSpec;
    got = pool->LockThenGet(otherSpec, "channel");
    borrowed = otherSpec.held();
    if (got == RP_SUCCESS) pool->ReturnAndUnlock(otherSpec);
  });
  EXPECT_TRUE(sameName.IsBlocked()) << "the name's lock was released by the exception";
  c.finish(*pool, spec, x);
  ASSERT_TRUE(sameName.FinishesSoon());
  EXPECT_EQ(got, RP_SUCCESS);
  EXPECT_EQ(borrowed, x);
}

INSTANTIATE_TEST_SUITE_P(Calls, ThrowTest, ::testing::ValuesIn(kThrowCases),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) {
                           return std::string(info.param.label);
                         });

// --- Teardown ----------------------------------------------------------------------------------

TEST_F(ExclusiveTest, TeardownDeletesEveryExclusiveObjectOnceWithoutHooks) {
  auto* returned = new StrictMock<MockUniqueObject>;
  auto* stillHeld = new StrictMock<MockUniqueObject>;
  EXPECT_CALL(*returned, Destroyed());
  EXPECT_CALL(*stillHeld, Destroyed());

  File(returned, "returned");
  UniqueHolder spec(stillHeld);
  ASSERT_EQ(pool->Register(spec, "held"), RP_SUCCESS);  // not returned before teardown
  UniqueHolder empty;
  ASSERT_EQ(pool->LockThenGet(empty, "never-filled"), RP_NOT_PRESENT);

  pool.reset();
  EXPECT_THAT(log.entries(), IsEmpty());
}

}  // namespace
