/*
 * Keeps the desktop's start-at-login entry in step with the setting, by writing or removing one
 * file in the user's autostart folder. sync_autostart_entry finds the entry's path and supplies a
 * lookup for the program's own path; sync_autostart_entry_at does the file work on whatever path
 * it is given. The executable path passes through two layers of escaping before it enters the
 * entry.
 */
#include "app/autostart.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "base/os_error.h"
#include "base/user_folders.h"
#include "platform/process.h"

namespace quillfen {
namespace fs = std::filesystem;

std::string desktop_exec_argument(std::string_view argument) {
  // First the quoting rules of the Exec key ...
  std::string quoted = "\"";
  // A percent sign is doubled, since a single one would start a field code in Exec.
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // ... then the escapes of every string value of a desktop entry.
  std::string value;
  // This must run second, because a reader undoes the layers in reverse. A dollar sign becomes \$
  // in the first pass and \\$ in this one; a single backslash ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry_text(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillfen\n"
         "Comment=Records what AI coding agents do\n"
         "Exec=" +
         desktop_exec_argument(executable) +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<fs::path> autostart_entry_path() {
  Result<fs::path> config = user_config_dir();
  if (!config.ok()) return fail("Failed to open startup folder: " + config.error());
  return config.value() / "autostart" / "quillfen.desktop";
}

// executable is called only when enabling, so an entry can be removed even if the program's path
// can't be found.
Status sync_autostart_entry_at(const fs::path& entry, bool enabled,
                               const std::function<Result<std::string>()>& executable) {
  std::error_code ec;
  if (!enabled) {
    // An entry or folder that doesn't exist counts as removed, so disabling twice succeeds.
    if (!fs::remove(entry, ec) && ec && ec != std::errc::no_such_file_or_directory &&
        ec != std::errc::not_a_directory) {
      return fail("Failed to remove startup entry: " + os_error_text(ec));
    }
    return {};
  }
  Result<std::string> exe = executable();
  if (!exe.ok()) return fail(exe.error());
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail("Failed to open startup folder: " + os_error_text(ec));

  // Written whole to a temporary file and renamed over the entry, so the
  // session never reads half an entry.
  fs::path temp = entry;
  // The temporary file sits beside the entry, so the rename stays within one file system; the
  // process id keeps two running processes from sharing it.
  temp += ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << autostart_entry_text(exe.value());
    // Flushing brings a write error, such as a full disk, to light before the check and the
    // rename.
    out.flush();
    if (!out) {
      // Saved first, because removing the file may change errno.
      int code = errno;
      fs::remove(temp, ec);
      return fail("Failed to register startup entry: " + os_error_text(code));
    }
  }
  fs::rename(temp, entry, ec);
  if (ec) {
    // A separate code keeps the cleanup from overwriting the rename's error, which is reported
    // next.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("Failed to register startup entry: " + os_error_text(ec));
  }
  return {};
}

Status sync_autostart_entry(bool enabled) {
  Result<fs::path> entry = autostart_entry_path();
  if (!entry.ok()) return fail(entry.error());
  return sync_autostart_entry_at(entry.value(), enabled, []() -> Result<std::string> {
    int error = 0;
    std::string path = platform::current_executable_path(&error);
    if (path.empty()) {
      return fail("Failed to get current executable path: " + os_error_text(error));
    }
    return path;
  });
}

}  // namespace quillfen
