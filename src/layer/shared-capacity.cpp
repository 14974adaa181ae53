// The layer's record of its shared objects: counting them in and out by cause, the hit
// buffers, and eviction to the capacity (shared-capacity.h).
#include "layer/shared-capacity.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string>

#include "layer/layer-state.h"
#include "platform/module-log.h"

namespace tarnix {
namespace detail {

namespace {

// The box this thread is deleting to fit the capacity, so that its destructor counts the
// right cause. Trivially destructible, so a box deleted at thread exit finds it intact.
thread_local ShareBox* t_evicting = nullptr;

void FreeHitBuffers(void* block) noexcept;

pthread_key_t* HitBuffersKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, FreeHitBuffers) == 0;
  return made ? &key : nullptr;
}

// Chosen objects per round of eviction, and rounds per call.
constexpr size_t kChoose = 8;
constexpr int kRounds = 4;

}  // namespace

namespace {
void FreeHitBuffers(void* block) noexcept { SharedCapacity::FreeBuffers(block); }
}  // namespace

// A hit after the key's destructor ran (from another key's destructor) makes a new block,
// which the key frees again.
__thread void* SharedCapacity::t_hitBuffers __attribute__((tls_model("initial-exec"))) = nullptr;

void SharedCapacity::FreeBuffers(void* block) noexcept {
  delete[] static_cast<HitBuffer*>(block);
  t_hitBuffers = nullptr;
}

SharedCapacity::SharedCapacity(uint64_t capacity, uint64_t pool, FastShares* fast)
    : capacity_(capacity), pool_(pool), fast_(fast), policy_(capacity == 0 ? 1 : capacity) {}

void SharedCapacity::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

SharedCapacity::HitBuffer* SharedCapacity::BufferFor(uint64_t pool) {
  auto* buffers = static_cast<HitBuffer*>(t_hitBuffers);
  if (__builtin_expect(buffers == nullptr, 0)) {
    buffers = new (std::nothrow) HitBuffer[kBuffers]();
    if (buffers == nullptr) return nullptr;  // out of memory: the hit goes unrecorded
    if (pthread_key_t* key = HitBuffersKey()) pthread_setspecific(*key, buffers);
    t_hitBuffers = buffers;
  }
  HitBuffer& buffer = buffers[pool % kBuffers];
  if (buffer.pool != pool) {  // another pool's hits: dropped
    buffer = HitBuffer();
    buffer.pool = pool;
  }
  return &buffer;
}

void SharedCapacity::HitOther(uint64_t handle) {
  HitBuffer* const own = BufferFor(pool_);
  if (own == nullptr) return;
  HitBuffer& buffer = *own;
  if (buffer.last == handle) {  // the thread's first hit made the buffer, or it was another pool's
    if (++buffer.run >= buffer.room) Drain(buffer);
    return;
  }
  if (buffer.last != 0) {  // the run so far becomes an entry
    buffer.handles[buffer.count] = buffer.last;
    buffer.times[buffer.count] = buffer.run;
    ++buffer.count;
    buffer.room -= buffer.run;
  }
  buffer.last = handle;
  buffer.run = 1;
  // kBatch entries with the new run's, or kMaxRun hits.
  if (buffer.count + 1 == kBatch || buffer.run >= buffer.room) Drain(buffer);
}

void SharedCapacity::Drain(HitBuffer& buffer) {
  if (buffer.last != 0) {
    buffer.handles[buffer.count] = buffer.last;
    buffer.times[buffer.count] = buffer.run;
    ++buffer.count;
  }
  const uint32_t n = buffer.count;
  const uint32_t stride = buffer.stride;  // each recorded hit stands for `stride`
  uint64_t hits = 0;
  for (uint32_t i = 0; i < n; ++i) hits += buffer.times[i];
  hits *= stride;
  buffer.count = 0;
  buffer.last = 0;
  buffer.run = 0;
  buffer.room = kMaxRun;
  if (!mutex_.try_lock()) {  // another thread drains or evicts: this batch is not counted
    hitsDropped_.fetch_add(hits, std::memory_order_relaxed);
  } else {
    policy_.Prefetch(buffer.handles, n);
    for (uint32_t i = 0; i < n; ++i) policy_.Touch(buffer.handles[i], buffer.times[i] * stride);
    hitsSince_ += hits;
    FollowMissRate();
    mutex_.unlock();
    hitsRecorded_.fetch_add(hits, std::memory_order_relaxed);
  }
  // The next batch is sampled at the pool's stride as it is now.
  buffer.stride = stride_.load(std::memory_order_relaxed);
  buffer.skip = buffer.stride;
}

