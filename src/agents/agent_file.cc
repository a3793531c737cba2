#include "agents/agent_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace quillfen {

Result<std::optional<std::string>> read_agent_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
  }
  ::close(fd);
  if (utf8::sanitize(text) != text) return fail("not valid UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

Status write_agent_file(const std::filesystem::path& path, std::string_view text) {
  // The new file is renamed over the old one, which would replace a link
  // by a plain file: write to the file the link names instead.
  std::filesystem::path target = path;
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    target = std::filesystem::weakly_canonical(path, error);
    if (error) return fail(os_error_text(error));
  }
  unsigned mode = 0644;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  return write_file_atomically(target, text, mode);
}

Status create_agent_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(os_error_text(error));
  return {};
}

}  // namespace quillfen
