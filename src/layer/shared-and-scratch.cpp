// The typed layer: construction, names and generations, the per-thread record of held names,
// shared objects (get-or-build, give-back, invalidation, expiry) and scratch objects.
#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

namespace {

// False when `text` has neither a NUL nor the separator; true when it may have one (exactly
// when it has one, in fact: a word's test tells whether any of its bytes is zero).
bool MayHoldReservedByte(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  constexpr uint64_t kSeparators = kOnes * static_cast<unsigned char>(kSeparator);
  const auto anyZero = [](uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; };
  const char* at = text.data();
  size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    if (anyZero(word) || anyZero(word ^ kSeparators)) return true;
  }
  bool reserved = false;
  for (; left > 0; ++at, --left) reserved |= *at == '\0' || *at == kSeparator;
  return reserved;
}

}  // namespace

std::string_view CheckName(Name given, const char* call) {
  if (given.null()) Throw(Errc::kBadName, call, "", "the name is null");
  const std::string_view name = given.view();
  // A short name in one pass, eight bytes at a time, cheaper than the two searches below,
  // which only a long name or one with a reserved byte reaches (and which say which it was).
  if (name.size() <= 64 && !MayHoldReservedByte(name)) return name;
  if (name.find('\0') != std::string_view::npos) {
    Throw(Errc::kBadName, call, name, "the name contains a NUL byte");
  }
  if (name.find(kSeparator) != std::string_view::npos) {
    Throw(Errc::kBadName, call, name, "the name contains the reserved byte 0x1f");
  }
  return name;
}

std::string Describe(const char* call, std::string_view name, const char* text) {
  std::string out = "tarnix: ";
  out += call;
  out += "('";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += "'): ";
  out += text;
  return out;
}

void Throw(Errc code, const char* call, std::string_view name, const char* text) {
  throw PoolError(code, Describe(call, name, text));
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && text != nullptr ? text : type.name();
  std::free(text);
  return out;
}

void ThrowMismatch(const char* call, std::string_view name, const std::type_info& held,
                   const std::type_info& asked) {
  const std::string text =
      "the name holds an object of type " + TypeName(held) + ", not " + TypeName(asked);
  Throw(Errc::kTypeMismatch, call, name, text.c_str());
}

void ThrowUnavailable(ResourcePool& raw, const char* call, std::string_view name) {
  RPPoolStatistics unused;
  if (raw.GetStatistics(unused) == RP_UNAVAILABLE) {  // answers so only when closed
    Throw(Errc::kClosed, call, name, "the pool is closed");
  }
  Throw(Errc::kRefused, call, name,
        "refused: called from inside the pool's own expiry pass, removal or contents report "
        "(a destructor or IsExpired that it runs, or a log sink), where the pool takes no "
        "calls; the pool's log names the walk when it ends");
}

void ThrowNegativeIdle(Name given, bool timed) {
  Throw(Errc::kBadLimit, timed ? "TryShare" : "Share", given.view(),
        "a ShareOptions time (maxIdle, maxAge or refreshAge) is negative (zero: off)");
}

TimeValue DeadlineAfter(std::chrono::nanoseconds wait) {
  TimeValue now = timeget();
  if (wait.count() <= 0) return now;
  const int64_t total = now.nsec + wait.count() % 1000000000;
  now.sec += wait.count() / 1000000000 + total / 1000000000;
  now.nsec = total % 1000000000;
  return now;
}

namespace {

struct HeldName {
  uint64_t pool;
  char kind;
  std::string key;
};

// The names the calling thread holds through the layer: few at a time, so a vector.
//
// A lease may live in thread_local or static storage and go back while its thread or the
// process ends, after the thread_local objects made later than it have been destroyed. So
// the record is not one of those: a trivially destructible thread-local pointer refers to a
// heap block made at the thread's first hold, which a pthread key's destructor frees. Key
// destructors run after every thread_local destructor of the thread, so every lease of the
// thread has gone back by then. The main thread's block is never freed: static leases go
// back after its key destructors would have run (exit() runs none), and the block stays
// reachable from its thread-local pointer.
using HeldNames = std::vector<HeldName>;

__thread HeldNames* t_heldNames __attribute__((tls_model("initial-exec"))) = nullptr;

void FreeHeldNames(void* block) {
  delete static_cast<HeldNames*>(block);
  t_heldNames = nullptr;  // a later hold (from another key's destructor) makes a new block
}

// The key whose destructor frees a thread's block; made once, never deleted. Without a key
// (the process ran out of them) a thread's block is simply never freed.
pthread_key_t* HeldNamesKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, FreeHeldNames) == 0;
  return made ? &key : nullptr;
}

