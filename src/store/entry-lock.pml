/*
 * Model of the entry lock of read-only and exclusive entries, with the lookup that runs
 * without the shard lock, destruction, and the reuse of spare entries for other names.
 * Checked with Spin by scripts/check-models.sh (safety: assertions and end states;
 * liveness: the ltl claim `served` on every execution, fair or not, since the model waits
 * only by blocking).
 *
 * What each process mirrors:
 *  - Client: AcquireByName in store/store-core.cpp. The probe (FindUnlocked) yields no
 *    candidate or any entry that was ever named (a stale slot may give any of them); then
 *    AcquireCandidate: Try (the swap comes first: the code tests looksRight before it only for
 *    an exclusive return, which leaves out executions and adds none); if busy, Spin (modelled as one more Try: failed tries change
 *    nothing, so one try at the right moment stands for the spin) when there is no
 *    deadline; RefIfLive; the unlocked looksRight test (hash_, removed_); Acquire; the
 *    check IsFiledAs under the lock; Release on failure; Unref. Then the locked path:
 *    FindOrCreate (RPEntryAccess::Take, table insert, GiveBack when the insert fails), one
 *    TryAcquire, Ref, Acquire outside the shard lock, KeepUnlessRemoved, Unref, start over.
 *    A held name is let go with Release, or destroyed by its holder as DeleteReadOnlyEntry
 *    does (store/readonly-expiry-and-removal.cpp: erase, MarkRemovedAndRelease, Unref) or in the
 *    order of the walks (MarkRemovedAndRelease, erase, Unref). Client 2 has a deadline.
 *  - Walker (with -DWALKER): WalkReadOnly with AgeEachReadOnlyEntry: every shard lock, a
 *    TryAcquire of each filed entry, MarkRemovedAndRelease, EraseWhileFrozen, Unref.
 *  - The inlines mirror RPEntryAccess in store/entry-lock.h (Try, Acquire, Sleep, Release,
 *    RefIfLive, Ref, Unref, Retire, Take, GiveBack, MarkRemovedAndRelease) and CondVar
 *    (src/platform/cond_var.cpp): Wait releases the mutex and sleeps in one step, and takes
 *    the mutex again after; Signal wakes one sleeper if any; a timed wait may end at its
 *    deadline at any time, even when a signal chose it (the signal is then used up).
 *    With -DSPURIOUS=n a wait may also end spuriously, up to n times per Sleep: the code takes
 *    that for a wake-up (inTime), clears woken_ and tries again. With -DLOOKS=n a wait may end
 *    at the time of a long-wait look, up to n times per Sleep (the observer's NextLook and
 *    Looking, with long-wait warnings on): the sleeper lets the mutex go for the look, takes
 *    it again, clears woken_ and tries the lock before it waits again. Both are bounded, as
 *    real time bounds them before a holder lets go, and both are off by default: a wake-up
 *    that the fault-free code would never get (a look, a spurious one) lets a sleeper escape
 *    the very hangs that seeded faults 1, 2 and 10 cause, so those are checked without them.
 * The shard lock is one abstract lock (its futex protocol is store/shard-lock.pml); one shard holds
 * both names. Spin explores interleavings of sequentially consistent steps, as the code's
 * sequentially consistent accesses give for owner, waiters_ and woken_ in a process without
 * the process memory barrier; with it, a release is a plain store whose effect may reach
 * memory after the release's loads, which plain-release.pml checks (the first sleeper's
 * barrier and the release's fence before it reads woken_ give back the order this model
 * assumes).
 *
 * The entry lock of one entry (the numbering of resource-pool-opaque.h):
 *  1. free: owner 0 here (NO_OWNER).
 *  2. held by T: others spin, then count themselves in waiters_ and sleep on condVar; a
 *     release stores NO_OWNER and, if waiters_ != 0 and woken_ is clear, sets woken_ and
 *     signals one, under the mutex (after checking both again there). A sleeper that returns
 *     (woken, spuriously, or for a look) clears woken_ before it tries again; one that timed
 *     out tries once more and gives up. During a look the sleeper is counted but not waiting:
 *     a release then sets woken_ and its signal reaches nobody, and the looker's clear and try
 *     after the look take its place.
 *  3. destroyed: its holder, with the shard lock, erases it and sets removed_ before (or, in
 *     a walk, just after) its release; the table's reference is dropped after both.
 *  4. spare: the last Unref puts it on the spare list (refs_ 0, removed_ set).
 *  5. reused: Take, under the new name's shard lock, takes the first spare only if its lock
 *     is free (else a fresh entry), and holding it sets the name, clears removed_, and sets
 *     refs_ to 1 last; the insert files it, and it is returned held (2). If naming fails,
 *     refs_ 0, mark and release, spare again; if filing fails, GiveBack: mark, release, Unref.
 * A lookup without the shard lock:
 *  a. probe: a candidate or none (none: d).
 *  b. try: Try; busy: one more Try for the spin (no deadline); else RefIfLive (count zero:
 *     d), the unlocked looksRight test (false: Unref, d), Acquire; a timed Acquire that
 *     gives up drops the reference and reports the time-out.
 *  c. check, holding the lock: !removed_ and the name it wants: held (the reference dropped).
 *  d. otherwise: release (unless held before), drop the reference, and start over under the
 *     shard lock, which is exact. (Client 1 may keep a name held through its next lookup,
 *     of the other name, as a host that holds two exclusive names does.)
 *
 * Checked: at most one thread believes it holds a name's filed entry (holders[n] <= 1), and
 * the entry it holds is filed under that name and not removed; Unref never takes refs_ below
 * zero; an entry is put on the spare list only with refs_ 0, removed_ set and not filed, and
 * taken from it with no waiters; no thread sleeps forever on a free lock (end states); every
 * lookup ends (held, or timed out for client 2); an acquire without a deadline never ends
 * without the lock.
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants runs them all):
 *  1 the sleeper does not try the swap after counting itself (it waits first): Spin reports
 *    an invalid end state (a sleeper asleep on a free lock).
 *  2 Release does not check waiters_ and woken_ again under the mutex: invalid end state
 *    (woken_ left set with nobody to clear it, so later releases wake nobody).
 *  3 Release reads waiters_ before it stores NO_OWNER: invalid end state.
 *  4 the check skips the name: assertion (a thread holds an entry filed under another name).
 *  5 the check skips removed_: assertion (a thread holds a destroyed entry).
 *  6 the reference is taken even when refs_ is 0: assertion in Take (a spare entry taken
 *    for a new name while a waiter holds a reference to it and sleeps on it).
 *  7 Take sets refs_ to 1 before it names the entry: assertion in Unref (a waiter's
 *    reference taken meanwhile is wiped out by the store of 0 when naming fails, and its
 *    Unref takes refs_ below zero).
 *  8 GiveBack retires the entry directly instead of Unref: assertion (a waiter that took a
 *    reference while the creator held the entry drops it from a spare entry).
 *  9 GiveBack does not mark the entry removed: assertion (a spare entry without the mark; a
 *    waiter of its name would take it for the filed one).
 * 10 a sleeper whose wait timed out does not clear woken_: invalid end state.
 * 11 a sleeper whose wait timed out gives up without a last try: invalid end state with
 *    three threads (the signal it used up was the only one, and the lock is free).
 * 12 a candidate that fails the check is released even when the caller held it before:
 *    assertion (a thread that holds a name finds its lock let go under it).
 * 13 a candidate that fails the check is tried again instead of the shard lock: the
 *    liveness check reports an acceptance cycle (a lookup that never ends on a stale entry).
 * 14 after a long-wait look the sleeper waits again without trying the lock (-DLOOKS=1):
 *    invalid end state (the release made during the look woke nobody, and the lock is free).
 * 15 a spurious wake-up is taken for the deadline (-DSPURIOUS=1): assertion (an acquire
 *    without a deadline gives up without the lock).
 * 16 after a long-wait look the sleeper does not clear woken_ (-DLOOKS=1, three clients on one
 *    name): invalid end state (the mark set by the release during the look stays, and a
 *    later release skips the wake-up that another sleeper needs).
 * With -DGATE (the layer's wait gate, platform/wait-gate.h): the name is held from the start by a
 * Holder, which lets go at any time or only once the Closer is done (as ~Pool's own thread
 * may keep a checkout); client 1 passes through the gate, client 2 is the raw interface's,
 * both without a deadline; the Closer closes the gate (under the gate's lock: the mark, then
 * a wake-up of every sleeper on the condVar of each listed pass, under its mutex) and waits
 * until no pass is listed. Checked besides the above: the gated client always leaves (the
 * Closer's wait ends), the raw client is always served, and nobody leaves holding the lock.
 * 17 the sleeping loop never looks at the gate (only the pass's entry does, -DGATE): invalid
 *    end state (the gated client, woken by the Closer, finds the lock held and sleeps again;
 *    the Closer waits for it, and the Holder for the Closer, for ever).
 * 18 Close sets the mark after the wake-ups (-DGATE): invalid end state (the gated client
 *    looked at the mark before it was set and sleeps on; the Closer waits for it for ever).
 * 19 a gated acquire that got the lock as the gate closed gives up without letting it go
 *    (-DGATE): invalid end state (the raw client sleeps on a lock nobody holds any more).
 */

