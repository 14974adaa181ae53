// Refusals that take a name's lock must give it up again: after each one, on another thread,
// the name can be acquired at once. A refusal that kept the lock would leave every later
// caller on the name waiting for ever; here that shows as a bounded wait that fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

struct World {
  LogCapture log;  // the refusals log errors; kept off stderr
  Tally tally;
  ResourcePool pool;
  ReadOnlyHolder reader;                 // keeps a share of "a" when a case files it
  RWUniquePoolable* replaced = nullptr;  // an exclusive object no longer filed under its name
};

// Files a read-only object under "a" with one share out (held by w.reader).
void FileShared(World& w) {
  ASSERT_EQ(RP_NOT_PRESENT, w.pool.GetOrLock(w.reader, "a"));
  w.reader.Hold(new CountedReadOnly(&w.tally));
  ASSERT_EQ(RP_SUCCESS, w.pool.ShareAndUnlock(w.reader, "a"));
}

struct Refusal {
  const char* label;
  std::function<void(World&)> setup;
  std::function<void(World&)> refuse;  // runs on a thread of its own, which then ends
  bool exclusive;                      // which kind the name `name` is
  const char* name;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

const Refusal kRefusals[] = {
    {"RemoveLockWithSharesOut", FileShared,
     [](World& w) { EXPECT_EQ(RP_FAILURE, w.pool.RemoveLock("a")); }, false, "a"},
    {"RemoveLockByTheBuilderWithSharesOut", FileShared,
     [](World& w) {
       ReadOnlyHolder spec;
       EXPECT_EQ(RP_SUCCESS, w.pool.GetOrLock(spec, "a"));
       EXPECT_EQ(RP_FAILURE, w.pool.RemoveLock("a"));
       EXPECT_EQ(RP_SUCCESS, w.pool.Forget(spec));
     },
     false, "a"},
    {"ShareAndUnlockOverASharedObject", FileShared,
     [](World& w) {
       CountedReadOnly object(&w.tally);
       ReadOnlyHolder spec(&object);
       EXPECT_EQ(RP_FAILURE, w.pool.ShareAndUnlock(spec, "a"));
     },
     false, "a"},
    {"PutOverASharedObject", FileShared,
     [](World& w) {
       CountedReadOnly object(&w.tally);
       ReadOnlyHolder spec(&object);
       EXPECT_EQ(RP_FAILURE, w.pool.Put(spec, "a"));
     },
     false, "a"},
    {"ForgetByNameWithoutAnObject", [](World&) {},
     [](World& w) { EXPECT_EQ(RP_FAILURE, w.pool.Forget("b")); }, false, "b"},
    {"ForgetOfAnObjectTheNameDoesNotHold", FileShared,
     [](World& w) {
       CountedReadOnly stranger(&w.tally);
       ReadOnlyHolder spec(&stranger);
       EXPECT_EQ(RP_FAILURE, w.pool.Forget(spec));
       EXPECT_EQ(RP_SUCCESS, w.pool.ForgetAndAge(spec));  // mismatched too, then the pass
       EXPECT_EQ(RP_FAILURE, w.pool.ForgetAndDelete(spec));
     },
     false, ""},  // an unfiled object's name is ""
    {"ReturnAndUnlockOfAReplacedObject",
     [](World& w) {
       UniqueHolder first;
       ASSERT_EQ(RP_NOT_PRESENT, w.pool.LockThenGet(first, "s"));
       w.replaced = new CountedUnique(&w.tally);
       first.Hold(w.replaced);
       ASSERT_EQ(RP_SUCCESS, w.pool.Register(first, "s"));
       UniqueHolder second(new CountedUnique(&w.tally));
       ASSERT_EQ(RP_SUCCESS, w.pool.Register(second, "s"));  // replaces it under "s"
       ASSERT_EQ(RP_SUCCESS, w.pool.ReturnAndUnlock(second));
     },
     [](World& w) {
       UniqueHolder spec(w.replaced);
       EXPECT_EQ(RP_SUCCESS, w.pool.ReturnAndUnlock(spec));  // logs the different address
       delete w.replaced;  // the pool does not delete a replaced object
     },
     true, "s"},
};

class RefusalUnlockTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalUnlockTest, AnotherThreadAcquiresTheNameAfterTheRefusal) {
  const Refusal& r = GetParam();
  World w;
  r.setup(w);
  if (HasFatalFailure()) return;
  {
    Background refuser([&] { r.refuse(w); });
    ASSERT_TRUE(refuser.FinishesSoon());
  }
  ASSERT_FALSE(w.log.entries().empty()) << "the refusal was not logged";
  Background next([&] {
    if (r.exclusive) {
      UniqueHolder spec;
      EXPECT_EQ(RP_SUCCESS, w.pool.LockThenGet(spec, r.name));
      EXPECT_EQ(RP_SUCCESS, w.pool.ReturnAndUnlock(spec));
      return;
    }
    ReadOnlyHolder spec;
    const RPResult result = w.pool.GetOrLock(spec, r.name);
    if (result == RP_NOT_PRESENT) {
      EXPECT_EQ(RP_SUCCESS, w.pool.RemoveLock(r.name));
    } else {
      EXPECT_EQ(RP_SUCCESS, result);
      EXPECT_EQ(RP_SUCCESS, w.pool.Forget(spec));
    }
  });
  EXPECT_TRUE(next.FinishesSoon()) << "the refusal kept the name's lock";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalUnlockTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnix_test
