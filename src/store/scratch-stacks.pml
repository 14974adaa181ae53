/*
 * Model of the striped stacks of a scratch name: stripe 0 (the entry's own list) and, once
 * two threads meet on the name, further stripes, each under its own lock; the lookup of the
 * entry without the shard lock, checked under a stripe lock; the pattern removal, the reuse
 * of a removed entry for another name, and the contents report. Checked with Spin by
 * scripts/check-models.sh (safety: assertions and end states; liveness: the ltl claim
 * `served`).
 *
 * What each process mirrors (src/store/scratch-stripes.h, src/store/scratch-stacks.cpp):
 *  - Worker: PushRWScratchEntry and PopRWScratchEntry: FindUnlocked gives a candidate (any
 *    entry, maybe stale, or none); RPScratchAccess::Put / Get on it with the check
 *    Serves(entry, wanted) under the stripe lock; a miss or an entry that no longer serves
 *    the name goes to the shard lock, FindOrCreate and Put / Get without the check. Put and
 *    Get on an entry without stripes try lock_ and, finding it taken, take it and call
 *    Spread (which makes the stripes at the kMeetingsBeforeSpread-th meeting: here at any
 *    meeting, or not). Get with stripes: the home stripe, then stripe 0, then the others,
 *    each only if it does not look empty (its head, or occupied_, read without its lock),
 *    and, having found nothing, Serves once more under the home stripe's lock. Worker t's
 *    home stripe is 1 + its slot % 2 (stripes 1 and 2 here; the code's stripe[slot % 16]).
 *  - Admin: DeleteRWScratchResourcesMatching (every shard lock, AllStripesHold, Collect,
 *    erase, give the entry back as spare), Push of a new name with no object (FindOrCreate
 *    reusing the spare entry under AllStripesHold), and ReportContents (every shard lock and
 *    AllStripesHold, the count).
 * The shard lock is one abstract lock and the stripe locks wait by blocking (the code spins
 * and yields). Spin explores interleavings of sequentially consistent steps.
 *
 * States of a scratch entry (as in store/scratch-stripes.h):
 *  1. Single stack: no stripes; put and take work on stripe 0 under lock_.
 *  2. Striped: a put or take found lock_ taken, took it and made the stripes; then a thread
 *     puts on its home stripe and takes from home, stripe 0, the others, one lock at a time.
 *  3. Removed: under every shard lock and every stripe lock, its objects moved out and
 *     removed_ set; erased from its shard; on the spare list.
 *  4. Reused: a new name takes it under its shard lock and, under every stripe lock, sets
 *     the name, files it, clears removed_: state 1 or 2 for the new name, empty.
 * Steps of a Get with stripes: G1 home stripe; G2 stripe 0; G3 each other stripe in turn
 * (each skipped if it looks empty); G4 none had an object: under the home stripe's lock the
 * entry still serves the name, so the name has none (else the shard lock path). Each step
 * holds one stripe lock and first checks that the entry still serves the name.
 *
 * Checked: a free object is on exactly one stripe of the entry filed under its name (never
 * lost on a removed or reused entry, never duplicated); a Put or Get acts only on an entry
 * that serves its name; the report's count equals the free objects of the name; a Get that
 * starts after a Put of the name returned, with no other Get or removal of the name in
 * between, gets an object; with -DSINGLE, one thread (and a reporter) sees last put, first
 * got, and EMPTY exactly when it has put back nothing.
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants runs them all):
 *  1 Get with stripes skips stripe 0: assertion (a Get after a Put answers EMPTY).
 *  2 the removal sets removed_ after it lets the stripe locks go: assertion (a Put that found
 *    the entry before the removal puts its object there after it; the object is out of
 *    every report and is found on the entry when it is reused for another name).
 *  3 (with SINGLE) Get takes stripe 0 before the home stripe: assertion (not last put, first
 *    got).
 *  4 Put does not check that the entry serves the name: assertion (an object put on a
 *    removed or reused entry).
 *  5 Get without the last check (G4): assertion (a Get through a stale entry whose stacks all
 *    look empty answers EMPTY while the name's filed entry has an object put before).
 */

