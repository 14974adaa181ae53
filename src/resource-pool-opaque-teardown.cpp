// The store's teardown and its contents report: both go over the three name-keyed tables
// with the entry classes' ListDelete and ListReport visitors.
#include <mutex>

#include "module-log.h"
#include "store-state.h"
#include "tarnix/resource-pool-opaque.h"

namespace {

// Teardown runs inside destructors, which cannot pass exceptions on, and must still delete
// every object; so a hook or destructor that throws there is passed over.
template <class Fn>
void Unthrowing(Fn fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

template <class Entry>
bool DeleteLockedEntry(Entry* entry) {
  if (entry == nullptr) return true;
  if (auto* object = entry->object) {
    Unthrowing([object] { delete object; });
  }
  delete entry;
  return true;
}

template <class Map, class Visit>
void VisitAll(Map& table, Visit visit) {
  for (auto& element : table) visit(element.first.c_str(), element.second);
}

}  // namespace

bool RPRWScratchPoolEntry::ListDelete(const char* /*name*/, RPRWScratchPoolEntry* entry) {
  for (Node* node = entry->head; node != nullptr; node = node->next) {
    RWScratchPoolable* object = node->item;
    Unthrowing([object] { object->OnRelease(); });
    Unthrowing([object] { delete object; });
  }
  delete entry;  // frees the nodes
  return true;
}

bool RPRWUniquePoolEntry::ListDelete(const char* /*name*/, RPRWUniquePoolEntry* entry) {
  return DeleteLockedEntry(entry);
}

bool RPReadOnlyPoolEntry::ListDelete(const char* /*name*/, RPReadOnlyPoolEntry* entry) {
  return DeleteLockedEntry(entry);
}

bool RPRWScratchPoolEntry::ListReport(const char* name, RPRWScratchPoolEntry* entry) {
  int32_t count = 0;
  for (Node* node = entry->head; node != nullptr; node = node->next) ++count;
  s_get_log_base()->logAppOutput(" RWScratch %s - %d instances (%d)\n", name, count, 16 * count);
  return true;
}

bool RPRWUniquePoolEntry::ListReport(const char* name, RPRWUniquePoolEntry* /*entry*/) {
  s_get_log_base()->logAppOutput(" RWUnique %s (%d)\n", name, 16);
  return true;
}

bool RPReadOnlyPoolEntry::ListReport(const char* name, RPReadOnlyPoolEntry* /*entry*/) {
  s_get_log_base()->logAppOutput(" ReadOnly %s (%d)\n", name, 8);
  return true;
}

bool CharListDelete(const char* /*name*/, const char* value) {
  FreeString(value);
  return true;
}

// No lock is taken: no other thread may use the store any more.
ResourcePoolOpaque::~ResourcePoolOpaque() {
  VisitAll(state_->rwScratchTable, RPRWScratchPoolEntry::ListDelete);
  VisitAll(state_->rwUniqueTable, RPRWUniquePoolEntry::ListDelete);
  VisitAll(state_->readOnlyTable, RPReadOnlyPoolEntry::ListDelete);
  state_->nameTable.clear();
  state_->rwScratchTable.clear();
  state_->rwUniqueTable.clear();
  state_->readOnlyTable.clear();
  delete state_;  // and with it the pool lock
}

void ResourcePoolOpaque::ReportContents() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  s_get_log_base()->logAppOutput("ResourcePool contents:\n");
  VisitAll(state_->rwScratchTable, RPRWScratchPoolEntry::ListReport);
  VisitAll(state_->rwUniqueTable, RPRWUniquePoolEntry::ListReport);
  VisitAll(state_->readOnlyTable, RPReadOnlyPoolEntry::ListReport);
}
