#include "store/log_queries.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/memory_return.h"
#include "base/os_error.h"
#include "base/stop_signal.h"
#include "base/utf8.h"
#include "internal/agent_rows.h"
#include "internal/free_space.h"
#include "internal/list_blocks.h"
#include "internal/log_search.h"
#include "internal/store_parts.h"
#include "internal/schema.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"

namespace quillfen {
namespace {

using nlohmann::json;

// 200 "OK" with the success envelope.
std::string envelope_text(const nlohmann::json& envelope) {
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiReply api_ok(nlohmann::json data) {
  return ApiReply{200, "OK", envelope_text(success_envelope(std::move(data)))};
}

// The failure envelope with the given status line.
ApiReply api_failure(std::uint16_t status, std::string_view reason, std::string_view error) {
  return ApiReply{status, std::string(reason), envelope_text(failure_envelope(error))};
}

// A page of GET /logs ends before the row that would take the texts of its
// rows past this many bytes (log_queries.h).
constexpr std::size_t kListingByteCap = 8u << 20;

ApiReply storage_failure(std::string_view text) {
  // A statement stopped on the request's behalf fails like any other; what
  // it ran into is the stop, not the storage.
  if (stop_requested()) return api_failure(503, "Service Unavailable", kStoppedRequestText);
  return api_failure(500, "Internal Server Error", text);
}

// A signed 64-bit decimal: an optional sign and digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

const std::string* query_value(const QueryMap& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// A JSON integer from 1 to the largest signed 64-bit value.
std::optional<std::int64_t> positive_json_integer(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v < 1 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 1) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Binds the texts as ?1, ?2, ... and then the extra integers after them.
Status bind_all(sqlite::Statement& statement, const std::vector<std::string>& texts,
                std::initializer_list<std::int64_t> integers = {}) {
  int index = 1;
  for (const std::string& text : texts) {
    if (Status s = statement.bind(index++, text); !s.ok()) return s;
  }
  for (std::int64_t value : integers) {
    if (Status s = statement.bind(index++, value); !s.ok()) return s;
  }
  return {};
}

// The rows that the summaries do not hold yet while they are filled
// (schema.h).
#define QF_UNFILLED                                             \
  "id >= (SELECT next FROM agent_logs_summary_fill) AND id <= " \
  "(SELECT base FROM agent_logs_summary_fill)"

// A figure as the kept summaries give it at once; while they are filled,
// what they hold so far with the rest counted from the table; and from the
// table alone for a file that has none. All three give the same answer.
struct Figure {
  std::string from_summaries;
  std::string while_filling;
  std::string from_rows;
};

// The statement of `figure` that answers now. It is to run in the same
// read transaction as this look, which then cannot see the fill end
// between the two.
Result<std::string> figure_sql(sqlite::Connection& connection, const Figure& figure) {
  Result<SummaryState> state = summary_state(connection);
  if (!state.ok()) return fail(state.error());
  switch (state.value()) {
    case SummaryState::kReady: return figure.from_summaries;
    case SummaryState::kFilling: return figure.while_filling;
    case SummaryState::kAbsent: break;
  }
  return figure.from_rows;
}

// A connection of its own on the store's file with a read transaction begun: every statement
// on it sees one snapshot of the file until it is closed.
Result<sqlite::Connection> open_snapshot(LogStore& store) {
  Result<sqlite::Connection> connection = store.parts().connect();
  if (!connection.ok()) return connection;
  if (Status begun = connection.value().exec("BEGIN"); !begun.ok()) return fail(begun.error());
  return connection;
}

// Runs a one-row statement and hands the row to `read`.
template <class Read>
ApiReply single_row(LogStore& store, const Figure& figure,
                    const std::vector<std::string>& parameters, Read read) {
  Result<sqlite::Connection> connection = open_snapshot(store);
  if (!connection.ok()) return storage_failure(connection.error());
  Result<std::string> sql = figure_sql(connection.value(), figure);
  if (!sql.ok()) return storage_failure(sql.error());
  Result<sqlite::Statement> statement = connection.value().prepare(sql.value());
  if (!statement.ok()) return storage_failure(statement.error());
  if (Status bound = bind_all(statement.value(), parameters); !bound.ok()) {
    return storage_failure(bound.error());
  }
  if (Status row = statement.value().step_row(); !row.ok()) return storage_failure(row.error());
  Result<json> data = read(statement.value());
  if (!data.ok()) return storage_failure(data.error());
  return api_ok(std::move(data.value()));
}

// The rows of a statement whose first column is a text, in order.
Result<std::vector<std::string>> text_column(sqlite::Connection& connection, std::string_view sql) {
  Result<sqlite::Statement> statement = connection.prepare(sql);
  if (!statement.ok()) return fail(statement.error());
  std::vector<std::string> values;
  for (;;) {
    Result<bool> row = statement.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::string> value = statement.value().column_text(0);
    if (!value.ok()) return fail(value.error());
    values.push_back(std::move(value.value()));
  }
  return values;
}

// The name a project root is listed under: its last path component.
std::string project_name_of(std::string_view root) {
  std::string_view trimmed = utf8::trim(root);
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) return "-";
  std::size_t separator = trimmed.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? trimmed : trimmed.substr(separator + 1));
}

// A LIKE pattern body that matches `text` literally, with "^" as escape.
std::string escape_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '^' || c == '%' || c == '_') out.push_back('^');
    out.push_back(c);
  }
  return out;
}

// UPDATE or DELETE of the row `id` in the body, then `answer` on the same
// connection.
template <class Answer>
ApiReply change_one_row(LogStore& store, const std::optional<json>& body, std::string_view sql,
                        Answer answer) {
  Result<std::int64_t> id = parse_log_id(body);
  if (!id.ok()) return api_failure(400, "Bad Request", id.error());
  Result<sqlite::Connection> connection = store.parts().connect();
  if (!connection.ok()) return storage_failure(connection.error());
  Result<sqlite::Statement> statement = connection.value().prepare(sql);
  if (!statement.ok()) return storage_failure(statement.error());
  if (Status bound = statement.value().bind(1, id.value()); !bound.ok()) {
    return storage_failure(bound.error());
  }
  if (Status ran = statement.value().run(); !ran.ok()) return storage_failure(ran.error());
  if (connection.value().changes() == 0) return api_failure(404, "Not Found", "Log not found");
  return answer(connection.value(), id.value());
}

