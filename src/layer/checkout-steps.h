// The steps that CheckOut and CheckOutOneOf share: building and registering an object after the
// raw pool found none, checking what it handed out, and a group's slot taken, checked and
// deleted. Internal to the layer.
#ifndef TARNIX_SRC_LAYER_CHECKOUT_STEPS_H_
#define TARNIX_SRC_LAYER_CHECKOUT_STEPS_H_

#include <chrono>
#include <string_view>
#include <typeinfo>

#include "layer/layer-state.h"
#include "tarnix/pool.h"

namespace tarnix {
namespace detail {

// After LockThenGet answered RP_NOT_PRESENT: builds and registers the object, or gives the
// name up (the next caller builds) and passes the factory's exception on.
// `key` is the name's text with a NUL after it. REQUIRES: the caller holds the name's lock.
UniqueBox* BuildAndRegister(ResourcePool& raw, const char* key, std::string_view name,
                            const char* call, UniqueSpec& spec, Maker<UniqueBox>& make);

// Checks what LockThenGet handed out; returns it and unlocks before throwing otherwise.
UniqueBox* Accept(ResourcePool& raw, UniqueSpec& spec, const std::type_info& type,
                  std::string_view name, const char* call);

// How a wait for one of a group's slots ended.
enum class Taken { kSlot, kTimedOut, kClosed };

// Takes a free slot of `group`, or queues for one in arrival order until one is handed over,
// the wait (if any) runs out or the pool closes. `hasObject` tells whether the slot holds an
// object already. Takes and lets go of the group's mutex.
Taken TakeSlot(ResourcePool& raw, Group& group, const std::chrono::nanoseconds* wait, int& slot,
               bool& hasObject, WaitHistogram& waits);

// Whether an object found free may be handed out: not past its lifetime, and validated.
bool Usable(Group& group, int slot, UniqueBox* box, int64_t now);

// Deletes a checked-out object and frees its slot's name; an exception from the object's
// destructor is logged (the object is gone all the same).
void DeleteAndLog(ResourcePool& raw, UniqueSpec& spec) noexcept;

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_CHECKOUT_STEPS_H_