void SharedCapacity::SampleAtThePoolsStride() {
  auto* const buffers = static_cast<HitBuffer*>(t_hitBuffers);
  if (buffers == nullptr) return;
  HitBuffer& buffer = buffers[pool_ % kBuffers];
  // Its entries were recorded at its own stride: they are handed over at that one first.
  if (buffer.pool == pool_ && buffer.stride > stride_.load(std::memory_order_relaxed)) {
    Drain(buffer);
  }
}

void SharedCapacity::FollowMissRate() {
  const uint32_t stride = stride_.load(std::memory_order_relaxed);
  if (hitsSince_ + missesSince_ < kDecideEvery && (stride == 1 || missesSince_ < kMissBurst)) {
    return;
  }
  // The largest power of two up to kMaxStride that leaves kHitsPerMiss recorded hits per
  // miss.
  const uint64_t room = hitsSince_ / (kHitsPerMiss * std::max<uint64_t>(missesSince_, 1));
  uint32_t next = 1;
  while (next < kMaxStride && 2 * uint64_t{next} <= room) next *= 2;
  if (next != stride) stride_.store(next, std::memory_order_relaxed);
  hitsSince_ = 0;
  missesSince_ = 0;
}

void SharedCapacity::Admit(ShareBox* box, std::string_view key, uint64_t weight) {
  weight = std::max<uint64_t>(weight, 1);
  uint64_t handle = 0;
  if (bounded()) {
    std::string copy(key);
    const uint64_t hash = HashKey(key.data(), key.size());
    tarnix_internal::MutexLock hold(mutex_);
    keys_.resize(std::max(keys_.size(), policy_.slots() + 1));  // the slot Add may take
    handle = policy_.Add(hash, weight);
    keys_[AdmissionPolicy::Slot(handle)].swap(copy);
    weight_.fetch_add(weight, std::memory_order_relaxed);
    FollowWeight();
    ++missesSince_;
    FollowMissRate();
  } else {
    weight_.fetch_add(weight, std::memory_order_relaxed);
  }
  if (bounded()) SampleAtThePoolsStride();
  Ref();
  box->Track(this, handle, weight);
  objects_.fetch_add(1, std::memory_order_relaxed);
}

