// Hooks and spec operations that throw. For each (operation, throwing call) the table gives
// what the caller holds afterwards, and the test checks that:
//  - the exception reaches the caller unchanged (same type, same what());
//  - the pool lock is free: another thread works on other names of every kind;
//  - the name's entry lock is exactly where the pool's contract puts it: still with the caller
//    (another thread's acquire waits until the caller ends its cycle, then goes through with
//    the expected result), or free (it goes through at once);
//  - after the caller has finished its cycle, every object is deleted exactly once.
// Exclusive resources have their own table in exclusive_test.cpp; this one covers the
// read-only operations, the expiry pass and the pattern removal, scratch operations and the
// personal handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/personal-resource-pool.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::Counted;
using tarnix_test::Holder;
using tarnix_test::LogCapture;
using tarnix_test::Tally;

// The calls that can be made to throw.
enum class Point {
  kSetObject,
  kGetObject,
  kDetachObject,
  kCreateObject,
  kOnCheckout,
  kOnRelease,
  kOnShare,
  kIsExpired,
  kDestructor,
};

const char* PointName(Point point) {
  switch (point) {
    case Point::kSetObject:
      return "SetObject";
    case Point::kGetObject:
      return "GetObject";
    case Point::kDetachObject:
      return "DetachObject";
    case Point::kCreateObject:
      return "CreateObject";
    case Point::kOnCheckout:
      return "OnCheckout";
    case Point::kOnRelease:
      return "OnRelease";
    case Point::kOnShare:
      return "OnShare";
    case Point::kIsExpired:
      return "IsExpired";
    case Point::kDestructor:
      return "destructor";
  }
  return "?";
}

// What the hooks throw: a type of the caller's own, which the pool must pass on untouched.
class HookError : public std::exception {
 public:
  explicit HookError(Point point) : point_(point) {}
  const char* what() const noexcept override { return PointName(point_); }

 private:
  Point point_;
};

// Fires once: the (skip + 1)-th call of `point` after arming, on `target` if one is given.
// Written by the test thread before any other thread starts, read by all; atomic so that the
// waiters' hook calls do not race with arming.
class Trap {
 public:
  void Arm(Point point, int skip, const void* target) {
    point_ = point;
    skip_ = skip;
    target_ = target;
    armed_ = true;
  }
  void Disarm() { armed_ = false; }
  bool Fired() const { return fired_; }

  void Check(Point point, const void* who) {
    if (!armed_ || point_ != point) return;
    if (target_ != nullptr && target_ != who) return;
    if (skip_-- > 0) return;
    armed_ = false;
    fired_ = true;
    throw HookError(point);
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::atomic<Point> point_{Point::kGetObject};
  std::atomic<int> skip_{0};
  std::atomic<const void*> target_{nullptr};
};

template <class Base>
class HostileObject : public Counted<Base> {
 public:
  HostileObject(Tally* tally, Trap* trap) : Counted<Base>(tally), trap_(trap) {}
  // The base's destructor still runs (and counts the deletion) when this one throws.
  ~HostileObject() noexcept(false) override { trap_->Check(Point::kDestructor, this); }
  RPResult OnCheckout() override {
    trap_->Check(Point::kOnCheckout, this);
    return Counted<Base>::OnCheckout();
  }
  RPResult OnRelease() override {
    trap_->Check(Point::kOnRelease, this);
    return Counted<Base>::OnRelease();
  }
  RPResult OnShare() override {
    trap_->Check(Point::kOnShare, this);
    return Counted<Base>::OnShare();
  }
  bool IsExpired(TimeValue now) override {
    trap_->Check(Point::kIsExpired, this);
    return Counted<Base>::IsExpired(now);
  }

