/*
 * Model of the entry lock's hand-over between a releaser and the threads that sleep on the
 * lock, with releases that are plain stores (store/release-barrier.h, RPEntryAccess::Release
 * and Sleep in store/entry-lock.h). Checked with Spin by scripts/check-models.sh (safety:
 * assertions and end states; liveness: the ltl claim `served` on every execution, since the
 * model waits only by blocking).
 *
 * entry-lock.pml checks the whole lock (lookups, destruction, reuse, deadlines, looks, the
 * gate) with sequentially consistent steps. This model checks what plain releases change: a
 * releaser's store of NO_OWNER sits in its processor's store buffer, and the releaser's next
 * loads (waiters_, woken_) may run before the store reaches memory, as on x86 (the weakest
 * case the code allows for a store followed by a load; every other access of the protocol is
 * a locked instruction, a fence or under the mutex). Each thread has one buffered store at
 * most (pending[t]: its store of NO_OWNER not yet in memory; memory's owner still names t
 * meanwhile, since nobody else can take the lock while memory says it is held); the Memory
 * process lets a pending store reach memory at any moment; a thread's own locked instruction
 * (compare-and-swap, fetch_add, a mutex lock or unlock) or fence drains its own buffer first;
 * the process barrier drains every thread's buffer (membarrier makes every running thread of
 * the process pass a full fence).
 *
 * Each client takes the lock ROUNDS times: a try; if busy, one more try for the spin; then
 * Sleep: under the mutex it counts itself in waiters_, runs the barrier if it raised the count
 * from 0, and loops: try; wait on condVar (which lets the mutex go and sleeps in one step);
 * when woken, take the mutex and clear woken_. It holds the lock for a step and lets go with
 * Release: the buffered store, then the load of waiters_; only when that is not 0 a fence, the
 * load of woken_, and if clear the mutex part (check both again, set woken_, signal one).
 * With -DPLAIN=0 the store and the loads are sequentially consistent (one step each) and no
 * sleeper runs the barrier: the protocol of a process that could not register for it.
 *
 * The hand-over, for a releaser R and a sleeper S that raised the count from 0:
 *  1. S counts itself (locked), then runs the barrier: R's store, if already made, is in
 *     memory from here on.
 *  2. S tries the lock: if R's store is in memory the try sees the lock free (or taken by
 *     another thread, whose own release comes later and faces step 3 again).
 *  3. R's load of waiters_ after its store: if R's store was not yet made at step 1, the load
 *     runs after the barrier and reads a count that includes S, so R wakes someone (or finds
 *     a wake-up pending, see 5).
 *  4. A sleeper counted while the count is above 0 runs no barrier: the one that raised it
 *     ran its barrier under the mutex before this one could count itself, and stays counted
 *     until it leaves, so steps 1-3 hold for this one too.
 *  5. A woken sleeper clears woken_ (under the mutex) before its locked try; a releaser that
 *     read a count above 0 fences before it reads woken_: either it reads the clear (and
 *     wakes again) or the try saw its store.
 *
 * Checked: at most one thread holds the lock; nobody sleeps for ever on a free lock (end
 * states); every client takes the lock ROUNDS times and ends (liveness).
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants):
 *  1 the first sleeper runs no barrier: invalid end state (the releaser read no sleeper while
 *    its store was still buffered, and the sleeper's try found the lock held).
 *  2 the release reads woken_ without the fence: invalid end state (it read the mark before
 *    the woken sleeper cleared it, while its store was still buffered at that sleeper's try).
 *  3 the sleeper runs the barrier before it counts itself: invalid end state (a release that
 *    stored after the barrier read the count before it was raised).
 *  4 every sleeper relies on an earlier one's barrier, also one that raised the count from 0
 *    (no barrier at all once the first sleeper has left): invalid end state with three clients.
 */

#ifndef MUTANT
#define MUTANT 0
#endif
#ifndef PLAIN
#define PLAIN 1
#endif
#ifndef CLIENTS
#define CLIENTS 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif

/* Thread ids 1..CLIENTS; 0 is NO_OWNER. */
byte owner;          /* in memory */
bool pending[4];     /* pending[t]: t's store of NO_OWNER still in its store buffer */
byte waiters;
bool woken;
byte mutex;          /* condVar.mutex: 0 free, else the holder */
bool sleeping[4];    /* sleeping[t]: t is blocked in condVar's wait */
byte holders;        /* threads that hold the lock */
byte done;           /* clients that have finished */
bool barrierRan;     /* some sleeper ran the barrier (for mutant 4: the first one only) */

