// The log channel: formatting, the replaceable sink and the default sink on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/threads.h"
#include "tarnix/platform.h"

namespace tarnix_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Gathers its arguments into a va_list, as the pool's warning helper does.
__attribute__((format(printf, 3, 4))) void Warning(TRCLogBase& channel, const char* origin,
                                                   const char* format, ...) {
  va_list args;
  // format is the last named parameter, so va_start has to name it. The list is handed over once
  // and not read again, because a va_list that a callee has consumed has an indeterminate value.
  va_start(args, format);
  channel.log_warning_va(origin, format, args);
  va_end(args);
}

// --- What a sink receives

struct DeliveryCase {
  const char* what;
  // Held back as a callable so that the loop can install a fresh capture before the message is
  // logged. The lambdas capture the channels by reference, so those must outlive the table.
  std::function<void()> log;
  LogEntry expected;
};

// Each row runs under its own LogCapture and ElementsAre names one entry, so a lost, doubled or
// split message fails as surely as a wrong field. That the fatal row reaches its expectation at
// all shows that log_fatal_error returns.
TEST(LogChannelTest, DeliversLevelModuleOriginAndFormattedText) {
  TRCLogBase pool(kPoolModule);
  TRCLogBase other(42);
  const std::vector<DeliveryCase> cases = {
      {"fatal error, and the call returns",
       [&] { pool.log_fatal_error("ResourcePool::ResourcePool", "Could not create store.\n"); },
       Fatal("ResourcePool::ResourcePool", "Could not create store.\n")},
      {"non-fatal error without a trailing newline stays without one",
       [&] { pool.log_nonfatal_error("ResourcePool::GetOrLock", "Invalid NULL resource key."); },
       Error("ResourcePool::GetOrLock", "Invalid NULL resource key.")},
      {"warning through a va_list",
       [&] { Warning(pool, "ResourcePool::Put", "Object present when pointer should be null.\n"); },
       Warn("ResourcePool::Put", "Object present when pointer should be null.\n")},
      {"warning with arguments", [&] { Warning(pool, "Origin", "%s=%d %c%%\n", "count", -7, 'x'); },
       Warn("Origin", "count=-7 x%\n")},
      {"application output has no origin",
       [&] { pool.logAppOutput("  %s (%d objects)\n", "lexicon", 3); },
       App("  lexicon (3 objects)\n")},
      {"text with several lines passes unchanged", [&] { pool.logAppOutput("first\nsecond\n\n"); },
       App("first\nsecond\n\n")},
      {"empty text", [&] { pool.logAppOutput("%s", ""); }, App("")},
      {"another module's channel", [&] { other.log_nonfatal_error("Other::Op", "failed\n"); },
       LogEntry{TRCLogLevel::NonFatalError, "Other::Op", "failed\n", 42}},
      {"the initial channel is module 0",
       [&] { GetInitLogBase()->log_fatal_error("Init", "early\n"); },
       LogEntry{TRCLogLevel::FatalError, "Init", "early\n", 0}},
      {"a null origin reaches the sink as null",
       [&] { pool.log_nonfatal_error(nullptr, "no origin\n"); }, Error("", "no origin\n")},
  };
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    c.log();
    EXPECT_THAT(log.entries(), ElementsAre(c.expected));
  }
}

TEST(LogChannelTest, InitialChannelIsOneObject) {
  EXPECT_NE(GetInitLogBase(), nullptr);
  EXPECT_EQ(GetInitLogBase(), GetInitLogBase());
  TRCLogBase* from_thread = nullptr;
  // The temporary thread is joined within the statement, so from_thread is written before it is
  // compared below.
  std::thread([&] { from_thread = GetInitLogBase(); }).join();
  EXPECT_EQ(from_thread, GetInitLogBase());
}

// Texts of every length arrive whole: around the sizes where a formatter switches buffers, and
// up to a megabyte (names can be that long), through each entry point.
TEST(LogChannelTest, LongTextIsNeverCut) {
  TRCLogBase channel(kPoolModule);
  for (size_t length :
       {0, 1, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 65537, 1 << 20}) {
    SCOPED_TRACE(length);
    std::string text(length, 'n');
    // Every 97th byte is overwritten with a letter that depends on its position: 'a' at 0, 't' at
    // 97 (97 % 26 = 19), 'm' at 194. A text that lost or shifted a piece in the middle therefore
    // differs even if its length were right.
    for (size_t i = 0; i < length; i += 97) text[i] = static_cast<char>('a' + i % 26);
    const std::string origin = "Origin:" + text;

    LogCapture log;
    // The origin is as long as the text, so both parts of a record are stretched. All four
    // messages go into one capture and must come out in call order; the logAppOutput call doubles
    // the text, which makes 2 MiB at the largest length.
    channel.log_nonfatal_error(origin.c_str(), "%s\n", text.c_str());
    Warning(channel, origin.c_str(), "[%s]", text.c_str());
    channel.logAppOutput("%s%s", text.c_str(), text.c_str());
    channel.log_fatal_error(origin.c_str(), "%s", text.c_str());
    EXPECT_THAT(log.entries(),
                ElementsAre(Error(origin, text + "\n"), Warn(origin, "[" + text + "]"),
                            App(text + text), Fatal(origin, text)));
  }
}

