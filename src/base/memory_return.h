// Giving memory back to the system after large requests.
//
// The allocator keeps memory that was freed for later use; after a burst of
// large bodies that is hundreds of megabytes the program no longer needs.
// Code that has just let go of a large text notes its size: the copies of
// a stored row, a request body (handled or refused), the messages a stream
// held for a client that read too slowly. Once enough has been noted and
// the program has had a quiet spell without more, a thread of this module
// asks the allocator to return what it holds free. This is the one place
// that does: nothing is done on the path of the requests themselves.
//
// An allocator that purges on its own (jemalloc with a background thread)
// was tried in place of this module, large_text.h and the store's SQLite
// allocation methods: it gave memory back sooner after an attack, but it
// faults fresh pages for every large buffer, which made listings of large
// rows some 1.5 times slower and stored large rows 6 % slower. The system
// allocator with these three stays.
#ifndef QUILLFEN_BASE_MEMORY_RETURN_H
#define QUILLFEN_BASE_MEMORY_RETURN_H

#include <chrono>
#include <cstddef>

namespace quillfen {

// Buffers of this size and more are mapped apart from the allocator's
// heaps and go back to the system as soon as they are freed.
inline constexpr std::size_t kMappedApartBytes = 8u << 20;

// Texts below this size are not worth noting.
inline constexpr std::size_t kLargeTextBytes = 1u << 20;
// Noted bytes after which memory is returned...
inline constexpr std::size_t kReturnAfterBytes = 64u << 20;
// ...once nothing more was noted for this long.
inline constexpr std::chrono::milliseconds kQuietSpell{1000};

// Notes that a text of `bytes` was handled (and its buffers freed or about
// to be). Cheap: a comparison for small texts, a lock for large ones.
void note_large_text(std::size_t bytes);

// How often memory was returned so far (for tests and diagnostics).
std::size_t memory_returns();

}  // namespace quillfen

#endif  // QUILLFEN_BASE_MEMORY_RETURN_H
