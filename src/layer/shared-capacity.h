// The layer's record of its shared objects: their weight and number, what deleted them (by
// cause), and, for a pool with a capacity, the admission policy that chooses what to delete
// when the objects weigh more than the capacity, fed by per-thread buffers of hits.
//
// Who calls it: the shared acquire (Admit after a build, Hit on a hit, Evict after a build
// and after the give-back of a lease on an object that eviction had to skip), and every
// ShareBox's destructor (Gone), which may run after the Pool is gone: the record is counted
// by its pool and by every box that refers to it, and the last of them deletes it.
//
// Eviction never deletes an object with a lease out, because the deletion is decided under
// the name's entry lock, where every raw lease is taken and given back, and a published
// object's fast leases (fast-shares.h) all count as the one raw share of its publication
// (src/layer/eviction.pml models the raw leases, src/layer/fast-eviction.pml the fast
// ones, each with seeded faults). An object chosen by the policy is, for the evictor:
//  1. resident, no lease: TryDelete takes a share without waiting (a name held by a builder
//     or a walk is left alone), marks the box, retires its publication if it has one (the
//     publication's share goes back at once: no fast lease is out), and gives its own share
//     back with ForgetAndDelete, which deletes the object because that share was its last
//     -> gone (Gone counts it).
//  2. resident, leased (raw leases, or fast leases of its retired publication, whose share
//     then stays out): ForgetAndDelete only lowers the count; the object stays (Keep puts it
//     back in the policy) and the mark makes the give-back of a raw lease on it, or the last
//     fast lease's settle, evict again. A marked box is not published again meanwhile, and
//     the hits that find it unpublished take the raw path.
//  3. gone already, or another object under the name: nothing is deleted (Keep is a no-op
//     for a handle whose object went).
//
// Locks: mutex_ guards the policy and keys_. It is a leaf: nothing is called with it held but
// the policy (no raw pool call, no hook, no log), and Gone takes it from box destructors that
// the raw pool runs with its entry and table locks held; so raw locks come before it, never
// after. Evict calls the raw pool with no lock of its own held.
//
// A hit adds no write to a line that other threads use: the hit puts its handle in the
// calling thread's buffer (one of a few per thread, picked by the pool's number). The buffer
// counts the run of hits on one handle in its own field: a hit on the run's handle is one load
// of the thread's pointer, a few compares and stores, inlined into the hit (Hit, below); a hit
// on another handle ends the run into the buffer's entries (HitOther). A buffer of kBatch
// entries (the run counted as one), or of kMaxRun hits, is drained into the policy under
// mutex_ if the mutex is free at once (the batch's nodes and sketch blocks fetched ahead, then
// each entry touched once); if the mutex is busy, the batch is dropped and counted (the
// policy's frequencies are estimates anyway). While the objects weigh less than half the
// capacity, nothing is evicted soon, and a hit records nothing (one load of a flag on the
// line of the pool's number): the policy learns the order as the pool fills. So a hot name's
// hits reach the mutex once in kMaxRun, not once in kBatch. The fields a hit reads (the pool's
// number) share no line with the mutex or the counts that drains and builds write.
//
// Sampling by the miss rate: what the policy records matters only for the choices it makes,
// one per miss. So a pool whose hits far outnumber its misses records one hit in `stride`
// (every hit is counted down in the thread's buffer, each stride-th recorded and handed over
// as `stride` accesses, its touch moving the object as a hit's would): uniform sampling keeps
// the sketch's relative frequencies, and the policy still hears of at least kHitsPerMiss
// sampled hits per miss. The stride is decided under mutex_ from the hits handed over and the
// builds (misses) since the last decision, once kDecideEvery of them were seen, or sooner when
// kMissBurst builds come while sampling (a scan or a shift of the working set makes the pool
// record every hit again within a few builds); it is a power of two up to kMaxStride, and each
// buffer takes it up when it drains, or, when it fell below the buffer's, at a miss of the
// buffer's own thread (which drains the buffer first: its entries count at its old stride).
// Measured after 2M hits on 150 resident names of a pool of 200, then Zipf 0.9 over 4000 new
// ones on the same thread: waiting for the next batch raised the miss ratio of the first 5000
// requests from 0.62 to 0.67, of the first 20000 from 0.51 to 0.53. A pool that misses on
// about one request in 128 or more records every hit, as the hit-ratio traces (20 to 80 % misses)
// do. Sampling a fixed one hit in two made the hit ratio of the Zipf 0.8 traces 0.1 to 0.3 points
// worse, one in four 0.7 points: those traces miss too often to be sampled.
#ifndef TARNIX_SRC_LAYER_SHARED_CAPACITY_H_
#define TARNIX_SRC_LAYER_SHARED_CAPACITY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "layer/admission-policy.h"
#include "platform/thread-annotations.h"
#include "tarnix/pool.h"