// The calling thread's record, made if need be. Throws std::bad_alloc.
HeldNames& OwnHeldNames() {
  if (t_heldNames == nullptr) {
    std::unique_ptr<HeldNames> made(new HeldNames);
    if (pthread_key_t* key = HeldNamesKey()) {
      if (pthread_setspecific(*key, made.get()) != 0) throw std::bad_alloc();
    }
    t_heldNames = made.release();
  }
  return *t_heldNames;
}

}  // namespace

bool ThreadHolds(uint64_t pool, char kind, std::string_view key) {
  if (t_heldNames == nullptr) return false;
  for (const HeldName& h : *t_heldNames) {
    if (h.pool == pool && h.kind == kind && h.key == key) return true;
  }
  return false;
}

int ThreadHoldCount(uint64_t pool, char kind, std::string_view key) {
  if (t_heldNames == nullptr) return 0;
  int count = 0;
  for (const HeldName& h : *t_heldNames) {
    count += h.pool == pool && h.kind == kind && h.key == key;
  }
  return count;
}

void NoteHeld(uint64_t pool, char kind, std::string_view key) {
  OwnHeldNames().push_back(HeldName{pool, kind, std::string(key)});
}

bool ThreadHoldsNone() { return t_heldNames == nullptr || t_heldNames->empty(); }

void NoteReleased(uint64_t pool, char kind, std::string_view key) {
  if (t_heldNames == nullptr) return;
  HeldNames& held = *t_heldNames;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->pool == pool && it->kind == kind && it->key == key) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

// The entry the spec's box was filed in, or null (no box, or not filed through the layer).
RPReadOnlyPoolEntry* FiledIn(ShareSpec& spec) {
  return spec.box != nullptr ? spec.box->filedIn().load(std::memory_order_relaxed) : nullptr;
}

// Gives back a share that the acquire will not hand out (wrong type, stale generation),
// running the expiry pass if it was the last lease of an invalidated object.
void GiveShareBack(ResourcePool& raw, ShareSpec& spec) {
  tarnix_internal::RawAccess::Forget(raw, spec, FiledIn(spec));
  if (spec.lastOfInvalidated) raw.AgeReadOnly();
  spec.Reset();
}

}  // namespace detail

