// The typed layer's exclusive objects by name (CheckOut, TryCheckOut): build or check what the
// raw pool hands out, the give-back or discard of a Checkout, and checkouts parked for the
// thread that took them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layer/checkout-hints.h"
#include "layer/checkout-steps.h"
#include "layer/held-checkouts.h"
#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

constexpr const char* kForeign = "the name holds an object filed through the raw interface";

// After LockThenGet answered RP_NOT_PRESENT: builds and registers the object, or gives the
// name up (the next caller builds) and passes the factory's exception on.
// `key` is the name's text with a NUL after it.
UniqueBox* BuildAndRegister(ResourcePool& raw, const char* key, std::string_view name,
                            const char* call, UniqueSpec& spec, Maker<UniqueBox>& make) {
  UniqueBox* box;
  // The calling thread holds the name's lock meanwhile, so the factory's own CheckOut of the
  // name is refused (kAlreadyHeld) by the raw pool's test of who holds it.
  try {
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
  const int64_t me = MyThreadId();
  if (__builtin_expect(thread != me, 0)) {
    ParkForTaker(discard, me);
    return;
  }
  ResourcePool& raw = *pool->raw_;
  Pool* owner = pool;
  pool = nullptr;
  if (group != nullptr) {
    // The hold's token, as noted: the group (its holds of one name are alike).
    EndCheckout(owner->state_->id, group);
    ReturnToGroup(raw, *group, slot, spec, discard);
  } else {
    try {
      // The box's entry, remembered when it was registered, spares a search by its address.
      discard
          ? raw.DeleteAndUnlock(spec)
          : tarnix_internal::RawAccess::ReturnAndUnlock(
                raw, spec.object,
                spec.box != nullptr ? spec.box->filedIn().load(std::memory_order_relaxed) : nullptr,
                me);
    } catch (const std::exception& e) {
      s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "%s\n", e.what());
    } catch (...) {
      s_get_log_base()->log_nonfatal_error("tarnix::Checkout::Release", "unknown exception\n");
    }
  }
  spec.Reset();
  group = nullptr;
}

void CheckoutLease::ParkForTaker(bool discard, int64_t me) noexcept {
  // The name's lock is the taker's: only it can let it go. Parked for the taker.
  Pool* owner = pool;
  const int64_t taker = thread;
  // Everything that may allocate (the name, the message, the record, the list's room) comes
  // before the lease moves into the record, inside the try: out of memory loses the checkout
  // (its name stays locked) and is logged, it does not end the process.
  std::string shown;
  bool parked = false;
  try {
    // The name as the caller gave it: the group's, or that of the entry the box was filed in
    // (stable while the taker holds it).
    const std::string name(group != nullptr
                               ? std::string_view(group->base)
                               : tarnix_internal::RawAccess::NameOf(
                                     spec.box != nullptr
                                         ? spec.box->filedIn().load(std::memory_order_relaxed)
                                         : nullptr));
    shown = Describe(
        discard ? "Checkout::Discard" : "Checkout::Release", name,
        "given back by another thread than the one that took it, which holds the name's lock");
    auto record = std::make_unique<Pool::State::ParkedCheckout>();
    record->name = name;
    record->discard = discard;
    std::lock_guard<std::mutex> hold(owner->state_->parkedMutex);
    owner->state_->parked.reserve(owner->state_->parked.size() + 1);
    record->lease.TakeFrom(*this);
    owner->state_->parked.push_back(std::move(record));  // no allocation: the room is there
    parked = true;
  } catch (...) {
    pool = nullptr;  // out of memory: the checkout is lost, its name stays locked
  }
  s_get_log_base()->log_fatal_error(
      "tarnix::Checkout::Release", "%s (thread %lld gave back what thread %lld took). %s\n",
      shown.empty() ? "a checkout given back by another thread than the one that took it"
                    : shown.c_str(),
      static_cast<long long>(me), static_cast<long long>(taker),
      parked ? "Parked: the name stays checked out until the taking thread calls "
               "Pool::ReturnParkedCheckouts()."
             : "Lost (out of memory): the name stays locked.");
}

}  // namespace detail

