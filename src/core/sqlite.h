// A thin owner of SQLite connections and prepared statements.
//
// Every connection is opened read-write, creates the file when missing,
// waits up to 5000 ms for another connection's lock, and runs with
// synchronous=NORMAL (durable across process crashes in write-ahead-log
// mode; only a power loss may drop the last commits). Values always travel
// as numbered parameters, never inside the SQL text.
//
// Failures carry SQLite's own message text, without a prefix ("database is
// locked", "duplicate column name: note"). A connection and its statements
// are used by one thread at a time; a statement must not outlive its
// connection.
#ifndef QUILLFEN_CORE_SQLITE_H
#define QUILLFEN_CORE_SQLITE_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillfen::sqlite {

// The text of a statement that was expected to give a row and gave none.
inline constexpr const char* kNoRowsText = "Query returned no rows";

class Statement;

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Runs one or more ';'-separated statements that take no parameters.
  Status exec(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // Row id of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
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

}  // namespace quillfen::sqlite

#endif  // QUILLFEN_CORE_SQLITE_H
