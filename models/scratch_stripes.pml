/* The stacks of scratch names (src/scratch-stripes.h), reduced to what the protocol needs:
 * one entry record E (entry memory is kept for the store's whole life, so one record that is
 * filed, removed and reused again stands for all of them), its first stack (stripe 0) and two
 * further stripes, the table shard lock, and threads that put and take without the shard lock
 * (finding E as a candidate, rightly or not, and checking it under a stripe lock) or with it.
 * A remover removes E's name by pattern (every stripe lock held, objects collected, the removed
 * mark set, E erased and kept as spare) and a creator files E again under either name.
 *
 * Checked: no invalid end state (no deadlock), and
 *  - a take returns only an object that was put under the name it asks for;
 *  - at every moment, free objects + held objects + deleted objects equals the objects made,
 *    a removed entry holds no free object (it would be lost: nobody reaches it) and every free
 *    object of E was put under the name E serves (a reuse hands none to another name);
 *  - at the end no object is held and none is left on the spare entry.
 *
 * The check (scripts/check-scratch-model.sh runs it in a scratch directory; about 3 s, 300 MB):
 *   spin -a scratch_stripes.pml && gcc -O2 -DSAFETY -DCOLLAPSE -o pan pan.c && ./pan -m100000
 */

#define STRIPES 3         /* stripe 0 (the entry's own list) and two further stripes */
#define NAMES 2           /* names 1 and 2; 0 means "no name" */
#define ROUNDS 1         /* one take and one put per worker: 4 M states, a few seconds */

byte stripeLock[STRIPES];          /* 0 free, 1 held */
byte objects[STRIPES * NAMES];     /* free objects on stripe s put under name n: [s*NAMES+n-1] */
bool spread = false;               /* the further stripes exist (state 2) */
bool removed = false;              /* E is out of the table (state 3) */
byte entryName = 1;                /* the name E serves */
bool filed = true;                 /* E is in the table under entryName */
byte shardLock = 0;

byte made = 0;
byte held = 0;
byte deleted = 0;
byte freeCount = 0;
byte running = 0;

inline lock(l) { atomic { l == 0 -> l = 1 } }
inline unlock(l) { l = 0 }

/* Every stripe lock in index order (stripe 0 first, then the further ones if spread). */
inline lockAll() {
  lock(stripeLock[0]);
  if
  :: spread -> lock(stripeLock[1]); lock(stripeLock[2])
  :: else -> skip
  fi
}
inline unlockAll() {
  if
  :: spread -> unlock(stripeLock[2]); unlock(stripeLock[1])
  :: else -> skip
  fi;
  unlock(stripeLock[0])
}

/* Whether E still serves `want`, read under one of its stripe locks. */
#define SERVES(want) (!removed && entryName == want)

/* Put one object of name `want` on stripe `s`. REQUIRES: stripe s locked, E serves want. */
inline pushOn(s, want) {
  atomic {
    objects[s * NAMES + want - 1]++;
    freeCount++;
    held--
  }
}

/* Take one object from stripe s if it has one; `got` is set to its name (0: none).
 * REQUIRES: stripe s locked and E serves `want`. */
inline takeFrom(s, want, got) {
  atomic {
    if
    :: objects[s * NAMES + 0] > 0 -> objects[s * NAMES + 0]--; got = 1
    :: objects[s * NAMES + 1] > 0 -> objects[s * NAMES + 1]--; got = 2
    :: else -> got = 0
    fi;
    if
    :: got != 0 -> assert(got == want); freeCount--; held++
    :: else -> skip
    fi
  }
}

/* The name's entry under the shard lock: E if it serves `want`, else E is filed again for
 * `want` when it is spare (reuse), else nothing can be done now (another name holds E; the
 * model has one record only, so that caller gives up the step). */
inline findOrCreate(want, ok) {
  if
  :: filed && entryName == want -> ok = true
  :: !filed ->
     lockAll();
     entryName = want;
     filed = true;
     removed = false;
     unlockAll();
     ok = true
  :: else -> ok = false
  fi
}