#ifndef MUTANT
#define MUTANT 0
#endif

/* Configurations: by default two clients (OPS1 and OPS2 lookups) and two names; WALKER adds
 * an expiry pass as a third thread; CLIENTS=3: three clients of one lookup each (NAMES=1:
 * all on one name); LOOKS and SPURIOUS: the wake-ups of a sleep besides a release and the
 * deadline (above). */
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
#ifndef LOOKS
#define LOOKS 0
#endif
#ifndef SPURIOUS
#define SPURIOUS 0
#endif
#ifdef GATE
#define NPROC 4
#define GATED (me == 1)
#elif CLIENTS == 3 || defined(WALKER)
#define NPROC 3
#define GATED false
#else
#define NPROC 2
#define GATED false
#endif

#define NENT 3     /* entries 0..2 */
#define NONE 255
/* Thread ids 1..3; 0 is NO_OWNER. Names 1 and 2; 0 is no name (never named). */

byte owner[NENT];
byte waiters[NENT];
bool woken[NENT];
byte mutex[NENT];      /* condVar.mutex: 0 free, else the holder */
bool removed[NENT];
byte refs[NENT];
byte name[NENT];       /* name_ and hash_ */
byte spareList[NENT];  /* the spare list, a stack: spareList[0 .. spares-1], first on top */
byte spares;
bool fresh[NENT];      /* never taken yet: what `new Entry` would give */
byte filed[3];         /* filed[n]: entry + 1 filed under name n in the shard index, or 0 */
byte sleeping[4];      /* sleeping[t]: entry + 1 on whose condVar thread t is blocked, or 0 */
byte shardLock;        /* 0 free, else the holder */
byte holders[3];       /* threads that believe they hold name n's filed entry */
byte done;             /* processes that have finished */
/* The wait gate (-DGATE): its lock, its mark, and per thread the entry + 1 whose condVar its
 * listed pass sleeps on (0: none) and whether its pass is listed. */
