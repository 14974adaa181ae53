// Calls back into the same pool from inside its own walks (IsExpired and the destructors the
// expiry pass and the removals run, a log sink during the contents report) are refused
// instead of waiting for a lock the calling thread holds; calls into another pool go through.
// Each scenario runs on a Background thread, so a regression shows as a failure, not a hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/background.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

// A read-only object that runs a callback when asked whether it has expired and when it is
// deleted.
class Reentering : public ReadOnlyPoolable {
 public:
  explicit Reentering(bool expired) : expired_(expired) {}
  ~Reentering() noexcept(false) override {
    if (onDelete) onDelete();
  }
  bool IsExpired(TimeValue /*now*/) override {
    if (onAsk) onAsk();
    return expired_;
  }
  std::function<void()> onAsk;
  std::function<void()> onDelete;

 private:
  bool expired_;
};

// What a call from inside a walk saw: the same pool's answer and another pool's.
struct Inside {
  bool ran = false;
  RPResult same = -1;
  RPResult other = -1;
};

// The probe that the walks run: GetOrLock on this pool (refused) and on another (a miss,
// whose hold it gives up again).
void Probe(ResourcePool& pool, ResourcePool& other, Inside& inside) {
  ReadOnlyHolder spec;
  inside.ran = true;
  inside.same = pool.GetOrLock(spec, "probe");
  inside.other = other.GetOrLock(spec, "probe");
  if (inside.other == RP_NOT_PRESENT) other.RemoveLock("probe");
}

struct Site {
  const char* label;
  const char* walk;  // a text the refusal message names
  // Files what the site needs and runs the walk; `probe` is to be called from inside it.
  std::function<void(ResourcePool& pool, const std::function<void()>& probe)> run;
};

void PrintTo(const Site& site, std::ostream* os) { *os << site.label; }

// Files `object` under `name` with one share held by `spec`.
void FileShared(ResourcePool& pool, ReadOnlyHolder& spec, ReadOnlyPoolable* object,
                const char* name) {
  ASSERT_EQ(RP_NOT_PRESENT, pool.GetOrLock(spec, name));
  spec.Hold(object);
  ASSERT_EQ(RP_SUCCESS, pool.ShareAndUnlock(spec, name));
}

const Site kSites[] = {
    {"IsExpired", "expiry pass",
     [](ResourcePool& pool, const std::function<void()>& probe) {
       auto* object = new Reentering(false);
       object->onAsk = probe;
       ReadOnlyHolder spec;
       FileShared(pool, spec, object, "a");
       EXPECT_EQ(RP_SUCCESS, pool.ForgetAndAge(spec));
       object->onAsk = nullptr;
     }},
    // A walk of another pool nested inside this pool's walk: when it ends, this pool's walk
    // is still marked, so the call that follows is refused as before. "probe" is filed, so
    // that a call let through would answer with a share at once instead of waiting for the
    // walk's locks.
    {"IsExpiredAfterANestedWalkOfAnotherPool", "expiry pass",
     [](ResourcePool& pool, const std::function<void()>& probe) {
       ReadOnlyHolder filed(new Reentering(false));
       ASSERT_EQ(RP_SUCCESS, pool.Put(filed, "probe"));
       ResourcePool nested;
       auto* object = new Reentering(false);
       object->onAsk = [&nested, &probe] {
         EXPECT_EQ(RP_SUCCESS, nested.AgeReadOnly());
         EXPECT_TRUE(nested.DeleteReadOnlyMatching(""));
         probe();
       };
       ReadOnlyHolder spec;
       FileShared(pool, spec, object, "a");
       EXPECT_EQ(RP_SUCCESS, pool.ForgetAndAge(spec));
       object->onAsk = nullptr;
     }},
    {"DestructorInTheExpiryPass", "expiry pass",
     [](ResourcePool& pool, const std::function<void()>& probe) {
       auto* object = new Reentering(true);
       object->onDelete = probe;
       ReadOnlyHolder spec;
       FileShared(pool, spec, object, "a");
       EXPECT_EQ(RP_SUCCESS, pool.ForgetAndAge(spec));
     }},
    {"DestructorInThePatternRemoval", "removal by pattern",
     [](ResourcePool& pool, const std::function<void()>& probe) {
       auto* object = new Reentering(false);
       object->onDelete = probe;
       ReadOnlyHolder spec(object);
       ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "a"));
       EXPECT_TRUE(pool.DeleteReadOnlyMatching("a"));
     }},
    {"DestructorInForgetAndDelete", "removal by name",
     [](ResourcePool& pool, const std::function<void()>& probe) {
       auto* object = new Reentering(false);
       object->onDelete = probe;
       ReadOnlyHolder spec;
       FileShared(pool, spec, object, "a");
       EXPECT_EQ(RP_SUCCESS, pool.ForgetAndDelete(spec));
     }},
    {"DestructorInRemoveLock", "removal by name",
     [](ResourcePool& pool, const std::function<void()>& probe) {
       auto* object = new Reentering(false);
       object->onDelete = probe;
       ReadOnlyHolder spec(object);
       ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "a"));
       EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("a"));  // no shares: deletes the object
     }},
};

