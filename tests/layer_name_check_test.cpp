// The layer's check of a name's bytes: a NUL or the reserved byte 0x1f anywhere in a name of
// any length is refused with kBadName (naming which byte), every other byte is taken, whether
// the name is short enough for the word-at-a-time pass or not.
#include <gtest/gtest.h>

#include <string>

#include "tarnix/pool.h"

namespace {

using tarnix::Errc;
using tarnix::PoolError;

TEST(NameCheckTest, AReservedByteAtAnyPlaceOfAnyLengthIsRefused) {
  tarnix::Pool pool;
  for (const size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 200u}) {
    for (size_t at = 0; at < length; ++at) {
      for (const char reserved : {'\0', '\x1f'}) {
        SCOPED_TRACE(testing::Message() << "length " << length << ", byte " << at << ", "
                                        << (reserved == '\0' ? "NUL" : "0x1f"));
        std::string name(length, 'a');
        name[at] = reserved;
        try {
          static_cast<void>(pool.Borrow<int>(std::string_view(name), [] { return 1; }));
          ADD_FAILURE() << "taken";
        } catch (const PoolError& e) {
          EXPECT_EQ(e.code(), Errc::kBadName);
          EXPECT_NE(std::string(e.what()).find(reserved == '\0' ? "NUL" : "0x1f"),
                    std::string::npos)
              << e.what();
        }
      }
    }
  }
}

TEST(NameCheckTest, EveryOtherByteIsTaken) {
  tarnix::Pool pool;
  std::string all;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != 0x1f) all += static_cast<char>(byte);
  }
  // Windows of every length up to the whole, starting at different places of a word.
  for (size_t length = 1; length <= all.size(); length += 7) {
    for (size_t start = 0; start < 8 && start + length <= all.size(); ++start) {
      const std::string name = all.substr(start, length);
      EXPECT_NO_THROW(static_cast<void>(pool.Borrow<int>(name, [] { return 1; })))
          << "length " << length << ", start " << start;
    }
  }
}

}  // namespace
