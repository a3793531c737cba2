#include "agents/claude_setup.h"

#include <optional>

#include "agents/agent_file.h"
#include "agents/claude_hooks.h"
#include "agents/rules_section.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

using nlohmann::json;

Result<std::filesystem::path> home_folder(const AgentSetupEnv& env) {
  Result<std::filesystem::path> home = env.home_dir();
  if (!home.ok()) return fail("Failed to get home dir: " + home.error());
  return home;
}

// Claude Code reads its settings and its memory file from
// $CLAUDE_CONFIG_DIR when it is set, else from ~/.claude; its "mcp add"
// writes its registration there too (the tool inherits the variable).
struct ClaudePaths {
  std::filesystem::path home;  // where the tool runs
  std::filesystem::path settings;
  std::filesystem::path memory;
};

// The folder of Claude Code's settings.json and CLAUDE.md: the one that
// CLAUDE_CONFIG_DIR names, else home/.claude.
Result<std::filesystem::path> claude_config_dir(const AgentSetupEnv& env) {
  return agent_config_dir(env, kClaudeConfigDirVariable, ".claude");
}

Result<ClaudePaths> claude_paths(const AgentSetupEnv& env) {
  Result<std::filesystem::path> home = home_folder(env);
  if (!home.ok()) return fail(home.error());
  Result<std::filesystem::path> dir = claude_config_dir(env);
  if (!dir.ok()) return fail(dir.error());
  return ClaudePaths{home.value(), dir.value() / "settings.json", dir.value() / "CLAUDE.md"};
}

// The parsed settings, an empty object when the file is missing or blank.
Result<json> read_claude_settings(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = read_agent_file(path);
  if (!text.ok()) return fail("Failed to read Claude Code settings: " + text.error());
  if (!text.value() || utf8::trim(*text.value()).empty()) return json::object();
  json settings;
  try {
    settings = json::parse(*text.value());
  } catch (const json::exception& e) {
    return fail(std::string("Failed to parse Claude Code settings: ") + e.what());
  }
  // Merging into anything else would throw the file's content away.
  if (!settings.is_object()) {
    return fail("Failed to parse Claude Code settings: the settings are not a JSON object");
  }
  return settings;
}

// Every call of the tool runs in the home folder: it also keeps entries per
// project folder, and the check must see the same ones wherever the
// program was started.
Result<bool> registered_in(const std::filesystem::path& home, std::uint16_t port,
                           const AgentSetupEnv& env) {
  Result<ClaudeCliOutput> shown =
      run_claude_cli({"mcp", "get", "quillfen"}, env.cli_time_limit, home);
  if (!shown.ok()) return fail(shown.error());
  if (shown.value().exit_code != 0) return false;
  return claude_cli_output_text(shown.value()).find(claude_mcp_url(port)) != std::string::npos;
}

}  // namespace

std::string claude_mcp_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

Result<ClaudeSetupResult> run_claude_setup(std::uint16_t port, std::string_view logging_rules,
                                           const AgentSetupEnv& env) {
  Result<ClaudePaths> paths = claude_paths(env);
  if (!paths.ok()) return fail(paths.error());
  const std::filesystem::path& home = paths.value().home;
  // An earlier registration may name another port; "add" refuses a name
  // that exists, so it goes first, and whether it was there is no matter.
  // Only the user scope is ours: without a scope the tool refuses when the
  // folder it runs in also has a project-scope entry of the name.
  (void)run_claude_cli({"mcp", "remove", "--scope", "user", "quillfen"}, env.cli_time_limit, home);
  Result<ClaudeCliOutput> added = run_claude_cli(
      {"mcp", "add", "--transport", "http", "--scope", "user", "quillfen", claude_mcp_url(port)},
      env.cli_time_limit, home);
  if (!added.ok()) return fail(added.error());
  if (added.value().exit_code != 0) {
    Result<bool> registered = registered_in(home, port, env);
    if (!registered.ok() || !registered.value()) {
      return fail("Failed to update Claude Code MCP server: " +
                  claude_cli_output_text(added.value()));
    }
  }

  ClaudeSetupResult result;
  result.mcp_updated = true;
  Result<bool> memory = write_rules_file(paths.value().memory, logging_rules);
  if (!memory.ok()) return fail(memory.error());
  result.memory_updated = memory.value();

  const std::filesystem::path& path = paths.value().settings;
  Result<json> settings = read_claude_settings(path);
  if (!settings.ok()) return fail(settings.error());
  bool changed = false;
  for (std::string_view event : kClaudeHookEvents) {
    changed = merge_claude_hooks(settings.value(), event, port) || changed;
  }
  changed = merge_claude_prompt_hook(settings.value(), port) || changed;
  result.hook_updated = changed;
  if (!changed) return result;

  if (Status made = create_agent_dir(path.parent_path()); !made.ok()) {
    return fail("Failed to create Claude Code settings dir: " + made.error());
  }
  std::string text;
  try {
    text = settings.value().dump(2);
  } catch (const json::exception& e) {
    return fail(std::string("Failed to serialize Claude Code settings: ") + e.what());
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  if (Status written = write_agent_file(path, text); !written.ok()) {
    return fail("Failed to write Claude Code settings: " + written.error());
  }
  return result;
}

Result<ClaudeSetupStatus> run_claude_setup_check(std::uint16_t port, std::string_view logging_rules,
                                                 const AgentSetupEnv& env) {
  Result<ClaudePaths> paths = claude_paths(env);
  if (!paths.ok()) return fail(paths.error());
  Result<bool> registered = registered_in(paths.value().home, port, env);
  if (!registered.ok()) return fail(registered.error());

  ClaudeSetupStatus status;
  status.mcp_ready = registered.value();
  const std::filesystem::path& memory = paths.value().memory;
  status.memory_ready = rules_file_is_current(memory, logging_rules);
  Result<std::optional<std::string>> text = read_agent_file(paths.value().settings);
  if (text.ok() && text.value()) {
    json settings = json::parse(*text.value(), nullptr, false);
    status.hook_ready = !settings.is_discarded() &&
                        claude_hooks_complete(settings, kClaudeHookEvents[0], port) &&
                        claude_hooks_complete(settings, kClaudeHookEvents[1], port) &&
                        claude_prompt_hook_complete(settings, port);
  }
  // Ready only when all three are in place: the registration alone records
  // nothing of the tools the hooks report, and a page saying all is well
  // would not offer the set-up that repairs it.
  std::error_code error;
  if (status.mcp_ready && status.memory_ready && status.hook_ready) {
    status.state = "ready";
  } else if (status.mcp_ready || status.hook_ready || std::filesystem::exists(memory, error)) {
    status.state = "outdated";
  } else {
    status.state = "missing";
  }
  return status;
}

nlohmann::ordered_json to_json(const ClaudeSetupResult& result) {
  return {{"mcp_updated", result.mcp_updated},
          {"memory_updated", result.memory_updated},
          {"hook_updated", result.hook_updated}};
}

nlohmann::ordered_json to_json(const ClaudeSetupStatus& status) {
  return {{"state", status.state},
          {"mcp_ready", status.mcp_ready},
          {"memory_ready", status.memory_ready},
          {"hook_ready", status.hook_ready}};
}

}  // namespace quillfen