 private:
  Trap* trap_;
};

template <class Base, class Object>
class HostileSpec : public Holder<Base, Object> {
 public:
  using Made = HostileObject<Object>;
  HostileSpec(Trap* trap, Tally* tally) : trap_(trap), tally_(tally) {}
  RPResult SetObject(Object* object) override {
    trap_->Check(Point::kSetObject, this);
    return Holder<Base, Object>::SetObject(object);
  }
  // Makes an object of its own (scratch specs, for GetOrCreate).
  RPResult CreateObject(const char* /*argument*/) const override {
    trap_->Check(Point::kCreateObject, this);
    made = new Made(tally_, trap_);
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    trap_->Check(Point::kDetachObject, this);
    return Holder<Base, Object>::DetachObject();
  }
  Object* GetObject() override {
    trap_->Check(Point::kGetObject, this);
    return Holder<Base, Object>::GetObject();
  }

  mutable Made* made = nullptr;

 private:
  Trap* trap_;
  Tally* tally_;
};

using ReadOnlyObject = HostileObject<ReadOnlyPoolable>;
using ScratchObject = HostileObject<RWScratchPoolable>;
using UniqueObject = HostileObject<RWUniquePoolable>;
using ReadOnlySpec = HostileSpec<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;
using ScratchSpec = HostileSpec<RPRWScratchPoolableSpec, RWScratchPoolable>;
using UniqueSpec = HostileSpec<RPRWUniquePoolableSpec, RWUniquePoolable>;

constexpr auto kBound = std::chrono::seconds(10);

// Either RP_SUCCESS or RP_NOT_PRESENT will do.
constexpr RPResult kEither = -1;

// Everything one case works with. Names: "r" the read-only name under test, "q" one that
// sorts before it (the expiry pass and the pattern removal meet it first), "s" scratch.
struct World {
  World() : handle(*pool), spec(&trap, &tally), other(&trap, &tally), scratch(&trap, &tally) {}

  ReadOnlyObject* NewReadOnly() { return new ReadOnlyObject(&tally, &trap); }
  ScratchObject* NewScratch() { return new ScratchObject(&tally, &trap); }

  // Files a fresh object under `name` by Put; it has no shares.
  ReadOnlyObject* Deposit(const char* name, bool expired = false) {
    ReadOnlyObject* object = NewReadOnly();
    object->expired = expired;
    Holder<RPReadOnlyPoolableSpec, ReadOnlyPoolable> depositor(object);
    EXPECT_EQ(RP_SUCCESS, pool->Put(depositor, name));
    return object;
  }

  // Files a fresh object under "r" and gives `spec` a share of it.
  void ShareR() {
    x = Deposit("r");
    EXPECT_EQ(RP_SUCCESS, pool->GetOrLock(spec, "r"));
  }

  Tally tally;
  Trap trap;
  LogCapture log;
  std::unique_ptr<ResourcePool> pool = std::make_unique<ResourcePool>();
  PersonalResourcePool handle;
  ReadOnlySpec spec;            // the caller's spec under test
  ReadOnlySpec other;           // a second caller's
  ScratchSpec scratch;          // the caller's scratch spec
  ReadOnlyObject* x = nullptr;  // the read-only object of "r"
  ReadOnlyObject* q = nullptr;  // the read-only object of "q"
  ScratchObject* sx = nullptr;  // a scratch object
};

enum class After {
  kHeld,    // the calling thread still holds the name's entry lock
  kFree,    // the name's entry lock is free
  kNoLock,  // scratch: no entry lock; only the stack is checked
};

struct HookCase {
  const char* label;
  std::function<void(World&)> setup;
  Point point;
  int skip;                                   // calls of that kind let through first
  std::function<const void*(World&)> target;  // only this object or spec throws; null: any
  std::function<void(World&)> call;           // the operation that meets the throw
  After after;
  const char* name;                    // the name whose entry lock is checked
  std::function<void(World&)> finish;  // how the caller ends its cycle after the throw
  RPResult waiterGets;  // another thread's GetOrLock on `name` once it gets through, or kEither
  // Scratch: how many free objects the name has after the throw (kNoLock cases).
  int stacked = 0;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.label; }

// Runs `body` on a thread of its own; Wait() gives it kBound to finish, else the program ends
// (a stuck thread still refers to the test's state and cannot be cleaned up).
class Waiter {
 public:
  explicit Waiter(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          started_ = true;
          body();
          done_.set_value();
        }),
        finished_(done_.get_future()) {}
  ~Waiter() {
    if (thread_.joinable()) Wait();
  }

