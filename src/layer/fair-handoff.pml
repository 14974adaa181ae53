/*
 * Model of CheckOutOneOf's fair hand-off (Group in src/layer/layer-state.h, TakeSlot and
 * Group::Free in src/layer/checkout-group.cpp). Checked with Spin by scripts/check-models.sh (safety:
 * the assertions and end states; liveness: the ltl claim `served`).
 *
 * Everything the protocol changes is changed under the group's mutex, so each step under it is
 * one atomic block here; a waiter's condition variable is its wait for `granted`. Each client
 * takes a slot and gives it back ROUNDS times; the last one waits with a time limit that may
 * run out at any moment (a nondeterministic choice), the others without one.
 *
 * States of a waiter (as in the comment on Group):
 *  1. queued:  in `queue`, granted false: it arrived when the queue was not empty or no
 *              slot was free.
 *  2. granted: taken off the queue's head by a give-back, which hands it the slot; it is
 *              served even if its time runs out afterwards (it looks at granted first).
 *  3. gone:    its time ran out while queued: it takes itself off the queue.
 * Slots: free (freeSlots), held by a client, or in transit to a granted waiter.
 *
 * Checked: never more holders than slots; whenever a client gets a slot (a free one at
 * arrival, or granted), no client still queued arrived before it (no waiter is passed by a
 * later arrival); no slot is lost (all free at the end, the queue empty); nobody waits
 * forever (end states); every client finishes (liveness).
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants runs them all):
 *  1 a give-back puts the slot on the free list and wakes the first waiter, which takes it
 *    if it is still there, and an arrival takes a free slot whoever waits (the plain
 *    condition-variable design of names that are not fair): an arrival takes it first and
 *    the order assertion fails.
 *  2 a waiter whose time runs out leaves without looking at granted: a slot granted just then
 *    is lost (the end assertion fails).
 *  3 a give-back grants the slot to the last waiter instead of the first: the order assertion
 *    fails.
 */

#ifndef MUTANT
#define MUTANT 0
#endif
#ifndef CLIENTS
#define CLIENTS 3
#endif
#ifndef SLOTS
#define SLOTS 1
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif

byte freeSlots = SLOTS;
byte holders;
byte queue[CLIENTS];  /* client ids, first arrival first */
byte qlen;
bool queued[CLIENTS];
bool granted[CLIENTS];
byte stamp[CLIENTS];  /* when the client last arrived */
byte ticks;
byte done;

/* No client still queued arrived before `me`. */
inline CheckOrder(me) {
  k = 0;
  do
  :: k < CLIENTS -> assert(!queued[k] || k == me || stamp[k] > stamp[me]); k++
  :: else -> break
  od
}

/* Takes `me` off the queue, wherever it is. */
inline Dequeue(me) {
  k = 0;
  do
  :: k < qlen && queue[k] != me -> k++
  :: else -> break
  od;
  if
  :: k < qlen ->
     do
     :: k + 1 < qlen -> queue[k] = queue[k + 1]; k++
     :: else -> break
     od;
     qlen--
  :: else -> skip
  fi;
  queued[me] = false
}

proctype Client(byte me; bool timed) {
  byte round, k, first;
  round = 0;
  do
  :: round < ROUNDS ->
     atomic {  /* arrival, under the mutex */
       ticks++;
       stamp[me] = ticks;
       if
#if MUTANT == 1
       :: freeSlots > 0 ->
#else
       :: qlen == 0 && freeSlots > 0 ->
#endif
          CheckOrder(me);
          freeSlots--;
          holders++;
          goto hold
       :: else ->
          queue[qlen] = me;
          qlen++;
          queued[me] = true
       fi
     }
     /* the wait: asleep until granted, or (timed) until the time runs out */
     if
#if MUTANT == 1
     :: atomic { freeSlots > 0 && queued[me] && queue[0] == me ->
          Dequeue(me); CheckOrder(me); freeSlots--; holders++ }
#endif
     :: atomic { granted[me] -> granted[me] = false; holders++ }
     :: timed ->
        atomic {
#if MUTANT == 2
          Dequeue(me);
          granted[me] = false;
          goto next
#else
          if
          :: granted[me] -> granted[me] = false; holders++
          :: else -> Dequeue(me); goto next
          fi
#endif
        }
     fi;
hold:
     assert(holders <= SLOTS);
     atomic {  /* give-back, under the mutex */
       holders--;
#if MUTANT == 1
       freeSlots++
#else
       if
       :: qlen > 0 ->
#if MUTANT == 3
          first = queue[qlen - 1];
#else
          first = queue[0];
#endif
          CheckOrder(first);
          Dequeue(first);
          granted[first] = true
       :: else -> freeSlots++
       fi
#endif
     }
next:
     round++
  :: else -> break
  od;
  atomic { done++ }
}

init {
  byte i;
  atomic {
    i = 0;
    do
    :: i < CLIENTS -> run Client(i, i == CLIENTS - 1); i++
    :: else -> break
    od
  }
  (done == CLIENTS);
  assert(freeSlots == SLOTS && qlen == 0 && holders == 0)
}

ltl served { <> (done == CLIENTS) }
