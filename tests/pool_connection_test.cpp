// CheckOutOneOf's connection duties: waiters served in arrival order with no later arrival
// passing them, validation before an object that was free is handed out, a maximum lifetime, an
// idle timeout that keeps a minimum, a warning naming the holder of a checkout held too long,
// options fixed by the name's first use; and a torture run of all of them at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "layer/queue-events.h"
#include "support/background.h"
#include "support/lives.h"
#include "support/log_capture.h"
#include "support/pool_error.h"
#include "support/threads.h"
#include "tarnix/pool.h"

// --- The steps of the groups' books and queues, as the layer reports them (while recording).

struct QueueStep {
  const void* group;
  int event;  // TarnixQueueEvent
  const void* waiter;
  size_t freeSlots;
};
std::mutex g_stepsMutex;
std::vector<QueueStep>* g_steps = nullptr;  // guarded by g_stepsMutex; recording while set

// Called under the group's mutex, so the steps of one group are recorded in their order.
extern "C" void tarnix_queue_event(const void* group, int event, const void* waiter,
                                   size_t freeSlots) {
  std::lock_guard<std::mutex> hold(g_stepsMutex);
  if (g_steps != nullptr) g_steps->push_back(QueueStep{group, event, waiter, freeSlots});
}

namespace {

// Records the steps for its scope.
class RecordSteps {
 public:
  RecordSteps() {
    std::lock_guard<std::mutex> hold(g_stepsMutex);
    g_steps = &steps_;
  }
  ~RecordSteps() { Stop(); }
  // Stops recording; the steps so far.
  const std::vector<QueueStep>& Stop() {
    std::lock_guard<std::mutex> hold(g_stepsMutex);
    g_steps = nullptr;
    return steps_;
  }

 private:
  std::vector<QueueStep> steps_;
};

// Replays one fair group's steps: the order in which the layer queued its waiters is their
// arrival order. No waiter may be passed over by a later arrival: a slot is granted to the
// first waiter only, nobody takes a slot off the books while anyone is queued, and nobody
// queues ahead of a free slot. Each waiter ends granted or gone, none twice. Returns what
// went wrong (empty: nothing); `grants` counts the hand-offs.
std::vector<std::string> ArrivalOrderFaults(const std::vector<QueueStep>& steps, int* grants) {
  std::vector<std::string> faults;
  std::deque<const void*> queue;  // arrival order
  *grants = 0;
  for (size_t i = 0; i < steps.size() && faults.size() < 10; ++i) {  // the first 10 faults
    const QueueStep& step = steps[i];
    const std::string at = "step " + std::to_string(i) + ": ";
    const auto it = std::find(queue.begin(), queue.end(), step.waiter);
    switch (step.event) {
      case kTarnixQueueTaken:
        if (!queue.empty()) {
          faults.push_back(at + "a slot taken off the books past " + std::to_string(queue.size()) +
                           " queued waiters");
        }
        break;
      case kTarnixQueueQueued:
        if (queue.empty() && step.freeSlots != 0) faults.push_back(at + "queued by a free slot");
        if (it != queue.end()) faults.push_back(at + "queued twice");
        queue.push_back(step.waiter);
        break;
      case kTarnixQueueGranted:
        ++*grants;
        if (it == queue.end()) {
          faults.push_back(at + "granted to a caller that is not queued");
          break;
        }
        if (it != queue.begin()) {
          faults.push_back(at + "granted to the waiter at place " +
                           std::to_string(it - queue.begin()) + ", past earlier arrivals");
        }
        if (step.freeSlots != 0) faults.push_back(at + "granted with slots on the books");
        queue.erase(it);
        break;
      case kTarnixQueueLeft:
        if (it == queue.end()) {
          faults.push_back(at + "a caller that is not queued left");
          break;
        }
        queue.erase(it);
        break;
      default:
        faults.push_back(at + "an unknown step");
    }
  }
  if (faults.empty() && !queue.empty()) {
    faults.push_back(std::to_string(queue.size()) + " waiters left queued");
  }
  return faults;
}

using tarnix_test::CodeOf;

using namespace std::chrono_literals;
using tarnix::Errc;
using tarnix::PoolError;
using tarnix_test::Background;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using tarnix_test::Lives;

// A connection that counts its lives and knows whether it still works.
struct Conn {
  Conn(Lives* l, int n) : lives(l), number(n) { ++lives->built; }
  Conn(const Conn&) = delete;
  ~Conn() { ++lives->destroyed; }
  Lives* lives;
  int number;
  std::atomic<bool> broken{false};
  std::atomic<bool> inUse{false};
};

using Options = tarnix::ConnectionOptions<Conn>;

// Waits (bounded) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + tarnix_test::kWakesWithin;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::function<std::unique_ptr<Conn>()> Connect() {
    return [this] { return std::make_unique<Conn>(&lives, ++builds); };
  }
  tarnix::Checkout<Conn> Get(int limit, const Options& options) {
    return pool.CheckOutOneOf<Conn>("db", limit, Connect(), options);
  }

  Lives lives;
  std::atomic<int> builds{0};
  tarnix::Pool pool;  // last: destroyed first
};

