/*
 * Model of the shard lock (ShardMutex in store/shard-lock.h): one 32-bit word, 0 free, 1 held,
 * 2 held and someone may sleep on it. Checked with Spin by scripts/check-models.sh (safety:
 * mutual exclusion and end states; liveness: the ltl claim `served`).
 *
 * What each process mirrors: Thread runs ShardMutex::lock and ShardMutex::unlock twice.
 * lock: compare-and-swap 0 -> 1; (the brief spin that retries it is left out: it only
 * repeats the first try); then loop { if exchange(2) == 0 return; FutexWait(word, 2) }.
 * unlock: if exchange(0) == 2, FutexWake(word, 1). FutexWait(word, v) of
 * src/platform/futex.h blocks only while *word == v, checked atomically with going to sleep.
 *
 * States of the word:
 *  1. 0: free.
 *  2. 1: held, nobody has gone to sleep since it was taken; unlock only stores 0.
 *  3. 2: held, and a thread may sleep (or be about to): unlock stores 0 and wakes one. A
 *     woken thread takes the lock with exchange(2), not with 1, since it cannot know whether
 *     others still sleep; at worst this costs one wake-up call with nobody asleep.
 *
 * Checked: at most one holder; no thread sleeps forever (end states); every lock call
 * returns (liveness, on every execution: nothing waits by spinning in the model).
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants runs them all):
 *  1 a woken thread takes the lock with compare-and-swap 0 -> 1: Spin reports an invalid end
 *    state (with three threads a sleeper is left asleep on a free lock).
 *  2 unlock reads the word and then stores 0 (two steps, not one exchange): invalid end
 *    state (a thread that set 2 in between is never woken).
 */

#ifndef MUTANT
#define MUTANT 0
#endif

#define N 3

byte word;         /* the lock word */
bool sleeping[N + 1];
byte inside;       /* threads in the critical section */
byte done;

inline FutexWait(expected) {
  atomic {
    if
    :: word == expected -> sleeping[me] = true
    :: else -> skip
    fi
  }
  !sleeping[me]
}

inline FutexWake() {
  atomic {
    if
    :: sleeping[1] -> sleeping[1] = false
    :: sleeping[2] -> sleeping[2] = false
    :: sleeping[3] -> sleeping[3] = false
    :: else -> skip
    fi
  }
}

proctype Thread(byte me) {
  byte round, old;
#if MUTANT == 1
  bool woken;
#endif
  for (round : 1 .. 2) {
    /* lock */
    atomic {
      old = word;
      if
      :: word == 0 -> word = 1
      :: else -> skip
      fi
    }
    if
    :: old != 0 ->
#if MUTANT == 1
       woken = false;
#endif
       do
       ::
#if MUTANT == 1
          if
          :: woken ->
             atomic {
               old = word;
               if
               :: word == 0 -> word = 1
               :: else -> skip
               fi
             }
          :: else -> atomic { old = word; word = 2 }
          fi;
#else
          atomic { old = word; word = 2 };
#endif
          if
          :: old == 0 -> break
          :: else -> FutexWait(2)
          fi;
#if MUTANT == 1
          woken = true
#endif
       od
    :: else -> skip
    fi;
    atomic { inside++; assert(inside == 1) }
    inside--;
    /* unlock */
#if MUTANT == 2
    old = word;
    word = 0;
#else
    atomic { old = word; word = 0 };
#endif
    if
    :: old == 2 -> FutexWake()
    :: else -> skip
    fi
  }
  done++
}

init {
  atomic {
    run Thread(1);
    run Thread(2);
    run Thread(3)
  }
}

ltl served { <> (done == N) }
