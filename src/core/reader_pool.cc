#include "core/reader_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillfen {
namespace {

constexpr std::size_t kFilesKept = 4;
constexpr std::size_t kConnectionsPerFile = 4;
// As much of the file as SQLite maps at most; beyond it, pages are read.
constexpr const char* kMapSize = "PRAGMA mmap_size = 2147418112";

struct FileState {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uintmax_t size = 0;

  bool same_file(std::uint64_t d, std::uint64_t i) const {
    return exists && device == d && inode == i;
  }
};

FileState file_state(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileState{true, static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uintmax_t>(info.st_size)};
}

// The idle connections of one file, with the file as they last saw it.
struct KeptFile {
  std::filesystem::path path;
  FileState state;
  std::vector<sqlite::Connection> idle;
};

class Pool {
 public:
  // A kept connection that may be lent, or nothing; `file` is what the path
  // names now.
  std::optional<sqlite::Connection> take(const std::filesystem::path& path, FileState& file) {
    const FileState now = file_state(path);
    file = now;
    std::list<KeptFile> closing;  // closed after the lock is let go
    std::lock_guard lock(mutex_);
    auto kept = find(path);
    if (kept == files_.end()) return std::nullopt;
    if (!now.same_file(kept->state.device, kept->state.inode) || now.size < kept->state.size) {
      closing.splice(closing.end(), files_, kept);  // another file, or one cut short
      return std::nullopt;
    }
    if (kept->idle.empty()) return std::nullopt;
    sqlite::Connection connection = std::move(kept->idle.back());
    kept->idle.pop_back();
    files_.splice(files_.begin(), files_, kept);  // most recently used first
    return connection;
  }

  void give_back(const std::filesystem::path& path, std::uint64_t device, std::uint64_t inode,
                 sqlite::Connection connection) {
    // Taken after the connection's last read: the file it may have mapped
    // is at most this long, as a log database never shrinks by itself.
    const FileState now = file_state(path);
    if (!now.same_file(device, inode)) return;  // the path names another file now
    // Closed after the lock is let go: closing may write.
    std::list<KeptFile> closing;
    std::optional<sqlite::Connection> extra;
    std::lock_guard lock(mutex_);
    auto kept = find(path);
    if (kept != files_.end() && !now.same_file(kept->state.device, kept->state.inode)) {
      closing.splice(closing.end(), files_, kept);
      kept = files_.end();
    }
    if (kept == files_.end()) {
      files_.push_front(KeptFile{path, now, {}});
      kept = files_.begin();
      while (files_.size() > kFilesKept) closing.splice(closing.end(), files_, std::prev(files_.end()));
    }
    kept->state.size = std::max(kept->state.size, now.size);
    if (kept->idle.size() < kConnectionsPerFile) {
      kept->idle.push_back(std::move(connection));
    } else {
      extra = std::move(connection);
    }
  }

 private:
  std::list<KeptFile>::iterator find(const std::filesystem::path& path) {
    return std::find_if(files_.begin(), files_.end(),
                        [&](const KeptFile& f) { return f.path == path; });
  }

  std::mutex mutex_;
  std::list<KeptFile> files_;
};

// Never destroyed: a worker may still give a connection back while the
// process ends.
Pool& pool() {
  static Pool* const shared = new Pool;
  return *shared;
}

}  // namespace

ReaderLease::ReaderLease(std::filesystem::path path, sqlite::Connection connection,
                         std::uint64_t device, std::uint64_t inode)
    : path_(std::move(path)), connection_(std::move(connection)), device_(device), inode_(inode) {}

ReaderLease::ReaderLease(ReaderLease&& other) noexcept
    : path_(std::move(other.path_)),
      connection_(std::move(other.connection_)),
      device_(other.device_),
      inode_(other.inode_),
      held_(std::exchange(other.held_, false)) {}

ReaderLease::~ReaderLease() {
  if (!held_) return;
  // A read transaction left open would hold back the log's checkpoints
  // and show the next user an old snapshot.
  if (connection_.in_transaction() && !connection_.exec("ROLLBACK").ok()) return;
  if (connection_.in_transaction()) return;
  pool().give_back(path_, device_, inode_, std::move(connection_));
}

Result<ReaderLease> borrow_reader(const std::filesystem::path& path) {
  FileState before;
  if (std::optional<sqlite::Connection> kept = pool().take(path, before)) {
    return ReaderLease(path, std::move(*kept), before.device, before.inode);
  }
  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  if (Status mapped = opened.value().exec(kMapSize); !mapped.ok()) return fail(mapped.error());
  // Which file the connection has open is known only when the path named
  // the same file before and after it was opened; else it is not kept.
  const FileState after = file_state(path);
  if (!after.same_file(before.device, before.inode)) {
    return ReaderLease(path, std::move(opened.value()), 0, 0);
  }
  return ReaderLease(path, std::move(opened.value()), after.device, after.inode);
}

}  // namespace quillfen
