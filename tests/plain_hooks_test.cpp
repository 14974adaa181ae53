// Hooks that the pool skips and hooks it must call. An object whose hooks are the library's
// defaults is noted as such when it is stored, and a hit, a checkout or a last give-back then
// does not call them; any object that overrides one of the hooks the pool calls on its kind,
// however it is derived, hears every call, and so does an object that a host stores in the
// entry's public field after the note was taken.
#include <gtest/gtest.h>

#include <string>

#include "store/entry-lock.h"
#include "store/plain-hooks.h"
#include "support/mocks.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using tarnix_internal::HasPlainHooks;

// The hooks an object may override.
enum Hook { kOnCheckout, kOnRelease, kOnShare, kOnUser, kIsExpired, kHooks };

struct HookCounts {
  int calls[kHooks] = {};
};

// Objects that override exactly one hook, which counts its calls.
template <class Base>
struct CountsShare : Base {
  explicit CountsShare(HookCounts* c) : counts(c) {}
  RPResult OnShare() override {
    ++counts->calls[kOnShare];
    return RP_SUCCESS;
  }
  HookCounts* counts;
};
template <class Base>
struct CountsRelease : Base {
  explicit CountsRelease(HookCounts* c) : counts(c) {}
  RPResult OnRelease() override {
    ++counts->calls[kOnRelease];
    return RP_SUCCESS;
  }
  HookCounts* counts;
};
template <class Base>
struct CountsCheckout : Base {
  explicit CountsCheckout(HookCounts* c) : counts(c) {}
  RPResult OnCheckout() override {
    ++counts->calls[kOnCheckout];
    return RP_SUCCESS;
  }
  HookCounts* counts;
};
// The same, with the pool's base second (a secondary virtual table).
struct Other {
  virtual ~Other() noexcept(false) {}
  virtual int Value() { return 1; }
  int other = 0;
};
template <class Base>
struct SecondBaseCountsShare : Other, CountsShare<Base> {
  explicit SecondBaseCountsShare(HookCounts* c) : CountsShare<Base>(c) {}
};

// Objects for the table of what counts as plain.
template <class Base>
struct PlainObject : Base {
  int payload = 0;
};
template <class Base>
struct OverridesShare : Base {
  RPResult OnShare() override { return RP_SUCCESS; }
};
template <class Base>
struct OverridesRelease : Base {
  RPResult OnRelease() override { return RP_SUCCESS; }
};
template <class Base>
struct OverridesCheckout : Base {
  RPResult OnCheckout() override { return RP_SUCCESS; }
};
template <class Base>
struct OverridesUserAndExpiry : Base {
  RPResult OnUser() override { return RP_FAILURE; }
  bool IsExpired(TimeValue /*now*/) override { return true; }
};
// The pool's base second, so the pointer the pool keeps is to a subobject with a secondary
// virtual table; and a virtual base, reached through a table of its own.
template <class Base>
struct SecondBasePlain : Other, Base {};
template <class Base>
struct SecondBaseShare : Other, Base {
  RPResult OnShare() override { return RP_SUCCESS; }
};
template <class Base>
struct SecondBaseCheckout : Other, Base {
  RPResult OnCheckout() override { return RP_SUCCESS; }
};
template <class Base>
struct VirtualBasePlain : virtual Base {};
template <class Base>
struct VirtualBaseRelease : virtual Base {
  RPResult OnRelease() override { return RP_SUCCESS; }
};
template <class Base>
struct VirtualBaseCheckout : virtual Base {
  RPResult OnCheckout() override { return RP_SUCCESS; }
};

#ifdef TARNIX_PLAIN_HOOKS_KNOWN_ABI
constexpr bool kKnownAbi = true;
#else
constexpr bool kKnownAbi = false;
#endif

// Makes an object of class Object and asks whether it is plain as a Poolable.
template <class Poolable, class Object>
bool IsPlain() {
  Object object;
  return HasPlainHooks(static_cast<Poolable*>(&object));
}

struct Case {
  const char* what;
  bool readOnlyPlain;
  bool uniquePlain;
  bool (*readOnly)();
  bool (*unique)();
};

template <template <class> class Object>
Case MakeCase(const char* what, bool readOnlyPlain, bool uniquePlain) {
  return {what, readOnlyPlain, uniquePlain, &IsPlain<ReadOnlyPoolable, Object<ReadOnlyPoolable>>,
          &IsPlain<RWUniquePoolable, Object<RWUniquePoolable>>};
}

