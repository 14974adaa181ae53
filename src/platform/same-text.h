// SameText: whether two runs of bytes of one length are equal, compared eight bytes at a time
// and reading no byte outside them. The store compares names with it on its hot paths, where
// memcmp's wide loads would read past a short name into the next cache line.
#ifndef TARNIX_SRC_PLATFORM_SAME_TEXT_H_
#define TARNIX_SRC_PLATFORM_SAME_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix_internal {

// Whether the n bytes at a and at b are equal.
inline bool SameText(const char* a, const char* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return false;
  }
  return true;
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_PLATFORM_SAME_TEXT_H_