#ifndef MUTANT
#define MUTANT 0
#endif

#define NE 2      /* entries */
#define NS 3      /* stripes of an entry: 0 is lock_ and the entry's own list */
#define CAP 3     /* objects a stripe can hold in the model */
#define NOBJ 3    /* objects 1..3 */
#define A 1       /* the names; 0 is no name */
#define B 2
#ifdef SINGLE
#define NPROC 2
#else
#define NPROC 3
#endif
#define ST(e, s) ((e) * NS + (s))

byte item[NE * NS * CAP];   /* item[ST(e, s) * CAP + d]: the object at depth d (0 = bottom) */
byte size[NE * NS];
byte lock[NE * NS];         /* stripe locks: 0 free, else the holder's id */
bool striped[NE];           /* stripes_ != null */
byte name[NE];
bool removed[NE];
bool spare[NE];
byte filed[3];              /* filed[n]: entry + 1 filed under name n, or 0 */
byte shardLock;

/* Ghosts. */
byte hand[NOBJ + 1];        /* the thread that holds the object (got it, or not put yet), or 0 */
bool free[NOBJ + 1];        /* on a stripe */
bool deleted[NOBJ + 1];
bool quiet;                 /* a Put of A returned and no Get or removal of A has run since */
bool armed[3];              /* worker t's Get started quiet and no other Get started since */
bool dirty[3];              /* a Get of A ran during worker t's Put */
byte activeGets;
byte done;

/* AllStripesHold: lock_, then (if the entry has stripes) the others in index order. Taken as
 * one step once all are free: while lock_ is held nothing it guards can change, so the
 * moment the last lock is taken is the one that counts; between this step and the release
 * other threads see lock_ taken. */
inline HoldAll(e) {
  atomic {
    lock[ST(e, 0)] == 0 && lock[ST(e, 1)] == 0 && lock[ST(e, 2)] == 0 ->
    lock[ST(e, 0)] = me;
    sp = striped[e];
    if
    :: sp -> lock[ST(e, 1)] = me; lock[ST(e, 2)] = me
    :: else -> skip
    fi
  }
}
inline ReleaseAll(e) {
  atomic {
    assert(lock[ST(e, 0)] == me);
    lock[ST(e, 0)] = 0;
    lock[ST(e, 1)] = 0;
    lock[ST(e, 2)] = 0
  }
}

inline LockShard() { atomic { shardLock == 0 -> shardLock = me } }
inline UnlockShard() { assert(shardLock == me); shardLock = 0 }
inline Lock(x) { atomic { lock[x] == 0 -> lock[x] = me } }
inline Unlock(x) { assert(lock[x] == me); lock[x] = 0 }

/* Serves(entry, wanted): checked (check true) only for an entry found without the shard
 * lock. REQUIRES: one of the entry's stripe locks is held. */
inline Serves(e) {
  served = !check || (!removed[e] && name[e] == n)
}

inline Push(e, s, o) {
  atomic {
    assert(hand[o] == me && filed[n] == e + 1 && !removed[e] && name[e] == n);
    assert(size[ST(e, s)] < CAP);
    item[ST(e, s) * CAP + size[ST(e, s)]] = o;
    size[ST(e, s)]++;
    hand[o] = 0;
    free[o] = true
  }
}

/* Takes the top of stripe s into `got` (0 if it is empty). */
inline Take(e, s) {
  atomic {
    if
    :: size[ST(e, s)] > 0 ->
       assert(filed[n] == e + 1 && !removed[e] && name[e] == n);
       size[ST(e, s)]--;
       got = item[ST(e, s) * CAP + size[ST(e, s)]];
       item[ST(e, s) * CAP + size[ST(e, s)]] = 0;
       assert(free[got] && hand[got] == 0);
       free[got] = false;
       hand[got] = me
    :: else -> got = 0
    fi
  }
}

