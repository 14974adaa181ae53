/// @file
/// The platform layer that the pool rests on: clock, thread ids, condition variables, string
/// release, the log channel with a replaceable sink, and the library identity registry.
///
/// It lives in a library of its own (tarnix::platform) so that a host with its own platform
/// support libraries can link those instead. Every function here is safe to call from any
/// thread unless its comment says otherwise.
#ifndef TARNIX_PLATFORM_H_
#define TARNIX_PLATFORM_H_

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tarnix/export.h"

/// A point in time read from CLOCK_MONOTONIC: whole seconds and nanoseconds (0..999999999).
/// Wall-clock steps never move it. A plain value: copy it freely between threads.
struct TimeValue {
  int64_t sec;   ///< whole seconds
  int64_t nsec;  ///< nanoseconds past `sec`, 0..999999999
};

/// The current monotonic time, read from CLOCK_MONOTONIC: resolution 1 ns; one read costs about
/// 30 ns on a virtual machine with a paravirtual clock, less with a TSC clock source. (The
/// coarse monotonic clock would cost a quarter of that but moves only once per kernel tick,
/// every 1 to 4 ms; objects that compare their own readings with the expiry pass's time need
/// both from the same clock, so this is the precise one.)
/// Thread-safety: any thread, at any time (static constructors included).
TARNIX_PLATFORM_EXPORT TimeValue timeget();

/// The calling thread's id: the same for the whole life of the thread, different for threads
/// alive at the same time, never -1. Costs a thread-local read after the first call.
/// Thread-safety: any thread, at any time.
TARNIX_PLATFORM_EXPORT int64_t GetMyThreadID();

/// Releases a string that the platform allocated (with malloc). Null is a no-op.
/// Thread-safety: any thread. REQUIRES: `s` is null or a platform string not yet released.
TARNIX_PLATFORM_EXPORT void FreeString(const char* s);

/// A condition variable that carries its own mutex. Users lock and unlock `mutex` themselves
/// with pthread_mutex_lock / pthread_mutex_unlock, and wait in a loop:
///
/// ```
///   pthread_mutex_lock(&cv.mutex);
///   while (!condition) cv.Wait();   // releases and reacquires cv.mutex
///   pthread_mutex_unlock(&cv.mutex);
/// ```
///
/// Thread-safety: Wait and Signal require `mutex` to be held by the caller. The destructor
/// requires that no thread is blocked in Wait.
class TARNIX_PLATFORM_EXPORT CondVar {
 public:
  /// Initialises the mutex (unlocked) and the condition.
  /// Thread-safety: as any constructor: no other thread sees the object yet.
  CondVar();
  /// Destroys the condition and the mutex.
  /// REQUIRES: no thread is blocked in Wait and none holds `mutex`.
  ~CondVar();
  CondVar(const CondVar&) = delete;             ///< Not copyable: waiters refer to this object.
  CondVar& operator=(const CondVar&) = delete;  ///< Not assignable.

  /// Blocks until signalled (or spuriously); holds `mutex` again on return.
  /// Thread-safety: any number of threads may wait at once.
  /// REQUIRES: the caller holds `mutex`.
  void Wait();
  /// As Wait, but gives up at `deadline` (absolute, on timeget()'s monotonic clock): false
  /// when it returns because the deadline has passed.
  /// Thread-safety: any number of threads may wait at once.
  /// REQUIRES: the caller holds `mutex`.
  bool WaitUntil(const TimeValue& deadline);
  /// Wakes at least one waiter; does nothing (no system call) when nobody waits.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds `mutex`.
  void Signal();
  /// Wakes every waiter; does nothing (no system call) when nobody waits.
  /// Thread-safety: any thread.
  /// REQUIRES: the caller holds `mutex`.
  void SignalAll();

  /// The mutex that guards the waited-for condition and the count of waiters. Locked and
  /// unlocked by the users with pthread_mutex_lock / pthread_mutex_unlock.
  pthread_mutex_t mutex;

 private:
  pthread_cond_t cond_;
  int32_t waiters_;  // threads inside Wait; guarded by `mutex`
};

/// Levels of a log message.
enum class TRCLogLevel {
  FatalError,     ///< a fault the pool cannot work around (it still returns; nothing aborts)
  NonFatalError,  ///< a refused or failed request
  Warning,        ///< a request carried out after a complaint
  AppOutput       ///< report output, such as the contents report
};

