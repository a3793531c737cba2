#include "internal/log_writer.h"
#include "internal/agent_rows.h"

#include <pthread.h>

#include <chrono>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/stop_signal.h"
#include "internal/file_identity.h"
#include "internal/log_search.h"
#include "internal/search_merges.h"
#include "internal/sqlite_memory.h"
#include "settings/data_home.h"

namespace quillfen {
namespace {

// Rows waiting for the writer at most; further callers wait for room. The
// rows' texts belong to their callers, whose number the server bounds.
constexpr std::size_t kMaxQueued = 1024;
// One transaction takes at most this many rows or, past the first row, this
// many bytes of text, so that one commit never holds a huge group's callers.
constexpr std::size_t kMaxGroupRows = 256;
constexpr std::size_t kMaxGroupBytes = 8u << 20;
// The search index's upkeep runs in steps of about this much text (a few
// milliseconds, the longest a row arriving meanwhile waits), once the
// writer has had no row for a moment: soon after a burst, and back to back
// once the writer has been idle for a while.
constexpr std::size_t kUpkeepTextBytes = 32u << 10;
// An idle step merges the index's segments first, for about this many
// pages (search_merges.h). A merge reads segments that may have been
// written long ago, whose pages come from the disk, and a row that arrives
// meanwhile stops it only between the pages it writes: merges wait for
// the writer's long idle spell, unless an older file's rows are being
// added (each step then writes segments that call for merging). A step
// taken while rows keep coming does not merge.
constexpr int kUpkeepMergePages = 32;
constexpr std::chrono::milliseconds kIdleBeforeUpkeep{10};
constexpr std::chrono::milliseconds kIdleBetweenUpkeepSteps{1};
constexpr std::chrono::seconds kLongIdle{1};
// A caller whose row finds the writer asleep this long after its last row
// commits the row on its own thread (commit_alone): a lone call then wakes
// no other thread on its way to the file and back. Rows closer together
// than this are the writer's, which groups them.
constexpr std::chrono::milliseconds kLoneRowAfter{5};
// While rows keep coming, the upkeep still takes one step at least this
// often, and the rows that arrive meanwhile wait for it. The step adds
// about as much text as was stored since the last one, at least
// kLeastShareTextBytes and at most kMostShareTextBytes (tens of
// milliseconds: the index takes a step's text faster the larger the step):
// the index keeps pace with a burst of up to a few megabytes of text a
// second, lags a faster one by what the rest comes to, and costs little
// while rows come slowly. Such a step adds no large row (those are added
// when idle).
constexpr std::chrono::milliseconds kMostBetweenUpkeepSteps{50};
constexpr std::size_t kLeastShareTextBytes = 64u << 10;
constexpr std::size_t kMostShareTextBytes = 256u << 10;
// Rows whose texts pass this are large: each is committed in a transaction
// of its own (take_group), and they are listed apart and indexed when
// idle; they do not count towards a share step.
constexpr std::size_t kLargeRowTextBytes = 256u << 10;

// The writer's connection sets no limit on the log file's length
// (journal_size_limit): SQLite would cut a longer file back in the first
// commit after the log starts over, a caller's, and a log that rows of 30
// MiB had made 100 to 250 MiB long took that commit 70-140 ms to cut back.
// The checkpointer empties the file once the store is quiet for a second
// (wal_checkpointer.h); until then the file keeps its length.

// The insert gives the stored row back as the database decided it, but for
// the three texts that may be large: TEXT columns keep a bound text byte
// for byte, so they are taken from the row just stored instead of being
// copied out of the database again (hand_over_texts). The values come from
// the row being inserted, not from the file: a row read back from the file
// would have its every page read again to reach the columns stored after
// a large text, tens of milliseconds for a row of tens of megabytes, while
// every caller waits.
constexpr const char* kInsertSql =
    "INSERT INTO agent_logs (agent_name, project_root, note, command, output, "
    "risk_level, action_type, matched_pattern) "
    "VALUES (?1, ?2, ?3, ?4, ?5, lower(trim(?6)), lower(trim(?7)), ?8) "
    "RETURNING id, timestamp, agent_name, project_root, NULL AS note, NULL AS command, "
    "NULL AS output, risk_level, action_type, matched_pattern, archived_at";

std::size_t text_bytes(const LogRowToStore& row) {
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return row.agent_name.size() + size(row.project_root) + size(row.note) + size(row.command) +
         size(row.output) + size(row.matched_pattern);
}

// The texts the search index reads, of a row as stored.
std::size_t searched_bytes(const AgentLog& row) {
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return size(row.project_root) + size(row.note) + size(row.command) + size(row.output) +
         size(row.matched_pattern);
}

// Resets a statement when the scope ends, so that a statement that stopped
// at a row does not keep a read transaction open.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite::Statement& statement) : statement_(statement) {}
  ~ResetOnExit() { statement_.reset(); }

