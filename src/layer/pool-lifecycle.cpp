// The typed layer's construction and destruction: the layer's state, the one-layer-per-raw-pool
// rule, the layer's close in ~Pool (waking waiters, waiting for builders, what is
// still out), and the statistics call.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "layer/layer-state.h"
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
      ticket(detail::EnterLayer()),
      capacity(new detail::SharedCapacity(sharedCapacity, id, &fast)),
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

void Pool::CloseLayer() noexcept {
  constexpr const char* kOrigin = "tarnix::Pool::~Pool";
  try {
    // CheckOutOneOf waiters leave with kClosed; the group stays until the last has let go.
    std::string out;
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
        const int taken = group->limit - static_cast<int>(group->idle.size()) -
                          static_cast<int>(group->empty.size());
        if (taken > 0) {
          if (!out.empty()) out += ", ";
          out += "'" + name + "' (" + std::to_string(taken) + ")";
        }
      }
    }
    if (woken > 0) {
      s_get_log_base()->log_nonfatal_error(
          kOrigin, "%d CheckOutOneOf waiter(s) were still waiting; they were woken with kClosed.\n",
          woken);
    }
    // Factories that run on other threads finish (and hand their objects in) first.
    const int64_t start = detail::NowNs();
    int64_t nextWarning = start + 1'000'000'000;
    while (state_->building.load(std::memory_order_acquire) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int64_t now = detail::NowNs();
      if (now >= nextWarning) {
        nextWarning = now + 1'000'000'000;
        s_get_log_base()->log_nonfatal_error(
            kOrigin,
            "waits for %d factory call(s) running on other threads (%lld ms so far): the pool "
            "is destroyed once they have handed their objects in.\n",
            state_->building.load(std::memory_order_acquire),
            static_cast<long long>((now - start) / 1'000'000));
      }
    }
    // What is still out: the objects of CheckOutOneOf, and the checkouts parked by a give-back
    // from another thread. Their leases must not be used or given back after this.
    {
      std::lock_guard<std::mutex> hold(state_->parkedMutex);
      for (const auto& record : state_->parked) {
        if (!out.empty()) out += ", ";
        out += "'" + record->name + "' (parked, taken by thread " +
               std::to_string(record->lease.thread) + ")";
        record->lease.pool = nullptr;  // never given back now
      }
    }
    if (!out.empty()) {
      s_get_log_base()->log_nonfatal_error(
          kOrigin,
          "destroyed with checkouts out: %s. Their leases must not be used or given back "
          "after this.\n",
          out.c_str());
    }
  } catch (...) {
    // Out of memory for a message: the waiters were still woken and waited for.
  }
}

}  // namespace tarnix
