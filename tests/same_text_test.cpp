// SameText (src/platform/same-text.h), the name comparison of the store's lookups and the
// layer's hints: every length from empty to past two words, with a difference at each byte
// (the first, the middle, the last, and those of the overlapping last word), and equal texts
// read from unaligned places. A wrong answer files or finds an object under another name.
#include <gtest/gtest.h>

#include <string>

#include "platform/same-text.h"

namespace {

TEST(SameTextTest, TellsEveryDifferingByteAtEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t offset : {0, 1, 3, 7}) {
      // Buffers wider than the text, so that a read outside it would show up under ASan only
      // as a heap overflow of the strings, not as a wrong answer; the texts sit at `offset`.
      std::string a(offset + n, 'x');
      std::string b(offset + n + 5, 'x');
      for (size_t i = 0; i < n; ++i)
        a[offset + i] = b[offset + i] = static_cast<char>('a' + i % 26);
      EXPECT_TRUE(tarnix_internal::SameText(a.data() + offset, b.data() + offset, n))
          << "length " << n << ", offset " << offset;
      for (size_t i = 0; i < n; ++i) {
        std::string c = b;
        c[offset + i] ^= 0x20;
        EXPECT_FALSE(tarnix_internal::SameText(a.data() + offset, c.data() + offset, n))
            << "length " << n << ", offset " << offset << ", byte " << i;
        c[offset + i] = '\0';
        EXPECT_FALSE(tarnix_internal::SameText(a.data() + offset, c.data() + offset, n))
            << "length " << n << ", NUL at byte " << i;
      }
    }
  }
}

// Only the n bytes count: what follows them may differ.
TEST(SameTextTest, BytesPastTheLengthAreNotCompared) {
  for (size_t n = 0; n <= 24; ++n) {
    const std::string a = std::string(n, 'k') + "AAAAAAAA";
    const std::string b = std::string(n, 'k') + "BBBBBBBB";
    EXPECT_TRUE(tarnix_internal::SameText(a.data(), b.data(), n)) << "length " << n;
  }
}

}  // namespace
