// Differential fuzz target: decodes its input into a sequence of pool operations, runs each on
// a real ResourcePool (directly or through a PersonalResourcePool) and on the model of
// model.h, and after every step compares the result, the calls made on specs and objects in
// their order, the log messages, the contents report, what every spec refers to and which
// objects are alive. At the end it destroys the pool and compares the teardown too; then it
// deletes what is still the caller's, so that every object has been deleted exactly once.
//
// Input format: a series of operations, each an opcode byte followed by one byte per operand
// (names, patterns, specs and objects are indices into small fixed sets, taken modulo their
// size; a name byte of 128 or more picks one of 128 generated names). Bytes that run out read
// as zero. See Op below.
//
// The harness keeps the callers' side of the contracts: it never hands in an object that is
// already the pool's, and it drops every reference to an object once the object is deleted
// (as after a ForgetAndDelete that gave back the last share).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model.h"
#include "tarnix/personal-resource-pool.h"
#include "tarnix/platform.h"
#include "tarnix/resource-pool.h"

namespace {

using tarnix_model::Call;
using tarnix_model::Event;
using tarnix_model::Kind;
using tarnix_model::LogLine;
using tarnix_model::Name;
using tarnix_model::ObjectId;
using tarnix_model::Owner;
using tarnix_model::PoolModel;

constexpr int kSpecsPerKind = 3;
constexpr int kObjectsPerKind = 4;  // plus one foreign object per kind
constexpr int kCreateLimit = 8;     // objects that CreateObject may make per input
// Execute stops after this many operations, and bytes beyond them stay unread, which bounds the
// cost of one input.
constexpr size_t kMaxOps = 256;
constexpr int32_t kPoolModule = 10015;
// It cannot be mistaken for a result of the model, whose codes are 0, 1, 4, 6 and 7.
constexpr int kThrew = -1;  // the result of a step whose armed call threw

// Spec ids: read-only 0..2, exclusive 3..5, scratch 6..8.
int SpecId(Kind kind, uint8_t byte) { return static_cast<int>(kind) * kSpecsPerKind + byte % 3; }

const std::string& LongName() {
  static const std::string name = [] {
    // Eight bytes, matching the modulo below, so the terminating zero is never copied in and the
    // name survives a trip through c_str(). The x and the minus sign are not hex digits, so they
    // end the escape before them; a digit or a letter from a to f there would become part of it.
    static const char kAlphabet[] = "abB%\x80x-\xff";
    std::string s;
    for (size_t i = 0; i < 1500; ++i) s += kAlphabet[i % 8];
    return s;
  }();
  return name;
}

// The set is chosen for edge cases: a name that is a prefix of another, a byte above 0x7f, printf
// directives, the empty name, the null pointer, and two long names that agree over their first
// 1023 bytes. The vector is static, so references and c_str() pointers into it stay valid across
// steps.
const std::vector<Name>& Names() {
  static const std::vector<Name> names = {
      "a", "ab", "B", "\x80x", "%s%n", "", LongName(), LongName().substr(0, 1023), std::nullopt,
  };
  return names;
}

// Many short names, so that the tables' shards fill up, grow and lose members in the middle
// of their probe runs.
const std::vector<Name>& GeneratedNames() {
  static const std::vector<Name> names = [] {
    std::vector<Name> generated;
    for (int i = 0; i < 128; ++i) generated.emplace_back("g" + std::to_string(i));
    return generated;
  }();
  return names;
}

// A name operand: below 128 one of the names above, from 128 on a generated one.
const Name& NameOf(uint8_t byte) {
  // With nine fixed names, byte 127 gives index 1, "ab", and byte 8 gives the null name; byte 200
  // gives index 72 of the generated ones, "g72".
  return byte < 128 ? Names()[byte % Names().size()] : GeneratedNames()[byte - 128u];
}

// Among the generated names "g" occurs in all 128, while "g1" occurs in 39 of them: g1, g10 to g19
// and g100 to g127. One pattern can thus cover the whole group and another only part of it.
const std::vector<Name>& Patterns() {
  static const std::vector<Name> patterns = {
      "",         "a",          "b", "ab",   "B",   "\x80",
      "%",        "%s%n",       "x", "\xff", "ab%", LongName().substr(0, 1023),
      LongName(), std::nullopt, "g", "g1",
  };
  return patterns;
}

const std::vector<Name>& Arguments() {
  static const std::vector<Name> arguments = {"", "arg", "%s%n", std::nullopt};
  return arguments;
}

// The pointer belongs to the Name and lasts only as long as it does, so pass a reference into one
// of the static tables, not a temporary.
const char* CStr(const Name& name) { return name ? name->c_str() : nullptr; }

// --- What the pool does, as the fakes see it ---

struct Harness;

// What an armed spec operation, hook or destructor throws.
struct InjectedFault {};

// One template serves all three kinds of poolable. Each hook reports to the harness under the
// object's id before it does anything else, so the order of the recorded events is the order of
// the calls. The bodies come after Harness because they need its full definition.
template <class Base>
class FakeObject final : public Base {
 public:
  FakeObject(Harness* harness, ObjectId id) : harness_(harness), id_(id) {}
  // Destructors are noexcept by default, and an armed fault leaving one would then end the process
  // in std::terminate instead of reaching the catch in Apply.
  ~FakeObject() noexcept(false) override;
  RPResult OnCheckout() override;
  RPResult OnRelease() override;
  RPResult OnShare() override;
  bool IsExpired(TimeValue now) override;

