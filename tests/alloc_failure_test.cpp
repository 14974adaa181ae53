// Out of memory in every operation, at every allocation. This program replaces the global
// operator new and delete (every form) with malloc-based versions that can be told to fail at
// the k-th allocation of the calling thread. Each case runs its operation for k = 1, 2, ...
// until the operation completes without running out, and after every failure checks that:
//  - std::bad_alloc reached the caller;
//  - the pool lock is free: another thread, and then this one, can use other names;
//  - no name stands in a table without an entry: the contents report still works, and every
//    name it lists can be acquired (an acquire of a key without an entry would crash);
//  - the object handed in is either filed (a later lookup finds it) or still the caller's,
//    and a scratch object whose Put failed is not stacked;
//  - in the end every object has been deleted exactly once, by the pool or by the test, and
//    nothing leaks (LeakSanitizer checks the rest under the asan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_allocator.h"  // this program's operator new and delete
#include "support/mocks.h"
#include "tarnix/personal-resource-pool.h"
#include "tarnix/platform.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_test::ReadOnlyHolder;
using tarnix_test::ScratchHolder;
using tarnix_test::UniqueHolder;

// --- Log: recorded only while the allocator is disarmed, so that the sink never allocates
// during an operation under test (an exception out of a sink is not what is tested here) ---

class QuietLog {
 public:
  struct Line {
    TRCLogLevel level;
    std::string origin;
    std::string message;
  };

  QuietLog() { TRCSetLogSink(&QuietLog::Record, this); }
  ~QuietLog() { TRCSetLogSink(nullptr, nullptr); }

