// Checked mode: each misuse it looks for is logged with the name and the thread id, a double
// scratch Put is refused, and with the mode off the same calls log nothing new.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// One misuse: what the pool is made to do, and the warning or error checked mode logs.
struct Misuse {
  const char* label;
  std::function<void(ResourcePool& pool, Tally& tally)> run;
  const char* origin;
  const char* text;  // a part of the message; the name and the thread id are checked too
  const char* name;
};

void PrintTo(const Misuse& m, std::ostream* os) { *os << m.label; }

// Files an object that expires at the next pass, with one share kept by `spec`.
CountedReadOnly* FileShared(ResourcePool& pool, Tally& tally, ReadOnlyHolder& spec,
                            const char* name) {
  auto* object = new CountedReadOnly(&tally);
  EXPECT_EQ(RP_NOT_PRESENT, pool.GetOrLock(spec, name));
  spec.Hold(object);
  EXPECT_EQ(RP_SUCCESS, pool.ShareAndUnlock(spec, name));
  return object;
}

const Misuse kMisuses[] = {
    {"AcquireAHeldExclusiveName",
     [](ResourcePool& pool, Tally&) {
       UniqueHolder ex;
       ASSERT_EQ(RP_NOT_PRESENT, pool.LockThenGet(ex, "session"));
       ASSERT_EQ(RP_NOT_PRESENT, pool.LockThenGet(ex, "session"));  // allowed: held already
       ASSERT_EQ(RP_SUCCESS, pool.Register(ex, "session"));
       ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(ex));
     },
     "ResourcePool::LockThenGet", "which it already holds", "'session'"},
    {"AcquireAHeldReadOnlyName",
     [](ResourcePool& pool, Tally&) {
       ReadOnlyHolder ro;
       ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(ro, "catalog"));
       ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(ro, "catalog"));
       ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("catalog"));
     },
     "ResourcePool::GetOrLock", "which it already holds", "'catalog'"},
    {"ShareAndUnlockWithoutHolding",
     [](ResourcePool& pool, Tally& tally) {
       ReadOnlyHolder ro(new CountedReadOnly(&tally));
       ASSERT_EQ(RP_SUCCESS, pool.ShareAndUnlock(ro, "catalog"));
       ASSERT_EQ(RP_SUCCESS, pool.Forget(ro));
     },
     "ResourcePool::ShareAndUnlock", "which it does not hold", "'catalog'"},
    {"RemoveLockWithoutHolding",
     [](ResourcePool& pool, Tally&) { ASSERT_EQ(RP_SUCCESS, pool.RemoveLock("catalog")); },
     "ResourcePool::RemoveLock", "which it does not hold", "'catalog'"},
    {"ReturnAndUnlockWithoutHolding",
     [](ResourcePool& pool, Tally& tally) {
       UniqueHolder ex;
       ASSERT_EQ(RP_NOT_PRESENT, pool.LockThenGet(ex, "session"));
       auto* object = new CountedUnique(&tally);
       ex.Hold(object);
       ASSERT_EQ(RP_SUCCESS, pool.Register(ex, "session"));
       ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(ex));
       ex.Hold(object);
       ASSERT_EQ(RP_SUCCESS, pool.ReturnAndUnlock(ex));  // the same object once more
     },
     "ResourcePool::ReturnAndUnlock", "which it does not hold", "'session'"},
    {"ShareCountBelowZero",
     [](ResourcePool& pool, Tally& tally) {
       ReadOnlyHolder ro(new CountedReadOnly(&tally));
       ASSERT_EQ(RP_SUCCESS, pool.Put(ro, "catalog"));  // no share
       ASSERT_EQ(RP_SUCCESS, pool.Forget("catalog"));
     },
     "ResourcePool::Forget(name)", "below zero (-1)", "'catalog'"},
    {"ExpiryDeletesAnObjectWithSharesOut",
     [](ResourcePool& pool, Tally& tally) {
       ReadOnlyHolder reader;
       ReadOnlyHolder trigger;
       CountedReadOnly* shared = FileShared(pool, tally, reader, "catalog");
       FileShared(pool, tally, trigger, "other");
       shared->expired = true;
       ASSERT_EQ(RP_SUCCESS, pool.ForgetAndAge(trigger));  // reader still holds a share
     },
     "ResourcePool::ForgetAndAge", "with 1 shares out", "'catalog'"},
};

