#include "settings/debug_log.h"

#include <cstdlib>
#include <string>

#include "base/ids.h"
#include "internal/debug_log_writer.h"

namespace quillfen {
namespace {

// One writer for the process, made on first use and never destroyed, so a
// line written while the process ends finds it still there; what is queued
// at a normal exit is written first (for a short while at most).
debug_log::Writer& writer() {
  static debug_log::Writer* const instance = [] {
    auto* made = new debug_log::Writer();
    std::atexit([] { writer().flush(std::chrono::seconds(2)); });
    return made;
  }();
  return *instance;
}

}  // namespace

void write_debug_log(const std::filesystem::path& path, std::string_view message,
                     nlohmann::json details) noexcept {
  try {
    nlohmann::json line = nlohmann::json::object();
    line["details"] = std::move(details);
    line["message"] = std::string(message);
    line["timestamp"] = std::to_string(unix_time_secs()) + "Z";
    // Texts from agents may hold bytes that are not UTF-8; they are written
    // as U+FFFD rather than losing the whole line.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    writer().enqueue(path, std::move(text));
  } catch (...) {
    // Logging never disturbs the caller, not even when memory runs out.
  }
}

bool flush_debug_log(std::chrono::milliseconds timeout) noexcept {
  try {
    return writer().flush(timeout);
  } catch (...) {
    return false;
  }
}

void remove_earlier_debug_logs(const std::filesystem::path& path) noexcept {
  try {
    writer().remove_earlier(path);
  } catch (...) {
  }
}

}  // namespace quillfen
