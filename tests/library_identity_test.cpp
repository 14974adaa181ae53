// The library identity registry, and the record that the pool library registers at load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/threads.h"
#include "tarnix/platform.h"

namespace tarnix_test {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::StartsWith;

// The fields are owned copies, so a listing can still be read after the records it came from are
// destroyed.
struct Listed {
  std::string name;
  std::string version;
  int64_t buildTime;
  std::string release;
  std::string identity;
};

std::vector<Listed> ListLibraries(size_t* visited = nullptr) {
  std::vector<Listed> out;
  // The lambda captures nothing; the output vector travels through the context pointer instead, so
  // the cast inside must name exactly the type of out.
  const size_t n = OventaListLibraries(
      [](const OventaLibraryInfo& info, void* context) {
        static_cast<std::vector<Listed>*>(context)->push_back(
            {info.name, info.version, info.buildTime, info.release, info.identity});
      },
      &out);
  // The count the registry returns is handed out separately from the vector's size, so that a test
  // can compare the two.
  if (visited != nullptr) *visited = n;
  return out;
}

std::vector<std::string> Names(const std::vector<Listed>& listed) {
  std::vector<std::string> names;
  for (const Listed& l : listed) names.push_back(l.name);
  return names;
}

// The records registered by this test, after those that were there before it.
std::vector<std::string> NamesAfter(size_t baseline) {
  const std::vector<std::string> all = Names(ListLibraries());
  // Without this guard, begin() plus baseline would pass the end of the vector. The marker text
  // matches no expected list, so the caller's check fails with a readable message.
  if (all.size() < baseline) return {"<fewer records than before the test>"};
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(baseline), all.end());
}

TEST(LibraryRegistryTest, ListsRecordsInOrderUntilTheyAreDestroyed) {
  // Libraries loaded into the process may have records of their own, so the checks count from here
  // instead of expecting an empty registry.
  const size_t baseline = ListLibraries().size();
  // Held by pointer so that each record can be destroyed at a chosen moment, out of creation
  // order.
  auto a = std::make_unique<OventaLibraryName>("a", "v1", 1, "A 1", "$(@)a(@)$");
  auto b = std::make_unique<OventaLibraryName>("b", "v2", 2, "B 2", "$(@)b(@)$");
  auto c = std::make_unique<OventaLibraryName>("c", "v3", 3, "C 3", "$(@)c(@)$");
  EXPECT_THAT(NamesAfter(baseline), ElementsAre("a", "b", "c"));

  b.reset();  // from the middle
  EXPECT_THAT(NamesAfter(baseline), ElementsAre("a", "c"));
  auto d = std::make_unique<OventaLibraryName>("d", "v4", 4, "D 4", "$(@)d(@)$");
  EXPECT_THAT(NamesAfter(baseline), ElementsAre("a", "c", "d"));
  d.reset();  // the last
  a.reset();  // the first
  EXPECT_THAT(NamesAfter(baseline), ElementsAre("c"));
  c.reset();
  EXPECT_EQ(ListLibraries().size(), baseline);
}

TEST(LibraryRegistryTest, ShowsEachFieldAndCountsTheVisits) {
  const size_t baseline = ListLibraries().size();
  // The trailing space and the negative time must come back unchanged.
  OventaLibraryName record("libexample.so ", "v9.8.7", -5, "EX 9", "$(@)example(@)$");
  size_t visited = 0;
  const std::vector<Listed> listed = ListLibraries(&visited);
  EXPECT_EQ(visited, listed.size());
  ASSERT_EQ(listed.size(), baseline + 1);
  const Listed& last = listed.back();
  EXPECT_EQ(last.name, "libexample.so ");
  EXPECT_EQ(last.version, "v9.8.7");
  EXPECT_EQ(last.buildTime, -5);
  EXPECT_EQ(last.release, "EX 9");
  EXPECT_EQ(last.identity, "$(@)example(@)$");
}

