// The typed layer's answers to a user's mistakes: each ends in a clear error that names the
// call, the name and what was wrong (or a documented behaviour), never in silence. Cases of
// one shape are a table; the rest are small tests of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix::PoolError;

struct Thrown {
  Errc code;
  std::string what;
};

// The PoolError that `call` throws; fails the test if it throws none.
Thrown ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PoolError& e) {
    return Thrown{e.code(), e.what()};
  }
  ADD_FAILURE() << "no PoolError thrown";
  return Thrown{Errc::kRefused, ""};
}

struct Widget {
  int value = 0;
};

// Every error names the call as the caller wrote it, the whole name, and what was wrong.
TEST(LayerMistakesTest, ErrorsNameTheCallTheNameAndWhatWasWrong) {
  tarnix::Pool pool;
  auto share = pool.Share<int>("s", [] { return 1; });
  static_cast<void>(pool.CheckOut<int>("u", [] { return 2; }));
  auto group = pool.CheckOutOneOf<int>("g", 2, [] { return 3; });
  static_cast<void>(pool.Borrow<int>("b", [] { return 4; }));
  const std::string nul("a\0b", 3);
  struct Case {
    const char* label;
    std::function<void()> call;
    Errc code;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"NUL shown escaped", [&] { return pool.Share<int>(nul, [] { return 1; }); }, Errc::kBadName,
       "tarnix: Share('a\\x00b'): the name contains a NUL byte"},
      {"the timed form names itself",
       [&] { return pool.TryShare<int>(nul, 1ms, [] { return 1; }); }, Errc::kBadName,
       "tarnix: TryShare('a\\x00b'): the name contains a NUL byte"},
      {"both types, shared", [&] { return pool.Share<Widget>("s", [] { return Widget(); }); },
       Errc::kTypeMismatch,
       "tarnix: Share('s'): the name holds an object of type int, not (anonymous "
       "namespace)::Widget"},
      {"both types, exclusive, timed",
       [&] { return pool.TryCheckOut<long>("u", 1ms, [] { return 1L; }); }, Errc::kTypeMismatch,
       "tarnix: TryCheckOut('u'): the name holds an object of type int, not long"},
      {"both types, group",
       [&] { return pool.CheckOutOneOf<std::string>("g", 2, [] { return std::string(); }); },
       Errc::kTypeMismatch,
       "tarnix: CheckOutOneOf('g'): the name holds an object of type int, not "
       "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"},
      {"both types, scratch", [&] { return pool.Borrow<double>("b", [] { return 1.0; }); },
       Errc::kTypeMismatch,
       "tarnix: Borrow('b'): the name holds an object of type int, not double"},
      {"a timed group call names itself",
       [&] { return pool.TryCheckOutOneOf<int>("g", 3, 1ms, [] { return 1; }); }, Errc::kBadLimit,
       "tarnix: TryCheckOutOneOf('g'): the name was first used with another limit"},
      {"negative idle time",
       [&] {
         return pool.Share<int>(
             "idle", [] { return 1; }, tarnix::ShareOptions(-1s));
       },
       Errc::kBadLimit,
       "tarnix: Share('idle'): a ShareOptions time (maxIdle, maxAge or refreshAge) is negative "
       "(zero: off)"},
      {"negative idle time, timed",
       [&] {
         return pool.TryShare<int>(
             "idle", 1ms, [] { return 1; }, tarnix::ShareOptions(-1ns));
       },
       Errc::kBadLimit,
       "tarnix: TryShare('idle'): a ShareOptions time (maxIdle, maxAge or refreshAge) is negative "
       "(zero: off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Thrown thrown = ErrorOf(c.call);
    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.what, c.what);
  }
  // Nothing was built for the refused negative idle time.
  EXPECT_EQ(*pool.Share<int>("idle", [] { return 7; }), 7);
}

// A pooled object's destructor that calls the pool while the pool's own expiry pass runs it
// is refused with kRefused (the pool is open), not kClosed; Expire() on a closed pool says
// kClosed without an empty name.
TEST(LayerMistakesTest, ACallFromADestructorThePoolRunsIsRefusedNotClosed) {
  struct CallsBack {
    ~CallsBack() {
      try {
        static_cast<void>(pool->Share<int>("other", [] { return 1; }));
      } catch (const PoolError& e) {
        seen->push_back(Thrown{e.code(), e.what()});
      }
      try {
        pool->Expire();
      } catch (const PoolError& e) {
        seen->push_back(Thrown{e.code(), e.what()});
      }
    }
    tarnix::Pool* pool;
    std::vector<Thrown>* seen;
  };
  std::vector<Thrown> seen;
  tarnix_test::LogCapture log;
  {
    tarnix::Pool pool;
    pool.Share<CallsBack>("calls-back", [&] { return CallsBack{&pool, &seen}; }).Release();
    pool.Invalidate("calls-back");  // its last lease is back: the pass deletes it now
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, Errc::kRefused);
    EXPECT_EQ(seen[0].what.rfind("tarnix: Share('other'): refused: called from inside the pool's "
                                 "own expiry pass",
                                 0),
              0u)
        << seen[0].what;
    EXPECT_EQ(seen[1].code, Errc::kRefused);
    EXPECT_EQ(seen[1].what.rfind("tarnix: Expire(): refused: ", 0), 0u) << seen[1].what;
  }
  struct ExpiresOnClose {
    ~ExpiresOnClose() {
      try {
        pool->Expire();
      } catch (const PoolError& e) {
        seen->push_back(Thrown{e.code(), e.what()});
      }
    }
    tarnix::Pool* pool;
    std::vector<Thrown>* seen;
  };
  seen.clear();
  {
    auto raw = std::make_unique<ResourcePool>();
    tarnix::Pool pool(*raw);
    pool.Share<ExpiresOnClose>("closing", [&] { return ExpiresOnClose{&pool, &seen}; }).Release();
    raw.reset();  // the teardown deletes the object: the pool is closed now
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, Errc::kClosed);
  EXPECT_EQ(seen[0].what, "tarnix: Expire(): the pool is closed");
}

// An empty lease dereferenced names the lease kind and how a lease becomes empty, then ends
// the process (instead of a silent null dereference).
TEST(LayerMistakesDeathTest, AnEmptyLeaseDereferencedNamesItsKind) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  tarnix::Pool pool;
  EXPECT_DEATH(
      {
        auto lease = pool.Share<Widget>("w", [] { return Widget(); });
        lease.Release();
        static_cast<void>(lease->value);
      },
      "tarnix::Shared.*operator-> on an empty lease \\(default-made, moved from, released");
  EXPECT_DEATH(
      {
        auto lease = pool.CheckOut<Widget>("c", [] { return Widget(); });
        lease.Discard();
        static_cast<void>((*lease).value);
      },
      "tarnix::Checkout.*operator\\* on an empty lease");
  EXPECT_DEATH(
      {
        auto lease = pool.Borrow<Widget>("b", [] { return Widget(); });
        auto moved = std::move(lease);
        static_cast<void>(lease->value);
      },
      "tarnix::Scratch.*operator-> on an empty lease");
  // A timed acquire whose time ran out returns an empty lease, which tests false.
  auto holder = pool.CheckOut<Widget>("held", [] { return Widget(); });
  std::thread other([&] {
    auto timedOut = pool.TryCheckOut<Widget>("held", 1ms, [] { return Widget(); });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(timedOut.get(), nullptr);
  });
  other.join();
}

}  // namespace
