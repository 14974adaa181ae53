// A give-back by object first tries the entry that the returning thread took the object out of
// (the store's note of it), and takes it only where the object's name table would lead too:
// an object filed under a second name goes back by that name, as before; and a thread that
// takes shares and gives them back while expiry passes delete the objects and new ones are
// filed under the name (at the same addresses, often) always ends in an outcome the pool
// allows, with nothing read after it was freed (AddressSanitizer) and no race (TSan). A filing
// cut short between the entry's new object and its name-table element (a second GetObject call
// that throws or answers another object) leaves the entry not taken for that object: its
// give-back by the thread that took it out is refused as the name table refuses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <type_traits>

#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/threads.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using testing::Contains;

// How GetObject calls after the first one go wrong.
enum class Quirk { kThrows, kAnswersAnother };

struct SecondAnswerFault {};

// An object holder that answers `first` to its first GetObject and then throws or answers `other`:
// ShareAndUnlock, Put and Register store the first answer in the entry and file the second.
template <class Base, class Object>
class QuirkySpec : public Base {
 public:
  QuirkySpec(Object* first, Object* other, Quirk quirk)
      : first_(first), other_(other), quirk_(quirk) {}
  RPResult SetObject(Object* /*object*/) override { return RP_SUCCESS; }
  RPResult DetachObject() override { return RP_SUCCESS; }
  Object* GetObject() override {
    if (calls_++ == 0) return first_;
    if (quirk_ == Quirk::kThrows) throw SecondAnswerFault{};
    return other_;
  }

 private:
  Object* first_;
  Object* other_;
  Quirk quirk_;
  int calls_ = 0;
};

const char* QuirkName(Quirk quirk) {
  return quirk == Quirk::kThrows ? "second GetObject throws" : "second GetObject answers another";
}

// Whether `name`, which the calling thread holds, stays held against another thread's try.
bool StaysHeld(ResourcePool& pool, const char* name) {
  RPResult probed = RP_FAILURE;
  RunThreads(1, [&](int) {
    UniqueHolder probe;
    const TimeValue past{0, 0};
    probed = pool.LockThenGet(probe, name, &past);
    if (probed == RP_SUCCESS) pool.ReturnAndUnlock(probe);
    if (probed == RP_NOT_PRESENT) pool.GiveUpLock(name);
  });
  return probed == RP_TIMEOUT;
}

// The two kinds whose filing can be cut short, each with its calls and the refusal of the
// give-back by the thread that took the object out.
struct ShareKind {
  using Object = ReadOnlyPoolable;
  using Spec = RPReadOnlyPoolableSpec;
  using Holder = ReadOnlyHolder;
  using Counted = CountedReadOnly;
  static constexpr const char* kName = "a";
  // The name's entry is named for `holder`'s object: its element refers to the entry.
  static void File(ResourcePool& pool, Holder& holder) {
    ASSERT_EQ(pool.Put(holder, kName), RP_SUCCESS);
  }
  static RPResult FileAgain(ResourcePool& pool, Spec& spec) {
    return pool.ShareAndUnlock(spec, kName);
  }
  static RPResult Take(ResourcePool& pool, Holder& holder) { return pool.GetOrLock(holder, kName); }
  static constexpr RPResult kGiveBack = RP_FAILURE;
  static RPResult GiveBack(ResourcePool& pool, Holder& holder) { return pool.Forget(holder); }
  static LogEntry Refusal() {
    return Error("ResourcePool::Return", "Can't return nonexistent resource.\n");
  }
  // Not detached: the share was not given back.
  static void CheckRefused(ResourcePool&, Holder& holder, Object* object) {
    EXPECT_EQ(holder.held(), object);
  }
};

struct CheckoutKind {
  using Object = RWUniquePoolable;
  using Spec = RPRWUniquePoolableSpec;
  using Holder = UniqueHolder;
  using Counted = CountedUnique;
  static constexpr const char* kName = "u";
  static void File(ResourcePool& pool, Holder& holder) {
    ASSERT_EQ(pool.Register(holder, kName), RP_SUCCESS);
    ASSERT_EQ(pool.ReturnAndUnlock(holder), RP_SUCCESS);
  }
  // Leaves the name held by this thread, which takes the object out again.
  static RPResult FileAgain(ResourcePool& pool, Spec& spec) { return pool.Register(spec, kName); }
  static RPResult Take(ResourcePool& pool, Holder& holder) {
    return pool.LockThenGet(holder, kName);
  }
  // The object's name is none of "u": the give-back takes the entry of the empty name and
  // finds no such object there.
  static constexpr RPResult kGiveBack = RP_SUCCESS;
  static RPResult GiveBack(ResourcePool& pool, Holder& holder) {
    return pool.ReturnAndUnlock(holder);
  }
  static LogEntry Refusal() {
    return Error("ResourcePool::ReturnAndUnlock", "Object at different address when returned.\n");
  }
  static void CheckRefused(ResourcePool& pool, Holder&, Object*) {
    EXPECT_TRUE(StaysHeld(pool, kName));
  }
};

