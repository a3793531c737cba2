#include "internal/reader_pool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::TempDir;

void run(const std::filesystem::path& path, const std::string& sql) {
  Result<sqlite::Connection> c = sqlite::Connection::open(path);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c.value().exec(sql).ok()) << sql;
}

std::int64_t number(sqlite::Connection& c, const std::string& sql) {
  Result<sqlite::Statement> s = c.prepare(sql);
  if (!s.ok()) return -1;
  if (!s.value().step_row().ok()) return -1;
  Result<std::int64_t> n = s.value().column_int64("n");
  return n.ok() ? n.value() : -1;
}

// A temporary table lives as long as its connection: whether the next lease
// sees it tells whether it got the same connection.
void mark_connection(ReaderLease& lease) {
  ASSERT_TRUE(lease.connection().exec("CREATE TEMP TABLE lent (x)").ok());
}
bool is_marked(ReaderLease& lease) {
  return number(lease.connection(),
                "SELECT COUNT(*) AS n FROM temp.sqlite_master WHERE name = 'lent'") == 1;
}

TEST(ReaderPool, LendsTheSameConnectionAgainWithoutItsTransaction) {
  TempDir dir;
  const auto db = dir / "logs.db";
  run(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1)");
  ReaderPool pool(db);
  {
    Result<ReaderLease> first = pool.borrow();
    ASSERT_TRUE(first.ok());
    mark_connection(first.value());
    // Left open, as a reader that keeps one snapshot for two reads does.
    ASSERT_TRUE(first.value().connection().exec("BEGIN").ok());
    EXPECT_EQ(number(first.value().connection(), "SELECT COUNT(*) AS n FROM t"), 1);
  }
  run(db, "INSERT INTO t VALUES (2)");
  Result<ReaderLease> second = pool.borrow();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(is_marked(second.value()));
  EXPECT_FALSE(second.value().connection().in_transaction());
  EXPECT_EQ(number(second.value().connection(), "SELECT COUNT(*) AS n FROM t"), 2);
  // Lent out at once, a connection is not lent twice.
  Result<ReaderLease> third = pool.borrow();
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(is_marked(third.value()));
}

// A kept connection never reads another file than the one the path names,
// and reads what a file written over in place holds now.
TEST(ReaderPool, AnotherFileGetsANewConnectionAndARewrittenOneIsReadAnew) {
  TempDir dir;
  const auto db = dir / "logs.db";
  const auto small = dir / "small.db";
  const auto other = dir / "other.db";
  // Rollback-journal files, so that one can be copied over another whole.
  run(db,
      "CREATE TABLE t (v); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 2000) INSERT INTO t SELECT randomblob(4000) FROM c");
  run(small, "CREATE TABLE t (v); INSERT INTO t VALUES (1)");
  run(other, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3)");
  ReaderPool pool(db);
  {
    Result<ReaderLease> lease = pool.borrow();
    ASSERT_TRUE(lease.ok());
    mark_connection(lease.value());
    EXPECT_EQ(number(lease.value().connection(), "SELECT SUM(LENGTH(v)) / 4000 AS n FROM t"), 2000);
  }
  // The same file, written over in place with a much shorter database.
  {
    std::ifstream in(small, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  {
    Result<ReaderLease> lease = pool.borrow();
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(number(lease.value().connection(), "SELECT COUNT(*) AS n FROM t"), 1);
  }
  // Another file renamed over the path.
  std::filesystem::rename(other, db);
  Result<ReaderLease> lease = pool.borrow();
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE(is_marked(lease.value()));
  EXPECT_EQ(number(lease.value().connection(), "SELECT COUNT(*) AS n FROM t"), 3);
}

// Another program cuts the file short while a listing holds a connection
// that has read all of it: the next read fails, and the process lives.
TEST(ReaderPool, AFileCutShortUnderALentConnectionFailsItsReadOnly) {
  TempDir dir;
  const auto db = dir / "logs.db";
  // Kept open, as the program's writer is: the log then holds a commit and
  // the database's size comes from there, not from the file's length.
  Result<sqlite::Connection> writer = sqlite::Connection::open(db);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value()
                  .exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v); WITH RECURSIVE c(x) AS "
                        "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) INSERT INTO t "
                        "SELECT randomblob(4000) FROM c; PRAGMA wal_checkpoint(TRUNCATE); "
                        "CREATE TABLE small (x)")
                  .ok());
  ReaderPool pool(db);
  Result<ReaderLease> lease = pool.borrow();
  ASSERT_TRUE(lease.ok());
  // Compares every byte, so every page of every value is read again.
  const std::string sum = "SELECT COUNT(*) AS n FROM t WHERE length(hex(v)) = 8000";
  ASSERT_EQ(number(lease.value().connection(), sum), 2000);
  std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2);
  EXPECT_EQ(number(lease.value().connection(), sum), -1);
}
// Once the pool has ended (its store closed) connections are closed when
// given back: the last one's close removes the log and its index.
TEST(ReaderPool, ConnectionsAreClosedOnceThePoolHasEnded) {
  TempDir dir;
  const auto db = dir / "logs.db";
  run(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1)");
  const auto companions_exist = [&] {
    return std::filesystem::exists(db.string() + "-wal") ||
           std::filesystem::exists(db.string() + "-shm");
  };
  std::optional<ReaderPool> pool(std::in_place, db);
  { ASSERT_TRUE(pool->borrow().ok()); }
  Result<ReaderLease> lent = pool->borrow();  // out while the pool ends
  ASSERT_TRUE(lent.ok());
  { ASSERT_TRUE(pool->borrow().ok()); }  // and one idle
  EXPECT_TRUE(companions_exist());
  pool.reset();
  EXPECT_TRUE(companions_exist()) << "the lent one is still open";
  { Result<ReaderLease> gone = std::move(lent); }
  EXPECT_FALSE(companions_exist());
}

}  // namespace
}  // namespace quillfen