 private:
  // Not owned. The destructor uses it too, so the harness has to outlive every object and spec.
  Harness* harness_;
  ObjectId id_;
};

// A spec that holds a plain pointer and owns nothing: replacing or clearing the pointer deletes no
// object. Load and DropDeleted write it directly, which leaves no event, while the virtual
// operations record one.
template <class Base, class Object>
class FakeSpec final : public Base {
 public:
  FakeSpec(Harness* harness, int id) : harness_(harness), id_(id) {}
  RPResult SetObject(Object* object) override;
  RPResult CreateObject(const char* argument) const override;
  RPResult DetachObject() override;
  RPResult RejectObject() override;
  Object* GetObject() override;

  Object* held = nullptr;  // mutable through CreateObject, which is const

 private:
  Harness* harness_;
  int id_;
};

using ReadOnlyObject = FakeObject<ReadOnlyPoolable>;
using UniqueObject = FakeObject<RWUniquePoolable>;
using ScratchObject = FakeObject<RWScratchPoolable>;
using ReadOnlySpec = FakeSpec<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;
using UniqueSpec = FakeSpec<RPRWUniquePoolableSpec, RWUniquePoolable>;
using ScratchSpec = FakeSpec<RPRWScratchPoolableSpec, RWScratchPoolable>;

// Stored at index id - 1 and kept after the object is deleted, so that a second deletion can still
// be counted. The address in it is dangling from the first deletion on.
struct ObjectRecord {
  Kind kind;
  void* object;  // the poolable base's address, which is what the pool sees
  int deletions = 0;
  bool expired = false;
};

// The state shared by the fakes: they append to the event list and look up objects here, and Run
// compares the outcome with the model. Fakes keep a pointer to it, so it must not be copied or
// moved once constructed.
struct Harness {
  Harness() {
    for (int i = 0; i < kSpecsPerKind; ++i) {
      readOnlySpecs.emplace_back(new ReadOnlySpec(this, SpecId(Kind::kReadOnly, i)));
      uniqueSpecs.emplace_back(new UniqueSpec(this, SpecId(Kind::kUnique, i)));
      scratchSpecs.emplace_back(new ScratchSpec(this, SpecId(Kind::kScratch, i)));
    }
  }

  ObjectId Add(Kind kind) {
    // Ids run from 1 in creation order, the same rule as the model's. The Run constructor makes 15
    // objects, so the first one that CreateObject makes is 16, and with the limit of 8 the last
    // possible id is 23.
    const ObjectId id = static_cast<ObjectId>(records.size()) + 1;
    void* object = nullptr;
    switch (kind) {
      case Kind::kReadOnly:
        // The cast to the base comes before the conversion to void*. A void* may only be cast back
        // to the type it was made from, and with another base address the lookup in ids would
        // fail.
        object = static_cast<ReadOnlyPoolable*>(new ReadOnlyObject(this, id));
        break;
      case Kind::kUnique:
        object = static_cast<RWUniquePoolable*>(new UniqueObject(this, id));
        break;
      case Kind::kScratch:
        object = static_cast<RWScratchPoolable*>(new ScratchObject(this, id));
        break;
    }
    records.push_back(ObjectRecord{kind, object});
    ids[object] = id;
    return id;
  }

  // Id 0 wraps around to the largest size_t and id -1 is out of range as well, so at() throws for
  // the null object and for unknown ones.
  ObjectRecord& Record(ObjectId id) { return records.at(static_cast<size_t>(id) - 1); }

  // The id of an address handed over by the pool: 0 for null, -1 for one it should not have.
  ObjectId IdOf(const void* object) const {
    // Only the address is looked up and nothing is dereferenced, so this may be called with a
    // pointer to an object that is already gone. DropDeleted depends on that.
    if (object == nullptr) return tarnix_model::kNull;
    auto it = ids.find(object);
    return it == ids.end() ? -1 : it->second;
  }

  // Records a call; the armed one then throws.
  void Note(Call call, int who, ObjectId object = tarnix_model::kNull, std::string text = {}) {
    // Recorded before the throw, so the call that fails still appears in the trace.
    events.push_back(Event{call, who, object, std::move(text)});
    // With a countdown of 3 the third call throws and leaves the counter at 0, which also means
    // disarmed, so later calls in the same step go through.
    if (countdown > 0 && --countdown == 0) throw InjectedFault{};
  }

