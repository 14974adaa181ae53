// The typed layer's construction and destruction: the layer's state, the one-layer-per-raw-pool
// rule, the layer's close in ~Pool (waking waiters, waiting for builders, what is
// still out), and the statistics call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "layer/layer-state.h"
#include "layer/lease-census.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace {

uint64_t NextPoolNumber() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

Pool::State::State(ResourcePool& raw, uint64_t sharedCapacity)
    : id(NextPoolNumber()),
      rawStore(tarnix_internal::RawAccess::StoreSerial(raw)),
      ticket(detail::EnterLayer()),
      capacity(new detail::SharedCapacity(sharedCapacity, id, &fast)),
      scratchCensus(new detail::ScratchCensus),
      rawSettings(tarnix_internal::RawAccess::SettingsWordOf(raw)),
      fast(raw) {}

Pool::State::~State() {
  detail::LeaveLayer(ticket);
  capacity->Close();
  capacity->Unref();
  scratchCensus->Unref();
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

ConnectionStatistics Pool::DutyStatistics() const {
  ConnectionStatistics out;
  const detail::DutyCounts& duties = state_->dutyCounts;
  const auto read = [](const std::atomic<uint64_t>& count) {
    return count.load(std::memory_order_relaxed);
  };
  out.validationRejected = read(duties.validationRejected);
  out.validationThrew = read(duties.validationThrew);
  out.lifetimeEnded = read(duties.lifetimeEnded);
  out.idleDeleted = read(duties.idleDeleted);
  out.discarded = read(duties.discarded);
  out.longHolds = read(duties.longHolds);
  out.waitTimeouts = read(duties.waitTimeouts);
  out.objects = duties.objects.load(std::memory_order_relaxed);
  out.waiting = duties.waiting.load(std::memory_order_relaxed);
  return out;
}

namespace {

constexpr const char* kCloseOrigin = "tarnix::Pool::~Pool";

// The name a read-only entry's key stands for: the key up to its generation suffix.
std::string_view BaseName(std::string_view key) {
  return key.substr(0, std::min(key.find(detail::kSeparator), key.size()));
}

void LogOut(detail::OutList& list, const char* one, const char* many, const char* after) {
  if (list.empty()) return;
  const std::string names = list.Text();
  s_get_log_base()->log_nonfatal_error(kCloseOrigin, "destroyed with %lld %s out: %s. %s\n",
                                       static_cast<long long>(list.total()),
                                       list.total() == 1 ? one : many, names.c_str(), after);
}

}  // namespace

void Pool::CloseLayer() noexcept {
  // Callers asleep for a name's lock (CheckOut, Share, Invalidate) wake and leave with
  // kClosed; so do later ones that would sleep. Allocates nothing, so it happens whatever
  // fails below.
  const int asleep = state_->gate.Close();
  try {
    // CheckOutOneOf waiters leave with kClosed; the group stays until the last has let go.
    detail::OutList checkouts;
    int woken = 0;
    for (size_t i = 0; i < decltype(state_->groups)::kShards; ++i) {
      auto& shard = state_->groups.ShardAt(i);
      std::lock_guard<std::mutex> shardHold(shard.mutex);
      for (auto& [name, group] : shard.map) {
        std::unique_lock<std::mutex> hold(group->mutex);
        group->closed = true;
        woken += group->inside;
        group->cv.notify_all();
        for (detail::Group::Waiter* waiter : group->waiters) waiter->cv.notify_all();
        group->left.wait(hold, [g = group.get()] { return g->inside == 0; });
        checkouts.Add(name, group->limit - static_cast<int>(group->idle.size()) -
                                static_cast<int>(group->empty.size()));
      }
    }
    if (woken > 0) {
      s_get_log_base()->log_nonfatal_error(
          kCloseOrigin,
          "%d CheckOutOneOf waiter(s) were still waiting; they were woken with kClosed.\n", woken);
    }
    if (asleep > 0) {
      s_get_log_base()->log_nonfatal_error(
          kCloseOrigin,
          "%d CheckOut, Share or Invalidate caller(s) were waiting for a name's lock; they were "
          "woken with kClosed.\n",
          asleep);
    }
    // The woken callers leave, and factories that run on other threads finish (and hand their
    // objects in), before anything of the pool goes.
    const int64_t start = detail::NowNs();
    int64_t nextWarning = start + 1'000'000'000;
    for (;;) {
      const int leaving = state_->gate.WaitForLeaving(std::chrono::milliseconds(1));
      const int building = state_->building.load(std::memory_order_acquire);
      if (leaving == 0 && building == 0) break;
      if (leaving == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int64_t now = detail::NowNs();
      if (now < nextWarning) continue;
      nextWarning = now + 1'000'000'000;
      const long long waited = static_cast<long long>((now - start) / 1'000'000);
      if (building > 0) {
        s_get_log_base()->log_nonfatal_error(
            kCloseOrigin,
            "waits for %d factory call(s) running on other threads (%lld ms so far): the pool "
            "is destroyed once they have handed their objects in.\n",
            building, waited);
      } else {
        s_get_log_base()->log_nonfatal_error(
            kCloseOrigin,
            "waits for %d caller(s) woken with kClosed to leave (%lld ms so far): the pool is "
            "destroyed once they have.\n",
            leaving, waited);
      }
    }
    CountWhatIsOut(checkouts);
  } catch (...) {
    // Out of memory for a message or a list: the waiters were still woken and waited for.
  }
}

void Pool::CountWhatIsOut(detail::OutList& checkouts) {
  // A raw pool destroyed before its layer took its shared and exclusive objects (and the free
  // scratch objects) with it: only the layer's own records are left to read.
  const bool rawAlive = tarnix_internal::RawAccess::StoreAlive(state_->rawStore);
  // Shares: each shared object's raw shares (its box counts them), less the one that a
  // publication for fast hits holds, plus that publication's fast leases not given back.
  std::unordered_map<const detail::ShareBox*, int64_t> fastLeases;
  state_->fast.ForEachPublication(
      [&](const detail::ShareBox* box, int64_t leases) { fastLeases[box] += leases; });
  detail::OutList shares;
  if (rawAlive) {
    tarnix_internal::RawAccess::VisitReadOnly(*raw_,
                                              [&](std::string_view key, ReadOnlyPoolable* object) {
                                                auto* box = dynamic_cast<detail::ShareBox*>(object);
                                                if (box == nullptr) return;
                                                int64_t out = box->leaseCount();
                                                auto it = fastLeases.find(box);
                                                if (it != fastLeases.end()) out += it->second - 1;
                                                shares.Add(BaseName(key), out);
                                              });
  }

  // Checkouts: the objects of CheckOutOneOf (counted above), the parked ones, and each
  // object of CheckOut whose name a thread holds.
  std::unordered_set<const void*> parked;
  {
    std::lock_guard<std::mutex> hold(state_->parkedMutex);
    for (const auto& record : state_->parked) {
      checkouts.Add(record->name, 1,
                    "parked, taken by thread " + std::to_string(record->lease.thread));
      parked.insert(record->lease.spec.box);
      record->lease.pool = nullptr;  // never given back now
    }
  }
  if (rawAlive) {
    tarnix_internal::RawAccess::VisitHeldExclusive(
        *raw_, [&](std::string_view name, RWUniquePoolable* object) {
          // A CheckOutOneOf slot's name has the separator; its group counted it.
          if (name.find(detail::kSeparator) != std::string_view::npos) return;
          auto* box = dynamic_cast<detail::UniqueBox*>(object);
          if (box == nullptr || parked.count(box) != 0) return;
          checkouts.Add(name, 1);
        });
  }

  // Scratch objects: those this layer built that are not free in the raw pool's stacks.
  std::unordered_set<const RWScratchPoolable*> stacked;
  if (rawAlive) {
    tarnix_internal::RawAccess::VisitFreeScratch(
        *raw_, [&](RWScratchPoolable* object) { stacked.insert(object); });
  }
  detail::OutList scratch;
  state_->scratchCensus->ForEach([&](detail::ScratchBox* box) {
    if (stacked.count(box) == 0) scratch.Add(box->name, 1);
  });

  constexpr const char* kDoNotUse = "Their leases must not be used or given back after this.";
  LogOut(shares, "share", "shares", kDoNotUse);
  LogOut(checkouts, "checkout", "checkouts", kDoNotUse);
  LogOut(scratch, "scratch object", "scratch objects",
         "They stay their borrowers'; each is deleted when its lease goes back.");
}

}  // namespace tarnix
