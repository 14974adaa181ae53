// Calls that the pool turns away: every public operation on a pool whose destruction has begun
// (reached from hooks that the teardown runs), and null names and patterns on an open pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/closed_operations.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::Error;
using tarnix_test::kClosedOperations;
using tarnix_test::LogCapture;
using tarnix_test::MockReadOnlySpec;
using tarnix_test::MockScratchSpec;
using tarnix_test::MockUniqueSpec;
using tarnix_test::Operation;
using tarnix_test::ScratchHolder;
using tarnix_test::UniqueHolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrictMock;

// --- A pool being destroyed --------------------------------------------------------------------

// The teardown hooks through which a call reaches a pool whose destruction has begun.
enum class Hook { kScratchOnRelease, kExclusiveDestructor };

// A free scratch object hears OnRelease just before the teardown deletes it.
class CallsBackOnRelease : public RWScratchPoolable {
 public:
  explicit CallsBackOnRelease(std::function<void()> hook) : hook_(std::move(hook)) {}
  ~CallsBackOnRelease() noexcept(false) override = default;
  RPResult OnRelease() override {
    hook_();
    return RP_SUCCESS;
  }

 private:
  std::function<void()> hook_;
};

// An exclusive object is deleted by the teardown without any hook: its destructor calls back.
class CallsBackOnDelete : public RWUniquePoolable {
 public:
  explicit CallsBackOnDelete(std::function<void()> hook) : hook_(std::move(hook)) {}
  ~CallsBackOnDelete() noexcept(false) override { hook_(); }

 private:
  std::function<void()> hook_;
};

class ClosedPoolTest : public ::testing::TestWithParam<std::tuple<Hook, Operation>> {
 protected:
  // Files an object whose teardown hook runs `hook` on the pool being destroyed.
  void FileHook(Hook kind, std::function<void()> hook) {
    if (kind == Hook::kScratchOnRelease) {
      ScratchHolder spec(new CallsBackOnRelease(std::move(hook)));
      ASSERT_EQ(pool->Put(spec, "hook"), RP_SUCCESS);
    } else {
      // Left locked: the teardown deletes it all the same, and this thread never waits on it.
      UniqueHolder spec(new CallsBackOnDelete(std::move(hook)));
      ASSERT_EQ(pool->Register(spec, "hook"), RP_SUCCESS);
    }
  }

  LogCapture log;
  std::unique_ptr<ResourcePool> pool = std::make_unique<ResourcePool>();
};

TEST_P(ClosedPoolTest, OperationDuringTeardownIsTurnedAwayQuietly) {
  const Hook kind = std::get<0>(GetParam());
  const Operation& op = std::get<1>(GetParam());
  ResourcePool* dying = pool.get();
  int hookRuns = 0;
  FileHook(kind, [&] {
    ++hookRuns;
    op.call(*dying, "hook");
    op.call(*dying, nullptr);  // the closed test comes before any look at the name
  });
  // Something for the report to list, were it to run.
  ScratchHolder scratch(nullptr);
  ASSERT_EQ(pool->Put(scratch, "listed"), RP_SUCCESS);
  log.Clear();

  pool.reset();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_THAT(log.entries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Teardown, ClosedPoolTest,
                         ::testing::Combine(::testing::Values(Hook::kScratchOnRelease,
                                                              Hook::kExclusiveDestructor),
                                            ::testing::ValuesIn(kClosedOperations)),
                         [](const ::testing::TestParamInfo<std::tuple<Hook, Operation>>& info) {
                           return std::string(std::get<0>(info.param) == Hook::kScratchOnRelease
                                                  ? "FromOnRelease_"
                                                  : "FromDestructor_") +
                                  std::get<1>(info.param).label;
                         });

// --- Null names and patterns on an open pool ---------------------------------------------------

struct NullCase {
  const char* label;
  const char* origin;
  std::function<void(ResourcePool&)> call;  // checks the result; specs expect no call
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.label; }

const NullCase kNullCases[] = {
    {"LockThenGet", "ResourcePool::LockThenGet",
     [](ResourcePool& pool) {
       StrictMock<MockUniqueSpec> spec;
       EXPECT_EQ(pool.LockThenGet(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"Register", "ResourcePool::Register(RWUnique)",
     [](ResourcePool& pool) {
       StrictMock<MockUniqueSpec> spec;
       EXPECT_EQ(pool.Register(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"GetOrLock", "ResourcePool::GetOrLock",
     [](ResourcePool& pool) {
       StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.GetOrLock(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"ShareAndUnlock", "ResourcePool::Register(ReadOnly)",
     [](ResourcePool& pool) {
       StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.ShareAndUnlock(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"RemoveLock", "ResourcePool::RemoveLock",
     [](ResourcePool& pool) { EXPECT_EQ(pool.RemoveLock(nullptr), RP_UNAVAILABLE); }},
    {"ReadOnlyPut", "ResourcePool::Put",
     [](ResourcePool& pool) {
       StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.Put(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"ForgetByName", "ResourcePool::ReturnByObjectID",
     [](ResourcePool& pool) {
       EXPECT_EQ(pool.Forget(static_cast<const char*>(nullptr)), RP_UNAVAILABLE);
     }},
    {"ScratchPut", "ResourcePool::Put",
     [](ResourcePool& pool) {
       StrictMock<MockScratchSpec> spec;
       EXPECT_EQ(pool.Put(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"ScratchGet", "ResourcePool::Get",
     [](ResourcePool& pool) {
       StrictMock<MockScratchSpec> spec;
       EXPECT_EQ(pool.Get(spec, nullptr), RP_UNAVAILABLE);
     }},
    {"DeleteReadOnlyMatching", "ResourcePool::DeleteReadOnlyMatching",
     [](ResourcePool& pool) { EXPECT_TRUE(pool.DeleteReadOnlyMatching(nullptr)); }},
    {"DeleteRWScratchMatching", "ResourcePool::DeleteRWScratchMatching",
     [](ResourcePool& pool) { pool.DeleteRWScratchMatching(nullptr); }},
};

class NullNameTest : public ::testing::TestWithParam<NullCase> {
 protected:
  LogCapture log;
  ResourcePool pool;
};

TEST_P(NullNameTest, NullIsRefusedWithAnErrorAndTouchesNothing) {
  GetParam().call(pool);
  EXPECT_THAT(log.entries(), ElementsAre(Error(GetParam().origin, "Invalid NULL resource key.")));
  log.Clear();
  pool.ReportContents();
  EXPECT_THAT(log.messages(), ElementsAre("ResourcePool contents:\n")) << "an entry was made";
}

INSTANTIATE_TEST_SUITE_P(Operations, NullNameTest, ::testing::ValuesIn(kNullCases),
                         [](const ::testing::TestParamInfo<NullCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
