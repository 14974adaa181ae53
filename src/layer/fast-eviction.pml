/*
 * Model of the fast shared hits of a bounded pool against eviction (src/layer/fast-shares.h
 * (e), src/layer/shared-capacity.h): one object, its publications' two banks and SLOTS count
 * slots. Counts are taken as sequentially consistent here, which is what fast-shares.pml
 * shows the store buffers, fences and barriers of the real counts give (a settle's sum of 0
 * means no validated lease is out); this model checks what eviction adds on top. Every
 * Promela statement is one step and every interleaving is explored. Checked with Spin by
 * scripts/check-models.sh (safety; liveness: the ltl claim `served`).
 *
 * The object's raw shares (`shares`: the publication's, the slow hitters', the evictor's)
 * are counted under its entry lock (one step each here; eviction.pml checks that lock).
 *  Hitter: a fast hit (load current; its slot's count up; load current again: equal, it
 *    holds a lease, else it takes its count off and settles), then the give-back (count off,
 *    settle).
 *  SlowHitter: ROUNDS times takes a raw share of the object if it is there, and under the
 *    fast-shares mutex publishes it (a free bank, nothing published, the box in no bank and
 *    not marked): its share becomes the publication's and it holds a fast lease, given back
 *    as a Hitter's. Otherwise it holds a raw lease and gives it back: under the entry lock,
 *    the count goes down and the spec's DetachObject takes the mark (reads and clears it);
 *    with the mark taken, it evicts again.
 *  Evictor: EVICTS times TryDelete: takes a raw share if the object is there, marks the
 *    box, retires its publication under the mutex (RetireBox) and settles without evicting,
 *    then ForgetAndDelete: the share count down, and the object deleted at zero.
 *  Settle (step 4): retired and not done, sums the counts slot by slot, and at 0 swaps the
 *    state it loaded for state | done; the winner frees the bank and gives the publication's
 *    share back, which takes the mark as a raw give-back does (but in the evictor's own
 *    RetireBox, whose settle leaves it), and with the mark taken it evicts again (TryDelete).
 *
 * Checked: no fast or raw lease is used on a deleted object, the object is deleted with no
 * share out, a box is in one bank at most, each retired publication's share goes back once,
 * and no eviction is owed at the end (`owed`: an evictor kept the object while a
 * publication's share was out; the settle that gives that share back must evict again).
 *
 * Seeded faults (spin -DMUTANT=n; check-models.sh --mutants runs them):
 *  1 Publish ignores the eviction mark: a box marked while unpublished is published behind
 *    the evictor, which keeps it, and nobody evicts again.
 *  2 the evictor marks the box after RetireBox: a publication between the two is missed.
 *  3 the settle's winner does not evict again: the object kept for its fast leases stays.
 *  4 the evictor gives the publication's share back itself instead of retiring it: the
 *    object is deleted under its fast leases.
 *  5 Publish does not ask whether the box is in a bank: a box whose retired bank still has
 *    leases out is published in the other bank too (needs -DSLOWS=2).
 *  6 a give-back (raw, or the settle's) reads the mark before it gives its share back, as
 *    the layer once did: an evictor that marks in between keeps the object for that share,
 *    and nobody evicts again.
 */

#ifndef MUTANT
#define MUTANT 0
#endif
#ifndef HITTERS
#define HITTERS 2
#endif
#ifndef SLOTS
#define SLOTS 2
#endif
#ifndef ROUNDS
#define ROUNDS 3
#endif
#ifndef HITS
#define HITS 2
#endif
#ifndef SLOWS
#define SLOWS 1
#endif
#ifndef EVICTS
#define EVICTS 1
#endif

#define RETIRED 1
#define DONE 2
#define FREE 4
#define SEQ 8          /* state = seq * SEQ + flags */

#define SEQS (SLOWS * ROUNDS)  /* publications made at most */
#define PROCS (HITTERS + SLOWS + 1)

byte current;                  /* 0, or seq * 2 + bank */
byte state[2] = DONE | FREE;
short count[2 * SLOTS];        /* bank * SLOTS + slot */
byte published[SEQS + 1];      /* 1: publication seq was made */
byte given[SEQS + 1];          /* times publication seq's raw share went back */
byte holding[SEQS + 1];        /* leases of publication seq out now */
byte finished;                 /* processes that ended */

