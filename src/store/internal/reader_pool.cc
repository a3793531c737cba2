#include "internal/reader_pool.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/file_claims.h"
#include "internal/file_identity.h"

namespace quillfen {
namespace {

constexpr std::size_t kFilesKept = 4;
constexpr std::size_t kConnectionsPerFile = 4;

// The idle connections of one file.
struct KeptFile {
  std::filesystem::path key;
  std::vector<sqlite::Connection> idle;
};

class Pool {
 public:
  Pool() : let_go_(on_file_replaced([this](const std::filesystem::path& key) { close(key); })) {}

  // A kept connection that may be lent, or nothing.
  std::optional<sqlite::Connection> take(const std::filesystem::path& key,
                                         const std::filesystem::path& path) {
    const FileIdentity now = file_identity(path);
    std::list<KeptFile> closing;  // closed after the lock is let go
    std::lock_guard lock(mutex_);
    auto kept = find(key);
    if (kept == files_.end() || kept->idle.empty()) return std::nullopt;
    if (!now.same_file(kept->idle.back().file())) {
      closing.splice(closing.end(), files_, kept);  // the path names another file
      return std::nullopt;
    }
    sqlite::Connection connection = std::move(kept->idle.back());
    kept->idle.pop_back();
    files_.splice(files_.begin(), files_, kept);  // most recently used first
    return connection;
  }

  void give_back(const std::filesystem::path& key, const std::filesystem::path& path,
                 sqlite::Connection connection) {
    // Closed after the lock is let go: closing may write.
    std::list<KeptFile> closing;
    std::optional<sqlite::Connection> extra;
    // The path names another file now: nobody should read this one.
    if (!file_identity(path).same_file(connection.file())) return;
    std::lock_guard lock(mutex_);
    if (keepers_.find(key) == keepers_.end()) {
      extra = std::move(connection);
      return;
    }
    auto kept = find(key);
    if (kept != files_.end() && !kept->idle.empty() &&
        !kept->idle.back().file().same_file(connection.file())) {
      closing.splice(closing.end(), files_, kept);
      kept = files_.end();
    }
    if (kept == files_.end()) {
      files_.push_front(KeptFile{key, {}});
      kept = files_.begin();
      while (files_.size() > kFilesKept)
        closing.splice(closing.end(), files_, std::prev(files_.end()));
    }
    if (kept->idle.size() < kConnectionsPerFile) {
      kept->idle.push_back(std::move(connection));
    } else {
      extra = std::move(connection);
    }
  }

  void keep(const std::filesystem::path& key) {
    std::lock_guard lock(mutex_);
    ++keepers_[key];
  }

  void stop_keeping(const std::filesystem::path& key) {
    {
      std::lock_guard lock(mutex_);
      auto it = keepers_.find(key);
      if (it == keepers_.end() || --it->second > 0) return;
      keepers_.erase(it);
    }
    close(key);
  }

  // Closes the idle connections of the file at `key`.
  void close(const std::filesystem::path& key) {
    std::list<KeptFile> closing;
    std::lock_guard lock(mutex_);
    if (auto kept = find(key); kept != files_.end()) closing.splice(closing.end(), files_, kept);
  }

 private:
  std::list<KeptFile>::iterator find(const std::filesystem::path& key) {
    return std::find_if(files_.begin(), files_.end(),
                        [&](const KeptFile& f) { return f.key == key; });
  }

  // Declared first: destroyed last, so connections close before.
  std::mutex mutex_;
  std::list<KeptFile> files_;
  std::map<std::filesystem::path, int> keepers_;
  LetGoRegistration let_go_;
};

// Never destroyed: a worker may still give a connection back while the
// process ends.
Pool& pool() {
  static Pool* const shared = new Pool;
  return *shared;
}

}  // namespace

ReaderLease::ReaderLease(std::filesystem::path path, sqlite::Connection connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

ReaderLease::ReaderLease(ReaderLease&& other) noexcept
    : path_(std::move(other.path_)),
      connection_(std::move(other.connection_)),
      held_(std::exchange(other.held_, false)) {}

ReaderLease::~ReaderLease() {
  if (!held_) return;
  // A read transaction left open would hold back the log's checkpoints
  // and show the next user an old snapshot.
  if (connection_.in_transaction() && !connection_.exec("ROLLBACK").ok()) return;
  if (connection_.in_transaction()) return;
  pool().give_back(claim_key(path_), path_, std::move(connection_));
}

Result<ReaderLease> borrow_reader(const std::filesystem::path& path) {
  if (std::optional<sqlite::Connection> kept = pool().take(claim_key(path), path)) {
    return ReaderLease(path, std::move(*kept));
  }
  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  return ReaderLease(path, std::move(opened.value()));
}

KeptReaders::KeptReaders(const std::filesystem::path& path) : key_(claim_key(path)) {
  pool().keep(key_);
}

KeptReaders::~KeptReaders() { pool().stop_keeping(key_); }

}  // namespace quillfen
