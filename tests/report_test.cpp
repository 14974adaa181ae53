// The contents report: a header, then one line per scratch, exclusive and read-only name, in
// that order and in key order within each kind, written as application output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::App;
using tarnix_test::CountedReadOnly;
using tarnix_test::CountedScratch;
using tarnix_test::CountedUnique;
using tarnix_test::LogCapture;
using tarnix_test::LogEntry;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::ScratchHolder;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;
using ::testing::ElementsAre;

// The header is a log message of its own, trailing newline included, so it is the first element of
// the expected lists.
constexpr char kHeader[] = "ResourcePool contents:\n";

// Each free object counts for 16: three give "(48)" and none gives "(0)". The word "instances"
// stays plural for a count of 1.
std::string ScratchLine(const std::string& name, int count) {
  return " RWScratch " + name + " - " + std::to_string(count) + " instances (" +
         std::to_string(16 * count) + ")\n";
}
// Exclusive and read-only lines carry no count, just a fixed 16 or 8, so the name alone decides
// the expected text.
std::string UniqueLine(const std::string& name) { return " RWUnique " + name + " (16)\n"; }
std::string ReadOnlyLine(const std::string& name) { return " ReadOnly " + name + " (8)\n"; }

class ReportTest : public ::testing::Test {
 protected:
  // Stacks `count` free objects under `name`; with 0 the name is only filed.
  void Stack(const char* name, int count) {
    // A Get on an unknown name answers RP_EMPTY but files the name, which is how a line with 0
    // instances comes about.
    if (count == 0) {
      ScratchHolder taker;
      ASSERT_EQ(pool_.Get(taker, name), RP_EMPTY);
    }
    for (int i = 0; i < count; ++i) {
      ScratchHolder holder(new CountedScratch(&tally_));
      ASSERT_EQ(pool_.Put(holder, name), RP_SUCCESS);
    }
  }

  // Register is paired with ReturnAndUnlock so that the helper leaves the object filed and the
  // name's lock given back.
  void Exclusive(const char* name) {
    UniqueHolder holder(new CountedUnique(&tally_));
    ASSERT_EQ(pool_.Register(holder, name), RP_SUCCESS);
    ASSERT_EQ(pool_.ReturnAndUnlock(holder), RP_SUCCESS);
  }

  void ReadOnly(const char* name) {
    ReadOnlyHolder holder(new CountedReadOnly(&tally_));
    ASSERT_EQ(pool_.Put(holder, name), RP_SUCCESS);
  }

  // Keeps level and origin along with the text, for the tests that compare against App(). The
  // capture is local, so it covers this one report.
  std::vector<LogEntry> ReportEntries() {
    LogCapture log;
    pool_.ReportContents();
    return log.entries();
  }

  std::vector<std::string> Report() {
    LogCapture log;
    pool_.ReportContents();
    return log.messages();
  }

  // Declared before the pool and therefore destroyed after it: counted objects still in the pool
  // at teardown hold this tally's address.
  Tally tally_;
  ResourcePool pool_;
};

TEST_F(ReportTest, ListsEachKindInKeyOrderAsApplicationOutput) {
  // "parser" is filed before "audio-buffer", and "lexicon" before "grammar-en", so a report in
  // filing order would fail here.
  Stack("parser", 0);
  Stack("audio-buffer", 2);
  Exclusive("channel-7");
  ReadOnly("lexicon");
  ReadOnly("grammar-en");

  // The lines are spelled out instead of built with the helpers, which pins the exact format once.
  EXPECT_THAT(
      ReportEntries(),
      ElementsAre(App("ResourcePool contents:\n"),
                  App(" RWScratch audio-buffer - 2 instances (32)\n"),
                  App(" RWScratch parser - 0 instances (0)\n"), App(" RWUnique channel-7 (16)\n"),
                  App(" ReadOnly grammar-en (8)\n"), App(" ReadOnly lexicon (8)\n")));
}

TEST_F(ReportTest, AnEmptyPoolReportsTheHeaderAlone) {
  EXPECT_THAT(ReportEntries(), ElementsAre(App(kHeader)));
}

