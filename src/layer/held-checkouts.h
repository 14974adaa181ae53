// The per-thread record of the exclusive names a thread holds through the layer: the names it
// has checked out (CheckOut), the exclusive name it is building, and the objects of
// CheckOutOneOf it has out. A name's entry lock belongs to the thread that took it, and a
// holder's LockThenGet would succeed at once with the object it already has out, so a checkout
// asks this record first and refuses a name the thread holds (kAlreadyHeld).
//
// Kept apart from the record of the shared names a thread builds (layer-state.h), and made of
// plain values: a hold is noted with a token of its own (the checked-out box, the slot's
// record, a build's scope) and ended by that token, so a checkout copies its name once, into
// the record, and compares names only when the thread holds something of the pool already.
// Pools are told apart by a number never reused, so a record left behind by a lost lease never
// matches a later pool at the same address.
//
// Thread exit: a lease kept in thread_local or static storage may go back while its thread or
// the process ends, after the thread_local objects made later than it were destroyed. So the
// record is a heap block behind a trivially destructible thread-local pointer, freed by a
// pthread key's destructor (those run after every thread_local destructor); the main thread's
// block is never freed (static leases go back after exit() began, which runs no key
// destructors), and stays reachable from its pointer.
#ifndef TARNIX_SRC_LAYER_HELD_CHECKOUTS_H_
#define TARNIX_SRC_LAYER_HELD_CHECKOUTS_H_

#include <cstdint>
#include <string_view>

namespace tarnix {
namespace detail {

// Kinds of holds: a checkout or a build of an exclusive name ('u'), an object of
// CheckOutOneOf ('g', under the group's name).

// Whether the calling thread holds `name` of `kind` in the pool numbered `pool`.
bool HoldsCheckout(uint64_t pool, char kind, std::string_view name);
// How many holds of `name` of `kind` the calling thread has in the pool.
int CheckoutHoldCount(uint64_t pool, char kind, std::string_view name);
// Notes a hold; `token` (not null) names it for EndCheckout and is unique among the calling
// thread's holds of the pool. Throws std::bad_alloc (then nothing is noted).
void NoteCheckout(uint64_t pool, char kind, const void* token, std::string_view name);
// Ends the hold noted with `token` (nothing if there is none).
void EndCheckout(uint64_t pool, const void* token) noexcept;

// Notes a hold for its scope, with its own address as the token.
class CheckoutScope {
 public:
  CheckoutScope(uint64_t pool, char kind, std::string_view name) : pool_(pool) {
    NoteCheckout(pool, kind, this, name);
  }
  ~CheckoutScope() { EndCheckout(pool_, this); }
  CheckoutScope(const CheckoutScope&) = delete;
  CheckoutScope& operator=(const CheckoutScope&) = delete;

 private:
  const uint64_t pool_;
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_HELD_CHECKOUTS_H_
