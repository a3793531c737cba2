// The one connection through which recorded actions reach a database file.
//
// Request threads hand their row to the file's writer, a thread that owns
// a connection and stores whatever rows are waiting in one transaction (a
// group commit), so that many concurrent requests share one commit instead
// of queueing for the database's write lock one by one. A row that comes
// alone, the writer asleep and idle for a few milliseconds, is committed on
// its caller's thread instead, over the writer's connection and in the
// writer's place: waking the writer and being woken by it would cost a
// lone call more than the commit. Each caller is answered once its row is
// committed and read back, in commit order: ids strictly increase in the
// order callers are woken, and a caller's `on_stored` runs on the thread
// that committed the row in that same order, before the caller is woken
// (the live event stream relies on it to send rows in id order). A large row is committed
// in a transaction of its own, and the rows queued behind it when the
// writer comes to it go first, so that they do not wait for its write.
//
// A group that fails as a whole is stored again row by row, so one bad row
// fails only its own caller. A row whose read-back fails stays stored; its
// caller gets the read's error.
//
// The writer never checkpoints; a WalCheckpointer of its own does. A store
// (log_store.h) owns the one writer of its file for its whole life; when
// the writer ends, its own connections and its checkpointer's are closed.
//
// While no rows arrive, the writer also keeps the file's search index up to
// date, a few milliseconds at a time (log_search.h); while they keep
// coming, it still takes a short step every tenth of a second. It takes
// none while a listing has been reading for long (log_search.h).
//
// Before each group it checks that the path still names the file it has
// open: rows must not go on into a file that was deleted or replaced while
// the writer ran. When the path names another file, the writer closes its
// connection and its checkpointer's, and opens the new file only once every
// connection on the old one is closed (file_claims.h); it also does so at
// once when someone else waits to open the new file.
#ifndef QUILLFEN_STORE_LOG_WRITER_H
#define QUILLFEN_STORE_LOG_WRITER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "internal/file_claims.h"
#include "internal/log_checkpoints.h"
#include "internal/sqlite.h"
#include "internal/wal_checkpointer.h"
#include "store/agent_log.h"

namespace quillfen {

// One row for agent_logs exactly as it is to be stored (already masked;
// level and type are trimmed and lower-cased by the statement).
struct LogRowToStore {
  std::string agent_name;
  std::optional<std::string> project_root;
  std::optional<std::string> note;
  std::optional<std::string> command;
  std::optional<std::string> output;
  std::string risk_level;
  std::string action_type;
  std::optional<std::string> matched_pattern;
};

class LogWriter final : private sqlite::WalCommitListener {
 public:
  // Starts a writer on the database file at `path`, whose checkpoints and
  // checkpointer are those of the store that shares `checkpoints`. The
  // error is the database's text (the file cannot be opened, the table is
  // missing).
  static Result<std::unique_ptr<LogWriter>> open(
      const std::filesystem::path& path,
      std::shared_ptr<LogCheckpoints> checkpoints = std::make_shared<LogCheckpoints>());

  // Waits for the rows handed in earlier, then stops the writer's thread and
  // then the checkpointer's, and closes the file's connections.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Stores `row` and returns it as read back. `on_stored` (may be empty)
  // runs with the stored row, in commit order, before this returns (on the
  // writer thread, or on this one for a row committed alone); it must be
  // quick and must not store rows itself.
  Result<AgentLog> store(LogRowToStore row, const StoredLogCallback& on_stored);

  struct Counts {
    std::uint64_t commits = 0;  // transactions committed
    std::uint64_t rows = 0;     // rows stored
    // Where callers stand (for tests that must know a row reached the
    // writer): rows taken from the queue into a group so far, and rows
    // handed in and not yet taken.
    std::uint64_t taken = 0;
    std::size_t queued = 0;
    std::uint64_t upkeep_steps = 0;  // steps of the search index's upkeep taken
  };
  Counts counts();

 private:
  struct Pending;
  struct Database;

  LogWriter(std::filesystem::path path, std::shared_ptr<LogCheckpoints> checkpoints,
            std::unique_ptr<Database> database);
  static Result<std::unique_ptr<Database>> open_database(const std::filesystem::path& path,
                                                         LogCheckpoints& checkpoints);
  Status keep_database_current();
  void start_checkpointer();
  void take_group(std::vector<Pending*>& group);
  bool commit_alone(Pending& pending);
  void announce(const Pending& pending);
  void end_group(std::span<Pending* const> group);
  void note_commits();
  void note_stored(const Pending& pending);
  void run();
  void store_group(std::vector<Pending*>& group);
  // `current` is what keep_database_current gave just before.
  void keep_search_index_step(const Status& current, bool share, bool long_idle);
  bool store_together(std::vector<Pending*>& group);
  void store_alone(Pending& pending);
  Status insert_row(const LogRowToStore& row, std::optional<Result<AgentLog>>& stored);
  void hand_over_texts(Pending& pending);
  void while_parked(const std::function<void()>& work);
  void wal_committed(int wal_frames, int written_frames) override;

  const std::filesystem::path path_;
  const std::filesystem::path key_;  // the path as file claims spell it
  const std::shared_ptr<LogCheckpoints> checkpoints_;
  // Used by the thread in the writer's place (in_group_, or the writer
  // thread outside it while no caller can take it), and by `open` before
  // the writer starts. None when the file could not be opened again; the
  // next group tries again.
  std::unique_ptr<Database> database_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::string checkpointer_error_;
  // Set by the commit hook, in the writer's place: the log's length after
  // the last commit, and the frames written since the group began.
  int wal_frames_ = -1;
  int written_frames_ = 0;
  std::optional<LetGoRegistration> let_go_;

  std::mutex mutex_;
  std::condition_variable work_;    // rows waiting, park lifted, stopping
  std::condition_variable space_;   // room in the queue
  std::condition_variable parked_;  // the writer left its group
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  bool replaced_ = false;  // someone waits to open another file at the path
  bool park_requested_ = false;
  bool in_group_ = false;
  // The writer waits for rows (or for its upkeep's next step), and when
  // its last row was committed: a caller may then commit its own row.
  bool writer_asleep_ = false;
  std::chrono::steady_clock::time_point last_row_ = std::chrono::steady_clock::now();
  // The search index may lack rows (as far as the writer knows): rows were
  // stored since its last step, or the file is new to this writer.
  bool upkeep_pending_ = true;
  // The index holds every row, and what is left are merges, which wait for
  // the long idle spell: the writer sleeps until it begins instead of
  // taking a step that finds nothing to do every few milliseconds.
  bool only_idle_merges_left_ = false;
  // Text of ordinary rows stored since the upkeep's last step, up to what
  // one step while rows keep coming may add (log_writer.cc).
  std::size_t share_owed_ = 0;
  // Writer thread only. The index's segments may call for merging: rows
  // were added since a merge step last found nothing to do.
  bool merges_owed_ = true;
  // Writer thread only. The index has held every row but the newest at
  // least once since the file was opened (an older file's rows added).
  bool search_caught_up_ = false;
  // Rows wait or the writer stops: set under the lock, read by the index's
  // upkeep while it runs, without it.
  std::atomic<bool> rows_waiting_{false};
  Counts counts_;

  std::thread thread_;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LOG_WRITER_H