  std::vector<Line> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Line> lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  static void Record(const TRCLogRecord& record, void* context) {
    if (Armed()) return;
    auto* self = static_cast<QuietLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(Line{record.level, record.origin ? record.origin : "",
                                record.message ? record.message : ""});
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

// --- Objects that note their deletions in a ledger, by id ---

struct Ledger {
  Ledger() { deletions.reserve(256); }
  int Add() {
    deletions.push_back(0);
    return static_cast<int>(deletions.size()) - 1;
  }
  std::vector<int> deletions;
};

template <class Base>
class Tracked : public Base {
 public:
  explicit Tracked(Ledger* ledger) : ledger_(ledger), id_(ledger->Add()) {}
  ~Tracked() noexcept(false) override { ++ledger_->deletions[static_cast<size_t>(id_)]; }
  bool IsExpired(TimeValue /*now*/) override { return expired; }
  bool expired = false;

 private:
  Ledger* ledger_;
  int id_;
};

using TrackedReadOnly = Tracked<ReadOnlyPoolable>;
using TrackedUnique = Tracked<RWUniquePoolable>;
using TrackedScratch = Tracked<RWScratchPoolable>;

// A scratch spec whose CreateObject makes a tracked object.
class MakingScratchHolder : public ScratchHolder {
 public:
  explicit MakingScratchHolder(Ledger* ledger) : ledger_(ledger) {}
  RPResult CreateObject(const char* /*argument*/) const override {
    made = new TrackedScratch(ledger_);
    return RP_SUCCESS;
  }
  mutable RWScratchPoolable* made = nullptr;

 private:
  Ledger* ledger_;
};

const std::string kLong(300, 'L');  // longer than any short-string buffer
const std::string kLong2 = kLong + "2";

// Which object a case hands in, and under which name and kind it would be filed.
// kForeign: an object that the operation only names and never takes; the caller deletes it.
enum class Handed { kNothing, kForeign, kReadOnly, kUnique, kScratch };

struct World {
  World() : pool(new ResourcePool), handle(*pool), made(&ledger) {}
  ~World() { delete pool; }

  Ledger ledger;
  ResourcePool* pool;
  PersonalResourcePool handle;
  ReadOnlyHolder ro;
  UniqueHolder un;
  ScratchHolder sc;
  MakingScratchHolder made;
  // The object handed in (or, for Handed::kForeign, only named) by the operation under test.
  void* handed = nullptr;
  bool foreignIsUnique = false;
};

struct Case {
  const char* name;
  std::function<void(World&)> setup;  // allocations may be made freely here
  std::function<void(World&)> op;     // run with the allocator armed
  Handed handed;
  std::string handedName;  // the name under which the handed object would be filed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs `body` on another thread and waits for it, at most 10 s. A thread that does not come
// back is stuck on a lock the pool left held: nothing can be cleaned up, so the program ends.
void OnAnotherThread(const char* what, const std::function<void()>& body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "alloc_failure_test: %s did not finish in 10 s: a lock was left held\n",
                 what);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  worker.join();
}

// Other names work: the pool lock is free and every table can be searched and grown.
void CheckOtherNamesWork(ResourcePool& pool, const std::string& where) {
  auto probe = [&pool, &where] {
    ReadOnlyHolder spec;
    EXPECT_EQ(RP_NOT_PRESENT, pool.GetOrLock(spec, "probe-other")) << where;
    EXPECT_EQ(RP_SUCCESS, pool.RemoveLock("probe-other")) << where;
    ScratchHolder scratch;
    EXPECT_EQ(RP_EMPTY, pool.Get(scratch, "probe-other")) << where;
  };
  OnAnotherThread("a probe on another name from another thread", probe);
  probe();
}

// The names that the contents report lists, by section.
struct Listed {
  std::vector<std::string> scratch, unique, readOnly;
};

Listed ParseReport(const std::vector<QuietLog::Line>& log, const std::string& where) {
  std::vector<std::string> lines;
  for (const QuietLog::Line& line : log) {
    if (line.level == TRCLogLevel::AppOutput) lines.push_back(line.message);
  }
  Listed listed;
  EXPECT_FALSE(lines.empty()) << where;
  if (lines.empty()) return listed;
  EXPECT_EQ("ResourcePool contents:\n", lines[0]) << where;
  auto strip = [](const std::string& line, const std::string& head, size_t tail) {
    return line.substr(head.size(), line.size() - head.size() - tail);
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(" RWScratch ", 0) == 0) {
      const size_t dash = line.rfind(" - ");
      listed.scratch.push_back(line.substr(11, dash - 11));
    } else if (line.rfind(" RWUnique ", 0) == 0) {
      listed.unique.push_back(strip(line, " RWUnique ", 6));  // " (16)\n"
    } else if (line.rfind(" ReadOnly ", 0) == 0) {
      listed.readOnly.push_back(strip(line, " ReadOnly ", 5));  // " (8)\n"
    } else {
      ADD_FAILURE() << where << ": unexpected report line " << line;
    }
  }
  return listed;
}

// Acquires every listed name once and ends each hold again; a key without an entry crashes
// here. Scratch objects found are taken out and deleted (they were set up by the case).
void CheckEveryListedNameHasAnEntry(World& w, QuietLog& log, const std::string& where) {
  w.pool->ReportContents();
  const Listed listed = ParseReport(log.Take(), where);
  for (const std::string& name : listed.readOnly) {
    ReadOnlyHolder probe;
    const RPResult r = w.pool->GetOrLock(probe, name.c_str());
    if (r == RP_SUCCESS) {
      EXPECT_EQ(RP_SUCCESS, w.pool->Forget(name.c_str())) << where;
    } else {
      EXPECT_EQ(RP_NOT_PRESENT, r) << where;
      EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock(name.c_str())) << where;
    }
  }
  for (const std::string& name : listed.unique) {
    UniqueHolder probe;
    const RPResult r = w.pool->LockThenGet(probe, name.c_str());
    EXPECT_TRUE(r == RP_SUCCESS || r == RP_NOT_PRESENT) << where;
    // Filing the object (or nothing) under the name again makes ReturnAndUnlock find it.
    w.pool->Register(probe, name.c_str());
    EXPECT_EQ(RP_SUCCESS, w.pool->ReturnAndUnlock(probe)) << where;
  }
  for (const std::string& name : listed.scratch) {
    ScratchHolder probe;
    while (w.pool->Get(probe, name.c_str()) == RP_SUCCESS) delete probe.held();
  }
}

