// The typed layer's answers to a user's mistakes: each ends in a clear error that names the
// call, the name and what was wrong (or a documented behaviour), never in silence. Cases of
// one shape are a table; the rest are small tests of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/never_given_back.h"
#include "support/pool_error.h"
#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix::PoolError;
using tarnix_test::ErrorOf;
using tarnix_test::NeverGivenBack;
using tarnix_test::Thrown;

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

// The messages of `log` that start with `prefix`.
std::vector<std::string> Starting(const tarnix_test::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : log.messages()) {
    if (message.rfind(prefix, 0) == 0) found.push_back(message);
  }
  return found;
}

// Two threads that each hold one of a limit-2 name's objects and ask for a second wait for
// each other: checked mode says so when the second of them goes to sleep, naming both.
TEST(LayerWaitDiagnosticsTest, CheckedModeSeesAGroupWaitCycle) {
  tarnix::Pool pool;
  pool.raw().SetCheckedMode(true);
  tarnix_test::LogCapture log;
  std::atomic<int> holding{0};
  tarnix_test::RunThreads(2, [&](int) {
    auto mine = pool.CheckOutOneOf<Widget>("db", 2, [] { return Widget(); });
    ++holding;
    while (holding.load() < 2) std::this_thread::yield();
    // The first to give up lets its object go, which the other may then get.
    static_cast<void>(pool.TryCheckOutOneOf<Widget>("db", 2, 300ms, [] { return Widget(); }));
  });
  const std::vector<std::string> cycles =
      Starting(log, "Threads wait for each other's names in a cycle: thread ");
  ASSERT_FALSE(cycles.empty()) << testing::PrintToString(log.messages());
  for (const char* part : {" waits for one of RWUnique 'db\x1f"
                           "0' held by thread ",
                           ", RWUnique 'db\x1f"
                           "1' held by thread "}) {
    EXPECT_NE(cycles[0].find(part), std::string::npos) << cycles[0];
  }
  EXPECT_EQ(log.entries()[0].origin, "tarnix::Pool::CheckOutOneOf");
}

// A cycle through a group wait and a plain exclusive name: the thread holding the group's
// only object waits for a name that the group's waiter holds.
TEST(LayerWaitDiagnosticsTest, CheckedModeFollowsAGroupWaitFromAPlainWait) {
  tarnix::Pool pool;
  pool.raw().SetCheckedMode(true);
  tarnix_test::LogCapture log;
  tarnix_test::Signal groupHeld, nameHeld;
  std::thread holdsGroup([&] {
    auto object = pool.CheckOutOneOf<Widget>("g", 1, [] { return Widget(); });
    groupHeld.Raise();
    ASSERT_TRUE(nameHeld.WaitFor());
    std::this_thread::sleep_for(100ms);  // the other thread is asleep in the group by now
    EXPECT_FALSE(pool.TryCheckOut<Widget>("x", 300ms, [] { return Widget(); }));
  });
  std::thread holdsName([&] {
    ASSERT_TRUE(groupHeld.WaitFor());
    auto name = pool.CheckOut<Widget>("x", [] { return Widget(); });
    nameHeld.Raise();
    // Gets the object once the other thread gives up on 'x' and ends.
    EXPECT_TRUE(pool.TryCheckOutOneOf<Widget>("g", 1, 5s, [] { return Widget(); }));
  });
  holdsGroup.join();
  holdsName.join();
  const std::vector<std::string> cycles =
      Starting(log, "Threads wait for each other's names in a cycle: thread ");
  ASSERT_EQ(cycles.size(), 1u) << testing::PrintToString(log.messages());
  EXPECT_NE(cycles[0].find(" waits for RWUnique 'x' held by thread "), std::string::npos)
      << cycles[0];
  EXPECT_NE(cycles[0].find(" waits for one of RWUnique 'g\x1f"
                           "0' held by thread "),
            std::string::npos)
      << cycles[0];
}

