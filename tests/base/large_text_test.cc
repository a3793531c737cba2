// A large text's fresh buffer is backed by large pages where the system
// offers them on request: filling it costs a few first writes of a page,
// not one for every 4 KiB.
#include "base/large_text.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/memory_return.h"

namespace quillfen {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// Whether the system gives large pages to memory that asks for them.
bool large_pages_on_request() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

long this_threads_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

TEST(LargeText, AFreshLargeBufferIsFilledWithFewPageFaults) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory is given page by page on first use";
#endif
  if (!large_pages_on_request()) GTEST_SKIP() << "the system offers no large pages on request";
  // From the smallest buffer the allocator maps apart up, through the
  // sizes of the largest bodies a request may bring.
  for (const std::size_t bytes : {kMappedApartBytes, 30 * kMiB, 48 * kMiB}) {
    SCOPED_TRACE(bytes);
    std::string text;
    const long before = this_threads_page_faults();
    reserve_text(text, bytes);
    text.resize(bytes);
    std::memset(text.data(), 'x', bytes);
    const long faults = this_threads_page_faults() - before;
    // One fault per small page would be bytes / 4 KiB. Large pages are
    // asked for only where whole ones fit inside the buffer (three of the
    // four of 8 MiB, at worst), and the system may not find one at the
    // moment: the bound leaves room for both.
    EXPECT_LT(faults, static_cast<long>(bytes / 4096 / 2));
  }
}

}  // namespace
}  // namespace quillfen
