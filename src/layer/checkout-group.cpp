// The groups of CheckOutOneOf: a name's slots, their duties (validation, lifetime, idle
// timeout, minimum idle, long-hold warnings), the fair queue of waiters, taking a slot and
// giving one back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layer/checkout-steps.h"
#include "layer/held-checkouts.h"
#include "layer/layer-state.h"
#include "layer/queue-events.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

namespace {

int64_t NonNegative(int64_t ns) { return ns > 0 ? ns : 0; }

}  // namespace

Group::Group(std::string_view name, int slots, const std::type_info& made, const GroupDuties* given,
             DutyCounts& counts)
    : base(name),
      counts(counts),
      limit(slots),
      type(&made),
      maxLifetimeNs(given != nullptr ? NonNegative(given->maxLifetimeNs) : 0),
      idleTimeoutNs(given != nullptr ? NonNegative(given->idleTimeoutNs) : 0),
      holdWarningNs(given != nullptr ? NonNegative(given->holdWarningNs) : 0),
      minIdle(given != nullptr ? given->minIdle : 0),
      fair(given != nullptr && given->fair),
      timed(maxLifetimeNs > 0 || idleTimeoutNs > 0 || holdWarningNs > 0),
      slots(static_cast<size_t>(slots)) {
  if (given != nullptr && given->validate != nullptr) validate = given->adopt(given->validate);
  empty.reserve(static_cast<size_t>(slots));
  idle.reserve(static_cast<size_t>(slots));
  for (int slot = slots - 1; slot >= 0; --slot) empty.push_back(slot);  // slot 0 first
}

std::string Group::SlotName(int slot) const {
  std::string name = base;
  name += kSeparator;
  name += std::to_string(slot);
  return name;
}

bool Group::Agrees(const GroupDuties* given) const {
  if (given == nullptr) return true;  // a call without options takes the name's duties
  return (given->validate != nullptr) == static_cast<bool>(validate) &&
         NonNegative(given->maxLifetimeNs) == maxLifetimeNs &&
         NonNegative(given->idleTimeoutNs) == idleTimeoutNs &&
         NonNegative(given->holdWarningNs) == holdWarningNs && given->minIdle == minIdle &&
         given->fair == fair;
}

void Group::Free(int slot, bool hasObject, bool lost, int64_t now, GiveBackNotes* notes) {
  std::unique_lock<std::mutex> hold(mutex);
  SlotRecord& record = slots[static_cast<size_t>(slot)];
  if (notes != nullptr && holdWarningNs > 0 && record.out && !record.warned &&
      now - record.heldSinceNs >= holdWarningNs) {
    notes->lines.push_back(LongHoldLine(slot, record, now, "was held"));
    DutyCounts::Add(counts.longHolds);
  }
  record.out = false;
  if (lost) {
    --objects;
    DutyCounts::Change(counts.objects, -1);
  }
  if (hasObject) record.freeSinceNs = now;
  if (!waiters.empty()) {
    // Straight to the first waiter: the slot never shows on the books, so no later arrival
    // can take it first.
    Waiter* first = waiters.front();
    waiters.pop_front();
    first->slot = slot;
    first->hasObject = hasObject;
    first->granted = true;
    ReportQueueStep(this, kTarnixQueueGranted, first, idle.size() + empty.size());
    first->cv.notify_one();  // under the mutex: the waiter cannot have left yet
  } else {
    (hasObject ? idle : empty).push_back(slot);
  }
  if (notes != nullptr && idleTimeoutNs > 0) TakeExpiredLocked(now, notes->expired);
  const bool wake = sleepers > 0;
  hold.unlock();
  if (wake) cv.notify_one();  // the group outlives every sleeper
}

void Group::TakeExpiredLocked(int64_t now, std::vector<int>& expired) {
  // Oldest first: idle has the most recently returned last.
  while (!idle.empty() && objects > minIdle) {
    const int oldest = idle.front();
    if (now - slots[static_cast<size_t>(oldest)].freeSinceNs < idleTimeoutNs) break;
    idle.erase(idle.begin());
    --objects;
    DutyCounts::Change(counts.objects, -1);
    expired.push_back(oldest);
  }
}