// After a failure: is the object handed in filed in the pool? If not, it is still the caller's
// and the caller deletes it. Either way the name's hold (which stays with this thread after a
// failure inside the operation) is ended.
void SettleHandedObject(World& w, const Case& c, bool failed, const std::string& where) {
  const char* name = c.handedName.c_str();
  switch (c.handed) {
    case Handed::kNothing:
      return;
    case Handed::kForeign:
      if (w.foreignIsUnique) {
        delete static_cast<RWUniquePoolable*>(w.handed);
      } else {
        delete static_cast<ReadOnlyPoolable*>(w.handed);
      }
      return;
    case Handed::kReadOnly: {
      auto* object = static_cast<ReadOnlyPoolable*>(w.handed);
      ReadOnlyHolder probe;
      const RPResult r = w.pool->GetOrLock(probe, name);
      const bool filed = r == RP_SUCCESS && probe.held() == object;
      if (!failed) {
        EXPECT_TRUE(filed) << where << ": a completed hand-in filed nothing";
      }
      if (r == RP_SUCCESS) {
        EXPECT_EQ(RP_SUCCESS, w.pool->Forget(name)) << where;
      } else {
        EXPECT_EQ(RP_SUCCESS, w.pool->RemoveLock(name)) << where;
      }
      if (!filed) delete object;
      return;
    }
    case Handed::kUnique: {
      auto* object = static_cast<RWUniquePoolable*>(w.handed);
      UniqueHolder probe;
      const RPResult r = w.pool->LockThenGet(probe, name);
      const bool filed = r == RP_SUCCESS && probe.held() == object;
      if (!failed) {
        EXPECT_TRUE(filed) << where << ": a completed Register filed nothing";
      }
      w.pool->Register(probe, name);
      EXPECT_EQ(RP_SUCCESS, w.pool->ReturnAndUnlock(probe)) << where;
      if (!filed) delete object;
      return;
    }
    case Handed::kScratch: {
      auto* object = static_cast<RWScratchPoolable*>(w.handed);
      ScratchHolder probe;
      bool stacked = false;
      while (w.pool->Get(probe, name) == RP_SUCCESS) {
        if (probe.held() == object) {
          stacked = true;
        } else {
          delete probe.held();
        }
      }
      // A Put that ran out of memory has not stacked its object, and the spec still refers
      // to it; one that completed has stacked it.
      EXPECT_EQ(!failed, stacked) << where;
      if (failed) {
        EXPECT_EQ(object, w.sc.held()) << where;
      }
      delete object;  // taken out again, or never stacked: the caller's either way
      return;
    }
  }
}

class AllocFailureTest : public ::testing::TestWithParam<Case> {
 protected:
  QuietLog log_;
};

TEST_P(AllocFailureTest, EveryFailurePassesOutAndLeavesThePoolWhole) {
  const Case& c = GetParam();
  constexpr long kLimit = 500;
  long k = 1;
  for (; k <= kLimit; ++k) {
    const std::string where = std::string(c.name) + ", allocation " + std::to_string(k);
    bool failed = false;
    std::vector<int> deletions;
    {
      World w;
      c.setup(w);
      if (HasFatalFailure()) return;
      FailAllocation(k);
      try {
        c.op(w);
      } catch (const std::bad_alloc&) {
        failed = true;
      } catch (...) {
        Disarm();
        ADD_FAILURE() << where << ": an exception other than std::bad_alloc";
      }
      const bool injected = t_failed;
      Disarm();
      EXPECT_EQ(failed, injected) << where << ": completed, or failed without running out";

      CheckOtherNamesWork(*w.pool, where);
      SettleHandedObject(w, c, failed, where);
      CheckEveryListedNameHasAnEntry(w, log_, where);
      delete w.made.made;  // GetOrCreate's object, if it made one, is the caller's
      delete w.pool;       // deletes everything filed or stacked
      w.pool = nullptr;
      deletions = w.ledger.deletions;
    }
    for (size_t id = 0; id < deletions.size(); ++id) {
      EXPECT_EQ(1, deletions[id]) << where << ": object " << id << " deleted " << deletions[id]
                                  << " times";
    }
    if (!failed || HasFailure()) break;
  }
  EXPECT_LE(k, kLimit) << c.name << " never completed";
  std::printf("[ alloc    ] %s: completed at allocation %ld\n", c.name, k);
}

