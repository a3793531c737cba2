#include "base/utf8.h"
#include "gateway/hooks.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>
#include <string_view>

#include "gateway/json_limits.h"
#include "gateway/record_action.h"
#include "gateway/routes.h"
#include "gateway/session_roots.h"
#include "rules/command_risk.h"
#include "rules/masking.h"
#include "rules/path_risk.h"
#include "rules/risk_assessment.h"
#include "store/agent_log.h"

namespace quillfen {
namespace {

using nlohmann::json;

std::optional<std::string> cwd_argument(const json& payload);

// The value at a path of object members, or null when any step is missing
// or not an object.
const json* member_at(const json& value, std::initializer_list<const char*> path) {
  const json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> text_at(const json& value, std::initializer_list<const char*> path) {
  const json* at = member_at(value, path);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

bool is_recorded_event(const std::optional<std::string>& event) {
  return event && (*event == "PostToolUse" || *event == "PostToolUseFailure");
}

bool is_recorded_tool(const std::optional<std::string>& tool) {
  if (!tool) return false;
  for (std::string_view known : {"Bash", "Read", "Write", "Edit", "MultiEdit"}) {
    if (*tool == known) return true;
  }
  return false;
}

HttpResponse server_error(std::string_view text) {
  return failure_response(500, "Internal Server Error", text);
}

// How far past the cut the output is masked before it is cut: far enough
// for a token or a quoted value that the cut would split to be masked as a
// whole rather than leave its first part in the clear, yet bounded however
// long the output is.
constexpr std::size_t kMaskedPastTheCut = 4096;

// The output as it is stored: masked, then cut. Masking first keeps the cut
// from splitting a secret into a piece too short for its rule to find; the
// assessment still sees the cut output as the agent sent it.
std::optional<std::string> stored_tool_output(const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  const std::string head(utf8::prefix(*output, kLogOutputLimit + kMaskedPastTheCut));
  return truncate_log_output(mask_secrets(head));
}

// stdout, then stderr, then the event's error on a line of its own.
std::optional<std::string> bash_output(const json& payload) {
  std::string output;
  if (auto out = text_at(payload, {"tool_response", "stdout"})) output += *out;
  if (auto err = text_at(payload, {"tool_response", "stderr"})) output += *err;
  if (auto error = text_at(payload, {"error"})) {
    if (!output.empty()) output += "\n";
    output += *error;
  }
  if (utf8::trim(output).empty()) return std::nullopt;
  return output;
}

// A notebook's text: the source of every cell, one cell after the other on
// lines of their own. A source is a text or a list of lines, which the
// notebook format writes with their line breaks; a line without one still
// gets its own line, so that no two lines run together.
std::optional<std::string> notebook_text(const json& response) {
  const json* cells = member_at(response, {"file", "cells"});
  if (cells == nullptr || !cells->is_array()) return std::nullopt;
  std::string text;
  bool first_cell = true;
  for (const json& cell : *cells) {
    const json* source = member_at(cell, {"source"});
    if (source == nullptr || !(source->is_string() || source->is_array())) continue;
    if (!first_cell) text += "\n";
    first_cell = false;
    if (source->is_string()) {
      text += source->get_ref<const std::string&>();
      continue;
    }
    bool first_line = true;
    for (const json& line : *source) {
      if (!line.is_string()) continue;
      if (!first_line && !text.empty() && text.back() != '\n') text += "\n";
      first_line = false;
      text += line.get_ref<const std::string&>();
    }
  }
  return text;
}

// What an image read is stored as: its description without the picture,
// whose base64 text says nothing to a reader and fills the row.
std::string image_description(json response) {
  response.erase("base64");
  auto file = response.find("file");
  if (file != response.end() && file->is_object()) file->erase("base64");
  return compact_json(response);
}

// The text the Read tool gave back. Claude Code puts a text file's lines
// under file.content and a notebook's cells under file.cells; an image
// keeps only its description. The compact JSON of anything else is the last
// resort, since its line breaks become escapes that the per-line masking
// of assignments cannot see.
std::optional<std::string> read_output(const json& payload) {
  const json* response = member_at(payload, {"tool_response"});
  if (response == nullptr) return std::nullopt;
  if (response->is_string()) return response->get<std::string>();
  if (auto content = text_at(*response, {"content"})) return content;
  if (auto content = text_at(*response, {"file", "content"})) return content;
  if (auto notebook = notebook_text(*response)) return notebook;
  if (text_at(*response, {"type"}) == "image") return image_description(*response);
  return compact_json(*response);
}

WorkspaceRoot root_view(const std::optional<std::string>& root) {
  return root ? WorkspaceRoot(*root) : std::nullopt;
}

OptionalText text_view(const std::optional<std::string>& text) {
  return text ? OptionalText(*text) : std::nullopt;
}

// The project root of the call: the folder its session was first seen in,
// so that a `cd` in the Bash tool does not move the project (see
// session_roots.h); a call without a session id has only its own cwd, and
// one without a cwd has no project root.
std::optional<std::string> project_root_of_call(const json& payload) {
  std::optional<std::string> cwd = cwd_argument(payload);
  std::optional<std::string> session = text_at(payload, {"session_id"});
  if (!cwd || !session) return cwd;
  return session_project_root(*session, *cwd);
}

// A character that may stand before or after a whole path in a command.
bool is_path_boundary(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '`' ||
         c == ';' || c == ',' || c == ')' || c == '(' || c == '|' || c == '&' || c == '<' ||
         c == '>' || c == '=';
}

// The command as the assessment sees it. The shell ran it in the call's
// `cwd`, which after a `cd` is not the project root, while the rules join
// a relative path to the root they are given: a relative path token is
// therefore first resolved against the call's `cwd` and given to them whole,
// so that "../x.py" run in "proj/sub" is tested as "proj/x.py" against the
// workspace. The stored command stays as the agent sent it.
std::string command_as_run(const std::string& command, const std::optional<std::string>& cwd,
                           const std::optional<std::string>& root) {
  if (!cwd || !root || normalize_path_text(*cwd) == normalize_path_text(*root)) return command;
  std::set<std::string, std::less<>> relative;
  for (const std::string& token : path_like_tokens(command)) {
    if (token.empty() || is_absolute_path_text(token) || token[0] == '~') continue;
    relative.insert(token);
  }
  if (relative.empty()) return command;
  // One pass over the words between boundaries, each looked up once, so a
  // long command with many paths costs no more than reading it.
  std::string as_run;
  as_run.reserve(command.size());
  for (std::size_t i = 0; i < command.size();) {
    if (is_path_boundary(command[i])) {
      as_run += command[i++];
      continue;
    }
    std::size_t end = i;
    while (end < command.size() && !is_path_boundary(command[end])) ++end;
    const std::string_view word(command.data() + i, end - i);
    std::string resolved;
    if (relative.find(word) != relative.end()) resolved = resolve_against_root(word, *cwd);
    // A resolved path that would split into several words is left as it was.
    if (resolved.empty() || std::any_of(resolved.begin(), resolved.end(), is_path_boundary)) {
      as_run.append(word);
    } else {
      as_run += resolved;
    }
    i = end;
  }
  return as_run;
}

// The payload's cwd, trimmed, when it is a string that is not blank.
std::optional<std::string> cwd_argument(const json& payload) {
  std::optional<std::string> cwd = text_at(payload, {"cwd"});
  if (!cwd) return std::nullopt;
  std::string trimmed = std::string(utf8::trim(*cwd));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

HttpResponse handle_claude_hook(const HttpRequest& request, const McpServerContext& context) {
  std::optional<json> payload = parse_json_body(request.body);
  if (!payload) return failure_response(400, "Bad Request", "Invalid Claude hook payload");
  std::optional<std::string> event = text_at(*payload, {"hook_event_name"});
  std::optional<std::string> tool = text_at(*payload, {"tool_name"});
  // Every call counts for its session's folder, the prompt that starts a
  // session (sent before any tool runs) above all.
  std::optional<std::string> root = project_root_of_call(*payload);
  if (!is_recorded_event(event) || !is_recorded_tool(tool)) {
    return json_response(202, "Accepted", success_envelope(nullptr));
  }

  NewAgentLog action;
  action.agent_name = "Claude";
  if (root) action.project_root = *root;
  // The assessment sees the output cut, as the agent sent it; the row stores
  // it masked before the cut (stored_tool_output).
  std::optional<std::string> seen_output;
  std::string path;
  AssessAction assess;
  if (*tool == "Bash") {
    std::string command =
        std::string(utf8::trim(text_at(*payload, {"tool_input", "command"}).value_or("")));
    if (command.empty()) return server_error("Missing Bash command");
    const std::optional<std::string> output = bash_output(*payload);
    seen_output = truncate_log_output(output);
    action.command = std::move(command);
    action.output = stored_tool_output(output);
    action.action_type = ActionType::kShellExecute;
    assess = [&](const NewAgentLog& read) {
      return assess_shell_execution_risk(
          command_as_run(*read.command, cwd_argument(*payload), root), text_view(seen_output),
          root_view(root));
    };
  } else if (*tool == "Read") {
    // A file_path of any type hides path; only a string one is used.
    const json* file_path = member_at(*payload, {"tool_input", "file_path"});
    path = file_path != nullptr
               ? (file_path->is_string() ? file_path->get<std::string>() : std::string())
               : text_at(*payload, {"tool_input", "path"}).value_or("");
    path = std::string(utf8::trim(path));
    if (path.empty()) return server_error("Missing Read path");
    const std::optional<std::string> output = read_output(*payload);
    seen_output = truncate_log_output(output);
    action.command = "read_file: " + path + " reason: Claude Read hook";
    action.output = stored_tool_output(output);
    action.action_type = ActionType::kReadFile;
    assess = [&](const NewAgentLog&) {
      return assess_file_read_risk(path, root_view(root), std::nullopt, "Claude Read hook",
                                   text_view(seen_output));
    };
  } else {
    path = std::string(utf8::trim(text_at(*payload, {"tool_input", "file_path"}).value_or("")));
    if (path.empty()) return server_error("Missing " + *tool + " file_path");
    action.command = std::string(*tool == "Write" ? "write_file" : "edit_file") + ": " + path;
    action.action_type = ActionType::kReadFile;
    assess = [&](const NewAgentLog&) {
      return assess_file_read_risk(path, root_view(root), std::nullopt, "Claude " + *tool + " hook",
                                   std::nullopt);
    };
  }

  Result<AgentLog> row = record_action(context, std::move(action), assess);
  if (!row.ok()) return server_error(row.error());
  return json_response(201, "Created", success_envelope({{"id", row.value().id}}));
}

void prepare_intake_rules() {
  // A command that reads a file, and content and a path that reach the
  // content and path rules: every rule set is searched once.
  const std::string output = "password=hunter2\nexport API_KEY=0123456789abcdef\nplain text\n";
  (void)assess_shell_execution_risk("cat notes.txt && rm -rf build", output, "/home/u/p");
  (void)assess_file_read_risk("/home/u/p/.env", "/home/u/p", std::nullopt, std::nullopt, output);
  (void)mask_secrets(std::optional<std::string>(output));
}

}  // namespace quillfen
