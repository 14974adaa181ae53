/*
 * Predicts, with no real objects or locks, what a resource pool answers to each call: the result
 * code, the events seen by specs and objects in order, and the lines logged. Objects are ids whose
 * owner is kept in objects_, specs are slots holding an id, and shared, unique and scratch
 * resources sit in three tables by name. Most calls take an entry, marking it held, read or change
 * a spec through SpecGet, SpecSet and SpecDetach, and move ownership between pool and caller.
 * Every event goes through Emit, which can throw at a chosen one, so the order of state changes
 * around it is part of the prediction. The May functions look at the state before a call and
 * change nothing.
 */
#include "model.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace tarnix_model {

namespace {

constexpr char kNullKey[] = "Invalid NULL resource key.";
constexpr char kPresent[] = "Object present when pointer should be null.\n";
constexpr char kPointerPresent[] = "Object pointer present when pointer should be null.\n";
constexpr char kCheckedOut[] = "Can't overwrite checked-out resource.\n";
constexpr char kNonexistent[] = "Can't return nonexistent resource.\n";
constexpr char kDifferent[] = "Can't return different resource than checked out.\n";
constexpr char kMoved[] = "Object at different address when returned.\n";

// A plain substring test: "doc" selects "my-doc-2", and an empty pattern is found at position 0,
// so it selects every name.
bool Contains(const std::string& name, const std::string& pattern) {
  return name.find(pattern) != std::string::npos;
}

const char* CallName(Call call) {
  switch (call) {
    case Call::kSetObject:
      return "SetObject";
    case Call::kCreateObject:
      return "CreateObject";
    case Call::kDetachObject:
      return "DetachObject";
    case Call::kRejectObject:
      return "RejectObject";
    case Call::kGetObject:
      return "GetObject";
    case Call::kOnCheckout:
      return "OnCheckout";
    case Call::kOnRelease:
      return "OnRelease";
    case Call::kOnShare:
      return "OnShare";
    case Call::kIsExpired:
      return "IsExpired";
    case Call::kDestroyed:
      return "~object";
  }
  return "?";
}

// Tells how to read an event's who: for these five calls it is the index of a spec, for the others
// the id of an object.
bool IsSpecCall(Call call) {
  return call == Call::kSetObject || call == Call::kCreateObject || call == Call::kDetachObject ||
         call == Call::kRejectObject || call == Call::kGetObject;
}

// Short, printable: long names are shown by their length and first bytes.
std::string Printable(const std::string& text) {
  std::string out;
  const size_t shown = std::min<size_t>(text.size(), 48);
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, so that a byte such as 0xe9 shifts to index 14 of kHex and prints as \xe9; a
    // negative char would index before the table.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace

std::string Describe(const Event& event) {
  std::string out = CallName(event.call);
  out += IsSpecCall(event.call) ? " spec " : " object ";
  out += std::to_string(event.who);
  if (event.call == Call::kSetObject || event.call == Call::kGetObject) {
    out += " -> " + std::to_string(event.object);
  }
  if (event.call == Call::kCreateObject) out += " \"" + Printable(event.text) + "\"";
  return out;
}

std::string Describe(const LogLine& line) {
  // Indexed by the numeric value of the level, so the order here must follow that of TRCLogLevel.
  static const char* const kLevels[] = {"fatal", "error", "warning", "app"};
  return std::string(kLevels[static_cast<int>(line.level)]) + " \"" + Printable(line.origin) +
         "\": \"" + Printable(line.message) + "\"";
}

// Orders names by unsigned bytes, and a prefix before the longer name: "a" comes before "ab", and
// a byte of 0x80 after "z".
bool ByteOrder::operator()(const std::string& a, const std::string& b) const {
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);  // unsigned bytes
  if (order != 0) return order < 0;
  return a.size() < b.size();
}

PoolModel::PoolModel(int specs, int createLimit)
    : specs_(static_cast<size_t>(specs), kNull), createLimit_(createLimit) {}

// Ids start at 1 and follow the size of objects_. Deleted objects therefore keep their record,
// marked kDeleted; erasing one would make a later id repeat an existing one.
ObjectId PoolModel::AddObject(Kind kind, Owner owner) {
  const ObjectId id = static_cast<ObjectId>(objects_.size()) + 1;
  objects_.emplace(id, ObjectState{kind, owner});
  return id;
}

// Empties the specs that still refer to a deleted object, as ForgetAndDelete leaves them after the
// last share.
void PoolModel::DropDeletedFromSpecs() {
  for (ObjectId& id : specs_) {
    if (id != kNull && objects_.at(id).owner == Owner::kDeleted) id = kNull;
  }
}

// --- Events and messages ---

void PoolModel::Emit(Call call, int who, ObjectId object, std::string text) {
  events_.push_back(Event{call, who, object, std::move(text)});
  // The event is recorded before the throw, so the trace includes the call that threw. With
  // countdown_ at 3, two events pass and the third throws; the count is then 0, which means no
  // further throws until it is set again.
  if (countdown_ > 0 && --countdown_ == 0) throw Thrown{};
}

void PoolModel::Log(TRCLogLevel level, const char* origin, const char* message) {
  log_.push_back(LogLine{level, origin, message});
}

ObjectId PoolModel::SpecGet(int spec) {
  const ObjectId id = specs_.at(spec);
  Emit(Call::kGetObject, spec, id);
  return id;
}

void PoolModel::SpecSet(int spec, ObjectId id) {
  // The event comes before the change, here and in SpecDetach: if it throws, the spec still holds
  // what it held before.
  Emit(Call::kSetObject, spec, id);
  specs_.at(spec) = id;
}

void PoolModel::SpecDetach(int spec) {
  Emit(Call::kDetachObject, spec);
  specs_.at(spec) = kNull;
}

// --- Custody ---

std::string PoolModel::NameOf(ObjectId id) { return names_[id]; }

// Moves ownership when an entry's object changes: the old one goes back to the caller, undeleted,
// and the new one belongs to the pool. Registering the same object again must not pass it to the
// caller, hence the comparison.
void PoolModel::Replace(ObjectId old, ObjectId now) {
  if (old != kNull && old != now) objects_.at(old).owner = Owner::kCaller;
  if (now != kNull) objects_.at(now).owner = Owner::kPool;
}

// An object may enter an entry if it is null, already that entry's own, or owned by the caller.
// This refuses deleted objects and those the pool holds elsewhere, which would otherwise be owned,
// and later destroyed, twice.
bool PoolModel::MayHandIn(ObjectId id, ObjectId entryObject) const {
  if (id == kNull || id == entryObject) return true;
  return objects_.at(id).owner == Owner::kCaller;
}

bool PoolModel::MayShareAndUnlockOrPut(int spec, const Name& name) const {
  if (!name) return true;
  // A find, not operator[], so that asking leaves no empty entry behind.
  auto it = readOnly_.find(*name);
  if (it == readOnly_.end()) return MayHandIn(specs_.at(spec), kNull);
  if (it->second.shares != 0) return true;  // refused: nothing is handed in
  return MayHandIn(specs_.at(spec), it->second.object);
}

bool PoolModel::MayRegister(int spec, const Name& name) const {
  if (!name) return true;
  auto it = unique_.find(*name);
  return MayHandIn(specs_.at(spec), it == unique_.end() ? kNull : it->second.object);
}

bool PoolModel::MayPutScratch(int spec, const Name& name) const {
  if (!name) return true;
  // Unlike the entries, a stack has no exception for an object it already holds: PutScratch would
  // push it a second time.
  const ObjectId id = specs_.at(spec);
  return id == kNull || objects_.at(id).owner == Owner::kCaller;
}

// --- Entries ---

PoolModel::ReadOnlyEntry& PoolModel::AcquireReadOnly(const std::string& name) {
  ReadOnlyEntry& entry = readOnly_[name];  // a new name gets an empty entry
  // held is a flag, not a count, and taking an entry already held succeeds, since the model has
  // one thread. After GetOrLock returned kNotPresent, ShareAndUnlock takes the entry again and its
  // single release ends both holds.
  entry.held = true;
  return entry;
}

PoolModel::UniqueEntry& PoolModel::AcquireUnique(const std::string& name) {
  UniqueEntry& entry = unique_[name];
  entry.held = true;
  return entry;
}

void PoolModel::DestroyReadOnly(ReadOnlyTable::iterator it) {
  const ObjectId object = it->second.object;
  if (object != kNull) {
    // The entry lets go of the object before deleting it: a destructor that throws leaves the
    // entry in its table without an object, still held by this thread.
    it->second.object = kNull;
    names_.erase(object);
    objects_.at(object).owner = Owner::kDeleted;
    Emit(Call::kDestroyed, object);
  }
  readOnly_.erase(it);
}

void PoolModel::ExpiryPass() {
  // One thread: every entry lock can be taken but those this thread holds, which the pass
  // passes over (they stay held).
  for (auto it = readOnly_.begin(); it != readOnly_.end();) {
    // Taken before the entry may be erased, which would invalidate the iterator to it.
    auto next = std::next(it);
    ReadOnlyEntry& entry = it->second;
    if (entry.held) {
      it = next;
      continue;
    }
    entry.held = true;  // the pass takes the entry lock
    if (entry.object == kNull) {
      entry.held = false;
    } else {
      // If this event throws, the entry stays held, and later passes skip it until some call
      // releases it.
      Emit(Call::kIsExpired, entry.object);
      if (objects_.at(entry.object).expired) {
        DestroyReadOnly(it);
      } else {
        entry.held = false;
      }
    }
    it = next;
  }
}

// Checks that the spec brings back the entry's object, and leaves the entry held for the caller to
// release. The spec is asked only if the entry has an object, so a mismatch shows one more
// GetObject event than an empty entry does.
PoolModel::Match PoolModel::MatchReturned(int spec, ReadOnlyEntry& entry) {
  if (entry.object == kNull) {
    Error("ResourcePool::Return", kNonexistent);
    return Match::kNoObject;
  }
  if (SpecGet(spec) != entry.object) {
    Error("ResourcePool::Return", kDifferent);
    return Match::kDifferent;
  }
  return Match::kMatched;
}

// --- Read-only resources ---

int PoolModel::GetOrLock(int spec, const Name& name) {
  if (!name) {
    Error("ResourcePool::GetOrLock", kNullKey);
    return kUnavailable;
  }
  ReadOnlyEntry& entry = AcquireReadOnly(*name);
  if (entry.object == kNull) return kNotPresent;  // still held
  // The share is counted before the events, so a throw from either leaves it counted and the entry
  // held.
  ++entry.shares;
  SpecSet(spec, entry.object);
  Emit(Call::kOnShare, entry.object);
  entry.held = false;
  return kSuccess;
}

int PoolModel::ShareAndUnlock(int spec, const Name& name) {
  constexpr char kOrigin[] = "ResourcePool::Register(ReadOnly)";
  if (!name) {
    Error(kOrigin, kNullKey);
    return kUnavailable;
  }
  ReadOnlyEntry& entry = AcquireReadOnly(*name);
  if (entry.object != kNull) Warning(kOrigin, kPresent);
  int result = kSuccess;
  if (entry.shares != 0) {
    Error(kOrigin, kCheckedOut);
    result = kFailure;
  } else {
    const ObjectId old = entry.object;
    const ObjectId object = SpecGet(spec);
    entry.object = object;
    Replace(old, object);
    // A null object empties the entry: the old object has gone back to the caller, no share is
    // counted, and the call still succeeds.
    if (object != kNull) {
      ++entry.shares;
      // Called for its event only; the id is already known. A successful call with an object thus
      // shows GetObject twice, then OnShare.
      SpecGet(spec);
      names_[object] = *name;
      Emit(Call::kOnShare, object);
    }
  }
  entry.held = false;
  return result;
}

int PoolModel::RemoveLock(const Name& name) {
  constexpr char kOrigin[] = "ResourcePool::RemoveLock";
  if (!name) {
    Error(kOrigin, kNullKey);
    return kUnavailable;
  }
  ReadOnlyEntry& entry = AcquireReadOnly(*name);
  if (entry.object != kNull) Warning(kOrigin, kPointerPresent);
  // Without shares the entry goes, along with any object it has, which is deleted after the
  // warning. A name never seen before was just added by AcquireReadOnly and is erased again here.
  // The reference entry is dead after this, so the branch returns at once.
  if (entry.shares == 0) {
    DestroyReadOnly(readOnly_.find(*name));
    return kSuccess;
  }
  Error(kOrigin, kCheckedOut);
  entry.held = false;
  return kFailure;
}

int PoolModel::Put(int spec, const Name& name) {
  constexpr char kOrigin[] = "ResourcePool::Put";
  if (!name) {
    Error(kOrigin, kNullKey);
    return kUnavailable;
  }
  ReadOnlyEntry& entry = AcquireReadOnly(*name);
  if (entry.object != kNull) Warning(kOrigin, kPresent);
  int result = kSuccess;
  if (entry.shares != 0) {
    Error(kOrigin, kCheckedOut);
    result = kFailure;
  } else {
    const ObjectId old = entry.object;
    const ObjectId object = SpecGet(spec);
    entry.object = object;
    Replace(old, object);
    SpecGet(spec);
    names_[object] = *name;  // the null address too
    SpecDetach(spec);
  }
  entry.held = false;
  return result;
}

int PoolModel::Forget(int spec) {
  const ObjectId object = SpecGet(spec);
  // An object without a recorded name gives the empty name, so the entry looked up, and created if
  // need be, is that of "". The null id can have a name too, the last one Put or Register stored
  // for it.
  ReadOnlyEntry& entry = AcquireReadOnly(NameOf(object));
  int result = kFailure;
  if (MatchReturned(spec, entry) == Match::kMatched) {
    --entry.shares;
    SpecDetach(spec);
    result = kSuccess;
  }
  entry.held = false;
  return result;
}

int PoolModel::ForgetAndAge(int spec) {
  const ObjectId object = SpecGet(spec);
  ReadOnlyEntry& entry = AcquireReadOnly(NameOf(object));
  if (MatchReturned(spec, entry) == Match::kMatched) {
    // Only the end of the last share reaches the object: going from 2 shares to 1 emits no
    // OnRelease.
    if (--entry.shares == 0) Emit(Call::kOnRelease, entry.object);
    SpecDetach(spec);
  }
  // Released before the pass, which skips held entries; otherwise the object just returned could
  // not expire in it. The pass runs, and the call succeeds, even when the spec did not match.
  entry.held = false;
  ExpiryPass();
  return kSuccess;
}

int PoolModel::ForgetAndDelete(int spec) {
  const ObjectId object = SpecGet(spec);
  const std::string name = NameOf(object);  // the whole name, however long
  ReadOnlyEntry& entry = AcquireReadOnly(name);
  if (MatchReturned(spec, entry) != Match::kMatched) {
    entry.held = false;
    return kFailure;
  }
  if (--entry.shares == 0) {
    // The spec is left referring to the deleted object.
    DestroyReadOnly(readOnly_.find(name));
    return kSuccess;
  }
  SpecDetach(spec);
  entry.held = false;
  return kSuccess;
}

int PoolModel::Forget(const Name& name) {
  constexpr char kOrigin[] = "ResourcePool::ReturnByObjectID";
  if (!name) {
    Error(kOrigin, kNullKey);
    return kUnavailable;
  }
  ReadOnlyEntry& entry = AcquireReadOnly(*name);
  int result = kSuccess;
  if (entry.object != kNull) {
    --entry.shares;
  } else {
    Error(kOrigin, kNonexistent);
    result = kFailure;
  }
  entry.held = false;
  return result;
}

bool PoolModel::DeleteReadOnlyMatching(const Name& pattern) {
  if (!pattern) {
    Error("ResourcePool::DeleteReadOnlyMatching", kNullKey);
    return true;
  }
  for (auto it = readOnly_.begin(); it != readOnly_.end();) {
    auto next = std::next(it);
    if (Contains(it->first, *pattern) && !it->second.held) {  // the caller's holds stay
      it->second.held = true;
      if (it->second.shares != 0) {
        it->second.held = false;
      } else {
        DestroyReadOnly(it);
      }
    }
    it = next;
  }
  return true;
}

// --- Exclusive resources ---

int PoolModel::LockThenGet(int spec, const Name& name) {
  if (!name) {
    Error("ResourcePool::LockThenGet", kNullKey);
    return kUnavailable;
  }
  // The entry stays held on both ways out, with or without an object, until ReturnAndUnlock. The
  // object hears OnCheckout before the spec is set, the reverse of the order in GetOrLock.
  UniqueEntry& entry = AcquireUnique(*name);
  if (entry.object == kNull) return kNotPresent;
  Emit(Call::kOnCheckout, entry.object);
  SpecSet(spec, entry.object);
  return kSuccess;
}

int PoolModel::Register(int spec, const Name& name) {
  constexpr char kOrigin[] = "ResourcePool::Register(RWUnique)";
  if (!name) {
    Error(kOrigin, kNullKey);
    return kUnavailable;
  }
  UniqueEntry& entry = AcquireUnique(*name);
  if (entry.object != kNull) Warning(kOrigin, kPresent);
  const ObjectId old = entry.object;
  const ObjectId object = SpecGet(spec);
  // Nothing refuses the replacement here, as shares do for read-only entries: a present object
  // only earns the warning and goes back to the caller.
  entry.object = object;
  Replace(old, object);
  SpecGet(spec);
  names_[object] = *name;
  return kSuccess;  // still held
}

int PoolModel::ReturnAndUnlock(int spec) {
  const ObjectId object = SpecGet(spec);
  UniqueEntry& entry = AcquireUnique(NameOf(object));
  // A different object is only logged; the spec is still emptied, the entry released and success
  // returned.
  if (SpecGet(spec) != entry.object) Error("ResourcePool::ReturnAndUnlock", kMoved);
  SpecDetach(spec);
  entry.held = false;
  return kSuccess;
}

// --- Scratch resources ---

int PoolModel::PutScratch(int spec, const Name& name) {
  if (!name) {
    Error("ResourcePool::Put", kNullKey);
    return kUnavailable;
  }
  const ObjectId object = SpecGet(spec);
  // Creates the stack even when the object is null, so Report then lists the name with 0
  // instances.
  std::vector<ObjectId>& stack = scratch_[*name];
  if (object != kNull) {
    stack.push_back(object);
    objects_.at(object).owner = Owner::kPool;
  }
  SpecDetach(spec);
  return kSuccess;
}

int PoolModel::GetScratch(int spec, const Name& name) {
  if (!name) {
    Error("ResourcePool::Get", kNullKey);
    return kUnavailable;
  }
  std::vector<ObjectId>& stack = scratch_[*name];
  if (stack.empty()) return kEmpty;
  const ObjectId object = stack.back();
  stack.pop_back();
  // The object has left the stack and belongs to the caller before the events, so a throw leaves
  // it with the caller, though in no spec if OnCheckout threw.
  objects_.at(object).owner = Owner::kCaller;
  Emit(Call::kOnCheckout, object);
  SpecSet(spec, object);
  return kSuccess;
}

void PoolModel::DeleteRWScratchMatching(const Name& pattern) {
  if (!pattern) {
    Error("ResourcePool::DeleteRWScratchMatching", kNullKey);
    return;
  }
  std::vector<ObjectId> collected;  // names in key order, each stack from the top
  for (auto it = scratch_.begin(); it != scratch_.end();) {
    auto next = std::next(it);
    if (Contains(it->first, *pattern)) {
      collected.insert(collected.end(), it->second.rbegin(), it->second.rend());
      // The names leave the table before the first destructor runs, so a throw cannot leave a
      // deleted object on a stack.
      scratch_.erase(it);
    }
    it = next;
  }
  // A destructor that throws does not stop the others; the first exception goes on after.
  bool thrown = false;
  for (ObjectId object : collected) {
    objects_.at(object).owner = Owner::kDeleted;
    try {
      Emit(Call::kDestroyed, object);
    } catch (const Thrown&) {
      thrown = true;
    }
  }
  if (thrown) throw Thrown{};
}

int PoolModel::GetOrCreate(const Name& argument, int spec, const Name& name) {
  // Creates on any failure, so a null name also gets a new object, after the error is logged.
  if (GetScratch(spec, name) != kSuccess) {
    Emit(Call::kCreateObject, spec, kNull, argument ? *argument : std::string("<null>"));
    // Past the limit the event still happens but the spec keeps what it had. With a limit of 2,
    // the third creation makes no object, and the call returns success all the same.
    if (created_ < createLimit_) {
      ++created_;
      // Assigned directly, since SpecSet would add a SetObject event to the trace.
      specs_.at(spec) = AddObject(Kind::kScratch, Owner::kCaller);
    }
  }
  return kSuccess;
}

// --- Report and teardown ---

std::vector<LogLine> PoolModel::Report() const {
  std::vector<LogLine> lines;
  auto line = [&lines](std::string text) {
    lines.push_back(LogLine{TRCLogLevel::AppOutput, "", std::move(text)});
  };
  line("ResourcePool contents:\n");
  for (const auto& [name, stack] : scratch_) {
    const size_t n = stack.size();
    line(" RWScratch " + name + " - " + std::to_string(n) + " instances (" +
         std::to_string(16 * n) + ")\n");
  }
  // Entries without an object are listed too, here and for the read-only table.
  for (const auto& element : unique_) line(" RWUnique " + element.first + " (16)\n");
  for (const auto& element : readOnly_) line(" ReadOnly " + element.first + " (8)\n");
  return lines;
}

void PoolModel::Teardown() {
  // Turns off a pending throw, so that every object is destroyed. Held entries and shares still
  // out do not stop it, and specs may refer to deleted objects afterwards.
  countdown_ = 0;
  auto destroy = [this](ObjectId object) {
    Emit(Call::kDestroyed, object);
    objects_.at(object).owner = Owner::kDeleted;
  };
  for (const auto& element : scratch_) {
    for (auto it = element.second.rbegin(); it != element.second.rend(); ++it) {
      // Only scratch objects get OnRelease before they are destroyed, each stack going from its
      // top.
      Emit(Call::kOnRelease, *it);
      destroy(*it);
    }
  }
  for (const auto& element : unique_) {
    if (element.second.object != kNull) destroy(element.second.object);
  }
  for (const auto& element : readOnly_) {
    if (element.second.object != kNull) destroy(element.second.object);
  }
  scratch_.clear();
  unique_.clear();
  readOnly_.clear();
  names_.clear();
}

}  // namespace tarnix_model
