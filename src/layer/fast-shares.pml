/*
 * Model of the fast shared hits (src/layer/fast-shares.h, fast-shares.cpp): one name's two
 * banks; HITTERS threads hit, hold and give back leases while a publisher publishes and
 * retires the name ROUNDS times. Checked with Spin by scripts/check-models.sh (safety: no
 * lease of a publication whose raw share went back, each publication's share goes back
 * exactly once, and every retired one's does once everyone is done; liveness: the ltl
 * claim `served`).
 *
 * Memory. current, the banks' states and `moved` are sequentially consistent (one Promela
 * step each). Each hitter owns a count per bank (its block's count of the name). With PLAIN
 * (the default: counts changed by a load and a store) a hitter's stores to its counts go
 * into its store buffer (a FIFO channel of two) and reach memory later, one at a time, in
 * order (the process Drainer), as on a processor with store buffers (x86-TSO; a weaker
 * processor reorders no more here, since the code has a compiler barrier after each store
 * and the loads around it are of sequentially consistent atomics); the hitter itself reads
 * its own counts as it last wrote them. The process barrier (membarrier) is modelled as
 * the ordering it gives: for each hitter in turn, one step that drains its buffer (a full
 * fence run on its processor), then the next; the retirer waits for all. A full fence
 * drains the caller's own buffer. With -DPLAIN=0 (counts changed by locked instructions:
 * no membarrier, the ThreadSanitizer build) a count's change is one step to memory and the
 * barriers do nothing.
 *
 * What each process mirrors:
 *  Hitter: FastShares::Hit (load current; add 1 to its own count of the bank; load current
 *    again: equal, it holds a lease, else it takes its 1 off and settles), then the lease's
 *    give-back: its 1 off its own count, or (a lease moved to another thread, chosen at
 *    random) off `moved` with a locked instruction, then Settle (for a moved lease, as that
 *    other thread: its fence drains no buffer of the hitter's, and it reads the hitter's
 *    counts from memory). A thread that ends hands its block, counts and all, to the next
 *    new thread under the registry's mutex, which drains the ender's stores first: that
 *    thread goes on as the same hitter, so the model has no step of its own for it. The
 *    publisher's own lease counts +1 before its stores of the state and current, as a hit
 *    that validated: the hitters stand for it.
 *  Publisher: Publish (a free bank gets the next seq, then current names it) and Retire
 *    (current = 0, barrier B1, kRetired into the state, barrier B2, then Settle), ROUNDS
 *    times; a round finds no free bank while both wait for leases, and publishes nothing.
 *  Settle: loads the state; retired and not done: a full fence, then sums `moved` and the
 *    counts hitter by hitter (one step each), and at 0 swaps the state it loaded for
 *    state | kDone; the winner gives the share back (given[seq]++) and frees the bank.
 *
 * States of a bank (numbered as in fast-shares.h): 1 free, 2 published, 3 retired, 4 settled.
 *
 * Seeded faults (spin -DMUTANT=n; check-models.sh --mutants runs them):
 *  1 Retire stores kRetired before it unpublishes: a give-back may settle the bank while a
 *    hit can still validate against it.
 *  2 a hit that does not validate takes its count off without settling: the last count of a
 *    retired bank may go with nobody giving its share back.
 *  3 the swap compares the flags only, not the seq: a settler of an earlier publication of
 *    the bank marks a later one done under its leases.
 *  4 a hit takes the lease without loading current again.
 *  5 the settle tests done and sets it in two steps: two settlers both give the share back.
 *  6 Retire without the barrier B1: a validated hit's +1 still in its store buffer is missed
 *    by a give-back's sum, and the share goes back under the lease.
 *  7 Retire without the barrier B2: a give-back whose -1 is still buffered misses kRetired,
 *    the retirer's sum misses the -1, and nobody gives the share back.
 *  8 Settle without its fence: two give-backs that both see kRetired each miss the other's
 *    buffered -1, and nobody gives the share back.
 *  9 (-DIDLE) a give-back stamps its end after it takes its count off: the settler may read
 *    the stamps before the last lease's end is there, and tell the box an earlier idle start.
 * 10 (-DIDLE) a moved lease's stamp is a plain load and store, not a compare-and-swap that
 *    keeps the later time: two give-backs on other threads may leave the earlier end.
 *
 * Idle time (-DIDLE): each give-back reads the clock (tick, a logical time that only rises),
 * stamps its end (the hitter's own stamp, through its store buffer, with the later of its
 * last stamp and its time; a moved lease, the name's shared stamp with a compare-and-swap
 * that keeps the later time), then takes its count off; the settler whose swap succeeds
 * reads every stamp (what FastShares::LastEnd tells the box) and checks it is no earlier
 * than the end of any lease of that publication (ends[seq], a ghost kept by the
 * give-backs). The expiry pass that unpublishes an idle object is one more retirer with the
 * Publisher's steps, under the same mutex, so the Publisher stands for it.
 */