class ReentryTest : public ::testing::TestWithParam<Site> {};

TEST_P(ReentryTest, TheSamePoolRefusesAndAnotherPoolServes) {
  const Site& site = GetParam();
  LogCapture log;
  ResourcePool pool;
  ResourcePool other;
  Inside inside;
  {
    Background walker([&] { site.run(pool, [&] { Probe(pool, other, inside); }); });
    ASSERT_TRUE(walker.FinishesSoon()) << "the call from inside the walk waits for itself";
  }
  ASSERT_TRUE(inside.ran);
  EXPECT_EQ(RP_UNAVAILABLE, inside.same);
  EXPECT_EQ(RP_NOT_PRESENT, inside.other);

  int refusals = 0;
  for (const LogEntry& e : log.entries()) {
    if (e.level == TRCLogLevel::NonFatalError && e.origin == "ResourcePool::GetOrLock") {
      ++refusals;
      EXPECT_THAT(e.message, ::testing::HasSubstr(site.walk));
    }
  }
  EXPECT_EQ(1, refusals);

  // The pool works normally afterwards: the walk's marks are gone.
  ReadOnlyHolder spec;
  EXPECT_EQ(RP_NOT_PRESENT, pool.GetOrLock(spec, "after"));
  EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("after"));
}

INSTANTIATE_TEST_SUITE_P(Sites, ReentryTest, ::testing::ValuesIn(kSites),
                         [](const auto& info) { return std::string(info.param.label); });

