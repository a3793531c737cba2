/*
 * Turns agent log records into JSON, reads them back from database rows and prepares new ones for
 * storing. The JSON comes either as a value built in memory or as text appended straight to a
 * buffer, and both must carry the same members with the same contents. On the way in,
 * insert_agent_log masks and converts the caller's fields into a row and hands it to the store's
 * writer. On the way out, fetch_agent_log selects one row by id and agent_log_from_row copies its
 * columns into a record, stopping at the first column that fails.
 */
#include "store/agent_log.h"

#include <utility>

#include "base/ascii.h"
#include "base/large_text.h"
#include "base/memory_return.h"
#include "base/utf8.h"
#include "internal/agent_rows.h"
#include "internal/store_parts.h"
#include "json/json_text.h"
#include "rules/masking.h"

namespace quillfen {
namespace {

// Agents may send bytes that are not UTF-8, and the store keeps them as
// sent; JSON text must be UTF-8, so the JSON forms carry U+FFFD instead.
nlohmann::json json_text(const std::string& text) { return utf8::sanitize(text); }

// Keeps absent and empty apart: an absent text becomes null, an empty one stays "".
nlohmann::json json_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json_text(*text);
}

// Fills `json` member by member in declared order (the value form; the
// texts written straight from the record are tested against it).
template <class Json>
void fill_members(Json& json, const AgentLog& log) {
  // With a Json type that keeps insertion order, the order of these assignments is the order of
  // the output; nlohmann::json sorts its keys, so there it makes no difference.
  json["id"] = log.id;
  json["timestamp"] = json_text(log.timestamp);
  json["agent_name"] = json_text(log.agent_name);
  json["project_root"] = json_text(log.project_root);
  json["note"] = json_text(log.note);
  json["command"] = json_text(log.command);
  json["output"] = json_text(log.output);
  json["risk_level"] = json_text(log.risk_level);
  json["action_type"] = json_text(log.action_type);
  json["matched_pattern"] = json_text(log.matched_pattern);
  json["archived_at"] = json_text(log.archived_at);
}

// Counts bytes of text only, an absent member as 0. The id and the member names are left to the
// fixed allowance in likely_text_size.
std::size_t text_size(const AgentLog& log) {
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return log.timestamp.size() + log.agent_name.size() + size(log.project_root) + size(log.note) +
         size(log.command) + size(log.output) + log.risk_level.size() + log.action_type.size() +
         size(log.matched_pattern) + size(log.archived_at);
}

// One member of a record's JSON text, with the comma before all but the
// first.
template <class Value>
void append_member(std::string& out, std::string_view name, const Value& value, bool first) {
  if (!first) out += ',';
  append_json_key(out, name);
  // The id is the one number in a record and goes out unquoted; a std::string or an optional one
  // takes the other branch.
  if constexpr (std::is_same_v<Value, std::int64_t>) {
    out += std::to_string(value);
  } else {
    append_json_string(out, value);
  }
}

}  // namespace

nlohmann::json agent_log_to_json(const AgentLog& log) {
  nlohmann::json json = nlohmann::json::object();
  fill_members(json, log);
  return json;
}

std::string agent_log_to_event_text(const AgentLog& log) {
  std::string text;
  append_agent_log_event_text(text, log);
  return text;
}

// Escaping seldom adds much (a line feed becomes two bytes), so the text is
// reserved once at its likely size, with room for the member names, the
// escapes of ordinary text and what goes around it: an HTTP answer's head
// is put in front of it in the same buffer.
std::size_t likely_text_size(const AgentLog& log) {
  // For 16000 bytes of text this gives 16000 + 1000 + 1024 = 18024. It is an estimate and not a
  // limit: text full of escapes can outgrow it, and the string then grows as usual.
  const std::size_t texts = text_size(log);
  return texts + texts / 16 + 1024;
}

void append_agent_log_event_text(std::string& out, const AgentLog& log) {
  // What `out` already holds is counted in, since the record is appended behind it.
  reserve_text(out, out.size() + likely_text_size(log));
  out += '{';
  append_member(out, "id", log.id, true);
  append_member(out, "timestamp", log.timestamp, false);
  append_member(out, "agent_name", log.agent_name, false);
  append_member(out, "project_root", log.project_root, false);
  append_member(out, "note", log.note, false);
  append_member(out, "command", log.command, false);
  append_member(out, "output", log.output, false);
  append_member(out, "risk_level", log.risk_level, false);
  append_member(out, "action_type", log.action_type, false);
  append_member(out, "matched_pattern", log.matched_pattern, false);
  append_member(out, "archived_at", log.archived_at, false);
  out += '}';
}