// Records come and go on several threads while others list them; every listing is a
// consistent list (no record seen twice, this test's records in creation order per thread).
TEST(LibraryRegistryTest, RecordsComeAndGoFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  const size_t baseline = ListLibraries().size();
  static const char* const kNames[kThreads] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
  RunThreads(kThreads, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      // Both records carry the thread's name, and the version tells which was created first. They
      // are destroyed at the end of every round, so the list keeps changing under the other
      // threads.
      OventaLibraryName first(kNames[t], "first", round, "R", "I");
      OventaLibraryName second(kNames[t], "second", round, "R", "I");
      int mine = 0;
      const std::vector<Listed> listed = ListLibraries();
      for (size_t i = 0; i < listed.size(); ++i) {
        // Other threads' records may or may not be present, but this thread's two live through the
        // whole listing, so exactly those can be checked.
        if (listed[i].name != kNames[t]) continue;
        ++mine;
        EXPECT_EQ(listed[i].version, mine == 1 ? "first" : "second");
      }
      EXPECT_EQ(mine, 2);
    }
  });
  EXPECT_EQ(ListLibraries().size(), baseline);
}

// --- The pool library's own record

std::string FormatUtc(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  // UTC keeps the text independent of the machine's time zone, and the result goes into a local
  // struct, not a shared one.
  gmtime_r(&t, &parts);
  char text[64];
  // %e pads a one-digit day with a space, hence the two spaces in "Aug  3".
  const size_t n = strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
  return std::string(text, n);
}

// Empty fields are kept, and text without the separator comes back as one field. The separator
// must not be empty, or start would never advance. For "a@-@b", at is 1 and start becomes 4,
// giving "a" and "b".
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos;) {
    fields.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  fields.push_back(text.substr(start));
  return fields;
}

// The result points into listed, so the vector must outlive it. It is null when nothing matches;
// with several matches it is the last, and count tells how many.
const Listed* FindPoolRecord(const std::vector<Listed>& listed, int* count) {
  const Listed* found = nullptr;
  *count = 0;
  for (const Listed& l : listed) {
    if (l.name == "libtarnix.so ") {
      found = &l;
      ++*count;
    }
  }
  return found;
}

TEST(PoolIdentityTest, RegisteredOnceAtLoadWithTheReleaseConstants) {
  const std::vector<Listed> listed = ListLibraries();
  int count = 0;
  const Listed* pool = FindPoolRecord(listed, &count);
  // Fatal on failure, because pool is null when the count is 0.
  ASSERT_EQ(count, 1) << "the pool library's record should be listed exactly once";
  EXPECT_EQ(pool->version, "v5.2.1");
  EXPECT_EQ(pool->buildTime, 1533308117);
  EXPECT_EQ(pool->release, "KTZ 5.2.1");
  EXPECT_THAT(pool->identity,
              StartsWith("$(@)libtarnix.so @-@v5.2.1@-@Fri Aug  3 14:55:17 2018@-@"));
  EXPECT_THAT(pool->identity, EndsWith("@-@KTZ 5.2.1(@)$"));
}

TEST(PoolIdentityTest, BuildTimeIsTheInstantTheIdentityShows) {
  EXPECT_EQ(FormatUtc(1533308117), "Fri Aug  3 14:55:17 2018");

  int count = 0;
  const std::vector<Listed> listed = ListLibraries();
  const Listed* pool = FindPoolRecord(listed, &count);
  ASSERT_NE(pool, nullptr);
  ASSERT_THAT(pool->identity, StartsWith("$(@)"));
  ASSERT_THAT(pool->identity, EndsWith("(@)$"));
  // Drops the four-character marks at both ends: "$(@)example(@)$" has 15 characters, so 7 are
  // taken from position 4, "example".
  const std::string inner = pool->identity.substr(4, pool->identity.size() - 8);
  const std::vector<std::string> fields = Split(inner, "@-@");
  // Fatal, since the checks below index up to fields[4].
  ASSERT_EQ(fields.size(), 5u) << pool->identity;
  EXPECT_EQ(fields[0], pool->name);
  EXPECT_EQ(fields[1], pool->version);
  EXPECT_EQ(fields[2], FormatUtc(pool->buildTime));
  EXPECT_EQ(fields[4], pool->release);

  // Build system: OS, kernel release, machine, compiler, compiler version.
  std::istringstream words(fields[3]);
  std::vector<std::string> system;
  for (std::string w; words >> w;) system.push_back(w);
  EXPECT_EQ(system.size(), 5u) << fields[3];
  // Extraction skips runs of spaces, so an empty value in the middle only lowers the word count;
  // the double space shows the cause.
  EXPECT_EQ(fields[3].find("  "), std::string::npos) << "an empty field in: " << fields[3];
#if defined(__linux__)
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system[0], "Linux");
#endif
}

}  // namespace
}  // namespace tarnix_test