void SharedCapacity::Gone(ShareBox* box) {
  if (box->handle() != 0) {
    tarnix_internal::MutexLock hold(mutex_);
    policy_.Remove(box->handle());
    weight_.fetch_sub(box->weight(), std::memory_order_relaxed);
    FollowWeight();
  } else {
    weight_.fetch_sub(box->weight(), std::memory_order_relaxed);
  }
  objects_.fetch_sub(1, std::memory_order_relaxed);
  if (closed_.load(std::memory_order_acquire)) return;  // the pool's teardown
  if (t_evicting == box) {
    evictedCapacity_.fetch_add(1, std::memory_order_relaxed);
  } else if (box->invalidated()) {
    invalidatedGone_.fetch_add(1, std::memory_order_relaxed);
  } else if (box->expiredBy() == ShareBox::kExpiredByIdle) {
    expiredIdle_.fetch_add(1, std::memory_order_relaxed);
  } else if (box->expiredBy() == ShareBox::kExpiredByAge) {
    expiredAge_.fetch_add(1, std::memory_order_relaxed);
  } else {
    removedRaw_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Takes a share of the name's object without waiting (a deadline long past), checks that it
// is the chosen object, and gives the share back with ForgetAndDelete, which deletes the
// object only if that share was its last: under the entry lock, so no lease can be taken in
// between. The box is marked first, so that a lease still out runs eviction when it goes.
bool SharedCapacity::TryDelete(ResourcePool& raw, const std::string& key, uint64_t handle) {
  // A name this thread is building (eviction from inside a factory): its lock is this
  // thread's own, which the acquire below would be given at once.
  if (ThreadHolds(pool_, 'r', key)) return false;
  ShareSpec spec;
  spec.evicting = true;  // its give-backs leave the mark (set below) to the leases out
  const TimeValue past{0, 0};
  const RPResult result = raw.GetOrLock(spec, key.c_str(), &past);
  if (result == RP_TIMEOUT) return false;  // a builder or a walk holds it
  if (result == RP_NOT_PRESENT) {          // gone already
    raw.RemoveLock(key.c_str());
    return true;
  }
  if (result != RP_SUCCESS) return true;  // closed: the teardown deletes everything
  ShareBox* const box = spec.box;
  if (box == nullptr || box->handle() != handle) {  // another object under the name now
    raw.Forget(spec);
    if (spec.lastOfInvalidated) raw.AgeReadOnly();
    return false;
  }
  // Marked first: a publisher (under the name's fast-shares mutex, which RetireBox takes
  // next) leaves a marked box unpublished, and the last lease of a publication retired here
  // sees the mark and evicts again.
  box->SetEvictionSkipped(true);
  // A published object: its publication's share goes back now if no fast lease is out, else
  // with the last one. The name is the key up to the generation's separator.
  if (fast_ != nullptr)
    fast_->RetireBox(std::string_view(key).substr(0, key.find(kSeparator)), box);
  t_evicting = box;
  try {
    raw.ForgetAndDelete(spec);
  } catch (...) {
    t_evicting = nullptr;
    throw;
  }
  t_evicting = nullptr;
  if (spec.object != nullptr) return true;  // deleted: the spec still names the object
  if (spec.lastOfInvalidated) raw.AgeReadOnly();
  return false;  // detached: a lease is out
}

void SharedCapacity::Evict(ResourcePool& raw) {
  for (int round = 0; round < kRounds; ++round) {
    AdmissionPolicy::Handle chosen[kChoose];
    std::string keys[kChoose];
    size_t n = 0;
    {
      tarnix_internal::MutexLock hold(mutex_);
      n = policy_.Choose(chosen, kChoose);
      try {
        for (size_t i = 0; i < n; ++i) keys[i] = keys_[AdmissionPolicy::Slot(chosen[i])];
      } catch (...) {  // no memory for the copies: everything chosen stays
        for (size_t i = 0; i < n; ++i) policy_.Keep(chosen[i]);
        return;
      }
    }
    if (n == 0) return;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      bool deleted = false;
      try {
        deleted = TryDelete(raw, keys[i], chosen[i]);
      } catch (const std::exception& e) {
        s_get_log_base()->log_nonfatal_error("tarnix::Pool (eviction)", "'%s': %s\n",
                                             keys[i].c_str(), e.what());
      } catch (...) {
        s_get_log_base()->log_nonfatal_error("tarnix::Pool (eviction)", "'%s': unknown exception\n",
                                             keys[i].c_str());
      }
      if (!deleted) {
        tarnix_internal::MutexLock hold(mutex_);
        policy_.Keep(chosen[i]);  // nothing when the object went meanwhile
        ++kept;
      }
    }
    if (kept != 0) keptInUse_.fetch_add(kept, std::memory_order_relaxed);
    if (kept == n) return;  // every choice was in use: more rounds would find the same
  }
}

void SharedCapacity::Read(LayerStatistics& out) {
  out.sharedCapacity = capacity_;
  out.sharedWeight = weight_.load(std::memory_order_relaxed);
  out.sharedObjects = objects_.load(std::memory_order_relaxed);
  out.evictedForCapacity = evictedCapacity_.load(std::memory_order_relaxed);
  out.expiredIdle = expiredIdle_.load(std::memory_order_relaxed);
  out.expiredAge = expiredAge_.load(std::memory_order_relaxed);
  out.invalidatedDeleted = invalidatedGone_.load(std::memory_order_relaxed);
  out.removedOther = removedRaw_.load(std::memory_order_relaxed);
  out.evictionSkippedInUse = keptInUse_.load(std::memory_order_relaxed);
  out.accessesRecorded = hitsRecorded_.load(std::memory_order_relaxed);
  out.accessesDropped = hitsDropped_.load(std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace tarnix
