// The benchmark's hands on a logs.db file, outside any server.
//
//   quillfen_bench_db count DBFILE
//       prints the number of rows in agent_logs (any file with that table,
//       so it serves for the peer's database too)
//   quillfen_bench_db fill DBFILE ROWS BIG_ROWS
//       creates the file with the program's own schema code and fills it
//       with ROWS recorded Bash calls of about 2 KiB, BIG_ROWS of which
//       hold 1 MiB of output, one second apart and ending now, and adds
//       them to the search index as the program would while idle
//
// The filled rows are laid out so that the listing has something to chew
// on: the big rows are spread evenly, one of them within the newest 200;
// one row in 500, spread over the whole file, runs "kubectl rollout", so a
// search for "rollout" matches 200 rows only after reading all of them.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/log_search.h"
#include "internal/sqlite.h"
#include "store/log_store.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillfen_bench_db count DBFILE\n"
               "       quillfen_bench_db fill DBFILE ROWS BIG_ROWS\n");
  return 2;
}

int fail(sqlite3* db, const char* step) {
  std::fprintf(stderr, "%s: %s\n", step, db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close(db);
  return 1;
}

int count(const char* file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return fail(db, "open");
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM agent_logs", -1, &statement, nullptr) !=
          SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    sqlite3_finalize(statement);
    return fail(db, "count");
  }
  std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return 0;
}

// About `size` bytes of test-runner output; `seed` varies the text from
// row to row.
std::string runner_output(std::size_t size, long seed) {
  std::string text;
  for (long i = 0; text.size() < size; ++i) {
    text += "test module_" + std::to_string(seed + i) + "::case_passes ... ok\n";
  }
  text.resize(size);
  return text;
}

int fill(const char* file, long rows, long big_rows) {
  if (quillfen::Status schema = quillfen::ensure_log_schema(file); !schema.ok()) {
    std::fprintf(stderr, "schema: %s\n", schema.error().c_str());
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file, &db) != SQLITE_OK) return fail(db, "open");
  // One big transaction in rollback mode writes the pages once; the file is
  // put back into write-ahead-log mode at the end, as the program keeps it.
  if (sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; BEGIN", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    return fail(db, "begin");
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(
          db,
          "INSERT INTO agent_logs (timestamp, agent_name, project_root, command, output,"
          " risk_level, action_type, matched_pattern) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ',"
          " 'now', printf('-%d seconds', ?1)), 'Claude', '/home/u/p', ?2, ?3, ?4,"
          " 'shell_execute', ?5)",
          -1, &insert, nullptr) != SQLITE_OK) {
    return fail(db, "prepare");
  }
  static constexpr const char* kCommands[] = {"cargo test --workspace", "git status",
                                              "npm run build",          "ls -la src",
                                              "cat README.md",          "make -j4"};
  const long big_step = big_rows > 0 ? std::max(1L, rows / big_rows) : 0;
  const std::string big_output = runner_output(1024 * 1024, 0);
  long big_written = 0;
  for (long i = 0; i < rows; ++i) {
    const long newest_first = rows - 1 - i;
    const bool big = big_step > 0 && newest_first % big_step == 100 % big_step &&
                     newest_first / big_step < big_rows;
    const bool rollout = !big && newest_first % 500 == 250;
    const bool warning = i % 50 == 7;
    const std::string command =
        rollout ? "kubectl rollout status deployment/web" : kCommands[i % 6];
    const std::string output = big ? big_output : runner_output(2048, i);
    big_written += big ? 1 : 0;
    sqlite3_bind_int64(insert, 1, newest_first);
    sqlite3_bind_text(insert, 2, command.data(), static_cast<int>(command.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, output.data(), static_cast<int>(output.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, warning ? "warning" : "safe", -1, SQLITE_STATIC);
    if (warning) {
      sqlite3_bind_text(insert, 5, "manual risk override", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 5);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) {
      sqlite3_finalize(insert);
      return fail(db, "insert");
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT; PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(db, "commit");
  }
  sqlite3_close(db);
  // The program's writer adds the rows to the search index while it is
  // idle; a file that has been in use has them all in it.
  quillfen::Result<quillfen::sqlite::Connection> connection =
      quillfen::sqlite::Connection::open(file);
  if (!connection.ok()) {
    std::fprintf(stderr, "open: %s\n", connection.error().c_str());
    return 1;
  }
  for (;;) {
    quillfen::Result<bool> done = quillfen::keep_search_index(connection.value(), 4u << 20);
    if (!done.ok()) {
      std::fprintf(stderr, "search index: %s\n", done.error().c_str());
      return 1;
    }
    if (done.value()) break;
  }
  std::printf("rows=%ld big_rows=%ld\n", rows, big_written);
  return 0;
}

long number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*text == '\0' || *end != '\0' || value < 0) ? -1 : value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "count") return count(argv[2]);
  if (argc == 5 && std::string_view(argv[1]) == "fill") {
    long rows = number(argv[3]), big_rows = number(argv[4]);
    if (rows < 1 || big_rows < 0 || big_rows > rows) return usage();
    return fill(argv[2], rows, big_rows);
  }
  return usage();
}
