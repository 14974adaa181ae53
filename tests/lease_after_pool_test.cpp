// Leases given back after their Pool was destroyed: the give-back is refused with an error
// that says so, touches nothing of the pool (its memory is gone, or another Pool now lives in
// it), and deletes what nobody else has (a borrowed scratch object). Before, each of these read
// the destroyed Pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "tarnix/pool.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using ::testing::HasSubstr;

// A pooled value that counts its deletions.
struct Tracked {
  explicit Tracked(std::atomic<int>* gone) : gone_(gone) {}
  Tracked(Tracked&& other) noexcept : gone_(other.gone_) { other.gone_ = nullptr; }
  Tracked(const Tracked&) = delete;
  ~Tracked() {
    if (gone_ != nullptr) ++*gone_;
  }
  std::atomic<int>* gone_;
};

std::function<Tracked()> Make(std::atomic<int>& gone) {
  return [&gone] { return Tracked(&gone); };
}

// The give-back of a lease, to run later: the lease moves into it.
template <class Lease>
std::function<void()> ReleaseLater(Lease lease) {
  auto held = std::make_shared<Lease>(std::move(lease));
  return [held] { held->Release(); };
}

// Which raw pool the Pool is over.
enum class Raw {
  kOwn,        // Pool(): its own, which goes with it
  kOutlives,   // one that outlives the Pool, and deletes what it holds at its end
  kGoesFirst,  // one destroyed before the Pool, its objects with it
};

struct LateGiveBack {
  const char* label;
  const char* origin;  // of the refusal
  const char* what;    // the lease kind in its message
  Raw raw;
  // Takes the lease (and does whatever else the case needs) in the pool; returns its
  // give-back, which runs after the pool is destroyed.
  std::function<std::function<void()>(tarnix::Pool& pool, std::atomic<int>& gone)> lease;
  int deletedBefore;  // deletions expected before the give-back
  int deletedAfter;   // and once everything is gone
};

void PrintTo(const LateGiveBack& c, std::ostream* os) { *os << c.label; }

const LateGiveBack kCases[] = {
    {"a share of a Pool with its own raw pool", "tarnix::Shared::Release", "share", Raw::kOwn,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       return ReleaseLater(pool.Share<Tracked>("a", Make(gone)));  // its raw pool deletes it
     },
     1, 1},
    {"a later share of a published object", "tarnix::Shared::Release", "share", Raw::kOwn,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       pool.Share<Tracked>("a", Make(gone)).Release();
       return ReleaseLater(pool.Share<Tracked>("a", Make(gone)));  // a hit
     },
     1, 1},
    {"a share of a Pool over a raw pool that outlives it", "tarnix::Shared::Release", "share",
     Raw::kOutlives,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       return ReleaseLater(pool.Share<Tracked>("a", Make(gone)));
     },
     0, 1},
    // Invalidate with a fast lease out leaves the old publication retired until that lease
    // goes back; at the pool's end the box, which the raw pool deletes later, must forget the
    // publication's record (it wrote into the destroyed one).
    {"a share of an invalidated published object", "tarnix::Shared::Release", "share", Raw::kOwn,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       auto lease = ReleaseLater(pool.Share<Tracked>("a", Make(gone)));  // published
       pool.Invalidate("a");
       return lease;
     },
     1, 1},
    {"a share of an invalidated published object, its raw pool outliving the Pool",
     "tarnix::Shared::Release", "share", Raw::kOutlives,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       auto lease = ReleaseLater(pool.Share<Tracked>("a", Make(gone)));
       (void)pool.Share<Tracked>("a", Make(gone));  // a fast hit
       pool.Invalidate("a");
       (void)pool.Share<Tracked>("a", Make(gone));  // a new object, published in the other bank
       return lease;                                // both objects stay with the raw pool
     },
     0, 2},
    // The raw pool's teardown deleted the published object (its lease still out) before the
    // Pool went: the Pool's end touches nothing of the deleted box.
    {"a share of a Pool whose raw pool went first", "tarnix::Shared::Release", "share",
     Raw::kGoesFirst,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       return ReleaseLater(pool.Share<Tracked>("a", Make(gone)));
     },
     1, 1},
    {"a checkout", "tarnix::Checkout::Release", "checkout", Raw::kOwn,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       return ReleaseLater(pool.CheckOut<Tracked>("a", Make(gone)));
     },
     1, 1},
    {"a discarded checkout", "tarnix::Checkout::Discard", "checkout", Raw::kOwn,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       auto held =
           std::make_shared<tarnix::Checkout<Tracked>>(pool.CheckOut<Tracked>("a", Make(gone)));
       return std::function<void()>([held] { held->Discard(); });
     },
     1, 1},
    // The object is out: the pool does not have it, and its give-back deletes it.
    {"a borrowed scratch object", "tarnix::Scratch::Release", "scratch object", Raw::kOwn,
     [](tarnix::Pool& pool, std::atomic<int>& gone) {
       return ReleaseLater(pool.Borrow<Tracked>("a", Make(gone)));
     },
     0, 1},
};