/// One message as a sink receives it. The strings are valid only during the sink call.
struct TRCLogRecord {
  int32_t module;       ///< the channel's module number (10015 for the pool)
  TRCLogLevel level;    ///< the message's level
  const char* origin;   ///< the logging operation, e.g. "ResourcePool::Put"; null for AppOutput
  const char* message;  ///< the text exactly as printf formatted it, trailing `"\n"` kept
};

/// A log sink: called once per message, from whichever thread logs it, with the context given
/// to TRCSetLogSink. It must be thread-safe, and must not log or install a sink itself.
typedef void (*TRCLogSink)(const TRCLogRecord& record, void* context);

/// Installs the sink that receives every message from now on; null restores the default sink,
/// which writes one line per message to stderr. Synchronous: when it returns no thread is
/// inside the previous sink and none will call it again, so its context may be freed at once.
/// Thread-safety: any thread; waits for the calls inside the previous sink to end.
/// REQUIRES: not called from inside a sink. A sink must not log or install a sink itself.
TARNIX_PLATFORM_EXPORT void TRCSetLogSink(TRCLogSink sink, void* context);

/// A log channel for one module. It holds only its module number; every call formats the
/// message and hands it to the installed sink. Safe for concurrent use by multiple threads.
class TARNIX_PLATFORM_EXPORT TRCLogBase {
 public:
  /// A channel whose messages carry `module` as their module number.
  explicit TRCLogBase(int32_t module);
  /// Nothing to release: the channel holds only its number.
  ~TRCLogBase();

  /// Logs a FatalError message from `origin`, formatted as printf does; returns, as nothing
  /// here ever aborts the host.
  /// Thread-safety: any thread. REQUIRES: not called from inside a sink.
  void log_fatal_error(const char* origin, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  /// Logs a NonFatalError message from `origin`, formatted as printf does.
  /// Thread-safety: any thread. REQUIRES: not called from inside a sink.
  void log_nonfatal_error(const char* origin, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  /// Logs a Warning message from `origin`, formatted from `args` as vprintf does.
  /// Thread-safety: any thread. REQUIRES: not called from inside a sink.
  void log_warning_va(const char* origin, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  /// Logs an AppOutput message (no origin), formatted as printf does.
  /// Thread-safety: any thread. REQUIRES: not called from inside a sink.
  void logAppOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int32_t module_;
};

/// The platform's initial channel, module number 0. It lives as long as the process.
/// Thread-safety: any thread, at any time.
TARNIX_PLATFORM_EXPORT TRCLogBase* GetInitLogBase();

/// What OventaListLibraries shows of one identity record: the record's own strings, valid
/// while the record lives.
struct OventaLibraryInfo {
  const char* name;      ///< the library's name, such as "libtarnix.so "
  const char* version;   ///< its version
  int64_t buildTime;     ///< when it was built, in seconds since the epoch
  const char* release;   ///< its release text
  const char* identity;  ///< its whole identity string
};

/// Calls `visit` once per registered identity record, in registration order, and returns how
/// many it visited.
/// Thread-safety: any thread; records created or destroyed meanwhile by other threads wait
/// until the listing ends.
/// REQUIRES: `visit` does not create or destroy identity records.
TARNIX_PLATFORM_EXPORT size_t OventaListLibraries(void (*visit)(const OventaLibraryInfo& info,
                                                                void* context),
                                                  void* context);

/// A library identity record: registered in the process-wide registry while it lives.
/// The strings are not copied; they must outlive the record (they are static in practice).
/// Records may be created and destroyed from any thread, static constructors and destructors
/// included.
class TARNIX_PLATFORM_EXPORT OventaLibraryName {
 public:
  /// Registers the record, at the end of the registry's order.
  /// Thread-safety: any thread. REQUIRES: the strings outlive the record; not called from
  /// inside an OventaListLibraries visit.
  OventaLibraryName(const char* name, const char* version, int64_t buildTime, const char* release,
                    const char* identity);
  /// Takes the record out of the registry.
  /// Thread-safety: any thread. REQUIRES: not called from inside an OventaListLibraries visit.
  ~OventaLibraryName();
  OventaLibraryName(const OventaLibraryName&) = delete;             ///< Not copyable.
  OventaLibraryName& operator=(const OventaLibraryName&) = delete;  ///< Not assignable.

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