detail::UniqueBox* Pool::AcquireUnique(const Name& given, const std::type_info& type,
                                       const std::chrono::nanoseconds* wait,
                                       detail::CheckoutLease& lease,
                                       detail::Maker<detail::UniqueBox> make) {
  // The hit of an untimed checkout of the caller's own text (a NUL after it) is all here;
  // everything else is AcquireUniqueSlowly's. Through the layer's wait gate (two words on the
  // stack, untouched unless the call sleeps), left last, after every other touch of the
  // pool's state.
  tarnix_internal::WaitPass pass(&state_->gate);
  const char* const key = given.c_str();
  if (wait != nullptr || key == nullptr) {
    return AcquireUniqueSlowly(given, type, wait, lease, make, /*asked=*/false, RP_SUCCESS, pass);
  }
  const std::string_view name = detail::CheckName(given, "CheckOut");
  // The value this thread last checked out under the name starts on its way here now, beside
  // the lock word's line (checkout-hints.h): most likely another core wrote both last.
  const uint64_t hintKey = detail::CheckoutHints::KeyOf(name);
  detail::CheckoutHint* const hint = detail::CheckoutHints::Fetch(hintKey);
  const uint64_t ticket = state_->ticket;
  // The entry the name was found in last time, tried before the name is hashed and looked up.
  tarnix_internal::RawAccess::EntryHint through;
  if (hint != nullptr) through.entry = detail::CheckoutHints::EntryOf(hint, hintKey, ticket);
  const int64_t me = detail::MyThreadId();
  RWUniquePoolable* object = nullptr;
  // A name this thread holds already (checked out, being built by it, or parked by a
  // give-back from another thread) is refused by the raw pool's test of the entry's holder,
  // which is exact for the calling thread, before anything is counted or handed out.
  const RPResult result = tarnix_internal::RawAccess::LockThenGet(
      *raw_, std::string_view(key, name.size()), me, nullptr, &object, pass, &through);
  if (__builtin_expect(result == RP_SUCCESS, 1)) {
    detail::UniqueSpec& spec = lease.spec;  // empty, with the box type asked for
    // The box that this call's factory builds (spec.expect, told by its exact type) holds a
    // `type`; any other object goes through Take and the test of the type it holds.
    if (__builtin_expect(spec.expect != nullptr && typeid(*object) == *spec.expect, 1)) {
      spec.object = object;
      spec.box = static_cast<detail::UniqueBox*>(object);
    } else {
      spec.Take(object);
      if (spec.box == nullptr || spec.box->type() != type) {
        return AcquireUniqueSlowly(given, type, wait, lease, make, /*asked=*/true, result, pass);
      }
    }
    if (hint != nullptr) {
      detail::CheckoutHints::Remember(hint, hintKey, spec.box->valueAddress(), ticket,
                                      through.entry);
    }
    lease.pool = this;
    lease.layer = ticket;
    lease.thread = me;
    return spec.box;
  }
  return AcquireUniqueSlowly(given, type, wait, lease, make, /*asked=*/true, result, pass);
}

detail::UniqueBox* Pool::AcquireUniqueSlowly(const Name& given, const std::type_info& type,
                                             const std::chrono::nanoseconds* wait,
                                             detail::CheckoutLease& lease,
                                             detail::Maker<detail::UniqueBox>& make, bool asked,
                                             RPResult result, tarnix_internal::WaitPass& pass) {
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
  const int64_t me = detail::MyThreadId();
  detail::UniqueSpec& spec = lease.spec;  // empty, with the box type asked for, or the hit's
  if (!asked) {
    TimeValue deadline;
    const TimeValue* until = nullptr;
    if (wait != nullptr) {
      deadline = detail::DeadlineAfter(*wait);
      until = &deadline;
    }
    RWUniquePoolable* object = nullptr;
    result = tarnix_internal::RawAccess::LockThenGet(*raw_, std::string_view(key, name.size()), me,
                                                     until, &object, pass);
    if (result == RP_SUCCESS) spec.Take(object);
  }
  detail::UniqueBox* box = nullptr;
  if (result == RP_SUCCESS) {
    box = spec.box != nullptr && spec.box->type() == type
              ? spec.box
              : detail::Accept(*raw_, spec, type, name, kCall);
  } else if (result == tarnix_internal::RawAccess::kHeldByCaller) {
    detail::Throw(Errc::kAlreadyHeld, kCall, name,
                  "this thread already has the name checked out (or is building it, or another "
                  "thread gave its checkout back: see Pool::ReturnParkedCheckouts)");
  } else if (result == RP_NOT_PRESENT) {
    if (!inFactory) inFactory.emplace(*state_);  // until this call returns
    box = detail::BuildAndRegister(*raw_, key, name, kCall, spec, make);
  } else if (result == RP_TIMEOUT) {
    // Woken by ~Pool: nothing of the pool is touched from here on.
    if (pass.closed()) detail::Throw(Errc::kClosed, kCall, name, "the pool is being destroyed");
    return nullptr;
  } else {
    detail::ThrowUnavailable(*raw_, kCall, name);
  }
  lease.pool = this;
  lease.layer = state_->ticket;
  lease.group = nullptr;
  lease.thread = me;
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

}  // namespace tarnix
