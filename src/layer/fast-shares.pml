/*
 * Model of the fast shared hits (src/layer/fast-shares.h, fast-shares.cpp): one name's two
 * banks and SLOTS count slots; HITTERS threads hit, hold and give back leases while a
 * publisher publishes and retires the name ROUNDS times. Every Promela statement is one
 * step and every interleaving is explored, which is what the sequentially consistent atomics
 * of the code give. Checked with Spin by scripts/check-models.sh (safety: no lease of a
 * publication whose raw share went back, each publication's share goes back exactly once,
 * and every retired one's does once everyone is done; liveness: the ltl claim `served`).
 *
 * What each process mirrors:
 *  Hitter: FastShares::Hit (load current; add 1 to its slot's count of the bank; load current
 *    again: equal, it holds a lease, else it takes its 1 off and settles), then the lease's
 *    give-back (FastShares::Release: its 1 off the same slot, then Settle).
 *  Publisher: Publish (a free bank gets the next seq, then current names it) and Retire
 *    (current = 0, then kRetired into the state, then Settle), ROUNDS times; a round finds no
 *    free bank while both wait for leases, and publishes nothing then.
 *  Settle: loads the state; retired and not done: sums the counts slot by slot (one step
 *    each), and at 0 swaps the state it loaded for state | kDone; the winner gives the share
 *    back (given[seq]++) and frees the bank.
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
 *  6 (-DIDLE) a give-back stamps its end after it takes its count off: the settler may read
 *    the stamps before the last lease's end is there, and tell the box an earlier idle start.
 *  7 (-DIDLE) the stamp is a plain load and store, not a compare-and-swap that keeps the
 *    later time: two give-backs on one slot may leave the earlier end.
 *
 * Idle time: each give-back reads the clock (tick, a logical time that only rises), stamps
 * its slot with the later of the slot's stamp and its time, then takes its count off; the
 * settler whose swap succeeds reads every slot's stamp (what FastShares::LastEnd tells the
 * box) and checks it is no earlier than the end of any lease of that publication (ends[seq],
 * a ghost kept by the give-backs). The expiry pass that unpublishes an idle object is one more
 * retirer with the Publisher's steps, under the same mutex, so the Publisher stands for it.
 * -DIDLE adds the clock, checked with both hitters on one slot (-DSLOTS=1) and two rounds:
 * the clock multiplies the states.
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

#define RETIRED 1
#define DONE 2
#define FREE 4
#define SEQ 8          /* state = seq * SEQ + flags */

byte current;                  /* 0, or seq * 2 + bank */
byte state[2] = DONE | FREE;
short count[2 * SLOTS];        /* bank * SLOTS + slot */
byte published[ROUNDS + 1];    /* 1: publication seq was made */
byte given[ROUNDS + 1];        /* times publication seq's raw share went back */
byte holding[ROUNDS + 1];      /* leases of publication seq out now */
byte finished;                 /* processes that ended */
byte tick;                     /* the clock */
byte stamp[SLOTS];             /* the slots' stamps of the last end */
byte ends[ROUNDS + 1];         /* ghost: the latest end of a lease of publication seq */

inline Settle(b) {
  st = state[b];
  if
  :: (st & RETIRED) != 0 && (st & DONE) == 0 ->
     sum = 0;
     i = 0;
     do
     :: i < SLOTS -> sum = sum + count[b * SLOTS + i]; i++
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
           last = 0;
           i = 0;
           do
           :: i < SLOTS -> if :: stamp[i] > last -> last = stamp[i] :: else -> skip fi; i++
           :: else -> break
           od;
           assert(last >= ends[seq]);
#endif
           given[seq]++;
           assert(given[seq] == 1);
           state[b] = st | DONE | FREE
        :: else -> skip
        fi
     :: else -> skip
     fi
  :: else -> skip
  fi
}

proctype Hitter(byte slot) {
  byte c, b, st, sum, i, seq, won, n, last, t;
  do
  :: n < HITS ->
     c = current;
     if
     :: c != 0 ->
        b = c % 2;
        count[b * SLOTS + slot]++;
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
           /* the give-back: its end's time, the stamp, then the count off */
#ifndef IDLE
           holding[c / 2]--;
           count[b * SLOTS + slot]--;
#else
           atomic {
             tick++;
             t = tick;
             if :: t > ends[c / 2] -> ends[c / 2] = t :: else -> skip fi
           };
           holding[c / 2]--;
#if MUTANT == 6
           count[b * SLOTS + slot]--;
           if :: stamp[slot] < t -> stamp[slot] = t :: else -> skip fi;
#elif MUTANT == 7
           st = stamp[slot];
           if :: st < t -> stamp[slot] = t :: else -> skip fi;
           count[b * SLOTS + slot]--;
#else
           atomic { if :: stamp[slot] < t -> stamp[slot] = t :: else -> skip fi };
           count[b * SLOTS + slot]--;
#endif
#endif
           Settle(b)
        :: else ->
           count[b * SLOTS + slot]--;
#if MUTANT != 2
           Settle(b)
#endif
        fi
     :: else -> skip
     fi;
     n++
  :: else -> break
  od;
  finished++
}

proctype Publisher() {
  byte r = 1, b, st, sum, i, seq, won, last;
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
#else
        current = 0;
        state[b] = state[b] | RETIRED;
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
    :: k < HITTERS -> run Hitter(k % SLOTS); k++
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
