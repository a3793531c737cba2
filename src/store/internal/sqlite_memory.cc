#include "internal/sqlite_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace quillfen::sqlite {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
// A buffer made ready is taken by an allocation it exceeds by at most this
// much, so that it never goes to one far smaller than the row it was made
// for.
constexpr std::size_t kMostSpare = std::size_t{4} << 20;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

sqlite3_mem_methods base;

struct Buffer {
  void* start = nullptr;
  std::size_t size = 0;
};

std::mutex mutex;
Buffer ready_buffer;           // made ready, not taken yet
std::uint64_t ready_name = 0;  // names ready_buffer
std::uint64_t last_name = 0;
std::vector<Buffer> taken;  // handed to SQLite, not freed yet
// Read without the lock by every free: none taken is the common case.
std::atomic<std::size_t> taken_count{0};

void unmap(const Buffer& buffer) {
  if (buffer.start != nullptr) ::munmap(buffer.start, buffer.size);
}

// Under the lock; the index in `taken`, or -1.
long find_taken(const void* start) {
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].start == start) return static_cast<long>(i);
  }
  return -1;
}

void* allocate(int bytes) {
  const auto wanted = static_cast<std::size_t>(bytes);
  if (wanted >= kReadyAllocationBytes) {
    std::lock_guard lock(mutex);
    if (ready_buffer.start != nullptr && ready_buffer.size >= wanted &&
        ready_buffer.size - wanted <= kMostSpare) {
      Buffer buffer = std::exchange(ready_buffer, Buffer{});
      ready_name = 0;
      taken.push_back(buffer);
      taken_count.store(taken.size());
      return buffer.start;
    }
  }
  return base.xMalloc(bytes);
}

// True, with the buffer unmapped and forgotten, when `start` is one taken.
bool free_taken(void* start) {
  if (taken_count.load() == 0) return false;
  Buffer buffer;
  {
    std::lock_guard lock(mutex);
    const long i = find_taken(start);
    if (i < 0) return false;
    buffer = taken[static_cast<std::size_t>(i)];
    taken.erase(taken.begin() + i);
    taken_count.store(taken.size());
  }
  unmap(buffer);
  return true;
}

std::size_t taken_size(void* start) {
  if (taken_count.load() == 0) return 0;
  std::lock_guard lock(mutex);
  const long i = find_taken(start);
  return i < 0 ? 0 : taken[static_cast<std::size_t>(i)].size;
}

void release(void* start) {
  if (!free_taken(start)) base.xFree(start);
}

int size_of(void* start) {
  if (const std::size_t size = taken_size(start); size > 0) {
    return static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
  }
  return base.xSize(start);
}

void* reallocate(void* start, int bytes) {
  const std::size_t size = taken_size(start);
  if (size == 0) return base.xRealloc(start, bytes);
  void* moved = base.xMalloc(bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, start, std::min(size, static_cast<std::size_t>(bytes)));
  free_taken(start);
  return moved;
}

}  // namespace

void use_ready_allocations() {
  static const bool installed = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK || base.xMalloc == nullptr) {
      return false;
    }
    sqlite3_mem_methods methods = base;
    methods.xMalloc = allocate;
    methods.xFree = release;
    methods.xRealloc = reallocate;
    methods.xSize = size_of;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  }();
  (void)installed;
}

std::uint64_t ready_allocation(std::size_t bytes) {
  if (bytes < kReadyAllocationBytes) return 0;
  // Room for the rest of the record beside the texts, in whole large pages.
  const std::size_t size = (bytes + (std::size_t{64} << 10) + kLargePage - 1) & ~(kLargePage - 1);
  void* start = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return 0;
  // Large pages where the system offers them: a few hundred first writes
  // instead of thousands. Then every page written now, on this thread.
  (void)::madvise(start, size, MADV_HUGEPAGE);
  if (::madvise(start, size, MADV_POPULATE_WRITE) != 0) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < size; at += page) static_cast<volatile char*>(start)[at] = 0;
  }
  Buffer replaced;
  std::uint64_t name = 0;
  {
    std::lock_guard lock(mutex);
    replaced = std::exchange(ready_buffer, Buffer{start, size});
    name = ready_name = ++last_name;
  }
  unmap(replaced);
  return name;
}

void drop_ready_allocation(std::uint64_t ready) {
  if (ready == 0) return;
  Buffer dropped;
  {
    std::lock_guard lock(mutex);
    if (ready_name != ready) return;
    dropped = std::exchange(ready_buffer, Buffer{});
    ready_name = 0;
  }
  unmap(dropped);
}

}  // namespace quillfen::sqlite