ApiReply answer_row(sqlite::Connection& connection, std::int64_t id) {
  Result<AgentLog> row = fetch_agent_log(connection, id);
  if (!row.ok()) return storage_failure(row.error());
  return api_ok(agent_log_to_json(row.value()));
}

// The rows one transaction of a clean-up deletes.
constexpr std::int64_t kCleanupBatchRows = 250;

constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1)";

// The day count of a clean-up, as "-N days".
std::string days_ago_modifier(std::int64_t days) {
  std::string modifier = "-";
  modifier += std::to_string(days);
  modifier += " days";
  return modifier;
}

// The texts a listed row carries, in bytes: what its answer costs.
std::size_t text_bytes(const AgentLog& log) {
  std::size_t bytes =
      log.timestamp.size() + log.agent_name.size() + log.risk_level.size() + log.action_type.size();
  for (const std::optional<std::string>* text :
       {&log.project_root, &log.note, &log.command, &log.output, &log.matched_pattern,
        &log.archived_at}) {
    if (*text) bytes += (*text)->size();
  }
  return bytes;
}

// How a page of GET /logs is found.
struct PagePlan {
  enum class Kind {
    kNewestFirst,     // step through the timestamp index from the newest row
    kFromOldest,      // the same page, counted from the oldest row
    kFromBlock,       // the rows from `timestamp` down, found by the block counts
    kCandidates,      // only the rows that the search index names, sorted
    kWalkCandidates,  // the same rows by id, newest first, up to the page
    kWalkRows,        // every row by id, newest first, up to the page
    kAgentRows,       // only the rows of one agent, through its index
    kEmpty,           // the offset lies past the last matching row
  };
  Kind kind = Kind::kNewestFirst;
  std::int64_t limit = 0;  // kFromOldest: the page, from the oldest row
  std::int64_t offset = 0;
  std::string index_query;  // kCandidates, kWalkCandidates
  std::string term;         // the same: the search term, for the large rows' slices
  std::string timestamp;    // kFromBlock: the newest timestamp of the rows stepped through
};

// A search never reads the whole table through the timestamp index (a
// lookup of every row, scattered over the file). Where the rows stand in
// time order by id, it walks them newest first by id and stops once the
// page is full: only the rows the index names when that narrows them
// down, else every row, read in the table's own order. Otherwise it sorts
// the rows the index names, or, for a short term, steps through the
// timestamp index. The index is asked only for the pieces of the term
// that narrow the rows down.
Result<PagePlan> plan_search(sqlite::Connection& connection, const std::string& term) {
  Result<bool> indexed = search_index_present(connection);
  if (!indexed.ok()) return fail(indexed.error());
  Result<bool> ordered = rows_in_id_order(connection);
  if (!ordered.ok()) return fail(ordered.error());
  Result<std::optional<std::string>> index_query =
      indexed.value() ? narrow_search_index_query(connection, term)
                      : Result<std::optional<std::string>>(std::optional<std::string>());
  if (!index_query.ok()) return fail(index_query.error());
  // Sorting every row would cost more than any walk: rows out of order ask
  // the index even where it names most of them.
  if (!ordered.value() && !index_query.value() && indexed.value()) {
    index_query = search_index_query(term);
  }
  PagePlan plan;
  if (index_query.value()) {
    plan.kind = ordered.value() ? PagePlan::Kind::kWalkCandidates : PagePlan::Kind::kCandidates;
    plan.index_query = std::move(*index_query.value());
    plan.term = term;
  } else if (ordered.value()) {
    plan.kind = PagePlan::Kind::kWalkRows;
  }
  return plan;
}

// The clauses joined for a WHERE or a CASE.
std::string all_of(const std::vector<std::string>& clauses) {
  std::string joined;
  for (std::size_t i = 0; i < clauses.size(); ++i) joined += (i == 0 ? "" : " AND ") + clauses[i];
  return joined.empty() ? "1" : joined;
}

// The ids of one page for rows that stand in time order by id, walked
// newest first: rows of equal timestamp, which come last to first here,
// are turned around to come in id order, as the timestamp index gives
// them. Only the current run of equal timestamps is held, whatever the
// offset.
class PageWalk {
 public:
  PageWalk(std::int64_t limit, std::int64_t offset) : limit_(limit), offset_(offset) {}
  // A row met on the walk, matching or not; false once the page is full.
  bool add(std::string timestamp, std::int64_t id, bool matches) {
    if (!run_.empty() && timestamp != run_timestamp_) {
      close_run();
      if (full()) return false;
    }
    if (matches) {
      if (run_.empty()) run_timestamp_ = std::move(timestamp);
      run_.push_back(id);
    }
    return true;
  }
  std::vector<std::int64_t> finish() {
    close_run();
    return std::move(page_);
  }

 private:
  bool full() const { return static_cast<std::int64_t>(page_.size()) >= limit_; }
  void close_run() {
    for (auto it = run_.rbegin(); it != run_.rend() && !full(); ++it, ++position_) {
      if (position_ >= offset_) page_.push_back(*it);
    }
    run_.clear();
  }
  const std::int64_t limit_;
  const std::int64_t offset_;
  std::int64_t position_ = 0;
  std::string run_timestamp_;
  std::vector<std::int64_t> run_;
  std::vector<std::int64_t> page_;
};

Result<std::vector<std::int64_t>> walk_page(sqlite::Connection& connection, const PagePlan& plan,
                                            const std::vector<std::string>& clauses,
                                            const std::vector<std::string>& parameters,
                                            std::int64_t limit, std::int64_t offset) {
  PageWalk walk(limit, offset);
  Result<SearchWalk> rows = SearchWalk::open(connection, all_of(clauses), parameters,
                                             plan.kind == PagePlan::Kind::kWalkCandidates
                                                 ? std::optional<std::string>(plan.index_query)
                                                 : std::nullopt,
                                             plan.term);
  if (!rows.ok()) return fail(rows.error());
  for (;;) {
    // Each range is a few statements, each stopped on its own: a look in
    // between ends a walk of many short ranges.
    if (stop_requested()) return fail("interrupted");
    Result<SearchWalk::Range> range = rows.value().next();
    if (!range.ok()) return fail(range.error());
    bool full = false;
    for (SearchWalk::Row& row : range.value().matches) {
      full = !walk.add(std::move(row.timestamp), row.id, true);
      if (full) break;
    }
    if (full || !range.value().below) break;
    // The row below, matching or not, ends a run of equal timestamps that
    // the range's lowest rows may have begun.
    SearchWalk::Row& below = *range.value().below;
    if (!walk.add(std::move(below.timestamp), below.id, false)) break;
  }
  return walk.finish();
}

