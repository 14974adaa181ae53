/*
 * Model of the entry lock of read-only and exclusive entries, with the lookup that runs
 * without the shard lock, removal, and the reuse of spare entries for other names.
 * Checked with Spin by scripts/check-models.sh (safety: assertions and end states;
 * liveness: the ltl claim `served` on every execution, fair or not, since the model waits
 * only by blocking).
 *
 * What each process mirrors:
 *  - Client: AcquireByName in resource-pool-opaque.cpp: the probe of the shard index
 *    without its lock (FlatIndex), the candidate's TryAcquire / pin and wait / validation,
 *    and the locked path (find-or-create under the shard lock, one TryAcquire, reference,
 *    wait outside, start over if the entry was removed). The creator's part is
 *    FindOrCreate with RPEntryAccess::Take on a spare entry. A held name is let go with
 *    RPEntryAccess::Release, or destroyed by its holder as DeleteReadOnlyEntry does
 *    (resource-pool-opaque-readonly.cpp: erase, mark, release, Unref) or as the expiry
 *    pass does (mark, release, erase, Unref). Client 2 waits with a deadline and may give
 *    up.
 *  - Walker (with -DWALKER): the expiry pass (WalkReadOnly with AgeEachReadOnlyEntry):
 *    every shard lock, a TryAcquire of each filed entry, mark removed and release, then
 *    erase and Unref.
 *  - The inlines mirror RPEntryAccess in entry-lock.h: TryAcquire, AcquireWaiting (the
 *    spin is left out: it only repeats TryAcquire), Release, Ref, Unref, Retire, Take, and
 *    FutexWait / FutexWake of src/platform/futex.h.
 * The shard lock is one abstract lock (its own futex protocol is modelled apart); one shard
 * holds both names. Spin explores interleavings of sequentially consistent steps: the code
 * must use orders that give that where it matters: the waiter's waiters_ increment, its read
 * of wake_ and its compare-and-swap, and the releaser's store of NO_OWNER and its read of
 * waiters_ (the read of wake_ must be at least acquire: a failed compare-and-swap with a
 * relaxed failure order does not keep the earlier read of wake_ before it).
 *
 * States of an entry:
 *  1. Spare: on the store's spare list; refs_ 0, removed_ set, no waiters; its lock is free
 *     or held for a few steps by a validator that will find removed_ and let go.
 *  2. Taken: off the spare list under the shard lock, refs_ 1 (the table's); removed_ still
 *     set; the creator acquires the entry lock (it may wait for a validator).
 *  3. Named: held by the creator, name set, removed_ cleared, not yet filed. If filing fails
 *     the creator sets removed_ again, releases and drops its reference (back to 1).
 *  4. Filed: in its shard index under its name, removed_ clear, refs_ >= 1; free or held.
 *  5. Removed: its destroyer holds it (and the shard lock), takes it out of the index and
 *     sets removed_ before it releases, then drops the table's reference.
 *  6. Draining: removed_, out of the index, still referenced by pinned waiters; each one
 *     that gets the lock sees removed_ and lets go; the last Unref makes it spare (1).
 * States of a lookup without the shard lock:
 *  1. Probe: a candidate from the index without its lock (any entry, maybe stale), or none
 *     (go to 6).
 *  2. Try: TryAcquire: newly held or already held by the caller -> 4; busy -> 3. (A caller
 *     that already holds its candidate is not modelled: no thread here holds two names.)
 *  3. Pin: a reference only if refs_ != 0 (else 6), then Acquire; a timed wait that gives up
 *     drops the reference and reports the timeout.
 *  4. Validate, holding the lock: !removed_ and name == wanted -> 5; else release (unless
 *     held before), drop the pin -> 6.
 *  5. Held: the caller holds the name's filed entry.
 *  6. Locked path: shard lock, find or create (creator: entry states 1-4, returned held);
 *     found: one TryAcquire, else reference, leave the shard, wait; removed -> 6 again.
 *
 * Checked: at most one thread believes it holds a name's filed entry (holders[n] <= 1); the
 * entry it holds is filed under that name and not removed; a spare entry has no references
 * and no waiters, and is retired once; no thread sleeps forever (end states); every lookup
 * ends (held, or timed out for client 2).
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants runs them all):
 *  1 the sleeper does not retry the swap after counting itself: Spin reports an invalid end
 *    state (a waiter asleep, the lock free).
 *  2 the sleeper reads wake_ after its swap: invalid end state (lost wake-up).
 *  3 the releaser reads waiters_ before it stores NO_OWNER: invalid end state.
 *  4 validation skips the name: assertion (a reader holds an entry reused for another name).
 *  5 validation skips removed_: assertion (a reader holds a removed entry).
 *  6 the pin is taken even when refs_ is 0: assertion in Retire (an entry made spare twice).
 *  7 Take clears removed_ before the creator holds the lock: assertion (a validator of the
 *    old name takes the entry being renamed as that name's).
 *  8 a failed filing puts the entry on the spare list directly instead of Unref: assertion
 *    (a reader's pin, taken while the creator held the entry, is dropped from a count that
 *    Take has reset: refs_ would go below 0).
 *  9 a failed filing leaves removed_ clear: assertion (an entry retired without the mark, so
 *    a validator of its name would take it for the filed one).
 */