class LeaseAfterPoolTest : public ::testing::TestWithParam<LateGiveBack> {};

TEST_P(LeaseAfterPoolTest, IsRefusedWithAnErrorAndTouchesNothing) {
  const LateGiveBack& c = GetParam();
  std::atomic<int> gone{0};
  LogCapture log;
  auto raw = c.raw == Raw::kOwn ? nullptr : std::make_unique<ResourcePool>();
  auto pool = raw ? std::make_unique<tarnix::Pool>(*raw) : std::make_unique<tarnix::Pool>();
  std::function<void()> giveBack = c.lease(*pool, gone);
  if (c.raw == Raw::kGoesFirst) raw.reset();
  pool.reset();
  EXPECT_EQ(c.deletedBefore, gone.load());
  giveBack();
  giveBack = nullptr;
  raw.reset();  // one that outlived the Pool deletes what it holds
  EXPECT_EQ(c.deletedAfter, gone.load());
  int refusals = 0;
  for (const LogEntry& e : log.entries()) {
    if (e.message.find("after its tarnix::Pool was destroyed") == std::string::npos) continue;
    ++refusals;
    EXPECT_EQ(TRCLogLevel::NonFatalError, e.level);
    EXPECT_EQ(c.origin, e.origin);
    EXPECT_THAT(e.message, HasSubstr(std::string("A ") + c.what + " was given back"));
  }
  EXPECT_EQ(1, refusals) << ::testing::PrintToString(log.entries());
}

INSTANTIATE_TEST_SUITE_P(EveryLeaseKind, LeaseAfterPoolTest, ::testing::ValuesIn(kCases));

// A new Pool built in the storage of the destroyed one is not the lease's pool: the lease is
// refused, and the new pool's own object of the same name is left alone.
TEST(LeaseAfterPoolTest, ANewPoolInTheSameStorageIsNotTheLeasesPool) {
  std::atomic<int> gone{0};
  std::optional<tarnix::Pool> pool;
  pool.emplace();
  tarnix::Shared<Tracked> old = pool->Share<Tracked>("a", Make(gone));
  tarnix::Scratch<Tracked> borrowed = pool->Borrow<Tracked>("s", Make(gone));
  pool.reset();
  pool.emplace();
  tarnix::Shared<Tracked> current = pool->Share<Tracked>("a", Make(gone));
  ASSERT_EQ(1, gone.load());  // the old share's object went with the old pool
  {
    LogCapture log;
    old.Release();
    borrowed.Release();
    EXPECT_EQ(2u, log.entries().size()) << ::testing::PrintToString(log.entries());
  }
  EXPECT_EQ(2, gone.load());  // the borrowed object; the new pool's object is still there
  current.Release();
  tarnix::Shared<Tracked> again = pool->Share<Tracked>("a", Make(gone));
  EXPECT_EQ(2, gone.load());  // a hit on the new pool's object
  again.Release();
  pool.reset();
  EXPECT_EQ(3, gone.load());
}

}  // namespace
}  // namespace tarnix_test
