// Room for a large text, taken cheaply.
//
// A buffer's memory is taken from the system page by page as it is first
// written, and on a virtual machine each such first write of a small page
// can cost more than copying the page many times over: a fresh buffer of
// tens of megabytes then takes a large share of the time a large row
// costs. A text reserved here is backed by large pages where the system
// offers them on request, so that a fresh large buffer costs a few hundred
// of those first writes instead of thousands. Texts below the size that
// the allocator maps apart from its heap are reserved as they always are.
#ifndef QUILLFEN_BASE_LARGE_TEXT_H
#define QUILLFEN_BASE_LARGE_TEXT_H

#include <cstddef>
#include <string>

namespace quillfen {

// As text.reserve(capacity).
void reserve_text(std::string& text, std::size_t capacity);

}  // namespace quillfen

#endif  // QUILLFEN_BASE_LARGE_TEXT_H
