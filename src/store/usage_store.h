// The token use of AI reviews: one record per review in analysis_usage, and
// the sums the usage summary shows.
#ifndef QUILLFEN_STORE_USAGE_STORE_H
#define QUILLFEN_STORE_USAGE_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/log_store.h"

namespace quillfen {

struct UsageRecord {
  std::string provider_id;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  double input_cost_per_1m = 0;
  double output_cost_per_1m = 0;
  double estimated_cost = 0;
};

// Adds one record (created now); fails with the database's message.
Status record_usage(LogStore& store, const UsageRecord& record);

struct UsageTotals {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  double estimated_cost = 0;
};

// The sums of one provider's records, all of them or, with `since`, those
// created since that SQLite date modifier of now ("-7 days"); zero when
// there are none. Fails with the database's message.
Result<UsageTotals> usage_totals(LogStore& store, std::string_view provider_id,
                                 std::optional<std::string_view> since);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_USAGE_STORE_H
