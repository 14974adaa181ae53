// Faults of the typed layer that ended in a crash, a hang or freed memory: a pooled type whose
// destructor throws, on every path that deletes it; a CheckOutOneOf factory that asks for its
// own name; leases kept in thread_local storage and given back at thread exit; and a second
// layer over one raw pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/background.h"
#include "support/log_capture.h"
#include "tarnix/pool.h"

namespace tarnix_test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Runs `call` and returns the PoolError code it threw; fails the test if it threw none.
tarnix::Errc CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const tarnix::PoolError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no PoolError thrown";
  return tarnix::Errc::kClosed;
}

// --- A destructor that throws

// A pooled value whose destructor counts itself and throws.
struct Grenade {
  explicit Grenade(std::atomic<int>* gone) : gone_(gone) {}
  Grenade(const Grenade&) = delete;
  ~Grenade() noexcept(false) {
    ++*gone_;
    throw std::runtime_error("grenade went off");
  }
  std::atomic<int>* gone_;
};

struct DeletingPath {
  const char* label;
  // Makes a Grenade under "g" and has the path delete it; may destroy the pool (reset).
  std::function<void(std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone)> run;
};

void PrintTo(const DeletingPath& p, std::ostream* os) { *os << p.label; }

auto MakeGrenade(std::atomic<int>& gone) {
  return [&gone] { return std::make_unique<Grenade>(&gone); };
}

const DeletingPath kDeletingPaths[] = {
    {"ReleaseOfTheLastLeaseAfterInvalidate",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       auto lease = pool->Share<Grenade>("g", MakeGrenade(gone));
       pool->Invalidate("g");
       lease.Release();
     }},
    {"ReleaseOfTheLastLeaseAfterExpiry",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       auto lease = pool->Share<Grenade>("g", MakeGrenade(gone), tarnix::ShareOptions(1ns));
       std::this_thread::sleep_for(1ms);
       lease.Release();  // ages on give-back: the pass finds it idle past 1 ns
     }},
    {"Discard",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->CheckOut<Grenade>("g", MakeGrenade(gone)).Discard();
     }},
    {"DiscardInAGroup",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->CheckOutOneOf<Grenade>("g", 2, MakeGrenade(gone)).Discard();
     }},
    {"Expire",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->Share<Grenade>("g", MakeGrenade(gone), tarnix::ShareOptions(1ns, false)).Release();
       std::this_thread::sleep_for(1ms);
       pool->Expire();
     }},
    {"RawRemovalOfAScratchObject",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->Borrow<Grenade>("g", MakeGrenade(gone)).Release();
       pool->raw().DeleteRWScratchMatching("g");
     }},
    {"PoolTeardownOfAShared",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->Share<Grenade>("g", MakeGrenade(gone)).Release();
       pool.reset();
     }},
    {"PoolTeardownOfACheckout",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->CheckOut<Grenade>("g", MakeGrenade(gone)).Release();
       pool.reset();
     }},
    {"PoolTeardownOfAScratch",
     [](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone) {
       pool->Borrow<Grenade>("g", MakeGrenade(gone)).Release();
       pool.reset();
     }},
};

class ThrowingDestructorTest : public ::testing::TestWithParam<DeletingPath> {};

// The exception is caught and logged once, naming the type and its text; the object is
// deleted once; the pool goes on serving, the same name included.
TEST_P(ThrowingDestructorTest, IsLoggedAndThePoolGoesOn) {
  LogCapture log;
  std::atomic<int> gone{0};
  auto pool = std::make_unique<tarnix::Pool>();
  GetParam().run(pool, gone);
  EXPECT_EQ(1, gone.load());
  int logged = 0;
  for (const LogEntry& e : log.entries()) {
    if (e.message.find("threw") == std::string::npos) continue;
    ++logged;
    EXPECT_EQ(TRCLogLevel::NonFatalError, e.level);
    EXPECT_EQ("tarnix::Pool", e.origin);
    EXPECT_THAT(e.message, AllOf(HasSubstr("Grenade"), HasSubstr("grenade went off")));
  }
  EXPECT_EQ(1, logged) << ::testing::PrintToString(log.entries());
  if (pool != nullptr) {
    auto again = pool->Share<int>("g", [] { return 7; });
    EXPECT_EQ(7, *again);
    auto checkout = pool->CheckOut<int>("g", [] { return 8; });
    EXPECT_EQ(8, *checkout);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ThrowingDestructorTest, ::testing::ValuesIn(kDeletingPaths),
                         [](const auto& info) { return std::string(info.param.label); });

// --- A CheckOutOneOf factory that asks for its own name

// With every other object of the name out (limit 1: none), the request would wait for the
// object being built: it is refused with kAlreadyHeld. With one more place it gets another
// object.
TEST(SelfRequestTest, ACheckOutOneOfFactoryAskingForItsOwnNameIsRefusedOrServed) {
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    tarnix::Pool pool;
    tarnix::Errc inner = tarnix::Errc::kClosed;
    int innerValue = 0;
    std::unique_ptr<Background> caller;
    caller.reset(new Background([&] {
      auto outer = pool.CheckOutOneOf<int>("db", limit, [&] {
        if (limit == 1) {
          inner = CodeOf([&] { pool.CheckOutOneOf<int>("db", limit, [] { return 2; }); });
        } else {
          innerValue = *pool.CheckOutOneOf<int>("db", limit, [] { return 2; });
        }
        return 1;
      });
      EXPECT_EQ(1, *outer);
    }));
    ASSERT_TRUE(caller->FinishesSoon()) << "the factory waits for its own object";
    caller.reset();
    if (limit == 1) {
      EXPECT_EQ(tarnix::Errc::kAlreadyHeld, inner);
    } else {
      EXPECT_EQ(2, innerValue);
    }
    auto again = pool.CheckOutOneOf<int>("db", limit, [] { return 3; });  // both places free
    EXPECT_NE(3, *again);
  }
}

}  // namespace
}  // namespace tarnix_test
