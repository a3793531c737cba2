// What the store tests share: a store of either shape on a file, and
// statements run on a connection of their own, beside the store's.
#ifndef QUILLFEN_TESTS_STORE_STORE_FILES_H
#define QUILLFEN_TESTS_STORE_STORE_FILES_H

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "internal/store_parts.h"
#include "store/log_store.h"

namespace quillfen::testing {

// The store as the server has it (its writer and the writer's
// checkpointer running), or only its connections: what the store's own
// work does, with nothing beside it.
inline std::shared_ptr<LogStore> open_test_store(const std::filesystem::path& db,
                                                 bool with_writer) {
  if (!with_writer) return std::make_shared<LogStore>(std::make_unique<LogStore::Parts>(db));
  Result<std::shared_ptr<LogStore>> opened = LogStore::open(db);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? opened.value() : nullptr;
}

inline sqlite::Connection connect_to_file(const std::filesystem::path& db) {
  auto connection = sqlite::Connection::open(db);
  EXPECT_TRUE(connection.ok()) << connection.error();
  return std::move(connection.value());
}

inline void run_sql(const std::filesystem::path& db, const std::string& statement) {
  Status done = connect_to_file(db).exec(statement);
  ASSERT_TRUE(done.ok()) << statement << ": " << done.error();
}

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_STORE_STORE_FILES_H
