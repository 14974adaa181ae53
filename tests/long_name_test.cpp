// Names of a megabyte through every operation: nothing is cut, names that differ only in their
// last byte or only in length are different names in every table, objects given back find
// their whole name again, patterns of that size match exactly where they occur, and the
// contents report prints such names whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/personal-resource-pool.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::CountedReadOnly;
using tarnix_test::CountedScratch;
using tarnix_test::CountedUnique;
using tarnix_test::LogCapture;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::ScratchHolder;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;

constexpr size_t kMegabyte = size_t{1} << 20;

// A megabyte of varied bytes (high ones included), so that a cut anywhere changes the name.
std::string Big(char last) {
  std::string name(kMegabyte, '\0');
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + (i * 7) % 26);
  name[kMegabyte / 2] = static_cast<char>(0xE9);
  name.back() = last;
  return name;
}

class LongNameTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pool.reset();
    EXPECT_EQ(tally.created.load(), tally.destroyed.load());
  }

  // Report lines, compared without printing megabytes on failure.
  void ExpectReport(const std::vector<std::string>& expected) {
    log.Clear();
    pool->ReportContents();
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(expected[i] == lines[i])
          << "line " << i << ": " << lines[i].size() << " bytes, expected " << expected[i].size()
          << ", starting \"" << lines[i].substr(0, 24) << "\"";
    }
  }

  const std::string a = Big('A');
  const std::string b = Big('B');  // differs from a in the last byte only
  const std::string a1 = a + "1";  // a, one byte longer
  const std::string cut = a.substr(0, 1023);

  Tally tally;
  LogCapture log;
  std::unique_ptr<ResourcePool> pool = std::make_unique<ResourcePool>();
};

TEST_F(LongNameTest, ReadOnlyNamesThatDifferAtTheEndOrInLengthAreDifferentNames) {
  auto* x = new CountedReadOnly(&tally, 1);
  auto* y = new CountedReadOnly(&tally, 2);
  auto* z = new CountedReadOnly(&tally, 3);
  ReadOnlyHolder builder;
  ASSERT_EQ(RP_NOT_PRESENT, pool->GetOrLock(builder, a.c_str()));
  builder.Hold(x);
  ASSERT_EQ(RP_SUCCESS, pool->ShareAndUnlock(builder, a.c_str()));
  ReadOnlyHolder depositor(y);
  ASSERT_EQ(RP_SUCCESS, pool->Put(depositor, b.c_str()));
  depositor.Hold(z);
  ASSERT_EQ(RP_SUCCESS, pool->Put(depositor, a1.c_str()));

  ReadOnlyHolder reader;
  ASSERT_EQ(RP_SUCCESS, pool->GetOrLock(reader, b.c_str()));
  EXPECT_EQ(y, reader.held());
  EXPECT_EQ(RP_SUCCESS, pool->Forget(reader));  // finds b again from y's address
  ASSERT_EQ(RP_SUCCESS, pool->GetOrLock(reader, a1.c_str()));
  EXPECT_EQ(z, reader.held());
  EXPECT_EQ(RP_SUCCESS, pool->ForgetAndAge(reader));
  EXPECT_EQ(1, z->releases.load()) << "OnRelease once, when the share count of a1 reached 0";

  // Keys in byte order; a before a1 (a prefix sorts first) before b.
  ExpectReport({"ResourcePool contents:\n", " ReadOnly " + a + " (8)\n",
                " ReadOnly " + a1 + " (8)\n", " ReadOnly " + b + " (8)\n"});
  EXPECT_TRUE(log.entries().size() == 4) << "no message besides the report";

  // The last share of x given back through ForgetAndDelete deletes x under its whole name; the
  // entry of a's first 1023 bytes is neither used nor made.
  EXPECT_EQ(RP_SUCCESS, pool->ForgetAndDelete(builder));
  EXPECT_EQ(1, tally.destroyed.load());
  ASSERT_EQ(RP_NOT_PRESENT, pool->GetOrLock(reader, a.c_str()));
  EXPECT_EQ(RP_SUCCESS, pool->RemoveLock(a.c_str()));
  ExpectReport(
      {"ResourcePool contents:\n", " ReadOnly " + a1 + " (8)\n", " ReadOnly " + b + " (8)\n"});

  // Forget(name) and RemoveLock take the whole name too.
  EXPECT_EQ(RP_FAILURE, pool->Forget(cut.c_str()));  // creates the short one, without object
  EXPECT_EQ(RP_SUCCESS, pool->RemoveLock(cut.c_str()));
  EXPECT_EQ(RP_SUCCESS, pool->RemoveLock(b.c_str()));  // y has no shares: deleted
  EXPECT_EQ(2, tally.destroyed.load());
}

