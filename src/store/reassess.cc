/*
 * Recomputes the missing rule labels of stored rows and writes them back one at a time.
 * unlabelled_rows loads the candidates into memory, label_for decides each label from the stored
 * command, and reassess_stored_logs drives both over one connection with a single reused UPDATE. A
 * row that gets a non-blank label no longer matches the SELECT, so a repeated run picks up only
 * what is left.
 */
#include "store/reassess.h"

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/stop_signal.h"
#include "base/utf8.h"
#include "internal/sqlite.h"
#include "internal/store_parts.h"
#include "rules/command_risk.h"
#include "rules/risk_assessment.h"
#include "store/agent_log.h"

namespace quillfen {
namespace {

// A blank label counts as missing, and the level matches in any letter case with spaces around it,
// so " Warning " is selected. A NULL level never matches IN, so those rows are skipped.
constexpr std::string_view kSelectUnlabelled =
    "SELECT id, command, risk_level, action_type\n"
    "FROM agent_logs\n"
    "WHERE (matched_pattern IS NULL OR TRIM(matched_pattern) = '')\n"
    "AND LOWER(TRIM(risk_level)) IN ('critical', 'warning')";

constexpr std::string_view kReadPrefix = "read_file:";
constexpr std::string_view kReasonMarker = " reason:";

// A NULL command stays distinct from an empty one: label_for runs the rules on the empty text but
// not on NULL.
struct Row {
  std::int64_t id;
  std::optional<std::string> command;
  std::string risk_level;
  std::string action_type;
};

// The path of a stored read ("read_file: <path> reason: <why>").
std::string_view read_path_of(std::string_view command) {
  // The command must start with kReadPrefix, since substr throws on a shorter text. "read_file:
  // /a/b reason: check" gives "/a/b", a view into the caller's string.
  std::string_view rest = utf8::trim(command.substr(kReadPrefix.size()));
  const std::size_t reason = rest.find(kReasonMarker);
  return reason == std::string_view::npos ? rest : rest.substr(0, reason);
}

std::optional<std::string> label_for(const Row& row, std::optional<std::string_view> root) {
  if (!row.command) return manual_override_pattern(row.risk_level);
  const std::string& command = *row.command;
  // The prefix test also guards read_path_of. It is case-sensitive, unlike the action type's, and
  // a read row without the prefix is assessed as a command.
  const RiskAssessment assessment =
      ascii::equals_ignoring_case(row.action_type, action_type_text(ActionType::kReadFile)) &&
              command.compare(0, kReadPrefix.size(), kReadPrefix) == 0
          ? assess_file_read_risk(read_path_of(command), root, std::nullopt, std::nullopt,
                                  std::nullopt)
          : assess_command_risk(command, root);
  // A matching rule wins over the override, even if its assessed level differs from the stored
  // one.
  if (assessment.matched_pattern) return assessment.matched_pattern;
  return manual_override_pattern(row.risk_level);
}

Result<std::vector<Row>> unlabelled_rows(sqlite::Connection& db) {
  auto select = db.prepare(kSelectUnlabelled);
  if (!select.ok()) return fail(select.error());
  std::vector<Row> rows;
  for (;;) {
    auto more = select.value().step();
    if (!more.ok()) return fail(more.error());
    if (!more.value()) break;
    auto& st = select.value();
    auto id = st.column_int64("id");
    auto command = st.column_optional_text("command");
    auto level = st.column_text("risk_level");
    auto type = st.column_text("action_type");
    if (!id.ok()) return fail(id.error());
    if (!command.ok()) return fail(command.error());
    if (!level.ok()) return fail(level.error());
    if (!type.ok()) return fail(type.error());
    rows.push_back(Row{id.value(), std::move(command.value()), std::move(level.value()),
                       std::move(type.value())});
  }
  return rows;
}

}  // namespace

Status reassess_stored_logs(LogStore& store, std::optional<std::string_view> root) {
  auto db = store.parts().connect();
  if (!db.ok()) return fail(db.error());
  // All rows are read before anything is written, so the updates cannot
  // disturb the query that selects them.
  auto rows = unlabelled_rows(db.value());
  if (!rows.ok()) return fail(rows.error());
  if (rows.value().empty()) return {};
  auto update = db.value().prepare("UPDATE agent_logs SET matched_pattern = ?1 WHERE id = ?2");
  if (!update.ok()) return fail(update.error());
  for (const Row& row : rows.value()) {
    // Run by the store's upkeep, which a server stop ends: the labels
    // written so far stay, and the next start labels the rest.
    if (stop_requested()) return fail("interrupted");
    const std::optional<std::string> label = label_for(row, root);
    // Without a label the row is left as it is, and the next run selects it again.
    if (!label) continue;
    auto& st = update.value();
    // SQLite rejects new bindings on a statement that has been stepped and not reset.
    st.reset();
    if (auto s = st.bind(1, *label); !s.ok()) return s;
    if (auto s = st.bind(2, row.id); !s.ok()) return s;
    if (auto s = st.run(); !s.ok()) return s;
  }
  return {};
}

}  // namespace quillfen
