// Each thread's block of one pool's diagnostics (its counters and its hold records): adopting
// one at the thread's first counted call, the process-wide registry of live pools that an
// ending thread consults to settle its blocks, and the pool's settings.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "diagnostics/internal.h"
#include "diagnostics/pool-diagnostics.h"
#include "platform/module-log.h"

namespace tarnix_internal {

__thread ThreadState t_pool __attribute__((tls_model("initial-exec"))) = {0, nullptr, nullptr};

namespace {

// Every live pool, linked through their registry links. A thread that ends looks its pools
// up here, under `mutex`, so that a pool cannot be destroyed while the thread settles its
// block. Static storage, never destroyed and allocating nothing, so threads that end during
// process exit still find it and hosts that count their allocations see none of it.
struct LivePools {
  // Guards first, the links and lastSerial. Taken after a walk's shard locks (a block adopted
  // by a walk's counting prunes the record under it) and before blocksMutex_ and the blocks'
  // mutexes (an ending thread settles its blocks under it); its holders take no shard lock.
  std::mutex mutex;
  PoolDiagnostics* first = nullptr;
  uint64_t lastSerial = 0;

  PoolDiagnostics* Find(uint64_t serial) const {
    for (PoolDiagnostics* pool = first; pool != nullptr; pool = pool->liveNext) {
      if (pool->Serial() == serial) return pool;
    }
    return nullptr;
  }
};

LivePools& Live() {
  alignas(LivePools) static unsigned char storage[sizeof(LivePools)];
  static LivePools* pools = new (storage) LivePools;
  return *pools;
}

// A thread's blocks, one per pool it has used; settled when the thread ends. The blocks and
// these nodes come from malloc, not operator new: running out of them only sends the
// thread's counts to the pool's shared spill counters, and a host that accounts for its
// operator new sees the operations' allocations alone.
__thread bool t_recordGone __attribute__((tls_model("initial-exec"))) = false;

struct RecordNode {
  uint64_t serial;
  ThreadBlock* block;
  RecordNode* next;
};

struct ThreadRecord {
  RecordNode* first = nullptr;
  size_t count = 0;

  ~ThreadRecord() {
    t_recordGone = true;
    t_pool.serial = 0;
    t_pool.block = nullptr;
    std::vector<std::string> messages;
    {
      LivePools& pools = Live();
      std::lock_guard<std::mutex> hold(pools.mutex);
      for (RecordNode* node = first; node != nullptr; node = node->next) {
        PoolDiagnostics* pool = pools.Find(node->serial);
        if (pool == nullptr) continue;
        std::string message;
        try {
          pool->ThreadEnds(node->block, message);
          if (!message.empty()) messages.push_back(std::move(message));
        } catch (...) {
        }
      }
    }
    while (RecordNode* node = first) {
      first = node->next;
      std::free(node);
    }
    for (const std::string& message : messages) {
      warning("ResourcePool (thread end)", "%s", message.c_str());
    }
  }

  ThreadBlock* Find(uint64_t serial) const {
    for (RecordNode* node = first; node != nullptr; node = node->next) {
      if (node->serial == serial) return node->block;
    }
    return nullptr;
  }

