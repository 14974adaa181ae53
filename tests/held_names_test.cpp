// The held-names report: which names are held across calls, by which thread, for how long,
// oldest first; as data (HeldNames) and on the log channel (ReportHeldNames). Only holds
// across calls appear, and nothing is noted while hold tracking is off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One reported hold with its strings copied out, so a test can examine it after HeldNames has
// returned. Times are in nanoseconds.
struct Seen {
  std::string kind;
  std::string name;
  int64_t holder;
  int64_t heldNs;
};

// Collects the report in the order HeldNames delivers it. The callback captures nothing, so the
// vector reaches it through the context pointer; every use also checks that the returned count
// equals the number of callbacks made.
std::vector<Seen> Held(ResourcePool& pool) {
  std::vector<Seen> seen;
  const size_t count = pool.HeldNames(
      [](const RPHeldName& held, void* context) {
        static_cast<std::vector<Seen>*>(context)->push_back(
            Seen{held.kind, held.name, held.holder, held.heldNanoseconds});
      },
      &seen);
  EXPECT_EQ(count, seen.size());
  return seen;
}

// Joins kind and name, as in "RWUnique session", and keeps the order, so ElementsAre checks the
// sorting as well as the contents.
std::vector<std::string> Names(const std::vector<Seen>& seen) {
  std::vector<std::string> names;
  for (const Seen& s : seen) names.push_back(s.kind + " " + s.name);
  return names;
}

class HeldNamesTest : public ::testing::Test {
 protected:
  // Tracking goes on before a test takes its first hold, because holds taken earlier would not be
  // listed.
  HeldNamesTest() { pool_.SetHoldTracking(true); }
  LogCapture log_;
  Tally tally_;
  // Declared last and so destroyed first, while the tally that the counted objects point to still
  // exists.
  ResourcePool pool_;
};

TEST_F(HeldNamesTest, EveryHoldAcrossCallsIsListedOldestFirstUntilItEnds) {
  UniqueHolder ex;
  ReadOnlyHolder ro;
  ReadOnlyHolder built;
  // RP_NOT_PRESENT leaves the caller holding the name, which is what makes this a hold across
  // calls.
  ASSERT_EQ(RP_NOT_PRESENT, pool_.LockThenGet(ex, "session"));
  // Makes "session" at least 2 ms older than the next hold, which the 2'000'000 ns lower bound
  // below relies on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(RP_NOT_PRESENT, pool_.GetOrLock(ro, "catalog"));
  ASSERT_EQ(RP_NOT_PRESENT, pool_.GetOrLock(built, "lexicon"));
  std::vector<Seen> seen = Held(pool_);
  EXPECT_THAT(Names(seen), ElementsAre("RWUnique session", "ReadOnly catalog", "ReadOnly lexicon"));
  for (const Seen& s : seen) EXPECT_EQ(GetMyThreadID(), s.holder);
  EXPECT_GE(seen[0].heldNs, 2'000'000);
  EXPECT_GE(seen[0].heldNs, seen[1].heldNs);

  // A hit takes and lets go within its call: not listed. Register keeps the hold.
  ex.Hold(new CountedUnique(&tally_));
  ASSERT_EQ(RP_SUCCESS, pool_.Register(ex, "session"));
  built.Hold(new CountedReadOnly(&tally_));
  // Sharing the built object ends the hold on "lexicon", so the next report drops from three names
  // to two.
  ASSERT_EQ(RP_SUCCESS, pool_.ShareAndUnlock(built, "lexicon"));
  ReadOnlyHolder hit;
  ASSERT_EQ(RP_SUCCESS, pool_.GetOrLock(hit, "lexicon"));
  EXPECT_THAT(Names(Held(pool_)), ElementsAre("RWUnique session", "ReadOnly catalog"));

  // The two remaining holds end in different ways: "catalog" without an object ever being built,
  // "session" by returning its registered one.
  ASSERT_EQ(RP_SUCCESS, pool_.RemoveLock("catalog"));
  ASSERT_EQ(RP_SUCCESS, pool_.ReturnAndUnlock(ex));
  EXPECT_TRUE(Held(pool_).empty());
  ASSERT_EQ(RP_SUCCESS, pool_.Forget(hit));
  ASSERT_EQ(RP_SUCCESS, pool_.Forget(built));
}