#ifndef MUTANT
#define MUTANT 0
#endif
#ifndef PLAIN
#define PLAIN 1
#endif
#ifndef HITTERS
#define HITTERS 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef HITS
#define HITS 2
#endif

#define RETIRED 1
#define DONE 2
#define FREE 4
#define SEQ 8          /* state = seq * SEQ + flags */

byte current;                  /* 0, or seq * 2 + bank */
byte state[2] = DONE | FREE;
short count[HITTERS * 2];      /* hitter * 2 + bank: the counts in memory */
short moved[2];
chan buf[HITTERS] = [2] of { byte, short };  /* a store buffer: bank (2: stamp), new value */
byte published[ROUNDS + 1];    /* 1: publication seq was made */
byte given[ROUNDS + 1];        /* times publication seq's raw share went back */
byte holding[ROUNDS + 1];      /* leases of publication seq out now */
byte finished;                 /* hitters and publisher that ended */
byte tick;                     /* the clock */
byte stamp[HITTERS];           /* the hitters' stamps of their last end, in memory */
byte movedStamp;               /* the stamp of leases given back on other threads */
byte ends[ROUNDS + 1];         /* ghost: the latest end of a lease of publication seq */

/* A buffered store of hitter h reaches memory. */
inline Store(h) {
  if
  :: db < 2 -> count[h * 2 + db] = dv
  :: else -> stamp[h] = dv
  fi
}

/* Drains hitter h's store buffer (a full fence on its processor). */
inline Drain(h) {
  atomic {
    do
    :: buf[h]?db, dv -> Store(h)
    :: empty(buf[h]) -> break
    od;
    db = 0;
    dv = 0
  }
}

/* The process barrier: each hitter's processor runs a full fence, one after the other. */
inline Barrier() {
#if PLAIN
  k = 0;
  do
  :: k < HITTERS -> Drain(k); k++
  :: else -> break
  od
#else
  skip
#endif
}

/* Adds d to the calling hitter's own count of bank b. */
inline AddOwn(b, d) {
#if PLAIN
  atomic { buf[me]!b, mine[b] + d; mine[b] = mine[b] + d }
#else
  count[me * 2 + b] = count[me * 2 + b] + d
#endif
}

/* The calling hitter's stamp of its end at time t: its own, so a plain load and store. */
inline StampOwn() {
#ifdef IDLE
#if PLAIN
  if
  :: myStamp < t -> atomic { buf[me]!2, t; myStamp = t }
  :: else -> skip
  fi
#else
  if
  :: myStamp < t -> myStamp = t; stamp[me] = t
  :: else -> skip
  fi
#endif
#else
  skip
#endif
}

/* Step 4 for bank b, by the thread `who`: a hitter (me) after its own give-back or undo, or
 * HITTERS for a thread with no counts of its own here (the publisher, or the thread that a
 * moved lease goes back on, whose fence drains its own buffer, not the hitter's). */
inline Settle(b) {
  st = state[b];
  if
  :: (st & RETIRED) != 0 && (st & DONE) == 0 ->
#if PLAIN && MUTANT != 8
     if
     :: who < HITTERS -> Drain(who)
     :: else -> skip
     fi;
#endif
     sum = moved[b];
     i = 0;
     do
     :: i < HITTERS ->
        if
#if PLAIN
        :: i == who -> sum = sum + mine[b]  /* its own stores, buffered or not */
#endif
        :: else -> sum = sum + count[i * 2 + b]
        fi;
        i++
     :: else -> break
     od;
     if
     :: sum == 0 ->
#if MUTANT == 5
        if
        :: (state[b] & DONE) == 0 -> state[b] = st | DONE; won = 1
        :: else -> won = 0
        fi;
#elif MUTANT == 3
        atomic {
          if
          :: (state[b] & 7) == (st & 7) -> state[b] = (state[b] | DONE); won = 1
          :: else -> won = 0
          fi
        };
#else
        atomic {
          if
          :: state[b] == st -> state[b] = st | DONE; won = 1
          :: else -> won = 0
          fi
        };
#endif
        if
        :: won == 1 ->
           seq = st / SEQ;
           assert(holding[seq] == 0);
#ifdef IDLE
           /* the box is told the latest stamp: no earlier than any lease's end */
           last = movedStamp;
           i = 0;
           do
           :: i < HITTERS ->
              if
              :: i == who && myStamp > last -> last = myStamp
              :: i != who && stamp[i] > last -> last = stamp[i]
              :: else -> skip
              fi;
              i++
           :: else -> break
           od;
           assert(last >= ends[seq]);
           last = 0;
#endif
           given[seq]++;
           assert(given[seq] == 1);
           state[b] = st | DONE | FREE
        :: else -> skip
        fi
     :: else -> skip
     fi
  :: else -> skip
  fi;
  d_step { st = 0; sum = 0; i = 0; won = 0; seq = 0 }  /* locals forgotten: fewer states */
}

