// CheckOut's per-thread hints (src/layer/checkout-hints.h) are guesses: a hint left over from
// a deleted object, shared by two names with the same key, or left by another Pool's checkout
// of the same name (whose raw entry it remembers) must not change what a checkout hands out
// or refuses; a thread's block of hints goes with the thread, also when a checkout runs after
// the block was freed (from a later thread-exit destructor); and threads never share hints.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"
#include "tarnix/pool.h"

namespace {

struct Session {
  explicit Session(int v) : value(v) {}
  int value;
  std::atomic<int> holders{0};
};

// Names whose hint keys collide (same length, same first and last eight bytes) or that share
// a slot by chance are told apart by the lookup itself, never by the hint.
TEST(CheckoutHintsTest, StaleAndSharedHintsNeverChangeWhatIsHandedOut) {
  tarnix::Pool pool;
  const std::vector<std::string> names = {
      "s",
      "session-01",
      "session-02",
      std::string("prefix--") + std::string(40, 'a') + "--suffix",
      std::string("prefix--") + std::string(40, 'b') + "--suffix",  // same key as the one above
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < names.size(); ++i) {
      const int expected = static_cast<int>(100 * round + i);
      auto session =
          pool.CheckOut<Session>(names[i], [&] { return std::make_unique<Session>(expected); });
      EXPECT_EQ(session->value, expected) << names[i] << ", round " << round;
      // Deleted: the hint of this name now names freed memory, and the next round's
      // checkout builds a new object (with a new value) in its place.
      session.Discard();
    }
  }
  // Kept objects: every name hands out its own, whatever its slot last held.
  for (size_t i = 0; i < names.size(); ++i) {
    static_cast<void>(pool.CheckOut<Session>(
        names[i], [&] { return std::make_unique<Session>(static_cast<int>(i)); }));
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto session = pool.CheckOut<Session>(names[i], [] { return std::make_unique<Session>(-1); });
      EXPECT_EQ(session->value, static_cast<int>(i)) << names[i];
    }
  }
}

// A hint remembers the raw entry of the pool that filled it: another pool's checkout of the
// same name on the same thread must get its own object, not the entry of the first one (which
// would hand out the first pool's object, held by nobody's lease), and a pool made after
// another was destroyed must not touch that pool's entries (ASan reports the use after free).
TEST(CheckoutHintsTest, EachPoolHandsOutItsOwnObjectOfANameThatAnotherPoolHasToo) {
  const std::string name = "session-01";
  auto first = std::make_unique<tarnix::Pool>();
  for (int generation = 0; generation < 3; ++generation) {
    auto second = std::make_unique<tarnix::Pool>();
    for (int round = 0; round < 3; ++round) {
      // Hits after the first round: each fills the thread's hint for the name in turn.
      for (int which : {1, 2}) {
        tarnix::Pool& pool = which == 1 ? *first : *second;
        auto session =
            pool.CheckOut<Session>(name, [&] { return std::make_unique<Session>(which); });
        EXPECT_EQ(session->value, which) << "round " << round;
        EXPECT_EQ(session->holders.fetch_add(1), 0);
        session->holders.fetch_sub(1);
      }
    }
    // Held in one pool, the name is free in the other, and refused to its holder in the first.
    auto held = first->CheckOut<Session>(name, [] { return std::make_unique<Session>(-1); });
    auto other = second->CheckOut<Session>(name, [] { return std::make_unique<Session>(-1); });
    EXPECT_EQ(held->value, 1);
    EXPECT_EQ(other->value, 2);
    try {
      static_cast<void>(
          first->CheckOut<Session>(name, [] { return std::make_unique<Session>(-1); }));
      ADD_FAILURE() << "a second checkout of a held name was handed out";
    } catch (const tarnix::PoolError& e) {
      EXPECT_EQ(e.code(), tarnix::Errc::kAlreadyHeld);
    }
    other.Release();
    held.Release();
    // `second` goes here with its entries; the next generation's pool must not use them.
  }
}

// A name this thread holds is refused on the hint's way too: the hint is filled by a hit, so
// the checkout that finds the name held goes through the remembered entry.
TEST(CheckoutHintsTest, AHeldNameIsRefusedThroughTheRememberedEntry) {
  tarnix::Pool pool;
  for (int i = 0; i < 3; ++i) {  // a build, then hits that fill the hint
    static_cast<void>(pool.CheckOut<Session>("db", [] { return std::make_unique<Session>(5); }));
  }
  auto held = pool.CheckOut<Session>("db", [] { return std::make_unique<Session>(-1); });
  EXPECT_EQ(held->value, 5);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      static_cast<void>(pool.CheckOut<Session>("db", [] { return std::make_unique<Session>(-1); }));
      ADD_FAILURE() << "a second checkout of a held name was handed out";
    } catch (const tarnix::PoolError& e) {
      EXPECT_EQ(e.code(), tarnix::Errc::kAlreadyHeld);
    }
  }
  held.Release();
  EXPECT_EQ(pool.CheckOut<Session>("db", [] { return std::make_unique<Session>(-1); })->value, 5);
}

