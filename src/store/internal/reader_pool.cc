#include "internal/reader_pool.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/file_claims.h"
#include "internal/file_identity.h"

namespace quillfen {
namespace {

constexpr std::size_t kConnectionsKept = 4;

}  // namespace

struct ReaderLease::Kept {
  explicit Kept(const std::filesystem::path& path_in)
      : path(path_in),
        key(claim_key(path_in)),
        let_go(on_file_replaced([this](const std::filesystem::path& replaced) {
          if (replaced == key) close_idle();
        })) {}

  // A kept connection that may be lent, or nothing.
  std::optional<sqlite::Connection> take() {
    const FileIdentity now = file_identity(path);
    std::vector<sqlite::Connection> closing;  // closed after the lock is let go
    std::lock_guard lock(mutex);
    if (idle.empty()) return std::nullopt;
    if (!now.same_file(idle.back().file())) {
      closing.swap(idle);  // the path names another file
      return std::nullopt;
    }
    sqlite::Connection connection = std::move(idle.back());
    idle.pop_back();
    return connection;
  }

  void give_back(sqlite::Connection connection) {
    // Closed after the lock is let go: closing may write.
    std::vector<sqlite::Connection> closing;
    std::optional<sqlite::Connection> extra;
    // The path names another file now: nobody should read this one.
    if (!file_identity(path).same_file(connection.file())) return;
    std::lock_guard lock(mutex);
    if (!keeping) {
      extra = std::move(connection);
      return;
    }
    if (!idle.empty() && !idle.back().file().same_file(connection.file())) closing.swap(idle);
    if (idle.size() < kConnectionsKept) {
      idle.push_back(std::move(connection));
    } else {
      extra = std::move(connection);
    }
  }

  void close_idle() {
    std::vector<sqlite::Connection> closing;
    std::lock_guard lock(mutex);
    closing.swap(idle);
  }

  void stop_keeping() {
    std::vector<sqlite::Connection> closing;
    std::lock_guard lock(mutex);
    keeping = false;
    closing.swap(idle);
  }

  const std::filesystem::path path;
  const std::filesystem::path key;  // the path as file claims spell it
  // Declared before the connections: destroyed after them.
  std::mutex mutex;
  bool keeping = true;
  std::vector<sqlite::Connection> idle;
  // Declared last: ends first, so that no call reaches the rest as it goes.
  LetGoRegistration let_go;
};

ReaderLease::ReaderLease(std::shared_ptr<Kept> kept, sqlite::Connection connection)
    : kept_(std::move(kept)), connection_(std::move(connection)) {}

ReaderLease::ReaderLease(ReaderLease&& other) noexcept
    : kept_(std::move(other.kept_)),
      connection_(std::move(other.connection_)),
      held_(std::exchange(other.held_, false)) {}

ReaderLease::~ReaderLease() {
  if (!held_) return;
  // A read transaction left open would hold back the log's checkpoints
  // and show the next user an old snapshot.
  if (connection_.in_transaction() && !connection_.exec("ROLLBACK").ok()) return;
  if (connection_.in_transaction()) return;
  kept_->give_back(std::move(connection_));
}

ReaderPool::ReaderPool(const std::filesystem::path& path)
    : kept_(std::make_shared<ReaderLease::Kept>(path)) {}

ReaderPool::~ReaderPool() { kept_->stop_keeping(); }

Result<ReaderLease> ReaderPool::borrow() {
  if (std::optional<sqlite::Connection> kept = kept_->take()) {
    return ReaderLease(kept_, std::move(*kept));
  }
  Result<sqlite::Connection> opened = sqlite::Connection::open(kept_->path);
  if (!opened.ok()) return fail(opened.error());
  return ReaderLease(kept_, std::move(opened.value()));
}

}  // namespace quillfen