// Whether the file has the index that answers a filter of the archive
// flag and levels alone (schema.cc makes it).
Result<bool> has_listing_index(sqlite::Connection& connection) {
  Result<sqlite::Statement> look = connection.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_listing'");
  if (!look.ok()) return fail(look.error());
  return look.value().step();
}

// A page near the top of a filter of the archive flag and levels, on a file whose rows stand
// in time order by id, is found from the level index instead of the listing's: that steps
// over every newer row of the other levels (most rows, and a cold read of a page of it for
// every hundred or so), where this reads only the rows asked for. Each row met costs a
// look-up of its timestamp, on the page that the row's own read then finds in the cache, so
// only pages this near the top are found so.
constexpr std::int64_t kMostRowsWalkedByLevel = 1000;

// Stored levels are compared folded (LOWER(TRIM(...))), which an index of
// the stored texts cannot do; the index holds few distinct texts, though,
// and each is found with one step into it.
constexpr int kMostStoredLevels = 64;

// The stored level texts that fold to one of `levels`, as the level index
// holds them; none when a stored level is not a text or there are too many
// to look at each (the listing's index then finds the page).
Result<std::optional<std::vector<std::string>>> stored_levels(
    sqlite::Connection& connection, const std::vector<std::string>& levels) {
  using Found = std::optional<std::vector<std::string>>;
  std::string folded = "LOWER(TRIM(risk_level)) IN (";
  for (std::size_t i = 0; i < levels.size(); ++i) folded += i == 0 ? "?" : ", ?";
  folded += ") AS matches, typeof(risk_level) = 'text' AS text";
  const std::string from = " FROM agent_logs INDEXED BY idx_risk_level";
  Result<sqlite::Statement> first = connection.prepare("SELECT risk_level AS level, " + folded +
                                                       from + " ORDER BY risk_level LIMIT 1");
  if (!first.ok()) return fail(first.error());
  Result<sqlite::Statement> next =
      connection.prepare("SELECT risk_level AS level, " + folded + from + " WHERE risk_level > ?" +
                         std::to_string(levels.size() + 1) + " ORDER BY risk_level LIMIT 1");
  if (!next.ok()) return fail(next.error());
  std::vector<std::string> matching;
  std::optional<std::string> after;
  for (int seen = 0;; ++seen) {
    sqlite::Statement& step = after ? next.value() : first.value();
    step.reset();
    if (Status s = bind_all(step, levels); !s.ok()) return fail(s.error());
    if (after) {
      if (Status s = step.bind(static_cast<int>(levels.size()) + 1, *after); !s.ok()) {
        return fail(s.error());
      }
    }
    Result<bool> row = step.step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::int64_t> text = step.column_int64("text");
    if (!text.ok()) return fail(text.error());
    if (text.value() == 0 || seen == kMostStoredLevels) return Found{};
    Result<std::string> level = step.column_text("level");
    if (!level.ok()) return fail(level.error());
    Result<std::int64_t> matches = step.column_int64("matches");
    if (!matches.ok()) return fail(matches.error());
    if (matches.value() != 0) matching.push_back(level.value());
    after = std::move(level.value());
  }
  return Found{std::move(matching)};
}

// The ids of the page, walked newest first by id through the level index:
// one run down the index per stored level text, merged, the archived rows
// left out through the archive index, each row's timestamp looked up to
// put rows of equal timestamps in the listing's order.
Result<std::vector<std::int64_t>> level_walk_page(sqlite::Connection& connection,
                                                  const std::vector<std::string>& stored,
                                                  bool include_archived, std::int64_t limit,
                                                  std::int64_t offset) {
  PageWalk walk(limit, offset);
  if (stored.empty()) return walk.finish();
  std::string sql;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    sql += i == 0 ? "" : " UNION ALL ";
    sql +=
        "SELECT l.id AS id, (SELECT r.timestamp FROM agent_logs AS r WHERE r.id = l.id) AS "
        "timestamp FROM agent_logs AS l INDEXED BY idx_risk_level WHERE l.risk_level = ?" +
        std::to_string(i + 1);
    if (!include_archived) {
      sql +=
          " AND EXISTS (SELECT 1 FROM agent_logs AS a INDEXED BY idx_archived_at WHERE "
          "a.archived_at IS NULL AND a.id = l.id)";
    }
  }
  sql += " ORDER BY 1 DESC";
  Result<sqlite::Statement> rows = connection.prepare(sql);
  if (!rows.ok()) return fail(rows.error());
  if (Status s = bind_all(rows.value(), stored); !s.ok()) return fail(s.error());
  for (;;) {
    Result<bool> row = rows.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::int64_t> id = rows.value().column_int64("id");
    if (!id.ok()) return fail(id.error());
    Result<std::string> timestamp = rows.value().column_text("timestamp");
    if (!timestamp.ok()) return fail(timestamp.error());
    if (!walk.add(std::move(timestamp.value()), id.value(), true)) break;
  }
  return walk.finish();
}

// The ids of the page that `sql` (which ends in LIMIT ? OFFSET ?) selects.
Result<std::vector<std::int64_t>> page_ids(sqlite::Connection& connection, const std::string& sql,
                                           const std::vector<std::string>& parameters,
                                           std::int64_t limit, std::int64_t offset) {
  Result<sqlite::Statement> page = connection.prepare(sql);
  if (!page.ok()) return fail(page.error());
  if (Status bound = bind_all(page.value(), parameters, {limit, offset}); !bound.ok()) {
    return fail(bound.error());
  }
  std::vector<std::int64_t> ids;
  for (;;) {
    Result<bool> row = page.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::int64_t> id = page.value().column_int64("id");
    if (!id.ok()) return fail(id.error());
    ids.push_back(id.value());
  }
  return ids;
}