  void Destroyed(ObjectId id, const void* object) {
    // The count and the map are updated before Note, which may throw. Erasing the address also
    // lets the allocator hand it out again for a new object without confusing the two.
    ++Record(id).deletions;
    ids.erase(object);
    Note(Call::kDestroyed, id);  // a throwing destructor has deleted the object all the same
  }

  // A scratch spec's CreateObject.
  void Create(ScratchSpec* spec, int specId, const char* argument) {
    // Noted before the limit is checked, so a call that makes nothing is still an event, and an
    // armed fault here creates no object and uses up none of the limit.
    Note(Call::kCreateObject, specId, tarnix_model::kNull, argument ? argument : "<null>");
    // The spec keeps whatever it referred to before, and CreateObject still returns RP_SUCCESS.
    if (created >= kCreateLimit) return;
    ++created;
    spec->held = static_cast<RWScratchPoolable*>(Record(Add(Kind::kScratch)).object);
  }

  // Times must be normalized and must not run backwards; an equal time is accepted. After 5 s and
  // 9 ns, a time of 5 s and 7 ns aborts. Since lastNow starts at zero, negative seconds are
  // refused from the first call.
  void CheckClock(TimeValue now) {
    const bool valid =
        now.nsec >= 0 && now.nsec < 1000000000 &&
        (now.sec > lastNow.sec || (now.sec == lastNow.sec && now.nsec >= lastNow.nsec));
    if (!valid) {
      std::fprintf(stderr, "IsExpired got an invalid or earlier time: %lld.%09lld\n",
                   static_cast<long long>(now.sec), static_cast<long long>(now.nsec));
      std::abort();
    }
    lastNow = now;
  }

