// The gateway's diagnostics file, mcp_debug.log: one compact JSON object per
// line with the members details, message and timestamp (seconds since 1970
// followed by "Z", as a string).
#ifndef QUILLFEN_SETTINGS_DEBUG_LOG_H
#define QUILLFEN_SETTINGS_DEBUG_LOG_H

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

// Appends one line to the file at `path`, creating the file (mode 0600)
// when missing.
// Never fails and never reports: a folder that does not exist or a failed
// write only means the line is lost. Lines written by concurrent callers
// reach the file whole.
void write_debug_log(const std::filesystem::path& path,
                     std::string_view message, nlohmann::json details) noexcept;

}  // namespace quillfen

#endif  // QUILLFEN_SETTINGS_DEBUG_LOG_H
