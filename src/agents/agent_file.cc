#include "agents/agent_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/utf8.h"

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

namespace {

// The file a path names at the end of its chain of symbolic links, which
// need not exist yet: a link to a file still to be made names where it
// is to be made. A relative link is read from the link's own folder.
Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  // The system gives up on a chain this long, and so does this.
  constexpr int kMaxLinks = 40;
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(target, error)) return target;
    if (hops == kMaxLinks) return fail(os_error_text(ELOOP));
    std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) return fail(os_error_text(error));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

}  // namespace

Status write_agent_file(const std::filesystem::path& path, std::string_view text) {
  // The new file is renamed over the old one, which would replace a link
  // by a plain file: write to the file the link names instead.
  Result<std::filesystem::path> target = link_target(path);
  if (!target.ok()) return fail(target.error());
  unsigned mode = 0644;
  struct stat existing {};
  if (::stat(target.value().c_str(), &existing) == 0) {
    // A file its owner may not write was made read-only on purpose; the
    // rename would replace it all the same (it needs only the folder), and
    // root would pass any check of access rights.
    if ((existing.st_mode & S_IWUSR) == 0) return fail(os_error_text(EACCES));
    mode = existing.st_mode & 07777;
  }
  return write_file_atomically(target.value(), text, mode);
}

Status create_agent_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(os_error_text(error));
  return {};
}

}  // namespace quillfen
