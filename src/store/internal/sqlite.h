// SQLite connections and prepared statements, and everything the program
// sets up for each connection.
//
// Every connection is opened read-write, creates the file when missing
// (readable by its owner only, as SQLite then gives its -wal and -shm files
// the same mode), waits up to 5000 ms in all for another connection's lock
// (trying again after pauses of 20 us, then 200 us, then 1 ms, the shortest
// yielding the processor rather than sleeping, so that a lock held for a
// few microseconds costs about that; a restart of the log may ask for a
// shorter wait), and runs with synchronous=NORMAL (durable across process crashes in
// write-ahead-log mode; only a power loss may drop the last commits) and
// with secure_delete on (what a delete frees is overwritten with zeros, so
// deleted commands and outputs cannot be read back from the file). Values
// always travel as numbered parameters, never inside the SQL text.
//
// A statement also stops, with SQLite's "interrupted" error and its
// transaction rolled back, once the thread it runs on works under a raised
// stop signal (base/stop_signal.h): a listing whose client has gone or
// whose server is stopping ends within a few milliseconds instead of
// reading on to its end.
//
// A connection claims the file its path names (file_claims.h) for as long as
// it is open, so it never opens a path beside connections that still hold a
// file the path named before.
//
// SQLite's memory statistics are switched off for the whole process before
// the first connection: keeping them takes one process-wide mutex on every
// allocation, which every connection of every thread would contend for.
// SQLite's allocations (sqlite_memory.h) and the layer that gathers the
// log's writes (wal_writes.h) are put in place at the same time, so that
// every connection uses them.
//
// Failures carry SQLite's own message text, without a prefix ("database is
// locked", "duplicate column name: note"). A connection and its statements
// are used by one thread at a time; a statement must not outlive its
// connection.
#ifndef QUILLFEN_STORE_SQLITE_H
#define QUILLFEN_STORE_SQLITE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/file_claims.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace quillfen::sqlite {

// The text of a statement that was expected to give a row and gave none.
inline constexpr const char* kNoRowsText = "Query returned no rows";

class Statement;

class WalCommitListener {
 public:
  // On the committing connection's thread, inside the commit, with the
  // number of frames the log then holds and the number of frames the
  // transaction wrote into it (all of them when it started the log over,
  // which the log's length alone does not tell); it must be quick and must
  // not use the connection.
  virtual void wal_committed(int wal_frames, int written_frames) = 0;