 private:
  sqlite::Statement& statement_;
};

}  // namespace

// Tells one waiting caller that its row is done. A semaphore would spin
// and yield the processor a few times before it sleeps: four system calls
// per row that a caller who waits for a commit never gains by.
class Answered {
 public:
  // Notifies under the lock: the waiter may end, and its Pending with this
  // object, as soon as it sees the flag.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    ready_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool raised_ = false;
};

struct LogWriter::Pending {
  LogRowToStore row;
  const StoredLogCallback* on_stored;
  std::optional<Result<AgentLog>> result;
  Answered answered;
  // A large row that ordinary rows queued behind it have gone ahead of
  // once (take_group).
  bool passed_over = false;
};

// The writer's connection with its statements; the connection knows which
// file it opened.
struct LogWriter::Database {
  sqlite::Connection connection;
  sqlite::Statement insert;
  sqlite::Statement begin;
  sqlite::Statement commit;
};

Result<std::unique_ptr<LogWriter::Database>> LogWriter::open_database(
    const std::filesystem::path& path, LogCheckpoints& checkpoints) {
  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  sqlite::Connection& connection = opened.value();
  // The search index's upkeep copies the log back after emptying a batch.
  checkpoints.share_turns(connection);
  if (!connection.file().exists) return fail(os_error_text(file_identity(path).error));
  Result<sqlite::Statement> insert = connection.prepare(kInsertSql);
  if (!insert.ok()) return fail(insert.error());
  Result<sqlite::Statement> begin = connection.prepare("BEGIN IMMEDIATE");
  if (!begin.ok()) return fail(begin.error());
  Result<sqlite::Statement> commit = connection.prepare("COMMIT");
  if (!commit.ok()) return fail(commit.error());
  // Reading the schema has opened the file's log and its index.
  note_companions(path);
  // Best effort: an index that still merges as it writes is only slower.
  (void)leave_search_merges_to_steps(connection);
  return std::make_unique<Database>(Database{std::move(opened.value()), std::move(insert.value()),
                                             std::move(begin.value()), std::move(commit.value())});
}

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::filesystem::path& path,
                                                   std::shared_ptr<LogCheckpoints> checkpoints) {
  Result<std::unique_ptr<Database>> database = open_database(path, *checkpoints);
  if (!database.ok()) return fail(database.error());
  std::unique_ptr<LogWriter> writer(
      new LogWriter(path, std::move(checkpoints), std::move(database.value())));
  writer->let_go_.emplace(on_file_replaced([raw = writer.get()](const std::filesystem::path& key) {
    if (key != raw->key_) return;
    {
      std::lock_guard lock(raw->mutex_);
      raw->replaced_ = true;
    }
    raw->work_.notify_all();
  }));
  writer->start_checkpointer();
  if (!writer->checkpointer_) return fail(writer->checkpointer_error_);
  try {
    writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return writer;
}

LogWriter::LogWriter(std::filesystem::path path, std::shared_ptr<LogCheckpoints> checkpoints,
                     std::unique_ptr<Database> database)
    : path_(std::move(path)),
      key_(claim_key(path_)),
      checkpoints_(std::move(checkpoints)),
      database_(std::move(database)) {
  // The hook replaces SQLite's automatic checkpoints on this connection.
  database_->connection.on_wal_commit(this);
}

void LogWriter::start_checkpointer() {
  checkpointer_.reset();
  Result<std::unique_ptr<WalCheckpointer>> started = WalCheckpointer::start(
      path_, path_.parent_path() / kDebugLogFileName,
      [this](const std::function<void()>& work) { while_parked(work); }, checkpoints_);
  if (started.ok()) {
    checkpointer_ = std::move(started.value());
  } else {
    checkpointer_error_ = started.error();
  }
}

// On the writer thread, outside any group: a checkpointer that waits for
// the writer to park can then finish before it is stopped.
Status LogWriter::keep_database_current() {
  // Whether the path still names the file the connection opened.
  if (database_ && file_identity(path_).same_file(database_->connection.file())) {
    if (!checkpointer_) start_checkpointer();
    return {};
  }
  // Gone or replaced: what the path names now is the database. Every
  // connection on the old file is closed first; the old file's log then
  // goes into the old file alone.
  checkpointer_.reset();
  database_.reset();
  Result<std::unique_ptr<Database>> reopened = open_database(path_, *checkpoints_);
  if (!reopened.ok()) return fail(reopened.error());
  database_ = std::move(reopened.value());
  database_->connection.on_wal_commit(this);
  merges_owed_ = true;
  search_caught_up_ = false;
  start_checkpointer();
  return {};
}

LogWriter::~LogWriter() {
  let_go_.reset();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    rows_waiting_ = true;
  }
  work_.notify_all();
  // The writer thread uses the checkpointer; it ends first. A checkpointer
  // waiting for the writer to park then finds it parked for good.
  if (thread_.joinable()) thread_.join();
  checkpointer_.reset();
  database_.reset();
}