/* A critical section of a Put or Get under one stripe lock is one atomic step: it touches
 * only what that lock guards and reads name_ and removed_, which change only while every
 * stripe lock is held, so no other step can interleave with it in the code either. */

/* One step of a Get with stripes on stripe s: lock, check, take, unlock. */
inline GetStep(e, s) {
  atomic {
    lock[ST(e, s)] == 0 ->
    Serves(e);
    if
    :: served -> Take(e, s)
    :: else -> skip
    fi
  }
}

/* Spread under lock_, after a meeting on it: the stripes if they exist; else the meeting is
 * counted and, at the kMeetingsBeforeSpread-th, they are made (here: either may happen). */
inline Spread(e) {
  if
  :: striped[e] -> sp = true
  :: !striped[e] -> striped[e] = true; sp = true
  :: !striped[e] -> sp = false
  fi
}

/* RPScratchAccess::Put; served false: nothing done. */
inline Put(e, o) {
  sp = striped[e];
  if
  :: !sp ->
     atomic {  /* try_lock of lock_; on success the single stack's push in the same step */
       if
       :: lock[ST(e, 0)] == 0 ->
          lock[ST(e, 0)] = me;
          tried = true;
          Serves(e);
#if MUTANT == 4
          served = true;
#endif
          if
          :: served -> Push(e, 0, o)
          :: else -> skip
          fi
       :: else -> tried = false
       fi
     }
     if
     :: !tried ->  /* threads meet on the name: lock_, Spread, and push if still single */
        atomic {
          lock[ST(e, 0)] == 0 ->
          lock[ST(e, 0)] = me;
          Spread(e);
          if
          :: !sp ->
             Serves(e);
#if MUTANT == 4
             served = true;
#endif
             if
             :: served -> Push(e, 0, o)
             :: else -> skip
             fi
          :: else -> skip
          fi
        }
     :: else -> skip
     fi;
     Unlock(ST(e, 0))
  :: else -> skip
  fi;
  if
  :: sp ->
     atomic {
       lock[ST(e, home)] == 0 ->
       Serves(e);
#if MUTANT == 4
       served = true;
#endif
       if
       :: served -> Push(e, home, o)
       :: else -> skip
       fi
     }
  :: else -> skip
  fi;
  tried = true
}

/* RPScratchAccess::Get; the object in `got` (0: none); served false: nothing done. */
inline Get(e) {
  got = 0;
  sp = striped[e];
  if
  :: !sp ->
     atomic {  /* try_lock of lock_ */
       if
       :: lock[ST(e, 0)] == 0 ->
          lock[ST(e, 0)] = me;
          tried = true;
          sp = striped[e];  /* the stripes may have been made since the first load */
          if
          :: !sp ->
             Serves(e);
             if
             :: served -> Take(e, 0)
             :: else -> skip
             fi
          :: else -> skip
          fi
       :: else -> tried = false
       fi
     }
     if
     :: !tried ->
        atomic {
          lock[ST(e, 0)] == 0 ->
          lock[ST(e, 0)] = me;
          Spread(e);
          if
          :: !sp ->
             Serves(e);
             if
             :: served -> Take(e, 0)
             :: else -> skip
             fi
          :: else -> skip
          fi
        }
     :: else -> skip
     fi;
     Unlock(ST(e, 0))
  :: else -> skip
  fi;
  tried = true;
  if
  :: sp ->
     /* A stack that looks empty (read without its lock) is passed over. */
     served = true;
#if MUTANT == 3
     if
     :: size[ST(e, 0)] > 0 -> GetStep(e, 0)
     :: else -> skip
     fi;
     if
     :: got == 0 && served && size[ST(e, home)] > 0 -> GetStep(e, home)
     :: else -> skip
     fi;
#else
     if
     :: size[ST(e, home)] > 0 -> GetStep(e, home)                  /* G1 */
     :: else -> skip
     fi;
#if MUTANT != 1
     if
     :: got == 0 && served && size[ST(e, 0)] > 0 -> GetStep(e, 0)  /* G2: occupied_ */
     :: else -> skip
     fi;
#endif
#endif
     if
     :: got == 0 && served && size[ST(e, 3 - home)] > 0 -> GetStep(e, 3 - home)  /* G3 */
     :: else -> skip
     fi;
#if MUTANT != 5
     if
     :: got == 0 && served ->  /* G4: the answer stands only if the entry still serves */
        atomic { lock[ST(e, home)] == 0 -> Serves(e) }
     :: else -> skip
     fi
#else
     skip
#endif
  :: else -> skip
  fi
}

