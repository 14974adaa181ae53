// Clang's thread-safety annotations: the locks of the store name the state they guard, and a
// build with -Wthread-safety (the `tsa` configuration of scripts/run-tests.sh) checks that
// every access holds them. Other compilers see empty macros.
//
// Besides the macros: Mutex (a std::mutex the analysis understands) and the scoped holds
// MutexLock and ShardLock.
#ifndef TARNIX_SRC_PLATFORM_THREAD_ANNOTATIONS_H_
#define TARNIX_SRC_PLATFORM_THREAD_ANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
#define TARNIX_TSA(x) __attribute__((x))
#else
#define TARNIX_TSA(x)
#endif

#define CAPABILITY(x) TARNIX_TSA(capability(x))
#define SCOPED_CAPABILITY TARNIX_TSA(scoped_lockable)
#define GUARDED_BY(x) TARNIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TARNIX_TSA(pt_guarded_by(x))
#define ACQUIRE(...) TARNIX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNIX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNIX_TSA(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) TARNIX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNIX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TARNIX_TSA(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TARNIX_TSA(no_thread_safety_analysis)

namespace tarnix_internal {

// A std::mutex that the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a lock of type L (with lock() and unlock()) for its scope.
template <class L>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(L& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ScopedLock() RELEASE() { lock_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  L& lock_;
};

using MutexLock = ScopedLock<Mutex>;

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_PLATFORM_THREAD_ANNOTATIONS_H_