TEST_F(ReportTest, ScratchLinesCountTheFreeObjects) {
  Stack("zero", 0);
  Stack("one", 1);
  Stack("three", 3);
  Stack("twelve", 12);
  // Key order is alphabetical and ignores the counts: "twelve" (12) comes before "zero" (0).
  EXPECT_THAT(Report(), ElementsAre(kHeader, ScratchLine("one", 1), ScratchLine("three", 3),
                                    ScratchLine("twelve", 12), ScratchLine("zero", 0)));
  // Checks the helper itself against a written-out line: 3 * 16 = 48.
  EXPECT_EQ(ScratchLine("three", 3), " RWScratch three - 3 instances (48)\n");
}

TEST_F(ReportTest, TakenObjectsAreNoLongerCounted) {
  Stack("buffers", 3);
  ScratchHolder taker;
  ASSERT_EQ(pool_.Get(taker, "buffers"), RP_SUCCESS);
  // One of the three objects is out with the taker, so the count falls to 2; the Put below brings
  // it back to 3.
  EXPECT_THAT(Report(), ElementsAre(kHeader, ScratchLine("buffers", 2)));
  ASSERT_EQ(pool_.Put(taker, "buffers"), RP_SUCCESS);
  EXPECT_THAT(Report(), ElementsAre(kHeader, ScratchLine("buffers", 3)));
}

TEST_F(ReportTest, ANameInAllThreeTablesIsListedOnceInEachSection) {
  // The kinds are filed in the reverse of the report's order, so the sections can't simply follow
  // the calls.
  ReadOnly("everywhere");
  Exclusive("everywhere");
  Stack("everywhere", 1);
  ReadOnly("b-only-read");
  Stack("a-only-scratch", 0);
  EXPECT_THAT(Report(), ElementsAre(kHeader, ScratchLine("a-only-scratch", 0),
                                    ScratchLine("everywhere", 1), UniqueLine("everywhere"),
                                    ReadOnlyLine("b-only-read"), ReadOnlyLine("everywhere")));
}

TEST_F(ReportTest, NamesArePrintedAsTheyAreEvenWithPercentSigns) {
  // If a name were used as a format string, "%s" and "%d" would read arguments that don't exist
  // and "%n" would write through one. The expected lines hold the name unchanged.
  const char* name = "100%s%n%d";
  Stack(name, 1);
  Exclusive(name);
  ReadOnly(name);
  EXPECT_THAT(Report(), ElementsAre(kHeader, " RWScratch 100%s%n%d - 1 instances (16)\n",
                                    " RWUnique 100%s%n%d (16)\n", " ReadOnly 100%s%n%d (8)\n"));
}

TEST_F(ReportTest, EachSectionIsInUnsignedByteOrder) {
  // Filed in a scrambled order; bytes of 0x80 and above sort after every ASCII byte.
  const char* const kFiled[] = {"b", "a\xff", "alpha", "\x80high", "Zeta", "a", "a\x7f", "ab"};
  // With signed char comparison "\x80high" would move to the front and "a\xff" ahead of "a". A
  // name that is a prefix of another, such as "a" of "ab", comes first.
  const char* const kSorted[] = {"Zeta", "a", "ab", "alpha", "a\x7f", "a\xff", "b", "\x80high"};
  for (const char* name : kFiled) {
    Stack(name, 0);
    Exclusive(name);
    ReadOnly(name);
  }
  // Grows to 25 lines: the header and eight names in each of three sections.
  std::vector<std::string> expected = {kHeader};
  for (const char* name : kSorted) expected.push_back(ScratchLine(name, 0));
  for (const char* name : kSorted) expected.push_back(UniqueLine(name));
  for (const char* name : kSorted) expected.push_back(ReadOnlyLine(name));
  EXPECT_EQ(Report(), expected);
}

