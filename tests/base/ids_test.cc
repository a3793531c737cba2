/*
 * Checks the clock in seconds and the ids built from a prefix, those seconds and a counter. The
 * counter is shared by the whole process, across prefixes and threads, and it is what keeps ids
 * apart within one second. Its starting value can therefore be checked only in a fresh process;
 * the other tests make no claim about it.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillfen {
namespace {

// Reads the digits after the last dash, so "code-1700000000-42" gives 42.
std::uint64_t counter_of(const std::string& id) {
  return std::stoull(id.substr(id.rfind('-') + 1));
}

TEST(UnixTimeSecs, AgreesWithTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = unix_time_secs();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  // Allows for the clock passing into the next second between the two readings.
  EXPECT_LE(now, static_cast<std::uint64_t>(before) + 1);
}

TEST(NextPrefixedId, HasPrefixSecondsAndCounter) {
  const std::uint64_t before = unix_time_secs();
  const std::string id = next_prefixed_id("session");
  const std::uint64_t after = unix_time_secs();
  ASSERT_EQ(id.rfind("session-", 0), 0u) << id;
  const std::string rest = id.substr(std::string("session-").size());
  const std::size_t dash = rest.find('-');
  ASSERT_NE(dash, std::string::npos) << id;
  const std::uint64_t secs = std::stoull(rest.substr(0, dash));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(rest.substr(dash + 1).find_first_not_of("0123456789"), std::string::npos) << id;
}

TEST(NextPrefixedId, CounterStartsAtOneAndIsSharedByPrefixes) {
  // In a process of its own, so that no other test has drawn from the
  // counter before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code alone: 0 when both ids are as expected, 1 otherwise.
  EXPECT_EXIT(
      {
        const std::string first = next_prefixed_id("session");
        const std::string second = next_prefixed_id("client");
        const bool ok =
            first.ends_with("-1") && second.ends_with("-2") && second.rfind("client-", 0) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NextPrefixedId, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // Each thread appends to its own inner vector, and the outer one has its full size from the
  // start, so the threads need no lock here.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) {
        made[t].push_back(next_prefixed_id(t % 2 ? "code" : "access"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> counters;
  for (const auto& ids : made) {
    for (const auto& id : ids) counters.insert(counter_of(id));
  }
  // Compares counters, not whole ids, because two ids with the same counter could still differ in
  // prefix or second. 8 threads times 500 ids must leave 4000 different numbers; one repeat would
  // make the set smaller.
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace quillfen
