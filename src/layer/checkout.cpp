// The typed layer's exclusive objects: a checkout of one object per name (CheckOut) and of
// one of several under a name (CheckOutOneOf), and their give-back or discard.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layer/held-checkouts.h"
#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

namespace {

int64_t NonNegative(int64_t ns) { return ns > 0 ? ns : 0; }

}  // namespace

Group::Group(std::string_view name, int slots, const std::type_info& made, const GroupDuties* given)
    : base(name),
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
  }
  record.out = false;
  if (lost) --objects;
  if (hasObject) record.freeSinceNs = now;
  if (!waiters.empty()) {
    // Straight to the first waiter: the slot never shows on the books, so no later arrival
    // can take it first.
    Waiter* first = waiters.front();
    waiters.pop_front();
    first->slot = slot;
    first->hasObject = hasObject;
    first->granted = true;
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
  }
}

namespace {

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
    return false;
  }
  if (!group.validate) return true;
  try {
    return group.validate(box);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error(kGroupOrigin, "the validation of '%s' threw: %s\n",
                                         group.base.c_str(), e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error(kGroupOrigin, "the validation of '%s' threw\n",
                                         group.base.c_str());
  }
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

enum class Taken { kSlot, kTimedOut, kClosed };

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
  } else {
    ++group.sleepers;
  }
  ++group.inside;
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
    ending.acquired = true;
    return Taken::kSlot;
  }
  while (!me.granted) {
    if (group.closed || Clock::now() >= deadline) {
      group.waiters.erase(std::find(group.waiters.begin(), group.waiters.end(), &me));
      return group.closed ? Taken::kClosed : Taken::kTimedOut;
    }
    sleep(me.cv, deadline, [&me, &group] { return me.granted || group.closed; });
  }
  slot = me.slot;
  hasObject = me.hasObject;
  ending.acquired = true;
  return Taken::kSlot;
}

}  // namespace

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

namespace {

constexpr const char* kForeign = "the name holds an object filed through the raw interface";

// After LockThenGet answered RP_NOT_PRESENT: builds and registers the object, or gives the
// name up (the next caller builds) and passes the factory's exception on.
// `key` is the name's text with a NUL after it.
UniqueBox* BuildAndRegister(ResourcePool& raw, uint64_t pool, const char* key,
                            std::string_view name, const char* call, UniqueSpec& spec,
                            Maker<UniqueBox>& make) {
  UniqueBox* box;
  try {
    CheckoutScope building(pool, 'u', std::string_view(key));
    box = make();
  } catch (...) {
    raw.GiveUpLock(key);
    throw;
  }
  spec.object = box;
  spec.box = box;
  if (tarnix_internal::RawAccess::Register(raw, spec, key, &box->filedIn()) !=
      RP_SUCCESS) {  // closed: the object stays ours
    spec.Reset();
    delete box;
    ThrowUnavailable(raw, call, name);
  }
  return box;
}

// Checks what LockThenGet handed out; returns it and unlocks before throwing otherwise.
UniqueBox* Accept(ResourcePool& raw, UniqueSpec& spec, const std::type_info& type,
                  std::string_view name, const char* call) {
  if (spec.box != nullptr && spec.box->type() == type) return spec.box;
  const std::type_info* held = spec.box != nullptr ? &spec.box->type() : nullptr;
  raw.ReturnAndUnlock(spec);
  spec.Reset();
  if (held == nullptr) Throw(Errc::kForeignObject, call, name, kForeign);
  ThrowMismatch(call, name, *held, type);
}

}  // namespace