TEST_F(ReportTest, LinesDoNotDependOnObjectsSharesOrLocks) {
  // An exclusive name without an object, its lock held by this thread.
  UniqueHolder unique;
  ASSERT_EQ(pool_.LockThenGet(unique, "unique-empty"), RP_NOT_PRESENT);
  // A read-only name without an object, its lock held by this thread.
  ReadOnlyHolder building;
  ASSERT_EQ(pool_.GetOrLock(building, "read-empty"), RP_NOT_PRESENT);
  // A read-only name with two shares, and one without any.
  ReadOnlyHolder first;
  ASSERT_EQ(pool_.GetOrLock(first, "read-shared"), RP_NOT_PRESENT);
  // GetOrLock answered RP_NOT_PRESENT, so this thread must supply the object. ShareAndUnlock then
  // files it and gives the lock back, which lets the second GetOrLock succeed.
  first.Hold(new CountedReadOnly(&tally_));
  ASSERT_EQ(pool_.ShareAndUnlock(first, "read-shared"), RP_SUCCESS);
  ReadOnlyHolder second;
  ASSERT_EQ(pool_.GetOrLock(second, "read-shared"), RP_SUCCESS);
  ReadOnly("read-unshared");

  EXPECT_THAT(Report(), ElementsAre(kHeader, UniqueLine("unique-empty"), ReadOnlyLine("read-empty"),
                                    ReadOnlyLine("read-shared"), ReadOnlyLine("read-unshared")));
  // No object was ever built for this name, so its lock is given back with RemoveLock instead of
  // ShareAndUnlock.
  EXPECT_EQ(pool_.RemoveLock("read-empty"), RP_SUCCESS);
}

TEST_F(ReportTest, AnExclusiveNameHeldByAnotherThreadIsListedWithoutWaiting) {
  // Two signals order the threads: `locked` says the holder has the name's lock, `release` tells
  // it to give the lock back.
  std::promise<void> locked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    UniqueHolder spec;
    EXPECT_EQ(pool_.LockThenGet(spec, "channel-7"), RP_NOT_PRESENT);
    spec.Hold(new CountedUnique(&tally_));
    EXPECT_EQ(pool_.Register(spec, "channel-7"), RP_SUCCESS);
    locked.set_value();
    released.wait();  // the main thread always sets it, also on failure
    EXPECT_EQ(pool_.ReturnAndUnlock(spec), RP_SUCCESS);
  });
  // The wait is bounded so that a holder that fails to get the lock gives a failed test, not a
  // hang.
  const bool holding =
      locked.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(holding) << "the holder never got the name's lock";

  std::vector<std::string> lines;
  bool reported = false;
  if (holding) {
    LogCapture log;
    // Runs on its own thread so that a blocked report can be timed. `reported` is settled before
    // the release below, so it is true only if the report finished while the lock was held.
    auto report = std::async(std::launch::async, [&] { pool_.ReportContents(); });
    reported = report.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();  // unblocks a report that waits for the lock, too
    // The future from std::async waits in its destructor, so leaving this scope with a stuck
    // report would hang the test.
    if (report.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fprintf(stderr, "the report still hangs after the lock was given back\n");
      std::_Exit(EXIT_FAILURE);  // the stuck thread refers to this test's state
    }
    lines = log.messages();
  } else {
    // The holder waits for this signal on either path; without it the join below would not return.
    release.set_value();
  }
  // Joined before the locals go out of scope, because the thread uses the promises and the future
  // by reference.
  holder.join();
  EXPECT_TRUE(reported) << "the report waited for the holder of channel-7";
  EXPECT_THAT(lines, ElementsAre(kHeader, UniqueLine("channel-7")));
}

TEST_F(ReportTest, ReportFromWithinTeardownWritesNothing) {
  // A scratch object that asks for a report when the pool tears it down.
  class Reporter : public RWScratchPoolable {
   public:
    explicit Reporter(ResourcePool* pool) : pool_(pool) {}
    // Calls back into the pool while the pool is being destroyed, the one moment this test is
    // about.
    RPResult OnRelease() override {
      pool_->ReportContents();
      return RP_SUCCESS;
    }

   private:
    ResourcePool* pool_;
  };

  // Allocated on the heap so that the test picks the moment of teardown, with the log capture
  // already in place.
  auto* pool = new ResourcePool;
  ScratchHolder holder(new Reporter(pool));
  ASSERT_EQ(pool->Put(holder, "reporter"), RP_SUCCESS);
  LogCapture log;
  delete pool;
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