struct KindNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same<T, ShareKind>::value ? "Share" : "Checkout";
  }
};

template <class Kind>
class RecentEntryCutShortTest : public ::testing::Test {};
using Kinds = ::testing::Types<ShareKind, CheckoutKind>;
TYPED_TEST_SUITE(RecentEntryCutShortTest, Kinds, KindNames);

// A share (ShareAndUnlock) or a checkout (Register) whose second GetObject throws or answers
// another object: the entry holds the first answer, whose element is never filed to it.
TYPED_TEST(RecentEntryCutShortTest, GiveBackByItsTakerIsRefusedAsTheNameTableRefusesIt) {
  using Kind = TypeParam;
  for (Quirk quirk : {Quirk::kThrows, Quirk::kAnswersAnother}) {
    SCOPED_TRACE(QuirkName(quirk));
    LogCapture log;
    Tally tally;
    auto* before = new typename Kind::Counted(&tally);
    auto* object = new typename Kind::Counted(&tally);
    auto* other = new typename Kind::Counted(&tally);
    {
      ResourcePool pool;
      typename Kind::Holder depositor(before);
      Kind::File(pool, depositor);
      if (testing::Test::HasFatalFailure()) return;
      QuirkySpec<typename Kind::Spec, typename Kind::Object> builder(object, other, quirk);
      if (quirk == Quirk::kThrows) {
        EXPECT_THROW(Kind::FileAgain(pool, builder), SecondAnswerFault);  // the name stays held
      } else {
        ASSERT_EQ(Kind::FileAgain(pool, builder), RP_SUCCESS);
      }
      typename Kind::Holder taker;
      ASSERT_EQ(Kind::Take(pool, taker), RP_SUCCESS);
      ASSERT_EQ(taker.held(), object);
      log.Clear();
      EXPECT_EQ(Kind::GiveBack(pool, taker), Kind::kGiveBack);
      EXPECT_THAT(log.entries(), Contains(Kind::Refusal()));
      Kind::CheckRefused(pool, taker, object);
    }
    // The pool deleted the object the name holds; the others stayed the caller's.
    EXPECT_EQ(tally.destroyed.load(), 1);
    delete before;
    delete other;
  }
}

TEST(RecentEntryTest, ExclusiveGiveBackGoesByTheObjectsNameAfterItWasFiledUnderAnother) {
  LogCapture log;
  Tally tally;
  ResourcePool pool;
  auto* object = new CountedUnique(&tally);
  UniqueHolder spec;
  for (const char* name : {"first", "second"}) {
    ASSERT_EQ(pool.LockThenGet(spec, name), RP_NOT_PRESENT);
    spec.Hold(object);
    ASSERT_EQ(pool.Register(spec, name), RP_SUCCESS);
    ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  }
  // Checked out of "first" by this thread; the object's name is "second" now, so the
  // give-back takes and lets go of "second", and "first" stays held.
  ASSERT_EQ(pool.LockThenGet(spec, "first"), RP_SUCCESS);
  ASSERT_EQ(spec.held(), object);
  ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  EXPECT_TRUE(StaysHeld(pool, "first"));
  // "first" gets an object of its own, so that each object is filed under one name at the end.
  auto* own = new CountedUnique(&tally);
  spec.Hold(own);
  ASSERT_EQ(pool.Register(spec, "first"), RP_SUCCESS);
  ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
}

TEST(RecentEntryTest, SharesGivenBackByTheirTakerWhileExpiryPassesDeleteAndNamesAreRefiled) {
  constexpr int kRounds = 300;
  const std::string name = "refiled-" + std::string(40, 'n');
  LogCapture log;
  Tally tally;
  ResourcePool pool;
  std::atomic<bool> done{false};
  int outcomes[2] = {0, 0};  // [0]: the share came back, [1]: the object was gone already
  RunThreads(2, [&](int i) {
    if (i == 1) {
      while (!done.load()) pool.AgeReadOnly();
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      auto* object = new CountedReadOnly(&tally, round);
      ReadOnlyHolder depositor(object);
      ASSERT_EQ(pool.Put(depositor, name.c_str()), RP_SUCCESS);
      ReadOnlyHolder reader;
      ASSERT_EQ(pool.GetOrLock(reader, name.c_str()), RP_SUCCESS);  // not expired yet
      // From here a pass may delete it at any moment (with the share out), and the next
      // round may file a new object at its address.
      object->expired = true;
      const RPResult returned = pool.Forget(reader);
      ASSERT_TRUE(returned == RP_SUCCESS || returned == RP_FAILURE) << returned;
      ++outcomes[returned == RP_SUCCESS ? 0 : 1];
      while (tally.destroyed.load() != round + 1) pool.AgeReadOnly();
    }
    done = true;
  });
  EXPECT_EQ(tally.alive(), 0);
  EXPECT_GT(outcomes[0] + outcomes[1], 0);
}

}  // namespace
}  // namespace tarnix_test
