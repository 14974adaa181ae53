// Every public operation of the pool, as a table of calls with fresh strict specs that expect
// exactly what a pool that turns calls away does: RejectObject where the call hands an object
// in (Register, ShareAndUnlock, scratch Put), nothing otherwise, and RP_UNAVAILABLE (or the
// operation's fixed answer). Shared by the tests of a closed pool and of a pool without a store,
// which must behave alike.
#ifndef TARNIX_TESTS_SUPPORT_CLOSED_OPERATIONS_H_
#define TARNIX_TESTS_SUPPORT_CLOSED_OPERATIONS_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {

// One public operation, made with fresh strict specs that expect exactly the calls a pool that
// turns the call away makes (RejectObject where it hands an object back, nothing otherwise).
struct Operation {
  const char* label;
  std::function<void(ResourcePool&, const char* name)> call;
};

inline void PrintTo(const Operation& op, std::ostream* os) { *os << op.label; }

// Expects `spec` to be told once that its object is refused.
template <class Spec>
Spec& Rejecting(Spec& spec) {
  EXPECT_CALL(spec, RejectObject()).WillOnce(::testing::Return(RP_SUCCESS));
  return spec;
}

inline const Operation kClosedOperations[] = {
    {"LockThenGet",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockUniqueSpec> spec;
       EXPECT_EQ(pool.LockThenGet(spec, name), RP_UNAVAILABLE);
     }},
    {"Register",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockUniqueSpec> spec;
       EXPECT_EQ(pool.Register(Rejecting(spec), name), RP_UNAVAILABLE);
     }},
    {"ReturnAndUnlock",
     [](ResourcePool& pool, const char*) {
       ::testing::StrictMock<MockUniqueSpec> spec;
       EXPECT_EQ(pool.ReturnAndUnlock(spec), RP_UNAVAILABLE);
     }},
    {"GetOrLock",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.GetOrLock(spec, name), RP_UNAVAILABLE);
     }},
    {"ShareAndUnlock",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.ShareAndUnlock(Rejecting(spec), name), RP_UNAVAILABLE);
     }},
    {"RemoveLock", [](ResourcePool& pool,
                      const char* name) { EXPECT_EQ(pool.RemoveLock(name), RP_UNAVAILABLE); }},
    {"ReadOnlyPut",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockReadOnlySpec> spec;  // no RejectObject here, unlike ShareAndUnlock
       EXPECT_EQ(pool.Put(spec, name), RP_UNAVAILABLE);
     }},
    {"ForgetByName",
     [](ResourcePool& pool, const char* name) { EXPECT_EQ(pool.Forget(name), RP_UNAVAILABLE); }},
    {"ForgetBySpec",
     [](ResourcePool& pool, const char*) {
       ::testing::StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.Forget(spec), RP_UNAVAILABLE);
     }},
    {"ForgetAndAge",
     [](ResourcePool& pool, const char*) {
       ::testing::StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.ForgetAndAge(spec), RP_UNAVAILABLE);
     }},
    {"ForgetAndDelete",
     [](ResourcePool& pool, const char*) {
       ::testing::StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.ForgetAndDelete(spec), RP_UNAVAILABLE);
     }},
    {"DeleteReadOnlyMatching",
     [](ResourcePool& pool, const char* pattern) {
       EXPECT_TRUE(pool.DeleteReadOnlyMatching(pattern));
     }},
    {"ScratchPut",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockScratchSpec> spec;
       EXPECT_EQ(pool.Put(Rejecting(spec), name), RP_UNAVAILABLE);
     }},
    {"ScratchGet",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockScratchSpec> spec;
       EXPECT_EQ(pool.Get(spec, name), RP_UNAVAILABLE);
     }},
    {"DeleteRWScratchMatching",
     [](ResourcePool& pool, const char* pattern) { pool.DeleteRWScratchMatching(pattern); }},
    {"ReportContents", [](ResourcePool& pool, const char*) { pool.ReportContents(); }},
    {"TimedLockThenGet",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockUniqueSpec> spec;
       const TimeValue past{0, 0};
       EXPECT_EQ(pool.LockThenGet(spec, name, &past), RP_UNAVAILABLE);
     }},
    {"TimedGetOrLock",
     [](ResourcePool& pool, const char* name) {
       ::testing::StrictMock<MockReadOnlySpec> spec;
       EXPECT_EQ(pool.GetOrLock(spec, name, nullptr), RP_UNAVAILABLE);
     }},
    {"GiveUpLock", [](ResourcePool& pool,
                      const char* name) { EXPECT_EQ(pool.GiveUpLock(name), RP_UNAVAILABLE); }},
    {"DeleteAndUnlock",
     [](ResourcePool& pool, const char*) {
       ::testing::StrictMock<MockUniqueSpec> spec;
       EXPECT_EQ(pool.DeleteAndUnlock(spec), RP_UNAVAILABLE);
     }},
    {"AgeReadOnly",
     [](ResourcePool& pool, const char*) { EXPECT_EQ(pool.AgeReadOnly(), RP_UNAVAILABLE); }},
};

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_CLOSED_OPERATIONS_H_