/* FindOrCreate under the shard lock: the filed entry, or a spare one renamed under every
 * stripe lock (AllStripesHold: lock_ first, then the stripes in order). */
inline FindOrCreate() {
  if
  :: filed[n] != 0 -> e = filed[n] - 1
  :: else ->
     atomic {
       if
       :: spare[0] -> e = 0
       :: !spare[0] && spare[1] -> e = 1
       :: else -> assert(false)  /* the model needs more entries */
       fi;
       spare[e] = false
     }
     HoldAll(e);
     atomic {
       assert(size[ST(e, 0)] + size[ST(e, 1)] + size[ST(e, 2)] == 0);
       name[e] = n;
       filed[n] = e + 1;
       removed[e] = false
     }
     ReleaseAll(e)
  fi
}

/* The ghost of the rule "a Get after a Put, with no other Get between, gets an object". */
inline GetStarts() {
  atomic {
    if
    :: n == A ->
       armed[1] = false;
       armed[2] = false;
       dirty[1] = true;
       dirty[2] = true;
       armed[me] = quiet && activeGets == 0;
       quiet = false;
       activeGets++
    :: else -> skip
    fi
  }
}
inline GetEnds() {
  atomic {
    if
    :: n == A ->
       assert(got != 0 || !armed[me]);
       armed[me] = false;
       activeGets--
    :: else -> skip
    fi
  }
}
inline PutStarts() {
  atomic { dirty[me] = (activeGets > 0) }
}
inline PutReturns() {
  atomic { quiet = !dirty[me] && activeGets == 0 }
}

proctype Worker(byte me; byte home; byte ops) {
  byte n, e, o, got;
  bool check, served, sp, tried = true;
#ifdef SINGLE
  byte shadow[NOBJ];
  byte depth;
#endif
  n = A;
  do
  :: ops == 0 -> break
  :: ops > 0 ->
     ops--;
     atomic {
       if
       :: hand[1] == me -> o = 1
       :: hand[2] == me -> o = 2
       :: hand[3] == me -> o = 3
       :: o = 0  /* a Get */
       fi;
       if
       :: e = NE
       :: name[0] != 0 -> e = 0
       :: name[1] != 0 -> e = 1
       fi
     }
     if
     :: o != 0 ->
        /* PushRWScratchEntry(A, o) */
        PutStarts();
        served = false;
        if
        :: e != NE -> check = true; Put(e, o)
        :: else -> skip
        fi;
        if
        :: !served ->
           LockShard();
           FindOrCreate();
           check = false;
           Put(e, o);
           UnlockShard()
        :: else -> skip
        fi;
#ifdef SINGLE
        shadow[depth] = o;
        depth++;
#endif
        PutReturns()
     :: else ->
        /* PopRWScratchEntry(A) */
        GetStarts();
        served = false;
        if
        :: e != NE -> check = true; Get(e)
        :: else -> skip
        fi;
        if
        :: !served ->
           LockShard();
           FindOrCreate();
           check = false;
           Get(e);
           UnlockShard()
        :: else -> skip
        fi;
#ifdef SINGLE
        if
        :: depth == 0 -> assert(got == 0)
        :: else -> depth--; assert(got == shadow[depth]); shadow[depth] = 0
        fi;
#endif
        GetEnds()
     fi;
     o = 0;
     got = 0
  od;
  done++
}

