// One recorded agent action (a row of agent_logs), its two JSON forms, and
// the insert through which every action reaches the database.
//
// Callers assess the risk on the text as the agent sent it and then call
// insert_agent_log, which masks the secrets of note, command and output
// (mask_secrets) in the stored copy only: what the database, the live
// stream and the debug log get never holds them in the clear.
#ifndef QUILLFEN_STORE_AGENT_LOG_H
#define QUILLFEN_STORE_AGENT_LOG_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "rules/risk_types.h"
#include "store/log_store.h"

namespace quillfen {

struct AgentLog {
  std::int64_t id = 0;    // row id, above 0
  std::string timestamp;  // UTC insert time, YYYY-MM-DDTHH:MM:SS.sssZ
  std::string agent_name;
  std::optional<std::string> project_root;
  std::optional<std::string> note;     // masked
  std::optional<std::string> command;  // masked
  std::optional<std::string> output;   // masked
  // As stored: the text of a RiskLevel and of an ActionType for every row
  // this program writes, but a file from an earlier version or edited by
  // hand may hold any text.
  std::string risk_level;
  std::string action_type;
  std::optional<std::string> matched_pattern;  // what decided the level
  std::optional<std::string> archived_at;      // absent while active

  bool operator==(const AgentLog&) const = default;
};

// The JSON object value of a record (inside API answers, where object keys
// come out sorted). Absent members are null. Texts that are not valid UTF-8
// carry U+FFFD in place of the bad bytes, so the value can always be dumped.
nlohmann::json agent_log_to_json(const AgentLog& log);

// The compact JSON text of a record with the members in declared order (the
// live event stream's messages); same member values as agent_log_to_json.
std::string agent_log_to_event_text(const AgentLog& log);
// The same text appended to `out`, written straight from the record.
void append_agent_log_event_text(std::string& out, const AgentLog& log);

// The compact JSON text of agent_log_to_json(log) (keys sorted), appended
// to `out` without building the value: answers that carry a large row cost
// one pass over it.
void append_agent_log_value_text(std::string& out, const AgentLog& log);

// "manual risk override" for a level of critical or warning (white space
// around it and ASCII case ignored) when no rule decided it; else absent.
std::optional<std::string> manual_override_pattern(std::string_view risk_level);

// Runs with each stored row, in the order the rows were committed.
using StoredLogCallback = std::function<void(const AgentLog&)>;

// One action to store, as its caller assessed it.
// Every member has its initializer, so a caller names only what it has.
struct NewAgentLog {
  std::string agent_name{};
  std::optional<std::filesystem::path> project_root{};
  std::optional<std::string> note{};     // as sent; masked by the insert
  std::optional<std::string> command{};  // as sent; masked by the insert
  std::optional<std::string> output{};   // as sent; masked by the insert
  RiskLevel risk_level = RiskLevel::kSafe;
  ActionType action_type = ActionType::kOther;
  // What decided the level; absent becomes manual_override_pattern(level).
  std::optional<std::string> matched_pattern{};
};

// Stores one action and returns the stored row as read back (with the
// database's timestamp, the masked texts, and the level and type as their
// texts). An absent `matched_pattern` becomes manual_override_pattern of the
// level; a given one, even empty, is stored as is. Texts are stored byte for
// byte apart from the masking; the project root is made valid UTF-8.
// Failures carry the database's own message; a failed read-back leaves the
// row stored.
//
// The masking runs on the caller's thread; the row itself is stored by the
// store's writer together with the rows of
// concurrent callers, and the call returns once it is committed. Ids
// therefore increase in the order calls return, and `on_stored`, when
// given, runs with the stored row in that same order before the call
// returns (on the writer's thread: it must be quick and must not insert).
Result<AgentLog> insert_agent_log(LogStore& store, const NewAgentLog& log,
                                  const StoredLogCallback& on_stored = {});

}  // namespace quillfen

#endif  // QUILLFEN_STORE_AGENT_LOG_H