 protected:
  ~WalCommitListener() = default;
};

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // The file the connection opened; `exists` is false when it is not known.
  const FileIdentity& file() const { return claim_.file(); }

  // Runs one or more ';'-separated statements that take no parameters.
  Status exec(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // Row id of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True when SQLite opened the file read-only (the file or its folder
  // cannot be written): every write would fail.
  bool read_only() const;
  // True while an explicit transaction is open. SQLite ends one by itself
  // after some failures (a full disk, no memory), so a caller that runs
  // several statements in one transaction checks it after each failure.
  bool in_transaction() const;

  // `listener` hears of each commit of this connection that wrote to the
  // write-ahead log; it must outlive the connection or be replaced. Setting
  // it also ends SQLite's automatic checkpoints on this connection, which
  // would otherwise run inside the commit.
  void on_wal_commit(WalCommitListener* listener);

  // While `flag` is set (checked every few hundred steps of a statement),
  // the statement running on this connection stops with an error and its
  // transaction is rolled back, as it does under a raised stop signal;
  // none takes the flag away again. `flag` must outlive its use here.
  void stop_statements_when(const std::atomic<bool>* flag);

  // True when a statement started now would be stopped (the flag above is
  // set, or the stop signal raised): for work made of many short
  // statements, which can end between them and keep what it did.
  bool stop_asked() const;

  // Every checkpoint of this connection holds `turns` while it runs. SQLite
  // runs one checkpoint of a file at a time and fails any other at once
  // (busy, without asking the busy handler), whatever its mode: connections
  // that share one mutex wait for each other's checkpoints instead.
  void share_checkpoints(std::shared_ptr<std::mutex> turns);

  // Copies write-ahead-log frames back into the database file.
  enum class CheckpointMode { kPassive, kRestart, kTruncate };
  struct Checkpoint {
    bool complete = false;  // false when a reader or writer held frames back
    int wal_frames = 0;     // frames in the log (0 after a truncation)
    int copied_frames = 0;  // of those, frames now in the database file
  };
  // kPassive copies what it can without waiting for anyone; kTruncate waits
  // (busy timeout) for writers and readers, copies everything and empties
  // the log file.
  // kRestart waits as kTruncate does and leaves the next write to start
  // the log over from its beginning, without emptying the file.
  Result<Checkpoint> checkpoint(CheckpointMode mode);
  // A restart that waits for the others for `longest_wait` at most (it
  // holds new writers off while it waits), then copies what it can.
  Result<Checkpoint> checkpoint_restarting(std::chrono::milliseconds longest_wait);

 private:
  friend class ValueParts;
  Connection(sqlite3* db, FileClaim claim);
  void close() noexcept;
  sqlite3* db_ = nullptr;
  // What the progress handler looks at; on the heap, so that it stays where
  // SQLite was told it is when the connection moves.
  std::unique_ptr<std::atomic<const std::atomic<bool>*>> stop_flag_;
  std::shared_ptr<std::mutex> checkpoint_turns_;
  FileClaim claim_;  // let go after the connection has closed
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). An absent optional binds
  // as NULL. Text is bound as given, byte for byte.
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const std::optional<std::string>& value);
  Status bind_null(int index);
  // Binds the text itself rather than a copy of it: for large texts. The
  // text must stay alive and unchanged until clear_bindings() or a new
  // binding of the parameter.
  Status bind_without_copy(int index, const std::optional<std::string>& value);
  // Every parameter back to NULL.
  void clear_bindings();

  // Advances to the next row: true when a row is ready, false when the
  // statement has finished.
  Result<bool> step();
  // Steps once and requires a row; fails with kNoRowsText when none.
  Status step_row();
  // Steps until the statement has finished (for statements that write).
  Status run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Columns of the current row, by position (from 0) or by result name. A
  // missing column, a NULL where a value is required or a value of another
  // storage class is an error naming the column.
  int column_count() const;
  Result<std::int64_t> column_int64(std::string_view name) const;
  // A REAL, or an INTEGER read as one.
  Result<double> column_double(std::string_view name) const;
  Result<std::string> column_text(std::string_view name) const;
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(std::string_view name) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<int> column_index(std::string_view name) const;
  Status check_type(int index, int wanted, bool null_allowed) const;
  Status bound(int code);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One row's text or blob value read a part at a time, without reading it
// whole (SQLite's incremental I/O): for values of many megabytes, of which
// a few are wanted. Reading from an offset still steps through the pages
// before it. Used within the transaction it was opened in, while the row
// stays as it is; it must not outlive its connection.
class ValueParts {
 public:
  // Fails for a value that is neither text nor a blob (NULL, a number).
  static Result<ValueParts> open(Connection& connection, const char* table, const char* column,
                                 std::int64_t rowid);
  ValueParts(ValueParts&& other) noexcept;
  ValueParts& operator=(ValueParts&& other) noexcept;
  ~ValueParts();
  // The value's length in bytes.
  std::int64_t size() const { return size_; }
  // The bytes from `offset` on, `bytes` of them or up to the value's end.
  Result<std::string> read(std::int64_t offset, std::size_t bytes);

 private:
  ValueParts(sqlite3* db, sqlite3_blob* blob);
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
  std::int64_t size_ = 0;
};

// Runs `work` (which returns a Result or a Status) in one write
// transaction, committed when it succeeds and rolled back when it or the
// commit fails.
template <class Work>
auto in_write_transaction(Connection& connection, Work work) -> decltype(work()) {
  if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) return fail(begun.error());
  auto done = work();
  if (done.ok()) {
    if (Status committed = connection.exec("COMMIT"); !committed.ok())
      done = fail(committed.error());
  }
  if (!done.ok() && connection.in_transaction()) (void)connection.exec("ROLLBACK");
  return done;
}

}  // namespace quillfen::sqlite

#endif  // QUILLFEN_STORE_SQLITE_H
