// Memory freed after a burst of large texts goes back to the system once
// the program has been quiet for a while.
#include "base/memory_return.h"

#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "rules/risk_assessment.h"
#include "support/memory_returns.h"

namespace quillfen {
namespace {

// Sanitizers bring an allocator of their own, which the C library's trim
// does not reach.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

std::size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(MemoryReturn, FreedMemoryIsGivenBackAfterABurstAndAQuietSpell) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps its own memory";
  constexpr std::size_t kBlock = 64 * 1024;  // below the allocator's own mapping size
  constexpr std::size_t kBlocks = 3072;      // 192 MiB
  // Large texts of earlier tests may have a return pending: let it happen
  // first, so that none comes in the middle of this burst.
  ASSERT_TRUE(testing::settle_memory_returns());

  const std::size_t before = resident_bytes();
  const std::size_t returns_before = memory_returns();

  // Blocks from the allocator's heap, touched, then all but every 16th
  // freed: the kept ones split the freed memory into pieces that the heap
  // cannot shrink by itself, so it stays with the allocator, as after a
  // burst of large requests.
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(new char[kBlock]);
    std::memset(blocks.back(), 1, kBlock);
  }
  std::vector<char*> kept;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 16 == 15) {
      kept.push_back(blocks[i]);
    } else {
      delete[] blocks[i];
    }
  }
  const std::size_t held = resident_bytes();
  ASSERT_GT(held, before + (96u << 20)) << "the freed blocks stay resident";

  note_large_text(kReturnAfterBytes);
  // Generous: the return comes one quiet spell after the note.
  EXPECT_TRUE(testing::memory_returned_after(returns_before));
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + (80u << 20), held)
      << "resident before " << before << ", after the burst " << held << ", at the end " << after;
  for (char* block : kept) delete[] block;
}

TEST(MemoryReturn, SmallTextsAreNotNoted) {
  // Whatever earlier tests left pending is returned first.
  testing::settle_memory_returns();
  const std::size_t returns_before = memory_returns();
  for (int i = 0; i < 1000; ++i) note_large_text(kLargeTextBytes - 1);
  std::this_thread::sleep_for(kQuietSpell * 2);
  EXPECT_EQ(memory_returns(), returns_before);
}

// The assessment keeps a buffer per thread between texts, but not the
// large one of a large text.
TEST(MemoryReturn, AThreadKeepsNoLargeBufferAfterAssessingALargeText) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator does not report through mallinfo2";
  std::string output;
  while (output.size() < (4u << 20)) {
    output += "2024-05-01T12:00:01Z INFO built target caf\xc3\xa9_module in 1.2 s\n";
  }
  auto in_use = [] {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::string sample = output.substr(0, 64 * 1024);
  std::size_t kept = 0;
  std::thread worker([&] {
    // The rules are compiled and their caches warmed on a small text of the
    // same kind first.
    (void)assess_shell_execution_risk("cat build.log", OptionalText(sample), std::nullopt);
    const std::size_t before = in_use();
    (void)assess_shell_execution_risk("cat build.log", OptionalText(output), std::nullopt);
    kept = in_use() - std::min(before, in_use());
  });
  worker.join();
  // Measured on the worker while it lived: nothing of the 4 MiB text's
  // buffers (8 MiB and more) stayed with it.
  EXPECT_LT(kept, std::size_t{1} << 20);
}

// A worker's heap gives back what it is freed only from its top and past a
// threshold that grows with the largest buffer freed, and malloc_trim does
// not reach it: each worker that once handled a large row would keep its
// size. A large buffer goes back to the system as it is freed.
TEST(MemoryReturn, ALargeBufferFreedOnAWorkerIsNotKeptByItsHeap) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator does not report through mallinfo2";
  auto kept_free = [] { return mallinfo2().fordblks; };
  const std::size_t before = kept_free();
  std::thread worker([] {
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<char[]> buffer(new char[24u << 20]);
      std::memset(buffer.get(), 'x', 24u << 20);
    }
  });
  worker.join();
  const std::size_t after = kept_free();
  EXPECT_LT(after - std::min(before, after), std::size_t{8} << 20);
}

}  // namespace
}  // namespace quillfen