struct CountingSink {
  std::atomic<int> calls{0};
  // A sink is a plain function pointer, so the object it works on has to travel through the
  // context pointer. The cast is valid only while the function is installed together with a
  // CountingSink.
  static void Sink(const TRCLogRecord&, void* context) {
    static_cast<CountingSink*>(context)->calls.fetch_add(1);
  }
};

TEST(LogSinkTest, OneCallPerMessageWithTheInstalledContext) {
  CountingSink first;
  CountingSink second;
  TRCSetLogSink(&CountingSink::Sink, &first);
  GetInitLogBase()->logAppOutput("one\n");
  GetInitLogBase()->logAppOutput("two\n");
  TRCSetLogSink(&CountingSink::Sink, &second);
  GetInitLogBase()->logAppOutput("three\n");
  // Both counters are locals of this test, so the sink that points at them has to be removed
  // before they go out of scope.
  TRCSetLogSink(nullptr, nullptr);
  EXPECT_EQ(first.calls.load(), 2);
  EXPECT_EQ(second.calls.load(), 1);
}

TEST(LogSinkTest, NullRestoresTheDefaultSink) {
  TRCLogBase channel(kPoolModule);
  std::vector<LogEntry> recorded;
  {
    LogCapture log;
    channel.logAppOutput("captured\n");
    // The null sink replaces the capture's while log is still alive. The next message must
    // therefore reach stderr and leave log's entries as they were.
    TRCSetLogSink(nullptr, nullptr);
    testing::internal::CaptureStderr();
    channel.logAppOutput("printed\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnix[10015] printed\n");
    // Copied out because log ends with this block, while the check comes after it.
    recorded = log.entries();
  }
  EXPECT_THAT(recorded, ElementsAre(App("captured\n")));
}

// TRCSetLogSink is synchronous: once it returns, no thread is inside the previous sink and none
// enters it again. Loggers run without pause while one thread keeps swapping between fresh
// sinks that linger inside each call; after each swap the retired sink must be idle for good.
struct SlowSink {
  // Number of threads now in Sink. It is raised first and lowered last there, so zero means that
  // no call is between those two steps.
  std::atomic<int> inside{0};
  // Set by the swapping thread only after TRCSetLogSink has returned, so a call that finds it true
  // entered too late.
  std::atomic<bool> retired{false};
  std::atomic<int> calls{0};
  std::atomic<int> calls_after_retirement{0};

  static void Sink(const TRCLogRecord&, void* context) {
    auto* self = static_cast<SlowSink*>(context);
    self->inside.fetch_add(1);
    if (self->retired.load()) self->calls_after_retirement.fetch_add(1);
    // Lingering here widens the window in which a swap can meet a running call; with an instant
    // sink the test would seldom exercise the wait.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    self->calls.fetch_add(1);
    self->inside.fetch_sub(1);
  }
};

TEST(LogSinkTest, SetLogSinkWaitsForCallsInTheOldSink) {
  constexpr int kLoggers = 4;
  constexpr int kSwaps = 200;
  // The sinks are held by pointer because atomics cannot be moved, and all of them live until the
  // test ends. A call that arrives late is thus counted instead of touching freed memory.
  std::vector<std::unique_ptr<SlowSink>> sinks;
  for (int i = 0; i < kSwaps; ++i) sinks.push_back(std::make_unique<SlowSink>());
  std::atomic<bool> stop{false};
  std::vector<int> busy_after_swap;  // written by the swapping thread only

  // Installed before the loggers start, so that their first messages already go to a SlowSink.
  TRCSetLogSink(&SlowSink::Sink, sinks[0].get());
  RunThreads(kLoggers + 1, [&](int i) {
    if (i == 0) {
      for (int s = 1; s < kSwaps; ++s) {
        // Four times as long as a call lingers in the sink, which gives the loggers time to get
        // into the current one before it is replaced.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        TRCSetLogSink(&SlowSink::Sink, sinks[s].get());
        SlowSink& old = *sinks[s - 1];
        if (old.inside.load() != 0) busy_after_swap.push_back(s - 1);
        // This has to follow the swap. Set earlier, it would count calls that entered while the
        // sink was still rightly installed.
        old.retired.store(true);
      }
      TRCSetLogSink(nullptr, nullptr);
      sinks.back()->retired.store(true);
      // Raised only after the last swap, so that the loggers put pressure on every one of them.
      // Between the return to the default sink and this store their lines go to stderr.
      stop.store(true);
    } else {
      TRCLogBase channel(kPoolModule);
      while (!stop.load()) channel.logAppOutput("logger %d\n", i);
    }
  });

  EXPECT_THAT(busy_after_swap, IsEmpty()) << "sinks still running after TRCSetLogSink returned";
  int total = 0;
  for (int s = 0; s < kSwaps; ++s) {
    EXPECT_EQ(sinks[s]->calls_after_retirement.load(), 0) << "sink " << s;
    EXPECT_EQ(sinks[s]->inside.load(), 0) << "sink " << s;
    total += sinks[s]->calls.load();
  }
  // Without any traffic the zeros checked above would prove nothing.
  EXPECT_GT(total, 0);
}