namespace tarnix {
namespace detail {

class FastShares;

class SharedCapacity {
 public:
  // kBatch recorded hits fill a thread's buffer, which is then drained.
  static constexpr uint32_t kBatch = 32;
  static constexpr uint32_t kMaxRun = 256;  // recorded hits in a buffer at most, runs counted
  // Sampling (above): at most one hit in kMaxStride is recorded; the stride leaves
  // kHitsPerMiss recorded hits per miss at least; decided once per kDecideEvery accesses
  // (hits handed over and builds), or after kMissBurst builds while sampling.
  static constexpr uint32_t kMaxStride = 256;
  static constexpr uint64_t kHitsPerMiss = 64;
  static constexpr uint64_t kDecideEvery = 4096;
  static constexpr uint64_t kMissBurst = 16;

  // `capacity` zero: no bound (the record only counts). `pool` is the pool's number, `fast`
  // its table of published objects (which eviction retires before it deletes; it is the
  // pool's, and used only while the pool is alive: eviction runs in its calls and leases).
  SharedCapacity(uint64_t capacity, uint64_t pool, FastShares* fast);
  SharedCapacity(const SharedCapacity&) = delete;
  SharedCapacity& operator=(const SharedCapacity&) = delete;

  // Reference counting: the pool holds one, each box one.
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  // The pool is going: deletions from now on are its teardown's and are not counted.
  void Close() { closed_.store(true, std::memory_order_release); }

  bool bounded() const { return capacity_ != 0; }
  uint64_t capacity() const { return capacity_; }

  // A box was built for `key` and is about to be filed: it is counted (and, in a bounded
  // pool, handed to the policy). Runs with the name's lock held by the builder.
  void Admit(ShareBox* box, std::string_view key, uint64_t weight);
  // A hit on a box of a bounded pool (box->handle() != 0).
  __attribute__((always_inline)) void Hit(uint64_t handle) {
    if (!recording_.load(std::memory_order_relaxed)) return;  // below half the capacity
    if (auto* const buffers = static_cast<HitBuffer*>(t_hitBuffers)) {
      HitBuffer& buffer = buffers[pool_ % kBuffers];
      if (buffer.pool == pool_) {
        if (--buffer.skip != 0) return;  // sampled out
        buffer.skip = buffer.stride;
        if (buffer.last == handle) {
          if (__builtin_expect(++buffer.run < buffer.room, 1)) return;
          return Drain(buffer);  // the buffer holds kMaxRun recorded hits
        }
      }
    }
    HitOther(handle);
  }
  // Deletes objects chosen by the policy while the objects weigh more than the capacity,
  // never one with a lease out (that one stays, and the pool is over its capacity until the
  // lease goes back). At most a few rounds per call.
  // REQUIRES: the calling thread holds no lock of the layer (it may hold names it builds).
  void Evict(ResourcePool& raw);
  // A box is being deleted (its destructor).
  void Gone(ShareBox* box);

  // The counts, for Pool::Statistics.
  void Read(LayerStatistics& out);
  // Frees a thread's block of hit buffers (its pthread key's destructor).
  static void FreeBuffers(void* block) noexcept;

