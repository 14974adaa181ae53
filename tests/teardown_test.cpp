// Destroying a pool: every pooled object of the three kinds is deleted, free scratch objects
// hearing OnRelease just before; objects out with callers are left alone; calls that reach
// the pool meanwhile are turned away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::CountedReadOnly;
using tarnix_test::CountedScratch;
using tarnix_test::CountedUnique;
using tarnix_test::LogCapture;
using tarnix_test::MockReadOnlyObject;
using tarnix_test::MockScratchObject;
using tarnix_test::MockScratchSpec;
using tarnix_test::MockUniqueObject;
using tarnix_test::ReadOnlyHolder;
using tarnix_test::ScratchHolder;
using tarnix_test::Tally;
using tarnix_test::UniqueHolder;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

class TeardownTest : public ::testing::Test {
 protected:
  TeardownTest() : pool_(new ResourcePool) {}

  void Stack(RWScratchPoolable* object, const char* name) {
    ScratchHolder holder(object);
    ASSERT_EQ(pool_->Put(holder, name), RP_SUCCESS);
  }

  // Files an exclusive object and gives its lock back.
  void FileExclusive(RWUniquePoolable* object, const char* name) {
    UniqueHolder holder(object);
    ASSERT_EQ(pool_->Register(holder, name), RP_SUCCESS);
    ASSERT_EQ(pool_->ReturnAndUnlock(holder), RP_SUCCESS);
  }

  // Files an exclusive object and keeps its lock.
  void LockExclusive(RWUniquePoolable* object, const char* name) {
    UniqueHolder holder;
    ASSERT_EQ(pool_->LockThenGet(holder, name), RP_NOT_PRESENT);
    holder.Hold(object);
    ASSERT_EQ(pool_->Register(holder, name), RP_SUCCESS);
  }

  // Deposits a read-only object without a share.
  void Deposit(ReadOnlyPoolable* object, const char* name) {
    ReadOnlyHolder holder(object);
    ASSERT_EQ(pool_->Put(holder, name), RP_SUCCESS);
  }

  // Files a read-only object with `shares` outstanding shares (at least one).
  void Share(ReadOnlyPoolable* object, const char* name, int shares) {
    ReadOnlyHolder holder;
    ASSERT_EQ(pool_->GetOrLock(holder, name), RP_NOT_PRESENT);
    holder.Hold(object);
    ASSERT_EQ(pool_->ShareAndUnlock(holder, name), RP_SUCCESS);
    for (int i = 1; i < shares; ++i) {
      ReadOnlyHolder another;
      ASSERT_EQ(pool_->GetOrLock(another, name), RP_SUCCESS);
    }
  }

  void Destroy() { pool_.reset(); }

  std::unique_ptr<ResourcePool> pool_;
};

TEST_F(TeardownTest, FreeScratchObjectsHearOnReleaseEachJustBeforeItsDeletionTopFirst) {
  auto* bottom = new StrictMock<MockScratchObject>;
  auto* top = new StrictMock<MockScratchObject>;
  Stack(bottom, "buffers");
  Stack(top, "buffers");
  {
    InSequence in_order;
    EXPECT_CALL(*top, OnRelease()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*top, Destroyed());
    EXPECT_CALL(*bottom, OnRelease()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*bottom, Destroyed());
  }
  Destroy();
}

