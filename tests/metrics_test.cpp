// Pool::Metrics: the text parses as the Prometheus exposition format (strictly, see
// support/prometheus_text.h), its figures are the pool's, and a pool label is escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/prometheus_text.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix_test::Exposition;
using tarnix_test::ParseExposition;

// Each parse error becomes a non-fatal failure with the whole text beside it, and the result is
// returned all the same, so the caller's own checks still run. Tests that expect errors call
// ParseExposition directly.
Exposition Parse(const std::string& text) {
  Exposition e = ParseExposition(text);
  for (const std::string& error : e.errors) ADD_FAILURE() << error << "\n" << text;
  return e;
}

// The reader itself: a well-formed text passes, and each fault a scraper would refuse or
// misread is reported (so that the tests below can trust it).
TEST(Metrics, TheReaderRefusesWhatAScraperWould) {
  // The literal passes through two layers of escaping: C++ turns \\\" into \" and the reader turns
  // that into a bare quote. The histogram's buckets are cumulative, so its +Inf bucket equals its
  // count of 2.
  const std::string good =
      "# HELP a_total Things \\\\ done.\\n\n"
      "# TYPE a_total counter\n"
      "a_total{kind=\"x \\\" \\\\ \\n\"} 3\n"
      "# HELP g Now.\n"
      "# TYPE g gauge\n"
      "g -2\n"
      "# HELP h_seconds Waits.\n"
      "# TYPE h_seconds histogram\n"
      "h_seconds_bucket{k=\"1\",le=\"0.001\"} 1\n"
      "h_seconds_bucket{k=\"1\",le=\"1\"} 2\n"
      "h_seconds_bucket{k=\"1\",le=\"+Inf\"} 2\n"
      "h_seconds_sum{k=\"1\"} 0.5\n"
      "h_seconds_count{k=\"1\"} 2\n";
  EXPECT_THAT(ParseExposition(good).errors, ::testing::IsEmpty());
  // Series are looked up with their label values unescaped, so the key holds a real quote, a
  // single backslash and a real newline.
  EXPECT_EQ(ParseExposition(good).Value("a_total{kind=\"x \" \\ \n\"}"), 3);

  // The loop checks only that some error is reported, not which one. A new row should therefore be
  // valid apart from its own fault, or another error could make it pass. The non-cumulative row
  // shows this: its buckets fall from 2 to 1, while _count still agrees with +Inf and _sum is
  // present.
  const struct {
    const char* fault;
    std::string text;
  } bad[] = {
      {"a sample before any TYPE", "x 1\n"},
      {"TYPE without HELP", "# TYPE x gauge\nx 1\n"},
      {"a counter without _total", "# HELP c C.\n# TYPE c counter\nc 1\n"},
      {"a sample of another family", "# HELP g G.\n# TYPE g gauge\nh 1\n"},
      {"a family declared twice",
       "# HELP g G.\n# TYPE g gauge\ng 1\n# HELP g G.\n# TYPE g gauge\n"},
      {"a label value with a raw quote", "# HELP g G.\n# TYPE g gauge\ng{a=\"x\"y\"} 1\n"},
      {"an unknown escape", "# HELP g G.\n# TYPE g gauge\ng{a=\"\\t\"} 1\n"},
      {"an unknown escape in HELP", "# HELP g G \\t.\n# TYPE g gauge\ng 1\n"},
      {"a series twice", "# HELP g G.\n# TYPE g gauge\ng 1\ng 2\n"},
      {"a bad value", "# HELP g G.\n# TYPE g gauge\ng one\n"},
      {"no final newline", "# HELP g G.\n# TYPE g gauge\ng 1"},
      {"a counter below zero", "# HELP c_total C.\n# TYPE c_total counter\nc_total -1\n"},
      {"buckets not cumulative",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
       "h_sum 1\nh_count 1\n"},
      {"no +Inf bucket",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"buckets out of order",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n"
       "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"_count unlike +Inf",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
      {"no _sum", "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
      {"a bad le",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"x\"} 1\n"
       "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"a bare histogram sample", "# HELP h H.\n# TYPE h histogram\nh 1\n"},
      {"a reserved label", "# HELP g G.\n# TYPE g gauge\ng{__x=\"1\"} 1\n"},
  };
  for (const auto& c : bad) {
    EXPECT_THAT(ParseExposition(c.text).errors, ::testing::Not(::testing::IsEmpty()))
        << c.fault << "\n"
        << c.text;
  }
}

TEST(Metrics, AFreshPoolWritesEveryFamilyWithZeros) {
  tarnix::Pool pool;
  const Exposition e = Parse(pool.Metrics());
  EXPECT_EQ(e.types.at("tarnix_hits_total"), "counter");
  EXPECT_EQ(e.types.at("tarnix_lock_wait_seconds"), "histogram");
  EXPECT_EQ(e.types.at("tarnix_shared_weight"), "gauge");
  EXPECT_EQ(e.types.at("tarnix_checkout_wait_seconds"), "histogram");
  for (const char* counter :
       {"tarnix_connection_deletions_total", "tarnix_connection_validation_failures_total",
        "tarnix_connection_long_holds_total", "tarnix_checkout_wait_timeouts_total"}) {
    EXPECT_EQ(e.types.at(counter), "counter") << counter;
  }
  EXPECT_EQ(e.Value("tarnix_connection_deletions_total{cause=\"lifetime\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_lock_wait_seconds_bucket{kind=\"shared\",le=\"0.001\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_hits_total{kind=\"shared\"}"), 0);
  // A series without labels is looked up with empty braces.
  EXPECT_EQ(e.Value("tarnix_shared_capacity_weight{}"), 0);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_bucket{le=\"+Inf\"}"), 0);
  EXPECT_EQ(std::string(tarnix::kMetricsContentType), "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Metrics, FiguresAreThePools) {
  tarnix::Pool pool(tarnix::PoolOptions{5});
  // Switched on before the first operation, since the totals checked below count from the first
  // Share.
  pool.raw().SetStatistics(true);
  // Twenty distinct names give 20 misses and 20 builds. With a capacity of 5 and a weight of one
  // each, 15 are evicted and 5 remain. The results are discarded at once, so no handle keeps an
  // object in use.
  for (int i = 0; i < 20; ++i) {
    static_cast<void>(pool.Share<int>("name-" + std::to_string(i), [i] { return i; }));
  }
  // name-19 was shared last and is still in the pool, so these are three hits. The builder that
  // would return 0 does not run, and the build count stays at 20.
  for (int i = 0; i < 3; ++i) static_cast<void>(pool.Share<int>("name-19", [] { return 0; }));
  {
    // The first Borrow of this name finds nothing, which counts as one empty get. The end of the
    // block gives the buffer back, which counts as one put.
    auto buffer = pool.Borrow<std::string>("buffer", [] { return std::string(); });
  }
  // One CheckOutOneOf that waits about 20 ms for the only object to come back.
  auto held = pool.CheckOutOneOf<int>("db", 1, [] { return 1; });
  tarnix_test::Background waiter(
      [&] { auto again = pool.CheckOutOneOf<int>("db", 1, [] { return 2; }); });
  // Given back only once the waiter waits (under load it may start late), 20 ms after.
  for (int i = 0; i < 5000 && pool.CheckOutOneOfWaiters("db") == 0; ++i) {
    // The polling stops after 5000 rounds of at least 1 ms, so a waiter that never shows up cannot
    // hang the test here.
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  // The limit for "db" is one object, so the waiter can finish only after this release; it has to
  // come before FinishesSoon.
  held.Release();
  ASSERT_TRUE(waiter.FinishesSoon());
  // One CheckOut that sleeps for the exclusive name's lock (once it started: retried in the
  // rare case that it came after the give-back).
  RPPoolStatistics raw{};
  // The loop ends after the first attempt whose contender really slept for the lock, which is why
  // exactly one wait can be demanded afterwards. An attempt in which the other thread came late
  // adds no wait and is repeated.
  for (int attempt = 0; attempt < 20 && raw.rwUnique.waits == 0; ++attempt) {
    auto session = pool.CheckOut<int>("session", [] { return 1; });
    tarnix_test::Background other(
        [&] { auto again = pool.CheckOut<int>("session", [] { return 2; }); });
    std::this_thread::sleep_for(20ms);
    session.Release();
    ASSERT_TRUE(other.FinishesSoon());
    ASSERT_EQ(pool.raw().GetStatistics(raw), RP_SUCCESS);
  }
  ASSERT_EQ(raw.rwUnique.waits, 1u);
  // The connection duties: a free object that fails its validation, one whose validation
  // throws, a discard and a wait that runs out.
  {
    tarnix_test::LogCapture quiet;  // the validation's exception is logged
    tarnix::ConnectionOptions<int> duties;
    int verdicts = 0;
    // The verdict depends on the call number: the first returns false, the second throws, later
    // ones accept. A newly built object is not validated, so the first checkout below uses up no
    // verdict; the second meets the rejection and the third the exception.
    duties.validate = [&verdicts](int&) {
      if (++verdicts == 2) throw std::runtime_error("down");
      return verdicts != 1;
    };
    auto conn = [] { return 7; };
    pool.CheckOutOneOf<int>("conn", 1, conn, duties).Release();
    pool.CheckOutOneOf<int>("conn", 1, conn, duties).Release();    // rejected, built again
    auto last = pool.CheckOutOneOf<int>("conn", 1, conn, duties);  // threw, built again
    tarnix_test::Background other(
        [&] { EXPECT_FALSE(pool.TryCheckOutOneOf<int>("conn", 1, 1ms, conn, duties)); });
    // The other thread must be done before the discard. While last is held, the single place for
    // "conn" is taken and the attempt has to run out after 1 ms; a place freed earlier could let
    // it succeed.
    ASSERT_TRUE(other.FinishesSoon());
    last.Discard();
  }

  // Taken after all helper threads have finished, so most figures can be compared exactly.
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
  // Two waits: ~20 ms for "db", ~1 ms of the TryCheckOutOneOf that ran out.
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_count{}"), 2);
  // The 20 ms wait cannot be in this bucket, while the attempt limited to 1 ms may end on either
  // side of the bound. Hence at most one, not exactly one.
  EXPECT_LE(e.Value("tarnix_checkout_wait_seconds_bucket{le=\"0.001\"}"), 1);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_seconds_bucket{le=\"10\"}"), 2);
  // The bound stays below the 20 ms slept before the release, which leaves room for timing
  // differences.
  EXPECT_GE(e.Value("tarnix_checkout_wait_seconds_sum{}"), 0.015);
  // One deletion for the rejected object and one for the object whose validation threw; the two
  // causes are told apart in the validation failure counters below.
  EXPECT_EQ(e.Value("tarnix_connection_deletions_total{cause=\"validation\"}"), 2);
  EXPECT_EQ(e.Value("tarnix_connection_deletions_total{cause=\"discarded\"}"), 1);
  EXPECT_EQ(e.Value("tarnix_connection_deletions_total{cause=\"lifetime\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_connection_deletions_total{cause=\"idle\"}"), 0);
  EXPECT_EQ(e.Value("tarnix_connection_validation_failures_total{cause=\"rejected\"}"), 1);
  EXPECT_EQ(e.Value("tarnix_connection_validation_failures_total{cause=\"threw\"}"), 1);
  EXPECT_EQ(e.Value("tarnix_connection_long_holds_total{}"), 0);
  EXPECT_EQ(e.Value("tarnix_checkout_wait_timeouts_total{}"), 1);
  EXPECT_EQ(e.Value("tarnix_checkout_objects{}"), 1);  // db's; conn's last one was discarded
  EXPECT_EQ(e.Value("tarnix_checkout_waiting{}"), 0);
  // The lock wait: one bucket holds it, from the bound at or above its time on.
  const double waited = e.Value("tarnix_lock_wait_seconds_sum{kind=\"exclusive\"}");
  // The metric is in seconds and the raw statistic in nanoseconds, so the two may differ by no
  // more than about one nanosecond of rounding.
  EXPECT_NEAR(waited, static_cast<double>(raw.rwUnique.waitNanoseconds) / 1e9, 1e-9);
  EXPECT_EQ(e.Value("tarnix_lock_wait_seconds_count{kind=\"exclusive\"}"), 1);
  EXPECT_EQ(e.Value("tarnix_lock_wait_seconds_bucket{kind=\"exclusive\",le=\"1e-06\"}"),
            waited <= 1e-6 ? 1 : 0);
  EXPECT_EQ(e.Value("tarnix_lock_wait_seconds_bucket{kind=\"exclusive\",le=\"1\"}"),
            waited <= 1 ? 1 : 0);
  int buckets = 0;
  double previous = 0;
  for (const auto& [series, value] : e.samples) {
    const std::string prefix = "tarnix_lock_wait_seconds_bucket{kind=\"exclusive\",le=\"";
    if (series.compare(0, prefix.size(), prefix) != 0) continue;
    ++buckets;
    // The 2 stands for the closing quote and brace after the bound: a series that ends in
    // le="0.001"} leaves 0.001.
    const std::string le = series.substr(prefix.size(), series.size() - prefix.size() - 2);
    const double bound = le == "+Inf" ? INFINITY : std::stod(le);
    // With a single wait recorded, a cumulative bucket is either 0 or 1. A wait of 0.02 s gives 0
    // for every bound below it and 1 from the first bound at or above it, including +Inf.
    EXPECT_EQ(value, waited <= bound ? 1 : 0) << series;
    previous = std::max(previous, value);
  }
  // One bucket for each finite bound, plus +Inf. The count also guards the loop above, which would
  // pass without checking anything if no series matched the prefix.
  EXPECT_EQ(buckets, RPWaitHistogram::kBounds + 1);
  EXPECT_EQ(e.Value("tarnix_lock_wait_seconds_count{kind=\"shared\"}"), 0);
}

TEST(Metrics, APoolLabelIsOnEverySampleAndEscaped) {
  tarnix::Pool pool;
  // Holds the three characters that the format requires to be escaped in a label value: a quote, a
  // backslash and a newline.
  const std::string label = "web \"front\"\\1\nb";
  const Exposition e = Parse(pool.Metrics(label));
  // An empty result would let the loop below pass without checking a single sample.
  ASSERT_FALSE(e.samples.empty());
  const std::string escaped = "pool=\"" + label + "\"";  // the reader unescapes
  for (const auto& [series, value] : e.samples) {
    // Searched for as a substring because a sample may carry other labels, such as kind or le,
    // beside the pool's.
    EXPECT_NE(series.find(escaped), std::string::npos) << series;
  }
}

}  // namespace
