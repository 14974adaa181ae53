// A per-thread record of the layer that a lease may still use while its thread or the process
// ends: a heap block behind a trivially destructible thread-local pointer, made at the
// thread's first use, freed by a pthread key's destructor.
//
// A lease may live in thread_local or static storage and go back while its thread or the
// process ends, after the thread_local objects made later than it have been destroyed. So the
// record is not one of those. Key destructors run after every thread_local destructor of the
// thread, so every lease of the thread has gone back by then. The main thread's block is never
// freed: static leases go back after its key destructors would have run (exit() runs none),
// and the block stays reachable from its thread-local pointer.
#ifndef TARNIX_SRC_LAYER_THREAD_RECORD_H_
#define TARNIX_SRC_LAYER_THREAD_RECORD_H_

#include <pthread.h>

#include <memory>
#include <new>

namespace tarnix {
namespace detail {

// The key whose destructor `Free` frees a thread's block; made once, never deleted. Null when
// the process ran out of keys (a thread's block is then simply never freed).
template <void (*Free)(void*)>
pthread_key_t* ThreadRecordKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, Free) == 0;
  return made ? &key : nullptr;
}

// The calling thread's block, in `slot` (its thread-local pointer), made if need be and handed
// to the key of `Free`, which deletes it at the thread's end and clears `slot` (a later use,
// from another key's destructor, makes a new block). Throws std::bad_alloc.
template <class Block, void (*Free)(void*)>
Block& OwnThreadRecord(Block*& slot) {
  if (slot == nullptr) {
    std::unique_ptr<Block> made(new Block);
    if (pthread_key_t* key = ThreadRecordKey<Free>()) {
      if (pthread_setspecific(*key, made.get()) != 0) throw std::bad_alloc();
    }
    slot = made.release();
  }
  return *slot;
}

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_THREAD_RECORD_H_
