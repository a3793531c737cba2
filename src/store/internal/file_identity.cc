/*
 * Asks the system which file a path names now, following symbolic links.
 */
#include "internal/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillfen {

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat info {};
  // Any failure, a missing file included, gives exists = false with errno kept.
  if (::stat(path.c_str(), &info) != 0) return FileIdentity{false, errno};
  return FileIdentity{true, 0, static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uintmax_t>(info.st_size)};
}

}  // namespace quillfen
