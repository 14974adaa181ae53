// The typed layer's give-backs through what a lease remembers instead of a lookup by name: a
// scratch object goes back to the stack it came from only while that stack still serves its
// name (a removal, and the reuse of the freed entry by another name, send it to its own name),
// under the name it was borrowed by; a checkout of a name the thread holds is refused, whatever
// the order the holds end in, the name's length or the form it was given in, and whichever way
// the thread came to hold it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mocks.h"
#include "support/pool_error.h"
#include "tarnix/pool.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::CodeOf;

using tarnix::Errc;
using tarnix::PoolError;

// Each case empties the name's stack between the Borrow and the give-back in its own way; the
// object must come back under "buf" and never under "other".
struct RemovalCase {
  const char* label;
  std::function<void(ResourcePool&)> between;
};

TEST(ScratchGiveBackTest, GoesToItsOwnNameAfterTheStackWasRemovedOrReused) {
  const std::vector<RemovalCase> cases = {
      {"nothing in between", [](ResourcePool&) {}},
      {"name removed", [](ResourcePool& raw) { raw.DeleteRWScratchMatching("buf"); }},
      {"name removed, entry reused by another name",
       [](ResourcePool& raw) {
         raw.DeleteRWScratchMatching("buf");
         tarnix_test::ScratchHolder none;
         raw.Put(none, "other");  // files "other", on the spare entry "buf" left
       }},
      {"name removed and filed again",
       [](ResourcePool& raw) {
         raw.DeleteRWScratchMatching("buf");
         tarnix_test::ScratchHolder none;
         raw.Put(none, "other");
         raw.Put(none, "buf");
       }},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.label);
    tarnix::Pool pool;
    const int* first = nullptr;
    {
      auto lease = pool.Borrow<int>("buf", [] { return 1; });
      first = &*lease;
      c.between(pool.raw());
    }
    bool otherBuilt = false;
    auto other = pool.Borrow<int>("other", [&] {
      otherBuilt = true;
      return 2;
    });
    EXPECT_TRUE(otherBuilt);
    bool built = false;
    auto again = pool.Borrow<int>("buf", [&] {
      built = true;
      return 3;
    });
    EXPECT_FALSE(built);
    EXPECT_EQ(&*again, first);
    EXPECT_EQ(*again, 1);
  }
}

TEST(ScratchGiveBackTest, AnObjectMovedToAnotherNameGoesBackUnderTheNameItWasBorrowedBy) {
  tarnix::Pool pool;
  const int* moved = nullptr;
  {
    auto lease = pool.Borrow<int>("a", [] { return 1; });
    moved = &*lease;
  }
  // Through the raw interface, from "a" to "b".
  tarnix_test::ScratchHolder holder;
  ASSERT_EQ(pool.raw().Get(holder, "a"), RP_SUCCESS);
  ASSERT_EQ(pool.raw().Put(holder, "b"), RP_SUCCESS);
  {
    auto lease = pool.Borrow<int>("b", [] { return 2; });
    EXPECT_EQ(&*lease, moved);
  }
  bool builtA = false;
  auto a = pool.Borrow<int>("a", [&] {
    builtA = true;
    return 3;
  });
  EXPECT_TRUE(builtA);  // it went back to "b", not to the stack it was built for
  auto b = pool.Borrow<int>("b", [] { return 4; });
  EXPECT_EQ(&*b, moved);
}

TEST(ScratchGiveBackTest, NamesWithoutATerminatorAndLongNamesGoBackWhereTheyCameFrom) {
  tarnix::Pool pool;
  const std::string text = "prefix-" + std::string(100, 'x') + "-suffix";
  for (const std::string_view name : {std::string_view(text).substr(0, 7),  // "prefix-"
                                      std::string_view(text)}) {
    const int* first = nullptr;
    {
      auto lease = pool.Borrow<int>(name, [] { return 1; });
      first = &*lease;
    }
    auto again = pool.Borrow<int>(std::string(name), [] { return 2; });
    EXPECT_EQ(&*again, first);
  }
}

