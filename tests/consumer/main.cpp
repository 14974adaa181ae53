// Uses an installed tarnix the way a host does: every public header, one exclusive cycle on a
// pool (build and register the object, return it, take it again through a personal handle),
// a refused request whose message reaches an installed log sink, the typed layer (a built
// share and a checkout over the same raw pool type), and the identity registry.
// Exits 0 when everything answered as expected.
#include <tarnix/personal-resource-pool.h>
#include <tarnix/platform.h>
#include <tarnix/pool.h>
#include <tarnix/resource-pool-opaque.h>
#include <tarnix/resource-pool.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Failed checks so far; main returns 1 if this is anything but zero.
int g_failures = 0;

// Counts a failure and carries on, so one run reports every check that fails rather than stopping
// at the first.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++g_failures;
  }
}

// The destructor adds one to an int that the creator owns, so that int must outlive the object. In
// main it is declared outside the pool's block and can still be read once the pool is gone.
class Counter : public RWUniquePoolable {
 public:
  explicit Counter(int* deletions) : deletions_(deletions) {}
  ~Counter() override { ++*deletions_; }
  RPResult OnCheckout() override {
    ++checkouts;
    return RP_SUCCESS;
  }
  int checkouts = 0;
  int value = 0;

 private:
  int* deletions_;
};

// Borrows its object: detaching only clears the pointer, and nothing here deletes it, so a spec
// can go out of scope without touching the object.
class CounterSpec : public RPRWUniquePoolableSpec {
 public:
  RPResult SetObject(RWUniquePoolable* object) override {
    object_ = object;
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    object_ = nullptr;
    return RP_SUCCESS;
  }
  RWUniquePoolable* GetObject() override { return object_; }

 private:
  RWUniquePoolable* object_ = nullptr;
};

struct Messages {
  int count = 0;
  // Holds a copy of the text, cut to 127 characters plus the terminator by the snprintf in
  // RecordMessage.
  char last[128] = "";
};

void RecordMessage(const TRCLogRecord& record, void* context) {
  auto* messages = static_cast<Messages*>(context);
  ++messages->count;
  std::snprintf(messages->last, sizeof messages->last, "%s", record.message);
}

void FindPool(const OventaLibraryInfo& info, void* context) {
  // strcmp needs an exact match, so the trailing space is part of the name looked for.
  if (std::strcmp(info.name, "libtarnix.so ") == 0) ++*static_cast<int*>(context);
}

}  // namespace

int main() {
  int deletions = 0;
  Counter* counter = new Counter(&deletions);
  {
    ResourcePool pool;
    CounterSpec spec;
    Check(pool.LockThenGet(spec, "counter") == RP_NOT_PRESENT, "first LockThenGet: not present");
    spec.SetObject(counter);
    Check(pool.Register(spec, "counter") == RP_SUCCESS, "Register");
    // Written between Register and ReturnAndUnlock; the second cycle expects to read 42 back.
    static_cast<Counter*>(spec.GetObject())->value = 42;
    Check(pool.ReturnAndUnlock(spec) == RP_SUCCESS, "ReturnAndUnlock");
    Check(spec.GetObject() == nullptr, "the spec is detached after ReturnAndUnlock");

    PersonalResourcePool personal(pool);
    CounterSpec again;
    Check(personal.LockThenGet(again, "counter") == RP_SUCCESS, "second LockThenGet: success");
    Check(again.GetObject() == counter, "the pool hands back the registered object");
    // Two cycles but one OnCheckout: the count of 1 shows that registering a new object does not
    // call the hook, while taking it again does.
    Check(counter->value == 42 && counter->checkouts == 1, "object state and one OnCheckout");
    Check(personal.ReturnAndUnlock(again) == RP_SUCCESS, "second ReturnAndUnlock");

    Messages messages;
    TRCSetLogSink(&RecordMessage, &messages);
    Check(pool.LockThenGet(spec, nullptr) == RP_UNAVAILABLE, "a null name is refused");
    // The sink was given the address of a local, so it is removed before messages goes out of
    // scope.
    TRCSetLogSink(nullptr, nullptr);
    Check(messages.count == 1 && std::strcmp(messages.last, "Invalid NULL resource key.") == 0,
          "the refusal is logged to the installed sink");
    Check(deletions == 0, "the pool keeps its object while it lives");
  }
  Check(deletions == 1, "the pool deletes its object once when destroyed");

  {
    tarnix::Pool layer;
    auto greeting = layer.Share<std::string>("greeting", [] { return std::string("hello"); });
    Check(*greeting == "hello", "the layer builds a shared object");
    auto number = layer.CheckOut<int>("number", [] { return 7; });
    Check(*number == 7, "the layer checks an object out");
    try {
      // The name already holds a std::string, so asking for an int must throw. The cast discards
      // the [[nodiscard]] lease on purpose, and the next line runs only if nothing was thrown.
      static_cast<void>(layer.Share<int>("greeting", [] { return 0; }));
      Check(false, "a type mismatch throws");
    } catch (const tarnix::PoolError& e) {
      Check(e.code() == tarnix::Errc::kTypeMismatch, "a type mismatch throws kTypeMismatch");
    }
  }

  int pool_records = 0;
  OventaListLibraries(&FindPool, &pool_records);
  // 0 would mean that the record is missing, 2 that it is listed twice.
  Check(pool_records == 1, "the pool library's identity record is listed once");
  Check(NO_OWNER == -1, "NO_OWNER");

  if (g_failures == 0) std::printf("consumer: ok\n");
  return g_failures == 0 ? 0 : 1;
}