#define NOBANK 2
byte retired[SEQS + 1];        /* 1: publication seq was retired */
byte lastSeq;                  /* guarded by the mutex */
byte mutex;                    /* the shard's mutex: 0 free, else pid + 1 */
bool deleted;                  /* the object */
byte shares;                   /* its raw shares, changed under its entry lock */
bool mark;                     /* the box's eviction mark (evictionSkipped) */
byte inBank = NOBANK;          /* box->publishedIn */
byte banks;                    /* banks that hold the box now */
byte fastOut;                  /* fast leases in use now */
byte rawUsing;                 /* raw leases in use now */
bool owed;                     /* an evictor kept the object while a publication's share was out */

inline Lock() {
  atomic { mutex == 0 -> mutex = _pid + 1 }
}
inline Unlock() {
  assert(mutex == _pid + 1);
  mutex = 0
}

/* Step 4. The winner sets won; with ev it sets again when its give-back took the eviction mark:
 * its caller then evicts again. */
inline SettleCore(b) {
  atomic { won = 0; again = 0; st = state[b] };
  if
  :: (st & RETIRED) != 0 && (st & DONE) == 0 ->
     sum = 0;
     i = 0;
     do  /* one load a step */
     :: i < SLOTS -> atomic { sum = sum + count[b * SLOTS + i]; i++ }
     :: else -> break
     od;
     if
     :: sum == 0 ->
        atomic {
          if
          :: state[b] == st -> state[b] = st | DONE; won = 1
          :: else -> won = 0
          fi
        };
        if
        :: won == 1 ->
           atomic {
             seq = st / SEQ;
             assert(holding[seq] == 0);
             given[seq]++;
             assert(given[seq] == 1)
           };
#if MUTANT == 6
           if
           :: ev == 1 && mark -> mark = false; again = 1
           :: else -> skip
           fi;
#endif
           atomic { inBank = NOBANK; banks-- };  /* the box forgets the bank */
           state[b] = st | DONE | FREE;
           /* the publication's share goes back; its DetachObject takes the mark (but in the
            * evictor's own RetireBox) */
           atomic {
             assert(shares > 0);
             shares--;
#if MUTANT != 6
             if
             :: ev == 1 && mark -> mark = false; again = 1
             :: else -> skip
             fi
#endif
           };
#if MUTANT == 3
           again = 0;
#endif
           skip
        :: else -> skip
        fi
     :: else -> skip
     fi
  :: else -> skip
  fi
}

/* SharedCapacity::TryDelete of the object (the policy always chooses it here). */
inline TryDelete() {
  owed = false;
  atomic {
    if
    :: !deleted -> shares++; got = 1
    :: else -> got = 0
    fi
  };
  if
  :: got == 1 ->
#if MUTANT != 2
     mark = true;
#endif
#if MUTANT == 4
     /* takes the publication's share as if it were its own to drop */
     atomic {
       if
       :: inBank != NOBANK && current != 0 -> current = 0; shares--; inBank = NOBANK
       :: else -> skip
       fi
     };
     rb = NOBANK;
#else
     Lock();
     if
     :: current != 0 ->  /* the box is what the name has published: RetireBox */
        rb = current % 2;
        retired[current / 2] = 1;
        current = 0;
        state[rb] = state[rb] | RETIRED
     :: else -> rb = NOBANK
     fi;
     Unlock();
#endif
#if MUTANT == 2
     mark = true;
#endif
     if
     :: rb != NOBANK -> ev = 0; SettleCore(rb)
     :: else -> skip
     fi;
     atomic {  /* ForgetAndDelete */
       shares--;
       if
       :: shares == 0 -> deleted = true; owed = false; assert(fastOut == 0 && rawUsing == 0)
       :: else -> owed = inBank != NOBANK
       fi
     }
  :: else -> skip
  fi
}

/* The settle of a give-back or an undo: evicts again when the winner says so. */
inline Settle(b) {
  ev = 1;
  SettleCore(b);
  if
  :: again == 1 -> TryDelete()
  :: else -> skip
  fi
}

