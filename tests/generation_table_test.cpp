// The generations of invalidated names (src/layer/generation-table.h): exact values through
// the arrays' growth, refusals of a stale Advance, and reads without a lock racing changes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "layer/generation-table.h"
#include "support/threads.h"

namespace {

using tarnix::detail::GenerationTable;

std::string NameOf(int i) { return "name-" + std::to_string(i); }

TEST(GenerationTableTest, ValuesStayExactWhileTheArraysGrow) {
  GenerationTable table;
  EXPECT_EQ(table.Get("unknown"), 0u);
  // Name i moved on i % 5 times; 3000 names make every shard's array grow several times.
  constexpr int kNames = 3000;
  for (int i = 0; i < kNames; ++i) {
    for (int k = 0; k < i % 5; ++k) EXPECT_EQ(table.Increment(NameOf(i)), uint64_t(k));
    // Every name filed so far keeps its value across the growth this insert may cause.
    if (i % 499 == 0) {
      for (int j = 0; j <= i; ++j) ASSERT_EQ(table.Get(NameOf(j)), uint64_t(j % 5)) << j;
    }
  }
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(table.Get(NameOf(i)), uint64_t(i % 5));
  EXPECT_EQ(table.Get(""), 0u);
  EXPECT_EQ(table.Get(std::string("name-1\0x", 8)), 0u);  // a name is all of its bytes
}

TEST(GenerationTableTest, AdvanceMovesOnlyFromTheCurrentGeneration) {
  GenerationTable table;
  EXPECT_FALSE(table.Advance("a", 1));  // a name never moved on is at 0
  EXPECT_EQ(table.Get("a"), 0u);
  EXPECT_TRUE(table.Advance("a", 0));
  EXPECT_FALSE(table.Advance("a", 0));  // somebody came first
  EXPECT_EQ(table.Increment("a"), 1u);
  EXPECT_TRUE(table.Advance("a", 2));
  EXPECT_EQ(table.Get("a"), 3u);
}

// Readers never see a generation go back, and see every change once it is made; one writer
// moves 2000 names on (growing the arrays under the readers), then all of them once more.
TEST(GenerationTableRaceTest, ReadsWithoutALockSeeOnlyGrowingExactValues) {
  GenerationTable table;
  constexpr int kNames = 2000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back(NameOf(i));
  std::atomic<int> done{0};  // names moved on by the writer, in order, in the first round
  std::atomic<bool> broken{false};
  tarnix_test::RunThreads(6, [&](int thread) {
    if (thread == 0) {
      for (int i = 0; i < kNames; ++i) {
        table.Increment(names[i]);
        done.store(i + 1, std::memory_order_release);
      }
      for (int i = 0; i < kNames; ++i) table.Advance(names[i], 1);
      return;
    }
    std::vector<uint64_t> seen(kNames, 0);
    uint64_t pick = 12345 + thread;
    for (int round = 0; round < 40000; ++round) {
      pick = pick * 6364136223846793005ull + 1442695040888963407ull;
      const int i = static_cast<int>((pick >> 33) % kNames);
      const bool movedOn = i < done.load(std::memory_order_acquire);
      const uint64_t now = table.Get(names[i]);
      if (now < seen[i] || now > 2 || (movedOn && now == 0)) broken = true;
      seen[i] = now;
    }
  });
  EXPECT_FALSE(broken.load());
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(table.Get(names[i]), 2u);
}

}  // namespace
