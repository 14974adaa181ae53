// Test doubles for the pool's caller contracts.
//  - MockXxxObject / MockXxxSpec: gmock classes; with StrictMock and InSequence they show the
//    exact calls the pool makes. A mock object reports its deletion through Destroyed().
//  - XxxHolder: a plain spec that keeps one object pointer (SetObject stores, DetachObject
//    clears), for tests that care about results rather than call order.
//  - CountedXxx: objects that count their hooks and their deletion in a shared tally, for
//    threaded tests that check every object is deleted exactly once.
#ifndef TARNIX_TESTS_SUPPORT_MOCKS_H_
#define TARNIX_TESTS_SUPPORT_MOCKS_H_

#include <gmock/gmock.h>

#include <atomic>

#include "tarnix/resource-pool.h"

namespace tarnix_test {

template <class Base>
class MockObject : public Base {
 public:
  ~MockObject() noexcept(false) override { Destroyed(); }
  MOCK_METHOD(RPResult, OnCheckout, (), (override));
  MOCK_METHOD(RPResult, OnRelease, (), (override));
  MOCK_METHOD(RPResult, OnShare, (), (override));
  MOCK_METHOD(bool, IsExpired, (TimeValue now), (override));
  MOCK_METHOD(void, Destroyed, ());
};

using MockReadOnlyObject = MockObject<ReadOnlyPoolable>;
using MockUniqueObject = MockObject<RWUniquePoolable>;
using MockScratchObject = MockObject<RWScratchPoolable>;

template <class Base, class Object>
class MockSpec : public Base {
 public:
  MOCK_METHOD(RPResult, SetObject, (Object * object), (override));
  MOCK_METHOD(RPResult, CreateObject, (const char* argument), (const, override));
  MOCK_METHOD(RPResult, DetachObject, (), (override));
  MOCK_METHOD(RPResult, RejectObject, (), (override));
  MOCK_METHOD(Object*, GetObject, (), (override));
};

using MockReadOnlySpec = MockSpec<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;
using MockUniqueSpec = MockSpec<RPRWUniquePoolableSpec, RWUniquePoolable>;
using MockScratchSpec = MockSpec<RPRWScratchPoolableSpec, RWScratchPoolable>;

// A spec that simply holds one object pointer.
template <class Base, class Object>
class Holder : public Base {
 public:
  explicit Holder(Object* object = nullptr) : object_(object) {}
  RPResult SetObject(Object* object) override {
    object_ = object;
    return RP_SUCCESS;
  }
  RPResult DetachObject() override {
    object_ = nullptr;
    return RP_SUCCESS;
  }
  Object* GetObject() override { return object_; }
  void Hold(Object* object) { object_ = object; }
  Object* held() const { return object_; }

 private:
  Object* object_;
};

using ReadOnlyHolder = Holder<RPReadOnlyPoolableSpec, ReadOnlyPoolable>;
using UniqueHolder = Holder<RPRWUniquePoolableSpec, RWUniquePoolable>;
using ScratchHolder = Holder<RPRWScratchPoolableSpec, RWScratchPoolable>;

// Shared tally of counted objects' lives.
struct Tally {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  int alive() const { return created.load() - destroyed.load(); }
};

// An object that counts its hooks and reports its deletion to a Tally. `expired` makes the
// expiry pass delete it.
template <class Base>
class Counted : public Base {
 public:
  explicit Counted(Tally* tally, int id = 0) : tally_(tally), id_(id) { ++tally_->created; }
  // A second deletion is a double free, which the sanitizer builds catch.
  ~Counted() noexcept(false) override { ++tally_->destroyed; }
  RPResult OnCheckout() override {
    ++checkouts;
    return RP_SUCCESS;
  }
  RPResult OnRelease() override {
    ++releases;
    return RP_SUCCESS;
  }
  RPResult OnShare() override {
    ++shares;
    return RP_SUCCESS;
  }
  bool IsExpired(TimeValue /*now*/) override { return expired.load(); }

  int id() const { return id_; }

  std::atomic<int> checkouts{0};
  std::atomic<int> releases{0};
  std::atomic<int> shares{0};
  std::atomic<bool> expired{false};

 private:
  Tally* tally_;
  int id_;
};

using CountedReadOnly = Counted<ReadOnlyPoolable>;
using CountedUnique = Counted<RWUniquePoolable>;
using CountedScratch = Counted<RWScratchPoolable>;

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_MOCKS_H_