TEST_F(LongNameTest, PatternsOfAMegabyteMatchExactlyWhereTheyOccur) {
  struct Named {
    const std::string* name;
    ReadOnlyPoolable* object;
  };
  std::vector<Named> filed;
  for (const std::string* name : {&a, &b, &a1, &cut}) {
    ReadOnlyHolder depositor(new CountedReadOnly(&tally));
    filed.push_back({name, depositor.held()});
    ASSERT_EQ(RP_SUCCESS, pool->Put(depositor, name->c_str()));
  }
  // A pattern one byte longer than b matches nothing; b without its first byte matches b only;
  // a's whole text matches a and a1.
  const std::string tooLong = b + "x";
  EXPECT_TRUE(pool->DeleteReadOnlyMatching(tooLong.c_str()));
  EXPECT_EQ(0, tally.destroyed.load());
  EXPECT_TRUE(pool->DeleteReadOnlyMatching(b.substr(1).c_str()));
  EXPECT_EQ(1, tally.destroyed.load());
  EXPECT_TRUE(pool->DeleteReadOnlyMatching(a.c_str()));
  EXPECT_EQ(3, tally.destroyed.load());
  ExpectReport({"ResourcePool contents:\n", " ReadOnly " + cut + " (8)\n"});
}

TEST_F(LongNameTest, ExclusiveNamesKeepTheirWholeTextThroughACycle) {
  auto* x = new CountedUnique(&tally);
  auto* y = new CountedUnique(&tally);
  UniqueHolder first;
  ASSERT_EQ(RP_NOT_PRESENT, pool->LockThenGet(first, a.c_str()));
  first.Hold(x);
  ASSERT_EQ(RP_SUCCESS, pool->Register(first, a.c_str()));
  UniqueHolder second(y);
  ASSERT_EQ(RP_SUCCESS, pool->Register(second, b.c_str()));
  EXPECT_EQ(RP_SUCCESS, pool->ReturnAndUnlock(second));
  EXPECT_EQ(RP_SUCCESS, pool->ReturnAndUnlock(first));

  PersonalResourcePool handle(*pool);
  UniqueHolder user;
  ASSERT_EQ(RP_SUCCESS, handle.LockThenGet(user, b.c_str()));
  EXPECT_EQ(y, user.held());
  EXPECT_EQ(RP_SUCCESS, handle.ReturnAndUnlock(user));
  ASSERT_EQ(RP_SUCCESS, handle.LockThenGet(user, a.c_str()));
  EXPECT_EQ(x, user.held());
  EXPECT_EQ(RP_SUCCESS, handle.ReturnAndUnlock(user));
  EXPECT_EQ(1, x->checkouts.load());
  EXPECT_EQ(1, y->checkouts.load());
  // No "Object at different address when returned." on the way.
  EXPECT_TRUE(log.entries().empty()) << log.entries().size() << " messages";
  ExpectReport(
      {"ResourcePool contents:\n", " RWUnique " + a + " (16)\n", " RWUnique " + b + " (16)\n"});
}

TEST_F(LongNameTest, ScratchStacksUnderNamesOfAMegabyteStaySeparate) {
  auto* x = new CountedScratch(&tally);
  auto* y = new CountedScratch(&tally);
  ScratchHolder spec(x);
  ASSERT_EQ(RP_SUCCESS, pool->Put(spec, a.c_str()));
  spec.Hold(y);
  ASSERT_EQ(RP_SUCCESS, pool->Put(spec, a1.c_str()));
  ExpectReport({"ResourcePool contents:\n", " RWScratch " + a + " - 1 instances (16)\n",
                " RWScratch " + a1 + " - 1 instances (16)\n"});

  PersonalResourcePool handle(*pool);
  ScratchHolder taker;
  EXPECT_EQ(RP_EMPTY, handle.Get(taker, b.c_str()));
  ASSERT_EQ(RP_SUCCESS, handle.GetOrCreate("", taker, a1.c_str()));
  EXPECT_EQ(y, taker.held());
  EXPECT_EQ(RP_SUCCESS, handle.Put(taker, a1.c_str()));

  // The whole of a1 as the pattern: only a1 goes, with y.
  pool->DeleteRWScratchMatching(a1.c_str());
  EXPECT_EQ(1, tally.destroyed.load());
  ExpectReport({"ResourcePool contents:\n", " RWScratch " + a + " - 1 instances (16)\n",
                " RWScratch " + b + " - 0 instances (0)\n"});
}

}  // namespace
