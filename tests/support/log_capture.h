// Records what the libraries log, for tests that check messages.
//
//   tarnix_test::LogCapture log;   // from here on every message is recorded, none printed
//   ... call the pool ...
//   EXPECT_THAT(log.entries(),
//               ElementsAre(Warn("ResourcePool::Put", "Object present when pointer should be
//               null.\n")));
//
// LogCapture installs its sink in the constructor and puts the default sink (stderr) back in
// its destructor; one LogCapture at a time. It is safe to log from many threads while it
// records.
#ifndef TARNIX_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TARNIX_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tarnix/platform.h"

namespace tarnix_test {

// The module number under which the pool logs.
constexpr int32_t kPoolModule = 10015;

// One recorded message. Aggregate, so LogEntry{level, origin, message} names a message of the
// pool's module; give a fourth value for another module.
struct LogEntry {
  TRCLogLevel level;
  std::string origin;   // "" when the record had none (application output)
  std::string message;  // exactly as formatted, trailing "\n" kept
  int32_t module = kPoolModule;

  friend bool operator==(const LogEntry& a, const LogEntry& b) {
    return a.level == b.level && a.origin == b.origin && a.message == b.message &&
           a.module == b.module;
  }
  friend bool operator!=(const LogEntry& a, const LogEntry& b) { return !(a == b); }
};

inline const char* LevelName(TRCLogLevel level) {
  switch (level) {
    case TRCLogLevel::FatalError:
      return "FatalError";
    case TRCLogLevel::NonFatalError:
      return "NonFatalError";
    case TRCLogLevel::Warning:
      return "Warning";
    case TRCLogLevel::AppOutput:
      return "AppOutput";
  }
  return "?";
}

// Prints e.g. Warning[10015] "ResourcePool::Put": "Object present...\n", with escapes, so
// that a failed expectation shows invisible differences such as a missing newline.
inline void PrintTo(const LogEntry& e, std::ostream* os) {
  *os << LevelName(e.level) << "[" << e.module << "] " << testing::PrintToString(e.origin) << ": "
      << testing::PrintToString(e.message);
}

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  PrintTo(e, &os);
  return os;
}

// Expected entries of the pool's module, by level.
inline LogEntry Fatal(std::string origin, std::string message) {
  return LogEntry{TRCLogLevel::FatalError, std::move(origin), std::move(message)};
}
inline LogEntry Error(std::string origin, std::string message) {
  return LogEntry{TRCLogLevel::NonFatalError, std::move(origin), std::move(message)};
}
inline LogEntry Warn(std::string origin, std::string message) {
  return LogEntry{TRCLogLevel::Warning, std::move(origin), std::move(message)};
}
inline LogEntry App(std::string message) {
  return LogEntry{TRCLogLevel::AppOutput, "", std::move(message)};
}

class LogCapture {
 public:
  LogCapture() { TRCSetLogSink(&LogCapture::Record, this); }
  ~LogCapture() { TRCSetLogSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything recorded so far, in the order the sink received it.
  std::vector<LogEntry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  // Just the message texts, for tests that look at a report's lines.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(entries_.size());
    for (const LogEntry& e : entries_) texts.push_back(e.message);
    return texts;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  static void Record(const TRCLogRecord& record, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    LogEntry entry{record.level, record.origin != nullptr ? record.origin : "",
                   record.message != nullptr ? record.message : "", record.module};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entries_.push_back(std::move(entry));
  }

  mutable std::mutex mutex_;
  // mutex_ protects the following state.
  std::vector<LogEntry> entries_;
};

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_LOG_CAPTURE_H_
