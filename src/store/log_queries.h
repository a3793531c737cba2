// The log API: the queries and changes behind the HTTP routes under /logs
// through which the web UI lists, archives, restores, deletes and cleans up
// recorded actions.
//
// Each handler runs its statements on the store (a kept reader for the
// listing, a connection of its own for the rest) and answers an ApiReply: an HTTP status line and
// the ApiEnvelope {data, error, success}. The gateway's route table turns the reply into an HTTP
// answer; handlers know nothing of sockets. Request bodies arrive parsed: `body` is none when the
// request body was not JSON.
#ifndef QUILLFEN_STORE_LOG_QUERIES_H
#define QUILLFEN_STORE_LOG_QUERIES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "store/log_store.h"

namespace quillfen {

// A decoded query string: one value per key.
using QueryMap = std::map<std::string, std::string>;

// The error text of a handler whose request was stopped (its client has
// gone, or the server is stopping: base/stop_signal.h), answered 503
// "Service Unavailable". Changes committed before the stop stay (a
// clean-up keeps the batches it deleted); the one under way is undone.
inline constexpr const char* kStoppedRequestText = "The request was stopped before it finished";

// {data, success: true, error: null}
nlohmann::json success_envelope(nlohmann::json data);
// {data: null, success: false, error}
nlohmann::json failure_envelope(std::string_view error);

struct ApiReply {
  std::uint16_t status;
  std::string reason;
  // The envelope's compact JSON text, as it is answered: a listing writes
  // it straight from its rows, without building each row as a JSON value.
  std::string body;
  // The envelope as a JSON value, read back from the text.
  nlohmann::json envelope() const;
};

// True when the query has include_archived set to exactly "1", "true" or
// "yes".
bool include_archived_flag(const QueryMap& query);

// The longest `search` term, in bytes: SQLite takes LIKE patterns of up to
// 50,000 bytes, and the term gets a "%" at each end. A longer one is
// answered 400 "Search term too long".
inline constexpr std::size_t kMaxSearchTermBytes = 49998;

// GET /logs: a filtered page of rows, newest first. A page ends before the
// row that would take the texts of its rows past 8 MiB; rows are never
// cut, and the first row of a page comes whatever its size. The next page
// starts at the row left out.
ApiReply handle_list_logs(LogStore& store, const QueryMap& query);
// GET /logs/agents: the distinct trimmed agent names.
ApiReply handle_list_agents(LogStore& store);
// GET /logs/projects: one entry per project name.
ApiReply handle_list_projects(LogStore& store);

// The row id of a one-row request body: "Invalid log payload" when the body
// is not JSON, "Invalid log id" when `id` is not an integer from 1 up.
Result<std::int64_t> parse_log_id(const std::optional<nlohmann::json>& body);

// POST /logs/archive, POST /logs/restore, DELETE /logs.
ApiReply handle_archive_log(LogStore& store, const std::optional<nlohmann::json>& body);
ApiReply handle_restore_log(LogStore& store, const std::optional<nlohmann::json>& body);
ApiReply handle_delete_log(LogStore& store, const std::optional<nlohmann::json>& body);

// GET /logs/metrics: total, critical and warning counts.
ApiReply handle_log_metrics(LogStore& store, const QueryMap& query);
// GET /logs/storage-stats: row count, newest timestamp, file size.
ApiReply handle_storage_stats(LogStore& store);
// GET /logs/cleanup/preview: how many rows a clean-up would delete.
ApiReply handle_cleanup_preview(LogStore& store, const QueryMap& query);
// DELETE /logs/cleanup: deletes every row, or those older than N days, and
// reports exactly the ids it deleted.
ApiReply handle_cleanup_logs(LogStore& store, const std::optional<nlohmann::json>& body);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LOG_QUERIES_H
