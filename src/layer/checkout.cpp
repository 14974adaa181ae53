// The typed layer's exclusive objects: a checkout of one object per name (CheckOut) and of
// one of several under a name (CheckOutOneOf), and their give-back or discard.
#include <exception>
#include <string>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

Group::Group(std::string_view name, int slots, const std::type_info& made)
    : base(name), limit(slots), type(&made) {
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

void Group::Free(int slot, bool hasObject) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    (hasObject ? idle : empty).push_back(slot);
  }
  cv.notify_one();
}

namespace {

constexpr const char* kForeign = "the name holds an object filed through the raw interface";
constexpr const char* kOtherType = "the name holds an object of another type";

// After LockThenGet answered RP_NOT_PRESENT: builds and registers the object, or gives the
// name up (the next caller builds) and passes the factory's exception on.
UniqueBox* BuildAndRegister(ResourcePool& raw, uint64_t pool, const std::string& key,
                            std::string_view name, const char* call, UniqueSpec& spec,
                            Maker<UniqueBox>& make) {
  UniqueBox* box;
  try {
    HeldScope building(pool, 'u', key);
    box = make();
  } catch (...) {
    raw.GiveUpLock(key.c_str());
    throw;
  }
  spec.object = box;
  spec.box = box;
  if (tarnix_internal::RawAccess::Register(raw, spec, key.c_str(), &box->filedIn()) !=
      RP_SUCCESS) {  // closed: the object stays ours
    spec.Reset();
    delete box;
    Throw(Errc::kClosed, call, name, "the pool is closed");
  }
  return box;
}

// Checks what LockThenGet handed out; returns it and unlocks before throwing otherwise.
UniqueBox* Accept(ResourcePool& raw, UniqueSpec& spec, const std::type_info& type,
                  std::string_view name, const char* call) {
  if (spec.box != nullptr && spec.box->type() == type) return spec.box;
  const bool foreign = spec.box == nullptr;
  raw.ReturnAndUnlock(spec);
  spec.Reset();
  Throw(foreign ? Errc::kForeignObject : Errc::kTypeMismatch, call, name,
        foreign ? kForeign : kOtherType);
}

}  // namespace

void CheckoutLease::Release(bool discard) noexcept {
  if (pool == nullptr) return;
  ResourcePool& raw = *pool->raw_;
  Pool* owner = pool;
  pool = nullptr;
  if (thread != GetMyThreadID()) {
    // The name's lock is the other thread's: this thread cannot let it go.
    s_get_log_base()->log_fatal_error(
        "tarnix::Checkout::Release",
        "A checkout was given back by another thread than the one that took it; its name stays "
        "locked.\n");
    return;
  }
  NoteReleased(owner->state_->id, group != nullptr ? 'g' : 'u', name);
  try {
    // The box's entry, remembered when it was registered, spares a search by its address.
    const RPResult result =
        discard ? raw.DeleteAndUnlock(spec)
                : tarnix_internal::RawAccess::ReturnAndUnlock(
                      raw, spec,
                      spec.box != nullptr ? spec.box->filedIn().load(std::memory_order_relaxed)
                                          : nullptr);
    // On a closed pool the slot's object belongs to the teardown; the slot is left off.
    if (group != nullptr && result != RP_UNAVAILABLE) group->Free(slot, /*hasObject=*/!discard);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "%s\n", e.what());
    if (group != nullptr) group->Free(slot, /*hasObject=*/false);
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "unknown exception\n");
    if (group != nullptr) group->Free(slot, /*hasObject=*/false);
  }
  spec.Reset();
  group = nullptr;
}

}  // namespace detail