// Up to this many rows of one agent are read and sorted; beyond it the
// timestamp index finds a page sooner.
constexpr std::int64_t kMaxAgentRows = 20000;

Result<PagePlan> plan_agent(sqlite::Connection& connection, const std::string& agent) {
  // Without the kept names or the folded-name index (an older file whose
  // upkeep has not come so far), the timestamp index finds the page.
  Result<bool> ready = summaries_ready(connection);
  if (!ready.ok()) return fail(ready.error());
  Result<bool> indexed =
      ready.value() ? index_present(connection, "idx_agent_folded") : Result<bool>(false);
  if (!indexed.ok()) return fail(indexed.error());
  if (!indexed.value()) return PagePlan{};
  // The kept names are trimmed already and hold no blank one: a filter that
  // trims to nothing matches rows these counts do not know of.
  Result<sqlite::Statement> count = connection.prepare(
      "SELECT TRIM(?1) = '' AS blank, COALESCE((SELECT SUM(n) FROM agent_logs_agents "
      "WHERE LOWER(name) = LOWER(TRIM(?1))), 0) AS matching");
  if (!count.ok()) return fail(count.error());
  if (Status s = count.value().bind(1, agent); !s.ok()) return fail(s.error());
  if (Status row = count.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> blank = count.value().column_int64("blank");
  if (!blank.ok()) return fail(blank.error());
  Result<std::int64_t> matching = count.value().column_int64("matching");
  if (!matching.ok()) return fail(matching.error());
  PagePlan plan;
  if (blank.value() == 0 && matching.value() <= kMaxAgentRows)
    plan.kind = PagePlan::Kind::kAgentRows;
  return plan;
}

// A filter of the archive flag and levels only: the kept counts give the
// number of matching rows. Where the rows stand in time order by id, the
// block counts say where the page lies, and it is found within a block of
// it; otherwise a page in the older half is found from the oldest end.
Result<PagePlan> plan_counted(sqlite::Connection& connection, bool include_archived,
                              const std::vector<std::string>& levels,
                              const std::vector<std::string>& clauses,
                              const std::vector<std::string>& parameters, std::int64_t limit,
                              std::int64_t offset) {
  if (offset == 0) return PagePlan{};
  // Counting the matching rows over the table would cost more than the
  // page: until the counts are kept, the page is found from the newest.
  Result<bool> ready = summaries_ready(connection);
  if (!ready.ok()) return fail(ready.error());
  if (!ready.value()) return PagePlan{};
  std::string sql = "SELECT COALESCE(SUM(n), 0) AS matching FROM agent_logs_counts WHERE true";
  if (!include_archived) sql += " AND archived = 0";
  if (!levels.empty()) {
    sql += " AND level IN (";
    for (std::size_t i = 0; i < levels.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  Result<sqlite::Statement> count = connection.prepare(sql);
  if (!count.ok()) return fail(count.error());
  if (Status s = bind_all(count.value(), levels); !s.ok()) return fail(s.error());
  if (Status row = count.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> matching = count.value().column_int64("matching");
  if (!matching.ok()) return fail(matching.error());
  const std::int64_t total = matching.value();
  PagePlan plan;
  if (offset >= total) {
    plan.kind = PagePlan::Kind::kEmpty;
    return plan;
  }
  Result<bool> blocks = blocks_ready(connection);
  if (!blocks.ok()) return fail(blocks.error());
  Result<bool> ordered = blocks.value() ? rows_in_id_order(connection) : Result<bool>(false);
  if (!ordered.ok()) return fail(ordered.error());
  if (ordered.value()) {
    Result<bool> listing = has_listing_index(connection);
    if (!listing.ok()) return fail(listing.error());
    const CountedFilter counted{clauses, parameters, include_archived, levels,
                                listing.value() ? "idx_listing" : "idx_timestamp"};
    Result<std::optional<BlockStart>> start = find_block_start(connection, counted, offset);
    if (!start.ok()) return fail(start.error());
    if (start.value()) {
      plan.kind = PagePlan::Kind::kFromBlock;
      plan.timestamp = std::move(start.value()->timestamp);
      plan.offset = start.value()->skip;
    }
    return plan;
  }
  const std::int64_t end = offset + std::min(limit, total - offset);
  const std::int64_t from_oldest = total - end;
  if (from_oldest >= offset) return plan;
  plan.kind = PagePlan::Kind::kFromOldest;
  plan.limit = end - offset;
  plan.offset = from_oldest;
  return plan;
}

// The time N days ago, as stored timestamps are written; none when it lies
// before the first time SQLite can write (some 10,000 years back), which
// no stored row is older than.
Result<std::optional<std::string>> cleanup_cutoff(sqlite::Connection& connection,
                                                  std::int64_t days) {
  Result<sqlite::Statement> query =
      connection.prepare(std::string("SELECT ") + kNow + " AS cutoff");
  if (!query.ok()) return fail(query.error());
  if (Status s = query.value().bind(1, days_ago_modifier(days)); !s.ok()) return fail(s.error());
  if (Status row = query.value().step_row(); !row.ok()) return fail(row.error());
  return query.value().column_optional_text("cutoff");
}

// The highest id stored so far: a clean-up of every row deletes the rows up
// to it, and rows stored while it runs stay.
Result<std::int64_t> last_stored_id(sqlite::Connection& connection) {
  Result<sqlite::Statement> query =
      connection.prepare("SELECT COALESCE(MAX(id), 0) AS last_id FROM agent_logs");
  if (!query.ok()) return fail(query.error());
  if (Status row = query.value().step_row(); !row.ok()) return fail(row.error());
  // The statement ends here, and with it its read of the file, which would
  // otherwise keep every batch's pages in the write-ahead log.
  return query.value().column_int64("last_id");
}

// What a GET /logs query asks for: the WHERE clauses with their
// parameters, in step, and what choosing the way to the page needs.
struct ListFilter {
  std::vector<std::string> clauses;
  std::vector<std::string> parameters;
  bool include_archived = false;
  // True while the filter is made of nothing but the archive flag and risk
  // levels: the kept counts then say how many rows match.
  bool counted = true;
  std::vector<std::string> levels;
  const std::string* agent = nullptr;   // in the query map
  const std::string* search = nullptr;  // in the query map
  std::int64_t limit = 200;
  std::int64_t offset = 0;
};

// The filter of a GET /logs query, its clauses added in a fixed order;
// fails with the text of a 400 answer.
Result<ListFilter> list_filter(const QueryMap& query) {
  ListFilter filter;
  std::vector<std::string>& clauses = filter.clauses;
  std::vector<std::string>& parameters = filter.parameters;
  filter.include_archived = include_archived_flag(query);
  if (!filter.include_archived) clauses.push_back("archived_at IS NULL");

  std::vector<std::string>& levels = filter.levels;
  if (const std::string* text = query_value(query, "risk_level")) {
    std::string_view rest = *text;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view item = utf8::trim(rest.substr(0, comma));
      if (!item.empty()) levels.push_back(ascii::lower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!levels.empty()) {
      std::string clause = "LOWER(TRIM(risk_level)) IN (";
      for (std::size_t i = 0; i < levels.size(); ++i) clause += i == 0 ? "?" : ", ?";
      clauses.push_back(clause + ")");
      parameters.insert(parameters.end(), levels.begin(), levels.end());
    }
  }
  if (const std::string* type = query_value(query, "action_type"); type && !type->empty()) {
    clauses.push_back("LOWER(TRIM(action_type)) = LOWER(TRIM(?))");
    parameters.push_back(*type);
    filter.counted = false;
  }
  filter.agent = query_value(query, "agent_name");
  if (filter.agent && filter.agent->empty()) filter.agent = nullptr;
  if (filter.agent) {
    clauses.push_back("LOWER(TRIM(agent_name)) = LOWER(TRIM(?))");
    parameters.push_back(*filter.agent);
    filter.counted = false;
  }
  if (const std::string* root = query_value(query, "project_root"); root && !root->empty()) {
    clauses.push_back("project_root = ?");
    parameters.push_back(*root);
    filter.counted = false;
  }
  if (const std::string* name = query_value(query, "project_name"); name && !name->empty()) {
    clauses.push_back(
        "(LOWER(RTRIM(TRIM(project_root), '/\\')) = LOWER(?) OR "
        "LOWER(RTRIM(TRIM(project_root), '/\\')) LIKE LOWER(?) ESCAPE '^' OR "
        "LOWER(RTRIM(TRIM(project_root), '/\\')) LIKE LOWER(?) ESCAPE '^')");
    std::string escaped = escape_like(utf8::trim(*name));
    parameters.push_back(*name);
    parameters.push_back("%\\" + escaped);
    parameters.push_back("%/" + escaped);
    filter.counted = false;
  }
  const std::string* search = query_value(query, "search");
  if (search && search->empty()) search = nullptr;
  filter.search = search;
  if (search) {
    // SQLite refuses a longer LIKE pattern ("%" + term + "%") outright.
    if (search->size() > kMaxSearchTermBytes) return fail("Search term too long");
    clauses.push_back(
        "(project_root LIKE ? OR note LIKE ? OR command LIKE ? OR output LIKE ? OR "
        "matched_pattern LIKE ?)");
    for (int i = 0; i < 5; ++i) parameters.push_back("%" + *search + "%");
    filter.counted = false;
  }

  if (const std::string* text = query_value(query, "limit")) {
    if (auto parsed = parse_i64(*text)) filter.limit = std::clamp<std::int64_t>(*parsed, 1, 500);
  }
  if (const std::string* text = query_value(query, "offset")) {
    if (auto parsed = parse_i64(*text)) filter.offset = std::max<std::int64_t>(*parsed, 0);
  }
  return filter;
}

// The stored level texts to walk for the page `filter` asks, when it is
// one that level_walk_page finds: of levels and the archive flag only,
// near the top, on a file in time order by id with the indexes the walk
// reads.
Result<std::optional<std::vector<std::string>>> plan_level_walk(sqlite::Connection& connection,
                                                                const ListFilter& filter) {
  using Walk = std::optional<std::vector<std::string>>;
  if (!filter.counted || filter.levels.empty() ||
      filter.offset + filter.limit > kMostRowsWalkedByLevel) {
    return Walk{};
  }
  Result<bool> ordered = rows_in_id_order(connection);
  if (!ordered.ok()) return fail(ordered.error());
  if (!ordered.value()) return Walk{};
  for (const char* index : {"idx_risk_level", "idx_archived_at"}) {
    // An older file may lack the archive index until its upkeep makes it.
    if (filter.include_archived && std::string_view(index) == "idx_archived_at") continue;
    Result<bool> present = index_present(connection, index);
    if (!present.ok()) return fail(present.error());
    if (!present.value()) return Walk{};
  }
  return stored_levels(connection, filter.levels);
}

// The ids of the page that `filter` asks for, in the listing's order, read
// in the transaction open on `connection`: how the page is found (the
// kept counts, the search index, an agent's own index, either end of the
// timestamp index) is chosen here. The filter's clauses may grow.
Result<std::vector<std::int64_t>> page_of(sqlite::Connection& connection, ListFilter& filter) {
  std::vector<std::string>& clauses = filter.clauses;
  std::vector<std::string>& parameters = filter.parameters;
  const std::string* search = filter.search;
  const std::int64_t limit = filter.limit;
  const std::int64_t offset = filter.offset;

  // Rows come newest first; rows with equal timestamps in id order, which
  // is the order of the timestamp index.
  Result<PagePlan> plan = search ? plan_search(connection, *search)
                          : filter.counted
                              ? plan_counted(connection, filter.include_archived, filter.levels,
                                             clauses, parameters, limit, offset)
                              : Result<PagePlan>(PagePlan{});
  if (!plan.ok()) return fail(plan.error());
  if (filter.agent && plan.value().kind == PagePlan::Kind::kNewestFirst) {
    plan = plan_agent(connection, *filter.agent);
    if (!plan.ok()) return fail(plan.error());
  }
  if (plan.value().kind == PagePlan::Kind::kEmpty) return std::vector<std::int64_t>{};
  if (plan.value().kind == PagePlan::Kind::kNewestFirst) {
    Result<std::optional<std::vector<std::string>>> stored = plan_level_walk(connection, filter);
    if (!stored.ok()) return fail(stored.error());
    if (stored.value()) {
      return level_walk_page(connection, *stored.value(), filter.include_archived, limit, offset);
    }
  }

  std::string sql;
  if (plan.value().kind == PagePlan::Kind::kAgentRows) {
    // An agent with few rows: read them through the folded-name index and
    // sort them, rather than step through every newer row of the others.
    sql = "SELECT id FROM agent_logs INDEXED BY idx_agent_folded";
  } else if (plan.value().kind == PagePlan::Kind::kCandidates) {
    // The rows are not in time order by id: look only at those the search
    // index names (each is still checked with the LIKE terms above) and
    // sort them.
    Result<std::string> sliced = sliced_search_candidates(connection, plan.value().term);
    if (!sliced.ok()) return fail(sliced.error());
    clauses.push_back(std::string("id IN (") + search_candidates_sql() + ")");
    parameters.push_back(plan.value().index_query);
    parameters.push_back(std::move(sliced.value()));
    sql = "SELECT id FROM agent_logs NOT INDEXED";
  } else {
    // The page is chosen through the timestamp index and without the rows'
    // texts (unless a search must look into them), and only its rows are
    // then read whole: sorting every matching row with its texts would cost
    // the whole table's size for every page.
    Result<bool> listing = filter.counted ? has_listing_index(connection) : Result<bool>(false);
    if (!listing.ok()) return fail(listing.error());
    sql = listing.value() ? "SELECT id FROM agent_logs INDEXED BY idx_listing"
                          : "SELECT id FROM agent_logs INDEXED BY idx_timestamp";
  }
  std::int64_t page_offset = offset;
  if (plan.value().kind == PagePlan::Kind::kFromBlock) {
    // The page lies a block or so down from the rows of this timestamp.
    clauses.push_back("timestamp <= ?");
    parameters.push_back(plan.value().timestamp);
    page_offset = plan.value().offset;
  }
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    sql += (i == 0 ? " WHERE " : " AND ") + clauses[i];
  }
  std::int64_t page_limit = limit;
  if (plan.value().kind == PagePlan::Kind::kFromOldest) {
    // A page near the end is counted from the oldest row, so that the rows
    // stepped over are those after it rather than all those before it.
    sql += " ORDER BY timestamp ASC, id DESC LIMIT ? OFFSET ?";
    page_limit = plan.value().limit;
    page_offset = plan.value().offset;
  } else {
    sql += " ORDER BY timestamp DESC, id ASC LIMIT ? OFFSET ?";
  }

  const bool walked = plan.value().kind == PagePlan::Kind::kWalkCandidates ||
                      plan.value().kind == PagePlan::Kind::kWalkRows;
  Result<std::vector<std::int64_t>> page =
      walked ? walk_page(connection, plan.value(), clauses, parameters, limit, offset)
             : page_ids(connection, sql, parameters, page_limit, page_offset);
  if (!page.ok()) return fail(page.error());
  std::vector<std::int64_t> ids = std::move(page.value());
  if (plan.value().kind == PagePlan::Kind::kFromOldest) std::reverse(ids.begin(), ids.end());
  return ids;
}

}  // namespace

nlohmann::json ApiReply::envelope() const { return nlohmann::json::parse(body); }

nlohmann::json success_envelope(nlohmann::json data) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["data"] = std::move(data);
  envelope["error"] = nullptr;
  envelope["success"] = true;
  return envelope;
}

nlohmann::json failure_envelope(std::string_view error) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["data"] = nullptr;
  envelope["error"] = std::string(error);
  envelope["success"] = false;
  return envelope;
}

