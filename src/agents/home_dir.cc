/*
 * Finds the home folder from HOME, taking an empty value as unset, and otherwise from the passwd
 * entry of the real user ID.
 */
#include "agents/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os_error.h"

namespace quillfen {

Result<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to name; either size is only a first guess, doubled
  // below while the entry does not fit.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) return fail(os_error_text(error));
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return fail("HOME is not set and the user database names no home folder");
  }
  // pw_dir points into buffer, so the path must copy it before returning.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace quillfen
