/*
 * Writes a temporary file beside the target and renames it into place, and clears temporaries left
 * behind. Both halves depend on one name format: write_file_atomically builds it, and
 * temporary_owner parses it back to a process id, by which remove_stale_temporaries decides what
 * to delete. A change to the format must be made on both sides.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/os_error.h"

namespace quillfen {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id of a temporary file name of `base`, or 0 when the name is
// not one.
pid_t temporary_owner(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + kTemporaryMark.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTemporaryMark.size()) != kTemporaryMark) {
    return 0;
  }
  std::string_view rest = name.substr(base.size() + kTemporaryMark.size());
  const std::size_t dash = rest.find('-');
  // At most nine digits are taken as the process id, so the value fits pid_t: for the base
  // "a.json", the name "a.json.tmp-4312-0" gives 4312.
  if (dash == std::string_view::npos || dash > 9 || !all_digits(rest.substr(0, dash)) ||
      !all_digits(rest.substr(dash + 1))) {
    return 0;
  }
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Signal 0 delivers nothing and only tests the id; EPERM means the process exists but may not be
// signalled.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                             unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = file;
  tmp += std::string(kTemporaryMark) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // The umask applies at creation only: the old file's bits are set again
  // afterwards, so that a group-writable file stays group-writable.
  struct stat existing {};
  const bool replacing = ::stat(file.c_str(), &existing) == 0;
  // O_EXCL makes a name already taken an error, so another writer's file is never overwritten.
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(os_error_text(errno));
  int err = 0;
  if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) err = errno;
  // A write may accept only part of the bytes, so done advances by what was taken; after EINTR the
  // same piece is tried again.
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  // Flushed before the rename, or a crash could leave the target's name on incomplete bytes.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

int remove_stale_temporaries(const std::filesystem::path& file) {
  const std::string base = file.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(file.parent_path(), ec);
  if (ec) return 0;
  int removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const pid_t owner = temporary_owner(it->path().filename().string(), base);
    if (owner <= 0) continue;
    // Files with this process's own id are removed too, so the call must come before this process
    // starts writing the target.
    if (owner != ::getpid() && process_alive(owner)) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace quillfen
