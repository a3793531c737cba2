// Replacing a file's whole content so that readers and a crash see either the
// old or the new bytes, never a part: the bytes go to a new file in the same
// folder, are flushed, and that file is renamed over the old one.
#ifndef QUILLFEN_CORE_ATOMIC_FILE_H
#define QUILLFEN_CORE_ATOMIC_FILE_H

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quillfen {

// Fails with the system's error text (no prefix); the folder must exist.
// The new file gets `mode` (before the umask).
Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                             unsigned mode = 0644);

}  // namespace quillfen

#endif  // QUILLFEN_CORE_ATOMIC_FILE_H