bool include_archived_flag(const QueryMap& query) {
  auto it = query.find("include_archived");
  if (it == query.end()) return false;
  return it->second == "1" || it->second == "true" || it->second == "yes";
}

ApiReply handle_list_logs(LogStore& store, const QueryMap& query) {
  Result<ListFilter> filter = list_filter(query);
  if (!filter.ok()) return api_failure(400, "Bad Request", filter.error());

  // A kept connection: its statements are prepared and its cache holds the
  // pages earlier listings read.
  Result<ReaderLease> lease = store.parts().readers.borrow();
  if (!lease.ok()) return storage_failure(lease.error());
  sqlite::Connection& connection = lease.value().connection();
  // All reads see one snapshot, so a row deleted or changed in between
  // cannot go missing from the page or come back changed, and the kept
  // counts agree with the rows. The lease ends the transaction when it
  // gives the connection back.
  if (Status begun = connection.exec("BEGIN"); !begun.ok()) {
    return storage_failure(begun.error());
  }
  const ListingRead reading;
  Result<std::vector<std::int64_t>> page = page_of(connection, filter.value());
  if (!page.ok()) return storage_failure(page.error());

  Result<sqlite::Statement> select = connection.prepare("SELECT * FROM agent_logs WHERE id = ?1");
  if (!select.ok()) return storage_failure(select.error());
  // The envelope's text, each row written straight from its record: the
  // same text a dump of the rows as JSON values gives, made in one pass.
  std::string body = "{\"data\":[";
  bool empty = true;
  std::size_t bytes = 0;
  for (std::int64_t id : page.value()) {
    sqlite::Statement& statement = select.value();
    statement.reset();
    if (Status bound = statement.bind(1, id); !bound.ok()) return storage_failure(bound.error());
    if (Status row = statement.step_row(); !row.ok()) return storage_failure(row.error());
    Result<AgentLog> log = agent_log_from_row(statement);
    if (!log.ok()) return storage_failure(log.error());
    // A large row is held three times over on its way out (SQLite's value,
    // the record, its JSON), all freed as the request ends; the answer's
    // own text is noted by whoever writes it.
    const std::size_t row_bytes = text_bytes(log.value());
    if (row_bytes >= kLargeTextBytes) note_large_text(3 * row_bytes);
    // The page ends early rather than grow past the cap; rows are never
    // cut, and the first one comes whatever its size.
    bytes += row_bytes;
    if (!empty && bytes > kListingByteCap) break;
    if (!empty) body += ',';
    append_agent_log_value_text(body, log.value());
    empty = false;
  }
  body += "],\"error\":null,\"success\":true}";
  return ApiReply{200, "OK", std::move(body)};
}

