// Where the program keeps its files.
//
// The data home folder ".quillfen" in the user's home folder holds the event
// store (logs.db) and the debug log (mcp_debug.log). The app data directory
// is the per-application folder that holds settings.json and serves as the
// agent gateway's project root. data_home_dir and app_data_dir only compute
// the paths; prepare_data_home also creates the data home folder.
//
// The data home holds recorded commands and file contents, so it is kept to
// its owner: the folder is created with mode 0700, its files with 0600, and
// a looser existing folder or file is tightened when it is prepared.
#ifndef QUILLFEN_SETTINGS_DATA_HOME_H
#define QUILLFEN_SETTINGS_DATA_HOME_H

#include <filesystem>

#include "base/result.h"

namespace quillfen {

// The debug log's name in the data home folder, beside logs.db.
inline constexpr const char* kDebugLogFileName = "mcp_debug.log";

// The home folder (USERPROFILE, else HOME) joined with ".quillfen". The
// value is used as given: an empty USERPROFILE yields the relative path
// ".quillfen". Fails with "Cannot determine home directory".
Result<std::filesystem::path> data_home_dir();

// data_home_dir, with the folder created (mode 0700; missing parents with
// the usual mode) or, when it exists, tightened to its owner, and the
// event store's files and the debug log in it tightened too. Fails with
// data_home_dir's text or the system's text for a folder that cannot be
// made; a permission that cannot be tightened is left as it is.
Result<std::filesystem::path> prepare_data_home();

// Removes the group and other permissions of an existing folder or regular
// file at `path` (links are left alone). A missing file is no error; any
// failure is ignored.
void keep_private(const std::filesystem::path& path) noexcept;

// keep_private, and the owner given read and write on a regular file that
// lacks them: for files the program must be able to write again, such as
// the database's -wal and -shm files, which SQLite makes with the main
// file's mode and which stay read-only after a run on a read-only file.
void keep_private_and_writable(const std::filesystem::path& path) noexcept;

// The per-application folder: the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) joined with the application identifier.
// It holds settings.json and is the gateway's project root. app_config_dir
// fails with the bare cause; app_data_dir with
// "Failed to get app data dir: " followed by the cause.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_data_dir();

}  // namespace quillfen

#endif  // QUILLFEN_SETTINGS_DATA_HOME_H