// --- Fair hand-off

// Six callers queue one after another behind two checkouts; each passes its object on at once.
// They are served in the order they queued, and callers that arrive meanwhile (zero waits,
// again and again) never get an object before the last of them.
TEST_F(ConnectionTest, WaitersAreServedInArrivalOrderAndNoLaterArrivalPassesThem) {
  constexpr int kWaiters = 6;
  tarnix::Checkout<Conn> a = Get(2, {});
  tarnix::Checkout<Conn> b = Get(2, {});
  std::mutex mutex;
  std::vector<int> order;  // guarded by mutex; 100 for a later arrival
  std::vector<std::unique_ptr<Background>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Background>([&, i] {
      tarnix::Checkout<Conn> c = Get(2, {});
      std::lock_guard<std::mutex> hold(mutex);
      order.push_back(i);
    }));
    ASSERT_TRUE(Eventually([&] { return pool.CheckOutOneOfWaiters("db") == i + 1; }));
  }
  EXPECT_EQ(pool.DutyStatistics().waiting, kWaiters);
  EXPECT_EQ(pool.DutyStatistics().objects, 2);
  std::atomic<bool> stop{false};
  Background barger([&] {
    while (!stop.load()) {
      tarnix::Checkout<Conn> c = pool.TryCheckOutOneOf<Conn>("db", 2, 0ns, Connect());
      if (c) {
        std::lock_guard<std::mutex> hold(mutex);
        order.push_back(100);
      }
    }
  });
  std::this_thread::sleep_for(5ms);
  a.Release();  // passed from waiter to waiter
  for (auto& w : waiters) EXPECT_TRUE(w->FinishesSoon());
  stop = true;
  EXPECT_TRUE(barger.FinishesSoon());
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_GE(order.size(), static_cast<size_t>(kWaiters));
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + kWaiters),
            (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lives.built.load(), 2);
  EXPECT_EQ(pool.DutyStatistics().waiting, 0);
}

// The replay itself, on made-up steps: it passes the fair ones and names each way of passing
// a waiter over (so that the torture below can trust it).
TEST(ArrivalOrder, TheReplayNamesEveryWayOfPassingAWaiterOver) {
  int a, b, c;  // three waiters' records
  const void* g = &a;
  auto q = [&](const void* w, size_t free = 0) {
    return QueueStep{g, kTarnixQueueQueued, w, free};
  };
  auto grant = [&](const void* w) { return QueueStep{g, kTarnixQueueGranted, w, 0}; };
  auto left = [&](const void* w) { return QueueStep{g, kTarnixQueueLeft, w, 0}; };
  const QueueStep take{g, kTarnixQueueTaken, nullptr, 1};
  int grants = 0;
  EXPECT_THAT(ArrivalOrderFaults({take, q(&a), q(&b), q(&c), left(&b), grant(&a), grant(&c), take},
                                 &grants),
              ::testing::IsEmpty());
  EXPECT_EQ(grants, 2);
  const struct {
    const char* fault;
    std::vector<QueueStep> steps;
  } bad[] = {
      {"the second arrival served first", {q(&a), q(&b), grant(&b), grant(&a)}},
      {"a newcomer takes a slot past a waiter", {q(&a), take, grant(&a)}},
      {"queued although a slot was free", {q(&a, 1), grant(&a)}},
      {"granted with slots on the books", {q(&a), QueueStep{g, kTarnixQueueGranted, &a, 1}}},
      {"granted twice", {q(&a), grant(&a), grant(&a)}},
      {"left after its grant", {q(&a), grant(&a), left(&a)}},
      {"left waiting", {q(&a), q(&b), grant(&a)}},
  };
  for (const auto& c : bad) {
    EXPECT_THAT(ArrivalOrderFaults(c.steps, &grants), ::testing::Not(::testing::IsEmpty()))
        << c.fault;
  }
}