TEST(PlainHooksTest, DefaultsAreFoundExactlyForEachKind) {
  // Read-only objects are plain only with both OnShare and OnRelease the defaults; exclusive
  // ones with OnCheckout. Hooks the pool never calls on the kind do not matter.
  const Case cases[] = {
      MakeCase<PlainObject>("no override", true, true),
      MakeCase<OverridesShare>("OnShare", false, true),
      MakeCase<OverridesRelease>("OnRelease", false, true),
      MakeCase<OverridesCheckout>("OnCheckout", true, false),
      MakeCase<OverridesUserAndExpiry>("OnUser and IsExpired", true, true),
      MakeCase<SecondBasePlain>("second base, no override", true, true),
      MakeCase<SecondBaseShare>("second base, OnShare", false, true),
      MakeCase<SecondBaseCheckout>("second base, OnCheckout", true, false),
      MakeCase<VirtualBasePlain>("virtual base, no override", true, true),
      MakeCase<VirtualBaseRelease>("virtual base, OnRelease", false, true),
      MakeCase<VirtualBaseCheckout>("virtual base, OnCheckout", true, false),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Under another table layout nothing is plain, and every hook is called.
    EXPECT_EQ(c.readOnly(), kKnownAbi && c.readOnlyPlain);
    EXPECT_EQ(c.unique(), kKnownAbi && c.uniquePlain);
  }
  EXPECT_FALSE(HasPlainHooks(static_cast<ReadOnlyPoolable*>(nullptr)));
  EXPECT_FALSE(HasPlainHooks(static_cast<RWUniquePoolable*>(nullptr)));
}

// Every hook the pool calls on a read-only object, through each operation that calls one:
// ShareAndUnlock and a hit (OnShare), ForgetAndAge of the last share (OnRelease); Put and
// Forget call none.
void RunReadOnlyScript(ResourcePool& pool, ReadOnlyPoolable* built, ReadOnlyPoolable* put) {
  ReadOnlyHolder spec;
  ASSERT_EQ(pool.GetOrLock(spec, "built"), RP_NOT_PRESENT);
  spec.Hold(built);
  ASSERT_EQ(pool.ShareAndUnlock(spec, "built"), RP_SUCCESS);
  ReadOnlyHolder second;
  ASSERT_EQ(pool.GetOrLock(second, "built"), RP_SUCCESS);
  ASSERT_EQ(pool.Forget(second), RP_SUCCESS);
  ASSERT_EQ(pool.ForgetAndAge(spec), RP_SUCCESS);

  ReadOnlyHolder deposit(put);
  ASSERT_EQ(pool.Put(deposit, "put"), RP_SUCCESS);
  ASSERT_EQ(pool.GetOrLock(deposit, "put"), RP_SUCCESS);
  ASSERT_EQ(pool.ForgetAndAge(deposit), RP_SUCCESS);
}

// LockThenGet hits (OnCheckout) on an object that Register filed.
void RunUniqueScript(ResourcePool& pool, RWUniquePoolable* object) {
  UniqueHolder spec;
  ASSERT_EQ(pool.LockThenGet(spec, "unique"), RP_NOT_PRESENT);
  spec.Hold(object);
  ASSERT_EQ(pool.Register(spec, "unique"), RP_SUCCESS);
  ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pool.LockThenGet(spec, "unique"), RP_SUCCESS);
    ASSERT_EQ(spec.held(), object);
    ASSERT_EQ(pool.ReturnAndUnlock(spec), RP_SUCCESS);
  }
}

template <template <class> class Counting>
void ExpectEveryCall(Hook hook, int readOnlyCalls, int uniqueCalls) {
  HookCounts readOnly;
  HookCounts unique;
  {
    ResourcePool pool;
    RunReadOnlyScript(pool, new Counting<ReadOnlyPoolable>(&readOnly),
                      new Counting<ReadOnlyPoolable>(&readOnly));
    RunUniqueScript(pool, new Counting<RWUniquePoolable>(&unique));
  }
  EXPECT_EQ(readOnly.calls[hook], readOnlyCalls);
  EXPECT_EQ(unique.calls[hook], uniqueCalls);
}

TEST(PlainHooksTest, AnObjectThatOverridesOneHookHearsEveryCallOfIt) {
  // Read-only: OnShare at ShareAndUnlock, the hit on "built" and the hit on "put"; OnRelease
  // at each name's last share. Exclusive: OnCheckout at each of the two hits.
  {
    SCOPED_TRACE("OnShare");
    ExpectEveryCall<CountsShare>(kOnShare, 3, 0);
  }
  {
    SCOPED_TRACE("OnShare, second base");
    ExpectEveryCall<SecondBaseCountsShare>(kOnShare, 3, 0);
  }
  {
    SCOPED_TRACE("OnRelease");
    ExpectEveryCall<CountsRelease>(kOnRelease, 2, 0);
  }
  {
    SCOPED_TRACE("OnCheckout");
    ExpectEveryCall<CountsCheckout>(kOnCheckout, 0, 2);
  }
}