namespace {

uint64_t NextPoolNumber() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

Pool::State::State(ResourcePool& raw, uint64_t sharedCapacity)
    : id(NextPoolNumber()),
      ticket(detail::EnterLayer()),
      capacity(new detail::SharedCapacity(sharedCapacity, id)),
      fast(raw) {}

Pool::State::~State() {
  detail::LeaveLayer(ticket);
  capacity->Close();
  capacity->Unref();
}

uint64_t Pool::State::Generation(std::string_view name) {
  if (!anyInvalidated.load(std::memory_order_acquire)) return 0;
  return generations.Get(name);
}

std::string Pool::State::KeyFor(std::string_view name, uint64_t generation) const {
  std::string key(name);
  if (generation != 0) {
    key += detail::kSeparator;
    key += std::to_string(generation);
  }
  return key;
}

namespace {

// The raw pools that a live layer is over. A layer's own records (generations, the groups of
// CheckOutOneOf, the per-thread records of what it holds) are not shared with another layer,
// so a raw pool takes one layer at a time. Never destroyed, so that static layers may go in
// any order; only constructors and destructors of layers take its mutex.
struct LayeredPools {
  std::mutex mutex;
  std::vector<const ResourcePool*> pools;  // guarded by mutex; one per live layer
};

LayeredPools& Layered() {
  static LayeredPools* const layered = new LayeredPools;
  return *layered;
}

void AddLayer(const ResourcePool* raw) {
  LayeredPools& layered = Layered();
  std::lock_guard<std::mutex> hold(layered.mutex);
  if (std::find(layered.pools.begin(), layered.pools.end(), raw) != layered.pools.end()) {
    throw PoolError(Errc::kAlreadyLayered,
                    "tarnix: Pool(raw): another tarnix::Pool is over this ResourcePool already; "
                    "a raw pool carries one layer at a time (share that Pool)");
  }
  layered.pools.push_back(raw);
}

void RemoveLayer(const ResourcePool* raw) noexcept {
  LayeredPools& layered = Layered();
  std::lock_guard<std::mutex> hold(layered.mutex);
  auto it = std::find(layered.pools.begin(), layered.pools.end(), raw);
  if (it != layered.pools.end()) layered.pools.erase(it);
}

}  // namespace

Pool::Pool() : owned_(new OwnedPool), raw_(&owned_->pool), state_(new State(*raw_, 0)) {
  AddLayer(raw_);
}

Pool::Pool(ResourcePool& raw) : raw_(&raw), state_(new State(*raw_, 0)) { AddLayer(raw_); }

Pool::Pool(const PoolOptions& options)
    : owned_(new OwnedPool), raw_(&owned_->pool), state_(new State(*raw_, options.sharedCapacity)) {
  AddLayer(raw_);
}

Pool::Pool(ResourcePool& raw, const PoolOptions& options)
    : raw_(&raw), state_(new State(*raw_, options.sharedCapacity)) {
  AddLayer(raw_);
}

Pool::~Pool() {
  CloseLayer();
  // The published objects' raw shares go back to the raw pool (which, for Pool(), deletes
  // them with itself next).
  state_->fast.RetireAll();
  RemoveLayer(raw_);
}

LayerStatistics Pool::Statistics() const {
  LayerStatistics out;
  state_->capacity->Read(out);
  return out;
}

detail::ShareBox* Pool::AcquireShare(Name given, const std::type_info& type,
                                     const std::chrono::nanoseconds* wait,
                                     detail::ShareLease& lease, uint64_t weight,
                                     detail::Maker<detail::ShareBox> make) {
  // A published object is handed out without a call of the raw pool when that call would
  // have counted, recorded and refused nothing (fast-shares.h). A name found there passed
  // CheckName when it was published (the lookup compares its bytes), so it is not checked.
  if (state_->fast.any() && !given.null() && detail::ThreadHoldsNone() &&
      tarnix_internal::RawAccess::QuietFor(*raw_)) {
    if (detail::ShareBox* box = state_->fast.Hit(given.view(), type, lease)) {
      lease.pool = this;
      lease.layer = state_->ticket;
      return box;
    }
  }
  const char* const kCall = wait != nullptr ? "TryShare" : "Share";
  const std::string_view name = detail::CheckName(given, kCall);
  TimeValue deadline;
  const TimeValue* until = nullptr;
  if (wait != nullptr) {
    deadline = detail::DeadlineAfter(*wait);
    until = &deadline;
  }
  detail::ShareSpec& spec = lease.spec;
  const std::type_info* const expect = spec.expect;
  std::optional<State::Building> inFactory;
  for (;;) {
    const uint64_t generation = state_->Generation(name);
    // The caller's own text where it will do, so that a hit copies nothing.
    std::string owned;
    const char* key = generation == 0 ? given.c_str() : nullptr;
    if (key == nullptr) {
      owned = state_->KeyFor(name, generation);
      key = owned.c_str();
    }
    // The thread building this name would find its own hold and be told to build again.
    if (detail::ThreadHolds(state_->id, 'r', key)) {
      detail::Throw(Errc::kRecursiveBuild, kCall, name, "the factory of this name asked for it");
    }
    spec.Reset();
    spec.expect = expect;
    const RPResult result =
        until != nullptr ? raw_->GetOrLock(spec, key, until) : raw_->GetOrLock(spec, key);
    if (result == RP_SUCCESS) {
      if (spec.box == nullptr) {
        detail::GiveShareBack(*raw_, spec);
        detail::Throw(Errc::kForeignObject, kCall, name,
                      "the name holds an object filed through the raw interface");
      }
      if (spec.box->type() != type) {
        const std::type_info& held = spec.box->type();
        detail::GiveShareBack(*raw_, spec);
        detail::ThrowMismatch(kCall, name, held, type);
      }
      if (spec.box->invalidated()) {  // found just before Invalidate moved the name on
        detail::GiveShareBack(*raw_, spec);
        continue;
      }
      // A bounded pool's policy hears of the hit (through this thread's buffer).
      if (const uint64_t handle = spec.box->handle()) state_->capacity->Hit(handle);
      lease.pool = this;
      lease.layer = state_->ticket;
      PublishIfAgeless(name, lease);
      return spec.box;
    }
    if (result == RP_TIMEOUT) return nullptr;
    if (result == RP_UNAVAILABLE) detail::ThrowUnavailable(*raw_, kCall, name);
    if (result != RP_NOT_PRESENT) detail::Throw(Errc::kRefused, kCall, name, "refused");

    // This thread holds the name's lock and builds, unless the name moved on meanwhile.
    if (state_->Generation(name) != generation) {
      raw_->RemoveLock(key);
      continue;
    }
    detail::ShareBox* box;
    if (!inFactory) inFactory.emplace(*state_);  // until this call returns
    try {
      detail::HeldScope building(state_->id, 'r', key);
      box = make();
    } catch (...) {
      raw_->RemoveLock(key);  // the next caller builds
      throw;
    }
    box->generation = generation;
    detail::SharedCapacity& capacity = *state_->capacity;
    try {
      capacity.Admit(box, key, weight);
    } catch (...) {
      raw_->RemoveLock(key);
      delete box;
      throw;
    }
    spec.object = box;
    spec.box = box;
    const RPResult shared =
        tarnix_internal::RawAccess::ShareAndUnlock(*raw_, spec, key, &box->filedIn());
    if (shared != RP_SUCCESS) {
      spec.Reset();
      delete box;
      if (shared == RP_UNAVAILABLE) detail::ThrowUnavailable(*raw_, kCall, name);
      detail::Throw(Errc::kRefused, kCall, name, "the raw pool refused the new object");
    }
    lease.pool = this;
    lease.layer = state_->ticket;
    // Over its capacity, the pool deletes what the policy chooses (this lease keeps the new
    // object from being one of them).
    if (capacity.bounded()) capacity.Evict(*raw_);
    PublishIfAgeless(name, lease);
    return box;
  }
}

void Pool::PublishIfAgeless(std::string_view name, detail::ShareLease& lease) noexcept {
  // In a bounded pool every hit is the policy's to hear of, and a published object would
  // keep a share out that eviction waits for: those take the raw path.
  if (state_->capacity->bounded() || !lease.spec.box->ageless()) return;
  if (!detail::ThreadHoldsNone() || !tarnix_internal::RawAccess::QuietFor(*raw_)) return;
  try {
    state_->fast.Publish(name, state_->generations, lease);
  } catch (...) {  // out of memory: the lease stays a raw share, nothing was published
  }
}

void detail::ShareLease::Release() noexcept {
  if (pool == nullptr) return;
  if (__builtin_expect(!LayerAlive(layer), 0)) {
    pool = nullptr;
    fast = nullptr;
    spec.Reset();
    RefuseAfterPool("tarnix::Shared::Release", "share",
                    "nothing of the pool is touched (its object went with the pool's own raw "
                    "pool, or stays with the raw pool it was over, which deletes it at its end)");
    return;
  }
  if (fast != nullptr) {
    pool = nullptr;
    detail::FastShares::Release(*this);
    spec.Reset();
    return;
  }
  ResourcePool& raw = *pool->raw_;
  Pool* const owner = pool;
  pool = nullptr;
  try {
    // Eviction skipped this object because a lease was out: once it goes back, the pool may
    // get within its capacity again. Read before the give-back, after which the box may go.
    const bool evict = spec.box != nullptr && spec.box->evictionSkipped();
    if (evict) spec.box->SetEvictionSkipped(false);
    // On a closed pool the object is the pool's: its teardown deletes it. The lease's share
    // keeps the box alive until the give-back.
    // The box's entry, remembered when it was filed, spares a search by the object's address.
    if (spec.box != nullptr && spec.box->ageOnRelease()) {
      tarnix_internal::RawAccess::ForgetAndAge(raw, spec, FiledIn(spec));
    } else {
      tarnix_internal::RawAccess::Forget(raw, spec, FiledIn(spec));
      if (spec.lastOfInvalidated) raw.AgeReadOnly();
    }
    if (evict) owner->state_->capacity->Evict(raw);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Shared::Release", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Shared::Release", "unknown exception\n");
  }
  spec.Reset();
}

