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
  void wal_committed(int wal_frames) override { frames = wal_frames; }
  int frames = 0;
};

// A log grown past the mark by one large transaction is copied back
// without holding the writer off when nothing was committed meanwhile; a
// commit during the copy still calls for the copy of the last frames with
// the writer held off, or the log would never start over.
TEST(WalCheckpointer, HoldsTheWriterOffOnlyWhenCommitsCameDuringTheCopy) {
  for (int committed_meanwhile : {0, 1}) {
    SCOPED_TRACE(committed_meanwhile);
    TempDir dir;
    auto writer = sqlite::Connection::open(dir / "db");
    ASSERT_TRUE(writer.ok());
    FramesSeen seen;
    writer.value().on_wal_commit(&seen);  // also ends automatic checkpoints
    ASSERT_TRUE(writer.value().exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT)").ok());
    auto holds = std::make_shared<std::atomic<int>>(0);
    auto checkpointer = WalCheckpointer::start(
        dir / "db", dir / "debug.log",
        [holds](const std::function<void()>& work) {
          ++*holds;
          work();
        },
        std::make_shared<LogCheckpoints>());
    ASSERT_TRUE(checkpointer.ok()) << checkpointer.error();
    // 24 MiB: about 6,000 frames, past the mark of about 16 MiB.
    ASSERT_TRUE(writer.value().exec("INSERT INTO t VALUES (printf('%.*c', 25165824, 'x'))").ok());
    ASSERT_GT(seen.frames, 5000);
    checkpointer.value()->note_commit(seen.frames + committed_meanwhile);
    // The copy is done once the database file holds the row.
    for (int i = 0; i < 1000 && std::filesystem::file_size(dir / "db") < (24u << 20); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(std::filesystem::file_size(dir / "db"), 24u << 20);
    std::this_thread::sleep_for(200ms);
    checkpointer.value().reset();
    EXPECT_EQ(holds->load(), committed_meanwhile);
  }
}

}  // namespace
}  // namespace quillfen
