/*
 * Passes commits and the end of batches to the attached checkpointer, if any, under one mutex.
 */
#include "internal/log_checkpoints.h"

#include "internal/wal_checkpointer.h"

namespace quillfen {

void LogCheckpoints::join(sqlite::Connection& connection) {
  share_turns(connection);
  connection.on_wal_commit(this);
}

LogCheckpoints::Batches::Batches(LogCheckpoints& checkpoints) : checkpoints_(checkpoints) {
  ++checkpoints_.batches_;
}

LogCheckpoints::Batches::~Batches() {
  // Lowered first, so batches_running no longer counts this one when the checkpointer is told.
  --checkpoints_.batches_;
  std::lock_guard lock(checkpoints_.mutex_);
  if (checkpoints_.checkpointer_ != nullptr) checkpoints_.checkpointer_->note_change();
}

void LogCheckpoints::attach(WalCheckpointer* checkpointer) {
  std::lock_guard lock(mutex_);
  checkpointer_ = checkpointer;
}

void LogCheckpoints::detach(WalCheckpointer* checkpointer) {
  std::lock_guard lock(mutex_);
  // A newer checkpointer attached meanwhile stays.
  if (checkpointer_ == checkpointer) checkpointer_ = nullptr;
}

void LogCheckpoints::wal_committed(int wal_frames, int written_frames) {
  std::lock_guard lock(mutex_);
  // Called under the mutex, so detach cannot return while the checkpointer is in use here.
  if (checkpointer_ != nullptr) checkpointer_->note_commit(wal_frames, written_frames);
}

}  // namespace quillfen