void Pool::Invalidate(Name given) {
  constexpr const char* kCall = "Invalidate";
  const std::string_view name = detail::CheckName(given, kCall);
  // Refused before anything changes: a retired publication's raw share could not go back.
  if (tarnix_internal::RawAccess::Refuses(*raw_)) detail::ThrowUnavailable(*raw_, kCall, name);
  uint64_t stale;
  for (;;) {
    stale = state_->generations.Get(name);
    // The factory of the current generation holds its name: invalidating it from there would
    // take that name (ending the build) or wait for this very thread.
    if (detail::ThreadHolds(state_->id, 'r', state_->KeyFor(name, stale))) {
      detail::Throw(Errc::kRecursiveBuild, kCall, name,
                    "called by the factory that is building this name; invalidate it after "
                    "the build has returned");
    }
    if (state_->generations.Advance(name, stale)) break;  // else moved on meanwhile: again
  }
  state_->anyInvalidated.store(true, std::memory_order_release);
  // Unpublished after the generation moved on, so nobody publishes the stale object again;
  // it goes back to the raw pool with its last fast lease.
  state_->fast.Retire(name);
  const std::string key = state_->KeyFor(name, stale);
  // The stale object, if any, is marked under its entry lock (by the spec's SetObject), so
  // every lease that goes back after this sees the mark; the last one runs the expiry pass.
  detail::ShareSpec spec;
  spec.invalidating = true;
  const RPResult result = raw_->GetOrLock(spec, key.c_str());
  if (result == RP_NOT_PRESENT) {
    raw_->RemoveLock(key.c_str());
  } else if (result == RP_SUCCESS) {
    detail::GiveShareBack(*raw_, spec);
  } else {
    detail::ThrowUnavailable(*raw_, kCall, name);
  }
}

