// The store's order index (src/store/order-index.h) against an ordered map: the same elements
// in the same order through filing, erasing and walks that erase, across block splits and
// merges; what a walk shows ahead of its visits; and what a visit that throws leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/order-index.h"

namespace {

using Index = tarnix_internal::OrderIndex<int>;
constexpr size_t kBlock = Index::kBlockSize;

// Names whose text stays put while the index holds views of them.
class Names {
 public:
  explicit Names(int n) {
    for (int i = 0; i < n; ++i) text_.push_back("name-" + std::to_string(i));
    // Bytes above 0x7f order after every ASCII byte, and a prefix before its extensions.
    text_.push_back("\xff");
    text_.push_back("n");
    text_.push_back("");
  }
  size_t size() const { return text_.size(); }
  std::string_view operator[](size_t i) const { return text_[i]; }

 private:
  std::vector<std::string> text_;
};

std::vector<std::pair<std::string, int>> Contents(const Index& index) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [name, value] : index) out.emplace_back(std::string(name), value);
  return out;
}

std::vector<std::pair<std::string, int>> Contents(const std::map<std::string, int>& model) {
  return {model.begin(), model.end()};
}

TEST(OrderIndexTest, MatchesAnOrderedMapThroughRandomChanges) {
  const Names names(3000);
  Index index;
  std::map<std::string, int> model;
  std::mt19937 rng(20261226);
  for (int round = 0; round < 6; ++round) {
    // Grow, with repeats that must be refused.
    for (int k = 0; k < 4000; ++k) {
      const size_t i = rng() % names.size();
      const bool fresh = model.emplace(std::string(names[i]), static_cast<int>(i)).second;
      ASSERT_EQ(index.Insert(names[i], static_cast<int>(i)), fresh) << names[i];
    }
    ASSERT_EQ(Contents(index), Contents(model));
    // Shrink by name, misses included.
    for (int k = 0; k < 2500; ++k) {
      const size_t i = rng() % names.size();
      ASSERT_EQ(index.Erase(names[i]), model.erase(std::string(names[i])) == 1) << names[i];
    }
    ASSERT_EQ(Contents(index), Contents(model));
    ASSERT_EQ(index.size(), model.size());
    // A walk that erases a random part visits everything once, in key order.
    const uint32_t cut = rng();
    std::vector<std::string> visited;
    index.EraseIf(
        [&](std::string_view name, int value) {
          visited.emplace_back(name);
          return (static_cast<uint32_t>(value) * 2654435761u ^ cut) % 3 == 0;
        },
        [](int) {});
    std::vector<std::string> expected;
    for (auto it = model.begin(); it != model.end();) {
      expected.push_back(it->first);
      it = (static_cast<uint32_t>(it->second) * 2654435761u ^ cut) % 3 == 0 ? model.erase(it)
                                                                            : std::next(it);
    }
    ASSERT_EQ(visited, expected);
    ASSERT_EQ(Contents(index), Contents(model));
    ASSERT_EQ(index.size(), model.size());
  }
  // Emptied by name and by a walk: no block is left.
  for (const auto& [name, value] : Contents(model)) {
    if (value % 2 == 0) {
      ASSERT_TRUE(index.Erase(name));
    }
  }
  index.EraseIf([](std::string_view, int) { return true; }, [](int) {});
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.blocks(), 0u);
  EXPECT_EQ(index.begin(), index.end());
}

TEST(OrderIndexTest, NamesFiledInKeyOrderOrInReverseFillTheirBlocks) {
  constexpr size_t kCount = 10 * kBlock + 3;
  std::vector<std::string> text;
  for (size_t i = 0; i < kCount; ++i)
    text.push_back("name-" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i));
  Index forward;
  Index backward;
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(forward.Insert(text[i], static_cast<int>(i)));
    ASSERT_TRUE(backward.Insert(text[kCount - 1 - i], static_cast<int>(kCount - 1 - i)));
  }
  const size_t full = (kCount + kBlock - 1) / kBlock;
  EXPECT_EQ(forward.blocks(), full);
  EXPECT_EQ(backward.blocks(), full);
  EXPECT_EQ(Contents(forward), Contents(backward));
  // A split in the middle of a full block keeps the order.
  const std::string inside = text[kBlock / 2] + "x";
  ASSERT_TRUE(forward.Insert(inside, -1));
  EXPECT_EQ(forward.blocks(), full + 1);
  auto contents = Contents(forward);
  EXPECT_TRUE(std::is_sorted(contents.begin(), contents.end()));
  EXPECT_EQ(contents[kBlock / 2 + 1].second, -1);
}

TEST(OrderIndexTest, AWalkShowsEachValueAheadOfItsVisitOnce) {
  // Two blocks and a bit, so the look-ahead crosses block ends.
  const Names names(static_cast<int>(2 * kBlock + 5));
  Index index;
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(index.Insert(names[i], static_cast<int>(i)));
  std::vector<int> shown;
  std::vector<int> visits;
  index.EraseIf(
      [&](std::string_view, int value) {
        // Every value up to kLookAhead places on has been shown, and none further.
        const size_t at = visits.size();
        EXPECT_EQ(shown.size(), std::min(names.size(), at + Index::kLookAhead + 1)) << at;
        visits.push_back(value);
        return at % 2 == 0;
      },
      [&](int value) { shown.push_back(value); });
  EXPECT_EQ(shown, visits);
  EXPECT_EQ(index.size(), names.size() / 2);
}

TEST(OrderIndexTest, AVisitThatThrowsKeepsItsElementAndTheRest) {
  const Names names(static_cast<int>(3 * kBlock));
  Index index;
  std::map<std::string, int> model;
  for (size_t i = 0; i < names.size(); ++i) {
    index.Insert(names[i], static_cast<int>(i));
    model.emplace(std::string(names[i]), static_cast<int>(i));
  }
  // Erase every visited element up to the one in the middle of the second block, which throws.
  const std::string thrower =
      std::next(model.begin(), static_cast<long>(kBlock + kBlock / 2))->first;
  EXPECT_THROW(index.EraseIf(
                   [&](std::string_view name, int) {
                     if (name == thrower) throw std::runtime_error("visit");
                     return true;
                   },
                   [](int) {}),
               std::runtime_error);
  model.erase(model.begin(), model.find(thrower));
  ASSERT_EQ(Contents(index), Contents(model));
  ASSERT_EQ(index.size(), model.size());
  // The index still works: file one of the erased names again, erase the thrower.
  ASSERT_TRUE(index.Insert(names[0], 0));
  model.emplace(std::string(names[0]), 0);
  ASSERT_TRUE(index.Erase(thrower));
  model.erase(thrower);
  EXPECT_EQ(Contents(index), Contents(model));
}

}  // namespace