std::string Group::LongHoldLine(int slot, const SlotRecord& record, int64_t now,
                                const char* verb) const {
  char text[160];
  std::snprintf(text, sizeof text,
                " (object %d) %s by thread %lld for %lld ms (warning after %lld ms)\n", slot, verb,
                static_cast<long long>(record.holder),
                static_cast<long long>((now - record.heldSinceNs) / 1000000),
                static_cast<long long>(holdWarningNs / 1000000));
  std::string line = "a checkout of '";
  line += base;
  line += "'";
  line += text;
  return line;
}

void Group::NoteLongHoldsLocked(int64_t now, std::vector<std::string>& lines) {
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    SlotRecord& record = slots[slot];
    if (!record.out || record.warned || now - record.heldSinceNs < holdWarningNs) continue;
    record.warned = true;
    lines.push_back(LongHoldLine(static_cast<int>(slot), record, now, "has been held"));
    DutyCounts::Add(counts.longHolds);
  }
}

constexpr const char* kGroupOrigin = "tarnix::Pool::CheckOutOneOf";

void LogLongHolds(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) warning(kGroupOrigin, "%s", line.c_str());
}

// Deletes a checked-out object and frees its slot's name; an exception from the object's
// destructor is logged (the object is gone all the same).
void DeleteAndLog(ResourcePool& raw, UniqueSpec& spec) noexcept {
  try {
    raw.DeleteAndUnlock(spec);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error(kGroupOrigin, "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error(kGroupOrigin, "unknown exception\n");
  }
  spec.Reset();
}

// The slots that the idle timeout took off the books: their objects are deleted and the
// slots go back empty.
void DeleteExpired(ResourcePool& raw, Group& group, const std::vector<int>& expired) noexcept {
  for (int slot : expired) {
    UniqueSpec spec;
    std::string key;
    try {
      key = group.SlotName(slot);
      // Off the books, so no caller of the layer holds the slot's name.
      const RPResult result = raw.LockThenGet(spec, key.c_str());
      if (result == RP_SUCCESS) {
        DeleteAndLog(raw, spec);
        DutyCounts::Add(group.counts.idleDeleted);
      } else if (result == RP_NOT_PRESENT) {
        raw.GiveUpLock(key.c_str());
      }
    } catch (...) {
      s_get_log_base()->log_nonfatal_error(kGroupOrigin, "an idle object could not be deleted\n");
    }
    group.Free(slot, /*hasObject=*/false, /*lost=*/false, 0, nullptr);
  }
}

// Whether an object found free may be handed out: not past its lifetime, and validated.
bool Usable(Group& group, int slot, UniqueBox* box, int64_t now) {
  if (group.maxLifetimeNs > 0 &&
      now - group.slots[static_cast<size_t>(slot)].builtNs >= group.maxLifetimeNs) {
    DutyCounts::Add(group.counts.lifetimeEnded);
    return false;
  }
  if (!group.validate) return true;
  try {
    if (group.validate(box)) return true;
    DutyCounts::Add(group.counts.validationRejected);
    return false;
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error(kGroupOrigin, "the validation of '%s' threw: %s\n",
                                         group.base.c_str(), e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error(kGroupOrigin, "the validation of '%s' threw\n",
                                         group.base.c_str());
  }
  DutyCounts::Add(group.counts.validationThrew);
  return false;
}

// Takes a slot off the books, or queues for one (see Group). False when the wait ran out.
// The wait of a caller that found every object out, as the raw pool's diagnostics see it:
// a wait for any one of the group's slot names (BeginOuterWait), with the long-wait warnings
// of the raw pool's own waits. Used with the group's mutex let go.
class GroupWaitWatch {
 public:
  GroupWaitWatch(ResourcePool& raw, const Group& group) : raw_(raw) {
    names_.reserve(static_cast<size_t>(group.limit));
    for (int slot = 0; slot < group.limit; ++slot) names_.push_back(group.SlotName(slot));
    for (const std::string& name : names_) pointers_.push_back(name.c_str());
    what_ = "one of the " + std::to_string(group.limit) + " objects of '" + group.base + "'";
    thresholdNs_ =
        raw_.BeginOuterWait(pointers_.data(), group.limit, "tarnix::Pool::CheckOutOneOf") *
        1'000'000;
    startNs_ = NowNs();
  }
  // When the next long-wait warning is due (steady clock), or max() when they are off.
  std::chrono::steady_clock::time_point NextLook() const {
    if (thresholdNs_ <= 0) return std::chrono::steady_clock::time_point::max();
    const int64_t dueNs = startNs_ + (warnings_ + 1) * thresholdNs_;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs));
  }
  // After a wake-up that found no slot granted: warns if a warning is due.
  void Look() {
    if (thresholdNs_ <= 0) return;
    const int64_t waited = NowNs() - startNs_;
    if (waited < (warnings_ + 1) * thresholdNs_) return;
    warnings_ = static_cast<int>(waited / thresholdNs_);  // one per look, however late
    raw_.WarnOuterWait(pointers_.data(), static_cast<int>(pointers_.size()), what_.c_str(),
                       waited / 1'000'000, /*ended=*/false, /*acquired=*/false);
  }
  void End(bool acquired) {
    if (warnings_ > 0) {
      raw_.WarnOuterWait(pointers_.data(), static_cast<int>(pointers_.size()), what_.c_str(),
                         (NowNs() - startNs_) / 1'000'000, /*ended=*/true, acquired);
    }
    raw_.EndOuterWait();
  }

 private:
  ResourcePool& raw_;
  std::vector<std::string> names_;
  std::vector<const char*> pointers_;
  std::string what_;
  int64_t thresholdNs_ = 0;
  int64_t startNs_ = 0;
  int warnings_ = 0;
};

