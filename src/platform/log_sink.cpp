// Where log messages go: the installed sink, or by default one line per message on stderr.
//
// Loggers hold a read lock on the sink for the length of the sink call and TRCSetLogSink takes
// it for writing, so that when TRCSetLogSink returns no thread is inside the previous sink.
// Everything here is constant-initialised, so messages logged from static constructors and
// destructors of any library work.
#include "log_sink.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Writer-preferring, so that a steady stream of messages cannot hold TRCSetLogSink off for
// ever. A reader that took the lock twice could then deadlock behind a waiting writer, which
// is why a sink must not log.
pthread_rwlock_t s_sink_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// s_sink_lock protects the following state.
TRCLogSink s_sink = nullptr;  // null: the default sink
void* s_sink_context = nullptr;

const char* LevelName(TRCLogLevel level) {
  switch (level) {
    case TRCLogLevel::FatalError:
      return "fatal";
    case TRCLogLevel::NonFatalError:
      return "error";
    case TRCLogLevel::Warning:
      return "warning";
    case TRCLogLevel::AppOutput:
      break;
  }
  return "";
}

// Writes one line to stderr:
//   tarnix[<module>] <level> <origin>: <message>   for errors and warnings
//   tarnix[<module>] <message>                     for application output
// with a newline added only when the message lacks one. The line goes out in a single fwrite,
// so lines from concurrent threads do not interleave.
void WriteToStderr(const TRCLogRecord& record, void*) {
  const char* message = record.message != nullptr ? record.message : "";
  const size_t length = std::strlen(message);
  const char* newline = (length > 0 && message[length - 1] == '\n') ? "" : "\n";
  const bool app = record.level == TRCLogLevel::AppOutput;
  const char* level = LevelName(record.level);
  const char* origin = record.origin;

  auto format = [&](char* out, size_t size) {
    if (app) {
      return std::snprintf(out, size, "tarnix[%d] %s%s", static_cast<int>(record.module), message,
                           newline);
    }
    if (origin == nullptr) {
      return std::snprintf(out, size, "tarnix[%d] %s: %s%s", static_cast<int>(record.module), level,
                           message, newline);
    }
    return std::snprintf(out, size, "tarnix[%d] %s %s: %s%s", static_cast<int>(record.module),
                         level, origin, message, newline);
  };

  char stack[1024];
  const int needed = format(stack, sizeof stack);
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof stack) {
    std::fwrite(stack, 1, static_cast<size_t>(needed), stderr);
    return;
  }
  char* heap = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
  if (heap == nullptr) {
    // Out of memory: the line in pieces, still whole with respect to other stdio writers.
    flockfile(stderr);
    std::fprintf(stderr, "tarnix[%d] ", static_cast<int>(record.module));
    if (!app && origin != nullptr) std::fprintf(stderr, "%s %s: ", level, origin);
    if (!app && origin == nullptr) std::fprintf(stderr, "%s: ", level);
    std::fputs(message, stderr);
    std::fputs(newline, stderr);
    funlockfile(stderr);
    return;
  }
  format(heap, static_cast<size_t>(needed) + 1);
  std::fwrite(heap, 1, static_cast<size_t>(needed), stderr);
  std::free(heap);
}

}  // namespace

void TRCSetLogSink(TRCLogSink sink, void* context) {
  pthread_rwlock_wrlock(&s_sink_lock);
  s_sink = sink;
  s_sink_context = sink != nullptr ? context : nullptr;
  pthread_rwlock_unlock(&s_sink_lock);
}

namespace tarnix_platform {

void DeliverLogRecord(const TRCLogRecord& record) {
  pthread_rwlock_rdlock(&s_sink_lock);
  if (s_sink != nullptr) {
    s_sink(record, s_sink_context);
  } else {
    WriteToStderr(record, nullptr);
  }
  pthread_rwlock_unlock(&s_sink_lock);
}

}  // namespace tarnix_platform
