// What a LogStore (log_store.h) holds, for the store's own functions: the
// writer through which every recorded action is stored, the readers kept
// for the listings, and the upkeep.
#ifndef QUILLFEN_STORE_STORE_PARTS_H
#define QUILLFEN_STORE_STORE_PARTS_H

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "internal/log_checkpoints.h"
#include "internal/log_writer.h"
#include "internal/reader_pool.h"
#include "internal/sqlite.h"
#include "store/log_store.h"

namespace quillfen {

struct LogStore::Parts {
  explicit Parts(const std::filesystem::path& path_in) : path(path_in), readers(path_in) {}

  // A connection of the caller's own on the store's file, for changes and
  // for reads that must see one snapshot; closed when the caller is done.
  // Its checkpoints take their turn with the store's others, and its
  // commits reach the writer's checkpointer.
  Result<sqlite::Connection> connect() const {
    Result<sqlite::Connection> connection = sqlite::Connection::open(path);
    if (connection.ok()) checkpoints->join(connection.value());
    return connection;
  }

  const std::filesystem::path path;
  // Shared with the writer and its checkpointer.
  const std::shared_ptr<LogCheckpoints> checkpoints = std::make_shared<LogCheckpoints>();
  ReaderPool readers;
  // Set by LogStore::open (a store assembled without one, as tests of the
  // queries do, stores no rows); ends before the readers.
  std::unique_ptr<LogWriter> writer;
  std::mutex upkeep_mutex;
  std::unique_ptr<LogUpkeep> upkeep;  // ends first
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_STORE_PARTS_H
