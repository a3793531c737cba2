#include "settings/data_home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/utf8.h"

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

Result<std::filesystem::path> prepare_data_home() {
  Result<std::filesystem::path> home = data_home_dir();
  if (!home.ok()) return home;
  const std::filesystem::path& folder = home.value();
  std::error_code code;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), code);
  if (code) return fail(os_error_text(code));
  // Made with its final mode, so that it is never open to others even for
  // a moment; an existing one is tightened below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  if (!std::filesystem::is_directory(folder, code)) {
    return fail(os_error_text(code ? code.value() : ENOTDIR));
  }
  keep_private(folder);
  for (const char* name : {"logs.db", "mcp_debug.log"}) keep_private(folder / name);
  for (const char* name : {"logs.db-wal", "logs.db-shm"}) keep_private_and_writable(folder / name);
  return home;
}

void keep_private(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return;
  if ((info.st_mode & 077) == 0) return;
  (void)::chmod(path.c_str(), info.st_mode & 07700);
}

void keep_private_and_writable(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const mode_t wanted = (info.st_mode & 07700) | S_IRUSR | S_IWUSR;
  if ((info.st_mode & 07777) == wanted) return;
  (void)::chmod(path.c_str(), wanted);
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
