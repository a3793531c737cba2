#include "internal/wal_checkpointer.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "settings/debug_log.h"

namespace quillfen {
namespace {

using Clock = std::chrono::steady_clock;

// New frames (of 4 KiB pages) that call for a passive copy: about 4 MiB.
constexpr int kCopyFrames = 1024;
// A log this long (about 16 MiB) is started over at the next chance. The
// copies between, and the frames written while one runs, keep the file
// well under 64 MiB also under a sustained load.
constexpr int kRestartFrames = 4096;
// A log this long (about 64 MiB) means checkpoints are held back: another
// process keeps a read transaction open, or the database file cannot be
// written. Holding the writer back would only slow every agent down without
// letting the checkpoint finish, so it is reported instead.
constexpr int kLongFrames = 16384;
// Copies made without holding the writer off before the one that does.
constexpr int kCopiesBeforeHolding = 3;
// A commit that wrote more frames than call for a copy of their own (a row
// of several MiB) is not copied while the writer holds off: its frames are
// copied without holding anyone off first, and the writer is held off
// after. A 30 MiB row copied while the writer held off made the next caller
// wait for the whole copy, over 200 ms. Rows of a megabyte or so that keep
// coming are still copied while it holds off, or the log would not start
// over while they come; while such large rows keep coming, it grows by
// them until they stop (each is copied back at once all the same).
constexpr int kHeldCopyFrames = kCopyFrames;
// No commit for this long counts as idle: the log file is emptied.
constexpr auto kIdleDelay = std::chrono::milliseconds(1000);
// The checkpointer waits this long at most for readers before it gives up
// emptying the log and tries again later; the writer waits behind it.
constexpr const char* kBusyTimeout = "PRAGMA busy_timeout = 100";

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(
    const std::filesystem::path& path, const std::filesystem::path& debug_log,
    WhileWriterWaits while_writer_waits, std::shared_ptr<LogCheckpoints> shared) {
  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  if (Status set = opened.value().exec(kBusyTimeout); !set.ok()) return fail(set.error());
  shared->share_turns(opened.value());
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(
      std::move(opened.value()), debug_log, std::move(while_writer_waits), std::move(shared)));
  checkpointer->shared_->attach(checkpointer.get());
  try {
    checkpointer->thread_ = std::thread([raw = checkpointer.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite::Connection connection, std::filesystem::path debug_log,
                                 WhileWriterWaits while_writer_waits,
                                 std::shared_ptr<LogCheckpoints> shared)
    : connection_(std::move(connection)),
      debug_log_(std::move(debug_log)),
      while_writer_waits_(std::move(while_writer_waits)),
      shared_(std::move(shared)),
      copy_at_frames_(kCopyFrames) {}

WalCheckpointer::~WalCheckpointer() {
  shared_->detach(this);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::note_commit(int wal_frames, int written_frames) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    largest_since_copy_ = std::max(largest_since_copy_, written_frames);
    // A shorter log than last time: the writer started it over.
    if (wal_frames < wal_frames_) copy_at_frames_ = kCopyFrames;
    wal_frames_ = wal_frames;
    ++commits_;
    last_commit_ = Clock::now();
    if (wal_frames >= copy_at_frames_) kicked_ = true;
    wake = kicked_ || sleeping_;
  }
  if (wake) wake_.notify_one();
}

void WalCheckpointer::note_change() {
  {
    std::lock_guard lock(mutex_);
    ++commits_;
    last_commit_ = Clock::now();
  }
  wake_.notify_one();
}

void WalCheckpointer::run() {
  pthread_setname_np(pthread_self(), "quillfen-ckpt");
  const auto woken = [this] { return stopping_ || kicked_; };
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (kicked_) {
      kicked_ = false;
      // A clean-up copies the log back after each batch, the writer's
      // frames with its own; a copy here would only make one of them wait.
      if (shared_->batches_running()) continue;
      const int frames = wal_frames_;
      lock.unlock();
      copy_back(frames);
      lock.lock();
    } else if (commits_ == commits_when_emptied_) {
      sleeping_ = true;
      wake_.wait(lock, [&] { return woken() || commits_ != commits_when_emptied_; });
      sleeping_ = false;
    } else if (Clock::now() < last_commit_ + kIdleDelay) {
      wake_.wait_until(lock, last_commit_ + kIdleDelay, woken);
    } else if (shared_->batches_running()) {
      // Not idle: the clean-up's end counts as a commit, and the log is
      // emptied a quiet second after it.
      const std::uint64_t commits = commits_;
      sleeping_ = true;
      wake_.wait(lock, [&] { return woken() || commits_ != commits; });
      sleeping_ = false;
    } else {
      const std::uint64_t commits = commits_;
      lock.unlock();
      empty_log();
      lock.lock();
      commits_when_emptied_ = commits;
    }
  }
}

// A copy that does not wait for anyone.
Result<sqlite::Connection::Checkpoint> WalCheckpointer::copy() {
  {
    // Commits heard of from here on may have come too late for this copy.
    std::lock_guard lock(mutex_);
    largest_since_copy_ = 0;
  }
  return connection_.checkpoint(sqlite::Connection::CheckpointMode::kPassive);
}

// Whether a commit since the last copy began is one to copy without
// holding the writer off; if so, another round of copies is due for it.
bool WalCheckpointer::large_commit_since_copy() {
  std::lock_guard lock(mutex_);
  if (largest_since_copy_ <= kHeldCopyFrames) return false;
  kicked_ = true;
  return true;
}

void WalCheckpointer::copy_back(int wal_frames) {
  Result<sqlite::Connection::Checkpoint> copied = copy();
  if (!copied.ok()) return;  // tried again at the next commit
  {
    std::lock_guard lock(mutex_);
    copy_at_frames_ = copied.value().copied_frames + kCopyFrames;
  }
  const int frames = std::max(wal_frames, copied.value().wal_frames);
  report_length(frames);
  // A copy that got no further than the last one is held back by a reader;
  // holding the writer off for another would not help.
  const bool progressed = copied.value().copied_frames != last_copied_frames_;
  last_copied_frames_ = copied.value().copied_frames;
  if (frames < kRestartFrames || !progressed) return;
  // The frames committed during a copy are few (a large row's are left to
  // copies of their own: kHeldCopyFrames), and so are its syncs, which on
  // some disks take tens of milliseconds even for a page: a few more
  // copies, without holding anyone off, leave the last one, which holds the
  // writer off, next to nothing to copy and to sync. Every frame copied and
  // no commit since (one large row, then a pause) needs no last copy at
  // all: the writer's next transaction starts the log over by itself.
  for (int pass = 0; pass < kCopiesBeforeHolding; ++pass) {
    if (copied.value().complete) {
      std::lock_guard lock(mutex_);
      if (wal_frames_ <= copied.value().wal_frames) return;
    }
    copied = copy();
    if (!copied.ok()) return;
  }
  // With the writer holding off the last copy takes them all, and the
  // writer's next transaction then starts the log over from its
  // beginning. A copy held back by a reader does not wait for it: the
  // writer goes on at once. The writer reports its commits before it lets
  // itself be held off, so a large row it committed just before is seen.
  if (large_commit_since_copy()) return;
  while_writer_waits_([&] {
    if (!large_commit_since_copy()) (void)copy();
  });
}

// One line when the log passes the hard size and one when it is short
// again, not one per commit.
void WalCheckpointer::report_length(int wal_frames) {
  if (!reported_long_ && wal_frames >= kLongFrames) {
    reported_long_ = true;
    write_debug_log(debug_log_,
                    "write-ahead log is long: its checkpoints are held back (another "
                    "program reading the database, or a file that cannot be written)",
                    {{"walFrames", wal_frames}});
  } else if (reported_long_ && wal_frames < kRestartFrames) {
    reported_long_ = false;
    write_debug_log(debug_log_, "write-ahead log is short again", {{"walFrames", wal_frames}});
  }
}

void WalCheckpointer::empty_log() {
  using Mode = sqlite::Connection::CheckpointMode;
  // Copying first without waiting leaves the truncation, which holds the
  // writer off, little to do.
  (void)connection_.checkpoint(Mode::kPassive);
  std::uint64_t commits = 0;
  {
    std::lock_guard lock(mutex_);
    commits = commits_;
  }
  Result<sqlite::Connection::Checkpoint> emptied = connection_.checkpoint(Mode::kTruncate);
  if (emptied.ok() && emptied.value().complete) {
    report_length(0);
    last_copied_frames_ = 0;
    start_log(commits);
    return;
  }
  // A reader held on; try again after another idle spell.
  std::lock_guard lock(mutex_);
  last_commit_ = Clock::now();
  ++commits_;
}

// The first commit into an empty log writes the log's header and syncs it
// before its own frames go in: a millisecond or more of the caller's time
// on a real disk. That commit is made here instead, off the callers' path,
// and changes nothing stored: it writes the database's first page back with
// the value that is already there. The log then holds that one page. When a
// caller's row came first, that commit has started the log and nothing is
// left to do; a failure only leaves the work to the next commit.
void WalCheckpointer::start_log(std::uint64_t commits_when_emptied) {
  {
    std::lock_guard lock(mutex_);
    if (commits_ != commits_when_emptied) return;
  }
  if (!connection_.exec("BEGIN IMMEDIATE").ok()) return;
  Result<sqlite::Statement> read = connection_.prepare("PRAGMA user_version");
  std::optional<std::int64_t> version;
  if (read.ok() && read.value().step_row().ok()) {
    Result<std::int64_t> value = read.value().column_int64("user_version");
    if (value.ok()) version = value.value();
  }
  if (read.ok()) read.value().reset();
  const bool rewritten =
      version && connection_.exec("PRAGMA user_version = " + std::to_string(*version)).ok();
  if (!rewritten || !connection_.exec("COMMIT").ok()) {
    if (connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
  }
}

}  // namespace quillfen
