// Reading and replacing the agents' own files (instruction files, settings,
// configuration). These files belong to the user, so the rules here are
// strict: a file that exists but cannot be read as UTF-8 text is reported,
// never taken as empty; a new content replaces the old one atomically, so a
// crash or a full disk leaves the old file whole; the file keeps its
// permission bits, a file without its owner's write bit is not replaced,
// and a symbolic link keeps pointing at the file it named (a link to a file
// not there yet gets that file made).
#ifndef QUILLFEN_AGENTS_AGENT_FILE_H
#define QUILLFEN_AGENTS_AGENT_FILE_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// The file's text; none when it does not exist. Fails with the system's
// error text, or "not valid UTF-8 text".
Result<std::optional<std::string>> read_agent_file(const std::filesystem::path& path);

// Replaces the file's whole content (its folder must exist); fails with the
// system's error text, that of EACCES for a file its owner may not write.
Status write_agent_file(const std::filesystem::path& path, std::string_view text);

// Creates the folder with every missing parent; fails with the system's
// error text.
Status create_agent_dir(const std::filesystem::path& dir);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_AGENT_FILE_H
