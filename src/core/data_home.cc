#include "core/data_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace quillfen {
namespace {

// The variable's value when it is set and valid UTF-8 text; an empty value
// counts as set.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (utf8::sanitize(text) != text) return std::nullopt;
  return text;
}

// The home folder as the platform's path resolver finds it: HOME when it is
// set and not empty, else the password database entry of the user.
std::optional<std::string> resolver_home_dir() {
  if (auto home = unicode_env("HOME"); home && !home->empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> data_home_dir() {
  std::optional<std::string> home = unicode_env("USERPROFILE");
  if (!home) home = unicode_env("HOME");
  if (!home) return fail("Cannot determine home directory");
  // operator/ inserts a separator unless the folder already ends with one,
  // and leaves an empty folder as the bare relative name.
  return std::filesystem::path(*home) / ".quillfen";
}

Result<std::filesystem::path> app_config_dir() {
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is
  // ignored, as every conforming resolver does.
  std::filesystem::path config;
  if (auto xdg = unicode_env("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = resolver_home_dir()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return fail("Cannot determine home directory");
  }
  return config / kAppIdentifier;
}

Result<std::filesystem::path> app_data_dir() {
  auto dir = app_config_dir();
  if (!dir.ok()) return fail("Failed to get app data dir: " + dir.error());
  return dir;
}

}  // namespace quillfen
