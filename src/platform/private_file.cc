/*
 * Passes a text from one process to another through a file in the temporary directory. One side
 * makes an empty file in a fresh folder, the other fills it in place, and the first then reads it
 * and deletes both file and folder. The functions share no state: the path alone links them, and
 * each opens the file anew without following a link in its last part.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quillfen::platform {

std::filesystem::path create_private_file(const std::string& name, int* error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quillfen-XXXXXX").string();
  // mkdtemp fills in the X's within `pattern` itself, so from here on it names the real folder.
  if (mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    *error = errno;
    return {};
  }
  std::filesystem::path file = std::filesystem::path(pattern) / name;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    rmdir(pattern.c_str());
    return {};
  }
  close(fd);
  return file;
}

std::string take_private_file(const std::filesystem::path& file) {
  std::string contents;
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      contents.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
  }
  // The file goes first, since rmdir removes only an empty folder.
  unlink(file.c_str());
  rmdir(file.parent_path().c_str());
  return contents;
}

int overwrite_existing_file(const std::filesystem::path& file, const std::string& contents,
                            long owner) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it has no effect on the
  // writes to a regular file.
  int fd = open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    return code;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  // These checks look at the open descriptor, so what was examined is also what gets written.
  // Truncation comes after them, and a refused file keeps its contents.
  if (st.st_nlink != 1 || (owner != -1 && static_cast<long>(st.st_uid) != owner)) {
    close(fd);
    return EPERM;
  }
  int result = 0;
  if (ftruncate(fd, 0) != 0) result = errno;
  size_t written = 0;
  while (result == 0 && written < contents.size()) {
    ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace quillfen::platform
