#include "gateway/mcp_tools.h"

#include <optional>

#include "gateway/routes.h"

namespace quillfen {
namespace {

using nlohmann::json;

json string_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

// The properties every tool shares, after the tool's own leading ones.
void add_root_properties(json& properties) {
  properties["project_root"] = string_property("Optional project root used for path risk checks");
  for (const char* key : {"cwd", "current_dir", "working_directory"}) {
    properties[key] =
        string_property("Optional current working directory used when project_root is omitted");
  }
}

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

  json shell_props = {
      {"agent_name", string_property("Identifier of the agent")},
      {"command", string_property("The exact shell command that was executed")},
      {"output", string_property("Stdout or stderr from the command")}};
  add_root_properties(shell_props);

  json read_props = {
      {"agent_name", string_property("Identifier of the agent")},
      {"path", string_property("Absolute or relative path of the file read")},
      {"output", string_property("Brief content summary or first snippet used for content risk checks")},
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

// The argument when it is a JSON string; any other type counts as missing.
std::optional<std::string> string_argument(const json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

McpToolError invalid(std::string message) { return McpToolError{-32602, std::move(message)}; }

}  // namespace

const json& mcp_tools_list() {
  static const json tools = build_tools_list();
  return tools;
}

McpToolOutcome call_mcp_tool(const McpServerContext& context, const json& params) {
  std::optional<std::string> name =
      params.is_object() && params.contains("name") && params["name"].is_string()
          ? std::optional<std::string>(params["name"].get<std::string>())
          : std::nullopt;
  if (!name) return invalid("Missing tool name");
  const json arguments = params.contains("arguments") ? params["arguments"] : json();
  std::optional<std::string> agent_name = string_argument(arguments, "agent_name");
  if (!agent_name) return invalid("Missing agent_name");
  std::optional<std::string> project_root = project_root_argument(arguments);

  if (*name == "log_note") {
    std::optional<std::string> note = string_argument(arguments, "note");
    if (!note) return invalid("Missing note");
    return McpToolError{-32603, "not available"};
  }
  if (*name == "log_shell_execute") {
    std::optional<std::string> command = string_argument(arguments, "command");
    if (!command) return invalid("Missing command");
    return McpToolError{-32603, "not available"};
  }
  if (*name == "log_read_file") {
    std::optional<std::string> path = string_argument(arguments, "path");
    if (!path) return invalid("Missing path");
    return McpToolError{-32603, "not available"};
  }
  return invalid("Tool " + *name + " not found");
}

}  // namespace quillfen
