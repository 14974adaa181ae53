// The typed layer's fixed parts: PoolError, the boxes that wrap pooled values (their lease
// count and expiry test), and the specs that carry a box through the raw pool's calls.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <typeinfo>

#include "layer/fast-shares.h"
#include "layer/layer-state.h"
#include "layer/lease-census.h"
#include "layer/shared-capacity.h"
#include "platform/module-log.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace {

int64_t Nanoseconds(TimeValue t) { return t.sec * 1000000000 + t.nsec; }

}  // namespace

PoolError::PoolError(Errc code, const std::string& what) : std::runtime_error(what), code_(code) {}

PoolError::~PoolError() = default;

namespace detail {

void EmptyLeaseDereferenced(const char* kind, const char* op) noexcept {
  s_get_log_base()->log_fatal_error(
      kind,
      "%s on an empty lease (default-made, moved from, released, discarded, or returned empty by "
      "a timed acquire whose time ran out): it has no object. Ending the process instead of "
      "dereferencing null.\n",
      op);
  std::terminate();
}

}  // namespace detail

namespace detail {

void LogThrowingDestructor(const std::type_info& type, const char* what) noexcept {
  std::string readable;
  try {
    readable = TypeName(type);
  } catch (...) {  // out of memory: the mangled name will do
  }
  s_get_log_base()->log_nonfatal_error(
      "tarnix::Pool",
      "The destructor of a pooled %s threw (%s); the object is gone, the pool goes on.\n",
      readable.empty() ? type.name() : readable.c_str(),
      what != nullptr ? what : "not a std::exception");
}

ShareBox::ShareBox(const std::type_info& type, std::chrono::nanoseconds maxIdle, bool ageOnRelease)
    : type_(&type),
      maxIdleNs_(maxIdle.count()),
      ageOnRelease_(ageOnRelease),
      idleSinceNs_(maxIdle.count() > 0 ? Nanoseconds(timeget()) : 0) {}

ShareBox::~ShareBox() noexcept(false) {
  if (FastBank* bank = publishedIn_.load(std::memory_order_acquire)) {
    bank->orphaned.store(true, std::memory_order_release);
  }
  if (record_ != nullptr) {
    record_->Gone(this);
    record_->Unref();
  }
}

void ShareBox::Track(SharedCapacity* record, uint64_t handle, uint64_t weight) {
  record_ = record;
  handle_ = handle;
  weight_ = weight;
}

// OnShare runs under the name's entry lock for every share the pool hands out (a hit, and
// the builder's first share), so the count changes in step with what the expiry pass sees.
// The entry lock orders every change of the count, so a plain load and store will do.
RPResult ShareBox::OnShare() {
  leases_.store(leases_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return RP_SUCCESS;
}

bool ShareBox::EndLease() {
  const int32_t left = leases_.load(std::memory_order_relaxed) - 1;
  leases_.store(left, std::memory_order_relaxed);
  // Only an object that expires by idle time needs to know when it became idle.
  if (maxIdleNs_ > 0) {
    const int64_t fastEnd = fastEndNs_.load(std::memory_order_relaxed);
    if (fastEnd != 0) fastEndNs_.store(0, std::memory_order_relaxed);
    if (left == 0) {
      // The publication's give-back ends the last lease: idle since the last fast lease
      // ended (or a raw one, stamped below), not since now.
      const int64_t since = fastEnd != 0
                                ? std::max(fastEnd, idleSinceNs_.load(std::memory_order_relaxed))
                                : Nanoseconds(timeget());
      idleSinceNs_.store(since, std::memory_order_relaxed);
    } else if (publishedIn_.load(std::memory_order_relaxed) != nullptr) {
      // A raw lease of a published object: the fast table's idle test reads its end here.
      idleSinceNs_.store(Nanoseconds(timeget()), std::memory_order_relaxed);
    }
  }
  return left == 0 && invalidated();
}

bool ShareBox::IsExpired(TimeValue now) {
  if (leases_.load(std::memory_order_relaxed) != 0) return false;
  if (invalidated()) return true;
  // The pass deletes the object next, on this thread: its destructor counts why.
  if (maxAgeNs_ > 0 && Nanoseconds(now) - builtNs_ >= maxAgeNs_) {
    expiredBy_ = kExpiredByAge;
    return true;
  }
  if (maxIdleNs_ > 0 &&
      Nanoseconds(now) - idleSinceNs_.load(std::memory_order_relaxed) >= maxIdleNs_) {
    expiredBy_ = kExpiredByIdle;
    return true;
  }
  return false;
}

UniqueBox::~UniqueBox() noexcept(false) = default;

ScratchBox::~ScratchBox() noexcept(false) {
  if (census != nullptr) census->Remove(this);
}

ShareSpec& ShareSpec::operator=(const ShareSpec& other) {
  object = other.object;
  box = other.box;
  expect = other.expect;
  invalidating = other.invalidating;
  lastOfInvalidated = other.lastOfInvalidated;
  evicting = other.evicting;
  evictAgain = other.evictAgain;
  return *this;
}

// Called by GetOrLock on a hit, under the name's entry lock.
RPResult ShareSpec::SetObject(ReadOnlyPoolable* given) {
  object = given;
  // The box the caller asks for is known by its exact type; anything else (another type's
  // box, a raw object, null) is told apart by the dynamic_cast.
  if (given != nullptr && expect != nullptr && typeid(*given) == *expect) {
    box = static_cast<ShareBox*>(given);
  } else {
    box = dynamic_cast<ShareBox*>(given);
  }
  if (invalidating && box != nullptr) box->MarkInvalidated();
  return RP_SUCCESS;
}

// Called by Forget, ForgetAndAge and ForgetAndDelete when they take the share back, under
// the entry lock. The eviction mark is taken here rather than before the give-back: an
// evictor marks the box before its own ForgetAndDelete, under this lock, so a give-back after
// that sees the mark, and one before it leaves the evictor a lower count (eviction.pml).
RPResult ShareSpec::DetachObject() {
  if (box != nullptr) {
    lastOfInvalidated = box->EndLease();
    if (!evicting && box->evictionSkipped()) {
      box->SetEvictionSkipped(false);
      evictAgain = true;
    }
  }
  object = nullptr;
  box = nullptr;
  return RP_SUCCESS;
}

UniqueSpec& UniqueSpec::operator=(const UniqueSpec& other) {
  object = other.object;
  box = other.box;
  expect = other.expect;
  return *this;
}

RPResult UniqueSpec::SetObject(RWUniquePoolable* given) {
  Take(given);
  return RP_SUCCESS;
}

RPResult UniqueSpec::DetachObject() {
  object = nullptr;
  box = nullptr;
  return RP_SUCCESS;
}

ScratchSpec& ScratchSpec::operator=(const ScratchSpec& other) {
  object = other.object;
  box = other.box;
  expect = other.expect;
  return *this;
}

RPResult ScratchSpec::SetObject(RWScratchPoolable* given) {
  Take(given);
  return RP_SUCCESS;
}

RPResult ScratchSpec::DetachObject() {
  object = nullptr;
  box = nullptr;
  return RP_SUCCESS;
}

}  // namespace detail
}  // namespace tarnix