/* A thread's own locked instruction or fence: its buffered store reaches memory first. */
inline Drain() {
  atomic {
    if
    :: pending[me] -> assert(owner == me); owner = 0; pending[me] = false
    :: else -> skip
    fi
  }
}

/* The process barrier: every thread's buffered store reaches memory. */
inline Barrier() {
  atomic {
    if
    :: pending[1] -> owner = 0; pending[1] = false
    :: else -> skip
    fi;
    if
    :: pending[2] -> owner = 0; pending[2] = false
    :: else -> skip
    fi;
    if
    :: pending[3] -> owner = 0; pending[3] = false
    :: else -> skip
    fi
  }
}

inline LockMutex() { Drain(); atomic { mutex == 0 -> mutex = me } }
inline UnlockMutex() { assert(mutex == me); mutex = 0; Drain() }

/* The compare-and-swap of an acquire; ok: taken. */
inline Swap() {
  Drain();
  atomic {
    if
    :: owner == 0 -> owner = me; ok = true
    :: else -> ok = false
    fi
  }
}

inline Signal() {
  atomic {
    if
    :: sleeping[1] -> sleeping[1] = false
    :: sleeping[2] -> sleeping[2] = false
    :: sleeping[3] -> sleeping[3] = false
    :: else -> skip
    fi
  }
}

/* RPEntryAccess::Sleep (no deadline, no looks, no gate: entry-lock.pml has those). */
inline Sleep() {
  LockMutex();
#if MUTANT == 3
  if
  :: PLAIN && waiters == 0 -> Barrier()
  :: else -> skip
  fi;
#endif
  Drain();
  atomic { before = waiters; waiters++ }
#if MUTANT == 0 || MUTANT == 2
  if
  :: PLAIN && before == 0 -> Barrier()
  :: else -> skip
  fi;
#elif MUTANT == 4
  if
  :: PLAIN && before == 0 && !barrierRan -> Barrier(); barrierRan = true
  :: else -> skip
  fi;
#endif
  do
  :: Swap();
     if
     :: ok -> break
     :: else -> skip
     fi;
     atomic { mutex = 0; sleeping[me] = true }  /* Wait: let the mutex go and sleep */
     !sleeping[me];                             /* signalled */
     LockMutex();
     Drain();
     woken = false
  od;
  Drain();
  waiters--;
  UnlockMutex()
}

/* RPEntryAccess::Release. */
inline Release() {
  assert(owner == me && !pending[me]);
  holders--;
#if PLAIN
  pending[me] = true;  /* the release store, into the store buffer */
  w = waiters;
  if
  :: w != 0 ->
#if MUTANT != 2
     Drain();  /* the fence */
#endif
     if
     :: !woken ->
        LockMutex();
        if
        :: waiters != 0 && !woken -> woken = true; Signal()
        :: else -> skip
        fi;
        UnlockMutex()
     :: else -> skip
     fi
  :: else -> skip
  fi
#else
  owner = 0;
  if
  :: waiters != 0 && !woken ->
     LockMutex();
     if
     :: waiters != 0 && !woken -> woken = true; Signal()
     :: else -> skip
     fi;
     UnlockMutex()
  :: else -> skip
  fi
#endif
}

proctype Client(byte me) {
  bool ok;
  byte before, w, rounds;
  do
  :: rounds < ROUNDS ->
     Swap();
     if
     :: !ok -> Swap()  /* the spin */
     :: else -> skip
     fi;
     if
     :: !ok -> Sleep()
     :: else -> skip
     fi;
     holders++;
     assert(holders == 1);
     Release();
     rounds++
  :: else -> break
  od;
  done++
}

/* Lets a buffered store reach memory at any moment. */
proctype Memory() {
end:
  do
  :: atomic { pending[1] -> owner = 0; pending[1] = false }
  :: atomic { pending[2] -> owner = 0; pending[2] = false }
  :: atomic { pending[3] -> owner = 0; pending[3] = false }
  od
}

init {
  atomic {
    run Memory();
    run Client(1);
    run Client(2);
#if CLIENTS == 3
    run Client(3)
#endif
  }
}

ltl served { <> (done == CLIENTS) }