Taken TakeSlot(ResourcePool& raw, Group& group, const std::chrono::nanoseconds* wait, int& slot,
               bool& hasObject, WaitHistogram& waits) {
  std::unique_lock<std::mutex> hold(group.mutex);
  if (group.closed) return Taken::kClosed;
  if (group.waiters.empty() && (!group.idle.empty() || !group.empty.empty())) {
    // A free object before a new one: build only when every object is out.
    hasObject = !group.idle.empty();
    std::vector<int>& from = hasObject ? group.idle : group.empty;
    slot = from.back();
    from.pop_back();
    ReportQueueStep(&group, kTarnixQueueTaken, nullptr, group.idle.size() + group.empty.size());
    return Taken::kSlot;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      wait != nullptr ? Clock::now() + std::max(*wait, std::chrono::nanoseconds(0))
                      : Clock::time_point::max();
  // Only a checkout that waits reads the clock for the histogram, once when its wait begins
  // and once when it ends.
  struct Timed {
    WaitHistogram& waits;
    const Clock::time_point start = Clock::now();
    ~Timed() {
      waits.Observe(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
  } timed{waits};
  const bool fair = group.fair;
  Group::Waiter me;
  if (fair) {
    group.waiters.push_back(&me);
    ReportQueueStep(&group, kTarnixQueueQueued, &me, group.idle.size() + group.empty.size());
  } else {
    ++group.sleepers;
  }
  ++group.inside;
  DutyCounts::Change(group.counts.waiting, 1);
  // Queued (or counted) first, so that a slot given back while the watch starts is seen.
  hold.unlock();
  std::optional<GroupWaitWatch> watch;
  try {
    watch.emplace(raw, group);
  } catch (...) {  // out of memory for the names: waits without the diagnostics
  }
  hold.lock();
  // Ends the watch with the mutex let go, however the wait ends, then leaves the group
  // (which ~Pool waits for).
  struct Ending {
    std::optional<GroupWaitWatch>& watch;
    std::unique_lock<std::mutex>& hold;
    Group& group;
    bool acquired = false;
    ~Ending() {
      if (hold.owns_lock()) hold.unlock();
      if (watch) watch->End(acquired);
      hold.lock();
      DutyCounts::Change(group.counts.waiting, -1);
      if (--group.inside == 0 && group.closed) group.left.notify_all();
    }
  } ending{watch, hold, group};
  const auto nextLook = [&watch] {
    return watch ? watch->NextLook() : std::chrono::steady_clock::time_point::max();
  };
  std::vector<std::string> lines;
  // Sleeps until `until` (or a signal); names the holders of long checkouts, and writes the
  // long-wait warnings, meanwhile (with the mutex let go: a fair waiter stays queued, so a
  // slot given back meanwhile is its).
  auto sleep = [&](std::condition_variable& on, Clock::time_point until, auto done) {
    const Clock::time_point now = Clock::now();
    until = std::min(until, nextLook());
    if (group.holdWarningNs > 0) {
      until = std::min(until, now + std::chrono::nanoseconds(group.holdWarningNs));
    }
    if (until == Clock::time_point::max()) {
      on.wait(hold);
    } else {
      on.wait_until(hold, until);
    }
    if (done()) return;
    if (group.holdWarningNs > 0) group.NoteLongHoldsLocked(NowNs(), lines);
    hold.unlock();
    if (!lines.empty()) {
      LogLongHolds(lines);
      lines.clear();
    }
    if (watch) watch->Look();
    hold.lock();
  };
  if (!fair) {
    auto ready = [&group] { return group.closed || !group.idle.empty() || !group.empty.empty(); };
    while (!ready()) {
      if (Clock::now() >= deadline) {
        --group.sleepers;
        return Taken::kTimedOut;
      }
      sleep(group.cv, deadline, ready);
    }
    --group.sleepers;
    if (group.closed) return Taken::kClosed;
    hasObject = !group.idle.empty();
    std::vector<int>& from = hasObject ? group.idle : group.empty;
    slot = from.back();
    from.pop_back();
    ReportQueueStep(&group, kTarnixQueueTaken, nullptr, group.idle.size() + group.empty.size());
    ending.acquired = true;
    return Taken::kSlot;
  }
  while (!me.granted) {
    if (group.closed || Clock::now() >= deadline) {
      group.waiters.erase(std::find(group.waiters.begin(), group.waiters.end(), &me));
      ReportQueueStep(&group, kTarnixQueueLeft, &me, group.idle.size() + group.empty.size());
      return group.closed ? Taken::kClosed : Taken::kTimedOut;
    }
    sleep(me.cv, deadline, [&me, &group] { return me.granted || group.closed; });
  }
  slot = me.slot;
  hasObject = me.hasObject;
  ending.acquired = true;
  return Taken::kSlot;
}

void ReturnToGroup(ResourcePool& raw, Group& group, int slot, UniqueSpec& spec,
                   bool discard) noexcept {
  const int64_t now = group.timed ? NowNs() : 0;
  const bool retire =
      discard || (group.maxLifetimeNs > 0 &&
                  now - group.slots[static_cast<size_t>(slot)].builtNs >= group.maxLifetimeNs);
  Group::GiveBackNotes notes;
  bool hasObject = !retire;
  bool lost = retire;
  try {
    const RPResult result =
        retire ? raw.DeleteAndUnlock(spec)
               : tarnix_internal::RawAccess::ReturnAndUnlock(
                     raw, spec,
                     spec.box != nullptr ? spec.box->filedIn().load(std::memory_order_relaxed)
                                         : nullptr);
    // On a closed pool the slot's object belongs to the teardown; the slot is left off.
    if (result == RP_UNAVAILABLE) return;
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "%s\n", e.what());
    hasObject = false;
    lost = true;
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "unknown exception\n");
    hasObject = false;
    lost = true;
  }
  // Deleted (its destructor may have thrown, but it is gone): the holder's discard, or its age.
  if (retire) DutyCounts::Add(discard ? group.counts.discarded : group.counts.lifetimeEnded);
  try {
    group.Free(slot, hasObject, lost, now, group.timed ? &notes : nullptr);
    LogLongHolds(notes.lines);
  } catch (...) {
    // Only the notes can fail (memory): the slot is back either way.
  }
  DeleteExpired(raw, group, notes.expired);
}

void ExpireGroup(ResourcePool& raw, Group& group) noexcept {
  if (group.idleTimeoutNs == 0 && group.holdWarningNs == 0) return;
  Group::GiveBackNotes notes;
  try {
    const int64_t now = NowNs();
    {
      std::lock_guard<std::mutex> hold(group.mutex);
      if (group.idleTimeoutNs > 0) group.TakeExpiredLocked(now, notes.expired);
      if (group.holdWarningNs > 0) group.NoteLongHoldsLocked(now, notes.lines);
    }
    LogLongHolds(notes.lines);
  } catch (...) {
    // Out of memory for the notes: what was taken off the books is still freed below.
  }
  DeleteExpired(raw, group, notes.expired);
}
}  // namespace detail

}  // namespace tarnix
