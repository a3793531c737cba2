/*
 * Runs write, flush, close and rename in turn, with the first failure kept in err; once it is set
 * only the close still runs, and the temporary file is then removed.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/os_error.h"

namespace quillfen {

Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                             unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = file;
  // The process id and counter keep concurrent writers on different temporary names, and O_EXCL
  // makes a leftover file of that name an error instead of reusing it.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(os_error_text(errno));
  int err = 0;
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace quillfen
