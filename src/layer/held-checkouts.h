// The per-thread record of the CheckOutOneOf objects a thread has out through the layer. A
// thread that has every object of a name out would wait for itself in CheckOutOneOf, so the
// call asks this record first and refuses (kAlreadyHeld). (A CheckOut of a name the thread
// holds already, checked out, being built by it or parked, needs no record: the raw pool
// tells exactly whether the calling thread holds an entry's lock, and refuses it for the
// layer; see RawAccess::LockThenGet.)
//
// Made of plain values: a hold is noted with a token of its own (the group) and ended by that
// token, so a checkout copies its name once, into the record. Pools are told apart by a number
// never reused, so a record left behind by a lost lease never matches a later pool at the
// same address.
//
// Thread exit: the record is a block that outlives the thread's thread_local objects
// (thread-record.h), so that a lease kept in thread_local or static storage may still go back
// while its thread or the process ends.
#ifndef TARNIX_SRC_LAYER_HELD_CHECKOUTS_H_
#define TARNIX_SRC_LAYER_HELD_CHECKOUTS_H_

#include <cstdint>
#include <string_view>

namespace tarnix {
namespace detail {

// Kinds of holds: an object of CheckOutOneOf ('g', under the group's name).

// How many holds of `name` of `kind` the calling thread has in the pool.
int CheckoutHoldCount(uint64_t pool, char kind, std::string_view name);
// Notes a hold; `token` (not null) names it for EndCheckout and is unique among the calling
// thread's holds of the pool. Throws std::bad_alloc (then nothing is noted).
void NoteCheckout(uint64_t pool, char kind, const void* token, std::string_view name);
// Ends the hold noted with `token` (nothing if there is none).
void EndCheckout(uint64_t pool, const void* token) noexcept;

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_HELD_CHECKOUTS_H_