  std::vector<std::unique_ptr<ReadOnlySpec>> readOnlySpecs;
  std::vector<std::unique_ptr<UniqueSpec>> uniqueSpecs;
  std::vector<std::unique_ptr<ScratchSpec>> scratchSpecs;
  // Grows when CreateObject makes an object in the middle of a step, so do not keep a reference
  // from Record across a call to Add.
  std::vector<ObjectRecord> records;
  std::unordered_map<const void*, ObjectId> ids;  // live objects
  std::vector<Event> events;
  int created = 0;
  int countdown = 0;  // the call that throws: see PoolModel::Arm
  TimeValue lastNow{0, 0};
};

template <class Base>
FakeObject<Base>::~FakeObject() noexcept(false) {
  // The cast yields the base address under which Add filed the object. If this call throws, the
  // base part is still destroyed during unwinding.
  harness_->Destroyed(id_, static_cast<Base*>(this));
}
template <class Base>
RPResult FakeObject<Base>::OnCheckout() {
  // The hooks always report success, so the way a hook fails in this harness is by the armed
  // throw.
  harness_->Note(Call::kOnCheckout, id_);
  return RP_SUCCESS;
}
template <class Base>
RPResult FakeObject<Base>::OnRelease() {
  harness_->Note(Call::kOnRelease, id_);
  return RP_SUCCESS;
}
template <class Base>
RPResult FakeObject<Base>::OnShare() {
  harness_->Note(Call::kOnShare, id_);
  return RP_SUCCESS;
}
template <class Base>
bool FakeObject<Base>::IsExpired(TimeValue now) {
  // An armed throw happens here, before the clock check, and so leaves lastNow as it was.
  harness_->Note(Call::kIsExpired, id_);
  harness_->CheckClock(now);
  return harness_->Record(id_).expired;
}

template <class Base, class Object>
RPResult FakeSpec<Base, Object>::SetObject(Object* object) {
  // Noted before the assignment: when this call is the armed one, the spec keeps its old
  // reference.
  harness_->Note(Call::kSetObject, id_, harness_->IdOf(object));
  held = object;
  return RP_SUCCESS;
}
template <class Base, class Object>
RPResult FakeSpec<Base, Object>::CreateObject(const char* argument) const {
  // The branch has to be resolved at compile time, because Create takes a ScratchSpec and would
  // not compile for the other two kinds. Those only record the call and leave their reference
  // alone.
  if constexpr (std::is_same_v<Object, RWScratchPoolable>) {
    // Casting const away is allowed because the specs themselves are created as non-const objects
    // in the Harness constructor.
    harness_->Create(const_cast<FakeSpec*>(this), id_, argument);
  } else {
    harness_->Note(Call::kCreateObject, id_, tarnix_model::kNull, argument ? argument : "<null>");
  }
  return RP_SUCCESS;
}
template <class Base, class Object>
RPResult FakeSpec<Base, Object>::DetachObject() {
  // As in SetObject, a throw from here leaves the reference in place.
  harness_->Note(Call::kDetachObject, id_);
  held = nullptr;
  return RP_SUCCESS;
}
template <class Base, class Object>
RPResult FakeSpec<Base, Object>::RejectObject() {
  // Only recorded; the spec goes on referring to the object.
  harness_->Note(Call::kRejectObject, id_);
  return RP_SUCCESS;
}
template <class Base, class Object>
Object* FakeSpec<Base, Object>::GetObject() {
  harness_->Note(Call::kGetObject, id_, harness_->IdOf(held));
  return held;
}

// --- The log ---

std::vector<LogLine> g_log;

// Copies the texts, with null pointers becoming empty strings, so g_log does not depend on how
// long the record lives.
void RecordLog(const TRCLogRecord& record, void* /*context*/) {
  std::string origin = record.origin != nullptr ? record.origin : "";
  // A record with another module number gets that number written into its origin, where a
  // comparison with the model's lines will show it.
  if (record.module != kPoolModule)
    origin = "module " + std::to_string(record.module) + ": " + origin;
  g_log.push_back(LogLine{record.level, std::move(origin), record.message ? record.message : ""});
}

// --- Operations ---

enum Op : uint8_t {
  // The values are the input format: an opcode byte modulo kOpCount selects the entry. Inserting
  // or reordering entries changes what stored inputs mean, and kOpNames has to follow the same
  // order.
  kLoadReadOnly,             // spec, object
  kLoadUnique,               // spec, object
  kLoadScratch,              // spec, object
  kSetExpired,               // object (read-only), flag
  kGetOrLock,                // spec, name
  kShareAndUnlock,           // spec, name
  kRemoveLock,               // name
  kPut,                      // spec, name
  kForget,                   // spec
  kForgetAndAge,             // spec
  kForgetAndDelete,          // spec
  kForgetName,               // name
  kDeleteReadOnlyMatching,   // pattern
  kLockThenGet,              // spec, name
  kRegister,                 // spec, name
  kReturnAndUnlock,          // spec
  kPutScratch,               // spec, name
  kGetScratch,               // spec, name
  kDeleteRWScratchMatching,  // pattern
  kGetOrCreate,              // spec, argument, name
  kArm,                      // n: the n-th call of the next operation throws
  kOpCount
};

const char* const kOpNames[] = {
    "LoadReadOnly",
    "LoadUnique",
    "LoadScratch",
    "SetExpired",
    "GetOrLock",
    "ShareAndUnlock",
    "RemoveLock",
    "Put",
    "Forget(spec)",
    "ForgetAndAge",
    "ForgetAndDelete",
    "Forget(name)",
    "DeleteReadOnlyMatching",
    "LockThenGet",
    "Register",
    "ReturnAndUnlock",
    "Put(scratch)",
    "Get(scratch)",
    "DeleteRWScratchMatching",
    "GetOrCreate",
    "Arm",
};
// Checks the number of names only; their order has to be kept in step by hand.
static_assert(sizeof kOpNames / sizeof kOpNames[0] == kOpCount, "a name for every operation");

struct Reader {
  const uint8_t* data;
  size_t size;
  bool Done() const { return size == 0; }
  uint8_t Byte() {
    // At the end the pointer is not read, so a truncated last operation runs with zero operands.
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

// Keeps the operand bytes undecoded; Apply and Describe each decode them, and must do so in the
// same way for the printed steps to match what ran.
struct Step {
  uint8_t op;
  // Asks for the call to go through the PersonalResourcePool. Put of a read-only object, Forget by
  // name and the two matching deletes ignore it, and GetOrCreate goes through the handle whatever
  // it says.
  bool viaHandle;
  uint8_t operands[3];
};

// Shows at most the first 12 bytes and then the full length, so the long names stay readable but
// distinct: one ends in ...(1500) and the other in ...(1023).
std::string Show(const Name& name) {
  if (!name) return "null";
  std::string out = "\"";
  for (size_t i = 0; i < name->size() && i < 12; ++i) {
    // Without the unsigned type a byte such as 0x80 could be promoted to a negative int and print
    // as ffffff80, cut off by the buffer.
    const unsigned char c = static_cast<unsigned char>((*name)[i]);
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, (c < 0x20 || c >= 0x7f) ? "\\x%02x" : "%c", c);
    out += buffer;
  }
  if (name->size() > 12) out += "...(" + std::to_string(name->size()) + ")";
  return out + "\"";
}

// One input from start to end: the constructor sets up the objects, the pool and its handle,
// Execute applies the steps, and Finish tears down and settles ownership. Finish must run, since
// the harness holds the objects as raw addresses and does not delete them by itself.
class Run {
 public:
  Run() : model_(3 * kSpecsPerKind, kCreateLimit) {
    for (Kind kind : {Kind::kReadOnly, Kind::kUnique, Kind::kScratch}) {
      for (int i = 0; i <= kObjectsPerKind; ++i) {
        // Five objects per kind, the last one foreign: ids 1 to 5 are read-only, 6 to 10 exclusive
        // and 11 to 15 scratch, with 5, 10 and 15 foreign.
        const Owner owner = i < kObjectsPerKind ? Owner::kCaller : Owner::kForeign;
        const ObjectId id = model_.AddObject(kind, owner);
        if (harness_.Add(kind) != id) Fail("object ids disagree");
      }
    }
    pool_ = std::make_unique<ResourcePool>();
    handle_ = std::make_unique<PersonalResourcePool>(*pool_);
  }

