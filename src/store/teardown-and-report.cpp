// The store's teardown and its contents report: both go over the three name-keyed tables in
// key order with the entry classes' ListDelete and ListReport visitors.
#include <mutex>

#include "platform/module-log.h"
#include "store/entry-lock.h"
#include "store/scratch-stripes.h"
#include "store/store-state.h"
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

template <class Table, class Visit>
void VisitInOrder(Table& table, Visit visit, bool inAnyOrderIfShort = false) {
  table.ForEachInOrder([visit](std::string_view name, auto* entry) { visit(name.data(), entry); },
                       inAnyOrderIfShort);
}

}  // namespace

// No other thread reaches the entry any more: no stack lock is taken.
bool RPRWScratchPoolEntry::ListDelete(const char* /*name*/, RPRWScratchPoolEntry* entry) {
  RPScratchAccess::ForEachObject(entry, entry->stripes_.load(std::memory_order_acquire),
                                 [](RWScratchPoolable* object) {
                                   Unthrowing([object] { object->OnRelease(); });
                                   Unthrowing([object] { delete object; });
                                 });
  delete entry;  // frees the nodes
  return true;
}

bool RPRWUniquePoolEntry::ListDelete(const char* /*name*/, RPRWUniquePoolEntry* entry) {
  return DeleteLockedEntry(entry);
}

bool RPReadOnlyPoolEntry::ListDelete(const char* /*name*/, RPReadOnlyPoolEntry* entry) {
  return DeleteLockedEntry(entry);
}

// Counted under every stack lock of the name (puts and takes do not take the shard locks that
// the report holds), and written after they are let go.
bool RPRWScratchPoolEntry::ListReport(const char* name, RPRWScratchPoolEntry* entry) {
  int32_t count = 0;
  {
    RPScratchAccess::AllStripesHold hold(entry);
    RPScratchAccess::ForEachObject(entry, hold.stripes(),
                                   [&count](RWScratchPoolable*) { ++count; });
  }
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
  // The name table's references first: that frees the destroyed entries that only an
  // element still remembered, and leaves the filed ones with the table's reference alone.
  // (No object is touched, so doing this first changes nothing a caller can see.)
  for (auto& shard : state_->nameTable) {
    shard.DropAllEntries();
  }
  // Out of memory for sorting the scratch names: deleting them in another order beats leaking.
  VisitInOrder(state_->rwScratchTable, RPRWScratchPoolEntry::ListDelete,
               /*inAnyOrderIfShort=*/true);
  VisitInOrder(state_->rwUniqueTable, RPRWUniquePoolEntry::ListDelete);
  VisitInOrder(state_->readOnlyTable, RPReadOnlyPoolEntry::ListDelete);
  delete state_;  // the tables, whose keys are not read again, and the shard locks
}

void ResourcePoolOpaque::ReportContents() {
  tarnix_internal::WalkMark mark(this, state_->diagnostics,
                                 tarnix_internal::WalkKind::kContentsReport);
  tarnix_internal::ShardsHold hold(*state_, tarnix_internal::ShardsHold::kReadOnly |
                                                tarnix_internal::ShardsHold::kRWUnique |
                                                tarnix_internal::ShardsHold::kRWScratch);
  // The scratch names are sorted before anything is written, so running out of memory for
  // that leaves no report cut short.
  const auto scratch = state_->rwScratchTable.SortedEntries();
  s_get_log_base()->logAppOutput("ResourcePool contents:\n");
  for (const auto& element : scratch) {
    RPRWScratchPoolEntry::ListReport(element.first.data(), element.second);
  }
  VisitInOrder(state_->rwUniqueTable, RPRWUniquePoolEntry::ListReport);
  VisitInOrder(state_->readOnlyTable, RPReadOnlyPoolEntry::ListReport);
}