// Helpers for the cases.
ReadOnlyPoolable* NewReadOnly(World& w) { return new TrackedReadOnly(&w.ledger); }
RWUniquePoolable* NewUnique(World& w) { return new TrackedUnique(&w.ledger); }
RWScratchPoolable* NewScratch(World& w) { return new TrackedScratch(&w.ledger); }

void Nothing(World&) {}

// A read-only object filed under `name` with one share held by w.ro.
void SharedUnder(World& w, const std::string& name, bool expired = false) {
  auto* object = new TrackedReadOnly(&w.ledger);
  object->expired = expired;
  ReadOnlyHolder depositor(object);
  ASSERT_EQ(RP_SUCCESS, w.pool->Put(depositor, name.c_str()));
  ASSERT_EQ(RP_SUCCESS, w.pool->GetOrLock(w.ro, name.c_str()));
}

// The read-only object about to be handed in, held by w.ro.
void HoldNewReadOnly(World& w) {
  w.handed = NewReadOnly(w);
  w.ro.Hold(static_cast<ReadOnlyPoolable*>(w.handed));
}

const Case kCases[] = {
    // --- Read-only ---
    {"GetOrLock miss on a new short name", Nothing, [](World& w) { w.pool->GetOrLock(w.ro, "n"); },
     Handed::kNothing, ""},
    {"GetOrLock miss on a new long name", Nothing,
     [](World& w) { w.pool->GetOrLock(w.ro, kLong.c_str()); }, Handed::kNothing, ""},
    {"GetOrLock hit", [](World& w) { SharedUnder(w, kLong); },
     [](World& w) {
       ReadOnlyHolder reader;
       w.pool->GetOrLock(reader, kLong.c_str());
     },
     Handed::kNothing, ""},
    {"ShareAndUnlock after a miss",
     [](World& w) {
       ASSERT_EQ(RP_NOT_PRESENT, w.pool->GetOrLock(w.ro, kLong.c_str()));
       HoldNewReadOnly(w);
     },
     [](World& w) { w.pool->ShareAndUnlock(w.ro, kLong.c_str()); }, Handed::kReadOnly, kLong},
    {"ShareAndUnlock on first use", HoldNewReadOnly,
     [](World& w) { w.pool->ShareAndUnlock(w.ro, kLong.c_str()); }, Handed::kReadOnly, kLong},
    {"ShareAndUnlock through the handle", HoldNewReadOnly,
     [](World& w) { w.handle.ShareAndUnlock(w.ro, kLong.c_str()); }, Handed::kReadOnly, kLong},
    {"Put on first use", HoldNewReadOnly, [](World& w) { w.pool->Put(w.ro, kLong.c_str()); },
     Handed::kReadOnly, kLong},
    {"Put on a name already used",
     [](World& w) {
       ASSERT_EQ(RP_NOT_PRESENT, w.pool->GetOrLock(w.ro, kLong.c_str()));
       ASSERT_EQ(RP_SUCCESS, w.pool->RemoveLock(kLong.c_str()));
       ASSERT_EQ(RP_NOT_PRESENT, w.pool->GetOrLock(w.ro, kLong2.c_str()));
       HoldNewReadOnly(w);
     },
     [](World& w) { w.pool->Put(w.ro, kLong2.c_str()); }, Handed::kReadOnly, kLong2},
    {"RemoveLock on an unknown name", Nothing, [](World& w) { w.pool->RemoveLock(kLong.c_str()); },
     Handed::kNothing, ""},
    {"Forget(name) on an unknown name", Nothing, [](World& w) { w.pool->Forget(kLong.c_str()); },
     Handed::kNothing, ""},
    {"Forget(name) of a share", [](World& w) { SharedUnder(w, kLong); },
     [](World& w) { w.pool->Forget(kLong.c_str()); }, Handed::kNothing, ""},
    {"Forget(spec) of a share", [](World& w) { SharedUnder(w, kLong); },
     [](World& w) { w.pool->Forget(w.ro); }, Handed::kNothing, ""},
    {"Forget(spec) with an object the pool never saw", HoldNewReadOnly,
     [](World& w) { w.pool->Forget(w.ro); }, Handed::kForeign, ""},
    {"ForgetAndAge of the last share of an expired object",
     [](World& w) { SharedUnder(w, kLong, /*expired=*/true); },
     [](World& w) { w.pool->ForgetAndAge(w.ro); }, Handed::kNothing, ""},
    {"ForgetAndAge through the handle with an object the pool never saw",
     [](World& w) {
       SharedUnder(w, kLong, /*expired=*/true);  // deleted by the pass once ForgetAndAge gets there
       ASSERT_EQ(RP_SUCCESS, w.pool->Forget(w.ro));
       HoldNewReadOnly(w);
     },
     [](World& w) { w.handle.ForgetAndAge(w.ro); }, Handed::kForeign, ""},
    {"ForgetAndDelete of the last share under a long name", [](World& w) { SharedUnder(w, kLong); },
     [](World& w) { w.pool->ForgetAndDelete(w.ro); }, Handed::kNothing, ""},
    {"ForgetAndDelete with shares remaining",
     [](World& w) {
       SharedUnder(w, kLong);
       ReadOnlyHolder other;
       ASSERT_EQ(RP_SUCCESS, w.pool->GetOrLock(other, kLong.c_str()));
     },
     [](World& w) { w.pool->ForgetAndDelete(w.ro); }, Handed::kNothing, ""},
    {"DeleteReadOnlyMatching",
     [](World& w) {
       SharedUnder(w, kLong);
       ASSERT_EQ(RP_SUCCESS, w.pool->Forget(w.ro));
       SharedUnder(w, kLong2);
       ASSERT_EQ(RP_SUCCESS, w.pool->Forget(w.ro));
     },
     [](World& w) { w.pool->DeleteReadOnlyMatching("L"); }, Handed::kNothing, ""},
    // --- Exclusive ---
    {"LockThenGet on first use", Nothing,
     [](World& w) { w.pool->LockThenGet(w.un, kLong.c_str()); }, Handed::kNothing, ""},
    {"Register on first use",
     [](World& w) {
       w.handed = NewUnique(w);
       w.un.Hold(static_cast<RWUniquePoolable*>(w.handed));
     },
     [](World& w) { w.pool->Register(w.un, kLong.c_str()); }, Handed::kUnique, kLong},
    {"Register after a miss, through the handle",
     [](World& w) {
       ASSERT_EQ(RP_NOT_PRESENT, w.pool->LockThenGet(w.un, kLong.c_str()));
       w.handed = NewUnique(w);
       w.un.Hold(static_cast<RWUniquePoolable*>(w.handed));
     },
     [](World& w) { w.handle.Register(w.un, kLong.c_str()); }, Handed::kUnique, kLong},
    {"ReturnAndUnlock",
     [](World& w) {
       w.un.Hold(NewUnique(w));
       ASSERT_EQ(RP_SUCCESS, w.pool->Register(w.un, kLong.c_str()));
     },
     [](World& w) { w.pool->ReturnAndUnlock(w.un); }, Handed::kNothing, ""},
    {"ReturnAndUnlock with an object the pool never saw",
     [](World& w) {
       w.handed = NewUnique(w);
       w.un.Hold(static_cast<RWUniquePoolable*>(w.handed));
       w.foreignIsUnique = true;
     },
     [](World& w) { w.pool->ReturnAndUnlock(w.un); }, Handed::kForeign, ""},
    // --- Scratch ---
    {"scratch Put on first use",
     [](World& w) {
       w.handed = NewScratch(w);
       w.sc.Hold(static_cast<RWScratchPoolable*>(w.handed));
     },
     [](World& w) { w.pool->Put(w.sc, kLong.c_str()); }, Handed::kScratch, kLong},
    {"scratch Put on a name with a stack",
     [](World& w) {
       ScratchHolder first(NewScratch(w));
       ASSERT_EQ(RP_SUCCESS, w.pool->Put(first, kLong.c_str()));
       w.handed = NewScratch(w);
       w.sc.Hold(static_cast<RWScratchPoolable*>(w.handed));
     },
     [](World& w) { w.handle.Put(w.sc, kLong.c_str()); }, Handed::kScratch, kLong},
    {"scratch Put on a new name that takes a removed name's entry",
     [](World& w) {
       ScratchHolder first(NewScratch(w));
       ASSERT_EQ(RP_SUCCESS, w.pool->Put(first, "short-lived"));
       w.pool->DeleteRWScratchMatching("short-lived");  // its entry is kept for the next name
       w.handed = NewScratch(w);
       w.sc.Hold(static_cast<RWScratchPoolable*>(w.handed));
     },
     [](World& w) { w.pool->Put(w.sc, kLong.c_str()); }, Handed::kScratch, kLong},
    {"scratch Get on first use", Nothing, [](World& w) { w.pool->Get(w.sc, kLong.c_str()); },
     Handed::kNothing, ""},
    {"GetOrCreate on first use", Nothing,
     [](World& w) { w.handle.GetOrCreate("arg", w.made, kLong.c_str()); }, Handed::kNothing, ""},
    {"DeleteRWScratchMatching over three names of two objects each",
     [](World& w) {
       for (const std::string& name : {kLong, kLong2, std::string("xL")}) {
         for (int i = 0; i < 2; ++i) {
           ScratchHolder spec(NewScratch(w));
           ASSERT_EQ(RP_SUCCESS, w.pool->Put(spec, name.c_str()));
         }
       }
     },
     [](World& w) { w.pool->DeleteRWScratchMatching("L"); }, Handed::kNothing, ""},
    // --- The report reads; it must never allocate its way into trouble ---
    {"ReportContents",
     [](World& w) {
       SharedUnder(w, kLong);
       ScratchHolder spec(NewScratch(w));
       ASSERT_EQ(RP_SUCCESS, w.pool->Put(spec, kLong.c_str()));
       UniqueHolder exclusive(NewUnique(w));
       ASSERT_EQ(RP_SUCCESS, w.pool->Register(exclusive, kLong.c_str()));
       ASSERT_EQ(RP_SUCCESS, w.pool->ReturnAndUnlock(exclusive));
     },
     [](World& w) { w.pool->ReportContents(); }, Handed::kNothing, ""},
};

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailureTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // "scratch Put on first use" -> "ScratchPutOnFirstUse"
                           std::string name;
                           bool upper = true;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) {
                               name += upper ? static_cast<char>(std::toupper(*p)) : *p;
                               upper = false;
                             } else {
                               upper = true;
                             }
                           }
                           return name;
                         });

