#include "base/large_text.h"

#include <sys/mman.h>

#include <cstdint>

#include "base/memory_return.h"

namespace quillfen {
namespace {

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
// Only buffers the allocator maps on their own are asked for: it maps
// every request of this size and more apart from its heaps (memory_return.h),
// and gives it back to the system whole when it is freed. Inside a heap,
// memory once marked would be gathered back into large pages by the kernel
// after the allocator had given it back, and the program would keep it.
// From this size on the saving is already large: filling a fresh buffer of
// 8 MiB took about 40 ms on small pages and 10 ms on large ones, one of
// 30 MiB 100 ms and 11 ms.
constexpr std::size_t kWorthLargePages = kMappedApartBytes;

}  // namespace

void reserve_text(std::string& text, std::size_t capacity) {
  const std::size_t before = text.capacity();
  text.reserve(capacity);
  if (text.capacity() == before || text.capacity() < kWorthLargePages) return;
  // Only the whole large pages inside the new buffer are asked for; the
  // pages of the buffer already written keep what they have. Where the
  // system does not offer large pages on request the call fails, and
  // nothing changes.
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + text.capacity()) & ~(kLargePage - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace quillfen