std::string Me() { return "thread " + std::to_string(GetMyThreadID()); }
std::string MeCapital() { return "Thread " + std::to_string(GetMyThreadID()); }

class CheckedModeTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(CheckedModeTest, TheMisuseIsLoggedWithNameAndThreadOnlyWhenOn) {
  const Misuse& m = GetParam();
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    LogCapture log;
    Tally tally;
    {
      ResourcePool pool;
      pool.SetCheckedMode(checked);
      m.run(pool, tally);
      std::vector<LogEntry> found;
      for (const LogEntry& e : log.entries()) {
        if (e.origin == m.origin && e.message.find(m.text) != std::string::npos) {
          found.push_back(e);
        }
      }
      if (!checked) {
        EXPECT_TRUE(found.empty());
        continue;
      }
      ASSERT_EQ(1u, found.size()) << ::testing::PrintToString(log.entries());
      EXPECT_THAT(found[0].message, HasSubstr(m.name));
      const bool capital = found[0].message.find(MeCapital()) != std::string::npos;
      EXPECT_TRUE(capital || found[0].message.find(Me()) != std::string::npos) << found[0].message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Misuses, CheckedModeTest, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.label); });

// A scratch object put while it is already stacked: refused in checked mode, so it is handed
// out once and deleted once; a Get takes it off the books, so putting it back is fine.
TEST(CheckedScratchTest, ADoublePutIsRefusedAndTheObjectStaysStackedOnce) {
  LogCapture log;
  Tally tally;
  {
    ResourcePool pool;
    pool.SetCheckedMode(true);
    auto* object = new CountedScratch(&tally);
    ScratchHolder spec(object);
    ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "buf"));
    spec.Hold(object);
    EXPECT_EQ(RP_FAILURE, pool.Put(spec, "buf"));
    EXPECT_EQ(nullptr, spec.held());  // detached, as after any Put
    spec.Hold(object);
    EXPECT_EQ(RP_FAILURE, pool.Put(spec, "other-name"));

    ScratchHolder taker;
    ASSERT_EQ(RP_SUCCESS, pool.Get(taker, "buf"));
    EXPECT_EQ(object, taker.held());
    EXPECT_EQ(RP_EMPTY, pool.Get(taker, "buf"));  // stacked once only
    EXPECT_EQ(RP_EMPTY, pool.Get(taker, "other-name"));
    taker.Hold(object);
    EXPECT_EQ(RP_SUCCESS, pool.Put(taker, "buf"));  // taken, so back it goes
  }
  EXPECT_EQ(1, tally.destroyed.load());  // deleted once, by the teardown
  int refusals = 0;
  for (const LogEntry& e : log.entries()) {
    if (e.level != TRCLogLevel::NonFatalError) continue;
    ++refusals;
    EXPECT_EQ("ResourcePool::Put", e.origin);
    EXPECT_THAT(e.message, AllOf(HasSubstr("already stacked under 'buf'"), HasSubstr(MeCapital())));
  }
  EXPECT_EQ(2, refusals);
}

// A pattern removal deletes the stacked objects: a new object at a deleted one's address is
// not taken for a stacked one.
TEST(CheckedScratchTest, ObjectsOfARemovedNameAreForgotten) {
  LogCapture log;
  Tally tally;
  ResourcePool pool;
  pool.SetCheckedMode(true);
  ScratchHolder spec(new CountedScratch(&tally));
  ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "buf-1"));
  pool.DeleteRWScratchMatching("buf");
  for (int i = 0; i < 100; ++i) {  // the allocator often hands the same address back
    auto* object = new CountedScratch(&tally);
    spec.Hold(object);
    ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "buf-2"));
    ASSERT_EQ(RP_SUCCESS, pool.Get(spec, "buf-2"));
    delete spec.held();
  }
  EXPECT_TRUE(log.entries().empty()) << ::testing::PrintToString(log.entries());
}

