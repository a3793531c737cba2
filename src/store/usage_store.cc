/*
 * Inserts usage rows into analysis_usage and lets SQL sum them per provider. Both functions get a
 * connection from the store, prepare one statement, bind it, run it and return the first error
 * they meet. The insert does not name created_at, the column the totals filter on, so its value
 * has to come from the table itself.
 */
#include "store/usage_store.h"

#include "internal/sqlite.h"
#include "internal/store_parts.h"

namespace quillfen {

Status record_usage(LogStore& store, const UsageRecord& record) {
  Result<sqlite::Connection> connection = store.parts().connect();
  if (!connection.ok()) return fail(connection.error());
  Result<sqlite::Statement> insert = connection.value().prepare(
      "INSERT INTO analysis_usage\n"
      "(provider_id, model, input_tokens, output_tokens, total_tokens, input_cost_per_1m, "
      "output_cost_per_1m, estimated_cost)\n"
      "VALUES\n"
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert.ok()) return fail(insert.error());
  sqlite::Statement& s = insert.value();
  // The braced list makes all eight bind calls, in order, before the loop looks at any result; the
  // first failure in parameter order is returned and nothing is inserted.
  for (Status bound : {s.bind(1, record.provider_id), s.bind(2, record.model),
                       s.bind(3, record.input_tokens), s.bind(4, record.output_tokens),
                       s.bind(5, record.total_tokens), s.bind(6, record.input_cost_per_1m),
                       s.bind(7, record.output_cost_per_1m), s.bind(8, record.estimated_cost)}) {
    if (!bound.ok()) return bound;
  }
  return s.run();
}

Result<UsageTotals> usage_totals(LogStore& store, std::string_view provider_id,
                                 std::optional<std::string_view> since) {
  Result<sqlite::Connection> connection = store.parts().connect();
  if (!connection.ok()) return fail(connection.error());
  // SUM over no rows is NULL, which COALESCE turns into zero. A NULL ?2 switches the time limit
  // off. Otherwise created_at is compared as text, which follows time order only while it is
  // stored in the same UTC format as the strftime result.
  Result<sqlite::Statement> query = connection.value().prepare(
      "SELECT COALESCE(SUM(input_tokens), 0) AS input_tokens,"
      " COALESCE(SUM(output_tokens), 0) AS output_tokens,"
      " COALESCE(SUM(total_tokens), 0) AS total_tokens,"
      " COALESCE(SUM(estimated_cost), 0.0) AS estimated_cost"
      " FROM analysis_usage WHERE provider_id = ?1"
      " AND (?2 IS NULL OR created_at >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?2))");
  if (!query.ok()) return fail(query.error());
  sqlite::Statement& s = query.value();
  if (Status bound = s.bind(1, provider_id); !bound.ok()) return fail(bound.error());
  Status bound = since ? s.bind(2, *since) : s.bind_null(2);
  if (!bound.ok()) return fail(bound.error());
  // An aggregate without GROUP BY yields exactly one row even when nothing matches, so a single
  // step is enough.
  if (Status row = s.step_row(); !row.ok()) return fail(row.error());
  UsageTotals totals;
  Result<std::int64_t> input = s.column_int64("input_tokens");
  Result<std::int64_t> output = s.column_int64("output_tokens");
  Result<std::int64_t> total = s.column_int64("total_tokens");
  Result<double> cost = s.column_double("estimated_cost");
  // Each column result is checked before its value is taken below; the cost has another type and
  // needs its own check.
  for (const auto* count : {&input, &output, &total}) {
    if (!count->ok()) return fail(count->error());
  }
  if (!cost.ok()) return fail(cost.error());
  totals.input_tokens = input.value();
  totals.output_tokens = output.value();
  totals.total_tokens = total.value();
  totals.estimated_cost = cost.value();
  return totals;
}

}  // namespace quillfen
