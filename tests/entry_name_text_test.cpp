// The name text of read-only and exclusive entries: inline up to 19 bytes, in a block of its
// own beyond, NUL-terminated either way, and replaced in place when an entry is reused for
// another name (a long name after a short one and back), without leaking or reading freed text
// (AddressSanitizer). Names with NUL bytes inside keep their whole length.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/mocks.h"
#include "tarnix/resource-pool-opaque.h"
#include "tarnix/resource-pool.h"

namespace tarnix_test {
namespace {

using tarnix_internal::EntryNameText;

TEST(EntryNameTextTest, KeepsEveryLengthAcrossReuse) {
  const std::string texts[] = {
      "",
      "a",
      std::string(EntryNameText::kInline - 1, 'i'),  // the longest inline
      std::string(EntryNameText::kInline, 'o'),      // the shortest outside
      std::string(300, 'l'),
      std::string("with\0nul", 8),
      "name-00042",
      std::string(EntryNameText::kInline + 1, 'p'),
      "",
  };
  EntryNameText name;
  EXPECT_EQ(std::string_view(name), "");
  EXPECT_EQ(name.data()[0], '\0');
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    name.assign(text.data(), text.size());
    EXPECT_EQ(name.size(), text.size());
    EXPECT_EQ(std::string_view(name), text);
    EXPECT_EQ(name.data()[text.size()], '\0');
  }
}

TEST(EntryNameTextTest, PoolNamesAroundTheInlineLimitStayApart) {
  // Names that differ only past the inline room, or only in length, are different names.
  const std::string base(EntryNameText::kInline - 1, 'n');
  const std::string names[] = {base, base + "x", base + "y", base + "xy", base.substr(1)};
  ResourcePool pool;
  struct Object : ReadOnlyPoolable {};
  ReadOnlyPoolable* filed[5] = {};
  for (int i = 0; i < 5; ++i) {
    filed[i] = new Object;
    ReadOnlyHolder spec(filed[i]);
    ASSERT_EQ(pool.Put(spec, names[i].c_str()), RP_SUCCESS);
  }
  for (int i = 0; i < 5; ++i) {
    ReadOnlyHolder spec;
    ASSERT_EQ(pool.GetOrLock(spec, names[i].c_str()), RP_SUCCESS) << names[i];
    EXPECT_EQ(spec.held(), filed[i]) << names[i];
    ASSERT_EQ(pool.Forget(spec), RP_SUCCESS);
  }
}

}  // namespace
}  // namespace tarnix_test
