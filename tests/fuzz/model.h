// An executable model of what one thread observes of a ResourcePool: result codes, the calls
// made on specs and objects in their order, log messages, the contents report, and which
// objects are alive and who owns them. Plain maps, no locks: with one thread nothing ever
// waits (a thread that holds a name acquires it again at once), so an entry lock is only a
// flag saying that this thread holds it.
//
// Objects and specs are small integers. Object 0 is the null pointer; the name table is keyed
// by object id exactly as the pool keys it by address, so the null address is one key shared
// by every kind.
//
// The fuzz target drives this model and the real pool with the same operations and compares
// them after every step (pool_fuzzer.cpp).
#ifndef TARNIX_TESTS_FUZZ_MODEL_H_
#define TARNIX_TESTS_FUZZ_MODEL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnix/platform.h"

namespace tarnix_model {

using ObjectId = int;
constexpr ObjectId kNull = 0;

// A name or pattern as a caller passes it; nullopt is the null pointer.
using Name = std::optional<std::string>;

enum class Kind { kReadOnly, kUnique, kScratch };

// Who is responsible for deleting an object.
enum class Owner {
  kCaller,   // the caller's: never handed in, taken out again (scratch) or replaced in its entry
  kPool,     // filed in an entry or stacked: the pool deletes it
  kDeleted,  // gone
  kForeign,  // the caller's, and never to be handed in (stands for an object the pool never saw)
};

// A call the pool makes on a spec or on an object.
enum class Call {
  kSetObject,
  kCreateObject,
  kDetachObject,
  kRejectObject,
  kGetObject,
  kOnCheckout,
  kOnRelease,
  kOnShare,
  kIsExpired,
  kDestroyed,
};

struct Event {
  Call call;
  int who;           // spec id for spec operations, object id for hooks and the destructor
  ObjectId object;   // SetObject: the object handed over; GetObject: the object returned
  std::string text;  // CreateObject: its argument ("<null>" for a null one)

  friend bool operator==(const Event& a, const Event& b) {
    return a.call == b.call && a.who == b.who && a.object == b.object && a.text == b.text;
  }
  friend bool operator!=(const Event& a, const Event& b) { return !(a == b); }
};

struct LogLine {
  TRCLogLevel level;
  std::string origin;  // "" for report lines, which have none
  std::string message;

  friend bool operator==(const LogLine& a, const LogLine& b) {
    return a.level == b.level && a.origin == b.origin && a.message == b.message;
  }
  friend bool operator!=(const LogLine& a, const LogLine& b) { return !(a == b); }
};

std::string Describe(const Event& event);
std::string Describe(const LogLine& line);

// Names compare as unsigned bytes over their common length; on a common prefix the shorter
// name comes first.
struct ByteOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

class PoolModel {
 public:
  // Result codes, spelled out here so that the model does not lean on the library's header.
  static constexpr int kSuccess = 0;
  static constexpr int kNotPresent = 1;
  static constexpr int kUnavailable = 4;
  static constexpr int kEmpty = 6;
  static constexpr int kFailure = 7;

  // `createLimit`: how many objects CreateObject may make in all; after that it makes none.
  explicit PoolModel(int specs, int createLimit);

  // Objects get the ids 1, 2, 3, ... in the order of creation, CreateObject's included.
  ObjectId AddObject(Kind kind, Owner owner);
  Kind KindOf(ObjectId id) const { return objects_.at(id).kind; }
  Owner OwnerOf(ObjectId id) const { return objects_.at(id).owner; }
  int ObjectCount() const { return static_cast<int>(objects_.size()); }
  void SetExpired(ObjectId id, bool expired) { objects_.at(id).expired = expired; }

  // What a spec refers to. Loading a spec is the caller's own doing: no event.
  ObjectId SpecObject(int spec) const { return specs_.at(spec); }
  void LoadSpec(int spec, ObjectId id) { specs_.at(spec) = id; }
  // A spec left referring to a deleted object must drop it without using it.
  void DropDeletedFromSpecs();

  // Whether the caller may make this call: it must never hand in an object that is already
  // the pool's (or one that stands for a foreign object), unless it hands the entry's own
  // object back to the same entry. Calls that the pool refuses hand nothing in.
  bool MayShareAndUnlockOrPut(int spec, const Name& name) const;
  bool MayRegister(int spec, const Name& name) const;
  bool MayPutScratch(int spec, const Name& name) const;