TEST_F(TeardownTest, KindsGoScratchThenExclusiveThenReadOnlyEachInKeyOrder) {
  auto* scratch_a = new StrictMock<MockScratchObject>;
  auto* scratch_b = new StrictMock<MockScratchObject>;
  auto* unique_x = new StrictMock<MockUniqueObject>;
  auto* unique_y = new StrictMock<MockUniqueObject>;
  auto* shared_p = new StrictMock<MockReadOnlyObject>;
  auto* shared_q = new StrictMock<MockReadOnlyObject>;
  // Filed against key order, and the read-only kind first.
  EXPECT_CALL(*shared_q, OnShare()).Times(2).WillRepeatedly(Return(RP_SUCCESS));
  Share(shared_q, "q", 2);
  Deposit(shared_p, "p");
  FileExclusive(unique_y, "y");
  LockExclusive(unique_x, "x");  // its lock is still held when the pool goes
  Stack(scratch_b, "b");
  Stack(scratch_a, "a");

  {
    InSequence in_order;  // read-only and exclusive objects hear no hook at all
    EXPECT_CALL(*scratch_a, OnRelease()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*scratch_a, Destroyed());
    EXPECT_CALL(*scratch_b, OnRelease()).WillOnce(Return(RP_SUCCESS));
    EXPECT_CALL(*scratch_b, Destroyed());
    EXPECT_CALL(*unique_x, Destroyed());
    EXPECT_CALL(*unique_y, Destroyed());
    EXPECT_CALL(*shared_p, Destroyed());
    EXPECT_CALL(*shared_q, Destroyed());
  }
  Destroy();
}

TEST_F(TeardownTest, AnExclusiveObjectLockedByAnotherThreadIsDeletedWithoutAHook) {
  auto* object = new StrictMock<MockUniqueObject>;
  // The other thread takes the name's lock, files the object and ends without returning it.
  std::thread other([&] { LockExclusive(object, "channel"); });
  other.join();
  EXPECT_CALL(*object, Destroyed());
  Destroy();
}

TEST_F(TeardownTest, ScratchObjectsOutWithCallersAreUntouched) {
  Tally tally;
  auto* out = new CountedScratch(&tally, 1);
  Stack(new CountedScratch(&tally, 2), "buffers");
  Stack(out, "buffers");
  ScratchHolder taker;
  ASSERT_EQ(pool_->Get(taker, "buffers"), RP_SUCCESS);
  ASSERT_EQ(taker.held(), out);

  Destroy();
  EXPECT_EQ(tally.destroyed.load(), 1);
  EXPECT_EQ(out->releases.load(), 0);
  delete out;
}

