// When the checkpointer holds the writer off to start the log over.
#include "internal/wal_checkpointer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class FramesSeen : public sqlite::WalCommitListener {
 public:
  void wal_committed(int wal_frames, int written_frames) override {
    frames = wal_frames;
    written = written_frames;
  }
  int frames = 0;
  int written = 0;
};

// A connection that stores rows in WAL mode, and reports what it wrote.
struct Writer {
  explicit Writer(const std::filesystem::path& path) : connection(sqlite::Connection::open(path)) {
    EXPECT_TRUE(connection.ok());
    connection.value().on_wal_commit(&seen);  // also ends automatic checkpoints
    EXPECT_TRUE(connection.value().exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT)").ok());
  }
  // 24 MiB: about 6,000 frames, past the mark of about 16 MiB.
  void insert_large_row() {
    ASSERT_TRUE(
        connection.value().exec("INSERT INTO t VALUES (printf('%.*c', 25165824, 'x'))").ok());
    ASSERT_GT(seen.frames, 5000);
  }
  Result<sqlite::Connection> connection;
  FramesSeen seen;
};

// The copy is done once the database file holds `bytes`.
bool file_reaches(const std::filesystem::path& path, std::uintmax_t bytes) {
  for (int i = 0; i < 3000 && std::filesystem::file_size(path) < bytes; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return std::filesystem::file_size(path) >= bytes;
}

// A log grown past the mark by one large transaction is copied back
// without holding the writer off when nothing was committed meanwhile; a
// commit during the copy still calls for the copy of the last frames with
// the writer held off, or the log would never start over.
TEST(WalCheckpointer, HoldsTheWriterOffOnlyWhenCommitsCameDuringTheCopy) {
  for (int committed_meanwhile : {0, 1}) {
    SCOPED_TRACE(committed_meanwhile);
    TempDir dir;
    Writer writer(dir / "db");
    auto holds = std::make_shared<std::atomic<int>>(0);
    auto checkpointer = WalCheckpointer::start(
        dir / "db", dir / "debug.log",
        [holds](const std::function<void()>& work) {
          ++*holds;
          work();
        },
        std::make_shared<LogCheckpoints>());
    ASSERT_TRUE(checkpointer.ok()) << checkpointer.error();
    writer.insert_large_row();
    checkpointer.value()->note_commit(writer.seen.frames + committed_meanwhile,
                                      writer.seen.written);
    ASSERT_TRUE(file_reaches(dir / "db", 24u << 20));
    std::this_thread::sleep_for(200ms);
    checkpointer.value().reset();
    EXPECT_EQ(holds->load(), committed_meanwhile);
  }
}

// The copy made while the writer holds off is of a few frames only: a large
// row that the writer committed just before it was held off (while the
// copies before ran) is copied without holding it off, or every caller
// would wait for the copy of the whole row.
TEST(WalCheckpointer, DoesNotHoldTheWriterOffForALargeRowCommittedMeanwhile) {
  TempDir dir;
  Writer writer(dir / "db");
  std::uintmax_t grown_while_held = 0;
  int holds = 0;
  // The checkpointer as its own thread sees it; the test's pointer to it
  // is the test thread's alone.
  std::atomic<WalCheckpointer*> running{nullptr};
  auto started = WalCheckpointer::start(
      dir / "db", dir / "debug.log",
      [&](const std::function<void()>& work) {
        // Used on the checkpointer's thread alone meanwhile.
        if (holds++ == 0) {
          writer.insert_large_row();
          running.load()->note_commit(writer.seen.frames, writer.seen.written);
        }
        const std::uintmax_t before = std::filesystem::file_size(dir / "db");
        work();
        grown_while_held =
            std::max(grown_while_held, std::filesystem::file_size(dir / "db") - before);
      },
      std::make_shared<LogCheckpoints>());
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<WalCheckpointer> checkpointer = std::move(started.value());
  running = checkpointer.get();
  writer.insert_large_row();
  // A commit came during the copy: the writer is held off for the last one.
  checkpointer->note_commit(writer.seen.frames + 1, writer.seen.written);
  // Both rows reach the file.
  EXPECT_TRUE(file_reaches(dir / "db", 48u << 20));
  checkpointer.reset();
  EXPECT_GE(holds, 1);
  EXPECT_LT(grown_while_held, 1u << 20);
}

}  // namespace
}  // namespace quillfen