detail::UniqueBox* Pool::AcquireUnique(Name given, const std::type_info& type,
                                       const std::chrono::nanoseconds* wait,
                                       detail::CheckoutLease& lease,
                                       detail::Maker<detail::UniqueBox> make) {
  constexpr const char* kCall = "CheckOut";
  const std::string_view name = detail::CheckName(given, kCall);
  // The lease keeps the name (its give-back needs it); one copy serves the whole call.
  lease.name.assign(name.data(), name.size());
  const std::string& key = lease.name;
  // A holder's LockThenGet succeeds at once with the object it already has out.
  if (detail::ThreadHolds(state_->id, 'u', key)) {
    detail::Throw(Errc::kAlreadyHeld, kCall, name,
                  "this thread already has the name checked out (or is building it)");
  }
  TimeValue deadline;
  const TimeValue* until = nullptr;
  if (wait != nullptr) {
    deadline = detail::DeadlineAfter(*wait);
    until = &deadline;
  }
  detail::UniqueSpec& spec = lease.spec;  // empty, with the box type asked for
  const RPResult result = until != nullptr ? raw_->LockThenGet(spec, key.c_str(), until)
                                           : raw_->LockThenGet(spec, key.c_str());
  detail::UniqueBox* box = nullptr;
  if (result == RP_SUCCESS) {
    box = detail::Accept(*raw_, spec, type, name, kCall);
  } else if (result == RP_NOT_PRESENT) {
    box = detail::BuildAndRegister(*raw_, state_->id, key, name, kCall, spec, make);
  } else if (result == RP_TIMEOUT) {
    return nullptr;
  } else {
    detail::Throw(Errc::kClosed, kCall, name, "the pool is closed");
  }
  detail::NoteHeld(state_->id, 'u', key);
  lease.pool = this;
  lease.group = nullptr;
  lease.thread = GetMyThreadID();
  return box;
}

detail::UniqueBox* Pool::AcquireFromGroup(Name given, int limit, const std::type_info& type,
                                          const std::chrono::nanoseconds* wait,
                                          detail::CheckoutLease& lease,
                                          detail::Maker<detail::UniqueBox> make) {
  constexpr const char* kCall = "CheckOutOneOf";
  const std::string_view name = detail::CheckName(given, kCall);
  if (limit < 1) detail::Throw(Errc::kBadLimit, kCall, name, "the limit is below 1");
  detail::Group* group;
  {
    auto& shard = state_->groups.ShardFor(name);
    std::lock_guard<std::mutex> hold(shard.mutex);
    auto& slot = shard.map[std::string(name)];
    if (slot == nullptr) slot.reset(new detail::Group(name, limit, type));
    group = slot.get();
  }
  if (group->limit != limit) {
    detail::Throw(Errc::kBadLimit, kCall, name, "the name was first used with another limit");
  }
  if (*group->type != type) detail::Throw(Errc::kTypeMismatch, kCall, name, detail::kOtherType);
  // Waiting for one of its own objects to come back would never end.
  if (detail::ThreadHoldCount(state_->id, 'g', name) >= limit) {
    detail::Throw(Errc::kAlreadyHeld, kCall, name,
                  "this thread has every object of the name checked out");
  }

  int slot;
  {
    std::unique_lock<std::mutex> hold(group->mutex);
    auto ready = [group] { return !group->idle.empty() || !group->empty.empty(); };
    if (wait == nullptr) {
      group->cv.wait(hold, ready);
    } else if (!group->cv.wait_for(hold, *wait, ready)) {
      return nullptr;
    }
    // A free object before a new one: build only when every object is out.
    std::vector<int>& from = group->idle.empty() ? group->empty : group->idle;
    slot = from.back();
    from.pop_back();
  }
  const std::string key = group->SlotName(slot);
  detail::UniqueSpec& spec = lease.spec;  // empty, with the box type asked for
  detail::UniqueBox* box = nullptr;
  try {
    // The slot is this thread's by the group's books, so no layer caller holds its name.
    const RPResult result = raw_->LockThenGet(spec, key.c_str());
    if (result == RP_SUCCESS) {
      box = detail::Accept(*raw_, spec, type, name, kCall);
    } else if (result == RP_NOT_PRESENT) {
      box = detail::BuildAndRegister(*raw_, state_->id, key, name, kCall, spec, make);
    } else {
      detail::Throw(Errc::kClosed, kCall, name, "the pool is closed");
    }
  } catch (...) {
    group->Free(slot, /*hasObject=*/false);
    throw;
  }
  detail::NoteHeld(state_->id, 'g', name);
  lease.pool = this;
  lease.group = group;
  lease.slot = slot;
  lease.thread = GetMyThreadID();
  lease.name.assign(name.data(), name.size());
  return box;
}

}  // namespace tarnix