void CheckoutLease::Release(bool discard) noexcept {
  if (pool == nullptr) return;
  if (__builtin_expect(!LayerAlive(layer), 0)) {
    pool = nullptr;
    group = nullptr;
    spec.Reset();
    RefuseAfterPool(discard ? "tarnix::Checkout::Discard" : "tarnix::Checkout::Release", "checkout",
                    "nothing of the pool is touched (its object went with the pool's own raw "
                    "pool, or stays checked out in the raw pool it was over)");
    return;
  }
  const int64_t me = GetMyThreadID();
  if (thread != me) {
    // The name's lock is the taker's: only it can let it go. Parked for the taker.
    Pool* owner = pool;
    const int64_t taker = thread;
    // The name as the caller gave it: the group's, or that of the entry the box was filed in
    // (stable while the taker holds it).
    const std::string name(group != nullptr
                               ? std::string_view(group->base)
                               : tarnix_internal::RawAccess::NameOf(
                                     spec.box != nullptr
                                         ? spec.box->filedIn().load(std::memory_order_relaxed)
                                         : nullptr));
    const std::string shown = Describe(
        discard ? "Checkout::Discard" : "Checkout::Release", name,
        "given back by another thread than the one that took it, which holds the name's lock");
    bool parked = false;
    try {
      auto record = std::make_unique<Pool::State::ParkedCheckout>();
      record->name = name;
      record->lease.TakeFrom(*this);
      record->discard = discard;
      std::lock_guard<std::mutex> hold(owner->state_->parkedMutex);
      owner->state_->parked.push_back(std::move(record));
      parked = true;
    } catch (...) {
      pool = nullptr;  // out of memory: the checkout is lost, its name stays locked
    }
    s_get_log_base()->log_fatal_error(
        "tarnix::Checkout::Release", "%s (thread %lld gave back what thread %lld took). %s\n",
        shown.c_str(), static_cast<long long>(me), static_cast<long long>(taker),
        parked ? "Parked: the name stays checked out until the taking thread calls "
                 "Pool::ReturnParkedCheckouts()."
               : "Lost (out of memory): the name stays locked.");
    return;
  }
  ResourcePool& raw = *pool->raw_;
  Pool* owner = pool;
  pool = nullptr;
  // The hold's token, as noted: the group for CheckOutOneOf (its holds of one name are alike),
  // else the box.
  EndCheckout(owner->state_->id, group != nullptr ? static_cast<const void*>(group)
                                                  : static_cast<const void*>(spec.box));
  if (group != nullptr) {
    ReturnToGroup(raw, *group, slot, spec, discard);
  } else {
    try {
      // The box's entry, remembered when it was registered, spares a search by its address.
      discard ? raw.DeleteAndUnlock(spec)
              : tarnix_internal::RawAccess::ReturnAndUnlock(
                    raw, spec,
                    spec.box != nullptr ? spec.box->filedIn().load(std::memory_order_relaxed)
                                        : nullptr);
    } catch (const std::exception& e) {
      s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "%s\n", e.what());
    } catch (...) {
      s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "unknown exception\n");
    }
  }
  spec.Reset();
  group = nullptr;
}

}  // namespace detail

detail::UniqueBox* Pool::AcquireUnique(Name given, const std::type_info& type,
                                       const std::chrono::nanoseconds* wait,
                                       detail::CheckoutLease& lease,
                                       detail::Maker<detail::UniqueBox> make) {
  const char* const kCall = wait != nullptr ? "TryCheckOut" : "CheckOut";
  const std::string_view name = detail::CheckName(given, kCall);
  std::optional<State::Building> inFactory;
  // The caller's own text where it has a NUL after it, so that a hit copies nothing here.
  std::string owned;
  const char* key = given.c_str();
  if (key == nullptr) {
    owned.assign(name.data(), name.size());
    key = owned.c_str();
  }
  // A holder's LockThenGet succeeds at once with the object it already has out.
  if (detail::HoldsCheckout(state_->id, 'u', name)) {
    detail::Throw(Errc::kAlreadyHeld, kCall, name,
                  "this thread already has the name checked out (or is building it, or another "
                  "thread gave its checkout back: see Pool::ReturnParkedCheckouts)");
  }
  TimeValue deadline;
  const TimeValue* until = nullptr;
  if (wait != nullptr) {
    deadline = detail::DeadlineAfter(*wait);
    until = &deadline;
  }
  detail::UniqueSpec& spec = lease.spec;  // empty, with the box type asked for
  const RPResult result =
      until != nullptr ? raw_->LockThenGet(spec, key, until) : raw_->LockThenGet(spec, key);
  detail::UniqueBox* box = nullptr;
  if (result == RP_SUCCESS) {
    box = detail::Accept(*raw_, spec, type, name, kCall);
  } else if (result == RP_NOT_PRESENT) {
    if (!inFactory) inFactory.emplace(*state_);  // until this call returns
    box = detail::BuildAndRegister(*raw_, state_->id, key, name, kCall, spec, make);
  } else if (result == RP_TIMEOUT) {
    return nullptr;
  } else {
    detail::ThrowUnavailable(*raw_, kCall, name);
  }
  try {
    detail::NoteCheckout(state_->id, 'u', box, name);
  } catch (...) {  // out of memory for the record: the name goes back as it was
    tarnix_internal::RawAccess::ReturnAndUnlock(*raw_, spec,
                                                box->filedIn().load(std::memory_order_relaxed));
    spec.Reset();
    throw;
  }
  lease.pool = this;
  lease.layer = state_->ticket;
  lease.group = nullptr;
  lease.thread = GetMyThreadID();
  return box;
}