  void Execute(Reader& in) {
    for (size_t count = 0; count < kMaxOps && !in.Done(); ++count) {
      const uint8_t code = in.Byte();
      // Opcode 130 is operation 130 % 21 = 4, GetOrLock, through the handle; opcode 4 is the same
      // operation on the pool directly.
      Step step{static_cast<uint8_t>(code % kOpCount), code >= 128, {0, 0, 0}};
      for (int i = 0; i < OperandCount(step.op); ++i) step.operands[i] = in.Byte();
      // Added before it is applied, so a failing step is the last one that Fail prints.
      steps_.push_back(step);
      Apply(step);
    }
  }

  void Finish() {
    harness_.events.clear();
    g_log.clear();
    // The handle was built on the pool, so it goes first. An Arm step left over at the end has no
    // effect here, because the harness countdown is set only inside Both.
    handle_.reset();
    pool_.reset();
    model_.Clear();
    model_.Teardown();
    Compare("teardown", 0, 0);
    // What is left is the caller's: delete it, and then every object has gone exactly once.
    for (size_t i = 0; i < harness_.records.size(); ++i) {
      ObjectRecord& record = harness_.records[i];
      const ObjectId id = static_cast<ObjectId>(i) + 1;
      if (record.deletions == 0) {
        // The model has already been torn down, so an undeleted object must be the caller's or
        // foreign by now.
        if (model_.OwnerOf(id) == Owner::kPool || model_.OwnerOf(id) == Owner::kDeleted) {
          Fail("an object the pool owned outlived it");
        }
        switch (record.kind) {
          // Deleting through the base type runs the fake's destructor, which raises the count in
          // this same record; the check below then also covers the objects deleted here.
          case Kind::kReadOnly:
            delete static_cast<ReadOnlyPoolable*>(record.object);
            break;
          case Kind::kUnique:
            delete static_cast<RWUniquePoolable*>(record.object);
            break;
          case Kind::kScratch:
            delete static_cast<RWScratchPoolable*>(record.object);
            break;
        }
      }
      if (record.deletions != 1) Fail("an object was not deleted exactly once");
    }
  }

 private:
  // What each operand byte of an operation stands for.
  enum class Operand { kSpec, kObject, kFlag, kName, kPattern, kArgument, kCount };

  // The single table of operand layouts: Execute takes the number of bytes to read from it and
  // Describe their meaning. Apply indexes the operands itself and has to agree with it. No entry
  // may be longer than the three slots in Step.
  static std::vector<Operand> Operands(uint8_t op) {
    using O = Operand;
    switch (op) {
      case kLoadReadOnly:
      case kLoadUnique:
      case kLoadScratch:
        return {O::kSpec, O::kObject};
      case kSetExpired:
        return {O::kObject, O::kFlag};
      case kRemoveLock:
      case kForgetName:
        return {O::kName};
      case kForget:
      case kForgetAndAge:
      case kForgetAndDelete:
      case kReturnAndUnlock:
        return {O::kSpec};
      case kDeleteReadOnlyMatching:
      case kDeleteRWScratchMatching:
        return {O::kPattern};
      case kGetOrCreate:
        return {O::kSpec, O::kArgument, O::kName};
      case kArm:
        return {O::kCount};
      // Covers the operations that take a spec and a name. A new operation with another layout
      // needs its own case, or it will read the wrong number of bytes.
      default:
        return {O::kSpec, O::kName};
    }
  }

  static int OperandCount(uint8_t op) { return static_cast<int>(Operands(op).size()); }

  static std::string Describe(const Step& step) {
    std::string line = std::string(kOpNames[step.op]) + (step.viaHandle ? " (handle)" : "");
    const std::vector<Operand> operands = Operands(step.op);
    for (size_t i = 0; i < operands.size(); ++i) {
      const uint8_t byte = step.operands[i];
      switch (operands[i]) {
        case Operand::kSpec:
          line += " spec " + std::to_string(byte % kSpecsPerKind);
          break;
        case Operand::kObject:
          line += " object-choice " + std::to_string(byte);
          break;
        case Operand::kFlag:
          line += (byte & 1) ? " true" : " false";
          break;
        case Operand::kName:
          line += " name " + Show(NameOf(byte));
          break;
        case Operand::kPattern:
          line += " pattern " + Show(Patterns()[byte % Patterns().size()]);
          break;
        case Operand::kArgument:
          line += " argument " + Show(Arguments()[byte % Arguments().size()]);
          break;
        case Operand::kCount:
          line += " call " + std::to_string(1 + byte % 12);
          break;
      }
    }
    return line;
  }