byte gateLock;
bool closed;
byte listedOn[4];
bool listed[4];
bool closerDone;

inline LockShard() { atomic { shardLock == 0 -> shardLock = me } }
inline UnlockShard() { assert(shardLock == me); shardLock = 0 }
inline LockMutex(x) { atomic { mutex[x] == 0 -> mutex[x] = me } }
inline UnlockMutex(x) { assert(mutex[x] == me); mutex[x] = 0 }

/* RPEntryAccess::Try: got (acquired now or held before), already (held before). */
inline Try(x) {
  atomic {
    if
    :: owner[x] == me -> got = true; already = true
    :: owner[x] == 0 -> owner[x] = me; got = true; already = false
    :: else -> got = false; already = false
    fi
  }
}

inline Swap(x) {
  atomic {
    if
    :: owner[x] == 0 -> owner[x] = me; ok = true
    :: else -> ok = false
    fi
  }
}

/* CondVar::SignalAll: wakes every sleeper on x. */
inline SignalAll(x) {
  atomic {
    if
    :: sleeping[1] == x + 1 -> sleeping[1] = 0
    :: else -> skip
    fi;
    if
    :: sleeping[2] == x + 1 -> sleeping[2] = 0
    :: else -> skip
    fi;
    if
    :: sleeping[3] == x + 1 -> sleeping[3] = 0
    :: else -> skip
    fi
  }
}

