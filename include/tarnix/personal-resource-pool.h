// A personal handle on a ResourcePool that the handle does not own and that may be absent.
// It forwards most of the pool's operations under the same names (specs by const reference,
// handed on as the very same objects), answers RP_FAILURE when it has no pool, and adds
// GetOrCreate: take a free scratch object, or have the spec create one.
//
// Thread-safety: the handle has no state but the pool's address, so several threads may call
// one handle at once; each call is as safe as the pool operation it forwards to. The pool
// must outlive every handle that refers to it.
#ifndef TARNIX_PERSONAL_RESOURCE_POOL_H_
#define TARNIX_PERSONAL_RESOURCE_POOL_H_

#include "tarnix/export.h"
#include "tarnix/resource-pool.h"

class TARNIX_EXPORT PersonalResourcePool {
 public:
  // A handle with no pool behind it: every forwarding operation answers RP_FAILURE.
  PersonalResourcePool();
  explicit PersonalResourcePool(ResourcePool& pool);
  // Leaves the pool and its contents untouched.
  virtual ~PersonalResourcePool();

  // The spec objects are handed to the pool, which calls non-const operations on them: do not
  // pass a spec that was itself defined const.
  RPResult LockThenGet(const RPRWUniquePoolableSpec& spec, const char* name);
  RPResult Register(const RPRWUniquePoolableSpec& spec, const char* name);
  RPResult ReturnAndUnlock(const RPRWUniquePoolableSpec& spec);
  RPResult GetOrLock(const RPReadOnlyPoolableSpec& spec, const char* name);
  RPResult ShareAndUnlock(const RPReadOnlyPoolableSpec& spec, const char* name);
  RPResult Forget(const RPReadOnlyPoolableSpec& spec);
  RPResult ForgetAndAge(const RPReadOnlyPoolableSpec& spec);
  RPResult ForgetAndDelete(const RPReadOnlyPoolableSpec& spec);
  RPResult RemoveLock(const char* name);
  RPResult Put(const RPRWScratchPoolableSpec& spec, const char* name);
  RPResult Get(const RPRWScratchPoolableSpec& spec, const char* name);

  // RP_FAILURE without a pool; otherwise the pool writes its report and this is RP_SUCCESS.
  RPResult ReportContents();

  // Get(spec, name); if that did not succeed (no pool, closed pool, nothing free), calls
  // spec.CreateObject(argument) once and leaves the new object with the spec. Always
  // RP_SUCCESS; nothing is put into the pool.
  RPResult GetOrCreate(const char* argument, const RPRWScratchPoolableSpec& spec, const char* name);

 private:
  ResourcePool* pool;  // not owned; null when the handle has none; never changed
};

#endif  // TARNIX_PERSONAL_RESOURCE_POOL_H_