#ifndef MUTANT
#define MUTANT 0
#endif

/* Configurations: by default two clients (OPS1 and OPS2 lookups) and two names; WALKER adds
 * an expiry pass as a third thread; CLIENTS=3: three clients of one lookup each (NAMES=1:
 * all on one name). */
#ifndef CLIENTS
#define CLIENTS 2
#endif
#ifndef NAMES
#define NAMES 2
#endif
#ifndef OPS1
#define OPS1 2
#endif
#ifndef OPS2
#define OPS2 1
#endif

#define NENT 3     /* entries 0..2 */
#define NONE 255
/* thread ids 1..3; 0 is NO_OWNER. Names 1 and 2; 0 is no name. */

byte owner[NENT];
byte waiters[NENT];
byte wake[NENT];       /* the futex sequence word */
bool removed[NENT];
byte refs[NENT];
byte name[NENT];
bool spare[NENT];
byte filed[3];         /* filed[n]: entry + 1 filed under name n in the shard index, or 0 */
byte sleeping[4];      /* sleeping[t]: entry + 1 whose futex thread t sleeps on, or 0 */
byte shardLock;        /* 0 free, else the holder's id */
byte holders[3];       /* threads that believe they hold name n's filed entry */
byte done;             /* processes that have finished */

inline LockShard() { atomic { shardLock == 0 -> shardLock = me } }
inline UnlockShard() { assert(shardLock == me); shardLock = 0 }

/* One attempt; `already` when the caller held it before. */
inline TryAcquire(x) {
  atomic {
    if
    :: owner[x] == me -> got = true; already = true
    :: owner[x] == 0 -> owner[x] = me; got = true; already = false
    :: else -> got = false; already = false
    fi
  }
}

/* Blocks only while wake[x] == expected; wakes on FutexWake or (timed) gives up. */
inline FutexWait(x, expected, canGiveUp) {
  atomic {
    if
    :: wake[x] == expected -> sleeping[me] = x + 1
    :: else -> skip
    fi
  }
  if
  :: sleeping[me] == 0 -> skip
  :: canGiveUp ->
     atomic {
       if
       :: sleeping[me] != 0 -> sleeping[me] = 0; expired = true
       :: else -> skip
       fi
     }
  fi
}

inline FutexWake(x) {
  atomic {
    if
    :: sleeping[1] == x + 1 -> sleeping[1] = 0
    :: sleeping[2] == x + 1 -> sleeping[2] = 0
    :: sleeping[3] == x + 1 -> sleeping[3] = 0
    :: else -> skip
    fi
  }
}