Result<AgentLog> LogWriter::store(LogRowToStore row, const StoredLogCallback& on_stored) {
  // The memory in which the writer builds a large row's record is made
  // ready here, on the caller's thread, so that the writer, whom every
  // caller waits for, only copies into it.
  const std::uint64_t ready = sqlite::ready_allocation(text_bytes(row));
  Pending pending{std::move(row), on_stored ? &on_stored : nullptr, std::nullopt, {}};
  if (commit_alone(pending)) return std::move(*pending.result);
  {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(&pending);
    rows_waiting_ = true;
  }
  work_.notify_one();
  pending.answered.wait();
  sqlite::drop_ready_allocation(ready);
  return std::move(*pending.result);
}

LogWriter::Counts LogWriter::counts() {
  std::lock_guard lock(mutex_);
  Counts counts = counts_;
  counts.queued = queue_.size();
  return counts;
}

// A row that finds the writer asleep, nothing queued and no row for a
// while is committed here, on the caller's thread, exactly as the writer
// would commit it alone: the caller holds the writer's place (in_group_)
// meanwhile, so the writer, the checkpointer and other callers wait for it
// as for one of the writer's groups. Its announcement runs before that
// place is given back, so announcements stay in id order. False, with
// nothing done, when the row is the writer's to store.
bool LogWriter::commit_alone(Pending& pending) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (!writer_asleep_ || in_group_ || !queue_.empty() || park_requested_ || stopping_ ||
        replaced_ || now - last_row_ < kLoneRowAfter ||
        text_bytes(pending.row) > kLargeRowTextBytes) {
      return false;
    }
    in_group_ = true;
    ++counts_.taken;
  }
  // Checking the file is the writer's work too; one to open again, or a
  // checkpointer to start, is left to it.
  if (!database_ || !checkpointer_ ||
      !file_identity(path_).same_file(database_->connection.file())) {
    {
      std::lock_guard lock(mutex_);
      in_group_ = false;
      --counts_.taken;
    }
    parked_.notify_all();
    work_.notify_all();
    return false;
  }
  {
    // The caller's request may be asked to stop; its row is stored all the
    // same, as on the writer's thread.
    StopScope unstoppable(nullptr);
    wal_frames_ = -1;
    written_frames_ = 0;
    store_alone(pending);
  }
  announce(pending);
  Pending* const group[] = {&pending};
  end_group(group);
  return true;
}

// Runs what the row's caller asked to run once it is stored.
void LogWriter::announce(const Pending& pending) {
  if (pending.on_stored == nullptr || !pending.result->ok()) return;
  try {
    (*pending.on_stored)(pending.result->value());
  } catch (...) {
    // The row is stored; a failed notification must not fail its caller
    // nor stop the writer.
  }
}