  // Objects of a kind, foreign and created ones included, in id order.
  ObjectId ChooseObject(Kind kind, uint8_t byte) const {
    if (byte == 0) return tarnix_model::kNull;
    std::vector<ObjectId> candidates;
    for (ObjectId id = 1; id <= model_.ObjectCount(); ++id) {
      if (model_.KindOf(id) == kind) candidates.push_back(id);
    }
    // The list is never empty, as each kind starts with five objects. For scratch it grows with
    // CreateObject: byte 6 picks object 11 at first, but 16 once that exists.
    return candidates[(byte - 1u) % candidates.size()];
  }

  void Load(Kind kind, int spec, ObjectId id) {
    // Deleted objects stay among the candidates so that the numbering does not shift; choosing one
    // leaves the spec as it was.
    if (id != tarnix_model::kNull && model_.OwnerOf(id) == Owner::kDeleted) return;
    model_.LoadSpec(spec, id);
    void* object = id == tarnix_model::kNull ? nullptr : harness_.Record(id).object;
    const int index = spec % kSpecsPerKind;
    switch (kind) {
      case Kind::kReadOnly:
        harness_.readOnlySpecs[index]->held = static_cast<ReadOnlyPoolable*>(object);
        break;
      case Kind::kUnique:
        harness_.uniqueSpecs[index]->held = static_cast<RWUniquePoolable*>(object);
        break;
      case Kind::kScratch:
        harness_.scratchSpecs[index]->held = static_cast<RWScratchPoolable*>(object);
        break;
    }
  }

