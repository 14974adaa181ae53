// Out of memory while a checkout given back on another thread than its taker's is parked for
// the taker. Parking builds the name, the message, a record and room in the pool's list; any
// of those may run out. The give-back is noexcept: running out must lose the checkout (its
// name stays locked, which the log says) and never end the process; with memory to spare the
// checkout is parked and the taker gives it back.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_allocator.h"  // this program's operator new and delete
#include "tarnix/platform.h"
#include "tarnix/pool.h"

namespace {

// Fatal-error messages, recorded only while this thread's allocator is disarmed (a recording
// sink allocates; what is tested is the layer's own allocations).
class FatalLog {
 public:
  FatalLog() { TRCSetLogSink(&FatalLog::Record, this); }
  ~FatalLog() { TRCSetLogSink(nullptr, nullptr); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  static void Record(const TRCLogRecord& record, void* context) {
    if (Armed() || record.level != TRCLogLevel::FatalError) return;
    auto* self = static_cast<FatalLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(record.message != nullptr ? record.message : "");
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A name longer than any short-string buffer, so that copying it allocates.
const std::string kName = "a-connection-name-long-enough-to-be-allocated";

TEST(ParkedCheckoutAllocFailureTest, RunningOutWhileParkingLosesTheCheckoutAndSaysSo) {
  FatalLog log;
  int lost = 0;
  for (long k = 1; k <= 6; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    tarnix::Pool pool;
    auto checkout = pool.CheckOut<std::string>(kName, [] { return std::string(64, 'x'); });
    bool injected = false;
    std::thread other([&] {
      FailAllocation(k);
      checkout.Release();  // noexcept: parks, or loses the checkout when out of memory
      injected = t_failed;
      Disarm();
    });
    other.join();
    EXPECT_FALSE(checkout);
    const std::vector<std::string> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    if (injected && Contains(lines[0], "Lost (out of memory): the name stays locked.")) {
      ++lost;
      EXPECT_EQ(pool.ReturnParkedCheckouts(), 0);
    } else {
      EXPECT_TRUE(Contains(lines[0], "Parked")) << lines[0];
      EXPECT_EQ(pool.ReturnParkedCheckouts(), 1);
    }
  }
  EXPECT_GE(lost, 1) << "no allocation of the parking ran out";
}

TEST(ParkedCheckoutAllocFailureTest, WithMemoryToSpareTheCheckoutIsParkedForItsTaker) {
  FatalLog log;
  tarnix::Pool pool;
  auto checkout = pool.CheckOut<std::string>(kName, [] { return std::string(64, 'x'); });
  std::thread other([&] { checkout.Release(); });
  other.join();
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0], kName.c_str())) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "Parked")) << lines[0];
  EXPECT_EQ(pool.ReturnParkedCheckouts(), 1);
  // The name is free again, with its object.
  auto again = pool.CheckOut<std::string>(kName, [] { return std::string("new"); });
  EXPECT_EQ(*again, std::string(64, 'x'));
}

}  // namespace