// The end of a group of rows just committed (or given up), on the thread
// in the writer's place: the place is given back, and whoever waits for
// it, the writer and its checkpointer, hears of it.
void LogWriter::end_group(std::span<Pending* const> group) {
  // The writer's own state: its place is still held here.
  merges_owed_ = true;
  note_commits();
  {
    std::lock_guard lock(mutex_);
    in_group_ = false;
    for (const Pending* pending : group) note_stored(*pending);
    last_row_ = std::chrono::steady_clock::now();
  }
  parked_.notify_all();
  // The writer takes rows queued meanwhile, and the upkeep after these.
  work_.notify_all();
}

// In the writer's place, before it is given back: a checkpointer that
// holds the writer off next knows what the writer wrote up to then.
void LogWriter::note_commits() {
  if (wal_frames_ >= 0 && checkpointer_) checkpointer_->note_commit(wal_frames_, written_frames_);
}

// Under the lock, for a row just committed.
void LogWriter::note_stored(const Pending& pending) {
  upkeep_pending_ = true;
  only_idle_merges_left_ = false;
  if (!pending.result->ok()) return;
  ++counts_.rows;
  const std::size_t bytes = searched_bytes(pending.result->value());
  if (bytes <= kLargeRowTextBytes) {
    share_owed_ = std::min(share_owed_ + bytes, kMostShareTextBytes);
  }
}

void LogWriter::run() {
  pthread_setname_np(pthread_self(), "quillfen-writer");
  // Reused from group to group, so that it keeps its room.
  std::vector<Pending*> group;
  auto last_upkeep = std::chrono::steady_clock::now();
  for (;;) {
    bool upkeep = false;
    bool share = false;
    bool long_idle = false;
    {
      std::unique_lock lock(mutex_);
      // While a caller commits its row alone the writer waits for it.
      auto ready = [&] {
        return !in_group_ && ((!queue_.empty() && !park_requested_) || stopping_ || replaced_);
      };
      // A listing that reads for long keeps the log from starting over
      // while it lasts: the upkeep's commits would only make it grow.
      const bool reader_waits = long_listing_open();
      if (upkeep_pending_ && !reader_waits && !in_group_ && !queue_.empty() && !park_requested_ &&
          !stopping_ && !replaced_ &&
          std::chrono::steady_clock::now() - last_upkeep >= kMostBetweenUpkeepSteps) {
        upkeep = true;
        share = true;
      } else if (upkeep_pending_) {
        const auto now = std::chrono::steady_clock::now();
        const bool idle_merges = only_idle_merges_left_ && now - last_row_ <= kLongIdle;
        const auto until = idle_merges ? last_row_ + kLongIdle + kIdleBetweenUpkeepSteps
                           : now - last_row_ > kLongIdle ? now + kIdleBetweenUpkeepSteps
                                                         : now + kIdleBeforeUpkeep;
        writer_asleep_ = true;
        // A row stored meanwhile is for the index before any merge.
        const bool woken = work_.wait_until(
            lock, until, [&] { return ready() || (idle_merges && !only_idle_merges_left_); });
        writer_asleep_ = false;
        if (!ready() && idle_merges && !only_idle_merges_left_) continue;
        long_idle = std::chrono::steady_clock::now() - last_row_ > kLongIdle;
        upkeep = !woken && !park_requested_ && !reader_waits && !in_group_;
        if (!upkeep && !ready()) continue;
      } else {
        writer_asleep_ = true;
        work_.wait(lock, [&] { return ready() || (upkeep_pending_ && !in_group_); });
        writer_asleep_ = false;
        if (!ready()) continue;
      }
      if (!upkeep) {
        // Callers hold the writer while they wait, so at stop nothing waits.
        if (stopping_ && queue_.empty()) return;
        replaced_ = false;
      }
    }
    if (upkeep) {
      // The file is checked before the step takes the writer's place, as
      // for a group: a file replaced stops its checkpointer, which may be
      // waiting for that place.
      const Status current = keep_database_current();
      {
        std::lock_guard lock(mutex_);
        if (in_group_ || (park_requested_ && !stopping_)) continue;
        in_group_ = true;
      }
      keep_search_index_step(current, share, long_idle);
      last_upkeep = std::chrono::steady_clock::now();
      continue;
    }
    const Status current = keep_database_current();
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || (park_requested_ && !stopping_)) continue;
      take_group(group);
      in_group_ = true;
    }
    space_.notify_all();

    wal_frames_ = -1;
    written_frames_ = 0;
    if (current.ok()) {
      store_group(group);
    } else {
      for (Pending* pending : group) pending->result.emplace(fail(current.error()));
    }
    end_group(group);
    // In commit order: first what the callers asked to run, then the
    // callers themselves.
    for (const Pending* pending : group) announce(*pending);
    for (Pending* pending : group) pending->answered.raise();
    group.clear();
  }
}

