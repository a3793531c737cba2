// The user's home folder and configuration folder, found from the
// environment and the user database. Two uses find home by different rules,
// so the caller names the rule it needs.
#ifndef QUILLFEN_BASE_USER_FOLDERS_H
#define QUILLFEN_BASE_USER_FOLDERS_H

#include <filesystem>

#include "base/result.h"

namespace quillfen {

enum class HomeRule {
  // The desktop shell's idea of home, where the agents keep their folders
  // (.claude, .codex) and under which the configuration folder lies: HOME
  // when it is set, not empty and valid UTF-8 text, else the account's
  // entry in the user database.
  kDesktopShell,
  // The data home's rule: USERPROFILE, else HOME, each taken when it is set
  // and valid UTF-8 text. The value is used as given, so an empty one is
  // the empty (relative) path.
  kProfileVariables,
};

// Fails with a text that says why no home folder could be found.
Result<std::filesystem::path> user_home_dir(HomeRule rule);

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute
// path in valid UTF-8 text (a relative one is invalid by the base-directory
// rules and ignored), else .config in the desktop shell's home folder.
// Fails with user_home_dir's text.
Result<std::filesystem::path> user_config_dir();

}  // namespace quillfen

#endif  // QUILLFEN_BASE_USER_FOLDERS_H
