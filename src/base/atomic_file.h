// Replacing a file's whole content so that readers and a crash see either the
// old or the new bytes, never a part: the bytes go to a new file in the same
// folder, are flushed, and that file is renamed over the old one.
//
// The new file is named after the target: "<name>.tmp-<pid>-<n>". A process
// killed between creating it and the rename leaves it behind; the owner of
// the target removes such leftovers with remove_stale_temporaries.
#ifndef QUILLFEN_BASE_ATOMIC_FILE_H
#define QUILLFEN_BASE_ATOMIC_FILE_H

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// Fails with the system's error text (no prefix); the folder must exist.
// When `file` exists, the new content keeps its permission bits exactly;
// otherwise the file is created with `mode` less the umask.
Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                             unsigned mode = 0644);

// Removes the temporary files of `file` that no running process is writing:
// those whose process id is not alive, and those of this process's own id
// (left by an earlier process that had it). Answers how many were removed;
// problems are skipped.
int remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace quillfen

#endif  // QUILLFEN_BASE_ATOMIC_FILE_H