// The pool's constructor: the store comes from a nothrow allocation (null: a pool without a
// store, which says so and turns calls away); the store's own state from a throwing one, whose
// failure passes to the creator.
TEST(AllocFailureConstructorTest, NoStoreIsLoggedAndAFailureInsideTheStorePassesOut) {
  QuietLog log;
  int throws = 0;
  int withoutStore = 0;
  for (long k = 1;; ++k) {
    ASSERT_LE(k, 50) << "the constructor never completed";
    log.Take();
    FailAllocation(k);
    ResourcePool* pool = nullptr;
    try {
      pool = new ResourcePool;
    } catch (const std::bad_alloc&) {
      Disarm();
      ++throws;
      continue;
    }
    const bool injected = t_failed;
    Disarm();
    ReadOnlyHolder spec;
    if (!injected) {  // completed without running out
      EXPECT_EQ(RP_NOT_PRESENT, pool->GetOrLock(spec, "n"));
      EXPECT_EQ(RP_SUCCESS, pool->RemoveLock("n"));
      delete pool;
      break;
    }
    ++withoutStore;
    const std::vector<QuietLog::Line> lines = log.Take();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(TRCLogLevel::FatalError, lines[0].level);
    EXPECT_EQ("ResourcePool::ResourcePool", lines[0].origin);
    EXPECT_EQ("Can't build the underlying resource pool representation.\n", lines[0].message);
    EXPECT_EQ(RP_UNAVAILABLE, pool->GetOrLock(spec, "n"));
    delete pool;
  }
  EXPECT_EQ(1, withoutStore) << "the store comes from one nothrow allocation";
  EXPECT_GE(throws, 2) << "the pool object and the store's state";
}