  void Apply(const Step& step) {
    const uint8_t* o = step.operands;
    const std::vector<Name>& patterns = Patterns();
    auto name = [](uint8_t byte) -> const Name& { return NameOf(byte); };
    auto pattern = [&](uint8_t byte) -> const Name& { return patterns[byte % patterns.size()]; };
    // All three specs are picked from the first operand even when that byte is a name or a
    // pattern. The modulo keeps the index valid, and each case uses only what belongs to it.
    ReadOnlySpec& ro = *harness_.readOnlySpecs[o[0] % kSpecsPerKind];
    UniqueSpec& un = *harness_.uniqueSpecs[o[0] % kSpecsPerKind];
    ScratchSpec& sc = *harness_.scratchSpecs[o[0] % kSpecsPerKind];
    const int roId = SpecId(Kind::kReadOnly, o[0]);
    const int unId = SpecId(Kind::kUnique, o[0]);
    const int scId = SpecId(Kind::kScratch, o[0]);
    const bool h = step.viaHandle;
    ResourcePool& pool = *pool_;
    PersonalResourcePool& handle = *handle_;

    harness_.events.clear();
    g_log.clear();
    model_.Clear();
    int expected = 0;
    int actual = 0;
    // Runs the step on the model and on the pool, with the armed call (if any) throwing in
    // both; a throw stands as the result kThrew.
    auto Both = [&](auto onModel, auto onPool) {
      // Both sides count down from the same number, so the fault should strike at the same call in
      // each.
      model_.Arm(armed_);
      harness_.countdown = armed_;
      try {
        expected = onModel();
      } catch (const PoolModel::Thrown&) {
        expected = kThrew;
      }
      try {
        actual = onPool();
      } catch (const InjectedFault&) {
        actual = kThrew;
      }
      // An operation that makes fewer calls than the armed number leaves a remainder, which must
      // not carry over into the checks, the next step or the final deletions.
      model_.Disarm();
      harness_.countdown = 0;
      armed_ = 0;
    };
    switch (step.op) {
      case kArm:
        // Gives 1 to 12; byte 14 means the third call. Loads, SetExpired and steps skipped by a
        // May check do not reach Both, so the number waits for the next operation that runs;
        // another Arm replaces it.
        armed_ = 1 + o[0] % 12;
        return;
      case kLoadReadOnly:
        Load(Kind::kReadOnly, roId, ChooseObject(Kind::kReadOnly, o[1]));
        return;
      case kLoadUnique:
        Load(Kind::kUnique, unId, ChooseObject(Kind::kUnique, o[1]));
        return;
      case kLoadScratch:
        Load(Kind::kScratch, scId, ChooseObject(Kind::kScratch, o[1]));
        return;
      case kSetExpired: {
        const ObjectId id = ChooseObject(Kind::kReadOnly, o[0]);
        if (id == tarnix_model::kNull) return;
        model_.SetExpired(id, o[1] & 1);
        harness_.Record(id).expired = o[1] & 1;
        return;
      }
      case kGetOrLock:
        Both([&] { return model_.GetOrLock(roId, name(o[1])); },
             [&] {
               return h ? handle.GetOrLock(ro, CStr(name(o[1])))
                        : pool.GetOrLock(ro, CStr(name(o[1])));
             });
        break;
      case kShareAndUnlock:
        // A step that would break the caller's side of the contract is dropped on both sides,
        // before anything has changed.
        if (!model_.MayShareAndUnlockOrPut(roId, name(o[1]))) return;
        Both([&] { return model_.ShareAndUnlock(roId, name(o[1])); },
             [&] {
               return h ? handle.ShareAndUnlock(ro, CStr(name(o[1])))
                        : pool.ShareAndUnlock(ro, CStr(name(o[1])));
             });
        break;
      case kRemoveLock:
        Both([&] { return model_.RemoveLock(name(o[0])); },
             [&] {
               return h ? handle.RemoveLock(CStr(name(o[0]))) : pool.RemoveLock(CStr(name(o[0])));
             });
        break;
      case kPut:
        if (!model_.MayShareAndUnlockOrPut(roId, name(o[1]))) return;
        Both([&] { return model_.Put(roId, name(o[1])); },
             [&] { return pool.Put(ro, CStr(name(o[1]))); });
        break;
      case kForget:
        Both([&] { return model_.Forget(roId); },
             [&] { return h ? handle.Forget(ro) : pool.Forget(ro); });
        break;
      case kForgetAndAge:
        Both([&] { return model_.ForgetAndAge(roId); },
             [&] { return h ? handle.ForgetAndAge(ro) : pool.ForgetAndAge(ro); });
        break;
      case kForgetAndDelete:
        Both([&] { return model_.ForgetAndDelete(roId); },
             [&] { return h ? handle.ForgetAndDelete(ro) : pool.ForgetAndDelete(ro); });
        break;
      case kForgetName:
        Both([&] { return model_.Forget(name(o[0])); },
             [&] { return pool.Forget(CStr(name(o[0]))); });
        break;
      case kDeleteReadOnlyMatching:
        Both([&] { return model_.DeleteReadOnlyMatching(pattern(o[0])); },
             [&] { return pool.DeleteReadOnlyMatching(CStr(pattern(o[0]))); });
        break;
      case kLockThenGet:
        Both([&] { return model_.LockThenGet(unId, name(o[1])); },
             [&] {
               return h ? handle.LockThenGet(un, CStr(name(o[1])))
                        : pool.LockThenGet(un, CStr(name(o[1])));
             });
        break;
      case kRegister:
        if (!model_.MayRegister(unId, name(o[1]))) return;
        Both([&] { return model_.Register(unId, name(o[1])); },
             [&] {
               return h ? handle.Register(un, CStr(name(o[1])))
                        : pool.Register(un, CStr(name(o[1])));
             });
        break;
      case kReturnAndUnlock:
        Both([&] { return model_.ReturnAndUnlock(unId); },
             [&] { return h ? handle.ReturnAndUnlock(un) : pool.ReturnAndUnlock(un); });
        break;
      case kPutScratch:
        if (!model_.MayPutScratch(scId, name(o[1]))) return;
        Both([&] { return model_.PutScratch(scId, name(o[1])); },
             [&] { return h ? handle.Put(sc, CStr(name(o[1]))) : pool.Put(sc, CStr(name(o[1]))); });
        break;
      case kGetScratch:
        Both([&] { return model_.GetScratch(scId, name(o[1])); },
             [&] { return h ? handle.Get(sc, CStr(name(o[1]))) : pool.Get(sc, CStr(name(o[1]))); });
        break;
      case kDeleteRWScratchMatching:
        Both(
            [&] {
              model_.DeleteRWScratchMatching(pattern(o[0]));
              // The operation has no result to compare, so 0 stands in for it on both sides; a
              // throw still shows as kThrew.
              return 0;
            },
            [&] {
              pool.DeleteRWScratchMatching(CStr(pattern(o[0])));
              return 0;
            });
        break;
      case kGetOrCreate: {
        // The operand order is spec, argument, name, whereas the call takes the argument first.
        const Name& argument = Arguments()[o[1] % Arguments().size()];
        Both([&] { return model_.GetOrCreate(argument, scId, name(o[2])); },
             [&] { return handle.GetOrCreate(CStr(argument), sc, CStr(name(o[2]))); });
        break;
      }
    }
    // The order matters. Compare needs the step's own log, which CheckReport clears, and
    // references to deleted objects must be dropped before the specs are checked, or IdOf would
    // give -1 where the model has null.
    Compare(kOpNames[step.op], expected, actual);
    DropDeleted();
    CheckSpecsAndObjects();
    CheckReport();
  }