  // Drops the nodes of pools that are gone.
  void Prune() {
    LivePools& pools = Live();
    std::lock_guard<std::mutex> hold(pools.mutex);
    for (RecordNode** link = &first; *link != nullptr;) {
      RecordNode* node = *link;
      if (pools.Find(node->serial) != nullptr) {
        link = &node->next;
        continue;
      }
      *link = node->next;
      std::free(node);
      --count;
    }
  }
};

ThreadRecord& Record() {
  thread_local ThreadRecord record;
  return record;
}

}  // namespace

PoolDiagnostics::PoolDiagnostics()
    : serial_([] {
        LivePools& pools = Live();
        std::lock_guard<std::mutex> hold(pools.mutex);
        return ++pools.lastSerial;
      }()) {
  // TARNIX_POOL_CHECKED=1 in the environment starts every pool in checked mode, so that a
  // host can be checked without a rebuild.
  const char* checked = std::getenv("TARNIX_POOL_CHECKED");
  if (checked != nullptr && *checked != '\0' && std::strcmp(checked, "0") != 0) {
    settings_.store(kChecked, std::memory_order_relaxed);
  }
  // Linked here, after the links' own initialisers have run.
  LivePools& pools = Live();
  std::lock_guard<std::mutex> hold(pools.mutex);
  liveNext = pools.first;
  if (liveNext != nullptr) liveNext->livePrev = this;
  pools.first = this;
}

PoolDiagnostics::~PoolDiagnostics() {
  {
    LivePools& pools = Live();
    std::lock_guard<std::mutex> hold(pools.mutex);
    if (livePrev != nullptr) {
      livePrev->liveNext = liveNext;
    } else {
      pools.first = liveNext;
    }
    if (liveNext != nullptr) liveNext->livePrev = livePrev;
  }
  ThreadBlock* block = blocks_.load(std::memory_order_acquire);
  while (block != nullptr) {
    ThreadBlock* next = block->next;
    block->~ThreadBlock();
    std::free(block);
    block = next;
  }
}

bool PoolDiagnostics::IsLive(uint64_t serial) {
  LivePools& pools = Live();
  std::lock_guard<std::mutex> hold(pools.mutex);
  return serial != 0 && pools.Find(serial) != nullptr;
}

void PoolDiagnostics::Set(Setting setting, bool on) {
  std::lock_guard<std::mutex> hold(blocksMutex_);
  const uint32_t before = settings_.load(std::memory_order_relaxed);
  const uint32_t after = on ? (before | setting) : (before & ~static_cast<uint32_t>(setting));
  // Holds noted before tracking went off may have ended since: start from none.
  if ((before & kTrackingSettings) == 0 && (after & kTrackingSettings) != 0) {
    for (ThreadBlock* block = blocks_.load(std::memory_order_acquire); block != nullptr;
         block = block->next) {
      std::lock_guard<std::mutex> records(block->mutex);
      block->holds.clear();
      Recount(block);
    }
  }
  if (setting == kChecked && on && (before & kChecked) == 0) {
    for (StackedShard& shard : stacked_) {
      std::lock_guard<std::mutex> objects(shard.mutex);
      shard.objects.clear();
    }
  }
  settings_.store(after, std::memory_order_relaxed);
}

void PoolDiagnostics::SetLongWait(int64_t milliseconds) {
  longWaitNs_.store(milliseconds > 0 ? milliseconds * 1'000'000 : 0, std::memory_order_relaxed);
  Set(kLongWaits, milliseconds > 0);
}

ThreadBlock* PoolDiagnostics::Adopt() {
  if (t_recordGone) return nullptr;  // the thread is ending: its counts go to the spill
  ThreadRecord& record = Record();
  if (ThreadBlock* block = record.Find(serial_)) {
    t_pool.serial = serial_;
    t_pool.block = block;
    return block;
  }
  if (record.count >= 8 && (record.count & (record.count - 1)) == 0) record.Prune();
  auto* node = static_cast<RecordNode*>(std::malloc(sizeof(RecordNode)));
  if (node == nullptr) return nullptr;
  const int64_t me = GetMyThreadID();
  ThreadBlock* block = nullptr;
  {
    std::lock_guard<std::mutex> hold(blocksMutex_);
    for (ThreadBlock* b = blocks_.load(std::memory_order_relaxed); b != nullptr; b = b->next) {
      if (b->owner.load(std::memory_order_relaxed) == 0) {
        block = b;
        break;
      }
    }
    if (block == nullptr) {
      void* memory = std::aligned_alloc(alignof(ThreadBlock), sizeof(ThreadBlock));
      if (memory == nullptr) {
        std::free(node);
        return nullptr;
      }
      block = new (memory) ThreadBlock;  // constructing it allocates nothing
      block->next = blocks_.load(std::memory_order_relaxed);
      blocks_.store(block, std::memory_order_release);
    }
    block->owner.store(me, std::memory_order_relaxed);
  }
  *node = RecordNode{serial_, block, record.first};
  record.first = node;
  ++record.count;
  t_pool.serial = serial_;
  t_pool.block = block;
  return block;
}

ThreadBlock* PoolDiagnostics::CountingBlock() {
  ThreadBlock* block = Adopt();
  return block != nullptr ? block : &spill_;
}

void PoolDiagnostics::ThreadEnds(ThreadBlock* block, std::string& message) {
  std::lock_guard<std::mutex> hold(blocksMutex_);
  std::lock_guard<std::mutex> records(block->mutex);
  block->waitingFor = nullptr;
  DropEnded(block, block->owner.load(std::memory_order_relaxed));
  if (block->holds.empty()) {
    block->owner.store(0, std::memory_order_relaxed);  // another thread may take it over
    return;
  }
  // The block keeps the ended thread's id and holds, so that the report still shows them.
  if (!Checked()) return;
  const int64_t now = NowNs();
  message = "Thread " + std::to_string(block->owner.load(std::memory_order_relaxed)) +
            " ends holding " + std::to_string(block->holds.size()) + " name(s):";
  for (const HoldRecord& held : block->holds) {
    message += std::string(" ") + KindName(held.readOnly) + " '" + held.name + "' (" +
               std::to_string(Ms(now - held.sinceNs)) + " ms)";
  }
  message += ". Their locks stay taken; threads that wait for them wait for ever.\n";
}

}  // namespace tarnix_internal