TEST_F(ConnectionTest, WaiterWhoseTimeRunsOutLeavesTheQueueAndTheNextMovesUp) {
  tarnix::Checkout<Conn> held = Get(1, {});
  std::atomic<bool> gaveUp{false};
  Background impatient([&] {
    EXPECT_FALSE(pool.TryCheckOutOneOf<Conn>("db", 1, 300ms, Connect()));
    gaveUp = true;
  });
  ASSERT_TRUE(Eventually([&] { return pool.CheckOutOneOfWaiters("db") == 1 || gaveUp; }));
  std::atomic<bool> served{false};
  Background patient([&] { served = static_cast<bool>(Get(1, {})); });
  ASSERT_TRUE(Eventually([&] { return pool.CheckOutOneOfWaiters("db") == 2 || gaveUp; }));
  const bool bothQueued = !gaveUp.load();
  EXPECT_TRUE(impatient.FinishesSoon());
  if (!bothQueued) {
    held.Release();  // so that the patient one ends before the skip
    EXPECT_TRUE(patient.FinishesSoon());
    GTEST_SKIP() << "the machine stalled: the first waiter gave up before the second queued";
  }
  EXPECT_EQ(pool.CheckOutOneOfWaiters("db"), 1);
  held.Release();
  EXPECT_TRUE(patient.FinishesSoon());
  EXPECT_TRUE(served.load());
  EXPECT_EQ(pool.CheckOutOneOfWaiters("db"), 0);
  EXPECT_EQ(pool.DutyStatistics().waitTimeouts, 1u);
}

// --- Validation

TEST_F(ConnectionTest, ObjectThatFailsValidationIsDeletedAndTheCallerGetsAnotherOrANewOne) {
  Options options;
  std::atomic<int> checks{0};
  options.validate = [&](Conn& c) {
    ++checks;
    return !c.broken.load();
  };
  {
    tarnix::Checkout<Conn> one = Get(3, options);
    tarnix::Checkout<Conn> two = Get(3, options);
    tarnix::Checkout<Conn> three = Get(3, options);
    EXPECT_EQ(checks.load(), 0);  // new objects are not validated
    two->broken = true;
    three->broken = true;
    one.Release();
    two.Release();
    three.Release();  // the most recently returned: asked first
  }
  tarnix::Checkout<Conn> got = Get(3, options);
  EXPECT_EQ(got->number, 1);  // three and two failed and were deleted on the way
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(pool.DutyStatistics().validationRejected, 2u);
  got->broken = true;
  got.Release();
  EXPECT_EQ(Get(3, options)->number, 4);  // none left that passes: a new one
  EXPECT_EQ(lives.alive(), 1);
  const tarnix::ConnectionStatistics s = pool.DutyStatistics();
  EXPECT_EQ(s.validationRejected, 3u);
  EXPECT_EQ(s.validationThrew + s.lifetimeEnded + s.idleDeleted + s.discarded, 0u);
}

TEST_F(ConnectionTest, ValidationThatThrowsCountsAsAFailureAndIsLogged) {
  Options options;
  options.validate = [](Conn&) -> bool { throw std::runtime_error("ping timed out"); };
  Get(1, options).Release();
  tarnix_test::LogCapture log;
  EXPECT_EQ(Get(1, options)->number, 2);
  EXPECT_THAT(log.messages(), Contains(HasSubstr("ping timed out")));
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(pool.DutyStatistics().validationThrew, 1u);
  EXPECT_EQ(pool.DutyStatistics().validationRejected, 0u);
}

// --- Lifetime, idle timeout, minimum kept

