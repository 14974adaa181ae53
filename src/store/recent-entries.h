// The per-thread record of the entry a thread last took an object out of, per kind.
#ifndef TARNIX_SRC_STORE_RECENT_ENTRIES_H_
#define TARNIX_SRC_STORE_RECENT_ENTRIES_H_

#include <cstdint>

namespace tarnix_internal {

// The entry a thread last took an object out of, per kind (a share or a checkout, or the
// object it filed and keeps), so that the object's return reaches the entry without the name
// table: the store's serial (never reused in the process, so an entry of a destroyed store is
// never tried), the object and the entry. Only a candidate: the return takes it if, under its
// lock, the entry is not removed, holds the object and reads as named (RPEntryAccess::IsNamed:
// the object's name-table element refers to it), and asks the name table otherwise.
// Zero-initialised, as thread-local storage is: no entry.
struct RecentEntry {
  uint64_t store;
  const void* object;
  void* entry;
};
struct RecentEntries {
  RecentEntry readOnly;
  RecentEntry rwUnique;
};
extern __thread RecentEntries t_recent __attribute__((tls_model("initial-exec")));

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_RECENT_ENTRIES_H_
