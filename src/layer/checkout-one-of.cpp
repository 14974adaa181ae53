// The typed layer's CheckOutOneOf and TryCheckOutOneOf: one of several objects under a name,
// with the group's duties, its waiter count and its part of the expiry pass.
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

detail::UniqueBox* Pool::AcquireFromGroup(const Name& given, int limit, const std::type_info& type,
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
    if (slot == nullptr) {
      slot.reset(new detail::Group(name, limit, type, duties, state_->dutyCounts));
    }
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
      detail::DutyCounts::Add(state_->dutyCounts.waitTimeouts);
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
        detail::DutyCounts::Change(group->counts.objects, -1);
        if (!group->idle.empty()) {  // then nobody queues: the empty slot goes on the books
          group->empty.push_back(slot);
          slot = group->idle.back();
          group->idle.pop_back();
          detail::ReportQueueStep(group, kTarnixQueueTaken, nullptr,
                                  group->idle.size() + group->empty.size());
          const bool wake = group->sleepers > 0;
          hold.unlock();
          if (wake) group->cv.notify_one();
        }
      } else if (result == RP_NOT_PRESENT) {
        if (!inFactory) inFactory.emplace(*state_);  // until this call returns
        box = detail::BuildAndRegister(*raw_, key.c_str(), name, kCall, spec, make);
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
      detail::DutyCounts::Change(group->counts.objects, 1);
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