 private:
  // Each thread's buffers, one per pool number modulo kBuffers: a thread that uses more pools
  // at once drops the hits of one when it switches to another that shares its buffer, and a
  // thread's end drops what its buffers hold. Neither is counted in hitsDropped_: the buffer
  // keeps the pool's number only, and that pool's record may be gone.
  static constexpr int kBuffers = 4;
  // A thread's buffer of hits for one pool. Only its thread touches it. The run being counted
  // is (last, run) and is not among the entries yet; last is 0 (no handle) when there is none.
  // Runs and entries count recorded hits, each of which stands for `stride` hits.
  struct HitBuffer {
    uint64_t pool = 0;
    uint64_t last = 0;  // the handle of the run being counted
    uint32_t run = 0;   // recorded hits of `last` in a row
    uint32_t room =
        kMaxRun;  // the run's length at which the buffer drains: kMaxRun - hits in the entries
    uint32_t count = 0;   // entries
    uint32_t skip = 1;    // hits until the next recorded one (counted down, 1: the next)
    uint32_t stride = 1;  // one hit in `stride` is recorded: the pool's, as of the last drain
    uint64_t handles[kBatch];
    uint32_t times[kBatch];  // recorded hits of each entry's handle in a row
  };
  // The calling thread's block of kBuffers buffers (a heap block made at its first hit,
  // reached through an initial-exec thread-local pointer, one load where a thread_local array
  // in a shared library costs a call to find; freed by a pthread key's destructor at the
  // thread's end), or null before its first hit.
  static __thread void* t_hitBuffers __attribute__((tls_model("initial-exec")));
  // The calling thread's buffer for the pool numbered `pool`, or null (out of memory).
  static HitBuffer* BufferFor(uint64_t pool);
  // A hit that is not one more of the buffer's run (or the thread's first).
  void HitOther(uint64_t handle);
  // Ends the run into the entries and hands them to the policy.
  void Drain(HitBuffer& buffer);
  // Sets recording_ from the weight.
  void FollowWeight() REQUIRES(mutex_) {
    const bool recording = 2 * weight_.load(std::memory_order_relaxed) >= capacity_;
    if (recording_.load(std::memory_order_relaxed) != recording) {
      recording_.store(recording, std::memory_order_relaxed);
    }
  }
  // Decides the stride again when enough was seen since the last decision (above).
  void FollowMissRate() REQUIRES(mutex_);
  // After a miss on the calling thread: if the pool samples less often than the thread's
  // buffer does (misses came back), the buffer is drained, taking the pool's stride up now
  // rather than at its next batch, which at one hit in 256 may be thousands of hits away.
  void SampleAtThePoolsStride() EXCLUDES(mutex_);
  // One chosen object: deleted if it has no lease out; false when it must stay.
  bool TryDelete(ResourcePool& raw, const std::string& key, uint64_t handle);

  const uint64_t capacity_;
  const uint64_t pool_;
  FastShares* const fast_;
  // The objects weigh at least half the capacity: hits are recorded. Read by every hit (on
  // the line of the fields above, which nothing else writes); written under mutex_ when a
  // build or a deletion takes the weight across half the capacity, so it follows weight_ as
  // of the last change made under the mutex. A hit that reads it stale records or skips one
  // hit.
  std::atomic<bool> recording_{false};
  // The sampling stride (a power of two, 1 to kMaxStride): written under mutex_ by
  // FollowMissRate, read by drains, which copy it into their buffer.
  std::atomic<uint32_t> stride_{1};
  // Written by builds and box deletions: on a line apart from what every hit reads.
  alignas(64) std::atomic<int64_t> refs_{1};
  std::atomic<bool> closed_{false};

  alignas(64) tarnix_internal::Mutex mutex_;
  AdmissionPolicy policy_ GUARDED_BY(mutex_);
  std::vector<std::string> keys_ GUARDED_BY(mutex_);  // by policy slot
  // Since the stride was last decided: hits handed over (each recorded one as its stride) and
  // builds.
  uint64_t hitsSince_ GUARDED_BY(mutex_) = 0;
  uint64_t missesSince_ GUARDED_BY(mutex_) = 0;

  // Counts, changed with relaxed atomics off the hit path.
  alignas(64) std::atomic<uint64_t> weight_{0};
  std::atomic<uint64_t> objects_{0};
  std::atomic<uint64_t> evictedCapacity_{0};
  std::atomic<uint64_t> expiredIdle_{0};
  std::atomic<uint64_t> expiredAge_{0};
  std::atomic<uint64_t> invalidatedGone_{0};
  std::atomic<uint64_t> removedRaw_{0};
  std::atomic<uint64_t> keptInUse_{0};
  std::atomic<uint64_t> hitsRecorded_{0};
  std::atomic<uint64_t> hitsDropped_{0};
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_SHARED_CAPACITY_H_