inline LockGate() { atomic { gateLock == 0 -> gateLock = me } }
inline UnlockGate() { assert(gateLock == me); gateLock = 0 }

inline Signal(x) {
  atomic {
    if
    :: sleeping[1] == x + 1 -> sleeping[1] = 0
    :: sleeping[2] == x + 1 -> sleeping[2] = 0
    :: sleeping[3] == x + 1 -> sleeping[3] = 0
    :: else -> skip
    fi
  }
}

/* RPEntryAccess::Sleep, under condVar.mutex; ok: the lock was taken. A sleeper may return
 * from its wait at most LOOKS times for a long-wait look and SPURIOUS times spuriously (real
 * time moves on, so looks are finitely many before the lock comes free; bounding them keeps
 * every execution finite for the liveness claim). */
inline Sleep(x, timedWait) {
  LockMutex(x);
  waiters[x]++;
  looks = 0;
  spurious = 0;
  afterLook = false;
  do
  ::
#if MUTANT != 1
#if MUTANT == 14
     if
     :: afterLook -> ok = false  /* back to the wait without a try */
     :: else -> Swap(x)
     fi;
#else
     Swap(x);
#endif
     if
     :: ok -> break
     :: else -> skip
     fi;
#endif
     /* A gated sleeper whose try failed gives up once the gate is closed. */
#if defined(GATE) && MUTANT != 17
     if
     :: GATED && closed -> break
     :: else -> skip
     fi;
#endif
     afterLook = false;
     atomic { mutex[x] = 0; sleeping[me] = x + 1 }  /* Wait: let the mutex go and sleep */
     if
     :: sleeping[me] == 0 -> inTime = true; look = false  /* signalled */
     :: timedWait -> atomic { sleeping[me] = 0; inTime = false; look = false }  /* the deadline */
     :: looks < LOOKS ->                                  /* the time of the next look */
        atomic { sleeping[me] = 0; inTime = false; look = true; looks++ }
     :: spurious < SPURIOUS ->                            /* a spurious wake-up */
#if MUTANT == 15
        atomic { sleeping[me] = 0; inTime = false; look = false; spurious++ }
#else
        atomic { sleeping[me] = 0; inTime = true; look = false; spurious++ }
#endif
     fi;
     LockMutex(x);
#if MUTANT == 10
     if
     :: inTime -> woken[x] = false
     :: else -> skip
     fi;
#else
     woken[x] = false;
#endif
     if
     :: look ->
        /* The observer's look (it may log), without the mutex; a release meanwhile finds
         * this sleeper counted but not waiting, sets woken and signals nobody. */
        UnlockMutex(x);
        LockMutex(x);
#if MUTANT != 16
        woken[x] = false;
#endif
        look = false;
        afterLook = true
     :: !look && !inTime ->
#if MUTANT == 11
        ok = false;
#else
        Swap(x);
#endif
        break
     :: else -> skip
     fi
#if MUTANT == 1
     ;
     Swap(x);
     if
     :: ok -> break
     :: else -> skip
     fi
#endif
  od;
  waiters[x]--;
  UnlockMutex(x);
  /* an acquire without a deadline ends holding the lock, unless its gate closed */
  assert(ok || timedWait || (GATED && closed))
}

