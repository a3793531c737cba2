/*
 * Reads environment variables and settles an agent's folder from a variable, the home folder and a
 * default name.
 */
#include "agents/setup_env.h"

#include <cstdlib>

namespace quillfen {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> agent_config_dir(const AgentSetupEnv& env, const char* variable,
                                               const char* default_name) {
  std::optional<std::string> named = env.env(variable);
  if (named && !named->empty() && std::filesystem::path(*named).is_absolute()) {
    return std::filesystem::path(*named);
  }
  // Asked for only now, so an absolute path works without a home folder. With home /home/u,
  // "work/codex" gives /home/u/work/codex.
  Result<std::filesystem::path> home = env.home_dir();
  if (!home.ok()) return fail("Failed to get home dir: " + home.error());
  if (named && !named->empty()) return home.value() / *named;
  return home.value() / default_name;
}

}  // namespace quillfen
