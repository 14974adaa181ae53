// A pool whose constructor could not obtain its store: one fatal message, then every operation
// turns calls away as a closed pool does, the report writes nothing and destruction is fine.
//
// The pool allocates its store with the non-throwing operator new (its aligned form); this
// program replaces those operators so that a test can make them fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "support/closed_operations.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace {

// While set, every non-throwing allocation fails.
std::atomic<bool> g_refuse_nothrow_new{false};
std::atomic<int> g_refused{0};

}  // namespace

// Both forward to the ordinary operator new of their form, so that the sanitizers' bookkeeping
// matches the operator delete that frees the memory.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_refuse_nothrow_new.load()) {
    ++g_refused;
    return nullptr;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  if (g_refuse_nothrow_new.load()) {
    ++g_refused;
    return nullptr;
  }
  try {
    return ::operator new(size, align);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using tarnix_test::Fatal;
using tarnix_test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a pool while non-throwing allocations fail.
std::unique_ptr<ResourcePool> PoolWithoutStore() {
  g_refuse_nothrow_new = true;
  auto* pool = new ResourcePool();
  g_refuse_nothrow_new = false;
  return std::unique_ptr<ResourcePool>(pool);
}

TEST(NoStoreTest, ConstructorReportsTheMissingStoreOnce) {
  LogCapture log;
  g_refused = 0;
  std::unique_ptr<ResourcePool> pool = PoolWithoutStore();
  EXPECT_GE(g_refused.load(), 1) << "the pool did not use the non-throwing operator new";
  EXPECT_THAT(log.entries(),
              ElementsAre(Fatal("ResourcePool::ResourcePool",
                                "Can't build the underlying resource pool representation.\n")));
  log.Clear();
  pool.reset();  // nothing to tear down, and nothing to say about it
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST(NoStoreTest, ReportWritesNothing) {
  LogCapture log;
  std::unique_ptr<ResourcePool> pool = PoolWithoutStore();
  log.Clear();
  pool->ReportContents();
  EXPECT_THAT(log.entries(), IsEmpty());
}

class NoStoreOperationTest : public ::testing::TestWithParam<tarnix_test::Operation> {};

TEST_P(NoStoreOperationTest, BehavesAsOnAClosedPool) {
  LogCapture log;
  std::unique_ptr<ResourcePool> pool = PoolWithoutStore();
  log.Clear();
  GetParam().call(*pool, "name");
  GetParam().call(*pool, nullptr);  // turned away before the name is looked at: no message
  EXPECT_THAT(log.entries(), IsEmpty());
  pool.reset();
  EXPECT_THAT(log.entries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Operations, NoStoreOperationTest,
                         ::testing::ValuesIn(tarnix_test::kClosedOperations),
                         [](const ::testing::TestParamInfo<tarnix_test::Operation>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
