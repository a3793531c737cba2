// Which file a path names now: its device and inode, and its size.
//
// A connection kept open on a database file goes on using that file when the
// path is later given to another one (a file renamed over it, or deleted and
// made again); comparing identities tells when to open the path anew.
#ifndef QUILLFEN_STORE_FILE_IDENTITY_H
#define QUILLFEN_STORE_FILE_IDENTITY_H

#include <cstdint>
#include <filesystem>

namespace quillfen {

struct FileIdentity {
  bool exists = false;  // false: nothing there, or it could not be read
  int error = 0;        // the system's error when it could not be read
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uintmax_t size = 0;

  // The same file as `other`, which must exist too.
  bool same_file(const FileIdentity& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
};

FileIdentity file_identity(const std::filesystem::path& path);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_FILE_IDENTITY_H