// Like a group: the checkpointer waits for it to end before it copies.
void LogWriter::keep_search_index_step(const Status& current, bool share, bool long_idle) {
  wal_frames_ = -1;
  written_frames_ = 0;
  bool more = false;
  bool only_idle_merges = false;
  if (current.ok() && database_) {
    // A failure (the file busy for long, the disk full) ends the upkeep
    // until the next row is stored; what is not indexed is searched by
    // reading it.
    // A row that arrives meanwhile stops the step (it is rolled back and
    // done again later), so that no caller waits for the index.
    // A step taken as the upkeep's share while rows keep coming is short
    // and runs to its end, the rows waiting for it.
    database_->connection.stop_statements_when(share ? nullptr : &rows_waiting_);
    // An idle step merges while there is something to merge, then adds
    // rows: the segments that adding rows writes are merged between its
    // steps, as the index itself would have merged them.
    const bool merge = !share && merges_owed_ && (long_idle || !search_caught_up_);
    Result<bool> merged = merge ? merge_search_index_step(database_->connection, kUpkeepMergePages)
                                : Result<bool>(true);
    if (merge && merged.ok() && merged.value()) merges_owed_ = false;
    if (merged.ok() && merged.value()) {
      const std::size_t step_bytes =
          share ? std::max(share_owed_, kLeastShareTextBytes) : kUpkeepTextBytes;
      Result<bool> done = keep_search_index(database_->connection, step_bytes, !share);
      if (done.ok()) {
        share_owed_ = done.value() ? 0 : share_owed_ - std::min(share_owed_, step_bytes);
        if (done.value()) search_caught_up_ = true;
      }
      // Merges left for the long idle spell bring the writer back to them.
      more = done.ok() ? !done.value() || (!share && merges_owed_) : rows_waiting_.load();
      only_idle_merges =
          done.ok() && done.value() && !share && merges_owed_ && !long_idle && search_caught_up_;
    } else {
      more = merged.ok() || rows_waiting_.load();
    }
    database_->connection.stop_statements_when(nullptr);
  }
  note_commits();
  {
    std::lock_guard lock(mutex_);
    in_group_ = false;
    upkeep_pending_ = more;
    // No row is stored during a step: the step holds the writer's place.
    only_idle_merges_left_ = more && only_idle_merges;
    ++counts_.upkeep_steps;
  }
  parked_.notify_all();
}

// Under the lock.
//
// A large row is written in a transaction of its own, and the ordinary rows
// queued behind it when the writer comes to it are taken first: its write
// takes tens of milliseconds, and every row in its group, or queued behind
// it, would wait for all of it. It is passed over once only, so ordinary
// rows that keep coming cannot hold it back: the group after is its own.
// Ids still follow the order of commits, which is the order callers are
// answered in.
void LogWriter::take_group(std::vector<Pending*>& group) {
  const auto large = [](const Pending* pending) {
    return text_bytes(pending->row) > kLargeRowTextBytes;
  };
  if (!large(queue_.front()) || !queue_.front()->passed_over) {
    std::vector<Pending*> passed;  // large rows, in their order
    std::size_t bytes = 0;
    while (!queue_.empty() && group.size() < kMaxGroupRows && bytes < kMaxGroupBytes) {
      Pending* pending = queue_.front();
      queue_.pop_front();
      if (large(pending)) {
        pending->passed_over = true;
        passed.push_back(pending);
      } else {
        bytes += text_bytes(pending->row);
        group.push_back(pending);
      }
    }
    queue_.insert(queue_.begin(), passed.begin(), passed.end());
  }
  if (group.empty()) {
    group.push_back(queue_.front());
    queue_.pop_front();
  }
  counts_.taken += group.size();
  rows_waiting_ = !queue_.empty() || stopping_;
}

