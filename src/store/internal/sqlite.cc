#include "internal/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/stop_signal.h"
#include "internal/sqlite_memory.h"
#include "internal/wal_writes.h"

namespace quillfen::sqlite {
namespace {

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// Memory statistics make every allocation of every connection take one
// process-wide mutex; nothing in the program reads them. The setting is only
// accepted before SQLite initialises, so it is made while the program's
// static objects are built (before main, before any thread) and again, as a
// harmless no-op then, before the first connection. SQLite's allocations
// (sqlite_memory.h) and the layer that gathers the log's writes
// (wal_writes.h) are put in place at the same time, so that every
// connection uses them.
//
// A statement inside a longer transaction keeps the pages it changes in a
// statement journal, so that it alone can be undone; the writer's every
// insert is such a statement (its triggers change the summaries too), and
// one that splits a page changes a dozen or more. SQLite keeps that
// journal in memory only up to 64 KiB and then moves it to a temporary
// file for the rest of the transaction, every page a write of its own:
// under 64 clients those writes doubled the system calls per stored row
// and cost a fifth of the writer's rate. Statements of ordinary rows stay
// well within the bound set here; one that changes more (a large row over
// reused pages, a clean-up's batch) still spills, as before.
constexpr int kStatementJournalInMemoryBytes = 4 << 20;

bool configure_sqlite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemoryBytes);
    use_ready_allocations();
    gather_wal_writes();
    return true;
  }();
  return configured;
}
[[maybe_unused]] const bool kConfiguredAtStart = configure_sqlite();

// Waits for `pause` as exactly as the system allows. A plain sleep of a few
// microseconds lasts the thread's timer slack (50 us by default) and the
// wake-up on top, five times what was asked for; short pauses therefore
// yield the processor until their time is up, and longer ones sleep with the
// slack lowered for just that sleep.
void pause_for(std::chrono::microseconds pause) {
  using Clock = std::chrono::steady_clock;
  if (pause <= std::chrono::microseconds(100)) {
    const Clock::time_point until = Clock::now() + pause;
    while (Clock::now() < until) std::this_thread::yield();
    return;
  }
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const bool lowered = slack > 1000 && prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0) == 0;
  std::this_thread::sleep_for(pause);
  if (lowered) prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
}

// Waits for another connection's lock for up to kBusyTimeout in all. SQLite's
// own timeout handler sleeps 1, 2, 5, 10 ... 100 ms between tries, so a
// writer that finds the lock taken for a few microseconds by a concurrent
// insert loses milliseconds; short pauses that grow slowly keep the wait
// close to the time the lock is really held. Every connection is used by
// one thread at a time, so the start of the current wait is per thread.
// The longest wait of the current call on this thread; a restart of the
// log asks for a short one (checkpoint_restarting).
thread_local std::chrono::steady_clock::duration busy_timeout = kBusyTimeout;

int wait_for_lock(void*, int tries) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point started;
  if (tries == 0) started = Clock::now();
  if (Clock::now() - started >= busy_timeout) return 0;
  const auto pause = tries < 10    ? std::chrono::microseconds(20)
                     : tries < 100 ? std::chrono::microseconds(200)
                                   : std::chrono::microseconds(1000);
  pause_for(pause);
  return 1;
}

// How many virtual-machine steps a statement takes between looks at its
// stop flags: a look costs a few nanoseconds, and a thousand steps take
// well under a millisecond.
constexpr int kStepsBetweenStopLooks = 1000;