ApiReply handle_list_agents(LogStore& store) {
  Result<sqlite::Connection> connection = open_snapshot(store);
  if (!connection.ok()) return storage_failure(connection.error());
  Result<std::string> sql = figure_sql(
      connection.value(),
      {"SELECT name FROM agent_logs_agents ORDER BY name ASC",
       "SELECT name FROM agent_logs_agents UNION SELECT TRIM(agent_name) FROM agent_logs "
       "WHERE " QF_UNFILLED " AND TRIM(agent_name) != '' ORDER BY 1 ASC",
       "SELECT DISTINCT TRIM(agent_name) AS agent_name FROM agent_logs "
       "WHERE TRIM(agent_name) != '' ORDER BY agent_name ASC"});
  if (!sql.ok()) return storage_failure(sql.error());
  Result<std::vector<std::string>> names = text_column(connection.value(), sql.value());
  if (!names.ok()) return storage_failure(names.error());
  json data = json::array();
  for (std::string& name : names.value()) data.push_back({{"agent_name", std::move(name)}});
  return api_ok(std::move(data));
}

ApiReply handle_list_projects(LogStore& store) {
  Result<sqlite::Connection> connection = open_snapshot(store);
  if (!connection.ok()) return storage_failure(connection.error());
  Result<std::string> sql =
      figure_sql(connection.value(),
                 {"SELECT root FROM agent_logs_projects ORDER BY root ASC",
                  "SELECT root FROM agent_logs_projects UNION SELECT project_root FROM agent_logs "
                  "WHERE " QF_UNFILLED " AND project_root IS NOT NULL AND TRIM(project_root) != '' "
                  "ORDER BY 1 ASC",
                  "SELECT DISTINCT project_root FROM agent_logs WHERE project_root IS NOT NULL "
                  "AND TRIM(project_root) != '' ORDER BY project_root ASC"});
  if (!sql.ok()) return storage_failure(sql.error());
  Result<std::vector<std::string>> roots = text_column(connection.value(), sql.value());
  if (!roots.ok()) return storage_failure(roots.error());
  // Roots arrive in byte order, so the first root met for a name is the
  // smallest; the map then orders the entries by name, byte-wise.
  std::map<std::string, std::string> by_name;
  for (std::string& root : roots.value())
    by_name.try_emplace(project_name_of(root), std::move(root));
  json data = json::array();
  for (auto& [name, root] : by_name) {
    data.push_back({{"project_name", name}, {"project_root", root}});
  }
  return api_ok(std::move(data));
}

