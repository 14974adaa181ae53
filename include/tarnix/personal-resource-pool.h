/// @file
/// PersonalResourcePool: a handle on a ResourcePool that forwards its operations.
#ifndef TARNIX_PERSONAL_RESOURCE_POOL_H_
#define TARNIX_PERSONAL_RESOURCE_POOL_H_

#include "tarnix/export.h"
#include "tarnix/resource-pool.h"

/// A personal handle on a ResourcePool that the handle does not own and that may be absent.
/// It forwards most of the pool's operations under the same names (specs by const reference,
/// handed on as the very same objects), answers RP_FAILURE when it has no pool, and adds
/// GetOrCreate: take a free scratch object, or have the spec create one.
///
/// The spec objects are handed to the pool, which calls non-const operations on them: do not
/// pass a spec that was itself defined const.
///
/// Thread-safety: the handle has no state but the pool's address, so several threads may call
/// one handle at once; each call is as safe as the pool operation it forwards to, and requires
/// what that operation requires. The pool must outlive every handle that refers to it.
class TARNIX_EXPORT PersonalResourcePool {
 public:
  /// A handle with no pool behind it: every forwarding operation answers RP_FAILURE.
  PersonalResourcePool();
  /// A handle on `pool`, which it does not own.
  /// REQUIRES: `pool` outlives the handle.
  explicit PersonalResourcePool(ResourcePool& pool);
  /// Leaves the pool and its contents untouched.
  virtual ~PersonalResourcePool();

  /// ResourcePool::LockThenGet on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::LockThenGet.
  RPResult LockThenGet(const RPRWUniquePoolableSpec& spec, const char* name);
  /// ResourcePool::Register on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::Register.
  RPResult Register(const RPRWUniquePoolableSpec& spec, const char* name);
  /// ResourcePool::ReturnAndUnlock on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::ReturnAndUnlock.
  RPResult ReturnAndUnlock(const RPRWUniquePoolableSpec& spec);
  /// ResourcePool::GetOrLock on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::GetOrLock.
  RPResult GetOrLock(const RPReadOnlyPoolableSpec& spec, const char* name);
  /// ResourcePool::ShareAndUnlock on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::ShareAndUnlock.
  RPResult ShareAndUnlock(const RPReadOnlyPoolableSpec& spec, const char* name);
  /// ResourcePool::Forget(RPReadOnlyPoolableSpec&) on the handle's pool; RP_FAILURE without a
  /// pool. Thread-safety and REQUIRES: as that operation.
  RPResult Forget(const RPReadOnlyPoolableSpec& spec);
  /// ResourcePool::ForgetAndAge on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::ForgetAndAge.
  RPResult ForgetAndAge(const RPReadOnlyPoolableSpec& spec);
  /// ResourcePool::ForgetAndDelete on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::ForgetAndDelete.
  RPResult ForgetAndDelete(const RPReadOnlyPoolableSpec& spec);
  /// ResourcePool::RemoveLock on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::RemoveLock.
  RPResult RemoveLock(const char* name);
  /// The scratch ResourcePool::Put(RPRWScratchPoolableSpec&, const char*) on the handle's
  /// pool; RP_FAILURE without a pool. Thread-safety and REQUIRES: as that operation.
  RPResult Put(const RPRWScratchPoolableSpec& spec, const char* name);
  /// ResourcePool::Get on the handle's pool; RP_FAILURE without a pool.
  /// Thread-safety and REQUIRES: as ResourcePool::Get.
  RPResult Get(const RPRWScratchPoolableSpec& spec, const char* name);

  /// RP_FAILURE without a pool; otherwise the pool writes its report and this is RP_SUCCESS.
  /// Thread-safety and REQUIRES: as ResourcePool::ReportContents.
  RPResult ReportContents();

  /// Get(spec, name); if that did not succeed (no pool, closed pool, nothing free), calls
  /// spec.CreateObject(argument) once and leaves the new object with the spec. Always
  /// RP_SUCCESS; nothing is put into the pool.
  /// Thread-safety: as ResourcePool::Get; CreateObject runs on the calling thread with no
  /// lock of the pool held.
  /// REQUIRES: as ResourcePool::Get.
  RPResult GetOrCreate(const char* argument, const RPRWScratchPoolableSpec& spec, const char* name);

 private:
  ResourcePool* pool;  // not owned; null when the handle has none; never changed
};

#endif  // TARNIX_PERSONAL_RESOURCE_POOL_H_