detail::UniqueBox* Pool::AcquireFromGroup(Name given, int limit, const std::type_info& type,
                                          const std::chrono::nanoseconds* wait,
                                          const detail::GroupDuties* duties,
                                          detail::CheckoutLease& lease,
                                          detail::Maker<detail::UniqueBox> make) {
  const char* const kCall = wait != nullptr ? "TryCheckOutOneOf" : "CheckOutOneOf";
  const std::string_view name = detail::CheckName(given, kCall);
  std::optional<State::Building> inFactory;
  if (limit < 1) detail::Throw(Errc::kBadLimit, kCall, name, "the limit is below 1");
  if (duties != nullptr && (duties->minIdle < 0 || duties->minIdle > limit)) {
    detail::Throw(Errc::kBadOptions, kCall, name, "minIdle is below 0 or above the limit");
  }
  detail::Group* group;
  {
    auto& shard = state_->groups.ShardFor(name);
    std::lock_guard<std::mutex> hold(shard.mutex);
    auto& slot = shard.map[std::string(name)];
    if (slot == nullptr) slot.reset(new detail::Group(name, limit, type, duties));
    group = slot.get();
  }
  if (group->limit != limit) {
    detail::Throw(Errc::kBadLimit, kCall, name, "the name was first used with another limit");
  }
  if (*group->type != type) detail::ThrowMismatch(kCall, name, *group->type, type);
  if (!group->Agrees(duties)) {
    detail::Throw(Errc::kBadOptions, kCall, name, "the name was first used with other options");
  }
  // Waiting for one of its own objects to come back would never end.
  if (detail::CheckoutHoldCount(state_->id, 'g', name) >= limit) {
    detail::Throw(Errc::kAlreadyHeld, kCall, name,
                  "this thread has every object of the name checked out");
  }

  int slot;
  bool hasObject;
  switch (detail::TakeSlot(*raw_, *group, wait, slot, hasObject, state_->checkoutWaits)) {
    case detail::Taken::kSlot:
      break;
    case detail::Taken::kTimedOut:
      return nullptr;
    case detail::Taken::kClosed:
      // The pool is being destroyed (~Pool woke this waiter): nothing of it is touched now.
      detail::Throw(Errc::kClosed, kCall, name, "the pool is being destroyed");
  }
  // The slot is this thread's by the group's books, so no layer caller holds its name.
  detail::UniqueSpec& spec = lease.spec;  // empty, with the box type asked for
  const std::type_info* expect = spec.expect;
  detail::UniqueBox* box = nullptr;
  bool built = false;
  bool noted = false;
  const bool checks = group->timed || static_cast<bool>(group->validate);
  const int64_t now = checks ? detail::NowNs() : 0;
  try {
    // Noted before the build, so that a CheckOutOneOf of this name from the factory counts
    // this object as out: with every object out it would wait for itself.
    detail::NoteCheckout(state_->id, 'g', group, name);
    noted = true;
    for (;;) {
      const std::string key = group->SlotName(slot);
      const RPResult result = raw_->LockThenGet(spec, key.c_str());
      if (result == RP_SUCCESS) {
        box = detail::Accept(*raw_, spec, type, name, kCall);
        if (!checks || detail::Usable(*group, slot, box, now)) break;
        // Failed its validation or outlived its lifetime: deleted; another free object, if
        // there is one, else a new one in this slot (no waiting again either way).
        detail::DeleteAndLog(*raw_, spec);
        spec.expect = expect;
        box = nullptr;
        std::unique_lock<std::mutex> hold(group->mutex);
        --group->objects;
        if (!group->idle.empty()) {  // then nobody queues: the empty slot goes on the books
          group->empty.push_back(slot);
          slot = group->idle.back();
          group->idle.pop_back();
          const bool wake = group->sleepers > 0;
          hold.unlock();
          if (wake) group->cv.notify_one();
        }
      } else if (result == RP_NOT_PRESENT) {
        if (!inFactory) inFactory.emplace(*state_);  // until this call returns
        box = detail::BuildAndRegister(*raw_, state_->id, key.c_str(), name, kCall, spec, make);
        built = true;
        break;
      } else {
        detail::ThrowUnavailable(*raw_, kCall, name);
      }
    }
  } catch (...) {
    if (noted) detail::EndCheckout(state_->id, group);
    group->Free(slot, /*hasObject=*/false, /*lost=*/false, 0, nullptr);
    throw;
  }
  if (built || group->timed) {
    std::lock_guard<std::mutex> hold(group->mutex);
    detail::Group::SlotRecord& record = group->slots[static_cast<size_t>(slot)];
    const int64_t handedAt = group->timed && built ? detail::NowNs() : now;
    if (built) {
      ++group->objects;
      record.builtNs = handedAt;
    }
    record.out = true;
    record.warned = false;
    record.holder = GetMyThreadID();
    record.heldSinceNs = handedAt;
  }
  lease.pool = this;
  lease.layer = state_->ticket;
  lease.group = group;
  lease.slot = slot;
  lease.thread = GetMyThreadID();
  return box;
}