TEST_F(ConnectionTest, ObjectPastItsLifetimeIsDeletedWhenGivenBackOrFoundFree) {
  Options options;
  options.maxLifetime = 20ms;
  {
    tarnix::Checkout<Conn> c = Get(2, options);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(lives.alive(), 0);  // deleted at the give-back
  EXPECT_EQ(pool.DutyStatistics().lifetimeEnded, 1u);
  {
    const auto start = std::chrono::steady_clock::now();
    Get(2, options).Release();
    const int alive = lives.alive();
    if (std::chrono::steady_clock::now() - start >= 20ms) GTEST_SKIP() << "the machine stalled";
    EXPECT_EQ(alive, 1);  // young: kept
  }
  std::this_thread::sleep_for(25ms);
  EXPECT_EQ(Get(2, options)->number, 3);  // the free one outlived its lifetime
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(pool.DutyStatistics().lifetimeEnded, 2u);
  EXPECT_EQ(pool.DutyStatistics().validationRejected + pool.DutyStatistics().idleDeleted, 0u);
}

TEST_F(ConnectionTest, IdleTimeoutDeletesFreeObjectsButKeepsTheMinimum) {
  Options options;
  options.idleTimeout = 20ms;
  options.minIdle = 1;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<tarnix::Checkout<Conn>> out;
    for (int i = 0; i < 4; ++i) out.push_back(Get(4, options));
  }
  {
    pool.Expire();
    const int alive = lives.alive();
    if (std::chrono::steady_clock::now() - start >= 20ms) GTEST_SKIP() << "the machine stalled";
    EXPECT_EQ(alive, 4);  // not idle long enough
  }
  std::this_thread::sleep_for(25ms);
  pool.Expire();
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(pool.DutyStatistics().idleDeleted, 3u);
  std::this_thread::sleep_for(25ms);
  pool.Expire();
  EXPECT_EQ(lives.alive(), 1);  // the minimum stays, however long it idles
  // A give-back does the same work when the pool's pass is not run.
  {
    tarnix::Checkout<Conn> a = Get(4, options);
    tarnix::Checkout<Conn> b = Get(4, options);
    tarnix::Checkout<Conn> c = Get(4, options);
    b.Release();
    c.Release();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(lives.alive(), 1);
  EXPECT_EQ(pool.DutyStatistics().idleDeleted, 5u);
  EXPECT_EQ(pool.DutyStatistics().lifetimeEnded, 0u);
}

// --- Checkouts held too long

TEST_F(ConnectionTest, CheckoutHeldTooLongIsLoggedOnceNamingItsHolder) {
  Options options;
  options.holdWarning = 20ms;
  const std::string holder = "by thread " + std::to_string(GetMyThreadID());
  tarnix_test::LogCapture log;
  {
    const auto start = std::chrono::steady_clock::now();
    tarnix::Checkout<Conn> c = Get(1, options);
    pool.Expire();
    const bool quiet = log.entries().empty();
    if (std::chrono::steady_clock::now() - start >= 20ms) GTEST_SKIP() << "the machine stalled";
    EXPECT_TRUE(quiet);
    std::this_thread::sleep_for(25ms);
    pool.Expire();
    pool.Expire();
  }  // the give-back says nothing more: already logged
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, TRCLogLevel::Warning);
  EXPECT_THAT(log.entries()[0].message,
              HasSubstr("a checkout of 'db' (object 0) has been held " + holder));
  EXPECT_EQ(pool.DutyStatistics().longHolds, 1u);
  log.Clear();
  {
    tarnix::Checkout<Conn> c = Get(1, options);
    std::this_thread::sleep_for(25ms);
  }  // nobody looked meanwhile: the give-back logs it
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_THAT(log.entries()[0].message, HasSubstr("was held " + holder));
  EXPECT_EQ(pool.DutyStatistics().longHolds, 2u);
  log.Clear();
  // A caller waiting for the name names the holder while it waits.
  {
    tarnix::Checkout<Conn> c = Get(1, options);
    Background waiter(
        [&] { EXPECT_TRUE(pool.TryCheckOutOneOf<Conn>("db", 1, 5s, Connect(), options)); });
    EXPECT_TRUE(Eventually([&] { return !log.entries().empty(); }));
    c.Release();
  }
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("has been held " + holder)));
  EXPECT_EQ(pool.DutyStatistics().longHolds, 3u);
}

// --- Options

TEST_F(ConnectionTest, OptionsAreFixedByTheFirstUseAndCheckedAfterwards) {
  Options first;
  first.maxLifetime = 1h;
  first.validate = [](Conn&) { return true; };
  Get(2, first).Release();
  Options other = first;
  other.maxLifetime = 2h;
  Options noValidation = first;
  noValidation.validate = nullptr;
  Options unfair = first;
  unfair.fair = false;
  Options negative;
  negative.minIdle = -1;
  Options tooMany;
  tooMany.minIdle = 3;
  EXPECT_EQ(CodeOf([&] { static_cast<void>(Get(2, other)); }), Errc::kBadOptions);
  EXPECT_EQ(CodeOf([&] { static_cast<void>(Get(2, noValidation)); }), Errc::kBadOptions);
  EXPECT_EQ(CodeOf([&] { static_cast<void>(Get(2, unfair)); }), Errc::kBadOptions);
  EXPECT_EQ(
      CodeOf([&] { static_cast<void>(pool.CheckOutOneOf<Conn>("other", 2, Connect(), negative)); }),
      Errc::kBadOptions);
  EXPECT_EQ(
      CodeOf([&] { static_cast<void>(pool.CheckOutOneOf<Conn>("other", 2, Connect(), tooMany)); }),
      Errc::kBadOptions);
  EXPECT_TRUE(pool.CheckOutOneOf<Conn>("db", 2, Connect()));  // without options: the name's
  EXPECT_TRUE(Get(2, first));
  EXPECT_EQ(pool.CheckOutOneOfWaiters("never used"), 0);
}