// A scratch object whose memory comes from a one-block recycler: operator new hands back the
// block that operator delete took last, so a new object lands at a just-deleted one's address.
// The second deletion of a removal runs `onSecondDeletion`, after the first one's memory went
// back.
class Recycled : public RWScratchPoolable {
 public:
  static void* operator new(size_t size) {
    if (void* block = recycled.exchange(nullptr)) return block;
    return ::operator new(size);
  }
  static void operator delete(void* block) {
    if (void* older = recycled.exchange(block)) ::operator delete(older);
  }
  ~Recycled() override {
    if (++deletions == 2 && onSecondDeletion) onSecondDeletion();
  }

  static inline std::atomic<void*> recycled{nullptr};
  static inline std::atomic<int> deletions{0};
  static inline std::function<void()> onSecondDeletion;
};

// While a pattern removal deletes its objects one after another, another thread puts a new
// object that sits at the address of one already deleted: it is taken and stacked, not
// refused as "already stacked" and left owned by nobody.
TEST(CheckedScratchTest, ANewObjectAtADeletedOnesAddressIsTakenWhileTheRemovalGoesOn) {
  LogCapture log;
  ResourcePool pool;
  pool.SetCheckedMode(true);
  Recycled::deletions = 0;
  ScratchHolder spec(new Recycled);
  ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "tmp-1"));
  spec.Hold(new Recycled);
  ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "tmp-2"));
  RWScratchPoolable* reborn = nullptr;
  RPResult put = RP_FAILURE;
  Recycled::onSecondDeletion = [&] {
    std::thread other([&] {
      reborn = new Recycled;
      ScratchHolder mine(reborn);
      put = pool.Put(mine, "fresh");
    });
    other.join();
  };
  pool.DeleteRWScratchMatching("tmp");
  Recycled::onSecondDeletion = nullptr;
  EXPECT_EQ(2, Recycled::deletions.load());
  EXPECT_EQ(RP_SUCCESS, put) << ::testing::PrintToString(log.entries());
  ScratchHolder taker;
  if (pool.Get(taker, "fresh") == RP_SUCCESS) {
    EXPECT_EQ(reborn, taker.held());
  } else {
    ADD_FAILURE() << "the new object was not stacked";
  }
  delete reborn;  // taken back, or (refused) owned by nobody: deleted here either way
  ::operator delete(Recycled::recycled.exchange(nullptr));
  EXPECT_TRUE(log.entries().empty()) << ::testing::PrintToString(log.entries());
}

TEST(CheckedThreadEndTest, AThreadThatEndsHoldingNamesIsNamed) {
  LogCapture log;
  ResourcePool pool;
  pool.SetCheckedMode(true);
  int64_t id = 0;
  {
    Background ending([&] {
      id = GetMyThreadID();
      UniqueHolder ex;
      ReadOnlyHolder ro;
      EXPECT_EQ(RP_NOT_PRESENT, pool.LockThenGet(ex, "session"));
      EXPECT_EQ(RP_NOT_PRESENT, pool.GetOrLock(ro, "catalog"));
    });
    ASSERT_TRUE(ending.FinishesSoon());
  }
  // The thread has been joined, so its thread-local teardown has run.
  std::vector<LogEntry> warnings;
  for (const LogEntry& e : log.entries()) {
    if (e.level == TRCLogLevel::Warning) warnings.push_back(e);
  }
  ASSERT_EQ(1u, warnings.size());
  EXPECT_THAT(warnings[0].message,
              AllOf(HasSubstr("Thread " + std::to_string(id) + " ends holding 2 name(s)"),
                    HasSubstr("RWUnique 'session'"), HasSubstr("ReadOnly 'catalog'")));
  // The ended thread's holds stay listed: their locks are still taken.
  EXPECT_EQ(2u, pool.HeldNames([](const RPHeldName&, void*) {}, nullptr));

  // A thread that ends holding nothing is not mentioned.
  log.Clear();
  {
    Background clean([&] {
      ReadOnlyHolder ro;
      EXPECT_EQ(RP_NOT_PRESENT, pool.GetOrLock(ro, "other"));
      EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("other"));
    });
    ASSERT_TRUE(clean.FinishesSoon());
  }
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace tarnix_test