  bool FinishedWithin(std::chrono::milliseconds time) {
    return finished_.wait_for(time) == std::future_status::ready;
  }

  // Waits until the thread runs, then gives it `time` more; true if it is still busy then.
  bool StillBusyAfter(std::chrono::milliseconds time) {
    while (!started_) std::this_thread::yield();
    return !FinishedWithin(time);
  }

  void Wait() {
    if (!FinishedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(kBound))) {
      std::fprintf(stderr, "hostile_hooks_test: a thread is still blocked after %lld s\n",
                   static_cast<long long>(kBound.count()));
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::atomic<bool> started_{false};
  std::thread thread_;
  std::future<void> finished_;
};

// Another thread uses other names of all three kinds: the pool lock is free.
void CheckOtherNamesWork(World& w) {
  Waiter probe([&w] {
    Holder<RPReadOnlyPoolableSpec, ReadOnlyPoolable> reader;
    EXPECT_EQ(RP_NOT_PRESENT, w.pool->GetOrLock(reader, "other"));
    EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock("other"));
    Holder<RPRWUniquePoolableSpec, RWUniquePoolable> user(new Counted<RWUniquePoolable>(&w.tally));
    EXPECT_EQ(RP_SUCCESS, w.pool->Register(user, "other"));
    EXPECT_EQ(RP_SUCCESS, w.pool->ReturnAndUnlock(user));
    Holder<RPRWScratchPoolableSpec, RWScratchPoolable> taker;
    EXPECT_EQ(RP_EMPTY, w.pool->Get(taker, "other"));
  });
  probe.Wait();
}

// Another thread's GetOrLock on `name`, ending its own cycle afterwards.
RPResult WaiterCycle(World& w, const char* name) {
  Holder<RPReadOnlyPoolableSpec, ReadOnlyPoolable> reader;
  const RPResult got = w.pool->GetOrLock(reader, name);
  if (got == RP_SUCCESS) {
    // By name: an object whose hand-in threw may be filed without its name recorded.
    EXPECT_EQ(RP_SUCCESS, w.pool->Forget(name));
  } else if (got == RP_NOT_PRESENT) {
    EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock(name));
  }
  return got;
}

void ExpectWaiterGot(const HookCase& c, RPResult got) {
  if (c.waiterGets == kEither) {
    EXPECT_TRUE(got == RP_SUCCESS || got == RP_NOT_PRESENT) << got;
  } else {
    EXPECT_EQ(c.waiterGets, got);
  }
}

class HostileHooksTest : public ::testing::TestWithParam<HookCase> {};