int stop_when_asked(void* p) {
  const auto* flag =
      static_cast<const std::atomic<const std::atomic<bool>*>*>(p)->load(std::memory_order_relaxed);
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) return 1;
  return stop_requested() ? 1 : 0;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path) {
  configure_sqlite();
  // SQLite would create a missing file with the usual mode (0644 under the
  // usual umask) and give its -wal and -shm the same; an empty file made
  // here first is taken as a new database. A folder that is missing is left
  // to SQLite's own error.
  const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created >= 0) ::close(created);

  sqlite3* db = nullptr;
  FileClaim claim;
  // The path may name another file by the time SQLite opens it; the claim
  // must be for the file opened.
  for (int attempt = 0;; ++attempt) {
    Result<FileClaim> claimed = claim_file(path);
    if (!claimed.ok()) return fail(claimed.error());
    claim = std::move(claimed.value());
    // No mutex of SQLite's own: a connection never crosses threads.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
      std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
      sqlite3_close(db);
      return fail(std::move(text));
    }
    if (attempt == 2 || !claim.file().exists || file_identity(path).same_file(claim.file())) {
      break;
    }
    sqlite3_close(db);
    db = nullptr;
  }
  sqlite3_busy_handler(db, wait_for_lock, nullptr);
  Connection connection(db, std::move(claim));
  // secure_delete is set here rather than trusted to the library's build,
  // which may leave it off.
  if (Status set = connection.exec("PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON");
      !set.ok()) {
    return fail(set.error());
  }
  return connection;
}