// Two names with one hint key: the hint of the first, whose name another thread holds, is
// tried for the second and must not be waited for (the second is free). Waiting there would
// also close a cycle the host never made: here the holder of the first lets it go only once
// the second was checked out, and the watchdog reports the hang.
TEST(CheckoutHintsTest, AHintOfAnotherNameThatIsHeldIsNotWaitedFor) {
  tarnix::Pool pool;
  const std::string first = std::string("prefix--") + std::string(40, 'a') + "--suffix";
  const std::string second = std::string("prefix--") + std::string(40, 'b') + "--suffix";
  // 1: thread 0's hint is the first name's; 2: thread 1 holds it; 3: thread 0 has the second.
  std::atomic<int> step{0};
  tarnix_test::RunThreads(
      2,
      [&](int thread) {
        if (thread == 0) {
          for (int i = 0; i < 3; ++i) {  // a build, then hits that fill the hint
            static_cast<void>(
                pool.CheckOut<Session>(first, [] { return std::make_unique<Session>(1); }));
          }
          step.store(1);
          while (step.load() < 2) std::this_thread::yield();
          auto session =
              pool.CheckOut<Session>(second, [] { return std::make_unique<Session>(2); });
          EXPECT_EQ(session->value, 2);
          step.store(3);
        } else {
          while (step.load() < 1) std::this_thread::yield();
          auto held = pool.CheckOut<Session>(first, [] { return std::make_unique<Session>(-1); });
          EXPECT_EQ(held->value, 1);
          step.store(2);
          while (step.load() < 3) std::this_thread::yield();
        }
      },
      std::chrono::milliseconds(5000));
}

// The same with the first name held by the checking thread itself: its remembered entry is
// this thread's, but not the second name's, so the second is handed out, not refused as held;
// and the first is still refused.
TEST(CheckoutHintsTest, AHintOfAnotherNameThatThisThreadHoldsDoesNotRefuseTheName) {
  tarnix::Pool pool;
  const std::string first = std::string("prefix--") + std::string(40, 'a') + "--suffix";
  const std::string second = std::string("prefix--") + std::string(40, 'b') + "--suffix";
  static_cast<void>(pool.CheckOut<Session>(first, [] { return std::make_unique<Session>(1); }));
  auto held = pool.CheckOut<Session>(first, [] { return std::make_unique<Session>(-1); });
  EXPECT_EQ(held->value, 1);                 // a hit: the hint now remembers the first name's entry
  for (int round = 0; round < 2; ++round) {  // a build, then a hit
    auto session = pool.CheckOut<Session>(second, [] { return std::make_unique<Session>(2); });
    EXPECT_EQ(session->value, 2);
  }
  try {
    static_cast<void>(pool.CheckOut<Session>(first, [] { return std::make_unique<Session>(-1); }));
    ADD_FAILURE() << "a second checkout of a held name was handed out";
  } catch (const tarnix::PoolError& e) {
    EXPECT_EQ(e.code(), tarnix::Errc::kAlreadyHeld);
  }
}

// A pthread key made after the library's own runs its destructor after the library freed the
// thread's hints; a checkout there must make a fresh block (which the library's key frees in
// the next round of destructors) and not write into the freed one. ASan reports the use after
// free, LeakSanitizer the block that nobody freed.
tarnix::Pool* g_pool = nullptr;
std::atomic<int> g_lateCheckouts{0};

void CheckOutAtExit(void* /*value*/) {
  auto session = g_pool->CheckOut<Session>("late", [] { return std::make_unique<Session>(7); });
  if (session->value == 7) g_lateCheckouts.fetch_add(1);
}

TEST(CheckoutHintsTest, ACheckoutFromALaterThreadExitDestructorGetsAFreshBlock) {
  tarnix::Pool pool;
  g_pool = &pool;
  // The library's key exists from the first checkout on: the test's key comes after it.
  static_cast<void>(pool.CheckOut<Session>("first", [] { return std::make_unique<Session>(1); }));
  pthread_key_t late;
  ASSERT_EQ(pthread_key_create(&late, CheckOutAtExit), 0);
  for (int i = 0; i < 4; ++i) {
    std::thread([&] {
      static_cast<void>(
          pool.CheckOut<Session>("early", [] { return std::make_unique<Session>(2); }));
      pthread_setspecific(late, &late);
    }).join();
  }
  EXPECT_EQ(g_lateCheckouts.load(), 4);
  pthread_key_delete(late);
  g_pool = nullptr;
}

// Many threads on a few names, with objects deleted and rebuilt under them: every checkout is
// alone on its object (TSan reports any hint shared between threads).
TEST(CheckoutHintsTest, ThreadsKeepTheirOwnHintsWhileObjectsComeAndGo) {
  tarnix::Pool pool;
  constexpr int kNames = 8;
  std::atomic<int> overlaps{0};
  tarnix_test::RunThreads(8, [&](int thread) {
    for (int i = 0; i < 4000; ++i) {
      const std::string name = "session-" + std::to_string((i * 7 + thread) % kNames);
      auto session = pool.CheckOut<Session>(name, [] { return std::make_unique<Session>(0); });
      if (session->holders.fetch_add(1) != 0) overlaps.fetch_add(1);
      ++session->value;
      session->holders.fetch_sub(1);
      if (i % 97 == thread) session.Discard();
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