// --- A return that runs out of memory while another thread holds the entry ---

// Lets a test hold a thread inside a spec operation (under the name's entry lock).
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; })) {
      std::fprintf(stderr, "alloc_failure_test: the holder never reached its SetObject\n");
      std::_Exit(EXIT_FAILURE);
    }
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;  // guarded by mutex_
  bool open_ = false;     // guarded by mutex_
};

class GatedHolder : public ReadOnlyHolder {
 public:
  explicit GatedHolder(Gate* gate) : gate_(gate) {}
  RPResult SetObject(ReadOnlyPoolable* object) override {
    gate_->Enter();
    return ReadOnlyHolder::SetObject(object);
  }

 private:
  Gate* gate_;
};

// Giving a share back finds the entry through the object's name-table element; when another
// thread holds the entry, the return must wait for it outside the table locks. Running out of
// memory on the way (copying the name) must leave nothing behind: once the entry is destroyed
// and the pool with it, every block the pool obtained is given back. Each round runs on fresh
// threads, whose buffers for returned names have never grown.
struct ContendedReturn {
  const char* label;
  RPResult (*giveBack)(ResourcePool& pool, ReadOnlyHolder& spec);
};

void PrintTo(const ContendedReturn& c, std::ostream* os) { *os << c.label; }

class AllocFailureContendedTest : public ::testing::TestWithParam<ContendedReturn> {};

