// The gateway's diagnostics file, mcp_debug.log: one compact JSON object per
// line with the members details, message and timestamp (seconds since 1970
// followed by "Z", as a string). Lines are written by a background writer,
// so no caller waits on the file; a file past 8 MiB is moved aside as the
// one earlier file, "mcp_debug.log.1".
#ifndef QUILLFEN_SETTINGS_DEBUG_LOG_H
#define QUILLFEN_SETTINGS_DEBUG_LOG_H

#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

// Queues one line for the file at `path`, created (mode 0600) when missing.
// Never fails, never waits on the file and never reports: a folder that does
// not exist, a failed write or a full queue only means the line is lost.
// Only a regular file is written, never through a symbolic link; when
// something else stands at `path` the line is skipped and standard error
// gets one note about it. Lines of concurrent callers reach the file whole.
void write_debug_log(const std::filesystem::path& path, std::string_view message,
                     nlohmann::json details) noexcept;

// Waits until every line queued before the call is in its file (or was
// skipped), at most `timeout`; false when the time ran out. For a stop that
// should leave the file complete.
bool flush_debug_log(std::chrono::milliseconds timeout = std::chrono::seconds(5)) noexcept;

// Removes the earlier files of the debug log at `path` (the file itself
// stays), as clearing every recorded action does.
void remove_earlier_debug_logs(const std::filesystem::path& path) noexcept;

}  // namespace quillfen

#endif  // QUILLFEN_SETTINGS_DEBUG_LOG_H
