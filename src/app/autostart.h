// Starting the program when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quillfen.desktop (default ~/.config/...), whose
// Exec line starts this executable with "--background".
#ifndef QUILLFEN_APP_AUTOSTART_H
#define QUILLFEN_APP_AUTOSTART_H

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// One argument of an Exec line, quoted as the Desktop Entry Specification
// requires: in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a
// backslash, "%" doubled, and the whole then escaped as a string value
// (backslashes doubled, line ends as \n).
std::string desktop_exec_argument(std::string_view argument);

// The entry's text for an executable path.
std::string autostart_entry_text(std::string_view executable);

// The entry's place; fails when there is no home folder.
Result<std::filesystem::path> autostart_entry_path();

// Writes the entry for the executable that `executable` reports (true) or
// removes it (false); a missing entry or folder is nothing to remove.
Status sync_autostart_entry_at(const std::filesystem::path& entry, bool enabled,
                               const std::function<Result<std::string>()>& executable);

// The same at autostart_entry_path, for the running executable.
Status sync_autostart_entry(bool enabled);

}  // namespace quillfen

#endif  // QUILLFEN_APP_AUTOSTART_H
