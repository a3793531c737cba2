/*
 * Merges the port into config.toml and the logging rules into AGENTS.md, or tests both files
 * without writing. Set-up and check both take their paths from codex_paths, so with the same env
 * they look at the same files. The set-up merges each file in memory and writes it only if the
 * merge reports a change; config.toml comes first, and a failure there ends the run before
 * AGENTS.md is touched.
 */
#include "agents/codex_setup.h"

#include <filesystem>
#include <optional>

#include "agents/agent_file.h"
#include "agents/codex_config.h"
#include "agents/rules_section.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

struct CodexPaths {
  fs::path config;
  fs::path agents;
};

// The Codex CLI reads both files from $CODEX_HOME when it is set, else
// from ~/.codex.
Result<CodexPaths> codex_paths(const AgentSetupEnv& env) {
  Result<fs::path> dir = agent_config_dir(env, kCodexHomeVariable, ".codex");
  if (!dir.ok()) return fail(dir.error());
  return CodexPaths{dir.value() / "config.toml", dir.value() / "AGENTS.md"};
}

// For the answer only; file access keeps the fs::path. A POSIX path may hold bytes that are not
// UTF-8, and nlohmann's dump() throws on those by default.
std::string path_text(const fs::path& path) { return utf8::sanitize(path.string()); }

}  // namespace

Result<CodexSetupResult> setup_codex_connection(std::uint16_t port, std::string_view logging_rules,
                                                const AgentSetupEnv& env) {
  Result<CodexPaths> paths = codex_paths(env);
  if (!paths.ok()) return fail(paths.error());
  const CodexPaths& p = paths.value();
  CodexSetupResult result{path_text(p.config), path_text(p.agents), false, false};

  Result<std::optional<std::string>> config = read_agent_file(p.config);
  if (!config.ok()) return fail("Failed to read Codex config: " + config.error());
  // A missing file arrives here as an empty optional and is merged as empty text; a failed read
  // has already returned, so it cannot pass for an empty file.
  Result<MergedText> merging = merge_codex_config(config.value().value_or(""), port);
  if (!merging.ok()) return fail("Failed to write Codex config: " + merging.error());
  const MergedText& merged = merging.value();
  if (merged.changed) {
    if (Status made = create_agent_dir(p.config.parent_path()); !made.ok()) {
      return fail("Failed to create Codex config dir: " + made.error());
    }
    if (Status written = write_agent_file(p.config, merged.text); !written.ok()) {
      return fail("Failed to write Codex config: " + written.error());
    }
    result.config_updated = true;
  }

  // Its messages already name the failed step, so they are passed on without a prefix.
  Result<bool> agents = write_rules_file(p.agents, logging_rules);
  if (!agents.ok()) return fail(agents.error());
  result.agents_updated = agents.value();
  return result;
}

Result<CodexSetupStatus> check_codex_connection_setup(std::uint16_t port,
                                                      std::string_view logging_rules,
                                                      const AgentSetupEnv& env) {
  Result<CodexPaths> paths = codex_paths(env);
  if (!paths.ok()) return fail(paths.error());
  const CodexPaths& p = paths.value();
  CodexSetupStatus status;
  Result<std::optional<std::string>> config = read_agent_file(p.config);
  status.config_ready = config.ok() && config.value() && codex_config_ready(*config.value(), port);
  status.agents_ready = rules_file_is_current(p.agents, logging_rules);
  // With an error_code, exists() reports trouble as false instead of throwing. One file in place
  // is enough for "outdated": a ready config.toml without AGENTS.md gives that, not "missing".
  std::error_code error;
  if (status.config_ready && status.agents_ready) {
    status.state = "ready";
  } else if (fs::exists(p.config, error) || fs::exists(p.agents, error)) {
    status.state = "outdated";
  } else {
    status.state = "missing";
  }
  return status;
}

nlohmann::ordered_json to_json(const CodexSetupResult& result) {
  return {{"config_path", result.config_path},
          {"agents_path", result.agents_path},
          {"config_updated", result.config_updated},
          {"agents_updated", result.agents_updated}};
}

nlohmann::ordered_json to_json(const CodexSetupStatus& status) {
  return {{"state", status.state},
          {"config_ready", status.config_ready},
          {"agents_ready", status.agents_ready}};
}

}  // namespace quillfen