TEST_P(HostileHooksTest, ExceptionPassesThroughAndLocksStayWhereTheContractPutsThem) {
  const HookCase& c = GetParam();
  auto w = std::make_unique<World>();
  c.setup(*w);
  ASSERT_FALSE(HasFailure()) << "setup";

  w->trap.Arm(c.point, c.skip, c.target ? c.target(*w) : nullptr);
  bool caught = false;
  try {
    c.call(*w);
  } catch (const HookError& e) {
    caught = true;
    EXPECT_TRUE(typeid(e) == typeid(HookError));
    EXPECT_STREQ(PointName(c.point), e.what());
  } catch (...) {
    ADD_FAILURE() << "some other exception came out";
  }
  w->trap.Disarm();
  ASSERT_TRUE(caught) << "the " << PointName(c.point) << " trap did not go off";

  CheckOtherNamesWork(*w);

  switch (c.after) {
    case After::kHeld: {
      RPResult got = RP_FAILURE;
      Waiter waiter([&] { got = WaiterCycle(*w, c.name); });
      EXPECT_TRUE(waiter.StillBusyAfter(std::chrono::milliseconds(100)))
          << "another thread got \"" << c.name << "\" although the caller should hold it";
      c.finish(*w);
      waiter.Wait();
      ExpectWaiterGot(c, got);
      break;
    }
    case After::kFree: {
      RPResult got = RP_FAILURE;
      Waiter waiter([&] { got = WaiterCycle(*w, c.name); });
      waiter.Wait();
      ExpectWaiterGot(c, got);
      c.finish(*w);
      break;
    }
    case After::kNoLock: {
      std::vector<RWScratchPoolable*> free;
      Holder<RPRWScratchPoolableSpec, RWScratchPoolable> taker;
      while (free.size() < 10 && w->pool->Get(taker, c.name) == RP_SUCCESS) {
        free.push_back(taker.held());
      }
      EXPECT_EQ(c.stacked, static_cast<int>(free.size()));
      for (RWScratchPoolable* object : free) {
        taker.Hold(object);
        EXPECT_EQ(RP_SUCCESS, w->pool->Put(taker, c.name));
      }
      c.finish(*w);
      break;
    }
  }

  // Nothing lost, nothing deleted twice.
  w->pool.reset();
  Tally& tally = w->tally;
  EXPECT_EQ(tally.created.load(), tally.destroyed.load());
}

// --- Helpers for the table ---

void Nothing(World&) {}
const void* TheSpec(World& w) { return &w.spec; }
const void* TheScratchSpec(World& w) { return &w.scratch; }
const void* ObjectX(World& w) { return w.x; }
const void* ObjectQ(World& w) { return w.q; }

// The caller builds x into its spec after a miss on "r".
void MissThenBuild(World& w) {
  ASSERT_EQ(RP_NOT_PRESENT, w.pool->GetOrLock(w.spec, "r"));
  w.x = w.NewReadOnly();
  w.spec.Hold(w.x);
}

void BuildOnly(World& w) {
  w.x = w.NewReadOnly();
  w.spec.Hold(w.x);
}

// Finishes: each ends the calling thread's hold on its name.
void GiveBackByName(World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->Forget("r")); }
void GiveBackBySpec(World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->Forget(w.spec)); }
void RemoveR(World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock("r")); }
void RemoveQ(World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock("q")); }
void RemoveRAndDropX(World& w) {
  RemoveR(w);
  delete w.x;  // never filed: still the caller's
}
// The share was already counted off, or never taken: take one and give it back properly.
void ReshareAndGiveBack(World& w) {
  EXPECT_EQ(RP_SUCCESS, w.pool->GetOrLock(w.spec, "r"));
  EXPECT_EQ(RP_SUCCESS, w.pool->Forget(w.spec));
}

// Two shares of x: the caller's (spec) and another's (other).
void ShareRTwice(World& w) {
  w.ShareR();
  ASSERT_EQ(RP_SUCCESS, w.pool->GetOrLock(w.other, "r"));
}

void OtherGivesBack(World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->Forget(w.other)); }

// --- The table ---