Result<std::int64_t> parse_log_id(const std::optional<json>& body) {
  if (!body) return fail("Invalid log payload");
  if (!body->is_object()) return fail("Invalid log id");
  auto it = body->find("id");
  if (it == body->end()) return fail("Invalid log id");
  std::optional<std::int64_t> id = positive_json_integer(*it);
  if (!id) return fail("Invalid log id");
  return *id;
}

ApiReply handle_archive_log(LogStore& store, const std::optional<json>& body) {
  return change_one_row(store, body,
                        "UPDATE agent_logs SET archived_at = COALESCE(archived_at, "
                        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) WHERE id = ?1",
                        answer_row);
}

ApiReply handle_restore_log(LogStore& store, const std::optional<json>& body) {
  return change_one_row(store, body, "UPDATE agent_logs SET archived_at = NULL WHERE id = ?1",
                        answer_row);
}

ApiReply handle_delete_log(LogStore& store, const std::optional<json>& body) {
  return change_one_row(store, body, "DELETE FROM agent_logs WHERE id = ?1",
                        [](sqlite::Connection&, std::int64_t id) {
                          return api_ok({{"id", id}});
                        });
}

ApiReply handle_log_metrics(LogStore& store, const QueryMap& query) {
  const bool archived = include_archived_flag(query);
  const std::string kept =
      std::string(
          "SELECT COALESCE(SUM(n), 0) AS total, "
          "COALESCE(SUM(CASE WHEN level = 'critical' THEN n ELSE 0 END), 0) AS critical, "
          "COALESCE(SUM(CASE WHEN level = 'warning' THEN n ELSE 0 END), 0) AS warning "
          "FROM agent_logs_counts") +
      (archived ? "" : " WHERE archived = 0");
  const auto counted = [archived](const char* range) {
    std::string sql =
        "SELECT COUNT(*) AS total, "
        "COALESCE(SUM(CASE WHEN LOWER(TRIM(risk_level)) = 'critical' THEN 1 ELSE 0 END), 0) "
        "AS critical, "
        "COALESCE(SUM(CASE WHEN LOWER(TRIM(risk_level)) = 'warning' THEN 1 ELSE 0 END), 0) "
        "AS warning FROM agent_logs WHERE ";
    sql += range;
    if (!archived) sql += " AND archived_at IS NULL";
    return sql;
  };
  const Figure figure{kept,
                      "SELECT k.total + r.total AS total, k.critical + r.critical AS critical, "
                      "k.warning + r.warning AS warning FROM (" +
                          kept + ") AS k, (" + counted(QF_UNFILLED) + ") AS r",
                      counted("true")};
  return single_row(store, figure, {}, [](const sqlite::Statement& row) -> Result<json> {
    json counts = json::object();
    for (const char* column : {"total", "critical", "warning"}) {
      Result<std::int64_t> value = row.column_int64(column);
      if (!value.ok()) return fail(value.error());
      counts[column] = value.value();
    }
    return counts;
  });
}

