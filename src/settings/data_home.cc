#include "settings/data_home.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/user_folders.h"

namespace quillfen {
namespace {

// The application identifier, also the name of the app data directory.
constexpr const char* kAppIdentifier = "dev.brantock.quillfen";

}  // namespace

Result<std::filesystem::path> data_home_dir() {
  Result<std::filesystem::path> home = user_home_dir(HomeRule::kProfileVariables);
  if (!home.ok()) return fail("Cannot determine home directory");
  // operator/ inserts a separator unless the folder already ends with one,
  // and leaves an empty folder as the bare relative name.
  return home.value() / ".quillfen";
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
  Result<std::filesystem::path> config = user_config_dir();
  if (!config.ok()) return fail("Cannot determine home directory");
  return config.value() / kAppIdentifier;
}

Result<std::filesystem::path> app_data_dir() {
  auto dir = app_config_dir();
  if (!dir.ok()) return fail("Failed to get app data dir: " + dir.error());
  return dir;
}

}  // namespace quillfen
