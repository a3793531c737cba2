// Where the program keeps its files.
//
// The data home folder ".quillfen" in the user's home folder holds the event
// store (logs.db) and the debug log (mcp_debug.log). The app data directory
// is the per-application folder that holds settings.json and serves as the
// agent gateway's project root. Both are only computed here; the code that
// writes into them creates them.
#ifndef QUILLFEN_CORE_DATA_HOME_H
#define QUILLFEN_CORE_DATA_HOME_H

#include <filesystem>

#include "core/result.h"

namespace quillfen {

// The application identifier, also the name of the app data directory.
inline constexpr const char* kAppIdentifier = "dev.brantock.quillfen";

// The home folder (USERPROFILE, else HOME) joined with ".quillfen". The
// value is used as given: an empty USERPROFILE yields the relative path
// ".quillfen". Fails with "Cannot determine home directory".
Result<std::filesystem::path> data_home_dir();

// The per-application folder: the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) joined with the application identifier.
// It holds settings.json and is the gateway's project root. app_config_dir
// fails with the bare cause; app_data_dir with
// "Failed to get app data dir: " followed by the cause.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_data_dir();

}  // namespace quillfen

#endif  // QUILLFEN_CORE_DATA_HOME_H