/* RPEntryAccess::Acquire's sleep with the pass of a gate (platform/wait-gate.h, steps 1 to 3):
 * Enter (refused once closed), Sleep, Woke; closed by then: a lock got meanwhile is let go
 * and the acquire gives up. Without a gate, Sleep alone. */
inline GatedSleep(x, timedWait) {
#ifndef GATE
  Sleep(x, timedWait)
#else
  if
  :: GATED ->
     LockGate();
     if
     :: closed -> refused = true
     :: else -> refused = false; listedOn[me] = x + 1; listed[me] = true
     fi;
     UnlockGate();
     if
     :: refused -> ok = false
     :: else ->
        Sleep(x, timedWait);
        LockGate();
        listedOn[me] = 0;
        wasClosed = closed;
        UnlockGate();
        if
        :: wasClosed ->
#if MUTANT != 19
           if
           :: ok -> Release(x)
           :: else -> skip
           fi;
#endif
           ok = false
        :: else -> skip
        fi
     fi
  :: else -> Sleep(x, timedWait)
  fi
#endif
}

/* RPEntryAccess::Acquire(entry, me, deadline, spin); ok: held. */
inline Acquire(x, timedWait) {
  Try(x);
  if
  :: got -> ok = true
  :: else ->
     if
     :: timedWait -> ok = false  /* the deadline has passed already */
     :: true ->
        Try(x);                  /* the spin */
        if
        :: got -> ok = true
        :: else -> GatedSleep(x, timedWait)
        fi
     fi
  fi
}

inline Release(x) {
  assert(owner[x] == me);
#if MUTANT == 3
  wasWaiting = (waiters[x] != 0);
  owner[x] = 0;
#else
  owner[x] = 0;
  wasWaiting = (waiters[x] != 0);
#endif
  if
  :: wasWaiting && !woken[x] ->
     LockMutex(x);
#if MUTANT == 2
     woken[x] = true;
     Signal(x);
#else
     if
     :: waiters[x] != 0 && !woken[x] -> woken[x] = true; Signal(x)
     :: else -> skip
     fi;
#endif
     UnlockMutex(x)
  :: else -> skip
  fi;
  wasWaiting = false
}

inline MarkRemovedAndRelease(x) {
  removed[x] = true;
  Release(x)
}

