// TRCLogBase: a log channel that formats each message and hands it to the sink.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "log_sink.h"

namespace {

// Formats `format` with `args` and delivers the result. Short texts are formatted on the
// stack; longer ones (names can be megabytes long) on the heap, so nothing is ever cut.
void Emit(int32_t module, TRCLogLevel level, const char* origin, const char* format, va_list args) {
  if (format == nullptr) format = "";
  char stack[512];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);

  const char* text = stack;
  char* heap = nullptr;
  if (needed < 0) {
    text = format;  // cannot be formatted: pass it on as written rather than lose it
  } else if (static_cast<size_t>(needed) >= sizeof stack) {
    heap = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap != nullptr) {
      va_copy(copy, args);
      std::vsnprintf(heap, static_cast<size_t>(needed) + 1, format, copy);
      va_end(copy);
      text = heap;
    }
    // Out of memory: the truncated text is better than none.
  }
  tarnix_platform::DeliverLogRecord(TRCLogRecord{module, level, origin, text});
  std::free(heap);
}

}  // namespace

TRCLogBase::TRCLogBase(int32_t module) : module_(module) {}

TRCLogBase::~TRCLogBase() = default;

void TRCLogBase::log_fatal_error(const char* origin, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(module_, TRCLogLevel::FatalError, origin, format, args);
  va_end(args);
}

void TRCLogBase::log_nonfatal_error(const char* origin, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(module_, TRCLogLevel::NonFatalError, origin, format, args);
  va_end(args);
}

void TRCLogBase::log_warning_va(const char* origin, const char* format, va_list args) {
  Emit(module_, TRCLogLevel::Warning, origin, format, args);
}

void TRCLogBase::logAppOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(module_, TRCLogLevel::AppOutput, nullptr, format, args);
  va_end(args);
}

TRCLogBase* GetInitLogBase() {
  // Built on first use, which may come from another library's static constructor, and never
  // destroyed, so that static destructors can still log through it.
  alignas(TRCLogBase) static unsigned char storage[sizeof(TRCLogBase)];
  static TRCLogBase* const base = new (storage) TRCLogBase(0);
  return base;
}
