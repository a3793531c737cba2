// The file through which an elevated instance hands its outcome back.
//
// The launcher creates it exclusively (O_EXCL, mode 0600) inside a folder
// of its own (mode 0700), so no other user can put a file or a link in its
// place. The elevated instance, which runs as root, only opens the existing
// file without following links and never creates one.
#ifndef QUILLFEN_PLATFORM_PRIVATE_FILE_H
#define QUILLFEN_PLATFORM_PRIVATE_FILE_H

#include <filesystem>
#include <string>

namespace quillfen::platform {

// Creates `name` in a new private folder under the temporary directory.
// Empty path with `*error` set to the errno on failure.
std::filesystem::path create_private_file(const std::string& name, int* error);

// Reads the file whole (empty when it cannot be read), then removes it and
// its folder; failures of the removal are ignored.
std::string take_private_file(const std::filesystem::path& file);

// Replaces the contents of an existing regular file at `file`, refusing a
// link, a missing file, anything but a regular file with one name, and
// (when `owner` is not -1) a file of another owner. 0 or the errno.
int overwrite_existing_file(const std::filesystem::path& file, const std::string& contents,
                            long owner = -1);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_PRIVATE_FILE_H
