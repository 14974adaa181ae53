// Faults of the typed layer that ended in a crash, a hang or freed memory: a pooled type whose
// destructor throws, on every path that deletes it; a CheckOutOneOf factory that asks for its
// own name; leases kept in thread_local or static storage and given back at thread or process
// exit; and a second layer over one raw pool (its time limits were not kept).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/pool_error.h"
#include "tarnix/pool.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;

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

// The two ways a factory hands its value over: a T, which the box builds inside itself, or a
// std::unique_ptr, whose object the box keeps where the factory made it. Each deletes its
// value in its own way.
enum class Made { kInPlace, kByFactory };

struct DeletingPath {
  const char* label;
  // Makes a Grenade under "g" with a factory of the given kind and has the path delete it; may
  // destroy the pool (reset).
  std::function<void(std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone, Made made)> run;
};

void PrintTo(const DeletingPath& p, std::ostream* os) { *os << p.label; }

// `path(pool, factory)` with a factory of either kind.
template <class Path>
auto EitherFactory(Path path) {
  return [path](std::unique_ptr<tarnix::Pool>& pool, std::atomic<int>& gone, Made made) {
    if (made == Made::kInPlace) {
      path(pool, [&gone] { return Grenade(&gone); });
    } else {
      path(pool, [&gone] { return std::make_unique<Grenade>(&gone); });
    }
  };
}

const DeletingPath kDeletingPaths[] = {
    {"ReleaseOfTheLastLeaseAfterInvalidate", EitherFactory([](auto& pool, auto make) {
       auto lease = pool->template Share<Grenade>("g", make);
       pool->Invalidate("g");
       lease.Release();
     })},
    {"ReleaseOfTheLastLeaseAfterExpiry", EitherFactory([](auto& pool, auto make) {
       auto lease = pool->template Share<Grenade>("g", make, tarnix::ShareOptions(1ns));
       std::this_thread::sleep_for(1ms);
       lease.Release();  // ages on give-back: the pass finds it idle past 1 ns
     })},
    {"Discard", EitherFactory([](auto& pool, auto make) {
       pool->template CheckOut<Grenade>("g", make).Discard();
     })},
    {"DiscardInAGroup", EitherFactory([](auto& pool, auto make) {
       pool->template CheckOutOneOf<Grenade>("g", 2, make).Discard();
     })},
    {"Expire", EitherFactory([](auto& pool, auto make) {
       pool->template Share<Grenade>("g", make, tarnix::ShareOptions(1ns, false)).Release();
       std::this_thread::sleep_for(1ms);
       pool->Expire();
     })},
    {"RawRemovalOfAScratchObject", EitherFactory([](auto& pool, auto make) {
       pool->template Borrow<Grenade>("g", make).Release();
       pool->raw().DeleteRWScratchMatching("g");
     })},
    {"PoolTeardownOfAShared", EitherFactory([](auto& pool, auto make) {
       pool->template Share<Grenade>("g", make).Release();
       pool.reset();
     })},
    {"PoolTeardownOfACheckout", EitherFactory([](auto& pool, auto make) {
       pool->template CheckOut<Grenade>("g", make).Release();
       pool.reset();
     })},
    {"PoolTeardownOfAScratch", EitherFactory([](auto& pool, auto make) {
       pool->template Borrow<Grenade>("g", make).Release();
       pool.reset();
     })},
};

class ThrowingDestructorTest : public ::testing::TestWithParam<std::tuple<DeletingPath, Made>> {};

// The exception is caught and logged once, naming the type and its text; the object is
// deleted once; the pool goes on serving, the same name included.
TEST_P(ThrowingDestructorTest, IsLoggedAndThePoolGoesOn) {
  LogCapture log;
  std::atomic<int> gone{0};
  auto pool = std::make_unique<tarnix::Pool>();
  std::get<0>(GetParam()).run(pool, gone, std::get<1>(GetParam()));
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

INSTANTIATE_TEST_SUITE_P(Paths, ThrowingDestructorTest,
                         ::testing::Combine(::testing::ValuesIn(kDeletingPaths),
                                            ::testing::Values(Made::kInPlace, Made::kByFactory)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == Made::kInPlace ? "_InPlace"
                                                                             : "_ByFactory");
                         });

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
          inner = CodeOf(
              [&] { static_cast<void>(pool.CheckOutOneOf<int>("db", limit, [] { return 2; })); });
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

// --- Leases in thread_local and static storage, given back at thread or process exit

// A lease kept by a thread_local object that the thread made before its first layer call:
// such an object is destroyed after every thread_local the layer makes itself, so its
// give-back must find the layer's per-thread record of held names still there.
struct KeptLeases {
  tarnix::Checkout<int> checkout;
  tarnix::Checkout<int> group;
  tarnix::Shared<int> shared;
  tarnix::Scratch<int> scratch;
};
thread_local KeptLeases t_kept;

