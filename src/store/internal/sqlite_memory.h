// Memory for SQLite's large allocations, made ready ahead of time.
//
// To store a row, SQLite first builds its record whole in one buffer. For
// a row of tens of megabytes that is a fresh buffer, whose every page the
// system gives at its first write; on a virtual machine those first
// writes cost more than the copy itself, and the log's writer, whom every
// caller waits for, spent most of a large row's time on them. So a caller
// about to hand a large row to the writer makes a buffer of that size
// ready on its own thread, and SQLite's next allocation of about that size
// takes it. Every other allocation is SQLite's own.
#ifndef QUILLFEN_STORE_SQLITE_MEMORY_H
#define QUILLFEN_STORE_SQLITE_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace quillfen::sqlite {

// Allocations from this size up may take a buffer made ready.
inline constexpr std::size_t kReadyAllocationBytes = std::size_t{8} << 20;

// Puts SQLite's allocations through this module. Only before SQLite
// initialises (sqlite.cc does it at the program's start); later calls do
// nothing.
void use_ready_allocations();

// Makes a buffer for an allocation of about `bytes` ready, its pages
// written, in place of one made ready before and not taken. Nothing for
// fewer than kReadyAllocationBytes. Returns what names the buffer for
// drop_ready_allocation (0 when none was made).
std::uint64_t ready_allocation(std::size_t bytes);

// Lets go of the buffer named, unless an allocation took it or another
// took its place.
void drop_ready_allocation(std::uint64_t ready);

}  // namespace quillfen::sqlite

#endif  // QUILLFEN_STORE_SQLITE_MEMORY_H