void Pool::Expire() {
  if (raw_->AgeReadOnly() == RP_UNAVAILABLE) {
    RPPoolStatistics unused;
    if (raw_->GetStatistics(unused) == RP_UNAVAILABLE) {
      throw PoolError(Errc::kClosed, "tarnix: Expire(): the pool is closed");
    }
    throw PoolError(Errc::kRefused,
                    "tarnix: Expire(): refused: called from inside the pool's own expiry pass, "
                    "removal or contents report (a destructor or IsExpired that it runs, or a "
                    "log sink), where the pool takes no calls; the pool's log names the walk "
                    "when it ends");
  }
  ExpireGroups();
  ExpireScratch();
}

detail::ScratchBox* Pool::AcquireScratch(Name given, const std::type_info& type,
                                         const ScratchOptions* options, detail::ScratchLease& lease,
                                         detail::Maker<detail::ScratchBox> make) {
  constexpr const char* kCall = "Borrow";
  const std::string_view name = detail::CheckName(given, kCall);
  detail::ScratchSpec& spec = lease.spec;
  // The entry the object comes from is remembered, so that the give-back needs no lookup.
  const RPResult result = tarnix_internal::RawAccess::Get(*raw_, spec, name, &lease.from);
  if (result == RP_SUCCESS) {
    if (spec.box == nullptr || spec.box->type() != type) {
      const bool foreign = spec.box == nullptr;
      const std::type_info* held = foreign ? nullptr : &spec.box->type();
      const std::string key(name);
      raw_->Put(spec, key.c_str());  // back untouched
      spec.Reset();
      if (foreign) {
        detail::Throw(Errc::kForeignObject, kCall, name,
                      "the name holds an object filed through the raw interface");
      }
      detail::ThrowMismatch(kCall, name, *held, type);
    }
    detail::ScratchBox* const box = spec.box;
    if (box->bounds != nullptr) box->bounds->Taken();
    if (box->name != name) {  // filed under another name through the raw interface
      try {
        box->name.assign(name.data(), name.size());
      } catch (...) {
        // Out of memory for the name: the object could not go back under it, so it goes.
        spec.Reset();
        delete box;
        throw;
      }
    }
  } else if (result == RP_EMPTY) {
    detail::ScratchRecord* bounds =
        options != nullptr || state_->anyScratchBounds.load(std::memory_order_acquire)
            ? ScratchBoundsFor(name, options)
            : nullptr;
    State::Building inFactory(*state_);
    std::unique_ptr<detail::ScratchBox> box(make());
    box->bounds = bounds;
    box->name.assign(name.data(), name.size());
    spec.object = box.get();
    spec.box = box.release();
  } else {
    detail::ThrowUnavailable(*raw_, kCall, name);
  }
  lease.pool = this;
  lease.layer = state_->ticket;
  return spec.box;
}

void detail::ScratchLease::Release() noexcept {
  if (pool == nullptr) return;
  if (__builtin_expect(!LayerAlive(layer), 0)) {
    // Nobody else has the object and its pool is gone: it is deleted here.
    RWScratchPoolable* const object = spec.object;
    pool = nullptr;
    spec.Reset();
    RefuseAfterPool("tarnix::Scratch::Release", "scratch object",
                    "nobody else has it, so it is deleted here");
    try {
      delete object;
    } catch (...) {
    }
    return;
  }
  ResourcePool& raw = *pool->raw_;
  pool = nullptr;
  RWScratchPoolable* object = spec.object;
  ScratchRecord* bounds = spec.box != nullptr ? spec.box->bounds : nullptr;
  try {
    if (bounds != nullptr && !bounds->Admit()) {  // the name has maxFree free already
      spec.Reset();
      delete object;
      return;
    }
    // Back to the stack it came from, if that still serves the name. A closed pool leaves
    // the object with the spec, and a failed push loses it: either way nobody else has it,
    // so it is deleted here.
    if (tarnix_internal::RawAccess::Put(raw, spec, spec.box->name, from) != RP_SUCCESS) {
      if (bounds != nullptr) bounds->Taken();
      delete object;
    }
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Scratch::Release", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Scratch::Release", "unknown exception\n");
  }
  spec.Reset();
}

}  // namespace tarnix
