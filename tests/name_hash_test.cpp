// The hash that files names in the store's tables and the layer's fast shared hits: every
// byte and the length count, no byte outside the name is read, and the bits the store takes
// its shard and slot from spread names that differ only in a counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/name-hash.h"
#include "store/shard-lock.h"

namespace tarnix_test {
namespace {

using tarnix_internal::NameHash;

// The name in a heap block of exactly its length, so that AddressSanitizer reports any read
// past its end (or before its start).
uint64_t HashInExactBlock(const std::string& name) {
  std::unique_ptr<char[]> block(new char[name.size() == 0 ? 1 : name.size()]);
  std::copy(name.begin(), name.end(), block.get());
  return NameHash(std::string_view(block.get(), name.size()));
}

// Each length from 0 to 40 crosses every branch (under 4, 4-7, 8-16, past 16 with one or two
// folds): flipping any one bit of any byte, or adding a byte, changes the hash; the same text
// in another buffer hashes the same.
TEST(NameHashTest, EveryByteAndTheLengthCount) {
  for (size_t length = 0; length <= 40; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name.push_back(static_cast<char>('a' + i % 26));
    const uint64_t hash = HashInExactBlock(name);
    EXPECT_EQ(NameHash(name), hash) << "length " << length;
    std::set<uint64_t> seen = {hash};
    for (size_t at = 0; at < length; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string changed = name;
        changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
        EXPECT_TRUE(seen.insert(HashInExactBlock(changed)).second)
            << "length " << length << ", byte " << at << ", bit " << bit;
      }
    }
    EXPECT_NE(HashInExactBlock(name + '\0'), hash) << "a zero byte added to length " << length;
    EXPECT_NE(HashInExactBlock(name + 'a'), hash) << "a letter added to length " << length;
  }
}

// Names as hosts make them (a prefix and a counter) must not pile into a few shards or slots:
// the store takes the shard from the hash's top bits and the slot from a product's top bits.
TEST(NameHashTest, CountedNamesSpreadOverShardsAndSlots) {
  struct Case {
    const char* format;
    int names;
  };
  const Case cases[] = {{"session-%02d", 64},
                        {"catalog-%04d", 1024},
                        {"%d", 4096},
                        {"tenant/%d/connection-pool/primary-replica", 4096}};
  for (const Case& c : cases) {
    std::vector<int> shards(tarnix_internal::kShards, 0);
    std::set<uint64_t> slots;  // the top 16 bits of the product a 64k-slot index would take
    for (int i = 0; i < c.names; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, c.format, i);
      const uint64_t hash = NameHash(name);
      ++shards[tarnix_internal::ShardOf(hash)];
      slots.insert((hash * 0x9E3779B97F4A7C15ull) >> 48);
    }
    const double mean = static_cast<double>(c.names) / tarnix_internal::kShards;
    const int most = *std::max_element(shards.begin(), shards.end());
    EXPECT_LE(most, 2 * mean + 8) << c.format;
    // Into 65536 slots, n random names leave about n^2 / 131072 collisions.
    EXPECT_GE(static_cast<int>(slots.size()), c.names - c.names * c.names / 65536 - 8) << c.format;
  }
}

}  // namespace
}  // namespace tarnix_test
