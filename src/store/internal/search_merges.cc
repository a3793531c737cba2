#include "internal/search_merges.h"

#include <optional>
#include <string>

namespace quillfen {
namespace {

Result<bool> has_index(sqlite::Connection& connection) {
  Result<sqlite::Statement> find = connection.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agent_logs_search_config'");
  if (!find.ok()) return fail(find.error());
  return find.value().step();
}

// The index's own record of its segments (FTS5 keeps it in the row of id
// 10 of its data table): a merge that did any work changed it.
Result<std::optional<std::string>> segments(sqlite::Connection& connection) {
  Result<sqlite::Statement> read =
      connection.prepare("SELECT hex(block) AS s FROM agent_logs_search_data WHERE id = 10");
  if (!read.ok()) return fail(read.error());
  Result<bool> row = read.value().step();
  if (!row.ok()) return fail(row.error());
  if (!row.value()) return std::optional<std::string>();
  Result<std::string> text = read.value().column_text("s");
  if (!text.ok()) return fail(text.error());
  return std::optional<std::string>(std::move(text.value()));
}

}  // namespace

Status leave_search_merges_to_steps(sqlite::Connection& connection) {
  Result<bool> present = has_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return {};
  Result<sqlite::Statement> setting =
      connection.prepare("SELECT v = 0 AS off FROM agent_logs_search_config WHERE k = 'automerge'");
  if (!setting.ok()) return fail(setting.error());
  Result<bool> row = setting.value().step();
  if (!row.ok()) return fail(row.error());
  if (row.value()) {
    Result<std::int64_t> off = setting.value().column_int64("off");
    if (!off.ok()) return fail(off.error());
    if (off.value() == 1) return {};
  }
  setting.value().reset();
  return connection.exec(
      "INSERT INTO agent_logs_search (agent_logs_search, rank) VALUES ('automerge', 0)");
}

Result<bool> merge_search_index_step(sqlite::Connection& connection, int pages) {
  Result<bool> present = has_index(connection);
  if (!present.ok() || !present.value()) return present.ok() ? Result<bool>(true) : present;
  return sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
    Result<std::optional<std::string>> before = segments(connection);
    if (!before.ok()) return fail(before.error());
    // A positive count merges only a level of at least four segments, or
    // carries on a merge begun earlier; else it does nothing.
    Status merged = connection.exec(
        "INSERT INTO agent_logs_search (agent_logs_search, rank) VALUES ('merge', " +
        std::to_string(pages) + ")");
    if (!merged.ok()) return fail(merged.error());
    Result<std::optional<std::string>> after = segments(connection);
    if (!after.ok()) return fail(after.error());
    return before.value() == after.value();
  });
}

}  // namespace quillfen
