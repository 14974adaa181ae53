// The platform layer that the pool rests on: clock, thread ids, condition variables, string
// release, the log channel with a replaceable sink, and the library identity registry.
//
// It lives in a library of its own (tarnix::platform) so that a host with its own platform
// support libraries can link those instead. Every function here is safe to call from any
// thread unless its comment says otherwise.
#ifndef TARNIX_PLATFORM_H_
#define TARNIX_PLATFORM_H_

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tarnix/export.h"

// A point in time read from CLOCK_MONOTONIC: whole seconds and nanoseconds (0..999999999).
// Wall-clock steps never move it.
struct TimeValue {
  int64_t sec;
  int64_t nsec;
};

// The current monotonic time, read from CLOCK_MONOTONIC: resolution 1 ns; one read costs about
// 30 ns on a virtual machine with a paravirtual clock, less with a TSC clock source. (The
// coarse monotonic clock would cost a quarter of that but moves only once per kernel tick,
// every 1 to 4 ms; objects that compare their own readings with the expiry pass's time need
// both from the same clock, so this is the precise one.)
TARNIX_PLATFORM_EXPORT TimeValue timeget();

// The calling thread's id: the same for the whole life of the thread, different for threads
// alive at the same time, never -1. Costs a thread-local read after the first call.
TARNIX_PLATFORM_EXPORT int64_t GetMyThreadID();

// Releases a string that the platform allocated (with malloc). Null is a no-op.
TARNIX_PLATFORM_EXPORT void FreeString(const char* s);

// A condition variable that carries its own mutex. Users lock and unlock `mutex` themselves
// with pthread_mutex_lock / pthread_mutex_unlock, and wait in a loop:
//
//   pthread_mutex_lock(&cv.mutex);
//   while (!condition) cv.Wait();   // releases and reacquires cv.mutex
//   pthread_mutex_unlock(&cv.mutex);
//
// Thread-safety: Wait and Signal require `mutex` to be held by the caller. The destructor
// requires that no thread is blocked in Wait.
class TARNIX_PLATFORM_EXPORT CondVar {
 public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: the caller holds `mutex`. Blocks until signalled (or spuriously); holds `mutex`
  // again on return.
  void Wait();
  // REQUIRES: the caller holds `mutex`. As Wait, but gives up at `deadline` (absolute, on
  // timeget()'s monotonic clock): false when it returns because the deadline has passed.
  bool WaitUntil(const TimeValue& deadline);
  // REQUIRES: the caller holds `mutex`. Wakes at least one waiter; does nothing (no system
  // call) when nobody waits.
  void Signal();

  pthread_mutex_t mutex;

 private:
  pthread_cond_t cond_;
  int32_t waiters_;  // threads inside Wait; guarded by `mutex`
};

// Levels of a log message.
enum class TRCLogLevel { FatalError, NonFatalError, Warning, AppOutput };

// One message as a sink receives it.
struct TRCLogRecord {
  int32_t module;  // the channel's module number (10015 for the pool)
  TRCLogLevel level;
  const char* origin;   // null for AppOutput
  const char* message;  // the text exactly as printf formatted it, trailing "\n" kept
};

typedef void (*TRCLogSink)(const TRCLogRecord& record, void* context);

// Installs the sink that receives every message from now on; null restores the default sink,
// which writes one line per message to stderr. Synchronous: when it returns no thread is
// inside the previous sink and none will call it again, so its context may be freed at once.
// REQUIRES: not called from inside a sink. A sink must not log or install a sink itself.
TARNIX_PLATFORM_EXPORT void TRCSetLogSink(TRCLogSink sink, void* context);

// A log channel for one module. It holds only its module number; every call formats the
// message and hands it to the installed sink. Safe for concurrent use by multiple threads.
class TARNIX_PLATFORM_EXPORT TRCLogBase {
 public:
  explicit TRCLogBase(int32_t module);
  ~TRCLogBase();

  // The fatal level logs and returns; nothing here ever aborts the host.
  void log_fatal_error(const char* origin, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void log_nonfatal_error(const char* origin, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void log_warning_va(const char* origin, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  void logAppOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int32_t module_;
};

// The platform's initial channel, module number 0.
TARNIX_PLATFORM_EXPORT TRCLogBase* GetInitLogBase();

// What OventaListLibraries shows of one identity record.
struct OventaLibraryInfo {
  const char* name;
  const char* version;
  int64_t buildTime;
  const char* release;
  const char* identity;
};

// Calls `visit` once per registered identity record, in registration order, and returns how
// many it visited. REQUIRES: `visit` does not create or destroy identity records.
TARNIX_PLATFORM_EXPORT size_t OventaListLibraries(void (*visit)(const OventaLibraryInfo& info,
                                                                void* context),
                                                  void* context);

// A library identity record: registered in the process-wide registry while it lives.
// The strings are not copied; they must outlive the record (they are static in practice).
// Records may be created and destroyed from any thread, static constructors and destructors
// included.
class TARNIX_PLATFORM_EXPORT OventaLibraryName {
 public:
  OventaLibraryName(const char* name, const char* version, int64_t buildTime, const char* release,
                    const char* identity);
  ~OventaLibraryName();
  OventaLibraryName(const OventaLibraryName&) = delete;
  OventaLibraryName& operator=(const OventaLibraryName&) = delete;

 private:
  friend size_t OventaListLibraries(void (*visit)(const OventaLibraryInfo& info, void* context),
                                    void* context);

  const char* name_;
  const char* version_;
  int64_t buildTime_;
  const char* release_;
  const char* identity_;
  // Links of the registry's list, guarded by the registry's lock.
  OventaLibraryName* prev_;
  OventaLibraryName* next_;
};

#endif  // TARNIX_PLATFORM_H_
