// The user's home folder, under which the agents keep their own folders
// (.claude, .codex). It is the desktop's idea of home: HOME, else the
// account's entry in the user database.
#ifndef QUILLFEN_AGENTS_HOME_DIR_H
#define QUILLFEN_AGENTS_HOME_DIR_H

#include <filesystem>
#include <functional>

#include "base/result.h"

namespace quillfen {

// Fails with a text that says why no home folder could be found.
Result<std::filesystem::path> user_home_dir();

// Where the set-up operations take the home folder from; tests hand in a
// temporary folder.
using HomeDirResolver = std::function<Result<std::filesystem::path>()>;

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_HOME_DIR_H
