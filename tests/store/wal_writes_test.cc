// The write-ahead log's writes are gathered: few system calls for a large
// transaction, and every commit in the file before it returns.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::TempDir;

std::uint64_t write_calls_of_this_thread() {
  return testing::io_counter("/proc/thread-self/io", "syscw:");
}

sqlite::Connection open_table(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_TRUE(connection.ok()) << connection.error();
  // As the program's writer, which leaves checkpoints to a thread of their own.
  EXPECT_TRUE(connection.value().exec("PRAGMA journal_mode = WAL").ok());
  EXPECT_TRUE(connection.value().exec("PRAGMA wal_autocheckpoint = 0").ok());
  EXPECT_TRUE(connection.value().exec("CREATE TABLE IF NOT EXISTS t (v TEXT)").ok());
  return std::move(connection.value());
}

std::int64_t count_rows(const std::filesystem::path& path, const std::string& where) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_TRUE(connection.ok());
  auto count = connection.value().prepare("SELECT COUNT(*) AS n FROM t WHERE " + where);
  EXPECT_TRUE(count.ok()) << count.error();
  EXPECT_TRUE(count.value().step_row().ok());
  return count.value().column_int64("n").value();
}

TEST(WalWrites, ALargeTransactionIsWrittenInFewCalls) {
  TempDir dir;
  sqlite::Connection connection = open_table(dir / "db");
  // 8 MiB: two thousand pages, which SQLite writes as two writes each.
  auto insert = connection.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert.ok());
  ASSERT_TRUE(insert.value().bind(1, std::string(8u << 20, 'x')).ok());
  const std::uint64_t before = write_calls_of_this_thread();
  Status inserted = insert.value().run();
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  EXPECT_LT(write_calls_of_this_thread() - before, 100u);
  insert.value().reset();
  EXPECT_EQ(count_rows(dir / "db", "length(v) = 8388608"), 1);
}

// A process killed the moment its commits have returned loses none of
// them, large or small; a transaction it had not committed leaves nothing,
// also when part of it had already gone to the log.
TEST(WalWrites, CommitsAreInTheFileWhenTheyReturn) {
  TempDir dir;
  const std::filesystem::path path = dir / "db";
  { open_table(path); }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    sqlite::Connection connection = open_table(path);
    bool ok = connection.exec("PRAGMA cache_size = 16").ok();
    for (int i = 0; ok && i < 50; ++i) {
      ok = connection.exec("INSERT INTO t (v) VALUES ('small')").ok();
    }
    ok = ok && connection.exec("INSERT INTO t (v) VALUES (printf('%.*c', 3000000, 'l'))").ok();
    // Larger than the cache: pages spill to the log before the commit.
    ok = ok && connection.exec("BEGIN").ok() &&
         connection.exec("INSERT INTO t (v) VALUES (printf('%.*c', 3000000, 'u'))").ok();
    char done = ok ? 1 : 0;
    (void)!write(ready[1], &done, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(done, 1);
  EXPECT_EQ(count_rows(path, "v = 'small'"), 50);
  EXPECT_EQ(count_rows(path, "length(v) = 3000000 AND v LIKE 'l%'"), 1);
  EXPECT_EQ(count_rows(path, "v LIKE 'u%'"), 0);
  auto connection = sqlite::Connection::open(path);
  ASSERT_TRUE(connection.ok());
  auto check = connection.value().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(check.value().step_row().ok());
  EXPECT_EQ(check.value().column_text(0).value(), "ok");
}

}  // namespace
}  // namespace quillfen