/* One put of a held object under `want`, by a thread whose home stripe is `home`. */
inline put(want, home) {
  bool served = false;
  /* Without the shard lock: E is the candidate (found by hash, perhaps stale). */
  if
  :: spread ->
     lock(stripeLock[home]);
     if
     :: SERVES(want) -> pushOn(home, want); served = true
     :: else -> skip
     fi;
     unlock(stripeLock[home])
  :: else ->
     lock(stripeLock[0]);
     if
     :: !spread -> skip   /* the first meeting on stripe 0 may spread the name */
     :: true -> spread = true
     fi;
     if
     :: SERVES(want) -> pushOn(0, want); served = true
     :: else -> skip
     fi;
     unlock(stripeLock[0])
  fi;
  if
  :: !served ->
     /* Under the shard lock: find or file, then push (E cannot be removed meanwhile). */
     bool ok;
     lock(shardLock);
     findOrCreate(want, ok);
     if
     :: ok ->
        if
        :: spread -> lock(stripeLock[home]); pushOn(home, want); unlock(stripeLock[home])
        :: else -> lock(stripeLock[0]); pushOn(0, want); unlock(stripeLock[0])
        fi
     :: else -> atomic { held--; deleted++ }  /* no entry for the name: the caller keeps it */
     fi;
     unlock(shardLock)
  :: else -> skip
  fi
}

/* One take under `want`: home stripe, stripe 0, the other further stripe; peeks skip stacks
 * that look empty. `got` is the name of the object taken, 0 for none. */
inline get(want, home, got) {
  got = 0;
  if
  :: spread ->
     byte other = 3 - home;
     if
     :: objects[home * NAMES] + objects[home * NAMES + 1] > 0 ->
        lock(stripeLock[home]);
        if :: SERVES(want) -> takeFrom(home, want, got) :: else -> skip fi;
        unlock(stripeLock[home])
     :: else -> skip
     fi;
     if
     :: got == 0 && objects[0] + objects[1] > 0 ->
        lock(stripeLock[0]);
        if :: SERVES(want) -> takeFrom(0, want, got) :: else -> skip fi;
        unlock(stripeLock[0])
     :: else -> skip
     fi;
     if
     :: got == 0 && objects[other * NAMES] + objects[other * NAMES + 1] > 0 ->
        lock(stripeLock[other]);
        if :: SERVES(want) -> takeFrom(other, want, got) :: else -> skip fi;
        unlock(stripeLock[other])
     :: else -> skip
     fi
  :: else ->
     lock(stripeLock[0]);
     if :: SERVES(want) -> takeFrom(0, want, got) :: else -> skip fi;
     unlock(stripeLock[0])
  fi
}

proctype Worker(byte want; byte home) {
  byte round;
  byte got;
  for (round : 1 .. ROUNDS) {
    get(want, home, got);
    if
    :: got == 0 -> atomic { made++; held++ }   /* none free: make one */
    :: else -> skip
    fi;
    put(want, home)
  }
  running--
}

/* Removal by pattern of whichever name E serves: every shard lock (one here), then every
 * stripe lock of the entry; objects collected and deleted; removed mark; erased; spare. */
proctype Remover() {
  byte s;
  lock(shardLock);
  if
  :: filed ->
     lockAll();
     atomic {
       for (s : 0 .. STRIPES - 1) {
         deleted = deleted + objects[s * NAMES] + objects[s * NAMES + 1];
         freeCount = freeCount - objects[s * NAMES] - objects[s * NAMES + 1];
         objects[s * NAMES] = 0;
         objects[s * NAMES + 1] = 0
       }
     }
     removed = true;
     unlockAll();
     filed = false
  :: else -> skip
  fi;
  unlock(shardLock);
  running--
}

init {
  atomic {
    running = 4;
    run Worker(1, 1);
    run Worker(1, 2);
    run Worker(2, 1);
    run Remover()
  }
  running == 0;
  assert(held == 0);
  assert(made == freeCount + deleted);
  assert(filed || freeCount == 0)
}

#define SUM(n) (objects[0 * NAMES + n - 1] + objects[1 * NAMES + n - 1] + objects[2 * NAMES + n - 1])

/* At every moment (the checks run at every point of every interleaving that the search
 * explores): objects are free, held or deleted, never two of these and never lost; a removed
 * entry holds no object (nobody could reach it); the free objects of E are all of the name it
 * serves (none is handed to another name after a reuse). */
active proctype Monitor() {
  assert(made == freeCount + held + deleted);
  assert(!removed || SUM(1) + SUM(2) == 0);
  assert(SUM(1) == 0 || entryName == 1);
  assert(SUM(2) == 0 || entryName == 2)
}