Connection::Connection(sqlite3* db, FileClaim claim)
    : db_(db),
      stop_flag_(std::make_unique<std::atomic<const std::atomic<bool>*>>(nullptr)),
      claim_(std::move(claim)) {
  sqlite3_progress_handler(db_, kStepsBetweenStopLooks, stop_when_asked, stop_flag_.get());
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stop_flag_(std::move(other.stop_flag_)),
      checkpoint_turns_(std::move(other.checkpoint_turns_)),
      claim_(std::move(other.claim_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    stop_flag_ = std::move(other.stop_flag_);
    checkpoint_turns_ = std::move(other.checkpoint_turns_);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  sqlite3_close_v2(db_);
  db_ = nullptr;
  stop_flag_.reset();
  claim_ = FileClaim();
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec wants a terminated text.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  if (stmt == nullptr) return fail("not an SQL statement");  // blank text
  return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::on_wal_commit(WalCommitListener* listener) {
  // The pages the connection writes, which in WAL mode are the frames it
  // appends to the log, counted from here on, and from each commit to the
  // next.
  int written = 0;
  int highest = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
  sqlite3_wal_hook(
      db_,
      [](void* p, sqlite3* db, const char*, int frames) {
        int written = 0;
        int highest = 0;
        sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
        static_cast<WalCommitListener*>(p)->wal_committed(frames, written);
        return SQLITE_OK;
      },
      listener);
}

void Connection::stop_statements_when(const std::atomic<bool>* flag) {
  stop_flag_->store(flag, std::memory_order_relaxed);
}

bool Connection::stop_asked() const { return stop_when_asked(stop_flag_.get()) != 0; }

void Connection::share_checkpoints(std::shared_ptr<std::mutex> turns) {
  checkpoint_turns_ = std::move(turns);
}

Result<Connection::Checkpoint> Connection::checkpoint(CheckpointMode mode) {
  std::unique_lock<std::mutex> turn;
  if (checkpoint_turns_) turn = std::unique_lock(*checkpoint_turns_);
  Checkpoint done;
  const int code =
      sqlite3_wal_checkpoint_v2(db_, nullptr,
                                mode == CheckpointMode::kPassive   ? SQLITE_CHECKPOINT_PASSIVE
                                : mode == CheckpointMode::kRestart ? SQLITE_CHECKPOINT_RESTART
                                                                   : SQLITE_CHECKPOINT_TRUNCATE,
                                &done.wal_frames, &done.copied_frames);
  // Busy means another connection kept some frames from being copied (or,
  // for a truncation, the log from being emptied): a partial success.
  if (code != SQLITE_OK && code != SQLITE_BUSY) return fail(sqlite3_errmsg(db_));
  done.complete = code == SQLITE_OK && done.wal_frames == done.copied_frames;
  return done;
}

Result<Connection::Checkpoint> Connection::checkpoint_restarting(
    std::chrono::milliseconds longest_wait) {
  busy_timeout = longest_wait;
  Result<Checkpoint> done = checkpoint(CheckpointMode::kRestart);
  busy_timeout = kBusyTimeout;
  return done;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bound(int code) {
  if (code != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return bound(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view value) {
  // data() of an empty view may be null, which SQLite would bind as NULL.
  return bound(sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind(index, std::string_view(*value));
}

Status Statement::bind_without_copy(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bound(sqlite3_bind_text64(stmt_, index, value->empty() ? "" : value->data(), value->size(),
                                   SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

Status Statement::bind_null(int index) { return bound(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return fail(sqlite3_errmsg(db_));
  }
}

Status Statement::step_row() {
  Result<bool> row = step();
  if (!row.ok()) return fail(row.error());
  if (!row.value()) return fail(kNoRowsText);
  return {};
}

Status Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Result<int> Statement::column_index(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && name == column) return i;
  }
  return fail("Invalid column name: " + std::string(name));
}

Status Statement::check_type(int index, int wanted, bool null_allowed) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return fail("Invalid column index: " + std::to_string(index));
  }
  const int type = sqlite3_column_type(stmt_, index);
  if (type == wanted || (null_allowed && type == SQLITE_NULL)) return {};
  const char* name = sqlite3_column_name(stmt_, index);
  return fail(std::string("Invalid column type ") + storage_class_name(type) +
              " at index: " + std::to_string(index) + ", name: " + (name ? name : ""));
}

Result<std::int64_t> Statement::column_int64(std::string_view name) const {
  Result<int> index = column_index(name);
  if (!index.ok()) return fail(index.error());
  if (Status typed = check_type(index.value(), SQLITE_INTEGER, false); !typed.ok()) {
    return fail(typed.error());
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index.value()));
}

Result<double> Statement::column_double(std::string_view name) const {
  Result<int> index = column_index(name);
  if (!index.ok()) return fail(index.error());
  if (sqlite3_column_type(stmt_, index.value()) != SQLITE_INTEGER) {
    if (Status typed = check_type(index.value(), SQLITE_FLOAT, false); !typed.ok()) {
      return fail(typed.error());
    }
  }
  return sqlite3_column_double(stmt_, index.value());
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (Status typed = check_type(index, SQLITE_TEXT, true); !typed.ok()) {
    return fail(typed.error());
  }
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  // Text is returned byte for byte, whatever its encoding; the length comes
  // from SQLite, so embedded NUL bytes survive too.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::optional<std::string>(std::string(data ? data : "", size));
}

Result<std::optional<std::string>> Statement::column_optional_text(std::string_view name) const {
  Result<int> index = column_index(name);
  if (!index.ok()) return fail(index.error());
  return column_optional_text(index.value());
}

Result<std::string> Statement::column_text(int index) const {
  if (Status typed = check_type(index, SQLITE_TEXT, false); !typed.ok()) {
    return fail(typed.error());
  }
  Result<std::optional<std::string>> text = column_optional_text(index);
  if (!text.ok()) return fail(text.error());
  return std::move(*text.value());
}

Result<std::string> Statement::column_text(std::string_view name) const {
  Result<int> index = column_index(name);
  if (!index.ok()) return fail(index.error());
  return column_text(index.value());
}

Result<ValueParts> ValueParts::open(Connection& connection, const char* table, const char* column,
                                    std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(connection.db_, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(connection.db_);
    sqlite3_blob_close(blob);
    return fail(std::move(error));
  }
  return ValueParts(connection.db_, blob);
}

ValueParts::ValueParts(sqlite3* db, sqlite3_blob* blob)
    : db_(db), blob_(blob), size_(sqlite3_blob_bytes(blob)) {}

ValueParts::ValueParts(ValueParts&& other) noexcept
    : db_(other.db_), blob_(std::exchange(other.blob_, nullptr)), size_(other.size_) {}

ValueParts& ValueParts::operator=(ValueParts&& other) noexcept {
  if (this != &other) {
    sqlite3_blob_close(blob_);
    db_ = other.db_;
    blob_ = std::exchange(other.blob_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

ValueParts::~ValueParts() { sqlite3_blob_close(blob_); }

Result<std::string> ValueParts::read(std::int64_t offset, std::size_t bytes) {
  if (offset < 0 || offset > size_) return fail("offset past the value's end");
  const auto n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(bytes), size_ - offset));
  std::string part(n, '\0');
  if (n != 0 && sqlite3_blob_read(blob_, part.data(), static_cast<int>(n),
                                  static_cast<int>(offset)) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  return part;
}

}  // namespace quillfen::sqlite