  void DropDeleted() {
    model_.DropDeletedFromSpecs();
    auto drop = [this](auto& specs) {
      for (auto& spec : specs) {
        // Done right after the step, because the address of a deleted object may later be given to
        // a new one and would then look alive.
        const ObjectId id = harness_.IdOf(spec->held);
        if (id < 0) spec->held = nullptr;  // refers to an object that is gone
      }
    };
    // An address that the pool deleted is no longer in the map of live objects.
    drop(harness_.readOnlySpecs);
    drop(harness_.uniqueSpecs);
    drop(harness_.scratchSpecs);
  }

  void CheckSpecsAndObjects() {
    for (int i = 0; i < kSpecsPerKind; ++i) {
      // Listed in the order of Kind, so that kind * 3 + i is the spec id that SpecId gives: the
      // scratch spec at index 1 is number 7.
      const ObjectId got[] = {harness_.IdOf(harness_.readOnlySpecs[i]->held),
                              harness_.IdOf(harness_.uniqueSpecs[i]->held),
                              harness_.IdOf(harness_.scratchSpecs[i]->held)};
      for (int kind = 0; kind < 3; ++kind) {
        const int spec = kind * kSpecsPerKind + i;
        if (got[kind] != model_.SpecObject(spec)) {
          Fail("spec " + std::to_string(spec) + " refers to object " + std::to_string(got[kind]) +
               ", the model says " + std::to_string(model_.SpecObject(spec)));
        }
      }
    }
    for (size_t i = 0; i < harness_.records.size(); ++i) {
      const ObjectId id = static_cast<ObjectId>(i) + 1;
      const int deletions = harness_.records[i].deletions;
      const bool deleted = model_.OwnerOf(id) == Owner::kDeleted;
      // Passes only for an object that is alive with no deletion or gone with exactly one.
      if (deletions > 1 || (deletions == 1) != deleted) {
        Fail("object " + std::to_string(id) + " deleted " + std::to_string(deletions) +
             " times; the model says it is " + (deleted ? "deleted" : "alive"));
      }
    }
  }

  void CheckReport() {
    // Removes the step's messages, so that only the report's lines are compared.
    g_log.clear();
    pool_->ReportContents();
    const std::vector<LogLine> expected = model_.Report();
    if (g_log != expected) {
      std::string text = "contents report differs\n  expected:\n";
      for (const LogLine& line : expected) text += "    " + tarnix_model::Describe(line) + "\n";
      text += "  actual:\n";
      for (const LogLine& line : g_log) text += "    " + tarnix_model::Describe(line) + "\n";
      Fail(text);
    }
  }

  void Compare(const char* what, int expected, int actual) {
    // Differences in the result, the calls and the messages are gathered before failing, so one
    // run shows them together.
    std::string problems;
    if (expected != actual) {
      problems += std::string(what) + " returned " + std::to_string(actual) + ", expected " +
                  std::to_string(expected) + "\n";
    }
    if (harness_.events != model_.events()) {
      problems += std::string(what) + ": calls on specs and objects differ\n  expected:\n";
      for (const Event& e : model_.events()) problems += "    " + tarnix_model::Describe(e) + "\n";
      problems += "  actual:\n";
      for (const Event& e : harness_.events) problems += "    " + tarnix_model::Describe(e) + "\n";
    }
    if (g_log != model_.log()) {
      problems += std::string(what) + ": messages differ\n  expected:\n";
      for (const LogLine& l : model_.log()) problems += "    " + tarnix_model::Describe(l) + "\n";
      problems += "  actual:\n";
      for (const LogLine& l : g_log) problems += "    " + tarnix_model::Describe(l) + "\n";
    }
    if (!problems.empty()) Fail(problems);
  }

  // Prints the decoded steps in order, enough to replay the sequence by hand, and aborts, which is
  // how the fuzzing engine learns that the input failed.
  [[noreturn]] void Fail(const std::string& problem) const {
    std::fprintf(stderr, "pool_fuzzer: the pool and the model disagree after these steps:\n");
    for (const Step& step : steps_) std::fprintf(stderr, "  %s\n", Describe(step).c_str());
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }

  // Members are destroyed in reverse order, so the handle goes before the pool and the pool before
  // the harness that the fakes report to.
  Harness harness_;
  PoolModel model_;
  std::unique_ptr<ResourcePool> pool_;
  std::unique_ptr<PersonalResourcePool> handle_;
  std::vector<Step> steps_;
  int armed_ = 0;  // set by an Arm step for the next operation
};

}  // namespace

// libFuzzer calls this once before the first input. The sink therefore stays installed for all
// runs, and g_log is cleared at each use instead.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  TRCSetLogSink(&RecordLog, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // A fresh pool, model and set of objects for each input, so that a failure can be reproduced
  // from that input alone.
  Run run;
  run.Execute(in);
  run.Finish();
  return 0;
}