/* The report's count of A's free objects: every shard lock, then AllStripesHold. */
inline Report() {
  LockShard();
  if
  :: filed[A] != 0 ->
     e = filed[A] - 1;
     HoldAll(e);
     atomic {
       count = size[ST(e, 0)] + size[ST(e, 1)] + size[ST(e, 2)];
       assert(count == free[1] + free[2] + free[3])
     }
     ReleaseAll(e)
  :: else -> assert(!free[1] && !free[2] && !free[3])
  fi;
  UnlockShard()
}

/* DeleteRWScratchResourcesMatching for the pattern that matches A. */
inline RemoveA() {
  LockShard();
  atomic {  /* a removal takes the objects like a Get */
    armed[1] = false;
    armed[2] = false;
    dirty[1] = true;
    dirty[2] = true;
    quiet = false;
    activeGets++
  }
  if
  :: filed[A] != 0 ->
     e = filed[A] - 1;
     HoldAll(e);
     atomic {  /* the count a report would give, then Collect: every object out, removed_ */
       assert(size[ST(e, 0)] + size[ST(e, 1)] + size[ST(e, 2)] == free[1] + free[2] + free[3]);
       for (s : 0 .. NS - 1) {
         do
         :: size[ST(e, s)] > 0 ->
            size[ST(e, s)]--;
            o = item[ST(e, s) * CAP + size[ST(e, s)]];
            item[ST(e, s) * CAP + size[ST(e, s)]] = 0;
            assert(free[o]);
            free[o] = false;
            deleted[o] = true
         :: else -> break
         od
       }
#if MUTANT != 2
       removed[e] = true
#else
       skip
#endif
     }
     ReleaseAll(e);
#if MUTANT == 2
     removed[e] = true;
#endif
     filed[A] = 0;
     spare[e] = true
  :: else -> skip
  fi;
  activeGets--;
  UnlockShard()
}

proctype Admin(byte me) {
  byte n, e, o, s, count;
  bool sp;
  RemoveA();
  /* PushRWScratchEntry(B, null): files B, reusing the spare entry. */
  n = B;
  LockShard();
  FindOrCreate();
  UnlockShard();
  done++
}

proctype Reporter(byte me) {
  byte e, count;
  bool sp;
  Report();
  Report();
  done++
}

init {
  atomic {
    spare[1] = true;
    removed[1] = true;
    /* Entry 0 serves A from the start with object 3 on its own list. */
    name[0] = A;
    filed[A] = 1;
    item[ST(0, 0) * CAP] = 3;
    size[ST(0, 0)] = 1;
    free[3] = true;
#ifdef SINGLE
    hand[1] = 1;
    hand[2] = 1;
    size[ST(0, 0)] = 0;
    item[ST(0, 0) * CAP] = 0;
    free[3] = false;
    hand[3] = 1;
    run Worker(1, 1, 5);
    run Reporter(3)
#else
    hand[1] = 1;
    hand[2] = 2;
    run Worker(1, 1, 2);
    run Worker(2, 2, 2);
    run Admin(3)
#endif
  }
}

/* Every object ends in a hand, deleted, or free on the entry filed under A. */
active proctype Final() {
  byte o, e, count;
  done == NPROC;
  atomic {
    count = 0;
    if
    :: filed[A] != 0 ->
       e = filed[A] - 1;
       count = size[ST(e, 0)] + size[ST(e, 1)] + size[ST(e, 2)]
    :: else -> skip
    fi;
    for (o : 1 .. NOBJ) {
      assert(hand[o] != 0 || deleted[o] || free[o]);
      assert((hand[o] != 0) + deleted[o] + free[o] == 1)
    }
    assert(count == free[1] + free[2] + free[3])
  }
}

ltl served { <> (done == NPROC) }
