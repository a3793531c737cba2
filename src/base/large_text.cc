#include "base/large_text.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillfen {
namespace {

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
// Only buffers the allocator maps on their own are asked for: glibc maps
// every request of this size and more apart from its heap, and gives it
// back to the system whole when it is freed. Inside the heap, memory once
// marked would be gathered back into large pages by the kernel after the
// allocator had given it back, and the program would keep it.
constexpr std::size_t kWorthLargePages = std::size_t{32} << 20;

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
