// NameHash: the hash of a name that the store's tables and the typed layer's fast shared hits
// both file names by. Short names (up to 16 bytes, most of them) cost two multiplies in a row;
// reads no byte outside the name.
#ifndef TARNIX_SRC_PLATFORM_NAME_HASH_H_
#define TARNIX_SRC_PLATFORM_NAME_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnix_internal {

namespace name_hash {

inline uint64_t Load64(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

inline uint64_t Load32(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

// The 128-bit product of a and b, its halves folded together: every bit of either input
// reaches the middle bits of the product, and the fold brings the high half down.
__extension__ typedef unsigned __int128 Product;
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace name_hash

// A name's hash. Up to 16 bytes in two words, loaded whole or in overlapping halves, mixed by
// one product and then with the length by another (where a multiply per eight bytes and a
// finish, as the standard library's hash does, take five on the way of every lookup). Longer
// names fold 16 bytes per product into the seed first. Every bit of the result depends on
// every byte, so the store may take its shard from the top bits and its slot from a product.
inline uint64_t NameHash(std::string_view name) {
  using name_hash::Load32;
  using name_hash::Load64;
  using name_hash::Mix;
  constexpr uint64_t k0 = 0xa0761d6478bd642fu;
  constexpr uint64_t k1 = 0xe7037ed1a0b428dbu;
  constexpr uint64_t k2 = 0x8ebc6af09c88c6e3u;
  const char* at = name.data();
  size_t left = name.size();
  uint64_t seed = k0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (left > 16) {
    for (; left > 16; at += 16, left -= 16) seed = Mix(Load64(at) ^ k1, Load64(at + 8) ^ seed);
    a = Load64(at + left - 16);
    b = Load64(at + left - 8);
  } else if (left >= 8) {
    a = Load64(at);
    b = Load64(at + left - 8);
  } else if (left >= 4) {
    a = Load32(at);
    b = Load32(at + left - 4);
  } else if (left > 0) {
    a = static_cast<uint64_t>(static_cast<unsigned char>(at[0])) << 16 |
        static_cast<uint64_t>(static_cast<unsigned char>(at[left / 2])) << 8 |
        static_cast<unsigned char>(at[left - 1]);
  }
  return Mix(k2 ^ name.size(), Mix(a ^ k1, b ^ seed));
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_PLATFORM_NAME_HASH_H_
