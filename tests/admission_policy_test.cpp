// The admission policy of bounded shared objects on its own: the sketch's counting and
// ageing, the weights it keeps against a plain model under random calls, stale handles, and
// the choices that make it worth having (frequent keys survive scans, a kept object stays).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "layer/admission-policy.h"

namespace {

using tarnix::detail::AdmissionPolicy;
using tarnix::detail::FrequencySketch;
using Handle = AdmissionPolicy::Handle;

TEST(FrequencySketch, CountsSaturatesAndAges) {
  FrequencySketch sketch(1000);
  EXPECT_EQ(sketch.Frequency(42), 0);
  for (int i = 0; i < 5; ++i) sketch.Increment(42);
  EXPECT_EQ(sketch.Frequency(42), 5);
  for (int i = 0; i < 30; ++i) sketch.Increment(7);
  EXPECT_EQ(sketch.Frequency(7), 15);  // four bits
  // 80 counted accesses per entry halve every counter.
  for (uint64_t key = 1000; key < 1000 + 80 * 1000; ++key) sketch.Increment(key);
  EXPECT_LE(sketch.Frequency(7), 8);
  EXPECT_GE(sketch.Frequency(7), 7);
  EXPECT_LE(sketch.Frequency(42), 3);
}

// Ageing is paced by the accesses counted, whether or not they could raise a counter: a few
// keys asked for again and again (at 15 from their fifteenth access on) still bring an old hot
// key's count down in time, one access at a time or in samples.
TEST(FrequencySketch, SaturatedKeysStillAgeTheOthers) {
  struct Case {
    const char* what;
    unsigned sample;  // accesses per Increment
  };
  for (const Case& c : {Case{"one access at a time", 1}, Case{"samples of eight", 8}}) {
    SCOPED_TRACE(c.what);
    FrequencySketch sketch(1000);
    for (int i = 0; i < 15; ++i) sketch.Increment(7);
    ASSERT_EQ(sketch.Frequency(7), 15);
    // 80 accesses per entry, all of ten keys.
    for (unsigned done = 0; done < 80 * 1000; done += c.sample) {
      sketch.Increment(100 + done % 10, c.sample);
    }
    EXPECT_LE(sketch.Frequency(7), 8);
    EXPECT_GE(sketch.Frequency(7), 7);
  }
}

// A small fixture: handles by key, and a miss that adds and deletes what the policy chooses.
class Policy : public ::testing::Test {
 protected:
  explicit Policy(uint64_t capacity = 100) : policy_(capacity) {}

  // Asks for `key`: a hit touches, a miss adds and deletes every chosen object at once.
  bool Ask(uint64_t key, uint64_t weight = 1) {
    auto it = handles_.find(key);
    if (it != handles_.end() && policy_.Resident(it->second)) {
      policy_.Touch(it->second);
      return true;
    }
    handles_[key] = policy_.Add(key, weight);
    Handle chosen[64];
    const size_t n = policy_.Choose(chosen, 64);
    for (size_t i = 0; i < n; ++i) policy_.Remove(chosen[i]);
    return false;
  }
  bool Resident(uint64_t key) const {
    auto it = handles_.find(key);
    return it != handles_.end() && policy_.Resident(it->second);
  }

