// Keeps the write-ahead log of one database file small, on a thread and a
// connection of its own, so that the connection that stores rows never runs
// a checkpoint itself and never waits for the database file's fsyncs.
//
// While rows keep coming, each few MiB of new log are copied back into the
// database file without waiting for anyone (a passive checkpoint). SQLite
// can only start the log over from its beginning once every frame has been
// copied and no transaction is writing, which under a steady stream of
// commits never happens by itself; so when the log has grown past a mark
// and commits came while it was copied, the copy of the last few frames
// runs while the writer holds off for it. Only of a few: the frames of a
// row of several MiB committed meanwhile are copied first without holding
// anyone off.
// The writer never waits for the log to shrink: while a checkpoint cannot
// make progress (another process holds a read transaction, the file cannot
// be written) the log grows, and a log past a hard size is reported once in
// the debug log beside the database (again when it has started over).
// The store's other connections report their commits to it too
// (log_checkpoints.h); while a clean-up copies the log back itself, it
// leaves the log alone.
// Once no commit has come for a second, the log file is emptied (truncated)
// and started again with a single page: the first commit into an empty log
// writes the log's header and waits for the disk to take it, which would
// otherwise fall on the first caller after every quiet spell.
#ifndef QUILLFEN_STORE_WAL_CHECKPOINTER_H
#define QUILLFEN_STORE_WAL_CHECKPOINTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "internal/log_checkpoints.h"
#include "internal/sqlite.h"

namespace quillfen {

class WalCheckpointer {
 public:
  // Runs its argument while the writer is between two transactions and
  // starts no new one; the writer's side of the bargain.
  using WhileWriterWaits = std::function<void(const std::function<void()>&)>;

  // Opens the checkpointer's connection on `path` and starts its thread,
  // as the checkpointer of the store whose connections share `shared`.
  // Reports about the log go to the debug log at `debug_log`.
  static Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& path,
                                                        const std::filesystem::path& debug_log,
                                                        WhileWriterWaits while_writer_waits,
                                                        std::shared_ptr<LogCheckpoints> shared);
  // Stops the thread; a checkpoint under way is finished first. The writer
  // must no longer call in.
  ~WalCheckpointer();

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // From the writer after each commit: the frames its log now holds, and
  // the frames the commit wrote. Cheap: it wakes the thread only when there
  // is work for it.
  void note_commit(int wal_frames, int written_frames);
  // A change that wrote to the log has ended (a clean-up): counts as a
  // commit of an unknown size.
  void note_change();

 private:
  WalCheckpointer(sqlite::Connection connection, std::filesystem::path debug_log,
                  WhileWriterWaits while_writer_waits, std::shared_ptr<LogCheckpoints> shared);
  void run();
  void copy_back(int wal_frames);
  Result<sqlite::Connection::Checkpoint> copy();
  bool large_commit_since_copy();
  void report_length(int wal_frames);
  void empty_log();
  void start_log(std::uint64_t commits_when_emptied);

  sqlite::Connection connection_;  // used by the thread only
  const std::filesystem::path debug_log_;
  WhileWriterWaits while_writer_waits_;
  const std::shared_ptr<LogCheckpoints> shared_;
  bool reported_long_ = false;   // used by the thread only
  int last_copied_frames_ = -1;  // same

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool kicked_ = false;    // a copy is due
  bool sleeping_ = false;  // waiting with no deadline: the next commit wakes it
  int wal_frames_ = 0;
  int copy_at_frames_ = 0;  // the log size that calls for the next copy
  // The most frames one commit heard of since the last copy began wrote
  // (it may have come in time for that copy).
  int largest_since_copy_ = 0;
  std::uint64_t commits_ = 0;
  std::uint64_t commits_when_emptied_ = 0;
  std::chrono::steady_clock::time_point last_commit_;

  std::thread thread_;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_WAL_CHECKPOINTER_H
