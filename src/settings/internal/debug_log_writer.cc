// The debug log's background writer: its queue, its thread, and the safe
// open, append and move aside of the file.
#include "internal/debug_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace quillfen::debug_log {
namespace {

// Opens the file at `path` for appending, creating it (mode 0600) when
// missing. Only a regular file is opened: O_NOFOLLOW refuses a symbolic link
// that could lead outside the data home, O_NONBLOCK keeps a FIFO from
// holding the open until some reader comes, and the type is checked on the
// descriptor itself. Answers the descriptor, or -1 with `refused` set when
// what stands at the path is not a file the log may be written to (other
// failures, a missing folder among them, leave it empty).
int open_regular(const std::filesystem::path& path, std::string& refused, struct stat& st) {
  refused.clear();
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    switch (errno) {
      case ELOOP: refused = "it is a symbolic link"; break;
      case ENXIO:
      case EISDIR:
      case EWOULDBLOCK:
      case ENODEV: refused = "it is not a regular file"; break;
      default: break;
    }
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refused = "it is not a regular file";
    return -1;
  }
  return fd;
}

bool write_whole(int fd, const std::string& text) {
  ssize_t written;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(text.size());
}

// The earlier file of the debug log at `path`: the same name with ".1".
std::filesystem::path earlier_file(const std::filesystem::path& path) {
  std::filesystem::path earlier = path;
  earlier += ".1";
  return earlier;
}

}  // namespace

Writer::Writer(WriterOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Writer::enqueue(std::filesystem::path path, std::string line) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || line.size() > options_.queue_bytes - queued_bytes_) {
        ++dropped_;
        return false;
      }
      queued_bytes_ += line.size();
      queue_.push_back({std::move(path), std::move(line)});
      ++enqueued_;
    }
    wake_.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

bool Writer::flush(std::chrono::milliseconds timeout) noexcept {
  try {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = enqueued_;
    return written_.wait_for(lock, timeout, [&] { return done_ >= target; });
  } catch (...) {
    return false;
  }
}

void Writer::remove_earlier(const std::filesystem::path& path) noexcept {
  try {
    std::lock_guard lock(file_mutex_);
    ::unlink(earlier_file(path).c_str());
  } catch (...) {
  }
}

std::uint64_t Writer::dropped() const noexcept {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    std::deque<Line> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    try {
      if (options_.before_batch) options_.before_batch();
      std::lock_guard files(file_mutex_);
      write_batch(batch);
    } catch (...) {
      // A line that could not be written is lost, as any failed write is.
    }
    const std::size_t count = batch.size();
    batch.clear();
    lock.lock();
    done_ += count;
    written_.notify_all();
  }
}

void Writer::write_batch(std::deque<Line>& batch) {
  // One open per run of lines for the same file.
  std::vector<const std::string*> lines;
  for (std::size_t start = 0; start < batch.size();) {
    std::size_t end = start;
    lines.clear();
    while (end < batch.size() && batch[end].path == batch[start].path) {
      lines.push_back(&batch[end].text);
      ++end;
    }
    append(batch[start].path, lines.data(), lines.size());
    start = end;
  }
}

void Writer::append(const std::filesystem::path& path, const std::string* const* lines,
                    std::size_t count) {
  std::string refused;
  struct stat st {};
  int fd = open_regular(path, refused, st);
  if (fd < 0) {
    if (!refused.empty()) note_refused(path, refused);
    return;
  }
  noted_.erase(path);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& line = *lines[i];
    if (size > 0 && size + line.size() > options_.rotate_bytes) {
      // Move the full file aside as the earlier one, replacing the one
      // before it, but only while the path still names the file we hold:
      // whatever else has come to stand there is not ours to move.
      struct stat at {};
      if (::lstat(path.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
        ::rename(path.c_str(), earlier_file(path).c_str());
      }
      ::close(fd);
      fd = open_regular(path, refused, st);
      if (fd < 0) {
        if (!refused.empty()) note_refused(path, refused);
        return;
      }
      size = static_cast<std::uint64_t>(st.st_size);
    }
    // One write() of the whole line on a descriptor opened with O_APPEND:
    // the kernel places it at the end of the file in one piece, so lines of
    // other processes writing the same file never interleave with ours.
    if (write_whole(fd, line)) size += line.size();
  }
  ::close(fd);
}

void Writer::note_refused(const std::filesystem::path& path, const std::string& why) {
  if (!noted_.insert(path).second) return;
  std::fprintf(stderr, "debug log %s not written: %s\n", path.c_str(), why.c_str());
}

}  // namespace quillfen::debug_log
