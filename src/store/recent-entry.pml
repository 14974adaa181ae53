/*
 * Model of the return of an object through the entry its thread took the object out of (the
 * per-thread record of store/recent-entries.h, tried by AcquireOfObject in store/store-core.cpp),
 * against the name table that the return would read otherwise. Checked with Spin by
 * scripts/check-models.sh (safety: assertions and end states).
 *
 * The return takes the recorded entry E if, under E's lock, E holds the object and reads as
 * named (RPEntryAccess::IsNamed in store/entry-lock.h). That must mean that the object's
 * name-table element refers to E at that moment, so that the name table would have led the
 * return to E as well. The flag is written by E's holder (SetObject clears it, SetNameToEntry
 * sets it) and by any thread that makes an element stop referring to E (NameElement::DropEntry
 * in store/name-table.h, under that element's name shard lock only, without E's lock).
 *
 * What each process mirrors (objects 1..3, no object 0; entries: 1 is E, 2 another entry E2, 0
 * none):
 *  - Holder: takes E's lock, then either files an object into E (ShareAndUnlock, Put,
 *    Register in src/raw/: SetObject(o), then SetNameToEntry(f) with f the second GetObject
 *    answer, which may be another object, or no filing at all when that call throws)
 *    or deletes E's object (the expiry pass, removal, DeleteAndUnlock: SetObject(null), then the
 *    object's element erased under its name shard lock); then lets E go. A throwing filing keeps
 *    the lock in the code, for the thrower's own later calls; here the lock goes on to the
 *    other processes, which covers those calls and more.
 *  - Mover: under an object's name shard lock, points its element at E2 (the object filed
 *    under another name) or erases it (SetName, a walk's or a removal's DeleteName).
 *  - Returner: takes E's lock and notes E's object (a GetOrLock or LockThenGet hit), lets go,
 *    and later gives that object back through E: under E's lock, the check. Where it accepts
 *    E, the name table must lead there too.
 * Each name shard lock is one abstract lock; every step is sequentially consistent, as the
 * flag's relaxed accesses are under the lock orders that matter here (a holder's writes are
 * ordered with the returner's reads by E's lock; a dropper's write is a single store, seen by
 * the reader or not).
 *
 * States of E's flag (named), for E's object o:
 *  1. named: the element of o refers to E (set by SetNameToEntry(o) with o in E, under o's
 *     name shard lock and E's lock).
 *  2. not named: o's element refers to E or not; a return of o then reads the name table.
 * Moves: 1 -> 2 when E's object is stored (SetObject), when any element that refers to E drops
 * it (before the element changes); 2 -> 1 only by SetNameToEntry(o) with E holding o.
 *
 * Checked: a return accepted through E finds o's element referring to E (assertion); every
 * process ends (end states).
 * Seeded faults (spin -DMUTANT=n; scripts/check-models.sh --mutants runs them all):
 *  1 SetObject does not clear the flag: assertion (a filing cut short by a throwing second
 *    GetObject leaves E reading as named for an object whose element was never filed).
 *  2 SetNameToEntry sets the flag without comparing E's object with the one it files:
 *    assertion (a second GetObject call that answers another object).
 *  3 DropEntry clears the flag after the element stops referring to E: assertion (a return
 *    between the two steps accepts E while the name table leads elsewhere).
 *  4 the return does not read the flag: assertion (an object filed under another name since).
 */

#ifndef MUTANT
#define MUTANT 0
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif

#define NOBJ 3
#define E 1
#define E2 2

byte owner;             /* E's lock: 0 free, else the holder's id */
byte eobj = 1;          /* E's object */
bool named = true;      /* E's flag */
byte elem[NOBJ + 1];    /* the entry each object's element refers to (0: no element) */
byte shard[NOBJ + 1];   /* each object's name shard lock */

inline Lock(me) { atomic { owner == 0 -> owner = me } }
inline Unlock() { owner = 0 }
inline LockShard(o, me) { atomic { shard[o] == 0 -> shard[o] = me } }
inline UnlockShard(o) { shard[o] = 0 }

/* NameElement::DropEntry on o's element, under o's name shard lock. */
inline DropEntry(o) {
#if MUTANT == 3
  if
  :: elem[o] == E -> elem[o] = 0; named = false
  :: else -> elem[o] = 0
  fi
#else
  if
  :: elem[o] == E -> named = false
  :: else -> skip
  fi;
  elem[o] = 0
#endif
}

/* RPEntryAccess::SetObject, by E's holder. */
inline SetObject(o) {
  eobj = o;
#if MUTANT != 1
  named = false
#endif
}

/* SetNameToEntryIn(f, E), by E's holder. */
inline SetNameToEntry(f, me) {
  LockShard(f, me);
  named = false;
  if
  :: elem[f] != E -> DropEntry(f); elem[f] = E
  :: else -> skip
  fi;
#if MUTANT == 2
  named = true;
#else
  named = (eobj == f);
#endif
  UnlockShard(f)
}

proctype Holder(byte me) {
  byte round, o, f;
  for (round : 1 .. ROUNDS) {
    Lock(me);
    if
    :: /* a filing: the object stored, then the object filed (or none, when it throws) */
       if
       :: o = 1
       :: o = 2
       :: o = 3
       fi;
       SetObject(o);
       if
       :: f = o
       :: f = o % NOBJ + 1
       :: f = 0
       fi;
       if
       :: f != 0 -> SetNameToEntry(f, me)
       :: else -> skip
       fi
    :: eobj != 0 -> /* the object deleted: no object, then its element erased */
       o = eobj;
       SetObject(0);
       LockShard(o, me);
       DropEntry(o);
       UnlockShard(o)
    fi;
    Unlock()
  }
}

proctype Mover(byte me) {
  byte round, o;
  for (round : 1 .. ROUNDS) {
    if
    :: o = 1
    :: o = 2
    :: o = 3
    fi;
    LockShard(o, me);
    DropEntry(o);
    if
    :: elem[o] = E2  /* filed under another name */
    :: skip          /* erased */
    fi;
    UnlockShard(o)
  }
}

proctype Returner(byte me) {
  byte round, took;
  for (round : 1 .. ROUNDS) {
    /* the hit: the object noted as taken out of E */
    Lock(me);
    took = eobj;
    Unlock();
    if
    :: took != 0 ->
       /* the return of `took` through E */
       Lock(me);
       atomic {
#if MUTANT == 4
         if
         :: eobj == took -> assert(elem[took] == E)
         :: else -> skip
         fi
#else
         if
         :: eobj == took && named -> assert(elem[took] == E)
         :: else -> skip  /* the name table's way */
         fi
#endif
       }
       Unlock()
    :: else -> skip
    fi
  }
}

init {
  atomic {
    elem[1] = E;
    run Holder(1);
    run Mover(2);
    run Returner(3)
  }
}