void LogWriter::store_group(std::vector<Pending*>& group) {
  if (group.size() > 1 && store_together(group)) return;
  for (Pending* pending : group) store_alone(*pending);
}

// One transaction for the whole group. False, with nothing stored, when a
// row or the commit failed: the group is then stored row by row.
bool LogWriter::store_together(std::vector<Pending*>& group) {
  {
    ResetOnExit reset(database_->begin);
    if (Status begun = database_->begin.run(); !begun.ok()) {
      // Nothing was written: every row meets the same locked database.
      for (Pending* pending : group) pending->result.emplace(fail(begun.error()));
      return true;
    }
  }
  const auto give_up = [&] {
    if (database_->connection.in_transaction()) (void)database_->connection.exec("ROLLBACK");
    for (Pending* pending : group) pending->result.reset();
    return false;
  };
  for (Pending* pending : group) {
    if (!insert_row(pending->row, pending->result).ok()) return give_up();
  }
  {
    ResetOnExit reset(database_->commit);
    if (!database_->commit.run().ok()) return give_up();
  }
  // Committed: the rows will not be stored again.
  for (Pending* pending : group) hand_over_texts(*pending);
  std::lock_guard lock(mutex_);
  ++counts_.commits;
  return true;
}

void LogWriter::hand_over_texts(Pending& pending) {
  if (!pending.result || !pending.result->ok()) return;
  AgentLog& stored = pending.result->value();
  stored.note = std::move(pending.row.note);
  stored.command = std::move(pending.row.command);
  stored.output = std::move(pending.row.output);
}

void LogWriter::store_alone(Pending& pending) {
  if (Status stored = insert_row(pending.row, pending.result); !stored.ok()) {
    pending.result.emplace(fail(stored.error()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++counts_.commits;
  }
  hand_over_texts(pending);
}

// On success `stored` holds the row as the database gave it back, or the
// error of reading it (the row is stored all the same).
Status LogWriter::insert_row(const LogRowToStore& row, std::optional<Result<AgentLog>>& stored) {
  stored.reset();
  sqlite::Statement& insert = database_->insert;
  // The three texts that may be large are bound where they are, not
  // copied; the bindings end with this call (after the reset), while the
  // row still lives.
  struct ClearOnExit {
    sqlite::Statement& statement;
    ~ClearOnExit() { statement.clear_bindings(); }
  } clear{insert};
  ResetOnExit reset(insert);
  const Status bindings[] = {
      insert.bind(1, row.agent_name),          insert.bind(2, row.project_root),
      insert.bind_without_copy(3, row.note),   insert.bind_without_copy(4, row.command),
      insert.bind_without_copy(5, row.output), insert.bind(6, row.risk_level),
      insert.bind(7, row.action_type),         insert.bind(8, row.matched_pattern),
  };
  for (const Status& bound : bindings) {
    if (!bound.ok()) return bound;
  }
  // The row is written by the first step, which gives it back; the step
  // after it ends the statement (and, outside a transaction, commits).
  if (Status inserted = insert.step_row(); !inserted.ok()) return inserted;
  Result<AgentLog> given_back = agent_log_from_row(insert);
  Result<bool> more = insert.step();
  if (!more.ok()) return fail(more.error());
  stored.emplace(std::move(given_back));
  return {};
}

void LogWriter::while_parked(const std::function<void()>& work) {
  {
    std::unique_lock lock(mutex_);
    park_requested_ = true;
    parked_.wait(lock, [&] { return !in_group_; });
  }
  work();
  {
    std::lock_guard lock(mutex_);
    park_requested_ = false;
  }
  work_.notify_all();
}

void LogWriter::wal_committed(int wal_frames, int written_frames) {
  wal_frames_ = wal_frames;
  written_frames_ += written_frames;
}

}  // namespace quillfen
