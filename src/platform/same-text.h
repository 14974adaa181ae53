// SameText: whether two runs of bytes of one length are equal, compared eight bytes at a time
// and reading no byte outside them. The store compares names with it on its hot paths, where
// memcmp's wide loads would read past a short name into the next cache line.
#ifndef TARNIX_SRC_PLATFORM_SAME_TEXT_H_
#define TARNIX_SRC_PLATFORM_SAME_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix_internal {

// Whether the n bytes at a and at b are equal. From 8 bytes on, the last word is read where it
// ends with the text (overlapping the word before it), so a name of 9 to 16 bytes costs two
// comparisons; 4 to 7 bytes likewise in two 4-byte words.
inline bool SameText(const char* a, const char* b, size_t n) {
  const auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  const auto half = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    for (; n > 16; a += 8, b += 8, n -= 8) {
      if (word(a) != word(b)) return false;
    }
    return ((word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8))) == 0;
  }
  if (n >= 4) return ((half(a) ^ half(b)) | (half(a + n - 4) ^ half(b + n - 4))) == 0;
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return false;
  }
  return true;
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_PLATFORM_SAME_TEXT_H_