// Every operation, called from inside IsExpired: refused without touching its spec (strict
// mocks with no expectations), each with one error under its own origin once the pass is over.
TEST(ReentryRefusalTest, EveryOperationFromInsideTheExpiryPassIsRefused) {
  using ::testing::StrictMock;
  LogCapture log;
  ResourcePool pool;
  std::vector<std::string> results;
  auto everything = [&] {
    StrictMock<MockUniqueSpec> unique;
    StrictMock<MockReadOnlySpec> readOnly;
    StrictMock<MockScratchSpec> scratch;
    results.push_back(std::to_string(pool.LockThenGet(unique, "x")));
    results.push_back(std::to_string(pool.Register(unique, "x")));
    results.push_back(std::to_string(pool.ReturnAndUnlock(unique)));
    results.push_back(std::to_string(pool.GetOrLock(readOnly, "x")));
    results.push_back(std::to_string(pool.ShareAndUnlock(readOnly, "x")));
    results.push_back(std::to_string(pool.RemoveLock("x")));
    results.push_back(std::to_string(pool.Put(readOnly, "x")));
    results.push_back(std::to_string(pool.Forget("x")));
    results.push_back(std::to_string(pool.Forget(readOnly)));
    results.push_back(std::to_string(pool.ForgetAndAge(readOnly)));
    results.push_back(std::to_string(pool.ForgetAndDelete(readOnly)));
    results.push_back(pool.DeleteReadOnlyMatching("x") ? "true" : "false");
    results.push_back(std::to_string(pool.Put(scratch, "x")));
    results.push_back(std::to_string(pool.Get(scratch, "x")));
    pool.DeleteRWScratchMatching("x");
    pool.ReportContents();
    results.push_back(std::to_string(pool.ReportHeldNames()));
  };
  {
    Background walker([&] {
      auto* object = new Reentering(false);
      object->onAsk = everything;
      ReadOnlyHolder spec;
      FileShared(pool, spec, object, "a");
      log.Clear();
      EXPECT_EQ(RP_SUCCESS, pool.ForgetAndAge(spec));
      object->onAsk = nullptr;
    });
    ASSERT_TRUE(walker.FinishesSoon());
  }
  const std::string u = std::to_string(RP_UNAVAILABLE);
  EXPECT_EQ(results, (std::vector<std::string>{u, u, u, u, u, u, u, u, u, u, u, "false", u, u, u}));

  std::vector<std::string> origins;
  for (const LogEntry& e : log.entries()) {
    if (e.level == TRCLogLevel::NonFatalError) origins.push_back(e.origin);
  }
  // Four are logged by name; the rest are counted in one more line.
  ASSERT_EQ(5u, origins.size());
  EXPECT_EQ(origins[0], "ResourcePool::LockThenGet");
  EXPECT_EQ(origins[3], "ResourcePool::GetOrLock");
  EXPECT_THAT(log.entries().back().message, ::testing::HasSubstr("13 more calls"));
}

// A log sink that calls into the pool while the contents report writes: the calls are
// refused (ReportContents does nothing), the report itself is whole, and the refusal is
// logged after it.
struct ReportSink {
  ResourcePool* pool;
  ResourcePool* other;
  Inside inside;
  std::vector<std::string> lines;
  static void Record(const TRCLogRecord& record, void* context) {
    auto* self = static_cast<ReportSink*>(context);
    self->lines.push_back(std::string(record.origin ? record.origin : "") + "|" + record.message);
    if (std::strcmp(record.message, "ResourcePool contents:\n") == 0) {
      self->pool->ReportContents();  // refused: nothing written
      Probe(*self->pool, *self->other, self->inside);
    }
  }
};

TEST(ReentryRefusalTest, ALogSinkDuringTheContentsReportIsRefused) {
  ResourcePool pool;
  ResourcePool other;
  ReadOnlyHolder spec(new Reentering(false));
  ASSERT_EQ(RP_SUCCESS, pool.Put(spec, "kept"));
  ReportSink sink{&pool, &other, {}, {}};
  {
    Background reporter([&] {
      TRCSetLogSink(&ReportSink::Record, &sink);
      pool.ReportContents();
      TRCSetLogSink(nullptr, nullptr);
    });
    ASSERT_TRUE(reporter.FinishesSoon());
  }
  EXPECT_EQ(RP_UNAVAILABLE, sink.inside.same);
  EXPECT_EQ(RP_NOT_PRESENT, sink.inside.other);
  ASSERT_EQ(4u, sink.lines.size());
  EXPECT_EQ("|ResourcePool contents:\n", sink.lines[0]);
  EXPECT_EQ("| ReadOnly kept (8)\n", sink.lines[1]);
  EXPECT_THAT(sink.lines[2], ::testing::StartsWith("ResourcePool::ReportContents|Refused"));
  EXPECT_THAT(sink.lines[3], ::testing::StartsWith("ResourcePool::GetOrLock|Refused"));
  EXPECT_THAT(sink.lines[3], ::testing::HasSubstr("contents report"));
}

}  // namespace
}  // namespace tarnix_test
