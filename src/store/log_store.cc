/*
 * Opens the store in order (schema, shared parts, writer) and ties the upkeep's life to it. One
 * mutex serialises upkeep starts and stops; another guards the data home's cached store.
 */
#include "store/log_store.h"

#include "internal/store_parts.h"
#include "settings/data_home.h"

namespace quillfen {

Result<std::shared_ptr<LogStore>> LogStore::open(const std::filesystem::path& path) {
  if (Status schema = ensure_log_schema(path); !schema.ok()) return fail(schema.error());
  // The parts come before the writer, which is opened with their `checkpoints`.
  auto parts = std::make_unique<Parts>(path);
  Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(path, parts->checkpoints);
  if (!writer.ok()) return fail(writer.error());
  parts->writer = std::move(writer.value());
  return std::shared_ptr<LogStore>(new LogStore(std::move(parts)));
}

Result<std::shared_ptr<LogStore>> LogStore::open_in_data_home() {
  Result<std::filesystem::path> home = prepare_data_home();
  if (!home.ok()) return fail(home.error());
  return open(home.value() / "logs.db");
}

LogStore::LogStore(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// The upkeep works on this store, so it must end before `parts_` is destroyed.
LogStore::~LogStore() { stop_upkeep(); }

const std::filesystem::path& LogStore::path() const { return parts_->path; }

Status LogStore::start_upkeep(LogUpkeepOptions options) {
  std::lock_guard lock(parts_->upkeep_mutex);
  // Destroying the old upkeep stops it first; if the new start fails, none is left.
  parts_->upkeep.reset();
  Result<std::unique_ptr<LogUpkeep>> started = LogUpkeep::start(*this, std::move(options));
  if (!started.ok()) return fail(started.error());
  parts_->upkeep = std::move(started.value());
  return {};
}

void LogStore::stop_upkeep() {
  std::lock_guard lock(parts_->upkeep_mutex);
  if (parts_->upkeep) parts_->upkeep->stop();
}

Result<std::shared_ptr<LogStore>> DataHomeLogStore::get() {
  // Held through the open, so concurrent first callers wait and share one store.
  std::lock_guard lock(mutex_);
  if (store_) return store_;
  Result<std::shared_ptr<LogStore>> opened = LogStore::open_in_data_home();
  if (opened.ok()) store_ = opened.value();
  return opened;
}

}  // namespace quillfen