// --- The default sink

struct LineCase {
  const char* what;
  std::function<void()> log;
  const char* line;
};

// The expected shape is "tarnix[module] level origin: text". Application output drops level and
// origin, a null origin leaves "error: lost" with no gap before the colon, and a newline is added
// only where the text does not end in one.
TEST(DefaultSinkTest, OneLinePerMessageWithModuleLevelAndOrigin) {
  TRCLogBase pool(kPoolModule);
  const std::vector<LineCase> cases = {
      {"warning",
       [&] { Warning(pool, "ResourcePool::Put", "Object present when pointer should be null.\n"); },
       "tarnix[10015] warning ResourcePool::Put: Object present when pointer should be null.\n"},
      {"non-fatal error without its own newline gets one",
       [&] { pool.log_nonfatal_error("ResourcePool::GetOrLock", "Invalid NULL resource key."); },
       "tarnix[10015] error ResourcePool::GetOrLock: Invalid NULL resource key.\n"},
      {"fatal error",
       [&] { pool.log_fatal_error("ResourcePool::ResourcePool", "Could not create store.\n"); },
       "tarnix[10015] fatal ResourcePool::ResourcePool: Could not create store.\n"},
      {"application output is the text alone", [&] { pool.logAppOutput("RW Unique Resources:\n"); },
       "tarnix[10015] RW Unique Resources:\n"},
      {"application output without a newline gets one", [&] { pool.logAppOutput("%d", 5); },
       "tarnix[10015] 5\n"},
      {"the initial channel", [&] { GetInitLogBase()->logAppOutput("hello\n"); },
       "tarnix[0] hello\n"},
      {"no origin", [&] { pool.log_nonfatal_error(nullptr, "lost\n"); },
       "tarnix[10015] error: lost\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    // GetCapturedStderr also ends the capture, so each row has to start its own.
    testing::internal::CaptureStderr();
    c.log();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(DefaultSinkTest, LongLinesAreWritten) {
  const std::string name(1 << 20, 'k');
  TRCLogBase pool(kPoolModule);
  testing::internal::CaptureStderr();
  pool.log_nonfatal_error(name.c_str(), "%s\n", name.c_str());
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "tarnix[10015] error " + name + ": " + name + "\n");
}

// Lines from concurrent threads never mix: every line that comes out is one whole message.
TEST(DefaultSinkTest, ConcurrentMessagesStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  RunThreads(kThreads, [](int t) {
    TRCLogBase pool(kPoolModule);
    for (int j = 0; j < kLines; ++j) {
      // Lengths vary up to a few kilobytes, past any fixed line buffer.
      const std::string pad(static_cast<size_t>((j * 37 + t * 101) % 3000),
                            static_cast<char>('a' + t));
      // Length and letter of the padding follow from t and j, so the reader can rebuild them.
      // Thread 2 at j = 10 writes (370 + 202) % 3000 = 572 times 'c', and thread 0 at j = 0 writes
      // no padding at all.
      pool.log_nonfatal_error("Writer", "%d %d %s\n", t, j, pad.c_str());
    }
  });
  const std::string out = testing::internal::GetCapturedStderr();

  std::istringstream lines(out);
  std::string line;
  std::set<std::pair<int, int>> seen;
  while (std::getline(lines, line)) {
    int t = -1;
    int j = -1;
    int used = 0;
    // The result is 2 because %n stores the number of characters read without being counted as a
    // conversion. The blank before it swallows the separator, so used points at the padding, or at
    // the end of the line when the padding is empty.
    ASSERT_EQ(std::sscanf(line.c_str(), "tarnix[10015] error Writer: %d %d %n", &t, &j, &used), 2)
        << line.substr(0, 200);
    // Checked before t and j are used to rebuild the padding.
    ASSERT_TRUE(t >= 0 && t < kThreads && j >= 0 && j < kLines) << line.substr(0, 200);
    const std::string pad(static_cast<size_t>((j * 37 + t * 101) % 3000),
                          static_cast<char>('a' + t));
    // Each thread pads with its own letter, so bytes from another thread's message show up here
    // even when the length happens to fit.
    ASSERT_EQ(line.substr(static_cast<size_t>(used)), pad) << "line of thread " << t << " #" << j;
    EXPECT_TRUE(seen.insert({t, j}).second) << "duplicate line " << t << " " << j;
  }
  // Every pair is in range and was inserted once, so 8 * 200 = 1600 of them means that no message
  // was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarnix_test
