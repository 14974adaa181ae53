// Shared read-only resources through the pool: the create-on-miss protocol across threads,
// deposits, the share count as the operations see it, the ways of giving a share back, and
// the exact calls each operation makes on specs and objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

// Allocation counting for the check that a GetOrLock hit allocates nothing. Every form of the
// plain operators is replaced here, all on malloc and free, so the pairs stay consistent under
// the sanitizers; only allocations made while the calling thread's flag is up are counted.
namespace {
std::atomic<long> g_counted_allocations{0};
thread_local bool t_count_allocations = false;

void* CountedMalloc(std::size_t size) noexcept {
  if (t_count_allocations) g_counted_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

void* CountedMallocOrThrow(std::size_t size) {
  void* p = CountedMalloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return CountedMallocOrThrow(size); }
void* operator new[](std::size_t size) { return CountedMallocOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedMalloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedMalloc(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tarnix_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Mock;
using ::testing::Return;
using ::testing::StartsWith;
using ::testing::StrictMock;

using namespace std::chrono_literals;

constexpr char kPresent[] = "Object present when pointer should be null.\n";
constexpr char kPointerPresent[] = "Object pointer present when pointer should be null.\n";
constexpr char kCheckedOut[] = "Can't overwrite checked-out resource.\n";
constexpr char kNonexistent[] = "Can't return nonexistent resource.\n";
constexpr char kDifferent[] = "Can't return different resource than checked out.\n";

class ReadOnlyTest : public ::testing::Test {
 protected:
  // A counted object with a tally of its own; the tally lives as long as the fixture, so the
  // pool may delete the object at teardown.
  struct Tracked {
    Tally* tally;
    CountedReadOnly* object;
    bool deleted() const { return tally->destroyed.load() > 0; }
  };

  // A fresh object, the caller's until handed in.
  Tracked NewObject() {
    tallies_.push_back(std::make_unique<Tally>());
    return Tracked{tallies_.back().get(), new CountedReadOnly(tallies_.back().get())};
  }

  // Files `t`'s object under `name` with Put; no share is taken.
  void Deposit(const Tracked& t, const char* name) {
    ReadOnlyHolder spec(t.object);
    ASSERT_EQ(pool.Put(spec, name), RP_SUCCESS);
  }

  // Takes a share of the object filed under `name`, which must be there.
  ReadOnlyPoolable* Share(const char* name) {
    ReadOnlyHolder spec;
    EXPECT_EQ(pool.GetOrLock(spec, name), RP_SUCCESS);
    return spec.held();
  }

  // Gives back shares of `t`'s object with ForgetAndDelete until the pool deletes it: the
  // number of calls is the share count the object had. -1 if ten calls did not delete it.
  int SharesUntilDeleted(const Tracked& t) {
    for (int calls = 1; calls <= 10; ++calls) {
      ReadOnlyHolder spec(t.object);
      pool.ForgetAndDelete(spec);
      if (t.deleted()) return calls;
    }
    return -1;
  }

  // The read-only lines of a contents report.
  std::vector<std::string> ReadOnlyLines() {
    log.Clear();
    pool.ReportContents();
    std::vector<std::string> lines;
    for (const std::string& line : log.messages()) {
      if (line.rfind(" ReadOnly ", 0) == 0) lines.push_back(line);
    }
    log.Clear();
    return lines;
  }
  static ::testing::Matcher<std::string> EntryLine(const std::string& name) {
    return StartsWith(" ReadOnly " + name + " (");
  }

 private:
  std::vector<std::unique_ptr<Tally>> tallies_;

 protected:
  LogCapture log;
  ResourcePool pool;
};

// --- The create-on-miss protocol across threads ---

// Invariant: while a builder holds a name after its miss, every other reader of the name waits,
// and wakes with a share of what the builder handed in rather than with a miss of its own.
TEST_F(ReadOnlyTest, ReaderWaitingForABuilderWakesWithAShareOfTheBuiltObject) {
  ReadOnlyHolder builder;
  ASSERT_EQ(pool.GetOrLock(builder, "lexicon"), RP_NOT_PRESENT);

  ReadOnlyHolder reader;
  RPResult readerResult = -1;
  Background readerThread([&] {
    readerResult = pool.GetOrLock(reader, "lexicon");
    if (readerResult == RP_NOT_PRESENT) pool.RemoveLock("lexicon");  // a wrongful hold
  });
  EXPECT_FALSE(readerThread.FinishesWithin(kBlockedFor)) << "the reader did not wait";

  Tracked x = NewObject();
  builder.Hold(x.object);
  EXPECT_EQ(pool.ShareAndUnlock(builder, "lexicon"), RP_SUCCESS);
  ASSERT_TRUE(readerThread.FinishesWithin(kWakesWithin)) << "the reader was not woken";

  EXPECT_EQ(readerResult, RP_SUCCESS);
  EXPECT_EQ(reader.held(), x.object);
  EXPECT_EQ(builder.held(), x.object) << "ShareAndUnlock leaves the spec referring to it";
  EXPECT_EQ(x.object->shares.load(), 2);
  EXPECT_EQ(x.object->releases.load(), 0);
  EXPECT_THAT(log.entries(), IsEmpty());
  EXPECT_EQ(SharesUntilDeleted(x), 2);
}

// Invariant: a RemoveLock hands the name over to one waiter, which then holds the lock of the
// name's new entry as a builder would: a third reader waits for it in turn.
TEST_F(ReadOnlyTest, RemoveLockHandsTheNameToAWaiterWhichThenHoldsItAsBuilder) {
  ReadOnlyHolder first;
  ASSERT_EQ(pool.GetOrLock(first, "lexicon"), RP_NOT_PRESENT);

  Tracked y = NewObject();
  ReadOnlyHolder second;
  RPResult secondResult = -1;
  Signal secondMissed, secondMayBuild;
  Background secondThread([&] {
    secondResult = pool.GetOrLock(second, "lexicon");
    secondMissed.Raise();
    secondMayBuild.WaitFor(kWakesWithin);  // bounded: builds anyway if the test gave up
    if (secondResult == RP_NOT_PRESENT) {
      second.Hold(y.object);
      pool.ShareAndUnlock(second, "lexicon");
    }
  });
  EXPECT_FALSE(secondMissed.WaitFor(kBlockedFor)) << "the second thread did not wait";

  EXPECT_EQ(pool.RemoveLock("lexicon"), RP_SUCCESS);
  ASSERT_TRUE(secondMissed.WaitFor(kWakesWithin)) << "RemoveLock woke no waiter";
  EXPECT_EQ(secondResult, RP_NOT_PRESENT);

  ReadOnlyHolder third;
  RPResult thirdResult = -1;
  Background thirdThread([&] {
    thirdResult = pool.GetOrLock(third, "lexicon");
    if (thirdResult == RP_NOT_PRESENT) pool.RemoveLock("lexicon");  // a wrongful hold
  });
  EXPECT_FALSE(thirdThread.FinishesWithin(kBlockedFor))
      << "the name was free although the second thread holds it";

  secondMayBuild.Raise();
  ASSERT_TRUE(thirdThread.FinishesWithin(kWakesWithin));
  EXPECT_EQ(thirdResult, RP_SUCCESS);
  EXPECT_EQ(third.held(), y.object);
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(ReadOnlyTest, HolderAskingAgainAfterAMissMissesAgainAtOnce) {
  // The holder runs on a thread of its own so that a holder blocking on its own lock ends the
  // test instead of hanging it.
  RPResult first = -1, again = -1;
  Signal askedTwice, mayGiveUp;
  Background holder([&] {
    ReadOnlyHolder spec;
    first = pool.GetOrLock(spec, "lexicon");
    again = pool.GetOrLock(spec, "lexicon");
    askedTwice.Raise();
    mayGiveUp.WaitFor(kWakesWithin);
    pool.RemoveLock("lexicon");
  });
  ASSERT_TRUE(askedTwice.WaitFor(kWakesWithin)) << "the holder blocked on its own lock";
  EXPECT_EQ(first, RP_NOT_PRESENT);
  EXPECT_EQ(again, RP_NOT_PRESENT);

  // Asking again took no second hold: the one RemoveLock frees the name for a waiting thread.
  RPResult otherResult = -1;
  Background other([&] {
    ReadOnlyHolder spec;
    otherResult = pool.GetOrLock(spec, "lexicon");
    if (otherResult == RP_NOT_PRESENT) pool.RemoveLock("lexicon");
  });
  EXPECT_FALSE(other.FinishesWithin(kBlockedFor));
  mayGiveUp.Raise();
  ASSERT_TRUE(other.FinishesWithin(kWakesWithin));
  EXPECT_EQ(otherResult, RP_NOT_PRESENT);
}

TEST_F(ReadOnlyTest, ShareAndUnlockWithoutAnObjectLeavesTheNameEmpty) {
  ReadOnlyHolder spec;
  ASSERT_EQ(pool.GetOrLock(spec, "lexicon"), RP_NOT_PRESENT);
  EXPECT_EQ(pool.ShareAndUnlock(spec, "lexicon"), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());

  // The lock was given up (another thread gets the miss), no object was filed and no share
  // counted (its RemoveLock is not refused).
  RPResult otherResult = -1, removeResult = -1;
  Background other([&] {
    ReadOnlyHolder s;
    otherResult = pool.GetOrLock(s, "lexicon");
    if (otherResult == RP_NOT_PRESENT) removeResult = pool.RemoveLock("lexicon");
  });
  ASSERT_TRUE(other.FinishesWithin(kWakesWithin));
  EXPECT_EQ(otherResult, RP_NOT_PRESENT);
  EXPECT_EQ(removeResult, RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
}

// --- Deposits and the share count ---

TEST_F(ReadOnlyTest, DepositedObjectServesReadersAndStaysWhenTheirSharesComeBack) {
  Tracked x = NewObject();
  Deposit(x, "lexicon");
  ReadOnlyHolder a, b;
  ASSERT_EQ(pool.GetOrLock(a, "lexicon"), RP_SUCCESS);
  ASSERT_EQ(pool.GetOrLock(b, "lexicon"), RP_SUCCESS);
  EXPECT_EQ(a.held(), x.object);
  EXPECT_EQ(b.held(), x.object);

  EXPECT_EQ(pool.Forget(a), RP_SUCCESS);
  EXPECT_EQ(pool.Forget(b), RP_SUCCESS);
  EXPECT_EQ(a.held(), nullptr);
  EXPECT_EQ(b.held(), nullptr);

  EXPECT_EQ(x.object->shares.load(), 2);
  EXPECT_EQ(x.object->releases.load(), 0);
  EXPECT_FALSE(x.deleted());
  EXPECT_EQ(Share("lexicon"), x.object) << "the object stays filed under its name";
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(ReadOnlyTest, PutOverAnUnsharedObjectReplacesItWithoutDeletingIt) {
  Tracked x = NewObject(), y = NewObject();
  Deposit(x, "lexicon");
  ReadOnlyHolder spec(y.object);
  EXPECT_EQ(pool.Put(spec, "lexicon"), RP_SUCCESS);
  EXPECT_EQ(spec.held(), nullptr);
  EXPECT_THAT(log.entries(), ElementsAre(Warn("ResourcePool::Put", kPresent)));
  EXPECT_EQ(Share("lexicon"), y.object);
  EXPECT_FALSE(x.deleted()) << "a replaced object is not the pool's to delete";
  delete x.object;
}

// Put, ShareAndUnlock and RemoveLock refuse a name whose object has shares outstanding.
struct Refusal {
  const char* label;
  RPResult (*call)(ResourcePool& pool, RPReadOnlyPoolableSpec& spec, const char* name);
  const char* origin;
  const char* warning;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.label; }

const Refusal kRefusals[] = {
    {"Put",
     [](ResourcePool& pool, RPReadOnlyPoolableSpec& spec, const char* name) {
       return pool.Put(spec, name);
     },
     "ResourcePool::Put", kPresent},
    {"ShareAndUnlock",
     [](ResourcePool& pool, RPReadOnlyPoolableSpec& spec, const char* name) {
       return pool.ShareAndUnlock(spec, name);
     },
     "ResourcePool::Register(ReadOnly)", kPresent},
    {"RemoveLock",
     [](ResourcePool& pool, RPReadOnlyPoolableSpec&, const char* name) {
       return pool.RemoveLock(name);
     },
     "ResourcePool::RemoveLock", kPointerPresent},
};

class ReadOnlyRefusalTest : public ReadOnlyTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ReadOnlyRefusalTest, SharedObjectIsNeitherReplacedNorRemoved) {
  Tracked x = NewObject();
  Deposit(x, "lexicon");
  ASSERT_EQ(Share("lexicon"), x.object);

  StrictMock<MockReadOnlySpec> spec;  // neither read, detached nor rejected
  EXPECT_EQ(GetParam().call(pool, spec, "lexicon"), RP_FAILURE);
  EXPECT_THAT(log.entries(), ElementsAre(Warn(GetParam().origin, GetParam().warning),
                                         Error(GetParam().origin, kCheckedOut)));
  EXPECT_FALSE(x.deleted());
  EXPECT_EQ(Share("lexicon"), x.object) << "the name was left unchanged and free";
  EXPECT_EQ(SharesUntilDeleted(x), 2);
}

INSTANTIATE_TEST_SUITE_P(WithSharesOutstanding, ReadOnlyRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ReadOnlyTest, RemoveLockOnADepositedObjectDeletesItAndTheEntry) {
  Tracked x = NewObject();
  Deposit(x, "lexicon");
  EXPECT_EQ(pool.RemoveLock("lexicon"), RP_SUCCESS);
  EXPECT_THAT(log.entries(), ElementsAre(Warn("ResourcePool::RemoveLock", kPointerPresent)));
  EXPECT_TRUE(x.deleted());
  EXPECT_THAT(ReadOnlyLines(), IsEmpty());
  ReadOnlyHolder spec;
  EXPECT_EQ(pool.GetOrLock(spec, "lexicon"), RP_NOT_PRESENT);
  pool.RemoveLock("lexicon");
}

// A name given back more often than shared gets a negative count, which blocks hand-ins and
// removals just as a positive one does, until a share brings it back to zero.
TEST_F(ReadOnlyTest, NegativeShareCountBlocksHandInsAndRemovalsUntilAShareEvensIt) {
  Tracked x = NewObject(), y = NewObject();
  Deposit(x, "lexicon");
  EXPECT_EQ(pool.Forget("lexicon"), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());

  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.label);
    log.Clear();
    ReadOnlyHolder spec(y.object);
    EXPECT_EQ(refusal.call(pool, spec, "lexicon"), RP_FAILURE);
    EXPECT_EQ(spec.held(), y.object);
    EXPECT_THAT(log.entries(), ElementsAre(Warn(refusal.origin, refusal.warning),
                                           Error(refusal.origin, kCheckedOut)));
  }
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("lexicon"));
  EXPECT_FALSE(x.deleted()) << "the pattern removal took an entry whose count is not zero";

  ASSERT_EQ(Share("lexicon"), x.object);  // -1 + 1 = 0
  EXPECT_TRUE(pool.DeleteReadOnlyMatching("lexicon"));
  EXPECT_TRUE(x.deleted());
  delete y.object;
}

TEST_F(ReadOnlyTest, ForgetByNameOfAMissingNameFailsAndLeavesAnEmptyEntry) {
  EXPECT_EQ(pool.Forget("missing"), RP_FAILURE);
  EXPECT_THAT(log.entries(), ElementsAre(Error("ResourcePool::ReturnByObjectID", kNonexistent)));
  EXPECT_THAT(ReadOnlyLines(), ElementsAre(EntryLine("missing")));
  ReadOnlyHolder spec;
  EXPECT_EQ(pool.GetOrLock(spec, "missing"), RP_NOT_PRESENT);
  pool.RemoveLock("missing");
}

// --- Giving back an object that the pool does not know ---

struct ForeignReturn {
  const char* label;
  RPResult (*call)(ResourcePool& pool, RPReadOnlyPoolableSpec& spec);
  RPResult result;
  bool runsExpiryPass;
};

void PrintTo(const ForeignReturn& ret, std::ostream* os) { *os << ret.label; }

const ForeignReturn kForeignReturns[] = {
    {"Forget", [](ResourcePool& pool, RPReadOnlyPoolableSpec& spec) { return pool.Forget(spec); },
     RP_FAILURE, false},
    {"ForgetAndAge",
     [](ResourcePool& pool, RPReadOnlyPoolableSpec& spec) { return pool.ForgetAndAge(spec); },
     RP_SUCCESS, true},
    {"ForgetAndDelete",
     [](ResourcePool& pool, RPReadOnlyPoolableSpec& spec) { return pool.ForgetAndDelete(spec); },
     RP_FAILURE, false},
};

class ForeignReturnTest : public ReadOnlyTest, public ::testing::WithParamInterface<ForeignReturn> {
 protected:
  // An object under another name that answers "expired", to see whether a pass ran.
  void FileExpiringBystander() {
    bystander = NewObject();
    bystander.object->expired = true;
    Deposit(bystander, "bystander");
  }
  Tracked bystander{};
};

TEST_P(ForeignReturnTest, UnknownObjectIsLookedForUnderTheEmptyName) {
  FileExpiringBystander();
  Tracked foreign = NewObject();
  ReadOnlyHolder spec(foreign.object);
  EXPECT_EQ(GetParam().call(pool, spec), GetParam().result);
  EXPECT_THAT(log.entries(), ElementsAre(Error("ResourcePool::Return", kNonexistent)));
  EXPECT_EQ(spec.held(), foreign.object) << "the spec was detached";
  EXPECT_EQ(bystander.deleted(), GetParam().runsExpiryPass);
  EXPECT_THAT(ReadOnlyLines(), Contains(EntryLine("")));
  EXPECT_FALSE(foreign.deleted());
  delete foreign.object;
}

TEST_P(ForeignReturnTest, UnknownObjectIsComparedWithAnObjectFiledUnderTheEmptyName) {
  Tracked underEmpty = NewObject();
  Deposit(underEmpty, "");
  FileExpiringBystander();
  Tracked foreign = NewObject();
  ReadOnlyHolder spec(foreign.object);
  EXPECT_EQ(GetParam().call(pool, spec), GetParam().result);
  EXPECT_THAT(log.entries(), ElementsAre(Error("ResourcePool::Return", kDifferent)));
  EXPECT_EQ(spec.held(), foreign.object);
  EXPECT_EQ(bystander.deleted(), GetParam().runsExpiryPass);
  EXPECT_FALSE(underEmpty.deleted());
  EXPECT_EQ(Share(""), underEmpty.object);
  delete foreign.object;
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, ForeignReturnTest, ::testing::ValuesIn(kForeignReturns),
                         [](const ::testing::TestParamInfo<ForeignReturn>& info) {
                           return std::string(info.param.label);
                         });

// --- ForgetAndAge and ForgetAndDelete by share count ---

struct ShareCase {
  int shares;  // before the call
  bool lastShare;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.shares << " shares"; }

class GiveBackByCountTest : public ReadOnlyTest, public ::testing::WithParamInterface<ShareCase> {
 protected:
  // Files `object` under "lexicon" and takes the case's number of shares of it.
  void FileWithShares(ReadOnlyPoolable* object) {
    ReadOnlyHolder depositor(object);
    ASSERT_EQ(pool.Put(depositor, "lexicon"), RP_SUCCESS);
    for (int i = 0; i < GetParam().shares; ++i) ASSERT_EQ(Share("lexicon"), object);
  }
};

TEST_P(GiveBackByCountTest, ForgetAndAgeReleasesOnlyWithTheLastShareThenRunsThePass) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  EXPECT_CALL(*x, OnShare()).Times(GetParam().shares);
  FileWithShares(x);
  Mock::VerifyAndClearExpectations(x);

  EXPECT_CALL(*x, OnRelease()).Times(GetParam().lastShare ? 1 : 0);
  EXPECT_CALL(*x, IsExpired).WillOnce(Return(false));
  ReadOnlyHolder spec(x);
  EXPECT_EQ(pool.ForgetAndAge(spec), RP_SUCCESS);
  EXPECT_EQ(spec.held(), nullptr);
  Mock::VerifyAndClearExpectations(x);

  // One share left: the pattern removal keeps the name; none left: it removes it.
  EXPECT_CALL(*x, Destroyed()).Times(GetParam().lastShare ? 1 : 0);
  pool.DeleteReadOnlyMatching("lexicon");
  Mock::VerifyAndClearExpectations(x);
  if (!GetParam().lastShare) {
    EXPECT_CALL(*x, Destroyed());
    ReadOnlyHolder last(x);
    EXPECT_EQ(pool.ForgetAndDelete(last), RP_SUCCESS);
  }
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_P(GiveBackByCountTest, ForgetAndDeleteDeletesOnlyWithTheLastShare) {
  Tracked x = NewObject();
  FileWithShares(x.object);
  ReadOnlyHolder spec(x.object);
  EXPECT_EQ(pool.ForgetAndDelete(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
  EXPECT_EQ(x.deleted(), GetParam().lastShare);
  if (GetParam().lastShare) {
    EXPECT_EQ(spec.held(), x.object) << "the spec is left referring to the deleted object";
    EXPECT_THAT(ReadOnlyLines(), IsEmpty()) << "the entry went with the object";
    ReadOnlyHolder next;
    EXPECT_EQ(pool.GetOrLock(next, "lexicon"), RP_NOT_PRESENT);
    pool.RemoveLock("lexicon");
  } else {
    EXPECT_EQ(spec.held(), nullptr);
    EXPECT_EQ(x.object->releases.load(), 0);
    EXPECT_EQ(SharesUntilDeleted(x), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, GiveBackByCountTest,
                         ::testing::Values(ShareCase{2, false}, ShareCase{1, true}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) {
                           return std::to_string(info.param.shares) + "Shares";
                         });

// The whole name is used to give a share back, however long: a long name is not confused with
// the entry of its first 1023 bytes.
TEST_F(ReadOnlyTest, ForgetAndDeleteWorksOnTheWholeOfALongName) {
  const std::string longName(5000, 'n');
  const std::string prefix = longName.substr(0, 1023);
  Tracked sibling = NewObject(), x = NewObject();
  Deposit(sibling, prefix.c_str());
  Deposit(x, longName.c_str());
  ASSERT_EQ(Share(longName.c_str()), x.object);

  ReadOnlyHolder spec(x.object);
  EXPECT_EQ(pool.ForgetAndDelete(spec), RP_SUCCESS);
  EXPECT_THAT(log.entries(), IsEmpty());
  EXPECT_TRUE(x.deleted());
  EXPECT_FALSE(sibling.deleted());
  EXPECT_THAT(ReadOnlyLines(), ElementsAre(EntryLine(prefix)));
  EXPECT_EQ(Share(prefix.c_str()), sibling.object) << "the shorter name's object was disturbed";
  EXPECT_EQ(sibling.object->shares.load(), 1);
}

// A hit on a name that has its entry creates nothing: no entry, no condition variable, no key.
TEST_F(ReadOnlyTest, HitOnANameWithAnEntryAllocatesNothing) {
  Tracked x = NewObject();
  Deposit(x, "lexicon");
  ReadOnlyHolder spec;
  g_counted_allocations = 0;
  t_count_allocations = true;
  const RPResult result = pool.GetOrLock(spec, "lexicon");
  t_count_allocations = false;
  EXPECT_EQ(result, RP_SUCCESS);
  EXPECT_EQ(g_counted_allocations.load(), 0);
}

// --- The calls each operation makes on the spec and the object, in order ---

class ReadOnlyCallOrderTest : public ::testing::Test {
 protected:
  // Files `object` under "lexicon" with `shares` shares taken by hits. The OnShare calls this
  // causes are expected and then cleared, so that a test sees only its own operation's calls.
  void File(StrictMock<MockReadOnlyObject>* object, int shares) {
    EXPECT_CALL(*object, OnShare()).Times(shares);
    ReadOnlyHolder depositor(object);
    ASSERT_EQ(pool.Put(depositor, "lexicon"), RP_SUCCESS);
    for (int i = 0; i < shares; ++i) {
      ReadOnlyHolder reader;
      ASSERT_EQ(pool.GetOrLock(reader, "lexicon"), RP_SUCCESS);
    }
    Mock::VerifyAndClearExpectations(object);
  }

  LogCapture log;
  ResourcePool pool;
};

TEST_F(ReadOnlyCallOrderTest, HitHandsTheObjectToTheSpecThenTellsItOfTheShare) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 0);
  StrictMock<MockReadOnlySpec> spec;
  {
    InSequence order;
    EXPECT_CALL(spec, SetObject(x)).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*x, OnShare()).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(pool.GetOrLock(spec, "lexicon"), RP_SUCCESS);
  Mock::VerifyAndClearExpectations(x);
  EXPECT_CALL(*x, Destroyed());  // at teardown
}

TEST_F(ReadOnlyCallOrderTest, MissCallsNothing) {
  StrictMock<MockReadOnlySpec> spec;
  EXPECT_EQ(pool.GetOrLock(spec, "lexicon"), RP_NOT_PRESENT);
  pool.RemoveLock("lexicon");
}

TEST_F(ReadOnlyCallOrderTest, ShareAndUnlockReadsTheObjectTwiceThenTellsItOfTheShare) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  StrictMock<MockReadOnlySpec> spec;
  ASSERT_EQ(pool.GetOrLock(spec, "lexicon"), RP_NOT_PRESENT);
  {
    InSequence order;
    EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(*x, OnShare()).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(pool.ShareAndUnlock(spec, "lexicon"), RP_SUCCESS);
  Mock::VerifyAndClearExpectations(x);
  Mock::VerifyAndClearExpectations(&spec);
  EXPECT_CALL(*x, Destroyed());
}

TEST_F(ReadOnlyCallOrderTest, ShareAndUnlockWithoutAnObjectOnlyReadsTheSpec) {
  StrictMock<MockReadOnlySpec> spec;
  ASSERT_EQ(pool.GetOrLock(spec, "lexicon"), RP_NOT_PRESENT);
  EXPECT_CALL(spec, GetObject()).WillOnce(Return(nullptr));
  EXPECT_EQ(pool.ShareAndUnlock(spec, "lexicon"), RP_SUCCESS);
}

TEST_F(ReadOnlyCallOrderTest, PutReadsTheObjectTwiceThenDetachesTheSpec) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  StrictMock<MockReadOnlySpec> spec;
  {
    InSequence order;
    EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(pool.Put(spec, "lexicon"), RP_SUCCESS);
  Mock::VerifyAndClearExpectations(&spec);
  EXPECT_CALL(*x, Destroyed());
}

TEST_F(ReadOnlyCallOrderTest, RemoveLockOnlyDeletesTheObject) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 0);
  EXPECT_CALL(*x, Destroyed());
  EXPECT_EQ(pool.RemoveLock("lexicon"), RP_SUCCESS);
}

TEST_F(ReadOnlyCallOrderTest, ForgetByNameCallsNothing) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 1);
  EXPECT_EQ(pool.Forget("lexicon"), RP_SUCCESS);
  EXPECT_CALL(*x, Destroyed());
}

TEST_F(ReadOnlyCallOrderTest, ForgetReadsForTheNameThenComparesThenDetaches) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 1);
  StrictMock<MockReadOnlySpec> spec;
  {
    InSequence order;
    EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(pool.Forget(spec), RP_SUCCESS);
  Mock::VerifyAndClearExpectations(&spec);
  EXPECT_CALL(*x, Destroyed());
}

