// The process-wide registry of library identity records (OventaLibraryName).
//
// Records are static objects of the libraries that register them, built while those libraries
// load and destroyed while they unload, in whatever order the loader chooses. The registry is
// therefore an intrusive list under a statically initialised mutex: nothing in it needs a
// constructor or destructor of its own, and registering never allocates.
#include <pthread.h>

#include "tarnix/platform.h"

namespace {

pthread_mutex_t s_registry_mutex = PTHREAD_MUTEX_INITIALIZER;
// s_registry_mutex protects the following state and every record's links.
OventaLibraryName* s_first = nullptr;
OventaLibraryName* s_last = nullptr;

class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&s_registry_mutex); }
  ~RegistryLock() { pthread_mutex_unlock(&s_registry_mutex); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

}  // namespace

OventaLibraryName::OventaLibraryName(const char* name, const char* version, int64_t buildTime,
                                     const char* release, const char* identity)
    : name_(name),
      version_(version),
      buildTime_(buildTime),
      release_(release),
      identity_(identity),
      prev_(nullptr),
      next_(nullptr) {
  RegistryLock lock;
  prev_ = s_last;
  if (s_last != nullptr) {
    s_last->next_ = this;
  } else {
    s_first = this;
  }
  s_last = this;
}

OventaLibraryName::~OventaLibraryName() {
  RegistryLock lock;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    s_first = next_;
  }
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  } else {
    s_last = prev_;
  }
}

size_t OventaListLibraries(void (*visit)(const OventaLibraryInfo& info, void* context),
                           void* context) {
  RegistryLock lock;
  size_t visited = 0;
  for (const OventaLibraryName* record = s_first; record != nullptr; record = record->next_) {
    if (visit != nullptr) {
      const OventaLibraryInfo info{record->name_, record->version_, record->buildTime_,
                                   record->release_, record->identity_};
      visit(info, context);
    }
    ++visited;
  }
  return visited;
}