proctype Drainer(byte h) {
  byte db;
  short dv;
end:
  do
  :: atomic { buf[h]?db, dv -> Store(h); db = 0; dv = 0 }
  od
}

proctype Hitter(byte me) {
  byte c, b, st, i, seq, won, n, db, t, last, myStamp, who = me;
  short sum, dv;
  short mine[2];
  do
  :: n < HITS ->
     c = current;
     if
     :: c != 0 ->
        b = c % 2;
        AddOwn(b, 1);
#if MUTANT == 4
        if
        :: true ->
#else
        if
        :: current == c ->
#endif
           /* a lease of publication c / 2: its share is still the bank's */
           holding[c / 2]++;
           assert(given[c / 2] == 0);
#ifdef IDLE
           atomic {
             tick++;
             t = tick;
             if :: t > ends[c / 2] -> ends[c / 2] = t :: else -> skip fi
           };
#endif
           holding[c / 2]--;
           /* the give-back: (its end stamped, then) its count off */
           if
           :: true ->
#if defined(IDLE) && MUTANT == 9
              AddOwn(b, -1);
              StampOwn();
#else
              StampOwn();
              AddOwn(b, -1);
#endif
           :: true ->  /* given back by a thread that does not own the count */
#ifdef IDLE
#if MUTANT == 10
              st = movedStamp;
              if :: st < t -> movedStamp = t :: else -> skip fi;
              st = 0;
#else
              atomic { if :: movedStamp < t -> movedStamp = t :: else -> skip fi };
#endif
#endif
              moved[b]--;
              who = HITTERS  /* the settle runs on that other thread */
           fi;
           t = 0;
           Settle(b);
           who = me
        :: else ->
           AddOwn(b, -1);
#if MUTANT != 2
           Settle(b)
#endif
        fi
     :: else -> skip
     fi;
     d_step { c = 0; b = 0; n++ }
  :: else -> break
  od;
  finished++
}

proctype Publisher() {
  byte r = 1, b, st, i, seq, won, k, db, last, myStamp;
  byte me = HITTERS, who = HITTERS;
  short sum, dv;
  short mine[2];
  do
  :: r <= ROUNDS ->
     if
     :: (state[0] & FREE) != 0 -> b = 0
     :: else ->
        if
        :: (state[1] & FREE) != 0 -> b = 1
        :: else -> b = 2
        fi
     fi;
     if
     :: b < 2 ->
        published[r] = 1;
        state[b] = r * SEQ;
        current = r * 2 + b;
#if MUTANT == 1
        state[b] = state[b] | RETIRED;
        current = 0;
        Barrier();
        Barrier();
#else
        current = 0;
#if MUTANT != 6
        Barrier();  /* B1 */
#endif
        state[b] = state[b] | RETIRED;
#if MUTANT != 7
        Barrier();  /* B2 */
#endif
#endif
        Settle(b)
     :: else -> skip
     fi;
     r++
  :: else -> break
  od;
  finished++
}

init {
  byte k;
  atomic {
    run Publisher();
    k = 0;
    do
    :: k < HITTERS -> run Hitter(k); run Drainer(k); k++
    :: else -> break
    od
  };
  finished == HITTERS + 1;
  /* everyone is done: every publication's share went back exactly once */
  k = 1;
  do
  :: k <= ROUNDS -> assert(given[k] == published[k]); k++
  :: else -> break
  od
}

ltl served { <> (finished == HITTERS + 1) }