  // Read-only resources.
  int GetOrLock(int spec, const Name& name);
  int ShareAndUnlock(int spec, const Name& name);
  int RemoveLock(const Name& name);
  int Put(int spec, const Name& name);
  int Forget(int spec);
  int ForgetAndAge(int spec);
  int ForgetAndDelete(int spec);
  int Forget(const Name& name);
  bool DeleteReadOnlyMatching(const Name& pattern);

  // Exclusive resources.
  int LockThenGet(int spec, const Name& name);
  int Register(int spec, const Name& name);
  int ReturnAndUnlock(int spec);

  // Scratch resources.
  int PutScratch(int spec, const Name& name);
  int GetScratch(int spec, const Name& name);
  void DeleteRWScratchMatching(const Name& pattern);
  // PersonalResourcePool::GetOrCreate.
  int GetOrCreate(const Name& argument, int spec, const Name& name);

  // The lines that ReportContents writes now.
  std::vector<LogLine> Report() const;
  // Destroying the pool: every object still filed or stacked is deleted.
  void Teardown();

  // Makes the n-th spec operation, hook or destructor call from now on throw Thrown (n >= 1),
  // once; Disarm cancels it. The model's steps change its state in the documented order, so
  // a call that throws leaves the state exactly as far as the operation had got.
  struct Thrown {};
  void Arm(int n) { countdown_ = n; }
  void Disarm() { countdown_ = 0; }

  // What the calls since the last Clear should have done.
  const std::vector<Event>& events() const { return events_; }
  const std::vector<LogLine>& log() const { return log_; }
  void Clear() {
    events_.clear();
    log_.clear();
  }

 private:
  struct ObjectState {
    Kind kind;
    Owner owner;
    bool expired = false;
  };
  struct ReadOnlyEntry {
    ObjectId object = kNull;
    int32_t shares = 0;
    bool held = false;  // this thread holds the entry lock
  };
  struct UniqueEntry {
    ObjectId object = kNull;
    bool held = false;
  };
  using ReadOnlyTable = std::map<std::string, ReadOnlyEntry, ByteOrder>;
  using UniqueTable = std::map<std::string, UniqueEntry, ByteOrder>;
  // The back of each vector is the top of the stack.
  using ScratchTable = std::map<std::string, std::vector<ObjectId>, ByteOrder>;

  void Emit(Call call, int who, ObjectId object = kNull, std::string text = std::string());
  void Log(TRCLogLevel level, const char* origin, const char* message);
  void Error(const char* origin, const char* message) {
    Log(TRCLogLevel::NonFatalError, origin, message);
  }
  void Warning(const char* origin, const char* message) {
    Log(TRCLogLevel::Warning, origin, message);
  }

  // Spec operations and hooks, as the pool calls them.
  ObjectId SpecGet(int spec);
  void SpecSet(int spec, ObjectId id);
  void SpecDetach(int spec);

  // The name table: the name of an object, filing an unknown one under "".
  std::string NameOf(ObjectId id);
  // Custody moves when an entry's object is replaced: the new object is the pool's, the one
  // it replaces (if another) is no longer referred to by anything in the pool.
  void Replace(ObjectId old, ObjectId now);
  bool MayHandIn(ObjectId id, ObjectId entryObject) const;

  ReadOnlyEntry& AcquireReadOnly(const std::string& name);
  UniqueEntry& AcquireUnique(const std::string& name);
  // Deletes the entry's object (its name erased first) and the entry.
  void DestroyReadOnly(ReadOnlyTable::iterator it);
  void ExpiryPass();
  // The common part of Forget(spec), ForgetAndAge and ForgetAndDelete, up to the match.
  enum class Match { kMatched, kNoObject, kDifferent };
  Match MatchReturned(int spec, ReadOnlyEntry& entry);

  std::map<ObjectId, ObjectState> objects_;
  std::vector<ObjectId> specs_;
  int createLimit_;
  int created_ = 0;
  int countdown_ = 0;

  ReadOnlyTable readOnly_;
  UniqueTable unique_;
  ScratchTable scratch_;
  std::map<ObjectId, std::string> names_;

  std::vector<Event> events_;
  std::vector<LogLine> log_;
};

}  // namespace tarnix_model

#endif  // TARNIX_TESTS_FUZZ_MODEL_H_
