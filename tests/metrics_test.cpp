// Pool::Metrics: the text parses as the Prometheus exposition format (strictly, see
// support/prometheus_text.h), its figures are the pool's, and a pool label is escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/background.h"
#include "support/prometheus_text.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix_test::Exposition;
using tarnix_test::ParseExposition;

Exposition Parse(const std::string& text) {
  Exposition e = ParseExposition(text);
  for (const std::string& error : e.errors) ADD_FAILURE() << error << "\n" << text;
  return e;
}

TEST(Metrics, AFreshPoolWritesEveryFamilyWithZeros) {
  tarnix::Pool pool;
  const Exposition e = Parse(pool.Metrics());
  EXPECT_EQ(e.types.at("tarnix_hits_total"), "counter");
  EXPECT_EQ(e.types.at("tarnix_lock_wait_seconds"), "histogram");
  EXPECT_EQ(e.types.at("tarnix_shared_weight"), "gauge");
  EXPECT_EQ(e.types.at("tarnix_checkout_wait_seconds"), "histogram");
  EXPECT_EQ(e.Value("tarnix_hits_total{kind=\"shared\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_shared_capacity_weight{}"), 0);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_bucket{le=\"+Inf\"}"), 0);
  EXPECT_EQ(std::string(tarnix::kMetricsContentType), "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Metrics, FiguresAreThePools) {
  tarnix::Pool pool(tarnix::PoolOptions{5});
  pool.raw().SetStatistics(true);
  for (int i = 0; i < 20; ++i) {
    static_cast<void>(pool.Share<int>("name-" + std::to_string(i), [i] { return i; }));
  }
  for (int i = 0; i < 3; ++i) static_cast<void>(pool.Share<int>("name-19", [] { return 0; }));
  {
    auto buffer = pool.Borrow<std::string>("buffer", [] { return std::string(); });
  }
  // One CheckOutOneOf that waits about 20 ms for the only object to come back.
  auto held = pool.CheckOutOneOf<int>("db", 1, [] { return 1; });
  tarnix_test::Background waiter(
      [&] { auto again = pool.CheckOutOneOf<int>("db", 1, [] { return 2; }); });
  // Given back only once the waiter waits (under load it may start late), 20 ms after.
  for (int i = 0; i < 5000 && pool.CheckOutOneOfWaiters("db") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  held.Release();
  ASSERT_TRUE(waiter.FinishesSoon());

  const Exposition e = Parse(pool.Metrics());
  EXPECT_EQ(e.Value("tarnix_misses_total{kind=\"shared\"}"), 20);
  EXPECT_EQ(e.Value("tarnix_builds_total{kind=\"shared\"}"), 20);
  EXPECT_GE(e.Value("tarnix_hits_total{kind=\"shared\"}"), 3);
  EXPECT_EQ(e.Value("tarnix_shared_evictions_total{cause=\"capacity\"}"), 15);
  EXPECT_EQ(e.Value("tarnix_shared_evictions_total{cause=\"idle\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_shared_capacity_weight{}"), 5);
  EXPECT_EQ(e.Value("tarnix_shared_weight{}"), 5);
  EXPECT_EQ(e.Value("tarnix_shared_layer_objects{}"), 5);
  EXPECT_EQ(e.Value("tarnix_shared_over_capacity{}"), 0);
  EXPECT_EQ(e.Value("tarnix_objects{kind=\"shared\"}"), 5);
  EXPECT_EQ(e.Value("tarnix_scratch_gets_total{outcome=\"empty\"}"), 1);
  EXPECT_EQ(e.Value("tarnix_scratch_puts_total{}"), 1);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_count{}"), 1);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_bucket{le=\"0.001\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_bucket{le=\"10\"}"), 1);
  EXPECT_GE(e.Value("tarnix_checkout_wait_seconds_sum{}"), 0.015);
}

TEST(Metrics, APoolLabelIsOnEverySampleAndEscaped) {
  tarnix::Pool pool;
  const std::string label = "web \"front\"\\1\nb";
  const Exposition e = Parse(pool.Metrics(label));
  ASSERT_FALSE(e.samples.empty());
  const std::string escaped = "pool=\"" + label + "\"";  // the reader unescapes
  for (const auto& [series, value] : e.samples) {
    EXPECT_NE(series.find(escaped), std::string::npos) << series;
  }
}

}  // namespace
