#include "core/reader_pool.h"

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

// The idle connections of one file, with the file as they last saw it.
struct KeptFile {
  std::filesystem::path path;
  FileIdentity state;
  std::vector<sqlite::Connection> idle;
};

class Pool {
 public:
  // A kept connection that may be lent, or nothing; `file` is what the path
  // names now.
  std::optional<sqlite::Connection> take(const std::filesystem::path& path, FileIdentity& file) {
    const FileIdentity now = file_identity(path);
    file = now;
    std::list<KeptFile> closing;  // closed after the lock is let go
    std::lock_guard lock(mutex_);
    auto kept = find(path);
    if (kept == files_.end()) return std::nullopt;
    if (!now.same_file(kept->state) || now.size < kept->state.size) {
      closing.splice(closing.end(), files_, kept);  // another file, or one cut short
      return std::nullopt;
    }
    if (kept->idle.empty()) return std::nullopt;
    sqlite::Connection connection = std::move(kept->idle.back());
    kept->idle.pop_back();
    files_.splice(files_.begin(), files_, kept);  // most recently used first
    return connection;
  }

  void give_back(const std::filesystem::path& path, const FileIdentity& opened,
                 sqlite::Connection connection) {
    // Taken after the connection's last read: the file it may have mapped
    // is at most this long, as a log database never shrinks by itself.
    const FileIdentity now = file_identity(path);
    if (!now.same_file(opened)) return;  // the path names another file now
    // Closed after the lock is let go: closing may write.
    std::list<KeptFile> closing;
    std::optional<sqlite::Connection> extra;
    std::lock_guard lock(mutex_);
    auto kept = find(path);
    if (kept != files_.end() && !now.same_file(kept->state)) {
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
                         FileIdentity file)
    : path_(std::move(path)), connection_(std::move(connection)), file_(file) {}

ReaderLease::ReaderLease(ReaderLease&& other) noexcept
    : path_(std::move(other.path_)),
      connection_(std::move(other.connection_)),
      file_(other.file_),
      held_(std::exchange(other.held_, false)) {}

ReaderLease::~ReaderLease() {
  if (!held_) return;
  // A read transaction left open would hold back the log's checkpoints
  // and show the next user an old snapshot.
  if (connection_.in_transaction() && !connection_.exec("ROLLBACK").ok()) return;
  if (connection_.in_transaction()) return;
  pool().give_back(path_, file_, std::move(connection_));
}

Result<ReaderLease> borrow_reader(const std::filesystem::path& path) {
  FileIdentity before;
  if (std::optional<sqlite::Connection> kept = pool().take(path, before)) {
    return ReaderLease(path, std::move(*kept), before);
  }
  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  if (Status mapped = opened.value().exec(kMapSize); !mapped.ok()) return fail(mapped.error());
  // Which file the connection has open is known only when the path named
  // the same file before and after it was opened; else it is not kept.
  const FileIdentity after = file_identity(path);
  return ReaderLease(path, std::move(opened.value()),
                     after.same_file(before) ? after : FileIdentity{});
}

}  // namespace quillfen
