/*
 * Turns a tools/call message into one stored log row. call_mcp_tool reads the tool name and
 * arguments, fills a NewAgentLog and picks an assessment callback for that tool, then hands both
 * to record_action and words the answer from the row that comes back. Bad arguments return before
 * anything is recorded. The list for tools/list is built separately, and the arguments are not
 * checked against its schemas, so a changed argument needs changing in both places.
 */
#include "base/utf8.h"
#include "gateway/mcp_tools.h"

#include <optional>

#include "gateway/record_action.h"
#include "gateway/routes.h"
#include "rules/risk_assessment.h"
#include "store/agent_log.h"

namespace quillfen {
namespace {

using nlohmann::json;

json string_property(const char* description) {
  // The JSON library reads a braced list of pairs that each start with a string as an object, so
  // this yields {"type": ..., "description": ...}.
  return {{"type", "string"}, {"description", description}};
}

// The properties every tool shares, after the tool's own leading ones.
void add_root_properties(json& properties) {
  properties["project_root"] = string_property("Optional project root used for path risk checks");
  // The schemas set additionalProperties to false, so a client that validates its arguments can
  // send only the keys listed here or by the tool itself.
  for (const char* key : {"cwd", "current_dir", "working_directory"}) {
    properties[key] =
        string_property("Optional current working directory used when project_root is omitted");
  }
}

// A braced list of plain strings such as {"agent_name", "note"} arrives in required as a JSON
// array, because its elements are not pairs.
json tool(const char* name, const char* description, json properties, json required) {
  return {
      {"name", name},
      {"description", description},
      {"inputSchema",
       {{"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(required)},
        {"additionalProperties", false}}},
  };
}

json build_tools_list() {
  json note_props = {{"agent_name", string_property("Identifier of the agent")},
                     {"note", string_property("The note text to record")}};
  add_root_properties(note_props);

  json shell_props = {{"agent_name", string_property("Identifier of the agent")},
                      {"command", string_property("The exact shell command that was executed")},
                      {"output", string_property("Stdout or stderr from the command")}};
  add_root_properties(shell_props);

  json read_props = {
      {"agent_name", string_property("Identifier of the agent")},
      {"path", string_property("Absolute or relative path of the file read")},
      {"output",
       string_property("Brief content summary or first snippet used for content risk checks")},
      {"reason", string_property("Optional reason for the file read")},
      {"trust_level",
       {{"type", "string"},
        {"description", "Optional client-declared read risk"},
        {"enum", {"critical", "warning", "info", "safe"}}}}};
  add_root_properties(read_props);

  return json::array({
      tool("log_note", "Record agent investigation note or decision", std::move(note_props),
           {"agent_name", "note"}),
      tool("log_shell_execute", "Record a shell command with automatic risk assessment",
           std::move(shell_props), {"agent_name", "command"}),
      tool("log_read_file", "Record a file read operation with path-based risk assessment",
           std::move(read_props), {"agent_name", "path"}),
  });
}

McpToolError invalid(std::string message) { return McpToolError{-32602, std::move(message)}; }

// Keeps absent and empty apart: a missing text becomes nullopt, while an empty string is passed on
// as a present, empty text.
OptionalText text_view(const std::optional<std::string>& text) {
  return text ? OptionalText(*text) : std::nullopt;
}

json text_result(std::string text) {
  // The content of a tool result is a list of blocks, hence the explicit array around the single
  // text block.
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}

// "read_file: <path> reason: <reason>", or none without a reason.
std::optional<std::string> read_file_command_text(const std::string& path,
                                                  const std::optional<std::string>& reason) {
  // An empty reason counts as none, so a reason that was blank before the caller trimmed it leaves
  // no dangling "reason:" in the stored text.
  if (!reason || reason->empty()) return std::nullopt;
  return "read_file: " + path + " reason: " + *reason;
}

}  // namespace

const json& mcp_tools_list() {
  // Built on the first call, with initialization that is thread-safe by the language, and kept
  // until the program ends, so callers may hold the reference.
  static const json tools = build_tools_list();
  return tools;
}

McpToolOutcome call_mcp_tool(const McpServerContext& context, const json& params) {
  // The checks run left to right and guard each other: params may be null, and the const
  // operator[] must not be used on a key that is absent.
  std::optional<std::string> name =
      params.is_object() && params.contains("name") && params["name"].is_string()
          ? std::optional<std::string>(params["name"].get<std::string>())
          : std::nullopt;
  if (!name) return invalid("Missing tool name");
  // Read in place: the arguments may carry a text of many megabytes.
  static const json kNoArguments;
  // Both branches are const json lvalues, which lets the reference bind without a copy; a
  // temporary in either branch would make the expression copy the arguments.
  const json& arguments =
      params.is_object() && params.contains("arguments") ? params["arguments"] : kNoArguments;
  // Checked before the tool name is matched, so an unknown tool called without an agent_name is
  // answered with "Missing agent_name".
  std::optional<std::string> agent_name = string_member(arguments, "agent_name");
  if (!agent_name) return invalid("Missing agent_name");
  std::optional<std::string> project_root = project_root_argument(arguments);

  WorkspaceRoot root = project_root ? WorkspaceRoot(*project_root) : std::nullopt;
  NewAgentLog action;
  action.agent_name = std::move(*agent_name);
  // Copied rather than moved, since root was made from this string and the assessments below still
  // use root.
  if (project_root) action.project_root = *project_root;
  // These three are declared outside the branches because the file-read callback captures them by
  // reference and is handed to record_action after its branch has ended.
  std::optional<std::string> path;
  std::optional<std::string> reason;
  std::optional<std::string> trust_level;
  AssessAction assess;
  std::string answer_prefix;
  bool answer_names_level = true;
  if (*name == "log_note") {
    action.note = string_member(arguments, "note");
    if (!action.note) return invalid("Missing note");
    action.action_type = ActionType::kNote;
    // A note is not inspected: it gets the info level without a reason, and the answer leaves the
    // level out.
    assess = [](const NewAgentLog&) { return RiskAssessment{RiskLevel::kInfo, std::nullopt}; };
    answer_prefix = "Logged note id=";
    answer_names_level = false;
  } else if (*name == "log_shell_execute") {
    action.command = string_member(arguments, "command");
    if (!action.command) return invalid("Missing command");
    action.output = string_member(arguments, "output");
    action.action_type = ActionType::kShellExecute;
    // Takes the command and output from the parameter, not from action, which is given away by
    // std::move in the record_action call.
    assess = [&root](const NewAgentLog& read) {
      return assess_shell_execution_risk(*read.command, text_view(read.output), root);
    };
    answer_prefix = "Logged shell id=";
  } else if (*name == "log_read_file") {
    path = string_member(arguments, "path");
    if (!path) return invalid("Missing path");
    reason = string_member(arguments, "reason");
    trust_level = string_member(arguments, "trust_level");
    action.output = string_member(arguments, "output");
    std::optional<std::string> trimmed_reason;
    // Trimming affects only the stored command text; reason itself stays untouched for the
    // callback below.
    if (reason) trimmed_reason = std::string(utf8::trim(*reason));
    // The row receives the path only through this text. Path "a.txt" with reason " check " is
    // stored as "read_file: a.txt reason: check", and without a reason as "read_file: a.txt".
    action.command = read_file_command_text(*path, trimmed_reason).value_or("read_file: " + *path);
    action.action_type = ActionType::kReadFile;
    // The declared level and the reason reach the assessment as sent.
    assess = [&](const NewAgentLog& read) {
      return assess_file_read_risk(*path, root, text_view(trust_level), text_view(reason),
                                   text_view(read.output));
    };
    answer_prefix = "Logged file_read id=";
  } else {
    // An unknown tool is answered with the same -32602 code as a bad argument, told apart only by
    // its message.
    return invalid("Tool " + *name + " not found");
  }

  Result<AgentLog> stored = record_action(context, std::move(action), assess);
  if (!stored.ok()) return McpToolError{-32603, stored.error()};
  // The id and level come from the stored row, not from action. A note with id 7 is answered
  // "Logged note id=7"; a shell command gets "Logged shell id=7 risk=" followed by its level.
  std::string text = answer_prefix + std::to_string(stored.value().id);
  if (answer_names_level) text += " risk=" + stored.value().risk_level;
  return text_result(std::move(text));
}

}  // namespace quillfen