TEST_F(TeardownTest, AnEmptyPoolIsDestroyedQuietly) {
  LogCapture log;
  Destroy();
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(TeardownTest, NamesWithoutObjectsAreFreedQuietly) {
  LogCapture log;
  ScratchHolder scratch;
  EXPECT_EQ(pool_->Get(scratch, "scratch"), RP_EMPTY);
  UniqueHolder unique;
  EXPECT_EQ(pool_->LockThenGet(unique, "unique"), RP_NOT_PRESENT);  // held at teardown
  ReadOnlyHolder shared;
  EXPECT_EQ(pool_->GetOrLock(shared, "shared"), RP_NOT_PRESENT);  // held at teardown
  Destroy();
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(TeardownTest, EveryObjectIsDeletedOnceWhatever) {
  Tally tally;
  for (int i = 0; i < 5; ++i) Stack(new CountedScratch(&tally, i), "s");
  for (const char* name : {"u1", "u2", "u3"}) FileExclusive(new CountedUnique(&tally), name);
  for (const char* name : {"r1", "r2"}) Deposit(new CountedReadOnly(&tally), name);
  Share(new CountedReadOnly(&tally), "r3", 3);
  Destroy();
  EXPECT_EQ(tally.created.load(), 11);
  EXPECT_EQ(tally.alive(), 0);
}

// Where a brittle object throws.
enum class Fault { kNone, kOnRelease, kDestructor };

// An object whose OnRelease hook or destructor throws.
template <class Base>
class BrittleObject : public Base {
 public:
  BrittleObject(Tally* tally, Fault fault) : tally_(tally), fault_(fault) { ++tally_->created; }
  ~BrittleObject() noexcept(false) override {
    ++tally_->destroyed;
    if (fault_ == Fault::kDestructor) throw std::runtime_error("destructor");
  }
  RPResult OnRelease() override {
    ++releases_heard;
    if (fault_ == Fault::kOnRelease) throw std::runtime_error("OnRelease");
    return RP_SUCCESS;
  }
  int releases_heard = 0;

 private:
  Tally* tally_;
  Fault fault_;
};

TEST_F(TeardownTest, ThrowingHooksAndDestructorsAreSwallowedAndTheRestIsStillDeleted) {
  Tally tally;
  Stack(new BrittleObject<RWScratchPoolable>(&tally, Fault::kNone), "a");
  Stack(new BrittleObject<RWScratchPoolable>(&tally, Fault::kDestructor), "a");
  Stack(new BrittleObject<RWScratchPoolable>(&tally, Fault::kOnRelease), "a");  // top
  Stack(new BrittleObject<RWScratchPoolable>(&tally, Fault::kNone), "b");
  FileExclusive(new BrittleObject<RWUniquePoolable>(&tally, Fault::kDestructor), "u1");
  FileExclusive(new BrittleObject<RWUniquePoolable>(&tally, Fault::kNone), "u2");
  Deposit(new BrittleObject<ReadOnlyPoolable>(&tally, Fault::kDestructor), "r1");
  Deposit(new BrittleObject<ReadOnlyPoolable>(&tally, Fault::kNone), "r2");

  // An exception leaving the destructor would end the program.
  Destroy();
  EXPECT_EQ(tally.created.load(), 8);
  EXPECT_EQ(tally.destroyed.load(), 8);
}

// A scratch object that runs some code when it hears OnRelease at teardown.
class Hooked : public RWScratchPoolable {
 public:
  explicit Hooked(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  RPResult OnRelease() override {
    on_release_();
    return RP_SUCCESS;
  }

 private:
  std::function<void()> on_release_;
};

TEST_F(TeardownTest, ScratchCallsDuringTeardownAreTurnedAway) {
  StrictMock<MockScratchSpec> spec;
  Tally tally;
  auto* survivor = new CountedScratch(&tally);
  bool ran = false;
  Stack(new CountedScratch(&tally), "victim");
  ResourcePool* pool = pool_.get();  // the unique_ptr is null while the pool is destroyed
  // Key order: "hook" is torn down before "victim".
  Stack(new Hooked([&] {
          ran = true;
          EXPECT_CALL(spec, RejectObject()).WillOnce(Return(RP_SUCCESS));
          EXPECT_EQ(pool->Put(spec, "victim"), RP_UNAVAILABLE);
          ::testing::Mock::VerifyAndClearExpectations(&spec);
          EXPECT_EQ(pool->Get(spec, "victim"), RP_UNAVAILABLE);  // no call on the spec
          pool->DeleteRWScratchMatching("");
          ScratchHolder holder(survivor);
          EXPECT_EQ(pool->Put(holder, "late"), RP_UNAVAILABLE);
          EXPECT_EQ(holder.held(), survivor);  // not detached: still the caller's
        }),
        "hook");
  LogCapture log;
  Destroy();
  EXPECT_TRUE(ran);
  EXPECT_EQ(tally.destroyed.load(), 1);  // "victim"'s object, by the teardown
  EXPECT_TRUE(log.entries().empty());
  delete survivor;
}

TEST(EntryVisitorTest, TeardownVisitorsPassOverMissingEntries) {
  EXPECT_TRUE(RPRWUniquePoolEntry::ListDelete("name", nullptr));
  EXPECT_TRUE(RPReadOnlyPoolEntry::ListDelete("name", nullptr));
}

TEST(CharListDeleteTest, NullValueIsAcceptedAndNothingElseHappens) {
  LogCapture log;
  EXPECT_TRUE(CharListDelete("name", nullptr));
  EXPECT_TRUE(CharListDelete(nullptr, nullptr));
  EXPECT_TRUE(log.entries().empty());
}

TEST(CharListDeleteTest, FreesAPlatformString) {
  // Allocated the platform's way; the sanitizer build reports a leak or a mismatched free.
  char* value = static_cast<char*>(std::malloc(16));
  ASSERT_NE(value, nullptr);
  std::strcpy(value, "platform text");
  EXPECT_TRUE(CharListDelete("key", value));
}

}  // namespace