  AdmissionPolicy policy_;
  std::map<uint64_t, Handle> handles_;
};

TEST_F(Policy, StaysWithinItsCapacity) {
  for (uint64_t key = 0; key < 1000; ++key) {
    Ask(key);
    EXPECT_LE(policy_.weight(), policy_.capacity());
  }
  EXPECT_EQ(policy_.weight(), 100u);
  EXPECT_EQ(policy_.count(), 100u);
}

TEST_F(Policy, FrequentKeysSurviveScans) {
  // Twenty keys asked for often, then scans of one-time keys ten times the capacity long.
  for (int round = 0; round < 10; ++round) {
    for (uint64_t hot = 0; hot < 20; ++hot) Ask(hot);
  }
  for (uint64_t key = 1000; key < 2000; ++key) {
    Ask(key);
    if (key % 50 == 0) {
      for (uint64_t hot = 0; hot < 20; ++hot) Ask(hot);
    }
  }
  for (uint64_t hot = 0; hot < 20; ++hot) EXPECT_TRUE(Resident(hot)) << hot;
}

// Objects that weigh a tenth of the capacity: ten keys fill it, far fewer than the sketch is
// made for, and each hot key's counters saturate. When the hot keys change, the old ones' counts
// must fade (four halvings take 15 to 0) so that they stop winning ties against the new ones
// (a tie keeps the victim), however few the keys that are asked for meanwhile.
class HeavyPolicy : public Policy {
 protected:
  HeavyPolicy() : Policy(1000) {}
};

TEST_F(HeavyPolicy, OldHotKeysFadeWhileANewSetOfHotKeysIsAskedFor) {
  for (int round = 0; round < 100; ++round) {
    for (uint64_t old = 0; old < 10; ++old) Ask(old, 100);
  }
  ASSERT_EQ(policy_.Frequency(0), 15);
  // Five times 80 accesses per entry of the sketch (one per unit of capacity here).
  for (int round = 0; round < 5 * 80 * 1000 / 10; ++round) {
    for (uint64_t hot = 100; hot < 110; ++hot) Ask(hot, 100);
  }
  for (uint64_t old = 0; old < 10; ++old) EXPECT_EQ(policy_.Frequency(old), 0) << old;
  for (uint64_t hot = 100; hot < 110; ++hot) EXPECT_TRUE(Resident(hot)) << hot;
}

TEST_F(Policy, StaleHandlesAreIgnored) {
  const Handle first = policy_.Add(1, 3);
  policy_.Remove(first);
  const Handle second = policy_.Add(2, 5);  // may reuse the slot
  EXPECT_NE(first, second);
  policy_.Touch(first);
  policy_.Remove(first);
  policy_.Keep(first);
  EXPECT_FALSE(policy_.Resident(first));
  EXPECT_TRUE(policy_.Resident(second));
  EXPECT_EQ(policy_.weight(), 5u);
  EXPECT_EQ(policy_.count(), 1u);
}

TEST_F(Policy, AKeptObjectStaysAndOthersAreChosenInstead) {
  std::vector<Handle> handles;
  for (uint64_t key = 0; key < 100; ++key) handles.push_back(policy_.Add(key, 1));
  Handle chosen[8];
  ASSERT_EQ(policy_.Choose(chosen, 8), 0u);  // exactly full
  handles.push_back(policy_.Add(100, 1));
  ASSERT_EQ(policy_.Choose(chosen, 8), 1u);
  const Handle inUse = chosen[0];
  EXPECT_EQ(policy_.chosenWeight(), 1u);
  EXPECT_EQ(policy_.Choose(chosen, 8), 0u);  // the chosen weight is on its way out
  policy_.Keep(inUse);                       // ... but it could not be deleted
  EXPECT_TRUE(policy_.Resident(inUse));
  EXPECT_EQ(policy_.chosenWeight(), 0u);
  ASSERT_EQ(policy_.Choose(chosen, 8), 1u);
  EXPECT_NE(chosen[0], inUse);
  policy_.Remove(chosen[0]);
  EXPECT_EQ(policy_.weight(), 100u);
}

TEST_F(Policy, AnObjectHeavierThanTheCapacityIsChosen) {
  for (uint64_t key = 0; key < 10; ++key) Ask(key, 5);
  EXPECT_EQ(policy_.weight(), 50u);
  const Handle heavy = policy_.Add(99, 500);
  Handle chosen[64];
  const size_t n = policy_.Choose(chosen, 64);
  bool heavyChosen = false;
  for (size_t i = 0; i < n; ++i) heavyChosen = heavyChosen || chosen[i] == heavy;
  EXPECT_TRUE(heavyChosen);
  EXPECT_LE(policy_.weight() - policy_.chosenWeight(), policy_.capacity());
}

// Random calls against a model of what is resident and what it weighs.
TEST(PolicyModel, WeightsAndResidenceMatchAModel) {
  for (uint64_t capacity : {1u, 7u, 64u}) {
    AdmissionPolicy policy(capacity);
    std::mt19937_64 rng(capacity);
    std::map<Handle, uint64_t> resident;  // handle -> weight
    std::map<Handle, uint64_t> chosen;
    std::vector<Handle> gone;
    for (int step = 0; step < 6000; ++step) {
      const int what = static_cast<int>(rng() % 10);
      if (what < 4) {
        const uint64_t weight = 1 + rng() % 4;
        resident[policy.Add(rng() % 200, weight)] = weight;
      } else if (what < 6 && !resident.empty()) {
        auto it = resident.begin();
        std::advance(it, static_cast<long>(rng() % resident.size()));
        policy.Touch(it->first);
      } else if (what < 8) {
        Handle out[4];
        const size_t n = policy.Choose(out, 4);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(resident.count(out[i]), 1u);
          ASSERT_EQ(chosen.count(out[i]), 0u);
          chosen[out[i]] = resident[out[i]];
        }
      } else if (!chosen.empty()) {
        auto it = chosen.begin();
        if (what == 8) {
          policy.Remove(it->first);
          resident.erase(it->first);
          gone.push_back(it->first);
        } else {
          policy.Keep(it->first);
        }
        chosen.erase(it);
      }
      if (!gone.empty() && step % 7 == 0) policy.Touch(gone[rng() % gone.size()]);
      uint64_t weight = 0, chosenWeight = 0;
      for (const auto& r : resident) weight += r.second;
      for (const auto& c : chosen) chosenWeight += c.second;
      ASSERT_EQ(policy.weight(), weight);
      ASSERT_EQ(policy.chosenWeight(), chosenWeight);
      ASSERT_EQ(policy.count(), resident.size());
    }
    for (Handle h : gone) EXPECT_FALSE(policy.Resident(h));
  }
}

}  // namespace