const HookCase kCases[] = {
    // GetOrLock hit: the share is counted before SetObject, and the lock is released only
    // after OnShare, so either throw leaves the caller holding the name.
    {"GetOrLockHitSetObject", [](World& w) { w.x = w.Deposit("r"); }, Point::kSetObject, 0, TheSpec,
     [](World& w) { w.pool->GetOrLock(w.spec, "r"); }, After::kHeld, "r", GiveBackByName,
     RP_SUCCESS},
    {"GetOrLockHitOnShare", [](World& w) { w.x = w.Deposit("r"); }, Point::kOnShare, 0, ObjectX,
     [](World& w) { w.pool->GetOrLock(w.spec, "r"); }, After::kHeld, "r", GiveBackBySpec,
     RP_SUCCESS},
    {"GetOrLockHitOnShareThroughTheHandle", [](World& w) { w.x = w.Deposit("r"); }, Point::kOnShare,
     0, ObjectX, [](World& w) { w.handle.GetOrLock(w.spec, "r"); }, After::kHeld, "r",
     GiveBackBySpec, RP_SUCCESS},

    // ShareAndUnlock after a miss.
    {"ShareAndUnlockFirstGetObject", MissThenBuild, Point::kGetObject, 0, TheSpec,
     [](World& w) { w.pool->ShareAndUnlock(w.spec, "r"); }, After::kHeld, "r",
     [](World& w) {
       // Nothing was filed; the caller hands x in again.
       EXPECT_EQ(RP_SUCCESS, w.pool->ShareAndUnlock(w.spec, "r"));
       EXPECT_EQ(RP_SUCCESS, w.pool->Forget(w.spec));
     },
     RP_SUCCESS},
    {"ShareAndUnlockSecondGetObject", MissThenBuild, Point::kGetObject, 1, TheSpec,
     [](World& w) { w.pool->ShareAndUnlock(w.spec, "r"); }, After::kHeld, "r",
     // x is filed with its share counted, but its name was not recorded: give it back by name.
     GiveBackByName, RP_SUCCESS},
    {"ShareAndUnlockOnShare", MissThenBuild, Point::kOnShare, 0, ObjectX,
     [](World& w) { w.pool->ShareAndUnlock(w.spec, "r"); }, After::kHeld, "r", GiveBackBySpec,
     RP_SUCCESS},
    {"ShareAndUnlockOnShareThroughTheHandle", MissThenBuild, Point::kOnShare, 0, ObjectX,
     [](World& w) { w.handle.ShareAndUnlock(w.spec, "r"); }, After::kHeld, "r", GiveBackBySpec,
     RP_SUCCESS},
    {"ShareAndUnlockWithoutMissFirstGetObject", BuildOnly, Point::kGetObject, 0, TheSpec,
     [](World& w) { w.pool->ShareAndUnlock(w.spec, "r"); }, After::kHeld, "r", RemoveRAndDropX,
     RP_NOT_PRESENT},

    // Put.
    {"PutFirstGetObject", BuildOnly, Point::kGetObject, 0, TheSpec,
     [](World& w) { w.pool->Put(w.spec, "r"); }, After::kHeld, "r", RemoveRAndDropX,
     RP_NOT_PRESENT},
    {"PutSecondGetObject", BuildOnly, Point::kGetObject, 1, TheSpec,
     [](World& w) { w.pool->Put(w.spec, "r"); }, After::kHeld, "r",
     RemoveR,  // x is filed (without its name): the removal deletes it
     RP_NOT_PRESENT},
    {"PutDetachObject", BuildOnly, Point::kDetachObject, 0, TheSpec,
     [](World& w) { w.pool->Put(w.spec, "r"); }, After::kHeld, "r",
     [](World& w) {
       w.spec.Hold(nullptr);  // x is filed: the spec lets go of it
       ReshareAndGiveBack(w);
     },
     RP_SUCCESS},

    // RemoveLock: the object leaves its entry before its destructor runs.
    {"RemoveLockDestructor", [](World& w) { w.x = w.Deposit("r"); }, Point::kDestructor, 0, ObjectX,
     [](World& w) { w.pool->RemoveLock("r"); }, After::kHeld, "r", RemoveR, RP_NOT_PRESENT},

    // Forget(spec): the first GetObject comes before any lock.
    {"ForgetFirstGetObject", [](World& w) { w.ShareR(); }, Point::kGetObject, 0, TheSpec,
     [](World& w) { w.pool->Forget(w.spec); }, After::kFree, "r", GiveBackBySpec, RP_SUCCESS},
    {"ForgetSecondGetObject", [](World& w) { w.ShareR(); }, Point::kGetObject, 1, TheSpec,
     [](World& w) { w.pool->Forget(w.spec); }, After::kHeld, "r", GiveBackBySpec, RP_SUCCESS},
    {"ForgetDetachObject", [](World& w) { w.ShareR(); }, Point::kDetachObject, 0, TheSpec,
     [](World& w) { w.pool->Forget(w.spec); }, After::kHeld, "r", ReshareAndGiveBack, RP_SUCCESS},
    {"ForgetSecondGetObjectThroughTheHandle", [](World& w) { w.ShareR(); }, Point::kGetObject, 1,
     TheSpec, [](World& w) { w.handle.Forget(w.spec); }, After::kHeld, "r", GiveBackBySpec,
     RP_SUCCESS},

    // ForgetAndAge: a throw before the release leaves the name held and runs no pass.
    {"ForgetAndAgeSecondGetObject", [](World& w) { w.ShareR(); }, Point::kGetObject, 1, TheSpec,
     [](World& w) { w.pool->ForgetAndAge(w.spec); }, After::kHeld, "r",
     [](World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->ForgetAndAge(w.spec)); }, RP_SUCCESS},
    {"ForgetAndAgeOnRelease", [](World& w) { w.ShareR(); }, Point::kOnRelease, 0, ObjectX,
     [](World& w) { w.pool->ForgetAndAge(w.spec); }, After::kHeld, "r",
     ReshareAndGiveBack,  // the share was counted off; the spec was not detached
     RP_SUCCESS},
    {"ForgetAndAgeDetachObject", [](World& w) { w.ShareR(); }, Point::kDetachObject, 0, TheSpec,
     [](World& w) { w.handle.ForgetAndAge(w.spec); }, After::kHeld, "r", ReshareAndGiveBack,
     RP_SUCCESS},
    // In the pass, which runs after "r" was released: "q" sorts first and throws; the pass has
    // taken "q" and keeps it, object and all.
    {"ForgetAndAgeIsExpiredOfAnotherName",
     [](World& w) {
       w.q = w.Deposit("q");
       w.ShareR();
     },
     Point::kIsExpired, 0, ObjectQ, [](World& w) { w.pool->ForgetAndAge(w.spec); }, After::kHeld,
     "q",
     [](World& w) {
       // A GetOrLock hit ends the hold; the share it takes is given back.
       EXPECT_EQ(RP_SUCCESS, w.pool->GetOrLock(w.other, "q"));
       EXPECT_EQ(RP_SUCCESS, w.pool->Forget(w.other));
     },
     RP_SUCCESS},
    {"ForgetAndAgeIsExpiredOfAnotherNameLeavesTheReturnedNameFree",
     [](World& w) {
       w.q = w.Deposit("q");
       w.ShareR();
     },
     Point::kIsExpired, 0, ObjectQ, [](World& w) { w.pool->ForgetAndAge(w.spec); }, After::kFree,
     "r", [](World& w) { EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock("q")); }, RP_SUCCESS},
    // An expired object whose destructor throws: its entry stays, without the object, held by
    // the caller.
    {"ForgetAndAgeDestructorInThePass",
     [](World& w) {
       w.q = w.Deposit("q", /*expired=*/true);
       w.ShareR();
     },
     Point::kDestructor, 0, ObjectQ, [](World& w) { w.pool->ForgetAndAge(w.spec); }, After::kHeld,
     "q", RemoveQ, RP_NOT_PRESENT},

    // ForgetAndDelete.
    {"ForgetAndDeleteSecondGetObject", [](World& w) { w.ShareR(); }, Point::kGetObject, 1, TheSpec,
     [](World& w) { w.pool->ForgetAndDelete(w.spec); }, After::kHeld, "r",
     [](World& w) {
       EXPECT_EQ(RP_SUCCESS, w.pool->ForgetAndDelete(w.spec));  // deletes x
     },
     RP_NOT_PRESENT},
    {"ForgetAndDeleteDetachObjectWithSharesLeft", ShareRTwice, Point::kDetachObject, 0, TheSpec,
     [](World& w) { w.handle.ForgetAndDelete(w.spec); }, After::kHeld, "r",
     [](World& w) {
       ReshareAndGiveBack(w);
       OtherGivesBack(w);
     },
     RP_SUCCESS},
    {"ForgetAndDeleteDestructorOfTheLastShare", [](World& w) { w.ShareR(); }, Point::kDestructor, 0,
     ObjectX, [](World& w) { w.pool->ForgetAndDelete(w.spec); }, After::kHeld, "r",
     [](World& w) {
       w.spec.Hold(nullptr);  // x is gone
       RemoveR(w);
     },
     RP_NOT_PRESENT},

    // DeleteReadOnlyMatching: "q" is met first; its entry stays, without the object, held by
    // the caller; "r" is not held.
    {"DeleteReadOnlyMatchingDestructor",
     [](World& w) {
       w.q = w.Deposit("q");
       w.x = w.Deposit("r");
     },
     Point::kDestructor, 0, ObjectQ, [](World& w) { w.pool->DeleteReadOnlyMatching(""); },
     After::kHeld, "q", RemoveQ, RP_NOT_PRESENT},
    {"DeleteReadOnlyMatchingDestructorLeavesOtherNamesFree",
     [](World& w) {
       w.q = w.Deposit("q");
       w.x = w.Deposit("r");
     },
     Point::kDestructor, 0, ObjectQ, [](World& w) { w.pool->DeleteReadOnlyMatching(""); },
     After::kFree, "r", RemoveQ, kEither},

    // Scratch: no entry locks; what matters is where the object is.
    {"ScratchPutDetachObjectLeavesTheObjectStacked",
     [](World& w) {
       w.sx = w.NewScratch();
       w.scratch.Hold(w.sx);
     },
     Point::kDetachObject, 0, TheScratchSpec, [](World& w) { w.handle.Put(w.scratch, "s"); },
     After::kNoLock, "s", [](World& w) { w.scratch.Hold(nullptr); }, RP_SUCCESS, 1},
    {"GetOrCreateCreateObject", Nothing, Point::kCreateObject, 0, TheScratchSpec,
     [](World& w) { w.handle.GetOrCreate("arg", w.scratch, "s"); }, After::kNoLock, "s",
     [](World& w) { EXPECT_EQ(nullptr, w.scratch.made); }, RP_SUCCESS, 0},
    // The object has left the stack when OnCheckout throws: it is the caller's, and no object
    // is created in its place.
    {"GetOrCreateOnCheckout",
     [](World& w) {
       w.sx = w.NewScratch();
       w.scratch.Hold(w.sx);
       ASSERT_EQ(RP_SUCCESS, w.pool->Put(w.scratch, "s"));
     },
     Point::kOnCheckout, 0, nullptr, [](World& w) { w.handle.GetOrCreate("arg", w.scratch, "s"); },
     After::kNoLock, "s",
     [](World& w) {
       EXPECT_EQ(nullptr, w.scratch.made);
       delete w.sx;
     },
     RP_SUCCESS, 0},
    {"GetOrCreateSetObject",
     [](World& w) {
       w.sx = w.NewScratch();
       w.scratch.Hold(w.sx);
       ASSERT_EQ(RP_SUCCESS, w.pool->Put(w.scratch, "s"));
     },
     Point::kSetObject, 0, TheScratchSpec,
     [](World& w) { w.handle.GetOrCreate("arg", w.scratch, "s"); }, After::kNoLock, "s",
     [](World& w) {
       EXPECT_EQ(nullptr, w.scratch.made);
       delete w.sx;
     },
     RP_SUCCESS, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, HostileHooksTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HookCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