TEST(ExitTest, LeasesInThreadLocalStorageGoBackSafelyAtThreadExit) {
  tarnix::Pool pool;
  for (int round = 0; round < 2; ++round) {  // the second on a name the first one gave back
    std::thread user([&] {
      KeptLeases& kept = t_kept;  // made now, before any layer call of this thread
      kept.checkout = pool.CheckOut<int>("session", [] { return 1; });
      kept.group = pool.CheckOutOneOf<int>("db", 1, [] { return 2; });
      kept.shared = pool.Share<int>("lexicon", [] { return 3; });
      kept.scratch = pool.Borrow<int>("buffer", [] { return 4; });
    });
    user.join();
  }
  // Every name went back: a thread that asks for them now gets them at once.
  Background other([&] {
    EXPECT_EQ(1, *pool.TryCheckOut<int>("session", 0ns, [] { return 5; }));
    EXPECT_EQ(2, *pool.TryCheckOutOneOf<int>("db", 1, 0ns, [] { return 6; }));
  });
  EXPECT_TRUE(other.FinishesSoon());
}

// The same with a static lease, given back while the process exits.
TEST(ExitDeathTest, ACheckoutInStaticStorageGoesBackSafelyAtProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static tarnix::Pool pool;  // made first, so destroyed after the lease
        static tarnix::Checkout<int> kept;
        kept = pool.CheckOut<int>("session", [] { return 1; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The raw return path at thread exit: a share given back by a thread_local object's
// destructor through the return's slow path (the object's entry was destroyed, so the name is
// copied and looked up again), after the thread has used that path with a long name before.
struct KeptRawShare {
  ~KeptRawShare() {
    if (pool != nullptr) pool->Forget(spec);
  }
  ResourcePool* pool = nullptr;
  ReadOnlyHolder spec;
};
thread_local KeptRawShare t_rawShare;

// Leaves `kept` holding an object whose name-table element remembers an entry destroyed
// since; returns the object, which the pool no longer owns.
ReadOnlyPoolable* ReplacedAndRemoved(ResourcePool& pool, const std::string& name,
                                     ReadOnlyHolder& kept, Tally& tally) {
  auto* first = new CountedReadOnly(&tally);
  ReadOnlyHolder depositor(first);
  EXPECT_EQ(RP_SUCCESS, pool.Put(depositor, name.c_str()));
  depositor.Hold(new CountedReadOnly(&tally));
  EXPECT_EQ(RP_SUCCESS, pool.Put(depositor, name.c_str()));  // replaces, keeps `first`
  EXPECT_TRUE(pool.DeleteReadOnlyMatching(name.c_str()));    // destroys the entry
  kept.Hold(first);
  return first;
}

TEST(ExitTest, ARawReturnAtThreadExitTakesItsSlowPathSafely) {
  LogCapture quiet;  // the returns are refused: the name has no object any more
  Tally tally;
  ResourcePool pool;
  const std::string name(200, 'n');  // longer than any short-string buffer
  ReadOnlyPoolable* first = nullptr;
  ReadOnlyPoolable* second = nullptr;
  std::thread user([&] {
    KeptRawShare& kept = t_rawShare;  // made before this thread's first return
    ReadOnlyHolder now;
    first = ReplacedAndRemoved(pool, name + "1", now, tally);
    EXPECT_EQ(RP_FAILURE, pool.Forget(now));  // the slow path, with the long name
    second = ReplacedAndRemoved(pool, name + "2", kept.spec, tally);
    kept.pool = &pool;  // given back when the thread ends
  });
  user.join();
  delete first;
  delete second;
  EXPECT_EQ(0, tally.alive());
}

// --- Two layers over one raw pool

// A second layer would keep records of its own (a name it invalidates stays current for the
// first; their CheckOutOneOf books differ), so it is refused while the first lives.
TEST(SecondLayerTest, IsRefusedWhileTheFirstLivesAndAllowedAfter) {
  ResourcePool raw;
  {
    tarnix::Pool first(raw);
    std::string what;
    EXPECT_EQ(tarnix::Errc::kAlreadyLayered, CodeOf([&] {
                try {
                  tarnix::Pool second(raw);
                } catch (const tarnix::PoolError& e) {
                  what = e.what();
                  throw;
                }
              }));
    EXPECT_THAT(what, AllOf(HasSubstr("Pool(raw)"), HasSubstr("one layer")));
    EXPECT_EQ(1, *first.Share<int>("n", [] { return 1; }));  // the first one goes on
  }
  tarnix::Pool again(raw);                                 // the first is gone
  EXPECT_EQ(1, *again.Share<int>("n", [] { return 2; }));  // the raw pool kept the object

  tarnix::Pool owner;
  EXPECT_EQ(tarnix::Errc::kAlreadyLayered, CodeOf([&] { tarnix::Pool over(owner.raw()); }));
}

}  // namespace
}  // namespace tarnix_test