TEST(CheckoutRecordTest, EachHoldEndsByItselfInAnyOrder) {
  tarnix::Pool pool;
  tarnix::Pool otherPool;
  const std::string longName(300, 'n');
  const std::string text = "shortname-and-more";
  const std::string_view unterminated = std::string_view(text).substr(0, 9);  // "shortname"
  auto a = pool.CheckOut<int>("a", [] { return 1; });
  auto l = pool.CheckOut<int>(longName, [] { return 2; });
  auto u = pool.CheckOut<int>(unterminated, [] { return 3; });
  auto g1 = pool.CheckOutOneOf<int>("g", 2, [] { return 4; });
  // The same names in another pool are not held.
  EXPECT_NO_THROW(static_cast<void>(otherPool.CheckOut<int>(longName, [] { return 5; })));
  EXPECT_NO_THROW(static_cast<void>(otherPool.CheckOut<int>("shortname", [] { return 5; })));

  // True when a checkout of `name` is refused as held (one that is not goes back at once).
  auto refused = [&](const std::string& name) {
    try {
      static_cast<void>(pool.CheckOut<int>(name, [] { return 9; }));
    } catch (const PoolError& e) {
      EXPECT_EQ(e.code(), Errc::kAlreadyHeld);
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refused("a"));
  EXPECT_TRUE(refused(longName));
  EXPECT_TRUE(refused("shortname"));
  EXPECT_FALSE(refused(longName.substr(1)));  // a name that only starts alike is not held

  l.Release();  // from the middle of the record
  EXPECT_TRUE(refused("a"));
  EXPECT_TRUE(refused("shortname"));
  EXPECT_FALSE(refused(longName));
  auto g2 = pool.CheckOutOneOf<int>("g", 2, [] { return 6; });
  EXPECT_EQ(CodeOf([&] { static_cast<void>(pool.CheckOutOneOf<int>("g", 2, [] { return 7; })); }),
            Errc::kAlreadyHeld);
  g1.Release();
  {
    auto g3 = pool.CheckOutOneOf<int>("g", 2, [] { return 8; });  // one of two is out again
    EXPECT_TRUE(refused("a"));
  }
  a.Release();
  EXPECT_FALSE(refused("a"));
  EXPECT_TRUE(refused("shortname"));
  u.Release();
  EXPECT_FALSE(refused("shortname"));
}

TEST(CheckoutRecordTest, AMovedCheckoutEndsTheHoldItWasNotedWith) {
  tarnix::Pool pool;
  tarnix::Checkout<int> moved;
  {
    auto lease = pool.CheckOut<int>("m", [] { return 1; });
    moved = std::move(lease);
  }
  EXPECT_EQ(CodeOf([&] { static_cast<void>(pool.CheckOut<int>("m", [] { return 2; })); }),
            Errc::kAlreadyHeld);
  moved.Release();
  auto again = pool.CheckOut<int>("m", [] { return 3; });
  EXPECT_EQ(*again, 1);
}

TEST(CheckoutRecordTest, AFactoryAskingForTheExclusiveNameItBuildsIsRefused) {
  tarnix::Pool pool;
  Errc inner = Errc::kRefused;
  auto lease = pool.CheckOut<int>("self", [&] {
    inner = CodeOf([&] { static_cast<void>(pool.CheckOut<int>("self", [] { return 2; })); });
    // Another name is fine from inside the build.
    auto other = pool.CheckOut<int>("other", [] { return 3; });
    return 1;
  });
  EXPECT_EQ(inner, Errc::kAlreadyHeld);
  EXPECT_EQ(*lease, 1);
  auto other = pool.CheckOut<int>("other", [] { return 4; });
  EXPECT_EQ(*other, 3);
}

// The raw pool's entry lock, not a record of the layer's, says what the thread holds: a name
// it holds through the raw interface, or through a checkout of an earlier layer over the same
// raw pool that was never given back, is refused too, instead of being handed out a second
// time.
TEST(CheckoutRecordTest, ANameHeldOtherwiseThanThroughThisLayerIsRefusedToo) {
  ResourcePool raw;
  tarnix::Checkout<int> lost;
  {
    tarnix::Pool earlier(raw);
    lost = earlier.CheckOut<int>("lost", [] { return 1; });
  }
  tarnix::Pool pool(raw);
  EXPECT_EQ(CodeOf([&] { static_cast<void>(pool.CheckOut<int>("lost", [] { return 2; })); }),
            Errc::kAlreadyHeld);

  tarnix_test::UniqueHolder spec;
  ASSERT_EQ(raw.LockThenGet(spec, "raw"), RP_NOT_PRESENT);  // this thread holds the name
  EXPECT_EQ(CodeOf([&] { static_cast<void>(pool.CheckOut<int>("raw", [] { return 3; })); }),
            Errc::kAlreadyHeld);
  EXPECT_EQ(CodeOf([&] {
              static_cast<void>(
                  pool.TryCheckOut<int>("raw", std::chrono::milliseconds(0), [] { return 3; }));
            }),
            Errc::kAlreadyHeld);
  ASSERT_EQ(raw.GiveUpLock("raw"), RP_SUCCESS);
  auto lease = pool.CheckOut<int>("raw", [] { return 4; });
  EXPECT_EQ(*lease, 4);
  lost.Release();  // refused (its layer is gone): nothing is touched
}

}  // namespace