// --- All of it at once

// 16 threads on a limit of 4; validation fails at random, lifetimes and idle timeouts of a few
// milliseconds, discards, hold warnings, expiry passes, and half the threads wait with short
// limits; with fair hand-off and without. Never two holders of one object, never more than 4
// objects alive, every checkout of an untimed caller served, and every object deleted exactly once
// (counted; a second deletion is caught by the sanitizers). With fair hand-off, every waiter
// served in the order the layer queued it, none passed over by a later arrival (the layer's
// own steps, recorded as they happen under the group's mutex and replayed afterwards).
class ConnectionTortureTest : public ConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionTortureTest, EveryDutyAtOnce) {
  constexpr int kLimit = 4;
  constexpr int kRounds = 1500;
  Options options;
  std::atomic<uint32_t> coin{1};
  options.validate = [&](Conn&) {
    uint32_t x = coin.fetch_add(0x9e3779b9u);
    return (x >> 28) != 0;  // fails one time in 16
  };
  options.maxLifetime = 3ms;
  options.idleTimeout = 1ms;
  options.minIdle = 1;
  options.holdWarning = 2ms;
  options.fair = GetParam();
  std::atomic<int> doubleHolds{0};
  std::atomic<int> overLimit{0};
  std::atomic<int> served{0};
  std::atomic<int> timedOut{0};
  RecordSteps record;
  {
    tarnix_test::LogCapture quiet;  // the hold warnings
    tarnix_test::RunThreads(16, [&](int i) {
      unsigned seed = 777u + static_cast<unsigned>(i);
      for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        tarnix::Checkout<Conn> c =
            i % 2 == 0 ? Get(kLimit, options)
                       : pool.TryCheckOutOneOf<Conn>("db", kLimit, 200us, Connect(), options);
        if (!c) {
          ++timedOut;
          continue;
        }
        ++served;
        if (c->inUse.exchange(true)) ++doubleHolds;
        if (lives.alive() > kLimit) ++overLimit;
        if ((seed >> 16) % 8 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 300));
        c->inUse = false;
        if ((seed >> 20) % 32 == 0) c.Discard();
        if (i == 0 && round % 100 == 0) pool.Expire();
      }
    });
  }
  EXPECT_EQ(doubleHolds.load(), 0);
  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_EQ(served.load() + timedOut.load(), 16 * kRounds);
  EXPECT_GE(served.load(), 8 * kRounds);  // every untimed call was served
  EXPECT_GT(lives.destroyed.load(), 0);
  EXPECT_EQ(pool.CheckOutOneOfWaiters("db"), 0);
  EXPECT_LE(lives.alive(), kLimit);
  // Every deletion so far had a cause the pool counted, and every wait that ran out was counted.
  const tarnix::ConnectionStatistics s = pool.DutyStatistics();
  EXPECT_EQ(static_cast<uint64_t>(lives.destroyed.load()),
            s.validationRejected + s.lifetimeEnded + s.idleDeleted + s.discarded);
  EXPECT_GT(s.validationRejected, 0u);
  EXPECT_GT(s.discarded, 0u);
  EXPECT_EQ(s.validationThrew, 0u);
  EXPECT_EQ(s.waitTimeouts, static_cast<uint64_t>(timedOut.load()));
  EXPECT_EQ(s.objects, lives.alive());
  EXPECT_EQ(s.waiting, 0);

  const std::vector<QueueStep>& steps = record.Stop();
  ASSERT_FALSE(steps.empty());
  for (const QueueStep& step : steps) ASSERT_EQ(step.group, steps[0].group);
  if (!options.fair) return;
  int grants = 0;
  EXPECT_THAT(ArrivalOrderFaults(steps, &grants), ::testing::IsEmpty());
  EXPECT_GT(grants, 0) << "no waiter was handed a slot: the run checked no order";
}

INSTANTIATE_TEST_SUITE_P(FairAndNot, ConnectionTortureTest, ::testing::Bool());

}  // namespace