int Pool::ReturnParkedCheckouts() {
  const int64_t me = GetMyThreadID();
  std::vector<std::unique_ptr<State::ParkedCheckout>> mine;
  {
    std::lock_guard<std::mutex> hold(state_->parkedMutex);
    auto& parked = state_->parked;
    for (auto it = parked.begin(); it != parked.end();) {
      if ((*it)->lease.thread == me) {
        mine.push_back(std::move(*it));
        it = parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& record : mine) record->lease.Release(record->discard);
  return static_cast<int>(mine.size());
}

int Pool::CheckOutOneOfWaiters(Name given) {
  const std::string_view name = detail::CheckName(given, "CheckOutOneOfWaiters");
  detail::Group* group = nullptr;
  {
    auto& shard = state_->groups.ShardFor(name);
    std::lock_guard<std::mutex> hold(shard.mutex);
    auto it = shard.map.find(std::string(name));
    if (it != shard.map.end()) group = it->second.get();
  }
  if (group == nullptr) return 0;
  std::lock_guard<std::mutex> hold(group->mutex);
  return static_cast<int>(group->waiters.size()) + group->sleepers;
}

void Pool::ExpireGroups() {
  std::vector<detail::Group*> timed;
  for (size_t i = 0; i < ShardedMap<std::unique_ptr<detail::Group>>::kShards; ++i) {
    auto& shard = state_->groups.ShardAt(i);
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (auto& entry : shard.map) {
      if (entry.second->idleTimeoutNs > 0 || entry.second->holdWarningNs > 0) {
        timed.push_back(entry.second.get());
      }
    }
  }
  for (detail::Group* group : timed) detail::ExpireGroup(*raw_, *group);
}

}  // namespace tarnix

namespace tarnix {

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