TEST_F(ReadOnlyCallOrderTest, ForgetOfAnUnknownObjectReadsTheSpecOnce) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  StrictMock<MockReadOnlySpec> spec;
  EXPECT_CALL(spec, GetObject()).WillOnce(Return(x));
  EXPECT_EQ(pool.Forget(spec), RP_FAILURE);
  Mock::VerifyAndClearExpectations(&spec);
  EXPECT_CALL(*x, Destroyed());
  delete x;
}

TEST_F(ReadOnlyCallOrderTest, ForgetAndAgeReleasesBetweenComparingAndDetachingThenAsksExpiry) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 1);
  StrictMock<MockReadOnlySpec> spec;
  {
    InSequence order;
    EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(*x, OnRelease()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*x, IsExpired).WillOnce(Return(false));
  }
  EXPECT_EQ(pool.ForgetAndAge(spec), RP_SUCCESS);
  Mock::VerifyAndClearExpectations(x);
  Mock::VerifyAndClearExpectations(&spec);
  EXPECT_CALL(*x, Destroyed());
}

TEST_F(ReadOnlyCallOrderTest, ForgetAndDeleteWithSharesLeftDetaches) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 2);
  StrictMock<MockReadOnlySpec> spec;
  {
    InSequence order;
    EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(spec, DetachObject()).WillOnce(Return(RP_SUCCESS));
  }
  EXPECT_EQ(pool.ForgetAndDelete(spec), RP_SUCCESS);
  Mock::VerifyAndClearExpectations(&spec);
  EXPECT_CALL(*x, Destroyed());
}

TEST_F(ReadOnlyCallOrderTest, ForgetAndDeleteOfTheLastShareDeletesWithoutDetaching) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 1);
  StrictMock<MockReadOnlySpec> spec;
  {
    InSequence order;
    EXPECT_CALL(spec, GetObject()).Times(2).WillRepeatedly(Return(x));
    EXPECT_CALL(*x, Destroyed());
  }
  EXPECT_EQ(pool.ForgetAndDelete(spec), RP_SUCCESS);
}

TEST_F(ReadOnlyCallOrderTest, RefusedHandInsCallNothing) {
  auto* x = new StrictMock<MockReadOnlyObject>;
  File(x, 1);
  StrictMock<MockReadOnlySpec> spec;
  EXPECT_EQ(pool.Put(spec, "lexicon"), RP_FAILURE);
  EXPECT_EQ(pool.ShareAndUnlock(spec, "lexicon"), RP_FAILURE);
  EXPECT_CALL(*x, Destroyed());
}

}  // namespace
}  // namespace tarnix_test
