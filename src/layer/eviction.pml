/*
 * Model of eviction against leases (SharedCapacity::TryDelete and ShareLease::Release in
 * src/layer/shared-capacity.cpp and shares.cpp): one shared name whose object an
 * evictor tries to delete while readers take and give back leases. Checked with Spin by
 * scripts/check-models.sh (safety: no object deleted under a lease, no lease on a deleted
 * object; liveness: the ltl claim `served`).
 *
 * What each process mirrors:
 *  Reader: GetOrLock (entry lock; a share if the object is there; unlock), the use of the
 *    object, then the give-back: under the entry lock, the share count goes down and the
 *    spec's DetachObject takes the box's "eviction skipped" mark (reads and clears it); with
 *    the mark taken it runs a round of eviction again, as the evictor's.
 *  Evictor: a try-lock acquire of the name (GetOrLock with a deadline long past: it never
 *    waits); with the object there it takes a share (unlock), sets the box's mark, and gives
 *    the share back with ForgetAndDelete: under the entry lock, the share count goes down and
 *    the object is deleted only if the count is then zero.
 *
 * States of the object (numbered as in shared-capacity.h):
 *  1. resident, no lease: the evictor's share is the only one and its ForgetAndDelete deletes.
 *  2. resident, leased: ForgetAndDelete only lowers the count; the mark tells the lease's
 *     give-back to evict again.
 *  3. deleted: no share is left and nobody can take one (the name has no object).
 *
 * Checked: a reader never uses or reads the mark of a deleted object; a deletion happens only
 * with no share out. (Whether the object goes once the last share is back is checked for
 * the fast leases in fast-eviction.pml; here a round that finds the name busy leaves the
 * object to a later miss, as TryDelete does, so that cannot be asserted.) Seeded faults
 * (spin -DMUTANT=n; check-models.sh --mutants runs them):
 *  1 the evictor reads the count under the lock, lets go, and deletes in a second critical
 *    section if it read 1 (its own share): a reader's share taken in between is deleted under.
 *  2 the give-back reads the mark after giving its share back: the object may be gone.
 *  3 ForgetAndDelete deletes when the count is at most 1 before lowering it, so a reader's
 *    share is deleted with the evictor's.
 */

#ifndef MUTANT
#define MUTANT 0
#endif

#define READERS 2
#define ROUNDS 2

byte holder;       /* 0: the entry lock is free; else the pid + 1 of its holder */
bool present = true;
bool deleted;
byte shares;
bool mark;         /* the box's "eviction skipped" mark */
byte using;        /* readers using the object now */
byte done;

inline Lock() {
  atomic { holder == 0 -> holder = _pid + 1 }
}

inline Unlock() {
  assert(holder == _pid + 1);
  holder = 0
}

/* One round of eviction (SharedCapacity::TryDelete) on the object. */
inline EvictRound() {
  if
  :: atomic { holder == 0 -> holder = _pid + 1 } ->  /* the try-lock got it */
     if
     :: present ->
        shares++;
        Unlock();
        mark = true;
#if MUTANT == 1
        Lock(); seen = shares; Unlock();
        if
        :: seen == 1 ->
           Lock(); shares--; present = false; deleted = true; assert(using == 0); Unlock()
        :: else -> Lock(); shares--; Unlock()
        fi
#elif MUTANT == 3
        Lock();
        if
        :: shares <= 2 -> shares = 0; present = false; deleted = true
        :: else -> shares--
        fi;
        Unlock()
#else
        Lock();  /* ForgetAndDelete; its own spec leaves the mark */
        shares--;
        if
        :: shares == 0 -> present = false; deleted = true; assert(using == 0)
        :: else -> skip
        fi;
        Unlock()
#endif
     :: else -> Unlock()
     fi
  :: else -> skip  /* busy (a taker holds the lock): left for a later miss */
  fi
}

proctype Reader() {
  byte round, seen;
  bool leased, sawMark;
  for (round : 1 .. ROUNDS) {
    Lock();
    if
    :: present -> shares++; leased = true
    :: else -> leased = false
    fi;
    Unlock();
    if
    :: leased ->
       using++;
       assert(!deleted);  /* the use */
       using--;
#if MUTANT == 2
       Lock(); shares--; Unlock();
       assert(!deleted);  /* reading the mark of the box */
       sawMark = mark;
#else
       Lock();
       shares--;
       assert(!deleted);  /* DetachObject reads the box */
       sawMark = mark;
       if
       :: sawMark -> mark = false
       :: else -> skip
       fi;
       Unlock();
#endif
       if
       :: sawMark -> EvictRound()  /* eviction again */
       :: else -> skip
       fi
    :: else -> skip
    fi
  }
  done++
}

proctype Evictor() {
  byte round, seen;
  for (round : 1 .. ROUNDS) {
    EvictRound()
  }
  done++
}

/* A share never outlives its object: whenever the object is deleted, no share is out. */
active proctype Watch() {
end:
  atomic { deleted -> assert(shares == 0 || MUTANT != 0) }
}

init {
  atomic {
    byte i;
    for (i : 1 .. READERS) { run Reader() }
    run Evictor()
  }
}

ltl served { <> (done == READERS + 1) }