/* The last reference puts the entry on the spare list (under its mutex). */
inline Retire(x) {
  atomic {
    assert(refs[x] == 0 && removed[x]);
    assert(filed[name[x]] != x + 1);
    assert(spares < NENT);
    spareList[spares] = x;
    spares++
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

/* RefIfLive: a reference only if the count is not zero. */
inline RefIfLive(x) {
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

/* RPEntryAccess::Take for name n, under the shard lock: x held by me; named false if the
 * name could not be set (out of memory: the entry is spare again, nothing taken). */
inline Take(x) {
  atomic {
    x = NONE;
    if
    :: spares > 0 && owner[spareList[spares - 1]] == 0 ->  /* the first spare, if free */
       x = spareList[spares - 1];
       owner[x] = me;
       spares--;
       spareList[spares] = 0;
       assert(refs[x] == 0 && waiters[x] == 0)
    :: else -> skip
    fi;
    if
    :: x == NONE ->                                       /* a fresh entry */
       if
       :: fresh[0] -> x = 0
       :: !fresh[0] && fresh[1] -> x = 1
       :: !fresh[0] && !fresh[1] && fresh[2] -> x = 2
       :: else -> assert(false)  /* the model needs more entries */
       fi;
       fresh[x] = false;
       owner[x] = me
    :: else -> skip
    fi
  }
#if MUTANT == 7
  refs[x] = 1;
#endif
  if
  :: name[x] = n; named = true
  :: named = false  /* name_.assign ran out of memory */
  fi;
  if
  :: named ->
     removed[x] = false;
#if MUTANT != 7
     refs[x] = 1  /* last: from here RefIfLive may succeed */
#else
     skip
#endif
  :: else ->
     refs[x] = 0;
     MarkRemovedAndRelease(x);
     Retire(x)
  fi
}

proctype Client(byte me; bool timed; byte ops) {
  byte n, e, kept = NONE, keptName;
  bool got, already, ok, pinned, valid, inTime, named, wasWaiting, keepNow, look, afterLook;
  bool refused, wasClosed;
  byte looks, spurious;
  do
  :: ops == 0 -> break
  :: ops > 0 ->
     ops--;
     /* a: the probe, without the shard lock: no candidate, or any entry ever named. */
     atomic {
       pinned = false;
       if
       :: kept != NONE -> n = 3 - keptName  /* the other name, while holding one */
       :: kept == NONE -> n = 1
#if NAMES == 2
       :: kept == NONE -> n = 2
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
     /* b: AcquireCandidate. */
retry:
     Try(e);
     if
     :: got -> goto check
     :: else -> skip
     fi;
     if
     :: !timed ->
        Try(e);  /* Spin, on the owner word only */
        if
        :: got -> goto check
        :: else -> skip
        fi
     :: else -> skip
     fi;
     RefIfLive(e);
     if
     :: !pinned -> goto locked
     :: else -> skip
     fi;
     atomic { valid = (name[e] == n && !removed[e]) }  /* looksRight, without the lock */
     if
     :: !valid -> Unref(e); pinned = false; goto locked
     :: else -> skip
     fi;
     if
     :: timed -> Acquire(e, true)
     :: else ->  /* Acquire without the spin, which is behind it */
        Try(e);
        if
        :: got -> ok = true
        :: else -> GatedSleep(e, false)
        fi
     fi;
     if
     :: !ok -> Unref(e); goto next  /* timed out */
     :: else -> skip
     fi;
     already = false;
check:  /* c: IsFiledAs, holding the lock. */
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
        /* d */
        if
#if MUTANT == 12
        :: true -> Release(e)
#else
        :: !already -> Release(e)
        :: else -> skip
#endif
        fi;
        if
        :: pinned -> Unref(e); pinned = false
        :: else -> skip
        fi
#if MUTANT == 13
        ;
        goto retry
#endif
     fi;
locked:  /* d: the exact path under the shard lock. */
     LockShard();
     if
     :: filed[n] != 0 ->
        e = filed[n] - 1;
        Try(e);
        if
        :: got -> UnlockShard(); goto holding
        :: else ->
           refs[e]++;
           UnlockShard();
           Acquire(e, timed);
           if
           :: ok && removed[e] -> Release(e); ok = false; valid = false
           :: ok && !removed[e] -> valid = true
           :: !ok -> valid = true  /* timed out */
           fi;
           Unref(e);
           if
           :: ok -> goto holding
           :: !ok && valid -> goto next
           :: else -> goto locked
           fi
        fi
     :: else ->
        Take(e);
        if
        :: !named -> UnlockShard(); goto next
        :: else -> skip
        fi;
        if
        :: filed[n] = e + 1; UnlockShard(); goto holding
        :: /* the insert ran out of memory: GiveBack */
#if MUTANT == 8
           MarkRemovedAndRelease(e);
           refs[e] = 0;
           Retire(e);
#else
#if MUTANT == 9
           Release(e);
#else
           MarkRemovedAndRelease(e);
#endif
           Unref(e);
#endif
           UnlockShard();
           goto next
        fi
     fi;
holding:
     atomic {
       holders[n]++;
       assert(holders[n] == 1);
       assert(owner[e] == me && filed[n] == e + 1 && name[e] == n && !removed[e])
     }
     if
     :: me == 1 && kept == NONE && ops > 0 ->
        /* keep holding it through the next lookup, of the other name */
        kept = e;
        keptName = n;
        keepNow = true
     :: atomic {
          assert(filed[n] == e + 1 && name[e] == n && !removed[e]);
          holders[n]--
        }
        Release(e)
     :: /* DeleteReadOnlyEntry by the holder: erase, mark and release, Unref */
        LockShard();
        filed[n] = 0;
        atomic { removed[e] = true; holders[n]-- }
        Release(e);
        Unref(e);
        UnlockShard()
#ifndef WALKER
     :: /* as the walks do it: mark and release, then erase and Unref */
        LockShard();
        atomic { removed[e] = true; holders[n]-- }
        Release(e);
        filed[n] = 0;
        Unref(e);
        UnlockShard()
#endif
     fi;
next:
#ifdef GATE
     /* The pass leaves after the call's last step (WaitPass's destructor). */
     if
     :: listed[me] -> LockGate(); listed[me] = false; UnlockGate()
     :: else -> skip
     fi;
#endif
     if
     :: keepNow -> keepNow = false
     :: !keepNow && kept != NONE ->
        atomic {
          assert(filed[keptName] == kept + 1 && name[kept] == keptName && !removed[kept]);
          holders[keptName]--
        }
        Release(kept);
        kept = NONE
     :: else -> skip
     fi
  od;
#ifdef GATE
  assert(owner[0] != me && owner[1] != me && owner[2] != me);  /* leaves holding nothing */
#endif
  done++
}

#ifdef GATE
/* Holds name 1 (entry 0) from the start; lets go at any time, or once the Closer is done. */
proctype Holder(byte me) {
  bool wasWaiting, late;
  if
  :: late = false
  :: late = true  /* committed to: waits for the Closer */
  fi;
  if
  :: late -> closerDone
  :: else -> skip
  fi;
  atomic { holders[1]--; assert(owner[0] == me) }
  Release(0);
  done++
}

/* ~Pool's close of its gate: the mark and the wake-ups under the gate's lock, then the wait
 * for every pass to leave. */
proctype Closer(byte me) {
  byte t, x;
  LockGate();
#if MUTANT != 18
  closed = true;
#endif
  t = 1;
  do
  :: t > 3 -> break
  :: t <= 3 ->
     if
     :: listedOn[t] != 0 ->
        x = listedOn[t] - 1;
        LockMutex(x);
        SignalAll(x);
        UnlockMutex(x)
     :: else -> skip
     fi;
     t++
  od;
#if MUTANT == 18
  closed = true;
#endif
  UnlockGate();
  !listed[1] && !listed[2] && !listed[3];
  closerDone = true;
  done++
}
#endif

/* One expiry pass: every shard lock, try each filed entry, destroy it if it was free. */
proctype Walker(byte me) {
  byte n, e;
  bool got, already, wasWaiting;
  LockShard();
  n = 1;
  do
  :: n > 2 -> break
  :: n <= 2 ->
     if
     :: filed[n] != 0 ->
        e = filed[n] - 1;
        Try(e);
        if
        :: got ->
           atomic {
             holders[n]++;
             assert(holders[n] == 1 && name[e] == n && !removed[e])
           }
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
      fresh[i] = true
    }
#ifdef GATE
    /* entry 0 filed as name 1, held by the Holder (thread 3) */
    fresh[0] = false;
    name[0] = 1;
    refs[0] = 1;
    owner[0] = 3;
    filed[1] = 1;
    holders[1] = 1;
    run Client(1, false, 1);
    run Client(2, false, 1);
    run Holder(3);
    run Closer(4)
#elif CLIENTS == 3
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

ltl served { <> (done == NPROC) }