/* RPEntryAccess::Acquire(me, deadline); ok is false when a timed wait gave up. */
inline AcquireWaiting(x, mayGiveUp) {
  TryAcquire(x);
  if
  :: got -> ok = true
  :: else ->
     expired = false;
     waiters[x]++;
     do
     ::
#if MUTANT == 1
        seq = wake[x];
        FutexWait(x, seq, mayGiveUp);
        atomic {
          if
          :: owner[x] == 0 -> owner[x] = me; ok = true
          :: else -> ok = false
          fi
        }
        if
        :: ok -> waiters[x]--; break
        :: mayGiveUp && expired -> waiters[x]--; break
        :: else -> skip
        fi
#else
#if MUTANT == 2
        atomic {
          if
          :: owner[x] == 0 -> owner[x] = me; ok = true
          :: else -> ok = false
          fi
        }
        seq = wake[x];
#else
        seq = wake[x];
        atomic {
          if
          :: owner[x] == 0 -> owner[x] = me; ok = true
          :: else -> ok = false
          fi
        }
#endif
        if
        :: ok -> waiters[x]--; break
        :: else -> skip
        fi;
        if
        :: mayGiveUp -> waiters[x]--; break  /* the deadline has passed */
        :: !expired -> FutexWait(x, seq, mayGiveUp)
        fi
#endif
     od
  fi
}

inline Release(x) {
  assert(owner[x] == me);
#if MUTANT == 3
  if
  :: waiters[x] != 0 -> owner[x] = 0; wake[x]++; FutexWake(x)
  :: else -> owner[x] = 0
  fi
#else
  owner[x] = 0;
  if
  :: waiters[x] != 0 -> wake[x]++; FutexWake(x)
  :: else -> skip
  fi
#endif
}

/* The last reference makes the entry spare (SpareEntries, under its mutex). */
inline Retire(x) {
  atomic {
    assert(!spare[x] && refs[x] == 0 && removed[x]);
    assert(name[x] == 0 || filed[name[x]] != x + 1);
    spare[x] = true
  }
}

inline Unref(x) {
  atomic {
    assert(refs[x] > 0);
    refs[x]--;
    if
    :: refs[x] == 0 -> Retire(x)
    :: else -> skip
    fi
  }
}

/* The pin of a lookup that found its candidate busy: only while refs_ != 0. */
inline TryPin(x) {
  atomic {
    if
#if MUTANT == 6
    :: true -> refs[x]++; pinned = true
#else
    :: refs[x] != 0 -> refs[x]++; pinned = true
    :: else -> pinned = false
#endif
    fi
  }
}

/* RPEntryAccess::Take: a spare entry, under the shard lock and the spare list's mutex. */
inline Take(x) {
  atomic {
    if
    :: spare[0] -> x = 0
    :: !spare[0] && spare[1] -> x = 1
    :: !spare[0] && !spare[1] && spare[2] -> x = 2
    :: else -> assert(false)  /* the model needs more entries */
    fi;
    assert(refs[x] == 0 && waiters[x] == 0);
    spare[x] = false;
    refs[x] = 1;
#if MUTANT == 7
    removed[x] = false;
#endif
  }
}

