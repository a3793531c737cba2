/*
 * Resolves folders by trying environment variables first and, for the desktop shell's rule, the
 * user database last. text_env filters each variable, user_home_dir picks the sources by rule, and
 * user_config_dir falls back on it when XDG_CONFIG_HOME is unusable. The folders are only
 * computed; nothing here checks that they exist.
 */
#include "base/user_folders.h"

#include <pwd.h>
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
std::optional<std::string> text_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // sanitize changes a text exactly when it holds an ill-formed sequence, so inequality means
  // invalid UTF-8.
  if (utf8::sanitize(text) != text) return std::nullopt;
  return text;
}

Result<std::filesystem::path> account_home_dir() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  // ERANGE means the buffer was too small for the entry's strings, so it doubles, say from 16384
  // to 32768, and the lookup runs again.
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) return fail(os_error_text(error));
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return fail("HOME is not set and the user database names no home folder");
  }
  // pw_dir points into the local buffer, so it is copied into the path before returning.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> user_home_dir(HomeRule rule) {
  if (rule == HomeRule::kProfileVariables) {
    for (const char* name : {"USERPROFILE", "HOME"}) {
      if (std::optional<std::string> home = text_env(name)) return std::filesystem::path(*home);
    }
    return fail("neither USERPROFILE nor HOME is set to UTF-8 text");
  }
  if (auto home = text_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return account_home_dir();
}

Result<std::filesystem::path> user_config_dir() {
  if (auto xdg = text_env("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  Result<std::filesystem::path> home = user_home_dir(HomeRule::kDesktopShell);
  if (!home.ok()) return home;
  return home.value() / ".config";
}

}  // namespace quillfen