void append_agent_log_value_text(std::string& out, const AgentLog& log) {
  reserve_text(out, out.size() + likely_text_size(log));
  out += '{';
  // The names stand in alphabetical order by hand, to match the sorted keys of nlohmann::json. A
  // new member must go in at its sorted place, here as well as in fill_members and the event text;
  // only the first one passes true, or the commas come out wrong.
  append_member(out, "action_type", log.action_type, true);
  append_member(out, "agent_name", log.agent_name, false);
  append_member(out, "archived_at", log.archived_at, false);
  append_member(out, "command", log.command, false);
  append_member(out, "id", log.id, false);
  append_member(out, "matched_pattern", log.matched_pattern, false);
  append_member(out, "note", log.note, false);
  append_member(out, "output", log.output, false);
  append_member(out, "project_root", log.project_root, false);
  append_member(out, "risk_level", log.risk_level, false);
  append_member(out, "timestamp", log.timestamp, false);
  out += '}';
}

Result<AgentLog> agent_log_from_row(const sqlite::Statement& row) {
  AgentLog log;
  std::optional<std::string> error;
  // Reads one column into one member, with the member's type choosing the accessor: an integer, a
  // required text or an optional text. The first error is kept and turns the later calls into
  // no-ops, so the list below needs no check after each line.
  const auto read = [&](const char* column, auto& member) {
    if (error) return;
    auto value = [&] {
      using Member = std::decay_t<decltype(member)>;
      // The branches return different Result types, which works only because `if constexpr` drops
      // the ones not taken in each instantiation.
      if constexpr (std::is_same_v<Member, std::int64_t>) {
        return row.column_int64(column);
      } else if constexpr (std::is_same_v<Member, std::string>) {
        return row.column_text(column);
      } else {
        return row.column_optional_text(column);
      }
    }();
    if (value.ok()) {
      member = std::move(value.value());
    } else {
      error = value.error();
    }
  };
  // Columns are found by name, so their order in the table, and thus in a SELECT *, does not
  // matter.
  read("id", log.id);
  read("timestamp", log.timestamp);
  read("agent_name", log.agent_name);
  read("project_root", log.project_root);
  read("note", log.note);
  read("command", log.command);
  read("output", log.output);
  read("risk_level", log.risk_level);
  read("action_type", log.action_type);
  read("matched_pattern", log.matched_pattern);
  read("archived_at", log.archived_at);
  // A half-filled record is never returned: one failed column fails the whole row.
  if (error) return fail(std::move(*error));
  return log;
}

Result<AgentLog> fetch_agent_log(sqlite::Connection& connection, std::int64_t id) {
  Result<sqlite::Statement> select = connection.prepare("SELECT * FROM agent_logs WHERE id = ?1");
  if (!select.ok()) return fail(select.error());
  sqlite::Statement& statement = select.value();
  if (Status bound = statement.bind(1, id); !bound.ok()) return fail(bound.error());
  // The statement has to stand on a row before its columns can be read.
  if (Status row = statement.step_row(); !row.ok()) return fail(row.error());
  return agent_log_from_row(statement);
}

std::optional<std::string> manual_override_pattern(std::string_view risk_level) {
  // " Warning " is trimmed and matches whatever its case, while "warnings" does not, as the whole
  // word is compared.
  const std::string_view level = utf8::trim(risk_level);
  if (ascii::equals_ignoring_case(level, "critical") ||
      ascii::equals_ignoring_case(level, "warning")) {
    return std::string("manual risk override");
  }
  return std::nullopt;
}

Result<AgentLog> insert_agent_log(LogStore& store, const NewAgentLog& log,
                                  const StoredLogCallback& on_stored) {
  LogWriter* writer = store.parts().writer.get();
  if (writer == nullptr) return fail("the store was assembled without a writer");
  LogRowToStore row;
  row.agent_name = log.agent_name;
  if (log.project_root) row.project_root = utf8::sanitize(log.project_root->string());
  row.note = mask_secrets(log.note);
  row.command = mask_secrets(log.command);
  row.output = mask_secrets(log.output);
  row.risk_level = std::string(risk_level_text(log.risk_level));
  row.action_type = std::string(action_type_text(log.action_type));
  // Must follow the assignment of row.risk_level, which the fallback reads. The test is for
  // presence and not for content, so a given empty pattern is kept.
  row.matched_pattern =
      log.matched_pattern ? log.matched_pattern : manual_override_pattern(row.risk_level);
  // Measured before the row is moved into the writer, after which its texts can no longer be
  // relied on. The sizes are those of the masked texts.
  const std::size_t row_bytes = (row.note ? row.note->size() : 0) +
                                (row.command ? row.command->size() : 0) +
                                (row.output ? row.output->size() : 0);
  Result<AgentLog> stored = writer->store(std::move(row), on_stored);
  note_large_text(row_bytes);  // its copies are freed as the request ends
  return stored;
}

}  // namespace quillfen