TEST_F(HeldNamesTest, OtherThreadsHoldsAreListedWithTheirIds) {
  Signal held;
  Signal release;
  // Written by the other thread before it raises `held` and read here only after that wait.
  int64_t holder = 0;
  Background other([&] {
    holder = GetMyThreadID();
    UniqueHolder ex;
    EXPECT_EQ(RP_NOT_PRESENT, pool_.LockThenGet(ex, "theirs"));
    held.Raise();
    // Keeps the name held until both the data report and the log report have been checked.
    ASSERT_TRUE(release.WaitFor());
    ex.Hold(new CountedUnique(&tally_));
    EXPECT_EQ(RP_SUCCESS, pool_.Register(ex, "theirs"));
    EXPECT_EQ(RP_SUCCESS, pool_.ReturnAndUnlock(ex));
  });
  ASSERT_TRUE(held.WaitFor());
  const std::vector<Seen> seen = Held(pool_);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("theirs", seen[0].name);
  EXPECT_EQ(holder, seen[0].holder);
  EXPECT_NE(GetMyThreadID(), seen[0].holder);

  // Drops earlier messages so that ElementsAre sees just the header and the single line for
  // "theirs".
  log_.Clear();
  EXPECT_EQ(RP_SUCCESS, pool_.ReportHeldNames());
  EXPECT_THAT(log_.messages(), ElementsAre("ResourcePool held names (1, oldest first):\n",
                                           MatchesRegex(" RWUnique theirs - thread " +
                                                        std::to_string(holder) + ", [0-9]+ ms\n")));
  release.Raise();
  ASSERT_TRUE(other.FinishesSoon());
  EXPECT_TRUE(Held(pool_).empty());
}

TEST_F(HeldNamesTest, ReadOnlyCallsThatLetTheNameGoEndTheHold) {
  // Put and Forget(name) on a held name let its lock go: the hold ends with them.
  ReadOnlyHolder spec;
  ASSERT_EQ(RP_NOT_PRESENT, pool_.GetOrLock(spec, "a"));
  ReadOnlyHolder deposit(new CountedReadOnly(&tally_));
  ASSERT_EQ(RP_SUCCESS, pool_.Put(deposit, "a"));
  EXPECT_TRUE(Held(pool_).empty());

  ASSERT_EQ(RP_NOT_PRESENT, pool_.GetOrLock(spec, "b"));
  // The call fails and still ends the hold, so RP_FAILURE here does not mean that nothing changed.
  EXPECT_EQ(RP_FAILURE, pool_.Forget("b"));  // nothing to give back; the lock goes
  EXPECT_TRUE(Held(pool_).empty());
}

TEST(HeldNamesOffTest, WithoutTrackingNothingIsNotedAndTheReportSaysSo) {
  LogCapture log;
  ResourcePool pool;
  UniqueHolder ex;
  ASSERT_EQ(RP_NOT_PRESENT, pool.LockThenGet(ex, "session"));
  // The callback fails the test if it is called at all; it ignores its context, so null will do.
  EXPECT_EQ(0u, pool.HeldNames([](const RPHeldName&, void*) { ADD_FAILURE(); }, nullptr));
  EXPECT_EQ(RP_SUCCESS, pool.ReportHeldNames());
  EXPECT_THAT(log.messages(), ElementsAre("ResourcePool held names: hold tracking is off.\n"));

  // Switched on later, it knows only the holds taken from then on.
  pool.SetHoldTracking(true);
  EXPECT_TRUE(Held(pool).empty());
  ReadOnlyHolder ro;
  ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(ro, "later"));
  EXPECT_THAT(Names(Held(pool)), ElementsAre("ReadOnly later"));
  ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("later"));
  // "session" was held all along though never listed: registering and returning it work without a
  // tracking entry.
  ASSERT_EQ(RP_SUCCESS, pool.Register(ex, "session"));
  ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(ex));
}

}  // namespace
}  // namespace tarnix_test
