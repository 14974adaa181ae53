// What a host would write instead of the pool, written plainly, one class per kind:
//  - mutex_map: one std::mutex around a std::unordered_map<std::string, ...>;
//  - tbb_map: oneTBB's concurrent_hash_map, whose accessors lock one element (const_accessor
//    for readers, accessor for a writer).
// Each class keeps one small object per name; `value` is what the benchmark loops touch.
#ifndef TARNIX_BENCH_BASELINES_H_
#define TARNIX_BENCH_BASELINES_H_

#include <oneapi/tbb/concurrent_hash_map.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench {

struct Payload {
  uint64_t value = 1;
};

// concurrent_hash_map with std::allocator, so that the memory benchmark sees its nodes in
// operator new (the default tbb_allocator goes to tbbmalloc). Lookups allocate nothing, so
// the throughput does not depend on the choice.
template <class Value>
using TbbMap = tbb::concurrent_hash_map<std::string, Value, tbb::tbb_hash_compare<std::string>,
                                        std::allocator<std::pair<const std::string, Value>>>;

// Shared read-only objects: find, copy the shared_ptr, release the lock; the copy keeps the
// object alive while it is used and is dropped at the end.
class MutexSharedMap {
 public:
  void Insert(const std::string& name, std::shared_ptr<Payload> object) {
    std::lock_guard<std::mutex> hold(mutex_);
    map_[name] = std::move(object);
  }
  std::shared_ptr<Payload> Find(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
  }
  // Files `object` unless the name has one already; returns the name's object either way
  // (create-on-miss for a host that builds outside the lock and drops a duplicate build).
  std::shared_ptr<Payload> InsertIfAbsent(const std::string& name,
                                          std::shared_ptr<Payload> object) {
    std::lock_guard<std::mutex> hold(mutex_);
    return map_.try_emplace(name, std::move(object)).first->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Payload>> map_;
};

class TbbSharedMap {
 public:
  void Insert(const std::string& name, std::shared_ptr<Payload> object) {
    Map::accessor a;
    map_.insert(a, name);
    a->second = std::move(object);
  }
  std::shared_ptr<Payload> Find(const std::string& name) {
    Map::const_accessor a;
    if (!map_.find(a, name)) return nullptr;
    return a->second;
  }
  std::shared_ptr<Payload> InsertIfAbsent(const std::string& name,
                                          std::shared_ptr<Payload> object) {
    Map::accessor a;
    if (map_.insert(a, name)) a->second = std::move(object);
    return a->second;
  }

 private:
  using Map = TbbMap<std::shared_ptr<Payload>>;
  Map map_;
};

// Exclusive objects: the map finds a per-object mutex, which the user holds while working.
class MutexExclusiveMap {
 public:
  struct Locked {
    std::mutex mutex;
    Payload object;
  };
  // Gives the name an object unless it has one: two threads that both found the name unknown
  // end up on the same mutex.
  void Insert(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::shared_ptr<Locked>& locked = map_[name];
    if (locked == nullptr) locked = std::make_shared<Locked>();
  }
  // Calls f(object) with the name's object locked; false if the name is unknown.
  template <class F>
  bool WithLocked(const std::string& name, F&& f) {
    std::shared_ptr<Locked> locked;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = map_.find(name);
      if (it == map_.end()) return false;
      locked = it->second;
    }
    std::lock_guard<std::mutex> hold(locked->mutex);
    f(locked->object);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Locked>> map_;
};

// Exclusive objects in the map itself: an accessor holds the element's write lock.
class TbbExclusiveMap {
 public:
  void Insert(const std::string& name) {
    Map::accessor a;
    map_.insert(a, name);
  }
  template <class F>
  bool WithLocked(const std::string& name, F&& f) {
    Map::accessor a;
    if (!map_.find(a, name)) return false;
    f(a->second);
    return true;
  }

 private:
  using Map = TbbMap<Payload>;
  Map map_;
};

// Scratch objects: a stack (vector) of free objects per name.
class MutexScratchMap {
 public:
  // Null when no object is free under the name.
  std::unique_ptr<Payload> Get(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = map_.find(name);
    if (it == map_.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Payload> object = std::move(it->second.back());
    it->second.pop_back();
    return object;
  }
  void Put(const std::string& name, std::unique_ptr<Payload> object) {
    std::lock_guard<std::mutex> hold(mutex_);
    map_[name].push_back(std::move(object));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Payload>>> map_;
};

class TbbScratchMap {
 public:
  std::unique_ptr<Payload> Get(const std::string& name) {
    Map::accessor a;
    if (!map_.find(a, name) || a->second.empty()) return nullptr;
    std::unique_ptr<Payload> object = std::move(a->second.back());
    a->second.pop_back();
    return object;
  }
  void Put(const std::string& name, std::unique_ptr<Payload> object) {
    Map::accessor a;
    map_.insert(a, name);
    a->second.push_back(std::move(object));
  }

 private:
  using Map = TbbMap<std::vector<std::unique_ptr<Payload>>>;
  Map map_;
};

// Create-on-miss for shared objects, as a user would add it to the mutex map: the first
// thread that misses files a placeholder and builds outside the lock; the others wait on a
// condition variable until the placeholder is filled.
class MutexBuildOnceMap {
 public:
  template <class Build>
  std::shared_ptr<Payload> GetOrBuild(const std::string& name, Build&& build) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto [it, inserted] = map_.try_emplace(name);
    if (inserted) it->second = std::make_shared<Slot>();
    std::shared_ptr<Slot> slot = it->second;
    if (inserted) {
      lock.unlock();
      std::shared_ptr<Payload> object = build();
      lock.lock();
      slot->object = std::move(object);
      slot->ready = true;
      built_.notify_all();
    } else {
      built_.wait(lock, [&] { return slot->ready; });
    }
    return slot->object;
  }

 private:
  struct Slot {
    bool ready = false;
    std::shared_ptr<Payload> object;
  };
  std::mutex mutex_;
  std::condition_variable built_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> map_;
};

// Create-on-miss with concurrent_hash_map: the thread whose insert made the element builds it
// while its accessor holds the element; the others block in find until it lets go.
class TbbBuildOnceMap {
 public:
  template <class Build>
  std::shared_ptr<Payload> GetOrBuild(const std::string& name, Build&& build) {
    {
      Map::const_accessor a;
      if (map_.find(a, name)) return a->second;
    }
    Map::accessor a;
    if (map_.insert(a, name)) a->second = build();
    return a->second;
  }

 private:
  using Map = TbbMap<std::shared_ptr<Payload>>;
  Map map_;
};

}  // namespace bench

#endif  // TARNIX_BENCH_BASELINES_H_