#define LOCALS byte c, b, st, sum, i, seq, won, n, ev, again, got, rb

proctype Hitter(byte slot) {
  LOCALS;
  do
  :: n < HITS ->
     c = current;
     if
     :: c != 0 ->
        b = c % 2;
        count[b * SLOTS + slot]++;
        if
        :: current == c ->
           /* a lease of publication c / 2: its share is still the bank's */
           atomic {
             holding[c / 2]++;
             assert(given[c / 2] == 0);
             fastOut++;
             assert(!deleted)
           };
           /* the give-back: its end's time, the stamp, then the count off */
           atomic {  /* in use until here */
             assert(!deleted);
             fastOut--;
             assert(given[c / 2] == 0);
             holding[c / 2]--;
             count[b * SLOTS + slot]--
           };
           Settle(b)
        :: else ->
           count[b * SLOTS + slot]--;
           Settle(b)
        fi
     :: else -> skip
     fi;
     n++
  :: else -> break
  od;
  finished++
}

/* A slow hit (the raw path) that publishes what it finds when it may (Pool::PublishIfAgeless). */
proctype SlowHitter(byte slot) {
  LOCALS;
  bool marked;
  do
  :: n < ROUNDS ->
     atomic {
       if
       :: !deleted -> shares++; got = 1
       :: else -> got = 0
       fi
     };
     if
     :: got == 1 ->
        Lock();
        b = NOBANK;
        if
        :: current == 0 && (MUTANT == 5 || inBank == NOBANK) && (MUTANT == 1 || !mark) ->
           if
           :: (state[0] & FREE) != 0 -> b = 0
           :: (state[0] & FREE) == 0 && (state[1] & FREE) != 0 -> b = 1
           :: else -> skip
           fi
        :: else -> skip
        fi;
        if
        :: b != NOBANK ->  /* Publish: the raw share becomes the publication's */
           atomic {
             lastSeq++;
             seq = lastSeq;
             published[seq] = 1;
             inBank = b;
             banks++;
             assert(banks == 1)
           };
           count[b * SLOTS + slot]++;
           state[b] = seq * SEQ;
           current = seq * 2 + b;
           Unlock();
           /* the publisher's lease, a fast one */
           atomic { holding[seq]++; fastOut++; assert(!deleted) };
           atomic { assert(!deleted); fastOut--; holding[seq]--; count[b * SLOTS + slot]-- };
           Settle(b)
        :: else ->
           Unlock();
           /* a raw lease: ShareLease::Release reads the mark before the give-back */
           atomic { rawUsing++; assert(!deleted) };
           atomic { assert(!deleted); rawUsing-- };
#if MUTANT == 6
           marked = mark;
           if
           :: marked -> mark = false
           :: else -> skip
           fi;
           atomic { shares-- };
#else
           atomic { shares--; marked = mark };  /* Forget: DetachObject reads the mark */
           if
           :: marked -> mark = false  /* and takes it, still under the entry lock */
           :: else -> skip
           fi;
#endif
           if
           :: marked -> TryDelete()
           :: else -> skip
           fi
        fi
     :: else -> skip
     fi;
     n++
  :: else -> break
  od;
  finished++
}

proctype Evictor() {
  LOCALS;
  do
  :: n < EVICTS -> TryDelete(); n++
  :: else -> break
  od;
  finished++
}

init {
  byte k;
  atomic {
    k = 0;
    do
    :: k < SLOWS -> run SlowHitter(k % SLOTS); k++
    :: else -> break
    od;
    run Evictor();
    k = 0;
    do
    :: k < HITTERS -> run Hitter(k % SLOTS); k++
    :: else -> break
    od
  };
  finished == PROCS;
  k = 1;
  /* every retired publication's share went back exactly once, a live one's not at all; no
   * eviction is owed; a deleted object has no share left */
  do
  :: k <= SEQS -> assert(given[k] == retired[k]); k++
  :: else -> break
  od;
  assert(!owed);
  assert(!deleted || shares == 0)
}

ltl served { <> (finished == PROCS) }