ApiReply handle_storage_stats(LogStore& store) {
  Result<sqlite::Connection> connection = open_snapshot(store);
  if (!connection.ok()) return storage_failure(connection.error());
  std::error_code size_error;
  std::uintmax_t size = std::filesystem::file_size(store.path(), size_error);
  if (size_error) return storage_failure(os_error_text(size_error));
  Result<std::string> sql = figure_sql(
      connection.value(),
      {"SELECT (SELECT COALESCE(SUM(n), 0) FROM agent_logs_counts) AS total_logs, "
       "(SELECT MAX(timestamp) FROM agent_logs) AS last_log_timestamp",
       "SELECT (SELECT COALESCE(SUM(n), 0) FROM agent_logs_counts) + (SELECT COUNT(*) FROM "
       "agent_logs WHERE " QF_UNFILLED ") AS total_logs, "
       "(SELECT MAX(timestamp) FROM agent_logs) AS last_log_timestamp",
       "SELECT (SELECT COUNT(*) FROM agent_logs) AS total_logs, "
       "(SELECT MAX(timestamp) FROM agent_logs) AS last_log_timestamp"});
  if (!sql.ok()) return storage_failure(sql.error());
  Result<sqlite::Statement> statement = connection.value().prepare(sql.value());
  if (!statement.ok()) return storage_failure(statement.error());
  if (Status row = statement.value().step_row(); !row.ok()) return storage_failure(row.error());
  Result<std::int64_t> total = statement.value().column_int64("total_logs");
  if (!total.ok()) return storage_failure(total.error());
  Result<std::optional<std::string>> last =
      statement.value().column_optional_text("last_log_timestamp");
  if (!last.ok()) return storage_failure(last.error());
  return api_ok({{"database_size_bytes", size},
                 {"last_log_timestamp", last.value() ? json(*last.value()) : json()},
                 {"total_logs", total.value()}});
}

ApiReply handle_cleanup_preview(LogStore& store, const QueryMap& query) {
  std::optional<std::int64_t> days;
  if (const std::string* text = query_value(query, "older_than_days")) {
    days = parse_i64(*text);
    if (!days || *days < 1) return api_failure(400, "Bad Request", "Invalid cleanup range");
  }
  auto read_count = [](const sqlite::Statement& row) -> Result<json> {
    Result<std::int64_t> count = row.column_int64("target_count");
    if (!count.ok()) return fail(count.error());
    return json{{"target_count", count.value()}};
  };
  if (!days) {
    return single_row(store,
                      {"SELECT COALESCE(SUM(n), 0) AS target_count FROM agent_logs_counts",
                       "SELECT (SELECT COALESCE(SUM(n), 0) FROM agent_logs_counts) + (SELECT "
                       "COUNT(*) FROM agent_logs WHERE " QF_UNFILLED ") AS target_count",
                       "SELECT COUNT(*) AS target_count FROM agent_logs"},
                      {}, read_count);
  }
  const std::string by_age =
      std::string("SELECT COUNT(*) AS target_count FROM agent_logs WHERE timestamp < ") + kNow;
  return single_row(store, {by_age, by_age, by_age}, {days_ago_modifier(*days)}, read_count);
}

ApiReply handle_cleanup_logs(LogStore& store, const std::optional<json>& body) {
  if (!body || !body->is_object())
    return api_failure(400, "Bad Request", "Invalid cleanup payload");
  std::optional<std::int64_t> days;
  if (auto it = body->find("older_than_days"); it != body->end()) {
    days = positive_json_integer(*it);
    if (!days) return api_failure(400, "Bad Request", "Invalid cleanup range");
  }
  // The clean-up copies the log back after each batch, and after the file
  // is rewritten; the checkpointer leaves the log to it meanwhile.
  const LogCheckpoints::Batches batches(*store.parts().checkpoints);
  Result<sqlite::Connection> connection = store.parts().connect();
  if (!connection.ok()) return storage_failure(connection.error());
  // The target is fixed first: rows older than a time taken once, or every
  // row stored so far (ids only grow). The rows then go in batches, each
  // its own transaction, so that the write-ahead log stays small and
  // inserts arriving meanwhile wait for one batch at most; every batch
  // names the rows it deleted, so the answer lists exactly those.
  std::string cutoff;
  std::int64_t last_id = 0;
  std::optional<EmptyingSearchIndex> emptying;
  if (days) {
    Result<std::optional<std::string>> time = cleanup_cutoff(connection.value(), *days);
    if (!time.ok()) return storage_failure(time.error());
    // As the preview counts it: a time before any there can be matches
    // no row.
    if (!time.value()) {
      return api_ok({{"deleted_count", 0}, {"deleted_log_ids", json::array()}});
    }
    cutoff = std::move(*time.value());
  } else {
    Result<std::int64_t> id = last_stored_id(connection.value());
    if (!id.ok()) return storage_failure(id.error());
    last_id = id.value();
    emptying.emplace();
    if (Status s = start_emptying_search_index(connection.value()); !s.ok()) {
      return storage_failure(s.error());
    }
  }
  Result<sqlite::Statement> statement = connection.value().prepare(
      days ? "DELETE FROM agent_logs WHERE id IN (SELECT id FROM agent_logs "
             "WHERE timestamp < ?1 LIMIT ?2) RETURNING id"
           : "DELETE FROM agent_logs WHERE id IN (SELECT id FROM agent_logs "
             "WHERE id <= ?1 ORDER BY id LIMIT ?2) RETURNING id");
  if (!statement.ok()) return storage_failure(statement.error());
  Status bound = days ? statement.value().bind(1, cutoff) : statement.value().bind(1, last_id);
  if (bound.ok()) bound = statement.value().bind(2, kCleanupBatchRows);
  if (!bound.ok()) return storage_failure(bound.error());
  json ids = json::array();
  for (;;) {
    std::int64_t deleted = 0;
    sqlite::Statement& batch = statement.value();
    batch.reset();
    for (;;) {
      Result<bool> row = batch.step();
      if (!row.ok()) return storage_failure(row.error());
      if (!row.value()) break;
      Result<std::int64_t> id = batch.column_int64("id");
      if (!id.ok()) return storage_failure(id.error());
      ids.push_back(id.value());
      ++deleted;
    }
    if (deleted < kCleanupBatchRows) break;
    // Deleted texts are overwritten, so every batch writes about its rows'
    // size to the log.
    copy_log_back(connection.value());
  }
  if (!days) {
    if (Status s = finish_emptying_search_index(connection.value()); !s.ok()) {
      return storage_failure(s.error());
    }
    // The few rows stored while the clean-up ran are left to the writer.
  }
  // Best effort: pages not given back now are taken by later rows, and the
  // rows are deleted either way.
  if (!ids.empty()) (void)give_back_free_space(connection.value());
  if (stop_requested()) return storage_failure("interrupted");
  std::size_t count = ids.size();
  return api_ok({{"deleted_count", count}, {"deleted_log_ids", std::move(ids)}});
}

#undef QF_UNFILLED

}  // namespace quillfen