// An object whose OnShare (or OnCheckout) stores another object in its entry's public field,
// as a host holding the entry may; `next` is what it stores.
template <class Base>
class Replacing : public Base {
 public:
  Replacing(HookCounts* counts, decltype(RPReadOnlyPoolEntry::object)* field,
            ReadOnlyPoolable* next)
      : counts_(counts), readOnlyField_(field), readOnlyNext_(next) {}
  Replacing(HookCounts* counts, decltype(RPRWUniquePoolEntry::object)* field,
            RWUniquePoolable* next)
      : counts_(counts), uniqueField_(field), uniqueNext_(next) {}
  RPResult OnShare() override {
    ++counts_->calls[kOnShare];
    if (readOnlyField_ != nullptr) *readOnlyField_ = readOnlyNext_;
    return RP_SUCCESS;
  }
  RPResult OnCheckout() override {
    ++counts_->calls[kOnCheckout];
    if (uniqueField_ != nullptr) *uniqueField_ = uniqueNext_;
    return RP_SUCCESS;
  }

 private:
  HookCounts* counts_;
  ReadOnlyPoolable** readOnlyField_ = nullptr;
  ReadOnlyPoolable* readOnlyNext_ = nullptr;
  RWUniquePoolable** uniqueField_ = nullptr;
  RWUniquePoolable* uniqueNext_ = nullptr;
};

TEST(PlainHooksTest, AnObjectStoredThroughThePublicFieldHasItsOwnHooksCalled) {
  // The note names the object it was taken for: replacing the object, from a hook or between
  // operations, with one that overrides the hooks has those called; storing back the noted
  // object skips them again.
  auto* entry = new RPReadOnlyPoolEntry;
  PlainObject<ReadOnlyPoolable> plain;
  HookCounts first;
  HookCounts second;
  Replacing<ReadOnlyPoolable> replaced(&second, nullptr, static_cast<ReadOnlyPoolable*>(nullptr));
  Replacing<ReadOnlyPoolable> replacing(&first, &entry->object, &replaced);

  RPEntryAccess::SetObject(entry, &plain);
  EXPECT_EQ(RPEntryAccess::HooksArePlain(entry), kKnownAbi);
  RPEntryAccess::RunOnShare(entry);

  entry->object = &replacing;  // a host's own store
  EXPECT_FALSE(RPEntryAccess::HooksArePlain(entry));
  RPEntryAccess::RunOnShare(entry);  // stores `replaced` from inside the hook
  EXPECT_EQ(first.calls[kOnShare], 1);
  ASSERT_EQ(entry->object, &replaced);
  RPEntryAccess::RunOnShare(entry);
  RPEntryAccess::RunOnRelease(entry);  // the defaults of `replaced`, called, not skipped
  EXPECT_EQ(second.calls[kOnShare], 1);

  entry->object = &plain;
  EXPECT_EQ(RPEntryAccess::HooksArePlain(entry), kKnownAbi);
  // A store through the library takes a new note: the overriding object is never plain.
  RPEntryAccess::SetObject(entry, &replacing);
  EXPECT_FALSE(RPEntryAccess::HooksArePlain(entry));
  entry->object = &plain;
  EXPECT_FALSE(RPEntryAccess::HooksArePlain(entry));  // not the object noted last
  RPEntryAccess::SetObject(entry, nullptr);
  delete entry;

  auto* exclusive = new RPRWUniquePoolEntry;
  PlainObject<RWUniquePoolable> plainUnique;
  HookCounts unique;
  Replacing<RWUniquePoolable> last(&unique, nullptr, static_cast<RWUniquePoolable*>(nullptr));
  Replacing<RWUniquePoolable> checkout(&unique, &exclusive->object, &last);
  RPEntryAccess::SetObject(exclusive, &plainUnique);
  RPEntryAccess::RunOnCheckout(exclusive);
  exclusive->object = &checkout;
  RPEntryAccess::RunOnCheckout(exclusive);  // counts, and stores `last`
  RPEntryAccess::RunOnCheckout(exclusive);  // counts again
  EXPECT_EQ(unique.calls[kOnCheckout], 2);
  EXPECT_EQ(exclusive->object, &last);
  RPEntryAccess::SetObject(exclusive, nullptr);
  delete exclusive;
}

}  // namespace
}  // namespace tarnix_test