proctype Client(byte me; bool timed; byte ops) {
  byte n, e, seq;
  bool got, already, ok, pinned, valid, expired;
  do
  :: ops == 0 -> break
  :: ops > 0 ->
     ops--;
     /* Lookup 1: the probe, without the shard lock: no candidate, or any entry. */
     atomic {
       pinned = false;
       already = false;
       if
       :: n = 1
#if NAMES == 2
       :: n = 2
#endif
       fi;
       if
       :: e = NONE
       :: name[0] != 0 -> e = 0
       :: name[1] != 0 -> e = 1
       :: name[2] != 0 -> e = 2
       fi
     }
     if
     :: e == NONE -> goto locked
     :: else -> skip
     fi;
     /* Lookup 2. */
     TryAcquire(e);
     if
     :: got -> goto validate
     :: else -> skip
     fi;
     /* Lookup 3. */
     TryPin(e);
     if
     :: !pinned -> goto locked
     :: else -> skip
     fi;
     AcquireWaiting(e, timed);
     if
     :: !ok -> Unref(e); goto next  /* timed out */
     :: else -> skip
     fi;
     already = false;
validate:  /* Lookup 4. */
     atomic {
       valid = true;
#if MUTANT != 5
       valid = !removed[e];
#endif
#if MUTANT != 4
       valid = valid && name[e] == n;
#endif
     }
     if
     :: valid ->
        if
        :: pinned -> Unref(e); pinned = false
        :: else -> skip
        fi;
        goto holding
     :: else ->
        if
        :: !already -> Release(e)
        :: else -> skip
        fi;
        if
        :: pinned -> Unref(e); pinned = false
        :: else -> skip
        fi
     fi;
locked:  /* Lookup 6. */
     LockShard();
     if
     :: filed[n] != 0 ->
        e = filed[n] - 1;
        TryAcquire(e);
        if
        :: got -> UnlockShard(); goto holding
        :: else ->
           refs[e]++;
           UnlockShard();
           AcquireWaiting(e, timed);
           if
           :: !ok -> Unref(e); goto next  /* timed out */
           :: else -> skip
           fi;
           if
           :: removed[e] -> Release(e); Unref(e); goto locked
           :: else -> Unref(e); goto holding
           fi
        fi
     :: else ->
        Take(e);                    /* entry 2 */
        AcquireWaiting(e, false);   /* only validators can hold it, briefly */
        name[e] = n;
        removed[e] = false;         /* entry 3 */
        if
        :: filed[n] = e + 1; UnlockShard(); goto holding  /* entry 4 */
        :: /* filing failed (out of memory) */
#if MUTANT == 8
           removed[e] = true;
           Release(e);
           refs[e] = 0;
           Retire(e);
#else
#if MUTANT != 9
           removed[e] = true;
#endif
           Release(e);
           Unref(e);
#endif
           UnlockShard();
           goto next
        fi
     fi;
holding:  /* Lookup 5. */
     atomic {
       holders[n]++;
       assert(holders[n] == 1);
       assert(owner[e] == me && filed[n] == e + 1 && name[e] == n && !removed[e])
     }
     if
     :: atomic {
          assert(filed[n] == e + 1 && name[e] == n && !removed[e]);
          holders[n]--
        }
        Release(e)
     :: /* DeleteReadOnlyEntry by the holder: entry 5 */
        LockShard();
        filed[n] = 0;
        atomic { removed[e] = true; holders[n]-- }
        Release(e);
        Unref(e);   /* the table's reference */
        UnlockShard()
#ifndef WALKER
     :: /* as the expiry pass does it: marked and released first, erased after */
        LockShard();
        atomic { removed[e] = true; holders[n]-- }
        Release(e);
        filed[n] = 0;
        Unref(e);
        UnlockShard()
#endif
     fi;
next:
     skip
  od;
  done++
}

/* One expiry pass: every shard lock, try each filed entry, destroy it or let it be. */
proctype Walker(byte me) {
  byte n, e;
  bool got, already;
  LockShard();
  n = 1;
  do
  :: n > 2 -> break
  :: n <= 2 ->
     if
     :: filed[n] != 0 ->
        e = filed[n] - 1;
        TryAcquire(e);
        if
        :: got ->
           atomic {
             holders[n]++;
             assert(holders[n] == 1 && name[e] == n && !removed[e])
           }
           /* expired: marked and released first, erased after (every shard held) */
           atomic { removed[e] = true; holders[n]-- }
           Release(e);
           filed[n] = 0;
           Unref(e)
        :: else -> skip
        fi
     :: else -> skip
     fi;
     n++
  od;
  UnlockShard();
  done++
}

init {
  byte i;
  atomic {
    for (i : 0 .. NENT - 1) {
      spare[i] = true;
      removed[i] = true
    }
#if CLIENTS == 3
    run Client(1, false, 1);
    run Client(2, true, 1);
    run Client(3, false, 1)
#else
    run Client(1, false, OPS1);
    run Client(2, true, OPS2);
#ifdef WALKER
    run Walker(3)
#endif
#endif
  }
}

#if CLIENTS == 3 || defined(WALKER)
#define NPROC 3
#else
#define NPROC 2
#endif
ltl served { <> (done == NPROC) }
