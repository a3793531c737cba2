// What the connections of one store agree on about its write-ahead log:
// whose checkpoint runs, and who copies the log back while a clean-up runs.
//
// SQLite runs one checkpoint of a file at a time and fails any other at
// once, without waiting. A clean-up copies the log back after each of its
// batches, and copies the file it rewrote (VACUUM) back so that the file
// shrinks; a copy of the checkpointer's under way made those copies fail,
// and the log then grew by the batches, or the rewritten file stayed in the
// log while the file kept its old size. So every connection of the store
// holds one mutex for each checkpoint (sqlite::Connection::share_checkpoints).
//
// Every commit of the store's own connections other than the writer's
// reaches the checkpointer through this object too, in place of SQLite's
// automatic checkpoints (which would take the file's checkpoint outside
// the mutex): the checkpointer then copies their frames back, and takes the
// store for idle only once none of them has committed for a while.
//
// A change in batches that copies the log back itself (the clean-up) holds
// a Batches for as long as it runs: the checkpointer then leaves the log to
// it, neither copying nor emptying it, and empties it once the store has
// been quiet for a while after the change.
#ifndef QUILLFEN_STORE_LOG_CHECKPOINTS_H
#define QUILLFEN_STORE_LOG_CHECKPOINTS_H

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/sqlite.h"

namespace quillfen {

class WalCheckpointer;

class LogCheckpoints final : public sqlite::WalCommitListener {
 public:
  LogCheckpoints() : turns_(std::make_shared<std::mutex>()) {}
  LogCheckpoints(const LogCheckpoints&) = delete;
  LogCheckpoints& operator=(const LogCheckpoints&) = delete;

  // Makes `connection` take its turn for checkpoints and report its commits
  // here; this object must outlive it. Not for the writer's connection,
  // whose commits the writer reports itself.
  void join(sqlite::Connection& connection);
  // The same for a connection that must not report its commits (the
  // writer's, the checkpointer's own).
  void share_turns(sqlite::Connection& connection) { connection.share_checkpoints(turns_); }

  // Held by a change in batches that copies the log back after each batch.
  class Batches {
   public:
    explicit Batches(LogCheckpoints& checkpoints);
    ~Batches();
    Batches(const Batches&) = delete;
    Batches& operator=(const Batches&) = delete;

   private:
    LogCheckpoints& checkpoints_;
  };
  bool batches_running() const { return batches_.load() > 0; }

  // The checkpointer that hears of the commits and of the batches' end;
  // from its start to its end.
  void attach(WalCheckpointer* checkpointer);
  void detach(WalCheckpointer* checkpointer);

 private:
  void wal_committed(int wal_frames, int written_frames) override;

  const std::shared_ptr<std::mutex> turns_;
  std::atomic<int> batches_{0};
  std::mutex mutex_;  // before the checkpointer's own
  WalCheckpointer* checkpointer_ = nullptr;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LOG_CHECKPOINTS_H