// A CheckOutOneOf that waits long warns as the pool's own waits do, naming the holders of
// the name's objects and how long they have held them; the held-names report lists them.
TEST(LayerWaitDiagnosticsTest, AGroupWaitTakesPartInLongWaitWarningsAndHeldNames) {
  tarnix::Pool pool;
  pool.raw().SetLongWaitWarning(30);
  tarnix_test::LogCapture log;
  tarnix_test::Signal held, release;
  std::atomic<int64_t> holder{0};
  std::thread holds([&] {
    auto object = pool.CheckOutOneOf<Widget>("db", 1, [] { return Widget(); });
    holder = GetMyThreadID();
    held.Raise();
    ASSERT_TRUE(release.WaitFor());
  });
  ASSERT_TRUE(held.WaitFor());
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  pool.raw().HeldNames(
      [](const RPHeldName& name, void* context) {
        static_cast<Seen*>(context)->lines.push_back(std::string(name.kind) + " " + name.name +
                                                     " " + std::to_string(name.holder));
      },
      &seen);
  EXPECT_EQ(seen.lines, std::vector<std::string>{"RWUnique db\x1f"
                                                 "0 " +
                                                 std::to_string(holder.load())});
  tarnix_test::Background waiter([&] {
    auto object = pool.CheckOutOneOf<Widget>("db", 1, [] { return Widget(); });
    EXPECT_TRUE(object);
  });
  std::this_thread::sleep_for(100ms);
  release.Raise();
  holds.join();
  EXPECT_TRUE(waiter.FinishesSoon());
  const std::vector<std::string> waits = Starting(log, "Thread ");
  ASSERT_GE(waits.size(), 2u) << testing::PrintToString(log.messages());
  const std::string heldBy =
      "for one of the 1 objects of 'db' (RWUnique 'db\x1f"
      "0' held by thread " +
      std::to_string(holder.load()) + " for ";
  EXPECT_NE(waits[0].find(" has waited "), std::string::npos) << waits[0];
  EXPECT_NE(waits[0].find(heldBy), std::string::npos) << waits[0];
  EXPECT_NE(waits.back().find(" got one of the 1 objects of 'db' after waiting "),
            std::string::npos)
      << waits.back();
  EXPECT_EQ(log.entries()[0].origin, "ResourcePool (wait)");
}

// ~Pool wakes the callers waiting in CheckOutOneOf with kClosed (instead of destroying what
// they wait on), and says which objects were still out.
TEST(LayerClosingTest, DestroyingThePoolWakesCheckOutOneOfWaitersWithClosed) {
  tarnix_test::LogCapture log;
  auto pool = std::make_unique<tarnix::Pool>();
  auto held = pool->CheckOutOneOf<Widget>("db", 1, [] { return Widget(); });
  Thrown seen{Errc::kRefused, ""};
  tarnix::Pool* const closing = pool.get();
  tarnix_test::Background waiter([&] {
    seen = ErrorOf([&] {
      static_cast<void>(closing->CheckOutOneOf<Widget>("db", 1, [] { return Widget(); }));
    });
  });
  ASSERT_TRUE(waiter.IsBlocked());
  NeverGivenBack<tarnix::Checkout<Widget>> kept(std::move(held));
  pool.reset();
  ASSERT_TRUE(waiter.FinishesSoon());
  EXPECT_EQ(seen.code, Errc::kClosed);
  EXPECT_EQ(seen.what, "tarnix: CheckOutOneOf('db'): the pool is being destroyed");
  const std::vector<tarnix_test::LogEntry> entries = log.entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(log.messages());
  EXPECT_EQ(entries[0], tarnix_test::Error("tarnix::Pool::~Pool",
                                           "1 CheckOutOneOf waiter(s) were still waiting; they "
                                           "were woken with kClosed.\n"));
  EXPECT_EQ(entries[1], tarnix_test::Error("tarnix::Pool::~Pool",
                                           "destroyed with 1 checkout out: 'db' (1). Their "
                                           "leases must not be used or given back after "
                                           "this.\n"));
}

// ~Pool while a factory runs on another thread waits for the factory and its hand-in, instead
// of freeing the pool under it (a use-after-free that the sanitizer builds would report).
TEST(LayerClosingTest, DestroyingThePoolWaitsForAFactoryRunningElsewhere) {
  auto pool = std::make_unique<tarnix::Pool>();
  tarnix_test::Signal building;
  std::atomic<bool> built{false};
  std::atomic<bool> destroyed{false};
  std::optional<NeverGivenBack<tarnix::Shared<Widget>>> kept;
  tarnix::Pool* const closing = pool.get();
  tarnix_test::Background builder([&] {
    auto lease = closing->Share<Widget>("slow", [&] {
      building.Raise();
      std::this_thread::sleep_for(150ms);
      built = true;
      return Widget();
    });
    EXPECT_FALSE(destroyed.load());
    kept.emplace(std::move(lease));
  });
  ASSERT_TRUE(building.WaitFor());
  pool.reset();
  destroyed = true;
  EXPECT_TRUE(built.load());
  EXPECT_TRUE(builder.FinishesSoon());
}

}  // namespace