TEST_P(AllocFailureContendedTest, AReturnThatRunsOutWhileTheEntryIsBusyLeavesNothingBehind) {
  const ContendedReturn& c = GetParam();
  QuietLog log;
  for (long k = 1;; ++k) {
    ASSERT_LE(k, 50) << "the return never completed";
    const long before = g_liveBlocks.load();
    bool failed = false;
    std::thread round([&] {
      Ledger ledger;
      auto pool = std::make_unique<ResourcePool>();
      ReadOnlyHolder depositor(new TrackedReadOnly(&ledger));
      ASSERT_EQ(RP_SUCCESS, pool->Put(depositor, kLong.c_str()));
      ReadOnlyHolder mine;
      ASSERT_EQ(RP_SUCCESS, pool->GetOrLock(mine, kLong.c_str()));

      Gate gate;
      GatedHolder other(&gate);
      std::thread holder([&] { EXPECT_EQ(RP_SUCCESS, pool->GetOrLock(other, kLong.c_str())); });
      gate.WaitEntered();  // the holder now holds the entry
      std::atomic<bool> returned{false};
      std::thread giver([&] {
        FailAllocation(k);
        try {
          EXPECT_EQ(RP_SUCCESS, c.giveBack(*pool, mine));
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        Disarm();
        returned = true;
      });
      // A return that did not run out waits for the entry; let the holder go after a while.
      for (int i = 0; i < 100 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      gate.Open();
      holder.join();
      giver.join();

      if (failed) {
        EXPECT_EQ(RP_SUCCESS, c.giveBack(*pool, mine)) << "allocation " << k;  // once more
      }
      EXPECT_EQ(RP_SUCCESS, pool->Forget(other));
      EXPECT_TRUE(pool->DeleteReadOnlyMatching(kLong.c_str()));  // destroys the entry
      EXPECT_EQ(1, ledger.deletions[0]);
      pool.reset();
      log.Take();
    });
    round.join();
    const long after = g_liveBlocks.load();
    EXPECT_EQ(before, after) << (after - before) << " blocks outlived the pool; allocation " << k
                             << (failed ? " failed" : " was not reached");
    if (!failed || HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Returns, AllocFailureContendedTest,
    ::testing::Values(ContendedReturn{"Forget",
                                      [](ResourcePool& pool, ReadOnlyHolder& spec) {
                                        return pool.Forget(spec);
                                      }},
                      ContendedReturn{"ForgetAndAge",
                                      [](ResourcePool& pool, ReadOnlyHolder& spec) {
                                        return pool.ForgetAndAge(spec);
                                      }}),
    [](const ::testing::TestParamInfo<ContendedReturn>& info) {
      return std::string(info.param.label);
    });

}  // namespace
